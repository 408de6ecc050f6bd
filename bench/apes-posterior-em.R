## The posterior effects with the grid's weights at the likelihood's
## maximum against the same after 300 EM steps from equal weights (the
## estimator before): bias of the APE of x over all units, coverage of the
## 95% interval, sd / se, in a few cells (static logit and probit, T = 4
## and 8, N = 500, skewed unit effects correlated with x).
##
##   R_LIBS=.lib Rscript bench/apes-posterior-em.R
##
## BENCH_REPS (150), BENCH_CORES (4).  Writes bench/results/apes-posterior-em.md.
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))
use_package_lib()
suppressPackageStartupMessages(library(brevanto))
reps <- as.integer(env_num("BENCH_REPS", 150))
cores <- as.integer(env_num("BENCH_CORES", 4))
one <- function(seed, model, T, N = 500) {
    set.seed(seed)
    F <- if (model == "logit") plogis else pnorm
    f <- if (model == "logit") dlogis else dnorm
    a <- (rchisq(N, 2) - 2) / 2                      # skewed, mean 0, sd 1
    id <- rep(seq_len(N), each = T)
    x <- 0.5 * a[id] + rnorm(N * T)
    z <- rnorm(N * T)
    eta <- a[id] + 1 * x - 0.5 * z
    d <- data.frame(id = id, time = rep(seq_len(T), N), x = x, z = z,
                    y = as.double(runif(N * T) < F(eta)))
    true <- mean(1 * f(eta))
    fit <- suppressMessages(suppressWarnings(fepanel(y ~ x + z | id, data = d, model = model,
                                                     control = fepanel_control(nthreads = 1))))
    out <- c(true = true)
    for (st in c(-1L, 300L)) {
        old <- options(brevanto.posterior_steps = st)
        a <- suppressMessages(apes(fit, effects = "posterior", sample = "all"))
        options(old)
        out[paste0(c("est", "se"), st)] <- c(coef(a)[["x"]], sqrt(diag(vcov(a)))[["x"]])
    }
    out
}
cells <- expand.grid(model = c("logit", "probit"), T = c(4L, 8L), stringsAsFactors = FALSE)
rows <- list()
for (i in seq_len(nrow(cells))) {
    cs <- cells[i, ]
    r <- do.call(rbind, parallel::mclapply(seq_len(reps), function(s)
        tryCatch(one(1000 * i + s, cs$model, cs$T), error = function(e) NULL),
        mc.cores = cores))
    for (st in c("-1", "300")) {
        est <- r[, paste0("est", st)]
        se <- r[, paste0("se", st)]
        rel <- (est - r[, "true"]) / r[, "true"]
        rows[[length(rows) + 1L]] <- data.frame(
            model = cs$model, T = cs$T, weights = if (st == "-1") "maximum" else "300 EM steps",
            reps = nrow(r), bias_pct = 100 * mean(rel), mc_se_pct = 100 * sd(rel) / sqrt(nrow(r)),
            coverage = mean(abs(est - r[, "true"]) <= 1.96 * se), sd_over_se = sd(est) / mean(se))
    }
    print(do.call(rbind, rows[length(rows) - 1:0]), row.names = FALSE)
}
res <- do.call(rbind, rows)
fmt <- function(x, k) formatC(x, format = "f", digits = k)
lines <- c("# Posterior effects: weights at the likelihood's maximum against 300 EM steps", "",
           sprintf("APE of x over all units (sample = \"all\"), N = 500, %d replications per cell, unit effects (chi2(2) - 2) / 2 (skewed), x = 0.5 alpha + N(0, 1), z ~ N(0, 1), beta = (1, -0.5), static panels, the MPL fit's coefficients. Bias relative to the sample's true APE (mean of beta_x f(eta) over every row), with its Monte Carlo standard error; coverage of the 95%% interval; sd of the estimates over their mean se.", reps), "",
           "| model | T | weights | reps | bias % | MC se % | coverage | sd / se |",
           "|---|---:|---|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(res))) {
    r <- res[i, ]
    lines <- c(lines, sprintf("| %s | %d | %s | %d | %s | %s | %s | %s |", r$model, r$T, r$weights,
                              r$reps, fmt(r$bias_pct, 2), fmt(r$mc_se_pct, 2), fmt(r$coverage, 3),
                              fmt(r$sd_over_se, 2)))
}
dir.create(file.path("bench", "results"), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path("bench", "results", "apes-posterior-em.md"))
cat("wrote bench/results/apes-posterior-em.md\n")
