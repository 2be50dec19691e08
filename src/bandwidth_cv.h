// bandwidth_cv.h: bandwidth selection for the kernel-weighted likelihood.
//
// * The carried-forward likelihood: each subject's covariate process
//   represented by its last observation carried forward, with no kernel and
//   no bandwidth: the mean over a list of subjects of
//     -( status_s log g_r(eta_s) - sum_{points l of s} w_l g_r(eta_l) ).
//   The caller prepares everything that depends on time: the integration
//   points of each subject's cumulative hazard (sieve basis row, weight,
//   carried-forward record, subject) and, per subject, the basis at the
//   follow-up time with its carried-forward record and event status.
//   Subjects and records are 0-based.
//
// * K-fold cross-validation over subjects. Per bandwidth the kernel inputs
//   (the event weights K_h(T_k - t_k) and the node weights K_h(s_q - t_k),
//   t_k the time record k's covariates were observed; for r != 0 also the
//   terms that can carry weight, constraints.h) are formed once for all
//   records and cut per fold: the function driver forms the node kernel as a
//   matrix and cuts its columns, the table driver lists the integral's
//   (node, record) pairs (node_pairs.h) and keeps each fold's own. Each fold
//   is fitted on the records of the subjects outside it (likelihood.h) and
//   scored on its own subjects with the carried-forward likelihood, so that
//   the losses of different bandwidths are comparable.
//   The result is a 2 x B matrix: the mean fold loss and its standard error
//   per bandwidth.
//
// Two drivers share the folds' fits and scores: one takes the kernel from
// an R function and prepares each fold when it reaches it (the routine whose
// behaviour, messages and moments included, the package's interface fixes),
// the other takes the kernel from the kernel table and prepares the folds
// once for all its bandwidths and fits at r = 0 with the exponential taken
// apart (likelihood.h). Given the same kernel they return the same numbers,
// to the bit for r != 0 and to rounding at r = 0.

#ifndef TARVEX_BANDWIDTH_CV_H
#define TARVEX_BANDWIDTH_CV_H

#include "constraints.h"
#include "kernels.h"
#include "likelihood.h"

double carried_forward_nll(const arma::mat& cumhaz_basis, const arma::vec& cumhaz_weight,
                           const arma::uvec& cumhaz_record, const arma::uvec& cumhaz_subject,
                           const arma::mat& event_basis, const arma::uvec& event_record,
                           const arma::vec& event_status, int n_subject,
                           const arma::mat& cov_design, const arma::vec& beta,
                           const arma::vec& gamma, double r, const arma::uvec& eval_subjects);

// The arguments of one cross-validation, gathered so that the per-fold work
// reads them by name. Refers to the routine's arguments; owns nothing.
struct cv_data {
    int n_beta, n_gamma;
    double r, tau;
    const arma::uvec& subject_fold;
    const arma::uvec& record_subject;
    const arma::mat& cov_design;
    const arma::mat& basis_event;
    const arma::vec& surv_time;
    const arma::vec& obs_time;
    const arma::vec& event_indicator;
    const arma::vec& quad_nodes;
    const arma::vec& quad_weights;
    const arma::mat& basis_quad;
    const arma::mat& cumhaz_basis;
    const arma::vec& cumhaz_weight;
    const arma::uvec& cumhaz_record;
    const arma::uvec& cumhaz_subject;
    const arma::mat& event_basis;
    const arma::uvec& event_record;
    const arma::vec& event_status;
    int n_subject;
    int maxeval;
    double xtol_rel;
};

// The inputs read without bounds checks, guarded before any work.
void check_cv_inputs(const cv_data& d, int n_folds, const arma::vec& kernel_support);

// With the kernel from the R function `weight` (called twice per bandwidth
// on scaled lags), the node times given, a progress line per bandwidth
// unless quiet.
arma::mat cross_validate_with_function(const cv_data& d, const arma::vec& bandwidths,
                                       int n_folds, const arma::vec& quad_times, bool quiet,
                                       const Rcpp::Function& weight,
                                       const arma::vec& kernel_support, bool one_sided);

// Subject weights and strata of the folds' fits (the table driver only).
// weight: each record's subject weight (empty: none); it multiplies the
// record's event weight and the weights of its (node, record) pairs, so
// that a weight of k fits as k copies of the subject. stratum: each
// record's 0-based stratum (empty: none). With n_strata > 1 the caller lays
// the quadrature nodes down once per stratum, a stratum's copy a block of
// consecutive nodes in stratum order, with the basis in that stratum's
// columns; here each copy's pairs are listed with its own stratum's records
// only, and no constraint pairs a record with another stratum's node.
struct fold_terms {
    arma::vec weight;
    std::vector<int> stratum;
    int n_strata = 1;
};

// With the kernel from the table, the node times those of the quadrature
// rule, silent; every input checked up front.
arma::mat cross_validate_with_table(const cv_data& d, const arma::vec& bandwidths,
                                    int n_folds, const kernel_entry& K, bool one_sided,
                                    const fold_terms& terms = fold_terms());

#endif
