# The PBC cohort (survival::pbc, its lab visits in survival::pbcseq) fitted
# with age in years and centred at 50, and albumin in g/dL and in g/L:
# tarvex() at r = 0, 0.5 and 1 next to kee_cox(). The fits must agree up to
# the unit of each coefficient (albumin's divided by 10 in g/L). Prints a
# markdown table.
#   Rscript inst/examples/pbc-scales.R

suppressPackageStartupMessages({
  library(tarvex)
  library(survival)
})

subjects <- subset(survival::pbc, id <= 312, c(id, time, status, age))
subjects$dead <- as.numeric(subjects$status == 2)
visits <- survival::pbcseq[c("id", "day", "bili", "albumin")]
names(visits)[2] <- "time"

versions <- list(
  "age in years" = list(formula = Surv(time, dead) ~ log(bili) + albumin + age,
                        visits = visits),
  "age - 50" = list(formula = Surv(time, dead) ~ log(bili) + albumin + I(age - 50),
                    visits = visits),
  "albumin in g/L" = list(formula = Surv(time, dead) ~ log(bili) + albumin + age,
                          visits = transform(visits, albumin = 10 * albumin)))

cell <- function(fit, j) {
  se <- sqrt(diag(vcov(fit)))[j]
  sprintf("%.4g (%s)", coef(fit)[j], if (is.na(se)) "NA" else sprintf("%.3g", se))
}
row <- function(version, model, fit) {
  sprintf("| %s | %s | %s | %s | %s | %s |", version, model, cell(fit, 1), cell(fit, 2),
          cell(fit, 3), if (isTRUE(fit$converged)) "yes" else "NO")
}

lines <- c("| data | model | log(bili) | albumin | age | converged |",
           "|---|---|---|---|---|---|")
notes <- character(0)
for (r in c(0, 0.5, 1)) {
  for (version in names(versions)) {
    v <- versions[[version]]
    warned <- character(0)
    fit <- withCallingHandlers(
      tarvex(v$formula, subjects, v$visits, r = r, bandwidth = 365),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    lines <- c(lines, row(version, sprintf("tarvex r = %s (%s)", r, fit$optimizer), fit))
    notes <- c(notes, sprintf("r = %s, %s: %s", r, version,
                              if (length(warned)) paste(unique(warned), collapse = "; ")
                              else "no warning"))
  }
}
for (version in names(versions)) {
  v <- versions[[version]]
  lines <- c(lines, row(version, "kee_cox", kee_cox(v$formula, subjects, v$visits,
                                                     bandwidth = 365)))
}
cat(lines, sep = "\n")
cat("\nWarnings:\n")
cat(paste("-", notes), sep = "\n")

# The bandwidth chosen by cross-validation with raw and with centred age:
# the same folds, the same choice.
chosen <- vapply(versions[1:2], function(v) {
  set.seed(1)
  tarvex(v$formula, subjects, v$visits)$bandwidth
}, 0)
cat(sprintf("\nCross-validated bandwidth: %s\n",
            paste(sprintf("%s %s", names(chosen), format(chosen)), collapse = ", ")))
