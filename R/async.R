# async_glm(): regression of responses on covariates measured at other times.
#
# Subject i has responses y_ij at times t_ij and covariate visits x_ik at
# times s_ik that never coincide. Instead of carrying a covariate forward,
# every response is compared with the subject's visits near it:
#
#   U(beta) = sum_i sum_j sum_k K_h(t_ij - s_ik) x_ik (y_ij - mu(x_ik' beta)),
#
# each pair weighted by the kernel of its lag. The compiled routines list the
# pairs inside the kernel's window (async_pairs_cpp), sum their weights and
# weighted responses per visit (async_pair_accum_cpp) and solve U = 0
# (async_solve_cpp). With `at`, the coefficients vary in time: at each t every
# response and visit of a subject pair with weight K_h(t_ij - t) K_h(s_ik - t),
# a product the group form of the accumulation (async_td_accum_cpp) sums in
# time linear in the observations. Subjects are the independent units of the
# sandwich variance.
#
# This file checks the two long tables and forms the design in R; the
# per-row work of a fit runs in the package's own compiled passes, which
# give those routines' numbers to the bit: the subjects of the two tables
# and the visits' order (async_subjects_cpp), the pairs' sums without a
# pair list (async_kernel_sums_cpp) and every time of `at` in one call
# (async_varying_cpp). A glm-sized fit is then a few passes over the rows.

#' Regression with responses and covariates measured at different times
#'
#' Fits a generalised linear model \eqn{E\{y(t)\} = \mu\{\beta' x(t)\}} when
#' the responses \eqn{y} and the covariates \eqn{x} of a subject are measured
#' at different, irregular times. Each response at time \eqn{t} is paired with
#' the subject's covariate visits at times \eqn{s} near it, with kernel weight
#' \eqn{K_h(t - s)}, and \eqn{\beta} solves the kernel-weighted estimating
#' equation \deqn{\sum_i \sum_j \sum_k K_h(t_{ij} - s_{ik}) x_{ik}
#' \{y_{ij} - \mu(x_{ik}'\beta)\} = 0}{sum K_h(t - s) x(s) (y(t) - mu(x(s)'beta)) = 0}
#' by Newton steps (one linear solve for the gaussian family). No covariate
#' value is carried forward or interpolated. Standard errors come from the
#' sandwich variance with subjects as independent units.
#'
#' With `at`, the coefficients are functions of time: \eqn{\beta(t)} is
#' estimated at each time in `at` from the same equation with the pair weight
#' \eqn{K_h(t_{ij} - t) K_h(s_{ik} - t)}{K_h(t_ij - t) K_h(s_ik - t)}, which
#' pairs every response with every visit of its subject, both near \eqn{t}.
#' Each \eqn{\beta(t)} has its own sandwich standard error; `plot()` draws the
#' estimates with pointwise 95% bands.
#'
#' **Bandwidth by cross-validation.** With `bandwidth = "cv"` (constant
#' coefficients only) the subjects are dealt into `folds` folds at random
#' with R's generator ([set.seed()] reproduces them). For every candidate
#' bandwidth and fold the estimating equation is solved on the pairs of the
#' subjects outside the fold, and every response of the fold's subjects is
#' scored by its deviance under the fitted coefficients (the family's
#' `dev.resids()`, squared error for the gaussian family) with the covariates
#' carried forward from its subject's last visit at or before the response
#' time; a response before its subject's first visit takes that first visit,
#' its nearest one, as the carried-forward likelihood of [cv_bandwidth()]
#' does. That score involves no bandwidth, so the losses of different
#' bandwidths compare. A fold's loss is its mean deviance per response
#' (weighted by the response weights, with `weights`), the
#' loss of a bandwidth the mean of its fold losses and its standard error
#' their standard deviation over \eqn{\sqrt{K}}; a fold whose solve fails
#' or does not converge costs an infinite loss. The fit uses the narrowest
#' candidate with a finite loss at or above the median lag from a response
#' to its subject's nearest visit, as [cv_bandwidth()] explains: like the
#' hazard models' loss, this one is flat and its minimum oversmooths a
#' covariate that moves between visits. With
#' `bandwidths = NULL` the grid has 10 values equally spaced on the log
#' scale, from the median to twice the 90% quantile of the lag from each
#' response to its subject's nearest visit (nearest earlier visit when
#' `one_sided`), divided by the kernel's reach. The bandwidths are spread
#' over the workers of the current [future::plan()] as in [cv_bandwidth()],
#' with the same table on any plan. The fit keeps the table as `cv` (a
#' `"tarvex_cv"` object): `plot(fit, which = "cv")` draws it and
#' [bandwidth_path()] shows the estimates along its grid.
#'
#' Missing values: responses with a missing time or response and visits with
#' a missing time or covariate are dropped under [stats::na.omit()] and
#' counted. Responses of subjects without complete visits, and visits of
#' subjects without complete responses, contribute nothing: they are counted,
#' with a warning. The printed fit shows every count. A term the weighted
#' pairs cannot identify (aliased with others, or varying only on visits no
#' response pairs with) is reported `NA`, as [stats::glm()] reports it.
#'
#' Where glm warns, so does `async_glm()`: non-integer counts in a poisson
#' fit, and fitted probabilities (or rates) numerically 0 or 1 (0), which
#' come with covariates that separate the responses. A response that is the
#' same in every pair gives `NA` standard errors, and so does every other
#' case where the sandwich cannot hold; slips in the data are warned about
#' (see [tarvex_fit]).
#'
#' @param formula A formula `response ~ covariates`. The left side is
#'   evaluated in `responses`, the right side in `visits`; factors and
#'   interactions are expanded as in [stats::glm()], with an intercept unless
#'   the formula removes it (`- 1` or `0 +`). `cluster()` terms are an
#'   error: subjects (the `id` column) are already the clusters of the
#'   sandwich variance. `offset()` terms are an error too.
#' @param responses A data frame with one row per response measurement: the
#'   `id` and `time` columns and the variables of the left side.
#' @param visits A data frame with one row per covariate measurement: the `id`
#'   and `time` columns and the covariates.
#' @param id Name of the subject identifier column in both tables.
#' @param time Name of the measurement-time column in both tables.
#' @param family `gaussian` (identity link), `poisson` (log link) or
#'   `binomial` (logit link; responses in \[0, 1\]), as a family object, a
#'   family function or its name.
#' @param bandwidth The kernel's bandwidth \eqn{h}, in the units of time, or
#'   `"cv"` to choose it by cross-validation (constant coefficients only; see
#'   Details).
#' @param bandwidths Candidate bandwidths for `bandwidth = "cv"`; `NULL` for
#'   the default grid (see Details).
#' @param folds Number of cross-validation folds (2 to the number of
#'   subjects).
#' @param kernel The kernel: one of [tarvex_kernels()].
#' @param one_sided If `TRUE`, a response is paired only with visits strictly
#'   before it. Not available with `at`, whose pair weight has no direction.
#' @param at `NULL` (constant coefficients) or a vector of finite times at
#'   which to estimate time-varying coefficients.
#' @param control Numerical settings, from [tarvex_control()]: `tol` and
#'   `max_iter` of the Newton steps.
#' @param weights Response weights, evaluated in `responses` as [stats::glm()]
#'   evaluates them: the name of a column or an expression of its columns,
#'   one finite, non-negative number per response. A pair's weight is its
#'   kernel weight times its response's weight, in the estimating equation,
#'   its sandwich variance and the cross-validated deviance. Responses of
#'   weight zero are left out and counted in `dropped`; a missing weight is a
#'   missing value (see `na.action`).
#' @param subset Which responses to use: a logical condition or row numbers,
#'   evaluated in `responses` as [stats::glm()] evaluates them (`NA` counts
#'   as `FALSE`). The fit is the fit of those rows of `responses` with all of
#'   `visits`.
#' @param na.action What to do with missing values: [stats::na.omit()] (drop
#'   and count) or [stats::na.fail()].
#' @return An object of class `c("async_glm", "tarvex_fit")`; see
#'   [tarvex_fit] for its methods. Besides the common fields it holds the
#'   `family`, the counts `n` (subjects with at least one pair of non-zero
#'   weight), `nresponse` and `nvisit` (measurements of subjects present in
#'   both tables) and `npairs` (pairs of non-zero weight; with `at`, every
#'   response-visit pair of a subject), and `dropped`. With `at`,
#'   `coefficients` and `se` are matrices with one row per time, `var` is an
#'   array of one matrix per time, `converged` is `TRUE` only when every
#'   time converged and `iterations` is the largest number of Newton steps
#'   over the times. The per-subject `scores` and the `bread` used by the
#'   sandwich package are kept for constant coefficients only. With
#'   `bandwidth = "cv"`, `cv` holds the cross-validation.
#' @references Cao, H., Zeng, D. and Fine, J. P. (2015). Regression analysis
#'   of sparse asynchronous longitudinal data. *Journal of the Royal
#'   Statistical Society, Series B* 77, 755--776.
#' @examples
#' fit <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.2)
#' fit
#' confint(fit)
#'
#' # the bandwidth by 3-fold cross-validation
#' set.seed(1)
#' cv_fit <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = "cv", folds = 3)
#' cv_fit$cv
#'
#' # The coefficient of x grows over the two years of the panel.
#' tv <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.4,
#'                 at = seq(0.25, 1.75, by = 0.25))
#' tidy(tv)
#' plot(tv)
#' @export
async_glm <- function(formula, responses, visits, id = "id", time = "time",
                      family = stats::gaussian(), bandwidth, bandwidths = NULL, folds = 5L,
                      kernel = "epanechnikov", one_sided = FALSE, at = NULL,
                      control = tarvex_control(), weights = NULL, subset = NULL,
                      na.action = stats::na.omit) {
  fit_stage(async_stage(match.call(), formula, responses, visits, id, time, family,
                        bandwidth, bandwidths, folds, kernel, one_sided, at, control,
                        na.action, weights = substitute(weights),
                        subset = substitute(subset), env = parent.frame()))
}

# Everything async_glm() settles before a bandwidth: the checked arguments
# and the record table (see fit_stage()). `weights` and `subset` are
# unevaluated expressions, evaluated in `responses` within `env`.
async_stage <- function(call, formula, responses, visits, id, time, family, bandwidth,
                        bandwidths, folds, kernel, one_sided, at, control, na.action,
                        weights = NULL, subset = NULL, env = parent.frame()) {
  control <- check_control(control)
  bandwidth <- check_bandwidth_choice(bandwidth)
  bandwidths <- check_bandwidth_grid(bandwidths)
  folds <- check_count(folds, "folds", 2L)
  kern <- kernel_spec(kernel, NULL, one_sided, open = TRUE)
  fam <- async_family(family)
  at <- check_at(at, one_sided)
  if (identical(bandwidth, "cv") && !is.null(at))
    stop("'bandwidth = \"cv\"' scores constant coefficients; with 'at' give one ",
         "positive number", call. = FALSE)
  cases <- response_cases(responses, weights, subset, env, na.action)
  rec <- longitudinal_records(formula, cases$responses, visits, id, time, fam, na.action)
  rec <- with_response_weights(rec, cases)
  list(rec = rec, kern = kern, fam = fam, at = at, bandwidth = bandwidth,
       bandwidths = bandwidths, folds = folds, control = control, call = call,
       formula = formula, fit_at = async_glm_at, cross_validate = async_cv)
}

# The fit at bandwidth h.
async_glm_at <- function(stage, h) {
  rec <- stage$rec
  fam <- stage$fam
  kern <- kernel_at(stage$kern, h)
  fit <- if (is.null(stage$at)) constant_coefficients(rec, kern, fam, stage$control)
         else varying_coefficients(rec, kern, fam, stage$at, stage$control)
  method <- sprintf("Asynchronous GLM%s, %s family (%s link)",
                    if (is.null(stage$at)) "" else " with time-varying coefficients",
                    fam$family$family, fam$family$link)
  new_tarvex_fit(c(list(
    call = stage$call, formula = stage$formula, terms = rec$terms, xlevels = rec$xlevels,
    assign = rec$assign, contrasts = rec$contrasts, na.action = rec$na.action,
    model = rec$model, responses = rec$responses, columns = rec$columns,
    method = method, family = fam$family, weights = rec$resp_weight,
    nresponse = length(rec$y), nvisit = nrow(rec$cov_design),
    bandwidth = kern$bandwidth, kernel = kern$name, one_sided = kern$one_sided,
    exponentiate = fam$link != 0L), fit), "async_glm", all_terms = rec$all_terms)
}

# ---------------------------------------------------------------------------
# Arguments

# The families the solver knows, by its link code.
async_links <- c("gaussian/identity" = 0L, "poisson/log" = 1L, "binomial/logit" = 2L)

# A family given as object, function or name (as glm takes it), restricted
# to the three canonical pairs the solver implements.
async_family <- function(family) {
  choices <- "gaussian (identity link), poisson (log link) or binomial (logit link)"
  given <- family
  if (is.character(family) && length(family) == 1L && !is.na(family))
    family <- switch(family, gaussian = stats::gaussian, poisson = stats::poisson,
                     binomial = stats::binomial, NULL)
  if (is.function(family)) family <- tryCatch(family(), error = function(e) NULL)
  if (!inherits(family, "family"))
    stop(sprintf("'family' must be %s; got %s", choices, describe_value(given)),
         call. = FALSE)
  link <- async_links[paste(family$family, family$link, sep = "/")]
  if (is.na(link))
    stop(sprintf("'family' must be %s; got %s with the %s link", choices,
                 family$family, family$link), call. = FALSE)
  list(family = family, link = unname(link))
}

check_at <- function(at, one_sided) {
  if (is.null(at)) return(invisible())
  if (!is.numeric(at) || !length(at) || !all(is.finite(at)))
    stop(sprintf("'at' must be NULL or a vector of finite times; got %s",
                 describe_value(at)), call. = FALSE)
  if (one_sided)
    stop("'one_sided = TRUE' is not available with 'at': the pair weight ",
         "K_h(response time - t) K_h(visit time - t) has no direction", call. = FALSE)
  sort(unique(at))
}

# The left side of the formula, evaluated in `responses`: one number per row,
# in the range of the family (NA is a missing value, not an error).
response_values <- function(formula, responses, family) {
  if (length(formula) != 3L)
    stop("'formula' must have the response on its left side, as in y ~ x", call. = FALSE)
  lhs <- formula[[2L]]
  label <- deparse1(lhs)
  check_columns(responses, all.vars(lhs), "responses")
  y <- eval(lhs, responses, environment(formula))
  if (is.logical(y)) y <- as.numeric(y)
  if (!is.numeric(y) || !is.null(dim(y)) || length(y) != nrow(responses))
    stop(sprintf("response '%s' must be one number per row of 'responses'; got %s",
                 label, describe_value(y)), call. = FALSE)
  valid <- switch(family$family, gaussian = all_within(y),
                  poisson = all_within(y, 0), binomial = all_within(y, 0, 1))
  if (!valid) {
    outside <- switch(family$family,
      gaussian = !is.na(y) & !is.finite(y),
      poisson = !is.na(y) & (!is.finite(y) | y < 0),
      binomial = !is.na(y) & (y < 0 | y > 1))
    expected <- switch(family$family, gaussian = "finite",
                       poisson = "finite and not negative (poisson family)",
                       binomial = "in [0, 1] (binomial family)")
    stop(sprintf("response '%s' must be %s; %d value%s not (first: %s at row %d)",
                 label, expected, sum(outside), if (sum(outside) > 1) "s are" else " is",
                 format(y[outside][1]), which(outside)[1]), call. = FALSE)
  }
  # As glm does, say so when counts are not whole numbers: the log-linear
  # mean is still what the estimating equation fits.
  fraction <- if (family$family == "poisson") which(!is.na(y) & y != round(y))
  if (length(fraction))
    warning(sprintf(paste0("response '%s' has %d non-integer value%s in a poisson fit ",
                           "(first: %s at row %d)"), label, length(fraction),
                    plural(length(fraction)), format(y[fraction[1]]), fraction[1]),
            call. = FALSE)
  list(value = as.numeric(y), label = label)
}

# ---------------------------------------------------------------------------
# The record table

# Responses and visits of the subjects present in both tables, in the layout
# of the compiled routines:
#   y, resp_time, resp_group      one entry per kept response (table order)
#   resp_rows                     their rows in `responses`
#   cov_design, visit_time, visit_group   one row per kept visit, sorted by
#                                 subject and time, so that subject g owns
#                                 positions [cov_start[g], cov_end[g])
#   n_subject, ids                subjects with a complete response and visit
# Groups are the subjects' 0-based numbers, formed here once for every call.
longitudinal_records <- function(formula, responses, visits, id, time, fam, na.action) {
  check_data_frame(responses, "responses")
  check_data_frame(visits, "visits")
  check_column_name(id, "id")
  check_column_name(time, "time")
  check_columns(responses, c(id, time), "responses")
  check_columns(visits, c(id, time), "visits")
  tt <- covariate_terms(formula)
  mode <- na_mode(na.action)
  response <- response_values(formula, responses, fam$family)
  check_ids(responses[[id]], "responses", id)
  check_ids(visits[[id]], "visits", id)
  resp_time <- responses[[time]]
  visit_time <- visits[[time]]
  check_times(resp_time, sprintf("response time column '%s' of 'responses'", time))
  check_times(visit_time, sprintf("visit time column '%s' of 'visits'", time))
  cf <- covariate_frame(tt, visits, NULL, NULL)
  fail_on_missing(mode, stats::setNames(list(resp_time, response$value),
                                        c(time, response$label)), "responses")
  fail_on_missing(mode, c(visits[time], cf$frame), "visits")

  # Complete rows, flagged only when some are not (no flags: all are).
  resp_ok <- if (anyNA(resp_time) || anyNA(response$value))
    !is.na(resp_time) & !is.na(response$value) else logical()
  visit_ok <- if (anyNA(visit_time) || anyNA(cf$frame, recursive = TRUE))
    !is.na(visit_time) & stats::complete.cases(cf$frame) else logical()
  n_resp <- length(resp_time)
  n_visit <- length(visit_time)
  n_resp_ok <- if (length(resp_ok)) sum(resp_ok) else n_resp
  n_visit_ok <- if (length(visit_ok)) sum(visit_ok) else n_visit
  if (!n_resp_ok)
    stop("no complete responses left after removing missing values", call. = FALSE)
  if (!n_visit_ok)
    stop("no complete visits left after removing missing values", call. = FALSE)
  # The visits that will be kept and their design, with every check on
  # them, before any compiled pass: those of subjects with a complete
  # response, in table order.
  kept_rows <- visits_with_responses(responses[[id]], resp_ok, visits[[id]], visit_ok)
  if (!length(kept_rows))
    stop(sprintf(paste0("no subject has both a complete response and a complete visit; ",
                        "check that column '%s' names the same subjects in 'responses' ",
                        "and 'visits'"), id), call. = FALSE)
  all_kept <- length(kept_rows) == n_visit
  # Visits kept whole keep their frame, unless a matrix term (poly(), ns())
  # is in it: taking rows leaves those a plain matrix.
  frame <- if (all_kept && !any(vapply(cf$frame, function(col) length(dim(col)) == 2L, TRUE)))
    cf$frame else frame_rows(cf$frame, kept_rows)
  frame <- drop_unused_levels(frame)
  design <- design_matrix(tt, frame, hazard = FALSE)
  X <- design$X
  design$X <- NULL
  design$terms <- colnames(X)
  # The estimable columns; with none aliased, the matrix as it is.
  if (any(design$aliased)) X <- X[, !design$aliased, drop = FALSE]

  # Subjects, kept rows and the visits' order in one compiled pass over
  # integer keys of the ids.
  keys <- id_keys(responses[[id]], visits[[id]])
  sub <- async_subjects_cpp(keys$responses, resp_ok, as.numeric(resp_time), keys$visits,
                            visit_ok, as.numeric(visit_time))
  ids <- responses[[id]][sub$first_row]
  unmatched <- warn_unmatched(responses[[id]][sub$resp_unmatched],
                              visits[[id]][sub$visit_unmatched])

  resp_rows <- sub$resp_rows
  visit_rows <- sub$visit_rows
  # Rows repeat one another only where a subject has two rows at one time,
  # which the compiled pass has looked for.
  if (sub$resp_ties)
    warn_repeated_rows(list(responses[[id]][resp_rows], resp_time[resp_rows],
                            response$value[resp_rows]), "responses", "response")
  if (sub$visit_ties)
    warn_repeated_rows(c(list(visits[[id]][visit_rows], visit_time[visit_rows]),
                         as.list(frame_rows(cf$frame, visit_rows))), "visits", "visit")
  warn_async_units(sub$resp_last, sub$visit_last)
  all_responses <- length(resp_rows) == length(resp_time)
  y <- if (all_responses) response$value else response$value[resp_rows]
  resp_time <- as.numeric(if (all_responses) resp_time else resp_time[resp_rows])
  # The design's rows follow the visits into subject and time order.
  in_order <- !is.unsorted(visit_rows)
  if (!in_order) {
    position <- integer(n_visit)
    position[kept_rows] <- seq_along(kept_rows)
    position <- position[visit_rows]
    frame <- frame_rows(frame, position)
    X <- X[position, , drop = FALSE]
  }
  visit_time <- as.numeric(if (all_kept && in_order) visit_time else visit_time[visit_rows])
  # Plain integer ids of the visits are the subjects' own.
  visit_id <- if (!identical(keys$visits, visits[[id]])) ids[one_based(sub$visit_group)]
              else if (all_kept && in_order) visits[[id]] else visits[[id]][visit_rows]

  list(
    y = y,
    response = response$label,
    resp_time = resp_time,
    resp_group = sub$resp_group,
    resp_rows = resp_rows,
    cov_design = X,
    all_terms = design$terms,
    visit_time = visit_time,
    visit_group = sub$visit_group,
    cov_start = sub$cov_start,
    cov_end = sub$cov_end,
    n_subject = length(ids),
    ids = ids,
    terms = attr(cf$frame, "terms"),
    xlevels = stats::.getXlevels(tt, frame),
    assign = design$assign,
    contrasts = design$contrasts,
    model = kept_frame(frame, list(), visit_id, visit_time),
    responses = kept_frame(list(), stats::setNames(list(y), response$label),
                           if (all_responses) responses[[id]] else responses[[id]][resp_rows],
                           resp_time),
    na.action = omitted_rows(row.names(responses), resp_rows, na.action, nrow(responses)),
    columns = c(id = id, time = time),
    dropped = c(
      "responses with missing values" = n_resp - n_resp_ok,
      "visits with missing values" = n_visit - n_visit_ok,
      "responses of subjects without visits" = unmatched[["responses"]],
      "visits of subjects without responses" = unmatched[["visits"]]
    )
  )
}

# The rows of the complete visits of subjects with a complete response, in
# table order (`resp_ok`, `visit_ok`: complete rows, empty when all are).
# Positive integer ids in a range not much wider than the tables are
# looked up by tabulate(), the rest by hashing. Where every visit's id has
# a response (the usual case, told from the two tables' counts per id) the
# rows are 1..n, without a lookup and a mask over the visits.
visits_with_responses <- function(resp_id, resp_ok, visit_id, visit_ok) {
  if (length(resp_ok)) resp_id <- resp_id[resp_ok]
  plain <- function(x) is.integer(x) && !is.object(x)
  top <- 4 * (length(resp_id) + length(visit_id)) + 1024
  known <- if (plain(resp_id) && plain(visit_id) && min(resp_id) >= 1L &&
               min(visit_id) >= 1L && max(visit_id) <= top) {
    bins <- max(visit_id)
    seen <- tabulate(resp_id, bins)
    if (!length(visit_ok) && !any(seen == 0L & tabulate(visit_id, bins) > 0L))
      return(seq_along(visit_id))
    seen[visit_id] > 0L
  } else visit_id %in% resp_id
  which(if (length(visit_ok)) known & visit_ok else known)
}

# Integer keys of the subject ids for the compiled pass: plain integer ids
# are their own keys; others (numbers, text, factors, ids of two types) are
# numbered by their first appearance among the responses, and a visit whose
# id no response has gets NA.
id_keys <- function(resp_id, visit_id) {
  plain <- function(x) is.integer(x) && !is.object(x)
  if (plain(resp_id) && plain(visit_id)) return(list(responses = resp_id, visits = visit_id))
  known <- unique(resp_id)
  list(responses = match(resp_id, known), visits = match(visit_id, known))
}

# Responses and visits of one study span about the same times; when the
# later of the two tables' last times is more than 20 times the other, one
# table is most likely in another unit (days against years, say).
warn_async_units <- function(resp_time, visit_time) {
  ends <- c(max(resp_time), max(visit_time))
  if (min(ends) >= 0 && max(ends) > 20 * min(ends))
    warning(sprintf(paste0("the last response time (%s) and the last visit time (%s) differ ",
                           "%s-fold: are both tables' times in the same unit?"),
                    format(ends[1], digits = 4), format(ends[2], digits = 4),
                    if (min(ends) > 0) format(max(ends) / min(ends), digits = 3) else "many"),
            call. = FALSE)
}

# Measurements of a subject missing from the other table cannot be paired;
# they are left out with a warning that counts them.
warn_unmatched <- function(resp_ids, visit_ids) {
  counts <- c(responses = length(resp_ids), visits = length(visit_ids))
  parts <- c(
    if (counts[["responses"]])
      sprintf("%d response%s of %d subject%s without complete visits", counts[["responses"]],
              plural(counts[["responses"]]), length(unique(resp_ids)),
              plural(length(unique(resp_ids)))),
    if (counts[["visits"]])
      sprintf("%d visit%s of %d subject%s without complete responses", counts[["visits"]],
              plural(counts[["visits"]]), length(unique(visit_ids)),
              plural(length(unique(visit_ids)))))
  if (length(parts))
    warning(paste(parts, collapse = " and "), " contribute nothing", call. = FALSE)
  counts
}

plural <- function(n) if (n == 1) "" else "s"

# ---------------------------------------------------------------------------
# Constant coefficients

# Pairs inside the kernel's window, their weights K_h(lag), the sums per
# visit and the solve. n counts the subjects with a pair of non-zero weight:
# the others add nothing to the estimating equation or its variance.
constant_coefficients <- function(rec, kern, fam, control) {
  sums <- kernel_sums(rec, kern)
  if (sums$n_pairs == 0)
    stop(sprintf(paste0("no response has a visit of its subject inside the kernel window ",
                        "(lags in [%s, %s]%s); choose a larger 'bandwidth'"),
                 format(kernel_window(kern)[1]), format(kernel_window(kern)[2]),
                 if (kern$one_sided) ", visits strictly before the response" else ""),
         call. = FALSE)
  if (sums$n_used < nrow(rec$cov_design))
    rec$cov_design <- drop_unweighted_aliases(rec$cov_design, sums)
  has_pair <- sums$subject_pairs > 0L
  sol <- solve_estimating_equation(rec, sums, fam, control, has_pair)
  failure <- report_solver(sol$code, empty = FALSE, control)
  few_subjects(effective_subjects(sums$subject_weight))
  fitted_extremes(rec, sums, fam, sol$beta)
  var <- trusted_variance(sol$var, sum(has_pair), length(sol$beta),
                          held = exact_fit(rec, sums$exact_value))
  list(coefficients = sol$beta, var = var, scores = sol$scores, bread = sol$bread,
       n = sum(has_pair), npairs = sums$n_pairs,
       dropped = c(rec$dropped, "subjects without pairs" = rec$n_subject - sum(has_pair)),
       iterations = sol$iterations, converged = sol$code == 0L, failure = failure)
}

# The sums per visit of the pairs inside the kernel's window with weights
# K_h(lag) (times the response's weight), formed without the list of pairs:
# those of kernel_pairs() to the bit, with per subject the total weight of
# its pairs of non-zero weight and their number, the number of such pairs,
# the visits any pair weights (`n_used`) and the one value of every paired
# response (`exact_value`, NA when they differ).
kernel_sums <- function(rec, kern) {
  h <- kern$bandwidth
  window <- kernel_window(kern) / h
  async_kernel_sums_cpp(rec$resp_group, rec$resp_time, rec$y,
                        if (is.null(rec$resp_weight)) numeric() else rec$resp_weight,
                        rec$visit_time, rec$cov_start, rec$cov_end, kern$name, h,
                        kern$one_sided, window[1], window[2])
}

# The pairs inside the kernel's window (0-based response j, visit k), their
# weights K_h(lag) and the sums of weights and weighted responses per visit.
kernel_pairs <- function(rec, kern) {
  h <- kern$bandwidth
  window <- kernel_window(kern) / h
  pairs <- async_pairs_cpp(rec$resp_group, rec$resp_time, rec$visit_time, rec$cov_start,
                           rec$cov_end, h, window[1], window[2])
  # The routine hands back scaled lags z; K_h(lag) = K(z) / h, times the
  # response's own weight when the fit has weights.
  weight <- kernel_weight(kern, pairs$z, h = 1) / h
  if (!is.null(rec$resp_weight)) weight <- weight * rec$resp_weight[pairs$j + 1L]
  list(j = pairs$j, k = pairs$k, weight = weight,
       sums = async_pair_accum_cpp(pairs$j, pairs$k, weight, rec$y, nrow(rec$cov_design)))
}

# Visits no response pairs with carry no weight, as rows of weight 0 in the
# glm of the pairs. A column that varies only there (a factor level seen at
# such a visit alone) cannot be estimated: it is left out and reported NA,
# as glm reports it, instead of making the whole solve singular. The solver
# skips the same rows (omega and c both exactly 0).
drop_unweighted_aliases <- function(X, sums) {
  used <- is.na(sums$omega) | sums$omega != 0 | is.na(sums$c) | sums$c != 0
  # With every visit weighted, the design's own check (the same rule on the
  # same rows) has settled it.
  if (all(used)) return(X)
  X[, !aliased_columns(X[used, , drop = FALSE]), drop = FALSE]
}

# ---------------------------------------------------------------------------
# Time-varying coefficients

# One pass over the responses and visits per time: the response-side and
# visit-side weights, their products summed by subject (group form), the
# solve on the same design and subject numbering.
varying_coefficients <- function(rec, kern, fam, at, control) {
  terms <- colnames(rec$cov_design)
  p <- length(terms)
  times <- format(at)
  est <- se <- matrix(NA_real_, length(at), p, dimnames = list(times, terms))
  var <- array(NA_real_, c(p, p, length(at)), dimnames = list(terms, terms, times))
  code <- iterations <- integer(length(at))
  empty <- logical(length(at))
  untrusted <- character(length(at))
  # Every time in one compiled call: the weights, the group sums, the solve
  # and its sandwich, on the design transposed once; with a kernel of finite
  # support each time reads only the observations in its window. R reads
  # the pieces per time.
  fit <- async_varying_cpp(t(rec$cov_design), rec$visit_group, rec$visit_time,
                           rec$resp_group, rec$resp_time, rec$y,
                           if (is.null(rec$resp_weight)) numeric() else rec$resp_weight,
                           rec$n_subject, kern$name, kern$bandwidth, at, fam$link,
                           control$max_iter, control$tol,
                           match("(Intercept)", terms, nomatch = 0L) - 1L, fam$link != 0L,
                           integer(), integer())
  effective <- fit$effective
  # The subjects' estimating-function rows at each time, laid out as var is
  # (taken out of `fit`, so that naming them copies nothing).
  scores <- fit$U
  fit$U <- NULL
  dimnames(scores) <- list(as.character(rec$ids), terms, times)
  for (i in seq_along(at)) {
    # The compiled call has formed the sandwich where the estimate is finite
    # and the derivative invertible; the other times take the R route, whose
    # warnings say what went wrong.
    sol <- if (fit$sandwiched[i])
      list(beta = stats::setNames(fit$beta[, i], terms),
           var = matrix(fit$var[, , i], p, p, dimnames = list(terms, terms)),
           code = fit$convergence[i], iterations = min(fit$iter[i], control$max_iter))
    else {
      U <- scores[, , i, drop = FALSE]
      dim(U) <- dim(U)[1:2]
      dimnames(U) <- NULL
      sandwich_solution(fit$beta[, i], matrix(fit$bread[, , i], p, p), crossprod(U),
                        nrow(U), fit$convergence[i], fit$iter[i], terms, control)
    }
    if (effective[i] > 0 && fam$link != 0L)
      fitted_extremes(rec, list(omega = fit$omega[, i]), fam, sol$beta,
                      sprintf(" at t = %s", format(at[i])))
    why <- variance_problem(sol$var, fit$n_weighted[i], p,
                            held = exact_fit(rec, fit$exact_value[i]))
    if (!is.null(why)) {
      untrusted[i] <- why
      sol$var[] <- NA_real_
    }
    est[i, ] <- sol$beta
    var[, , i] <- sol$var
    se[i, ] <- sqrt(diag(sol$var))
    code[i] <- sol$code
    iterations[i] <- sol$iterations
    empty[i] <- fit$omega_total[i] == 0
  }
  if (all(empty))
    stop("no response and visit of a subject are both within the kernel window of any ",
         "time in 'at'; choose a larger 'bandwidth' or times inside the follow-up",
         call. = FALSE)
  failure <- report_solver(code, empty, control, at)
  few <- !empty & effective < 10
  if (any(few))
    few_subjects(effective[few], sprintf(" at t = %s", paste(format(at[few]), collapse = ", ")))
  for (why in unique(untrusted[nzchar(untrusted)]))
    warning(sprintf("%s at t = %s; standard errors are NA there", why,
                    paste(format(at[untrusted == why]), collapse = ", ")), call. = FALSE)
  responses_of <- tabulate(one_based(rec$resp_group), rec$n_subject)
  visits_of <- tabulate(one_based(rec$visit_group), rec$n_subject)
  list(coefficients = est, se = se, var = var, scores = scores, at = at,
       n = rec$n_subject, npairs = sum(as.numeric(responses_of) * visits_of),
       dropped = rec$dropped,
       iterations = max(iterations), converged = all(code == 0L), failure = failure)
}

# A response that takes one value in every pair is fitted exactly: every
# residual is zero, and so is the sandwich (or rounding is all it holds).
# `value` is that one value of the responses that carry weight, or NA.
exact_fit <- function(rec, value) {
  if (!is.na(value))
    sprintf("response '%s' takes the one value %s in every pair: the fit is exact",
            rec$response, format(value))
}

# glm's warnings for fitted means at the edge of the family's range, at the
# visits that carry weight: the covariates separate a binomial response, or
# a log-linear rate runs to zero. The estimate then runs off as far as the
# iterations allow.
fitted_extremes <- function(rec, sums, fam, beta, where = "") {
  if (fam$link == 0L || anyNA(beta)) return(invisible())
  used <- which(sums$omega != 0)
  mu <- fam$family$linkinv(drop(rec$cov_design[used, , drop = FALSE] %*% beta))
  eps <- 10 * .Machine$double.eps
  if (fam$link == 2L && any(mu < eps | mu > 1 - eps))
    warning(sprintf(paste0("fitted probabilities numerically 0 or 1 occurred%s: the ",
                           "covariates separate the responses, and the estimates run off"),
                    where), call. = FALSE)
  if (fam$link == 1L && any(mu < eps))
    warning(sprintf("fitted rates numerically 0 occurred%s", where), call. = FALSE)
  invisible()
}

# ---------------------------------------------------------------------------
# The solve and its sandwich

# Solves U(beta) = 0 from the per-visit sums and forms the sandwich
# B^-1 (U'U) B^-1 from the solver's bread B and per-subject rows U, keeping
# the rows of the subjects in `counted`. `bread` is stored as n B^-1 with
# n = nrow(scores), the scaling of sandwich::bread(), so that
# sandwich::sandwich(fit) is vcov(fit).
solve_estimating_equation <- function(rec, sums, fam, control, counted) {
  terms <- colnames(rec$cov_design)
  sol <- async_solve_cpp(rec$cov_design, rec$visit_group, sums$omega, sums$c,
                         rec$n_subject, fam$link, control$max_iter, control$tol,
                         null_start(terms, sums, fam$family))
  scores <- sol$U[counted, , drop = FALSE]
  dimnames(scores) <- list(as.character(rec$ids[counted]), terms)
  c(sandwich_solution(drop(sol$beta), sol$bread, crossprod(scores), nrow(scores),
                      sol$convergence, sol$iter, terms, control),
    list(scores = scores))
}

# The solver's estimate with its sandwich, from the bread, the meat (the
# cross-product of the n subjects' rows) and n.
sandwich_solution <- function(beta, bread, meat, n, code, iter, terms, control) {
  beta <- stats::setNames(beta, terms)
  dimnames(bread) <- list(terms, terms)
  B_inv <- if (all(is.finite(beta))) invert_or_na(bread, "derivative of the estimating equation")
           else matrix(NA_real_, length(terms), length(terms), dimnames = list(terms, terms))
  list(beta = beta, var = sandwich_var(B_inv, meat), bread = n * B_inv, code = code,
       iterations = min(iter, control$max_iter))
}

# Newton steps are undamped, so they start where glm's would: the intercept
# at the link of the weighted mean response, the slopes at zero. From zero a
# log link with large counts would overshoot by the mean response.
null_start <- function(terms, sums, family) {
  start <- numeric(length(terms))
  intercept <- match("(Intercept)", terms)
  level <- family$linkfun(sum(sums$c) / sum(sums$omega))
  if (!is.na(intercept) && is.finite(level)) start[intercept] <- level
  start
}

# Failed and unfinished solves are warnings, never errors: 1 = the system was
# singular or a step not finite (coefficients NA), 2 = max_iter reached.
# `empty` marks solves that had no weighted pair at all.
report_solver <- function(code, empty, control, at = NULL) {
  where <- function(which)
    if (is.null(at)) "" else sprintf(" at t = %s", paste(format(at[which]), collapse = ", "))
  messages <- c(
    if (any(empty))
      sprintf("no pair carries weight%s; coefficients are NA there (choose a larger 'bandwidth')",
              where(empty)),
    if (any(code == 1L & !empty))
      sprintf(paste0("the estimating equation could not be solved%s (singular ",
                     "derivative or a step that is not finite: too little weight?); ",
                     "coefficients are NA"), where(code == 1L & !empty)),
    if (any(code == 2L))
      sprintf("Newton steps did not converge in max_iter = %d iterations%s",
              control$max_iter, where(code == 2L)))
  for (m in messages) warning(m, call. = FALSE)
  if (length(messages)) paste(messages, collapse = "; ")
}
