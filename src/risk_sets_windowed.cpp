// risk_sets_windowed.cpp: the windowed back end of the risk-set sums.
//
// The dense back end reads the kernel as a G x N matrix of event times by
// visit records, so its memory and time grow as the square of the cohort.
// Here the kernel is K_h(T - o_j) of the visit times o_j, and the sums
//   S(T) = sum over records j with T_j >= T of K_h(T - o_j) v_j,
// v_j stacking a record's risk weight times 1, z_j and (for second moments)
// the packed z_j z_j', come from the visits in time order:
//
// - A record j is at risk at the event times up to T_j and carries weight at
//   those within h of its visit: a range of event-time ranks. On that range
//   its weight K_h(T - o_j) is a polynomial in T, for a compact polynomial
//   kernel K(u) = sum_k a_k u^k (the kernel table's coefficients): with both
//   times centred at a point c, u = (T - o)/h = t' - o' (t' = (T - c)/h,
//   o' = (o - c)/h), so K(u) = sum_m d_m(o') t'^m. The visits are swept in
//   time order; each record adds its coefficients d_m v_j where its range
//   starts and subtracts them after it ends, and one running sum over the
//   event times then holds, at every event time, the coefficients of the sum
//   over its risk set. Time O(N log N) for the sort of the visits and the
//   search of each follow-up time among the event times, O(N + G) otherwise,
//   whatever the bandwidth; memory O(N + G).
// - Expanded powers cancel badly when h is small against the time scale, so
//   the event times are cut into blocks that each span less than h, each
//   centred at its own middle and with running sums of its own: then
//   |t'| <= 1/2 and |o'| <= 3/2 whatever the times' scale, and a record's
//   range meets at most four blocks.
// - The ends of a record's range are found with the tests the kernel's
//   formula applies, |(T - o)/h| <= 1 and, one-sided, T - o > 0, on the same
//   numbers, so a risk set holds exactly the records the dense kernel
//   weights. The kernels other than the uniform vanish at |u| = 1; their
//   ranges leave those records out, so that a window whose every weight is
//   exactly 0 gives sums of exactly 0 and its term is dropped as the dense
//   back end drops it. A count of the records covering each event time tells
//   an empty window from one whose sums cancel to rounding noise, and where
//   the weights are too small for the polynomial to resolve (a window holding
//   only records near its edges) the window is summed record by record.
// - Where a record's weight depends on the event time other than through the
//   kernel (the sieve at r != 0, through the link), the power sums do not
//   separate: each event time's window is walked in visit-time order, time of
//   order the kernel's non-zeros, memory still O(N + G).
//
// Every result equals the dense back end's on the kernel matrix of the same
// kernel up to rounding. The design is summed as given: the callers hand it
// centred, so that a covariate far from 0 (a calendar year) does not put its
// mean's square into S2 for S2/S0 - Zbar Zbar' to cancel.

#include "risk_sets.h"

#include <algorithm>
#include <utility>

// ---------------------------------------------------------------------------
// Kernel and visits

void check_windowed_kernel(const kernel_at_bandwidth& K) {
    if (K.K->compact()) return;
    std::string compact;
    for (const kernel_entry& e : kernel_table())
        if (e.compact()) compact += std::string(compact.empty() ? "" : ", ") + "\"" + e.name + "\"";
    Rcpp::stop("'kernel' is \"%s\"; expected one of %s (the %s kernel takes the dense "
               "engine)", K.K->name, compact, K.K->name);
}

visits_by_time order_visits(const arma::vec& obs_time) {
    const arma::uword N = obs_time.n_elem;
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

// The order a caller computed once for several calls (R's order(obs_time) -
// 1, which breaks ties by record as the sort above does). Checked before use:
// every entry a record and (time, record) strictly ascending along it, which
// also makes it a permutation of the records.
visits_by_time given_visit_order(const Rcpp::IntegerVector& order, const arma::vec& obs_time) {
    const arma::uword N = obs_time.n_elem, n = order.size();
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

namespace {

// The tests that decide whether a visit at o carries weight at time T, on
// the numbers the kernel's formula uses: u = (T - o)/h with |u| <= 1 (a
// closed window, the uniform kernel) or |u| < 1 (the others, which vanish at
// |u| = 1), and, one-sided, T - o > 0. Each is monotone in T for fixed o and
// in o for fixed T, so a search or a sweep with it finds exactly the pairs it
// accepts.
inline bool lag_below_window(const kernel_at_bandwidth& K, double T, double o) {
    const double u = (T - o) / K.h;
    return K.K->closed ? u < -1.0 : !(u > -1.0);
}
inline bool lag_within_upper_edge(const kernel_at_bandwidth& K, double T, double o) {
    const double u = (T - o) / K.h;
    return K.K->closed ? u <= 1.0 : u < 1.0;
}

}  // namespace

visit_window window_at(const kernel_at_bandwidth& K, const visits_by_time& vo, double T) {
    auto first = [&](auto&& before) {
        return static_cast<arma::uword>(
            std::partition_point(vo.time.begin(), vo.time.end(), before) - vo.time.begin());
    };
    visit_window w;
    w.lo = first([&](double o) { return !lag_within_upper_edge(K, T, o); });
    w.hi = std::max(w.lo, first([&](double o) { return !lag_below_window(K, T, o); }));
    if (K.one_sided)
        w.hi = std::max(w.lo, std::min(w.hi, first([&](double o) { return T - o > 0.0; })));
    w.mid = std::min(w.hi, std::max(w.lo, first([&](double o) { return T - o >= 0.0; })));
    return w;
}

namespace {

// ---------------------------------------------------------------------------
// Event times in blocks

// The distinct event times, ascending, cut into blocks that each span less
// than h; each block's power sums are centred at its middle.
struct event_grid {
    std::vector<double> time;
    std::vector<arma::uword> block_start;   // block b: ranks [start[b], start[b + 1])
    std::vector<arma::uword> block_of;      // block of each rank
    std::vector<double> centre;
};

event_grid block_event_times(const std::vector<double>& time, double h) {
    event_grid eg{time, {}, std::vector<arma::uword>(time.size()), {}};
    eg.block_start.reserve(time.size() + 1);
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
void power_coefficients(const kernel_coefficients& a, int degree, double o, double* coef) {
    static const double binom[kernel_max_degree + 1][kernel_max_degree + 1] = {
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

    // Cleared for G ranks of n_comp components, the storage kept from the
    // last use: a Newton search asks for its sums again and again, and
    // fresh pages of this size cost more than the sums themselves.
    void reset(arma::uword G, arma::uword n, int degree) {
        n_comp = n;
        stride = n * (degree + 1);
        coef.assign(G * stride, 0.0);
        count.assign(G, 0);
        entered.assign(G, 0.0);
    }
};

// Adds K(u) v over the event-time ranks [a, b) for a record at visit time o,
// K the polynomial a_k in u = (T - o)/h: in each block the range meets, the
// polynomial in t' = (T - centre)/h starts at the range's first rank there
// and stops after its last.
void add_record_range(const kernel_at_bandwidth& K, const kernel_coefficients& a_k,
                      const event_grid& eg, double o, const double* v, arma::uword a,
                      arma::uword b, range_changes& rc) {
    double coef[kernel_max_degree + 1];
    const arma::uword n_comp = rc.n_comp;
    const int degree = K.K->degree;
    for (arma::uword blk = eg.block_of[a]; blk <= eg.block_of[b - 1]; ++blk) {
        const arma::uword end = eg.block_start[blk + 1];
        const arma::uword from = std::max(a, eg.block_start[blk]), to = std::min(b, end);
        power_coefficients(a_k, degree, (o - eg.centre[blk]) / K.h, coef);
        // The term coef[m] v[c] starts at `from` and, unless the block ends
        // first, stops at `to`: two rows of the same block, never the same.
        double* __restrict start_row = &rc.coef[from * rc.stride];
        ++rc.count[from];
        rc.entered[from] += std::abs(v[0]);
        if (to == end) {
            for (int m = 0; m <= degree; ++m)
                for (arma::uword c = 0; c < n_comp; ++c) start_row[m * n_comp + c] += coef[m] * v[c];
            continue;
        }
        double* __restrict stop_row = &rc.coef[to * rc.stride];
        for (int m = 0; m <= degree; ++m) {
            for (arma::uword c = 0; c < n_comp; ++c) {
                const double term = coef[m] * v[c];
                start_row[m * n_comp + c] += term;
                stop_row[m * n_comp + c] -= term;
            }
        }
        --rc.count[to];
    }
}

// Power sums give S0 to a relative error of about 2.2e-16 * spread *
// magnitude / S0 (spread: the size of the kernel's expanded terms;
// magnitude: the size of what the running sums have taken in), and S1/S0 and
// S2/S0 to that times the size of z and z^2 over the block's records: small
// against the covariates' spread because the design arrives centred, so one
// test on S0 serves all components. Event times where that could exceed
// 1e-11 are summed record by record instead. In the data they arise only
// where the records at risk in a window all sit near its edges, or where a
// few records at risk remain of many that passed through a block, so such
// windows are small.
constexpr double ill_conditioned = 2.220446049250313e-16 * 1e11;

// What a record brings to the sums: v_j = risk_j (1, z_j, packed z_j z_j'
// when `squares`), risk_j = 1 when no risk weights are given, from the
// design and the risk weights laid out in visit order (so that the sweep
// reads them in turn: read through the record numbers, two cache misses a
// visit were most of a sweep's time at 5 million visits). Formed when the
// sweep reaches the record rather than laid out for all records first,
// which at that size was a quarter of a gigabyte for every set of sums.
struct record_values {
    const arma::mat& Zt;             // p x visits, in visit order
    const double* risk;              // in visit order; null: 1
    arma::uword n_comp;

    record_values(const arma::mat& Zt_by_visit, const double* risk_by_visit, bool squares)
        : Zt(Zt_by_visit), risk(risk_by_visit),
          n_comp(1 + Zt_by_visit.n_rows + (squares ? packed_size(Zt_by_visit.n_rows) : 0)) {}

    // v of the record at position k of the visit order, into out.
    void at(arma::uword k, double* out) const {
        const arma::uword p = Zt.n_rows;
        const double r = risk != nullptr ? risk[k] : 1.0;
        const double* z = Zt.colptr(k);
        out[0] = r;
        for (arma::uword c = 0; c < p; ++c) out[1 + c] = r * z[c];
        if (n_comp == 1 + p) return;
        for (arma::uword b = 0, m = 0; b < p; ++b)
            for (arma::uword a = 0; a <= b; ++a, ++m) out[1 + p + m] = r * (z[a] * z[b]);
    }
};

// Adds K_h(T - o) v of the record at position k of the visit order to s,
// when it is at risk at T and its weight is not 0; v is formed in `v`.
inline void add_visit(const kernel_at_bandwidth& K, const visits_by_time& vo,
                      const arma::vec& surv_time, const record_values& values, double T,
                      arma::uword k, double* v, double* s) {
    if (!(surv_time[vo.record[k]] >= T)) return;
    const double e = K.weight(T - vo.time[k]);
    if (e == 0.0) return;
    values.at(k, v);
    for (arma::uword c = 0; c < values.n_comp; ++c) s[c] += e * v[c];
}

// Sums K_h(T - o_j) v_j over the records j of window w at risk at T, in
// visit-time order, into s (overwritten).
void walk_weighted_values(const kernel_at_bandwidth& K, const visits_by_time& vo,
                          const arma::vec& surv_time, const record_values& values, double T,
                          const visit_window& w, double* v, double* s) {
    std::fill(s, s + values.n_comp, 0.0);
    for (arma::uword k = w.lo; k < w.hi; ++k) add_visit(K, vo, surv_time, values, T, k, v, s);
}

// Each visit's at-risk limit: the first event-time rank past its record's
// follow-up time (0 for a NaN time, never at risk), in visit order.
// Searched in record order, where the records of a subject follow one
// another with the same time; the visits of one stratum (some of the
// records) are searched in visit order.
std::vector<arma::uword> at_risk_limits(const visits_by_time& vo, const arma::vec& surv_time,
                                        const std::vector<double>& time) {
    const arma::uword N = vo.record.size();
    auto limit = [&](double T_j) -> arma::uword {
        return std::isnan(T_j) ? 0 : static_cast<arma::uword>(
            std::upper_bound(time.begin(), time.end(), T_j) - time.begin());
    };
    std::vector<arma::uword> at_risk_limit(N);
    if (N == surv_time.n_elem) {
        std::vector<arma::uword> limit_of(N);
        for (arma::uword j = 0; j < N; ++j) {
            const double T_j = surv_time[j];
            limit_of[j] = j > 0 && T_j == surv_time[j - 1] ? limit_of[j - 1] : limit(T_j);
        }
        for (arma::uword k = 0; k < N; ++k) at_risk_limit[k] = limit_of[vo.record[k]];
    } else {
        for (arma::uword k = 0; k < N; ++k) at_risk_limit[k] = limit(surv_time[vo.record[k]]);
    }
    return at_risk_limit;
}

}  // namespace

// The event times in blocks, the visits' at-risk limits among them, the
// flagged records' keys (the ranks of their times) and the running sums'
// storage: all but the last fixed by the times alone.
struct windowed_plan {
    event_grid eg;
    std::vector<arma::uword> at_risk_limit;   // per position in visit order
    record_keys key;
    range_changes rc;
    // The design in visit order, laid out at the first set of sums (the
    // design is the same for all of them), and the risk weights of the
    // current one.
    const double* design_of = nullptr;      // the design Zt_by_visit was laid out from
    arma::mat Zt_by_visit;
    arma::vec risk_by_visit;

    // The values of the records of `vo` for one set of sums.
    record_values values(const visits_by_time& vo, const design_columns& Z,
                         const arma::vec* risk, bool squares) {
        const arma::uword N = vo.record.size(), p = Z.p();
        if (design_of != Z.Zt.memptr() || Zt_by_visit.n_cols != N) {
            Zt_by_visit.set_size(p, N);
            for (arma::uword k = 0; k < N; ++k) {
                const double* z = Z.Zt.colptr(vo.record[k]);
                std::copy(z, z + p, Zt_by_visit.colptr(k));
            }
            design_of = Z.Zt.memptr();
        }
        if (risk == nullptr) return record_values(Zt_by_visit, nullptr, squares);
        risk_by_visit.set_size(N);
        for (arma::uword k = 0; k < N; ++k) risk_by_visit[k] = (*risk)[vo.record[k]];
        return record_values(Zt_by_visit, risk_by_visit.memptr(), squares);
    }
};

namespace {

// Risk-set sums at the distinct event times of the plan (ascending) into S
// (n_comp x G, zero): column g is the sum over records j with T_j >= T_g of
// K_h(T_g - o_j) v_j (record_values). Polls every 100 visits and every 100
// event times.
void windowed_risk_sums(const kernel_at_bandwidth& K, const visits_by_time& vo,
                        const arma::vec& surv_time, const record_values& values,
                        windowed_plan& plan, arma::mat& S) {
    const event_grid& eg = plan.eg;
    const std::vector<double>& time = eg.time;
    const std::vector<arma::uword>& at_risk_limit = plan.at_risk_limit;
    const arma::uword G = time.size(), N = vo.record.size(), n_comp = values.n_comp;
    const kernel_entry& Ke = *K.K;
    if (G == 0) return;
    range_changes& rc = plan.rc;
    rc.reset(G, n_comp, Ke.degree);
    std::vector<double> v(n_comp);

    // A record whose values are not all finite (a missing covariate, an
    // overflowing relative risk) would poison the running sums of its block
    // for good, where the dense back end spoils only the risk sets that hold
    // it: such records are kept out of the sums and added to each event
    // time's sums one by one.
    std::vector<arma::uword> apart;   // positions in visit order
    auto add_apart = [&](double T, double* s) {
        for (arma::uword k : apart) add_visit(K, vo, surv_time, values, T, k, v.data(), s);
    };

    arma::uword lo = 0, hi = 0, after = 0, mid = 0;
    for (arma::uword k = 0; k < N; ++k) {
        if (k % 100 == 0) poll_interrupt();
        const double o = vo.time[k];
        while (lo < G && lag_below_window(K, time[lo], o)) ++lo;
        while (hi < G && lag_within_upper_edge(K, time[hi], o)) ++hi;
        while (mid < G && !(time[mid] - o >= 0.0)) ++mid;
        if (K.one_sided)
            while (after < G && !(time[after] - o > 0.0)) ++after;
        values.at(k, v.data());
        if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) {
            apart.push_back(k);
            continue;
        }
        const arma::uword a = K.one_sided ? std::max(lo, after) : lo;
        const arma::uword b = std::min(hi, at_risk_limit[k]);
        if (a >= b) continue;
        const arma::uword split = std::min(b, std::max(a, mid));
        if (a < split) add_record_range(K, Ke.lag_neg, eg, o, v.data(), a, split, rc);
        if (split < b) add_record_range(K, Ke.lag_pos, eg, o, v.data(), split, b, rc);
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
            for (int m = Ke.degree; m >= 0; --m)
                for (arma::uword c = 0; c < n_comp; ++c) s[c] = s[c] * t + acc[m * n_comp + c];
            if (s[0] > ill_conditioned * Ke.spread * magnitude) {
                for (arma::uword c = 0; c < n_comp; ++c) s[c] /= K.h;
                add_apart(time[g], s);
            } else {
                // Weights tiny against what the running sums carry: the
                // polynomial would return rounding noise, so weigh each
                // record instead.
                walk_weighted_values(K, vo, surv_time, values, time[g],
                                     window_at(K, vo, time[g]), v.data(), s);
            }
        }
    }
}

// Sums over the records j of T's window with T_j >= T and K_h(T - o_j) != 0
// of c = K_h(T - o_j) rho(zg + Xb_j), in visit-time order: c (1, z_j, packed
// z_j z_j' when `squares`) into out.
void walk_window(const kernel_at_bandwidth& K, const visits_by_time& vo,
                 const arma::vec& surv_time, double T, double zg, const risk_weights& rw,
                 const design_columns& Z, bool squares, double* out) {
    const arma::uword p = Z.p(), p2 = squares ? packed_size(p) : 0;
    std::fill(out, out + 1 + p + p2, 0.0);
    const visit_window w = window_at(K, vo, T);
    for (arma::uword k = w.lo; k < w.hi; ++k) {
        const arma::uword j = vo.record[k];
        if (!(surv_time[j] >= T)) continue;
        const double e = K.weight(T - vo.time[k]);
        if (e == 0.0) continue;
        const double c = e * rw.of(j, zg);
        const double* x = Z.Zt.colptr(j);
        out[0] += c;
        for (arma::uword a = 0; a < p; ++a) out[1 + a] += c * x[a];
        for (arma::uword b = 0, m = 0; b < p && squares; ++b)
            for (arma::uword a = 0; a <= b; ++a, ++m) out[1 + p + m] += c * (x[a] * x[b]);
    }
}

windowed_plan plan_at_times(const kernel_at_bandwidth& K, const visits_by_time& vo,
                            const arma::vec& surv_time, const std::vector<double>& times,
                            record_keys key) {
    event_grid eg = block_event_times(times, K.h);
    std::vector<arma::uword> limits = at_risk_limits(vo, surv_time, eg.time);
    return windowed_plan{std::move(eg), std::move(limits), std::move(key), {}};
}

// The sums at the distinct event times of the plan, weights 1 or relative
// risks: one column per time, the time's rank as every flagged record's key.
risk_set_table sums_by_event_time(const kernel_at_bandwidth& K, const visits_by_time& vo,
                                  const arma::vec& surv_time, const design_columns& Z,
                                  const arma::vec* risk, bool squares, windowed_plan& plan) {
    risk_set_table tab(plan.key, Z.p(), squares, plan.eg.time.size());
    windowed_risk_sums(K, vo, surv_time, plan.values(vo, Z, risk, squares), plan, tab.S);
    std::fill(tab.formed.begin(), tab.formed.end(), 1);
    return tab;
}

}  // namespace

std::shared_ptr<windowed_plan> plan_windowed_sums(const kernel_at_bandwidth& K,
                                                  const visits_by_time& vo,
                                                  const arma::vec& surv_time,
                                                  const std::vector<char>& flagged) {
    event_times et = distinct_event_times(surv_time, flagged);
    return std::make_shared<windowed_plan>(plan_at_times(
        K, vo, surv_time, et.time,
        std::make_shared<const std::vector<long long>>(std::move(et.of))));
}

arma::mat windowed_sums_at(const kernel_at_bandwidth& K, const visits_by_time& vo,
                           const arma::vec& surv_time, const design_columns& Z,
                           const arma::vec* relative_risk, const std::vector<double>& times,
                           bool squares) {
    windowed_plan plan = plan_at_times(K, vo, surv_time, times, nullptr);
    const record_values values = plan.values(vo, Z, relative_risk, squares);
    arma::mat S(values.n_comp, times.size(), arma::fill::zeros);
    windowed_risk_sums(K, vo, surv_time, values, plan, S);
    return S;
}

risk_set_table windowed_risk_sets(const kernel_at_bandwidth& K, const visits_by_time& vo,
                                  const arma::vec& surv_time, const design_columns& Z,
                                  const std::vector<char>& flagged, const risk_weights& w,
                                  bool squares, windowed_plan* plan) {
    const arma::uword N = surv_time.n_elem;
    // Without a plan of the caller's, one for this set of sums.
    std::shared_ptr<windowed_plan> own;
    auto planned = [&]() -> windowed_plan& {
        if (plan == nullptr) {
            own = plan_windowed_sums(K, vo, surv_time, flagged);
            plan = own.get();
        }
        return *plan;
    };
    // The power sums take each record's whole weight, subject weight included.
    auto times_subject_weight = [&](const arma::vec* risk) {
        const arma::vec& sw = *w.subject_weight;
        return risk != nullptr ? arma::vec(*risk % sw) : sw;
    };
    if (!w.is_link()) {
        if (w.subject_weight == nullptr)
            return sums_by_event_time(K, vo, surv_time, Z, w.relative_risk, squares, planned());
        const arma::vec risk = times_subject_weight(w.relative_risk);
        return sums_by_event_time(K, vo, surv_time, Z, &risk, squares, planned());
    }
    const arma::vec& Zg = *w.zg;
    const arma::vec& Xb = *w.Xb;
    if (w.r == 0.0) {
        // rho = exp: K_h exp(Zg_i + Xb_j) = exp(Zg_i) K_h exp(Xb_j), so the
        // sums are the Cox sums at T_i times exp(Zg_i), a factor every ratio
        // of them cancels.
        arma::vec risk = arma::exp(Xb);
        if (w.subject_weight != nullptr) risk = times_subject_weight(&risk);
        risk_set_table tab = sums_by_event_time(K, vo, surv_time, Z, &risk, squares, planned());
        tab.scale.assign(N, 1.0);
        for (arma::uword i = 0; i < N; ++i)
            if (flagged[i]) tab.scale[i] = std::exp(Zg[i]);
        return tab;
    }
    // Otherwise the records sharing (T_i, Zg_i) share one walk.
    std::vector<arma::uword> by_key;
    for (arma::uword i = 0; i < N; ++i)
        if (flagged[i] && !std::isnan(surv_time[i])) by_key.push_back(i);
    std::sort(by_key.begin(), by_key.end(), [&](arma::uword a, arma::uword b) {
        return surv_time[a] != surv_time[b] ? surv_time[a] < surv_time[b] : Zg[a] < Zg[b];
    });
    std::vector<long long> key(N, -1);
    std::vector<arma::uword> first;
    for (arma::uword i : by_key) {
        if (first.empty() || surv_time[i] != surv_time[first.back()] ||
            !(Zg[i] == Zg[first.back()]))
            first.push_back(i);
        key[i] = first.size() - 1;
    }
    risk_set_table tab(std::make_shared<const std::vector<long long>>(std::move(key)), Z.p(),
                       squares, first.size());
    for (arma::uword k = 0; k < first.size(); ++k) {
        if (k % 100 == 0) poll_interrupt();
        const arma::uword i = first[k];
        walk_window(K, vo, surv_time, surv_time[i], Zg[i], w, Z, squares, tab.S.colptr(k));
    }
    std::fill(tab.formed.begin(), tab.formed.end(), 1);
    return tab;
}
