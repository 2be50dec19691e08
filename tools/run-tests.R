# Runs the testthat suite against the installed package and ends with the one
# line CI reads: "N passed, N failed" (expectations; errors count as failed).
suppressPackageStartupMessages(library(testthat))
results <- testthat::test_dir(
  "tests/testthat", package = "tarvex", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
