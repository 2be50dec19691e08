# A fit as one compiled call: kee_cox() and tarvex()'s default cross-validation
# end to end, before and after the compiled layer was reorganised so that a
# Cox fit runs its Newton search in one call and a worker cross-validates all
# of its bandwidths in one call.
#
#   Rscript bench/one_call.R measure LABEL   times the installed package and
#                                            stores its medians under LABEL in
#                                            bench/one_call.csv
#   Rscript bench/one_call.R                 rewrites the section of RESULTS.md
#                                            from bench/one_call.csv
#
# Jobs, each in rounds that alternate it with its yardstick, survival::coxph
# on the carried-forward counting-process data (tmerge, timefix = FALSE), so
# that the machine's load falls on both alike; the table reports medians and
# their ratio to the yardstick, which is what compares across runs on a
# shared machine:
#   kee_cox() at 2,000 and 100,000 subjects x 5 visits (seed 1), h = 0.5;
#   tarvex() with bandwidth = "cv" (10 default bandwidths x 5 folds, r = 0,
#   df = 5, 30 nodes) at 64,000 subjects x 5 visits, sequentially, against
#   coxph on the same cohort.

args <- commandArgs(trailingOnly = TRUE)
csv_path <- file.path("bench", "one_call.csv")
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(survival))
source(system.file("sim", "simulate.R", package = "tarvex"))

measure <- function(label) {
  formula <- Surv(time, status) ~ biomarker + sex
  jobs <- list(
    list(name = "kee_cox(), 2,000 subjects", n = 2000, rounds = 11, run = function(c)
      kee_cox(formula, data = c$subjects, visits = c$visits, bandwidth = 0.5)),
    list(name = "kee_cox(), 100,000 subjects", n = 100000, rounds = 5, run = function(c)
      kee_cox(formula, data = c$subjects, visits = c$visits, bandwidth = 0.5)),
    list(name = "tarvex(), default cross-validation, 64,000 subjects", n = 64000,
         rounds = 3, run = function(c) {
           set.seed(1)
           tarvex(formula, data = c$subjects, visits = c$visits)
         }))
  future::plan(future::sequential)
  rows <- lapply(jobs, function(j) {
    cohort <- simulate_survival_cohort(j$n, visits_per_subject = 5, seed = 1)
    t <- alternate(function() j$run(cohort), carried_forward_coxph(cohort), j$rounds)
    cat(sprintf("%s: %s, coxph %s\n", j$name, fmt_time(t[["job"]]),
                fmt_time(t[["yardstick"]])))
    data.frame(label = label, job = j$name, rounds = j$rounds, median_s = t[["job"]],
               coxph_s = t[["yardstick"]], cpu_s = t[["job_cpu"]],
               coxph_cpu_s = t[["yardstick_cpu"]], machine = machine_line(),
               load = strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  })
  store_run(csv_path, label, do.call(rbind, rows))
}

report <- function() {
  d <- utils::read.csv(csv_path)
  labels <- unique(d$label)
  cpu <- function(x) if (is.na(x)) "" else fmt_time(x)
  rows <- unlist(lapply(unique(d$job), function(job) {
    vapply(labels, function(l) {
      x <- d[d$job == job & d$label == l, ]
      sprintf("| %s | %s | %s | %s | %.2f | %s | %s | %s |", job, l, fmt_time(x$median_s),
              fmt_time(x$coxph_s), x$coxph_s / x$median_s, cpu(x$cpu_s), cpu(x$coxph_cpu_s),
              if (is.na(x$cpu_s)) "" else sprintf("%.2f", x$coxph_cpu_s / x$cpu_s))
    }, "")
  }))
  # Speed-up relative to coxph between two runs: elapsed and CPU.
  speedup <- function(job, from, to, cpu_time) {
    x <- d[d$job == job, ]
    ratio <- if (cpu_time) x$coxph_cpu_s / x$cpu_s else x$coxph_s / x$median_s
    ratio[x$label == to] / ratio[x$label == from]
  }
  pairs <- rbind(c("before", "after"), c("before, rerun", "after"))
  pairs <- pairs[pairs[, 1] %in% labels & pairs[, 2] %in% labels, , drop = FALSE]
  gains <- unlist(lapply(seq_len(nrow(pairs)), function(k) vapply(unique(d$job), function(job) {
    cpu_gain <- speedup(job, pairs[k, 1], pairs[k, 2], TRUE)
    sprintf("| %s | %s to %s | %.2fx | %s |", job, pairs[k, 1], pairs[k, 2],
            speedup(job, pairs[k, 1], pairs[k, 2], FALSE),
            if (length(cpu_gain) && !is.na(cpu_gain)) sprintf("%.2fx", cpu_gain) else "")
  }, "")))
  write_section("one-call", "A fit as one compiled call: before and after", c(
    paste("Simulated cohorts (simulate_survival_cohort(), seed 1, 5 visits per subject),",
          "Surv(time, status) ~ biomarker + sex, epanechnikov kernel. kee_cox() at h = 0.5;",
          "tarvex() with its defaults (bandwidth = \"cv\": 10 bandwidths x 5 folds, r = 0,",
          "df = 5, 30 nodes), sequential plan. Each job alternates, round by round, with",
          "coxph on the carried-forward counting-process data of the same cohort",
          "(tmerge, timefix = FALSE); medians over the rounds of the elapsed time and of",
          "the process's CPU time. The speed relative to coxph (coxph's median over the",
          "job's) is what compares across runs on this shared machine; CPU time is the",
          "less disturbed by other users' jobs. \"before\" is main's code, measured before",
          "any change; \"before, rerun\" the same code again, next to \"after\"."), "",
    sprintf("Runs: %s.", paste(sprintf("%s on %s (load average %s at the end)",
                                       labels, sub(".*, ", "", unique(d$machine))[1],
                                       tapply(d$load, d$label, function(x) x[length(x)])[labels]),
                               collapse = "; ")), "",
    "| job | code | median | coxph | speed rel. to coxph | CPU | coxph CPU | CPU speed rel. to coxph |",
    "|---|---|---|---|---|---|---|---|", rows, "",
    "Speed-up relative to coxph:", "",
    "| job | runs | elapsed | CPU |", "|---|---|---|---|", gains))
}

if (length(args) >= 2 && args[1] == "measure") measure(args[2]) else report()
