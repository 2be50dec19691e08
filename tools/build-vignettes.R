# Builds the vignettes with the package installed in R_LIBS and puts what R
# CMD build would put in inst/doc there (the output, the source and its R
# code), so that R CMD INSTALL . installs them and vignette() finds them.
built <- tools::buildVignettes(dir = ".", tangle = TRUE, quiet = TRUE)
dir.create("inst/doc", showWarnings = FALSE)
made <- file.path("vignettes", basename(c(built$outputs, unlist(built$sources))))
copied <- file.copy(c(made, Sys.glob("vignettes/*.Rmd")), "inst/doc", overwrite = TRUE)
if (!all(copied)) stop("could not copy the built vignettes to inst/doc")
unlink(made)
cat(sprintf("vignettes built into inst/doc: %s\n", paste(basename(made), collapse = ", ")))
