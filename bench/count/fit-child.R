## Child of bench/calls.R (fit_calls()), run with bench/count/expcount.so
## preloaded:
##   LD_PRELOAD=expcount.so Rscript fit-child.R <shim> <output csv> <bench dir>
## Fits every case once at one thread and writes the exponentials and
## logarithms per observation, with the criterion evaluations of the fit.

args <- commandArgs(trailingOnly = TRUE)
shim <- args[1]
out <- args[2]
bench_dir <- args[3]
source(file.path(bench_dir, "common.R"))     # make_panel()
suppressPackageStartupMessages(library(brevanto))
dll <- dyn.load(shim)
reset <- getNativeSymbolInfo("bv_exp_reset", dll)
read <- getNativeSymbolInfo("bv_exp_read", dll)
have_fixest <- requireNamespace("fixest", quietly = TRUE)

## the shim must sit in front of libm: exp(1) from R's arithmetic counts
invisible(.C(reset))
invisible(exp(c(1, 2)))
if (.C(read, double(2))[[1]][1] < 2)
  stop("the counting shim does not see the calls of exp")

evals <- new.env()
evals$n <- 0
invisible(suppressMessages(trace("core_eval", where = asNamespace("brevanto"),
                                 print = FALSE,
                                 exit = quote(evals$n <- evals$n + 1))))

f <- y ~ x1 + x2 + x3 + x4 + x5 | id
rows <- list()
for (T in c(4L, 8L)) for (link in c("logit", "probit")) for (dyn in c(FALSE, TRUE)) {
  d <- make_panel(1e4, T, 5, link, dyn)
  for (m in c("ML", "MPL")) {
    evals$n <- 0
    invisible(.C(reset))
    fit <- suppressWarnings(suppressMessages(
      fepanel(f, d, model = link, method = m, dynamic = dyn, time = "time",
              nthreads = 1)))
    v <- .C(read, double(2))[[1]]
    rows[[length(rows) + 1]] <- data.frame(
      tool = paste("fepanel", m), T = T, link = link, dynamic = dyn,
      nobs = nobs(fit), evaluations = evals$n, exp = v[1] / nobs(fit),
      log = v[2] / nobs(fit))
  }
  if (have_fixest && link == "logit") {
    ## the logit's F and f come from R's plogis and its derivative, each an
    ## exponential (the probit's pnorm needs none in its centre)
    dp <- if (dyn) d[d$time > 0, ] else d
    fp <- if (dyn) y ~ x1 + x2 + x3 + x4 + x5 + lagy | id else f
    invisible(.C(reset))
    fx <- fixest::feglm(fp, dp, family = binomial(link), nthreads = 1, notes = FALSE)
    v <- .C(read, double(2))[[1]]
    rows[[length(rows) + 1]] <- data.frame(
      tool = "fixest", T = T, link = link, dynamic = dyn, nobs = nobs(fx),
      evaluations = fx$iterations, exp = v[1] / nobs(fx), log = v[2] / nobs(fx))
  }
}
utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)
