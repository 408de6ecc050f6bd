## The blow-up-and-cluster estimator of the ordered logit: fepanel(method =
## "BUC") against survival::clogit on the blown-up data, at 1e4 units.
##
##   Rscript bench/ordered-buc.R       (from the package root)
##
## Environment: BENCH_BUC_UNITS (10000), BENCH_BUC_REPS timed repetitions
## (3, the median reported).  The whole fepanel() call is timed, from the
## data frame; clogit from the blown-up data (method "exact",
## its conditional likelihood; it refuses the cluster-robust variance with
## that method, so its time has no sandwich).  With T = 2 every varying
## stratum has one success, and clogit's "breslow" likelihood is the exact
## one: there it is timed with cluster(id) as well.  One thread for
## fepanel().  Writes bench/results/ordered-buc.md.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
  library(brevanto)
  library(survival)
})
n <- env_num("BENCH_BUC_UNITS", 1e4)
reps <- env_num("BENCH_BUC_REPS", 3)
ctl <- fepanel_control(nthreads = 1L)

sim <- function(T, J) {
  set.seed(T * 10 + J)
  id <- rep(seq_len(n), each = T)
  a <- rnorm(n)
  x1 <- 0.5 * a[id] + rnorm(n * T)
  x2 <- rnorm(n * T)
  kap <- seq(-1.6, 1.6, length.out = J - 1) * 1.6
  y <- findInterval(a[id] + x1 - 0.5 * x2 + rlogis(n * T), kap) + 1
  data.frame(id, x1, x2, y)
}
## every cutoff's dichotomised response, stacked, in the strata (unit,
## cutoff) whose response varies
blow_up <- function(d) {
  J <- max(d$y)
  bl <- do.call(rbind, lapply(seq_len(J - 1), function(k)
    data.frame(x1 = d$x1, x2 = d$x2, id = d$id, dk = as.integer(d$y > k),
               strat = d$id * J + k)))
  bl[stats::ave(bl$dk, bl$strat) %% 1 != 0, ]
}
timed <- function(expr) {
  e <- substitute(expr)
  env <- parent.frame()
  t <- numeric(reps)
  for (r in seq_len(reps)) t[r] <- system.time(val <- eval(e, env))[["elapsed"]]
  list(time = median(t), value = val)
}

rows <- NULL
for (cfg in list(c(T = 4, J = 5), c(T = 8, J = 5), c(T = 2, J = 5))) {
  d <- sim(cfg[["T"]], cfg[["J"]])
  bl <- blow_up(d)
  ours <- timed(suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit",
                                         method = "BUC", control = ctl)))
  ours$value$n_units -> used
  ref <- timed(clogit(dk ~ x1 + x2 + strata(strat), data = bl, method = "exact"))
  d_coef <- max(abs(ours$value$coefficients - coef(ref$value)))
  rows <- rbind(rows, data.frame(
    T = cfg[["T"]], J = cfg[["J"]], units = used, strata = length(unique(bl$strat)),
    rows = nrow(bl), clogit = "exact", buc_s = ours$time, clogit_s = ref$time,
    speedup = ref$time / ours$time, max_coef_diff = d_coef))
  if (cfg[["T"]] == 2) {
    ref2 <- timed(clogit(dk ~ x1 + x2 + strata(strat) + cluster(id), data = bl,
                         method = "breslow"))
    rows <- rbind(rows, data.frame(
      T = 2, J = cfg[["J"]], units = used, strata = length(unique(bl$strat)),
      rows = nrow(bl), clogit = "breslow + cluster(id)", buc_s = ours$time,
      clogit_s = ref2$time, speedup = ref2$time / ours$time,
      max_coef_diff = max(abs(ours$value$coefficients - coef(ref2$value)),
                          abs(sqrt(diag(ours$value$vcov)) - sqrt(diag(vcov(ref2$value)))))))
  }
}
md <- c("# Blow-up and cluster: fepanel(method = \"BUC\") against survival::clogit",
        "",
        sprintf("%g units, ordered logit with J = 5, two covariates; median of %d runs; fepanel() on one thread from the data frame, clogit on the blown-up data (strata whose dichotomised response varies). max_coef_diff: the largest difference of the coefficients (and, with cluster(id), of the robust SEs).",
                n, reps), "",
        "| T | units | strata | rows | clogit | fepanel (s) | clogit (s) | speed-up | max diff |",
        "|---:|---:|---:|---:|---|---:|---:|---:|---:|",
        sprintf("| %d | %d | %d | %d | %s | %.3f | %.3f | %.1f | %.1e |", rows$T, rows$units,
                rows$strata, rows$rows, rows$clogit, rows$buc_s, rows$clogit_s,
                rows$speedup, rows$max_coef_diff), "")
dir.create(file.path("bench", "results"), showWarnings = FALSE)
writeLines(md, file.path("bench", "results", "ordered-buc.md"))
cat(md, sep = "\n")
