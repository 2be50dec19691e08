# The interior-point fit that tarvex(method = "barrier") runs
# (sieve_barrier_fit, relative stopping) against the fixed routine
# tarvex_barrier_fit at the settings tarvex() used to give it (max_newton 50,
# gap_tol 1e-8) and at the loosest settings that still met the accuracy
# target on 1,000 and 4,000 subjects (max_newton 5, gap_tol 1e-5; with
# max_newton 4 beta was 0.35 SE off), and against the SLSQP fit at r = 0 on
# the same data, which the new routine has to be measured by (at most 3
# times its time).
# Simulated cohorts of 1,000, 4,000 and 16,000 subjects with 5 visits each,
# r = 0.5, h = 0.5, df = 5, 30 nodes, in the time unit tarvex() fits in.
# Accuracy: the largest |beta - beta_tight| / SE, beta_tight from the
# fixed routine run to max_newton 200 and gap_tol 1e-11, SE the sandwich
# standard error there.
#   Rscript bench/barrier_relative.R      (from the repository root)

source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))

sizes <- c(1000L, 4000L, 16000L)
r <- 0.5
h <- 0.5

fit_inputs <- function(n) {
  cohort <- simulate_survival_cohort(n, visits_per_subject = 5, seed = 1)
  design <- sieve_design(Surv(time, status) ~ biomarker + sex, cohort$subjects,
                         cohort$visits, "id", "time", 5L, 30L, "epanechnikov", FALSE,
                         tarvex_control(), stats::na.omit)
  unit <- design$rec$tau
  inner <- in_time_unit(design, unit)
  weights <- kernel_inputs(inner, h / unit)
  list(design = inner, weights = weights, h = h / unit, cohort = cohort,
       inputs = list(basis_event = inner$basis_event, quad_nodes = inner$quad$nodes,
                  quad_weights = inner$quad$weights, basis_quad = inner$basis_quad,
                  event_weight = weights$event_weight, node_pairs = weights$node_pairs,
                  # the fixed routine's dense kernel, 0 off the pairs
                  node_kernel = local({
                    K <- matrix(0, length(inner$quad$nodes), length(inner$rec$surv_time))
                    first <- weights$node_pairs$first
                    K[cbind(rep.int(seq_len(nrow(K)), diff(first)),
                            weights$node_pairs$record + 1L)] <- weights$node_pairs$kernel
                    K
                  })))
}

fixed_routine <- function(a, max_newton, gap_tol) {
  rec <- a$design$rec
  tarvex_barrier_fit(rec$n_subject, 2L, 5L, r, rec$tau, rec$cov_design, a$inputs$basis_event,
                     rec$surv_time, rec$status, a$inputs$event_weight, a$inputs$quad_nodes,
                     a$inputs$quad_weights, a$inputs$basis_quad, a$inputs$node_kernel, max_newton,
                     gap_tol)
}

relative <- function(a) {
  rec <- a$design$rec
  sieve_barrier_fit(rec$n_subject, r, rec$tau, rec$cov_design, a$inputs$basis_event,
                    rec$surv_time, rec$status, a$inputs$event_weight, a$inputs$quad_nodes,
                    a$inputs$quad_weights, a$inputs$basis_quad, a$inputs$node_pairs, 50L, 1e-8, 1e-4)
}

slsqp_r0 <- function(a) sieve_fit(a$design, a$weights, NULL, 0, a$h, "slsqp", tarvex_control())

sandwich_se <- function(a, theta) {
  pieces <- sieve_sandwich_pieces(a$design, a$weights, a$h, theta[1:2], theta[-(1:2)], r,
                                  tarvex_control())
  bread <- solve(pieces$A)
  sqrt(diag(bread %*% (pieces$B / a$design$rec$n_subject) %*% bread))
}

rows <- character(0)
user_rows <- character(0)
for (n in sizes) {
  a <- fit_inputs(n)
  tight <- fixed_routine(a, 200L, 1e-11)
  se <- sandwich_se(a, tight$solution)
  old <- fixed_routine(a, 50L, 1e-8)
  loose <- fixed_routine(a, 5L, 1e-5)
  new <- relative(a)
  error <- function(fit) max(abs(fit$solution[1:2] - tight$solution[1:2]) / se)
  m <- bench::mark(new = relative(a), slsqp = slsqp_r0(a), iterations = 5,
                   check = FALSE, filter_gc = FALSE)
  # The fixed routine at the old settings takes minutes on the larger
  # cohorts: one run each.
  old_time <- system.time(fixed_routine(a, 50L, 1e-8))[["elapsed"]]
  loose_time <- system.time(fixed_routine(a, 5L, 1e-5))[["elapsed"]]
  t_new <- median_s(m, 1)
  t_slsqp <- median_s(m, 2)
  rows <- c(rows, sprintf(
    "| %s | %s | %s | %s (%d steps, %.1e SE) | %s (%d steps, %.1e SE), %.1f | %s (%d steps, %.1e SE), %.1f | %s |",
    format(n, big.mark = ","), format(nrow(a$design$rec$cov_design), big.mark = ","),
    format(new$n_constraints, big.mark = ","), fmt_time(old_time), old$newton_iterations,
    error(old), fmt_time(loose_time), loose$newton_iterations, error(loose),
    loose_time / t_slsqp, fmt_time(t_new), new$newton_iterations, error(new),
    t_new / t_slsqp, fmt_time(t_slsqp)))
  # The same from the data frames: tarvex() end to end (checks, design,
  # fit, variance), r = 0.5 by the new default against r = 0 by SLSQP.
  cohort <- a$cohort
  run <- function(r, method) suppressWarnings(
    tarvex(Surv(time, status) ~ biomarker + sex, cohort$subjects, cohort$visits, r = r,
           bandwidth = h, method = method))
  e <- bench::mark(barrier = run(0.5, "barrier"), slsqp = run(0, "slsqp"), iterations = 3,
                   check = FALSE, filter_gc = FALSE)
  user_rows <- c(user_rows, sprintf("| %s | %s | %s | %.1f |", format(n, big.mark = ","),
                                    fmt_time(median_s(e, 1)), fmt_time(median_s(e, 2)),
                                    median_s(e, 1) / median_s(e, 2)))
}

write_section("barrier-relative", "Interior-point fit: relative stopping against the old settings and SLSQP", c(
  sprintf(paste0("Simulated cohorts x 5 visits, r = %s, h = %s, df = 5, 30 nodes. Times are ",
                 "medians of 5 runs (tarvex_barrier_fit: one run each). Accuracy: largest ",
                 "|beta - beta_tight| / SE against tarvex_barrier_fit at max_newton 200, ",
                 "gap_tol 1e-11. The number after a time is its ratio to SLSQP at r = 0."),
          r, h),
  "",
  paste("| subjects | records | barrier terms | tarvex_barrier_fit, max_newton 50, gap_tol 1e-8",
        "| tarvex_barrier_fit, max_newton 5, gap_tol 1e-5 | sieve_barrier_fit, se_tol 1e-4",
        "| SLSQP, r = 0 |"),
  "|---|---|---|---|---|---|---|",
  rows,
  "",
  "tarvex() end to end from the data frames (median of 3):",
  "",
  "| subjects | r = 0.5, interior-point | r = 0, SLSQP | ratio |",
  "|---|---|---|---|",
  user_rows))
