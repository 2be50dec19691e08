// constraints.h: the rows of the linear constraints of the sieve fit.
//
// For r != 0 the link g_r needs its base 1 + r eta positive wherever the
// likelihood reads it, so the fit keeps G theta = eta >= -1/r at every term
// that can carry weight at bandwidth h: an event row [x_k, B(T_k)] for every
// record whose event lag lies in the kernel's support or whose event weight
// is not 0, and a pair row [x_k, B(t_q)] for every (quadrature node, record)
// with the record at risk after the node time (strictly) and the lag in the
// support or the kernel entry not 0; one-sided kernels drop lags <= 0. The
// event rows constrain every run of the fit, the pair rows only its restart
// (likelihood.h). Cross-validation takes the rows of each fold's training
// records; the final fit and R take all of them.

#ifndef TARVEX_CONSTRAINTS_H
#define TARVEX_CONSTRAINTS_H

#include "kernels.h"

// A quadrature node and a record whose term in the integral can carry weight.
struct node_record_pair {
    arma::uword node;
    arma::uword record;
};

// The likelihood terms that can be non-zero at bandwidth h: event_support
// flags the event terms, support_pairs lists the (node, record) terms of the
// integral, by node, then by record.
struct kernel_support_sets {
    arma::uvec event_support;
    std::vector<node_record_pair> support_pairs;
};

// A scaled lag u is inside the support [lo, hi] when lo <= u <= hi (NaN is
// outside); a term is dropped only when its lag is outside and its weight is
// exactly 0, so a kernel with unbounded support keeps every term with weight.
kernel_support_sets find_support(const arma::vec& surv_time, const arma::vec& obs_time,
                                 const arma::vec& quad_times, double h, double lo, double hi,
                                 bool one_sided, const arma::vec& event_weight,
                                 const arma::mat& node_kernel);

// The same sets without a node kernel: the support pairs from the visits in
// time order, each node's window of the kernel's closed support
// (window_at()), for a kernel of compact support; the gaussian's support is
// every lag.
kernel_support_sets find_support(const arma::vec& surv_time, const arma::vec& obs_time,
                                 const arma::vec& quad_times, const kernel_at_bandwidth& K,
                                 const arma::vec& event_weight);

struct constraint_rows {
    arma::mat event;   // the fit's constr_mat
    arma::mat pair;    // its constr_extra, used only on a restart
};

// The rows of the records with train_mask[k] != 0 (all records: a mask of
// ones). `joined` is [cov_design, basis_event], formed once by the caller
// (r != 0 only). For r = 0 both matrices are empty with n_theta columns.
constraint_rows build_constraint_rows(const std::vector<char>& train_mask,
                                      const kernel_support_sets& sets, const arma::mat& joined,
                                      const arma::mat& cov_design, const arma::mat& basis_quad,
                                      double r, arma::uword n_theta);

#endif
