## Fits on a local PSOCK cluster of 1, 2 and 4 workers against the fit in
## one process, a dynamic logit by the modified profile likelihood
## (recursive adjustment) on 1e6 units of T = 8 modelled periods.  Each
## worker simulates its own part of the panel (worker_data()), so the
## master never holds it; the one-process fit simulates the same panel.
## The time of each search round is split into computation (the slowest
## worker's time inside the evaluation) and communication (the rest of
## the round: sending theta, the reply, the wait), and the point where
## communication would dominate is estimated from the two.
##
##   make install && R_LIBS=.lib Rscript bench/cluster.R
##
## BENCH_CLUSTER_UNITS, BENCH_CLUSTER_T and BENCH_CLUSTER_WORKERS (e.g.
## "1,2,4") change the sizes.  Writes bench/results/cluster.md.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
library(brevanto)
library(parallel)

units <- env_num("BENCH_CLUSTER_UNITS", 1e6)
T <- env_num("BENCH_CLUSTER_T", 8)
workers <- env_num("BENCH_CLUSTER_WORKERS", c(1, 2, 4))
blocks <- max(workers)            # the panel is simulated in this many blocks

## Block b of the panel: units (b - 1) * units / blocks + 1, ..., each with
## an initial period 0 and T modelled periods; drawn from its own seed, so
## that any grouping of the blocks gives the same panel.
sim_block <- function(b, units, T, blocks) {
  set.seed(1000 + b)
  n <- units / blocks
  id <- rep((b - 1) * n + seq_len(n), each = T + 1)
  time <- rep(0:T, n)
  x1 <- rnorm(length(id))
  a <- rnorm(n, sd = 0.5)[id - (b - 1) * n] + 0.5 * x1
  y <- integer(length(id))
  u <- runif(length(id))
  y[time == 0] <- as.integer(u[time == 0] < plogis(a[time == 0] + x1[time == 0]))
  for (t in seq_len(T)) {
    r <- which(time == t)
    y[r] <- as.integer(u[r] < plogis(a[r] + x1[r] + 0.5 * y[r - 1]))
  }
  data.frame(id = id, time = time, x1 = x1, y = y)
}

## The search stops on a Newton decrement of `tol` (log-likelihood units):
## the default 1e-10 lies below the rounding of a criterion summed over
## millions of observations, where the modified search then stalls.
tol <- env_num("BENCH_CLUSTER_TOL", 1e-6)
fit_args <- list(formula = y ~ x1 | id, dynamic = TRUE, time = "time",
                 control = fepanel_control(nthreads = 1L, tol = tol))

rows <- list()
fits <- list()
for (m in workers) {
  cl <- makePSOCKcluster(m)
  invisible(clusterCall(cl, function(p) .libPaths(p), .libPaths()))
  own <- split(seq_len(blocks), rep(seq_len(m), each = blocks / m))
  t0 <- Sys.time()
  invisible(clusterApply(cl, own, function(bs, sim, units, T, blocks) {
    assign("panel_part", do.call(rbind, lapply(bs, sim, units, T, blocks)),
           envir = globalenv())
    NULL
  }, sim_block, units, T, blocks))
  t_sim <- as.numeric(Sys.time() - t0, units = "secs")
  invisible(clusterEvalQ(cl, gc()))
  t0 <- Sys.time()
  f <- suppressMessages(do.call(fepanel, c(fit_args,
         list(data = worker_data("panel_part"), cl = cl))))
  t_fit <- as.numeric(Sys.time() - t0, units = "secs")
  ## the cost of one bare round trip to every worker
  t0 <- Sys.time()
  for (r in 1:50) clusterCall(cl, function() NULL)
  t_ping <- as.numeric(Sys.time() - t0, units = "secs") / 50
  stopCluster(cl)
  ci <- f$cluster
  rows[[length(rows) + 1]] <- data.frame(
    workers = m, fit_s = t_fit, rounds = ci$time["rounds", "evaluate"],
    round_ms = 1000 * ci$time["total", "evaluate"] / ci$time["rounds", "evaluate"],
    compute_ms = 1000 * ci$time["busy", "evaluate"] / ci$time["rounds", "evaluate"],
    comm_ms = 1000 * ci$time["communication", "evaluate"] / ci$time["rounds", "evaluate"],
    ping_ms = 1000 * t_ping, setup_s = t_fit - ci$time["total", "evaluate"],
    simulate_s = t_sim)
  fits[[length(fits) + 1]] <- f
  cat(sprintf("%d workers: fit %.1f s\n", m, t_fit))
  print(ci$time)
}
res <- do.call(rbind, rows)

## the same fit in one process (one thread), on the same panel
d <- do.call(rbind, lapply(seq_len(blocks), sim_block, units, T, blocks))
t0 <- Sys.time()
one <- suppressMessages(do.call(fepanel, c(fit_args, list(data = d))))
t_one <- as.numeric(Sys.time() - t0, units = "secs")
rm(d); invisible(gc())
agree <- max(vapply(fits, function(f) max(abs(coef(f) / coef(one) - 1)), 0))
agree_se <- max(vapply(fits, function(f)
  max(abs(sqrt(diag(vcov(f))) / sqrt(diag(vcov(one))) - 1)), 0))

## Communication dominates once a round's computation, c N / m for N
## observations on m workers, falls below its communication, about
## a + b m (a fitted line through the measured rounds).
N <- units * T
cper <- mean(res$compute_ms * res$workers) / N            # ms per observation
lin <- if (nrow(res) > 1) coef(lm(comm_ms ~ workers, res)) else c(res$comm_ms, 0)
a <- max(lin[[1]], 0); b <- max(lin[[2]], 1e-6)
m_star <- uniroot(function(m) cper * N / m - (a + b * m), c(1e-3, 1e7))$root
n_star <- function(m) m * (a + b * m) / cper / T          # units per fit

fmt <- function(x, d = 1) formatC(x, format = "f", digits = d)
out <- c(
  "# Fits on a local cluster",
  "",
  sprintf("Dynamic logit, modified profile likelihood (recursive adjustment), %s units of T = %d modelled periods (%s observations), one covariate; PSOCK workers on this machine (%d cores), one thread each; the panel simulated by the workers themselves (`worker_data()`); the searches stop on a Newton decrement of %g. `R_LIBS=.lib Rscript bench/cluster.R`.",
          format(units, big.mark = ",", scientific = FALSE), T,
          format(N, big.mark = ",", scientific = FALSE), parallel::detectCores(), tol),
  "",
  "| workers | fit (s) | speed-up | rounds | per round (ms) | computation (ms) | communication (ms) | bare round trip (ms) | rest of the fit (s) |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %s | %s | %d | %s | %s | %s | %s | %s |", res$workers,
          fmt(res$fit_s), fmt(res$fit_s[1] / res$fit_s, 2), res$rounds,
          fmt(res$round_ms), fmt(res$compute_ms), fmt(res$comm_ms),
          fmt(res$ping_ms, 2), fmt(res$setup_s)),
  sprintf("| one process | %s | %s | | | | | | |", fmt(t_one),
          fmt(res$fit_s[1] / t_one, 2)),
  "",
  sprintf("The estimates of every cluster fit agree with the one-process fit to %.1e (relative), the standard errors to %.1e.",
          agree, agree_se),
  "",
  "A round is one evaluation of the criterion on every worker (theta out; value, gradient and Hessian back). Computation is the slowest worker's time inside it; communication is the rest (serialising, the sockets, waiting for the slowest reply). The rest of the fit is its time outside the rounds: loading the package on the workers, building and agreeing their model frames and designs, the unit effects at the ML estimate, and the return of the per-unit results at the end (n x (2k + 2) numbers). The one-process fit includes its model frame.",
  "",
  sprintf("Computation costs %.3g microseconds per observation and round; communication about %s + %s m ms per round on m workers. Communication would pass computation at about m = %s workers for this panel; with %s workers it dominates below about %s units of T = %d.",
          1000 * cper, fmt(a, 2), fmt(b, 2), fmt(m_star, 0), max(workers),
          format(round(n_star(max(workers))), big.mark = ","), T))
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
writeLines(out, file.path(bench_dir, "results", "cluster.md"))
cat(out, sep = "\n")
