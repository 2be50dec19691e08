# One evaluation of the likelihood with its gradient, as the package's own
# fits make it (r = 0, exponentials taken apart, pairs listed once), from
# two revisions of the source compiled side by side into one process and
# timed in turns by bench::mark, so that the machine's slow spells fall on
# both alike. The data are bench/common.R's likelihood_bench_data()
# (N = 20,000 records, Q = 30 nodes, q = 6) with p = 4 covariates and with
# the first 2. The two revisions must give the same value and gradient to
# the bit.
# Without its arguments (as make bench runs it) it does nothing.
#   Rscript bench/likelihood_revisions.R REV_BEFORE REV_AFTER "label of the change"
source(file.path("bench", "common.R"))
source("tests/testthat/helper-fixtures.R")
args <- commandArgs(TRUE)
if (length(args) != 3) {
  message("bench/likelihood_revisions.R compares two revisions: Rscript ",
          "bench/likelihood_revisions.R REV_BEFORE REV_AFTER LABEL")
} else local({
  # The likelihood's sources at a revision, in a directory of their own, and
  # a function evaluate_<tag>(args, theta, reps) compiled from them: `reps`
  # evaluations after the pairs are listed, the last value and gradient
  # returned.
  compile_revision <- function(rev, tag) {
    dir <- file.path(tempdir(), tag)
    dir.create(dir, showWarnings = FALSE)
    for (f in grep("\\.h$|^records\\.cpp$|^likelihood\\.cpp$",
                   system2("git", c("ls-tree", "--name-only", rev, "src/"), stdout = TRUE) |>
                     basename(), value = TRUE))
      writeLines(system2("git", c("show", sprintf("%s:src/%s", rev, f)), stdout = TRUE),
                 file.path(dir, f))
    harness <- file.path(dir, "harness.cpp")
    writeLines(c(
      "// [[Rcpp::depends(RcppArmadillo, nloptr)]]",
      sprintf('#include "%s"', file.path(dir, "records.cpp")),
      sprintf('#include "%s"', file.path(dir, "likelihood.cpp")),
      "// [[Rcpp::export]]",
      sprintf("Rcpp::List evaluate_%s(SEXP args, const arma::vec& theta, int reps) {", tag),
      "  Rcpp::List a(args); const arma::mat none;",
      "  const arma::mat X = a[\"cov_design\"], Bev = a[\"basis_event\"], Bq = a[\"basis_quad\"], K = a[\"node_kernel\"];",
      "  const arma::vec T = a[\"surv_time\"], ind = a[\"event_indicator\"], w = a[\"event_weight\"], z = a[\"quad_nodes\"], zw = a[\"quad_weights\"];",
      "  likelihood_data d{Rcpp::as<int>(a[\"n_subject\"]), Rcpp::as<int>(a[\"n_beta\"]), Rcpp::as<int>(a[\"n_gamma\"]), 0.0,",
      "                   record_table{X, T, ind, w}, Bev, quadrature(z, zw, Rcpp::as<double>(a[\"tau\"])), Bq, K, true};",
      "  integral_pairs pairs = list_integral_pairs(d);",
      "  likelihood_workspace ws;",
      "  nll_data nd{&d, &none, &pairs, &ws};",
      "  std::vector<double> g(theta.n_elem);",
      "  double v = 0.0;",
      "  for (int i = 0; i < reps; ++i) v = nll_obj(theta.n_elem, theta.memptr(), g.data(), &nd);",
      "  return Rcpp::List::create(Rcpp::Named(\"value\") = v, Rcpp::Named(\"gradient\") = g);",
      "}"), harness)
    Rcpp::sourceCpp(harness, env = environment())
    get(sprintf("evaluate_%s", tag))
  }
  before <- compile_revision(args[1], "before")
  after <- compile_revision(args[2], "after")

  reps <- 200L
  full <- likelihood_bench_data()
  narrow <- full
  narrow$cov_design <- full$cov_design[, 1:2]
  narrow$n_beta <- 2L
  designs <- list("p = 4" = list(a = full, theta = c(0.2, -0.1, 0.3, 0.1, rep(0.1, 6))),
                  "p = 2" = list(a = narrow, theta = c(0.2, -0.1, rep(0.1, 6))))
  rows <- lapply(names(designs), function(name) {
    a <- designs[[name]]$a
    theta <- designs[[name]]$theta
    stopifnot(identical(before(a, theta, 1L), after(a, theta, 1L)))
    m <- bench::mark(before = before(a, theta, reps), after = after(a, theta, reps),
                     iterations = 25, check = FALSE)
    t <- as.numeric(m$median) / reps
    data.frame(design = name, before = t[1], after = t[2])
  })
  d <- do.call(rbind, rows)
  write_section("likelihood-revisions", "One likelihood evaluation: two revisions side by side", c(
    sprintf(paste("%s. Revisions %s (before) and %s (after) of the likelihood's source,",
                  "compiled into one process; each call makes %d evaluations with the",
                  "gradient after listing the pairs once, and bench::mark alternates the two",
                  "builds over 25 calls each. Median per evaluation; value and gradient are",
                  "identical."), args[3], args[1], args[2], reps), "",
    "| design | before | after | after / before |", "|---|---|---|---|",
    sprintf("| N = 20,000, Q = 30, q = 6, %s | %s | %s | %.2f |", d$design,
            vapply(d$before, fmt_time, ""), vapply(d$after, fmt_time, ""), d$after / d$before),
    "", sprintf("Load average %s at the end.",
                strsplit(readLines("/proc/loadavg"), " ")[[1]][1])))
})
