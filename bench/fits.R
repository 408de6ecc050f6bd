## Item 4: whole fits side by side on the same simulated panels with known
## truth: our ML and MPL against the tools R users pick for these models.
## Wall time of each fit and, over the replications, bias and RMSE of each
## estimator, for T = 4, 6, 8.
##
## Designs (sim_panel() in bench/common.R; all units as drawn, so every
## estimator drops or copes with the units whose responses do not vary in
## its own way):
##   dynamic logit   1 on a covariate, 0.5 on the lagged response, period 0
##                   supplies the initial response
##   dynamic probit  the same with a probit link
##   static logit    1 on a covariate (the home of the conditional logits)
##   static probit   1 on a covariate
##   truncreg        1 on a covariate, sigma = 1, truncated from below at 0
## The lagged response is built by hand (`lag`) for the estimators that take
## it as a regressor, on the periods 1 .. T; cquad takes period 0 as its
## initial observation itself.

fit_designs <- list(
  dlogit = list(label = "dynamic logit", model = "logit", psi = 1, rho = 0.5,
                truth = c(x1 = 1, lag = 0.5)),
  dprobit = list(label = "dynamic probit", model = "probit", psi = 1,
                 rho = 0.5, truth = c(x1 = 1, lag = 0.5)),
  slogit = list(label = "static logit", model = "logit", psi = 1,
                truth = c(x1 = 1)),
  sprobit = list(label = "static probit", model = "probit", psi = 1,
                 truth = c(x1 = 1)),
  treg = list(label = "truncated regression", model = "truncreg", psi = 1,
              sigma = 1, truth = c(x1 = 1, sigma = 1))
)

## Each estimator: function(d) returning the estimates named as the truth,
## with attribute "converged" where the tool reports it (our fits warn
## instead).  The time of a bias_corr row includes its bife fit.
## `peers` names the packages it needs; `glm` marks the slow dummy-variable
## fits that run in the first settings$glm_reps replications only.
fit_estimators <- function(design, peers) {
  our <- function(method, ...) function(d) {
    f <- suppressMessages(fepanel(..., data = d, method = method))
    cf <- coef(f)
    names(cf)[names(cf) == "lag(y)"] <- "lag"
    cf
  }
  modelled <- function(d) if ("lag" %in% names(d)) d[d$time > 0, ] else d
  fam <- if (design$model == "probit") binomial("probit") else binomial()
  link <- if (design$model == "probit") "probit" else "logit"
  dyn <- !is.null(design$rho)
  rhs <- if (dyn) "x1 + lag" else "x1"
  est <- list()
  if (design$model == "truncreg") {
    est[["brevanto ML"]] <- list(fit = our("ML", y ~ x1 | id, model = "truncreg"))
    est[["brevanto MPL"]] <- list(fit = our("MPL", y ~ x1 | id, model = "truncreg"))
    est[["within OLS (ignores truncation)"]] <- list(fit = function(d) {
      wx <- d$x1 - ave(d$x1, d$id); wy <- d$y - ave(d$y, d$id)
      b <- sum(wx * wy) / sum(wx * wx)
      n <- length(unique(d$id))
      c(x1 = b, sigma = sqrt(sum((wy - wx * b)^2) / (nrow(d) - n - 1)))
    })
    return(est)
  }
  if (dyn) {
    est[["brevanto ML"]] <- list(fit = our("ML", y ~ x1 | id, model = link,
                                           dynamic = TRUE, time = "time"))
    est[["brevanto MPL"]] <- list(fit = our("MPL", y ~ x1 | id, model = link,
                                            dynamic = TRUE, time = "time"))
  } else {
    est[["brevanto ML"]] <- list(fit = our("ML", y ~ x1 | id, model = link))
    est[["brevanto MPL"]] <- list(fit = our("MPL", y ~ x1 | id, model = link))
  }
  pick <- function(cf) { cf <- cf[c("x1", if (dyn) "lag")]; cf }
  est[["glm, unit dummies (ML)"]] <- list(glm = TRUE, fit = function(d) {
    g <- suppressWarnings(stats::glm(stats::as.formula(
      paste("y ~", rhs, "+ factor(id)")), fam, modelled(d)))
    structure(pick(coef(g)), converged = g$converged)
  })
  if ("fixest" %in% peers)
    est[["fixest::feglm (ML)"]] <- list(fit = function(d) {
      f <- fixest::feglm(stats::as.formula(paste("y ~", rhs, "| id")),
                         modelled(d), family = fam, notes = FALSE,
                         warn = FALSE, nthreads = 1L)
      structure(pick(coef(f)), converged = isTRUE(f$convStatus))
    })
  if ("bife" %in% peers) {
    bife_fit <- function(d) suppressMessages(bife::bife(
      stats::as.formula(paste("y ~", rhs, "| id")), modelled(d), link))
    est[["bife (ML)"]] <- list(fit = function(d) {
      b <- bife_fit(d)
      structure(pick(coef(b)), converged = isTRUE(b$conv))
    })
    est[[sprintf("bife + bias_corr(L = %d)", as.integer(dyn))]] <- list(
      fit = function(d) {
        b <- bife_fit(d)
        pick(coef(suppressMessages(bife::bias_corr(b, L = as.integer(dyn)))))
      })
  }
  if (design$model == "logit" && !dyn && requireNamespace("survival", quietly = TRUE))
    est[["survival::clogit (CML)"]] <- list(fit = function(d) {
      ## clogit calls coxph() and strata() by name: survival is attached
      ## in run_fits()
      f <- survival::clogit(y ~ x1 + strata(id), d)
      c(x1 = unname(coef(f)))
    })
  if (design$model == "logit" && "cquad" %in% peers) {
    if (dyn)
      est[["cquad_pseudo (pseudo CML)"]] <- list(fit = function(d) {
        utils::capture.output(f <- cquad::cquad_pseudo(d$id, d$y, as.matrix(d$x1)))
        cf <- f$coefficients
        c(x1 = unname(cf[1]), lag = unname(cf[2]))
      })
    else
      est[["cquad_basic (CML)"]] <- list(fit = function(d) {
        utils::capture.output(f <- cquad::cquad_basic(d$id, d$y, as.matrix(d$x1)))
        c(x1 = unname(f$coefficients[1]))
      })
  }
  est
}

## One job: replication r of every design at one T.
fit_job <- function(r, T, peers) {
  single_thread()
  out <- list()
  for (di in seq_along(fit_designs)) {
    dz <- fit_designs[[di]]
    set.seed(100000 * T + 1000 * di + r)
    s <- sim_panel(settings$fit_units, T, dz$model, dz$psi, rho = dz$rho,
                   sigma = if (is.null(dz$sigma)) 1 else dz$sigma,
                   varying = FALSE)
    d <- panel_frame(s)
    ests <- fit_estimators(dz, peers)
    for (en in names(ests)) {
      e <- ests[[en]]
      if (isTRUE(e$glm) && r > settings$glm_reps) next
      warned <- FALSE
      t0 <- elapsed()
      cf <- tryCatch(withCallingHandlers(e$fit(d), warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }), error = function(err) NULL)
      tm <- elapsed() - t0
      ok <- !is.null(cf) && all(names(dz$truth) %in% names(cf)) &&
        all(is.finite(cf[names(dz$truth)]))
      conv <- ok && !warned && !isFALSE(attr(cf, "converged"))
      out[[length(out) + 1]] <- data.frame(
        rep = r, T = T, design = names(fit_designs)[di], estimator = en,
        param = names(dz$truth),
        estimate = if (ok) unname(cf[names(dz$truth)]) else NA_real_,
        truth = unname(dz$truth), time = tm, ok = ok, conv = conv)
    }
  }
  do.call(rbind, out)
}

run_fits <- function() {
  peers <- Filter(have_peer, c("fixest", "bife", "cquad"))
  for (p in peers) suppressPackageStartupMessages(loadNamespace(p))
  skipped <- setdiff(c("fixest", "bife", "cquad"), peers)
  if (requireNamespace("survival", quietly = TRUE))
    suppressPackageStartupMessages(library(survival))
  jobs <- expand.grid(r = seq_len(settings$fit_reps), T = settings$fit_T)
  jobs <- jobs[order(jobs$r, jobs$T), ]
  cores <- as.integer(settings$cores)
  chunks <- split(seq_len(nrow(jobs)), ceiling(seq_len(nrow(jobs)) / cores))
  pb <- progress(nrow(jobs), sprintf(
    "item 4: %d replications x T in {%s}, %d units, %d worker%s",
    settings$fit_reps, paste(settings$fit_T, collapse = ", "),
    settings$fit_units, cores, if (cores > 1) "s" else ""))
  res <- list()
  for (ch in chunks) {
    run <- function(j) fit_job(jobs$r[j], jobs$T[j], peers)
    part <- if (cores > 1)
      parallel::mclapply(ch, run, mc.cores = cores, mc.preschedule = FALSE)
    else lapply(ch, run)
    bad <- vapply(part, inherits, TRUE, "try-error")
    if (any(bad)) stop("a replication failed: ", part[[which(bad)[1]]])
    res <- c(res, part)
    pb$step(length(ch))
  }
  pb$close()
  raw <- do.call(rbind, res)
  ## every estimate, for a closer look; large, so outside the tree
  utils::write.csv(raw, file.path(tempdir(), "fits-raw.csv"), row.names = FALSE)

  ## summaries per design, T, estimator, parameter
  key <- interaction(raw$design, raw$T, raw$estimator, raw$param, drop = TRUE,
                     lex.order = TRUE)
  summ <- do.call(rbind, lapply(split(raw, key), function(g) {
    e <- g$estimate[g$ok] - g$truth[g$ok]
    data.frame(design = g$design[1], T = g$T[1], estimator = g$estimator[1],
               param = g$param[1], bias = if (length(e)) mean(e) else NA,
               rmse = if (length(e)) sqrt(mean(e^2)) else NA,
               mcse = if (length(e) > 1) sd(e) / sqrt(length(e)) else NA,
               time = median(g$time), fits = sum(g$ok), reps = nrow(g),
               noconv = sum(g$ok & !g$conv))
  }))
  utils::write.csv(summ, file.path(results_dir(), "fits.csv"), row.names = FALSE)
  plot_fits(summ)

  order_est <- unique(raw$estimator)
  md <- c("## 4. Whole fits against the alternatives", "",
          sprintf(paste("%d simulated panels of %d units per design and T (all",
                        "units as drawn: each tool drops or copes with the units",
                        "whose responses do not vary in its own way).  Bias and",
                        "RMSE against the truth over the replications that",
                        "returned finite estimates (*fits* of *reps*); MC s.e.",
                        "of a bias is about RMSE / sqrt(fits).  Time: median",
                        "wall seconds of one fit (bias_corr rows include the",
                        "bife fit), measured with %d replications running at",
                        "once, one thread each.  glm with unit dummies runs",
                        "in the first %d replications only.  *not converged*",
                        "(shown where any): fits that the tool itself flags",
                        "(glm's `converged`, fixest's `convStatus`, bife's",
                        "`conv`, a warning from `fepanel()`), kept in the",
                        "statistics as a user would get them; glm stops at",
                        "its iteration limit when the dummies of units whose",
                        "responses do not vary run off to infinity."),
                  settings$fit_reps, settings$fit_units, cores, settings$glm_reps),
          if (length(skipped))
            c("", sprintf("Not available, skipped: %s.", paste(skipped, collapse = ", ")))
          else character(0),
          "")
  for (dn in names(fit_designs)) {
    dz <- fit_designs[[dn]]
    g <- summ[summ$design == dn, ]
    pars <- names(dz$truth)
    est <- intersect(order_est, g$estimator)
    tabs <- expand.grid(estimator = est, T = settings$fit_T,
                        stringsAsFactors = FALSE)[, 2:1]
    cols <- list(T = tabs$T, estimator = tabs$estimator)
    for (pp in pars) {
      m <- g[g$param == pp, ]
      at <- match(paste(tabs$T, tabs$estimator), paste(m$T, m$estimator))
      cols[[sprintf("bias %s", pp)]] <- fmt_fixed(m$bias[at])
      cols[[sprintf("RMSE %s", pp)]] <- fmt_fixed(m$rmse[at])
    }
    m <- g[g$param == pars[1], ]
    at <- match(paste(tabs$T, tabs$estimator), paste(m$T, m$estimator))
    cols[["time (s)"]] <- fmt(m$time[at])
    cols[["fits / reps"]] <- paste(m$fits[at], m$reps[at], sep = " / ")
    noconv <- m$noconv[at]
    if (any(noconv > 0)) cols[["not converged"]] <- as.character(noconv)
    tab <- as.data.frame(cols, check.names = FALSE)
    truth <- paste(sprintf("%s = %g", pars, dz$truth), collapse = ", ")
    md <- c(md, sprintf("### %s (truth: %s)", dz$label, truth), "",
            md_table(tab, c("r", "l", rep("r", ncol(tab) - 2))), "",
            ml_agreement(raw[raw$design == dn, ]))
  }
  md <- c(md, "![bias against T](results/fits-bias.png)", "")
  writeLines(md, file.path(results_dir(), "fits.md"))
  invisible(summ)
}

## The maximum-likelihood fits of the other tools against ours, on the
## panels both fitted: the same estimator, so the numbers should agree to
## the tools' convergence tolerances.
ml_agreement <- function(raw) {
  ours <- raw[raw$estimator == "brevanto ML" & raw$ok, ]
  peers <- grep("(ML)", unique(raw$estimator), fixed = TRUE, value = TRUE)
  peers <- setdiff(peers, "brevanto ML")
  if (!length(peers)) return(character(0))
  txt <- vapply(peers, function(p) {
    o <- raw[raw$estimator == p & raw$ok, ]
    at <- match(paste(o$rep, o$T, o$param), paste(ours$rep, ours$T, ours$param))
    dif <- abs(o$estimate - ours$estimate[at])
    both <- !is.na(dif)
    conv <- both & o$conv & ours$conv[at]
    big <- function(x) formatC(max(x, 0), digits = 2, format = "g")
    sprintf("%s %s over %d fits%s", p, big(dif[both]), sum(both) / length(unique(o$param)),
            if (any(both & !conv))
              sprintf(" (%s over the %d where both report convergence)",
                      big(dif[conv]), sum(conv) / length(unique(o$param)))
            else "")
  }, "")
  c(paste0("Largest |difference| from brevanto ML: ",
           paste(txt, collapse = "; "), "."), "")
}

## Bias against T, one panel per design and parameter.
plot_fits <- function(summ) {
  panels <- unique(summ[, c("design", "param")])
  est <- unique(summ$estimator)
  ours <- c("brevanto ML", "brevanto MPL")
  others <- setdiff(est, ours)
  cols <- c(setNames(c("black", "red"), ours),
            setNames(grDevices::hcl.colors(length(others), "Dark 3"), others))
  pchs <- setNames(rep_len(c(16, 17, 0:6, 15, 18), length(est)), c(ours, others))
  lwds <- setNames(ifelse(c(ours, others) %in% ours, 2.5, 1.3), c(ours, others))
  est <- c(intersect(ours, est), others)
  grDevices::png(file.path(results_dir(), "fits-bias.png"), width = 1400,
                 height = 850, res = 110)
  on.exit(grDevices::dev.off())
  nc <- 3; np <- nrow(panels); nr <- ceiling(np / nc)
  graphics::layout(matrix(c(seq_len(np), rep(0, nr * nc - np),
                            rep(np + 1, nc)), ncol = nc, byrow = TRUE),
                   heights = c(rep(1, nr), 0.45))
  graphics::par(mar = c(4, 4, 2.5, 1))
  for (k in seq_len(nrow(panels))) {
    g <- summ[summ$design == panels$design[k] & summ$param == panels$param[k], ]
    yl <- range(c(0, g$bias), na.rm = TRUE)
    plot(NA, xlim = range(settings$fit_T), ylim = yl, xlab = "T",
         ylab = "bias", xaxt = "n",
         main = sprintf("%s: %s", fit_designs[[panels$design[k]]]$label,
                        panels$param[k]))
    graphics::axis(1, at = settings$fit_T)
    graphics::abline(h = 0, col = "grey70")
    for (e in unique(g$estimator)) {
      h <- g[g$estimator == e, ]
      graphics::lines(h$T, h$bias, type = "b", col = cols[[e]], pch = pchs[[e]],
                      lwd = lwds[[e]])
    }
  }
  graphics::par(mar = c(0, 0, 0, 0))
  plot.new()
  graphics::legend("center", legend = est, col = cols[est], pch = pchs[est],
                   lwd = lwds[est], ncol = 3, bty = "n")
}
