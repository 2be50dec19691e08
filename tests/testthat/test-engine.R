# The choice of risk-set engine, and the agreement of the two engines'
# routines on a record table.

engine_records <- function(t, kern) {
  list(cov_design = t$cov_design, surv_time = t$surv_time, status = t$event_indicator,
       obs_time = t$obs_time, subject = as.integer(t$subject_id),
       event_weight = t$event_weight, n_subject = t$n_subject, kern = kern)
}

# The Cox pieces at beta, the additive estimate and the sieve variance, from
# the routines a fit calls, with the engine that `control` gives.
engine_pieces <- function(rec, control, beta, gamma, r, lik, quad) {
  args <- risk_set_arguments(rec, control)
  cox <- do.call(cox_fit_cpp, c(args, list(beta_start = beta, max_iter = 0L, tol = 1)))
  list(engine = args$engine, cox_estequ = drop(cox$estequ), cox_var = cox[c("W", "Sigma", "U")],
       additive = do.call(additive_fit_cpp, c(args, list(
         quad_nodes = quad$nodes, quad_weights = quad$weights, tau = quad$tau))),
       sieve_var = do.call(sieve_variance_cpp, c(args, list(
         beta = beta, gamma = gamma, r = r, basis_event = lik$basis_event,
         quad_nodes = lik$quad_nodes, quad_weights = lik$quad_weights, tau = lik$tau,
         basis_quad = lik$basis_quad,
         node_pairs = dense_node_pairs(lik$node_kernel, lik$quad_nodes, lik$tau, rec$surv_time)))))
}

test_that("the windowed engine serves the compact kernels and matches the dense one", {
  for (kernel in c("biweight", "triangular")) {
    t <- window_table(kernel, one_sided = kernel == "triangular")
    rec <- engine_records(t, kernel_spec(kernel, t$bandwidth, t$one_sided))
    lik <- list(tau = t$tau, basis_event = t$basis_event, quad_nodes = t$quad_nodes,
                quad_weights = t$quad_weights, basis_quad = t$basis_quad,
                node_kernel = t$node_kernel)
    quad <- quadrature_rule(10, t$tau)
    pieces <- function(engine)
      engine_pieces(rec, tarvex_control(engine = engine), c(0.3, -0.2), c(0.2, 0.1, 0.3),
                    0.5, lik, quad)
    windowed <- pieces("windowed")
    dense <- pieces("dense")
    expect_identical(c(windowed$engine, dense$engine), c("windowed", "dense"))
    expect_equal(windowed$cox_estequ, dense$cox_estequ, tolerance = 1e-10)
    expect_equal(windowed$cox_var, dense$cox_var, tolerance = 1e-10)
    expect_equal(windowed$additive, dense$additive, tolerance = 1e-10)
    expect_equal(windowed$sieve_var, dense$sieve_var, tolerance = 1e-10)
  }
})

test_that("the gaussian kernel always takes the dense engine", {
  kern <- kernel_spec("gaussian", 0.1, FALSE)
  expect_identical(risk_engine(kern, tarvex_control()), "dense")
})

test_that("kee_cox() and kee_additive() fit the same with either engine", {
  fits <- function(engine, kernel, one_sided) {
    ctl <- tarvex_control(engine = engine)
    f <- survival::Surv(time, status) ~ biomarker + sex
    list(cox = kee_cox(f, data = cohort_subjects, visits = cohort_visits,
                       bandwidth = 0.5, kernel = kernel, one_sided = one_sided,
                       control = ctl),
         additive = kee_additive(f, data = cohort_subjects, visits = cohort_visits,
                                 bandwidth = 0.5, kernel = kernel,
                                 one_sided = one_sided, nodes = 20L, control = ctl))
  }
  for (cs in list(list("epanechnikov", FALSE), list("triweight", TRUE))) {
    s <- fits("windowed", cs[[1]], cs[[2]])
    d <- fits("dense", cs[[1]], cs[[2]])
    for (m in c("cox", "additive")) {
      lab <- paste(m, cs[[1]])
      expect_equal(coef(s[[m]]), coef(d[[m]]), tolerance = 1e-10, label = lab)
      expect_equal(vcov(s[[m]]), vcov(d[[m]]), tolerance = 1e-10, label = lab)
    }
    expect_identical(s$cox$iterations, d$cox$iterations)
  }
})

test_that("kee_additive()'s nodes need no node-by-visit kernel on the windowed engine", {
  # Strata and subject weights both reach the nodes' sums: the windowed
  # engine sweeps each stratum's visits and weighs each record there.
  s <- transform(cohort_subjects, w = 1 + id %% 3, grp = id %% 2)
  f <- survival::Surv(time, status) ~ biomarker + sex + strata(grp)
  fit <- function(control)
    kee_additive(f, data = s, visits = cohort_visits, bandwidth = 0.5, weights = w,
                 nodes = 20L, control = control)
  # A limit below the 20 nodes x visits kernel refuses the dense engine only.
  limit <- 8 * 20 * nrow(cohort_visits) - 1
  expect_error(fit(tarvex_control(engine = "dense", kernel_limit = limit)),
               "20 quadrature nodes x 3542 visits")
  windowed <- fit(tarvex_control(kernel_limit = limit))
  dense <- fit(tarvex_control(engine = "dense"))
  expect_equal(coef(windowed), coef(dense), tolerance = 1e-10)
  expect_equal(vcov(windowed), vcov(dense), tolerance = 1e-10)
})
