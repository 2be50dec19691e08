# tarvex() with strata() and subject weights on simulated cohorts whose
# biomarker is seen only at visits.
#
#   Rscript inst/sim/sim-strata.R [replicates]     (default 300; try 20 first)
#
# Rewrites the section sieve-strata of inst/sim/RESULTS.md: bias, SD, mean
# SE and coverage over replicate cohorts of 600 subjects in two centres whose
# baseline hazards differ in level and shape (centre a: constant 0.1; centre
# b: 0.15 exp(0.3 t), not proportional to a's), Cox model with biomarker 0.7
# and sex -0.5 in both. Each replicate is fitted by
#   - tarvex(~ biomarker + sex + strata(centre)), a baseline per centre;
#   - the same with subject weights w ~ U(0.25, 2.5) drawn independently of
#     the data: the weighted estimator is still consistent, and its sandwich
#     (each subject's score row times its weight) must still cover.
# Visits: one at entry, then a Poisson process of 2 a year until the end of
# follow-up; Epanechnikov kernel, two-sided, h = 0.5, df = 4, 20 nodes.

source(file.path("inst", "sim", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args)) as.integer(args[1]) else 300L
truth <- c(biomarker = 0.7, sex = -0.5)
formula <- Surv(time, status) ~ biomarker + sex + strata(centre)

# One centre: biomarker a + b t (a ~ N(0, 1), b ~ N(0, 0.3^2)), sex, hazard
# lambda0 exp(growth t) exp(0.7 Z(t) - 0.5 sex); the event times by the
# grid inversion of simulate.R (the hazard's time trend enters as a hidden
# term of the biomarker that is never recorded).
centre_cohort <- function(n, lambda0, growth, seed) {
  set.seed(seed)
  a <- stats::rnorm(n)
  b <- stats::rnorm(n, sd = 0.3)
  sex <- stats::rbinom(n, 1, 0.5)
  biomarker <- function(i, t) a[i] + b[i] * t
  hidden <- function(i, t) biomarker(i, t) + growth * t / truth[["biomarker"]]
  event_time <- grid_event_times(function(z) lambda0 * exp(truth[["biomarker"]] * z +
                                                             truth[["sex"]] * sex),
                                 hidden, n, 5, 1000L)
  observed_cohort(event_time, biomarker, sex, truth, 5, 2, 2, NULL, baseline_visit = TRUE)
}

two_centres <- function(n, seed) {
  a <- centre_cohort(n / 2, 0.1, 0, seed)
  b <- centre_cohort(n / 2, 0.15, 0.3, seed + 1e6)
  b$subjects$id <- b$subjects$id + n
  b$visits$id <- b$visits$id + n
  a$subjects$centre <- "a"
  b$subjects$centre <- "b"
  subjects <- rbind(a$subjects, b$subjects)
  subjects$w <- stats::runif(nrow(subjects), 0.25, 2.5)
  list(subjects = subjects, visits = rbind(a$visits, b$visits))
}

fit_both <- function(sim) {
  quiet <- function(expr) withCallingHandlers(expr, warning = function(w)
    invokeRestart("muffleWarning"))
  list(plain = quiet(tarvex(formula, sim$subjects, sim$visits, bandwidth = 0.5, df = 4,
                            nodes = 20)),
       weighted = quiet(tarvex(formula, sim$subjects, sim$visits, bandwidth = 0.5, df = 4,
                               nodes = 20, weights = w)))
}

started <- proc.time()[["elapsed"]]
est <- se <- list(plain = matrix(NA_real_, replicates, 2, dimnames = list(NULL, names(truth))))
est$weighted <- se$weighted <- se$plain <- est$plain
for (i in seq_len(replicates)) {
  fits <- fit_both(two_centres(600, seed = 20000 + i))
  for (k in names(fits)) if (fits[[k]]$converged) {
    est[[k]][i, ] <- coef(fits[[k]])
    se[[k]][i, ] <- sqrt(diag(vcov(fits[[k]])))
  }
}
minutes <- (proc.time()[["elapsed"]] - started) / 60
rows <- do.call(rbind, lapply(names(est), function(k)
  cbind(fit = if (k == "plain") "strata(centre)" else "strata(centre), weights = w",
        summarise_replicates(est[[k]], se[[k]], truth))))
write_sim_section("sieve-strata", "tarvex() with strata() and subject weights", c(
  sprintf(paste0("%d replicates of 600 subjects in two centres of 300 (centre a: baseline ",
                 "0.1; centre b: 0.15 exp(0.3 t), not proportional), hazard exp(0.7 Z(t) - ",
                 "0.5 sex) times the centre's baseline, biomarker Z(t) = a + b t seen at entry ",
                 "and then 2 visits a year; tarvex(~ biomarker + sex + strata(centre)), r = 0, ",
                 "epanechnikov kernel, h = 0.5, df = 4 per centre, 20 nodes; the weighted fit ",
                 "with weights U(0.25, 2.5) drawn independently of the data. %.1f minutes."),
          replicates, minutes), "",
  markdown_table(rows)))
