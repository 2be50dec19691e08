# survfit() and baseline_hazard(): the kernel-weighted Breslow, Lin-Ying and
# sieve baselines against survival's curves, hand-computed baselines and the
# Poisson glm, with their delta-method standard errors.

test_that("with equal weights survfit(kee_cox) is survfit of coxph(ties = 'breslow')", {
  cohort <- synchronous_cohort()
  d <- synchronous_frame(cohort)
  tau <- max(d$time)
  fit <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 2 * tau, kernel = "uniform",
                 control = tarvex_control(tol = 1e-12))
  ref <- survival::coxph(survival::Surv(time, status) ~ z + grp, data = d, ties = "breslow")
  new <- data.frame(z = c(-1, 0, 1.5), grp = c("a", "b", "c"))
  for (newdata in list(new, NULL)) {
    ours <- survfit(fit, newdata = newdata)
    theirs <- if (is.null(newdata)) survival::survfit(ref) else survival::survfit(ref, newdata)
    for (field in c("time", "n.risk", "n.event", "n.censor", "surv", "cumhaz"))
      expect_equal(unclass(ours)[[field]], unclass(theirs)[[field]], tolerance = 1e-10,
                   ignore_attr = TRUE, label = field)
  }
  # The delta method with coxph's variance in place of the sandwich gives
  # coxph's standard errors: the baseline's own term and h' V h both agree.
  curves <- survfit(fit, newdata = new)
  with_model_var <- fit
  with_model_var$var <- vcov(ref)
  expect_equal(survfit(with_model_var, newdata = new)$std.err,
               survival::survfit(ref, newdata = new)$std.err, tolerance = 1e-10,
               ignore_attr = TRUE)
  # With the sandwich the limits are S exp(-/+ 1.96 se), as survival forms them.
  expect_equal(curves$lower, curves$surv * exp(-qnorm(0.975) * curves$std.err))
  expect_s3_class(curves, "survfit")
  expect_identical(dim(curves$surv), c(length(curves$time), 3L))
  s <- summary(curves, times = c(0.5, 1, 2))
  expect_equal(s$surv[2, ], curves$surv[max(which(curves$time <= 1)), ], ignore_attr = TRUE)
  expect_output(print(curves), "events median")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(curves, conf.int = TRUE, col = 1:3))
  expect_identical(dim(curves[2]$surv), NULL)
})

test_that("kee_additive()'s baseline is the Lin-Ying estimator derived by hand", {
  cohort <- synchronous_cohort(40)
  d <- synchronous_frame(cohort)
  fit <- kee_additive(Surv(time, status) ~ z + grp, data = cohort$subjects,
                      visits = cohort$visits, bandwidth = 100, kernel = "uniform", nodes = 30)
  beta <- coef(fit)
  X <- model.matrix(~ z + grp, d)[, -1]
  z <- c(z = 0.5, grpb = 0, grpc = 1)
  # Equal weights: jumps d(u) / Y(u), and the risk set, hence the mean
  # covariate, constant between consecutive follow-up times.
  by_hand <- function(t) {
    events <- sort(unique(d$time[d$status == 1 & d$time <= t]))
    Y <- vapply(events, function(u) sum(d$time >= u), 1)
    dN <- vapply(events, function(u) sum(d$time == u & d$status == 1), 1)
    cuts <- c(0, sort(unique(d$time)))
    lo <- cuts[cuts < t]
    hi <- pmin(c(cuts[-1], Inf)[seq_along(lo)], t)
    integral <- colSums(t(vapply(seq_along(lo), function(k)
      colMeans(X[d$time >= hi[k], , drop = FALSE]), numeric(3))) * (hi - lo))
    h <- z * t - integral
    c(cumhaz = sum(dN / Y) - sum(beta * integral) + sum(beta * z) * t,
      se = sqrt(sum(dN / Y^2) + drop(h %*% vcov(fit) %*% h)))
  }
  times <- c(0.3, 1, 2.25)
  ours <- baseline_hazard(fit, times = times, newdata = data.frame(z = 0.5, grp = "c"))
  hand <- vapply(times, by_hand, numeric(2))
  expect_equal(ours$cumhaz, hand["cumhaz", ], tolerance = 1e-10)
  expect_equal(ours$std.err, hand["se", ], tolerance = 1e-10)
  expect_equal(ours$conf.high, ours$cumhaz + qnorm(0.975) * ours$std.err)
  # survfit() reports the same cumulative hazard where the curve steps.
  curve <- survfit(fit, newdata = data.frame(z = 0.5, grp = "c"))
  k <- vapply(times, function(t) max(which(curve$time <= t)), 1L)
  expect_equal(curve$cumhaz[k], vapply(curve$time[k], function(t) by_hand(t)[["cumhaz"]], 1),
               tolerance = 1e-10)
})

test_that("an additive curve whose cumulative hazard falls below 0 is warned about", {
  cohort <- synchronous_cohort(40)
  fit <- kee_additive(Surv(time, status) ~ z + grp, data = cohort$subjects,
                      visits = cohort$visits, bandwidth = 100, kernel = "uniform")
  low <- data.frame(z = -50 * sign(coef(fit)[["z"]]), grp = "a")
  expect_warning(survfit(fit, newdata = rbind(data.frame(z = 0, grp = "a"), low)),
                 "cumulative hazard of curve 2 falls below 0")
})

test_that("tarvex() with df = 1 and a flat kernel gives the Poisson glm's exponential curves", {
  skip_if_not_installed("sandwich")
  d <- exponential_cohort()
  h <- 2 * max(d$subjects$time)
  fit <- tarvex(Surv(time, status) ~ x, d$subjects, d$visits, df = 1, bandwidth = h,
                kernel = "uniform", nodes = 20)
  y <- d$subjects$status
  x <- d$visits$x
  exposure <- quadrature_exposure(d$subjects$time, 20)
  on_nodes <- glm(y ~ x + offset(log(exposure)), family = poisson,
                  control = glm.control(epsilon = 1e-14, maxit = 100))
  exact <- glm(y ~ x + offset(log(d$subjects$time)), family = poisson)
  new <- data.frame(x = c(0.1, 0.9))
  curves <- survfit(fit, newdata = new)
  rate <- function(g) exp(coef(g)[[1]] + coef(g)[[2]] * new$x)
  # The fit is the glm with the quadrature's time at risk as exposure: its
  # curves are exp(-t rate) exactly; against exact times, to quadrature error.
  expect_equal(curves$surv, exp(-outer(curves$time, rate(on_nodes))), tolerance = 1e-7,
               ignore_attr = TRUE)
  expect_lt(max(abs(curves$surv - exp(-outer(curves$time, rate(exact))))), 5e-3)
  # The sandwich of (beta, gamma) is the glm's HC0 sandwich, so the standard
  # error of Lambda(t | x) = t rate is Lambda se(log rate).
  V <- sandwich::vcovHC(on_nodes, type = "HC0")
  Xn <- cbind(1, new$x)
  se_log_rate <- sqrt(rowSums((Xn %*% V) * Xn))
  expect_equal(curves$std.err, curves$cumhaz * rep(se_log_rate, each = length(curves$time)),
               tolerance = 1e-6, ignore_attr = TRUE)
  base <- baseline_hazard(fit, times = c(0, 1, 2))
  expect_equal(base$cumhaz, c(0, 1, 2) * exp(fit$sieve$gamma), tolerance = 1e-12)
  expect_equal(base$std.err, base$cumhaz * sqrt(V[1, 1]), tolerance = 1e-6)
})

test_that("the sieve sandwich with strata and subject weights is the Poisson glm's HC0", {
  # df = 1, one visit at 0 and a flat kernel wider than follow-up: each
  # stratum's baseline is a constant rate, and the likelihood is the Poisson
  # glm with a rate per stratum and the quadrature's time at risk as
  # exposure. A subject weight is the glm's prior weight; both sandwiches
  # sum w^2 times a subject's squared score.
  skip_if_not_installed("sandwich")
  d <- exponential_cohort(120)
  d$subjects$g <- rep(c("a", "b"), length.out = nrow(d$subjects))
  d$subjects$w <- rep(c(1, 3, 2), length.out = nrow(d$subjects))
  h <- 2 * max(d$subjects$time)
  exposure <- quadrature_exposure(d$subjects$time, 20)
  glm_data <- data.frame(y = d$subjects$status, x = d$visits$x, g = d$subjects$g,
                         w = d$subjects$w, exposure = exposure)
  for (weighted in c(FALSE, TRUE)) {
    fit <- if (weighted)
      tarvex(Surv(time, status) ~ x + strata(g), d$subjects, d$visits, df = 1, bandwidth = h,
             kernel = "uniform", nodes = 20, weights = w)
    else
      tarvex(Surv(time, status) ~ x + strata(g), d$subjects, d$visits, df = 1, bandwidth = h,
             kernel = "uniform", nodes = 20)
    pois <- glm(y ~ 0 + g + x + offset(log(exposure)), family = poisson, data = glm_data,
                weights = if (weighted) w else NULL,
                control = glm.control(epsilon = 1e-14, maxit = 100))
    label <- if (weighted) "weighted" else "unweighted"
    expect_equal(unname(c(coef(fit), fit$sieve$gamma)), unname(coef(pois)[c(3, 1, 2)]),
                 tolerance = 1e-6, label = label)
    V <- sandwich::vcovHC(pois, type = "HC0")[c(3, 1, 2), c(3, 1, 2)]
    expect_equal(unname(sieve_variance(fit)), unname(V), tolerance = 1e-5, label = label)
  }
})

test_that("baseline_hazard() serves every hazard model at stated covariate values", {
  d <- cohort_slice(150)
  fits <- list(
    kee_cox = kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = 0.5),
    kee_additive = kee_additive(cohort_formula, d$subjects, d$visits, bandwidth = 0.5),
    tarvex = tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1, df = 4,
                    one_sided = TRUE))
  at <- data.frame(biomarker = 0.5, sex = 1)
  for (name in names(fits)) {
    fit <- fits[[name]]
    zero <- baseline_hazard(fit, times = c(1, 3))
    shifted <- baseline_hazard(fit, times = c(1, 3), newdata = at)
    lp <- sum(coef(fit) * c(0.5, 1))
    # Cox-type fits scale the baseline by exp(beta'z); the additive model
    # adds beta'z t.
    expected <- switch(name, kee_additive = zero$cumhaz + lp * c(1, 3),
                       zero$cumhaz * exp(lp))
    expect_equal(shifted$cumhaz, expected, tolerance = 1e-6, label = name)
    expect_true(all(shifted$std.err > 0), label = name)
    # survfit()'s steps, read by survival's summary(), are the same baseline.
    if (name == "kee_cox")
      expect_equal(summary(survfit(fit, newdata = at), times = c(1, 3))$cumhaz,
                   shifted$cumhaz, tolerance = 1e-10, label = name)
  }
  expect_identical(baseline_hazard(fits$kee_cox)$time,
                   sort(unique(d$subjects$time[d$subjects$status == 1])))
  expect_identical(names(baseline_hazard(fits$kee_cox)),
                   c("time", "cumhaz", "std.err", "conf.low", "conf.high"))
  cases <- list(
    list(quote(baseline_hazard(fits$kee_cox, times = 7)), "'times' must be numbers in \\[0, 5\\]"),
    list(quote(baseline_hazard(fits$kee_cox, newdata = rbind(at, at))),
         "'newdata' must be a data frame with one row"),
    list(quote(baseline_hazard(fits$kee_cox, level = 95)), "'level' must be one number between 0 and 1"),
    list(quote(baseline_hazard(async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3))),
         "baseline_hazard\\(\\) needs a hazard model"),
    list(quote(survfit(async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3))),
         "survfit\\(\\) needs a hazard model"),
    list(quote(survfit(fits$kee_cox, conf.type = "arcsin")), "'conf.type' must be"),
    list(quote(survfit(fits$kee_cox, newdata = data.frame(biomarker = 1))),
         "column 'sex' of 'formula' not found in 'newdata'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})

test_that("the sieve baseline of a two-sided kernel is flagged when visits end with follow-up", {
  # Visits stop at the end of follow-up: an event's window holds only
  # earlier visits, a time at risk's holds later ones too.
  d <- cohort_slice(150)
  two <- tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1, df = 4)
  one <- tarvex(cohort_formula, d$subjects, d$visits, bandwidth = 1, df = 4, one_sided = TRUE)
  message <- "of the kernel weight in the risk sets at the event times comes from visits after"
  expect_warning(baseline_hazard(two, times = 1), message)
  expect_warning(survfit(two), message)
  expect_silent(baseline_hazard(one, times = 1))
  # The estimating equations' baselines count past visits on both sides.
  cox <- kee_cox(cohort_formula, d$subjects, d$visits, bandwidth = 1)
  expect_silent(baseline_hazard(cox, times = 1))
})

test_that("the kernel-weighted Breslow baseline counts past visits on both sides, by hand", {
  # Uniform kernel, h = 1: every visit within 1 of a time weighs 0.5. Subject
  # 1 is seen again after its event, subject 3 before and after t = 2.
  s <- data.frame(id = 1:4, time = c(2, 3, 4, 3.5), status = c(1, 1, 0, 1))
  v <- data.frame(id = c(1, 1, 2, 2, 3, 3, 3, 4, 4),
                  time = c(1.5, 2.5, 1.2, 2.8, 1.9, 2.6, 3.7, 2.9, 3.4),
                  z = c(0.2, 0.4, -0.3, 0.1, 0.8, 0.5, 0.6, -0.2, 0.0))
  expect_warning(fit <- kee_cox(Surv(time, status) ~ z, data = s, visits = v,
                                bandwidth = 1, kernel = "uniform"),
                 "effective subjects")
  b <- coef(fit)[["z"]]
  increment <- function(u) {
    event_visits <- v$id %in% s$id[s$time == u & s$status == 1] & v$time <= u &
      u - v$time <= 1
    at_risk <- v$id %in% s$id[s$time >= u] & v$time <= u & u - v$time <= 1
    sum(0.5 * event_visits) / sum(0.5 * exp(b * v$z[at_risk]))
  }
  expected <- cumsum(vapply(c(2, 3, 3.5), increment, 1))
  expect_equal(baseline_hazard(fit, times = c(2, 3, 3.5))$cumhaz, expected, tolerance = 1e-12)
})
