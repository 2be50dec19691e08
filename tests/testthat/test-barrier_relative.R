# sieve_barrier_fit(), the interior-point fit tarvex(method = "barrier") runs:
# against the fixed interior-point routine, tarvex_barrier_fit, run to a
# tight duality gap, against SLSQP where the link is exponential, its
# likelihood against the objective of the evaluation entry, and its failure
# status.

# The inputs of one fit on the first 150 example subjects at bandwidth 1, in
# the time unit of the longest follow-up as tarvex() hands them over.
relative_inputs <- function(n = 150) {
  d <- cohort_slice(n)
  design <- sieve_design(cohort_formula, d$subjects, d$visits, "id", "time", 5L, 20L,
                         "epanechnikov", FALSE, tarvex_control(), stats::na.omit)
  inner <- in_time_unit(design, design$rec$tau)
  h <- 1 / design$rec$tau
  weights <- kernel_inputs(inner, h)
  list(design = inner, weights = weights, h = h,
       inputs = list(basis_event = inner$basis_event, quad_nodes = inner$quad$nodes,
                  quad_weights = inner$quad$weights, basis_quad = inner$basis_quad,
                  event_weight = weights$event_weight, node_pairs = weights$node_pairs,
                  node_kernel = pairs_kernel(weights$node_pairs, length(inner$quad$nodes),
                                             length(inner$rec$surv_time))))
}

relative_fit <- function(a, r, max_newton = 50L, se_tol = 1e-4) {
  rec <- a$design$rec
  sieve_barrier_fit(rec$n_subject, r, rec$tau, rec$cov_design, a$inputs$basis_event,
                    rec$surv_time, rec$status, a$inputs$event_weight, a$inputs$quad_nodes,
                    a$inputs$quad_weights, a$inputs$basis_quad, a$inputs$node_pairs, max_newton,
                    1e-8, se_tol)
}

# Standard errors of beta from the sandwich at theta.
sandwich_se <- function(a, theta, r) {
  p <- ncol(a$design$rec$cov_design)
  pieces <- sieve_sandwich_pieces(a$design, a$weights, a$h, theta[seq_len(p)],
                                  theta[-seq_len(p)], r, tarvex_control())
  bread <- solve(pieces$A)
  sqrt(diag(bread %*% (pieces$B / a$design$rec$n_subject) %*% bread))
}

test_that("the fit is within se_tol standard errors of tarvex_barrier_fit's tight fit", {
  a <- relative_inputs()
  rec <- a$design$rec
  # r = 0.5 has its maximum inside the link's domain here, r = 1 on its edge.
  for (r in c(0.5, 1)) {
    tight <- tarvex_barrier_fit(rec$n_subject, 2L, 5L, r, rec$tau, rec$cov_design,
                                a$inputs$basis_event, rec$surv_time, rec$status,
                                a$inputs$event_weight, a$inputs$quad_nodes, a$inputs$quad_weights,
                                a$inputs$basis_quad, a$inputs$node_kernel, 200L, 1e-12)
    expect_identical(tight$status, 1L)
    se <- sandwich_se(a, tight$solution, r)
    fit <- relative_fit(a, r)
    expect_identical(fit$status, 1L)
    expect_identical(fit$n_constraints, tight$n_constraints)
    expect_lt(max(abs(fit$solution[1:2] - tight$solution[1:2]) / se), 1e-4)
    expect_lt(fit$minimum - tight$minimum, 1e-8)
    expect_lt(fit$newton_iterations, tight$newton_iterations)
  }
})

test_that("its log-likelihood is the evaluation entry's, and at r = 0 it is SLSQP's maximum", {
  a <- relative_inputs()
  rec <- a$design$rec
  inputs <- a$inputs
  for (r in c(0, 0.5)) {
    fit <- relative_fit(a, r, se_tol = 1e-8)
    expect_identical(fit$status, 1L)
    objective <- tarvex_eval_nll_cpp(rec$n_subject, 2L, 5L, r, a$h, rec$tau,
                                     fit$solution[1:2], fit$solution[-(1:2)], rec$cov_design,
                                     inputs$basis_event, rec$surv_time, rec$obs_time, rec$status,
                                     inputs$event_weight, inputs$quad_nodes, inputs$quad_weights,
                                     inputs$basis_quad, inputs$node_kernel)
    expect_equal(fit$minimum, objective, tolerance = 1e-12)
  }
  slsqp <- sieve_fit(a$design, a$weights, NULL, 0, a$h, "slsqp",
                     tarvex_control(xtol_rel = 1e-12, maxeval = 10000))
  expect_equal(relative_fit(a, 0, se_tol = 1e-8)$solution, slsqp$solution, tolerance = 1e-6)
  expect_identical(relative_fit(a, 0)$outer_iterations, 0L)
})

test_that("a fit that cannot converge reports failure", {
  a <- relative_inputs()
  # At r = 0 one Newton step from the constant hazard is not the maximum; at
  # r = -2 the centres run off until the Newton budget is spent.
  for (cs in list(list(r = 0, max_newton = 1L), list(r = -2, max_newton = 50L))) {
    fit <- relative_fit(a, cs$r, max_newton = cs$max_newton)
    expect_identical(fit$status, -1L)
    expect_true(all(is.finite(fit$solution)))
  }
})
