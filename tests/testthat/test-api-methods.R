# The shared methods of fitted models.

test_that("coef, vcov, confint, summary, tidy and glance agree with each other", {
  fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
                 visits = cohort_visits, bandwidth = 0.5)
  se <- sqrt(diag(vcov(fit)))
  expect_identical(names(se), names(coef(fit)))
  expect_true(isSymmetric(vcov(fit)))
  ci <- confint(fit, level = 0.9)
  expect_equal(unname(ci), unname(coef(fit) + outer(se, qnorm(c(0.05, 0.95)))))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_identical(rownames(confint(fit, "sex")), "sex")
  td <- tidy(fit, conf.int = TRUE)
  expect_identical(names(td), c("term", "estimate", "std.error", "statistic", "p.value",
                                "conf.low", "conf.high"))
  expect_equal(td$p.value, 2 * pnorm(-abs(coef(fit) / se)), ignore_attr = TRUE)
  expect_equal(tidy(fit, exponentiate = TRUE)$estimate, unname(exp(coef(fit))))
  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$nobs, nobs(fit))
  expect_identical(c(gl$nevent, gl$nvisit), c(sum(cohort_subjects$status), nrow(cohort_visits)))
  expect_identical(summary(fit)$table, tidy(fit, conf.int = TRUE))
  # sandwich's estfun and bread rebuild the same variance
  expect_equal(sandwich::sandwich(fit), vcov(fit))
  out <- capture.output(print(fit))
  counts <- sprintf("n = 500 subjects, %s visits, %d events",
                    format(nrow(cohort_visits), big.mark = ","), sum(cohort_subjects$status))
  expect_match(out, counts, all = FALSE, fixed = TRUE)
  expect_match(out, "exp(coef)", all = FALSE, fixed = TRUE)
  expect_output(print(summary(fit)), "Ratios \\(exp\\) with 95% confidence limits")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
})

test_that("coefficient plots fit their labels and draw ratios on a log axis", {
  fit <- kee_cox(Surv(time, status) ~ log(abs(biomarker) + 1) + sex, data = cohort_subjects,
                 visits = cohort_visits, bandwidth = 0.5)
  pdf(NULL)
  on.exit(dev.off())
  before <- par("mar")
  expect_silent(plot(fit, exponentiate = TRUE))
  expect_true(par("xlog"))
  expect_identical(par("mar"), before)
  # The left margin grows with the longest label.
  expect_gt(label_margin("log(abs(biomarker) + 1)")[2], label_margin("sex")[2] + 5)
  expect_error(plot(fit, exponentiate = "yes"), "'exponentiate' must be TRUE or FALSE")
  tv <- async_glm(y ~ x, panel_responses, panel_visits, family = "gaussian", bandwidth = 0.4,
                  at = c(0.5, 1, 1.5))
  expect_silent(plot(tv, exponentiate = TRUE))
})
