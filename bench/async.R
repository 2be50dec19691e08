# Asynchronous longitudinal regression, log link, p = 5.
#
# End to end: 10,000 subjects with 10 responses and 10 covariate observations
# each, at independent uniform times; pairs inside the window |lag| <= h,
# Epanechnikov weights formed in R, pair sums, Newton solve. Compared with
# glm.fit(poisson) on the synchronous equivalent (one response per covariate
# row, 100,000 rows).
#
# Solver alone: 200,000 synchronous rows (omega = 1, c = y) against glm.fit on
# the same rows; the target is a ratio of at least 5.
source("bench/common.R")

set.seed(21)
n_subj <- 10000; m <- 10; p <- 5; h <- 0.1
beta_true <- c(0.3, 0.2, -0.1, 0.1, 0.05)

# Covariate process of subject s: Z_s(t) = a_s + b_s t, four components.
a <- matrix(rnorm(n_subj * (p - 1)), n_subj)
b <- matrix(rnorm(n_subj * (p - 1), sd = 0.5), n_subj)
design_at <- function(subject, t) cbind(1, a[subject, ] + b[subject, ] * t)

subj <- rep(seq_len(n_subj), each = m)
cov_time <- runif(n_subj * m)
resp_time <- runif(n_subj * m)
X <- design_at(subj, cov_time)
y_resp <- rpois(length(resp_time), exp(drop(design_at(subj, resp_time) %*% beta_true)))
y_sync <- rpois(nrow(X), exp(drop(X %*% beta_true)))
cov_start <- as.integer(seq(0, by = m, length.out = n_subj))
cov_end <- cov_start + as.integer(m)
subj0 <- subj - 1L

pairs_step <- function() async_pairs_cpp(subj0, resp_time, cov_time, cov_start, cov_end, h, -1, 1)
pr <- pairs_step()
kw <- epanechnikov(pr$z) / h
accum_step <- function() async_pair_accum_cpp(pr$j, pr$k, kw, y_resp, nrow(X))
acc <- accum_step()
solve_step <- function()
  async_solve_cpp(X, subj0, acc$omega, acc$c, n_subj, 1L, 50L, 1e-8, rep(0, p))
end_to_end <- function() {
  pr <- pairs_step()
  acc <- async_pair_accum_cpp(pr$j, pr$k, epanechnikov(pr$z) / h, y_resp, nrow(X))
  async_solve_cpp(X, subj0, acc$omega, acc$c, n_subj, 1L, 50L, 1e-8, rep(0, p))
}
glm_sync <- function() glm.fit(X, y_sync, family = poisson())
stopifnot(solve_step()$convergence == 0L)

m1 <- bench::mark(pairs = pairs_step(), accumulation = accum_step(),
                  solver = solve_step(), end_to_end = end_to_end(),
                  glm_fit_synchronous = glm_sync(),
                  check = FALSE, min_iterations = 5, filter_gc = FALSE)
t1 <- setNames(as.numeric(m1$median), c("pairs", "accum", "solve", "e2e", "glm"))

# Solver alone against glm.fit on the same 200,000 synchronous rows.
n2 <- 200000
X2 <- cbind(1, matrix(rnorm(n2 * (p - 1)), n2))
y2 <- rpois(n2, exp(drop(X2 %*% beta_true)))
sub2 <- rep(0:(n2 / 20 - 1), each = 20)
ours <- async_solve_cpp(X2, sub2, rep(1, n2), y2, n2 / 20, 1L, 50L, 1e-8, rep(0, p))
ref <- glm.fit(X2, y2, family = poisson())
stopifnot(ours$convergence == 0L,
          isTRUE(all.equal(drop(ours$beta), unname(ref$coefficients), tolerance = 1e-7)))
m2 <- bench::mark(
  solver = async_solve_cpp(X2, sub2, rep(1, n2), y2, n2 / 20, 1L, 50L, 1e-8, rep(0, p)),
  glm_fit = glm.fit(X2, y2, family = poisson()),
  check = FALSE, min_iterations = 5, filter_gc = FALSE)
t2 <- as.numeric(m2$median)

write_section("async", "Asynchronous regression (log link, p = 5)", c(
  sprintf("End to end: %d subjects x %d responses x %d covariate observations, h = %.1f, window [-1, 1]: %d pairs, %d Newton steps.",
          n_subj, m, m, h, length(pr$j), solve_step()$iter), "",
  "| step | median | ratio to glm.fit (synchronous, 100,000 rows) |", "|---|---|---|",
  sprintf("| pairs | %s | %.0fx |", fmt_time(t1["pairs"]), t1["glm"] / t1["pairs"]),
  sprintf("| accumulation (pair list) | %s | %.0fx |", fmt_time(t1["accum"]), t1["glm"] / t1["accum"]),
  sprintf("| solver | %s | %.0fx |", fmt_time(t1["solve"]), t1["glm"] / t1["solve"]),
  sprintf("| end to end (incl. kernel weights in R) | %s | %.1fx |", fmt_time(t1["e2e"]), t1["glm"] / t1["e2e"]),
  sprintf("| glm.fit(poisson) | %s | 1x |", fmt_time(t1["glm"])), "",
  sprintf("Solver alone, %d synchronous rows (omega = 1, c = y), %d Newton steps against glm.fit's %d IRLS iterations:",
          n2, ours$iter, ref$iter), "",
  "| routine | median | ratio |", "|---|---|---|",
  sprintf("| async_solve_cpp | %s | %.1fx faster (target 5x) |", fmt_time(t2[1]), t2[2] / t2[1]),
  sprintf("| glm.fit(poisson) | %s | 1x |", fmt_time(t2[2]))))
