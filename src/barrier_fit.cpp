// barrier_fit.cpp: the kernel-weighted sieve likelihood fitted by a
// logarithmic-barrier interior-point method (barrier_fit.h).
//
// Every event record and every (node, record at risk) pair becomes one term
// row x of a table built once, with weight v (w_i / n, resp. a_j K_jk / n):
//   l(theta) = sum_event v log g_r(x theta) - sum_integral v g_r(x theta).
// For r != 0 each term needs 1 + r x theta > 0. Instead of flooring the link
// there (as the SLSQP objective does) the fit keeps every term strictly
// inside the domain with a logarithmic barrier: for t = m, 10 m, 100 m, ...
// it maximises t l(theta) + sum over all m terms of log(1 + r x theta) by
// damped Newton steps (centering), until the duality-gap bound m / t falls
// below gap_tol. For r = 0 (exponential link) nothing is constrained and one
// Newton maximisation of l is run.
//
// Design rows are read only for the terms that need them, so a matrix that
// is too short fails with the linear-algebra library's own message when a
// term reaches it.

#include "barrier_fit.h"

#include <limits>

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// Line-search constants: sufficient-increase fraction, number of halvings and
// the step below which a halved step counts as no progress.
constexpr double armijo_fraction = 0.25;
constexpr int max_halvings = 47;
constexpr double min_step = 1e-14;

// Centering tolerances on half the squared Newton decrement, and the bound on
// the last decrement for the r = 0 fit to count as converged.
constexpr double barrier_tolerance = 1e-10;
constexpr double exp_link_tolerance = 1e-12;
constexpr double exp_link_success = 1e-10;

// The whole fit may take this many Newton steps per allowed centering step.
constexpr long long newton_budget_factor = 60;

// The terms of the log-likelihood, one row of [covariates, basis] per term.
struct term_table {
    arma::mat event_rows;       // [x_i, Bev_i] for event records, ascending i
    arma::vec event_wt;         // v_i = w_i / n
    arma::mat integral_rows;    // [x_k, Bq_j], node-major, records ascending
    arma::vec integral_wt;      // v_jk = a_j K_jk / n
    double size() const {       // m, the number of barrier terms
        return static_cast<double>(event_rows.n_rows + integral_rows.n_rows);
    }
};

// Raises the library's own size error for a term row of the wrong width.
[[noreturn]] void width_mismatch(const arma::mat& left, arma::uword i,
                                 const arma::mat& right, arma::uword j,
                                 arma::uword width) {
    arma::mat row(1, width);
    row.row(0) = arma::join_rows(left.row(i), right.row(j));
    throw std::logic_error("unreachable");
}

// Checks that the term row [row i of left, row j of right] exists and has
// `width` entries, failing as the checked copy of that row would.
void require_term_row(const arma::mat& left, arma::uword i,
                      const arma::mat& right, arma::uword j, arma::uword width,
                      bool first) {
    if (i >= left.n_rows) raise_missing_row(left, i);
    if (j >= right.n_rows) raise_missing_row(right, j);
    if (first && left.n_cols + right.n_cols != width)
        width_mismatch(left, i, right, j, width);
}

// Fills rows[n, ] = [left[left_index[n], ], right[right_index[n], ]], one
// column at a time so that both reads and writes run down columns.
void gather_rows(arma::mat& rows, const arma::mat& left,
                 const std::vector<arma::uword>& left_index,
                 const arma::mat& right,
                 const std::vector<arma::uword>& right_index,
                 arma::uword width) {
    const arma::uword n = left_index.size();
    rows.set_size(n, width);
    if (n == 0) return;
    for (arma::uword c = 0; c < left.n_cols; ++c) {
        const double* src = left.colptr(c);
        double* dst = rows.colptr(c);
        for (arma::uword e = 0; e < n; ++e) dst[e] = src[left_index[e]];
    }
    for (arma::uword c = 0; c < right.n_cols; ++c) {
        const double* src = right.colptr(c);
        double* dst = rows.colptr(left.n_cols + c);
        for (arma::uword e = 0; e < n; ++e) dst[e] = src[right_index[e]];
    }
}

// The term table: event rows for the records with status exactly 1 and a
// non-zero (or NaN) weight; integral rows for each node (outer) and each
// record at risk there (surv_time strictly after the node time) with a
// non-zero (or NaN) kernel entry. Built once; every evaluation reuses it.
term_table build_term_table(const likelihood_data& d, arma::uword width) {
    const arma::mat& cov_design = d.rec.cov_design;
    const arma::mat& node_kernel = d.node_kernel;
    const arma::uword N = d.rec.N(), Q = d.quad.size();
    const double n = static_cast<double>(d.n_subject);
    term_table tt;

    std::vector<arma::uword> records;
    std::vector<double> weights;
    for (arma::uword i = 0; i < N; ++i) {
        if (!d.rec.is_event(i)) continue;
        const double w = d.rec.event_weight[i];
        require_term_row(cov_design, i, d.basis_event, i, width, records.empty());
        records.push_back(i);
        weights.push_back(w / n);
    }
    gather_rows(tt.event_rows, cov_design, records, d.basis_event, records, width);
    tt.event_wt = arma::vec(weights);

    records.clear();
    weights.clear();
    std::vector<arma::uword> nodes;
    const arma::uword K_rows = node_kernel.n_rows, K_cols = node_kernel.n_cols;
    for (arma::uword j = 0; j < Q; ++j) {
        const double node_time = d.quad.time(j);
        const double node_wt = d.quad.weight(j);
        for (arma::uword k = 0; k < N; ++k) {
            if (!(d.rec.surv_time[k] > node_time)) continue;
            if (j >= K_rows || k >= K_cols) raise_missing_element(node_kernel, j, k);
            const double K = node_kernel.at(j, k);
            if (K == 0.0) continue;
            require_term_row(cov_design, k, d.basis_quad, j, width, records.empty());
            records.push_back(k);
            nodes.push_back(j);
            weights.push_back(node_wt * K / n);
        }
    }
    gather_rows(tt.integral_rows, cov_design, records, d.basis_quad, nodes, width);
    tt.integral_wt = arma::vec(weights);
    return tt;
}

// True when some term has 1 + r eta <= 0, i.e. lies outside the domain of the
// power link.
bool outside_domain(const arma::vec& eta, double r) {
    const double* e = eta.memptr();
    for (arma::uword i = 0; i < eta.n_elem; ++i)
        if (1.0 + r * e[i] <= 0.0) return true;
    return false;
}

// Scratch space of one fit, reused by every evaluation so that neither the
// Newton steps nor the line search allocate per call.
struct barrier_workspace {
    arma::vec eta_event, eta_integral;          // linear predictors of the terms
    arma::vec c_event, h_event;                 // first and second derivatives
    arma::vec c_integral, h_integral;           //   of each term in eta
    arma::mat scaled_event, scaled_integral;    // term rows scaled by h
    arma::vec gradient;                         // of F_t in theta
    arma::mat hessian;
};

// Barrier objective F_t (maximised). For r != 0,
//   F_t = t l(theta) + sum over all terms of log(o),  o = 1 + r x theta,
// and -Inf as soon as one term has o <= 0; for r = 0, F_t = t l(theta).
// With `derivatives`, also its gradient sum c x and Hessian sum h x'x into
// the workspace, assembled from per-term coefficients by two transposed
// products and two row-scaled cross-products. The domain is tested before any
// logarithm or power, so a line-search trial outside it costs the two
// products only. Outside the domain no derivative is formed; they are set to
// NaN so that a caller can never mistake stale ones for current.
double barrier_objective(const term_table& tt, const arma::vec& theta, double r,
                         double t, bool derivatives, barrier_workspace& ws) {
    ws.eta_event = tt.event_rows * theta;
    ws.eta_integral = tt.integral_rows * theta;
    const double* eta_event = ws.eta_event.memptr();
    const double* eta_integral = ws.eta_integral.memptr();
    const arma::uword n_event = ws.eta_event.n_elem;
    const arma::uword n_integral = ws.eta_integral.n_elem;
    if (r != 0.0 && (outside_domain(ws.eta_event, r) || outside_domain(ws.eta_integral, r))) {
        if (derivatives) {
            ws.gradient.set_size(theta.n_elem);
            ws.gradient.fill(not_a_number);
            ws.hessian.set_size(theta.n_elem, theta.n_elem);
            ws.hessian.fill(not_a_number);
        }
        return -infinity;
    }
    double* c_event = nullptr;
    double* h_event = nullptr;
    double* c_integral = nullptr;
    double* h_integral = nullptr;
    if (derivatives) {
        ws.c_event.set_size(n_event);
        ws.h_event.set_size(n_event);
        ws.c_integral.set_size(n_integral);
        ws.h_integral.set_size(n_integral);
        c_event = ws.c_event.memptr();
        h_event = ws.h_event.memptr();
        c_integral = ws.c_integral.memptr();
        h_integral = ws.h_integral.memptr();
    }
    const double* event_wt = tt.event_wt.memptr();
    const double* integral_wt = tt.integral_wt.memptr();

    double F = 0.0;
    if (r != 0.0) {
        const double inv_r = 1.0 / r, inv_r_m1 = 1.0 / r - 1.0,
                     inv_r_m2 = 1.0 / r - 2.0, r_sq = r * r;
        for (arma::uword i = 0; i < n_event; ++i) {
            const double eta = eta_event[i], o = 1.0 + r * eta;
            const double V = t * event_wt[i];
            F += V * std::log1p(r * eta) / r + std::log(o);
            if (derivatives) {
                const double o_sq = o * o;
                c_event[i] = V / o + r / o;
                h_event[i] = V * (-r / o_sq) - r_sq / o_sq;
            }
        }
        for (arma::uword k = 0; k < n_integral; ++k) {
            const double o = 1.0 + r * eta_integral[k];
            const double V = t * integral_wt[k];
            F += -V * base_power(o, inv_r) + std::log(o);
            if (derivatives) {
                const double o_sq = o * o;
                c_integral[k] = -V * base_power(o, inv_r_m1) + r / o;
                h_integral[k] = (1.0 - r) * base_power(o, inv_r_m2) * (-V) - r_sq / o_sq;
            }
        }
    } else {
        for (arma::uword i = 0; i < n_event; ++i) {
            const double V = t * event_wt[i];
            F += V * eta_event[i];
            if (derivatives) {
                c_event[i] = V;
                h_event[i] = 0.0;
            }
        }
        for (arma::uword k = 0; k < n_integral; ++k) {
            const double V = t * integral_wt[k];
            const double intensity = std::exp(eta_integral[k]);
            F += -V * intensity;
            if (derivatives) {
                c_integral[k] = -V * intensity;
                h_integral[k] = -V * intensity;
            }
        }
    }

    if (derivatives) {
        ws.gradient = tt.event_rows.t() * ws.c_event +
                      tt.integral_rows.t() * ws.c_integral;
        ws.scaled_event = tt.event_rows.each_col() % ws.h_event;
        ws.scaled_integral = tt.integral_rows.each_col() % ws.h_integral;
        ws.hessian = tt.event_rows.t() * ws.scaled_event +
                     tt.integral_rows.t() * ws.scaled_integral;
    }
    return F;
}

}  // namespace

// Upper Cholesky factor R with R'R = A + delta I for the first shift in
// 0, delta_0 = 1e-10 max(1, max |A_ij|), 10 delta_0, 100 delta_0, ... that
// factorises. A finite symmetric A always factorises once delta exceeds its
// most negative eigenvalue, long before delta overflows; a matrix with a
// non-finite entry never does, so the shift would grow for ever. Both that
// matrix and a shift that overflows end the search with false.
bool shifted_cholesky(const arma::mat& A, arma::mat& R) {
    if (!A.is_finite()) return false;
    if (arma::chol(R, A)) return true;
    double delta = 1e-10 * std::max(1.0, arma::abs(A).max());
    arma::mat shifted;
    while (std::isfinite(delta)) {
        shifted = A;
        shifted.diag() += delta;
        if (arma::chol(R, shifted)) return true;
        delta *= 10.0;
    }
    return false;
}

namespace {

// Damped Newton maximisation of F_t from theta (updated in place). Returns
// half the last squared Newton decrement: at most `tolerance` when the
// centering converged, larger when it ran out of steps or its line search
// stalled, +Inf when no step was allowed, and NaN when the Hessian could not
// be factorised at any finite shift (a non-finite Hessian). Counts every
// Newton direction it computes in `newton_count`.
double newton_centering(arma::vec& theta, const term_table& tt, double r,
                        double t, int max_newton, double tolerance,
                        long long& newton_count) {
    if (max_newton < 1) return infinity;
    barrier_workspace ws;
    arma::mat neg_hessian, A, R;
    arma::vec trial;
    double decrement = infinity;
    for (int k = 0; k < max_newton; ++k) {
        if (k % 20 == 0) poll_interrupt();
        const double F = barrier_objective(tt, theta, r, t, true, ws);
        neg_hessian = -ws.hessian;
        A = (neg_hessian + neg_hessian.t()) * 0.5;
        if (!shifted_cholesky(A, R)) return not_a_number;

        // Newton direction (A + delta I)^{-1} g by two triangular solves. A
        // Cholesky factor has a positive diagonal, so the solves succeed
        // without a condition estimate, which would reject badly scaled but
        // solvable systems and the empty one (no parameters).
        const arma::vec y = arma::solve(arma::trimatl(R.t()), ws.gradient,
                                        arma::solve_opts::fast);
        const arma::vec step = arma::solve(arma::trimatu(R), y,
                                           arma::solve_opts::fast);
        const double lambda_sq = arma::dot(ws.gradient, step);
        ++newton_count;
        decrement = lambda_sq * 0.5;
        if (tolerance >= decrement) return decrement;

        // Backtracking on the value alone; a trial point outside the domain
        // has F_t = -Inf and is never accepted.
        double s = 1.0;
        trial = theta + s * step;
        bool accepted = barrier_objective(tt, trial, r, t, false, ws) >=
                        F + armijo_fraction * lambda_sq;
        if (!accepted) {
            for (int h = 0; h < max_halvings && !accepted; ++h) {
                s *= 0.5;
                trial = theta + s * step;
                accepted = barrier_objective(tt, trial, r, t, false, ws) >=
                           F + (s * armijo_fraction) * lambda_sq;
            }
            if (!accepted || s <= min_step) return decrement;
        }
        theta += s * step;
    }
    return decrement;
}

// Scaled log-likelihood l(theta) over the term table, event terms first; for
// r != 0 the first term outside the domain makes it -Inf.
double scaled_loglik(const term_table& tt, const arma::vec& theta, double r) {
    const arma::vec eta_event = tt.event_rows * theta;
    const arma::vec eta_integral = tt.integral_rows * theta;
    double ll = 0.0;
    if (r != 0.0) {
        const double inv_r = 1.0 / r;
        for (arma::uword i = 0; i < eta_event.n_elem; ++i) {
            const double eta = eta_event[i];
            if (1.0 + r * eta <= 0.0) return -infinity;
            ll += tt.event_wt[i] * (std::log1p(r * eta) / r);
        }
        for (arma::uword k = 0; k < eta_integral.n_elem; ++k) {
            const double o = 1.0 + r * eta_integral[k];
            if (o <= 0.0) return -infinity;
            ll -= tt.integral_wt[k] * base_power(o, inv_r);
        }
    } else {
        for (arma::uword i = 0; i < eta_event.n_elem; ++i)
            ll += tt.event_wt[i] * eta_event[i];
        for (arma::uword k = 0; k < eta_integral.n_elem; ++k)
            ll -= tt.integral_wt[k] * std::exp(eta_integral[k]);
    }
    return ll;
}

}  // namespace

barrier_result barrier_fit(const likelihood_data& d, int max_newton, double gap_tol) {
    const arma::uword width =
        static_cast<arma::uword>(d.n_beta) + static_cast<arma::uword>(d.n_gamma);
    const term_table tt = build_term_table(d, width);

    barrier_result out{-1, 0.0, arma::vec(width, arma::fill::zeros), 0, 0, 0.0, 0.0};
    const double r = d.r;
    if (r != 0.0) {
        const double m = tt.size();
        out.n_constraints = m;
        const long long newton_budget = newton_budget_factor * max_newton;
        double t = m > 1.0 ? m : 1.0;
        for (;;) {
            ++out.outer_iterations;
            const double v = newton_centering(out.theta, tt, r, t, max_newton,
                                              barrier_tolerance, out.newton_iterations);
            out.duality_gap = m / t;
            if (!std::isfinite(v)) { out.status = -1; break; }
            if (out.newton_iterations >= newton_budget) { out.status = -1; break; }
            if (gap_tol > out.duality_gap) { out.status = 1; break; }
            t *= 10.0;
        }
    } else {
        const double v = newton_centering(out.theta, tt, 0.0, 1.0, max_newton,
                                          exp_link_tolerance, out.newton_iterations);
        out.status = v <= exp_link_success ? 1 : -1;
    }
    out.minimum = -scaled_loglik(tt, out.theta, r);
    return out;
}
