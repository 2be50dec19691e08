# The interior-point fit against the SLSQP fit on the same data: a simulated
# cohort of 1000 subjects (about 2,000 records), Q = 30 nodes, p = 2, q = 4,
# for r = 0 (no constraints), r = 0.5 (optimum inside the domain) and r = 1
# (optimum on its boundary). Both fits get the constraints the package's own
# cross-validation would give them: the event rows as first-run constraints
# and the (node, record) rows on the restart.
#
# While the SLSQP routine is not in the package, the comparison runs NLopt's
# SLSQP through nloptr on the same objective and gradient, compiled from the
# package source, with the first-run constraints only.
source("bench/common.R")
source("tests/testthat/helper-likelihood.R")
source("tests/testthat/helper-barrier_fit.R")

cohort <- simulate_async_cohort(1000, seed = 7, beta = c(0.2, -0.2))
a <- likelihood_inputs(cohort, h = 0.2, q = 4, Q = 30)
a$bandwidth <- 0.2
G <- term_rows(a)
ev <- a$event_indicator == 1 & a$event_weight != 0
event_rows <- G[seq_len(sum(ev)), , drop = FALSE]
pair_rows <- G[-seq_len(sum(ev)), , drop = FALSE]
p <- a$n_beta
max_newton <- 50L
gap_tol <- 1e-7
maxeval <- 2000L
xtol_rel <- 1e-8

have_slsqp_routine <- exists("tarvex_cpp_fit")
if (have_slsqp_routine) {
  slsqp_fit <- function(r) {
    none <- matrix(0, 0, ncol(G))
    tarvex_cpp_fit(a$n_subject, a$n_beta, a$n_gamma, r, a$bandwidth, a$tau,
                   a$cov_design, a$basis_event, a$surv_time, a$aux_values,
                   a$event_indicator, a$event_weight, a$quad_nodes, a$quad_weights,
                   a$basis_quad, a$node_kernel,
                   if (r == 0) none else event_rows, if (r == 0) none else pair_rows,
                   maxeval, xtol_rel)
  }
  slsqp_label <- "tarvex_cpp_fit"
} else {
  harness <- tempfile(fileext = ".cpp")
  writeLines(c(
    "// [[Rcpp::depends(RcppArmadillo)]]",
    sprintf('#include "%s"', normalizePath("src/likelihood.cpp")),
    "// [[Rcpp::export]]",
    "Rcpp::List nll_value_gradient(SEXP args, double r, const arma::vec& theta) {",
    "  Rcpp::List a(args); arma::mat none;",
    "  const arma::mat X = a[\"cov_design\"], Bev = a[\"basis_event\"], Bq = a[\"basis_quad\"], K = a[\"node_kernel\"];",
    "  const arma::vec T = a[\"surv_time\"], aux = a[\"aux_values\"], ind = a[\"event_indicator\"], w = a[\"event_weight\"], z = a[\"quad_nodes\"], zw = a[\"quad_weights\"];",
    "  nll_data d{Rcpp::as<int>(a[\"n_subject\"]), Rcpp::as<int>(a[\"n_beta\"]), Rcpp::as<int>(a[\"n_gamma\"]), r, 0.0,",
    "             X, Bev, T, aux, ind, w, z, zw, Rcpp::as<double>(a[\"tau\"]), Bq, K, none};",
    "  std::vector<double> g(theta.n_elem);",
    "  const double v = nll_obj(theta.n_elem, theta.memptr(), g.data(), &d);",
    "  return Rcpp::List::create(Rcpp::Named(\"objective\") = v, Rcpp::Named(\"gradient\") = g);",
    "}"), harness)
  Rcpp::sourceCpp(harness)
  slsqp_fit <- function(r) {
    opts <- list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = xtol_rel, maxeval = maxeval)
    objective <- function(x) nll_value_gradient(a, r, x)
    fit <- if (r == 0) {
      nloptr::nloptr(rep(0, ncol(G)), objective, opts = opts)
    } else {
      nloptr::nloptr(rep(0, ncol(G)), objective,
                     eval_g_ineq = function(x) -drop(event_rows %*% x) - 1 / r,
                     eval_jac_g_ineq = function(x) -event_rows,
                     opts = c(opts, list(tol_constraints_ineq = rep(1e-8, nrow(event_rows)))))
    }
    list(status = fit$status, minimum = fit$objective, solution = fit$solution)
  }
  slsqp_label <- "NLopt SLSQP via nloptr (same compiled objective)"
}

rows <- character(0)
for (r in c(0, 0.5, 1)) {
  barrier <- barrier_fit(a, r, max_newton, gap_tol)
  slsqp <- slsqp_fit(r)
  m <- bench::mark(barrier = barrier_fit(a, r, max_newton, gap_tol),
                   slsqp = slsqp_fit(r), check = FALSE, min_iterations = 3,
                   max_iterations = 10, filter_gc = FALSE)
  t_barrier <- median_s(m, 1)
  t_slsqp <- median_s(m, 2)
  rows <- c(rows, sprintf(
    "| %g | %s | %s | %.2f | %d / %d | %d | %.10f | %.10f |", r, fmt_time(t_barrier),
    fmt_time(t_slsqp), t_slsqp / t_barrier, barrier$newton_iterations,
    barrier$outer_iterations, slsqp$status, barrier$minimum, slsqp$minimum))
}

# The term table is built once per fit: a fit allowed no Newton step costs
# the table and one evaluation of l.
m0 <- bench::mark(table = barrier_fit(a, 0.5, 0L, gap_tol),
                  objective = eval_nll(a, rep(0, p), rep(0, a$n_gamma), 0.5),
                  check = FALSE, min_iterations = 10, filter_gc = FALSE)

write_section("barrier_fit", "Interior-point fit against the SLSQP fit", c(
  sprintf("N = %d records, %d subjects, Q = %d nodes, p = %d, q = %d; m = %d barrier terms (%d event rows).",
          length(a$surv_time), a$n_subject, length(a$quad_nodes), p, a$n_gamma,
          nrow(G), nrow(event_rows)),
  sprintf("Barrier: max_newton = %d, gap_tol = %g. SLSQP: %s, xtol_rel = %g, maxeval = %d.",
          max_newton, gap_tol, slsqp_label, xtol_rel, maxeval), "",
  "| r | barrier | SLSQP | SLSQP / barrier | Newton steps / centerings | SLSQP status | barrier minimum | SLSQP minimum |",
  "|---|---|---|---|---|---|---|---|", rows, "",
  sprintf("Building the term table (a fit with max_newton = 0) takes %s, %.1f times one objective evaluation (%s).",
          fmt_time(median_s(m0, 1)), median_s(m0, 1) / median_s(m0, 2), fmt_time(median_s(m0, 2)))))
