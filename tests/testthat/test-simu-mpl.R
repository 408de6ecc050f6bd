## Simulated modified profile likelihood of dynamic binary panels: the
## draws and the generator state, the branches of the log term, and the
## Monte Carlo estimate against the exact criterion.

ns <- asNamespace("brevanto")
simu <- function(link) get(paste0("dyn_", link, "_MPL_simu"), ns)

## Covariates (N x k), observed and initial responses of a dynamic panel;
## the criterion does not need y to come from the model.
simu_panel <- function(T, k, seed) {
  set.seed(seed)
  N <- sum(T)
  list(X = matrix(rnorm(N * k), N, k), y = as.double(runif(N) < 0.5),
       y0 = as.double(runif(length(T)) < 0.5), T = as.integer(T))
}

## Value and final generator state of f() run from set.seed(seed).
from_seed <- function(seed, f) {
  set.seed(seed)
  v <- f()
  list(value = v, state = get(".Random.seed", globalenv()))
}

## Predictor added left to right onto alpha, as the library forms it.
lpred <- function(a, X, psi) {
  eta <- rep(a, nrow(X))
  for (j in seq_len(ncol(X))) eta <- eta + X[, j] * psi[j]
  eta
}
lsum <- function(x) Reduce(`+`, x, 0)

## Unit i's design with the lag column (y0_i, h_0, .., h_(T-2)), and
## alpha_psi from the package's solver (start 0, tol 1e-6, 100 iterations).
lag_design <- function(Xi, h, y0) cbind(Xi, c(y0, h)[seq_along(h)])
alpha_psi <- function(link, psi, Z, y)
  get(paste0("dyn_", link, "_alpha"), ns)(0, psi, Z, y, length(y),
                                          tol = 1e-6, maxit = 100L)

## The criterion in R, drawing rbinom(1, 1, Phat) unit by unit, replicate
## by replicate, observation by observation, each drawn value the next lag.
## l, j and the simulation are R's own; the units' Ihat are attached.
simu_ref <- function(link, psi, d, nsim, psi_hat, alpha_hat) {
  F <- if (link == "logit") plogis else pnorm
  term <- function(h, eta, P)
    if (link == "logit") h - P else (h - P) * dnorm(eta) / ((1 - P) * P)
  p <- length(psi)
  cov <- seq_len(p - 1)
  value <- 0
  Ihat <- numeric(length(d$T))
  for (i in seq_along(d$T)) {
    r <- unit_rows(d$T, i)
    yi <- d$y[r]
    Xi <- d$X[r, cov, drop = FALSE]
    Z <- lag_design(Xi, yi, d$y0[i])
    a <- alpha_psi(link, psi, Z, yi)
    eta <- lpred(a, Z, psi)
    P <- clampR(F(eta))
    l <- lsum(yi * log(P) + (1 - yi) * log(1 - P))
    j <- if (link == "logit") lsum(P * (1 - P)) else {
      ## observed information, with the library's grouping (near P = 1
      ## the form P - P^2 loses ~1e-10 relative)
      dd <- dnorm(eta)
      res <- yi - P
      -lsum(((P - P * P) * (-dd * (eta * res + dd)) -
               (res * dd) * ((1 - (P + P)) * dd)) /
              ((1 - P) * P * P * (1 - P)))
    }
    ci <- l + 0.5 * log(j)
    at <- lpred(a, Xi, psi[cov])
    bt <- lpred(alpha_hat[i], Xi, psi_hat[cov])
    I <- 0
    for (rep in seq_len(max(nsim, 0))) {
      S <- Shat <- 0
      lag <- d$y0[i]
      for (t in seq_along(yi)) {
        eta <- at[t] + psi[p] * lag
        eta_hat <- bt[t] + psi_hat[p] * lag
        P <- clampR(F(eta))
        Phat <- clampR(F(eta_hat))
        h <- rbinom(1, 1, Phat)
        S <- S + term(h, eta, P)
        Shat <- Shat + term(h, eta_hat, Phat)
        lag <- h
      }
      I <- I + S * Shat / nsim
    }
    Ihat[i] <- I
    if (I > 0) ci <- ci - log(I)
    value <- value + ci
  }
  structure(value, Ihat = Ihat)
}

## Native and R criteria from one seed: values and final states.
both_from_seed <- function(seed, link, psi, d, nsim, psi_hat, alpha_hat) {
  list(nat = from_seed(seed, function()
         simu(link)(psi, d$X[, seq_len(length(psi) - 1), drop = FALSE], d$y,
                    d$y0, d$T, nsim, psi_hat, alpha_hat)),
       ref = from_seed(seed, function()
         simu_ref(link, psi, d, nsim, psi_hat, alpha_hat)))
}

test_that("value and generator state equal an R simulation in the same order", {
  ## p = 1 (X has no columns) and p = 3; unequal T with a T = 1 unit; the
  ## estimates are far enough from psi that some units have Ihat <= 0
  cases <- list(
    list(T = c(3, 1, 4, 2), psi = 0.7, psi_hat = -0.6, nsim = 3L),
    list(T = c(2, 5, 1, 3), psi = c(0.5, -0.4, 0.9),
         psi_hat = c(-0.3, 0.2, -0.8), nsim = 4L),
    list(T = c(4, 4), psi = c(0.5, -0.4, 0.9), psi_hat = c(0.3, -0.2, 0.6),
         nsim = 25L))
  signs <- NULL
  for (cs in cases) for (link in c("logit", "probit")) {
    d <- simu_panel(cs$T, 2, seed = 11)
    alpha_hat <- seq(-0.6, 0.6, length.out = length(cs$T))
    r <- both_from_seed(5, link, cs$psi, d, cs$nsim, cs$psi_hat, alpha_hat)
    label <- sprintf("%s p=%d", link, length(cs$psi))
    expect_equal(r$nat$value, c(r$ref$value), tolerance = 1e-12,
                 label = label)
    expect_identical(r$nat$state, r$ref$state, label = label)
    signs <- c(signs, sign(attr(r$ref$value, "Ihat")))
  }
  ## both branches of the log term were exercised
  expect_true(all(c(-1, 1) %in% signs))
})

test_that("other psi or y: the same sequences and the same final state", {
  d <- simu_panel(c(4, 3, 4), 1, seed = 12)
  psi_hat <- c(0.3, 0.8)
  alpha_hat <- c(-0.2, 0.4, 0.1)
  for (link in c("logit", "probit")) {
    base <- both_from_seed(9, link, c(0.3, 0.8), d, 6L, psi_hat, alpha_hat)
    for (v in list(list(psi = c(-0.5, 1.4), y = d$y),
                   list(psi = c(0.3, 0.8), y = 1 - d$y))) {
      dv <- modifyList(d, list(y = v$y))
      r <- both_from_seed(9, link, v$psi, dv, 6L, psi_hat, alpha_hat)
      ## the R simulation draws from Phat alone, so matching it from the
      ## same seed means matching the base call's draws
      expect_equal(r$nat$value, c(r$ref$value), tolerance = 1e-12)
      expect_identical(r$nat$state, base$nat$state)
      expect_gt(abs(r$nat$value - base$nat$value), 1e-3)
    }
  }
})

test_that("nsim < 1 draws nothing and drops the log term; n = 0 gives 0", {
  d <- simu_panel(c(3, 2), 1, seed = 13)
  psi <- c(0.4, 0.6)
  psi_hat <- c(0.2, 0.9)
  alpha_hat <- c(0.1, -0.3)
  empty <- function(link, nsim)
    simu(link)(psi, d$X[0, , drop = FALSE], numeric(0), numeric(0),
               integer(0), nsim, psi_hat, numeric(0))
  for (link in c("logit", "probit")) {
    set.seed(4)
    before <- .Random.seed
    ## sum of l_i + 0.5 log j_i
    expected <- c(simu_ref(link, psi, d, 0L, psi_hat, alpha_hat))
    for (nsim in c(0L, -3L)) {
      expect_equal(simu(link)(psi, d$X, d$y, d$y0, d$T, nsim, psi_hat,
                              alpha_hat), expected, tolerance = 1e-12)
      expect_identical(.Random.seed, before)
    }
    expect_identical(empty(link, 10L), 0)
    expect_identical(.Random.seed, before)
  }

  ## Without a generator state, a unit still fetches one (and stores it)
  ## when it draws nothing; an empty panel never reaches the generator.
  saved <- get(".Random.seed", globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  for (link in c("logit", "probit")) {
    rm(".Random.seed", envir = globalenv())
    empty(link, 10L)
    expect_false(exists(".Random.seed", globalenv(), inherits = FALSE))
    simu(link)(psi, d$X, d$y, d$y0, d$T, 0L, psi_hat, alpha_hat)
    expect_true(exists(".Random.seed", globalenv(), inherits = FALSE))
  }
})

test_that("an empty unit contributes -Inf and draws nothing", {
  d <- simu_panel(c(2, 3), 1, seed = 14)
  psi <- c(0.4, 0.6)
  psi_hat <- c(0.2, 0.9)
  for (link in c("logit", "probit")) {
    with0 <- from_seed(6, function()
      simu(link)(psi, d$X, d$y, c(d$y0[1], 1, d$y0[2]), c(2L, 0L, 3L), 4L,
                 psi_hat, c(0.1, 5, -0.2)))
    without <- from_seed(6, function()
      simu(link)(psi, d$X, d$y, d$y0, d$T, 4L, psi_hat, c(0.1, -0.2)))
    ## 0.5 log 0 with Ihat = 0 left out; subtracting log 0 would give NaN
    expect_identical(with0$value, -Inf)
    expect_true(is.finite(without$value))
    ## the unit after the empty one continues the same stream
    expect_identical(with0$state, without$state)
  }
})

test_that("a unit whose Ihat is not positive contributes without the log term", {
  ## one unit of T = 3, one replicate, psi far from the estimate: the seeds
  ## give S * Shat < 0 (seed 5) and > 0 (seed 1)
  d <- simu_panel(3, 1, seed = 15)
  psi <- c(1.5, -2)
  psi_hat <- c(-1, 2)
  f <- function(link, nsim, ahat = 0.3)
    simu(link)(psi, d$X, d$y, d$y0, d$T, nsim, psi_hat, ahat)
  for (link in c("logit", "probit")) {
    none <- f(link, 0L)
    neg <- both_from_seed(5, link, psi, d, 1L, psi_hat, 0.3)
    pos <- both_from_seed(1, link, psi, d, 1L, psi_hat, 0.3)
    expect_lt(attr(neg$ref$value, "Ihat"), 0)
    expect_gt(attr(pos$ref$value, "Ihat"), 0)
    expect_equal(neg$nat$value, none, tolerance = 1e-12)
    expect_equal(pos$nat$value, none - log(attr(pos$ref$value, "Ihat")),
                 tolerance = 1e-12)

    ## a NaN estimate gives NaN probabilities, which draw nothing, and a
    ## NaN Ihat, whose log is left out as well
    r <- from_seed(2, function() f(link, 5L, ahat = NaN))
    expect_equal(r$value, none, tolerance = 1e-12)
    expect_identical(r$state, from_seed(2, function() NULL)$state)
  }
})

## E[U Uhat] and Var(U Uhat) of unit i under the estimate, over all 2^T_i
## sequences, each weighted by its probability given y0_i.
unit_moments <- function(link, psi, d, i, psi_hat, ahat) {
  F <- if (link == "logit") plogis else pnorm
  r <- unit_rows(d$T, i)
  Xi <- d$X[r, , drop = FALSE]
  a <- alpha_psi(link, psi, lag_design(Xi, d$y[r], d$y0[i]), d$y[r])
  H <- matrix(binary_sequences(length(r)), length(r))
  m1 <- m2 <- 0
  for (j in seq_len(ncol(H))) {
    h <- H[, j]
    Z <- lag_design(Xi, h, d$y0[i])
    Phat <- clampR(F(ahat + drop(Z %*% psi_hat)))
    w <- prod(ifelse(h == 1, Phat, 1 - Phat))
    u <- unit_score(a, psi, Z, h, link) * unit_score(ahat, psi_hat, Z, h, link)
    m1 <- m1 + w * u
    m2 <- m2 + w * u^2
  }
  c(I = m1, var = m2 - m1^2)
}

test_that("with many replicates the criterion approaches the exact one", {
  d <- simu_panel(rep(4, 3), 1, seed = 16)
  psi <- c(0.4, 0.5)
  psi_hat <- c(0.3, 0.7)
  alpha_hat <- c(-0.3, 0.2, 0.5)
  nsim <- 50000L
  for (link in c("logit", "probit")) {
    exact <- get(paste0("dyn_", link, "_MPL"), ns)(
      psi, d$X, d$y, d$y0, d$T, binary_sequences(4), 16L, psi_hat, alpha_hat)
    ## To first order the error is -sum_i (Ihat_i - I_i) / I_i, with
    ## standard error sqrt(sum_i Var(U Uhat)_i / I_i^2 / nsim); 4 of them
    ## make a false alarm a 1-in-15000 event.
    m <- sapply(1:3, function(i)
      unit_moments(link, psi, d, i, psi_hat, alpha_hat[i]))
    se <- sqrt(sum(m["var", ] / m["I", ]^2) / nsim)
    set.seed(17)
    v <- simu(link)(psi, d$X, d$y, d$y0, d$T, nsim, psi_hat, alpha_hat)
    expect_lt(abs(v - exact), 4 * se)
    ## not vacuous: the log terms dwarf the tolerance
    expect_gt(abs(sum(log(m["I", ]))), 20 * se)
  }
})

test_that("the wrappers check what the routines cannot see", {
  X <- matrix(c(0.1, -0.3, 0.7, 1.1), 4)
  ok <- list(psi = c(0.2, 0.5), X = X, y = c(0, 1, 1, 0), y0 = c(0, 1),
             T = c(2, 2), nsim = 3, psi_hat = c(0.2, 0.5), alpha_hat = c(0, 0))
  wrapper_cases <- list(
    list(list(y0 = 0), "'y0'"),
    list(list(psi_hat = 0.2), "'psi_hat'"),
    list(list(alpha_hat = 0), "'alpha_hat'"),
    list(list(psi = 0.2), "'X' has 1 columns; 0 expected"),
    list(list(psi = numeric(0), X = X[, 0], psi_hat = numeric(0)), "'psi'"),
    list(list(nsim = NA), "'nsim'"),
    list(list(nsim = c(2, 3)), "'nsim'"),
    list(list(nsim = 1e10), "'nsim'"),
    list(list(T = c(2, 3)), "'T' sums to 5"))
  for (link in c("logit", "probit"))
    for (cs in wrapper_cases)
      expect_error(do.call(simu(link), modifyList(ok, cs[[1]])), cs[[2]],
                   fixed = TRUE)
})
