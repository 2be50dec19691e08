# Carried-forward likelihood, kernel weights from the caller's R function,
# and the bandwidth cross-validation built on both.

fl <- 2.220446e-16

# ---------------------------------------------------------------------------
# Carried-forward likelihood

test_that("one subject, one point of weight 2, eta = 0 everywhere gives 2", {
  z <- matrix(0, 1, 1)
  expect_identical(locf_nll_cpp_r(z, 2, 0, 0, z, 0, 1, 1L, z, 0, 0, 0, 0), 2)
})

# Hand fixture (see helper) at beta = 0.2, gamma = (0.1, 0.4): the point
# predictors are 0.2, 0.1 and 0.9 (subject 0 has the first two, subject 1 the
# third) and the follow-up predictors 0.1 and 0.9.
test_that("the loss matches hand-computed values across the link family", {
  a <- locf_fixture()
  beta <- 0.2
  gamma <- c(0.1, 0.4)
  # r = 1, g(u) = 1 + u: cumhaz = 0.5 * 1.2 + 0.25 * 1.1 and 2 * 1.9.
  expect_equal(locf(a, beta, gamma, 1, c(0, 1)),
               -((log(1.1) - 0.875) + (0 - 3.8)) / 2, tolerance = 1e-15)
  # r = 0, g = exp.
  H0 <- 0.5 * exp(0.2) + 0.25 * exp(0.1)
  expect_equal(locf(a, beta, gamma, 0, c(0, 1)),
               -((0.1 - H0) + (0 - 2 * exp(0.9))) / 2, tolerance = 1e-15)
  # A subject listed twice counts twice, and the divisor counts both entries.
  expect_equal(locf(a, beta, gamma, 0, c(1, 0, 1)),
               -((0.1 - H0) + 2 * (0 - 2 * exp(0.9))) / 3, tolerance = 1e-15)
  # Against the vectorised reference over a spread of links and subject lists.
  for (r in c(1, 0.5, 0, -0.3, 2)) {
    for (S in list(0, 1, c(1, 0), c(0, 0, 1))) {
      expect_equal(locf(a, beta, gamma, r, S), locf_reference(a, beta, gamma, r, S),
                   tolerance = 1e-14, label = sprintf("r = %g, S = %s", r,
                                                      paste(S, collapse = ",")))
    }
  }
})

test_that("floors, underflow and empty inputs follow the carried-forward rules", {
  a <- locf_fixture()
  a$event_status <- c(1, 1)
  # r = 1, beta = -2: subject 1's point and follow-up have base 1 - 3.5 < 0,
  # so its cumhaz is 2 * floor and its event term log(floor), finite.
  expect_equal(locf(a, -2, c(0.1, 0.4), 1, 1), -(log(fl) - 2 * fl), tolerance = 1e-15)
  # r = 0 with exp underflowing to 0 at subject 0's follow-up: log(0) = -Inf
  # is kept, so the loss is +Inf; with status 0 the term is 0 * -Inf = NaN.
  expect_identical(locf(a, 1000, c(0.1, 0.4), 0, 0), Inf)
  a0 <- a
  a0$event_status[1] <- 0
  expect_true(is.nan(locf(a0, 1000, c(0.1, 0.4), 0, 0)))
  # No subjects to score: -0/0.
  expect_true(is.nan(locf(a, 0.2, c(0.1, 0.4), 0, integer(0))))
  # No integration points: the other three point arguments are not examined.
  an <- a
  an$cumhaz_basis <- matrix(0, 0, 2)
  an$cumhaz_weight <- numeric(0)
  an$cumhaz_record <- 99
  an$cumhaz_subject <- 99
  expect_equal(locf(an, 0.2, c(0.1, 0.4), 0, c(0, 1)), -(0.1 + 0.9) / 2,
               tolerance = 1e-15)
  # A subject owning no point has cumhaz 0.
  a3 <- a
  a3$n_subject <- 3L
  a3$event_basis <- rbind(a$event_basis, c(1, 0))
  a3$event_record <- c(a$event_record, 0)
  a3$event_status <- c(a$event_status, 1)
  expect_equal(locf(a3, 0.2, c(0.1, 0.4), 0, 2), -(0.1 + 0.1), tolerance = 1e-15)
})

test_that("malformed carried-forward inputs fail with the library's messages", {
  a <- locf_fixture()
  cases <- list(
    list(set = list(cumhaz_basis = matrix(1, 3, 3)),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x3 and 2x1"),
    list(set = list(cumhaz_record = c(0, 1, 3)), msg = "Mat::elem(): index out of bounds"),
    list(set = list(cov_design = matrix(1, 3, 2)),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x2 and 1x1"),
    list(set = list(cumhaz_record = c(0, 1)),
         msg = "addition: incompatible matrix dimensions: 3x1 and 2x1"),
    # the event block is checked after the point block, in the same order
    list(set = list(event_basis = matrix(1, 2, 3), cumhaz_record = c(0, 1, 3)),
         msg = "Mat::elem(): index out of bounds"),
    list(set = list(event_basis = matrix(1, 2, 3)),
         msg = "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1"),
    list(set = list(event_record = c(1, 3)), msg = "Mat::elem(): index out of bounds"),
    list(set = list(event_record = c(1, 2, 0)),
         msg = "addition: incompatible matrix dimensions: 2x1 and 3x1")
  )
  for (cs in cases) {
    expect_error(locf(modifyList(a, cs$set), 0.2, c(0.1, 0.4), 0, 0), cs$msg,
                 fixed = TRUE)
  }
})

test_that("inputs read without bounds checks are rejected before any work", {
  a <- locf_fixture()
  cases <- list(
    list(set = list(cumhaz_weight = c(1, 1)),
         msg = "'cumhaz_weight' has 2 elements; expected 3 (one per row of 'cumhaz_basis')"),
    list(set = list(cumhaz_subject = c(0, 0)),
         msg = "'cumhaz_subject' has 2 elements; expected 3 (one per row of 'cumhaz_basis')"),
    list(set = list(cumhaz_subject = c(0, 2, 1)),
         msg = "'cumhaz_subject' holds 2 at position 2; expected values below 2 (the subject count 'n_subject')"),
    list(set = list(n_subject = -1L),
         msg = "'n_subject' is -1; expected a count of 0 or more"),
    list(set = list(n_subject = 1L, cumhaz_subject = c(0, 0, 0)), S = c(0, 1),
         msg = "'eval_subjects' holds 1 at position 2; expected values below 1 (the subject count 'n_subject')"),
    list(set = list(n_subject = 3L), S = 2,
         msg = "'eval_subjects' holds 2 at position 1; expected values below 2 (rows of 'event_basis')"),
    list(set = list(event_status = 1), S = 1,
         msg = "'eval_subjects' holds 1 at position 1; expected values below 1 (elements of 'event_status')")
  )
  for (cs in cases) {
    S <- if (is.null(cs$S)) 0 else cs$S
    expect_error(locf(modifyList(a, cs$set), 0.2, c(0.1, 0.4), 0, S), cs$msg,
                 fixed = TRUE)
  }
})

# ---------------------------------------------------------------------------
# Kernel weights from the caller's R function

test_that("weight is called twice per bandwidth: event lags, then node lags", {
  a <- cv_fixture(bandwidths = c(0.4, 0.8))
  seen <- list()
  a$weight <- function(u) {
    seen[[length(seen) + 1]] <<- u
    epanechnikov(u)
  }
  run_cv(a)
  expect_length(seen, 4)
  for (b in 1:2) {
    h <- a$bandwidths[b]
    expect_identical(seen[[2 * b - 1]],
                     matrix((a$surv_time - a$obs_time) / h, ncol = 1))
    expect_identical(seen[[2 * b]], outer(a$quad_times, a$obs_time, "-") / h)
  }
})

test_that("weight values that break the contract stop the call with its messages", {
  a <- cv_fixture()
  N <- length(a$surv_time)
  Q <- length(a$quad_times)
  cases <- list(
    list(w = function(u) epanechnikov(u)[-1],
         msg = sprintf("'weight' returned %d values for %d lags; it must return one value per element of its argument", N - 1, N)),
    # a plain vector is fine for the event lags, not for the node lags
    list(w = function(u) as.vector(epanechnikov(u)), msg = "Not a matrix."),
    list(w = function(u) t(epanechnikov(u)),
         msg = sprintf("'weight' did not preserve the shape of its argument: given a %dx%d matrix it returned %dx%d", Q, N, N, Q)),
    list(w = function(u) if (ncol(u) == 1) u else u[, -1, drop = FALSE],
         msg = sprintf("'weight' did not preserve the shape of its argument: given a %dx%d matrix it returned %dx%d", Q, N, Q, N - 1)),
    list(w = function(u) as.character(u),
         msg = "Not compatible with requested type: [type=character; target=double].")
  )
  for (cs in cases) {
    a$weight <- cs$w
    expect_error(run_cv(a), cs$msg, fixed = TRUE)
  }
  # Values of other numeric types are converted by R's rules.
  a$weight <- function(u) abs(u) <= 1
  expect_no_error(run_cv(a))
})

test_that("an R error inside weight reaches the caller unchanged", {
  a <- cv_fixture()
  cond <- structure(class = c("kernel_failure", "error", "condition"),
                    list(message = "kernel broke", call = quote(kern(u))))
  a$weight <- function(u) stop(cond)
  err <- tryCatch(run_cv(a), error = identity)
  expect_identical(err, cond)
  # a plain stop() stays a simpleError with its message
  a$weight <- function(u) stop("no kernel here")
  err <- tryCatch(run_cv(a), error = identity)
  expect_identical(class(err), c("simpleError", "error", "condition"))
  expect_identical(conditionMessage(err), "no kernel here")
})

# ---------------------------------------------------------------------------
# Cross-validation

# A single fold holding out every subject: it trains on no records.
all_held_out <- function(a) {
  a$n_folds <- 1L
  a$subject_fold <- rep(1, length(a$subject_fold))
  a
}

test_that("the progress line shows each bandwidth with six significant digits", {
  a <- all_held_out(cv_fixture(bandwidths = c(0.1234567, 1e-5, 2, 0.5, 1234567, 123456)))
  a$quiet <- FALSE
  out <- capture.output(res <- run_cv(a))
  expect_identical(out, paste("Evaluating bandwidth h =",
                              c("0.123457", "1e-05", "2", "0.5", "1.23457e+06", "123456")))
  a$quiet <- TRUE
  expect_identical(capture.output(res <- run_cv(a)), character(0))
})

test_that("a fold with no training records costs +Inf without a fit", {
  a <- all_held_out(cv_fixture())
  expect_identical(run_cv(a), matrix(c(Inf, 0), 2, 2))
  # No objective is evaluated: a coefficient count the design cannot carry
  # would fail at the first evaluation.
  a$n_beta <- 5L
  expect_identical(run_cv(a), matrix(c(Inf, 0), 2, 2))
})

test_that("no bandwidth calls nothing and prints nothing; no fold fails after the kernels", {
  a <- cv_fixture(bandwidths = numeric(0))
  calls <- 0
  a$weight <- function(u) {
    calls <<- calls + 1
    epanechnikov(u)
  }
  a$quiet <- FALSE
  out <- capture.output(res <- run_cv(a))
  expect_identical(res, matrix(numeric(0), 2, 0))
  expect_identical(out, character(0))
  expect_identical(calls, 0)
  a$n_folds <- -1L
  expect_error(run_cv(a), "cannot create std::vector larger than max_size()", fixed = TRUE)

  a$bandwidths <- c(0.4, 0.8)
  a$n_folds <- 0L
  out <- capture.output(err <- tryCatch(run_cv(a), error = identity))
  expect_identical(conditionMessage(err), "mean(): object has no elements")
  expect_identical(out, "Evaluating bandwidth h = 0.4")
  expect_identical(calls, 2)
})

test_that("malformed inputs the library checks fail with its messages", {
  a <- cv_fixture()
  N <- length(a$surv_time)
  drop_last_row <- function(m) m[-nrow(m), , drop = FALSE]
  cases <- list(
    list(set = list(obs_time = a$obs_time[-1]),
         msg = sprintf("subtraction: incompatible matrix dimensions: %dx1 and %dx1", N, N - 1)),
    list(set = list(r = 0.5, basis_event = drop_last_row(a$basis_event)),
         msg = "join_rows() / join_horiz(): number of rows must be the same"),
    list(set = list(r = 0.5, basis_quad = a$basis_quad[1:2, , drop = FALSE]),
         msg = "Mat::row(): index out of bounds"),
    list(set = list(cov_design = drop_last_row(a$cov_design)),
         msg = "Mat::elem(): index out of bounds"),
    list(set = list(event_indicator = a$event_indicator[-N]),
         msg = "Mat::elem(): index out of bounds")
  )
  for (cs in cases) {
    expect_error(run_cv(modifyList(a, cs$set)), cs$msg, fixed = TRUE)
  }
})

test_that("inputs read without bounds checks are rejected before any work", {
  a <- cv_fixture()
  N <- length(a$surv_time)
  S <- length(a$subject_fold)
  held_out <- sprintf("one per subject; 'subject_fold' holds out subject %d", S)
  cases <- list(
    list(set = list(record_subject = a$record_subject[-N]),
         msg = sprintf("'record_subject' has %d elements; expected %d (one per record)", N - 1, N)),
    list(set = list(record_subject = c(S, a$record_subject[-1])),
         msg = sprintf("'record_subject' holds %d at position 1; expected values below %d (one fold number per subject in 'subject_fold')", S, S)),
    list(set = list(subject_fold = c(a$subject_fold, 1)),
         msg = sprintf("'n_subject' is %d; expected at least %d (%s)", S, S + 1, held_out)),
    list(set = list(subject_fold = c(a$subject_fold, 1), n_subject = S + 1L),
         msg = sprintf("'event_basis' has %d rows; expected %d (%s)", S, S + 1, held_out)),
    list(set = list(subject_fold = c(a$subject_fold, 1), n_subject = S + 1L,
                    event_basis = rbind(a$event_basis, 0)),
         msg = sprintf("'event_status' has %d elements; expected %d (%s)", S, S + 1, held_out)),
    list(set = list(n_subject = -1L), msg = "'n_subject' is -1; expected a count of 0 or more"),
    list(set = list(cumhaz_weight = a$cumhaz_weight[-1]),
         msg = sprintf("'cumhaz_weight' has %d elements; expected %d (one per row of 'cumhaz_basis')",
                       length(a$cumhaz_weight) - 1, length(a$cumhaz_weight))),
    list(set = list(cumhaz_subject = replace(a$cumhaz_subject, 3, S)),
         msg = sprintf("'cumhaz_subject' holds %d at position 3; expected values below %d (the subject count 'n_subject')", S, S)),
    list(set = list(r = 0.5, kernel_support = 1),
         msg = "'kernel_support' has 1 element; expected 2 (the lower and upper end of the kernel's support)"),
    list(set = list(quad_weights = a$quad_weights[-1]),
         msg = sprintf("'quad_weights' has %d elements; expected %d (one per quadrature node)",
                       length(a$quad_nodes) - 1, length(a$quad_nodes))),
    list(set = list(n_beta = -1L, n_gamma = 5L),
         msg = "'n_beta' is -1; expected a count of 0 or more")
  )
  calls <- 0
  a$weight <- function(u) {
    calls <<- calls + 1
    epanechnikov(u)
  }
  for (cs in cases) {
    expect_error(run_cv(modifyList(a, cs$set)), cs$msg, fixed = TRUE)
  }
  expect_identical(calls, 0)
  # Subjects that no fold holds out are not scored, so their carried-forward
  # data may be missing; with r = 0 the support is never read.
  a$subject_fold[S] <- 0
  a$event_status <- a$event_status[-S]
  a$kernel_support <- numeric(0)
  expect_no_error(run_cv(a))
})

# One-sided kernel on [0, 1]: weight only for covariates observed before.
half_epanechnikov <- function(u) ifelse(u >= 0 & u <= 1, 1.5 * (1 - u^2), 0)

test_that("cv_loss and cv_se equal the fold losses recomputed from the fit and the carried-forward loss", {
  cases <- list(
    list(r = 0),
    list(r = 0, n_folds = 1L),
    list(r = 0.5),
    list(r = 1, one_sided = TRUE, weight = half_epanechnikov, kernel_support = c(0, 1))
  )
  for (cs in cases) {
    a <- modifyList(cv_fixture(r = cs$r), cs)
    # An event record whose covariate is observed exactly at its follow-up
    # time, and a record at risk at node 2 observed exactly then: one-sided
    # kernels give both lags weight 0.
    ev <- which(a$event_indicator == 1)[1]
    at_risk <- setdiff(which(a$surv_time > a$quad_times[2]), ev)[1]
    a$obs_time[ev] <- a$surv_time[ev]
    a$obs_time[at_risk] <- a$quad_times[2]
    ref <- cv_reference(a)
    what <- sprintf("r = %g, one_sided = %s, n_folds = %d", a$r, a$one_sided, a$n_folds)
    expect_true(all(is.finite(ref$losses)), label = what)
    expect_equal(run_cv(a), ref$result, tolerance = 1e-12, label = what)
  }
})

# Kernels that are not zero outside the support [-1, 1].
gaussian <- function(u) dnorm(u)
nan_outside <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u^2), NaN)

test_that("support pairs: at risk strictly, bounds inclusive, zero kernel outside, one-sided", {
  row_error <- "Mat::row(): index out of bounds"
  cases <- list(
    list(surv = 0.75, obs = 0.5, pair = FALSE),   # follow-up ends at the node time
    list(surv = 0.875, obs = 0.5, pair = TRUE),
    list(surv = 0.875, obs = -0.25, pair = TRUE), # scaled lag 1: inside, kernel 0
    list(surv = 0.875, obs = -0.5, pair = FALSE), # lag 1.25: outside, kernel 0
    list(surv = 0.875, obs = -0.5, weight = gaussian, pair = TRUE),
    list(surv = 0.875, obs = -0.5, weight = nan_outside, pair = TRUE),
    list(surv = 0.875, obs = 0.75, one_sided = TRUE, pair = FALSE), # lag 0
    list(surv = 0.875, obs = 0.5, one_sided = TRUE, pair = TRUE),
    list(surv = 0.875, obs = 0.5, subject_fold = c(0, 0, 1), pair = FALSE) # held out
  )
  for (cs in cases) {
    a <- modifyList(probe_fixture(cs$surv, cs$obs), cs[setdiff(names(cs), c("surv", "obs", "pair"))])
    label <- sprintf("surv %g, obs %g, one_sided %s", cs$surv, cs$obs, a$one_sided)
    if (cs$pair) expect_error(run_cv(a), row_error, fixed = TRUE, label = label)
    else expect_no_error(run_cv(a), message = label)
  }
})

test_that("event support: bounds inclusive, zero weight outside, one-sided", {
  # Without the probe's design row, an event constraint row for it fails with
  # the row error; without one, cutting the training rows fails instead. The
  # probe ends at the first node time, so it forms no pair.
  cases <- list(
    list(obs = 0.125, row = TRUE),
    list(obs = -0.75, row = TRUE),                    # scaled lag 1: inside, weight 0
    list(obs = -1, row = FALSE),                      # lag 1.25: outside, weight 0
    list(obs = -1, weight = gaussian, row = TRUE),
    list(obs = 0.25, one_sided = TRUE, row = FALSE),  # observed at the event time
    # held out: no constraint row; scoring it reads the missing row instead
    list(obs = 0.125, subject_fold = c(0, 0, 1), row = FALSE)
  )
  for (cs in cases) {
    a <- modifyList(probe_fixture(0.25, cs$obs), cs[setdiff(names(cs), c("obs", "row"))])
    a$cov_design <- a$cov_design[1:2, , drop = FALSE]
    a$basis_event <- a$basis_event[1:2, , drop = FALSE]
    expect_error(run_cv(a), if (cs$row) "Mat::row()" else "Mat::elem()", fixed = TRUE,
                 label = sprintf("obs %g", cs$obs))
  }
})

test_that("a fold that no subject carries costs every bandwidth +Inf", {
  a <- cv_fixture(n_folds = 3L)  # fold numbers 0 to 4
  a$n_folds <- 5L                 # fold 5 holds out nobody: its loss is NaN
  res <- run_cv(a)
  expect_identical(res[1, ], c(Inf, Inf))
  expect_true(all(is.nan(res[2, ])))
  # the empty fold first: a running mean starting at +Inf must not turn NaN
  b <- cv_fixture(n_folds = 3L)
  b$subject_fold[b$subject_fold == 1] <- 4
  res <- run_cv(b)
  expect_identical(res[1, ], c(Inf, Inf))
  expect_true(all(is.nan(res[2, ])))
})
