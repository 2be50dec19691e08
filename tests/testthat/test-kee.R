# Kernel-weighted estimating equations for the Cox and additive hazards
# models: reductions to classical estimators, the exact-test rules, reuse of
# risk sets, the solve fallback, and the failures callers see.

# Four records, one covariate, a single kernel row of ones and beta = 0, so
# every risk-set mean is a plain mean. (Z, T, status, w):
#   (1, 1, 1, 1), (2, 2, 1, 2), (3, 2, 0, 1), (4, 3, 1, 1).
# Event at T = 1: all four at risk, Zbar = 2.5, term 1 * (1 - 2.5) = -1.5,
#   V = 30/4 - 2.5^2 = 1.25.
# Event at T = 2: records 2, 3, 4 (the tie is at risk), Zbar = 3,
#   term 2 * (2 - 3) = -2, V = 29/3 - 9 = 2/3.
# Event at T = 3: record 4 alone, Zbar = 4, term 0, V = 0.
# With n = 4: EE = -3.5/4, W = (1.25 + 2 * 2/3)/4.
hand_table <- function() {
  list(cov_design = matrix(c(1, 2, 3, 4)), surv_time = c(1, 2, 2, 3),
       event_indicator = c(1, 1, 0, 1), event_weight = c(1, 2, 1, 1),
       time_index = c(0L, 0L, 0L, 0L), event_kernel = matrix(1, 1, 4),
       subject_id = 1:4, n_subject = 4L, tau = 3,
       quad_nodes = c(-0.5, 0.5), quad_weights = c(1, 1),
       node_kernel = matrix(1, 2, 4))
}

test_that("the Cox pieces reduce to the Breslow partial likelihood of coxph", {
  skip_if_not_installed("survival")
  tab <- synchronous_table(n = 80, p = 2)
  n <- tab$n_subject
  y <- survival::Surv(tab$surv_time, tab$event_indicator)
  X <- tab$cov_design
  beta <- c(0.4, -0.3)
  at_beta <- suppressWarnings(
    survival::coxph(y ~ X, init = beta, iter.max = 0, ties = "breslow"))
  score <- colSums(survival::coxph.detail(at_beta)$score)
  ee <- cox_ee(tab, beta)
  v <- cox_var(tab, beta)
  expect_equal(n * drop(ee), unname(score), tolerance = 1e-12)
  expect_equal(n * v$W, unname(solve(at_beta$var)), tolerance = 1e-12)
  expect_equal(colSums(v$U) / n, drop(ee), tolerance = 1e-14)

  # Newton steps with W find the root, which is coxph's estimate.
  b <- c(0, 0)
  for (step in 1:8) b <- b + drop(solve(cox_var(tab, b)$W, cox_ee(tab, b)))
  fit <- survival::coxph(y ~ X, ties = "breslow")
  expect_equal(b, unname(coef(fit)), tolerance = 1e-9)
  expect_lt(max(abs(cox_ee(tab, b))), 1e-12)
})

test_that("the additive estimator approaches the Lin-Ying estimate as nodes grow", {
  tab <- synchronous_table(n = 80, p = 2, seed = 7)
  X <- tab$cov_design
  time <- tab$surv_time
  n <- tab$n_subject
  # Lin and Ying's estimator with the exact integral: the at-risk set is
  # constant on (t_(k-1), t_(k)], so the integral is a sum over those pieces.
  cuts <- sort(unique(time))
  A <- matrix(0, 2, 2)
  for (k in seq_along(cuts)) {
    Zr <- X[time >= cuts[k], , drop = FALSE]
    A <- A + (cuts[k] - c(0, cuts)[k]) * crossprod(sweep(Zr, 2, colMeans(Zr)))
  }
  b <- Reduce(`+`, lapply(which(tab$event_indicator == 1), function(i)
    X[i, ] - colMeans(X[time >= time[i], , drop = FALSE])))
  exact <- solve(A, b)

  err_A <- err_est <- numeric(0)
  for (Q in c(20, 80, 640)) {
    gl <- gauss_legendre(Q)
    tab$quad_nodes <- gl$nodes
    tab$quad_weights <- gl$weights
    tab$node_kernel <- matrix(1, Q, n)
    fit <- additive_est(tab)
    expect_equal(drop(fit$B_est) * n, b, tolerance = 1e-12)
    err_A <- c(err_A, max(abs(fit$A_est * n - A)) / max(abs(A)))
    err_est <- c(err_est, max(abs(fit$est - exact)) / max(abs(exact)))
  }
  expect_true(all(diff(err_A) < 0))
  expect_lt(err_A[3], 5e-3)
  expect_lt(err_est[3], 2e-3)
})

test_that("all three routines agree with the references on asynchronous data", {
  tab <- async_table()
  # Some subject numbers that round to the same subject, to none, or beyond n:
  # those records still shape every risk-set mean but drop out of U, M_s, U_s.
  first <- match(c(3, 4, 5), tab$subject_id)
  tab$subject_id[first] <- c(3.4, 0.4, tab$n_subject + 1)
  tab$subject_id[first[1] + 1] <- 2.5
  beta <- c(0.3, -0.2)
  ref <- cox_reference(tab, beta)
  v <- cox_var(tab, beta)
  expect_equal(drop(cox_ee(tab, beta)), ref$ee, tolerance = 1e-13)
  expect_equal(v$W, ref$W, tolerance = 1e-13)
  expect_equal(v$U, ref$U, tolerance = 1e-13)
  expect_equal(v$Sigma, ref$Sigma, tolerance = 1e-13)

  fit <- additive_est(tab)
  aref <- additive_reference(tab)
  expect_equal(fit$A_est, aref$A, tolerance = 1e-13)
  expect_equal(drop(fit$B_est), aref$b, tolerance = 1e-13)
  expect_equal(drop(fit$est), aref$est, tolerance = 1e-12)
  expect_equal(fit$Sigma_est, aref$Sigma, tolerance = 1e-12)
  # Without the records of invalid subjects the centred sum loses its
  # symmetry: A is not symmetric, and M_s must not be symmetrised.
  expect_gt(abs(fit$A_est[1, 2] - fit$A_est[2, 1]), 1e-6)
})

test_that("results have the documented names and shapes", {
  tab <- hand_table()
  ee <- cox_ee(tab, 0)
  expect_identical(ee, matrix(-3.5 / 4))
  v <- cox_var(tab, 0)
  expect_identical(names(v), c("W", "Sigma", "U"))
  expect_equal(v$W, matrix((1.25 + 2 * 2 / 3) / 4), tolerance = 1e-15)
  expect_identical(dim(v$U), c(4L, 1L))
  expect_equal(drop(v$U), c(-1.5, -2, 0, 0), tolerance = 1e-15)
  fit <- additive_est(tab)
  expect_identical(names(fit), c("est", "A_est", "B_est", "Sigma_est"))
  expect_identical(lapply(fit, dim), rep(list(c(1L, 1L)), 4), ignore_attr = TRUE)

  # No records at all: zero vectors and zero matrices of the right shape.
  empty <- list(cov_design = matrix(0, 0, 2), surv_time = numeric(0),
                event_indicator = numeric(0), event_weight = numeric(0),
                time_index = integer(0), event_kernel = matrix(0, 1, 0),
                subject_id = numeric(0), n_subject = 3L)
  expect_identical(cox_ee(empty, c(1, 2)), matrix(0, 2, 1))
  expect_identical(cox_var(empty, c(1, 2)),
                   list(W = matrix(0, 2, 2), Sigma = matrix(0, 2, 2), U = matrix(0, 3, 2)))
  # n_subject = 0: U has no rows and the divisions give NaN.
  v0 <- cox_var(modifyList(tab, list(n_subject = 0L)), 0)
  expect_identical(dim(v0$U), c(0L, 1L))
  expect_identical(v0$W, matrix(Inf))
  expect_identical(v0$Sigma, matrix(NaN))
})

test_that("event status, weights, ties, NaN times and empty risk sets follow the exact rules", {
  tab <- hand_table()
  cases <- list(
    # status other than exactly 1 is no event, and its weight is never read
    list(set = list(event_indicator = c(1, 1, 0, 2), event_weight = c(1, 2, 1, NaN)),
         ee = -3.5, W = 1.25 + 4 / 3, U = c(-1.5, -2, 0, 0)),
    # a zero weight drops the record from the event sums only
    list(set = list(event_weight = c(0, 2, 1, 1)),
         ee = -2, W = 4 / 3, U = c(0, -2, 0, 0)),
    # no tie: record 3 leaves the second risk set (Zbar = 3, V = 1)
    list(set = list(surv_time = c(1, 2, 1.5, 3)),
         ee = -1.5 - 2, W = 1.25 + 2 * (20 / 2 - 9), U = c(-1.5, -2, 0, 0)),
    # a NaN time is never at risk; as an event its risk set is empty, so the
    # estimating function keeps w Z = 4 and the variance counts nothing
    list(set = list(surv_time = c(1, 2, 2, NaN)),
         ee = (1 - 2) + 2 * (2 - 2.5) + 4, W = (14 / 3 - 4) + 2 * (13 / 2 - 6.25),
         U = c(-1, -1, 0, 0)),
    # a kernel row that is zero over the risk set: the same two rules
    list(set = list(time_index = c(0L, 1L, 0L, 0L), event_kernel = rbind(1, c(1, 0, 0, 0))),
         ee = -1.5 + 2 * 2, W = 1.25, U = c(-1.5, 0, 0, 0))
  )
  for (cs in cases) {
    t2 <- modifyList(tab, cs$set)
    v <- cox_var(t2, 0)
    label <- paste(names(cs$set), collapse = ", ")
    expect_equal(drop(cox_ee(t2, 0)), cs$ee / 4, tolerance = 1e-14, label = label)
    expect_equal(drop(v$W), cs$W / 4, tolerance = 1e-14, label = label)
    expect_equal(drop(v$U), cs$U, tolerance = 1e-14, label = label)
  }

  # A NaN weight is not skipped, nor is a NaN kernel entry inside a risk set;
  # one outside every risk set is never read.
  expect_identical(cox_ee(modifyList(tab, list(event_weight = c(1, NaN, 1, 1))), 0),
                   matrix(NaN))
  k_nan <- function(j) {
    K <- matrix(1, 1, 4)
    K[j] <- NaN
    list(event_kernel = K)
  }
  expect_true(is.nan(cox_ee(modifyList(tab, k_nan(4)), 0)))
  expect_equal(cox_ee(modifyList(tab, list(surv_time = c(1.5, 2, 2, 3), event_indicator = c(0, 1, 0, 1),
                                           event_kernel = matrix(c(NaN, 1, 1, 1), 1))), 0),
               matrix(-2 / 4), tolerance = 1e-15)
})

test_that("subject numbers are rounded half away from zero; other records leave U only", {
  tab <- hand_table()
  tab$subject_id <- c(2.5, 3.4, -2.5, 7)
  v <- cox_var(tab, 0)
  expect_equal(drop(v$U), c(0, 0, -3.5, 0), tolerance = 1e-15)
  expect_equal(drop(v$W), (1.25 + 4 / 3) / 4, tolerance = 1e-15)
  expect_equal(drop(v$Sigma), 3.5^2 / 16, tolerance = 1e-15)
  tab$subject_id <- c(0.4, NaN, 1, 4.5)
  expect_equal(drop(cox_var(tab, 0)$U), c(0, 0, 0, 0))
})

test_that("records of one subject share risk sets without changing a bit", {
  tab <- async_table(n = 60)
  beta <- c(0.2, 0.4)
  # One kernel row per record, copied from its subject's row: the same
  # numbers, but no two records share a key, so every risk set is scanned.
  own_rows <- modifyList(tab, list(time_index = seq_along(tab$surv_time) - 1L,
                                   event_kernel = tab$event_kernel[tab$time_index + 1, ]))
  expect_identical(cox_ee(own_rows, beta), cox_ee(tab, beta))
  expect_identical(cox_var(own_rows, beta), cox_var(tab, beta))
  expect_identical(additive_est(own_rows), additive_est(tab))

  # An event record with a NaN time and a kernel row that does not exist has
  # an empty risk set and reads no kernel entry; the table is then scanned
  # record by record instead of in one sweep, with identical results.
  i <- which(tab$event_indicator == 1)[3]
  nan_time <- modifyList(tab, list(surv_time = replace(tab$surv_time, i, NaN)))
  bad_row <- modifyList(nan_time, list(time_index = replace(tab$time_index, i, -5L)))
  expect_identical(cox_ee(bad_row, beta), cox_ee(nan_time, beta))
  expect_identical(cox_var(bad_row, beta), cox_var(nan_time, beta))
  expect_identical(additive_est(bad_row), additive_est(nan_time))

  # Two event records tied at time 1 but with different kernel rows must not
  # share: at beta = 0 the first is centred at the mean of all three records
  # (2) and the second at record 1 alone, so EE = ((1 - 2) + (2 - 1)) / 3 = 0.
  expect_identical(
    kee_cox_estequ(0, matrix(c(1, 2, 3)), c(1, 1, 2), c(1, 1, 0), c(1, 1, 1),
                   c(0L, 1L, 0L), rbind(c(1, 1, 1), c(1, 0, 0)), 3L),
    matrix(0, 1, 1))
})

test_that("a singular additive system warns on the console and returns the least-squares solution", {
  tab <- synchronous_table(n = 30)
  tab$cov_design[, 2] <- 1
  out <- capture.output(fit <- additive_est(tab), type = "message")
  expect_identical(out, c("", "warning: solve(): system is singular; attempting approx solution"))
  # the minimum-norm least-squares solution
  expect_identical(fit$A_est[2, ], c(0, 0))
  expect_equal(drop(fit$est), c(fit$B_est[1] / fit$A_est[1, 1], 0), tolerance = 1e-12)

  # Nearly collinear covariates: the warning carries the reciprocal condition.
  tab <- synchronous_table(n = 30)
  tab$cov_design[, 2] <- tab$cov_design[, 1] + 1e-8 * sin(1:30)
  out <- capture.output(fit <- additive_est(tab), type = "message")
  expect_match(paste(out, collapse = "\n"),
               "^\nwarning: solve\\(\\): system is .*singular.*rcond.*attempting approx solution$")
  expect_true(all(is.finite(fit$est)))

  # A NaN in the system leaves not even an approximate solution.
  tab$node_kernel[1, 1] <- NaN
  expect_error(capture.output(additive_est(tab), type = "message"),
               "solve(): solution not found", fixed = TRUE, class = "std::runtime_error")
})

test_that("malformed inputs fail with the library's messages where the scan reaches them", {
  tab <- hand_table()
  oob_row <- "Mat::row(): index out of bounds"
  oob_elem <- "Mat::operator(): index out of bounds"
  cases <- list(
    list(set = list(), beta = c(0, 0),
         msg = "matrix multiplication: incompatible matrix dimensions: 4x1 and 2x1"),
    list(set = list(cov_design = matrix(1:3)), msg = oob_row),
    list(set = list(time_index = c(0L, 1L, 0L, 0L)), msg = oob_elem),
    list(set = list(time_index = c(-1L, 0L, 0L, 0L)), msg = oob_elem),
    list(set = list(event_kernel = matrix(1, 1, 3)), msg = oob_elem)
  )
  for (cs in cases) {
    t2 <- modifyList(tab, cs$set)
    beta <- if (is.null(cs$beta)) 0 else cs$beta
    expect_error(cox_ee(t2, beta), cs$msg, fixed = TRUE)
    expect_error(cox_var(t2, beta), cs$msg, fixed = TRUE)
    if (is.null(cs$beta)) expect_error(additive_est(t2), cs$msg, fixed = TRUE)
  }
  # The node kernel is checked where a node's risk set reaches it.
  expect_error(additive_est(modifyList(tab, list(node_kernel = matrix(1, 1, 4)))),
               oob_elem, fixed = TRUE)

  # Checked only where reached: a censored record may carry any kernel row,
  # and a record never at risk with a non-zero weight needs no design row.
  t_ok <- modifyList(tab, list(time_index = c(0L, 0L, 99L, 0L)))
  expect_identical(cox_ee(t_ok, 0), cox_ee(tab, 0))
  t_short <- modifyList(tab, list(cov_design = matrix(1:3), surv_time = c(1, 2, 2, 0.5),
                                  event_indicator = c(1, 1, 0, 0)))
  expect_equal(drop(cox_ee(t_short, 0)), (1 - 2 + 2 * (2 - 2.5)) / 4)
  expect_identical(cox_var(t_short, 0)$U[, 1], c(-1, -1, 0, 0))
})

test_that("counts and per-record vectors are checked before any work", {
  tab <- hand_table()
  size_msg <- "cannot create std::vector larger than max_size()"
  neg <- modifyList(tab, list(n_subject = -1L))
  expect_error(cox_var(neg, 0), size_msg, fixed = TRUE, class = "std::length_error")
  expect_error(additive_est(neg), size_msg, fixed = TRUE, class = "std::length_error")
  # the negative count is found before the product with beta
  expect_error(cox_var(neg, c(1, 2)), size_msg, fixed = TRUE)
  # the estimating function only divides by it
  expect_identical(cox_ee(neg, 0), -4 * cox_ee(tab, 0))

  short <- list(
    list(set = list(event_indicator = c(1, 1, 0)),
         msg = "'event_indicator' has 3 elements; expected 4 (one per record)"),
    list(set = list(event_weight = 1),
         msg = "'event_weight' has 1 element; expected 4 (one per record)"),
    list(set = list(time_index = integer(0)),
         msg = "'time_index' has 0 elements; expected 4 (one per record)"),
    list(set = list(subject_id = 1:2), routines = c("var", "additive"),
         msg = "'subject_id' has 2 elements; expected 4 (one per record)"),
    list(set = list(quad_weights = 1), routines = "additive",
         msg = "'quad_weights' has 1 element; expected 2 (one per quadrature node)")
  )
  calls <- list(ee = function(t) cox_ee(t, 0), var = function(t) cox_var(t, 0),
                additive = additive_est)
  for (cs in short) {
    routines <- if (is.null(cs$routines)) names(calls) else cs$routines
    for (r in routines)
      expect_error(calls[[r]](modifyList(tab, cs$set)), cs$msg, fixed = TRUE, label = r)
  }
})
