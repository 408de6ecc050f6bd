## The unit solver far from the root: where the plain Newton iteration
## runs into the flat tail of the clamped probabilities, the bracketed
## search must still return the root.

## Exact (unclamped, log-scale) alpha-scores: strictly decreasing in alpha.
exact_score <- function(link) switch(link,
  logit = function(a, eta, y) sum(y - plogis(a + eta)),
  probit = function(a, eta, y) {
    e <- a + eta
    sum(ifelse(y == 1, exp(dnorm(e, log = TRUE) - pnorm(e, log.p = TRUE)),
               -exp(dnorm(e, log = TRUE) - pnorm(-e, log.p = TRUE))))
  })

test_that("units whose root is far from the start return the root", {
  ## One covariate column of constant cst with coefficient 1: the root is
  ## the root of the unshifted unit minus cst.  From alpha = 0 the plain
  ## iteration ended far out in the tail (logit: -13985 at cst = 10) or at
  ## a non-root (probit: from cst = 8 on).
  y <- c(1, 0, 0, 0, 0, 1, 0, 0)
  w <- c(0.3, -0.4, 0.1, 0.8, -0.6, 0.2, 0, -0.1)   # a varying column too
  for (link in c("logit", "probit")) for (cst in c(-40, -12, 8, 10, 12, 20, 40)) {
    X <- cbind(cst, w)
    eta <- drop(X %*% c(1, 0.5))
    root <- uniroot(exact_score(link), c(-60, 60) - cst, eta = eta, y = y,
                    tol = 1e-13)$root
    solve <- if (link == "logit") dyn_logit_alpha else dyn_probit_alpha
    a <- solve(0, c(1, 0.5), X, y, 8L)
    expect_equal(a, root, tolerance = 1e-7, info = paste(link, cst))
  }
  ## a unit of ones keeps its finite, large estimate (no finite root)
  a <- dyn_logit_alpha(0, 1, matrix(10, 3, 1), c(1, 1, 1), 3L)
  expect_true(is.finite(a) && a > 5)
})

test_that("a truncated-regression unit started far away returns the root", {
  d <- sim_treg(3, 5, psi = c(1, -0.5), seed = 2)
  ref <- alpha_null_treg(d$alpha, 1, d$psi, d$X, d$y, d$T, tol = 1e-12)
  for (start in c(-1e3, -60, 60, 1e4)) {
    a <- alpha_null_treg(rep(start, 3), 1, d$psi, d$X, d$y, d$T, tol = 1e-12)
    expect_equal(a, ref, tolerance = 1e-9, info = start)
  }
})

test_that("static MPL contributions are invariant to shifting a covariate", {
  ## Adding 10 to column 1 moves every root by -10 psi_1 and leaves each
  ## unit's contribution unchanged; unit by unit, so no unit hides another.
  T <- c(4L, 6L, 5L, 3L, 7L)
  for (link in c("logit", "probit")) {
    d <- sim_binary(T, k = 2, link = link, seed = 21)
    for (i in seq_along(T)) d$y[unit_rows(T, i)][1:2] <- c(0, 1)
    psi <- c(1.2, -0.7)
    Xs <- d$X
    Xs[, 1] <- Xs[, 1] + 10
    for (i in seq_along(T)) {
      r <- unit_rows(T, i)
      if (link == "logit") {
        v0 <- stat_logit_MPL(psi, d$X[r, ], d$y[r], T[i])
        v1 <- stat_logit_MPL(psi, Xs[r, ], d$y[r], T[i])
      } else {
        ## the estimates move with the covariate: alpha_hat - 10 psi_hat_1
        ph <- c(1, -0.5); ah <- 0.2
        v0 <- stat_probit_MPL(psi, d$X[r, ], d$y[r], T[i], ph, ah)
        v1 <- stat_probit_MPL(psi, Xs[r, ], d$y[r], T[i], ph, ah - 10)
      }
      expect_true(is.finite(v0), info = paste(link, i))
      expect_equal(v1, v0, tolerance = 1e-6, info = paste(link, i))
    }
  }
})
