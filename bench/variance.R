# Subject scores (calc_scores), their mean outer product (calc_B) and the
# information matrix (calc_A) on 2,000 subjects with 5 covariate records each
# (N = 10,000), p = 4, q = 6, Q = 20 nodes, an Epanechnikov kernel of
# bandwidth 0.1: before and after sharing the risk-set sums (each event record
# scanned on its own, as the defining algorithm does, against one set of sums
# per subject formed in a single pass over the kernel columns), and against a
# vectorised base-R computation of the same matrices (matrix algebra over
# blocks of event records, no loop over records).
#
# The run before goes through a small harness compiled from the package
# source, which calls the same code with the plain per-record scans; the
# script also confirms that sharing changes no bit of the results.
source("bench/common.R")
source("tests/testthat/helper-variance.R")

harness <- tempfile(fileext = ".cpp")
writeLines(c(
  "// [[Rcpp::depends(RcppArmadillo)]]",
  sprintf('#include "%s"', normalizePath("src/variance.cpp")),
  "// [[Rcpp::export]]",
  "arma::mat calc_scores_plain(const arma::vec& beta, const arma::vec& gamma, double r, double tau,",
  "    const arma::mat& cov_design, const arma::vec& surv_time, const arma::vec& event_indicator,",
  "    const arma::vec& event_weight, const arma::ivec& time_index, const arma::mat& event_kernel,",
  "    const arma::vec& subject_id, const arma::mat& basis_event, const arma::vec& quad_nodes,",
  "    const arma::vec& quad_weights, const arma::mat& basis_quad, const arma::mat& node_kernel,",
  "    int n_subject) {",
  "  return subject_scores(beta, gamma, r, tau, cov_design, surv_time, event_indicator,",
  "                        event_weight, time_index, event_kernel, subject_id, basis_event,",
  "                        quad_nodes, quad_weights, basis_quad, node_kernel, n_subject, true);",
  "}",
  "// [[Rcpp::export]]",
  "arma::mat calc_A_plain(const arma::vec& beta, const arma::vec& gamma, double r,",
  "    const arma::mat& cov_design, const arma::vec& surv_time, const arma::vec& event_indicator,",
  "    const arma::vec& event_weight, const arma::ivec& time_index, const arma::mat& event_kernel,",
  "    const arma::mat& basis_event, int n_subject) {",
  "  return information_matrix(beta, gamma, r, cov_design, surv_time, event_indicator,",
  "                            event_weight, time_index, event_kernel, basis_event, n_subject, true);",
  "}"), harness)
Rcpp::sourceCpp(harness)
# The plain variants through the same argument lists as the routines.
scores_plain <- function(a, beta, gamma, r) {
  calc_scores_plain(beta, gamma, r, a$tau, a$cov_design, a$surv_time,
                    a$event_indicator, a$event_weight, a$time_index, a$event_kernel,
                    a$subject_id, a$basis_event, a$quad_nodes, a$quad_weights,
                    a$basis_quad, a$node_kernel, a$n_subject)
}
information_plain <- function(a, beta, gamma, r) {
  calc_A_plain(beta, gamma, r, a$cov_design, a$surv_time, a$event_indicator,
               a$event_weight, a$time_index, a$event_kernel, a$basis_event, a$n_subject)
}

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

rows <- character(0)
for (r in c(0, 0.5)) {
  ref <- variance_reference(a, beta, gamma, r)
  S <- var_scores(a, beta, gamma, r)
  A <- var_A(a, beta, gamma, r)
  stopifnot(identical(S, scores_plain(a, beta, gamma, r)),
            identical(A, information_plain(a, beta, gamma, r)),
            isTRUE(all.equal(S, ref$scores, tolerance = 1e-10)),
            isTRUE(all.equal(A, ref$A, tolerance = 1e-10)))
  m <- bench::mark(
    scores_plain = scores_plain(a, beta, gamma, r),
    scores = var_scores(a, beta, gamma, r),
    B = var_B(a, beta, gamma, r),
    A_plain = information_plain(a, beta, gamma, r),
    A = var_A(a, beta, gamma, r),
    check = FALSE, min_iterations = 10, filter_gc = FALSE)
  t <- setNames(vapply(seq_len(nrow(m)), function(i) median_s(m, i), 0),
                as.character(m$expression))
  t_r <- median_s(bench::mark(variance_reference(a, beta, gamma, r),
                              iterations = 3, filter_gc = FALSE))
  both <- t[["scores"]] + t[["A"]]
  both_before <- t[["scores_plain"]] + t[["A_plain"]]
  rows <- c(rows,
    sprintf("| %g | calc_scores | %s | %s | %.1fx |", r, fmt_time(t[["scores_plain"]]),
            fmt_time(t[["scores"]]), t[["scores_plain"]] / t[["scores"]]),
    sprintf("| %g | calc_B | | %s | |", r, fmt_time(t[["B"]])),
    sprintf("| %g | calc_A | %s | %s | %.1fx |", r, fmt_time(t[["A_plain"]]),
            fmt_time(t[["A"]]), t[["A_plain"]] / t[["A"]]),
    sprintf("| %g | base R, all three (%s): ratio to calc_scores + calc_A | %.0fx | %.0fx | |",
            r, fmt_time(t_r), t_r / both_before, t_r / both))
}

write_section("variance", "Scores, outer-product and information matrices", c(
  sprintf(paste("%d subjects x %d records (N = %d), %d scored event records, p = %d,",
                "q = %d, Q = %d; kernel rows for %d distinct event times; %.0f%% of",
                "risk-set kernel entries zero."),
          n, per, N, n_scored, p, q, Q, length(ev_times), 100 * mean(a$event_kernel == 0)),
  "Before: every event record scans its own risk set. After: event records",
  "with the same time, kernel row and sieve value share one set of sums, and all",
  "sets are formed in one pass over the kernel columns. Results are identical",
  "to the bit either way (checked by the script). The base-R reference forms all",
  "three matrices in one pass; its ratio is to calc_scores + calc_A.", "",
  "| r | routine | median before | median after | speed-up |",
  "|---|---|---|---|---|", rows))
