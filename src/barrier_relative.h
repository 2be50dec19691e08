// barrier_relative.h: the interior-point fit of the kernel-weighted sieve
// likelihood that tarvex(method = "barrier") runs, stopping when its
// coefficients are within a given number of standard errors of the maximum.

#ifndef TARVEX_BARRIER_RELATIVE_H
#define TARVEX_BARRIER_RELATIVE_H

#include "barrier_fit.h"
#include "likelihood.h"

// The fit from the best constant hazard. Inputs as tarvex_barrier_fit()
// takes them, less p and q (the widths of cov_design and basis_quad):
// event_indicator, event_weight and the rows of cov_design and basis_event
// one per record; quad_weights and the rows of basis_quad one per node;
// pairs the integral's (likelihood.h), node by node; n_subject > 0; at least one covariate and
// one basis function (the caller checks). `precision` is the distance to
// the maximum, in standard errors, at which the fit stops; the result's
// status is -1 for a last centering that did not converge, a Hessian that
// could not be factorised, or a Newton budget of 60 max_newton steps spent.
barrier_result relative_barrier_fit(int n_subject, double r, double tau,
                                    const arma::mat& cov_design, const arma::mat& basis_event,
                                    const arma::vec& surv_time, const arma::vec& event_indicator,
                                    const arma::vec& event_weight, const arma::vec& quad_nodes,
                                    const arma::vec& quad_weights, const arma::mat& basis_quad,
                                    const integral_pairs& pairs, int max_newton, double gap_tol,
                                    double precision);

#endif
