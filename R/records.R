# Checks on data, visits and responses, and the record table.
#
# Every model function takes one or two long tables (visits; responses) and,
# for the hazard models, one table of subjects. This file turns them into the
# record table the compiled routines read: one record per visit, the
# subject's follow-up time and status carried by id, a design row built from
# the formula as coxph or glm would build it. Every check raises an R error
# that names the argument or column before any compiled routine runs, and
# everything dropped for missing values is counted so the fit can report it.

# ---------------------------------------------------------------------------
# Small checks

check_data_frame <- function(x, arg) {
  if (!is.data.frame(x))
    stop(sprintf("'%s' must be a data frame; got %s", arg, class(x)[1]), call. = FALSE)
  invisible(x)
}

check_column_name <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x))
    stop(sprintf("'%s' must be one column name; got %s", arg, describe_value(x)),
         call. = FALSE)
  invisible(x)
}

check_columns <- function(df, cols, arg) {
  missing <- setdiff(cols, names(df))
  if (length(missing))
    stop(sprintf("column%s %s not found in '%s'", if (length(missing) > 1) "s" else "",
                 paste0("'", missing, "'", collapse = ", "), arg), call. = FALSE)
  invisible(df)
}

# Rows that repeat an earlier row in every column a fit reads (id, time,
# covariates or response) count twice, silently: a table appended to
# itself, a merge that duplicated rows. `columns` is a list of those
# columns over the kept rows.
warn_repeated_rows <- function(columns, arg, what) {
  repeated <- count_repeated_rows(columns)
  if (repeated)
    warning(sprintf(paste0("%d row%s of '%s' repeat%s an earlier row (same id, time and ",
                           "values); each counts as a %s of its own"), repeated,
                    plural(repeated), arg, if (repeated == 1) "s" else "", what),
            call. = FALSE)
}

# The rows equal to an earlier row in every column. Plain columns are
# sorted together and neighbours compared, which costs a few sorts where
# duplicated() on a data frame pastes every row into a string (1.3 s of a
# 3 s kee_cox() fit at 100,000 subjects x 5 visits); NA equals NA, as there.
# Columns of other shapes (a matrix term) go through duplicated().
count_repeated_rows <- function(columns) {
  n <- length(columns[[1L]])
  if (n < 2L) return(0L)
  plain <- vapply(columns, function(x) is.atomic(x) && is.null(dim(x)), TRUE)
  if (!all(plain))
    return(sum(duplicated(as.data.frame(columns, col.names = seq_along(columns)))))
  keys <- lapply(unname(columns), function(x) if (is.factor(x)) as.integer(x) else x)
  # A row repeats another only where every column repeats a value: one
  # column without a repeated value (the times, as a rule) settles it
  # before any sort. anyDuplicated() stops at the first repeat it meets.
  for (x in keys) if (!anyDuplicated(x)) return(0L)
  o <- do.call(order, c(keys, list(method = "radix")))
  same <- rep(TRUE, n - 1L)
  for (x in keys) {
    s <- x[o]
    a <- s[-1L]
    b <- s[-n]
    same <- same & ((is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) & a == b))
  }
  sum(same)
}

# Visit times and follow-up times in different units (visits in years,
# follow-up in days, or the reverse) give a fit without an error: the
# kernel pairs the wrong times. The rule, stated in the documentation:
#   more than half of the visits lie after their subject's follow-up time
#   (a visit is normally made while the subject is followed), or
#   every visit lies within the first 2% of the median follow-up time while
#   the visits are not all at one time (a baseline at time 0 is fine).
warn_time_units <- function(visit_time, follow_up, subject_time) {
  after <- mean(visit_time > follow_up)
  early <- any(visit_time != visit_time[1L]) &&
    max(visit_time) < 0.02 * stats::median(subject_time)
  if (after > 0.5 || early)
    warning(sprintf(paste0("%s: are the visit times and the follow-up times in the same ",
                           "unit (days and years, say)?"),
                    if (after > 0.5)
                      sprintf("%.0f%% of the visits lie after their subject's follow-up time",
                              100 * after)
                    else sprintf(paste0("every visit lies before time %s, within 2%% of the ",
                                        "median follow-up time %s"),
                                 format(max(visit_time), digits = 3),
                                 format(stats::median(subject_time), digits = 3))),
            call. = FALSE)
}

# An id column must be complete; `unique = TRUE` also forbids repeats.
check_ids <- function(ids, arg, id, unique = FALSE) {
  if (anyNA(ids))
    stop(sprintf("column '%s' of '%s' has %d missing id%s", id, arg, sum(is.na(ids)),
                 if (sum(is.na(ids)) > 1) "s" else ""), call. = FALSE)
  if (unique && anyDuplicated(ids)) {
    dup <- unique(ids[duplicated(ids)])
    stop(sprintf("'%s' has %d duplicated id%s in column '%s' (first: %s); expected one row per subject",
                 arg, length(dup), if (length(dup) > 1) "s" else "", id, format(dup[1])),
         call. = FALSE)
  }
  invisible(ids)
}

# Ids of `ids` (from table `arg`) that are absent from `known` (table `known_arg`).
check_known_ids <- function(ids, known, arg, known_arg) {
  unknown <- !ids %in% known
  if (any(unknown))
    stop(sprintf("'%s' has %d row%s whose id is not in '%s' (first: %s)", arg,
                 sum(unknown), if (sum(unknown) > 1) "s" else "", known_arg,
                 format(ids[unknown][1])), call. = FALSE)
  invisible(ids)
}

# Times must be numeric, finite and not negative; NA is a missing value that
# na.action handles, not an error.
check_times <- function(x, what) {
  if (!is.numeric(x))
    stop(sprintf("%s must be numeric; got %s", what, class(x)[1]), call. = FALSE)
  if (all_within(x, 0)) return(invisible(x))
  bad <- which(!is.na(x) & (!is.finite(x) | x < 0))
  if (length(bad))
    stop(sprintf("%s must be finite and not negative; %d value%s %s (first: %s at row %d)",
                 what, length(bad), if (length(bad) > 1) "s are" else " is",
                 "out of range", format(x[bad[1]]), bad[1]), call. = FALSE)
  invisible(x)
}

# TRUE when a sum of the doubles x (formed in long double) is finite, which
# it is only when no term is missing or infinite: one pass that allocates
# nothing settles the usual case. FALSE says nothing (a sum can overflow).
finite_by_sum <- function(x) is.double(x) && is.finite(sum(x))

# TRUE when every value of x that is not missing is finite and in [lower,
# upper]: passes that allocate nothing where the data are fine, ahead of
# the checks that find the first value out of range; where every value is
# finite (finite_by_sum()), each bound takes one more pass.
all_within <- function(x, lower = -Inf, upper = Inf) {
  if (length(x) && finite_by_sum(x))
    return((lower == -Inf || min(x) >= lower) && (upper == Inf || max(x) <= upper))
  if (anyNA(x)) x <- x[!is.na(x)]
  if (!length(x)) return(TRUE)
  lo <- min(x)
  hi <- max(x)
  is.finite(lo) && is.finite(hi) && lo >= lower && hi <= upper
}

# "omit" (drop and count) or "fail" (stop at the first missing value), read
# from an na.action function or its name, as model functions in stats do.
na_mode <- function(na.action) {
  if (is.character(na.action) && length(na.action) == 1L)
    na.action <- get(na.action, mode = "function")
  if (identical(na.action, stats::na.omit) || identical(na.action, stats::na.exclude))
    return("omit")
  if (identical(na.action, stats::na.fail)) return("fail")
  stop("'na.action' must be na.omit, na.exclude or na.fail", call. = FALSE)
}

# Under na.fail, the first missing value is an error naming its column.
fail_on_missing <- function(mode, columns, arg) {
  if (mode != "fail") return(invisible())
  for (nm in names(columns))
    if (anyNA(columns[[nm]]))
      stop(sprintf("column '%s' of '%s' has missing values (na.action = na.fail)", nm, arg),
           call. = FALSE)
}

# ---------------------------------------------------------------------------
# The formula

# The left side Surv(time, status) of a hazard-model formula, evaluated in
# the table of subjects. Only right-censored data (one row per subject) fit
# here, so Surv() must have exactly two arguments.
survival_outcome <- function(formula, data) {
  lhs <- if (length(formula) == 3L) formula[[2L]] else NULL
  is_surv <- is.call(lhs) && (identical(lhs[[1L]], as.name("Surv")) ||
                                identical(lhs[[1L]], quote(survival::Surv)))
  if (!is_surv)
    stop("the left side of 'formula' must be Surv(time, status)", call. = FALSE)
  args <- as.list(lhs)[-1L]
  if (length(args) != 2L)
    stop(sprintf(paste0("Surv() in 'formula' has %d arguments; expected 2, the follow-up ",
                        "time and the status (one row per subject in 'data')"), length(args)),
         call. = FALSE)
  if (!is.null(names(args)) && all(names(args) %in% c("time", "event")))
    args <- args[c("time", "event")]
  env <- environment(formula)
  value <- function(expr) {
    # A column missing from `data` would otherwise be looked up in the
    # formula's environment, where `time` finds the function stats::time.
    absent <- all.vars(expr)[!all.vars(expr) %in% names(data) &
                               !vapply(all.vars(expr), formula_constant, TRUE, env = env)]
    if (length(absent))
      stop(sprintf("column '%s' of Surv() in 'formula' not found in 'data'", absent[1]),
           call. = FALSE)
    v <- tryCatch(eval(expr, data, env), error = function(e)
      stop(sprintf("cannot evaluate %s in 'data': %s", deparse1(expr), conditionMessage(e)),
           call. = FALSE))
    if (length(v) != nrow(data))
      stop(sprintf("%s has %d values; expected %d (one per row of 'data')", deparse1(expr),
                   length(v), nrow(data)), call. = FALSE)
    v
  }
  time <- value(args[[1L]])
  status <- value(args[[2L]])
  time_label <- sprintf("follow-up time '%s'", deparse1(args[[1L]]))
  check_times(time, time_label)
  status_label <- deparse1(args[[2L]])
  if (is.logical(status)) status <- as.numeric(status)
  if (!is.numeric(status))
    stop(sprintf("status '%s' must be 0/1 or FALSE/TRUE; got %s", status_label,
                 class(status)[1]), call. = FALSE)
  bad <- which(!is.na(status) & !status %in% c(0, 1))
  if (length(bad))
    stop(sprintf("status '%s' must be 0 (censored) or 1 (event); %d value%s outside {0, 1} (first: %s at row %d)",
                 status_label, length(bad), if (length(bad) > 1) "s are" else " is",
                 format(status[bad[1]]), bad[1]), call. = FALSE)
  list(time = as.numeric(time), status = as.numeric(status),
       columns = stats::setNames(list(time, status),
                                 c(deparse1(args[[1L]]), status_label)))
}

# The terms of the right side, checked for what the record table cannot
# carry (strata unless `strata` allows them, offsets, '.').
covariate_terms <- function(formula, strata = FALSE) {
  if (!inherits(formula, "formula"))
    stop("'formula' must be a formula", call. = FALSE)
  if ("." %in% all.vars(formula[[length(formula)]]))
    stop("'.' is not supported in 'formula'; name the covariates", call. = FALSE)
  specials <- c(if (!strata) "strata", "cluster", "offset", "frailty", "tt")
  tt <- stats::terms(formula, specials = specials)
  used <- specials[!vapply(attr(tt, "specials")[specials], is.null, TRUE)]
  if (length(used) || !is.null(attr(tt, "offset"))) {
    term <- if (length(used)) used[1] else "offset"
    why <- switch(term,
      cluster = ": subjects (the 'id' column) are already the clusters of the sandwich variance",
      offset = ": the estimating equations have no fixed part of the linear predictor",
      "")
    stop(sprintf("%s() terms are not supported in 'formula'%s", term, why), call. = FALSE)
  }
  stats::delete.response(tt)
}

# The strata() terms of a hazard-model formula split off: the formula
# without them, one call survival::strata(...) of all their arguments (NULL
# without strata) and the terms as written, for messages. A stratum belongs
# to a subject, so its variables are columns of `data`; interactions with
# strata() are refused.
strata_terms <- function(formula) {
  tt <- stats::terms(formula, specials = "strata")
  at <- attr(tt, "specials")$strata
  if (is.null(at)) return(list(formula = formula, call = NULL))
  factors <- attr(tt, "factors")
  with_strata <- colSums(factors[at, , drop = FALSE]) > 0
  if (any(with_strata & attr(tt, "order") > 1L))
    stop("strata() in 'formula' must be a term of its own, not part of an interaction",
         call. = FALSE)
  calls <- as.list(attr(tt, "variables"))[-1L][at]
  args <- unlist(lapply(calls, function(cl) as.list(cl)[-1L]), recursive = FALSE)
  labels <- attr(tt, "term.labels")[!with_strata]
  rest <- if (length(labels))
    stats::reformulate(labels, response = formula[[2L]], intercept = attr(tt, "intercept") == 1L)
  else stats::as.formula(call("~", formula[[2L]], 1))
  environment(rest) <- environment(formula)
  list(formula = rest, call = as.call(c(quote(survival::strata), args)),
       label = paste(vapply(calls, deparse1, ""), collapse = ", "))
}

# Each subject's stratum: the strata() call evaluated in `data` (a factor,
# NA where a variable is missing).
subject_strata <- function(call, data, env) {
  vars <- all.vars(call)
  absent <- vars[!vars %in% names(data) & !vapply(vars, formula_constant, TRUE, env = env)]
  if (length(absent))
    stop(sprintf(paste0("column '%s' of strata() in 'formula' not found in 'data' (a ",
                        "stratum belongs to a subject)"), absent[1]), call. = FALSE)
  s <- eval(call, data, env)
  if (length(s) != nrow(data))
    stop(sprintf("strata() in 'formula' has %d values; expected %d (one per row of 'data')",
                 length(s), nrow(data)), call. = FALSE)
  s
}

# The covariate frame of the visits: each variable of the right side from
# `visits` if it has that column, otherwise from `data` (a baseline value
# carried to every visit of the subject by `subject_row`).
covariate_frame <- function(tt, visits, data, subject_row) {
  vars <- all.vars(tt)
  in_tables <- vars %in% names(visits) | (!is.null(data) & vars %in% names(data))
  # As in glm and coxph, a name in neither table may be a constant of the
  # formula's environment (a cut-off, knots); model.frame() finds it there.
  vars <- vars[in_tables | !vapply(vars, formula_constant, TRUE, env = environment(tt))]
  cols <- lapply(stats::setNames(vars, vars), function(v) {
    if (v %in% names(visits)) return(visits[[v]])
    if (!is.null(data) && v %in% names(data)) return(data[[v]][subject_row])
    stop(sprintf("column '%s' of 'formula' not found in 'visits'%s", v,
                 if (is.null(data)) "" else " or 'data'"), call. = FALSE)
  })
  check_categorical(cols, visits)
  # A right side without variables (y ~ 1) still needs one row per visit.
  columns <- if (length(cols)) as.data.frame(cols, optional = TRUE)
             else data.frame(row.names = seq_len(nrow(visits)))
  frame <- stats::model.frame(tt, data = columns, na.action = stats::na.pass)
  list(frame = frame,
       baseline = vars[!vars %in% names(visits)])
}

# A character column becomes one dummy column per distinct value. Hundreds
# of them are a numeric column read as text far more often than a
# categorical covariate, and would run for minutes before saying anything:
# more than 50 distinct values is an error that names the column.
check_categorical <- function(cols, visits) {
  for (v in names(cols)) {
    x <- cols[[v]]
    if (!is.character(x)) next
    k <- length(unique(x[!is.na(x)]))
    if (k <= 50L) next
    numbers <- !anyNA(suppressWarnings(as.numeric(x[!is.na(x)])))
    stop(sprintf(paste0("column '%s' of '%s' is character with %d distinct values, which would ",
                        "become %d dummy columns; %s"), v,
                 if (v %in% names(visits)) "visits" else "data", k, k - 1L,
                 if (numbers) "its values are numbers: convert it with as.numeric()"
                 else "make it a factor with fewer levels"), call. = FALSE)
  }
}

formula_constant <- function(name, env) {
  value <- get0(name, envir = env, inherits = TRUE)
  !is.null(value) && !is.function(value)
}

# Rows of a model frame. `[.data.frame` hashes the selected row names to look
# for repeats, which on 10^5 visits costs more than building the design;
# rows here are distinct, so the frame is rebuilt with plain row numbers.
# Matrix columns (poly(), ns()) keep all their columns; the terms stay, so
# model.matrix() does not evaluate the frame again.
frame_rows <- function(frame, rows) {
  cols <- lapply(frame, function(col)
    if (length(dim(col)) == 2L) col[rows, , drop = FALSE] else col[rows])
  structure(cols, names = names(frame), terms = attr(frame, "terms"),
            row.names = c(NA_integer_, -length(rows)), class = "data.frame")
}

# A level that no kept row carries would give an all-zero design column.
drop_unused_levels <- function(frame) {
  factors <- vapply(frame, is.factor, TRUE)
  frame[factors] <- lapply(frame[factors], droplevels)
  frame
}

# The design matrix of a covariate frame. In a regression the formula decides
# on the intercept. A hazard model has none (the baseline hazard takes its
# place): as in coxph the matrix is built with the intercept present, even
# when the formula removes it, and that column is then dropped, so a k-level
# factor always gives k - 1 columns. Covariates must be finite. Attribute
# "aliased" marks the columns that are linear combinations of earlier ones
# (and of the intercept or baseline): they cannot be estimated.
covariate_design <- function(tt, frame, hazard) {
  design <- design_matrix(tt, frame, hazard)
  X <- design$X
  design$X <- NULL
  attr(X, "assign") <- design$assign
  attr(X, "contrasts") <- design$contrasts
  attr(X, "aliased") <- design$aliased
  X
}

# The same design as a plain matrix (its dimensions and column names) with
# `assign`, `contrasts` and `aliased` beside it: model.matrix()'s result is
# copied once, to drop its row names, and never again, where each
# attribute set on a matrix a caller holds would copy it.
design_matrix <- function(tt, frame, hazard) {
  single <- vapply(frame, function(x) (is.factor(x) || is.character(x) || is.logical(x)) &&
                     length(unique(x[!is.na(x)])) < 2L, TRUE)
  if (any(single)) {
    v <- names(frame)[single][1]
    level <- unique(as.character(frame[[v]]))
    stop(sprintf(paste0("term '%s' of 'formula' has one level (%s) among the kept visits, ",
                        "so it cannot be estimated; drop it from 'formula'"),
                 v, if (length(level)) sprintf("'%s'", level[1]) else "none"), call. = FALSE)
  }
  if (hazard) attr(tt, "intercept") <- 1L
  X <- stats::model.matrix(tt, frame)
  assign <- attr(X, "assign")
  contrasts <- attr(X, "contrasts")
  if (hazard) {
    keep <- assign != 0L
    X <- X[, keep, drop = FALSE]
    assign <- assign[keep]
  }
  if (ncol(X) == 0L)
    stop("'formula' has no covariates", call. = FALSE)
  # Counted only where a sum does not show every entry finite.
  infinite <- if (!finite_by_sum(X)) colSums(!is.finite(X))
  if (any(infinite > 0)) {
    bad <- which(infinite > 0)[1]
    stop(sprintf("covariate '%s' has %d infinite value%s in 'visits'; expected finite numbers",
                 colnames(X)[bad], infinite[bad], if (infinite[bad] > 1) "s" else ""),
         call. = FALSE)
  }
  dn <- dimnames(X)
  if (!is.null(dn)) dn[1L] <- list(NULL)
  attributes(X) <- list(dim = dim(X), dimnames = dn)
  list(X = X, assign = assign, contrasts = contrasts,
       aliased = if (hazard) aliased_columns(cbind(1, X))[-1] else aliased_columns(X))
}

# TRUE for each column of Z that is (numerically) a linear combination of the
# columns before it, by the pivoted QR decomposition that lm and glm use.
#
# Most designs are nowhere near aliased, and for them the QR, which costs a
# copy of Z and two passes over it, can be skipped with the same outcome.
# The QR (LINPACK's dqrdc2) sets a column aside when the norm left of it
# after projecting out the columns kept before it falls below tol = 1e-7
# times its own norm. With D the diagonal of column norms and
# G = D^-1 Z'Z D^-1, that relative residual of column j after a set S of
# other columns is 1 / sqrt(M^-1[j, j]), M the block of G on S and j, and
# M^-1[j, j] <= 1 / lambda_min(M) <= 1 / lambda_min(G) (a principal block's
# smallest eigenvalue is at least G's). When lambda_min(G) > 1e-8 every
# such residual exceeds 1e-4, a thousand times the tolerance, which the
# QR's own rounding cannot bridge; the computed G is off by at most about
# nrow * ncol * eps in its eigenvalues, which the threshold adds. Then no
# column is aliased; otherwise (or with a zero or non-finite column) the
# QR decides.
aliased_columns <- function(Z) {
  if (clearly_full_rank(Z)) return(rep(FALSE, ncol(Z)))
  q <- qr(Z, tol = 1e-7)
  aliased <- rep(TRUE, ncol(Z))
  aliased[q$pivot[seq_len(q$rank)]] <- FALSE
  aliased
}

clearly_full_rank <- function(Z) {
  if (!is.matrix(Z) || !is.double(Z) || nrow(Z) < ncol(Z) || !ncol(Z)) return(FALSE)
  G <- crossprod(Z)
  d <- sqrt(diag(G))
  if (!all(is.finite(G)) || !all(d > 0)) return(FALSE)
  smallest <- min(eigen(G / outer(d, d), symmetric = TRUE, only.values = TRUE)$values)
  smallest > 1e-8 + as.numeric(nrow(Z)) * ncol(Z) * .Machine$double.eps
}

# The columns of X aliased with one baseline per stratum (a factor per row).
aliased_within_strata <- function(X, stratum) {
  D <- stats::model.matrix(~ stratum - 1, data.frame(stratum = droplevels(stratum)))
  aliased_columns(cbind(D, X))[-seq_len(ncol(D))]
}

# What a fit keeps of its data for the methods that come after it
# (model.frame(), model.matrix(), predict(), survfit(), residuals()): the
# covariate frame of the kept visits, in record order, with the response
# first (for the hazard models, the subject's Surv(time, status) at each of
# its visits) and the subject and visit time last, named "(id)" and "(time)"
# as model.frame() names its extra columns. Its terms carry the variables'
# classes and the data-dependent bases (ns(), poly()), so that new data are
# coded as the fit coded its own.
kept_frame <- function(frame, response, id, time, terms = attr(frame, "terms")) {
  cols <- c(response, as.list(frame), list("(id)" = id, "(time)" = time))
  structure(cols, names = c(names(response), names(frame), "(id)", "(time)"),
            terms = terms, row.names = c(NA_integer_, -length(id)), class = "data.frame")
}

# The terms of the whole formula, its response included, with the
# covariates' classes and bases as the covariate frame recorded them: the
# terms of a hazard fit, whose kept frame starts with the response.
response_terms <- function(formula, covariates) {
  tt <- stats::terms(formula)
  attr(tt, "predvars") <- as.call(c(quote(list), formula[[2L]],
                                    as.list(attr(covariates, "predvars"))[-1L]))
  attr(tt, "dataClasses") <- c(stats::setNames("nmatrix.2", deparse1(formula[[2L]])),
                               attr(covariates, "dataClasses"))
  tt
}

# The rows of the table of units (subjects; responses) that the fit left
# out, named by `labels`, in the form of stats' na.action objects, so that
# naresid() and napredict() pad per-unit results back to the table's rows
# under na.exclude. `kept` are distinct rows; `labels` is read only when a
# row was left out (a data frame's row names are built when asked for).
omitted_rows <- function(labels, kept, na.action, n = length(labels)) {
  if (length(kept) == n) return(NULL)
  left_out <- rep(TRUE, n)
  left_out[kept] <- FALSE
  rows <- which(left_out)
  exclude <- identical(na.action, stats::na.exclude) || identical(na.action, "na.exclude")
  structure(rows, names = as.character(labels[rows]),
            class = if (exclude) "exclude" else "omit")
}

# ---------------------------------------------------------------------------
# The record table of the hazard models

# One record per complete visit of a subject with a complete outcome:
#   cov_design  N x p design rows (visit covariates, baseline carried by id),
#               standardised; `centring` holds the centres and scales
#   obs_time    visit times
#   surv_time, status   the subject's follow-up time and status
#   subject     1-based subject number (position in `subjects`)
# Records are ordered by subject (as in `data`) and visit time. Subjects with
# a missing outcome or baseline covariate and visits with a missing covariate
# or time are dropped under na.omit and counted in `dropped`; subjects left
# without visits are dropped with a warning.
survival_records <- function(formula, data, visits, id, time, na.action) {
  check_data_frame(data, "data")
  check_data_frame(visits, "visits")
  check_column_name(id, "id")
  check_column_name(time, "time")
  check_columns(data, id, "data")
  check_columns(visits, c(id, time), "visits")
  covariate_terms(formula, strata = TRUE)
  split <- strata_terms(formula)
  formula <- split$formula
  tt <- covariate_terms(formula)
  mode <- na_mode(na.action)
  outcome <- survival_outcome(formula, data)
  check_ids(data[[id]], "data", id, unique = TRUE)
  check_ids(visits[[id]], "visits", id)
  check_known_ids(visits[[id]], data[[id]], "visits", "data")
  check_times(visits[[time]], sprintf("visit time column '%s' of 'visits'", time))

  subject_row <- match(visits[[id]], data[[id]])
  cf <- covariate_frame(tt, visits, data, subject_row)
  fail_on_missing(mode, outcome$columns, "data")
  fail_on_missing(mode, data[cf$baseline], "data")
  fail_on_missing(mode, c(visits[time], cf$frame), "visits")
  strata <- if (!is.null(split$call)) subject_strata(split$call, data, environment(formula))
  if (!is.null(strata))
    fail_on_missing(mode, stats::setNames(list(strata), split$label), "data")

  # Subjects: a complete outcome, complete baseline covariates and stratum.
  subject_ok <- !is.na(outcome$time) & !is.na(outcome$status)
  for (v in cf$baseline) subject_ok <- subject_ok & !is.na(data[[v]])
  if (!is.null(strata)) subject_ok <- subject_ok & !is.na(strata)
  # Visits of kept subjects with a time and complete covariates.
  of_kept <- subject_ok[subject_row]
  visit_ok <- of_kept & !is.na(visits[[time]]) & stats::complete.cases(cf$frame)
  if (!any(visit_ok))
    stop("no complete visits left after removing missing values", call. = FALSE)
  has_visit <- tabulate(subject_row[visit_ok], nrow(data)) > 0L
  without_visits <- sum(subject_ok & !has_visit)
  if (without_visits > 0L)
    warning(sprintf("%d subject%s without complete visits contribute%s no record",
                    without_visits, if (without_visits > 1) "s" else "",
                    if (without_visits > 1) "" else "s"), call. = FALSE)
  kept <- which(subject_ok & has_visit)

  rows <- which(visit_ok)
  number <- match(subject_row[rows], kept)
  obs_time <- as.numeric(visits[[time]][rows])
  rows <- rows[order(number, obs_time)]
  number <- match(subject_row[rows], kept)
  frame <- frame_rows(cf$frame, rows)
  visit_time <- as.numeric(visits[[time]][rows])
  follow_up <- outcome$time[kept][number]
  # Records come sorted by subject and time, so a row that repeats another
  # follows one of the same subject and time; without such a pair (the rule
  # with continuous times) the full comparison, a few sorts of every
  # column at a million subjects, is skipped.
  n_rec <- length(number)
  tie <- if (n_rec > 1L) which(visit_time[2:n_rec] == visit_time[seq_len(n_rec - 1L)])
  if (length(tie) && any(number[tie] == number[tie + 1L]))
    warn_repeated_rows(c(list(visits[[id]][rows], visit_time), as.list(frame)),
                       "visits", "visit")
  warn_time_units(visit_time, follow_up, outcome$time[kept])
  frame <- drop_unused_levels(frame)
  X <- covariate_design(tt, frame, hazard = TRUE)
  # With strata each stratum has a baseline of its own: a column constant
  # within every stratum is aliased with those baselines, not only a column
  # constant overall.
  if (!is.null(strata))
    attr(X, "aliased") <- aliased_within_strata(X, strata[kept][number])
  if (all(attr(X, "aliased")))
    stop(sprintf(paste0("no covariate of 'formula' can be estimated: %s %s constant over ",
                        "the visits or aliased with the baseline hazard"),
                 paste(sprintf("'%s'", colnames(X)), collapse = ", "),
                 if (ncol(X) > 1) "are" else "is"), call. = FALSE)
  status <- outcome$status[kept]
  if (!any(status == 1))
    stop(sprintf("no events among the %d subjects with complete visits", length(kept)),
         call. = FALSE)
  response <- stats::setNames(list(right_censored(follow_up, status[number])),
                              deparse1(formula[[2L]]))
  terms <- response_terms(formula, attr(cf$frame, "terms"))

  fitted <- X[, !attr(X, "aliased"), drop = FALSE]
  centring <- design_centring(fitted)
  # Strata: a 1-based code per record, the levels of the kept subjects.
  if (!is.null(strata)) strata <- droplevels(strata[kept])
  c(list(
    cov_design = standardise(fitted, centring),
    centring = centring,
    all_terms = colnames(X),
    obs_time = visit_time,
    surv_time = follow_up,
    status = status[number],
    subject = number,
    n_subject = length(kept),
    ids = data[[id]][kept],
    subject_time = outcome$time[kept],
    subject_status = status,
    tau = max(outcome$time[kept]),
    terms = terms,
    xlevels = stats::.getXlevels(tt, frame),
    assign = attr(X, "assign"),
    contrasts = attr(X, "contrasts"),
    model = kept_frame(frame, response, data[[id]][kept][number], visit_time, terms),
    na.action = omitted_rows(data[[id]], kept, na.action),
    columns = c(id = id, time = time),
    dropped = c(
      "subjects with missing values" = sum(!subject_ok),
      "visits with missing values" = sum(of_kept & !visit_ok),
      "subjects without visits" = without_visits
    )
  ), if (!is.null(strata)) list(stratum = as.integer(strata)[number],
                                 strata = levels(strata)))
}

# survival::Surv(time, status) of right-censored data already checked (times
# numeric and not negative, status 0 or 1), without Surv()'s checks of them
# again, which take seconds at millions of records.
right_censored <- function(time, status) {
  y <- cbind(time = as.numeric(time), status = as.numeric(status))
  attr(y, "type") <- "right"
  class(y) <- "Surv"
  y
}

# The record table of a hazard model with its kernel: the validated kernel
# choice and, at a given bandwidth, each record's event weight. A NULL
# bandwidth leaves the table without weights, for cross-validation and
# refits at several bandwidths (at_bandwidth()).
hazard_records <- function(formula, data, visits, id, time, bandwidth, kernel,
                           one_sided, na.action) {
  kern <- kernel_spec(kernel, bandwidth, one_sided, open = TRUE)
  rec <- survival_records(formula, data, visits, id, time, na.action)
  rec$kern <- kern
  if (is.null(bandwidth)) rec else at_bandwidth(rec, bandwidth)
}

# The record table at bandwidth h: each record's event weight
# K_h(follow-up time - visit time), and the events left without a visit
# inside the kernel's window counted.
at_bandwidth <- function(rec, h) {
  rec$kern <- kernel_at(rec$kern, h)
  rec$event_weight <- kernel_weight(rec$kern, rec$surv_time - rec$obs_time)
  count_unused_events(rec)
}

# An event none of whose visits lies inside the kernel's window has no
# covariate value at its time and adds nothing: count it with the fit, and
# stop when no event is left. Needs the record table's event weights and
# kernel.
count_unused_events <- function(rec) {
  # Kernel weights are not negative, so a subject's sum of them is 0 where
  # none is not 0: counted, not summed (rowsum() sorts a million subjects).
  weighted <- tabulate(rec$subject[rec$event_weight != 0], length(rec$subject_status)) > 0L
  unused <- rec$subject_status == 1 & !weighted
  if (all(unused[rec$subject_status == 1]))
    stop(sprintf(paste0("no event has a visit inside the kernel's window (bandwidth %s); ",
                        "choose a larger bandwidth"), format(rec$kern$bandwidth)),
         call. = FALSE)
  rec$dropped <- c(rec$dropped, "events without a visit inside the kernel window" = sum(unused))
  rec
}

# ---------------------------------------------------------------------------
# Standardised design columns

# No hazard-model estimate depends on where a covariate's origin lies or on
# its unit: the estimating equations see covariates only through deviations
# from risk-set means, and in the sieve likelihood the B-splines sum to one,
# so a shift of column j by c_j moves beta_j c_j into every gamma_k and
# leaves each linear predictor, and so every 1 + r eta, as it was. The
# numerics do depend on them: exp(beta'Z) overflows at a calendar year,
# SLSQP's relative tolerance and the interior-point fit's Newton steps
# compare coefficients of very different sizes, the dense sums lose digits
# far from zero. So every compiled routine sees each column measured from
# its mean over the visits in units of its standard deviation, and the
# model constructors map the results back (to_user_units()).
#
# A column that takes only the values 0 and 1 (a factor's dummy, a 0/1
# covariate) is centred but not scaled: it already has unit range, and the
# standard deviation of a rare level is small, so dividing by it would
# stretch the column rather than tame it.
#
# The scale is formed from the column divided by its largest absolute
# value, so that no square overflows for a column near the largest double.
design_centring <- function(X) {
  one <- function(x) {
    # From the column's smallest and largest values, which also rule most
    # columns out as 0/1 without comparing every value (seconds at millions
    # of visits); range() would copy the column first.
    ends <- c(min(x), max(x))
    top <- max(-ends[1L], ends[2L])
    if (top == 0) return(c(0, 1))
    y <- x / top
    centre <- mean(y)
    spread <- sqrt(mean((y - centre)^2))
    dummy <- ends[1L] >= 0 && ends[2L] <= 1 && all(x == 0 | x == 1)
    c(centre * top, if (dummy || !(spread > 0)) 1 else spread * top)
  }
  cs <- vapply(seq_len(ncol(X)), function(j) one(X[, j]), numeric(2))
  list(centre = stats::setNames(cs[1, ], colnames(X)),
       scale = stats::setNames(cs[2, ], colnames(X)))
}

# Column by column: sweep() forms a whole matrix of centres and another of
# scales, 80 MB each at 5 million visits and two columns.
standardise <- function(X, centring) {
  for (j in seq_len(ncol(X))) X[, j] <- (X[, j] - centring$centre[[j]]) / centring$scale[[j]]
  X
}

# The quantities of a fit on the standardised design, in the user's units.
# With D = diag(scale), beta = beta_std / scale; a score row, the derivative
# of an estimating function in beta, gains D; a variance or a bread matrix
# (inverse information) becomes D^-1 M D^-1. The sieve's gamma takes back
# the shift: gamma = gamma_std - sum(centre * beta).
to_user_units <- function(centring, beta, var = NULL, bread = NULL, scores = NULL,
                          estequ = NULL, gamma = NULL) {
  s <- centring$scale
  rescale <- function(M) if (!is.null(M)) M / outer(s, s)
  list(beta = beta / s, var = rescale(var), bread = rescale(bread),
       scores = if (!is.null(scores)) sweep(scores, 2L, s, "*", check.margin = FALSE),
       estequ = if (!is.null(estequ)) estequ * s,
       gamma = if (!is.null(gamma)) gamma - sum(centring$centre * beta / s))
}
