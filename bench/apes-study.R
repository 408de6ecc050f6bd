## Simulation study of the average partial effects: bias in % of the true
## APE and coverage of the 95% Wald interval, over the units the fit keeps
## and over all units, for static and dynamic logit and probit panels.
##
##   R_LIBS=.lib Rscript bench/apes-study.R
##
## BENCH_REPS replications per cell (default 250), BENCH_CORES processes
## (default 8), BENCH_CELLS a regular expression on the cell names to run
## some cells only.  Writes bench/results/apes-study.{csv,md,png}; the csv
## grows cell by cell, so a run that is stopped leaves its finished cells.
##
## Design: N = 500 units, beta = 1 on x ~ N(0, pi^2 / 3) (logit) or N(0, 1)
## (probit), the unit effect the mean of the unit's first four x (drawn
## even where T < 4), gamma = 0.5 on the lagged response of a dynamic panel
## whose initial response is drawn from the static model at period 0.
## The true APE is the average over the observations of the sample
## (kept units, or all units) of the effect at the true alpha_i, beta,
## gamma and the observed lags.

suppressPackageStartupMessages({
    library(brevanto)
    library(parallel)
})
ns <- asNamespace("brevanto")
has_bife <- requireNamespace("bife", quietly = TRUE)

reps <- as.integer(Sys.getenv("BENCH_REPS", "250"))
cores <- as.integer(Sys.getenv("BENCH_CORES", "8"))
only <- Sys.getenv("BENCH_CELLS", "")
out_dir <- file.path("bench", "results")
csv <- file.path(out_dir, "apes-study.csv")

N <- 500L
b0 <- 1
g0 <- 0.5

cells <- do.call(rbind, lapply(c("logit", "probit"), function(model)
    do.call(rbind, lapply(c(FALSE, TRUE), function(dynamic)
        data.frame(model = model, dynamic = dynamic, T = c(2L, 4L, 8L, 12L, 24L),
                   stringsAsFactors = FALSE)))))
cells$name <- sprintf("%s-%s-T%d", ifelse(cells$dynamic, "dynamic", "static"),
                      cells$model, cells$T)
if (nzchar(only))
    cells <- cells[grepl(only, cells$name), ]

simulate <- function(model, dynamic, T) {
    F <- if (model == "logit") plogis else pnorm
    sx <- if (model == "logit") pi / sqrt(3) else 1
    P <- max(T + dynamic, 4L)              # periods drawn
    x <- matrix(rnorm(N * P, sd = sx), N, byrow = TRUE)
    alpha <- rowMeans(x[, 1:4])
    if (dynamic) {
        y <- matrix(0, N, T + 1L)
        y[, 1] <- runif(N) < F(alpha + b0 * x[, 1])
        for (t in 2:(T + 1L))
            y[, t] <- runif(N) < F(alpha + b0 * x[, t] + g0 * y[, t - 1L])
        d <- data.frame(id = rep(seq_len(N), each = T + 1L),
                        time = rep(0:T, N), x = c(t(x[, 1:(T + 1L)])),
                        y = c(t(y)))
    } else {
        xs <- x[, 1:T, drop = FALSE]
        y <- matrix(runif(N * T) < F(alpha + b0 * xs), N)
        d <- data.frame(id = rep(seq_len(N), each = T), time = rep(1:T, N),
                        x = c(t(xs)), y = c(t(y)) + 0)
    }
    list(d = d, alpha = alpha)
}

## The stacked panel of every unit (the layout of fit$panel) and the truth.
all_units <- function(s, model, dynamic) {
    d <- s$d
    if (dynamic) {
        first <- d$time == 0
        y0 <- d$y[first]
        lag <- d$y[which(!first) - 1L]
        d <- d[!first, ]
        X <- cbind(x = d$x, `lag(y)` = lag)
    } else {
        y0 <- NULL
        X <- cbind(x = d$x)
    }
    T <- tabulate(d$id, N)
    yb <- tapply(d$y, d$id, mean)
    kept <- yb > 0 & yb < 1
    ep <- ns$effects_panel(model, dynamic, X, d$y, T, kept = unname(kept))
    F <- if (model == "logit") plogis else pnorm
    f <- if (model == "logit") dlogis else dnorm
    e0 <- s$alpha[d$id] + b0 * d$x
    truth <- if (dynamic)
                 cbind(x = b0 * f(e0 + g0 * lag), lag = F(e0 + g0) - F(e0))
             else cbind(x = b0 * f(e0))
    k <- kept[d$id]
    list(ep = ep, truth_kept = colMeans(truth[k, , drop = FALSE]),
         truth_all = colMeans(truth), share_kept = mean(kept))
}

one_rep <- function(cell, seed) {
    set.seed(seed)
    model <- cell$model; dynamic <- cell$dynamic
    s <- simulate(model, dynamic, cell$T)
    u <- all_units(s, model, dynamic)
    fm <- y ~ x | id
    fit <- tryCatch(suppressMessages(suppressWarnings(
        fepanel(fm, data = s$d, model = model, dynamic = dynamic, time = "time"))),
        error = function(e) NULL)
    ml <- tryCatch(suppressMessages(suppressWarnings(
        fepanel(fm, data = s$d, model = model, dynamic = dynamic, time = "time",
                method = "ML"))), error = function(e) NULL)
    if (is.null(fit) || is.null(ml))
        return(NULL)
    ep <- u$ep
    stopifnot(identical(as.integer(fit$panel$ids), which(ep$kept)))
    kinds <- if (dynamic) c("continuous", "lag") else "continuous"
    groups <- as.list(seq_along(kinds))
    effs <- if (dynamic) c("x", "lag") else "x"
    rows <- list()
    add <- function(estimator, target, r, truth) {
        if (is.null(r)) return()
        rows[[length(rows) + 1L]] <<- data.frame(
            cell = cell$name, model = model, dynamic = dynamic, T = cell$T,
            seed = seed, estimator = estimator, target = target, effect = effs,
            estimate = r$est, se = r$se, truth = unname(truth[effs]),
            share_kept = u$share_kept, stringsAsFactors = FALSE)
    }
    ours <- function(theta, V, effects, units, corrected = effects == "penalised") {
        r <- tryCatch(ns$ape_effects(ep, theta, V, kinds, groups, effects, units,
                                     corrected = corrected),
                      error = function(e) NULL)
        if (is.null(r)) return(NULL)
        list(est = r$estimate, se = sqrt(diag(r$vcov)))
    }
    tr <- list(kept = u$truth_kept, all = u$truth_all)
    names(tr$kept) <- names(tr$all) <- effs
    for (target in c("kept", "all")) {
        add("MPL-penalised", target,
            ours(fit$theta, fit$vcov, "penalised", target), tr[[target]])
        add("MPL-penalised-plugin", target,
            ours(fit$theta, fit$vcov, "penalised", target, FALSE), tr[[target]])
        add("MPL-profile", target,
            ours(fit$theta, fit$vcov, "profile", target), tr[[target]])
        add("ML-profile", target,
            ours(ml$theta, ml$vcov, "profile", target), tr[[target]])
    }
    if (has_bife) {
        b <- tryCatch({
            bd <- s$d
            if (dynamic) {
                bd$ylag <- c(NA, bd$y[-nrow(bd)])
                bd <- bd[bd$time > 0, ]
                bf <- bife::bife(y ~ x + ylag | id, data = bd, model = model)
            } else bf <- bife::bife(y ~ x | id, data = bd, model = model)
            bf <- bife::bias_corr(bf, L = if (dynamic) 1L else 0L)
            a <- bife::get_APEs(bf)
            list(est = unname(a$delta), se = unname(sqrt(diag(a$vcov))))
        }, error = function(e) NULL)
        if (!is.null(b)) {
            ## bife averages over all observations with the dropped units'
            ## effects at 0; over the kept units that is a rescaling
            Nall <- sum(ep$T)
            Nk <- sum(ep$T[ep$kept])
            add("bife-corrected", "all", b, tr$all)
            add("bife-corrected", "kept", list(est = b$est * Nall / Nk,
                                               se = b$se * Nall / Nk), tr$kept)
        }
    }
    do.call(rbind, rows)
}

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
report_only <- Sys.getenv("BENCH_REPORT_ONLY") == "1"
if (report_only)
    cells <- cells[0, ]
if (nrow(cells) && file.exists(csv) && Sys.getenv("BENCH_APPEND") != "1")
    invisible(file.remove(csv))
t_start <- Sys.time()
for (ci in seq_len(nrow(cells))) {
    cell <- cells[ci, ]
    t0 <- Sys.time()
    seeds <- 1e6 * ci + seq_len(reps)
    res <- mclapply(seeds, function(sd) tryCatch(one_rep(cell, sd),
                                                 error = function(e) NULL),
                    mc.cores = cores, mc.preschedule = FALSE)
    res <- do.call(rbind, res[!vapply(res, is.null, TRUE)])
    write.table(res, csv, sep = ",", row.names = FALSE,
                col.names = !file.exists(csv), append = file.exists(csv))
    cat(sprintf("%-22s %4d replications  %6.1f s\n", cell$name,
                length(unique(res$seed)),
                as.numeric(difftime(Sys.time(), t0, units = "secs"))))
}
cat(sprintf("total %.1f min\n", as.numeric(difftime(Sys.time(), t_start,
                                                    units = "mins"))))

## ---- the report ------------------------------------------------------------

d <- read.csv(csv, stringsAsFactors = FALSE)
d$err <- d$estimate - d$truth
d$covered <- abs(d$err) <= qnorm(0.975) * d$se
key <- c("cell", "model", "dynamic", "T", "estimator", "target", "effect")
S <- do.call(rbind, lapply(split(d, d[key], drop = TRUE), function(g) {
    R <- nrow(g)
    tr <- mean(g$truth)
    cv <- mean(g$covered, na.rm = TRUE)
    data.frame(g[1L, key], reps = R, truth = tr,
               bias = 100 * mean(g$err) / tr,
               bias_mcse = 100 * sd(g$err) / sqrt(R) / tr,
               coverage = 100 * cv, coverage_mcse = 100 * sqrt(cv * (1 - cv) / R),
               sd_ratio = mean(g$se, na.rm = TRUE) / sd(g$err),
               kept_share = 100 * mean(g$share_kept), stringsAsFactors = FALSE)
}))
S <- S[order(S$model, S$dynamic, S$effect, S$target, S$T, S$estimator), ]
rownames(S) <- NULL
write.csv(S, file.path(out_dir, "apes-study-summary.csv"), row.names = FALSE)

goal <- function(b, c, T) ifelse(T < 4, "", ifelse(abs(b) <= 1 & c >= 92, "met", "not met"))
fmt <- function(x, k = 1) formatC(x, format = "f", digits = k)
lines <- c("# Average partial effects in short panels: simulation study", "",
           sprintf("%d replications per cell (fewer where a fit failed: see `reps`), N = %d units, beta = %g, gamma = %g (dynamic).",
                   max(S$reps), N, b0, g0),
           "Bias in % of the true APE (Monte Carlo standard error in brackets), coverage in % of the 95% Wald interval (its MCSE), `se/sd` the mean standard error over the spread of the errors.",
           "Targets: `kept`, the average over the observations of the units whose response varies; `all`, over every unit's observations, the truth at the simulated effects.",
           "Estimators: `MPL-penalised` (the default of apes(): unit effects from the bias-reducing adjusted score at the MPL estimate, sums corrected for the variance of the effects), `MPL-penalised-plugin` (the same effects without that correction), `MPL-profile` (profile roots at the MPL estimate), `ML-profile` (the maximum likelihood plug-in), `bife-corrected` (bife::get_APEs() after bias_corr(); over the kept units rescaled from its all-units average, where the dropped units count 0).",
           "Goal: |bias| <= 1% and coverage >= 92% in every cell with T >= 4.", "")
for (grp in split(S, S[c("model", "dynamic", "effect")], drop = TRUE)) {
    lines <- c(lines, sprintf("## %s %s, effect of %s", if (grp$dynamic[1]) "dynamic" else "static",
                              grp$model[1], grp$effect[1]), "",
               "| target | T | estimator | bias % | coverage % | se/sd | kept units % | goal |",
               "|---|---:|---|---:|---:|---:|---:|---|")
    for (i in seq_len(nrow(grp))) {
        r <- grp[i, ]
        lines <- c(lines, sprintf("| %s | %d | %s | %s (%s) | %s (%s) | %s | %s | %s |",
                                  r$target, r$T, r$estimator, fmt(r$bias, 2), fmt(r$bias_mcse, 2),
                                  fmt(r$coverage), fmt(r$coverage_mcse), fmt(r$sd_ratio, 2),
                                  fmt(r$kept_share, 0),
                                  if (r$estimator == "MPL-penalised") goal(r$bias, r$coverage, r$T) else ""))
    }
    lines <- c(lines, "")
}
writeLines(lines, file.path(out_dir, "apes-study.md"))

png(file.path(out_dir, "apes-study.png"), width = 1400, height = 900, res = 110)
P <- S[S$effect == "x", ]
panels <- split(P, P[c("target", "dynamic", "model")], drop = TRUE)
op <- par(mfrow = c(2, ceiling(length(panels) / 2)), mar = c(4, 4, 3, 1))
est <- unique(S$estimator)
cols <- setNames(c("black", "grey50", "orange", "red", "blue")[seq_along(est)], est)
for (g in panels) {
    yl <- range(c(-5, 5, pmax(-30, pmin(30, g$bias))))
    plot(NA, xlim = range(S$T), ylim = yl, log = "x", xlab = "T", ylab = "bias, % of the true APE",
         main = sprintf("%s %s, %s units", if (g$dynamic[1]) "dynamic" else "static", g$model[1], g$target[1]))
    abline(h = c(-1, 0, 1), lty = c(3, 1, 3), col = "grey")
    for (e in est) {
        q <- g[g$estimator == e, ]
        q <- q[order(q$T), ]
        lines(q$T, pmax(-30, pmin(30, q$bias)), type = "b", col = cols[e], pch = 19)
    }
}
legend("bottomright", legend = est, col = cols, lty = 1, pch = 19, bty = "n", cex = 0.8)
par(op)
invisible(dev.off())
cat("wrote", file.path(out_dir, "apes-study.md"), "\n")
