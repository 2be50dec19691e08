# The kernel table.
#
# Every model function ties a covariate value observed at a visit to the time
# at which it is needed (an event, a quadrature node, a response) through
# K_h(lag) = K(lag / h) / h, with lag = (time needed) - (visit time). The
# kernels live once, in the compiled table (src/kernels.cpp): the formula of
# K on scaled lags, the interval of scaled lags outside which K is zero, and
# the one-sided rule that gives weight only to positive lags (a covariate
# seen before the time in question). R reads the table when the package is
# loaded and evaluates K through it, so a weight formed here is the weight
# every compiled routine forms.

# name -> list(K, support), filled by .onLoad from the compiled table.
kernel_table <- NULL

read_kernel_table <- function() {
  entries <- kernel_table_cpp()
  stats::setNames(lapply(names(entries), function(name) {
    force(name)
    list(K = function(u) kernel_weight_cpp(name, u, 1, FALSE),
         support = entries[[name]]$support)
  }), names(entries))
}

.onLoad <- function(libname, pkgname) {
  kernel_table <<- read_kernel_table()
}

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
# With `open = TRUE` a NULL bandwidth leaves it open, for a bandwidth that
# cross-validation chooses once the records exist; kernel_at() then gives the
# kernel at it. A user's NULL is an error like any other bad value.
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

# The same kernel at bandwidth h (checked): a new choice, not the old one
# changed.
kernel_at <- function(kern, h) kernel_spec(kern$name, h, kern$one_sided)

# K_h(lag) = K(lag / h) / h, set to 0 where the one-sided rule wants a
# positive lag. Keeps the shape of `lag` (a matrix stays a matrix).
kernel_weight <- function(kern, lag, h = kern$bandwidth) {
  kernel_weight_cpp(kern$name, lag, h, kern$one_sided)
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
