## Item 3: the criteria written in plain R (bench/plainr.R) against the
## package on the same data: time per evaluation, the speed ratio, and the
## difference of the values.

run_compare <- function(P, native_times = NULL) {
  ns <- asNamespace("brevanto")
  f <- P$trial
  lg <- P$logit; pr <- P$probit; dl <- P$dlogit; tr <- P$treg
  crit <- list(
    list(name = "logit_PL (value and gradient)",
         pkg = function() { r <- ns$logit_PL(numeric(length(lg$T)), f * lg$psi,
                                             lg$X, lg$y, lg$T, 1e-6, 100L)
                            c(r$value, r$gradient) },
         vec = function() unlist(r_logit_PL(f * lg$psi, lg$X, lg$y, lg$unit)),
         loop = local({ rows <- unit_rows(lg$unit)
           function() unlist(l_logit_PL(f * lg$psi, lg$X, lg$y, rows)) })),
    list(name = "stat_logit_MPL",
         pkg = function() ns$stat_logit_MPL(f * lg$psi, lg$X, lg$y, lg$T),
         vec = function() r_stat_logit_MPL(f * lg$psi, lg$X, lg$y, lg$unit),
         loop = local({ rows <- unit_rows(lg$unit)
           function() l_stat_logit_MPL(f * lg$psi, lg$X, lg$y, rows) })),
    list(name = "stat_probit_MPL",
         pkg = function() ns$stat_probit_MPL(f * pr$psi, pr$X, pr$y, pr$T,
                                             pr$psi, pr$alpha),
         vec = function() r_stat_probit_MPL(f * pr$psi, pr$X, pr$y, pr$unit,
                                            pr$psi, pr$alpha),
         loop = local({ rows <- unit_rows(pr$unit)
           function() l_stat_probit_MPL(f * pr$psi, pr$X, pr$y, rows, pr$psi,
                                        pr$alpha) })),
    list(name = sprintf("dyn_logit_MPL (exact, 2^%d sequences)", dl$T[1]),
         pkg = local({ seqs <- ns$binary_sequences(dl$T[1])
           function() ns$dyn_logit_MPL(f * c(dl$psi, dl$rho), dl$X, dl$y, dl$y0,
                                       dl$T, seqs, 2^dl$T[1], c(dl$psi, dl$rho),
                                       dl$alpha) }),
         vec = function() r_dyn_logit_MPL(f * c(dl$psi, dl$rho), dl$X, dl$y,
                                          dl$y0, dl$T, c(dl$psi, dl$rho),
                                          dl$alpha),
         loop = function() l_dyn_logit_MPL(f * c(dl$psi, dl$rho), dl$X, dl$y,
                                           dl$y0, dl$T, c(dl$psi, dl$rho),
                                           dl$alpha)),
    list(name = "trunc_reg_MPL",
         pkg = function() ns$trunc_reg_MPL(numeric(length(tr$T)), tr$sigma,
                                           f * tr$psi, tr$X, tr$y, tr$T,
                                           1e-6, 100L),
         vec = function() r_trunc_reg_MPL(f * tr$psi, tr$sigma, tr$X, tr$y,
                                          tr$unit),
         loop = local({ rows <- unit_rows(tr$unit)
           function() l_trunc_reg_MPL(f * tr$psi, tr$sigma, tr$X, tr$y, rows) }))
  )
  pb <- progress(length(crit), "item 3: the criteria in plain R")
  rows <- lapply(crit, function(k) {
    vp <- unname(k$pkg()); vv <- unname(k$vec()); vl <- unname(k$loop())
    tp <- time_per_call(k$pkg)
    tv <- time_per_call(k$vec, reps = 5, budget = 6)
    tl <- time_per_call(k$loop, reps = 3, budget = 6)
    pb$step()
    rel <- function(a) max(abs(a - vp) / pmax(abs(vp), 1))
    data.frame(criterion = k$name, pkg = tp, vec = tv, loop = tl,
               value = vp[1], vec_diff = rel(vv), vec_same = identical(vv, vp),
               loop_diff = rel(vl), loop_same = identical(vl, vp))
  })
  pb$close()
  res <- do.call(rbind, rows)
  utils::write.csv(res, file.path(results_dir(), "compare.csv"), row.names = FALSE)
  diffs <- function(d, same) ifelse(same, "0 (bit for bit)",
                                    formatC(d, digits = 2, format = "g"))
  md <- c(
    "## 3. The same criteria in plain R",
    "",
    paste("The panels and trial points of item 1.  *vectorised R*: all",
          "units at once, each unit with its own Newton step, line search",
          "and stopping tests (the package's algorithm), unit sums by",
          "`rowsum()`; *unit loop*: a `for` loop over units, each solved by",
          "a scalar Newton in R whose passes are vectorised over the unit's",
          "observations.  Time per evaluation (median); the difference is",
          "max |R - package| / max(|package|, 1) over the value (and the",
          "gradient)."),
    "",
    md_table(data.frame(
      "criterion" = res$criterion,
      "package (ms)" = fmt(res$pkg * 1e3),
      "vectorised R (ms)" = fmt(res$vec * 1e3),
      "unit loop (ms)" = fmt(res$loop * 1e3),
      "vectorised / package" = fmt(res$vec / res$pkg),
      "loop / package" = fmt(res$loop / res$pkg),
      "value" = formatC(res$value, digits = 10, format = "g"),
      "difference, vectorised" = diffs(res$vec_diff, res$vec_same),
      "difference, loop" = diffs(res$loop_diff, res$loop_same),
      check.names = FALSE), c("l", rep("r", 8))),
    "")
  writeLines(md, file.path(results_dir(), "compare.md"))
  invisible(res)
}
