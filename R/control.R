# tarvex_control(): every numerical setting of the model functions in one
# place, checked once, so that the model functions only read them.

#' Numerical settings of the model functions
#'
#' One object holds every numerical setting; each model function reads the
#' ones it needs.
#'
#' @param tol Convergence tolerance: Newton iterations (`kee_cox()`,
#'   `async_glm()`) stop when the largest absolute step falls below it.
#' @param max_iter Largest number of Newton steps.
#' @param maxeval Evaluation limit of each SLSQP run in `tarvex()` and
#'   `cv_bandwidth()` (0 or less: no limit).
#' @param xtol_rel Relative parameter tolerance of each SLSQP run.
#' @param max_newton Largest number of Newton steps in one centering of the
#'   interior-point fit (`tarvex(method = "barrier")`).
#' @param gap_tol Duality-gap tolerance of the interior-point fit.
#' @param cumhaz_points Gauss-Legendre points per subject for the cumulative
#'   hazard of the carried-forward likelihood that scores held-out subjects in
#'   cross-validation.
#' @param kernel_limit Largest dense kernel matrix, in bytes, that a model
#'   function may allocate (default 1 GB); a larger one is an error that
#'   states the size it would need.
#' @param engine How the hazard models form their risk-set sums over kernel
#'   weights: `"windowed"` (from the visits in time order, in memory linear in
#'   the data; the default, for every kernel with compact support) or
#'   `"dense"` (a kernel matrix of every event time and visit, within
#'   `kernel_limit`). The gaussian kernel always takes the dense engine.
#' @return An object of class `"tarvex_control"`: a list of the settings.
#' @examples
#' tarvex_control(tol = 1e-10, max_iter = 100)
#' @export
tarvex_control <- function(tol = 1e-9, max_iter = 50L, maxeval = 2000L,
                           xtol_rel = 1e-8, max_newton = 50L, gap_tol = 1e-8,
                           cumhaz_points = 8L, kernel_limit = 2^30,
                           engine = c("windowed", "dense")) {
  if (!is.numeric(maxeval) || length(maxeval) != 1L || !is.finite(maxeval) ||
      maxeval != round(maxeval))
    stop(sprintf("'maxeval' must be a whole number; got %s", describe_value(maxeval)),
         call. = FALSE)
  structure(list(
    tol = check_positive(tol, "tol"),
    max_iter = check_count(max_iter, "max_iter"),
    maxeval = as.integer(maxeval),
    xtol_rel = check_positive(xtol_rel, "xtol_rel"),
    max_newton = check_count(max_newton, "max_newton"),
    gap_tol = check_positive(gap_tol, "gap_tol"),
    cumhaz_points = check_count(cumhaz_points, "cumhaz_points"),
    kernel_limit = check_positive(kernel_limit, "kernel_limit"),
    engine = check_choice(engine, c("windowed", "dense"), "engine")
  ), class = "tarvex_control")
}

# One of `choices`, as match.arg() picks it (the first when the argument
# was left at its default vector), with an error that names the argument.
check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1L || !value %in% choices)
    stop(sprintf("'%s' must be %s; got %s", name,
                 paste(sprintf("\"%s\"", choices), collapse = " or "), describe_value(value)),
         call. = FALSE)
  value
}

check_control <- function(control) {
  if (!inherits(control, "tarvex_control"))
    stop("'control' must be made by tarvex_control()", call. = FALSE)
  invisible(control)
}

#' @export
print.tarvex_control <- function(x, ...) {
  cat("tarvex numerical settings\n")
  values <- vapply(unclass(x), format, "")
  cat(paste0("  ", format(names(values)), " ", values), sep = "\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# Checks of scalar arguments, shared by every model function: each stops with
# the argument's name, what was expected and what was given.

# One positive finite number (a bandwidth, a tolerance, a size limit).
check_positive <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0)
    stop(sprintf("'%s' must be one positive finite number; got %s", arg,
                 describe_value(x)), call. = FALSE)
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop(sprintf("'%s' must be TRUE or FALSE; got %s", arg, describe_value(x)),
         call. = FALSE)
  invisible(x)
}

# A whole number of at least `min` (a count of functions, nodes, folds).
check_count <- function(x, arg, min = 1L) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min)
    stop(sprintf("'%s' must be a whole number of at least %d; got %s", arg, min,
                 describe_value(x)), call. = FALSE)
  as.integer(x)
}

# A short description of an offending value for error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) return(sprintf("a %s of length %d", class(x)[1], length(x)))
  if (is.character(x)) return(sprintf('"%s"', x))
  format(x)
}
