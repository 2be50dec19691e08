# Carried-forward likelihood, kernel weights from the caller's R function,
# and the bandwidth cross-validation built on both.

fl <- 2.220446e-16

# ---------------------------------------------------------------------------
# Carried-forward likelihood

test_that("one subject, one point of weight 2, eta = 0 everywhere gives 2", {
  z <- matrix(0, 1, 1)
  expect_identical(locf_nll_cpp_r(z, 2, 0, 0, z, 0, 1, 1L, z, 0, 0, 0, 0), 2)
})

# Hand fixture (see helper) at beta = 0.2, gamma = (0.1, 0.4): the point
# predictors are 0.2, 0.1 and 0.9 (subject 0 has the first two, subject 1 the
# third) and the follow-up predictors 0.1 and 0.9.
test_that("the loss matches hand-computed values across the link family", {
  a <- locf_fixture()
  beta <- 0.2
  gamma <- c(0.1, 0.4)
  # r = 1, g(u) = 1 + u: cumhaz = 0.5 * 1.2 + 0.25 * 1.1 and 2 * 1.9.
  expect_equal(locf(a, beta, gamma, 1, c(0, 1)),
               -((log(1.1) - 0.875) + (0 - 3.8)) / 2, tolerance = 1e-15)
  # r = 0, g = exp.
  H0 <- 0.5 * exp(0.2) + 0.25 * exp(0.1)
  expect_equal(locf(a, beta, gamma, 0, c(0, 1)),
               -((0.1 - H0) + (0 - 2 * exp(0.9))) / 2, tolerance = 1e-15)
  # A subject listed twice counts twice, and the divisor counts both entries.
  expect_equal(locf(a, beta, gamma, 0, c(1, 0, 1)),
               -((0.1 - H0) + 2 * (0 - 2 * exp(0.9))) / 3, tolerance = 1e-15)
  # Against the vectorised reference over a spread of links and subject lists.
  for (r in c(1, 0.5, 0, -0.3, 2)) {
    for (S in list(0, 1, c(1, 0), c(0, 0, 1))) {
      expect_equal(locf(a, beta, gamma, r, S), locf_reference(a, beta, gamma, r, S),
                   tolerance = 1e-14, label = sprintf("r = %g, S = %s", r,
                                                      paste(S, collapse = ",")))
    }
  }
})

test_that("floors, underflow and empty inputs follow the carried-forward rules", {
  a <- locf_fixture()
  a$event_status <- c(1, 1)
  # r = 1, beta = -2: subject 1's point and follow-up have base 1 - 3.5 < 0,
  # so its cumhaz is 2 * floor and its event term log(floor), finite.
  expect_equal(locf(a, -2, c(0.1, 0.4), 1, 1), -(log(fl) - 2 * fl), tolerance = 1e-15)
  # r = 0 with exp underflowing to 0 at subject 0's follow-up: log(0) = -Inf
  # is kept, so the loss is +Inf; with status 0 the term is 0 * -Inf = NaN.
  expect_identical(locf(a, 1000, c(0.1, 0.4), 0, 0), Inf)
  a0 <- a
  a0$event_status[1] <- 0
  expect_true(is.nan(locf(a0, 1000, c(0.1, 0.4), 0, 0)))
  # No subjects to score: -0/0.
  expect_true(is.nan(locf(a, 0.2, c(0.1, 0.4), 0, integer(0))))
  # No integration points: the other three point arguments are not examined.
  an <- a
  an$cumhaz_basis <- matrix(0, 0, 2)
  an$cumhaz_weight <- numeric(0)
  an$cumhaz_record <- 99
  an$cumhaz_subject <- 99
  expect_equal(locf(an, 0.2, c(0.1, 0.4), 0, c(0, 1)), -(0.1 + 0.9) / 2,
               tolerance = 1e-15)
  # A subject owning no point has cumhaz 0.
  a3 <- a
  a3$n_subject <- 3L
  a3$event_basis <- rbind(a$event_basis, c(1, 0))
  a3$event_record <- c(a$event_record, 0)
  a3$event_status <- c(a$event_status, 1)
  expect_equal(locf(a3, 0.2, c(0.1, 0.4), 0, 2), -(0.1 + 0.1), tolerance = 1e-15)
})

test_that("malformed carried-forward inputs fail with the library's messages", {
  a <- locf_fixture()
  cases <- list(
    list(set = list(cumhaz_basis = matrix(1, 3, 3)),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x3 and 2x1"),
    list(set = list(cumhaz_record = c(0, 1, 3)), msg = "Mat::elem(): index out of bounds"),
    list(set = list(cov_design = matrix(1, 3, 2)),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x2 and 1x1"),
    list(set = list(cumhaz_record = c(0, 1)),
         msg = "addition: incompatible matrix dimensions: 3x1 and 2x1"),
    # the event block is checked after the point block, in the same order
    list(set = list(event_basis = matrix(1, 2, 3), cumhaz_record = c(0, 1, 3)),
         msg = "Mat::elem(): index out of bounds"),
    list(set = list(event_basis = matrix(1, 2, 3)),
         msg = "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1"),
    list(set = list(event_record = c(1, 3)), msg = "Mat::elem(): index out of bounds"),
    list(set = list(event_record = c(1, 2, 0)),
         msg = "addition: incompatible matrix dimensions: 2x1 and 3x1")
  )
  for (cs in cases) {
    expect_error(locf(modifyList(a, cs$set), 0.2, c(0.1, 0.4), 0, 0), cs$msg,
                 fixed = TRUE)
  }
})

test_that("inputs read without bounds checks are rejected before any work", {
  a <- locf_fixture()
  cases <- list(
    list(set = list(cumhaz_weight = c(1, 1)),
         msg = "'cumhaz_weight' has 2 elements; expected 3 (one per row of 'cumhaz_basis')"),
    list(set = list(cumhaz_subject = c(0, 0)),
         msg = "'cumhaz_subject' has 2 elements; expected 3 (one per row of 'cumhaz_basis')"),
    list(set = list(cumhaz_subject = c(0, 2, 1)),
         msg = "'cumhaz_subject' holds 2 at position 2; expected values below 2 (the subject count 'n_subject')"),
    list(set = list(n_subject = -1L),
         msg = "'n_subject' is -1; expected a count of 0 or more"),
    list(set = list(n_subject = 1L, cumhaz_subject = c(0, 0, 0)), S = c(0, 1),
         msg = "'eval_subjects' holds 1 at position 2; expected values below 1 (the subject count 'n_subject')"),
    list(set = list(n_subject = 3L), S = 2,
         msg = "'eval_subjects' holds 2 at position 1; expected values below 2 (rows of 'event_basis')"),
    list(set = list(event_status = 1), S = 1,
         msg = "'eval_subjects' holds 1 at position 1; expected values below 1 (elements of 'event_status')")
  )
  for (cs in cases) {
    S <- if (is.null(cs$S)) 0 else cs$S
    expect_error(locf(modifyList(a, cs$set), 0.2, c(0.1, 0.4), 0, S), cs$msg,
                 fixed = TRUE)
  }
})
