# The choice of risk-set engine, and the agreement of the two engines'
# operations on a record table.

engine_records <- function(t) {
  list(cov_design = t$cov_design, surv_time = t$surv_time, status = t$event_indicator,
       obs_time = t$obs_time, subject = as.integer(t$subject_id),
       event_weight = t$event_weight, n_subject = t$n_subject)
}

test_that("the scalable engine serves the compact kernels and matches the dense one", {
  for (kernel in c("biweight", "triangular")) {
    t <- window_table(kernel, one_sided = kernel == "triangular")
    rec <- engine_records(t)
    kern <- kernel_spec(kernel, t$bandwidth, t$one_sided)
    scalable <- risk_set_engine(rec, kern, tarvex_control())
    dense <- risk_set_engine(rec, kern, tarvex_control(engine = "dense"))
    expect_identical(c(scalable$name, dense$name), c("scalable", "dense"))
    beta <- c(0.3, -0.2)
    lik <- list(tau = t$tau, basis_event = t$basis_event, quad_nodes = t$quad_nodes,
                quad_weights = t$quad_weights, basis_quad = t$basis_quad,
                node_kernel = t$node_kernel)
    quad <- quadrature_rule(10, t$tau)
    expect_equal(scalable$cox_estequ(beta), dense$cox_estequ(beta), tolerance = 1e-10)
    expect_equal(scalable$cox_var(beta), dense$cox_var(beta), tolerance = 1e-10)
    expect_equal(scalable$additive(quad), dense$additive(quad), tolerance = 1e-10)
    expect_equal(scalable$sieve_var(beta, c(0.2, 0.1, 0.3), 0.5, lik),
                 dense$sieve_var(beta, c(0.2, 0.1, 0.3), 0.5, lik), tolerance = 1e-10)
  }
})

test_that("the gaussian kernel always takes the dense engine", {
  t <- window_table("uniform", FALSE)
  kern <- kernel_spec("gaussian", 0.1, FALSE)
  expect_identical(risk_set_engine(engine_records(t), kern, tarvex_control())$name, "dense")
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
    s <- fits("scalable", cs[[1]], cs[[2]])
    d <- fits("dense", cs[[1]], cs[[2]])
    for (m in c("cox", "additive")) {
      lab <- paste(m, cs[[1]])
      expect_equal(coef(s[[m]]), coef(d[[m]]), tolerance = 1e-10, label = lab)
      expect_equal(vcov(s[[m]]), vcov(d[[m]]), tolerance = 1e-10, label = lab)
    }
    expect_identical(s$cox$iterations, d$cox$iterations)
  }
})
