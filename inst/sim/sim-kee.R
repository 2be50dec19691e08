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

# The additive-hazards analogue of simulate_survival_cohort(): hazard
#   lambda(t) = lambda0 + beta[1] Z(t) + beta[2] sex, Z(t) = a + b t >= 0,
# whose cumulative hazard is quadratic in t and inverts in closed form.
simulate_additive_cohort <- function(n, beta = c(biomarker = 0.1, sex = 0.05),
                                     lambda0 = 0.05, tau = 5, visit_rate = 1.5) {
  a <- runif(n, 0.5, 1.5)
  b <- runif(n, -0.1, 0.1)
  sex <- rbinom(n, 1, 0.5)
  c0 <- lambda0 + beta[[1]] * a + beta[[2]] * sex
  c1 <- beta[[1]] * b
  e <- rexp(n)
  disc <- c0^2 + 2 * c1 * e
  event_time <- ifelse(abs(c1) < 1e-12, e / c0,
                       ifelse(disc >= 0, (sqrt(pmax(disc, 0)) - c0) / c1, Inf))
  event_time[event_time < 0] <- Inf
  censor <- pmin(runif(n, 2, 2 * tau - 2), tau)
  time <- pmin(event_time, censor)
  status <- as.integer(event_time <= censor)
  k <- 1L + rpois(n, visit_rate * time)
  owner <- rep(seq_len(n), k)
  vt <- runif(length(owner)) * time[owner]
  list(subjects = data.frame(id = seq_len(n), time = time, status = status, sex = sex),
       visits = data.frame(id = owner, time = vt, biomarker = a[owner] + b[owner] * vt),
       truth = beta)
}

# coxph with the last visit's biomarker carried forward (tmerge).
carried_forward_coxph <- function(cohort) {
  base <- tmerge(cohort$subjects, cohort$subjects, id = id, death = event(time, status))
  cf <- tmerge(base, cohort$visits, id = id, biomarker = tdc(time, biomarker))
  coef(coxph(Surv(tstart, tstop, death) ~ biomarker + sex, data = cf))
}

one_replicate <- function(r) {
  set.seed(1000 + r)
  cox <- simulate_survival_cohort(n, beta = c(biomarker = 0.7, sex = -0.5))
  fc <- kee_cox(f, data = cox$subjects, visits = cox$visits, bandwidth = h)
  add <- simulate_additive_cohort(n)
  fa <- kee_additive(f, data = add$subjects, visits = add$visits, bandwidth = h,
                     one_sided = TRUE)
  c(cox_est = coef(fc), cox_se = sqrt(diag(vcov(fc))),
    add_est = coef(fa), add_se = sqrt(diag(vcov(fa))),
    locf = carried_forward_coxph(cox))
}

started <- Sys.time()
out <- t(vapply(seq_len(R), one_replicate, numeric(10)))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
pick <- function(prefix) out[, startsWith(colnames(out), prefix), drop = FALSE]
named <- function(m) { colnames(m) <- c("biomarker", "sex"); m }
cox <- summarise_replicates(named(pick("cox_est")), named(pick("cox_se")), c(0.7, -0.5))
add <- summarise_replicates(named(pick("add_est")), named(pick("add_se")), c(0.1, 0.05))
locf <- colMeans(pick("locf")) - c(0.7, -0.5)

write_sim_section("sim-kee", "kee_cox() and kee_additive()", c(
  sprintf(paste0("%d replicates of %d subjects followed for up to 5 years, the biomarker ",
                 "Z(t) = a + b t seen without error at 1 + Poisson(1.5 x follow-up) ",
                 "visits at uniform times; epanechnikov kernel, h = %g, two-sided. ",
                 "%.1f minutes."), R, n, h, elapsed),
  "",
  "Cox model, hazard 0.15 exp(0.7 Z(t) - 0.5 sex):",
  "", markdown_table(cox), "",
  sprintf(paste0("coxph on the biomarker carried forward from the last visit (tmerge): ",
                 "bias %.3f (biomarker), %.3f (sex)."), locf[1], locf[2]),
  "",
  paste0("Additive model, hazard 0.05 + 0.1 Z(t) + 0.05 sex, Z(t) >= 0 (50 quadrature ",
         "nodes), one-sided kernel: visits end with follow-up, so at an event time a ",
         "two-sided kernel finds visits on one side only while the integral finds them on ",
         "both, and the additive estimate (unlike the Cox one, a ratio) would shrink."),
  "", markdown_table(add)))
