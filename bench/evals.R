## Item 1: the cost of one criterion evaluation, for every entry point, at
## one realistic size.  Median wall time per call over repeated calls,
## through the internal R wrapper and as the bare .C call on arguments
## coerced beforehand, and nanoseconds per observation of the latter.

run_evals <- function(cases) {
  pb <- progress(length(cases), "item 1: time per criterion evaluation")
  rows <- lapply(cases, function(k) {
    set.seed(1)
    tw <- time_per_call(k$wrapper)
    tn <- time_per_call(k$native)
    pb$step()
    data.frame(case = k$name, N = k$N, wrapper = tw, native = tn)
  })
  pb$close()
  res <- do.call(rbind, rows)
  utils::write.csv(res, file.path(results_dir(), "evals.csv"), row.names = FALSE)

  k1 <- cases[[1]]
  md <- c(
    "## 1. Cost of one criterion evaluation",
    "",
    sprintf(paste("%d units, T = %d (N = %d observations), p = 3 (dynamic",
                  "models: two covariates and the lag); the exact dynamic",
                  "adjustment sums over all 2^%d sequences, the simulated one",
                  "draws nsim = %d sequences per unit.  Each criterion is",
                  "evaluated at 0.9 times the truth; unit solves start at 0",
                  "with tol 1e-6 and at most 100 iterations.  Median over",
                  "batches of repeated calls."),
            k1$n, settings$eval_T, k1$N, settings$eval_T, settings$eval_nsim),
    "",
    md_table(data.frame(
      "entry point" = paste0("`", res$case, "`"),
      "ms per call (R wrapper)" = fmt(res$wrapper * 1e3),
      "ms per call (.C)" = fmt(res$native * 1e3),
      "ns per observation (.C)" = fmt(res$native / res$N * 1e9),
      check.names = FALSE), c("l", "r", "r", "r")),
    "")
  writeLines(md, file.path(results_dir(), "evals.md"))
  invisible(res)
}
