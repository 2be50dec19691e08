# Memory check of the risk-set sums and the routines that fit a model in one
# call, under valgrind:
#   R_LIBS=.Rlib R -d "valgrind --leak-check=full" -f tools/valgrind-risk_sets.R
# Both engines of every hazard routine on small cohorts (each compact kernel,
# r = 0 and r != 0, a visit order given by the caller, windows holding only
# near-edge records, records with non-finite values), the cross-validation
# and the constraint rows, the kernel table, the input guards, a failure
# raised inside a running fit, and user interrupts (an elapsed-time limit) in
# the middle of a Cox fit and of a cross-validation; subject weights and
# strata on both engines.
suppressMessages(library(tarvex))
ns <- asNamespace("tarvex")
for (f in ls(ns)) assign(f, get(f, ns))
source(file.path("tests", "testthat", "helper-fixtures.R"))

beta <- c(0.3, -0.2)
gamma <- c(0.2, 0.1, 0.3)
for (kernel in c("epanechnikov", "uniform", "triangular", "biweight", "triweight")) {
  t <- window_table(kernel, kernel == "triangular")
  for (r in c(0, 0.5)) x <- window_pieces(t, beta, gamma, r, FALSE)
}
x <- window_pieces(t, beta, gamma, 0.5, FALSE, visit_order = order(t$obs_time) - 1L)
for (engine in c("dense", "windowed")) {
  args <- windowed_arguments(t, engine = engine)
  x <- do.call(cox_fit_cpp, c(args, list(beta_start = c(0, 0), max_iter = 20L, tol = 1e-9)))
  x <- do.call(risk_set_sums_cpp, c(args, list(beta = beta)))
  x <- do.call(risk_set_sums_cpp, c(args, list(times = c(0.1, 0.2, 0.7))))
}
# Subject weights and strata (one stratum without events), both engines.
stratum <- as.integer(t$subject_id %% 3)
stratum[stratum == 2L & t$event_indicator == 1] <- 1L
weight <- 0.5 + (t$subject_id %% 4)
for (engine in c("dense", "windowed")) {
  args <- c(windowed_arguments(t, engine = engine),
            list(record_weight = weight, stratum = stratum))
  x <- do.call(cox_fit_cpp, c(args, list(beta_start = c(0, 0), max_iter = 20L, tol = 1e-9)))
  x <- do.call(additive_fit_cpp, c(args, list(quad_nodes = t$quad_nodes,
                                              quad_weights = t$quad_weights, tau = t$tau)))
  x <- do.call(risk_set_sums_cpp, c(args, list(beta = beta)))
  x <- do.call(risk_set_sums_cpp, c(args, list(times = c(0.1, 0.2, 0.7))))
}
t <- window_table("triweight", TRUE, h = 0.01, grid = 100, n = 60, seed = 4)
x <- window_pieces(t, beta, gamma, 0, FALSE)
t <- window_table("biweight", FALSE)
t$cov_design[5, 1] <- NaN
t$cov_design[9, 2] <- -5000
x <- window_pieces(t, beta, gamma, 0, FALSE, additive = FALSE)
x <- kernel_table_cpp()
x <- kernel_weight_cpp("gaussian", matrix(c(-1, 0, 1, NaN), 2), 0.5, TRUE)

for (r in c(0, 0.5)) {
  a <- cv_fixture(r = r)
  x <- do.call(cv_losses_cpp, c(a[setdiff(names(a), c("quad_times", "quiet", "weight",
                                                      "kernel_support"))],
                                list(kernel = "epanechnikov")))
  kern <- kernel_spec("epanechnikov", 0.4, FALSE)
  x <- sieve_constraints_cpp(a$cov_design, a$basis_event, a$basis_quad, a$surv_time,
                             a$obs_time, a$quad_nodes, a$tau, 0.4, "epanechnikov", FALSE, r,
                             kernel_weight(kern, a$surv_time - a$obs_time))
}

guard <- function(expr) cat(conditionMessage(tryCatch(expr, error = identity)), "\n")
t <- window_table("epanechnikov", FALSE)
cox <- function(...) do.call(cox_fit_cpp, c(modifyList(windowed_arguments(t), list(...)),
                                            list(beta_start = c(0, 0), max_iter = 5L,
                                                 tol = 1e-9)))
guard(cox(kernel = "gaussian"))
guard(cox(engine = "fast"))
guard(cox(bandwidth = -1))
guard(cox(obs_time = replace(t$obs_time, 3, NA)))
guard(cox(subject = replace(windowed_arguments(t)$subject, 1, -1L)))
guard(cox(visit_order = order(t$obs_time)))
guard(cox(record_weight = rep(-1, length(t$surv_time))))
guard(cox(stratum = rep(NA_integer_, length(t$surv_time))))
guard(cox(visit_order = rev(order(t$obs_time)) - 1L))
guard(cox(cov_design = t$cov_design[1:3, ]))
guard(do.call(risk_set_sums_cpp, c(windowed_arguments(t), list(times = c(1, NaN)))))
a <- cv_fixture()
a$bandwidths <- -1
guard(do.call(cv_losses_cpp, c(a[setdiff(names(a), c("quad_times", "quiet", "weight",
                                                      "kernel_support"))],
                                list(kernel = "epanechnikov"))))
# A failure inside a running fit: a constraint matrix narrower than theta
# fails at the first constraint evaluation, with the optimizer running.
a <- cv_fixture(r = 0.5)
guard(tarvex_cpp_fit(a$n_subject, a$n_beta, a$n_gamma, 0.5, 0.4, a$tau, a$cov_design,
                     a$basis_event, a$surv_time, a$obs_time, a$event_indicator,
                     rep(1, length(a$surv_time)), a$quad_nodes, a$quad_weights, a$basis_quad,
                     matrix(1, length(a$quad_nodes), length(a$surv_time)),
                     matrix(1, 2, 2), matrix(0, 0, 5), 100L, 1e-6))

# One top-level expression per interrupt: a transient time limit lasts until
# it ends.
set.seed(1)
N <- 200000
X <- matrix(rnorm(2 * N), N)
tt <- runif(N)
o <- runif(N) * tt
status <- rbinom(N, 1, 0.5)
interrupted <- function(expr) {
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = 1, transient = TRUE)
  stopped <- tryCatch(expr, error = function(e) conditionMessage(e),
                      interrupt = function(e) "interrupted")
  setTimeLimit()
  cat(if (is.character(stopped)) stopped else "finished", "after",
      round(proc.time()[["elapsed"]] - started, 1), "s\n")
}
local(interrupted(cox_fit_cpp(X, tt, status, rep(1, N), o, seq_len(N) - 1L, N, 0.1,
                              "biweight", FALSE, "windowed", c(0, 0), 20L, 1e-9)))
local({
  a <- cv_fixture(n = 3000, bandwidths = c(0.2, 0.4, 0.8, 1.6))
  interrupted(do.call(cv_losses_cpp, c(a[setdiff(names(a), c("quad_times", "quiet",
                                                              "weight", "kernel_support"))],
                                       list(kernel = "epanechnikov"))))
})
cat("done\n")
