# async_glm() against glm() where the two fit the same model: 10,000
# subjects with about 10 responses each on [0, 1] and a covariate visit at
# every response time, h = 1e-7 (a response pairs with its own visit only,
# every pair with the same kernel weight), so that async_glm()'s estimate is
# glm()'s on the same rows. From the data frames to the fit, checks and
# sandwich included; rounds alternate the two so that the machine's load
# falls on both alike. Also the time-varying fit (gaussian, h = 0.2) at 40
# times on bench/api.R's study (independent response and visit times).
#
#   Rscript bench/async_glm.R measure LABEL   stores medians under LABEL in
#                                             bench/async_glm.csv
#   Rscript bench/async_glm.R                 rewrites the section of RESULTS.md

args <- commandArgs(trailingOnly = TRUE)
csv_path <- file.path("bench", "async_glm.csv")
source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))

same_rows_study <- function(family, n = 10000, seed = 31) {
  set.seed(seed)
  k <- 1L + stats::rpois(n, 9)
  id <- rep(seq_len(n), k)
  time <- stats::runif(length(id))
  o <- order(id, time)
  id <- id[o]
  time <- time[o]
  x <- stats::rnorm(n, sd = 0.5)[id] * time + stats::rnorm(n)[id]
  eta <- 0.5 + 0.5 * x
  y <- switch(family, gaussian = eta + stats::rnorm(length(eta)),
              poisson = stats::rpois(length(eta), exp(eta)),
              binomial = stats::rbinom(length(eta), 1, stats::plogis(eta)))
  list(responses = data.frame(id = id, time = time, y = y),
       visits = data.frame(id = id, time = time, x = x), rows = data.frame(y = y, x = x))
}

measure <- function(label) {
  rows <- lapply(c("gaussian", "poisson", "binomial"), function(family) {
    d <- same_rows_study(family)
    fit_async <- function() async_glm(y ~ x, d$responses, d$visits, family = family,
                                      bandwidth = 1e-7)
    fit_glm <- function() stats::glm(y ~ x, family = family, data = d$rows)
    stopifnot(isTRUE(all.equal(coef(fit_async()), coef(fit_glm()), tolerance = 1e-8)))
    t <- alternate(fit_async, fit_glm, 21)
    data.frame(job = sprintf("%s, %s responses", family, format(nrow(d$rows), big.mark = ",")),
               async_s = t[["job"]], glm_s = t[["yardstick"]])
  })
  study <- simulate_longitudinal_study(10000, beta0 = 0.5, beta1 = 0.5, tau = 1,
                                       response_rate = 9, visit_rate = 9, seed = 31)
  at <- seq(0.05, 0.95, length.out = 40)
  # 20 calls: the first few of a process take fresh pages for the 6.4 MB
  # array of score rows and run up to half as fast again as the later ones.
  m <- bench::mark(async_glm(y ~ x, study$responses, study$visits, bandwidth = 0.2, at = at),
                   min_iterations = 20, filter_gc = FALSE)
  rows <- c(rows, list(data.frame(job = "at = 40 times (per time)",
                                  async_s = median_s(m) / 40, glm_s = NA_real_)))
  rows <- cbind(label = label, do.call(rbind, rows), machine = machine_line(),
                load = strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  print(rows)
  store_run(csv_path, label, rows)
}

report <- function() {
  d <- utils::read.csv(csv_path)
  rows <- vapply(seq_len(nrow(d)), function(i) {
    x <- d[i, ]
    if (is.na(x$glm_s)) sprintf("| %s | %s | %s | | |", x$job, x$label, fmt_time(x$async_s))
    else sprintf("| %s | %s | %s | %s | %.2fx |", x$job, x$label, fmt_time(x$async_s),
                 fmt_time(x$glm_s), x$glm_s / x$async_s)
  }, "")
  write_section("async-glm", "async_glm() against glm() on the same rows", c(
    paste("10,000 subjects, a covariate visit at every response time, h = 1e-7: each",
          "response pairs with its own visit only, and async_glm()'s coefficients are",
          "glm()'s (checked to 1e-8). Medians of 21 rounds alternating the two;",
          "data frames to fit. Target: glm / async_glm at least 3x. Time-varying fit:",
          "gaussian, h = 0.2, bench/api.R's study, median per time of a 40-time fit",
          "(target 2 ms; 5 calls up to session 28, 20 since)."), "",
    sprintf("Runs: %s.", paste(sprintf("%s (load average %s)", unique(d$label),
                                       tapply(d$load, d$label, function(x) x[1])[unique(d$label)]),
                               collapse = "; ")), "",
    "| job | code | async_glm | glm | glm / async_glm |", "|---|---|---|---|---|", rows, "",
    paste("glm()'s own time in this script's alternation rose from 44-65 ms to 90-118 ms in",
          "the runs from 'glm-prep' on, with the same glm() and data: it moves with the state",
          "R's memory manager is left in by the call before it, so the ratios of those runs",
          "overstate the gain; compare the async_glm column across runs. The two side by side",
          "in a fresh process (bench::mark, 40 calls each, quiet machine, session 29): before",
          "this session's async work (aa95929) 16.0-16.4 ms against glm's 48.0-49.4 ms (3.0x),",
          "after it 12.0-12.7 ms against 50.9-52.0 ms (4.0-4.2x).")))
}

if (length(args) >= 2 && args[1] == "measure") measure(args[2]) else report()
