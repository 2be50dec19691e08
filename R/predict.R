# After the coefficient table: predictions, survival curves, baseline
# hazards and residuals.
#
# Everything here starts from what a fit keeps of its data (R/records.R,
# kept_frame()): the visit-level frame with the terms, factor levels and
# contrasts that coded it. New data are coded through the same terms, so a
# prediction evaluates covariates in the user's units against coefficients in
# the user's units, whatever centring the fit used inside. The curves of the
# hazard models rebuild the record table from that frame: the
# kernel-weighted Breslow baseline of kee_cox(), the Lin-Ying baseline of
# kee_additive() and the sieve baseline of tarvex(), each with pointwise
# bands by the delta method.

# ---------------------------------------------------------------------------
# Designs

is_hazard_fit <- function(fit) !inherits(fit, "async_glm")

# The design of a model frame coded as the fit coded its own visits: the
# frame's terms (with the fit's bases), the fit's contrasts; a hazard model
# builds it with the intercept and drops that column, as the fit did. The
# columns are those of coef(fit), aliased terms included.
coded_design <- function(fit, frame) {
  tt <- attr(frame, "terms")
  hazard <- is_hazard_fit(fit)
  if (hazard) attr(tt, "intercept") <- 1L
  X <- stats::model.matrix(tt, frame, contrasts.arg = fit$contrasts)
  if (hazard) X <- X[, attr(X, "assign") != 0L, drop = FALSE]
  terms <- coef_names(fit)
  if (!identical(colnames(X), terms))
    stop(sprintf("'newdata' gives the design columns %s; the fit has %s",
                 paste(colnames(X), collapse = ", "), paste(terms, collapse = ", ")),
         call. = FALSE)
  rownames(X) <- NULL
  X
}

coef_names <- function(fit) {
  est <- fit$coefficients
  if (is.matrix(est)) colnames(est) else names(est)
}

# The model frame of `newdata` (covariate values, one row per prediction)
# through the fit's covariate terms: ns() and poly() keep the fit's knots,
# factors the fit's levels. A missing column, or a level the fit never saw,
# is an error naming it; missing values give NA rows.
new_frame <- function(fit, newdata) {
  check_data_frame(newdata, "newdata")
  tt <- stats::delete.response(fit$terms)
  vars <- all.vars(tt)
  absent <- vars[!vars %in% names(newdata) &
                   !vapply(vars, formula_constant, TRUE, env = environment(tt))]
  if (length(absent))
    stop(sprintf("column%s %s of 'formula' not found in 'newdata'",
                 if (length(absent) > 1) "s" else "",
                 paste0("'", absent, "'", collapse = ", ")), call. = FALSE)
  for (v in intersect(names(fit$xlevels), names(newdata))) {
    values <- newdata[[v]]
    new <- setdiff(unique(as.character(values[!is.na(values)])), fit$xlevels[[v]])
    if (length(new))
      stop(sprintf("column '%s' of 'newdata' has level%s %s, not seen in the fit (levels %s)",
                   v, if (length(new) > 1) "s" else "", paste0("'", new, "'", collapse = ", "),
                   paste(fit$xlevels[[v]], collapse = ", ")), call. = FALSE)
  }
  frame <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = fit$xlevels)
  if (!is.null(classes <- attr(tt, "dataClasses")))
    stats::.checkMFClasses(classes[names(classes) %in% names(frame)], frame)
  frame
}

new_design <- function(fit, newdata) coded_design(fit, new_frame(fit, newdata))

# The estimated coefficients and their variance, the design's columns cut to
# them: a term the data could not identify (NA) contributes nothing, as in
# predict.lm().
estimated <- function(fit, X, time = NULL) {
  est <- if (is.null(time)) fit$coefficients else fit$coefficients[time, ]
  var <- if (is.null(time)) fit$var else fit$var[, , time]
  keep <- !is.na(est)
  list(X = X[, keep, drop = FALSE], beta = est[keep], var = var[keep, keep, drop = FALSE])
}

# X beta and its standard error sqrt(diag(X V X')).
linear_predictor <- function(X, beta, var) {
  list(fit = drop(X %*% beta), se = sqrt(pmax(rowSums((X %*% var) * X), 0)))
}

# ---------------------------------------------------------------------------
# predict()

#' Predictions from a fitted tarvex model
#'
#' Linear predictors and their transforms for new covariate values, with
#' standard errors from the fit's sandwich variance.
#'
#' `newdata` holds the covariates of the formula, whether the fit read them
#' from the visits or from the subject table, one row per prediction; they
#' are coded as the fit coded its own visits (the fit's factor levels,
#' contrasts, and the knots of [splines::ns()] or [stats::poly()] terms).
#' Without `newdata` the predictions are those of the visits the fit used,
#' the rows of [model.frame()][model.frame.tarvex_fit].
#'
#' **Hazard models.** `type = "lp"` is \eqn{\beta' z}, not centred (the
#' `reference = "zero"` of [survival::predict.coxph()]); `type = "risk"` is
#' the hazard ratio \eqn{\exp(\beta' z)} against a subject with covariates 0,
#' for the fits whose hazard ratio does not change with time ([kee_cox()] and
#' [tarvex()] with r = 0); its standard error is by the delta method. For
#' the additive model `"lp"` is the excess hazard \eqn{\beta' z}. Survival
#' curves come from [survfit()][survfit.tarvex_fit].
#'
#' **async_glm().** `type = "link"` is \eqn{x'\beta}, `type = "response"` the
#' mean \eqn{\mu(x'\beta)} (standard error by the delta method). A
#' time-varying fit predicts every row at every fitted time (a matrix with
#' one column per time in `at`) or, when `newdata` has the fit's time column,
#' each row at its own time, which must be one of the fitted times: the
#' coefficients are estimated only there.
#'
#' @param object A fitted model (`tarvex_fit`).
#' @param newdata A data frame of covariate values; `NULL` for the visits the
#'   fit used.
#' @param type The scale of the prediction (see Details).
#' @param se.fit Return standard errors too?
#' @param ... Not used.
#' @return A vector of predictions (a matrix for a time-varying fit without
#'   times in `newdata`), or with `se.fit = TRUE` a list with elements `fit`
#'   and `se.fit` of that shape.
#' @seealso [survfit.tarvex_fit()] for survival curves, [baseline_hazard()].
#' @examples
#' fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' new <- data.frame(biomarker = c(-1, 0, 1), sex = 1)
#' predict(fit, new, type = "risk", se.fit = TRUE)
#'
#' g <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3)
#' predict(g, data.frame(x = c(0, 1)), type = "response")
#' @export
predict.tarvex_fit <- function(object, newdata = NULL, type = NULL, se.fit = FALSE, ...) {
  hazard <- is_hazard_fit(object)
  types <- if (hazard) c("lp", "risk") else c("link", "response")
  type <- if (is.null(type)) types[1] else check_choice(type, types, "type")
  check_flag(se.fit, "se.fit")
  if (hazard && type == "risk" && !has_constant_ratio(object))
    stop(sprintf(paste0("type = \"risk\" is the hazard ratio exp(lp) of a Cox model; ",
                        "the hazard of this %s() fit is not a constant multiple of its ",
                        "baseline: use type = \"lp\" or survfit()"), class(object)[1]),
         call. = FALSE)
  if (is.null(newdata)) {
    X <- coded_design(object, object$model)
    names_of <- NULL
  } else {
    X <- new_design(object, newdata)
    names_of <- row.names(newdata)
  }
  if (is_time_varying(object)) return(predict_varying(object, X, newdata, type, se.fit))
  lp <- do.call(linear_predictor, estimated(object, X))
  out <- on_scale(object, lp, type)
  out <- lapply(out, function(v) stats::setNames(v, names_of))
  if (se.fit) list(fit = out$fit, se.fit = out$se) else out$fit
}

# Cox-type fits: the hazard ratio exp(beta'z) holds at every time.
has_constant_ratio <- function(fit) {
  inherits(fit, "kee_cox") || (inherits(fit, "tarvex") && fit$r == 0)
}

# A linear predictor and its standard error on the scale of `type`: the
# exponential (risk) or the inverse link (response) by the delta method.
on_scale <- function(fit, lp, type) {
  switch(type,
    lp = , link = lp,
    risk = list(fit = exp(lp$fit), se = exp(lp$fit) * lp$se),
    response = {
      fam <- fit$family
      list(fit = fam$linkinv(lp$fit), se = abs(fam$mu.eta(lp$fit)) * lp$se)
    })
}

# Time-varying coefficients: every row at every fitted time, or each row at
# the time in its `time` column, which must be a fitted time.
predict_varying <- function(fit, X, newdata, type, se.fit) {
  time_col <- fit$columns[["time"]]
  at <- fit$at
  if (!is.null(newdata) && time_col %in% names(newdata)) {
    t <- newdata[[time_col]]
    k <- match_times(t, at)
    missing <- unique(t[!is.na(t) & is.na(k)])
    if (length(missing))
      stop(sprintf(paste0("column '%s' of 'newdata' has time%s %s at which the coefficients ",
                          "were not estimated; the fitted times ('at') are %s"), time_col,
                   if (length(missing) > 1) "s" else "", paste(format(missing), collapse = ", "),
                   paste(format(at), collapse = ", ")), call. = FALSE)
    fitted <- se <- rep(NA_real_, nrow(X))
    for (i in unique(k[!is.na(k)])) {
      rows <- which(k == i)
      lp <- do.call(linear_predictor, estimated(fit, X[rows, , drop = FALSE], i))
      lp <- on_scale(fit, lp, type)
      fitted[rows] <- lp$fit
      se[rows] <- lp$se
    }
    names(fitted) <- names(se) <- row.names(newdata)
  } else {
    times <- format(at)
    fitted <- se <- matrix(NA_real_, nrow(X), length(at),
                           dimnames = list(if (!is.null(newdata)) row.names(newdata), times))
    for (i in seq_along(at)) {
      lp <- on_scale(fit, do.call(linear_predictor, estimated(fit, X, i)), type)
      fitted[, i] <- lp$fit
      se[, i] <- lp$se
    }
  }
  if (se.fit) list(fit = fitted, se.fit = se) else fitted
}

# Positions of `t` in the fitted times, to rounding.
match_times <- function(t, at) {
  tol <- 1e-8 * max(1, abs(at))
  vapply(t, function(x) {
    if (is.na(x)) return(NA_integer_)
    hit <- which(abs(at - x) <= tol)
    if (length(hit)) hit[1] else NA_integer_
  }, 1L)
}

# ---------------------------------------------------------------------------
# The record table of a hazard fit

# The records a hazard fit used, rebuilt from its kept frame in the user's
# units: the design of the estimated terms, each record's follow-up time,
# status, visit time, subject (1-based, in the fit's order) and event weight
# K_h(follow-up time - visit time), and the fit's kernel.
fit_records <- function(fit) {
  mf <- fit$model
  X <- coded_design(fit, mf)
  keep <- !is.na(fit$coefficients)
  y <- mf[[1L]]
  ids <- mf[["(id)"]]
  subject <- match(ids, unique(ids))
  kern <- kernel_spec(fit$kernel, fit$bandwidth, fit$one_sided)
  surv_time <- unname(y[, "time"])
  status <- unname(y[, "status"])
  obs_time <- mf[["(time)"]]
  first <- !duplicated(subject)
  list(X = X[, keep, drop = FALSE], beta = fit$coefficients[keep],
       var = fit$var[keep, keep, drop = FALSE],
       surv_time = surv_time, status = status, obs_time = obs_time,
       subject = subject, n_subject = sum(first),
       subject_time = surv_time[first], subject_status = status[first],
       tau = max(surv_time), kern = kern,
       event_weight = kernel_weight(kern, surv_time - obs_time),
       subject_weight = if (!is.null(fit$weights)) fit$weights[subject],
       stratum = if (!is.null(fit$strata)) as.integer(fit$strata)[subject])
}

# The records of stratum k of a stratified fit's record table, with their
# subjects numbered anew.
stratum_records <- function(rec, k) {
  keep <- rec$stratum == k
  per_record <- c("X", "surv_time", "status", "obs_time", "event_weight", "subject_weight",
                  "stratum")
  for (f in intersect(per_record, names(rec)))
    rec[[f]] <- if (is.matrix(rec[[f]])) rec[[f]][keep, , drop = FALSE] else rec[[f]][keep]
  rec$subject <- match(rec$subject[keep], unique(rec$subject[keep]))
  first <- !duplicated(rec$subject)
  rec$n_subject <- sum(first)
  rec$subject_time <- rec$surv_time[first]
  rec$subject_status <- rec$status[first]
  rec
}

# Each record's subject weight: the fit's `weights`, 1 without them.
record_weights <- function(rec) {
  if (is.null(rec$subject_weight)) rep(1, length(rec$surv_time)) else rec$subject_weight
}

# The event side of a kernel-weighted baseline, per distinct event time u:
# the summed event weight dN(u) of the subjects with an event at u (each
# subject's weight the sum of K_h(u - visit time) over its visits at or
# before u, times its subject weight) and the sum of their squares, the
# optional variation of that weighted counting process. With one visit per
# subject and equal weights c they are c d(u) and c^2 d(u).
#
# Only visits at or before u count, here and in the risk sets: follow-up
# usually ends with the event, and the visits with it, so a two-sided kernel
# would see only the past half of its window around an event but both halves
# around the subjects still at risk, and the baseline would come out about
# halved. Past visits on both sides make the visit intensity cancel whether
# or not visits go on after an event.
event_sums <- function(rec) {
  past <- rec$obs_time <= rec$surv_time
  W <- rowsum(rec$event_weight * record_weights(rec) * past, rec$subject, reorder = TRUE)[, 1]
  event <- rec$subject_status == 1
  time <- sort(unique(rec$subject_time[event]))
  g <- factor(match(rec$subject_time[event], time), levels = seq_along(time))
  list(time = time, dN = as.vector(tapply(W[event], g, sum)),
       dN2 = as.vector(tapply(W[event]^2, g, sum)))
}

# Kernel-weighted risk-set sums at `times`: S0(t) = sum_j K_h(t - s_j)
# Y_j(t) risk_j and S1(t) = sum_j K_h(t - s_j) Y_j(t) risk_j Z_j, records at
# risk when their follow-up time is at least t; with `past`, only visits at
# or before t. The times are taken in order, a block at a time, and each
# block's kernel is formed only over the records at risk at its first time
# whose visits lie within the kernel's reach of the block, within the fit's
# dense-kernel memory limit.
risk_set_sums <- function(rec, times, risk, Z, past = FALSE,
                          limit = tarvex_control()$kernel_limit) {
  S0 <- numeric(length(times))
  S1 <- matrix(0, length(times), ncol(Z))
  reach <- kernel_window(rec$kern)
  by_visit <- order(rec$obs_time)
  visit_time <- rec$obs_time[by_visit]
  ord <- order(times)
  block <- max(1L, min(32L, floor(min(limit, 2^26) / (16 * length(rec$surv_time)))))
  for (rows in split(ord, (seq_along(ord) - 1L) %/% block)) {
    t <- times[rows]
    before <- findInterval(min(t) - reach[2], visit_time, left.open = TRUE)
    upto <- findInterval(max(t) - if (past) max(reach[1], 0) else reach[1], visit_time)
    near <- by_visit[seq.int(before + 1L, length.out = max(0L, upto - before))]
    near <- near[rec$surv_time[near] >= min(t)]
    K <- kernel_matrix(rec$kern, t, rec$obs_time[near]) *
      outer(t, rec$surv_time[near], "<=")
    if (past) K <- K * outer(t, rec$obs_time[near], ">=")
    S0[rows] <- drop(K %*% risk[near])
    S1[rows, ] <- K %*% (risk[near] * Z[near, , drop = FALSE])
  }
  list(S0 = S0, S1 = S1)
}

# ---------------------------------------------------------------------------
# Baselines of the estimating equations
#
# Each returns what the curves of any covariate vector z need: at the
# distinct event times, the baseline increments and their variance
# increments; and the pieces of the gradient of the cumulative hazard in
# beta, whose variance the fit's sandwich gives (the delta method).

# kee_cox(): the kernel-weighted Breslow estimator. At an event time u,
# dLambda_c(u) = dN(u) / S0(u), with exp(beta'(Z - c)) risk weights measured
# from the covariates' mean c over the visits (so that a covariate far from
# zero does not overflow): the same weights of past visits stand in both, so
# the visit intensity cancels. With every weight equal it is Breslow's
# estimator. For a
# subject with covariates z,
#   Lambda(t | z) = exp(beta'(z - c)) sum_{u <= t} dLambda_c(u),
#   Var = exp(2 beta'(z - c)) [sum_{u <= t} dN2(u) / S0(u)^2 + h' V h],
#   h(t) = sum_{u <= t} (z - zbar(u)) dLambda_c(u),
# zbar(u) = S1(u) / S0(u) the kernel- and risk-weighted covariate mean.
cox_baseline <- function(rec, limit) {
  ev <- event_sums(rec)
  centre <- colMeans(rec$X)
  Xc <- sweep(rec$X, 2L, centre, check.margin = FALSE)
  s <- risk_set_sums(rec, ev$time, exp(drop(Xc %*% rec$beta)) * record_weights(rec), Xc,
                     past = TRUE, limit)
  used <- ev$dN > 0 & s$S0 > 0
  dL <- ifelse(used, ev$dN / s$S0, 0)
  zbar <- sweep(s$S1 / ifelse(used, s$S0, 1), 2L, centre, "+", check.margin = FALSE)
  list(time = ev$time, centre = centre, dL = dL,
       dvar = ifelse(used, ev$dN2 / s$S0^2, 0), zbar_dL = zbar * dL)
}

# Lambda(t | z) and its variance at `times` for each row of Z, from a
# baseline of cox_baseline().
cox_curves <- function(base, rec, Z, times) {
  k <- findInterval(times, base$time)
  cum <- function(x) c(0, cumsum(x))[k + 1L]
  L <- cum(base$dL)
  var_base <- cum(base$dvar)
  H2 <- column_cumsum(rbind(0, base$zbar_dL))[k + 1L, , drop = FALSE]
  curves(Z, function(z) {
    scale <- exp(sum(rec$beta * (z - base$centre)))
    h <- outer(L, z) - H2
    list(cumhaz = scale * L,
         var = scale^2 * (var_base + rowSums((h %*% rec$var) * h)))
  })
}

# kee_additive(): the Lin-Ying estimator with kernel weights,
#   Lambda_0(t) = sum_{u <= t} dN(u) / S0(u) - beta' int_0^t zbar(v) dv,
# S0 and zbar formed with the kernel weights alone. For covariates z,
# Lambda(t | z) = Lambda_0(t) + beta'z t, with
#   Var = sum_{u <= t} dN2(u) / S0(u)^2 + h' V h,  h(t) = z t - int_0^t zbar.
# zbar moves continuously with the kernel weights, so its integral is taken
# by Gauss-Legendre quadrature between consecutive follow-up times (a time
# with no weighted record at risk adds nothing, as in the fit's quadrature).
additive_baseline <- function(rec, times, limit) {
  ev <- event_sums(rec)
  centre <- colMeans(rec$X)
  Xc <- sweep(rec$X, 2L, centre, check.margin = FALSE)
  ones <- record_weights(rec)
  s <- risk_set_sums(rec, ev$time, ones, Xc, past = TRUE, limit)
  used <- ev$dN > 0 & s$S0 > 0
  mean_at <- function(t) {
    m <- risk_set_sums(rec, t, ones, Xc, limit = limit)
    weighted <- m$S0 > 0
    out <- sweep(m$S1 / ifelse(weighted, m$S0, 1), 2L, centre, "+", check.margin = FALSE)
    out * weighted
  }
  list(time = ev$time, dL = ifelse(used, ev$dN / s$S0, 0),
       dvar = ifelse(used, ev$dN2 / s$S0^2, 0),
       zbar_integral = integral_on_grid(mean_at, times, rec$subject_time))
}

additive_curves <- function(base, rec, Z, times) {
  k <- findInterval(times, base$time)
  cum <- function(x) c(0, cumsum(x))[k + 1L]
  L0 <- cum(base$dL) - drop(base$zbar_integral %*% rec$beta)
  var_base <- cum(base$dvar)
  curves(Z, function(z) {
    h <- outer(times, z) - base$zbar_integral
    list(cumhaz = L0 + times * sum(rec$beta * z),
         var = var_base + rowSums((h %*% rec$var) * h))
  })
}

# The integral from 0 of f (one row per time) at each of `times`, by
# 4-point Gauss-Legendre between consecutive breaks (0, the follow-up times,
# `times`). Beyond 500 breaks the pieces run between 500 quantiles of
# them and the integral, continuous in t, is interpolated linearly.
integral_on_grid <- function(f, times, breaks, max_breaks = 500L) {
  grid <- sort(unique(c(0, breaks[breaks <= max(times)], times)))
  if (length(grid) > max_breaks)
    grid <- sort(unique(c(0, stats::quantile(grid, seq(0, 1, length.out = max_breaks),
                                             names = FALSE, type = 1))))
  I <- cumulative_integral(f, grid, numeric(0), points = 4L)
  if (all(times %in% grid)) return(I[match(times, grid), , drop = FALSE])
  out <- matrix(0, length(times), ncol(I))
  for (j in seq_len(ncol(I))) out[, j] <- stats::approx(grid, I[, j], xout = times)$y
  out
}

# The integral of f from 0 to each of `times`, f returning one value or one
# row per time: `points`-point Gauss-Legendre on each piece between
# consecutive breaks (0, the knots, the times), where f is smooth, then
# summed piece by piece. A matrix, one row per time.
cumulative_integral <- function(f, times, knots, points = 10L) {
  breaks <- sort(unique(c(0, knots, times)))
  if (length(breaks) < 2L)
    return(matrix(0, length(times), ncol(as.matrix(f(0)))))
  lo <- breaks[-length(breaks)]
  half <- diff(breaks) / 2
  gl <- gauss_legendre(points)
  at <- outer(half, gl$nodes) + (lo + half)
  values <- as.matrix(f(c(at))) * c(outer(half, gl$weights))
  pieces <- rowsum(values, rep(seq_along(lo), times = points), reorder = TRUE)
  out <- column_cumsum(rbind(0, pieces))[match(times, breaks), , drop = FALSE]
  dimnames(out) <- NULL
  out
}

column_cumsum <- function(M) {
  for (j in seq_len(ncol(M))) M[, j] <- cumsum(M[, j])
  M
}

# The cumulative hazards and variances of every row of Z as two matrices
# (times x curves).
curves <- function(Z, one) {
  each <- lapply(seq_len(nrow(Z)), function(i) one(Z[i, ]))
  list(cumhaz = do.call(cbind, lapply(each, `[[`, "cumhaz")),
       var = do.call(cbind, lapply(each, `[[`, "var")))
}

# ---------------------------------------------------------------------------
# The sieve baseline

# g_r'(u): exp(u) for r = 0, (1 + r u)^(1/r - 1) inside the link's domain and
# 0 where the likelihood floors the hazard.
link_slope <- function(u, r) {
  if (r == 0) return(exp(u))
  base <- 1 + r * u
  ifelse(base > 0, pmax(base, 0)^(1 / r - 1), 0)
}

# The sandwich J^-1 (sum_s G_s G_s') J^-1 of all coefficients theta = (beta,
# gamma) of the kernel-weighted sieve log-likelihood, G_s subject s's
# gradient and J minus the Hessian, both at the estimate, from the terms of
# the likelihood the fit maximised: event terms w log g_r(eta) and the
# quadrature of K_h(t_q - s) 1(T > t_q) g_r(eta(t_q)). The variance of the
# baseline's coefficients gamma comes only from here (vcov() covers beta,
# through the profile score); its beta block is close to vcov(fit).
#
# With strata gamma stacks the strata's coefficients, a record's basis row
# sits in its stratum's block and each stratum has its own copy of the
# nodes, as in the fit (stratified_design()); with subject weights each
# subject's terms count w times, so its gradient row is w G_s and the meat
# sums w^2 G_s G_s', as coxph's weighted sandwich does.
sieve_variance <- function(fit, limit = tarvex_control()$kernel_limit) {
  rec <- fit_records(fit)
  # Where the fit's sandwich for beta does not hold (it is NA, and the fit
  # said why), the joint one does not either.
  if (anyNA(rec$var)) {
    k <- ncol(rec$X) + length(fit$sieve$gamma)
    return(matrix(NA_real_, k, k))
  }
  sieve <- fit$sieve
  r <- fit$r
  quad <- quadrature_rule(fit$nodes, sieve$tau)
  X <- rec$X
  gamma <- c(sieve$gamma)
  design <- list(rec = rec, quad = quad, basis_event = sieve_basis(sieve, rec$surv_time),
                 basis_quad = sieve_basis(sieve, quad$time))
  if (is.matrix(sieve$gamma)) design <- stratified_design(design, ncol(sieve$gamma))
  quad <- design$quad
  B_event <- design$basis_event
  B_node <- design$basis_quad
  subject_weight <- if (is.null(rec$subject_weight)) 1 else rec$subject_weight
  p <- ncol(X)
  D <- cbind(X, B_event)
  xb <- drop(X %*% rec$beta)
  # Event terms: d log g / d eta = 1 / (1 + r eta) (1 for r = 0), and its
  # derivative -r / (1 + r eta)^2; both 0 where the hazard is floored.
  eta <- xb + drop(B_event %*% gamma)
  base <- 1 + r * eta
  inside <- r == 0 | base > 0
  w <- ifelse(rec$status == 1 & inside, rec$event_weight * subject_weight, 0)
  slope <- if (r == 0) rep(1, length(eta)) else ifelse(inside, 1 / base, 0)
  curvature <- if (r == 0) rep(0, length(eta)) else ifelse(inside, -r / base^2, 0)
  G_event <- D * (w * slope)
  J <- -crossprod(D, D * (w * curvature))
  # Integral terms, node by node over the likelihood's pairs (node_pairs()):
  # a_q K_h(t_q - s_k) 1(T_k > t_q) g_r'(u) and g_r''(u) with u = x_k' beta +
  # B(t_q)' gamma; the subject weights multiply the pairs' weights here.
  # A prediction takes no control: a fit past the limit is refitted.
  pairs <- likelihood_pairs(design, node_pairs(
    design, rec$kern, NULL, list(kernel_limit = limit),
    remedy = "refit with fewer 'nodes' or a smaller bandwidth"))
  k <- pairs$kernel * quad$time_weight[pairs$node] *
    rep_len(subject_weight, length(rec$surv_time))[pairs$record]
  n_node <- length(quad$time)
  slope_sum <- numeric(length(rec$surv_time))
  CB <- matrix(0, length(rec$surv_time), ncol(B_node))
  for (at in split(seq_along(pairs$node), factor(pairs$node, levels = seq_len(n_node)))) {
    if (!length(at)) next
    q <- pairs$node[at[1]]
    j <- pairs$record[at]
    u <- xb[j] + sum(B_node[q, ] * gamma)
    c1 <- k[at] * link_slope(u, r)
    c2 <- k[at] * link_curvature(u, r)
    Dq <- cbind(X[j, , drop = FALSE], matrix(B_node[q, ], length(j), ncol(B_node), byrow = TRUE))
    J <- J + crossprod(Dq, Dq * c2)
    slope_sum[j] <- slope_sum[j] + c1
    CB[j, ] <- CB[j, ] + outer(c1, B_node[q, ])
  }
  G_node <- cbind(X * slope_sum, CB)
  G <- rowsum(G_event - G_node, rec$subject, reorder = TRUE)
  names <- c(colnames(X), gamma_names(sieve$gamma))
  dimnames(J) <- list(names, names)
  J_inv <- invert_or_na(J, "information of the sieve likelihood")
  sandwich_var(J_inv, crossprod(G))
}

# The sieve likelihood weighs an event by K_h(T - s) over the subject's
# visits and the time at risk by K_h(t - s) over visits on both sides of t.
# When visits end with follow-up, the events' visits come from before them
# while the risk sets' also come from after, and the baseline comes out too
# small: about halved in inst/sim/sim-baseline.R for a two-sided kernel (the
# coefficients, compared within risk sets, are not affected). The warning
# compares the share of kernel weight from later visits on the two sides.
warn_two_sided_sieve <- function(fit) {
  if (isTRUE(fit$one_sided)) return(invisible())
  rec <- fit_records(fit)
  event <- rec$status == 1
  events_later <- sum(rec$event_weight[event & rec$obs_time > rec$surv_time]) /
    sum(rec$event_weight[event])
  u <- sort(unique(rec$subject_time[rec$subject_status == 1]))
  ones <- rep(1, length(rec$surv_time))
  none <- matrix(0, length(ones), 0L)
  risk_later <- 1 - sum(risk_set_sums(rec, u, ones, none, past = TRUE)$S0) /
    sum(risk_set_sums(rec, u, ones, none)$S0)
  if (risk_later - events_later > 0.1)
    warning(sprintf(paste0(
      "%.0f%% of the kernel weight in the risk sets at the event times comes from visits ",
      "after the event time, %.0f%% of the events' own weight does: with this two-sided ",
      "kernel the sieve baseline is too small; refit with one_sided = TRUE for curves and ",
      "baselines"), 100 * risk_later, 100 * events_later), call. = FALSE)
}

# g_r''(u): exp(u) for r = 0, (1 - r) (1 + r u)^(1/r - 2) inside the domain.
link_curvature <- function(u, r) {
  if (r == 0) return(exp(u))
  base <- 1 + r * u
  ifelse(base > 0, (1 - r) * pmax(base, 0)^(1 / r - 2), 0)
}

# tarvex(): for covariates z the hazard is g_r(alpha(t) + beta'z), alpha(t) =
# B(t)'gamma, and Lambda(t | z) its integral between knots and times. Its
# gradient in theta is int_0^t g_r'(eta(u)) (z, B(u)) du, and the variance
# grad' V grad with V = sieve_variance() (NULL: no variance).
#
# With strata, those of stratum k's baseline: the gradient in the other
# strata's coefficients is zero.
sieve_curves <- function(fit, V, Z, times, k = NULL) {
  sieve <- fit$sieve
  r <- fit$r
  beta <- fit$coefficients[!is.na(fit$coefficients)]
  basis <- function(t) {
    B <- sieve_basis(sieve, t)
    if (is.null(k)) B else stratum_blocks(B, rep(k, length(t)), ncol(sieve$gamma))
  }
  curves(Z, function(z) {
    shift <- sum(beta * z)
    eta <- function(t) sieve_alpha(sieve, t, k = k) + shift
    cumhaz <- cumulative_integral(function(t) hazard_link(eta(t), r), times, sieve$knots)[, 1]
    if (is.null(V)) return(list(cumhaz = cumhaz, var = rep(NA_real_, length(times))))
    gradient <- cumulative_integral(function(t) {
      link_slope(eta(t), r) * cbind(matrix(z, length(t), length(z), byrow = TRUE), basis(t))
    }, times, sieve$knots)
    list(cumhaz = cumhaz, var = rowSums((gradient %*% V) * gradient))
  })
}

# ---------------------------------------------------------------------------
# Curves of any hazard fit

# Lambda(t | z) and its variance at `times` (in [0, tau]) for each row of Z
# (the design of the estimated terms), by the model's own baseline.
# With strata, those of stratum `stratum` (its level number): the baseline
# of its own records.
hazard_curves <- function(fit, Z, times, se = TRUE, stratum = NULL) {
  limit <- tarvex_control()$kernel_limit
  if (inherits(fit, "tarvex")) {
    warn_two_sided_sieve(fit)
    return(sieve_curves(fit, if (se) sieve_variance(fit, limit), Z, times, stratum))
  }
  rec <- fit_records(fit)
  if (!is.null(stratum)) rec <- stratum_records(rec, stratum)
  if (!se) rec$var[] <- NA_real_
  if (inherits(fit, "kee_cox")) cox_curves(cox_baseline(rec, limit), rec, Z, times)
  else additive_curves(additive_baseline(rec, times, limit), rec, Z, times)
}

check_hazard_fit <- function(fit, what) {
  if (!inherits(fit, "tarvex_fit") || !is_hazard_fit(fit))
    stop(sprintf("%s needs a hazard model: a fit of kee_cox(), kee_additive() or tarvex()",
                 what), call. = FALSE)
  invisible(fit)
}

# The design rows of the estimated terms for `newdata` (NULL: `default`).
curve_design <- function(fit, newdata, default) {
  keep <- !is.na(fit$coefficients)
  if (is.null(newdata)) return(matrix(default[keep], 1L, dimnames = list(NULL, names(fit$coefficients)[keep])))
  new_design(fit, newdata)[, keep, drop = FALSE]
}

# The covariates' means over the visits the fit used, and the reference
# level for the columns of factor terms, as survfit() chooses for coxph: the
# default subject of survfit() and of the baseline plot, inside the data
# where the curves are estimated best.
covariate_means <- function(fit) {
  X <- coded_design(fit, fit$model)
  tt <- fit$terms
  classes <- attr(tt, "dataClasses")
  factors <- attr(tt, "factors")
  discrete <- names(classes)[classes %in% c("factor", "ordered", "character", "logical")]
  of_factor <- colSums(factors[rownames(factors) %in% discrete, , drop = FALSE]) > 0
  # A weighted hazard fit counts a subject's visits by its weight, as
  # coxph's default curve takes the weighted means.
  w <- if (is_hazard_fit(fit) && !is.null(fit$weights)) {
    ids <- fit$model[["(id)"]]
    fit$weights[match(ids, unique(ids))]
  } else rep(1, nrow(X))
  means <- colSums(X * w) / sum(w)
  at_reference <- fit$assign %in% which(of_factor)
  means[at_reference] <- 0
  structure(means, factor_columns = colnames(X)[at_reference])
}

# ---------------------------------------------------------------------------
# baseline_hazard()

#' Baseline hazard of a hazard model
#'
#' The cumulative hazard \eqn{\Lambda(t \mid z)} of a subject whose covariates
#' stay at the values `z` of `newdata` (by default all 0: the baseline), for
#' every hazard model of the package, with its standard error and pointwise
#' confidence limits.
#'
#' * [kee_cox()]: the kernel-weighted Breslow estimator \eqn{\Lambda_0(t) =
#'   \sum_{u \le t} dN(u) / S_0(u)}, where \eqn{dN(u)} sums the kernel
#'   weights \eqn{K_h(u - s)} of the visits at or before \eqn{u} of the
#'   subjects with an event at \eqn{u} and \eqn{S_0(u)} the weights
#'   \eqn{K_h(u - s) e^{\beta' Z(s)}} of the visits at or before \eqn{u} of
#'   the subjects at risk: the same visit weights in both, so that how often
#'   subjects are visited cancels, also when visits end with follow-up, as
#'   they usually do (a two-sided window around an event would hold only
#'   earlier visits, around a subject at risk later ones too, and the
#'   baseline would come out about halved; see the simulation in the
#'   package's `inst/sim`). With every weight equal it is Breslow's
#'   estimator. \eqn{\Lambda(t \mid z) = e^{\beta' z} \Lambda_0(t)}, a step
#'   function.
#' * [kee_additive()]: the Lin-Ying estimator with the same weights,
#'   \eqn{\Lambda_0(t) = \sum_{u \le t} dN(u)/S_0(u) - \beta' \int_0^t
#'   \bar Z(v)\, dv}, \eqn{\bar Z} the kernel-weighted mean covariate of the
#'   subjects at risk (integrated by Gauss-Legendre quadrature between
#'   follow-up times), and \eqn{\Lambda(t \mid z) = \Lambda_0(t) + \beta' z
#'   t}.
#' * [tarvex()]: the sieve \eqn{\alpha(t)}, the hazard \eqn{\lambda(t \mid z)
#'   = g_r\{\alpha(t) + \beta' z\}} and its integral (Gauss-Legendre between
#'   consecutive knots and times). The sieve likelihood weighs an event by
#'   the kernel weights of the subject's visits and the time at risk by
#'   visits on both sides of each time: with a two-sided kernel and visits
#'   that end with follow-up its baseline is too small (about halved in the
#'   simulation; the coefficients are not affected). A warning says so when
#'   the data show it; fit with `one_sided = TRUE` for curves.
#'
#' **Standard errors** are by the delta method. For the estimating equations
#' the variance is the baseline's own, \eqn{\sum_{u \le t} \sum_i W_i^2 /
#' S_0(u)^2} over the subjects with an event at \eqn{u} and their summed
#' weights \eqn{W_i} (with equal weights, the Aalen-Breslow term of
#' [survival::survfit.coxph()]), plus \eqn{h(t)' V h(t)} with \eqn{V} the
#' fit's sandwich variance and \eqn{h} the gradient of \eqn{\Lambda(t \mid
#' z)} in \eqn{\beta}. For [tarvex()] it is the gradient in all coefficients
#' \eqn{(\beta, \gamma)} against their joint sandwich variance, formed from
#' the subjects' gradients and the Hessian of the kernel-weighted sieve
#' likelihood (its \eqn{\beta} block is close to, not equal to, `vcov(fit)`,
#' which comes from the profile score). The limits are
#' \eqn{\Lambda \pm z_{1 - (1 - level)/2}\, \mathrm{se}}, the band of
#' [survival::survfit()]'s default log-scale band for \eqn{e^{-\Lambda}}.
#'
#' The baseline at covariates 0 is an extrapolation when 0 lies far from the
#' data (a calendar year, a laboratory value that is never 0): give
#' `newdata` at values the data cover.
#'
#' @param fit A fit of [kee_cox()], [kee_additive()] or [tarvex()].
#' @param times Times in \eqn{[0, \tau]}, \eqn{\tau} the longest follow-up;
#'   by default the distinct event times ([kee_cox()], [kee_additive()]) or
#'   101 equally spaced times ([tarvex()]).
#' @param newdata `NULL` (all covariates 0) or a data frame with one row of
#'   covariate values, as for [predict()][predict.tarvex_fit].
#' @param level Confidence level of the limits.
#' @return A data frame with columns `time`, for [tarvex()] also `alpha`
#'   (the sieve) and `hazard`, then `cumhaz`, `std.err` (of `cumhaz`),
#'   `conf.low` and `conf.high`. A fit with `strata()` has one baseline per
#'   stratum, from the records of that stratum: the rows come a stratum at a
#'   time, named in a first column `strata`, at `times` or by default at the
#'   stratum's own event times.
#' @seealso [survfit.tarvex_fit()] for survival curves.
#' @examples
#' fit <- tarvex(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'               visits = cohort_visits, bandwidth = 1, one_sided = TRUE)
#' baseline_hazard(fit, times = 0:5)
#'
#' cox <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' baseline_hazard(cox, times = 1:5, newdata = data.frame(biomarker = 1, sex = 0))
#' @export
baseline_hazard <- function(fit, times = NULL, newdata = NULL, level = 0.95) {
  check_hazard_fit(fit, "baseline_hazard()")
  check_level(level)
  tau <- max(fit$model[[1L]][, "time"])
  given <- !is.null(times)
  if (is.null(times)) {
    times <- if (inherits(fit, "tarvex")) seq(0, tau, length.out = 101L)
             else { y <- fit$model[[1L]]; sort(unique(y[y[, "status"] == 1, "time"])) }
  }
  if (!is.numeric(times) || anyNA(times) || any(times < 0 | times > tau))
    stop(sprintf("'times' must be numbers in [0, %s], the range of the follow-up",
                 format(tau)), call. = FALSE)
  if (!is.null(newdata) && (!is.data.frame(newdata) || nrow(newdata) != 1L))
    stop("'newdata' must be a data frame with one row of covariate values", call. = FALSE)
  Z <- curve_design(fit, newdata, rep(0, length(fit$coefficients)))
  columns <- c(if (inherits(fit, "tarvex")) c("alpha", "hazard"),
               "cumhaz", "std.err", "conf.low", "conf.high")
  out <- data.frame(time = as.numeric(times))
  if (!length(times)) {
    out[columns] <- list(numeric(0))
    return(out)
  }
  q <- stats::qnorm(1 - (1 - level) / 2)
  one_stratum <- function(out, k = NULL) {
    if (inherits(fit, "tarvex")) {
      out$alpha <- sieve_alpha(fit$sieve, out$time, k = k)
      out$hazard <- hazard_link(out$alpha + sum(fit$coefficients[!is.na(fit$coefficients)] * Z),
                                fit$r)
    }
    cv <- hazard_curves(fit, Z, out$time, stratum = k)
    out$cumhaz <- cv$cumhaz[, 1]
    out$std.err <- sqrt(cv$var[, 1])
    out$conf.low <- out$cumhaz - q * out$std.err
    out$conf.high <- out$cumhaz + q * out$std.err
    out
  }
  if (is.null(fit$strata)) return(one_stratum(out))
  # One block of rows per stratum, at `times` or at the stratum's own event
  # times.
  y <- fit$model[[1L]]
  stratum_of <- fit$strata[match(fit$model[["(id)"]], unique(fit$model[["(id)"]]))]
  blocks <- lapply(seq_len(nlevels(fit$strata)), function(k) {
    at <- if (given) times
          else sort(unique(y[y[, "status"] == 1 & as.integer(stratum_of) == k, "time"]))
    if (!length(at)) return(NULL)
    block <- one_stratum(data.frame(time = as.numeric(at)), k)
    # A stratum's baseline ends with its last follow-up, as its survfit()
    # curve does: later times are NA, not the last value carried on.
    past <- block$time > max(y[as.integer(stratum_of) == k, "time"])
    block[past, setdiff(names(block), "time")] <- NA_real_
    cbind(strata = factor(levels(fit$strata)[k], levels(fit$strata)), block)
  })
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

# ---------------------------------------------------------------------------
# survfit()

#' @importFrom survival survfit
#' @export
survival::survfit

#' Survival curves from a hazard model
#'
#' One survival curve \eqn{S(t \mid z) = \exp\{-\Lambda(t \mid z)\}} per row
#' of `newdata`: the survival of a subject whose covariates stay at those
#' values over the follow-up, by the model's own baseline (see
#' [baseline_hazard()]: the kernel-weighted Breslow baseline of [kee_cox()],
#' the Lin-Ying baseline of [kee_additive()], the sieve of [tarvex()]). The
#' result is a [survival::survfit.object], so survival's `print()`,
#' `summary(times = )`, `plot()` and `lines()` take it.
#'
#' The pointwise confidence limits come from the standard error of
#' \eqn{\Lambda(t \mid z)} by the delta method with the fit's sandwich
#' variance (see [baseline_hazard()]); `conf.type = "log"`, survival's
#' default, is \eqn{S \exp(\mp z\, \mathrm{se})}. With every kernel weight
#' equal (one visit per subject, a flat kernel wider than the follow-up) the
#' curves of [kee_cox()] are those of `survfit()` on a
#' `coxph(ties = "breslow")` fit.
#'
#' The curves of [kee_cox()] step at the event times, as Breslow's do. Those
#' of [kee_additive()] step at the event times and change in between, those
#' of [tarvex()] are continuous: both are reported at the follow-up times and
#' 101 equally spaced times on \eqn{[0, \tau]} (`summary(times = )` reads
#' the last reported time; [baseline_hazard()] evaluates any time). The
#' additive model's cumulative hazard falls between event times wherever the
#' at-risk mean covariate lies above `z`, as Lin and Ying's estimator does;
#' where it is below 0 at an event time the hazard is negative for those
#' covariate values, the curve is not a survival function there, and a
#' warning says so.
#'
#' @param formula A fit of [kee_cox()], [kee_additive()] or [tarvex()] (the
#'   name of the first argument of survival's generic).
#' @param newdata A data frame of covariate values, one row per curve, as for
#'   [predict()][predict.tarvex_fit]; by default one curve at the means of
#'   the design columns over the visits.
#' @param se.fit Compute standard errors and confidence limits?
#' @param conf.int Confidence level of the limits.
#' @param conf.type `"log"` (the default), `"log-log"`, `"plain"` or `"none"`.
#' @param ... Not used.
#' @return An object of class `c("survfitcox", "survfit")` with one curve per
#'   row of `newdata`: `time`, `n.risk`, `n.event`, `n.censor` (subjects),
#'   `surv`, `cumhaz`, `std.err` (of the cumulative hazard), `lower`,
#'   `upper`, `conf.type`, `conf.int`. A fit with `strata()` gives each row
#'   of `newdata` one curve per stratum, by the stratum's own baseline,
#'   stacked a stratum at a time as survival stacks them, with the number of
#'   times per stratum in `strata`.
#' @examples
#' fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' curves <- survfit(fit, newdata = data.frame(biomarker = c(-1, 1), sex = 0))
#' summary(curves, times = c(1, 3, 5))
#' plot(curves, col = 1:2, conf.int = TRUE, xlab = "years")
#' @name survfit.tarvex_fit
#' @export
survfit.tarvex_fit <- function(formula, newdata = NULL, se.fit = TRUE, conf.int = 0.95,
                               conf.type = c("log", "log-log", "plain", "none"), ...) {
  fit <- formula
  call <- match.call()
  check_hazard_fit(fit, "survfit()")
  check_flag(se.fit, "se.fit")
  check_level(conf.int, "conf.int")
  conf.type <- check_choice(conf.type, c("log", "log-log", "plain", "none"), "conf.type")
  y <- fit$model[[1L]]
  first <- !duplicated(fit$model[["(id)"]])
  Z <- curve_design(fit, newdata, covariate_means(fit))
  # One curve per row of newdata, and with strata one per stratum, stacked.
  levels <- if (is.null(fit$strata)) list(NULL) else seq_len(nlevels(fit$strata))
  weight <- if (is.null(fit$weights)) rep(1, sum(first)) else fit$weights
  parts <- lapply(levels, function(k) {
    of <- if (is.null(k)) TRUE else as.integer(fit$strata) == k
    subject_time <- unname(y[first, "time"])[of]
    subject_status <- unname(y[first, "status"])[of]
    times <- sort(unique(subject_time))
    if (!inherits(fit, "kee_cox")) {
      # A grid for the curves that change between follow-up times; a grid
      # point that only rounding tells from a follow-up time is left out.
      grid <- seq(0, max(times), length.out = 101L)
      apart <- vapply(grid, function(g) all(abs(g - times) > 1e-12 * max(times)), TRUE)
      times <- sort(c(times, grid[apart]))
    }
    c(list(time = times), hazard_curves(fit, Z, times, se = se.fit, stratum = k),
      risk_counts(subject_time, subject_status, times, weight[of]))
  })
  stack <- function(field) {
    x <- lapply(parts, `[[`, field)
    if (is.matrix(x[[1L]])) do.call(rbind, x) else unlist(x)
  }
  times <- stack("time")
  cv <- list(cumhaz = stack("cumhaz"), var = stack("var"))
  counts <- list(n.risk = stack("n.risk"), n.event = stack("n.event"),
                 n.censor = stack("n.censor"))
  if (inherits(fit, "kee_additive"))
    warn_negative(cv$cumhaz[counts$n.event > 0, , drop = FALSE])
  se <- sqrt(cv$var)
  one <- ncol(cv$cumhaz) == 1L
  shape <- function(m) {
    if (one) return(m[, 1])
    colnames(m) <- if (is.null(newdata)) NULL else row.names(newdata)
    m
  }
  surv <- exp(-cv$cumhaz)
  # survival's n: the subjects, per stratum when there are strata.
  n <- if (is.null(fit$strata)) sum(first) else as.vector(table(fit$strata))
  out <- c(list(n = n, time = times), counts,
           list(surv = shape(surv), cumhaz = shape(cv$cumhaz)))
  if (se.fit) {
    limits <- survival_limits(surv, se, conf.int, conf.type)
    out <- c(out, list(std.err = shape(se), logse = TRUE, std.chaz = shape(se)))
    if (conf.type != "none") out <- c(out, list(lower = shape(limits$lower),
                                                upper = shape(limits$upper)))
  }
  if (!is.null(fit$strata))
    out$strata <- stats::setNames(vapply(parts, function(x) length(x$time), 1L),
                                  levels(fit$strata))
  out <- c(out, list(conf.type = conf.type, conf.int = conf.int, call = call))
  structure(out, class = c("survfitcox", "survfit"))
}

#' @export
survfit.async_glm <- function(formula, ...) {
  check_hazard_fit(formula, "survfit()")
}

# Subjects at risk, with an event and censored at each time, each counted
# by its weight as survfit() counts the subjects of a weighted coxph fit.
risk_counts <- function(time, status, times, weight = rep(1, length(time))) {
  o <- order(time)
  later <- rev(cumsum(rev(weight[o])))
  at <- findInterval(times, time[o], left.open = TRUE) + 1L
  count <- function(which) {
    n <- vapply(split(weight[which], factor(match(time[which], times), seq_along(times))),
                sum, 0)
    unname(n)
  }
  list(n.risk = ifelse(at <= length(o), later[pmin(at, length(o))], 0),
       n.event = count(status == 1), n.censor = count(status != 1))
}

# Pointwise limits of S = exp(-Lambda) from the standard error of Lambda, as
# survival forms them for each conf.type.
survival_limits <- function(surv, se, level, type) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  switch(type,
    log = list(lower = surv * exp(-z * se), upper = pmin(surv * exp(z * se), 1)),
    "log-log" = {
      L <- -log(surv)
      list(lower = exp(-L * exp(z * se / L)), upper = exp(-L * exp(-z * se / L)))
    },
    plain = list(lower = pmax(surv - z * se * surv, 0), upper = pmin(surv + z * se * surv, 1)),
    none = list(lower = NULL, upper = NULL))
}

# Between event times the Lin-Ying estimate falls wherever the at-risk mean
# covariate lies above z, and before the first event it may dip below 0 for
# that reason alone; a cumulative hazard below 0 at an event time (a
# "survival" above 1 after the jump) says that the fitted hazard is negative.
warn_negative <- function(cumhaz) {
  bad <- which(colSums(cumhaz < 0, na.rm = TRUE) > 0)
  if (length(bad))
    warning(sprintf(paste0("the cumulative hazard of curve%s %s falls below 0: the additive ",
                           "hazard is negative for these covariate values, and the curve is ",
                           "not a survival function there"),
                    if (length(bad) > 1) "s" else "", paste(bad, collapse = ", ")),
            call. = FALSE)
}

# The hazard and the cumulative hazard of a tarvex() fit at covariates z,
# with pointwise limits: on the log scale for the hazard (its standard error
# g_r'(eta) sqrt(D' V D), D = (z, B(t))), as in baseline_hazard() for the
# cumulative hazard. For the baseline plot.
sieve_band <- function(fit, z, times, level) {
  warn_two_sided_sieve(fit)
  keep <- !is.na(fit$coefficients)
  V <- sieve_variance(fit)
  cv <- sieve_curves(fit, V, matrix(z[keep], 1L), times)
  B <- sieve_basis(fit$sieve, times)
  eta <- sieve_alpha(fit$sieve, times) + sum(fit$coefficients[keep] * z[keep])
  D <- cbind(matrix(z[keep], length(times), sum(keep), byrow = TRUE), B)
  hazard <- hazard_link(eta, fit$r)
  se_log <- link_slope(eta, fit$r) * sqrt(pmax(rowSums((D %*% V) * D), 0)) / hazard
  q <- stats::qnorm(1 - (1 - level) / 2)
  se <- sqrt(cv$var[, 1])
  data.frame(time = times, hazard = hazard, hazard.low = hazard * exp(-q * se_log),
             hazard.high = hazard * exp(q * se_log), cumhaz = cv$cumhaz[, 1],
             cumhaz.low = cv$cumhaz[, 1] - q * se, cumhaz.high = cv$cumhaz[, 1] + q * se)
}

# ---------------------------------------------------------------------------
# Residuals and fitted values

#' Residuals and fitted values of a fitted tarvex model
#'
#' **Score residuals** (`type = "score"`, every fit): each subject's row of
#' the estimating function at the estimate, the rows whose outer products
#' form the middle of the sandwich variance (= [sandwich::estfun()]): for
#' [kee_cox()] the subject's event terms, for [kee_additive()] its share
#' \eqn{U_i - M_i \hat\beta} of the linear estimating function, for
#' [tarvex()] its profile score, for [async_glm()] its pairs' terms. They
#' sum to zero over the subjects at the root (to the solver's tolerance). A
#' time-varying [async_glm()] fit gives an array of subjects x terms x times:
#' one matrix per fitted time. Terms the data could not identify have NA
#' columns. Under `na.action = na.exclude` a hazard model's score rows have
#' one row per row of `data`, NA for the subjects left out.
#'
#' **Response and Pearson residuals** (constant-coefficient [async_glm()]
#' fits): a response \eqn{y} at time \eqn{t} is compared with its fitted
#' value, the mean \eqn{\mu(x_k'\hat\beta)} at the subject's visits paired
#' with it, weighted by the kernel \eqn{K_h(t - s_k)} of their lags: the
#' comparison the estimating equation makes, pair by pair. With an intercept
#' in the model the residuals weighted by each response's total pair weight
#' sum to zero. Pearson residuals divide by the square root of the family's
#' variance at the fitted value. A response without a visit inside the
#' kernel window has no fitted value (NA). Under `na.action = na.exclude`
#' the result has one entry per row of `responses`.
#'
#' Hazard models have no fitted value or residual per response, time-varying
#' fits none per response; `deviance()` has no meaning for these estimators,
#' nor has `weights()` except for the weights a fit was given: the response
#' weights of `async_glm(weights = )`, one per kept response, and the subject
#' weights of the hazard models, one per kept subject. Each of these is an
#' error saying so, never `NULL`.
#'
#' @param object A fitted model (`tarvex_fit`).
#' @param type `"score"`; for [async_glm()] with constant coefficients also
#'   `"response"` (the default there) and `"pearson"`.
#' @param ... Not used.
#' @return Score residuals: a matrix with one row per subject (named by id)
#'   and one column per term (an array with a third dimension of times for a
#'   time-varying fit). Response and Pearson residuals and `fitted()`: one
#'   value per response of the fit.
#' @examples
#' fit <- kee_additive(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                     visits = cohort_visits, bandwidth = 0.5)
#' colSums(residuals(fit, type = "score"))
#'
#' g <- async_glm(y ~ x, panel_responses, panel_visits, bandwidth = 0.3)
#' head(cbind(fitted = fitted(g), pearson = residuals(g, type = "pearson")))
#' @name residuals.tarvex_fit
#' @export
residuals.tarvex_fit <- function(object, type = NULL, ...) {
  per_response <- !is_hazard_fit(object) && !is_time_varying(object)
  types <- if (per_response) c("response", "pearson", "score") else "score"
  if (is.null(type)) type <- types[1]
  if (!is.character(type) || length(type) != 1L || !type %in% types)
    stop(sprintf("residuals of type %s do not apply to %s%s() fits; choose %s",
                 describe_value(type), if (is_time_varying(object)) "time-varying " else "",
                 class(object)[1], paste0("\"", types, "\"", collapse = " or ")),
         call. = FALSE)
  if (type == "score") {
    scores <- score_rows(object)
    # A hazard model's subjects are the rows of `data`: na.exclude pads them.
    return(if (is_hazard_fit(object)) stats::naresid(object$na.action, scores) else scores)
  }
  fitted <- response_fitted(object)
  res <- fitted$y - fitted$mu
  # As glm's: a response of prior weight w has variance V(mu) / w.
  if (type == "pearson")
    res <- res * sqrt(if (is.null(object$weights)) 1 else object$weights) /
      sqrt(object$family$variance(fitted$mu))
  stats::naresid(object$na.action, res)
}

#' @rdname residuals.tarvex_fit
#' @export
fitted.tarvex_fit <- function(object, ...) {
  if (is_hazard_fit(object))
    stop(sprintf(paste0("%s() fits have no fitted value per observation: use predict() ",
                        "for the linear predictor or survfit() for survival curves"),
                 class(object)[1]), call. = FALSE)
  if (is_time_varying(object))
    stop("a time-varying fit has no single fitted value per response: use ",
         "predict(fit, newdata) at the fitted times", call. = FALSE)
  stats::napredict(object$na.action, response_fitted(object)$mu)
}

#' @rdname residuals.tarvex_fit
#' @export
weights.tarvex_fit <- function(object, ...) {
  # async_glm(weights = ) keeps its responses' weights, one per kept response;
  # the hazard models their subjects' weights, one per kept subject.
  if (!is.null(object$weights)) return(object$weights)
  stop(sprintf(paste0("%s() fits have no prior weights: every subject counts once, and ",
                      "the kernel weight of a visit depends on the time it stands in for"),
               class(object)[1]), call. = FALSE)
}

#' @rdname residuals.tarvex_fit
#' @export
deviance.tarvex_fit <- function(object, ...) {
  stop(sprintf("%s() fits have no deviance: %s", class(object)[1],
               if (inherits(object, "tarvex"))
                 "logLik() gives their kernel-weighted log-likelihood"
               else "they solve an estimating equation, not a likelihood"), call. = FALSE)
}

# The subjects' estimating-function rows: kept by the fit, or for
# kee_additive() formed when asked for, so that fits that never need them
# do not pay for them.
score_rows <- function(fit) {
  if (!is.null(fit$scores)) return(fit$scores)
  if (!inherits(fit, "kee_additive"))
    stop("this fit keeps no per-subject estimating-function rows", call. = FALSE)
  additive_score_rows(fit)
}

# kee_additive(): each subject's share r_s = U_s - M_s est of n (b - A est),
# the rows whose outer products make the fit's Sigma, from its kept visits
# with the design measured from its mean over the visits as the fit measured
# it (its scaling only rescales the columns of the rows). U_s is the
# subject's event terms with the kernel weights alone as risk weights; M_s
# est pairs the subject's deviations from the kernel-weighted mean at each
# quadrature node (records at risk when T >= t_q) with the record's own
# excess hazard Z' est. The compiled additive fit forms the rows with its
# solution, which on these records is the fit's estimate.
additive_score_rows <- function(fit) {
  rec <- fit_records(fit)
  rec$cov_design <- sweep(rec$X, 2L, fit$centring$centre[colnames(rec$X)],
                          check.margin = FALSE)
  quad <- quadrature_rule(fit$nodes, rec$tau)
  est <- do.call(additive_fit_cpp, c(risk_set_arguments(rec, tarvex_control()), list(
    quad_nodes = quad$nodes, quad_weights = quad$weights, tau = quad$tau)))
  scores <- est$residuals
  dimnames(scores) <- list(as.character(unique(fit$model[["(id)"]])), colnames(rec$X))
  if (length(fit$aliased))
    scores <- widen_scores(scores, match(colnames(rec$X), names(fit$coefficients)),
                           names(fit$coefficients))
  scores
}

# Each kept response of a constant-coefficient async_glm() fit with its
# fitted value: the kernel-weighted mean of mu(x_k' beta) over the visits of
# its subject inside the window (NA when none is).
response_fitted <- function(fit) {
  rec <- fit_longitudinal_records(fit)
  kern <- kernel_spec(fit$kernel, fit$bandwidth, fit$one_sided)
  pairs <- kernel_pairs(rec, kern)
  mu <- fit$family$linkinv(drop(rec$cov_design %*% rec$beta))
  n <- length(rec$y)
  j <- factor(pairs$j + 1L, levels = seq_len(n))
  total <- as.vector(tapply(pairs$weight, j, sum, default = 0))
  paired <- as.vector(tapply(pairs$weight * mu[one_based(pairs$k)], j, sum, default = 0))
  list(y = rec$y, mu = ifelse(total > 0, paired / total, NA_real_))
}

# The record table of an async_glm() fit, rebuilt from its kept visits and
# responses in the layout of the pairing routine: subjects numbered from 0
# in the order of the visits, which are sorted by subject.
fit_longitudinal_records <- function(fit) {
  mf <- fit$model
  keep <- !is.na(fit$coefficients)
  X <- coded_design(fit, mf)[, keep, drop = FALSE]
  ids <- unique(mf[["(id)"]])
  visit_group <- zero_based(match(mf[["(id)"]], ids))
  visits_of <- tabulate(visit_group + 1L, length(ids))
  cov_end <- cumsum(visits_of)
  resp <- fit$responses
  list(cov_design = X, beta = fit$coefficients[keep], visit_time = mf[["(time)"]],
       visit_group = visit_group, cov_start = as.integer(cov_end - visits_of),
       cov_end = as.integer(cov_end), resp_group = zero_based(match(resp[["(id)"]], ids)),
       resp_time = resp[["(time)"]], y = resp[[1L]])
}
