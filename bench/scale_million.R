# One model function at 10^6 subjects x 5 visits, in a process of its own so
# that /usr/bin/time -v reports the peak memory of that job alone:
#   /usr/bin/time -v Rscript bench/scale_million.R JOB [N]
# JOB: kee_cox, kee_additive, tarvex (h = 0.5, r = 0), tarvex_cv (the bandwidth
# cross-validated over the default grid, 5 folds), async_glm (about 10
# responses and 5 visits per subject), coxph (tmerge + coxph on the
# carried-forward biomarker); kee_additive_4gb and tarvex_4gb with
# tarvex_control(kernel_limit = 2^32) (the node kernel of 30 or 50 nodes x 5
# million visits exceeds the default limit of 1 GB; kee_additive() forms it only
# on the dense engine, tarvex() no longer forms it: the raised limit serves
# builds from before). Prints the elapsed time of the call itself (data
# simulated before the clock starts), its processor time (user + system: on
# a shared machine the elapsed time also holds other users' jobs) and the
# resident size before it. R_LIBS chooses the build to measure, so that two
# builds can be run in alternation.
# The results are recorded by hand in bench/RESULTS.md ("scale-million").
args <- commandArgs(trailingOnly = TRUE)
job <- args[1]
n <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
suppressPackageStartupMessages({
  library(tarvex)
  library(survival)
})
source(system.file("sim", "simulate.R", package = "tarvex"))
future::plan(future::sequential)
rss_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", s, value = TRUE))) / 1024
}
f <- Surv(time, status) ~ biomarker + sex
if (job == "async_glm") {
  study <- simulate_longitudinal_study(n, beta0 = 0.5, beta1 = 0.5, tau = 1,
                                       response_rate = 9, visit_rate = 4, seed = 1)
  run <- function() async_glm(y ~ x, study$responses, study$visits, bandwidth = 0.1)
  size <- sprintf("%d responses, %d visits", nrow(study$responses), nrow(study$visits))
} else {
  cohort <- simulate_survival_cohort(n, visits_per_subject = 5, seed = 1)
  size <- sprintf("%d visits, %d events", nrow(cohort$visits), sum(cohort$subjects$status))
  run <- switch(job,
    kee_cox = function() kee_cox(f, data = cohort$subjects, visits = cohort$visits,
                                 bandwidth = 0.5),
    kee_additive = function() kee_additive(f, data = cohort$subjects, visits = cohort$visits,
                                           bandwidth = 0.5),
    tarvex = function() tarvex(f, data = cohort$subjects, visits = cohort$visits,
                               bandwidth = 0.5),
    tarvex_cv = function() {
      set.seed(1)
      tarvex(f, data = cohort$subjects, visits = cohort$visits)
    },
    kee_additive_4gb = function() kee_additive(f, data = cohort$subjects,
                                               visits = cohort$visits, bandwidth = 0.5,
                                               control = tarvex_control(kernel_limit = 2^32)),
    tarvex_4gb = function() tarvex(f, data = cohort$subjects, visits = cohort$visits,
                                   bandwidth = 0.5, control = tarvex_control(kernel_limit = 2^32)),
    coxph = function() {
      base <- tmerge(cohort$subjects, cohort$subjects, id = id, death = event(time, status))
      cf <- tmerge(base, cohort$visits, id = id, biomarker = tdc(time, biomarker))
      coxph(Surv(tstart, tstop, death) ~ biomarker + sex, data = cf,
            control = coxph.control(timefix = FALSE))
    })
}
gc()
before <- rss_mb()
st <- system.time(fit <- run())
cat(sprintf(paste0("RESULT job=%s n=%d size=[%s] elapsed=%.2f s cpu=%.2f s rss_before=%.0f MB ",
                   "converged=%s\n"),
            job, n, size, st[["elapsed"]], st[["user.self"]] + st[["sys.self"]], before,
            format(fit$converged)))
print(coef(fit), digits = 17)
