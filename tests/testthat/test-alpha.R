## Per-unit estimates alpha_i(psi) of logit and probit panels, and the
## Newton solver behind them.

alpha_fun <- function(link) if (link == "logit") dyn_logit_alpha else dyn_probit_alpha

test_that("one Newton step from eta = 0 takes the closed-form step", {
  ## At eta = 0: logit score sum(y) - T/2, information T/4; probit score
  ## terms 4 d (y - 1/2), information terms 2/pi, with d = dnorm(0).
  y <- c(1, 0, 0, 0, 1)
  X0 <- matrix(0, 5, 0)
  d <- dnorm(0)
  cases <- list(
    logit = (sum(y) - 2.5) / (0.25 * 5),
    probit = sum(4 * d * (y - 0.5)) / (5 * 2 / pi))
  for (link in names(cases)) {
    a <- alpha_fun(link)(0, numeric(0), X0, y, 5L, tol = 1e-12, maxit = 1L)
    expect_equal(a, cases[[link]], tolerance = 1e-14, info = link)
  }
})

test_that("estimates are the roots of the score on an unbalanced panel", {
  T <- c(3L, 5L, 1L, 4L, 6L)
  for (link in c("logit", "probit")) {
    d <- sim_binary(T, k = 2, link = link, seed = 3)
    for (i in c(1, 2, 4, 5)) d$y[unit_rows(T, i)][1:2] <- c(0, 1)
    a <- alpha_fun(link)(rep(0, 5), d$psi, d$X, d$y, T, tol = 1e-12)
    for (i in c(1, 2, 4, 5)) {
      r <- unit_rows(T, i)
      f <- function(a) unit_score(a, d$psi, d$X[r, , drop = FALSE], d$y[r], link)
      root <- uniroot(f, c(-20, 20), tol = 1e-13)$root
      expect_equal(a[i], root, tolerance = 1e-8, info = paste(link, i))
    }
  }
})

test_that("score and information match derivatives of the log-likelihood", {
  ## One step with maxit = 1 returns a + f(a) / j(a); compare with the
  ## step from numerical derivatives of the R log-likelihood.
  T <- c(4L, 7L, 3L)
  h <- 1e-4
  for (link in c("logit", "probit")) {
    d <- sim_binary(T, k = 2, link = link, seed = 11)
    d$y[unit_rows(T, 3)] <- c(1, 0, 1)
    d$y[unit_rows(T, 1)] <- c(0, 1, 1, 0)
    a0 <- c(0.3, -0.2, 0.1)
    a1 <- alpha_fun(link)(a0, d$psi, d$X, d$y, T, tol = 1e-12, maxit = 1L)
    for (i in seq_along(T)) {
      r <- unit_rows(T, i)
      l <- function(a) unit_loglik(a, d$psi, d$X[r, , drop = FALSE], d$y[r], link)
      f <- (l(a0[i] + h) - l(a0[i] - h)) / (2 * h)
      j <- -(l(a0[i] + h) - 2 * l(a0[i]) + l(a0[i] - h)) / h^2
      expect_equal(a1[i], a0[i] + f / j, tolerance = 1e-6, info = paste(link, i))
    }
  }
})

test_that("units are independent: sizes, empty units, identical units", {
  T <- c(4L, 0L, 4L, 3L)
  for (link in c("logit", "probit")) {
    d <- sim_binary(c(4, 4, 3), k = 2, link = link, seed = 5)
    d$y[1:4] <- c(1, 0, 1, 1); d$y[5:8] <- d$y[1:4]; d$X[5:8, ] <- d$X[1:4, ]
    a <- alpha_fun(link)(c(0.1, 0, 0.1, 0), d$psi, d$X, d$y, T)
    expect_true(is.nan(a[2]))                 # empty unit: 0 / 0 step
    expect_identical(a[1], a[3])              # same data, same start
    ref <- alpha_fun(link)(0, d$psi, d$X[9:11, ], d$y[9:11], 3L)
    expect_equal(a[4], ref, tolerance = 1e-15) # offset unchanged by T = 0
  }
  ## n = 0 leaves alpha_out untouched
  out <- .C(C_dyn_logit_alpha, 0, 0, 0, 1L, 0, 1L, integer(0), 0L, 0L, 1e-8,
            100L, alpha_out = c(7, 7), NAOK = TRUE)$alpha_out
  expect_equal(out, c(7, 7))
})

test_that("the solver's stopping rules", {
  X0 <- matrix(0, 3, 0)
  ## start at the root: returned after one iteration
  expect_equal(dyn_logit_alpha(0, numeric(0), matrix(0, 2, 0), c(1, 0), 2L), 0)
  ## tol <= 0: exactly maxit Newton iterations (full steps are accepted
  ## here, so the iterates are those of plain Newton)
  y <- c(1, 0, 0)
  newton <- function(a, m) {
    for (i in seq_len(m)) {
      P <- plogis(a)
      a <- a + sum(y - P) / (3 * P * (1 - P))
    }
    a
  }
  for (m in 1:3) for (tol in c(0, -1)) {
    a <- dyn_logit_alpha(0.5, numeric(0), X0, y, 3L, tol = tol, maxit = m)
    expect_equal(a, newton(0.5, m), tolerance = 1e-13, info = paste(m, tol))
  }
  ## a huge tolerance stops after the first step
  expect_equal(dyn_logit_alpha(0.5, numeric(0), X0, y, 3L, tol = 1e300, maxit = 9L),
               newton(0.5, 1), tolerance = 1e-14)
  ## a unit of ones has no finite root: a finite, large estimate comes back
  a <- dyn_logit_alpha(0, numeric(0), X0, c(1, 1, 1), 3L, tol = 1e-8)
  expect_true(is.finite(a) && a > 15)
})

test_that("the halving limit prints its message once per line search", {
  old <- eps(0)
  on.exit(eps(old))
  ## eps = 0 and P = plogis(40) == 1: the information is 0 and the step
  ## -Inf; every halving of it lands at -Inf, where the merit (score 2) is
  ## above the merit at the start (score -1), so the limit is reached and
  ## -Inf is accepted untested.  No test holds there; the next step from
  ## -Inf is NaN, which ends its line search at once.  Each solve stops at
  ## the caller's maxit and returns that iterate.
  X0 <- matrix(0, 3, 0)
  y <- c(1, 1, 0)
  for (m in c(1L, 3L)) {
    expect_output(
      a <- dyn_logit_alpha(40, numeric(0), X0, y, 3L, tol = 1e-8, maxit = m),
      "^backtracking failed:  $")
    ref <- plain_newton(plain_unit("logit", numeric(0), X0, y), 40, 1e-8, m)
    expect_identical(ref[c("stop", "failed")], list(stop = "maxit", failed = 1L))
    expect_identical(a, ref$alpha)
  }
  expect_identical(a, NaN)
  ## two such units: two lines, one for each line search
  out <- capture.output(
    a <- dyn_logit_alpha(c(40, 40), numeric(0), matrix(0, 6, 0), c(y, y),
                         c(3L, 3L), maxit = 1L))
  expect_identical(out, rep("backtracking failed:  ", 2))
  expect_identical(a, c(-Inf, -Inf))
})

test_that("eps sets the clamp of every later call", {
  expect_equal(eps(), 2.22e-15)
  step <- function() dyn_logit_alpha(10, numeric(0), matrix(0, 1, 0), 0, 1L,
                                     maxit = 1L)
  P <- plogis(10)
  expect_equal(step(), 10 + (-P) / (P * (1 - P)), tolerance = 1e-12)
  old <- eps(0.01)
  on.exit(eps(old))
  expect_equal(old, 2.22e-15)
  ## P clamps to 0.99; the trial at -90 clamps to 0.01 and is accepted
  expect_equal(step(), 10 + (-0.99) / (0.99 * 0.01), tolerance = 1e-12)
  eps(old)
  expect_equal(step(), 10 + (-P) / (P * (1 - P)), tolerance = 1e-12)
  expect_error(eps(-1), "'value'")
  expect_error(eps(c(0.1, 0.2)), "'value'")
})

test_that("eps reaches the .C interface and no fit", {
  ## the fits compute P and 1 - P from their own tails and clamp nothing
  d <- sim_panel_df(60, 4, seed = 12)
  dp <- sim_panel_df(60, 4, model = "probit", seed = 13)
  dt <- sim_panel_df(40, 4, model = "truncreg", seed = 14)
  fits <- function() suppressMessages(list(
    fepanel(y ~ x1 + x2 | id, d, method = "ML"),
    fepanel(y ~ x1 + x2 | id, dp, model = "probit", method = "MPL"),
    fepanel(y ~ x1 + x2 | id, dt, model = "truncreg", method = "MPL"),
    fepanel(y ~ x1 + x2 | id, d, method = "CML")))
  pick <- function(f) list(coef(f), vcov(f), logLik(f))
  ref <- lapply(fits(), pick)
  call_C <- function() stat_logit_MPL(c(1, -0.5), cbind(d$x1, d$x2), d$y,
                                      rep(4L, 60))
  v0 <- call_C()
  old <- eps(0.2)
  on.exit(eps(old))
  expect_identical(lapply(fits(), pick), ref)
  expect_false(isTRUE(all.equal(call_C(), v0)))
  eps(old)
  expect_identical(call_C(), v0)
})

test_that("the wrappers check lengths before calling", {
  expect_error(dyn_logit_alpha(0, 1, matrix(0, 3, 2), double(3), 3L), "'X' has 2 columns")
  expect_error(dyn_logit_alpha(0, 1, matrix(0, 3, 1), double(2), 3L), "'y' has 2")
  expect_error(dyn_logit_alpha(0, 1, matrix(0, 3, 1), double(3), 4L), "'T' sums")
  expect_error(dyn_logit_alpha(c(0, 0), 1, matrix(0, 3, 1), double(3), 3L), "'alpha_start'")
})
