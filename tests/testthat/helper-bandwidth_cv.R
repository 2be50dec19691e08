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
