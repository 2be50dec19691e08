# kee_cox() and kee_additive(): kernel-weighted estimating equations for
# hazard models whose covariates are seen only at visits.
#
# At an event time T every visit of every subject still at risk stands in
# for its subject's covariate with weight K_h(T - visit time); the subject
# with the event enters with its own visits' weights. Each fit is one
# compiled call (R/compiled.R hands it the record table): the Cox root with
# its Newton search and the sandwich pieces, or the additive closed form;
# this file turns the result into the fit.

#' Kernel-weighted Cox regression with covariates measured at visits
#'
#' Fits the proportional hazards model \eqn{\lambda(t) = \lambda_0(t)
#' \exp(\beta' Z(t))} when the covariate process \eqn{Z(t)} is measured only
#' at a few irregular visits. Each visit at time \eqn{s} stands for the
#' covariate at an event time \eqn{t} with kernel weight \eqn{K_h(t - s)},
#' both in the event term of the subject with the event and in the risk-set
#' mean, so no value is carried forward. The estimate is the root of the
#' kernel-weighted estimating function, found by Newton steps; the standard
#' errors come from its sandwich variance with subjects as independent units.
#' A subject's share of the estimating function in that sandwich is the sum
#' of its event terms, without the risk-set compensator that the robust
#' variance of [survival::coxph()] subtracts: with every weight equal the
#' standard errors differ from `coxph(robust = TRUE)`'s, in either direction
#' (0.75 to 1.2 times them on PBC and simulated cohorts), while in the
#' simulation study in the package's `inst/sim` they match the spread of the
#' estimates. [vcovBS()][vcovBS.tarvex_fit] gives the subject bootstrap.
#'
#' The fit runs on standardised design columns and reports everything in the
#' units of the data, so no estimate depends on a covariate's origin or unit
#' (a calendar year does not overflow \eqn{\exp(\beta' Z)}). Standard
#' errors are `NA` where the sandwich cannot hold, and slips in the data
#' (visit and follow-up times in different units, repeated visit rows, few
#' effective subjects) are warned about: see [tarvex_fit].
#'
#' @param formula A formula `Surv(time, status) ~ covariates`. The left side is
#'   evaluated in `data` (status 0 = censored, 1 = event). Each covariate is
#'   looked up in `visits` first, then in `data` (a baseline value carried to
#'   every visit of the subject). Factors and interactions are expanded as in
#'   [survival::coxph()]; there is no intercept. `cluster()` terms are an
#'   error: subjects (the `id` column) are already the clusters of the
#'   sandwich variance. `offset()` terms are errors too. `strata(s)` (in
#'   `kee_cox()` and `kee_additive()`) gives each stratum its own baseline
#'   hazard, as in [survival::coxph()]: an event's risk set holds only the
#'   visits of subjects in its stratum. Its variables are columns of `data`
#'   (a stratum belongs to a subject); a subject without a stratum is a
#'   missing value; [survfit()][survfit.tarvex_fit] and [baseline_hazard()]
#'   give one baseline per stratum. In [tarvex()] each stratum has a sieve
#'   baseline of its own (`df` B-spline functions each, the covariate
#'   effects shared). `bandwidth = "cv"` cross-validates the stratified
#'   model.
#' @param data A data frame with one row per subject: the `id` column, the
#'   variables of the left side and any baseline covariates.
#' @param visits A data frame with one row per covariate measurement: the `id`
#'   column, the measurement time (column `time`) and the time-varying
#'   covariates.
#' @param id Name of the subject identifier column in `data` and `visits`.
#' @param time Name of the measurement-time column in `visits`.
#' @param bandwidth The kernel's bandwidth \eqn{h}, in the units of time, or
#'   `"cv"` to choose it by cross-validation: [cv_bandwidth()]'s
#'   cross-validation of the sieve likelihood with the same link (\eqn{r =
#'   0} for `kee_cox()`, \eqn{r = 1} for `kee_additive()`, with 5 B-spline
#'   functions and 30 quadrature nodes) on the same records, and the
#'   narrowest candidate with a finite loss at or above the median lag from
#'   follow-up time to the nearest visit, an undersmoothed choice under
#'   which the sandwich intervals hold (see there). The table is kept in the fit as `cv`: `plot(fit,
#'   which = "cv")` draws it, and [bandwidth_path()] shows the estimates
#'   along its grid.
#' @param bandwidths Candidate bandwidths for `bandwidth = "cv"`; `NULL` for
#'   the default grid described in [cv_bandwidth()].
#' @param folds Number of cross-validation folds (2 to the number of
#'   subjects).
#' @param kernel The kernel: one of [tarvex_kernels()].
#' @param one_sided If `TRUE`, only visits strictly before the event time get
#'   weight.
#' @param control Numerical settings, from [tarvex_control()].
#' @param weights Subject weights, evaluated in `data` as [survival::coxph()]
#'   evaluates them: the name of a column or an expression of its columns,
#'   one finite, non-negative number per subject. A subject of weight \eqn{w}
#'   counts \eqn{w} times in its event terms and in the risk sets it belongs
#'   to, and its row of the sandwich is weighted by \eqn{w}, as coxph
#'   weights the rows of its robust variance; subjects of weight 0 are left
#'   out.
#'   A whole-number weight \eqn{k} gives the fit of \eqn{k} copies of the
#'   subject (standard errors aside: those of the copies with all copies
#'   of a subject in one cluster). [tarvex()] multiplies each subject's
#'   log-likelihood terms by its weight, with the same sandwich. `bandwidth
#'   = "cv"` fits the folds with the weights and weighs the held-out loss by
#'   them.
#' @param subset Which subjects to use: a logical condition or row numbers,
#'   evaluated in `data` as [stats::glm()] evaluates them (`NA` counts as
#'   `FALSE`). The fit is the fit of those rows of `data` and their visits.
#' @param na.action What to do with missing values: [stats::na.omit()] (drop
#'   subjects with a missing outcome or baseline covariate and visits with a
#'   missing covariate or time, and report the counts) or [stats::na.fail()].
#' @return An object of class `c("kee_cox", "tarvex_fit")`; see [tarvex_fit]
#'   for its methods. Besides the fields described there it holds the value
#'   of the estimating function at the root (`estequ`) and, with `bandwidth =
#'   "cv"`, the cross-validation (`cv`, a [cv_bandwidth()] result).
#' @references Cao, H., Churpek, M. M., Zeng, D. and Fine, J. P. (2015).
#'   Analysis of the proportional hazards model with sparse longitudinal
#'   covariates. *Journal of the American Statistical Association* 110,
#'   1187--1196.
#' @seealso [kee_additive()] for the additive hazards model, [tarvex()] for the
#'   sieve likelihood with a cross-validated bandwidth.
#' @examples
#' fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' fit
#' summary(fit)
#'
#' # the bandwidth by 3-fold cross-validation over four candidates
#' set.seed(1)
#' cv_fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                   visits = cohort_visits, bandwidth = "cv",
#'                   bandwidths = c(0.25, 0.5, 1, 2), folds = 3)
#' cv_fit$cv
#' plot(cv_fit, which = "cv")
#' @export
kee_cox <- function(formula, data, visits, id = "id", time = "time", bandwidth,
                    bandwidths = NULL, folds = 5L, kernel = "epanechnikov",
                    one_sided = FALSE, control = tarvex_control(), weights = NULL,
                    subset = NULL, na.action = stats::na.omit) {
  fit_stage(hazard_stage(
    "kee_cox", match.call(), formula, data, visits, id, time, bandwidth, bandwidths, folds,
    kernel, one_sided, control, na.action, weights = substitute(weights),
    subset = substitute(subset), env = parent.frame()))
}

# The fit at bandwidth h from the records hazard_stage() prepared.
kee_cox_at <- function(stage, h) {
  rec <- at_bandwidth(stage$rec, h)
  root <- cox_root(rec, stage$control)
  bread <- invert_or_na(root$W, "information matrix W")
  terms <- colnames(rec$cov_design)
  dimnames(bread) <- list(terms, terms)
  colnames(root$U) <- terms
  user <- to_user_units(rec$centring, stats::setNames(root$beta, terms),
                        var = sandwich_var(bread, root$Sigma), bread = bread,
                        scores = root$U, estequ = stats::setNames(root$estequ, terms))
  hazard_fit(rec, stage$call, stage$formula, "kee_cox",
             "Kernel-weighted Cox estimating equation",
             coefficients = user$beta,
             var = trusted_variance(user$var, event_subjects(rec), length(terms)),
             scores = user$scores, bread = user$bread, exponentiate = TRUE,
             iterations = root$iterations, converged = root$converged,
             failure = root$failure, estequ = user$estequ)
}

# The root of the Cox estimating function, found in one compiled call by
# Newton steps with the information W (its derivative is -W) from beta = 0: a
# step that makes the estimating function larger in norm is halved until it
# does not; the search stops when the largest step is below control$tol. The
# sandwich pieces W, U and Sigma come from the same call, at the root. Not
# converging is a warning that says why.
cox_root <- function(rec, control) {
  fit <- do.call(cox_fit_cpp, c(risk_set_arguments(rec, control), list(
    beta_start = numeric(ncol(rec$cov_design)), max_iter = control$max_iter,
    tol = control$tol)))
  failure <- switch(as.character(fit$status),
    "0" = NULL,
    "1" = "the information matrix W is singular at the current estimate",
    "2" = "no step along the Newton direction reduces the estimating function",
    "3" = sprintf("Newton steps did not converge in max_iter = %d iterations",
                  control$max_iter))
  if (!is.null(failure)) warning(failure, call. = FALSE)
  list(beta = drop(fit$beta), estequ = drop(fit$estequ), W = fit$W, U = fit$U,
       Sigma = fit$Sigma, iterations = fit$iterations, converged = is.null(failure),
       failure = failure)
}

#' Kernel-weighted additive hazards regression with covariates measured at
#' visits
#'
#' Fits the additive hazards model \eqn{\lambda(t) = \lambda_0(t) + \beta'
#' Z(t)} of Lin and Ying when the covariate process is measured only at
#' irregular visits. Visits stand for the covariate at event times and at
#' quadrature times through the kernel \eqn{K_h}, as in [kee_cox()]. The
#' estimating function is linear in \eqn{\beta}, so the estimate has a closed
#' form; the time integral of its derivative is taken by Gauss-Legendre
#' quadrature with `nodes` points on \eqn{[0, \tau]}, \eqn{\tau} the longest
#' follow-up. Standard errors come from the sandwich variance with subjects as
#' independent units.
#'
#' Each subject's share of the estimating function in that sandwich leaves out
#' the baseline hazard's part of the subject's compensator, the hazard of a
#' subject whose covariates are all zero. Left as it is, that would make the
#' standard errors depend on where each covariate's origin lies (a covariate
#' measured in calendar years would inflate them several-fold), so the design
#' columns are centred at their mean over the visits (and scaled, as in
#' every hazard model: see [tarvex_fit]) before fitting: the estimate is
#' unchanged, and the standard errors no longer depend on the covariates'
#' origins or units.
#'
#' @inheritParams kee_cox
#' @param nodes Number of Gauss-Legendre quadrature nodes on \eqn{[0, \tau]};
#'   the rule and its node-by-visit kernel must fit in
#'   `tarvex_control()$kernel_limit`.
#' @return An object of class `c("kee_additive", "tarvex_fit")`; see
#'   [tarvex_fit] for its methods; with `bandwidth = "cv"`, `cv` holds the
#'   cross-validation.
#' @references Lin, D. Y. and Ying, Z. (1994). Semiparametric analysis of the
#'   additive risk model. *Biometrika* 81, 61--71.
#' @examples
#' fit <- kee_additive(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                     visits = cohort_visits, bandwidth = 0.5)
#' fit
#' @export
kee_additive <- function(formula, data, visits, id = "id", time = "time", bandwidth,
                         bandwidths = NULL, folds = 5L, kernel = "epanechnikov",
                         one_sided = FALSE, nodes = 50L, control = tarvex_control(),
                         weights = NULL, subset = NULL, na.action = stats::na.omit) {
  fit_stage(hazard_stage(
    "kee_additive", match.call(), formula, data, visits, id, time, bandwidth, bandwidths,
    folds, kernel, one_sided, control, na.action, nodes, weights = substitute(weights),
    subset = substitute(subset), env = parent.frame()))
}

# The fit at bandwidth h from the records hazard_stage() prepared.
kee_additive_at <- function(stage, h) {
  rec <- at_bandwidth(stage$rec, h)
  nodes <- stage$nodes
  quad <- quadrature_rule(nodes, rec$tau)
  est <- do.call(additive_fit_cpp, c(risk_set_arguments(rec, stage$control), list(
    quad_nodes = quad$nodes, quad_weights = quad$weights, tau = quad$tau)))
  terms <- colnames(rec$cov_design)
  # The compiled solve reports a singular (or numerically singular) system
  # as a flag instead of writing to the console.
  singular <- est$singular || !all(is.finite(est$A_est))
  if (singular)
    warning("the additive-hazards system is singular (is a covariate constant ",
            "over the risk sets?); its least-squares solution is reported", call. = FALSE)
  dimnames(est$A_est) <- list(terms, terms)
  bread <- invert_or_na(est$A_est, "integrated risk-set covariance A")
  user <- to_user_units(rec$centring, stats::setNames(drop(est$est), terms),
                        var = sandwich_var(bread, est$Sigma_est), bread = bread)
  hazard_fit(rec, stage$call, stage$formula, "kee_additive",
             "Kernel-weighted additive hazards estimating equation",
             coefficients = user$beta,
             var = trusted_variance(user$var, rec$n_subject, length(terms)),
             bread = user$bread,
             exponentiate = FALSE, iterations = 0L, converged = !singular,
             failure = if (singular) "the additive-hazards system is singular",
             nodes = nodes)
}

# Everything kee_cox() (`model` "kee_cox") and kee_additive() ("kee_additive",
# with its `nodes`) settle before a bandwidth: the checked arguments and the
# record table, centred and without kernel weights (see fit_stage()). Their
# bandwidths are cross-validated with the sieve likelihood of the same link:
# r = 0 for the Cox model, r = 1 for the additive one. `weights` and
# `subset` are unevaluated expressions, evaluated in `data` within `env`.
hazard_stage <- function(model, call, formula, data, visits, id, time, bandwidth,
                         bandwidths, folds, kernel, one_sided, control, na.action,
                         nodes = NULL, weights = NULL, subset = NULL, env = parent.frame()) {
  control <- check_control(control)
  bandwidth <- check_bandwidth_choice(bandwidth)
  bandwidths <- check_bandwidth_grid(bandwidths)
  folds <- check_count(folds, "folds", 2L)
  if (!is.null(nodes)) nodes <- check_count(nodes, "nodes")
  cases <- hazard_cases(data, visits, id, weights, subset, env, na.action)
  rec <- hazard_records(formula, cases$data, cases$visits, id, time, NULL, kernel, one_sided,
                        na.action)
  rec <- with_subject_weights(rec, cases, id)
  if (!is.null(nodes)) check_quadrature_size(nodes, length(rec$surv_time), control)
  list(rec = rec, r = if (model == "kee_cox") 0 else 1, nodes = nodes,
       bandwidth = bandwidth, bandwidths = bandwidths, folds = folds, control = control,
       call = call, formula = formula,
       fit_at = if (model == "kee_cox") kee_cox_at else kee_additive_at,
       cross_validate = hazard_cv)
}

# Subjects with an event term of non-zero weight: the independent
# contributions to the Cox estimating function.
event_subjects <- function(rec) {
  length(unique(rec$subject[rec$status == 1 & rec$event_weight != 0]))
}

# The fields every hazard-model fit shares, from its record table `tab`
# (named so that a model's own field `r` cannot be taken for it), and the
# model's own fields; a field a fit does not have is left out, not NULL.
hazard_fit <- function(tab, call, formula, class, method, ...) {
  # Subject weights, one per kept subject (records come in subject order).
  first <- !duplicated(tab$subject)
  weights <- if (!is.null(tab$subject_weight)) tab$subject_weight[first]
  # Each kept subject's stratum, a factor.
  strata <- if (!is.null(tab$stratum)) factor(tab$strata[tab$stratum[first]], tab$strata)
  fields <- Filter(Negate(is.null), list(..., weights = weights, strata = strata))
  few_subjects(effective_subjects(rowsum(tab$event_weight * (tab$status == 1),
                                         tab$subject)[, 1]))
  # Score rows named by subject, so that they can be matched to a cluster
  # variable of `data` after subjects were dropped.
  if (!is.null(fields$scores)) rownames(fields$scores) <- as.character(tab$ids)
  new_tarvex_fit(c(list(
    call = call, formula = formula, terms = tab$terms, xlevels = tab$xlevels,
    assign = tab$assign, contrasts = tab$contrasts, na.action = tab$na.action,
    model = tab$model, columns = tab$columns, method = method,
    n = tab$n_subject, nevent = sum(tab$subject_status == 1),
    nvisit = length(tab$obs_time),
    bandwidth = tab$kern$bandwidth, kernel = tab$kern$name,
    one_sided = tab$kern$one_sided, dropped = tab$dropped,
    centring = tab$centring), fields), class,
    all_terms = tab$all_terms)
}
