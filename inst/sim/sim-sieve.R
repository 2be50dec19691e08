# tarvex() on simulated cohorts whose biomarker is seen only at visits.
#
#   Rscript inst/sim/sim-sieve.R [replicates]     (default 500; try 20 first)
#
# Rewrites two sections of inst/sim/RESULTS.md:
#
# sieve-example: one cohort of 1,000 subjects from the Cox model, fitted at
#   r = 0, 0.5 and 1 with a cross-validated bandwidth (default grid, 5 folds),
#   by SLSQP and by the interior-point method, next to kee_cox() at the same
#   bandwidth; and one additive hazards cohort fitted at r = 1.
#
# sieve-replicates: bias, SD, mean SE and coverage over replicate cohorts of
#   500 subjects. Cox model (r = 0): two-sided kernel, bandwidth chosen by
#   cross-validation in every replicate (h_min over the default grid).
#   Additive model (r = 1): one-sided kernel at a fixed bandwidth of 1.5
#   (about the cross-validated choice on pilot cohorts; cross-validating
#   every replicate at r = 1 would take hours), interior-point fit.
#
# Visits: one at entry (time 0), then a Poisson process of 2 a year until the
# end of follow-up, so that how densely a subject is seen does not depend on
# when its follow-up ends. Because visits stop at the event, a two-sided
# kernel sees only half its window at the event time but most of it at the
# times of the cumulative hazard; the Cox link absorbs that constant factor in
# the baseline, the additive link does not, hence the one-sided kernel there.

source(file.path("inst", "sim", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args)) as.integer(args[1]) else 500L
formula <- Surv(time, status) ~ biomarker + sex
visit_design <- list(baseline_visit = TRUE, visit_rate = 2)
cox_truth <- c(biomarker = 0.7, sex = -0.5)
additive_truth <- c(biomarker = 0.1, sex = -0.05)

cox_cohort <- function(n, seed)
  do.call(simulate_survival_cohort, c(list(n, beta = cox_truth, seed = seed), visit_design))
additive_cohort <- function(n, seed)
  do.call(simulate_additive_cohort, c(list(n, beta = additive_truth, seed = seed), visit_design))

# "estimate (SE)" per coefficient, as named columns.
estimate_se <- function(fit) {
  cells <- sprintf("%.4f (%.4f)", coef(fit), sqrt(diag(vcov(fit))))
  stats::setNames(as.list(cells), paste(names(coef(fit)), "(SE)"))
}

# ---------------------------------------------------------------------------
# One cohort

example_rows <- function() {
  cox <- cox_cohort(1000, seed = 2026)
  additive <- additive_cohort(1000, seed = 2026)
  rows <- list()
  add_row <- function(data, label, r, one_sided, fit) {
    rows[[length(rows) + 1L]] <<- data.frame(
      data = data, r = r, kernel = if (one_sided) "one-sided" else "two-sided",
      fit = label, h_min = fit$cv$h_min, h_1se = fit$cv$h_1se, estimate_se(fit),
      status = fit$status, floored = fit$floored, check.names = FALSE)
  }
  for (r in c(0, 0.5, 1)) {
    set.seed(7)
    slsqp <- suppressWarnings(tarvex(formula, cox$subjects, cox$visits, r = r))
    add_row("Cox", "tarvex, SLSQP", r, FALSE, slsqp)
    set.seed(7)
    barrier <- tarvex(formula, cox$subjects, cox$visits, r = r, method = "barrier")
    add_row("Cox", "tarvex, barrier", r, FALSE, barrier)
    if (r == 0) {
      kee <- kee_cox(formula, cox$subjects, cox$visits, bandwidth = slsqp$bandwidth)
      rows[[length(rows) + 1L]] <- data.frame(
        data = "Cox", r = 0, kernel = "two-sided", fit = "kee_cox at h_min",
        h_min = slsqp$bandwidth, h_1se = NA, estimate_se(kee), status = NA, floored = NA,
        check.names = FALSE)
    }
  }
  for (method in c("slsqp", "barrier")) {
    set.seed(7)
    fit <- suppressWarnings(tarvex(formula, additive$subjects, additive$visits, r = 1,
                                   one_sided = TRUE, method = method))
    add_row("additive", paste("tarvex,", if (method == "slsqp") "SLSQP" else "barrier"), 1,
            TRUE, fit)
  }
  do.call(rbind, rows)
}

# ---------------------------------------------------------------------------
# Replicates

run_replicates <- function(make_cohort, truth, fit_one) {
  est <- se <- matrix(NA_real_, replicates, length(truth), dimnames = list(NULL, names(truth)))
  bandwidth <- converged <- rep(NA, replicates)
  for (i in seq_len(replicates)) {
    sim <- make_cohort(500, seed = 10000 + i)
    set.seed(i)
    fit <- withCallingHandlers(fit_one(sim),
                               warning = function(w) invokeRestart("muffleWarning"))
    est[i, ] <- coef(fit)
    se[i, ] <- sqrt(diag(vcov(fit)))
    bandwidth[i] <- fit$bandwidth
    converged[i] <- fit$converged
  }
  list(summary = summarise_replicates(est[converged, , drop = FALSE],
                                      se[converged, , drop = FALSE], truth),
       bandwidth = bandwidth, converged = converged)
}

started <- proc.time()[["elapsed"]]
example <- example_rows()
write_sim_section("sieve-example", "tarvex(): one simulated cohort at r = 0, 0.5 and 1", c(
  "Cohorts of 1,000 subjects (seed 2026), visits at entry and then 2 a year.",
  "Cox data: truth biomarker 0.7, sex -0.5 (r = 0 is the true link; r = 0.5 and 1",
  "are other members of the family, whose coefficients are on other scales).",
  "Additive data: truth biomarker 0.1, sex -0.05 (r = 1 is the true link).",
  "Bandwidths by 5-fold cross-validation over the default grid (set.seed(7));",
  "kee_cox() at the bandwidth tarvex chose at r = 0. `floored`: likelihood terms",
  "at which the solution leaves the link's domain (the fit warns).", "",
  markdown_table(example, digits = 4)))

cox <- run_replicates(cox_cohort, cox_truth, function(sim)
  tarvex(formula, sim$subjects, sim$visits, r = 0))
additive <- run_replicates(additive_cohort, additive_truth, function(sim)
  tarvex(formula, sim$subjects, sim$visits, r = 1, bandwidth = 1.5, one_sided = TRUE,
         method = "barrier"))

table <- rbind(cbind(model = "Cox, r = 0 (CV bandwidth)", cox$summary),
               cbind(model = "additive, r = 1 (h = 1.5, one-sided)", additive$summary))
minutes <- (proc.time()[["elapsed"]] - started) / 60
write_sim_section("sieve-replicates", "tarvex(): bias, SE and coverage at r = 0 and r = 1", c(
  sprintf("%d replicate cohorts of 500 subjects per model (seeds 10001-%d); visits at",
          replicates, 10000 + replicates),
  "entry and then 2 a year until the end of follow-up.",
  "r = 0: Cox data, two-sided Epanechnikov kernel, bandwidth h_min of 5-fold",
  "cross-validation over the default grid in every replicate, SLSQP fit.",
  "r = 1: additive data, one-sided Epanechnikov kernel at a fixed h = 1.5",
  "(cross-validation at r = 1 is too slow to repeat), interior-point fit.",
  "Standard errors ignore that the bandwidth was chosen from the data.", "",
  markdown_table(table, digits = 3), "",
  sprintf("Cross-validated bandwidths at r = 0: median %.3f, range %.3f-%.3f.",
          stats::median(cox$bandwidth), min(cox$bandwidth), max(cox$bandwidth)),
  sprintf("Fits not converged (left out of the table): r = 0: %d, r = 1: %d.",
          sum(!cox$converged), sum(!additive$converged)),
  sprintf("Run time %.1f minutes on 1 core.", minutes)))
