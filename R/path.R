# bandwidth_path(): a fit refitted over a grid of bandwidths, to see how its
# estimates move with the bandwidth, and the parallel map it shares with
# async_glm()'s cross-validation and the bootstrap (R/bootstrap.R).

# ---------------------------------------------------------------------------
# The parallel map

# The items (bandwidths, bootstrap replicates) dealt into one future per
# worker of the current future plan, so that every task pays the start-up
# of a future, and the shipping of its arguments (the record table, the
# data), once. task(items, ..., progress) returns one result per item and
# ticks `progress` once per item. Returns the results in the order of
# `items`, the same on any plan. No task's result rests on random numbers
# (the folds and the bootstrap's subjects are drawn before the map), so the
# futures take no seed (seed = NULL: neither seeded nor checked for draws)
# and leave the caller's generator where it was: a seed per future would
# move it on once per worker, and the draws after the call would depend on
# the plan. The cross-validation of the sieve likelihood
# deals its bandwidths here too, one compiled call per task (cv_losses() in
# R/cv.R).
#
# A future's task travels inside its expression, with no globals: on the
# cluster backends (multisession included) every global of a future is a
# round trip to its worker of its own, made before the next worker's future
# is even set up, and future_lapply() ships five per future. One message
# per worker halves the fixed cost of a parallel call (bench/api.R, "the
# dealing alone").
deal_to_workers <- function(items, task, ...) {
  if (!length(items)) return(list())
  progress <- progressr::progressor(along = items)
  worker <- dealt_workers(length(items), min(future::nbrOfWorkers(), length(items)))
  args <- list(...)
  futures <- lapply(split(items, worker), function(share) {
    job <- list(task = task, items = share, args = args, progress = progress)
    future::future(as.call(list(run_share, job)), substitute = FALSE, globals = FALSE,
                   packages = "tarvex", seed = NULL)
  })
  unsplit(future::value(futures), worker)
}

# One worker's share: task(items, <args>, progress). The arguments are
# passed on through `...`, so that a condition the task signals carries a
# call that names them, not one that holds their values.
run_share <- function(job) {
  share <- function(...) job$task(job$items, ..., progress = job$progress)
  do.call(share, job$args)
}

# The worker of each of n items in turn, dealt back and forth (1, 2, ...,
# W, W, ..., 2, 1, 1, 2, ...). Bandwidths come in increasing order and a
# wider one costs more (its kernel windows hold more visits): dealt
# round-robin, the last worker would take the widest of every round and
# finish last, by up to a round's spread of costs per round; back and forth,
# the rounds' spreads cancel in pairs. Equal items (bootstrap replicates)
# are dealt as evenly either way.
dealt_workers <- function(n, workers) {
  i <- seq_len(n) - 1L
  position <- i %% workers
  forward <- (i %/% workers) %% 2L == 0L
  ifelse(forward, position, workers - 1L - position) + 1L
}

# work(item, shared) for every item, dealt to the workers. `shared` travels
# without the caller's frames its formulas hold (travel_light()).
map_workers <- function(items, work, shared) {
  deal_to_workers(items, run_task, work = work, shared = travel_light(shared))
}

# A formula (and a terms object, and a model frame through its terms)
# carries the environment it was written in, where model.frame() looks up
# what the data do not hold: a transformation or a constant of the caller.
# Sent to a worker, that environment goes whole, with every other object of
# the caller's frame (a function that fits models in a loop holds all their
# data there) and the frames it is nested in. travel_light() gives every
# formula in the list `x` a small environment instead, holding what the
# formula's names find in those frames: lookups from the formula find what
# they found before.
travel_light <- function(x) {
  if (inherits(x, "formula")) return(light_formula(x))
  if (is.list(x) && !is.data.frame(x)) x[] <- lapply(x, travel_light)
  if (inherits(attr(x, "terms"), "formula")) attr(x, "terms") <- light_formula(attr(x, "terms"))
  x
}

light_formula <- function(f) {
  env <- environment(f)
  if (!is.null(env)) environment(f) <- light_environment(all.names(f), env)
  f
}

# A new environment with the objects that `names` find in the frames from
# `env` up to the first environment sent by reference (the global
# environment, a namespace or a package), which becomes its parent. A
# function found in those frames (a transformation defined in the caller)
# would bring its frame along: it moves into the new environment, and what
# its body's names find is kept too.
light_environment <- function(names, env) {
  frames <- list()
  top <- env
  while (!sent_by_reference(top)) {
    frames <- c(frames, top)
    top <- parent.env(top)
  }
  if (!length(frames)) return(env)
  in_frames <- function(e) any(vapply(frames, identical, TRUE, e))
  kept <- new.env(parent = top)
  pending <- unique(names)
  while (length(pending)) {
    name <- pending[1]
    pending <- pending[-1]
    if (!nzchar(name) || exists(name, envir = kept, inherits = FALSE)) next
    home <- Find(function(frame) exists(name, envir = frame, inherits = FALSE), frames)
    if (is.null(home)) next
    value <- get(name, envir = home, inherits = FALSE)
    if (is.function(value) && in_frames(environment(value))) {
      environment(value) <- kept
      pending <- c(pending, all.names(body(value)),
                   unlist(lapply(formals(value), function(d) if (is.language(d)) all.names(d))))
    }
    assign(name, value, envir = kept)
  }
  kept
}

# Environments serialize() writes as a reference, not by their contents.
sent_by_reference <- function(env) {
  identical(env, globalenv()) || identical(env, baseenv()) || identical(env, emptyenv()) ||
    isNamespace(env) || startsWith(environmentName(env), "package:")
}

run_task <- function(items, work, shared, progress) {
  lapply(items, function(item) {
    out <- work(item, shared)
    progress()
    out
  })
}

# ---------------------------------------------------------------------------
# The stage of a fit

# Every argument of a model function's call as update() would see it: the
# arguments given, evaluated in `envir`, and the others at their defaults;
# those named in `skip` are left out. A default may refer to other
# arguments (tarvex()'s `method` to `r`), so defaults are evaluated, in the
# order of the formals, where the arguments settled so far are visible.
call_arguments <- function(call, fun, envir, skip = character(0)) {
  call <- as.list(match.call(fun, call))[-1L]
  # A refit finds the data where the fit's call was made only if `envir` is
  # that frame: say which argument it could not find, and what to do.
  args <- lapply(stats::setNames(nm = setdiff(names(call), skip)), function(name)
    tryCatch(eval(call[[name]], envir), error = function(e) stop(sprintf(paste0(
      "cannot refit: '%s = %s' of the fit's call is not found from 'envir' (%s); ",
      "pass the environment the fit was made in as 'envir'"), name,
      deparse1(call[[name]]), conditionMessage(e)), call. = FALSE)))
  for (name in setdiff(names(formals(fun)), c(names(args), skip))) {
    default <- formals(fun)[[name]]
    if (!identical(default, quote(expr = )))
      args[name] <- list(eval(default, list2env(args, parent = environment(fun))))
  }
  args
}

# The stage (R/cv.R, fit_stage()) the model function of `fit` settled, rebuilt
# from its call.
fit_stage_of <- function(fit, envir) {
  build_stage(class(fit)[1], stage_arguments(fit, envir))
}

# The arguments of the stage of `fit`, from its call evaluated in `envir`.
# The bandwidth is the fit's; how it was chosen does not matter to a refit,
# so those arguments are not looked up again. `weights` and `subset` stay
# expressions, to be evaluated in the fit's table of units (within `envir`)
# as the model function evaluated them.
stage_arguments <- function(fit, envir) {
  fun <- model_function(class(fit)[1])
  call <- match.call(fun, fit$call)
  c(list(call = fit$call, bandwidth = fit$bandwidth, bandwidths = NULL, folds = 5L,
         weights = call$weights, subset = call$subset, env = envir),
    call_arguments(fit$call, fun, envir,
                   c("bandwidth", "bandwidths", "folds", "weights", "subset")))
}

model_function <- function(model) {
  switch(model, kee_cox = kee_cox, kee_additive = kee_additive, tarvex = tarvex,
         async_glm = async_glm)
}

# The stage of model function `model` from its arguments. Quoted, so that
# the call, any formula and the expressions of `weights` and `subset` reach
# the stage as values.
build_stage <- function(model, args) {
  switch(model,
    kee_cox = do.call(hazard_stage, c(list(model = "kee_cox"), args), quote = TRUE),
    kee_additive = do.call(hazard_stage, c(list(model = "kee_additive"), args),
                           quote = TRUE),
    tarvex = do.call(tarvex_stage, args, quote = TRUE),
    async_glm = do.call(async_stage, args, quote = TRUE))
}

# The default grid of the stage's data: the hazard models' or async_glm()'s.
stage_bandwidths <- function(stage) {
  if (!is.null(stage$design)) return(default_bandwidths(stage$design$rec, stage$design$kern))
  if (!is.null(stage$fam)) return(async_bandwidths(stage$rec, stage$kern))
  default_bandwidths(stage$rec, stage$rec$kern)
}

# ---------------------------------------------------------------------------
# One bandwidth

# The estimates and standard errors of the fit at bandwidth h, one row per
# term. Warnings are kept in `note` and flag the row as not converged; a
# bandwidth the model cannot be fitted at (no event or response has a visit
# in reach) gives NA estimates and its error in `note`.
path_point <- function(h, stage) {
  notes <- character(0)
  fit <- withCallingHandlers(
    tryCatch(stage$fit_at(stage, h), error = function(e) e),
    warning = function(w) {
      notes <<- c(notes, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (inherits(fit, "error"))
    return(data.frame(bandwidth = h, term = stage$terms, estimate = NA_real_,
                      std.error = NA_real_, converged = FALSE,
                      note = conditionMessage(fit)))
  data.frame(bandwidth = h, term = names(fit$coefficients),
             estimate = unname(fit$coefficients),
             std.error = unname(sqrt(diag(as.matrix(fit$var)))),
             converged = isTRUE(fit$converged) && !length(notes),
             note = paste(unique(notes), collapse = "; "))
}

# ---------------------------------------------------------------------------
# The exported function

#' Estimates along a grid of bandwidths
#'
#' Refits a model at every bandwidth of a grid and collects its estimates and
#' standard errors: how far the answer moves with the bandwidth, and from
#' which bandwidth on the estimates drift away from those of the narrower
#' windows (a sign of smoothing bias). The data are taken from the fit's call,
#' evaluated in `envir` (where `bandwidth_path()` is called, as
#' [stats::update()] does); the record table is built once and each refit is
#' the fit the model function gives at that bandwidth.
#'
#' **Parallel.** The bandwidths are dealt back and forth to the workers of the
#' current [future::plan()], one task per worker that carries the record
#' table once (of a fit made inside a function, without that function's
#' frame), as in [cv_bandwidth()]; the table is the same on any plan.
#' Progress is reported once per bandwidth through progressr (see
#' [cv_bandwidth()]).
#'
#' A refit that warns (no convergence, the hazard floored) keeps its
#' estimates with `converged = FALSE` and the warnings in `note`; a
#' bandwidth the model cannot be fitted at (no event or response with a visit
#' within reach) gives `NA` estimates and the reason in `note`.
#'
#' @param fit A fit of [kee_cox()], [kee_additive()], [tarvex()] or
#'   [async_glm()] with constant coefficients.
#' @param bandwidths Bandwidths to refit at (positive, in the units of time);
#'   `NULL` for the fit's cross-validation grid when it has one, otherwise
#'   the model's default grid (see [cv_bandwidth()]), with the fit's own
#'   bandwidth added.
#' @param level Confidence level of the bands.
#' @param envir Where the fit's data are looked up: the environment the fit
#'   was made in, by default the caller's.
#' @return An object of class `"tarvex_path"`: a list with `table` (one row
#'   per bandwidth and term: `bandwidth`, `term`, `estimate`, `std.error`,
#'   `conf.low`, `conf.high`, `converged`, `note`), `bandwidth` (the fit's
#'   own), `cv` (the fit's cross-validation, when it has one), `level` and
#'   `model`. `plot()` draws each coefficient with its band against the
#'   bandwidth on a log axis, with the fit's bandwidth marked (solid line)
#'   and, when cross-validation chose it, the bandwidth of the smallest
#'   cross-validated loss (dashed).
#' @seealso [cv_bandwidth()] for the cross-validation behind `bandwidth =
#'   "cv"`.
#' @examples
#' fit <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
#'                visits = cohort_visits, bandwidth = 0.5)
#' path <- bandwidth_path(fit, bandwidths = c(0.25, 0.5, 1, 2))
#' path
#' plot(path)
#' @export
bandwidth_path <- function(fit, bandwidths = NULL, level = 0.95, envir = parent.frame()) {
  models <- c("kee_cox", "kee_additive", "tarvex", "async_glm")
  if (!inherits(fit, "tarvex_fit") || !class(fit)[1] %in% models)
    stop("'fit' must be a fit of kee_cox(), kee_additive(), tarvex() or async_glm()",
         call. = FALSE)
  if (is_time_varying(fit))
    stop("bandwidth_path() follows constant coefficients; 'fit' has time-varying ones",
         call. = FALSE)
  bandwidths <- check_bandwidth_grid(bandwidths)
  check_positive(level, "level")
  if (level >= 1) stop(sprintf("'level' must be below 1; got %s", format(level)),
                       call. = FALSE)
  if (!is.environment(envir))
    stop(sprintf("'envir' must be an environment; got %s", describe_value(envir)),
         call. = FALSE)
  stage <- fit_stage_of(fit, envir)
  stage$terms <- names(fit$coefficients)
  if (is.null(bandwidths))
    bandwidths <- sort(unique(c(if (is.null(fit$cv)) stage_bandwidths(stage)
                                else fit$cv$table$bandwidth, fit$bandwidth)))
  table <- do.call(rbind, map_workers(bandwidths, path_point, stage))
  q <- stats::qnorm(1 - (1 - level) / 2)
  table$conf.low <- table$estimate - q * table$std.error
  table$conf.high <- table$estimate + q * table$std.error
  table <- table[c("bandwidth", "term", "estimate", "std.error", "conf.low", "conf.high",
                   "converged", "note")]
  rownames(table) <- NULL
  structure(list(call = match.call(), table = table, bandwidth = fit$bandwidth,
                 cv = fit$cv, level = level, model = class(fit)[1]),
            class = "tarvex_path")
}

#' @export
print.tarvex_path <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tab <- x$table
  terms <- unique(tab$term)
  hs <- unique(tab$bandwidth)
  cell <- sprintf("%s (%s)", format(tab$estimate, digits = digits),
                  format(tab$std.error, digits = digits))
  cell[is.na(tab$estimate)] <- "NA"
  wide <- matrix(cell, nrow = length(hs), byrow = TRUE, dimnames = list(NULL, terms))
  marks <- bandwidth_marks(x)
  mark <- vapply(hs, function(h) paste(names(marks)[marks %in% h], collapse = ", "), "")
  unconverged <- vapply(hs, function(h) !all(tab$converged[tab$bandwidth == h]), TRUE)
  shown <- data.frame(bandwidth = format(hs, digits = digits), wide,
                      " " = ifelse(unconverged, "*", ""), "  " = mark, check.names = FALSE)
  cat(sprintf("Estimates (standard errors) of %s() along %d bandwidths\n\n", x$model,
              length(hs)))
  print(shown, row.names = FALSE, right = TRUE)
  if (any(unconverged))
    cat("\n* not converged or warned; see the table's 'note' column\n")
  invisible(x)
}

# The bandwidths worth marking: the fit's own, which cross-validation chose
# when the fit has one, and then the smallest loss.
bandwidth_marks <- function(x) {
  if (is.null(x$cv)) return(c(fit = x$bandwidth))
  marks <- c("fit (chosen)" = x$cv$bandwidth, "min loss" = x$cv$h_min)
  marks[is.finite(marks)]
}

#' @rdname bandwidth_path
#' @param x A `tarvex_path` object.
#' @param terms Terms to draw (default all), one panel each.
#' @param ... Passed to [graphics::plot()].
#' @export
plot.tarvex_path <- function(x, terms = NULL, ...) {
  tab <- x$table[is.finite(x$table$estimate), ]
  if (!is.null(terms)) {
    unknown <- setdiff(terms, x$table$term)
    if (length(unknown))
      stop(sprintf("'terms' has %s, not a term of the fit",
                   paste0("'", unknown, "'", collapse = ", ")), call. = FALSE)
    tab <- tab[tab$term %in% terms, ]
  }
  if (!nrow(tab)) stop("no bandwidth of the path has estimates to draw", call. = FALSE)
  shown <- unique(tab$term)
  if (length(shown) > 1L) {
    # Side by side up to three terms: the bandwidth axis reads across.
    old <- graphics::par(mfrow = if (length(shown) <= 3L) c(1L, length(shown))
                                 else grDevices::n2mfrow(length(shown)))
    on.exit(graphics::par(old))
  }
  marks <- bandwidth_marks(x)
  styles <- seq_along(marks)
  for (term in shown) {
    d <- tab[tab$term == term, ]
    band <- is.finite(d$conf.low) & is.finite(d$conf.high)
    plot_with_defaults(d$bandwidth, d$estimate, list(
      type = "n", log = "x", xlab = "bandwidth",
      ylab = sprintf("coefficient of %s", term),
      ylim = range(d$estimate, d$conf.low[band], d$conf.high[band])), ...)
    if (sum(band) > 1L)
      graphics::polygon(c(d$bandwidth[band], rev(d$bandwidth[band])),
                        c(d$conf.low[band], rev(d$conf.high[band])),
                        col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(d$bandwidth, d$estimate, type = "b", pch = 19, lwd = 2)
    graphics::abline(v = marks, lty = styles, col = "grey30")
    # Above the first panel, clear of the bands.
    if (term == shown[1])
      graphics::legend("bottomleft", inset = c(0, 1), xpd = TRUE, horiz = TRUE,
                       legend = names(marks), lty = styles, col = "grey30", bty = "n",
                       cex = 0.8)
  }
  invisible(x)
}
