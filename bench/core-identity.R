## A table of fits whose results must not move when the evaluation core is
## reorganised: both links, static and dynamic, ML and MPL under each
## adjustment, weights and offsets, 1 and 4 threads.  Writes the fits'
## coefficients, vcov, log-likelihoods, effects and iteration counts to
## the file named by the first argument; with a second file, compares the
## two with identical() and prints the largest relative change of any that
## differ.
##
##   R_LIBS=.lib Rscript bench/core-identity.R before.rds
##   R_LIBS=.lib Rscript bench/core-identity.R after.rds before.rds
bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(brevanto))
args <- commandArgs(TRUE)
cases <- expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                     method = c("ML", "MPL"), adjust = c("markov", "exact", "simulate"),
                     threads = c(1L, 4L), extra = c("none", "weights", "offset"),
                     stringsAsFactors = FALSE)
cases <- cases[!(cases$adjust != "markov" & !(cases$dynamic & cases$method == "MPL")) &
               !(cases$extra == "weights" & cases$method == "MPL"), ]
fits <- lapply(seq_len(nrow(cases)), function(k) {
  x <- cases[k, ]
  d <- make_panel(400, 5, 4, x$link, x$dynamic, seed = k %% 7)
  d$w <- 0.5 + (seq_len(nrow(d)) %% 5) / 4
  d$o <- 0.3 * sin(seq_len(nrow(d)))
  args <- list(y ~ x1 + x2 + x3 + x4 | id, d, model = x$link, method = x$method,
               dynamic = x$dynamic, time = "time", adjust = x$adjust, nsim = 100L,
               nthreads = x$threads)
  if (x$extra == "weights") args$weights <- quote(w)
  if (x$extra == "offset") args$offset <- quote(o)
  f <- suppressMessages(suppressWarnings(do.call(fepanel, args)))
  list(coef = coef(f), vcov = vcov(f), loglik = f$loglik, criterion = f$criterion,
       alpha = f$alpha, iterations = f$iterations)
})
res <- list(cases = cases, fits = fits)
saveRDS(res, args[1])
if (length(args) > 1) {
  old <- readRDS(args[2])
  same <- mapply(identical, old$fits, fits)
  cat(sprintf("%d of %d fits identical\n", sum(same), length(same)))
  for (k in which(!same)) {
    rel <- mapply(function(a, b) {
      a <- unlist(a); b <- unlist(b)
      max(abs(a - b) / pmax(abs(b), 1e-300), na.rm = TRUE)
    }, fits[[k]], old$fits[[k]])
    cat(sprintf("case %d (%s): largest relative change %s\n", k,
                paste(unlist(cases[k, ]), collapse = " "),
                paste(names(rel), signif(rel, 3), sep = " ", collapse = ", ")))
  }
}
