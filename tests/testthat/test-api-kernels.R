# The kernel table and the kernel matrices built from it.

test_that("every kernel integrates to one over its support and vanishes outside it", {
  for (name in tarvex_kernels()) {
    kern <- tarvex:::kernel_spec(name, 0.5, FALSE)
    expect_equal(integrate(kern$K, -Inf, Inf, subdivisions = 1000)$value, 1,
                 tolerance = 1e-6, label = name)
    expect_identical(kern$K(c(-1.5, 1.5)) == 0, is.finite(kern$support[c(1, 2)]),
                     label = name)
    # K_h(lag) = K(lag / h) / h; the one-sided rule keeps only lags > 0
    lag <- c(-0.2, 0, 0.2)
    expect_equal(tarvex:::kernel_weight(kern, lag), kern$K(lag / 0.5) / 0.5)
    one <- tarvex:::kernel_spec(name, 0.5, TRUE)
    expect_equal(tarvex:::kernel_weight(one, lag), c(0, 0, kern$K(0.4) / 0.5))
  }
  expect_equal(tarvex:::kernel_table$uniform$K(c(-1, 1)), c(0.5, 0.5))  # edges inclusive
})

test_that("kernel matrices evaluate only the support and equal the full evaluation", {
  set.seed(1)
  obs <- c(round(runif(200, 0, 4), 2), 1, 1.5, 2)   # visits exactly at window edges
  times <- c(sort(unique(round(runif(40, 0, 4), 2))), 1.25, 1.75)
  for (name in tarvex_kernels()) for (one_sided in c(FALSE, TRUE)) for (h in c(0.25, 0.5, 10)) {
    kern <- tarvex:::kernel_spec(name, h, one_sided)
    expect_identical(tarvex:::kernel_matrix(kern, times, obs, block = 500),
                     tarvex:::kernel_weight(kern, outer(times, obs, "-")),
                     label = sprintf("%s, one_sided = %s, h = %g", name, one_sided, h))
  }
})

test_that("the compiled kernel table gives the formulas R once wrote, to the bit", {
  # K as the package's R code defined it before the table moved to C++, and
  # K_h(lag) = K(lag / h) / h times (lag > 0) when one-sided.
  formulas <- list(
    epanechnikov = function(u) 0.75 * pmax(1 - u^2, 0),
    uniform = function(u) 0.5 * (abs(u) <= 1),
    triangular = function(u) pmax(1 - abs(u), 0),
    biweight = function(u) 15 / 16 * pmax(1 - u^2, 0)^2,
    triweight = function(u) 35 / 32 * pmax(1 - u^2, 0)^3,
    gaussian = stats::dnorm)
  expect_identical(tarvex_kernels(), names(formulas))
  set.seed(2)
  lag <- matrix(c(runif(398, -3, 3), -1, 1, 0, 0.5, -0.5, NaN, Inf), 9)
  for (name in names(formulas)) for (one_sided in c(FALSE, TRUE)) for (h in c(0.3, 1, 2.5)) {
    kern <- tarvex:::kernel_spec(name, h, one_sided)
    expected <- formulas[[name]](lag / h) / h
    if (one_sided) expected <- expected * (lag > 0)
    expect_identical(tarvex:::kernel_weight(kern, lag), expected,
                     label = sprintf("%s, one_sided = %s, h = %g", name, one_sided, h))
  }
  # The polynomial the windowed risk sums expand is the same function.
  table <- tarvex:::kernel_table_cpp()
  u <- seq(-1, 1, by = 1 / 64)
  for (name in setdiff(names(table), "gaussian")) {
    a <- table[[name]]$coefficients
    poly <- ifelse(u >= 0, outer(u, seq_along(a$lag_pos) - 1, "^") %*% a$lag_pos,
                   outer(u, seq_along(a$lag_neg) - 1, "^") %*% a$lag_neg)
    expect_equal(drop(poly), formulas[[name]](u) * (abs(u) < 1 | table[[name]]$closed),
                 tolerance = 1e-14, label = name)
  }
})
