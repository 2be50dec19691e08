# The model functions end to end, R preparation included, against what users
# run today. Each block rewrites its own section of bench/RESULTS.md.
#   Rscript bench/api.R        (from the repository root, package installed)

source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))
suppressPackageStartupMessages(library(survival))

# ---------------------------------------------------------------------------
# cv_bandwidth(): 10 bandwidths x 5 folds on 1,000 subjects, under the
# sequential plan and on two local workers. The workers (a PSOCK cluster, as
# plan(multisession, workers = 2) starts) are created once, as a session
# would keep them, and the two plans are timed in alternation, so that load
# from other users of the machine falls on both. At r = 0 a fold's fit takes
# milliseconds and the fixed cost of the futures shows; at r = 1 the
# constrained fits dominate. A last row measures what two workers can give
# on this machine: two CPU-bound jobs that share nothing.
local({
  cohort <- simulate_survival_cohort(1000, seed = 20261216)
  formula <- Surv(time, status) ~ biomarker + sex
  cross_validate <- function(r) {
    set.seed(1)
    cv_bandwidth(formula, cohort$subjects, cohort$visits, r = r, folds = 5)
  }
  spin <- function(i) { x <- 0; for (k in seq_len(3e7)) x <- x + k; x }
  spin_two <- function() future.apply::future_lapply(1:2, spin)

  workers <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
  old_plan <- future::plan()
  on.exit({ future::plan(old_plan); parallel::stopCluster(workers) })
  sequential <- function() future::plan(future::sequential)
  parallel <- function() future::plan(future::cluster, workers = workers)

  # Elapsed seconds of `job` under each plan, alternating, `times` times.
  alternate <- function(job, times) {
    parallel()
    job()   # loads tarvex on the workers
    t(vapply(seq_len(times), function(i) {
      sequential()
      s <- as.numeric(bench::bench_time(job())[["real"]])
      parallel()
      p <- as.numeric(bench::bench_time(job())[["real"]])
      c(sequential = s, parallel = p)
    }, c(sequential = 0, parallel = 0)))
  }
  row <- function(label, t) {
    ratio <- t[, "sequential"] / t[, "parallel"]
    sprintf("| %s | %d | %s | %s | %.2fx | %.2f-%.2f |", label, nrow(t),
            fmt_time(stats::median(t[, "sequential"])), fmt_time(stats::median(t[, "parallel"])),
            stats::median(t[, "sequential"]) / stats::median(t[, "parallel"]),
            min(ratio), max(ratio))
  }

  rows <- character(0)
  for (case in list(list(r = 0, times = 10), list(r = 1, times = 3))) {
    sequential()
    reference <- cross_validate(case$r)
    parallel()
    stopifnot(identical(cross_validate(case$r)$table, reference$table))
    rows <- c(rows, row(sprintf("cv_bandwidth(), r = %g", case$r),
                        alternate(function() cross_validate(case$r), case$times)))
  }
  rows <- c(rows, row("two independent CPU-bound jobs (the ceiling)", alternate(spin_two, 5)))

  write_section("api-cv", "cv_bandwidth(): sequential against two workers", c(
    sprintf(paste("1,000 subjects (%s visits), 10 bandwidths of the default grid x 5 folds",
                  "= 50 fits; df = 5, 30 nodes."), format(nrow(cohort$visits), big.mark = ",")),
    "The tables are identical under both plans. Bandwidths are dealt round-robin to one",
    "task per worker. Plans timed in alternation; medians, their ratio, and the range",
    "of the ratios of the pairs.", "",
    "| job | pairs | sequential | 2 workers | speed-up | range |",
    "|---|---|---|---|---|---|", rows))
})
