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

# ---------------------------------------------------------------------------
# One worker against two (bench/api.R's cv block, bootstrap.R, path.R)

# Two local workers as plan(multisession, workers = 2) starts them (a PSOCK
# cluster from parallelly, with its default socket options), started once as
# a session keeps them. `startup` is the time to start them and load tarvex
# on both, which a session pays once and the timings below leave out.
start_two_workers <- function() {
  t0 <- Sys.time()
  cluster <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
  parallel::clusterEvalQ(cluster, suppressPackageStartupMessages(library(tarvex)))
  list(cluster = cluster, startup = as.numeric(difftime(Sys.time(), t0, units = "secs")))
}

# What two workers can give on this machine at this moment: two equal
# CPU-bound tasks that share nothing, one per worker: products of a 600 x
# 600 matrix in compiled code (about 0.5 s each on an idle core). Not an R
# loop: a function the sequential plan takes as a global loses its byte
# code there and ran five times as slowly as on the workers, which is no
# measure of the machine.
two_equal_tasks <- function() {
  future.apply::future_lapply(1:2, function(i) {
    m <- matrix(sin(seq_len(360000)), 600)
    for (k in 1:3) m <- crossprod(m) / 600
    sum(m)
  })
}

# Elapsed seconds of every job of the named list `jobs` (the ceiling,
# two_equal_tasks(), is added) under the sequential plan and on `cluster`,
# in `rounds` rounds: each round times every job on one worker and then on
# two, so that the load of other users of the machine falls on both plans
# and on the ceiling alike. One untimed call of each job on the workers
# first. A data frame: job, round, sequential, parallel.
two_worker_rounds <- function(jobs, cluster, rounds) {
  jobs <- c(jobs, list("two equal CPU-bound tasks (the ceiling)" = two_equal_tasks))
  old <- future::plan()
  on.exit(future::plan(old))
  sequential <- function() future::plan(future::sequential)
  parallel <- function() future::plan(future::cluster, workers = cluster)
  elapsed <- function(job) as.numeric(bench::bench_time(job())[["real"]])
  parallel()
  for (job in jobs) job()
  out <- list()
  for (round in seq_len(rounds)) for (name in names(jobs)) {
    sequential()
    s <- elapsed(jobs[[name]])
    parallel()
    p <- elapsed(jobs[[name]])
    out[[length(out) + 1L]] <- data.frame(job = name, round = round, sequential = s,
                                          parallel = p)
  }
  do.call(rbind, out)
}

# One row per job of two_worker_rounds()'s times: the medians, their ratio
# (the speed-up), the range of the rounds' ratios, and the speed-up as a
# share of the ceiling's in the same run.
speedups <- function(times, label) {
  ceiling_job <- grep("(the ceiling)", unique(times$job), fixed = TRUE, value = TRUE)
  rows <- lapply(unique(times$job), function(job) {
    t <- times[times$job == job, ]
    ratio <- t$sequential / t$parallel
    data.frame(label = label, job = job, rounds = nrow(t),
               sequential = stats::median(t$sequential), parallel = stats::median(t$parallel),
               speedup = stats::median(t$sequential) / stats::median(t$parallel),
               low = min(ratio), high = max(ratio))
  })
  d <- do.call(rbind, rows)
  d$share <- d$speedup / d$speedup[d$job == ceiling_job]
  d
}

# The protocol and the markdown table of the stored speed-ups (`d`: rows of
# speedups(), with the run's start-up and load in columns `startup` and
# `load`).
speedup_table <- function(d) {
  d <- d[order(match(d$job, unique(d$job)), match(d$label, unique(d$label))), ]
  c("Two workers started once, as plan(multisession, workers = 2) starts them; every round",
    "times each job on one worker and then on two, the ceiling (two equal CPU-bound tasks",
    "of compiled matrix products) included. Medians, their ratio, the range of the rounds'",
    "ratios, and the speed-up as a share of the ceiling's in the same run. 'before' is the",
    "code before the parallel map was tuned, 'after' with it.", "",
    "| job | code | rounds | 1 worker | 2 workers | speed-up | range of rounds | share of the ceiling |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %d | %s | %s | %.2fx | %.2f-%.2f | %.0f%% |", d$job, d$label,
            d$rounds, vapply(d$sequential, fmt_time, ""), vapply(d$parallel, fmt_time, ""),
            d$speedup, d$low, d$high, 100 * d$share),
    "",
    sprintf("Run '%s': workers started and tarvex loaded on them in %s (paid once per session, not in the times); load average %s at the end.",
            unique(d$label), vapply(tapply(d$startup, d$label, `[`, 1)[unique(d$label)], fmt_time, ""),
            tapply(d$load, d$label, `[`, 1)[unique(d$label)]))
}

# The label a run's rows are stored under: TARVEX_BENCH_LABEL, or "current".
bench_label <- function() {
  label <- Sys.getenv("TARVEX_BENCH_LABEL")
  if (nzchar(label)) label else "current"
}

# Times `jobs` in `rounds` on two fresh workers, stores the rows under
# `label` in `csv_path` and returns every stored run. With
# TARVEX_BENCH_REPORT set, times nothing and returns the stored runs (to
# rewrite a section of RESULTS.md from them).
measure_two_workers <- function(jobs, rounds, csv_path, label = bench_label()) {
  if (nzchar(Sys.getenv("TARVEX_BENCH_REPORT"))) return(utils::read.csv(csv_path))
  workers <- start_two_workers()
  on.exit(parallel::stopCluster(workers$cluster))
  d <- speedups(two_worker_rounds(jobs, workers$cluster, rounds), label)
  d$startup <- workers$startup
  d$load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  d$date <- format(Sys.Date())
  store_run(csv_path, label, d)
  utils::read.csv(csv_path)
}

# Compiles, from the package source, ms_per_call(args, theta, reps,
# factored): milliseconds per evaluation with gradient and per SLSQP fit on
# likelihood_bench_data(), as a fit makes them (pairs listed once), with the
# factored loop on or off (the registered routines return the value only).
# TRUE when the source has the factored loop; on older source the flag is
# ignored and the fixed routines' loop runs.
compile_likelihood_harness <- function() {
  has_factored <- any(grepl("factored", readLines("src/likelihood.h")))
  harness <- tempfile(fileext = ".cpp")
  writeLines(c(
    "// [[Rcpp::depends(RcppArmadillo, nloptr)]]",
    "#include <chrono>",
    sprintf('#include "%s"', normalizePath("src/records.cpp")),
    sprintf('#include "%s"', normalizePath("src/likelihood.cpp")),
    "// [[Rcpp::export]]",
    "Rcpp::NumericVector ms_per_call(SEXP args, const arma::vec& theta, int reps, bool factored) {",
    "  Rcpp::List a(args); const arma::mat none;",
    "  const arma::mat X = a[\"cov_design\"], Bev = a[\"basis_event\"], Bq = a[\"basis_quad\"], K = a[\"node_kernel\"];",
    "  const arma::vec T = a[\"surv_time\"], ind = a[\"event_indicator\"], w = a[\"event_weight\"], z = a[\"quad_nodes\"], zw = a[\"quad_weights\"];",
    "  likelihood_data d{Rcpp::as<int>(a[\"n_subject\"]), Rcpp::as<int>(a[\"n_beta\"]), Rcpp::as<int>(a[\"n_gamma\"]), 0.0,",
    "                   record_table{X, T, ind, w}, Bev, quadrature(z, zw, Rcpp::as<double>(a[\"tau\"])), Bq, K};",
    if (has_factored) "  d.factored = factored;" else "  (void)factored;",
    "  integral_pairs pairs = list_integral_pairs(d);",
    "  likelihood_workspace ws;",
    "  nll_data nd{&d, &none, &pairs, &ws};",
    "  std::vector<double> g(theta.n_elem);",
    "  nll_obj(theta.n_elem, theta.memptr(), g.data(), &nd);",
    "  auto start = std::chrono::steady_clock::now();",
    "  for (int i = 0; i < reps; ++i) nll_obj(theta.n_elem, theta.memptr(), g.data(), &nd);",
    "  const double eval = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / reps;",
    "  start = std::chrono::steady_clock::now();",
    "  fit_result fit;",
    "  for (int i = 0; i < 3; ++i) fit = fit_with_restart(d, none, none, 500, 1e-6, pairs);",
    "  const double fit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 3;",
    "  return Rcpp::NumericVector::create(eval, fit_ms);",
    "}"), harness)
  Rcpp::sourceCpp(harness, env = globalenv())
  has_factored
}
