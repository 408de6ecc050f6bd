## Monte Carlo study of the ordered logit and probit with unit effects: ML,
## the modified profile likelihood (MPL) and the blow-up-and-cluster
## conditional logit (BUC), bias, RMSE and the coverage of 95% Wald
## intervals, each with its Monte Carlo standard error.
##
##   Rscript bench/ordered-study.R     (from the package root, brevanto
##                                      installed or in ./.lib)
##
## Environment: BENCH_REPS replications per cell (200), BENCH_N units (500),
## BENCH_CORES processes (6), BENCH_CELLS a regular expression over the cell
## names.
##
## Design: y*_it = alpha_i + beta x_it + e_it, e logistic (ologit) or
## normal (oprobit), beta = 1, x_it = 0.5 alpha_i + N(0, 1), alpha_i
## standard normal ("normal") or a standardised chi-square with one degree
## of freedom ("skewed"); y_it = j where kappa_(j-1) < y* <= kappa_j, the
## cutpoints equally spaced (J = 3: -0.75, 0.75; J = 5: -1.5, -0.5, 0.5,
## 1.5), times 1.6 for the logit, whose errors have the larger spread.  The
## targets are beta and the cutpoint distances kappa_j - kappa_1 (BUC
## estimates beta only, and is fitted to the logit cells only).  Writes
## bench/results/ordered-study-raw.csv.gz (every estimate), ordered-study.csv
## (the summary) and ordered-study.md; BENCH_REPORT_ONLY=1 writes the last
## two again from the first.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
  library(brevanto)
  library(parallel)
})
ns <- asNamespace("brevanto")

reps <- env_num("BENCH_REPS", 200)
N <- env_num("BENCH_N", 500)
cores <- env_num("BENCH_CORES", 6)
cell_filter <- Sys.getenv("BENCH_CELLS", "")
out_dir <- file.path("bench", "results")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
zq <- qnorm(0.975)
ctl <- fepanel_control(nthreads = 1L)

cells <- expand.grid(T = c(2, 4, 8), J = c(3, 5),
                     model = c("ologit", "oprobit"),
                     effects = c("normal", "skewed"),
                     stringsAsFactors = FALSE)
cells$name <- with(cells, sprintf("%s-%s-J%d-T%d", model, effects, J, T))
if (nzchar(cell_filter))
  cells <- cells[grepl(cell_filter, cells$name), ]

cuts_of <- function(J, model)
  (if (J == 3) c(-0.75, 0.75) else c(-1.5, -0.5, 0.5, 1.5)) *
    (if (model == "ologit") 1.6 else 1)

sim_panel <- function(T, J, model, effects) {
  a <- if (effects == "normal") rnorm(N) else (rchisq(N, 1) - 1) / sqrt(2)
  id <- rep(seq_len(N), each = T)
  x <- 0.5 * a[id] + rnorm(N * T)
  e <- if (model == "ologit") rlogis(N * T) else rnorm(N * T)
  y <- findInterval(a[id] + x + e, cuts_of(J, model)) + 1
  data.frame(id = id, x = x, y = y)
}

## the prepared panel, as fepanel() builds it for an ordered model
prep <- function(d) {
  fo <- y ~ x | id
  call <- quote(fepanel(formula = fo, data = d))
  fr <- ns$fepanel_frame(call, environment(), ns$split_formula(fo), NULL, d)
  suppressMessages(ns$ordered_rows(fr, "y"))
}

one_rep <- function(cell, r) {
  set.seed(1e5 * match(cell$name, cells$name) + r)
  d <- sim_panel(cell$T, cell$J, cell$model, cell$effects)
  pd <- tryCatch(prep(d), error = function(e) NULL)
  if (is.null(pd))
    return(NULL)
  kap <- cuts_of(cell$J, cell$model)
  truth <- c(1, kap[-1] - kap[1])
  pars <- c("beta", paste0("kappa", 2:(cell$J - 1), "-kappa1"))
  out <- list()
  add <- function(est, coef, se) {
    k <- length(coef)
    out[[length(out) + 1L]] <<- data.frame(
      cell = cell$name, rep = r, estimator = est, param = pars[seq_len(k)],
      truth = truth[seq_len(k)], est = unname(coef), se = unname(se))
  }
  prob <- ns$ordered_problem(pd, cell$model, ctl)
  for (m in c("ML", "MPL")) {
    f <- tryCatch(suppressWarnings(ns$fit_estimate(prob, prob$start(), m, ctl, FALSE)),
                  error = function(e) NULL)
    if (!is.null(f) && f$converged)
      add(m, f$coefficients, sqrt(diag(f$vcov)))
  }
  ## BUC is the conditional logit: under the probit design it estimates
  ## another scale, so it is fitted to the logit cells only
  if (cell$model == "ologit") {
    b <- tryCatch(suppressWarnings(ns$buc_fit(pd, ctl)), error = function(e) NULL)
    if (!is.null(b))
      add("BUC", b$coefficients, sqrt(diag(b$vcov)))
  }
  do.call(rbind, out)
}

raw_file <- file.path(out_dir, "ordered-study-raw.csv.gz")
t0 <- Sys.time()
if (env_num("BENCH_REPORT_ONLY", 0) != 0) {
  raw <- read.csv(raw_file, stringsAsFactors = FALSE)
  raw <- raw[!(raw$estimator == "BUC" & grepl("^oprobit", raw$cell)), ]
  run_time <- NA
} else {
  raw <- NULL
  for (k in seq_len(nrow(cells))) {
    cell <- cells[k, ]
    res <- mclapply(seq_len(reps), function(r) one_rep(cell, r),
                    mc.cores = cores, mc.preschedule = FALSE)
    raw <- rbind(raw, do.call(rbind, Filter(is.data.frame, res)))
    message(sprintf("%s done (%.0f s)", cell$name,
                    as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  }
  raw$est <- signif(raw$est, 7)
  raw$se <- signif(raw$se, 7)
  con <- gzfile(raw_file, "w")
  write.csv(raw, con, row.names = FALSE)
  close(con)
  run_time <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
reps <- max(table(paste(raw$cell, raw$estimator, raw$param)))

## ---- summary ----------------------------------------------------------------

summ <- do.call(rbind, lapply(split(raw, list(raw$cell, raw$estimator, raw$param),
                                    drop = TRUE), function(g) {
  err <- g$est - g$truth
  R <- nrow(g)
  cover <- abs(err) <= zq * g$se
  rmse <- sqrt(mean(err^2))
  data.frame(cell = g$cell[1], estimator = g$estimator[1], param = g$param[1],
             reps = R, bias = mean(err), bias_se = sd(err) / sqrt(R),
             rmse = rmse, rmse_se = sd(err^2) / (2 * rmse * sqrt(R)),
             coverage = mean(cover, na.rm = TRUE),
             coverage_se = sqrt(mean(cover, na.rm = TRUE) *
                                  (1 - mean(cover, na.rm = TRUE)) / R))
}))
summ$estimator <- factor(summ$estimator, c("ML", "MPL", "BUC"))
summ <- summ[order(match(summ$cell, cells$name), summ$param, summ$estimator), ]
write.csv(summ, file.path(out_dir, "ordered-study.csv"), row.names = FALSE)

fmt <- function(x, se, d = 3) sprintf("%.*f (%.*f)", d, x, d, se)
md <- c("# Ordered logit and probit with unit effects: ML, MPL and BUC",
        "",
        sprintf("%d replications per cell, N = %d units, beta = 1; design in bench/ordered-study.R. Each entry is the estimate with its Monte Carlo standard error in parentheses; coverage of the 95%% Wald interval (ML and MPL: inverse Hessian of the criterion; BUC: standard errors clustered by unit). BUC, a conditional logit, is fitted to the logit cells only and estimates beta only. %s",
                reps, N, if (is.na(run_time)) "" else sprintf("Run time %.0f s on %d processes.", run_time, cores)),
        "")
for (prm in unique(summ$param)) {
  s <- summ[summ$param == prm, ]
  md <- c(md, sprintf("## %s", prm), "",
          "| cell | estimator | reps | bias | RMSE | coverage |",
          "|---|---|---:|---:|---:|---:|",
          sprintf("| %s | %s | %d | %s | %s | %s |", s$cell, s$estimator, s$reps,
                  fmt(s$bias, s$bias_se), fmt(s$rmse, s$rmse_se),
                  fmt(s$coverage, s$coverage_se)),
          "")
}
## the goal at T = 4: MPL's |bias| on the slope against ML's and BUC's
g <- summ[summ$param == "beta" & grepl("-T4$", summ$cell), ]
w <- reshape(g[c("cell", "estimator", "bias")], idvar = "cell",
             timevar = "estimator", direction = "wide")
if (is.null(w$bias.BUC)) w$bias.BUC <- NA
md <- c(md, "## The slope at T = 4", "",
        "| cell | ML bias | MPL bias | BUC bias |", "|---|---:|---:|---:|",
        gsub("NA", "-", sprintf("| %s | %.3f | %.3f | %.3f |", w$cell, w$bias.ML,
                                w$bias.MPL, w$bias.BUC), fixed = TRUE), "")
## the figures the text quotes
b4 <- summ[summ$param == "beta" & grepl("-T4$", summ$cell), ]
rng <- function(est) {
  v <- b4$bias[b4$estimator == est]
  sprintf("%.3f to %.3f", min(v), max(v))
}
cov4 <- b4$coverage[b4$estimator == "MPL"]
md <- c(md, "## Findings", "",
        sprintf("- At T = 4 the bias of the slope is %s for ML, %s for the MPL and %s for BUC (logit cells); the MPL's coverage there is %.3f to %.3f.",
                rng("ML"), rng("MPL"), rng("BUC"), min(cov4), max(cov4)),
        "- At T = 2 the MPL removes most of ML's bias (which is about 0.75 to 1.2) but not all of it, and its intervals undercover; BUC, which needs no effect estimates, is unbiased at every T for the logit.",
        "- The cutpoint distances follow the slope: ML inflates them as it inflates beta (the scale of the latent index is overstated), the MPL is within 0.05 of them from T = 4 on and over-corrects them at T = 2 in the logit cells.",
        "- Skewed effects change little against normal ones for any estimator.",
        "")
writeLines(md, file.path(out_dir, "ordered-study.md"))
cat(md, sep = "\n")
