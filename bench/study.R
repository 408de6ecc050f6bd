## Monte Carlo study of the lag and covariate coefficients of the dynamic
## binary panel models in short panels where many units have a constant
## response: the MPL, its bootstrap correction (bias_correct(): iterated,
## and its first step), its split-panel jackknife, bife's analytical
## correction (L = 1) and cquad's pseudo-conditional estimator (logit),
## with the coverage of their 95% Wald intervals and sd/se.
##
##   Rscript bench/study.R          (from the package root, brevanto in
##                                   ./.lib or BENCH_LIB, or installed)
##
## Environment: BENCH_REPS replications per cell (150), BENCH_BOOT_R
## simulated panels per iteration of the correction (10, its default), BENCH_CORES processes (8),
## BENCH_CELLS a regular expression over cell names, BENCH_N units (500),
## BENCH_RESUME=1 to skip the cells already in the raw results,
## BENCH_REPORT_ONLY=1 to write the report again from them.
##
## Designs (bench/designs.R): N units, T modelled periods after an initial
## one, x ~ N(0, s^2) (s = pi / sqrt(3) for the logit, 1 for the probit),
## unit effects normal, skewed or two-point and correlated with the unit's
## mean of x, 26-57% of units with a varying response at T = 4; "unbal"
## drops the last period of a third of the units; beta = 1.  Writes
## bench/results/study-raw.csv (compressed at the end), study.csv and
## study.md.
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
  library(brevanto)
  library(parallel)
  have_bife <- requireNamespace("bife", quietly = TRUE)
  have_cquad <- requireNamespace("cquad", quietly = TRUE)
})
source("bench/designs.R")
reps <- env_num("BENCH_REPS", 150)
boot_R <- env_num("BENCH_BOOT_R", 10)
N <- env_num("BENCH_N", 500)
cores <- env_num("BENCH_CORES", 8)
cell_filter <- Sys.getenv("BENCH_CELLS", "")
out_dir <- file.path("bench", "results")
raw_file <- file.path(out_dir, "study-raw.csv")
zq <- qnorm(0.975)
ctl <- fepanel_control(nthreads = 1L)

row <- function(estimator, cf, se, seconds = NA)
  data.frame(estimator = estimator, param = c("x", "lag"), est = unname(cf),
             se = unname(se), seconds = seconds)
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- expr
  list(value = v, seconds = proc.time()[["elapsed"]] - t0)
}

one_rep <- function(cell, seed) {
  set.seed(seed)
  d <- design_panel(N, cell$model, cell$T, cell$gamma, cell$dist, cell$unbal)
  out <- list()
  add <- function(x) out[[length(out) + 1L]] <<- x
  tf <- timed(tryCatch(suppressMessages(suppressWarnings(
    fepanel(y ~ x | id, data = d, model = cell$model, dynamic = TRUE,
            time = "time", control = ctl))), error = function(e) NULL))
  mpl <- tf$value
  if (!is.null(mpl)) {
    add(row("MPL", coef(mpl), sqrt(diag(vcov(mpl))), tf$seconds))
    tb <- timed(tryCatch(suppressWarnings(
      bias_correct(mpl, R = boot_R, seed = seed, progress = FALSE)),
      error = function(e) NULL))
    bc <- tb$value
    if (!is.null(bc) && !is.null(bc$correction)) {
      cr <- bc$correction
      add(row("MPL-boot", coef(bc), sqrt(diag(vcov(bc))), tb$seconds))
      ## the one-step correction, from the first fit of the iteration
      one <- 2 * coef(mpl) - cr$history[1, 3:4]
      add(row("MPL-boot1", one, sqrt(diag(vcov(mpl)) * (1 + 1 / boot_R))))
      add(data.frame(estimator = "MPL-boot-info", param = c("iterations", "evaluations"),
                     est = c(cr$iterations, cr$evaluations),
                     se = NA, seconds = NA))
    } else add(data.frame(estimator = "MPL-boot-info", param = "failed", est = 1,
                          se = NA, seconds = tb$seconds))
    if (cell$T >= 4) {
      tj <- timed(tryCatch(suppressWarnings(bias_correct(mpl, type = "jackknife")),
                           error = function(e) NULL))
      if (!is.null(tj$value$correction))
        add(row("MPL-jack", coef(tj$value), sqrt(diag(vcov(tj$value))), tj$seconds))
    }
  }
  if (have_bife)
    tryCatch({
      tb <- timed(suppressWarnings(bife::bias_corr(
        bife::bife(y ~ x + ylag | id, data = d[d$time > 0, ], model = cell$model), L = 1L)))
      add(row("bife", coef(tb$value), sqrt(diag(vcov(tb$value))), tb$seconds))
    }, error = function(e) NULL)
  if (have_cquad && cell$model == "logit")
    tryCatch({
      sink_file <- tempfile(); sink(sink_file)
      tq <- timed(tryCatch(cquad::cquad_pseudo(d$id, d$y, as.matrix(d$x)),
                           finally = { sink(); unlink(sink_file) }))
      add(row("cquad-pseudo", tq$value$coefficients, tq$value$se, tq$seconds))
    }, error = function(e) NULL)
  res <- do.call(rbind, out)
  cbind(cell = cell$name, model = cell$model, T = cell$T, gamma = cell$gamma,
        dist = cell$dist, unbal = cell$unbal, share = varying_share(d),
        rep = seed, res)
}

cells <- list()
add_cell <- function(model, T, gamma, dist, unbal = FALSE) {
  name <- sprintf("%s-T%d-g%s-%s%s", model, T, gamma, dist, if (unbal) "-unbal" else "")
  cells[[name]] <<- list(name = name, id = length(cells) + 1L, model = model,
                         T = T, gamma = gamma, dist = dist, unbal = unbal)
}
for (model in c("logit", "probit"))
  for (g in c(0.5, 1))
    for (dist in c("normal", "skewed", "twopoint"))
      add_cell(model, 4, g, dist)
for (model in c("logit", "probit")) {
  add_cell(model, 4, 1, "twopoint", TRUE)
  add_cell(model, 4, 0.5, "skewed", TRUE)
}
for (T in c(3, 6, 8))
  for (model in c("logit", "probit"))
    for (dist in c("skewed", "twopoint"))
      add_cell(model, T, 1, dist)
if (nzchar(cell_filter))
  cells <- cells[grepl(cell_filter, names(cells))]

summarise <- function(raw) {
  raw <- raw[!grepl("-info$", raw$estimator), ]
  raw$truth <- ifelse(raw$param == "x", 1, raw$gamma)
  key <- interaction(raw$cell, raw$estimator, raw$param, drop = TRUE)
  do.call(rbind, lapply(split(raw, key), function(s) {
    e <- s$est - s$truth
    ok <- is.finite(e)
    e <- e[ok]
    se <- s$se[ok]
    n <- length(e)
    cov <- abs(e) <= zq * se
    data.frame(cell = s$cell[1], model = s$model[1], T = s$T[1], gamma = s$gamma[1],
               dist = s$dist[1], unbal = s$unbal[1], share = mean(s$share),
               estimator = s$estimator[1], param = s$param[1], n = n,
               bias = mean(e), bias_se = sd(e) / sqrt(n), rmse = sqrt(mean(e^2)),
               sd_se = sd(e) / sqrt(mean(se^2, na.rm = TRUE)),
               coverage = mean(cov, na.rm = TRUE),
               coverage_se = sqrt(mean(cov, na.rm = TRUE) * (1 - mean(cov, na.rm = TRUE)) / n),
               seconds = median(s$seconds, na.rm = TRUE))
  }))
}

fmt <- function(x, d = 3) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))

write_report <- function(raw, elapsed) {
  sm <- summarise(raw)
  sm <- sm[order(sm$model, sm$T, sm$gamma, sm$dist, sm$unbal, sm$param, sm$estimator), ]
  write.csv(sm, file.path(out_dir, "study.csv"), row.names = FALSE)
  info <- raw[raw$estimator == "MPL-boot-info", ]
  goal <- sm[sm$estimator == "MPL-boot", ]
  goal$bias_goal <- ifelse(goal$param == "lag", 0.05, 0.03)
  goal$miss <- paste0(ifelse(goal$T == 4 & abs(goal$bias) > goal$bias_goal, "bias ", ""),
                      ifelse(goal$coverage < 0.93 | goal$coverage > 0.97, "coverage ", ""),
                      ifelse(goal$sd_se < 0.9 | goal$sd_se > 1.1, "sd/se", ""))
  L <- c("# Bias correction of the dynamic MPL where many units have a constant response: simulation study", "",
         sprintf("N = %d units, %s replications per cell (column n: fewer where a fit failed), R = %d simulated panels per iteration of the correction, %d processes, %.0f minutes. Bias and RMSE of the estimate, the Monte Carlo standard error of the bias in parentheses; coverage of the 95%% Wald interval with its Monte Carlo standard error; sd/se the spread of the estimates over the root mean square of their standard errors; 'varying' the mean share of units whose modelled responses vary.",
                 N, paste(sort(unique(sm$n[sm$estimator == "MPL"]), decreasing = TRUE), collapse = " or "),
                 boot_R, cores, elapsed / 60), "",
         "Estimators: MPL (fepanel, adjust = \"markov\"); MPL-boot, bias_correct() with its defaults (iterated, every unit simulated, the simulated panels fitted as one stacked panel, variance from the simulated panels through the derivative of the correction); MPL-boot1, its first step (the one-step correction; variance the MPL's times 1 + 1/R); MPL-jack, bias_correct(type = \"jackknife\") (T >= 4); bife, bife::bias_corr(L = 1); cquad-pseudo, cquad::cquad_pseudo (logit).", "")
  if (nrow(info)) {
    it <- info[info$param == "iterations", ]
    fl <- info[info$param == "failed", ]
    L <- c(L, sprintf("The iterated correction: median %.0f iterations (max %.0f), %d of %d corrections refused (returned uncorrected with a warning); median %.1f s per correction in one process with one thread, against %.3f s for the MPL fit.",
                      median(it$est), max(it$est), nrow(fl), nrow(it) + nrow(fl),
                      median(raw$seconds[raw$estimator == "MPL-boot"], na.rm = TRUE),
                      median(raw$seconds[raw$estimator == "MPL"], na.rm = TRUE)), "")
  }
  L <- c(L, "## The corrected MPL against the goals",
         "", "Goals: |bias| <= 0.05 for the lag and <= 0.03 for x at T = 4; coverage 93-97%; sd/se 0.9-1.1.", "",
         "| cell | varying | coefficient | bias (MC se) | RMSE | coverage (MC se) | sd/se | misses |",
         "|---|---|---|---|---|---|---|---|",
         sprintf("| %s | %.2f | %s | %s (%s) | %s | %s (%s) | %s | %s |", goal$cell, goal$share,
                 goal$param, fmt(goal$bias), fmt(goal$bias_se), fmt(goal$rmse),
                 fmt(goal$coverage), fmt(goal$coverage_se), fmt(goal$sd_se, 2),
                 ifelse(nzchar(goal$miss), goal$miss, "")), "")
  L <- c(L, "## Every estimator", "",
         "| cell | coefficient | estimator | n | bias (MC se) | RMSE | coverage (MC se) | sd/se | seconds |",
         "|---|---|---|---|---|---|---|---|---|",
         sprintf("| %s | %s | %s | %d | %s (%s) | %s | %s (%s) | %s | %s |", sm$cell, sm$param,
                 sm$estimator, sm$n, fmt(sm$bias), fmt(sm$bias_se), fmt(sm$rmse),
                 fmt(sm$coverage), fmt(sm$coverage_se), fmt(sm$sd_se, 2),
                 ifelse(sm$param == "lag", fmt(sm$seconds, 3), "")))
  notes <- file.path(out_dir, "study-notes.md")
  if (file.exists(notes))
    L <- c(L[1:6], readLines(notes), "", L[-(1:6)])
  writeLines(L, file.path(out_dir, "study.md"))
  invisible(sm)
}

raw_gz <- paste0(raw_file, ".gz")
if (nzchar(Sys.getenv("BENCH_REPORT_ONLY"))) {
  raw_all <- read.csv(if (file.exists(raw_file)) raw_file else raw_gz, stringsAsFactors = FALSE)
  write_report(raw_all, env_num("BENCH_ELAPSED", NA))
  quit(save = "no")
}
t_start <- proc.time()[["elapsed"]]
raw_all <- if (nzchar(Sys.getenv("BENCH_RESUME")) && file.exists(raw_file))
  read.csv(raw_file, stringsAsFactors = FALSE) else NULL
if (is.null(raw_all) && file.exists(raw_file)) invisible(file.remove(raw_file))
for (cell in cells) {
  if (!is.null(raw_all) && cell$name %in% raw_all$cell) next
  t0 <- proc.time()[["elapsed"]]
  res <- mclapply(seq_len(reps), function(r)
    tryCatch(one_rep(cell, 1000L * r + cell$id), error = function(e) NULL),
    mc.cores = cores, mc.preschedule = FALSE)
  res <- do.call(rbind, res[!vapply(res, is.null, NA)])
  write.table(res, raw_file, sep = ",", row.names = FALSE,
              col.names = !file.exists(raw_file), append = file.exists(raw_file))
  raw_all <- rbind(raw_all, res)
  sm <- write_report(raw_all, proc.time()[["elapsed"]] - t_start)
  cat(sprintf("%s: %.0f s\n", cell$name, proc.time()[["elapsed"]] - t0))
  s <- sm[sm$cell == cell$name, ]
  print(s[c("estimator", "param", "n", "bias", "rmse", "coverage", "sd_se")], row.names = FALSE)
}
if (nzchar(Sys.getenv("BENCH_FINAL"))) {
  raw_all[c("est", "se")] <- lapply(raw_all[c("est", "se")], signif, 7)
  con <- gzfile(raw_gz, "w")
  write.csv(raw_all, con, row.names = FALSE)
  close(con)
  invisible(file.remove(raw_file))
}
cat("done\n")
