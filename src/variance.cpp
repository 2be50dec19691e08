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

// ---------------------------------------------------------------------------
// Weights of the link family

// rho(u): weight of an at-risk record in a risk or node mean.
static inline double risk_weight(double u, double r) {
    if (r == 0.0) return std::exp(u);
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return std::pow(base, 1.0 / r - 2.0);
}

// eps(u) = g'(u) / g(u): scales an event record's term.
static inline double event_factor(double u, double r) {
    if (r == 0.0) return 1.0;
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return 1.0 / base;
}

// ---------------------------------------------------------------------------
// Errors

// Raise the linear-algebra library's own out-of-range error for a kernel
// entry or design row that does not exist, so callers see its message; the
// hot loops read unchecked and come here only on the failure path.
[[noreturn]] static void missing_entry(const arma::mat& m, arma::uword row,
                                       arma::uword col) {
    const double entry = m(row, col);
    (void)entry;
    throw std::logic_error("unreachable");
}

[[noreturn]] static void missing_row(const arma::mat& m, arma::uword i) {
    const arma::rowvec row = m.row(i);
    (void)row;
    throw std::logic_error("unreachable");
}

[[noreturn]] static void stop_short_rows(const char* arg, arma::uword rows,
                                         arma::uword N, arma::uword record) {
    Rcpp::stop("'%s' has %u row%s; expected %u (one per record; record %u is "
               "an event record)", arg, rows, rows == 1 ? "" : "s", N, record + 1);
}

// The sieve part Zg_i of an event record's own predictor is read without a
// bounds check, so basis_event needs a row for every event record that gets
// scanned; rows of records that never are may be missing.
template <typename IsScanned>
static void check_sieve_rows(const arma::mat& basis_event, arma::uword N,
                             IsScanned scanned) {
    for (arma::uword i = basis_event.n_rows; i < N; ++i)
        if (scanned(i)) stop_short_rows("basis_event", basis_event.n_rows, N, i);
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

// Weighted sums over the risk set of event record i, the records j in
// increasing order with T_j >= T_i and E(g_i, j) != 0, each weighted by
// c = E(g_i, j) rho(Zg_i + Xb_j): S1 = sum c x_j (p values), when S2 is not
// null the upper triangle of S2 = sum c (x_j x_j') (p x p, column-major),
// and the return value W = sum c.
static double risk_set_sums(const risk_set_data& d, arma::uword i, double* S1,
                            double* S2) {
    const arma::uword N = d.surv_time.n_elem;
    const arma::uword p = d.Xt.n_rows;
    const arma::mat& E = d.event_kernel;
    const double T_i = d.surv_time[i];
    const int g_i = d.time_index[i];
    const double zg_i = d.Zg[i];
    // A negative g_i wraps to a huge row, which the checked read rejects.
    const arma::uword g = static_cast<arma::uword>(g_i);
    const arma::uword readable = g < E.n_rows ? std::min(N, E.n_cols) : 0;
    const arma::uword rows = d.Xt.n_cols;

    std::fill(S1, S1 + p, 0.0);
    if (S2 != nullptr) std::fill(S2, S2 + p * p, 0.0);
    double W = 0.0;
    for (arma::uword j = 0; j < N; ++j) {
        if (!(d.surv_time[j] >= T_i)) continue;
        if (j >= readable) missing_entry(E, g, j);
        const double e = E.at(g, j);
        if (e == 0.0) continue;
        if (j >= rows) missing_row(d.cov_design, j);
        const double c = e * risk_weight(zg_i + d.Xb[j], d.r);
        const double* x = d.Xt.colptr(j);
        for (arma::uword a = 0; a < p; ++a) S1[a] += c * x[a];
        if (S2 != nullptr)
            for (arma::uword b = 0; b < p; ++b)
                for (arma::uword a = 0; a <= b; ++a) S2[a + b * p] += c * (x[a] * x[b]);
        W += c;
    }
    return W;
}

// The risk-set sums depend on a record only through its follow-up time, its
// kernel row and its sieve part, which the event records of one subject
// share. A record whose three values equal those of the last scanned record
// can take that record's sums: the same loop over the same inputs would
// produce them bit for bit (and would read only entries already checked).
struct risk_set_key {
    bool valid = false;
    double T = 0.0;
    int g = 0;
    double zg = 0.0;

    bool matches(const risk_set_data& d, arma::uword i) const {
        return valid && d.surv_time[i] == T && d.time_index[i] == g && d.Zg[i] == zg;
    }
    void set(const risk_set_data& d, arma::uword i) {
        valid = true;
        T = d.surv_time[i];
        g = d.time_index[i];
        zg = d.Zg[i];
    }
};

// ---------------------------------------------------------------------------
// Subject scores

// An event record whose term is scored: a valid subject, status exactly 1 and
// a non-zero (possibly NaN) weight.
static inline bool scored_event(int subject, double status, double weight) {
    return subject >= 0 && status == 1.0 && weight != 0.0;
}

// Event terms: U_ev[k] += ((m_i - x_i) eps(eta(i, i))) w_i for the event
// records i of subject k. Polls every 100 records, before any test.
static void add_event_terms(const risk_set_data& d,
                            const arma::vec& event_indicator,
                            const arma::vec& event_weight,
                            const std::vector<int>& subject, bool reuse_sums,
                            std::vector<arma::vec>& U_ev) {
    const arma::uword N = d.surv_time.n_elem;
    const arma::uword p = d.Xt.n_rows;
    arma::vec S(p);
    double W = 0.0;
    risk_set_key last;
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        const int k = subject[i];
        if (!scored_event(k, event_indicator[i], event_weight[i])) continue;
        const double w = event_weight[i];
        if (!(reuse_sums && last.matches(d, i))) {
            W = risk_set_sums(d, i, S.memptr(), nullptr);
            last.set(d, i);
        }
        if (W == 0.0) continue;
        if (i >= d.Xt.n_cols) missing_row(d.cov_design, i);
        const double* x = d.Xt.colptr(i);
        const double eps = event_factor(d.Zg[i] + d.Xb[i], d.r);
        double* u = U_ev[k].memptr();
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
static void add_node_terms(const risk_set_data& d, const arma::vec& beta,
                           const arma::vec& gamma, double tau,
                           const arma::vec& quad_nodes,
                           const arma::vec& quad_weights,
                           const arma::mat& basis_quad,
                           const arma::mat& node_kernel,
                           const std::vector<int>& subject,
                           std::vector<arma::vec>& U_cum) {
    const arma::uword Q = quad_nodes.n_elem;
    const arma::uword N = d.surv_time.n_elem;
    const arma::uword p = d.Xt.n_rows;
    const arma::uword rows = d.Xt.n_cols;
    const arma::mat& K = node_kernel;
    const double half_tau = tau * 0.5;

    // x_j beta once per record rather than once per node and record.
    const arma::uword n_xb = std::min(N, rows);
    std::vector<double> x_beta(n_xb);
    for (arma::uword j = 0; j < n_xb; ++j)
        x_beta[j] = arma::dot(d.cov_design.row(j), beta);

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
            if (!(s <= d.surv_time[j])) continue;
            if (j >= readable) missing_entry(K, q, j);
            const double e = K.at(q, j);
            if (e == 0.0) continue;
            if (j >= rows) missing_row(d.cov_design, j);
            const double u = x_beta[j] + zeta;
            const double c = e * risk_weight(u, d.r);
            const double* x = d.Xt.colptr(j);
            for (arma::uword a = 0; a < p; ++a) S[a] += c * x[a];
            W += c;
            if (subject[j] >= 0) at_risk.emplace_back(j, e * hazard_link_deriv(u, d.r));
        }
        if (W == 0.0) continue;

        for (arma::uword a = 0; a < p; ++a) m[a] = S[a] / W;
        if (V.empty()) V.assign(U_cum.size(), arma::vec(p));
        for (arma::vec& v : V) v.zeros();
        for (const auto& jd : at_risk) {
            const double* x = d.Xt.colptr(jd.first);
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

// The score matrix: one row per subject. reuse_sums = false rescans the risk
// set of every event record; the benchmark uses it to show what the reuse
// saves and that it changes no bit.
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
                                bool reuse_sums) {
    const arma::uword N = surv_time.n_elem;
    check_length("event_indicator", event_indicator.n_elem, N, "one per record");
    check_length("event_weight", event_weight.n_elem, N, "one per record");
    check_length("time_index", time_index.n_elem, N, "one per record");
    check_length("subject_id", subject_id.n_elem, N, "one per record");
    check_length("quad_weights", quad_weights.n_elem, quad_nodes.n_elem,
                 "one per quadrature node");
    std::vector<int> subject(N);
    for (arma::uword i = 0; i < N; ++i) subject[i] = subject_index(subject_id[i], n_subject);
    check_sieve_rows(basis_event, N, [&](arma::uword i) {
        return scored_event(subject[i], event_indicator[i], event_weight[i]);
    });

    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const arma::uword p = cov_design.n_cols;
    // A negative count fails here, as the standard container reports it.
    const std::size_t n_acc = static_cast<std::size_t>(n_subject);
    std::vector<arma::vec> U_ev(n_acc, arma::vec(p, arma::fill::zeros));
    std::vector<arma::vec> U_cum(n_acc, arma::vec(p, arma::fill::zeros));

    const arma::mat Xt = cov_design.t();
    const risk_set_data d{r, surv_time, time_index, event_kernel, cov_design, Xt, Zg, Xb};
    add_event_terms(d, event_indicator, event_weight, subject, reuse_sums, U_ev);
    add_node_terms(d, beta, gamma, tau, quad_nodes, quad_weights, basis_quad,
                   node_kernel, subject, U_cum);

    arma::mat scores(n_subject, p);
    for (int k = 0; k < n_subject; ++k)
        for (arma::uword a = 0; a < p; ++a) scores.at(k, a) = U_ev[k][a] - U_cum[k][a];
    return scores;
}

// ---------------------------------------------------------------------------
// Information matrix

// A = (1/n) sum over event records of w_i eps(eta(i, i))^2 times the weighted
// covariance of the risk set; see subject_scores for reuse_sums. The
// covariance of a risk set is formed once and reused with its sums; A is
// accumulated on its upper triangle and mirrored, which changes no entry
// because every entry's products are symmetric in the two coordinates.
static arma::mat information_matrix(const arma::vec& beta, const arma::vec& gamma,
                                    double r, const arma::mat& cov_design,
                                    const arma::vec& surv_time,
                                    const arma::vec& event_indicator,
                                    const arma::vec& event_weight,
                                    const arma::ivec& time_index,
                                    const arma::mat& event_kernel,
                                    const arma::mat& basis_event, int n_subject,
                                    bool reuse_sums) {
    const arma::uword N = surv_time.n_elem;
    check_length("event_indicator", event_indicator.n_elem, N, "one per record");
    check_length("event_weight", event_weight.n_elem, N, "one per record");
    check_length("time_index", time_index.n_elem, N, "one per record");
    check_sieve_rows(basis_event, N, [&](arma::uword i) {
        return event_indicator[i] == 1.0 && event_weight[i] != 0.0;
    });

    const arma::uword p = cov_design.n_cols;
    arma::mat A(p, p, arma::fill::zeros);
    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const arma::mat Xt = cov_design.t();
    const risk_set_data d{r, surv_time, time_index, event_kernel, cov_design, Xt, Zg, Xb};

    arma::vec S1(p);
    arma::mat S2(p, p), cov(p, p);
    double W = 0.0;
    risk_set_key last;
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (event_indicator[i] != 1.0) continue;
        const double w = event_weight[i];
        if (w == 0.0) continue;
        if (!(reuse_sums && last.matches(d, i))) {
            W = risk_set_sums(d, i, S1.memptr(), S2.memptr());
            last.set(d, i);
            for (arma::uword b = 0; b < p; ++b)
                for (arma::uword a = 0; a <= b; ++a)
                    cov.at(a, b) = S2.at(a, b) / W - (S1[a] / W) * (S1[b] / W);
        }
        if (W == 0.0) continue;
        // Record i's own covariate part is read unchecked: when its own kernel
        // entry is 0 the scan need not have reached its design row.
        if (i >= Xb.n_elem) stop_short_rows("cov_design", Xb.n_elem, N, i);
        const double eps = event_factor(Zg[i] + Xb[i], r);
        const double h = eps * eps;
        for (arma::uword b = 0; b < p; ++b)
            for (arma::uword a = 0; a <= b; ++a) A.at(a, b) += (cov.at(a, b) * h) * w;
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
                          basis_quad, node_kernel, n_subject, true);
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
                              event_kernel, basis_event, n_subject, true);
}
