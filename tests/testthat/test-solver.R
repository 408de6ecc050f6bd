## The unit solver of the .C interface against its plain R transcription
## (plain_newton in helper-routines.R): every end of the plain iteration at
## a root, and every end at the caller's maxit, is that iterate to the bit;
## only a stop on a test far from any root goes on to the root.

## Exact (unclamped, log-scale) alpha-scores: strictly decreasing in alpha.
exact_score <- function(link) switch(link,
  logit = function(a, eta, y) sum(y - plogis(a + eta)),
  probit = function(a, eta, y) {
    e <- a + eta
    sum(ifelse(y == 1, exp(dnorm(e, log = TRUE) - pnorm(e, log.p = TRUE)),
               -exp(dnorm(e, log = TRUE) - pnorm(-e, log.p = TRUE))))
  })

## One unit: eight periods, a covariate column of constant cst with
## coefficient 1 (so the root is the unshifted unit's minus cst) and a
## varying column.
far_unit <- function(cst) {
  list(X = cbind(cst, c(0.3, -0.4, 0.1, 0.8, -0.6, 0.2, 0, -0.1)),
       y = c(1, 0, 0, 0, 0, 1, 0, 0), psi = c(1, 0.5))
}
alpha_entry <- function(link) switch(link, logit = dyn_logit_alpha,
                                     probit = dyn_probit_alpha)

test_that("converged and maxit ends are the plain Newton iterate to the bit", {
  ## link, shift of the unit, maxit, and the test that stops the plain
  ## iteration from alpha = 0 at tol = 1e-8
  cases <- read.table(header = TRUE, text = "
    link   cst maxit stop
    logit  -12   100 score
    logit    8   100 score
    logit  -40     1 maxit
    logit  -12     2 maxit
    logit   10     1 maxit
    logit   10     2 maxit
    logit   10   100 maxit
    logit   20   100 maxit
    logit   40     1 maxit
    logit   40     2 step
    probit   8     1 maxit
    probit  10     2 maxit
    probit -12     1 score
    probit  40   100 maxit")
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    u <- far_unit(cs$cst)
    ref <- plain_newton(plain_unit(cs$link, u$psi, u$X, u$y), 0, 1e-8, cs$maxit)
    info <- paste(cs$link, cs$cst, cs$maxit)
    expect_identical(ref$stop, cs$stop, info = info)
    a <- alpha_entry(cs$link)(0, u$psi, u$X, u$y, 8L, maxit = cs$maxit)
    expect_identical(a, ref$alpha, info = info)
  }
  ## a start far from the root that runs out of iterations in the flat
  ## tail returns where it got to (root -11.13): the caller's maxit rules
  expect_lt(dyn_logit_alpha(0, c(1, 0.5), far_unit(10)$X, far_unit(10)$y, 8L), -1e4)

  ## whole panels: converged units, and one and two steps, unit by unit
  T <- c(3L, 5L, 1L, 4L, 6L)
  for (link in c("logit", "probit")) for (maxit in c(1L, 2L, 100L)) {
    d <- sim_binary(T, k = 2, link = link, seed = 3)
    for (i in c(1, 2, 4, 5)) d$y[unit_rows(T, i)][1:2] <- c(0, 1)
    start <- c(0.5, -1, 0, 2, -0.3)
    ref <- vapply(seq_along(T), function(i) {
      r <- unit_rows(T, i)
      plain_newton(plain_unit(link, d$psi, d$X[r, , drop = FALSE], d$y[r]),
                   start[i], 1e-10, maxit)$alpha
    }, 1)
    a <- alpha_entry(link)(start, d$psi, d$X, d$y, T, tol = 1e-10, maxit = maxit)
    expect_identical(a, ref, info = paste(link, maxit))
  }
  ## truncated regression from near and far starts
  d <- sim_treg(3, 5, psi = c(1, -0.5), seed = 2)
  for (start in c(0, -1e3, 60, 1e4)) for (maxit in c(1L, 2L, 100L)) {
    ref <- vapply(1:3, function(i) {
      r <- unit_rows(d$T, i)
      plain_newton(plain_unit("treg", d$psi, d$X[r, ], d$y[r]), start,
                   1e-12, maxit)$alpha
    }, 1)
    a <- alpha_null_treg(rep(start, 3), 1, d$psi, d$X, d$y, d$T, tol = 1e-12,
                         maxit = maxit)
    expect_identical(a, ref, info = paste(start, maxit))
  }
})

test_that("a stop on a test far from any root goes on to the root", {
  ## From alpha = 0 the plain iteration stops on a test in the flat tail:
  ## logit at cst = 40 on the step test at -3.4e14, probit from cst = 8 on
  ## the score test at a non-root; with iterations left the bracketed
  ## search returns the root.
  cases <- read.table(header = TRUE, text = "
    link   cst maxit
    logit   40   100
    logit   40     3
    probit -12   100
    probit -12     2
    probit   8   100
    probit  12   100
    probit  20   100")
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    u <- far_unit(cs$cst)
    info <- paste(cs$link, cs$cst, cs$maxit)
    ref <- plain_newton(plain_unit(cs$link, u$psi, u$X, u$y), 0, 1e-8, cs$maxit)
    expect_true(ref$stop != "maxit", info = info)
    eta <- drop(u$X %*% u$psi)
    root <- uniroot(exact_score(cs$link), c(-60, 60) - cs$cst, eta = eta,
                    y = u$y, tol = 1e-13)$root
    a <- alpha_entry(cs$link)(0, u$psi, u$X, u$y, 8L, maxit = cs$maxit)
    expect_equal(a, root, tolerance = 1e-7, info = info)
    expect_gt(abs(ref$alpha - root), 1, label = info)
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
  ## Adding 20 to column 1 moves every root by -20 psi_1 and leaves each
  ## unit's contribution unchanged; unit by unit, so no unit hides another.
  ## From alpha = 0 every shifted solve stops on a test, some far out in
  ## the tail, from where the bracketed search finds the root.
  T <- c(4L, 6L, 5L, 3L, 7L)
  for (link in c("logit", "probit")) {
    d <- sim_binary(T, k = 2, link = link, seed = 21)
    for (i in seq_along(T)) d$y[unit_rows(T, i)][1:2] <- c(0, 1)
    psi <- c(1.2, -0.7)
    Xs <- d$X
    Xs[, 1] <- Xs[, 1] + 20
    for (i in seq_along(T)) {
      r <- unit_rows(T, i)
      if (link == "logit") {
        v0 <- stat_logit_MPL(psi, d$X[r, ], d$y[r], T[i])
        v1 <- stat_logit_MPL(psi, Xs[r, ], d$y[r], T[i])
      } else {
        ## the estimates move with the covariate: alpha_hat - 20 psi_hat_1
        ph <- c(1, -0.5); ah <- 0.2
        v0 <- stat_probit_MPL(psi, d$X[r, ], d$y[r], T[i], ph, ah)
        v1 <- stat_probit_MPL(psi, Xs[r, ], d$y[r], T[i], ph, ah - 20)
      }
      expect_true(is.finite(v0), info = paste(link, i))
      expect_equal(v1, v0, tolerance = 1e-6, info = paste(link, i))
    }
  }
})
