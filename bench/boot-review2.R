## A second independent study of bias_correct() on dynamic binary panels,
## in designs unlike bench/boot-design.R and bench/boot-review.R:
## - unit effects log-normal, chi-square (both shifted to the left, so
##   skewed to the right with a long tail of units that are always one) or
##   two-point, each correlated with the covariate through its unit mean;
## - a covariate with a unit component and a time trend (0.15 per period);
## - an initial response that is not from the stationary distribution: y_i0
##   has its own probability F(-0.2 + 0.5 a_i), whatever gamma;
## - T = 3, 4 and 6 modelled periods, balanced; and two cells with random
##   gaps (each of periods 1..6 missing with probability 0.2, so units
##   break into spells, each spell's first row its initial response);
## - 40-70% of units with a constant response.
## Targets: the lag and x. Estimators: the MPL; bias_correct(MPL) with its
## defaults ("boot"); bias_correct(type = "jackknife") where T >= 6
## ("jack"); bife::bias_corr(L = 1) ("bife"); and, in the logit,
## cquad::cquad_pseudo ("pseudo"; one spell per unit, the first, in the
## cells with gaps). Per cell: bias (MC se), RMSE, coverage of the 95%
## Wald interval (MC se), sd/se (MC se), and the refusals: corrections
## returned uncorrected with the warning brevanto_correction_failed, left
## out of the figures of the correction and counted.
##   Rscript bench/boot-review2.R  (BENCH_REPS 150, BENCH_FIRST 1, BENCH_CORES 3,
##                                  BENCH_CELLS a regular expression,
##                                  BENCH_TAG a suffix of the result files,
##                                  BENCH_R the correction's R, 10,
##                                  BENCH_VCOV its vcov, "bootstrap";
##                                  BENCH_POOL files of raw results to pool
##                                  and summarise without a run)
local({
  lib <- Sys.getenv("BENCH_LIB", file.path(getwd(), ".lib"))
  if (dir.exists(file.path(lib, "brevanto"))) .libPaths(c(lib, .libPaths()))
})
suppressPackageStartupMessages({library(brevanto); library(parallel)})
reps <- as.numeric(Sys.getenv("BENCH_REPS", "150"))
first <- as.numeric(Sys.getenv("BENCH_FIRST", "1"))   # the first replication's number
cores <- min(3, as.numeric(Sys.getenv("BENCH_CORES", "3")))
tag <- Sys.getenv("BENCH_TAG", "")
boot_R <- as.integer(Sys.getenv("BENCH_R", "10"))     # simulated panels per correction
boot_vcov <- Sys.getenv("BENCH_VCOV", "bootstrap")     # the correction's vcov
ctl <- fepanel_control(nthreads = 1L)
have_bife <- requireNamespace("bife", quietly = TRUE)
have_cquad <- requireNamespace("cquad", quietly = TRUE)
beta <- 1
N <- 500

## effects: a_i = shift + 0.6 * xbar_i + v_i, v_i centred; x_it = 0.5 c_i +
## 0.15 t + e_it, so a_i and x_it are correlated through c_i
draw_v <- function(n, dist) switch(dist,
  lognormal = exp(rnorm(n, 0, 0.9)) - exp(0.9^2 / 2),
  chisq = (rchisq(n, 2) - 2) / 1.2,
  twopoint = ifelse(runif(n) < 0.3, 1.6, -0.686))

review2_panel <- function(cell) {
  F <- if (cell$model == "logit") plogis else pnorm
  s <- if (cell$model == "logit") 1.6 else 1
  P <- cell$T + 1L                       # periods 0..T, period 0 initial
  c_i <- rnorm(N)
  x <- 0.5 * c_i + outer(rep(1, N), 0.15 * (seq_len(P) - 1)) +
       matrix(rnorm(N * P), N)
  a <- s * (cell$shift + 0.6 * rowMeans(x) + draw_v(N, cell$dist))
  y <- matrix(0, N, P)
  y[, 1] <- as.double(runif(N) < F(-0.2 + 0.5 * a))
  for (t in 2:P)
    y[, t] <- as.double(runif(N) < F(a + beta * x[, t] + cell$gamma * y[, t - 1]))
  d <- data.frame(id = rep(seq_len(N), each = P), time = rep(seq_len(P) - 1L, N),
                  x = c(t(x)), y = c(t(y)))
  if (cell$gaps) d <- d[d$time == 0 | runif(nrow(d)) >= 0.2, ]
  d
}

## rows whose previous period is observed (the modelled rows), with the lag
lagged_rows <- function(d) {
  d <- d[order(d$id, d$time), ]
  prev <- c(NA, head(d$time, -1)); pid <- c(NA, head(d$id, -1))
  ok <- !is.na(pid) & pid == d$id & prev == d$time - 1
  d$ylag <- c(NA, head(d$y, -1))
  d[ok, ]
}
varying_share <- function(m) mean(tapply(m$y, m$id, function(v) length(unique(v)) > 1))

cells <- list(
  list(model = "logit",  gamma = 0.5, T = 4, dist = "lognormal", gaps = FALSE, shift = -1.0),
  list(model = "logit",  gamma = 1,   T = 4, dist = "twopoint",  gaps = FALSE, shift = -1.3),
  list(model = "logit",  gamma = 1,   T = 3, dist = "chisq",     gaps = FALSE, shift = -1.2),
  list(model = "logit",  gamma = 0.5, T = 6, dist = "twopoint",  gaps = FALSE, shift = -1.3),
  list(model = "logit",  gamma = 1,   T = 6, dist = "lognormal", gaps = TRUE,  shift = -1.2),
  list(model = "probit", gamma = 0.5, T = 4, dist = "chisq",     gaps = FALSE, shift = -1.0),
  list(model = "probit", gamma = 1,   T = 4, dist = "twopoint",  gaps = FALSE, shift = -1.4),
  list(model = "probit", gamma = 0.5, T = 3, dist = "twopoint",  gaps = FALSE, shift = -1.2),
  list(model = "probit", gamma = 1,   T = 6, dist = "lognormal", gaps = FALSE, shift = -1.3),
  list(model = "probit", gamma = 0.5, T = 6, dist = "chisq",     gaps = TRUE,  shift = -1.1))
for (i in seq_along(cells)) {
  cells[[i]]$id <- i
  cells[[i]]$name <- with(cells[[i]], sprintf("%s-g%s-T%d-%s%s", model, gamma, T, dist,
                                              if (gaps) "-gaps" else ""))
}
flt <- Sys.getenv("BENCH_CELLS", "")
if (nzchar(flt)) cells <- cells[grepl(flt, vapply(cells, `[[`, "", "name"))]

one <- function(cell, seed) {
  set.seed(seed)
  d <- review2_panel(cell)
  m <- lagged_rows(d)
  out <- list()
  add <- function(variant, cf, se, status = "ok")
    out[[length(out) + 1L]] <<- data.frame(variant = variant, param = c("x", "lag"),
      est = unname(cf), se = unname(se), status = status)
  f <- tryCatch(suppressMessages(suppressWarnings(
    fepanel(y ~ x | id, data = d, model = cell$model, dynamic = TRUE, time = "time",
            control = ctl))), error = function(e) e)
  if (inherits(f, "error")) {
    add("MPL", NA, NA, paste("error:", class(f)[1], conditionMessage(f)))
  } else {
    nm <- c("x", grep("^lag", names(coef(f)), value = TRUE))
    se_of <- function(g) sqrt(diag(vcov(g)))[nm]
    add("MPL", coef(f)[nm], se_of(f))
    correct <- function(variant, ...) {
      refused <- NULL
      b <- tryCatch(withCallingHandlers(bias_correct(f, ...),
        brevanto_correction_failed = function(w) {
          refused <<- conditionMessage(w); invokeRestart("muffleWarning")
        }, warning = function(w) invokeRestart("muffleWarning")),
        error = function(e) e)
      if (inherits(b, "error"))
        return(add(variant, NA, NA, paste("error:", paste(class(b), collapse = "/"),
                                          conditionMessage(b))))
      st <- if (!is.null(refused)) paste("refused:", refused)
            else if (is.null(b$correction)) "uncorrected without warning" else "ok"
      if (!is.null(refused) && !isTRUE(all.equal(coef(b), coef(f))))
        st <- paste(st, "[coefficients differ from the fit's]")
      if (st == "ok" && any(!is.finite(se_of(b)))) st <- "non-finite se"
      add(variant, coef(b)[nm], se_of(b), st)
    }
    correct("boot", R = boot_R, vcov = boot_vcov, seed = seed, progress = FALSE)
    if (cell$T >= 6) correct("jack", type = "jackknife")
  }
  if (have_bife)
    tryCatch({
      b <- suppressMessages(suppressWarnings(bife::bias_corr(
        bife::bife(y ~ x + ylag | id, data = m, model = cell$model), L = 1L)))
      ## vcov() of bife carries no names; its order is that of coef()
      k <- match(c("x", "ylag"), names(coef(b)))
      add("bife", coef(b)[k], sqrt(diag(vcov(b)))[k])
    }, error = function(e) NULL)
  if (have_cquad && cell$model == "logit")
    tryCatch({
      q <- d[order(d$id, d$time), ]
      if (cell$gaps) {   # the first spell of each unit
        sp <- ave(q$time, q$id, FUN = function(v) cumsum(c(1, diff(v) != 1)))
        q <- q[sp == 1, ]
        q <- q[ave(q$time, q$id, FUN = length) >= 3, ]
      }
      sink_file <- tempfile(); sink(sink_file)
      r <- tryCatch(cquad::cquad_pseudo(q$id, q$y, as.matrix(q$x)),
                    finally = { sink(); unlink(sink_file) })
      add("pseudo", r$coefficients, r$se)
    }, error = function(e) NULL)
  cbind(cell = cell$name, model = cell$model, T = cell$T, gamma = cell$gamma,
        share = varying_share(m), rep = seed, do.call(rbind, out))
}

pool <- Sys.getenv("BENCH_POOL", "")
t_start <- proc.time()[[3]]
if (nzchar(pool)) {
  res <- do.call(rbind, lapply(strsplit(pool, ",")[[1]], read.csv))
  res$truth <- NULL
} else res <- do.call(rbind, lapply(cells, function(cell)
  do.call(rbind, mclapply(first - 1 + seq_len(reps), function(r)
    tryCatch(one(cell, 9100 * r + 37 * cell$id), error = function(e)
      data.frame(cell = cell$name, model = cell$model, T = cell$T, gamma = cell$gamma,
                 share = NA, rep = r, variant = "script", param = NA, est = NA,
                 se = NA, status = paste("error:", conditionMessage(e)))),
    mc.cores = cores, mc.preschedule = FALSE))))
minutes <- (proc.time()[[3]] - t_start) / 60
res$truth <- ifelse(res$param == "lag", res$gamma, beta)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
if (!nzchar(pool)) write.csv(res, gzfile(sprintf("bench/results/boot-review2-raw%s.csv.gz", tag)), row.names = FALSE)
sm <- do.call(rbind, lapply(split(res[!is.na(res$param), ],
                                  interaction(res$cell, res$variant, res$param, drop = TRUE)),
  function(s) {
    n_all <- nrow(s)
    refused <- sum(grepl("^refused", s$status))
    s <- s[s$status == "ok" & is.finite(s$est) & is.finite(s$se), ]
    n <- nrow(s); e <- s$est - s$truth
    cv <- mean(abs(e) <= 1.96 * s$se)
    r <- sd(s$est) / sqrt(mean(s$se^2))
    data.frame(cell = s$cell[1], variant = s$variant[1], param = s$param[1], n = n,
               refused = refused, other = n_all - n - refused, varying = mean(s$share),
               bias = mean(e), bias_mcse = sd(e) / sqrt(n), rmse = sqrt(mean(e^2)),
               coverage = cv, cov_mcse = sqrt(cv * (1 - cv) / n),
               sd_se = r, sd_se_mcse = r / sqrt(2 * (n - 1)))
  }))
sm <- sm[order(sm$cell, sm$param, sm$variant), ]
write.csv(sm, sprintf("bench/results/boot-review2%s.csv", tag), row.names = FALSE)
print(format(sm, digits = 3), row.names = FALSE)
st <- res[res$status != "ok" & (is.na(res$param) | res$param == "x"), ]
if (nrow(st)) {
  cat("\nnot ok:\n")
  print(table(paste(st$cell, st$variant), substr(st$status, 1, 110)))
}
cat(sprintf("\n%d replications per cell, %.1f minutes on %d processes\n", reps, minutes, cores))
