# Cross-validation of async_glm()'s bandwidth.
#
# The subjects are dealt into K folds. For every candidate bandwidth and fold,
# the estimating equation is solved on the other subjects' pairs, and each
# held-out response is scored by its deviance under the fitted model with the
# covariate carried forward from the subject's last visit at or before the
# response time (its first visit when it has none before). That score
# involves no bandwidth, so the losses of different bandwidths compare, as in
# the sieve likelihood's cross-validation (R/cv.R). Pairs and their sums are
# formed once per bandwidth: a visit belongs to one subject, so a fold's
# training sums are the full sums with the held-out subjects' visits set to
# zero, rows the solver skips.

# ---------------------------------------------------------------------------
# Visits before a time

# For each (subject, time) query, the position of the subject's last visit
# before the time (at or before it; strictly before with `strict`), 0 when
# there is none. Visits are ordered by subject, then time, so merging the
# queries into them (a visit before a query at the same time, or after it
# with `strict`) and carrying the largest visit number forward finds it
# without a loop over subjects.
previous_visit <- function(visit_subject, visit_time, subject, at, strict = FALSE) {
  N <- length(visit_subject)
  tie <- if (strict) c(1L, 0L) else c(0L, 1L)
  o <- order(c(visit_subject, subject), c(visit_time, at), rep(tie, c(N, length(at))))
  seen <- cummax(c(seq_len(N), integer(length(at)))[o])
  last <- integer(length(at))
  last[o[o > N] - N] <- seen[o > N]
  same <- last > 0L & visit_subject[pmax(last, 1L)] == subject
  ifelse(same, last, 0L)
}

# The lag from each response to its subject's nearest visit (the nearest
# strictly earlier one when one-sided); Inf when there is none.
nearest_visit_lag <- function(rec, one_sided) {
  subject <- rec$visit_group
  N <- length(subject)
  before <- previous_visit(subject, rec$visit_time, rec$resp_group, rec$resp_time,
                           strict = TRUE)
  lag_before <- ifelse(before > 0L, rec$resp_time - rec$visit_time[pmax(before, 1L)], Inf)
  if (one_sided) return(lag_before)
  # The visit after the last one strictly before is the first at or after.
  after <- ifelse(before > 0L, before + 1L, match(rec$resp_group, subject))
  after_ok <- after <= N & subject[pmin(after, N)] == rec$resp_group
  lag_after <- ifelse(after_ok, rec$visit_time[pmin(after, N)] - rec$resp_time, Inf)
  pmin(lag_before, lag_after)
}

# The default grid of async_glm(): read, as the hazard models' grid, off the
# lag from each response to the nearest visit of its subject.
async_bandwidths <- function(rec, kern) {
  log_grid(async_lag_ends(rec, kern))
}

async_lag_ends <- function(rec, kern) {
  lag <- nearest_visit_lag(rec, kern$one_sided)
  span <- diff(range(c(rec$resp_time, rec$visit_time)))
  lag_ends(lag[is.finite(lag)], kern, c(0.05, 0.5) * span)
}

# ---------------------------------------------------------------------------
# One bandwidth

# The held-out deviance per response of fold j: the solve on the visits of
# the subjects outside it, then the responses of its subjects scored with
# their carried-forward design rows. A solve that fails or does not converge
# costs an infinite loss, as a failed fold does in the sieve likelihood's
# cross-validation. Columns the training pairs cannot identify are left out
# of the solve and predict nothing, as glm's predictions treat NA terms.
held_out_deviance <- function(j, sums, shared) {
  rec <- shared$rec
  fam <- shared$fam
  control <- shared$control
  train <- shared$visit_fold != j
  sums <- list(omega = ifelse(train, sums$omega, 0), c = ifelse(train, sums$c, 0))
  held <- shared$response_fold == j
  if (!any(sums$omega != 0) || !any(held)) return(Inf)
  X <- drop_unweighted_aliases(rec$cov_design, sums)
  sol <- async_solve_cpp(X, rec$visit_group, sums$omega, sums$c, rec$n_subject, fam$link,
                         control$max_iter, control$tol,
                         null_start(colnames(X), sums, fam$family))
  beta <- drop(sol$beta)
  if (sol$convergence != 0L || !all(is.finite(beta))) return(Inf)
  eta <- drop(X[shared$carried[held], , drop = FALSE] %*% beta)
  y <- rec$y[held]
  w <- if (is.null(rec$resp_weight)) rep(1, length(y)) else rec$resp_weight[held]
  loss <- sum(fam$family$dev.resids(y, fam$family$linkinv(eta), w)) / sum(w)
  if (is.finite(loss)) loss else Inf
}

# The cross-validated loss of bandwidth h (the mean of the fold losses) and
# its standard error (their standard deviation over sqrt(K)).
async_cv_column <- function(h, shared) {
  kern <- kernel_at(shared$kern, h)
  sums <- kernel_sums(shared$rec, kern)
  loss <- vapply(seq_len(shared$folds), held_out_deviance, 0, sums = sums, shared = shared)
  c(mean(loss), stats::sd(loss) / sqrt(length(loss)))
}

# ---------------------------------------------------------------------------
# The table

# Cross-validation on async_glm()'s stage: the folds drawn with R's
# generator, the bandwidths spread over the workers of the future plan.
async_cv <- function(stage) {
  rec <- stage$rec
  check_folds(stage$folds, rec$n_subject)
  bandwidths <- stage$bandwidths
  if (is.null(bandwidths)) bandwidths <- async_bandwidths(rec, stage$kern)
  subject_fold <- assign_folds(rec$n_subject, stage$folds)
  carried <- previous_visit(rec$visit_group, rec$visit_time, rec$resp_group, rec$resp_time)
  first <- match(rec$resp_group, rec$visit_group)
  shared <- list(rec = rec, kern = stage$kern, fam = stage$fam, control = stage$control,
                 folds = stage$folds,
                 visit_fold = subject_fold[one_based(rec$visit_group)],
                 response_fold = subject_fold[one_based(rec$resp_group)],
                 carried = ifelse(carried > 0L, carried, first))
  losses <- matrix(unlist(map_workers(bandwidths, async_cv_column, shared)), nrow = 2L)
  table <- data.frame(bandwidth = bandwidths, loss = losses[1, ], se = losses[2, ])
  new_cv_table(table, async_lag_ends(rec, stage$kern)[1], call = stage$call,
               folds = stage$folds,
               subject_fold = data.frame(id = rec$ids, fold = subject_fold),
               criterion = "async", family = stage$fam$family$family,
               kernel = stage$kern$name, one_sided = stage$kern$one_sided,
               n = rec$n_subject, nresponse = length(rec$y), dropped = rec$dropped)
}
