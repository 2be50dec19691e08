# Windowed risk sets: the routines that take visit times, a bandwidth and a
# kernel name in place of the event-time-by-visit kernel matrix.

test_that("the windowed routines reproduce the dense ones on kernel matrices from R", {
  # Times on a grid of 1/16 with h = 1/4 (and both scaled by 1000): visits at
  # |u| = 1 exactly, tied follow-up times, single-visit subjects.
  cases <- expand.grid(kernel = c("epanechnikov", "uniform", "triangular",
                                  "biweight", "triweight"),
                       one_sided = c(FALSE, TRUE), scale = c(1, 1000),
                       stringsAsFactors = FALSE)
  beta <- c(0.3, -0.2)
  gamma <- c(0.2, 0.1, 0.3)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    t <- window_table(cs$kernel, cs$one_sided, scale = cs$scale)
    lab <- sprintf("%s, one_sided = %s, scale %g", cs$kernel, cs$one_sided, cs$scale)
    if (k == 1) {
      # the fixture has what it is meant to have
      u <- outer(sort(unique(t$surv_time)), t$obs_time, "-") / t$bandwidth
      expect_true(any(abs(u) == 1))
      expect_true(anyDuplicated(t$surv_time[t$event_indicator == 1 &
                                            !duplicated(t$subject_id)]) > 0)
      expect_true(any(table(t$subject_id) == 1))
    }
    for (r in c(0, 0.5)) {
      dense <- window_pieces(t, beta, gamma, r, dense = TRUE)
      sweep <- window_pieces(t, beta, gamma, r, dense = FALSE)
      expect_identical(lapply(sweep, dim), lapply(dense, dim))
      expect_identical(names(sweep$cox_var), c("W", "Sigma", "U"))
      expect_identical(names(sweep$additive), c("est", "A_est", "B_est", "Sigma_est"))
      expect_equal(sweep, dense, tolerance = 1e-10, label = paste(lab, ", r =", r))
    }
  }
})

test_that("agreement holds where the power sums cancel: near-edge windows", {
  # Times on a decimal grid with h one grid step: lags of one step give |u|
  # within rounding of 1 and kernel weights near 1e-16, which power sums
  # cannot resolve; windows holding only such records are summed record by
  # record. A tiny and a huge bandwidth on the same data for contrast.
  for (kernel in c("triweight", "triangular", "epanechnikov")) {
    for (h in c(1e-4, 0.01, 64)) {
      t <- window_table(kernel, one_sided = TRUE, h = h, n = 60, seed = 4, grid = 100)
      lab <- sprintf("%s, h = %g", kernel, h)
      expect_equal(window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), 0, FALSE, h > 1e-3),
                   window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), 0, TRUE, h > 1e-3),
                   tolerance = 1e-10, label = lab)
    }
  }
})

test_that("a missing covariate or an infinite relative risk spoils only the risk sets that hold it", {
  t <- window_table("biweight", FALSE)
  t$cov_design[5, 1] <- NaN
  t$cov_design[9, 2] <- -5000   # exp(-0.2 * -5000) overflows
  dense <- window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), 0, TRUE, additive = FALSE)
  sweep <- window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), 0, FALSE, additive = FALSE)
  expect_true(any(is.nan(dense$cox_var$U)) && !all(is.nan(dense$cox_var$U)))
  expect_equal(sweep, dense, tolerance = 1e-10)
})

test_that("a hand-computed Cox estimating function with the triangular kernel", {
  # h = 1, event of subject 1 at T = 1 (visit at 0.5, weight w = 0.5):
  # at risk are records 1 (o = 0.5, K = 0.5) and 2 (T = 2, o = 1.5, K = 0.5),
  # record 3 (o = 3) lies outside the window. With beta = 0 and z = (1, 3, 7):
  # zbar = 2, EE = 0.5 (1 - 2) / 2 = -0.25. One-sided, record 2 (lag < 0)
  # drops out: zbar = 1, EE = 0.
  z <- matrix(c(1, 3, 7))
  args <- list(0, z, c(1, 2, 2), c(1, 0, 0), c(0.5, 0, 0), c(0.5, 1.5, 3), 1,
               "triangular")
  expect_equal(drop(do.call(kee_cox_estequ_sweep, c(args, FALSE, 2L))), -0.25)
  expect_equal(drop(do.call(kee_cox_estequ_sweep, c(args, TRUE, 2L))), 0)
})

test_that("bad input is refused before any work, naming the argument", {
  t <- window_table("epanechnikov", FALSE)
  call <- function(...) {
    a <- modifyList(list(beta = c(0.3, -0.2), cov_design = t$cov_design,
                         surv_time = t$surv_time, event_indicator = t$event_indicator,
                         event_weight = t$event_weight, obs_time = t$obs_time,
                         bandwidth = t$bandwidth, kernel = t$kernel,
                         one_sided = t$one_sided, n_subject = t$n_subject),
                    list(...))
    do.call(kee_cox_estequ_sweep, unname(a))
  }
  N <- length(t$surv_time)
  cases <- list(
    list(set = list(kernel = "gaussian"),
         msg = "'kernel' is \"gaussian\"; expected one of \"epanechnikov\", \"uniform\", \"triangular\", \"biweight\", \"triweight\""),
    list(set = list(kernel = "Epanechnikov"), msg = "'kernel' is \"Epanechnikov\""),
    list(set = list(bandwidth = 0), msg = "'bandwidth' is 0; expected one positive finite number"),
    list(set = list(bandwidth = -1), msg = "'bandwidth' is -1"),
    list(set = list(bandwidth = Inf), msg = "'bandwidth' is inf"),
    list(set = list(bandwidth = NaN), msg = "'bandwidth' is nan"),
    list(set = list(obs_time = t$obs_time[-1]),
         msg = sprintf("'obs_time' has %d elements; expected %d (one per record)", N - 1, N)),
    list(set = list(obs_time = replace(t$obs_time, 3, NA)),
         msg = "'obs_time' holds nan at position 3; expected finite visit times"),
    list(set = list(event_weight = 1), msg = "'event_weight' has 1 element"),
    list(set = list(cov_design = t$cov_design[1:2, ]), msg = "'cov_design' has 2 rows")
  )
  for (cs in cases)
    expect_error(do.call(call, cs$set), cs$msg, fixed = TRUE)
  expect_error(kee_cox_var_sweep(c(0.3, -0.2), t$cov_design, t$surv_time,
                                 t$event_indicator, t$event_weight, t$obs_time, 0.25,
                                 "uniform", FALSE, t$subject_id, -1L),
               "'n_subject' is -1", fixed = TRUE)
})
