# tarvex(): the sieve likelihood of the hazard link family g_r with
# covariates measured at visits.
#
# The hazard of subject i is g_r(alpha(t) + beta' Z_i(t)), with g_0 = exp
# (Cox) and g_r(u) = (1 + r u)^(1/r) otherwise (r = 1: additive). The
# baseline alpha(t) is a B-spline sieve on [0, tau]; the likelihood ties each
# visit to the follow-up time and to the quadrature nodes of the cumulative
# hazard through K_h. This file builds those inputs once per data set (the
# basis and the nodes) and once per bandwidth (the kernel weights and, for
# r != 0, the constraint rows), exactly as the compiled cross-validation
# builds them for its folds, so that the final fit is the fit the folds made,
# on all subjects. Then it fits, forms the sandwich variance and builds the
# fit object. R/cv.R chooses the bandwidth.

# ---------------------------------------------------------------------------
# Arguments

check_link <- function(r) {
  if (!is.numeric(r) || length(r) != 1L || !is.finite(r))
    stop(sprintf("'r' must be one finite number (0: Cox, 1: additive); got %s",
                 describe_value(r)), call. = FALSE)
  as.numeric(r)
}

# ---------------------------------------------------------------------------
# The sieve: B-splines on [0, tau]

# `df` B-spline functions with the intercept kept, so that they sum to 1 at
# every time and the sieve needs no separate constant. Cubic with
# df - 4 interior knots equally spaced on [0, tau]; below four functions the
# degree drops to df - 1 (one function is the constant).
sieve_layout <- function(df, tau) {
  degree <- min(3L, df - 1L)
  n_inner <- df - degree - 1L
  list(df = df, degree = degree, tau = tau,
       knots = seq(0, tau, length.out = n_inner + 2L)[-c(1L, n_inner + 2L)])
}

# What the sieve can support. The likelihood sees the baseline at the event
# times and, through the cumulative hazard, only at the quadrature nodes:
# with about as many functions as nodes, a spline that is low at every node
# and high at the events raises the likelihood without bound (on the
# example cohort df = 30 with 30 nodes took the log-likelihood from -762 to
# +3,692). And with about as many functions as events, the spline spikes at
# single events between the nodes, however many nodes there are (60 example
# subjects, 27 events: df = 20 gave coefficients of the sieve near 1e5 with
# 40, 60 or 80 nodes). So
#   nodes >= 2 df, and df <= events / 2 (df = 1 always),
# inside which every fit on the example cohort (27 to 225 events) and on
# PBC kept its log-likelihood and coefficients in line with smaller df. A
# function whose support holds no event at all (a tail of censorings) is
# not refused: its coefficient runs off to -Inf, a hazard of 0 there, which
# is the maximum the data give and leaves the covariate effects alone.
#
# With strata every stratum's baseline is a sieve of its own, so the limit
# holds within each stratum, and a stratum without events has a baseline
# the data say nothing about (its coefficients run off to -Inf): both are
# errors naming the stratum.
check_sieve_size <- function(df, nodes, rec) {
  if (nodes < 2 * df)
    stop(sprintf(paste0("'nodes' = %d is too few for df = %d B-spline functions: the ",
                        "cumulative hazard sees the baseline only at the nodes, so nodes ",
                        "must be at least 2 * df = %s; raise 'nodes' or lower 'df'"),
                 nodes, df, format(2 * df)), call. = FALSE)
  if (!is.null(rec$stratum)) return(check_strata_size(df, rec))
  events <- sum(rec$subject_status == 1)
  most <- max(1L, events %/% 2L)
  if (df > most)
    stop(sprintf(paste0("'df' = %d is too many for %d event%s: the sieve needs at least 2 ",
                        "events per B-spline function, so df can be at most %d"),
                 df, events, plural(events), most), call. = FALSE)
  invisible()
}

check_strata_size <- function(df, rec) {
  events <- tabulate(subject_strata_codes(rec)[rec$subject_status == 1], length(rec$strata))
  none <- which(events == 0L)
  if (length(none))
    stop(sprintf(paste0("stratum '%s' of strata() in 'formula' has no events: its baseline ",
                        "hazard cannot be estimated; leave its subjects out or merge it ",
                        "with another stratum"), rec$strata[none[1]]), call. = FALSE)
  most <- pmax(1L, events %/% 2L)
  short <- which(df > most)
  if (length(short)) {
    k <- short[which.min(most[short])]
    stop(sprintf(paste0("'df' = %d is too many for the %d event%s of stratum '%s' of strata() ",
                        "in 'formula': each stratum's baseline needs at least 2 events per ",
                        "B-spline function, so df can be at most %d"),
                 df, events[k], plural(events[k]), rec$strata[k], min(most)), call. = FALSE)
  }
  invisible()
}

# Each subject's stratum code (records come in subject order).
subject_strata_codes <- function(rec) rec$stratum[!duplicated(rec$subject)]

# The basis at `t` (times in [0, tau]), one row per time.
sieve_basis <- function(sieve, t) {
  if (sieve$degree == 0L) return(matrix(1, length(t), 1L))
  B <- splines::bs(t, knots = sieve$knots, degree = sieve$degree, intercept = TRUE,
                   Boundary.knots = c(0, sieve$tau))
  matrix(as.numeric(B), nrow = length(t))
}

# The link g_r, floored where 1 + r u <= 0 as the compiled likelihood floors it.
hazard_link <- function(u, r) {
  if (r == 0) return(exp(u))
  base <- 1 + r * u
  ifelse(base > 0, pmax(base, 0)^(1 / r), 2.220446e-16)
}

# ---------------------------------------------------------------------------
# Inputs of the likelihood

# What does not depend on the bandwidth: the record table, the kernel (its
# bandwidth left open: cross-validation chooses it, or the fit is given it),
# the sieve, the quadrature rule and the basis at the follow-up times and
# nodes. Built once and shared by the cross-validation and the fit.
sieve_design <- function(formula, data, visits, id, time, df, nodes, kernel, one_sided,
                         control, na.action, weights = NULL, subset = NULL,
                         env = parent.frame()) {
  cases <- hazard_cases(data, visits, id, weights, subset, env, na.action)
  kern <- kernel_spec(kernel, NULL, one_sided, open = TRUE)
  rec <- survival_records(formula, cases$data, cases$visits, id, time, na.action)
  sieve_inputs(with_subject_weights(rec, cases, id), kern, df, nodes, control)
}

# The same from a record table at hand (the estimating equations
# cross-validate with the sieve likelihood on their own records).
sieve_inputs <- function(rec, kern, df, nodes, control) {
  check_sieve_size(df, nodes, rec)
  # The node kernel is never formed: its pairs are listed, and counted
  # against kernel_limit, at each bandwidth (node_pairs()).
  check_quadrature_size(nodes, 0, control)
  sieve <- sieve_layout(df, rec$tau)
  quad <- quadrature_rule(nodes, rec$tau)
  design <- list(rec = rec, kern = kern, sieve = sieve, quad = quad,
                 basis_event = sieve_basis(sieve, rec$surv_time),
                 basis_quad = sieve_basis(sieve, quad$time))
  if (is.null(rec$stratum)) return(design)
  stratified_design(design, length(rec$strata))
}

# With strata every stratum has a baseline of its own, B(t)' gamma_s, and
# the covariate effects are shared. The likelihood takes them as one sieve
# of df * S functions: a record's basis row sits in its stratum's block of
# columns, and the quadrature rule is laid down once per stratum, copy s
# with the basis in block s and pairs only with the records of its own
# stratum (node_pairs()), so that each stratum's cumulative
# hazard runs over its own subjects. The compiled fits, constraints and
# variance then take the stratified likelihood as they take one sieve.
stratified_design <- function(design, n_strata) {
  quad <- design$quad
  Q <- length(quad$nodes)
  for (field in c("nodes", "weights", "time", "time_weight"))
    quad[[field]] <- rep(quad[[field]], n_strata)
  quad$stratum <- rep(seq_len(n_strata), each = Q)
  design$quad <- quad
  design$basis_quad <- kronecker(diag(n_strata), design$basis_quad)
  design$basis_event <- stratum_blocks(design$basis_event, design$rec$stratum, n_strata)
  design$n_strata <- n_strata
  design
}

# Basis rows `B` moved into the block of columns of their stratum (1-based).
stratum_blocks <- function(B, stratum, n_strata) {
  df <- ncol(B)
  out <- matrix(0, nrow(B), df * n_strata)
  rows <- seq_len(nrow(B))
  for (j in seq_len(df)) out[cbind(rows, (stratum - 1L) * df + j)] <- B[, j]
  out
}

# The kernel weights of the likelihood at bandwidth h: each record's event
# weight K_h(T - s) and the (node, record) pairs of the integral with their
# weights K_h(t_q - s) (node_pairs()), formed as the cross-validation forms
# them.
#
# Subject weights multiply both, so that a subject of weight k enters the
# likelihood as k copies; with strata each stratum's copy of the nodes sees
# only its own records. `kernel_event_weight` keeps the event weights
# without the subject weights, for the variance routine, which weighs them
# itself.
kernel_inputs <- function(design, h, control = tarvex_control()) {
  kern <- kernel_at(design$kern, h)
  rec <- design$rec
  event <- kernel_weight(kern, rec$surv_time - rec$obs_time)
  w <- rec$subject_weight
  list(kernel_event_weight = event,
       event_weight = if (is.null(w)) event else event * w,
       node_pairs = node_pairs(design, kern, w, control))
}

# The (node, record) pairs of the likelihood's integral and of the
# variance's node terms, listed by the compiled code from the visits in time
# order without forming the node-by-record kernel: node by node
# (`first`: 0-based offsets, Q + 1 of them), each node's records ascending
# (`record`, 0-based) with the weight K_h(t_q - s_k) times the subject weight
# `weight` (`kernel`, never 0), for every record with T_k >= t_q; the
# likelihood keeps those with T_k > t_q (likelihood_pairs()). Their number
# is held to kernel_limit at `pair_bytes` a pair (check_pair_count()).
#
# With `keep = FALSE` the pairs are only counted, none kept (`record` and
# `kernel` NULL), and the count is held to the limit all the same: the
# cross-validation checks its widest bandwidth so before it fits any fold.
# `remedy` is the way out the error offers besides a higher limit.
node_pairs <- function(design, kern, weight, control, keep = TRUE,
                       remedy = pair_count_remedy) {
  rec <- design$rec
  quad <- design$quad
  pairs <- sieve_node_pairs_cpp(
    quad$time, quad$nodes, rec$tau, rec$obs_time, rec$surv_time, kern$bandwidth, kern$name,
    kern$one_sided, if (keep) floor(control$kernel_limit / pair_bytes) else 0, weight,
    if (!is.null(rec$stratum)) zero_based(rec$stratum),
    if (!is.null(quad$stratum)) zero_based(quad$stratum))
  # The rule is laid down once per stratum; the user chose the nodes of one.
  nodes <- length(quad$time) %/% max(1L, design$n_strata)
  check_pair_count(pairs$count, nodes, length(rec$surv_time), control, remedy)
  pairs
}

# The pairs of the likelihood's integral (record at risk after the node time,
# strictly), 1-based: node, record and weight. A tie T_k = t_q is decided on
# the node time the compiled fit computes, (z_q + 1) (tau / 2) in the
# design's own time unit, not on R's quad$time: in the fit's time unit that
# is rounded differently, and a record on a node would be in the fit's
# integral but not here, or the other way round.
likelihood_pairs <- function(design, pairs) {
  node <- rep.int(seq_along(design$quad$time), diff(pairs$first))
  record <- pairs$record + 1L
  node_time <- (design$quad$nodes + 1) * (design$rec$tau * 0.5)
  keep <- design$rec$surv_time[record] > node_time[node]
  list(node = node[keep], record = record[keep], kernel = pairs$kernel[keep])
}

# The scale of the compiled objective (its minimum is -loglik / scale): the
# number of subjects, or with weights their weighted number, so that a
# weighted fit and the fit of its copies run the same path to the same
# optimum. Any positive number would do for the optimum itself (survey
# weights summing past the largest integer are held there).
likelihood_scale <- function(rec) {
  if (is.null(rec$subject_weight)) return(rec$n_subject)
  total <- round(sum(rec$subject_weight[!duplicated(rec$subject)]))
  as.integer(min(max(1, total), .Machine$integer.max))
}

# Constraint rows that keep 1 + r eta positive where a likelihood term can be
# non-zero, from the compiled builder the cross-validation's folds use, with
# every record training: an event row [X_k, B(T_k)] for every record whose
# event lag lies in the kernel's support (or has a non-zero weight), and a
# pair row [X_k, B(t_q)] for every node at which record k is at risk with its
# lag in the support, ordered by node, then record.
#
# With strata a record meets only its own stratum's nodes: the rows are
# built a stratum at a time, from its records and its copy of the nodes.
# (The builder lists a pair wherever the lag lies in the kernel's support,
# whatever the kernel's value; given all nodes at once it would bind the
# other strata's baselines to the record's covariates.)
sieve_constraints <- function(design, weights, h, r) {
  rec <- design$rec
  rows <- function(k, q) {
    sieve_constraints_cpp(rec$cov_design[k, , drop = FALSE],
                          design$basis_event[k, , drop = FALSE],
                          design$basis_quad[q, , drop = FALSE], rec$surv_time[k],
                          rec$obs_time[k], design$quad$nodes[q], rec$tau, h, design$kern$name,
                          design$kern$one_sided, r, weights$event_weight[k])
  }
  if (is.null(rec$stratum))
    return(rows(seq_along(rec$surv_time), seq_along(design$quad$nodes)))
  parts <- lapply(seq_len(design$n_strata), function(s)
    rows(which(rec$stratum == s), which(design$quad$stratum == s)))
  list(event = do.call(rbind, lapply(parts, `[[`, "event")),
       pair = do.call(rbind, lapply(parts, `[[`, "pair")))
}

# ---------------------------------------------------------------------------
# Fit and variance

# The SLSQP fit with restart (under the constraint `rows`; none for r = 0),
# or the interior-point fit, at bandwidth h with the kernel weights there.
# Returns the compiled result (status, minimum, solution, ...).
sieve_fit <- function(design, weights, rows, r, h, method, control) {
  rec <- design$rec
  p <- ncol(rec$cov_design)
  q <- ncol(design$basis_event)
  quad <- design$quad
  n <- likelihood_scale(rec)
  if (method == "barrier")
    return(sieve_barrier_fit(n, r, rec$tau, rec$cov_design, design$basis_event,
                             rec$surv_time, rec$status, weights$event_weight, quad$nodes,
                             quad$weights, design$basis_quad, weights$node_pairs,
                             control$max_newton, control$gap_tol, control$se_tol))
  if (is.null(rows)) rows <- list(event = matrix(0, 0, p + q), pair = matrix(0, 0, p + q))
  sieve_fit_cpp(n, r, rec$tau, rec$cov_design, design$basis_event,
                rec$surv_time, rec$status, weights$event_weight, quad$nodes, quad$weights,
                design$basis_quad, weights$node_pairs, rows$event, rows$pair,
                control$maxeval, control$xtol_rel)
}

# The sandwich pieces of beta at (beta, gamma) in one compiled call: the
# subject scores, A and B, with the kernel weights `weights` that the fit at
# bandwidth h used (the routine weighs the event terms by the subject
# weights itself).
sieve_sandwich_pieces <- function(design, weights, h, beta, gamma, r, control) {
  rec <- design$rec
  rec$kern <- kernel_at(design$kern, h)
  rec$event_weight <- weights$kernel_event_weight
  do.call(sieve_variance_cpp, c(risk_set_arguments(rec, control), list(
    beta = beta, gamma = gamma, r = r, basis_event = design$basis_event,
    quad_nodes = design$quad$nodes, quad_weights = design$quad$weights, tau = rec$tau,
    basis_quad = design$basis_quad, node_pairs = weights$node_pairs)))
}

# SLSQP's codes 1-4 are convergence; 5 and 6 mean it stopped at a limit. The
# barrier reports 1 or -1.
fit_converged <- function(status) status >= 1L && status <= 4L

fit_status_text <- function(status, method) {
  if (method == "barrier")
    return(if (status == 1L) "within se_tol standard errors of the maximum"
           else "did not converge")
  switch(as.character(status),
         "1" = "success", "2" = "stop value reached", "3" = "objective tolerance reached",
         "4" = "parameter tolerance reached", "5" = "maxeval reached",
         "6" = "time limit reached", "-1" = "generic failure", "-2" = "invalid arguments",
         "-3" = "out of memory", "-4" = "halted by rounding errors", "-5" = "forced stop",
         "unknown status")
}

# The likelihood terms at which 1 + r eta <= 0, where the compiled likelihood
# floors the hazard instead of modelling it: event records with a weight, and
# (node, record) pairs at risk with a weight. SLSQP constrains the event
# records, and the node pairs only during a restart whose polishing run drops
# them again, so its solution may leave the domain there. The barrier never
# leaves it. Returns the count, the total, and the count of terms on the
# domain's edge: 1 + r eta below 1e-6 of its median over the terms. There a
# constraint holds the estimate (the barrier's as much as SLSQP's: its
# terms approach the edge as the duality gap closes), the score is not
# zero, and the sandwich does not apply. Interior solutions keep every term
# far from that: the smallest 1 + r eta is a sizeable fraction of the median.
floored_terms <- function(design, weights, pairs, theta, r) {
  if (r == 0) return(c(floored = 0L, terms = NA_integer_, edge = 0L))
  rec <- design$rec
  p <- ncol(rec$cov_design)
  xb <- drop(rec$cov_design %*% theta[seq_len(p)])
  gamma <- theta[-seq_len(p)]
  event <- rec$status == 1 & (is.na(weights$event_weight) | weights$event_weight != 0)
  zeta <- drop(design$basis_quad %*% gamma)
  base <- c((1 + r * (xb + drop(design$basis_event %*% gamma)))[event],
            1 + r * (zeta[pairs$node] + xb[pairs$record]))
  edge <- 1e-6 * stats::median(base, na.rm = TRUE)
  c(floored = sum(base <= 0, na.rm = TRUE), terms = length(base),
    edge = sum(base > 0 & base < edge, na.rm = TRUE))
}

# For r < 0 the barrier rewards linear predictors far below the domain's
# edge without limit, and the interior-point fit can run off. It then
# usually reports failure itself; as a guard against one that reports
# success: a fit within its gap of the maximum is never further than that
# below the best constant hazard (beta = 0, gamma = c: the basis functions
# sum to one), whose scaled log-likelihood is a log(a / b) - a for event
# weight a and at-risk integral b; one that is has diverged.
below_constant_hazard <- function(fit, design, weights, pairs) {
  rec <- design$rec
  w <- weights$event_weight[rec$status == 1]
  n <- likelihood_scale(rec)
  a <- sum(w) / n
  Q <- length(design$quad$time)
  at_node <- tapply(pairs$kernel, factor(pairs$node, levels = seq_len(Q)), sum, default = 0)
  b <- sum(design$quad$weights * rec$tau / 2 * as.vector(at_node)) / n
  if (!is.finite(a) || !is.finite(b) || a <= 0 || b <= 0) return(FALSE)
  constant <- a * log(a / b) - a
  -fit$minimum < constant - fit$duality_gap - 1e-8 * abs(constant)
}

# The fit's status and the terms it floors, each a warning when it is not
# clean: estimates that are reported, but flagged. The likelihood's pairs are
# read off the listing once, where a check needs them.
check_fit <- function(fit, design, weights, r, method) {
  status <- as.integer(fit$status)
  converged <- fit_converged(status)
  text <- fit_status_text(status, method)
  pairs <- if (r != 0 || method == "barrier") likelihood_pairs(design, weights$node_pairs)
  if (converged && !all(is.finite(fit$solution))) {
    converged <- FALSE
    text <- paste(text, "at estimates that are not finite")
  } else if (converged && method == "barrier" &&
             below_constant_hazard(fit, design, weights, pairs)) {
    converged <- FALSE
    text <- paste("stopped as converged, but the log-likelihood is below that of",
                  "the best constant hazard")
  }
  if (!converged)
    warning(sprintf("the %s fit did not converge (status %d: %s); estimates are unreliable",
                    if (method == "barrier") "interior-point" else "SLSQP", status,
                    text), call. = FALSE)
  floored <- floored_terms(design, weights, pairs, fit$solution, r)
  if (floored[["floored"]] > 0)
    warning(sprintf(paste0(
      "the solution leaves the domain of the link at %d of %d likelihood terms, ",
      "where the hazard is floored at 2.2e-16 instead of being modelled; ",
      "method = \"barrier\" keeps every term inside"),
      floored[["floored"]], floored[["terms"]]), call. = FALSE)
  held <- if (floored[["floored"]] > 0)
    "the solution leaves the link's domain, where the sandwich variance does not hold"
  else if (floored[["edge"]] > 0)
    sprintf(paste0("the estimate lies on the edge of the link's domain (1 + r eta near 0 ",
                   "at %d of %d likelihood terms): the domain holds it there, not a zero ",
                   "score, and the sandwich variance does not hold"),
            floored[["edge"]], floored[["terms"]])
  list(status = status, converged = converged, floored = floored[["floored"]], held = held,
       failure = if (!converged) sprintf("status %d, %s", status, text))
}

link_name <- function(r) {
  if (r == 0) "Cox" else if (r == 1) "additive" else "transformation"
}

# The fit at bandwidth h on all subjects, its sandwich variance and the
# fit object. The fit runs in the time unit of the longest follow-up (tau
# = 1 inside), so that days, hours or seconds give the same fit; its
# results come back in the user's time unit and covariate units.
sieve_model <- function(design, r, h, method, control, call, formula, cv) {
  rec <- design$rec
  rec$kern <- kernel_at(design$kern, h)
  rec$event_weight <- kernel_weight(rec$kern, rec$surv_time - rec$obs_time)
  rec <- count_unused_events(rec)

  unit <- if (rec$tau > 0) rec$tau else 1
  inner <- in_time_unit(design, unit)
  weights <- kernel_inputs(inner, h / unit, control)
  rows <- if (method == "slsqp" && r != 0) sieve_constraints(inner, weights, h / unit, r)
  fit <- sieve_fit(inner, weights, rows, r, h / unit, method, control)
  check <- check_fit(fit, inner, weights, r, method)

  terms <- colnames(rec$cov_design)
  p <- length(terms)
  beta <- fit$solution[seq_len(p)]
  gamma <- fit$solution[-seq_len(p)]
  q <- length(gamma)
  pieces <- sieve_sandwich_pieces(inner, weights, h / unit, beta, gamma, r, control)
  dimnames(pieces$A) <- list(terms, terms)
  bread <- invert_or_na(pieces$A, "information matrix A")
  colnames(pieces$scores) <- terms
  span <- identified_span(rec, rec$kern, h)
  gamma[!rep(functions_in_span(design$sieve, span), length.out = q)] <- NA
  timed <- from_time_unit(unit, r, beta = stats::setNames(beta, terms), gamma = gamma,
                          var = sandwich_var(bread, pieces$B / rec$n_subject), bread = bread,
                          scores = pieces$scores)
  user <- to_user_units(rec$centring, timed$beta, var = timed$var, bread = timed$bread,
                        scores = timed$scores, gamma = timed$gamma)
  # The pseudo-log-likelihood in the user's time unit: the kernel weights
  # and hazards scale by 1 / unit, and each event's log hazard shifts by
  # -log(unit).
  inner_logLik <- -likelihood_scale(rec) * fit$minimum
  w <- if (is.null(rec$subject_weight)) 1 else rec$subject_weight
  event_weight <- sum((w * rec$event_weight)[rec$status == 1])

  hazard_fit(rec, call, formula, "tarvex",
             sprintf("Kernel-weighted sieve likelihood, %s link (r = %s), %s fit",
                     link_name(r), format(r), if (method == "barrier") "interior-point"
                     else "SLSQP"),
             coefficients = user$beta,
             var = trusted_variance(user$var, rec$n_subject, p + q,
                                    held = check$held),
             scores = user$scores, bread = user$bread, exponentiate = r == 0,
             converged = check$converged, failure = check$failure, status = check$status,
             optimizer = method,
             floored = check$floored,
             logLik = inner_logLik / unit - log(unit) * event_weight,
             sieve = c(design$sieve, list(gamma = per_stratum(user$gamma, rec), unit = unit,
                                          gamma_unit = per_stratum(
                                            unit_gamma(rec$centring, beta, gamma), rec),
                                          span = span)),
             nodes = length(design$quad$nodes) %/% (if (is.null(rec$stratum)) 1L
                                                     else length(rec$strata)), r = r,
             # Only the interior-point fit counts its steps.
             iterations = if (method == "barrier") as.integer(fit$newton_iterations),
             cv = cv)
}

# The sieve's coefficients as the fit reports them: a vector, or with
# strata a matrix with one column per stratum, named by its level.
per_stratum <- function(gamma, rec) {
  if (is.null(rec$stratum)) return(gamma)
  S <- length(rec$strata)
  matrix(gamma, ncol = S, dimnames = list(sprintf("gamma%d", seq_len(length(gamma) / S)),
                                          rec$strata))
}

# The coefficients of stratum k's baseline (k NULL: the fit has no strata).
stratum_gamma <- function(sieve, k = NULL, gamma = sieve$gamma) {
  if (!is.matrix(gamma)) return(gamma)
  if (is.null(k)) stop("a fit with strata() has one baseline per stratum; name the stratum",
                       call. = FALSE)
  gamma[, k]
}

# Names of the sieve's coefficients in the joint variance: gamma1, ..., or
# with strata gamma1[stratum], ..., a stratum at a time.
gamma_names <- function(gamma) {
  if (!is.matrix(gamma)) return(sprintf("gamma%d", seq_along(gamma)))
  sprintf("%s[%s]", rownames(gamma), rep(colnames(gamma), each = nrow(gamma)))
}

# The design with every time divided by `unit`. The basis matrices stay as
# they are: the knots scale with tau.
in_time_unit <- function(design, unit) {
  rec <- design$rec
  for (field in c("surv_time", "obs_time", "subject_time", "tau"))
    rec[[field]] <- rec[[field]] / unit
  design$rec <- rec
  for (field in c("time", "time_weight", "tau"))
    design$quad[[field]] <- design$quad[[field]] / unit
  design$sieve$tau <- rec$tau
  design$sieve$knots <- design$sieve$knots / unit
  design
}

# The fit in time units of `unit` mapped to the user's time unit. The
# hazard scales by 1 / unit. For r = 0 that shifts the log hazard, so
# gamma by -log(unit); for r != 0, g_r(eta) / unit = g_r(eta') with
# 1 + r eta' = c (1 + r eta), c = unit^-r: beta and gamma scale by c and
# gamma shifts by (c - 1) / r (the basis sums to one). The pseudo-
# log-likelihood scales by 1 / unit, so a score row (its derivative in the
# user's beta) scales by 1 / (unit c), the information by 1 / (unit c^2),
# the variance by c^2.
from_time_unit <- function(unit, r, beta, gamma, var, bread, scores) {
  c <- if (r == 0) 1 else unit^(-r)
  list(beta = c * beta,
       gamma = if (r == 0) gamma - log(unit) else c * gamma + (c - 1) / r,
       var = c^2 * var, bread = unit * c^2 * bread, scores = scores / (unit * c))
}

# For r != 0 the baseline in the user's time unit is g_r(alpha) with alpha
# = c alpha_unit + (c - 1) / r, near -1 / r when c = unit^-r is small, so
# that 1 + r alpha cancels: times in seconds lose a few digits, times
# scaled by 1e50 all of them. The fit keeps gamma in the time unit it ran
# in (covariates in the user's units) as `gamma_unit`, and the baseline is
# computed from it: g_r(alpha_unit) / unit.
unit_gamma <- function(centring, beta, gamma) {
  gamma - sum(centring$centre * beta / centring$scale)
}

# Where the data identify the baseline: the times t at which some subject
# still at risk has a visit within the kernel's reach (lag t - s inside
# the kernel's window), the only times the likelihood's integral sees the
# baseline at. Beyond them (visits only at time 0 and a bandwidth shorter
# than the follow-up, say) the sieve is an extrapolated spline that the
# optimizer leaves wherever it likes (cumulative hazards of 1e34 were
# printed). The span [first, last] of those times is kept with the fit;
# baseline_hazard() is NA outside it, coefficients of functions that live
# wholly outside it are NA, and a span short of [0, tau] is a warning.
identified_span <- function(rec, kern, h) {
  window <- kernel_window(kern, h)
  span <- c(max(0, min(rec$obs_time + window[1])),
            max(pmin(rec$surv_time, rec$obs_time + window[2])))
  if (span[1] > 0 || span[2] < rec$tau)
    warning(sprintf(paste0("the baseline hazard is identified on [%s, %s] only, not on all of ",
                           "[0, %s]: outside, no subject at risk has a visit within the ",
                           "kernel's reach (bandwidth %s), and baseline_hazard() is NA there"),
                    format(span[1], digits = 4), format(span[2], digits = 4),
                    format(rec$tau, digits = 4), format(h, digits = 4)), call. = FALSE)
  span
}

# The B-spline functions with some support inside the span.
functions_in_span <- function(sieve, span) {
  breaks <- c(0, sieve$knots, sieve$tau)
  k <- seq_len(sieve$df)
  from <- breaks[pmax(1L, k - sieve$degree)]
  to <- breaks[pmin(k, sieve$df - sieve$degree) + 1L]
  from < span[2] & to > span[1]
}

# ---------------------------------------------------------------------------
# The model function

#' Sieve likelihood for hazard models with covariates measured at visits
#'
#' Fits the hazard model \deqn{\lambda_i(t) = g_r\{\alpha(t) + \beta' Z_i(t)\},
#' \quad g_0(u) = e^u, \quad g_r(u) = (1 + r u)^{1/r},} a family of links
#' that is the Cox model at \eqn{r = 0} and the additive hazards model at
#' \eqn{r = 1}, when the covariate process \eqn{Z_i(t)} is measured only at
#' a few irregular visits. The baseline \eqn{\alpha(t)} is a B-spline sieve.
#' Each visit at time \eqn{s} stands for the covariate at the follow-up time
#' \eqn{T_i} and at every time of the cumulative hazard through the kernel
#' weight \eqn{K_h(t - s)}: the estimate maximises the kernel-weighted
#' pseudo-log-likelihood \deqn{\sum_i \sum_{j} \Big[ K_h(T_i - s_{ij})\,
#' \delta_i \log g_r\{\alpha(T_i) + \beta' Z_i(s_{ij})\} - \int_0^\tau
#' K_h(t - s_{ij})\, 1(T_i > t)\, g_r\{\alpha(t) + \beta' Z_i(s_{ij})\}\,
#' dt \Big],} the integral taken by Gauss-Legendre quadrature with `nodes`
#' points on \eqn{[0, \tau]}, \eqn{\tau} the longest follow-up.
#'
#' **Sieve.** `df` B-spline functions on \eqn{[0, \tau]} with the intercept
#' kept ([splines::bs()] with `intercept = TRUE`): cubic, with `df - 4`
#' interior knots equally spaced; for `df` below 4 the degree is `df - 1`
#' (`df = 1` is a constant baseline). The functions sum to one at every time,
#' so they play the model's intercept. The baseline hazard at covariates 0 is
#' \eqn{g_r\{\alpha(t)\}}; [baseline_hazard()] evaluates it and its integral.
#' The likelihood sees the baseline only at the event times and at the
#' quadrature nodes, so the sieve is limited to what they support: `nodes`
#' must be at least `2 * df`, and `df` at most half the number of events
#' (with more, on the example cohort and on PBC, the spline spiked at single
#' events and the pseudo-likelihood ran off by thousands); other choices are
#' an error that says which limit to move. Where no subject at risk has a
#' visit within the kernel's reach (visits only at time 0 and a bandwidth
#' shorter than the follow-up, say) the data do not identify the baseline:
#' the fit warns, keeps the identified span in `sieve$span`, and the
#' baseline hazard is `NA` outside it.
#'
#' **Units.** No estimate depends on a covariate's origin or unit, nor on
#' the unit of time: the fit runs on design columns measured from their mean
#' over the visits in units of their standard deviation (0/1 columns only
#' centred), with times in units of the longest follow-up, and every result
#' (coefficients, variance, scores, bread, baseline, `logLik`) comes back in
#' the units of the data. A shift of a covariate moves \eqn{\beta c} into
#' the baseline (the B-splines sum to one); a rescaling rescales its
#' coefficient. The centres and scales are kept in `centring`.
#'
#' **Bandwidth.** With `bandwidth = "cv"` (the default) the bandwidth is
#' chosen by [cv_bandwidth()]: the narrowest candidate with a finite
#' cross-validated loss at or above the median lag from follow-up time to the
#' nearest visit, an undersmoothed choice that keeps the sandwich intervals
#' honest where the smallest loss would oversmooth (see there); the
#' cross-validation table is kept in the fit and [bandwidth_path()] shows the
#' estimates along its grid. The folds are
#' drawn with R's random number generator: call [set.seed()] first to
#' reproduce them. A number fits at that bandwidth.
#'
#' **Fit.** `method = "slsqp"` runs NLopt's SLSQP from zero; for \eqn{r \ne
#' 0} it keeps \eqn{1 + r\eta \ge 0} at every event record whose kernel
#' weight can be non-zero and, when that first fit is not admissible, refits
#' with the same constraint at every (quadrature node, record) pair at risk
#' and polishes under the event constraints alone. An SLSQP solution can
#' therefore leave the link's domain at times of the cumulative hazard, where
#' the likelihood floors the hazard at 2.2e-16 instead of modelling it; the
#' fit then warns and counts those terms in `floored`. `method = "barrier"`
#' is an interior-point method that keeps every term of the likelihood
#' strictly inside the link's domain; it stops once its coefficients are
#' within `tarvex_control()$se_tol` standard errors of the maximum (1e-4 by
#' default). It is the default for \eqn{r > 0}, where SLSQP can also stop,
#' reporting success, at a point of clearly lower pseudo-likelihood (compare
#' `logLik`). For \eqn{r \le 0} SLSQP is the default: for \eqn{r < 0} the
#' barrier rewards linear predictors far below the domain's edge, and the
#' interior-point fit can run off; it then reports that it did not
#' converge, and a fit that ends below the likelihood of a constant hazard
#' is flagged as well. A fit that does not converge gives a warning and
#' `converged = FALSE`.
#'
#' **Strata and weights.** A `strata(s)` term in `formula` gives each
#' stratum a baseline of its own, \eqn{g_r\{\alpha_s(t) + \beta' Z(t)\}}
#' with one set of `df` B-spline coefficients per stratum and \eqn{\beta}
#' shared: an event's cumulative hazard runs over the visits of its own
#' stratum only. Each stratum needs at least 2 events per B-spline function,
#' and a stratum without events is an error naming it. `weights` multiplies
#' each subject's terms of the log-likelihood by its weight, as [survival::coxph()]
#' weighs subjects: a whole-number weight \eqn{k} gives the estimate of
#' \eqn{k} copies of the subject, and the sandwich weighs the subject's
#' score row by its weight (the standard errors of the copies with all
#' copies of a subject in one cluster). With `bandwidth = "cv"` the folds
#' fit the same stratified, weighted model and weigh the held-out loss by
#' the subject weights (see [cv_bandwidth()]).
#'
#' **Variance.** The sandwich \eqn{A^{-1} B A^{-1} / n} of the profile score
#' of \eqn{\beta}: \eqn{B} the mean outer product of the subject scores,
#' \eqn{A} the kernel-weighted risk-set information, both at the estimate.
#' `sandwich::sandwich(fit)` reproduces `vcov(fit)`. The sandwich rests on a
#' score that is zero at the estimate; where the estimate sits on the edge
#' of the link's domain (some \eqn{1 + r\eta} within 1e-6 of zero, relative
#' to its median over the likelihood's terms) or outside it, a constraint
#' holds it there instead, and the standard errors are `NA` with a warning,
#' as they are when no more subjects than parameters (\eqn{\beta} and
#' \eqn{\gamma}) contribute and when the variance is not finite or not
#' positive definite (see [tarvex_fit]). On the additive scale (\eqn{r = 1})
#' estimates on the edge are common: the data then ask for a hazard below
#' zero somewhere.
#'
#' @inheritParams kee_cox
#' @param r The link's transformation parameter: 0 (Cox), 1 (additive) or
#'   any other finite number.
#' @param df Number of B-spline functions of the baseline: at least 1, at
#'   most half the number of events and half of `nodes`.
#' @param bandwidth `"cv"` to choose the bandwidth by cross-validation, or
#'   one positive number in the units of time.
#' @param bandwidths Candidate bandwidths for `bandwidth = "cv"`; `NULL` for
#'   the default grid described in [cv_bandwidth()].
#' @param folds Number of cross-validation folds (2 to the number of
#'   subjects).
#' @param method `"slsqp"` (constrained fit with restart) or `"barrier"`
#'   (interior-point fit); by default `"barrier"` for \eqn{r > 0} and
#'   `"slsqp"` otherwise.
#' @param nodes Number of Gauss-Legendre nodes of the cumulative hazard on
#'   \eqn{[0, \tau]}: at least `2 * df`.
#' @return An object of class `c("tarvex", "tarvex_fit")`; see [tarvex_fit]
#'   for the shared methods. Besides the common fields it holds `r`,
#'   `logLik` (the kernel-weighted pseudo-log-likelihood at the estimate,
#'   \eqn{-n} times the fit's minimum: not a likelihood to compare models
#'   with), `status` (the optimizer's code), `optimizer`, `floored` (the
#'   number of likelihood terms outside the link's domain), `sieve` (degree,
#'   knots, `tau` and the coefficients `gamma`, with strata a matrix with
#'   one column per stratum named by its level: enough to evaluate
#'   \eqn{\alpha(t)}, `NA` for functions wholly outside `span`, the times
#'   on which the data identify the baseline; and `unit` and `gamma_unit`,
#'   the time unit the fit ran in and the coefficients in it, from which
#'   [baseline_hazard()] evaluates the hazard without cancellation),
#'   `nodes`, and `cv`, the [cv_bandwidth()] result when
#'   the bandwidth was cross-validated. `plot()` draws the hazard and its
#'   integral at the covariates' means with 95% bands (`which = "baseline"`), the cross-validation curve
#'   (`"cv"`) or the coefficients (`"coefficients"`).
#' @seealso [cv_bandwidth()], [baseline_hazard()]; [kee_cox()] for the
#'   kernel-weighted Cox estimating equation.
#' @examples
#' fit <- tarvex(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'               visits = cohort_visits, bandwidth = 1)
#' fit
#' # Visits end with follow-up: the baseline wants a one-sided kernel
#' # (see baseline_hazard())
#' head(baseline_hazard(update(fit, one_sided = TRUE)))
#'
#' # the link halfway to the additive model, by the interior-point fit, its
#' # default for r > 0 (15 nodes to be quick)
#' tarvex(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'        visits = cohort_visits, r = 0.5, bandwidth = 1, nodes = 15)
#'
#' # a baseline per sex, its coefficients one column per stratum
#' strat <- tarvex(Surv(time, status) ~ biomarker + strata(sex), data = cohort_subjects,
#'                 visits = cohort_visits, bandwidth = 1, one_sided = TRUE)
#' strat$sieve$gamma
#' summary(survfit(strat, newdata = data.frame(biomarker = 0)), times = c(1, 3))
#'
#' # the bandwidth by 2-fold cross-validation over three candidates
#' set.seed(1)
#' fit <- tarvex(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'               visits = cohort_visits, bandwidths = c(0.5, 1, 2), folds = 2)
#' fit$cv
#' @export
tarvex <- function(formula, data, visits, id = "id", time = "time", r = 0, df = 5L,
                   bandwidth = "cv", bandwidths = NULL, folds = 5L,
                   kernel = "epanechnikov", one_sided = FALSE,
                   method = if (r > 0) "barrier" else "slsqp", nodes = 30L,
                   control = tarvex_control(), weights = NULL, subset = NULL,
                   na.action = stats::na.omit) {
  fit_stage(tarvex_stage(
    match.call(), formula, data, visits, id, time, r, df, bandwidth, bandwidths, folds,
    kernel, one_sided, method, nodes, control, na.action, weights = substitute(weights),
    subset = substitute(subset), env = parent.frame()))
}

# Everything tarvex() settles before a bandwidth: the checked arguments and
# the sieve design (see fit_stage()).
tarvex_stage <- function(call, formula, data, visits, id, time, r, df, bandwidth,
                         bandwidths, folds, kernel, one_sided, method, nodes, control,
                         na.action, weights = NULL, subset = NULL, env = parent.frame()) {
  control <- check_control(control)
  r <- check_link(r)
  df <- check_count(df, "df")
  nodes <- check_count(nodes, "nodes")
  method <- check_choice(method, c("slsqp", "barrier"), "method")
  bandwidth <- check_bandwidth_choice(bandwidth)
  bandwidths <- check_bandwidth_grid(bandwidths)
  folds <- check_count(folds, "folds", 2L)
  design <- sieve_design(formula, data, visits, id, time, df, nodes, kernel, one_sided,
                         control, na.action, weights, subset, env)
  list(design = design, r = r, method = method, bandwidth = bandwidth,
       bandwidths = bandwidths, folds = folds, control = control, call = call,
       formula = formula, fit_at = tarvex_at, cross_validate = sieve_cv)
}

tarvex_at <- function(stage, h) {
  sieve_model(stage$design, stage$r, h, stage$method, stage$control, stage$call,
              stage$formula, NULL)
}

# alpha(t) = B(t) gamma, NA outside the span the data identify and where a
# function with an NA coefficient is not zero: only there, not wherever the
# product meets NA.
sieve_alpha <- function(sieve, t, gamma = stratum_gamma(sieve, k), k = NULL) {
  B <- sieve_basis(sieve, t)
  known <- !is.na(gamma)
  alpha <- drop(B[, known, drop = FALSE] %*% gamma[known])
  alpha[rowSums(B[, !known, drop = FALSE]) > 0 | t < sieve$span[1] | t > sieve$span[2]] <- NA
  alpha
}

#' @export
print.tarvex <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  cat(sprintf("Baseline%s: %d B-spline function%s of degree %d on [0, %s]; %s nodes\n",
              if (is.null(x$strata)) "" else " per stratum",
              x$sieve$df, if (x$sieve$df == 1L) "" else "s", x$sieve$degree,
              format(x$sieve$tau, digits = digits), x$nodes))
  cat(sprintf("Kernel-weighted log pseudo-likelihood %s; %s status %d (%s)\n",
              format(x$logLik, digits = digits + 2L),
              if (x$optimizer == "barrier") "interior-point" else "SLSQP", x$status,
              fit_status_text(x$status, x$optimizer)))
  if (isTRUE(x$floored > 0))
    cat(sprintf("The hazard is floored at %d likelihood terms outside the link's domain\n",
                x$floored))
  invisible(x)
}

#' @rdname tarvex
#' @param x A [tarvex()] fit.
#' @param which What to draw: `"baseline"` (the hazard and the cumulative
#'   hazard at the covariates' means over the visits, factors at their first
#'   level, with pointwise 95% bands), `"cv"` (the cross-validated loss
#'   against the bandwidth) or `"coefficients"` (estimates with intervals).
#' @param ... Passed to the plotting functions.
#' @export
plot.tarvex <- function(x, which = c("baseline", "cv", "coefficients"), ...) {
  which <- check_choice(which, c("baseline", "cv", "coefficients"), "which")
  if (which == "coefficients") return(plot.tarvex_fit(x, ...))
  if (which == "cv") return(plot_fit_cv(x, ...))
  if (!is.null(x$strata))
    stop(paste0("plot(which = \"baseline\") draws one baseline; a fit with strata() has one ",
                "per stratum: plot(survfit(fit)) draws them all, baseline_hazard() gives ",
                "their values"), call. = FALSE)
  # Drawn at the covariates' means, where the data put the curve, not at
  # covariates 0, which may lie far outside them.
  z <- covariate_means(x)
  band <- sieve_band(x, z, seq(0, x$sieve$tau, length.out = 101L), 0.95)
  old <- graphics::par(mfrow = c(1L, 2L), oma = c(0, 0, 2, 0))
  on.exit(graphics::par(old))
  draw <- function(y, low, high, ylab) {
    plot_with_defaults(band$time, y, list(
      type = "n", xlab = "time", ylab = ylab,
      ylim = range(0, low, high, finite = TRUE)), ...)
    graphics::polygon(c(band$time, rev(band$time)), c(low, rev(high)),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(band$time, y, lwd = 2)
  }
  draw(band$hazard, band$hazard.low, band$hazard.high, "hazard")
  draw(band$cumhaz, band$cumhaz.low, band$cumhaz.high, "cumulative hazard")
  graphics::mtext(sprintf("At the covariates' means over the visits%s (%s), with 95%% bands",
                          if (length(attr(z, "factor_columns"))) ", factors at their first level"
                          else "",
                          paste(sprintf("%s = %s", names(z), signif(z, 3)),
                                collapse = ", ")),
                  outer = TRUE, line = 0.5, cex = 0.9)
  invisible(x)
}
