// risk_sets.h: kernel-weighted risk-set sums, behind one interface with a
// dense and a windowed back end.
//
// At the follow-up time t of an event record i, every record j at risk
// (T_j >= t) stands for its subject's covariates with its kernel weight
// K(t, j) times a risk weight v_j:
//   S0 = sum K v,   S1 = sum K v z_j,   S2 = sum K v z_j z_j'
// (S2 as its packed upper triangle, when asked for). v_j is 1 for the
// additive model, exp(z_j'beta) for the Cox model, and rho(zg_i + x_j'beta)
// (tarvex.h) for the sieve likelihood, zg_i being the sieve part of the
// event record's own predictor. A kernel entry of exactly 0 skips the record
// (NaN does not); the sums take the records in input order.
//
// A risk_set_table holds the sums of one call's event records, one column
// per distinct risk set (a key), and hands record i's sums out by at(i). Two
// back ends fill it:
//
// - dense (risk_sets.cpp): the kernel is a matrix whose row time_index[i]
//   belongs to record i's time: the event_kernel of the fixed routines, or
//   one the package's own routines build from the kernel table. Records with
//   the same time, kernel row and sieve part that follow one another (the
//   event records of a subject) share a key. When no read can fail, every
//   key is formed in one sweep over the kernel's columns; otherwise a key is
//   scanned when at() first asks for it, with the linear-algebra library's
//   bounds checks, so that a too-small kernel or design fails at the record
//   where a plain scan in record order fails. Either way each sum receives
//   its records in the same order through the same operations.
// - windowed (risk_sets_windowed.cpp): the kernel is K_h(t - o_j) of the
//   visit times o_j, and the sums of all distinct event times come from one
//   sweep over the visits in time order: memory linear in the records,
//   whatever the bandwidth. The design is summed as given; the callers hand
//   it centred (R centres every hazard design), which keeps the expanded
//   power sums exact.
//
// The consumers (kee.cpp, variance.cpp) read only at(i), so subject weights
// and strata are additions here. A subject weight multiplies v_j
// (risk_weights::subject_weight); the event record's own term takes it
// through its event weight, which the package's own routines multiply. A
// stratum restricts the records at risk to the event record's stratum (the
// dense scan skips the others, the windowed sweep runs once per stratum
// over its records).

#ifndef TARVEX_RISK_SETS_H
#define TARVEX_RISK_SETS_H

#include "kernels.h"
#include "records.h"

#include <functional>
#include <memory>

// ---------------------------------------------------------------------------
// The interface

// How a record at risk is weighed beyond its kernel weight: its risk weight
// times its subject's weight, when the records carry subject weights.
struct risk_weights {
    const arma::vec* relative_risk = nullptr;   // Cox: exp(x_j'beta)
    const arma::vec* Xb = nullptr;              // sieve: rho(zg_i + Xb_j, r)
    const arma::vec* zg = nullptr;              //   zg of every event record
    double r = 0.0;
    const arma::vec* subject_weight = nullptr;  // per record; null: all 1

    bool is_link() const { return Xb != nullptr; }
    double of(arma::uword j, double zg_key) const {
        const double v = Xb != nullptr ? risk_weight(zg_key + (*Xb)[j], r)
                         : relative_risk != nullptr ? (*relative_risk)[j] : 1.0;
        return subject_weight != nullptr ? v * (*subject_weight)[j] : v;
    }
};

inline risk_weights unit_risk() { return risk_weights{}; }
inline risk_weights cox_risk(const arma::vec& relative_risk) {
    risk_weights w;
    w.relative_risk = &relative_risk;
    return w;
}
inline risk_weights link_risk(const arma::vec& Xb, const arma::vec& zg, double r) {
    risk_weights w;
    w.Xb = &Xb;
    w.zg = &zg;
    w.r = r;
    return w;
}
// w with each record's risk weight times its subject's weight (`weight`
// empty: w as it is).
inline risk_weights with_subject_weights(risk_weights w, const arma::vec& weight) {
    if (!weight.is_empty()) w.subject_weight = &weight;
    return w;
}

// The sums of one event record's risk set (all zero for a record without
// one); S2 is null when the squares were not asked for. `scale`
// multiplies S0 where a consumer tests for an empty set: the windowed back
// end forms the sieve's sums at r = 0 as the Cox sums times exp(zg_i), and
// keeps that common factor apart; 1 otherwise.
struct risk_sums_view {
    double S0;
    const double* S1;
    const double* S2;
    double scale;
};

// Each record's key, -1 for none. Shared, because the windowed engine's
// keys are the ranks of the event times, the same at every beta: a Newton
// search at 10^6 subjects would otherwise copy them for every trial step.
using record_keys = std::shared_ptr<const std::vector<long long>>;

class risk_set_table {
public:
    risk_set_table(record_keys key, arma::uword p, bool squares, arma::uword n_keys);

    // Record i's sums (an event record the table was built for).
    risk_sums_view at(arma::uword i);

    arma::uword p;
    bool squares;
    arma::mat S;                     // (1 + p [+ packed p]) x keys
    record_keys key;                 // per record; -1: no risk set
    std::vector<double> scale;       // per record; empty: 1
    std::vector<char> formed;        // per key
    std::function<void(arma::uword, double*)> scan;   // dense: forms a key in place

private:
    std::vector<double> empty;       // the sums of no record
};

// ---------------------------------------------------------------------------
// Dense back end

// The risk sets of the flagged records, with kernel row time_index[i] of
// `kernel` for record i. w.zg (the sieve) joins the key.
risk_set_table dense_risk_sets(const arma::mat& kernel, const arma::ivec& time_index,
                               const arma::vec& surv_time, const design_columns& Z,
                               const std::vector<char>& flagged, const risk_weights& w,
                               bool squares);

// The records at risk at t (T_j >= t) with a non-zero entry K(row, j), in
// record order, each handed to visit(j, K(row, j)). Reads are checked: a
// kernel entry or design row the scan needs but lacks fails with the
// library's message there.
template <typename Visit>
void for_each_at_risk(const arma::mat& kernel, arma::uword row, double t,
                      const arma::vec& surv_time, const design_columns& Z, Visit&& visit) {
    const arma::uword N = surv_time.n_elem;
    const arma::uword readable = row < kernel.n_rows ? std::min(N, kernel.n_cols) : 0;
    for (arma::uword j = 0; j < N; ++j) {
        if (!(surv_time[j] >= t)) continue;
        if (j >= readable) raise_missing_element(kernel, row, j);
        const double e = kernel.at(row, j);
        if (e == 0.0) continue;
        if (j >= Z.rows()) raise_missing_row(Z.design, j);
        visit(j, e);
    }
}

// The kernel rows of the package's own dense engine: K_h(T_g - o_j) at the
// distinct event times T_g of the flagged records, and each record's row.
struct event_kernel_rows {
    arma::mat kernel;
    arma::ivec time_index;           // 0 for records without an event time
};

// With strata (stratum: one 0-based code per record, n_strata of them) the
// rows are the distinct event times of each stratum in turn, each row zero
// in the columns of the other strata's records.
event_kernel_rows event_kernel_from_table(const kernel_at_bandwidth& K,
                                          const hazard_inputs& in,
                                          const std::vector<int>& stratum = {},
                                          int n_strata = 1);

// ---------------------------------------------------------------------------
// Windowed back end

// The visits in time order: positions of the records by visit time (ties by
// record) and their times.
struct visits_by_time {
    std::vector<arma::uword> record;
    std::vector<double> time;
};

// Sorted here, or the caller's order (R's order(obs_time) - 1, checked).
visits_by_time order_visits(const arma::vec& obs_time);
visits_by_time given_visit_order(const Rcpp::IntegerVector& order, const arma::vec& obs_time);

// A compact kernel the windowed sums can expand; an error naming 'kernel'
// otherwise.
void check_windowed_kernel(const kernel_at_bandwidth& K);

// What the windowed sums at the event times of the flagged records need
// whatever the risk weights: the event times in blocks, each visit's
// at-risk limit among them, the records' keys, and the running sums' work
// space. A caller that asks for many sets of sums (a Newton search) forms
// it once, so that a set of sums allocates nothing that grows with the
// records. Defined in risk_sets_windowed.cpp.
struct windowed_plan;
std::shared_ptr<windowed_plan> plan_windowed_sums(const kernel_at_bandwidth& K,
                                                  const visits_by_time& vo,
                                                  const arma::vec& surv_time,
                                                  const std::vector<char>& flagged);

// `plan`, when given, is plan_windowed_sums() of the same K, vo, surv_time
// and flagged.
risk_set_table windowed_risk_sets(const kernel_at_bandwidth& K, const visits_by_time& vo,
                                  const arma::vec& surv_time, const design_columns& Z,
                                  const std::vector<char>& flagged, const risk_weights& w,
                                  bool squares, windowed_plan* plan = nullptr);

// ---------------------------------------------------------------------------
// Either back end, as the package's own routines choose it

enum class risk_engine { dense, windowed };

risk_engine engine_of(const std::string& engine);

// The engine of one call of a package's own routine: the kernel, the
// engine, the visit order (windowed) or the event kernel (dense), formed
// once and used for every set of sums the call asks for. With strata, the
// windowed engine keeps each stratum's visits and event times apart and
// sweeps them one stratum at a time; the dense kernel has a row per event
// time of each stratum (event_kernel_from_table()).
struct risk_set_source {
    kernel_at_bandwidth K;
    risk_engine engine;
    visits_by_time vo;               // windowed
    std::shared_ptr<windowed_plan> plan;      // windowed: the event records' sums
    event_kernel_rows rows;          // dense
    std::vector<int> stratum;        // per record, 0-based; empty: one stratum
    int n_strata = 1;
    std::vector<visits_by_time> vo_of;        // windowed, per stratum
    std::vector<std::shared_ptr<windowed_plan>> plan_of;   // windowed, per stratum

    bool stratified() const { return !stratum.empty(); }
    // The flags restricted to the records of stratum s.
    std::vector<char> in_stratum(const std::vector<char>& flagged, int s) const;
};

// `stratum` (one 0-based code per record, or empty) is checked by the caller.
risk_set_source make_risk_set_source(const hazard_inputs& in, const kernel_at_bandwidth& K,
                                     risk_engine engine,
                                     const Rcpp::Nullable<Rcpp::IntegerVector>& visit_order,
                                     std::vector<int> stratum = {}, int n_strata = 1);

risk_set_table event_risk_sets(const risk_set_source& src, const hazard_inputs& in,
                               const std::vector<char>& flagged, const risk_weights& w,
                               bool squares);

// The positions in `vo` of the visits that can carry weight at time T:
// [lo, hi), split at mid into lags >= 0 ([lo, mid)) and lags < 0 ([mid,
// hi)). Exact: every visit outside has kernel weight 0 at T.
struct visit_window {
    arma::uword lo, mid, hi;
};
visit_window window_at(const kernel_at_bandwidth& K, const visits_by_time& vo, double T);

// The windowed sums at given times, ascending and distinct (columns), of
// the records' weights 1 or relative risks: rows S0, S1 (and S2).
arma::mat windowed_sums_at(const kernel_at_bandwidth& K, const visits_by_time& vo,
                           const arma::vec& surv_time, const design_columns& Z,
                           const arma::vec* relative_risk, const std::vector<double>& times,
                           bool squares);

// The sums at given times (ascending, distinct), weights 1 or relative risks
// (no link weights): the summed event weight of the event records whose
// follow-up time is that time (dN), S0 and S1 (one row per time).
struct sums_at_times {
    arma::vec time, dN, S0;
    arma::mat S1;
};

// `in_stratum` >= 0 restricts the records (at risk and with events) to that
// stratum.
sums_at_times risk_sums_at(const risk_set_source& src, const hazard_inputs& in,
                           const arma::vec* relative_risk, const std::vector<double>& times,
                           int in_stratum = -1);

#endif
