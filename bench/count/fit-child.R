## Child of bench/calls.R (fit_calls()), run with bench/count/expcount.so
## preloaded:
##   LD_PRELOAD=expcount.so Rscript fit-child.R <shim> <output csv>
## Fits every case once at one thread and writes the exponentials and
## logarithms per observation, with the criterion evaluations of the fit.

args <- commandArgs(trailingOnly = TRUE)
shim <- args[1]
out <- args[2]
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

panel <- function(N, T, link, dynamic, seed = 1) {
  set.seed(seed)
  Tt <- T + dynamic
  id <- rep(seq_len(N), each = Tt)
  time <- rep(seq_len(Tt) - dynamic, N)
  X <- matrix(rnorm(N * Tt * 5), ncol = 5, dimnames = list(NULL, paste0("x", 1:5)))
  a <- rowsum(X[, 1], id, reorder = FALSE)[, 1] / Tt + rnorm(N, sd = 0.5)
  base <- a[id] + drop(X %*% c(1, -0.5, 1, -0.5, 1))
  F <- if (link == "logit") plogis else pnorm
  y <- numeric(N * Tt)
  if (!dynamic) y <- as.numeric(runif(N * Tt) < F(base))
  else {
    first <- time == 0
    y[first] <- as.numeric(runif(N) < F(base[first]))
    for (t in seq_len(T)) {
      r <- which(time == t)
      y[r] <- as.numeric(runif(N) < F(base[r] + 0.5 * y[r - 1L]))
    }
  }
  d <- data.frame(id = id, time = time, y = y, X)
  d$lagy <- if (dynamic) ave(d$y, d$id, FUN = function(v) c(NA, v[-length(v)]))
  d
}

f <- y ~ x1 + x2 + x3 + x4 + x5 | id
rows <- list()
for (T in c(4L, 8L)) for (link in c("logit", "probit")) for (dyn in c(FALSE, TRUE)) {
  d <- panel(1e4, T, link, dyn)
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
