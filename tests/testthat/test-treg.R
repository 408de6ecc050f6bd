## Truncated regression: per-unit estimates, profile and modified profile
## likelihood.

## Unit quantities in plain R, from the closed forms: eta = a + X psi,
## z = eta / sigma, r = (y - eta) / sigma.
treg_ll <- function(a, sigma, psi, X, y) {
  eta <- a + drop(X %*% psi)
  sum(-log(sigma) - ((y - eta) / sigma)^2 / 2 - pnorm(eta / sigma, log.p = TRUE))
}
treg_sc <- function(a, sigma, psi, X, y) {
  eta <- a + drop(X %*% psi)
  z <- eta / sigma
  sum((y - eta) / sigma^2 - dnorm(z) / sigma / clampR(pnorm(z)))
}
treg_inf <- function(a, sigma, psi, X) {
  z <- (a + drop(X %*% psi)) / sigma
  lam <- dnorm(z) / clampR(pnorm(z))
  sum((1 - lam * z - lam^2) / sigma^2)
}
## MPL bracket: L + log sigma + log(K) / 2, lambda from the two logarithms.
treg_bracket <- function(a, sigma, psi, X, y) {
  z <- (a + drop(X %*% psi)) / sigma
  lam <- exp(dnorm(z, log = TRUE) - pnorm(z, log.p = TRUE))
  treg_ll(a, sigma, psi, X, y) + log(sigma) + log(sum(1 - lam^2 - lam * z)) / 2
}
## The unit's root of the score, found without Newton.
treg_root <- function(sigma, psi, X, y, lim = c(-30, 30))
  uniroot(function(a) treg_sc(a, sigma, psi, X, y), lim, tol = 1e-14)$root

X0 <- matrix(0, 1, 0)

test_that("one observation y = 1, p = 0: the closed forms", {
  ## At alpha = 0, sigma = 1: score 1 - sqrt(2/pi), information 1 - 2/pi,
  ## log-likelihood log 2 - 1/2.  One Newton step from 0 is their ratio.
  expect_equal(treg_sc(0, 1, numeric(0), X0, 1), 1 - sqrt(2 / pi), tolerance = 1e-15)
  expect_equal(treg_inf(0, 1, numeric(0), X0), 1 - 2 / pi, tolerance = 1e-15)
  expect_equal(treg_ll(0, 1, numeric(0), X0, 1), log(2) - 1 / 2, tolerance = 1e-15)
  expect_equal(alpha_null_treg(0, 1, numeric(0), X0, 1, 1L, maxit = 1L),
               (1 - sqrt(2 / pi)) / (1 - 2 / pi), tolerance = 1e-14)

  ## At the root (sigma = 1) lambda = 1 - a, so K = 1 - lambda^2 - lambda a
  ## equals a.  The rounded figures are the published examples.
  cases <- list(list(sigma = 1, alpha = 0.4811, PL = -0.2440, MPL = 0.1219, K = 0.4811),
                list(sigma = 2, alpha = -2.2623, MPL = 0.1276, K = 0.1844))
  for (cs in cases) {
    s <- cs$sigma
    a <- treg_root(s, numeric(0), X0, 1)
    z <- a / s
    lam <- dnorm(z) / pnorm(z)
    L <- -log(s) - ((1 - a) / s)^2 / 2 - pnorm(z, log.p = TRUE)
    K <- 1 - lam^2 - lam * z
    expect_equal(K, cs$K, tolerance = 1e-3)
    if (s == 1) expect_equal(K, a, tolerance = 1e-12)
    for (tol in c(1e-6, 1e-12)) {
      info <- paste("sigma", s, "tol", tol)
      got <- c(alpha_null_treg(0, s, numeric(0), X0, 1, 1L, tol = tol),
               trunc_reg_PL(0, s, numeric(0), X0, 1, 1L, tol = tol),
               trunc_reg_MPL(0, s, numeric(0), X0, 1, 1L, tol = tol))
      expect_equal(got, c(a, -L, -(L + log(s) + log(K) / 2)),
                   tolerance = if (tol < 1e-8) 1e-12 else 1e-5, info = info)
      expect_equal(got[c(1, 3)], c(cs$alpha, cs$MPL), tolerance = 1e-3, info = info)
      if (!is.null(cs$PL)) expect_equal(got[2], cs$PL, tolerance = 1e-3, info = info)
    }
  }
})

test_that("score and information are the derivatives of the log-likelihood", {
  ## An unbalanced panel away from the clamp.  The R log-likelihood is
  ## checked against trunc_reg_PL at the iterates of one Newton step, the R
  ## score and information against its derivatives, and the native step
  ## against the R step.
  T <- c(4L, 1L, 6L, 3L, 5L)
  d <- sim_treg(5, 6, psi = c(0.8, -0.4), sigma = 1.3, seed = 7)
  keep <- unlist(lapply(seq_along(T), function(i) (i - 1) * 6 + seq_len(T[i])))
  X <- d$X[keep, ]; y <- d$y[keep]
  s <- 1.3; psi <- c(0.8, -0.4)
  a0 <- c(0.2, 1.5, -0.3, 0.9, 0.4)
  a1 <- alpha_null_treg(a0, s, psi, X, y, T, maxit = 1L)
  h <- 1e-4
  ll1 <- 0
  for (i in seq_along(T)) {
    r <- unit_rows(T, i)
    Xi <- X[r, , drop = FALSE]; yi <- y[r]
    l <- function(a) treg_ll(a, s, psi, Xi, yi)
    f <- function(a) treg_sc(a, s, psi, Xi, yi)
    expect_equal(f(a0[i]), (l(a0[i] + h) - l(a0[i] - h)) / (2 * h),
                 tolerance = 1e-7, info = paste("score", i))
    expect_equal(treg_inf(a0[i], s, psi, Xi), -(f(a0[i] + h) - f(a0[i] - h)) / (2 * h),
                 tolerance = 1e-7, info = paste("info", i))
    expect_equal(a1[i], a0[i] + f(a0[i]) / treg_inf(a0[i], s, psi, Xi),
                 tolerance = 1e-13, info = paste("step", i))
    ll1 <- ll1 + l(a1[i])
  }
  expect_equal(trunc_reg_PL(a0, s, psi, X, y, T, maxit = 1L), -ll1, tolerance = 1e-13)

  ## Converged: each unit's estimate is the root of the score, and the
  ## criteria are the R sums at those roots.
  root <- sapply(seq_along(T), function(i) {
    r <- unit_rows(T, i)
    treg_root(s, psi, X[r, , drop = FALSE], y[r])
  })
  expect_equal(alpha_null_treg(a0, s, psi, X, y, T, tol = 1e-12), root, tolerance = 1e-10)
  PL <- MPL <- 0
  for (i in seq_along(T)) {
    r <- unit_rows(T, i)
    PL <- PL - treg_ll(root[i], s, psi, X[r, , drop = FALSE], y[r])
    MPL <- MPL - treg_bracket(root[i], s, psi, X[r, , drop = FALSE], y[r])
  }
  expect_equal(trunc_reg_PL(a0, s, psi, X, y, T, tol = 1e-12), PL, tolerance = 1e-12)
  expect_equal(trunc_reg_MPL(a0, s, psi, X, y, T, tol = 1e-12), MPL, tolerance = 1e-12)
})

test_that("Phi(z) far below eps: clamped in the score, exact in the criteria", {
  ## The third observation sits at z near -38.7 at the estimate, where Phi
  ## is about 1e-327, subnormal.  Unit 2 is an ordinary one.
  X <- matrix(c(0, 0, 1, 0, 0), 5, 1)
  y <- c(1, 2, 1, 0.5, 1.5)
  T <- c(3L, 2L)
  psi <- -60
  a <- alpha_null_treg(c(0, 0), 1, psi, X, y, T, tol = 1e-12)
  z3 <- a[1] + psi
  expect_lt(z3, -38)
  expect_lt(pnorm(z3), 1e-300)
  ## the estimate is the root of the clamped score, far from the unclamped
  unclamped <- function(a) sum(y[1:3] - a - X[1:3] * psi) -
    sum(exp(dnorm(a + X[1:3] * psi, log = TRUE) - pnorm(a + X[1:3] * psi, log.p = TRUE)))
  expect_equal(a[1], treg_root(1, psi, X[1:3, , drop = FALSE], y[1:3], c(0, 40)),
               tolerance = 1e-10)
  expect_gt(abs(a[1] - uniroot(unclamped, c(-10, 40), tol = 1e-12)$root), 5)
  ## the criteria use log Phi(z3) ~ -752, not log(eps) ~ -33.7
  l1 <- treg_ll(a[1], 1, psi, X[1:3, , drop = FALSE], y[1:3])
  l2 <- treg_ll(a[2], 1, psi, X[4:5, , drop = FALSE], y[4:5])
  PL <- trunc_reg_PL(c(0, 0), 1, psi, X, y, T, tol = 1e-12)
  expect_equal(PL, -l1 - l2, tolerance = 1e-13)
  expect_gt(-pnorm(z3, log.p = TRUE), 700)
  MPL <- trunc_reg_MPL(c(0, 0), 1, psi, X, y, T, tol = 1e-12)
  expect_equal(MPL, -treg_bracket(a[1], 1, psi, X[1:3, , drop = FALSE], y[1:3]) -
                 treg_bracket(a[2], 1, psi, X[4:5, , drop = FALSE], y[4:5]),
               tolerance = 1e-12)
  expect_true(is.finite(MPL))
})

test_that("value is the caller's, units are subtracted, empty units", {
  d <- sim_treg(3, 4, psi = 0.5, seed = 2)
  a0 <- c(0.5, 0.5, 0.5)
  for (f in list(trunc_reg_PL, trunc_reg_MPL)) {
    S <- -f(a0, 1.2, 0.5, d$X, d$y, d$T)
    expect_equal(f(a0, 1.2, 0.5, d$X, d$y, d$T, value = 5), 5 - S, tolerance = 1e-14)
  }
  ## a unit with T = 0 between units 1 and 2
  T0 <- c(4L, 0L, 4L, 4L)
  a00 <- c(0.5, 0, 0.5, 0.5)
  expect_equal(trunc_reg_PL(a00, 1.2, 0.5, d$X, d$y, T0, value = 5),
               trunc_reg_PL(a0, 1.2, 0.5, d$X, d$y, d$T, value = 5), tolerance = 1e-15)
  expect_equal(trunc_reg_MPL(a00, 1.2, 0.5, d$X, d$y, T0, value = 5), Inf)
  a <- alpha_null_treg(a00, 1.2, 0.5, d$X, d$y, T0)
  expect_true(is.nan(a[2]))
  expect_equal(a[-2], alpha_null_treg(a0, 1.2, 0.5, d$X, d$y, d$T), tolerance = 1e-15)
  ## n = 0: value and alpha_out untouched
  call <- function(routine, out)
    .C(routine, double(0), 1, 0.5, double(0), 1L, double(0), 0L, integer(0),
       0L, 0L, 1e-8, 100L, out = out, NAOK = TRUE)$out
  expect_equal(call(C_trunc_reg_PL, 3.5), 3.5)
  expect_equal(call(C_trunc_reg_MPL, 3.5), 3.5)
  expect_equal(call(C_alpha_null_treg, c(7, 7)), c(7, 7))
})

test_that("the modified profile likelihood removes most of the bias", {
  ## 300 units of 3 periods, psi = 1, sigma = 1.  Profile ML shrinks both
  ## (about 0.76 and 0.78 here); the modified profile likelihood lands near
  ## the truth.
  d <- sim_treg(300, 3, psi = 1, sigma = 1, seed = 1)
  start <- as.double(tapply(d$y, rep(seq_along(d$T), d$T), mean))
  fit <- function(f) {
    obj <- function(th) f(start, exp(th[2]), th[1], d$X, d$y, d$T)
    par <- optim(c(0, 0), obj, method = "BFGS")$par
    c(psi = par[1], sigma = exp(par[2]))
  }
  err_pl <- abs(fit(trunc_reg_PL) - 1)
  err_mpl <- abs(fit(trunc_reg_MPL) - 1)
  expect_true(all(err_pl > 0.15), info = paste(err_pl, collapse = " "))
  expect_true(all(err_mpl < 0.1), info = paste(err_mpl, collapse = " "))
  expect_true(all(err_mpl < err_pl / 2))
})

test_that("the wrappers check lengths before calling", {
  X <- matrix(0, 3, 1); y <- c(1, 2, 3)
  expect_error(trunc_reg_PL(0, c(1, 2), 1, X, y, 3L), "'sigma' has 2")
  expect_error(trunc_reg_MPL(0, 1, 1, X, y, 3L, value = double(0)), "'value' has 0")
  expect_error(alpha_null_treg(c(0, 0), 1, 1, X, y, 3L), "'alpha_start' has 2")
  expect_error(alpha_null_treg(0, 1, 1, X, y[1:2], 3L), "'y' has 2")
  expect_error(trunc_reg_PL(0, 1, 1, X, y, 3L, maxit = integer(0)), "'maxit' has 0")
})
