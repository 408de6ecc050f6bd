## A second independent check of apes(), on a design of its own:
##  - logit and probit, static and first-order dynamic;
##  - unit effects from a right-skewed shifted chi-square(3) or a two-point
##    distribution (35% of units far below the rest), standardised draws u;
##  - a continuous x_it = 0.8 u_i + 0.2 t + z_it with z an AR(1) (rho 0.6),
##    so x is correlated with the effects and trends in time;
##  - a 0/1 covariate d_it with P(d = 1) = logistic(-0.3 + 0.7 u_i + 0.5 z_it);
##  - a linear time effect (0.12 t) modelled by a trend covariate;
##  - T = 4 and T = 8 balanced, and an unbalanced cell: 10 periods with each
##    row missing with probability 0.15, so most units have gaps inside the
##    panel (a dynamic unit's spells restart after a gap);
##  - 40-70% of the units with a constant response.
## Targets: the APE of x, of d, and of the lag (dynamic) over the units used
## and over all units, the true effects averaged over the same observations.
## Estimators: apes(fit) (the default), effects = "posterior" and
## effects = "profile", each over the units used and over all units; for
## dynamic fits the lag's effect at bias_correct(fit) (what
## apes(fit, lag = "corrected") reports); bife's bias_corr + get_APEs.
##
##   BENCH_REPS=120 BENCH_CORES=3 Rscript bench/apes-review2.R
##
## Writes bench/results/apes-review2<BENCH_TAG>-raw.csv.gz (and a per-run
## table); BENCH_SEED shifts the seeds for a further run.  The committed
## figures come from three runs of this script, pooled by
##   BENCH_COMBINE=1 Rscript bench/apes-review2.R
## which reads every bench/results/apes-review2*-raw.csv.gz and writes
## bench/results/apes-review2.csv and apes-review2-table.md (the table of
## apes-review2.md, under its hand-written findings):
##   BENCH_REPS=60 BENCH_CELLS='T4-chisq|T8-twopoint|gaps-chisq'
##   BENCH_REPS=60 BENCH_CELLS='T4-twopoint|T8-chisq|gaps-twopoint' BENCH_TAG=-b
##   BENCH_REPS=40 BENCH_SEED=1000 BENCH_TAG=-c

suppressPackageStartupMessages({
    library(brevanto, lib.loc = if (dir.exists(".lib")) ".lib" else NULL)
    library(parallel)
})
has_bife <- requireNamespace("bife", quietly = TRUE)
reps <- as.integer(Sys.getenv("BENCH_REPS", "120"))
cores <- as.integer(Sys.getenv("BENCH_CORES", "3"))
only <- Sys.getenv("BENCH_CELLS", "")
seed0 <- as.integer(Sys.getenv("BENCH_SEED", "0"))
N <- 400L

par_of <- function(model) {
    if (model == "logit")
        list(a0 = -0.9, sa = 2.0, bx = 0.8, bd = 0.9, g = 1.0, F = plogis, f = dlogis)
    else list(a0 = -0.55, sa = 1.2, bx = 0.5, bd = 0.55, g = 0.6, F = pnorm, f = dnorm)
}

draw_u <- function(n, dist) switch(dist,
    chisq = (rchisq(n, 3) - 3) / sqrt(6),
    twopoint = ifelse(runif(n) < 0.35, -1.5, 0.35 / 0.65 * 1.5) / sqrt(0.35 * 0.65 * (1.5 / 0.65)^2))

simulate <- function(model, dynamic, dist, Tn, gaps) {
    p <- par_of(model)
    u <- draw_u(N, dist)
    alpha <- p$a0 + p$sa * u
    P <- Tn + dynamic
    id <- rep(seq_len(N), each = P)
    time <- rep(seq_len(P) - dynamic, N)
    z <- numeric(length(id))
    for (t in seq_len(P)) {
        r <- seq(t, length(id), by = P)
        z[r] <- if (t == 1L) rnorm(N, 0, 1 / sqrt(1 - 0.36)) else 0.6 * z[r - 1L] + rnorm(N)
    }
    x <- 0.8 * u[id] + 0.2 * time + z * 0.7
    d <- as.numeric(runif(length(id)) < plogis(-0.3 + 0.7 * u[id] + 0.5 * z))
    eta0 <- alpha[id] + p$bx * x + p$bd * d + 0.12 * time
    y <- numeric(length(id))
    lag <- rep(NA_real_, length(id))
    for (t in seq_len(P)) {
        r <- seq(t, length(id), by = P)
        if (dynamic && t > 1L) lag[r] <- y[r - 1L]
        e <- eta0[r] + if (dynamic && t > 1L) p$g * lag[r] else 0
        y[r] <- runif(N) < p$F(e)
    }
    keep <- if (gaps) runif(length(id)) >= 0.15 else rep(TRUE, length(id))
    ## a modelled row: static every kept row; dynamic a kept row whose
    ## previous period is kept too (else it starts a spell)
    prev_kept <- c(FALSE, keep[-length(keep)]) & time > min(time)
    est <- keep & (if (dynamic) prev_kept else TRUE)
    e <- eta0 + if (dynamic) p$g * ifelse(is.na(lag), 0, lag) else 0
    tr <- cbind(x = p$bx * p$f(e),
                d = p$F(e - p$bd * d + p$bd) - p$F(e - p$bd * d))
    if (dynamic)
        tr <- cbind(tr, `lag(y)` = p$F(e - p$g * lag + p$g) - p$F(e - p$g * lag))
    tr <- tr[est, , drop = FALSE]
    yb <- tapply(y[est], id[est], mean)
    nb <- tapply(y[est], id[est], length)
    used_unit <- yb > 0 & yb < 1
    kept <- used_unit[as.character(id[est])]
    dat <- data.frame(id = id, time = time, trend = time / 4, x = x, d = d, y = y + 0)[keep, ]
    list(data = dat, est_rows = est[keep],
         truth_used = colMeans(tr[kept, , drop = FALSE]), truth_all = colMeans(tr),
         share_constant = 1 - mean(used_unit), n_used = sum(kept),
         mean_T = mean(nb))
}

one <- function(cell, seed) {
    set.seed(seed)
    s <- simulate(cell$model, cell$dynamic, cell$dist, cell$T, cell$gaps)
    fml <- y ~ x + d + trend | id
    fit <- tryCatch(suppressMessages(suppressWarnings(
        fepanel(fml, data = s$data, model = cell$model,
                dynamic = cell$dynamic, time = "time"))),
        error = function(e) NULL)
    if (is.null(fit)) return(NULL)
    rows <- list()
    add <- function(estimator, target, a, cf, only_lag = FALSE, secs = NA) {
        tr <- if (target == "used") s$truth_used else s$truth_all
        nm <- if (only_lag) "lag(y)" else names(tr)
        est <- coef(a)
        se <- sqrt(diag(vcov(a)))
        rows[[length(rows) + 1L]] <<- data.frame(
            cell = cell$name, seed = seed, estimator = estimator, target = target,
            effect = nm, estimate = unname(est[nm]), se = unname(se[nm]),
            truth = unname(tr[nm]), coef = unname(cf[nm]),
            flip = unname(sign(est[nm]) != sign(cf[nm])),
            constant = s$share_constant, secs = secs, stringsAsFactors = FALSE)
    }
    err <- character()
    cf <- coef(fit)
    names(cf)[grepl("lag", names(cf))] <- "lag(y)"
    for (effects in c("default", "posterior", "profile"))
        for (target in c("used", "all")) {
            t0 <- proc.time()[[3]]
            args <- list(fit, progress = FALSE,
                         sample = if (target == "used") "estimation" else "all")
            if (effects != "default") args$effects <- effects
            a <- tryCatch(suppressWarnings(do.call(apes, args)),
                          error = function(e) { err <<- c(err, sprintf("%s/%s: %s [%s]", effects, target, conditionMessage(e), class(e)[1])); NULL })
            if (!is.null(a)) {
                if (target == "used" && a$nobs_averaged != s$n_used)
                    err <- c(err, sprintf("%s: averaged %d rows, the units used have %d",
                                          effects, a$nobs_averaged, s$n_used))
                add(effects, target, a, cf, secs = proc.time()[[3]] - t0)
            }
        }
    if (cell$dynamic) {
        bc <- tryCatch(suppressMessages(suppressWarnings(
            bias_correct(fit, progress = FALSE))), error = function(e) NULL)
        if (!is.null(bc)) {
            cb <- coef(bc)
            names(cb)[grepl("lag", names(cb))] <- "lag(y)"
            for (effects in c("default", "posterior", "profile"))
                for (target in c("used", "all")) {
                    ## the posterior's lag at bc over the units used only (cost)
                    if (effects == "posterior" && target == "all") next
                    args <- list(bc, progress = FALSE,
                                 sample = if (target == "used") "estimation" else "all")
                    if (effects != "default") args$effects <- effects
                    a <- tryCatch(suppressWarnings(do.call(apes, args)),
                                  error = function(e) NULL)
                    if (!is.null(a))
                        add(paste(effects, "lag corrected"), target, a, cb, only_lag = TRUE)
                }
        }
    }
    if (has_bife) {
        bd <- s$data
        bd$ylag <- NA_real_
        if (cell$dynamic) {
            prev <- match(paste(bd$id, bd$time - 1), paste(bd$id, bd$time))
            bd$ylag <- bd$y[prev]
            bd <- bd[!is.na(bd$ylag), ]
        }
                bfml <- if (cell$dynamic) y ~ x + d + ylag + trend | id else y ~ x + d + trend | id
        r <- tryCatch({
            bf <- suppressMessages(bife::bife(bfml, data = bd, model = cell$model))
            bb <- suppressMessages(bife::bias_corr(bf, L = if (cell$dynamic) 1L else 0L))
            ap <- suppressMessages(bife::get_APEs(bb))
            nm <- names(ap$delta)
            nm[nm == "ylag"] <- "lag(y)"
            cb <- coef(bb)
            names(cb)[names(cb) == "ylag"] <- "lag(y)"
            structure(list(estimate = stats::setNames(ap$delta, nm),
                           vcov = stats::setNames(ap$vcov, NULL), nm = nm), class = "bifeap")
        }, error = function(e) { err <<- c(err, paste("bife:", conditionMessage(e))); NULL })
        if (!is.null(r)) {
            tr <- s$truth_all
            k <- match(names(tr), r$nm)
            rows[[length(rows) + 1L]] <- data.frame(
                cell = cell$name, seed = seed, estimator = "bife (bias_corr)", target = "all",
                effect = names(tr), estimate = unname(r$estimate[k]),
                se = sqrt(diag(r$vcov))[k], truth = unname(tr),
                coef = unname(cb[names(tr)]),
                flip = unname(sign(r$estimate[k]) != sign(cb[names(tr)])),
                constant = s$share_constant, secs = NA, stringsAsFactors = FALSE)
        }
    }
    out <- do.call(rbind, rows)
    attr(out, "errors") <- err
    out$errors <- paste(err, collapse = "; ")
    out
}

## Each cell's figures per estimator, target and effect: bias and RMSE in
## per cent of the true effect, coverage of the 95% interval, sd/se, flips.
cell_figures <- function(ok) {
    key <- interaction(ok$cell, ok$estimator, ok$target, ok$effect, drop = TRUE, sep = "|")
    do.call(rbind, lapply(split(ok, key), function(g) {
        e <- g$estimate - g$truth
        rel <- 100 * e / g$truth
        cover <- abs(e) <= qnorm(0.975) * g$se
        data.frame(effect = g$effect[1], cell = g$cell[1], estimator = g$estimator[1],
                   target = g$target[1], reps = nrow(g), constant = 100 * mean(g$constant),
                   truth = mean(g$truth), bias = mean(rel), bias_se = sd(rel) / sqrt(nrow(g)),
                   rmse = sqrt(mean(rel^2)), coverage = 100 * mean(cover),
                   cov_se = 100 * sqrt(mean(cover) * (1 - mean(cover)) / nrow(g)),
                   sdse = sd(e) / mean(g$se), flips = sum(g$flip, na.rm = TRUE),
                   secs = mean(g$secs), stringsAsFactors = FALSE)
    }))
}

if (nzchar(Sys.getenv("BENCH_COMBINE"))) {
files <- Sys.glob("bench/results/apes-review2*-raw.csv.gz")
res <- do.call(rbind, lapply(files, function(f) read.csv(gzfile(f), stringsAsFactors = FALSE)))
cat("crashes:", sum(res$estimator == "CRASH"), "\n")
errs <- unique(res$errors[!is.na(res$errors) & nzchar(res$errors)])
cat("errors:\n"); print(head(errs, 30))
ok <- res[res$estimator != "CRASH" & !is.na(res$estimate), ]
tab <- cell_figures(ok)
tab$design <- sub("^[a-z]+-[a-z]+-([A-Za-z0-9]+)-.*$", "\\1", tab$cell)
lim <- ifelse(tab$design == "T4", 2, 1)
lim[tab$effect == "lag(y)"] <- ifelse(tab$design[tab$effect == "lag(y)"] == "T4", 5, 2)
tab$goal <- ""
u <- tab$target == "used" & (tab$effect != "lag(y)" | grepl("lag corrected", tab$estimator))
miss <- function(i) {
    m <- character()
    if (abs(tab$bias[i]) > lim[i]) m <- c(m, sprintf("bias %+.1f vs %g", tab$bias[i], lim[i]))
    if (tab$coverage[i] < 93 || tab$coverage[i] > 97) m <- c(m, sprintf("cov %.0f", tab$coverage[i]))
    if (tab$sdse[i] < 0.9 || tab$sdse[i] > 1.1) m <- c(m, sprintf("sd/se %.2f", tab$sdse[i]))
    if (length(m)) paste("missed:", paste(m, collapse = ", ")) else "met"
}
tab$goal[u] <- vapply(which(u), miss, "")
## over all units: better |bias| than bife in the same cell and effect
al <- which(tab$target == "all" & tab$estimator != "bife (bias_corr)")
for (i in al) {
    j <- which(tab$target == "all" & tab$estimator == "bife (bias_corr)" &
               tab$cell == tab$cell[i] & tab$effect == tab$effect[i])
    if (length(j)) tab$goal[i] <- if (abs(tab$bias[i]) < abs(tab$bias[j])) "beats bife" else
        sprintf("worse than bife (%+.1f)", tab$bias[j])
}
tab <- tab[order(tab$effect, tab$target, tab$cell, tab$estimator), ]
write.csv(tab, "bench/results/apes-review2.csv", row.names = FALSE)
lines <- c("| effect | target | cell | estimator | reps | constant % | true APE | bias % (MCSE) | RMSE % | coverage % (MCSE) | sd/se | flips | goal |",
           "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|",
           sprintf("| %s | %s | %s | %s | %d | %.0f | %.4f | %+.2f (%.2f) | %.1f | %.1f (%.1f) | %.2f | %d | %s |",
                   tab$effect, tab$target, tab$cell, tab$estimator, tab$reps, tab$constant,
                   tab$truth, tab$bias, tab$bias_se, tab$rmse, tab$coverage, tab$cov_se,
                   tab$sdse, tab$flips, tab$goal))
writeLines(lines, "bench/results/apes-review2-table.md")
cat("total flips:", sum(ok$flip, na.rm = TRUE), "of", nrow(ok), "\n")
print(table(tab$estimator[u], tab$goal[u] == "met"))
print(table(tab$estimator[al], tab$goal[al] == "beats bife"))
    quit(save = "no")
}

cells <- expand.grid(dist = c("chisq", "twopoint"), design = c("T4", "T8", "gaps"),
                     dynamic = c(FALSE, TRUE), model = c("logit", "probit"),
                     stringsAsFactors = FALSE)
cells$T <- c(T4 = 4L, T8 = 8L, gaps = 10L)[cells$design]
cells$gaps <- cells$design == "gaps"
cells$name <- sprintf("%s-%s-%s-%s", ifelse(cells$dynamic, "dynamic", "static"),
                      cells$model, cells$design, cells$dist)
if (nzchar(only)) cells <- cells[grepl(only, cells$name), ]

t0 <- Sys.time()
res <- do.call(rbind, lapply(seq_len(nrow(cells)), function(ci) {
    r <- mclapply(seq_len(reps) + 1e5 * ci + 31 + seed0, function(sd)
        tryCatch(one(cells[ci, ], sd), error = function(e)
            data.frame(cell = cells$name[ci], seed = sd, estimator = "CRASH",
                       target = NA, effect = NA, estimate = NA, se = NA, truth = NA,
                       coef = NA, flip = NA, constant = NA, secs = NA,
                       errors = conditionMessage(e))),
        mc.cores = cores)
    message(cells$name[ci], " ", format(Sys.time()))
    do.call(rbind, r)
}))
mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
dir.create(file.path("bench", "results"), showWarnings = FALSE)
tag <- Sys.getenv("BENCH_TAG", "")
utils::write.csv(res, gzfile(file.path("bench", "results",
                                       sprintf("apes-review2%s-raw.csv.gz", tag))), row.names = FALSE)

ok <- res[res$estimator != "CRASH" & !is.na(res$estimate), ]
tab <- cell_figures(ok)
tab <- tab[order(tab$effect, tab$target, tab$cell, tab$estimator), ]
utils::write.csv(tab, file.path("bench", "results", sprintf("apes-review2%s.csv", tag)),
                 row.names = FALSE)
lines <- c(sprintf("%d replications per cell, N = %d, %.1f mins on %d cores; crashes: %d; replications with a recorded error: %d.",
                   reps, N, mins, cores, sum(res$estimator == "CRASH"),
                   length(unique(paste(res$cell, res$seed)[nzchar(res$errors)]))),
           "",
           "| effect | target | cell | estimator | reps | constant % | true APE | bias % (MCSE) | RMSE % | coverage % (MCSE) | sd/se | flips |",
           "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
           sprintf("| %s | %s | %s | %s | %d | %.0f | %.4f | %+.2f (%.2f) | %.1f | %.1f (%.1f) | %.2f | %d |",
                   tab$effect, tab$target, tab$cell, tab$estimator, tab$reps, tab$constant,
                   tab$truth, tab$bias, tab$bias_se, tab$rmse, tab$coverage, tab$cov_se,
                   tab$sdse, tab$flips))
writeLines(lines, file.path("bench", "results", sprintf("apes-review2%s-table.md", tag)))
errs <- unique(res$errors[nzchar(res$errors)])
if (length(errs)) { cat("errors:\n"); print(head(errs, 20)) }
cat(sprintf("%.1f mins\n", mins))
