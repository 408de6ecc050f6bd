## Per-evaluation cost of the three dynamic adjustments of the modified
## profile likelihood: the sum over all 2^T candidate sequences, the
## Monte Carlo estimate with nsim = 1000 draws per unit, and the forward
## recursion over the response chain; on 500 units for T = 4, 8, 12, 16,
## and the recursion alone up to T = 200.
##
## Run after `make install`, with R_LIBS naming that library:
##   R_LIBS=.lib Rscript --no-init-file bench/markov.R
## BENCH_MIN_TIME (seconds, default 1) is how long each cell is repeated;
## a single evaluation longer than that is timed once.  Writes
## bench/results/markov.md and bench/results/markov.png.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
library(brevanto)
ns <- asNamespace("brevanto")

min_time <- env_num("BENCH_MIN_TIME", 1)
n <- 500L
nsim <- 1000L
T_all <- c(4L, 8L, 12L, 16L)
T_rec <- c(4L, 8L, 12L, 16L, 25L, 50L, 100L, 200L)
links <- c("logit", "probit")
psi <- c(0.4, 0.8)        # covariate, lagged response
psi_trial <- c(0.3, 0.6)  # where the criterion is evaluated

## A balanced dynamic panel drawn from the model, one covariate.
panel <- function(T, link) {
  set.seed(T)
  F <- if (link == "logit") plogis else pnorm
  N <- n * T
  X <- matrix(rnorm(N), N, 1L)
  alpha <- rnorm(n, sd = 0.5)
  y0 <- as.double(runif(n) < 0.5)
  y <- numeric(N)
  lag <- y0
  for (t in seq_len(T)) {
    r <- (seq_len(n) - 1L) * T + t
    lag <- as.double(runif(n) < F(alpha + X[r, 1] * psi[1] + lag * psi[2]))
    y[r] <- lag
  }
  list(X = X, y = y, y0 = y0, T = rep(T, n), alpha = alpha)
}

## Mean seconds per evaluation: repeat f until min_time has passed.
per_eval <- function(f) {
  reps <- 0L
  start <- proc.time()[["elapsed"]]
  repeat {
    f()
    reps <- reps + 1L
    spent <- proc.time()[["elapsed"]] - start
    if (spent >= min_time) break
  }
  spent / reps
}

enumeration <- function(d, link) {
  seqs <- binary_sequences(d$T[1])
  fun <- get(paste0("dyn_", link, "_MPL"), ns)
  function() fun(psi_trial, d$X, d$y, d$y0, d$T, seqs, 2L^d$T[1], psi,
                 d$alpha)
}

recursion <- function(d, link) {
  fun <- get(paste0("dyn_", link, "_MPL_markov"), ns)
  function() fun(psi_trial, d$X, d$y, d$y0, d$T, psi, d$alpha)
}

## The simulated variant, through its .C routine; NULL while it is a stub.
simulation <- function(d, link) {
  routine <- get(paste0("C_dyn_", link, "_MPL_simu"), ns)
  f <- function()
    .C(routine, psi = psi_trial, p = 2L, X = d$X, N = length(d$y),
       y = d$y, y0 = d$y0, T = d$T, n = n, Tmax = d$T[1], nsim = nsim,
       psi_hat = psi, alpha_hat = d$alpha, value = 0, NAOK = TRUE)$value
  set.seed(1)
  ok <- tryCatch({ f(); TRUE }, error = function(e) {
    if (!grepl("not built yet", conditionMessage(e))) stop(e)
    FALSE
  })
  if (ok) f else NULL
}

rows <- list()
for (link in links) for (T in T_rec) {
  d <- panel(T, link)
  rec <- per_eval(recursion(d, link))
  enu <- sim <- NA_real_
  if (T %in% T_all) {
    enu <- per_eval(enumeration(d, link))
    f <- simulation(d, link)
    if (!is.null(f)) sim <- per_eval(f)
  }
  rows[[length(rows) + 1L]] <- data.frame(link = link, T = T,
                                          enumeration = enu,
                                          simulation = sim, recursion = rec)
  message(sprintf("%-6s T = %3d  enum %9.4g s  simu %9.4g s  rec %9.4g s",
                  link, T, enu, sim, rec))
}
res <- do.call(rbind, rows)

## ---- results ---------------------------------------------------------
out <- file.path("bench", "results")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

fmt <- function(x) ifelse(is.na(x), "-", formatC(x * 1e3, digits = 3,
                                                  format = "fg",
                                                  big.mark = ","))
ratio <- function(a, b) ifelse(is.na(a) | is.na(b), "-",
                               formatC(a / b, digits = 3, format = "fg",
                                       big.mark = ","))
small <- res[res$T %in% T_all, ]
simu_built <- any(!is.na(res$simulation))
md <- c(
  "# Dynamic adjustment: per-evaluation time",
  "",
  sprintf("%d units, one covariate plus the lagged response; milliseconds", n),
  "per evaluation of the criterion at one trial psi (mean over repeated",
  sprintf("evaluations, at least %g s per cell).  Simulation: nsim = %d.", min_time, nsim),
  if (!simu_built) c("", "The simulated variant was not built when this ran (\"-\").")
  else character(0),
  "",
  "| link | T | enumeration (2^T) | simulation | recursion | enumeration / recursion | simulation / recursion |",
  "|---|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %d | %s | %s | %s | %s | %s |", small$link, small$T,
          fmt(small$enumeration), fmt(small$simulation), fmt(small$recursion),
          ratio(small$enumeration, small$recursion),
          ratio(small$simulation, small$recursion)),
  "",
  "Recursion alone:",
  "",
  "| link | T | recursion (ms) | per unit-period (ns) |",
  "|---|---:|---:|---:|",
  sprintf("| %s | %d | %s | %s |", res$link, res$T, fmt(res$recursion),
          formatC(res$recursion / (n * res$T) * 1e9, digits = 3,
                  format = "g")),
  "",
  sprintf("R %s on %s, %s.", getRversion(), R.version$platform,
          format(Sys.Date())))
writeLines(md, file.path(out, "markov.md"))

png(file.path(out, "markov.png"), width = 900, height = 600, res = 110)
cols <- c(enumeration = "firebrick", simulation = "darkorange",
          recursion = "steelblue")
ylim <- range(unlist(res[, names(cols)]), na.rm = TRUE) * 1e3
plot(NA, xlim = range(res$T), ylim = ylim, log = "xy",
     xlab = "T (periods per unit)", ylab = "ms per evaluation (log scale)",
     main = sprintf("Dynamic adjustment, %d units", n))
for (m in names(cols)) for (k in seq_along(links)) {
  r <- res[res$link == links[k] & !is.na(res[[m]]), ]
  if (nrow(r)) lines(r$T, r[[m]] * 1e3, type = "b", pch = 15 + k,
                     lty = k, col = cols[[m]])
}
labels <- names(cols)
if (!simu_built) labels[2] <- "simulation (not built)"
legend("topleft", bty = "n", legend = c(labels, links),
       col = c(cols, rep("black", length(links))),
       lty = c(1, 1, 1, seq_along(links)),
       pch = c(NA, NA, NA, 15 + seq_along(links)))
invisible(dev.off())
print(res, row.names = FALSE)
