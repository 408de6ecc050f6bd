## Item 5: scaling of our fit time with the number of units (250 to 64,000
## at T = 8) and with T (at 1,000 units), as log-log plots.  One simulated
## panel per point (all units as drawn); a fit under a second is repeated
## three times and the median kept.  A curve stops growing once one fit
## takes longer than settings$scale_cap seconds.  fixest's ML fit of the
## dynamic logit is drawn beside ours as a reference.

scale_curves <- function(peers) {
  dyn <- function(method) function(d)
    fepanel(y ~ x1 | id, d, dynamic = TRUE, time = "time", method = method)
  cv <- list(
    list(label = "dynamic logit, ML", design = "dlogit", fit = dyn("ML")),
    list(label = "dynamic logit, MPL (recursive adjustment)", design = "dlogit",
         fit = dyn("MPL")),
    list(label = "static probit, MPL", design = "sprobit",
         fit = function(d) fepanel(y ~ x1 | id, d, model = "probit")),
    list(label = "truncated regression, MPL", design = "treg",
         fit = function(d) fepanel(y ~ x1 | id, d, model = "truncreg")))
  if ("fixest" %in% peers)
    cv[[length(cv) + 1]] <- list(
      label = "fixest::feglm, dynamic logit ML (reference)", design = "dlogit",
      fit = function(d) fixest::feglm(y ~ x1 + lag | id, d[d$time > 0, ],
                                      family = binomial(), notes = FALSE,
                                      warn = FALSE, nthreads = 1L))
  cv
}

scale_point <- function(cv, n, T, seed) {
  dz <- fit_designs[[cv$design]]
  set.seed(seed)
  s <- sim_panel(n, T, dz$model, dz$psi, rho = dz$rho, varying = FALSE)
  d <- panel_frame(s)
  once <- function() {
    t0 <- elapsed()
    suppressWarnings(suppressMessages(cv$fit(d)))
    elapsed() - t0
  }
  t <- once()
  if (t < 1) t <- median(c(t, once(), once()))
  t
}

scale_run <- function(cvs, grid, vary, pb) {
  rows <- list()
  for (k in seq_along(cvs)) {
    stopped <- FALSE
    for (g in grid) {
      if (stopped) { pb$step(); next }
      n <- if (vary == "n") g else settings$scale_T_units
      T <- if (vary == "n") 8 else g
      t <- scale_point(cvs[[k]], n, T, seed = 7 * g + k)
      rows[[length(rows) + 1]] <- data.frame(curve = cvs[[k]]$label, n = n,
                                             T = T, time = t)
      stopped <- t > settings$scale_cap
      pb$step()
    }
  }
  do.call(rbind, rows)
}

run_scaling <- function() {
  peers <- Filter(have_peer, "fixest")
  for (p in peers) suppressPackageStartupMessages(loadNamespace(p))
  cvs <- scale_curves(peers)
  ngrid <- 250 * 2^(0:8)
  ngrid <- ngrid[ngrid <= settings$scale_max]
  Tgrid <- settings$scale_T
  ## warm: the first fit of a session loads code lazily
  invisible(lapply(cvs, function(cv) scale_point(cv, 100, 4, 1)))
  pb <- progress(length(cvs) * (length(ngrid) + length(Tgrid)), sprintf(
    "item 5: fit time against units (%d..%d, T = 8) and T (%s, %d units)",
    min(ngrid), max(ngrid), paste(Tgrid, collapse = ", "),
    settings$scale_T_units))
  by_n <- scale_run(cvs, ngrid, "n", pb)
  by_T <- scale_run(cvs, Tgrid, "T", pb)
  pb$close()
  utils::write.csv(rbind(cbind(vary = "n", by_n), cbind(vary = "T", by_T)),
                   file.path(results_dir(), "scaling.csv"), row.names = FALSE)

  labels <- vapply(cvs, `[[`, "", "label")
  cols <- setNames(c("firebrick", "steelblue", "darkgreen", "darkorange",
                     "grey40")[seq_along(labels)], labels)
  plot_scaling(by_n, "n", "units (T = 8)", cols, "scaling-units.png")
  plot_scaling(by_T, "T", sprintf("T (%d units)", settings$scale_T_units), cols,
               "scaling-T.png")

  wide <- function(d, v) {
    keys <- sort(unique(d[[v]]))
    tab <- data.frame(keys)
    names(tab) <- if (v == "n") "units" else "T"
    for (l in labels) {
      m <- d[d$curve == l, ]
      tab[[l]] <- fmt(m$time[match(keys, m[[v]])])
    }
    md_table(tab, rep("r", ncol(tab)))
  }
  slope <- function(d, v) {
    vapply(labels, function(l) {
      m <- d[d$curve == l & d[[v]] >= median(unique(d[[v]])), ]
      if (nrow(m) < 2) return(NA_real_)
      unname(coef(lm(log(m$time) ~ log(m[[v]])))[2])
    }, 1)
  }
  sn <- slope(by_n, "n"); sT <- slope(by_T, "T")
  md <- c("## 5. Scaling of the fit time", "",
          sprintf(paste("Wall seconds of one fit (`fepanel()`, frame building",
                        "included) on one simulated panel per point, serially,",
                        "one thread; fits under a second are the median of",
                        "three.  A curve stops once a fit takes more than %g s."),
                  settings$scale_cap), "",
          "By the number of units, T = 8:", "", wide(by_n, "n"), "",
          sprintf("By T, at %d units:", settings$scale_T_units), "",
          wide(by_T, "T"), "",
          "Log-log slopes over the upper half of each grid (1 = linear):", "",
          md_table(data.frame(fit = labels, "in units" = fmt(sn),
                              "in T" = fmt(sT), check.names = FALSE),
                   c("l", "r", "r")), "",
          "![fit time against units](results/scaling-units.png)", "",
          "![fit time against T](results/scaling-T.png)", "")
  writeLines(md, file.path(results_dir(), "scaling.md"))
  invisible(list(n = by_n, T = by_T))
}

plot_scaling <- function(d, v, xlab, cols, file) {
  grDevices::png(file.path(results_dir(), file), width = 1000, height = 700,
                 res = 110)
  on.exit(grDevices::dev.off())
  ## head room above the curves for the legend
  yl <- range(d$time) * c(1, 6)
  plot(NA, xlim = range(d[[v]]), ylim = yl, log = "xy", xaxt = "n",
       xlab = paste(xlab, "(log scale)"), ylab = "seconds per fit (log scale)",
       main = sprintf("Fit time against %s", if (v == "n") "units" else "T"))
  graphics::axis(1, at = sort(unique(d[[v]])))
  first <- d[d$curve == names(cols)[1], ]
  x0 <- first[[v]][1]; y0 <- first$time[1]
  ## a line of slope 1 (time proportional to the observations)
  graphics::lines(range(d[[v]]), y0 * range(d[[v]]) / x0, lty = 3,
                  col = "grey60")
  for (l in names(cols)) {
    m <- d[d$curve == l, ]
    if (nrow(m)) graphics::lines(m[[v]], m$time, type = "b", pch = 16,
                                 col = cols[[l]], lwd = 1.5)
  }
  graphics::legend("topleft", bty = "n", col = c(cols, "grey60"),
                   lty = c(rep(1, length(cols)), 3), pch = c(rep(16, length(cols)), NA),
                   legend = c(names(cols), "slope 1 (linear)"))
}
