// async.h: asynchronous longitudinal regression, from the pairing of
// responses with covariate observations to the solved estimating equation.
//
// Every subject has response observations (value, time) and, separately,
// covariate observations at other times. A response is paired with each
// covariate observation of its subject whose scaled lag
//   z = (response time - covariate time) / bandwidth
// lies in the closed window [lag_lower, lag_upper]. The caller turns the lags
// into kernel weights; per covariate observation m the weights are summed
// into omega_m and the weighted responses into c_m, with the weighted sum of
// squared responses sy2 over all pairs (on an explicit pair list, or by
// group when every response of a group meets every covariate observation of
// the group and the weights factor). Finally
//   U(beta) = sum_m x_m (c_m - omega_m mu(x_m' beta)) = 0
// is solved for the identity (closed form), log or logit link
// (Newton-Raphson), with the bread and per-subject meat of a sandwich
// variance.
//
// Indices are 0-based throughout; R's integer NA marks a response or row that
// belongs to no subject or group. The callers check sizes and indices.

#ifndef TARVEX_ASYNC_H
#define TARVEX_ASYNC_H

#include "tarvex.h"

struct async_pairs {
    std::vector<int> j, k;            // response and covariate observation
    std::vector<double> z;            // scaled lag
};

// Pairs of each response with the covariate observations of its subject in
// the lag window, ordered by response, then by covariate observation; a NaN
// lag fails both comparisons and is kept. Polls every 1000 responses.
async_pairs pair_observations(const Rcpp::IntegerVector& resp_subject,
                              const Rcpp::NumericVector& resp_time,
                              const Rcpp::NumericVector& cov_time,
                              const Rcpp::IntegerVector& cov_start,
                              const Rcpp::IntegerVector& cov_end, double bandwidth,
                              double lag_lower, double lag_upper);

struct async_sums {
    arma::vec omega, c;
    double sy2;
};

// Sums over an explicit pair list; every pair counts, whatever its weight.
// Polls every 100000 pairs.
async_sums accumulate_pairs(const int* pair_resp, const int* pair_cov, arma::uword n_pairs,
                            const arma::vec& pair_weight, const arma::vec& resp_value,
                            int n_cov);

// The same sums when response i meets covariate observation m of its group
// with weight w_i e_m: group sums of the responses, linear in the
// observations. Zero weights and groups outside [0, n_group) are skipped.
async_sums accumulate_groups(const Rcpp::IntegerVector& resp_group, const arma::vec& resp_weight,
                             const arma::vec& resp_value, const Rcpp::IntegerVector& cov_group,
                             const arma::vec& cov_weight, int n_group);

// Convergence codes of the solver.
constexpr int async_solved = 0, async_solve_failed = 1, async_iteration_limit = 2;

struct async_solution {
    arma::vec beta;                   // all NA after a failed solve
    arma::mat bread, U;
    int convergence, iter;
};

// link 0: one linear solve (iter 0). Other codes: undamped Newton steps from
// beta_init until the largest absolute step is below tol, a solve fails or a
// step is not finite (beta all NA), or max_iter steps are taken (iter
// max_iter + 1). The bread and the per-subject U at the returned beta.
async_solution solve_estimating_equation(const arma::mat& cov_design, const int* cov_subject,
                                         const arma::vec& omega, const arma::vec& c,
                                         int n_subject, int link, int max_iter, double tol,
                                         const arma::vec& beta_init);

#endif
