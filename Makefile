# make demo   install into a project-local library and run the demonstration
# make test   install and run the test suite; the last line is "N passed, N failed"
#
# LIB and BUILD may be overridden, so that several builds can run at once;
# FILTER=<regex> runs only the matching test files.

LIB   ?= $(CURDIR)/.lib
BUILD ?= $(CURDIR)/.build
PKG    = $(BUILD)/brevanto
RSCRIPT = Rscript --no-init-file

.PHONY: demo test install check bench deps clean

deps:
	@if ! command -v R >/dev/null 2>&1 || ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y r-base-dev r-cran-testthat; \
	  else \
	    echo "brevanto needs R (>= 4.0) with its headers and the R package testthat:"; \
	    echo "  apt-get install r-base-dev r-cran-testthat   (or install.packages('testthat'))"; \
	    exit 1; \
	  fi; \
	fi

# Build from a staged copy of the tree, so the source stays free of objects
# and concurrent builds with different BUILD do not meet.  tar keeps the
# time stamps, so unchanged sources are not recompiled.
install: deps
	@mkdir -p $(LIB) $(PKG)
	@rm -rf $(PKG)/R $(PKG)/man $(PKG)/tests $(PKG)/inst
	@tar -cf - --exclude=./.git --exclude=./.lib --exclude=./.build \
	  --exclude=./bench --exclude='*.o' --exclude='*.so' . | tar -xf - -C $(PKG)
	@R CMD INSTALL --no-docs --no-multiarch -l $(LIB) $(PKG) >$(BUILD)/install.log 2>&1 \
	  || { cat $(BUILD)/install.log; exit 1; }

demo: install
	@R_LIBS=$(LIB) $(RSCRIPT) tools/demo.R

test: install
	@R_LIBS=$(LIB) FILTER="$(FILTER)" $(RSCRIPT) tools/test.R

check: deps
	@mkdir -p $(BUILD)/check
	cd $(BUILD)/check && R CMD build --no-build-vignettes $(CURDIR) && \
	  _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual brevanto_*.tar.gz

clean:
	rm -rf $(LIB) $(BUILD)
