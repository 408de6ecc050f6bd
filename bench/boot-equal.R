## Whether bias_correct() gives the same corrections as another build: a
## table of fits (dynamic and static, logit and probit, MPL and ML, every
## unit or the used ones, one step, vcov = "model", an offset, two of the
## design study's panels) corrected with seed 3, their coefficients,
## variances and iterations saved; with BENCH_BEFORE (a file saved by
## another build) the largest differences, coefficients in standard
## errors.
##   BENCH_LIB=<old library> BENCH_SAVE=old.rds Rscript bench/boot-equal.R
##   BENCH_BEFORE=old.rds Rscript bench/boot-equal.R
bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))
use_package_lib()
suppressPackageStartupMessages(library(brevanto))
source("bench/designs.R")
ctl <- fepanel_control(nthreads = 1L)
simdf <- function(n, T, model, rho, seed) {
  set.seed(seed); P <- T + 1
  d <- data.frame(id = rep(seq_len(n), each = P), time = rep(0:T, n))
  d$x1 <- rnorm(nrow(d)); d$x2 <- rnorm(nrow(d)); d$o <- runif(nrow(d), -0.2, 0.2)
  a <- rnorm(n) + 0.5 * tapply(d$x1, d$id, mean)
  F <- if (model == "logit") plogis else pnorm
  y <- double(nrow(d))
  for (r in seq_len(nrow(d))) y[r] <- as.double(runif(1) < F(a[d$id[r]] + d$x1[r] - 0.5 * d$x2[r] + if (d$time[r] > 0) rho * y[r - 1] else 0))
  d$y <- y; d
}
fits <- list()
add <- function(name, f, ...) fits[[name]] <<- tryCatch(suppressWarnings(bias_correct(f, seed = 3, progress = FALSE, ...)), error = function(e) conditionMessage(e))
for (model in c("logit", "probit")) {
  d <- simdf(300, 4, model, 0.5, 1)
  f <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = model, dynamic = TRUE, time = "time", control = ctl))
  add(paste(model, "dyn MPL"), f)
  add(paste(model, "dyn MPL used"), f, units = "used")
  add(paste(model, "dyn MPL onestep"), f, type = "one-step")
  add(paste(model, "dyn MPL model-vcov"), f, vcov = "model")
  fo <- suppressMessages(fepanel(y ~ x1 + x2 + offset(o) | id, d, model = model, dynamic = TRUE, time = "time", control = ctl))
  add(paste(model, "dyn MPL offset"), fo)
  fm <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = model, dynamic = TRUE, time = "time", method = "ML", control = ctl))
  add(paste(model, "dyn ML"), fm)
  ds <- simdf(300, 2, model, 0, 2)
  fs <- suppressMessages(fepanel(y ~ x1 + x2 | id, ds, model = model, control = ctl))
  add(paste(model, "static MPL T2"), fs)
  for (dist in c("twopoint", "skewed")) {
    set.seed(77); dd <- design_panel(500, model, 4, 1, dist, dist == "twopoint")
    fd <- suppressMessages(fepanel(y ~ x | id, data = dd, model = model, dynamic = TRUE, time = "time", control = ctl))
    add(paste(model, dist), fd)
  }
}
res <- lapply(fits, function(b) if (is.character(b)) b else list(coef = coef(b), vcov = vcov(b), it = b$correction$iterations))
if (nzchar(Sys.getenv("BENCH_SAVE"))) saveRDS(res, Sys.getenv("BENCH_SAVE"))
if (nzchar(Sys.getenv("BENCH_BEFORE"))) {
  a <- readRDS(Sys.getenv("BENCH_BEFORE"))
  for (n in names(a)) {
    x <- a[[n]]; y <- res[[n]]
    if (is.character(x) || is.character(y)) { cat(n, ": failed\n"); next }
    se <- sqrt(diag(x$vcov))
    cat(sprintf("%-28s identical %-5s coefficients %.1e se, variance %.1e (relative), iterations %d and %d\n", n,
                identical(x$coef, y$coef), max(abs(x$coef - y$coef) / se),
                max(abs(x$vcov - y$vcov) / abs(x$vcov)), x$it, y$it))
  }
}
