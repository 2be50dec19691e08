# tarvex's main job on its example data: the analyses of the "Getting
# started" vignette with printed summaries, and its figures written as PNG
# files to a folder named at the end (TARVEX_DEMO_DIR, or tarvex-demo/ in the
# working directory).
#   demo("getting-started", package = "tarvex")      or   make demo

library(tarvex)
library(survival)

out_dir <- Sys.getenv("TARVEX_DEMO_DIR", file.path(getwd(), "tarvex-demo"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
figure <- function(name, draw, width = 800, height = 520) {
  path <- file.path(out_dir, name)
  grDevices::png(path, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  draw()
  path
}
section <- function(title) cat("\n", title, "\n", strrep("=", nchar(title)), "\n\n", sep = "")

section("1. A biomarker measured at visits, carried forward or kernel-weighted")
cat(sprintf("%d subjects, %d visits, %d events; true log hazard ratios 0.7 (biomarker), -0.5 (sex)\n\n",
            nrow(cohort_subjects), nrow(cohort_visits), sum(cohort_subjects$status)))
base <- tmerge(cohort_subjects, cohort_subjects, id = id, death = event(time, status))
carried <- tmerge(base, cohort_visits, id = id, biomarker = tdc(time, biomarker))
fit_locf <- coxph(Surv(tstart, tstop, death) ~ biomarker + sex, data = carried)
fit_kee <- kee_cox(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
                   visits = cohort_visits, bandwidth = 0.5)
print(summary(fit_kee))
comparison <- cbind(truth = c(biomarker = 0.7, sex = -0.5),
                    carried_forward = coef(fit_locf), kee_cox = coef(fit_kee))
print(round(comparison, 3))

paths <- figure("1-estimates.png", function() {
  est <- c(truth = 0.7, "carried forward" = coef(fit_locf)[["biomarker"]],
           kee_cox = coef(fit_kee)[["biomarker"]])
  se <- c(NA, sqrt(vcov(fit_locf)[1, 1]), sqrt(vcov(fit_kee)[1, 1]))
  par(mar = c(5, 9, 4, 2))
  plot(est, 3:1, xlim = c(0.2, 1.1), ylim = c(0.5, 3.5), yaxt = "n", pch = 19,
       ylab = "", xlab = "log hazard ratio of the biomarker (95% interval)",
       main = "Carrying the biomarker forward attenuates its effect")
  segments(est - 1.96 * se, 3:1, est + 1.96 * se, 3:1)
  abline(v = 0.7, lty = 3)
  axis(2, at = 3:1, labels = names(est), las = 1, cex.axis = 0.8)
})

section("2. Additive hazards")
print(kee_additive(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
                   visits = cohort_visits, bandwidth = 0.5))

section("3. tarvex(): sieve likelihood with a cross-validated bandwidth")
set.seed(1)
fit_sieve <- tarvex(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
                    visits = cohort_visits, r = 0)
print(summary(fit_sieve))
# Visits end with follow-up: the sieve's baseline needs a one-sided kernel.
fit_one_sided <- tarvex(Surv(time, status) ~ biomarker + sex, data = cohort_subjects,
                        visits = cohort_visits, r = 0, bandwidth = 0.5, one_sided = TRUE)
paths <- c(paths, figure("2-cross-validation.png", function() plot(fit_sieve, which = "cv")))
paths <- c(paths, figure("3-baseline.png", function() plot(fit_one_sided, which = "baseline")))

section("4. async_glm(): responses and covariates measured at different times")
fit_async <- async_glm(y ~ x, responses = panel_responses, visits = panel_visits,
                       bandwidth = 0.3)
print(summary(fit_async))
fit_tv <- async_glm(y ~ x, responses = panel_responses, visits = panel_visits,
                    bandwidth = 0.3, at = seq(0.15, 1.85, by = 0.05))
print(head(tidy(fit_tv, conf.int = TRUE), 6))
paths <- c(paths, figure("4-time-varying.png", function() {
  plot(fit_tv, terms = "x", ylim = c(0, 1.4),
       main = "Coefficient of x over time, 95% band (dotted: truth)")
  abline(0.3, 0.4, lty = 3, lwd = 2)
}))

section("5. Predictions and survival curves")
new <- data.frame(biomarker = c(-1, 1), sex = 0)
cat("Hazard ratios against covariates 0, with standard errors:\n")
print(predict(fit_kee, new, type = "risk", se.fit = TRUE))
curves <- list(
  "carried forward (coxph)" = survfit(fit_locf, newdata = new),
  "kee_cox()" = survfit(fit_kee, newdata = new),
  "tarvex(), one-sided, h = 0.5" = survfit(fit_one_sided, newdata = new))
for (name in names(curves)) {
  cat("\n", name, "\n", sep = "")
  print(summary(curves[[name]], times = c(1, 3, 5)))
}
truth <- function(t, z) exp(-0.15 * t * exp(0.7 * z))
paths <- c(paths, figure("5-survival-curves.png", width = 1100, height = 440, function() {
  cols <- c("#1b9e77", "#d95f02")
  par(mfrow = c(1, 3), mar = c(4, 4, 2, 1), oma = c(0, 0, 2, 0))
  for (name in names(curves)) {
    plot(curves[[name]], col = cols, conf.int = TRUE, xlab = "years", ylab = "survival",
         main = name, ylim = c(0, 1))
    for (k in 1:2) curve(truth(x, new$biomarker[k]), add = TRUE, lty = 3, lwd = 2,
                         col = cols[k])
  }
  legend("bottomleft", c("biomarker -1", "biomarker 1", "truth"), col = c(cols, "grey30"),
         lty = c(1, 1, 3), lwd = c(1, 1, 2), bty = "n")
  mtext("Survival at a constant biomarker (sex 0), pointwise 95% bands", outer = TRUE)
}))

cat("\nFigures written to ", out_dir, ":\n", paste0("  ", basename(paths), "\n"), sep = "")
