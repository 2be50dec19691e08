// node_pairs.cpp: the node-record pairs of the sieve likelihood (node_pairs.h).

#include "node_pairs.h"
#include "risk_sets.h"

#include <algorithm>
#include <cstdint>

// Takes the span of visits from window_at(), which is in time order, and puts it in record order:
// through bits in marks where the records lie close together, by sorting where they are spread
// thin. Words of marks must be zero on entry, or a stale bit would come out as a record.
void window_records(const kernel_at_bandwidth& K, const visits_by_time& vo, double T,
                    std::vector<arma::uword>& out, std::vector<std::uint64_t>& marks) {
    const visit_window w = window_at(K, vo, T);
    const arma::uword* first = vo.record.data() + w.lo;
    const arma::uword* last = vo.record.data() + w.hi;
    out.clear();
    if (first == last) return;
    arma::uword lo = *first, hi = *first;
    for (const arma::uword* v = first; v != last; ++v) {
        lo = std::min(lo, *v);
        hi = std::max(hi, *v);
    }
    // A visit is listed once, so the window's records are a set, read back
    // ascending from bits (tarvex.h). A window spread thin over many more
    // records (a narrow kernel on a large table) is sorted instead.
    const std::size_t lo_word = lo / 64, hi_word = hi / 64;
    const std::size_t n = static_cast<std::size_t>(last - first);
    // With 10 visits the limit is 80 words: records 0 to 5119 end in word 79 and go through the
    // bits, records 0 to 5120 reach word 80 and are sorted. This keeps the scan over empty words
    // in proportion to the visits.
    if (hi_word - lo_word >= 8 * n) {
        out.assign(first, last);
        std::sort(out.begin(), out.end());
        return;
    }
    if (marks.size() <= hi_word) marks.resize(hi_word + 1, 0);
    for (const arma::uword* v = first; v != last; ++v) mark_index(marks, *v);
    out.reserve(n);
    take_marked(marks, lo_word, hi_word + 1, out);
}

namespace {

// The visits of each stratum in time order (ties by record), from one sort
// of all of them.
std::vector<visits_by_time> visits_of_strata(const arma::vec& obs_time,
                                             const std::vector<int>& stratum, int n_strata) {
    // Handing out a sorted list in order keeps each stratum's part sorted too. Times 3, 1, 2 in
    // strata 0, 1, 0 sort to records 1, 2, 0; stratum 0 then gets records 2, 0 and stratum 1 gets
    // record 1.
    const visits_by_time all = order_visits(obs_time);
    if (stratum.empty()) return {all};
    std::vector<visits_by_time> of(n_strata);
    for (std::size_t v = 0; v < all.record.size(); ++v) {
        visits_by_time& s = of[stratum[all.record[v]]];
        s.record.push_back(all.record[v]);
        s.time.push_back(all.time[v]);
    }
    return of;
}

// The walk both listings share: node by node, each node's records that can
// carry weight ascending, every record at risk (T_k >= t_j, or T_k > t_j
// for the likelihood's integral) with a weight that is not 0 (NaN kept).
class node_pair_walk {
public:
    // The walk keeps references to its arguments and copies none of them, so they must outlive it.
    node_pair_walk(const kernel_at_bandwidth& K, const arma::vec& lag_time,
                   const quadrature& quad, const arma::vec& obs_time, const arma::vec& surv_time,
                   const arma::vec& weight, const std::vector<int>& record_stratum,
                   const std::vector<int>& node_stratum)
        : K_(K), lag_time_(lag_time), quad_(quad), obs_time_(obs_time), surv_time_(surv_time),
          weight_(weight), record_stratum_(record_stratum), node_stratum_(node_stratum),
          compact_(K.K->compact()) {
        // Labels are counted over records and nodes alike, so that with record labels given, a
        // node stratum no record belongs to still has an entry in vo_. Record labels {0, 1} and
        // node labels {0, 2} give three strata.
        int n_strata = 1;
        for (int s : record_stratum) n_strata = std::max(n_strata, s + 1);
        for (int s : node_stratum) n_strata = std::max(n_strata, s + 1);
        if (compact_) vo_ = visits_of_strata(obs_time, record_stratum, n_strata);
    }

    // A bound on the pairs before any kernel is evaluated, so that room for
    // them can be set aside once: the sizes of the nodes' windows, or for a
    // kernel without compact support the records of each node's stratum
    // at risk there.
    double candidates() const {
        double n = 0.0;
        const arma::uword N = surv_time_.n_elem;
        for (arma::uword j = 0; j < quad_.size(); ++j) {
            const int s = stratum(j);
            if (compact_) {
                const visit_window w = window_at(K_, vo_[s], lag_time_[j]);
                // Counts visits ahead of the at-risk and zero-weight tests in run(), which can
                // only remove some.
                n += static_cast<double>(w.hi - w.lo);
            } else {
                const double t = quad_.time(j);
                // Ties are counted here although the strict walk drops them, so the figure bounds
                // both kinds of run. A NaN follow-up time adds nothing.
                for (arma::uword k = 0; k < N; ++k)
                    n += (record_stratum_.empty() || record_stratum_[k] == s) &&
                         surv_time_[k] >= t;
            }
        }
        return n;
    }

    // take(k, e) for every pair of node j, then node_done(j).
    template <class Take, class NodeDone>
    void run(bool strict, Take take, NodeDone node_done) const {
        const arma::uword N = surv_time_.n_elem;
        std::vector<arma::uword> candidate;
        std::vector<std::uint64_t> marks;
        for (arma::uword j = 0; j < quad_.size(); ++j) {
            poll_interrupt();
            const int s = stratum(j);
            const double T = lag_time_[j], t = quad_.time(j);
            candidate.clear();
            if (compact_) {
                window_records(K_, vo_[s], T, candidate, marks);
            } else {
                for (arma::uword k = 0; k < N; ++k)
                    if (record_stratum_.empty() || record_stratum_[k] == s)
                        candidate.push_back(k);
            }
            for (const arma::uword k : candidate) {
                // Written as negations so that a NaN follow-up time fails either test and is
                // skipped. A record with T_k = 2 at node time 2 stays in the plain walk and is
                // dropped in the strict one.
                if (strict ? !(surv_time_[k] > t) : !(surv_time_[k] >= t)) continue;
                double e = K_.weight(T - obs_time_[k]);
                if (!weight_.is_empty()) e *= weight_[k];
                // Tested after the subject weight is applied, so a zero subject weight drops the
                // pair just as a zero kernel value does.
                if (e == 0.0) continue;  // NaN is kept
                take(k, e);
            }
            // Called for a node without pairs as well, since both callers write the node's end
            // offset here.
            node_done(j);
        }
    }

private:
    int stratum(arma::uword j) const { return node_stratum_.empty() ? 0 : node_stratum_[j]; }

    const kernel_at_bandwidth& K_;
    const arma::vec& lag_time_;
    const quadrature& quad_;
    const arma::vec& obs_time_;
    const arma::vec& surv_time_;
    const arma::vec& weight_;
    const std::vector<int>& record_stratum_;
    const std::vector<int>& node_stratum_;
    const bool compact_;
    std::vector<visits_by_time> vo_;   // compact kernels: each stratum's visits
};

}  // namespace

// Runs the walk with ties kept. The offsets and the count cover every pair even when the pairs
// themselves are given up, so the true size can be read from an unlisted result.
node_pair_listing list_node_pairs(const kernel_at_bandwidth& K, const arma::vec& lag_time,
                                  const quadrature& quad, const arma::vec& obs_time,
                                  const arma::vec& surv_time, const arma::vec& weight,
                                  const std::vector<int>& record_stratum,
                                  const std::vector<int>& node_stratum, double max_pairs) {
    const node_pair_walk walk(K, lag_time, quad, obs_time, surv_time, weight, record_stratum,
                              node_stratum);
    node_pair_listing out;
    out.first.assign(quad.size() + 1, 0.0);
    // Room for every pair the windows can hold, when that many may be
    // kept: growing the vectors instead could hold twice their size.
    const double bound = walk.candidates();
    // A bound over max_pairs does not rule the listing out: with a bound of 1200, a limit of 1000
    // and 900 pairs left after the tests, the vectors grow as they fill and the listing is kept.
    if (bound <= max_pairs) {
        out.record.reserve(static_cast<std::size_t>(bound));
        out.kernel.reserve(static_cast<std::size_t>(bound));
    }
    std::size_t count = 0;
    walk.run(/* strict = */ false,
             [&](arma::uword k, double e) {
                 if (out.listed) {
                     out.record.push_back(static_cast<int>(k));
                     out.kernel.push_back(e);
                 }
                 ++count;
             },
             [&](arma::uword j) {
                 // The running total makes node j's end the start of node j + 1: nodes with 2, 0
                 // and 3 pairs give 0, 2, 2, 5.
                 out.first[j + 1] = static_cast<double>(count);
                 // Looked at when a node ends, so the vectors can pass max_pairs by up to one
                 // node's pairs before they are dropped. Exactly max_pairs pairs are still kept.
                 if (out.listed && static_cast<double>(count) > max_pairs) {
                     // Too many to hold: count the rest without keeping them.
                     out.listed = false;
                     // Swapping with a temporary releases the memory; clear() would keep the
                     // capacity.
                     std::vector<int>().swap(out.record);
                     std::vector<double>().swap(out.kernel);
                 }
             });
    out.count = static_cast<double>(count);
    return out;
}

integral_pairs list_likelihood_pairs(const kernel_at_bandwidth& K, const arma::vec& lag_time,
                                     const quadrature& quad, const arma::vec& obs_time,
                                     const arma::vec& surv_time, const arma::vec& weight,
                                     const std::vector<int>& record_stratum,
                                     const std::vector<int>& node_stratum) {
    const node_pair_walk walk(K, lag_time, quad, obs_time, surv_time, weight, record_stratum,
                              node_stratum);
    integral_pairs out;
    out.first.assign(quad.size() + 1, 0);
    // No limit applies to this listing, so room for the whole bound is set aside whatever its
    // size.
    const std::size_t bound = static_cast<std::size_t>(walk.candidates());
    out.record.reserve(bound);
    out.kernel.reserve(bound);
    walk.run(/* strict = */ true,
             [&](arma::uword k, double e) {
                 out.record.push_back(k);
                 out.kernel.push_back(e);
             },
             [&](arma::uword j) { out.first[j + 1] = out.record.size(); });
    out.listed = true;
    return out;
}

node_pairs_view read_node_pairs(const Rcpp::List& pairs, arma::uword Q, arma::uword N) {
    if (!pairs.containsElementNamed("first") || !pairs.containsElementNamed("record") ||
        !pairs.containsElementNamed("kernel"))
        Rcpp::stop("'node_pairs' must be a list with elements 'first', 'record' and 'kernel'");
    node_pairs_view v{pairs["first"], pairs["record"], pairs["kernel"]};
    const R_xlen_t n = v.record.size();
    if (static_cast<arma::uword>(v.first.size()) != Q + 1)
        Rcpp::stop("'node_pairs$first' has %u elements; expected %u (one per quadrature node, "
                   "plus one)", static_cast<arma::uword>(v.first.size()), Q + 1);
    if (v.kernel.size() != n)
        Rcpp::stop("'node_pairs$kernel' has %u elements; expected %u (one per pair)",
                   static_cast<arma::uword>(v.kernel.size()), static_cast<arma::uword>(n));
    if (v.first[0] != 0.0 || v.first[Q] != static_cast<double>(n))
        Rcpp::stop("'node_pairs$first' runs from %g to %g; expected 0 to %u (the pairs)",
                   v.first[0], v.first[Q], static_cast<arma::uword>(n));
    // strict_integral_pairs() indexes the follow-up times with these numbers and has no range test
    // of its own.
    check_indices("node_pairs$record", v.record, N, "the number of records");
    for (arma::uword j = 0; j < Q; ++j) {
        // The negated comparison also stops on a NaN offset. The message counts from 1, so entry j
        // + 1 is position j + 2.
        if (!(v.first[j] <= v.first[j + 1]))
            Rcpp::stop("'node_pairs$first' decreases at position %u", j + 2);
        // Starts at the node's second pair and compares each with the one before: offsets 4 and 7
        // compare pairs 4 with 5 and 5 with 6, and a node with one pair or none compares nothing.
        // A repeated record is refused like a descending one.
        for (R_xlen_t e = static_cast<R_xlen_t>(v.first[j]) + 1,
                      end = static_cast<R_xlen_t>(v.first[j + 1]); e < end; ++e)
            if (!(v.record[e - 1] < v.record[e]))
                Rcpp::stop("'node_pairs$record' is not ascending within node %u at pair %u",
                           j + 1, static_cast<arma::uword>(e + 1));
    }
    return v;
}

// R's listing includes the ties, so the strict pairs are a subset of it and a filter is enough; no
// kernel is evaluated again. quad must have the nodes the listing was made for, since j indexes
// both.
integral_pairs strict_integral_pairs(const node_pairs_view& pairs, const quadrature& quad,
                                     const arma::vec& surv_time) {
    const arma::uword Q = quad.size();
    integral_pairs out;
    out.first.assign(Q + 1, 0);
    out.record.reserve(pairs.record.size());
    out.kernel.reserve(pairs.record.size());
    for (arma::uword j = 0; j < Q; ++j) {
        const double t = quad.time(j);
        for (std::size_t e = static_cast<std::size_t>(pairs.first[j]),
                         end = static_cast<std::size_t>(pairs.first[j + 1]); e < end; ++e) {
            const arma::uword k = static_cast<arma::uword>(pairs.record[e]);
            // Drops T_k = t_j, and a NaN follow-up time with it.
            if (!(surv_time[k] > t)) continue;
            out.record.push_back(k);
            out.kernel.push_back(pairs.kernel[e]);
        }
        // Offsets are counted afresh from what was kept: 0, 3, 5 with one tie dropped at the first
        // node becomes 0, 2, 4.
        out.first[j + 1] = out.record.size();
    }
    out.listed = true;
    return out;
}
