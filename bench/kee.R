# The kernel-weighted estimating equations of the hazard models.
#
# 1. kee_cox_var on 2,000 subjects x 5 records, p = 3, Epanechnikov kernels:
#    with the reuse of a subject's risk set across its records, without it
#    (the same records interleaved across subjects, so no two consecutive
#    event records share a risk set; the same work as scanning every record),
#    and a vectorised base-R computation of the same pieces.
# 2. kee_cox_estequ on the synchronous special case (2,000 subjects, one
#    record each, unit kernels in a dense 2,000 x 2,000 matrix) against
#    survival::coxph's score and information at beta (init = beta,
#    iter.max = 0) and a vectorised base-R computation.
# 3. kee_additive_est on the data of 1 with 30 quadrature nodes, against a
#    vectorised base-R computation.
source("bench/common.R")
suppressPackageStartupMessages(library(survival))

set.seed(21)
n <- 2000; per <- 5; N <- n * per; p <- 3; h <- 0.1
subject <- rep(seq_len(n), each = per)
T_s <- round(runif(n, 0.2, 1), 3)
status_s <- rbinom(n, 1, 0.6)
obs <- runif(N) * T_s[subject]
times <- sort(unique(T_s))          # one kernel row per distinct follow-up time
X <- matrix(rnorm(N * p), N, p)
tab <- list(cov_design = X, surv_time = T_s[subject],
            event_indicator = status_s[subject],
            event_weight = epanechnikov((T_s[subject] - obs) / h) / h,
            time_index = match(T_s[subject], times) - 1L,
            event_kernel = epanechnikov(outer(times, obs, "-") / h) / h,
            subject_id = subject, n_subject = n)
beta <- c(0.3, -0.2, 0.1)

var_call <- function(t) {
  kee_cox_var(beta, t$cov_design, t$surv_time, t$event_indicator, t$event_weight,
              t$time_index, t$event_kernel, t$subject_id, t$n_subject)
}

# The same records, first records of all subjects, then all second records...
interleave <- order(rep(seq_len(per), n), subject)
tab_interleaved <- tab
for (a in c("cov_design", "surv_time", "event_indicator", "event_weight",
            "time_index", "subject_id"))
  tab_interleaved[[a]] <- if (is.matrix(tab[[a]])) tab[[a]][interleave, ] else tab[[a]][interleave]
tab_interleaved$event_kernel <- tab$event_kernel[, interleave]

# Vectorised base R: risk-set weights of the event records as one matrix (one
# row per distinct (time, row) key with `reuse`, else one per event record),
# the sums as matrix products.
base_cox_var <- function(t, beta, reuse = TRUE) {
  ev <- which(t$event_indicator == 1 & t$event_weight != 0)
  key <- if (reuse) paste(t$surv_time[ev], t$time_index[ev]) else as.character(ev)
  first <- ev[!duplicated(key)]
  of <- match(key, key[!duplicated(key)])
  e <- drop(exp(t$cov_design %*% beta))
  Kw <- t$event_kernel[t$time_index[first] + 1, , drop = FALSE] *
    outer(t$surv_time[first], t$surv_time, "<=")
  Kw <- Kw * rep(e, each = nrow(Kw))
  Z <- t$cov_design
  pairs <- which(upper.tri(diag(ncol(Z)), diag = TRUE), arr.ind = TRUE)
  ZZ <- Z[, pairs[, 1]] * Z[, pairs[, 2]]
  S0 <- rowSums(Kw)[of]
  zbar <- (Kw %*% Z)[of, ] / S0
  V <- (Kw %*% ZZ)[of, ] / S0 - zbar[, pairs[, 1]] * zbar[, pairs[, 2]]
  w <- t$event_weight[ev]
  Wp <- colSums(w * V) / t$n_subject
  W <- matrix(0, ncol(Z), ncol(Z))
  W[pairs] <- Wp
  W[pairs[, 2:1]] <- Wp
  U <- matrix(0, t$n_subject, ncol(Z))
  sc <- rowsum(w * (Z[ev, ] - zbar), t$subject_id[ev])
  U[as.integer(rownames(sc)), ] <- sc
  list(W = W, Sigma = crossprod(U) / t$n_subject^2, U = U)
}

stopifnot(all.equal(var_call(tab), base_cox_var(tab, beta), tolerance = 1e-10),
          all.equal(var_call(tab), base_cox_var(tab, beta, reuse = FALSE), tolerance = 1e-10),
          all.equal(var_call(tab_interleaved)$W, var_call(tab)$W, tolerance = 1e-12))
n_scans <- c(reuse = length(unique(paste(tab$surv_time, tab$time_index)[
                 tab$event_indicator == 1 & tab$event_weight != 0])),
             none = sum(tab$event_indicator == 1 & tab$event_weight != 0))
m_var <- bench::mark(with_reuse = var_call(tab), without_reuse = var_call(tab_interleaved),
                     base_r = base_cox_var(tab, beta),
                     base_r_per_record = base_cox_var(tab, beta, reuse = FALSE),
                     check = FALSE, min_iterations = 10, filter_gc = FALSE)
t_reuse <- median_s(m_var, 1); t_noreuse <- median_s(m_var, 2); t_base <- median_s(m_var, 3)
t_base_rec <- median_s(m_var, 4)

# --- synchronous special case
set.seed(22)
ns <- 2000
sync <- list(cov_design = matrix(rnorm(ns * p), ns, p), surv_time = rexp(ns),
             event_indicator = rbinom(ns, 1, 0.6), event_weight = rep(1, ns),
             event_kernel = matrix(1, ns, ns), n_subject = ns)
sync$time_index <- as.integer(rank(sync$surv_time, ties.method = "min") - 1)
sync_record_rows <- modifyList(sync, list(time_index = seq_len(ns) - 1L))
ee_call <- function(t) {
  kee_cox_estequ(beta, t$cov_design, t$surv_time, t$event_indicator, t$event_weight,
                 t$time_index, t$event_kernel, t$n_subject)
}
y <- Surv(sync$surv_time, sync$event_indicator)
Xs <- sync$cov_design
cox_at_beta <- function() suppressWarnings(coxph(y ~ Xs, init = beta, iter.max = 0, ties = "breslow"))
base_ee <- function(t) {
  ev <- which(t$event_indicator == 1 & t$event_weight != 0)
  e <- drop(exp(t$cov_design %*% beta))
  Kw <- t$event_kernel[t$time_index[ev] + 1, , drop = FALSE] *
    outer(t$surv_time[ev], t$surv_time, "<=") * rep(e, each = length(ev))
  S0 <- rowSums(Kw)
  zbar <- (Kw %*% t$cov_design) / ifelse(S0 != 0, S0, 1)
  colSums(t$event_weight[ev] * (t$cov_design[ev, ] - zbar)) / t$n_subject
}
score <- colSums(coxph.detail(cox_at_beta())$score)
stopifnot(all.equal(ns * drop(ee_call(sync)), unname(score), tolerance = 1e-12),
          all.equal(drop(ee_call(sync)), base_ee(sync), tolerance = 1e-12))
m_ee <- bench::mark(kee_rows_by_time = ee_call(sync),
                    kee_rows_by_record = ee_call(sync_record_rows),
                    coxph = cox_at_beta(), base_r = base_ee(sync),
                    check = FALSE, min_iterations = 30, filter_gc = FALSE)
t_ee <- median_s(m_ee, 1); t_ee_rec <- median_s(m_ee, 2)
t_cox <- median_s(m_ee, 3); t_ee_base <- median_s(m_ee, 4)

# --- additive hazards estimator
Q <- 30
gl <- gauss_legendre(Q)
node_time <- (gl$nodes + 1) / 2
add <- c(tab, list(tau = 1, quad_nodes = gl$nodes, quad_weights = gl$weights,
                   node_kernel = epanechnikov(outer(node_time, obs, "-") / h) / h))
add_call <- function(t) {
  kee_additive_est(t$cov_design, t$surv_time, t$event_indicator, t$event_weight,
                   t$time_index, t$event_kernel, t$node_kernel, t$tau, t$subject_id,
                   t$quad_nodes, t$quad_weights, t$n_subject)
}
base_additive <- function(t) {
  Z <- t$cov_design
  n <- t$n_subject
  t_q <- (1 + t$quad_nodes) * t$tau / 2
  c_q <- t$quad_weights * t$tau / 2
  a <- t$node_kernel * outer(t_q, t$surv_time, "<=")            # Q x N
  zbar <- (a %*% Z) / rowSums(a)                                 # Q x p
  centred_w <- a * c_q                                           # Q x N
  # row r of M_s: sum_q sum_{k in s} a c (Z_kr - zbar_qr) Z_k^T
  sub <- t$subject_id
  M <- lapply(seq_len(ncol(Z)), function(r) {
    d <- rep(1, nrow(a)) %o% Z[, r] - zbar[, r]                  # Q x N centred column r
    rowsum(colSums(centred_w * d) * Z, sub)                      # subjects x p: row r of M_s
  })
  A <- t(vapply(M, colSums, numeric(ncol(Z)))) / n
  Ub <- matrix(0, n, ncol(Z))
  ev <- which(t$event_indicator == 1 & t$event_weight != 0)
  Kw <- t$event_kernel[t$time_index[ev] + 1, , drop = FALSE] * outer(t$surv_time[ev], t$surv_time, "<=")
  zb <- (Kw %*% Z) / rowSums(Kw)
  sc <- rowsum(t$event_weight[ev] * (Z[ev, ] - zb), sub[ev])
  Ub[as.integer(rownames(sc)), ] <- sc
  b <- colSums(Ub) / n
  est <- solve(A, b)
  Mest <- vapply(M, function(Mr) drop(Mr %*% est), numeric(n))     # n x p: M_s est
  R <- Ub - Mest
  list(est = est, A = A, b = b, Sigma = crossprod(R) / n^2)
}
fit <- add_call(add)
ref <- base_additive(add)
stopifnot(all.equal(fit$A_est, ref$A, tolerance = 1e-10),
          all.equal(drop(fit$est), ref$est, tolerance = 1e-10),
          all.equal(fit$Sigma_est, ref$Sigma, tolerance = 1e-10))
m_add <- bench::mark(kee = add_call(add), base_r = base_additive(add),
                     check = FALSE, min_iterations = 10, filter_gc = FALSE)
t_add <- median_s(m_add, 1); t_add_base <- median_s(m_add, 2)

zero_share <- mean(tab$event_kernel == 0)
load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
write_section("kee", "Kernel-weighted estimating equations for hazard models", c(
  sprintf(paste("Cox variance and additive estimator: %d subjects x %d records, p = %d,",
                "Epanechnikov kernels (h = %.1f, %.0f%% of event-kernel entries zero),",
                "%d x %d event kernel (one row per distinct follow-up time)."),
          n, per, p, h, 100 * zero_share, nrow(tab$event_kernel), N),
  sprintf("Risk-set scans: %d with reuse, %d without.", n_scans[["reuse"]], n_scans[["none"]]),
  "",
  "| routine | median | ratio |", "|---|---|---|",
  sprintf("| kee_cox_var, reuse of a subject's risk set | %s | %.1fx faster than without reuse, %.0fx faster than base R |",
          fmt_time(t_reuse), t_noreuse / t_reuse, t_base / t_reuse),
  sprintf("| kee_cox_var, records interleaved (no reuse) | %s | 1x |", fmt_time(t_noreuse)),
  sprintf("| base R, same pieces (vectorised, with reuse) | %s | |", fmt_time(t_base)),
  sprintf("| base R, same pieces (vectorised, one risk set per event record) | %s | kee_cox_var %.0fx faster |",
          fmt_time(t_base_rec), t_base_rec / t_reuse),
  sprintf("| kee_additive_est, Q = %d | %s | %.0fx faster than base R |", Q, fmt_time(t_add), t_add_base / t_add),
  sprintf("| base R, same pieces (vectorised) | %s | |", fmt_time(t_add_base)),
  "",
  sprintf(paste("Synchronous special case: %d subjects, one record each, %d events,",
                "unit kernels in a dense %d x %d matrix."),
          ns, sum(sync$event_indicator), ns, ns),
  "",
  "| evaluation | median | ratio to coxph |", "|---|---|---|",
  sprintf("| kee_cox_estequ, kernel rows in time order | %s | %.2f |", fmt_time(t_ee), t_ee / t_cox),
  sprintf("| kee_cox_estequ, kernel rows in record order | %s | %.2f |", fmt_time(t_ee_rec), t_ee_rec / t_cox),
  sprintf("| coxph(init = beta, iter.max = 0), Breslow | %s | 1 |", fmt_time(t_cox)),
  sprintf("| base R, same estimating function (vectorised) | %s | %.1f |", fmt_time(t_ee_base), t_ee_base / t_cox),
  "", paste("Load: the load average during the run was", sprintf("%.1f", load_average()),
            "on 2 cores; medians move with other jobs, ratios less so.")))
