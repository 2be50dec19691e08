# bandwidth = "cv" for every model, async_glm()'s cross-validation against a
# hand computation, and bandwidth_path() against direct fits.

test_that("a model with bandwidth = \"cv\" is its fit at the chosen bandwidth, with the table kept", {
  d <- cohort_slice(150)
  p <- panel_fixture("gaussian", n = 40, seed = 3)
  cases <- list(
    list(fit = function(bandwidth, ...)
           kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = bandwidth, ...),
         r = 0, one_sided = FALSE),
    list(fit = function(bandwidth, ...)
           kee_additive(cohort_formula, d$subjects, d$visits, bandwidth = bandwidth,
                        one_sided = TRUE, ...),
         r = 1, one_sided = TRUE),
    list(fit = function(bandwidth, ...)
           async_glm(y ~ x, p$responses, p$visits, bandwidth = bandwidth, ...)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    set.seed(8)
    fit <- case$fit("cv", bandwidths = c(0.15, 0.3, 0.6), folds = 3)
    expect_s3_class(fit$cv, "tarvex_cv")
    expect_identical(fit$bandwidth, fit$cv$bandwidth)
    fixed <- case$fit(fit$bandwidth)
    expect_identical(coef(fit), coef(fixed))
    expect_identical(vcov(fit), vcov(fixed))
    expect_null(fixed$cv)
    expect_identical(plot(fit, which = "cv"), fit)
    if (!is.null(case$r)) {
      # The hazard models' criterion is the sieve likelihood of their link on
      # the same records. Those are centred, which at r = 0 changes the
      # losses only by rounding; at r = 1 the constrained fits of a fold may
      # stop elsewhere.
      set.seed(8)
      cv <- cv_bandwidth(cohort_formula, d$subjects, d$visits, r = case$r,
                         one_sided = case$one_sided, bandwidths = c(0.15, 0.3, 0.6),
                         folds = 3)
      expect_identical(fit$cv$subject_fold, cv$subject_fold)
      expect_identical(fit$cv$r, case$r)
      if (case$r == 0) expect_equal(fit$cv$table, cv$table, tolerance = 1e-5)
    }
  }
  expect_error(plot(fixed, which = "cv"), "fixed bandwidth; there is no cross-validation")
})

test_that("async_glm()'s held-out deviance is the glm of the training pairs scored on carried-forward covariates", {
  skip_if_not_installed("sandwich")
  # Epanechnikov pairs written out independently of the package; each
  # held-out response gets the covariate of its subject's last visit at or
  # before it, or its first visit when there is none (responses start before
  # the first visit in this panel).
  cases <- list(
    list(family = "gaussian", dev = function(y, mu) (y - mu)^2),
    list(family = "poisson",
         dev = function(y, mu) 2 * (ifelse(y > 0, y * log(y / mu), 0) - (y - mu))))
  hs <- c(0.1, 0.25)
  for (cs in cases) {
    d <- panel_fixture(cs$family, n = 30, seed = 9)
    set.seed(2)
    fit <- async_glm(y ~ x, d$responses, d$visits, family = cs$family, bandwidth = "cv",
                     bandwidths = hs, folds = 3)
    fold <- fit$cv$subject_fold$fold[match(d$responses$id, fit$cv$subject_fold$id)]
    carried <- vapply(seq_len(nrow(d$responses)), function(i) {
      mine <- d$visits[d$visits$id == d$responses$id[i], ]
      seen <- mine$time <= d$responses$time[i]
      if (any(seen)) mine$x[max(which(seen))] else mine$x[which.min(mine$time)]
    }, 0)
    expected <- sapply(hs, function(h) {
      loss <- sapply(1:3, function(j) {
        train <- d$responses$id[fold != j]
        pairs <- weighted_pairs(d$responses[d$responses$id %in% train, ],
                                d$visits[d$visits$id %in% train, ],
                                function(r, v) epanechnikov_h(r - v, h))
        b <- pairs_glm(y ~ x, pairs, cs$family)$coef
        mu <- get(cs$family)()$linkinv(b[1] + b[2] * carried[fold == j])
        mean(cs$dev(d$responses$y[fold == j], mu))
      })
      c(mean(loss), sd(loss) / sqrt(3))
    })
    expect_equal(rbind(fit$cv$table$loss, fit$cv$table$se), expected, tolerance = 1e-7,
                 label = cs$family)
    expect_identical(fit$cv$nresponse, nrow(d$responses))
    expect_output(print(fit$cv), sprintf("asynchronous GLM bandwidth \\(%s family", cs$family))
  }
})

test_that("visits before a time are found per subject, strictly when asked", {
  # Subject 1 visits at 1, 2, 2; subject 2 at 0.5 and 3.
  visit_subject <- c(1L, 1L, 1L, 2L, 2L)
  visit_time <- c(1, 2, 2, 0.5, 3)
  queries <- data.frame(
    subject = c(1L, 1L, 1L, 1L, 2L, 2L, 2L, 2L),
    at      = c(0.5, 1, 2, 9, 0.2, 0.5, 2.9, 3),
    at_or_before = c(0L, 1L, 3L, 3L, 0L, 4L, 4L, 5L),
    strictly = c(0L, 0L, 1L, 3L, 0L, 0L, 4L, 4L))
  expect_identical(previous_visit(visit_subject, visit_time, queries$subject, queries$at),
                   queries$at_or_before)
  expect_identical(previous_visit(visit_subject, visit_time, queries$subject, queries$at,
                                  strict = TRUE), queries$strictly)
  # Lags to the nearest visit: two-sided, and strictly earlier ones only.
  rec <- list(visit_group = visit_subject - 1L, visit_time = visit_time,
              resp_group = queries$subject - 1L, resp_time = queries$at)
  expect_equal(nearest_visit_lag(rec, FALSE), c(0.5, 0, 0, 7, 0.3, 0, 0.1, 0))
  expect_equal(nearest_visit_lag(rec, TRUE), c(Inf, Inf, 1, 7, Inf, Inf, 2.4, 2.5))
})

test_that("bandwidth_path() rows are the model's fits at each bandwidth, on any plan", {
  d <- cohort_slice(150)
  p <- panel_fixture("poisson", n = 40, seed = 4)
  hs <- c(0.3, 0.8)
  fits <- list(
    kee_cox = function(h) kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = h),
    kee_additive = function(h) kee_additive(cohort_formula, d$subjects, d$visits,
                                            bandwidth = h, one_sided = TRUE, nodes = 20),
    tarvex = function(h) tarvex(cohort_formula, d$subjects, d$visits, bandwidth = h,
                                df = 4, nodes = 12),
    async_glm = function(h) async_glm(y ~ x, p$responses, p$visits, family = "poisson",
                                      bandwidth = h))
  paths <- list()
  for (model in names(fits)) {
    fit <- fits[[model]](0.5)
    path <- bandwidth_path(fit, hs)
    expect_s3_class(path, "tarvex_path")
    expect_identical(path$model, model)
    expect_identical(path$bandwidth, 0.5)
    for (h in hs) {
      direct <- fits[[model]](h)
      rows <- path$table[path$table$bandwidth == h, ]
      expect_identical(rows$term, names(coef(direct)), label = model)
      expect_identical(rows$estimate, unname(coef(direct)), label = model)
      expect_identical(rows$std.error, unname(sqrt(diag(vcov(direct)))), label = model)
      expect_equal(rows$conf.high - rows$estimate, qnorm(0.975) * rows$std.error,
                   tolerance = 1e-12)
    }
    paths[[model]] <- path
  }
  # Without a grid: the fit's own bandwidth joins the default grid.
  fit <- fits$kee_cox(0.5)
  auto <- bandwidth_path(fit)
  expect_true(0.5 %in% auto$table$bandwidth)
  expect_identical(length(unique(auto$table$bandwidth)), 11L)

  # The same tables, and the async cross-validation, on two workers.
  set.seed(6)
  cv_seq <- async_glm(y ~ x, p$responses, p$visits, family = "poisson", bandwidth = "cv",
                      bandwidths = c(0.1, 0.2, 0.4), folds = 3)$cv
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (model in c("kee_cox", "async_glm"))
    expect_identical(bandwidth_path(fits[[model]](0.5), hs)$table, paths[[model]]$table)
  set.seed(6)
  cv_par <- async_glm(y ~ x, p$responses, p$visits, family = "poisson", bandwidth = "cv",
                      bandwidths = c(0.1, 0.2, 0.4), folds = 3)$cv
  expect_identical(cv_par$table, cv_seq$table)
  expect_identical(cv_par$subject_fold, cv_seq$subject_fold)
})

test_that("a bandwidth the model cannot be fitted at gives NA with its reason; warnings flag the row", {
  d <- cohort_slice(150)
  fit <- kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = 0.5)
  path <- bandwidth_path(fit, c(1e-6, 0.5))
  tiny <- path$table[path$table$bandwidth == 1e-6, ]
  expect_true(all(is.na(tiny$estimate)))
  expect_false(any(tiny$converged))
  expect_match(tiny$note, "no event has a visit inside the kernel's window")
  expect_true(all(path$table$converged[path$table$bandwidth == 0.5]))
  out <- capture.output(print(path))
  expect_match(out, "Estimates \\(standard errors\\) of kee_cox\\(\\) along 2 bandwidths",
               all = FALSE)
  expect_match(out, "not converged or warned", all = FALSE)
  # A refit that warns (Newton steps stopped early) keeps its estimates, flagged.
  slow <- suppressWarnings(kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = 0.5,
                                   control = tarvex_control(max_iter = 1)))
  flagged <- suppressWarnings(bandwidth_path(slow, 0.5))$table
  expect_true(all(is.finite(flagged$estimate)))
  expect_false(any(flagged$converged))
  expect_match(flagged$note, "did not converge")
})

test_that("bandwidth_path() prints and plots with the fit's and the cross-validation's bandwidths", {
  d <- cohort_slice(150)
  set.seed(3)
  fit <- kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = "cv",
                 bandwidths = c(0.3, 0.6, 1.2), folds = 3)
  path <- bandwidth_path(fit)
  expect_identical(unique(path$table$bandwidth), c(0.3, 0.6, 1.2))
  expect_identical(path$cv, fit$cv)
  out <- capture.output(print(path))
  expect_match(out, "fit \\(chosen\\)", all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(path), path)
  expect_identical(plot(path, terms = "sex", ylab = "log hazard ratio"), path)
  expect_error(plot(path, terms = "age"), "'terms' has 'age', not a term of the fit")
})

test_that("bad arguments of bandwidth_path() and of a cross-validated async_glm() are errors", {
  d <- cohort_slice(60)
  fit <- kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = 0.5)
  tv <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.4, at = c(0.5, 1))
  cases <- list(
    list(quote(bandwidth_path(stats::lm(dist ~ speed, cars))),
         "'fit' must be a fit of kee_cox(), kee_additive(), tarvex() or async_glm()"),
    list(quote(bandwidth_path(tv)), "bandwidth_path() follows constant coefficients"),
    list(quote(bandwidth_path(fit, c(1, -1))), "'bandwidths' must be positive finite numbers"),
    list(quote(bandwidth_path(fit, 1, level = 1.5)), "'level' must be below 1; got 1.5"),
    list(quote(bandwidth_path(fit, 1, envir = "here")), "'envir' must be an environment"),
    list(quote(async_glm(y ~ x, panel_responses, panel_visits, bandwidth = "cv", at = 1)),
         "'bandwidth = \"cv\"' scores constant coefficients"),
    list(quote(kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = "cv", folds = 61)),
         "'folds' must be at most the number of subjects (60)"),
    list(quote(kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = "auto")),
         "'bandwidth' must be \"cv\" or one positive finite number; got \"auto\""))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
