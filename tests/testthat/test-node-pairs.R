# The (node, record) pairs of the sieve likelihood, listed from the visits in
# time order, against the pairs of the dense node kernel R used to form.

test_that("the listed pairs are the dense node kernel's, in its order, with its weights", {
  # Visits and node times on a grid of 0.25 with h = 0.5: lags of exactly
  # +-h at the windows' edges (zero weight, except for the uniform kernel's
  # closed window) and of exactly 0 (no weight one-sided); follow-up times
  # on the node times, at risk there; two strata and subject weights, one
  # of them 0.
  obs <- rep(c(0, 0.25, 0.5, 0.75, 1, 1.25), 3)
  surv <- rep(c(0.5, 1, 1.5, 1.75, 1.25, 2), each = 3)
  N <- length(obs)
  stratum <- rep(c(0L, 1L), length.out = N)
  weight <- rep(c(1, 2, 0, 1.5, 1, 3), each = 3)
  node_time <- c(0.25, 0.5, 1, 1.5)
  tau <- 2
  quad_nodes <- node_time - 1            # (z + 1) tau / 2 = node_time exactly
  h <- 0.5
  for (kernel in tarvex_kernels()) for (one_sided in c(FALSE, TRUE)) {
    kern <- kernel_spec(kernel, h, one_sided)
    K <- kernel_weight(kern, outer(node_time, obs, "-"))
    label <- sprintf("%s, one_sided = %s", kernel, one_sided)
    plain <- sieve_node_pairs_cpp(node_time, quad_nodes, tau, obs, surv, h, kernel,
                                  one_sided, Inf)
    expect_identical(plain[c("first", "record", "kernel")],
                     dense_node_pairs(K, quad_nodes, tau, surv), label = label)
    expect_equal(plain$count, length(plain$record), label = label)
    # Each stratum's copy of the nodes meets its own records only.
    S <- rep(node_time, 2)
    K2 <- rbind(K, K) * outer(rep(0:1, each = 4), stratum, "==")
    K2 <- sweep(K2, 2L, weight, "*")
    split <- sieve_node_pairs_cpp(S, rep(quad_nodes, 2), tau, obs, surv, h, kernel,
                                  one_sided, Inf, weight, stratum, rep(0:1, each = 4))
    expect_identical(split[c("first", "record", "kernel")],
                     dense_node_pairs(K2, rep(quad_nodes, 2), tau, surv), label = label)
  }
  # On a larger table a window's records come out ascending both ways they
  # are read back: spread thin over the table (a narrow kernel: sorted) and
  # dense in it (a wide one: marked and read back in order).
  set.seed(7)
  many_obs <- runif(4000, 0, 2)
  many_surv <- many_obs + rexp(4000)
  for (width in c(0.0005, 0.5)) {
    K <- kernel_weight(kernel_spec("epanechnikov", width, FALSE),
                       outer(node_time, many_obs, "-"))
    listed <- sieve_node_pairs_cpp(node_time, quad_nodes, tau, many_obs, many_surv, width,
                                   "epanechnikov", FALSE, Inf)
    expect_identical(listed[c("first", "record", "kernel")],
                     dense_node_pairs(K, quad_nodes, tau, many_surv),
                     label = sprintf("h = %g", width))
  }

  # Past max_pairs the pairs are counted, not kept.
  all <- sieve_node_pairs_cpp(node_time, quad_nodes, tau, obs, surv, h, "uniform", FALSE, Inf)
  few <- sieve_node_pairs_cpp(node_time, quad_nodes, tau, obs, surv, h, "uniform", FALSE, 3)
  expect_identical(few[c("record", "kernel", "count")],
                   list(record = NULL, kernel = NULL, count = all$count))
})

test_that("tarvex() and its cross-validation hold the listed pairs to kernel_limit", {
  d <- cohort_slice(60)
  f <- Surv(time, status) ~ biomarker + sex
  design <- sieve_design(f, d$subjects, d$visits, "id", "time", 5L, 30L, "epanechnikov",
                         FALSE, tarvex_control(), stats::na.omit)
  n_pairs <- length(kernel_inputs(design, 1)$node_pairs$record)
  limit <- 12 * n_pairs
  expect_error(tarvex(f, d$subjects, d$visits, bandwidth = 1,
                      control = tarvex_control(kernel_limit = limit - 1)),
               sprintf(paste0("the node kernel's pairs would need %s (%d pairs of 30 quadrature ",
                              "nodes and %d visits), more than kernel_limit"),
                       format_bytes(limit), n_pairs, nrow(d$visits)), fixed = TRUE)
  expect_s3_class(tarvex(f, d$subjects, d$visits, bandwidth = 1,
                         control = tarvex_control(kernel_limit = limit)), "tarvex")
  # Far fewer than the dense kernel's entries.
  expect_lt(n_pairs, 0.5 * 30 * nrow(d$visits))

  # cv_bandwidth() and tarvex(bandwidth = "cv") count the pairs at their
  # widest candidate and stop with the fit's error before any fold is
  # fitted; with strata the message counts the nodes of one stratum, and a
  # prediction, which takes no control, says to refit.
  small <- tarvex_control(kernel_limit = limit - 1)
  refused <- sprintf("the node kernel's pairs would need %s (%d pairs of 30 quadrature nodes",
                     format_bytes(limit), n_pairs)
  ns <- asNamespace("tarvex")
  suppressMessages(trace("cv_losses_cpp", quote(stop("a fold was fitted")), where = ns,
                         print = FALSE))
  on.exit(suppressMessages(untrace("cv_losses_cpp", where = ns)), add = TRUE)
  expect_error(cv_bandwidth(f, d$subjects, d$visits, bandwidths = c(0.5, 1), control = small),
               refused, fixed = TRUE)
  expect_error(tarvex(f, d$subjects, d$visits, bandwidths = c(1, 0.5), control = small),
               refused, fixed = TRUE)

  strata <- Surv(time, status) ~ biomarker + strata(sex)
  expect_error(tarvex(strata, d$subjects, d$visits, df = 3, bandwidth = 1,
                      control = tarvex_control(kernel_limit = 1e4)),
               "pairs of 30 quadrature nodes and", fixed = TRUE)
  fit <- tarvex(f, d$subjects, d$visits, bandwidth = 1)
  expect_error(sieve_variance(fit, limit = 1e4),
               "; refit with fewer 'nodes' or a smaller bandwidth", fixed = TRUE)
})
