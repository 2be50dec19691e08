# A tour of tarvex on simulated data whose covariates are measured at
# irregular visits that do not line up with the event or response times.
#
#   1. the sieve likelihood, fitted by SLSQP, with sandwich standard errors;
#   2. the same likelihood under the power link, fitted by SLSQP and by the
#      interior-point method;
#   3. bandwidth selection by cross-validation;
#   4. the kernel-weighted Cox estimating equation, solved by Newton steps;
#   5. asynchronous longitudinal regression with a log link.
#
# Run with `make demo`, or Rscript inst/examples/tour.R once installed.

suppressPackageStartupMessages(library(tarvex))
source(system.file("sim", "async-cohort.R", package = "tarvex"))
routine <- function(name) get(name, envir = asNamespace("tarvex"))

section <- function(title) cat("\n==", title, strrep("=", max(0, 66 - nchar(title))), "\n\n")
show_coef <- function(est, se, truth) {
  tab <- data.frame(estimate = est, std.error = se, z = est / se, truth = truth,
                    row.names = paste0("beta", seq_along(est)))
  print(format(tab, digits = 3))
}

truth <- c(0.5, -0.5)
cohort <- simulate_async_cohort(400, beta = truth, seed = 2026)
n <- length(unique(cohort$subject))
cat(sprintf("Cohort: %d subjects, %d covariate observations (visits), %d events.\n",
            n, nrow(cohort), sum(tapply(cohort$status, cohort$subject, `[`, 1))))
cat("Covariates are seen only at the visits; the kernel K_h(lag) = K(lag/h)/h\n",
    "ties each visit to the event and quadrature times it stands in for.\n", sep = "")

h <- 0.25
a <- likelihood_inputs(cohort, h = h, q = 4, Q = 20)
rs <- risk_set_kernel(cohort, h)
no_rows <- matrix(0, 0, a$n_beta + a$n_gamma)

fit <- function(r, constr_mat = no_rows, constr_extra = no_rows, bandwidth = h) {
  routine("tarvex_cpp_fit")(a$n_subject, a$n_beta, a$n_gamma, r, bandwidth, a$tau,
    a$cov_design, a$basis_event, a$surv_time, a$aux_values, a$event_indicator,
    a$event_weight, a$quad_nodes, a$quad_weights, a$basis_quad, a$node_kernel,
    constr_mat, constr_extra, 2000L, 1e-8)
}

# ---------------------------------------------------------------------------
section("1. Cox link (r = 0): SLSQP fit and sandwich standard errors")
f0 <- fit(0)
beta0 <- f0$solution[1:2]
gamma0 <- f0$solution[-(1:2)]
args_AB <- list(beta0, gamma0, 0, a$tau, a$cov_design, a$surv_time,
                a$event_indicator, a$event_weight, rs$time_index, rs$event_kernel,
                rs$subject_id, a$basis_event, a$quad_nodes, a$quad_weights,
                a$basis_quad, a$node_kernel, a$n_subject)
B <- do.call(routine("calc_B"), args_AB)
A <- routine("calc_A")(beta0, gamma0, 0, a$cov_design, a$surv_time, a$event_indicator,
                       a$event_weight, rs$time_index, rs$event_kernel, a$basis_event,
                       a$n_subject)
V <- solve(A) %*% B %*% solve(A) / n
cat(sprintf("SLSQP status %d, negative log-likelihood per subject %.5f\n\n",
            f0$status, f0$minimum))
show_coef(beta0, sqrt(diag(V)), truth)

# ---------------------------------------------------------------------------
section("2. Power link (r = 0.5): SLSQP with restart and the barrier method")
rows <- cbind(a$cov_design, a$basis_event)   # keep 1 + r eta >= 0 at the records
f5 <- fit(0.5, constr_mat = rows)
bf <- routine("tarvex_barrier_fit")(a$n_subject, a$n_beta, a$n_gamma, 0.5, a$tau,
  a$cov_design, a$basis_event, a$surv_time, a$event_indicator, a$event_weight,
  a$quad_nodes, a$quad_weights, a$basis_quad, a$node_kernel, 50L, 1e-6)
cmp <- data.frame(method = c("SLSQP", "barrier"),
                  status = c(f5$status, bf$status),
                  minimum = c(f5$minimum, bf$minimum),
                  beta1 = c(f5$solution[1], bf$solution[1]),
                  beta2 = c(f5$solution[2], bf$solution[2]))
print(format(cmp, digits = 6), row.names = FALSE)
cat(sprintf("barrier: %d centerings, %d Newton steps, duality gap %.1e over %g terms\n",
            bf$outer_iterations, bf$newton_iterations, bf$duality_gap, bf$n_constraints))
cat("SLSQP keeps 1 + r eta >= 0 at the records and floors the link elsewhere;\n",
    "the barrier keeps every term of the likelihood inside the domain, so its\n",
    "minimum can only be the same or higher.\n", sep = "")

# ---------------------------------------------------------------------------
section("3. Bandwidth by 5-fold cross-validation (r = 0)")
# Held-out subjects are scored with their covariates carried forward, which
# involves no bandwidth, so the losses of different bandwidths compare.
cf <- carried_forward_inputs(cohort, q = 4, tau = a$tau)
set.seed(1)
subject_fold <- rep_len(1:5, n)[sample.int(n)]
node_time <- (a$quad_nodes + 1) * a$tau / 2
bandwidths <- c(0.1, 0.2, 0.3, 0.5)
loss <- routine("tarvex_cv_cpp")(a$n_beta, a$n_gamma, 0, a$tau, bandwidths, 5L,
  subject_fold, cohort$subject - 1, a$cov_design, a$basis_event, a$surv_time,
  a$aux_values, a$event_indicator, a$quad_nodes, a$quad_weights, a$basis_quad,
  node_time, cf$cumhaz_basis, cf$cumhaz_weight, cf$cumhaz_record,
  cf$cumhaz_subject, cf$event_basis, cf$event_record, cf$event_status,
  cf$n_subject, 2000L, 1e-8, TRUE, epanechnikov, c(-1, 1), FALSE)
print(format(data.frame(bandwidth = bandwidths, cv_loss = loss[1, ], cv_se = loss[2, ]),
             digits = 5), row.names = FALSE)
cat(sprintf("smallest cross-validated loss at h = %g\n", bandwidths[which.min(loss[1, ])]))

# ---------------------------------------------------------------------------
section("4. Kernel-weighted Cox estimating equation")
kee_args <- list(a$cov_design, a$surv_time, a$event_indicator, a$event_weight,
                 rs$time_index, rs$event_kernel)
beta <- c(0, 0)
for (step in 1:20) {
  U <- do.call(routine("kee_cox_estequ"), c(list(beta), kee_args, list(n)))
  W <- do.call(routine("kee_cox_var"), c(list(beta), kee_args, list(rs$subject_id, n)))$W
  delta <- drop(solve(W, U))
  beta <- beta + delta
  if (max(abs(delta)) < 1e-10) break
}
pieces <- do.call(routine("kee_cox_var"), c(list(beta), kee_args, list(rs$subject_id, n)))
Winv <- solve(pieces$W)
cat(sprintf("Newton steps: %d; |estimating function| at the root: %.1e\n\n", step,
            max(abs(do.call(routine("kee_cox_estequ"), c(list(beta), kee_args, list(n)))))))
show_coef(beta, sqrt(diag(Winv %*% pieces$Sigma %*% Winv)), truth)

# ---------------------------------------------------------------------------
section("5. Asynchronous longitudinal regression, log link")
# Counts y measured at some times, a covariate at other times; E[y(t)] =
# exp(0.2 + 0.6 x(t)) with x(t) a subject-level linear trend.
set.seed(7)
K <- 500
resp <- cov <- list()
for (s in seq_len(K)) {
  a0 <- rnorm(1); a1 <- rnorm(1, sd = 0.5)
  tr <- sort(runif(rpois(1, 6) + 1)); tc <- sort(runif(rpois(1, 6) + 1))
  resp[[s]] <- data.frame(subject = s - 1L, time = tr,
                          y = rpois(length(tr), exp(0.2 + 0.6 * (a0 + a1 * tr))))
  cov[[s]] <- data.frame(subject = s - 1L, time = tc, x = a0 + a1 * tc + rnorm(length(tc), sd = 0.05))
}
resp <- do.call(rbind, resp); cov <- do.call(rbind, cov)
block_end <- cumsum(tabulate(cov$subject + 1L, K))
bw <- 0.1
pairs <- routine("async_pairs_cpp")(resp$subject, resp$time, cov$time,
                                    c(0L, head(block_end, -1)), block_end, bw, -1, 1)
w <- epanechnikov(pairs$z) / bw
sums <- routine("async_pair_accum_cpp")(pairs$j, pairs$k, w, resp$y, nrow(cov))
sol <- routine("async_solve_cpp")(cbind(1, cov$x), cov$subject, sums$omega, sums$c,
                                  K, 1L, 50L, 1e-10, c(0, 0))
bread_inv <- solve(sol$bread)
se <- sqrt(diag(bread_inv %*% crossprod(sol$U) %*% bread_inv))
cat(sprintf("%d responses, %d covariate observations, %d pairs within |lag| <= %g\n",
            nrow(resp), nrow(cov), length(pairs$j), bw))
cat(sprintf("Newton: convergence %d after %d steps\n\n", sol$convergence, sol$iter))
tab <- data.frame(estimate = drop(sol$beta), std.error = se, truth = c(0.2, 0.6),
                  row.names = c("(Intercept)", "x"))
print(format(tab, digits = 3))
