# No fit depends on where a covariate's origin lies or on its unit: the
# hazard models standardise their design columns and map every result back.

# The value of `expr` with the messages of the warnings it gave.
with_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

test_that("a shift of 2000 and a rescaling by 10 of a covariate give the same fit", {
  d <- cohort_slice(150)
  fitters <- list(
    kee_cox = function(v) kee_cox(cohort_formula, d$subjects, v, bandwidth = 1),
    # The dense engine's sums lost digits far from zero before the design
    # was standardised.
    "kee_cox, dense engine" = function(v) kee_cox(cohort_formula, d$subjects, v, bandwidth = 1,
                                                  control = tarvex_control(engine = "dense")),
    kee_additive = function(v) kee_additive(cohort_formula, d$subjects, v, bandwidth = 1,
                                            nodes = 20))
  for (r in c(0, 0.5, 1)) for (method in c("slsqp", "barrier"))
    fitters[[sprintf("tarvex r = %s, %s", r, method)]] <- local({
      r <- r
      method <- method
      function(v) tarvex(cohort_formula, d$subjects, v, r = r, method = method,
                         bandwidth = 1, nodes = 20)
    })
  unit <- c(biomarker = 10, sex = 1)
  for (name in names(fitters)) {
    # The standardised designs agree to rounding; SLSQP at r != 0 moves
    # along constraints that amplify rounding to its own tolerance.
    tol <- if (grepl("r = (0.5|1), slsqp", name)) 1e-4 else 1e-6
    fit <- with_warnings(fitters[[name]](d$visits))
    shifted <- with_warnings(fitters[[name]](transform(d$visits, biomarker = biomarker + 2000)))
    rescaled <- with_warnings(fitters[[name]](transform(d$visits, biomarker = biomarker * 10)))
    # The same warnings (a floored term, an NA standard error) or none; SLSQP
    # at r != 0 may floor a term more or less.
    same <- function(w) if (tol > 1e-6) gsub("[0-9]+ of", "", w) else w
    expect_identical(same(shifted$warnings), same(fit$warnings), label = name)
    expect_identical(same(rescaled$warnings), same(fit$warnings), label = name)
    fit <- fit$value
    shifted <- shifted$value
    rescaled <- rescaled$value
    expect_equal(coef(shifted), coef(fit), tolerance = tol, label = name)
    expect_equal(vcov(shifted), vcov(fit), tolerance = 10 * tol, label = name)
    expect_equal(coef(rescaled) * unit, coef(fit), tolerance = tol, label = name)
    expect_equal(vcov(rescaled) * outer(unit, unit), vcov(fit), tolerance = 10 * tol,
                 label = name)
    expect_identical(shifted$centring$centre[["biomarker"]] - fit$centring$centre[["biomarker"]] > 1999,
                     TRUE, label = name)
    if (inherits(fit, "tarvex")) {
      expect_equal(shifted$logLik, fit$logLik, tolerance = 1e-9, label = name)
      expect_equal(rescaled$logLik, fit$logLik, tolerance = 1e-9, label = name)
      # The baseline is the hazard at covariates 0: the shift moves its
      # origin by 2000 units of the biomarker, the rescaling not at all.
      expect_equal(shifted$sieve$gamma, fit$sieve$gamma - 2000 * coef(fit)[["biomarker"]],
                   tolerance = tol, label = name)
      expect_equal(rescaled$sieve$gamma, fit$sieve$gamma, tolerance = tol, label = name)
    }
  }
})

test_that("a covariate of size 1e100 fits as the same covariate of size 1", {
  # Before standardisation the additive model's solve failed ("solution not
  # found") and the Cox models overflowed exp(beta'Z).
  d <- cohort_slice(150)
  huge <- transform(d$visits, biomarker = biomarker * 1e100)
  fits <- list(
    kee_cox = function(v) kee_cox(cohort_formula, d$subjects, v, bandwidth = 1),
    kee_additive = function(v) kee_additive(cohort_formula, d$subjects, v, bandwidth = 1),
    tarvex = function(v) tarvex(cohort_formula, d$subjects, v, bandwidth = 1, nodes = 20))
  unit <- c(biomarker = 1e100, sex = 1)
  for (name in names(fits)) {
    fit <- fits[[name]](d$visits)
    big <- expect_silent(fits[[name]](huge))
    expect_equal(coef(big) * unit, coef(fit), tolerance = 1e-6, label = name)
    expect_equal(vcov(big) * outer(unit, unit), vcov(fit), tolerance = 1e-5, label = name)
  }
})

test_that("cross-validation does not depend on a covariate's origin or unit either", {
  d <- cohort_slice(120)
  cv <- function(v) {
    set.seed(4)
    cv_bandwidth(cohort_formula, d$subjects, v, df = 4, nodes = 12, bandwidths = c(0.5, 1, 2),
                 folds = 3)
  }
  ref <- cv(d$visits)
  for (v in list(transform(d$visits, biomarker = biomarker + 2000),
                 transform(d$visits, biomarker = biomarker * 10))) {
    other <- cv(v)
    expect_equal(other$table, ref$table, tolerance = 1e-6)
    expect_identical(other$h_min, ref$h_min)
  }
})
