// bandwidth_cv.cpp: bandwidth selection for the kernel-weighted likelihood.
//
// locf_nll_cpp_r, the carried-forward likelihood. Each subject's covariate
// process is represented by its last observation carried forward, with no
// kernel and no bandwidth: the mean over a list of subjects of
//   -( status_s log g_r(eta_s) - sum_{points l of s} w_l g_r(eta_l) ).
// The caller prepares everything that depends on time: the integration points
// of each subject's cumulative hazard (sieve basis row, weight, carried-forward
// record, subject) and, per subject, the basis at the follow-up time with its
// carried-forward record and event status. Subjects and records are 0-based.
//
// Inputs are read-only views of R's storage. Malformed inputs whose failure
// the linear-algebra library reports at a defined moment (sizes of products
// and sums, rows picked from a matrix) are left to it; the inputs it would
// read unchecked are guarded up front, before any work.

#include "tarvex.h"

// ---------------------------------------------------------------------------
// Carried-forward likelihood

// Linear predictor at carried-forward records: basis * gamma plus the rows of
// cov_design picked by `record` times beta, formed in that order so that each
// malformed input fails with the library's message for its step.
static arma::vec carried_forward_predictor(const arma::mat& basis,
                                           const arma::uvec& record,
                                           const arma::mat& cov_design,
                                           const arma::vec& beta,
                                           const arma::vec& gamma) {
    const arma::vec sieve = basis * gamma;
    const arma::mat carried = cov_design.rows(record);
    const arma::vec covariate = carried * beta;
    return sieve + covariate;
}

// The integration points are read without bounds checks (weight and subject of
// every point); they are not examined at all when there are none.
static void check_cumhaz_points(const arma::mat& cumhaz_basis,
                                const arma::vec& cumhaz_weight,
                                const arma::uvec& cumhaz_subject,
                                int n_subject) {
    const arma::uword P = cumhaz_basis.n_rows;
    if (P == 0) return;
    check_length("cumhaz_weight", cumhaz_weight.n_elem, P,
                 "one per row of 'cumhaz_basis'");
    check_length("cumhaz_subject", cumhaz_subject.n_elem, P,
                 "one per row of 'cumhaz_basis'");
    check_indices("cumhaz_subject", cumhaz_subject,
                  static_cast<arma::uword>(n_subject), "the subject count 'n_subject'");
}

// Mean carried-forward negative log-likelihood of the subjects in
// eval_subjects (a subject listed twice counts twice; an empty list gives
// NaN). Unlike the kernel-weighted objective, an event term whose link
// underflows to 0 is kept: log(0) makes the loss +Inf.
// [[Rcpp::export]]
double locf_nll_cpp_r(const arma::mat& cumhaz_basis,
                      const arma::vec& cumhaz_weight,
                      const arma::uvec& cumhaz_record,
                      const arma::uvec& cumhaz_subject,
                      const arma::mat& event_basis,
                      const arma::uvec& event_record,
                      const arma::vec& event_status, int n_subject,
                      const arma::mat& cov_design, const arma::vec& beta,
                      const arma::vec& gamma, double r,
                      const arma::uvec& eval_subjects) {
    check_count("n_subject", n_subject);
    check_cumhaz_points(cumhaz_basis, cumhaz_weight, cumhaz_subject, n_subject);
    check_indices("eval_subjects", eval_subjects,
                  static_cast<arma::uword>(n_subject), "the subject count 'n_subject'");
    check_indices("eval_subjects", eval_subjects, event_basis.n_rows,
                  "rows of 'event_basis'");
    check_indices("eval_subjects", eval_subjects, event_status.n_elem,
                  "elements of 'event_status'");

    std::vector<double> cumhaz(static_cast<std::size_t>(n_subject), 0.0);
    if (cumhaz_basis.n_rows > 0) {
        const arma::vec eta = carried_forward_predictor(
            cumhaz_basis, cumhaz_record, cov_design, beta, gamma);
        for (arma::uword l = 0; l < eta.n_elem; ++l)
            cumhaz[cumhaz_subject[l]] += cumhaz_weight[l] * hazard_link(eta[l], r);
    }
    const arma::vec eta_event = carried_forward_predictor(
        event_basis, event_record, cov_design, beta, gamma);

    double L = 0.0;
    for (const arma::uword s : eval_subjects)
        L += event_status[s] * std::log(hazard_link(eta_event[s], r)) - cumhaz[s];
    return -L / static_cast<double>(eval_subjects.n_elem);
}
