# kee_cox() and kee_additive() from the data frames: reductions to the
# classical estimators, missing values, convergence and the kernel limit.
# Bad input: test-api-bad-input.R.

test_that("with equal kernel weights kee_cox() is the Breslow partial-likelihood fit", {
  cohort <- synchronous_cohort()
  tau <- max(cohort$subjects$time)
  fit <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 2 * tau, kernel = "uniform",
                 control = tarvex_control(tol = 1e-12))
  d <- synchronous_frame(cohort)
  ref <- survival::coxph(survival::Surv(time, status) ~ z + grp, data = d, ties = "breslow")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_identical(names(coef(fit)), c("z", "grpb", "grpc"))
  # The sandwich from the event terms of each subject, by hand: with one
  # record per subject W^-1 is n times coxph's model-based variance.
  X <- model.matrix(~ z + grp, d)[, -1]
  e <- drop(exp(X %*% coef(ref)))
  at_risk <- outer(d$time, d$time, "<=")          # row i: records at risk at T_i
  zbar <- (at_risk %*% (e * X)) / drop(at_risk %*% e)
  U <- d$status * (X - zbar)
  expect_equal(unname(vcov(fit)), unname(vcov(ref) %*% crossprod(U) %*% vcov(ref)),
               tolerance = 1e-7)
  expect_identical(c(fit$n, fit$nevent, fit$nvisit),
                   c(nrow(d), sum(d$status), nrow(d)))
  expect_true(fit$converged)
})

test_that("kee_additive() with equal weights approaches the Lin-Ying estimate as nodes grow", {
  cohort <- synchronous_cohort()
  d <- synchronous_frame(cohort)
  X <- model.matrix(~ z + grp, d)[, -1]
  # Lin-Ying: the risk set is constant between distinct follow-up times, so
  # the time integral of the at-risk covariance is an exact sum.
  cuts <- c(0, sort(unique(d$time)))
  A <- matrix(0, ncol(X), ncol(X))
  for (k in seq_len(length(cuts) - 1)) {
    risk <- d$time >= cuts[k + 1]
    Xc <- scale(X[risk, , drop = FALSE], scale = FALSE)
    A <- A + crossprod(Xc) * (cuts[k + 1] - cuts[k])
  }
  at_risk <- outer(d$time, d$time, "<=")
  zbar <- (at_risk %*% X) / rowSums(at_risk)
  b <- colSums(d$status * (X - zbar))
  lin_ying <- solve(A, b)
  err <- vapply(c(20, 80, 640), function(q) {
    fit <- kee_additive(Surv(time, status) ~ z + grp, data = cohort$subjects,
                        visits = cohort$visits, bandwidth = 100, kernel = "uniform",
                        nodes = q)
    max(abs(coef(fit) - lin_ying)) / max(abs(lin_ying))
  }, 0)
  expect_lt(err[3], err[1])
  expect_lt(err[3], 5e-3)
})

test_that("missing values are dropped, counted and printed; na.fail stops", {
  cohort <- small_cohort()
  s <- cohort$subjects
  v <- cohort$visits
  s$status[2] <- NA                 # subject 2: missing outcome
  s$sex[3] <- NA                    # subject 3: missing baseline covariate
  v$biomarker[c(1, 5)] <- NA        # two visits with a missing covariate
  only <- v$id == 4                 # subject 4 loses its only visits
  v$biomarker[only] <- NA
  expect_warning(
    fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = s, visits = v, bandwidth = 1),
    "1 subject without complete visits contributes no record")
  expect_identical(unname(fit$dropped)[1:3], c(2L, 2L + sum(only), 1L))
  expect_identical(fit$n, nrow(s) - 3L)
  # the same fit as on the tables cleaned by hand
  keep_s <- s[-(2:4), ]
  keep_v <- v[v$id %in% keep_s$id & !is.na(v$biomarker), ]
  ref <- kee_cox(Surv(time, status) ~ biomarker + sex, data = keep_s, visits = keep_v,
                 bandwidth = 1)
  expect_identical(coef(fit), coef(ref))
  expect_output(print(fit), "Dropped: 2 subjects with missing values; 14 visits with missing values; 1 subject without visits")
  expect_error(kee_cox(Surv(time, status) ~ biomarker + sex, data = s, visits = v,
                       bandwidth = 1, na.action = na.fail),
               "column 'status' of 'data' has missing values")
})

test_that("baseline covariates are carried to the visits by id and factors expand as in coxph", {
  cohort <- small_cohort(60)
  s <- cohort$subjects
  s$arm <- factor(rep(c("x", "y", "z"), length.out = nrow(s)))
  v <- cohort$visits
  fit <- kee_cox(Surv(time, status) ~ biomarker * arm, data = s, visits = v, bandwidth = 1)
  expect_identical(names(coef(fit)),
                   c("biomarker", "army", "armz", "biomarker:army", "biomarker:armz"))
  # a baseline column copied into the visits by hand gives the same fit
  v$arm <- s$arm[match(v$id, s$id)]
  ref <- kee_cox(Surv(time, status) ~ biomarker * arm, data = s[c("id", "time", "status")],
                 visits = v, bandwidth = 1)
  expect_identical(coef(fit), coef(ref))
})

test_that("non-convergence is a warning and a flag", {
  cohort <- small_cohort()
  expect_warning(
    fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort$subjects,
            visits = cohort$visits, bandwidth = 1, control = tarvex_control(max_iter = 1)),
    "did not converge in max_iter = 1 iterations")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 1L)
  expect_output(print(fit), "NOT CONVERGED: Newton steps did not converge in max_iter = 1 iterations")
})

test_that("a singular additive system is an R warning and a flag, with nothing on the console", {
  # 'flag' is 0 at every visit but one beyond every follow-up time and every
  # kernel window: not constant over the visits, but over every
  # kernel-weighted risk set, so the system is singular.
  cohort <- small_cohort()
  v <- transform(cohort$visits, flag = 0)
  late <- transform(v[1, ], time = max(cohort$subjects$time) + 50, flag = 1)
  v <- rbind(v, late)
  v <- v[order(v$id, v$time), ]
  warned <- character(0)
  said <- capture.output(fit <- withCallingHandlers(
    kee_additive(Surv(time, status) ~ biomarker + flag, cohort$subjects, v, bandwidth = 1),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), type = "message")
  expect_identical(said, character(0))
  expect_match(warned, "the additive-hazards system is singular", fixed = TRUE, all = FALSE)
  expect_false(fit$converged)
  expect_identical(fit$failure, "the additive-hazards system is singular")
})

test_that("a dense kernel over the limit is refused with the size it would need", {
  cohort <- small_cohort()
  expect_error(
    kee_cox(Surv(time, status) ~ biomarker, data = cohort$subjects, visits = cohort$visits,
            bandwidth = 1, control = tarvex_control(engine = "dense", kernel_limit = 1000)),
    "the dense kernel would need [0-9.]+ KB \\([0-9]+ event times x [0-9]+ visits\\)")
})

test_that("events without a visit inside the kernel window are counted", {
  s <- data.frame(id = 1:5, time = c(1, 2, 3, 4, 5), status = c(1, 1, 0, 1, 0))
  v <- data.frame(id = c(1, 2, 3, 3, 4, 4, 5, 5),
                  time = c(0.9, 0.2, 0.8, 3.9, 1.1, 3.8, 1, 4.1),
                  z = c(0.1, -0.2, 0.5, 0.4, -0.1, 0.3, 0.2, -0.4))
  # subject 2's only visit is 1.8 before its event: outside h = 0.5; two
  # events are left to carry the fit.
  expect_warning(fit <- kee_cox(Surv(time, status) ~ z, data = s, visits = v,
                                bandwidth = 0.5, kernel = "uniform"),
                 "only 2 effective subjects")
  expect_identical(fit$dropped[["events without a visit inside the kernel window"]], 1L)
  expect_output(print(fit), "1 event without a visit inside the kernel window")
})

test_that("kee_additive()'s sandwich equals the one formed by hand from the data frames", {
  cohort <- synchronous_cohort(40)
  d <- synchronous_frame(cohort)
  n <- nrow(d)
  X <- model.matrix(~ z + grp, d)[, -1]
  fit <- kee_additive(Surv(time, status) ~ z + grp, data = cohort$subjects,
                      visits = cohort$visits, bandwidth = 100, kernel = "uniform", nodes = 30)
  # Every weight is the same (uniform kernel, one visit at time 0), so it
  # cancels from the estimate and from A^-1 Sigma A^-T.
  tau <- max(d$time)
  gl <- tarvex:::gauss_legendre(30)
  t_q <- (gl$nodes + 1) * tau / 2
  c_q <- gl$weights * tau / 2
  at_node <- outer(t_q, d$time, "<=")                 # node q x subject k at risk
  zbar_q <- (at_node %*% X) / rowSums(at_node)
  # Each subject's share of A pairs its deviation from the risk-set mean with
  # its covariates measured from their mean over the visits.
  Xc <- sweep(X, 2, colMeans(X))
  M <- lapply(seq_len(n), function(k) {
    centred <- sweep(-zbar_q, 2, X[k,], "+") * (c_q * at_node[, k])
    crossprod(centred, matrix(Xc[k, ], length(t_q), ncol(X), byrow = TRUE))
  })
  A <- Reduce(`+`, M) / n
  at_event <- outer(d$time, d$time, "<=")
  U <- d$status * (X - (at_event %*% X) / rowSums(at_event))
  est <- solve(A, colSums(U) / n)
  r <- t(vapply(seq_len(n), function(k) U[k, ] - drop(M[[k]] %*% est), numeric(ncol(X))))
  V <- solve(A) %*% (crossprod(r) / n^2) %*% t(solve(A))
  expect_equal(unname(coef(fit)), unname(est), tolerance = 1e-10)
  expect_equal(unname(vcov(fit)), unname(V), tolerance = 1e-10)
  # The score residuals are the rows r, carrying the kernel weight 0.5 / 100.
  expect_equal(unname(residuals(fit, type = "score")) / (0.5 / 100), unname(r),
               tolerance = 1e-10)
})

test_that("estimates and standard errors do not depend on a covariate's origin", {
  s <- cohort_subjects[1:150, ]
  v <- cohort_visits[cohort_visits$id %in% s$id, ]
  f <- Surv(time, status) ~ biomarker + sex
  shifted_v <- transform(v, biomarker = biomarker + 2000)   # a calendar year, say
  shifted_s <- transform(s, sex = sex - 7)
  # exp(beta'Z) of kee_cox() would overflow at Z = 2000; the additive
  # sandwich would count a baseline hazard far outside the data.
  for (model in list(kee_cox, kee_additive)) {
    fit <- model(f, data = s, visits = v, bandwidth = 0.5)
    shifted <- model(f, data = shifted_s, visits = shifted_v, bandwidth = 0.5)
    expect_true(shifted$converged)
    expect_equal(coef(shifted), coef(fit), tolerance = 1e-8)
    expect_equal(vcov(shifted), vcov(fit), tolerance = 1e-8)
  }
})

test_that("a formula may use constants of its environment, as coxph's may", {
  cohort <- synchronous_cohort()
  d <- synchronous_frame(cohort)
  cut_off <- 0.3
  fit <- kee_cox(Surv(time, status) ~ I(z > cut_off) + grp, data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 100, kernel = "uniform")
  cox <- survival::coxph(survival::Surv(time, status) ~ I(z > cut_off) + grp, data = d,
                         ties = "breslow")
  expect_equal(unname(coef(fit)), unname(coef(cox)), tolerance = 1e-8)
})

test_that("score rows are named by subject id, also after subjects were dropped", {
  s <- cohort_subjects[1:60, ]
  s$sex[c(2, 5)] <- NA
  v <- cohort_visits[cohort_visits$id %in% s$id, ]
  fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = s, visits = v, bandwidth = 0.5)
  expect_identical(rownames(sandwich::estfun(fit)), as.character(s$id[-c(2, 5)]))
  expect_equal(sandwich::sandwich(fit), vcov(fit), tolerance = 1e-12)
})

test_that("terms the data cannot identify are NA, as in coxph; '- 1' changes nothing", {
  cohort <- synchronous_cohort()
  s <- cohort$subjects
  v <- cohort$visits
  v$z2 <- 2 * v$z                                       # aliased with z
  fit_args <- list(data = s, visits = v, bandwidth = 100, kernel = "uniform")
  fit <- do.call(kee_cox, c(list(Surv(time, status) ~ z + z2 + grp), fit_args))
  ref <- do.call(kee_cox, c(list(Surv(time, status) ~ z + grp), fit_args))
  expect_identical(names(coef(fit)), c("z", "z2", "grpb", "grpc"))
  expect_true(is.na(coef(fit)[["z2"]]))
  expect_identical(coef(fit)[-2], coef(ref))
  expect_identical(vcov(fit)[-2, -2], vcov(ref))
  expect_true(all(is.na(vcov(fit)[2, ])))
  expect_output(print(fit), "Not estimable (aliased with other terms): z2", fixed = TRUE)
  d <- synchronous_frame(cohort)
  d$z2 <- 2 * d$z
  cox <- survival::coxph(survival::Surv(time, status) ~ z + z2 + grp, data = d,
                         ties = "breslow")
  expect_equal(coef(fit), coef(cox), tolerance = 1e-8)  # coxph's NA in the same place
  # a formula without intercept still codes the factor with k - 1 columns
  no_int <- do.call(kee_cox, c(list(Surv(time, status) ~ grp - 1 + z), fit_args))
  expect_equal(coef(no_int)[names(coef(ref))], coef(ref), tolerance = 1e-12)
})

test_that("an infinite covariate is an error before any fitting", {
  cohort <- small_cohort()
  v <- cohort$visits
  v$biomarker[3] <- Inf
  expect_error(kee_cox(Surv(time, status) ~ biomarker, data = cohort$subjects, visits = v,
                       bandwidth = 1),
               "covariate 'biomarker' has 1 infinite value in 'visits'; expected finite numbers")
})
