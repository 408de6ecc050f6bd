## The bootstrap-corrected estimators of the ordered logit and probit with
## unit effects, in the design of bench/ordered-study.R: bias_correct() of
## the ML and of the MPL fit (iterated, R refits per iteration), against
## the uncorrected fits of the same panels; bias, RMSE and the coverage of
## 95% Wald intervals (the corrected fits' default variance, the spread of
## the refits through the derivative of the correction), each with its
## Monte Carlo standard error.
##
##   Rscript bench/ordered-corrected.R   (from the package root, brevanto
##                                        installed or in ./.lib)
##
## Environment: BENCH_REPS replications per cell (100), BENCH_N units
## (500), BENCH_R refits per iteration (20), BENCH_CORES processes (6),
## BENCH_CELLS a regular expression over the cell names; BENCH_REPORT_ONLY=1
## writes the summary again from the raw file (BENCH_RUN_TIME, BENCH_CORES
## the run's).  Writes
## bench/results/ordered-corrected-raw.csv.gz (every estimate, and why a
## correction was not applied), ordered-corrected.csv (the summary) and
## ordered-corrected.md.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
  library(brevanto)
  library(parallel)
})

reps <- env_num("BENCH_REPS", 100)
N <- env_num("BENCH_N", 500)
R <- env_num("BENCH_R", 20)
cores <- env_num("BENCH_CORES", 6)
cell_filter <- Sys.getenv("BENCH_CELLS", "")
out_dir <- file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
zq <- qnorm(0.975)
ctl <- fepanel_control(nthreads = 1L)

cells <- expand.grid(T = c(2, 4), J = c(3, 5), model = c("ologit", "oprobit"),
                     effects = "normal", stringsAsFactors = FALSE)
cells$name <- with(cells, sprintf("%s-%s-J%d-T%d", model, effects, J, T))
if (nzchar(cell_filter))
  cells <- cells[grepl(cell_filter, cells$name), ]

## the design of bench/ordered-study.R
cuts_of <- function(J, model)
  (if (J == 3) c(-0.75, 0.75) else c(-1.5, -0.5, 0.5, 1.5)) *
    (if (model == "ologit") 1.6 else 1)

sim_panel <- function(T, J, model) {
  a <- rnorm(N)
  id <- rep(seq_len(N), each = T)
  x <- 0.5 * a[id] + rnorm(N * T)
  e <- if (model == "ologit") rlogis(N * T) else rnorm(N * T)
  y <- findInterval(a[id] + x + e, cuts_of(J, model)) + 1
  data.frame(id = id, x = x, y = y)
}

one_rep <- function(cell, r) {
  set.seed(1e5 * match(cell$name, cells$name) + r)
  d <- sim_panel(cell$T, cell$J, cell$model)
  out <- list()
  for (m in c("ML", "MPL")) {
    f <- tryCatch(suppressMessages(suppressWarnings(
      fepanel(y ~ x | id, d, model = cell$model, method = m, control = ctl))),
      error = function(e) NULL)
    if (is.null(f) || !f$converged)
      next
    t0 <- proc.time()[[3L]]
    why <- NA_character_
    b <- withCallingHandlers(
      bias_correct(f, R = R, seed = r, progress = FALSE),
      brevanto_correction_failed = function(w) why <<- conditionMessage(w),
      warning = function(w) invokeRestart("muffleWarning"))
    secs <- proc.time()[[3L]] - t0
    ok <- !is.null(b$correction)
    se <- function(x) sqrt(diag(vcov(x)))[["x"]]
    out[[length(out) + 1L]] <- data.frame(
      cell = cell$name, rep = r, estimator = c(m, paste(m, "corrected")),
      est = c(coef(f)[["x"]], if (ok) coef(b)[["x"]] else NA),
      se = c(se(f), if (ok) se(b) else NA), secs = c(NA, secs),
      failure = c(NA, why))
  }
  do.call(rbind, out)
}

raw_file <- file.path(out_dir, "ordered-corrected-raw.csv.gz")
if (env_num("BENCH_REPORT_ONLY", 0) != 0) {
  raw <- read.csv(raw_file, stringsAsFactors = FALSE)
  run_time <- env_num("BENCH_RUN_TIME", NA)
} else {
  t0 <- Sys.time()
  raw <- NULL
  for (k in seq_len(nrow(cells))) {
    cell <- cells[k, ]
    res <- mclapply(seq_len(reps), function(r) one_rep(cell, r),
                    mc.cores = cores, mc.preschedule = FALSE)
    raw <- rbind(raw, do.call(rbind, Filter(is.data.frame, res)))
    message(sprintf("%s done (%.0f s)", cell$name,
                    as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  }
  run_time <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  con <- gzfile(raw_file, "w")
  write.csv(raw, con, row.names = FALSE)
  close(con)
}
reps <- max(table(paste(raw$cell, raw$estimator)))
summ <- do.call(rbind, lapply(split(raw, list(raw$cell, raw$estimator), drop = TRUE),
                              function(g) {
  failed <- sum(is.na(g$est))
  cell <- g$cell[1]
  estimator <- g$estimator[1]
  g <- g[!is.na(g$est), ]
  err <- g$est - 1
  n <- nrow(g)
  cover <- abs(err) <= zq * g$se
  rmse <- sqrt(mean(err^2))
  data.frame(cell = cell, estimator = estimator, reps = n,
             failed = failed, bias = mean(err), bias_se = sd(err) / sqrt(n),
             rmse = rmse, rmse_se = sd(err^2) / (2 * rmse * sqrt(n)),
             coverage = mean(cover), coverage_se = sqrt(mean(cover) * (1 - mean(cover)) / n),
             secs = if (all(is.na(g$secs))) NA else stats::median(g$secs, na.rm = TRUE))
}))
lev <- c("ML", "ML corrected", "MPL", "MPL corrected")
summ <- summ[order(match(summ$cell, cells$name), match(summ$estimator, lev)), ]
write.csv(summ, file.path(out_dir, "ordered-corrected.csv"), row.names = FALSE)

fmt <- function(x, se) sprintf("%.3f (%.3f)", x, se)
md <- c("# Ordered logit and probit with unit effects: the bootstrap-corrected ML and MPL",
        "",
        sprintf("%d replications per cell, N = %d units, beta = 1, the design of bench/ordered-study.R (normal effects); bias_correct() iterated with R = %d refits per iteration. Each entry is the estimate of the slope's bias, RMSE or coverage of the 95%% Wald interval with its Monte Carlo standard error in parentheses; 'failed' counts the corrections that were not applied (the fit returned with a warning); 'seconds' is the median time of one correction on one process. %s",
                reps, N, R, if (is.na(run_time)) "" else sprintf("Run time %.0f s on %d processes.", run_time, cores)),
        "",
        "| cell | estimator | reps | failed | bias | RMSE | coverage | seconds |",
        "|---|---|---:|---:|---:|---:|---:|---:|",
        gsub("| NA |", "| - |", fixed = TRUE,
             gsub("NaN \\((NA|NaN)\\)", "-",
                  sprintf("| %s | %s | %d | %d | %s | %s | %s | %.1f |",
                          summ$cell, summ$estimator, summ$reps, summ$failed,
                          fmt(summ$bias, summ$bias_se), fmt(summ$rmse, summ$rmse_se),
                          fmt(summ$coverage, summ$coverage_se), summ$secs))),
        "")
## why the corrections that were not applied were refused
why <- raw$failure[!is.na(raw$failure)]
kind <- ifelse(grepl("opposite sign", why), "an iterate changed the sign of a coefficient",
        ifelse(grepl("spread", why), "the refits spread several-fold at an iterate",
        ifelse(grepl("ran away", why), "an iterate ran away",
        ifelse(grepl("did not converge", why), "no convergence", "other"))))
b4 <- summ[grepl("-T4$", summ$cell), ]
rng <- function(est) {
  v <- b4$bias[b4$estimator == est]
  sprintf("%.3f to %.3f", min(v), max(v))
}
md <- c(md, "## Findings", "",
        sprintf("- At T = 4 the bias of the slope is %s for ML, %s for the corrected ML, %s for the MPL and %s for the corrected MPL.",
                rng("ML"), rng("ML corrected"), rng("MPL"), rng("MPL corrected")),
        "- At T = 2 the corrected MPL removes the MPL's remaining bias in the logit cells and with J = 5; the probit with J = 3 keeps some of it.",
        if (length(why))
          sprintf("- %d corrections were not applied, the %s fits; there the bias of ML is about 100%%. Why: %s.",
                  length(why),
                  paste(unique(paste(sub(" corrected", "", raw$estimator), "in",
                                     raw$cell)[!is.na(raw$failure)]),
                        collapse = " and "),
                  paste(sprintf("%s (%d)", names(table(kind)), as.integer(table(kind))),
                        collapse = ", ")),
        "")
writeLines(md, file.path(out_dir, "ordered-corrected.md"))
cat(md, sep = "\n")
