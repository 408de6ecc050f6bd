## effects = "penalised" (over the units used; "corrected" over all units)
## and effects = "posterior" of apes() on the design of
## bench/apes-study.R: bias, coverage, sd/se and sign changes over the
## units used and over all units, at the fit's coefficients and (dynamic)
## at those of bias_correct() (lag = "corrected"), beside bife's
## bias-corrected all-units average.  T = 4 and 8, static and dynamic logit
## and probit, normal, skewed and two-point effects.
##
##   R_LIBS=.lib Rscript bench/apes-penalised.R
##
## BENCH_REPS replications per cell (100), BENCH_CORES processes (5),
## BENCH_CELLS a regular expression on the cell names.  Writes
## bench/results/apes-penalised.{csv,md}.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
    library(brevanto)
    library(parallel)
})
has_bife <- requireNamespace("bife", quietly = TRUE)
reps <- as.integer(env_num("BENCH_REPS", 100))
cores <- as.integer(env_num("BENCH_CORES", 5))
only <- Sys.getenv("BENCH_CELLS", "")
src <- readLines("bench/apes-study.R")
a <- grep("^zdraw <- function", src)
b <- grep("^one_rep <- function", src) - 1
N <- 500L
b0 <- 1
g0 <- 0.5
eval(parse(text = src[a:b]))            # zdraw(), simulate()

cells <- expand.grid(dist = c("normal", "skewed", "twopoint"), T = c(4L, 8L),
                     dynamic = c(FALSE, TRUE), model = c("logit", "probit"),
                     stringsAsFactors = FALSE)
cells$name <- sprintf("%s-%s-T%d-%s", ifelse(cells$dynamic, "dynamic", "static"),
                      cells$model, cells$T, cells$dist)
if (nzchar(only))
    cells <- cells[grepl(only, cells$name), ]

one <- function(cell, seed) {
    set.seed(seed)
    s <- simulate(cell$model, cell$dynamic, cell$T, cell$dist)
    fit <- suppressMessages(suppressWarnings(
        fepanel(y ~ x | id, data = s$d, model = cell$model, dynamic = cell$dynamic,
                time = "time")))
    out <- NULL
    add <- function(estimator, tg, est, se, cf) {
        tr <- if (tg == "estimation") s$truth_kept else s$truth_all
        out <<- rbind(out, data.frame(
            cell = cell$name, seed = seed, estimator = estimator, target = tg,
            effect = names(tr), est = unname(est[names(tr)]),
            se = unname(se[names(tr)]), truth = unname(tr),
            flip = unname(sign(est[names(tr)]) != sign(cf[names(tr)])),
            kept = s$share_kept, stringsAsFactors = FALSE))
    }
    ## at bias_correct(): the lag's rows are what lag = "corrected" reports
    ## (its other effects are those at the fit)
    fits <- list(fit = fit)
    if (cell$dynamic)
        fits$`bias_correct()` <- tryCatch(suppressMessages(suppressWarnings(
            bias_correct(fit, progress = FALSE))), error = function(e) NULL)
    for (lab in names(fits)) if (!is.null(fits[[lab]]))
        for (tg in c("estimation", "all"))
            for (eff in c(if (tg == "estimation") "penalised" else "corrected", "posterior")) {
                ap <- suppressWarnings(apes(fits[[lab]], sample = tg, effects = eff, progress = FALSE))
                add(sprintf("%s at %s", eff, lab), tg, coef(ap), sqrt(diag(vcov(ap))), coef(fits[[lab]]))
            }
    if (has_bife) {
        bd <- s$d
        fml <- y ~ x | id
        if (cell$dynamic) {
            bd$ylag <- c(NA, bd$y[-nrow(bd)])
            bd <- bd[bd$time > 0, ]
            fml <- y ~ x + ylag | id
        }
        bp <- tryCatch({
            bf <- suppressMessages(bife::bife(fml, data = bd, model = cell$model))
            bc <- suppressMessages(bife::bias_corr(bf, L = if (cell$dynamic) 1L else 0L))
            ape <- bife::get_APEs(bc)
            list(est = stats::setNames(ape$delta, names(s$truth_all)),
                 se = stats::setNames(sqrt(diag(ape$vcov)), names(s$truth_all)),
                 cf = stats::setNames(coef(bc), names(s$truth_all)))
        }, error = function(e) NULL)
        if (!is.null(bp))
            add("bife (bias_corr)", "all", bp$est, bp$se, bp$cf)
    }
    out
}

t0 <- Sys.time()
res <- NULL
for (ci in seq_len(nrow(cells))) {
    r <- mclapply(seq_len(reps) + 1e5 * ci, function(sd)
        tryCatch(one(cells[ci, ], sd), error = function(e) NULL), mc.cores = cores)
    res <- rbind(res, do.call(rbind, r[vapply(r, is.data.frame, TRUE)]))
    cat(cells$name[ci], format(Sys.time() - t0), "\n")
}
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(res, file.path("bench", "results", "apes-penalised.csv"), row.names = FALSE)

summ <- do.call(rbind, lapply(split(res, res[c("cell", "estimator", "target", "effect")], drop = TRUE), function(g) {
    e <- g$est - g$truth
    m <- mean(g$truth)
    cover <- abs(e) <= 1.96 * g$se
    data.frame(cell = g$cell[1], estimator = g$estimator[1], target = g$target[1],
               effect = g$effect[1], reps = nrow(g), kept = 100 * mean(g$kept),
               bias = 100 * mean(e) / m, bias_se = 100 * sd(e) / sqrt(nrow(g)) / m,
               cover = 100 * mean(cover), cover_se = 100 * sqrt(mean(cover) * (1 - mean(cover)) / nrow(g)),
               sd_se = sd(e) / mean(g$se), flips = sum(g$flip), stringsAsFactors = FALSE)
}))
summ <- summ[order(summ$effect, summ$target, summ$cell, summ$estimator), ]
goal <- function(s) {
    Tn <- as.integer(sub(".*-T([0-9]+)-.*", "\\1", s$cell))
    lim <- ifelse(s$effect == "x", ifelse(Tn >= 8, 1, 2), ifelse(Tn >= 8, 2, 5))
    ok <- abs(s$bias) <= lim & s$cover >= 93 & s$cover <= 97 & s$sd_se >= 0.9 & s$sd_se <= 1.1
    ifelse(s$target == "estimation" & s$estimator != "bife (bias_corr)",
           ifelse(ok, "met", "missed"), "")
}
summ$goal <- goal(summ)
f2 <- function(x) formatC(x, format = "f", digits = 2)
lines <- c("# apes(): the penalised, corrected and posterior effects, focused study", "",
           sprintf("%d replications per cell, N = 500 units, the design of bench/apes-study.R; %s.",
                   reps, format(Sys.time() - t0)),
           "Bias in % of the true APE (Monte Carlo SE), coverage of the 95% Wald interval (MCSE), sd/se the spread of the errors over the mean standard error, flips the replications whose estimate has the other sign than its coefficient.",
           "Goal over the units used (`estimation`): |bias| <= 1% at T = 8 and 2% at T = 4 for x (the lag: 2% and 5%), coverage 93-97%, sd/se 0.9-1.1.", "",
           "| effect | target | cell | estimator | kept units % | bias % (MCSE) | coverage % (MCSE) | sd/se | flips | goal |",
           "|---|---|---|---|---:|---:|---:|---:|---:|---|")
for (i in seq_len(nrow(summ))) {
    s <- summ[i, ]
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %.0f | %s (%s) | %.1f (%.1f) | %s | %d | %s |",
                              s$effect, s$target, s$cell, s$estimator, s$kept, f2(s$bias), f2(s$bias_se),
                              s$cover, s$cover_se, f2(s$sd_se), s$flips, s$goal))
}
writeLines(lines, file.path("bench", "results", "apes-penalised.md"))
cat("wrote bench/results/apes-penalised.md\n")
