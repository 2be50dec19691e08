# kee_cox() at cohort sizes where the event-time-by-visit kernel matrix no
# longer fits: the windowed engine against the dense one and against coxph on
# the carried-forward counting-process data (survival::tmerge), which is what
# users run today.
#
# 1. kee_cox() (fit and standard errors) at 1,000, 10,000 and 100,000
#    subjects x 5 visits: median times (the windowed engine, coxph and
#    tmerge + coxph in alternation in one process per size; the dense engine
#    on its own) and peak memory, each analysis and size in a fresh R process.
#    Peak memory is the process's peak resident set (VmHWM in
#    /proc/self/status), reset (clear_refs) after the cohort is simulated and
#    the package loaded, so it is the largest footprint while fitting, data
#    included; the resident size before the fit is given beside it.
# 2. At 2,000 subjects: the two engines' agreement and their ratio of times.
# 3. Agreement of the windowed engine with the dense one, for each kernel,
#    across bandwidths from far below the visits' spacing to beyond the time
#    range, with times on scales 1 and 1000; and fits with a covariate far
#    from 0 against the fits without the shift.
#
#   Rscript bench/scale.R [SECTION ...]   (from the repository root, package
#                                          installed; sections scale, agreement,
#                                          shift; all by default)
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
# worker time N: the windowed engine, coxph and tmerge + coxph timed in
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
    windowed = function() cohort_fit(cohort, "windowed"),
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
    timed <- c("windowed", "coxph", "tmerge_coxph")
    for (a in timed) analyses[[a]]()   # warm up
    times <- matrix(NA_real_, rounds, length(timed), dimnames = list(NULL, timed))
    for (i in seq_len(rounds))
      for (a in timed) times[i, a] <- as.numeric(bench::bench_time(analyses[[a]]())[["real"]])
    cat("RESULT", sprintf("%.6f", apply(times, 2, stats::median)), "\n")
  }
  quit(save = "no")
}

# --- the benchmark ---------------------------------------------------------------
sections <- if (length(args)) args else c("scale", "agreement", "shift")
source("bench/common.R")
kernels <- c("epanechnikov", "uniform", "triangular", "biweight", "triweight")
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

if ("scale" %in% sections) {
sizes <- c(1000, 10000, 100000)
analyses <- c("windowed", "dense", "coxph", "tmerge_coxph")
labels <- c(windowed = "kee_cox(), windowed engine", dense = "kee_cox(), dense engine",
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
  time_s[k, c("windowed", "coxph", "tmerge_coxph")] <- worker("time", sizes[k])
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

t_scal <- time_s[, "windowed"]
slope_all <- unname(coef(lm(log(t_scal) ~ log(sizes)))[2])
slope_top <- log(t_scal[3] / t_scal[2]) / log(sizes[3] / sizes[2])
slope_dense <- log(time_s[2, "dense"] / time_s[1, "dense"]) / log(sizes[2] / sizes[1])

# --- 2,000 subjects: agreement and ratio -------------------------------------------
cohort <- simulate_survival_cohort(2000, visits_per_subject = 5, seed = 2)
fit_s <- cohort_fit(cohort, "windowed")
fit_d <- cohort_fit(cohort, "dense")
rel <- function(a, b) max(abs(a - b)) / max(abs(b))
agree_coef <- rel(coef(fit_s), coef(fit_d))
agree_se <- rel(sqrt(diag(vcov(fit_s))), sqrt(diag(vcov(fit_d))))
m2 <- bench::mark(windowed = cohort_fit(cohort, "windowed"),
                  dense = cohort_fit(cohort, "dense"),
                  iterations = 10, check = FALSE, filter_gc = FALSE)

write_section("scale", "kee_cox() at scale: windowed and dense risk-set engines", c(
  paste0("Simulated cohorts (simulate_survival_cohort(), seed 1), 5 visits per subject, ",
         "covariates biomarker + sex, epanechnikov kernel, h = 0.5 on follow-up up to 5; ",
         "one kee_cox() call = Newton root from 0 plus the sandwich variance."),
  paste0("Times: medians of rounds in which the windowed engine, coxph and tmerge + ",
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
  sprintf("Log-log slope of the windowed engine's time against n: %.2f over 1,000-100,000 (%.2f from 10,000 to 100,000); the dense engine's from 1,000 to 10,000: %.2f.",
          slope_all, slope_top, slope_dense),
  "",
  "At 2,000 subjects (seed 2):",
  "",
  "| engine | median | ratio to dense |",
  "|---|---|---|",
  sprintf("| windowed | %s | %.2f |", fmt_time(median_s(m2, 1)), median_s(m2, 1) / median_s(m2, 2)),
  sprintf("| dense | %s | 1 |", fmt_time(median_s(m2, 2))),
  "",
  sprintf("Agreement: coefficients %.1e, standard errors %.1e (largest relative difference); Newton iterations %d and %d.",
          agree_coef, agree_se, fit_s$iterations, fit_d$iterations)))
}

# --- agreement across bandwidths and time scales -------------------------------------
# The windowed engine against the dense one on a 2,000-subject cohort, through
# the routines a fit calls: largest relative difference over the Cox
# estimating function and its W, U, Sigma at beta, the sieve's scores, A and B
# at r = 0 and r = 0.5, and the additive estimator (h >= 0.1; below that its
# system is singular), both one_sided settings.
engine_pieces <- function(rec, engine, beta, gamma, quad, basis_event, basis_quad,
                          node_pairs, additive) {
  args <- risk_set_arguments(rec, tarvex_control(engine = engine))
  cox <- do.call(cox_fit_cpp, c(args, list(beta_start = beta, max_iter = 0L, tol = 1)))
  out <- list(cox$estequ, cox$W, cox$U, cox$Sigma)
  for (r in c(0, 0.5)) {
    v <- do.call(sieve_variance_cpp, c(args, list(
      beta = beta, gamma = gamma, r = r, basis_event = basis_event, quad_nodes = quad$nodes,
      quad_weights = quad$weights, tau = quad$tau, basis_quad = basis_quad,
      node_pairs = node_pairs)))
    out <- c(out, v)
  }
  if (additive) {
    a <- do.call(additive_fit_cpp, c(args, list(quad_nodes = quad$nodes,
                                                quad_weights = quad$weights, tau = quad$tau)))
    out <- c(out, a[c("est", "A_est", "B_est", "Sigma_est")])
  }
  lapply(out, as.vector)
}
largest_difference <- function(a, b) {
  max(vapply(seq_along(b), function(k) {
    scale_k <- max(abs(b[[k]]))
    if (scale_k > 0) max(abs(a[[k]] - b[[k]])) / scale_k else max(abs(a[[k]]))
  }, 0))
}
if ("agreement" %in% sections) {
cohort <- simulate_survival_cohort(2000, visits_per_subject = 5, seed = 3)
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
    quad <- quadrature_rule(20, rec$tau)
    pieces <- lapply(c("windowed", "dense"), function(e) engine_pieces(
      rec, e, c(0.5, -0.3), c(0.2, 0.2, 0.2), quad,
      bernstein_basis(rec$surv_time, 3, rec$tau), bernstein_basis(quad$time, 3, rec$tau),
      node_pairs(list(rec = rec, quad = quad), rec$kern, NULL, list(kernel_limit = Inf)),
      h >= 0.1))
    worst <- max(worst, largest_difference(pieces[[1]], pieces[[2]]))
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
write_section("scale-agreement", "Windowed risk sets against the dense ones", c(
  paste0("2,000 subjects x 5 visits (seed 3), follow-up up to 5 (times scaled by 1 or 1000, ",
         sprintf("bandwidth with them); the visits' median spacing is %.1e of the time range. ", spacing),
         "Each entry is the largest relative difference (max |a - b| / max |b| per result) ",
         "between the two engines of the routines a fit calls: the Cox estimating function ",
         "with W, U and Sigma at beta (cox_fit_cpp), the sieve's scores, A and B at r = 0 and ",
         "r = 0.5 (sieve_variance_cpp), the additive estimator (additive_fit_cpp; h >= 0.1, ",
         "below that its system is singular), both one_sided settings."),
  "",
  paste0("| time scale | bandwidth | ", paste(kernels, collapse = " | "), " |"),
  paste0("|---|---|", strrep("---|", length(kernels))),
  agree_rows))
}

# --- a covariate far from 0 ------------------------------------------------------------
# The biomarker shifted by 2000 or 1e6 (SD about 1 as simulated): kee_cox()
# and kee_additive() with either engine on the shifted data against the same
# fits on the data as simulated. The model functions centre the design before
# the compiled call, so the routines see the same covariates up to the
# rounding of the shifted values. Largest relative difference of the
# coefficients and of the standard errors, both one_sided settings, h = 0.5.
if ("shift" %in% sections) {
cohort <- simulate_survival_cohort(2000, visits_per_subject = 5, seed = 3)
shift_difference <- function(shift, kernel, engine) {
  worst <- 0
  shifted <- transform(cohort$visits, biomarker = biomarker + shift)
  for (one_sided in c(FALSE, TRUE)) for (model in list(kee_cox, kee_additive)) {
    fit <- function(visits) model(Surv(time, status) ~ biomarker + sex, cohort$subjects,
                                  visits, bandwidth = 0.5, kernel = kernel,
                                  one_sided = one_sided,
                                  control = tarvex_control(engine = engine))
    a <- fit(shifted)
    b <- fit(cohort$visits)
    worst <- max(worst, largest_difference(list(coef(a), sqrt(diag(vcov(a)))),
                                           list(coef(b), sqrt(diag(vcov(b))))))
  }
  worst
}
shift_rows <- character(0)
for (shift in c(2000, 1e6)) for (engine in c("windowed", "dense")) {
  d <- vapply(kernels, function(k) shift_difference(shift, k, engine), 0)
  shift_rows <- c(shift_rows, sprintf("| %g | %s | %s |", shift, engine,
                                      paste(sprintf("%.1e", d), collapse = " | ")))
}
write_section("scale-shift", "A covariate far from 0: fits on shifted data against the fits on the data as simulated", c(
  paste0("2,000 subjects x 5 visits (seed 3), h = 0.5; the biomarker (SD about 1) shifted ",
         "by 2000 or 1e6. Each entry is the largest relative difference of the coefficients ",
         "and standard errors of kee_cox() and kee_additive() on the shifted data from those ",
         "on the data as simulated, both one_sided settings. The model functions centre the ",
         "design before the compiled call; the compiled routines take it as given."),
  "",
  paste0("| shift | engine | ", paste(kernels, collapse = " | "), " |"),
  paste0("|---|---|", strrep("---|", length(kernels))),
  shift_rows))
}
