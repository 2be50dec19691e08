# The cross-validation's compiled call on two builds of the package: the
# three jobs of bench/api.R's cv block (1,000 subjects at r = 0 and r = 1,
# 4,000 at r = 0), their folds' arguments captured once from cv_bandwidth()
# and given to cv_losses_cpp() of each build, in fresh processes that take
# turns, so that the machine's slow spells fall on both builds alike.
# Each process times its job with bench::mark (3 iterations after a warm-up
# call); the table gives the medians over the rounds and their ratio, and
# the losses must be identical between the builds.
# Without its three arguments (as make bench runs it) it does nothing.
#   Rscript bench/cv_builds.R BEFORE_LIB AFTER_LIB "label of the change"
source(file.path("bench", "common.R"))
args <- commandArgs(TRUE)
if (length(args) != 3) {
  message("bench/cv_builds.R compares two builds: Rscript bench/cv_builds.R BEFORE_LIB ",
          "AFTER_LIB LABEL")
} else local({
  libs <- c(before = normalizePath(args[1]), after = normalizePath(args[2]))
  source(system.file("sim", "simulate.R", package = "tarvex"))
  suppressPackageStartupMessages(library(survival))

  capture_folds <- function(cohort, r) {
    ns <- asNamespace("tarvex")
    # The traced lines run in cv_losses()'s frame, which sees none of ours.
    suppressMessages(trace("cv_losses", quote(assign(".cv_folds", list(
      args = fold_arguments(inputs), bandwidths = bandwidths), envir = globalenv())),
      where = ns, print = FALSE))
    on.exit(suppressMessages(untrace("cv_losses", where = ns)))
    set.seed(1)
    cv_bandwidth(Surv(time, status) ~ biomarker + sex, cohort$subjects, cohort$visits, r = r,
                 folds = 5, one_sided = r == 1)
    get(".cv_folds", envir = globalenv())
  }
  jobs <- list(
    "1,000 subjects, r = 0" = capture_folds(simulate_survival_cohort(1000, seed = 20261216), 0),
    "1,000 subjects, r = 1" = capture_folds(
      simulate_additive_cohort(1000, seed = 20261216, baseline_visit = TRUE), 1),
    "4,000 subjects, r = 0" = capture_folds(simulate_survival_cohort(4000, seed = 20261216), 0))
  files <- vapply(jobs, function(j) {
    f <- tempfile(fileext = ".rds")
    saveRDS(j, f)
    f
  }, "")

  # One process: the median seconds of the job's call on the build in `lib`,
  # its losses saved beside the job for the comparison.
  time_in_process <- function(lib, file, out) {
    code <- sprintf(paste(
      ".libPaths(c('%s', .libPaths())); job <- readRDS('%s')",
      "call <- function() do.call(asNamespace('tarvex')$cv_losses_cpp,",
      "  c(list(bandwidths = job$bandwidths), job$args))",
      "saveRDS(call(), '%s')",
      "cat(as.numeric(stats::median(bench::mark(call(), iterations = 3)$time[[1]])))",
      sep = "\n"), lib, file, out)
    script <- tempfile(fileext = ".R")
    writeLines(code, script)
    as.numeric(system2("Rscript", script, stdout = TRUE))
  }

  rounds <- 5
  rows <- lapply(names(jobs), function(job) {
    out <- c(before = tempfile(), after = tempfile())
    t <- vapply(seq_len(rounds), function(i)
      vapply(names(libs), function(b) time_in_process(libs[[b]], files[[job]], out[[b]]), 0),
      numeric(2))
    stopifnot(identical(readRDS(out[["before"]]), readRDS(out[["after"]])))
    data.frame(job = job, before = stats::median(t["before", ]),
               after = stats::median(t["after", ]),
               low = min(t["after", ] / t["before", ]), high = max(t["after", ] / t["before", ]))
  })
  d <- do.call(rbind, rows)
  write_section("cv-builds", "The cross-validation's compiled call on two builds", c(
    sprintf(paste("%s. The folds' call of each job of 'api-cv' on the build before and after,",
                  "in fresh processes taking turns, %d rounds of 3 timed calls each; medians,",
                  "their ratio and the range of the rounds' ratios. The losses are identical."),
            args[3], rounds), "",
    "| job | before | after | after / before | range of rounds |", "|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %.2f | %.2f-%.2f |", d$job, vapply(d$before, fmt_time, ""),
            vapply(d$after, fmt_time, ""), d$after / d$before, d$low, d$high), "",
    sprintf("Load average %s at the end.", strsplit(readLines("/proc/loadavg"), " ")[[1]][1])))
})
