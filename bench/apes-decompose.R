## Where the bias of the partial effect of x over the units used comes from.
## The APE of a continuous x is beta times m, the average of f(eta) over the
## units used, so its relative error splits into the coefficient's and m's:
##   APE_hat / APE = (beta_hat / beta) (m_hat / m).
## For each estimator of the effects this study reports the two parts, and the
## effects at the fit's coefficients against those at bias_correct()'s.
##
##   R_LIBS=.lib Rscript bench/apes-decompose.R
##
## BENCH_REPS replications per cell (default 100), BENCH_CORES processes
## (default 3), BENCH_CELLS a regular expression on the cell names.
## Design: bench/designs.R (N = 500, gamma = 0.5 in dynamic panels, unit
## effects normal, skewed or two-point and correlated with x).
## Writes bench/results/apes-decompose.{csv,md}.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "designs.R"))
use_package_lib()
suppressPackageStartupMessages({
    library(brevanto)
    library(parallel)
})
reps <- as.integer(env_num("BENCH_REPS", 100))
cores <- as.integer(env_num("BENCH_CORES", 3))
only <- Sys.getenv("BENCH_CELLS", "")
N <- 500L
g0 <- 0.5

cells <- expand.grid(dist = c("normal", "skewed", "twopoint"), T = c(4L, 8L),
                     dynamic = c(FALSE, TRUE), model = c("logit", "probit"),
                     stringsAsFactors = FALSE)
cells$name <- sprintf("%s-%s-T%d-%s", ifelse(cells$dynamic, "dynamic", "static"),
                      cells$model, cells$T, cells$dist)
if (nzchar(only))
    cells <- cells[grepl(only, cells$name), ]

one_rep <- function(cell, seed) {
    set.seed(seed)
    dyn <- cell$dynamic
    d <- design_panel(N, cell$model, cell$T, if (dyn) g0 else 0, cell$dist, dynamic = dyn)
    a <- attr(d, "alpha")
    F <- if (cell$model == "logit") plogis else pnorm
    f <- if (cell$model == "logit") dlogis else dnorm
    m <- d[if (dyn) d$time > 0 else TRUE, ]
    used <- ave(m$y, m$id, FUN = function(v) length(unique(v)) > 1) > 0
    e0 <- a[m$id] + m$x
    lag <- if (dyn) m$ylag else 0
    truth <- c(x = mean(f(e0 + g0 * lag)[used]),
               lag = if (dyn) mean((F(e0 + g0) - F(e0))[used]) else NA)
    fit <- tryCatch(suppressMessages(suppressWarnings(
        fepanel(y ~ x | id, data = d, model = cell$model, dynamic = dyn, time = "time"))),
        error = function(e) NULL)
    if (is.null(fit)) return(NULL)
    bc <- tryCatch(suppressMessages(suppressWarnings(bias_correct(fit))), error = function(e) NULL)
    out <- list()
    add <- function(label, f0, effects) {
        r <- tryCatch(suppressMessages(suppressWarnings(
            apes(f0, effects = effects, sample = "estimation", progress = FALSE))),
            error = function(e) NULL)
        if (is.null(r)) return()
        est <- coef(r); se <- sqrt(diag(vcov(r)))
        lagname <- grep("^lag", names(est), value = TRUE)
        out[[length(out) + 1L]] <<- data.frame(
            cell = cell$name, seed = seed, estimator = label,
            beta = unname(coef(f0)["x"]), ape_x = unname(est["x"]), se_x = unname(se["x"]),
            truth_x = unname(truth["x"]),
            ape_lag = if (length(lagname)) unname(est[lagname]) else NA,
            se_lag = if (length(lagname)) unname(se[lagname]) else NA,
            truth_lag = unname(truth["lag"]))
    }
    add("posterior at fit", fit, "posterior")
    add("penalised at fit", fit, "penalised")
    if (!is.null(bc)) add("posterior at bias_correct()", bc, "posterior")
    do.call(rbind, out)
}

dir.create(file.path("bench", "results"), showWarnings = FALSE)
csv <- file.path("bench", "results", "apes-decompose.csv")
t0 <- Sys.time()
if (nrow(cells)) {
    res <- lapply(seq_len(nrow(cells)), function(ci) {
        cell <- cells[ci, ]
        seeds <- 1e5 * ci + seq_len(reps)
        r <- mclapply(seeds, function(s) tryCatch(one_rep(cell, s), error = function(e) NULL),
                      mc.cores = cores, mc.preschedule = FALSE)
        r <- do.call(rbind, r[vapply(r, is.data.frame, TRUE)])
        cat(sprintf("%-26s %4d replications\n", cell$name, length(unique(r$seed))))
        r
    })
    write.csv(do.call(rbind, res), csv, row.names = FALSE)
}
D <- read.csv(csv, stringsAsFactors = FALSE)
mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))

## per cell and estimator: the coefficient's bias, m's bias and the APE's,
## in % of the truth, with Monte Carlo standard errors; coverage and sd/se
S <- do.call(rbind, lapply(split(D, D[c("cell", "estimator")], drop = TRUE), function(g) {
    R <- nrow(g)
    rb <- g$beta - 1
    rm <- (g$ape_x / g$beta) / g$truth_x - 1
    ra <- g$ape_x / g$truth_x - 1
    e <- g$ape_x - g$truth_x
    el <- g$ape_lag - g$truth_lag
    data.frame(cell = g$cell[1], estimator = g$estimator[1], reps = R,
               beta = 100 * mean(rb), m = 100 * mean(rm),
               ape = 100 * mean(ra), ape_mcse = 100 * sd(ra) / sqrt(R),
               cover = 100 * mean(abs(e) <= qnorm(0.975) * g$se_x),
               sd_se = sd(e) / mean(g$se_x),
               lag = if (all(is.na(el))) NA else 100 * mean(el) / mean(g$truth_lag),
               lag_mcse = if (all(is.na(el))) NA else 100 * sd(el) / sqrt(R) / mean(g$truth_lag),
               lag_cover = if (all(is.na(el))) NA else 100 * mean(abs(el) <= qnorm(0.975) * g$se_lag))
}))
S <- S[order(S$cell, S$estimator), ]
f1 <- function(x, k = 1) ifelse(is.na(x), "", formatC(x, format = "f", digits = k))
lines <- c("# The partial effect of x over the units used: the coefficient's bias and the effects'",
    "",
    sprintf("bench/apes-decompose.R: %d replications per cell, N = %d, the designs of bench/designs.R (gamma = %g in dynamic panels); %.1f minutes.",
            max(S$reps), N, g0, mins),
    "Columns: `beta`, the bias of the fit's (or the corrected fit's) x coefficient, in %; `m`, the bias of the APE over the coefficient (the average of f(eta) over the units used) against the truth's; `APE`, the APE's bias (MCSE); coverage of the 95% Wald interval and sd/se for x; the lag's effect (dynamic panels): bias % (MCSE) and coverage. Goal: x within 2% at T = 4 and 1% at T = 8 (the lag 5% and 2%), coverage 93-97%, sd/se 0.9-1.1.",
    "",
    "| cell | estimator | beta % | m % | APE % (MCSE) | cover % | sd/se | lag % (MCSE) | lag cover % |",
    "|---|---|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %s | %s | %s (%s) | %s | %s | %s | %s |", S$cell, S$estimator,
            f1(S$beta, 2), f1(S$m, 2), f1(S$ape, 2), f1(S$ape_mcse, 2), f1(S$cover),
            f1(S$sd_se, 2), ifelse(is.na(S$lag), "", paste0(f1(S$lag, 2), " (", f1(S$lag_mcse, 2), ")")),
            f1(S$lag_cover)))
writeLines(lines, file.path("bench", "results", "apes-decompose.md"))
cat(lines, sep = "\n")
