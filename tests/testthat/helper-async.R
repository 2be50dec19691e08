# Fixtures and plain-R references for the asynchronous regression routines.

# Brute-force pairing: every response against every covariate observation of
# its subject's block, kept when the scaled lag is inside the closed window or
# not a number. Subjects are 0-based; blocks are 0-based and end-exclusive.
pairs_reference <- function(resp_subject, resp_time, cov_time, cov_start,
                            cov_end, bandwidth, lower, upper) {
  G <- length(cov_start)
  out <- list(j = integer(0), k = integer(0), z = numeric(0))
  for (i in seq_along(resp_time)) {
    g <- resp_subject[i]
    if (is.na(g) || g < 0 || g >= G || cov_start[g + 1] >= cov_end[g + 1]) next
    k <- seq.int(cov_start[g + 1], cov_end[g + 1] - 1L)
    z <- (resp_time[i] - cov_time[k + 1]) / bandwidth
    keep <- is.na(z) | (z >= lower & z <= upper)
    out$j <- c(out$j, rep(i - 1L, sum(keep)))
    out$k <- c(out$k, k[keep])
    out$z <- c(out$z, z[keep])
  }
  out
}

# A small cohort in the layout of the pairing routine: response and covariate
# times per subject, covariate blocks contiguous in subject order.
async_cohort <- function(n_subject, n_resp, n_cov, seed) {
  set.seed(seed)
  cov_n <- rpois(n_subject, n_cov)
  resp_n <- rpois(n_subject, n_resp)
  cov_end <- cumsum(cov_n)
  list(resp_subject = rep(seq_len(n_subject) - 1L, resp_n),
       resp_time = runif(sum(resp_n)),
       resp_value = rnorm(sum(resp_n)),
       cov_time = runif(sum(cov_n)),
       cov_start = as.integer(cov_end - cov_n),
       cov_end = as.integer(cov_end))
}

# Inverse links of the solver, by link code (anything else is the identity).
mean_fun <- function(link) {
  switch(as.character(link),
         "1" = list(mu = exp, dmu = exp),
         "2" = list(mu = plogis, dmu = function(e) plogis(e) * (1 - plogis(e))),
         list(mu = identity, dmu = function(e) rep(1, length(e))))
}

# Newton-Raphson for sum x_i (c_i - omega_i mu(x_i' beta)) = 0 written from
# the estimating equation, with the row filter; `steps` undamped steps.
newton_reference <- function(X, omega, c, link, beta, steps) {
  f <- mean_fun(link)
  use <- omega != 0 | c != 0
  X <- X[use, , drop = FALSE]; omega <- omega[use]; c <- c[use]
  for (s in seq_len(steps)) {
    eta <- drop(X %*% beta)
    g <- crossprod(X, c - omega * f$mu(eta))
    H <- crossprod(X, X * (omega * f$dmu(eta)))
    beta <- beta + drop(solve(H, g))
  }
  beta
}

# Bread and per-subject U at beta, from the same formulas.
sandwich_reference <- function(X, subject, omega, c, link, beta, K) {
  f <- mean_fun(link)
  use <- omega != 0 | c != 0
  eta <- drop(X %*% beta)
  w <- ifelse(use, omega * f$dmu(eta), 0)
  bread <- crossprod(X, X * w)
  resid <- ifelse(use, c - omega * f$mu(eta), 0)
  in_U <- use & !is.na(subject) & subject >= 0 & subject < K
  U <- matrix(0, K, ncol(X))
  if (any(in_U)) {
    S <- rowsum(X[in_U, , drop = FALSE] * resid[in_U], subject[in_U])
    U[as.integer(rownames(S)) + 1L, ] <- S
  }
  list(bread = bread, U = U)
}

# Calls the solver with the arguments by name.
solve_async <- function(X, omega, c, link, subject = seq_len(nrow(X)) - 1L,
                        n_subject = nrow(X), max_iter = 50L, tol = 1e-10,
                        beta_init = rep(0, ncol(X))) {
  async_solve_cpp(X, subject, omega, c, n_subject, link, max_iter, tol, beta_init)
}

# Evaluates `expr`, capturing both console streams; returns the value and
# what was printed.
quietly <- function(expr) {
  err <- character(0)
  out <- utils::capture.output(
    err <- utils::capture.output(value <- expr, type = "message"))
  list(value = value, printed = c(out, err))
}
