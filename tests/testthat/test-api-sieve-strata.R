# tarvex() and cv_bandwidth() with strata() and subject weights: the Poisson
# regression with a rate per stratum, whole-number weights as copies of
# subjects, the cross-validation's folds, and the fit's methods per stratum.

# The exponential cohort in two strata, the second with twice the hazard.
stratified_exponential <- function(r) {
  d <- exponential_cohort(n = 200, additive = r == 1)
  g <- rep_len(c("a", "b"), nrow(d$subjects))
  set.seed(11)
  late <- g == "b" & d$subjects$status == 1
  d$subjects$time[late] <- 0.1 + (d$subjects$time[late] - 0.1) / 2
  d$subjects$g <- g
  d
}

test_that("with strata, df = 1 and a flat kernel the fit is a Poisson regression with a rate per stratum", {
  skip_if_not_installed("sandwich")
  for (r in c(0, 1)) {
    d <- stratified_exponential(r)
    y <- d$subjects$status
    x <- d$visits$x
    g <- factor(d$subjects$g)
    exposure <- quadrature_exposure(d$subjects$time, 20)
    ref <- if (r == 0) {
      stats::glm(y ~ 0 + g + x + offset(log(exposure)), family = stats::poisson,
                 control = stats::glm.control(epsilon = 1e-14, maxit = 100))
    } else {
      stats::glm(y ~ 0 + exposure:g + I(exposure * x), start = c(1, 1, 0.5),
                 family = stats::poisson(link = "identity"),
                 control = stats::glm.control(epsilon = 1e-14, maxit = 100))
    }
    beta <- coef(ref)[[if (r == 0) "x" else "I(exposure * x)"]]
    rates <- unname(coef(ref)[if (r == 0) c("ga", "gb") else c("exposure:ga", "exposure:gb")])
    h <- 2 * max(d$subjects$time)
    for (method in c("slsqp", "barrier")) {
      fit <- tarvex(Surv(time, status) ~ x + strata(g), d$subjects, d$visits, r = r, df = 1,
                    bandwidth = h, kernel = "uniform", nodes = 20, method = method,
                    control = tarvex_control(se_tol = 1e-8))
      label <- sprintf("r = %d, %s", r, method)
      expect_true(fit$converged, label = label)
      expect_equal(unname(coef(fit)), beta, tolerance = 1e-6, label = label)
      expect_identical(dimnames(fit$sieve$gamma), list("gamma1", c("a", "b")))
      expect_equal(c(fit$sieve$gamma), rates - r, tolerance = 1e-6,
                   label = label)
      expect_equal(fit$logLik * h / 0.5,
                   as.numeric(stats::logLik(ref)) - sum(y * log(exposure)), tolerance = 1e-8,
                   label = label)
    }
    # r = 0: each stratum's cumulative hazard is t exp(gamma_s), with the
    # glm's HC0 sandwich behind its standard error.
    if (r == 0) {
      V <- sandwich::vcovHC(ref, type = "HC0")
      base <- baseline_hazard(fit, times = c(1, 2))
      expect_identical(as.character(base$strata), c("a", "a", "b", "b"))
      expect_equal(base$cumhaz, c(1, 2, 1, 2) * exp(rep(rates, each = 2)),
                   tolerance = 1e-6, ignore_attr = TRUE)
      expect_equal(base$std.err, base$cumhaz * sqrt(rep(diag(V)[1:2], each = 2)),
                   tolerance = 1e-5, ignore_attr = TRUE)
    }
  }
})

# The first 120 subjects of the example cohort with weights 1, 2 and 3, and
# the same cohort with each subject copied as often as its weight, copy k
# of subject i under id 1000 k + i.
weighted_and_copied <- function() {
  d <- cohort_slice(120)
  s <- d$subjects
  s$w <- rep_len(c(1, 3, 2), nrow(s))
  copies <- lapply(seq_len(3), function(k) {
    keep <- s$w >= k
    list(s = transform(s[keep, ], id = 1000 * k + id),
         v = transform(d$visits[d$visits$id %in% s$id[keep], ], id = 1000 * k + id))
  })
  list(s = s, v = d$visits, s_copies = do.call(rbind, lapply(copies, `[[`, "s")),
       v_copies = do.call(rbind, lapply(copies, `[[`, "v")))
}

test_that("a whole-number weight counts as that many copies of the subject, with and without strata", {
  skip_if_not_installed("sandwich")
  d <- weighted_and_copied()
  control <- tarvex_control(xtol_rel = 1e-12, se_tol = 1e-9)
  cases <- list(list(f = Surv(time, status) ~ biomarker + sex, r = 0),
                list(f = Surv(time, status) ~ biomarker + strata(sex), r = 0),
                list(f = Surv(time, status) ~ biomarker + strata(sex), r = 0.5))
  for (cs in cases) {
    fit <- tarvex(cs$f, d$s, d$v, r = cs$r, df = 3, bandwidth = 1, nodes = 12,
                  weights = w, one_sided = TRUE, control = control)
    copied <- tarvex(cs$f, d$s_copies, d$v_copies, r = cs$r, df = 3, bandwidth = 1,
                     nodes = 12, one_sided = TRUE, control = control)
    label <- paste(deparse1(cs$f), "r =", cs$r)
    expect_equal(coef(fit), coef(copied), tolerance = 1e-8, label = label)
    expect_equal(fit$sieve$gamma, copied$sieve$gamma, tolerance = 1e-8, label = label)
    expect_equal(fit$logLik, copied$logLik, tolerance = 1e-10, label = label)
    # Subject i's score row is w_i times the row of each of its copies, so
    # the sandwich is coxph's weighted one: that of the copies with all
    # copies of a subject in one cluster.
    rows <- sandwich::estfun(fit)
    original <- d$s_copies$id %% 1000
    copy_rows <- sandwich::estfun(copied)[as.character(1000 + as.integer(rownames(rows))), ,
                                          drop = FALSE]
    expect_equal(unname(rows), unname(d$s$w[match(rownames(rows), d$s$id)] * copy_rows),
                 tolerance = 1e-8, label = label)
    expect_equal(vcov(fit), sandwich::vcovCL(copied, cluster = original, type = "HC0",
                                             cadjust = FALSE),
                 tolerance = 1e-8, label = label)
    curve <- baseline_hazard(fit, times = c(1, 3))
    copy_curve <- baseline_hazard(copied, times = c(1, 3))
    expect_equal(curve[c("alpha", "cumhaz")], copy_curve[c("alpha", "cumhaz")],
                 tolerance = 1e-8, label = label)
  }
})

test_that("a stratum without events or with too few for df is an error naming it", {
  d <- cohort_slice(120)
  s <- d$subjects
  s$grp <- ifelse(seq_len(nrow(s)) <= 100, "big", "small")
  few <- sum(s$status[s$grp == "small"])
  expect_error(tarvex(Surv(time, status) ~ biomarker + strata(grp), s, d$visits,
                      bandwidth = 1, df = few %/% 2 + 1),
               sprintf("'df' = %d is too many for the %d events of stratum 'small'",
                       few %/% 2 + 1, few), fixed = TRUE)
  s$status[s$grp == "small"] <- 0
  expect_error(cv_bandwidth(Surv(time, status) ~ biomarker + strata(grp), s, d$visits,
                            bandwidths = 1, folds = 2),
               "stratum 'small' of strata() in 'formula' has no events", fixed = TRUE)
})

test_that("a cross-validation fold fits the stratified, weighted model on its training subjects", {
  d <- cohort_slice(120)
  s <- d$subjects
  s$w <- rep_len(c(1, 2.5, 0.5), nrow(s))
  f <- Surv(time, status) ~ biomarker + strata(sex)
  held_out <- which(s$time < 5)[seq(1, 60, by = 3)]
  control <- tarvex_control()
  design <- sieve_design(f, s, d$visits, "id", "time", 3L, 12L, "epanechnikov", FALSE,
                         control, stats::na.omit, weights = quote(w))
  keep <- s$id[-held_out]
  fold <- as.integer(seq_len(120) %in% held_out)
  for (r in c(0, 0.5)) {
    args <- cv_arguments(design, r, 1L, fold, control)
    fold_loss <- do.call(cv_losses_cpp, c(list(bandwidths = 0.8),
                                          table_cv_arguments(args, design$kern),
                                          fold_terms(design$rec)))[1, 1]
    fit <- suppressWarnings(
      tarvex(f, s[-held_out, ], d$visits[d$visits$id %in% keep, ], r = r, df = 3, nodes = 12,
             bandwidth = 0.8, weights = w, method = "slsqp"))
    # The held-out loss by hand: the weighted mean over the held-out
    # subjects of -(status log g(eta(T)) - cumulative hazard), each subject's
    # covariates carried forward and its stratum's baseline.
    centring <- design$rec$centring
    beta <- unname(coef(fit)) * centring$scale
    gamma <- c(fit$sieve$gamma) + sum(centring$centre * unname(coef(fit)))
    cf <- carried_forward(design, control$cumhaz_points)
    eta <- function(B, record) drop(B %*% gamma + args$cov_design[record, , drop = FALSE] %*% beta)
    g <- function(u) if (r == 0) exp(u) else (1 + r * u)^(1 / r)
    cumhaz <- rowsum(cf$cumhaz_weight * g(eta(cf$cumhaz_basis, cf$cumhaz_record)),
                     cf$cumhaz_subject)[, 1]
    event <- s$status * log(g(eta(cf$event_basis, cf$event_record)))
    w_held <- s$w[held_out]
    by_hand <- -sum(w_held * (event - cumhaz)[held_out]) / sum(w_held)
    expect_equal(fold_loss, by_hand, tolerance = 1e-6, label = paste("r =", r))
  }
})

test_that("the cross-validation weighs the held-out loss by the subject weights and passes strata and weights on", {
  d <- cohort_slice(120)
  s <- d$subjects
  s$two <- 2
  s$w <- rep_len(c(1, 3, 2), nrow(s))
  f <- Surv(time, status) ~ biomarker + strata(sex)
  cv <- function(...) {
    set.seed(3)
    cv_bandwidth(f, s, d$visits, bandwidths = c(0.8, 1.5), folds = 3, df = 3, nodes = 12, ...)
  }
  # A common weight changes neither the folds' fits nor their weighted means.
  expect_equal(cv(weights = two)$table, cv()$table, tolerance = 1e-7)
  weighted <- cv(weights = w)
  expect_true(all(is.finite(weighted$table$loss)))
  expect_false(isTRUE(all.equal(weighted$table$loss, cv()$table$loss)))
  # tarvex() and kee_cox() cross-validate the same stratified, weighted model.
  set.seed(3)
  fit <- tarvex(f, s, d$visits, bandwidths = c(0.8, 1.5), folds = 3, df = 3, nodes = 12,
                weights = w)
  expect_identical(fit$cv$table, weighted$table)
  expect_identical(fit$bandwidth, weighted$bandwidth)
  set.seed(3)
  cox <- kee_cox(f, s, d$visits, bandwidth = "cv", bandwidths = c(0.8, 1.5), folds = 3,
                 weights = w)
  set.seed(3)
  expect_identical(cox$cv$table,
                   cv_bandwidth(f, s, d$visits, bandwidths = c(0.8, 1.5), folds = 3,
                                weights = w)$table)
})

test_that("a stratified, weighted fit serves its methods a stratum at a time", {
  skip_if_not_installed("sandwich")
  d <- weighted_and_copied()
  f <- Surv(time, status) ~ biomarker + strata(sex)
  fit <- tarvex(f, d$s, d$v, df = 3, nodes = 12, bandwidth = 1, weights = w, one_sided = TRUE)
  cox <- kee_cox(f, d$s, d$v, bandwidth = 1, weights = w, one_sided = TRUE)
  curves <- survfit(fit, newdata = data.frame(biomarker = 0.5))
  # Named as the stratified kee_cox() names its curves, weighted counts as
  # coxph(weights = ) counts them.
  expect_identical(names(curves$strata), names(survfit(cox)$strata))
  first <- curves$time[cumsum(c(1, head(curves$strata, -1)))]
  in_stratum <- split(d$s, d$s$sex)
  expect_equal(curves$n.risk[cumsum(c(1, head(curves$strata, -1)))],
               unname(vapply(seq_along(in_stratum), function(k)
                 sum(in_stratum[[k]]$w[in_stratum[[k]]$time >= first[k]]), 1)))
  expect_identical(attr(logLik(fit), "df"), 1L + 3L * 2L)
  expect_identical(generics::tidy(fit)$term, "biomarker")
  expect_output(print(fit), "Baseline per stratum: 3 B-spline functions")
  expect_error(plot(fit), "a fit with strata() has one per stratum", fixed = TRUE)
  set.seed(2)
  boot <- sandwich::vcovBS(fit, R = 3)
  expect_identical(attr(boot, "failed"), 0L)
})
