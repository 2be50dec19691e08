# One evaluation of the likelihood objective, value alone and with gradient,
# against a vectorised base-R evaluation of the same objective (matrix
# operations, no R loops) on N = 20,000 records, Q = 30 nodes, p = 4, q = 6,
# with a compactly supported kernel.
#
# The gradient is reached through a small harness compiled from the package
# source, since the registered routines return the value only.
source("bench/common.R")
source("tests/testthat/helper-fixtures.R")

compile_likelihood_harness()

a <- likelihood_bench_data()
p <- a$n_beta; q <- a$n_gamma; N <- nrow(a$cov_design); Q <- length(a$quad_nodes)
beta <- c(0.2, -0.1, 0.3, 0.1); gamma <- rep(0.1, q)
zero_share <- mean(a$node_kernel == 0)

stopifnot(all.equal(eval_nll(a, beta, gamma, 0), nll_reference(a, beta, gamma, 0)$value))
m <- bench::mark(
  value = eval_nll(a, beta, gamma, 0),
  base_r_value_and_gradient = nll_reference(a, beta, gamma, 0),
  check = FALSE, min_iterations = 20, filter_gc = FALSE)
t_val <- median_s(m, 1); t_r <- median_s(m, 2)
# median over 11 batches of 50 evaluations each
t_grad <- median(replicate(11, ms_per_call(a, c(beta, gamma), 50L, FALSE)[1])) / 1000

write_section("likelihood", "Likelihood objective (one evaluation)", c(
  sprintf("N = %d records, Q = %d nodes, p = %d, q = %d, r = 0; %.0f%% of kernel entries zero.",
          N, Q, p, q, 100 * zero_share), "",
  "| evaluation | median | ratio to base R |", "|---|---|---|",
  sprintf("| value (the evaluation entry, listing the contributing pairs) | %s | %.0fx |",
          fmt_time(t_val), t_r / t_val),
  sprintf("| value and gradient (inside a fit: pairs listed once per fit) | %s | %.0fx |",
          fmt_time(t_grad), t_r / t_grad),
  sprintf("| base R, value and gradient (vectorised) | %s | 1x |", fmt_time(t_r))))

# One SLSQP fit (r = 0, no constraints) on the same data, against the same
# SLSQP fit driven from R: nloptr::nloptr with an R objective returning the
# vectorised value and gradient.
theta0 <- numeric(p + q)
fit_opts <- list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-6, maxeval = 500)
fit_c <- function() tarvex_cpp_fit(a$n_subject, p, q, 0, 0.1, a$tau, a$cov_design,
  a$basis_event, a$surv_time, a$aux_values, a$event_indicator, a$event_weight,
  a$quad_nodes, a$quad_weights, a$basis_quad, a$node_kernel,
  matrix(0, 0, p + q), matrix(0, 0, p + q), 500L, 1e-6)
fit_r <- function() nloptr::nloptr(theta0, function(th) {
  v <- nll_reference(a, th[1:p], th[p + 1:q], 0)
  list(objective = v$value, gradient = v$gradient)
}, opts = fit_opts)
fc <- fit_c(); fr <- fit_r()
stopifnot(max(abs(fc$solution - fr$solution)) < 1e-4)
mf <- bench::mark(compiled_fit = fit_c(), r_driven_fit = fit_r(),
                  check = FALSE, min_iterations = 3, max_iterations = 5, filter_gc = FALSE)
t_fc <- median_s(mf, 1); t_fr <- median_s(mf, 2)

write_section("likelihood-fit", "Constrained SLSQP fit (one fit)", c(
  sprintf("Same data, r = 0, xtol_rel = 1e-6; the R-driven run took %d evaluations.",
          fr$iterations), "",
  "| fit | median | ratio to R-driven |", "|---|---|---|",
  sprintf("| tarvex_cpp_fit | %s | %.0fx |", fmt_time(t_fc), t_fr / t_fc),
  sprintf("| nloptr SLSQP with an R objective (vectorised) | %s | 1x |", fmt_time(t_fr))))
