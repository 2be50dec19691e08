# Fixtures for the windowed risk-set sums: a cohort whose times lie on a
# grid, by default dyadic (steps of 1/16), so that with a power-of-2 bandwidth many visits sit exactly at
# the kernel's support edge (|u| = 1 in floating point) and follow-up times
# tie; a few subjects have a single visit. The same table carries the dense
# routines' inputs (kernel rows from R's kernel_weight()) and the visit times
# the windowed engine takes instead.
window_table <- function(kernel, one_sided, h = 0.25, scale = 1, n = 40, seed = 1,
                         q = 3, Q = 12, grid = 16) {
  set.seed(seed)
  visits <- sample(1:4, n, replace = TRUE)
  visits[1:4] <- 1L
  subject <- rep(seq_len(n), visits)
  N <- length(subject)
  T_s <- sample((grid / 4):grid, n, replace = TRUE) / grid
  status <- rbinom(n, 1, 0.7)
  surv <- T_s[subject] * scale
  obs <- floor(runif(N) * T_s[subject] * grid) / grid * scale
  kern <- kernel_spec(kernel, h * scale, one_sided)
  event_times <- sort(unique(surv[status[subject] == 1]))
  time_index <- match(surv, event_times) - 1L
  time_index[is.na(time_index)] <- 0L
  tau <- scale
  quad <- quadrature_rule(Q, tau)
  list(cov_design = matrix(rnorm(2 * N), N, 2), surv_time = surv,
       event_indicator = status[subject], event_weight = kernel_weight(kern, surv - obs),
       obs_time = obs, bandwidth = h * scale, kernel = kernel, one_sided = one_sided,
       time_index = time_index,
       event_kernel = kernel_weight(kern, outer(event_times, obs, "-")),
       subject_id = as.numeric(subject), n_subject = n, tau = tau,
       quad_nodes = quad$nodes, quad_weights = quad$weights,
       node_kernel = kernel_weight(kern, outer(quad$time, obs, "-")),
       basis_event = bernstein_basis(surv, q, tau),
       basis_quad = bernstein_basis(quad$time, q, tau))
}

# The five pieces from the dense routines and from the routines of a fit
# with the windowed engine; additive = FALSE leaves out the additive estimator
# (whose linear system is singular when the bandwidth is below the
# quadrature nodes' spacing); visit_order is handed to the windowed ones.
window_pieces <- function(t, beta, gamma, r, dense, additive = TRUE, visit_order = NULL) {
  if (dense) {
    ee <- kee_cox_estequ(beta, t$cov_design, t$surv_time, t$event_indicator,
                         t$event_weight, t$time_index, t$event_kernel, t$n_subject)
    var <- kee_cox_var(beta, t$cov_design, t$surv_time, t$event_indicator,
                       t$event_weight, t$time_index, t$event_kernel, t$subject_id,
                       t$n_subject)
    add <- if (additive) kee_additive_est(t$cov_design, t$surv_time, t$event_indicator,
                            t$event_weight, t$time_index, t$event_kernel,
                            t$node_kernel, t$tau, t$subject_id, t$quad_nodes,
                            t$quad_weights, t$n_subject)
    scores <- calc_scores(beta, gamma, r, t$tau, t$cov_design, t$surv_time,
                          t$event_indicator, t$event_weight, t$time_index,
                          t$event_kernel, t$subject_id, t$basis_event, t$quad_nodes,
                          t$quad_weights, t$basis_quad, t$node_kernel, t$n_subject)
    A <- calc_A(beta, gamma, r, t$cov_design, t$surv_time, t$event_indicator,
                t$event_weight, t$time_index, t$event_kernel, t$basis_event,
                t$n_subject)
  } else {
    rec <- windowed_arguments(t)
    cox <- do.call(cox_fit_cpp, c(rec, list(beta_start = beta, max_iter = 0L, tol = 1,
                                            visit_order = visit_order)))
    ee <- cox$estequ
    var <- cox[c("W", "Sigma", "U")]
    add <- if (additive) do.call(additive_fit_cpp, c(rec, list(
      quad_nodes = t$quad_nodes, quad_weights = t$quad_weights, tau = t$tau,
      visit_order = visit_order)))[c("est", "A_est", "B_est", "Sigma_est")]
    sv <- do.call(sieve_variance_cpp, c(rec, list(
      beta = beta, gamma = gamma, r = r, basis_event = t$basis_event,
      quad_nodes = t$quad_nodes, quad_weights = t$quad_weights, tau = t$tau,
      basis_quad = t$basis_quad, node_kernel = t$node_kernel, visit_order = visit_order)))
    scores <- sv$scores
    A <- sv$A
  }
  list(estequ = ee, cox_var = var, additive = add, scores = scores, A = A)
}

# The record table of `t` as the routines of a fit take it, windowed engine.
windowed_arguments <- function(t, ...) {
  modifyList(list(cov_design = t$cov_design, surv_time = t$surv_time,
                  event_indicator = t$event_indicator, event_weight = t$event_weight,
                  obs_time = t$obs_time, subject = as.integer(t$subject_id) - 1L,
                  n_subject = t$n_subject, bandwidth = t$bandwidth, kernel = t$kernel,
                  one_sided = t$one_sided, engine = "windowed"), list(...))
}
