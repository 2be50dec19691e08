# cv_bandwidth(): the parallel map against one compiled call, the folds, the
# carried-forward inputs, the choice rules, the default grid and progress.

cv_small <- function(r = 0, bandwidths = c(1.6, 0.4, 0.8)) {
  d <- cohort_slice(120)
  cv_bandwidth(cohort_formula, d$subjects, d$visits, r = r, df = 4, nodes = 12,
               bandwidths = bandwidths, folds = 3)
}

# The single compiled call over all bandwidths with the folds `cv` drew.
cv_direct <- function(cv, r) {
  d <- cohort_slice(120)
  control <- tarvex_control()
  design <- sieve_design(cohort_formula, d$subjects, d$visits, "id", "time", 4L, 12L,
                         "epanechnikov", FALSE, control, stats::na.omit)
  args <- cv_arguments(design, r, 3L, cv$subject_fold$fold, control)
  do.call(tarvex_cv_cpp, c(list(bandwidths = cv$table$bandwidth), args))
}

test_that("cv_bandwidth() is one compiled call over all bandwidths, on any future plan", {
  runs <- list()
  for (r in c(0, 0.5)) {
    set.seed(11)
    cv <- cv_small(r)
    expect_identical(cv$table$bandwidth, c(0.4, 0.8, 1.6))
    # At r = 0 the package's fits take exp(x beta + zeta) apart: the fixed
    # routine's table to what the optimizer resolves (test-routines.R).
    if (r == 0) expect_equal(rbind(cv$table$loss, cv$table$se), cv_direct(cv, r),
                             tolerance = 1e-7)
    else expect_identical(rbind(cv$table$loss, cv$table$se), cv_direct(cv, r))
    runs[[length(runs) + 1L]] <- cv
  }
  # Workers load the package from the library this session uses.
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (run in runs) {
    set.seed(11)
    parallel <- cv_small(run$r)
    expect_identical(parallel$subject_fold, run$subject_fold)
    expect_identical(parallel$table, run$table)
  }
})

test_that("folds are balanced, drawn with R's generator and shared by all bandwidths", {
  set.seed(3)
  a <- cv_small(bandwidths = 1)
  set.seed(3)
  b <- cv_small(bandwidths = 1)
  set.seed(4)
  c <- cv_small(bandwidths = 1)
  expect_identical(a$subject_fold, b$subject_fold)
  expect_false(identical(a$subject_fold$fold, c$subject_fold$fold))
  expect_identical(as.vector(table(a$subject_fold$fold)), c(40L, 40L, 40L))
  expect_identical(a$subject_fold$id, cohort_slice(120)$subjects$id)
  expect_identical(a$table, b$table)
})

test_that("the carried record is the last visit at or before the time, else the first", {
  # Subject 1 visits at 1, 2, 2; subject 2 at 0.5 and 3.
  rec <- list(subject = c(1L, 1L, 1L, 2L, 2L), obs_time = c(1, 2, 2, 0.5, 3))
  queries <- data.frame(
    subject  = c(1L, 1L, 1L, 1L, 2L, 2L, 2L, 2L),
    at       = c(0.5, 1, 2, 9, 0.2, 0.5, 2.9, 3),
    expected = c(1L, 1L, 3L, 3L, 4L, 4L, 4L, 5L))
  expect_identical(carried_record(rec, queries$subject, queries$at), queries$expected)
})

test_that("the carried-forward inputs match a per-subject construction", {
  cohort <- simulate_async_cohort(25, seed = 4)
  first <- !duplicated(cohort$subject)
  subjects <- data.frame(id = cohort$subject[first], time = cohort$surv_time[first],
                         status = cohort$status[first])
  visits <- data.frame(id = cohort$subject, time = cohort$obs_time, z1 = cohort$z1,
                       z2 = cohort$z2)
  design <- sieve_design(Surv(time, status) ~ z1 + z2, subjects, visits, "id", "time", 4L,
                         10L, "epanechnikov", FALSE, tarvex_control(), stats::na.omit)
  mine <- carried_forward(design, 4L)
  ref <- carried_forward_inputs(cohort, q = 4, tau = design$rec$tau, M = 4)
  expect_equal(mine$cumhaz_record - 1, ref$cumhaz_record)
  expect_equal(mine$cumhaz_subject - 1, ref$cumhaz_subject)
  expect_equal(mine$cumhaz_weight, ref$cumhaz_weight, tolerance = 1e-14)
  expect_equal(mine$event_record - 1, ref$event_record)
  expect_identical(mine$event_status, ref$event_status)
  # Each subject's weights integrate its follow-up time.
  expect_equal(unname(rowsum(mine$cumhaz_weight, mine$cumhaz_subject)[, 1]), subjects$time,
               tolerance = 1e-14)
  expect_equal(mine$event_basis, sieve_basis(design$sieve, subjects$time))
})

test_that("the fits take the narrowest finite candidate no narrower than the median lag; h_min and h_1se are kept", {
  cases <- list(
    # The floor (the default grid's lower end, up to rounding) is chosen
    # however the loss runs above it.
    list(loss = c(1.2, 1.0, 1.05, 1.3), se = c(0.1, 0.1, 0.1, 0.1), floor = 1 - 1e-12,
         chosen = 1, h_min = 2, h_1se = 3),
    list(loss = c(1.2, 1.0, 1.05, 1.3), se = c(0.1, 0.1, 0.1, 0.1), floor = 2.5,
         chosen = 3, h_min = 2, h_1se = 3),
    # A failed bandwidth is skipped, not taken.
    list(loss = c(Inf, 1.5, 1.6, 1.75, Inf), se = c(NaN, 0.1, 0.2, 0.3, NaN), floor = 1,
         chosen = 2, h_min = 2, h_1se = 3),
    # No finite candidate that wide: the widest finite one.
    list(loss = c(1.1, 1.0, Inf), se = c(0.2, 0, NaN), floor = 3, chosen = 2, h_min = 2,
         h_1se = 2),
    list(loss = c(Inf, Inf), se = c(NaN, NaN), floor = 1, chosen = NA_real_,
         h_min = NA_real_, h_1se = NA_real_))
  for (case in cases) {
    table <- data.frame(bandwidth = seq_along(case$loss) + 0, loss = case$loss, se = case$se)
    expect_identical(cv_choice(table, case$floor),
                     list(bandwidth = case$chosen, h_min = case$h_min, h_1se = case$h_1se))
  }
  # On the default grid the floor is its first value.
  set.seed(2)
  cv <- cv_small(bandwidths = NULL)
  expect_equal(cv$h_floor, cv$table$bandwidth[1], tolerance = 1e-12)
  expect_identical(cv$bandwidth, cv$table$bandwidth[1])
})

test_that("the default grid runs from the median to twice the 90% quantile of the nearest-visit lag", {
  # Lags T - s per subject: {0.1, 0.5}, {0.5, -0.1}, {0.4}, {0.3}. Nearest:
  # two-sided 0.1, 0.1, 0.4, 0.3; one-sided (earlier visits only) 0.1, 0.5,
  # 0.4, 0.3.
  rec <- list(surv_time = c(1, 1, 2, 2, 3, 4), obs_time = c(0.9, 0.5, 1.5, 2.1, 2.6, 3.7),
              subject = c(1L, 1L, 2L, 2L, 3L, 4L), tau = 4)
  cases <- list(list(one_sided = FALSE, ends = c(0.2, 2 * 0.37)),
                list(one_sided = TRUE, ends = c(0.35, 2 * 0.47)))
  for (case in cases) {
    grid <- default_bandwidths(rec, kernel_spec("epanechnikov", NULL, case$one_sided, open = TRUE))
    expect_length(grid, 10L)
    expect_equal(range(grid), case$ends, tolerance = 1e-14)
    expect_equal(diff(log(grid)), rep(log(case$ends[2] / case$ends[1]) / 9, 9), tolerance = 1e-12)
  }
})

test_that("progress comes as one tick per bandwidth and nothing is printed", {
  # progressr reports only in interactive sessions unless asked to.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  ticks <- character(0)
  withCallingHandlers(
    expect_silent(cv <- cv_small()),
    progression = function(cond) ticks <<- c(ticks, cond$type))
  expect_identical(sum(ticks == "update"), 3L)
})

test_that("the table prints with its choices and plots", {
  set.seed(2)
  cv <- cv_small()
  out <- capture.output(print(cv))
  expect_match(out, "3-fold cross-validation", all = FALSE)
  expect_match(out, sprintf("chosen h = %s: the narrowest", format(cv$bandwidth, digits = 4)),
               all = FALSE)
  expect_match(out, sprintf("smallest loss at h_min = %s", format(cv$h_min, digits = 4)),
               all = FALSE)
  expect_match(out, "n = 120 subjects", all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(cv), cv)
  expect_identical(plot(cv, ylab = "deviance"), cv)
})

test_that("the widest bandwidth's pairs stop the cross-validation at exactly kernel_limit", {
  # The count is left out while nodes x records pairs would fit; a bound
  # that fell below the count would let a cross-validation through that
  # the count stops. The gaussian kernel pairs a node with every record at
  # risk, the most a node can meet; with strata a node meets its own
  # stratum's records only.
  d <- cohort_slice(60)
  cases <- list(
    list(formula = cohort_formula, kernel = "epanechnikov"),
    list(formula = Surv(time, status) ~ biomarker + strata(sex), kernel = "gaussian"))
  for (case in cases) {
    run <- function(limit)
      cv_bandwidth(case$formula, d$subjects, d$visits, df = 2, nodes = 10,
                   bandwidths = c(0.5, 2), folds = 2, kernel = case$kernel,
                   control = tarvex_control(kernel_limit = limit))
    message <- tryCatch(run(1000), error = conditionMessage)
    n_pairs <- as.numeric(sub(".*\\(([0-9]+) pairs of 10 quadrature nodes.*", "\\1", message))
    expect_gt(n_pairs, 0.2 * 10 * nrow(d$visits))
    expect_error(run(12 * n_pairs - 1), sprintf("(%.0f pairs of 10 quadrature nodes", n_pairs),
                 fixed = TRUE)
    set.seed(2)
    expect_true(all(is.finite(run(12 * n_pairs)$table$loss)))
  }
})
