# Fixtures and references shared by the tests, bench/ and tools/: the calls of
# the compiled routines on a fixture list, reference computations in base R
# that the tests check the routines against and the benchmarks time them
# against, and the windowed risk-set fixtures. testthat loads it with the other
# helpers; bench/ and tools/ source it from the repository root:
#   source("tests/testthat/helper-fixtures.R")
# It needs the package's internal functions in scope (the tests run in the
# package's namespace; bench/common.R and the tools copy them out).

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

# Runs the barrier fit on a list of likelihood inputs.
barrier_fit <- function(a, r, max_newton = 50L, gap_tol = 1e-8) {
  tarvex_barrier_fit(a$n_subject, a$n_beta, a$n_gamma, r, a$tau, a$cov_design,
                     a$basis_event, a$surv_time, a$event_indicator,
                     a$event_weight, a$quad_nodes, a$quad_weights,
                     a$basis_quad, a$node_kernel, max_newton, gap_tol)
}

# Every design row the likelihood evaluates the link at: [x_i, Bev_i] for the
# event records with a non-zero weight, then [x_k, Bq_j] for each node and
# each record at risk there with a non-zero kernel entry. Positivity of
# 1 + r * row %*% theta on these rows is the domain of the power link.
term_rows <- function(a) {
  ev <- a$event_indicator == 1 & a$event_weight != 0
  node_time <- (a$quad_nodes + 1) * a$tau / 2
  keep <- outer(node_time, a$surv_time, "<") & a$node_kernel != 0
  at <- which(keep, arr.ind = TRUE)            # column 1 node, column 2 record
  at <- at[order(at[, 1], at[, 2]), , drop = FALSE]
  rbind(cbind(a$cov_design[ev, , drop = FALSE], a$basis_event[ev, , drop = FALSE]),
        cbind(a$cov_design[at[, 2], , drop = FALSE], a$basis_quad[at[, 1], , drop = FALSE]))
}

locf <- function(a, beta, gamma, r, eval_subjects) {
  locf_nll_cpp_r(a$cumhaz_basis, a$cumhaz_weight, a$cumhaz_record,
                 a$cumhaz_subject, a$event_basis, a$event_record,
                 a$event_status, a$n_subject, a$cov_design, beta, gamma, r,
                 eval_subjects)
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

# Calls the three routines on a list of inputs named as their arguments.
var_scores <- function(a, beta, gamma, r) {
  calc_scores(beta, gamma, r, a$tau, a$cov_design, a$surv_time,
              a$event_indicator, a$event_weight, a$time_index, a$event_kernel,
              a$subject_id, a$basis_event, a$quad_nodes, a$quad_weights,
              a$basis_quad, a$node_kernel, a$n_subject)
}
var_B <- function(a, beta, gamma, r) {
  calc_B(beta, gamma, r, a$tau, a$cov_design, a$surv_time,
         a$event_indicator, a$event_weight, a$time_index, a$event_kernel,
         a$subject_id, a$basis_event, a$quad_nodes, a$quad_weights,
         a$basis_quad, a$node_kernel, a$n_subject)
}
var_A <- function(a, beta, gamma, r) {
  calc_A(beta, gamma, r, a$cov_design, a$surv_time, a$event_indicator,
         a$event_weight, a$time_index, a$event_kernel, a$basis_event,
         a$n_subject)
}

# Vectorised reference for the three matrices, written from the formulas as
# whole-matrix algebra (risk sets as 0/1 masks, means as matrix products)
# rather than from the compiled loops. `block` bounds the number of event
# records handled at once, which keeps memory modest on large inputs.
variance_reference <- function(a, beta, gamma, r, block = 500L) {
  pw <- function(u, k) {
    if (r == 0) return(exp(u))
    b <- 1 + r * u
    out <- b^(1 / r - k)
    out[!is.na(b) & b <= 0] <- 0
    out
  }
  rho <- function(u) pw(u, 2)
  dlink <- function(u) pw(u, 1)
  eps <- function(u) {
    if (r == 0) return(rep(1, length(u)))
    b <- 1 + r * u
    ifelse(!is.na(b) & b <= 0, 0, 1 / b)
  }
  X <- a$cov_design
  p <- ncol(X)
  N <- length(a$surv_time)
  tt <- a$surv_time
  n <- a$n_subject
  Zg <- drop(a$basis_event %*% gamma)
  Xb <- drop(X %*% beta)
  sid <- sign(a$subject_id) * floor(abs(a$subject_id) + 0.5)
  sid[is.na(sid) | sid < 1 | sid > n] <- NA
  # Weighted sum over a 0/1 mask without letting NaN or Inf outside the mask in.
  masked <- function(w, keep) { w[!keep] <- 0; w }

  # Event terms and information, over the scored event records in blocks.
  U_ev <- matrix(0, n, p)
  A <- matrix(0, p, p)
  ev_A <- which(a$event_indicator == 1 & a$event_weight != 0)
  for (blk in split(ev_A, ceiling(seq_along(ev_A) / block))) {
    E <- a$event_kernel[a$time_index[blk] + 1L, seq_len(N), drop = FALSE]
    keep <- outer(tt[blk], tt, "<=") & E != 0
    C <- masked(E * rho(outer(Zg[blk], Xb, "+")), keep)
    W <- rowSums(C)
    M <- (C %*% X) / W
    on <- is.na(W) | W != 0
    if (!any(on)) next
    blk <- blk[on]; C <- C[on, , drop = FALSE]; W <- W[on]; M <- M[on, , drop = FALSE]
    f <- eps(Zg[blk] + Xb[blk])
    w <- a$event_weight[blk]
    # A: sum_i w h / W_i sum_j C_ij x_j x_j' - sum_i w h m_i m_i'
    wh <- w * f^2
    A <- A + crossprod(X, X * colSums(C * (wh / W))) - crossprod(M, M * wh)
    s <- !is.na(sid[blk])
    if (any(s)) {
      T_ev <- (M[s, , drop = FALSE] - X[blk[s], , drop = FALSE]) * (f[s] * w[s])
      U_ev <- U_ev + rowsum_full(T_ev, sid[blk[s]], n)
    }
  }

  # Cumulative terms, all nodes at once.
  U_cum <- matrix(0, n, p)
  Q <- length(a$quad_nodes)
  if (Q > 0) {
    s_q <- (a$quad_nodes + 1) * (a$tau * 0.5)
    zeta <- drop(a$basis_quad %*% gamma)
    node_a <- a$tau * 0.5 * a$quad_weights
    K <- a$node_kernel[, seq_len(N), drop = FALSE]
    U <- outer(zeta, Xb, "+")
    keep <- outer(s_q, tt, "<=") & K != 0
    Cn <- masked(K * rho(U), keep)
    Wn <- rowSums(Cn)
    on <- is.na(Wn) | Wn != 0
    Mn <- (Cn %*% X) / Wn
    valid <- !is.na(sid)
    D <- masked(K * dlink(U), keep & outer(on, valid, "&")) * ifelse(on, node_a, 0)
    Mn[!on, ] <- 0
    # per record j: sum_q D_qj (m_q - x_j)
    per_rec <- crossprod(D, Mn) - X * colSums(D)
    U_cum <- rowsum_full(per_rec[valid, , drop = FALSE], sid[valid], n)
  }
  S <- U_ev - U_cum
  list(scores = S, B = crossprod(S) / n, A = A / n)
}

# rowsum() over groups 1..n, with a row of zeros for empty groups.
rowsum_full <- function(x, g, n) {
  out <- matrix(0, n, ncol(x))
  if (length(g)) {
    rs <- rowsum(x, g)
    out[as.integer(rownames(rs)), ] <- rs
  }
  out
}

# Fixtures for the windowed risk-set sums: a cohort whose times lie on a
# grid, by default dyadic (steps of 1/16), so that with a power-of-2 bandwidth many visits sit exactly at
# the kernel's support edge (|u| = 1 in floating point) and follow-up times
# tie; a few subjects have a single visit. The same table carries the dense
# routines' inputs (kernel rows from R's kernel_weight()) and the visit times
# the windowed engine takes instead.
window_table <- function(kernel, one_sided, h = 0.25, scale = 1, n = 40, seed = 1,
                         q = 3, Q = 12, grid = 16) {
  set.seed(seed)
  visits <- sample(1:4, n, replace = TRUE)
  visits[1:4] <- 1L
  subject <- rep(seq_len(n), visits)
  N <- length(subject)
  T_s <- sample((grid / 4):grid, n, replace = TRUE) / grid
  status <- rbinom(n, 1, 0.7)
  surv <- T_s[subject] * scale
  obs <- floor(runif(N) * T_s[subject] * grid) / grid * scale
  kern <- kernel_spec(kernel, h * scale, one_sided)
  event_times <- sort(unique(surv[status[subject] == 1]))
  time_index <- match(surv, event_times) - 1L
  time_index[is.na(time_index)] <- 0L
  tau <- scale
  quad <- quadrature_rule(Q, tau)
  list(cov_design = matrix(rnorm(2 * N), N, 2), surv_time = surv,
       event_indicator = status[subject], event_weight = kernel_weight(kern, surv - obs),
       obs_time = obs, bandwidth = h * scale, kernel = kernel, one_sided = one_sided,
       time_index = time_index,
       event_kernel = kernel_weight(kern, outer(event_times, obs, "-")),
       subject_id = as.numeric(subject), n_subject = n, tau = tau,
       quad_nodes = quad$nodes, quad_weights = quad$weights,
       node_kernel = kernel_weight(kern, outer(quad$time, obs, "-")),
       basis_event = bernstein_basis(surv, q, tau),
       basis_quad = bernstein_basis(quad$time, q, tau))
}

# The five pieces from the dense routines and from the routines of a fit
# with the windowed engine; additive = FALSE leaves out the additive estimator
# (whose linear system is singular when the bandwidth is below the
# quadrature nodes' spacing); visit_order is handed to the windowed ones.
window_pieces <- function(t, beta, gamma, r, dense, additive = TRUE, visit_order = NULL) {
  if (dense) {
    ee <- kee_cox_estequ(beta, t$cov_design, t$surv_time, t$event_indicator,
                         t$event_weight, t$time_index, t$event_kernel, t$n_subject)
    var <- kee_cox_var(beta, t$cov_design, t$surv_time, t$event_indicator,
                       t$event_weight, t$time_index, t$event_kernel, t$subject_id,
                       t$n_subject)
    add <- if (additive) kee_additive_est(t$cov_design, t$surv_time, t$event_indicator,
                            t$event_weight, t$time_index, t$event_kernel,
                            t$node_kernel, t$tau, t$subject_id, t$quad_nodes,
                            t$quad_weights, t$n_subject)
    scores <- calc_scores(beta, gamma, r, t$tau, t$cov_design, t$surv_time,
                          t$event_indicator, t$event_weight, t$time_index,
                          t$event_kernel, t$subject_id, t$basis_event, t$quad_nodes,
                          t$quad_weights, t$basis_quad, t$node_kernel, t$n_subject)
    A <- calc_A(beta, gamma, r, t$cov_design, t$surv_time, t$event_indicator,
                t$event_weight, t$time_index, t$event_kernel, t$basis_event,
                t$n_subject)
  } else {
    rec <- windowed_arguments(t)
    cox <- do.call(cox_fit_cpp, c(rec, list(beta_start = beta, max_iter = 0L, tol = 1,
                                            visit_order = visit_order)))
    ee <- cox$estequ
    var <- cox[c("W", "Sigma", "U")]
    add <- if (additive) do.call(additive_fit_cpp, c(rec, list(
      quad_nodes = t$quad_nodes, quad_weights = t$quad_weights, tau = t$tau,
      visit_order = visit_order)))[c("est", "A_est", "B_est", "Sigma_est")]
    sv <- do.call(sieve_variance_cpp, c(rec, list(
      beta = beta, gamma = gamma, r = r, basis_event = t$basis_event,
      quad_nodes = t$quad_nodes, quad_weights = t$quad_weights, tau = t$tau,
      basis_quad = t$basis_quad,
      node_pairs = dense_node_pairs(t$node_kernel, t$quad_nodes, t$tau, t$surv_time),
      visit_order = visit_order)))
    scores <- sv$scores
    A <- sv$A
  }
  list(estequ = ee, cox_var = var, additive = add, scores = scores, A = A)
}

# The record table of `t` as the routines of a fit take it, windowed engine.
windowed_arguments <- function(t, ...) {
  modifyList(list(cov_design = t$cov_design, surv_time = t$surv_time,
                  event_indicator = t$event_indicator, event_weight = t$event_weight,
                  obs_time = t$obs_time, subject = as.integer(t$subject_id) - 1L,
                  n_subject = t$n_subject, bandwidth = t$bandwidth, kernel = t$kernel,
                  one_sided = t$one_sided, engine = "windowed"), list(...))
}
