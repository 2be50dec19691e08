# The interior-point fit: closed-form optima, agreement with independent
# optimisers, the counters of the barrier method and its failure paths.

result_names <- c("status", "minimum", "solution", "newton_iterations",
                  "outer_iterations", "duality_gap", "n_constraints")

test_that("a constant intensity is fitted in closed form across the link family", {
  a <- constant_hazard_fixture()
  S_e <- 1.25
  S_i <- 3.5
  c_hat <- S_e / S_i
  for (r in c(0, 0.5, 1, -0.3)) {
    fit <- barrier_fit(a, r)
    gamma_hat <- if (r == 0) log(c_hat) else (c_hat^r - 1) / r
    label <- paste("r =", r)
    expect_identical(names(fit), result_names, label = label)
    expect_identical(fit$status, 1L, label = label)
    expect_equal(fit$solution, gamma_hat, tolerance = 1e-8, label = label)
    expect_equal(fit$minimum, -(S_e * log(c_hat) - S_i * c_hat), tolerance = 1e-12,
                 label = label)
    expect_null(attributes(fit$solution))
    expect_identical(fit$n_constraints, if (r == 0) 0 else 5)
    expect_identical(fit$outer_iterations == 0L, r == 0, label = label)
  }
  expect_identical(vapply(barrier_fit(a, 0.5), typeof, ""),
                   setNames(c("integer", "double", "double", "integer", "integer",
                              "double", "double"), result_names))
})

test_that("a maximum on the boundary is approached along the central path", {
  a <- boundary_fixture()
  for (gap_tol in c(5e-3, 5e-7)) {
    fit <- barrier_fit(a, 1, gap_tol = gap_tol)
    t_last <- 3 / fit$duality_gap
    expect_identical(fit$status, 1L)
    expect_equal(t_last, 3 * 10^(fit$outer_iterations - 1))
    expect_lt(fit$duality_gap, gap_tol)
    # the centre of the last centering (to within its tolerance on the
    # decrement), and the iterate strictly inside
    expect_equal(1 - fit$solution, 2 / (t_last + 3), tolerance = 1e-4)
    expect_lt(fit$solution, 1)
    # l(beta*) - l(beta_t) lies within the duality-gap bound
    excess <- fit$minimum - (2 - log(2))
    expect_gte(excess, 0)
    expect_lte(excess, fit$duality_gap)
  }
})

test_that("r = 0 reaches the unconstrained minimum in one Newton maximisation", {
  a <- likelihood_inputs(simulate_async_cohort(60, seed = 3), h = 0.3, q = 3, Q = 15)
  fit <- barrier_fit(a, 0)
  expect_identical(fit$status, 1L)
  expect_identical(fit$outer_iterations, 0L)
  expect_identical(fit$duality_gap, 0)
  expect_identical(fit$n_constraints, 0)
  beta <- fit$solution[1:2]
  gamma <- fit$solution[3:5]
  expect_equal(fit$minimum, eval_nll(a, beta, gamma, 0), tolerance = 1e-13)
  expect_equal(nll_reference(a, beta, gamma, 0)$gradient, rep(0, 5), tolerance = 1e-7)
  expect_equal(fit$minimum, bfgs_reference(a, 0)$value, tolerance = 1e-11)
})

test_that("r != 0 with gap_tol = 5e-7 takes eight centerings", {
  a <- interior_cohort()
  m <- nrow(term_rows(a))
  for (r in c(0.5, -0.3)) {
    fit <- barrier_fit(a, r, gap_tol = 5e-7)
    label <- paste("r =", r)
    expect_identical(fit$status, 1L, label = label)
    expect_identical(fit$outer_iterations, 8L, label = label)
    expect_equal(fit$duality_gap, 1e-7, tolerance = 1e-12, label = label)
    expect_identical(fit$n_constraints, as.numeric(m), label = label)
    # the optimum is interior, so the barrier finds the unconstrained minimum,
    # and inside the domain its value is the objective's
    expect_equal(fit$minimum, bfgs_reference(a, r)$value, tolerance = 1e-10, label = label)
    expect_equal(fit$minimum, eval_nll(a, fit$solution[1:2], fit$solution[3:4], r),
                 tolerance = 1e-13, label = label)
  }
})

test_that("with r = 1 the fit matches a constrained SLSQP reference", {
  # The additive-intensity optimum on this cohort lies on the boundary (the
  # unconstrained one would give some terms a negative intensity), so the
  # reference keeps 1 + eta >= 0 on every term row.
  a <- interior_cohort()
  G <- term_rows(a)
  fit <- barrier_fit(a, 1, gap_tol = 1e-9)
  ref <- nloptr::nloptr(
    rep(0, 4),
    function(x) nll_reference(a, x[1:2], x[3:4], 1)$value,
    function(x) nll_reference(a, x[1:2], x[3:4], 1)$gradient,
    eval_g_ineq = function(x) -(1 + drop(G %*% x)),
    eval_jac_g_ineq = function(x) -G,
    opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-12, maxeval = 2000))
  expect_identical(fit$status, 1L)
  expect_lt(min(1 + G %*% ref$solution), 1e-6)       # a constraint is active
  expect_gt(min(1 + G %*% fit$solution), 0)          # the iterate stays inside
  expect_equal(fit$minimum, ref$objective, tolerance = 1e-10)
  expect_equal(fit$solution, ref$solution, tolerance = 1e-6)
})

test_that("the barrier and the SLSQP fit reach the same minimum on well-posed data", {
  # SLSQP gets the constraints the cross-validation would give it: the event
  # rows first, the (node, record) rows on a restart.
  a <- mild_effect_cohort()
  G <- term_rows(a)
  n_event <- sum(a$event_indicator == 1 & a$event_weight != 0)
  for (r in c(0.5, 1)) {
    fit <- barrier_fit(a, r, gap_tol = 1e-9)
    slsqp <- fit_nll(a, r, constr_mat = G[seq_len(n_event), ],
                     constr_extra = G[-seq_len(n_event), ])
    label <- paste("r =", r)
    expect_identical(fit$status, 1L, label = label)
    expect_gte(slsqp$status, 1L, label = label)
    expect_gt(min(1 + r * G %*% fit$solution), 0.5, label = label)
    expect_equal(fit$minimum, slsqp$minimum, tolerance = 1e-12, label = label)
    expect_equal(fit$solution, slsqp$solution, tolerance = 1e-6, label = label)
  }
})

test_that("the Newton budget ends a fit whose gap bound never meets gap_tol", {
  # gap_tol = 0 is never above m / t; every centering takes at least one step
  for (max_newton in 1:2) {
    fit <- barrier_fit(boundary_fixture(), 1, max_newton = max_newton, gap_tol = 0)
    expect_identical(fit$status, -1L)
    expect_identical(fit$newton_iterations, 60L * max_newton)
    expect_equal(fit$duality_gap, 10^(1 - fit$outer_iterations))
    expect_lt(fit$solution, 1)
    expect_true(is.finite(fit$minimum))
  }
})

test_that("without any term the first centering stops at once", {
  a <- hand_fixture()
  a$event_indicator <- c(0, 0, 0.5)
  a$node_kernel[] <- 0
  for (r in c(0.5, 0)) {
    fit <- barrier_fit(a, r)
    expect_identical(fit$status, 1L)
    expect_identical(fit$newton_iterations, 1L)
    expect_identical(fit$outer_iterations, if (r == 0) 0L else 1L)
    expect_identical(fit$duality_gap, 0)
    expect_identical(fit$n_constraints, 0)
    expect_identical(fit$solution, c(0, 0))
    expect_equal(fit$minimum, 0)
  }
})

test_that("a non-positive max_newton takes no step and fails", {
  a <- constant_hazard_fixture()
  # at theta = 0 every intensity is 1: minimum = -(0 - S_i) = 3.5
  for (max_newton in c(0L, -3L)) for (r in c(0, 0.5)) {
    fit <- barrier_fit(a, r, max_newton = max_newton)
    label <- sprintf("r = %g, max_newton = %d", r, max_newton)
    expect_identical(fit$status, -1L, label = label)
    expect_identical(fit$newton_iterations, 0L, label = label)
    expect_identical(fit$outer_iterations, if (r == 0) 0L else 1L, label = label)
    expect_identical(fit$duality_gap, if (r == 0) 0 else 1, label = label)
    expect_identical(fit$solution, 0, label = label)
    expect_equal(fit$minimum, 3.5, tolerance = 1e-15, label = label)
  }
})

test_that("an all-zero design column is held at 0 by the shifted factorisation", {
  a <- interior_cohort()
  a0 <- a
  a0$n_beta <- 3L
  a0$cov_design <- cbind(a$cov_design[, 1], 0, a$cov_design[, 2])
  for (r in c(0, 0.5)) {
    fit <- barrier_fit(a, r)
    fit0 <- barrier_fit(a0, r)
    label <- paste("r =", r)
    expect_identical(fit0$status, 1L, label = label)
    expect_identical(fit0$solution[2], 0, label = label)
    expect_equal(fit0$solution[-2], fit$solution, tolerance = 1e-8, label = label)
    expect_equal(fit0$minimum, fit$minimum, tolerance = 1e-12, label = label)
  }
})

test_that("an empty or badly scaled parameter vector still gets its Newton steps", {
  # No parameters: every centering meets an empty, zero decrement at once.
  a <- constant_hazard_fixture()
  a0 <- modifyList(a, list(n_beta = 0L, n_gamma = 0L,
                           cov_design = matrix(0, nrow(a$cov_design), 0),
                           basis_event = matrix(0, nrow(a$cov_design), 0),
                           basis_quad = matrix(0, nrow(a$basis_quad), 0)))
  for (r in c(0, 0.5)) {
    fit <- barrier_fit(a0, r)
    expect_identical(fit$status, 1L, label = paste("r =", r))
    expect_identical(fit$solution, numeric(0))
    expect_equal(fit$minimum, 3.5, tolerance = 1e-15)
  }
  # A covariate on the scale 1e-17 makes the system badly conditioned but not
  # singular; its Cholesky factor still solves.
  b <- interior_cohort()
  b$n_beta <- 3L
  set.seed(5)
  b$cov_design <- cbind(b$cov_design, 1e-17 * rnorm(nrow(b$cov_design)))
  expect_identical(barrier_fit(b, 0)$status, 1L)
})

test_that("a non-finite Hessian ends the fit with status -1 instead of shifting for ever", {
  # Each of these gives the first Hessian NaN or infinite entries. A NaN entry
  # never factorises, whatever the diagonal shift, so without a bound the
  # shift would grow for ever; the fit must instead end at once.
  a <- constant_hazard_fixture()
  nan_design <- hand_fixture()
  nan_design$cov_design[1] <- NaN
  inf_kernel <- a
  inf_kernel$node_kernel[1, 1] <- Inf
  cases <- list(
    list(a = a, r = NaN, outer = 1L),
    list(a = nan_design, r = 0, outer = 0L),
    list(a = nan_design, r = 0.5, outer = 1L),
    list(a = inf_kernel, r = 0.5, outer = 1L)
  )
  for (cs in cases) {
    fit <- barrier_fit(cs$a, cs$r)
    label <- paste("r =", cs$r)
    expect_identical(fit$status, -1L, label = label)
    expect_identical(fit$newton_iterations, 0L, label = label)
    expect_identical(fit$outer_iterations, cs$outer, label = label)
    expect_true(all(fit$solution == 0), label = label)
  }
})

test_that("p and q enter only through their sum", {
  a <- hand_fixture()
  fit <- barrier_fit(a, 0.5)
  a2 <- a
  a2$n_beta <- 2L
  a2$n_gamma <- 0L
  expect_identical(barrier_fit(a2, 0.5), fit)
})

test_that("inputs read without bounds checks are rejected before any work", {
  a <- hand_fixture()
  bad <- list(
    list(set = list(event_weight = c(2, 1)),
         msg = "'event_weight' has 2 elements; expected 3 (one per record)"),
    list(set = list(event_indicator = 1),
         msg = "'event_indicator' has 1 element; expected 3 (one per record)"),
    list(set = list(quad_weights = 1),
         msg = "'quad_weights' has 1 element; expected 2 (one per quadrature node)"),
    list(set = list(n_subject = 0L),
         msg = "'n_subject' is 0; expected a non-zero number of subjects (the divisor of the log-likelihood)"),
    list(set = list(n_beta = -1L, n_gamma = 3L),
         msg = "'n_beta' is -1; expected a count of 0 or more"),
    list(set = list(n_gamma = -1L, n_beta = 3L),
         msg = "'n_gamma' is -1; expected a count of 0 or more")
  )
  for (b in bad) {
    expect_error(barrier_fit(modifyList(a, b$set), 0.5), b$msg, fixed = TRUE)
  }
})

test_that("malformed matrices fail with the linear-algebra library's messages", {
  a <- hand_fixture()
  row_error <- "Mat::row(): index out of bounds"
  cases <- list(
    # record 3 is an event record without a design row
    list(set = list(cov_design = matrix(c(1, 0))), cls = "std::out_of_range", msg = row_error),
    list(set = list(basis_event = matrix(1, 2, 1)), cls = "std::out_of_range", msg = row_error),
    # the second node has record 2 at risk but no basis row
    list(set = list(basis_quad = matrix(1, 1, 1)), cls = "std::out_of_range", msg = row_error),
    list(set = list(node_kernel = matrix(1, 2, 1)), cls = "std::out_of_range",
         msg = "Mat::operator(): index out of bounds"),
    list(set = list(cov_design = matrix(1, 3, 2)), cls = "std::logic_error",
         msg = "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3"),
    # event rows fit, integral rows do not
    list(set = list(basis_quad = matrix(1, 2, 2)), cls = "std::logic_error",
         msg = "copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3")
  )
  for (cs in cases) {
    expect_error(barrier_fit(modifyList(a, cs$set), 0.5), cs$msg, fixed = TRUE,
                 class = cs$cls)
  }
  # rows and kernel entries are read only for the terms that need them
  a_short <- a
  a_short$event_indicator[3] <- 0
  a_short$surv_time[3] <- 0.1
  a_short$cov_design <- matrix(c(1, 0))
  a_short$node_kernel <- a$node_kernel[, 1:2]
  expect_identical(barrier_fit(a_short, 0.5)$status, 1L)
})
