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
#include "kernels.h"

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

// Rows of the design, ascending.
using async_rows = std::vector<arma::uword>;

// The same with the design already transposed (p x n), for callers that
// solve on one design many times, and the subjects' rows written to U
// (n_subject x p, sized by the caller) instead of the solution's U. With
// `rows`, only those rows are read, and omega and c hold their weights, one
// per listed row in the list's order (every other row weighs zero).
async_solution solve_transposed(const arma::mat& X_t, const int* cov_subject,
                                const arma::vec& omega, const arma::vec& c, int n_subject,
                                int link, int max_iter, double tol, const arma::vec& beta_init,
                                arma::mat& U, const async_rows* rows);

// ---------------------------------------------------------------------------
// The package's own preparation of async_glm()

// The subjects of a response table and a visit table, from their ids as
// integer keys (visit keys may be NA: an id unknown to the responses) and
// the rows that are complete. A subject is kept when it has a complete
// response and a complete visit; subjects are numbered in the order of
// their first complete response. Null flags: every row is complete. Rows
// are 0-based here.
struct async_subjects {
    std::vector<int> first_row;                 // per subject: first complete response
    std::vector<int> resp_rows, resp_group;     // kept responses, table order
    std::vector<int> visit_rows, visit_group;   // kept visits by subject, then time (stable)
    std::vector<int> cov_start, cov_end;        // subject g's visits: [start, end)
    std::vector<int> resp_unmatched, visit_unmatched;  // complete rows left without a partner
    bool resp_ties = false, visit_ties = false; // two kept rows of a subject at one time
    double resp_last = R_NegInf, visit_last = R_NegInf;  // latest kept times
};

async_subjects match_subjects(const int* resp_key, const int* resp_ok, const double* resp_time,
                              R_xlen_t n_resp, const int* visit_key, const int* visit_ok,
                              const double* visit_time, R_xlen_t n_visit);

// The layout of nearly every study: every row complete, the responses in
// blocks of one subject each, the blocks in rising key order and the times
// rising strictly within a block, and the visits in blocks of the same
// subjects in the same order, their times not falling. Then
// match_subjects() keeps every row where it is: subject g owns responses
// [resp_start[g], resp_start[g + 1]) and visits [visit_start[g],
// visit_start[g + 1]), no row is left without a partner and no two
// responses of a subject share a time. False (and `out` not to be used)
// when the tables are laid out any other way, a time is NaN or a key NA.
struct async_blocks {
    std::vector<int> resp_start, visit_start;   // n_subject + 1 entries each
    bool visit_ties = false;                    // two visits of a subject at one time
    double resp_last = R_NegInf, visit_last = R_NegInf;
};

bool subject_blocks(const int* resp_key, const double* resp_time, R_xlen_t n_resp,
                    const int* visit_key, const double* visit_time, R_xlen_t n_visit,
                    async_blocks& out);

// The sums of async_pair_accum_cpp over the pairs of async_pairs_cpp, formed
// in one pass without the pair list: pair weight K_h = K(z) / h at scaled
// lag z (times the response's weight when `resp_weight` is given), with
// what the fit needs besides: per subject the sum of its non-zero pair
// weights (in pair order) and their count, the number of such pairs, the
// rows with omega or c not zero, and whether every paired response has one
// value. `K` is the kernel at bandwidth 1; the window is in scaled lags.
// Each subject's covariate observations must be in time order (as the
// record table keeps them): the scan of a subject stops past the window.
// The per-visit and per-subject sums are written to the caller's vectors
// (n_cov and n_subject long; every entry is written).
struct async_kernel_sums {
    double* omega;                    // n_cov
    double* c;                        // n_cov
    double* subject_weight;           // n_subject
    int* subject_pairs;               // n_subject
    double sy2 = 0;
    double n_pairs = 0;
    arma::uword n_used = 0;
    bool exact = false;
    double exact_value = NA_REAL;
};

void kernel_pair_sums(const int* resp_group, const double* resp_time,
                      const double* resp_value, const double* resp_weight, R_xlen_t n_resp,
                      const double* cov_time, arma::uword n_cov, const int* cov_start,
                      const int* cov_end, int n_subject, const kernel_at_bandwidth& K,
                      double bandwidth, double lag_lower, double lag_upper,
                      async_kernel_sums& out);

// The time-varying fit at each time t of `at`: response weight
// K_h(t_i - t) (times its own weight), visit weight K_h(s_m - t), the group
// sums of async_td_accum_cpp, the solve from the null start (the intercept,
// 0-based `intercept` or -1 for none, at the link of the weighted mean
// response) and its sandwich pieces. Per time besides: the total of omega
// (0: no pair carries weight), Kish's effective number of subjects of the
// subjects' summed omega and how many of those sums are not zero, and the
// one value of every response of non-zero weight (NA when they differ).
// Every sum is formed as the R code that did this per time formed it.
// `keep_omega` keeps each time's omega (N x T), for checks on the fitted
// means. The subjects' rows of the estimating function go to U (K x p x T,
// sized by the caller, so that it can lie in R's memory). A kernel of finite
// support reads only the observations inside each time's window, found
// from `resp_order` and `visit_order` (0-based orders of the times, checked
// by the caller) or, when those are null, from buckets of the times, sorted
// when a few far times crowd the rest into one bucket; `response_window` and
// `visit_window` say which ("order", "buckets", "sorted"; "none" for a
// kernel of infinite support).
struct async_varying_fit {
    arma::mat beta;                   // p x T
    arma::cube bread;                 // p x p x T
    std::vector<int> convergence, iter;
    std::vector<double> omega_total, effective, exact_value;
    std::vector<int> n_weighted;
    arma::mat omega;                  // N x T when kept
    const char* response_window = "none";
    const char* visit_window = "none";
};

async_varying_fit fit_over_times(const arma::mat& X_t, const int* visit_group,
                                 const double* visit_time, const int* resp_group,
                                 const double* resp_time, const double* resp_value,
                                 const double* resp_weight, arma::uword n_resp,
                                 int n_subject, const kernel_at_bandwidth& K,
                                 const arma::vec& at, int link, int max_iter, double tol,
                                 int intercept, bool keep_omega, const int* resp_order,
                                 const int* visit_order, arma::cube& U);

// Stops unless `order` (n indices below n) lists every observation once
// with the finite times of `time` in ascending order, as order(time) - 1
// does; where the times that are not finite sit does not matter.
void check_time_order(const char* arg, const int* order, const char* time_arg,
                      const double* time, arma::uword n);

// The sandwich B^-1 (U'U) B^-1' of one solve, from its bread B (p x p) and
// the subjects' rows U (n x p, leading dimension n), formed as R's solve(B),
// crossprod(U) and two %*% form it, by the same LAPACK and BLAS calls on the
// same numbers: dgesv on the identity, refused as R refuses it (exactly
// singular, or a reciprocal condition number below the machine epsilon),
// dsyrk and dgemm. False, with `var` untouched, where R would go another
// way: a piece that is not finite, or a bread R's solve() refuses (the
// caller then forms it in R, with R's warning).
bool sandwich_as_r(const double* bread, const double* U, arma::uword n, arma::uword p,
                   double* var);

#endif
