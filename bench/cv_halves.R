# What two processes give on the cross-validation's own compiled work, with
# nothing of the parallel map: the 4,000-subject job of bench/api.R's cv
# block (r = 0, 10 bandwidths x 5 folds), its bandwidths dealt into two
# halves as cv_bandwidth() deals them, each half one compiled call. The
# arguments are on the two plain PSOCK processes before the clock starts,
# so the times hold no shipping, no futures and no R preparation. Beside
# it, in the same rounds, the matrix ceiling of bench/common.R run the same
# way. If the halves fall short of the matrix ceiling here, the shortfall
# is the machine's on this work (the folds' passes over the pairs are bound
# by memory, the matrix products by arithmetic), not the parallel map's.
#   nice -n 10 Rscript bench/cv_halves.R
source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))
suppressPackageStartupMessages(library(survival))

ns <- asNamespace("tarvex")
cohort <- simulate_survival_cohort(4000, seed = 20261216)
captured <- NULL
trace("cv_losses", quote(captured <<- list(args = fold_arguments(inputs),
                                          bandwidths = bandwidths)),
      where = ns, print = FALSE)
set.seed(1)
invisible(cv_bandwidth(Surv(time, status) ~ biomarker + sex, cohort$subjects, cohort$visits,
                       r = 0, folds = 5))
untrace("cv_losses", where = ns)
half <- ns$dealt_workers(length(captured$bandwidths), 2L)

cv_half <- function(k) {
  do.call(asNamespace("tarvex")$cv_losses_cpp,
          c(list(bandwidths = captured$bandwidths[half == k]), captured$args))
  k
}
matrix_task <- function(k) {
  m <- matrix(sin(seq_len(360000)), 600)
  for (i in 1:3) m <- crossprod(m) / 600
  k
}
cluster <- parallel::makeCluster(2)
on.exit(parallel::stopCluster(cluster))
invisible(parallel::clusterEvalQ(cluster, suppressPackageStartupMessages(library(tarvex))))
parallel::clusterExport(cluster, c("captured", "half", "cv_half", "matrix_task"))

rounds <- 8
times <- lapply(list(cv = cv_half, matrix = matrix_task), function(task) {
  task(1)
  invisible(parallel::parLapply(cluster, 1:2, task))
  vapply(seq_len(rounds), function(i) c(
    one = as.numeric(bench::bench_time({task(1); task(2)})[["real"]]),
    two = as.numeric(bench::bench_time(parallel::parLapply(cluster, 1:2, task))[["real"]])),
    numeric(2))
})
row <- function(name, t) {
  speedup <- stats::median(t["one", ]) / stats::median(t["two", ])
  sprintf("| %s | %s | %s | %.2fx | %.2f-%.2f |", name, fmt_time(stats::median(t["one", ])),
          fmt_time(stats::median(t["two", ])), speedup, min(t["one", ] / t["two", ]),
          max(t["one", ] / t["two", ]))
}
cv_share <- (stats::median(times$cv["one", ]) / stats::median(times$cv["two", ])) /
  (stats::median(times$matrix["one", ]) / stats::median(times$matrix["two", ]))
write_section("cv-halves", "The cross-validation's compiled work on two plain processes", c(
  paste("The 4,000-subject job of 'api-cv' (r = 0): its two halves of bandwidths, one compiled",
        "call each, in one process one after the other and on two PSOCK processes at once, the",
        "arguments already there (no futures, no shipping, no R preparation); the matrix",
        sprintf("ceiling the same way, in the same %d rounds. Medians.", rounds)), "",
  "| work | one process | two processes | speed-up | range of rounds |", "|---|---|---|---|---|",
  row("cross-validation, two halves of the bandwidths", times$cv),
  row("two equal CPU-bound tasks (the ceiling)", times$matrix), "",
  sprintf(paste("The halves reach %.0f%% of the ceiling with nothing of the package's parallel",
                "map in the way; load average %s at the end."), 100 * cv_share,
          strsplit(readLines("/proc/loadavg"), " ")[[1]][1])))
