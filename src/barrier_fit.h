// barrier_fit.h: the kernel-weighted sieve likelihood fitted by a
// logarithmic-barrier interior-point method instead of SLSQP.

#ifndef TARVEX_BARRIER_FIT_H
#define TARVEX_BARRIER_FIT_H

#include "likelihood.h"

struct barrier_result {
    int status;                       // 1 success, -1 failure
    double minimum;                   // -l at theta, +Inf outside the domain
    arma::vec theta;                  // beta then gamma
    long long newton_iterations;      // Newton directions over the whole fit
    int outer_iterations;             // centerings (0 for r = 0)
    double duality_gap;               // m / t of the last centering (0 for r = 0)
    double n_constraints;             // m, the barrier terms (0 for r = 0)
};

// The fit from theta = 0. n_subject must not be 0 and the per-record and
// per-node vectors must cover the records and nodes (the caller checks).
barrier_result barrier_fit(const likelihood_data& d, int max_newton, double gap_tol);

// Upper Cholesky factor R with R'R = A + delta I for the first shift in 0,
// 1e-10 max(1, max |A_ij|), ten times that, ... that factorises; false for a
// matrix with a non-finite entry or a shift that overflows. The Newton
// steps of both interior-point fits solve with it.
bool shifted_cholesky(const arma::mat& A, arma::mat& R);

#endif
