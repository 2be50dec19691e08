// variance.h: the sandwich pieces of the covariate coefficients beta of the
// kernel-weighted sieve likelihood, over the risk-set sums of risk_sets.h.
//
// gamma is fixed; with Zg = basis_event gamma and Xb = cov_design beta, the
// predictor pairing record i's sieve part with record j's covariates is
// eta(i, j) = Zg_i + Xb_j. An event record i is centred at the risk mean
//   m_i = sum_j c_ij x_j / W_i,  c_ij = K(T_i, j) rho(eta(i, j)),  W_i = sum_j c_ij,
// over the records with T_j >= T_i (the link risk weights of risk_sets.h),
// and node q at the node mean m_q over the records with T_j >= s_q, weighted
// by K(q, j) rho(x_j beta + zeta_q). Here rho(u) = (1 + r u)^(1/r - 2) is one
// power below the link derivative g'(u) = (1 + r u)^(1/r - 1) (both exp(u)
// at r = 0, both 0 where 1 + r u <= 0) and eps(u) = 1 / (1 + r u) (1 at
// r = 0, 0 where 1 + r u <= 0). Then
//   score_k = sum_{event i of k} w_i eps(eta(i, i)) (m_i - x_i)
//           - sum_q (tau/2) omega_q sum_{j of k at risk} K(q, j) g'(u_qj) (m_q - x_j),
//   A = (1/n) sum_{event i} w_i eps(eta(i, i))^2 (sum_j c_ij x_j x_j' / W_i - m_i m_i'),
//   B = (1/n) sum_k score_k' score_k.
// Ties are at risk (>=), unlike the objective's strict test at the nodes.

#ifndef TARVEX_VARIANCE_H
#define TARVEX_VARIANCE_H

#include "node_pairs.h"
#include "risk_sets.h"

// The event records whose term is scored: a valid subject and an event.
std::vector<char> scored_events(const record_table& rec, const std::vector<int>& subject);

// Event terms of the scores: U_ev[k] += ((m_i - x_i) eps(eta(i, i))) w_i over
// the scored records i of subject k. Polls every 100 records.
void add_event_terms(const record_table& rec, const design_columns& Z, risk_set_table& rs,
                     const std::vector<char>& scored, const std::vector<int>& subject,
                     const arma::vec& Zg, const arma::vec& Xb, double r,
                     std::vector<arma::vec>& U_ev);

// Cumulative-hazard terms of the scores, node by node over the node kernel's
// rows. Polls at every node. `factored`: at r = 0 one exponential per record
// and one per node instead of two per (node, record) pair (tarvex.h).
void add_node_terms(const record_table& rec, const design_columns& Z, const arma::vec& beta,
                    const arma::vec& gamma, double r, const quadrature& quad,
                    const arma::mat& basis_quad, const arma::mat& node_kernel,
                    const std::vector<int>& subject, std::vector<arma::vec>& U_cum,
                    bool factored);
// The same over listed pairs (node_pairs.h; T_j >= s_q, as the scan counts
// them); the records and the design are checked by the caller.
void add_node_terms(const record_table& rec, const design_columns& Z, const arma::vec& beta,
                    const arma::vec& gamma, double r, const quadrature& quad,
                    const arma::mat& basis_quad, const node_pairs_view& pairs,
                    const std::vector<int>& subject, std::vector<arma::vec>& U_cum,
                    bool factored);

// Row k: U_ev[k] - U_cum[k].
arma::mat subject_score_matrix(const std::vector<arma::vec>& U_ev,
                               const std::vector<arma::vec>& U_cum, arma::uword p);

// B = S'S / n, exactly symmetric.
arma::mat outer_product_matrix(const arma::mat& scores, int n_subject);

// A over the flagged event records (risk sets with squares). Record i's own
// covariate part Xb[i] is read, so Xb must cover every flagged record.
// Polls every 100 records.
arma::mat information_matrix(const record_table& rec, risk_set_table& rs,
                             const std::vector<char>& flagged, const arma::vec& Zg,
                             const arma::vec& Xb, double r, int n_subject);

#endif
