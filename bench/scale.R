# kee_cox() at cohort sizes where the event-time-by-visit kernel matrix no
# longer fits: the scalable engine against the dense one and against coxph on
# the carried-forward counting-process data (survival::tmerge), which is what
# users run today.
#
# 1. kee_cox() (fit and standard errors) at 1,000, 10,000 and 100,000
#    subjects x 5 visits: median times (the scalable engine, coxph and
#    tmerge + coxph in alternation in one process per size; the dense engine
#    on its own) and peak memory, each analysis and size in a fresh R process.
#    Peak memory is the process's peak resident set (VmHWM in
#    /proc/self/status), reset (clear_refs) after the cohort is simulated and
#    the package loaded, so it is the largest footprint while fitting, data
#    included; the resident size before the fit is given beside it.
# 2. At 2,000 subjects: the two engines' agreement and their ratio of times.
# 3. Agreement of the windowed routines with the dense ones, for each kernel,
#    across bandwidths from far below the visits' spacing to beyond the time
#    range, with times on scales 1 and 1000; and with a covariate far from 0,
#    against the dense routines on the same design centred in R.
# 4. One Newton step's two routines at 10,000 and 100,000 subjects with the
#    visit order computed once and handed in, against sorting in each call.
#
#   Rscript bench/scale.R          (from the repository root, package installed)
#   Rscript bench/scale.R worker memory ANALYSIS N | worker time N   (used by 1)

args <- commandArgs(trailingOnly = TRUE)

cohort_fit <- function(cohort, engine, limit = 2^30) {
  kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort$subjects,
          visits = cohort$visits, bandwidth = 0.5,
          control = tarvex_control(engine = engine, kernel_limit = limit))
}

carried_forward <- function(cohort) {
  base <- tmerge(cohort$subjects, cohort$subjects, id = id, death = event(time, status))
  tmerge(base, cohort$visits, id = id, biomarker = tdc(time, biomarker))
}

# Continuous visit times put some intervals within coxph's tolerance for
# tied times; timefix = FALSE keeps them as they are.
carried_forward_fit <- function(cf) {
  coxph(Surv(tstart, tstop, death) ~ biomarker + sex, data = cf,
        control = coxph.control(timefix = FALSE))
}

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# --- measurements in a fresh process ---------------------------------------------
# worker memory ANALYSIS N: peak resident set of one run of ANALYSIS (and the
#   median time of a few runs, used for the dense engine only);
# worker time N: the scalable engine, coxph and tmerge + coxph timed in
#   alternation, round after round, so that a change in the machine's load
#   falls on all of them alike.
if (length(args) >= 1 && args[1] == "worker") {
  suppressPackageStartupMessages({
    library(tarvex)
    library(survival)
    library(bench)
  })
  source(system.file("sim", "simulate.R", package = "tarvex"))
  n <- as.integer(args[length(args)])
  cohort <- simulate_survival_cohort(n, visits_per_subject = 5, seed = 1)
  # coxph's counting-process data are built, before any measurement, only
  # in the processes that time or measure coxph on them.
  if (args[2] == "time" || args[3] == "coxph") cf <- carried_forward(cohort)
  analyses <- list(
    scalable = function() cohort_fit(cohort, "scalable"),
    dense = function() cohort_fit(cohort, "dense", limit = 16 * 2^30),
    coxph = function() carried_forward_fit(cf),
    tmerge_coxph = function() carried_forward_fit(carried_forward(cohort)))
  if (args[2] == "memory") {
    run <- analyses[[args[3]]]
    invisible(gc())
    before <- status_kb("VmRSS")
    cat("5", file = "/proc/self/clear_refs")
    m <- bench::mark(run(), iterations = if (n >= 10000) 3 else 10, check = FALSE,
                     filter_gc = FALSE, memory = FALSE)
    cat(sprintf("RESULT %.6f %.0f %.0f\n", as.numeric(m$median), status_kb("VmHWM"), before))
  } else {
    rounds <- if (n >= 100000) 5 else if (n >= 10000) 7 else 11
    timed <- c("scalable", "coxph", "tmerge_coxph")
    for (a in timed) analyses[[a]]()   # warm up
    times <- matrix(NA_real_, rounds, length(timed), dimnames = list(NULL, timed))
    for (i in seq_len(rounds))
      for (a in timed) times[i, a] <- as.numeric(bench::bench_time(analyses[[a]]())[["real"]])
    cat("RESULT", sprintf("%.6f", apply(times, 2, stats::median)), "\n")
  }
  quit(save = "no")
}

# --- the benchmark ---------------------------------------------------------------
source("bench/common.R")
suppressPackageStartupMessages(library(survival))
source(system.file("sim", "simulate.R", package = "tarvex"))

# Runs a worker in a fresh process and returns the numbers of its RESULT line.
worker <- function(...) {
  out <- system2("Rscript", c("bench/scale.R", "worker", ...), stdout = TRUE, stderr = TRUE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) {
    cat(out, sep = "\n")
    stop("worker ", paste(..., collapse = " "), " failed")
  }
  as.numeric(strsplit(trimws(sub("^RESULT ", "", line)), " +")[[1]])
}

sizes <- c(1000, 10000, 100000)
analyses <- c("scalable", "dense", "coxph", "tmerge_coxph")
labels <- c(scalable = "kee_cox(), scalable engine", dense = "kee_cox(), dense engine",
            coxph = "coxph, carried forward (data built)", tmerge_coxph = "tmerge + coxph")
events <- G <- numeric(length(sizes))
for (k in seq_along(sizes)) {
  s <- simulate_survival_cohort(sizes[k], visits_per_subject = 5, seed = 1)$subjects
  events[k] <- sum(s$status)
  G[k] <- length(unique(s$time[s$status == 1]))
}
dense_gb <- 8 * G * 5 * sizes / 2^30
time_s <- peak_mb <- before_mb <- matrix(NA_real_, length(sizes), length(analyses),
                                         dimnames = list(sizes, analyses))
for (k in seq_along(sizes)) {
  time_s[k, c("scalable", "coxph", "tmerge_coxph")] <- worker("time", sizes[k])
  for (a in analyses) {
    if (a == "dense" && dense_gb[k] > 8) next   # cannot be built on this machine
    v <- worker("memory", a, sizes[k])
    peak_mb[k, a] <- v[2] / 1024
    before_mb[k, a] <- v[3] / 1024
    if (a == "dense") time_s[k, a] <- v[1]
  }
}

rows <- character(0)
for (k in seq_along(sizes)) {
  for (a in analyses) {
    size <- format(sizes[k], big.mark = ",", scientific = FALSE)
    rows <- c(rows, if (is.na(peak_mb[k, a]))
      sprintf("| %s | %s | not run: the kernel alone needs %.0f GB | | | |", size,
              labels[[a]], dense_gb[k])
    else sprintf("| %s | %s | %s | %.2f | %.0f MB | %.0f MB |", size, labels[[a]],
                 fmt_time(time_s[k, a]), time_s[k, a] / time_s[k, "coxph"],
                 peak_mb[k, a], before_mb[k, a]))
  }
}

# What the dense engine says at the largest size, before allocating anything.
dense_refusal <- tryCatch({
  cohort_fit(simulate_survival_cohort(max(sizes), visits_per_subject = 5, seed = 1), "dense")
  "none"
}, error = function(e) conditionMessage(e))

t_scal <- time_s[, "scalable"]
slope_all <- unname(coef(lm(log(t_scal) ~ log(sizes)))[2])
slope_top <- log(t_scal[3] / t_scal[2]) / log(sizes[3] / sizes[2])
slope_dense <- log(time_s[2, "dense"] / time_s[1, "dense"]) / log(sizes[2] / sizes[1])

# --- 2,000 subjects: agreement and ratio -------------------------------------------
cohort <- simulate_survival_cohort(2000, visits_per_subject = 5, seed = 2)
fit_s <- cohort_fit(cohort, "scalable")
fit_d <- cohort_fit(cohort, "dense")
rel <- function(a, b) max(abs(a - b)) / max(abs(b))
agree_coef <- rel(coef(fit_s), coef(fit_d))
agree_se <- rel(sqrt(diag(vcov(fit_s))), sqrt(diag(vcov(fit_d))))
m2 <- bench::mark(scalable = cohort_fit(cohort, "scalable"),
                  dense = cohort_fit(cohort, "dense"),
                  iterations = 10, check = FALSE, filter_gc = FALSE)

write_section("scale", "kee_cox() at scale: scalable and dense risk-set engines", c(
  paste0("Simulated cohorts (simulate_survival_cohort(), seed 1), 5 visits per subject, ",
         "covariates biomarker + sex, epanechnikov kernel, h = 0.5 on follow-up up to 5; ",
         "one kee_cox() call = Newton root from 0 plus the sandwich variance."),
  paste0("Times: medians of rounds in which the scalable engine, coxph and tmerge + ",
         "coxph run in turn in one process (11 / 7 / 5 rounds); the dense engine's in a ",
         "process of its own (10 / 3 runs). Peak memory: a fresh process per row, peak ",
         "resident set (VmHWM) over its runs, reset after the cohort was simulated; ",
         "'before' = resident size at that point (R, the package and the data)."),
  paste0("coxph: survival::coxph on the counting-process data with the biomarker carried ",
         "forward from the last visit (tmerge), timefix = FALSE."),
  "",
  "| subjects | analysis | median | ratio to coxph | peak | before |",
  "|---|---|---|---|---|---|",
  rows,
  "",
  sprintf("Events: %s; distinct event times G: %s; the dense kernel alone (G x 5n doubles): %s GB.",
          paste(format(events, big.mark = ","), collapse = " / "),
          paste(format(G, big.mark = ","), collapse = " / "),
          paste(sprintf("%.2f", dense_gb), collapse = " / ")),
  "",
  sprintf("The dense engine at %s subjects, default kernel_limit: \"%s\"",
          format(max(sizes), big.mark = ",", scientific = FALSE), dense_refusal),
  "",
  sprintf("Log-log slope of the scalable engine's time against n: %.2f over 1,000-100,000 (%.2f from 10,000 to 100,000); the dense engine's from 1,000 to 10,000: %.2f.",
          slope_all, slope_top, slope_dense),
  "",
  "At 2,000 subjects (seed 2):",
  "",
  "| engine | median | ratio to dense |",
  "|---|---|---|",
  sprintf("| scalable | %s | %.2f |", fmt_time(median_s(m2, 1)), median_s(m2, 1) / median_s(m2, 2)),
  sprintf("| dense | %s | 1 |", fmt_time(median_s(m2, 2))),
  "",
  sprintf("Agreement: coefficients %.1e, standard errors %.1e (largest relative difference); Newton iterations %d and %d.",
          agree_coef, agree_se, fit_s$iterations, fit_d$iterations)))

# --- agreement across bandwidths and time scales -------------------------------------
# The five windowed routines against the dense ones on a 2,000-subject
# cohort: largest relative difference over the routines' results (Cox
# function and variance at beta, additive estimator, sieve scores and A at
# r = 0 and r = 0.5) and both one_sided settings.
cohort <- simulate_survival_cohort(2000, visits_per_subject = 5, seed = 3)
kernels <- c("epanechnikov", "uniform", "triangular", "biweight", "triweight")
bandwidths <- c(1e-3, 0.01, 0.1, 0.5, 2, 20)
worst_difference <- function(scale, h, kernel) {
  worst <- 0
  for (one_sided in c(FALSE, TRUE)) {
    subjects <- cohort$subjects
    visits <- cohort$visits
    subjects$time <- subjects$time * scale
    visits$time <- visits$time * scale
    rec <- hazard_records(Surv(time, status) ~ biomarker + sex, subjects, visits, "id",
                          "time", h * scale, kernel, one_sided, stats::na.omit)
    engines <- lapply(c("scalable", "dense"), function(e)
      risk_set_engine(rec, rec$kern, tarvex_control(engine = e)))
    quad <- quadrature_rule(20, rec$tau)
    lik <- list(tau = rec$tau, basis_event = bernstein_basis(rec$surv_time, 3, rec$tau),
                quad_nodes = quad$nodes, quad_weights = quad$weights,
                basis_quad = bernstein_basis(quad$time, 3, rec$tau),
                node_kernel = kernel_weight(rec$kern, outer(quad$time, rec$obs_time, "-")))
    pieces <- lapply(engines, function(e) {
      out <- list(e$cox_estequ(c(0.5, -0.3)), e$cox_var(c(0.5, -0.3)))
      for (r in c(0, 0.5)) {
        v <- e$sieve_var(c(0.5, -0.3), c(0.2, 0.2, 0.2), r, lik)
        out <- c(out, list(v$scores, v$A))
      }
      if (h >= 0.1) out <- c(out, suppressWarnings(list(e$additive(quad))))
      unlist(lapply(out, function(x) if (is.list(x)) lapply(x, as.vector)
                                     else list(as.vector(x))), recursive = FALSE)
    })
    b <- pieces[[2]]
    for (k in seq_along(b)) {
      scale_k <- max(abs(b[[k]]))
      if (scale_k > 0) worst <- max(worst, max(abs(pieces[[1]][[k]] - b[[k]])) / scale_k)
      else worst <- max(worst, max(abs(pieces[[1]][[k]])))
    }
  }
  worst
}
spacing <- stats::median(diff(sort(cohort$visits$time))) / max(cohort$subjects$time)
agree_rows <- character(0)
for (scale in c(1, 1000)) for (h in bandwidths) {
  d <- vapply(kernels, function(k) worst_difference(scale, h, k), 0)
  agree_rows <- c(agree_rows, sprintf("| %g | %g | %s |", scale, h * scale,
                                      paste(sprintf("%.1e", d), collapse = " | ")))
}
write_section("scale-agreement", "Windowed risk sets against the dense routines", c(
  paste0("2,000 subjects x 5 visits (seed 3), follow-up up to 5 (times scaled by 1 or 1000, ",
         sprintf("bandwidth with them); the visits' median spacing is %.1e of the time range. ", spacing),
         "Each entry is the largest relative difference (max |a - b| / max |b| per result) ",
         "over kee_cox_estequ and kee_cox_var at beta, calc_scores and calc_A at r = 0 and ",
         "r = 0.5, kee_additive_est (h >= 0.1; below that its system is singular), and both ",
         "one_sided settings."),
  "",
  paste0("| time scale | bandwidth | ", paste(kernels, collapse = " | "), " |"),
  paste0("|---|---|", strrep("---|", length(kernels))),
  agree_rows))

# --- a covariate far from 0 ------------------------------------------------------------
# The biomarker shifted by 2000 or 1e6 (SD about 1 as simulated): the windowed
# routines and the dense ones on the shifted design, each against the dense
# routines on the same design with the shift undone in R (exact: the shifted
# values lie within a factor 2 of the shift), the linear predictors kept as
# they were (beta_1 = 300 / shift, the sieve coefficients moved by -300; the
# Bernstein basis sums to 1). Largest relative difference over kee_cox_estequ
# and kee_cox_var, calc_scores and calc_A at r = 0 and 0.5, and the additive
# estimator's B_est (its integral term is the dense routine's own code in both
# engines and not invariant under a shift), both one_sided settings, h = 0.5.
cohort <- simulate_survival_cohort(2000, visits_per_subject = 5, seed = 3)
shift_difference <- function(shift, kernel) {
  worst <- c(sweep = 0, dense = 0)
  beta <- c(300 / shift, -0.3)
  gamma <- c(0.2, 0.2, 0.2)
  for (one_sided in c(FALSE, TRUE)) {
    visits <- cohort$visits
    visits$biomarker <- visits$biomarker + shift
    rec <- hazard_records(Surv(time, status) ~ biomarker + sex, cohort$subjects, visits,
                          "id", "time", 0.5, kernel, one_sided, stats::na.omit)
    ref <- rec
    ref$cov_design[, "biomarker"] <- rec$cov_design[, "biomarker"] - shift
    quad <- quadrature_rule(20, rec$tau)
    lik <- list(tau = rec$tau, basis_event = bernstein_basis(rec$surv_time, 3, rec$tau),
                quad_nodes = quad$nodes, quad_weights = quad$weights,
                basis_quad = bernstein_basis(quad$time, 3, rec$tau),
                node_kernel = kernel_weight(rec$kern, outer(quad$time, rec$obs_time, "-")))
    pieces <- function(r, engine, g) {
      e <- risk_set_engine(r, r$kern, tarvex_control(engine = engine))
      out <- list(e$cox_estequ(beta), e$cox_var(beta),
                  suppressWarnings(e$additive(quad))$B_est)
      for (link in c(0, 0.5)) {
        v <- e$sieve_var(beta, g, link, lik)
        out <- c(out, list(v$scores, v$A))
      }
      unlist(lapply(out, function(x) if (is.list(x)) lapply(x, as.vector)
                                     else list(as.vector(x))), recursive = FALSE)
    }
    exact <- pieces(ref, "dense", gamma)
    got <- list(sweep = pieces(rec, "scalable", gamma - 300),
                dense = pieces(rec, "dense", gamma - 300))
    for (engine in names(got))
      for (k in seq_along(exact))
        worst[engine] <- max(worst[engine],
                             max(abs(got[[engine]][[k]] - exact[[k]])) / max(abs(exact[[k]])))
  }
  worst
}
shift_rows <- character(0)
for (shift in c(2000, 1e6)) {
  d <- vapply(kernels, function(k) shift_difference(shift, k), c(sweep = 0, dense = 0))
  shift_rows <- c(shift_rows,
    sprintf("| %g | windowed | %s |", shift, paste(sprintf("%.1e", d["sweep", ]), collapse = " | ")),
    sprintf("| %g | dense | %s |", shift, paste(sprintf("%.1e", d["dense", ]), collapse = " | ")))
}
write_section("scale-shift", "A covariate far from 0: windowed and dense routines against exact values", c(
  paste0("2,000 subjects x 5 visits (seed 3), h = 0.5; the biomarker (SD about 1) shifted ",
         "by 2000 or 1e6, beta = (300 / shift, -0.3). Reference: the dense routines on the ",
         "same design with the shift undone in R (exact) and the same linear predictors. ",
         "Each entry is the largest relative difference (max |a - b| / max |b| per result) ",
         "over kee_cox_estequ and kee_cox_var, calc_scores and calc_A at r = 0 and 0.5, ",
         "and kee_additive_est's B_est, both one_sided settings. The windowed routines take ",
         "their sums about each covariate's median; the dense ones take them as given."),
  "",
  paste0("| shift | routines | ", paste(kernels, collapse = " | "), " |"),
  paste0("|---|---|", strrep("---|", length(kernels))),
  shift_rows))

# --- the visit order once per fit ----------------------------------------------------
# One Newton step's two calls (kee_cox_estequ_sweep and kee_cox_var_sweep at
# the same beta) with the visit order handed in, as the scalable engine now
# does, and with each call sorting the visits itself; interleaved by
# bench::mark in one process.
order_rows <- character(0)
order_times <- numeric(0)
for (n in c(10000, 100000)) {
  cohort <- simulate_survival_cohort(n, visits_per_subject = 5, seed = 1)
  rec <- hazard_records(Surv(time, status) ~ biomarker + sex, cohort$subjects,
                        cohort$visits, "id", "time", 0.5, "epanechnikov", FALSE,
                        stats::na.omit)
  subject_id <- as.numeric(rec$subject)
  step <- function(visit_order) {
    ee <- kee_cox_estequ_sweep(c(0.5, -0.3), rec$cov_design, rec$surv_time, rec$status,
                               rec$event_weight, rec$obs_time, 0.5, "epanechnikov",
                               FALSE, rec$n_subject, visit_order)
    var <- kee_cox_var_sweep(c(0.5, -0.3), rec$cov_design, rec$surv_time, rec$status,
                             rec$event_weight, rec$obs_time, 0.5, "epanechnikov", FALSE,
                             subject_id, rec$n_subject, visit_order)
    list(ee, var)
  }
  once <- order(rec$obs_time) - 1L
  m <- bench::mark(given = step(once), sorted = step(NULL),
                   iterations = if (n >= 100000) 15 else 40, check = TRUE,
                   filter_gc = FALSE, memory = FALSE)
  order_times <- c(order_times, median(vapply(1:5, function(i)
    as.numeric(bench::bench_time(order(rec$obs_time))[["real"]]), 0)))
  order_rows <- c(order_rows, sprintf("| %s | %s | %s | %s | %.2f |",
    format(n, big.mark = ",", scientific = FALSE), format(length(rec$obs_time), big.mark = ","),
    fmt_time(median_s(m, 1)), fmt_time(median_s(m, 2)), median_s(m, 1) / median_s(m, 2)))
}
write_section("scale-order", "One Newton step with the visit order given or sorted in each call", c(
  paste0("Simulated cohorts (seed 1), 5 visits per subject, epanechnikov kernel, h = 0.5; ",
         "kee_cox_estequ_sweep and kee_cox_var_sweep at beta = (0.5, -0.3), the two calls ",
         "of a Newton step, with the 0-based visit order handed in (as the scalable engine ",
         "does, computed once per fit) or sorted by each call. Medians of bench::mark ",
         "rounds that alternate the two (identical results checked)."),
  "",
  "| subjects | visits | order given | sorted in each call | ratio |",
  "|---|---|---|---|---|",
  order_rows,
  "",
  sprintf("R's order() of the visit times, once per fit: %s.",
          paste(vapply(order_times, fmt_time, ""), collapse = " / "))))
