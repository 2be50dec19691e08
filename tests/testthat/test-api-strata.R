# strata() in kee_cox() and kee_additive(): risk sets within each stratum,
# against coxph(... + strata()) and the stratified Lin-Ying sums by hand, on
# both risk-set engines, with and without subject weights.

strata_cohort <- function() {
  cohort <- synchronous_cohort()
  set.seed(8)
  cohort$subjects$s <- sample(c("x", "y", "z"), nrow(cohort$subjects), replace = TRUE)
  cohort
}

test_that("with equal kernel weights kee_cox(... + strata(s)) is coxph(... + strata(s)) with its sandwich", {
  cohort <- strata_cohort()
  n <- nrow(cohort$subjects)
  tau <- max(cohort$subjects$time)
  set.seed(5)
  for (w in list(rep(1, n), runif(n, 0.2, 3))) {
    cohort$subjects$w <- w
    d <- synchronous_frame(cohort)
    strata <- survival::strata
    ref <- survival::coxph(survival::Surv(time, status) ~ z + grp + strata(s), data = d,
                           weights = w, ties = "breslow", robust = TRUE)
    # By hand: subject i's event term against the risk set of its stratum.
    X <- model.matrix(~ z + grp, d)[, -1]
    e <- drop(exp(X %*% coef(ref)))
    at_risk <- outer(d$time, d$time, "<=") & outer(d$s, d$s, "==")
    zbar <- (at_risk %*% (d$w * e * X)) / drop(at_risk %*% (d$w * e))
    U <- d$status * (X - zbar)
    V <- ref$naive.var
    for (engine in c("windowed", "dense")) {
      fit <- kee_cox(Surv(time, status) ~ z + grp + strata(s), data = cohort$subjects,
                     visits = cohort$visits, bandwidth = 2 * tau, kernel = "uniform",
                     weights = w, control = tarvex_control(tol = 1e-12, engine = engine))
      label <- sprintf("%s, weights %s", engine, if (all(w == 1)) "1" else "varying")
      expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
      expect_equal(unname(vcov(fit)), unname(V %*% crossprod(d$w * U) %*% V),
                   tolerance = 1e-8, label = label)
      expect_identical(fit$strata, factor(cohort$subjects$s))
    }
  }
})

test_that("kee_additive(... + strata(s)) solves the stratified Lin-Ying sums over its quadrature", {
  cohort <- strata_cohort()
  d <- synchronous_frame(cohort)
  X <- model.matrix(~ z + grp, d)[, -1]
  # The nodes' sums: at node t_q, records of stratum s with T >= t_q, their
  # deviations from the stratum's mean there; the event terms likewise. The
  # uniform kernel's constant weight cancels between the two sides.
  quad <- quadrature_rule(30L, max(d$time))
  A <- matrix(0, ncol(X), ncol(X))
  for (q in seq_along(quad$time)) {
    for (s in unique(d$s)) {
      risk <- d$time >= quad$time[q] & d$s == s
      if (!any(risk)) next
      Xr <- X[risk, , drop = FALSE]
      A <- A + quad$time_weight[q] * crossprod(sweep(Xr, 2L, colMeans(Xr)), Xr)
    }
  }
  at_risk <- outer(d$time, d$time, "<=") & outer(d$s, d$s, "==")
  zbar <- (at_risk %*% X) / rowSums(at_risk)
  b <- colSums(d$status * (X - zbar))
  for (engine in c("windowed", "dense")) {
    fit <- kee_additive(Surv(time, status) ~ z + grp + strata(s), data = cohort$subjects,
                        visits = cohort$visits, bandwidth = 100, kernel = "uniform",
                        nodes = 30L, control = tarvex_control(engine = engine))
    expect_equal(coef(fit), drop(solve(t(A), b)), tolerance = 1e-8, label = engine)
    # The score rows are re-formed from the kept visits with their strata.
    expect_equal(sandwich::sandwich(fit), vcov(fit), tolerance = 1e-10, label = engine)
  }
})

test_that("strata() on asynchronous visits: both engines agree, and risk sets stay within strata", {
  cohort <- small_cohort()
  s <- cohort$subjects
  v <- cohort$visits
  s$grp <- rep_len(c("a", "b"), nrow(s))
  f <- Surv(time, status) ~ biomarker + sex + strata(grp)
  fits <- lapply(c("windowed", "dense"), function(engine)
    list(cox = kee_cox(f, s, v, bandwidth = 1, control = tarvex_control(engine = engine)),
         additive = kee_additive(f, s, v, bandwidth = 1,
                                 control = tarvex_control(engine = engine))))
  for (m in c("cox", "additive")) {
    expect_equal(coef(fits[[1]][[m]]), coef(fits[[2]][[m]]), tolerance = 1e-10, label = m)
    expect_equal(vcov(fits[[1]][[m]]), vcov(fits[[2]][[m]]), tolerance = 1e-10, label = m)
  }
  # A copy of every subject in strata of its own doubles each stratum's
  # estimating function, so the root stays; were the risk sets to mix
  # strata, the fit would be the unstratified one, which differs.
  fit <- fits[[1]]$cox
  doubled <- kee_cox(f, rbind(s, transform(s, id = id + 1000, grp = paste0(grp, "2"))),
                     rbind(v, transform(v, id = id + 1000)), bandwidth = 1)
  expect_equal(coef(doubled), coef(fit), tolerance = 1e-10)
  unstratified <- kee_cox(Surv(time, status) ~ biomarker + sex, s, v, bandwidth = 1)
  expect_gt(max(abs(coef(unstratified) - coef(fit))), 1e-3)
})

test_that("a stratified fit's sums come per stratum from risk_set_sums_cpp", {
  t <- window_table("epanechnikov", FALSE)
  N <- length(t$surv_time)
  stratum <- as.integer(t$subject_id %% 2)
  beta <- c(0.3, -0.2)
  for (engine in c("windowed", "dense")) {
    args <- windowed_arguments(t, engine = engine)
    sums <- do.call(risk_set_sums_cpp, c(args, list(beta = beta, stratum = stratum)))
    for (s in 0:1) {
      # stratum s alone: its records only
      keep <- stratum == s
      alone <- do.call(risk_set_sums_cpp, c(windowed_arguments(
        t, engine = engine, cov_design = t$cov_design[keep, ], surv_time = t$surv_time[keep],
        event_indicator = t$event_indicator[keep], event_weight = t$event_weight[keep],
        obs_time = t$obs_time[keep], subject = rep(0L, sum(keep)), n_subject = 1L),
        list(beta = beta)))
      rows <- sums$stratum == s
      expect_equal(sums$time[rows], alone$time, label = engine)
      expect_equal(sums$dN[rows], alone$dN, tolerance = 1e-12, label = engine)
      expect_equal(sums$S0[rows], alone$S0, tolerance = 1e-12, label = engine)
      expect_equal(sums$S1[rows, ], alone$S1, tolerance = 1e-12, label = engine)
    }
  }
  args <- c(windowed_arguments(t), list(beta_start = c(0, 0), max_iter = 5L, tol = 1e-9))
  for (case in list(list(rep(0L, N - 1), "'stratum' has"),
                    list(replace(stratum, 4, -1L), "'stratum' holds -1 at position 4"),
                    list(replace(stratum, 2, NA), "'stratum' holds NA at position 2")))
    expect_error(do.call(cox_fit_cpp, c(args, list(stratum = case[[1]]))), case[[2]],
                 fixed = TRUE)
  # One stratum changes no bit.
  expect_identical(do.call(cox_fit_cpp, c(args, list(stratum = rep(0L, N)))),
                   do.call(cox_fit_cpp, args))
})

test_that("what strata() cannot do is an error", {
  cohort <- small_cohort()
  s <- cohort$subjects
  v <- cohort$visits
  s$grp <- rep_len(c("a", "b"), nrow(s))
  E <- function(expr, message) list(expr = substitute(expr), message = message)
  cases <- list(
    E(kee_cox(Surv(time, status) ~ biomarker + strata(nope), s, v, bandwidth = 1),
      "column 'nope' of strata() in 'formula' not found in 'data'"),
    E(kee_cox(Surv(time, status) ~ biomarker * strata(grp), s, v, bandwidth = 1),
      "strata() in 'formula' must be a term of its own"))
  for (case in cases) expect_error(eval(case$expr), case$message, fixed = TRUE)
  # A subject without a stratum is a missing value.
  s$grp[3] <- NA
  expect_identical(
    kee_cox(Surv(time, status) ~ biomarker + strata(grp), s, v, bandwidth = 1)$dropped[[1]], 1L)
  expect_error(kee_cox(Surv(time, status) ~ biomarker + strata(grp), s, v, bandwidth = 1,
                       na.action = na.fail),
               "column 'strata(grp)' of 'data' has missing values", fixed = TRUE)
})

test_that("a stratified fit has one curve and one baseline per stratum, coxph's with equal kernel weights", {
  cohort <- strata_cohort()
  d <- synchronous_frame(cohort)
  strata <- survival::strata
  ref <- survival::coxph(survival::Surv(time, status) ~ z + grp + strata(s), data = d,
                         ties = "breslow")
  fit <- kee_cox(Surv(time, status) ~ z + grp + strata(s), data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 2 * max(d$time), kernel = "uniform",
                 control = tarvex_control(tol = 1e-12))
  new <- data.frame(z = c(-1, 1.5), grp = c("a", "c"))
  ours <- survfit(fit, newdata = new)
  theirs <- survival::survfit(ref, newdata = new)
  expect_identical(names(ours$strata), names(theirs$strata))
  for (field in c("n", "strata", "time", "n.risk", "n.event", "surv", "cumhaz"))
    expect_equal(unclass(ours)[[field]], unclass(theirs)[[field]], tolerance = 1e-10,
                 ignore_attr = TRUE, label = field)
  # baseline_hazard(): stratum y's rows are its curve at z = 0, grp a.
  base <- baseline_hazard(fit)
  y <- base[base$strata == levels(fit$strata)[2], ]
  at_zero <- survival::survfit(ref, newdata = data.frame(z = 0, grp = "a"))[2]
  expect_equal(y$time, at_zero$time[at_zero$n.event > 0])
  expect_equal(y$cumhaz, at_zero$cumhaz[at_zero$n.event > 0], tolerance = 1e-10)
  # A stratum's baseline ends with its last follow-up, as its curve does.
  last <- as.vector(tapply(d$time, d$s, max))
  past <- baseline_hazard(fit, times = c(min(last), max(last)))
  expect_identical(is.na(past$cumhaz), past$time > last[as.integer(past$strata)])
  expect_false(anyNA(past$time))
  # The additive model's curves, per stratum as well.
  add <- kee_additive(Surv(time, status) ~ z + grp + strata(s), data = cohort$subjects,
                      visits = cohort$visits, bandwidth = 100, kernel = "uniform")
  curves <- survfit(add)
  expect_identical(names(curves$strata), levels(add$strata))
  expect_identical(sum(curves$strata), length(curves$time))
})

test_that("a covariate constant within every stratum is aliased with the strata's baselines, as coxph reports it", {
  cohort <- strata_cohort()
  d <- synchronous_frame(cohort)
  cohort$visits$sz <- as.numeric(factor(cohort$subjects$s))[match(cohort$visits$id,
                                                                  cohort$subjects$id)]
  d$sz <- as.numeric(factor(d$s))
  strata <- survival::strata
  ref <- survival::coxph(survival::Surv(time, status) ~ z + sz + strata(s), data = d,
                         ties = "breslow")
  fit <- kee_cox(Surv(time, status) ~ z + sz + strata(s), data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 2 * max(d$time), kernel = "uniform",
                 control = tarvex_control(tol = 1e-12))
  expect_true(is.na(coef(fit)[["sz"]]))
  expect_equal(coef(fit)[["z"]], coef(ref)[["z"]], tolerance = 1e-8)
  expect_true(fit$converged)
})
