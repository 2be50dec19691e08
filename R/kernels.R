# The kernel table.
#
# Every model function ties a covariate value observed at a visit to the time
# at which it is needed (an event, a quadrature node, a response) through
# K_h(lag) = K(lag / h) / h, with lag = (time needed) - (visit time). The
# kernels live here once: the formula of K on scaled lags, the interval of
# scaled lags outside which K is zero, and the one-sided rule that gives
# weight only to positive lags (a covariate seen before the time in question).
# The compiled cross-validation receives K itself and its support, so the
# weights it forms are the weights every other routine is given.

kernel_table <- list(
  epanechnikov = list(K = function(u) 0.75 * pmax(1 - u^2, 0), support = c(-1, 1)),
  uniform      = list(K = function(u) 0.5 * (abs(u) <= 1), support = c(-1, 1)),
  triangular   = list(K = function(u) pmax(1 - abs(u), 0), support = c(-1, 1)),
  biweight     = list(K = function(u) 15 / 16 * pmax(1 - u^2, 0)^2, support = c(-1, 1)),
  triweight    = list(K = function(u) 35 / 32 * pmax(1 - u^2, 0)^3, support = c(-1, 1)),
  gaussian     = list(K = stats::dnorm, support = c(-Inf, Inf))
)

#' Kernels available to the model functions
#'
#' The names accepted by the `kernel` argument of every model function:
#' `"epanechnikov"`, `"uniform"`, `"triangular"`, `"biweight"`,
#' `"triweight"` (all supported on \eqn{[-1, 1]}) and `"gaussian"`.
#' A visit observed at time \eqn{s} stands for the covariate at time \eqn{t}
#' with weight \eqn{K_h(t - s) = K((t - s)/h)/h}; with `one_sided = TRUE`
#' only visits strictly before \eqn{t} get weight.
#'
#' @return A character vector of kernel names.
#' @examples
#' tarvex_kernels()
#' @export
tarvex_kernels <- function() names(kernel_table)

# A validated kernel choice: the name, K, its support, the bandwidth and the
# one-sided flag, as one object that the record builders and routines share.
# With `open = TRUE` a NULL bandwidth leaves it open (cross-validation
# chooses it once the records exist); the caller sets `bandwidth` before
# weights are formed. A user's NULL is an error like any other bad value.
kernel_spec <- function(kernel, bandwidth, one_sided, open = FALSE) {
  if (!is.character(kernel) || length(kernel) != 1L || is.na(kernel))
    stop("'kernel' must be one kernel name: one of ",
         paste0('"', names(kernel_table), '"', collapse = ", "), call. = FALSE)
  if (!kernel %in% names(kernel_table))
    stop(sprintf("unknown kernel '%s'; choose one of %s", kernel,
                 paste0('"', names(kernel_table), '"', collapse = ", ")), call. = FALSE)
  # A model function's missing `bandwidth` arrives here still missing.
  if (missing(bandwidth))
    stop("'bandwidth' is missing; give one positive number in the units of time",
         call. = FALSE)
  if (!is.null(bandwidth) || !open) check_positive(bandwidth, "bandwidth")
  check_flag(one_sided, "one_sided")
  entry <- kernel_table[[kernel]]
  list(name = kernel, K = entry$K, support = entry$support,
       bandwidth = bandwidth, one_sided = one_sided)
}

# K_h(lag) = K(lag / h) / h, set to 0 where the one-sided rule wants a
# positive lag. Keeps the shape of `lag` (a matrix stays a matrix).
kernel_weight <- function(kern, lag, h = kern$bandwidth) {
  w <- kern$K(lag / h) / h
  if (kern$one_sided) w <- w * (lag > 0)
  w
}

# The range of lags (in time units) inside which K_h can be non-zero: what a
# pairing or a window search needs to look at.
kernel_window <- function(kern, h = kern$bandwidth) {
  lo <- kern$support[1] * h
  if (kern$one_sided) lo <- max(lo, 0)
  c(lo, kern$support[2] * h)
}

# K_h(times[g] - obs_time[j]) as a length(times) x length(obs_time) matrix.
# For a kernel with compact support only the entries inside each time's
# window of visits are evaluated (found by binary search over the sorted
# visit times), so the R work grows with the non-zero entries, not with the
# size of the matrix. The window is widened by a hair so that rounding at
# its edge can only add entries that the kernel itself sets to zero: every
# entry equals kernel_weight() of its lag. Windows are taken a block of
# times at a time to bound the index vectors.
kernel_matrix <- function(kern, times, obs_time, block = 2e6) {
  if (!all(is.finite(kern$support)))
    return(kernel_weight(kern, outer(times, obs_time, "-")))
  M <- matrix(0, length(times), length(obs_time))
  ord <- order(obs_time)
  sorted <- obs_time[ord]
  slack <- 1e-8 * kern$bandwidth
  window <- kernel_window(kern) + c(-slack, slack)
  first <- findInterval(times - window[2], sorted, left.open = TRUE) + 1L
  count <- pmax(findInterval(times - window[1], sorted) - first + 1L, 0L)
  chunk <- cumsum(as.numeric(count)) %/% block
  for (rows in split(seq_along(times), chunk)) {
    g <- rep.int(rows, count[rows])
    j <- ord[sequence(count[rows], from = first[rows])]
    M[cbind(g, j)] <- kernel_weight(kern, times[g] - obs_time[j])
  }
  M
}
