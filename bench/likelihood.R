# One evaluation of the likelihood objective, value alone and with gradient,
# against a vectorised base-R evaluation of the same objective (matrix
# operations, no R loops) on N = 20,000 records, Q = 30 nodes, p = 4, q = 6,
# with a compactly supported kernel.
#
# The gradient is reached through a small harness compiled from the package
# source, since the registered routines return the value only.
source("bench/common.R")
source("tests/testthat/helper-likelihood.R")

harness <- tempfile(fileext = ".cpp")
writeLines(c(
  "// [[Rcpp::depends(RcppArmadillo)]]",
  sprintf('#include "%s"', normalizePath("src/likelihood.cpp")),
  "// [[Rcpp::export]]",
  "double nll_with_gradient(SEXP args, const arma::vec& theta) {",
  "  Rcpp::List a(args); arma::mat none;",
  "  const arma::mat X = a[\"cov_design\"], Bev = a[\"basis_event\"], Bq = a[\"basis_quad\"], K = a[\"node_kernel\"];",
  "  const arma::vec T = a[\"surv_time\"], aux = a[\"aux_values\"], ind = a[\"event_indicator\"], w = a[\"event_weight\"], z = a[\"quad_nodes\"], zw = a[\"quad_weights\"];",
  "  nll_data d{Rcpp::as<int>(a[\"n_subject\"]), Rcpp::as<int>(a[\"n_beta\"]), Rcpp::as<int>(a[\"n_gamma\"]), 0.0, 0.0,",
  "             X, Bev, T, aux, ind, w, z, zw, Rcpp::as<double>(a[\"tau\"]), Bq, K, none};",
  "  std::vector<double> g(theta.n_elem);",
  "  return nll_obj(theta.n_elem, theta.memptr(), g.data(), &d);",
  "}"), harness)
Rcpp::sourceCpp(harness)

set.seed(11)
N <- 20000; Q <- 30; p <- 4; q <- 6
obs <- runif(N); surv <- pmin(obs + rexp(N, 2), 1)
gl <- gauss_legendre(Q)
node_time <- (gl$nodes + 1) / 2
a <- list(n_subject = 5000L, n_beta = p, n_gamma = q, tau = 1,
          cov_design = matrix(rnorm(N * p), N, p),
          basis_event = bernstein_basis(surv, q, 1), surv_time = surv,
          aux_values = obs, event_indicator = rbinom(N, 1, 0.3),
          event_weight = epanechnikov((surv - obs) / 0.1) / 0.1,
          quad_nodes = gl$nodes, quad_weights = gl$weights,
          basis_quad = bernstein_basis(node_time, q, 1),
          node_kernel = epanechnikov(outer(node_time, obs, "-") / 0.1) / 0.1)
beta <- c(0.2, -0.1, 0.3, 0.1); gamma <- rep(0.1, q)
zero_share <- mean(a$node_kernel == 0)

stopifnot(all.equal(eval_nll(a, beta, gamma, 0), nll_reference(a, beta, gamma, 0)$value))
m <- bench::mark(
  value = eval_nll(a, beta, gamma, 0),
  value_and_gradient = nll_with_gradient(a, c(beta, gamma)),
  base_r_value_and_gradient = nll_reference(a, beta, gamma, 0),
  check = FALSE, min_iterations = 20, filter_gc = FALSE)
t_val <- median_s(m, 1); t_grad <- median_s(m, 2); t_r <- median_s(m, 3)

write_section("likelihood", "Likelihood objective (one evaluation)", c(
  sprintf("N = %d records, Q = %d nodes, p = %d, q = %d, r = 0; %.0f%% of kernel entries zero.",
          N, Q, p, q, 100 * zero_share), "",
  "| evaluation | median | ratio to base R |", "|---|---|---|",
  sprintf("| value | %s | %.0fx |", fmt_time(t_val), t_r / t_val),
  sprintf("| value and gradient | %s | %.0fx |", fmt_time(t_grad), t_r / t_grad),
  sprintf("| base R, value and gradient (vectorised) | %s | 1x |", fmt_time(t_r))))
