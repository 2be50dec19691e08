# The .Call boundary: registry, argument conversion and condition classes.

registry <- data.frame(
  name = paste0("_tarvex_", c(
    "async_pairs_cpp", "async_pair_accum_cpp", "async_td_accum_cpp",
    "async_solve_cpp", "kee_cox_estequ", "kee_cox_var", "kee_additive_est",
    "tarvex_cpp_fit", "calc_A", "calc_scores", "calc_B", "tarvex_eval_nll_cpp",
    "tarvex_cv_cpp", "locf_nll_cpp_r", "tarvex_barrier_fit",
    # the package's own routines, after the fifteen
    "kernel_table_cpp", "kernel_weight_cpp", "cox_fit_cpp", "additive_fit_cpp",
    "sieve_variance_cpp", "cv_losses_cpp", "risk_set_sums_cpp", "sieve_constraints_cpp",
    "sieve_barrier_fit", "sieve_fit_cpp", "sieve_objective_cpp", "sieve_node_pairs_cpp",
    "async_subjects_cpp", "async_kernel_sums_cpp", "async_varying_cpp")),
  n_args = c(8L, 5L, 6L, 9L, 8L, 9L, 12L, 20L, 11L, 17L, 17L, 18L, 31L, 13L, 16L,
             0L, 4L, 17L, 17L, 23L, 30L, 16L, 12L, 15L, 16L, 13L, 12L,
             6L, 12L, 18L)
)

test_that("routines are registered in the fixed order with their argument counts", {
  calls <- getDLLRegisteredRoutines("tarvex")$.Call
  got <- data.frame(name = names(calls),
                    n_args = vapply(calls, function(x) as.integer(x$numParameters), 1L),
                    row.names = NULL)
  expect_identical(got, registry)
  expect_false(getLoadedDLLs()[["tarvex"]][["dynamicLookup"]])
})

test_that("a call with the wrong number of arguments is rejected by R", {
  expect_error(.Call("_tarvex_tarvex_eval_nll_cpp", 1, PACKAGE = "tarvex"),
               "Incorrect number of arguments (1), expecting 18", fixed = TRUE)
})

test_that("conversion failures carry Rcpp's messages and condition classes", {
  a <- hand_fixture()
  cases <- list(
    list(set = list(n_subject = integer(0)), cls = "Rcpp::not_compatible",
         msg = "Expecting a single value: [extent=0]."),
    list(set = list(tau = c(1, 2)), cls = "Rcpp::not_compatible",
         msg = "Expecting a single value: [extent=2]."),
    list(set = list(surv_time = c("1", "2", "0.5")), cls = "Rcpp::not_compatible",
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(set = list(node_kernel = c(1, 3, 2, 4, 5, 6)), cls = "Rcpp::not_a_matrix",
         msg = "Not a matrix.")
  )
  for (cs in cases) {
    err <- tryCatch(eval_nll(modifyList(a, cs$set), 1, 0.5, 1), error = identity)
    expect_identical(class(err), c(cs$cls, "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), cs$msg)
  }
  err <- tryCatch(eval_nll(modifyList(a, list(basis_quad = matrix(1, 1, 1))), 1, 0.5, 1),
                  error = identity)
  expect_identical(class(err), c("std::out_of_range", "C++Error", "error", "condition"))
  expect_null(err$cppstack)
})

test_that("arguments are coerced as the wrappers promise", {
  a <- hand_fixture()
  ref <- eval_nll(a, 1, 0.5, 1)
  expect_identical(ref, -(2 * log(2.5) + 0.5 * log(3.5) - 11.5) / 2)
  # integer and logical matrices and vectors are coerced to double
  ai <- a
  ai$node_kernel <- matrix(c(1L, 3L, 2L, 4L, 5L, 6L), 2, 3)
  ai$event_indicator <- c(TRUE, FALSE, TRUE)
  ai$basis_event <- matrix(1L, 3, 1)
  expect_identical(eval_nll(ai, 1L, 0.5, 1), ref)
  # an int argument given 2.9 arrives as 2
  a29 <- a
  a29$n_subject <- 2.9
  expect_identical(eval_nll(a29, 1, 0.5, 1), ref)
  # a scalar result is a plain numeric vector of length 1
  expect_identical(length(ref), 1L)
  expect_null(attributes(ref))
})

test_that("an integer NA index is named as NA in the guard's message", {
  expect_error(async_pair_accum_cpp(c(0L, NA), c(0L, 0L), c(1, 1), 1, 1L),
               "'pair_resp' holds NA at position 2; expected values below 1", fixed = TRUE)
})

test_that("index, function and column-vector arguments convert as promised", {
  # unsigned index vectors are truncated toward zero: 1.7 arrives as 1
  a <- locf_fixture()
  expect_identical(locf(a, 0.2, c(0.1, 0.4), 0, c(0, 1.7)),
                   locf(a, 0.2, c(0.1, 0.4), 0, c(0, 1)))
  a$cumhaz_record <- c(0, 1.9, 2.2)
  expect_identical(locf(a, 0.2, c(0.1, 0.4), 0, 0:1),
                   locf(locf_fixture(), 0.2, c(0.1, 0.4), 0, 0:1))
  # the kernel of the cross-validation must be a function
  cv <- cv_fixture()
  cv$weight <- 1
  err <- tryCatch(run_cv(cv), error = identity)
  expect_identical(class(err), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), paste0(
    "Cannot convert object to a function: [type=double; ",
    "target=CLOSXP, SPECIALSXP, or BUILTINSXP]."))
  # a column-vector result of length 0 is a 0 x 1 matrix
  ee <- kee_cox_estequ(numeric(0), matrix(0, 3, 0), c(1, 2, 3), c(1, 0, 1),
                       c(1, 1, 1), c(0L, 1L, 2L), diag(3), 3L)
  expect_identical(ee, matrix(numeric(0), 0, 1))
})
