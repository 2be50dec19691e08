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
