## The native core of the binary panels (core_panel, core_eval, core_sims):
## values against the .C routines and plain-R enumerations, exact
## derivatives against finite differences, invariances, threads, status.

core_panel <- brevanto:::core_panel
core_eval <- brevanto:::core_eval
core_sims <- brevanto:::core_sims

## A dynamic panel with spells: n units, each a chain of T[i] + 1 periods
## from y0 (the lag of its first modelled row); in every third unit one
## inner period is dropped, so the row after it starts a spell whose lag is
## the dropped response.  Covariates x1, x2, an offset, the lag last.
sim_spells <- function(n = 24, link = "logit", seed = 1, th = c(0.6, -0.4, 0.5)) {
  set.seed(seed)
  F <- if (link == "logit") plogis else pnorm
  rows <- list()
  for (i in seq_len(n)) {
    Ti <- sample(3:6, 1)
    a <- rnorm(1, sd = 0.7)
    x <- matrix(rnorm(2 * Ti), Ti)
    off <- runif(Ti, -0.3, 0.3)
    prev <- rbinom(1, 1, 0.5); y <- lag <- numeric(Ti)
    for (t in seq_len(Ti)) {
      lag[t] <- prev
      y[t] <- rbinom(1, 1, F(a + off[t] + x[t, ] %*% th[1:2] + th[3] * prev))
      prev <- y[t]
    }
    rs <- c(1L, integer(Ti - 1L))
    keep <- seq_len(Ti)
    if (i %% 3 == 0 && Ti >= 4) {
      drop <- sample(2:(Ti - 1), 1)
      rs[drop + 1L] <- 1L
      keep <- keep[-drop]
    }
    rows[[i]] <- list(X = cbind(x, lag)[keep, , drop = FALSE], y = y[keep],
                      off = off[keep], rs = rs[keep])
  }
  g <- function(f) do.call(c, lapply(rows, `[[`, f))
  list(X = do.call(rbind, lapply(rows, `[[`, "X")), y = g("y"),
       off = g("off"), rs = g("rs"),
       T = vapply(rows, function(r) length(r$y), 1L))
}

## Plain-R unit criterion by enumeration of all response sequences: the
## root by uniroot, J and S from their definitions.
ref_unit <- function(psi, Xi, yi, oi, rsi, link, adjust, psi_hat, ahat) {
  F <- if (link == "logit") plogis else pnorm
  f <- if (link == "logit") dlogis else dnorm
  p <- length(psi)
  ## (h - F) f / (F (1 - F)), each tail from its own side (both links
  ## are symmetric)
  sc <- function(h, eta) ifelse(h == 1, f(eta) / F(eta), -f(eta) / F(-eta))
  lin <- drop(Xi %*% psi) + oi
  a <- uniroot(function(a) sum(sc(yi, a + lin)), c(-20, 20), tol = 1e-14)$root
  eta <- a + lin
  P <- F(eta)
  l <- sum(yi * log(P) + (1 - yi) * log(1 - P))
  if (is.null(adjust)) return(l)
  J <- if (link == "logit") sum(P * (1 - P)) else {
    h <- 1e-5
    -(sum(sc(yi, eta + h)) - sum(sc(yi, eta - h))) / (2 * h)
  }
  if (adjust == "none") {
    if (link == "logit") return(l + 0.5 * log(J))
    eh <- ahat + drop(Xi %*% psi_hat) + oi
    return(l + 0.5 * log(J) - log(sum(dnorm(eh) * dnorm(eta) / (P * (1 - P)))))
  }
  Ti <- length(yi)
  S <- 0
  for (b in 0:(2^Ti - 1)) {
    h <- as.integer(intToBits(b))[seq_len(Ti)]
    lag <- ifelse(rsi == 1L, Xi[, p], c(0, h[-Ti]))
    Z <- cbind(Xi[, -p, drop = FALSE], lag)
    e1 <- a + drop(Z %*% psi) + oi
    e0 <- ahat + drop(Z %*% psi_hat) + oi
    w <- prod(ifelse(h == 1, F(e0), 1 - F(e0)))
    S <- S + w * sum(sc(h, e1)) * sum(sc(h, e0))
  }
  l + 0.5 * log(J) - log(S)
}

ref_value <- function(d, psi, link, adjust = NULL, psi_hat = NULL, ahat = NULL) {
  o <- c(0, cumsum(d$T))
  tot <- 0
  for (i in seq_along(d$T)) {
    r <- o[i] + seq_len(d$T[i])
    if (length(unique(d$y[r])) < 2) next
    tot <- tot + ref_unit(psi, d$X[r, , drop = FALSE], d$y[r], d$off[r],
                          d$rs[r], link, adjust, psi_hat, ahat[i])
  }
  tot
}

fd_grad <- function(f, x, h = 1e-5)
  vapply(seq_along(x), function(j) {
    e <- replace(numeric(length(x)), j, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, 1)

fd_jac <- function(f, x, h = 1e-5)
  vapply(seq_along(x), function(j) {
    e <- replace(numeric(length(x)), j, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, f(x))

test_that("values equal plain-R enumerations, spells and offsets included", {
  for (link in c("logit", "probit")) {
    d <- sim_spells(link = link, seed = 2)
    cp <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
    th <- c(0.5, -0.3, 0.4); thh <- c(0.6, -0.4, 0.5)
    ah <- core_eval(cp, thh, link, "PL")$alpha
    expect_equal(core_eval(cp, th, link, "PL", deriv = 0)$value,
                 ref_value(d, th, link), tolerance = 1e-10)
    for (adj in c("none", "markov", "exact")) {
      v <- core_eval(cp, th, link, "MPL", adj, deriv = 0, theta_hat = thh,
                     alpha_hat = ah)$value
      expect_equal(v, ref_value(d, th, link, adj, thh, ah), tolerance = 1e-8,
                   label = paste(link, adj))
    }
  }
})

test_that("gradients, Hessians, scores and dalpha are the derivatives", {
  cases <- expand.grid(link = c("logit", "probit"),
                       crit = c("PL", "MPL-none", "MPL-markov", "MPL-exact",
                                "MPL-simulate", "static-PL", "static-MPL"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    link <- cases$link[k]
    crit <- strsplit(cases$crit[k], "-")[[1]]
    static <- crit[1] == "static"
    d <- sim_spells(link = link, seed = 10 + k)
    cp <- if (static) core_panel(d$X[, 1:2], d$y, d$T, offset = d$off)
          else core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
    th <- if (static) c(0.5, -0.3) else c(0.5, -0.3, 0.4)
    thh <- th + 0.1
    ah <- core_eval(cp, thh, link, "PL")$alpha
    criterion <- if (crit[1] == "PL" || crit[2] == "PL") "PL" else "MPL"
    adjust <- if (static || criterion == "PL") "none" else crit[2]
    sims <- if (adjust == "simulate")
      core_sims(cp, link, thh, ah, nsim = 50, seed = 3)
    ev <- function(t, deriv = 1L, ...)
      core_eval(cp, t, link, criterion, adjust, deriv = deriv,
                theta_hat = thh, alpha_hat = ah, sims = sims, ...)
    r <- ev(th, 2L, scores = TRUE, dalpha = TRUE)
    lab <- paste(link, cases$crit[k])
    expect_equal(r$gradient, fd_grad(function(t) ev(t, 0L)$value, th),
                 tolerance = 1e-7, label = lab)
    expect_equal(r$hessian, fd_jac(function(t) ev(t)$gradient, th),
                 tolerance = 1e-5, label = lab)
    expect_equal(r$hessian, t(r$hessian))
    expect_equal(colSums(r$scores), r$gradient, tolerance = 1e-12)
    ok <- r$status == 0L
    expect_equal(r$dalpha[ok, ], fd_jac(function(t) ev(t, 0L)$alpha[ok], th),
                 tolerance = 1e-7, label = lab)
    expect_true(all(r$status[!ok] == 2L))
    expect_true(all(r$scores[!ok, ] == 0) && all(is.infinite(r$alpha[!ok])))
  }
})

test_that("values agree with the .C routines on well-behaved panels", {
  for (link in c("logit", "probit")) {
    d <- sim_binary(rep(c(4, 6, 5), 20), k = 2, link = link, seed = 4)
    cp <- core_panel(d$X, d$y, d$T)
    th <- c(0.3, -0.2)
    keep <- core_eval(cp, th, link, "PL")$status == 0L
    sub <- rep(keep, d$T)
    X <- d$X[sub, ]; y <- d$y[sub]; T <- d$T[keep]
    pl <- get(paste0(link, "_PL"))(numeric(sum(keep)), th, X, y, T, tol = 1e-12)
    r <- core_eval(core_panel(X, y, T), th, link, "PL")
    expect_equal(r$value, pl$value, tolerance = 1e-12)
    expect_equal(r$gradient, pl$gradient, tolerance = 1e-9)
    expect_equal(r$alpha, pl$alpha, tolerance = 1e-9)
    ah <- pl$alpha
    old <- if (link == "logit") stat_logit_MPL(th, X, y, T)
           else stat_probit_MPL(th, X, y, T, th + 0.1, ah)
    expect_equal(core_eval(core_panel(X, y, T), th, link, "MPL",
                           theta_hat = th + 0.1, alpha_hat = ah)$value,
                 old, tolerance = 1e-8)
  }
  ## dynamic, no spells: the lag column is (y0, y_1, .., y_T-1)
  for (link in c("logit", "probit")) {
    df <- sim_panel_df(40, 4, link, psi = 1, rho = 0.5, seed = 6)
    first <- df$time == 0
    y0 <- df$y[first]; d <- df[!first, ]
    lag <- df$y[which(!first) - 1L]
    T <- as.integer(table(d$id))
    X <- cbind(d$x1, lag)
    cp <- core_panel(X, d$y, T, restart = as.integer(d$time == 1))
    th <- c(0.9, 0.4); thh <- c(1, 0.5)
    ah <- core_eval(cp, thh, link, "PL")$alpha
    keep <- is.finite(ah); sub <- rep(keep, T)
    mk <- core_eval(cp, th, link, "MPL", "markov", theta_hat = thh,
                    alpha_hat = ah)$value
    old <- get(paste0("dyn_", link, "_MPL_markov"))(th, d$x1[sub], d$y[sub],
                                                   y0[keep], T[keep], thh, ah[keep])
    ## the .C solve stops at |score| < 1e-6, which moves 0.5 log J
    expect_equal(mk, old, tolerance = 1e-7)
    old <- get(paste0("dyn_", link, "_MPL"))(th, d$x1[sub], d$y[sub], y0[keep],
                                            T[keep], binary_sequences(4), 16,
                                            thh, ah[keep])
    expect_equal(core_eval(cp, th, link, "MPL", "exact", theta_hat = thh,
                           alpha_hat = ah)$value, old, tolerance = 1e-7)
  }
})

test_that("the recursion equals the enumeration to rounding", {
  for (link in c("logit", "probit")) {
    d <- sim_spells(40, link = link, seed = 7)
    cp <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
    thh <- c(0.6, -0.4, 0.5)
    ah <- core_eval(cp, thh, link, "PL")$alpha
    ev <- function(adj) core_eval(cp, c(0.2, 0.1, -0.3), link, "MPL", adj,
                                  theta_hat = thh, alpha_hat = ah)
    m <- ev("markov"); e <- ev("exact")
    expect_equal(m$value, e$value, tolerance = 1e-12)
    expect_equal(m$gradient, e$gradient, tolerance = 1e-12)
    ## the weights computed once per estimate are those of every call
    for (adj in c("markov", "exact")) {
      w <- brevanto:::core_weights(cp, link, adj, thh, ah)
      a <- core_eval(cp, c(0.2, 0.1, -0.3), link, "MPL", adj, deriv = 2,
                     theta_hat = thh, alpha_hat = ah)
      b <- core_eval(cp, c(0.2, 0.1, -0.3), link, "MPL", adj, deriv = 2,
                     theta_hat = thh, alpha_hat = ah, sims = w)
      expect_identical(a[c("value", "gradient", "hessian")],
                       b[c("value", "gradient", "hessian")])
    }
    if (link == "probit") {
      cs <- core_panel(d$X[, 1:2], d$y, d$T, offset = d$off)
      ahs <- core_eval(cs, thh[1:2], link, "PL")$alpha
      w <- brevanto:::core_weights(cs, link, "none", thh[1:2], ahs)
      expect_identical(brevanto:::core_weights(cs, link, "none", thh[1:2], ahs,
                                               nthreads = 2L), w)
      ev <- function(...) core_eval(cs, c(0.2, 0.1), link, "MPL", deriv = 2,
                                    theta_hat = thh[1:2], alpha_hat = ahs, ...)
      expect_identical(ev()[c("value", "gradient", "hessian")],
                       ev(sims = w)[c("value", "gradient", "hessian")])
    }
  }
})

test_that("the weights computed once per estimate do not depend on the threads", {
  ## 300 units: ten blocks of units over the threads
  for (link in c("logit", "probit")) {
    d <- sim_spells(300, link = link, seed = 9)
    cp <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
    thh <- c(0.6, -0.4, 0.5)
    ah <- core_eval(cp, thh, link, "PL")$alpha
    for (adj in c("markov", "exact"))
      expect_identical(brevanto:::core_weights(cp, link, adj, thh, ah, nthreads = 3L),
                       brevanto:::core_weights(cp, link, adj, thh, ah))
  }
})

test_that("shifted and rescaled covariates and large effects change nothing", {
  for (link in c("logit", "probit")) {
    d <- sim_spells(link = link, seed = 8)
    th <- c(0.5, -0.3, 0.4); thh <- c(0.6, -0.4, 0.5)
    ev <- function(X, off, t, th_h, crit = "MPL", adj = "markov") {
      cp <- core_panel(X, d$y, d$T, offset = off, restart = d$rs)
      ah <- core_eval(cp, th_h, link, "PL")$alpha
      core_eval(cp, t, link, crit, adj, theta_hat = th_h, alpha_hat = ah)
    }
    base <- ev(d$X, d$off, th, thh)
    for (shift in c(10, 30, 60)) {
      X1 <- d$X; X1[, 1] <- X1[, 1] + shift
      r <- ev(X1, d$off, th, thh)
      expect_equal(r$value, base$value, tolerance = 1e-9)
      expect_equal(r$gradient[-1], base$gradient[-1], tolerance = 1e-7)
      r <- ev(d$X, d$off + shift, th, thh)
      expect_equal(r$value, base$value, tolerance = 1e-9)
      expect_equal(r$alpha[r$status == 0], base$alpha[base$status == 0] - shift,
                   tolerance = 1e-9)
    }
    X2 <- d$X; X2[, 2] <- X2[, 2] * 1e6
    sc <- c(1, 1e-6, 1)
    r <- ev(X2, d$off, th * sc, thh * sc)
    expect_equal(r$value, base$value, tolerance = 1e-9)
    expect_equal(r$gradient, base$gradient / sc, tolerance = 1e-7)
  }
})

test_that("the PL is maximised at glm with unit dummies; weights replicate rows", {
  for (link in c("logit", "probit")) {
    d <- sim_binary(rep(c(5, 7), 15), k = 2, link = link, seed = 9)
    id <- factor(rep(seq_along(d$T), d$T))
    fit <- suppressWarnings(glm(d$y ~ d$X + id - 1, family = binomial(link)))
    cp <- core_panel(d$X, d$y, d$T)
    r <- core_eval(cp, coef(fit)[1:2], link, "PL", deriv = 2)
    expect_lt(max(abs(r$gradient)), 1e-6)
    expect_equal(r$value, as.numeric(logLik(fit)), tolerance = 1e-8)
    ## the exact PL Hessian inverts to glm's block for psi (for the logit
    ## link, where glm's expected information is the observed one)
    if (link == "logit")
      expect_equal(solve(-r$hessian), unname(vcov(fit)[1:2, 1:2]),
                   tolerance = 1e-5)
    w <- rep_len(c(1, 2, 3), length(d$y))
    rw <- core_eval(core_panel(d$X, d$y, d$T, weights = w), c(0.2, 0.1), link,
                    "PL", deriv = 2)
    rows <- rep(seq_along(d$y), w)
    rr <- core_eval(core_panel(d$X[rows, ], d$y[rows], tapply(w, id, sum)),
                    c(0.2, 0.1), link, "PL", deriv = 2)
    expect_equal(rw[c("value", "gradient", "hessian", "alpha")],
                 rr[c("value", "gradient", "hessian", "alpha")],
                 tolerance = 1e-10)
  }
})

test_that("results do not depend on the thread count", {
  d <- sim_spells(300, link = "probit", seed = 12)
  cp <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
  thh <- c(0.6, -0.4, 0.5)
  ah <- core_eval(cp, thh, "probit", "PL")$alpha
  sims <- core_sims(cp, "probit", thh, ah, nsim = 20, seed = 1)
  for (adj in c("markov", "simulate")) {
    r <- lapply(1:3, function(nt)
      core_eval(cp, c(0.5, -0.3, 0.4), "probit", "MPL", adj, deriv = 2,
                scores = TRUE, dalpha = TRUE, theta_hat = thh, alpha_hat = ah,
                sims = sims, nthreads = nt))
    expect_identical(r[[1]], r[[2]])
    expect_identical(r[[1]], r[[3]])
  }
})

test_that("simulated sequences leave the user's stream alone and approach the recursion", {
  d <- sim_spells(60, seed = 13)
  cp <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
  thh <- c(0.6, -0.4, 0.5)
  ah <- core_eval(cp, thh, "logit", "PL")$alpha
  set.seed(99); before <- .Random.seed
  s1 <- core_sims(cp, "logit", thh, ah, nsim = 4000, seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(core_sims(cp, "logit", thh, ah, nsim = 4000, seed = 5), s1)
  ev <- function(adj) core_eval(cp, c(0.5, -0.3, 0.4), "logit", "MPL", adj,
                                theta_hat = thh, alpha_hat = ah, sims = s1)
  expect_equal(ev("simulate")$value, ev("markov")$value, tolerance = 2e-3)
})

test_that("status reports constant responses and the iteration limit", {
  X <- matrix(c(0.1, -0.4, 0.3, 0.2, 1, -1, 0.5), ncol = 1)
  y <- c(1, 1, 1, 0, 1, 0, 1)
  cp <- core_panel(X, y, c(3L, 4L))
  for (link in c("logit", "probit")) {
    r <- core_eval(cp, 0.5, link, "PL", scores = TRUE)
    expect_identical(r$status, c(2L, 0L))
    expect_identical(r$alpha[1], Inf)
    expect_equal(r$value, core_eval(core_panel(X[4:7, , drop = FALSE], y[4:7], 4L),
                                    0.5, link, "PL")$value)
    expect_identical(core_eval(cp, 0.5, link, "PL", maxit = 1L)$status[2], 1L)
  }
  cp0 <- core_panel(matrix(0, 4, 1), c(0, 0, 1, 1), c(2L, 2L))
  expect_identical(core_eval(cp0, 1, "logit", "PL")$alpha, c(-Inf, Inf))
})

test_that("bad input is refused with classed errors naming the argument", {
  d <- sim_spells(6, seed = 14)
  cp <- core_panel(d$X, d$y, d$T, restart = d$rs)
  cpw <- core_panel(d$X, d$y, d$T, restart = d$rs, weights = rep(2, length(d$y)))
  bad <- list(
    y = quote(core_panel(d$X[-1, ], d$y, d$T)),
    T = quote(core_panel(d$X, d$y, d$T + 1L)),
    offset = quote(core_panel(d$X, d$y, d$T, offset = rep(NA, length(d$y)))),
    weights = quote(core_panel(d$X, d$y, d$T, weights = -d$y)),
    restart = quote(core_panel(d$X, d$y, d$T, restart = 0 * d$rs)),
    theta = quote(core_eval(cp, 1, "logit")),
    weights = quote(core_eval(cpw, c(0, 0, 0), "logit", "MPL", "markov")),
    adjust = quote(core_eval(core_panel(d$X, d$y, d$T), c(0, 0, 0), "logit",
                             "MPL", "markov", theta_hat = c(0, 0, 0),
                             alpha_hat = numeric(6))),
    theta_hat = quote(core_eval(cp, c(0, 0, 0), "probit", "MPL")),
    sims = quote(core_eval(cp, c(0, 0, 0), "logit", "MPL", "simulate",
                           theta_hat = c(0, 0, 0), alpha_hat = numeric(6))),
    model = quote(core_eval(cp, c(0, 0, 0), "cloglog")))
  for (k in seq_along(bad)) {
    e <- tryCatch(eval(bad[[k]]), brevanto_input_error = function(e) e)
    expect_s3_class(e, "brevanto_input_error")
    expect_identical(e$arg, names(bad)[k], label = deparse(bad[[k]]))
  }
  long <- core_panel(matrix(c(rnorm(17), rbinom(17, 1, 0.5)), 17),
                     rbinom(17, 1, 0.5), 17L, restart = c(1, integer(16)))
  expect_error(core_eval(long, c(0, 0), "logit", "MPL", "exact",
                         theta_hat = c(0, 0), alpha_hat = 0),
               class = "brevanto_input_error")
})

test_that("a unit whose covariate separates its responses adds nothing to the PL derivatives", {
  ## from psi = 0.5 on the probit unit's probabilities are 1 to double
  ## precision, so its information underflows to 0; its score, PL gradient
  ## and Hessian terms are 0 to rounding, and the fit is that without it
  d <- sim_binary(rep(4, 30), k = 1, link = "probit", seed = 21)
  sep <- list(X = matrix(c(-100, 100, -90, 95)), y = c(0, 1, 0, 1))
  for (link in c("logit", "probit")) {
    cp <- core_panel(d$X, d$y, d$T)
    cp2 <- core_panel(rbind(d$X, sep$X), c(d$y, sep$y), c(d$T, 4L))
    for (psi in c(0.5, 1, 4)) {
      r <- core_eval(cp, psi, link, "PL", deriv = 2, scores = TRUE)
      r2 <- core_eval(cp2, psi, link, "PL", deriv = 2, scores = TRUE)
      expect_equal(r2[c("value", "gradient", "hessian")],
                   r[c("value", "gradient", "hessian")], tolerance = 1e-12,
                   label = paste(link, psi))
      expect_lt(abs(r2$scores[31, ]), 1e-15)
    }
    df <- data.frame(id = rep(seq_len(31), c(d$T, 4L)), x = c(d$X, sep$X),
                     y = c(d$y, sep$y))
    fit <- function(data) suppressMessages(
      fepanel(y ~ x | id, data = data, model = link, method = "ML"))
    expect_equal(coef(fit(df)), coef(fit(df[df$id <= 30, ])),
                 tolerance = 1e-8, label = link)
  }
})

test_that("the .Call routine refuses malformed panels and options", {
  d <- sim_spells(6, seed = 14)
  cp <- core_panel(d$X, d$y, d$T, restart = d$rs)
  call <- function(cp, opts, thh = NULL, ah = NULL, warm = NULL)
    .Call(brevanto:::C_core_binary_eval, cp, c(0.1, -0.2, 0.3),
          as.integer(opts), 1e-10, thh, ah, NULL, warm)
  ok <- c(0, 0, 0, 1, 0, 0, 1, 100, 0)
  expect_named(call(cp, ok))
  expect_error(call(unname(cp), ok), "must be a core_panel")
  expect_error(call(unclass(cp)[-1], ok), "must be a core_panel")
  ## family, criterion, adjust, deriv, maxit and the Hessian out of range:
  ## no code is read as another
  for (k in c(1, 2, 3, 4, 8, 9)) {
    o <- ok; o[k] <- if (k == 8) 0 else 7
    expect_error(call(cp, o, c(0, 0, 0), numeric(6)), "bad options",
                 label = paste("option", k))
  }
  o <- ok; o[2:3] <- c(1, 4)
  expect_error(call(cp, o, c(0, 0, 0), numeric(6)), "bad options")
  ## scores are computed with the gradient only: none without it
  o <- ok; o[4:5] <- c(0, 1)
  expect_length(call(cp, o)$scores, 0L)
  cpw <- core_panel(d$X, d$y, d$T, restart = d$rs, weights = rep(2, length(d$y)))
  o <- ok; o[2] <- 1
  expect_error(call(cpw, o), "takes no weights")
  ## a warm start of another panel's size is refused before any work
  expect_error(call(cp, ok, warm = list(theta = c(0, 0, 0), alpha = 0,
                                        dalpha = matrix(0, 1, 3))),
               "must come from an evaluation")
})

test_that("the exact MPL Hessian is the differenced one and the derivative of the gradient", {
  ## "markov, lag 0.5 / 1.5": a lag column other than 0 / 1, whose
  ## candidates' rows the Hessian cannot merge with the observed ones
  cases <- expand.grid(link = c("logit", "probit"),
                       adjust = c("static", "markov", "exact", "simulate",
                                  "markov, lag 0.5 / 1.5"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    link <- cases$link[k]
    adjust <- cases$adjust[k]
    static <- adjust == "static"
    d <- sim_spells(40, link = link, seed = 30 + k)
    if (grepl("lag", adjust)) {
      d$X[, 3] <- d$X[, 3] + 0.5
      adjust <- "markov"
    }
    cp <- if (static) core_panel(d$X[, 1:2], d$y, d$T, offset = d$off)
          else core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
    th <- if (static) c(0.5, -0.3) else c(0.5, -0.3, 0.4)
    thh <- th + 0.1
    ah <- core_eval(cp, thh, link, "PL")$alpha
    adj <- if (static) "none" else adjust
    sims <- if (adj == "simulate") core_sims(cp, link, thh, ah, nsim = 40, seed = 2)
    ev <- function(t, deriv = 1L, ...)
      core_eval(cp, t, link, "MPL", adj, deriv = deriv, theta_hat = thh,
                alpha_hat = ah, sims = sims, tol = 1e-12, ...)
    H <- ev(th, 2L)$hessian
    lab <- paste(link, adjust)
    expect_equal(H, ev(th, 2L, hessian = "difference")$hessian,
                 tolerance = 1e-6, label = lab)
    expect_equal(H, 0.5 * (fd_jac(function(t) ev(t)$gradient, th, 1e-4) +
                           t(fd_jac(function(t) ev(t)$gradient, th, 1e-4))),
                 tolerance = 1e-6, label = lab)
    expect_identical(H, t(H))
  }
  ## the truncated regression, over psi and log sigma, with an offset
  d <- sim_panel_df(30, 4, model = "truncreg", psi = 1, seed = 6)
  cp <- core_panel(cbind(d$x1, rnorm(nrow(d))), d$y, as.integer(table(d$id)),
                   offset = runif(nrow(d), -0.2, 0.2))
  th <- c(0.8, 0.1, log(0.9))
  ev <- function(t, deriv = 1L, ...)
    core_eval(cp, t, "truncreg", "MPL", deriv = deriv, tol = 1e-12, ...)
  H <- ev(th, 2L)$hessian
  expect_equal(H, ev(th, 2L, hessian = "difference")$hessian, tolerance = 1e-6)
  expect_equal(H, 0.5 * (fd_jac(function(t) ev(t)$gradient, th, 1e-4) +
                         t(fd_jac(function(t) ev(t)$gradient, th, 1e-4))),
               tolerance = 1e-6)
})

test_that("a panel held by rows gives every result of one held by columns, to the bit", {
  d <- sim_spells(50, seed = 41)
  for (link in c("logit", "probit")) {
    by_col <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
    by_row <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs, rows = TRUE)
    expect_null(by_row$X)
    thh <- c(0.5, -0.3, 0.4)
    ah <- core_eval(by_col, thh, link, "PL")$alpha
    ## a short chain of warm evaluations of each criterion on each panel,
    ## d alpha / d theta asked for at every other one (the warm state then
    ## holds it n x p, else by unit)
    run <- function(cp, crit, adj) {
      w <- TRUE; out <- list()
      path <- list(thh - 0.2, thh - 0.1, thh - 0.05, thh)
      for (k in seq_along(path)) {
        r <- core_eval(cp, path[[k]], link, crit, adj, deriv = 2, scores = TRUE,
                       dalpha = k %% 2 == 1, theta_hat = thh, alpha_hat = ah,
                       warm = w, nthreads = 2)
        w <- r$warm
        out[[length(out) + 1L]] <- r
      }
      out
    }
    for (crit in c("PL", "MPL")) for (adj in c("none", "markov")) {
      a <- run(by_col, crit, adj); b <- run(by_row, crit, adj)
      expect_identical(a, b, label = paste(link, crit, adj))
      expect_identical(dim(a[[1]]$dalpha), c(length(d$T), 3L))
    }
  }
})

test_that("warm solves reach the cold roots and save passes", {
  for (link in c("logit", "probit")) {
    d <- sim_spells(200, link = link, seed = 40)
    cp <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
    thh <- c(0.6, -0.4, 0.5)
    ah <- core_eval(cp, thh, link, "PL")$alpha
    ev <- function(t, warm = NULL, crit = "MPL")
      core_eval(cp, t, link, crit, "markov", deriv = 2, scores = TRUE,
                dalpha = TRUE, theta_hat = thh, alpha_hat = ah, warm = warm)
    ## a path of a search: large steps, then small ones, then none
    path <- list(c(0, 0, 0), c(0.4, -0.2, 0.3), c(0.55, -0.35, 0.45),
                 c(0.56, -0.36, 0.46), c(0.56, -0.36, 0.46) + 1e-7,
                 c(0.56, -0.36, 0.46) + 1e-7)
    state <- TRUE
    for (m in seq_along(path)) {
      crit <- if (m %% 2) "PL" else "MPL"
      w <- ev(path[[m]], state, crit)
      cold <- ev(path[[m]], crit = crit)
      state <- w$warm
      ok <- cold$status == 0L
      expect_equal(w$alpha, cold$alpha, tolerance = 1e-12)
      expect_identical(w$status, cold$status)
      expect_equal(w[c("value", "gradient", "hessian", "scores", "dalpha")],
                   cold[c("value", "gradient", "hessian", "scores", "dalpha")],
                   tolerance = 1e-11, label = paste(link, m))
      if (m >= 4)
        expect_lt(w$passes, 0.6 * cold$passes)
    }
    ## at an unchanged theta a warm solve is one pass a unit
    expect_identical(w$passes, sum(w$status == 0L) + 0)
    expect_identical(state$theta, path[[length(path)]])
  }
  ## the truncated regression likewise, over psi and log sigma
  d <- sim_panel_df(200, 4, model = "truncreg", psi = 1, seed = 6)
  cp <- core_panel(matrix(d$x1), d$y, as.integer(table(d$id)))
  state <- TRUE
  for (th in list(c(0.5, 0), c(0.9, -0.2), c(0.95, -0.25), c(0.95, -0.25))) {
    w <- core_eval(cp, th, "truncreg", "MPL", deriv = 2, warm = state)
    cold <- core_eval(cp, th, "truncreg", "MPL", deriv = 2)
    state <- w$warm
    expect_equal(w[c("value", "gradient", "hessian", "alpha")],
                 cold[c("value", "gradient", "hessian", "alpha")], tolerance = 1e-11)
  }
  expect_identical(w$passes, sum(w$status == 0L) + 0)
  d <- sim_spells(6, seed = 14)
  cp <- core_panel(d$X, d$y, d$T, restart = d$rs)
  e <- tryCatch(core_eval(cp, c(0, 0, 0), "logit", warm = list(theta = 0)),
                brevanto_input_error = function(e) e)
  expect_identical(e$arg, "warm")
})

test_that("the normal distribution functions are R's to a few ulps", {
  core_normal <- brevanto:::core_normal
  ulps <- function(a, b) {
    ok <- is.finite(b) & abs(b) > .Machine$double.xmin
    max(abs(a[ok] - b[ok]) / abs(b[ok])) / .Machine$double.eps
  }
  ## every branch of the approximations and both sides of their joins,
  ## out to where the density underflows, and the log tails far beyond
  x <- c(seq(-38.5, 38.5, by = 1 / 1024), c(-1, 1) * rep(c(0.66291, sqrt(32)), each = 2) *
           (1 + c(-1, 1) * 1e-15), -10^seq(1.6, 6, by = 0.01))
  r <- core_normal(x)
  expect_lt(ulps(r[, "P"], pnorm(x)), 8)
  expect_lt(ulps(r[, "Q"], pnorm(x, lower.tail = FALSE)), 8)
  expect_lt(ulps(r[, "d"], dnorm(x)), 8)
  expect_lt(ulps(r[, "logP"], pnorm(x, log.p = TRUE)), 8)
  expect_lt(ulps(r[, "logQ"], pnorm(x, lower.tail = FALSE, log.p = TRUE)), 8)
  ## the Mills ratios where R's ratio is exact, and far out (where Phi
  ## underflows) against the continued fraction phi / Phi(-y) ~ y + 1/y ...
  m <- abs(x) < 37
  expect_lt(ulps(r[m, "L1"], dnorm(x[m]) / pnorm(x[m])), 8)
  expect_lt(ulps(r[m, "L0"], dnorm(x[m]) / pnorm(x[m], lower.tail = FALSE)), 8)
  far <- x < -1000
  y <- -x[far]
  expect_equal(r[far, "L1"], y + 1 / y - 2 / y^3, tolerance = 1e-15)
  expect_true(all(is.finite(r[, c("L1", "L0", "logP", "logQ")])))
})

test_that("simulated weights take bounded memory and give the fit of the seed", {
  d <- sim_spells(60, seed = 13)
  cp <- core_panel(d$X, d$y, d$T, offset = d$off, restart = d$rs)
  thh <- c(0.6, -0.4, 0.5)
  ah <- core_eval(cp, thh, "logit", "PL")$alpha
  s1 <- core_sims(cp, "logit", thh, ah, nsim = 50, seed = 5)
  s2 <- core_sims(cp, "logit", thh, ah, nsim = 5000, seed = 5)
  expect_identical(object.size(s1), object.size(s2))
  ## the weights are the average of Uhat over the drawn sequences: a plain-R
  ## draw from the same stream gives them
  set.seed(5)
  o <- c(0, cumsum(d$T))
  W <- matrix(0, length(d$y), 4)
  for (i in seq_along(d$T)) {
    r <- o[i] + seq_len(d$T[i])
    for (s in 1:50) {
      prev <- 0; U <- 0; slot <- integer(0)
      for (t in seq_along(r)) {
        rs <- d$rs[r[t]] == 1L
        lag <- if (rs) d$X[r[t], 3] else prev
        e <- ah[i] + d$off[r[t]] + sum(d$X[r[t], 1:2] * thh[1:2]) + lag * thh[3]
        h <- as.integer(runif(1) < plogis(e))
        U <- U + h - plogis(e)
        slot[t] <- 2 * (if (rs) 0 else prev) + h + 1
        prev <- h
      }
      for (t in seq_along(r)) W[r[t], slot[t]] <- W[r[t], slot[t]] + U
    }
  }
  expect_equal(matrix(s1$table, ncol = 4, byrow = TRUE), W / 50, tolerance = 1e-12)
})
