# Fixtures for the interior-point fit. Builds on helper-likelihood.R (the
# simulated cohort, eval_nll, nll_reference and the hand fixture).

# The hand fixture with a constant intensity c = g_r(gamma) and no
# covariates: l(gamma) = S_e log c - S_i c with S_e the scaled event weights
# and S_i the scaled node-weighted kernel mass at risk, maximised at
# c = S_e / S_i. Here S_e = (2 + 0.5) / 2 and S_i = (1 + 2 + 4) / 2
# (nodes at 0.5 and 1.5 with weight 1; records 1 and 2 at risk at the first,
# record 2 at the second). Five terms: two events, three integral rows.
constant_hazard_fixture <- function() {
  a <- hand_fixture()
  a$n_beta <- 0L
  a$cov_design <- matrix(0, 3, 0)
  a
}

# An additive-intensity (r = 1) fixture whose maximum lies on the boundary
# of the domain: one event row x = 1 and integral rows x = 1 and x = -1, all
# of weight 1, so l(beta) = log(1 + beta) - 2 rises towards beta = 1, where
# the term 1 - beta vanishes. The barrier's centres are known in closed
# form: t l + log(1 + beta) (twice) + log(1 - beta) peaks at
# beta = (t + 1) / (t + 3).
boundary_fixture <- function() {
  list(n_subject = 1L, n_beta = 1L, n_gamma = 0L, tau = 1,
       cov_design = matrix(c(1, -1)), basis_event = matrix(0, 2, 0),
       surv_time = c(1, 1), aux_values = numeric(0),
       event_indicator = c(1, 0), event_weight = c(1, 1),
       quad_nodes = 0, quad_weights = 2, basis_quad = matrix(0, 1, 0),
       node_kernel = matrix(1, 1, 2))
}

# A simulated cohort on which the unconstrained optimum for r = 0.5 lies
# strictly inside the domain (every term keeps 1 + r eta above 0.1), so the
# barrier and an unconstrained optimiser must find the same minimum.
interior_cohort <- function() {
  likelihood_inputs(simulate_async_cohort(60, seed = 3), h = 0.5, q = 2, Q = 15)
}

# A cohort with mild covariate effects, on which the unconstrained optimum is
# strictly inside the domain for both r = 0.5 and r = 1 (every term keeps
# 1 + r eta above 0.5): well-posed data on which every fit of the likelihood
# must reach the same minimum.
mild_effect_cohort <- function() {
  likelihood_inputs(simulate_async_cohort(60, seed = 1, beta = c(0.1, -0.1)),
                    h = 0.5, q = 2, Q = 15)
}

# Unconstrained reference minimum of the objective by BFGS on the vectorised
# model in helper-likelihood.R.
bfgs_reference <- function(a, r) {
  p <- a$n_beta
  optim(rep(0, p + a$n_gamma),
        function(x) nll_reference(a, x[seq_len(p)], x[-seq_len(p)], r)$value,
        function(x) nll_reference(a, x[seq_len(p)], x[-seq_len(p)], r)$gradient,
        method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
}
