## Which simulated panels make the bootstrap correction unbiased where many
## units have a constant response: the units the fit used only ("used"),
## every unit with the dropped ones at their bias-reduced effects ("all"),
## and the same with the dropped units' effects shifted so that the
## simulated panels hold as many constant units of each kind as the data
## ("all-calibrated", the default of bias_correct()).  Iterated correction
## of the MPL, N = 500, T = 4, R = 30.
##   Rscript bench/boot-design.R  (BENCH_REPS, BENCH_CORES, BENCH_VARIANTS:
##                                 a comma-separated subset of the three)
local({
  lib <- Sys.getenv("BENCH_LIB", file.path(getwd(), ".lib"))
  if (dir.exists(file.path(lib, "brevanto"))) .libPaths(c(lib, .libPaths()))
})
suppressPackageStartupMessages({library(brevanto); library(parallel)})
source("bench/designs.R")
reps <- as.numeric(Sys.getenv("BENCH_REPS", "150"))
cores <- as.numeric(Sys.getenv("BENCH_CORES", "12"))
ctl <- fepanel_control(nthreads = 1L)
variants <- strsplit(Sys.getenv("BENCH_VARIANTS", "used,all,all-calibrated"), ",")[[1]]
cells <- list(
  list(model = "logit", gamma = 1, dist = "twopoint", unbal = FALSE),
  list(model = "probit", gamma = 1, dist = "skewed", unbal = FALSE),
  list(model = "probit", gamma = 0.5, dist = "twopoint", unbal = TRUE),
  list(model = "logit", gamma = 0.5, dist = "skewed", unbal = FALSE))
one <- function(cell, seed) {
  set.seed(seed)
  d <- design_panel(500, cell$model, 4, cell$gamma, cell$dist, cell$unbal)
  f <- suppressMessages(fepanel(y ~ x | id, data = d, model = cell$model,
                                dynamic = TRUE, time = "time", control = ctl))
  out <- data.frame(variant = "MPL", param = c("x", "lag"), est = coef(f),
                    se = sqrt(diag(vcov(f))))
  for (v in variants) {
    options(brevanto.boot_calibrate = v == "all-calibrated")
    t0 <- proc.time()[[3]]
    b <- tryCatch(suppressWarnings(bias_correct(f, R = 30, seed = seed,
                    units = if (v == "used") "used" else "all", progress = FALSE)),
                  error = function(e) NULL)
    if (is.null(b) || is.null(b$correction)) next
    out <- rbind(out, data.frame(variant = v, param = c("x", "lag"), est = coef(b),
                                 se = sqrt(diag(vcov(b)))))
  }
  cbind(cell = sprintf("%s-g%s-%s%s", cell$model, cell$gamma, cell$dist,
                       if (cell$unbal) "-unbal" else ""),
        gamma = cell$gamma, share = varying_share(d), rep = seed, out)
}
res <- do.call(rbind, lapply(seq_along(cells), function(i)
  do.call(rbind, mclapply(seq_len(reps), function(r)
    tryCatch(one(cells[[i]], 1000 * r + i), error = function(e) NULL),
    mc.cores = cores, mc.preschedule = FALSE))))
res$truth <- ifelse(res$param == "x", 1, res$gamma)
sm <- do.call(rbind, lapply(split(res, interaction(res$cell, res$variant, res$param, drop = TRUE)),
  function(s) {
    e <- s$est - s$truth
    data.frame(cell = s$cell[1], variant = s$variant[1], param = s$param[1],
               n = nrow(s), share = mean(s$share), bias = mean(e), bias_se = sd(e) / sqrt(nrow(s)),
               sd = sd(s$est), se = mean(s$se), sd_se = sd(s$est) / mean(s$se),
               coverage = mean(abs(e) <= 1.96 * s$se))
  }))
sm <- sm[order(sm$cell, sm$param, sm$variant), ]
dir.create("bench/results", showWarnings = FALSE)
out <- Sys.getenv("BENCH_OUT", "bench/results/boot-design.csv")
write.csv(sm, out, row.names = FALSE)
print(format(sm, digits = 3), row.names = FALSE)
