# Simulated cohorts with asynchronously measured covariates, and the inputs
# of the kernel-weighted likelihood built from them. Used by the tests, the
# demo and the benchmarks:
#   source(system.file("sim", "async-cohort.R", package = "tarvex"))

# Gauss-Legendre nodes and weights on [-1, 1]: the package's own rule.
gauss_legendre <- function(n) tarvex:::gauss_legendre(n)

# Bernstein polynomial basis of degree q - 1 on [0, tau], one row per time.
bernstein_basis <- function(t, q, tau) {
  x <- pmin(pmax(t / tau, 0), 1)
  deg <- q - 1
  B <- vapply(0:deg, function(m) choose(deg, m) * x^m * (1 - x)^(deg - m),
              numeric(length(t)))
  matrix(B, nrow = length(t))
}

epanechnikov <- function(u) ifelse(abs(u) <= 1, 0.75 * (1 - u^2), 0)

# n subjects, each with a Gaussian covariate process Z(t) = a + b t observed
# at Poisson visits on [0, tau], a Cox-type event with hazard
# lambda0 exp(beta * Z(t)) (by thinning) and uniform censoring.
# Returns one row per covariate observation (record).
simulate_async_cohort <- function(n, tau = 1, beta = c(0.5, -0.5), visit_rate = 4,
                                  lambda0 = 1, seed = 1) {
  set.seed(seed)
  p <- length(beta)
  rows <- vector("list", n)
  for (i in seq_len(n)) {
    a <- rnorm(p)
    b <- rnorm(p, sd = 0.5)
    z_at <- function(t) outer(t, b) + matrix(a, length(t), p, byrow = TRUE)
    # hazard bound for thinning over [0, tau]
    bound <- lambda0 * exp(max(abs(beta) %*% (abs(a) + abs(b) * tau)))
    t <- 0
    event_time <- Inf
    repeat {
      t <- t + rexp(1, bound)
      if (t > tau) break
      if (runif(1) <= lambda0 * exp(sum(z_at(t) * beta)) / bound) {
        event_time <- t
        break
      }
    }
    cens <- runif(1, 0.3 * tau, tau)
    surv <- min(event_time, cens)
    status <- as.numeric(event_time <= cens)
    visits <- sort(runif(max(1, rpois(1, visit_rate * surv)), 0, surv))
    z <- z_at(visits) + matrix(rnorm(length(visits) * p, sd = 0.1), ncol = p)
    rows[[i]] <- data.frame(subject = i, obs_time = visits, surv_time = surv,
                            status = status, z)
  }
  out <- do.call(rbind, rows)
  names(out)[-(1:4)] <- paste0("z", seq_len(p))
  out
}

# Arguments of the likelihood routines for a cohort: kernel K_h(d) = K(d/h)/h
# of the lag between the time in question and the covariate observation time,
# a q-term Bernstein sieve and Q Gauss-Legendre nodes on [0, tau].
likelihood_inputs <- function(cohort, h, q = 4, Q = 20, tau = 1,
                              kernel = epanechnikov) {
  gl <- gauss_legendre(Q)
  node_time <- (gl$nodes + 1) * tau / 2
  X <- as.matrix(cohort[grep("^z", names(cohort))])
  list(
    n_subject = length(unique(cohort$subject)),
    n_beta = ncol(X), n_gamma = q, tau = tau,
    cov_design = unname(X),
    basis_event = bernstein_basis(cohort$surv_time, q, tau),
    surv_time = cohort$surv_time,
    aux_values = cohort$obs_time,
    event_indicator = cohort$status,
    event_weight = kernel((cohort$surv_time - cohort$obs_time) / h) / h,
    quad_nodes = gl$nodes, quad_weights = gl$weights,
    basis_quad = bernstein_basis(node_time, q, tau),
    node_kernel = kernel(outer(node_time, cohort$obs_time, "-") / h) / h
  )
}

# The risk-set kernel used by the variance pieces and the kernel estimating
# equations: one row per distinct follow-up time T_g holding K_h(T_g - obs_j)
# for every record j, each record's 0-based row (time_index) and its 1-based
# subject number.
risk_set_kernel <- function(cohort, h, kernel = epanechnikov) {
  times <- sort(unique(cohort$surv_time))
  list(time_index = match(cohort$surv_time, times) - 1L,
       event_kernel = kernel(outer(times, cohort$obs_time, "-") / h) / h,
       subject_id = as.numeric(cohort$subject))
}

# The carried-forward inputs a caller prepares for a cohort: for each subject,
# M Gauss-Legendre points on [0, T_i] carrying forward the last record observed
# at or before the point (the first record before any observation), and the
# record carried to the follow-up time.
carried_forward_inputs <- function(cohort, q, tau, M = 4) {
  subjects <- unique(cohort$subject)
  gl <- gauss_legendre(M)
  pts <- do.call(rbind, lapply(seq_along(subjects), function(s) {
    rows <- which(cohort$subject == subjects[s])
    T_i <- cohort$surv_time[rows[1]]
    t <- (gl$nodes + 1) * T_i / 2
    carried <- vapply(t, function(x) {
      seen <- rows[cohort$obs_time[rows] <= x]
      if (length(seen)) max(seen) else rows[1]
    }, 1L)
    data.frame(subject = s - 1, time = t, weight = gl$weights * T_i / 2,
               record = carried - 1)
  }))
  first <- match(subjects, cohort$subject)
  last_seen <- vapply(subjects, function(i) {
    rows <- which(cohort$subject == i)
    max(rows[cohort$obs_time[rows] <= cohort$surv_time[rows]])
  }, 1L)
  list(cumhaz_basis = bernstein_basis(pts$time, q, tau),
       cumhaz_weight = pts$weight, cumhaz_record = pts$record,
       cumhaz_subject = pts$subject,
       event_basis = bernstein_basis(cohort$surv_time[first], q, tau),
       event_record = last_seen - 1,
       event_status = cohort$status[first], n_subject = length(subjects))
}
