# Fixtures and classical references for async_glm().

# A small panel in the two long tables async_glm() takes. Each subject has
# 2 or more visits at times at least 0.1 apart, a covariate x and a
# three-level factor g measured at them. Responses follow the family's
# canonical model at the visit times (synchronous = TRUE: every response at a
# visit time) or at independent times on [0, 1] (synchronous = FALSE, with x
# evolving linearly in time).
panel_fixture <- function(family, n = 50, synchronous = FALSE, seed = 1) {
  set.seed(seed)
  a <- rnorm(n)
  b <- rnorm(n, sd = 0.5)
  draw <- function() {
    k <- 2L + rpois(n, 3)
    id <- rep(seq_len(n), k)
    list(id = id, time = (sequence(k) - 1 + runif(length(id), 0, 0.5)) / 6)
  }
  v <- draw()
  visits <- data.frame(id = v$id, time = v$time, x = a[v$id] + b[v$id] * v$time,
                       g = factor(sample(c("a", "b", "c"), length(v$id), TRUE)))
  r <- if (synchronous) v else draw()
  x_r <- a[r$id] + b[r$id] * r$time
  g_effect <- c(a = 0, b = 0.4, c = -0.3)
  eta <- 0.3 + 0.5 * x_r + if (synchronous) g_effect[visits$g] else 0
  y <- switch(family,
              gaussian = eta + rnorm(n, sd = 0.5)[r$id] + rnorm(length(eta), sd = 0.5),
              poisson = rpois(length(eta), exp(eta)),
              binomial = rbinom(length(eta), 1, plogis(eta)))
  list(responses = data.frame(id = r$id, time = r$time, y = unname(y)), visits = visits)
}

# Every response with every visit of its subject, with the pair's weight
# `weight(response time, visit time)`; pairs of zero weight left out. A glm
# with these prior weights solves the kernel-weighted estimating equation.
weighted_pairs <- function(responses, visits, weight) {
  pairs <- merge(responses, visits, by = "id", suffixes = c(".resp", ".visit"))
  pairs$w <- weight(pairs$time.resp, pairs$time.visit)
  pairs[pairs$w > 0, ]
}

# The glm of the weighted pairs and its subject-clustered sandwich, the
# reference for async_glm's coefficients and variance. Non-integer weights
# make binomial glm warn about non-integer successes; the estimate is the
# root all the same.
pairs_glm <- function(formula, pairs, family) {
  fit <- suppressWarnings(glm(formula, family = family, data = pairs, weights = w,
                              control = glm.control(epsilon = 1e-12, maxit = 100)))
  list(coef = coef(fit),
       vcov = sandwich::vcovCL(fit, cluster = pairs$id, type = "HC0", cadjust = FALSE))
}

epanechnikov_h <- function(lag, h) ifelse(abs(lag / h) <= 1, 0.75 * (1 - (lag / h)^2), 0) / h
