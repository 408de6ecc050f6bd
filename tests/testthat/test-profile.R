## Profile log-likelihood of binary panels and its envelope-theorem gradient.

pl_fun <- function(link) if (link == "logit") logit_PL else probit_PL
alpha_fun <- function(link) if (link == "logit") dyn_logit_alpha else dyn_probit_alpha

test_that("value, roots and gradient: R references and finite differences", {
  ## unbalanced, with a unit of one observation and an empty unit
  T <- c(4L, 6L, 1L, 0L, 5L, 3L)
  for (link in c("logit", "probit")) {
    d <- sim_binary(T, k = 3, link = link, seed = 21)
    d$y[unit_rows(T, 2)][1:2] <- c(0, 1)
    start <- c(0.2, -0.1, 0, 0, 0.3, 0)
    r <- pl_fun(link)(start, d$psi, d$X, d$y, T, tol = 1e-13)
    ## the roots are those of the solver entry point
    expect_identical(r$alpha, alpha_fun(link)(start, d$psi, d$X, d$y, T,
                                              tol = 1e-13))
    expect_true(is.nan(r$alpha[4]))
    ## value: sum of the unit log-likelihoods at the roots; the empty unit
    ## adds nothing
    ll <- sum(vapply(setdiff(seq_along(T), 4), function(i) {
      rows <- unit_rows(T, i)
      unit_loglik(r$alpha[i], d$psi, d$X[rows, , drop = FALSE], d$y[rows], link)
    }, 0))
    expect_equal(r$value, ll, tolerance = 1e-13, info = link)
    ## gradient: central differences of the value, the roots re-solved
    h <- 1e-5
    fd <- vapply(seq_along(d$psi), function(j) {
      e <- replace(numeric(3), j, h)
      (pl_fun(link)(start, d$psi + e, d$X, d$y, T, tol = 1e-13)$value -
         pl_fun(link)(start, d$psi - e, d$X, d$y, T, tol = 1e-13)$value) / (2 * h)
    }, 0)
    expect_equal(r$gradient, fd, tolerance = 1e-7, info = link)
  }
})

test_that("the gradient is zero at the maximum found by a generic optimiser", {
  T <- rep(5L, 30)
  d <- sim_binary(T, k = 2, link = "logit", seed = 8)
  f <- function(psi) -logit_PL(double(30), psi, d$X, d$y, T, tol = 1e-12)$value
  o <- optim(c(0, 0), f, method = "Nelder-Mead",
             control = list(reltol = 1e-14, maxit = 2000))
  g <- logit_PL(double(30), o$par, d$X, d$y, T, tol = 1e-12)$gradient
  expect_lt(max(abs(g)), 1e-4)
})

test_that("n = 0 sets value and gradient to 0; p = 0 needs no X", {
  r <- .C(C_logit_PL, 0, c(1, 2), 0, 2L, 0, 0L, integer(0), 0L, 0L, 1e-8,
          100L, alpha_out = 9, value = 5, gradient = c(7, 7), NAOK = TRUE)
  expect_identical(c(r$value, r$gradient, r$alpha_out), c(0, 0, 0, 9))
  r <- probit_PL(0, numeric(0), matrix(0, 3, 0), c(1, 0, 0), 3L, tol = 1e-12)
  expect_equal(r$alpha, qnorm(1 / 3), tolerance = 1e-10)
  expect_length(r$gradient, 0L)
})

test_that("the wrappers check lengths before calling", {
  expect_error(logit_PL(0, 1, matrix(0, 3, 2), double(3), 3L), "'X' has 2 columns")
  expect_error(logit_PL(c(0, 0), 1, matrix(0, 3, 1), double(3), 3L), "'alpha_start'")
})
