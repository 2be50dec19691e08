// kernels.cpp: the kernel table and the evaluation of K and K_h.

#include "kernels.h"

namespace {

// The polynomial a_k of a kernel on its support, with the spread of its
// expanded terms filled in.
kernel_entry compact(const char* name, kernel_shape shape, bool closed,
                     std::initializer_list<double> a, kernel_coefficients lag_neg = {}) {
    // The degree is the coefficient count less one, so epanechnikov's three give 2; coefficients
    // past the degree stay 0.
    kernel_entry e{name, shape, -1.0, 1.0, closed, static_cast<int>(a.size()) - 1, {}, {}, 0.0};
    std::copy(a.begin(), a.end(), e.lag_pos.begin());
    // An all-zero lag_neg marks a kernel with one polynomial on both sides of 0; only the
    // triangular passes its own.
    e.lag_neg = lag_neg == kernel_coefficients{} ? e.lag_pos : lag_neg;
    // For epanechnikov this gives 0.75 * 1 + 0 * 2 + 0.75 * 4 = 3.75. Reading lag_pos alone is
    // enough, since the triangular's two sides differ only in sign.
    for (int k = 0, two_k = 1; k <= e.degree; ++k, two_k *= 2)
        e.spread += std::abs(e.lag_pos[k]) * two_k;
    return e;
}

std::array<kernel_entry, 6> build_table() {
    const double bi = 15.0 / 16.0, tri = 35.0 / 32.0;
    const double inf = std::numeric_limits<double>::infinity();
    return {{
        compact("epanechnikov", kernel_shape::epanechnikov, false, {0.75, 0.0, -0.75}),
        compact("uniform", kernel_shape::uniform, true, {0.5}),
        // 1 - u for lags >= 0, 1 + u below
        compact("triangular", kernel_shape::triangular, false, {1.0, -1.0}, {1.0, 1.0}),
        compact("biweight", kernel_shape::biweight, false, {bi, 0.0, -2.0 * bi, 0.0, bi}),
        compact("triweight", kernel_shape::triweight, false,
                {tri, 0.0, -3.0 * tri, 0.0, 3.0 * tri, 0.0, -tri}),
        kernel_entry{"gaussian", kernel_shape::gaussian, -inf, inf, true, -1, {}, {}, 0.0},
    }};
}

}  // namespace

const std::array<kernel_entry, 6>& kernel_table() {
    // Built on the first call and kept until the program ends, so references and pointers to its
    // entries stay valid.
    static const std::array<kernel_entry, 6> table = build_table();
    return table;
}

const kernel_entry& find_kernel(const std::string& name) {
    for (const kernel_entry& e : kernel_table())
        if (name == e.name) return e;
    std::string known;
    for (const kernel_entry& e : kernel_table())
        known += std::string(known.empty() ? "" : ", ") + "\"" + e.name + "\"";
    // Rcpp::stop throws, so no return is needed after it.
    Rcpp::stop("'kernel' is \"%s\"; expected one of %s", name, known);
}

kernel_at_bandwidth kernel_setting(const std::string& name, double bandwidth,
                                   bool one_sided) {
    const kernel_entry& K = find_kernel(name);
    // weight() divides by h, so zero must be refused here; NaN and infinity fail isfinite.
    if (!(std::isfinite(bandwidth) && bandwidth > 0.0))
        Rcpp::stop("'bandwidth' is %g; expected one positive finite number", bandwidth);
    return kernel_at_bandwidth{&K, bandwidth, one_sided};
}

arma::mat kernel_matrix(const kernel_at_bandwidth& K, const arma::vec& times,
                        const arma::vec& obs_time) {
    const arma::uword G = times.n_elem, N = obs_time.n_elem;
    arma::mat M(G, N);
    for (arma::uword j = 0; j < N; ++j) {
        // Polls at column 0 and every 1000 columns after, keeping the check out of the inner loop.
        if (j % 1000 == 0) poll_interrupt();
        double* col = M.colptr(j);
        for (arma::uword g = 0; g < G; ++g) col[g] = K.weight(times[g] - obs_time[j]);
    }
    return M;
}

void keep_own_stratum(arma::mat& node_kernel, const std::vector<int>& stratum,
                      arma::uword n_strata) {
    // Rows per stratum: with 6 rows and 2 strata Q is 3, and rows 3 to 5 belong to stratum 1.
    // n_strata must be non-zero and divide the row count.
    const arma::uword Q = node_kernel.n_rows / n_strata;
    for (arma::uword k = 0; k < node_kernel.n_cols; ++k) {
        const arma::uword own = static_cast<arma::uword>(stratum[k]);
        double* col = node_kernel.colptr(k);
        // Assigning 0 also clears a NaN in another stratum's block, which list_integral_pairs
        // would otherwise keep as a pair.
        for (arma::uword q = 0; q < node_kernel.n_rows; ++q)
            if (q / Q != own) col[q] = 0.0;
    }
}
