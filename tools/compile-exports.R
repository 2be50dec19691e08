# Regenerates src/RcppExports.cpp and R/RcppExports.R from the export
# attributes, then puts the .Call registry in the package's fixed order
# (the attribute compiler orders it by source file name).
registry_order <- c(
  "async_pairs_cpp", "async_pair_accum_cpp", "async_td_accum_cpp",
  "async_solve_cpp", "kee_cox_estequ", "kee_cox_var", "kee_additive_est",
  "tarvex_cpp_fit", "calc_A", "calc_scores", "calc_B", "tarvex_eval_nll_cpp",
  "tarvex_cv_cpp", "locf_nll_cpp_r", "tarvex_barrier_fit",
  # the package's own routines, after the fifteen
  "kernel_table_cpp", "kernel_weight_cpp", "cox_fit_cpp", "additive_fit_cpp",
  "sieve_variance_cpp", "cv_losses_cpp", "risk_set_sums_cpp",
  "sieve_constraints_cpp", "sieve_barrier_fit", "sieve_fit_cpp", "sieve_objective_cpp",
  "sieve_node_pairs_cpp",
  "async_subjects_cpp", "async_kernel_sums_cpp", "async_varying_cpp"
)

Rcpp::compileAttributes(".")

path <- file.path("src", "RcppExports.cpp")
src <- readLines(path)
start <- grep("^static const R_CallMethodDef CallEntries\\[\\] = \\{$", src)
close <- grep("^    \\{NULL, NULL, 0\\}$", src)
stopifnot(length(start) == 1L, length(close) == 1L, close > start)
entries <- src[(start + 1L):(close - 1L)]
routine <- sub("^    \\{\"_tarvex_([A-Za-z0-9_]+)\".*$", "\\1", entries)
unknown <- setdiff(routine, registry_order)
if (length(unknown))
  stop("routines missing from registry_order: ", paste(unknown, collapse = ", "))
src[(start + 1L):(close - 1L)] <- entries[order(match(routine, registry_order))]
writeLines(src, path)
