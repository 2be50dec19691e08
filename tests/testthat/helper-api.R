# Fixtures for the model functions: small data frames in the shape users
# hold (one table of subjects, one of visits) and the simulators shipped in
# inst/sim.

source(system.file("sim", "simulate.R", package = "tarvex"))

# A synchronous cohort: one visit per subject at time 0, so that every
# kernel weight is equal under a uniform kernel whose bandwidth covers all
# follow-up, and the kernel-weighted estimators reduce to their classical
# forms. Tied follow-up times and a three-level factor included.
synchronous_cohort <- function(n = 60, seed = 3) {
  set.seed(seed)
  z <- rnorm(n)
  grp <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  time <- round(rexp(n, exp(0.5 * z + 0.3 * (grp == "b"))), 1) + 0.1
  status <- rbinom(n, 1, 0.75)
  list(subjects = data.frame(id = seq_len(n), time = time, status = status, grp = grp),
       visits = data.frame(id = seq_len(n), time = 0, z = z))
}

# The same cohort as one row per subject, for survival's functions.
synchronous_frame <- function(cohort) {
  merge(cohort$subjects, cohort$visits[c("id", "z")], by = "id")
}

# A small asynchronous cohort for input checks and method tests.
small_cohort <- function(n = 40, seed = 11) {
  simulate_survival_cohort(n, tau = 5, visit_rate = 1.5, seed = seed)
}
