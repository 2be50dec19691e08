# Sandwich pieces of the sieve likelihood: subject scores, their mean outer
# product and the information matrix.

# Hand fixture (see helper), beta = 1, gamma = 0, so eta(i, j) = x_j.
# r = 1: rho(u) = 1/(1 + u), g' = 1, eps(u) = 1/(1 + u).
#   event record 1, risk set all three records (T >= 1), c = 1/2, 1, 1/4:
#     W = 7/4, m = (1/2 + 3/4) / W = 5/7, eps = 1/2,
#     U_ev[1] = (5/7 - 1) (1/2) 2 = -2/7;
#     A = 2 (1/4) (E[x^2] - m^2) / 2 = (1/4) (11/7 - 25/49) = 13/49.
#   node at time 1 (record 1 tied, at risk), a = 2, c = K rho = 1/2, 2, 1/4:
#     m = 5/11; V[1] = -6/11, V[2] = 2 (5/11) + (5/11 - 3) = -18/11,
#     U_cum = 2 V, so scores = (-2/7 + 12/11, 36/11) = (62/77, 36/11).
# r = 0.5: rho = 1, g'(u) = 1 + u/2, eps(u) = 1/(1 + u/2).
#   event: m = 4/3, eps = 2/3, U_ev[1] = (1/3)(2/3) 2 = 4/9;
#     A = 2 (4/9) (10/3 - 16/9) / 2 = 56/81.
#   node: c = 1, 2, 1, m = 1; V[1] = 0, V[2] = 2 (1) (1) + (1 - 3)(1)(5/2) = -3,
#     so scores = (4/9, 6).
test_that("scores, B and A match hand-computed values", {
  a <- variance_hand_fixture()
  cases <- list(
    list(r = 1, S = c(62 / 77, 36 / 11), A = 13 / 49),
    list(r = 0.5, S = c(4 / 9, 6), A = 56 / 81)
  )
  for (cs in cases) {
    lab <- paste("r =", cs$r)
    S <- var_scores(a, 1, 0, cs$r)
    expect_equal(S, matrix(cs$S), tolerance = 1e-14, label = lab)
    expect_equal(var_B(a, 1, 0, cs$r), matrix(sum(cs$S^2) / 2), tolerance = 1e-14,
                 label = lab)
    expect_equal(var_A(a, 1, 0, cs$r), matrix(cs$A), tolerance = 1e-14, label = lab)
  }
})

test_that("at r = 0, n A is the Breslow information of coxph", {
  a <- cox_fixture()
  d <- data.frame(time = a$surv_time, status = a$event_indicator,
                  x1 = a$cov_design[, 1], x2 = a$cov_design[, 2])
  gamma <- c(0.4, -0.3)  # the sieve part is common to a risk set and cancels
  for (beta in list(c(0, 0), c(0.5, -0.8), c(-1.2, 1))) {
    fit <- survival::coxph(survival::Surv(time, status) ~ x1 + x2, data = d,
                           init = beta, ties = "breslow",
                           control = survival::coxph.control(iter.max = 0))
    expect_equal(unname(coef(fit)), beta)
    expect_equal(a$n_subject * var_A(a, beta, gamma, 0), unname(solve(vcov(fit))),
                 tolerance = 1e-12)
  }
})

# With quadrature nodes on the distinct event times, node weights equal to the
# Breslow hazard increments (tau = 2 and a sieve part of 0 make the node
# factor (tau / 2) omega exp(0) the increment itself) and a node kernel of
# ones, the cumulative terms are the Breslow compensator, and each subject's
# score is minus its coxph score residual. Their column sums are minus the Cox
# score U (read off one Newton step of coxph: beta_1 = beta + I^-1 U), and
# n B is the outer product of the residuals.
test_that("at r = 0, scores are minus coxph's score residuals with Breslow nodes", {
  a <- cox_fixture()
  d <- data.frame(time = a$surv_time, status = a$event_indicator,
                  x1 = a$cov_design[, 1], x2 = a$cov_design[, 2])
  beta <- c(0.5, -0.8)
  risk <- exp(drop(a$cov_design %*% beta))
  ev_times <- sort(unique(a$surv_time[a$event_indicator == 1]))
  d_k <- vapply(ev_times, function(t) sum(a$surv_time == t & a$event_indicator == 1), 0)
  at_risk <- vapply(ev_times, function(t) sum(risk[a$surv_time >= t]), 0)
  Q <- length(ev_times)
  a$quad_nodes <- ev_times - 1
  a$quad_weights <- d_k / at_risk
  a$basis_quad <- matrix(0, Q, 2)
  a$node_kernel <- matrix(1, Q, a$n_subject)

  fit <- survival::coxph(survival::Surv(time, status) ~ x1 + x2, data = d,
                         init = beta, ties = "breslow",
                         control = survival::coxph.control(iter.max = 0))
  resid <- unname(residuals(fit, type = "score"))
  S <- var_scores(a, beta, c(0.4, -0.3), 0)
  expect_equal(S, -resid, tolerance = 1e-12)
  step <- survival::coxph(survival::Surv(time, status) ~ x1 + x2, data = d,
                          init = beta, ties = "breslow",
                          control = survival::coxph.control(iter.max = 1))
  U <- drop(solve(vcov(fit)) %*% (coef(step) - beta))
  expect_equal(colSums(S), -unname(U), tolerance = 1e-10)
  expect_equal(a$n_subject * var_B(a, beta, c(0.4, -0.3), 0), crossprod(resid),
               tolerance = 1e-12)
})

test_that("all three matrices agree with a vectorised reference across the link family", {
  cohort <- simulate_async_cohort(60, seed = 3)
  a <- variance_inputs(cohort, h = 0.3, q = 3, Q = 10)
  gamma <- c(0.3, -0.5, 0.2)
  cases <- list(
    list(r = 0, beta = c(0.4, -0.2)),
    list(r = 0.5, beta = c(0.4, -0.2)),
    list(r = 1, beta = c(0.4, -0.2)),
    list(r = 2, beta = c(0.4, -0.2)),
    # many link bases at or below 0: floors in rho, g' and eps
    list(r = -0.6, beta = c(1.5, -1.5))
  )
  eta <- outer(drop(a$basis_event %*% gamma), drop(a$cov_design %*% cases[[5]]$beta), "+")
  expect_gt(mean(1 - 0.6 * eta <= 0), 0.05)
  for (cs in cases) {
    lab <- paste("r =", cs$r)
    ref <- variance_reference(a, cs$beta, gamma, cs$r)
    expect_equal(var_scores(a, cs$beta, gamma, cs$r), ref$scores, tolerance = 1e-12,
                 label = lab)
    expect_equal(var_B(a, cs$beta, gamma, cs$r), ref$B, tolerance = 1e-12, label = lab)
    expect_equal(var_A(a, cs$beta, gamma, cs$r), ref$A, tolerance = 1e-12, label = lab)
  }
})

test_that("event records share risk-set sums only when time, kernel row and sieve value agree", {
  # Consecutive event records here differ in exactly one of the three: the
  # sieve value (within a subject), the kernel row (within a subject), or the
  # time alone (one kernel row for all, and a sieve part that is constant
  # because the Bernstein basis sums to 1). At r = 1 the weights depend on
  # all three, so a record that borrowed another's sums would be caught.
  cohort <- simulate_async_cohort(40, seed = 9)
  a <- variance_inputs(cohort, h = 0.3, q = 3, Q = 6)
  N <- length(a$surv_time)
  set.seed(2)
  beta <- c(0.4, -0.2)
  sieve <- a
  sieve$basis_event <- a$basis_event * (1 + 0.2 * runif(N))
  kernel_row <- a
  kernel_row$time_index <- sample(0:(nrow(a$event_kernel) - 1L), N, replace = TRUE)
  time_only <- a
  time_only$time_index[] <- 0L
  cases <- list(list(a = sieve, gamma = c(0.3, -0.5, 0.2)),
                list(a = kernel_row, gamma = c(0.3, -0.5, 0.2)),
                list(a = time_only, gamma = rep(0.2, 3)))
  for (cs in cases) {
    ref <- variance_reference(cs$a, beta, cs$gamma, 1)
    expect_equal(var_scores(cs$a, beta, cs$gamma, 1), ref$scores, tolerance = 1e-12)
    expect_equal(var_A(cs$a, beta, cs$gamma, 1), ref$A, tolerance = 1e-12)
  }
  # Sharing changes no bit: with one kernel row per record, copied from its
  # subject's row, no two records share a key and every risk set is scanned.
  own_rows <- modifyList(a, list(time_index = seq_len(N) - 1L,
                                 event_kernel = a$event_kernel[a$time_index + 1, ]))
  for (r in c(0, 0.5)) {
    gamma <- c(0.3, -0.5, 0.2)
    expect_identical(var_scores(own_rows, beta, gamma, r), var_scores(a, beta, gamma, r))
    expect_identical(var_A(own_rows, beta, gamma, r), var_A(a, beta, gamma, r))
  }
})

test_that("records no risk set reaches may lack kernel columns and design rows", {
  # Appended records end before every event and node time, so no scan reads
  # their kernel columns or design rows. With those present the risk sets of
  # all event records are formed together; without them each record's risk
  # set is scanned on its own. Both ways must give the same numbers.
  cohort <- simulate_async_cohort(40, seed = 6)
  a <- variance_inputs(cohort, h = 0.3, q = 3, Q = 6)
  N <- length(a$surv_time)
  extra <- 3
  a$cov_design <- rbind(a$cov_design, matrix(1, extra, 2))
  a$basis_event <- rbind(a$basis_event, matrix(1, extra, 3))
  a$event_kernel <- cbind(a$event_kernel, matrix(1, nrow(a$event_kernel), extra))
  a$node_kernel <- cbind(a$node_kernel, matrix(1, nrow(a$node_kernel), extra))
  a$surv_time <- c(a$surv_time, rep(1e-4, extra))
  a$event_indicator <- c(a$event_indicator, rep(0, extra))
  a$event_weight <- c(a$event_weight, rep(1, extra))
  a$time_index <- c(a$time_index, rep(0L, extra))
  a$subject_id <- c(a$subject_id, 1:extra)
  beta <- c(0.4, -0.2); gamma <- c(0.3, -0.5, 0.2)
  for (r in c(0, 0.5)) {
    S <- var_scores(a, beta, gamma, r)
    A <- var_A(a, beta, gamma, r)
    no_cols <- a
    no_cols$event_kernel <- a$event_kernel[, seq_len(N)]
    expect_identical(var_scores(no_cols, beta, gamma, r), S)
    expect_identical(var_A(no_cols, beta, gamma, r), A)
    no_rows <- a
    no_rows$cov_design <- a$cov_design[seq_len(N), ]
    no_rows$basis_event <- a$basis_event[seq_len(N), ]
    expect_equal(var_scores(no_rows, beta, gamma, r), S, tolerance = 1e-15)
    expect_equal(var_A(no_rows, beta, gamma, r), A, tolerance = 1e-15)
  }
})

test_that("B is exactly symmetric, and so is A", {
  cohort <- simulate_async_cohort(50, beta = c(0.5, -0.5, 0.3, 0.2), seed = 4)
  a <- variance_inputs(cohort, h = 0.25, q = 3, Q = 8)
  beta <- c(0.3, -0.1, 0.2, 0.4); gamma <- c(0.1, 0.2, -0.3)
  B <- var_B(a, beta, gamma, 0.7)
  A <- var_A(a, beta, gamma, 0.7)
  expect_identical(B, t(B))
  expect_identical(A, t(A))
  expect_identical(dim(B), c(4L, 4L))
})

test_that("subject numbers are rounded half away from zero; records of no subject stay at risk", {
  a <- variance_hand_fixture()
  a$n_subject <- 3L
  base <- var_scores(a, 1, 0, 1)
  expect_identical(base[3, ], 0)
  # 2.5 rounds to 3: record 1's terms move to subject 3, nothing else changes.
  a25 <- a
  a25$subject_id[1] <- 2.5
  expect_identical(var_scores(a25, 1, 0, 1), base[c(3, 2, 1), , drop = FALSE])
  # 0.4 (rounds to 0), 3.6 (rounds to 4 > n_subject), -1 and NaN belong to no
  # subject: record 1 adds no term, but the means it enters are unchanged.
  for (id in c(0.4, 3.6, -1, NaN)) {
    a_out <- a
    a_out$subject_id[1] <- id
    expect_identical(var_scores(a_out, 1, 0, 1), rbind(0, base[2, ], 0),
                     label = paste("subject_id", id))
  }
  # With record 3 outside every subject, subject 2's terms keep their means.
  a3 <- a
  a3$subject_id[3] <- 0.4
  # subject 2 keeps only record 2's node term: a (m - 0) K g' = 2 (5/11) 2
  expect_equal(var_scores(a3, 1, 0, 1)[2, ], -20 / 11, tolerance = 1e-14)
})

test_that("n_subject = 0 gives an empty score matrix, a NaN B and an infinite A", {
  a <- variance_hand_fixture()
  a$n_subject <- 0L
  expect_identical(var_scores(a, 1, 0, 1), matrix(0, 0, 1))
  expect_identical(var_B(a, 1, 0, 1), matrix(NaN, 1, 1))
  expect_identical(var_A(a, 1, 0, 1), matrix(Inf, 1, 1))
  a$cov_design <- cbind(a$cov_design, 1)
  expect_identical(dim(var_scores(a, c(1, 0), 0, 1)), c(0L, 2L))
  expect_true(all(is.nan(var_B(a, c(1, 0), 0, 1))))
  # a negative count flips the sign of A
  a1 <- variance_hand_fixture()
  a1$n_subject <- -2L
  expect_equal(var_A(a1, 1, 0, 1), matrix(-13 / 49), tolerance = 1e-14)
})

test_that("degenerate risk sets, tau = 0 and the exact skip rules", {
  a <- variance_hand_fixture()
  event_only <- var_scores(no_nodes_of(a), 1, 0, 1)
  expect_equal(event_only, matrix(c(-2 / 7, 0)), tolerance = 1e-14)
  # tau = 0: every node sits at time 0 with weight factor 0.
  expect_identical(var_scores(modifyList(a, list(tau = 0)), 1, 0, 1), event_only)

  # An event record alone in its risk set is centred at itself: zero terms.
  alone <- a
  alone$surv_time <- c(3, 2, 2)
  expect_equal(var_scores(no_nodes_of(alone), 1, 0, 1), matrix(0, 2, 1), tolerance = 1e-15)
  expect_equal(var_A(alone, 1, 0, 1), matrix(0), tolerance = 1e-15)

  # A risk-set or node sum of exactly 0 drops the term instead of giving NaN.
  zero <- a
  zero$event_kernel[] <- 0
  zero$node_kernel[] <- 0
  expect_identical(var_scores(zero, 1, 0, 1), matrix(0, 2, 1))
  expect_identical(var_A(zero, 1, 0, 1), matrix(0, 1, 1))
  # ... also when every weight is 0 because rho is (r = -1, all bases <= 0)
  flo <- a
  flo$cov_design[] <- c(1, 2, 3)
  expect_identical(var_A(flo, 1, 0, -1), matrix(0, 1, 1))

  # Status 1 with weight 0, or status 0.5 / 2, adds no event term but the
  # record stays in the risk sets; a NaN weight is not skipped.
  for (st in list(c(w = 0, s = 1), c(w = 2, s = 0.5), c(w = 2, s = 2))) {
    b <- a
    b$event_weight[1] <- st[["w"]]
    b$event_indicator[1] <- st[["s"]]
    expect_equal(var_scores(b, 1, 0, 1), matrix(c(12 / 11, 36 / 11)), tolerance = 1e-14,
                 label = paste("status", st[["s"]], "weight", st[["w"]]))
    expect_identical(var_A(b, 1, 0, 1), matrix(0, 1, 1))
  }
  nan_w <- a
  nan_w$event_weight[1] <- NaN
  expect_identical(is.nan(var_scores(nan_w, 1, 0, 1)), matrix(c(TRUE, FALSE)))
  expect_true(is.nan(var_A(nan_w, 1, 0, 1)))
  # An event record with a NaN follow-up time is at risk nowhere, not even in
  # its own risk set: its sum is 0 and it adds nothing.
  nan_t <- no_nodes_of(a)
  nan_t$surv_time[1] <- NaN
  expect_identical(var_scores(nan_t, 1, 0, 1), matrix(0, 2, 1))
  expect_identical(var_A(nan_t, 1, 0, 1), matrix(0, 1, 1))
  # A zero kernel entry drops the record from a risk set, a NaN one does not.
  nan_k <- a
  nan_k$event_kernel[1, 2] <- NaN
  expect_true(is.nan(var_A(nan_k, 1, 0, 1)))
  zero_k <- a
  zero_k$event_kernel[1, 3] <- 0  # risk set {1, 2}: c = 1/2, 1, m = 1/3
  expect_equal(var_scores(no_nodes_of(zero_k), 1, 0, 1), matrix(c((1 / 3 - 1), 0)),
               tolerance = 1e-14)
})

test_that("an event record with a non-positive link base adds nothing", {
  # r = -1, beta = 1: record 1 has base 1 - 1 = 0, so eps = 0 and rho = 0;
  # record 2 (x = 0) keeps base 1, record 3 (x = 3) base -2. The risk mean is
  # record 2's row, finite, and record 1's event term vanishes.
  a <- no_nodes_of(variance_hand_fixture())
  expect_identical(var_scores(a, 1, 0, -1), matrix(0, 2, 1))
  # with another at-risk record of positive base the bracket is a real
  # variance, still scaled by eps^2 = 0
  a$cov_design[3] <- -0.5
  expect_identical(var_A(a, 1, 0, -1), matrix(0, 1, 1))
})

test_that("inputs read without bounds checks are validated before any work", {
  a <- variance_hand_fixture()
  cases <- list(
    list(set = list(event_indicator = c(1, 0)),
         msg = "'event_indicator' has 2 elements; expected 3 (one per record)"),
    list(set = list(event_weight = 2),
         msg = "'event_weight' has 1 element; expected 3 (one per record)"),
    list(set = list(time_index = 0:1),
         msg = "'time_index' has 2 elements; expected 3 (one per record)"),
    list(set = list(subject_id = c(1, 2)), A = FALSE,
         msg = "'subject_id' has 2 elements; expected 3 (one per record)"),
    list(set = list(quad_weights = numeric(0)), A = FALSE,
         msg = "'quad_weights' has 0 elements; expected 1 (one per quadrature node)"),
    list(set = list(event_indicator = c(0, 0, 1), basis_event = matrix(1, 2, 1)),
         msg = "'basis_event' has 2 rows; expected 3 (one per record; record 3 is an event record)")
  )
  for (cs in cases) {
    b <- modifyList(a, cs$set)
    expect_error(var_scores(b, 1, 0, 1), cs$msg, fixed = TRUE)
    expect_error(var_B(b, 1, 0, 1), cs$msg, fixed = TRUE)
    if (!isFALSE(cs$A)) expect_error(var_A(b, 1, 0, 1), cs$msg, fixed = TRUE)
  }
  # Rows of basis_event are needed only for event records that are scanned.
  short <- modifyList(a, list(basis_event = matrix(1, 1, 1)))
  expect_identical(var_scores(short, 1, 0, 1), var_scores(a, 1, 0, 1))
  expect_identical(var_A(short, 1, 0, 1), var_A(a, 1, 0, 1))
  out <- modifyList(short, list(event_indicator = c(0, 1, 0)))
  out$subject_id[2] <- 0.4  # an event record of no subject is not scanned by the scores
  expect_silent(var_scores(out, 1, 0, 1))
  expect_error(var_A(out, 1, 0, 1),
               "'basis_event' has 1 row; expected 3 (one per record; record 2 is an event record)",
               fixed = TRUE)
  # The information matrix reads an event record's own covariate part even
  # when its own kernel entry is 0 and the scan never reached its row.
  own <- modifyList(a, list(cov_design = matrix(c(0, 3)), surv_time = c(2, 2, 1),
                            event_indicator = c(0, 0, 1)))
  own$event_kernel[1, 3] <- 0
  # (the scores read that row itself, with the library's message)
  expect_error(var_scores(own, 1, 0, 1), "Mat::row(): index out of bounds", fixed = TRUE,
               class = "std::out_of_range")
  expect_error(var_A(own, 1, 0, 1),
               "'cov_design' has 2 rows; expected 3 (one per record; record 3 is an event record)",
               fixed = TRUE)
})

test_that("malformed matrices and indices fail with the library's messages where the scan reaches them", {
  a <- variance_hand_fixture()
  oob_el <- "Mat::operator(): index out of bounds"
  oob_row <- "Mat::row(): index out of bounds"
  cases <- list(
    list(set = list(basis_event = matrix(1, 3, 3), cov_design = matrix(1, 3, 2)),
         cls = "std::logic_error",
         msg = "matrix multiplication: incompatible matrix dimensions: 3x3 and 1x1"),
    list(set = list(cov_design = matrix(1, 3, 2)), cls = "std::logic_error",
         msg = "matrix multiplication: incompatible matrix dimensions: 3x2 and 1x1"),
    list(set = list(time_index = c(-1L, 0L, 0L)), cls = "std::out_of_range", msg = oob_el),
    list(set = list(time_index = c(1L, 0L, 0L)), cls = "std::out_of_range", msg = oob_el),
    list(set = list(event_kernel = matrix(1, 1, 2)), cls = "std::out_of_range", msg = oob_el),
    # record 3 is in record 1's risk set but has no design row
    list(set = list(cov_design = matrix(c(1, 0))), cls = "std::out_of_range", msg = oob_row),
    list(set = list(basis_quad = matrix(1, 0, 1)), A = FALSE,
         cls = "std::out_of_range", msg = oob_row),
    list(set = list(basis_quad = matrix(1, 1, 2)), A = FALSE, cls = "std::logic_error",
         msg = "dot(): objects must have the same number of elements"),
    list(set = list(node_kernel = matrix(1, 1, 2)), A = FALSE,
         cls = "std::out_of_range", msg = oob_el),
    list(set = list(node_kernel = matrix(1, 0, 3)), A = FALSE,
         cls = "std::out_of_range", msg = oob_el),
    list(set = list(n_subject = -1L), A = FALSE, cls = "std::length_error",
         msg = "cannot create std::vector larger than max_size()"),
    # the products come before the accumulators, the event loop before the nodes
    list(set = list(n_subject = -1L, cov_design = matrix(1, 3, 2)), A = FALSE,
         cls = "std::logic_error",
         msg = "matrix multiplication: incompatible matrix dimensions: 3x2 and 1x1"),
    list(set = list(time_index = c(5L, 0L, 0L), basis_quad = matrix(1, 1, 2)), A = FALSE,
         cls = "std::out_of_range", msg = oob_el)
  )
  for (cs in cases) {
    b <- modifyList(a, cs$set)
    expect_error(var_scores(b, 1, 0, 1), cs$msg, fixed = TRUE, class = cs$cls)
    expect_error(var_B(b, 1, 0, 1), cs$msg, fixed = TRUE, class = cs$cls)
    if (!isFALSE(cs$A)) expect_error(var_A(b, 1, 0, 1), cs$msg, fixed = TRUE, class = cs$cls)
  }
  # Entries no scan reaches are never read: a censored record may carry any
  # time index, a record at risk nowhere needs no kernel column or design row.
  ok <- a
  ok$time_index[2] <- -7L
  expect_identical(var_scores(ok, 1, 0, 1), var_scores(a, 1, 0, 1))
  expect_identical(var_A(ok, 1, 0, 1), var_A(a, 1, 0, 1))
  early <- modifyList(a, list(surv_time = c(1, 2, 0.5), event_kernel = matrix(1, 1, 2),
                              node_kernel = matrix(c(1, 2), 1, 2),
                              cov_design = matrix(c(1, 0))))
  expect_silent(var_scores(early, 1, 0, 1))
  expect_silent(var_A(early, 1, 0, 1))
})
