## effects = "penalised" on the design of bench/apes-study.R: bias, coverage,
## sd/se and sign changes over the kept and all units, 80 replications per
## cell, T = 4 and 8.  R_LIBS=.lib Rscript bench/apes-penalised.R

suppressPackageStartupMessages({library(brevanto); library(parallel)})
src <- readLines("bench/apes-study.R"); a <- grep("^zdraw <- function", src); b <- grep("^one_rep <- function", src) - 1
N <- 500L; b0 <- 1; g0 <- 0.5; eval(parse(text = src[a:b]))
cells <- expand.grid(dist = c("normal", "skewed", "twopoint"), T = c(4L, 8L), dynamic = c(FALSE, TRUE), model = c("logit", "probit"), stringsAsFactors = FALSE)
one <- function(cell, seed) {
  set.seed(seed); s <- simulate(cell$model, cell$dynamic, cell$T, cell$dist)
  fit <- suppressMessages(suppressWarnings(fepanel(y ~ x | id, data = s$d, model = cell$model, dynamic = cell$dynamic, time = "time")))
  out <- NULL
  for (tg in c("estimation", "all")) {
    a <- apes(fit, effects = "penalised", sample = tg)
    tr <- if (tg == "estimation") s$truth_kept else s$truth_all
    out <- rbind(out, data.frame(cell = paste(cell$model, cell$dynamic, cell$T, cell$dist), target = tg, effect = names(tr),
      est = unname(coef(a)), se = unname(sqrt(diag(vcov(a)))), truth = unname(tr), flip = unname(sign(coef(a)) != sign(coef(fit)))))
  }
  out
}
for (ci in seq_len(nrow(cells))) {
  r <- mclapply(seq_len(80) + 1e5 * ci, function(sd) tryCatch(one(cells[ci, ], sd), error = function(e) NULL), mc.cores = 13)
  r <- do.call(rbind, r[vapply(r, is.data.frame, TRUE)])
  for (g in split(r, r[c("target", "effect")], drop = TRUE)) {
    e <- g$est - g$truth
    cat(sprintf("%-26s %-10s %-6s bias %6.2f (%4.2f) cover %5.1f sd/se %4.2f flips %d\n", g$cell[1], g$target[1], g$effect[1],
      100 * mean(e) / mean(g$truth), 100 * sd(e) / sqrt(nrow(g)) / mean(g$truth), 100 * mean(abs(e) <= 1.96 * g$se), sd(e) / mean(g$se), sum(g$flip)))
  }
}
