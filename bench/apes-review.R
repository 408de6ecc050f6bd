## An independent check of apes(): an unbalanced panel (T_i from 3 to 8
## periods, drawn per unit), a continuous covariate correlated with the
## unit effects and a binary covariate with a negative coefficient, unit
## effects from a uniform distribution or a two-component normal mixture,
## most units (50-65%) with a constant response; static and dynamic probit;
## as controls, the same designs with every unit at T = 8.
## The default apes(fit) and effects = "posterior" over the units used and
## over all units, beside bife's bias-corrected all-units average
## (bias_corr + get_APEs); dynamic: also at the coefficients of
## bias_correct(), whose lag rows are what apes(fit, lag = "corrected")
## reports.
##
##   R_LIBS=.lib Rscript bench/apes-review.R
##
## BENCH_REPS replications per cell (200), BENCH_CORES processes (5).
## Writes bench/results/apes-review.{csv,md}.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
    library(brevanto)
    library(parallel)
})
has_bife <- requireNamespace("bife", quietly = TRUE)
reps <- as.integer(env_num("BENCH_REPS", 200))
cores <- as.integer(env_num("BENCH_CORES", 5))
N <- 500L
beta <- c(x = 0.6, d = -0.5)
gamma <- 0.6

## unit effects: standardised draw u (mean 0, sd 1) and the effect c + s u
draw_u <- function(n, dist) switch(dist,
    uniform = runif(n, -sqrt(3), sqrt(3)),
    mixture = {
        m <- runif(n) < 0.3           # 30% in a far-left component
        u <- ifelse(m, rnorm(n, -1.6, 0.4), rnorm(n, 0.7, 0.6))
        (u - (0.3 * -1.6 + 0.7 * 0.7)) / sqrt(0.3 * 0.16 + 0.7 * 0.36 + 0.21 * 2.3^2)
    })

simulate <- function(dynamic, dist, balanced = FALSE) {
    u <- draw_u(N, dist)
    alpha <- -0.4 + 1.6 * u
    Ti <- if (balanced) rep(8L, N) else sample(3:8, N, replace = TRUE)
    P <- Ti + dynamic                 # a dynamic unit has an initial period
    id <- rep(seq_len(N), P)
    time <- sequence(P) - dynamic
    x <- rnorm(length(id)) + 0.7 * u[id]
    d <- as.numeric(runif(length(id)) < plogis(0.8 * u[id]))
    eta0 <- alpha[id] + beta[["x"]] * x + beta[["d"]] * d
    y <- numeric(length(id))
    lag <- rep(NA_real_, length(id))
    if (dynamic) {
        for (t in 0:8) {
            r <- which(time == t)
            if (!length(r)) next
            if (t == 0) {
                y[r] <- runif(length(r)) < pnorm(eta0[r])
            } else {
                lag[r] <- y[r - 1L]
                y[r] <- runif(length(r)) < pnorm(eta0[r] + gamma * lag[r])
            }
        }
    } else y[] <- runif(length(id)) < pnorm(eta0)
    dat <- data.frame(id = id, time = time, x = x, d = d, y = y + 0)
    est <- if (dynamic) time > 0 else rep(TRUE, length(id))
    e <- eta0[est] + if (dynamic) gamma * lag[est] else 0
    ## the true effects at every observation of the estimation rows
    tr <- cbind(x = beta[["x"]] * dnorm(e),
                d = pnorm(e - beta[["d"]] * d[est] + beta[["d"]]) -
                    pnorm(e - beta[["d"]] * d[est]))
    if (dynamic)
        tr <- cbind(tr, `lag(y)` = pnorm(e - gamma * lag[est] + gamma) -
                                   pnorm(e - gamma * lag[est]))
    yb <- tapply(y[est], id[est], mean)
    kept <- (yb > 0 & yb < 1)[as.character(id[est])]
    list(data = dat, truth_used = colMeans(tr[kept, , drop = FALSE]),
         truth_all = colMeans(tr), share_constant = 1 - mean(yb > 0 & yb < 1),
         n_used = sum(kept))
}

one <- function(cell, seed) {
    set.seed(seed)
    s <- simulate(cell$dynamic, cell$dist, cell$balanced)
    fit <- tryCatch(suppressMessages(suppressWarnings(
        fepanel(y ~ x + d | id, data = s$data, model = "probit",
                dynamic = cell$dynamic, time = "time"))), error = function(e) NULL)
    if (is.null(fit)) return(NULL)
    rows <- list()
    add <- function(estimator, target, est, se, cf) {
        tr <- if (target == "used") s$truth_used else s$truth_all
        rows[[length(rows) + 1L]] <<- data.frame(
            cell = cell$name, seed = seed, estimator = estimator, target = target,
            effect = names(tr), estimate = unname(est[names(tr)]),
            se = unname(se[names(tr)]), truth = unname(tr),
            flip = unname(sign(est[names(tr)]) != sign(cf[names(tr)])),
            constant = s$share_constant, stringsAsFactors = FALSE)
    }
    for (target in c("used", "all")) {
        a <- tryCatch(suppressWarnings(apes(fit, progress = FALSE,
                          sample = if (target == "used") "estimation" else "all")),
                      error = function(e) NULL)
        if (!is.null(a)) {
            if (target == "used" && a$nobs_averaged != s$n_used)
                stop("the units used differ from the simulation's")
            add("default", target, coef(a), sqrt(diag(vcov(a))), coef(fit))
        }
        a <- tryCatch(suppressWarnings(apes(fit, progress = FALSE, effects = "posterior",
                          sample = if (target == "used") "estimation" else "all")),
                      error = function(e) NULL)
        if (!is.null(a))
            add("posterior", target, coef(a), sqrt(diag(vcov(a))), coef(fit))
    }
    if (cell$dynamic) {
        bc <- tryCatch(suppressMessages(suppressWarnings(
            bias_correct(fit, progress = FALSE))), error = function(e) NULL)
        if (!is.null(bc)) for (target in c("used", "all")) {
            a <- tryCatch(suppressWarnings(apes(bc, progress = FALSE,
                              sample = if (target == "used") "estimation" else "all")),
                          error = function(e) NULL)
            if (!is.null(a))
                add("default at bias_correct()", target, coef(a), sqrt(diag(vcov(a))), coef(bc))
        }
        if (!is.null(bc)) {
            a <- tryCatch(suppressWarnings(apes(bc, progress = FALSE, effects = "posterior")),
                          error = function(e) NULL)
            if (!is.null(a))
                add("posterior at bias_correct()", "used", coef(a), sqrt(diag(vcov(a))), coef(bc))
        }
    }
    if (has_bife) {
        bd <- s$data
        fml <- y ~ x + d | id
        if (cell$dynamic) {
            bd$ylag <- c(NA, bd$y[-nrow(bd)])
            bd <- bd[bd$time > 0, ]
            fml <- y ~ x + d + ylag | id
        }
        r <- tryCatch({
            bf <- suppressMessages(bife::bife(fml, data = bd, model = "probit"))
            bc <- suppressMessages(bife::bias_corr(bf, L = if (cell$dynamic) 1L else 0L))
            ap <- suppressMessages(bife::get_APEs(bc))
            nm <- names(s$truth_all)
            list(est = stats::setNames(ap$delta, nm),
                 se = stats::setNames(sqrt(diag(ap$vcov)), nm),
                 cf = stats::setNames(coef(bc), nm))
        }, error = function(e) NULL)
        if (!is.null(r)) add("bife (bias_corr)", "all", r$est, r$se, r$cf)
    }
    do.call(rbind, rows)
}

## the controls: the same effects with every unit at T = 8
cells <- expand.grid(dist = c("uniform", "mixture"), dynamic = c(FALSE, TRUE),
                     balanced = c(FALSE, TRUE), stringsAsFactors = FALSE)
cells$name <- sprintf("%s-probit-%s%s", ifelse(cells$dynamic, "dynamic", "static"),
                      cells$dist, ifelse(cells$balanced, "-T8", ""))
t0 <- Sys.time()
res <- do.call(rbind, lapply(seq_len(nrow(cells)), function(ci) {
    r <- mclapply(seq_len(reps) + 7e4 * ci, function(sd)
        tryCatch(one(cells[ci, ], sd), error = function(e) NULL),
        mc.cores = cores)
    do.call(rbind, r)
}))
mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(res, gzfile(file.path("bench", "results", "apes-review-raw.csv.gz")), row.names = FALSE)

key <- interaction(res$cell, res$estimator, res$target, res$effect, drop = TRUE, sep = "|")
tab <- do.call(rbind, lapply(split(res, key), function(g) {
    err <- g$estimate - g$truth
    rel <- 100 * err / g$truth
    cover <- abs(err) <= qnorm(0.975) * g$se
    data.frame(effect = g$effect[1], cell = g$cell[1], estimator = g$estimator[1],
               target = g$target[1], reps = nrow(g),
               constant = 100 * mean(g$constant),
               truth = mean(g$truth), bias = mean(rel),
               bias_se = sd(rel) / sqrt(nrow(g)),
               coverage = 100 * mean(cover),
               cov_se = 100 * sqrt(mean(cover) * (1 - mean(cover)) / nrow(g)),
               sdse = sd(err) / mean(g$se), flips = sum(g$flip))
}))
tab <- tab[order(tab$effect, tab$cell, tab$target, tab$estimator), ]
lines <- c("# apes(): an independent check on unbalanced panels",
           "",
           sprintf("%d replications per cell (a few fail to fit or are refused; `reps` counts the ones used), N = %d units, T_i drawn from 3 to 8 per unit (a dynamic unit has one more, initial, period), probit, coefficients x = %.1f, d = %.1f (0/1), lag %.1f; unit effects -0.4 + 1.6 u, u uniform or a 30/70 two-component normal mixture (standardised), x = N(0, 1) + 0.7 u, P(d = 1) = logistic(0.8 u); %.1f mins on %d cores.",
                   reps, N, beta[["x"]], beta[["d"]], gamma, mins, cores),
           "Bias: mean of (estimate - true APE) / true APE in % (Monte Carlo SE); the true APE is the average of the true effects over the same observations (`used`: units whose response varies; `all`: every unit). Coverage of the 95% Wald interval (MCSE); sd/se the spread of the errors over the mean standard error; flips: replications whose estimate has the other sign than its coefficient.",
           "",
           "| effect | cell | target | estimator | reps | constant units % | true APE | bias % (MCSE) | coverage % (MCSE) | sd/se | flips |",
           "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|",
           sprintf("| %s | %s | %s | %s | %d | %.1f | %.4f | %+.2f (%.2f) | %.1f (%.1f) | %.2f | %d |",
                   tab$effect, tab$cell, tab$target, tab$estimator, tab$reps, tab$constant,
                   tab$truth, tab$bias, tab$bias_se, tab$coverage, tab$cov_se, tab$sdse,
                   tab$flips))
writeLines(lines, file.path("bench", "results", "apes-review.md"))
cat("wrote bench/results/apes-review.md\n")
