## The checks behind bench/results/boot-design.md ("What the lag bias of
## the two-point cells comes from", "Why the covariate's intervals are
## conservative"), in the cells of bench/boot-design.R, N = 500, T = 4:
##   BENCH_CHECK=R50       the correction with R = 10 and R = 50 on the same
##                         data sets and seeds
##   BENCH_CHECK=variance  the MPL's spread, the simulated panels' variance,
##                         the slope of the corrected estimate on the MPL's
##                         across samples against G^-1, and sd/se with the
##                         default variance and with (1 + 1/R) G^-1 V G^-T
##   BENCH_CHECK=slope     the slope of the MPL's mean in beta and gamma
##                         (+-0.1) with the true effects, against G
##   BENCH_CHECK=counts    the units by their number of ones, data against
##                         the simulated panels at the corrected estimate
##   Rscript bench/boot-checks.R  (BENCH_REPS 200, BENCH_CORES 5)
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({library(brevanto); library(parallel)})
source("bench/designs.R")
ns <- asNamespace("brevanto")
check <- Sys.getenv("BENCH_CHECK", "R50")
reps <- env_num("BENCH_REPS", 200)
cores <- min(5, env_num("BENCH_CORES", 5))
ctl <- fepanel_control(nthreads = 1L)
cell <- function(model, gamma, dist, unbal = FALSE)
  list(model = model, gamma = gamma, dist = dist, unbal = unbal,
       name = sprintf("%s-g%s-%s%s", model, gamma, dist, if (unbal) "-unbal" else ""))
cells <- switch(check,
  R50 = list(cell("logit", 1, "twopoint", TRUE), cell("probit", 0.5, "twopoint"),
             cell("probit", 1, "twopoint", TRUE), cell("logit", 0.5, "skewed", TRUE)),
  variance = , slope = list(cell("logit", 1, "twopoint", TRUE), cell("probit", 1, "twopoint", TRUE),
                            cell("probit", 1, "skewed"), cell("logit", 1, "normal")),
  counts = list(cell("logit", 1, "normal"), cell("logit", 1, "twopoint"), cell("logit", 1, "skewed"),
                cell("probit", 0.5, "twopoint"), cell("probit", 0.5, "normal")),
  stop("BENCH_CHECK must be R50, variance, slope or counts"))
fit_of <- function(d, model) suppressMessages(fepanel(y ~ x | id, data = d, model = model,
                                                      dynamic = TRUE, time = "time", control = ctl))
## design_panel() with beta and gamma free (slope): the same draws as it
## makes, the responses from uniforms drawn in one block
panel_at <- function(cl, beta, gamma, seed) {
  set.seed(seed)
  s <- if (cl$model == "logit") pi / sqrt(3) else 1
  F <- if (cl$model == "logit") plogis else pnorm
  x <- matrix(rnorm(500 * 5, sd = s), 500)
  xb <- rowMeans(x) / s
  a <- s * switch(cl$dist, normal = -0.6 + 0.6 * xb + rnorm(500, sd = 1.2),
    skewed = -1.3 + 0.6 * xb + (exp(rnorm(500, sd = 0.8)) - exp(0.32)) * 1.5,
    twopoint = ifelse(runif(500) < plogis(1.5 * xb), 1.2, -1.5))
  U <- matrix(runif(500 * 5), 500)
  y <- matrix(0, 500, 5)
  for (t in 1:5) y[, t] <- as.double(U[, t] < F(a + beta * x[, t] + gamma * (if (t > 1) y[, t - 1] else 0)))
  d <- data.frame(id = rep(1:500, each = 5), time = rep(0:4, 500), x = c(t(x)), y = c(t(y)))
  if (cl$unbal) d <- d[!(rep(runif(500) < 1 / 3, each = 5) & d$time == 4), ]
  d
}
one <- function(cl, seed) {
  if (check == "slope") {
    out <- NULL
    for (b in c(0.9, 1.1)) for (g in cl$gamma + c(-0.1, 0.1))
      out <- rbind(out, data.frame(beta = b, gamma = g, t(coef(fit_of(panel_at(cl, b, g, seed), cl$model)))))
    f <- fit_of(panel_at(cl, 1, cl$gamma, seed), cl$model)
    G <- suppressWarnings(bias_correct(f, seed = seed, progress = FALSE))$correction$jacobian
    return(cbind(out, Gxx = if (is.null(G)) NA else G[1, 1], Gll = if (is.null(G)) NA else G[2, 2]))
  }
  set.seed(seed)
  d <- design_panel(500, cl$model, 4, cl$gamma, cl$dist, cl$unbal)
  f <- fit_of(d, cl$model)
  if (check == "counts") {
    b <- suppressWarnings(bias_correct(f, seed = seed, progress = FALSE))
    if (is.null(b$correction)) return(NULL)
    m <- d[d$time > 0, ]
    setup <- ns$boot_setup(f, "all")
    sp <- ns$stack_panel(setup$sim, 10)
    set.seed(seed)
    u <- runif(length(sp$y))
    al <- ns$boot_effects(setup, b$theta, jacobian = FALSE)
    s <- ns$simulate_responses(sp, f$model, TRUE, b$theta, rep(al$alpha, 10), u)
    unit <- rep.int(seq_along(sp$T), sp$T)
    return(data.frame(count = 0:4, data = tabulate(tapply(m$y, m$id, sum) + 1, 5),
                      simulated = tabulate(rowsum(s$y, unit)[, 1] + 1, 5) / 10))
  }
  out <- NULL
  for (R in if (check == "R50") c(10, 50) else 10) {
    b <- suppressWarnings(bias_correct(f, R = R, seed = seed, progress = FALSE))
    if (is.null(b$correction)) next
    cr <- b$correction
    A <- solve(cr$jacobian)
    out <- rbind(out, data.frame(R = R, param = c("x", "lag"), truth = c(1, cl$gamma),
      mpl = coef(f), est = coef(b), se = sqrt(diag(vcov(b))),
      se_plain = sqrt(diag(A %*% cr$vcov_bootstrap %*% t(A) * (1 + 1 / R))),
      sd_sim = sqrt(diag(cr$vcov_bootstrap)), Ginv = diag(A)))
  }
  out
}
res <- do.call(rbind, lapply(cells, function(cl) {
  r <- do.call(rbind, mclapply(seq_len(reps), function(i)
    tryCatch(one(cl, 1000 * i + 7), error = function(e) NULL), mc.cores = cores))
  if (!is.null(r)) cbind(cell = cl$name, r)
}))
if (check == "slope") {
  for (cl in unique(res$cell)) {
    s <- res[res$cell == cl, ]
    g0 <- mean(s$gamma)
    cat(sprintf("%s: dm_x/dbeta %.3f (G %.3f), dm_lag/dgamma %.3f (G %.3f)\n", cl,
                (mean(s$x[s$beta > 1]) - mean(s$x[s$beta < 1])) / 0.2, mean(s$Gxx, na.rm = TRUE),
                (mean(s[s$gamma > g0, 5]) - mean(s[s$gamma < g0, 5])) / 0.2, mean(s$Gll, na.rm = TRUE)))
  }
} else if (check == "counts") {
  print(aggregate(cbind(data, simulated) ~ cell + count, res, mean))
} else {
  sm <- do.call(rbind, lapply(split(res, interaction(res$cell, res$R, res$param, drop = TRUE)), function(s) {
    e <- s$est - s$truth
    fit <- coef(lm(s$est ~ s$mpl))[2]
    data.frame(cell = s$cell[1], R = s$R[1], param = s$param[1], n = nrow(s), bias = mean(e),
               mc_se = sd(e) / sqrt(nrow(s)), sd = sd(s$est), rms_se = sqrt(mean(s$se^2)),
               sd_se = sd(s$est) / sqrt(mean(s$se^2)), sd_se_plain = sd(s$est) / sqrt(mean(s$se_plain^2)),
               coverage = mean(abs(e) <= 1.96 * s$se), sd_mpl = sd(s$mpl), rms_sim = sqrt(mean(s$sd_sim^2)),
               slope_on_mpl = fit, Ginv = mean(s$Ginv))
  }))
  print(format(sm[order(sm$cell, sm$param, sm$R), ], digits = 3), row.names = FALSE)
}
