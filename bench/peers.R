## Whole fits side by side with the peers, at 1 and 2 threads:
## fepanel (ML and MPL) against fixest::feglm, bife (+ bias_corr) and
## alpaca::feglm on the same panels, N = 1e4 and 1e5 units, T = 4 and 8,
## p = 5 covariates, logit and probit, static and dynamic; then bife's
## psid panel, and the cost of an MPL fit against the number of
## covariates.  Writes bench/results/peers.md and peers.csv.
##
##   Rscript bench/peers.R            (R_LIBS naming the library with brevanto)
##   BENCH_QUICK=1 Rscript bench/peers.R   a short run (N = 1e4 only)

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
suppressPackageStartupMessages(library(brevanto))
quick <- nzchar(Sys.getenv("BENCH_QUICK"))
have <- function(p) requireNamespace(p, quietly = TRUE)
now <- function() as.numeric(Sys.time())
secs <- function(expr) {
  t0 <- now()
  v <- tryCatch(suppressWarnings(suppressMessages(expr)),
                error = function(e) structure(conditionMessage(e), class = "failed"))
  list(time = now() - t0, value = v)
}
## the median of `reps` timings (1 for the slow cells)
timing <- function(f, reps) {
  r <- lapply(seq_len(reps), function(i) secs(f()))
  list(time = median(vapply(r, `[[`, 0, "time")), value = r[[1]]$value)
}

## a panel of N units and T modelled periods (plus an initial one for a
## dynamic model), p standard-normal covariates, effects correlated with
## the first covariate
make_panel <- function(N, T, p, link, dynamic, seed = 1) {
  set.seed(seed)
  Tt <- T + dynamic
  id <- rep(seq_len(N), each = Tt)
  time <- rep(seq_len(Tt) - dynamic, N)
  X <- matrix(rnorm(N * Tt * p), ncol = p, dimnames = list(NULL, paste0("x", seq_len(p))))
  a <- rowsum(X[, 1], id, reorder = FALSE)[, 1] / Tt + rnorm(N, sd = 0.5)
  b <- rep(c(1, -0.5), length.out = p)
  base <- a[id] + drop(X %*% b)
  F <- if (link == "logit") plogis else pnorm
  y <- numeric(N * Tt)
  if (!dynamic) {
    y <- as.numeric(runif(N * Tt) < F(base))
  } else {
    first <- time == 0
    y[first] <- as.numeric(runif(N) < F(base[first]))
    for (t in seq_len(T)) {
      r <- which(time == t)
      y[r] <- as.numeric(runif(N) < F(base[r] + 0.5 * y[r - 1L]))
    }
  }
  d <- data.frame(id = id, time = time, y = y, X)
  if (dynamic) d$lagy <- ave(d$y, d$id, FUN = function(v) c(NA, v[-length(v)]))
  d
}

cell <- function(N, T, p, link, dynamic) {
  d <- make_panel(N, T, p, link, dynamic)
  xs <- paste0("x", seq_len(p))
  f_ours <- stats::as.formula(paste("y ~", paste(xs, collapse = " + "), "| id"))
  rhs <- paste(c(xs, if (dynamic) "lagy"), collapse = " + ")
  f_peer <- stats::as.formula(paste("y ~", rhs, "| id"))
  dp <- if (dynamic) d[d$time > 0, ] else d
  reps <- if (N <= 1e4) 3L else 1L
  out <- list()
  add <- function(tool, threads, t, est) {
    lag <- if (dynamic && !inherits(est, "failed")) unname(est[length(est)]) else NA
    out[[length(out) + 1L]] <<- data.frame(
      N = N, T = T, link = link, dynamic = dynamic, tool = tool,
      threads = threads, seconds = t,
      x1 = if (inherits(est, "failed")) NA else unname(est[1]), lag = lag)
  }
  for (th in 1:2) {
    for (m in c("ML", "MPL")) {
      r <- timing(function() fepanel(f_ours, d, model = link, method = m,
                                     dynamic = dynamic, time = "time",
                                     nthreads = th), reps)
      add(paste("fepanel", m), th, r$time,
          if (inherits(r$value, "failed")) r$value else coef(r$value))
      if (th == 1L && m == "MPL" && !inherits(r$value, "failed"))
        evals <<- rbind(evals, data.frame(
          N = N, T = T, link = link, dynamic = dynamic,
          ml_iter = r$value$convergence$ml$iterations,
          ml_evals = r$value$convergence$ml$evaluations,
          mpl_iter = r$value$convergence$mpl$iterations,
          mpl_evals = r$value$convergence$mpl$evaluations))
    }
    if (have("fixest")) {
      r <- timing(function() fixest::feglm(f_peer, dp, family = binomial(link),
                                           nthreads = th, notes = FALSE), reps)
      add("fixest", th, r$time, if (inherits(r$value, "failed")) r$value else coef(r$value))
    }
  }
  if (have("bife")) {
    r <- timing(function() bife::bife(f_peer, dp, model = link), reps)
    add("bife", 1, r$time, if (inherits(r$value, "failed")) r$value else coef(r$value))
    if (!inherits(r$value, "failed")) {
      fit <- r$value
      r2 <- timing(function() bife::bias_corr(fit, L = as.integer(dynamic)), reps)
      add("bife + bias_corr", 1, r$time + r2$time,
          if (inherits(r2$value, "failed")) r2$value else coef(r2$value))
    }
  }
  if (have("alpaca")) {
    r <- timing(function() alpaca::feglm(f_peer, dp, binomial(link)), reps)
    add("alpaca", 1, r$time, if (inherits(r$value, "failed")) r$value else coef(r$value))
  }
  do.call(rbind, out)
}

evals <- NULL
Ns <- if (quick) 1e4 else c(1e4, 1e5)
grid <- expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                    T = c(4, 8), N = Ns, stringsAsFactors = FALSE)
res <- NULL
for (g in seq_len(nrow(grid))) {
  with(grid[g, ], message(sprintf("N = %g, T = %d, %s, %s", N, T, link,
                                  if (dynamic) "dynamic" else "static")))
  res <- rbind(res, with(grid[g, ], cell(N, T, 5, link, dynamic)))
}

## psid: bife's panel of female labour-force participation
psid_rows <- NULL
if (have("bife")) {
  data(psid, package = "bife", envir = environment())
  fo <- LFP ~ KID1 + KID2 + KID3 + log(INCH) + AGE + I(AGE^2) + factor(TIME) | ID
  for (th in 1:2) for (m in c("ML", "MPL")) {
    r <- timing(function() fepanel(fo, psid, model = "probit", method = m,
                                   nthreads = th), 5L)
    psid_rows <- rbind(psid_rows, data.frame(tool = paste("fepanel", m), threads = th,
                                             seconds = r$time))
  }
  fob <- LFP ~ KID1 + KID2 + KID3 + log(INCH) + AGE + I(AGE^2) + factor(TIME) | ID
  if (have("fixest"))
    for (th in 1:2) {
      r <- timing(function() fixest::feglm(fob, psid, binomial("probit"), nthreads = th,
                                           notes = FALSE), 5L)
      psid_rows <- rbind(psid_rows, data.frame(tool = "fixest", threads = th, seconds = r$time))
    }
  r <- timing(function() bife::bife(fob, psid, "probit"), 5L)
  psid_rows <- rbind(psid_rows, data.frame(tool = "bife", threads = 1, seconds = r$time))
}

## cost against the number of covariates: static logit MPL, 10,000 units, T = 8
pk <- NULL
for (p in c(5, 10, 20, 40)) {
  d <- make_panel(1e4, 8, p, "logit", FALSE, seed = 2)
  fo <- stats::as.formula(paste("y ~", paste0("x", seq_len(p), collapse = " + "), "| id"))
  r <- timing(function() fepanel(fo, d, nthreads = 1), if (quick) 1L else 2L)
  fit <- r$value
  pk <- rbind(pk, data.frame(p = p, seconds = r$time,
                             ml_evals = fit$convergence$ml$evaluations,
                             mpl_evals = fit$convergence$mpl$evaluations))
}
pk$ratio_to_p5 <- pk$seconds / pk$seconds[1]

## ---- the report ------------------------------------------------------------
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(res, file.path(bench_dir, "results", "peers.csv"), row.names = FALSE)
md_table <- function(df, digits = 3) {
  f <- vapply(df, function(v) if (is.numeric(v)) formatC(v, digits = digits, format = "fg") else as.character(v),
              character(nrow(df)))
  if (is.null(dim(f))) f <- matrix(f, nrow = 1)
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(f, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
## ratios against fixest at equal threads
ratio <- do.call(rbind, lapply(split(res, list(res$N, res$T, res$link, res$dynamic, res$threads), drop = TRUE),
  function(s) {
    fx <- s$seconds[s$tool == "fixest"]
    if (!length(fx)) return(NULL)
    data.frame(N = s$N[1], T = s$T[1], link = s$link[1], dynamic = s$dynamic[1],
               threads = s$threads[1], fixest = fx,
               ML = s$seconds[s$tool == "fepanel ML"], MPL = s$seconds[s$tool == "fepanel MPL"],
               `ML / fixest` = s$seconds[s$tool == "fepanel ML"] / fx,
               `MPL / fixest` = s$seconds[s$tool == "fepanel MPL"] / fx, check.names = FALSE)
  }))
ratio <- ratio[order(ratio$N, ratio$T, ratio$link, ratio$dynamic, ratio$threads), ]
lines <- c("## Whole fits against the peers (bench/peers.R)", "",
  sprintf("%s; p = 5 covariates; median of 3 runs at N = 1e4, one run at 1e5. Seconds per fit.",
          paste(R.version.string)), "",
  "### fepanel against fixest::feglm at equal threads", "",
  md_table(ratio), "",
  "### Every tool (seconds; x1 and lag estimates, truth 1 and 0.5)", "",
  md_table(res[order(res$N, res$T, res$link, res$dynamic, res$tool, res$threads), ]), "",
  "### Newton iterations and criterion evaluations per fit (fepanel MPL, 1 thread)", "",
  md_table(evals), "")
if (!is.null(psid_rows))
  lines <- c(lines, "### psid (13,149 rows), static probit with 6 covariates and time effects", "",
             md_table(psid_rows), "")
lines <- c(lines, "### Cost against the number of covariates (static logit MPL, 10,000 units, T = 8)", "",
           md_table(pk), "")
writeLines(lines, file.path(bench_dir, "results", "peers.md"))
message("wrote ", file.path(bench_dir, "results", "peers.md"))
