## Conditional estimators side by side with their peers, single-threaded:
## CML against survival::clogit(method = "exact") and cquad::cquad_basic on
## the static logit, PCML against cquad::cquad_pseudo on the dynamic logit,
## at N = 1e4 and 1e5 units and T = 2, 4, 8, 12 modelled periods.  Writes
## bench/results/cml.md (and .csv).
##
##   R_LIBS=.lib Rscript bench/cml.R
##
## BENCH_CML_UNITS (default "10000,100000") and BENCH_CML_T ("2,4,8,12")
## choose the grid; BENCH_CML_CAP (150) is the longest a peer cell may be
## predicted to take, in seconds: a peer cell predicted beyond it (from the
## same peer at the previous T, or at a tenth of the units) is skipped and
## marked so; BENCH_CML_APPEND=1 adds the cells of a run to the table of
## an earlier one (bench/results/cml.csv).  Times are one run each (the cells are long); brevanto's
## include fepanel()'s data preparation.

Sys.setenv(OMP_NUM_THREADS = "1")
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
  library(brevanto)
  library(survival)
  library(cquad)
})

units <- env_num("BENCH_CML_UNITS", c(10000, 100000))
Ts <- env_num("BENCH_CML_T", c(2, 4, 8, 12))
cap <- env_num("BENCH_CML_CAP", 150)

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})

## n units, an initial period 0 and T modelled periods; effects correlated
## with x1; lag coefficient rho (0: static).
sim <- function(n, T, rho, seed) {
  set.seed(seed)
  a <- rnorm(n)
  d <- data.frame(id = rep(seq_len(n), each = T + 1), time = rep(0:T, n))
  N <- nrow(d)
  d$x1 <- rnorm(N) + 0.5 * a[d$id]
  d$x2 <- rnorm(N)
  eta <- a[d$id] + d$x1 - 0.5 * d$x2
  y <- numeric(N)
  u <- runif(N)
  y[d$time == 0] <- u[d$time == 0] < plogis(eta[d$time == 0])
  for (t in seq_len(T)) {
    r <- which(d$time == t)
    y[r] <- u[r] < plogis(eta[r] + rho * y[r - 1])
  }
  d$y <- y
  d
}

timed <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(time = proc.time()[["elapsed"]] - t0, value = value)
}

quietly <- function(expr) {
  out <- NULL
  invisible(utils::capture.output(out <- suppressMessages(expr)))
  out
}

## one cell: a peer is run unless its predicted time exceeds the cap
peer_cell <- function(pred, run) {
  if (is.finite(pred) && pred > cap)
    return(list(time = NA_real_, value = NULL, skipped = pred))
  r <- timed(run())
  r$skipped <- NA_real_
  r
}

rows <- list()
last <- list()        # the peers' last time, by peer and size, for prediction
## Growth with T is taken as linear (the peers' measured growth is below
## it); with the units as linear for clogit and as quadratic for cquad,
## whose time per unit grows with the panel (at T = 4, 0.58 s for 500
## units but 51 s for 10,000).
predict_time <- function(peer, n, T) {
  prev <- last[[sprintf("%s/%g", peer, n)]]
  smaller <- last[[sprintf("%s/%g/%g", peer, n / 10, T)]]
  p <- c(if (!is.null(prev)) prev$time * T / prev$T,
         if (!is.null(smaller)) smaller * if (peer == "clogit") 10 else 100)
  if (length(p)) max(p) else NA_real_
}
remember <- function(peer, n, T, cell) {
  if (is.na(cell$time)) return()
  last[[sprintf("%s/%g", peer, n)]] <<- list(time = cell$time, T = T)
  last[[sprintf("%s/%g/%g", peer, n, T)]] <<- cell$time
}
maxdiff <- function(a, b) if (is.null(b)) NA_real_ else max(abs(unname(a) - unname(b)))

for (n in units) for (T in Ts) {
  message(sprintf("N = %g, T = %g", n, T))
  ## static: the modelled periods only
  ds <- sim(n, T, 0, seed = 1)
  ds <- ds[ds$time > 0, ]
  own <- timed(quietly(fepanel(y ~ x1 + x2 | id, data = ds, method = "CML")))
  cl <- peer_cell(predict_time("clogit", n, T), function()
    clogit(y ~ x1 + x2 + strata(id), data = ds, method = "exact"))
  remember("clogit", n, T, cl)
  cb <- peer_cell(predict_time("cquad_basic", n, T), function()
    quietly(cquad_basic(ds$id, ds$y, cbind(x1 = ds$x1, x2 = ds$x2))))
  remember("cquad_basic", n, T, cb)
  rows[[length(rows) + 1L]] <- data.frame(
    estimator = "CML", N = n, T = T, brevanto = own$time,
    peer = c("clogit exact", "cquad_basic"),
    peer_time = c(cl$time, cb$time),
    skipped_pred = c(cl$skipped, cb$skipped),
    coef_diff = c(maxdiff(coef(own$value), if (!is.null(cl$value)) coef(cl$value)),
                  maxdiff(coef(own$value), cb$value$coefficients)),
    se_diff = c(maxdiff(sqrt(diag(vcov(own$value))),
                        if (!is.null(cl$value)) sqrt(diag(vcov(cl$value)))),
                maxdiff(sqrt(diag(vcov(own$value))), cb$value$se)))
  ## dynamic
  dd <- sim(n, T, 0.5, seed = 2)
  own <- timed(quietly(fepanel(y ~ x1 + x2 | id, data = dd, dynamic = TRUE,
                               time = "time", method = "PCML")))
  cp <- peer_cell(predict_time("cquad_pseudo", n, T), function()
    quietly(cquad_pseudo(dd$id, dd$y, cbind(x1 = dd$x1, x2 = dd$x2))))
  remember("cquad_pseudo", n, T, cp)
  rows[[length(rows) + 1L]] <- data.frame(
    estimator = "PCML", N = n, T = T, brevanto = own$time,
    peer = "cquad_pseudo", peer_time = cp$time, skipped_pred = cp$skipped,
    coef_diff = maxdiff(coef(own$value), cp$value$coefficients),
    se_diff = NA_real_)
  print(utils::tail(do.call(rbind, rows), 3))
}

res <- do.call(rbind, rows)
res$ratio <- res$peer_time / res$brevanto
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
csv <- file.path(bench_dir, "results", "cml.csv")
## BENCH_CML_APPEND=1 adds this run's cells to those already in the table
if (Sys.getenv("BENCH_CML_APPEND") == "1" && file.exists(csv)) {
  old <- utils::read.csv(csv, stringsAsFactors = FALSE)
  old <- old[!(paste(old$N, old$T) %in% paste(res$N, res$T)), ]
  res <- rbind(old, res)
  res <- res[order(res$N, res$T, res$estimator), ]
}
utils::write.csv(res, csv, row.names = FALSE)

fmt_t <- function(x) ifelse(is.na(x), "", formatC(x, format = "f", digits = 3))
peer_txt <- ifelse(is.na(res$peer_time),
                   sprintf("skipped (about %.0f s predicted)", res$skipped_pred),
                   fmt_t(res$peer_time))
md <- c(
  "# Conditional estimators against their peers",
  "",
  sprintf("Single-threaded (OMP_NUM_THREADS=1, brevanto with its default one thread), %s; R %s, survival %s, cquad %s.",
          format(Sys.Date()), getRversion(), packageVersion("survival"),
          packageVersion("cquad")),
  "Each cell is one run of the whole call: brevanto's time includes `fepanel()`'s data preparation.",
  "N units, T modelled periods (the dynamic panels have an initial period besides);",
  "two covariates, effects correlated with x1, lag coefficient 0.5 in the dynamic panels.",
  sprintf("A peer cell predicted to take more than %g s is skipped: from the same peer at the previous T (growing linearly in T), or at a tenth of the units (growing linearly in N for clogit, quadratically for cquad, as measured).", cap),
  "`coef diff` and `se diff` are the largest absolute differences from the peer's estimates and standard errors",
  "(for PCML the coefficients only: cquad 2.3's `ser` is not the two-step sandwich that brevanto reports).",
  "",
  "| estimator | N | T | brevanto (s) | peer | peer (s) | peer / brevanto | coef diff | se diff |",
  "|---|---:|---:|---:|---|---:|---:|---:|---:|",
  sprintf("| %s | %g | %g | %s | %s | %s | %s | %s | %s |", res$estimator, res$N,
          res$T, fmt_t(res$brevanto), res$peer, peer_txt,
          ifelse(is.na(res$ratio), "", sprintf("%.1f", res$ratio)),
          ifelse(is.na(res$coef_diff), "", sprintf("%.1e", res$coef_diff)),
          ifelse(is.na(res$se_diff), "", sprintf("%.1e", res$se_diff))))
writeLines(md, file.path(bench_dir, "results", "cml.md"))
message("wrote ", file.path(bench_dir, "results", "cml.md"))
