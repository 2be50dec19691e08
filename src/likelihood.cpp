// likelihood.cpp: the objective and gradient of the kernel-weighted sieve
// likelihood and its constrained SLSQP fit (likelihood.h).

#include "likelihood.h"

#include <nloptrAPI.h>

#include <algorithm>
#include <exception>

// A view of `len` parameters starting at `offset` in the optimizer's array,
// without copying. The array may be null when there are no parameters.
static const arma::vec param_view(const double* x, arma::uword offset, arma::uword len) {
    if (len == 0 || x == nullptr) return arma::vec();
    return arma::vec(const_cast<double*>(x) + offset, len, false, true);
}

void check_likelihood_inputs(const likelihood_data& d) {
    theta_length(d.n_beta, d.n_gamma);
    check_count("n_beta", d.n_beta);
    check_count("n_gamma", d.n_gamma);
    check_record_vectors(d.rec);
    check_quadrature(d.quad);
    // The event part reads the linear predictor of every event record. When the
    // two design matrices agree in rows but stop short of an event record,
    // that read would fall outside them. (Unequal row counts fail in the
    // product itself, and censored records beyond the rows fail when the
    // integral reaches them.)
    const arma::uword N = d.rec.N(), rows = d.rec.cov_design.n_rows;
    if (rows == d.basis_event.n_rows && rows < N) {
        for (arma::uword i = rows; i < N; ++i) {
            if (d.rec.is_event(i))
                Rcpp::stop("'cov_design' and 'basis_event' have %u rows; expected %u "
                           "(one per record; record %u is an event record)",
                           rows, N, i + 1);
        }
    }
}

integral_pairs list_integral_pairs(const likelihood_data& d) {
    const arma::uword Q = d.quad.size(), N = d.rec.N();
    const arma::mat& K = d.node_kernel;
    std::vector<double> node_time(Q);
    for (arma::uword j = 0; j < Q; ++j) node_time[j] = d.quad.time(j);

    integral_pairs pairs;
    if (Q == 0) return pairs;
    // The kernel is read record by record, down its columns; the pairs are
    // then laid out node by node, each node's records still ascending.
    std::vector<arma::uword> node_of;
    std::vector<arma::uword> record_of;
    std::vector<double> kernel_of;
    pairs.first.assign(Q + 1, 0);
    for (arma::uword k = 0; k < N; ++k) {
        const double T_k = d.rec.surv_time[k];
        const std::size_t before = node_of.size();
        for (arma::uword j = 0; j < Q; ++j) {
            if (!(T_k > node_time[j])) continue;  // strict; NaN is never at risk
            if (k >= K.n_cols || j >= K.n_rows) raise_missing_element(K, j, k);
            const double K_jk = K.at(j, k);
            if (K_jk == 0.0) continue;            // NaN is kept
            node_of.push_back(j);
            kernel_of.push_back(K_jk);
            ++pairs.first[j + 1];
        }
        if (node_of.size() > before) {
            if (k >= d.rec.cov_design.n_rows) raise_missing_row(d.rec.cov_design, k);
            record_of.insert(record_of.end(), node_of.size() - before, k);
        }
    }
    for (arma::uword j = 0; j < Q; ++j) pairs.first[j + 1] += pairs.first[j];
    std::vector<std::size_t> next(pairs.first.begin(), pairs.first.end() - 1);
    pairs.record.resize(node_of.size());
    pairs.kernel.resize(node_of.size());
    for (std::size_t e = 0; e < node_of.size(); ++e) {
        const std::size_t at = next[node_of[e]]++;
        pairs.record[at] = record_of[e];
        pairs.kernel[at] = kernel_of[e];
    }
    pairs.listed = true;
    return pairs;
}

// The workspace of a fit: the design and the basis transposed, so that an
// evaluation reads a record's row contiguously. Nothing here can fail; the
// checks stay with the reads of the evaluation.
static void prepare_workspace(likelihood_workspace& ws, const likelihood_data& d) {
    if (ws.prepared) return;
    ws.Xt = d.rec.cov_design.t();
    ws.Bt = d.basis_event.t();
    ws.events.clear();
    const arma::uword rows = std::min(d.rec.N(), std::min(d.rec.event_indicator.n_elem,
                                                           d.rec.event_weight.n_elem));
    for (arma::uword i = 0; i < rows; ++i)
        if (d.rec.is_event(i)) ws.events.push_back(i);
    ws.prepared = true;
}

// sum_c a_c x[c], taken as the reference matrix-vector product takes each
// element of A a: from 0, the columns in order, one product and one sum
// each.
static inline double row_times(const double* x, const double* a, arma::uword n) {
    double y = 0.0;
    for (arma::uword c = 0; c < n; ++c) y += a[c] * x[c];
    return y;
}

// The linear predictors of a factored evaluation. The integral reads x_k beta
// at every record; the sieve part B_i gamma enters only the event terms, so
// eta is formed at the event records alone, not at all N. The numbers are
// those of the library's products, element by element. A design whose shape
// does not match theta takes the library's products, which report it.
static bool factored_predictors(const likelihood_data& d, likelihood_workspace& ws,
                                const arma::vec& beta, const arma::vec& gamma) {
    const arma::uword N = d.rec.N(), p = d.n_beta, q = d.n_gamma;
    if (ws.Xt.n_rows != p || ws.Bt.n_rows != q || ws.Xt.n_cols != N || ws.Bt.n_cols != N)
        return false;
    ws.Xb.set_size(N);
    ws.eta.set_size(N);
    const double* Xt = ws.Xt.memptr();
    const double* Bt = ws.Bt.memptr();
    for (arma::uword k = 0; k < N; ++k) ws.Xb[k] = row_times(Xt + k * p, beta.memptr(), p);
    for (const arma::uword i : ws.events)
        ws.eta[i] = row_times(Bt + i * q, gamma.memptr(), q) + ws.Xb[i];
    return true;
}

// y[c] += a * x[c] for c < n: one product and one sum per element, as the
// sums are defined; the non-aliasing promise lets the compiler pair elements.
static inline void add_scaled(double* __restrict y, double a, const double* __restrict x,
                              arma::uword n) {
    arma::uword c = 0;
    for (; c + 1 < n; c += 2) {
        y[c] += a * x[c];
        y[c + 1] += a * x[c + 1];
    }
    if (c < n) y[c] += a * x[c];
}

// Four terms a_m x_m added to y in turn, each y[c] held in a register
// across the four: the same sums, in the same order, as four calls of
// add_scaled, without a trip through memory between consecutive terms.
static inline void add_scaled4(double* __restrict y, const double* a,
                               const double* x0, const double* x1, const double* x2,
                               const double* x3, arma::uword n) {
    for (arma::uword c = 0; c < n; ++c) {
        double t = y[c];
        t += a[0] * x0[c];
        t += a[1] * x1[c];
        t += a[2] * x2[c];
        t += a[3] * x3[c];
        y[c] = t;
    }
}

// Event part: E = sum of w_i log g_r(eta_i) over event records with a non-zero
// weight; with a gradient, the sums of w_i (g'/g)(eta_i) (x_i, Bev_i), formed
// in record order after the pass over the records that forms E.
static double event_loglik(const likelihood_data& d, likelihood_workspace& ws,
                           double* grad_beta, double* grad_gamma) {
    const arma::uword N = d.rec.N(), p = d.n_beta, q = d.n_gamma;
    double E = 0.0;
    const bool factored = d.factored && d.r == 0.0;
    ws.event_record.clear();
    ws.event_scale.clear();
    for (arma::uword i = 0; i < N; ++i) {
        if (!d.rec.is_event(i)) continue;
        const double w = d.rec.event_weight[i];
        const double e = ws.eta(i);
        // An exp underflow (or a power that rounds to 0) drops the value but
        // keeps the gradient term; a NaN link value adds nothing. A factored
        // evaluation takes log exp(eta) as eta where neither can fail.
        if (factored && std::abs(e) <= factor_bound) {
            E += w * e;
        } else {
            const double g = hazard_link(e, d.r);
            if (g > 0.0) E += w * std::log(g);
        }
        if (grad_beta != nullptr) {
            ws.event_record.push_back(i);
            ws.event_scale.push_back(w * event_factor(e, d.r));
        }
    }
    if (grad_beta == nullptr) return E;
    const std::size_t n = ws.event_record.size();
    const arma::uword* rec = ws.event_record.data();
    const double* wf = ws.event_scale.data();
    const double* Xt = ws.Xt.memptr();
    const double* Bt = ws.Bt.memptr();
    const arma::uword xr = ws.Xt.n_rows, br = ws.Bt.n_rows;
    std::size_t m = 0;
    for (; m + 4 <= n; m += 4) {
        add_scaled4(grad_beta, wf + m, Xt + rec[m] * xr, Xt + rec[m + 1] * xr,
                    Xt + rec[m + 2] * xr, Xt + rec[m + 3] * xr, p);
        add_scaled4(grad_gamma, wf + m, Bt + rec[m] * br, Bt + rec[m + 1] * br,
                    Bt + rec[m + 2] * br, Bt + rec[m + 3] * br, q);
    }
    for (; m < n; ++m) {
        add_scaled(grad_beta, wf[m], Xt + rec[m] * xr, p);
        add_scaled(grad_gamma, wf[m], Bt + rec[m] * br, q);
    }
    return E;
}

// The sums S_j, T_beta and T_gamma of every node with one link value per
// pair: the fixed routines' arithmetic, for any r.
static void exact_node_sums(const likelihood_data& d, const integral_pairs& pairs,
                            likelihood_workspace& ws, arma::uword p, arma::uword q,
                            bool want_grad) {
    const arma::uword Q = d.quad.size();
    const double r = d.r;
    const double* Xb = ws.Xb.memptr();
    const double* Xt = ws.Xt.memptr();
    const arma::uword x_rows = ws.Xt.n_rows;
    // Node by node: first the link (and, for r != 0, its derivative) at each
    // of the node's pairs, then its sums over them in record order, as a
    // node-by-node scan forms them; the library calls of the first pass no
    // longer force the second's running state out of the registers.
    for (arma::uword j = 0; j < Q; ++j) {
        const std::size_t first = pairs.first[j], n = pairs.first[j + 1] - first;
        const arma::uword* rec = pairs.record.data() + first;
        const double* K = pairs.kernel.data() + first;
        if (ws.g.size() < n) {
            ws.g.resize(n);
            ws.g_deriv.resize(n);
        }
        double* g = ws.g.data();
        double* g_deriv = ws.g_deriv.data();
        const double c = ws.node_sieve[j];
        if (r == 0.0) {
            for (std::size_t e = 0; e < n; ++e) g[e] = std::exp(Xb[rec[e]] + c);
        } else {
            for (std::size_t e = 0; e < n; ++e) {
                const double u = Xb[rec[e]] + c;
                g[e] = hazard_link(u, r);
                if (want_grad) g_deriv[e] = hazard_link_deriv(u, r);
            }
        }
        // S_j takes its terms in the loop that forms the gradient's, so that
        // its chain of additions overlaps theirs.
        double S_j = 0.0;
        if (!want_grad) {
            for (std::size_t e = 0; e < n; ++e) S_j += g[e] * K[e];
            ws.S[j] = S_j;
            continue;
        }
        const double* d_link = r == 0.0 ? g : g_deriv;
        double* T_beta = ws.T_beta.colptr(j);
        double* T_gamma = ws.T_gamma.colptr(j);
        const double* Bq_j = ws.Bq_t.colptr(j);
        double kd[4];
        std::size_t e = 0;
        for (; e + 4 <= n; e += 4) {
            for (int m = 0; m < 4; ++m) {
                S_j += g[e + m] * K[e + m];
                kd[m] = K[e + m] * d_link[e + m];
            }
            add_scaled4(T_beta, kd, Xt + rec[e] * x_rows, Xt + rec[e + 1] * x_rows,
                        Xt + rec[e + 2] * x_rows, Xt + rec[e + 3] * x_rows, p);
            add_scaled4(T_gamma, kd, Bq_j, Bq_j, Bq_j, Bq_j, q);
        }
        for (; e < n; ++e) {
            S_j += g[e] * K[e];
            const double kd_e = K[e] * d_link[e];
            add_scaled(T_beta, kd_e, Xt + rec[e] * x_rows, p);
            add_scaled(T_gamma, kd_e, Bq_j, q);
        }
        ws.S[j] = S_j;
    }
}

// The sums over the pairs of one node at r = 0: s = sum_k K_jk r_k and, for
// P > 0, t = sum_k K_jk r_k x_k (P = p columns), each a chain of additions
// in pair order from 0, as add_scaled() forms them.
template <int P>
struct node_chain {
    const arma::uword* rec;
    const double* K;
    std::size_t n;
    double s = 0.0;
    double t[P > 0 ? P : 1] = {};

    node_chain(const integral_pairs& pairs, arma::uword j)
        : rec(pairs.record.data() + pairs.first[j]), K(pairs.kernel.data() + pairs.first[j]),
          n(pairs.first[j + 1] - pairs.first[j]) {}

    inline void take(std::size_t e, const double* risk, const double* Xt) {
        const double kd = K[e] * risk[rec[e]];
        s += kd;
        const double* x = Xt + rec[e] * P;
        for (int c = 0; c < P; ++c) t[c] += kd * x[c];
    }
};

// The chains of nodes j and j + 1 advanced side by side: each node's sums
// keep their own order, so the numbers are those of one node after the
// other, but the two chains of additions overlap instead of each waiting on
// its own last sum.
template <int P>
static void two_node_sums(const integral_pairs& pairs, arma::uword j, const double* risk,
                          const double* Xt, likelihood_workspace& ws) {
    node_chain<P> a(pairs, j), b(pairs, j + 1);
    const std::size_t both = std::min(a.n, b.n);
    for (std::size_t e = 0; e < both; ++e) {
        a.take(e, risk, Xt);
        b.take(e, risk, Xt);
    }
    for (std::size_t e = both; e < a.n; ++e) a.take(e, risk, Xt);
    for (std::size_t e = both; e < b.n; ++e) b.take(e, risk, Xt);
    ws.S[j] = a.s;
    ws.S[j + 1] = b.s;
    for (int c = 0; c < P; ++c) {
        ws.T_beta.at(c, j) = a.t[c];
        ws.T_beta.at(c, j + 1) = b.t[c];
    }
}

template <int P>
static void chained_node_sums(const integral_pairs& pairs, arma::uword Q, const double* risk,
                              const double* Xt, likelihood_workspace& ws) {
    arma::uword j = 0;
    for (; j + 1 < Q; j += 2) two_node_sums<P>(pairs, j, risk, Xt, ws);
    if (j < Q) {
        node_chain<P> a(pairs, j);
        for (std::size_t e = 0; e < a.n; ++e) a.take(e, risk, Xt);
        ws.S[j] = a.s;
        for (int c = 0; c < P; ++c) ws.T_beta.at(c, j) = a.t[c];
    }
}

// The sums of a design wider than the chains hold in registers, node by node.
static void wide_node_sums(const integral_pairs& pairs, arma::uword Q, arma::uword p,
                           const double* risk, const double* Xt, likelihood_workspace& ws) {
    for (arma::uword j = 0; j < Q; ++j) {
        const std::size_t first = pairs.first[j], n = pairs.first[j + 1] - first;
        const arma::uword* rec = pairs.record.data() + first;
        const double* K = pairs.kernel.data() + first;
        double* T_beta = ws.T_beta.colptr(j);
        double s = 0.0;
        double kd[4];
        std::size_t e = 0;
        for (; e + 4 <= n; e += 4) {
            for (int m = 0; m < 4; ++m) {
                kd[m] = K[e + m] * risk[rec[e + m]];
                s += kd[m];
            }
            add_scaled4(T_beta, kd, Xt + rec[e] * p, Xt + rec[e + 1] * p, Xt + rec[e + 2] * p,
                        Xt + rec[e + 3] * p, p);
        }
        for (; e < n; ++e) {
            const double kd_e = K[e] * risk[rec[e]];
            s += kd_e;
            add_scaled(T_beta, kd_e, Xt + rec[e] * p, p);
        }
        ws.S[j] = s;
    }
}

// The same sums at r = 0 with exp(x_k beta + Bq_j gamma) taken as
// exp(x_k beta) e_j, e_j = exp(Bq_j gamma): one exponential per record and
// one per node. The node's factor e_j leaves the sums over its pairs,
//   S_j = e_j sum_k K_jk exp(x_k beta),  T_beta_j = e_j sum_k K_jk exp(x_k beta) x_k,
// and T_gamma_j = S_j Bq_j, so a pair costs p + 1 products instead of an
// exponential and p + q + 1.
static void factored_node_sums(const integral_pairs& pairs, likelihood_workspace& ws,
                               arma::uword Q, arma::uword p, arma::uword q, bool want_grad) {
    const arma::uword N = ws.Xb.n_elem;
    ws.exp_Xb.resize(N);
    for (arma::uword k = 0; k < N; ++k) ws.exp_Xb[k] = std::exp(ws.Xb[k]);
    const double* risk = ws.exp_Xb.data();
    const double* Xt = ws.Xt.memptr();
    switch (want_grad ? p : 0) {
        case 0: chained_node_sums<0>(pairs, Q, risk, Xt, ws); break;
        case 1: chained_node_sums<1>(pairs, Q, risk, Xt, ws); break;
        case 2: chained_node_sums<2>(pairs, Q, risk, Xt, ws); break;
        case 3: chained_node_sums<3>(pairs, Q, risk, Xt, ws); break;
        case 4: chained_node_sums<4>(pairs, Q, risk, Xt, ws); break;
        default: wide_node_sums(pairs, Q, p, risk, Xt, ws); break;
    }
    for (arma::uword j = 0; j < Q; ++j) {
        const double e_j = std::exp(ws.node_sieve[j]);
        const double S_j = e_j * ws.S[j];
        ws.S[j] = S_j;
        if (!want_grad) continue;
        double* T_beta = ws.T_beta.colptr(j);
        for (arma::uword c = 0; c < p; ++c) T_beta[c] *= e_j;
        double* T_gamma = ws.T_gamma.colptr(j);
        const double* Bq_j = ws.Bq_t.colptr(j);
        for (arma::uword c = 0; c < q; ++c) T_gamma[c] = S_j * Bq_j[c];
    }
}

// Integral part: I = sum_j a_j S_j with S_j = sum over records at risk at node
// time s_j (T_k > s_j strictly) of K_jk g_r(u_jk), u_jk = x_k beta + Bq_j gamma;
// with a gradient, the matching sums of a_j K_jk g_r'(u_jk) (x_k, Bq_j).
static double integral_hazard(const likelihood_data& d, integral_pairs& pairs,
                              likelihood_workspace& ws, const arma::vec& gamma,
                              double* grad_beta, double* grad_gamma) {
    const arma::uword Q = d.quad.size();
    if (Q == 0) return 0.0;
    const arma::uword p = d.n_beta, q = d.n_gamma;
    const double r = d.r;
    const bool want_grad = grad_beta != nullptr;

    ws.node_sieve.set_size(Q);
    for (arma::uword j = 0; j < Q; ++j) ws.node_sieve[j] = arma::dot(d.basis_quad.row(j), gamma);
    // A fit lists the pairs at its first evaluation, here, where a scan of the
    // kernel would first reach them; a single evaluation lists its own.
    if (!pairs.listed) pairs = list_integral_pairs(d);

    ws.S.zeros(Q);
    if (want_grad) {
        ws.T_beta.zeros(p, Q);
        ws.T_gamma.zeros(q, Q);
        if (ws.Bq_t.n_cols != Q) ws.Bq_t = d.basis_quad.rows(0, Q - 1).t();
    }

    if (d.factored && r == 0.0 && factors_in_range(ws.node_sieve.memptr(), Q) &&
        factors_in_range(ws.Xb.memptr(), ws.Xb.n_elem))
        factored_node_sums(pairs, ws, Q, p, q, want_grad);
    else
        exact_node_sums(d, pairs, ws, p, q, want_grad);

    double I = 0.0;
    for (arma::uword j = 0; j < Q; ++j) {
        const double a = d.quad.weight(j);
        I += ws.S[j] * a;
        if (want_grad) {
            for (arma::uword c = 0; c < p; ++c) grad_beta[c] += a * ws.T_beta.at(c, j);
            for (arma::uword c = 0; c < q; ++c) grad_gamma[c] += a * ws.T_gamma.at(c, j);
        }
    }
    return I;
}

double nll_obj(unsigned /* n */, const double* x, double* grad, void* data) {
    poll_interrupt();
    const nll_data& nd = *static_cast<const nll_data*>(data);
    const likelihood_data& d = *nd.lik;
    likelihood_workspace own_ws;
    likelihood_workspace& ws = nd.ws != nullptr ? *nd.ws : own_ws;
    integral_pairs own_pairs;
    integral_pairs& pairs = nd.pairs != nullptr ? *nd.pairs : own_pairs;
    prepare_workspace(ws, d);

    const arma::uword p = d.n_beta, q = d.n_gamma;
    const arma::vec beta = param_view(x, 0, p);
    const arma::vec gamma = param_view(x, p, q);
    if (!(d.factored && d.r == 0.0 && factored_predictors(d, ws, beta, gamma))) {
        ws.Zg = d.basis_event * gamma;
        ws.Xb = d.rec.cov_design * beta;
        ws.eta = ws.Zg + ws.Xb;
    }

    if (grad != nullptr) {
        ws.gE.assign(p + q, 0.0);
        ws.gI.assign(p + q, 0.0);
    }
    double* gE = grad != nullptr ? ws.gE.data() : nullptr;
    double* gI = grad != nullptr ? ws.gI.data() : nullptr;
    const double E = event_loglik(d, ws, gE, gE != nullptr ? gE + p : nullptr);
    const double I = integral_hazard(d, pairs, ws, gamma, gI, gI != nullptr ? gI + p : nullptr);

    const double n = static_cast<double>(d.n_subject);
    if (grad != nullptr)
        for (arma::uword m = 0; m < p + q; ++m) grad[m] = -(ws.gE[m] - ws.gI[m]) / n;
    return -(E - I) / n;
}

// ---------------------------------------------------------------------------
// Constrained fit
//
// SLSQP (NLopt, reached through the entry points nloptr registers) minimises
// nll_obj under linear constraints that keep the power link's base
// 1 + r (G_i theta) non-negative at caller-chosen design rows G_i (the rows of
// constraints.h).

constexpr double constraint_tol = 1e-8;
constexpr double restart_margin = 0.001;

// Constraint callback in NLopt's vector form, c_i(theta) <= 0. For r > 0
// (and a NaN r) c_i = -(G_i theta) - 1/r, i.e. 1 + r G_i theta >= 0. For
// r < 0 that same formula would demand 1 + r G_i theta <= 0 and push the fit
// into the floored region, so the sign is turned: c_i = G_i theta + 1/r.
static void ineq_constraints(unsigned m, double* result, unsigned n, const double* x,
                             double* grad, void* data) {
    const nll_data& nd = *static_cast<const nll_data*>(data);
    const arma::mat& G = *nd.constraints;
    const arma::uword p = nd.lik->n_beta, q = nd.lik->n_gamma;
    const double r = nd.lik->r;
    // A matrix narrower than theta fails on its first missing column, with
    // the library's own message.
    if (m > 0 && G.n_cols < p + q) raise_missing_element(G, 0, G.n_cols);
    const double sign = r < 0.0 ? 1.0 : -1.0;
    const double offset = sign * (1.0 / r);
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

static double guarded_objective(unsigned n, const double* x, double* grad, void* data) {
    slsqp_run& run = *static_cast<slsqp_run*>(data);
    try {
        return nll_obj(n, x, grad, &run.data);
    } catch (...) {
        stop_run(run);
        return HUGE_VAL;
    }
}

static void guarded_constraints(unsigned m, double* result, unsigned n, const double* x,
                                double* grad, void* data) {
    slsqp_run& run = *static_cast<slsqp_run*>(data);
    try {
        ineq_constraints(m, result, n, x, grad, &run.data);
    } catch (...) {
        stop_run(run);
        std::fill(result, result + m, HUGE_VAL);
    }
}

static fit_result run_slsqp(const nll_data& fit, const arma::mat& constraints,
                            const std::vector<double>& start, int maxeval, double xtol_rel) {
    const likelihood_data& d = *fit.lik;
    const std::size_t n = theta_length(d.n_beta, d.n_gamma);
    std::vector<double> x(n, 0.0);
    if (start.size() == n) x = start;

    nll_data this_run = fit;
    this_run.constraints = &constraints;
    slsqp_run run(this_run);
    run.opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(n));
    std::vector<double> tol;
    if (!(d.r == 0.0) && constraints.n_rows > 0) {
        tol.assign(constraints.n_rows, constraint_tol);
        nlopt_add_inequality_mconstraint(run.opt, constraints.n_rows, guarded_constraints, &run,
                                         tol.data());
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
static double smallest_event_base(const likelihood_data& d, const std::vector<double>& theta) {
    const arma::uword p = d.n_beta, q = d.n_gamma;
    const arma::vec beta = param_view(theta.data(), 0, p);
    const arma::vec gamma = param_view(theta.data(), p, q);
    const arma::vec Zg = d.basis_event * gamma;
    const arma::vec Xb = d.rec.cov_design * beta;
    const arma::vec eta = Zg + Xb;
    // Rows beyond the status or weight vectors carry no record.
    const arma::uword rows = std::min({eta.n_elem, d.rec.event_indicator.n_elem,
                                       d.rec.event_weight.n_elem});
    double M = arma::datum::inf;
    for (arma::uword i = 0; i < rows; ++i) {
        if (!d.rec.is_event(i)) continue;
        const double base = 1.0 + d.r * eta[i];
        if (base < M) M = base;  // false for NaN
    }
    return M;
}

fit_result fit_with_restart(const likelihood_data& d, const arma::mat& constr_mat,
                            const arma::mat& constr_extra, int maxeval, double xtol_rel,
                            integral_pairs pairs) {
    // The pairs and the transposed design do not change between runs or
    // evaluations.
    likelihood_workspace ws;
    const nll_data fit{&d, &constr_mat, &pairs, &ws};
    const std::vector<double> from_zero;
    fit_result fit1 = run_slsqp(fit, constr_mat, from_zero, maxeval, xtol_rel);
    if (d.r == 0.0 || constr_extra.n_rows == 0) return fit1;
    if (fit1.status >= 0 && smallest_event_base(d, fit1.solution) >= restart_margin)
        return fit1;

    const arma::mat stacked = arma::join_cols(constr_mat, constr_extra);
    const fit_result fit2 = run_slsqp(fit, stacked, from_zero, maxeval, xtol_rel);
    if (fit2.status < 0) return fit1;
    fit_result fit3 = run_slsqp(fit, constr_mat, fit2.solution, maxeval, xtol_rel);
    if (fit3.status >= 0 && (fit1.status < 0 || fit1.minimum >= fit3.minimum)) return fit3;
    return fit1;
}
