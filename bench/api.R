# The model functions end to end, R preparation included, against what users
# run today. Each block rewrites its own section of bench/RESULTS.md.
#   Rscript bench/api.R        (from the repository root, package installed)

source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))
suppressPackageStartupMessages(library(survival))

# --- kee_cox(): 2,000 subjects x 5 visits --------------------------------------
# The share of kee_cox()'s time outside the compiled routines (R preparation:
# checks, model frame, kernel weights, Newton bookkeeping), read from Rprof
# samples whose stack holds no .Call; and kee_cox() against coxph on the same
# cohort with the biomarker carried forward from the last visit (tmerge).
local({
  cohort <- simulate_survival_cohort(2000, visits_per_subject = 5, seed = 1)
  f <- Surv(time, status) ~ biomarker + sex
  fit_kee <- function(engine) kee_cox(f, data = cohort$subjects, visits = cohort$visits,
                                      bandwidth = 0.5,
                                      control = tarvex_control(engine = engine))
  base <- tmerge(cohort$subjects, cohort$subjects, id = id, death = event(time, status))
  cf <- tmerge(base, cohort$visits, id = id, biomarker = tdc(time, biomarker))
  fit_coxph <- function() coxph(Surv(tstart, tstop, death) ~ biomarker + sex, data = cf)
  carried <- function() {
    b <- tmerge(cohort$subjects, cohort$subjects, id = id, death = event(time, status))
    coxph(Surv(tstart, tstop, death) ~ biomarker + sex,
          data = tmerge(b, cohort$visits, id = id, biomarker = tdc(time, biomarker)))
  }

  # Share of time outside the compiled routines: profiling samples whose
  # innermost R frame is not one of the routine wrappers (.Call itself does
  # not show in the samples).
  wrappers <- sub("^_tarvex_", "", names(getDLLRegisteredRoutines("tarvex")$.Call))
  outside_share <- function(engine, reps = 5) {
    prof <- tempfile()
    Rprof(prof, interval = 0.002)
    for (i in seq_len(reps)) fit_kee(engine)
    Rprof(NULL)
    innermost <- sub('^"([^"]+)".*$', "\\1", readLines(prof)[-1])
    mean(!innermost %in% wrappers)
  }
  m <- bench::mark(
    kee_scalable = fit_kee("scalable"), kee_dense = fit_kee("dense"),
    coxph_carried_forward = fit_coxph(), tmerge_and_coxph = carried(),
    iterations = 5, check = FALSE, filter_gc = FALSE)
  t_coxph <- median_s(m, 3)
  labels <- as.character(m$expression)
  rows <- vapply(seq_len(nrow(m)), function(i) sprintf("| %s | %s | %.2f |",
    labels[i], fmt_time(median_s(m, i)), median_s(m, i) / t_coxph), "")
  shares <- vapply(c("scalable", "dense"), outside_share, 0)
  fit <- fit_kee("dense")
  write_section("api-kee", "kee_cox() end to end (2,000 subjects x 5 visits)", c(
    sprintf(paste0("%d subjects, %d visits, %d events; epanechnikov kernel, h = 0.5; ",
                   "%d Newton iterations."), fit$n, fit$nvisit, fit$nevent, fit$iterations),
    "",
    "| analysis | median | ratio to coxph (carried forward) |",
    "|---|---|---|",
    rows,
    "",
    "Share of kee_cox()'s time outside the compiled routines (Rprof samples):",
    "",
    "| engine | share outside compiled code |",
    "|---|---|",
    sprintf("| %s | %.1f%% |", names(shares), 100 * shares)))
})
