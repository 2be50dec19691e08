# Fixtures and vectorised references for the hazard-model estimating
# equations, written from the formulas (risk sets as at-risk masks, sums as
# matrix products) rather than from the compiled loops.

# Subject numbers rounded half away from zero.
round_half_away <- function(x) sign(x) * floor(abs(x) + 0.5)

# Kernel weights of the risk set of every event record, as a matrix with one
# row per event: K(g_i, j) where T_j >= T_i, and exactly 0 elsewhere (so a
# NaN kernel entry outside the risk set does not leak in).
risk_set_weights <- function(tab, ev) {
  at_risk <- outer(tab$surv_time[ev], tab$surv_time, "<=")
  at_risk[is.na(at_risk)] <- FALSE
  Kg <- tab$event_kernel[tab$time_index[ev] + 1, , drop = FALSE]
  ifelse(at_risk, Kg, 0)
}

# Estimating function, information, scores and their outer product of the
# Cox model. `risk` = FALSE drops the relative risk (the additive model's b).
cox_reference <- function(tab, beta, risk = TRUE) {
  X <- tab$cov_design
  n <- tab$n_subject
  p <- ncol(X)
  e <- if (risk) drop(exp(X %*% beta)) else rep(1, nrow(X))
  ev <- which(tab$event_indicator == 1 & tab$event_weight != 0)
  Kw <- risk_set_weights(tab, ev) * rep(e, each = length(ev))
  S0 <- rowSums(Kw)
  S1 <- Kw %*% X
  w <- tab$event_weight[ev]
  counted <- S0 != 0
  zbar <- S1 / ifelse(counted, S0, 1)
  zbar[!counted, ] <- 0
  ee <- colSums(w * (X[ev, , drop = FALSE] - zbar)) / n
  info <- matrix(0, p, p)
  U <- matrix(0, n, p)
  s <- round_half_away(tab$subject_id[ev])
  for (m in which(counted)) {
    V <- crossprod(X, Kw[m, ] * X) / S0[m] - tcrossprod(zbar[m, ])
    info <- info + w[m] * V
    if (!is.na(s[m]) && s[m] >= 1 && s[m] <= n)
      U[s[m], ] <- U[s[m], ] + w[m] * (X[ev[m], ] - zbar[m, ])
  }
  list(ee = ee, W = info / n, Sigma = crossprod(U) / n^2, U = U)
}

# A, b and the per-subject pieces of the additive hazards estimator.
additive_reference <- function(tab) {
  X <- tab$cov_design
  n <- tab$n_subject
  p <- ncol(X)
  s <- round_half_away(tab$subject_id)
  valid <- !is.na(s) & s >= 1 & s <= n
  half <- tab$tau * 0.5
  t_q <- (1 + tab$quad_nodes) * half
  c_q <- tab$quad_weights * half
  M <- replicate(n, matrix(0, p, p), simplify = FALSE)
  for (q in seq_along(t_q)) {
    a <- ifelse(tab$surv_time >= t_q[q] & !is.na(tab$surv_time),
                tab$node_kernel[q, ], 0)
    if (sum(a) == 0) next
    zbar <- colSums(a * X) / sum(a)
    for (k in which(a != 0 & valid))
      M[[s[k]]] <- M[[s[k]]] + (a[k] * c_q[q]) * tcrossprod(X[k, ] - zbar, X[k, ])
  }
  b_side <- cox_reference(tab, rep(0, p), risk = FALSE)
  U <- b_side$U
  A <- Reduce(`+`, M, matrix(0, p, p)) / n
  b <- colSums(U) / n
  est <- solve(A, b)
  R <- vapply(seq_len(n), function(j) U[j, ] - drop(M[[j]] %*% est), numeric(p))
  list(est = est, A = A, b = b, Sigma = tcrossprod(matrix(R, p)) / n^2)
}

# Calls of the three routines on a table (names as the routines' arguments).
cox_ee <- function(tab, beta) {
  kee_cox_estequ(beta, tab$cov_design, tab$surv_time, tab$event_indicator,
                 tab$event_weight, tab$time_index, tab$event_kernel, tab$n_subject)
}
cox_var <- function(tab, beta) {
  kee_cox_var(beta, tab$cov_design, tab$surv_time, tab$event_indicator,
              tab$event_weight, tab$time_index, tab$event_kernel, tab$subject_id,
              tab$n_subject)
}
additive_est <- function(tab) {
  kee_additive_est(tab$cov_design, tab$surv_time, tab$event_indicator,
                   tab$event_weight, tab$time_index, tab$event_kernel,
                   tab$node_kernel, tab$tau, tab$subject_id, tab$quad_nodes,
                   tab$quad_weights, tab$n_subject)
}

# One record per subject, unit event weights and unit kernels: the setting in
# which the Cox pieces reduce to the Breslow partial likelihood. Times are
# rounded so that ties occur. Kernel rows follow the order of the times.
synchronous_table <- function(n = 80, p = 2, seed = 3, Q = 20) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  time <- round(rexp(n, exp(0.5 * X[, 1])), 1) + 0.1
  gl <- gauss_legendre(Q)
  list(cov_design = X, surv_time = time, event_indicator = rbinom(n, 1, 0.7),
       event_weight = rep(1, n), time_index = as.integer(rank(time, ties.method = "min") - 1),
       event_kernel = matrix(1, n, n), subject_id = seq_len(n), n_subject = n,
       tau = max(time), quad_nodes = gl$nodes, quad_weights = gl$weights,
       node_kernel = matrix(1, Q, n))
}

# Several records per subject from the simulated cohort, with Epanechnikov
# kernels of the lag between the time in question and the visit time: one
# kernel row per subject for its follow-up time.
async_table <- function(n = 40, h = 0.3, Q = 15, seed = 5) {
  cohort <- simulate_async_cohort(n, beta = c(0.5, -0.5), seed = seed)
  subj_time <- tapply(cohort$surv_time, cohort$subject, `[`, 1)
  gl <- gauss_legendre(Q)
  node_time <- (gl$nodes + 1) / 2
  list(cov_design = unname(as.matrix(cohort[c("z1", "z2")])),
       surv_time = cohort$surv_time, event_indicator = cohort$status,
       event_weight = epanechnikov((cohort$surv_time - cohort$obs_time) / h) / h,
       time_index = as.integer(cohort$subject - 1),
       event_kernel = epanechnikov(outer(subj_time, cohort$obs_time, "-") / h) / h,
       subject_id = cohort$subject, n_subject = n, tau = 1,
       quad_nodes = gl$nodes, quad_weights = gl$weights,
       node_kernel = epanechnikov(outer(node_time, cohort$obs_time, "-") / h) / h)
}
