## Paired comparison of runs of bench/boot-review3.R (the same data sets,
## seeds and settings; only the correction differs): for each run, the
## correction's bias per cell and parameter, its difference from a
## reference run with the MC standard error of the paired difference, and
## the cells that meet each goal. Markdown on the standard output.
##   Rscript bench/boot-review3-compare.R REF TAG1 TAG2 ...  (the BENCH_TAG
##   suffixes of the raw files bench/results/boot-review3-raw<TAG>.csv.gz;
##   BENCH_CELLS a regular expression for the detailed table)
args <- commandArgs(TRUE)
rd <- function(tag) {
  r <- read.csv(sprintf("bench/results/boot-review3-raw%s.csv.gz", tag))
  r <- r[r$variant == "boot" & !is.na(r$param) & r$status == "ok", ]
  r$tag <- tag
  r
}
ref <- rd(args[1])
out <- do.call(rbind, lapply(args, function(tag) {
  r <- rd(tag)
  m <- merge(ref[, c("cell", "rep", "param", "est")], r, by = c("cell", "rep", "param"),
             suffixes = c(".ref", ""))
  do.call(rbind, lapply(split(m, list(m$cell, m$param), drop = TRUE), function(x) {
    e <- x$est - x$truth; d <- x$est - x$est.ref; n <- nrow(x)
    cv <- mean(abs(e) <= 1.96 * x$se)
    data.frame(tag = tag, cell = x$cell[1], param = x$param[1], n = n,
               bias = mean(e), mcse = sd(e) / sqrt(n), d = mean(d), d_se = sd(d) / sqrt(n),
               coverage = cv, sd_se = sd(x$est) / sqrt(mean(x$se^2)))
  }))
}))
out$ok_bias <- abs(out$bias) <= ifelse(out$param == "lag", 0.05, 0.03)
out$ok_cov <- out$coverage >= 0.93 & out$coverage <= 0.97
out$ok_sdse <- out$sd_se >= 0.9 & out$sd_se <= 1.1
cat("| run | lag bias | z bias | w bias | lag coverage | z coverage | w coverage | lag sd/se | z sd/se | w sd/se | mean sd/se lag (logit / probit) |\n|---|---|---|---|---|---|---|---|---|---|---|\n")
for (tag in args) {
  o <- out[out$tag == tag, ]
  k <- function(p, col) sprintf("%d/%d", sum(o[o$param == p, col]), sum(o$param == p))
  ms <- function(mdl) mean(o$sd_se[o$param == "lag" & startsWith(o$cell, mdl)])
  cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.3f / %.3f |\n", tag,
              k("lag", "ok_bias"), k("z", "ok_bias"), k("w", "ok_bias"),
              k("lag", "ok_cov"), k("z", "ok_cov"), k("w", "ok_cov"),
              k("lag", "ok_sdse"), k("z", "ok_sdse"), k("w", "ok_sdse"), ms("logit"), ms("probit")))
}
flt <- Sys.getenv("BENCH_CELLS", "^probit")
s <- out[grepl(flt, out$cell) & out$tag != args[1], ]
cat(sprintf("\nDifferences from %s (paired, MC se), cells matching '%s':\n\n", args[1], flt))
cat("| run | cell | lag: bias, difference | z: bias, difference | w: bias, difference |\n|---|---|---|---|---|\n")
for (tag in unique(s$tag)) for (cl in unique(s$cell)) {
  x <- s[s$tag == tag & s$cell == cl, ]
  f <- function(p) { y <- x[x$param == p, ]; if (!nrow(y)) return("")
    sprintf("%+.3f, %+.3f (%.3f)", y$bias, y$d, y$d_se) }
  cat(sprintf("| %s | %s | %s | %s | %s |\n", tag, cl, f("lag"), f("z"), f("w")))
}
miss <- out[!out$ok_bias, ]
cat("\nBias misses (|lag| > 0.05, |z|, |w| > 0.03):\n\n")
for (tag in args) {
  mm <- miss[miss$tag == tag, ]
  cat(sprintf("- %s: %s\n", tag, if (!nrow(mm)) "none" else
    paste(sprintf("%s %s %+.3f (%.3f)", mm$cell, mm$param, mm$bias, mm$mcse), collapse = "; ")))
}
