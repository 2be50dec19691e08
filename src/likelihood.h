// likelihood.h: the kernel-weighted sieve likelihood of the hazard model with
// link g_r: its data, its objective and gradient, and the constrained SLSQP
// fit with its restart rule.
//
// A record pairs a covariate row (cov_design) and the sieve basis at its
// subject's follow-up time (basis_event) with that follow-up time, the event
// status and the kernel weight of the event term (records.h). The cumulative
// intensity is integrated over [0, tau] by a quadrature rule with the basis
// at the node times (basis_quad) and a node-by-record kernel matrix
// (node_kernel). theta = (beta, gamma) holds p covariate and q sieve
// coefficients. The objective is
//   -(1/n) [ sum_events w_i log g_r(eta_i)
//            - sum_j a_j sum_{k: T_k > s_j} K_jk g_r(x_k beta + Bq_j gamma) ],
// with the floor of g_r where its base is not positive, and the exact skip
// rules of records.h: a zero weight or kernel entry is skipped, a NaN one is
// not.

#ifndef TARVEX_LIKELIHOOD_H
#define TARVEX_LIKELIHOOD_H

#include "records.h"

// The data of one likelihood: references to the routine's arguments (or to
// subsets its caller built), owned by nothing here.
struct likelihood_data {
    int n_subject;                   // divisor of the log-likelihood
    int n_beta, n_gamma;             // p, q
    double r;                        // link parameter
    record_table rec;                // N records
    const arma::mat& basis_event;    // N x q, sieve basis at surv_time
    quadrature quad;                 // Q nodes on [-1, 1] mapped onto [0, tau]
    const arma::mat& basis_quad;     // Q x q
    const arma::mat& node_kernel;    // Q x N; read only to list the integral's pairs
    // At r = 0, take each integral term exp(x_k beta + Bq_j gamma) as
    // exp(x_k beta) exp(Bq_j gamma): N + Q exponentials per evaluation
    // instead of one per pair, the same value to rounding (tarvex.h). The
    // package's own fits set it; the fixed routines leave it out of their
    // braces (false) and keep one exponential per pair. No default member
    // initializer, so that the braces stay aggregate initialisation in C++11.
    bool factored;
};

// The inputs the objective reads unchecked, guarded up front.
void check_likelihood_inputs(const likelihood_data& d);

// The integral's contributing pairs: record k at risk at node j (T_k > s_j,
// strictly) with a non-zero kernel weight, node by node and, within a node,
// by record, the order in which the integral's sums take them. They do not
// depend on theta, so a fit lists them once and every evaluation walks the
// list instead of the whole node kernel.
struct integral_pairs {
    bool listed = false;
    std::vector<std::size_t> first;   // pairs of node j: first[j] .. first[j+1]-1
    std::vector<arma::uword> record;  // record of each pair, ascending within a node
    std::vector<double> kernel;       // node_kernel(j, record) of each pair
};

// Lists the pairs from the node kernel, with the library's bounds errors for
// a kernel entry or design row that a pair needs but lacks.
integral_pairs list_integral_pairs(const likelihood_data& d);

// What one fit keeps between evaluations: the design and the basis
// transposed (rows read contiguously, once per fit), the basis at the nodes
// transposed, and room for the per-evaluation vectors, so that an
// evaluation allocates nothing that grows with the records.
struct likelihood_workspace {
    arma::mat Xt, Bt, Bq_t;
    std::vector<arma::uword> events;         // the fit's event records
    arma::vec Zg, Xb, eta, S, node_sieve;
    std::vector<double> exp_Xb;              // exp(x_k beta), factored evaluations
    std::vector<double> g, g_deriv;   // the link and its derivative at one node's pairs
    std::vector<arma::uword> event_record;   // the event records of an evaluation
    std::vector<double> event_scale;         // w_i (g'/g)(eta_i) of each
    arma::mat T_beta, T_gamma;
    std::vector<double> gE, gI;
    bool prepared = false;
};

// The record handed to the objective and the constraint callback through the
// optimizer's user-data pointer.
struct nll_data {
    const likelihood_data* lik;
    const arma::mat* constraints;     // rows G_i of one run's constraints
    integral_pairs* pairs;            // a fit's listing; null: list per evaluation
    likelihood_workspace* ws;         // a fit's workspace; null: one per evaluation
};

// The objective in NLopt's form: the scaled negative log-likelihood at
// theta = x, and its gradient into grad when grad is not null. Polls for an
// interrupt first.
double nll_obj(unsigned n, const double* x, double* grad, void* data);

// Outcome of one optimizer run.
struct fit_result {
    int status;                       // NLopt's return code; >= 0 is success
    double minimum;                   // objective at solution
    std::vector<double> solution;     // beta then gamma
};

// The fit with its restart rule: a first SLSQP run from zero under
// constr_mat; when r != 0, extra rows are given and the first run failed or
// is not admissible at the event records, a run under the stacked rows and a
// polishing run from its solution under constr_mat, which replaces the first
// when it succeeded and is no worse. `pairs`, when listed, are the pairs of
// this likelihood (a caller that cuts many fits from one node kernel lists
// them itself).
fit_result fit_with_restart(const likelihood_data& d, const arma::mat& constr_mat,
                            const arma::mat& constr_extra, int maxeval, double xtol_rel,
                            integral_pairs pairs = {});

#endif
