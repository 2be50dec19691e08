// risk_sets.cpp: the risk-set table and its dense back end.

#include "risk_sets.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// The table

risk_set_table::risk_set_table(record_keys key, arma::uword p, bool squares, arma::uword n_keys)
    : p(p), squares(squares),
      S(1 + p + (squares ? packed_size(p) : 0), n_keys, arma::fill::zeros),
      key(std::move(key)), formed(n_keys, 0), empty(S.n_rows, 0.0) {}

// A record with key -1 gets the shared column of zeros; any other gets its key's column of S,
// formed by scan on the first request and reused after that. The view points into the table's own
// storage, so it must not outlive the table.
risk_sums_view risk_set_table::at(arma::uword i) {
    const double sc = scale.empty() ? 1.0 : scale[i];
    const double* s = empty.data();
    const long long k_i = (*key)[i];
    if (k_i >= 0) {
        const arma::uword k = static_cast<arma::uword>(k_i);
        // A table whose flags are all set never reaches scan and may leave it unset, as
        // joined_strata does.
        if (!formed[k]) {
            scan(k, S.colptr(k));
            formed[k] = 1;
        }
        s = S.colptr(k);
    }
    // With p = 2 and squares, a column holds six numbers: S0 at 0, S1 at 1 to 2 and the packed S2
    // at 3 to 5.
    return risk_sums_view{s[0], s + 1, squares ? s + 1 + p : nullptr, sc};
}

// Adds c (1, z, packed z z') to the sums s; zz is z z' packed, formed by the
// caller once per record.
static inline void add_weighted(double c, const double* z, const double* zz, arma::uword p,
                                arma::uword p2, double* s) {
    s[0] += c;
    for (arma::uword a = 0; a < p; ++a) s[1 + a] += c * z[a];
    // Without squares p2 is 0, so this loop does not run and zz is never read.
    for (arma::uword m = 0; m < p2; ++m) s[1 + p + m] += c * zz[m];
}

// Packs the upper triangle column by column: the product of a and b, a <= b, lands at b(b+1)/2 +
// a. For p = 2 the order is z0z0, z0z1, z1z1, and every S2 column keeps this layout.
static inline void outer_packed(const double* z, arma::uword p, double* zz) {
    for (arma::uword b = 0, m = 0; b < p; ++b)
        for (arma::uword a = 0; a <= b; ++a) zz[m++] = z[a] * z[b];
}

// ---------------------------------------------------------------------------
// Dense back end

namespace {

// One key's risk set by an ordered, checked scan over the records.
void scan_dense(const arma::mat& kernel, long long g, double t, double zg,
                const arma::vec& surv_time, const design_columns& Z, const risk_weights& w,
                bool squares, double* s) {
    const arma::uword p = Z.p(), p2 = squares ? packed_size(p) : 0;
    std::vector<double> zz(p2);
    // A negative row wraps to a huge index, which the checked read rejects.
    for_each_at_risk(kernel, static_cast<arma::uword>(g), t, surv_time, Z,
                     [&](arma::uword j, double e) {
        // The visitor runs only after for_each_at_risk has checked j against the kernel and the
        // design, so this unchecked column read comes after the checks.
        const double* z = Z.Zt.colptr(j);
        if (squares) outer_packed(z, p, zz.data());
        add_weighted(e * w.of(j, zg), z, zz.data(), p, p2, s);
    });
}

// Every key whose reads cannot fail (its kernel row exists, its time is not
// NaN), formed in one pass over the records: each kernel column is read once
// and contiguously instead of each key's row a column apart, and a key still
// receives its records in increasing order. With the keys sorted by time,
// the keys whose risk set holds record j (T_j >= T_key) are a leading run.
// Runs only when the kernel and the design cover every record. Polls every
// 100 records.
void sweep_dense(const arma::mat& kernel, const std::vector<double>& key_time,
                 const std::vector<arma::uword>& key_row, const std::vector<double>& key_zg,
                 const arma::vec& surv_time, const design_columns& Z, const risk_weights& w,
                 risk_set_table& tab) {
    const arma::uword N = surv_time.n_elem, p = Z.p();
    // Returning here leaves every formed flag at 0, so at() falls back on scan_dense, which raises
    // the bounds error at the record that needs the missing element.
    if (kernel.n_cols < N || Z.rows() < N) return;
    std::vector<arma::uword> keys;
    for (arma::uword k = 0; k < key_time.size(); ++k)
        if (key_row[k] < kernel.n_rows && !std::isnan(key_time[k])) keys.push_back(k);
    // Keys with equal times may come out in either order without effect, because each key adds to
    // its own column. NaN times were left out above, since they would break the ordering that
    // std::sort requires.
    std::sort(keys.begin(), keys.end(),
              [&](arma::uword a, arma::uword b) { return key_time[a] < key_time[b]; });
    const arma::uword n_keys = keys.size();
    // From here b is a position in time order and keys[b] the column in the table. The sorted
    // copies let the inner loop read times, rows and sieve parts one after another.
    std::vector<double> sorted_time(n_keys), sorted_zg(n_keys);
    std::vector<arma::uword> sorted_row(n_keys);
    for (arma::uword b = 0; b < n_keys; ++b) {
        sorted_time[b] = key_time[keys[b]];
        sorted_row[b] = key_row[keys[b]];
        sorted_zg[b] = key_zg[keys[b]];
    }
    const arma::uword p2 = tab.squares ? packed_size(p) : 0;
    std::vector<double> zz(p2);
    auto keys_at_risk = [&](arma::uword j) -> arma::uword {
        const double T_j = surv_time[j];
        // Every comparison with NaN is false, so upper_bound would return the end and put this
        // record into all risk sets. The scan's test T_j >= t rejects it, and so must the sweep.
        if (std::isnan(T_j)) return 0;
        // The upper bound keeps ties: with key times 2, 5, 5, 9 and T_j = 5 it gives 3, so both
        // keys at time 5 count the record. A lower bound would give 1 and lose them.
        return std::upper_bound(sorted_time.begin(), sorted_time.end(), T_j) -
               sorted_time.begin();
    };
    // The count is worked out one record ahead, so that the prefetch below knows how many keys the
    // next column serves. The test on N avoids reading surv_time[0] when there are no records.
    arma::uword next = N > 0 ? keys_at_risk(0) : 0;
    for (arma::uword j = 0; j < N; ++j) {
        if (j % 100 == 0) poll_interrupt();
        const arma::uword at_risk_for = next;
        if (j + 1 < N) {
            // Start loading the next record's kernel entries while this one
            // is summed: the reads jump from column to column, which the
            // hardware does not anticipate.
            next = keys_at_risk(j + 1);
            const double* k_next = kernel.colptr(j + 1);
            // The prefetch is only a hint and changes no sum. Where neighbouring keys use
            // neighbouring rows, eight doubles fill a 64-byte cache line, so one request per eight
            // keys is enough.
            for (arma::uword b = 0; b < next; b += 8) __builtin_prefetch(k_next + sorted_row[b]);
        }
        if (at_risk_for == 0) continue;
        const double* col = kernel.colptr(j);
        const double* z = Z.Zt.colptr(j);
        if (tab.squares) outer_packed(z, p, zz.data());
        for (arma::uword b = 0; b < at_risk_for; ++b) {
            const double e = col[sorted_row[b]];
            // This is the same rule as in for_each_at_risk: an exact zero is skipped, so an
            // infinite weight cannot turn it into NaN, while a NaN entry passes and shows in the
            // sums.
            if (e == 0.0) continue;
            add_weighted(e * w.of(j, sorted_zg[b]), z, zz.data(), p, p2,
                         tab.S.colptr(keys[b]));
        }
    }
    // The flags are set after the whole pass, because until then each column is a partial sum. A
    // swept key that received no record is also marked, its zeros being the result.
    for (arma::uword k : keys) tab.formed[k] = 1;
}

}  // namespace

// Gives the flagged records their keys, sweeps the keys that can be formed at once, and installs a
// scan for the rest. The scan holds kernel, surv_time, Z and time_index by reference, and the
// copied w still holds pointers, so all of these must outlive the table.
risk_set_table dense_risk_sets(const arma::mat& kernel, const arma::ivec& time_index,
                               const arma::vec& surv_time, const design_columns& Z,
                               const std::vector<char>& flagged, const risk_weights& w,
                               bool squares) {
    const arma::uword N = surv_time.n_elem;
    // Without a sieve part every record reads 0 here, so the comparison below never splits a key
    // on it.
    auto zg_of = [&](arma::uword i) { return w.zg != nullptr ? (*w.zg)[i] : 0.0; };

    // Keys in record order: a record shares the previous flagged record's key
    // when its time, kernel row and sieve part are the same.
    std::vector<arma::uword> first;
    std::vector<long long> key(N, -1);
    for (arma::uword i = 0; i < N; ++i) {
        if (!flagged[i]) continue;
        if (!first.empty()) {
            // Only the latest key is compared, so equal records share a key only within a run:
            // flagged times 3, 3, 5, 3 on matching rows give keys 0, 0, 1, 2. Unflagged records in
            // between do not break a run, and a NaN time equals nothing and so starts a new key.
            const arma::uword f = first.back();
            if (surv_time[i] == surv_time[f] && time_index[i] == time_index[f] &&
                zg_of(i) == zg_of(f)) {
                key[i] = first.size() - 1;
                continue;
            }
        }
        // The size is taken before the push, so it is the index that record i is about to occupy
        // in first.
        key[i] = first.size();
        first.push_back(i);
    }

    risk_set_table tab(std::make_shared<const std::vector<long long>>(std::move(key)), Z.p(),
                       squares, first.size());
    const arma::uword n_keys = first.size();
    std::vector<double> key_time(n_keys), key_zg(n_keys);
    std::vector<arma::uword> key_row(n_keys);
    for (arma::uword k = 0; k < n_keys; ++k) {
        const arma::uword i = first[k];
        key_time[k] = surv_time[i];
        key_zg[k] = zg_of(i);
        // a negative row wraps to a huge index: never swept, fails when scanned
        key_row[k] = static_cast<arma::uword>(static_cast<long long>(time_index[i]));
    }
    // The sweep comes first; the scan set below then serves just the keys it left unformed.
    sweep_dense(kernel, key_time, key_row, key_zg, surv_time, Z, w, tab);
    tab.scan = [&kernel, &surv_time, &Z, w, squares, key_time, key_zg, first,
                &time_index](arma::uword k, double* s) {
        scan_dense(kernel, time_index[first[k]], key_time[k], key_zg[k], surv_time, Z, w,
                   squares, s);
    };
    return tab;
}

event_kernel_rows event_kernel_from_table(const kernel_at_bandwidth& K,
                                          const hazard_inputs& in,
                                          const std::vector<int>& stratum, int n_strata) {
    const arma::uword N = in.N();
    event_kernel_rows rows;
    // A record without an event time keeps row 0, which is also a real row, so the index alone
    // does not tell whether a record has an event; the flags do.
    rows.time_index.zeros(N);
    if (stratum.empty()) {
        const event_times et = distinct_event_times(in.rec.surv_time, in.flagged);
        rows.kernel = kernel_matrix(K, arma::vec(et.time), in.obs_time);
        for (arma::uword i = 0; i < N; ++i)
            if (et.of[i] >= 0) rows.time_index[i] = static_cast<int>(et.of[i]);
        return rows;
    }
    std::vector<event_times> of_stratum(n_strata);
    // The first pass finds each stratum's event times and counts them, so that the kernel can be
    // allocated once at its full size.
    arma::uword total = 0;
    for (int s = 0; s < n_strata; ++s) {
        std::vector<char> flagged(in.flagged);
        for (arma::uword i = 0; i < N; ++i) flagged[i] = flagged[i] && stratum[i] == s;
        of_stratum[s] = distinct_event_times(in.rec.surv_time, flagged);
        total += of_stratum[s].time.size();
    }
    // set_size leaves the entries uninitialised; the blocks below cover all rows, since their
    // heights add up to total.
    rows.kernel.set_size(total, N);
    arma::uword first = 0;
    for (int s = 0; s < n_strata; ++s) {
        const event_times& et = of_stratum[s];
        const arma::uword G = et.time.size();
        // Without this test the row range would end at first - 1, which wraps around when first is
        // 0.
        if (G == 0) continue;
        arma::mat block = kernel_matrix(K, arma::vec(et.time), in.obs_time);
        // a record of another stratum is never at risk here
        for (arma::uword j = 0; j < N; ++j)
            if (stratum[j] != s) block.col(j).zeros();
        rows.kernel.rows(first, first + G - 1) = block;
        // Positions in et.of count within the stratum, so they are shifted by the rows already
        // placed. With 3 event times in stratum 0 and 2 in stratum 1, position 1 of stratum 1
        // becomes row 4.
        for (arma::uword i = 0; i < N; ++i)
            if (et.of[i] >= 0) rows.time_index[i] = static_cast<int>(first + et.of[i]);
        first += G;
    }
    return rows;
}

// Works on a copy, so the caller's flags stay as they were. It needs a stratum code for each
// flagged record, so it is called only on a stratified source.
std::vector<char> risk_set_source::in_stratum(const std::vector<char>& flagged, int s) const {
    std::vector<char> out(flagged);
    for (arma::uword i = 0; i < out.size(); ++i) out[i] = out[i] && stratum[i] == s;
    return out;
}

// ---------------------------------------------------------------------------
// Either back end

risk_engine engine_of(const std::string& engine) {
    // The match is exact, including case; any other string ends in an R error, so no value is
    // returned for it.
    if (engine == "windowed") return risk_engine::windowed;
    if (engine == "dense") return risk_engine::dense;
    Rcpp::stop("'engine' is \"%s\"; expected \"windowed\" or \"dense\"", engine);
}

risk_set_source make_risk_set_source(const hazard_inputs& in, const kernel_at_bandwidth& K,
                                     risk_engine engine,
                                     const Rcpp::Nullable<Rcpp::IntegerVector>& visit_order,
                                     std::vector<int> stratum, int n_strata) {
    risk_set_source src{K, engine, {}, {}, {}};
    // The codes are moved in before anything asks stratified(), which looks only at whether they
    // are empty. Without strata the n_strata argument is ignored and the count is 1.
    src.stratum = std::move(stratum);
    src.n_strata = src.stratified() ? n_strata : 1;
    if (engine == risk_engine::windowed) {
        // Checked before the visits are ordered, so an unsuitable kernel fails before that work is
        // done.
        check_windowed_kernel(K);
        src.vo = visit_order.isNull()
                     ? order_visits(in.obs_time)
                     : given_visit_order(Rcpp::IntegerVector(visit_order.get()), in.obs_time);
        if (!src.stratified()) {
            src.plan = plan_windowed_sums(K, src.vo, in.rec.surv_time, in.flagged);
        } else {
            // Each stratum's visits, still in time order.
            src.vo_of.resize(src.n_strata);
            // Walking the common order and appending keeps each stratum sorted without another
            // sort. Visits of records 4, 0, 2 with strata 1, 0, 1 give 4, 2 for stratum 1 and 0
            // for stratum 0.
            for (arma::uword k = 0; k < src.vo.record.size(); ++k) {
                visits_by_time& v = src.vo_of[src.stratum[src.vo.record[k]]];
                v.record.push_back(src.vo.record[k]);
                v.time.push_back(src.vo.time[k]);
            }
            for (int s = 0; s < src.n_strata; ++s)
                src.plan_of.push_back(plan_windowed_sums(K, src.vo_of[s], in.rec.surv_time,
                                                         src.in_stratum(in.flagged, s)));
        }
    } else {
        // The codes are read from src, because the stratum parameter was moved from above.
        src.rows = event_kernel_from_table(K, in, src.stratum, src.n_strata);
    }
    return src;
}

namespace {

// One table of the strata's tables: stratum s's keys follow those of the
// strata before it.
risk_set_table joined_strata(std::vector<risk_set_table>& parts, const std::vector<int>& stratum,
                             arma::uword p, bool squares) {
    const arma::uword N = stratum.size();
    // Running totals of the key counts: parts with 3, 0 and 2 keys give offsets 0, 3, 3, 5, so key
    // 1 of stratum 2 becomes column 4 of the joined table.
    std::vector<arma::uword> offset(parts.size() + 1, 0);
    bool scaled = false;
    for (arma::uword s = 0; s < parts.size(); ++s) {
        offset[s + 1] = offset[s] + parts[s].S.n_cols;
        scaled = scaled || !parts[s].scale.empty();
    }
    std::vector<long long> key(N, -1);
    for (arma::uword i = 0; i < N; ++i) {
        // A record's key is looked up only in its own stratum's part, and -1 stays -1 rather than
        // being shifted into a valid column.
        const long long k = (*parts[stratum[i]].key)[i];
        if (k >= 0) key[i] = static_cast<long long>(offset[stratum[i]]) + k;
    }
    risk_set_table tab(std::make_shared<const std::vector<long long>>(std::move(key)), p,
                       squares, offset.back());
    for (arma::uword s = 0; s < parts.size(); ++s)
        if (parts[s].S.n_cols > 0) tab.S.cols(offset[s], offset[s + 1] - 1) = parts[s].S;
    // The scale is per record, not per key, so it needs no offset. It is filled with 1 first, so
    // records of a part without scales keep the neutral factor.
    if (scaled) tab.scale.assign(N, 1.0);
    for (arma::uword i = 0; i < N; ++i) {
        const risk_set_table& part = parts[stratum[i]];
        if (scaled && !part.scale.empty()) tab.scale[i] = part.scale[i];
    }
    // The joined table has no scan, so a flag left at 0 would make at() call an empty function.
    // This relies on the parts' columns being complete when they are copied.
    std::fill(tab.formed.begin(), tab.formed.end(), 1);
    return tab;
}

}  // namespace

risk_set_table event_risk_sets(const risk_set_source& src, const hazard_inputs& in,
                               const std::vector<char>& flagged, const risk_weights& w,
                               bool squares) {
    if (src.engine == risk_engine::dense)
        return dense_risk_sets(src.rows.kernel, src.rows.time_index, in.rec.surv_time, in.Z,
                               flagged, w, squares);
    // Compares addresses, not contents: the stored plans were formed from in.flagged, and only
    // that very vector selects them. An equal copy of the flags goes without a plan.
    const bool own_flags = &flagged == &in.flagged;
    if (!src.stratified())
        return windowed_risk_sets(src.K, src.vo, in.rec.surv_time, in.Z, flagged, w, squares,
                                  own_flags ? src.plan.get() : nullptr);
    std::vector<risk_set_table> parts;
    // Each stratum is swept with its own visits and its flags restricted in the same way as when
    // plan_of[s] was formed, which is what the plan requires.
    for (int s = 0; s < src.n_strata; ++s)
        parts.push_back(windowed_risk_sets(src.K, src.vo_of[s], in.rec.surv_time, in.Z,
                                           src.in_stratum(flagged, s), w, squares,
                                           own_flags ? src.plan_of[s].get() : nullptr));
    return joined_strata(parts, src.stratum, in.p(), squares);
}

sums_at_times risk_sums_at(const risk_set_source& src, const hazard_inputs& in,
                           const arma::vec* relative_risk, const std::vector<double>& times,
                           int in_stratum) {
    const arma::uword N = in.N(), p = in.p(), G = times.size();
    // S0 and S1 start uninitialised and are replaced as a whole at the end; dN is added to record
    // by record and so must start at zero.
    sums_at_times out{arma::vec(times), arma::vec(G, arma::fill::zeros), arma::vec(G),
                      arma::mat(G, p)};
    auto counted = [&](arma::uword j) { return in_stratum < 0 || src.stratum[j] == in_stratum; };
    for (arma::uword i = 0; i < N; ++i) {
        if (!in.flagged[i] || !counted(i)) continue;
        const auto at = std::lower_bound(times.begin(), times.end(), in.rec.surv_time[i]);
        // lower_bound finds the first time not below the record's, so equality still has to be
        // tested. With times 2 and 5, an event at 3 lands on 5 and is left out, as is one past the
        // last time.
        if (at != times.end() && *at == in.rec.surv_time[i])
            out.dN[at - times.begin()] += in.rec.event_weight[i];
    }
    arma::mat S;
    if (src.engine == risk_engine::windowed) {
        S = windowed_sums_at(src.K, in_stratum < 0 ? src.vo : src.vo_of[in_stratum],
                             in.rec.surv_time, in.Z, relative_risk, times, false);
    } else {
        // Built anew, because the rows kept in src belong to event times and the times asked for
        // here may be others.
        const arma::mat kernel = kernel_matrix(src.K, out.time, in.obs_time);
        const risk_weights w = relative_risk != nullptr ? cox_risk(*relative_risk) : unit_risk();
        S.zeros(1 + p, G);
        for (arma::uword g = 0; g < G; ++g) {
            if (g % 100 == 0) poll_interrupt();
            double* s = S.colptr(g);
            for_each_at_risk(kernel, g, times[g], in.rec.surv_time, in.Z,
                             [&](arma::uword j, double e) {
                // This kernel is not zeroed across strata as the one in src is, so records of
                // other strata are dropped here.
                if (!counted(j)) return;
                // The sieve part is passed as 0 and has no effect, since w is either unit or Cox
                // risk.
                const double c = e * w.of(j, 0.0);
                const double* z = in.Z.Zt.colptr(j);
                s[0] += c;
                for (arma::uword a = 0; a < p; ++a) s[1 + a] += c * z[a];
            });
        }
    }
    // S has one column per time, while the result has one row per time, hence the transposes.
    out.S0 = S.row(0).t();
    out.S1 = S.rows(1, p).t();
    return out;
}
