// likelihood.cpp: the kernel-weighted sieve likelihood of the hazard model
// with link g_r, its objective and gradient, and the evaluation entry.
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

// A view of `len` parameters starting at `offset` in the optimizer's array,
// without copying. The array may be null when there are no parameters.
static const arma::vec param_view(const double* x, arma::uword offset,
                                  arma::uword len) {
    if (len == 0 || x == nullptr) return arma::vec();
    return arma::vec(const_cast<double*>(x) + offset, len, false, true);
}

// Raises the linear-algebra library's own out-of-range error for an element or
// row that does not exist, so callers see the library's message.
[[noreturn]] static void missing_kernel_entry(const arma::mat& kernel,
                                              arma::uword j, arma::uword k) {
    const double entry = kernel(j, k);
    (void)entry;
    throw std::logic_error("unreachable");
}

[[noreturn]] static void missing_row(const arma::mat& m, arma::uword i) {
    const arma::rowvec row = m.row(i);
    (void)row;
    throw std::logic_error("unreachable");
}

void check_nll_inputs(const nll_data& d) {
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
    const double r = d.r, inv_r = 1.0 / r;
    const double log_floor = std::log(hazard_floor);
    double E = 0.0;
    for (arma::uword i = 0; i < N; ++i) {
        if (d.event_indicator[i] != 1.0) continue;
        const double w = d.event_weight[i];
        if (w == 0.0) continue;
        const double e = eta(i);
        double f;
        if (r != 0.0) {
            const double t = e * r + 1.0;
            if (t <= 0.0) {
                E += w * log_floor;
                f = 0.0;
            } else {
                const double v = std::pow(t, inv_r);
                if (v > 0.0) E += w * std::log(v);
                f = 1.0 / t;
            }
        } else {
            const double v = std::exp(e);
            if (v > 0.0) E += w * std::log(v);  // exp underflow drops the value only
            f = 1.0;
        }
        if (grad_beta != nullptr) {
            const double wf = w * f;
            for (arma::uword c = 0; c < p; ++c) grad_beta[c] += wf * d.cov_design.at(i, c);
            for (arma::uword c = 0; c < q; ++c) grad_gamma[c] += wf * d.basis_event.at(i, c);
        }
    }
    return E;
}

// Integral part: I = sum_j a_j S_j with S_j = sum over records at risk at node
// time s_j (T_k > s_j strictly) of K_jk g_r(u_jk), u_jk = x_k beta + Bq_j gamma;
// with a gradient, the matching sums of a_j K_jk g_r'(u_jk) (x_k, Bq_j).
//
// Records form the outer loop so that a record's kernel column and covariate
// row are read once, from contiguous memory; each node keeps its own sums,
// which still receive the records in increasing order, so every sum is formed
// exactly as a node-by-node scan would form it.
static double integral_hazard(const nll_data& d, const arma::vec& Xb,
                              const arma::vec& gamma, double* grad_beta,
                              double* grad_gamma) {
    const arma::uword Q = d.quad_nodes.n_elem;
    if (Q == 0) return 0.0;
    const arma::uword N = d.surv_time.n_elem;
    const arma::uword p = d.n_beta, q = d.n_gamma;
    const double r = d.r, inv_r = 1.0 / r, inv_r_m1 = 1.0 / r - 1.0;
    const bool want_grad = grad_beta != nullptr;
    const arma::mat& K = d.node_kernel;

    const double half = 0.5 * d.tau;
    arma::vec node_time(Q), node_wt(Q), node_sieve(Q);
    for (arma::uword j = 0; j < Q; ++j) {
        node_time[j] = (d.quad_nodes[j] + 1.0) * half;
        node_wt[j] = half * d.quad_weights[j];
        node_sieve[j] = arma::dot(d.basis_quad.row(j), gamma);
    }

    arma::vec S(Q, arma::fill::zeros);
    arma::mat T_beta, T_gamma, basis_quad_t;
    arma::vec x_k;
    if (want_grad) {
        T_beta.zeros(p, Q);
        T_gamma.zeros(q, Q);
        basis_quad_t = d.basis_quad.rows(0, Q - 1).t();
        x_k.set_size(p);
    }

    for (arma::uword k = 0; k < N; ++k) {
        const double T_k = d.surv_time[k];
        const bool column_exists = k < K.n_cols;
        bool row_read = false;
        double xb_k = 0.0;
        for (arma::uword j = 0; j < Q; ++j) {
            if (!(T_k > node_time[j])) continue;
            if (!column_exists || j >= K.n_rows) missing_kernel_entry(K, j, k);
            const double K_jk = K.at(j, k);
            if (K_jk == 0.0) continue;
            if (!row_read) {
                if (k >= d.cov_design.n_rows) missing_row(d.cov_design, k);
                xb_k = Xb[k];
                if (want_grad)
                    for (arma::uword c = 0; c < p; ++c) x_k[c] = d.cov_design.at(k, c);
                row_read = true;
            }
            const double u = xb_k + node_sieve[j];
            double g, dg;
            if (r != 0.0) {
                const double t = u * r + 1.0;
                if (t <= 0.0) {
                    g = hazard_floor;
                    dg = 0.0;
                } else {
                    g = std::pow(t, inv_r);
                    dg = want_grad ? std::pow(t, inv_r_m1) : 0.0;
                }
            } else {
                g = std::exp(u);
                dg = g;
            }
            S[j] += g * K_jk;
            if (want_grad) {
                const double kd = K_jk * dg;
                double* tb = T_beta.colptr(j);
                for (arma::uword c = 0; c < p; ++c) tb[c] += kd * x_k[c];
                double* tg = T_gamma.colptr(j);
                const double* bq = basis_quad_t.colptr(j);
                for (arma::uword c = 0; c < q; ++c) tg[c] += kd * bq[c];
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
    // A negative total fails here as the standard container reports it.
    std::vector<double> theta(static_cast<std::size_t>(
        static_cast<long long>(n_beta) + n_gamma));
    const arma::mat no_constraints;
    const nll_data d{n_subject,  n_beta,       n_gamma,     r,
                     bandwidth,  cov_design,   basis_event, surv_time,
                     aux_values, event_indicator, event_weight, quad_nodes,
                     quad_weights, tau,        basis_quad,  node_kernel,
                     no_constraints};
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
