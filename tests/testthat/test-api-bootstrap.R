# vcovBS(): the subject bootstrap. Against a cluster bootstrap of glm
# written out from the data frames with the same draws; the same result on
# one and two workers; failed replicates counted; the shapes of every model.

test_that("with every response at a visit, the bootstrap of async_glm is glm's over the same drawn subjects", {
  skip_if_not_installed("sandwich")
  d <- panel_fixture("poisson", n = 25, synchronous = TRUE)
  d$responses$w <- rep(1:2, length.out = nrow(d$responses))
  fit <- async_glm(y ~ x, d$responses, d$visits, family = "poisson", bandwidth = 1e-3,
                   weights = w)
  R <- 8
  set.seed(3)
  V <- sandwich::vcovBS(fit, R = R)
  # The subjects are drawn in the order they first appear in `responses`; a
  # subject drawn twice is two subjects, each response paired with its own
  # copy's visit only.
  set.seed(3)
  ids <- unique(d$responses$id)
  draws <- matrix(sample.int(length(ids), length(ids) * R, replace = TRUE), ncol = R)
  sync <- merge(d$responses, d$visits, by = c("id", "time"))
  coefs <- t(apply(draws, 2, function(draw) {
    rows <- unlist(lapply(ids[draw], function(i) which(sync$id == i)))
    coef(glm(y ~ x, poisson, sync[rows, ], weights = w,
             control = glm.control(epsilon = 1e-12, maxit = 100)))
  }))
  expect_equal(unclass(V)[, ], cov(coefs), tolerance = 1e-7, ignore_attr = TRUE)
  expect_identical(dimnames(V), dimnames(vcov(fit)))
  expect_identical(attr(V, "failed"), 0L)
})

test_that("the same seed gives the same bootstrap on one and on two workers", {
  skip_if_not_installed("sandwich")
  d <- small_cohort()
  fit <- kee_cox(Surv(time, status) ~ biomarker + sex, d$subjects, d$visits, bandwidth = 1.5,
                 subset = id != 4)
  set.seed(9)
  seq_V <- sandwich::vcovBS(fit, R = 6)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(9)
  par_V <- sandwich::vcovBS(fit, R = 6)
  expect_identical(par_V, seq_V)
  expect_true(all(is.finite(diag(seq_V))))
  # Given to tidy() as a function, it finds the data of this frame. (Of
  # its 250 replicates, one has a singular information matrix: a warning.)
  set.seed(9)
  tab <- suppressWarnings(tidy(fit, vcov = sandwich::vcovBS))
  set.seed(9)
  V <- suppressWarnings(sandwich::vcovBS(fit, R = 250))
  expect_equal(tab$std.error, unname(sqrt(diag(V))))
})

test_that("a fit made in a function reaches the workers without that function's frame", {
  skip_if_not_installed("sandwich")
  d <- small_cohort()
  # The formula's frame holds 8 MB the refits never use, and a
  # transformation they do use, whose body needs another object of the frame.
  in_frame <- function() {
    bulk <- numeric(1e6)
    centre <- 1
    sq <- function(x) (x - centre)^2
    fit <- kee_cox(Surv(time, status) ~ sq(biomarker) + sex, d$subjects, d$visits,
                   bandwidth = 1.5)
    sent <- tarvex:::travel_light(tarvex:::fit_stage_of(fit, environment()))
    set.seed(4)
    list(bytes = length(serialize(sent, NULL)), env = sort(ls(environment(sent$formula))),
         model_env = ls(environment(attr(sent$rec$model, "terms"))),
         V = sandwich::vcovBS(fit, R = 4), path = bandwidth_path(fit, c(1, 2))$table)
  }
  seq_out <- in_frame()
  expect_lt(seq_out$bytes, 1e6)
  expect_identical(seq_out$env, c("centre", "sq"))
  expect_identical(sort(seq_out$model_env), c("centre", "sq"))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par_out <- in_frame()
  expect_identical(par_out$V, seq_out$V)
  expect_identical(par_out$path, seq_out$path)
})

test_that("the parallel map keeps the items' order, leaves the caller's generator alone and passes a worker's error on as raised", {
  # Seven items on one worker and on three (shares of unequal length, dealt
  # back and forth). The data travel with the task; an error must not carry
  # them in its call (printing it would deparse them). The map draws nothing
  # from the caller's generator: draws after it do not depend on the plan.
  bulk <- runif(1e5)
  square <- function(items, bulk, progress) lapply(items, function(i) i^2 + 0 * bulk[i])
  fail <- function(items, bulk, progress) {
    if (7 %in% items) stop("no fit at item 7")
    as.list(items)
  }
  set.seed(5)
  expected <- runif(1)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  for (workers in c(1, 3)) {
    future::plan(future::multisession, workers = workers)
    set.seed(5)
    expect_identical(unlist(tarvex:::deal_to_workers(1:7, square, bulk = bulk)), (1:7)^2)
    expect_identical(runif(1), expected)
    err <- tryCatch(tarvex:::deal_to_workers(1:7, fail, bulk = bulk), error = identity)
    expect_identical(conditionMessage(err), "no fit at item 7")
    expect_lt(length(serialize(conditionCall(err), NULL)), 1e4)
  }
})

test_that("failed replicates are counted and warned about, never dropped silently", {
  skip_if_not_installed("sandwich")
  # Level "c" of g belongs to subject 1 alone: a replicate without subject 1
  # cannot estimate its coefficient.
  p <- panel_fixture("gaussian", n = 12, seed = 3)
  p$visits$g <- factor(ifelse(p$visits$id == 1, "c", as.character(p$visits$g) != "c"))
  # One subject informs "gc": its sandwich is singular, a warning of the fit.
  fit <- suppressWarnings(async_glm(y ~ x + g, p$responses, p$visits, bandwidth = 0.3))
  R <- 10
  set.seed(2)
  expect_warning(V <- sandwich::vcovBS(fit, R = R),
                 "bootstrap replicates failed and are left out of the variance (first: a coefficient the fit estimated has no finite estimate in the resample)",
                 fixed = TRUE)
  set.seed(2)
  n <- length(unique(p$responses$id))
  draws <- matrix(sample.int(n, n * R, replace = TRUE), ncol = R)
  expect_identical(attr(V, "failed"), sum(colSums(draws == 1) == 0))
  expect_true(attr(V, "failed") > 0)
})

test_that("every model gives a variance shaped as vcov(); bad arguments are errors", {
  skip_if_not_installed("sandwich")
  d <- small_cohort()
  f <- Surv(time, status) ~ biomarker + sex
  p <- panel_fixture("gaussian", n = 30)
  fits <- list(
    kee_additive(f, d$subjects, d$visits, bandwidth = 1),
    tarvex(f, d$subjects, d$visits, bandwidth = 1, df = 2),
    async_glm(y ~ x, p$responses, p$visits, bandwidth = 0.4, at = c(0.3, 0.6)))
  for (fit in fits) {
    set.seed(1)
    V <- suppressWarnings(sandwich::vcovBS(fit, R = 4))
    expect_identical(dim(V), dim(vcov(fit)), label = class(fit)[1])
    expect_identical(dimnames(V), dimnames(vcov(fit)), label = class(fit)[1])
    expect_true(all(is.finite(V)), label = class(fit)[1])
  }
  expect_error(sandwich::vcovBS(fits[[1]], R = 1), "'R' must be a whole number of at least 2")
  expect_error(sandwich::vcovBS(fits[[1]], R = 4, cluster = ~id),
               "'cluster' is not used: subjects (the fit's 'id') are already the clusters",
               fixed = TRUE)
})
