# Builds the example data sets in data/ from the simulators in inst/sim/.
# Run from the repository root: Rscript data-raw/make-data.R

source(file.path("inst", "sim", "simulate.R"))

# A survival cohort: 500 subjects followed for up to 5 years, a fluctuating
# biomarker measured at irregular visits (about 2 a year) whose current value
# drives the hazard, and a baseline covariate.
cohort <- simulate_fluctuating_cohort(500, beta = c(biomarker = 0.7, sex = -0.5),
                                      lambda0 = 0.15, tau = 5, amplitude = 1,
                                      period = 3, visit_rate = 2, seed = 20261216)
cohort_subjects <- cohort$subjects
cohort_visits <- cohort$visits
cohort_visits$biomarker <- round(cohort_visits$biomarker, 4)
cohort_visits$time <- round(cohort_visits$time, 4)
cohort_subjects$time <- round(cohort_subjects$time, 4)

# A longitudinal panel over 2 years: 300 subjects, responses and covariate
# visits at independent random times (about 3 a year each), and a
# coefficient that grows over time: beta1(t) = 0.3 + 0.4 t.
panel <- simulate_longitudinal_study(300, beta0 = 1, beta1 = function(t) 0.3 + 0.4 * t,
                                     family = "gaussian", tau = 2, response_rate = 3,
                                     visit_rate = 3, sigma = 0.5, seed = 20261217)
panel_responses <- panel$responses
panel_visits <- panel$visits
panel_responses[c("time", "y")] <- lapply(panel_responses[c("time", "y")], round, 4)
panel_visits[c("time", "x")] <- lapply(panel_visits[c("time", "x")], round, 4)

save(cohort_subjects, file = file.path("data", "cohort_subjects.rda"), compress = "xz")
save(cohort_visits, file = file.path("data", "cohort_visits.rda"), compress = "xz")
save(panel_responses, file = file.path("data", "panel_responses.rda"), compress = "xz")
save(panel_visits, file = file.path("data", "panel_visits.rda"), compress = "xz")
