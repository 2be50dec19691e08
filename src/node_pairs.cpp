// node_pairs.cpp: the node-record pairs of the sieve likelihood (node_pairs.h).

#include "node_pairs.h"
#include "risk_sets.h"

#include <algorithm>

namespace {

// The visits of each stratum in time order (ties by record), from one sort
// of all of them.
std::vector<visits_by_time> visits_of_strata(const arma::vec& obs_time,
                                             const std::vector<int>& stratum, int n_strata) {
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

}  // namespace

void window_records(const kernel_at_bandwidth& K, const visits_by_time& vo, double T,
                    std::vector<arma::uword>& out) {
    const visit_window w = window_at(K, vo, T);
    out.assign(vo.record.begin() + w.lo, vo.record.begin() + w.hi);
    std::sort(out.begin(), out.end());
}

node_pair_listing list_node_pairs(const kernel_at_bandwidth& K, const arma::vec& lag_time,
                                  const quadrature& quad, const arma::vec& obs_time,
                                  const arma::vec& surv_time, const arma::vec& weight,
                                  const std::vector<int>& record_stratum,
                                  const std::vector<int>& node_stratum, double max_pairs) {
    const arma::uword Q = quad.size(), N = surv_time.n_elem;
    int n_strata = 1;
    for (int s : record_stratum) n_strata = std::max(n_strata, s + 1);
    for (int s : node_stratum) n_strata = std::max(n_strata, s + 1);
    const bool compact = K.K->compact();
    std::vector<visits_by_time> vo;
    if (compact) vo = visits_of_strata(obs_time, record_stratum, n_strata);

    node_pair_listing out;
    out.first.assign(Q + 1, 0.0);
    std::vector<arma::uword> candidate;
    std::size_t count = 0;
    for (arma::uword j = 0; j < Q; ++j) {
        poll_interrupt();
        const int s = node_stratum.empty() ? 0 : node_stratum[j];
        const double T = lag_time[j], t = quad.time(j);
        // The records that can carry weight at the node, ascending.
        candidate.clear();
        if (compact) {
            window_records(K, vo[s], T, candidate);
        } else {
            for (arma::uword k = 0; k < N; ++k)
                if (record_stratum.empty() || record_stratum[k] == s) candidate.push_back(k);
        }
        for (const arma::uword k : candidate) {
            if (!(surv_time[k] >= t)) continue;
            double e = K.weight(T - obs_time[k]);
            if (!weight.is_empty()) e *= weight[k];
            if (e == 0.0) continue;  // NaN is kept
            if (out.listed) {
                out.record.push_back(static_cast<int>(k));
                out.kernel.push_back(e);
            }
            ++count;
        }
        out.first[j + 1] = static_cast<double>(count);
        if (out.listed && static_cast<double>(count) > max_pairs) {
            // Too many to hold: count the rest without keeping them.
            out.listed = false;
            std::vector<int>().swap(out.record);
            std::vector<double>().swap(out.kernel);
        }
    }
    out.count = static_cast<double>(count);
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
    check_indices("node_pairs$record", v.record, N, "the number of records");
    for (arma::uword j = 0; j < Q; ++j) {
        if (!(v.first[j] <= v.first[j + 1]))
            Rcpp::stop("'node_pairs$first' decreases at position %u", j + 2);
        for (R_xlen_t e = static_cast<R_xlen_t>(v.first[j]) + 1,
                      end = static_cast<R_xlen_t>(v.first[j + 1]); e < end; ++e)
            if (!(v.record[e - 1] < v.record[e]))
                Rcpp::stop("'node_pairs$record' is not ascending within node %u at pair %u",
                           j + 1, static_cast<arma::uword>(e + 1));
    }
    return v;
}

namespace {

// The pairs with T_k > t_j of a listing (first: Q + 1 offsets).
integral_pairs strict_pairs(const double* first, const int* record, const double* kernel,
                            std::size_t n, const quadrature& quad, const arma::vec& surv_time) {
    const arma::uword Q = quad.size();
    integral_pairs out;
    out.first.assign(Q + 1, 0);
    out.record.reserve(n);
    out.kernel.reserve(n);
    for (arma::uword j = 0; j < Q; ++j) {
        const double t = quad.time(j);
        for (std::size_t e = static_cast<std::size_t>(first[j]),
                         end = static_cast<std::size_t>(first[j + 1]); e < end; ++e) {
            const arma::uword k = static_cast<arma::uword>(record[e]);
            if (!(surv_time[k] > t)) continue;
            out.record.push_back(k);
            out.kernel.push_back(kernel[e]);
        }
        out.first[j + 1] = out.record.size();
    }
    out.listed = true;
    return out;
}

}  // namespace

integral_pairs strict_integral_pairs(const node_pairs_view& pairs, const quadrature& quad,
                                     const arma::vec& surv_time) {
    return strict_pairs(pairs.first.begin(), pairs.record.begin(), pairs.kernel.begin(),
                        static_cast<std::size_t>(pairs.record.size()), quad, surv_time);
}

integral_pairs strict_integral_pairs(const node_pair_listing& pairs, const quadrature& quad,
                                     const arma::vec& surv_time) {
    return strict_pairs(pairs.first.data(), pairs.record.data(), pairs.kernel.data(),
                        pairs.record.size(), quad, surv_time);
}
