# Model comparison and summaries: logLik() of the sieve likelihood, Wald
# tests by term and between nested fits, and glance()'s fixed columns.

test_that("anova() is the Wald test of each term's columns, a factor's two by hand", {
  cohort <- synchronous_cohort()
  fit <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 100, kernel = "uniform")
  tab <- anova(fit)
  b <- coef(fit)[c("grpb", "grpc")]
  V <- vcov(fit)[c("grpb", "grpc"), c("grpb", "grpc")]
  chisq <- drop(t(b) %*% solve(V) %*% b)
  expect_s3_class(tab, "anova")
  expect_identical(rownames(tab), c("z", "grp"))
  expect_identical(tab$Df, c(1L, 2L))
  expect_equal(tab$Chisq, c(coef(fit)[["z"]]^2 / vcov(fit)["z", "z"], chisq), tolerance = 1e-12)
  expect_equal(tab[["Pr(>Chisq)"]][2], pchisq(chisq, 2, lower.tail = FALSE))
  expect_output(print(tab), "Wald tests of each term")

  # Nested fits: the terms the larger adds, tested in the larger.
  small <- kee_cox(Surv(time, status) ~ z, data = cohort$subjects,
                   visits = cohort$visits, bandwidth = 100, kernel = "uniform")
  nested <- anova(fit, small)
  expect_identical(nested$Coefs, c(1L, 3L))
  expect_equal(nested$Chisq[2], chisq, tolerance = 1e-12)
  expect_identical(nested$Df[2], 2L)
  other_h <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects,
                     visits = cohort$visits, bandwidth = 50, kernel = "uniform")
  fewer <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects[-1, ],
                   visits = cohort$visits[-1, ], bandwidth = 100, kernel = "uniform")
  only_grp <- kee_cox(Surv(time, status) ~ grp, data = cohort$subjects,
                      visits = transform(cohort$visits, w = rnorm(60)), bandwidth = 100,
                      kernel = "uniform")
  other_z <- kee_cox(Surv(time, status) ~ w, data = cohort$subjects,
                     visits = transform(cohort$visits, w = rnorm(60)), bandwidth = 100,
                     kernel = "uniform")
  expect_error(anova(small, other_h), "these differ in: bandwidth")
  expect_error(anova(small, fewer), "these differ in: data")
  expect_error(anova(only_grp, other_z), "the fits are not nested: 'w' of one fit is not in the larger")
  expect_error(anova(small, 3), "argument 2 is not one")

  # A variance given to anova() replaces the sandwich, as in summary().
  V2 <- 4 * vcov(fit)
  given <- anova(fit, vcov = V2)
  expect_equal(given$Chisq, tab$Chisq / 4, tolerance = 1e-12)
  expect_equal(anova(fit, vcov = function(f) 4 * vcov(f))$Chisq, given$Chisq)
  expect_output(print(given), "given variance")
  expect_error(anova(fit, small, vcov = V2), "'vcov' applies to the Wald tests of one fit")
})

test_that("anova() of a time-varying fit tests each term at each time", {
  d <- panel_fixture("poisson", n = 60, seed = 3)
  fit <- async_glm(y ~ x + g, d$responses, d$visits, family = poisson, bandwidth = 0.3,
                   at = c(0.3, 0.7))
  tab <- anova(fit)
  expect_identical(rownames(tab), c("x (t = 0.3)", "g (t = 0.3)", "x (t = 0.7)", "g (t = 0.7)"))
  b <- fit$coefficients["0.7", c("gb", "gc")]
  V <- fit$var[c("gb", "gc"), c("gb", "gc"), "0.7"]
  expect_equal(tab["g (t = 0.7)", "Chisq"], drop(t(b) %*% solve(V) %*% b), tolerance = 1e-12)
  expect_error(anova(fit, fit), "compares fits with constant coefficients")
})

test_that("logLik() of a sieve fit counts beta and gamma; AIC and BIC follow", {
  d <- cohort_slice(150)
  fits <- lapply(c(3, 5), function(df) tarvex(cohort_formula, d$subjects, d$visits,
                                              bandwidth = 1, df = df))
  ll <- logLik(fits[[2]])
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), fits[[2]]$logLik)
  expect_identical(attr(ll, "df"), 2L + 5L)
  expect_identical(attr(ll, "nobs"), 150L)
  expect_equal(AIC(fits[[2]]), -2 * fits[[2]]$logLik + 2 * 7)
  expect_equal(BIC(fits[[2]]), -2 * fits[[2]]$logLik + log(150) * 7)
  expect_equal(AIC(fits[[1]], fits[[2]])$df, c(5, 7))
  # A larger sieve at the same bandwidth fits at least as well.
  expect_gte(fits[[2]]$logLik, fits[[1]]$logLik - 1e-6)
})

test_that("glance() has a fixed set of typed columns per class", {
  d <- cohort_slice(100)
  wald <- c("statistic.wald", "df.wald", "p.value.wald", "iterations", "converged")
  hazard <- c("nobs", "nevent", "nvisit", "bandwidth", "kernel")
  expected <- list(
    kee_cox = c(hazard, wald),
    kee_additive = c(hazard, wald),
    tarvex = c(hazard, "r", "df", "logLik", "AIC", "BIC", wald),
    async_glm = c("nobs", "nresponse", "nvisit", "npairs", "bandwidth", "kernel",
                  "family", "link", wald))
  fits <- list(
    kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = 0.5),
    kee_additive(cohort_formula, d$subjects, d$visits, bandwidth = 0.5),
    tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1, df = 4),
    tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1, df = 4, method = "barrier"),
    async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3),
    async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3, at = c(0.5, 1)))
  types <- list()
  for (fit in fits) {
    g <- glance(fit)
    cls <- class(fit)[1]
    expect_identical(names(g), expected[[cls]], label = cls)
    expect_identical(nrow(g), 1L)
    if (is.null(types[[cls]])) types[[cls]] <- vapply(g, typeof, "")
    expect_identical(vapply(g, typeof, ""), types[[cls]], label = cls)
  }
  expect_identical(types$tarvex[c("nobs", "df", "iterations", "converged")],
                   c(nobs = "integer", df = "integer", iterations = "integer",
                     converged = "logical"))
  expect_true(is.na(glance(fits[[3]])$iterations))          # SLSQP counts no steps
  expect_false(is.na(glance(fits[[4]])$iterations))
  expect_true(is.na(glance(fits[[6]])$statistic.wald))       # time-varying
  g <- glance(fits[[1]])
  expect_equal(g$statistic.wald, drop(coef(fits[[1]]) %*% solve(vcov(fits[[1]]), coef(fits[[1]]))))
  expect_identical(g$df.wald, 2L)
  expect_identical(glance(fits[[5]])$df.wald, 1L)            # the intercept is not tested
})
