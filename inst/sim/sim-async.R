# Simulation study of async_glm(): responses and covariates measured at
# independent random times.
#
# 1. Constant coefficients, for the gaussian, poisson and binomial families:
#    bias, mean SE against the SD of the estimates, and coverage of 95% Wald
#    intervals, next to what users do today: carry the last covariate value
#    forward to each response (LOCF) and fit glm with a subject-clustered
#    sandwich.
# 2. A time-varying coefficient beta1(t) = 0.3 + 0.4 t: how often the
#    pointwise 95% band of async_glm(at = ) holds the true beta1(t).
#
# Run from the repository root with the package installed:
#   Rscript inst/sim/sim-async.R            (a quick run: R = 20)
#   SIM_REPLICATES=500 Rscript inst/sim/sim-async.R
# Only a run with at least 200 replicates rewrites inst/sim/RESULTS.md.

source(file.path("inst", "sim", "common.R"))

replicates <- as.integer(Sys.getenv("SIM_REPLICATES", "20"))
record <- replicates >= 200L

# ---------------------------------------------------------------------------
# 1. Constant coefficients

# Over 4 years the covariate drifts between visits (x(t) = a + b t), which is
# what a carried-forward value misses.
n <- 400
tau <- 4
rate <- 1.25       # responses and visits per subject per year
h <- 0.4
truth <- c("(Intercept)" = 0.5, x = 0.5)

# The last visit of the subject at or before each response; NA when the
# subject has no visit yet. Visits are sorted by subject and time, so one
# findInterval on (subject, time) keys finds it for every response at once.
carried_forward <- function(responses, visits) {
  stride <- 2 * tau + 1
  key_v <- visits$id * stride + visits$time
  o <- order(key_v)
  pos <- findInterval(responses$id * stride + responses$time, key_v[o])
  last <- o[pmax(pos, 1L)]
  ifelse(pos > 0 & visits$id[last] == responses$id, visits$x[last], NA_real_)
}

fit_replicate <- function(family, seed) {
  study <- simulate_longitudinal_study(n, beta0 = truth[[1]], beta1 = truth[[2]],
                                       family = family, tau = tau, response_rate = rate,
                                       visit_rate = rate, sigma = 0.5, seed = seed)
  fit <- suppressWarnings(async_glm(y ~ x, study$responses, study$visits, family = family,
                                    bandwidth = h))
  locf <- study$responses
  locf$x <- carried_forward(locf, study$visits)
  locf <- locf[!is.na(locf$x), ]
  ref <- stats::glm(y ~ x, family = family, data = locf)
  c(kernel = coef(fit), kernel_se = sqrt(diag(vcov(fit))),
    locf = coef(ref),
    locf_se = sqrt(diag(sandwich::vcovCL(ref, cluster = locf$id, type = "HC0",
                                         cadjust = FALSE))),
    converged = fit$converged)
}

started <- proc.time()[["elapsed"]]
constant <- do.call(rbind, lapply(c("gaussian", "poisson", "binomial"), function(family) {
  runs <- t(vapply(seq_len(replicates), function(r) fit_replicate(family, 1000 + r),
                   numeric(9)))
  pick <- function(prefix) {
    m <- runs[, paste0(prefix, ".", names(truth)), drop = FALSE]
    colnames(m) <- names(truth)
    m
  }
  rbind(
    cbind(family = family, method = "async_glm (kernel)",
          summarise_replicates(pick("kernel"), pick("kernel_se"), truth)),
    cbind(family = family, method = "LOCF + glm",
          summarise_replicates(pick("locf"), pick("locf_se"), truth)))
}))
constant_seconds <- proc.time()[["elapsed"]] - started

# ---------------------------------------------------------------------------
# 2. Time-varying coefficient

tv_n <- 300
tv_tau <- 2
tv_h <- 0.3
beta1 <- function(t) 0.3 + 0.4 * t
at <- seq(0.25, 1.75, by = 0.25)

started <- proc.time()[["elapsed"]]
tv <- lapply(seq_len(replicates), function(r) {
  study <- simulate_longitudinal_study(tv_n, beta0 = 1, beta1 = beta1, family = "gaussian",
                                       tau = tv_tau, response_rate = 3, visit_rate = 3,
                                       sigma = 0.5, seed = 5000 + r)
  fit <- suppressWarnings(async_glm(y ~ x, study$responses, study$visits,
                                    bandwidth = tv_h, at = at))
  list(est = fit$coefficients[, "x"], se = fit$se[, "x"])
})
tv_est <- do.call(rbind, lapply(tv, `[[`, "est"))
tv_se <- do.call(rbind, lapply(tv, `[[`, "se"))
colnames(tv_est) <- colnames(tv_se) <- format(at)
varying <- summarise_replicates(tv_est, tv_se, beta1(at))
names(varying)[names(varying) == "term"] <- "t"
inside <- mean(abs(tv_est - matrix(beta1(at), nrow(tv_est), length(at), byrow = TRUE)) <=
                 stats::qnorm(0.975) * tv_se)
tv_seconds <- proc.time()[["elapsed"]] - started

# ---------------------------------------------------------------------------
# Report

lines <- c(
  sprintf(paste0("%d replicates of %d subjects over [0, %g], responses and covariate ",
                 "visits at independent uniform times (1 + Poisson(%g) of each per ",
                 "subject), covariate x(t) = a + b t with a ~ N(0, 1), b ~ N(0, 0.5^2); ",
                 "linear predictor 0.5 + 0.5 x(t) (gaussian: plus a subject effect and ",
                 "noise, both sd 0.5). async_glm: Epanechnikov kernel, h = %g. LOCF: the ",
                 "last visit at or before each response (responses before the first ",
                 "visit dropped), glm with a sandwich clustered by subject. %.0f s."),
          replicates, n, tau, rate * tau, h, constant_seconds), "",
  markdown_table(constant), "",
  "### Time-varying coefficient", "",
  sprintf(paste0("%d replicates of %d subjects over [0, %g] (gaussian, about 3 responses ",
                 "and 3 visits a year, as the example panel), beta1(t) = 0.3 + 0.4 t, ",
                 "async_glm(at = %s), h = %g. %.0f s."),
          replicates, tv_n, tv_tau, paste(format(at), collapse = ", "), tv_h, tv_seconds), "",
  markdown_table(varying), "",
  sprintf("The true beta1(t) lies inside the pointwise 95%% band at %.1f%% of the %d (replicate, time) points.",
          100 * inside, length(tv_est)))

if (record) {
  write_sim_section("sim-async", "async_glm(): asynchronous longitudinal regression", lines)
} else {
  cat(lines, sep = "\n")
}
