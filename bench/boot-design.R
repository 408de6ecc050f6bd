## The design study of bias_correct(): the iterated correction of the
## dynamic MPL with its defaults (the R simulated panels fitted as one
## stacked panel per iteration, every unit simulated, the dropped units'
## effects shifted so that the simulated panels hold as many constant units
## as the data), in the hard cells of bench/study.R: logit and probit,
## gamma 0.5 and 1, normal, skewed and two-point effects, four unbalanced
## cells, N = 500, T = 4 (BENCH_T for others).  Bias with its Monte Carlo
## standard error, sd/se and coverage of the 95% Wald interval, with the
## default variance ("bootstrap") and with vcov = "model" (the same
## correction; only the variance differs).
##   Rscript bench/boot-design.R  (BENCH_REPS 150, BENCH_CORES 5, BENCH_R
##                                 the correction's R, default its default;
##                                 BENCH_CELLS a regular expression; BENCH_T;
##                                 BENCH_FIRST the first replication, 1;
##                                 BENCH_OUT the csv; BENCH_SPREAD=1 scales
##                                 the used units' effects to the data's
##                                 polarisation, options(brevanto.boot_spread);
##                                 BENCH_POSTERIOR=1 draws every simulated
##                                 unit's effect from its posterior under the
##                                 effects' distribution estimated on a grid,
##                                 options(brevanto.boot_posterior);
##                                 BENCH_OPTION options to set, as
##                                 "name=value,name=value")
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({library(brevanto); library(parallel)})
source("bench/designs.R")
reps <- env_num("BENCH_REPS", 150)
cores <- env_num("BENCH_CORES", 5)
Tn <- env_num("BENCH_T", 4)
boot_R <- Sys.getenv("BENCH_R", "")
boot_R <- if (nzchar(boot_R)) as.numeric(boot_R) else formals(bias_correct)$R
ctl <- fepanel_control(nthreads = 1L)
if (nzchar(Sys.getenv("BENCH_SPREAD"))) options(brevanto.boot_spread = TRUE)
if (nzchar(Sys.getenv("BENCH_POSTERIOR"))) options(brevanto.boot_posterior = TRUE)
## BENCH_OPTION: options to set, name=value[,name=value...] (logical, number or string)
for (opt in strsplit(Sys.getenv("BENCH_OPTION"), ",", fixed = TRUE)[[1]]) {
  kv <- strsplit(opt, "=", fixed = TRUE)[[1]]
  val <- if (kv[2] %in% c("TRUE", "FALSE")) as.logical(kv[2])
         else if (!is.na(suppressWarnings(as.numeric(kv[2])))) as.numeric(kv[2]) else kv[2]
  options(structure(list(val), names = kv[1]))
}
cells <- list()
for (model in c("logit", "probit"))
  for (g in c(0.5, 1))
    for (dist in c("normal", "skewed", "twopoint"))
      cells[[length(cells) + 1]] <- list(model = model, gamma = g, dist = dist, unbal = FALSE)
for (model in c("logit", "probit")) {
  cells[[length(cells) + 1]] <- list(model = model, gamma = 1, dist = "twopoint", unbal = TRUE)
  cells[[length(cells) + 1]] <- list(model = model, gamma = 0.5, dist = "skewed", unbal = TRUE)
}
name_of <- function(cell) sprintf("%s-T%d-g%s-%s%s", cell$model, Tn, cell$gamma, cell$dist,
                                  if (cell$unbal) "-unbal" else "")
## the seeds do not depend on the filter: each cell keeps its place
for (i in seq_along(cells)) cells[[i]]$id <- i
flt <- Sys.getenv("BENCH_CELLS", "")
if (nzchar(flt))
  cells <- cells[grepl(flt, vapply(cells, name_of, ""))]
first <- as.numeric(Sys.getenv("BENCH_FIRST", "1"))
one <- function(cell, seed) {
  set.seed(seed)
  d <- design_panel(500, cell$model, Tn, cell$gamma, cell$dist, cell$unbal)
  f <- suppressMessages(fepanel(y ~ x | id, data = d, model = cell$model,
                                dynamic = TRUE, time = "time", control = ctl))
  out <- data.frame(variant = "MPL", param = c("x", "lag"), est = coef(f),
                    se = sqrt(diag(vcov(f))), seconds = NA, iterations = NA)
  for (v in c("bootstrap", "model")) {
    t0 <- proc.time()[[3]]
    b <- tryCatch(suppressWarnings(bias_correct(f, R = boot_R, seed = seed,
                                                vcov = v, progress = FALSE)),
                  error = function(e) NULL)
    if (is.null(b) || is.null(b$correction)) next
    out <- rbind(out, data.frame(variant = paste0("boot-", v), param = c("x", "lag"),
                                 est = coef(b), se = sqrt(diag(vcov(b))),
                                 seconds = proc.time()[[3]] - t0,
                                 iterations = b$correction$iterations))
  }
  cbind(cell = name_of(cell), gamma = cell$gamma, share = varying_share(d), rep = seed, out)
}
t_start <- proc.time()[[3]]
res <- do.call(rbind, lapply(seq_along(cells), function(i)
  do.call(rbind, mclapply(first - 1 + seq_len(reps), function(r)
    tryCatch(one(cells[[i]], 1000 * r + cells[[i]]$id), error = function(e) NULL),
    mc.cores = cores, mc.preschedule = FALSE))))
minutes <- (proc.time()[[3]] - t_start) / 60
res$truth <- ifelse(res$param == "x", 1, res$gamma)
sm <- do.call(rbind, lapply(split(res, interaction(res$cell, res$variant, res$param, drop = TRUE)),
  function(s) {
    e <- s$est - s$truth
    data.frame(cell = s$cell[1], variant = s$variant[1], param = s$param[1],
               n = nrow(s), share = mean(s$share), bias = mean(e), bias_se = sd(e) / sqrt(nrow(s)),
               sd = sd(s$est), se = sqrt(mean(s$se^2)), sd_se = sd(s$est) / sqrt(mean(s$se^2)),
               coverage = mean(abs(e) <= 1.96 * s$se),
               seconds = mean(s$seconds), iterations = mean(s$iterations))
  }))
sm <- sm[order(sm$cell, sm$param, sm$variant), ]
dir.create("bench/results", showWarnings = FALSE)
out <- Sys.getenv("BENCH_OUT", sprintf("bench/results/boot-design%s.csv", if (Tn == 4) "" else paste0("-T", Tn)))
write.csv(sm, out, row.names = FALSE)
print(format(sm, digits = 3), row.names = FALSE)
cat(sprintf("\n%d replications per cell, R = %d, %.1f minutes on %d processes\n",
            reps, boot_R, minutes, cores))
