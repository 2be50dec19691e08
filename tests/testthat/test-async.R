# Asynchronous longitudinal regression: pairing, accumulation, solver.

# ---------------------------------------------------------------------------
# Pairing

test_that("pairs follow the worked example, as plain vectors", {
  # Responses of subject 0 at times 1 and 3, covariates at 0 and 2, h = 2,
  # window [-1, 1]: lags 0.5, -0.5 | 1.5 (dropped), 0.5.
  p <- async_pairs_cpp(c(0L, 0L), c(1, 3), c(0, 2), 0L, 2L, 2, -1, 1)
  expect_identical(p, list(j = c(0L, 0L, 1L), k = c(0L, 1L, 1L), z = c(0.5, -0.5, 0.5)))
  none <- async_pairs_cpp(integer(0), numeric(0), c(0, 2), 0L, 2L, 2, -1, 1)
  expect_identical(none, list(j = integer(0), k = integer(0), z = numeric(0)))
})

test_that("pairs agree with brute force on a cohort with stray subjects and empty blocks", {
  a <- async_cohort(40, 4, 3, seed = 3)
  a$resp_subject[c(2, 9, 17)] <- c(NA, -1L, 40L)   # no subject: skipped
  a$cov_end[5] <- a$cov_start[5]                    # empty block
  a$cov_start[6] <- a$cov_end[6] + 1L               # start beyond end: empty
  got <- async_pairs_cpp(a$resp_subject, a$resp_time, a$cov_time, a$cov_start,
                         a$cov_end, 0.2, -1, 0.5)
  ref <- pairs_reference(a$resp_subject, a$resp_time, a$cov_time, a$cov_start,
                         a$cov_end, 0.2, -1, 0.5)
  expect_identical(got, ref)
  expect_gt(length(got$j), 50)
})

test_that("the window is closed, NaN lags are kept and lags are never sorted", {
  cases <- list(
    # bounds inclusive, a hair outside excluded
    list(rt = 1, ct = c(0.5, 1.5, 0.5 - 1e-9, 1.5 + 1e-9), h = 0.5, lo = -1, up = 1,
         k = 0:1, z = c(1, -1)),
    # an empty window keeps only NaN lags (NaN response time pairs with all)
    list(rt = c(1, NaN), ct = c(0, 2), h = 1, lo = 1, up = -1,
         j = c(1L, 1L), k = 0:1, z = c(NaN, NaN)),
    # a NaN covariate time pairs with the response
    list(rt = 1, ct = c(0, NaN, 5), h = 1, lo = -1, up = 1, k = 0:1, z = c(1, NaN)),
    # zero bandwidth: 0/0 is kept, infinite lags fall outside a finite window
    list(rt = 1, ct = c(1, 0, 2), h = 0, lo = -1, up = 1, k = 0L, z = NaN),
    list(rt = 1, ct = c(1, 0, 2), h = 0, lo = -Inf, up = Inf, k = 0:2, z = c(NaN, Inf, -Inf)),
    # a negative bandwidth reverses the sign of the lag
    list(rt = 1, ct = c(0, 2), h = -1, lo = 0, up = 1, k = 1L, z = 1),
    # block order, not lag order
    list(rt = 1, ct = c(0.9, 0.1, 0.5), h = 1, lo = -1, up = 1, k = 0:2, z = c(0.1, 0.9, 0.5))
  )
  for (cs in cases) {
    n <- length(cs$rt)
    got <- async_pairs_cpp(rep(0L, n), cs$rt, cs$ct, 0L, length(cs$ct), cs$h, cs$lo, cs$up)
    expect_identical(got$j, if (is.null(cs$j)) rep(0L, length(cs$k)) else cs$j)
    expect_identical(got$k, cs$k)
    expect_equal(got$z, cs$z, tolerance = 1e-15)
  }
})

test_that("inconsistent pairing input is rejected before any read", {
  # subject 0 owns [0, 2), subject 1 owns [2, 3)
  call <- function(rs = c(0L, 1L), rt = c(1, 2), ct = c(0, 1, 2), cs = c(0L, 2L),
                   ce = c(2L, 3L))
    async_pairs_cpp(rs, rt, ct, cs, ce, 1, -5, 5)
  cases <- list(
    list(quote(call(rs = 0L)), "'resp_subject' has 1 element; expected 2 (one per response observation)"),
    list(quote(call(ce = 2L)), "'cov_end' has 1 element; expected 2 (one per subject in 'cov_start')"),
    list(quote(call(ce = c(2L, 4L))), "'cov_end' holds 4 at position 2; expected at most 3 (the length of 'cov_time')"),
    list(quote(call(cs = c(-1L, 2L))), "'cov_start' holds -1 at position 1; expected a position in 'cov_time' (0 or more)"),
    list(quote(call(cs = c(NA, 2L))), "'cov_start' holds NA at position 1; expected a position in 'cov_time' (0 or more)")
  )
  for (cs in cases) expect_no_warning(expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE))
  expect_identical(call()$k, c(0L, 1L, 2L))
  # an empty block is never read, whatever its bounds
  expect_identical(call(cs = c(9L, 2L), ce = c(-4L, 3L))$j, 1L)
})

# ---------------------------------------------------------------------------
# Accumulation

test_that("pair sums follow the worked example and have the promised shapes", {
  # two pairs of covariate observation 3: weights 0.5, 0.25, values 2, 4
  s <- async_pair_accum_cpp(c(0L, 1L), c(3L, 3L), c(0.5, 0.25), c(2, 4), 5L)
  expect_identical(s, list(omega = matrix(c(0, 0, 0, 0.75, 0)), c = matrix(c(0, 0, 0, 2, 0)),
                           sy2 = 6))
  none <- async_pair_accum_cpp(integer(0), integer(0), numeric(0), numeric(0), 2L)
  expect_identical(none, list(omega = matrix(0, 2, 1), c = matrix(0, 2, 1), sy2 = 0))
})

test_that("pair sums match grouped sums in R; a NaN weight poisons only its row", {
  set.seed(5)
  P <- 300; n_cov <- 40
  j <- sample(0:59, P, TRUE); k <- sample(0:(n_cov - 2), P, TRUE)   # last row unpaired
  w <- runif(P); y <- rnorm(60)
  w[k == 7][1] <- 0
  s <- async_pair_accum_cpp(j, k, w, y, n_cov)
  om <- vapply(0:(n_cov - 1), function(m) sum(w[k == m]), 0)
  cc <- vapply(0:(n_cov - 1), function(m) sum((w * y[j + 1])[k == m]), 0)
  expect_equal(drop(s$omega), om, tolerance = 1e-13)
  expect_equal(drop(s$c), cc, tolerance = 1e-13)
  expect_equal(s$sy2, sum(w * y[j + 1]^2), tolerance = 1e-13)
  w[which(k == 3)[1]] <- NaN
  s2 <- async_pair_accum_cpp(j, k, w, y, n_cov)
  expect_identical(which(is.nan(s2$omega)), 4L)
  expect_identical(which(is.nan(s2$c)), 4L)
  expect_identical(s2$sy2, NaN)
})

test_that("the group form equals the pair form on its implied pair list", {
  set.seed(8)
  n1 <- 60; n2 <- 45; G <- 6
  rg <- sample(c(0:(G - 1), NA, -1L, G), n1, TRUE)
  cg <- sample(c(0:(G - 1), NA, G + 3L), n2, TRUE)
  rw <- runif(n1); rw[1:5] <- 0
  cw <- runif(n2); cw[1:4] <- 0
  ry <- rnorm(n1)
  td <- async_td_accum_cpp(rg, rw, ry, cg, cw, G)
  ok_r <- which(rw != 0 & !is.na(rg) & rg >= 0 & rg < G)
  ok_c <- which(cw != 0 & !is.na(cg) & cg >= 0 & cg < G)
  implied <- merge(data.frame(i = ok_r, g = rg[ok_r]), data.frame(m = ok_c, g = cg[ok_c]))
  pf <- async_pair_accum_cpp(implied$i - 1L, implied$m - 1L,
                             rw[implied$i] * cw[implied$m], ry, n2)
  expect_gt(nrow(implied), 100)
  expect_equal(td, pf, tolerance = 1e-13)
})

test_that("the group form skips zero weights and invalid groups and spreads NaN by group", {
  # group 0: responses (w, y) = (1, 2), (0, Inf), (0.5, NaN weight later);
  # group 1: responses only; group 2: covariate observations only.
  rg <- c(0L, 0L, 1L, NA, 0L)
  rw <- c(1, 0, 2, 1, 0.5)
  ry <- c(2, Inf, 3, 9, 4)
  cg <- c(0L, 2L, 0L, -1L, 0L)
  cw <- c(2, 1, 0, 1, 1)
  s <- async_td_accum_cpp(rg, rw, ry, cg, cw, 3L)
  # S0 = 1.5, S1 = 2 + 2 = 4, S2 = 4 + 8 = 12 for group 0
  expect_identical(s, list(omega = matrix(c(3, 0, 0, 0, 1.5)), c = matrix(c(8, 0, 0, 0, 4)),
                           sy2 = 36))
  rw[5] <- NaN
  s_nan <- async_td_accum_cpp(rg, rw, ry, cg, cw, 3L)
  expect_identical(is.nan(drop(s_nan$omega)), c(TRUE, FALSE, FALSE, FALSE, TRUE))
  expect_identical(s_nan$sy2, NaN)
  expect_identical(async_td_accum_cpp(rg, rw, ry, cg, cw, 0L),
                   list(omega = matrix(0, 5, 1), c = matrix(0, 5, 1), sy2 = 0))
})

test_that("inconsistent accumulation input is rejected before any read", {
  pair <- function(j = c(0L, 1L), k = c(0L, 2L), w = c(1, 1), y = c(1, 2), n = 3L)
    async_pair_accum_cpp(j, k, w, y, n)
  td <- function(rg = c(0L, 1L), rw = c(1, 1), ry = c(1, 2), cg = 0:2, cw = c(1, 1, 1), G = 2L)
    async_td_accum_cpp(rg, rw, ry, cg, cw, G)
  cases <- list(
    list(quote(pair(k = 0L)), "'pair_cov' has 1 element; expected 2 (one per pair in 'pair_resp')"),
    list(quote(pair(w = 1)), "'pair_weight' has 1 element; expected 2 (one per pair in 'pair_resp')"),
    list(quote(pair(n = 2L)), "'pair_cov' holds 2 at position 2; expected values below 2 ('n_cov', the number of covariate observations)"),
    list(quote(pair(k = c(-1L, 0L))), "'pair_cov' holds -1 at position 1"),
    list(quote(pair(j = c(0L, 2L))), "'pair_resp' holds 2 at position 2; expected values below 2 (the length of 'resp_value')"),
    list(quote(pair(n = -1L)), "'n_cov' is -1; expected a count of 0 or more"),
    list(quote(td(rw = 1)), "'resp_weight' has 1 element; expected 2 (one per response in 'resp_group')"),
    list(quote(td(ry = 1)), "'resp_value' has 1 element; expected 2 (one per response in 'resp_group')"),
    list(quote(td(cw = c(1, 1))), "'cov_weight' has 2 elements; expected 3 (one per covariate observation in 'cov_group')"),
    list(quote(td(G = -2L)), "'n_group' is -2; expected a count of 0 or more")
  )
  for (cs in cases) expect_no_warning(expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE))
  expect_error(pair(k = c(0L, NA)), "'pair_cov' holds .* at position 2")
  # entries beyond the pair count are not read, so they need not be valid
  expect_identical(drop(pair(k = c(0L, 2L, 99L), w = c(1, 1, NaN))$omega), c(1, 0, 1))
})

# ---------------------------------------------------------------------------
# Solver

sync_data <- function(n, family, seed) {
  set.seed(seed)
  X <- cbind(1, rnorm(n), runif(n), rbinom(n, 1, 0.4))
  eta <- drop(X %*% c(0.2, 0.4, -0.5, 0.3))
  y <- switch(family, gaussian = eta + rnorm(n), poisson = rpois(n, exp(eta)),
              binomial = rbinom(n, 1, plogis(eta)))
  list(X = X, y = y, subject = rep(0:(n / 4 - 1), each = 4), K = as.integer(n / 4))
}

test_that("synchronous pairs of weight 1 reproduce lm through the whole chain", {
  # Each subject's responses and covariates share their times, so the window
  # [0, 0] pairs every response with exactly its own covariate row.
  d <- sync_data(120, "gaussian", 1)
  t <- runif(120)
  cov_start <- seq(0L, 116L, by = 4L)
  pr <- async_pairs_cpp(d$subject, t, t, cov_start, cov_start + 4L, 0.1, 0, 0)
  expect_identical(pr$j, pr$k)
  acc <- async_pair_accum_cpp(pr$j, pr$k, rep(1, length(pr$j)), d$y, 120L)
  expect_identical(drop(acc$omega), rep(1, 120))
  fit <- async_solve_cpp(d$X, d$subject, acc$omega, acc$c, d$K, 0L, 0L, 0, numeric(0))
  expect_identical(names(fit), c("beta", "bread", "U", "convergence", "iter"))
  expect_identical(fit[c("convergence", "iter")], list(convergence = 0L, iter = 0L))
  expect_identical(dim(fit$beta), c(4L, 1L))
  expect_equal(drop(fit$beta), unname(coef(lm(d$y ~ d$X - 1))), tolerance = 1e-12)
  expect_equal(fit$bread, crossprod(d$X), tolerance = 1e-14)
  expect_identical(fit$bread, t(fit$bread))
  expect_equal(fit$U, unname(rowsum(d$X * residuals(lm(d$y ~ d$X - 1)), d$subject)),
               tolerance = 1e-10)
})

test_that("log and logit links reproduce glm, with bread X'WX and U by subject", {
  for (cs in list(list(link = 1L, family = "poisson"), list(link = 2L, family = "binomial"))) {
    d <- sync_data(400, cs$family, 2)
    d$subject[c(3, 50, 77)] <- c(NA, -1L, d$K)   # these rows stay out of U only
    fit <- solve_async(d$X, rep(1, 400), d$y, cs$link, subject = d$subject, n_subject = d$K)
    g <- glm(d$y ~ d$X - 1, family = cs$family,
             control = glm.control(epsilon = 1e-14, maxit = 100))
    mu <- fitted(g)
    w <- if (cs$link == 1L) mu else mu * (1 - mu)
    expect_identical(fit$convergence, 0L)
    expect_gt(fit$iter, 3L)
    expect_equal(drop(fit$beta), unname(coef(g)), tolerance = 1e-10, label = cs$family)
    expect_equal(fit$bread, crossprod(d$X, d$X * w), tolerance = 1e-10, label = cs$family)
    keep <- setdiff(seq_len(400), c(3, 50, 77))
    U <- rowsum(d$X[keep, ] * (d$y - mu)[keep], d$subject[keep])
    expect_equal(fit$U, unname(U), tolerance = 1e-8, label = cs$family)
    expect_identical(dim(fit$U), c(d$K, 4L))
  }
})

test_that("the iteration counter and codes follow the Newton loop", {
  d <- sync_data(200, "poisson", 4)
  om <- runif(200, 0.5, 2)
  y <- d$y * om
  # a limit of three steps: iter 4, convergence 2, pieces at the third iterate
  fit3 <- solve_async(d$X, om, y, 1L, d$subject, d$K, max_iter = 3L, beta_init = rep(0, 4))
  b3 <- newton_reference(d$X, om, y, 1L, rep(0, 4), 3)
  ref3 <- sandwich_reference(d$X, d$subject, om, y, 1L, b3, d$K)
  expect_identical(fit3[c("convergence", "iter")], list(convergence = 2L, iter = 4L))
  expect_equal(drop(fit3$beta), b3, tolerance = 1e-12)
  expect_equal(fit3$bread, ref3$bread, tolerance = 1e-12)
  expect_equal(fit3$U, ref3$U, tolerance = 1e-12)
  # no step at all: iter 1, convergence 2, pieces at beta_init
  b0 <- c(0.1, 0, 0, 0.2)
  ref0 <- sandwich_reference(d$X, d$subject, om, y, 1L, b0, d$K)
  for (mi in c(0L, -1L)) {
    fit0 <- solve_async(d$X, om, y, 1L, d$subject, d$K, max_iter = mi, beta_init = b0)
    expect_identical(fit0[c("convergence", "iter")], list(convergence = 2L, iter = 1L))
    expect_identical(drop(fit0$beta), b0)
    expect_equal(fit0$bread, ref0$bread, tolerance = 1e-13)
    expect_equal(fit0$U, ref0$U, tolerance = 1e-13)
  }
  # other link codes: identity by Newton, landing on the closed form in one
  # step and converging on the second
  closed <- solve_async(d$X, om, y, 0L)
  for (link in c(5L, -1L, NA_integer_)) {
    fit <- solve_async(d$X, om, y, link, beta_init = c(3, -1, 2, 0), tol = 1e-8)
    expect_identical(fit[c("convergence", "iter")], list(convergence = 0L, iter = 2L))
    expect_equal(fit$beta, closed$beta, tolerance = 1e-12)
    expect_equal(fit$bread, closed$bread, tolerance = 1e-14)
  }
})

test_that("rows with zero weight and response stay out; omega = 0 alone feeds only b", {
  d <- sync_data(40, "gaussian", 6)
  base <- solve_async(d$X, rep(1, 40), d$y, 0L)
  # a row with omega = c = 0 changes nothing, even with a NaN covariate
  X1 <- rbind(d$X, c(1, NaN, Inf, 0))
  skip <- solve_async(X1, c(rep(1, 40), 0), c(d$y, 0), 0L, n_subject = 40L)
  expect_identical(skip, base)
  # a row with omega = 0 but c = 2 adds 2 x to b and nothing to A or the bread
  x <- c(1, 0.5, 0.2, 1)
  add <- solve_async(rbind(d$X, x), c(rep(1, 40), 0), c(d$y, 2), 0L, n_subject = 40L)
  expect_identical(add$bread, base$bread)
  expect_equal(drop(add$beta), drop(solve(crossprod(d$X), crossprod(d$X, d$y) + 2 * x)),
               tolerance = 1e-12)
})

test_that("failed solves give NA coefficients, convergence 1 and zero pieces, silently", {
  d <- sync_data(40, "poisson", 7)
  na4 <- matrix(NA_real_, 4, 1)
  failed <- function(fit, iter, p = 4) {
    expect_identical(fit$beta, matrix(NA_real_, p, 1))
    expect_identical(fit[c("convergence", "iter")], list(convergence = 1L, iter = iter))
    expect_identical(fit$bread, matrix(0, 4, 4))
    expect_identical(fit$U, matrix(0, 40, 4))
  }
  Xs <- cbind(d$X[, 1:3], d$X[, 2])          # collinear design
  none <- rep(0, 40)                         # no usable rows
  y_nan <- replace(d$y, 5, NaN)              # the right-hand side is not finite
  y_inf <- replace(d$y, 5, Inf)
  cases <- list(
    list(X = Xs, om = rep(1, 40), y = d$y, link = 0L, iter = 0L),
    list(X = Xs, om = rep(1, 40), y = d$y, link = 1L, iter = 1L),
    list(X = d$X, om = none, y = none, link = 0L, iter = 0L),
    list(X = d$X, om = none, y = none, link = 1L, iter = 1L),
    list(X = d$X, om = rep(1, 40), y = y_nan, link = 0L, iter = 0L),
    list(X = d$X, om = rep(1, 40), y = y_inf, link = 0L, iter = 0L),
    list(X = d$X, om = rep(1, 40), y = y_nan, link = 1L, iter = 1L),   # NaN step
    list(X = d$X, om = rep(1, 40), y = y_inf, link = 2L, iter = 1L),
    list(X = d$X, om = replace(rep(1, 40), 2, NaN), y = d$y, link = 0L, iter = 0L)
  )
  for (cs in cases) {
    expect_no_warning(r <- quietly(solve_async(cs$X, cs$om, cs$y, cs$link)))
    expect_identical(r$printed, character(0))
    failed(r$value, cs$iter)
  }
  # a diverging log-link iteration fails once exp() overflows
  far <- quietly(solve_async(d$X, rep(1, 40), d$y, 1L, beta_init = c(800, 0, 0, 0)))
  expect_identical(far$printed, character(0))
  failed(far$value, 1L)
  # the threshold is the reciprocal condition number against machine epsilon
  I2 <- diag(2)
  expect_identical(solve_async(I2, c(1, 1e-17), c(1, 1), 0L)$convergence, 1L)
  ok <- solve_async(I2, c(1, 1e-15), c(1, 1), 0L)
  expect_identical(ok$convergence, 0L)
  expect_equal(drop(ok$beta), c(1, 1e15), tolerance = 1e-15)
})

test_that("coefficient and design shapes the algebra cannot use fail with its messages", {
  d <- sync_data(20, "poisson", 9)
  expect_error(solve_async(d$X, rep(1, 20), d$y, 1L, beta_init = c(0, 0)),
               "dot(): objects must have the same number of elements", fixed = TRUE)
  # the closed form never reads beta_init
  expect_identical(solve_async(d$X, rep(1, 20), d$y, 0L, beta_init = 1)$convergence, 0L)
  # no covariates: the closed form is the empty solution, a Newton step has no size
  X0 <- matrix(0, 20, 0)
  empty <- solve_async(X0, rep(1, 20), d$y, 0L, beta_init = numeric(0))
  expect_identical(empty[c("beta", "convergence", "iter")],
                   list(beta = matrix(0, 0, 1), convergence = 0L, iter = 0L))
  expect_error(solve_async(X0, rep(1, 20), d$y, 1L, beta_init = numeric(0)),
               "max(): object has no elements", fixed = TRUE)
  expect_identical(solve_async(X0, rep(1, 20), d$y, 1L, max_iter = 0L,
                               beta_init = numeric(0))$iter, 1L)
})

test_that("inconsistent solver input is rejected before any work", {
  d <- sync_data(20, "poisson", 10)
  cases <- list(
    list(quote(async_solve_cpp(d$X, 0:18, rep(1, 20), d$y, 20L, 1L, 5L, 1e-8, rep(0, 4))),
         "'cov_subject' has 19 elements; expected 20 (one per row of 'cov_design')"),
    list(quote(async_solve_cpp(d$X, 0:19, rep(1, 3), d$y, 20L, 1L, 5L, 1e-8, rep(0, 4))),
         "'omega' has 3 elements; expected 20 (one per row of 'cov_design')"),
    list(quote(async_solve_cpp(d$X, 0:19, rep(1, 20), d$y[1:19], 20L, 1L, 5L, 1e-8, rep(0, 4))),
         "'c' has 19 elements; expected 20 (one per row of 'cov_design')"),
    list(quote(async_solve_cpp(d$X, 0:19, rep(1, 20), d$y, -1L, 1L, 5L, 1e-8, rep(0, 4))),
         "'n_subject' is -1; expected a count of 0 or more")
  )
  for (cs in cases) expect_no_warning(expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE))
})
