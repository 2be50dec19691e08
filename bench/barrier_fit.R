# The interior-point fit against the SLSQP fit (tarvex_cpp_fit) on the same
# data: simulated cohorts of 1000 subjects (about 2,000 records), Q = 30
# nodes, p = 2, q = 4. With mild covariate effects and a higher baseline
# hazard the optimum lies well inside the domain for r = 0.5 and r = 1
# (well-posed data: both fits reach the same minimum); with the simulator's
# default settings the r = 1 optimum lies on its boundary, where the barrier
# solves the constrained problem and SLSQP the floored one. SLSQP gets the constraints the package's cross-validation
# would give it: the event rows first, the (node, record) rows on a restart.
source("bench/common.R")
source("tests/testthat/helper-fixtures.R")

max_newton <- 50L
gap_tol <- 1e-7
maxeval <- 2000L
xtol_rel <- 1e-8

cohorts <- list(
  mild = likelihood_inputs(simulate_async_cohort(1000, seed = 7, beta = c(0.1, -0.1),
                                                 lambda0 = 3),
                           h = 0.2, q = 4, Q = 30),
  default = likelihood_inputs(simulate_async_cohort(1000, seed = 7), h = 0.2, q = 4, Q = 30)
)
cases <- list(list(data = "mild", r = 0), list(data = "mild", r = 0.5),
              list(data = "mild", r = 1), list(data = "default", r = 1))

rows <- character(0)
for (cs in cases) {
  a <- cohorts[[cs$data]]
  r <- cs$r
  G <- term_rows(a)
  n_event <- sum(a$event_indicator == 1 & a$event_weight != 0)
  none <- matrix(0, 0, ncol(G))
  constr_mat <- if (r == 0) none else G[seq_len(n_event), , drop = FALSE]
  constr_extra <- if (r == 0) none else G[-seq_len(n_event), , drop = FALSE]
  run_barrier <- function() barrier_fit(a, r, max_newton, gap_tol)
  run_slsqp <- function() fit_nll(a, r, constr_mat, constr_extra, maxeval, xtol_rel)
  barrier <- run_barrier()
  slsqp <- run_slsqp()
  m <- bench::mark(barrier = run_barrier(), slsqp = run_slsqp(), check = FALSE,
                   min_iterations = 3, max_iterations = 10, filter_gc = FALSE)
  t_barrier <- median_s(m, 1)
  t_slsqp <- median_s(m, 2)
  rows <- c(rows, sprintf(
    "| %s | %g | %d | %s | %s | %.2f | %d / %d | %d | %.10f | %.10f | %.2g |",
    cs$data, r, nrow(G), fmt_time(t_barrier), fmt_time(t_slsqp), t_slsqp / t_barrier,
    barrier$newton_iterations, barrier$outer_iterations, slsqp$status,
    barrier$minimum, slsqp$minimum, min(1 + r * G %*% barrier$solution)))
}

# The term table is built once per fit: a fit allowed no Newton step costs
# the table and one evaluation of l.
a <- cohorts$mild
m0 <- bench::mark(table = barrier_fit(a, 0.5, 0L, gap_tol),
                  objective = eval_nll(a, rep(0.05, a$n_beta), rep(0.05, a$n_gamma), 0.5),
                  check = FALSE, min_iterations = 10, filter_gc = FALSE)

write_section("barrier_fit", "Interior-point fit against the SLSQP fit", c(
  sprintf("Simulated cohorts of %d subjects, Q = %d nodes, p = %d, q = %d; m barrier terms.",
          a$n_subject, length(a$quad_nodes), a$n_beta, a$n_gamma),
  sprintf("Barrier: max_newton = %d, gap_tol = %g. SLSQP (tarvex_cpp_fit): xtol_rel = %g, maxeval = %d.",
          max_newton, gap_tol, xtol_rel, maxeval), "",
  "| data | r | m | barrier | SLSQP | SLSQP / barrier | Newton steps / centerings | SLSQP status | barrier minimum | SLSQP minimum | min 1 + r eta (barrier) |",
  "|---|---|---|---|---|---|---|---|---|---|---|", rows, "",
  sprintf("Building the term table (a fit with max_newton = 0) takes %s, %.1f times one objective evaluation (%s).",
          fmt_time(median_s(m0, 1)), median_s(m0, 1) / median_s(m0, 2), fmt_time(median_s(m0, 2)))))
