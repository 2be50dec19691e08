// variance.cpp: sandwich pieces for the covariate coefficients beta of the
// kernel-weighted sieve likelihood: per-subject scores (calc_scores), their
// mean outer product (calc_B) and the information matrix (calc_A).
//
// Inputs: the likelihood's record table (cov_design, surv_time,
// event_indicator, event_weight, basis_event) and quadrature on [0, tau]
// (quad_nodes, quad_weights, basis_quad, node_kernel), plus
//   time_index[i]   the 0-based row of event_kernel for record i's follow-up
//                   time; event_kernel(g, j) weights record j's covariate row
//                   at the time of row g;
//   subject_id[i]   1-based subject number stored as a double, rounded half
//                   away from zero; a record of no valid subject adds no term
//                   of its own but is still at risk in every weighted mean.
// gamma is fixed; with Zg = basis_event gamma and Xb = cov_design beta, the
// predictor pairing record i's sieve part with record j's covariates is
// eta(i, j) = Zg_i + Xb_j.
//
// An event record i is centred at the risk mean
//   m_i = sum_j c_ij x_j / W_i,  c_ij = E(g_i, j) rho(eta(i, j)),  W_i = sum_j c_ij,
// over the records with T_j >= T_i, and node q at the node mean m_q over the
// records with T_j >= s_q, weighted by K(q, j) rho(x_j beta + zeta_q). Here
// rho(u) = (1 + r u)^(1/r - 2) is one power below the link derivative
// g'(u) = (1 + r u)^(1/r - 1) (both exp(u) at r = 0, both 0 where 1 + r u <= 0)
// and eps(u) = 1 / (1 + r u) (1 at r = 0, 0 where 1 + r u <= 0). Then
//   score_k = sum_{event i of k} w_i eps(eta(i, i)) (m_i - x_i)
//           - sum_q (tau/2) omega_q sum_{j of k at risk} K(q, j) g'(u_qj) (m_q - x_j),
//   A = (1/n) sum_{event i} w_i eps(eta(i, i))^2 (sum_j c_ij x_j x_j' / W_i - m_i m_i'),
//   B = (1/n) sum_k score_k' score_k.
//
// Ties are at risk (>=), unlike the objective's strict test at the nodes. The
// exact tests of the likelihood hold: a status of exactly 1 marks an event, a
// zero weight or kernel entry is skipped (NaN is not), and a weighted sum of
// exactly 0 drops its term. Kernel entries and design rows are bounds-checked
// as a scan reaches them, so a kernel column or design row that no scan needs
// may be missing; inputs that would otherwise be read unchecked are validated
// before any work.

#include "tarvex.h"

#include <algorithm>
#include <utility>

// A matrix whose rows stop short of an event record the routine reads.
[[noreturn]] static void stop_short_rows(const char* arg, arma::uword rows,
                                         arma::uword N, arma::uword record) {
    Rcpp::stop("'%s' has %u row%s; expected %u (one per record; record %u is "
               "an event record)", arg, rows, rows == 1 ? "" : "s", N, record + 1);
}

// The sieve part Zg_i of an event record's own predictor is read without a
// bounds check, so basis_event needs a row for every event record that gets
// scanned; rows of records that never are may be missing.
static void check_sieve_rows(const arma::mat& basis_event, arma::uword N,
                             const std::vector<char>& scanned) {
    for (arma::uword i = basis_event.n_rows; i < N; ++i)
        if (scanned[i]) stop_short_rows("basis_event", basis_event.n_rows, N, i);
}

// ---------------------------------------------------------------------------
// Risk sets of the event records

// What a risk-set scan reads. Xt is cov_design transposed, so that a record's
// covariate row is contiguous; cov_design itself serves the row errors.
struct risk_set_data {
    double r;
    const arma::vec& surv_time;
    const arma::ivec& time_index;
    const arma::mat& event_kernel;
    const arma::mat& cov_design;
    const arma::mat& Xt;
    const arma::vec& Zg;
    const arma::vec& Xb;
};

// Adds c x_j to S1 and, when S2 is not null, c (x_j x_j') to the packed
// upper triangle S2.
static inline void add_weighted_row(double c, const double* x, arma::uword p,
                                    double* S1, double* S2) {
    for (arma::uword a = 0; a < p; ++a) S1[a] += c * x[a];
    if (S2 == nullptr) return;
    for (arma::uword b = 0, at = 0; b < p; ++b)
        for (arma::uword a = 0; a <= b; ++a, ++at) S2[at] += c * (x[a] * x[b]);
}

// Risk-set sums of the event records, one set per key. Records with the same
// follow-up time, kernel row and sieve part (the event records of one
// subject, as a rule) have the same risk set with the same weights, so they
// share a key and their sums are formed once; the sums of a key are exactly
// those its first record's own scan would form.
struct risk_set_table {
    arma::uword p;
    bool squares;                         // whether S2 is kept
    std::vector<arma::uword> key;         // per record; read for event records only
    std::vector<arma::uword> first;       // per key: its first record
    std::vector<char> ready;              // per key: sums formed
    arma::mat S1;                         // p x keys: sum c x_j
    arma::mat S2;                         // packed p x p per key: sum c x_j x_j'
    std::vector<double> W;                // per key: sum c
};

static inline bool same_risk_set(const risk_set_data& d, arma::uword i,
                                 arma::uword k) {
    return d.surv_time[i] == d.surv_time[k] && d.time_index[i] == d.time_index[k] &&
           d.Zg[i] == d.Zg[k];
}

// Assigns the records flagged in `scored` to keys, in record order. A record
// shares the key of the previous scored record when its risk set is the same;
// with share = false every scored record gets a key of its own.
static risk_set_table index_risk_sets(const risk_set_data& d,
                                      const std::vector<char>& scored,
                                      bool share, bool squares) {
    const arma::uword N = d.surv_time.n_elem;
    risk_set_table t;
    t.p = d.Xt.n_rows;
    t.squares = squares;
    t.key.assign(N, 0);
    for (arma::uword i = 0; i < N; ++i) {
        if (!scored[i]) continue;
        if (share && !t.first.empty() && same_risk_set(d, i, t.first.back())) {
            t.key[i] = t.first.size() - 1;
            continue;
        }
        t.key[i] = t.first.size();
        t.first.push_back(i);
    }
    const arma::uword n_keys = t.first.size();
    t.ready.assign(n_keys, 0);
    t.S1.zeros(t.p, n_keys);
    if (squares) t.S2.zeros(packed_size(t.p), n_keys);
    t.W.assign(n_keys, 0.0);
    return t;
}

// The sums of one key by an ordered scan over the records j = 0, ..., N - 1
// with T_j >= T_i and E(g_i, j) != 0, each weighted by
// c = E(g_i, j) rho(Zg_i + Xb_j), where i is the key's first record. Kernel
// entries and design rows are checked as the scan reaches them.
static void scan_risk_set(const risk_set_data& d, risk_set_table& t,
                          arma::uword k) {
    const arma::uword N = d.surv_time.n_elem;
    const arma::uword i = t.first[k];
    const arma::mat& E = d.event_kernel;
    const double T_i = d.surv_time[i];
    const double zg_i = d.Zg[i];
    // A negative g_i wraps to a huge row, which the checked read rejects.
    const arma::uword g = static_cast<arma::uword>(d.time_index[i]);
    const arma::uword readable = g < E.n_rows ? std::min(N, E.n_cols) : 0;
    const arma::uword rows = d.Xt.n_cols;

    double* S1 = t.S1.colptr(k);
    double* S2 = t.squares ? t.S2.colptr(k) : nullptr;
    double W = 0.0;
    for (arma::uword j = 0; j < N; ++j) {
        if (!(d.surv_time[j] >= T_i)) continue;
        if (j >= readable) raise_missing_element(E, g, j);
        const double e = E.at(g, j);
        if (e == 0.0) continue;
        if (j >= rows) raise_missing_row(d.cov_design, j);
        const double c = e * risk_weight(zg_i + d.Xb[j], d.r);
        add_weighted_row(c, d.Xt.colptr(j), t.p, S1, S2);
        W += c;
    }
    t.W[k] = W;
    t.ready[k] = 1;
}

// The sums of all keys that can be formed without a failure, in one pass
// over the records j. Each kernel column is then read once and contiguously,
// instead of each key's kernel row a column apart; a key still receives the
// records in increasing order, so its sums are bit for bit those of its
// ordered scan. With the keys sorted by follow-up time, the keys whose risk
// set holds record j (T_j >= T_i) are a leading run of them.
//
// Runs only when every kernel column and design row a scan could reach exists;
// keys whose kernel row does not exist (they fail) or whose time is NaN (at
// risk nowhere) are left to their ordered scans. Polls every 100 records, as
// the event loop does, since the work of that loop happens here.
static void sweep_risk_sets(const risk_set_data& d, risk_set_table& t) {
    const arma::uword N = d.surv_time.n_elem;
    const arma::mat& E = d.event_kernel;
    if (E.n_cols < N || d.Xt.n_cols < N) return;

    std::vector<arma::uword> keys;
    for (arma::uword k = 0; k < t.first.size(); ++k) {
        const arma::uword i = t.first[k];
        const int g = d.time_index[i];
        const double T_i = d.surv_time[i];
        if (g >= 0 && static_cast<arma::uword>(g) < E.n_rows && T_i == T_i) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end(), [&](arma::uword a, arma::uword b) {
        return d.surv_time[t.first[a]] < d.surv_time[t.first[b]];
    });
    const arma::uword n_keys = keys.size();
    std::vector<double> key_T(n_keys), key_zg(n_keys);
    std::vector<arma::uword> key_g(n_keys);
    for (arma::uword b = 0; b < n_keys; ++b) {
        const arma::uword i = t.first[keys[b]];
        key_T[b] = d.surv_time[i];
        key_g[b] = static_cast<arma::uword>(d.time_index[i]);
        key_zg[b] = d.Zg[i];
    }

    for (arma::uword j = 0; j < N; ++j) {
        if (j % 100 == 0) poll_interrupt();
        const double T_j = d.surv_time[j];
        const arma::uword n_at = std::partition_point(
            key_T.begin(), key_T.end(), [T_j](double T_i) { return T_j >= T_i; }) - key_T.begin();
        const double* col = E.colptr(j);
        const double* x = d.Xt.colptr(j);
        const double xb = d.Xb[j];
        for (arma::uword b = 0; b < n_at; ++b) {
            const double e = col[key_g[b]];
            if (e == 0.0) continue;
            const arma::uword k = keys[b];
            const double c = e * risk_weight(key_zg[b] + xb, d.r);
            add_weighted_row(c, x, t.p, t.S1.colptr(k),
                             t.squares ? t.S2.colptr(k) : nullptr);
            t.W[k] += c;
        }
    }
    for (arma::uword k : keys) t.ready[k] = 1;
}

// The risk-set table of the event records flagged in `scored`. With
// plain = true every event record is scanned on its own, in order, when the
// event loop reaches it: the defining algorithm, kept for the benchmark to
// measure against and to confirm that sharing changes no bit.
static risk_set_table risk_set_sums(const risk_set_data& d,
                                    const std::vector<char>& scored,
                                    bool squares, bool plain) {
    risk_set_table t = index_risk_sets(d, scored, !plain, squares);
    if (!plain) sweep_risk_sets(d, t);
    return t;
}

// The key of event record i, with its sums formed by the ordered scan if the
// sweep left them: at the record where the event loop would scan them, so a
// failure is raised there.
static arma::uword risk_set_of(const risk_set_data& d, risk_set_table& t,
                               arma::uword i) {
    const arma::uword k = t.key[i];
    if (!t.ready[k]) scan_risk_set(d, t, k);
    return k;
}

// ---------------------------------------------------------------------------
// Subject scores

// An event record whose term is scored: a valid subject, status exactly 1 and
// a non-zero (possibly NaN) weight.
static inline bool scored_event(int subject, double status, double weight) {
    return subject >= 0 && status == 1.0 && weight != 0.0;
}

// Event terms: U_ev[k] += ((m_i - x_i) eps(eta(i, i))) w_i for the event
// records i of subject k. Polls every 100 records, before any test.
static void add_event_terms(const risk_set_data& d, risk_set_table& sums,
                            const std::vector<char>& scored,
                            const arma::vec& event_weight,
                            const std::vector<int>& subject,
                            std::vector<arma::vec>& U_ev) {
    const arma::uword N = d.surv_time.n_elem;
    const arma::uword p = d.Xt.n_rows;
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!scored[i]) continue;
        const arma::uword key = risk_set_of(d, sums, i);
        const double W = sums.W[key];
        if (W == 0.0) continue;
        if (i >= d.Xt.n_cols) raise_missing_row(d.cov_design, i);
        const double* S = sums.S1.colptr(key);
        const double* x = d.Xt.colptr(i);
        const double eps = event_factor(d.Zg[i] + d.Xb[i], d.r);
        const double w = event_weight[i];
        double* u = U_ev[subject[i]].memptr();
        for (arma::uword a = 0; a < p; ++a) u[a] += ((S[a] / W - x[a]) * eps) * w;
    }
}

// Cumulative-hazard terms: for each node q whose weighted sum is not exactly
// zero, U_cum[k] += ((tau/2) omega_q) V_q[k] with
// V_q[k] = sum over records j of subject k at risk at s_q of
// (m_q - x_j) (K(q, j) g'(u_qj)), u_qj = x_j beta + zeta_q. Polls every node.
//
// One pass over the records forms the node mean and keeps, for the at-risk
// records of a valid subject, K(q, j) g'(u_qj) in record order; the subject
// sums then run over that list, as a second scan would visit them.
//
// Xt is cov_design transposed. Shared with the windowed scores, whose node
// terms are these.
void add_node_terms(double r, const arma::vec& surv_time,
                    const arma::mat& cov_design, const arma::mat& Xt,
                    const arma::vec& beta, const arma::vec& gamma, double tau,
                    const arma::vec& quad_nodes, const arma::vec& quad_weights,
                    const arma::mat& basis_quad, const arma::mat& node_kernel,
                    const std::vector<int>& subject,
                    std::vector<arma::vec>& U_cum) {
    const arma::uword Q = quad_nodes.n_elem;
    const arma::uword N = surv_time.n_elem;
    const arma::uword p = Xt.n_rows;
    const arma::uword rows = Xt.n_cols;
    const arma::mat& K = node_kernel;
    const double half_tau = tau * 0.5;

    // x_j beta once per record rather than once per node and record.
    const arma::uword n_xb = std::min(N, rows);
    std::vector<double> x_beta(n_xb);
    for (arma::uword j = 0; j < n_xb; ++j)
        x_beta[j] = arma::dot(cov_design.row(j), beta);

    arma::vec S(p), m(p);
    std::vector<std::pair<arma::uword, double>> at_risk;
    at_risk.reserve(N);
    std::vector<arma::vec> V;

    for (arma::uword q = 0; q < Q; ++q) {
        poll_interrupt();
        const double s = (quad_nodes[q] + 1.0) * half_tau;
        const double zeta = arma::dot(basis_quad.row(q), gamma);
        const arma::uword readable = q < K.n_rows ? std::min(N, K.n_cols) : 0;

        S.zeros();
        double W = 0.0;
        at_risk.clear();
        for (arma::uword j = 0; j < N; ++j) {
            if (!(s <= surv_time[j])) continue;
            if (j >= readable) raise_missing_element(K, q, j);
            const double e = K.at(q, j);
            if (e == 0.0) continue;
            if (j >= rows) raise_missing_row(cov_design, j);
            const double u = x_beta[j] + zeta;
            const double c = e * risk_weight(u, r);
            const double* x = Xt.colptr(j);
            for (arma::uword a = 0; a < p; ++a) S[a] += c * x[a];
            W += c;
            if (subject[j] >= 0) at_risk.emplace_back(j, e * hazard_link_deriv(u, r));
        }
        if (W == 0.0) continue;

        for (arma::uword a = 0; a < p; ++a) m[a] = S[a] / W;
        if (V.empty()) V.assign(U_cum.size(), arma::vec(p));
        for (arma::vec& v : V) v.zeros();
        for (const auto& jd : at_risk) {
            const double* x = Xt.colptr(jd.first);
            double* v = V[subject[jd.first]].memptr();
            for (arma::uword a = 0; a < p; ++a) v[a] += (m[a] - x[a]) * jd.second;
        }
        const double node_weight = half_tau * quad_weights[q];
        for (std::size_t k = 0; k < U_cum.size(); ++k) {
            double* u = U_cum[k].memptr();
            const double* v = V[k].memptr();
            for (arma::uword a = 0; a < p; ++a) u[a] += node_weight * v[a];
        }
    }
}

// The score matrix: one row per subject. For `plain`, see risk_set_sums.
static arma::mat subject_scores(const arma::vec& beta, const arma::vec& gamma,
                                double r, double tau,
                                const arma::mat& cov_design,
                                const arma::vec& surv_time,
                                const arma::vec& event_indicator,
                                const arma::vec& event_weight,
                                const arma::ivec& time_index,
                                const arma::mat& event_kernel,
                                const arma::vec& subject_id,
                                const arma::mat& basis_event,
                                const arma::vec& quad_nodes,
                                const arma::vec& quad_weights,
                                const arma::mat& basis_quad,
                                const arma::mat& node_kernel, int n_subject,
                                bool plain) {
    const arma::uword N = surv_time.n_elem;
    check_risk_set_records(N, event_indicator, event_weight, time_index);
    const std::vector<int> subject = record_subjects(subject_id, N, n_subject);
    check_length("quad_weights", quad_weights.n_elem, quad_nodes.n_elem,
                 "one per quadrature node");
    std::vector<char> scored(N);
    for (arma::uword i = 0; i < N; ++i)
        scored[i] = scored_event(subject[i], event_indicator[i], event_weight[i]);
    check_sieve_rows(basis_event, N, scored);

    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const arma::uword p = cov_design.n_cols;
    // A negative count fails here, as the standard container reports it.
    const std::size_t n_acc = static_cast<std::size_t>(n_subject);
    std::vector<arma::vec> U_ev(n_acc, arma::vec(p, arma::fill::zeros));
    std::vector<arma::vec> U_cum(n_acc, arma::vec(p, arma::fill::zeros));

    const arma::mat Xt = cov_design.t();
    const risk_set_data d{r, surv_time, time_index, event_kernel, cov_design, Xt, Zg, Xb};
    risk_set_table sums = risk_set_sums(d, scored, false, plain);
    add_event_terms(d, sums, scored, event_weight, subject, U_ev);
    add_node_terms(r, surv_time, cov_design, Xt, beta, gamma, tau, quad_nodes,
                   quad_weights, basis_quad, node_kernel, subject, U_cum);

    return subject_score_matrix(U_ev, U_cum, p);
}

// ---------------------------------------------------------------------------
// Information matrix

// A = (1/n) sum over event records of w_i eps(eta(i, i))^2 times the weighted
// covariance of the risk set; for `plain`, see risk_set_sums. A is
// accumulated on its upper triangle and mirrored, which changes no entry
// because every entry's products are symmetric in the two coordinates.
// Polls every 100 records of the event loop, before any test.
static arma::mat information_matrix(const arma::vec& beta, const arma::vec& gamma,
                                    double r, const arma::mat& cov_design,
                                    const arma::vec& surv_time,
                                    const arma::vec& event_indicator,
                                    const arma::vec& event_weight,
                                    const arma::ivec& time_index,
                                    const arma::mat& event_kernel,
                                    const arma::mat& basis_event, int n_subject,
                                    bool plain) {
    const arma::uword N = surv_time.n_elem;
    check_risk_set_records(N, event_indicator, event_weight, time_index);
    std::vector<char> scored(N);
    for (arma::uword i = 0; i < N; ++i)
        scored[i] = event_indicator[i] == 1.0 && event_weight[i] != 0.0;
    check_sieve_rows(basis_event, N, scored);

    const arma::uword p = cov_design.n_cols;
    arma::mat A(p, p, arma::fill::zeros);
    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const arma::mat Xt = cov_design.t();
    const risk_set_data d{r, surv_time, time_index, event_kernel, cov_design, Xt, Zg, Xb};

    risk_set_table sums = risk_set_sums(d, scored, true, plain);
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!scored[i]) continue;
        const arma::uword key = risk_set_of(d, sums, i);
        const double W = sums.W[key];
        if (W == 0.0) continue;
        // Record i's own covariate part is read unchecked: when its own kernel
        // entry is 0 the scan need not have reached its design row.
        if (i >= Xb.n_elem) stop_short_rows("cov_design", Xb.n_elem, N, i);
        const double eps = event_factor(Zg[i] + Xb[i], r);
        const double h = eps * eps;
        const double w = event_weight[i];
        // bracket: S2 / W - (S1 / W)(S1 / W)', the weighted covariance
        const double* S1 = sums.S1.colptr(key);
        const double* S2 = sums.S2.colptr(key);
        for (arma::uword b = 0, at = 0; b < p; ++b)
            for (arma::uword a = 0; a <= b; ++a, ++at)
                A.at(a, b) += ((S2[at] / W - (S1[a] / W) * (S1[b] / W)) * h) * w;
    }
    A = arma::symmatu(A);
    A /= static_cast<double>(n_subject);
    return A;
}

// ---------------------------------------------------------------------------
// Routines

// Per-subject scores of beta: an n_subject x p matrix.
// [[Rcpp::export]]
arma::mat calc_scores(const arma::vec& beta, const arma::vec& gamma, double r,
                      double tau, const arma::mat& cov_design,
                      const arma::vec& surv_time, const arma::vec& event_indicator,
                      const arma::vec& event_weight, const arma::ivec& time_index,
                      const arma::mat& event_kernel, const arma::vec& subject_id,
                      const arma::mat& basis_event, const arma::vec& quad_nodes,
                      const arma::vec& quad_weights, const arma::mat& basis_quad,
                      const arma::mat& node_kernel, int n_subject) {
    return subject_scores(beta, gamma, r, tau, cov_design, surv_time,
                          event_indicator, event_weight, time_index, event_kernel,
                          subject_id, basis_event, quad_nodes, quad_weights,
                          basis_quad, node_kernel, n_subject, false);
}

// Mean outer product of the subject scores: S'S / n_subject, p x p, exactly
// symmetric.
// [[Rcpp::export]]
arma::mat calc_B(const arma::vec& beta, const arma::vec& gamma, double r,
                 double tau, const arma::mat& cov_design,
                 const arma::vec& surv_time, const arma::vec& event_indicator,
                 const arma::vec& event_weight, const arma::ivec& time_index,
                 const arma::mat& event_kernel, const arma::vec& subject_id,
                 const arma::mat& basis_event, const arma::vec& quad_nodes,
                 const arma::vec& quad_weights, const arma::mat& basis_quad,
                 const arma::mat& node_kernel, int n_subject) {
    const arma::mat S = calc_scores(beta, gamma, r, tau, cov_design, surv_time,
                                    event_indicator, event_weight, time_index,
                                    event_kernel, subject_id, basis_event,
                                    quad_nodes, quad_weights, basis_quad,
                                    node_kernel, n_subject);
    arma::mat B = arma::symmatu(arma::mat(S.t() * S));
    B /= static_cast<double>(n_subject);
    return B;
}

// Information matrix of beta: p x p.
// [[Rcpp::export]]
arma::mat calc_A(const arma::vec& beta, const arma::vec& gamma, double r,
                 const arma::mat& cov_design, const arma::vec& surv_time,
                 const arma::vec& event_indicator, const arma::vec& event_weight,
                 const arma::ivec& time_index, const arma::mat& event_kernel,
                 const arma::mat& basis_event, int n_subject) {
    return information_matrix(beta, gamma, r, cov_design, surv_time,
                              event_indicator, event_weight, time_index,
                              event_kernel, basis_event, n_subject, false);
}
