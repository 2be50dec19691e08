# Fixtures and independent references for the carried-forward likelihood and
# the bandwidth cross-validation.

source(system.file("sim", "async-cohort.R", package = "tarvex"))

# The carried-forward loss written from its formula: the mean over the listed
# subjects of -(status log g(eta at follow-up) - sum of w g(eta) over the
# subject's integration points), covariates taken from the carried-forward
# records. Subjects and records are 0-based, as the routine takes them.
locf_reference <- function(a, beta, gamma, r, eval_subjects) {
  link <- function(u) {
    if (r == 0) return(exp(u))
    b <- 1 + r * u
    ifelse(b <= 0, 2.220446e-16, pmax(b, 0)^(1 / r))
  }
  X <- a$cov_design
  cumhaz <- numeric(a$n_subject)
  if (nrow(a$cumhaz_basis) > 0) {
    eta <- drop(a$cumhaz_basis %*% gamma) +
      drop(X[a$cumhaz_record + 1, , drop = FALSE] %*% beta)
    for (l in seq_along(eta)) {
      s <- a$cumhaz_subject[l] + 1
      cumhaz[s] <- cumhaz[s] + a$cumhaz_weight[l] * link(eta[l])
    }
  }
  eta_ev <- drop(a$event_basis %*% gamma) +
    drop(X[a$event_record + 1, , drop = FALSE] %*% beta)
  s <- eval_subjects + 1
  -mean(a$event_status[s] * log(link(eta_ev[s])) - cumhaz[s])
}

locf <- function(a, beta, gamma, r, eval_subjects) {
  locf_nll_cpp_r(a$cumhaz_basis, a$cumhaz_weight, a$cumhaz_record,
                 a$cumhaz_subject, a$event_basis, a$event_record,
                 a$event_status, a$n_subject, a$cov_design, beta, gamma, r,
                 eval_subjects)
}

# Two subjects, three covariate records, one covariate and a two-term sieve:
# subject 0 has records 0 and 1 and two integration points (carrying records 0
# and 1 forward), subject 1 has record 2 and one point. Small enough to follow
# by hand.
locf_fixture <- function() {
  list(cumhaz_basis = matrix(c(1, 1, 1, 0, 0.5, 1), 3, 2),
       cumhaz_weight = c(0.5, 0.25, 2),
       cumhaz_record = c(0, 1, 2), cumhaz_subject = c(0, 0, 1),
       event_basis = matrix(c(1, 1, 0.5, 1), 2, 2),
       event_record = c(1, 2), event_status = c(1, 0), n_subject = 2L,
       cov_design = matrix(c(0.5, -1, 2), 3, 1))
}

# Arguments of tarvex_cv_cpp (named as its parameters) for a simulated cohort
# of n subjects in n_folds folds; subjects numbered 0 and n_folds + 1 are
# never held out.
cv_fixture <- function(n = 18, n_folds = 3L, q = 3L, Q = 8L, tau = 1, seed = 7,
                       r = 0, bandwidths = c(0.4, 0.8)) {
  cohort <- simulate_async_cohort(n, tau = tau, seed = seed)
  gl <- gauss_legendre(Q)
  X <- unname(as.matrix(cohort[grep("^z", names(cohort))]))
  c(list(n_beta = ncol(X), n_gamma = q, r = r, tau = tau,
         bandwidths = bandwidths, n_folds = n_folds,
         subject_fold = rep_len(0:(n_folds + 1), n),
         record_subject = cohort$subject - 1, cov_design = X,
         basis_event = bernstein_basis(cohort$surv_time, q, tau),
         surv_time = cohort$surv_time, obs_time = cohort$obs_time,
         event_indicator = cohort$status,
         quad_nodes = gl$nodes, quad_weights = gl$weights,
         basis_quad = bernstein_basis((gl$nodes + 1) * tau / 2, q, tau),
         quad_times = (gl$nodes + 1) * tau / 2),
    carried_forward_inputs(cohort, q, tau),
    list(maxeval = 300L, xtol_rel = 1e-7, quiet = TRUE, weight = epanechnikov,
         kernel_support = c(-1, 1), one_sided = FALSE))
}

run_cv <- function(a) do.call(tarvex_cv_cpp, a)

# Constraint rows of one fold, built in R from the support rules: an event or
# (node, record) term is dropped only when its scaled lag lies outside the
# support and its kernel value is exactly 0; one-sided kernels drop lags <= 0;
# the integral has only records followed beyond the node time.
reference_constraints <- function(a, h, event_weight, node_kernel, train) {
  lo <- a$kernel_support[1]
  hi <- a$kernel_support[2]
  inside <- function(u) !is.na(u) & lo <= u & u <= hi
  is_zero <- function(x) !is.na(x) & x == 0
  positive <- function(x) !is.na(x) & x > 0
  d <- a$surv_time - a$obs_time
  ev <- !(!inside(d / h) & is_zero(event_weight)) & (!a$one_sided | positive(d))
  L <- outer(a$quad_times, a$obs_time, "-")
  keep <- positive(outer(a$quad_times, a$surv_time, function(s, T) T - s)) &
    !(!inside(L / h) & is_zero(node_kernel)) & (!a$one_sided | positive(L))
  keep[, !train] <- FALSE
  pairs <- which(t(keep), arr.ind = TRUE)  # ordered by node, then record
  k <- pairs[, 1]
  j <- pairs[, 2]
  list(event = cbind(a$cov_design, a$basis_event)[ev & train, , drop = FALSE],
       pair = cbind(a$cov_design[k, , drop = FALSE], a$basis_quad[j, , drop = FALSE]))
}

# Cross-validation recomputed in R: kernel inputs from the kernel, one
# tarvex_cpp_fit per fold on its training records and locf_nll_cpp_r on its
# held-out subjects. Returns the 2 x B matrix and the fold losses.
cv_reference <- function(a) {
  K <- a$n_folds
  p <- a$n_beta
  q <- a$n_gamma
  none <- matrix(0, 0, p + q)
  losses <- sapply(a$bandwidths, function(h) {
    d <- a$surv_time - a$obs_time
    L <- outer(a$quad_times, a$obs_time, "-")
    ew <- a$weight(d / h) / h
    nk <- a$weight(L / h) / h
    if (a$one_sided) {
      ew <- ew * (d > 0)
      nk <- nk * (L > 0)
    }
    vapply(seq_len(K), function(j) {
      train <- a$subject_fold[a$record_subject + 1] != j
      tr <- which(train)
      if (!length(tr)) return(Inf)
      cons <- if (a$r != 0) reference_constraints(a, h, ew, nk, train)
              else list(event = none, pair = none)
      fit <- tarvex_cpp_fit(
        length(unique(a$record_subject[tr])), p, q, a$r, h, a$tau,
        a$cov_design[tr, , drop = FALSE], a$basis_event[tr, , drop = FALSE],
        a$surv_time[tr], a$obs_time[tr], a$event_indicator[tr], ew[tr],
        a$quad_nodes, a$quad_weights, a$basis_quad, nk[, tr, drop = FALSE],
        cons$event, cons$pair, a$maxeval, a$xtol_rel)
      if (fit$status < 0) return(Inf)
      v <- locf(a, fit$solution[seq_len(p)], fit$solution[p + seq_len(q)], a$r,
                which(a$subject_fold == j) - 1)
      if (is.finite(v)) v else Inf
    }, 0)
  })
  losses <- matrix(losses, nrow = K)
  se <- if (K == 1) rep(0, ncol(losses)) else apply(losses, 2, sd) / sqrt(K)
  list(result = unname(rbind(colMeans(losses), se)), losses = losses)
}

# Three subjects with one record each for probing the support rules through
# the constraint rows (r = 1, h = 1, one fold holding out subject 0). The
# quadrature uses node times 0.25 and 0.5; quad_times adds 0.75, for which
# basis_quad has no row, so a training (node, record) pair at 0.75 makes
# building its constraint row fail with "Mat::row(): index out of bounds".
# Records 0 and 1 end before 0.75; record 2, the probe, is set by the caller.
probe_fixture <- function(surv, obs) {
  list(n_beta = 1L, n_gamma = 1L, r = 1, tau = 1, bandwidths = 1, n_folds = 1L,
       subject_fold = c(1, 0, 0), record_subject = c(0, 1, 2),
       cov_design = matrix(c(0.2, -0.1, 0.3)), basis_event = matrix(1, 3, 1),
       surv_time = c(0.375, 0.625, surv), obs_time = c(0.125, 0.375, obs),
       event_indicator = c(1, 0, 1), quad_nodes = c(-0.5, 0), quad_weights = c(1, 1),
       basis_quad = matrix(1, 2, 1), quad_times = c(0.25, 0.5, 0.75),
       cumhaz_basis = matrix(0, 0, 1), cumhaz_weight = numeric(0),
       cumhaz_record = numeric(0), cumhaz_subject = numeric(0),
       event_basis = matrix(1, 3, 1), event_record = 0:2, event_status = c(1, 0, 1),
       n_subject = 3L, maxeval = 50L, xtol_rel = 1e-6, quiet = TRUE,
       weight = epanechnikov, kernel_support = c(-1, 1), one_sided = FALSE)
}
