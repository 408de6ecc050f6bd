## A fourth independent check of apes() and its default, the posterior
## effects, on a design of its own:
##  - logit and probit, static and first-order dynamic, the lag's
##    coefficient 0.5 or 1.0;
##  - unit effects a0 + s u with u a right-skewed log-normal (standardised,
##    sigma 0.9), a two-point draw whose smaller group (20%) sits far above
##    the rest (+2 sd, the rest at -0.5 sd), or a two-group mixture whose
##    group is drawn from the unit's covariate level c_i (P(high) =
##    logistic(-0.8 + 1.8 c_i)), so that the group follows the unit means;
##  - x_it = c_i + b_i (t - tbar) + 0.8 e_it with a unit-specific trend b_i
##    that grows with the unit's effect: the covariate's deviations from
##    its unit mean carry the effect, which the posterior effects assume
##    they do not;
##  - d_it a 0/1 covariate with P(d = 1) = logistic(-0.4 + 0.9 c_i +
##    0.25 (t - tbar)), its own sign per model (logit +0.6, probit -0.4);
##  - T = 3, 4, 6, 10 balanced, and `unbal`: T_i uniform on 3..10; in a
##    dynamic cell 40% of the units also miss one period in the middle, so
##    that their responses come in two spells, each with its own initial
##    response;
##  - one cell with time effects tau_t (non-monotone) modelled by
##    factor(time);
##  - 40-75% of the units with a constant response (a0 set per cell).
## Targets: the APE of x, of d and of the lag, over the modelled rows of the
## units used (`used`) and of all units (`all`).  Estimators: apes(fit)
## (the default), effects = "penalised", apes(bias_correct(fit)),
## apes(fit, lag = "corrected") (on the first BENCH_LC replications, with
## the RNG state of the bias_correct() call, so that its lag row is checked
## against apes(bias_correct(fit))'s), bife's get_APEs(bias_corr()) over all
## units.  For x the error of each estimate is split into its
## coefficient's and the average density's:
##   log(APE_hat / APE) = log(beta_hat / beta) + log(m_hat / m).
##
##   BENCH_REPS=20 BENCH_CORES=3 Rscript bench/apes-review4.R      # pilot
##   BENCH_REPS=120 BENCH_TAG=-a Rscript bench/apes-review4.R
##   BENCH_COMBINE=1 Rscript bench/apes-review4.R                  # pool the raw files
##   BENCH_SHARES=1 Rscript bench/apes-review4.R                   # constant shares only
##   BENCH_TRENDFREE=1 BENCH_TAG=-free BENCH_CELLS=... ...          # trends apart from the effects
##   BENCH_N=1440 BENCH_TAG=-n1440 BENCH_CELLS=... ...               # three times the units
##   BENCH_TRENDFREE=1 BENCH_N=1440 BENCH_TAG=-free-n1440 BENCH_CELLS=... ...   # both
## BENCH_CELLS (a regex) selects cells, BENCH_SEED shifts the seeds.

options(brevanto.nthreads = 1L)
suppressPackageStartupMessages({
    library(brevanto, lib.loc = if (dir.exists(".lib")) ".lib" else NULL)
    library(parallel)
})
has_bife <- requireNamespace("bife", quietly = TRUE)
reps <- as.integer(Sys.getenv("BENCH_REPS", "20"))
n_lc <- as.integer(Sys.getenv("BENCH_LC", "30"))
cores <- as.integer(Sys.getenv("BENCH_CORES", "3"))
only <- Sys.getenv("BENCH_CELLS", "")
seed0 <- as.integer(Sys.getenv("BENCH_SEED", "0"))
tag <- Sys.getenv("BENCH_TAG", "")
N <- as.integer(Sys.getenv("BENCH_N", "480"))
## a side run: the unit trends drawn apart from the effects (same spread),
## so that the covariates' deviations carry no trace of them
trend_free <- nzchar(Sys.getenv("BENCH_TRENDFREE"))

par_of <- function(model) {
    if (model == "logit")
        list(sa = 2.0, bx = 0.8, bd = 0.6, F = plogis, f = dlogis)
    else list(sa = 1.2, bx = 0.5, bd = -0.4, F = pnorm, f = dnorm)
}

ln_s <- 0.9
ln_m <- exp(ln_s^2 / 2); ln_sd <- sqrt((exp(ln_s^2) - 1) * exp(ln_s^2))

## the unit's covariate level c and its standardised effect u
draw_units <- function(n, dist) {
    if (dist == "covmix") {
        c <- rnorm(n)
        hi <- runif(n) < plogis(-0.8 + 1.8 * c)
        u <- ifelse(hi, 1.5, -0.8) + rnorm(n, 0, 0.3)
        return(list(c = c, u = u))
    }
    u <- switch(dist,
        lognorm = (exp(ln_s * rnorm(n)) - ln_m) / ln_sd,
        farout = ifelse(runif(n) < 0.2, 2, -0.5))
    list(c = 0.6 * u + 0.8 * rnorm(n), u = u)
}

simulate <- function(cell, n = N) {
    p <- par_of(cell$model)
    dyn <- cell$dynamic
    un <- draw_units(n, cell$dist)
    u <- un$u
    alpha <- cell$a0 + cell$s * p$sa * u
    Tn <- cell$T
    Ti <- if (cell$unbal) sample(3:Tn, n, TRUE) else rep(Tn, n)
    P <- Tn + dyn
    id <- rep(seq_len(n), each = P)
    time <- rep(seq_len(P) - dyn, n)
    tbar <- (Tn + 1) / 2
    b <- if (trend_free) 0.144 * rnorm(n) else 0.12 * u + 0.08 * rnorm(n)
    x <- un$c[id] + b[id] * (time - tbar) + 0.8 * rnorm(length(id))
    d <- as.numeric(runif(length(id)) < plogis(-0.4 + 0.9 * un$c[id] + 0.25 * (time - tbar)))
    tau <- if (cell$ftime) 0.5 * sin(1.7 * time) + 0.04 * (time - tbar)^2 else 0
    eta0 <- alpha[id] + p$bx * x + p$bd * d + tau
    y <- numeric(length(id))
    lag <- rep(NA_real_, length(id))
    for (t in seq_len(P)) {
        r <- seq(t, length(id), by = P)
        if (dyn && t > 1L) lag[r] <- y[r - 1L]
        e <- eta0[r] + if (dyn && t > 1L) cell$g * lag[r] else 0
        y[r] <- runif(n) < p$F(e)
    }
    keep <- time <= Ti[id]
    if (dyn && cell$unbal) {
        ## one missing period in the middle for 40% of the units with room
        ## for two spells (periods 0..T_i: a gap at 2..T_i - 2)
        gap <- ifelse(runif(n) < 0.4 & Ti >= 5,
                      2L + floor(runif(n) * pmax(Ti - 3L, 1L)), -1L)
        keep <- keep & time != gap[id]
    }
    ## a modelled row: static, every kept row; dynamic, a kept row whose
    ## previous period is kept (else it starts a spell)
    prev_kept <- c(FALSE, keep[-length(keep)]) & time > min(time)
    est <- keep & (if (dyn) prev_kept else TRUE)
    e <- eta0 + if (dyn) cell$g * ifelse(is.na(lag), 0, lag) else 0
    tr <- cbind(x = p$bx * p$f(e),
                d = p$F(e - p$bd * d + p$bd) - p$F(e - p$bd * d))
    if (dyn)
        tr <- cbind(tr, `lag(y)` = p$F(e - cell$g * lag + cell$g) - p$F(e - cell$g * lag))
    tr <- tr[est, , drop = FALSE]
    yb <- tapply(y[est], id[est], mean)
    used_unit <- yb > 0 & yb < 1
    kept <- used_unit[as.character(id[est])]
    dat <- data.frame(id = id, time = time, x = x, d = d, y = y + 0)[keep, ]
    list(data = dat, truth_used = colMeans(tr[kept, , drop = FALSE]),
         truth_all = colMeans(tr), share_constant = 1 - mean(used_unit),
         n_used = sum(kept), n_all = sum(est))
}

fml_of <- function(cell) if (cell$ftime) y ~ x + d + factor(time) | id else y ~ x + d | id

one <- function(cell, seed, rep_no) {
    set.seed(seed)
    s <- simulate(cell)
    t0 <- proc.time()[[3]]
    fit <- tryCatch(suppressMessages(suppressWarnings(
        fepanel(fml_of(cell), data = s$data, model = cell$model, dynamic = cell$dynamic,
                time = "time"))), error = function(e) e)
    fit_secs <- proc.time()[[3]] - t0
    if (inherits(fit, "error"))
        stop("fepanel: ", conditionMessage(fit))
    p <- par_of(cell$model)
    effs <- c("x", "d", if (cell$dynamic) "lag(y)")
    truecf <- c(x = p$bx, d = p$bd, `lag(y)` = cell$g)
    rows <- list()
    err <- character()
    fixname <- function(v) { names(v)[grepl("lag", names(v))] <- "lag(y)"; v }
    add <- function(estimator, target, est, se, cf, nm = effs, secs = NA) {
        tr <- if (target == "used") s$truth_used else if (target == "all") s$truth_all else truecf
        rows[[length(rows) + 1L]] <<- data.frame(
            cell = cell$name, seed = seed, estimator = estimator, target = target,
            effect = nm, estimate = unname(est[nm]), se = unname(se[nm]),
            truth = unname(tr[nm]), coef = unname(cf[nm]), true_coef = unname(truecf[nm]),
            flip = unname(sign(est[nm]) != sign(cf[nm])),
            constant = s$share_constant, secs = secs, fit_secs = fit_secs,
            stringsAsFactors = FALSE)
    }
    call_apes <- function(label, f, target, ...) {
        t0 <- proc.time()[[3]]
        a <- tryCatch(suppressWarnings(apes(f, progress = FALSE,
                                            sample = if (target == "used") "estimation" else "all", ...)),
                      error = function(e) {
                          err <<- c(err, sprintf("%s/%s: %s [%s]", label, target,
                                                 conditionMessage(e), class(e)[1]))
                          NULL
                      })
        secs <- proc.time()[[3]] - t0
        if (!is.null(a)) {
            want <- if (target == "used") s$n_used else s$n_all
            if (a$nobs_averaged != want)
                err <<- c(err, sprintf("%s/%s: averaged %s rows, the truth %d", label, target,
                                       format(a$nobs_averaged), want))
            a$secs <- secs
        }
        a
    }
    put <- function(label, target, a, cf, nm = effs) {
        if (is.null(a)) return()
        est <- fixname(coef(a))
        se <- sqrt(diag(vcov(a))); names(se) <- names(est)
        add(label, target, est, se, cf, nm, a$secs)
    }
    cf <- fixname(coef(fit))
    add("fit", "coef", cf, fixname(sqrt(diag(vcov(fit)))), cf)
    for (target in c("used", "all")) {
        a <- call_apes("default", fit, target)
        if (!is.null(a) && !identical(a$effects, "posterior"))
            err <- c(err, sprintf("default/%s is %s", target, a$effects))
        put("default (posterior)", target, a, cf)
        put("penalised", target, call_apes("penalised", fit, target, effects = "penalised"), cf)
    }
    bc_seed <- seed + 7L
    set.seed(bc_seed)
    t0 <- proc.time()[[3]]
    bc <- tryCatch(suppressMessages(withCallingHandlers(
        bias_correct(fit, progress = FALSE),
        warning = function(w) {
            err <<- c(err, paste("bias_correct warning:", conditionMessage(w)))
            invokeRestart("muffleWarning")
        })), error = function(e) {
            err <<- c(err, sprintf("bias_correct: %s [%s]", conditionMessage(e), class(e)[1]))
            NULL
        })
    bc_secs <- proc.time()[[3]] - t0
    if (!is.null(bc) && !is.null(bc$correction)) {
        cb <- fixname(coef(bc))
        add("bias_correct", "coef", cb, fixname(sqrt(diag(vcov(bc)))), cb)
        for (target in c("used", "all")) {
            a <- call_apes("bc", bc, target)
            if (!is.null(a)) a$secs <- a$secs + bc_secs
            put("at bias_correct (posterior)", target, a, cb)
            if (cell$dynamic && rep_no <= n_lc) {
                set.seed(bc_seed)
                lc <- call_apes("lag corrected", fit, target, lag = "corrected")
                if (!is.null(lc) && !is.null(a)) {
                    ## its lag from the same corrected fit, the rest at the fit's
                    l1 <- fixname(coef(lc))[["lag(y)"]]; l2 <- fixname(coef(a))[["lag(y)"]]
                    if (abs(l1 - l2) > 1e-8 * abs(l2))
                        err <- c(err, sprintf("lag corrected/%s: lag %.6g vs apes(bc) %.6g",
                                              target, l1, l2))
                }
                cl <- cf; cl[["lag(y)"]] <- cb[["lag(y)"]]
                put("lag = corrected", target, lc, cl)
            }
        }
    }
    if (has_bife) {
        bd <- s$data
        if (cell$dynamic) {
            prev <- match(paste(bd$id, bd$time - 1), paste(bd$id, bd$time))
            bd$ylag <- bd$y[prev]
            bd <- bd[!is.na(bd$ylag), ]
        }
        rhs <- paste(c("x", "d", if (cell$dynamic) "ylag", if (cell$ftime) "factor(time)"),
                     collapse = " + ")
        r <- tryCatch({
            bf <- suppressMessages(bife::bife(stats::as.formula(paste("y ~", rhs, "| id")),
                                              data = bd, model = cell$model))
            bb <- suppressMessages(bife::bias_corr(bf, L = if (cell$dynamic) 1L else 0L))
            ap <- suppressMessages(bife::get_APEs(bb))
            nm <- names(ap$delta); nm[nm == "ylag"] <- "lag(y)"
            cbf <- coef(bb); names(cbf)[names(cbf) == "ylag"] <- "lag(y)"
            list(est = stats::setNames(ap$delta, nm),
                 se = stats::setNames(sqrt(diag(ap$vcov)), nm), cb = cbf)
        }, error = function(e) { err <<- c(err, paste("bife:", conditionMessage(e))); NULL })
        if (!is.null(r)) add("bife (bias_corr)", "all", r$est, r$se, r$cb)
    }
    out <- do.call(rbind, rows)
    out$errors <- paste(err, collapse = "; ")
    out
}

## per cell, estimator, target and effect: bias, RMSE, coverage, sd/se,
## flips with Monte Carlo SEs; for x the split of the log error into the
## coefficient's and the average density's
cell_figures <- function(ok) {
    key <- interaction(ok$cell, ok$estimator, ok$target, ok$effect, drop = TRUE, sep = "|")
    do.call(rbind, lapply(split(ok, key), function(g) {
        e <- g$estimate - g$truth
        rel <- 100 * e / g$truth
        has <- is.finite(g$se)
        cover <- (abs(e) <= qnorm(0.975) * g$se)[has]
        dec <- g$effect[1] == "x" && g$target[1] != "coef"
        lb <- if (dec) 100 * log(g$coef / g$true_coef)
        lm <- if (dec) 100 * log((g$estimate / g$coef) / (g$truth / g$true_coef))
        data.frame(effect = g$effect[1], cell = g$cell[1], estimator = g$estimator[1],
                   target = g$target[1], reps = nrow(g), constant = 100 * mean(g$constant),
                   truth = mean(g$truth), bias = mean(rel), bias_se = sd(rel) / sqrt(nrow(g)),
                   rmse = sqrt(mean(rel^2)), coverage = 100 * mean(cover),
                   cov_se = 100 * sqrt(mean(cover) * (1 - mean(cover)) / length(cover)),
                   sdse = sd(e[has]) / mean(g$se[has]), no_se = sum(!has),
                   flips = sum(g$flip, na.rm = TRUE),
                   log_coef = if (dec) mean(lb) else NA, log_coef_se = if (dec) sd(lb) / sqrt(nrow(g)) else NA,
                   log_m = if (dec) mean(lm) else NA, log_m_se = if (dec) sd(lm) / sqrt(nrow(g)) else NA,
                   secs = mean(g$secs), fit_secs = mean(g$fit_secs), stringsAsFactors = FALSE)
    }))
}

goal_column <- function(tab, cells) {
    tab$goal <- ""
    Tc <- cells$T[match(tab$cell, cells$name)]
    long <- Tc >= 8 & !grepl("3to10", tab$cell)
    lim <- ifelse(long, 1, 2)
    lag <- tab$effect == "lag(y)"
    lim[lag] <- ifelse(long[lag], 2, 5)
    for (i in which(tab$target == "used")) {
        m <- character()
        if (abs(tab$bias[i]) > lim[i]) m <- c(m, sprintf("bias %+.1f vs %g", tab$bias[i], lim[i]))
        if (isTRUE(tab$coverage[i] < 93 || tab$coverage[i] > 97)) m <- c(m, sprintf("cov %.0f", tab$coverage[i]))
        if (is.finite(tab$sdse[i]) && (tab$sdse[i] < 0.9 || tab$sdse[i] > 1.1))
            m <- c(m, sprintf("sd/se %.2f", tab$sdse[i]))
        tab$goal[i] <- if (length(m)) paste("missed:", paste(m, collapse = ", ")) else "met"
    }
    for (i in which(tab$target == "all" & tab$estimator != "bife (bias_corr)")) {
        j <- which(tab$target == "all" & tab$estimator == "bife (bias_corr)" &
                   tab$cell == tab$cell[i] & tab$effect == tab$effect[i])
        if (length(j)) tab$goal[i] <- if (abs(tab$bias[i]) < abs(tab$bias[j])) "beats bife" else
            sprintf("worse than bife (%+.1f)", tab$bias[j])
    }
    tab
}

table_lines <- function(tab) {
    f2 <- function(v, s) ifelse(is.na(v), "", sprintf("%+.2f (%.2f)", v, s))
    c("| effect | target | cell | estimator | reps | constant % | true | bias % (MCSE) | RMSE % | coverage % (MCSE) | sd/se | flips | log coef % | log m % | secs | goal |",
      "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
      sprintf("| %s | %s | %s | %s | %d | %.0f | %.4f | %+.2f (%.2f) | %.1f | %s | %s | %d | %s | %s | %s | %s |",
              tab$effect, tab$target, tab$cell, tab$estimator, tab$reps, tab$constant,
              tab$truth, tab$bias, tab$bias_se, tab$rmse,
              ifelse(tab$target == "coef", "", sprintf("%.1f (%.1f)", tab$coverage, tab$cov_se)),
              sprintf("%.2f", tab$sdse), tab$flips,
              f2(tab$log_coef, tab$log_coef_se), f2(tab$log_m, tab$log_m_se),
              ifelse(is.na(tab$secs), "", sprintf("%.3f", tab$secs)), tab$goal))
}

## the cells: model, dynamic, lag coefficient, effects, T, unbalanced, time
## effects; a0 (and s, the effects' spread) set the share of constant responses
cells <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
model  dynamic g   dist    T  unbal ftime a0   s
logit  FALSE   0   lognorm 3  FALSE FALSE -1.2  1
logit  FALSE   0   farout  4  FALSE FALSE -0.9  1
logit  FALSE   0   covmix  4  FALSE FALSE -0.7  1
logit  FALSE   0   covmix  6  FALSE TRUE  -1.6  1
logit  FALSE   0   lognorm 10 FALSE FALSE -2.7  1
logit  FALSE   0   farout  10 FALSE FALSE -1.8  1
logit  FALSE   0   farout  10 TRUE  FALSE -1.5  1
probit FALSE   0   lognorm 3  FALSE FALSE -0.6  1
probit FALSE   0   farout  4  FALSE FALSE -0.3  1
probit FALSE   0   lognorm 6  FALSE FALSE -0.9  1
probit FALSE   0   covmix  10 FALSE FALSE -1.6  1
probit FALSE   0   farout  10 FALSE FALSE -1.0  1
probit FALSE   0   covmix  10 TRUE  FALSE -1.3  1
logit  TRUE    1.0 covmix  3  FALSE FALSE -0.6  0.6
logit  TRUE    0.5 lognorm 4  FALSE FALSE -1.6  1
logit  TRUE    1.0 farout  6  FALSE FALSE -1.7  1
logit  TRUE    0.5 farout  10 FALSE FALSE -2.0  1
logit  TRUE    1.0 lognorm 10 FALSE FALSE -2.8  1
logit  TRUE    1.0 covmix  10 TRUE  FALSE -2.3  1
probit TRUE    0.5 farout  3  FALSE FALSE -0.1  1
probit TRUE    0.5 covmix  4  FALSE FALSE -0.5  0.6
probit TRUE    1.0 farout  4  FALSE FALSE -0.6  1
probit TRUE    0.5 covmix  10 FALSE FALSE -1.7  1
probit TRUE    1.0 lognorm 10 FALSE FALSE -1.4  1
probit TRUE    0.5 lognorm 10 TRUE  FALSE -1.4  1
")
cells$name <- sprintf("%s-%s-T%s-%s%s", ifelse(cells$dynamic, sprintf("dyn%.1f", cells$g), "static"),
                      cells$model, ifelse(cells$unbal, "3to10", cells$T), cells$dist,
                      ifelse(cells$ftime, "-ftime", ""))

if (nzchar(Sys.getenv("BENCH_SHARES"))) {
    for (ci in seq_len(nrow(cells))) {
        sh <- sapply(1:20, function(k) { set.seed(k); simulate(cells[ci, ])$share_constant })
        cat(sprintf("%-32s constant %.2f (%.2f-%.2f)\n", cells$name[ci], mean(sh), min(sh), max(sh)))
    }
    quit(save = "no")
}

if (nzchar(Sys.getenv("BENCH_COMBINE"))) {
    files <- Sys.glob("bench/results/apes-review4-?-raw.csv.gz")
    res <- do.call(rbind, lapply(files, function(f) read.csv(gzfile(f), stringsAsFactors = FALSE)))
} else {
    if (nzchar(only)) cells_run <- cells[grepl(only, cells$name), ] else cells_run <- cells
    t0 <- Sys.time()
    res <- do.call(rbind, lapply(seq_len(nrow(cells_run)), function(ci) {
        ck <- match(cells_run$name[ci], cells$name)
        r <- mclapply(seq_len(reps), function(k) {
            sd <- k + 1e5 * ck + 4000L + seed0
            tryCatch(one(cells_run[ci, ], sd, k), error = function(e)
                data.frame(cell = cells_run$name[ci], seed = sd, estimator = "CRASH",
                           target = NA, effect = NA, estimate = NA, se = NA, truth = NA,
                           coef = NA, true_coef = NA, flip = NA, constant = NA, secs = NA,
                           fit_secs = NA, errors = conditionMessage(e)))
        }, mc.cores = cores)
        message(cells_run$name[ci], " ", format(Sys.time()))
        do.call(rbind, r)
    }))
    mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
    cat(sprintf("%.1f mins\n", mins))
    utils::write.csv(res, gzfile(file.path("bench", "results",
                                           sprintf("apes-review4%s-raw.csv.gz", tag))), row.names = FALSE)
}
cat("crashes:", sum(res$estimator == "CRASH"), "\n")
errs <- res$errors[!is.na(res$errors) & nzchar(res$errors)]
if (length(errs)) {
    cat("errors (replications):\n")
    print(head(sort(table(unlist(strsplit(unique(paste(res$cell, res$seed, res$errors)[!is.na(res$errors) & nzchar(res$errors)]), "; "))), decreasing = TRUE), 30))
}
ok <- res[res$estimator != "CRASH" & !is.na(res$estimate), ]
tab <- goal_column(cell_figures(ok), cells)
tab <- tab[order(tab$effect, tab$target, tab$cell, tab$estimator), ]
out <- if (nzchar(Sys.getenv("BENCH_COMBINE"))) "apes-review4" else sprintf("apes-review4%s", tag)
utils::write.csv(tab, file.path("bench", "results", paste0(out, ".csv")), row.names = FALSE)
writeLines(table_lines(tab), file.path("bench", "results", paste0(out, "-table.md")))
cat("flips:", sum(ok$flip[ok$target != "coef"], na.rm = TRUE), "of", sum(ok$target != "coef"), "\n")
u <- tab$target == "used"
print(table(tab$estimator[u], tab$goal[u] == "met"))
al <- tab$target == "all" & tab$estimator != "bife (bias_corr)"
print(table(tab$estimator[al], tab$goal[al] == "beats bife"))
