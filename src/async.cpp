// async.cpp: pairing, kernel-weighted accumulation and the estimating-equation
// solver of the asynchronous longitudinal regression (async.h).

#include "async.h"

#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// Pairing

async_pairs pair_observations(const Rcpp::IntegerVector& resp_subject,
                              const Rcpp::NumericVector& resp_time,
                              const Rcpp::NumericVector& cov_time,
                              const Rcpp::IntegerVector& cov_start,
                              const Rcpp::IntegerVector& cov_end, double bandwidth,
                              double lag_lower, double lag_upper) {
    const R_xlen_t n = resp_time.size();
    const R_xlen_t G = cov_start.size();
    const int* subject = resp_subject.begin();
    const double* t_resp = resp_time.begin();
    const double* t_cov = cov_time.begin();
    const int* start = cov_start.begin();
    const int* end = cov_end.begin();

    async_pairs pairs;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i % 1000 == 0) poll_interrupt();
        const int g = subject[i];
        if (g == NA_INTEGER || g < 0 || g >= G) continue;
        for (int k = start[g]; k < end[g]; ++k) {
            const double z = (t_resp[i] - t_cov[k]) / bandwidth;
            if (lag_lower > z || z > lag_upper) continue;
            pairs.j.push_back(static_cast<int>(i));
            pairs.k.push_back(k);
            pairs.z.push_back(z);
        }
    }
    return pairs;
}

// ---------------------------------------------------------------------------
// Kernel-weighted accumulation

async_sums accumulate_pairs(const int* pair_resp, const int* pair_cov, arma::uword n_pairs,
                            const arma::vec& pair_weight, const arma::vec& resp_value,
                            int n_cov) {
    async_sums out{arma::vec(n_cov, arma::fill::zeros), arma::vec(n_cov, arma::fill::zeros), 0.0};
    for (arma::uword i = 0; i < n_pairs; ++i) {
        if (i % 100000 == 0) poll_interrupt();
        const int k = pair_cov[i];
        const double w = pair_weight[i];
        const double y = resp_value[pair_resp[i]];
        out.omega[k] += w;
        out.c[k] += w * y;
        out.sy2 += (w * y) * y;
    }
    return out;
}

async_sums accumulate_groups(const Rcpp::IntegerVector& resp_group, const arma::vec& resp_weight,
                             const arma::vec& resp_value, const Rcpp::IntegerVector& cov_group,
                             const arma::vec& cov_weight, int n_group) {
    const arma::uword n_resp = resp_group.size();
    const arma::uword n_cov = cov_group.size();
    const auto valid_group = [n_group](int g) {
        return g != NA_INTEGER && g >= 0 && g < n_group;
    };

    std::vector<double> S0(n_group, 0.0), S1(n_group, 0.0), S2(n_group, 0.0);
    const int* r_group = resp_group.begin();
    for (arma::uword i = 0; i < n_resp; ++i) {
        const double w = resp_weight[i];
        if (w == 0.0) continue;
        const int g = r_group[i];
        if (!valid_group(g)) continue;
        const double y = resp_value[i];
        S0[g] += w;
        S1[g] += w * y;
        S2[g] += (w * y) * y;
    }

    async_sums out{arma::vec(n_cov, arma::fill::zeros), arma::vec(n_cov, arma::fill::zeros), 0.0};
    const int* c_group = cov_group.begin();
    for (arma::uword m = 0; m < n_cov; ++m) {
        const double e = cov_weight[m];
        if (e == 0.0) continue;
        const int g = c_group[m];
        if (!valid_group(g)) continue;
        out.omega[m] = S0[g] * e;
        out.c[m] = S1[g] * e;
        out.sy2 += S2[g] * e;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Estimating-equation solver

namespace {

// Inverse link mu and its derivative: 1 log, 2 logit, any other code identity.
struct mean_response {
    double mu;
    double dmu;
};

}  // namespace

static inline mean_response inverse_link(int link, double eta) {
    switch (link) {
    case 1: {
        const double m = std::exp(eta);
        return {m, m};
    }
    case 2: {
        const double m = 1.0 / (1.0 + std::exp(-eta));
        return {m, m * (1.0 - m)};
    }
    default:
        return {eta, 1.0};
    }
}

// A row enters the sums unless both its weight sum and its response sum are
// exactly zero (a NaN counts as non-zero).
static inline bool row_used(double omega, double c) {
    return omega != 0.0 || c != 0.0;
}

// H += w (x x') on the upper triangle of the p x p matrix H. Each entry gets
// w * (x_a * x_b); the product commutes exactly, so mirroring the triangle at
// the end gives the full matrix the row-by-row sum would give.
static inline void add_weighted_outer(double* H, arma::uword p, const double* x,
                                      double w) {
    for (arma::uword b = 0; b < p; ++b) {
        const double xb = x[b];
        double* H_b = H + b * p;
        for (arma::uword a = 0; a <= b; ++a) H_b[a] += w * (x[a] * xb);
    }
}

static void mirror_upper(arma::mat& H) {
    const arma::uword p = H.n_rows;
    for (arma::uword b = 0; b < p; ++b)
        for (arma::uword a = 0; a < b; ++a) H.at(b, a) = H.at(a, b);
}

// Solves A x = b by a dense factorisation with no approximate fallback; false,
// silently, when the factorisation fails or the reciprocal condition number
// is below the machine epsilon. The empty system (no coefficients) is solved
// by the empty vector: the library's condition estimate of a 0 x 0 matrix is
// 0, which would report a model without coefficients as singular.
static bool solve_exact(const arma::mat& A, const arma::vec& b, arma::vec& x) {
    if (A.n_elem == 0) {
        x.set_size(A.n_cols);
        return true;
    }
    return arma::solve(x, A, b, arma::solve_opts::no_approx);
}

// Identity link: A = sum omega_i x_i x_i' and b = sum c_i x_i over the rows
// used; the estimate solves A beta = b. X_t is the design transposed (p x n).
static void linear_sums(const arma::mat& X_t, const double* omega,
                        const double* c, arma::mat& A, arma::vec& b) {
    const arma::uword p = X_t.n_rows, n = X_t.n_cols;
    A.zeros(p, p);
    b.zeros(p);
    for (arma::uword i = 0; i < n; ++i) {
        if (!row_used(omega[i], c[i])) continue;
        const double* x = X_t.colptr(i);
        for (arma::uword a = 0; a < p; ++a) b[a] += c[i] * x[a];
        add_weighted_outer(A.memptr(), p, x, omega[i]);
    }
    mirror_upper(A);
}

// Estimating function g = U(beta) = sum (c_i - omega_i mu_i) x_i and its
// negative derivative H = sum omega_i mu'(eta_i) x_i x_i' at beta.
static void score_and_information(const arma::mat& X_t, const double* omega,
                                  const double* c, int link,
                                  const arma::vec& beta, arma::vec& g,
                                  arma::mat& H) {
    const arma::uword p = X_t.n_rows, n = X_t.n_cols;
    g.zeros(p);
    H.zeros(p, p);
    for (arma::uword i = 0; i < n; ++i) {
        if (!row_used(omega[i], c[i])) continue;
        const double eta = arma::dot(X_t.col(i), beta);
        const mean_response m = inverse_link(link, eta);
        const double resid = c[i] - omega[i] * m.mu;
        const double* x = X_t.colptr(i);
        for (arma::uword a = 0; a < p; ++a) g[a] += resid * x[a];
        add_weighted_outer(H.memptr(), p, x, omega[i] * m.dmu);
    }
    mirror_upper(H);
}

// Pieces of the sandwich variance at beta: the bread (H above) and the K x p
// matrix whose row s sums (c_i - omega_i mu_i) x_i' over the rows of subject
// s. Rows with no valid subject enter the bread only. Both stay zero when beta
// is not finite (after a failed solve).
static void sandwich_pieces(const arma::mat& X_t, const int* subject,
                            const double* omega, const double* c, int link,
                            const arma::vec& beta, int n_subject,
                            arma::mat& bread, arma::mat& U) {
    const arma::uword p = X_t.n_rows, n = X_t.n_cols;
    bread.zeros(p, p);
    arma::mat U_t(p, n_subject, arma::fill::zeros);  // row s of U, as a column
    if (beta.is_finite()) {
        for (arma::uword i = 0; i < n; ++i) {
            if (!row_used(omega[i], c[i])) continue;
            const double eta = arma::dot(X_t.col(i), beta);
            const mean_response m = inverse_link(link, eta);
            const double* x = X_t.colptr(i);
            const int s = subject[i];
            if (s != NA_INTEGER && s >= 0 && s < n_subject) {
                const double resid = c[i] - omega[i] * m.mu;
                double* U_s = U_t.colptr(s);
                for (arma::uword a = 0; a < p; ++a) U_s[a] += resid * x[a];
            }
            add_weighted_outer(bread.memptr(), p, x, omega[i] * m.dmu);
        }
        mirror_upper(bread);
    }
    U = U_t.t();
}

async_solution solve_estimating_equation(const arma::mat& cov_design, const int* cov_subject,
                                         const arma::vec& omega, const arma::vec& c,
                                         int n_subject, int link, int max_iter, double tol,
                                         const arma::vec& beta_init) {
    // Rows are read whole many times over: transposing once makes each
    // covariate row contiguous.
    const arma::mat X_t = cov_design.t();
    const double* w = omega.memptr();
    const double* y = c.memptr();

    async_solution out;
    arma::vec& beta = out.beta;
    if (link == 0) {
        arma::mat A;
        arma::vec b;
        linear_sums(X_t, w, y, A, b);
        // A non-finite right-hand side (a NaN or infinite c_i) still gives a
        // "solution"; it is reported as the failure it is.
        if (solve_exact(A, b, beta) && beta.is_finite()) {
            out.convergence = async_solved;
        } else {
            beta.set_size(cov_design.n_cols);
            beta.fill(NA_REAL);
            out.convergence = async_solve_failed;
        }
        out.iter = 0;
    } else {
        beta = beta_init;
        out.convergence = async_iteration_limit;
        out.iter = 1;
        arma::vec g, step;
        arma::mat H;
        while (max_iter > 0) {
            poll_interrupt();
            score_and_information(X_t, w, y, link, beta, g, H);
            if (!solve_exact(H, g, step) || !step.is_finite()) {
                beta.fill(NA_REAL);
                out.convergence = async_solve_failed;
                break;
            }
            beta += step;
            if (tol > arma::max(arma::abs(step))) {
                out.convergence = async_solved;
                break;
            }
            if (++out.iter > max_iter) break;
        }
    }
    sandwich_pieces(X_t, cov_subject, w, y, link, beta, n_subject, out.bread, out.U);
    return out;
}
