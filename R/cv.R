# cv_bandwidth(): the bandwidth of the sieve likelihood by K-fold
# cross-validation over subjects, in parallel over candidate bandwidths.
#
# The compiled cross-validation fits every fold at every bandwidth and
# scores the held-out subjects with the likelihood of their covariates
# carried forward from the last visit, which involves no bandwidth, so the
# losses of different bandwidths compare. This file draws the folds, builds
# the carried-forward inputs (vectorised over subjects), spreads the
# bandwidths over the workers of the user's future plan with one compiled
# call per worker and the same folds everywhere, and reads the choice off
# the table.

# ---------------------------------------------------------------------------
# Arguments

# NULL (the default grid) or positive finite numbers; returned sorted and
# without repeats, since the one-standard-error rule reads them in order.
check_bandwidth_grid <- function(bandwidths) {
  if (is.null(bandwidths)) return(NULL)
  if (!is.numeric(bandwidths) || length(bandwidths) == 0L || anyNA(bandwidths) ||
      any(!is.finite(bandwidths) | bandwidths <= 0)) {
    bad <- if (is.numeric(bandwidths) && length(bandwidths))
      bandwidths[is.na(bandwidths) | !is.finite(bandwidths) | bandwidths <= 0][1] else bandwidths
    stop(sprintf("'bandwidths' must be positive finite numbers; got %s", describe_value(bad)),
         call. = FALSE)
  }
  sort(unique(as.numeric(bandwidths)))
}

# "cv" or one positive number. A model function's missing `bandwidth`
# arrives here still missing.
check_bandwidth_choice <- function(bandwidth) {
  if (missing(bandwidth))
    stop("'bandwidth' is missing; give one positive number in the units of time, or \"cv\"",
         call. = FALSE)
  if (identical(bandwidth, "cv")) return(bandwidth)
  if (!is.numeric(bandwidth) || length(bandwidth) != 1L || !is.finite(bandwidth) ||
      bandwidth <= 0)
    stop(sprintf("'bandwidth' must be \"cv\" or one positive finite number; got %s",
                 describe_value(bandwidth)), call. = FALSE)
  as.numeric(bandwidth)
}

check_folds <- function(folds, n_subject) {
  if (folds > n_subject)
    stop(sprintf("'folds' must be at most the number of subjects (%d); got %d", n_subject,
                 folds), call. = FALSE)
  invisible(folds)
}

# ---------------------------------------------------------------------------
# The default grid

# A subject's event term gets weight only from visits within the kernel's
# reach of its follow-up time, so the grid is read off the lag from each
# follow-up time to the subject's nearest visit (nearest earlier visit for a
# one-sided kernel), in units of the kernel's reach: 10 values, equally spaced
# on the log scale, from the median of those lags (half the subjects see a
# visit) to twice their 90% quantile.
default_bandwidths <- function(rec, kern) {
  log_grid(hazard_lag_ends(rec, kern))
}

hazard_lag_ends <- function(rec, kern) {
  lag <- rec$surv_time - rec$obs_time
  reach <- if (kern$one_sided) lag else abs(lag)
  usable <- if (kern$one_sided) lag > 0 else rep(TRUE, length(lag))
  lag_ends(tapply(reach[usable], rec$subject[usable], min), kern, c(0.05, 0.5) * rec$tau)
}

# The median and twice the 90% quantile of the lags to the nearest visit, in
# units of the kernel's reach; `fallback` when the lags cannot give them
# (all zero, none). The median is also the narrowest bandwidth the fits take
# (cv_choice()).
lag_ends <- function(nearest, kern, fallback) {
  scale <- if (all(is.finite(kern$support))) max(abs(kern$support)) else 1
  ends <- stats::quantile(nearest, c(0.5, 0.9), names = FALSE) * c(1, 2) / scale
  if (!all(is.finite(ends)) || ends[1] <= 0) fallback else ends
}

log_grid <- function(ends) exp(seq(log(ends[1]), log(ends[2]), length.out = 10L))

# ---------------------------------------------------------------------------
# Folds and the carried-forward inputs

# Subjects dealt into `folds` folds of (nearly) equal size at random.
assign_folds <- function(n_subject, folds) {
  sample(rep_len(seq_len(folds), n_subject))
}

# For each (subject, time) query, the record of that subject's last visit
# at or before the time; its first visit when none is (previous_visit() in
# R/cv-async.R).
carried_record <- function(rec, subject, at) {
  last <- previous_visit(rec$subject, rec$obs_time, subject, at)
  ifelse(last > 0L, last, match(subject, rec$subject))
}

# The held-out likelihood's inputs (1-based here): `points` Gauss-Legendre
# points of each subject's cumulative hazard on [0, T_i] with their weights,
# sieve basis and carried record, and the record carried to T_i.
# With strata a subject's basis rows sit in its stratum's block of columns,
# as in the fit (stratified_design()).
carried_forward <- function(design, points) {
  rec <- design$rec
  n <- rec$n_subject
  gl <- gauss_legendre(points)
  subject <- rep(seq_len(n), each = points)
  half <- rec$subject_time[subject] * 0.5
  at <- (gl$nodes + 1) * half
  basis <- function(t, of) {
    B <- sieve_basis(design$sieve, t)
    if (is.null(rec$stratum)) B else stratum_blocks(B, subject_strata_codes(rec)[of],
                                                    design$n_strata)
  }
  list(cumhaz_basis = basis(at, subject),
       cumhaz_weight = gl$weights * half,
       cumhaz_record = carried_record(rec, subject, at),
       cumhaz_subject = subject,
       event_basis = basis(rec$subject_time, seq_len(n)),
       event_record = carried_record(rec, seq_len(n), rec$subject_time),
       event_status = rec$subject_status)
}

# A fold's held-out loss is the mean over its subjects; with weights, the
# weighted mean. The compiled loss divides the sum over the fold's subjects
# by their number, so each subject's terms are scaled by its weight times
# n_f / W_f (its fold's count over the fold's summed weight).
held_out_weights <- function(rec, subject_fold) {
  w <- rec$subject_weight[!duplicated(rec$subject)]
  w * stats::ave(rep(1, length(w)), subject_fold, FUN = sum) /
    stats::ave(w, subject_fold, FUN = sum)
}

# Every argument of tarvex_cv_cpp, the compiled cross-validation with the
# kernel given as an R function, except the bandwidths. (The folds' fits of
# a weighted or stratified design need cv_losses_cpp: fold_terms().)
cv_arguments <- function(design, r, folds, subject_fold, control) {
  rec <- design$rec
  carried <- carried_forward(design, control$cumhaz_points)
  if (!is.null(rec$subject_weight)) {
    w <- held_out_weights(rec, subject_fold)
    carried$event_status <- carried$event_status * w
    carried$cumhaz_weight <- carried$cumhaz_weight * w[carried$cumhaz_subject]
  }
  list(n_beta = ncol(rec$cov_design), n_gamma = ncol(design$basis_event), r = r,
       tau = rec$tau, n_folds = folds,
       subject_fold = as.integer(subject_fold), record_subject = zero_based(rec$subject),
       cov_design = rec$cov_design, basis_event = design$basis_event,
       surv_time = rec$surv_time, obs_time = rec$obs_time, event_indicator = rec$status,
       quad_nodes = design$quad$nodes, quad_weights = design$quad$weights,
       basis_quad = design$basis_quad, quad_times = design$quad$time,
       cumhaz_basis = carried$cumhaz_basis, cumhaz_weight = carried$cumhaz_weight,
       cumhaz_record = zero_based(carried$cumhaz_record),
       cumhaz_subject = zero_based(carried$cumhaz_subject),
       event_basis = carried$event_basis, event_record = zero_based(carried$event_record),
       event_status = carried$event_status, n_subject = rec$n_subject,
       maxeval = control$maxeval, xtol_rel = control$xtol_rel, quiet = TRUE,
       weight = design$kern$K, kernel_support = design$kern$support,
       one_sided = design$kern$one_sided)
}

# The same for cv_losses_cpp, which takes the kernel from the compiled table
# by its name (and the node times from the quadrature rule): the losses of
# tarvex_cv_cpp with the table's K, to the bit.
table_cv_arguments <- function(args, kern) {
  c(args[setdiff(names(args), c("quad_times", "quiet", "weight", "kernel_support"))],
    list(kernel = kern$name))
}

# The subject weights and strata the folds are fitted with (none: no
# argument), as the final fit takes them.
fold_terms <- function(rec) {
  c(if (!is.null(rec$subject_weight)) list(record_weight = rec$subject_weight),
    if (!is.null(rec$stratum)) list(stratum = zero_based(rec$stratum)))
}

# ---------------------------------------------------------------------------
# The parallel map

# What a worker needs for the folds' compiled call, besides its bandwidths:
# the design without its model frame, which the folds never read, and the
# folds, drawn here. Each worker makes the call's arguments from it
# (fold_arguments()) once for its share: the workers build them side by
# side, where the main process would build them before any worker starts,
# and the message to a worker holds half the bytes of the finished
# arguments (the carried-forward inputs are as large as the design).
cv_inputs <- function(design, r, folds, subject_fold, control) {
  design$rec$model <- NULL
  list(design = design, r = r, folds = folds, subject_fold = subject_fold, control = control)
}

fold_arguments <- function(inputs) {
  design <- inputs$design
  c(table_cv_arguments(cv_arguments(design, inputs$r, inputs$folds, inputs$subject_fold,
                                    inputs$control), design$kern),
    fold_terms(design$rec))
}

# The columns (loss, SE) of a task's bandwidths: one compiled call for all of
# them, which prepares the folds once, then one progress tick per bandwidth.
# Every bandwidth is an independent column of the call, so a column is the
# same on any worker.
cv_columns <- function(bandwidths, inputs, progress) {
  losses <- do.call(cv_losses_cpp, c(list(bandwidths = bandwidths), fold_arguments(inputs)))
  for (h in bandwidths) progress()
  lapply(seq_along(bandwidths), function(b) losses[, b])
}

# The 2 x B matrix of losses and SEs, one compiled call per worker's share
# of the bandwidths (deal_to_workers() in R/path.R).
cv_losses <- function(inputs, bandwidths) {
  matrix(unlist(deal_to_workers(bandwidths, cv_columns, inputs = inputs)), nrow = 2L)
}

# The bandwidths read off the table: the one the fits use (`bandwidth`),
# the one with the smallest finite loss (`h_min`) and the largest whose loss
# is within one standard error of it (`h_1se`). NA when no loss is finite.
#
# The fits take the narrowest candidate with a finite loss that is no
# narrower than `h_floor`, the median lag to the nearest visit (the default
# grid's lower end): with no candidate that wide, the widest one with a
# finite loss. The held-out loss scores covariates carried forward, stale
# values that a wide window resembles, so it is flat over a wide range and
# its minimum oversmooths a covariate that moves between visits, biasing the
# estimate towards zero; the kernel-weighted estimators need undersmoothing
# for their sandwich intervals to hold. In the simulation study of
# inst/sim/sim-bandwidth.R this choice kept the coverage of every model on
# every design; the minimum, the narrowest bandwidth within one standard
# error of it (which follows the noise of the r = 1 fits' losses),
# rate-adjusted minima, a fitted bias curve and Lepski's rule did not.
# Below `h_floor` fewer than half the subjects keep a visit in the window,
# and the intervals widen with no gain in bias.
cv_choice <- function(table, h_floor) {
  finite <- is.finite(table$loss)
  if (!any(finite)) return(list(bandwidth = NA_real_, h_min = NA_real_, h_1se = NA_real_))
  best <- which(finite)[which.min(table$loss[finite])]
  limit <- table$loss[best] + table$se[best]
  within <- finite & table$loss <= limit
  # The default grid starts at h_floor up to rounding of exp(log()).
  wide <- finite & table$bandwidth >= h_floor * (1 - 1e-8)
  list(bandwidth = if (any(wide)) min(table$bandwidth[wide]) else max(table$bandwidth[finite]),
       h_min = table$bandwidth[best], h_1se = max(table$bandwidth[within]))
}

# Every bandwidth's folds are fitted on the pairs listed at it, and for a
# kernel of compact support their number grows with h: the widest
# bandwidth's are held to kernel_limit, so that too many stop here, before
# any fold is fitted, as they stop a fit. A node meets each record at most
# once (a stratum's copy of the nodes only its own records), so there are
# at most nodes x records pairs: under that bound nothing can stop, and the
# count, a walk over every pair in the main process before the workers
# start, is left out.
hold_widest_pairs <- function(design, h, control) {
  nodes <- length(design$quad$time) %/% max(1L, design$n_strata)
  if (pair_bytes * nodes * length(design$rec$surv_time) <= control$kernel_limit)
    return(invisible())
  node_pairs(design, kernel_at(design$kern, h), design$rec$subject_weight, control,
             keep = FALSE)
  invisible()
}

# Cross-validation on a prepared design.
cross_validate <- function(design, r, bandwidths, folds, control, call) {
  rec <- design$rec
  lag_ends <- hazard_lag_ends(rec, design$kern)
  if (is.null(bandwidths)) bandwidths <- log_grid(lag_ends)
  hold_widest_pairs(design, max(bandwidths), control)
  subject_fold <- assign_folds(rec$n_subject, folds)
  losses <- cv_losses(cv_inputs(design, r, folds, subject_fold, control), bandwidths)
  table <- data.frame(bandwidth = bandwidths, loss = losses[1, ], se = losses[2, ])
  new_cv_table(table, lag_ends[1], call = call, folds = folds,
               subject_fold = data.frame(id = rec$ids, fold = subject_fold),
               criterion = "sieve", r = r, df = design$sieve$df, kernel = design$kern$name,
               one_sided = design$kern$one_sided, n = rec$n_subject,
               nevent = sum(rec$subject_status == 1), dropped = rec$dropped)
}

# The "tarvex_cv" object of a loss table: the choices read off it and the
# fields that describe the cross-validation (`...`).
new_cv_table <- function(table, h_floor, ...) {
  choice <- cv_choice(table, h_floor)
  if (is.na(choice$h_min))
    warning("no candidate bandwidth gave a finite cross-validated loss", call. = FALSE)
  structure(c(list(table = table), choice, list(h_floor = h_floor), list(...)),
            class = "tarvex_cv")
}

# ---------------------------------------------------------------------------
# bandwidth = "cv" for every model

# Every model function first settles what does not depend on the bandwidth
# (its stage: checked arguments and record table, with `bandwidth`,
# `bandwidths`, `folds`, `control`, `call` and two functions: `fit_at(stage,
# h)`, the fit at bandwidth h, and `cross_validate(stage)`, its
# cross-validation table), then fits at the given bandwidth or at the one
# the cross-validation chooses, keeping the table in the fit.
# bandwidth_path() refits the same stage at other bandwidths.
fit_stage <- function(stage) {
  if (!identical(stage$bandwidth, "cv")) return(stage$fit_at(stage, stage$bandwidth))
  cv <- stage$cross_validate(stage)
  fit <- stage$fit_at(stage, chosen_bandwidth(cv))
  fit$cv <- cv
  fit
}

# The bandwidth a model with `bandwidth = "cv"` is fitted at.
chosen_bandwidth <- function(cv) {
  if (is.na(cv$bandwidth))
    stop("no candidate bandwidth gave a finite cross-validated loss; give other ",
         "'bandwidths' or a fixed 'bandwidth'", call. = FALSE)
  cv$bandwidth
}

# tarvex(): the sieve likelihood's own cross-validation.
sieve_cv <- function(stage) {
  check_folds(stage$folds, stage$design$rec$n_subject)
  cross_validate(stage$design, stage$r, stage$bandwidths, stage$folds, stage$control,
                 stage$call)
}

# kee_cox() and kee_additive(): the sieve likelihood of the same link
# (stage$r) on the estimating equation's records, their weights and strata
# included, with cv_bandwidth()'s default sieve (5 functions) and 30
# quadrature nodes. With strata each stratum's baseline is a sieve of its
# own, and the sieve is made as small as the stratum with the fewest
# events needs: the estimating equations themselves have no sieve to limit.
hazard_cv <- function(stage) {
  rec <- stage$rec
  check_folds(stage$folds, rec$n_subject)
  df <- 5L
  if (!is.null(rec$stratum)) {
    events <- tabulate(subject_strata_codes(rec)[rec$subject_status == 1], length(rec$strata))
    df <- max(1L, min(df, events %/% 2L))
  }
  cross_validate(sieve_inputs(rec, rec$kern, df, 30L, stage$control), stage$r,
                 stage$bandwidths, stage$folds, stage$control, stage$call)
}

# ---------------------------------------------------------------------------
# The exported function

#' Cross-validated bandwidth of the sieve likelihood
#'
#' Chooses the kernel bandwidth of [tarvex()], and of [kee_cox()] (at
#' \eqn{r = 0}) and [kee_additive()] (at \eqn{r = 1}) with `bandwidth =
#' "cv"`, by K-fold cross-validation over subjects. For every candidate
#' bandwidth and every fold the sieve
#' likelihood is fitted (SLSQP, as in `tarvex(method = "slsqp")`) on the
#' subjects outside the fold (for r != 0 such fits can floor the hazard, see
#' [tarvex()]); the subjects of the fold are then scored with
#' the same hazard model in which each covariate is carried forward from the
#' subject's last visit (its first visit before any), its cumulative hazard
#' integrated with `control$cumhaz_points` Gauss-Legendre points per subject.
#' That held-out loss involves no bandwidth, so losses of different
#' bandwidths compare. The loss of a bandwidth is the mean of its fold losses
#' (the mean negative log-likelihood per held-out subject), its standard
#' error their standard deviation over \eqn{\sqrt{K}}. A fold whose fit fails
#' costs an infinite loss; a bandwidth with an infinite loss is never chosen.
#'
#' **Choice.** The fits use the narrowest candidate bandwidth with a finite
#' loss that is no narrower than `h_floor`, the median lag from follow-up time
#' to the nearest visit (the default grid's first value); when no candidate
#' is that wide, the widest one with a finite loss. The held-out likelihood
#' scores subjects with their covariates carried forward, a stale value that
#' a wide kernel window resembles, so the loss is flat over a wide range and
#' its minimum (`h_min`) smooths a covariate that moves between visits over
#' much of its movement: the estimate shrinks towards zero and its interval
#' misses the truth. The kernel-weighted estimators need undersmoothing for
#' their sandwich intervals to hold, and below `h_floor` fewer than half the
#' subjects keep a visit within reach, so intervals widen with no gain in
#' bias. In the package's simulation study (`inst/sim/RESULTS.md`: 300
#' replicates of every model on linear trajectories, the fluctuating
#' biomarker of the example data and a PBC-like schedule of yearly visits)
#' the intervals at this choice covered the truth in 93% to 97% of the
#' replicates for every model and design, where at `h_min` they covered it in
#' as few as 2% (a fluctuating covariate), and its bias was no larger than at
#' the vignette's fixed bandwidths except for `tarvex()` at \eqn{r = 0} on
#' the PBC-like design (-0.009 against -0.006, standard deviation 0.09). The
#' narrowest bandwidth within one standard error of the smallest loss,
#' rate-adjusted minima, a fitted bias curve and Lepski's rule each fell
#' below 0.90 somewhere. The choice does not shrink with the number of
#' subjects: on cohorts far larger than a few thousand, check with
#' [bandwidth_path()] that the estimates stay within their band below it.
#' `h_1se`, the largest bandwidth within one standard error of the smallest
#' loss, is the classical choice for prediction and is kept for comparison.
#' With your own `bandwidths`, `h_floor` still bounds the choice from below.
#'
#' **Strata and weights.** With a `strata()` term in `formula` each fold
#' fits the stratified model of [tarvex()] (a baseline per stratum) and
#' scores each held-out subject with its own stratum's baseline. With
#' `weights` the folds' fits weigh each subject as [tarvex()] does, and a
#' fold's loss is the weighted mean over its held-out subjects. The folds are
#' drawn as without them: subjects, not weights, are dealt.
#'
#' **Default grid.** With `bandwidths = NULL`, 10 values equally spaced on
#' the log scale, from the median to twice the 90% quantile of the lag
#' between each subject's follow-up time and its nearest visit (nearest
#' earlier visit when `one_sided`), divided by the kernel's reach (1 for the
#' kernels on \eqn{[-1, 1]}): from a bandwidth at which half the subjects
#' have a visit within reach of their follow-up time to one at which nearly
#' all have.
#'
#' **Folds.** Subjects are dealt into `folds` folds of nearly equal size at
#' random with R's generator: [set.seed()] reproduces them. They are the same
#' for every bandwidth.
#'
#' **Parallel.** The bandwidths are dealt back and forth to the workers of the
#' current [future::plan()] (sequential by default), one future per worker;
#' each worker cross-validates all its
#' bandwidths in one compiled call with the same folds, so the table is
#' the same, to the last bit, on any plan: `plan(multisession)` for the
#' cores of one machine, `plan(cluster)` for several, or a scheduler through
#' future.batchtools. The package must be installed where the workers look
#' for it. A call pays its futures a fixed cost, on local workers mostly the
#' sockets holding back small writes (about 40 ms a call):
#' `options(socketOptions = "no-delay")`, set before [future::plan()] starts
#' the workers, removes that wait. Progress is reported through progressr,
#' one step per bandwidth as each worker finishes its share: wrap
#' the call in [progressr::with_progress()] (or set
#' `progressr::handlers(global = TRUE)`) to see it; progressr stays silent in
#' non-interactive sessions unless `options(progressr.enable = TRUE)`.
#'
#' @inheritParams tarvex
#' @param bandwidths Candidate bandwidths (positive, in the units of time);
#'   `NULL` for the default grid. They are sorted and repeats dropped.
#' @return An object of class `"tarvex_cv"`: a list with `table` (one row
#'   per bandwidth: `bandwidth`, `loss`, `se`), `bandwidth` (the choice the
#'   fits use, see Choice), `h_floor` (the median lag to the nearest visit,
#'   the narrowest choice), `h_min` (the bandwidth of the smallest loss),
#'   `h_1se` (the largest bandwidth within one standard error of the smallest),
#'   `folds` (their number), `subject_fold` (each subject's id and fold),
#'   `criterion` (`"sieve"`; `"async"` for [async_glm()]'s table), and the
#'   counts of the data (`n`, `nevent`, `dropped`). `plot()` draws the loss with \eqn{\pm}1 standard error
#'   against the bandwidth, the choice (solid line), `h_min` (dashed) and
#'   `h_1se` (dotted) marked.
#' @seealso [tarvex()], [kee_cox()] and [kee_additive()], which call it with
#'   `bandwidth = "cv"`; [bandwidth_path()] for the estimates along the grid.
#' @examples
#' set.seed(1)
#' cv <- cv_bandwidth(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                    visits = cohort_visits, bandwidths = c(0.5, 1, 2), folds = 2)
#' cv
#' plot(cv)
#' \donttest{
#' # the same on two local workers
#' future::plan(future::multisession, workers = 2)
#' set.seed(1)
#' cv2 <- cv_bandwidth(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                     visits = cohort_visits, bandwidths = c(0.5, 1, 2), folds = 2)
#' identical(cv$table, cv2$table)
#' future::plan(future::sequential)
#' }
#' @export
cv_bandwidth <- function(formula, data, visits, id = "id", time = "time", r = 0, df = 5L,
                         bandwidths = NULL, folds = 5L, kernel = "epanechnikov",
                         one_sided = FALSE, nodes = 30L, control = tarvex_control(),
                         weights = NULL, subset = NULL, na.action = stats::na.omit) {
  call <- match.call()
  control <- check_control(control)
  r <- check_link(r)
  df <- check_count(df, "df")
  nodes <- check_count(nodes, "nodes")
  bandwidths <- check_bandwidth_grid(bandwidths)
  folds <- check_count(folds, "folds", 2L)
  design <- sieve_design(formula, data, visits, id, time, df, nodes, kernel, one_sided,
                         control, na.action, substitute(weights), substitute(subset),
                         parent.frame())
  check_folds(folds, design$rec$n_subject)
  cross_validate(design, r, bandwidths, folds, control, call)
}

#' @export
print.tarvex_cv <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  kernel <- sprintf("%s kernel%s", x$kernel, if (x$one_sided) ", one-sided" else "")
  if (identical(x$criterion, "async"))
    cat(sprintf(paste0("\n%d-fold cross-validation of the asynchronous GLM bandwidth ",
                       "(%s family, %s):\nheld-out deviance per response, covariate ",
                       "carried forward\n\n"), x$folds, x$family, kernel))
  else
    cat(sprintf("\n%d-fold cross-validation of the sieve likelihood bandwidth (r = %s, %s)\n\n",
                x$folds, format(x$r), kernel))
  tab <- x$table
  mark <- vapply(tab$bandwidth, function(h)
    paste(c("chosen", "min", "1se")[c(h %in% x$bandwidth, h %in% x$h_min, h %in% x$h_1se)],
          collapse = ", "), "")
  shown <- data.frame(bandwidth = format(tab$bandwidth, digits = digits),
                      loss = format(tab$loss, digits = digits + 2L),
                      se = format(tab$se, digits = digits), " " = mark,
                      check.names = FALSE)
  print(shown, row.names = FALSE, right = TRUE)
  cat(sprintf(paste0("\nchosen h = %s: the narrowest candidate with a finite loss at or above ",
                     "the median lag to the nearest visit, %s\n",
                     "smallest loss at h_min = %s; largest within one SE of it h_1se = %s\n"),
              format(x$bandwidth, digits = digits), format(x$h_floor, digits = digits),
              format(x$h_min, digits = digits), format(x$h_1se, digits = digits)))
  if (identical(x$criterion, "async"))
    cat(sprintf("n = %d subjects, %d responses\n", x$n, x$nresponse))
  else
    cat(sprintf("n = %d subjects, %d events\n", x$n, x$nevent))
  dropped <- x$dropped[x$dropped > 0]
  if (length(dropped))
    cat(sprintf("Dropped: %s\n", paste(dropped, names(dropped), collapse = "; ")))
  invisible(x)
}

#' @rdname cv_bandwidth
#' @param x A `tarvex_cv` object.
#' @param ... Passed to [graphics::plot()].
#' @export
plot.tarvex_cv <- function(x, ...) {
  tab <- x$table[is.finite(x$table$loss), ]
  if (!nrow(tab)) stop("no bandwidth has a finite cross-validated loss", call. = FALSE)
  se <- ifelse(is.finite(tab$se), tab$se, 0)
  plot_with_defaults(tab$bandwidth, tab$loss, list(
    log = "x", type = "b", pch = 19, ylim = range(tab$loss - se, tab$loss + se),
    xlab = "bandwidth", ylab = "cross-validated loss"), ...)
  graphics::segments(tab$bandwidth, tab$loss - se, tab$bandwidth, tab$loss + se)
  graphics::abline(v = c(x$bandwidth, x$h_min, x$h_1se), lty = c(1, 2, 3), col = "grey40")
  graphics::legend("top", lty = c(1, 2, 3), col = "grey40", bg = "white", box.col = NA,
                   cex = 0.85,
                   legend = sprintf(c("chosen, h = %s", "smallest loss, h = %s",
                                      "one-standard-error choice, h = %s"),
                                    format(c(x$bandwidth, x$h_min, x$h_1se), digits = 3)))
  invisible(x)
}
