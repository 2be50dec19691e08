# Memory check of the windowed risk-set routines under valgrind:
#   R_LIBS=.Rlib R -d "valgrind --leak-check=full" -f tools/valgrind-risk_sets.R
# Every routine on small cohorts (each kernel, r = 0 and r != 0, a visit
# order given by the caller, a covariate far from 0, windows holding only
# near-edge records, records with non-finite values), the input guards, and
# a user interrupt (an elapsed-time limit) in the middle of a sweep.
suppressMessages(library(tarvex))
ns <- asNamespace("tarvex")
for (f in ls(ns)) assign(f, get(f, ns))
source(system.file("sim", "async-cohort.R", package = "tarvex"))
source(file.path("tests", "testthat", "helper-risk_sets.R"))

for (kernel in c("epanechnikov", "uniform", "triangular", "biweight", "triweight")) {
  t <- window_table(kernel, kernel == "triangular")
  for (r in c(0, 0.5)) x <- window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), r, FALSE)
}
x <- window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), 0.5, FALSE,
                   visit_order = order(t$obs_time) - 1L)
t$cov_design[, 1] <- t$cov_design[, 1] + 1e6   # centred before the sums
x <- window_pieces(t, c(3e-4, -0.2), c(0.2, 0.1, 0.3) - 300, 0, FALSE)
t <- window_table("triweight", TRUE, h = 0.01, grid = 100, n = 60, seed = 4)
x <- window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), 0, FALSE)
t <- window_table("biweight", FALSE)
t$cov_design[5, 1] <- NaN
t$cov_design[9, 2] <- -5000
x <- window_pieces(t, c(0.3, -0.2), c(0.2, 0.1, 0.3), 0, FALSE, additive = FALSE)

guard <- function(expr) cat(conditionMessage(tryCatch(expr, error = identity)), "\n")
z <- matrix(1, 3, 1)
guard(kee_cox_estequ_sweep(0, z, 1:3, c(1, 0, 1), c(1, 1, 1), 1:3, 1, "gaussian", FALSE, 3L))
guard(kee_cox_estequ_sweep(0, z, 1:3, c(1, 0, 1), c(1, 1, 1), c(1, NA, 3), 1, "uniform", FALSE, 3L))
guard(kee_cox_var_sweep(0, z, 1:3, c(1, 0, 1), c(1, 1, 1), 1:3, -1, "uniform", FALSE, 1:3, 3L))
guard(kee_cox_var_sweep(0, z[1:2, , drop = FALSE], 1:3, c(1, 0, 1), c(1, 1, 1), 1:3, 1,
                        "uniform", FALSE, 1:3, 3L))
guard(kee_cox_estequ_sweep(0, z, 1:3, c(1, 0, 1), c(1, 1, 1), 1:3, 1, "uniform", FALSE, 3L,
                           c(0L, 2L, 1L)))
guard(kee_cox_estequ_sweep(0, z, 1:3, c(1, 0, 1), c(1, 1, 1), 1:3, 1, "uniform", FALSE, 3L,
                           c(0L, 1L, 3L)))
guard(calc_A_sweep(0, 0, 0.5, z, 1:3, c(1, 0, 1), c(1, 1, 1), 1:3, 1, "uniform", FALSE,
                   matrix(1, 2, 1), 3L))

set.seed(1)
N <- 200000
X <- matrix(rnorm(2 * N), N)
tt <- runif(N)
o <- runif(N) * tt
status <- rbinom(N, 1, 0.5)
# One top-level expression: a transient time limit lasts until it ends.
local({
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = 1, transient = TRUE)
  stopped <- tryCatch(kee_cox_var_sweep(c(0.1, 0.2), X, tt, status, rep(1, N), o, 0.1,
                                        "biweight", FALSE, as.numeric(seq_len(N)), N),
                      error = function(e) conditionMessage(e),
                      interrupt = function(e) "interrupted")
  setTimeLimit()
  cat(if (is.character(stopped)) stopped else "finished", "after",
      round(proc.time()[["elapsed"]] - started, 1), "s\n")
})
cat("done\n")
