# The boundary to the compiled routines.
#
# R counts from 1 and the compiled routines from 0: every index crosses
# through zero_based() on the way in and one_based() on the way back, here
# and nowhere else.
#
# The hazard models hand their record table to the compiled routines through
# risk_set_arguments(), which also settles the engine that forms the
# kernel-weighted risk-set sums (at each event time T, the sums over the
# records at risk weighted by K_h(T - visit time)). tarvex_control()'s
# `engine` chooses it:
#
#   "windowed"  the sums from the visits in time order, in memory linear in
#               the data, for the kernels with compact support;
#   "dense"     the kernel of every distinct event time and visit as one
#               matrix, formed in the compiled code; its size is checked
#               against tarvex_control()'s kernel_limit first.
#
# The gaussian kernel, non-zero everywhere, always takes the dense engine.
# `rec` is the record table of hazard_records() (or of sieve_design() with
# its kernel at the fitted bandwidth): cov_design, surv_time, status,
# obs_time, subject (1-based), event_weight, n_subject and kern, and with
# subject weights `subject_weight` (one per record), with strata `stratum`
# (1-based code per record); each argument is left out without them.

zero_based <- function(index) as.integer(index) - 1L
one_based <- function(index) as.integer(index) + 1L

risk_engine <- function(kern, control) {
  if (identical(control$engine, "windowed") && all(is.finite(kern$support))) "windowed"
  else "dense"
}

# The arguments every compiled hazard routine begins with.
risk_set_arguments <- function(rec, control) {
  kern <- rec$kern
  engine <- risk_engine(kern, control)
  if (engine == "dense")
    check_kernel_size(length(unique(rec$surv_time[rec$status == 1])), length(rec$surv_time),
                      control, "event times",
                      if (identical(control$engine, "dense")) "use engine = \"windowed\""
                      else "use a kernel of finite support, which the windowed engine takes")
  c(list(cov_design = rec$cov_design, surv_time = rec$surv_time, event_indicator = rec$status,
         event_weight = rec$event_weight, obs_time = rec$obs_time,
         subject = zero_based(rec$subject), n_subject = rec$n_subject,
         bandwidth = kern$bandwidth, kernel = kern$name, one_sided = kern$one_sided,
         engine = engine),
    if (!is.null(rec$subject_weight)) list(record_weight = rec$subject_weight),
    if (!is.null(rec$stratum)) list(stratum = zero_based(rec$stratum)))
}

# A dense kernel of rows x cols doubles must fit in control$kernel_limit.
# `remedy` is the other way out besides a higher limit, which depends on
# what the rows are: the windowed engine avoids the event-time kernel, but
# the quadrature nodes' kernel of tarvex() is dense on either engine.
check_kernel_size <- function(rows, cols, control, what, remedy) {
  bytes <- 8 * as.numeric(rows) * as.numeric(cols)
  if (bytes > control$kernel_limit)
    stop(sprintf(paste0(
      "the dense kernel would need %s (%d %s x %d visits), more than ",
      "kernel_limit = %s; raise tarvex_control(kernel_limit = ) or %s"),
      format_bytes(bytes), as.integer(rows), what, as.integer(cols),
      format_bytes(control$kernel_limit), remedy), call. = FALSE)
  invisible(bytes)
}

# The (node, record) pairs of the sieve likelihood listed in place of its
# node kernel: a record (4 bytes) and a weight (8 bytes) each, held to
# control$kernel_limit. The compiled lister stops keeping them past the
# limit and only counts them, so the error can say how many there are.
# (A fit holds more than R's listing while it runs: its own copy of the
# integral's pairs, 16 bytes each, beside R's 12; see tarvex_control().)
pair_bytes <- 12

# `nodes` is the rule's size per stratum, as the user gave it. `remedy` is
# what the caller can do besides raising the limit, or all it can do: a
# prediction from a fit takes no control and has to be refitted.
pair_count_remedy <- "raise tarvex_control(kernel_limit = ), lower 'nodes' or the bandwidth"

check_pair_count <- function(count, nodes, records, control, remedy = pair_count_remedy) {
  bytes <- pair_bytes * count
  if (bytes > control$kernel_limit)
    stop(sprintf(paste0(
      "the node kernel's pairs would need %s (%.0f pairs of %d quadrature nodes and %d ",
      "visits), more than kernel_limit = %s; %s"),
      format_bytes(bytes), count, as.integer(nodes), as.integer(records),
      format_bytes(control$kernel_limit), remedy), call. = FALSE)
  invisible(bytes)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  k <- max(1L, min(length(units), floor(log(max(bytes, 1), 1024)) + 1L))
  sprintf("%.3g %s", bytes / 1024^(k - 1L), units[k])
}
