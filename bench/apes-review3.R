## A third independent check of apes(), on a design of its own:
##  - logit (gamma = 1 when dynamic) and probit (gamma = 0.5), static and
##    first-order dynamic;
##  - unit effects a0 + s u, u standardised: Student t with 3 df (heavy
##    tails), a three-point mixture (-1.9 / 0.1 / 1.4 with shares .25 / .45
##    / .30, standardised) or a wide uniform (s x 1.4);
##  - x_it = 0.5 u_i + s_i e_it, s_i = exp(0.5 v_i + 0.25 u_i): the
##    covariate's within-unit variance differs across units and with the
##    effect, so its unit mean and its deviations both carry u;
##  - d_it = 1(t >= S_i), a 0/1 covariate that switches on at a
##    unit-specific time S_i (earlier for larger u; about a fifth never);
##  - T = 5 and T = 10 balanced, and `attr`: T = 10 with each unit leaving
##    after T_i periods, T_i uniform on 3..10 (T_i + 1 rows in a dynamic
##    panel, the first the initial response);
##  - one cell with time effects (tau_t, non-monotone) modelled by
##    factor(time); one cell with non-integer sampling weights per unit
##    (w_i = exp(0.5 u_i + 0.3 e_i), a method = "ML" fit, the targets the
##    weighted averages);
##  - 40-75% of the units with a constant response.
## Targets: the APE of x, of d, and of the lag (dynamic) over the units used
## and over all units, the true effects averaged over the same modelled rows
## (with the weights in the weighted cell).  Estimators: apes(fit) (the
## default) and effects = "penalised", "posterior", "profile", each over the
## units used and all units; on the first BENCH_BC replications of a cell
## apes(bias_correct(fit)) (its default, the posterior effects) over both,
## and for dynamic fits apes(fit, lag = "corrected")'s lag (computed from
## the same corrected fit, see below); bife's get_APEs after bias_corr over
## all units (unweighted cells).
##
##   BENCH_REPS=100 BENCH_BC=40 BENCH_CORES=3 Rscript bench/apes-review3.R
##   BENCH_COMBINE=1 Rscript bench/apes-review3.R     # pool the raw files
##   BENCH_SPEED=1 Rscript bench/apes-review3.R       # apes() / fit at 1e4 units
##   BENCH_CELLS=weighted BENCH_WSCALE=0.1 BENCH_TAG=-w01 ...   # the weights / 10
##
## BENCH_CELLS (a regex) selects cells, BENCH_TAG names the raw file,
## BENCH_SEED shifts the seeds.

options(brevanto.nthreads = 1L)   # one thread per worker: mclapply runs the workers
suppressPackageStartupMessages({
    library(brevanto, lib.loc = if (dir.exists(".lib")) ".lib" else NULL)
    library(parallel)
})
has_bife <- requireNamespace("bife", quietly = TRUE)
reps <- as.integer(Sys.getenv("BENCH_REPS", "100"))
n_bc <- as.integer(Sys.getenv("BENCH_BC", "40"))
cores <- as.integer(Sys.getenv("BENCH_CORES", "3"))
only <- Sys.getenv("BENCH_CELLS", "")
seed0 <- as.integer(Sys.getenv("BENCH_SEED", "0"))
N <- as.integer(Sys.getenv("BENCH_N", "450"))
## the weighted cell's weights times this (their scale should not matter to
## an average over sampling weights)
wscale <- as.numeric(Sys.getenv("BENCH_WSCALE", "1"))

par_of <- function(model) {
    if (model == "logit")
        list(a0 = -1.3, sa = 3.0, bx = 0.7, bd = -0.8, g = 1.0, F = plogis, f = dlogis)
    else list(a0 = -0.8, sa = 1.8, bx = 0.42, bd = -0.5, g = 0.5, F = pnorm, f = dnorm)
}

three <- c(-1.9, 0.1, 1.4); p3 <- c(0.25, 0.45, 0.30)
m3 <- sum(three * p3); s3 <- sqrt(sum((three - m3)^2 * p3))
draw_u <- function(n, dist) switch(dist,
    t3 = rt(n, 3) / sqrt(3),
    three = (sample(three, n, TRUE, p3) - m3) / s3,
    unif = runif(n, -sqrt(3), sqrt(3)))

simulate <- function(cell, n = N) {
    p <- par_of(cell$model)
    dyn <- cell$dynamic
    u <- draw_u(n, cell$dist)
    ## wider at T = 10, for 40-75% constant units there too
    alpha <- p$a0 + p$sa * u * (if (cell$dist == "unif") 1.4 else 1) *
        (if (cell$T == 10L && !cell$attr) (if (cell$dist == "unif") 1.3 else 1.5) else 1)
    Tn <- cell$T
    Ti <- if (cell$attr) sample(3:Tn, n, TRUE) else rep(Tn, n)
    P <- Tn + dyn
    id <- rep(seq_len(n), each = P)
    time <- rep(seq_len(P) - dyn, n)
    si <- exp(0.5 * rnorm(n) + 0.25 * u)
    x <- 0.5 * u[id] + si[id] * rnorm(length(id))
    S <- 2L + floor((Tn + 2) * plogis(rnorm(n, -0.8 * u, 0.8)))
    d <- as.numeric(time >= S[id])
    tau <- if (cell$ftime) 0.6 * sin(1.3 * time) - 0.03 * time^2 else 0
    eta0 <- alpha[id] + p$bx * x + p$bd * d + tau
    y <- numeric(length(id))
    lag <- rep(NA_real_, length(id))
    for (t in seq_len(P)) {
        r <- seq(t, length(id), by = P)
        if (dyn && t > 1L) lag[r] <- y[r - 1L]
        e <- eta0[r] + if (dyn && t > 1L) p$g * lag[r] else 0
        y[r] <- runif(n) < p$F(e)
    }
    ## a unit's periods 1..T_i (0..T_i with its initial response)
    keep <- time <= Ti[id]
    est <- keep & time >= 1L
    e <- eta0 + if (dyn) p$g * ifelse(is.na(lag), 0, lag) else 0
    tr <- cbind(x = p$bx * p$f(e),
                d = p$F(e - p$bd * d + p$bd) - p$F(e - p$bd * d))
    if (dyn)
        tr <- cbind(tr, `lag(y)` = p$F(e - p$g * lag + p$g) - p$F(e - p$g * lag))
    tr <- tr[est, , drop = FALSE]
    w <- if (cell$weighted) wscale * exp(0.5 * u + 0.3 * rnorm(n)) else rep(1, n)
    wr <- w[id[est]]
    yb <- tapply(y[est], id[est], mean)
    used_unit <- yb > 0 & yb < 1
    kept <- used_unit[as.character(id[est])]
    wm <- function(k) colSums(tr[k, , drop = FALSE] * wr[k]) / sum(wr[k])
    dat <- data.frame(id = id, time = time, x = x, d = d, y = y + 0, w = w[id])[keep, ]
    list(data = dat, truth_used = wm(kept), truth_all = wm(rep(TRUE, length(kept))),
         share_constant = 1 - mean(used_unit), n_used = sum(kept))
}

fml_of <- function(cell) if (cell$ftime) y ~ x + d + factor(time) | id else y ~ x + d | id

fit_of <- function(cell, dat) {
    args <- list(fml_of(cell), data = dat, model = cell$model, dynamic = cell$dynamic,
                 time = "time")
    if (cell$weighted) { args$weights <- quote(w); args$method <- "ML" }
    suppressMessages(suppressWarnings(do.call(fepanel, args)))
}

one <- function(cell, seed, rep_no) {
    set.seed(seed)
    s <- simulate(cell)
    t0 <- proc.time()[[3]]
    fit <- tryCatch(fit_of(cell, s$data), error = function(e) NULL)
    fit_secs <- proc.time()[[3]] - t0
    if (is.null(fit)) return(NULL)
    p <- par_of(cell$model)
    rows <- list()
    err <- character()
    effs <- c("x", "d", if (cell$dynamic) "lag(y)")
    add <- function(estimator, target, a, cf, nm = effs, secs = NA) {
        tr <- if (target == "used") s$truth_used else s$truth_all
        est <- coef(a)
        names(est)[grepl("lag", names(est))] <- "lag(y)"
        se <- sqrt(diag(vcov(a)))
        names(se) <- names(est)
        rows[[length(rows) + 1L]] <<- data.frame(
            cell = cell$name, seed = seed, estimator = estimator, target = target,
            effect = nm, estimate = unname(est[nm]), se = unname(se[nm]),
            truth = unname(tr[nm]), coef = unname(cf[nm]),
            flip = unname(sign(est[nm]) != sign(cf[nm])),
            constant = s$share_constant, secs = secs, fit_secs = fit_secs,
            stringsAsFactors = FALSE)
    }
    call_apes <- function(label, f, target, effects = NULL, ...) {
        args <- list(f, progress = FALSE, sample = if (target == "used") "estimation" else "all", ...)
        if (!is.null(effects)) args$effects <- effects
        t0 <- proc.time()[[3]]
        a <- tryCatch(suppressWarnings(do.call(apes, args)), error = function(e) {
            err <<- c(err, sprintf("%s/%s: %s [%s]", label, target, conditionMessage(e),
                                   class(e)[1]))
            NULL
        })
        if (!is.null(a) && target == "used" && !cell$weighted &&
            a$nobs_averaged != s$n_used)
            err <<- c(err, sprintf("%s: averaged %s rows, the units used have %d",
                                   label, format(a$nobs_averaged), s$n_used))
        list(a = a, secs = proc.time()[[3]] - t0)
    }
    cf <- coef(fit)
    names(cf)[grepl("lag", names(cf))] <- "lag(y)"
    truecf <- c(x = p$bx, d = p$bd, `lag(y)` = p$g)
    ## the fit's coefficient errors, in per cent, as rows of their own
    cb_row <- function(label, cc) data.frame(
        cell = cell$name, seed = seed, estimator = label, target = "coef", effect = effs,
        estimate = unname(cc[effs]), se = NA, truth = unname(truecf[effs]),
        coef = unname(cc[effs]), flip = FALSE, constant = s$share_constant, secs = NA,
        fit_secs = fit_secs, stringsAsFactors = FALSE)
    rows[[1L]] <- cb_row("fit", cf)
    for (effects in c("default", "penalised", "posterior", "profile")) {
        if (effects == "penalised" && cell$weighted) next
        for (target in c("used", "all")) {
            r <- call_apes(effects, fit, target, if (effects != "default") effects)
            if (!is.null(r$a)) {
                add(if (effects == "default") paste0("default (", r$a$effects, ")") else effects,
                    target, r$a, cf, secs = r$secs)
            }
        }
    }
    if (rep_no <= n_bc) {
        t0 <- proc.time()[[3]]
        bc <- tryCatch(suppressMessages(suppressWarnings(
            bias_correct(fit, progress = FALSE))), error = function(e) {
                err <<- c(err, paste("bias_correct:", conditionMessage(e))); NULL })
        bc_secs <- proc.time()[[3]] - t0
        if (!is.null(bc)) {
            cb <- coef(bc)
            names(cb)[grepl("lag", names(cb))] <- "lag(y)"
            rows[[length(rows) + 1L]] <- cb_row("bias_correct", cb)
            for (target in c("used", "all")) {
                r <- call_apes("bc", bc, target)
                if (!is.null(r$a))
                    add(paste0("at bias_correct (", r$a$effects, ")"), target, r$a, cb,
                        secs = r$secs + bc_secs)
                if (cell$dynamic) {
                    ## apes(fit, lag = "corrected") reports the lag's effect of
                    ## apes(bias_correct(fit), effects = <the fit's default>)
                    de <- if (target == "all") "posterior"
                          else if (cell$weighted) "corrected" else "penalised"
                    r2 <- call_apes("lag corrected", bc, target, de)
                    if (!is.null(r2$a))
                        add("lag = corrected", target, r2$a, cb, nm = "lag(y)")
                }
            }
        }
    }
    if (has_bife && !cell$weighted) {
        bd <- s$data
        if (cell$dynamic) {
            prev <- match(paste(bd$id, bd$time - 1), paste(bd$id, bd$time))
            bd$ylag <- bd$y[prev]
            bd <- bd[!is.na(bd$ylag), ]
        }
        rhs <- paste(c("x", "d", if (cell$dynamic) "ylag", if (cell$ftime) "factor(time)"),
                     collapse = " + ")
        bfml <- stats::as.formula(paste("y ~", rhs, "| id"))
        r <- tryCatch({
            bf <- suppressMessages(bife::bife(bfml, data = bd, model = cell$model))
            bb <- suppressMessages(bife::bias_corr(bf, L = if (cell$dynamic) 1L else 0L))
            ap <- suppressMessages(bife::get_APEs(bb))
            nm <- names(ap$delta)
            nm[nm == "ylag"] <- "lag(y)"
            cb <- coef(bb)
            names(cb)[names(cb) == "ylag"] <- "lag(y)"
            list(estimate = stats::setNames(ap$delta, nm),
                 se = stats::setNames(sqrt(diag(ap$vcov)), nm), cb = cb)
        }, error = function(e) { err <<- c(err, paste("bife:", conditionMessage(e))); NULL })
        if (!is.null(r))
            rows[[length(rows) + 1L]] <- data.frame(
                cell = cell$name, seed = seed, estimator = "bife (bias_corr)", target = "all",
                effect = effs, estimate = unname(r$estimate[effs]), se = unname(r$se[effs]),
                truth = unname(s$truth_all[effs]), coef = unname(r$cb[effs]),
                flip = unname(sign(r$estimate[effs]) != sign(r$cb[effs])),
                constant = s$share_constant, secs = NA, fit_secs = fit_secs,
                stringsAsFactors = FALSE)
    }
    out <- do.call(rbind, rows)
    out$errors <- paste(err, collapse = "; ")
    out
}

## per cell, estimator, target and effect: bias and RMSE in per cent of the
## true effect (the coefficients' rows: of the true coefficient), coverage
## of the 95% interval, sd/se, flips, MC standard errors
cell_figures <- function(ok) {
    key <- interaction(ok$cell, ok$estimator, ok$target, ok$effect, drop = TRUE, sep = "|")
    do.call(rbind, lapply(split(ok, key), function(g) {
        e <- g$estimate - g$truth
        rel <- 100 * e / g$truth
        cover <- (abs(e) <= qnorm(0.975) * g$se)[!is.na(g$se)]
        data.frame(effect = g$effect[1], cell = g$cell[1], estimator = g$estimator[1],
                   target = g$target[1], reps = nrow(g), constant = 100 * mean(g$constant),
                   truth = mean(g$truth), bias = mean(rel), bias_se = sd(rel) / sqrt(nrow(g)),
                   median = median(rel), rmse = sqrt(mean(rel^2)), coverage = 100 * mean(cover),
                   cov_se = 100 * sqrt(mean(cover) * (1 - mean(cover)) / length(cover)),
                   sdse = sd(e[!is.na(g$se)]) / mean(g$se, na.rm = TRUE),
                   no_se = sum(is.na(g$se)), flips = sum(g$flip, na.rm = TRUE),
                   secs = mean(g$secs), fit_secs = mean(g$fit_secs),
                   stringsAsFactors = FALSE)
    }))
}

goal_column <- function(tab) {
    tab$goal <- ""
    short <- grepl("-T5-", tab$cell)
    lim <- ifelse(short, 2, 1)
    lag <- tab$effect == "lag(y)"
    lim[lag] <- ifelse(short[lag], 5, 2)
    u <- which(tab$target == "used")
    for (i in u) {
        m <- character()
        if (abs(tab$bias[i]) > lim[i]) m <- c(m, sprintf("bias %+.1f vs %g", tab$bias[i], lim[i]))
        if (isTRUE(tab$coverage[i] < 93 || tab$coverage[i] > 97)) m <- c(m, sprintf("cov %.0f", tab$coverage[i]))
        if (is.finite(tab$sdse[i]) && (tab$sdse[i] < 0.9 || tab$sdse[i] > 1.1))
            m <- c(m, sprintf("sd/se %.2f", tab$sdse[i]))
        tab$goal[i] <- if (length(m)) paste("missed:", paste(m, collapse = ", ")) else "met"
    }
    al <- which(tab$target == "all" & tab$estimator != "bife (bias_corr)")
    for (i in al) {
        j <- which(tab$target == "all" & tab$estimator == "bife (bias_corr)" &
                   tab$cell == tab$cell[i] & tab$effect == tab$effect[i])
        if (length(j)) tab$goal[i] <- if (abs(tab$bias[i]) < abs(tab$bias[j])) "beats bife" else
            sprintf("worse than bife (%+.1f)", tab$bias[j])
    }
    tab
}

table_lines <- function(tab) c(
    "| effect | target | cell | estimator | reps | constant % | true | bias % (MCSE) | median % | RMSE % | coverage % (MCSE) | sd/se | flips | secs | goal |",
    "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    sprintf("| %s | %s | %s | %s | %d | %.0f | %.4f | %+.2f (%.2f) | %+.1f | %.1f | %s | %s | %d | %s | %s |",
            tab$effect, tab$target, tab$cell, tab$estimator, tab$reps, tab$constant,
            tab$truth, tab$bias, tab$bias_se, tab$median, tab$rmse,
            ifelse(tab$target == "coef", "", sprintf("%.1f (%.1f)", tab$coverage, tab$cov_se)),
            ifelse(tab$target == "coef", "", sprintf("%.2f", tab$sdse)), tab$flips,
            ifelse(is.na(tab$secs), "", sprintf("%.3f", tab$secs)), tab$goal))

if (nzchar(Sys.getenv("BENCH_COMBINE"))) {
    files <- Sys.glob("bench/results/apes-review3*-raw.csv.gz")
    res <- do.call(rbind, lapply(files, function(f) read.csv(gzfile(f), stringsAsFactors = FALSE)))
    cat("crashes:", sum(res$estimator == "CRASH"), "\n")
    errs <- unique(res$errors[!is.na(res$errors) & nzchar(res$errors)])
    cat("errors:\n"); print(head(errs, 30))
    ok <- res[res$estimator != "CRASH" & !is.na(res$estimate), ]
    tab <- goal_column(cell_figures(ok))
    tab <- tab[order(tab$effect, tab$target, tab$cell, tab$estimator), ]
    write.csv(tab, "bench/results/apes-review3.csv", row.names = FALSE)
    ## the table of apes-review3.md, under its hand-written findings
    writeLines(table_lines(tab), "bench/results/apes-review3-table.md")
    cat("flips:", sum(ok$flip[ok$target != "coef"], na.rm = TRUE), "of",
        sum(ok$target != "coef"), "\n")
    u <- tab$target == "used"
    print(table(tab$estimator[u], tab$goal[u] == "met"))
    al <- tab$target == "all" & tab$estimator != "bife (bias_corr)"
    print(table(tab$estimator[al], tab$goal[al] == "beats bife"))
    quit(save = "no")
}

if (nzchar(Sys.getenv("BENCH_SPEED"))) {
    ## apes() against the fit at 1e4 units, one thread
    options(brevanto.nthreads = 1L)
    sp <- list()
    for (cc in list(list(model = "logit", dynamic = FALSE), list(model = "probit", dynamic = TRUE))) {
        for (Tn in c(5L, 10L)) {
            cell <- list(model = cc$model, dynamic = cc$dynamic, dist = "t3", T = Tn,
                         attr = FALSE, ftime = FALSE, weighted = FALSE)
            set.seed(Tn)
            s <- simulate(cell, 1e4)
            ## the median of 3 runs, one run where it takes over 3 s
            med <- function(f) {
                t1 <- system.time(f())[["elapsed"]]
                if (t1 > 3) t1 else median(c(t1, replicate(2, system.time(f())[["elapsed"]])))
            }
            fit <- fit_of(cell, s$data)
            tf <- med(function() fit_of(cell, s$data))
            for (effects in c("penalised", "corrected", "profile", "posterior"))
                for (smp in c("estimation", "all")) {
                    ta <- med(function() apes(fit, effects = effects, sample = smp, progress = FALSE))
                    sp[[length(sp) + 1L]] <- data.frame(
                        model = cc$model, dynamic = cc$dynamic, T = Tn, effects = effects,
                        sample = smp, fit_s = tf, apes_s = ta, ratio = ta / tf)
                }
        }
    }
    sp <- do.call(rbind, sp)
    print(sp)
    writeLines(c("| model | dynamic | T | effects | sample | fit s | apes s | apes / fit |",
                 "|---|---|---:|---|---|---:|---:|---:|",
                 sprintf("| %s | %s | %d | %s | %s | %.3f | %.3f | %.2f |", sp$model, sp$dynamic,
                         sp$T, sp$effects, sp$sample, sp$fit_s, sp$apes_s, sp$ratio)),
               "bench/results/apes-review3-speed.md")
    quit(save = "no")
}

cells <- expand.grid(design = c("T5", "T10", "attr"), dynamic = c(FALSE, TRUE),
                     model = c("logit", "probit"), stringsAsFactors = FALSE)
## the effect distributions rotate over the cells: every model and design
## meets each of them once across the four model rows
rot <- c("t3", "three", "unif")
cells$dist <- rot[(seq_len(nrow(cells)) - 1L + (seq_len(nrow(cells)) - 1L) %/% 3L) %% 3L + 1L]
cells$ftime <- FALSE
cells$weighted <- FALSE
cells <- rbind(cells,
               data.frame(design = "T5", dynamic = FALSE, model = "probit", dist = "t3",
                          ftime = TRUE, weighted = FALSE),
               data.frame(design = "T10", dynamic = TRUE, model = "logit", dist = "three",
                          ftime = FALSE, weighted = TRUE))
cells$T <- c(T5 = 5L, T10 = 10L, attr = 10L)[cells$design]
cells$attr <- cells$design == "attr"
cells$name <- sprintf("%s-%s-%s-%s%s%s", ifelse(cells$dynamic, "dynamic", "static"),
                      cells$model, cells$design, cells$dist,
                      ifelse(cells$ftime, "-ftime", ""), ifelse(cells$weighted, if (wscale == 1) "-weighted" else sprintf("-weighted-x%g", wscale), ""))
if (nzchar(only)) cells <- cells[grepl(only, cells$name), ]

t0 <- Sys.time()
res <- do.call(rbind, lapply(seq_len(nrow(cells)), function(ci) {
    r <- mclapply(seq_len(reps), function(k) {
        sd <- k + 1e5 * ci + 77 + seed0
        tryCatch(one(cells[ci, ], sd, k), error = function(e)
            data.frame(cell = cells$name[ci], seed = sd, estimator = "CRASH",
                       target = NA, effect = NA, estimate = NA, se = NA, truth = NA,
                       coef = NA, flip = NA, constant = NA, secs = NA, fit_secs = NA,
                       errors = conditionMessage(e)))
    }, mc.cores = cores)
    message(cells$name[ci], " ", format(Sys.time()))
    do.call(rbind, r)
}))
mins <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
tag <- Sys.getenv("BENCH_TAG", "")
utils::write.csv(res, gzfile(file.path("bench", "results",
                                       sprintf("apes-review3%s-raw.csv.gz", tag))), row.names = FALSE)
ok <- res[res$estimator != "CRASH" & !is.na(res$estimate), ]
tab <- goal_column(cell_figures(ok))
tab <- tab[order(tab$effect, tab$target, tab$cell, tab$estimator), ]
writeLines(c(sprintf("%d replications per cell (bias_correct on %d), N = %d, %.1f mins on %d cores; crashes: %d; replications with an error: %d.",
                     reps, min(reps, n_bc), N, mins, cores, sum(res$estimator == "CRASH"),
                     length(unique(paste(res$cell, res$seed)[nzchar(res$errors)]))), "",
             table_lines(tab)),
           file.path("bench", "results", sprintf("apes-review3%s-table.md", tag)))
errs <- unique(res$errors[!is.na(res$errors) & nzchar(res$errors)])
if (length(errs)) { cat("errors:\n"); print(head(errs, 20)) }
cat(sprintf("%.1f mins\n", mins))
