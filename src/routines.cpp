// routines.cpp: the package's .Call entry points.
//
// Each routine converts nothing itself (the generated wrappers do), checks
// what it must check up front and calls into the modules; the numerics live
// there.

#include "kernels.h"

// ---------------------------------------------------------------------------
// Kernels

// The kernel table as R reads it: per kernel its name, support, whether its
// window includes |u| = 1, and its polynomial on the support (NULL for the
// gaussian).
// [[Rcpp::export]]
Rcpp::List kernel_table_cpp() {
    Rcpp::List out;
    for (const kernel_entry& e : kernel_table()) {
        SEXP pos = R_NilValue, neg = R_NilValue;
        Rcpp::NumericVector a_pos, a_neg;
        if (e.compact()) {
            a_pos = Rcpp::NumericVector(e.lag_pos.begin(), e.lag_pos.begin() + e.degree + 1);
            a_neg = Rcpp::NumericVector(e.lag_neg.begin(), e.lag_neg.begin() + e.degree + 1);
            pos = a_pos;
            neg = a_neg;
        }
        out.push_back(Rcpp::List::create(
                          Rcpp::Named("support") = Rcpp::NumericVector::create(
                              e.support_lo, e.support_hi),
                          Rcpp::Named("closed") = e.closed,
                          Rcpp::Named("coefficients") = Rcpp::List::create(
                              Rcpp::Named("lag_pos") = pos, Rcpp::Named("lag_neg") = neg)),
                      e.name);
    }
    return out;
}

// K_h(lag) = K(lag / h) / h of the named kernel, zero for lags that are not
// > 0 when one-sided, with the attributes of `lag` (a matrix stays a matrix).
// With h = 1 and two-sided this is K itself. The bandwidth is not checked:
// the model functions check it where the user gives it.
// [[Rcpp::export]]
Rcpp::NumericVector kernel_weight_cpp(std::string kernel, const Rcpp::NumericVector& lag,
                                      double bandwidth, bool one_sided) {
    const kernel_at_bandwidth K{&find_kernel(kernel), bandwidth, one_sided};
    Rcpp::NumericVector out = Rcpp::clone(lag);
    double* w = out.begin();
    for (R_xlen_t i = 0, n = out.size(); i < n; ++i) w[i] = K.weight(w[i]);
    return out;
}
