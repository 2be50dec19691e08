# async_glm(): reductions to glm from the data frames alone, a fixture
# solved by hand, time-varying coefficients, counts of what was left out,
# and the errors and warnings of fits (bad input: test-api-bad-input.R).

test_that("with every response at a visit and a tiny bandwidth, async_glm is glm clustered by subject", {
  skip_if_not_installed("sandwich")
  # The family in each of the three forms glm accepts.
  cases <- list(gaussian = stats::gaussian(), poisson = stats::poisson, binomial = "binomial")
  for (name in names(cases)) {
    d <- panel_fixture(name, synchronous = TRUE)
    fit <- async_glm(y ~ x + g, d$responses, d$visits, family = cases[[name]], bandwidth = 1e-3)
    sync <- merge(d$responses, d$visits, by = c("id", "time"))
    ref <- glm(y ~ x + g, family = name, data = sync,
               control = glm.control(epsilon = 1e-12, maxit = 100))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = name)
    expect_equal(vcov(fit), sandwich::vcovCL(ref, cluster = ~id, type = "HC0", cadjust = FALSE),
                 tolerance = 1e-6, label = name)
    expect_equal(sandwich::sandwich(fit), vcov(fit), tolerance = 1e-12, label = name)
    expect_identical(c(fit$npairs, fit$nresponse, fit$n), c(nrow(sync), nrow(sync), 50L))
    expect_identical(fit$exponentiate, name != "gaussian")
    expect_identical(fit$converged, TRUE)
  }
  expect_output(print(fit), "Asynchronous GLM, binomial family (logit link)", fixed = TRUE)
})

test_that("on asynchronous data, async_glm is the glm of the kernel-weighted pairs", {
  skip_if_not_installed("sandwich")
  # Each response with every visit of its subject, weighted by the kernel of
  # the lag, written out independently of the package's kernel table.
  cases <- list(
    list(family = "gaussian", kernel = "epanechnikov", one_sided = FALSE, h = 0.2,
         weight = function(lag, h) epanechnikov_h(lag, h)),
    list(family = "poisson", kernel = "gaussian", one_sided = FALSE, h = 0.1,
         weight = function(lag, h) dnorm(lag / h) / h),
    list(family = "binomial", kernel = "uniform", one_sided = TRUE, h = 0.25,
         weight = function(lag, h) (lag > 0 & lag <= h) * 0.5 / h)
  )
  for (cs in cases) {
    d <- panel_fixture(cs$family, seed = 2)
    fit <- async_glm(y ~ x, d$responses, d$visits, family = cs$family, bandwidth = cs$h,
                     kernel = cs$kernel, one_sided = cs$one_sided)
    pairs <- weighted_pairs(d$responses, d$visits, function(r, v) cs$weight(r - v, cs$h))
    ref <- pairs_glm(y ~ x, pairs, cs$family)
    expect_equal(coef(fit), ref$coef, tolerance = 1e-8, label = cs$kernel)
    expect_equal(vcov(fit), ref$vcov, tolerance = 1e-6, label = cs$kernel)
    expect_identical(fit$npairs, nrow(pairs), label = cs$kernel)
    expect_identical(fit$n, length(unique(pairs$id)), label = cs$kernel)
  }
})

test_that("time-varying fits of one to six coefficients are per-time glms of the weighted pairs", {
  skip_if_not_installed("sandwich")
  # The solver sums small designs (up to four columns) apart from larger
  # ones; both, for the closed-form identity link and for Newton steps.
  d <- panel_fixture("poisson", n = 60, seed = 4)
  cases <- list(list(formula = y ~ 1, family = "gaussian"),
                list(formula = y ~ g, family = "poisson"),
                list(formula = y ~ x + g, family = "gaussian"),
                list(formula = y ~ x * g, family = "poisson"))
  at <- c(0.2, 0.5)
  for (cs in cases) {
    label <- paste(deparse(cs$formula), cs$family)
    fit <- async_glm(cs$formula, d$responses, d$visits, family = cs$family, bandwidth = 0.3,
                     at = at)
    for (i in seq_along(at)) {
      pairs <- weighted_pairs(d$responses, d$visits, function(r, v)
        epanechnikov_h(r - at[i], 0.3) * epanechnikov_h(v - at[i], 0.3))
      ref <- pairs_glm(cs$formula, pairs, cs$family)
      # (one coefficient: a time's row and variance lose their names)
      expect_equal(unname(fit$coefficients[i, ]), unname(ref$coef), tolerance = 1e-8,
                   label = label)
      expect_equal(c(fit$var[, , i]), c(ref$vcov), tolerance = 1e-6, label = label)
    }
  }
})

test_that("a two-visit subject gives the estimates derived by hand", {
  # Responses y = 2 at t = 1 and y = 4 at t = 2; visits x = 1 at 1.2 and
  # x = 3 at 2.5. Uniform kernel, h = 1: lags -0.2, -1.5 (out), 0.8, -0.5.
  # The three pairs (x, y) = (1, 2), (1, 4), (3, 4) weigh 0.5 each: the
  # intercept-only fit is their mean response 10/3, the slope fit least
  # squares on them (slope 1/2, intercept 5/2). One-sided keeps only the pair
  # of the visit before the response at t = 2: (1, 4).
  responses <- data.frame(id = 1, time = c(1, 2), y = c(2, 4))
  visits <- data.frame(id = 1, time = c(1.2, 2.5), x = c(1, 3))
  cases <- list(
    list(formula = y ~ 1, one_sided = FALSE, coef = c("(Intercept)" = 10 / 3), npairs = 3L),
    list(formula = y ~ x, one_sided = FALSE, coef = c("(Intercept)" = 5 / 2, x = 1 / 2),
         npairs = 3L),
    list(formula = y ~ 1, one_sided = TRUE, coef = c("(Intercept)" = 4), npairs = 1L),
    list(formula = y ~ 0 + x, one_sided = TRUE, coef = c(x = 4), npairs = 1L)
  )
  for (cs in cases) {
    # One subject: no sandwich, and a warning that one subject carries it all.
    expect_warning(expect_warning(
      fit <- async_glm(cs$formula, responses, visits, bandwidth = 1, kernel = "uniform",
                       one_sided = cs$one_sided),
      "1 subject contributes to the estimating equation, not more than"),
      "only 1 effective subjects")
    label <- paste(deparse(cs$formula), cs$one_sided)
    expect_equal(coef(fit), cs$coef, tolerance = 1e-14, label = label)
    expect_identical(fit$npairs, cs$npairs, label = label)
  }
})

test_that("time-varying coefficients are per-time glms of the product-weighted pairs", {
  skip_if_not_installed("sandwich")
  d <- panel_fixture("poisson", n = 60, seed = 3)
  at <- c(0.9, 0.2, 0.5)
  # Near the end of the panel few subjects have both measurements.
  expect_warning(
    fit <- async_glm(y ~ x, d$responses, d$visits, family = poisson, bandwidth = 0.3, at = at),
    "only [0-9.]+ effective subjects .* at t = 0.9;")
  for (i in seq_along(at)) {
    pairs <- weighted_pairs(d$responses, d$visits, function(r, v)
      epanechnikov_h(r - at[i], 0.3) * epanechnikov_h(v - at[i], 0.3))
    ref <- pairs_glm(y ~ x, pairs, "poisson")
    k <- match(at[i], fit$at)                   # fits are kept in time order
    expect_equal(fit$coefficients[k, ], ref$coef, tolerance = 1e-8)
    expect_equal(fit$var[, , k], ref$vcov, tolerance = 1e-6)
    expect_equal(fit$se[k, ], sqrt(diag(ref$vcov)), tolerance = 1e-6)
  }
  # Every response pairs with every visit of its subject.
  expect_equal(fit$npairs, sum(table(d$responses$id) * table(d$visits$id)))
  expect_identical(dim(fit$coefficients), c(3L, 2L))
  expect_identical(fit$at, sort(at))
  expect_identical(rownames(confint(fit, 2)), sprintf("x (t = %s)", sort(at)))

  tab <- tidy(fit, conf.int = TRUE)
  expect_identical(tab$time, rep(sort(at), each = 2))
  expect_identical(tab$term, rep(c("(Intercept)", "x"), 3))
  expect_error(sandwich::sandwich(fit), "keeps no")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("left-out measurements are counted, warned about and printed", {
  d <- panel_fixture("gaussian", n = 10, seed = 4)
  r <- d$responses
  v <- d$visits
  r$y[1] <- NA
  r$time[2] <- NA
  v$x[3] <- NA
  # Subject 10's visits all miss x: its responses have no complete visit.
  v$x[v$id == 10] <- NA
  r10 <- sum(r$id == 10)
  v10 <- sum(v$id == 10)
  r <- rbind(r, data.frame(id = 99, time = c(0.1, 0.2), y = 1))
  v <- rbind(v, data.frame(id = 98, time = c(0.1, 0.3, 0.5), x = 0, g = "a"))
  expect_warning(expect_warning(
    fit <- async_glm(y ~ x, r, v, bandwidth = 0.2),
    sprintf("^%d responses of 2 subjects without complete visits and 3 visits of 1 subject without complete responses contribute nothing$",
            r10 + 2)), "effective subjects")
  expect_identical(fit$dropped, c(
    "responses with missing values" = 2L, "visits with missing values" = 1L + v10,
    "responses of subjects without visits" = r10 + 2L,
    "visits of subjects without responses" = 3L, "subjects without pairs" = 0L))
  expect_identical(fit$nresponse, nrow(r) - 2L - (r10 + 2L))
  expect_identical(fit$nvisit, nrow(v) - 1L - v10 - 3L)
  expect_identical(nobs(fit), 9L)
  out <- capture.output(print(fit))
  expect_true(sprintf("n = 9 subjects, %d visits, %d responses, %d pairs", fit$nvisit,
                      fit$nresponse, fit$npairs) %in% out)
  expect_true(any(grepl("^Dropped: 2 responses with missing values; ", out)))

  expect_error(async_glm(y ~ x, r, v, bandwidth = 0.2, na.action = stats::na.fail),
               "column 'time' of 'responses' has missing values (na.action = na.fail)", fixed = TRUE)
})

test_that("no pair inside the window is an error that suggests a larger bandwidth", {
  d <- panel_fixture("gaussian", n = 10, seed = 6)
  expect_error(async_glm(y ~ x, d$responses, d$visits, bandwidth = 1e-6),
               "no response has a visit of its subject inside the kernel window.*larger 'bandwidth'")
  expect_error(async_glm(y ~ x, d$responses, d$visits, bandwidth = 0.1, at = c(20, 30)),
               "kernel window of any time in 'at'; choose a larger 'bandwidth'")
})

test_that("an aliased covariate is NA and the others are fitted, as glm does", {
  d <- panel_fixture("poisson", n = 30, seed = 7)
  v <- transform(d$visits, x2 = 2 * x)
  fit <- async_glm(y ~ x + x2, d$responses, v, family = "poisson", bandwidth = 0.2)
  ref <- async_glm(y ~ x, d$responses, d$visits, family = "poisson", bandwidth = 0.2)
  expect_identical(coef(fit)[1:2], coef(ref))
  expect_true(is.na(coef(fit)[["x2"]]))
  expect_identical(fit$aliased, "x2")
  expect_true(fit$converged)

  # A covariate that varies only on visits no response pairs with: those
  # visits carry no weight, so it is aliased with the intercept there.
  far <- transform(d$visits[1:5, ], time = 5 + (1:5) / 10, x = 0)
  v <- rbind(transform(d$visits, x2 = 0), transform(far, x2 = 1))
  fit <- async_glm(y ~ x + x2, d$responses, v, family = "poisson", bandwidth = 0.2)
  expect_equal(coef(fit)[1:2], coef(ref), tolerance = 1e-12)
  expect_identical(fit$aliased, "x2")
  expect_true(fit$converged)
})

test_that("aliasing is decided as lm decides, whether or not the QR runs", {
  # Every response at its own visit and a tiny bandwidth: the pairs are
  # lm's rows, and lm's pivoted QR (tol 1e-7) is the rule. A design far from
  # aliased skips the QR; a nearly aliased one must fall back to it and get
  # its answer on either side of the tolerance.
  d <- panel_fixture("gaussian", n = 40, synchronous = TRUE, seed = 5)
  set.seed(2)
  noise <- rnorm(nrow(d$visits))
  x <- d$visits$x
  cases <- list(
    independent = list(x2 = noise, skips_qr = TRUE),
    multiple = list(x2 = 2 * x, skips_qr = FALSE),
    # kept, residual 1e-6 > 1e-7: a solve this ill-conditioned matches lm
    # only in which terms it estimates (its sandwich is warned about)
    near_kept = list(x2 = x + 1e-6 * noise, skips_qr = FALSE, ill = TRUE),
    near_aliased = list(x2 = x + 1e-9 * noise, skips_qr = FALSE), # residual 1e-9 < 1e-7
    constant = list(x2 = rep(3, length(x)), skips_qr = FALSE),
    zero = list(x2 = numeric(length(x)), skips_qr = FALSE))
  for (name in names(cases)) {
    v <- transform(d$visits, x2 = cases[[name]]$x2)
    Z <- cbind(1, v$x, v$x2)
    q <- qr(Z, tol = 1e-7)
    by_qr <- !seq_len(3) %in% q$pivot[seq_len(q$rank)]
    expect_identical(tarvex:::aliased_columns(Z), by_qr, label = name)
    expect_identical(tarvex:::clearly_full_rank(Z), cases[[name]]$skips_qr, label = name)
    ill <- isTRUE(cases[[name]]$ill)
    fit <- (if (ill) suppressWarnings else identity)(
      async_glm(y ~ x + x2, d$responses, v, bandwidth = 1e-7))
    ref <- stats::lm(d$responses$y ~ x + x2, data = v)
    expect_identical(is.na(coef(fit)), is.na(coef(ref)), label = name)
    if (!ill) expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = name)
  }
})

test_that("a failed or unfinished solve is a warning, a flag and NA where the solver gives it", {
  d <- panel_fixture("poisson", n = 30, seed = 7)
  expect_warning(fit <- async_glm(y ~ x, d$responses, d$visits, family = "poisson",
                                  bandwidth = 0.2, control = tarvex_control(max_iter = 1)),
                 "Newton steps did not converge in max_iter = 1 iterations")
  expect_false(fit$converged)
  expect_true(all(is.finite(coef(fit))))
  expect_output(print(fit), "NOT CONVERGED: Newton steps did not converge in max_iter = 1 iterations")

  # At t = 0.5 every visit inside the kernel window has x = 1, the
  # intercept's column: the derivative of the estimating equation is
  # singular there, and only there.
  v <- transform(d$visits, x = replace(x, time > 0.3 & time < 0.7, 1))
  expect_warning(fit <- async_glm(y ~ x, d$responses, v, family = "poisson",
                                  bandwidth = 0.1, at = c(0.2, 0.5)),
                 "could not be solved at t = 0.5")
  expect_false(fit$converged)
  expect_true(all(is.finite(fit$coefficients["0.2", ])))
  expect_true(all(is.na(fit$coefficients["0.5", ])) && all(is.na(fit$var[, , "0.5"])))

  # A time beyond the data has no pair: NA there, estimates elsewhere.
  expect_warning(fit <- async_glm(y ~ x, d$responses, d$visits, family = "poisson",
                                  bandwidth = 0.3, at = c(0.5, 5)),
                 "no pair carries weight at t = 5; coefficients are NA there")
  expect_true(all(is.finite(fit$coefficients[1, ])) && all(is.na(fit$coefficients[2, ])))
  expect_false(fit$converged)
})
