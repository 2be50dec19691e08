// tarvex.h: what every module of the compiled core shares.
//
// The hazard link family g_r, the interrupt poll, packed symmetric storage,
// the linear-algebra library's own messages on the paths that read without
// bounds checks, subject numbers, and the argument checks that name an
// argument and both sizes. The modules (records, kernels, risk_sets,
// constraints, likelihood, barrier_fit, variance, kee, async, bandwidth_cv)
// each have a header of their own; routines.cpp holds the .Call entry points.

#ifndef TARVEX_H
#define TARVEX_H

#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Link family
//
// g_r(u) = (1 + r u)^(1/r) for r != 0 and exp(u) for r = 0. The branch is
// chosen by the exact test r == 0, so a NaN r takes the power branch. Where the
// base 1 + r u is not positive the link is floored at hazard_floor and its
// derivative is 0: the intensity must stay positive for its logarithm to exist.
// The floor is the seven-digit decimal, deliberately not the exact epsilon.

constexpr double hazard_floor = 2.220446e-16;

// o^e for a base formed by arithmetic (so a NaN base is a quiet NaN). The
// exponents 1/r and 1/r - 1 are 1 and 0 for the additive link (r = 1),
// where the power is the base itself or 1: exactly what the library's pow
// returns for them (a NaN base included), without its cost, which is most
// of an additive fit's.
inline double base_power(double o, double e) {
    if (e == 1.0) return o;
    if (e == 0.0) return 1.0;
    return std::pow(o, e);
}

inline double hazard_link(double u, double r) {
    if (r == 0.0) return std::exp(u);
    const double base = 1.0 + r * u;
    if (base <= 0.0) return hazard_floor;
    return base_power(base, 1.0 / r);
}

inline double hazard_link_deriv(double u, double r) {
    if (r == 0.0) return std::exp(u);
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return base_power(base, 1.0 / r - 1.0);
}

// g_r'(u) / g_r(u) = 1 / (1 + r u): scales the terms of an event record; 1 for
// r = 0 (also where exp(u) underflows), 0 where the link is floored.
inline double event_factor(double u, double r) {
    if (r == 0.0) return 1.0;
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return 1.0 / base;
}

// rho(u) = (1 + r u)^(1/r - 2): weight of an at-risk record in the risk and
// node means of the variance pieces, one power below g_r'; exp(u) for r = 0,
// 0 where the link is floored.
inline double risk_weight(double u, double r) {
    if (r == 0.0) return std::exp(u);
    const double base = 1.0 + r * u;
    if (base <= 0.0) return 0.0;
    return base_power(base, 1.0 / r - 2.0);
}

// At r = 0 the package's own routines take exp(x beta + zeta) as
// exp(x beta) exp(zeta): one exponential per record and one per node or time
// instead of one per pair, the same number to rounding. A factor is taken
// apart only when |u| <= factor_bound: exp(u) is then a normal number with
// room to spare, so the product overflows or underflows exactly where the
// exponential of the sum does. Callers fall back to one exponential per pair
// otherwise (and for a NaN).
constexpr double factor_bound = 700.0;

inline bool factors_in_range(const double* u, arma::uword n) {
    for (arma::uword i = 0; i < n; ++i)
        if (!(std::abs(u[i]) <= factor_bound)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Index sets as bits
//
// A window's observations found in time order are wanted in index order:
// marked in a bit per index and read back word by word, they come out
// ascending for the cost of the set plus the words it spans, without a sort.

inline void mark_index(std::vector<std::uint64_t>& bits, arma::uword i) {
    bits[i >> 6] |= std::uint64_t{1} << (i & 63);
}

// Appends to `out` the marked indices of words [from, to), ascending, and
// clears those words.
inline void take_marked(std::vector<std::uint64_t>& bits, std::size_t from, std::size_t to,
                        std::vector<arma::uword>& out) {
    for (std::size_t w = from; w < to; ++w) {
        std::uint64_t word = bits[w];
        if (!word) continue;
        bits[w] = 0;
        for (; word != 0; word &= word - 1)
            out.push_back(static_cast<arma::uword>(w * 64 + __builtin_ctzll(word)));
    }
}

// ---------------------------------------------------------------------------
// Interrupts
//
// Long loops poll here. A pending interrupt throws Rcpp's interrupt exception,
// which unwinds every native frame back to the generated wrapper; code that
// holds a foreign resource across a poll (an optimizer) must release it on
// that path, and everything else here is owned by objects that release it.

inline void poll_interrupt() { Rcpp::checkUserInterrupt(); }

// ---------------------------------------------------------------------------
// Packed symmetric matrices
//
// Second moments x x' are exactly symmetric, so risk-set sums keep only their
// upper triangle, packed column by column: (0,0), (0,1), (1,1), (0,2), ...
inline arma::uword packed_size(arma::uword p) { return p * (p + 1) / 2; }

// ---------------------------------------------------------------------------
// Library messages on the failure path
//
// Hot loops read matrices without bounds checks. When an index is out of
// range they call one of these, which lets the library's checked accessor
// raise its own error, so callers see exactly the message a checked read
// would have given at that point.

[[noreturn]] inline void raise_missing_element(const arma::mat& m, arma::uword row,
                                               arma::uword col) {
    const double entry = m(row, col);
    (void)entry;
    throw std::logic_error("unreachable: element exists");
}

[[noreturn]] inline void raise_missing_row(const arma::mat& m, arma::uword i) {
    const arma::rowvec row = m.row(i);
    (void)row;
    throw std::logic_error("unreachable: row exists");
}

// ---------------------------------------------------------------------------
// Subject numbers
//
// Per-record subject numbers of the fixed variance and estimating-equation
// routines arrive 1-based and stored as doubles. They are rounded half away
// from zero (std::round) and mapped to a 0-based index; a NaN, a value that
// rounds outside 1..n_subject, or one beyond int range gives -1, "belongs to
// no subject". The range test runs on the double so that no out-of-range
// value is ever converted to int.

inline int subject_index(double subject_id, int n_subject) {
    const double s = std::round(subject_id);
    if (!(s >= 1.0 && s <= static_cast<double>(n_subject))) return -1;
    return static_cast<int>(s) - 1;
}

// ---------------------------------------------------------------------------
// Argument checks
//
// The routines read some inputs without bounds checks (per-record vectors,
// index vectors, counts). These guards run before any work and raise an R
// error naming the argument and both sizes. Where a routine's own accessors
// already fail with the linear-algebra library's message at a defined moment,
// no guard is added: callers see that message unchanged.

// `arg` must have at least `need` elements; `unit` says what one element is.
inline void check_length(const char* arg, arma::uword have, arma::uword need,
                         const char* unit) {
    if (have < need)
        Rcpp::stop("'%s' has %u element%s; expected %u (%s)", arg, have,
                   have == 1 ? "" : "s", need, unit);
}

// `arg` must have at least `need` rows.
inline void check_rows(const char* arg, arma::uword have, arma::uword need,
                       const char* unit) {
    if (have < need)
        Rcpp::stop("'%s' has %u row%s; expected %u (%s)", arg, have,
                   have == 1 ? "" : "s", need, unit);
}

// A count that sizes an array must not be negative.
inline void check_count(const char* arg, int value) {
    if (value < 0)
        Rcpp::stop("'%s' is %d; expected a count of 0 or more", arg, value);
}

// Every entry of an index vector must lie in [0, limit); `limit_name` says
// where the limit comes from. Integer NA (the most negative int) fails too.
template <typename IndexVector>
inline void check_indices(const char* arg, const IndexVector& index,
                          arma::uword limit, const char* limit_name) {
    const arma::uword n = index.size();
    for (arma::uword i = 0; i < n; ++i) {
        const long long v = static_cast<long long>(index[i]);
        if (v < 0 || v >= static_cast<long long>(limit))
            Rcpp::stop("'%s' holds %s at position %u; expected values below %u (%s)",
                       arg, v == NA_INTEGER ? std::string("NA") : std::to_string(v),
                       i + 1, limit, limit_name);
    }
}

// Length of theta = (beta, gamma). A negative total is reported the way the
// standard container reports an impossible size.
inline std::size_t theta_length(int n_beta, int n_gamma) {
    const long long n = static_cast<long long>(n_beta) + n_gamma;
    if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    return static_cast<std::size_t>(n);
}

#endif
