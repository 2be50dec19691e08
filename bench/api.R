# The model functions end to end, R preparation included, against what users
# run today. Each block rewrites its own section of bench/RESULTS.md.
#   Rscript bench/api.R        (from the repository root, package installed)
# TARVEX_BENCH_BLOCKS (comma-separated: kee, async, cv) runs some blocks only.

source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))
suppressPackageStartupMessages(library(survival))

run_block <- function(name) {
  blocks <- Sys.getenv("TARVEX_BENCH_BLOCKS")
  !nzchar(blocks) || name %in% strsplit(blocks, ",")[[1]]
}

# --- kee_cox(): 2,000 subjects x 5 visits --------------------------------------
# The share of kee_cox()'s time outside the compiled routines (R preparation:
# checks, model frame, kernel weights, Newton bookkeeping), read from Rprof
# samples whose stack holds no .Call; and kee_cox() against coxph on the same
# cohort with the biomarker carried forward from the last visit (tmerge).
if (run_block("kee")) local({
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
    kee_windowed = fit_kee("windowed"), kee_dense = fit_kee("dense"),
    coxph_carried_forward = fit_coxph(), tmerge_and_coxph = carried(),
    iterations = 5, check = FALSE, filter_gc = FALSE)
  t_coxph <- median_s(m, 3)
  labels <- as.character(m$expression)
  rows <- vapply(seq_len(nrow(m)), function(i) sprintf("| %s | %s | %.2f |",
    labels[i], fmt_time(median_s(m, i)), median_s(m, i) / t_coxph), "")
  shares <- vapply(c("windowed", "dense"), outside_share, 0)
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

# ---------------------------------------------------------------------------
# async_glm(): 10,000 subjects with about 10 responses and 10 covariate visits
# each at independent times on [0, 1], h = 0.1, from the data frames to the
# printed-ready fit (checks, model frame, pairing, kernel weights, sums,
# solve, sandwich). Against glm() on as many synchronous rows as there are
# responses (what users fit when covariates are measured with the response).
# Time-varying coefficients at 10 and 40 times show the cost per time.
if (run_block("async")) local({
  n_subj <- 10000
  h <- 0.1
  timings <- lapply(c(gaussian = "gaussian", poisson = "poisson", binomial = "binomial"),
                    function(family) {
    beta0 <- if (family == "binomial") 0 else 0.5
    study <- simulate_longitudinal_study(n_subj, beta0 = beta0, beta1 = 0.5, family = family,
                                         tau = 1, response_rate = 9, visit_rate = 9,
                                         seed = 31)
    resp <- study$responses
    sync <- within(data.frame(x = stats::rnorm(nrow(resp))), {
      eta <- beta0 + 0.5 * x
      y <- switch(family, gaussian = eta + stats::rnorm(length(eta)),
                  poisson = stats::rpois(length(eta), exp(eta)),
                  binomial = stats::rbinom(length(eta), 1, stats::plogis(eta)))
    })
    fit <- async_glm(y ~ x, resp, study$visits, family = family, bandwidth = h)
    stopifnot(fit$converged)
    m <- bench::mark(
      async_glm = async_glm(y ~ x, resp, study$visits, family = family, bandwidth = h),
      glm = stats::glm(y ~ x, family = family, data = sync),
      check = FALSE, min_iterations = 20, filter_gc = FALSE)
    list(async = median_s(m, 1), glm = median_s(m, 2), rows = nrow(resp),
         visits = nrow(study$visits), pairs = fit$npairs)
  })
  study <- simulate_longitudinal_study(n_subj, beta0 = 0.5, beta1 = 0.5, tau = 1,
                                       response_rate = 9, visit_rate = 9, seed = 31)
  m_at <- bench::mark(
    at_10 = async_glm(y ~ x, study$responses, study$visits, bandwidth = 0.2,
                      at = seq(0.05, 0.95, length.out = 10)),
    at_40 = async_glm(y ~ x, study$responses, study$visits, bandwidth = 0.2,
                      at = seq(0.05, 0.95, length.out = 40)),
    check = FALSE, min_iterations = 3, filter_gc = FALSE)
  t10 <- median_s(m_at, 1)
  t40 <- median_s(m_at, 2)

  row <- function(family) {
    t <- timings[[family]]
    sprintf("| %s | %s | %s | %.1fx |", family, fmt_time(t$async), fmt_time(t$glm),
            t$glm / t$async)
  }
  g <- timings$gaussian
  write_section("api-async", "async_glm() end to end against glm()", c(
    sprintf(paste0("%s subjects, %s responses and %s covariate visits at independent ",
                   "times (gaussian study; the others are of the same size), h = %.1f, ",
                   "%s pairs. glm() fits as many synchronous rows as there are responses."),
            format(n_subj, big.mark = ","), format(g$rows, big.mark = ","),
            format(g$visits, big.mark = ","), h, format(g$pairs, big.mark = ",")), "",
    sprintf(paste0("Load average %s at the end of the run; on this 2-core machine ",
                   "single medians move by tens of percent between runs."),
            strsplit(readLines("/proc/loadavg"), " ")[[1]][1]), "",
    "| family | async_glm | glm | glm / async_glm (target 3x) |", "|---|---|---|---|",
    row("gaussian"), row("poisson"), row("binomial"), "",
    "Time-varying coefficients (gaussian, h = 0.2), one pass over the data per time:", "",
    "| times in `at` | median | per time | ratio to 10 times |", "|---|---|---|---|",
    sprintf("| 10 | %s | %s | 1x |", fmt_time(t10), fmt_time(t10 / 10)),
    sprintf("| 40 | %s | %s | %.1fx |", fmt_time(t40), fmt_time(t40 / 40), t40 / t10)))
})

# ---------------------------------------------------------------------------
# cv_bandwidth(): 10 bandwidths x 5 folds on 1,000 subjects (and on 4,000
# at r = 0, where the job lasts about a second), on one worker and on two
# local workers started once (bench/common.R, two_worker_rounds()), with the
# ceiling of two equal CPU-bound tasks in the same rounds. At r = 0 on 1,000
# subjects a fold's fit takes milliseconds and the fixed cost of the
# futures shows: "the dealing alone" deals the same bandwidths to tasks that
# do nothing, so its time on two workers is that fixed cost (mostly the
# round trips of the messages to the workers and back). At r = 1 the
# constrained fits dominate. Each link runs on data of its own model (r = 1:
# additive hazards, one-sided kernel), where the folds' fits converge; on
# Cox data every r = 1 fold fails and the timing would be that of the
# failures. Rows are stored under TARVEX_BENCH_LABEL in bench/api-cv.csv, so
# that runs of two versions of the package (before and after a change) sit
# side by side.
#   TARVEX_BENCH_BLOCKS=cv TARVEX_BENCH_LABEL=after nice -n 10 Rscript bench/api.R
if (run_block("cv")) local({
  cohorts <- list("0" = simulate_survival_cohort(1000, seed = 20261216),
                  "1" = simulate_additive_cohort(1000, seed = 20261216, baseline_visit = TRUE),
                  "large" = simulate_survival_cohort(4000, seed = 20261216))
  formula <- Surv(time, status) ~ biomarker + sex
  cross_validate <- function(r, cohort = format(r)) {
    set.seed(1)
    cohort <- cohorts[[cohort]]
    cv <- cv_bandwidth(formula, cohort$subjects, cohort$visits, r = r, folds = 5,
                       one_sided = r == 1)
    stopifnot(all(is.finite(cv$table$loss)))
    cv
  }
  # The tables must be identical on both plans.
  reference <- lapply(c(0, 1), cross_validate)
  workers <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
  old_plan <- future::plan(future::cluster, workers = workers)
  stopifnot(identical(lapply(c(0, 1), function(r) cross_validate(r)$table),
                      lapply(reference, `[[`, "table")))
  future::plan(old_plan)
  parallel::stopCluster(workers)

  grid <- reference[[1]]$table$bandwidth
  nothing <- function(bandwidths, progress) lapply(bandwidths, function(h) progress())
  jobs <- list("cv_bandwidth(), r = 0" = function() cross_validate(0),
               "cv_bandwidth(), r = 1" = function() cross_validate(1),
               "cv_bandwidth(), r = 0, 4,000 subjects" = function() cross_validate(0, "large"),
               "the dealing alone (no work)" = function()
                 tarvex:::deal_to_workers(grid, nothing))
  d <- measure_two_workers(jobs, rounds = 8, file.path("bench", "api-cv.csv"))
  write_section("api-cv", "cv_bandwidth(): one worker against two", c(
    sprintf(paste("1,000 subjects (%s visits of Cox data for r = 0; %s visits of additive",
                  "data, one-sided kernel, for r = 1) and 4,000 subjects of Cox data",
                  "(%s visits), 10 bandwidths of the default grid x 5 folds = 50 fits;",
                  "df = 5, 30 nodes. 'The dealing alone' deals the 10 bandwidths to tasks that",
                  "do nothing: its time on two workers is the fixed cost of a parallel call."),
            format(nrow(cohorts[["0"]]$visits), big.mark = ","),
            format(nrow(cohorts[["1"]]$visits), big.mark = ","),
            format(nrow(cohorts[["large"]]$visits), big.mark = ",")),
    "The tables are identical under both plans. Bandwidths are dealt back and forth to one",
    "task per worker.", "", speedup_table(d)))
})
