// kee.h: kernel-weighted estimating equations of the hazard models, over the
// risk-set sums of risk_sets.h.
//
// Cox: with Zbar_i = S1/S0 over the risk set of event record i (weights
// K(T_i, j) exp(z_j'beta)),
//   EE(beta) = (1/n) sum_i w_i (z_i - Zbar_i)        (a record with S0 = 0
//              keeps w_i z_i: the sum is formed as (A - B) / n),
//   W        = (1/n) sum_i w_i (S2/S0 - Zbar Zbar')  = -d EE / d beta,
//   U        = row s: sum over subject s's event records of w_i (z_i - Zbar_i),
//   Sigma    = U'U / n^2.
// Additive: with Zbar(t) the kernel-weighted mean of the covariates at risk
// at t (no relative risk), quadrature times t_q and weights c_q,
//   M_s = sum_q c_q sum over subject s's records k at risk of
//         KQ(q, k) (z_k - Zbar(t_q)) z_k'            (not symmetric),
//   U_s = sum over subject s's event records of w_i (z_i - Zbar(T_i)),
//   est solves (sum M_s / n) est = sum U_s / n, r_s = U_s - M_s est and
//   Sigma = sum r_s r_s' / n^2.
// Records without a valid subject (-1) still shift every Zbar.

#ifndef TARVEX_KEE_H
#define TARVEX_KEE_H

#include "risk_sets.h"

// ---------------------------------------------------------------------------
// Cox

// (A - B) / n over the event records: A sums w_i z_i (the record's own row,
// read before its risk set), B sums w_i S1/S0 over records whose S0 is not 0.
// Polls every 100 records.
arma::vec cox_estequ(const record_table& rec, const design_columns& Z, risk_set_table& rs,
                     int n_subject);

// Adds every event record's w (S2/S0 - Zbar Zbar') to info and, when
// `score` is given and the record has a valid subject, w (z_i - Zbar) to its
// subject's score. The caller allocates both (a negative count fails there,
// before any product). Polls every 100 records.
void cox_information(const record_table& rec, const design_columns& Z, risk_set_table& rs,
                     const std::vector<int>& subject, arma::mat& info,
                     std::vector<arma::vec>* score);

// W = info / n, U (one row per subject) and Sigma = U'U / n^2.
struct cox_pieces {
    arma::mat W, U, Sigma;
};
cox_pieces cox_pieces_from(const arma::mat& info, const std::vector<arma::vec>& score,
                           int n_subject);

// The root of EE by Newton steps with W, from beta_start: a step that makes
// EE larger in norm is halved (up to 30 times) until it does not; stops when
// the largest step is below tol, after max_iter steps, or on a failure.
// `risk_sets_at(beta)` forms the risk sets (with squares) at beta.
enum cox_status : int {
    cox_converged = 0,
    cox_singular = 1,         // W singular at the current estimate
    cox_no_descent = 2,       // no halving of the step reduces EE
    cox_iteration_limit = 3
};
struct cox_fit_result {
    arma::vec beta, estequ;
    cox_pieces pieces;
    int iterations;
    int status;
};
cox_fit_result cox_newton(const record_table& rec, const design_columns& Z,
                          const std::vector<int>& subject, int n_subject,
                          const std::function<risk_set_table(const arma::vec&)>& risk_sets_at,
                          const arma::vec& beta_start, int max_iter, double tol);

// ---------------------------------------------------------------------------
// Additive hazards

// The per-subject integrals M_s, node by node, over the node kernel's rows.
// A negative n_subject fails with the standard container's message before
// any work; polls at every node.
std::vector<arma::mat> additive_node_integrals(const record_table& rec, const design_columns& Z,
                                               const arma::mat& node_kernel,
                                               const quadrature& quad,
                                               const std::vector<int>& subject, int n_subject);

// The same integrals from the visits in time order, for a kernel of finite
// support: at node t_q only the visits within the kernel's window of t_q
// carry weight, so each node sums its window (window_at()) where the dense
// form reads a whole row of a node-by-visit kernel (at 5 million visits and
// 50 nodes, 2 GB). visits[s] holds stratum s's visits in time order (one
// entry without strata); the rule is taken once per stratum, as the dense
// form lays it down once per stratum. `weight` is each record's subject
// weight (empty: 1), which multiplies its kernel weight. Each node's
// risk-set mean sums its records in visit-time order; a record's terms are
// summed over the nodes before they reach its subject, so the integrals
// equal the dense form's to rounding. Polls at every node.
std::vector<arma::mat> additive_node_integrals(const record_table& rec, const design_columns& Z,
                                               const kernel_at_bandwidth& K,
                                               const std::vector<const visits_by_time*>& visits,
                                               const arma::vec& weight, const quadrature& quad,
                                               const std::vector<int>& subject, int n_subject);

// The per-subject event sums U_s. Polls every 100 records.
std::vector<arma::vec> additive_event_sums(const record_table& rec, const design_columns& Z,
                                           risk_set_table& rs, const std::vector<int>& subject,
                                           arma::uword n_acc);

struct additive_result {
    arma::vec est, b;
    arma::mat A, Sigma, residuals;   // residuals: row s is r_s'
    bool singular;                    // the solve fell back to least squares
};

// Solves A est = b. `announce`: with the library's default solve, which
// writes its warning on a singular system to the console's error stream;
// otherwise the same solutions silently, the fallback reported in
// `singular`. A system with no solution at all fails with the library's
// message either way.
additive_result additive_solve(const std::vector<arma::mat>& M, const std::vector<arma::vec>& U,
                               arma::uword p, int n_subject, bool announce);

#endif
