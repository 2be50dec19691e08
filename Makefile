# Build, test and measure tarvex. Every target installs what it needs first.

R        ?= R
RSCRIPT  ?= Rscript
LIB      := $(CURDIR)/.Rlib
RENV     := R_LIBS=$(LIB)
SUDO     := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

# Debian packages the package, its tests, checks and benchmarks need.
DEB_PKGS := r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-nloptr \
            r-cran-generics r-cran-future r-cran-future.apply r-cran-progressr \
            r-cran-testthat r-cran-survival r-cran-sandwich r-cran-bench \
            r-cran-knitr r-cran-rmarkdown pandoc
# Only for regenerating the reference pages (make docs).
DOC_PKGS := r-cran-roxygen2

SOURCES  := $(filter-out src/RcppExports.cpp,$(wildcard src/*.cpp)) $(wildcard src/*.h)
# The built vignette, installed with the package (vignette("getting-started",
# package = "tarvex")); rebuilt when the vignette, the R code or the data change.
VIGNETTE := inst/doc/getting-started.html

.PHONY: deps doc-deps apt-install exports docs install test check demo bench clean

deps:
	@$(MAKE) --no-print-directory apt-install PKGS="$(DEB_PKGS)"

doc-deps:
	@$(MAKE) --no-print-directory apt-install PKGS="$(DOC_PKGS)"

# Installs the Debian packages in PKGS that are missing; quiet when all are there.
apt-install:
	@missing=""; \
	for p in $(PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The registry and R wrappers are regenerated only when an export may have changed.
src/RcppExports.cpp R/RcppExports.R: $(SOURCES) tools/compile-exports.R
	$(RSCRIPT) tools/compile-exports.R
	@touch src/RcppExports.cpp R/RcppExports.R

exports: deps src/RcppExports.cpp

# NAMESPACE and man/ are generated from the roxygen comments in R/ and committed.
docs: deps doc-deps src/RcppExports.cpp
	$(RSCRIPT) -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = "source")'

install: deps src/RcppExports.cpp
	@mkdir -p $(LIB)
	@# R's build of src/ does not track headers: after a header edit, rebuild all.
	@for o in src/*.o; do \
	  for h in src/*.h; do \
	    if [ -e "$$o" ] && [ "$$h" -nt "$$o" ]; then rm -f src/*.o src/*.so; break 2; fi; \
	  done; \
	done
	$(R) CMD INSTALL --no-multiarch -l $(LIB) .
	@$(MAKE) --no-print-directory $(VIGNETTE)

# The vignette runs on the package just installed; R CMD INSTALL then copies
# inst/doc into the library (the compiled code is up to date, so it only
# reinstalls the R side).
$(VIGNETTE): vignettes/getting-started.Rmd $(wildcard R/*.R) $(wildcard data/*)
	$(RENV) $(RSCRIPT) tools/build-vignettes.R
	$(R) CMD INSTALL --no-multiarch -l $(LIB) .

test: install
	$(RENV) $(RSCRIPT) tools/run-tests.R

check: deps src/RcppExports.cpp
	rm -rf tarvex_*.tar.gz tarvex.Rcheck
	$(RENV) $(R) CMD build .
	$(RENV) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual tarvex_*.tar.gz

demo: install
	$(RENV) $(RSCRIPT) demo/getting-started.R

bench: install
	$(RENV) $(RSCRIPT) bench/run.R

clean:
	rm -rf $(LIB) src/*.o src/*.so tarvex_*.tar.gz tarvex.Rcheck inst/doc
