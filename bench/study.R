## Monte Carlo study of the state-dependence and covariate coefficients in
## short fixed-effects panels: ML, MPL, the bootstrap-corrected MPL
## (bias_correct(), one step and iterated), bife's analytical correction
## and cquad's conditional estimators, with the coverage of their 95%
## intervals.
##
##   Rscript bench/study.R          (from the package root, brevanto installed
##                                   or in ./.lib)
##
## Environment: BENCH_REPS replications per cell (200), BENCH_BOOT_R
## bootstrap replications of the correction (30), BENCH_CORES processes
## (the cores less two), BENCH_CELLS a regular expression over cell names
## to run some cells, BENCH_N units (500).
##
## Design: N units, x ~ N(0, pi^2/3) (logit) or N(0, 1) (probit) in every
## period, alpha_i the mean of the unit's first four x (of all of them when
## a static panel has fewer), beta = 1; dynamic panels have the initial
## response drawn from the model at t = 0 without a lag, then T modelled
## periods with the lag coefficient gamma.  Writes, cell by cell,
## bench/results/study-raw.csv (every estimate and interval; compressed to
## study-raw.csv.gz at the end), and at the end of every cell
## bench/results/study.csv (the summary), study.md and study.png.
## BENCH_RESUME=1 skips the cells already in study-raw.csv;
## BENCH_REPORT_ONLY=1 writes the report again from the raw results.

local({
  lib <- file.path(getwd(), ".lib")
  if (dir.exists(file.path(lib, "brevanto")))
    .libPaths(c(lib, .libPaths()))
})
suppressPackageStartupMessages({
  library(brevanto)
  library(parallel)
  have_bife <- requireNamespace("bife", quietly = TRUE)
  have_cquad <- requireNamespace("cquad", quietly = TRUE)
})

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (!nzchar(v)) return(default)
  as.numeric(v)
}
reps <- env_num("BENCH_REPS", 200)
boot_R <- env_num("BENCH_BOOT_R", 30)
N <- env_num("BENCH_N", 500)
cores <- env_num("BENCH_CORES", max(1, detectCores() - 2))
cell_filter <- Sys.getenv("BENCH_CELLS", "")
out_dir <- file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
raw_file <- file.path(out_dir, "study-raw.csv")
level <- 0.95
zq <- qnorm(1 - (1 - level) / 2)

## one core thread per process: the processes share the machine
ctl <- if ("nthreads" %in% names(formals(fepanel_control)))
  fepanel_control(nthreads = 1L) else fepanel_control()
has_profile <- "method" %in% names(formals(getS3method("confint", "fepanel")))

## ---- the panels -------------------------------------------------------------

sim_panel <- function(model, dynamic, T, gamma) {
  s <- if (model == "logit") pi / sqrt(3) else 1
  F <- if (model == "logit") plogis else pnorm
  P <- T + dynamic                      # periods, the initial one included
  x <- matrix(rnorm(N * P, sd = s), N)
  a <- rowMeans(x[, seq_len(min(4, P)), drop = FALSE])
  y <- matrix(0, N, P)
  for (t in seq_len(P)) {
    lag <- if (dynamic && t > 1) y[, t - 1] else 0
    y[, t] <- as.double(runif(N) < F(a + x[, t] + gamma * lag))
  }
  d <- data.frame(id = rep(seq_len(N), each = P), time = rep(seq_len(P) - dynamic, N),
                  x = c(t(x)), y = c(t(y)))
  d$ylag <- ave(d$y, d$id, FUN = function(v) c(NA, v[-length(v)]))
  d
}

## ---- the estimators of one panel ---------------------------------------------

row <- function(estimator, interval, param, est, lo = NA, hi = NA)
  data.frame(estimator = estimator, interval = interval, param = param,
             est = unname(est), lo = unname(lo), hi = unname(hi))

wald <- function(estimator, cf, se, interval = "Wald")
  row(estimator, interval, c("x", "lag")[seq_along(cf)], cf, cf - zq * se,
      cf + zq * se)

one_rep <- function(cell, seed) {
  set.seed(seed)
  d <- sim_panel(cell$model, cell$dynamic, cell$T, cell$gamma)
  fp <- function(method)
    suppressMessages(suppressWarnings(
      fepanel(y ~ x | id, data = d, model = cell$model, dynamic = cell$dynamic,
              time = "time", method = method, control = ctl)))
  out <- list()
  add <- function(x) out[[length(out) + 1L]] <<- x
  try_add <- function(expr) tryCatch(add(expr), error = function(e) NULL)

  ml <- tryCatch(fp("ML"), error = function(e) NULL)
  if (!is.null(ml)) {
    add(wald("ML", coef(ml), sqrt(diag(vcov(ml)))))
    ## the corrected ML, in static panels (at T = 2 its estimate is twice
    ## the conditional logit's, whose bias the correction then removes)
    if (!cell$dynamic)
      try_add({
        bm <- suppressWarnings(bias_correct(ml, R = boot_R, seed = seed,
                                            vcov = "model", progress = FALSE))
        Gi <- solve(bm$correction$jacobian)
        rbind(wald("ML-boot", coef(bm), sqrt(diag(vcov(bm)))),
              wald("ML-boot", coef(bm),
                   sqrt(diag(Gi %*% bm$correction$vcov_bootstrap %*% t(Gi)) *
                          (1 + 1 / boot_R)), "Wald-boot"))
      })
  }
  mpl <- tryCatch(fp("MPL"), error = function(e) NULL)
  if (!is.null(mpl)) {
    add(wald("MPL", coef(mpl), sqrt(diag(vcov(mpl)))))
    ci_prof <- NULL
    if (has_profile)
      try_add({
        ci_prof <- suppressWarnings(confint(mpl, method = "profile", level = level))
        row("MPL", "profile", c("x", "lag")[seq_along(coef(mpl))], coef(mpl),
            ci_prof[, 1], ci_prof[, 2])
      })
    t0 <- proc.time()[["elapsed"]]
    bc <- tryCatch(suppressWarnings(
      bias_correct(mpl, R = boot_R, seed = seed, vcov = "model", progress = FALSE)),
      error = function(e) NULL)
    t_boot <- proc.time()[["elapsed"]] - t0
    if (!is.null(bc)) {
      cr <- bc$correction
      k <- length(coef(bc))
      ## the one-step correction is the iteration's first step
      one <- if (nrow(cr$history) > 1) cr$history[2, seq_len(k)]
             else coef(bc)
      add(wald("MPL-boot1", one, sqrt(diag(vcov(mpl))) * sqrt(1 + 1 / boot_R)))
      cf <- coef(bc)
      add(wald("MPL-boot", cf, sqrt(diag(vcov(bc))), "Wald"))
      Gi <- solve(cr$jacobian)
      add(wald("MPL-boot", cf,
               sqrt(diag(Gi %*% cr$vcov_bootstrap %*% t(Gi)) * (1 + 1 / boot_R)),
               "Wald-boot"))
      add(wald("MPL-boot", cf, sqrt(diag(vcov(mpl)) * (1 + 1 / boot_R)),
               "Wald-noG"))
      ## basic bootstrap interval: the spread of the refits about their mean
      ## at the solution, reflected about the corrected estimate
      rp <- cr$replicates[complete.cases(cr$replicates), , drop = FALSE]
      m <- colMeans(rp)
      q <- apply(rp, 2, quantile, c((1 - level) / 2, 1 - (1 - level) / 2))
      ## the modified-likelihood-ratio interval moved by the correction, as
      ## confint(bc, method = "profile") gives it
      if (!is.null(ci_prof))
        add(row("MPL-boot", "profile", c("x", "lag")[seq_len(k)], cf,
                ci_prof[, 1] + cf - coef(mpl), ci_prof[, 2] + cf - coef(mpl)))
      add(row("MPL-boot", "basic", c("x", "lag")[seq_len(k)], cf,
              cf - (q[2, ] - m), cf - (q[1, ] - m)))
      add(row("MPL-boot", "info", c("iterations", "converged", "seconds")[1:3],
              c(cr$iterations, isTRUE(cr$converged), t_boot)))
    }
  }
  if (have_bife)
    try_add({
      fm <- if (cell$dynamic) y ~ x + ylag | id else y ~ x | id
      dd <- if (cell$dynamic) d[d$time > 0, ] else d
      b <- suppressWarnings(bife::bife(fm, data = dd, model = cell$model))
      bcb <- suppressWarnings(bife::bias_corr(b, L = if (cell$dynamic) 1L else 0L))
      wald("bife", coef(bcb), sqrt(diag(vcov(bcb))))
    })
  if (have_cquad && cell$model == "logit")
    try_add({
      sink_file <- tempfile(); sink(sink_file)
      o <- tryCatch(if (cell$dynamic) cquad::cquad_pseudo(d$id, d$y, as.matrix(d$x))
                    else cquad::cquad_basic(d$id, d$y, as.matrix(d$x)),
                    finally = { sink(); unlink(sink_file) })
      wald(if (cell$dynamic) "cquad-pseudo" else "cquad-CML", o$coefficients, o$se)
    })
  res <- do.call(rbind, out)
  cbind(cell = cell$name, model = cell$model, dynamic = cell$dynamic, T = cell$T,
        gamma = cell$gamma, rep = seed, res)
}

## ---- the cells -------------------------------------------------------------

cells <- list()
add_cell <- function(model, dynamic, T, gamma) {
  name <- sprintf("%s-%s-T%d%s", if (dynamic) "dyn" else "stat", model, T,
                  if (dynamic) sprintf("-g%s", gamma) else "")
  cells[[name]] <<- list(name = name, id = length(cells) + 1L, model = model,
                         dynamic = dynamic, T = T, gamma = gamma)
}
## the cells of the goals first (the seeds follow the order of this list)
for (T in c(4, 3, 6, 8))
  for (model in c("logit", "probit"))
    for (g in c(0.25, 0.5, 1))
      add_cell(model, TRUE, T, g)
for (T in c(2, 4))
  for (model in c("logit", "probit"))
    add_cell(model, FALSE, T, 0)
run_order <- order(ifelse(grepl("^dyn-.*-T4-", names(cells)), 1,
                          ifelse(grepl("^stat", names(cells)), 2, 3)),
                   seq_along(cells))
cells <- cells[run_order]
if (nzchar(cell_filter))
  cells <- cells[grepl(cell_filter, names(cells))]

## ---- the summary -------------------------------------------------------------

truth_of <- function(param, gamma) ifelse(param == "x", 1, gamma)

summarise <- function(raw) {
  raw <- raw[raw$interval != "info", ]
  raw$truth <- truth_of(raw$param, raw$gamma)
  key <- interaction(raw$cell, raw$estimator, raw$interval, raw$param, drop = TRUE)
  do.call(rbind, lapply(split(raw, key), function(s) {
    e <- s$est - s$truth
    e <- e[is.finite(e)]
    n <- length(e)
    cov <- s$lo <= s$truth & s$truth <= s$hi
    cov <- cov[!is.na(cov)]
    mse <- mean(e^2)
    data.frame(cell = s$cell[1], model = s$model[1], dynamic = s$dynamic[1],
               T = s$T[1], gamma = s$gamma[1], estimator = s$estimator[1],
               interval = s$interval[1], param = s$param[1], n = n,
               bias = mean(e), bias_se = sd(e) / sqrt(n),
               rmse = sqrt(mse), rmse_se = sd(e^2) / sqrt(n) / (2 * sqrt(mse)),
               median_bias = median(e),
               coverage = if (length(cov)) mean(cov) else NA,
               coverage_se = if (length(cov)) sqrt(mean(cov) * (1 - mean(cov)) / length(cov)) else NA,
               width = median(s$hi - s$lo, na.rm = TRUE))
  }))
}

fmt <- function(x, d = 3) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))

write_report <- function(raw, elapsed) {
  sm <- summarise(raw)
  sm <- sm[order(sm$dynamic, sm$model, sm$T, sm$gamma, sm$param, sm$estimator,
                 sm$interval, decreasing = FALSE), ]
  write.csv(sm, file.path(out_dir, "study.csv"), row.names = FALSE)
  info <- raw[raw$interval == "info", ]
  L <- c("# Bias correction of the modified profile likelihood: simulation study", "",
         sprintf("N = %d units, %d replications per cell (fewer in a cell where a fit failed: column n), %d bootstrap replications in each correction, %d processes; %.0f minutes.",
                 N, reps, boot_R, cores, elapsed / 60),
         "x ~ N(0, pi^2/3) (logit) or N(0, 1) (probit), alpha_i = mean of the unit's first four x, beta = 1; dynamic panels: initial response from the model at t = 0 without a lag, then T periods with lag coefficient gamma. Bias and RMSE with their Monte Carlo standard errors in parentheses; coverage of the 95% interval, its Monte Carlo standard error, and the median width.",
         "",
         "Estimators: ML and MPL (fepanel); MPL-boot1, the one-step bootstrap correction of the MPL (Wald interval with the MPL variance times 1 + 1/R); MPL-boot, the iterated bootstrap correction (bias_correct(); intervals: Wald with the delta-method variance G^-1 V G^-T (1 + 1/R), V the MPL variance and G = dm/dtheta from differences of the refits (vcov = \"model\"); Wald-boot the same with V the variance of the refits (the default, vcov = \"bootstrap\"); Wald-noG with V (1 + 1/R) alone; profile, the modified-likelihood-ratio interval of the MPL moved by the correction (confint(method = \"profile\") of the corrected fit); basic = the refits' spread reflected about the corrected estimate); MPL profile: modified-likelihood-ratio interval; bife: bife::bias_corr (L = 1 in dynamic panels); cquad-pseudo: cquad::cquad_pseudo (dynamic logit); cquad-CML: conditional logit (cquad::cquad_basic, static logit); ML-boot (static cells): the iterated correction of the ML estimate.",
         "")
  if (nrow(info)) {
    it <- info[info$param == "iterations", ]
    cv <- info[info$param == "converged", ]
    sec <- info[info$param == "seconds", ]
    nc <- table(cv$cell[cv$est == 0])
    L <- c(L, sprintf("Iterated correction of the MPL: median %.0f iterations (max %.0f), %.1f%% converged (%s), median %.2f s per correction (one process, one thread).",
                      median(it$est), max(it$est), 100 * mean(cv$est),
                      if (length(nc)) paste("not converged:", paste(sprintf("%s %d", names(nc), nc), collapse = ", "))
                      else "all", median(sec$est)), "")
  }
  ## goals at T = 4 and T = 2
  goal <- function(cellp, param, bias_max, cov_min, est = "MPL-boot") {
    s <- sm[grepl(cellp, sm$cell) & sm$param == param & sm$estimator == est &
              sm$interval == "Wald-boot", ]
    if (!nrow(s)) return(NULL)
    sprintf("| %s | %s | %s | %s (%s) | %s | %s (%s) | %s |", s$cell, param, est, fmt(s$bias),
            fmt(s$bias_se), if (is.na(bias_max)) "" else
              ifelse(abs(s$bias) <= bias_max, "met", "not met"),
            fmt(s$coverage), fmt(s$coverage_se),
            if (is.na(cov_min)) "" else ifelse(s$coverage >= cov_min, "met", "not met"))
  }
  L <- c(L, "## Goals (iterated correction of the MPL; Wald interval with its default variance, Wald-boot)", "",
         "| cell | coefficient | estimator | bias (MC se) | bias goal | coverage (MC se) | coverage goal |",
         "|---|---|---|---|---|---|---|",
         goal("^dyn-.*-T4-", "lag", 0.05, 0.90), goal("^dyn-.*-T4-", "x", 0.03, 0.92),
         goal("^stat-logit-T2$", "x", 0.05, NA),
         goal("^stat-logit-T2$", "x", 0.05, NA, "ML-boot"), "")
  ## the best estimator of each cell and coefficient
  pt <- sm[!duplicated(sm[c("cell", "estimator", "param")]), ]
  best <- do.call(rbind, lapply(split(pt, interaction(pt$cell, pt$param, drop = TRUE)),
                                function(s) data.frame(cell = s$cell[1], param = s$param[1],
                                                       by_bias = s$estimator[which.min(abs(s$bias))],
                                                       by_rmse = s$estimator[which.min(s$rmse)])))
  cvb <- sm[!is.na(sm$coverage), ]
  cvb$miss <- abs(cvb$coverage - level)
  bestc <- do.call(rbind, lapply(split(cvb, interaction(cvb$cell, cvb$param, drop = TRUE)),
                                 function(s) data.frame(cell = s$cell[1], param = s$param[1],
                                                        by_coverage = paste(s$estimator[which.min(s$miss)],
                                                                            s$interval[which.min(s$miss)]))))
  best <- merge(best, bestc)
  L <- c(L, "## Best estimator in each cell", "",
         "Smallest absolute bias, smallest RMSE, and the interval with coverage nearest 95%.", "",
         "| cell | coefficient | bias | RMSE | coverage |", "|---|---|---|---|---|",
         sprintf("| %s | %s | %s | %s | %s |", best$cell, best$param, best$by_bias,
                 best$by_rmse, best$by_coverage), "")
  ## the intervals side by side
  iv <- sm[!is.na(sm$coverage) & sm$estimator %in% c("MPL", "MPL-boot", "bife", "cquad-pseudo", "cquad-CML", "ML-boot"), ]
  iv$what <- paste(iv$estimator, iv$interval)
  whats <- unique(iv$what[order(iv$estimator, iv$interval)])
  cellp <- unique(iv[c("cell", "param")])
  tab <- vapply(whats, function(w) vapply(seq_len(nrow(cellp)), function(i) {
    r <- iv[iv$what == w & iv$cell == cellp$cell[i] & iv$param == cellp$param[i], ]
    if (nrow(r)) sprintf("%s (%s)", fmt(r$coverage, 2), fmt(r$width, 2)) else ""
  }, ""), character(nrow(cellp)))
  tab <- matrix(tab, nrow(cellp))
  L <- c(L, "## Coverage of the 95% intervals (median width)", "",
         paste0("| cell | coefficient | ", paste(whats, collapse = " | "), " |"),
         paste0("|---|---|", paste(rep("---", length(whats)), collapse = "|"), "|"),
         sprintf("| %s | %s | %s |", cellp$cell, cellp$param,
                 apply(tab, 1, paste, collapse = " | ")), "")
  L <- c(L, "## All cells", "",
         "| cell | coefficient | estimator | interval | n | bias (se) | RMSE (se) | coverage (se) | width |",
         "|---|---|---|---|---|---|---|---|---|",
         sprintf("| %s | %s | %s | %s | %d | %s (%s) | %s (%s) | %s (%s) | %s |", sm$cell,
                 sm$param, sm$estimator, sm$interval, sm$n, fmt(sm$bias), fmt(sm$bias_se),
                 fmt(sm$rmse), fmt(sm$rmse_se), fmt(sm$coverage), fmt(sm$coverage_se),
                 fmt(sm$width)))
  ## the discussion of the results, kept beside them
  notes <- file.path(out_dir, "study-notes.md")
  if (file.exists(notes))
    L <- c(L[1:8], "", readLines(notes), "", L[-(1:8)])
  writeLines(L, file.path(out_dir, "study.md"))
  plot_study(sm)
  invisible(sm)
}

## The lag coefficient of the dynamic cells: bias and coverage against T,
## one panel per model and gamma (ML's bias, about -1.5, is off the scale).
plot_study <- function(sm) {
  ## each estimator with its default interval
  s <- sm[sm$dynamic & sm$param == "lag" &
            sm$interval == ifelse(sm$estimator == "MPL-boot", "Wald-boot", "Wald"), ]
  if (!nrow(s)) return(invisible())
  ests <- c("ML", "MPL", "MPL-boot1", "MPL-boot", "bife", "cquad-pseudo")
  cols <- c("grey50", "red", "orange", "black", "blue", "darkgreen")
  png(file.path(out_dir, "study.png"), width = 1400, height = 900, res = 110)
  on.exit(dev.off())
  groups <- unique(s[c("model", "gamma")])
  groups <- groups[order(groups$model, groups$gamma), ]
  par(mfrow = c(2, nrow(groups)), mar = c(4, 4, 2.5, 0.5))
  for (what in c("bias", "coverage"))
    for (g in seq_len(nrow(groups))) {
      sg <- s[s$model == groups$model[g] & s$gamma == groups$gamma[g], ]
      yl <- if (what == "bias") c(-0.6, 0.4) else c(0, 1)
      plot(NA, xlim = range(s$T), ylim = yl, xlab = "T", ylab = paste(what, "of lag coefficient"),
           main = sprintf("%s, gamma = %s", groups$model[g], groups$gamma[g]))
      abline(h = if (what == "bias") c(-0.05, 0, 0.05) else c(0.9, 0.95), lty = c(3, 1, 3)[seq_len(if (what == "bias") 3 else 2)],
             col = "grey70")
      for (e in seq_along(ests)) {
        se <- sg[sg$estimator == ests[e], ]
        se <- se[order(se$T), ]
        if (nrow(se)) lines(se$T, se[[what]], type = "b", pch = 19, col = cols[e], lwd = 2)
      }
      if (g == 1 && what == "bias")
        legend("bottomright", ests, col = cols, lwd = 2, bty = "n", cex = 0.8)
    }
}

## ---- run ---------------------------------------------------------------------

## BENCH_REPORT_ONLY=1: the report again from the raw results
raw_gz <- paste0(raw_file, ".gz")
if (nzchar(Sys.getenv("BENCH_REPORT_ONLY"))) {
  raw_all <- read.csv(if (file.exists(raw_file)) raw_file else raw_gz,
                      stringsAsFactors = FALSE)
  write_report(raw_all, env_num("BENCH_ELAPSED", NA))
  quit(save = "no")
}
t_start <- proc.time()[["elapsed"]]
raw_all <- if (file.exists(raw_file) && nzchar(Sys.getenv("BENCH_RESUME")))
  read.csv(raw_file, stringsAsFactors = FALSE) else NULL
if (is.null(raw_all) && file.exists(raw_file)) invisible(file.remove(raw_file))
for (cell in cells) {
  if (!is.null(raw_all) && cell$name %in% raw_all$cell) next
  t0 <- proc.time()[["elapsed"]]
  res <- mclapply(seq_len(reps), function(r) {
    tryCatch(one_rep(cell, 1000L * r + cell$id),
             error = function(e) NULL)
  }, mc.cores = cores, mc.preschedule = FALSE)
  res <- do.call(rbind, res[!vapply(res, is.null, NA)])
  write.table(res, raw_file, sep = ",", row.names = FALSE,
              col.names = !file.exists(raw_file), append = file.exists(raw_file))
  raw_all <- rbind(raw_all, res)
  sm <- write_report(raw_all, proc.time()[["elapsed"]] - t_start)
  cat(sprintf("%s: %.0f s\n", cell$name, proc.time()[["elapsed"]] - t0))
  s <- sm[sm$cell == cell$name & sm$interval == "Wald", ]
  print(s[c("estimator", "param", "n", "bias", "rmse", "coverage")], row.names = FALSE)
}
## the raw results, compressed, for the repository
raw_all[c("est", "lo", "hi")] <- lapply(raw_all[c("est", "lo", "hi")], signif, 7)
con <- gzfile(raw_gz, "w")
write.csv(raw_all, con, row.names = FALSE)
close(con)
invisible(file.remove(raw_file))
cat("done\n")
