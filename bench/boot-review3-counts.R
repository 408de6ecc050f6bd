## Where the lag remainder of bench/boot-review3.R comes from: the
## correction's simulated panels against panels drawn from the truth.
## For one data set of a cell (balanced cells without time effects), at the
## TRUE coefficients theta0:
##   twin: R = 10 fresh panels from the true effects, covariates and initial
##         responses (what the correction should reproduce);
##   sim:  R = 10 panels as bias_correct(effects = "profile") simulates them at theta0 (every
##         unit; the used units at their profile effects at theta0, the
##         dropped ones at their shifted bias-reduced effects).
## Each stack of R panels is fitted by the MPL (fepanel, one fit of 10 N
## units): m(theta0) - theta0 is the bias the correction removes, from the
## truth (twin) and from its construction (sim). Also the share of units
## with a varying response, among the units the data fit used and among
## those it dropped.
##   Rscript bench/boot-review3-counts.R   (BENCH_REPS 120, BENCH_CORES 3)
local({
  lib <- Sys.getenv("BENCH_LIB", file.path(getwd(), ".lib"))
  if (dir.exists(file.path(lib, "brevanto"))) .libPaths(c(lib, .libPaths()))
})
suppressPackageStartupMessages({library(brevanto); library(parallel)})
ns <- asNamespace("brevanto")
## the design of boot-review3.R, without its run
ex <- parse("bench/boot-review3.R")
at <- grep("^flt <-", vapply(ex, function(e) paste(deparse(e), collapse = ""), ""))
for (e in ex[seq_len(at - 1L)]) eval(e, globalenv())
reps <- as.numeric(Sys.getenv("BENCH_REPS", "120"))
cores <- min(3, as.numeric(Sys.getenv("BENCH_CORES", "3")))
R <- 10L
names_of <- c("logit-g1-T4-threepoint", "logit-g1-T4-uniform", "probit-g1-T4-threepoint",
              "probit-g1-T4-uniform", "probit-g1-T3-threepoint")
pick <- cells[vapply(cells, `[[`, "", "name") %in% names_of]
ctl <- fepanel_control(nthreads = 1L)

## a stacked panel as a data frame: period 0 the initial response, then
## the responses y over the rows of X (columns z, w, lag)
stack_frame <- function(y, X, T, y0) {
  n <- length(T)
  id <- rep.int(seq_len(n), T)
  d1 <- data.frame(id = id, time = sequence(T), z = X[, 1], w = X[, 2], y = y)
  d0 <- data.frame(id = seq_len(n), time = 0L, z = 0, w = 0, y = y0)
  d <- rbind(d0, d1)
  d[order(d$id, d$time), ]
}
mpl_lag <- function(d, model)
  unname(coef(suppressMessages(suppressWarnings(
    fepanel(y ~ z + w | id, data = d, model = model, dynamic = TRUE, time = "time",
            control = ctl))))[3])
varying <- function(y, T) {
  u <- rep.int(seq_along(T), T)
  s <- rowsum(y, u, reorder = FALSE)[, 1]
  s > 0 & s < T
}

one <- function(cell, seed) {
  set.seed(seed)
  d <- review3_panel(cell)
  a_true <- attr(d, "effects")
  F <- if (cell$model == "logit") plogis else pnorm
  f <- suppressMessages(fepanel(y ~ z + w | id, data = d, model = cell$model,
                                dynamic = TRUE, time = "time", control = ctl))
  theta0 <- c(beta_z, beta_w, cell$gamma)
  setup <- ns$boot_setup(f, "all")
  pd <- setup$sim
  kept <- setup$kept
  y0 <- pd$X[sequence(pd$T) == 1L, 3]            # the initial responses
  ids <- as.integer(pd$ids)
  sp <- ns$stack_panel(pd, R)
  set.seed(seed + 1L)
  u <- runif(length(sp$y))
  ## the truth: the same uniforms through the true effects
  tw <- ns$simulate_responses(sp, cell$model, TRUE, theta0,
                              rep(a_true[ids], R), u)
  al <- ns$boot_effects(setup, theta0, jacobian = FALSE)$alpha
  sm <- ns$simulate_responses(sp, cell$model, TRUE, theta0, rep(al, R), u)
  ## one half of the construction at a time: the used units' effects true
  ## and the dropped ones' constructed, and the other way round
  a_u <- al; a_u[kept] <- a_true[ids][kept]
  a_d <- al; a_d[!kept] <- a_true[ids][!kept]
  su <- ns$simulate_responses(sp, cell$model, TRUE, theta0, rep(a_u, R), u)
  sd_ <- ns$simulate_responses(sp, cell$model, TRUE, theta0, rep(a_d, R), u)
  vt <- matrix(varying(tw$y, sp$T), ncol = R)
  vs <- matrix(varying(sm$y, sp$T), ncol = R)
  data.frame(cell = cell$name, rep = seed,
             data_varying = mean(kept),
             twin_used = mean(vt[kept, ]), sim_used = mean(vs[kept, ]),
             twin_dropped = mean(vt[!kept, ]), sim_dropped = mean(vs[!kept, ]),
             twin_bias = mpl_lag(stack_frame(tw$y, sp$X, sp$T, rep(y0, R)), cell$model) - cell$gamma,
             sim_bias = mpl_lag(stack_frame(sm$y, sp$X, sp$T, rep(y0, R)), cell$model) - cell$gamma,
             true_used_bias = mpl_lag(stack_frame(su$y, sp$X, sp$T, rep(y0, R)), cell$model) - cell$gamma,
             true_dropped_bias = mpl_lag(stack_frame(sd_$y, sp$X, sp$T, rep(y0, R)), cell$model) - cell$gamma)
}

t0 <- proc.time()[[3]]
res <- do.call(rbind, lapply(pick, function(cell)
  do.call(rbind, mclapply(seq_len(reps), function(r)
    tryCatch(one(cell, 7300 * r + 53 * cell$id), error = function(e) {
      message(cell$name, " ", r, ": ", conditionMessage(e)); NULL }),
    mc.cores = cores, mc.preschedule = FALSE))))
sm <- aggregate(. ~ cell, res[, -2], mean)
res$d_sim <- res$sim_bias - res$twin_bias
res$d_true_used <- res$true_used_bias - res$twin_bias
res$d_true_dropped <- res$true_dropped_bias - res$twin_bias
se <- aggregate(cbind(twin_bias, d_sim, d_true_used, d_true_dropped) ~ cell, res,
                function(v) sd(v) / sqrt(length(v)))
write.csv(res, "bench/results/boot-review3-counts.csv", row.names = FALSE)
print(format(sm, digits = 3), row.names = FALSE)
cat("\nMC standard errors:\n"); print(format(se, digits = 2), row.names = FALSE)
cat(sprintf("\n%d data sets per cell, %.1f minutes\n", reps, (proc.time()[[3]] - t0) / 60))
