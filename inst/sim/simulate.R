# Simulated studies whose covariates are measured at irregular visits, in the
# two long tables the model functions take. Used by the example data
# (data-raw/), the simulation studies (inst/sim/), the benchmarks and the
# tests:
#   source(system.file("sim", "simulate.R", package = "tarvex"))
# Everything is vectorised over subjects, so 10^5 subjects take seconds.

# A survival cohort. Subject i has a biomarker trajectory
#   Z_i(t) = a_i + b_i t,   a_i ~ N(0, 1), b_i ~ N(0, slope_sd^2),
# a binary baseline covariate sex_i, and the hazard
#   lambda(t) = lambda0 exp(beta[1] Z_i(t) + beta[2] sex_i),
# whose cumulative hazard inverts in closed form. Follow-up ends at the event,
# at uniform censoring on [censor_min, tau] or at tau. The biomarker is
# measured without error at `visits_per_subject` visits (or 1 + Poisson(
# visit_rate x follow-up) visits) at uniform times on [0, follow-up]; see
# observed_cohort() for `baseline_visit`.
simulate_survival_cohort <- function(n, beta = c(biomarker = 0.7, sex = -0.5),
                                     lambda0 = 0.15, tau = 5, censor_min = 2,
                                     slope_sd = 0.3, visit_rate = 1.5,
                                     visits_per_subject = NULL, baseline_visit = FALSE,
                                     seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  a <- stats::rnorm(n)
  b <- stats::rnorm(n, sd = slope_sd)
  sex <- stats::rbinom(n, 1, 0.5)
  level <- lambda0 * exp(beta[[1]] * a + beta[[2]] * sex)
  slope <- beta[[1]] * b
  e <- stats::rexp(n)
  # Lambda(t) = level (exp(slope t) - 1) / slope, inverted at e.
  arg <- 1 + e * slope / level
  event_time <- ifelse(abs(slope) < 1e-12, e / level,
                       ifelse(arg > 0, log(pmax(arg, 1e-300)) / slope, Inf))
  observed_cohort(event_time, function(i, t) a[i] + b[i] * t, sex, beta, tau,
                  censor_min, visit_rate, visits_per_subject, baseline_visit)
}

# An additive hazards cohort: the biomarker Z_i(t) = a_i + b_i t with
# a_i ~ U(0.5, 2.5) and b_i ~ U(-0.1, 0.1), so that it stays non-negative on
# [0, 5], the same sex, and the hazard
#   lambda(t) = lambda0 + beta[1] Z_i(t) + beta[2] sex_i,
# positive for the defaults. The cumulative hazard c t + beta[1] b t^2 / 2
# (c = lambda0 + beta[1] a + beta[2] sex) inverts in closed form. Follow-up
# and visits as in simulate_survival_cohort().
simulate_additive_cohort <- function(n, beta = c(biomarker = 0.1, sex = -0.05),
                                     lambda0 = 0.1, tau = 5, censor_min = 2,
                                     visit_rate = 1.5, visits_per_subject = NULL,
                                     baseline_visit = FALSE, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  a <- stats::runif(n, 0.5, 2.5)
  b <- stats::runif(n, -0.1, 0.1)
  sex <- stats::rbinom(n, 1, 0.5)
  level <- lambda0 + beta[[1]] * a + beta[[2]] * sex
  curve <- beta[[1]] * b / 2
  e <- stats::rexp(n)
  # Root of curve t^2 + level t = e in the form that is stable as curve -> 0;
  # no root means the hazard dies out before the cumulative hazard reaches e.
  disc <- level^2 + 4 * curve * e
  event_time <- ifelse(disc >= 0, 2 * e / (level + sqrt(pmax(disc, 0))), Inf)
  observed_cohort(event_time, function(i, t) a[i] + b[i] * t, sex, beta, tau,
                  censor_min, visit_rate, visits_per_subject, baseline_visit)
}

# Censoring, visits and the two tables, shared by the cohort simulators:
# follow-up ends at the event, at uniform censoring on [censor_min,
# 2 tau - censor_min] or at tau; the biomarker a + b t is recorded at
# `visits_per_subject` visits (or 1 + Poisson(visit_rate x follow-up)) at
# uniform times on [0, follow-up]. With `baseline_visit`, the first visit is
# at time 0 instead: the other visits are then a Poisson process of rate
# visit_rate stopped at the end of follow-up, whose density does not depend
# on when follow-up ends. A `schedule` (such as pbc_schedule()) replaces
# those rules: given the follow-up times it returns each visit's subject
# (`owner`) and time.
observed_cohort <- function(event_time, biomarker, sex, beta, tau, censor_min, visit_rate,
                            visits_per_subject, baseline_visit = FALSE, schedule = NULL) {
  n <- length(event_time)
  censor <- pmin(stats::runif(n, censor_min, 2 * tau - censor_min), tau)
  time <- pmin(event_time, censor)
  status <- as.integer(event_time <= censor)
  if (is.null(schedule)) {
    n_visits <- if (is.null(visits_per_subject)) 1L + stats::rpois(n, visit_rate * time)
                else rep(as.integer(visits_per_subject), n)
    owner <- rep(seq_len(n), n_visits)
    visit_time <- stats::runif(length(owner)) * time[owner]
    if (baseline_visit) visit_time[!duplicated(owner)] <- 0
  } else {
    planned <- schedule(time)
    owner <- planned$owner
    visit_time <- planned$time
  }
  o <- order(owner, visit_time)
  owner <- owner[o]
  visit_time <- visit_time[o]
  list(
    subjects = data.frame(id = seq_len(n), time = time, status = status, sex = sex),
    visits = data.frame(id = owner, time = visit_time,
                        biomarker = biomarker(owner, visit_time)),
    truth = beta
  )
}

# A survival cohort whose biomarker fluctuates between visits:
#   Z_i(t) = a_i + A_i sin(2 pi t / period + phase_i),
# a_i ~ N(0, 0.5^2), A_i ~ amplitude x U(0.5, 1.5), phase_i ~ U(0, 2 pi), with
# the hazard lambda0 exp(beta[1] Z_i(t) + beta[2] sex_i). A value carried
# forward from the last visit soon says little about the current one. The
# cumulative hazard is summed on a grid of `grid` steps over [0, tau] and
# inverted there (event times are exact to tau / grid). Follow-up, censoring
# and visits as in simulate_survival_cohort(), with a visit at entry by
# default, so that how densely a subject is seen does not depend on when its
# follow-up ends.
simulate_fluctuating_cohort <- function(n, beta = c(biomarker = 0.7, sex = -0.5),
                                        lambda0 = 0.15, tau = 5, censor_min = 2,
                                        amplitude = 1, period = 3, visit_rate = 2,
                                        baseline_visit = TRUE, grid = 1000L, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  a <- stats::rnorm(n, sd = 0.5)
  amp <- amplitude * stats::runif(n, 0.5, 1.5)
  phase <- stats::runif(n, 0, 2 * pi)
  sex <- stats::rbinom(n, 1, 0.5)
  biomarker <- function(i, t) a[i] + amp[i] * sin(2 * pi * t / period + phase[i])
  event_time <- grid_event_times(function(z) lambda0 * exp(beta[[1]] * z + beta[[2]] * sex),
                                 biomarker, n, tau, grid)
  observed_cohort(event_time, biomarker, sex, beta, tau, censor_min, visit_rate,
                  NULL, baseline_visit)
}

# Event times of n subjects whose hazard is hazard(Z) at the biomarker values
# Z (an n x grid matrix of biomarker(i, t) at the left ends of `grid` steps
# over [0, tau]; `hazard` may use any per-subject constant, such as sex): the
# cumulative hazard is summed step by step and inverted at a unit
# exponential, linearly within the step; Inf when it stays below it.
grid_event_times <- function(hazard, biomarker, n, tau, grid) {
  step <- tau / grid
  t_left <- (seq_len(grid) - 1) * step
  rate <- hazard(outer(seq_len(n), t_left, biomarker))
  cumhaz <- t(apply(rate, 1, cumsum)) * step             # at the right ends
  e <- stats::rexp(n)
  passed <- rowSums(cumhaz < e)                          # whole steps survived
  last <- cbind(seq_len(n), pmin(passed + 1L, grid))
  before <- ifelse(passed > 0, cumhaz[cbind(seq_len(n), pmax(passed, 1L))], 0)
  ifelse(passed >= grid, Inf, (passed + (e - before) / (rate[last] * step)) * step)
}

# Biomarker trajectories for simulate_trajectory_cohort() and
# simulate_longitudinal_study(): each draws its n subjects' parameters and
# returns biomarker(i, t).
#   linear:      a_i + b_i t,  a_i ~ N(mean, sd^2) or U(min, max), b_i likewise
#   fluctuating: a_i + A_i sin(2 pi t / period + phase_i), A_i ~ amplitude x
#                U(0.5, 1.5), phase_i ~ U(0, 2 pi)
linear_trajectories <- function(n, level = function(n) stats::rnorm(n),
                                slope = function(n) stats::rnorm(n, sd = 0.3)) {
  a <- level(n)
  b <- slope(n)
  function(i, t) a[i] + b[i] * t
}

fluctuating_trajectories <- function(n, level = function(n) stats::rnorm(n, sd = 0.5),
                                     amplitude = 1, period = 3) {
  a <- level(n)
  amp <- amplitude * stats::runif(n, 0.5, 1.5)
  phase <- stats::runif(n, 0, 2 * pi)
  function(i, t) a[i] + amp[i] * sin(2 * pi * t / period + phase[i])
}

# A survival cohort with any biomarker trajectory (a function of n returning
# biomarker(i, t), as linear_trajectories()), a binary sex and the Cox hazard
# lambda0 exp(beta[1] Z_i(t) + beta[2] sex_i) or the additive hazard
# lambda0 + beta[1] Z_i(t) + beta[2] sex_i (keep it positive through the
# trajectories), event times from grid_event_times(). Follow-up and censoring
# as in simulate_survival_cohort(); visits at entry and then a Poisson
# process of rate visit_rate, or by `schedule`.
simulate_trajectory_cohort <- function(n, trajectories, link = c("cox", "additive"),
                                       beta = c(biomarker = 0.7, sex = -0.5),
                                       lambda0 = 0.15, tau = 5, censor_min = 2,
                                       visit_rate = 2, schedule = NULL, grid = 1000L,
                                       seed = NULL) {
  link <- match.arg(link)
  if (!is.null(seed)) set.seed(seed)
  biomarker <- trajectories(n)
  sex <- stats::rbinom(n, 1, 0.5)
  hazard <- if (link == "cox") function(z) lambda0 * exp(beta[[1]] * z + beta[[2]] * sex)
            else function(z) lambda0 + beta[[1]] * z + beta[[2]] * sex
  event_time <- grid_event_times(hazard, biomarker, n, tau, grid)
  observed_cohort(event_time, biomarker, sex, beta, tau, censor_min, visit_rate, NULL,
                  baseline_visit = TRUE, schedule = schedule)
}

# The visit schedule of a clinical trial's laboratory follow-up, as in the
# PBC data of the survival package (pbcseq): a visit at entry, at half a
# year, at one year and then yearly, each planned visit after entry moved by
# N(0, jitter^2) years and missed with probability `miss`, none after the end
# of follow-up. Returns a schedule for observed_cohort(): owner and time of
# every visit.
pbc_schedule <- function(jitter = 0.1, miss = 0.2) {
  function(time) {
    n <- length(time)
    planned <- c(0.5, 1, seq(2, max(2, ceiling(max(time)))))
    owner <- rep(seq_len(n), each = length(planned))
    at <- rep(planned, n) + stats::rnorm(length(owner), sd = jitter)
    kept <- stats::runif(length(owner)) >= miss & at > 0 & at < time[owner]
    list(owner = c(seq_len(n), owner[kept]), time = c(numeric(n), at[kept]))
  }
}

# A longitudinal study with responses and covariate visits at independent
# random times. Subject i has a covariate process x_i(t) = a_i + b_i t
# (a_i ~ N(0, 1), b_i ~ N(0, 0.5^2); or any `trajectories`, as
# fluctuating_trajectories()) measured at its visits, and responses at other
# times with
#   E[y(t)] = mu(beta0 + beta1(t) x_i(t)),
# mu the inverse link of `family` ("gaussian": identity, plus a subject
# effect and noise; "poisson": log; "binomial": logit). beta1 is a number or
# a function of time (a time-varying coefficient). Responses and visits are
# 1 + Poisson(rate x tau) uniform times on [0, tau] per subject; a `schedule`
# (as pbc_schedule(), given tau for every subject) places the visits instead.
simulate_longitudinal_study <- function(n, beta0 = 1, beta1 = 0.5,
                                        family = c("gaussian", "poisson", "binomial"),
                                        tau = 1, response_rate = 6, visit_rate = 6,
                                        sigma = 0.5, trajectories = NULL, schedule = NULL,
                                        seed = NULL) {
  family <- match.arg(family)
  if (!is.null(seed)) set.seed(seed)
  coef1 <- if (is.function(beta1)) beta1 else function(t) rep(beta1, length(t))
  covariate <- if (is.null(trajectories))
    linear_trajectories(n, slope = function(n) stats::rnorm(n, sd = 0.5))
    else trajectories(n)
  draw_times <- function(rate) {
    k <- 1L + stats::rpois(n, rate * tau)
    owner <- rep(seq_len(n), k)
    t <- stats::runif(length(owner), 0, tau)
    o <- order(owner, t)
    list(id = owner[o], time = t[o])
  }
  r <- draw_times(response_rate)
  v <- if (is.null(schedule)) draw_times(visit_rate) else {
    planned <- schedule(rep(tau, n))
    o <- order(planned$owner, planned$time)
    list(id = planned$owner[o], time = planned$time[o])
  }
  eta <- beta0 + coef1(r$time) * covariate(r$id, r$time)
  y <- switch(family,
    gaussian = eta + stats::rnorm(n, sd = sigma)[r$id] + stats::rnorm(length(eta), sd = sigma),
    poisson = stats::rpois(length(eta), exp(eta)),
    binomial = stats::rbinom(length(eta), 1, stats::plogis(eta)))
  list(
    responses = data.frame(id = r$id, time = r$time, y = y),
    visits = data.frame(id = v$id, time = v$time, x = covariate(v$id, v$time)),
    truth = c(beta0 = beta0, beta1 = if (is.function(beta1)) NA else beta1),
    beta1 = coef1
  )
}
