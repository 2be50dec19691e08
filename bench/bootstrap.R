# The subject bootstrap (vcovBS) of kee_cox() on the example cohort at
# bandwidth 0.5 with R = 500 replicates: its standard errors next to the
# sandwich's, and its time on one worker and on two (multisession, started
# inside the timing, as a user pays for them). The same seed must give the
# same matrix on both plans. One run of each plan: every run is 500 fits.
#
#   nice -n 10 Rscript bench/bootstrap.R

source(file.path("bench", "common.R"))

R <- 500
fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
               visits = cohort_visits, bandwidth = 0.5)

# The bootstrap on `plan`; the workers' start-up (a first, empty task on
# each) is timed apart from it, since a session pays it once for many calls.
run_on <- function(plan, ...) {
  old <- future::plan(plan, ...)
  on.exit(future::plan(old))
  start <- bench::mark(future.apply::future_lapply(seq_len(future::nbrOfWorkers()),
                                                   function(i) Sys.getpid()),
                       iterations = 1, check = FALSE, memory = FALSE)
  # What the plan gives on this machine at this moment: two equal tasks of
  # plain arithmetic, one per worker.
  spin <- bench::mark(future.apply::future_lapply(1:2, function(i) {
    x <- 0
    for (k in seq_len(2e7)) x <- x + k
    x
  }), iterations = 1, check = FALSE, memory = FALSE)
  set.seed(2026)
  V <- NULL
  mark <- bench::mark(V <- sandwich::vcovBS(fit, R = R), iterations = 1, check = FALSE,
                      memory = FALSE)
  list(V = V, time = median_s(mark), start = median_s(start), spin = median_s(spin))
}

# The 1-, 5- and 15-minute load averages: other jobs on the shared cores
# slow the two workers down more than the one.
load_average <- function() {
  tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], error = function(e) "unknown")
}
load_before <- load_average()
one <- run_on(future::sequential)
two <- run_on(future::multisession, workers = 2)
stopifnot(identical(one$V, two$V))

se_sandwich <- sqrt(diag(vcov(fit)))
se_boot <- sqrt(diag(one$V))
rows <- sprintf("| %s | %.4f | %.4f | %.4f | %.3f |", names(coef(fit)), coef(fit),
                se_sandwich, se_boot, se_boot / se_sandwich)

write_section("bootstrap", "Subject bootstrap of kee_cox() (vcovBS, R = 500)", c(
  sprintf(paste0("Example cohort (%d subjects, %d visits), Surv(time, status) ~ biomarker + ",
                 "sex, bandwidth 0.5; %d of %d replicates failed."),
          nrow(cohort_subjects), nrow(cohort_visits), attr(one$V, "failed"), R),
  "",
  "| term | estimate | sandwich SE | bootstrap SE | ratio |",
  "|---|---|---|---|---|",
  rows,
  "",
  "One run per plan, the same seed; the two matrices are identical.",
  "",
  "| plan | time | ratio to 1 worker |",
  "|---|---|---|",
  sprintf("| sequential (1 worker) | %s | 1x |", fmt_time(one$time)),
  sprintf("| multisession, 2 workers, started | %s | %.2fx |", fmt_time(two$time),
          one$time / two$time),
  sprintf("| multisession, 2 workers, with their start-up (%s) | %s | %.2fx |",
          fmt_time(two$start), fmt_time(two$time + two$start),
          one$time / (two$time + two$start)),
  sprintf("| two equal tasks of plain R arithmetic, for comparison: 1 worker %s, 2 workers %s | | %.2fx |",
          fmt_time(one$spin), fmt_time(two$spin), one$spin / two$spin),
  "",
  sprintf("Load average before the runs (the machine's 2 cores are shared): %s.",
          paste(load_before, collapse = ", "))))
