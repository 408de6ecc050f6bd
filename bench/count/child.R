## Child of bench/calls.R, run with the counting shim preloaded:
##   LD_PRELOAD=count.so Rscript child.R <bench dir> <shim> <output csv>
## Evaluates every case of bench/cases.R once through its bare .C call and
## writes the distribution-function calls it made.

args <- commandArgs(trailingOnly = TRUE)
bench_dir <- args[1]
shim <- args[2]
out <- args[3]
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "cases.R"))
suppressPackageStartupMessages(library(brevanto))

dll <- dyn.load(shim)
reset <- getNativeSymbolInfo("bv_count_reset", dll)
read <- getNativeSymbolInfo("bv_count_read", dll)
counters <- c("plogis", "pnorm", "pnorm_log", "dnorm", "dnorm_log", "rbinom")

## The shim must sit in front of libR: one R-level check would not tell, so
## check on a package routine whose count is known (one unit of two
## observations solved from its root in one Newton step: the start and one
## trial point, two calls per observation).
invisible(.C(reset))
invisible(brevanto:::dyn_logit_alpha(0, numeric(0), matrix(0, 2, 0), c(0, 1),
                                     2L, 1e-6, 10L))
probe <- .C(read, double(6))[[1]]
if (probe[1] != 4)
  stop(sprintf("the counting shim saw %g logistic calls, 4 expected", probe[1]))

set.seed(1)
cases <- eval_cases()
rows <- lapply(cases, function(k) {
  invisible(.C(reset))
  k$native()
  v <- .C(read, double(6))[[1]]
  data.frame(case = k$name, N = k$N, counter = counters, calls = v)
})
utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)
