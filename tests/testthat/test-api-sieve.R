# tarvex(): the sieve basis, reductions to Poisson regression and to coxph,
# the final fit against the fits of the cross-validation, the baseline and
# non-convergence. Bad input: test-api-bad-input.R.

test_that("the sieve has df non-negative B-splines that sum to one on [0, tau]", {
  t <- c(0, 0.3, 1.7, 2.5, 4.99, 5)
  for (df in 1:7) {
    B <- sieve_basis(sieve_layout(df, 5), t)
    expect_identical(dim(B), c(length(t), df))
    expect_equal(rowSums(B), rep(1, length(t)), tolerance = 1e-14)
    expect_true(all(B >= 0))
  }
  expect_equal(sieve_layout(6L, 5)$knots, c(5, 10) / 3)
  # The degree: df = 2 spans the lines, 3 the parabolas, 4 and more the cubics.
  grid <- seq(0, 5, by = 0.25)
  for (case in list(c(df = 2, power = 1), c(df = 3, power = 2), c(df = 5, power = 3))) {
    B <- sieve_basis(sieve_layout(case[["df"]], 5), grid)
    expect_lt(max(abs(qr.resid(qr(B), grid^case[["power"]]))), 1e-10)
  }
  expect_gt(max(abs(qr.resid(qr(sieve_basis(sieve_layout(3L, 5), grid)), grid^3))), 0.1)
})

test_that("with one visit per subject and a flat kernel the fit is a Poisson regression", {
  # The uniform kernel with h = 2 tau gives every event and node term the
  # weight 0.5 / h, which scales the log-likelihood and leaves its maximum.
  # With df = 1 it is then the Poisson log-likelihood of the events with the
  # quadrature's time at risk as exposure: log link for r = 0, identity link
  # on exposure x (1 + gamma + beta x) for r = 1.
  for (r in c(0, 1)) {
    d <- exponential_cohort(additive = r == 1)
    y <- d$subjects$status
    x <- d$visits$x
    exposure <- quadrature_exposure(d$subjects$time, 20)
    ref <- if (r == 0) {
      stats::glm(y ~ x + offset(log(exposure)), family = stats::poisson,
                 control = stats::glm.control(epsilon = 1e-14, maxit = 100))
    } else {
      stats::glm(y ~ 0 + exposure + I(exposure * x), start = c(1, 0.5),
                 control = stats::glm.control(epsilon = 1e-14, maxit = 100),
                 family = stats::poisson(link = "identity"))
    }
    ref_gamma <- unname(coef(ref)[1]) - r
    h <- 2 * max(d$subjects$time)
    # The interior-point fit stops at se_tol standard errors from the
    # maximum; the comparison to 1e-6 needs it closer than the default.
    for (method in c("slsqp", "barrier")) {
      fit <- tarvex(Surv(time, status) ~ x, d$subjects, d$visits, r = r, df = 1,
                    bandwidth = h, kernel = "uniform", nodes = 20, method = method,
                    control = tarvex_control(se_tol = 1e-8))
      expect_true(fit$converged)
      expect_equal(unname(coef(fit)), unname(coef(ref)[2]), tolerance = 1e-6)
      expect_equal(fit$sieve$gamma, ref_gamma, tolerance = 1e-6)
      # glm's log-likelihood adds sum(y log exposure); log(y!) is 0.
      expect_equal(fit$logLik * h / 0.5,
                   as.numeric(stats::logLik(ref)) - sum(y * log(exposure)), tolerance = 1e-8)
    }
  }
})

test_that("with one visit per subject the information is coxph's and the sandwich its robust variance", {
  skip_if_not_installed("survival")
  d <- exponential_cohort(n = 300)
  h <- 2 * max(d$subjects$time)
  fit <- tarvex(Surv(time, status) ~ x, d$subjects, d$visits, df = 8, bandwidth = h,
                kernel = "uniform")
  merged <- merge(d$subjects, d$visits[c("id", "x")], by = "id")
  at_fit <- survival::coxph(survival::Surv(time, status) ~ x, data = merged, init = coef(fit),
                            iter.max = 0, ties = "breslow", robust = TRUE)
  # A is the kernel-weighted risk-set information: the flat weight 0.5 / h
  # times coxph's information over n, exactly.
  expect_equal(solve(fit$bread), 0.5 / h / 300 * solve(at_fit$naive.var),
               tolerance = 1e-10, ignore_attr = TRUE)
  # The scores integrate the sieve baseline where coxph sums Breslow's jumps:
  # close, not equal.
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(at_fit$var)), tolerance = 0.02,
               ignore_attr = TRUE)
  expect_equal(sandwich::sandwich(fit), vcov(fit), tolerance = 1e-12)
})

test_that("tarvex() on the training subjects is the fit a cross-validation fold makes", {
  d <- cohort_slice(120)
  # 20 held-out subjects, none of those followed to tau = 5, so the training
  # subjects span the same sieve and nodes.
  held_out <- which(d$subjects$time < 5)[seq(1, 60, by = 3)]
  control <- tarvex_control()
  design <- sieve_design(cohort_formula, d$subjects, d$visits, "id", "time", 4L, 12L,
                         "epanechnikov", FALSE, control, stats::na.omit)
  keep <- d$subjects$id[-held_out]
  for (r in c(0, 0.5)) {
    args <- cv_arguments(design, r, 1L, as.integer(seq_len(120) %in% held_out), control)
    fold_loss <- do.call(tarvex_cv_cpp, c(list(bandwidths = 0.8), args))[1, 1]
    # At r = 0.5 the fit may leave the link's domain at node pairs, as the
    # fold's fit does; that warning is tested below.
    fit <- suppressWarnings(
      tarvex(cohort_formula, d$subjects[-held_out, ], d$visits[d$visits$id %in% keep, ],
             r = r, df = 4, nodes = 12, bandwidth = 0.8))
    # The fold's design is standardised on all 120 subjects, the fit's on its
    # 100: the same model in other coordinates, so the fits agree to the
    # optimizer's tolerance rather than to the bit.
    centring <- design$rec$centring
    beta <- unname(coef(fit))
    loss <- locf_nll_cpp_r(args$cumhaz_basis, args$cumhaz_weight, args$cumhaz_record,
                           args$cumhaz_subject, args$event_basis, args$event_record,
                           args$event_status, args$n_subject, args$cov_design,
                           beta * centring$scale,
                           fit$sieve$gamma + sum(centring$centre * beta), r, held_out - 1L)
    expect_equal(loss, fold_loss, tolerance = 1e-6)
  }
})

test_that("terms outside the link's domain are counted from the data and warned about", {
  d <- cohort_slice(100)
  expect_warning(expect_warning(
    fit <- tarvex(cohort_formula, d$subjects, d$visits, r = 1, bandwidth = 1,
                  method = "slsqp"),
    "the solution leaves the domain of the link at [0-9]+ of [0-9]+ likelihood terms"),
    "where the sandwich variance does not hold; standard errors are NA")
  expect_true(all(is.na(vcov(fit))))
  expect_gt(fit$floored, 0L)
  expect_output(print(fit), sprintf("floored at %d likelihood terms", fit$floored))
  # Recount from the data frames: each visit with its subject's follow-up
  # time (events only) and with the nodes before it, inside the kernel's
  # reach (the Epanechnikov weight is zero at a lag of exactly h).
  row <- match(d$visits$id, d$subjects$id)
  time <- d$subjects$time[row]
  xb <- drop(cbind(d$visits$biomarker, d$subjects$sex[row]) %*% coef(fit))
  node <- (gauss_legendre(30)$nodes + 1) * 5 / 2
  # (baseline_hazard() warns that a two-sided kernel's baseline is too small)
  alpha <- function(t) suppressWarnings(baseline_hazard(fit, t))$alpha
  alpha_node <- alpha(node)
  event <- d$subjects$status[row] == 1 & abs(time - d$visits$time) < 1 &
    1 + alpha(time) + xb <= 0
  pair <- outer(node, time, "<") & abs(outer(node, d$visits$time, "-")) < 1 &
    1 + outer(alpha_node, xb, "+") <= 0
  expect_identical(fit$floored, sum(event) + sum(pair))
  # The interior-point fit keeps every term inside, but here the maximum
  # lies on the domain's edge: a constraint holds it, and no sandwich applies.
  expect_warning(barrier <- tarvex(cohort_formula, d$subjects, d$visits, r = 1,
                                   bandwidth = 1, method = "barrier"),
                 "the estimate lies on the edge of the link's domain")
  expect_identical(barrier$floored, 0L)
  expect_true(all(is.na(vcov(barrier))))
})

test_that("a cross-validated fit is the fit at the chosen bandwidth", {
  d <- cohort_slice(120)
  set.seed(5)
  fit <- tarvex(cohort_formula, d$subjects, d$visits, df = 4, nodes = 12,
                bandwidths = c(0.5, 1, 2), folds = 3)
  expect_s3_class(fit$cv, "tarvex_cv")
  expect_identical(fit$bandwidth, fit$cv$bandwidth)
  fixed <- tarvex(cohort_formula, d$subjects, d$visits, df = 4, nodes = 12,
                  bandwidth = fit$cv$bandwidth)
  expect_identical(coef(fixed), coef(fit))
  expect_identical(vcov(fixed), vcov(fit))
  expect_output(print(fit), "3-fold cross-validation over 3 values")
})

test_that("the baseline integrates to the cumulative baseline hazard", {
  d <- cohort_slice(150)
  for (r in c(0, 0.5)) {
    fit <- tarvex(cohort_formula, d$subjects, d$visits, r = r, bandwidth = 1,
                  method = "barrier", one_sided = TRUE)
    base <- baseline_hazard(fit, times = c(0, 0.7, 2.5, 5))
    expect_identical(names(base), c("time", "alpha", "hazard", "cumhaz", "std.err",
                                    "conf.low", "conf.high"))
    alpha <- drop(sieve_basis(fit$sieve, base$time) %*% fit$sieve$gamma)
    expect_equal(base$hazard, if (r == 0) exp(alpha) else (1 + r * alpha)^(1 / r),
                 tolerance = 1e-14)
    hazard <- function(t) hazard_link(drop(sieve_basis(fit$sieve, t) %*% fit$sieve$gamma), r)
    expect_equal(base$cumhaz, c(0, vapply(base$time[-1], function(t)
      stats::integrate(hazard, 0, t, rel.tol = 1e-12)$value, 1)), tolerance = 1e-10)
  }
  expect_error(baseline_hazard(fit, times = 6), "'times' must be numbers in \\[0, 5\\]")
  expect_identical(dim(baseline_hazard(fit, times = numeric(0))), c(0L, 7L))
})

test_that("the fit reports its counts, drops and pseudo-likelihood through the shared methods", {
  d <- cohort_slice(150)
  d$visits$biomarker[3] <- NA
  fit <- tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1)
  expect_s3_class(fit, c("tarvex", "tarvex_fit"), exact = TRUE)
  expect_identical(fit$dropped[["visits with missing values"]], 1L)
  out <- capture.output(print(fit))
  expect_match(out, "n = 150 subjects", all = FALSE)
  expect_match(out, "Dropped: 1 visit with missing values", all = FALSE)
  expect_match(out, "exp\\(coef\\)", all = FALSE)
  g <- glance(fit)
  expect_identical(g$logLik, fit$logLik)
  expect_identical(g$bandwidth, 1)
  expect_identical(tidy(fit)$term, c("biomarker", "sex"))
  expect_identical(dim(fit$scores), c(150L, 2L))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (which in c("baseline", "coefficients")) {
    expect_identical(suppressWarnings(plot(fit, which = which)), fit)
    expect_identical(suppressWarnings(plot(fit, which = which, xlab = "years",
                                           main = "override")), fit)
  }
  expect_error(plot(fit, which = "cv"), "fixed bandwidth")

  # A term the data cannot identify is left out and reported NA.
  aliased <- tarvex(update(cohort_formula, ~ . + I(2 * biomarker)), d$subjects, d$visits,
                    bandwidth = 1)
  expect_identical(aliased$aliased, "I(2 * biomarker)")
  expect_identical(coef(aliased)[c("biomarker", "sex")], coef(fit))
  expect_true(is.na(coef(aliased)[["I(2 * biomarker)"]]))
})

test_that("a fit that does not converge warns with its status and is flagged", {
  d <- cohort_slice(100)
  cases <- list(
    list(method = "barrier", control = tarvex_control(max_newton = 1), status = -1L),
    list(method = "slsqp", control = tarvex_control(maxeval = 3), status = 5L)
  )
  for (case in cases) {
    expect_warning(
      fit <- tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1,
                    method = case$method, control = case$control),
      sprintf("did not converge \\(status %d", case$status))
    expect_false(fit$converged)
    expect_identical(fit$status, case$status)
    expect_output(print(fit), "NOT CONVERGED")
  }
})

test_that("an interior-point fit that runs off is flagged, whatever its own status says", {
  # At r < 0 the barrier rewards linear predictors far below the domain's
  # edge; at r = -2 the centres run off and the fit reports that it did not
  # converge.
  d <- cohort_slice(150)
  expect_warning(expect_warning(
    fit <- tarvex(cohort_formula, d$subjects, d$visits, r = -2, bandwidth = 1,
                  method = "barrier"),
    "did not converge \\(status -1"), "standard errors are NA")
  expect_false(fit$converged)
  slsqp <- suppressWarnings(tarvex(cohort_formula, d$subjects, d$visits, r = -2,
                                   bandwidth = 1))
  expect_gt(slsqp$logLik, fit$logLik)
  # A fit that reports success below the best constant hazard's
  # log-likelihood (a a log(a / b) - a per subject, from the data frames) has
  # run off all the same.
  design <- sieve_design(cohort_formula, d$subjects, d$visits, "id", "time", 5L, 30L,
                         "epanechnikov", FALSE, tarvex_control(), stats::na.omit)
  weights <- kernel_inputs(design, 1)
  row <- match(d$visits$id, d$subjects$id)
  event_weight <- epanechnikov_h(d$subjects$time[row] - d$visits$time, 1)
  a <- sum(event_weight[d$subjects$status[row] == 1]) / 150
  exposure <- sum(vapply(seq_len(nrow(d$visits)), function(k) {
    stats::integrate(function(t) epanechnikov_h(t - d$visits$time[k], 1) *
                       (t < d$subjects$time[row[k]]), 0, 5, subdivisions = 500L)$value
  }, 0)) / 150
  constant <- a * log(a / exposure) - a
  # The quadrature's exposure is close to the exact integral (3e-4 apart
  # here), not equal: log-likelihoods 0.01 above and below it.
  expect_false(below_constant_hazard(list(minimum = -constant - 0.01, duality_gap = 0),
                                     design, weights,
                                     likelihood_pairs(design, weights$node_pairs)))
  expect_true(below_constant_hazard(list(minimum = -constant + 0.01, duality_gap = 0),
                                    design, weights,
                                    likelihood_pairs(design, weights$node_pairs)))
})
