# A short tour: simulate a cohort whose covariates are measured at irregular
# visits, build the kernel-weighted likelihood inputs, and evaluate the
# objective along a path of the first coefficient for three links.
library(tarvex)
source(system.file("sim", "async-cohort.R", package = "tarvex"))

cohort <- simulate_async_cohort(300, beta = c(0.5, -0.5), seed = 42)
cat(sprintf("%d subjects, %d covariate observations, %d events\n",
            length(unique(cohort$subject)), nrow(cohort),
            sum(tapply(cohort$status, cohort$subject, `[`, 1))))

a <- likelihood_inputs(cohort, h = 0.25, q = 4, Q = 20)
cat(sprintf("bandwidth 0.25: %.0f%% of node-by-record kernel entries are zero\n\n",
            100 * mean(a$node_kernel == 0)))

nll <- function(beta, gamma, r) {
  tarvex:::tarvex_eval_nll_cpp(a$n_subject, a$n_beta, a$n_gamma, r, 0.25, a$tau,
                               beta, gamma, a$cov_design, a$basis_event,
                               a$surv_time, a$aux_values, a$event_indicator,
                               a$event_weight, a$quad_nodes, a$quad_weights,
                               a$basis_quad, a$node_kernel)
}

path <- seq(-0.5, 1.5, by = 0.25)
gamma <- c(0, 0, 0, 0)
tab <- data.frame(beta1 = path,
                  cox = sapply(path, function(b) nll(c(b, -0.5), gamma, 0)),
                  r_half = sapply(path, function(b) nll(c(b, -0.5), gamma + 1, 0.5)),
                  additive = sapply(path, function(b) nll(c(b, -0.5), gamma + 1, 1)))
cat("Negative log-likelihood per subject along beta1 (beta2 = -0.5):\n")
print(format(tab, digits = 5), row.names = FALSE)
best <- tab$beta1[which.min(tab$cox)]
cat(sprintf("\nCox link (r = 0): smallest value on the path at beta1 = %.2f (true 0.5)\n", best))
