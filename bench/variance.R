# Subject scores (calc_scores), their mean outer product (calc_B) and the
# information matrix (calc_A) on 2,000 subjects with 5 covariate records each
# (N = 10,000), p = 4, q = 6, Q = 20 nodes, an Epanechnikov kernel of
# bandwidth 0.1: the three fixed routines on their event kernel, the
# package's sieve_variance_cpp() (all three in one call, the kernel from the
# table) with the dense and the windowed engine, and a vectorised base-R
# computation of the same matrices (matrix algebra over blocks of event
# records, no loop over records).
source("bench/common.R")
source("tests/testthat/helper-fixtures.R")
source("tests/testthat/helper-node-pairs.R")

set.seed(12)
n <- 2000; per <- 5; N <- n * per; p <- 4; q <- 6; Q <- 20; h <- 0.1
subject <- rep(seq_len(n), each = per)
surv <- rep(runif(n, 0.2, 1), each = per)
status <- rep(rbinom(n, 1, 0.6), each = per)
obs <- runif(N) * surv
gl <- gauss_legendre(Q)
node_time <- (gl$nodes + 1) / 2
ev_times <- sort(unique(surv[status == 1]))
a <- list(n_subject = as.integer(n), tau = 1,
          cov_design = matrix(rnorm(N * p), N, p),
          basis_event = bernstein_basis(surv, q, 1), surv_time = surv,
          event_indicator = as.numeric(status),
          event_weight = epanechnikov((surv - obs) / h) / h,
          # one kernel row per distinct event time; censored records never read theirs
          time_index = ifelse(status == 1, match(surv, ev_times) - 1L, 0L),
          event_kernel = epanechnikov(outer(ev_times, obs, "-") / h) / h,
          subject_id = as.numeric(subject),
          quad_nodes = gl$nodes, quad_weights = gl$weights,
          basis_quad = bernstein_basis(node_time, q, 1),
          node_kernel = epanechnikov(outer(node_time, obs, "-") / h) / h)
beta <- c(0.2, -0.1, 0.3, 0.1); gamma <- rep(0.1, q)
n_scored <- sum(a$event_indicator == 1 & a$event_weight != 0)

# The record table as the package's own routine takes it.
own <- function(engine, r) {
  sieve_variance_cpp(a$cov_design, a$surv_time, a$event_indicator, a$event_weight, obs,
                     subject - 1L, a$n_subject, h, "epanechnikov", FALSE, engine, beta,
                     gamma, r, a$basis_event, a$quad_nodes, a$quad_weights, a$tau,
                     a$basis_quad,
                     dense_node_pairs(a$node_kernel, a$quad_nodes, a$tau, a$surv_time))
}

rows <- character(0)
for (r in c(0, 0.5)) {
  ref <- variance_reference(a, beta, gamma, r)
  S <- var_scores(a, beta, gamma, r)
  A <- var_A(a, beta, gamma, r)
  dense <- own("dense", r)
  windowed <- own("windowed", r)
  stopifnot(identical(dense$scores, S), identical(dense$A, A),
            identical(dense$B, var_B(a, beta, gamma, r)),
            isTRUE(all.equal(S, ref$scores, tolerance = 1e-10)),
            isTRUE(all.equal(A, ref$A, tolerance = 1e-10)),
            isTRUE(all.equal(windowed, dense, tolerance = 1e-10)))
  m <- bench::mark(
    scores = var_scores(a, beta, gamma, r),
    B = var_B(a, beta, gamma, r),
    A = var_A(a, beta, gamma, r),
    own_dense = own("dense", r),
    own_windowed = own("windowed", r),
    check = FALSE, min_iterations = 10, filter_gc = FALSE)
  t <- setNames(vapply(seq_len(nrow(m)), function(i) median_s(m, i), 0),
                as.character(m$expression))
  t_r <- median_s(bench::mark(variance_reference(a, beta, gamma, r),
                              iterations = 3, filter_gc = FALSE))
  fixed <- t[["scores"]] + t[["B"]] + t[["A"]]
  rows <- c(rows,
    sprintf("| %g | calc_scores | %s | |", r, fmt_time(t[["scores"]])),
    sprintf("| %g | calc_B | %s | |", r, fmt_time(t[["B"]])),
    sprintf("| %g | calc_A | %s | |", r, fmt_time(t[["A"]])),
    sprintf("| %g | the three fixed routines | %s | 1 |", r, fmt_time(fixed)),
    sprintf("| %g | sieve_variance_cpp, dense engine | %s | %.2f |", r,
            fmt_time(t[["own_dense"]]), t[["own_dense"]] / fixed),
    sprintf("| %g | sieve_variance_cpp, windowed engine | %s | %.2f |", r,
            fmt_time(t[["own_windowed"]]), t[["own_windowed"]] / fixed),
    sprintf("| %g | base R, all three | %s | %.1f |", r, fmt_time(t_r), t_r / fixed))
}

write_section("variance", "Scores, outer-product and information matrices", c(
  sprintf(paste("%d subjects x %d records (N = %d), %d scored event records, p = %d,",
                "q = %d, Q = %d; kernel rows for %d distinct event times; %.0f%% of",
                "risk-set kernel entries zero."),
          n, per, N, n_scored, p, q, Q, length(ev_times), 100 * mean(a$event_kernel == 0)),
  "The fixed routines read the event kernel R formed; sieve_variance_cpp forms all",
  "three matrices in one call from the visit times (dense engine: the same numbers,",
  "checked identical; windowed engine: within 1e-10, checked). The base-R reference",
  "forms all three in one pass.", "",
  "| r | routine | median | ratio to the three fixed routines |",
  "|---|---|---|---|", rows))
