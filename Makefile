# make demo   install into a project-local library and run the demonstration;
#             its plot goes to $(BUILD)/demo.png
# make test   install and run the test suite; the last line is "N passed, N failed"
# make bench  install and run the benchmarks (bench/run.R)
# make check-asan      the suite on a build with AddressSanitizer and
#                      UndefinedBehaviorSanitizer, the fuzz at FUZZ_N cases
# make check-valgrind  the suite under valgrind, the fuzz at VG_FUZZ_N cases
# make check   R CMD check of the built tarball; fails on an ERROR or WARNING
#
# LIB and BUILD may be overridden, so that several builds can run at once;
# FILTER=<regex> runs only the matching test files.

LIB   ?= $(CURDIR)/.lib
BUILD ?= $(CURDIR)/.build
PKG    = $(BUILD)/brevanto
RSCRIPT = Rscript --no-init-file

.PHONY: demo test install check check-asan check-valgrind bench deps clean

deps:
	@if ! command -v R >/dev/null 2>&1 || ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y r-base-dev r-cran-testthat r-cran-survival; \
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
	@R_LIBS=$(LIB) $(RSCRIPT) tools/demo.R $(BUILD)

test: install
	@R_LIBS=$(LIB) FILTER="$(FILTER)" $(RSCRIPT) tools/test.R

# Benchmarks, never part of the tests: writes bench/RESULTS.md and the plots
# in bench/results/ (BENCH_QUICK=1 for a short run; see bench/run.R).
bench: install
	@R_LIBS=$(LIB) $(RSCRIPT) bench/run.R

check: deps
	@rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cd $(BUILD)/check && R CMD build $(CURDIR) && \
	  _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual brevanto_*.tar.gz && \
	  ! grep -E '^Status: .*(ERROR|WARNING)' brevanto.Rcheck/00check.log

# The checked builds live in their own directories; their compiler flags
# reach R CMD INSTALL through a user Makevars file, never src/Makevars.
# R itself is not instrumented: the sanitizer runtime is preloaded, with
# leak detection off (R leaks on purpose).  A report halts R; the log is
# searched as well, so a report fails the target either way.  Globals are
# left uninstrumented: the one the package has is the scalar eps, and its
# instrumentation exports an __odr_asan.eps symbol besides it.
SAN_BUILD = $(BUILD)/asan
SAN_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer \
  --param=asan-globals=0
SAN_LIB = $(shell $$(R CMD config CXX17) -print-file-name=lib$(1).so)
SAN_ENV = LD_PRELOAD="$(call SAN_LIB,asan) $(call SAN_LIB,ubsan)" \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
FUZZ_N ?= 10000
VG_BUILD = $(BUILD)/valgrind
VG_FUZZ_N ?= 1000
# R itself runs clean under valgrind 3.19 (R 4.2): no suppressions.
VALGRIND = valgrind --error-exitcode=1 --track-origins=yes \
  --log-file=$(VG_BUILD)/valgrind.log

# Objects compiled with other flags are dropped when the flags change.
NEW_FLAGS = sh -c 'cmp -s $$0/Makevars.new $$0/Makevars && rm $$0/Makevars.new || \
  { mv $$0/Makevars.new $$0/Makevars; rm -rf $$0/brevanto/src; }'

check-asan: deps
	@mkdir -p $(SAN_BUILD)
	@printf 'CXX17FLAGS = -g -O1 $(SAN_FLAGS)\nLDFLAGS = $(SAN_FLAGS)\n' >$(SAN_BUILD)/Makevars.new
	@$(NEW_FLAGS) $(SAN_BUILD)
	@$(SAN_ENV) R_MAKEVARS_USER=$(SAN_BUILD)/Makevars $(MAKE) --no-print-directory \
	  install LIB=$(SAN_BUILD)/lib BUILD=$(SAN_BUILD)
	@{ $(SAN_ENV) R_LIBS=$(SAN_BUILD)/lib BREVANTO_FUZZ_N=$(FUZZ_N) FILTER="$(FILTER)" \
	  $(RSCRIPT) tools/test.R; echo $$? >$(SAN_BUILD)/status; } 2>&1 | tee $(SAN_BUILD)/test.log
	@! grep -E -q 'ERROR: AddressSanitizer|runtime error:' $(SAN_BUILD)/test.log \
	  || { echo "check-asan: sanitizer report in $(SAN_BUILD)/test.log"; exit 1; }
	@exit $$(cat $(SAN_BUILD)/status)

check-valgrind: deps
	@mkdir -p $(VG_BUILD)
	@printf 'CXX17FLAGS = -g -O1\n' >$(VG_BUILD)/Makevars.new
	@$(NEW_FLAGS) $(VG_BUILD)
	@R_MAKEVARS_USER=$(VG_BUILD)/Makevars $(MAKE) --no-print-directory install \
	  LIB=$(VG_BUILD)/lib BUILD=$(VG_BUILD)
	@R_LIBS=$(VG_BUILD)/lib BREVANTO_FUZZ_N=$(VG_FUZZ_N) FILTER="$(FILTER)" \
	  R -d "$(VALGRIND)" --no-echo --no-restore --no-init-file -f tools/test.R; \
	  status=$$?; grep 'ERROR SUMMARY' $(VG_BUILD)/valgrind.log; \
	  if [ $$status != 0 ]; then head -n 400 $(VG_BUILD)/valgrind.log; exit $$status; fi

clean:
	rm -rf $(LIB) $(BUILD)
