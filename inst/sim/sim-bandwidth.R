# Which bandwidth rule keeps the 95% intervals honest? A simulation study of
# bandwidth rules for every model of the package on three visit designs.
#
#   Rscript inst/sim/sim-bandwidth.R run [replicates] [phase]
#   Rscript inst/sim/sim-bandwidth.R summarise
#
# Designs (one Cox cohort, one additive cohort and one longitudinal study per
# replicate and design):
#   linear       biomarker a + b t; cohorts visited at entry, then 2 a year
#                (Poisson); the longitudinal study is the example panel's
#                design (300 subjects over 2 years, about 3 responses and 3
#                visits a year) with a constant coefficient;
#   fluctuating  the example data's biomarker a + A sin(2 pi t / 3 + phase),
#                visits as above; in the longitudinal study a cycle of 2
#                years;
#   pbc          laboratory visits as in survival's pbcseq: at entry, half a
#                year, one year, then yearly, each moved by N(0, 0.1^2) years
#                and missed with probability 0.2; a rising biomarker followed
#                for up to 10 years (longitudinal study: 6 years, responses
#                at 1 + Poisson(6) uniform times).
#
# Models: kee_cox() and tarvex(r = 0) on the Cox cohort (two-sided kernel),
# kee_additive() and tarvex(r = 1, SLSQP) on the additive cohort (one-sided
# kernel: visits stop at the end of follow-up), async_glm() (gaussian) on the
# longitudinal study.
#
# Every replicate computes each cross-validation table once, over one grid
# that reaches below the default grid: the default grid (10 values from the
# median to twice the 90% quantile of the lag to the nearest visit) extended
# downwards with the same spacing to the 20% quantile of those lags, where
# most events and responses have lost every visit in the window. The
# sieve-likelihood table at r = 0 serves kee_cox() and tarvex(r = 0), the one
# at r = 1 kee_additive() and tarvex(r = 1), async_glm()'s own criterion
# async_glm(). Each model is then refitted once over that grid (and the few
# bandwidths off it that a rule asks for) by bandwidth_path(), and every rule
# picks its bandwidth from the same table and path. Phase 1 runs everything
# but tarvex(r = 1), phase 2 its paths. Replicates are checkpointed as RDS
# files in SIM_DIR (default /work/scratch/sim/bandwidth), so that a partial
# run can be summarised.

source(file.path("inst", "sim", "common.R"))

sim_dir <- Sys.getenv("SIM_DIR", "/work/scratch/sim/bandwidth")
designs <- c("linear", "fluctuating", "pbc")
n_cohort <- 500L
n_panel <- 300L
formula <- Surv(time, status) ~ biomarker + sex
cox_truth <- c(biomarker = 0.7, sex = -0.5)
additive_truth <- c(biomarker = 0.1, sex = -0.05)
async_truth <- c("(Intercept)" = 1, x = 0.5)
# The vignette's fixed bandwidths: h = 0.5 for the hazard models, 0.3 for
# async_glm().
fixed_h <- c(hazard = 0.5, async = 0.3)
# Rate adjustments of the CV minimum, h_min n^(-a): from the MSE-optimal rate
# n^(-1/5) to n^(-1/4) (a = 1/20) and to n^(-1/3) (a = 2/15), inside the
# range n^(-1/2) < h < n^(-1/5) where the kernel-weighted estimating
# equations are asymptotically normal without bias.
rate_exponents <- c("1/20" = 1 / 20, "2/15" = 2 / 15)

# ---------------------------------------------------------------------------
# Data

cohorts <- function(design, seed) {
  set.seed(seed)
  switch(design,
    linear = list(
      cox = simulate_survival_cohort(n_cohort, beta = cox_truth, baseline_visit = TRUE,
                                     visit_rate = 2),
      additive = simulate_additive_cohort(n_cohort, beta = additive_truth,
                                          baseline_visit = TRUE, visit_rate = 2),
      panel = simulate_longitudinal_study(n_panel, beta0 = 1, beta1 = 0.5, tau = 2,
                                          response_rate = 3, visit_rate = 3)),
    fluctuating = list(
      cox = simulate_fluctuating_cohort(n_cohort, beta = cox_truth),
      additive = simulate_trajectory_cohort(
        n_cohort, function(n) fluctuating_trajectories(n, function(n) runif(n, 1.5, 2.5)),
        link = "additive", beta = additive_truth, lambda0 = 0.05),
      panel = simulate_longitudinal_study(
        n_panel, beta0 = 1, beta1 = 0.5, tau = 2, response_rate = 3, visit_rate = 3,
        trajectories = function(n) fluctuating_trajectories(n, period = 2))),
    pbc = list(
      cox = simulate_trajectory_cohort(
        n_cohort, function(n) linear_trajectories(n, slope = function(n) rnorm(n, 0.1, 0.15)),
        beta = cox_truth, lambda0 = 0.06, tau = 10, schedule = pbc_schedule()),
      additive = simulate_trajectory_cohort(
        n_cohort, function(n) linear_trajectories(n, function(n) runif(n, 0.5, 2.5),
                                                  function(n) runif(n, 0, 0.2)),
        link = "additive", beta = additive_truth, lambda0 = 0.02, tau = 10,
        schedule = pbc_schedule()),
      panel = simulate_longitudinal_study(
        n_panel, beta0 = 1, beta1 = 0.5, tau = 6, response_rate = 1,
        trajectories = function(n) linear_trajectories(n, slope = function(n) rnorm(n, 0.1, 0.2)),
        schedule = pbc_schedule())))
}

# ---------------------------------------------------------------------------
# The grid

# The default grid and its extension downwards, same log spacing, to the 20%
# quantile of the nearest-visit lags; `default` marks the default points.
study_grid <- function(default, lags) {
  step <- log(default[2] / default[1])
  lower <- stats::quantile(lags, 0.2, names = FALSE)
  below <- if (lower < default[1]) rev(default[1] * exp(-step * seq_len(
    floor(log(default[1] / lower) / step + 1e-9)))) else numeric(0)
  data.frame(bandwidth = c(below, default), default = rep(c(FALSE, TRUE),
                                                          c(length(below), 10L)))
}

hazard_grid <- function(cohort, one_sided) {
  rec <- tarvex:::survival_records(formula, cohort$subjects, cohort$visits, "id", "time",
                                   stats::na.omit)
  kern <- tarvex:::kernel_spec("epanechnikov", NULL, one_sided)
  lag <- rec$surv_time - rec$obs_time
  usable <- if (one_sided) lag > 0 else rep(TRUE, length(lag))
  nearest <- tapply(if (one_sided) lag[usable] else abs(lag[usable]), rec$subject[usable], min)
  study_grid(tarvex:::default_bandwidths(rec, kern), nearest)
}

async_grid <- function(panel) {
  fam <- tarvex:::async_family("gaussian")
  rec <- tarvex:::longitudinal_records(y ~ x, panel$responses, panel$visits, "id", "time",
                                       fam, stats::na.omit)
  kern <- tarvex:::kernel_spec("epanechnikov", NULL, FALSE)
  lag <- tarvex:::nearest_visit_lag(rec, FALSE)
  study_grid(tarvex:::async_bandwidths(rec, kern), lag[is.finite(lag)])
}

# ---------------------------------------------------------------------------
# Rules

# The bandwidths of every rule that reads the cross-validation table alone.
# `table` has columns bandwidth, loss, se, default.
table_rules <- function(table, n, fixed) {
  pick_min <- function(tab) {
    ok <- is.finite(tab$loss)
    if (!any(ok)) return(NA_real_)
    tab$bandwidth[ok][which.min(tab$loss[ok])]
  }
  smallest_1se <- function(tab) {
    h <- pick_min(tab)
    if (is.na(h)) return(NA_real_)
    best <- match(h, tab$bandwidth)
    within <- is.finite(tab$loss) & tab$loss <= tab$loss[best] + tab$se[best]
    min(tab$bandwidth[within])
  }
  default <- table[table$default, ]
  h_min <- pick_min(default)
  c("CV minimum" = h_min,
    "CV minimum, extended grid" = pick_min(table),
    "fixed" = fixed,
    "one-SE, smallest" = smallest_1se(default),
    "one-SE, smallest, extended grid" = smallest_1se(table),
    "median lag to a visit" = min(default$bandwidth[is.finite(default$loss)]),
    stats::setNames(h_min * n^(-rate_exponents), sprintf("h_min n^(-%s)", names(rate_exponents))))
}

# Rules that read the model's own path of the coefficient of interest over
# the extended grid (rows `path`: bandwidth, estimate, std.error).
path_rules <- function(path) {
  path <- path[is.finite(path$estimate) & is.finite(path$std.error), ]
  if (nrow(path) < 3L) return(c("empirical bias" = NA_real_, "Lepski" = NA_real_))
  h <- path$bandwidth
  # The issue's rule: beta(h) = a + c h^2 over the grid, then the h that
  # minimises the estimated squared bias plus variance.
  c2 <- stats::coef(stats::lm(path$estimate ~ I(h^2)))[[2]]
  mse <- c2^2 * h^4 + path$std.error^2
  # Lepski's rule with the variance of a difference of nested estimates taken
  # as the difference of their variances: the largest h whose estimate lies
  # within 1.96 such standard errors of every narrower one.
  v <- path$std.error^2
  ok <- vapply(seq_along(h), function(i) {
    narrower <- seq_len(i - 1L)
    all(abs(path$estimate[i] - path$estimate[narrower]) <=
          1.96 * sqrt(pmax(v[narrower] - v[i], 0)))
  }, TRUE)
  lepski <- h[max(which(cumprod(ok) == 1))]
  c("empirical bias" = h[which.min(mse)], "Lepski" = lepski)
}

# ---------------------------------------------------------------------------
# One replicate

path_of <- function(fit, bandwidths) {
  made_in <- parent.frame()
  path <- bandwidth_path(fit, bandwidths, envir = made_in)$table
  path[c("bandwidth", "term", "estimate", "std.error", "converged")]
}

cv_table <- function(cv, grid) {
  cbind(cv$table, default = grid$default)
}

# Phase 1: the three tables and the paths of every model but tarvex(r = 1).
replicate_phase1 <- function(design, seed) {
  started <- proc.time()[["elapsed"]]
  data <- cohorts(design, seed)
  cox <- data$cox
  add <- data$additive
  panel <- data$panel

  grid0 <- hazard_grid(cox, FALSE)
  set.seed(seed + 1)
  cv0 <- cv_table(cv_bandwidth(formula, cox$subjects, cox$visits, r = 0,
                               bandwidths = grid0$bandwidth), grid0)
  grid1 <- hazard_grid(add, TRUE)
  set.seed(seed + 2)
  cv1 <- cv_table(suppressWarnings(cv_bandwidth(formula, add$subjects, add$visits, r = 1,
                                                one_sided = TRUE,
                                                bandwidths = grid1$bandwidth)), grid1)
  grida <- async_grid(panel)
  set.seed(seed + 3)
  fa <- suppressWarnings(async_glm(y ~ x, panel$responses, panel$visits, bandwidth = "cv",
                                   bandwidths = grida$bandwidth))
  cva <- cv_table(fa$cv, grida)

  extra <- function(table, fixed, n) table_rules(table, n, fixed)
  b0 <- sort(unique(c(grid0$bandwidth, extra(cv0, fixed_h[["hazard"]], n_cohort))))
  b1 <- sort(unique(c(grid1$bandwidth, extra(cv1, fixed_h[["hazard"]], n_cohort))))
  ba <- sort(unique(c(grida$bandwidth, extra(cva, fixed_h[["async"]], n_panel))))
  b0 <- b0[is.finite(b0)]
  b1 <- b1[is.finite(b1)]
  ba <- ba[is.finite(ba)]
  top0 <- max(grid0$bandwidth)
  top1 <- max(grid1$bandwidth)
  paths <- list(
    kee_cox = path_of(kee_cox(formula, cox$subjects, cox$visits, bandwidth = top0), b0),
    tarvex_r0 = path_of(tarvex(formula, cox$subjects, cox$visits, bandwidth = top0), b0),
    kee_additive = path_of(kee_additive(formula, add$subjects, add$visits, bandwidth = top1,
                                        one_sided = TRUE), b1),
    async_glm = path_of(fa, ba))
  list(design = design, seed = seed, cv = list(r0 = cv0, r1 = cv1, async = cva),
       paths = paths, bandwidths = list(r0 = b0, r1 = b1, async = ba),
       events = c(cox = sum(cox$subjects$status), additive = sum(add$subjects$status)),
       seconds = proc.time()[["elapsed"]] - started)
}

# Phase 2: tarvex(r = 1) by SLSQP with a one-sided kernel, over the
# bandwidths of phase 1's r = 1 table.
replicate_phase2 <- function(design, seed, phase1) {
  started <- proc.time()[["elapsed"]]
  add <- cohorts(design, seed)$additive
  b1 <- phase1$bandwidths$r1
  fit <- suppressWarnings(tarvex(formula, add$subjects, add$visits, r = 1, one_sided = TRUE,
                                 method = "slsqp", bandwidth = max(b1)))
  list(path = path_of(fit, b1), seconds = proc.time()[["elapsed"]] - started)
}

checkpoint <- function(design, rep, phase) {
  file.path(sim_dir, sprintf("%s-%03d-phase%d.rds", design, rep, phase))
}

seed_of <- function(design, rep) 100000L * match(design, designs) + rep

run <- function(replicates, phase) {
  dir.create(sim_dir, recursive = TRUE, showWarnings = FALSE)
  for (rep in seq_len(replicates)) for (design in designs) {
    file <- checkpoint(design, rep, phase)
    if (file.exists(file)) next
    seed <- seed_of(design, rep)
    out <- if (phase == 1L) replicate_phase1(design, seed)
           else {
             first <- checkpoint(design, rep, 1L)
             if (!file.exists(first)) next
             replicate_phase2(design, seed, readRDS(first))
           }
    saveRDS(out, file)
    cat(sprintf("%s replicate %d phase %d: %.1f s\n", design, rep, phase, out$seconds))
  }
}

# ---------------------------------------------------------------------------
# Summary

models <- data.frame(
  model = c("kee_cox", "tarvex_r0", "kee_additive", "tarvex_r1", "async_glm"),
  label = c("kee_cox", "tarvex, r = 0", "kee_additive", "tarvex, r = 1", "async_glm"),
  table = c("r0", "r0", "r1", "r1", "async"),
  term = c("biomarker", "biomarker", "biomarker", "biomarker", "x"),
  other = c("sex", "sex", "sex", "sex", "(Intercept)"),
  stringsAsFactors = FALSE)
truth_of <- function(model) {
  if (model %in% c("kee_cox", "tarvex_r0")) cox_truth
  else if (model == "async_glm") async_truth else additive_truth
}

# One row per replicate, model and rule: the chosen bandwidth and the
# estimates there.
replicate_rows <- function(rep1, rep2) {
  rows <- list()
  for (m in seq_len(nrow(models))) {
    model <- models$model[m]
    path <- if (model == "tarvex_r1") rep2$path else rep1$paths[[model]]
    if (is.null(path)) next
    table <- rep1$cv[[models$table[m]]]
    n <- if (model == "async_glm") n_panel else n_cohort
    fixed <- fixed_h[[if (model == "async_glm") "async" else "hazard"]]
    focus <- path[path$term == models$term[m], ]
    grid_path <- focus[focus$bandwidth %in% table$bandwidth, ]
    h <- c(table_rules(table, n, fixed), path_rules(grid_path))
    truth <- truth_of(model)
    for (rule in names(h)) for (term in c(models$term[m], models$other[m])) {
      at <- path[path$term == term & abs(path$bandwidth - h[[rule]]) <= 1e-9 * h[[rule]], ]
      rows[[length(rows) + 1L]] <- data.frame(
        design = rep1$design, seed = rep1$seed, model = model, rule = rule, term = term,
        primary = term == models$term[m], h = h[[rule]],
        estimate = if (nrow(at)) at$estimate[1] else NA_real_,
        se = if (nrow(at)) at$std.error[1] else NA_real_,
        converged = if (nrow(at)) at$converged[1] else NA,
        truth = truth[[term]], stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

collect <- function() {
  files <- list.files(sim_dir, "phase1\\.rds$", full.names = TRUE)
  do.call(rbind, lapply(files, function(f) {
    rep1 <- readRDS(f)
    f2 <- sub("phase1", "phase2", f)
    replicate_rows(rep1, if (file.exists(f2)) readRDS(f2))
  }))
}

# Bias, SD, SE/SD, coverage and the median chosen h per design, model and
# rule, over the replicates with a finite estimate and SE.
summarise_rules <- function(rows) {
  keys <- unique(rows[c("design", "model", "rule", "term")])
  out <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    d <- rows[rows$design == k$design & rows$model == k$model & rows$rule == k$rule &
                rows$term == k$term, ]
    ok <- is.finite(d$estimate) & is.finite(d$se)
    e <- d$estimate[ok]
    s <- d$se[ok]
    data.frame(k, replicates = sum(ok), failed = sum(!ok), unconverged = sum(!d$converged[ok]),
               median_h = stats::median(d$h, na.rm = TRUE), bias = mean(e) - d$truth[1],
               sd = stats::sd(e), se_sd = mean(s) / stats::sd(e),
               rmse = sqrt(mean((e - d$truth[1])^2)),
               coverage = mean(abs(e - d$truth[1]) <= stats::qnorm(0.975) * s),
               row.names = NULL, stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

# The rule every fit uses, and the order of the rules in the tables.
chosen_rule <- "median lag to a visit"
rule_order <- c("CV minimum", "CV minimum, extended grid", "fixed", "one-SE, smallest",
                "one-SE, smallest, extended grid", "median lag to a visit",
                sprintf("h_min n^(-%s)", names(rate_exponents)), "empirical bias", "Lepski")

# For each rule: the lowest coverage over models and designs, and whether
# the bias is no larger in absolute value than at the fixed bandwidth in
# every model and design (with the Monte Carlo standard error of the
# difference as slack: the estimates at two bandwidths share their data).
target_check <- function(s, rows) {
  fixed <- s[s$rule == "fixed", c("design", "model", "bias")]
  names(fixed)[3] <- "bias_fixed"
  m <- merge(s, fixed)
  slack <- vapply(seq_len(nrow(m)), function(i) {
    a <- rows[rows$design == m$design[i] & rows$model == m$model[i] &
                rows$rule == m$rule[i], c("seed", "estimate")]
    b <- rows[rows$design == m$design[i] & rows$model == m$model[i] &
                rows$rule == "fixed", c("seed", "estimate")]
    d <- merge(a, b, by = "seed")
    stats::sd(d$estimate.x - d$estimate.y, na.rm = TRUE) / sqrt(sum(stats::complete.cases(d)))
  }, 0)
  m$bias_ok <- abs(m$bias) <= abs(m$bias_fixed) + 2 * slack
  base <- m[m$rule == "fixed", ]
  out <- do.call(rbind, lapply(split(m, m$rule), function(d) {
    worst <- which.min(d$coverage)
    fixed_rmse <- base$rmse[match(paste(d$design, d$model), paste(base$design, base$model))]
    data.frame(rule = d$rule[1], lowest_coverage = d$coverage[worst],
               where = paste(d$model[worst], d$design[worst]),
               below_0.90 = sum(d$coverage < 0.9),
               bias_within_fixed = sprintf("%d of %d", sum(d$bias_ok), nrow(d)),
               median_rmse_over_fixed = stats::median(d$rmse / fixed_rmse),
               stringsAsFactors = FALSE)
  }))
  out <- out[match(intersect(rule_order, out$rule), out$rule), ]
  attr(out, "cells") <- m
  out
}

report <- function(rows, seconds) {
  primary <- rows[rows$primary, ]
  s <- summarise_rules(primary)
  s$rule <- factor(s$rule, rule_order)
  s <- s[order(match(s$model, models$model), s$design, s$rule), ]
  s$rule <- as.character(s$rule)
  replicates <- tapply(primary$seed, primary$design, function(x) length(unique(x)))
  per_model <- unlist(lapply(seq_len(nrow(models)), function(m) {
    d <- s[s$model == models$model[m], ]
    if (!nrow(d)) return(NULL)
    truth <- truth_of(models$model[m])[[models$term[m]]]
    c(sprintf("### %s: coefficient of %s (truth %g)", models$label[m], models$term[m], truth),
      "", markdown_table(d[c("design", "rule", "median_h", "bias", "sd", "se_sd", "rmse",
                             "coverage", "replicates")]), "")
  }))
  other <- summarise_rules(rows[!rows$primary & rows$rule %in% c("CV minimum", "fixed",
                                                                  chosen_rule), ])
  other <- other[order(match(other$model, models$model), other$design), ]
  check <- target_check(s, primary)
  cells <- attr(check, "cells")
  mine <- cells[cells$rule == chosen_rule, ]
  worse <- !mine$bias_ok
  c(sprintf(paste0("Replicates: %s (linear, fluctuating, pbc). Cohorts of %d subjects ",
                   "(Cox: hazard 0.15 exp(0.7 Z(t) - 0.5 sex), linear and fluctuating ",
                   "designs; 0.06 exp(...) over 10 years in the pbc design; additive: ",
                   "0.1 Z(t) - 0.05 sex plus a baseline of 0.1, 0.05 and 0.02), panels of ",
                   "%d subjects (y = 1 + 0.5 x(t) + subject effect + noise). The cohorts' ",
                   "visits stop at the end of follow-up, so the additive models use a ",
                   "one-sided kernel; tarvex(r = 1) is fitted by SLSQP."),
            paste(replicates[designs], collapse = ", "), n_cohort, n_panel), "",
    "Rules (all but the last two read the cross-validation table alone):", "",
    "- CV minimum: the smallest loss on the default grid (`h_min`, the choice before this study);",
    "- CV minimum, extended grid: the same on the grid extended below the default one;",
    "- fixed: h = 0.5 for the hazard models, 0.3 for async_glm() (the vignette's bandwidths);",
    "- one-SE, smallest: the smallest bandwidth of the default grid whose loss is within one standard error of the smallest;",
    "- one-SE, smallest, extended grid: the same on the extended grid;",
    "- median lag to a visit (the rule the fits use): the narrowest bandwidth of the default grid with a finite loss, which in every replicate was its lower end, the median lag from follow-up (response) time to the nearest visit;",
    "- h_min n^(-a): the CV minimum moved from the rate n^(-1/5) to n^(-1/4) (a = 1/20) or n^(-1/3) (a = 2/15);",
    "- empirical bias: beta(h) = a + c h^2 fitted over the extended grid, h minimising c^2 h^4 + SE(h)^2;",
    "- Lepski: the largest h of the extended grid whose estimate is within 1.96 sqrt(V(h') - V(h)) of the estimate at every narrower h'.",
    "",
    "The target: coverage of at least 0.90 for every model and design, and bias no larger in absolute value than at the fixed bandwidth (up to twice the Monte Carlo standard error of the paired difference).",
    "",
    markdown_table(check), "",
    sprintf(paste0("The fits use \"%s\": the only rule that kept the coverage at 0.90 or ",
                   "more for every model and design (lowest %.3f, %s). Its bias exceeds ",
                   "the fixed bandwidth's by more than the Monte Carlo error in %d of %d ",
                   "cells: %s."),
            chosen_rule, min(mine$coverage), check$where[check$rule == chosen_rule],
            sum(worse), length(worse),
            paste(sprintf("%s %s, %.4f against %.4f (SD %.3f)", mine$model[worse],
                          mine$design[worse], mine$bias[worse], mine$bias_fixed[worse],
                          mine$sd[worse]), collapse = "; ")),
    "", sprintf("Run time %.0f minutes on one core under nice (%s).",
                sum(seconds) / 60, "phase 1 and phase 2 together"), "",
    per_model,
    "### The other coefficient (sex; the intercept for async_glm)", "",
    markdown_table(other[c("model", "design", "rule", "bias", "sd", "se_sd", "coverage",
                           "replicates")]))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  what <- if (length(args)) args[1] else "run"
  if (what == "run") {
    replicates <- if (length(args) > 1L) as.integer(args[2]) else 200L
    phase <- if (length(args) > 2L) as.integer(args[3]) else 1L
    run(replicates, phase)
  } else if (what == "summarise") {
    rows <- collect()
    saveRDS(rows, file.path(sim_dir, "rows.rds"))
    seconds <- vapply(list.files(sim_dir, "phase[12]\\.rds$", full.names = TRUE),
                      function(f) readRDS(f)$seconds, 0)
    write_sim_section("sim-bandwidth", "Bandwidth rules for inference, every model",
                      report(rows, seconds))
  }
}
