// risk_sets.cpp: kernel-weighted risk sets from the visit times, without the
// event-time-by-visit kernel matrix.
//
// The hazard-model routines of kee.cpp and variance.cpp take the risk-set
// kernel as a G x N matrix E(g, j) = K_h(T_g - o_j): G distinct event times
// by N visit records, so their memory and time grow as the square of the
// cohort. The routines here take the visit times o_j, the bandwidth h, the
// kernel's name and the one-sided flag instead, and form the same risk-set
// sums
//
//   S(T) = sum over records j with T_j >= T of K_h(T - o_j) v_j,
//
// where v_j stacks a record's risk weight times 1, Z_j - c and (for second
// moments) the packed (Z_j - c)(Z_j - c)', c a centre of the covariates.
// Every result equals that of the dense routine fed the kernel of R's
// kernel_weight() up to rounding.
//
// How the sums are formed:
// - A record j is at risk at the event times up to T_j and carries weight at
//   those within h of its visit: a range of event-time ranks. On that range
//   its weight K_h(T - o_j) is a polynomial in T, for a compact polynomial
//   kernel K(u) = sum_k a_k u^k: with both times centred at a point c,
//   u = (T - o)/h = t' - o' (t' = (T - c)/h, o' = (o - c)/h), so
//   K(u) = sum_m d_m(o') t'^m. The visits are swept in time order; each
//   record adds its coefficients d_m v_j where its range starts and
//   subtracts them after it ends, and one running sum over the event times
//   then holds, at every event time, the coefficients of the sum over its
//   risk set. Time O(N log N) for the sort of the visits and the search of
//   each follow-up time among the event times, O(N + G) otherwise, whatever
//   the bandwidth; memory O(N + G).
// - Expanded powers cancel badly when h is small against the time scale, so
//   the event times are cut into blocks that each span less than h, each
//   centred at its own middle and with running sums of its own: then
//   |t'| <= 1/2 and |o'| <= 3/2 whatever the times' scale, and a record's
//   range meets at most four blocks.
// - The ends of a record's range are found with the tests R applies,
//   |(T - o)/h| <= 1 and, one-sided, T - o > 0, on the same numbers, so a
//   risk set holds exactly the records the dense kernel weights. The kernels
//   other than the uniform vanish at |u| = 1; their ranges leave those
//   records out, so that a window whose every weight is exactly 0 gives sums
//   of exactly 0 and its term is dropped as the dense routines drop it. A
//   count of the records covering each event time tells an empty window from
//   one whose sums cancel to rounding noise, and where the weights are too
//   small for the polynomial to resolve (a window holding only records near
//   its edges) the window is summed record by record.
// - Where a record's weight depends on the event time other than through the
//   kernel (the sieve variance at r != 0, through the link), the power sums
//   do not separate: each event time's window is walked in visit-time order,
//   time of order the kernel's non-zeros, memory still O(N + G).
//
// Conventions of the dense routines that hold here: record j is at risk at
// time t when T_j >= t (ties at risk; a NaN time is never at risk and an event
// record with a NaN time has an empty risk set); an event record has status
// exactly 1 and a non-zero (possibly NaN) weight; a risk-set sum of exactly 0
// drops the term; subject numbers are 1-based, rounded half away from zero.
// Results are accumulated over the records in input order, as the dense
// routines accumulate them.
//
// Inputs are checked before any work: per-record vectors of length N, a
// design with N rows, finite visit times, a known compact kernel, a positive
// finite bandwidth.

#include "tarvex.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

// ---------------------------------------------------------------------------
// Kernels
//
// The compact kernels of R/kernels.R as polynomials in u, with K_h(lag) =
// K(lag/h)/h and, one-sided, weight only for lag > 0. The triangular kernel
// is 1 - u for lag >= 0 and 1 + u for lag < 0.

constexpr int max_degree = 6;
using kernel_coefficients = std::array<double, max_degree + 1>;

enum class kernel_shape { epanechnikov, uniform, triangular, biweight, triweight };

const char* const compact_kernel_names =
    "\"epanechnikov\", \"uniform\", \"triangular\", \"biweight\", \"triweight\"";

struct compact_kernel {
    kernel_shape shape;
    double h;
    bool one_sided;
    int degree;
    bool closed;                   // K(+-1) != 0: the window includes |u| = 1
    double spread;                 // sum |a_k| 2^k: bounds the expanded terms
    kernel_coefficients lag_pos;   // a_k for lag >= 0
    kernel_coefficients lag_neg;   // a_k for lag < 0

    // K_h(T - o), formed as R's kernel_weight() forms it.
    double weight(double T, double o) const {
        const double lag = T - o;
        const double u = lag / h;
        if (!(std::abs(u) <= 1.0)) return 0.0;
        double k = 0.0;
        switch (shape) {
        case kernel_shape::epanechnikov: k = 0.75 * (1.0 - u * u); break;
        case kernel_shape::uniform: k = 0.5; break;
        case kernel_shape::triangular: k = 1.0 - std::abs(u); break;
        case kernel_shape::biweight: {
            const double v = 1.0 - u * u;
            k = 15.0 / 16.0 * (v * v);
            break;
        }
        case kernel_shape::triweight: {
            const double v = 1.0 - u * u;
            k = 35.0 / 32.0 * std::pow(v, 3.0);
            break;
        }
        }
        k /= h;
        if (one_sided && !(lag > 0.0)) k = 0.0;
        return k;
    }
};

// The kernel of a name, bandwidth and one-sided flag; an unknown name or a
// bandwidth that is not positive and finite is an error naming the argument.
static compact_kernel make_kernel(const std::string& name, double bandwidth,
                                  bool one_sided) {
    if (!(std::isfinite(bandwidth) && bandwidth > 0.0))
        Rcpp::stop("'bandwidth' is %g; expected one positive finite number", bandwidth);
    compact_kernel K{kernel_shape::uniform, bandwidth, one_sided, 0, false, 0.0, {}, {}};
    kernel_coefficients& a = K.lag_pos;
    if (name == "epanechnikov") {
        K.shape = kernel_shape::epanechnikov;
        K.degree = 2;
        a[0] = 0.75; a[2] = -0.75;
    } else if (name == "uniform") {
        K.shape = kernel_shape::uniform;
        K.degree = 0;
        K.closed = true;
        a[0] = 0.5;
    } else if (name == "triangular") {
        K.shape = kernel_shape::triangular;
        K.degree = 1;
        a[0] = 1.0; a[1] = -1.0;
    } else if (name == "biweight") {
        K.shape = kernel_shape::biweight;
        K.degree = 4;
        const double c = 15.0 / 16.0;
        a[0] = c; a[2] = -2.0 * c; a[4] = c;
    } else if (name == "triweight") {
        K.shape = kernel_shape::triweight;
        K.degree = 6;
        const double c = 35.0 / 32.0;
        a[0] = c; a[2] = -3.0 * c; a[4] = 3.0 * c; a[6] = -c;
    } else {
        Rcpp::stop("'kernel' is \"%s\"; expected one of %s (the gaussian kernel "
                   "takes the dense routines)", name, compact_kernel_names);
    }
    K.lag_neg = K.lag_pos;
    if (K.shape == kernel_shape::triangular) K.lag_neg[1] = 1.0;
    K.spread = 0.0;
    for (int k = 0, two_k = 1; k <= K.degree; ++k, two_k *= 2)
        K.spread += std::abs(a[k]) * two_k;
    return K;
}

// ---------------------------------------------------------------------------
// Visits in time order

struct visits_by_time {
    std::vector<arma::uword> record;   // records by visit time (ties by record)
    std::vector<double> time;          // their visit times, ascending
};

static visits_by_time order_visits(const arma::vec& obs_time, arma::uword N) {
    std::vector<std::pair<double, arma::uword>> by_time(N);
    for (arma::uword j = 0; j < N; ++j) by_time[j] = {obs_time[j], j};
    std::sort(by_time.begin(), by_time.end());
    visits_by_time vo;
    vo.record.resize(N);
    vo.time.resize(N);
    for (arma::uword k = 0; k < N; ++k) {
        vo.time[k] = by_time[k].first;
        vo.record[k] = by_time[k].second;
    }
    return vo;
}

// The same order computed once by the caller for all its calls (R's
// order(obs_time) - 1, which breaks ties by record as the sort above does):
// a Newton root calls two routines a step, and sorting the visits is the
// largest cost of a call after the sums themselves. Checked before use:
// every entry a record and (time, record) strictly ascending along it,
// which also makes it a permutation of the records.
static visits_by_time given_visit_order(const Rcpp::IntegerVector& order,
                                        const arma::vec& obs_time, arma::uword N) {
    const arma::uword n = order.size();
    if (n != N)
        Rcpp::stop("'visit_order' has %u element%s; expected %u (one per record)", n,
                   n == 1 ? "" : "s", N);
    check_indices("visit_order", order, N, "the number of records");
    visits_by_time vo;
    vo.record.resize(N);
    vo.time.resize(N);
    for (arma::uword k = 0; k < N; ++k) {
        const arma::uword j = order[k];
        if (k > 0) {
            const arma::uword i = vo.record[k - 1];
            if (!(obs_time[i] < obs_time[j] || (obs_time[i] == obs_time[j] && i < j)))
                Rcpp::stop("'visit_order' is not the records in visit-time order at "
                           "position %u; expected order(obs_time) - 1", k + 1);
        }
        vo.record[k] = j;
        vo.time[k] = obs_time[j];
    }
    return vo;
}

// The tests that decide whether a visit at o carries weight at time T,
// written as R's kernel_weight() forms them: u = (T - o)/h with |u| <= 1
// (the uniform kernel) or |u| < 1 (the others, which vanish at |u| = 1), and,
// one-sided, T - o > 0. Each is monotone in T for fixed o and in o for fixed
// T, so a search or a sweep with it finds exactly the pairs it accepts.
static inline bool lag_below_window(const compact_kernel& K, double T, double o) {
    const double u = (T - o) / K.h;
    return K.closed ? u < -1.0 : !(u > -1.0);
}
static inline bool lag_within_upper_edge(const compact_kernel& K, double T, double o) {
    const double u = (T - o) / K.h;
    return K.closed ? u <= 1.0 : u < 1.0;
}

// The positions of the visits that can carry weight at time T: [lo, hi),
// split at mid into lags >= 0 ([lo, mid)) and lags < 0 ([mid, hi)).
struct visit_window {
    arma::uword lo, mid, hi;
};

static visit_window window_at(const compact_kernel& K, const visits_by_time& vo, double T) {
    auto first = [&](auto&& before) {
        return static_cast<arma::uword>(
            std::partition_point(vo.time.begin(), vo.time.end(), before) - vo.time.begin());
    };
    visit_window w;
    w.lo = first([&](double o) { return !lag_within_upper_edge(K, T, o); });
    w.hi = std::max(w.lo, first([&](double o) { return !lag_below_window(K, T, o); }));
    if (K.one_sided) w.hi = std::max(w.lo, std::min(w.hi, first([&](double o) { return T - o > 0.0; })));
    w.mid = std::min(w.hi, std::max(w.lo, first([&](double o) { return T - o >= 0.0; })));
    return w;
}

// ---------------------------------------------------------------------------
// Event times in blocks

// The distinct event times, ascending, cut into blocks that each span less
// than h; each block's power sums are centred at its middle.
struct event_grid {
    const std::vector<double>& time;
    std::vector<arma::uword> block_start;   // block b: ranks [start[b], start[b + 1])
    std::vector<arma::uword> block_of;      // block of each rank
    std::vector<double> centre;
};

static event_grid block_event_times(const std::vector<double>& time, double h) {
    event_grid eg{time, {}, std::vector<arma::uword>(time.size()), {}};
    const arma::uword G = time.size();
    for (arma::uword g = 0; g < G;) {
        const arma::uword first = g;
        while (g < G && time[g] - time[first] < h) eg.block_of[g++] = eg.block_start.size();
        eg.block_start.push_back(first);
        eg.centre.push_back(0.5 * (time[first] + time[g - 1]));
    }
    eg.block_start.push_back(G);
    return eg;
}

// ---------------------------------------------------------------------------
// Risk-set sums by polynomial ranges over the event times

// coef[m] with sum_k a_k (t - o)^k = sum_m coef[m] t^m.
static void power_coefficients(const kernel_coefficients& a, int degree, double o,
                               double* coef) {
    static const double binom[max_degree + 1][max_degree + 1] = {
        {1}, {1, 1}, {1, 2, 1}, {1, 3, 3, 1}, {1, 4, 6, 4, 1},
        {1, 5, 10, 10, 5, 1}, {1, 6, 15, 20, 15, 6, 1}};
    for (int m = 0; m <= degree; ++m) {
        double c = 0.0, o_power = 1.0;
        for (int k = m; k <= degree; ++k, o_power *= -o) c += a[k] * binom[k][m] * o_power;
        coef[m] = c;
    }
}

// Per event-time rank g, the changes at g of the running sums of a block:
// the polynomial coefficients (entry m * n_comp + c: coefficient of t'^m of
// component c), the number of records whose range covers g, and the size
// of the first component of the records whose range starts at g.
struct range_changes {
    arma::uword n_comp, stride;
    std::vector<double> coef;
    std::vector<long long> count;
    std::vector<double> entered;
    std::vector<double> row;

    range_changes(arma::uword G, arma::uword n_comp, int degree)
        : n_comp(n_comp), stride(n_comp * (degree + 1)), coef(G * stride, 0.0),
          count(G, 0), entered(G, 0.0), row(stride) {}
};

// Adds K(u) v over the event-time ranks [a, b) for a record at visit time o,
// K the polynomial a_k in u = (T - o)/h: in each block the range meets, the
// polynomial in t' = (T - centre)/h starts at the range's first rank there
// and stops after its last.
static void add_record_range(const compact_kernel& K, const kernel_coefficients& a_k,
                             const event_grid& eg, double o, const double* v,
                             arma::uword a, arma::uword b, range_changes& rc) {
    double coef[max_degree + 1];
    const arma::uword n_comp = rc.n_comp;
    for (arma::uword blk = eg.block_of[a]; blk <= eg.block_of[b - 1]; ++blk) {
        const arma::uword end = eg.block_start[blk + 1];
        const arma::uword from = std::max(a, eg.block_start[blk]), to = std::min(b, end);
        power_coefficients(a_k, K.degree, (o - eg.centre[blk]) / K.h, coef);
        for (int m = 0; m <= K.degree; ++m)
            for (arma::uword c = 0; c < n_comp; ++c) rc.row[m * n_comp + c] = coef[m] * v[c];
        double* start_row = &rc.coef[from * rc.stride];
        for (arma::uword e = 0; e < rc.stride; ++e) start_row[e] += rc.row[e];
        ++rc.count[from];
        rc.entered[from] += std::abs(v[0]);
        if (to == end) continue;
        double* stop_row = &rc.coef[to * rc.stride];
        for (arma::uword e = 0; e < rc.stride; ++e) stop_row[e] -= rc.row[e];
        --rc.count[to];
    }
}

// Power sums give S0 to a relative error of about 2.2e-16 * spread *
// magnitude / S0 (spread: the size of the kernel's expanded terms;
// magnitude: the size of what the running sums have taken in), and S1/S0 and
// S2/S0 to that times the size of z - c and (z - c)^2 over the block's
// records: small against the covariates' spread because the routines centre
// them (window_records), so one test on S0 serves all components. Event
// times where that could exceed 1e-11 are summed record by record instead.
// In the data they arise only where the records at risk in a window all sit
// near its edges, or where a few records at risk remain of many that passed
// through a block, so such windows are small.
constexpr double ill_conditioned = 2.220446049250313e-16 * 1e11;

// Sums K_h(T - o_j) v_j over the records j of window w at risk at T, in
// visit-time order, into s (overwritten); column k of `values` is v_j of the
// record at position k of the visit order.
static void walk_weighted_values(const compact_kernel& K, const visits_by_time& vo,
                                 const arma::vec& surv_time, const arma::mat& values,
                                 double T, const visit_window& w, double* s) {
    const arma::uword n_comp = values.n_rows;
    std::fill(s, s + n_comp, 0.0);
    for (arma::uword k = w.lo; k < w.hi; ++k) {
        const arma::uword j = vo.record[k];
        if (!(surv_time[j] >= T)) continue;
        const double e = K.weight(T, vo.time[k]);
        if (e == 0.0) continue;
        const double* v = values.colptr(k);
        for (arma::uword c = 0; c < n_comp; ++c) s[c] += e * v[c];
    }
}

// Risk-set sums at the distinct event times of `eg` (ascending): column g is
// the sum over records j with T_j >= T_g of K_h(T_g - o_j) v_j, where
// column k of `values` is v_j of the record at position k of the visit order
// (so that the sweep reads it in turn).
//
// A record is at risk at the event times up to its follow-up time and
// carries weight at those within h of its visit: a range of event-time
// ranks, on which its weight is a polynomial in the event time. The visits
// are swept in time order, so the ends of each record's range (found with
// R's tests) only move forward; each record adds its polynomial where its
// range starts and subtracts it after the range ends, and one running sum
// per block then gives every event time's sums. Time O(N log N) for the
// sort and the searches for the follow-up times, O(N + G) otherwise; memory
// O(N + G). Polls every 100 visits and every 100 event times.
static arma::mat windowed_risk_sums(const compact_kernel& K, const visits_by_time& vo,
                                    const arma::vec& surv_time, const arma::mat& values,
                                    const event_grid& eg) {
    const std::vector<double>& time = eg.time;
    const arma::uword G = time.size(), N = vo.record.size(), n_comp = values.n_rows;
    arma::mat S(n_comp, G, arma::fill::zeros);
    if (G == 0) return S;
    range_changes rc(G, n_comp, K.degree);

    // A record whose values are not all finite (a missing covariate, an
    // overflowing relative risk) would poison the running sums of its block
    // for good, where the dense routines spoil only the risk sets that hold
    // it: such records are kept out of the sums and added to each event
    // time's sums one by one.
    std::vector<arma::uword> apart;   // positions in visit order
    for (arma::uword k = 0; k < N; ++k) {
        const double* v = values.colptr(k);
        if (!std::all_of(v, v + n_comp, [](double x) { return std::isfinite(x); }))
            apart.push_back(k);
    }
    auto add_apart = [&](double T, double* s) {
        for (arma::uword k : apart) {
            const arma::uword j = vo.record[k];
            if (!(surv_time[j] >= T)) continue;
            const double e = K.weight(T, vo.time[k]);
            if (e == 0.0) continue;
            const double* v = values.colptr(k);
            for (arma::uword c = 0; c < n_comp; ++c) s[c] += e * v[c];
        }
    };

    // Each record's at-risk limit: the first event-time rank past its
    // follow-up time (0 for a NaN time, never at risk). Searched in record
    // order, where the records of a subject follow one another with the same
    // time, then laid out in visit order for the sweep.
    std::vector<arma::uword> limit_of(N), at_risk_limit(N);
    for (arma::uword j = 0; j < N; ++j) {
        const double T_j = surv_time[j];
        if (j > 0 && T_j == surv_time[j - 1]) limit_of[j] = limit_of[j - 1];
        else limit_of[j] = std::isnan(T_j) ? 0 : static_cast<arma::uword>(
            std::upper_bound(time.begin(), time.end(), T_j) - time.begin());
    }
    for (arma::uword k = 0; k < N; ++k) at_risk_limit[k] = limit_of[vo.record[k]];

    arma::uword lo = 0, hi = 0, after = 0, mid = 0, next_apart = 0;
    for (arma::uword k = 0; k < N; ++k) {
        if (k % 100 == 0) poll_interrupt();
        const double o = vo.time[k];
        while (lo < G && lag_below_window(K, time[lo], o)) ++lo;
        while (hi < G && lag_within_upper_edge(K, time[hi], o)) ++hi;
        while (mid < G && !(time[mid] - o >= 0.0)) ++mid;
        if (K.one_sided)
            while (after < G && !(time[after] - o > 0.0)) ++after;
        if (next_apart < apart.size() && apart[next_apart] == k) {
            ++next_apart;
            continue;
        }
        const arma::uword a = K.one_sided ? std::max(lo, after) : lo;
        const arma::uword b = std::min(hi, at_risk_limit[k]);
        if (a >= b) continue;
        const arma::uword split = std::min(b, std::max(a, mid));
        const double* v = values.colptr(k);
        if (a < split) add_record_range(K, K.lag_neg, eg, o, v, a, split, rc);
        if (split < b) add_record_range(K, K.lag_pos, eg, o, v, split, b, rc);
    }

    std::vector<double> acc(rc.stride);
    for (arma::uword blk = 0; blk + 1 < eg.block_start.size(); ++blk) {
        std::fill(acc.begin(), acc.end(), 0.0);
        long long count = 0;
        double magnitude = 0.0;
        for (arma::uword g = eg.block_start[blk]; g < eg.block_start[blk + 1]; ++g) {
            if (g % 100 == 0) poll_interrupt();
            const double* change = &rc.coef[g * rc.stride];
            for (arma::uword e = 0; e < rc.stride; ++e) acc[e] += change[e];
            count += rc.count[g];
            magnitude += rc.entered[g];
            double* s = S.colptr(g);
            if (count == 0) {   // no record in the sums at risk in the window
                add_apart(time[g], s);
                continue;
            }
            const double t = (time[g] - eg.centre[blk]) / K.h;
            for (int m = K.degree; m >= 0; --m)
                for (arma::uword c = 0; c < n_comp; ++c) s[c] = s[c] * t + acc[m * n_comp + c];
            if (s[0] > ill_conditioned * K.spread * magnitude) {
                for (arma::uword c = 0; c < n_comp; ++c) s[c] /= K.h;
                add_apart(time[g], s);
            } else {
                // Weights tiny against what the running sums carry: the
                // polynomial would return rounding noise, so weigh each
                // record instead.
                walk_weighted_values(K, vo, surv_time, values, time[g],
                                     window_at(K, vo, time[g]), s);
            }
        }
    }
    return S;
}

// The records' values in visit order: column k is risk_j (1, z_j, packed
// z_j z_j' when `squares`) of the record j at position k, with risk_j = 1
// when no risks are given. Xt is the design transposed (the routines pass it
// about its centre).
static arma::mat risk_values(const arma::mat& Xt, const arma::vec* risk,
                             const visits_by_time& vo, bool squares) {
    const arma::uword p = Xt.n_rows, p2 = squares ? packed_size(p) : 0;
    const arma::uword N = vo.record.size();
    arma::mat v(1 + p + p2, N);
    for (arma::uword k = 0; k < N; ++k) {
        const arma::uword j = vo.record[k];
        const double r = risk != nullptr ? (*risk)[j] : 1.0;
        const double* z = Xt.colptr(j);
        double* out = v.colptr(k);
        out[0] = r;
        for (arma::uword c = 0; c < p; ++c) out[1 + c] = r * z[c];
        if (!squares) continue;
        for (arma::uword b = 0, m = 0; b < p; ++b)
            for (arma::uword a = 0; a <= b; ++a, ++m) out[1 + p + m] = r * (z[a] * z[b]);
    }
    return v;
}

// ---------------------------------------------------------------------------
// Risk sets walked visit by visit

// Sums over records j of T's window with T_j >= T and K_h(T - o_j) != 0 of
// c = K_h(T - o_j) rho(zg + Xb_j), in visit-time order: c (1, x_j, packed
// x_j x_j' when `squares`) into out, x_j column j of Xt (the design about
// its centre, as the routines pass it).
static void walk_window(const compact_kernel& K, const visits_by_time& vo,
                        const arma::vec& surv_time, double T, double zg, double r,
                        const arma::vec& Xb, const arma::mat& Xt, bool squares,
                        double* out) {
    const arma::uword p = Xt.n_rows, p2 = squares ? packed_size(p) : 0;
    std::fill(out, out + 1 + p + p2, 0.0);
    const visit_window w = window_at(K, vo, T);
    for (arma::uword k = w.lo; k < w.hi; ++k) {
        const arma::uword j = vo.record[k];
        if (!(surv_time[j] >= T)) continue;
        const double e = K.weight(T, vo.time[k]);
        if (e == 0.0) continue;
        const double c = e * risk_weight(zg + Xb[j], r);
        const double* x = Xt.colptr(j);
        out[0] += c;
        for (arma::uword a = 0; a < p; ++a) out[1 + a] += c * x[a];
        for (arma::uword b = 0, m = 0; b < p && squares; ++b)
            for (arma::uword a = 0; a <= b; ++a, ++m) out[1 + p + m] += c * (x[a] * x[b]);
    }
}

// ---------------------------------------------------------------------------
// Checks and event times

// The inputs every routine here reads for all N records.
static void check_window_inputs(arma::uword N, const arma::mat& cov_design,
                                const arma::vec& event_indicator,
                                const arma::vec& event_weight,
                                const arma::vec& obs_time) {
    check_rows("cov_design", cov_design.n_rows, N, "one per record");
    check_length("event_indicator", event_indicator.n_elem, N, "one per record");
    check_length("event_weight", event_weight.n_elem, N, "one per record");
    check_length("obs_time", obs_time.n_elem, N, "one per record");
    for (arma::uword j = 0; j < N; ++j)
        if (!std::isfinite(obs_time[j]))
            Rcpp::stop("'obs_time' holds %g at position %u; expected finite visit times",
                       obs_time[j], j + 1);
}

static inline bool is_event(const arma::vec& event_indicator,
                            const arma::vec& event_weight, arma::uword i) {
    return event_indicator[i] == 1.0 && event_weight[i] != 0.0;
}

// The distinct follow-up times of the flagged records, ascending, and
// each flagged record's position among them (-1: none, for a NaN time).
struct event_times {
    std::vector<double> time;
    std::vector<long long> of;
};

static event_times distinct_event_times(const arma::vec& surv_time,
                                        const std::vector<char>& flagged) {
    const arma::uword N = surv_time.n_elem;
    event_times et;
    for (arma::uword i = 0; i < N; ++i)
        if (flagged[i] && !std::isnan(surv_time[i])) et.time.push_back(surv_time[i]);
    std::sort(et.time.begin(), et.time.end());
    et.time.erase(std::unique(et.time.begin(), et.time.end()), et.time.end());
    et.of.assign(N, -1);
    for (arma::uword i = 0, last = N; i < N; ++i) {
        if (!flagged[i] || std::isnan(surv_time[i])) continue;
        // the records of a subject follow one another with the same time
        et.of[i] = last < N && surv_time[i] == surv_time[last]
                       ? et.of[last]
                       : std::lower_bound(et.time.begin(), et.time.end(), surv_time[i]) -
                             et.time.begin();
        last = i;
    }
    return et;
}

static std::vector<char> event_flags(const arma::vec& event_indicator,
                                     const arma::vec& event_weight, arma::uword N) {
    std::vector<char> flagged(N);
    for (arma::uword i = 0; i < N; ++i) flagged[i] = is_event(event_indicator, event_weight, i);
    return flagged;
}

// ---------------------------------------------------------------------------
// The records as every routine here starts from them

// Inputs checked, the kernel built, the design transposed (record j's
// covariates in column j, read contiguously), as it is and about its centre,
// the event records flagged and the visits put in time order. A routine
// checks its own further arguments before it calls this.
//
// The risk-set sums are taken of the covariates about a centre c, the median
// of each covariate's finite values: a covariate far from 0 (a calendar year,
// an income) would otherwise put its mean's square into S2 and leave the
// covariance S2/S0 - Zbar Zbar' to cancel it, losing as many digits as the
// mean is larger than the spread, and the power sums lose more still. About
// c, Zbar - c = S1/S0 and the covariance is the same matrix; every routine
// forms z_i - Zbar as (z_i - c) - (Zbar - c). The median rather than the
// mean, so that a few outlying values do not pull the centre off the bulk.
struct window_records {
    arma::uword N, p;
    compact_kernel K;
    arma::mat Xt;                 // p x (rows of the design): z_j in column j
    arma::vec centre;             // c
    arma::mat Xc;                 // p x N: z_j - c in column j
    std::vector<char> flagged;
    visits_by_time vo;
};

// Per covariate, the median of its finite values over the N records (the
// upper one of an even count); 0 where none is finite.
static arma::vec design_centre(const arma::mat& Xt, arma::uword N) {
    const arma::uword p = Xt.n_rows;
    arma::vec centre(p, arma::fill::zeros);
    std::vector<double> finite;
    finite.reserve(N);
    for (arma::uword a = 0; a < p; ++a) {
        finite.clear();
        for (arma::uword j = 0; j < N; ++j)
            if (std::isfinite(Xt.at(a, j))) finite.push_back(Xt.at(a, j));
        if (finite.empty()) continue;
        auto mid = finite.begin() + finite.size() / 2;
        std::nth_element(finite.begin(), mid, finite.end());
        centre[a] = *mid;
    }
    return centre;
}

// The visits' order is the caller's when it gives one (given_visit_order),
// else sorted here.
using optional_order = Rcpp::Nullable<Rcpp::IntegerVector>;

static window_records prepare_records(const arma::mat& cov_design,
                                      const arma::vec& surv_time,
                                      const arma::vec& event_indicator,
                                      const arma::vec& event_weight,
                                      const arma::vec& obs_time, double bandwidth,
                                      const std::string& kernel, bool one_sided,
                                      const optional_order& visit_order) {
    const arma::uword N = surv_time.n_elem;
    check_window_inputs(N, cov_design, event_indicator, event_weight, obs_time);
    compact_kernel K = make_kernel(kernel, bandwidth, one_sided);
    visits_by_time vo =
        visit_order.isNull()
            ? order_visits(obs_time, N)
            : given_visit_order(Rcpp::IntegerVector(visit_order.get()), obs_time, N);
    arma::mat Xt = cov_design.t();
    arma::vec centre = design_centre(Xt, N);
    arma::mat Xc = Xt.head_cols(N);
    Xc.each_col() -= centre;
    return window_records{N, cov_design.n_cols, K, std::move(Xt), std::move(centre),
                          std::move(Xc), event_flags(event_indicator, event_weight, N),
                          std::move(vo)};
}

// Risk-set sums of the Cox model (risk exp(Z beta)) or of the additive model
// (no risk given: risk 1) at the distinct event times of the flagged
// records: rows S0, S1 and, with `squares`, the packed S2, of the covariates
// about the centre; flagged record i's are in column et.of[i].
struct event_sums {
    event_times et;
    arma::mat S;
};

static event_sums hazard_event_sums(const window_records& wr, const arma::vec& surv_time,
                                    const arma::vec* risk, bool squares,
                                    const std::vector<char>& flagged) {
    event_sums es{distinct_event_times(surv_time, flagged), {}};
    const arma::mat values = risk_values(wr.Xc, risk, wr.vo, squares);
    es.S = windowed_risk_sums(wr.K, wr.vo, surv_time, values,
                              block_event_times(es.et.time, wr.K.h));
    return es;
}

// What the two Cox routines start from: the records and their sums with
// risk exp(Z beta).
struct cox_risk_sets {
    window_records wr;
    event_sums sums;
};

static cox_risk_sets cox_event_sums(const arma::vec& beta, const arma::mat& cov_design,
                                    const arma::vec& surv_time,
                                    const arma::vec& event_indicator,
                                    const arma::vec& event_weight,
                                    const arma::vec& obs_time, double bandwidth,
                                    const std::string& kernel, bool one_sided,
                                    const optional_order& visit_order, bool squares) {
    window_records wr = prepare_records(cov_design, surv_time, event_indicator,
                                        event_weight, obs_time, bandwidth, kernel,
                                        one_sided, visit_order);
    const arma::vec risk = arma::exp(cov_design * beta);
    event_sums sums = hazard_event_sums(wr, surv_time, &risk, squares, wr.flagged);
    return cox_risk_sets{std::move(wr), std::move(sums)};
}

// ---------------------------------------------------------------------------
// Sieve likelihood: risk sums of the event records
//
// c_ij = K_h(T_i - o_j) rho(Zg_i + Xb_j). At r = 0, rho is exp and
// c_ij = exp(Zg_i) K_h exp(Xb_j), so the sums are the Cox sums at T_i scaled by
// exp(Zg_i). Otherwise the records sharing (T_i, Zg_i) share one walk.

struct sieve_risk_sums {
    arma::mat S;                 // per key: W, S1, packed S2 (when kept), about the centre
    std::vector<long long> of;   // key of each flagged record, -1: empty
    std::vector<double> scale;   // per record: exp(Zg_i) at r = 0, else 1
};

static sieve_risk_sums sieve_event_sums(const window_records& wr, const arma::vec& surv_time,
                                        const arma::vec& Zg, const arma::vec& Xb,
                                        double r, bool squares,
                                        const std::vector<char>& flagged) {
    const arma::uword N = wr.N;
    sieve_risk_sums out;
    out.scale.assign(N, 1.0);
    if (r == 0.0) {
        const arma::vec risk = arma::exp(Xb);
        event_sums es = hazard_event_sums(wr, surv_time, &risk, squares, flagged);
        out.S = std::move(es.S);
        out.of = std::move(es.et.of);
        for (arma::uword i = 0; i < N; ++i)
            if (flagged[i]) out.scale[i] = std::exp(Zg[i]);
        return out;
    }
    // Keys (T_i, Zg_i) of the flagged records with a time.
    std::vector<arma::uword> by_key;
    for (arma::uword i = 0; i < N; ++i)
        if (flagged[i] && !std::isnan(surv_time[i])) by_key.push_back(i);
    std::sort(by_key.begin(), by_key.end(), [&](arma::uword a, arma::uword b) {
        return surv_time[a] != surv_time[b] ? surv_time[a] < surv_time[b] : Zg[a] < Zg[b];
    });
    out.of.assign(N, -1);
    std::vector<arma::uword> first;
    for (arma::uword i : by_key) {
        if (first.empty() || surv_time[i] != surv_time[first.back()] ||
            !(Zg[i] == Zg[first.back()]))
            first.push_back(i);
        out.of[i] = first.size() - 1;
    }
    const arma::uword p = wr.p;
    out.S.zeros(1 + p + (squares ? packed_size(p) : 0), first.size());
    for (arma::uword k = 0; k < first.size(); ++k) {
        if (k % 100 == 0) poll_interrupt();
        const arma::uword i = first[k];
        walk_window(wr.K, wr.vo, surv_time, surv_time[i], Zg[i], r, Xb, wr.Xc, squares,
                    out.S.colptr(k));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Routines
//
// Each takes, in place of the dense routine's time_index and event_kernel,
// obs_time (the visit time of every record), bandwidth, kernel (one of the
// compact kernels' names) and one_sided, and returns the dense routine's
// result: the same names, types and shapes. A last argument, visit_order,
// may give the records in visit-time order (0-based, ties by record), for a
// caller that calls many times on the same visits; NULL sorts them here.

// Cox estimating function at beta: a p-vector (kee_cox_estequ).
// [[Rcpp::export]]
arma::vec kee_cox_estequ_sweep(const arma::vec& beta, const arma::mat& cov_design,
                               const arma::vec& surv_time,
                               const arma::vec& event_indicator,
                               const arma::vec& event_weight,
                               const arma::vec& obs_time, double bandwidth,
                               std::string kernel, bool one_sided, int n_subject,
                               Rcpp::Nullable<Rcpp::IntegerVector> visit_order =
                                   R_NilValue) {
    const cox_risk_sets c = cox_event_sums(beta, cov_design, surv_time, event_indicator,
                                           event_weight, obs_time, bandwidth, kernel,
                                           one_sided, visit_order, false);
    const arma::uword N = c.wr.N, p = c.wr.p;

    // An event record adds w (z_i - Zbar_i), formed about the centre; one whose
    // risk-set sums are exactly 0 adds w z_i alone.
    arma::vec ee(p, arma::fill::zeros);
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!c.wr.flagged[i]) continue;
        const double w = event_weight[i];
        const double* s = c.sums.et.of[i] < 0 ? nullptr : c.sums.S.colptr(c.sums.et.of[i]);
        if (s == nullptr || s[0] == 0.0) {
            const double* z = c.wr.Xt.colptr(i);
            for (arma::uword a = 0; a < p; ++a) ee[a] += w * z[a];
            continue;
        }
        const double* zc = c.wr.Xc.colptr(i);
        for (arma::uword a = 0; a < p; ++a) ee[a] += w * (zc[a] - s[1 + a] / s[0]);
    }
    return ee / static_cast<double>(n_subject);
}

// Cox information "W", outer product "Sigma" and per-subject scores "U"
// (kee_cox_var).
// [[Rcpp::export]]
Rcpp::List kee_cox_var_sweep(const arma::vec& beta, const arma::mat& cov_design,
                             const arma::vec& surv_time,
                             const arma::vec& event_indicator,
                             const arma::vec& event_weight, const arma::vec& obs_time,
                             double bandwidth, std::string kernel, bool one_sided,
                             const arma::vec& subject_id, int n_subject,
                             Rcpp::Nullable<Rcpp::IntegerVector> visit_order = R_NilValue) {
    check_count("n_subject", n_subject);
    const std::vector<int> subject = record_subjects(subject_id, surv_time.n_elem, n_subject);
    const cox_risk_sets c = cox_event_sums(beta, cov_design, surv_time, event_indicator,
                                           event_weight, obs_time, bandwidth, kernel,
                                           one_sided, visit_order, true);
    const arma::uword N = c.wr.N, p = c.wr.p;

    arma::mat info(p, p, arma::fill::zeros);
    arma::mat U(n_subject, p, arma::fill::zeros);
    arma::vec zbar(p);   // Zbar - c
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!c.wr.flagged[i] || c.sums.et.of[i] < 0) continue;
        const double* s = c.sums.S.colptr(c.sums.et.of[i]);
        const double S0 = s[0];
        if (S0 == 0.0) continue;
        const double w = event_weight[i];
        for (arma::uword a = 0; a < p; ++a) zbar[a] = s[1 + a] / S0;
        for (arma::uword b = 0, m = 0; b < p; ++b) {
            for (arma::uword a = 0; a <= b; ++a, ++m) {
                const double v = s[1 + p + m] / S0 - zbar[a] * zbar[b];
                info.at(a, b) += w * v;
                if (a != b) info.at(b, a) += w * v;
            }
        }
        if (subject[i] < 0) continue;
        const double* zc = c.wr.Xc.colptr(i);
        for (arma::uword a = 0; a < p; ++a) U.at(subject[i], a) += w * (zc[a] - zbar[a]);
    }
    const double n = static_cast<double>(n_subject);
    return Rcpp::List::create(Rcpp::Named("W") = arma::mat(info / n),
                              Rcpp::Named("Sigma") = arma::mat(U.t() * U / (n * n)),
                              Rcpp::Named("U") = U);
}

// Additive hazards estimate "est", "A_est", "B_est", "Sigma_est"
// (kee_additive_est). The quadrature nodes' kernel stays a Q x N matrix: Q is
// a few dozen, and the integral is the dense routine's own.
// [[Rcpp::export]]
Rcpp::List kee_additive_est_sweep(const arma::mat& cov_design, const arma::vec& surv_time,
                                  const arma::vec& event_indicator,
                                  const arma::vec& event_weight,
                                  const arma::vec& obs_time, double bandwidth,
                                  std::string kernel, bool one_sided,
                                  const arma::mat& node_kernel, double tau,
                                  const arma::vec& subject_id,
                                  const arma::vec& quad_nodes,
                                  const arma::vec& quad_weights, int n_subject,
                                  Rcpp::Nullable<Rcpp::IntegerVector> visit_order =
                                      R_NilValue) {
    const arma::uword N = surv_time.n_elem, Q = quad_nodes.n_elem;
    check_count("n_subject", n_subject);
    const std::vector<int> subject = record_subjects(subject_id, N, n_subject);
    check_length("quad_weights", quad_weights.n_elem, Q, "one per quadrature node");
    check_rows("node_kernel", node_kernel.n_rows, Q, "one per quadrature node");
    if (node_kernel.n_cols < N)
        Rcpp::stop("'node_kernel' has %u column%s; expected %u (one per record)",
                   node_kernel.n_cols, node_kernel.n_cols == 1 ? "" : "s", N);
    const window_records wr = prepare_records(cov_design, surv_time, event_indicator,
                                              event_weight, obs_time, bandwidth, kernel,
                                              one_sided, visit_order);
    const arma::uword p = wr.p;

    const std::vector<arma::mat> M =
        additive_node_integrals(cov_design, surv_time, node_kernel, tau, quad_nodes,
                                quad_weights, subject, n_subject);
    const event_sums es = hazard_event_sums(wr, surv_time, nullptr, false, wr.flagged);

    std::vector<arma::vec> U(M.size(), arma::vec(p, arma::fill::zeros));
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!wr.flagged[i] || es.et.of[i] < 0 || subject[i] < 0) continue;
        const double* s = es.S.colptr(es.et.of[i]);
        if (s[0] == 0.0) continue;
        const double w = event_weight[i];
        const double* zc = wr.Xc.colptr(i);
        double* u = U[subject[i]].memptr();
        for (arma::uword a = 0; a < p; ++a) u[a] += w * (zc[a] - s[1 + a] / s[0]);
    }
    return additive_estimate(M, U, p, n_subject);
}

// Per-subject scores of beta of the sieve likelihood: n_subject x p
// (calc_scores). The event terms use the windowed risk sets; the quadrature
// nodes' terms are the dense routine's, with its Q x N node kernel.
// [[Rcpp::export]]
arma::mat calc_scores_sweep(const arma::vec& beta, const arma::vec& gamma, double r,
                            double tau, const arma::mat& cov_design,
                            const arma::vec& surv_time, const arma::vec& event_indicator,
                            const arma::vec& event_weight, const arma::vec& obs_time,
                            double bandwidth, std::string kernel, bool one_sided,
                            const arma::vec& subject_id, const arma::mat& basis_event,
                            const arma::vec& quad_nodes, const arma::vec& quad_weights,
                            const arma::mat& basis_quad, const arma::mat& node_kernel,
                            int n_subject,
                            Rcpp::Nullable<Rcpp::IntegerVector> visit_order = R_NilValue) {
    const arma::uword N = surv_time.n_elem;
    check_rows("basis_event", basis_event.n_rows, N, "one per record");
    check_count("n_subject", n_subject);
    const std::vector<int> subject = record_subjects(subject_id, N, n_subject);
    check_length("quad_weights", quad_weights.n_elem, quad_nodes.n_elem,
                 "one per quadrature node");
    const window_records wr = prepare_records(cov_design, surv_time, event_indicator,
                                              event_weight, obs_time, bandwidth, kernel,
                                              one_sided, visit_order);
    const arma::uword p = wr.p;

    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    std::vector<char> scored(N);
    for (arma::uword i = 0; i < N; ++i) scored[i] = subject[i] >= 0 && wr.flagged[i];
    const sieve_risk_sums sums = sieve_event_sums(wr, surv_time, Zg, Xb, r, false, scored);

    std::vector<arma::vec> U_ev(n_subject, arma::vec(p, arma::fill::zeros));
    std::vector<arma::vec> U_cum(n_subject, arma::vec(p, arma::fill::zeros));
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!scored[i] || sums.of[i] < 0) continue;
        const double* s = sums.S.colptr(sums.of[i]);
        const double W = sums.scale[i] * s[0];
        if (W == 0.0) continue;
        const double* xc = wr.Xc.colptr(i);
        const double eps = event_factor(Zg[i] + Xb[i], r);
        const double w = event_weight[i];
        double* u = U_ev[subject[i]].memptr();
        for (arma::uword a = 0; a < p; ++a) u[a] += ((s[1 + a] / s[0] - xc[a]) * eps) * w;
    }
    // The node terms depend on the covariates only through m_q - x_j, so they
    // too are formed about the centre (the linear predictor from the design).
    add_node_terms(r, surv_time, cov_design, wr.Xc, beta, gamma, tau, quad_nodes,
                   quad_weights, basis_quad, node_kernel, subject, U_cum);
    return subject_score_matrix(U_ev, U_cum, p);
}

// Information matrix of beta of the sieve likelihood: p x p (calc_A).
// [[Rcpp::export]]
arma::mat calc_A_sweep(const arma::vec& beta, const arma::vec& gamma, double r,
                       const arma::mat& cov_design, const arma::vec& surv_time,
                       const arma::vec& event_indicator, const arma::vec& event_weight,
                       const arma::vec& obs_time, double bandwidth, std::string kernel,
                       bool one_sided, const arma::mat& basis_event, int n_subject,
                       Rcpp::Nullable<Rcpp::IntegerVector> visit_order = R_NilValue) {
    check_rows("basis_event", basis_event.n_rows, surv_time.n_elem, "one per record");
    const window_records wr = prepare_records(cov_design, surv_time, event_indicator,
                                              event_weight, obs_time, bandwidth, kernel,
                                              one_sided, visit_order);
    const arma::uword N = wr.N, p = wr.p;

    const arma::vec Zg = basis_event * gamma;
    const arma::vec Xb = cov_design * beta;
    const sieve_risk_sums sums = sieve_event_sums(wr, surv_time, Zg, Xb, r, true, wr.flagged);

    arma::mat A(p, p, arma::fill::zeros);
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!wr.flagged[i] || sums.of[i] < 0) continue;
        const double* s = sums.S.colptr(sums.of[i]);
        const double W = sums.scale[i] * s[0];
        if (W == 0.0) continue;
        const double eps = event_factor(Zg[i] + Xb[i], r);
        const double h = eps * eps;
        const double w = event_weight[i];
        const double* S1 = s + 1;
        const double* S2 = s + 1 + p;
        const double W0 = s[0];   // the common factor exp(Zg_i) cancels in the bracket
        for (arma::uword b = 0, at = 0; b < p; ++b)
            for (arma::uword a = 0; a <= b; ++a, ++at)
                A.at(a, b) += ((S2[at] / W0 - (S1[a] / W0) * (S1[b] / W0)) * h) * w;
    }
    A = arma::symmatu(A);
    A /= static_cast<double>(n_subject);
    return A;
}
