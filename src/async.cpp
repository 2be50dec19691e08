// async.cpp: pairing, kernel-weighted accumulation and the estimating-equation
// solver of the asynchronous longitudinal regression (async.h).

#include "async.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <memory>
#include <numeric>
#include <type_traits>
#include <unordered_map>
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

// Calls f(i) for the rows in `rows` (ascending), or for every row 0..n-1
// when there is no list: a caller that knows which rows can carry weight
// saves the pass over the rest.
// f(i, k) gets the row i and its place k in the list (k = i without one),
// where a list's weights are read.
template <class F>
static inline void for_rows(arma::uword n, const async_rows* rows, F f) {
    // One call of f, so that the compiler inlines it and keeps its sums in
    // registers; the test of `rows` is the same at every step.
    const arma::uword count = rows ? rows->size() : n;
    const arma::uword* row = rows ? rows->data() : nullptr;
    for (arma::uword k = 0; k < count; ++k) f(row ? row[k] : k, k);
}

// Row i of the design as p contiguous numbers: a column of the design
// transposed (p x n) as it lies, or a row of the design itself (n x p)
// copied into a buffer. A design solved once is read in place, without a
// transposed copy of all of it; the numbers, and so every sum, are the same.
class design_rows {
public:
    design_rows(const arma::mat& X, bool transposed)
        : X_(X), transposed_(transposed), buffer_(transposed ? 0 : X.n_cols) {}
    arma::uword p() const { return transposed_ ? X_.n_rows : X_.n_cols; }
    arma::uword n() const { return transposed_ ? X_.n_cols : X_.n_rows; }
    const double* operator()(arma::uword i) {
        if (transposed_) return X_.colptr(i);
        for (arma::uword a = 0; a < buffer_.size(); ++a) buffer_[a] = X_.at(i, a);
        return buffer_.data();
    }

private:
    const arma::mat& X_;
    bool transposed_;
    std::vector<double> buffer_;
};

// x' beta for a design row of p numbers, the product arma::dot() forms for
// a column of the transposed design (a beta of another length fails with
// its message).
static inline double linear_predictor(const double* x, arma::uword p, const arma::vec& beta) {
    // The loop arma::dot() hands two columns to, without a column object
    // built around every row (this runs once per row and Newton step); a
    // beta of another length goes through arma::dot() for its error.
    if (beta.n_elem != p) return arma::dot(arma::vec(const_cast<double*>(x), p, false, true), beta);
    // direct_dot()'s own choice, with its short loop inline.
    if (p <= 32) return arma::op_dot::direct_dot_arma(p, x, beta.memptr());
    return arma::op_dot::direct_dot(p, x, beta.memptr());
}

// The sums of a pass over the rows, an outer-product sum H (p x p, upper
// triangle) and a vector sum g (p): for a design of one to four columns
// (P, known to the compiler) in locals, which it keeps in registers; for
// more (P = 0) in place. Either way each entry starts at zero and receives
// the same additions in the same order.
template <arma::uword P>
class pass_sums {
public:
    pass_sums(arma::mat& H, arma::vec& g) : H_(H), g_(g) {
        if (P == 0) {
            H_.zeros();
            g_.zeros();
        }
    }
    arma::uword p() const { return P ? P : H_.n_rows; }
    double* H() { return P ? local_H_ : H_.memptr(); }
    double* g() { return P ? local_g_ : g_.memptr(); }
    // Writes the sums out, the lower triangle mirrored.
    void finish() {
        if (P) {
            std::copy(local_H_, local_H_ + P * P, H_.memptr());
            std::copy(local_g_, local_g_ + P, g_.memptr());
        }
        mirror_upper(H_);
    }

private:
    arma::mat& H_;
    arma::vec& g_;
    double local_H_[P ? P * P : 1] = {}, local_g_[P ? P : 1] = {};
};

// Calls f with std::integral_constant<arma::uword, P>: P = p for a design of
// one to four columns, 0 otherwise.
template <class F>
static void with_columns(arma::uword p, F f) {
    switch (p) {
    case 1: return f(std::integral_constant<arma::uword, 1>());
    case 2: return f(std::integral_constant<arma::uword, 2>());
    case 3: return f(std::integral_constant<arma::uword, 3>());
    case 4: return f(std::integral_constant<arma::uword, 4>());
    default: return f(std::integral_constant<arma::uword, 0>());
    }
}

// H = sum w_i x_i x_i' and g = sum r_i x_i over the rows used, with each
// row's {r_i, w_i} = terms(x_i, p, k) (k: where its omega and c are).
struct row_terms {
    double r, w;
};

template <class T>
static void weighted_row_sums(design_rows& X, const double* omega, const double* c,
                              const async_rows* rows, arma::mat& H, arma::vec& g, T terms) {
    H.set_size(X.p(), X.p());
    g.set_size(X.p());
    with_columns(X.p(), [&](auto P) {
        pass_sums<P> sums(H, g);
        const arma::uword p = sums.p();
        double *H_sum = sums.H(), *g_sum = sums.g();
        for_rows(X.n(), rows, [&](arma::uword i, arma::uword k) {
            if (!row_used(omega[k], c[k])) return;
            const double* x = X(i);
            const row_terms t = terms(x, p, k);
            for (arma::uword a = 0; a < p; ++a) g_sum[a] += t.r * x[a];
            add_weighted_outer(H_sum, p, x, t.w);
        });
        sums.finish();
    });
}

// Identity link: A = sum omega_i x_i x_i' and b = sum c_i x_i over the rows
// used; the estimate solves A beta = b.
static void linear_sums(design_rows& X, const double* omega, const double* c,
                        const async_rows* rows, arma::mat& A, arma::vec& b) {
    weighted_row_sums(X, omega, c, rows, A, b, [&](const double*, arma::uword, arma::uword k) {
        return row_terms{c[k], omega[k]};
    });
}

// Estimating function g = U(beta) = sum (c_i - omega_i mu_i) x_i and its
// negative derivative H = sum omega_i mu'(eta_i) x_i x_i' at beta.
static void score_and_information(design_rows& X, const double* omega, const double* c,
                                  const async_rows* rows, int link, const arma::vec& beta,
                                  arma::vec& g, arma::mat& H) {
    weighted_row_sums(X, omega, c, rows, H, g, [&](const double* x, arma::uword p, arma::uword k) {
        const mean_response m = inverse_link(link, linear_predictor(x, p, beta));
        return row_terms{c[k] - omega[k] * m.mu, omega[k] * m.dmu};
    });
}

// Pieces of the sandwich variance at beta: the bread (H above) and the K x p
// matrix whose row s sums (c_i - omega_i mu_i) x_i' over the rows of subject
// s. Rows with no valid subject enter the bread only. Both stay zero when beta
// is not finite (after a failed solve). U arrives sized K x p (it may lie in
// memory of the caller's) and is overwritten. `summed`: the bread already
// formed by the same sums (the identity link's A, whose weights omega_i and
// omega_i * 1 are the same numbers), so that only U is summed here.
static void sandwich_pieces(design_rows& X, const int* subject, const double* omega,
                            const double* c, const async_rows* rows, int link,
                            const arma::vec& beta, int n_subject, arma::mat& bread,
                            arma::mat& U, const arma::mat* summed) {
    const arma::uword p = X.p(), n = X.n();
    bread.zeros(p, p);
    U.zeros();
    if (!beta.is_finite()) return;
    if (summed) bread = *summed;
    for_rows(n, rows, [&](arma::uword i, arma::uword k) {
        if (!row_used(omega[k], c[k])) return;
        const double* x = X(i);
        const mean_response m = inverse_link(link, linear_predictor(x, p, beta));
        const int s = subject[i];
        if (s != NA_INTEGER && s >= 0 && s < n_subject) {
            const double resid = c[k] - omega[k] * m.mu;
            for (arma::uword a = 0; a < p; ++a) U.at(s, a) += resid * x[a];
        }
        if (!summed) add_weighted_outer(bread.memptr(), p, x, omega[k] * m.dmu);
    });
    if (!summed) mirror_upper(bread);
}

static async_solution solve_rows(design_rows& X, const int* cov_subject,
                                 const arma::vec& omega, const arma::vec& c, int n_subject,
                                 int link, int max_iter, double tol,
                                 const arma::vec& beta_init, arma::mat& U,
                                 const async_rows* rows) {
    const double* w = omega.memptr();
    const double* y = c.memptr();

    async_solution out;
    arma::vec& beta = out.beta;
    arma::mat A;
    if (link == 0) {
        arma::vec b;
        linear_sums(X, w, y, rows, A, b);
        // A non-finite right-hand side (a NaN or infinite c_i) still gives a
        // "solution"; it is reported as the failure it is.
        if (solve_exact(A, b, beta) && beta.is_finite()) {
            out.convergence = async_solved;
        } else {
            beta.set_size(X.p());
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
            score_and_information(X, w, y, rows, link, beta, g, H);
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
    sandwich_pieces(X, cov_subject, w, y, rows, link, beta, n_subject, out.bread, U,
                    link == 0 ? &A : nullptr);
    return out;
}

async_solution solve_estimating_equation(const arma::mat& cov_design, const int* cov_subject,
                                         const arma::vec& omega, const arma::vec& c,
                                         int n_subject, int link, int max_iter, double tol,
                                         const arma::vec& beta_init) {
    design_rows X(cov_design, false);
    arma::mat U(n_subject, cov_design.n_cols);
    async_solution out = solve_rows(X, cov_subject, omega, c, n_subject, link, max_iter, tol,
                                    beta_init, U, nullptr);
    out.U = std::move(U);
    return out;
}

async_solution solve_transposed(const arma::mat& X_t, const int* cov_subject,
                                const arma::vec& omega, const arma::vec& c, int n_subject,
                                int link, int max_iter, double tol, const arma::vec& beta_init,
                                arma::mat& U, const async_rows* rows) {
    design_rows X(X_t, true);
    return solve_rows(X, cov_subject, omega, c, n_subject, link, max_iter, tol, beta_init, U,
                      rows);
}

// ---------------------------------------------------------------------------
// The package's own preparation of async_glm()

namespace {

// A long double sum rounded as R's sum() rounds it.
double long_double_result(long double s) {
    if (s > DBL_MAX) return R_PosInf;
    if (s < -DBL_MAX) return R_NegInf;
    return static_cast<double>(s);
}

// The long double sums below run in functions of their own (never inlined):
// inside a large function the compiler keeps a long double total in memory,
// and every addition then waits on a store and a load of it.

// sum(x[0..n)) in long double, in order.
__attribute__((noinline)) long double long_double_sum(const double* x, std::size_t n) {
    long double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) s += x[k];
    return s;
}

// The sums of w and w^2 over the non-zero, non-NaN w, in order, and their
// count.
struct kish_sums {
    long double s, s2;
    int count;
};

__attribute__((noinline)) kish_sums nonzero_sums(const std::vector<double>& w) {
    kish_sums out{0.0, 0.0, 0};
    for (const double v : w) {
        if (std::isnan(v) || v == 0.0) continue;
        out.s += v;
        out.s2 += v * v;
        ++out.count;
    }
    return out;
}


// Integer ids to slots 0..size-1: by offset when the ids span a range not
// much wider than the tables (the usual 1..n), by hash otherwise. Only the
// response ids get slots; a visit id outside them (or NA) has none (-1).
class id_slots {
public:
    id_slots(const int* key, R_xlen_t n, R_xlen_t n_other) {
        int lo = 0, hi = -1;
        for (R_xlen_t i = 0; i < n; ++i) {
            if (key[i] == NA_INTEGER) continue;
            if (hi < lo) lo = hi = key[i];
            else if (key[i] < lo) lo = key[i];
            else if (key[i] > hi) hi = key[i];
        }
        const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
        dense_ = span <= 4.0 * static_cast<double>(n + n_other) + 1024.0;
        if (dense_) {
            offset_ = lo;
            size_ = hi < lo ? 0 : static_cast<int>(span);
        } else {
            for (R_xlen_t i = 0; i < n; ++i)
                if (key[i] != NA_INTEGER) map_.emplace(key[i], static_cast<int>(map_.size()));
            size_ = static_cast<int>(map_.size());
        }
    }
    int size() const { return size_; }
    int operator()(int key) const {
        if (key == NA_INTEGER) return -1;
        if (dense_) {
            const double s = static_cast<double>(key) - static_cast<double>(offset_);
            return s >= 0 && s < size_ ? static_cast<int>(s) : -1;
        }
        const auto it = map_.find(key);
        return it == map_.end() ? -1 : it->second;
    }

private:
    bool dense_;
    int offset_ = 0, size_ = 0;
    std::unordered_map<int, int> map_;
};

// Positions [start[g], end[g]) of group g when `rows` are dealt into the
// groups `group` (counting sort, table order kept within a group).
std::vector<int> deal_by_group(const std::vector<int>& group, int n_group,
                               std::vector<int>& start, std::vector<int>& end) {
    start.assign(n_group, 0);
    end.assign(n_group, 0);
    for (int g : group) ++end[g];
    int total = 0;
    for (int g = 0; g < n_group; ++g) {
        start[g] = total;
        total += end[g];
        end[g] = total;
    }
    std::vector<int> next(start), order(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) order[next[group[i]]++] = static_cast<int>(i);
    return order;
}

}  // namespace

async_subjects match_subjects(const int* resp_key, const int* resp_ok, const double* resp_time,
                              R_xlen_t n_resp, const int* visit_key, const int* visit_ok,
                              const double* visit_time, R_xlen_t n_visit) {
    const id_slots slot(resp_key, n_resp, n_visit);
    const int M = slot.size();
    async_subjects out;
    // No flags: every row is complete.
    const auto resp_complete = [resp_ok](R_xlen_t i) { return !resp_ok || resp_ok[i] == 1; };
    const auto visit_complete = [visit_ok](R_xlen_t m) { return !visit_ok || visit_ok[m] == 1; };

    // Subjects in the order of their first complete response, kept when one
    // of their visits is complete too.
    std::vector<int> first_ok(M, -1), seen;
    for (R_xlen_t i = 0; i < n_resp; ++i) {
        if (!resp_complete(i)) continue;
        const int s = slot(resp_key[i]);
        if (first_ok[s] < 0) {
            first_ok[s] = static_cast<int>(i);
            seen.push_back(s);
        }
    }
    std::vector<char> has_visit(M, 0);
    for (R_xlen_t m = 0; m < n_visit; ++m) {
        if (!visit_complete(m)) continue;
        const int s = slot(visit_key[m]);
        if (s >= 0) has_visit[s] = 1;
    }
    std::vector<int> number(M, -1);
    for (int s : seen) {
        if (!has_visit[s]) continue;
        number[s] = static_cast<int>(out.first_row.size());
        out.first_row.push_back(first_ok[s]);
    }
    const int K = static_cast<int>(out.first_row.size());

    // Sized once: growing 10^5-element vectors costs more than filling them.
    out.resp_rows.reserve(n_resp);
    out.resp_group.reserve(n_resp);
    out.visit_rows.reserve(n_visit);
    out.visit_group.reserve(n_visit);
    for (R_xlen_t i = 0; i < n_resp; ++i) {
        if (!resp_complete(i)) continue;
        const int g = number[slot(resp_key[i])];
        if (g < 0) {
            out.resp_unmatched.push_back(static_cast<int>(i));
            continue;
        }
        out.resp_rows.push_back(static_cast<int>(i));
        out.resp_group.push_back(g);
        if (resp_time[i] > out.resp_last) out.resp_last = resp_time[i];
    }
    std::vector<int>& rows = out.visit_rows;
    std::vector<int>& group = out.visit_group;
    bool grouped = true;  // subjects already in blocks of ascending number
    for (R_xlen_t m = 0; m < n_visit; ++m) {
        if (!visit_complete(m)) continue;
        const int s = slot(visit_key[m]);
        const int g = s < 0 ? -1 : number[s];
        if (g < 0) {
            out.visit_unmatched.push_back(static_cast<int>(m));
            continue;
        }
        if (!group.empty() && g < group.back()) grouped = false;
        rows.push_back(static_cast<int>(m));
        group.push_back(g);
        if (visit_time[m] > out.visit_last) out.visit_last = visit_time[m];
    }
    poll_interrupt();

    // Visits by subject, then time; equal times keep table order, as R's
    // order(subject, time) does. A table already in subject order is only
    // counted.
    if (grouped) {
        out.cov_start.assign(K, 0);
        out.cov_end.assign(K, 0);
        for (int g : group) ++out.cov_end[g];
        int total = 0;
        for (int g = 0; g < K; ++g) {
            out.cov_start[g] = total;
            total += out.cov_end[g];
            out.cov_end[g] = total;
        }
    } else {
        const std::vector<int> dealt = deal_by_group(group, K, out.cov_start, out.cov_end);
        std::vector<int> sorted_rows(dealt.size()), sorted_group(dealt.size());
        for (std::size_t i = 0; i < dealt.size(); ++i) {
            sorted_rows[i] = rows[dealt[i]];
            sorted_group[i] = group[dealt[i]];
        }
        rows.swap(sorted_rows);
        group.swap(sorted_group);
    }
    const auto by_time = [visit_time](int a, int b) { return visit_time[a] < visit_time[b]; };
    for (int g = 0; g < K; ++g) {
        int* first = out.visit_rows.data() + out.cov_start[g];
        int* last = out.visit_rows.data() + out.cov_end[g];
        if (!std::is_sorted(first, last, by_time)) std::stable_sort(first, last, by_time);
        for (int* r = first + 1; r < last; ++r)
            if (visit_time[*r] == visit_time[*(r - 1)]) out.visit_ties = true;
    }

    // Two responses of a subject at one time. Where each subject's times
    // rise down the table (the usual layout) there are none; otherwise
    // their times are sorted per subject.
    std::vector<double> latest(K, R_NegInf);
    bool rising = true;
    for (std::size_t i = 0; i < out.resp_rows.size() && rising; ++i) {
        const double t = resp_time[out.resp_rows[i]];
        double& before = latest[out.resp_group[i]];
        rising = t > before;
        before = t;
    }
    if (rising) return out;
    std::vector<int> r_start, r_end;
    const std::vector<int> r_dealt = deal_by_group(out.resp_group, K, r_start, r_end);
    std::vector<double> times(r_dealt.size());
    for (std::size_t i = 0; i < r_dealt.size(); ++i) times[i] = resp_time[out.resp_rows[r_dealt[i]]];
    for (int g = 0; g < K && !out.resp_ties; ++g) {
        double* first = times.data() + r_start[g];
        double* last = times.data() + r_end[g];
        std::sort(first, last);
        for (double* t = first + 1; t < last; ++t)
            if (*t == *(t - 1)) out.resp_ties = true;
    }
    return out;
}

bool subject_blocks(const int* resp_key, const double* resp_time, R_xlen_t n_resp,
                    const int* visit_key, const double* visit_time, R_xlen_t n_visit,
                    async_blocks& out) {
    // One pass down both tables together, a subject at a time; any row out
    // of place ends it, and the general matching takes over.
    out.resp_start.assign(1, 0);
    out.visit_start.assign(1, 0);
    R_xlen_t i = 0, m = 0;
    while (i < n_resp) {
        const int key = resp_key[i];
        if (key == NA_INTEGER || (i > 0 && key <= resp_key[i - 1])) return false;
        double before = R_NegInf;
        for (; i < n_resp && resp_key[i] == key; ++i) {
            const double t = resp_time[i];
            if (!(t > before)) return false;
            before = t;
        }
        if (before > out.resp_last) out.resp_last = before;
        if (m == n_visit || visit_key[m] != key) return false;
        before = visit_time[m];
        if (std::isnan(before)) return false;
        for (++m; m < n_visit && visit_key[m] == key; ++m) {
            const double s = visit_time[m];
            if (!(s >= before)) return false;
            if (s == before) out.visit_ties = true;
            before = s;
        }
        if (before > out.visit_last) out.visit_last = before;
        // Rows are ints for R; longer tables take the general route.
        if (i > INT_MAX || m > INT_MAX) return false;
        out.resp_start.push_back(static_cast<int>(i));
        out.visit_start.push_back(static_cast<int>(m));
    }
    return m == n_visit;
}

void kernel_pair_sums(const int* resp_group, const double* resp_time,
                      const double* resp_value, const double* resp_weight, R_xlen_t n_resp,
                      const double* cov_time, arma::uword n_cov, const int* cov_start,
                      const int* cov_end, int n_subject, const kernel_at_bandwidth& K,
                      double bandwidth, double lag_lower, double lag_upper,
                      async_kernel_sums& out) {
    // The sums go straight into the caller's vectors (R's own, for the
    // routine): at 10^5 visits a copy of them costs as much as the scan.
    double* omega = out.omega;
    double* c = out.c;
    std::fill(omega, omega + n_cov, 0.0);
    std::fill(c, c + n_cov, 0.0);
    std::fill(out.subject_weight, out.subject_weight + n_subject, 0.0);
    std::fill(out.subject_pairs, out.subject_pairs + n_subject, 0);
    // The visits a response passes over as too early for its window are too
    // early for every later response of its subject as well: for a visit
    // time s, fl(t - s) / h cannot fall as t rises (rounding is monotone),
    // so a lag above the window stays above it. Where a subject's responses
    // come in rising time (the usual layout) its scan resumes past them; a
    // response earlier than the last one (or a NaN time) scans from the
    // subject's first visit, as every response did before.
    std::vector<int> resume(cov_start, cov_start + n_subject);
    std::vector<double> last_time(n_subject, R_NegInf);
    // The kernel is at bandwidth 1, so K(z) / 1 is K(z): the weight reads
    // the kernel's value directly (the same number, one division fewer).
    const bool unit = K.h == 1.0 && !K.one_sided;
    bool first = true;
    out.exact = true;
    double sy2 = 0.0, n_pairs = 0.0;
    for (R_xlen_t i = 0; i < n_resp; ++i) {
        if (i % 1000 == 0) poll_interrupt();
        const int g = resp_group[i];
        if (g == NA_INTEGER || g < 0 || g >= n_subject) continue;
        const double y = resp_value[i];
        const double t = resp_time[i];
        int k = t >= last_time[g] ? resume[g] : cov_start[g];
        last_time[g] = t;
        resume[g] = cov_end[g];
        bool above = true;
        for (; k < cov_end[g]; ++k) {
            // Lag, window and weight formed as async_pairs_cpp and the R
            // kernel form them, so the sums are theirs to the bit. A
            // subject's visits come in time order, so z only falls: past
            // the window's lower end no later visit is inside it.
            const double z = (t - cov_time[k]) / bandwidth;
            if (z > lag_upper) continue;
            if (above) {
                resume[g] = k;
                above = false;
            }
            if (lag_lower > z) break;
            double w = (unit ? kernel_value(*K.K, z) : K.weight(z)) / bandwidth;
            if (resp_weight) w *= resp_weight[i];
            omega[k] += w;
            c[k] += w * y;
            sy2 += (w * y) * y;
            if (w == 0.0) continue;
            out.subject_weight[g] += w;
            ++out.subject_pairs[g];
            ++n_pairs;
            if (first) {
                out.exact_value = y;
                first = false;
            } else if (!(y == out.exact_value)) {
                out.exact = false;
            }
        }
    }
    if (first) out.exact = false;
    out.sy2 = sy2;
    out.n_pairs = n_pairs;
    out.n_used = 0;
    for (arma::uword k = 0; k < n_cov; ++k)
        if (row_used(omega[k], c[k])) ++out.n_used;
}

namespace {

// The group sums at one time, omega and c of the visits they weight (the
// other visits' are zero), and the subjects' sums of omega; R's
// accumulate_groups() and rowsum() steps, operation for operation, with the
// weights formed as they are needed.
struct time_workspace {
    // Per subject the weighted responses' S0 = sum w and S1 = sum w y side
    // by side, as a visit reads both.
    struct response_sums {
        double S0, S1;
    };
    std::vector<response_sums> sums;
    std::vector<double> subject_weight, weights;
    async_rows weighted;              // visits of non-zero weight, ascending
    std::vector<double> omega, c;     // their omega and c
    long double omega_total = 0, c_total = 0;
    bool exact = false;
    double exact_value = NA_REAL;
};

// The observations whose lag to t lies in a kernel's support [lo, hi] (in
// units of h), in table order, marked in a bit set and read back ascending,
// so that every sum over them runs in the order of a full scan. The finite
// times are dealt into buckets of equal width in time (a counting sort:
// linear in the observations, where sorting them costs more than the
// windows of a few dozen times); a window reads the buckets it overlaps,
// one bucket wider on each side than the rounding of its ends could need,
// and tests each observation for the window itself. When a few times lie
// far from the rest (one visit at 1e4 among times in [0, 10]), nearly every
// observation shares one bucket and every window would read them all: then
// the buckets are sorted by time, which leaves the finite times in R's
// order() (ties by index), and a window is found by two binary searches, as
// it is from an order of the times given by the caller. Times that are not
// finite are tested at every t either way.
class time_window {
public:
    time_window(const double* time, const int* order, arma::uword n)
        : time_(time), bits_((n + 63) / 64, 0) {
        if (order) take_order(order, n);
        else deal_into_buckets(n);
    }

    // How the windows are found: "buckets", "sorted" (the buckets, sorted)
    // or "order" (the caller's order).
    const char* route() const { return !sorted_ ? "buckets" : given_ ? "order" : "sorted"; }

    // The observations inside the window of t, ascending (valid until the
    // next call).
    const async_rows& select(double t, double h, double lo, double hi) {
        const auto lag = [&](arma::uword i) { return (time_[i] - t) / h; };
        const auto inside_lag = [&](double z) { return !(z < lo) && !(z > hi); };
        // The dealt times are read from their copy in dealt order, in one
        // sweep of memory rather than a jump per observation.
        const auto dealt_lag = [&](arma::uword k) { return (dealt_time_[k] - t) / h; };
        if (sorted_) {
            // The scaled lag only rises along the sorted finite times.
            const arma::uword first =
                partition(0, [&](arma::uword k) { return dealt_lag(k) < lo; });
            const arma::uword last =
                partition(first, [&](arma::uword k) { return !(dealt_lag(k) > hi); });
            for (arma::uword k = first; k < last; ++k) mark_index(bits_, dealt_[k]);
        } else {
            // The window's ends in time, widened by far more than the
            // rounding of these sums and of the lags can move an end.
            const double slack = 1e-12 * (std::fabs(t) + (std::fabs(lo) + std::fabs(hi)) * h +
                                          t_scale_);
            const arma::uword from = bucket_of(t + lo * h - slack, 0),
                              to = bucket_of(t + hi * h + slack, 1);
            for (arma::uword k = start_[from]; k < start_[to + 1]; ++k)
                if (inside_lag(dealt_lag(k))) mark_index(bits_, dealt_[k]);
        }
        for (const arma::uword i : unsorted_)
            if (inside_lag(lag(i))) mark_index(bits_, i);
        selected_.clear();
        take_marked(bits_, 0, bits_.size(), selected_);
        return selected_;
    }

private:
    // The first position of the sorted finite times from `from` where
    // `below` turns false.
    template <class P>
    arma::uword partition(arma::uword from, P below) const {
        arma::uword lo = from, hi = dealt_.size();
        while (lo < hi) {
            const arma::uword mid = lo + (hi - lo) / 2;
            if (below(mid)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    // An order of all the times (checked by the caller): the finite ones in
    // its sequence. R's order() puts NaN last, where no binary search over
    // lags could tell it from a lag inside the window.
    void take_order(const int* order, arma::uword n) {
        for (arma::uword k = 0; k < n; ++k) {
            const arma::uword i = static_cast<arma::uword>(order[k]);
            if (std::isfinite(time_[i])) dealt_.push_back(i);
        }
        for (arma::uword i = 0; i < n; ++i)
            if (!std::isfinite(time_[i])) unsorted_.push_back(i);
        sorted_ = given_ = true;
        copy_dealt_times();
    }

    void copy_dealt_times() {
        dealt_time_.resize(dealt_.size());
        for (arma::uword k = 0; k < dealt_.size(); ++k) dealt_time_[k] = time_[dealt_[k]];
    }

    void deal_into_buckets(arma::uword n) {
        double t_min = R_PosInf, t_max = R_NegInf;
        for (arma::uword i = 0; i < n; ++i) {
            if (!std::isfinite(time_[i])) continue;
            t_min = std::min(t_min, time_[i]);
            t_max = std::max(t_max, time_[i]);
        }
        n_bucket_ = std::max<arma::uword>(1, n / 4);
        width_ = (t_max - t_min) / static_cast<double>(n_bucket_);
        // Buckets far wider than the rounding of the times, or just one.
        if (!(width_ > 1e-9 * std::max(std::fabs(t_min), std::fabs(t_max)))) n_bucket_ = 1;
        t_min_ = t_min;
        t_scale_ = std::isfinite(t_min) ? std::max(std::fabs(t_min), std::fabs(t_max)) : 0.0;
        std::vector<arma::uword> bucket(n);
        start_.assign(n_bucket_ + 1, 0);
        for (arma::uword i = 0; i < n; ++i) {
            if (!std::isfinite(time_[i])) {
                unsorted_.push_back(i);
                continue;
            }
            bucket[i] = raw_bucket(time_[i]);
            ++start_[bucket[i] + 1];
        }
        arma::uword fullest = 0;
        for (arma::uword k = 0; k < n_bucket_; ++k) {
            fullest = std::max(fullest, start_[k + 1]);
            start_[k + 1] += start_[k];
        }
        std::vector<arma::uword> next(start_.begin(), start_.end() - 1);
        dealt_.resize(start_[n_bucket_]);
        for (arma::uword i = 0; i < n; ++i)
            if (std::isfinite(time_[i])) dealt_[next[bucket[i]]++] = i;
        // A bucket of more than 64 times the mean (about 4) is read whole
        // by every window that touches it, where two binary searches cost a
        // few dozen reads; the sort is paid once. The buckets hold ascending
        // times in turn, each its observations in index order, so sorting
        // within them sorts all.
        if (fullest * n_bucket_ > 64 * dealt_.size()) {
            const auto earlier = [this](arma::uword a, arma::uword b) {
                return time_[a] < time_[b] || (time_[a] == time_[b] && a < b);
            };
            for (arma::uword k = 0; k < n_bucket_; ++k)
                std::sort(dealt_.begin() + start_[k], dealt_.begin() + start_[k + 1], earlier);
            sorted_ = true;
            start_.clear();
        }
        copy_dealt_times();
    }

    arma::uword raw_bucket(double x) const {
        if (n_bucket_ == 1 || !(x > t_min_)) return 0;
        const double b = std::floor((x - t_min_) / width_);
        return b >= static_cast<double>(n_bucket_ - 1) ? n_bucket_ - 1 : static_cast<arma::uword>(b);
    }

    // The bucket of a window end, one further out (side 0: the lower end);
    // an end that is not a number opens the window on that side.
    arma::uword bucket_of(double x, int side) const {
        if (std::isnan(x)) return side ? n_bucket_ - 1 : 0;
        const arma::uword b = raw_bucket(x);
        if (side) return std::min(b + 1, n_bucket_ - 1);
        return b == 0 ? 0 : b - 1;
    }

    const double* time_;
    std::vector<std::uint64_t> bits_;
    bool sorted_ = false, given_ = false;
    arma::uword n_bucket_ = 1;
    double t_min_ = 0, width_ = 0, t_scale_ = 0;
    std::vector<arma::uword> start_, dealt_, unsorted_;
    std::vector<double> dealt_time_;  // time_[dealt_[k]]
    async_rows selected_;
};

// The windows of the responses and the visits (both null: every
// observation, as listed in all_responses and all_visits, is read).
struct time_windows {
    time_window* responses;
    time_window* visits;
    async_rows all_responses, all_visits;
};

void sums_at_time(const int* visit_group, const double* visit_time, const int* resp_group,
                  const double* resp_time, const double* resp_value, const double* resp_weight,
                  int n_subject, const kernel_at_bandwidth& K, double t,
                  const time_windows& windows, time_workspace& ws) {
    const auto valid_group = [n_subject](int g) {
        return g != NA_INTEGER && g >= 0 && g < n_subject;
    };
    // A kernel of finite support is exactly 0 outside it: most lags are,
    // and need no evaluation (a NaN lag still goes through K).
    const bool compact = K.K->compact();
    const double lo = K.K->support_lo, hi = K.K->support_hi;
    // K.weight(lag) written out, so that the formula inlines into the loops.
    const auto weight = [&K, compact, lo, hi](double lag) {
        const double u = lag / K.h;
        if (compact && (u < lo || u > hi)) return 0.0;
        if (K.one_sided) return K.weight(lag);
        return kernel_value(*K.K, u) / K.h;
    };
    ws.sums.assign(n_subject, {0.0, 0.0});
    ws.subject_weight.assign(n_subject, 0.0);
    // The weights of a window first, then the sums over it in a loop that
    // calls nothing. Each sum runs over ascending indices, as a full scan
    // would.
    std::vector<double>& weights = ws.weights;
    const async_rows& responses =
        windows.responses ? windows.responses->select(t, K.h, lo, hi) : windows.all_responses;
    weights.resize(responses.size());
    for (std::size_t k = 0; k < responses.size(); ++k) {
        const arma::uword i = responses[k];
        weights[k] = weight(resp_time[i] - t);
        if (resp_weight) weights[k] *= resp_weight[i];
    }
    bool first = true, exact = true;
    double exact_value = NA_REAL;
    for (std::size_t k = 0; k < responses.size(); ++k) {
        const double w = weights[k];
        if (w == 0.0) continue;
        const arma::uword i = responses[k];
        const double y = resp_value[i];
        if (first) {
            exact_value = y;
            first = false;
        } else if (!(y == exact_value)) {
            exact = false;
        }
        const int g = resp_group[i];
        if (!valid_group(g)) continue;
        ws.sums[g].S0 += w;
        ws.sums[g].S1 += w * y;
    }
    ws.exact = exact && !first;
    ws.exact_value = exact_value;
    // Zeros (visits outside the window) leave the long double totals as
    // they are, as they leave R's sum(): only the weighted visits are kept,
    // each with its omega and c.
    const async_rows& visits =
        windows.visits ? windows.visits->select(t, K.h, lo, hi) : windows.all_visits;
    weights.resize(visits.size());
    for (std::size_t k = 0; k < visits.size(); ++k) weights[k] = weight(visit_time[visits[k]] - t);
    ws.weighted.resize(visits.size());
    ws.omega.resize(visits.size());
    ws.c.resize(visits.size());
    arma::uword* weighted = ws.weighted.data();
    double *omega = ws.omega.data(), *c = ws.c.data();
    std::size_t n_weighted = 0;
    for (std::size_t k = 0; k < visits.size(); ++k) {
        const double e = weights[k];
        if (e == 0.0) continue;
        const arma::uword m = visits[k];
        const int g = visit_group[m];
        if (!valid_group(g)) continue;
        const double w = ws.sums[g].S0 * e, wy = ws.sums[g].S1 * e;
        omega[n_weighted] = w;
        c[n_weighted] = wy;
        weighted[n_weighted++] = m;
        ws.subject_weight[g] += w;
    }
    const long double omega_total = long_double_sum(omega, n_weighted),
                      c_total = long_double_sum(c, n_weighted);
    ws.weighted.resize(n_weighted);
    ws.omega.resize(n_weighted);
    ws.c.resize(n_weighted);
    ws.omega_total = omega_total;
    ws.c_total = c_total;
}

// The intercept's start, family$linkfun() of the weighted mean response as
// R forms it (log(); the logit as log(mu / (1 - mu)), refusing a mean
// outside [0, 1] with R's message).
double link_of_mean(int link, double mu) {
    switch (link) {
    case 1:
        return std::log(mu);
    case 2:
        if (mu < 0 || mu > 1) Rcpp::stop("Value %g out of range (0, 1)", mu);
        return std::log(mu / (1 - mu));
    default:
        return mu;
    }
}

}  // namespace

async_varying_fit fit_over_times(const arma::mat& X_t, const int* visit_group,
                                 const double* visit_time, const int* resp_group,
                                 const double* resp_time, const double* resp_value,
                                 const double* resp_weight, arma::uword n_resp,
                                 int n_subject, const kernel_at_bandwidth& K,
                                 const arma::vec& at, int link, int max_iter, double tol,
                                 int intercept, bool keep_omega, const int* resp_order,
                                 const int* visit_order, arma::cube& U) {
    const arma::uword p = X_t.n_rows, N = X_t.n_cols, T = at.n_elem;
    async_varying_fit out;
    out.beta.set_size(p, T);
    out.bread.set_size(p, p, T);
    out.convergence.resize(T);
    out.iter.resize(T);
    out.omega_total.resize(T);
    out.effective.resize(T);
    out.n_weighted.resize(T);
    out.exact_value.resize(T);
    if (keep_omega) out.omega.zeros(N, T);

    arma::vec start(p);
    time_workspace ws;
    // With a kernel of finite support each time reads only the observations
    // inside its window, found from the orders of the times when given.
    const bool windowed = K.K->compact();
    std::unique_ptr<time_window> resp_window, visit_window;
    if (windowed) {
        resp_window.reset(new time_window(resp_time, resp_order, n_resp));
        visit_window.reset(new time_window(visit_time, visit_order, N));
        out.response_window = resp_window->route();
        out.visit_window = visit_window->route();
    }
    time_windows windows{resp_window.get(), visit_window.get(), {}, {}};
    if (!windowed) {
        windows.all_responses.resize(n_resp);
        std::iota(windows.all_responses.begin(), windows.all_responses.end(), 0);
        windows.all_visits.resize(N);
        std::iota(windows.all_visits.begin(), windows.all_visits.end(), 0);
    }
    for (arma::uword j = 0; j < T; ++j) {
        poll_interrupt();
        sums_at_time(visit_group, visit_time, resp_group, resp_time, resp_value, resp_weight,
                     n_subject, K, at[j], windows, ws);
        const double omega_total = long_double_result(ws.omega_total);
        const double c_total = long_double_result(ws.c_total);
        start.zeros();
        const double level = link_of_mean(link, c_total / omega_total);
        if (intercept >= 0 && std::isfinite(level)) start[intercept] = level;
        arma::mat U_j(U.slice_memptr(j), n_subject, p, false, true);
        // The weighted visits' omega and c, in their order (no copy).
        const arma::vec omega(ws.omega.data(), ws.omega.size(), false, true),
            c(ws.c.data(), ws.c.size(), false, true);
        const async_solution sol = solve_transposed(X_t, visit_group, omega, c, n_subject, link,
                                                    max_iter, tol, start, U_j, &ws.weighted);
        out.beta.col(j) = sol.beta;
        out.bread.slice(j) = sol.bread;
        out.convergence[j] = sol.convergence;
        out.iter[j] = sol.iter;
        out.omega_total[j] = omega_total;
        out.exact_value[j] = ws.exact ? ws.exact_value : NA_REAL;
        if (keep_omega)
            for (std::size_t k = 0; k < ws.weighted.size(); ++k)
                out.omega.at(ws.weighted[k], j) = ws.omega[k];

        // Kish's n as effective_subjects() forms it: sum(w)^2 / sum(w^2)
        // over the subjects' non-zero sums, each sum in long double.
        const kish_sums kish = nonzero_sums(ws.subject_weight);
        const double sum_w = long_double_result(kish.s);
        out.effective[j] = kish.count > 0 ? (sum_w * sum_w) / long_double_result(kish.s2) : 0.0;
        out.n_weighted[j] = kish.count;
    }
    return out;
}

void check_time_order(const char* arg, const int* order, const char* time_arg,
                      const double* time, arma::uword n) {
    std::vector<bool> seen(n, false);
    double previous = R_NegInf;
    for (arma::uword k = 0; k < n; ++k) {
        const arma::uword i = static_cast<arma::uword>(order[k]);
        if (seen[i])
            Rcpp::stop("'%s' holds %d twice; expected every index below %u once", arg, order[k],
                       n);
        seen[i] = true;
        if (!std::isfinite(time[i])) continue;
        if (time[i] < previous)
            Rcpp::stop("'%s' does not sort '%s' at position %u; expected order(%s) - 1", arg,
                       time_arg, k + 1, time_arg);
        previous = time[i];
    }
}

bool sandwich_as_r(const double* bread, const double* U, arma::uword n, arma::uword p,
                   double* var) {
    const auto finite = [](const double* x, arma::uword len) {
        for (arma::uword i = 0; i < len; ++i)
            if (!std::isfinite(x[i])) return false;
        return true;
    };
    if (p == 0 || !finite(bread, p * p) || !finite(U, n * p)) return false;
    arma::blas_int np = static_cast<arma::blas_int>(p), nn = static_cast<arma::blas_int>(n),
                   info = 0;
    // solve(B): dgesv on a copy of B with the identity as right-hand side,
    // then R's condition check with tol = .Machine$double.eps.
    arma::mat lu(bread, p, p), B_inv(p, p, arma::fill::eye);
    std::vector<arma::blas_int> ipiv(p);
    arma::lapack::gesv(&np, &np, lu.memptr(), &np, ipiv.data(), B_inv.memptr(), &np, &info);
    if (info != 0) return false;
    char one = '1';
    const double anorm =
        arma::lapack::lange(&one, &np, &np, const_cast<double*>(bread), &np, (double*)nullptr);
    double rcond = 0;
    std::vector<double> work(4 * p);
    arma::lapack::gecon(&one, &np, lu.memptr(), &np, &anorm, &rcond, work.data(), ipiv.data(),
                        &info);
    if (!(rcond >= DBL_EPSILON) || !B_inv.is_finite()) return false;
    // crossprod(U): the upper triangle by dsyrk, mirrored.
    arma::mat meat(p, p);
    const double unit = 1.0, zero = 0.0;
    char upper = 'U', trans = 'T', none = 'N';
    if (n > 0) {
        arma::blas::syrk(&upper, &trans, &np, &nn, &unit, U, &nn, &zero, meat.memptr(), &np);
        for (arma::uword i = 1; i < p; ++i)
            for (arma::uword j = 0; j < i; ++j) meat.at(i, j) = meat.at(j, i);
    } else {
        meat.zeros();
    }
    if (!meat.is_finite()) return false;
    // (B^-1 %*% meat) %*% t(B^-1)
    arma::mat left(p, p), B_inv_t = B_inv.t();
    arma::blas::gemm(&none, &none, &np, &np, &np, &unit, B_inv.memptr(), &np, meat.memptr(),
                     &np, &zero, left.memptr(), &np);
    if (!left.is_finite()) return false;
    arma::blas::gemm(&none, &none, &np, &np, &np, &unit, left.memptr(), &np, B_inv_t.memptr(),
                     &np, &zero, var, &np);
    return true;
}
