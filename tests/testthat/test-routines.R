# The package's own compiled routines (a fit in one call) against the fixed
# routines they generalise, on the same record tables: identical where both
# run the same numerics, and against classical references where they add
# something of their own.

# The record table of window_table() as the routines of a fit take it, with
# the engine given; beta and the rest follow by name.
fit_arguments <- function(t, engine, ...) windowed_arguments(t, engine = engine, ...)

# The Newton search R ran before the fit moved into one call, on the fixed
# routines: the reference for cox_fit_cpp()'s search.
r_cox_root <- function(t, max_iter, tol = 1e-9) {
  ee_at <- function(beta) drop(kee_cox_estequ(beta, t$cov_design, t$surv_time,
    t$event_indicator, t$event_weight, t$time_index, t$event_kernel, t$n_subject))
  var_at <- function(beta) kee_cox_var(beta, t$cov_design, t$surv_time, t$event_indicator,
    t$event_weight, t$time_index, t$event_kernel, t$subject_id, t$n_subject)
  size <- function(u) if (all(is.finite(u))) sqrt(sum(u^2)) else Inf
  beta <- numeric(ncol(t$cov_design))
  ee <- ee_at(beta)
  status <- 3L
  iter <- 0L
  for (iter in seq_len(max_iter)) {
    step <- tryCatch(solve(var_at(beta)$W, ee), error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) { status <- 1L; break }
    improved <- FALSE
    for (halving in 0:30) {
      ee_trial <- ee_at(beta + step)
      if (size(ee_trial) <= size(ee)) { improved <- TRUE; break }
      step <- step / 2
    }
    if (!improved) { status <- 2L; break }
    beta <- beta + step
    ee <- ee_trial
    if (max(abs(step)) < tol) { status <- 0L; break }
  }
  c(list(beta = matrix(beta), estequ = matrix(ee)), var_at(beta)[c("W", "U", "Sigma")],
    list(iterations = iter, status = status))
}

test_that("the Cox fit in one call takes the steps R's Newton search took, to the bit", {
  t <- window_table("epanechnikov", FALSE, n = 60)
  cases <- list(
    list(label = "converges", max_iter = 50L, status = 0L),
    list(label = "stops at max_iter", max_iter = 1L, status = 3L),
    list(label = "W singular", max_iter = 50L, status = 1L, constant = TRUE))
  for (cs in cases) {
    tc <- t
    if (isTRUE(cs$constant)) tc$cov_design <- cbind(t$cov_design, 1)
    ref <- r_cox_root(tc, cs$max_iter)
    fit <- do.call(cox_fit_cpp, c(fit_arguments(tc, "dense"), list(
      beta_start = numeric(ncol(tc$cov_design)), max_iter = cs$max_iter, tol = 1e-9)))
    expect_identical(fit, ref, label = cs$label)
    expect_identical(fit$status, cs$status, label = cs$label)
  }
})

test_that("the additive fit in one call is the fixed estimator, plus its rows and a quiet flag", {
  t <- window_table("biweight", FALSE)
  fixed <- kee_additive_est(t$cov_design, t$surv_time, t$event_indicator, t$event_weight,
                            t$time_index, t$event_kernel, t$node_kernel, t$tau, t$subject_id,
                            t$quad_nodes, t$quad_weights, t$n_subject)
  quad <- list(quad_nodes = t$quad_nodes, quad_weights = t$quad_weights, tau = t$tau)
  fit <- do.call(additive_fit_cpp, c(fit_arguments(t, "dense"), quad))
  expect_identical(fit[names(fixed)], fixed)
  expect_false(fit$singular)
  # r_s = U_s - M_s est: subject s's share of n (b - A est), which is 0 at the
  # solution, and Sigma is their mean outer product.
  n <- t$n_subject
  expect_identical(dim(fit$residuals), as.integer(c(n, ncol(t$cov_design))))
  expect_equal(crossprod(fit$residuals) / n^2, fit$Sigma_est, tolerance = 1e-12)
  expect_equal(colSums(fit$residuals) / n, rep(0, 2), tolerance = 1e-12)

  # A covariate that is 0 in every record makes the system singular: the same
  # least-squares solution as the fixed routine's, without its console warning.
  t$cov_design[, 2] <- 0
  warned <- capture.output(fixed <- kee_additive_est(t$cov_design, t$surv_time, t$event_indicator,
    t$event_weight, t$time_index, t$event_kernel, t$node_kernel, t$tau, t$subject_id,
    t$quad_nodes, t$quad_weights, t$n_subject), type = "message")
  expect_match(warned, "system is singular", all = FALSE)
  said <- capture.output(fit <- do.call(additive_fit_cpp, c(fit_arguments(t, "dense"), quad)),
                         type = "message")
  expect_identical(said, character(0))
  expect_true(fit$singular)
  expect_identical(fit$est, fixed$est)
})

test_that("the sieve variance in one call is calc_scores, calc_A and calc_B", {
  for (r in c(0, 0.5)) {
    t <- window_table("triweight", TRUE)
    beta <- c(0.3, -0.2)
    gamma <- c(0.2, 0.1, 0.3)
    fixed <- list(
      scores = calc_scores(beta, gamma, r, t$tau, t$cov_design, t$surv_time,
                           t$event_indicator, t$event_weight, t$time_index, t$event_kernel,
                           t$subject_id, t$basis_event, t$quad_nodes, t$quad_weights,
                           t$basis_quad, t$node_kernel, t$n_subject),
      A = calc_A(beta, gamma, r, t$cov_design, t$surv_time, t$event_indicator,
                 t$event_weight, t$time_index, t$event_kernel, t$basis_event, t$n_subject),
      B = calc_B(beta, gamma, r, t$tau, t$cov_design, t$surv_time, t$event_indicator,
                 t$event_weight, t$time_index, t$event_kernel, t$subject_id, t$basis_event,
                 t$quad_nodes, t$quad_weights, t$basis_quad, t$node_kernel, t$n_subject))
    pieces <- do.call(sieve_variance_cpp, c(fit_arguments(t, "dense"), list(
      beta = beta, gamma = gamma, r = r, basis_event = t$basis_event,
      quad_nodes = t$quad_nodes, quad_weights = t$quad_weights, tau = t$tau,
      basis_quad = t$basis_quad,
      node_pairs = dense_node_pairs(t$node_kernel, t$quad_nodes, t$tau, t$surv_time))))
    # At r = 0 the node terms take exp(x beta + zeta) apart: the same to rounding.
    if (r == 0) expect_equal(pieces, fixed, tolerance = 1e-12, label = "r = 0")
    else expect_identical(pieces, fixed, label = sprintf("r = %g", r))
  }
})

test_that("cross-validation in one call gives tarvex_cv_cpp's table with the table's kernel", {
  cases <- list(list(r = 0, one_sided = FALSE), list(r = 0.5, one_sided = FALSE),
                list(r = 0, one_sided = TRUE, kernel = "uniform"),
                list(r = 0, one_sided = FALSE, n_folds = 4L))   # a fold nobody is in
  for (cs in cases) {
    kernel <- if (is.null(cs$kernel)) "epanechnikov" else cs$kernel
    a <- cv_fixture(r = cs$r, bandwidths = c(0.3, 0.6, 1.2))
    a$one_sided <- cs$one_sided
    if (!is.null(cs$n_folds)) a$n_folds <- cs$n_folds
    a$weight <- kernel_table[[kernel]]$K
    fixed <- run_cv(a)
    own <- do.call(cv_losses_cpp, c(
      a[setdiff(names(a), c("quad_times", "quiet", "weight", "kernel_support"))],
      list(kernel = kernel)))
    # At r = 0 the folds' fits take exp(x beta + zeta) apart: objectives equal
    # to rounding, fits equal to what the optimizer resolves (see below).
    if (cs$r == 0) expect_equal(own, fixed, tolerance = 1e-7,
                                label = paste(unlist(cs), collapse = " "))
    else expect_identical(own, fixed, label = paste(unlist(cs), collapse = " "))
  }
})

test_that("risk-set sums at the root are the kernel-weighted sums, and Breslow's with equal weights", {
  t <- window_table("triangular", TRUE)
  beta <- c(0.3, -0.2)
  risk <- exp(drop(t$cov_design %*% beta))
  event <- t$event_indicator == 1 & t$event_weight != 0
  kern <- kernel_spec("triangular", t$bandwidth, TRUE)
  by_hand <- function(times, v) {
    K <- kernel_weight(kern, outer(times, t$obs_time, "-")) *
      outer(times, t$surv_time, "<=")
    list(time = times,
         dN = vapply(times, function(s) sum(t$event_weight[event & t$surv_time == s]), 0),
         S0 = drop(K %*% v), S1 = K %*% (v * t$cov_design))
  }
  event_times <- sort(unique(t$surv_time[event]))
  grid <- seq(0.05, 0.95, by = 0.1)
  for (engine in c("dense", "windowed")) {
    args <- fit_arguments(t, engine)
    expect_equal(do.call(risk_set_sums_cpp, c(args, list(beta = beta))),
                 by_hand(event_times, risk), tolerance = 1e-12, label = engine)
    expect_equal(do.call(risk_set_sums_cpp, c(args, list(times = grid))),
                 by_hand(grid, rep(1, length(risk))), tolerance = 1e-12, label = engine)
  }

  # One visit per subject at time 0 and a uniform kernel wider than the
  # follow-up: every weight is the same, so dN / S0 is Breslow's increment of
  # the Cox baseline hazard.
  cohort <- synchronous_cohort(80)
  d <- synchronous_frame(cohort)
  fit <- survival::coxph(survival::Surv(time, status) ~ z, data = d, ties = "breslow")
  h <- 50
  w <- kernel_weight(kernel_spec("uniform", h, FALSE), d$time)
  sums <- risk_set_sums_cpp(matrix(d$z), d$time, d$status, w, rep(0, nrow(d)),
                            seq_len(nrow(d)) - 1L, nrow(d), h, "uniform", FALSE, "windowed",
                            beta = coef(fit))
  breslow <- survival::basehaz(fit, centered = FALSE)
  expect_equal(cumsum(sums$dN / sums$S0), breslow$hazard[match(sums$time, breslow$time)],
               tolerance = 1e-12)
})

test_that("the constraint rows R gets are the rows every fold's fit is built from", {
  for (one_sided in c(FALSE, TRUE)) {
    a <- cv_fixture(r = 0.5)
    a$one_sided <- one_sided
    h <- 0.4
    kern <- kernel_spec("epanechnikov", h, one_sided)
    ew <- kernel_weight(kern, a$surv_time - a$obs_time)
    nk <- kernel_weight(kern, outer(a$quad_times, a$obs_time, "-"))
    rows <- sieve_constraints_cpp(a$cov_design, a$basis_event, a$basis_quad, a$surv_time,
                                  a$obs_time, a$quad_nodes, a$tau, h, "epanechnikov",
                                  one_sided, a$r, ew)
    ref <- reference_constraints(a, h, ew, nk, rep(TRUE, length(a$surv_time)))
    expect_identical(unname(rows$event), unname(ref$event))
    expect_identical(unname(rows$pair), unname(ref$pair))
  }
  none <- sieve_constraints_cpp(a$cov_design, a$basis_event, a$basis_quad, a$surv_time,
                                a$obs_time, a$quad_nodes, a$tau, h, "epanechnikov", FALSE,
                                0, ew)
  expect_identical(lapply(none, dim), list(event = c(0L, 5L), pair = c(0L, 5L)))
})

test_that("the package's own routines refuse bad input up front, naming the argument", {
  t <- window_table("epanechnikov", FALSE)
  N <- length(t$surv_time)
  cox_with <- function(...) {
    a <- modifyList(c(fit_arguments(t, "windowed"), list(beta_start = c(0, 0), max_iter = 5L,
                                                         tol = 1e-9)), list(...))
    do.call(cox_fit_cpp, a)
  }
  variance_with <- function(...) {
    a <- modifyList(c(fit_arguments(t, "dense"), list(
      beta = c(0.3, -0.2), gamma = c(0.2, 0.1, 0.3), r = 0, basis_event = t$basis_event,
      quad_nodes = t$quad_nodes, quad_weights = t$quad_weights, tau = t$tau,
      basis_quad = t$basis_quad,
      node_pairs = dense_node_pairs(t$node_kernel, t$quad_nodes, t$tau, t$surv_time))), list(...))
    do.call(sieve_variance_cpp, a)
  }
  cases <- list(
    list(quote(cox_with(engine = "fast")),
         "'engine' is \"fast\"; expected \"windowed\" or \"dense\""),
    list(quote(cox_with(subject = replace(fit_arguments(t, "dense")$subject, 2, t$n_subject))),
         sprintf("'subject' holds %d at position 2; expected values below %d",
                 t$n_subject, t$n_subject)),
    list(quote(cox_with(subject = 0L)),
         sprintf("'subject' has 1 element; expected %d (one per record)", N)),
    list(quote(cox_with(beta_start = 0)), "'beta_start' has 1 element; expected 2"),
    list(quote(cox_with(max_iter = -1L)), "'max_iter' is -1"),
    list(quote(variance_with(node_pairs = dense_node_pairs(t$node_kernel[-1, ],
                                                           t$quad_nodes[-1], t$tau,
                                                           t$surv_time))),
         sprintf("'node_pairs$first' has %d elements; expected %d (one per quadrature node",
                 length(t$quad_nodes), length(t$quad_nodes) + 1)),
    list(quote(variance_with(node_pairs = list(record = replace(
      dense_node_pairs(t$node_kernel, t$quad_nodes, t$tau, t$surv_time)$record, 1, N)))),
      sprintf("'node_pairs$record' holds %d at position 1; expected values below %d", N, N)),
    list(quote(variance_with(gamma = 1)), "'gamma' has 1 element; expected 3"),
    list(quote(do.call(risk_set_sums_cpp, c(fit_arguments(t, "dense"), list(times = c(2, 1))))),
         "'times' holds 1 at position 2; expected finite times in increasing order"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  a <- cv_fixture()
  a$bandwidths <- c(0.5, -1)
  expect_error(do.call(cv_losses_cpp, c(
    a[setdiff(names(a), c("quad_times", "quiet", "weight", "kernel_support"))],
    list(kernel = "epanechnikov"))), "'bandwidths' holds -1; expected positive finite numbers",
    fixed = TRUE)
})

# A likelihood of 240 records in the fixed routines' argument names, p
# covariates, the first moved by `shift`, and Q nodes.
factored_fixture <- function(shift = 0, p = 2L, Q = 8) {
  set.seed(5)
  N <- 240; q <- 3; h <- 0.3
  obs <- runif(N); surv <- pmin(obs + rexp(N, 2), 1)
  gl <- gauss_legendre(Q)
  node_time <- (gl$nodes + 1) / 2
  list(n_subject = 60L, n_beta = p, n_gamma = q, tau = 1,
       cov_design = cbind(rnorm(N) + shift, matrix(rnorm(N * (p - 1)), N)),
       basis_event = bernstein_basis(surv, q, 1), surv_time = surv, aux_values = obs,
       event_indicator = rbinom(N, 1, 0.4), event_weight = epanechnikov((surv - obs) / h) / h,
       quad_nodes = gl$nodes, quad_weights = gl$weights,
       basis_quad = bernstein_basis(node_time, q, 1),
       node_kernel = epanechnikov(outer(node_time, obs, "-") / h) / h)
}

test_that("the fit tarvex() runs takes exp(x beta) exp(zeta) apart at r = 0, to 1e-12", {
  own_objective <- function(a, r, theta)
    sieve_objective_cpp(a$n_subject, r, a$tau, theta, a$cov_design, a$basis_event,
                        a$surv_time, a$event_indicator, a$event_weight, a$quad_nodes,
                        a$quad_weights, a$basis_quad, own_pairs(a))
  own_fit <- function(a, r)
    sieve_fit_cpp(a$n_subject, r, a$tau, a$cov_design, a$basis_event, a$surv_time,
                  a$event_indicator, a$event_weight, a$quad_nodes, a$quad_weights,
                  a$basis_quad, own_pairs(a), matrix(0, 0, 5), matrix(0, 0, 5), 2000L, 1e-10)
  own_pairs <- function(a) dense_node_pairs(a$node_kernel, a$quad_nodes, a$tau, a$surv_time)
  # Any number of covariates (the node sums hold up to four in registers)
  # and of nodes (taken two at a time).
  for (shape in list(c(p = 1, Q = 7), c(p = 4, Q = 5), c(p = 5, Q = 8))) {
    a <- factored_fixture(p = shape[["p"]], Q = shape[["Q"]])
    beta <- seq(0.4, -0.3, length.out = shape[["p"]])
    got <- own_objective(a, 0, c(beta, 0.2, -0.1, 0.3))
    ref <- nll_reference(a, beta, c(0.2, -0.1, 0.3), 0)
    expect_equal(got[c("value", "gradient")], ref[c("value", "gradient")], tolerance = 1e-12,
                 label = paste(names(shape), shape, collapse = ", "))
  }
  theta <- c(0.4, -0.3, 0.2, -0.1, 0.3)
  # At r = 0 within rounding of the fixed routine and of the model written
  # out in R; for r != 0, and at r = 0 where x beta is too large to take
  # apart (x beta near -710: exp of it is subnormal), the fixed routine's sums
  # to the bit.
  cases <- list(list(r = 0, shift = 0, same = "rounding"),
                list(r = 0.5, shift = 0, same = "bits"),
                list(r = 0, shift = -1775, same = "bits"))
  for (cs in cases) {
    a <- factored_fixture(cs$shift)
    label <- sprintf("r = %g, shift %g", cs$r, cs$shift)
    got <- own_objective(a, cs$r, theta)
    fixed <- eval_nll(a, theta[1:2], theta[3:5], cs$r)
    if (cs$same == "bits") {
      expect_identical(got$value, fixed, label = label)
    } else {
      expect_equal(got$value, fixed, tolerance = 1e-12, label = label)
      expect_equal(got$gradient, nll_reference(a, theta[1:2], theta[3:5], cs$r)$gradient,
                   tolerance = 1e-12, label = label)
    }
    # The fit: the objective is flat to second order at the minimum, so
    # rounding in it moves where the optimizer stops by about its square
    # root; the minimum itself agrees to rounding.
    if (cs$shift == 0) {
      fit <- own_fit(a, cs$r)
      ref <- fit_nll(a, cs$r)
      expect_identical(fit$status, ref$status, label = label)
      if (cs$same == "bits") {
        expect_identical(fit, ref, label = label)
      } else {
        expect_equal(fit$minimum, ref$minimum, tolerance = 1e-12, label = label)
        expect_equal(fit$solution, ref$solution, tolerance = 1e-7, label = label)
      }
    }
  }
})
