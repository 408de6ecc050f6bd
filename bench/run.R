## Benchmarks and simulation study of brevanto: `make bench` installs the
## package and runs this file, which writes bench/RESULTS.md and the plots
## in bench/results/.  Never part of the tests.
##
##  1. cost of one criterion evaluation per entry point        bench/evals.R
##  2. distribution-function calls per observation              bench/calls.R
##  3. the same criteria in plain R                              bench/compare.R
##  4. whole fits against glm, clogit, fixest, bife, cquad       bench/fits.R
##  5. scaling of the fit time with the units and with T         bench/scaling.R
##
## Settings (environment variables; see bench/common.R for all):
##   BENCH_QUICK=1      a short run of every part (a minute or two)
##   BENCH_ITEMS=1,2,3  run only these parts; the others keep their last
##                      results in bench/results/*.md
##   BENCH_REPS         replications per design in item 4 (200)
##   BENCH_GLM_REPS     of which glm with unit dummies runs in the first (10)
##   BENCH_FIT_UNITS    units per simulated panel in item 4 (250)
##   BENCH_CORES        parallel workers for the replications of item 4
##   BENCH_EVAL_REPS    timed batches per case in items 1 and 3 (15)
##   BENCH_SCALE_MAX    largest number of units in item 5 (64000)
##   BENCH_SCALE_CAP    item 5 stops growing a curve once a fit takes
##                      longer than this many seconds (30)
## R_LIBS must name the library that holds brevanto (make bench does this).

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(bench_dir, "common.R"))
for (f in c("cases.R", "plainr.R", "evals.R", "calls.R", "compare.R",
            "fits.R", "scaling.R"))
  source(file.path(bench_dir, f))

suppressPackageStartupMessages(library(brevanto))
items <- as.integer(strsplit(Sys.getenv("BENCH_ITEMS", "1,2,3,4,5"), "[, ]+")[[1]])
started <- elapsed()
message(sprintf("brevanto benchmarks%s: items %s", if (quick) " (quick)" else "",
                paste(items, collapse = ", ")))

if (any(items %in% 1:3)) {
  set.seed(1)
  panels <- eval_panels()
  cases <- eval_cases(panels)
  if (1 %in% items) run_evals(cases)
  if (2 %in% items) run_calls(cases)
  if (3 %in% items) run_compare(panels)
}
if (any(items %in% 4:5)) {
  use_peer_lib()
  single_thread()
}
if (4 %in% items) run_fits()
if (5 %in% items) run_scaling()

## ---- RESULTS.md from the parts' results ---------------------------------
parts <- c("evals", "calls", "compare", "fits", "scaling")
body <- unlist(lapply(parts, function(p) {
  f <- file.path(results_dir(), paste0(p, ".md"))
  if (file.exists(f)) readLines(f) else
    c(sprintf("## (%s: not run yet)", p), "")
}))
total <- elapsed() - started
writeLines(c(
  "# brevanto: benchmarks and simulation study",
  "",
  "Written by `make bench` (bench/run.R); the raw numbers are in",
  "`bench/results/*.csv`.  Not part of the tests.",
  sprintf("Last run: items %s%s, %.0f s; %s", paste(items, collapse = ", "),
          if (quick) " in quick mode" else "", total, machine_note()),
  if (file.exists(file.path(results_dir(), "markov.md")))
    c("", paste("The cost of the three dynamic adjustments against T is in",
                "[results/markov.md](results/markov.md) (bench/markov.R)."))
  else character(0),
  "",
  body), file.path(bench_dir, "RESULTS.md"))
message(sprintf("wrote %s (%.0f s)", file.path(bench_dir, "RESULTS.md"), total))
