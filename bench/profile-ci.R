## Coverage of profile and Wald intervals in short panels: static logit and
## dynamic probit panels of T = 4 modelled periods, fitted by ML and by the
## modified profile likelihood, 95% intervals for every coefficient.
## Writes bench/results/profile-ci.md.  Not part of the tests.
##
##   R_LIBS=.lib Rscript bench/profile-ci.R
##
## The replications run in parallel, each fit on one thread.
## Settings: BENCH_CI_REPS (500), BENCH_CI_UNITS (units per panel, a
## comma-separated list: 50,200), BENCH_CORES.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
library(brevanto)
reps <- env_num("BENCH_CI_REPS", 500)
units_list <- as.numeric(strsplit(Sys.getenv("BENCH_CI_UNITS", "50,200"), ",")[[1]])
cores <- env_num("BENCH_CORES", max(1, min(8, parallel::detectCores() - 1)))
T <- 4
level <- 0.95

## unit effects correlated with the covariate, as in the package's other
## simulations; the dynamic panel has an initial period 0 for y0
simulate <- function(design, seed, units) {
  set.seed(seed)
  d <- expand.grid(time = 0:T, id = seq_len(units))
  d$x <- rnorm(nrow(d))
  a <- 0.5 * ave(d$x, d$id)[!duplicated(d$id)] + rnorm(units, sd = 0.7)
  if (design$name == "static logit") {
    d <- d[d$time > 0, ]
    d$y <- rbinom(nrow(d), 1, plogis(a[d$id] + design$truth[["x"]] * d$x))
    return(d)
  }
  d$y <- 0
  for (r in seq_len(nrow(d))) {
    lag <- if (d$time[r] > 0) d$y[r - 1] else 0
    d$y[r] <- rbinom(1, 1, pnorm(a[d$id[r]] + design$truth[["x"]] * d$x[r] +
                                   design$truth[["lag(y)"]] * lag))
  }
  d
}

designs <- list(
  list(name = "static logit", truth = c(x = 1), dynamic = FALSE,
       model = "logit"),
  list(name = "dynamic probit", truth = c(x = 0.5, `lag(y)` = 0.5),
       dynamic = TRUE, model = "probit"))

one <- function(design, seed, units) {
  d <- simulate(design, seed, units)
  out <- list()
  for (method in c("ML", "MPL")) {
    fit <- suppressWarnings(suppressMessages(
      fepanel(y ~ x | id, data = d, model = design$model,
              dynamic = design$dynamic, time = if (design$dynamic) "time",
              method = method, nthreads = 1L)))
    ci <- list(wald = confint(fit, level = level),
               profile = tryCatch(suppressWarnings(
                 confint(fit, level = level, method = "profile")),
                 error = function(e) NULL))
    for (type in names(ci)) {
      if (is.null(ci[[type]])) next
      for (p in names(design$truth)) {
        lim <- ci[[type]][p, ]
        out[[length(out) + 1L]] <- data.frame(
          design = design$name, units = units, method = method, interval = type,
          coefficient = p, covered = lim[1] <= design$truth[[p]] &&
            design$truth[[p]] <= lim[2],
          width = lim[2] - lim[1], seed = seed)
      }
    }
  }
  do.call(rbind, out)
}

res <- list()
timing <- list()
for (units in units_list) for (design in designs) {
  key <- sprintf("%s, %d units", design$name, units)
  t0 <- proc.time()[["elapsed"]]
  r <- parallel::mclapply(seq_len(reps), function(s) one(design, s, units),
                          mc.cores = cores)
  timing[[key]] <- proc.time()[["elapsed"]] - t0
  res[[key]] <- do.call(rbind, r)
}
res <- do.call(rbind, res)

tab <- aggregate(cbind(covered, width) ~ design + units + coefficient + method + interval,
                 data = res, FUN = mean)
n_ok <- aggregate(covered ~ design + units + coefficient + method + interval, data = res,
                  FUN = length)
tab$reps <- n_ok$covered
tab$mc_se <- sqrt(tab$covered * (1 - tab$covered) / tab$reps)
tab <- tab[order(tab$design, tab$units, tab$coefficient, tab$method,
                 tab$interval), ]

fmt <- function(x, d = 3) formatC(x, format = "f", digits = d)
key <- c("design", "units", "coefficient", "method")
pw <- merge(tab[tab$interval == "profile", c(key, "covered")],
            tab[tab$interval == "wald", c(key, "covered")], by = key,
            suffixes = c("_profile", "_wald"))
gap <- pw$covered_profile - pw$covered_wald
worst <- which.max(abs(gap))
lines <- c(
  "# Coverage of profile and Wald intervals in short panels", "",
  sprintf("%d replications per design, %s units, T = %d modelled periods (the dynamic panel with an initial period besides), nominal level %g. Intervals for every coefficient: Wald from the inverse Hessian of the maximised criterion, profile from the (modified) likelihood ratio, the other coefficient maximised again at every trial value. `mc se` is the Monte Carlo standard error of the coverage; `reps` counts the replications whose interval was found.",
          reps, paste(units_list, collapse = " or "), T, level), "",
  "| design | units | coefficient | method | interval | coverage | mc se | mean width | reps |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %d |", tab$design, tab$units, tab$coefficient,
          tab$method, tab$interval, fmt(tab$covered), fmt(tab$mc_se),
          fmt(tab$width), tab$reps), "",
  sprintf("Profile minus Wald coverage ranges from %s to %s (largest gap: %s, %d units, %s, %s). Both intervals surround the estimate of their criterion and inherit its bias: the coverage is set by the bias of the estimator (ML far more than MPL), not by the shape of the interval.",
          fmt(min(gap)), fmt(max(gap)), pw$design[worst], pw$units[worst],
          pw$coefficient[worst], pw$method[worst]), "",
  sprintf("Run time: %s.", paste(sprintf("%s %.1f s", names(timing), unlist(timing)),
                                 collapse = ", ")),
  sprintf("R %s, brevanto %s, %d cores.", getRversion(), packageVersion("brevanto"),
          cores))
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
writeLines(lines, file.path(bench_dir, "results", "profile-ci.md"))
cat(lines, sep = "\n")
