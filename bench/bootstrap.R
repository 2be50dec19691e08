# The subject bootstrap (vcovBS) of kee_cox() on the example cohort at
# bandwidth 0.5 with R = 500 replicates: its standard errors next to the
# sandwich's, and its time on one worker and on two local workers started
# once, in rounds with the ceiling of two equal CPU-bound tasks
# (bench/common.R, two_worker_rounds()). A second job bootstraps a fit made
# inside a function whose frame holds 40 MB the refits do not use, as in an
# analysis that fits models in a loop. The same seed must give the same
# matrix on both plans. Rows are stored under TARVEX_BENCH_LABEL in
# bench/bootstrap.csv, so that runs of two versions sit side by side.
#
#   TARVEX_BENCH_LABEL=after nice -n 10 Rscript bench/bootstrap.R

source(file.path("bench", "common.R"))

R <- 500
fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
               visits = cohort_visits, bandwidth = 0.5)
bootstrap <- function(R) {
  set.seed(2026)
  sandwich::vcovBS(fit, R = R)
}
in_frame <- function() {
  bulk <- numeric(5e6)
  fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
                 visits = cohort_visits, bandwidth = 0.5)
  set.seed(2026)
  sandwich::vcovBS(fit, R = 100)
}

V <- bootstrap(R)
workers <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
old_plan <- future::plan(future::cluster, workers = workers)
stopifnot(identical(bootstrap(R), V))
future::plan(old_plan)
parallel::stopCluster(workers)

d <- measure_two_workers(
  list("vcovBS(), R = 500" = function() bootstrap(R),
       "vcovBS(), R = 100, fit made in a function holding 40 MB" = in_frame),
  rounds = 5, file.path("bench", "bootstrap.csv"))

se_sandwich <- sqrt(diag(vcov(fit)))
se_boot <- sqrt(diag(V))
rows <- sprintf("| %s | %.4f | %.4f | %.4f | %.3f |", names(coef(fit)), coef(fit),
                se_sandwich, se_boot, se_boot / se_sandwich)

write_section("bootstrap", "Subject bootstrap of kee_cox() (vcovBS, R = 500)", c(
  sprintf(paste0("Example cohort (%d subjects, %d visits), Surv(time, status) ~ biomarker + ",
                 "sex, bandwidth 0.5; %d of %d replicates failed."),
          nrow(cohort_subjects), nrow(cohort_visits), attr(V, "failed"), R),
  "",
  "| term | estimate | sandwich SE | bootstrap SE | ratio |",
  "|---|---|---|---|---|",
  rows,
  "",
  "The same seed gives identical matrices on one and two workers.",
  "",
  speedup_table(d)))
