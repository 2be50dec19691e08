# Simulation study of kee_cox() and kee_additive(): bias, mean standard error
# against the standard deviation of the estimates, and coverage of 95% Wald
# intervals, with the biomarker seen only at irregular visits. Next to them,
# coxph on the biomarker carried forward from the last visit (the analysis
# users run today). Run from the repository root:
#   Rscript inst/sim/sim-kee.R [replicates]

source(file.path("inst", "sim", "common.R"))
suppressPackageStartupMessages(library(survival))

args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args)) as.integer(args[1]) else 500L
n <- 400L
h <- 0.5
f <- Surv(time, status) ~ biomarker + sex
additive_truth <- c(biomarker = 0.1, sex = -0.05)

# coxph with the last visit's biomarker carried forward (tmerge).
carried_forward_coxph <- function(cohort) {
  base <- tmerge(cohort$subjects, cohort$subjects, id = id, death = event(time, status))
  cf <- tmerge(base, cohort$visits, id = id, biomarker = tdc(time, biomarker))
  coef(coxph(Surv(tstart, tstop, death) ~ biomarker + sex, data = cf))
}

one_replicate <- function(r) {
  set.seed(1000 + r)
  cox <- simulate_survival_cohort(n, beta = c(biomarker = 0.7, sex = -0.5),
                                  baseline_visit = TRUE)
  fc <- kee_cox(f, data = cox$subjects, visits = cox$visits, bandwidth = h)
  add <- simulate_additive_cohort(n, beta = additive_truth, baseline_visit = TRUE)
  fa <- kee_additive(f, data = add$subjects, visits = add$visits, bandwidth = h,
                     one_sided = TRUE)
  wave <- simulate_fluctuating_cohort(n)
  fw <- kee_cox(f, data = wave$subjects, visits = wave$visits, bandwidth = h)
  c(cox_est = coef(fc), cox_se = sqrt(diag(vcov(fc))),
    add_est = coef(fa), add_se = sqrt(diag(vcov(fa))),
    locf = carried_forward_coxph(cox),
    wave_est = coef(fw), wave_se = sqrt(diag(vcov(fw))),
    wave_locf = carried_forward_coxph(wave))
}

started <- Sys.time()
out <- t(vapply(seq_len(R), one_replicate, numeric(16)))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
pick <- function(prefix) out[, startsWith(colnames(out), prefix), drop = FALSE]
named <- function(m) { colnames(m) <- c("biomarker", "sex"); m }
cox <- summarise_replicates(named(pick("cox_est")), named(pick("cox_se")), c(0.7, -0.5))
add <- summarise_replicates(named(pick("add_est")), named(pick("add_se")), additive_truth)
locf <- colMeans(pick("locf.")) - c(0.7, -0.5)
wave <- summarise_replicates(named(pick("wave_est")), named(pick("wave_se")), c(0.7, -0.5))

write_sim_section("sim-kee", "kee_cox() and kee_additive()", c(
  sprintf(paste0("%d replicates of %d subjects followed for up to 5 years, the biomarker ",
                 "Z(t) = a + b t seen without error at a visit at entry and then at the ",
                 "times of a Poisson process of rate 1.5 a year up to the end of ",
                 "follow-up (so that how densely a subject is seen does not depend on ",
                 "when follow-up ends); epanechnikov kernel, h = %g. ",
                 "%.1f minutes."), R, n, h, elapsed),
  "",
  "Cox model, hazard 0.15 exp(0.7 Z(t) - 0.5 sex), two-sided kernel:",
  "", markdown_table(cox), "",
  sprintf(paste0("coxph on the biomarker carried forward from the last visit (tmerge): ",
                 "bias %.3f (biomarker), %.3f (sex)."), locf[1], locf[2]),
  "",
  paste0("Additive model, hazard 0.1 + 0.1 Z(t) - 0.05 sex, Z(t) >= 0 (50 quadrature ",
         "nodes), one-sided kernel: visits end with follow-up, so at an event time a ",
         "two-sided kernel finds visits on one side only while the integral finds them on ",
         "both, and the additive estimate (unlike the Cox one, a ratio) would shrink."),
  "", markdown_table(add), "",
  paste0("Cox model with a biomarker that fluctuates between visits (the model of the ",
         "example data: Z(t) = a + A sin(2 pi t / 3 + phase), visits at entry and then ",
         "2 a year), kee_cox() two-sided:"),
  "", markdown_table(wave), "",
  sprintf(paste0("coxph on the biomarker carried forward on the same cohorts: mean ",
                 "estimate %.3f (bias %.3f, SD %.3f) for the biomarker, %.3f for sex."),
          mean(pick("wave_locf")[, 1]), mean(pick("wave_locf")[, 1]) - 0.7,
          sd(pick("wave_locf")[, 1]), mean(pick("wave_locf")[, 2]))))
