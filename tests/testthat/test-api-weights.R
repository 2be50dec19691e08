# Subject weights in kee_cox() and kee_additive(): the weighted Breslow fit
# of coxph with its weighted sandwich, and whole-number weights as copies of
# subjects on asynchronous data, on both risk-set engines.

test_that("with equal kernel weights kee_cox(weights = ) is coxph(weights = ) and its sandwich weighs each subject's row", {
  cohort <- synchronous_cohort()
  set.seed(5)
  cohort$subjects$w <- runif(nrow(cohort$subjects), 0.2, 3)
  d <- synchronous_frame(cohort)
  tau <- max(d$time)
  ref <- survival::coxph(survival::Surv(time, status) ~ z + grp, data = d, weights = w,
                         ties = "breslow", robust = TRUE, cluster = id)
  # By hand: risk sets weighted by w exp(x'beta), subject i's event term
  # U_i = status_i (x_i - zbar(T_i)), its compensator
  # C_i = sum over events k with T_k <= T_i of w_k e_i (x_i - zbar(T_k)) / S0(T_k).
  X <- model.matrix(~ z + grp, d)[, -1]
  e <- drop(exp(X %*% coef(ref)))
  at_risk <- outer(d$time, d$time, "<=")             # row k: records at risk at T_k
  S0 <- drop(at_risk %*% (d$w * e))
  zbar <- (at_risk %*% (d$w * e * X)) / S0
  U <- d$status * (X - zbar)
  C <- t(vapply(seq_len(nrow(d)), function(i) {
    k <- d$status == 1 & d$time <= d$time[i]
    colSums(d$w[k] * e[i] / S0[k] * sweep(-zbar[k, , drop = FALSE], 2L, X[i, ], "+"))
  }, numeric(ncol(X))))
  V <- ref$naive.var
  # coxph's weighted robust variance is V (sum w_i^2 (U_i - C_i)(U_i - C_i)') V:
  # the hand-made pieces are coxph's.
  expect_equal(V %*% crossprod(d$w * (U - C)) %*% V, ref$var, tolerance = 1e-8,
               ignore_attr = TRUE)
  new <- data.frame(z = c(-1, 0, 1.5), grp = c("a", "b", "c"))
  for (engine in c("windowed", "dense")) {
    fit <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects,
                   visits = cohort$visits, bandwidth = 2 * tau, kernel = "uniform",
                   weights = w, control = tarvex_control(tol = 1e-12, engine = engine))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = engine)
    # kee_cox's rows leave out the compensator and carry the same weight.
    expect_equal(unname(vcov(fit)), unname(V %*% crossprod(d$w * U) %*% V),
                 tolerance = 1e-8, label = engine)
    expect_identical(weights(fit), d$w[order(d$id)])
    # The weighted Breslow baseline: the curves of coxph(weights = ).
    ours <- survfit(fit, newdata = new)
    theirs <- survival::survfit(ref, newdata = new)
    for (field in c("time", "n.risk", "n.event", "n.censor", "surv", "cumhaz"))
      expect_equal(unclass(ours)[[field]], unclass(theirs)[[field]], tolerance = 1e-10,
                   ignore_attr = TRUE, label = paste(engine, field))
  }
  # The default curve is taken at the weighted means of the covariates, as coxph's.
  one <- kee_cox(Surv(time, status) ~ z, data = cohort$subjects, visits = cohort$visits,
                 bandwidth = 2 * tau, kernel = "uniform", weights = w,
                 control = tarvex_control(tol = 1e-12))
  ref_one <- survival::coxph(survival::Surv(time, status) ~ z, data = d, weights = w,
                             ties = "breslow")
  expect_equal(survfit(one)$surv, survival::survfit(ref_one)$surv, tolerance = 1e-8)
})

test_that("a whole-number weight counts as that many copies of the subject", {
  cohort <- small_cohort()
  s <- cohort$subjects
  v <- cohort$visits
  s$w <- rep_len(c(1, 3, 2), nrow(s))
  # Copy k of subject i gets id 1000 k + i, with i's visits.
  copies <- do.call(rbind, lapply(seq_len(3), function(k) {
    keep <- s$w >= k
    list(s = transform(s[keep, ], id = 1000 * k + id),
         v = transform(v[v$id %in% s$id[keep], ], id = 1000 * k + id))
  }))
  s_copies <- do.call(rbind, copies[, "s"])
  v_copies <- do.call(rbind, copies[, "v"])
  f <- Surv(time, status) ~ biomarker + sex
  for (engine in c("windowed", "dense")) {
    control <- tarvex_control(tol = 1e-12, engine = engine)
    for (model in list(kee_cox, kee_additive)) {
      fit <- model(f, data = s, visits = v, bandwidth = 1, weights = w, control = control)
      copied <- model(f, data = s_copies, visits = v_copies, bandwidth = 1, control = control)
      label <- paste(class(fit)[1], engine)
      expect_equal(coef(fit), coef(copied), tolerance = 1e-10, label = label)
      # Subject i's weighted row is w_i times the row of each of its copies.
      rows <- sandwich::estfun(fit)
      copy_rows <- sandwich::estfun(copied)[as.character(1000 + as.integer(rownames(rows))), ]
      expect_equal(unname(rows), unname(s$w[match(rownames(rows), s$id)] * copy_rows),
                   tolerance = 1e-10, label = label)
      expect_equal(baseline_hazard(fit)$hazard, baseline_hazard(copied)$hazard,
                   tolerance = 1e-10, label = label)
    }
  }
  expect_output(print(fit), "Weights: subject weights from 1 to 3", fixed = TRUE)
})

test_that("the compiled fits check the record weights", {
  t <- window_table("epanechnikov", FALSE)
  args <- c(windowed_arguments(t), list(beta_start = c(0, 0), max_iter = 5L, tol = 1e-9))
  N <- length(args$surv_time)
  bad <- list(list(rep(1, N - 1), "'record_weight' has"),
              list(replace(rep(1, N), 3, -1), "'record_weight' holds -1 at position 3"),
              list(replace(rep(1, N), 2, NaN), "'record_weight' holds nan at position 2"))
  for (case in bad)
    expect_error(do.call(cox_fit_cpp, c(args, list(record_weight = case[[1]]))), case[[2]],
                 fixed = TRUE)
  # Weights of 1 change no bit.
  expect_identical(do.call(cox_fit_cpp, c(args, list(record_weight = rep(1, N)))),
                   do.call(cox_fit_cpp, args))
})
