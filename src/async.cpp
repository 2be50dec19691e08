// async.cpp: asynchronous longitudinal regression, from the pairing of
// responses with covariate observations to the solved estimating equation.
//
// Every subject has response observations (value, time) and, separately,
// covariate observations at other times. A response is paired with each
// covariate observation of its subject whose scaled lag
//   z = (response time - covariate time) / bandwidth
// lies in the closed window [lag_lower, lag_upper] (async_pairs_cpp). The
// caller turns the lags into kernel weights; per covariate observation m the
// weights are summed into omega_m and the weighted responses into c_m, with the
// weighted sum of squared responses sy2 over all pairs (async_pair_accum_cpp on
// an explicit pair list, async_td_accum_cpp when every response of a group is
// paired with every covariate observation of the group and the weights factor).
// Finally async_solve_cpp solves
//   U(beta) = sum_m x_m (c_m - omega_m mu(x_m' beta)) = 0
// for the identity (closed form), log or logit link (Newton-Raphson) and
// returns the bread and per-subject meat of a sandwich variance.
//
// Indices are 0-based throughout; R's integer NA marks a response or row that
// belongs to no subject or group. Inputs the loops would read without bounds
// checks (lengths, pair indices, covariate blocks, counts) are validated
// before any work.

#include "tarvex.h"

#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// Pairing

// Every non-empty covariate block [cov_start[g], cov_end[g]) must lie inside
// cov_time. An empty block (start >= end) is never read, so any values pass.
static void check_cov_blocks(const Rcpp::IntegerVector& cov_start,
                             const Rcpp::IntegerVector& cov_end,
                             R_xlen_t n_cov_time) {
    const R_xlen_t G = cov_start.size();
    const int* start = cov_start.begin();
    const int* end = cov_end.begin();
    for (R_xlen_t g = 0; g < G; ++g) {
        if (start[g] >= end[g]) continue;
        if (start[g] == NA_INTEGER)
            Rcpp::stop("'cov_start' holds NA at position %u; expected a position "
                       "in 'cov_time' (0 or more)",
                       static_cast<arma::uword>(g + 1));
        if (start[g] < 0)
            Rcpp::stop("'cov_start' holds %d at position %u; expected a position "
                       "in 'cov_time' (0 or more)",
                       start[g], static_cast<arma::uword>(g + 1));
        if (end[g] > n_cov_time)
            Rcpp::stop("'cov_end' holds %d at position %u; expected at most %u "
                       "(the length of 'cov_time')",
                       end[g], static_cast<arma::uword>(g + 1),
                       static_cast<arma::uword>(n_cov_time));
    }
}

// Pairs (j, k, z) of each response j with the covariate observations k of its
// subject whose scaled lag z lies in [lag_lower, lag_upper]; a NaN lag fails
// both comparisons and is kept. Output is ordered by j, then by k within the
// subject's block.
// [[Rcpp::export]]
Rcpp::List async_pairs_cpp(const Rcpp::IntegerVector& resp_subject,
                           const Rcpp::NumericVector& resp_time,
                           const Rcpp::NumericVector& cov_time,
                           const Rcpp::IntegerVector& cov_start,
                           const Rcpp::IntegerVector& cov_end,
                           double bandwidth, double lag_lower,
                           double lag_upper) {
    const R_xlen_t n = resp_time.size();
    const R_xlen_t G = cov_start.size();
    check_length("resp_subject", resp_subject.size(), n,
                 "one per response observation");
    check_length("cov_end", cov_end.size(), G, "one per subject in 'cov_start'");
    check_cov_blocks(cov_start, cov_end, cov_time.size());

    const int* subject = resp_subject.begin();
    const double* t_resp = resp_time.begin();
    const double* t_cov = cov_time.begin();
    const int* start = cov_start.begin();
    const int* end = cov_end.begin();

    std::vector<int> pair_j, pair_k;
    std::vector<double> pair_z;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i % 1000 == 0) poll_interrupt();
        const int g = subject[i];
        if (g == NA_INTEGER || g < 0 || g >= G) continue;
        for (int k = start[g]; k < end[g]; ++k) {
            const double z = (t_resp[i] - t_cov[k]) / bandwidth;
            if (lag_lower > z || z > lag_upper) continue;
            pair_j.push_back(static_cast<int>(i));
            pair_k.push_back(k);
            pair_z.push_back(z);
        }
    }

    return Rcpp::List::create(
        Rcpp::Named("j") = Rcpp::IntegerVector(pair_j.begin(), pair_j.end()),
        Rcpp::Named("k") = Rcpp::IntegerVector(pair_k.begin(), pair_k.end()),
        Rcpp::Named("z") = Rcpp::NumericVector(pair_z.begin(), pair_z.end()));
}

// ---------------------------------------------------------------------------
// Kernel-weighted accumulation

namespace {

// The first `n` entries of an integer vector, for the index guard: entries
// beyond the driving length are never read and need not be valid.
struct index_prefix {
    const int* data;
    arma::uword n;
    arma::uword size() const { return n; }
    int operator[](arma::uword i) const { return data[i]; }
};

}  // namespace

// Per covariate observation k: omega_k = sum of the weights w of its pairs and
// c_k = sum of w y_j; over all pairs sy2 = sum of (w y_j) y_j. Every pair
// counts, whatever its weight.
// [[Rcpp::export]]
Rcpp::List async_pair_accum_cpp(const Rcpp::IntegerVector& pair_resp,
                                const Rcpp::IntegerVector& pair_cov,
                                const arma::vec& pair_weight,
                                const arma::vec& resp_value, int n_cov) {
    const arma::uword P = pair_resp.size();
    check_count("n_cov", n_cov);
    check_length("pair_cov", pair_cov.size(), P, "one per pair in 'pair_resp'");
    check_length("pair_weight", pair_weight.n_elem, P,
                 "one per pair in 'pair_resp'");
    check_indices("pair_cov", index_prefix{pair_cov.begin(), P},
                  static_cast<arma::uword>(n_cov),
                  "'n_cov', the number of covariate observations");
    check_indices("pair_resp", index_prefix{pair_resp.begin(), P},
                  resp_value.n_elem, "the length of 'resp_value'");

    const int* resp = pair_resp.begin();
    const int* cov = pair_cov.begin();
    arma::vec omega(n_cov, arma::fill::zeros), c(n_cov, arma::fill::zeros);
    double sy2 = 0.0;
    for (arma::uword i = 0; i < P; ++i) {
        if (i % 100000 == 0) poll_interrupt();
        const int k = cov[i];
        const double w = pair_weight[i];
        const double y = resp_value[resp[i]];
        omega[k] += w;
        c[k] += w * y;
        sy2 += (w * y) * y;
    }

    return Rcpp::List::create(Rcpp::Named("omega") = omega,
                              Rcpp::Named("c") = c, Rcpp::Named("sy2") = sy2);
}

// The same three sums when every response i of a group meets every covariate
// observation m of that group with weight w_i e_m: they factor into the group
// sums S0 = sum w_i, S1 = sum w_i y_i, S2 = sum (w_i y_i) y_i, so the cost is
// linear in the observations. Zero weights and groups outside [0, n_group)
// (NA included) are skipped.
// [[Rcpp::export]]
Rcpp::List async_td_accum_cpp(const Rcpp::IntegerVector& resp_group,
                              const arma::vec& resp_weight,
                              const arma::vec& resp_value,
                              const Rcpp::IntegerVector& cov_group,
                              const arma::vec& cov_weight, int n_group) {
    const arma::uword n_resp = resp_group.size();
    const arma::uword n_cov = cov_group.size();
    check_count("n_group", n_group);
    check_length("resp_weight", resp_weight.n_elem, n_resp,
                 "one per response in 'resp_group'");
    check_length("resp_value", resp_value.n_elem, n_resp,
                 "one per response in 'resp_group'");
    check_length("cov_weight", cov_weight.n_elem, n_cov,
                 "one per covariate observation in 'cov_group'");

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

    arma::vec omega(n_cov, arma::fill::zeros), c(n_cov, arma::fill::zeros);
    double sy2 = 0.0;
    const int* c_group = cov_group.begin();
    for (arma::uword m = 0; m < n_cov; ++m) {
        const double e = cov_weight[m];
        if (e == 0.0) continue;
        const int g = c_group[m];
        if (!valid_group(g)) continue;
        omega[m] = S0[g] * e;
        c[m] = S1[g] * e;
        sy2 += S2[g] * e;
    }

    return Rcpp::List::create(Rcpp::Named("omega") = omega,
                              Rcpp::Named("c") = c, Rcpp::Named("sy2") = sy2);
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

// Convergence codes of the solver.
constexpr int solved = 0, solve_failed = 1, iteration_limit = 2;

// Solves the kernel-weighted estimating equation sum x_i (c_i - omega_i
// mu(x_i' beta)) = 0. link 0: one linear solve (iter 0). Other codes: Newton
// steps from beta_init, undamped, until the largest absolute step is below
// tol (convergence 0), a solve fails or a step is not finite (convergence 1,
// beta all NA), or max_iter steps are taken (convergence 2, iter max_iter + 1).
// The bread and per-subject U are then evaluated at the returned beta.
// [[Rcpp::export]]
Rcpp::List async_solve_cpp(const arma::mat& cov_design,
                           const Rcpp::IntegerVector& cov_subject,
                           const arma::vec& omega, const arma::vec& c,
                           int n_subject, int link, int max_iter, double tol,
                           const arma::vec& beta_init) {
    const arma::uword n = cov_design.n_rows;
    check_count("n_subject", n_subject);
    check_length("cov_subject", cov_subject.size(), n,
                 "one per row of 'cov_design'");
    check_length("omega", omega.n_elem, n, "one per row of 'cov_design'");
    check_length("c", c.n_elem, n, "one per row of 'cov_design'");

    // Rows are read whole many times over: transposing once makes each
    // covariate row contiguous.
    const arma::mat X_t = cov_design.t();
    const double* w = omega.memptr();
    const double* y = c.memptr();

    arma::vec beta;
    int convergence, iter;
    if (link == 0) {
        arma::mat A;
        arma::vec b;
        linear_sums(X_t, w, y, A, b);
        // A non-finite right-hand side (a NaN or infinite c_i) still gives a
        // "solution"; it is reported as the failure it is.
        if (solve_exact(A, b, beta) && beta.is_finite()) {
            convergence = solved;
        } else {
            beta.set_size(cov_design.n_cols);
            beta.fill(NA_REAL);
            convergence = solve_failed;
        }
        iter = 0;
    } else {
        beta = beta_init;
        convergence = iteration_limit;
        iter = 1;
        arma::vec g, step;
        arma::mat H;
        while (max_iter > 0) {
            poll_interrupt();
            score_and_information(X_t, w, y, link, beta, g, H);
            if (!solve_exact(H, g, step) || !step.is_finite()) {
                beta.fill(NA_REAL);
                convergence = solve_failed;
                break;
            }
            beta += step;
            if (tol > arma::max(arma::abs(step))) {
                convergence = solved;
                break;
            }
            if (++iter > max_iter) break;
        }
    }

    arma::mat bread, U;
    sandwich_pieces(X_t, cov_subject.begin(), w, y, link, beta, n_subject,
                    bread, U);
    return Rcpp::List::create(
        Rcpp::Named("beta") = beta, Rcpp::Named("bread") = bread,
        Rcpp::Named("U") = U, Rcpp::Named("convergence") = convergence,
        Rcpp::Named("iter") = iter);
}
