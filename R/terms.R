# `subset =` and `weights =`: the rows a fit uses and what each counts.
#
# Both are evaluated as glm() and coxph() evaluate them, in the table of
# units (the subjects' `data` for the hazard models, `responses` for
# async_glm()), with the caller's environment behind it. They arrive here
# unevaluated (substitute() in the model function, the call's own
# expressions in a refit), so that a refit of the fit's call finds the same
# columns. The selection is applied to the tables before the record table is
# built, so that a fit with `subset` is the fit of the subset.

# The value of `expr` in `table`, or NULL for no expression.
evaluate_in <- function(expr, table, env) {
  if (is.null(expr)) return(NULL)
  tryCatch(eval(expr, table, env), error = function(e)
    stop(sprintf("cannot evaluate %s: %s", deparse1(expr), conditionMessage(e)),
         call. = FALSE))
}

# The rows of `table` (named `arg`) that `subset` keeps, as glm keeps them:
# a logical vector with one value per row (NA counts as FALSE) or row
# numbers (negative ones leave rows out).
subset_rows <- function(subset, table, arg) {
  n <- nrow(table)
  if (is.null(subset)) return(seq_len(n))
  if (is.logical(subset)) {
    if (length(subset) != n)
      stop(sprintf("'subset' has %d values; expected %d (one per row of '%s')",
                   length(subset), n, arg), call. = FALSE)
    rows <- which(subset)
  } else if (is.numeric(subset)) {
    index <- subset[!is.na(subset)]
    if (any(abs(index) > n) || (any(index > 0) && any(index < 0)))
      stop(sprintf(paste0("'subset' must be row numbers of '%s' (1 to %d, or all negative ",
                          "to leave rows out); got %s"), arg, n,
                   describe_value(index[abs(index) > n | index < 0][1])), call. = FALSE)
    rows <- seq_len(n)[index]
  } else {
    stop(sprintf("'subset' must be a logical condition or row numbers of '%s'; got %s",
                 arg, describe_value(subset)), call. = FALSE)
  }
  if (!length(rows))
    stop(sprintf("'subset' selects no row of '%s'", arg), call. = FALSE)
  rows
}

# Weights given as a column name or an expression (a column of `table`):
# one finite, non-negative number per row. NA is a missing value, left to
# na.action as glm leaves it.
weight_values <- function(weights, table, arg) {
  if (is.character(weights) && length(weights) == 1L && !is.na(weights)) {
    check_columns(table, weights, arg)
    weights <- table[[weights]]
  }
  if (!is.numeric(weights) || !is.null(dim(weights)) || length(weights) != nrow(table))
    stop(sprintf("'weights' must be one number per row of '%s' (%d); got %s", arg,
                 nrow(table), describe_value(weights)), call. = FALSE)
  bad <- which(!is.na(weights) & (!is.finite(weights) | weights < 0))
  if (length(bad))
    stop(sprintf(paste0("'weights' must be finite and not negative; %d value%s %s (first: ",
                        "%s at row %d of '%s')"), length(bad), plural(length(bad)),
                 if (length(bad) > 1) "are not" else "is not", format(weights[bad[1]]),
                 bad[1], arg), call. = FALSE)
  as.numeric(weights)
}

# The rows of the table of units a fit keeps and their weights. Rows of a
# missing weight are left out under na.omit (and stop the fit under
# na.fail); rows of weight zero would add nothing and are left out too.
# Both are counted, as `dropped` entries named after `unit` ("subjects",
# "responses"). Returns the kept rows, their weights (NULL without
# `weights`) and the counts.
case_rows <- function(weights, subset, table, arg, env, na.action, unit) {
  rows <- subset_rows(evaluate_in(subset, table, env), table, arg)
  w <- evaluate_in(weights, table, env)
  if (is.null(w)) return(list(rows = rows, weights = NULL, dropped = NULL))
  w <- weight_values(w, table, arg)[rows]
  missing <- is.na(w)
  if (any(missing) && na_mode(na.action) == "fail")
    stop("'weights' has missing values (na.action = na.fail)", call. = FALSE)
  zero <- !missing & w == 0
  if (all(missing | zero))
    stop(sprintf("'weights' are all zero or missing over the %d selected row%s of '%s'",
                 length(w), plural(length(w)), arg), call. = FALSE)
  keep <- !missing & !zero
  list(rows = rows[keep], weights = w[keep],
       dropped = stats::setNames(c(sum(missing), sum(zero)),
                                 paste(unit, c("with missing weights", "with zero weight"))))
}

# ---------------------------------------------------------------------------
# The tables of a model function

# The subjects (`data`) and visits of a hazard model with `subset` and
# `weights` applied: the kept subjects' rows of `data` and their visits.
# Visits of an id absent from `data` remain an error of the full tables.
hazard_cases <- function(data, visits, id, weights, subset, env, na.action) {
  if (is.null(weights) && is.null(subset)) return(list(data = data, visits = visits))
  check_data_frame(data, "data")
  check_data_frame(visits, "visits")
  check_column_name(id, "id")
  check_columns(data, id, "data")
  check_columns(visits, id, "visits")
  check_ids(visits[[id]], "visits", id)
  check_known_ids(visits[[id]], data[[id]], "visits", "data")
  cases <- case_rows(weights, subset, data, "data", env, na.action, "subjects")
  data <- data[cases$rows, , drop = FALSE]
  list(data = data, visits = visits[visits[[id]] %in% data[[id]], , drop = FALSE],
       weights = cases$weights, dropped = cases$dropped)
}

# The record table of a hazard model with its subjects' weights: each
# record carries its subject's weight as `subject_weight`. The design is
# measured from the weighted mean of the visits, where a whole-number
# weight's copies of the subject would put it: kee_additive()'s sandwich
# depends on that origin (see there), so a weight of k then gives what k
# copies give.
with_subject_weights <- function(rec, cases, id) {
  if (is.null(cases$weights)) return(rec)
  w <- cases$weights[match(rec$ids, cases$data[[id]])][rec$subject]
  rec$subject_weight <- w
  shift <- colSums(w * rec$cov_design) / sum(w)
  rec$cov_design <- sweep(rec$cov_design, 2L, shift, check.margin = FALSE)
  rec$centring$centre <- rec$centring$centre + shift * rec$centring$scale
  rec$dropped <- c(rec$dropped, cases$dropped)
  rec
}

# The responses of async_glm() with `subset` and `weights` applied (the
# visits are all kept: a subject's visits pair with whichever of its
# responses remain).
response_cases <- function(responses, weights, subset, env, na.action) {
  if (is.null(weights) && is.null(subset)) return(list(responses = responses))
  check_data_frame(responses, "responses")
  cases <- case_rows(weights, subset, responses, "responses", env, na.action, "responses")
  list(responses = responses[cases$rows, , drop = FALSE], weights = cases$weights,
       dropped = cases$dropped)
}

# The record table of async_glm() with each kept response's weight
# (`resp_weight`, NULL without weights).
with_response_weights <- function(rec, cases) {
  if (is.null(cases$weights)) return(rec)
  rec$resp_weight <- cases$weights[rec$resp_rows]
  rec$dropped <- c(rec$dropped, cases$dropped)
  rec
}
