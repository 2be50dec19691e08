# The kernel-weighted likelihood: link family, skip and floor rules, and the
# guards on inputs the objective reads without bounds checks.

fl <- 2.220446e-16

# Hand fixture (see helper): records (x, T, status, w) = (1, 1, 1, 2),
# (0, 2, 0, 1), (2, 0.5, 1, 0.5); tau = 2, nodes -0.5 and 0.5 with weight 1
# map to times 0.5 and 1.5 with weight 1. With beta = 1 and gamma = 0.5 the
# predictors are 1.5, 0.5, 2.5. At time 0.5 records 1 and 2 are at risk
# (record 3 ends exactly there and is not); at 1.5 only record 2. So
#   E = 2 log g(1.5) + 0.5 log g(2.5)
#   I = 1 g(1.5) + 2 g(0.5) + 4 g(0.5),   value = -(E - I) / 2.
test_that("the objective matches hand-computed values across the link family", {
  a <- hand_fixture()
  cases <- list(
    list(r = 1, E = 2 * log(2.5) + 0.5 * log(3.5), I = 2.5 + 6 * 1.5),
    list(r = 0.5, E = 2 * log(1.75^2) + 0.5 * log(2.25^2), I = 1.75^2 + 6 * 1.25^2),
    list(r = 0, E = 2 * 1.5 + 0.5 * 2.5, I = exp(1.5) + 6 * exp(0.5)),
    list(r = -0.3, E = 2 * log(0.55^(-1 / 0.3)) + 0.5 * log(0.25^(-1 / 0.3)),
         I = 0.55^(-1 / 0.3) + 6 * 0.85^(-1 / 0.3))
  )
  for (cs in cases) {
    expect_equal(eval_nll(a, 1, 0.5, cs$r), -(cs$E - cs$I) / 2,
                 tolerance = 1e-14, label = paste("r =", cs$r))
  }
  expect_identical(eval_nll(a, 1, 0.5, NaN), NaN)
})

test_that("a non-positive link base is floored in the event and the integral terms", {
  a <- hand_fixture()
  # r = -0.3, beta = 5: record 1 has base 1 - 0.3 * 5.5 < 0 and record 3
  # 1 - 0.3 * 10.5 < 0 (both floored); record 2 keeps base 0.85.
  E <- 2.5 * log(fl)
  I <- fl + 6 * 0.85^(-1 / 0.3)
  expect_equal(eval_nll(a, 5, 0.5, -0.3), -(E - I) / 2, tolerance = 1e-14)
  # A base of exactly 0 is floored too: r = 1 with predictor -1.
  a1 <- a
  a1$event_weight <- c(2, 1, 0)
  expect_equal(eval_nll(a1, -1.5, 0.5, 1),
               -(2 * log(fl) - (fl + 6 * 1.5)) / 2, tolerance = 1e-14)
})

test_that("an exp underflow drops the event value instead of giving -Inf", {
  a <- hand_fixture()
  # beta = -800.5: predictors -800, 0.5, -1600.5; exp underflows to 0 for both
  # events, and for record 1 at the first node.
  expect_equal(eval_nll(a, -800.5, 0.5, 0), 3 * exp(0.5), tolerance = 1e-14)
})

test_that("risk sets, event status and skip rules follow the exact tests", {
  a <- hand_fixture()
  base <- eval_nll(a, 1, 0.5, 1)
  # Record 3 joins the first node's risk set once it ends after 0.5.
  a_late <- a
  a_late$surv_time[3] <- 0.5 + 1e-12
  expect_equal(eval_nll(a_late, 1, 0.5, 1) - base, 5 * 3.5 / 2, tolerance = 1e-12)
  # Status 0.5 or 2 is not an event: its weight is never read (NaN stays out).
  for (status in c(0.5, 2)) {
    a_s <- a
    a_s$event_indicator[1] <- status
    a_s$event_weight[1] <- NaN
    expect_equal(eval_nll(a_s, 1, 0.5, 1), -(0.5 * log(3.5) - 11.5) / 2,
                 tolerance = 1e-14, label = paste("status", status))
  }
  # A zero event weight or kernel entry is skipped, a NaN one is not.
  a_w <- a
  a_w$event_weight[1] <- 0
  a_w$node_kernel[1, 1] <- 0
  a_w$surv_time[1] <- NaN          # NaN time: never at risk
  expect_equal(eval_nll(a_w, 1, 0.5, 1), -(0.5 * log(3.5) - 6 * 1.5) / 2, tolerance = 1e-14)
  a_nan <- a
  a_nan$node_kernel[2, 2] <- NaN
  expect_identical(eval_nll(a_nan, 1, 0.5, 1), NaN)
})

test_that("empty quadrature, p = 0 and q = 0 reduce the objective as expected", {
  a <- hand_fixture()
  a0 <- a
  a0$quad_nodes <- a0$quad_weights <- numeric(0)
  a0$basis_quad <- matrix(0, 0, 1)
  a0$node_kernel <- matrix(0, 0, 3)
  expect_equal(eval_nll(a0, 1, 0.5, 1), -(2 * log(2.5) + 0.5 * log(3.5)) / 2,
               tolerance = 1e-14)
  # p = 0: only the sieve term; beta may be empty. q = 0: gamma may be empty.
  ap <- a
  ap$n_beta <- 0L
  ap$cov_design <- matrix(0, 3, 0)
  expect_equal(eval_nll(ap, numeric(0), 0.5, 1),
               -(2.5 * log(1.5) - 7 * 1.5) / 2, tolerance = 1e-14)
  aq <- a
  aq$n_gamma <- 0L
  aq$basis_event <- matrix(0, 3, 0)
  aq$basis_quad <- matrix(0, 2, 0)
  expect_equal(eval_nll(aq, 1, numeric(0), 1),
               -(2 * log(2) + 0.5 * log(3) - (2 + 6 * 1)) / 2, tolerance = 1e-14)
  # Longer coefficient vectors are accepted; only their leading entries count.
  expect_identical(eval_nll(a, c(1, 99), c(0.5, 99), 1), eval_nll(a, 1, 0.5, 1))
})

test_that("the objective agrees with a vectorised reference on a simulated cohort", {
  cohort <- simulate_async_cohort(60, seed = 3)
  a <- likelihood_inputs(cohort, h = 0.3, q = 3, Q = 15)
  beta <- c(0.4, -0.2)
  gamma <- c(0.3, -0.5, 0.2)
  for (r in c(0, 0.5, 1, -0.3)) {
    expect_equal(eval_nll(a, beta, gamma, r),
                 nll_reference(a, beta, gamma, r)$value,
                 tolerance = 1e-12, label = paste("r =", r))
  }
})

test_that("the analytic gradient matches the reference, floors and underflow included", {
  skip_if(is.na(likelihood_source()), "package sources not available")
  # Hand fixture, r = 0, beta = -800.5: both events underflow, so they add
  # nothing to the value, but their terms w (x, 1) stay in the gradient:
  # event part (2 * 1 + 0.5 * 2, 2 + 0.5); the integral keeps only record 2
  # (x = 0) with weight 2 at the first node and 4 at the second: (0, 6 e^0.5).
  a <- hand_fixture()
  expect_equal(nll_gradient(a, -800.5, 0.5, 0),
               c(-(3 - 0) / 2, -(2.5 - 6 * exp(0.5)) / 2), tolerance = 1e-14)
  # Floored terms add nothing to the gradient: r = -0.3, beta = 5 leaves only
  # record 2 (x = 0, base 0.85), at risk at both nodes with weights 2 and 4.
  expect_equal(nll_gradient(a, 5, 0.5, -0.3),
               c(0, -(0 - 6 * 0.85^(-1 / 0.3 - 1)) / 2), tolerance = 1e-14)
  cohort <- simulate_async_cohort(60, seed = 3)
  b <- likelihood_inputs(cohort, h = 0.3, q = 3, Q = 15)
  for (r in c(0, 0.5, 1, -0.3, 2)) {
    for (theta in list(c(0.4, -0.2, 0.3, -0.5, 0.2), c(3, 3, 1, 1, 1))) {
      ref <- nll_reference(b, theta[1:2], theta[3:5], r)$gradient
      expect_equal(nll_gradient(b, theta[1:2], theta[3:5], r), ref, tolerance = 1e-12,
                   label = sprintf("gradient, r = %g, theta = %s", r, toString(theta)))
    }
  }
})

test_that("inputs read without bounds checks are validated before any work", {
  a <- hand_fixture()
  bad <- list(
    list(set = list(event_weight = c(2, 1)),
         msg = "'event_weight' has 2 elements; expected 3 (one per record)"),
    list(set = list(event_indicator = 1),
         msg = "'event_indicator' has 1 element; expected 3 (one per record)"),
    list(set = list(quad_weights = 1),
         msg = "'quad_weights' has 1 element; expected 2 (one per quadrature node)"),
    list(set = list(cov_design = matrix(c(1, 0)), basis_event = matrix(1, 2, 1)),
         msg = "'cov_design' and 'basis_event' have 2 rows; expected 3 (one per record; record 3 is an event record)")
  )
  for (b in bad) {
    ab <- modifyList(a, b$set)
    expect_error(eval_nll(ab, 1, 0.5, 1), b$msg, fixed = TRUE)
  }
  expect_error(eval_nll(a, numeric(0), 0.5, 1),
               "'beta' has 0 elements; expected 1 (one per covariate coefficient)", fixed = TRUE)
  expect_error(eval_nll(a, 1, numeric(0), 1),
               "'gamma' has 0 elements; expected 1 (one per sieve coefficient)", fixed = TRUE)
  an <- a
  an$n_beta <- -1L
  an$n_gamma <- 2L
  expect_error(eval_nll(an, 1, c(0.5, 0.5), 1), "'n_beta' is -1; expected a count of 0 or more",
               fixed = TRUE)
  an$n_gamma <- 0L
  expect_error(eval_nll(an, 1, 0.5, 1), "cannot create std::vector larger than max_size()",
               fixed = TRUE, class = "std::length_error")
})

test_that("malformed matrices fail with the linear-algebra library's messages", {
  a <- hand_fixture()
  cases <- list(
    list(set = list(cov_design = matrix(1, 3, 2)), cls = "std::logic_error",
         msg = "matrix multiplication: incompatible matrix dimensions: 3x2 and 1x1"),
    list(set = list(basis_event = matrix(1, 2, 1)), cls = "std::logic_error",
         msg = "addition: incompatible matrix dimensions: 2x1 and 3x1"),
    list(set = list(basis_quad = matrix(1, 1, 1)), cls = "std::out_of_range",
         msg = "Mat::row(): index out of bounds"),
    list(set = list(basis_quad = matrix(1, 2, 2)), cls = "std::logic_error",
         msg = "dot(): objects must have the same number of elements"),
    list(set = list(node_kernel = matrix(1, 2, 1)), cls = "std::out_of_range",
         msg = "Mat::operator(): index out of bounds"),
    # record 2 is censored and at risk at both nodes, but has no design row
    list(set = list(cov_design = matrix(1, 1, 1), basis_event = matrix(1, 1, 1),
                    event_indicator = c(1, 0, 0)),
         cls = "std::out_of_range", msg = "Mat::row(): index out of bounds")
  )
  for (cs in cases) {
    expect_error(eval_nll(modifyList(a, cs$set), 1, 0.5, 1), cs$msg,
                 fixed = TRUE, class = cs$cls)
  }
  # A kernel without a column for a record that is never at risk is not read.
  a_short <- a
  a_short$node_kernel <- a$node_kernel[, 1:2]
  a_short$surv_time[3] <- 0.1
  expect_true(is.finite(eval_nll(a_short, 1, 0.5, 1)))
})

# ---------------------------------------------------------------------------
# Constrained fit

# Two event records, x = -1 (weight 1, small exposure) and x = +1 (weight
# 0.001, heavy exposure), additive link r = 1, constant sieve term. The
# unconstrained optimum drives the base of the second record below zero,
# where the link is floored, so its first fit is not admissible.
two_records <- function() {
  list(n_subject = 2L, n_beta = 1L, n_gamma = 1L, tau = 1,
       cov_design = matrix(c(-1, 1)), basis_event = matrix(1, 2, 1),
       surv_time = c(1, 1), aux_values = numeric(0),
       event_indicator = c(1, 1), event_weight = c(1, 0.001),
       quad_nodes = 0, quad_weights = 2, basis_quad = matrix(1, 1, 1),
       node_kernel = matrix(c(0.1, 10), 1, 2))
}
keep_first <- matrix(c(-1, 1), 1, 2)    # base of record 1: 1 + r (gamma - beta)
keep_second <- matrix(c(1, 1), 1, 2)    # base of record 2: 1 + r (gamma + beta)
wrong_width <- matrix(1, 1, 3)          # joining it fails: reveals a restart

test_that("the fit reaches a stationary point of the objective it reports", {
  cohort <- simulate_async_cohort(120, seed = 3)
  a <- likelihood_inputs(cohort, h = 0.3, q = 3, Q = 12)
  for (r in c(0, 0.5)) {
    f <- fit_nll(a, r)
    th <- f$solution
    expect_identical(names(f), c("status", "minimum", "solution"))
    expect_identical(f$status, 4L)
    expect_null(dim(f$solution))
    expect_length(th, 5)
    expect_equal(f$minimum, eval_nll(a, th[1:2], th[3:5], r), tolerance = 1e-14)
    # central differences of the value vanish at the solution: a wrong
    # analytic gradient would have stopped the optimizer elsewhere
    fd <- vapply(seq_along(th), function(m) {
      e <- replace(numeric(5), m, 1e-6)
      (eval_nll(a, (th + e)[1:2], (th + e)[3:5], r) -
         eval_nll(a, (th - e)[1:2], (th - e)[3:5], r)) / 2e-6
    }, 0)
    expect_lt(max(abs(fd)), 1e-6, label = paste("gradient at the fit, r =", r))
  }
})

test_that("with r = 0 and a constant sieve the fit approaches exponential regression", {
  set.seed(7)
  n <- 200
  x <- matrix(rnorm(2 * n), n, 2)
  ev <- rexp(n, exp(0.3 + 0.5 * x[, 1] - 0.5 * x[, 2]))
  ce <- runif(n, 0, 2)
  time <- pmin(ev, ce)
  status <- as.numeric(ev <= ce)
  ref <- coef(glm(status ~ x + offset(log(time)), family = poisson))[c(2, 3, 1)]
  gap <- vapply(c(20, 320), function(Q) {
    gl <- gauss_legendre(Q)
    a <- list(n_subject = n, n_beta = 2L, n_gamma = 1L, tau = 2, cov_design = x,
              basis_event = matrix(1, n, 1), surv_time = time, aux_values = numeric(0),
              event_indicator = status, event_weight = rep(1, n),
              quad_nodes = gl$nodes, quad_weights = gl$weights,
              basis_quad = matrix(1, Q, 1), node_kernel = matrix(1, Q, n))
    max(abs(fit_nll(a, 0, maxeval = 0L, xtol_rel = 1e-12)$solution - ref))
  }, 0)
  expect_lt(gap[2], 2e-3)
  expect_lt(gap[2], gap[1] / 4)
})

test_that("the restart rule picks the first or the polished fit", {
  a <- two_records()
  fit1 <- fit_nll(a, 1, constr_mat = keep_first)
  expect_gte(fit1$status, 0L)
  expect_lt(1 + sum(fit1$solution), 0.001)       # record 2 not admissible
  # the inadmissible first fit triggers the restart (joining fails) ...
  expect_error(fit_nll(a, 1, constr_mat = keep_first, constr_extra = wrong_width),
               "join_cols() / join_vert(): number of columns must be the same",
               fixed = TRUE, class = "std::logic_error")
  # ... whose polished fit is better and replaces it
  fit <- fit_nll(a, 1, constr_mat = keep_first, constr_extra = keep_second)
  expect_lt(fit$minimum, fit1$minimum)
  expect_gte(1 + sum(fit$solution), -1e-8)
  # with ten evaluations per run the second run (reproduced here: the same
  # constraints from zero) ends well above fit1, and the polished fit from its
  # solution stays worse: fit1 is kept
  fit1_short <- fit_nll(a, 1, constr_mat = keep_first, maxeval = 10L)
  expect_lt(1 + sum(fit1_short$solution), 0.001)
  fit2_short <- fit_nll(a, 1, constr_mat = rbind(keep_first, keep_second), maxeval = 10L)
  expect_gte(fit2_short$status, 0L)
  expect_gt(fit2_short$minimum, fit1_short$minimum)
  expect_identical(fit_nll(a, 1, constr_mat = keep_first, constr_extra = keep_second,
                           maxeval = 10L), fit1_short)
  # a badly scaled extra row makes the second run stop on rounding errors
  # (status -4; the scale was found by a search): fit1 is kept
  badly_scaled <- matrix(c(357870, 0), 1, 2)
  expect_lt(fit_nll(a, 1, constr_mat = rbind(keep_first, badly_scaled))$status, 0L)
  expect_identical(fit_nll(a, 1, constr_mat = keep_first, constr_extra = badly_scaled),
                   fit1)
})

test_that("no restart for an admissible first fit, for r = 0, or without extra rows", {
  cohort <- simulate_async_cohort(60, seed = 4)
  a <- likelihood_inputs(cohort, h = 0.3, q = 3, Q = 10)
  rows <- cbind(a$cov_design, a$basis_event)
  fit1 <- fit_nll(a, 0.5, constr_mat = rows)
  expect_identical(fit_nll(a, 0.5, constr_mat = rows, constr_extra = wrong_width), fit1)
  # r = 0 attaches no constraints at all: even a too-narrow matrix is never read
  expect_identical(fit_nll(a, 0, constr_mat = matrix(1, 2, 1), constr_extra = wrong_width),
                   fit_nll(a, 0))
  expect_error(fit_nll(a, 0.5, constr_mat = matrix(1, 2, 1)),
               "Mat::operator(): index out of bounds", fixed = TRUE, class = "std::out_of_range")
  # an inadmissible first fit without extra rows is returned as it is
  b <- two_records()
  expect_identical(fit_nll(b, 1, constr_mat = keep_first,
                           constr_extra = matrix(0, 0, 2))$minimum,
                   fit_nll(b, 1, constr_mat = keep_first)$minimum)
})

test_that("constraints keep the link base non-negative for both signs of r", {
  # One record with x = 1, event weight 4 and exposure 1: the unconstrained
  # optimum has g(beta) = 4, beta = 2 for r = 0.5 and beta = 1 for r = -0.5.
  # The row G = -3 (r > 0) or G = 3 (r < 0) caps beta at 2/3, where
  # 1 + r G beta = 0.
  a <- list(n_subject = 1L, n_beta = 1L, n_gamma = 0L, tau = 1,
            cov_design = matrix(1), basis_event = matrix(0, 1, 0), surv_time = 1,
            aux_values = numeric(0), event_indicator = 1, event_weight = 4,
            quad_nodes = 0, quad_weights = 2, basis_quad = matrix(0, 1, 0),
            node_kernel = matrix(1, 1, 1))
  for (r in c(-0.5, 0.5)) {
    free <- fit_nll(a, r, constr_mat = matrix(0, 0, 1))$solution
    expect_equal(free, if (r > 0) 2 else 1, tolerance = 1e-6,
                 label = paste("unconstrained beta, r =", r))
    capped <- fit_nll(a, r, constr_mat = matrix(-sign(r) * 3, 1, 1))$solution
    expect_equal(capped, 2 / 3, tolerance = 1e-6, label = paste("capped beta, r =", r))
  }
})

test_that("fit settings and degenerate sizes behave as documented", {
  cohort <- simulate_async_cohort(40, seed = 5)
  a <- likelihood_inputs(cohort, h = 0.3, q = 2, Q = 8)
  # a non-positive evaluation limit means no limit
  expect_identical(fit_nll(a, 0, maxeval = 0L), fit_nll(a, 0, maxeval = -3L))
  expect_identical(fit_nll(a, 0, maxeval = 0L)$status, 4L)
  expect_identical(fit_nll(a, 0, maxeval = 3L)$status, 5L)
  # no parameters at all: the objective is evaluated once at the empty point
  a0 <- modifyList(a, list(n_beta = 0L, n_gamma = 0L, cov_design = matrix(0, nrow(a$cov_design), 0),
                           basis_event = matrix(0, nrow(a$cov_design), 0),
                           basis_quad = matrix(0, 8, 0)))
  f0 <- fit_nll(a0, 0)
  expect_identical(f0$solution, numeric(0))
  expect_equal(f0$minimum, eval_nll(a0, numeric(0), numeric(0), 0))
  expect_error(fit_nll(modifyList(a, list(n_beta = -3L)), 0, constr_mat = matrix(0, 0, 0),
                       constr_extra = matrix(0, 0, 0)),
               "cannot create std::vector larger than max_size()", fixed = TRUE,
               class = "std::length_error")
  expect_error(fit_nll(modifyList(a, list(event_weight = 1)), 0),
               "'event_weight' has 1 element; expected", fixed = TRUE)
})

test_that("an interrupt ends a running fit and the next fit runs normally", {
  cohort <- simulate_async_cohort(40, seed = 3)
  a <- likelihood_inputs(cohort, h = 0.3, q = 3, Q = 10)
  # Without the interrupt this runs for about two seconds (xtol_rel = 0).
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    fit_nll(a, 0.5, maxeval = 100000L, xtol_rel = 0)
    "finished"
  }, interrupt = function(e) "interrupted", error = function(e) conditionMessage(e),
  finally = setTimeLimit())
  expect_identical(outcome, "interrupted")
  expect_identical(fit_nll(a, 0.5)$status, 4L)
})
