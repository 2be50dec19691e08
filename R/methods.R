# The fitted-model class shared by every model function.
#
# A "tarvex_fit" is a list; every model function fills the same fields, so
# one set of methods serves them all:
#
#   call, formula, terms, method (a one-line description of the estimator)
#   coefficients  named vector; or, for time-varying coefficients, a matrix
#                 with one row per time in `at` and one column per term
#   var           sandwich variance (p x p; p x p x times when time-varying)
#   se            standard errors (time-varying fits only: times x terms)
#   n             subjects; nevent, nvisit, nresponse, npairs where they apply
#   bandwidth, kernel, one_sided
#   iterations, converged
#   dropped       named counts of what was left out (subjects, visits, ...)
#   exponentiate  TRUE when exp(coef) is a ratio worth printing
#   scores, bread per-subject estimating-function rows and the bread of the
#                 sandwich, where the estimator provides them (sandwich methods)
#   aliased       terms left out of the fit as not estimable (NA estimates)
#   failure       why the fit did not converge, when a reason is known
#   weights       given weights: per kept response (async_glm) or subject
#                 (kee_cox, kee_additive)
#   strata        each kept subject's stratum, a factor (kee_cox, kee_additive)

new_tarvex_fit <- function(fields, class, all_terms = NULL) {
  fields <- flag_overflow(fields)
  if (!is.null(all_terms)) fields <- restore_aliased(fields, all_terms)
  structure(fields, class = c(class, "tarvex_fit"))
}

# Estimates whose squares overflow (responses of 1e300, follow-up times of
# 1e-300 in an additive model) are the exact root of equations that double
# precision cannot follow any further: no variance can be formed from them.
# They are not reported as converged.
flag_overflow <- function(fields) {
  est <- fields$coefficients
  big <- !is.na(est) & !is.finite(est^2)
  if (!any(big)) return(fields)
  why <- sprintf(paste0("estimates as large as %s in magnitude are beyond double precision ",
                        "(their squares overflow); rescale the data"),
                 format(max(abs(est[big])), digits = 3))
  warning(why, call. = FALSE)
  fields$converged <- FALSE
  fields$failure <- paste(c(fields$failure, why), collapse = "; ")
  fields
}

# The fields of a fit over every term of the formula: terms the data cannot
# identify (aliased with earlier ones) were left out of the fit and get NA
# estimates and variances, as coxph and glm report them, and NA columns of
# per-subject rows. The bread covers the fitted terms only, so it is not kept
# then.
restore_aliased <- function(fields, all_terms) {
  est <- fields$coefficients
  fitted <- if (is.matrix(est)) colnames(est) else names(est)
  if (identical(fitted, all_terms)) return(fields)
  at <- match(fitted, all_terms)
  p <- length(all_terms)
  if (is.matrix(est)) {
    widen <- function(m) {
      out <- matrix(NA_real_, nrow(m), p, dimnames = list(rownames(m), all_terms))
      out[, at] <- m
      out
    }
    fields$coefficients <- widen(est)
    fields$se <- widen(fields$se)
    var <- array(NA_real_, c(p, p, dim(fields$var)[3]),
                 dimnames = list(all_terms, all_terms, dimnames(fields$var)[[3]]))
    var[at, at, ] <- fields$var
  } else {
    fields$coefficients <- stats::setNames(rep(NA_real_, p), all_terms)
    fields$coefficients[at] <- est
    var <- matrix(NA_real_, p, p, dimnames = list(all_terms, all_terms))
    var[at, at] <- fields$var
  }
  fields$var <- var
  fields$aliased <- setdiff(all_terms, fitted)
  if (!is.null(fields$scores)) fields$scores <- widen_scores(fields$scores, at, all_terms)
  fields$bread <- NULL
  fields
}

# Per-subject rows (subjects x terms, or subjects x terms x times) over every
# term, NA in the columns of the terms left out.
widen_scores <- function(scores, at, all_terms) {
  d <- dim(scores)
  d[2L] <- length(all_terms)
  names <- dimnames(scores)
  names[[2L]] <- all_terms
  out <- array(NA_real_, d, dimnames = names)
  if (length(d) == 2L) out[, at] <- scores else out[, at, ] <- scores
  out
}

# bread %*% meat %*% t(bread): the variance of a root of an estimating
# equation whose derivative is the inverse of `bread` and whose own variance
# is `meat`.
sandwich_var <- function(bread, meat) {
  v <- bread %*% meat %*% t(bread)
  dimnames(v) <- dimnames(bread)
  v
}

# The inverse of a derivative matrix, or NA with a warning when it is
# singular: a variance we cannot form is reported, not an error.
invert_or_na <- function(M, what) {
  inv <- tryCatch(solve(M), error = function(e) NULL)
  if (is.null(inv)) {
    warning(sprintf("the %s is singular; standard errors are NA", what), call. = FALSE)
    inv <- matrix(NA_real_, nrow(M), ncol(M))
  }
  dimnames(inv) <- dimnames(M)
  inv
}

# ---------------------------------------------------------------------------
# Standard errors only where the sandwich holds

# Why a sandwich variance cannot be trusted, or NULL when it can. It needs
# more independent subjects contributing to the estimating equation than
# parameters estimated (otherwise its meat, a sum of that many outer
# products, is singular, and what comes out is rounding); an estimate that
# no constraint holds (`held`: the reason one does); and it must come out
# finite and positive definite, which is judged on its correlation matrix so
# that no covariate's unit enters. A variance already NA (a singular
# derivative, warned about where it was found) is left alone.
variance_problem <- function(var, units, params, held = NULL) {
  if (all(is.na(var) & !is.nan(var))) return(NULL)
  if (units <= params)
    return(sprintf(paste0("%d subject%s contribute%s to the estimating equation, not more ",
                          "than the %d parameter%s estimated: the sandwich variance needs more"),
                   units, plural(units), if (units == 1) "s" else "", params, plural(params)))
  if (!is.null(held)) return(held)
  if (!all(is.finite(var))) return("the sandwich variance is not finite")
  d <- diag(var)
  if (any(d <= 0))
    return(sprintf(paste0("the sandwich variance of %s is %s (residuals that do not vary, ",
                          "or weights so small that their squares underflow)"),
                   paste0("'", names(d)[d <= 0], "'", collapse = ", "),
                   if (all(d[d <= 0] == 0)) "zero" else "negative"))
  smallest <- min(eigen(var / outer(sqrt(d), sqrt(d)), symmetric = TRUE,
                        only.values = TRUE)$values)
  if (smallest < 1e-10)
    return(sprintf(paste0("the sandwich variance is not positive definite (smallest ",
                          "eigenvalue of its correlation matrix %.2g)"), smallest))
  NULL
}

# Kish's effective number of subjects, (sum w)^2 / sum w^2, of the
# subjects' total kernel weights w (for a hazard model the weights of its
# event terms; for async_glm() those of its pairs): the number of equally
# weighted subjects that would carry as much information. Below 10 the
# estimate and, above all, its sandwich rest on a handful of subjects (a
# small bandwidth, a time of a time-varying fit at the edge of the data):
# a warning says so, and where.
effective_subjects <- function(w) {
  w <- w[!is.na(w) & w != 0]
  if (length(w)) sum(w)^2 / sum(w^2) else 0
}

few_subjects <- function(effective, where = "") {
  if (length(effective) && min(effective) < 10)
    warning(sprintf(paste0("only %s effective subjects (Kish's n of the subjects' kernel ",
                           "weights) carry the estimate%s; estimates and standard errors ",
                           "rest on few subjects (a larger bandwidth brings in more)"),
                    format(min(effective), digits = 2), where), call. = FALSE)
  invisible(effective)
}

# The variance, or NA with a warning that says why.
trusted_variance <- function(var, units, params, held = NULL) {
  why <- variance_problem(var, units, params, held)
  if (is.null(why)) return(var)
  warning(why, "; standard errors are NA", call. = FALSE)
  var[] <- NA_real_
  var
}

is_time_varying <- function(x) is.matrix(x$coefficients)

# A confidence level: one number strictly between 0 and 1.
check_level <- function(level, arg = "level") {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1)
    stop(sprintf("'%s' must be one number between 0 and 1 (0.95 for 95%%); got %s", arg,
                 describe_value(level)), call. = FALSE)
  level
}

# One row per coefficient (per time and term for time-varying fits), with
# broom's column names.
coef_table <- function(x, level = 0.95) {
  est <- x$coefficients
  if (is_time_varying(x)) {
    tab <- data.frame(time = rep(x$at, times = ncol(est)),
                      term = rep(colnames(est), each = nrow(est)),
                      estimate = c(est), std.error = c(x$se))
    tab <- tab[order(tab$time, match(tab$term, colnames(est))), ]
  } else {
    tab <- data.frame(term = names(est), estimate = unname(est),
                      std.error = unname(sqrt(diag(as.matrix(x$var)))))
  }
  q <- stats::qnorm(1 - (1 - level) / 2)
  tab$statistic <- tab$estimate / tab$std.error
  tab$p.value <- 2 * stats::pnorm(-abs(tab$statistic))
  tab$conf.low <- tab$estimate - q * tab$std.error
  tab$conf.high <- tab$estimate + q * tab$std.error
  rownames(tab) <- NULL
  tab
}

# ---------------------------------------------------------------------------
# Accessors

#' Methods for fitted tarvex models
#'
#' Every model function of the package ([kee_cox()], [kee_additive()],
#' [async_glm()], [tarvex()]) returns an object of class `tarvex_fit` (and
#' its own class). These methods extract and display its parts.
#'
#' Standard errors come from the sandwich variance of each estimator, with
#' subjects as the independent units; `nobs()` is the number of subjects.
#' For time-varying coefficients (`async_glm(at = )`), `coef()` is a matrix
#' with one row per time, `vcov()` an array of one matrix per time, and
#' `confint()` and `tidy()` have one row per time and term.
#'
#' `glance()` has the same typed columns for every fit of a class, `NA`
#' where a value does not apply: `nobs` (subjects), the counts (`nevent`,
#' `nvisit`; for [async_glm()] `nresponse`, `nvisit`, `npairs`),
#' `bandwidth`, `kernel`, for [tarvex()] `r`, `df`, `logLik`, `AIC`, `BIC`
#' (see [logLik()][logLik.tarvex_fit]), for [async_glm()] `family` and
#' `link`, then a Wald test of all estimated coefficients but an intercept
#' (`statistic.wald`, `df.wald`, `p.value.wald`; `NA` for time-varying
#' fits), `iterations` (`NA` where the fit does not count them) and
#' `converged`. `plot(exponentiate = TRUE)` draws hazard, rate or odds
#' ratios on a log axis.
#'
#' Further methods: [predict()][predict.tarvex_fit],
#' [residuals()][residuals.tarvex_fit], [model.frame()][model.frame.tarvex_fit],
#' [anova()][logLik.tarvex_fit], and for the hazard models
#' [survfit()][survfit.tarvex_fit] and [baseline_hazard()].
#'
#' **Standard errors only where the sandwich holds.** The variance is `NA`,
#' with a warning that says why, when no more subjects contribute to the
#' estimating equation than parameters are estimated (subjects with an event
#' term of non-zero weight for [kee_cox()]; subjects with a weighted pair for
#' [async_glm()]; all subjects, against \eqn{\beta} and \eqn{\gamma}, for
#' [tarvex()]), when a constraint holds the estimate ([tarvex()] on the edge
#' of the link's domain), when the response is the same in every pair (an
#' exact fit), and when the sandwich comes out not finite or not positive
#' definite (judged on its correlation matrix). Estimates whose squares
#' overflow are reported as not converged.
#'
#' **Units.** The hazard models fit on standardised design columns (centred
#' at their mean over the visits, divided by their standard deviation unless
#' they take only the values 0 and 1) and report everything in the units of
#' the data; the centres and scales, named by the fitted columns, are the
#' fit's `centring` (`list(centre = , scale = )`).
#'
#' **Slips that are warned about.** A fit still runs, with a warning, when
#' \itemize{
#'   \item more than half of the visits lie after their subject's follow-up
#'   time, or every visit lies within the first 2% of the median follow-up
#'   time while the visits are not all at one time: the visit times and the
#'   follow-up times look like different units (days and years);
#'   for [async_glm()], when the last response time and the last visit time
#'   differ more than 20-fold;
#'   \item rows of `visits` (or `responses`) repeat an earlier row in id,
#'   time and every value the fit reads: each counts on its own;
#'   \item fewer than 10 effective subjects carry the estimate (at a time of
#'   a time-varying fit): Kish's effective number \eqn{(\sum w_i)^2 / \sum
#'   w_i^2} of the subjects' total kernel weights \eqn{w_i} (their event
#'   terms' weights in a hazard model, their pairs' weights in
#'   [async_glm()]).
#' }
#' A character covariate with more than 50 distinct values (a numeric column
#' read as text) and a factor with one level among the kept visits are
#' errors that name the column.
#'
#' @param object,x A fitted model (`tarvex_fit`).
#' @param parm Coefficients to include: names or positions (default all).
#' @param level,conf.level Confidence level of the Wald intervals.
#' @param conf.int Add the columns `conf.low` and `conf.high`?
#' @param exponentiate Report `exp()` of estimates and interval limits (hazard,
#'   rate or odds ratios)?
#' @param vcov For `summary()`, `confint()`, `tidy()` and `glance()`: `NULL`
#'   for the fit's sandwich variance, or a variance to take the standard
#'   errors, tests and intervals from: a matrix shaped as `vcov(fit)` (an
#'   array of one matrix per time for time-varying coefficients; named rows
#'   and columns are matched to the fit's terms), or a function of the fit that
#'   returns one, such as [sandwich::vcovBS()] (see
#'   [vcovBS()][vcovBS.tarvex_fit]) for the subject bootstrap. A function is
#'   called with the fit alone, from the caller's environment, where the
#'   bootstrap finds the fit's data.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return `coef()`: the estimates; `vcov()`: their variance;
#'   `confint()`: a matrix of interval limits; `nobs()`: the number of
#'   subjects; `summary()`: an object with the coefficient table;
#'   `tidy()`: a data frame with columns `term`, `estimate`, `std.error`,
#'   `statistic`, `p.value` (and `conf.low`, `conf.high`; `time` first for
#'   time-varying fits); `glance()`: a one-row data frame (see Details);
#'   `augment()`: `newdata` (or the fit's visits) with the columns `.fitted`
#'   and `.se.fit`; `plot()`: the fit, invisibly.
#' @examples
#' fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' coef(fit)
#' confint(fit)
#' summary(fit)
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' augment(fit, newdata = data.frame(biomarker = c(-1, 1), sex = 0))
#' plot(fit, exponentiate = TRUE)
#' @name tarvex_fit
NULL

#' @rdname tarvex_fit
#' @export
coef.tarvex_fit <- function(object, ...) object$coefficients

#' @rdname tarvex_fit
#' @export
vcov.tarvex_fit <- function(object, ...) object$var

#' @rdname tarvex_fit
#' @export
nobs.tarvex_fit <- function(object, ...) object$n

#' @rdname tarvex_fit
#' @export
confint.tarvex_fit <- function(object, parm, level = 0.95, vcov = NULL, ...) {
  check_level(level)
  object <- with_vcov(object, vcov, parent.frame())
  tab <- coef_table(object, level)
  labels <- if (is_time_varying(object)) sprintf("%s (t = %s)", tab$term, format(tab$time))
            else tab$term
  ci <- cbind(tab$conf.low, tab$conf.high)
  a <- (1 - level) / 2
  dimnames(ci) <- list(labels, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                            scientific = FALSE, digits = 3), "%"))
  if (!missing(parm)) {
    terms <- unique(tab$term)
    known <- if (is.numeric(parm)) parm %in% seq_along(terms) else parm %in% terms
    if (!length(parm) || !all(known))
      stop(sprintf("'parm' must name terms of the fit (or give their positions, 1 to %d); got %s",
                   length(terms), if (length(parm)) describe_value(parm[!known][1])
                                  else "none"), call. = FALSE)
    if (is.numeric(parm)) parm <- terms[parm]
    ci <- ci[tab$term %in% parm, , drop = FALSE]
  }
  ci
}

# ---------------------------------------------------------------------------
# Printing

# The lines above the coefficients: the estimator and its kernel.
fit_header <- function(x) {
  cat("Call:\n")
  print(x$call)
  cat("\n", x$method, "\n", sep = "")
  if (!is.null(x$kernel))
    cat(sprintf("Kernel: %s (%s), bandwidth %s\n", x$kernel,
                if (isTRUE(x$one_sided)) "one-sided" else "two-sided",
                format(x$bandwidth, digits = 4)))
  if (!is.null(x$cv))
    cat(sprintf(paste0("Bandwidth from %d-fold cross-validation over %d values: the ",
                       "narrowest at or above the median lag to a visit; smallest loss ",
                       "at %s\n"),
                x$cv$folds, nrow(x$cv$table), format(x$cv$h_min, digits = 4)))
  cat("\n")
}

# The lines below: counts, what was dropped, convergence.
fit_footer <- function(x) {
  counts <- c(subjects = x$n, visits = x$nvisit, responses = x$nresponse,
              pairs = x$npairs, events = x$nevent)
  cat(sprintf("n = %s\n", paste(format(counts, big.mark = ",", trim = TRUE), names(counts),
                                collapse = ", ")))
  if (!is.null(x$strata))
    cat(sprintf("Strata: %d (%s)\n", nlevels(x$strata),
                paste(sprintf("%s: %d", levels(x$strata), tabulate(x$strata, nlevels(x$strata))),
                      collapse = ", ")))
  if (!is.null(x$weights))
    cat(sprintf("Weights: %s weights from %s to %s\n",
                if (inherits(x, "async_glm")) "response" else "subject",
                format(min(x$weights), digits = 4), format(max(x$weights), digits = 4)))
  dropped <- x$dropped[x$dropped > 0]
  if (length(dropped)) {
    what <- ifelse(dropped == 1, sub("^(\\w+)s ", "\\1 ", names(dropped)), names(dropped))
    cat(sprintf("Dropped: %s\n", paste(format(dropped, big.mark = ",", trim = TRUE), what,
                                       collapse = "; ")))
  }
  if (length(x$aliased))
    cat(sprintf("Not estimable (aliased with other terms): %s\n",
                paste(x$aliased, collapse = ", ")))
  if (!is.null(x$converged)) {
    if (isTRUE(x$converged)) {
      if (!is.null(x$iterations) && x$iterations > 0)
        cat(sprintf("Converged in %d iteration%s\n", x$iterations,
                    if (x$iterations == 1) "" else "s"))
    } else if (!is.null(x$failure)) {
      cat(sprintf("NOT CONVERGED: %s\n", x$failure))
    } else {
      cat(sprintf("NOT CONVERGED%s\n", if (!is.null(x$iterations))
        sprintf(" after %d iterations", x$iterations) else ""))
    }
  }
  invisible(x)
}

# The coefficient matrix printed by print() (coxph's columns).
print_coefficients <- function(x, digits) {
  tab <- coef_table(x)
  if (is_time_varying(x)) {
    shown <- sprintf("%s (%s)", format(tab$estimate, digits = digits),
                     format(tab$std.error, digits = digits))
    wide <- matrix(shown, ncol = ncol(x$coefficients), byrow = TRUE,
                   dimnames = list(format(x$at, digits = digits),
                                   colnames(x$coefficients)))
    cat("Time-varying coefficients, estimate (standard error):\n")
    print(noquote(wide), right = TRUE)
  } else {
    mat <- cbind(coef = tab$estimate)
    if (isTRUE(x$exponentiate)) mat <- cbind(mat, "exp(coef)" = exp(tab$estimate))
    mat <- cbind(mat, "se(coef)" = tab$std.error, z = tab$statistic, p = tab$p.value)
    rownames(mat) <- tab$term
    stats::printCoefmat(mat, digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                        signif.stars = FALSE)
  }
  cat("\n")
}

#' @rdname tarvex_fit
#' @export
print.tarvex_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x)
  print_coefficients(x, digits)
  fit_footer(x)
  invisible(x)
}

#' @rdname tarvex_fit
#' @export
summary.tarvex_fit <- function(object, level = 0.95, vcov = NULL, ...) {
  check_level(level)
  object <- with_vcov(object, vcov, parent.frame())
  structure(list(fit = object, table = coef_table(object, level), level = level),
            class = "summary.tarvex_fit")
}

#' @export
print.summary.tarvex_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  fit_header(x$fit)
  tab <- x$table
  pct <- format(100 * x$level, digits = 3)
  mat <- cbind(Estimate = tab$estimate, "Std. Error" = tab$std.error,
               "z value" = tab$statistic, "Pr(>|z|)" = tab$p.value)
  rownames(mat) <- if (is.null(tab$time)) tab$term else
    sprintf("%s (t = %s)", tab$term, format(tab$time, digits = digits))
  stats::printCoefmat(mat, digits = digits, P.values = TRUE, has.Pvalue = TRUE)
  if (isTRUE(x$fit$vcov_given)) cat("Standard errors from the variance given as 'vcov'\n")
  ci <- cbind(tab$conf.low, tab$conf.high)
  dimnames(ci) <- list(rownames(mat), paste0(c("lower .", "upper ."), pct))
  if (isTRUE(x$fit$exponentiate)) {
    ci <- cbind("exp(coef)" = exp(tab$estimate), exp(ci))
    cat("\nRatios (exp) with", paste0(pct, "%"), "confidence limits:\n")
  } else {
    cat("\n", pct, "% confidence limits:\n", sep = "")
  }
  print(signif(ci, digits))
  cat("\n")
  fit_footer(x$fit)
  invisible(x)
}

# ---------------------------------------------------------------------------
# Plot

#' @rdname tarvex_fit
#' @param terms Terms to draw (default all).
#' @param which `"coefficients"` (estimates with intervals) or `"cv"` (the
#'   cross-validated loss against the bandwidth, for a fit with `bandwidth =
#'   "cv"`).
#' @export
plot.tarvex_fit <- function(x, terms = NULL, level = 0.95,
                            which = c("coefficients", "cv"), exponentiate = FALSE, ...) {
  which <- check_choice(which, c("coefficients", "cv"), "which")
  if (which == "cv") return(plot_fit_cv(x, ...))
  check_level(level)
  check_flag(exponentiate, "exponentiate")
  tab <- coef_table(x, level)
  if (!is.null(terms)) {
    if (!is.character(terms) || !length(terms))
      stop(sprintf("'terms' must name one or more terms of the fit; got %s",
                   describe_value(terms)), call. = FALSE)
    unknown <- setdiff(terms, tab$term)
    if (length(unknown))
      stop(sprintf("'terms' has %s, not a term of the fit", paste0("'", unknown, "'",
                                                                  collapse = ", ")),
           call. = FALSE)
    tab <- tab[tab$term %in% terms, ]
  }
  # Terms without a finite estimate (aliased, or NA at every time) have
  # nothing to draw.
  drawn <- unique(tab$term[is.finite(tab$estimate)])
  if (!length(drawn))
    stop("no term of the fit has a finite estimate to plot", call. = FALSE)
  if (length(drawn) < length(unique(tab$term)))
    warning(sprintf("%s ha%s no finite estimate and %s not drawn",
                    paste0("'", setdiff(unique(tab$term), drawn), "'", collapse = ", "),
                    if (length(setdiff(unique(tab$term), drawn)) == 1) "s" else "ve",
                    if (length(setdiff(unique(tab$term), drawn)) == 1) "is" else "are"),
            call. = FALSE)
  tab <- tab[tab$term %in% drawn, ]
  if (is_time_varying(x)) plot_time_varying(tab, level, exponentiate, ...)
  else plot_estimates(tab, level, exponentiate, ratio_name(x), ...)
  invisible(x)
}

# The cross-validation curve of a fit whose bandwidth was chosen by it.
plot_fit_cv <- function(x, ...) {
  if (is.null(x$cv))
    stop("this fit used a fixed bandwidth; there is no cross-validation to plot",
         call. = FALSE)
  plot(x$cv, ...)
  invisible(x)
}

# What exp(coef) of a fit is called on an axis.
ratio_name <- function(x) {
  if (inherits(x, "async_glm"))
    return(switch(x$family$family, poisson = "rate ratio", binomial = "odds ratio",
                  "exp(estimate)"))
  if (has_constant_ratio(x)) "hazard ratio" else "exp(estimate)"
}

# graphics::plot() with settings (labels, limits) that the caller's `...`
# may override, as they can in plot() itself.
plot_with_defaults <- function(x, y, defaults, ...) {
  dots <- list(...)
  do.call(graphics::plot, c(list(x, y), defaults[setdiff(names(defaults), names(dots))],
                            dots))
}

# Estimates with their intervals, one line per term, the left margin wide
# enough for the longest term label; ratios exp() on a log axis.
plot_estimates <- function(tab, level, exponentiate, ratio, ...) {
  k <- nrow(tab)
  est <- tab[c("estimate", "conf.low", "conf.high")]
  if (exponentiate) est[] <- lapply(est, exp)
  old <- graphics::par(mar = label_margin(tab$term))
  on.exit(graphics::par(old))
  plot_with_defaults(est$estimate, k:1, list(
    xlim = range(est$conf.low, est$conf.high, if (exponentiate) 1 else 0, finite = TRUE),
    ylim = c(0.5, k + 0.5), yaxt = "n", pch = 19, ylab = "", log = if (exponentiate) "x" else "",
    xlab = sprintf("%s with %g%% interval", if (exponentiate) ratio else "estimate",
                   100 * level)), ...)
  graphics::segments(est$conf.low, k:1, est$conf.high, k:1)
  graphics::abline(v = if (exponentiate) 1 else 0, lty = 3)
  graphics::axis(2, at = k:1, labels = tab$term, las = 1)
}

# Margins (lines) whose left side holds the widest of `labels` written
# horizontally on the axis, plus the tick marks and a line of space.
label_margin <- function(labels) {
  mar <- graphics::par("mar")
  width <- max(graphics::strwidth(labels, units = "inches", cex = graphics::par("cex.axis")))
  mar[2L] <- max(mar[2L], width / graphics::par("csi") + 1.5)
  mar
}

# One panel per term: the estimate against time with a shaded pointwise band
# (exp() of both on a log axis).
plot_time_varying <- function(tab, level, exponentiate = FALSE, ylim = NULL, xlab = "time",
                              ylab = NULL, ...) {
  if (exponentiate) tab[c("estimate", "conf.low", "conf.high")] <-
      lapply(tab[c("estimate", "conf.low", "conf.high")], exp)
  terms <- unique(tab$term)
  if (length(terms) > 1L) {
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(terms)))
    on.exit(graphics::par(old))
  }
  for (term in terms) {
    d <- tab[tab$term == term, ]
    graphics::plot(d$time, d$estimate, type = "n",
                   ylim = if (is.null(ylim)) range(d$estimate, d$conf.low, d$conf.high,
                                                   finite = TRUE)
                          else ylim,
                   log = if (exponentiate) "y" else "",
                   xlab = xlab, ylab = if (!is.null(ylab)) ylab
                                       else sprintf("%s of %s", if (exponentiate)
                                         "exp(coefficient)" else "coefficient", term), ...)
    graphics::polygon(c(d$time, rev(d$time)), c(d$conf.low, rev(d$conf.high)),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(d$time, d$estimate, lwd = 2)
    graphics::abline(h = if (exponentiate) 1 else 0, lty = 3, col = "grey50")
  }
}

# ---------------------------------------------------------------------------
# generics: tidy() and glance()

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @rdname tarvex_fit
#' @export
tidy.tarvex_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                            exponentiate = FALSE, vcov = NULL, ...) {
  x <- with_vcov(x, vcov, parent.frame())
  check_flag(conf.int, "conf.int")
  check_flag(exponentiate, "exponentiate")
  check_level(conf.level, "conf.level")
  tab <- coef_table(x, conf.level)
  if (exponentiate) {
    tab$estimate <- exp(tab$estimate)
    tab$conf.low <- exp(tab$conf.low)
    tab$conf.high <- exp(tab$conf.high)
  }
  if (!conf.int) tab$conf.low <- tab$conf.high <- NULL
  tab
}

#' @rdname tarvex_fit
#' @export
glance.tarvex_fit <- function(x, vcov = NULL, ...) {
  fit_summary(with_vcov(x, vcov, parent.frame()))
}

# glance(): a fixed set of typed columns per class, NA where a value does not
# apply (the interior-point fit counts its Newton steps, SLSQP does not), and
# a Wald test of all estimated coefficients (NA for time-varying fits).
fit_summary <- function(x) {
  int <- function(v) if (is.null(v)) NA_integer_ else as.integer(v)
  wald <- if (is_time_varying(x)) {
    data.frame(Df = NA_integer_, Chisq = NA_real_, "Pr(>Chisq)" = NA_real_,
               check.names = FALSE)
  } else {
    keep <- !is.na(x$coefficients)
    if (!is_hazard_fit(x)) keep <- keep & names(x$coefficients) != "(Intercept)"
    wald_test(x$coefficients[keep], x$var[keep, keep, drop = FALSE])
  }
  counts <- if (is_hazard_fit(x))
    list(nobs = int(x$n), nevent = int(x$nevent), nvisit = int(x$nvisit))
  else list(nobs = int(x$n), nresponse = int(x$nresponse), nvisit = int(x$nvisit),
            npairs = int(x$npairs))
  model <- switch(class(x)[1],
    tarvex = {
      ll <- logLik(x)
      list(r = x$r, df = int(attr(ll, "df")), logLik = x$logLik,
           AIC = stats::AIC(ll), BIC = stats::BIC(ll))
    },
    async_glm = list(family = x$family$family, link = x$family$link),
    list())
  out <- c(counts, list(bandwidth = as.numeric(x$bandwidth), kernel = x$kernel), model,
           list(statistic.wald = wald$Chisq, df.wald = wald$Df,
                p.value.wald = wald[["Pr(>Chisq)"]],
                iterations = int(x$iterations), converged = isTRUE(x$converged)))
  as.data.frame(out, stringsAsFactors = FALSE)
}

#' @importFrom generics augment
#' @export
generics::augment

#' @rdname tarvex_fit
#' @param newdata For `augment()`: a data frame of covariate values (as for
#'   [predict()][predict.tarvex_fit]); `NULL` for the visits the fit used
#'   ([model.frame()][model.frame.tarvex_fit]).
#' @param type.predict The `type` of [predict()][predict.tarvex_fit].
#' @param se_fit Add the column `.se.fit`?
#' @export
augment.tarvex_fit <- function(x, newdata = NULL, type.predict = NULL, se_fit = TRUE, ...) {
  check_flag(se_fit, "se_fit")
  pred <- predict.tarvex_fit(x, newdata, type = type.predict, se.fit = TRUE)
  if (is.matrix(pred$fit))
    stop(sprintf(paste0("a time-varying fit predicts each row at one of its fitted times: ",
                        "give 'newdata' a column '%s'"), x$columns[["time"]]), call. = FALSE)
  out <- if (is.null(newdata)) x$model else newdata
  out$.fitted <- unname(pred$fit)
  if (se_fit) out$.se.fit <- unname(pred$se.fit)
  out
}

# ---------------------------------------------------------------------------
# sandwich: estfun() and bread() where the estimator has per-subject rows

#' @rawNamespace S3method(sandwich::estfun, tarvex_fit)
estfun.tarvex_fit <- function(x, ...) {
  if (is_time_varying(x))
    stop("a time-varying fit keeps no single matrix of estimating-function rows: ",
         "residuals(fit, type = \"score\") gives one per time", call. = FALSE)
  score_rows(x)
}

#' @rawNamespace S3method(sandwich::bread, tarvex_fit)
bread.tarvex_fit <- function(x, ...) {
  if (is.null(x$bread)) stop("this fit keeps no bread matrix")
  x$bread
}

# ---------------------------------------------------------------------------
# The data and design the fit used

#' The visits and design a fit used
#'
#' `model.frame()` returns the visit-level frame the fit used: one row per
#' visit that entered the fit, in the fit's order (by subject, then visit
#' time), with the covariates of the formula (baseline covariates carried to
#' every visit of the subject), for the hazard models the subject's
#' `Surv(time, status)` first, and the subject and visit time last in the
#' columns `(id)` and `(time)`. `model.matrix()` returns the design of those
#' rows as the fit coded it, one column per coefficient, named as `coef()`
#' names them (the hazard models have no intercept column). Both are in the
#' user's units, whatever centring the fit used inside. The responses of an
#' [async_glm()] fit are measured at other times than the visits and are not
#' in the frame; [residuals()][residuals.tarvex_fit] and `fitted()` give one
#' value per response.
#'
#' @param formula,object A fitted model (`tarvex_fit`).
#' @param ... Not used.
#' @return `model.frame()`: a data frame with the fit's `terms`;
#'   `model.matrix()`: a numeric matrix.
#' @examples
#' fit <- kee_cox(Surv(time, status) ~ biomarker + factor(sex), data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' head(model.frame(fit))
#' head(model.matrix(fit))
#' @name model.frame.tarvex_fit
#' @export
model.frame.tarvex_fit <- function(formula, ...) formula$model

#' @rdname model.frame.tarvex_fit
#' @export
model.matrix.tarvex_fit <- function(object, ...) coded_design(object, object$model)

# ---------------------------------------------------------------------------
# Model comparison: logLik() and Wald tests

#' Log-likelihood and Wald tests of fitted tarvex models
#'
#' **logLik()** exists for [tarvex()] fits only: the kernel-weighted sieve
#' log-likelihood at the estimate, with `df` the number of estimated
#' \eqn{\beta} plus the number of sieve coefficients \eqn{\gamma} and `nobs`
#' the number of subjects, so that [AIC()] and [BIC()] work. It compares
#' links `r` and sieve sizes `df` fitted at one bandwidth, kernel and data;
#' it does not compare bandwidths, since the kernel weights \eqn{K_h =
#' K(\cdot/h)/h} change the scale of the likelihood with \eqn{h}
#' ([cv_bandwidth()] compares bandwidths). [kee_cox()], [kee_additive()] and
#' [async_glm()] solve estimating equations and have no likelihood: for them
#' `logLik()` is an error.
#'
#' **anova()** of one fit gives a Wald chi-square test of each term of the
#' formula, \eqn{\hat\beta_T' V_T^{-1} \hat\beta_T} over the term's
#' estimated columns \eqn{T} (a factor of \eqn{k} levels has \eqn{k - 1}),
#' with \eqn{V} the fit's sandwich variance; an intercept is not tested. A
#' time-varying fit has one test per term and time. **anova()** of several
#' nested fits of one model function on the same data (same subjects and
#' visits, bandwidth, kernel, link or family) tests, for each fit after the
#' first, the terms it adds to the one before by a Wald test in the larger
#' fit. No likelihood-ratio test is offered: none of the estimators is a
#' full likelihood.
#'
#' @param object A fitted model (`tarvex_fit`).
#' @param ... For `anova()`, further fits to compare with `object`.
#' @param vcov For `anova()` of one fit: `NULL` for the sandwich variance, or
#'   a variance to test with, as for [summary()][summary.tarvex_fit] (a
#'   matrix shaped as `vcov(fit)` or a function of the fit, such as
#'   [sandwich::vcovBS()]).
#' @return `logLik()`: an object of class `"logLik"`. `anova()`: a data frame
#'   of class `"anova"` with columns `Df`, `Chisq` and `Pr(>Chisq)` (one row
#'   per term; `time` first for a time-varying fit), or for several fits one
#'   row per fit with its number of estimated coefficients `Coefs`.
#' @examples
#' fit <- tarvex(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'               visits = cohort_visits, bandwidth = 1, df = 4)
#' logLik(fit)
#' AIC(fit, update(fit, df = 6))
#' anova(fit)
#'
#' small <- kee_cox(Surv(time, status) ~ sex, data = cohort_subjects,
#'                  visits = cohort_visits, bandwidth = 0.5)
#' big <- kee_cox(Surv(time, status) ~ sex + biomarker, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' anova(small, big)
#' @name logLik.tarvex_fit
#' @export
logLik.tarvex_fit <- function(object, ...) {
  if (!inherits(object, "tarvex"))
    stop(sprintf(paste0("%s() fits have no likelihood: they solve an estimating ",
                        "equation; compare fits with Wald tests, anova()"), class(object)[1]),
         call. = FALSE)
  structure(object$logLik, df = sum(!is.na(object$coefficients)) + length(object$sieve$gamma),
            nobs = object$n, class = "logLik")
}

#' @rdname logLik.tarvex_fit
#' @export
anova.tarvex_fit <- function(object, ..., vcov = NULL) {
  fits <- c(list(object), list(...))
  is_fit <- vapply(fits, inherits, TRUE, what = "tarvex_fit")
  if (!all(is_fit))
    stop("anova() compares fitted tarvex models; argument ", which(!is_fit)[1],
         " is not one", call. = FALSE)
  if (length(fits) > 1L) {
    if (!is.null(vcov))
      stop("'vcov' applies to the Wald tests of one fit; anova() of several fits uses ",
           "each fit's own variance", call. = FALSE)
    return(compare_fits(fits))
  }
  object <- with_vcov(object, vcov, parent.frame())
  if (is_time_varying(object)) {
    tabs <- lapply(seq_along(object$at), function(i) {
      tab <- term_tests(object, object$coefficients[i, ], object$var[, , i])
      labels <- sprintf("%s (t = %s)", rownames(tab), format(object$at[i]))
      `rownames<-`(cbind(time = object$at[i], tab), labels)
    })
    tab <- do.call(rbind, tabs)
  } else {
    tab <- term_tests(object, object$coefficients, object$var)
  }
  structure(tab, heading = sprintf(paste0(
    "Wald tests of each term (%s variance)\n%s\n"),
    if (isTRUE(object$vcov_given)) "given" else "sandwich", object$method),
    class = c("anova", "data.frame"))
}

# One row per term of the formula: the Wald chi-square of its estimated
# columns (found by `assign`), their number and the p-value.
term_tests <- function(fit, est, var) {
  labels <- attr(stats::delete.response(fit$terms), "term.labels")
  rows <- lapply(seq_along(labels), function(j) {
    cols <- which(fit$assign == j & !is.na(est))
    wald_test(est[cols], var[cols, cols, drop = FALSE])
  })
  tab <- do.call(rbind, rows)
  rownames(tab) <- labels
  tab
}

wald_test <- function(est, var) {
  df <- length(est)
  chisq <- if (df == 0L || anyNA(var)) NA_real_ else {
    inv <- tryCatch(solve(var), error = function(e) NULL)
    if (is.null(inv)) NA_real_ else drop(crossprod(est, inv %*% est))
  }
  data.frame(Df = df, Chisq = chisq,
             "Pr(>Chisq)" = stats::pchisq(chisq, df, lower.tail = FALSE), check.names = FALSE)
}

# Nested fits, smallest first: for each, a Wald test in it of the terms it
# adds to the fit before.
compare_fits <- function(fits) {
  first <- fits[[1L]]
  for (f in fits[-1L]) check_comparable(first, f)
  if (any(vapply(fits, is_time_varying, TRUE)))
    stop("anova() compares fits with constant coefficients; a time-varying fit has one ",
         "test per time: anova(fit)", call. = FALSE)
  size <- vapply(fits, function(f) sum(!is.na(f$coefficients)), 1L)
  fits <- fits[order(size)]
  rows <- list(data.frame(Coefs = min(size), Df = NA_integer_, Chisq = NA_real_,
                          "Pr(>Chisq)" = NA_real_, check.names = FALSE))
  for (i in seq_along(fits)[-1L]) {
    small <- names(fits[[i - 1L]]$coefficients)[!is.na(fits[[i - 1L]]$coefficients)]
    big <- fits[[i]]
    extra <- setdiff(small, names(big$coefficients)[!is.na(big$coefficients)])
    if (length(extra))
      stop(sprintf("the fits are not nested: %s of one fit %s not in the larger fit",
                   paste0("'", extra, "'", collapse = ", "),
                   if (length(extra) > 1) "are" else "is"), call. = FALSE)
    added <- setdiff(names(big$coefficients)[!is.na(big$coefficients)], small)
    test <- wald_test(big$coefficients[added], big$var[added, added, drop = FALSE])
    rows[[i]] <- cbind(Coefs = sum(!is.na(big$coefficients)), test)
  }
  tab <- do.call(rbind, rows)
  formulas <- vapply(fits, function(f) deparse1(f$formula), "")
  rownames(tab) <- seq_along(fits)
  structure(tab, heading = c(
    "Wald tests of the terms each fit adds to the one before (sandwich variance)\n",
    paste0(sprintf("Model %d: %s", seq_along(fits), formulas), collapse = "\n")),
    class = c("anova", "data.frame"))
}

# Fits are compared only on the same data with the same estimator.
check_comparable <- function(a, b) {
  same <- function(field) identical(a[[field]], b[[field]])
  differs <- c(
    class = !identical(class(a), class(b)),
    data = !identical(a$model[c("(id)", "(time)")], b$model[c("(id)", "(time)")]) ||
      !identical(a$n, b$n) || !identical(a$responses[c("(id)", "(time)")],
                                         b$responses[c("(id)", "(time)")]),
    bandwidth = !same("bandwidth"), kernel = !same("kernel") || !same("one_sided"),
    r = !same("r"), family = !identical(a$family$family, b$family$family),
    nodes = !same("nodes"))
  if (any(differs))
    stop(sprintf(paste0("anova() compares nested fits of one model function on the same ",
                        "subjects and visits with the same settings; these differ in: %s"),
                 paste(names(differs)[differs], collapse = ", ")), call. = FALSE)
}
