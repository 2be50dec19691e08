# Shared fixtures for the variance routines (subject scores, their mean outer
# product, the information matrix).

# Variance inputs for a simulated cohort: the likelihood inputs plus the
# risk-set kernel, one row per distinct follow-up time, K_h(T_g - obs_j).
variance_inputs <- function(cohort, h, q = 3, Q = 10, tau = 1,
                            kernel = epanechnikov) {
  c(likelihood_inputs(cohort, h = h, q = q, Q = Q, tau = tau, kernel = kernel),
    risk_set_kernel(cohort, h, kernel = kernel))
}

# Three records, two subjects, p = q = 1, small enough to follow by hand (see
# the test): subject 1 has one event record (x = 1, T = 1, weight 2), subject
# 2 is censored at T = 2 with records x = 0 and x = 3. One quadrature node at
# time 1 (tau = 2, node 0, weight 2), exactly the event time, with node
# weights 1, 2, 1. The risk-set kernel is a single row of ones.
variance_hand_fixture <- function() {
  list(n_subject = 2L, tau = 2,
       cov_design = matrix(c(1, 0, 3)), basis_event = matrix(1, 3, 1),
       surv_time = c(1, 2, 2), event_indicator = c(1, 0, 0),
       event_weight = c(2, 1, 1), time_index = c(0L, 0L, 0L),
       event_kernel = matrix(1, 1, 3), subject_id = c(1, 2, 2),
       quad_nodes = 0, quad_weights = 2, basis_quad = matrix(1, 1, 1),
       node_kernel = matrix(c(1, 2, 1), 1, 3))
}

# One record per subject with unit event weights and a risk-set kernel of
# ones: the setting in which the information matrix at r = 0 is the Breslow
# information of the Cox model. Times are multiples of 1/16 on [0, 2] with
# ties (events tie at 0.5 and 1.5 for the default seed), so that quadrature
# nodes can sit exactly on them (tau = 2).
cox_fixture <- function(n = 16, seed = 7) {
  set.seed(seed)
  tt <- sample(1:30, n, replace = TRUE) / 16
  st <- rbinom(n, 1, 0.7)
  X <- cbind(rnorm(n), rbinom(n, 1, 0.5))
  list(n_subject = as.integer(n), tau = 2, cov_design = X,
       basis_event = cbind(1, tt / 2), surv_time = tt,
       event_indicator = as.numeric(st), event_weight = rep(1, n),
       time_index = integer(n), event_kernel = matrix(1, 1, n),
       subject_id = as.numeric(seq_len(n)))
}

# The same inputs without quadrature: only the event terms remain.
no_nodes_of <- function(a) {
  modifyList(a, list(quad_nodes = numeric(0), quad_weights = numeric(0),
                     basis_quad = matrix(0, 0, ncol(a$basis_quad)),
                     node_kernel = matrix(0, 0, length(a$surv_time))))
}
