// barrier_relative.cpp: the interior-point fit of the kernel-weighted sieve
// likelihood that tarvex(method = "barrier") runs, stopping when its
// coefficients are as close to the maximum as the statistics need.
//
// The likelihood and its barrier are those of tarvex_barrier_fit()
// (barrier_fit.cpp): for theta = (beta, gamma), event terms v_i log g_r(eta_i)
// of the event records with a weight and integral terms -v_jk g_r(eta_jk) of
// each (quadrature node j, record k at risk there with a kernel weight);
// for a growing barrier parameter t damped Newton steps maximise
// F_t = t l(theta) + sum over the m terms of log(1 + r eta). What differs:
//
// Stopping. tarvex_barrier_fit() runs every centering to a fixed decrement
// of 1e-10 and stops at an absolute duality gap. On a likelihood divided by
// n those ask for far more digits than the data hold: its last centerings
// spend their whole Newton budget on rounding, and a gap tolerance right
// for one n is too loose or too tight for another. Here both tests are in
// standard errors. With I the information of l, n (dtheta)' I (dtheta) is a
// squared distance in standard-error units (each coefficient's own
// |dtheta_j| / SE_j is at most its square root). A centering stops when its
// Newton decrement, which bounds t (dtheta)' I (dtheta) to the centre, puts
// the centre within precision / 4 standard errors, or when rounding leaves
// no step that improves F_t. The centres of t, 10 t, 100 t, ... approach the
// maximum geometrically (by 1/10 per step where the path goes as 1/t), so
// the distance still to go is the last move times rho / (1 - rho), rho the
// ratio of the last two moves (never below 1/10); the fit stops when that is
// below `precision`. A duality-gap bound m / t below gap_tol stops it too.
//
// Start. theta starts at the best constant hazard (beta = 0, every gamma_k
// the level whose hazard is the events' weight over the weighted time at
// risk) and t at 10 m; each later centering starts where the last two
// centres extrapolate to, which leaves it a step or two.
//
// Evaluation. tarvex_barrier_fit() keeps one dense row [x_k, B_j] per
// integral term, so every Newton step costs (p + q)^2 per term. An integral
// term's linear predictor is x_k beta + B_j gamma: here a term is only its
// record, node and weight; x beta and B gamma are formed once per
// evaluation, and the Hessian is assembled blockwise from sums per record
// (beta-beta), per node (gamma-gamma) and per node of the records' rows
// (beta-gamma): p + 2 numbers per term instead of (p + q)^2. Derivative
// evaluations skip the value (the line search's accepted value serves), and
// the barrier's sum of logarithms is taken as the logarithm of a product.
//
// For r = 0 (exponential link) there is no barrier; one damped Newton
// maximisation of l runs until its decrement puts theta within precision
// standard errors of the maximum.
//
// Inputs are checked by the R caller (R/sieve.R), which builds them from
// one record table, and their sizes again by the routine sieve_barrier_fit
// (routines.cpp) that calls this module.

#include "barrier_relative.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

const double infinity = std::numeric_limits<double>::infinity();

constexpr double armijo_fraction = 0.25;
constexpr int max_halvings = 47;
constexpr double min_step = 1e-14;
constexpr double barrier_growth = 10.0;
constexpr int max_outer = 40;
constexpr long long newton_budget_factor = 60;

// The terms, built once: event terms as dense rows (there are few), integral
// terms as (record, node, weight), ordered by node.
struct sieve_terms {
    arma::mat event_rows;          // [x_i, Bev_i]
    arma::vec event_wt;            // w_i / n
    std::vector<arma::uword> record, node;
    std::vector<double> wt;        // a_j K_jk / n
    double size() const {
        return static_cast<double>(event_rows.n_rows + record.size());
    }
};

// o^e for o > 0, by multiplication when e is a small whole number (1/r and
// its neighbours for r = 1, 1/2, 1/3, ...), where pow() is many times slower.
inline double power(double o, double e) {
    if (e == 0.0) return 1.0;
    if (e == 1.0) return o;
    if (e == 2.0) return o * o;
    if (e == 3.0) return o * o * o;
    if (e == -1.0) return 1.0 / o;
    return std::pow(o, e);
}

// The sum of log(o) over many positive o, as the logarithm of their
// product: a log() only when the product has to be renormalised, instead of
// one per term. The product is kept as mantissa and binary exponent and
// stays within [1e-200, 1e200]; an o beyond [1e-100, 1e100] adds its own
// log, so that no multiplication can leave the range of doubles.
class log_sum {
public:
    void add(double o) {
        if (o < 1e-100 || o > 1e100) {
            direct += std::log(o);
            return;
        }
        product *= o;
        if (product < 1e-100 || product > 1e100) renormalise();
    }
    double total() {
        renormalise();
        return direct + std::log(product) + static_cast<double>(exponent) * std::log(2.0);
    }
private:
    double product = 1.0, direct = 0.0;
    long long exponent = 0;
    void renormalise() {
        int e = 0;
        product = std::frexp(product, &e);
        exponent += e;
    }
};

// What one evaluation yields: the value of F_t and, when asked, the
// gradient and Hessian of F_t, and separately the Hessian of l alone (the
// information that measures distances in standard errors).
struct evaluation {
    double value;
    arma::vec gradient;
    arma::mat hessian, lik_hessian;
};

class sieve_barrier {
public:
    sieve_barrier(const sieve_terms& terms, const arma::mat& cov_design,
                  const arma::mat& basis_quad, double r)
        : tt(terms), X(cov_design), Xt(cov_design.t()), Bq(basis_quad), r(r),
          p(cov_design.n_cols), q(basis_quad.n_cols) {}

    // l(theta) itself, term by term; -Inf outside the domain (r != 0).
    double log_likelihood(const arma::vec& theta) {
        xb = X * theta.head(p);
        cq = Bq * theta.tail(q);
        eta_event = tt.event_rows * theta;
        const double inv_r = r != 0.0 ? 1.0 / r : 0.0;
        double ll = 0.0;
        for (arma::uword i = 0; i < eta_event.n_elem; ++i) {
            const double eta = eta_event[i];
            if (r == 0.0) { ll += tt.event_wt[i] * eta; continue; }
            if (!(1.0 + r * eta > 0.0)) return -infinity;
            ll += tt.event_wt[i] * std::log1p(r * eta) * inv_r;
        }
        for (arma::uword k = 0; k < tt.record.size(); ++k) {
            const double eta = xb[tt.record[k]] + cq[tt.node[k]];
            if (r == 0.0) { ll -= tt.wt[k] * std::exp(eta); continue; }
            const double o = 1.0 + r * eta;
            if (!(o > 0.0)) return -infinity;
            ll -= tt.wt[k] * power(o, inv_r);
        }
        return ll;
    }

    // F_t at theta; -Inf when some term has 1 + r eta <= 0 (r != 0).
    // With `derivatives`, also the gradient and the Hessian of F_t, and with
    // `information` the Hessian of l alone.
    evaluation evaluate(const arma::vec& theta, double t, bool derivatives,
                        bool information = false) {
        evaluation ev;
        const arma::vec beta = theta.head(p), gamma = theta.tail(q);
        xb = X * beta;
        cq = Bq * gamma;
        eta_event = tt.event_rows * theta;
        const arma::uword n_event = eta_event.n_elem, n_int = tt.record.size();
        if (r != 0.0) {
            for (arma::uword i = 0; i < n_event; ++i)
                if (!(1.0 + r * eta_event[i] > 0.0)) return outside(ev);
            for (arma::uword k = 0; k < n_int; ++k)
                if (!(1.0 + r * (xb[tt.record[k]] + cq[tt.node[k]]) > 0.0)) return outside(ev);
        }
        if (derivatives) {
            c_event.set_size(n_event);
            h_event.set_size(n_event);
            l_event.set_size(n_event);
            g_record.zeros(X.n_rows);
            h_record.zeros(X.n_rows);
            l_record.zeros(X.n_rows);
            g_node.zeros(Bq.n_rows);
            h_node.zeros(Bq.n_rows);
            l_node.zeros(Bq.n_rows);
            s_node.zeros(p, Bq.n_rows);
            ls_node.zeros(p, Bq.n_rows);
        }
        const double inv_r = r != 0.0 ? 1.0 / r : 0.0, r_sq = r * r;
        double F = 0.0;
        log_sum logs;
        // Each term adds its value to F; its first derivative c and second
        // derivative h in eta (barrier included) and the likelihood's own
        // second derivative hl go to the sums the blocks are built from.
        for (arma::uword i = 0; i < n_event; ++i) {
            const double eta = eta_event[i], V = t * tt.event_wt[i];
            if (r != 0.0) {
                const double o = 1.0 + r * eta, o_sq = o * o;
                if (!derivatives) F += V * std::log1p(r * eta) * inv_r + std::log(o);
                if (derivatives) {
                    c_event[i] = V / o + r / o;
                    l_event[i] = -V * r / o_sq;
                    h_event[i] = l_event[i] - r_sq / o_sq;
                }
            } else {
                F += V * eta;
                if (derivatives) c_event[i] = V, h_event[i] = 0.0, l_event[i] = 0.0;
            }
        }
        for (arma::uword k = 0; k < n_int; ++k) {
            const arma::uword rec = tt.record[k], j = tt.node[k];
            const double eta = xb[rec] + cq[j], V = t * tt.wt[k];
            double c, h, hl;
            if (r != 0.0) {
                const double o = 1.0 + r * eta;
                const double o_m1 = power(o, inv_r - 1.0);
                if (!derivatives) {
                    F += -V * o_m1 * o;
                    logs.add(o);
                    continue;
                }
                hl = -V * (1.0 - r) * power(o, inv_r - 2.0);
                c = -V * o_m1 + r / o;
                h = hl - r_sq / (o * o);
            } else {
                const double intensity = std::exp(eta);
                F += -V * intensity;
                if (!derivatives) continue;
                c = h = hl = -V * intensity;
            }
            g_record[rec] += c;
            h_record[rec] += h;
            g_node[j] += c;
            h_node[j] += h;
            l_record[rec] += hl;
            l_node[j] += hl;
            const double* x = Xt.colptr(rec);
            double* s = s_node.colptr(j);
            for (arma::uword a = 0; a < p; ++a) s[a] += h * x[a];
            if (!information) continue;
            double* ls = ls_node.colptr(j);
            for (arma::uword a = 0; a < p; ++a) ls[a] += hl * x[a];
        }
        ev.value = F + logs.total();
        if (!derivatives) return ev;
        ev.gradient = tt.event_rows.t() * c_event;
        ev.gradient.head(p) += Xt * g_record;
        ev.gradient.tail(q) += Bq.t() * g_node;
        ev.hessian = assemble(h_event, h_record, h_node, s_node);
        if (information) ev.lik_hessian = assemble(l_event, l_record, l_node, ls_node);
        return ev;
    }

private:
    const sieve_terms& tt;
    const arma::mat& X;
    const arma::mat Xt;            // records as columns: x_k is contiguous
    const arma::mat& Bq;
    const double r;
    const arma::uword p, q;
    arma::vec xb, cq, eta_event;
    arma::vec c_event, h_event, l_event;
    arma::vec g_record, h_record, l_record, g_node, h_node, l_node;
    arma::mat s_node, ls_node;     // p x Q: sum over a node's terms of h x_k

    evaluation& outside(evaluation& ev) {
        ev.value = -infinity;
        return ev;
    }

    // sum h x x' over all terms, from the event rows and the per-record,
    // per-node sums of the integral terms.
    arma::mat assemble(const arma::vec& h_ev, const arma::vec& h_rec,
                       const arma::vec& h_nd, const arma::mat& s_nd) const {
        arma::mat H = tt.event_rows.t() * (tt.event_rows.each_col() % h_ev);
        H.submat(0, 0, p - 1, p - 1) += Xt * (X.each_col() % h_rec);
        const arma::mat cross = s_nd * Bq;                   // p x q
        H.submat(0, p, p - 1, p + q - 1) += cross;
        H.submat(p, 0, p + q - 1, p - 1) += cross.t();
        H.submat(p, p, p + q - 1, p + q - 1) += Bq.t() * (Bq.each_col() % h_nd);
        return H;
    }
};

// The metric of distances in standard errors: the information -H of l,
// with its eigenvalues taken in absolute value. For r <= 1 l is concave and
// this is -H itself; for r > 1 the integral terms are convex near the
// domain's edge and -H is indefinite there, while the size of the
// curvature still says how far a move is.
arma::mat curvature(const arma::mat& H) {
    arma::vec values;
    arma::mat vectors;
    if (!arma::eig_sym(values, vectors, -(H + H.t()) * 0.5)) return arma::abs(H);
    return vectors * arma::diagmat(arma::abs(values)) * vectors.t();
}

// Damped Newton maximisation of F_t from theta (updated in place) until half
// the squared Newton decrement is at most `tolerance`. Returns that last
// half decrement (NaN when the Hessian cannot be factorised); `centred`
// says whether it met the tolerance. A line search that cannot improve on F
// (rounding) ends the centering where it is.
double centre(sieve_barrier& fn, arma::vec& theta, double t, int max_newton,
              double tolerance, long long& newton_count, bool& centred) {
    centred = false;
    double decrement = infinity;
    arma::mat R;
    // F_t at theta: the first time from a value evaluation, then the value
    // the line search accepted, so that a derivative evaluation never
    // spends a logarithm on it.
    double value = fn.evaluate(theta, t, false).value;
    for (int k = 0; k < max_newton; ++k) {
        if (k % 20 == 0) Rcpp::checkUserInterrupt();
        evaluation ev = fn.evaluate(theta, t, true);
        ev.value = value;
        const arma::mat A = -(ev.hessian + ev.hessian.t()) * 0.5;
        if (!shifted_cholesky(A, R)) return std::numeric_limits<double>::quiet_NaN();
        const arma::vec y = arma::solve(arma::trimatl(R.t()), ev.gradient,
                                        arma::solve_opts::fast);
        const arma::vec step = arma::solve(arma::trimatu(R), y, arma::solve_opts::fast);
        const double lambda_sq = arma::dot(ev.gradient, step);
        ++newton_count;
        decrement = 0.5 * lambda_sq;
        if (decrement <= tolerance) {
            centred = true;
            return decrement;
        }
        double s = 1.0, trial = -infinity;
        bool accepted = false;
        for (int h = 0; h <= max_halvings && !accepted; ++h) {
            if (h > 0) s *= 0.5;
            trial = fn.evaluate(theta + s * step, t, false).value;
            accepted = trial >= ev.value + s * armijo_fraction * lambda_sq;
        }
        if (!accepted || s <= min_step) {
            // No step improves F_t: the decrement is below what F_t's
            // rounding can resolve, and theta is as centred as doubles allow.
            centred = lambda_sq <= 1e4 * std::numeric_limits<double>::epsilon() *
                                   std::abs(ev.value);
            return decrement;
        }
        theta += s * step;
        value = trial;
    }
    return decrement;
}

sieve_terms build_terms(int n_subject, double tau, const arma::mat& cov_design,
                        const arma::mat& basis_event, const arma::vec& event_indicator,
                        const arma::vec& event_weight, const arma::vec& quad_weights,
                        const integral_pairs& pairs) {
    const arma::uword N = event_indicator.n_elem, Q = quad_weights.n_elem;
    const double n = static_cast<double>(n_subject);
    sieve_terms tt;
    std::vector<arma::uword> events;
    std::vector<double> weights;
    for (arma::uword i = 0; i < N; ++i) {
        if (event_indicator[i] != 1.0 || event_weight[i] == 0.0) continue;
        events.push_back(i);
        weights.push_back(event_weight[i] / n);
    }
    const arma::uvec rows(events);
    tt.event_rows = arma::join_rows(cov_design.rows(rows), basis_event.rows(rows));
    tt.event_wt = arma::vec(weights);
    const std::size_t n_pairs = pairs.record.size();
    tt.record.reserve(n_pairs);
    tt.node.reserve(n_pairs);
    tt.wt.reserve(n_pairs);
    for (arma::uword j = 0; j < Q; ++j) {
        const double node_wt = (tau * 0.5) * quad_weights[j];
        for (std::size_t e = pairs.first[j]; e < pairs.first[j + 1]; ++e) {
            tt.record.push_back(pairs.record[e]);
            tt.node.push_back(j);
            tt.wt.push_back(node_wt * pairs.kernel[e] / n);
        }
    }
    return tt;
}

}  // namespace

barrier_result relative_barrier_fit(int n_subject, double r, double tau,
                                    const arma::mat& cov_design, const arma::mat& basis_event,
                                    const arma::vec& surv_time, const arma::vec& event_indicator,
                                    const arma::vec& event_weight, const arma::vec& quad_nodes,
                                    const arma::vec& quad_weights, const arma::mat& basis_quad,
                                    const integral_pairs& pairs, int max_newton, double gap_tol,
                                    double precision) {
    const sieve_terms tt = build_terms(n_subject, tau, cov_design, basis_event,
                                       event_indicator, event_weight, quad_weights, pairs);
    sieve_barrier fn(tt, cov_design, basis_quad, r);
    const double n = static_cast<double>(n_subject);
    const arma::uword width = cov_design.n_cols + basis_quad.n_cols;

    // Start at the best constant hazard: beta = 0 and every gamma_k = c
    // with g_r(c) = a / b, a the events' weight and b the weighted time at
    // risk (the basis sums to one). Inside the domain for every r, and
    // usually near the maximum, which spares the first centering most of
    // its damped steps.
    arma::vec theta(width, arma::fill::zeros);
    const double a = arma::accu(tt.event_wt);
    double b = 0.0;
    for (double w : tt.wt) b += w;
    if (a > 0.0 && b > 0.0 && std::isfinite(a / b)) {
        const double level = r == 0.0 ? std::log(a / b) : (std::pow(a / b, r) - 1.0) / r;
        if (std::isfinite(level)) theta.tail(basis_quad.n_cols).fill(level);
    }
    long long newton_count = 0;
    const long long newton_budget = newton_budget_factor * std::max(max_newton, 1);
    int outer = 0, status = -1;
    double m = 0.0, gap = 0.0;
    bool centred = false;
    if (r == 0.0) {
        // d^2 = n lambda^2 at t = 1.
        const double v = centre(fn, theta, 1.0, max_newton, 0.5 * precision * precision / n,
                                newton_count, centred);
        status = std::isfinite(v) && centred ? 1 : -1;
    } else {
        m = tt.size();
        double t = 10.0 * std::max(m, 1.0);
        arma::vec previous = theta;
        double last_move = infinity;
        for (;;) {
            ++outer;
            // The centre within precision / 4 standard errors: t d^2 / n <= lambda^2.
            const double quarter = 0.25 * precision;
            const double v = centre(fn, theta, t, max_newton,
                                    0.5 * quarter * quarter * t / n, newton_count, centred);
            gap = m / t;
            if (!std::isfinite(v)) break;
            // The gap bound m / t holds at a centre only.
            if (centred && gap_tol > gap) {
                status = 1;
                break;
            }
            if (newton_count >= newton_budget || outer >= max_outer) break;
            // How far the centre moved, in standard errors, and how far it has
            // left to go: the moves shrink geometrically, by 1 / growth where
            // the path approaches the maximum as 1/t (an interior maximum, or
            // linear constraints that hold it), more slowly where a convex
            // term meets the domain's edge (r > 1). The ratio of the last two
            // moves, never taken below 1 / growth, gives the distance left.
            const arma::vec move = theta - previous;
            const arma::mat info = fn.evaluate(theta, t, true, true).lik_hessian / t;
            const double d = std::sqrt(n * arma::dot(move, curvature(info) * move));
            if (outer > 2 && centred) {
                const double ratio = std::max(d / last_move, 1.0 / barrier_growth);
                if (ratio < 1.0 && d * ratio / (1.0 - ratio) <= precision) {
                    status = 1;
                    break;
                }
            }
            last_move = d;
            // The next centre, from the 1/t approach of the central path:
            // theta(t') - theta(t) is about (theta(t) - theta(t / growth)) /
            // growth. Starting there saves most of the centering's steps; a
            // start outside the domain falls back to theta(t).
            const arma::vec guess = theta + move / barrier_growth;
            previous = theta;
            t *= barrier_growth;
            if (outer > 1 && std::isfinite(fn.evaluate(guess, t, false).value)) theta = guess;
        }
    }

    barrier_result out;
    out.status = status;
    out.minimum = -fn.log_likelihood(theta);
    out.theta = theta;
    out.newton_iterations = newton_count;
    out.outer_iterations = outer;
    out.duality_gap = gap;
    out.n_constraints = m;
    return out;
}
