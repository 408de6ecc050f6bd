## Cost of one evaluation of the native core (core_eval) against the .C
## routines, side by side in one run: 1,000 units, T = 8, p = 3 (two
## covariates and, for the dynamic criteria, the lag).  Run with
##   R_LIBS=.lib Rscript bench/core.R
## Times are medians over batches, in milliseconds per evaluation.

suppressPackageStartupMessages(library(brevanto))
ns <- asNamespace("brevanto")
set.seed(1)
n <- 1000L; Tn <- 8L; N <- n * Tn
x <- matrix(rnorm(N * 2), N)
a <- rnorm(n)
y0 <- rbinom(n, 1, 0.5)
y <- lag <- numeric(N)
for (i in seq_len(n)) {
  prev <- y0[i]
  for (t in seq_len(Tn)) {
    r <- (i - 1L) * Tn + t
    lag[r] <- prev
    y[r] <- rbinom(1, 1, plogis(a[i] + x[r, ] %*% c(1, -0.5) + 0.5 * prev))
    prev <- y[r]
  }
}
T <- rep(Tn, n)
rs <- rep(c(1L, integer(Tn - 1L)), n)
X <- cbind(x, lag)
th <- c(0.9, -0.4, 0.4); thh <- c(1, -0.5, 0.5)
cp <- ns$core_panel(X, y, T, restart = rs)
cps <- ns$core_panel(x, y, T)

time_ms <- function(f, reps = 7L) {
  k <- 1L
  repeat {                      # batch size giving >= 0.2 s
    t0 <- proc.time()[[3]]
    for (j in seq_len(k)) f()
    if (proc.time()[[3]] - t0 >= 0.2) break
    k <- k * 2L
  }
  tm <- replicate(reps, {
    t0 <- proc.time()[[3]]; for (j in seq_len(k)) f(); proc.time()[[3]] - t0
  })
  1000 * median(tm) / k
}

rows <- list()
add <- function(what, core, old) rows[[length(rows) + 1L]] <<-
  data.frame(criterion = what, core_ms = core, old_ms = old,
             ratio = core / old)
for (link in c("logit", "probit")) {
  ahs <- ns$core_eval(cps, thh[1:2], link, "PL")$alpha
  ah <- ns$core_eval(cp, thh, link, "PL")$alpha
  keep <- is.finite(ah); sub <- rep(keep, T)
  a0 <- numeric(n)
  add(paste(link, "PL (value + gradient)"),
      time_ms(function() ns$core_eval(cps, th[1:2], link, "PL")),
      time_ms(function() ns[[paste0(link, "_PL")]](a0, th[1:2], x, y, T)))
  old_static <- if (link == "logit")
    function() ns$stat_logit_MPL(th[1:2], x, y, T)
  else function() ns$stat_probit_MPL(th[1:2], x, y, T, thh[1:2], ahs)
  add(paste(link, "static MPL (value only)"),
      time_ms(function() ns$core_eval(cps, th[1:2], link, "MPL", deriv = 0,
                                      theta_hat = thh[1:2], alpha_hat = ahs)),
      time_ms(old_static))
  add(paste(link, "static MPL (value + gradient)"),
      time_ms(function() ns$core_eval(cps, th[1:2], link, "MPL",
                                      theta_hat = thh[1:2], alpha_hat = ahs)),
      NA)
  old_mk <- function() ns[[paste0("dyn_", link, "_MPL_markov")]](
    th, x[sub, ], y[sub], y0[keep], T[keep], thh, ah[keep])
  add(paste(link, "markov MPL (value only)"),
      time_ms(function() ns$core_eval(cp, th, link, "MPL", "markov", deriv = 0,
                                      theta_hat = thh, alpha_hat = ah)),
      time_ms(old_mk))
  add(paste(link, "markov MPL (value + gradient)"),
      time_ms(function() ns$core_eval(cp, th, link, "MPL", "markov",
                                      theta_hat = thh, alpha_hat = ah)), NA)
  add(paste(link, "markov MPL (value + gradient), 2 threads"),
      time_ms(function() ns$core_eval(cp, th, link, "MPL", "markov",
                                      theta_hat = thh, alpha_hat = ah,
                                      nthreads = 2L)), NA)
}
out <- do.call(rbind, rows)
print(format(out, digits = 3), row.names = FALSE)
