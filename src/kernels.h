// kernels.h: the one kernel table.
//
// Every estimator lets a covariate value seen at a visit stand for the
// covariate at the time t where it is needed (an event, a quadrature node, a
// response) with weight
//   K_h(lag) = K(lag / h) / h,   lag = t - (visit time),
// and, one-sided, only lags > 0 (a visit strictly before t) get weight. This
// file holds each kernel K once: its support (the scaled lags outside which
// K is 0), its polynomial coefficients on the support (which the windowed
// risk sums expand), and the formula it is evaluated by. R reads the table
// and evaluates K through the routines of routines.cpp, so every weight the
// package forms, in R or here, is the same number.
//
// K is evaluated as the package's R code always wrote it (0.75 * max(1 -
// u^2, 0) and so on; dnorm for the gaussian), operation for operation, NaN
// handling included, so that weights formed here and weights formed from an
// R function of the same formula agree to the bit. The coefficients give the
// same polynomial expanded; they serve sums over many records, where the
// expanded form is what separates.

#ifndef TARVEX_KERNELS_H
#define TARVEX_KERNELS_H

#include "tarvex.h"

#include <array>
#include <string>

constexpr int kernel_max_degree = 6;
using kernel_coefficients = std::array<double, kernel_max_degree + 1>;

enum class kernel_shape { epanechnikov, uniform, triangular, biweight, triweight, gaussian };

struct kernel_entry {
    const char* name;
    kernel_shape shape;
    double support_lo, support_hi;   // K(u) = 0 outside [lo, hi]; infinite for the gaussian
    bool closed;                     // K(+-1) != 0: a window that includes |u| = 1
    int degree;                      // degree of the polynomial on the support; -1: none
    kernel_coefficients lag_pos;     // K(u) = sum_k a_k u^k for u >= 0
    kernel_coefficients lag_neg;     // ... and for u < 0 (they differ for the triangular)
    double spread;                   // sum_k |a_k| 2^k: bounds the expanded terms

    bool compact() const { return degree >= 0; }
};

// The table, in the order R lists the kernels.
const std::array<kernel_entry, 6>& kernel_table();

// The entry of a name; an unknown name is an error naming 'kernel'.
const kernel_entry& find_kernel(const std::string& name);

// max(v, 0) as R's pmax(v, 0) forms it: a NaN stays NaN, -0 stays -0.
inline double positive_part(double v) {
    if (std::isnan(v)) return 0.0 + v;
    return 0.0 > v ? 0.0 : v;
}

// K(u), formed as the package's R formulas form it. Inline: the
// time-varying fits weigh every observation in a window at every time, and
// a call per weight costs more than the formula.
inline double kernel_value(const kernel_entry& K, double u) {
    switch (K.shape) {
    case kernel_shape::epanechnikov:
        return 0.75 * positive_part(1.0 - u * u);
    case kernel_shape::uniform:
        // 0.5 * (abs(u) <= 1), the comparison NA for a NaN u
        return 0.5 * (std::isnan(u) ? NA_REAL : (std::abs(u) <= 1.0 ? 1.0 : 0.0));
    case kernel_shape::triangular:
        return positive_part(1.0 - std::abs(u));
    case kernel_shape::biweight: {
        const double v = positive_part(1.0 - u * u);
        return 15.0 / 16.0 * (v * v);
    }
    case kernel_shape::triweight: {
        const double v = positive_part(1.0 - u * u);
        return 35.0 / 32.0 * std::pow(v, 3.0);
    }
    case kernel_shape::gaussian:
        return R::dnorm(u, 0.0, 1.0, 0);
    }
    return NA_REAL;
}

// A kernel at a bandwidth, with the one-sided rule.
struct kernel_at_bandwidth {
    const kernel_entry* K;
    double h;
    bool one_sided;

    // K_h(lag), and 0 for a lag that is not > 0 when one-sided (a NaN lag
    // gives NaN, as the product with R's logical NA does).
    double weight(double lag) const {
        double w = kernel_value(*K, lag / h) / h;
        if (one_sided) w *= std::isnan(lag) ? NA_REAL : (lag > 0.0 ? 1.0 : 0.0);
        return w;
    }
};

// A kernel name, bandwidth and one-sided flag checked for use: a known name
// and a positive finite bandwidth.
kernel_at_bandwidth kernel_setting(const std::string& name, double bandwidth,
                                   bool one_sided);

// K_h(times[g] - obs_time[j]) as a length(times) x length(obs_time) matrix.
arma::mat kernel_matrix(const kernel_at_bandwidth& K, const arma::vec& times,
                        const arma::vec& obs_time);

// A node-by-record kernel whose rows are the quadrature nodes laid down once
// per stratum (n_strata blocks of equal size, in stratum order) keeps in
// each record's column only its own stratum's block: a node of another
// stratum never reaches the record. stratum: each record's 0-based code.
void keep_own_stratum(arma::mat& node_kernel, const std::vector<int>& stratum,
                      arma::uword n_strata);

#endif
