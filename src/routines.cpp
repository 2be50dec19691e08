// routines.cpp: the package's .Call entry points.
//
// The first fifteen are the routines whose arguments, results and messages
// the package's compiled interface fixes. Each checks up front what it reads
// without bounds checks (where that keeps the message and the moment of every
// failure the interface fixes), then calls into the modules: records,
// kernels, risk_sets, constraints, likelihood, barrier_fit (and
// barrier_relative beside it), variance, kee, async and bandwidth_cv. The
// package's own routines follow: the kernel table for R, and the calls that
// let R fit a model in one call.
//
// The generated wrappers (RcppExports.cpp) convert the arguments; nothing
// here keeps state between calls.

#include "async.h"
#include "bandwidth_cv.h"
#include "constraints.h"
#include "barrier_fit.h"
#include "barrier_relative.h"
#include "kee.h"
#include "node_pairs.h"
#include "variance.h"

#include <climits>
#include <memory>

namespace {

// The kernel rows of the fixed hazard routines are read for every record.
void check_time_index(const arma::ivec& time_index, arma::uword N) {
    check_length("time_index", time_index.n_elem, N, "one per record");
}

// The sieve part Zg_i of an event record's own predictor is read without a
// bounds check, so basis_event needs a row for every event record that gets
// scanned; rows of records that never are may be missing.
void check_sieve_rows(const arma::mat& basis_event, arma::uword N,
                      const std::vector<char>& scanned) {
    for (arma::uword i = basis_event.n_rows; i < N; ++i)
        if (scanned[i])
            Rcpp::stop("'basis_event' has %u row%s; expected %u (one per record; record %u "
                       "is an event record)", basis_event.n_rows,
                       basis_event.n_rows == 1 ? "" : "s", N, i + 1);
}

// The first `n` entries of an integer vector, for the index guard: entries
// beyond the driving length are never read and need not be valid.
struct index_prefix {
    const int* data;
    arma::uword n;
    arma::uword size() const { return n; }
    int operator[](arma::uword i) const { return data[i]; }
};

// Every non-empty covariate block [cov_start[g], cov_end[g]) must lie inside
// cov_time. An empty block (start >= end) is never read, so any values pass.
void check_cov_blocks(const Rcpp::IntegerVector& cov_start, const Rcpp::IntegerVector& cov_end,
                      R_xlen_t n_cov_time) {
    const R_xlen_t G = cov_start.size();
    const int* start = cov_start.begin();
    const int* end = cov_end.begin();
    for (R_xlen_t g = 0; g < G; ++g) {
        if (start[g] >= end[g]) continue;
        if (start[g] == NA_INTEGER)
            Rcpp::stop("'cov_start' holds NA at position %u; expected a position "
                       "in 'cov_time' (0 or more)", static_cast<arma::uword>(g + 1));
        if (start[g] < 0)
            Rcpp::stop("'cov_start' holds %d at position %u; expected a position "
                       "in 'cov_time' (0 or more)", start[g], static_cast<arma::uword>(g + 1));
        if (end[g] > n_cov_time)
            Rcpp::stop("'cov_end' holds %d at position %u; expected at most %u "
                       "(the length of 'cov_time')", end[g], static_cast<arma::uword>(g + 1),
                       static_cast<arma::uword>(n_cov_time));
    }
}

Rcpp::List sums_list(const async_sums& s) {
    return Rcpp::List::create(Rcpp::Named("omega") = s.omega, Rcpp::Named("c") = s.c,
                              Rcpp::Named("sy2") = s.sy2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Asynchronous longitudinal regression

// Pairs (j, k, z) of each response j with the covariate observations k of its
// subject whose scaled lag z lies in [lag_lower, lag_upper].
// [[Rcpp::export]]
Rcpp::List async_pairs_cpp(const Rcpp::IntegerVector& resp_subject,
                           const Rcpp::NumericVector& resp_time,
                           const Rcpp::NumericVector& cov_time,
                           const Rcpp::IntegerVector& cov_start,
                           const Rcpp::IntegerVector& cov_end, double bandwidth,
                           double lag_lower, double lag_upper) {
    const R_xlen_t n = resp_time.size();
    check_length("resp_subject", resp_subject.size(), n, "one per response observation");
    check_length("cov_end", cov_end.size(), cov_start.size(), "one per subject in 'cov_start'");
    check_cov_blocks(cov_start, cov_end, cov_time.size());
    const async_pairs pairs = pair_observations(resp_subject, resp_time, cov_time, cov_start,
                                                cov_end, bandwidth, lag_lower, lag_upper);
    return Rcpp::List::create(
        Rcpp::Named("j") = Rcpp::IntegerVector(pairs.j.begin(), pairs.j.end()),
        Rcpp::Named("k") = Rcpp::IntegerVector(pairs.k.begin(), pairs.k.end()),
        Rcpp::Named("z") = Rcpp::NumericVector(pairs.z.begin(), pairs.z.end()));
}

// Per covariate observation k: omega_k, c_k; over all pairs sy2.
// [[Rcpp::export]]
Rcpp::List async_pair_accum_cpp(const Rcpp::IntegerVector& pair_resp,
                                const Rcpp::IntegerVector& pair_cov,
                                const arma::vec& pair_weight, const arma::vec& resp_value,
                                int n_cov) {
    const arma::uword P = pair_resp.size();
    check_count("n_cov", n_cov);
    check_length("pair_cov", pair_cov.size(), P, "one per pair in 'pair_resp'");
    check_length("pair_weight", pair_weight.n_elem, P, "one per pair in 'pair_resp'");
    check_indices("pair_cov", index_prefix{pair_cov.begin(), P},
                  static_cast<arma::uword>(n_cov),
                  "'n_cov', the number of covariate observations");
    check_indices("pair_resp", index_prefix{pair_resp.begin(), P}, resp_value.n_elem,
                  "the length of 'resp_value'");
    return sums_list(accumulate_pairs(pair_resp.begin(), pair_cov.begin(), P, pair_weight,
                                      resp_value, n_cov));
}

// The same sums by group, when the weight of a pair factors.
// [[Rcpp::export]]
Rcpp::List async_td_accum_cpp(const Rcpp::IntegerVector& resp_group,
                              const arma::vec& resp_weight, const arma::vec& resp_value,
                              const Rcpp::IntegerVector& cov_group, const arma::vec& cov_weight,
                              int n_group) {
    const arma::uword n_resp = resp_group.size(), n_cov = cov_group.size();
    check_count("n_group", n_group);
    check_length("resp_weight", resp_weight.n_elem, n_resp, "one per response in 'resp_group'");
    check_length("resp_value", resp_value.n_elem, n_resp, "one per response in 'resp_group'");
    check_length("cov_weight", cov_weight.n_elem, n_cov,
                 "one per covariate observation in 'cov_group'");
    return sums_list(
        accumulate_groups(resp_group, resp_weight, resp_value, cov_group, cov_weight, n_group));
}

// Solves the kernel-weighted estimating equation; "beta", "bread", "U",
// "convergence", "iter".
// [[Rcpp::export]]
Rcpp::List async_solve_cpp(const arma::mat& cov_design, const Rcpp::IntegerVector& cov_subject,
                           const arma::vec& omega, const arma::vec& c, int n_subject, int link,
                           int max_iter, double tol, const arma::vec& beta_init) {
    const arma::uword n = cov_design.n_rows;
    check_count("n_subject", n_subject);
    check_length("cov_subject", cov_subject.size(), n, "one per row of 'cov_design'");
    check_length("omega", omega.n_elem, n, "one per row of 'cov_design'");
    check_length("c", c.n_elem, n, "one per row of 'cov_design'");
    const async_solution sol = solve_estimating_equation(
        cov_design, cov_subject.begin(), omega, c, n_subject, link, max_iter, tol, beta_init);
    return Rcpp::List::create(Rcpp::Named("beta") = sol.beta, Rcpp::Named("bread") = sol.bread,
                              Rcpp::Named("U") = sol.U,
                              Rcpp::Named("convergence") = sol.convergence,
                              Rcpp::Named("iter") = sol.iter);
}

// ---------------------------------------------------------------------------
// Kernel estimating equations for hazard models (dense event kernel)

// The Cox estimating function at beta: a p-vector.
// [[Rcpp::export]]
arma::vec kee_cox_estequ(const arma::vec& beta, const arma::mat& cov_design,
                         const arma::vec& surv_time, const arma::vec& event_indicator,
                         const arma::vec& event_weight, const arma::ivec& time_index,
                         const arma::mat& event_kernel, int n_subject) {
    const record_table rec{cov_design, surv_time, event_indicator, event_weight};
    check_record_vectors(rec);
    check_time_index(time_index, rec.N());
    const arma::vec risk = arma::exp(cov_design * beta);
    const design_columns Z(cov_design);
    risk_set_table rs = dense_risk_sets(event_kernel, time_index, surv_time, Z,
                                        event_flags(rec), cox_risk(risk), false);
    return cox_estequ(rec, Z, rs, n_subject);
}

// The Cox information "W", outer product "Sigma" and per-subject scores "U".
// [[Rcpp::export]]
Rcpp::List kee_cox_var(const arma::vec& beta, const arma::mat& cov_design,
                       const arma::vec& surv_time, const arma::vec& event_indicator,
                       const arma::vec& event_weight, const arma::ivec& time_index,
                       const arma::mat& event_kernel, const arma::vec& subject_id,
                       int n_subject) {
    const record_table rec{cov_design, surv_time, event_indicator, event_weight};
    check_record_vectors(rec);
    check_time_index(time_index, rec.N());
    const std::vector<int> subject = subjects_from_ids(subject_id, rec.N(), n_subject);
    const arma::uword p = cov_design.n_cols;
    arma::mat info(p, p, arma::fill::zeros);
    // One score accumulator per subject; a negative count fails here, with
    // the standard container's own message, before the product below.
    std::vector<arma::vec> score(static_cast<std::size_t>(n_subject),
                                 arma::vec(p, arma::fill::zeros));
    const arma::vec risk = arma::exp(cov_design * beta);
    const design_columns Z(cov_design);
    risk_set_table rs = dense_risk_sets(event_kernel, time_index, surv_time, Z,
                                        event_flags(rec), cox_risk(risk), true);
    cox_information(rec, Z, rs, subject, info, &score);
    const cox_pieces pieces = cox_pieces_from(info, score, n_subject);
    return Rcpp::List::create(Rcpp::Named("W") = pieces.W, Rcpp::Named("Sigma") = pieces.Sigma,
                              Rcpp::Named("U") = pieces.U);
}

// The closed-form additive hazards estimate "est", the two sides of its
// system "A_est" and "B_est", and "Sigma_est". A singular system gets the
// linear-algebra library's console warning and its least-squares solution.
// [[Rcpp::export]]
Rcpp::List kee_additive_est(const arma::mat& cov_design, const arma::vec& surv_time,
                            const arma::vec& event_indicator, const arma::vec& event_weight,
                            const arma::ivec& time_index, const arma::mat& event_kernel,
                            const arma::mat& node_kernel, double tau,
                            const arma::vec& subject_id, const arma::vec& quad_nodes,
                            const arma::vec& quad_weights, int n_subject) {
    const record_table rec{cov_design, surv_time, event_indicator, event_weight};
    check_record_vectors(rec);
    check_time_index(time_index, rec.N());
    const std::vector<int> subject = subjects_from_ids(subject_id, rec.N(), n_subject);
    const quadrature quad(quad_nodes, quad_weights, tau);
    check_quadrature(quad);
    const design_columns Z(cov_design);
    const std::vector<arma::mat> M =
        additive_node_integrals(rec, Z, node_kernel, quad, subject, n_subject);
    risk_set_table rs = dense_risk_sets(event_kernel, time_index, surv_time, Z,
                                        event_flags(rec), unit_risk(), false);
    const std::vector<arma::vec> U = additive_event_sums(rec, Z, rs, subject, M.size());
    const additive_result est = additive_solve(M, U, Z.p(), n_subject, true);
    return Rcpp::List::create(Rcpp::Named("est") = est.est, Rcpp::Named("A_est") = est.A,
                              Rcpp::Named("B_est") = est.b,
                              Rcpp::Named("Sigma_est") = est.Sigma);
}

// ---------------------------------------------------------------------------
// Sieve likelihood

// Fits the likelihood by SLSQP with the restart rule: "status" (NLopt's),
// "minimum", "solution" (beta then gamma). The bandwidth and aux_values
// travel with the data and are not read.
// [[Rcpp::export]]
Rcpp::List tarvex_cpp_fit(int n_subject, int n_beta, int n_gamma, double r, double bandwidth,
                          double tau, const arma::mat& cov_design, const arma::mat& basis_event,
                          const arma::vec& surv_time, const arma::vec& aux_values,
                          const arma::vec& event_indicator, const arma::vec& event_weight,
                          const arma::vec& quad_nodes, const arma::vec& quad_weights,
                          const arma::mat& basis_quad, const arma::mat& node_kernel,
                          const arma::mat& constr_mat, const arma::mat& constr_extra,
                          int maxeval, double xtol_rel) {
    (void)bandwidth;
    (void)aux_values;
    const likelihood_data d{n_subject, n_beta, n_gamma, r,
                            record_table{cov_design, surv_time, event_indicator, event_weight},
                            basis_event, quadrature(quad_nodes, quad_weights, tau), basis_quad,
                            node_kernel};
    check_likelihood_inputs(d);
    const fit_result fit = fit_with_restart(d, constr_mat, constr_extra, maxeval, xtol_rel);
    return Rcpp::List::create(Rcpp::Named("status") = fit.status,
                              Rcpp::Named("minimum") = fit.minimum,
                              Rcpp::Named("solution") = fit.solution);
}

// The objective at (beta, gamma), without a gradient: exactly the value the
// optimizer sees at that point. Only the first p entries of beta and the
// first q of gamma are read.
// [[Rcpp::export]]
double tarvex_eval_nll_cpp(int n_subject, int n_beta, int n_gamma, double r, double bandwidth,
                           double tau, const arma::vec& beta, const arma::vec& gamma,
                           const arma::mat& cov_design, const arma::mat& basis_event,
                           const arma::vec& surv_time, const arma::vec& aux_values,
                           const arma::vec& event_indicator, const arma::vec& event_weight,
                           const arma::vec& quad_nodes, const arma::vec& quad_weights,
                           const arma::mat& basis_quad, const arma::mat& node_kernel) {
    (void)bandwidth;
    (void)aux_values;
    std::vector<double> theta(theta_length(n_beta, n_gamma));
    const likelihood_data d{n_subject, n_beta, n_gamma, r,
                            record_table{cov_design, surv_time, event_indicator, event_weight},
                            basis_event, quadrature(quad_nodes, quad_weights, tau), basis_quad,
                            node_kernel};
    check_likelihood_inputs(d);
    if (n_beta > 0) {
        check_length("beta", beta.n_elem, n_beta, "one per covariate coefficient");
        std::copy(beta.begin(), beta.begin() + n_beta, theta.begin());
    }
    if (n_gamma > 0) {
        check_length("gamma", gamma.n_elem, n_gamma, "one per sieve coefficient");
        std::copy(gamma.begin(), gamma.begin() + n_gamma, theta.begin() + n_beta);
    }
    const arma::mat no_constraints;
    nll_data nd{&d, &no_constraints, nullptr, nullptr};
    return nll_obj(static_cast<unsigned>(theta.size()), theta.empty() ? nullptr : theta.data(),
                   nullptr, &nd);
}

// The interior-point fit: "status" (1 success, -1 failure), "minimum",
// "solution", "newton_iterations", "outer_iterations", "duality_gap",
// "n_constraints".
// [[Rcpp::export]]
Rcpp::List tarvex_barrier_fit(int n_subject, int n_beta, int n_gamma, double r, double tau,
                              const arma::mat& cov_design, const arma::mat& basis_event,
                              const arma::vec& surv_time, const arma::vec& event_indicator,
                              const arma::vec& event_weight, const arma::vec& quad_nodes,
                              const arma::vec& quad_weights, const arma::mat& basis_quad,
                              const arma::mat& node_kernel, int max_newton, double gap_tol) {
    check_count("n_beta", n_beta);
    check_count("n_gamma", n_gamma);
    // Every term weight is divided by the number of subjects; with 0 they
    // would all be infinite or NaN and no fit could mean anything.
    if (n_subject == 0)
        Rcpp::stop("'n_subject' is 0; expected a non-zero number of subjects "
                   "(the divisor of the log-likelihood)");
    const likelihood_data d{n_subject, n_beta, n_gamma, r,
                            record_table{cov_design, surv_time, event_indicator, event_weight},
                            basis_event, quadrature(quad_nodes, quad_weights, tau), basis_quad,
                            node_kernel};
    check_record_vectors(d.rec);
    check_quadrature(d.quad);
    const barrier_result fit = barrier_fit(d, max_newton, gap_tol);
    return Rcpp::List::create(
        Rcpp::Named("status") = fit.status, Rcpp::Named("minimum") = fit.minimum,
        Rcpp::Named("solution") = Rcpp::NumericVector(fit.theta.begin(), fit.theta.end()),
        Rcpp::Named("newton_iterations") = static_cast<int>(fit.newton_iterations),
        Rcpp::Named("outer_iterations") = fit.outer_iterations,
        Rcpp::Named("duality_gap") = fit.duality_gap,
        Rcpp::Named("n_constraints") = fit.n_constraints);
}

// ---------------------------------------------------------------------------
// Variance of the sieve likelihood's beta (dense event kernel)

// Per-subject scores of beta: an n_subject x p matrix.
// [[Rcpp::export]]
arma::mat calc_scores(const arma::vec& beta, const arma::vec& gamma, double r, double tau,
                      const arma::mat& cov_design, const arma::vec& surv_time,
                      const arma::vec& event_indicator, const arma::vec& event_weight,
                      const arma::ivec& time_index, const arma::mat& event_kernel,
                      const arma::vec& subject_id, const arma::mat& basis_event,
                      const arma::vec& quad_nodes, const arma::vec& quad_weights,
                      const arma::mat& basis_quad, const arma::mat& node_kernel,
                      int n_subject) {
    const record_table rec{cov_design, surv_time, event_indicator, event_weight};
    const arma::uword N = rec.N();
    check_record_vectors(rec);
    check_time_index(time_index, N);
    const std::vector<int> subject = subjects_from_ids(subject_id, N, n_subject);
    const quadrature quad(quad_nodes, quad_weights, tau);
    check_quadrature(quad);
    const std::vector<char> scored = scored_events(rec, subject);
    check_sieve_rows(basis_event, N, scored);

    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const arma::uword p = cov_design.n_cols;
    // A negative count fails here, as the standard container reports it.
    const std::size_t n_acc = static_cast<std::size_t>(n_subject);
    std::vector<arma::vec> U_ev(n_acc, arma::vec(p, arma::fill::zeros));
    std::vector<arma::vec> U_cum(n_acc, arma::vec(p, arma::fill::zeros));

    const design_columns Z(cov_design);
    risk_set_table rs = dense_risk_sets(event_kernel, time_index, surv_time, Z, scored,
                                        link_risk(Xb, Zg, r), false);
    add_event_terms(rec, Z, rs, scored, subject, Zg, Xb, r, U_ev);
    add_node_terms(rec, Z, beta, gamma, r, quad, basis_quad, node_kernel, subject, U_cum,
                   false);
    return subject_score_matrix(U_ev, U_cum, p);
}

// Mean outer product of the subject scores: S'S / n_subject, p x p, exactly
// symmetric.
// [[Rcpp::export]]
arma::mat calc_B(const arma::vec& beta, const arma::vec& gamma, double r, double tau,
                 const arma::mat& cov_design, const arma::vec& surv_time,
                 const arma::vec& event_indicator, const arma::vec& event_weight,
                 const arma::ivec& time_index, const arma::mat& event_kernel,
                 const arma::vec& subject_id, const arma::mat& basis_event,
                 const arma::vec& quad_nodes, const arma::vec& quad_weights,
                 const arma::mat& basis_quad, const arma::mat& node_kernel, int n_subject) {
    return outer_product_matrix(
        calc_scores(beta, gamma, r, tau, cov_design, surv_time, event_indicator, event_weight,
                    time_index, event_kernel, subject_id, basis_event, quad_nodes,
                    quad_weights, basis_quad, node_kernel, n_subject),
        n_subject);
}

// Information matrix of beta: p x p.
// [[Rcpp::export]]
arma::mat calc_A(const arma::vec& beta, const arma::vec& gamma, double r,
                 const arma::mat& cov_design, const arma::vec& surv_time,
                 const arma::vec& event_indicator, const arma::vec& event_weight,
                 const arma::ivec& time_index, const arma::mat& event_kernel,
                 const arma::mat& basis_event, int n_subject) {
    const record_table rec{cov_design, surv_time, event_indicator, event_weight};
    const arma::uword N = rec.N();
    check_record_vectors(rec);
    check_time_index(time_index, N);
    const std::vector<char> flagged = event_flags(rec);
    check_sieve_rows(basis_event, N, flagged);
    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const design_columns Z(cov_design);
    risk_set_table rs = dense_risk_sets(event_kernel, time_index, surv_time, Z, flagged,
                                        link_risk(Xb, Zg, r), true);
    return information_matrix(rec, rs, flagged, Zg, Xb, r, n_subject);
}

// ---------------------------------------------------------------------------
// Bandwidth selection

// Mean carried-forward negative log-likelihood of the subjects in
// eval_subjects.
// [[Rcpp::export]]
double locf_nll_cpp_r(const arma::mat& cumhaz_basis, const arma::vec& cumhaz_weight,
                      const arma::uvec& cumhaz_record, const arma::uvec& cumhaz_subject,
                      const arma::mat& event_basis, const arma::uvec& event_record,
                      const arma::vec& event_status, int n_subject,
                      const arma::mat& cov_design, const arma::vec& beta,
                      const arma::vec& gamma, double r, const arma::uvec& eval_subjects) {
    return carried_forward_nll(cumhaz_basis, cumhaz_weight, cumhaz_record, cumhaz_subject,
                               event_basis, event_record, event_status, n_subject, cov_design,
                               beta, gamma, r, eval_subjects);
}

// K-fold cross-validation of the bandwidths, the kernel from the R function
// `weight`. Row 1 of the result holds the mean held-out loss of each
// bandwidth, row 2 its standard error.
// [[Rcpp::export]]
arma::mat tarvex_cv_cpp(int n_beta, int n_gamma, double r, double tau,
                        const arma::vec& bandwidths, int n_folds,
                        const arma::uvec& subject_fold, const arma::uvec& record_subject,
                        const arma::mat& cov_design, const arma::mat& basis_event,
                        const arma::vec& surv_time, const arma::vec& obs_time,
                        const arma::vec& event_indicator, const arma::vec& quad_nodes,
                        const arma::vec& quad_weights, const arma::mat& basis_quad,
                        const arma::vec& quad_times, const arma::mat& cumhaz_basis,
                        const arma::vec& cumhaz_weight, const arma::uvec& cumhaz_record,
                        const arma::uvec& cumhaz_subject, const arma::mat& event_basis,
                        const arma::uvec& event_record, const arma::vec& event_status,
                        int n_subject, int maxeval, double xtol_rel, bool quiet,
                        Rcpp::Function weight, const arma::vec& kernel_support,
                        bool one_sided) {
    const cv_data d{n_beta,       n_gamma,        r,              tau,
                    subject_fold, record_subject, cov_design,     basis_event,
                    surv_time,    obs_time,       event_indicator, quad_nodes,
                    quad_weights, basis_quad,     cumhaz_basis,   cumhaz_weight,
                    cumhaz_record, cumhaz_subject, event_basis,   event_record,
                    event_status, n_subject,      maxeval,        xtol_rel};
    return cross_validate_with_function(d, bandwidths, n_folds, quad_times, quiet, weight,
                                        kernel_support, one_sided);
}

// ===========================================================================
// The package's own routines

// ---------------------------------------------------------------------------
// Kernels

// The kernel table as R reads it: per kernel its support, whether its window
// includes |u| = 1, and its polynomial on the support (NULL for the gaussian).
// [[Rcpp::export]]
Rcpp::List kernel_table_cpp() {
    Rcpp::List out;
    for (const kernel_entry& e : kernel_table()) {
        SEXP pos = R_NilValue, neg = R_NilValue;
        Rcpp::NumericVector a_pos, a_neg;
        if (e.compact()) {
            a_pos = Rcpp::NumericVector(e.lag_pos.begin(), e.lag_pos.begin() + e.degree + 1);
            a_neg = Rcpp::NumericVector(e.lag_neg.begin(), e.lag_neg.begin() + e.degree + 1);
            pos = a_pos;
            neg = a_neg;
        }
        out.push_back(
            Rcpp::List::create(
                Rcpp::Named("support") = Rcpp::NumericVector::create(e.support_lo, e.support_hi),
                Rcpp::Named("closed") = e.closed,
                Rcpp::Named("coefficients") =
                    Rcpp::List::create(Rcpp::Named("lag_pos") = pos, Rcpp::Named("lag_neg") = neg)),
            e.name);
    }
    return out;
}

// K_h(lag) = K(lag / h) / h of the named kernel, zero for lags that are not
// > 0 when one-sided, with the attributes of `lag` (a matrix stays a matrix).
// With h = 1 and two-sided this is K itself. The bandwidth is not checked:
// the model functions check it where the user gives it.
// [[Rcpp::export]]
Rcpp::NumericVector kernel_weight_cpp(std::string kernel, const Rcpp::NumericVector& lag,
                                      double bandwidth, bool one_sided) {
    const kernel_at_bandwidth K{&find_kernel(kernel), bandwidth, one_sided};
    Rcpp::NumericVector out = Rcpp::clone(lag);
    double* w = out.begin();
    for (R_xlen_t i = 0, n = out.size(); i < n; ++i) w[i] = K.weight(w[i]);
    return out;
}

// ---------------------------------------------------------------------------
// Hazard models in one call
//
// Each takes the record table with the visit times and 0-based subjects,
// checked once (records.h), the kernel by name with its bandwidth and
// one-sided flag, and the engine: "windowed" (the risk sums from the visits
// in time order; the compact kernels) or "dense" (the kernel of every event
// time and visit as a matrix, formed here from the kernel table). The design
// arrives centred (R centres every hazard design). visit_order, when given,
// is R's order(obs_time) - 1 for the windowed engine. record_weight, when
// given, is each record's subject weight: it multiplies the subject's event
// terms and its records' shares of the risk-set sums, and so its rows of
// the sandwich. stratum, when given, is each record's 0-based stratum: a
// risk set holds only the records of the event record's stratum.

namespace {

// The subject weights (empty: none) and the weighted event weights live on
// the heap, so that `in`, which refers to the latter, survives a move.
struct hazard_call {
    std::unique_ptr<const arma::vec> weight, events;
    hazard_inputs in;
    risk_set_source src;
};

// The subject weight of each record (record_weight; NULL: none, an empty
// vector), checked: one per record, finite, not negative.
arma::vec record_weights(const Rcpp::Nullable<Rcpp::NumericVector>& given, arma::uword N) {
    if (given.isNull()) return arma::vec();
    const Rcpp::NumericVector w(given.get());
    check_length("record_weight", w.size(), N, "one per record");
    for (arma::uword j = 0; j < N; ++j)
        if (!std::isfinite(w[j]) || w[j] < 0.0)
            Rcpp::stop("'record_weight' holds %g at position %u; expected finite, "
                       "non-negative subject weights", w[j], j + 1);
    return arma::vec(w.begin(), N);
}

// Each record's event weight times its subject weight: a weighted subject's
// event terms count w times.
arma::vec weighted_events(const arma::vec& event_weight, const arma::vec& weight) {
    if (weight.is_empty()) return event_weight;
    check_length("event_weight", event_weight.n_elem, weight.n_elem, "one per record");
    return event_weight % weight;
}

// The stratum of each record (stratum; NULL: one stratum, an empty vector),
// checked: one per record, each a 0-based code. n_strata is the largest
// code plus one.
std::vector<int> record_strata(const Rcpp::Nullable<Rcpp::IntegerVector>& given, arma::uword N,
                               int& n_strata) {
    n_strata = 1;
    if (given.isNull()) return {};
    const Rcpp::IntegerVector s(given.get());
    check_length("stratum", s.size(), N, "one per record");
    int top = -1;
    for (arma::uword j = 0; j < N; ++j) {
        if (s[j] == NA_INTEGER || s[j] < 0)
            Rcpp::stop("'stratum' holds %s at position %u; expected 0-based stratum codes",
                       s[j] == NA_INTEGER ? std::string("NA") : std::to_string(s[j]), j + 1);
        top = std::max(top, static_cast<int>(s[j]));
    }
    n_strata = top + 1;
    return std::vector<int>(s.begin(), s.end());
}

hazard_call hazard_setup(const arma::mat& cov_design, const arma::vec& surv_time,
                         const arma::vec& event_indicator, const arma::vec& event_weight,
                         const arma::vec& obs_time, const Rcpp::IntegerVector& subject,
                         int n_subject, double bandwidth, const std::string& kernel,
                         bool one_sided, const std::string& engine,
                         const Rcpp::Nullable<Rcpp::IntegerVector>& visit_order,
                         const Rcpp::Nullable<Rcpp::NumericVector>& record_weight = R_NilValue,
                         const Rcpp::Nullable<Rcpp::IntegerVector>& stratum = R_NilValue) {
    auto weight =
        std::make_unique<const arma::vec>(record_weights(record_weight, surv_time.n_elem));
    auto events = std::make_unique<const arma::vec>(weighted_events(event_weight, *weight));
    hazard_inputs in = checked_hazard_inputs(cov_design, surv_time, event_indicator, *events,
                                             obs_time, subject, n_subject);
    int n_strata = 1;
    std::vector<int> strata = record_strata(stratum, in.N(), n_strata);
    const kernel_at_bandwidth K = kernel_setting(kernel, bandwidth, one_sided);
    risk_set_source src = make_risk_set_source(in, K, engine_of(engine), visit_order,
                                               std::move(strata), n_strata);
    return hazard_call{std::move(weight), std::move(events), std::move(in), std::move(src)};
}

void check_coefficients(const char* arg, arma::uword have, arma::uword need, const char* unit) {
    if (have != need)
        Rcpp::stop("'%s' has %u element%s; expected %u (%s)", arg, have, have == 1 ? "" : "s",
                   need, unit);
}

}  // namespace

// The Cox model: the root of the estimating function by Newton steps from
// beta_start (max_iter = 0: the pieces at beta_start). Returns "beta",
// "estequ" (the estimating function there), "W", "U", "Sigma", "iterations"
// and "status": 0 converged, 1 W singular, 2 no halving of the step reduced
// the estimating function, 3 max_iter reached.
// [[Rcpp::export]]
Rcpp::List cox_fit_cpp(const arma::mat& cov_design, const arma::vec& surv_time,
                       const arma::vec& event_indicator, const arma::vec& event_weight,
                       const arma::vec& obs_time, const Rcpp::IntegerVector& subject,
                       int n_subject, double bandwidth, std::string kernel, bool one_sided,
                       std::string engine, const arma::vec& beta_start, int max_iter, double tol,
                       Rcpp::Nullable<Rcpp::IntegerVector> visit_order = R_NilValue,
                       Rcpp::Nullable<Rcpp::NumericVector> record_weight = R_NilValue,
                       Rcpp::Nullable<Rcpp::IntegerVector> stratum = R_NilValue) {
    const hazard_call call = hazard_setup(cov_design, surv_time, event_indicator, event_weight,
                                          obs_time, subject, n_subject, bandwidth, kernel,
                                          one_sided, engine, visit_order, record_weight, stratum);
    const arma::vec& weight = *call.weight;
    const hazard_inputs& in = call.in;
    check_coefficients("beta_start", beta_start.n_elem, in.p(), "one per column of 'cov_design'");
    check_count("max_iter", max_iter);
    // The linear predictors and relative risks of every trial beta in the
    // same storage: at 5 million records fresh vectors for each step cost
    // more in page faults than the products themselves.
    arma::vec eta(in.N()), risk(in.N());
    const cox_fit_result fit = cox_newton(
        in.rec, in.Z, in.subject, n_subject,
        [&](const arma::vec& beta) {
            eta = cov_design * beta;
            risk = arma::exp(eta);
            return event_risk_sets(call.src, in, in.flagged,
                                   with_subject_weights(cox_risk(risk), weight), true);
        },
        beta_start, max_iter, tol);
    return Rcpp::List::create(Rcpp::Named("beta") = fit.beta, Rcpp::Named("estequ") = fit.estequ,
                              Rcpp::Named("W") = fit.pieces.W, Rcpp::Named("U") = fit.pieces.U,
                              Rcpp::Named("Sigma") = fit.pieces.Sigma,
                              Rcpp::Named("iterations") = fit.iterations,
                              Rcpp::Named("status") = fit.status);
}

namespace {

// The additive model's per-subject integrals on the dense engine, over the
// kernel of every quadrature node and visit.
std::vector<arma::mat> dense_node_integrals(const hazard_inputs& in, const risk_set_source& src,
                                            const quadrature& rule, const arma::vec& quad_nodes,
                                            const arma::vec& quad_weights, double tau,
                                            const arma::vec& weight) {
    const arma::vec& obs_time = in.obs_time;
    const int n_subject = in.n_subject;
    // With strata the rule is laid down once per stratum, each copy's kernel
    // zero for the records of the other strata, so that every node's
    // risk-set mean is its stratum's.
    const arma::uword Q = rule.size(), S = src.n_strata;
    const arma::vec nodes =
        src.stratified() ? arma::vec(arma::repmat(quad_nodes, S, 1)) : quad_nodes;
    const arma::vec node_weights =
        src.stratified() ? arma::vec(arma::repmat(quad_weights.head(Q), S, 1)) : quad_weights;
    const quadrature quad(nodes, node_weights, tau);
    arma::vec node_time(Q);
    for (arma::uword q = 0; q < Q; ++q) node_time[q] = rule.time(q);
    arma::mat node_kernel = kernel_matrix(src.K, node_time, obs_time);
    if (src.stratified()) {
        const arma::mat one = std::move(node_kernel);
        node_kernel = arma::repmat(one, S, 1);
        keep_own_stratum(node_kernel, src.stratum, S);
    }
    // A record's kernel weight at a node, times its subject weight, enters
    // both the node's risk-set mean and its subject's integral.
    if (!weight.is_empty()) node_kernel.each_row() %= weight.t();
    return additive_node_integrals(in.rec, in.Z, node_kernel, quad, in.subject, n_subject);
}

}  // namespace

// The additive hazards model: "est", "A_est", "B_est", "Sigma_est" as the
// fixed routine returns them, "residuals" (row s: r_s' = (U_s - M_s est)',
// subject s's share of n (b - A est)) and "singular" (the system was
// singular; its least-squares solution is returned, and nothing is written
// to the console). On the windowed engine each quadrature node sums the
// visits within the kernel's window of it; on the dense one the nodes'
// kernel is formed here.
// [[Rcpp::export]]
Rcpp::List additive_fit_cpp(const arma::mat& cov_design, const arma::vec& surv_time,
                            const arma::vec& event_indicator, const arma::vec& event_weight,
                            const arma::vec& obs_time, const Rcpp::IntegerVector& subject,
                            int n_subject, double bandwidth, std::string kernel, bool one_sided,
                            std::string engine, const arma::vec& quad_nodes,
                            const arma::vec& quad_weights, double tau,
                            Rcpp::Nullable<Rcpp::IntegerVector> visit_order = R_NilValue,
                            Rcpp::Nullable<Rcpp::NumericVector> record_weight = R_NilValue,
                            Rcpp::Nullable<Rcpp::IntegerVector> stratum = R_NilValue) {
    hazard_call call = hazard_setup(cov_design, surv_time, event_indicator, event_weight,
                                    obs_time, subject, n_subject, bandwidth, kernel, one_sided,
                                    engine, visit_order, record_weight, stratum);
    const arma::vec& weight = *call.weight;
    const hazard_inputs& in = call.in;
    const quadrature rule(quad_nodes, quad_weights, tau);
    check_quadrature(rule);
    const risk_set_source& src = call.src;
    std::vector<arma::mat> M;
    if (src.engine == risk_engine::windowed) {
        std::vector<const visits_by_time*> visits;
        if (src.stratified())
            for (const visits_by_time& v : src.vo_of) visits.push_back(&v);
        else
            visits.push_back(&src.vo);
        M = additive_node_integrals(in.rec, in.Z, src.K, visits, weight, rule, in.subject,
                                    n_subject);
    } else {
        M = dense_node_integrals(in, src, rule, quad_nodes, quad_weights, tau, weight);
    }
    risk_set_table rs = event_risk_sets(call.src, in, in.flagged,
                                        with_subject_weights(unit_risk(), weight), false);
    const std::vector<arma::vec> U = additive_event_sums(in.rec, in.Z, rs, in.subject, M.size());
    const additive_result est = additive_solve(M, U, in.p(), n_subject, false);
    return Rcpp::List::create(Rcpp::Named("est") = est.est, Rcpp::Named("A_est") = est.A,
                              Rcpp::Named("B_est") = est.b, Rcpp::Named("Sigma_est") = est.Sigma,
                              Rcpp::Named("residuals") = est.residuals,
                              Rcpp::Named("singular") = est.singular);
}

// The sandwich pieces of beta of the sieve likelihood at (beta, gamma):
// "scores" (n_subject x p), "A" and "B" (p x p), as calc_scores, calc_A and
// calc_B give them (at r = 0 to rounding: the node terms take the
// exponential apart). node_pairs are the fit's own (node_pairs.h), as the
// likelihood saw them: with subject weights their kernel carries them, and
// with strata the nodes are laid down once per stratum, each meeting only
// its own stratum's records (basis_quad and basis_event then hold one block
// of columns per stratum). record_weight and stratum, when given, weigh the
// event terms and restrict the event-time risk sets as in the fits above;
// a weighted subject's score row is then its weight times its own.
// [[Rcpp::export]]
Rcpp::List sieve_variance_cpp(const arma::mat& cov_design, const arma::vec& surv_time,
                              const arma::vec& event_indicator, const arma::vec& event_weight,
                              const arma::vec& obs_time, const Rcpp::IntegerVector& subject,
                              int n_subject, double bandwidth, std::string kernel,
                              bool one_sided, std::string engine, const arma::vec& beta,
                              const arma::vec& gamma, double r, const arma::mat& basis_event,
                              const arma::vec& quad_nodes, const arma::vec& quad_weights,
                              double tau, const arma::mat& basis_quad,
                              const Rcpp::List& node_pairs,
                              Rcpp::Nullable<Rcpp::IntegerVector> visit_order = R_NilValue,
                              Rcpp::Nullable<Rcpp::NumericVector> record_weight = R_NilValue,
                              Rcpp::Nullable<Rcpp::IntegerVector> stratum = R_NilValue) {
    hazard_call call = hazard_setup(cov_design, surv_time, event_indicator, event_weight,
                                    obs_time, subject, n_subject, bandwidth, kernel, one_sided,
                                    engine, visit_order, record_weight, stratum);
    const hazard_inputs& in = call.in;
    const arma::uword N = in.N(), p = in.p();
    const quadrature quad(quad_nodes, quad_weights, tau);
    check_quadrature(quad);
    check_coefficients("beta", beta.n_elem, p, "one per column of 'cov_design'");
    check_coefficients("gamma", gamma.n_elem, basis_event.n_cols,
                       "one per column of 'basis_event'");
    check_rows("basis_event", basis_event.n_rows, N, "one per record");
    check_rows("basis_quad", basis_quad.n_rows, quad.size(), "one per quadrature node");
    const node_pairs_view pairs = read_node_pairs(node_pairs, quad.size(), N);

    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const risk_weights w = with_subject_weights(link_risk(Xb, Zg, r), *call.weight);
    std::vector<arma::vec> U_ev(n_subject, arma::vec(p, arma::fill::zeros));
    std::vector<arma::vec> U_cum(n_subject, arma::vec(p, arma::fill::zeros));
    {
        risk_set_table rs = event_risk_sets(call.src, in, in.flagged, w, false);
        add_event_terms(in.rec, in.Z, rs, in.flagged, in.subject, Zg, Xb, r, U_ev);
    }
    add_node_terms(in.rec, in.Z, beta, gamma, r, quad, basis_quad, pairs, in.subject, U_cum,
                   true);
    const arma::mat scores = subject_score_matrix(U_ev, U_cum, p);
    risk_set_table rs = event_risk_sets(call.src, in, in.flagged, w, true);
    return Rcpp::List::create(
        Rcpp::Named("scores") = scores,
        Rcpp::Named("A") = information_matrix(in.rec, rs, in.flagged, Zg, Xb, r, n_subject),
        Rcpp::Named("B") = outer_product_matrix(scores, n_subject));
}

// ---------------------------------------------------------------------------
// Cross-validation of a worker's bandwidths in one call

// The losses and standard errors of tarvex_cv_cpp for every bandwidth given
// (to the bit for r != 0, to rounding at r = 0, where the folds' fits take
// the exponential apart), with the kernel from the table instead of an R
// function and the node times those of the quadrature rule; the folds'
// training rows are cut once for all the bandwidths, and nothing is printed.
// Every input is checked up front. record_weight and stratum, when given,
// fit the folds with subject weights and one baseline per stratum (see
// bandwidth_cv.h); the held-out loss takes the weights from the caller's
// event_status and cumhaz_weight.
// [[Rcpp::export]]
arma::mat cv_losses_cpp(int n_beta, int n_gamma, double r, double tau,
                        const arma::vec& bandwidths, int n_folds,
                        const arma::uvec& subject_fold, const arma::uvec& record_subject,
                        const arma::mat& cov_design, const arma::mat& basis_event,
                        const arma::vec& surv_time, const arma::vec& obs_time,
                        const arma::vec& event_indicator, const arma::vec& quad_nodes,
                        const arma::vec& quad_weights, const arma::mat& basis_quad,
                        const arma::mat& cumhaz_basis, const arma::vec& cumhaz_weight,
                        const arma::uvec& cumhaz_record, const arma::uvec& cumhaz_subject,
                        const arma::mat& event_basis, const arma::uvec& event_record,
                        const arma::vec& event_status, int n_subject, int maxeval,
                        double xtol_rel, std::string kernel, bool one_sided,
                        Rcpp::Nullable<Rcpp::NumericVector> record_weight = R_NilValue,
                        Rcpp::Nullable<Rcpp::IntegerVector> stratum = R_NilValue) {
    const cv_data d{n_beta,       n_gamma,        r,              tau,
                    subject_fold, record_subject, cov_design,     basis_event,
                    surv_time,    obs_time,       event_indicator, quad_nodes,
                    quad_weights, basis_quad,     cumhaz_basis,   cumhaz_weight,
                    cumhaz_record, cumhaz_subject, event_basis,   event_record,
                    event_status, n_subject,      maxeval,        xtol_rel};
    const arma::uword N = surv_time.n_elem;
    int n_strata = 1;
    const fold_terms terms{record_weights(record_weight, N),
                           record_strata(stratum, N, n_strata), n_strata};
    return cross_validate_with_table(d, bandwidths, n_folds, find_kernel(kernel), one_sided,
                                     terms);
}

// The risk-set sums behind the baselines, at the fitted coefficients: per
// time (by default the distinct event times, ascending) a list of
//   "time"  the times t_g;
//   "dN"    the summed event weight of the event records (status exactly 1,
//           weight not 0) whose follow-up time is t_g: each record's
//           K_h(t_g - visit time), several records per subject;
//   "S0"    the sum over the records at risk at t_g (T_j >= t_g) of
//           K_h(t_g - o_j) v_j, v_j = exp(beta'z_j) for the Cox model (beta
//           given) or 1 for the additive model (beta NULL);
//   "S1"    the same sums of v_j z_j, a matrix with one row per time.
// The kernel-weighted Breslow increment of the Cox baseline at an event
// time is dN / S0; the additive (Lin-Ying) baseline takes dN / S0 at the
// event times less the integral of beta'S1(t) / S0(t) over time, for which
// `times` gives the sums at any grid of times (ascending, distinct, finite).
// The covariates are those of cov_design, measured from wherever the design
// puts their origin. With strata the rows come a stratum at a time (by
// default at its own event times), and "stratum" gives each row's 0-based
// stratum.
// [[Rcpp::export]]
Rcpp::List risk_set_sums_cpp(const arma::mat& cov_design, const arma::vec& surv_time,
                             const arma::vec& event_indicator, const arma::vec& event_weight,
                             const arma::vec& obs_time, const Rcpp::IntegerVector& subject,
                             int n_subject, double bandwidth, std::string kernel,
                             bool one_sided, std::string engine,
                             Rcpp::Nullable<Rcpp::NumericVector> beta = R_NilValue,
                             Rcpp::Nullable<Rcpp::NumericVector> times = R_NilValue,
                             Rcpp::Nullable<Rcpp::IntegerVector> visit_order = R_NilValue,
                             Rcpp::Nullable<Rcpp::NumericVector> record_weight = R_NilValue,
                             Rcpp::Nullable<Rcpp::IntegerVector> stratum = R_NilValue) {
    const hazard_call call = hazard_setup(cov_design, surv_time, event_indicator, event_weight,
                                          obs_time, subject, n_subject, bandwidth, kernel,
                                          one_sided, engine, visit_order, record_weight, stratum);
    const arma::vec& weight = *call.weight;
    arma::vec risk;
    if (beta.isNotNull()) {
        const arma::vec b = Rcpp::as<arma::vec>(beta.get());
        check_coefficients("beta", b.n_elem, call.in.p(), "one per column of 'cov_design'");
        risk = arma::exp(cov_design * b);
    }
    // The sums take each record's relative risk (or 1) times its subject weight.
    const bool weighted = !weight.is_empty();
    if (weighted) risk = beta.isNotNull() ? arma::vec(risk % weight) : weight;
    std::vector<double> at;
    if (!times.isNull()) {
        const Rcpp::NumericVector t(times.get());
        at.assign(t.begin(), t.end());
        for (std::size_t g = 0; g < at.size(); ++g)
            if (!std::isfinite(at[g]) || (g > 0 && !(at[g - 1] < at[g])))
                Rcpp::stop("'times' holds %g at position %u; expected finite times in "
                           "increasing order", at[g], static_cast<arma::uword>(g + 1));
    }
    const risk_set_source& src = call.src;
    const arma::vec* rr = beta.isNotNull() || weighted ? &risk : nullptr;
    if (!src.stratified()) {
        if (times.isNull()) at = distinct_event_times(surv_time, call.in.flagged).time;
        const sums_at_times sums = risk_sums_at(src, call.in, rr, at);
        return Rcpp::List::create(
            Rcpp::Named("time") = Rcpp::NumericVector(sums.time.begin(), sums.time.end()),
            Rcpp::Named("dN") = Rcpp::NumericVector(sums.dN.begin(), sums.dN.end()),
            Rcpp::Named("S0") = Rcpp::NumericVector(sums.S0.begin(), sums.S0.end()),
            Rcpp::Named("S1") = sums.S1);
    }
    // One block of rows per stratum, at its own event times or at `times`.
    std::vector<double> time, dN, S0;
    std::vector<int> stratum_of;
    std::vector<arma::mat> S1;
    for (int s = 0; s < src.n_strata; ++s) {
        const std::vector<double> at_s =
            times.isNull()
                ? distinct_event_times(surv_time, src.in_stratum(call.in.flagged, s)).time
                : at;
        const sums_at_times sums = risk_sums_at(src, call.in, rr, at_s, s);
        time.insert(time.end(), sums.time.begin(), sums.time.end());
        dN.insert(dN.end(), sums.dN.begin(), sums.dN.end());
        S0.insert(S0.end(), sums.S0.begin(), sums.S0.end());
        stratum_of.insert(stratum_of.end(), at_s.size(), s);
        S1.push_back(sums.S1);
    }
    arma::mat S1_all(time.size(), call.in.p());
    for (arma::uword s = 0, row = 0; s < S1.size(); row += S1[s].n_rows, ++s)
        if (S1[s].n_rows > 0) S1_all.rows(row, row + S1[s].n_rows - 1) = S1[s];
    return Rcpp::List::create(
        Rcpp::Named("time") = Rcpp::NumericVector(time.begin(), time.end()),
        Rcpp::Named("dN") = Rcpp::NumericVector(dN.begin(), dN.end()),
        Rcpp::Named("S0") = Rcpp::NumericVector(S0.begin(), S0.end()),
        Rcpp::Named("S1") = S1_all,
        Rcpp::Named("stratum") = Rcpp::IntegerVector(stratum_of.begin(), stratum_of.end()));
}

// ---------------------------------------------------------------------------
// Constraint rows of the sieve fit

// The rows of the constraints that keep 1 + r eta positive where a term of
// the likelihood at bandwidth h can carry weight (constraints.h), with every
// record training, found from the visits in time order (no node kernel):
// "event" (the fit's constr_mat) and "pair" (its constr_extra), both empty
// with p + q columns for r = 0. The rows a fold of the cross-validation gets
// are the same rule on its training records.
// [[Rcpp::export]]
Rcpp::List sieve_constraints_cpp(const arma::mat& cov_design, const arma::mat& basis_event,
                                 const arma::mat& basis_quad, const arma::vec& surv_time,
                                 const arma::vec& obs_time, const arma::vec& quad_nodes,
                                 double tau, double bandwidth, std::string kernel,
                                 bool one_sided, double r, const arma::vec& event_weight) {
    const arma::uword N = surv_time.n_elem, Q = quad_nodes.n_elem;
    const kernel_at_bandwidth K = kernel_setting(kernel, bandwidth, one_sided);
    check_rows("cov_design", cov_design.n_rows, N, "one per record");
    check_rows("basis_event", basis_event.n_rows, N, "one per record");
    check_rows("basis_quad", basis_quad.n_rows, Q, "one per quadrature node");
    check_length("obs_time", obs_time.n_elem, N, "one per record");
    check_length("event_weight", event_weight.n_elem, N, "one per record");
    const arma::uword n_theta = cov_design.n_cols + basis_event.n_cols;
    if (basis_quad.n_cols != basis_event.n_cols)
        Rcpp::stop("'basis_quad' has %u columns; expected %u, those of 'basis_event'",
                   basis_quad.n_cols, basis_event.n_cols);
    const arma::vec unused;
    const quadrature quad(quad_nodes, unused, tau);
    arma::vec quad_times(Q);
    for (arma::uword q = 0; q < Q; ++q) quad_times[q] = quad.time(q);
    kernel_support_sets sets;
    arma::mat joined;
    if (r != 0.0) {
        sets = find_support(surv_time, obs_time, quad_times, K, event_weight);
        joined = arma::join_rows(cov_design, basis_event);
    }
    const constraint_rows rows = build_constraint_rows(std::vector<char>(N, 1), sets, joined,
                                                       cov_design, basis_quad, r, n_theta);
    return Rcpp::List::create(Rcpp::Named("event") = rows.event, Rcpp::Named("pair") = rows.pair);
}

// The interior-point fit that tarvex(method = "barrier") runs: it stops at
// `precision` standard errors from the maximum (or at a duality gap below
// gap_tol). Returns the list of tarvex_barrier_fit(): "status" (1 success,
// -1 failure), "minimum" (-l), "solution", "newton_iterations",
// "outer_iterations" (0 for r = 0), "duality_gap" (m / t of the last
// centering) and "n_constraints" (m; 0 for r = 0).
// [[Rcpp::export]]
Rcpp::List sieve_barrier_fit(int n_subject, double r, double tau,
                             const arma::mat& cov_design, const arma::mat& basis_event,
                             const arma::vec& surv_time, const arma::vec& event_indicator,
                             const arma::vec& event_weight, const arma::vec& quad_nodes,
                             const arma::vec& quad_weights, const arma::mat& basis_quad,
                             const Rcpp::List& node_pairs, int max_newton,
                             double gap_tol, double precision) {
    const arma::uword N = surv_time.n_elem, Q = quad_nodes.n_elem;
    if (n_subject <= 0 || event_indicator.n_elem != N || event_weight.n_elem != N ||
        cov_design.n_rows != N || basis_event.n_rows != N || quad_weights.n_elem != Q ||
        basis_quad.n_rows != Q || basis_quad.n_cols != basis_event.n_cols)
        Rcpp::stop("sieve_barrier_fit(): inputs of inconsistent sizes");
    if (cov_design.n_cols == 0 || basis_quad.n_cols == 0)
        Rcpp::stop("sieve_barrier_fit(): needs at least one covariate and one basis function");
    const integral_pairs pairs = strict_integral_pairs(
        read_node_pairs(node_pairs, Q, N), quadrature(quad_nodes, quad_weights, tau), surv_time);
    const barrier_result fit = relative_barrier_fit(
        n_subject, r, tau, cov_design, basis_event, surv_time, event_indicator, event_weight,
        quad_nodes, quad_weights, basis_quad, pairs, max_newton, gap_tol, precision);
    return Rcpp::List::create(
        Rcpp::Named("status") = fit.status, Rcpp::Named("minimum") = fit.minimum,
        Rcpp::Named("solution") = Rcpp::NumericVector(fit.theta.begin(), fit.theta.end()),
        Rcpp::Named("newton_iterations") = static_cast<int>(fit.newton_iterations),
        Rcpp::Named("outer_iterations") = fit.outer_iterations,
        Rcpp::Named("duality_gap") = fit.duality_gap,
        Rcpp::Named("n_constraints") = fit.n_constraints);
}

// ---------------------------------------------------------------------------
// The sieve likelihood at r = 0 with the exponential taken apart

// The likelihood of the package's own SLSQP fit: p and q from the columns,
// exp(x beta + zeta) taken as exp(x beta) exp(zeta) at r = 0. Its integral
// walks listed pairs (factored_pairs()), never a node kernel.
static const arma::mat no_node_kernel;

static likelihood_data factored_likelihood(int n_subject, double r, const record_table& rec,
                                           const arma::mat& basis_event,
                                           const quadrature& quad, const arma::mat& basis_quad) {
    const likelihood_data d{n_subject, static_cast<int>(rec.cov_design.n_cols),
                            static_cast<int>(basis_event.n_cols), r, rec, basis_event, quad,
                            basis_quad, no_node_kernel, /* factored = */ true};
    check_likelihood_inputs(d);
    check_rows("cov_design", rec.cov_design.n_rows, rec.N(), "one per record");
    check_rows("basis_event", basis_event.n_rows, rec.N(), "one per record");
    check_rows("basis_quad", basis_quad.n_rows, quad.size(), "one per quadrature node");
    if (basis_quad.n_cols != basis_event.n_cols)
        Rcpp::stop("'basis_quad' has %u columns; expected %u (those of 'basis_event')",
                   basis_quad.n_cols, basis_event.n_cols);
    return d;
}

// The integral's pairs of that likelihood from R's listing.
static integral_pairs factored_pairs(const likelihood_data& d, const Rcpp::List& node_pairs) {
    return strict_integral_pairs(read_node_pairs(node_pairs, d.quad.size(), d.rec.N()), d.quad,
                                 d.rec.surv_time);
}

// The SLSQP fit with its restart rule that tarvex() runs: tarvex_cpp_fit's
// list ("status", "minimum", "solution"), the same fit to rounding.
// [[Rcpp::export]]
Rcpp::List sieve_fit_cpp(int n_subject, double r, double tau, const arma::mat& cov_design,
                         const arma::mat& basis_event, const arma::vec& surv_time,
                         const arma::vec& event_indicator, const arma::vec& event_weight,
                         const arma::vec& quad_nodes, const arma::vec& quad_weights,
                         const arma::mat& basis_quad, const Rcpp::List& node_pairs,
                         const arma::mat& constr_mat, const arma::mat& constr_extra,
                         int maxeval, double xtol_rel) {
    const quadrature quad(quad_nodes, quad_weights, tau);
    const likelihood_data d = factored_likelihood(
        n_subject, r, record_table{cov_design, surv_time, event_indicator, event_weight},
        basis_event, quad, basis_quad);
    const fit_result fit = fit_with_restart(d, constr_mat, constr_extra, maxeval, xtol_rel,
                                            factored_pairs(d, node_pairs));
    return Rcpp::List::create(Rcpp::Named("status") = fit.status,
                              Rcpp::Named("minimum") = fit.minimum,
                              Rcpp::Named("solution") = fit.solution);
}

// The objective that sieve_fit_cpp minimises and its gradient at
// theta = (beta, gamma): "value" and "gradient".
// [[Rcpp::export]]
Rcpp::List sieve_objective_cpp(int n_subject, double r, double tau, const arma::vec& theta,
                               const arma::mat& cov_design, const arma::mat& basis_event,
                               const arma::vec& surv_time, const arma::vec& event_indicator,
                               const arma::vec& event_weight, const arma::vec& quad_nodes,
                               const arma::vec& quad_weights, const arma::mat& basis_quad,
                               const Rcpp::List& node_pairs) {
    const quadrature quad(quad_nodes, quad_weights, tau);
    const likelihood_data d = factored_likelihood(
        n_subject, r, record_table{cov_design, surv_time, event_indicator, event_weight},
        basis_event, quad, basis_quad);
    const std::size_t n = theta_length(d.n_beta, d.n_gamma);
    check_length("theta", theta.n_elem, n, "one per column of 'cov_design' and 'basis_event'");
    const arma::mat no_constraints;
    integral_pairs pairs = factored_pairs(d, node_pairs);
    likelihood_workspace ws;
    nll_data nd{&d, &no_constraints, &pairs, &ws};
    std::vector<double> gradient(n);
    const double value = nll_obj(static_cast<unsigned>(n), n > 0 ? theta.memptr() : nullptr,
                                 gradient.data(), &nd);
    return Rcpp::List::create(Rcpp::Named("value") = value,
                              Rcpp::Named("gradient") = gradient);
}

// The pairs of the sieve likelihood's integral and of the variance's node
// terms (node_pairs.h): list(first, record, kernel, count), with record and
// kernel NULL when there are more than max_pairs pairs (count says how
// many). node_time: the node times of the kernel's lags (R's, one per node);
// quad_nodes and tau: the rule, whose node times decide who is at risk.
// record_weight (per record), stratum (0-based per record) and node_stratum
// (0-based per node) are optional.
// [[Rcpp::export]]
Rcpp::List sieve_node_pairs_cpp(const arma::vec& node_time, const arma::vec& quad_nodes,
                                double tau, const arma::vec& obs_time,
                                const arma::vec& surv_time, double bandwidth,
                                std::string kernel, bool one_sided, double max_pairs,
                                Rcpp::Nullable<Rcpp::NumericVector> record_weight = R_NilValue,
                                Rcpp::Nullable<Rcpp::IntegerVector> stratum = R_NilValue,
                                Rcpp::Nullable<Rcpp::IntegerVector> node_stratum = R_NilValue) {
    const arma::uword N = surv_time.n_elem, Q = quad_nodes.n_elem;
    const kernel_at_bandwidth K = kernel_setting(kernel, bandwidth, one_sided);
    check_coefficients("node_time", node_time.n_elem, Q, "one per quadrature node");
    check_coefficients("obs_time", obs_time.n_elem, N, "one per record");
    const arma::vec weight = record_weights(record_weight, N);
    int n_strata = 1;
    const std::vector<int> record_stratum = record_strata(stratum, N, n_strata);
    std::vector<int> node_strata;
    if (node_stratum.isNotNull()) {
        const Rcpp::IntegerVector s(node_stratum.get());
        check_coefficients("node_stratum", s.size(), Q, "one per quadrature node");
        check_indices("node_stratum", s, record_stratum.empty() ? 1 : n_strata,
                      "the number of strata");
        node_strata.assign(s.begin(), s.end());
    }
    if (!record_stratum.empty() && node_strata.empty())
        Rcpp::stop("'node_stratum' is NULL; expected one stratum per quadrature node with "
                   "'stratum' given");
    const arma::vec no_weights;
    const quadrature quad(quad_nodes, no_weights, tau);
    const node_pair_listing pairs = list_node_pairs(K, node_time, quad, obs_time, surv_time,
                                                    weight, record_stratum, node_strata,
                                                    max_pairs);
    return Rcpp::List::create(
        Rcpp::Named("first") = Rcpp::NumericVector(pairs.first.begin(), pairs.first.end()),
        Rcpp::Named("record") = pairs.listed ? Rcpp::wrap(pairs.record) : R_NilValue,
        Rcpp::Named("kernel") = pairs.listed ? Rcpp::wrap(pairs.kernel) : R_NilValue,
        Rcpp::Named("count") = pairs.count);
}

// ---------------------------------------------------------------------------
// async_glm() in few passes
//
// R checks the tables and forms the design; these do the per-row work of
// the fit in compiled loops: the subjects of the two tables and the order
// of the visits, the kernel-weighted sums per visit without a pair list,
// the group sums at each time of a time-varying fit, and the solve on a
// design transposed once. 1-based rows go back to R, 0-based subjects to
// the other routines.

namespace {

Rcpp::IntegerVector one_based_rows(const std::vector<int>& rows) {
    Rcpp::IntegerVector out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i] + 1;
    return out;
}

// 1, ..., n as R's seq_len() gives it: a compact sequence, which holds no
// memory for the rows of a table that is kept whole and in place.
SEXP row_numbers(R_xlen_t n) {
    const Rcpp::Function seq_len("seq_len", R_BaseEnv);
    return seq_len(static_cast<double>(n));
}

// The subjects of tables laid out in subject blocks, in the form of the
// general matching's result.
Rcpp::List blocks_as_subjects(const async_blocks& b, R_xlen_t n_resp, R_xlen_t n_visit) {
    const int K = static_cast<int>(b.resp_start.size()) - 1;
    Rcpp::IntegerVector first_row(Rcpp::no_init(K)), cov_start(Rcpp::no_init(K)),
        cov_end(Rcpp::no_init(K)), resp_group(Rcpp::no_init(n_resp)),
        visit_group(Rcpp::no_init(n_visit));
    for (int g = 0; g < K; ++g) {
        first_row[g] = b.resp_start[g] + 1;
        cov_start[g] = b.visit_start[g];
        cov_end[g] = b.visit_start[g + 1];
        std::fill(resp_group.begin() + b.resp_start[g], resp_group.begin() + b.resp_start[g + 1],
                  g);
        std::fill(visit_group.begin() + b.visit_start[g],
                  visit_group.begin() + b.visit_start[g + 1], g);
    }
    return Rcpp::List::create(
        Rcpp::Named("first_row") = first_row, Rcpp::Named("resp_rows") = row_numbers(n_resp),
        Rcpp::Named("resp_group") = resp_group,
        Rcpp::Named("visit_rows") = row_numbers(n_visit),
        Rcpp::Named("visit_group") = visit_group, Rcpp::Named("cov_start") = cov_start,
        Rcpp::Named("cov_end") = cov_end, Rcpp::Named("resp_unmatched") = Rcpp::IntegerVector(),
        Rcpp::Named("visit_unmatched") = Rcpp::IntegerVector(),
        Rcpp::Named("resp_ties") = false, Rcpp::Named("visit_ties") = b.visit_ties,
        Rcpp::Named("resp_last") = b.resp_last, Rcpp::Named("visit_last") = b.visit_last);
}

// An optional per-response weight: an empty vector is none.
const double* optional_weight(const Rcpp::NumericVector& w, R_xlen_t n) {
    if (w.size() == 0) return nullptr;
    check_length("resp_weight", w.size(), n, "one per response, or none");
    return w.begin();
}

}  // namespace

// The subjects with a complete response and a complete visit, from integer
// id keys (a visit's key NA: its id is not among the responses') and the
// rows' completeness flags (empty: all rows complete): per
// subject its first complete response row ("first_row"); the kept response
// rows in table order with their 0-based subjects ("resp_rows",
// "resp_group"); the kept visit rows by subject and time ("visit_rows",
// "visit_group", "cov_start", "cov_end"); complete rows without a partner
// ("resp_unmatched", "visit_unmatched"); whether two kept rows of a subject
// share a time ("resp_ties", "visit_ties"); the latest kept times.
// [[Rcpp::export]]
Rcpp::List async_subjects_cpp(const Rcpp::IntegerVector& resp_key,
                              const Rcpp::LogicalVector& resp_ok,
                              const Rcpp::NumericVector& resp_time,
                              const Rcpp::IntegerVector& visit_key,
                              const Rcpp::LogicalVector& visit_ok,
                              const Rcpp::NumericVector& visit_time) {
    const R_xlen_t n_resp = resp_key.size(), n_visit = visit_key.size();
    if (resp_ok.size()) check_length("resp_ok", resp_ok.size(), n_resp, "one per response");
    check_length("resp_time", resp_time.size(), n_resp, "one per response");
    if (visit_ok.size()) check_length("visit_ok", visit_ok.size(), n_visit, "one per visit");
    check_length("visit_time", visit_time.size(), n_visit, "one per visit");
    for (R_xlen_t i = 0; i < n_resp; ++i)
        if (resp_key[i] == NA_INTEGER)
            Rcpp::stop("'resp_key' holds NA at position %u; expected an id key",
                       static_cast<arma::uword>(i + 1));
    async_blocks b;
    if (!resp_ok.size() && !visit_ok.size() &&
        subject_blocks(resp_key.begin(), resp_time.begin(), n_resp, visit_key.begin(),
                       visit_time.begin(), n_visit, b))
        return blocks_as_subjects(b, n_resp, n_visit);
    const async_subjects s =
        match_subjects(resp_key.begin(), resp_ok.size() ? resp_ok.begin() : nullptr,
                       resp_time.begin(), n_resp, visit_key.begin(),
                       visit_ok.size() ? visit_ok.begin() : nullptr, visit_time.begin(),
                       n_visit);
    return Rcpp::List::create(
        Rcpp::Named("first_row") = one_based_rows(s.first_row),
        Rcpp::Named("resp_rows") = one_based_rows(s.resp_rows),
        Rcpp::Named("resp_group") = Rcpp::IntegerVector(s.resp_group.begin(), s.resp_group.end()),
        Rcpp::Named("visit_rows") = one_based_rows(s.visit_rows),
        Rcpp::Named("visit_group") =
            Rcpp::IntegerVector(s.visit_group.begin(), s.visit_group.end()),
        Rcpp::Named("cov_start") = Rcpp::IntegerVector(s.cov_start.begin(), s.cov_start.end()),
        Rcpp::Named("cov_end") = Rcpp::IntegerVector(s.cov_end.begin(), s.cov_end.end()),
        Rcpp::Named("resp_unmatched") = one_based_rows(s.resp_unmatched),
        Rcpp::Named("visit_unmatched") = one_based_rows(s.visit_unmatched),
        Rcpp::Named("resp_ties") = s.resp_ties, Rcpp::Named("visit_ties") = s.visit_ties,
        Rcpp::Named("resp_last") = s.resp_last, Rcpp::Named("visit_last") = s.visit_last);
}

// The per-visit sums "omega", "c", "sy2" of async_pair_accum_cpp over the
// pairs of async_pairs_cpp with weights K_h(lag) (times resp_weight), in one
// pass; with "subject_weight" and "subject_pairs" (non-zero pairs per
// subject), "n_pairs", "n_used" (rows with omega or c not zero) and
// "exact_value" (the one value of every paired response, or NA).
// [[Rcpp::export]]
Rcpp::List async_kernel_sums_cpp(const Rcpp::IntegerVector& resp_group,
                                 const Rcpp::NumericVector& resp_time,
                                 const Rcpp::NumericVector& resp_value,
                                 const Rcpp::NumericVector& resp_weight,
                                 const Rcpp::NumericVector& cov_time,
                                 const Rcpp::IntegerVector& cov_start,
                                 const Rcpp::IntegerVector& cov_end, std::string kernel,
                                 double bandwidth, bool one_sided, double lag_lower,
                                 double lag_upper) {
    const R_xlen_t n = resp_group.size();
    check_length("resp_time", resp_time.size(), n, "one per response");
    check_length("resp_value", resp_value.size(), n, "one per response");
    check_length("cov_end", cov_end.size(), cov_start.size(), "one per subject in 'cov_start'");
    check_cov_blocks(cov_start, cov_end, cov_time.size());
    const kernel_at_bandwidth K{&find_kernel(kernel), 1.0, one_sided};
    const int G = static_cast<int>(cov_start.size());
    const R_xlen_t N = cov_time.size();
    // omega and c as one-column matrices, as the accumulation routine
    // returns them.
    Rcpp::NumericMatrix omega(Rcpp::no_init(N, 1)), c(Rcpp::no_init(N, 1));
    Rcpp::NumericVector subject_weight(Rcpp::no_init(G));
    Rcpp::IntegerVector subject_pairs(Rcpp::no_init(G));
    async_kernel_sums s;
    s.omega = omega.begin();
    s.c = c.begin();
    s.subject_weight = subject_weight.begin();
    s.subject_pairs = subject_pairs.begin();
    kernel_pair_sums(resp_group.begin(), resp_time.begin(), resp_value.begin(),
                     optional_weight(resp_weight, n), n, cov_time.begin(), N, cov_start.begin(),
                     cov_end.begin(), G, K, bandwidth, lag_lower, lag_upper, s);
    return Rcpp::List::create(
        Rcpp::Named("omega") = omega, Rcpp::Named("c") = c, Rcpp::Named("sy2") = s.sy2,
        Rcpp::Named("subject_weight") = subject_weight,
        Rcpp::Named("subject_pairs") = subject_pairs,
        // An integer count, as sum() of a logical gives it, while it fits.
        Rcpp::Named("n_pairs") = s.n_pairs <= INT_MAX
                                     ? Rcpp::RObject(Rcpp::wrap(static_cast<int>(s.n_pairs)))
                                     : Rcpp::RObject(Rcpp::wrap(s.n_pairs)),
        Rcpp::Named("n_used") = static_cast<double>(s.n_used),
        Rcpp::Named("exact_value") = s.exact ? s.exact_value : NA_REAL);
}

// The time-varying fit at every time of `at` on the design transposed once
// (p x N): "beta" (p x T), "bread" (p x p x T), "U" (n_subject x p x T),
// the sandwich "var" (p x p x T) where "sandwiched" (else NA),
// "convergence", "iter", and per time "omega_total", "effective",
// "n_weighted", "exact_value"; "omega" (N x T) when keep_omega. resp_weight
// empty: none. intercept: the 0-based column of the intercept, or -1.
// resp_order, visit_order: the 0-based orders of the times, or both empty
// (a kernel of finite support then finds each time's window from buckets of
// the times, sorted when a few far times crowd the rest into one bucket;
// another kernel reads every observation at every time). "windows" says how
// the windows were found, for the responses and the visits.
// [[Rcpp::export]]
Rcpp::List async_varying_cpp(const arma::mat& design_t, const Rcpp::IntegerVector& visit_group,
                             const Rcpp::NumericVector& visit_time,
                             const Rcpp::IntegerVector& resp_group,
                             const Rcpp::NumericVector& resp_time,
                             const Rcpp::NumericVector& resp_value,
                             const Rcpp::NumericVector& resp_weight, int n_subject,
                             std::string kernel, double bandwidth, const arma::vec& at,
                             int link, int max_iter, double tol, int intercept,
                             bool keep_omega, const Rcpp::IntegerVector& resp_order,
                             const Rcpp::IntegerVector& visit_order) {
    const arma::uword N = design_t.n_cols, n = resp_group.size();
    check_count("n_subject", n_subject);
    check_length("visit_group", visit_group.size(), N, "one per column of 'design_t'");
    check_length("visit_time", visit_time.size(), N, "one per column of 'design_t'");
    check_length("resp_time", resp_time.size(), n, "one per response");
    check_length("resp_value", resp_value.size(), n, "one per response");
    if (intercept >= static_cast<int>(design_t.n_rows))
        Rcpp::stop("'intercept' is %d; expected a column of 'design_t' or -1", intercept);
    const kernel_at_bandwidth K = kernel_setting(kernel, bandwidth, false);
    // The orders are optional (empty: none); given, each must list every
    // observation once with the finite times ascending, since a window is
    // then found by binary searches along it.
    const bool ordered = resp_order.size() > 0 || visit_order.size() > 0;
    if (ordered) {
        check_length("resp_order", resp_order.size(), n, "one per response, or none");
        check_length("visit_order", visit_order.size(), N, "one per visit, or none");
        check_indices("resp_order", index_prefix{resp_order.begin(), n}, n, "the responses");
        check_indices("visit_order", index_prefix{visit_order.begin(), N}, N, "the visits");
        check_time_order("resp_order", resp_order.begin(), "resp_time", resp_time.begin(), n);
        check_time_order("visit_order", visit_order.begin(), "visit_time", visit_time.begin(), N);
    }
    // The largest result is written where R will read it, left unfilled:
    // every time's solve overwrites its slice whole.
    Rcpp::NumericVector U_r(Rcpp::no_init(static_cast<R_xlen_t>(n_subject) * design_t.n_rows *
                                          at.n_elem));
    U_r.attr("dim") = Rcpp::IntegerVector::create(n_subject, static_cast<int>(design_t.n_rows),
                                                  static_cast<int>(at.n_elem));
    arma::cube U(U_r.begin(), n_subject, design_t.n_rows, at.n_elem, false, true);
    const async_varying_fit fit = fit_over_times(
        design_t, visit_group.begin(), visit_time.begin(), resp_group.begin(), resp_time.begin(),
        resp_value.begin(), optional_weight(resp_weight, n), n, n_subject, K, at, link,
        max_iter, tol, intercept, keep_omega, ordered ? resp_order.begin() : nullptr,
        ordered ? visit_order.begin() : nullptr, U);
    // Each time's sandwich, where its estimate is finite and R would form it
    // the same way (see sandwich_as_r); "sandwiched" says where.
    const arma::uword p = design_t.n_rows, T = at.n_elem;
    Rcpp::NumericVector var(Rcpp::Dimension(p, p, T));
    std::fill(var.begin(), var.end(), NA_REAL);
    Rcpp::LogicalVector sandwiched(T);
    for (arma::uword j = 0; j < T; ++j)
        sandwiched[j] = fit.beta.col(j).is_finite() &&
                        sandwich_as_r(fit.bread.slice_memptr(j), U.slice_memptr(j),
                                      static_cast<arma::uword>(n_subject), p,
                                      var.begin() + j * p * p);
    return Rcpp::List::create(
        Rcpp::Named("beta") = fit.beta, Rcpp::Named("bread") = fit.bread,
        Rcpp::Named("U") = U_r, Rcpp::Named("var") = var, Rcpp::Named("sandwiched") = sandwiched,
        Rcpp::Named("convergence") = fit.convergence,
        Rcpp::Named("iter") = fit.iter, Rcpp::Named("omega_total") = fit.omega_total,
        Rcpp::Named("effective") = fit.effective, Rcpp::Named("n_weighted") = fit.n_weighted,
        Rcpp::Named("exact_value") = fit.exact_value,
        Rcpp::Named("omega") = keep_omega ? Rcpp::wrap(fit.omega) : R_NilValue,
        Rcpp::Named("windows") = Rcpp::CharacterVector::create(
            Rcpp::Named("responses") = fit.response_window,
            Rcpp::Named("visits") = fit.visit_window));
}
