# Fixtures for tarvex() and cv_bandwidth(): small slices of the example
# cohort, and a cohort seen once at entry on which the sieve likelihood reduces to a
# Poisson regression.

cohort_formula <- survival::Surv(time, status) ~ biomarker + sex

# The first n subjects of the example cohort and their visits.
cohort_slice <- function(n) {
  subjects <- cohort_subjects[seq_len(n), ]
  list(subjects = subjects, visits = cohort_visits[cohort_visits$id %in% subjects$id, ])
}

# One visit per subject at time 0 carrying a baseline covariate x ~ U(0, 1),
# and event times 0.1 + exponential with rate 0.5 + x (additive) or
# exp(-0.5 + 0.8 x) (Cox), censored uniformly on [1, 4]. Nobody leaves before
# the first quadrature node, so every subject has a positive exposure.
exponential_cohort <- function(n = 150, additive = FALSE, seed = 3) {
  set.seed(seed)
  x <- stats::runif(n)
  rate <- if (additive) 0.5 + x else exp(-0.5 + 0.8 * x)
  event <- 0.1 + stats::rexp(n, rate)
  censor <- stats::runif(n, 1, 4)
  list(subjects = data.frame(id = seq_len(n), time = pmin(event, censor),
                             status = as.numeric(event <= censor)),
       visits = data.frame(id = seq_len(n), time = 0, x = x))
}

# The time each subject is at risk as the quadrature sees it: the sum of the
# node weights a_j over the nodes s_j before its follow-up time.
quadrature_exposure <- function(time, nodes) {
  tau <- max(time)
  gl <- gauss_legendre(nodes)
  s <- (gl$nodes + 1) * tau / 2
  drop(outer(time, s, ">") %*% (gl$weights * tau / 2))
}
