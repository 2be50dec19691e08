# Shared fixtures for the variance routines (subject scores, their mean outer
# product, the information matrix).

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

# Variance inputs for a simulated cohort: the likelihood inputs plus the
# risk-set kernel, one row per distinct follow-up time, K_h(T_g - obs_j).
variance_inputs <- function(cohort, h, q = 3, Q = 10, tau = 1,
                            kernel = epanechnikov) {
  c(likelihood_inputs(cohort, h = h, q = q, Q = Q, tau = tau, kernel = kernel),
    risk_set_kernel(cohort, h, kernel = kernel))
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

# Three records, two subjects, p = q = 1, small enough to follow by hand (see
# the test): subject 1 has one event record (x = 1, T = 1, weight 2), subject
# 2 is censored at T = 2 with records x = 0 and x = 3. One quadrature node at
# time 1 (tau = 2, node 0, weight 2), exactly the event time, with node
# weights 1, 2, 1. The risk-set kernel is a single row of ones.
variance_hand_fixture <- function() {
  list(n_subject = 2L, tau = 2,
       cov_design = matrix(c(1, 0, 3)), basis_event = matrix(1, 3, 1),
       surv_time = c(1, 2, 2), event_indicator = c(1, 0, 0),
       event_weight = c(2, 1, 1), time_index = c(0L, 0L, 0L),
       event_kernel = matrix(1, 1, 3), subject_id = c(1, 2, 2),
       quad_nodes = 0, quad_weights = 2, basis_quad = matrix(1, 1, 1),
       node_kernel = matrix(c(1, 2, 1), 1, 3))
}

# One record per subject with unit event weights and a risk-set kernel of
# ones: the setting in which the information matrix at r = 0 is the Breslow
# information of the Cox model. Times are multiples of 1/16 on [0, 2] with
# ties (events tie at 0.5 and 1.5 for the default seed), so that quadrature
# nodes can sit exactly on them (tau = 2).
cox_fixture <- function(n = 16, seed = 7) {
  set.seed(seed)
  tt <- sample(1:30, n, replace = TRUE) / 16
  st <- rbinom(n, 1, 0.7)
  X <- cbind(rnorm(n), rbinom(n, 1, 0.5))
  list(n_subject = as.integer(n), tau = 2, cov_design = X,
       basis_event = cbind(1, tt / 2), surv_time = tt,
       event_indicator = as.numeric(st), event_weight = rep(1, n),
       time_index = integer(n), event_kernel = matrix(1, 1, n),
       subject_id = as.numeric(seq_len(n)))
}

# The same inputs without quadrature: only the event terms remain.
no_nodes_of <- function(a) {
  modifyList(a, list(quad_nodes = numeric(0), quad_weights = numeric(0),
                     basis_quad = matrix(0, 0, ncol(a$basis_quad)),
                     node_kernel = matrix(0, 0, length(a$surv_time))))
}
