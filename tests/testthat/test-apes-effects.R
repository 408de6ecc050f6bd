## Unit effects from the bias-reducing adjusted score and the corrected
## average partial effects (effects = "penalised", the default of apes()):
## the R solves against closed forms and enumerations, the core against
## the R reference it replaced (helper-apes-reference.R) and against finite
## differences of itself.

ns <- asNamespace("brevanto")
ref <- apes_reference

## One unit's stacked panel repeated once per response sequence.
seq_panel <- function(model, x, Y, dynamic = FALSE, y0 = 0) {
  T <- length(x)
  X <- matrix(rep(x, nrow(Y)), ncol = 1)
  if (dynamic)
    X <- cbind(X, c(t(cbind(y0, Y[, -T, drop = FALSE]))))
  ns$effects_panel(model, dynamic, X, c(t(Y)), rep(T, nrow(Y)),
                   kept = rowSums(Y) > 0 & rowSums(Y) < T)
}

all_sequences <- function(T) as.matrix(expand.grid(rep(list(0:1), T)))

test_that("with equal predictors the logit effect puts P at (s + 1/2) / (T + 1), constant responses included", {
  T <- 5
  Y <- t(sapply(0:T, function(s) rep(1:0, c(s, T - s))))
  ep <- seq_panel("logit", rep(0.3, T), Y)
  a <- ns$unit_roots(ep, 0.7, double(nrow(Y)))
  expect_equal(plogis(a + 0.21), ((0:T) + 0.5) / (T + 1), tolerance = 1e-9)
})

test_that("the probit effect of a constant response solves the adjusted score written out", {
  x <- c(-1, 0.2, 0.5, 1.4)
  ep <- seq_panel("probit", x, rbind(rep(0, 4), rep(1, 4)))
  a <- ns$unit_roots(ep, 0.8, c(0, 0))
  G <- function(a, y) {
    e <- a + 0.8 * x; P <- pnorm(e); f <- dnorm(e)
    w <- f^2 / (P * (1 - P))
    sum((y - P) * f / (P * (1 - P))) + 0.5 * sum(-e * w) / sum(w)
  }
  ref <- c(uniroot(G, c(-4, 3), y = 0, tol = 1e-12)$root,
           uniroot(G, c(-3, 4), y = 1, tol = 1e-12)$root)
  expect_equal(a, ref, tolerance = 1e-7)
  expect_true(all(is.finite(a)))
})

test_that("the dynamic adjustment is -(E[U dU] + E[d2U] / 2) / E[-dU] over all response chains", {
  x <- c(0.4, -1.1, 0.3, 0.9, -0.2)
  T <- length(x)
  Y <- all_sequences(T)
  psi <- c(0.8, 0.6)
  for (model in c("logit", "probit")) for (y0 in 0:1) {
    ep <- seq_panel(model, x, Y, dynamic = TRUE, y0 = y0)
    al <- -0.3
    uq <- ns$unit_quantities(ep, rep(al, nrow(Y)), psi)
    F <- if (model == "logit") plogis else pnorm
    ll <- function(a) apply(Y, 1, function(y) {
      P <- F(a + psi[1] * x + psi[2] * c(y0, y[-T]))
      sum(y * log(P) + (1 - y) * log(1 - P))
    })
    h <- 1e-3
    l <- sapply(-2:2, function(k) ll(al + k * h))
    U <- (l[, 4] - l[, 2]) / (2 * h)
    dU <- (l[, 4] - 2 * l[, 3] + l[, 2]) / h^2
    d2U <- (l[, 5] - 2 * l[, 4] + 2 * l[, 2] - l[, 1]) / (2 * h^3)
    P <- exp(ll(al))
    I <- -sum(P * dU)
    A <- -(sum(P * U * dU) + sum(P * d2U) / 2) / I
    expect_equal(uq$I[1], I, tolerance = 1e-5)
    expect_equal(uq$A[1], A, tolerance = 1e-4)
    expect_equal(uq$U, U, tolerance = 1e-6)
  }
})

test_that("the corrected effect sum removes most of the plug-in's bias over the sampling distribution", {
  ## static logit, T = 8, every response sequence weighted by its probability
  set.seed(3)
  x <- rnorm(8, sd = 1.8)
  Y <- all_sequences(8)
  ep <- seq_panel("logit", x, Y)
  a <- ns$unit_roots(ep, 1, ns$effects_start(ep, 1))
  corr <- ref$effect_sums(ep, a, 1, 1, "continuous", 1, TRUE)$H
  plug <- ref$effect_sums(ep, a, 1, 1, "continuous", 1, FALSE)$H
  for (al in c(-1.5, 0, 1)) {
    p <- plogis(al + x)
    P <- apply(Y, 1, function(y) prod(ifelse(y == 1, p, 1 - p)))
    G <- sum(dlogis(al + x))
    expect_lt(abs(sum(P * corr) - G), 0.5 * abs(sum(P * plug) - G))
    expect_lt(abs(sum(P * corr) - G) / G, 0.01)
  }
})

## A small panel of each link, static and dynamic, with units whose
## response does not vary, and its fit.
penalised_fit <- function(link, dynamic, seed = 3) {
  d <- apes_panel(n = 80, T = 5, link = link, seed = seed)
  if (!dynamic)
    d <- d[d$time > 0, ]
  suppressMessages(fepanel(y ~ x + z + g | id, data = d, model = link,
                           dynamic = dynamic, time = "time"))
}
penalised_cases <- expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                               stringsAsFactors = FALSE)

test_that("the core's penalised effects equal the R implementation they replace", {
  ## and a dynamic panel whose gaps start new spells, with an offset
  d <- apes_panel(n = 80, T = 6, link = "logit", seed = 5)
  d <- d[!(d$time == 3 & d$id %% 3 == 0), ]
  d$off <- 0.1 * d$x^2
  gaps <- suppressMessages(fepanel(y ~ x + z + offset(off) | id, data = d,
                                   dynamic = TRUE, time = "time"))
  expect_gt(sum(gaps$panel$restart), gaps$n_units)
  fits <- c(lapply(seq_len(nrow(penalised_cases)), function(i)
    penalised_fit(penalised_cases$link[i], penalised_cases$dynamic[i])), list(gaps))
  for (fit in fits) {
    expect_gt(fit$dropped[["units_flat"]], 10)
    kinds <- ns$ape_kinds(fit)
    N_all <- fit$nobs + ns$dropped_obs(fit)
    for (s in c("estimation", "all")) {
      a <- apes(fit, sample = s, effects = "penalised")
      b <- ref$apes_penalised(fit, vcov(fit), kinds, s, NULL, N_all, TRUE,
                              "hessian", NULL, NULL)
      expect_equal(a$alpha, b$alpha, tolerance = 1e-8)
      ## the reference takes m'' of the constant responses by differences
      expect_equal(coef(a), coef(b), tolerance = 1e-7)
      ## (the coefficients' part: the derivative of the reported average,
      ## checked by finite differences in test-apes-native.R)
      ## over the units used the units' variance is no longer the
      ## reference's linearisation (the next test)
      if (s == "all")
        expect_equal(a$parts$alpha, b$parts$alpha, tolerance = 1e-6)
    }
  }
})

test_that("each unit's variance over the units used is the variance of its error over every response sequence", {
  ## one unit's every response sequence as a unit, at fixed psi: the error
  ## is the estimate less the target 1{varying} G; its exact variance
  ## against the expectation of the estimated variance
  T <- 8
  set.seed(2)
  x <- rnorm(T)
  Y <- as.matrix(expand.grid(rep(list(0:1), T)))
  pr <- list(X = matrix(rep(x, nrow(Y)), ncol = 1), y = c(t(Y)), T = rep(T, nrow(Y)))
  kinds <- list(kind = "continuous", group = list(1))
  varying <- rowSums(Y) > 0 & rowSums(Y) < T
  for (model in c("logit", "probit")) {
    fk <- list(model = model, dynamic = FALSE, control = list(nthreads = 1L))
    r <- ns$penalised_core(fk, pr, 1, kinds, TRUE)
    expect_true(all(r$variance > 0))
    F <- if (model == "logit") plogis else pnorm
    f <- if (model == "logit") dlogis else dnorm
    for (al in c(-1, 0, 1)) {
      P <- apply(Y, 1, function(y) prod(ifelse(y == 1, F(al + x), 1 - F(al + x))))
      err <- r$contributions[, 1] - varying * sum(f(al + x))
      exact <- sum(P * err^2) - sum(P * err)^2
      expect_equal(sum(P * r$variance[, 1]), exact, tolerance = 0.3)
      ## a constant response's error is its estimate
      expect_equal(r$variance[!varying, 1], r$contributions[!varying, 1]^2)
    }
  }
})

test_that("the core's Jacobian is the derivative of the corrected total in psi, unit effects re-solved", {
  for (i in seq_len(nrow(penalised_cases))) {
    cs <- penalised_cases[i, ]
    fit <- penalised_fit(cs$link, cs$dynamic, seed = 30 + i)
    pr <- ns$penalised_rows(fit)
    kinds <- ns$ape_kinds(fit)
    psi <- fit$theta
    for (flat in c(TRUE, FALSE)) {
      tot <- function(ps) colSums(ns$penalised_core(fit, pr, ps, kinds, flat)$contributions)
      r <- ns$penalised_core(fit, pr, psi, kinds, flat)
      num <- sapply(seq_along(psi), function(l) {
        e <- 1e-5 * (seq_along(psi) == l)
        (tot(psi + e) - tot(psi - e)) / 2e-5
      })
      expect_equal(t(r$jacobian), num, tolerance = 1e-6)
    }
  }
})

test_that("the penalised effects do not depend on the number of threads", {
  fit <- penalised_fit("probit", TRUE)
  at <- function(k) {
    fit$control$nthreads <- structure(k, explicit = TRUE)
    apes(fit)[c("estimate", "vcov", "alpha")]
  }
  expect_identical(at(1L), at(3L))
})

test_that("apes() averages the penalised effects over the kept or all units and refuses what it cannot adjust", {
  set.seed(7)
  d <- expand.grid(time = 1:4, id = 1:150)
  d$x <- rnorm(nrow(d))
  d$y <- rbinom(nrow(d), 1, plogis(d$x + rnorm(150, sd = 1.5)[d$id]))
  fit <- suppressMessages(fepanel(y ~ x | id, data = d))
  nflat <- fit$dropped[["units_flat"]]
  expect_gt(nflat, 0)
  kept <- apes(fit, effects = "penalised")
  all <- apes(fit, effects = "penalised", sample = "all")
  expect_identical(kept$effects, "penalised")
  ## the default of every logit or probit fit, corrected or weighted, over
  ## either sample: the posterior effects
  bc <- suppressWarnings(bias_correct(fit, R = 5L, seed = 1, progress = FALSE))
  d$w <- 1
  wf <- suppressMessages(fepanel(y ~ x | id, data = d, weights = w, method = "ML"))
  defaults <- list(list(fit, "estimation", "posterior"), list(fit, "all", "posterior"),
                   list(bc, "estimation", "posterior"), list(bc, "all", "posterior"),
                   list(wf, "estimation", "posterior"), list(wf, "all", "posterior"))
  for (cs in defaults) {
    a <- apes(cs[[1]], sample = cs[[2]])
    expect_identical(a$effects, cs[[3]])
    expect_true(any(grepl("^The default", capture.output(print(a)))))
  }
  expect_false(any(grepl("^The default", capture.output(print(kept)))))
  expect_length(all$alpha, fit$n_units + nflat)
  expect_true(all(is.finite(all$alpha)))
  expect_equal(unname(all$alpha[names(fit$alpha)]), unname(kept$alpha[names(fit$alpha)]))
  expect_identical(all$nobs_averaged, nrow(d))
  ## the profile plug-in counts the constant responses at 0
  prof <- apes(fit, effects = "profile", sample = "all")
  expect_lt(coef(prof), coef(all))
  ## a finite population adds the spread of the units' effects
  big <- apes(fit, effects = "penalised", sample = "all", n_pop = 1e6)
  expect_gt(vcov(big)[1, 1], vcov(all)[1, 1])
  expect_equal(vcov(apes(fit, effects = "penalised", sample = "all", n_pop = nrow(d))), vcov(all))
  expect_error(apes(fit, effects = "jeffreys"), "effects", class = "brevanto_input_error")
  expect_error(apes(wf, effects = "penalised"), "weighted", class = "brevanto_input_error")
  expect_silent(apes(wf, effects = "profile"))
  expect_silent(apes(wf))
})

test_that("the penalised effects replay the fit's own design, and say what they cannot replay", {
  set.seed(2)
  d <- expand.grid(time = 1:5, id = 1:60)
  d$x <- rnorm(nrow(d))
  d$g <- factor(sample(c("a", "b"), nrow(d), TRUE), levels = c("a", "b", "c"))
  d$y <- rbinom(nrow(d), 1, plogis(d$x + rnorm(60)[d$id]))
  ## a level seen only in a unit dropped for its constant response has no
  ## coefficient: that unit's effect cannot be solved
  e <- d
  e$y[e$id == 1] <- 1
  e$g[e$id == 1 & e$time == 1] <- "c"
  lone <- suppressMessages(fepanel(y ~ x + g | id, data = e, method = "ML"))
  expect_error(apes(lone, effects = "penalised"), "'gc'.*effects = \"profile\"", class = "brevanto_input_error")
  expect_silent(apes(lone, effects = "profile"))
  ## the fit holds its rows: data changed or gone since leave it as it was
  fit <- suppressMessages(fepanel(y ~ x + g | id, data = d, method = "ML"))
  before <- apes(fit, effects = "penalised")
  d$x <- d$x + 1
  expect_equal(coef(apes(fit, effects = "penalised")), coef(before))
  rm(d)
  expect_equal(coef(apes(fit, effects = "penalised")), coef(before))
})

test_that("the posterior effects average to the target when the responses come in their expected proportions", {
  ## every response sequence of four periods as often as a three-point
  ## distribution of the unit effects makes it, a third of the units far
  ## out (most of them constant, the case where a unit's own root fails)
  T <- 4
  x <- c(-1, -0.3, 0.4, 1.2)
  dx <- x - mean(x)
  Y <- as.matrix(expand.grid(rep(list(0:1), T)))
  vary <- !(rowSums(Y) %in% c(0, T))
  for (model in c("logit", "probit")) {
    F <- if (model == "logit") plogis else pnorm
    f <- if (model == "logit") dlogis else dnorm
    mu <- c(-3.5, 0, 2) * (if (model == "logit") 1.7 else 1)
    pm <- c(0.3, 0.5, 0.2)
    Py <- sapply(mu, function(m) apply(Y, 1, function(y) prod(ifelse(y == 1, F(m + dx), 1 - F(m + dx)))))
    cnt <- round(4000 * drop(Py %*% pm))
    rows <- rep(seq_len(nrow(Y)), cnt)
    d <- data.frame(id = rep(seq_along(rows), each = T), x = rep(x, length(rows)),
                    y = c(t(Y[rows, ])))
    fit <- suppressMessages(fepanel(y ~ x | id, data = d, model = model))
    fit$theta[1] <- 1                      # the true coefficient
    G <- sapply(mu, function(m) sum(f(m + dx)))
    Pv <- colSums(Py[vary, ])
    used <- sum(cnt) * sum(pm * Pv * G) / (T * sum(cnt[vary]))
    expect_equal(coef(apes(fit, effects = "posterior"))[["x"]], used, tolerance = 0.03)
    expect_equal(coef(apes(fit, effects = "posterior", sample = "all"))[["x"]],
                 sum(pm * G) / T, tolerance = 0.03)
  }
})
