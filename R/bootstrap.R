# The subject bootstrap of a fit (a sandwich::vcovBS() method) and
# variances given by the user to summary(), confint() and tidy().
#
# Subjects are the independent units of every model here, so a replicate
# draws subjects with replacement and takes all their rows of both tables
# (subjects and visits, or responses and visits); a subject drawn twice
# enters as two subjects with ids of their own. Each replicate refits the
# fit's call at the fit's bandwidth (a bandwidth chosen by cross-validation
# is not chosen again). The draws are made up front with R's generator, so
# that the same seed gives the same replicates on any future plan; the
# refits themselves draw no random numbers.

# ---------------------------------------------------------------------------
# The tables a replicate resamples

# The fit's stage arguments with `subset` and `weights` resolved on the full
# tables: the selected rows of the table of units, the weights as its column
# "(weights)" (so that a weight travels with its row into the resample), and
# the ids of the subjects to draw from.
bootstrap_tables <- function(model, args) {
  units <- if (model == "async_glm") "responses" else "data"
  table <- args[[units]]
  check_data_frame(table, units)
  check_columns(table, args$id, units)
  cases <- case_rows(args$weights, args$subset, table, units, args$env, args$na.action,
                     "rows")
  table <- table[cases$rows, , drop = FALSE]
  args["subset"] <- list(NULL)
  if (!is.null(cases$weights)) {
    table[["(weights)"]] <- cases$weights
    args$weights <- as.name("(weights)")
  }
  # Resolved, `weights` names a column and `subset` is gone, so the refits
  # evaluate nothing in the caller's frame: it stays here rather than travel
  # to the workers with everything it holds.
  args$env <- baseenv()
  args[[units]] <- table
  ids <- unique(table[[args$id]])
  list(args = args, units = units, ids = ids,
       unit_rows = split(seq_len(nrow(table)), match(table[[args$id]], ids)),
       visit_rows = split(seq_len(nrow(args$visits)),
                          factor(match(args$visits[[args$id]], ids), levels = seq_along(ids))))
}

# The rows of `table` of the drawn subjects (`draw`: positions in the list
# `rows` of each subject's rows), each draw relabelled as subject 1, 2, ...
# Taken column by column, as the data frame method of `[` takes them, but
# with plain row numbers: that method makes the names of repeated rows
# unique, a tenth of a replicate's time.
resample_rows <- function(table, rows, draw, id) {
  picked <- rows[draw]
  take <- unlist(picked, use.names = FALSE)
  out <- lapply(table, function(column)
    if (length(dim(column)) == 2L) column[take, , drop = FALSE] else column[take])
  out <- structure(out, names = names(table), row.names = .set_row_names(length(take)),
                   class = "data.frame")
  out[[id]] <- rep(seq_along(draw), lengths(picked))
  out
}

# ---------------------------------------------------------------------------
# One replicate

# The coefficients of replicate b, named and shaped as the fit's (`terms`,
# `estimable`: the fit's coefficient names and which of them it
# estimated), or the reason the replicate has none: an error, no
# convergence, or a term the fit estimated that the resample cannot. The
# refit's warnings (few effective subjects, say) are the bootstrap's
# business only through those outcomes.
bootstrap_replicate <- function(b, shared) {
  args <- shared$args
  draw <- shared$draws[, b]
  args[[shared$units]] <- resample_rows(args[[shared$units]], shared$unit_rows, draw,
                                        args$id)
  args$visits <- resample_rows(args$visits, shared$visit_rows, draw, args$id)
  fit <- withCallingHandlers(
    tryCatch({
      stage <- build_stage(shared$model, args)
      stage$fit_at(stage, shared$bandwidth)
    }, error = function(e) e),
    warning = function(w) invokeRestart("muffleWarning"))
  if (inherits(fit, "error")) return(list(failure = conditionMessage(fit)))
  if (!isTRUE(fit$converged))
    return(list(failure = if (is.null(fit$failure)) "the refit did not converge"
                          else fit$failure))
  est <- fit$coefficients
  est <- if (is.matrix(est)) est[, shared$terms, drop = FALSE] else est[shared$terms]
  if (any(!is.finite(est[shared$estimable])))
    return(list(failure = "a coefficient the fit estimated has no finite estimate in the resample"))
  list(coefficients = unname(est))
}

# The covariance of the replicates' coefficients (`estimates`: replicates x
# terms), NA in the rows and columns of the terms the fit did not estimate.
replicate_cov <- function(estimates, estimable, terms) {
  V <- matrix(NA_real_, length(terms), length(terms), dimnames = list(terms, terms))
  if (nrow(estimates) >= 2L)
    V[estimable, estimable] <- stats::cov(estimates[, estimable, drop = FALSE])
  V
}

# ---------------------------------------------------------------------------
# The method

#' Bootstrap variance of a fit, resampling subjects
#'
#' A method for [sandwich::vcovBS()]: the covariance matrix of the
#' coefficients over `R` bootstrap replicates that draw subjects with
#' replacement. A replicate takes every row of a drawn subject from both
#' tables (`data` and `visits` of [kee_cox()], [kee_additive()] and
#' [tarvex()]; `responses` and `visits` of [async_glm()]), and a subject
#' drawn twice counts as two subjects. Each replicate refits the fit's call
#' at the fit's bandwidth: a bandwidth chosen by cross-validation is kept,
#' not chosen again. `subset` and `weights` of the call select and weight
#' the rows as in the fit.
#'
#' **Parallel and reproducible.** The subjects of all replicates are drawn
#' first, with R's generator, so [set.seed()] before the call reproduces
#' them. The refits are dealt to the workers of the current
#' [future::plan()], one future per worker that carries the data once, as in
#' [cv_bandwidth()]; of a fit made inside a function, the workers get the
#' objects its formula uses from the function's frame, not the frame. The
#' result is the same on any plan (sequential,
#' multisession, a cluster or a scheduler through future.batchtools).
#' Progress is reported once per replicate through progressr: wrap the call
#' in [progressr::with_progress()].
#'
#' **Failed replicates** (an error, no convergence, or a coefficient the fit
#' estimated without a finite estimate in the resample, such as a factor
#' level that no drawn subject has) are left out of the covariance and
#' counted: the result carries their number as attribute `failed`, and a
#' warning gives it with the first failure's message.
#'
#' The data are taken from the fit's call, evaluated in `envir` as
#' [bandwidth_path()] does. `summary()`, `confint()` and `tidy()` take the
#' result, or this function itself, as `vcov` (see [tarvex_fit]).
#'
#' @param x A fit of [kee_cox()], [kee_additive()], [tarvex()] or
#'   [async_glm()].
#' @param R Number of bootstrap replicates (at least 2).
#' @param envir Where the fit's data are looked up: the environment the fit
#'   was made in, by default the caller's.
#' @param ... Not used; `cluster` is an error, since subjects are already the
#'   clusters.
#' @return The covariance matrix of the replicate coefficients (terms x
#'   terms, `NA` for terms the fit could not estimate), with attribute
#'   `failed` (the number of replicates left out). For time-varying
#'   coefficients (`async_glm(at = )`), an array of one matrix per time, as
#'   [vcov()][tarvex_fit] gives.
#' @examples
#' fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   set.seed(1)
#'   V <- sandwich::vcovBS(fit, R = 20)
#'   sqrt(diag(V))
#'   summary(fit, vcov = V)
#' }
#' @exportS3Method sandwich::vcovBS
vcovBS.tarvex_fit <- function(x, R = 250, envir = parent.frame(), ...) {
  if ("cluster" %in% names(list(...)))
    stop("'cluster' is not used: subjects (the fit's 'id') are already the clusters",
         call. = FALSE)
  models <- c("kee_cox", "kee_additive", "tarvex", "async_glm")
  if (!class(x)[1] %in% models)
    stop("'x' must be a fit of kee_cox(), kee_additive(), tarvex() or async_glm()",
         call. = FALSE)
  R <- check_count(R, "R", 2L)
  if (!is.environment(envir))
    stop(sprintf("'envir' must be an environment; got %s", describe_value(envir)),
         call. = FALSE)
  model <- class(x)[1]
  tables <- bootstrap_tables(model, stage_arguments(x, envir))
  n <- length(tables$ids)
  est <- x$coefficients
  varying <- is_time_varying(x)
  terms <- if (varying) colnames(est) else names(est)
  estimable <- if (varying) which(colSums(!is.na(est)) > 0) else which(!is.na(est))
  shared <- c(tables[c("args", "units", "unit_rows", "visit_rows")],
              list(model = model, bandwidth = x$bandwidth, terms = terms,
                   estimable = if (varying) !is.na(est) else estimable,
                   draws = matrix(sample.int(n, n * R, replace = TRUE), n, R)))
  results <- map_workers(seq_len(R), bootstrap_replicate, shared)

  failures <- unlist(lapply(results, `[[`, "failure"))
  if (length(failures))
    warning(sprintf(paste0("%d of %d bootstrap replicates failed and are left out of the ",
                           "variance (first: %s)"), length(failures), R, failures[1]),
            call. = FALSE)
  kept <- lapply(results[vapply(results, function(r) is.null(r$failure), TRUE)],
                 `[[`, "coefficients")
  if (length(kept) < 2L)
    warning("fewer than 2 bootstrap replicates succeeded; the variance is NA",
            call. = FALSE)
  V <- if (varying) {
    draws <- array(unlist(kept), c(dim(est), length(kept)))
    out <- array(NA_real_, dim(x$var), dimnames = dimnames(x$var))
    for (i in seq_len(nrow(est))) {
      here <- which(!is.na(est[i, ]))
      out[, , i] <- replicate_cov(t(matrix(draws[i, , ], ncol = length(kept))), here, terms)
    }
    out
  } else {
    replicate_cov(matrix(unlist(kept), ncol = length(terms), byrow = TRUE), estimable,
                  terms)
  }
  structure(V, failed = length(failures))
}

# ---------------------------------------------------------------------------
# A variance given by the user

# The fit with its variance (and, for time-varying fits, standard errors)
# replaced by `vcov`: a matrix shaped as vcov(fit), or a function of the
# fit returning one (sandwich::vcovBS, say). NULL leaves the fit alone. A
# function is called from a frame on top of `envir`, the caller of
# summary(), confint() or tidy(), so that a bootstrap finds the fit's data
# where the user holds them (its `envir` defaults to its caller).
with_vcov <- function(fit, vcov, envir) {
  if (is.null(vcov)) return(fit)
  given <- if (is.function(vcov))
    eval(quote(.vcov_of(.fit)), list(.vcov_of = vcov, .fit = fit), envir)
  else vcov
  expected <- dim(as.array(fit$var))
  if (!is.numeric(given) || !identical(as.integer(dim(given)), as.integer(expected)))
    stop(sprintf(paste0("'vcov' must be a numeric %s %s (one row and column per coefficient",
                        "%s) or a function of the fit that returns one; got %s"),
                 paste(expected, collapse = " x "), if (length(expected) == 3L) "array"
                 else "matrix", if (length(expected) == 3L) ", one matrix per time" else "",
                 if (is.numeric(given) && !is.null(dim(given)))
                   sprintf("a %s object", paste(dim(given), collapse = " x "))
                 else describe_value(given)), call. = FALSE)
  fit$var <- array(as.numeric(in_fit_order(given, fit)), expected,
                   dimnames = dimnames(fit$var))
  if (is_time_varying(fit)) {
    p <- expected[1L]
    se <- vapply(seq_len(expected[3L]), function(i) sqrt(diag(matrix(fit$var[, , i], p, p))),
                 numeric(p))
    fit$se[] <- matrix(se, nrow = expected[3L], byrow = TRUE)
  }
  fit$vcov_given <- TRUE
  fit
}

# A variance given with names is taken by its names, in whatever order its
# rows come (sandwich's and a user's matrices may order the terms otherwise);
# names that are not the fit's terms are an error. Without names, the order
# is the fit's.
in_fit_order <- function(given, fit) {
  terms <- dimnames(as.array(fit$var))[[1L]]
  names_given <- dimnames(given)[1:2]
  if (is.null(terms) || all(vapply(names_given, is.null, TRUE))) return(given)
  if (!identical(names_given[[1L]], names_given[[2L]]) ||
      !setequal(names_given[[1L]], terms))
    stop(sprintf("the rows and columns of 'vcov' must be named by the fit's terms (%s)",
                 paste0("'", terms, "'", collapse = ", ")), call. = FALSE)
  k <- match(terms, names_given[[1L]])
  if (length(dim(given)) == 3L) given[k, k, , drop = FALSE] else given[k, k, drop = FALSE]
}
