# The terms users write besides the formula: subset = (the fit of the
# subset), weights = (async_glm() against glm(weights = ) and against
# repeated rows; the hazard models read and check them, then refuse), and
# the formula terms that stay errors. Variances given to summary(),
# confint() and tidy() as `vcov`.

test_that("a fit with subset is the fit of the subset, for every model", {
  d <- small_cohort()
  f <- Surv(time, status) ~ biomarker + sex
  of_subjects <- function(keep) {
    s <- d$subjects[keep, ]
    list(s, d$visits[d$visits$id %in% s$id, ])
  }
  p <- panel_fixture("poisson", n = 30)
  cases <- list(
    list(name = "kee_cox, logical with NA",
         fit = function() kee_cox(f, d$subjects, d$visits, bandwidth = 1,
                                  subset = ifelse(id == 3, NA, time > 1)),
         ref = function() {
           t <- of_subjects(which(d$subjects$time > 1 & d$subjects$id != 3))
           kee_cox(f, t[[1]], t[[2]], bandwidth = 1)
         }),
    list(name = "kee_cox, negative row numbers",
         fit = function() kee_cox(f, d$subjects, d$visits, bandwidth = 1, subset = -(1:5)),
         ref = function() {
           t <- of_subjects(-(1:5))
           kee_cox(f, t[[1]], t[[2]], bandwidth = 1)
         }),
    list(name = "kee_additive",
         fit = function() kee_additive(f, d$subjects, d$visits, bandwidth = 1,
                                       subset = seq(1, 40, by = 2)),
         ref = function() {
           t <- of_subjects(seq(1, 40, by = 2))
           kee_additive(f, t[[1]], t[[2]], bandwidth = 1)
         }),
    list(name = "tarvex",
         fit = function() tarvex(f, d$subjects, d$visits, bandwidth = 1, df = 2,
                                 subset = sex == 0 | time < 3),
         ref = function() {
           t <- of_subjects(d$subjects$sex == 0 | d$subjects$time < 3)
           tarvex(f, t[[1]], t[[2]], bandwidth = 1, df = 2)
         }),
    list(name = "async_glm",
         fit = function() async_glm(y ~ x, p$responses, p$visits, family = "poisson",
                                    bandwidth = 0.2, subset = time < 0.5 | y > 1),
         ref = function() {
           r <- p$responses[p$responses$time < 0.5 | p$responses$y > 1, ]
           async_glm(y ~ x, r, p$visits, family = "poisson", bandwidth = 0.2)
         })
  )
  for (cs in cases) {
    fit <- suppressWarnings(cs$fit())
    ref <- suppressWarnings(cs$ref())
    expect_identical(coef(fit), coef(ref), label = cs$name)
    expect_identical(vcov(fit), vcov(ref), label = cs$name)
    expect_identical(fit$n, ref$n, label = cs$name)
    expect_false(is.null(fit$call$subset), label = cs$name)
  }
  expect_output(print(fit), "subset = time < 0.5", fixed = TRUE)
})

test_that("async_glm(weights = ) with every response at a visit and a tiny bandwidth is glm(weights = ) clustered by subject", {
  skip_if_not_installed("sandwich")
  for (name in c("gaussian", "poisson", "binomial")) {
    d <- panel_fixture(name, synchronous = TRUE)
    set.seed(4)
    d$responses$w <- sample(0:3, nrow(d$responses), replace = TRUE)
    # A column name for one family, an expression of the columns for the others.
    fit <- if (name == "gaussian")
      async_glm(y ~ x + g, d$responses, d$visits, family = name, bandwidth = 1e-3,
                weights = "w")
    else async_glm(y ~ x + g, d$responses, d$visits, family = name, bandwidth = 1e-3,
                   weights = w * 1)
    # glm on the responses of positive weight: with zero weights kept,
    # sandwich's bread counts only the positive ones and its meat every row,
    # which scales vcovCL by (rows / positive rows)^2.
    sync <- merge(d$responses, d$visits, by = c("id", "time"))
    ref <- glm(y ~ x + g, family = name, data = sync[sync$w > 0, ], weights = w,
               control = glm.control(epsilon = 1e-12, maxit = 100))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = name)
    expect_equal(vcov(fit), sandwich::vcovCL(ref, cluster = ~id, type = "HC0", cadjust = FALSE),
                 tolerance = 1e-6, label = name)
    # Responses of weight zero are left out and counted.
    zero <- sum(d$responses$w == 0)
    expect_identical(fit$dropped[["responses with zero weight"]], zero, label = name)
    expect_identical(fit$nresponse, nrow(d$responses) - zero, label = name)
    expect_identical(weights(fit), as.numeric(d$responses$w[d$responses$w > 0]), label = name)
    # Pearson residuals carry the weights as glm's do (ref's rows in the
    # responses' order).
    kept <- d$responses[d$responses$w > 0, ]
    pos <- sync[sync$w > 0, ]
    in_order <- match(paste(kept$id, kept$time), paste(pos$id, pos$time))
    expect_equal(unname(residuals(fit, type = "pearson")),
                 unname(residuals(ref, type = "pearson"))[in_order], tolerance = 1e-6,
                 label = name)
  }
})

test_that("a whole-number response weight counts as that many copies of the response", {
  # On asynchronous data, with constant and time-varying coefficients: a
  # copy of a response belongs to the same subject and pairs with the same
  # visits, so the estimating equation and each subject's share of it are
  # those of the weighted fit.
  d <- panel_fixture("binomial", n = 40, seed = 5)
  set.seed(5)
  d$responses$w <- sample(1:3, nrow(d$responses), replace = TRUE)
  copies <- d$responses[rep(seq_len(nrow(d$responses)), d$responses$w), ]
  for (at in list(NULL, c(0.3, 0.6))) {
    fit <- async_glm(y ~ x, d$responses, d$visits, family = "binomial", bandwidth = 0.3,
                     at = at, weights = w)
    ref <- suppressWarnings(async_glm(y ~ x, copies, d$visits, family = "binomial",
                                      bandwidth = 0.3, at = at))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10)
  }
  # The cross-validated deviance is weighted the same way.
  set.seed(7)
  cv_w <- async_glm(y ~ x, d$responses, d$visits, family = "binomial", bandwidth = "cv",
                    bandwidths = c(0.2, 0.4), folds = 3, weights = w)$cv
  set.seed(7)
  cv_c <- suppressWarnings(async_glm(y ~ x, copies, d$visits, family = "binomial",
                                     bandwidth = "cv", bandwidths = c(0.2, 0.4),
                                     folds = 3))$cv
  expect_equal(cv_w$table$loss, cv_c$table$loss, tolerance = 1e-10)
})

test_that("missing weights follow na.action; hazard models read subject weights, tarvex() refuses them", {
  p <- panel_fixture("gaussian", n = 20)
  p$responses$w <- 1
  p$responses$w[c(2, 5)] <- NA
  fit <- async_glm(y ~ x, p$responses, p$visits, bandwidth = 0.2, weights = w)
  expect_identical(fit$dropped[["responses with missing weights"]], 2L)
  expect_identical(coef(fit), coef(async_glm(y ~ x, p$responses[-c(2, 5), ], p$visits,
                                             bandwidth = 0.2)))
  expect_error(async_glm(y ~ x, p$responses, p$visits, bandwidth = 0.2, weights = w,
                         na.action = na.fail),
               "'weights' has missing values (na.action = na.fail)", fixed = TRUE)

  d <- small_cohort()
  d$subjects$w <- seq_len(nrow(d$subjects)) / 10
  f <- Surv(time, status) ~ biomarker + sex
  # Every record carries its subject's weight; zero-weight subjects are left out.
  d$subjects$w[1] <- 0
  stage <- hazard_stage("kee_cox", quote(kee_cox()), f, d$subjects, d$visits, "id", "time",
                        1, NULL, 5L, "epanechnikov", FALSE, tarvex_control(), na.omit,
                        weights = quote(w), subset = quote(id <= 20))
  rec <- stage$rec
  expect_equal(rec$subject_weight, d$subjects$w[match(rec$ids, d$subjects$id)][rec$subject])
  expect_identical(sort(unique(rec$ids)), 2:20)
  expect_identical(rec$dropped[["subjects with zero weight"]], 1L)
})

test_that("bad weights and subsets are errors naming the argument", {
  p <- panel_fixture("gaussian", n = 20)
  d <- small_cohort()
  f <- Surv(time, status) ~ biomarker
  A <- function(...) async_glm(y ~ x, p$responses, p$visits, bandwidth = 0.2, ...)
  K <- function(...) kee_cox(f, d$subjects, d$visits, bandwidth = 1, ...)
  n <- nrow(p$responses)
  E <- function(expr, message) list(expr = substitute(expr), message = message)
  cases <- list(
    E(A(weights = -y^2), "'weights' must be finite and not negative; "),
    E(A(weights = ifelse(y > 0, Inf, 1)), "'weights' must be finite and not negative; "),
    E(A(weights = 0 * y), "'weights' are all zero or missing over the"),
    E(A(weights = 1:3), sprintf("'weights' must be one number per row of 'responses' (%d)", n)),
    E(A(weights = as.character(y)), "'weights' must be one number per row of 'responses'"),
    E(A(weights = "wt"), "column 'wt' not found in 'responses'"),
    E(A(weights = wt), "cannot evaluate wt: object 'wt' not found"),
    E(K(weights = -time), "'weights' must be finite and not negative; 40 values are not"),
    E(K(weights = 0), "'weights' must be one number per row of 'data' (40)"),
    E(A(subset = TRUE), sprintf("'subset' has 1 values; expected %d (one per row of 'responses')", n)),
    E(A(subset = y > 1e6), "'subset' selects no row of 'responses'"),
    E(A(subset = n + 1), sprintf("'subset' must be row numbers of 'responses' (1 to %d", n)),
    E(A(subset = c(-1, 2)), "'subset' must be row numbers of 'responses'"),
    E(A(subset = "a"), "'subset' must be a logical condition or row numbers of 'responses'"),
    E(K(subset = status > 5), "'subset' selects no row of 'data'")
  )
  for (cs in cases)
    expect_error(eval(cs$expr), cs$message, fixed = TRUE, label = deparse1(cs$expr))
})

test_that("cluster() and offset() terms are errors that say why", {
  d <- small_cohort()
  p <- panel_fixture("gaussian", n = 20)
  clusters <- "cluster() terms are not supported in 'formula': subjects (the 'id' column) are already the clusters"
  offsets <- "offset() terms are not supported in 'formula'"
  expect_error(kee_cox(Surv(time, status) ~ biomarker + cluster(id), d$subjects, d$visits,
                       bandwidth = 1), clusters, fixed = TRUE)
  expect_error(tarvex(Surv(time, status) ~ biomarker + cluster(id), d$subjects, d$visits,
                      bandwidth = 1), clusters, fixed = TRUE)
  expect_error(async_glm(y ~ x + cluster(id), p$responses, p$visits, bandwidth = 0.2),
               clusters, fixed = TRUE)
  expect_error(async_glm(y ~ x + offset(time), p$responses, p$visits, bandwidth = 0.2),
               offsets, fixed = TRUE)
  expect_error(kee_additive(Surv(time, status) ~ biomarker, d$subjects, d$visits,
                            bandwidth = 1, offset = 1), "unused argument")
})

test_that("summary(), confint() and tidy() take their standard errors from a given vcov", {
  d <- small_cohort()
  fit <- kee_cox(Surv(time, status) ~ biomarker + sex, d$subjects, d$visits, bandwidth = 1)
  V <- diag(c(0.04, 0.09))
  se <- c(0.2, 0.3)
  tab <- tidy(fit, conf.int = TRUE, vcov = V)
  expect_equal(tab$std.error, se)
  expect_equal(tab$statistic, unname(coef(fit)) / se)
  expect_equal(tab$conf.low, unname(coef(fit)) - qnorm(0.975) * se)
  expect_equal(unname(confint(fit, vcov = V)), cbind(tab$conf.low, tab$conf.high))
  expect_equal(summary(fit, vcov = function(f) V)$table$std.error, se)
  expect_output(print(summary(fit, vcov = V)), "Standard errors from the variance given as 'vcov'")
  expect_identical(tidy(fit, vcov = vcov), tidy(fit))
  # A named matrix is taken by its names, whatever their order; glance()'s
  # Wald test uses it too.
  W <- vcov(fit) * 4
  expect_equal(tidy(fit, vcov = W[2:1, 2:1])$std.error, 2 * tidy(fit)$std.error)
  expect_equal(glance(fit, vcov = V)$statistic.wald,
               sum(coef(fit)^2 / c(0.04, 0.09)))
  expect_error(tidy(fit, vcov = `dimnames<-`(V, list(c("a", "b"), c("a", "b")))),
               "the rows and columns of 'vcov' must be named by the fit's terms ('biomarker', 'sex')",
               fixed = TRUE)

  # A time-varying fit takes one matrix per time.
  p <- panel_fixture("gaussian", n = 40)
  tv <- async_glm(y ~ x, p$responses, p$visits, bandwidth = 0.4, at = c(0.3, 0.6))
  A <- vcov(tv) * 4
  expect_equal(tidy(tv, vcov = A)$std.error, 2 * tidy(tv)$std.error)

  bad <- "'vcov' must be a numeric 2 x 2 matrix (one row and column per coefficient) or a function of the fit that returns one; got"
  expect_error(tidy(fit, vcov = diag(3)), paste(bad, "a 3 x 3 object"), fixed = TRUE)
  expect_error(summary(fit, vcov = matrix("a", 2, 2)), bad, fixed = TRUE)
  expect_error(confint(fit, vcov = function(f) 1), paste(bad, "1"), fixed = TRUE)
  expect_error(tidy(tv, vcov = vcov(fit)),
               "'vcov' must be a numeric 2 x 2 x 2 array (one row and column per coefficient, one matrix per time)",
               fixed = TRUE)
})
