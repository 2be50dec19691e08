# Shared pieces of the simulation studies (inst/sim/sim-*.R): a summary of
# replicate estimates against the truth, and the section writer of
# inst/sim/RESULTS.md. Run from the repository root with the package
# installed, for example: Rscript inst/sim/sim-kee.R

suppressPackageStartupMessages(library(tarvex))
source(file.path("inst", "sim", "simulate.R"))

sim_results_path <- file.path("inst", "sim", "RESULTS.md")

# est, se: replicates x coefficients. One row per coefficient: truth, bias,
# SD of the estimates, mean SE, their ratio, coverage of 95% Wald intervals.
summarise_replicates <- function(est, se, truth) {
  ok <- stats::complete.cases(est, se)
  est <- est[ok, , drop = FALSE]
  se <- se[ok, , drop = FALSE]
  covered <- abs(est - matrix(truth, nrow(est), length(truth), byrow = TRUE)) <=
    stats::qnorm(0.975) * se
  data.frame(term = colnames(est), truth = truth, bias = colMeans(est) - truth,
             sd = apply(est, 2, stats::sd), mean_se = colMeans(se),
             se_over_sd = colMeans(se) / apply(est, 2, stats::sd),
             coverage = colMeans(covered), replicates = nrow(est), row.names = NULL)
}

# A data frame as the lines of a markdown table.
markdown_table <- function(df, digits = 3) {
  cells <- lapply(df, function(x) if (is.numeric(x)) formatC(x, digits = digits, format = "g")
                                  else as.character(x))
  rows <- do.call(paste, c(cells, sep = " | "))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    paste("|", rows, "|"))
}

# Replaces (or appends) the section `name` of inst/sim/RESULTS.md.
write_sim_section <- function(name, title, lines) {
  begin <- sprintf("<!-- %s -->", name)
  end <- sprintf("<!-- /%s -->", name)
  body <- c(begin, paste("##", title), "", sprintf("Run on %s, R %s.", format(Sys.Date()),
                                                   getRversion()), "", lines, end)
  old <- readLines(sim_results_path)
  b <- match(begin, old)
  e <- match(end, old)
  new <- if (!is.na(b) && !is.na(e)) c(old[seq_len(b - 1)], body, old[-seq_len(e)])
         else c(old, "", body)
  writeLines(new, sim_results_path)
  cat(body, sep = "\n")
}
