# bandwidth_path() over the default grid (10 bandwidths and the fit's own)
# on one worker and on two local workers started once, in rounds with the
# ceiling of two equal CPU-bound tasks (bench/common.R,
# two_worker_rounds()): kee_cox() on 8,000 subjects, and tarvex() (r = 0,
# SLSQP, df = 5, 30 nodes) on 4,000. The tables must be identical on both
# plans. Rows are stored under TARVEX_BENCH_LABEL in bench/path.csv, so that
# runs of two versions sit side by side.
#
#   TARVEX_BENCH_LABEL=after nice -n 10 Rscript bench/path.R

source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))

formula <- Surv(time, status) ~ biomarker + sex
large <- simulate_survival_cohort(8000, seed = 20261217)
small <- simulate_survival_cohort(4000, seed = 20261217)
kee <- kee_cox(formula, data = large$subjects, visits = large$visits, bandwidth = 0.5)
sieve <- tarvex(formula, data = small$subjects, visits = small$visits, bandwidth = 0.5)
jobs <- list("bandwidth_path(), kee_cox(), 8,000 subjects" = function() bandwidth_path(kee),
             "bandwidth_path(), tarvex(), 4,000 subjects" = function() bandwidth_path(sieve))

reference <- lapply(jobs, function(job) job()$table)
workers <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
old_plan <- future::plan(future::cluster, workers = workers)
stopifnot(identical(lapply(jobs, function(job) job()$table), reference))
future::plan(old_plan)
parallel::stopCluster(workers)

d <- measure_two_workers(jobs, rounds = 8, file.path("bench", "path.csv"))
write_section("path", "bandwidth_path(): one worker against two", c(
  sprintf(paste("Simulated Cox cohorts (%s and %s visits), Surv(time, status) ~ biomarker + sex,",
                "fits at h = 0.5; the path runs over the default grid and the fit's own",
                "bandwidth (11 refits)."),
          format(nrow(large$visits), big.mark = ","), format(nrow(small$visits), big.mark = ",")),
  "The tables are identical under both plans. Bandwidths are dealt back and forth to one",
  "task per worker.", "", speedup_table(d)))
