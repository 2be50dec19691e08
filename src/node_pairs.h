// node_pairs.h: the (quadrature node, record) pairs of the sieve likelihood's
// integral, listed from the visits in time order instead of read off a
// node-by-record kernel matrix.
//
// The likelihood's integral and the variance's node terms take, at node
// time t_j, the records at risk with a non-zero weight K_h(t_j - o_k) w_k
// (w_k the subject weight, 1 without weights). With strata each stratum
// has its own copy of the nodes, and a node meets only its own stratum's
// records. For the compact kernels only the visits in a node's kernel window
// (window_at()) can carry weight, so the pairs cost time and memory in
// proportion to their number, not to nodes x records; the gaussian kernel,
// non-zero everywhere, visits every record of the node's stratum.
//
// R holds the listing as one object, list(first, record, kernel):
//   first   Q + 1 offsets (doubles, 0-based): node j's pairs are
//           first[j] .. first[j + 1] - 1;
//   record  each pair's record (0-based), ascending within a node;
//   kernel  each pair's weight K_h(t_j - o_k) w_k, not 0 (NaN kept).
// A record is listed at a node when T_k >= t_j, at risk as the variance's
// node terms count it; the likelihood's integral wants T_k > t_j and drops
// the ties (strict_integral_pairs(), list_likelihood_pairs()). t_j here is the rule's own
// (z_j + 1) tau / 2; the kernel's lags are taken from the node times R
// formed its weights at, so that every weight is the number R's
// kernel_weight() gives.

#ifndef TARVEX_NODE_PAIRS_H
#define TARVEX_NODE_PAIRS_H

#include "kernels.h"
#include "likelihood.h"

#include <cstdint>

struct visits_by_time;

// The records of the visits in `vo` that can carry weight at time T
// (window_at()), ascending, into `out`; `marks` is work space a caller
// keeps across calls (all zero between them).
void window_records(const kernel_at_bandwidth& K, const visits_by_time& vo, double T,
                    std::vector<arma::uword>& out, std::vector<std::uint64_t>& marks);

// The listing, or only its size when it was larger than asked for.
struct node_pair_listing {
    std::vector<double> first;
    std::vector<int> record;
    std::vector<double> kernel;
    double count = 0.0;          // the number of pairs, listed or not
    bool listed = true;
};

// lag_time: the node times of the lags; quad: the rule (at-risk times);
// weight: per record, empty for none; record_stratum (0-based, per record)
// and node_stratum (per node) empty for one stratum. Lists at most
// max_pairs pairs: beyond that only counts them. Room is set aside once,
// for as many pairs as the nodes' windows hold, when that many may be kept.
node_pair_listing list_node_pairs(const kernel_at_bandwidth& K, const arma::vec& lag_time,
                                  const quadrature& quad, const arma::vec& obs_time,
                                  const arma::vec& surv_time, const arma::vec& weight,
                                  const std::vector<int>& record_stratum,
                                  const std::vector<int>& node_stratum, double max_pairs);

// R's list(first, record, kernel), checked against Q nodes and N records:
// offsets from 0 to the number of pairs, non-decreasing, records in range
// and ascending within a node.
struct node_pairs_view {
    Rcpp::NumericVector first;
    Rcpp::IntegerVector record;
    Rcpp::NumericVector kernel;
};
node_pairs_view read_node_pairs(const Rcpp::List& pairs, arma::uword Q, arma::uword N);

// The pairs of the likelihood's integral (T_k > t_j strictly), in the form
// the fits walk: read off R's listing, or listed directly (the
// cross-validation, which keeps no listing of its own).
integral_pairs strict_integral_pairs(const node_pairs_view& pairs, const quadrature& quad,
                                     const arma::vec& surv_time);
integral_pairs list_likelihood_pairs(const kernel_at_bandwidth& K, const arma::vec& lag_time,
                                     const quadrature& quad, const arma::vec& obs_time,
                                     const arma::vec& surv_time, const arma::vec& weight,
                                     const std::vector<int>& record_stratum,
                                     const std::vector<int>& node_stratum);

#endif
