## Which part of the simulated panels moves the covariates: at the TRUE
## coefficients theta0 of one data set of a cell of bench/boot-review3.R
## (balanced cells without time effects), the MPL's bias (all three
## coefficients) in R = 10 panels simulated with the same covariates,
## initial responses and uniforms, the effects taken from
##   twin:      the true effects (the bias the correction should remove);
##   default:   bias_correct()'s construction (the used units at their
##              profile effects at theta0, the dropped ones at their shifted
##              bias-reduced effects);
##   post_hat:  the posterior draws made at the estimate (as the correction
##              makes them), moved to theta0 along each unit's mean index;
##   post_0:    the posterior draws made at theta0;
##   post_hat_used / post_hat_dropped: post_hat with the dropped / the used
##              units' effects true (which half of the draws is off).
## Each stack of R panels is fitted by the MPL as one panel of 10 N units.
##   Rscript bench/boot-review3-draws.R   (BENCH_REPS 100, BENCH_CORES 4,
##                                         BENCH_CELLS a regular expression)
local({
  lib <- Sys.getenv("BENCH_LIB", file.path(getwd(), ".lib"))
  if (dir.exists(file.path(lib, "brevanto"))) .libPaths(c(lib, .libPaths()))
})
suppressPackageStartupMessages({library(brevanto); library(parallel)})
ns <- asNamespace("brevanto")
ex <- parse("bench/boot-review3.R")
at <- grep("^flt <-", vapply(ex, function(e) paste(deparse(e), collapse = ""), ""))
for (e in ex[seq_len(at - 1L)]) eval(e, globalenv())
reps <- as.numeric(Sys.getenv("BENCH_REPS", "100"))
cores <- min(4, as.numeric(Sys.getenv("BENCH_CORES", "4")))
R <- 10L
pick <- Filter(function(cl) !cl$attrition && !cl$tfx && !cl$static, cells)
flt <- Sys.getenv("BENCH_CELLS", "probit-g1-T4|probit-g1-T3|probit-g0.5-T3|logit-g1-T4-uniform")
pick <- pick[grepl(flt, vapply(pick, `[[`, "", "name"))]
ctl <- fepanel_control(nthreads = 1L)

stack_frame <- function(y, X, T, y0) {
  n <- length(T)
  d1 <- data.frame(id = rep.int(seq_len(n), T), time = sequence(T), z = X[, 1], w = X[, 2], y = y)
  d0 <- data.frame(id = seq_len(n), time = 0L, z = 0, w = 0, y = y0)
  d <- rbind(d0, d1)
  d[order(d$id, d$time), ]
}
mpl <- function(d, model)
  unname(coef(suppressMessages(suppressWarnings(
    fepanel(y ~ z + w | id, data = d, model = model, dynamic = TRUE, time = "time",
            control = ctl))))[1:3])

one <- function(cell, seed) {
  set.seed(seed)
  d <- review3_panel(cell)
  a_true <- attr(d, "effects")
  f <- suppressMessages(fepanel(y ~ z + w | id, data = d, model = cell$model,
                                dynamic = TRUE, time = "time", control = ctl))
  theta0 <- c(beta_z, beta_w, cell$gamma)
  setup <- ns$boot_setup(f, "all")
  pd <- setup$sim
  kept <- setup$kept
  at <- rep(a_true[as.integer(pd$ids)], R)
  y0 <- pd$X[sequence(pd$T) == 1L, 3]
  sp <- ns$stack_panel(pd, R)
  set.seed(seed + 1L)
  u <- runif(length(sp$y))
  v <- runif(length(sp$T))
  kR <- rep(kept, R)
  eff <- list(twin = at,
              default = rep(ns$boot_effects(setup, theta0, jacobian = FALSE)$alpha, R))
  s1 <- setup; s1$posterior <- ns$posterior_draws(setup, R, v)
  eff$post_hat <- ns$posterior_effects(s1, theta0)$alpha
  s0 <- setup; s0$posterior <- ns$posterior_draws(setup, R, v, theta0)
  eff$post_0 <- ns$posterior_effects(s0, theta0)$alpha
  eff$post_hat_used <- ifelse(kR, eff$post_hat, at)      # the dropped units true
  eff$post_hat_dropped <- ifelse(kR, at, eff$post_hat)   # the used units true
  out <- lapply(names(eff), function(nm) {
    s <- ns$simulate_responses(sp, cell$model, TRUE, theta0, eff[[nm]], u)
    data.frame(construction = nm, param = c("z", "w", "lag"),
               bias = mpl(stack_frame(s$y, sp$X, sp$T, rep(y0, R)), cell$model) - theta0)
  })
  cbind(cell = cell$name, rep = seed, do.call(rbind, out))
}

t0 <- proc.time()[[3]]
res <- do.call(rbind, lapply(pick, function(cell)
  do.call(rbind, mclapply(seq_len(reps), function(r)
    tryCatch(one(cell, 7300 * r + 53 * cell$id), error = function(e) {
      message(cell$name, " ", r, ": ", conditionMessage(e)); NULL }),
    mc.cores = cores, mc.preschedule = FALSE))))
write.csv(res, "bench/results/boot-review3-draws.csv", row.names = FALSE)
## each construction's bias minus the twin's, paired by data set
tw <- res[res$construction == "twin", c("cell", "rep", "param", "bias")]
m <- merge(res, tw, by = c("cell", "rep", "param"), suffixes = c("", ".twin"))
m$d <- m$bias - m$bias.twin
sm <- do.call(rbind, lapply(split(m, list(m$cell, m$param, m$construction), drop = TRUE), function(s)
  data.frame(cell = s$cell[1], param = s$param[1], construction = s$construction[1],
             bias = mean(s$bias), minus_twin = mean(s$d), mcse = sd(s$d) / sqrt(nrow(s)))))
sm$construction <- factor(sm$construction, names(formals(function(twin, default, post_hat, post_0, post_hat_used, post_hat_dropped) 0)))
sm <- sm[order(sm$cell, sm$param, sm$construction), ]
print(format(sm, digits = 3), row.names = FALSE)
cat(sprintf("\n%d data sets per cell, %.1f minutes\n", reps, (proc.time()[[3]] - t0) / 60))
