# Shared pieces of the benchmark scripts. Each script times its routines with
# the bench package and rewrites its own section of bench/RESULTS.md, so the
# scripts can run one at a time (Rscript bench/likelihood.R) or all together
# (make bench). Run from the repository root against the installed package.

suppressPackageStartupMessages({
  library(bench)
  library(tarvex)
})
source(system.file("sim", "async-cohort.R", package = "tarvex"))

# The routine wrappers are internal; make them callable by their names here.
for (f in ls(asNamespace("tarvex"))) assign(f, get(f, asNamespace("tarvex")))

results_path <- file.path("bench", "RESULTS.md")

machine_line <- function() {
  cpu <- tryCatch({
    info <- readLines("/proc/cpuinfo")
    sub(".*: ", "", grep("^model name", info, value = TRUE)[1])
  }, error = function(e) "unknown CPU")
  sprintf("%s, %d cores, %s, R %s, %s", cpu, parallel::detectCores(),
          Sys.info()[["sysname"]], getRversion(), format(Sys.Date()))
}

# Median of a bench::mark row, in seconds.
median_s <- function(mark, i = 1) as.numeric(mark$median[i])

fmt_time <- function(s) {
  if (s < 1e-3) sprintf("%.1f us", s * 1e6)
  else if (s < 1) sprintf("%.2f ms", s * 1e3)
  else sprintf("%.2f s", s)
}

# Replaces (or appends) the section `name` of RESULTS.md with `lines`.
write_section <- function(name, title, lines) {
  begin <- sprintf("<!-- %s -->", name)
  end <- sprintf("<!-- /%s -->", name)
  body <- c(begin, paste("##", title), "", paste("Machine:", machine_line()), "",
            lines, end)
  old <- if (file.exists(results_path)) readLines(results_path) else
    c("# Benchmark results", "",
      "Medians from the bench package and ratios between them; every script",
      "rewrites its own section (`make bench` runs them all).", "")
  b <- match(begin, old)
  e <- match(end, old)
  new <- if (!is.na(b) && !is.na(e)) c(old[seq_len(b - 1)], body, old[-seq_len(e)])
         else c(old, body, "")
  writeLines(new, results_path)
  cat(body, sep = "\n")
}
