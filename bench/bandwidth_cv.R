# Bandwidth cross-validation on 500 subjects with 4 covariate records each,
# 5 candidate bandwidths and 5 folds (25 constrained fits), Epanechnikov kernel,
# q = 4 sieve terms, Q = 20 nodes, r = 0 and r = 0.5.
#
# The fits are timed on their own as well: the same 25 calls of tarvex_cpp_fit
# on the training records of each fold, with the kernel inputs and constraint
# rows built in R beforehand. Their share of the cross-validation's median is
# the share of the time spent inside the fits; the rest is the kernel calls,
# the per-fold cuts and constraint rows, and the held-out losses.
source("bench/common.R")
source("tests/testthat/helper-fixtures.R")

# 500 subjects, each with 4 visits on [0, T_i] of a linear covariate process
# and an event from a Cox model at its mean covariate level.
bench_cohort <- function(n = 500, visits = 4, tau = 1, seed = 23) {
  set.seed(seed)
  beta <- c(0.5, -0.5)
  a0 <- matrix(rnorm(2 * n), n)
  b0 <- matrix(rnorm(2 * n, sd = 0.5), n)
  event <- rexp(n, exp(drop(a0 %*% beta)))
  cens <- runif(n, 0.3 * tau, tau)
  surv <- pmin(event, cens)
  rows <- lapply(seq_len(n), function(i) {
    t <- sort(runif(visits, 0, surv[i]))
    z <- outer(t, b0[i, ]) + matrix(a0[i, ], visits, 2, byrow = TRUE) +
      matrix(rnorm(2 * visits, sd = 0.1), visits)
    data.frame(subject = i, obs_time = t, surv_time = surv[i],
               status = as.numeric(event[i] <= cens[i]), z1 = z[, 1], z2 = z[, 2])
  })
  do.call(rbind, rows)
}

cv_args <- function(cohort, r, q = 4L, Q = 20L, tau = 1, n_folds = 5L) {
  gl <- gauss_legendre(Q)
  node_time <- (gl$nodes + 1) * tau / 2
  n <- length(unique(cohort$subject))
  set.seed(3)
  X <- unname(as.matrix(cohort[c("z1", "z2")]))
  c(list(n_beta = 2L, n_gamma = q, r = r, tau = tau,
         bandwidths = c(0.1, 0.15, 0.2, 0.3, 0.4), n_folds = n_folds,
         subject_fold = sample(rep_len(seq_len(n_folds), n)),
         record_subject = cohort$subject - 1, cov_design = X,
         basis_event = bernstein_basis(cohort$surv_time, q, tau),
         surv_time = cohort$surv_time, obs_time = cohort$obs_time,
         event_indicator = cohort$status,
         quad_nodes = gl$nodes, quad_weights = gl$weights,
         basis_quad = bernstein_basis(node_time, q, tau), quad_times = node_time),
    carried_forward_inputs(cohort, q, tau),
    list(maxeval = 500L, xtol_rel = 1e-6, quiet = TRUE, weight = epanechnikov,
         kernel_support = c(-1, 1), one_sided = FALSE))
}

# The fit calls of one cross-validation, with everything else prepared.
prepared_fits <- function(a) {
  p <- a$n_beta
  q <- a$n_gamma
  none <- matrix(0, 0, p + q)
  calls <- list()
  for (h in a$bandwidths) {
    d <- a$surv_time - a$obs_time
    ew <- a$weight(d / h) / h
    nk <- a$weight(outer(a$quad_times, a$obs_time, "-") / h) / h
    for (j in seq_len(a$n_folds)) {
      train <- a$subject_fold[a$record_subject + 1] != j
      tr <- which(train)
      cons <- if (a$r != 0) reference_constraints(a, h, ew, nk, train)
              else list(event = none, pair = none)
      calls[[length(calls) + 1]] <- list(
        length(unique(a$record_subject[tr])), p, q, a$r, h, a$tau,
        a$cov_design[tr, , drop = FALSE], a$basis_event[tr, , drop = FALSE],
        a$surv_time[tr], a$obs_time[tr], a$event_indicator[tr], ew[tr],
        a$quad_nodes, a$quad_weights, a$basis_quad, nk[, tr, drop = FALSE],
        cons$event, cons$pair, a$maxeval, a$xtol_rel)
    }
  }
  calls
}
run_fits <- function(calls) for (cl in calls) do.call(tarvex_cpp_fit, cl)

cohort <- bench_cohort()
rows <- character(0)
for (r in c(0, 0.5)) {
  a <- cv_args(cohort, r)
  calls <- prepared_fits(a)
  stopifnot(all.equal(run_cv(a), cv_reference(a)$result))
  m <- bench::mark(cv = run_cv(a), fits_alone = run_fits(calls),
                   check = FALSE, min_iterations = 10, max_iterations = 10,
                   filter_gc = FALSE)
  t_cv <- median_s(m, 1)
  t_fit <- median_s(m, 2)
  n_pairs <- if (r != 0) nrow(calls[[1]][[18]]) else 0
  rows <- c(rows, sprintf("| %g | %s | %s | %.1f%% | %s | %d |", r,
                          fmt_time(t_cv), fmt_time(t_fit), 100 * t_fit / t_cv,
                          fmt_time((t_cv - t_fit) / length(a$bandwidths)), n_pairs))
}

write_section("bandwidth_cv", "Bandwidth cross-validation", c(
  sprintf("N = %d records (500 subjects x 4), 5 bandwidths x 5 folds = 25 fits, p = 2, q = 4, Q = 20, maxeval = 500, xtol_rel = 1e-6; medians of 10 runs.",
          nrow(cohort)), "",
  "| r | cross-validation | the 25 fits alone | share in fits | rest per bandwidth | pair rows (fold 1) |",
  "|---|---|---|---|---|---|",
  rows))
