# Simulation study of the baselines behind survfit() and baseline_hazard():
# bias, mean standard error against the standard deviation of the
# estimates, and coverage of the 95% limits of the cumulative hazard, with
# the biomarker seen only at visits that end with follow-up. Next to the
# kernel-weighted Breslow baseline of kee_cox(), which counts past visits on
# both sides, the same estimator with every visit inside the window (the
# event's visits then fill only the past half of a two-sided window); and
# the sieve baseline of tarvex() with a one-sided and a two-sided kernel.
# Run from the repository root:
#   Rscript inst/sim/sim-baseline.R [replicates]

source(file.path("inst", "sim", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args)) as.integer(args[1]) else 200L
n <- 400L
h <- 0.5
times <- c(1, 2.5, 4)
f <- Surv(time, status) ~ biomarker + sex
z <- data.frame(biomarker = 1, sex = 0)

# The kernel-weighted Breslow baseline at covariates 0 with every visit in
# the window counted, the estimator before its restriction to past visits.
all_visits_baseline <- function(fit, times) {
  rec <- tarvex:::fit_records(fit)
  W <- rowsum(rec$event_weight, rec$subject, reorder = TRUE)[, 1]
  event <- rec$subject_status == 1
  u <- sort(unique(rec$subject_time[event]))
  dN <- as.vector(tapply(W[event], factor(rec$subject_time[event], levels = u), sum))
  S0 <- tarvex:::risk_set_sums(rec, u, exp(drop(rec$X %*% rec$beta)), rec$X)$S0
  vapply(times, function(t) sum((dN / S0)[u <= t]), 1)
}

one_replicate <- function(r) {
  set.seed(2000 + r)
  cox <- simulate_survival_cohort(n, baseline_visit = TRUE)
  fc <- kee_cox(f, data = cox$subjects, visits = cox$visits, bandwidth = h)
  add <- simulate_additive_cohort(n, baseline_visit = TRUE)
  fa <- kee_additive(f, data = add$subjects, visits = add$visits, bandwidth = h,
                     one_sided = TRUE)
  sieve <- lapply(c(one = TRUE, two = FALSE), function(one_sided)
    tarvex(f, data = cox$subjects, visits = cox$visits, bandwidth = h, df = 4,
           one_sided = one_sided))
  curves <- c(list(kee_cox = fc, kee_additive = fa), sieve)
  out <- unlist(lapply(curves, function(fit) {
    # (the two-sided sieve fit warns that its baseline is too small)
    zero <- suppressWarnings(baseline_hazard(fit, times = times))
    at_z <- suppressWarnings(baseline_hazard(fit, times = 2.5, newdata = z))
    c(est = c(zero$cumhaz, at_z$cumhaz, unname(coef(fit))),
      se = c(zero$std.err, at_z$std.err, unname(sqrt(diag(vcov(fit))))))
  }))
  c(out, all_visits = all_visits_baseline(fc, times))
}

started <- Sys.time()
res <- do.call(rbind, lapply(seq_len(R), one_replicate))
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

labels <- c(sprintf("Lambda0(%s)", times), "Lambda(2.5; biomarker 1)", "biomarker", "sex")
table_of <- function(fit, truth) {
  est <- res[, sprintf("%s.est%d", fit, 1:6), drop = FALSE]
  se <- res[, sprintf("%s.se%d", fit, 1:6), drop = FALSE]
  colnames(est) <- colnames(se) <- labels
  markdown_table(summarise_replicates(est, se, truth))
}
cox_truth <- c(0.15 * c(times, 2.5 * exp(0.7)), 0.7, -0.5)
additive_truth <- c(0.1 * times, 2.5 * (0.1 + 0.1), 0.1, -0.05)
all_visits <- colMeans(res[, sprintf("all_visits%d", 1:3)])

write_sim_section("sim-baseline", "Baselines of survfit() and baseline_hazard()", c(
  sprintf(paste0(
    "%d replicates of %d subjects followed for up to 5 years, the biomarker Z(t) = a + b t ",
    "seen at a visit at entry and then at the times of a Poisson process of rate 1.5 a year ",
    "up to the end of follow-up; epanechnikov kernel, h = %s. The cumulative hazard at ",
    "covariates 0 (Lambda0) and of a subject with biomarker 1 and sex 0, with the 95%% ",
    "limits of baseline_hazard(), and the fit's coefficients. %.1f minutes."), R, n,
    format(h), minutes),
  "",
  "kee_cox(), hazard 0.15 exp(0.7 Z(t) - 0.5 sex), two-sided kernel, past visits on both sides of the Breslow ratio:",
  "", table_of("kee_cox", cox_truth), "",
  sprintf(paste0("The same estimator counting every visit inside the window: mean Lambda0 ",
                 "%s at t = %s (truth %s), the event's visits filling only the past half ",
                 "of the two-sided window."),
          paste(formatC(all_visits, digits = 3, format = "g"), collapse = ", "),
          paste(times, collapse = ", "), paste(0.15 * times, collapse = ", ")),
  "",
  "kee_additive(), hazard 0.1 + 0.1 Z(t) - 0.05 sex, one-sided kernel (as in the study above), Lin-Ying baseline:",
  "", table_of("kee_additive", additive_truth), "",
  "tarvex(), the Cox data above, 4 B-spline functions, one-sided kernel:",
  "", table_of("one", cox_truth), "",
  "tarvex() with a two-sided kernel: the likelihood weighs an event by its past visits and the time at risk by visits on both sides, so the sieve baseline comes out too small, while the coefficients, compared within risk sets, keep their coverage:",
  "", table_of("two", cox_truth)))
