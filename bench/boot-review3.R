## A third independent study of bias_correct() on binary panels, in designs
## unlike bench/boot-design.R, bench/boot-review.R and bench/boot-review2.R:
## - unit effects heavy-tailed (Student t, 3 df, times 0.8), a three-point
##   mixture (-1.5, 0, 2 w.p. 0.3, 0.5, 0.2) or uniform on (-4, 4) (the
##   wide one: 60-75% of the units with a constant response);
## - two covariates: z, binary, switching on for good at a unit-specific
##   adoption period (staggered adoption; earlier for units with larger
##   effects, some never), beta_z = -0.7; and w, a stationary AR(1)
##   (rho = 0.7) around a unit level correlated with the effect,
##   beta_w = 1;
## - an initial response drawn after a burn-in of 10 periods of the same
##   process (about stationary), so the covariates run before period 0;
## - T = 3, 4, 6 and 8 modelled periods; unbalanced panels by attrition
##   (each unit stays for T_i modelled periods, T_i uniform on 3..T, and
##   then leaves), not random gaps; time effects (factor(time)) in one cell;
## - dynamic logit and probit with gamma = 0.5 and 1, and a static probit
##   at T = 3 as a control.
## Targets: the lag, z and w. Estimators: the MPL (fepanel's defaults);
## bias_correct(MPL) with its defaults ("boot"); bife::bias_corr(L = 1)
## ("bife"; L = 0 in the static cell); cquad::cquad_pseudo in the dynamic
## logit ("pseudo"). Per cell: bias (MC se), RMSE, coverage of the 95%
## Wald interval (MC se), sd/se (MC se), refusals (the uncorrected fit
## returned with the warning brevanto_correction_failed) and other warnings.
##   Rscript bench/boot-review3.R  (BENCH_REPS 120, BENCH_FIRST 1, BENCH_CORES 3,
##                                  BENCH_CELLS a regular expression,
##                                  BENCH_TAG a suffix of the result files,
##                                  BENCH_POOL raw files to pool, no run;
##                                  BENCH_R, BENCH_VCOV, BENCH_UNITS the
##                                  correction's R, vcov and units, when set;
##                                  BENCH_OPTION options to set, e.g.
##                                  "brevanto.boot_calibrate=FALSE" (several
##                                  separated by commas);
##                                  BENCH_PEERS=0 leaves bife and cquad out;
##                                  BENCH_CHECKS=1 adds the cells that take
##                                  the time effects or the attrition out of
##                                  the probit cell with both)
local({
  lib <- Sys.getenv("BENCH_LIB", file.path(getwd(), ".lib"))
  if (dir.exists(file.path(lib, "brevanto"))) .libPaths(c(lib, .libPaths()))
})
suppressPackageStartupMessages({library(brevanto); library(parallel)})
reps <- as.numeric(Sys.getenv("BENCH_REPS", "120"))
first <- as.numeric(Sys.getenv("BENCH_FIRST", "1"))
cores <- min(4, as.numeric(Sys.getenv("BENCH_CORES", "3")))
tag <- Sys.getenv("BENCH_TAG", "")
ctl <- fepanel_control(nthreads = 1L)
boot_args <- Filter(nzchar, list(R = Sys.getenv("BENCH_R"), vcov = Sys.getenv("BENCH_VCOV"),
                                 units = Sys.getenv("BENCH_UNITS")))
if (!is.null(boot_args$R)) boot_args$R <- as.integer(boot_args$R)
## BENCH_OPTION: name=value[,name=value...], the value logical, a number or a string
for (opt in strsplit(Sys.getenv("BENCH_OPTION"), ",", fixed = TRUE)[[1]]) {
  kv <- strsplit(opt, "=", fixed = TRUE)[[1]]
  val <- if (kv[2] %in% c("TRUE", "FALSE")) as.logical(kv[2])
         else if (!is.na(suppressWarnings(as.numeric(kv[2])))) as.numeric(kv[2]) else kv[2]
  options(structure(list(val), names = kv[1]))
}
## BENCH_PEERS=0 leaves bife and cquad out (the checks of the correction alone)
peers <- Sys.getenv("BENCH_PEERS", "1") != "0"
have_bife <- peers && requireNamespace("bife", quietly = TRUE)
have_cquad <- peers && requireNamespace("cquad", quietly = TRUE)
beta_z <- -0.7
beta_w <- 1
N <- 450
burn <- 10L

draw_v <- function(n, dist) switch(dist,
  t3 = 0.8 * rt(n, 3),
  threepoint = sample(c(-1.5, 0, 2), n, replace = TRUE, prob = c(0.3, 0.5, 0.2)),
  uniform = runif(n, -4, 4))

## periods -burn..T; period 0 is the initial response, 1..T are modelled
review3_panel <- function(cell) {
  F <- if (cell$model == "logit") plogis else pnorm
  s <- if (cell$model == "logit") 1.6 else 1      # the logit's effects on its scale
  P <- cell$T + 1L + burn
  c_i <- rnorm(N)
  v <- draw_v(N, cell$dist)
  a <- s * (cell$shift + v) + 0.5 * c_i
  ## w: AR(1) around 0.6 c_i, started from its stationary distribution
  w <- matrix(0, N, P)
  w[, 1] <- 0.6 * c_i + rnorm(N, 0, 1 / sqrt(1 - 0.49))
  for (t in 2:P) w[, t] <- 0.6 * c_i + 0.7 * (w[, t - 1] - 0.6 * c_i) + rnorm(N)
  ## z: on from the adoption period on; adoption in 1..T+2 (T+1, T+2 never
  ## within the panel), earlier where the effect is larger
  adopt <- pmin(cell$T + 2L, pmax(1L, round((cell$T + 2) * pnorm(rnorm(N) - 0.4 * v)) ))
  tt <- seq_len(P) - 1L - burn                     # the period of each column
  z <- outer(adopt, tt, function(a_, t_) as.double(t_ >= a_))
  tfx <- if (cell$tfx) 0.3 * sin(tt) else 0 * tt   # time effects
  y <- matrix(0, N, P)
  y[, 1] <- as.double(runif(N) < F(a + beta_w * w[, 1]))
  for (t in 2:P)
    y[, t] <- as.double(runif(N) < F(a + beta_z * z[, t] + beta_w * w[, t] +
                                     tfx[t] + cell$gamma * y[, t - 1]))
  keep <- tt >= 0
  d <- data.frame(id = rep(seq_len(N), each = sum(keep)), time = rep(tt[keep], N),
                  z = c(t(z[, keep])), w = c(t(w[, keep])), y = c(t(y[, keep])))
  attr(d, "effects") <- a                          # for bench/boot-review3-counts.R
  attr(d, "tfx") <- tfx[keep]
  if (cell$attrition) {                            # leave after T_i modelled periods
    Ti <- sample(3:cell$T, N, replace = TRUE)
    d <- d[d$time <= Ti[d$id], ]
  }
  d
}

lagged_rows <- function(d) {
  d <- d[order(d$id, d$time), ]
  d$ylag <- c(NA, head(d$y, -1))
  d[d$time > 0, ]
}
varying_share <- function(m) mean(tapply(m$y, m$id, function(v) length(unique(v)) > 1))

cells <- list(
  list(model = "logit",  gamma = 0.5, T = 3, dist = "t3",         attrition = FALSE, tfx = FALSE, shift = -0.4),
  list(model = "logit",  gamma = 1,   T = 4, dist = "threepoint", attrition = FALSE, tfx = FALSE, shift = -0.6),
  list(model = "logit",  gamma = 1,   T = 6, dist = "t3",         attrition = TRUE,  tfx = FALSE, shift = -0.5),
  list(model = "logit",  gamma = 0.5, T = 8, dist = "uniform",    attrition = TRUE,  tfx = FALSE, shift = -0.5),
  list(model = "logit",  gamma = 1,   T = 4, dist = "uniform",    attrition = FALSE, tfx = FALSE, shift = -0.5),
  list(model = "probit", gamma = 0.5, T = 4, dist = "t3",         attrition = FALSE, tfx = FALSE, shift = -0.4),
  list(model = "probit", gamma = 1,   T = 3, dist = "threepoint", attrition = FALSE, tfx = FALSE, shift = -0.6),
  list(model = "probit", gamma = 1,   T = 6, dist = "threepoint", attrition = TRUE,  tfx = TRUE,  shift = -0.6),
  list(model = "probit", gamma = 0.5, T = 8, dist = "t3",         attrition = TRUE,  tfx = FALSE, shift = -0.4),
  list(model = "probit", gamma = 1,   T = 4, dist = "uniform",    attrition = FALSE, tfx = FALSE, shift = -0.5),
  list(model = "logit",  gamma = 1,   T = 4, dist = "t3",         attrition = FALSE, tfx = FALSE, shift = -0.4),
  list(model = "logit",  gamma = 0.5, T = 4, dist = "threepoint", attrition = TRUE,  tfx = FALSE, shift = -0.6),
  list(model = "logit",  gamma = 0.5, T = 6, dist = "threepoint", attrition = FALSE, tfx = FALSE, shift = -0.6),
  list(model = "logit",  gamma = 1,   T = 8, dist = "threepoint", attrition = TRUE,  tfx = FALSE, shift = -0.6),
  list(model = "probit", gamma = 1,   T = 4, dist = "threepoint", attrition = FALSE, tfx = FALSE, shift = -0.6),
  list(model = "probit", gamma = 0.5, T = 4, dist = "uniform",    attrition = TRUE,  tfx = FALSE, shift = -0.5),
  list(model = "probit", gamma = 0.5, T = 3, dist = "uniform",    attrition = FALSE, tfx = FALSE, shift = -0.5),
  list(model = "probit", gamma = 0,   T = 3, dist = "t3",         attrition = FALSE, tfx = FALSE, shift = -0.3,
       static = TRUE))
if (Sys.getenv("BENCH_CHECKS") == "1") cells <- c(cells, list(
  list(model = "probit", gamma = 1,   T = 6, dist = "threepoint", attrition = TRUE,  tfx = FALSE, shift = -0.6),
  list(model = "probit", gamma = 1,   T = 6, dist = "threepoint", attrition = FALSE, tfx = TRUE,  shift = -0.6),
  list(model = "probit", gamma = 1,   T = 6, dist = "threepoint", attrition = FALSE, tfx = FALSE, shift = -0.6)))
for (i in seq_along(cells)) {
  cells[[i]]$id <- i
  if (is.null(cells[[i]]$static)) cells[[i]]$static <- FALSE
  cells[[i]]$name <- with(cells[[i]], sprintf("%s-%s-T%d-%s%s%s", model,
    if (static) "static" else paste0("g", gamma), T, dist,
    if (attrition) "-attr" else "", if (tfx) "-tfx" else ""))
}
flt <- Sys.getenv("BENCH_CELLS", "")
if (nzchar(flt)) cells <- cells[grepl(flt, vapply(cells, `[[`, "", "name"))]

one <- function(cell, seed) {
  set.seed(seed)
  d <- review3_panel(cell)
  m <- lagged_rows(d)
  out <- list()
  pars <- c("z", "w", if (!cell$static) "lag")
  add <- function(variant, cf, se, status = "ok", warn = "")
    out[[length(out) + 1L]] <<- data.frame(variant = variant, param = pars,
      est = unname(cf), se = unname(se), status = status, warn = warn)
  fml <- if (cell$tfx) y ~ z + w + factor(time) | id else y ~ z + w | id
  warns <- character()
  catch_w <- function(w) { warns <<- c(warns, paste(class(w)[1], conditionMessage(w)))
                           invokeRestart("muffleWarning") }
  f <- tryCatch(withCallingHandlers(suppressMessages(
    if (cell$static) fepanel(fml, data = m, model = cell$model, control = ctl)
    else fepanel(fml, data = d, model = cell$model, dynamic = TRUE, time = "time",
                 control = ctl)), warning = catch_w), error = function(e) e)
  if (inherits(f, "error")) {
    add("MPL", NA, NA, paste("error:", class(f)[1], conditionMessage(f)))
  } else {
    nm <- c("z", "w", if (!cell$static) grep("^lag", names(coef(f)), value = TRUE))
    se_of <- function(g) sqrt(diag(vcov(g)))[nm]
    add("MPL", coef(f)[nm], se_of(f), warn = paste(unique(warns), collapse = "; "))
    warns <- character(); refused <- NULL
    b <- tryCatch(withCallingHandlers(do.call(bias_correct,
        c(list(f, seed = seed, progress = FALSE), boot_args)),
      brevanto_correction_failed = function(w) {
        refused <<- conditionMessage(w); invokeRestart("muffleWarning")
      }, warning = catch_w), error = function(e) e)
    if (inherits(b, "error")) {
      add("boot", NA, NA, paste("error:", paste(class(b), collapse = "/"), conditionMessage(b)))
    } else {
      st <- if (!is.null(refused)) paste("refused:", refused)
            else if (is.null(b$correction)) "uncorrected without warning" else "ok"
      if (!is.null(refused) && !isTRUE(all.equal(coef(b), coef(f))))
        st <- paste(st, "[coefficients differ from the fit's]")
      if (st == "ok" && any(!is.finite(se_of(b)))) st <- "non-finite se"
      ## an absurd estimate returned as the fit: more than 10 MPL se away
      if (st == "ok" && any(abs(coef(b)[nm] - coef(f)[nm]) > 10 * se_of(f)))
        st <- "ok-absurd"
      add("boot", coef(b)[nm], se_of(b), st, paste(unique(warns), collapse = "; "))
    }
  }
  if (have_bife)
    tryCatch({
      bf <- if (cell$static) y ~ z + w | id
            else if (cell$tfx) y ~ z + w + ylag + factor(time) | id else y ~ z + w + ylag | id
      b <- suppressMessages(suppressWarnings(bife::bias_corr(
        bife::bife(bf, data = m, model = cell$model), L = if (cell$static) 0L else 1L)))
      k <- match(c("z", "w", if (!cell$static) "ylag"), names(coef(b)))
      add("bife", coef(b)[k], sqrt(diag(vcov(b)))[k])
    }, error = function(e) NULL)
  if (have_cquad && cell$model == "logit" && !cell$static)
    tryCatch({
      q <- d[order(d$id, d$time), ]
      sink_file <- tempfile(); sink(sink_file)
      r <- tryCatch(cquad::cquad_pseudo(q$id, q$y, as.matrix(q[, c("z", "w")])),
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
} else res <- do.call(rbind, lapply(cells, function(cell) {
  t0 <- proc.time()[[3]]
  r <- do.call(rbind, mclapply(first - 1 + seq_len(reps), function(r)
    tryCatch(one(cell, 7300 * r + 53 * cell$id), error = function(e)
      data.frame(cell = cell$name, model = cell$model, T = cell$T, gamma = cell$gamma,
                 share = NA, rep = r, variant = "script", param = NA, est = NA,
                 se = NA, status = paste("error:", conditionMessage(e)), warn = "")),
    mc.cores = cores, mc.preschedule = FALSE))
  message(sprintf("%s: %.1f s", cell$name, proc.time()[[3]] - t0))
  r
}))
minutes <- (proc.time()[[3]] - t_start) / 60
res$truth <- ifelse(res$param == "lag", res$gamma, ifelse(res$param == "z", beta_z, beta_w))
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
if (!nzchar(pool))
  write.csv(res, gzfile(sprintf("bench/results/boot-review3-raw%s.csv.gz", tag)), row.names = FALSE)
sm <- do.call(rbind, lapply(split(res[!is.na(res$param), ],
                                  interaction(res$cell, res$variant, res$param, drop = TRUE)),
  function(s) {
    n_all <- nrow(s)
    refused <- sum(grepl("^refused", s$status))
    warned <- sum(nzchar(s$warn) & !is.na(s$warn))
    s <- s[s$status == "ok" & is.finite(s$est) & is.finite(s$se), ]
    n <- nrow(s); e <- s$est - s$truth
    cv <- mean(abs(e) <= 1.96 * s$se)
    r <- sd(s$est) / sqrt(mean(s$se^2))
    data.frame(cell = s$cell[1], variant = s$variant[1], param = s$param[1], n = n,
               refused = refused, other = n_all - n - refused, warned = warned,
               varying = mean(s$share),
               bias = mean(e), bias_mcse = sd(e) / sqrt(n), rmse = sqrt(mean(e^2)),
               coverage = cv, cov_mcse = sqrt(cv * (1 - cv) / n),
               sd_se = r, sd_se_mcse = r / sqrt(2 * (n - 1)))
  }))
sm <- sm[order(sm$cell, sm$param, sm$variant), ]
write.csv(sm, sprintf("bench/results/boot-review3%s.csv", tag), row.names = FALSE)
print(format(sm, digits = 3), row.names = FALSE)
st <- res[(res$status != "ok" | (nzchar(res$warn) & !is.na(res$warn))) &
          (is.na(res$param) | res$param == "z"), ]
if (nrow(st)) {
  cat("\nnot ok or warned:\n")
  print(table(paste(st$cell, st$variant), substr(paste(st$status, st$warn), 1, 110)))
}
cat(sprintf("\n%d replications per cell, %.1f minutes on %d processes\n", reps, minutes, cores))

## the markdown tables of boot-review3.md, one per parameter
md_tables <- function(sm) {
  f <- function(x, d = 3) formatC(x, format = "f", digits = d, flag = "+")
  for (p in c("lag", "z", "w")) {
    s <- sm[sm$param == p, ]
    cat(sprintf("\n### %s\n\n| cell | estimator | varying | n | refused | bias (MC se) | RMSE | coverage (MC se) | sd/se (MC se) |\n|---|---|---|---|---|---|---|---|---|\n", p))
    cat(sprintf("| %s | %s | %.2f | %d | %d | %s (%.3f) | %.3f | %.3f (%.3f) | %.2f (%.2f) |\n",
                s$cell, s$variant, s$varying, s$n, s$refused, f(s$bias), s$bias_mcse, s$rmse,
                s$coverage, s$cov_mcse, s$sd_se, s$sd_se_mcse), sep = "")
  }
}
sm$variant <- factor(sm$variant, c("MPL", "boot", "bife", "pseudo"))
md_tables(sm[order(sm$cell, sm$param, sm$variant), ])
