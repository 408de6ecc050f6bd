## Time of apes(fit) against the time of the fit it comes from, and against
## bife's get_APEs() after bias_corr(), at equal threads, on static and
## dynamic logit and probit panels with p = 5 covariates.
##
##   R_LIBS=.lib Rscript bench/apes-speed.R
##
## BENCH_N (default "1e4,1e5"), BENCH_T ("4,8"), BENCH_THREADS (1).  Each
## time is the median of BENCH_TIMES (3) runs.  Writes
## bench/results/apes-speed.{csv,md}.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages(library(brevanto))
has_bife <- requireNamespace("bife", quietly = TRUE)
Ns <- env_num("BENCH_N", c(1e4, 1e5))
Ts <- as.integer(env_num("BENCH_T", c(4, 8)))
threads <- as.integer(env_num("BENCH_THREADS", 1))
times <- as.integer(env_num("BENCH_TIMES", 3))
out_dir <- file.path("bench", "results")

panel <- function(N, T, model, dynamic, p = 5L, seed = 1) {
    set.seed(seed)
    F <- if (model == "logit") plogis else pnorm
    P <- T + dynamic
    id <- rep(seq_len(N), each = P)
    X <- matrix(rnorm(N * P * p), ncol = p)
    colnames(X) <- paste0("x", seq_len(p))
    a <- rnorm(N)[id] + 0.3 * X[, 1]
    b <- c(1, -0.5, 0.25, 0.5, -1)[seq_len(p)]
    eta <- a + drop(X %*% b)
    y <- double(length(id))
    if (dynamic) {
        first <- !duplicated(id)
        y[first] <- runif(sum(first)) < F(eta[first])
        for (t in 2:P) {
            r <- which(rep(seq_len(P), N) == t)
            y[r] <- runif(length(r)) < F(eta[r] + 0.5 * y[r - 1L])
        }
    } else y <- as.double(runif(length(id)) < F(eta))
    data.frame(id = id, time = rep(seq_len(P) - 1L, N), y = y, X)
}

timed <- function(expr) {
    e <- substitute(expr)
    env <- parent.frame()
    t <- replicate(times, system.time(eval(e, env))[["elapsed"]])
    stats::median(t)
}

## the machine's load, before and after (other jobs share it)
load_now <- function() {
    u <- tryCatch(system("uptime", intern = TRUE), error = function(e) NA_character_)
    sub("^.*load average: *", "", u)
}
load_before <- load_now()
rows <- list()
fml <- y ~ x1 + x2 + x3 + x4 + x5 | id
for (N in Ns) for (T in Ts) for (model in c("logit", "probit")) for (dynamic in c(FALSE, TRUE)) {
    d <- panel(N, T, model, dynamic)
    ctl <- fepanel_control(nthreads = threads)
    fit <- suppressMessages(fepanel(fml, data = d, model = model, dynamic = dynamic,
                                    time = "time", control = ctl))
    t_fit <- timed(suppressMessages(fepanel(fml, data = d, model = model,
                                            dynamic = dynamic, time = "time",
                                            control = ctl)))
    t_apes <- timed(apes(fit, effects = "penalised"))
    t_post <- timed(apes(fit, effects = "posterior"))
    t_bife <- NA
    if (has_bife) {
        bd <- d
        bf_fml <- y ~ x1 + x2 + x3 + x4 + x5 | id
        if (dynamic) {
            bd$ylag <- c(NA, bd$y[-nrow(bd)])
            bd <- bd[bd$time > 0, ]
            bf_fml <- y ~ x1 + x2 + x3 + x4 + x5 + ylag | id
        }
        b <- suppressMessages(bife::bife(bf_fml, data = bd, model = model))
        t_bife <- timed(bife::get_APEs(bife::bias_corr(b, L = if (dynamic) 1L else 0L)))
    }
    rows[[length(rows) + 1L]] <- data.frame(
        N = N, T = T, model = model, dynamic = dynamic, threads = threads,
        fit_s = t_fit, apes_s = t_apes, posterior_s = t_post, bife_apes_s = t_bife,
        apes_over_fit = t_apes / t_fit, posterior_over_fit = t_post / t_fit,
        apes_over_bife = t_apes / t_bife, posterior_over_bife = t_post / t_bife)
    print(rows[[length(rows)]], row.names = FALSE)
}
res <- do.call(rbind, rows)
load_after <- load_now()
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
write.csv(res, file.path(out_dir, "apes-speed.csv"), row.names = FALSE)
fmt <- function(x, k = 3) formatC(x, format = "f", digits = k)
lines <- c("# apes(): time against the fit and against bife", "",
           sprintf("`penalised` is apes(fit, effects = \"penalised\") (the bias-reduced effects of every unit, averaged over the units used); `posterior` is apes(fit, effects = \"posterior\") (each unit's effect sums averaged over its effect's distribution given its responses: the grid's weights at the likelihood's maximum, the exact Jacobian there by the implicit function theorem, the jackknife of the distribution with each fold solved to its maximum from a Newton step towards it, the ten folds' solvers sharing each pass over the likelihoods). p = 5 covariates (and the lag in dynamic panels), %d thread(s), median of %d runs. `bife` is get_APEs(bias_corr(fit)) on a bife fit (its fit not counted).",
                   threads, times),
           "Goal: apes / fit <= 2 in every cell; apes faster than bife's get_APEs + bias_corr.", "",
           sprintf("Load average (1, 5, 15 min) before the run: %s; after: %s.", load_before, load_after), "",
           "| N | T | model | dynamic | fit s | penalised s | posterior s | bife s | penalised / fit | posterior / fit | penalised / bife | posterior / bife |",
           "|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(res))) {
    r <- res[i, ]
    lines <- c(lines, sprintf("| %g | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", r$N, r$T, r$model,
                              r$dynamic, fmt(r$fit_s), fmt(r$apes_s), fmt(r$posterior_s),
                              fmt(r$bife_apes_s), fmt(r$apes_over_fit, 2),
                              fmt(r$posterior_over_fit, 2), fmt(r$apes_over_bife, 2),
                              fmt(r$posterior_over_bife, 2)))
}
writeLines(lines, file.path(out_dir, "apes-speed.md"))
cat("wrote", file.path(out_dir, "apes-speed.md"), "\n")
