## An independent study of bias_correct() in designs harder than
## bench/boot-design.R: unbalanced panels with gaps (each unit observed for
## 3 to 6 of 7 periods, about a fifth of units with a gap that breaks them
## into spells), 55-70% of units with a constant response, unit effects
## uniform or a two-component normal mixture, both correlated with the
## covariates, a continuous and a binary covariate; dynamic logit and probit
## with gamma 0.5 and 1, N = 500; and a static probit at T = 3.  Per cell:
## bias (MC se), sd/se and coverage of the 95% Wald interval of the default
## corrected fit, beside the uncorrected MPL and (logit) PCML; how often the
## correction was refused (warning brevanto_correction_failed) and what came
## back.
##   Rscript bench/boot-review.R  (BENCH_REPS 150, BENCH_CORES 5,
##                                 BENCH_CELLS a regular expression)
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
suppressPackageStartupMessages({library(brevanto); library(parallel)})
reps <- env_num("BENCH_REPS", 150)
cores <- min(5, env_num("BENCH_CORES", 5))
ctl <- fepanel_control(nthreads = 1L)
beta <- c(x = 1, z = -0.7)

## N units over periods 0..6 (dynamic: period 0 is the initial response);
## each unit is observed over a window of 4 to 7 periods (3 to 6 modelled),
## and half of those with 6 or 7 (a fifth of all units) miss one interior period (a gap: two spells).
review_panel <- function(N, model, gamma, dist, dynamic = TRUE, Tfix = NULL) {
  s <- if (model == "logit") pi / sqrt(3) else 1
  F <- if (model == "logit") plogis else pnorm
  P <- if (is.null(Tfix)) 7 else Tfix + dynamic
  x <- matrix(rnorm(N * P, sd = s), N)
  z <- matrix(as.double(runif(N * P) < 0.4), N)
  xb <- rowMeans(x) / s
  zb <- rowMeans(z)
  ## effects shifted to the left so that most units are all-zero, scaled
  ## to the link
  a <- s * switch(dist,
    uniform = -2.3 + 0.8 * xb + 1.0 * zb + runif(N, -1.8, 1.8),
    mixture = -1.9 + 0.8 * xb + 1.0 * zb +
      ifelse(runif(N) < 0.3, rnorm(N, 1.4, 0.4), rnorm(N, -0.9, 0.6)))
  y <- matrix(0, N, P)
  for (t in seq_len(P)) {
    lag <- if (dynamic && t > 1) y[, t - 1] else 0
    y[, t] <- as.double(runif(N) < F(a + beta[["x"]] * x[, t] +
                                     beta[["z"]] * z[, t] + gamma * lag))
  }
  d <- data.frame(id = rep(seq_len(N), each = P), time = rep(seq_len(P) - 1L, N),
                  x = c(t(x)), z = c(t(z)), y = c(t(y)))
  if (is.null(Tfix)) {
    len <- sample(4:7, N, replace = TRUE, prob = c(0.3, 0.3, 0.25, 0.15))
    start <- vapply(len, function(l) sample(0:(P - l), 1), 0)
    keep <- d$time >= rep(start, each = P) & d$time < rep(start + len, each = P)
    ## a gap: one interior period missing (not the first two of the window)
    gap <- ifelse(runif(N) < 0.5 & len >= 6, start + sample(2:3, N, TRUE), -1)
    keep <- keep & d$time != rep(gap, each = P)
    d <- d[keep, ]
  }
  d
}

## share of units whose modelled responses vary (dynamic: all but the
## first row of each spell; approximately, the first row of each unit)
varying_share <- function(d, dynamic) {
  m <- if (dynamic) d[ave(d$time, d$id, FUN = function(v) v > min(v)) == 1, ] else d
  mean(tapply(m$y, m$id, function(v) length(unique(v)) > 1))
}

cells <- list()
for (model in c("logit", "probit"))
  for (g in c(0.5, 1))
    for (dist in c("uniform", "mixture"))
      cells[[length(cells) + 1]] <- list(model = model, gamma = g, dist = dist,
                                         dynamic = TRUE, Tfix = NULL)
for (dist in c("uniform", "mixture"))
  cells[[length(cells) + 1]] <- list(model = "probit", gamma = 0, dist = dist,
                                     dynamic = FALSE, Tfix = 3)
name_of <- function(cell) {
  if (cell$dynamic) sprintf("%s-g%s-%s-unbal", cell$model, cell$gamma, cell$dist)
  else sprintf("%s-static-T3-%s", cell$model, cell$dist)
}
for (i in seq_along(cells)) cells[[i]]$id <- i  # the seeds do not depend on the filter
flt <- Sys.getenv("BENCH_CELLS", "")
if (nzchar(flt))
  cells <- cells[grepl(flt, vapply(cells, name_of, ""))]

one <- function(cell, seed) {
  set.seed(seed)
  d <- review_panel(500, cell$model, cell$gamma, cell$dist, cell$dynamic, cell$Tfix)
  fm <- y ~ x + z | id
  f <- suppressMessages(fepanel(fm, data = d, model = cell$model,
                                dynamic = cell$dynamic, time = "time", control = ctl))
  nm <- names(coef(f))
  row <- function(variant, fit, status = "ok")
    data.frame(variant = variant, param = nm, est = unname(coef(fit)[nm]),
               se = unname(sqrt(diag(vcov(fit)))[nm]), status = status)
  out <- row("MPL", f)
  if (cell$model == "logit" && cell$dynamic) {
    ## PCML takes one spell per unit: each unit's first spell
    first <- ave(d$time, d$id, FUN = function(v) cumsum(c(1, diff(v) != 1)) == 1) == 1
    p <- tryCatch(suppressMessages(suppressWarnings(
      fepanel(fm, data = d[first, ], model = "logit", dynamic = TRUE, time = "time",
              method = "PCML", control = ctl))), error = function(e) NULL)
    if (!is.null(p)) out <- rbind(out, row("PCML", p))
  }
  refused <- NULL
  t0 <- proc.time()[[3]]
  b <- tryCatch(withCallingHandlers(
    bias_correct(f, seed = seed, progress = FALSE),
    brevanto_correction_failed = function(w) {
      refused <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }, warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) e)
  secs <- proc.time()[[3]] - t0
  if (inherits(b, "error")) {
    out <- rbind(out, data.frame(variant = "boot", param = nm, est = NA, se = NA,
                                 status = paste("error:", conditionMessage(b))))
  } else {
    status <- if (!is.null(refused)) paste("refused:", refused)
              else if (is.null(b$correction)) "uncorrected without warning" else "ok"
    ## what came back on a refusal must be the uncorrected fit
    if (!is.null(refused) && !identical(coef(b), coef(f)))
      status <- paste(status, "[but coefficients differ from the fit's]")
    out <- rbind(out, row("boot", b, status))
  }
  cbind(cell = name_of(cell), gamma = cell$gamma, share = varying_share(d, cell$dynamic),
        mean_T = mean(table(d$id)) - cell$dynamic, rep = seed, seconds = secs, out)
}

t_start <- proc.time()[[3]]
res <- do.call(rbind, lapply(seq_along(cells), function(i)
  do.call(rbind, mclapply(seq_len(reps), function(r)
    tryCatch(one(cells[[i]], 7000 * r + cells[[i]]$id), error = function(e) NULL),
    mc.cores = cores, mc.preschedule = FALSE))))
minutes <- (proc.time()[[3]] - t_start) / 60
res$truth <- ifelse(grepl("^lag", res$param), res$gamma, beta[res$param])
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
write.csv(res, gzfile("bench/results/boot-review-raw.csv.gz"), row.names = FALSE)
sm <- do.call(rbind, lapply(split(res, interaction(res$cell, res$variant, res$param, drop = TRUE)),
  function(s) {
    ok <- s$variant != "boot" | s$status == "ok"
    refused <- sum(!ok)
    s <- s[ok & is.finite(s$est), ]
    e <- s$est - s$truth
    data.frame(cell = s$cell[1], variant = s$variant[1], param = s$param[1],
               n = nrow(s), refused = refused, varying = mean(s$share),
               mean_T = mean(s$mean_T), bias = mean(e), bias_se = sd(e) / sqrt(nrow(s)),
               rmse = sqrt(mean(e^2)), sd_se = sd(s$est) / sqrt(mean(s$se^2)),
               coverage = mean(abs(e) <= 1.96 * s$se),
               seconds = mean(s$seconds))
  }))
sm <- sm[order(sm$cell, sm$param, sm$variant), ]
write.csv(sm, "bench/results/boot-review.csv", row.names = FALSE)
print(format(sm, digits = 3), row.names = FALSE)
st <- res[res$variant == "boot" & res$status != "ok" & res$param == res$param[1], ]
if (nrow(st)) { cat("\nrefusals:\n"); print(table(st$cell, substr(st$status, 1, 90))) }
cat(sprintf("\n%d replications per cell, %.1f minutes on %d processes\n", reps, minutes, cores))
