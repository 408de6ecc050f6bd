## The cost of bias_correct() against the MPL fit it corrects: dynamic
## probit and logit, T = 4, p = 5 (four covariates and the lag), 500 and
## 10,000 units; the iterated bootstrap (default R) in one process with the
## default threads and with `cores` threads, and the split-panel
## jackknife.  Every timing is the median of three runs after one run to
## warm up.
##   Rscript bench/boot-cost.R      (BENCH_CORES, default 8; BENCH_LIB;
##                                   BENCH_OUT, the results file)
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages(library(brevanto))
cores <- as.integer(env_num("BENCH_CORES", 8))
sim <- function(N, T, model, seed) {
  set.seed(seed)
  P <- T + 1
  X <- matrix(rnorm(N * P * 4), N * P)
  id <- rep(seq_len(N), each = P)
  a <- rnorm(N) + 0.5 * tapply(X[, 1], id, mean)
  F <- if (model == "logit") plogis else pnorm
  s <- if (model == "logit") 1.6 else 1
  y <- double(N * P)
  for (t in seq_len(P)) {
    r <- (seq_len(N) - 1) * P + t
    lag <- if (t > 1) y[r - 1] else 0
    y[r] <- as.double(runif(N) < F(s * (a + drop(X[r, ] %*% c(1, -0.5, 0.5, 0.25))) + 0.5 * lag))
  }
  data.frame(id = id, time = rep(seq_len(P) - 1, N), y = y, x1 = X[, 1],
             x2 = X[, 2], x3 = X[, 3], x4 = X[, 4])
}
el <- function(expr) { t0 <- proc.time()[["elapsed"]]; force(expr); proc.time()[["elapsed"]] - t0 }
load_avg <- function() if (file.exists("/proc/loadavg"))
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]) else NA
load0 <- load_avg()
rows <- list()
cases <- list(c(500, "probit"), c(500, "logit"), c(10000, "probit"), c(10000, "logit"))
if (nzchar(Sys.getenv("BENCH_QUICK"))) cases <- cases[1:3]
for (cs in cases) {
  N <- as.numeric(cs[1]); model <- cs[2]
  d <- sim(N, 4, model, 1)
  fit_once <- function() suppressMessages(
    fepanel(y ~ x1 + x2 + x3 + x4 | id, d, model = model, dynamic = TRUE, time = "time"))
  f <- fit_once()
  med <- function(expr) { e <- substitute(expr); eval(e, parent.frame())
    median(replicate(3, el(eval(e, parent.frame())))) }
  t_fit <- med(fit_once())
  t1 <- med(b1 <- suppressWarnings(bias_correct(f, seed = 1, progress = FALSE)))
  tc <- med(bc <- suppressWarnings(bias_correct(f, seed = 1, cores = cores, progress = FALSE)))
  tj <- med(bj <- suppressWarnings(bias_correct(f, type = "jackknife")))
  ## the former construction: the used units at their profile effects,
  ## the dropped ones at their shifted bias-reduced effects
  tp <- med(bp <- suppressWarnings(bias_correct(f, seed = 1, effects = "profile",
                                                progress = FALSE)))
  ## the same in one thread, which a machine shared with other jobs
  ## disturbs least
  fit_one <- function() suppressMessages(
    fepanel(y ~ x1 + x2 + x3 + x4 | id, d, model = model, dynamic = TRUE, time = "time",
            control = fepanel_control(nthreads = 1L)))
  f1 <- fit_one()
  t_fit1 <- med(fit_one())
  t11 <- med(b11 <- suppressWarnings(bias_correct(f1, seed = 1, progress = FALSE)))
  cr <- bc$correction
  rows[[length(rows) + 1]] <- data.frame(
    N = N, model = model, fit_s = t_fit, boot_1proc_s = t1, boot_cores_s = tc,
    jackknife_s = tj, ratio_1proc = t1 / t_fit, ratio_cores = tc / t_fit,
    ratio_jackknife = tj / t_fit, posterior_s = tp, ratio_posterior = tp / t_fit,
    fit_1thread_s = t_fit1, boot_1thread_s = t11,
    ratio_1thread = t11 / t_fit1, jackknife_applied = !is.null(bj$correction), iterations = if (is.null(cr)) NA else cr$iterations,
    R = if (is.null(cr)) NA else cr$R, threads = brevanto:::panel_threads(fepanel_threads(), list(y = d$y)),
    same = isTRUE(all.equal(coef(b1), coef(bc))))
  print(rows[[length(rows)]])
}
res <- do.call(rbind, rows)
load1 <- load_avg()
dir.create("bench/results", showWarnings = FALSE)
L <- c("# Cost of the bias correction", "",
       sprintf("Dynamic models, T = 4, p = 5 (four covariates and the lag); the iterated correction with its defaults (the effects drawn from their posteriors, made again at the corrected estimate): the R simulated panels fitted as one stacked panel per iteration, Newton steps with the derivative of the correction; 'profile effects' the same with effects = \"profile\". The MPL fit and the correction in one process with the default threads (one per 5,000 observations of the panel evaluated, at most fepanel_threads(); 'threads' is the data fit's), the 'cores' column with cores = %d threads; medians of three runs; %s; the machine (%d cores) was shared with other jobs, load average %.1f at the start and %.1f at the end.",
               cores, format(Sys.time(), "%Y-%m-%d"), parallel::detectCores(), load0, load1), "",
       "| N | model | MPL fit (s) | iterated (s) | iterated, cores (s) | jackknife (s) | ratio | ratio cores | ratio jackknife (applied) | profile effects (s) | ratio profile | MPL fit, 1 thread (s) | iterated, 1 thread (s) | ratio, 1 thread | iterations | R | fit threads | same estimate |",
       "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
       sprintf("| %d | %s | %.3f | %.3f | %.3f | %.3f | %.1f | %.1f | %.1f (%s) | %.3f | %.1f | %.3f | %.3f | %.1f | %s | %s | %s | %s |", res$N, res$model,
               res$fit_s, res$boot_1proc_s, res$boot_cores_s, res$jackknife_s, res$ratio_1proc,
               res$ratio_cores, res$ratio_jackknife,
               ifelse(res$jackknife_applied, "yes", "refused: two-period halves"),
               res$posterior_s, res$ratio_posterior, res$fit_1thread_s, res$boot_1thread_s,
               res$ratio_1thread, res$iterations, res$R, res$threads, res$same))
writeLines(L, Sys.getenv("BENCH_OUT", "bench/results/boot-cost.md"))
