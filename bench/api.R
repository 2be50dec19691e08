# The model functions end to end, R preparation included, against what users
# run today. Each block rewrites its own section of bench/RESULTS.md.
#   Rscript bench/api.R        (from the repository root, package installed)

source(file.path("bench", "common.R"))
source(system.file("sim", "simulate.R", package = "tarvex"))
suppressPackageStartupMessages(library(survival))
