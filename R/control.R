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
#'   interior-point fit (`tarvex(method = "barrier")`); the whole fit may take
#'   60 times as many.
#' @param gap_tol The interior-point fit stops once its duality-gap bound, on
#'   the log-likelihood divided by the number of subjects, falls below
#'   `gap_tol` (or when `se_tol` is met, whichever comes first).
#' @param se_tol The interior-point fit stops once its coefficients are
#'   within `se_tol` standard errors of the maximum, judged from the
#'   information and from how far the centres of successive barrier
#'   parameters moved (or when `gap_tol` is met).
#' @param cumhaz_points Gauss-Legendre points per subject for the cumulative
#'   hazard of the carried-forward likelihood that scores held-out subjects in
#'   cross-validation.
#' @param kernel_limit Largest dense kernel matrix, in bytes, that a model
#'   function may allocate (default 1 GB); a larger one is an error that
#'   states the size it would need. [tarvex()] forms no matrix of quadrature
#'   nodes by visits: it lists the (node, visit) pairs with non-zero kernel
#'   weight and holds their number, counted at 12 bytes a pair (R's
#'   listing), to this limit. While it runs a fit holds about 28 bytes a
#'   pair (the listing and the fit's own copy of the likelihood's pairs),
#'   the cross-validation about 30 at 5 folds (all records' pairs and a
#'   fold's own; for `r` other than 0 also the pairs its constraints cover). The
#'   cross-validation of [cv_bandwidth()] and `tarvex(bandwidth = "cv")`
#'   counts the pairs at its widest candidate bandwidth and holds them to
#'   the same limit before it fits any fold; each worker of a parallel plan
#'   lists its own bandwidths' pairs.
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
                           se_tol = 1e-4, cumhaz_points = 8L, kernel_limit = 2^30,
                           engine = c("windowed", "dense")) {
  settings <- list(tol = tol, max_iter = max_iter, maxeval = maxeval, xtol_rel = xtol_rel,
                   max_newton = max_newton, gap_tol = gap_tol, se_tol = se_tol,
                   cumhaz_points = cumhaz_points, kernel_limit = kernel_limit,
                   engine = engine)
  structure(Map(function(check, value, name) check(value, name), control_fields, settings,
                names(control_fields)), class = "tarvex_control")
}

# Each setting's check, by name, called as check(value, argument name):
# tarvex_control() builds an object through them, and check_control() runs
# them again on the object a model function receives, which may have been
# edited by hand. The checks are defined below and looked up when called.
control_fields <- list(
  tol = function(x, arg) check_positive(x, arg),
  max_iter = function(x, arg) check_count(x, arg),
  # 0 or less: no limit.
  maxeval = function(x, arg) {
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
        abs(x) > .Machine$integer.max)
      stop(sprintf("'%s' must be a whole number of at most %d (0 or less: no limit); got %s",
                   arg, .Machine$integer.max, describe_value(x)), call. = FALSE)
    as.integer(x)
  },
  xtol_rel = function(x, arg) check_positive(x, arg),
  max_newton = function(x, arg) check_count(x, arg),
  gap_tol = function(x, arg) check_positive(x, arg),
  se_tol = function(x, arg) check_positive(x, arg),
  cumhaz_points = function(x, arg) check_count(x, arg),
  kernel_limit = function(x, arg) check_positive(x, arg),
  engine = function(x, arg) check_choice(x, c("windowed", "dense"), arg)
)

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

# The settings a model function receives, each checked again: an object made
# by tarvex_control() and then edited by hand (a field set to NA, removed or
# added) is refused with the field's name, before it reaches a computation.
check_control <- function(control) {
  if (!inherits(control, "tarvex_control"))
    stop("'control' must be made by tarvex_control()", call. = FALSE)
  fields <- names(control_fields)
  missing <- setdiff(fields, names(control))
  if (length(missing))
    stop(sprintf("'control' has no field %s; make it with tarvex_control()",
                 paste0("'", missing, "'", collapse = ", ")), call. = FALSE)
  unknown <- setdiff(names(control), fields)
  if (length(unknown))
    stop(sprintf("'control' has unknown field %s; make it with tarvex_control()",
                 paste0("'", unknown, "'", collapse = ", ")), call. = FALSE)
  for (name in fields)
    control[[name]] <- control_fields[[name]](control[[name]], paste0("control$", name))
  control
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
  invisible(as.numeric(x))
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop(sprintf("'%s' must be TRUE or FALSE; got %s", arg, describe_value(x)),
         call. = FALSE)
  invisible(x)
}

# A whole number of at least `min` (a count of functions, nodes, folds),
# and within R's integer range, which every count ends up in.
check_count <- function(x, arg, min = 1L) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min)
    stop(sprintf("'%s' must be a whole number of at least %d; got %s", arg, min,
                 describe_value(x)), call. = FALSE)
  if (x > .Machine$integer.max)
    stop(sprintf("'%s' must be a whole number of at most %d; got %s", arg,
                 .Machine$integer.max, describe_value(x)), call. = FALSE)
  as.integer(x)
}

# A short description of an offending value for error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) return(sprintf("a %s of length %d", class(x)[1], length(x)))
  if (is.character(x)) return(sprintf('"%s"', x))
  format(x)
}
