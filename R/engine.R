# Risk-set engines.
#
# The hazard-model routines need, at each event time T, sums over the records
# at risk (follow-up time >= T) weighted by K_h(T - visit time). An engine
# hides how those sums are formed behind four operations, so the model
# functions never build a kernel themselves:
#
#   cox_estequ(beta)            the kernel-weighted Cox estimating function
#   cox_var(beta)               its "W", "Sigma" and "U"
#   additive(quad)              the additive-hazards closed form and sandwich
#   sieve_var(beta, gamma, r, lik)  scores, B and A of the sieve likelihood
#
# The dense engine forms the G x N kernel of the G distinct event times once
# and hands it to the compiled routines; its size is checked against
# tarvex_control()'s kernel_limit before it is allocated. The scalable engine
# hands the compiled routines the visit times, the bandwidth and the kernel's
# name instead, and they form each event time's risk-set sums from a sweep
# over the visits in time order (sorted once here): memory linear in the
# data, time O((N + G) log N). It serves the kernels with compact support; the gaussian
# kernel, non-zero everywhere, always takes the dense engine. The quadrature
# nodes' kernel (a few dozen rows) stays a matrix in both.
#
# `rec` is the record table of survival_records(): cov_design, surv_time,
# status, obs_time, subject (1-based), event_weight and n_subject.

risk_set_engine <- function(rec, kern, control) {
  if (identical(control$engine, "scalable") && kern$name %in% windowed_kernels())
    scalable_engine(rec, kern, control)
  else
    dense_engine(rec, kern, control)
}

# The kernels whose risk sets the scalable engine can form: finite support.
windowed_kernels <- function() {
  names(Filter(function(k) all(is.finite(k$support)), kernel_table))
}

dense_engine <- function(rec, kern, control) {
  event_times <- sort(unique(rec$surv_time[rec$status == 1]))
  check_kernel_size(length(event_times), length(rec$surv_time), control,
                    "event times")
  time_index <- match(rec$surv_time, event_times) - 1L
  time_index[is.na(time_index)] <- 0L   # read only for event records
  kernel_cache <- NULL
  event_kernel <- function() {
    if (is.null(kernel_cache))
      kernel_cache <<- kernel_matrix(kern, event_times, rec$obs_time)
    kernel_cache
  }
  subject_id <- as.numeric(rec$subject)
  list(
    name = "dense",
    cox_estequ = function(beta) {
      drop(kee_cox_estequ(beta, rec$cov_design, rec$surv_time, rec$status,
                          rec$event_weight, time_index, event_kernel(), rec$n_subject))
    },
    cox_var = function(beta) {
      kee_cox_var(beta, rec$cov_design, rec$surv_time, rec$status, rec$event_weight,
                  time_index, event_kernel(), subject_id, rec$n_subject)
    },
    additive = function(quad) {
      node_kernel <- quadrature_kernel(kern, quad, rec, control)
      kee_additive_est(rec$cov_design, rec$surv_time, rec$status, rec$event_weight,
                       time_index, event_kernel(), node_kernel, quad$tau, subject_id,
                       quad$nodes, quad$weights, rec$n_subject)
    },
    sieve_var = function(beta, gamma, r, lik) {
      args <- list(beta, gamma, r, lik$tau, rec$cov_design, rec$surv_time, rec$status,
                   rec$event_weight, time_index, event_kernel(), subject_id,
                   lik$basis_event, lik$quad_nodes, lik$quad_weights, lik$basis_quad,
                   lik$node_kernel, rec$n_subject)
      scores <- do.call(calc_scores, args)
      list(scores = scores,
           B = crossprod(scores) / rec$n_subject,
           A = calc_A(beta, gamma, r, rec$cov_design, rec$surv_time, rec$status,
                      rec$event_weight, time_index, event_kernel(), lik$basis_event,
                      rec$n_subject))
    }
  )
}

scalable_engine <- function(rec, kern, control) {
  h <- kern$bandwidth
  name <- kern$name
  one_sided <- kern$one_sided
  subject_id <- as.numeric(rec$subject)
  # The visits in time order (0-based, ties by record), once for every call:
  # the compiled routines would otherwise sort them on each.
  visit_order <- order(rec$obs_time) - 1L
  list(
    name = "scalable",
    cox_estequ = function(beta) {
      drop(kee_cox_estequ_sweep(beta, rec$cov_design, rec$surv_time, rec$status,
                                rec$event_weight, rec$obs_time, h, name, one_sided,
                                rec$n_subject, visit_order))
    },
    cox_var = function(beta) {
      kee_cox_var_sweep(beta, rec$cov_design, rec$surv_time, rec$status,
                        rec$event_weight, rec$obs_time, h, name, one_sided,
                        subject_id, rec$n_subject, visit_order)
    },
    additive = function(quad) {
      node_kernel <- quadrature_kernel(kern, quad, rec, control)
      kee_additive_est_sweep(rec$cov_design, rec$surv_time, rec$status,
                             rec$event_weight, rec$obs_time, h, name, one_sided,
                             node_kernel, quad$tau, subject_id, quad$nodes,
                             quad$weights, rec$n_subject, visit_order)
    },
    sieve_var = function(beta, gamma, r, lik) {
      scores <- calc_scores_sweep(beta, gamma, r, lik$tau, rec$cov_design,
                                  rec$surv_time, rec$status, rec$event_weight,
                                  rec$obs_time, h, name, one_sided, subject_id,
                                  lik$basis_event, lik$quad_nodes, lik$quad_weights,
                                  lik$basis_quad, lik$node_kernel, rec$n_subject,
                                  visit_order)
      list(scores = scores,
           B = crossprod(scores) / rec$n_subject,
           A = calc_A_sweep(beta, gamma, r, rec$cov_design, rec$surv_time, rec$status,
                            rec$event_weight, rec$obs_time, h, name, one_sided,
                            lik$basis_event, rec$n_subject, visit_order))
    }
  )
}

# The additive model's node-by-record kernel K_h(t_q - s), which both engines
# hand to the compiled routine: Q x N, within the size limit.
quadrature_kernel <- function(kern, quad, rec, control) {
  check_kernel_size(length(quad$nodes), length(rec$surv_time), control, "quadrature nodes")
  kernel_matrix(kern, quad$time, rec$obs_time)
}

# A dense kernel of rows x cols doubles must fit in control$kernel_limit.
check_kernel_size <- function(rows, cols, control, what) {
  bytes <- 8 * as.numeric(rows) * as.numeric(cols)
  if (bytes > control$kernel_limit)
    stop(sprintf(paste0(
      "the dense kernel would need %s (%d %s x %d visits), more than ",
      "kernel_limit = %s; raise tarvex_control(kernel_limit = ) or use ",
      "engine = \"scalable\""), format_bytes(bytes), as.integer(rows), what,
      as.integer(cols), format_bytes(control$kernel_limit)), call. = FALSE)
  invisible(bytes)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB")
  k <- max(1L, min(length(units), floor(log(max(bytes, 1), 1024)) + 1L))
  sprintf("%.3g %s", bytes / 1024^(k - 1L), units[k])
}
