# Shared fixtures for the likelihood routines.

source(system.file("sim", "async-cohort.R", package = "tarvex"))

# Evaluates the objective on a list of likelihood inputs (names as the
# routine's arguments) at (beta, gamma) with link parameter r.
eval_nll <- function(a, beta, gamma, r) {
  tarvex_eval_nll_cpp(a$n_subject, a$n_beta, a$n_gamma, r, 0.1, a$tau,
                      beta, gamma, a$cov_design, a$basis_event, a$surv_time,
                      a$aux_values, a$event_indicator, a$event_weight,
                      a$quad_nodes, a$quad_weights, a$basis_quad, a$node_kernel)
}

# Vectorised reference for the objective and its gradient, written from the
# model rather than from the compiled loops: log-intensities at the event
# records minus the quadrature of the at-risk intensity.
nll_reference <- function(a, beta, gamma, r) {
  link <- function(u) {
    if (r == 0) return(exp(u))
    b <- 1 + r * u
    ifelse(b <= 0, 2.220446e-16, pmax(b, 0)^(1 / r))
  }
  dlink <- function(u) {
    if (r == 0) return(exp(u))
    b <- 1 + r * u
    ifelse(b <= 0, 0, pmax(b, 0)^(1 / r - 1))
  }
  X <- a$cov_design
  Bev <- a$basis_event
  eta <- drop(Bev %*% gamma) + drop(X %*% beta)
  ev <- a$event_indicator == 1 & a$event_weight != 0
  w <- a$event_weight[ev]
  g_ev <- link(eta[ev])
  E <- sum(ifelse(g_ev > 0, w * log(g_ev), 0))
  f <- if (r == 0) rep(1, sum(ev)) else ifelse(1 + r * eta[ev] <= 0, 0, 1 / (1 + r * eta[ev]))
  gE <- c(crossprod(X[ev, , drop = FALSE], w * f), crossprod(Bev[ev, , drop = FALSE], w * f))

  half <- a$tau / 2
  s <- (a$quad_nodes + 1) * half
  node_a <- half * a$quad_weights
  U <- outer(drop(a$basis_quad %*% gamma), drop(X %*% beta), "+")
  at_risk <- outer(s, a$surv_time, "<") & a$node_kernel != 0
  G <- ifelse(at_risk, a$node_kernel * link(U), 0)
  D <- ifelse(at_risk, a$node_kernel * dlink(U), 0) * node_a
  I <- sum(rowSums(G) * node_a)
  gI <- c(colSums(D %*% X), colSums(rowSums(D) * a$basis_quad))
  n <- a$n_subject
  list(value = -(E - I) / n, gradient = -(gE - gI) / n)
}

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

# Fits the likelihood by SLSQP on a list of likelihood inputs.
fit_nll <- function(a, r, constr_mat = matrix(0, 0, a$n_beta + a$n_gamma),
                    constr_extra = matrix(0, 0, a$n_beta + a$n_gamma),
                    maxeval = 2000L, xtol_rel = 1e-10) {
  tarvex_cpp_fit(a$n_subject, a$n_beta, a$n_gamma, r, 0.1, a$tau,
                 a$cov_design, a$basis_event, a$surv_time, a$aux_values,
                 a$event_indicator, a$event_weight, a$quad_nodes,
                 a$quad_weights, a$basis_quad, a$node_kernel,
                 constr_mat, constr_extra, maxeval, xtol_rel)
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
