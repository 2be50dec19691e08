# Windowed risk sets: the routines of a fit with the windowed engine, which
# take visit times, a bandwidth and a kernel name in place of the
# event-time-by-visit kernel matrix.

test_that("the windowed routines reproduce the dense ones on kernel matrices from R", {
  # Times on a grid of 1/16 with h = 1/4 (and both scaled by 1000): visits at
  # |u| = 1 exactly, tied follow-up times, single-visit subjects.
  #
  # Rows with a shift: the first covariate has mean 2000 or 1e6 and SD 1 (a
  # calendar year, an income). On it the dense routines themselves lose up to
  # 1e-9 (mean 2000) and 3e-4 (mean 1e6) of W and A in S2/S0 - Zbar Zbar', so
  # the reference is the dense routines on the same design with the shift
  # undone in R (exactly: the shifted values lie within a factor 2 of it). The
  # model functions centre every hazard design before a compiled call, so the
  # windowed routines get the shifted design centred at its column means
  # (exactly the reference moved by a constant), and the sieve coefficients
  # are moved to match (the Bernstein basis sums to 1), which leaves every
  # linear predictor as it was. estequ, W, U, Sigma,
  # the scores and A do not change under the shift, nor does the additive
  # estimator's B_est; its integral term (and with it Sigma_est) is the dense
  # routine's own code in both engines and is not compared there.
  kernels <- c("epanechnikov", "uniform", "triangular", "biweight", "triweight")
  cases <- rbind(
    expand.grid(kernel = kernels, one_sided = c(FALSE, TRUE), scale = c(1, 1000),
                shift = 0, stringsAsFactors = FALSE),
    expand.grid(kernel = kernels, one_sided = c(FALSE, TRUE), scale = 1,
                shift = c(2000, 1e6), stringsAsFactors = FALSE))
  gamma <- c(0.2, 0.1, 0.3)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    t <- window_table(cs$kernel, cs$one_sided, scale = cs$scale)
    lab <- sprintf("%s, one_sided = %s, scale %g, shift %g", cs$kernel, cs$one_sided,
                   cs$scale, cs$shift)
    if (k == 1) {
      # the fixture has what it is meant to have
      u <- outer(sort(unique(t$surv_time)), t$obs_time, "-") / t$bandwidth
      expect_true(any(abs(u) == 1))
      expect_true(anyDuplicated(t$surv_time[t$event_indicator == 1 &
                                            !duplicated(t$subject_id)]) > 0)
      expect_true(any(table(t$subject_id) == 1))
    }
    beta <- c(if (cs$shift == 0) 0.3 else 300 / cs$shift, -0.2)
    ref <- t
    t$cov_design[, 1] <- t$cov_design[, 1] + cs$shift
    ref$cov_design[, 1] <- t$cov_design[, 1] - cs$shift
    centre <- if (cs$shift == 0) c(0, 0) else colMeans(t$cov_design)
    t$cov_design <- sweep(t$cov_design, 2, centre)
    for (r in c(0, 0.5)) {
      dense <- window_pieces(ref, beta, gamma, r, dense = TRUE)
      sweep <- window_pieces(t, beta, gamma + sum(beta * (centre - c(cs$shift, 0))), r,
                             dense = FALSE)
      expect_identical(lapply(sweep, dim), lapply(dense, dim))
      expect_identical(names(sweep$cox_var), c("W", "Sigma", "U"))
      expect_identical(names(sweep$additive), c("est", "A_est", "B_est", "Sigma_est"))
      if (cs$shift != 0) sweep$additive <- sweep$additive["B_est"]
      if (cs$shift != 0) dense$additive <- dense$additive["B_est"]
      expect_equal(sweep, dense, tolerance = 1e-10, label = paste(lab, ", r =", r))
    }
  }
})

test_that("W and U of a calendar-year covariate equal their two-pass values", {
  # The year of the visit drifts with the visit time, with little spread
  # about that drift; the routine gets it centred, as the model functions
  # centre every hazard design. Computed in R in two passes from the dense kernel, each
  # risk set's mean as an offset from the event record's own z_i and then the
  # deviations from it, W and U keep their digits; the dense routine, with
  # S2/S0 - Zbar Zbar' and z_i - S1/S0, is off by 3e-11 to 1e-8 in W and by
  # up to 6e-12 in U here.
  two_pass <- function(t, beta) {
    X <- t$cov_design
    risk <- exp(drop(X %*% beta))
    W <- matrix(0, ncol(X), ncol(X))
    U <- matrix(0, t$n_subject, ncol(X))
    for (i in which(t$event_indicator == 1 & t$event_weight != 0)) {
      a <- t$event_kernel[t$time_index[i] + 1, ] * risk * (t$surv_time >= t$surv_time[i])
      dev <- sweep(X, 2, X[i, ])              # z_j - z_i
      offset <- colSums(a * dev) / sum(a)     # Zbar - z_i
      D <- sweep(dev, 2, offset)              # z_j - Zbar
      W <- W + t$event_weight[i] * crossprod(D * a, D) / sum(a)
      U[t$subject_id[i], ] <- U[t$subject_id[i], ] - t$event_weight[i] * offset
    }
    list(W = W / t$n_subject, U = U)
  }
  for (kernel in c("epanechnikov", "uniform", "triweight")) {
    for (h in c(0.02, 0.25)) {
      t <- window_table(kernel, FALSE, h = h, n = 120, seed = 5, grid = 100)
      t$cov_design[, 1] <- 1990 + 20 * t$obs_time + seq(-1, 1, length.out = nrow(t$cov_design)) / 20
      beta <- c(0.01, -0.2)
      got <- do.call(cox_fit_cpp, c(windowed_arguments(
        t, cov_design = sweep(t$cov_design, 2, colMeans(t$cov_design))),
        list(beta_start = beta, max_iter = 0L, tol = 1)))
      expect_equal(got[c("W", "U")], two_pass(t, beta), tolerance = 1e-12,
                   label = sprintf("%s, h = %g", kernel, h))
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
  estequ <- function(one_sided)
    cox_fit_cpp(z, c(1, 2, 2), c(1, 0, 0), c(0.5, 0, 0), c(0.5, 1.5, 3), c(0L, 1L, 1L), 2L,
                1, "triangular", one_sided, "windowed", 0, 0L, 1)$estequ
  expect_equal(drop(estequ(FALSE)), -0.25)
  expect_equal(drop(estequ(TRUE)), 0)
})

test_that("a visit order given by the caller gives the results of the order sorted inside", {
  # Visit times on a grid of 1/16 tie often; R's order() breaks ties by
  # record, as the routines' own sort does, so every sum is formed in the
  # same sequence.
  t <- window_table("triweight", FALSE)
  expect_true(anyDuplicated(t$obs_time) > 0)
  for (r in c(0, 0.5))
    expect_identical(window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), r, FALSE,
                                   visit_order = order(t$obs_time) - 1L),
                     window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), r, FALSE))
})

test_that("bad input is refused before any work, naming the argument", {
  t <- window_table("epanechnikov", FALSE)
  call <- function(...)
    do.call(cox_fit_cpp, c(windowed_arguments(t, ...),
                           list(beta_start = c(0.3, -0.2), max_iter = 0L, tol = 1)))
  N <- length(t$surv_time)
  o <- order(t$obs_time) - 1L
  stopifnot(t$obs_time[o[1] + 1] == t$obs_time[o[2] + 1])   # the first two visits tie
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
    list(set = list(cov_design = t$cov_design[1:2, ]), msg = "'cov_design' has 2 rows"),
    list(set = list(visit_order = order(t$obs_time)[-1] - 1L),
         msg = sprintf("'visit_order' has %d elements; expected %d (one per record)", N - 1, N)),
    list(set = list(visit_order = order(t$obs_time)),
         msg = sprintf("'visit_order' holds %d at position %d; expected values below %d",
                       N, which(order(t$obs_time) == N), N)),
    list(set = list(visit_order = replace(order(t$obs_time) - 1L, 2, NA)),
         msg = "'visit_order' holds NA at position 2"),
    list(set = list(visit_order = order(-t$obs_time) - 1L),
         msg = "'visit_order' is not the records in visit-time order at position 2"),
    list(set = list(visit_order = replace(o, 1:2, o[2:1])),   # a tie, by record the wrong way
         msg = "'visit_order' is not the records in visit-time order at position 2; expected order(obs_time) - 1"),
    list(set = list(visit_order = replace(o, 2, o[1])),
         msg = "'visit_order' is not the records in visit-time order at position 2")
  )
  for (cs in cases)
    expect_error(do.call(call, cs$set), cs$msg, fixed = TRUE)
  expect_error(call(bandwidth = 0.25, kernel = "uniform", one_sided = FALSE, n_subject = -1L),
               "'n_subject' is -1", fixed = TRUE)
})
