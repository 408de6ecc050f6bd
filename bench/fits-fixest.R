## Whole fits (ML, MPL) and apes() against fixest::feglm (plain ML, the
## lag as a covariate for the dynamic models), 1 thread, p = 5, fastest of
## 2 runs each.  R_LIBS=.lib Rscript bench/fits-fixest.R; writes
## bench/results/fits-fixest.md.
suppressMessages({library(brevanto); library(fixest)})
setFixest_nthreads(1)
sim <- function(n, T, model, dynamic, seed = 1) {
  set.seed(seed); p <- if (dynamic) 4 else 5
  id <- rep(1:n, each = T + dynamic); t <- rep(seq_len(T + dynamic), n)
  a <- rnorm(n)[id]; X <- matrix(rnorm(length(id) * p), ncol = p) + 0.3 * a
  colnames(X) <- paste0("x", 1:p)
  F <- if (model == "logit") plogis else pnorm
  y <- numeric(length(id)); eta <- a + X %*% rep(0.3, p)
  for (i in seq_along(id)) { lag <- if (dynamic && t[i] > 1) y[i-1] else 0; y[i] <- rbinom(1, 1, F(eta[i] + 0.5 * lag)) }
  data.frame(id, time = t, X, y)
}
res <- NULL
for (n in c(1e4, 1e5)) for (T in c(4, 8)) for (model in c("logit", "probit")) for (dynamic in c(FALSE, TRUE)) {
  d <- sim(n, T, model, dynamic)
  f <- if (dynamic) y ~ x1 + x2 + x3 + x4 | id else y ~ x1 + x2 + x3 + x4 + x5 | id
  tm <- function(expr) { ex <- substitute(expr); pf <- parent.frame(); min(replicate(2, system.time(eval(ex, pf))[["elapsed"]])) }
  ml <- tm(suppressMessages(fepanel(f, d, model = model, method = "ML", dynamic = dynamic, time = "time", nthreads = 1)))
  mpl <- tm(fit <- suppressMessages(fepanel(f, d, model = model, dynamic = dynamic, time = "time", nthreads = 1)))
  ap <- tm(apes(fit))
  dd <- d; if (dynamic) { dd$lag <- ave(dd$y, dd$id, FUN = function(v) c(NA, v[-length(v)])); dd <- dd[!is.na(dd$lag), ] }
  ff <- if (dynamic) y ~ x1 + x2 + x3 + x4 + lag | id else y ~ x1 + x2 + x3 + x4 + x5 | id
  fx <- tm(feglm(ff, dd, family = binomial(model), notes = FALSE, nthreads = 1))
  res <- rbind(res, data.frame(units = n, T = T, model = model, dynamic = dynamic, ML_s = ml, MPL_s = mpl, apes_s = ap, fixest_s = fx,
    ML_over_fixest = ml / fx, MPL_over_fixest = mpl / fx, apes_over_fit = ap / mpl))
  print(tail(res, 1))
}
out <- if (file.exists("bench")) "bench/results/fits-fixest.md" else "results/fits-fixest.md"
writeLines(c("# Whole fits against fixest::feglm, 1 thread, p = 5", "",
             knitr::kable(res, digits = 3)), out)
