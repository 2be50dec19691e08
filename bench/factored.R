# The sieve likelihood at r = 0 with exp(beta'x + gamma'B(t)) taken as
# exp(beta'x) exp(gamma'B(t)): N + Q exponentials per evaluation instead of
# one per (node, record) pair. Before and after, on the same machine:
#
#   Rscript bench/factored.R measure LABEL   times the installed package and
#                                            stores its medians under LABEL in
#                                            bench/factored.csv
#   Rscript bench/factored.R                 rewrites the section of RESULTS.md
#                                            from bench/factored.csv
#
# Jobs:
#   one evaluation with gradient and one SLSQP fit (no constraints), through
#   a harness compiled from the package source on bench/likelihood.R's data
#   (N = 20,000 records, Q = 30 nodes, p = 4, q = 6); the loop the package's
#   own fit takes ("factored" when the source has it) and, after, the fixed
#   routines' loop beside it;
#   tarvex() end to end at h = 0.5 (16,000 subjects x 5 visits) and with its
#   default cross-validation (4,000 subjects), alternated with coxph on the
#   carried-forward data so that the machine's load falls on both alike.

args <- commandArgs(trailingOnly = TRUE)
csv_path <- file.path("bench", "factored.csv")
source(file.path("bench", "common.R"))
source("tests/testthat/helper-fixtures.R")
suppressPackageStartupMessages(library(survival))
source(system.file("sim", "simulate.R", package = "tarvex"))

has_factored <- compile_likelihood_harness()

measure <- function(label) {
  future::plan(future::sequential)
  a <- likelihood_bench_data()
  theta <- c(0.2, -0.1, 0.3, 0.1, rep(0.1, 6))
  loops <- if (has_factored) c(factored = TRUE, exact = FALSE) else c(exact = FALSE)
  core <- lapply(names(loops), function(loop) {
    t <- apply(replicate(11, ms_per_call(a, theta, 20L, loops[[loop]])), 1, stats::median) / 1000
    data.frame(job = paste(c("evaluation with gradient", "SLSQP fit"), sprintf("(%s loop)", loop)),
               median_s = t, coxph_s = NA_real_, cpu_s = NA_real_, coxph_cpu_s = NA_real_)
  })
  formula <- Surv(time, status) ~ biomarker + sex
  jobs <- list(
    list(name = "tarvex(), h = 0.5, 16,000 subjects", n = 16000, rounds = 7,
         run = function(c) tarvex(formula, data = c$subjects, visits = c$visits,
                                  bandwidth = 0.5)),
    list(name = "tarvex(), default cross-validation, 4,000 subjects", n = 4000, rounds = 5,
         run = function(c) {
           set.seed(1)
           tarvex(formula, data = c$subjects, visits = c$visits)
         }))
  ends <- lapply(jobs, function(j) {
    cohort <- simulate_survival_cohort(j$n, visits_per_subject = 5, seed = 1)
    t <- alternate(function() j$run(cohort), carried_forward_coxph(cohort), j$rounds)
    data.frame(job = j$name, median_s = t[["job"]], coxph_s = t[["yardstick"]],
               cpu_s = t[["job_cpu"]], coxph_cpu_s = t[["yardstick_cpu"]])
  })
  rows <- do.call(rbind, c(core, ends))
  rows <- cbind(label = label, rows, machine = machine_line(),
                load = strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  print(rows)
  store_run(csv_path, label, rows)
}

report <- function() {
  d <- utils::read.csv(csv_path)
  opt <- function(x) if (is.na(x)) "" else fmt_time(x)
  rows <- vapply(seq_len(nrow(d)), function(i) {
    x <- d[i, ]
    sprintf("| %s | %s | %s | %s | %s | %s |", x$job, x$label, fmt_time(x$median_s),
            opt(x$coxph_s), if (is.na(x$coxph_s)) "" else sprintf("%.3f", x$coxph_s / x$median_s),
            opt(x$cpu_s))
  }, "")
  # Gains: the factored loop against the exact one in the same run, and each
  # end-to-end job's speed relative to coxph from "before" to "after".
  gain <- function(job_a, job_b, label) {
    a <- d[d$job == job_a & d$label == label, "median_s"]
    b <- d[d$job == job_b & d$label == label, "median_s"]
    if (length(a) && length(b)) sprintf("| %s | %s | %.2fx |", sub(" \\(.*", "", job_a),
                                        "exact loop / factored loop, same run", b / a)
  }
  rel <- function(job) {
    x <- d[d$job == job, ]
    r <- setNames(x$coxph_s / x$median_s, x$label)
    if (all(c("before", "after") %in% names(r)))
      sprintf("| %s | speed rel. to coxph, before to after | %.2fx |", job,
              r[["after"]] / r[["before"]])
  }
  gains <- c(unlist(lapply(c("evaluation with gradient", "SLSQP fit"), function(j)
    gain(paste(j, "(factored loop)"), paste(j, "(exact loop)"), "after"))),
    unlist(lapply(unique(d$job[!is.na(d$coxph_s)]), rel)))
  write_section("factored", "Sieve likelihood at r = 0: exp(beta'x) exp(gamma'B(t))", c(
    paste("Evaluation and fit: bench/likelihood.R's data (N = 20,000 records, Q = 30",
          "nodes, p = 4, q = 6, r = 0), the pairs listed once as a fit lists them; medians",
          "of 11 batches (20 evaluations, 3 fits each). The exact loop takes one",
          "exponential per (node, record) pair (the fixed routines keep it); the factored",
          "loop N + Q per evaluation (the package's own fit, cross-validation and",
          "variance). End to end: simulate_survival_cohort(seed 1) x 5 visits,",
          "Surv(time, status) ~ biomarker + sex, alternated round by round with coxph",
          "on the carried-forward data. \"before\" is the code before the change."), "",
    sprintf("Runs: %s.", paste(sprintf("%s (load average %s at the end)", unique(d$label),
                                       tapply(d$load, d$label, function(x) x[1])[unique(d$label)]),
                               collapse = "; ")), "",
    "| job | code | median | coxph | coxph / job | CPU |", "|---|---|---|---|---|---|",
    rows, "", "| job | comparison | gain |", "|---|---|---|", gains))
}

if (length(args) >= 2 && args[1] == "measure") measure(args[2]) else report()
