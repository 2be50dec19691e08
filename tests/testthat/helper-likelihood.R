# Shared fixtures for the likelihood routines.

source(system.file("sim", "async-cohort.R", package = "tarvex"))

# A three-record fixture small enough to evaluate by hand (see the test).
hand_fixture <- function() {
  list(n_subject = 2L, n_beta = 1L, n_gamma = 1L, tau = 2,
       cov_design = matrix(c(1, 0, 2)), basis_event = matrix(1, 3, 1),
       surv_time = c(1, 2, 0.5), aux_values = numeric(0),
       event_indicator = c(1, 0, 1), event_weight = c(2, 1, 0.5),
       quad_nodes = c(-0.5, 0.5), quad_weights = c(1, 1),
       basis_quad = matrix(1, 2, 1),
       node_kernel = matrix(c(1, 3, 2, 4, 5, 6), 2, 3))
}

# The registered routines return the objective's value only. Its gradient is
# reached through a small harness compiled from the package source, which is
# there when the tests run from the repository (not from an installed copy).
likelihood_source <- function(file = "likelihood.cpp") {
  src <- file.path(test_path(), "..", "..", "src", file)
  if (file.exists(src)) normalizePath(src) else NA_character_
}

nll_gradient <- local({
  compiled <- NULL
  function(a, beta, gamma, r) {
    if (is.null(compiled)) {
      harness <- tempfile(fileext = ".cpp")
      writeLines(c(
        "// [[Rcpp::depends(RcppArmadillo, nloptr)]]",
        sprintf('#include "%s"', likelihood_source("records.cpp")),
        sprintf('#include "%s"', likelihood_source()),
        "// [[Rcpp::export]]",
        "Rcpp::NumericVector nll_gradient_of(Rcpp::List a, arma::vec theta, double r) {",
        "  const arma::mat X = a[\"cov_design\"], Bev = a[\"basis_event\"], Bq = a[\"basis_quad\"], K = a[\"node_kernel\"];",
        "  const arma::vec T = a[\"surv_time\"], ind = a[\"event_indicator\"],",
        "                 w = a[\"event_weight\"], z = a[\"quad_nodes\"], zw = a[\"quad_weights\"];",
        "  const likelihood_data d{Rcpp::as<int>(a[\"n_subject\"]), Rcpp::as<int>(a[\"n_beta\"]),",
        "                          Rcpp::as<int>(a[\"n_gamma\"]), r, record_table{X, T, ind, w}, Bev,",
        "                          quadrature(z, zw, Rcpp::as<double>(a[\"tau\"])), Bq, K};",
        "  check_likelihood_inputs(d);",
        "  const arma::mat none;",
        "  nll_data nd{&d, &none, nullptr, nullptr};",
        "  Rcpp::NumericVector g(theta.n_elem);",
        "  nll_obj(theta.n_elem, theta.memptr(), g.begin(), &nd);",
        "  return g;",
        "}"), harness)
      env <- new.env()
      Rcpp::sourceCpp(harness, env = env, showOutput = FALSE)
      compiled <<- env$nll_gradient_of
    }
    compiled(a, c(beta, gamma), r)
  }
})
