# residuals() and fitted(): score rows of every fit, response and Pearson
# residuals of async_glm(), and the errors where a type does not apply.

test_that("score rows sum to zero at the root, and both engines give the same rows", {
  d <- cohort_slice(150)
  for (model in list(kee_cox, kee_additive)) {
    fits <- lapply(c("windowed", "dense"), function(engine)
      model(cohort_formula, d$subjects, d$visits, bandwidth = 0.5,
            control = tarvex_control(engine = engine, tol = 1e-12)))
    scores <- residuals(fits[[1]], type = "score")
    expect_equal(scores, residuals(fits[[2]], type = "score"), tolerance = 1e-10)
    scale <- sqrt(colSums(scores^2))
    expect_lt(max(abs(colSums(scores)) / scale), 1e-9)
    expect_equal(sandwich::sandwich(fits[[1]]), vcov(fits[[1]]), tolerance = 1e-10)
  }
  expect_identical(rownames(scores), as.character(d$subjects$id))
  expect_identical(residuals(fits[[1]]), sandwich::estfun(fits[[1]]))
  sieve <- tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1, df = 4)
  expect_identical(residuals(sieve), sandwich::estfun(sieve))
})

test_that("under na.exclude a hazard model's score rows follow the rows of data", {
  s <- cohort_subjects[1:60, ]
  s$sex[c(2, 5)] <- NA
  v <- cohort_visits[cohort_visits$id %in% s$id, ]
  fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = s, visits = v,
                 bandwidth = 0.5, na.action = na.exclude)
  r <- residuals(fit)
  expect_identical(rownames(r), as.character(s$id))
  expect_identical(unname(which(is.na(r[, "sex"]))), c(2L, 5L))
  expect_identical(r[-c(2, 5), ], sandwich::estfun(fit))
})

test_that("async_glm()'s response and Pearson residuals are glm's on synchronous data", {
  d <- panel_fixture("poisson", synchronous = TRUE)
  r <- d$responses
  r$y[c(3, 10)] <- NA
  fit <- async_glm(y ~ x + g, r, d$visits, family = poisson, bandwidth = 1e-3,
                   na.action = na.exclude)
  sync <- merge(r, d$visits, by = c("id", "time"))
  ref <- glm(y ~ x + g, family = poisson, data = sync, na.action = na.exclude)
  row <- match(paste(r$id, r$time), paste(sync$id, sync$time))
  expect_identical(length(fitted(fit)), nrow(r))
  expect_identical(which(is.na(fitted(fit))), c(3L, 10L))
  for (type in c("response", "pearson"))
    expect_equal(residuals(fit, type = type), unname(residuals(ref, type = type)[row]),
                 tolerance = 1e-8, label = type)
  expect_equal(fitted(fit), unname(fitted(ref)[row]), tolerance = 1e-8)
  expect_identical(residuals(fit, type = "score"), sandwich::estfun(fit))
})

test_that("on asynchronous data the fitted value is the pairs' kernel-weighted mean", {
  # With an intercept, the residuals weighted by each response's total pair
  # weight are the intercept's estimating equation: they sum to zero.
  d <- panel_fixture("gaussian", seed = 2)
  fit <- async_glm(y ~ x, d$responses, d$visits, bandwidth = 0.2,
                   control = tarvex_control(tol = 1e-12))
  pairs <- weighted_pairs(d$responses, d$visits,
                          function(r, v) epanechnikov_h(r - v, 0.2))
  pairs$mu <- coef(fit)[[1]] + coef(fit)[[2]] * pairs$x
  key <- paste(pairs$id, pairs$time.resp)
  by_hand <- tapply(pairs$w * pairs$mu, key, sum) / tapply(pairs$w, key, sum)
  resp_key <- paste(d$responses$id, d$responses$time)
  expect_equal(fitted(fit), as.vector(by_hand[resp_key]), tolerance = 1e-12)
  expect_identical(is.na(fitted(fit)), !resp_key %in% key)
  total <- tapply(pairs$w, key, sum)[resp_key]
  expect_lt(abs(sum(total * residuals(fit), na.rm = TRUE)), 1e-8)
})

test_that("a time-varying fit has one score matrix per time", {
  d <- panel_fixture("poisson", n = 60, seed = 3)
  at <- c(0.2, 0.5, 0.9)
  expect_warning(fit <- async_glm(y ~ x, d$responses, d$visits, family = poisson,
                                  bandwidth = 0.3, at = at),
                 "effective subjects")
  scores <- residuals(fit)
  expect_identical(dim(scores), c(60L, 2L, 3L))
  expect_identical(dimnames(scores)[2:3], list(c("(Intercept)", "x"), format(at)))
  for (i in seq_along(at))
    expect_lt(max(abs(colSums(scores[, , i])) / sqrt(colSums(scores[, , i]^2))), 1e-8)
  expect_error(sandwich::estfun(fit), "residuals\\(fit, type = \"score\"\\) gives one per time")
})

test_that("what does not apply is an error saying so, never NULL", {
  cohort <- synchronous_cohort(40)
  cox <- kee_cox(Surv(time, status) ~ z, data = cohort$subjects, visits = cohort$visits,
                 bandwidth = 100, kernel = "uniform")
  glm_fit <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3)
  tv <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3, at = c(0.5, 1))
  sieve <- tarvex(Surv(time, status) ~ z, data = cohort$subjects, visits = cohort$visits,
                  bandwidth = 100, kernel = "uniform", df = 2)
  cases <- list(
    list(quote(residuals(cox, type = "martingale")),
         "residuals of type \"martingale\" do not apply to kee_cox() fits; choose \"score\""),
    list(quote(residuals(tv, type = "pearson")),
         "do not apply to time-varying async_glm() fits; choose \"score\""),
    list(quote(residuals(glm_fit, type = "deviance")),
         "choose \"response\" or \"pearson\" or \"score\""),
    list(quote(fitted(cox)), "kee_cox() fits have no fitted value per observation"),
    list(quote(fitted(tv)), "a time-varying fit has no single fitted value per response"),
    list(quote(weights(glm_fit)), "async_glm() fits have no prior weights"),
    list(quote(weights(cox)), "kee_cox() fits have no prior weights"),
    list(quote(deviance(cox)), "kee_cox() fits have no deviance"),
    list(quote(deviance(sieve)), "logLik() gives their kernel-weighted log-likelihood"),
    list(quote(logLik(glm_fit)), "async_glm() fits have no likelihood"),
    list(quote(AIC(cox)), "kee_cox() fits have no likelihood"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})
