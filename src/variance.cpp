// variance.cpp: subject scores and the information matrix of beta of the
// sieve likelihood (variance.h).

#include "variance.h"

#include <utility>

std::vector<char> scored_events(const record_table& rec, const std::vector<int>& subject) {
    const arma::uword N = rec.N();
    std::vector<char> scored(N);
    for (arma::uword i = 0; i < N; ++i) scored[i] = subject[i] >= 0 && rec.is_event(i);
    return scored;
}

void add_event_terms(const record_table& rec, const design_columns& Z, risk_set_table& rs,
                     const std::vector<char>& scored, const std::vector<int>& subject,
                     const arma::vec& Zg, const arma::vec& Xb, double r,
                     std::vector<arma::vec>& U_ev) {
    const arma::uword N = rec.N(), p = Z.p();
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!scored[i]) continue;
        const risk_sums_view s = rs.at(i);
        if (s.scale * s.S0 == 0.0) continue;
        const double* x = Z.row(i);
        const double eps = event_factor(Zg[i] + Xb[i], r);
        const double w = rec.event_weight[i];
        double* u = U_ev[subject[i]].memptr();
        for (arma::uword a = 0; a < p; ++a) u[a] += ((s.S1[a] / s.S0 - x[a]) * eps) * w;
    }
}

// For each node q whose weighted sum is not exactly zero, U_cum[k] +=
// ((tau/2) omega_q) V_q[k] with V_q[k] = sum over records j of subject k at
// risk at s_q of (m_q - x_j) (K(q, j) g'(u_qj)), u_qj = x_j beta + zeta_q.
// One pass over the records forms the node mean and keeps, for the at-risk
// records of a valid subject, K(q, j) g'(u_qj) in record order; the subject
// sums then run over that list, as a second scan would visit them.
// `for_each_pair(q, s, visit)` hands the node's records at risk with a
// non-zero weight to visit(j, K(q, j)) in record order: a scan of a dense
// node kernel's row or a walk over listed pairs.
template <typename ForEachPair>
static void node_terms(const record_table& rec, const design_columns& Z, const arma::vec& beta,
                       const arma::vec& gamma, double r, const quadrature& quad,
                       const arma::mat& basis_quad, ForEachPair&& for_each_pair,
                       const std::vector<int>& subject, std::vector<arma::vec>& U_cum,
                       bool factored) {
    const arma::uword Q = quad.size(), N = rec.N(), p = Z.p();

    // x_j beta once per record rather than once per node and record.
    const arma::uword n_xb = std::min(N, Z.rows());
    std::vector<double> x_beta(n_xb);
    for (arma::uword j = 0; j < n_xb; ++j) x_beta[j] = arma::dot(rec.cov_design.row(j), beta);
    // Factored, rho and g' (both exp at r = 0) are exp(x_j beta) exp(zeta_q).
    std::vector<double> exp_x_beta;
    if (factored && r == 0.0 && factors_in_range(x_beta.data(), n_xb)) {
        exp_x_beta.resize(n_xb);
        for (arma::uword j = 0; j < n_xb; ++j) exp_x_beta[j] = std::exp(x_beta[j]);
    }

    arma::vec S(p), m(p);
    std::vector<std::pair<arma::uword, double>> at_risk;
    at_risk.reserve(N);
    std::vector<arma::vec> V;
    for (arma::uword q = 0; q < Q; ++q) {
        poll_interrupt();
        const double s = quad.time(q);
        const double zeta = arma::dot(basis_quad.row(q), gamma);
        S.zeros();
        double W = 0.0;
        at_risk.clear();
        if (!exp_x_beta.empty() && std::abs(zeta) <= factor_bound) {
            const double exp_zeta = std::exp(zeta);
            for_each_pair(q, s, [&](arma::uword j, double e) {
                const double c = e * (exp_x_beta[j] * exp_zeta);
                const double* x = Z.Zt.colptr(j);
                for (arma::uword a = 0; a < p; ++a) S[a] += c * x[a];
                W += c;
                if (subject[j] >= 0) at_risk.emplace_back(j, c);
            });
        } else {
            for_each_pair(q, s, [&](arma::uword j, double e) {
                const double u = x_beta[j] + zeta;
                const double c = e * risk_weight(u, r);
                const double* x = Z.Zt.colptr(j);
                for (arma::uword a = 0; a < p; ++a) S[a] += c * x[a];
                W += c;
                if (subject[j] >= 0) at_risk.emplace_back(j, e * hazard_link_deriv(u, r));
            });
        }
        if (W == 0.0) continue;

        for (arma::uword a = 0; a < p; ++a) m[a] = S[a] / W;
        if (V.empty()) V.assign(U_cum.size(), arma::vec(p));
        for (arma::vec& v : V) v.zeros();
        for (const auto& jd : at_risk) {
            const double* x = Z.Zt.colptr(jd.first);
            double* v = V[subject[jd.first]].memptr();
            for (arma::uword a = 0; a < p; ++a) v[a] += (m[a] - x[a]) * jd.second;
        }
        const double node_weight = quad.weight(q);
        for (std::size_t k = 0; k < U_cum.size(); ++k) {
            double* u = U_cum[k].memptr();
            const double* v = V[k].memptr();
            for (arma::uword a = 0; a < p; ++a) u[a] += node_weight * v[a];
        }
    }
}

void add_node_terms(const record_table& rec, const design_columns& Z, const arma::vec& beta,
                    const arma::vec& gamma, double r, const quadrature& quad,
                    const arma::mat& basis_quad, const arma::mat& node_kernel,
                    const std::vector<int>& subject, std::vector<arma::vec>& U_cum,
                    bool factored) {
    node_terms(rec, Z, beta, gamma, r, quad, basis_quad,
               [&](arma::uword q, double s, auto&& visit) {
                   for_each_at_risk(node_kernel, q, s, rec.surv_time, Z, visit);
               },
               subject, U_cum, factored);
}

void add_node_terms(const record_table& rec, const design_columns& Z, const arma::vec& beta,
                    const arma::vec& gamma, double r, const quadrature& quad,
                    const arma::mat& basis_quad, const node_pairs_view& pairs,
                    const std::vector<int>& subject, std::vector<arma::vec>& U_cum,
                    bool factored) {
    const int* record = pairs.record.begin();
    const double* kernel = pairs.kernel.begin();
    node_terms(rec, Z, beta, gamma, r, quad, basis_quad,
               [&](arma::uword q, double /* s */, auto&& visit) {
                   for (R_xlen_t e = static_cast<R_xlen_t>(pairs.first[q]),
                                 end = static_cast<R_xlen_t>(pairs.first[q + 1]); e < end; ++e)
                       visit(static_cast<arma::uword>(record[e]), kernel[e]);
               },
               subject, U_cum, factored);
}

arma::mat subject_score_matrix(const std::vector<arma::vec>& U_ev,
                               const std::vector<arma::vec>& U_cum, arma::uword p) {
    arma::mat scores(U_ev.size(), p);
    for (arma::uword k = 0; k < U_ev.size(); ++k)
        for (arma::uword a = 0; a < p; ++a) scores.at(k, a) = U_ev[k][a] - U_cum[k][a];
    return scores;
}

arma::mat outer_product_matrix(const arma::mat& scores, int n_subject) {
    arma::mat B = arma::symmatu(arma::mat(scores.t() * scores));
    B /= static_cast<double>(n_subject);
    return B;
}

// A is accumulated on its upper triangle and mirrored, which changes no entry
// because every entry's products are symmetric in the two coordinates.
arma::mat information_matrix(const record_table& rec, risk_set_table& rs,
                             const std::vector<char>& flagged, const arma::vec& Zg,
                             const arma::vec& Xb, double r, int n_subject) {
    const arma::uword N = rec.N(), p = rs.p;
    arma::mat A(p, p, arma::fill::zeros);
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!flagged[i]) continue;
        const risk_sums_view s = rs.at(i);
        if (s.scale * s.S0 == 0.0) continue;
        // Record i's own covariate part is read unchecked: when its own kernel
        // entry is 0 the scan need not have reached its design row.
        if (i >= Xb.n_elem)
            Rcpp::stop("'cov_design' has %u row%s; expected %u (one per record; record %u is "
                       "an event record)", Xb.n_elem, Xb.n_elem == 1 ? "" : "s", N, i + 1);
        const double eps = event_factor(Zg[i] + Xb[i], r);
        const double h = eps * eps;
        const double w = rec.event_weight[i];
        // bracket: S2 / W - (S1 / W)(S1 / W)', the weighted covariance (the
        // common factor of a windowed sieve at r = 0 cancels in it)
        const double W = s.S0;
        for (arma::uword b = 0, at = 0; b < p; ++b)
            for (arma::uword a = 0; a <= b; ++a, ++at)
                A.at(a, b) += ((s.S2[at] / W - (s.S1[a] / W) * (s.S1[b] / W)) * h) * w;
    }
    A = arma::symmatu(A);
    A /= static_cast<double>(n_subject);
    return A;
}
