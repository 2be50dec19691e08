# predict(), model.frame(), model.matrix() and augment(): new data coded as
# the fit coded its visits, checked against coxph, glm and hand products.

test_that("hazard fits predict lp and risk as coxph(reference = 'zero') does", {
  cohort <- synchronous_cohort()
  d <- synchronous_frame(cohort)
  fit <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 100, kernel = "uniform",
                 control = tarvex_control(tol = 1e-12))
  ref <- survival::coxph(survival::Surv(time, status) ~ z + grp, data = d, ties = "breslow")
  # A factor given as character, its levels in another order than the fit's.
  new <- data.frame(z = c(0.3, -1, 2), grp = c("c", "a", "b"), row.names = c("u", "v", "w"))
  for (type in c("lp", "risk")) {
    ours <- predict(fit, new, type = type, se.fit = TRUE)
    theirs <- predict(ref, new, type = type, se.fit = TRUE, reference = "zero")
    expect_equal(ours$fit, theirs$fit, tolerance = 1e-8, label = type)
    expect_identical(names(ours$se.fit), c("u", "v", "w"))
    X <- model.matrix(~ z + grp, transform(new, grp = factor(grp, c("a", "b", "c"))))[, -1]
    se_lp <- sqrt(diag(X %*% vcov(fit) %*% t(X)))
    expect_equal(unname(ours$se.fit), unname(if (type == "lp") se_lp else ours$fit * se_lp),
                 tolerance = 1e-10, label = type)
  }
  # Without newdata: the visits the fit used, through model.matrix().
  expect_equal(predict(fit), drop(model.matrix(fit) %*% coef(fit)), tolerance = 1e-14)
  expect_equal(augment(fit, newdata = new)$.fitted, unname(predict(fit, new)))
  expect_identical(names(augment(fit)), c(names(model.frame(fit)), ".fitted", ".se.fit"))
})

test_that("the frame and design a hazard fit keeps are its visits, in the user's units", {
  s <- cohort_subjects[1:80, ]
  s$arm <- factor(rep(c("x", "y", "z"), length.out = 80))
  v <- cohort_visits[cohort_visits$id %in% s$id, ]
  v$biomarker[c(2, 9)] <- NA
  f <- Surv(time, status) ~ splines::ns(biomarker, df = 2) + arm + I(biomarker > 0):sex
  fit <- kee_cox(f, data = s, visits = v, bandwidth = 0.5)
  mf <- model.frame(fit)
  kept <- v[!is.na(v$biomarker), ]
  expect_identical(nrow(mf), fit$nvisit)
  expect_identical(names(mf)[c(1, ncol(mf) - 1, ncol(mf))],
                   c("Surv(time, status)", "(id)", "(time)"))
  expect_identical(mf[["(id)"]], kept$id)
  expect_identical(mf[["(time)"]], kept$time)
  expect_identical(unname(mf[[1]][, "time"]), s$time[match(kept$id, s$id)])
  expect_identical(colnames(model.matrix(fit)), names(coef(fit)))
  expect_identical(fit$assign, c(1L, 1L, 2L, 2L, 3L, 3L))
  # New rows are coded with the fit's knots and levels: predicting the kept
  # visits from the raw tables reproduces the fit's own design.
  raw <- cbind(kept, s[match(kept$id, s$id), c("sex", "arm")])
  expect_equal(predict(fit, raw), predict(fit), tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(predict(fit, raw[5, ]), predict(fit)[5], ignore_attr = TRUE)
  # An NA covariate gives an NA prediction, not a dropped row.
  expect_identical(unname(is.na(predict(fit, cbind(v[1:3, ], sex = 1, arm = "x")))),
                   c(FALSE, TRUE, FALSE))
  # Shifting a covariate shifts the design, not the fit.
  shifted <- kee_cox(Surv(time, status) ~ biomarker + sex, data = s,
                     visits = transform(v, biomarker = biomarker + 2000), bandwidth = 0.5)
  plain <- kee_cox(Surv(time, status) ~ biomarker + sex, data = s, visits = v, bandwidth = 0.5)
  expect_equal(model.matrix(shifted)[, "biomarker"], model.matrix(plain)[, "biomarker"] + 2000)
  expect_equal(diff(predict(shifted, data.frame(biomarker = 2000 + 0:1, sex = 0))),
               diff(predict(plain, data.frame(biomarker = 0:1, sex = 0))), tolerance = 1e-8,
               ignore_attr = TRUE)
})

test_that("async_glm() predicts link and response as glm does", {
  d <- panel_fixture("binomial", synchronous = TRUE)
  fit <- async_glm(y ~ x + g, d$responses, d$visits, family = binomial, bandwidth = 1e-3)
  sync <- merge(d$responses, d$visits, by = c("id", "time"))
  ref <- glm(y ~ x + g, family = binomial, data = sync)
  new <- data.frame(x = c(-1, 0.5), g = c("b", "a"))
  link <- predict(fit, new, se.fit = TRUE)
  response <- predict(fit, new, type = "response", se.fit = TRUE)
  expect_equal(link$fit, predict(ref, new), tolerance = 1e-7)
  expect_equal(response$fit, predict(ref, new, type = "response"), tolerance = 1e-7)
  expect_equal(response$se.fit, binomial()$mu.eta(link$fit) * link$se.fit)
  expect_equal(predict(fit), drop(model.matrix(fit) %*% coef(fit)))
  mf <- model.frame(fit)
  expect_identical(names(mf), c("x", "g", "(id)", "(time)"))
  expect_identical(colnames(model.matrix(fit)), names(coef(fit)))
})

test_that("a time-varying fit predicts at its fitted times", {
  d <- panel_fixture("poisson", n = 60, seed = 3)
  at <- c(0.2, 0.5, 0.9)
  expect_warning(fit <- async_glm(y ~ x, d$responses, d$visits, family = poisson,
                                  bandwidth = 0.3, at = at),
                 "effective subjects")
  new <- data.frame(x = c(0, 1, 2))
  every <- predict(fit, new, type = "response", se.fit = TRUE)
  expect_identical(dim(every$fit), c(3L, 3L))
  expect_identical(colnames(every$fit), format(at))
  by_hand <- exp(cbind(1, new$x) %*% t(coef(fit)))
  expect_equal(every$fit, by_hand, ignore_attr = TRUE)
  own <- predict(fit, transform(new, time = c(0.9, 0.2, 0.5)), se.fit = TRUE)
  expect_equal(own$fit, log(c(by_hand[1, 3], by_hand[2, 1], by_hand[3, 2])),
               ignore_attr = TRUE)
  V <- fit$var[, , "0.9"]
  expect_equal(own$se.fit[[1]], sqrt(V[1, 1]))
  expect_equal(augment(fit, newdata = transform(new, time = 0.5))$.fitted,
               log(by_hand[, 2]))
  expect_error(predict(fit, transform(new, time = 0.3)),
               "column 'time' of 'newdata' has time 0.3 at which the coefficients were not estimated")
  expect_error(augment(fit, newdata = new), "give 'newdata' a column 'time'")
})

test_that("bad newdata and types are errors naming what is wrong", {
  cohort <- synchronous_cohort()
  fit <- kee_cox(Surv(time, status) ~ z + grp, data = cohort$subjects,
                 visits = cohort$visits, bandwidth = 100, kernel = "uniform")
  additive <- kee_additive(Surv(time, status) ~ z + grp, data = cohort$subjects,
                           visits = cohort$visits, bandwidth = 100, kernel = "uniform")
  cases <- list(
    list(quote(predict(fit, data.frame(z = 1))), "column 'grp' of 'formula' not found in 'newdata'"),
    list(quote(predict(fit, data.frame(z = 1, grp = "d"))),
         "column 'grp' of 'newdata' has level 'd', not seen in the fit (levels a, b, c)"),
    list(quote(predict(fit, list(z = 1, grp = "a"))), "'newdata' must be a data frame"),
    list(quote(predict(fit, type = "link")), "'type' must be \"lp\" or \"risk\"; got \"link\""),
    list(quote(predict(fit, se.fit = NA)), "'se.fit' must be TRUE or FALSE"),
    list(quote(predict(additive, type = "risk")),
         "type = \"risk\" is the hazard ratio exp(lp) of a Cox model"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})
