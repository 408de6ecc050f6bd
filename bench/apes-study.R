## Simulation study of the average partial effects: bias in % of the true
## APE, coverage of the 95% Wald interval and sd/se, over the units the fit
## keeps and over all units, for static and dynamic logit and probit
## panels with normal, skewed and two-point unit effects.
##
##   R_LIBS=.lib Rscript bench/apes-study.R
##
## BENCH_REPS replications per cell (default 100), BENCH_CORES processes
## (default 8), BENCH_CELLS a regular expression on the cell names to run
## some cells only, BENCH_APPEND=1 to add to the csv of an earlier run.
## Writes bench/results/apes-study.{csv,md}; the csv grows cell by cell.
##
## Design: N = 500 units; z_i standardised normal, centred chi-square(1)
## ("skewed") or two-point (1 with probability 1/4); the unit effect
## alpha_i = c (-0.3 + s z_i) (s = 1.6, 1.1 for the two-point; c = 1.7 for
## the logit, 1 for the probit), the covariate x_it = c' (0.8 e_it + 0.5
## z_i), e_it standard normal (c' = 1.6 logit, 1 probit), so that x is
## correlated with the effect and 30-48% of the units have a varying
## response at T = 4; beta = 1, gamma = 0.5 on the lagged response of a
## dynamic panel whose period 0 is drawn from the static model.  The true
## APE is the average over the observations of the sample (kept units, or
## all) of beta f(eta_it) (x) or of F(eta with the lag 1) - F(with 0) (the
## lag), at the true alpha_i, beta, gamma and the observed lags.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({
    library(brevanto)
    library(parallel)
})
has_bife <- requireNamespace("bife", quietly = TRUE)
has_alpaca <- requireNamespace("alpaca", quietly = TRUE)

reps <- as.integer(env_num("BENCH_REPS", 100))
cores <- as.integer(env_num("BENCH_CORES", 8))
only <- Sys.getenv("BENCH_CELLS", "")
out_dir <- file.path("bench", "results")
csv <- file.path(out_dir, "apes-study.csv")
N <- 500L
b0 <- 1
g0 <- 0.5

cells <- expand.grid(dist = c("normal", "skewed", "twopoint"), T = c(4L, 8L, 12L),
                     dynamic = c(FALSE, TRUE), model = c("logit", "probit"),
                     stringsAsFactors = FALSE)
cells$name <- sprintf("%s-%s-T%d-%s", ifelse(cells$dynamic, "dynamic", "static"),
                      cells$model, cells$T, cells$dist)
if (nzchar(only))
    cells <- cells[grepl(only, cells$name), ]

zdraw <- function(n, dist) switch(dist,
    normal = rnorm(n),
    skewed = (rchisq(n, 1) - 1) / sqrt(2),
    twopoint = { p <- 0.25; b <- runif(n) < p; (b - p) / sqrt(p * (1 - p)) })

simulate <- function(model, dynamic, T, dist) {
    F <- if (model == "logit") plogis else pnorm
    sc <- if (model == "logit") 1.7 else 1
    z <- zdraw(N, dist)
    s <- if (dist == "twopoint") 1.1 else 1.6
    alpha <- sc * (-0.3 + s * z)
    P <- T + dynamic
    x <- (matrix(rnorm(N * P), N) * 0.8 + 0.5 * z) * (if (model == "logit") 1.6 else 1)
    y <- matrix(0, N, P)
    if (dynamic) {
        y[, 1] <- runif(N) < F(alpha + b0 * x[, 1])
        for (t in 2:P) y[, t] <- runif(N) < F(alpha + b0 * x[, t] + g0 * y[, t - 1L])
    } else y[] <- runif(N * P) < F(alpha + b0 * x)
    d <- data.frame(id = rep(seq_len(N), each = P), time = rep(seq_len(P) - dynamic, N),
                    x = c(t(x)), y = c(t(y)) + 0)
    lag <- NULL
    dd <- d
    if (dynamic) {
        first <- d$time == 0
        lag <- d$y[which(!first) - 1L]
        dd <- d[!first, ]
    }
    F <- if (model == "logit") plogis else pnorm
    f <- if (model == "logit") dlogis else dnorm
    e0 <- alpha[dd$id] + b0 * dd$x
    truth <- if (dynamic) cbind(x = b0 * f(e0 + g0 * lag), `lag(y)` = F(e0 + g0) - F(e0))
             else cbind(x = b0 * f(e0))
    yb <- tapply(dd$y, dd$id, mean)
    kept <- (yb > 0 & yb < 1)[as.character(dd$id)]
    list(d = d, truth_kept = colMeans(truth[kept, , drop = FALSE]),
         truth_all = colMeans(truth), share_kept = mean(yb > 0 & yb < 1),
         n_kept = sum(kept), n_all = nrow(dd))
}

one_rep <- function(cell, seed) {
    set.seed(seed)
    model <- cell$model; dynamic <- cell$dynamic
    s <- simulate(model, dynamic, cell$T, cell$dist)
    fit <- tryCatch(suppressMessages(suppressWarnings(
        fepanel(y ~ x | id, data = s$d, model = model, dynamic = dynamic, time = "time"))),
        error = function(e) NULL)
    if (is.null(fit))
        return(NULL)
    rows <- list()
    add <- function(estimator, target, est, se, truth, cf = coef(fit)) {
        effs <- names(truth)
        rows[[length(rows) + 1L]] <<- data.frame(
            cell = cell$name, model = model, dynamic = dynamic, T = cell$T,
            dist = cell$dist, seed = seed, estimator = estimator, target = target,
            effect = effs, estimate = unname(est[effs]), se = unname(se[effs]),
            truth = unname(truth), share_kept = s$share_kept,
            coef_sign = unname(sign(cf[effs])), stringsAsFactors = FALSE)
    }
    ours <- function(label, f, ...) for (target in c("kept", "all")) {
        a <- tryCatch(suppressWarnings(apes(f, sample = if (target == "kept") "estimation" else "all",
                                            progress = FALSE, ...)),
                      error = function(e) NULL)
        if (!is.null(a))
            add(label, target, coef(a), sqrt(diag(vcov(a))),
                if (target == "kept") s$truth_kept else s$truth_all, coef(f))
    }
    ours("corrected", fit)
    ours("profile", fit, effects = "profile")
    ours("penalised (previous default)", fit, effects = "penalised")
    if (dynamic) {
        bc <- tryCatch(suppressMessages(suppressWarnings(bias_correct(fit))),
                       error = function(e) NULL)
        if (!is.null(bc))
            ours("corrected at bias_correct()", bc)
    }
    ## the peers average over every observation, the dropped units' effects
    ## at 0; over the kept units that is a rescaling
    bd <- s$d
    rhs <- "x"
    if (dynamic) {
        bd$ylag <- c(NA, bd$y[-nrow(bd)])
        bd <- bd[bd$time > 0, ]
        rhs <- "x + ylag"
    }
    peer <- function(label, a) if (!is.null(a)) {
        cf <- setNames(unname(a$coef), names(s$truth_all))
        est <- setNames(unname(a$est), names(s$truth_all))
        se <- setNames(unname(a$se), names(s$truth_all))
        add(label, "all", est, se, s$truth_all, cf)
        r <- s$n_all / s$n_kept
        add(label, "kept", est * r, se * r, s$truth_kept, cf)
    }
    if (has_bife)
        peer("bife (bias_corr)", tryCatch({
            bf <- suppressMessages(bife::bife(as.formula(paste("y ~", rhs, "| id")), data = bd,
                                              model = model))
            bc <- bife::bias_corr(bf, L = if (dynamic) 1L else 0L)
            a <- bife::get_APEs(bc)
            list(est = a$delta, se = sqrt(diag(a$vcov)), coef = coef(bc))
        }, error = function(e) NULL))
    if (has_alpaca)
        peer("alpaca (biasCorr)", tryCatch({
            af <- suppressMessages(alpaca::feglm(as.formula(paste("y ~", rhs, "| id")), data = bd,
                                                 family = binomial(model)))
            bc <- alpaca::biasCorr(af, L = if (dynamic) 1L else 0L)
            a <- alpaca::getAPEs(bc)
            list(est = a$delta, se = sqrt(diag(a$vcov)), coef = coef(bc))
        }, error = function(e) NULL))
    do.call(rbind, rows)
}

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
if (Sys.getenv("BENCH_REPORT_ONLY") == "1")
    cells <- cells[0, ]
if (nrow(cells) && file.exists(csv) && Sys.getenv("BENCH_APPEND") != "1")
    invisible(file.remove(csv))
t_start <- Sys.time()
for (ci in seq_len(nrow(cells))) {
    cell <- cells[ci, ]
    t0 <- Sys.time()
    seeds <- 1e5 * match(cell$name, cells$name) + seq_len(reps)
    res <- mclapply(seeds, function(sd) tryCatch(one_rep(cell, sd), error = function(e) NULL),
                    mc.cores = cores, mc.preschedule = FALSE)
    res <- do.call(rbind, res[vapply(res, is.data.frame, TRUE)])
    write.table(res, csv, sep = ",", row.names = FALSE,
                col.names = !file.exists(csv), append = file.exists(csv))
    cat(sprintf("%-28s %4d replications  %6.1f s\n", cell$name, length(unique(res$seed)),
                as.numeric(difftime(Sys.time(), t0, units = "secs"))))
}
cat(sprintf("total %.1f min\n", as.numeric(difftime(Sys.time(), t_start, units = "mins"))))

## ---- the report ------------------------------------------------------------

d <- read.csv(csv, stringsAsFactors = FALSE, check.names = FALSE)
d$err <- d$estimate - d$truth
d$covered <- abs(d$err) <= qnorm(0.975) * d$se
d$flip <- sign(d$estimate) != d$coef_sign
key <- c("model", "dynamic", "T", "dist", "estimator", "target", "effect")
S <- do.call(rbind, lapply(split(d, d[key], drop = TRUE), function(g) {
    R <- nrow(g)
    tr <- mean(g$truth)
    cv <- mean(g$covered, na.rm = TRUE)
    data.frame(g[1L, key], reps = R, bias = 100 * mean(g$err) / tr,
               bias_mcse = 100 * sd(g$err) / sqrt(R) / tr,
               coverage = 100 * cv, coverage_mcse = 100 * sqrt(cv * (1 - cv) / R),
               sd_se = sd(g$err) / mean(g$se, na.rm = TRUE),
               flips = sum(g$flip, na.rm = TRUE),
               kept_share = 100 * mean(g$share_kept), stringsAsFactors = FALSE)
}))
S <- S[order(S$model, S$dynamic, S$effect, S$target, S$T, S$dist, S$estimator), ]
rownames(S) <- NULL
write.csv(S, file.path(out_dir, "apes-study-summary.csv"), row.names = FALSE)

goal <- function(r) {
    if (r$estimator != "corrected" && !grepl("bias_correct", r$estimator)) return("")
    tol <- if (r$effect == "lag(y)") (if (r$T >= 8) 2 else 5) else (if (r$T >= 8) 1 else 2)
    if (r$target == "all") return("")
    ok <- abs(r$bias) <= tol && r$coverage >= 93 && r$coverage <= 97 &&
        r$sd_se >= 0.9 && r$sd_se <= 1.1
    if (ok) "met" else "missed"
}
fmt <- function(x, k = 1) formatC(x, format = "f", digits = k)
lines <- c("# Average partial effects in short panels: simulation study", "",
           sprintf("Up to %d replications per cell (see `reps`), N = %d units, beta = %g, gamma = %g (dynamic). Design in the head of bench/apes-study.R.",
                   max(S$reps), N, b0, g0),
           "Bias in % of the true APE (Monte Carlo standard error in brackets), coverage in % of the 95% Wald interval (its MCSE), `sd/se` the spread of the errors over the mean standard error, `flips` the replications whose estimate has the other sign than its coefficient.",
           "Targets: `kept`, the average over the observations of the units whose response varies; `all`, over every unit's observations.",
           "Estimators: `corrected` (the default of apes(): profile unit effects at the fit's estimate, each unit's effect sum corrected for the bias and the variance of its effect on the log scale), `profile` (the plug-in), `penalised (previous default)`, `corrected at bias_correct()` (the same at the coefficients of bias_correct(fit), as lag = \"corrected\" gives), bife and alpaca after their bias corrections (their all-units averages count the dropped units at 0; over the kept units rescaled).",
           "Goal (kept units, `corrected`): |bias| <= 1% at T >= 8 and 2% at T = 4 (the lag: 2% and 5%, with lag = \"corrected\"), coverage 93-97%, sd/se 0.9-1.1; over all units: smaller |bias| than bife's.", "")
## the summary: per cell, the default against the goals and against bife
pick <- function(est, target, effect) {
    q <- S[S$estimator == est & S$target == target & S$effect == effect, ]
    q$key <- paste(q$model, q$dynamic, q$T, q$dist)
    q
}
ck <- pick("corrected", "kept", "x")
ca <- pick("corrected", "all", "x")
ba <- pick("bife (bias_corr)", "all", "x")
lk <- pick("corrected at bias_correct()", "kept", "lag(y)")
la <- pick("corrected at bias_correct()", "all", "lag(y)")
bl <- pick("bife (bias_corr)", "all", "lag(y)")
lines <- c(lines, "## Summary: the default (`corrected`) per cell", "",
           "x over the kept units against the goal; x over all units against bife's all-units average (|bias|); the lag's effect at the coefficients of bias_correct() (kept and all units, bife's all-units in brackets).", "",
           "| model | dynamic | T | effects | kept units % | x kept: bias % (MCSE), cover %, sd/se | goal | x all: bias %, cover %, sd/se | bife all: bias % | better than bife | lag kept (bias_correct): bias %, cover % | lag all: bias % (bife) |",
           "|---|---|---:|---|---:|---|---|---:|---:|---|---|---|")
for (i in seq_len(nrow(ck))) {
    r <- ck[i, ]
    a <- ca[ca$key == r$key, ]
    b <- ba[ba$key == r$key, ]
    l <- lk[lk$key == r$key, ]
    l2 <- la[la$key == r$key, ]
    b2 <- bl[bl$key == r$key, ]
    better <- if (nrow(a) && nrow(b)) (if (abs(a$bias) < abs(b$bias)) "yes" else "no") else ""
    lines <- c(lines, sprintf("| %s | %s | %d | %s | %s | %s (%s), %s, %s | %s | %s | %s | %s | %s | %s |",
        r$model, r$dynamic, r$T, r$dist, fmt(r$kept_share, 0), fmt(r$bias, 2), fmt(r$bias_mcse, 2),
        fmt(r$coverage), fmt(r$sd_se, 2), goal(r),
        if (nrow(a)) sprintf("%s, %s, %s", fmt(a$bias, 2), fmt(a$coverage), fmt(a$sd_se, 2)) else "", if (nrow(b)) fmt(b$bias, 2) else "", better,
        if (nrow(l)) sprintf("%s, %s", fmt(l$bias, 2), fmt(l$coverage)) else "",
        if (nrow(l2)) sprintf("%s (%s)", fmt(l2$bias, 2), if (nrow(b2)) fmt(b2$bias, 2) else "") else ""))
}
fl <- S[S$estimator == "corrected", ]
lines <- c(lines, "", sprintf("Replications in which the default's estimate has the other sign than its coefficient: %d of %d estimates.",
                              sum(fl$flips), sum(fl$reps)), "")
for (grp in split(S, S[c("model", "dynamic", "effect")], drop = TRUE)) {
    lines <- c(lines, sprintf("## %s %s, effect of %s", if (grp$dynamic[1]) "dynamic" else "static",
                              grp$model[1], grp$effect[1]), "",
               "| target | T | effects | estimator | bias % | coverage % | sd/se | flips | kept units % | goal |",
               "|---|---:|---|---|---:|---:|---:|---:|---:|---|")
    for (i in seq_len(nrow(grp))) {
        r <- grp[i, ]
        lines <- c(lines, sprintf("| %s | %d | %s | %s | %s (%s) | %s (%s) | %s | %d | %s | %s |",
                                  r$target, r$T, r$dist, r$estimator, fmt(r$bias, 2), fmt(r$bias_mcse, 2),
                                  fmt(r$coverage), fmt(r$coverage_mcse), fmt(r$sd_se, 2), r$flips,
                                  fmt(r$kept_share, 0), goal(r)))
    }
    lines <- c(lines, "")
}
writeLines(lines, file.path(out_dir, "apes-study.md"))
cat("wrote", file.path(out_dir, "apes-study.md"), "\n")
