## The bootstrap's simulated binary panels and the chances of constant
## responses, from the core, against a plain R restatement of the model.

## Three units, the second with a spell that restarts in its third row
## (its lag read as observed there), an offset, two covariates and the lag.
sim_fixture <- function() {
  T <- c(3L, 5L, 2L)
  N <- sum(T)
  set.seed(2)
  X <- cbind(x1 = rnorm(N), x2 = rnorm(N), lag = rbinom(N, 1, 0.5))
  restart <- c(1, 0, 0, 1, 0, 1, 0, 0, 1, 0)
  list(X = X, T = T, offset = seq(-0.3, 0.3, length.out = N),
       restart = as.integer(restart), y = rbinom(N, 1, 0.5),
       theta = c(0.8, -0.4, 1.1), alpha = c(-0.5, 0.2, 1.4), u = runif(N))
}

## the responses row by row, each lag the simulated response before it
## unless the row starts a chain
reference_sim <- function(fx, model, dynamic) {
  F <- if (model == "logit") plogis else pnorm
  unit <- rep(seq_along(fx$T), fx$T)
  p <- ncol(fx$X)
  y <- lag <- double(nrow(fx$X))
  for (r in seq_along(y)) {
    lag[r] <- if (fx$restart[r] == 1) fx$X[r, p] else y[r - 1]
    x <- if (dynamic) c(fx$X[r, -p], lag[r]) else fx$X[r, ]
    y[r] <- as.double(fx$u[r] < F(fx$alpha[unit[r]] + fx$offset[r] + sum(x * fx$theta)))
  }
  list(y = y, lag = lag, unit = unit)
}

test_that("the core simulates the model's responses, lags at restarts as observed", {
  ns <- asNamespace("brevanto")
  fx <- sim_fixture()
  for (model in c("logit", "probit")) for (dynamic in c(TRUE, FALSE)) {
    ref <- reference_sim(fx, model, dynamic)
    pd <- list(X = fx$X, T = fx$T, offset = fx$offset,
               restart = if (dynamic) fx$restart)
    for (threads in c(1L, 3L)) {
      s <- ns$simulate_binary(pd, model, dynamic, fx$theta, fx$alpha, fx$u, threads)
      expect_identical(s$y, ref$y)
      ones <- tapply(ref$y, ref$unit, sum)
      expect_identical(s$constant, as.vector(ones == 0 | ones == fx$T))
      ## the varying units' rows, with their simulated lags
      keep <- !s$constant[ref$unit]
      Xk <- fx$X
      if (dynamic) Xk[, 3] <- ref$lag
      expect_equal(s$kept$X, Xk[keep, , drop = FALSE], ignore_attr = TRUE)
      expect_identical(s$kept$y, ref$y[keep])
      ## each unit's sums of d l / d eta at the simulated responses, alone
      ## and times the rows' covariates: finite differences of the
      ## log-likelihood in a shift of eta
      F <- if (model == "logit") plogis else pnorm
      X1 <- if (dynamic) Xk else fx$X
      eta <- fx$alpha[ref$unit] + fx$offset + drop(X1 %*% fx$theta)
      ll <- function(e) ref$y * log(F(e)) + (1 - ref$y) * log(1 - F(e))
      w <- (ll(eta + 1e-6) - ll(eta - 1e-6)) / 2e-6
      expect_equal(s$wsum, as.vector(tapply(w, ref$unit, sum)), tolerance = 1e-6)
      expect_equal(s$wx, unname(rowsum(w * X1, ref$unit)), tolerance = 1e-6)
    }
  }
})

test_that("the chance of a constant response, and its derivatives, as the product of the rows' probabilities", {
  ns <- asNamespace("brevanto")
  fx <- sim_fixture()
  for (model in c("logit", "probit")) {
    ep <- ns$effects_panel(model, TRUE, fx$X, fx$y, fx$T, offset = fx$offset,
                           restart = fx$restart)
    F <- if (model == "logit") plogis else pnorm
    for (side in c(FALSE, TRUE)) {
      ## every row reads the constant response as its lag, but for the rows
      ## that start a chain
      logp <- function(alpha, psi) {
        lag <- ifelse(fx$restart == 1, fx$X[, 3], as.double(side))
        eta <- alpha[ep$unit] + fx$offset + drop(cbind(fx$X[, 1:2], lag) %*% psi)
        as.vector(tapply(log(if (side) F(eta) else 1 - F(eta)), ep$unit, sum))
      }
      cl <- ns$constant_logp(ep, fx$alpha, fx$theta, side, jac = TRUE)
      expect_equal(cl$logp, logp(fx$alpha, fx$theta), tolerance = 1e-12)
      h <- 1e-6
      da <- (logp(fx$alpha + h, fx$theta) - logp(fx$alpha - h, fx$theta)) / (2 * h)
      expect_equal(cl$dlogp, da, tolerance = 1e-6)
      dpsi <- sapply(1:3, function(j) {
        e <- replace(double(3), j, h)
        (logp(fx$alpha, fx$theta + e) - logp(fx$alpha, fx$theta - e)) / (2 * h)
      })
      expect_equal(cl$S, dpsi, tolerance = 1e-6)
    }
  }
})

test_that("the grid likelihoods, as written out in R, and the effects' distribution that maximises their likelihood", {
  ns <- asNamespace("brevanto")
  fx <- sim_fixture()
  unit <- rep(seq_along(fx$T), fx$T)
  grid <- seq(-3, 3, length.out = 7)
  e <- fx$offset + drop(fx$X %*% fx$theta)
  for (model in c("logit", "probit")) {
    F <- if (model == "logit") plogis else pnorm
    E <- outer(e, grid, `+`)
    ll <- rowsum(fx$y * log(F(E)) + (1 - fx$y) * log(1 - F(E)), unit)
    r <- .Call(ns$C_core_boot_grid, e, as.double(fx$y), fx$T, grid,
               c(as.integer(model == "probit"), 2L))
    expect_equal(r$L, unname(exp(ll - apply(ll, 1, max))), tolerance = 1e-12)
    g <- c(1L, 2L, 1L)
    W <- rbind(rep(1 / 7, 7), (1:7) / 28)
    fit <- .Call(ns$C_core_grid_em, r$L, g, W, 2L)
    s <- drop(rowSums(r$L * fit$W[g, ]))
    ## the optimality conditions of the concave likelihood over the
    ## weights: sum_i L_ik / s_i / n_g is 1 where a weight is positive, at
    ## most 1 elsewhere; the weights are the mean posteriors
    for (j in 1:2) {
      grad <- colMeans(r$L[g == j, , drop = FALSE] / s[g == j])
      expect_true(all(grad <= 1 + 1e-9))
      expect_equal(grad[fit$W[j, ] > 0], rep(1, sum(fit$W[j, ] > 0)), tolerance = 1e-9)
      expect_equal(colMeans(fit$P[g == j, , drop = FALSE]), fit$W[j, ], tolerance = 1e-9)
    }
    expect_true(fit$converged)
    expect_equal(fit$loglik, sum(log(s)), tolerance = 1e-12)
    expect_equal(fit$P, r$L * fit$W[g, ] / s, tolerance = 1e-12)
    ## a group of one unit: all its weight where its likelihood peaks
    expect_equal(which(fit$W[2, ] > 1e-12), which.max(r$L[2, ]))
  }
})
