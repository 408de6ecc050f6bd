## Shared pieces of the benchmarks: settings from the environment, timing,
## progress bars, Markdown tables, the simulated panels and the peers.
##
## Sourced by bench/run.R, by the counting child bench/count/child.R and
## by every stand-alone script, with `bench_dir` set to the bench/
## directory; a stand-alone script then calls use_package_lib().

## ---- settings ------------------------------------------------------------

## A number (or numbers, "1,2,4") from the environment variable `name`.
env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (!nzchar(v)) return(default)
  x <- suppressWarnings(as.numeric(strsplit(v, "[, ]+")[[1]]))
  if (!length(x) || anyNA(x))
    stop(sprintf("%s must be a number or numbers, not '%s'", name, v))
  x
}

## The brevanto of this tree for a script run from its root: the library
## that `make install` fills (./.lib, or BENCH_LIB) when it holds the
## package, else the one installed (or named by R_LIBS).
use_package_lib <- function() {
  lib <- Sys.getenv("BENCH_LIB", file.path(getwd(), ".lib"))
  if (dir.exists(file.path(lib, "brevanto")))
    .libPaths(unique(c(lib, .libPaths())))
  invisible(.libPaths())
}

## BENCH_QUICK=1 gives a run of a minute or two that exercises every part.
quick <- env_num("BENCH_QUICK", 0) != 0

settings <- list(
  ## items 1-3: the evaluation panel
  eval_units = env_num("BENCH_EVAL_UNITS", 1000),
  eval_T     = env_num("BENCH_EVAL_T", 8),
  eval_reps  = env_num("BENCH_EVAL_REPS", if (quick) 5 else 15),
  eval_nsim  = env_num("BENCH_EVAL_NSIM", 100),
  ## item 4: replicated fits
  fit_units  = env_num("BENCH_FIT_UNITS", 250),
  fit_reps   = env_num("BENCH_REPS", if (quick) 4 else 200),
  glm_reps   = env_num("BENCH_GLM_REPS", if (quick) 1 else 10),
  fit_T      = c(4, 6, 8),
  cores      = env_num("BENCH_CORES",
                       max(1, min(8, parallel::detectCores() - 1), na.rm = TRUE)),
  ## item 5: scaling
  scale_max  = env_num("BENCH_SCALE_MAX", if (quick) 2000 else 64000),
  scale_cap  = env_num("BENCH_SCALE_CAP", if (quick) 5 else 30),
  scale_T    = if (quick) c(4, 8, 16) else c(4, 8, 16, 32, 64),
  scale_T_units = env_num("BENCH_SCALE_T_UNITS", 1000)
)

## ---- timing ------------------------------------------------------------

## Sys.time() reads the clock to the microsecond; proc.time() to the
## millisecond here.
elapsed <- function() as.numeric(Sys.time())

## Median seconds per call of f: calls are batched until a batch lasts at
## least 20 ms (the clock's resolution is far finer, but a batch evens out
## the garbage collector), then `reps` batches are timed, fewer when one
## batch is long, so that no case takes much more than `budget` seconds.
time_per_call <- function(f, reps = settings$eval_reps, budget = 4) {
  f()                                   # warm: lazy loading, first-touch pages
  k <- 1L
  repeat {
    t0 <- elapsed(); for (r in seq_len(k)) f(); t <- elapsed() - t0
    if (t >= 0.02 || k >= 2^16) break
    k <- k * 2L
  }
  reps <- max(3L, min(as.integer(reps), floor(budget / t)))
  times <- numeric(reps)
  times[1] <- t / k
  for (b in seq_len(reps)[-1]) {
    t0 <- elapsed(); for (r in seq_len(k)) f(); times[b] <- (elapsed() - t0) / k
  }
  median(times)
}

## Wall seconds of one evaluation of expr, and its value.
timed <- function(expr) {
  t0 <- elapsed()
  v <- expr
  list(value = v, time = elapsed() - t0)
}

## ---- progress and output ----------------------------------------------------

progress <- function(total, label) {
  message(label)
  pb <- utils::txtProgressBar(min = 0, max = max(1, total), style = 3,
                              file = stderr())
  done <- 0
  list(step = function(k = 1) {
         done <<- done + k
         utils::setTxtProgressBar(pb, done)
       },
       close = function() close(pb))
}

## A Markdown table from a data frame whose columns are already formatted
## as text; `align` holds "l" or "r" per column.
md_table <- function(d, align = rep("r", ncol(d))) {
  cells <- lapply(d, as.character)
  head <- paste0("| ", paste(names(d), collapse = " | "), " |")
  rule <- paste0("|", paste(ifelse(align == "l", ":---", "---:"),
                            collapse = "|"), "|")
  rows <- do.call(paste, c(cells, sep = " | "))
  c(head, rule, paste0("| ", rows, " |"))
}

fmt <- function(x, digits = 3) {
  out <- formatC(x, digits = digits, format = "fg", flag = "#")
  out <- sub("\\.$", "", trimws(out))
  out[is.na(x)] <- "-"
  out
}
fmt_fixed <- function(x, digits = 3) {
  out <- formatC(x, digits = digits, format = "f")
  out[is.na(x)] <- "-"
  out
}

machine_note <- function() {
  sprintf("R %s on %s, %d cores detected; %s.", getRversion(),
          R.version$platform, parallel::detectCores(), format(Sys.Date()))
}

results_dir <- function() {
  d <- file.path(bench_dir, "results")
  dir.create(d, showWarnings = FALSE, recursive = TRUE)
  d
}

## ---- simulated panels -------------------------------------------------

## A balanced panel of n units and T modelled periods with known truth.
## Covariates are independent N(0, 1); the unit effects are correlated with
## the first covariate, alpha_i = 0.5 mean_t x_it1 + N(0, 0.5^2), so that
## pooled estimators are biased and the effects matter.
##   model "logit" / "probit": y_it = 1{alpha_i + x_it' psi + rho y_i,t-1 +
##     e_it > 0}, e logistic or normal; with rho = NULL the model is static,
##     otherwise period 0 is drawn without the lag and supplies y0.
##   model "truncreg": y_it ~ N(alpha_i + x_it' psi, sigma^2) truncated
##     from below at zero, drawn by inversion.
## varying = TRUE keeps only units whose modelled responses vary (for the
## binary models), drawing more units until n of them are found: those are
## the units that enter any fit.
## Returns X (N x k, modelled periods), y, T, unit, y0 (dynamic), alpha,
## and X0 (period-0 covariates, dynamic).
sim_panel <- function(n, T, model, psi, rho = NULL, sigma = 1,
                      varying = model != "truncreg") {
  k <- length(psi)
  dyn <- !is.null(rho)
  draw <- function(m) {
    Tt <- T + dyn                            # periods drawn, 0 .. T if dynamic
    x <- array(rnorm(Tt * m * k), c(Tt, m, k))
    alpha <- 0.5 * colMeans(x[, , 1, drop = FALSE])[, 1] + rnorm(m, sd = 0.5)
    xb <- matrix(0, Tt, m)
    for (j in seq_len(k)) xb <- xb + x[, , j] * psi[j]
    eta <- sweep(xb, 2, alpha, "+")
    if (model == "truncreg") {
      y <- qnorm(runif(Tt * m, pnorm(0, eta, sigma), 1), eta, sigma)
      y <- matrix(y, Tt, m)
    } else {
      F <- if (model == "logit") plogis else pnorm
      y <- matrix(0, Tt, m)
      y[1, ] <- runif(m) < F(eta[1, ])
      if (Tt > 1) for (t in 2:Tt)
        y[t, ] <- runif(m) < F(eta[t, ] + if (dyn) rho * y[t - 1, ] else 0)
    }
    list(x = x, y = y, alpha = alpha)
  }
  keep <- list(); got <- 0
  while (got < n) {
    d <- draw(ceiling(1.3 * (n - got)) + 10)
    ym <- d$y[(1 + dyn):(T + dyn), , drop = FALSE]
    ok <- if (varying) colSums(ym) > 0 & colSums(ym) < T else rep(TRUE, ncol(ym))
    ok <- which(ok)[seq_len(min(sum(ok), n - got))]
    keep[[length(keep) + 1]] <- list(x = d$x[, ok, , drop = FALSE],
                                     y = d$y[, ok, drop = FALSE],
                                     alpha = d$alpha[ok])
    got <- got + length(ok)
  }
  x <- do.call(abind2, lapply(keep, `[[`, "x"))
  y <- do.call(cbind, lapply(keep, `[[`, "y"))
  alpha <- unlist(lapply(keep, `[[`, "alpha"))
  rows <- (1 + dyn):(T + dyn)
  X <- matrix(x[rows, , , drop = FALSE], ncol = k)
  colnames(X) <- paste0("x", seq_len(k))
  out <- list(X = X, y = as.vector(y[rows, , drop = FALSE]),
              T = rep(as.integer(T), n), unit = rep(seq_len(n), each = T),
              alpha = alpha, psi = psi, rho = rho, sigma = sigma, model = model)
  if (dyn) {
    out$y0 <- y[1, ]
    out$X0 <- matrix(x[1, , , drop = FALSE], ncol = k)
  }
  out
}

## Bind (T, m_a, k) arrays along the unit dimension.
abind2 <- function(...) {
  a <- list(...)
  d <- dim(a[[1]])
  m <- sum(vapply(a, function(z) dim(z)[2], 1))
  out <- array(0, c(d[1], m, d[3]))
  at <- 0
  for (z in a) {
    out[, at + seq_len(dim(z)[2]), ] <- z
    at <- at + dim(z)[2]
  }
  out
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
  b <- rep(c(1, -0.5), length.out = p) * if (p > 5) 0.5 else 1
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
  if (dynamic) d$lagy <- c(NA, d$y[-nrow(d)])
  if (dynamic) d$lagy[d$time == 0] <- NA
  d
}

## The panel as a data frame (id, time, y, x1, ..): dynamic panels carry
## period 0, whose response is y0; `lag` is the previous response (NA in
## period 0) for the estimators that take the lag as a regressor.
panel_frame <- function(s) {
  k <- ncol(s$X)
  n <- length(s$T); T <- s$T[1]
  if (is.null(s$y0)) {
    d <- data.frame(id = s$unit, time = rep(seq_len(T), n), y = s$y)
    for (j in seq_len(k)) d[[paste0("x", j)]] <- s$X[, j]
    return(d)
  }
  Y <- rbind(s$y0, matrix(s$y, T, n))
  d <- data.frame(id = rep(seq_len(n), each = T + 1),
                  time = rep(0:T, n), y = as.vector(Y))
  for (j in seq_len(k))
    d[[paste0("x", j)]] <- as.vector(rbind(s$X0[, j], matrix(s$X[, j], T, n)))
  d$lag <- as.vector(rbind(NA, Y[-(T + 1), , drop = FALSE]))
  d
}

## Dynamic design of the observed panel: the covariates and the lag column
## (y0_i, y_i1, .., y_i,T-1), as the native routines build it.
dyn_design <- function(s) {
  n <- length(s$T); T <- s$T[1]
  lag <- as.vector(rbind(s$y0, matrix(s$y, T, n)[-T, , drop = FALSE]))
  cbind(s$X, lag = lag)
}

## ---- peers --------------------------------------------------------------

## The peers live in bench/lib, a library of the benchmarks' own.  Each is
## installed from CRAN when missing; one that cannot be had is skipped with
## a message.
peer_lib <- function() file.path(bench_dir, "lib")

use_peer_lib <- function() {
  dir.create(peer_lib(), showWarnings = FALSE, recursive = TRUE)
  .libPaths(unique(c(peer_lib(), .libPaths())))
}

have_peer <- function(pkg) {
  if (requireNamespace(pkg, quietly = TRUE)) return(TRUE)
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  message(sprintf("installing %s from CRAN into %s", pkg, peer_lib()))
  try(utils::install.packages(pkg, lib = peer_lib(), repos = repos,
                              quiet = TRUE), silent = TRUE)
  if (requireNamespace(pkg, quietly = TRUE)) return(TRUE)
  message(sprintf("%s is not available: its rows are skipped", pkg))
  FALSE
}

## One thread everywhere, so that the peers and our fits compete on equal
## terms and parallel replications do not oversubscribe the cores.
single_thread <- function() {
  Sys.setenv(OMP_NUM_THREADS = "1", OMP_THREAD_LIMIT = "1")
  if (requireNamespace("data.table", quietly = TRUE))
    data.table::setDTthreads(1L)
  if (requireNamespace("fixest", quietly = TRUE))
    fixest::setFixest_nthreads(1L)
  invisible()
}
