// likelihood.cpp: the kernel-weighted sieve likelihood of the hazard model
// with link g_r: its objective and gradient, the constrained SLSQP fit with
// its restart rule, and the evaluation entry.
//
// Inputs: a table of N records, one per covariate observation, each pairing a
// covariate row (cov_design) and the sieve basis at its subject's follow-up
// time (basis_event) with that follow-up time (surv_time), the event status
// (event_indicator; an event only when exactly 1) and the kernel weight of
// the event term (event_weight). The cumulative intensity is integrated over
// [0, tau] by a quadrature rule given on [-1, 1] (quad_nodes, quad_weights)
// with the basis at the node times (basis_quad) and a node-by-record kernel
// matrix (node_kernel). theta = (beta, gamma) holds p covariate and q sieve
// coefficients.
//
// The objective is
//   -(1/n) [ sum_events w_i log g_r(eta_i)
//            - sum_j a_j sum_{k: T_k > s_j} K_jk g_r(x_k beta + Bq_j gamma) ],
// with the floor of g_r where its base is not positive, and the exact skip
// rules below: a zero weight or kernel entry is skipped, a NaN one is not.

#include "tarvex.h"

#include <nloptrAPI.h>

#include <algorithm>
#include <exception>

// A view of `len` parameters starting at `offset` in the optimizer's array,
// without copying. The array may be null when there are no parameters.
static const arma::vec param_view(const double* x, arma::uword offset,
                                  arma::uword len) {
    if (len == 0 || x == nullptr) return arma::vec();
    return arma::vec(const_cast<double*>(x) + offset, len, false, true);
}

void check_nll_inputs(const nll_data& d) {
    theta_length(d.n_beta, d.n_gamma);
    check_count("n_beta", d.n_beta);
    check_count("n_gamma", d.n_gamma);
    const arma::uword N = d.surv_time.n_elem;
    check_length("event_indicator", d.event_indicator.n_elem, N, "one per record");
    check_length("event_weight", d.event_weight.n_elem, N, "one per record");
    check_length("quad_weights", d.quad_weights.n_elem, d.quad_nodes.n_elem,
                 "one per quadrature node");
    // The event part reads the linear predictor of every event record. When the
    // two design matrices agree in rows but stop short of an event record,
    // that read would fall outside them. (Unequal row counts fail in the
    // product itself, and censored records beyond the rows fail when the
    // integral reaches them.)
    const arma::uword rows = d.cov_design.n_rows;
    if (rows == d.basis_event.n_rows && rows < N) {
        for (arma::uword i = rows; i < N; ++i) {
            if (d.event_indicator[i] == 1.0 && d.event_weight[i] != 0.0)
                Rcpp::stop("'cov_design' and 'basis_event' have %u rows; expected %u "
                           "(one per record; record %u is an event record)",
                           rows, N, i + 1);
        }
    }
}

// Event part: E = sum of w_i log g_r(eta_i) over event records with a non-zero
// weight; with a gradient, the sums of w_i (g'/g)(eta_i) (x_i, Bev_i).
static double event_loglik(const nll_data& d, const arma::vec& eta,
                           double* grad_beta, double* grad_gamma) {
    const arma::uword N = d.surv_time.n_elem;
    const arma::uword p = d.n_beta, q = d.n_gamma;
    double E = 0.0;
    for (arma::uword i = 0; i < N; ++i) {
        if (d.event_indicator[i] != 1.0) continue;
        const double w = d.event_weight[i];
        if (w == 0.0) continue;
        const double e = eta(i);
        // An exp underflow (or a power that rounds to 0) drops the value but
        // keeps the gradient term; a NaN link value adds nothing.
        const double g = hazard_link(e, d.r);
        if (g > 0.0) E += w * std::log(g);
        if (grad_beta != nullptr) {
            const double wf = w * event_factor(e, d.r);
            for (arma::uword c = 0; c < p; ++c) grad_beta[c] += wf * d.cov_design.at(i, c);
            for (arma::uword c = 0; c < q; ++c) grad_gamma[c] += wf * d.basis_event.at(i, c);
        }
    }
    return E;
}

risk_pairs list_risk_pairs(const nll_data& d) {
    const arma::uword Q = d.quad_nodes.n_elem;
    const arma::uword N = d.surv_time.n_elem;
    const arma::mat& K = d.node_kernel;
    const double half = 0.5 * d.tau;
    std::vector<double> node_time(Q);
    for (arma::uword j = 0; j < Q; ++j) node_time[j] = (d.quad_nodes[j] + 1.0) * half;

    risk_pairs pairs;
    if (Q == 0) return pairs;
    for (arma::uword k = 0; k < N; ++k) {
        const double T_k = d.surv_time[k];
        const std::size_t before = pairs.node.size();
        for (arma::uword j = 0; j < Q; ++j) {
            if (!(T_k > node_time[j])) continue;  // strict; NaN is never at risk
            if (k >= K.n_cols || j >= K.n_rows) raise_missing_element(K, j, k);
            const double K_jk = K.at(j, k);
            if (K_jk == 0.0) continue;            // NaN is kept
            pairs.node.push_back(j);
            pairs.kernel.push_back(K_jk);
        }
        if (pairs.node.size() > before) {
            if (k >= d.cov_design.n_rows) raise_missing_row(d.cov_design, k);
            pairs.record.push_back(k);
            pairs.first.push_back(before);
        }
    }
    pairs.first.push_back(pairs.node.size());
    pairs.listed = true;
    return pairs;
}

// y[c] += a * x[c] for c < n: one product and one sum per element, as the
// sums are defined; the non-aliasing promise lets the compiler pair elements.
static inline void add_scaled(double* __restrict y, double a,
                              const double* __restrict x, arma::uword n) {
    arma::uword c = 0;
    for (; c + 1 < n; c += 2) {
        y[c] += a * x[c];
        y[c + 1] += a * x[c + 1];
    }
    if (c < n) y[c] += a * x[c];
}

// Integral part: I = sum_j a_j S_j with S_j = sum over records at risk at node
// time s_j (T_k > s_j strictly) of K_jk g_r(u_jk), u_jk = x_k beta + Bq_j gamma;
// with a gradient, the matching sums of a_j K_jk g_r'(u_jk) (x_k, Bq_j).
//
// The pairs are visited record by record, so a record's covariate row is read
// once; each node keeps its own sums, which still receive the records in
// increasing order, so every sum is formed exactly as a node-by-node scan
// would form it.
static double integral_hazard(const nll_data& d, const arma::vec& Xb,
                              const arma::vec& gamma, double* grad_beta,
                              double* grad_gamma) {
    const arma::uword Q = d.quad_nodes.n_elem;
    if (Q == 0) return 0.0;
    const arma::uword p = d.n_beta, q = d.n_gamma;
    const double r = d.r;
    const bool want_grad = grad_beta != nullptr;

    const double half = 0.5 * d.tau;
    arma::vec node_wt(Q), node_sieve(Q);
    for (arma::uword j = 0; j < Q; ++j) {
        node_wt[j] = half * d.quad_weights[j];
        node_sieve[j] = arma::dot(d.basis_quad.row(j), gamma);
    }

    // A fit lists the pairs at its first evaluation, here, where a scan of the
    // kernel would first reach them; a single evaluation lists its own.
    risk_pairs own_pairs;
    risk_pairs& pairs = d.pairs != nullptr ? *d.pairs : own_pairs;
    if (!pairs.listed) pairs = list_risk_pairs(d);

    arma::vec S(Q, arma::fill::zeros);
    arma::mat T_beta, T_gamma, basis_quad_t;
    arma::vec x_k;
    if (want_grad) {
        T_beta.zeros(p, Q);
        T_gamma.zeros(q, Q);
        basis_quad_t = d.basis_quad.rows(0, Q - 1).t();
        x_k.set_size(p);
    }

    const std::size_t n_records = pairs.record.size();
    for (std::size_t i = 0; i < n_records; ++i) {
        const arma::uword k = pairs.record[i];
        const double xb_k = Xb[k];
        if (want_grad)
            for (arma::uword c = 0; c < p; ++c) x_k[c] = d.cov_design.at(k, c);
        for (std::size_t e = pairs.first[i]; e < pairs.first[i + 1]; ++e) {
            const arma::uword j = pairs.node[e];
            const double K_jk = pairs.kernel[e];
            const double u = xb_k + node_sieve[j];
            const double g = hazard_link(u, r);
            S[j] += g * K_jk;
            if (want_grad) {
                const double kd = K_jk * (r == 0.0 ? g : hazard_link_deriv(u, r));
                add_scaled(T_beta.colptr(j), kd, x_k.memptr(), p);
                add_scaled(T_gamma.colptr(j), kd, basis_quad_t.colptr(j), q);
            }
        }
    }

    double I = 0.0;
    for (arma::uword j = 0; j < Q; ++j) {
        const double a = node_wt[j];
        I += S[j] * a;
        if (want_grad) {
            for (arma::uword c = 0; c < p; ++c) grad_beta[c] += a * T_beta.at(c, j);
            for (arma::uword c = 0; c < q; ++c) grad_gamma[c] += a * T_gamma.at(c, j);
        }
    }
    return I;
}

double nll_obj(unsigned /* n */, const double* x, double* grad, void* data) {
    poll_interrupt();
    const nll_data& d = *static_cast<const nll_data*>(data);
    const arma::uword p = d.n_beta, q = d.n_gamma;
    const arma::vec beta = param_view(x, 0, p);
    const arma::vec gamma = param_view(x, p, q);

    const arma::vec Zg = d.basis_event * gamma;
    const arma::vec Xb = d.cov_design * beta;
    const arma::vec eta = Zg + Xb;

    std::vector<double> gE, gI;
    if (grad != nullptr) {
        gE.assign(p + q, 0.0);
        gI.assign(p + q, 0.0);
    }
    const double E = event_loglik(d, eta, grad ? gE.data() : nullptr,
                                  grad ? gE.data() + p : nullptr);
    const double I = integral_hazard(d, Xb, gamma, grad ? gI.data() : nullptr,
                                     grad ? gI.data() + p : nullptr);

    const double n = static_cast<double>(d.n_subject);
    if (grad != nullptr)
        for (arma::uword m = 0; m < p + q; ++m) grad[m] = -(gE[m] - gI[m]) / n;
    return -(E - I) / n;
}

// ---------------------------------------------------------------------------
// Constrained fit
//
// SLSQP (NLopt, reached through the entry points nloptr registers) minimises
// nll_obj under linear constraints that keep the power link's base
// 1 + r (G_i theta) non-negative at caller-chosen design rows G_i. A first
// run from zero is kept unless it failed or is not admissible at the event
// records; then a run under extra rows and a polishing run from its solution
// follow, and the polished fit replaces the first only when it is no worse.

constexpr double constraint_tol = 1e-8;
constexpr double restart_margin = 0.001;

// The likelihood record of one run: the same data with the run's constraints.
static nll_data with_constraints(const nll_data& d, const arma::mat& G) {
    return nll_data{d.n_subject,   d.n_beta,          d.n_gamma,
                    d.r,           d.bandwidth,       d.cov_design,
                    d.basis_event, d.surv_time,       d.aux_values,
                    d.event_indicator, d.event_weight, d.quad_nodes,
                    d.quad_weights, d.tau,             d.basis_quad,
                    d.node_kernel, G,            d.pairs};
}

// Constraint callback in NLopt's vector form, c_i(theta) <= 0. For r > 0
// (and a NaN r) c_i = -(G_i theta) - 1/r, i.e. 1 + r G_i theta >= 0. For
// r < 0 that same formula would demand 1 + r G_i theta <= 0 and push the fit
// into the floored region, so the sign is turned: c_i = G_i theta + 1/r.
void ineq_constraints(unsigned m, double* result, unsigned n, const double* x,
                      double* grad, void* data) {
    const nll_data& d = *static_cast<const nll_data*>(data);
    const arma::mat& G = d.constr_mat;
    const arma::uword p = d.n_beta, q = d.n_gamma;
    // A matrix narrower than theta fails on its first missing column, with
    // the library's own message.
    if (m > 0 && G.n_cols < p + q) raise_missing_element(G, 0, G.n_cols);
    const double sign = d.r < 0.0 ? 1.0 : -1.0;
    const double offset = sign * (1.0 / d.r);
    for (arma::uword i = 0; i < m; ++i) {
        double s = 0.0;
        for (arma::uword c = 0; c < p; ++c) s += G.at(i, c) * x[c];
        double sg = 0.0;
        for (arma::uword c = 0; c < q; ++c) sg += G.at(i, p + c) * x[p + c];
        result[i] = sign * (s + sg) + offset;
        if (grad != nullptr && n > 0)
            for (arma::uword c = 0; c < n; ++c) grad[i * n + c] = sign * G.at(i, c);
    }
}

// One optimizer run's state. The optimizer is destroyed on every path out of
// the run; an exception raised inside a callback (an interrupt, a bounds
// error) is held here while NLopt is stopped and unwinds its own frames, and
// rethrown once nlopt_optimize has returned.
struct slsqp_run {
    nll_data data;
    nlopt_opt opt = nullptr;
    std::exception_ptr failure;
    explicit slsqp_run(const nll_data& d) : data(d) {}
    ~slsqp_run() {
        if (opt != nullptr) nlopt_destroy(opt);
    }
    slsqp_run(const slsqp_run&) = delete;
    slsqp_run& operator=(const slsqp_run&) = delete;
};

static void stop_run(slsqp_run& run) {
    if (!run.failure) run.failure = std::current_exception();
    nlopt_force_stop(run.opt);
}

static double guarded_objective(unsigned n, const double* x, double* grad,
                                void* data) {
    slsqp_run& run = *static_cast<slsqp_run*>(data);
    try {
        return nll_obj(n, x, grad, &run.data);
    } catch (...) {
        stop_run(run);
        return HUGE_VAL;
    }
}

static void guarded_constraints(unsigned m, double* result, unsigned n,
                                const double* x, double* grad, void* data) {
    slsqp_run& run = *static_cast<slsqp_run*>(data);
    try {
        ineq_constraints(m, result, n, x, grad, &run.data);
    } catch (...) {
        stop_run(run);
        std::fill(result, result + m, HUGE_VAL);
    }
}

fit_result run_slsqp(const nll_data& d, const arma::mat& constraints,
                     const std::vector<double>& start, int maxeval,
                     double xtol_rel) {
    const std::size_t n = theta_length(d.n_beta, d.n_gamma);
    std::vector<double> x(n, 0.0);
    if (start.size() == n) x = start;

    slsqp_run run(with_constraints(d, constraints));
    run.opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(n));
    std::vector<double> tol;
    if (!(d.r == 0.0) && constraints.n_rows > 0) {
        tol.assign(constraints.n_rows, constraint_tol);
        nlopt_add_inequality_mconstraint(run.opt, constraints.n_rows,
                                         guarded_constraints, &run, tol.data());
    }
    nlopt_set_min_objective(run.opt, guarded_objective, &run);
    nlopt_set_xtol_rel(run.opt, xtol_rel);
    nlopt_set_maxeval(run.opt, maxeval);

    double minimum = 0.0;
    double no_parameters = 0.0;  // NLopt wants an array even when n = 0
    const nlopt_result status =
        nlopt_optimize(run.opt, n > 0 ? x.data() : &no_parameters, &minimum);
    if (run.failure) std::rethrow_exception(run.failure);
    return fit_result{static_cast<int>(status), minimum, x};
}

// Smallest base 1 + r eta over the event records with a non-zero weight at
// theta; NaN bases are ignored and no qualifying record gives +Inf.
static double smallest_event_base(const nll_data& d,
                                  const std::vector<double>& theta) {
    const arma::uword p = d.n_beta, q = d.n_gamma;
    const arma::vec beta = param_view(theta.data(), 0, p);
    const arma::vec gamma = param_view(theta.data(), p, q);
    const arma::vec Zg = d.basis_event * gamma;
    const arma::vec Xb = d.cov_design * beta;
    const arma::vec eta = Zg + Xb;
    // Rows beyond the status or weight vectors carry no record.
    const arma::uword rows = std::min({eta.n_elem, d.event_indicator.n_elem,
                                       d.event_weight.n_elem});
    double M = arma::datum::inf;
    for (arma::uword i = 0; i < rows; ++i) {
        if (d.event_indicator[i] != 1.0 || d.event_weight[i] == 0.0) continue;
        const double base = 1.0 + d.r * eta[i];
        if (base < M) M = base;  // false for NaN
    }
    return M;
}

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
                            const arma::mat& constr_extra, int maxeval,
                            double xtol_rel) {
    const nll_data d{n_subject,  n_beta,         n_gamma,      r,
                     bandwidth,  cov_design,     basis_event,  surv_time,
                     aux_values, event_indicator, event_weight, quad_nodes,
                     quad_weights, tau,          basis_quad,   node_kernel,
                     constr_mat,  nullptr};
    // The contributing pairs do not change between runs or evaluations.
    risk_pairs pairs;
    nll_data d_listed = d;
    d_listed.pairs = &pairs;
    const std::vector<double> from_zero;
    fit_result fit1 = run_slsqp(d_listed, constr_mat, from_zero, maxeval, xtol_rel);
    if (r == 0.0 || constr_extra.n_rows == 0) return fit1;
    if (fit1.status >= 0 && smallest_event_base(d, fit1.solution) >= restart_margin)
        return fit1;

    const arma::mat stacked = arma::join_cols(constr_mat, constr_extra);
    const fit_result fit2 = run_slsqp(d_listed, stacked, from_zero, maxeval, xtol_rel);
    if (fit2.status < 0) return fit1;
    fit_result fit3 = run_slsqp(d_listed, constr_mat, fit2.solution, maxeval, xtol_rel);
    if (fit3.status >= 0 && (fit1.status < 0 || fit1.minimum >= fit3.minimum))
        return fit3;
    return fit1;
}

// Fits the likelihood by SLSQP with the restart rule; returns the NLopt
// status, the minimum and the solution (beta then gamma).
// [[Rcpp::export]]
Rcpp::List tarvex_cpp_fit(int n_subject, int n_beta, int n_gamma, double r,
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
                          const arma::mat& constr_extra, int maxeval,
                          double xtol_rel) {
    check_nll_inputs(nll_data{n_subject, n_beta, n_gamma, r, bandwidth,
                              cov_design, basis_event, surv_time, aux_values,
                              event_indicator, event_weight, quad_nodes,
                              quad_weights, tau, basis_quad, node_kernel,
                              constr_mat, nullptr});
    const fit_result fit = fit_with_restart(
        n_subject, n_beta, n_gamma, r, bandwidth, tau, cov_design, basis_event,
        surv_time, aux_values, event_indicator, event_weight, quad_nodes,
        quad_weights, basis_quad, node_kernel, constr_mat, constr_extra,
        maxeval, xtol_rel);
    return Rcpp::List::create(Rcpp::Named("status") = fit.status,
                              Rcpp::Named("minimum") = fit.minimum,
                              Rcpp::Named("solution") = fit.solution);
}

// Objective of the likelihood at (beta, gamma), without a gradient: exactly
// the value the optimizer sees at that point. Only the first p entries of beta
// and the first q of gamma are read.
// [[Rcpp::export]]
double tarvex_eval_nll_cpp(int n_subject, int n_beta, int n_gamma, double r,
                           double bandwidth, double tau, const arma::vec& beta,
                           const arma::vec& gamma, const arma::mat& cov_design,
                           const arma::mat& basis_event,
                           const arma::vec& surv_time,
                           const arma::vec& aux_values,
                           const arma::vec& event_indicator,
                           const arma::vec& event_weight,
                           const arma::vec& quad_nodes,
                           const arma::vec& quad_weights,
                           const arma::mat& basis_quad,
                           const arma::mat& node_kernel) {
    std::vector<double> theta(theta_length(n_beta, n_gamma));
    const arma::mat no_constraints;
    const nll_data d{n_subject,  n_beta,       n_gamma,     r,
                     bandwidth,  cov_design,   basis_event, surv_time,
                     aux_values, event_indicator, event_weight, quad_nodes,
                     quad_weights, tau,        basis_quad,  node_kernel,
                     no_constraints, nullptr};
    check_nll_inputs(d);
    if (n_beta > 0) {
        check_length("beta", beta.n_elem, n_beta, "one per covariate coefficient");
        std::copy(beta.begin(), beta.begin() + n_beta, theta.begin());
    }
    if (n_gamma > 0) {
        check_length("gamma", gamma.n_elem, n_gamma, "one per sieve coefficient");
        std::copy(gamma.begin(), gamma.begin() + n_gamma, theta.begin() + n_beta);
    }
    return nll_obj(static_cast<unsigned>(theta.size()),
                   theta.empty() ? nullptr : theta.data(), nullptr,
                   const_cast<nll_data*>(&d));
}
