// tarvex.h: the one internal header of the compiled core.
//
// Holds what more than one subsystem needs: the hazard link family g_r, the
// record handed to the likelihood callbacks, the result of one optimizer run,
// the interrupt poll, the subject-number convention and the argument checks
// that guard reads the routines would otherwise make without bounds checks.
// Everything here is a declaration or a small inline function; the numerics
// live in the subsystem files.

#ifndef TARVEX_H
#define TARVEX_H

#include <RcppArmadillo.h>

#include <cmath>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Link family
//
// g_r(u) = (1 + r u)^(1/r) for r != 0 and exp(u) for r = 0. The branch is
// chosen by the exact test r == 0, so a NaN r takes the power branch. Where the
// base 1 + r u is not positive the link is floored at hazard_floor and its
// derivative is 0: the intensity must stay positive for its logarithm to exist.
// The floor is the seven-digit decimal, deliberately not the exact epsilon.

constexpr double hazard_floor = 2.220446e-16;

inline double hazard_link(double u, double r) {
    if (r == 0.0) return std::exp(u);
    const double base = 1.0 + r * u;
    if (base <= 0.0) return hazard_floor;
    return std::pow(base, 1.0 / r);
}

inline double hazard_link_deriv(double u, double r) {
    if (r == 0.0) return std::exp(u);
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return std::pow(base, 1.0 / r - 1.0);
}

// g_r'(u) / g_r(u) = 1 / (1 + r u): scales the terms of an event record; 1 for
// r = 0 (also where exp(u) underflows), 0 where the link is floored.
inline double event_factor(double u, double r) {
    if (r == 0.0) return 1.0;
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return 1.0 / base;
}

// rho(u) = (1 + r u)^(1/r - 2): weight of an at-risk record in the risk and
// node means of the variance pieces, one power below g_r'; exp(u) for r = 0,
// 0 where the link is floored.
inline double risk_weight(double u, double r) {
    if (r == 0.0) return std::exp(u);
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return std::pow(base, 1.0 / r - 2.0);
}

// ---------------------------------------------------------------------------
// Contributing pairs of the integral term
//
// Record k at risk at node j (surv_time[k] > node time, strictly) with a
// non-zero kernel weight. They do not depend on theta, so a fit lists them at
// its first evaluation and every later evaluation walks the list instead of
// the whole node-by-record kernel.
struct risk_pairs {
    bool listed = false;
    std::vector<arma::uword> record;  // records with at least one pair, ascending
    std::vector<std::size_t> first;   // pairs of record[i]: first[i] .. first[i+1]-1
    std::vector<arma::uword> node;    // node of each pair, ascending within a record
    std::vector<double> kernel;       // node_kernel(node, record) of each pair
};

// ---------------------------------------------------------------------------
// Likelihood record
//
// The data of the kernel-weighted likelihood, handed to the objective and the
// constraint callback through the optimizer's untyped user-data pointer. It
// owns nothing: every reference points at a routine argument (or a subset the
// caller built) that outlives the evaluation or the optimizer run.

struct nll_data {
    int n_subject;                   // divisor of the log-likelihood
    int n_beta;                      // p
    int n_gamma;                     // q
    double r;                        // link parameter
    double bandwidth;                // carried for the caller, never read
    const arma::mat& cov_design;     // N x p
    const arma::mat& basis_event;    // N x q, sieve basis at surv_time
    const arma::vec& surv_time;      // N, defines N
    const arma::vec& aux_values;     // carried for the caller, never read
    const arma::vec& event_indicator;
    const arma::vec& event_weight;
    const arma::vec& quad_nodes;     // Q nodes on [-1, 1], defines Q
    const arma::vec& quad_weights;
    double tau;                      // quadrature maps [-1, 1] onto [0, tau]
    const arma::mat& basis_quad;     // Q x q
    const arma::mat& node_kernel;    // Q x N
    const arma::mat& constr_mat;     // rows G_i of the constraints of one run
    risk_pairs* pairs;               // a fit's cache; null: list per evaluation
};

// Lists the contributing pairs of the integral; raises the library's bounds
// errors for a kernel entry or design row that a pair needs but that is missing.
risk_pairs list_risk_pairs(const nll_data& d);

// Objective in NLopt's form: the scaled negative log-likelihood at theta = x,
// and its gradient into grad when grad is not null.
double nll_obj(unsigned n, const double* x, double* grad, void* data);

// Outcome of one optimizer run.
struct fit_result {
    int status;                      // NLopt's return code; >= 0 is success
    double minimum;                  // objective at solution
    std::vector<double> solution;    // beta then gamma
};

// ---------------------------------------------------------------------------
// Interrupts
//
// Long loops poll here. A pending interrupt throws Rcpp's interrupt exception,
// which unwinds every native frame back to the generated wrapper; code that
// holds a foreign resource across a poll (an optimizer) must release it on
// that path.

inline void poll_interrupt() { Rcpp::checkUserInterrupt(); }

// ---------------------------------------------------------------------------
// Packed symmetric matrices
//
// Second moments x x' are exactly symmetric, so risk-set sums keep only their
// upper triangle, packed column by column: (0,0), (0,1), (1,1), (0,2), ...
inline arma::uword packed_size(arma::uword p) { return p * (p + 1) / 2; }

// ---------------------------------------------------------------------------
// Library messages on the failure path
//
// Hot loops read matrices without bounds checks. When an index is out of
// range they call one of these, which lets the library's checked accessor
// raise its own error, so callers see exactly the message a checked read
// would have given at that point.

[[noreturn]] inline void raise_missing_element(const arma::mat& m, arma::uword row,
                                               arma::uword col) {
    const double entry = m(row, col);
    (void)entry;
    throw std::logic_error("unreachable: element exists");
}

[[noreturn]] inline void raise_missing_row(const arma::mat& m, arma::uword i) {
    const arma::rowvec row = m.row(i);
    (void)row;
    throw std::logic_error("unreachable: row exists");
}

// ---------------------------------------------------------------------------
// Subject numbers
//
// Per-record subject numbers arrive 1-based and stored as doubles. They are
// rounded half away from zero (std::round) and mapped to a 0-based index; a
// NaN, a value that rounds outside 1..n_subject, or one beyond int range gives
// -1, "belongs to no subject". The range test runs on the double so that no
// out-of-range value is ever converted to int.

inline int subject_index(double subject_id, int n_subject) {
    const double s = std::round(subject_id);
    if (!(s >= 1.0 && s <= static_cast<double>(n_subject))) return -1;
    return static_cast<int>(s) - 1;
}

// ---------------------------------------------------------------------------
// Argument checks
//
// The routines read some inputs without bounds checks (per-record vectors,
// index vectors, counts). These guards run before any work and raise an R
// error naming the argument and both sizes. Where a routine's own accessors
// already fail with the linear-algebra library's message at a defined moment,
// no guard is added: callers see that message unchanged.

// `arg` must have at least `need` elements; `unit` says what one element is.
inline void check_length(const char* arg, arma::uword have, arma::uword need,
                         const char* unit) {
    if (have < need)
        Rcpp::stop("'%s' has %u element%s; expected %u (%s)", arg, have,
                   have == 1 ? "" : "s", need, unit);
}

// `arg` must have at least `need` rows.
inline void check_rows(const char* arg, arma::uword have, arma::uword need,
                       const char* unit) {
    if (have < need)
        Rcpp::stop("'%s' has %u row%s; expected %u (%s)", arg, have,
                   have == 1 ? "" : "s", need, unit);
}

// The per-record vectors of the risk-set routines (variance pieces, kernel
// estimating equations), read for every record without bounds checks.
inline void check_risk_set_records(arma::uword N, const arma::vec& event_indicator,
                                   const arma::vec& event_weight,
                                   const arma::ivec& time_index) {
    check_length("event_indicator", event_indicator.n_elem, N, "one per record");
    check_length("event_weight", event_weight.n_elem, N, "one per record");
    check_length("time_index", time_index.n_elem, N, "one per record");
}

// A count that sizes an array must not be negative.
inline void check_count(const char* arg, int value) {
    if (value < 0)
        Rcpp::stop("'%s' is %d; expected a count of 0 or more", arg, value);
}

// Every entry of an index vector must lie in [0, limit); `limit_name` says
// where the limit comes from. Integer NA (the most negative int) fails too.
template <typename IndexVector>
inline void check_indices(const char* arg, const IndexVector& index,
                          arma::uword limit, const char* limit_name) {
    const arma::uword n = index.size();
    for (arma::uword i = 0; i < n; ++i) {
        const long long v = static_cast<long long>(index[i]);
        if (v < 0 || v >= static_cast<long long>(limit))
            Rcpp::stop("'%s' holds %s at position %u; expected values below %u (%s)",
                       arg, v == NA_INTEGER ? std::string("NA") : std::to_string(v),
                       i + 1, limit, limit_name);
    }
}

// 0-based subject of every record (subject_index), -1 for no subject; the
// per-record subject numbers are read for every record.
inline std::vector<int> record_subjects(const arma::vec& subject_id,
                                        arma::uword N, int n_subject) {
    check_length("subject_id", subject_id.n_elem, N, "one per record");
    std::vector<int> subject(N);
    for (arma::uword i = 0; i < N; ++i)
        subject[i] = subject_index(subject_id[i], n_subject);
    return subject;
}

// ---------------------------------------------------------------------------
// Operations used across files

// Length of theta = (beta, gamma). A negative total is reported the way the
// standard container reports an impossible size.
inline std::size_t theta_length(int n_beta, int n_gamma) {
    const long long n = static_cast<long long>(n_beta) + n_gamma;
    if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    return static_cast<std::size_t>(n);
}

// Validates the parts of the likelihood data that nll_obj reads unchecked.
void check_nll_inputs(const nll_data& d);

fit_result fit_with_restart(int n_subject, int n_beta, int n_gamma, double r,
                            double bandwidth, double tau,
                            const arma::mat& cov_design,
                            const arma::mat& basis_event,
                            const arma::vec& surv_time,
                            const arma::vec& aux_values,
                            const arma::vec& event_indicator,
                            const arma::vec& event_weight,
                            const arma::vec& quad_nodes,
                            const arma::vec& quad_weights,
                            const arma::mat& basis_quad,
                            const arma::mat& node_kernel,
                            const arma::mat& constr_mat,
                            const arma::mat& constr_extra,
                            int maxeval, double xtol_rel);

// Cumulative-hazard terms of the subject scores of beta (variance.cpp): adds
// each contributing quadrature node's share to U_cum[subject]. Xt is
// cov_design transposed, or that about a centre (the terms depend on the
// covariates only through the node mean's difference from x_j; the linear
// predictor is taken from cov_design); node_kernel is read with bounds checks.
void add_node_terms(double r, const arma::vec& surv_time,
                    const arma::mat& cov_design, const arma::mat& Xt,
                    const arma::vec& beta, const arma::vec& gamma, double tau,
                    const arma::vec& quad_nodes, const arma::vec& quad_weights,
                    const arma::mat& basis_quad, const arma::mat& node_kernel,
                    const std::vector<int>& subject,
                    std::vector<arma::vec>& U_cum);

// The score matrix of the sieve likelihood: row k is subject k's event terms
// U_ev[k] minus its cumulative-hazard terms U_cum[k] (p values each).
inline arma::mat subject_score_matrix(const std::vector<arma::vec>& U_ev,
                                      const std::vector<arma::vec>& U_cum,
                                      arma::uword p) {
    arma::mat scores(U_ev.size(), p);
    for (arma::uword k = 0; k < U_ev.size(); ++k)
        for (arma::uword a = 0; a < p; ++a) scores.at(k, a) = U_ev[k][a] - U_cum[k][a];
    return scores;
}

// The additive hazards estimator's per-subject integrals M_s (kee.cpp), one
// p x p matrix per subject; a negative n_subject fails with the standard
// container's message before any work.
std::vector<arma::mat> additive_node_integrals(const arma::mat& cov_design,
                                               const arma::vec& surv_time,
                                               const arma::mat& node_kernel,
                                               double tau,
                                               const arma::vec& quad_nodes,
                                               const arma::vec& quad_weights,
                                               const std::vector<int>& subject,
                                               int n_subject);

// Solves sum_s M_s est = sum_s U_s and returns the list "est", "A_est",
// "B_est", "Sigma_est" of the additive hazards estimator (kee.cpp).
Rcpp::List additive_estimate(const std::vector<arma::mat>& M,
                             const std::vector<arma::vec>& U, arma::uword p,
                             int n_subject);

double locf_nll_cpp_r(const arma::mat& cumhaz_basis,
                      const arma::vec& cumhaz_weight,
                      const arma::uvec& cumhaz_record,
                      const arma::uvec& cumhaz_subject,
                      const arma::mat& event_basis,
                      const arma::uvec& event_record,
                      const arma::vec& event_status, int n_subject,
                      const arma::mat& cov_design, const arma::vec& beta,
                      const arma::vec& gamma, double r,
                      const arma::uvec& eval_subjects);

#endif
