# Shared pieces of the benchmark scripts. Each script times its routines with
# the bench package and rewrites its own section of bench/RESULTS.md, so the
# scripts can run one at a time (Rscript bench/likelihood.R) or all together
# (make bench). Run from the repository root against the installed package.

suppressPackageStartupMessages({
  library(bench)
  library(tarvex)
})
source(system.file("sim", "async-cohort.R", package = "tarvex"))

# The routine wrappers are internal; make them callable by their names here.
for (f in ls(asNamespace("tarvex"))) assign(f, get(f, asNamespace("tarvex")))

results_path <- file.path("bench", "RESULTS.md")

machine_line <- function() {
  cpu <- tryCatch({
    info <- readLines("/proc/cpuinfo")
    sub(".*: ", "", grep("^model name", info, value = TRUE)[1])
  }, error = function(e) "unknown CPU")
  sprintf("%s, %d cores, %s, R %s, %s", cpu, parallel::detectCores(),
          Sys.info()[["sysname"]], getRversion(), format(Sys.Date()))
}

# Median of a bench::mark row, in seconds.
median_s <- function(mark, i = 1) as.numeric(mark$median[i])

fmt_time <- function(s) {
  if (s < 1e-3) sprintf("%.1f us", s * 1e6)
  else if (s < 1) sprintf("%.2f ms", s * 1e3)
  else sprintf("%.2f s", s)
}

# Replaces (or appends) the section `name` of RESULTS.md with `lines`.
write_section <- function(name, title, lines) {
  begin <- sprintf("<!-- %s -->", name)
  end <- sprintf("<!-- /%s -->", name)
  body <- c(begin, paste("##", title), "", paste("Machine:", machine_line()), "",
            lines, end)
  old <- if (file.exists(results_path)) readLines(results_path) else
    c("# Benchmark results", "",
      "Medians from the bench package and ratios between them; every script",
      "rewrites its own section (`make bench` runs them all).", "")
  b <- match(begin, old)
  e <- match(end, old)
  new <- if (!is.na(b) && !is.na(e)) c(old[seq_len(b - 1)], body, old[-seq_len(e)])
         else c(old, body, "")
  writeLines(new, results_path)
  cat(body, sep = "\n")
}

# ---------------------------------------------------------------------------
# Before-and-after runs (bench/one_call.R, factored.R, async_glm.R)

# Medians of `rounds` rounds of job and yardstick in turn, after a warm-up:
# elapsed time and the process's CPU time, which a shared machine's load
# disturbs less.
alternate <- function(job, yardstick, rounds) {
  job()
  yardstick()
  t <- vapply(seq_len(rounds), function(i) {
    a <- bench::bench_time(job())
    b <- bench::bench_time(yardstick())
    c(job = as.numeric(a[["real"]]), yardstick = as.numeric(b[["real"]]),
      job_cpu = as.numeric(a[["process"]]), yardstick_cpu = as.numeric(b[["process"]]))
  }, c(0, 0, 0, 0))
  apply(t, 1, stats::median)
}

# coxph on a simulated cohort's counting-process data with the biomarker
# carried forward from the last visit (tmerge, timefix = FALSE): the
# yardstick of the hazard models. Returns the fit as a function; the data
# are built once.
carried_forward_coxph <- function(cohort) {
  base <- survival::tmerge(cohort$subjects, cohort$subjects, id = id,
                           death = event(time, status))
  cf <- survival::tmerge(base, cohort$visits, id = id, biomarker = tdc(time, biomarker))
  function() survival::coxph(survival::Surv(tstart, tstop, death) ~ biomarker + sex,
                             data = cf, control = survival::coxph.control(timefix = FALSE))
}

# Stores the rows of one labelled run in a csv, replacing an earlier run of
# that label (columns missing from older rows are added as NA).
store_run <- function(csv_path, label, rows) {
  old <- if (file.exists(csv_path)) utils::read.csv(csv_path) else NULL
  if (!is.null(old)) {
    old <- old[old$label != label, , drop = FALSE]
    for (col in setdiff(names(rows), names(old))) old[[col]] <- rep(NA, nrow(old))
    old <- old[names(rows)]
  }
  utils::write.csv(rbind(old, rows), csv_path, row.names = FALSE)
}

# The likelihood inputs of bench/likelihood.R and bench/factored.R: N =
# 20,000 records, Q = 30 nodes, p = 4, q = 6, an epanechnikov kernel at
# h = 0.1 (about 83% of the node kernel zero), in the fixed routines'
# argument names.
likelihood_bench_data <- function() {
  set.seed(11)
  N <- 20000; Q <- 30; p <- 4; q <- 6
  obs <- runif(N); surv <- pmin(obs + rexp(N, 2), 1)
  gl <- gauss_legendre(Q)
  node_time <- (gl$nodes + 1) / 2
  list(n_subject = 5000L, n_beta = p, n_gamma = q, tau = 1,
       cov_design = matrix(rnorm(N * p), N, p),
       basis_event = bernstein_basis(surv, q, 1), surv_time = surv,
       aux_values = obs, event_indicator = rbinom(N, 1, 0.3),
       event_weight = epanechnikov((surv - obs) / 0.1) / 0.1,
       quad_nodes = gl$nodes, quad_weights = gl$weights,
       basis_quad = bernstein_basis(node_time, q, 1),
       node_kernel = epanechnikov(outer(node_time, obs, "-") / 0.1) / 0.1)
}
