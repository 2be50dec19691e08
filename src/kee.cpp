// kee.cpp: kernel-weighted estimating equations for hazard models whose
// covariates are measured at visits that do not coincide with event times.
//
//   kee_cox_estequ    the Cox estimating function at beta,
//   kee_cox_var       its information matrix, per-subject scores and their
//                     outer-product matrix,
//   kee_additive_est  the closed-form additive hazards estimate with the two
//                     sides of its linear system and its sandwich middle.
//
// Inputs: a table of N records (N = length of surv_time), one per covariate
// observation. Record i pairs the covariate row Z_i (row i of cov_design) with
// its subject's follow-up time T_i (surv_time), event status (event_indicator;
// an event only when exactly 1.0) and the kernel weight w_i of the
// observation at T_i (event_weight). time_index[i] is the 0-based row of
// event_kernel holding, for every record j, the weight K(g_i, j) with which
// Z_j stands for the covariate process at T_i. Where scores are split by
// subject, subject_id holds 1-based subject numbers as doubles.
//
// Assumptions and conventions:
// - record j is at risk at time t when T_j >= t: ties are at risk, and a NaN
//   on either side is not, so a NaN time is never at risk;
// - a weight or kernel entry is skipped only when it equals 0 exactly (NaN is
//   not skipped), and a risk-set sum of exactly 0 drops the term;
// - records are never reordered: every risk-set sum takes its records in
//   input order, whichever way the scans are organised, so each sum is
//   formed in one fixed order;
// - records of one subject share their follow-up time and kernel row, so an
//   event record whose time and kernel row equal those of the previous event
//   record reuses its risk-set sums instead of scanning again (the same
//   numbers, formed by the same operations);
// - matrices are read with the linear-algebra library's bounds checks where a
//   scan reaches them, so a too-small kernel or design fails with the
//   library's own message at the record that needs the missing entry.

#include "tarvex.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// Record table

struct record_table {
    const arma::vec& surv_time;        // defines N
    const arma::vec& event_indicator;
    const arma::vec& event_weight;
    const arma::ivec& time_index;      // row of event_kernel for each record
    const arma::mat& event_kernel;

    arma::uword size() const { return surv_time.n_elem; }
    bool is_event(arma::uword i) const {
        return event_indicator[i] == 1.0 && event_weight[i] != 0.0;
    }
};

// The per-record vectors are read for every record without bounds checks.
static void check_record_table(const record_table& tab) {
    check_risk_set_records(tab.size(), tab.event_indicator, tab.event_weight,
                           tab.time_index);
}

// Covariate rows as columns, so that the scans read each Z_j contiguously.
struct covariates {
    const arma::mat& design;   // the caller's matrix, for its bounds messages
    const arma::mat Z;         // p x (rows of design): column j is Z_j

    explicit covariates(const arma::mat& cov_design)
        : design(cov_design), Z(cov_design.t()) {}

    arma::uword p() const { return Z.n_rows; }

    // Z_i, or the library's row error when the design has no row i.
    const double* row(arma::uword i) const {
        if (i >= Z.n_cols) raise_missing_row(design, i);
        return Z.colptr(i);
    }
};

// Packed upper triangle of z z^T.
static void outer_packed(const double* z, arma::uword p, double* zz) {
    for (arma::uword b = 0, m = 0; b < p; ++b)
        for (arma::uword a = 0; a <= b; ++a) zz[m++] = z[a] * z[b];
}

// ---------------------------------------------------------------------------
// Risk-set sums
//
// Over the records j at risk at time t (T_j >= t) in input order, with
// k = kernel(g, j) skipped when exactly 0 and u = k * risk[j] (risk[j] = 1
// when no relative risks are given):
//   S0 = sum u,   S1 = sum u Z_j,   S2 = sum u (Z_j Z_j^T)  (packed, optional).

struct risk_sums {
    double S0 = 0.0;
    arma::vec S1;
    arma::vec S2;
};

// What a visitor of an event record sees: S0 and pointers to S1 and S2.
struct risk_sums_view {
    double S0;
    const double* S1;
    const double* S2;
};

// One risk set, with the library's bounds checks where the scan reaches them:
// the kernel entry of every at-risk record, the covariate row of those whose
// kernel entry is not zero.
static void scan_risk_set(double t, const arma::mat& kernel, long long g,
                          const double* risk, const arma::vec& surv_time,
                          const covariates& cov, bool second_moments,
                          risk_sums& s) {
    const arma::uword N = surv_time.n_elem, p = cov.p();
    const bool row_exists = g >= 0 && g < static_cast<long long>(kernel.n_rows);
    // A negative row wraps to a huge index, which the checked accessor rejects.
    const arma::uword row = static_cast<arma::uword>(g);
    s.S0 = 0.0;
    s.S1.zeros(p);
    s.S2.zeros(second_moments ? packed_size(p) : 0);
    arma::vec zz(s.S2.n_elem);
    for (arma::uword j = 0; j < N; ++j) {
        if (!(surv_time[j] >= t)) continue;
        if (!row_exists || j >= kernel.n_cols) raise_missing_element(kernel, row, j);
        const double k = kernel.at(row, j);
        if (k == 0.0) continue;
        const double* z = cov.row(j);
        const double u = k * (risk != nullptr ? risk[j] : 1.0);
        s.S0 += u;
        for (arma::uword c = 0; c < p; ++c) s.S1[c] += u * z[c];
        if (!second_moments) continue;
        outer_packed(z, p, zz.memptr());
        for (arma::uword m = 0; m < zz.n_elem; ++m) s.S2[m] += u * zz[m];
    }
}

// Many risk sets in one sweep over the records. A scan-by-scan pass reads
// one kernel row across all records, one cache line per entry; the sweep
// reads each record's kernel column once for all the scans
// (and its covariates and relative risk once). With the scans ordered by
// time, the scans a record is at risk for are a leading run of them, found by
// one binary search instead of a test per scan. The sums of every scan still
// receive their records in input order through the operations of
// scan_risk_set, so they are identical to separate scans.
//
// The caller guarantees that every kernel row exists and that the kernel and
// the design cover all N records, so no read can fail. Polls for an interrupt
// every 100 records swept. Column e of the result holds S0, S1 and the packed
// S2 of scan e.
static arma::mat sweep_risk_sets(const double* time, const arma::uword* row,
                                 arma::uword n_scan, const arma::mat& kernel,
                                 const double* risk, const arma::vec& surv_time,
                                 const covariates& cov, bool second_moments) {
    const arma::uword N = surv_time.n_elem, p = cov.p();
    const arma::uword p2 = second_moments ? packed_size(p) : 0;

    // Scans with a NaN time have empty risk sets; the others by time.
    std::vector<arma::uword> by_time;
    for (arma::uword e = 0; e < n_scan; ++e)
        if (!std::isnan(time[e])) by_time.push_back(e);
    std::stable_sort(by_time.begin(), by_time.end(),
                     [&](arma::uword a, arma::uword b) { return time[a] < time[b]; });
    const arma::uword m = by_time.size();
    std::vector<double> sorted_time(m);
    std::vector<arma::uword> sorted_row(m);
    for (arma::uword a = 0; a < m; ++a) {
        sorted_time[a] = time[by_time[a]];
        sorted_row[a] = row[by_time[a]];
    }

    arma::mat S(1 + p + p2, m, arma::fill::zeros);  // column a: a-th scan by time
    arma::vec zz(p2);                                // Z_j Z_j^T, packed
    auto scans_at_risk = [&](arma::uword j) -> arma::uword {
        const double T_j = surv_time[j];
        if (std::isnan(T_j)) return 0;
        return std::upper_bound(sorted_time.begin(), sorted_time.end(), T_j) -
               sorted_time.begin();
    };
    arma::uword next_at_risk_for = N > 0 ? scans_at_risk(0) : 0;
    for (arma::uword j = 0; j < N; ++j) {
        if (j % 100 == 0) poll_interrupt();
        const arma::uword at_risk_for = next_at_risk_for;
        if (j + 1 < N) {
            // Start loading the next record's kernel entries while this one is
            // summed: the reads jump from column to column, which the
            // hardware does not anticipate.
            next_at_risk_for = scans_at_risk(j + 1);
            const double* k_next = kernel.colptr(j + 1);
            for (arma::uword a = 0; a < next_at_risk_for; a += 8)
                __builtin_prefetch(k_next + sorted_row[a]);
        }
        if (at_risk_for == 0) continue;
        const double r_j = risk != nullptr ? risk[j] : 1.0;
        const double* k_col = kernel.colptr(j);
        const double* z = cov.Z.colptr(j);
        if (second_moments) outer_packed(z, p, zz.memptr());
        for (arma::uword a = 0; a < at_risk_for; ++a) {
            const double k = k_col[sorted_row[a]];
            if (k == 0.0) continue;
            const double u = k * r_j;
            double* s = S.colptr(a);
            s[0] += u;
            for (arma::uword c = 0; c < p; ++c) s[1 + c] += u * z[c];
            for (arma::uword c = 0; c < p2; ++c) s[1 + p + c] += u * zz[c];
        }
    }

    arma::mat out(1 + p + p2, n_scan, arma::fill::zeros);
    for (arma::uword a = 0; a < m; ++a) out.col(by_time[a]) = S.col(a);
    return out;
}

// Risk sets formed ahead per sweep, which bounds the memory of their sums.
constexpr arma::uword sweep_scans = 4096;

// Whether no read of a sweep can fail: every event record's kernel row exists
// and the kernel and the design cover all records.
static bool can_sweep(const record_table& tab, const covariates& cov) {
    const arma::uword N = tab.size();
    if (tab.event_kernel.n_cols < N || cov.Z.n_cols < N) return false;
    const long long G = tab.event_kernel.n_rows;
    for (arma::uword i = 0; i < N; ++i)
        if (tab.is_event(i) && !(tab.time_index[i] >= 0 && tab.time_index[i] < G))
            return false;
    return true;
}

// The event records in input order, each with the risk-set sums at its
// follow-up time and kernel row, handed to visit(i, sums). Polls for an
// interrupt every 100 records, before any test on the record.
//
// Records of one subject share their time and kernel row, so an event record
// whose key (time, row) equals that of the previous event record reuses its
// sums. When no read can fail (every event record's kernel row exists, the
// kernel and the design cover all records), the distinct risk sets are
// formed ahead, up to sweep_scans at a time, by sweep_risk_sets. Otherwise
// each is scanned when its record is reached, with the bounds checks of
// scan_risk_set, so the first failure is the one a plain scan in input order
// meets. With own_row_first the event record's own covariate row is checked
// before its risk set is scanned (the Cox estimating function reads it first).
template <typename Visit>
static void for_each_event_risk_set(const record_table& tab, const double* risk,
                                    const covariates& cov, bool second_moments,
                                    bool own_row_first, Visit&& visit) {
    const arma::uword N = tab.size();
    const arma::mat& kernel = tab.event_kernel;
    auto same_key = [&](arma::uword i, arma::uword k) {
        return tab.surv_time[i] == tab.surv_time[k] && tab.time_index[i] == tab.time_index[k];
    };

    if (!can_sweep(tab, cov)) {
        risk_sums sums;
        arma::uword scanned = N;   // the record whose risk set `sums` holds
        for (arma::uword i = 0; i < N; ++i) {
            if (i % 100 == 0) poll_interrupt();
            if (!tab.is_event(i)) continue;
            if (own_row_first) (void)cov.row(i);
            if (scanned == N || !same_key(i, scanned)) {
                scanned = N;   // stays unset if the scan fails
                scan_risk_set(tab.surv_time[i], kernel, tab.time_index[i], risk,
                              tab.surv_time, cov, second_moments, sums);
                scanned = i;
            }
            visit(i, risk_sums_view{sums.S0, sums.S1.memptr(), sums.S2.memptr()});
        }
        return;
    }

    // The distinct risk sets in order of first use, and each event record's.
    std::vector<double> scan_time;
    std::vector<arma::uword> scan_row;
    std::vector<arma::uword> scan_of(N);
    arma::uword previous = N;
    for (arma::uword i = 0; i < N; ++i) {
        if (!tab.is_event(i)) continue;
        if (previous == N || !same_key(i, previous)) {
            scan_time.push_back(tab.surv_time[i]);
            scan_row.push_back(static_cast<arma::uword>(tab.time_index[i]));
        }
        scan_of[i] = scan_time.size() - 1;
        previous = i;
    }

    const arma::uword p = cov.p();
    arma::mat sums;            // columns: the scans first, first + 1, ...
    arma::uword first = 0;
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!tab.is_event(i)) continue;
        const arma::uword e = scan_of[i];
        if (e >= first + sums.n_cols) {
            first = e;
            const arma::uword n = std::min<arma::uword>(sweep_scans, scan_time.size() - e);
            sums = sweep_risk_sets(&scan_time[e], &scan_row[e], n, kernel, risk,
                                   tab.surv_time, cov, second_moments);
        }
        const double* s = sums.colptr(e - first);
        visit(i, risk_sums_view{s[0], s + 1, s + 1 + p});
    }
}

// exp(cov_design * beta): the relative risk of every design row.
static arma::vec relative_risk(const arma::mat& cov_design, const arma::vec& beta) {
    return arma::exp(cov_design * beta);
}

// ---------------------------------------------------------------------------
// Cox estimating function
//
// EE(beta) = (1/n) sum over event records with w_i != 0 of w_i (Z_i - Zbar_i),
// Zbar_i = S1/S0 over the risk set of T_i weighted by K(g_i, j) exp(Z_j beta);
// a record whose S0 is exactly 0 keeps w_i Z_i. Returns a p-vector.

// [[Rcpp::export]]
arma::vec kee_cox_estequ(const arma::vec& beta, const arma::mat& cov_design,
                         const arma::vec& surv_time,
                         const arma::vec& event_indicator,
                         const arma::vec& event_weight,
                         const arma::ivec& time_index,
                         const arma::mat& event_kernel, int n_subject) {
    const record_table tab{surv_time, event_indicator, event_weight, time_index,
                           event_kernel};
    check_record_table(tab);
    const arma::vec risk = relative_risk(cov_design, beta);
    const covariates cov(cov_design);
    const arma::uword p = cov.p();

    arma::vec A(p, arma::fill::zeros), B(p, arma::fill::zeros);
    for_each_event_risk_set(tab, risk.memptr(), cov, false, true,
                            [&](arma::uword i, const risk_sums_view& s) {
        const double w = event_weight[i];
        const double* z = cov.row(i);
        for (arma::uword c = 0; c < p; ++c) A[c] += w * z[c];
        if (s.S0 != 0.0)
            for (arma::uword c = 0; c < p; ++c) B[c] += w * (s.S1[c] / s.S0);
    });
    return (A - B) / static_cast<double>(n_subject);
}

// ---------------------------------------------------------------------------
// Cox information and per-subject scores
//
// W     = (1/n) sum w_i (S2/S0 - Zbar Zbar^T) over event records with S0 != 0;
// U     = row s: sum of w_i (Z_i - Zbar_i) over those records of subject s + 1;
// Sigma = U^T U / n^2.
// A record with a subject number outside 1..n counts in W but not in U.

// [[Rcpp::export]]
Rcpp::List kee_cox_var(const arma::vec& beta, const arma::mat& cov_design,
                       const arma::vec& surv_time,
                       const arma::vec& event_indicator,
                       const arma::vec& event_weight,
                       const arma::ivec& time_index,
                       const arma::mat& event_kernel,
                       const arma::vec& subject_id, int n_subject) {
    const record_table tab{surv_time, event_indicator, event_weight, time_index,
                           event_kernel};
    check_record_table(tab);
    const std::vector<int> subject = record_subjects(subject_id, tab.size(), n_subject);
    const arma::uword p = cov_design.n_cols;

    arma::mat info(p, p, arma::fill::zeros);
    // One score accumulator per subject; a negative count fails here, with
    // the standard container's own message.
    std::vector<arma::vec> score(static_cast<std::size_t>(n_subject),
                                 arma::vec(p, arma::fill::zeros));
    const arma::vec risk = relative_risk(cov_design, beta);
    const covariates cov(cov_design);

    arma::vec zbar(p);
    for_each_event_risk_set(tab, risk.memptr(), cov, true, false,
                            [&](arma::uword i, const risk_sums_view& s) {
        if (s.S0 == 0.0) return;
        const double w = event_weight[i];
        for (arma::uword c = 0; c < p; ++c) zbar[c] = s.S1[c] / s.S0;
        // S2 and zbar zbar^T are exactly symmetric, so is V: fill both halves.
        for (arma::uword b = 0, m = 0; b < p; ++b) {
            for (arma::uword a = 0; a <= b; ++a, ++m) {
                const double v = s.S2[m] / s.S0 - zbar[a] * zbar[b];
                info.at(a, b) += w * v;
                if (a != b) info.at(b, a) += w * v;
            }
        }
        if (subject[i] < 0) return;
        const double* z = cov.row(i);
        double* u = score[subject[i]].memptr();
        for (arma::uword c = 0; c < p; ++c) u[c] += w * (z[c] - zbar[c]);
    });

    const double n = static_cast<double>(n_subject);
    arma::mat U(score.size(), p);
    for (arma::uword s = 0; s < score.size(); ++s) U.row(s) = score[s].t();
    return Rcpp::List::create(Rcpp::Named("W") = arma::mat(info / n),
                              Rcpp::Named("Sigma") = arma::mat(U.t() * U / (n * n)),
                              Rcpp::Named("U") = U);
}

// ---------------------------------------------------------------------------
// Additive hazards estimator
//
// With Zbar(t) the kernel-weighted mean of the covariates at risk at t (no
// relative-risk factor), quadrature times t_q = (1 + u_q) tau/2 and weights
// c_q = v_q tau/2:
//   M_s = sum_q c_q sum over at-risk records k of subject s of
//         KQ(q, k) (Z_k - Zbar(t_q)) Z_k^T            (not symmetric),
//   U_s = sum over event records i of subject s of w_i (Z_i - Zbar(T_i)),
//   A = sum_s M_s / n,  b = sum_s U_s / n,  est solves A est = b,
//   Sigma = sum_s r_s r_s^T / n^2 with r_s = U_s - M_s est.
// Records without a valid subject still shift every Zbar.

// Adds node q's share to the subjects' M_s: a second pass over the records
// the first pass counted, with the same tests in the same order.
static void add_node_integrand(double t, double c_q, arma::uword q,
                               const arma::mat& node_kernel,
                               const arma::vec& surv_time, const covariates& cov,
                               const std::vector<int>& subject,
                               const arma::vec& zbar, std::vector<arma::mat>& M) {
    const arma::uword N = surv_time.n_elem, p = cov.p();
    arma::vec centred(p);
    for (arma::uword k = 0; k < N; ++k) {
        if (!(surv_time[k] >= t)) continue;
        const double a = node_kernel.at(q, k);  // checked by the first pass
        if (a == 0.0 || subject[k] < 0) continue;
        const double* z = cov.Z.colptr(k);
        const double coef = a * c_q;
        for (arma::uword r = 0; r < p; ++r) centred[r] = z[r] - zbar[r];
        arma::mat& Ms = M[subject[k]];
        for (arma::uword c = 0; c < p; ++c)
            for (arma::uword r = 0; r < p; ++r) Ms.at(r, c) += coef * (centred[r] * z[c]);
    }
}

// Solves A est = b with the library's general dense solver and its default
// options: a singular or nearly singular system gets the library's warning on
// the console's error stream and its least-squares solution; a system with no
// solution at all fails with the library's message.
static arma::vec solve_estimate(const arma::mat& A, const arma::vec& b) {
    return arma::solve(A, b);
}

// The per-subject integrals M_s, node by node: the integral phase.
std::vector<arma::mat> additive_node_integrals(const arma::mat& cov_design,
                                               const arma::vec& surv_time,
                                               const arma::mat& node_kernel,
                                               double tau,
                                               const arma::vec& quad_nodes,
                                               const arma::vec& quad_weights,
                                               const std::vector<int>& subject,
                                               int n_subject) {
    const arma::uword Q = quad_nodes.n_elem, p = cov_design.n_cols;
    // A negative count fails here, with the standard container's own message.
    std::vector<arma::mat> M(static_cast<std::size_t>(n_subject),
                             arma::mat(p, p, arma::fill::zeros));
    const covariates cov(cov_design);
    const double half = tau * 0.5;
    risk_sums s;
    arma::vec zbar(p);
    for (arma::uword q = 0; q < Q; ++q) {
        poll_interrupt();
        const double t = (1.0 + quad_nodes[q]) * half;
        const double c_q = quad_weights[q] * half;
        scan_risk_set(t, node_kernel, static_cast<long long>(q), nullptr, surv_time,
                      cov, false, s);
        if (s.S0 == 0.0) continue;
        for (arma::uword c = 0; c < p; ++c) zbar[c] = s.S1[c] / s.S0;
        add_node_integrand(t, c_q, q, node_kernel, surv_time, cov, subject, zbar, M);
    }
    return M;
}

// A = sum M_s / n and b = sum U_s / n in subject order, est solving A est = b,
// and Sigma = sum r_s r_s^T / n^2 with r_s = U_s - M_s est.
Rcpp::List additive_estimate(const std::vector<arma::mat>& M,
                             const std::vector<arma::vec>& U, arma::uword p,
                             int n_subject) {
    const double n = static_cast<double>(n_subject);
    arma::mat A(p, p, arma::fill::zeros);
    arma::vec b(p, arma::fill::zeros);
    for (arma::uword j = 0; j < M.size(); ++j) {
        A += M[j];
        b += U[j];
    }
    A /= n;
    b /= n;
    const arma::vec est = solve_estimate(A, b);

    arma::mat sigma(p, p, arma::fill::zeros);
    for (arma::uword j = 0; j < M.size(); ++j) {
        const arma::vec r = U[j] - M[j] * est;
        sigma += r * r.t();
    }
    sigma /= n * n;
    return Rcpp::List::create(Rcpp::Named("est") = est, Rcpp::Named("A_est") = A,
                              Rcpp::Named("B_est") = b,
                              Rcpp::Named("Sigma_est") = sigma);
}

// [[Rcpp::export]]
Rcpp::List kee_additive_est(const arma::mat& cov_design, const arma::vec& surv_time,
                            const arma::vec& event_indicator,
                            const arma::vec& event_weight,
                            const arma::ivec& time_index,
                            const arma::mat& event_kernel,
                            const arma::mat& node_kernel, double tau,
                            const arma::vec& subject_id,
                            const arma::vec& quad_nodes,
                            const arma::vec& quad_weights, int n_subject) {
    const record_table tab{surv_time, event_indicator, event_weight, time_index,
                           event_kernel};
    check_record_table(tab);
    const arma::uword N = tab.size(), Q = quad_nodes.n_elem;
    const std::vector<int> subject = record_subjects(subject_id, N, n_subject);
    check_length("quad_weights", quad_weights.n_elem, Q, "one per quadrature node");
    const arma::uword p = cov_design.n_cols;

    // Integral phase.
    const std::vector<arma::mat> M =
        additive_node_integrals(cov_design, surv_time, node_kernel, tau, quad_nodes,
                                quad_weights, subject, n_subject);

    // Event phase.
    const covariates cov(cov_design);
    std::vector<arma::vec> U(M.size(), arma::vec(p, arma::fill::zeros));
    for_each_event_risk_set(tab, nullptr, cov, false, false,
                            [&](arma::uword i, const risk_sums_view& e) {
        if (e.S0 == 0.0 || subject[i] < 0) return;
        const double w = event_weight[i];
        const double* z = cov.row(i);
        double* u = U[subject[i]].memptr();
        for (arma::uword c = 0; c < p; ++c) u[c] += w * (z[c] - e.S1[c] / e.S0);
    });
    return additive_estimate(M, U, p, n_subject);
}
