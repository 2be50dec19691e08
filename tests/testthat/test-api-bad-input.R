# Bad input and the user's slips, every model function and method in one
# table: an error names the argument or column and comes before any compiled
# routine runs; a slip that still gives a fit is a warning that says what
# looks wrong.

test_that("bad input stops before any compiled call and slips are warned about, one table", {
  # Fixtures: a survival cohort for the estimating equations, a slice of the
  # example cohort for the sieve, a 10-subject panel for async_glm()'s
  # errors and a 60-subject one for its warnings.
  cohort <- small_cohort()
  s <- cohort$subjects
  v <- cohort$visits
  f <- Surv(time, status) ~ biomarker
  d <- cohort_slice(30)
  panel <- panel_fixture("binomial", n = 10, seed = 5)
  r <- panel$responses
  pv <- panel$visits
  big <- panel_fixture("gaussian", n = 60, seed = 8)
  separated <- panel_fixture("binomial", n = 60, synchronous = TRUE, seed = 9)
  separated$responses$y <- as.numeric(separated$visits$x > 0)
  two <- d$subjects[d$subjects$status == 1, ][1:2, ]
  edit <- function(df, col, row, value) {
    df[[col]][row] <- value
    df
  }
  with_control <- function(name, value) {
    ctl <- tarvex_control()
    ctl[name] <- list(value)
    ctl
  }
  kee <- function(formula = f, data = s, visits = v, ...)
    kee_cox(formula, data = data, visits = visits, ...)
  sieve <- function(...) {
    args <- list(formula = cohort_formula, data = d$subjects, visits = d$visits, bandwidth = 1)
    given <- list(...)
    args[names(given)] <- given
    do.call(tarvex, args)
  }
  cv <- function(...) cv_bandwidth(cohort_formula, d$subjects, d$visits, ...)
  # Arguments set to NULL are dropped, so that they arrive missing.
  async <- function(..., base = list(formula = y ~ x, responses = r, visits = pv,
                                     bandwidth = 0.2)) {
    args <- base
    given <- list(...)
    args[names(given)] <- given
    do.call(async_glm, args[!vapply(args, is.null, TRUE)])
  }
  async_big <- function(...) async(..., base = list(formula = y ~ x, responses = big$responses,
                                                     visits = big$visits, bandwidth = 0.2))
  kfit <- kee(bandwidth = 1)
  afit <- kee_additive(f, s, v, bandwidth = 1, nodes = 20)
  gfit <- async_big()
  tv <- suppressWarnings(async_big(at = c(0.5, 5)))
  tv$coefficients[] <- NA

  E <- function(call, message, compiled = FALSE)
    list(call = substitute(call), error = message, compiled = compiled)
  W <- function(call, message) list(call = substitute(call), warning = message)
  cases <- list(
    # kee_cox() and kee_additive(): tables, columns, formula, bandwidth, kernel
    E(kee(bandwidth = 1, visits = v[-2]), "column 'time' not found in 'visits'"),
    E(kee(Surv(time, status) ~ nope, bandwidth = 1),
      "column 'nope' of 'formula' not found in 'visits' or 'data'"),
    E(kee(bandwidth = 1, visits = rbind(v, data.frame(id = 999, time = 1, biomarker = 0))),
      "'visits' has 1 row whose id is not in 'data' (first: 999)"),
    E(kee(bandwidth = 1, data = rbind(s, s[1, ])),
      "'data' has 1 duplicated id in column 'id' (first: 1)"),
    E(kee(bandwidth = 1, data = transform(s, time = replace(time, 3, -1))),
      "follow-up time 'time' must be finite and not negative; 1 value is out of range (first: -1 at row 3)"),
    E(kee(bandwidth = 1, visits = transform(v, time = replace(time, 2, Inf))),
      "visit time column 'time' of 'visits' must be finite and not negative"),
    E(kee(bandwidth = 1, data = transform(s, status = replace(status, 1, 2))),
      "status 'status' must be 0 (censored) or 1 (event); 1 value is outside {0, 1}"),
    E(kee(bandwidth = 1, data = s[names(s) != "time"]),
      "column 'time' of Surv() in 'formula' not found in 'data'"),
    E(kee(), "'bandwidth' is missing"),
    E(kee(bandwidth = NULL), "'bandwidth' must be \"cv\" or one positive finite number; got NULL"),
    E(kee_additive(f, s, v, bandwidth = NULL),
      "'bandwidth' must be \"cv\" or one positive finite number; got NULL"),
    E(kee(bandwidth = 0), "'bandwidth' must be \"cv\" or one positive finite number; got 0"),
    E(kee(bandwidth = c(1, 2)),
      "'bandwidth' must be \"cv\" or one positive finite number; got a numeric of length 2"),
    E(kee(bandwidth = NA_real_), "'bandwidth' must be \"cv\" or one positive finite number; got NA"),
    E(kee(bandwidth = "1"), "'bandwidth' must be \"cv\" or one positive finite number"),
    E(kee(bandwidth = 1, kernel = "cosine"),
      "unknown kernel 'cosine'; choose one of \"epanechnikov\", \"uniform\", \"triangular\", \"biweight\", \"triweight\", \"gaussian\""),
    E(kee(bandwidth = 1, data = transform(s, status = 0)),
      "no events among the 40 subjects with complete visits"),
    E(kee(bandwidth = 1, visits = transform(v, biomarker = NA_real_)),
      "no complete visits left after removing missing values"),
    E(kee(Surv(time, status) ~ ., bandwidth = 1), "'.' is not supported"),
    E(kee(bandwidth = 1e-6),
      "no event has a visit inside the kernel's window (bandwidth 1e-06); choose a larger bandwidth"),
    E(async_glm(y ~ x + strata(g), panel_responses, panel_visits, bandwidth = 1),
      "strata() terms are not supported in 'formula'"),
    E(kee(time ~ biomarker, bandwidth = 1),
      "the left side of 'formula' must be Surv(time, status)"),
    E(kee(Surv(time, time, status) ~ biomarker, bandwidth = 1),
      "Surv() in 'formula' has 3 arguments; expected 2"),
    E(kee(bandwidth = 1, visits = as.matrix(v)), "'visits' must be a data frame"),
    E(kee(bandwidth = 1, id = "subject"), "column 'subject' not found in 'data'"),
    E(kee(bandwidth = 1, one_sided = NA), "'one_sided' must be TRUE or FALSE"),
    E(kee_additive(f, s, v, bandwidth = 1, nodes = 0),
      "'nodes' must be a whole number of at least 1; got 0"),
    E(kee_additive(f, s, v, bandwidth = 1, nodes = 3e9),
      "'nodes' must be a whole number of at most 2147483647; got 3e+09"),
    E(kee_additive(f, s, v, bandwidth = 1, nodes = 1e5),
      "a quadrature rule of 100000 nodes would need 74.5 GB for its Jacobi matrix, more than kernel_limit = 1 GB"),
    # The way out besides a higher limit depends on the kernel that is too big.
    # The nodes' kernel is dense only on the dense engine.
    E(kee_additive(f, s, v, bandwidth = 1, nodes = 10,
                   control = tarvex_control(engine = "dense", kernel_limit = 1000)),
      "or lower 'nodes'"),
    E(kee(bandwidth = 1, control = tarvex_control(engine = "dense", kernel_limit = 1000)),
      "or use engine = \"windowed\""),
    E(kee(bandwidth = 1, kernel = "gaussian", control = tarvex_control(kernel_limit = 1000)),
      "or use a kernel of finite support, which the windowed engine takes"),
    E(kee(Surv(time, status) ~ one, bandwidth = 1, visits = transform(v, one = 1)),
      "no covariate of 'formula' can be estimated: 'one' is constant over the visits"),
    E(kee_additive(Surv(time, status) ~ one, s, transform(v, one = 1), bandwidth = 1),
      "no covariate of 'formula' can be estimated: 'one' is constant over the visits"),
    E(kee(bandwidth = 1, visits = transform(v, biomarker = as.character(round(biomarker, 4)))),
      "column 'biomarker' of 'visits' is character with"),
    E(kee(Surv(time, status) ~ biomarker + arm, bandwidth = 1, data = transform(s, arm = factor("a"))),
      "term 'arm' of 'formula' has one level ('a') among the kept visits"),

    # tarvex_control() and hand-edited control objects, wherever a fit receives them
    E(kee(bandwidth = 1, control = list()), "'control' must be made by tarvex_control()"),
    E(kee(bandwidth = 1, control = tarvex_control(engine = "Dense")),
      "'engine' must be \"windowed\" or \"dense\"; got \"Dense\""),
    E(tarvex_control(max_iter = 1e10), "'max_iter' must be a whole number of at most 2147483647; got 1e+10"),
    E(tarvex_control(maxeval = 3e9), "'maxeval' must be a whole number of at most 2147483647"),
    E(tarvex_control(max_newton = 1e10), "'max_newton' must be a whole number of at most 2147483647"),
    E(tarvex_control(se_tol = 0), "'se_tol' must be one positive finite number; got 0"),
    E(kee(bandwidth = 1, control = with_control("tol", NA)),
      "'control$tol' must be one positive finite number; got NA"),
    E(kee(bandwidth = 1, control = with_control("kernel_limit", NULL)),
      "'control$kernel_limit' must be one positive finite number; got NULL"),
    E(sieve(control = with_control("maxeval", "a")),
      "'control$maxeval' must be a whole number of at most 2147483647 (0 or less: no limit); got \"a\""),
    E(sieve(control = with_control("engine", "fast")),
      "'control$engine' must be \"windowed\" or \"dense\"; got \"fast\""),
    E(kee(bandwidth = 1, control = structure(list(), class = "tarvex_control")),
      "'control' has no field 'tol', 'max_iter', 'maxeval'"),
    E(async(control = structure(c(unclass(tarvex_control()), speed = 2), class = "tarvex_control")),
      "'control' has unknown field 'speed'"),

    # tarvex() and cv_bandwidth()
    E(sieve(r = NaN), "'r' must be one finite number"),
    E(sieve(r = Inf), "'r' must be one finite number"),
    E(sieve(r = "0"), "'r' must be one finite number"),
    E(sieve(df = 0), "'df' must be a whole number of at least 1"),
    E(sieve(df = 2.5), "'df' must be a whole number"),
    E(sieve(df = 1e10), "'df' must be a whole number of at most 2147483647; got 1e+10"),
    E(sieve(nodes = 0), "'nodes' must be a whole number of at least 1"),
    E(sieve(nodes = 3e9), "'nodes' must be a whole number of at most 2147483647; got 3e+09"),
    E(sieve(nodes = 1), "'nodes' = 1 is too few for df = 5 B-spline functions"),
    E(sieve(df = 20, nodes = 60), "'df' = 20 is too many for 10 events"),
    E(sieve(folds = 1), "'folds' must be a whole number of at least 2"),
    E(sieve(folds = 1e10, bandwidth = "cv"), "'folds' must be a whole number of at most 2147483647"),
    E(sieve(folds = 31, bandwidth = "cv"), "'folds' must be at most the number of subjects (30)"),
    E(sieve(bandwidth = "auto"), "'bandwidth' must be \"cv\" or one positive"),
    E(sieve(bandwidth = -1), "'bandwidth' must be \"cv\" or one positive"),
    E(sieve(bandwidths = c(1, -1)), "'bandwidths' must be positive finite numbers; got -1"),
    E(sieve(bandwidths = c(1, NA)), "'bandwidths' must be positive finite numbers; got NA"),
    E(sieve(bandwidths = numeric(0)), "'bandwidths' must be positive finite numbers"),
    E(sieve(method = "newton"), "'method' must be \"slsqp\" or \"barrier\"; got \"newton\""),
    E(sieve(kernel = "box"), "unknown kernel 'box'"),
    E(sieve(id = "subject"), "column 'subject' not found in 'data'"),
    E(sieve(control = list()), "'control' must be made by tarvex_control"),
    E(cv(folds = 40), "'folds' must be at most the number of subjects (30)"),
    E(cv(bandwidths = Inf), "'bandwidths' must be positive finite numbers; got Inf"),
    E(cv(bandwidths = "1"), "'bandwidths' must be positive finite numbers"),
    E(cv(r = NA_real_), "'r' must be one finite number"),
    E(cv(df = 0), "'df' must be a whole number of at least 1"),

    # async_glm()
    E(async(visits = pv[-1]), "column 'id' not found in 'visits'"),
    E(async(responses = r[-2]), "column 'time' not found in 'responses'"),
    E(async(formula = z ~ x), "column 'z' not found in 'responses'"),
    E(async(formula = y ~ w), "column 'w' of 'formula' not found in 'visits'"),
    E(async(formula = ~ x), "'formula' must have the response on its left side"),
    E(async(responses = edit(r, "id", 4, NA)), "column 'id' of 'responses' has 1 missing id"),
    E(async(responses = edit(r, "time", 3, -1)),
      "response time column 'time' of 'responses' must be finite and not negative"),
    E(async(visits = edit(pv, "time", 2, Inf)),
      "visit time column 'time' of 'visits' must be finite and not negative"),
    E(async(bandwidth = 0), "'bandwidth' must be \"cv\" or one positive finite number; got 0"),
    E(async(bandwidth = c(0.1, 0.2)), "'bandwidth' must be \"cv\" or one positive finite number"),
    E(async(bandwidth = NULL), "'bandwidth' is missing"),
    E(async_glm(y ~ x, r, pv, bandwidth = NULL),
      "'bandwidth' must be \"cv\" or one positive finite number; got NULL"),
    E(async(kernel = "cosine"), "unknown kernel 'cosine'; choose one of \"epanechnikov\""),
    E(async(family = "quasipoisson"), paste0(
      "'family' must be gaussian (identity link), poisson (log link) or binomial ",
      "(logit link); got \"quasipoisson\"")),
    E(async(family = binomial("probit")), "got binomial with the probit link"),
    E(async(family = poisson, responses = edit(r, "y", 5, -1)),
      "response 'y' must be finite and not negative (poisson family); 1 value is not (first: -1 at row 5)"),
    E(async(family = binomial, responses = edit(r, "y", 1:2, c(0.5, 2))),
      "response 'y' must be in [0, 1] (binomial family); 1 value is not (first: 2 at row 2)"),
    E(async(responses = edit(r, "y", seq_len(nrow(r)), NA)),
      "no complete responses left after removing missing values"),
    E(async(visits = edit(pv, "id", seq_len(nrow(pv)), pv$id + 100L)),
      "no subject has both a complete response and a complete visit"),
    E(async(at = c(0.5, NA)), "'at' must be NULL or a vector of finite times"),
    E(async(at = 0.5, one_sided = TRUE), "'one_sided = TRUE' is not available with 'at'"),
    E(async(responses = edit(r, "y", 1, NA), na.action = stats::na.fail),
      "column 'y' of 'responses' has missing values"),
    E(async(control = list(tol = 1e-8)), "'control' must be made by tarvex_control()"),
    E(async(visits = transform(pv, g = factor("a"))[c("id", "time", "x", "g")], formula = y ~ x + g),
      "term 'g' of 'formula' has one level ('a') among the kept visits"),

    # methods
    E(confint(kfit, level = 95), "'level' must be one number between 0 and 1 (0.95 for 95%); got 95"),
    E(confint(kfit, level = NA), "'level' must be one number between 0 and 1"),
    E(confint(kfit, "nope"), "'parm' must name terms of the fit (or give their positions, 1 to 1); got \"nope\""),
    E(summary(kfit, level = 0), "'level' must be one number between 0 and 1"),
    E(tidy(kfit, exponentiate = "yes"), "'exponentiate' must be TRUE or FALSE; got \"yes\""),
    E(tidy(kfit, conf.int = NA), "'conf.int' must be TRUE or FALSE; got NA"),
    E(tidy(kfit, conf.int = TRUE, conf.level = 2), "'conf.level' must be one number between 0 and 1"),
    E(plot(kfit, terms = character(0)), "'terms' must name one or more terms of the fit"),
    E(plot(kfit, terms = "nope"), "'terms' has 'nope', not a term of the fit"),
    E(plot(afit, which = "baseline"), "'which' must be \"coefficients\" or \"cv\"; got \"baseline\""),
    E(plot(gfit, which = "cv"), "this fit used a fixed bandwidth; there is no cross-validation to plot"),
    E(plot(tv), "no term of the fit has a finite estimate to plot"),

    # Slips that still give a fit, and fits whose standard errors cannot hold
    W(kee(bandwidth = 2000, visits = transform(v, time = time * 365)),
      "of the visits lie after their subject's follow-up time: are the visit times and the follow-up times in the same unit"),
    W(kee(bandwidth = 2000, data = transform(s, time = time * 365)),
      "every visit lies before time"),
    W(kee(bandwidth = 1, visits = rbind(v, v[1:3, ])),
      "3 rows of 'visits' repeat an earlier row (same id, time and values); each counts as a visit of its own"),
    W(async_big(responses = rbind(big$responses, big$responses[1:2, ])),
      "2 rows of 'responses' repeat an earlier row"),
    W(async_big(responses = transform(big$responses, time = time * 365), bandwidth = 50),
      "and the last visit time"),
    W(async_big(bandwidth = 0.003), "effective subjects (Kish's n of the subjects' kernel weights) carry the estimate"),
    W(async_big(family = poisson, responses = transform(big$responses, y = abs(y) + 0.5)),
      "non-integer values in a poisson fit"),
    W(async_glm(y ~ x, separated$responses, separated$visits, family = binomial, bandwidth = 1e-3),
      "fitted probabilities numerically 0 or 1 occurred"),
    W(async_big(responses = transform(big$responses, y = 3)),
      "response 'y' takes the one value 3 in every pair: the fit is exact; standard errors are NA"),
    W(async_big(responses = transform(big$responses, y = y * 1e300)),
      "in magnitude are beyond double precision (their squares overflow)"),
    W(async(responses = r[r$id == 1, ], visits = pv[pv$id == 1, ]),
      "1 subject contributes to the estimating equation, not more than the 2 parameters estimated"),
    W(sieve(data = two, visits = d$visits[d$visits$id %in% two$id, ], df = 1, nodes = 2),
      "2 subjects contribute to the estimating equation, not more than the 2 parameters"),
    W(sieve(r = 1, method = "slsqp", data = cohort_slice(100)$subjects,
            visits = cohort_slice(100)$visits),
      "the solution leaves the link's domain, where the sandwich variance does not hold"),
    W(sieve(visits = transform(d$visits, time = 0)),
      "the baseline hazard is identified on [0, 1] only")
  )

  # Every compiled routine stops with its own message while an error case
  # runs, so that a check that comes too late shows as a wrong message.
  ns <- asNamespace("tarvex")
  gate <- new.env()
  gate$open <- TRUE
  # The kernel table's two routines are exempt: they are how R evaluates K
  # (a record table's event weights are formed through them before its
  # checks can look at the weights), not a computation that could stop.
  routines <- setdiff(sub("^_tarvex_", "", names(getDLLRegisteredRoutines("tarvex")$.Call)),
                      c("kernel_table_cpp", "kernel_weight_cpp"))
  for (routine in routines)
    invisible(suppressMessages(trace(routine, bquote(
      if (!.(gate)$open) stop("a compiled routine was reached")), where = ns, print = FALSE)))
  on.exit(for (routine in routines)
    invisible(suppressMessages(untrace(routine, where = ns))), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)

  for (cs in cases) {
    label <- deparse1(cs$call)
    if (!is.null(cs$error)) {
      gate$open <- cs$compiled
      err <- tryCatch(suppressWarnings(eval(cs$call)), error = identity)
      gate$open <- TRUE
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), cs$error, fixed = TRUE, label = label)
    } else {
      seen <- character(0)
      withCallingHandlers(eval(cs$call), warning = function(w) {
        seen <<- c(seen, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      expect_true(any(grepl(cs$warning, seen, fixed = TRUE)),
                  label = sprintf("%s warns '%s' (it gave: %s)", label, cs$warning,
                                  paste(seen, collapse = " | ")))
    }
  }
})
