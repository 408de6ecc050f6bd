## The truncated-regression core: values against the .C routines and a
## plain-R profile, derivatives against finite differences, invariances
## of the model, threads, weights and refusals.

## An unbalanced panel with an offset; responses drawn from the truncated
## normal by inversion.
treg_panel <- function(T, psi = c(1, -0.5), sigma = 1, seed = 1, off_sd = 0.3) {
  set.seed(seed)
  n <- length(T); N <- sum(T)
  X <- matrix(rnorm(N * length(psi)), N)
  off <- rnorm(N, sd = off_sd)
  eta <- rep(rnorm(n, 0.5, 0.5), T) + drop(X %*% psi) + off
  y <- qnorm(runif(N, pnorm(0, eta, sigma), 1), eta, sigma)
  list(X = X, y = y, T = as.integer(T), off = off, N = N, n = n)
}

## Plain-R PL and MPL: each root by uniroot on the log-scale score.
treg_ref <- function(X, y, T, theta, off = 0) {
  p <- ncol(X); s <- exp(theta[p + 1])
  eta0 <- drop(X %*% theta[seq_len(p)]) + off
  lam <- function(z) exp(dnorm(z, log = TRUE) - pnorm(z, log.p = TRUE))
  o <- c(0, cumsum(T)); pl <- mpl <- 0; alpha <- numeric(length(T))
  for (i in seq_along(T)) {
    r <- o[i] + seq_len(T[i]); e0 <- eta0[r]; yi <- y[r]
    f <- function(a) sum((yi - a - e0) / s^2 - lam((a + e0) / s) / s)
    a <- uniroot(f, mean(yi - e0) + c(-50, 50), tol = 1e-13)$root
    z <- (a + e0) / s
    L <- sum(-0.5 * log(2 * pi) - log(s) - ((yi - a - e0) / s)^2 / 2 -
             pnorm(z, log.p = TRUE))
    K <- sum(1 - lam(z) * z - lam(z)^2)
    pl <- pl + L; mpl <- mpl + L + log(s) + 0.5 * log(K); alpha[i] <- a
  }
  list(PL = pl, MPL = mpl, alpha = alpha)
}

fd_grad <- function(f, th, h = 1e-5)
  sapply(seq_along(th), function(k) {
    e <- replace(numeric(length(th)), k, h)
    (f(th + e) - f(th - e)) / (2 * h)
  })

test_that("gradient, Hessian, scores and effect derivatives are exact", {
  d <- treg_panel(c(3L, 5L, 1L, 4L, 6L, 2L, 7L))
  cp <- core_panel(d$X, d$y, d$T, offset = d$off)
  th <- c(0.8, -0.3, log(1.2))
  for (crit in c("PL", "MPL")) {
    r <- core_treg_eval(cp, th, crit, deriv = 2L, scores = TRUE, dalpha = TRUE)
    val <- function(t) core_treg_eval(cp, t, crit, deriv = 0L)$value
    grd <- function(t) core_treg_eval(cp, t, crit)$gradient
    expect_equal(r$gradient, fd_grad(val, th), tolerance = 1e-7, info = crit)
    H <- fd_grad(grd, th)
    expect_equal(r$hessian, (H + t(H)) / 2, tolerance = 1e-6, info = crit)
    expect_true(isSymmetric(r$hessian))
    expect_equal(colSums(r$scores), r$gradient, tolerance = 1e-12, info = crit)
    al <- function(t) core_treg_eval(cp, t, crit, deriv = 0L)$alpha
    expect_equal(r$dalpha, fd_grad(al, th), tolerance = 1e-7, info = crit)
    expect_identical(r$status, rep(0L, 7))
  }
  ## deriv = 0 and 1 leave out what was not asked for
  r0 <- core_treg_eval(cp, th, "MPL", deriv = 0L)
  expect_null(r0$gradient); expect_null(r0$hessian); expect_null(r0$scores)
  expect_equal(r0$value, core_treg_eval(cp, th, "MPL", deriv = 2L)$value)
})

test_that("values equal the .C routines and a plain-R profile", {
  d <- treg_panel(c(4L, 2L, 6L, 1L, 5L), seed = 7)
  th <- c(0.9, -0.6, log(0.8))
  ## the .C routines return minus the criteria without the constant; the
  ## offset enters them as a covariate with coefficient 1
  X1 <- cbind(d$X, d$off)
  C_pl <- trunc_reg_PL(rep(0, d$n), 0.8, c(th[1:2], 1), X1, d$y, d$T, tol = 1e-13)
  C_mpl <- trunc_reg_MPL(rep(0, d$n), 0.8, c(th[1:2], 1), X1, d$y, d$T, tol = 1e-13)
  const <- -d$N / 2 * log(2 * pi)
  cp <- core_panel(d$X, d$y, d$T, offset = d$off)
  pl <- core_treg_eval(cp, th, "PL", deriv = 0L)
  mpl <- core_treg_eval(cp, th, "MPL", deriv = 0L)
  expect_equal(pl$value, -C_pl + const, tolerance = 1e-10)
  expect_equal(mpl$value, -C_mpl + const, tolerance = 1e-10)
  ref <- treg_ref(d$X, d$y, d$T, th, d$off)
  expect_equal(pl$value, ref$PL, tolerance = 1e-10)
  expect_equal(mpl$value, ref$MPL, tolerance = 1e-10)
  expect_equal(pl$alpha, ref$alpha, tolerance = 1e-9)
  ## through the common entry point
  expect_identical(core_eval(cp, th, model = "truncreg", criterion = "MPL",
                             deriv = 0L)$value, mpl$value)
})

test_that("rescaling the response and shifting a covariate", {
  d <- treg_panel(c(3L, 6L, 2L, 5L), seed = 3)
  th <- c(0.7, -0.4, log(1.1))
  base <- lapply(c(PL = "PL", MPL = "MPL"), function(crit)
    core_treg_eval(core_panel(d$X, d$y, d$T, offset = d$off), th, crit,
                   dalpha = TRUE))
  ## y -> c y (offset too): r_t and z_t are unchanged at (c psi, log c sigma),
  ## each l_t loses log c, tau gains log c, K_i is unchanged; so
  ## PL - N log c and MPL - (N - n) log c, and alpha scales by c
  cc <- 1e4
  cpc <- core_panel(d$X, cc * d$y, d$T, offset = cc * d$off)
  thc <- c(cc * th[1:2], th[3] + log(cc))
  drop <- c(PL = d$N, MPL = d$N - d$n)
  for (crit in names(base)) {
    r <- core_treg_eval(cpc, thc, crit)
    expect_equal(r$value, base[[crit]]$value - drop[[crit]] * log(cc),
                 tolerance = 1e-12, info = crit)
    expect_equal(r$alpha, cc * base[[crit]]$alpha, tolerance = 1e-10, info = crit)
    ## d/dpsi scales by 1/c, d/dtau is unchanged
    expect_equal(r$gradient, base[[crit]]$gradient * c(1 / cc, 1 / cc, 1),
                 tolerance = 1e-8, info = crit)
  }
  ## x_1 + 10: the effects absorb -10 psi_1, nothing else moves
  Xs <- d$X; Xs[, 1] <- Xs[, 1] + 10
  cps <- core_panel(Xs, d$y, d$T, offset = d$off)
  for (crit in names(base)) {
    r <- core_treg_eval(cps, th, crit, dalpha = TRUE)
    expect_equal(r$value, base[[crit]]$value, tolerance = 1e-12, info = crit)
    expect_equal(r$alpha, base[[crit]]$alpha - 10 * th[1], tolerance = 1e-12)
    ## d alpha / d psi_1 moves by -10, so the total gradient is unchanged
    expect_equal(r$gradient, base[[crit]]$gradient, tolerance = 1e-8, info = crit)
  }
})

test_that("results do not depend on the thread count", {
  d <- treg_panel(rep(c(2L, 5L, 8L, 3L), 60), seed = 5)   # 240 units
  cp <- core_panel(d$X, d$y, d$T, offset = d$off)
  th <- c(0.9, -0.4, log(1.3))
  for (crit in c("PL", "MPL")) {
    r1 <- core_treg_eval(cp, th, crit, deriv = 2L, scores = TRUE, dalpha = TRUE)
    for (k in c(2L, 3L, 8L))
      expect_identical(core_treg_eval(cp, th, crit, deriv = 2L, scores = TRUE,
                                      dalpha = TRUE, nthreads = k), r1,
                       info = paste(crit, k))
  }
})

test_that("an observation far in the lower tail stays finite", {
  ## y = 0.05 at eta = -38 (sigma 1): Phi(z) is about 3e-316, lambda about 38
  X <- matrix(c(0.1, -0.3, 0.2, -40), 4)
  y <- c(1.2, 0.4, 2.1, 0.05)
  th <- c(1, 0)
  cp <- core_panel(X, y, 4L)
  a <- core_treg_eval(cp, th, "PL", deriv = 0L)$alpha
  expect_equal(a + X[4] * th[1], -38, tolerance = 0.05)
  ref <- treg_ref(X, y, 4L, th)
  for (crit in c("PL", "MPL")) {
    r <- core_treg_eval(cp, th, crit, deriv = 2L)
    expect_true(all(is.finite(c(r$value, r$gradient, r$hessian))), info = crit)
    expect_equal(r$value, ref[[crit]], tolerance = 1e-9, info = crit)
    val <- function(t) core_treg_eval(cp, t, crit, deriv = 0L)$value
    expect_equal(r$gradient, fd_grad(val, th), tolerance = 1e-6, info = crit)
  }
})

test_that("weights are replicates in the PL and refused by the MPL", {
  d <- treg_panel(c(3L, 4L, 2L), seed = 9)
  w <- c(1, 2, 1, 3, 1, 1, 2, 1, 2)
  th <- c(0.5, -0.2, log(0.9))
  r <- core_treg_eval(core_panel(d$X, d$y, d$T, offset = d$off, weights = w),
                      th, "PL", deriv = 2L)
  ## the same panel with every row repeated w times, kept inside its unit
  rows <- rep(seq_len(d$N), w)
  Tw <- as.integer(tapply(w, rep(seq_along(d$T), d$T), sum))
  rr <- core_treg_eval(core_panel(d$X[rows, ], d$y[rows], Tw, offset = d$off[rows]),
                       th, "PL", deriv = 2L)
  expect_equal(r$value, rr$value, tolerance = 1e-12)
  expect_equal(r$gradient, rr$gradient, tolerance = 1e-10)
  expect_equal(r$hessian, rr$hessian, tolerance = 1e-10)
  expect_equal(r$alpha, rr$alpha, tolerance = 1e-12)
  cpw <- core_panel(d$X, d$y, d$T, weights = w)
  expect_error(core_treg_eval(cpw, th, "MPL"), class = "brevanto_input_error")
})

test_that("refusals name the argument, and the iteration limit is reported", {
  d <- treg_panel(c(3L, 4L), seed = 2)
  cp <- core_panel(d$X, d$y, d$T)
  th <- c(0.5, -0.2, 0)
  cases <- list(
    list(list(cp, th[1:2]), "theta"),
    list(list(cp, c(th[1:2], NA)), "theta"),
    list(list(unclass(cp), th), "cp"),
    list(list(core_panel(d$X, replace(d$y, 2, -1), d$T), th), "cp"),
    list(list(cp, th, deriv = 3L), "deriv"),
    list(list(cp, th, deriv = 0L, scores = TRUE), "scores"),
    list(list(cp, th, nthreads = 0L), "nthreads"),
    list(list(cp, th, tol = 0), "tol"),
    list(list(cp, th, maxit = 0L), "maxit"),
    list(list(cp, th, criterion = "ML"), "criterion"))
  for (k in seq_along(cases)) {
    e <- tryCatch(do.call(core_treg_eval, cases[[k]][[1]]), error = identity)
    expect_s3_class(e, "brevanto_input_error")
    expect_identical(e$arg, cases[[k]][[2]], info = k)
  }
  expect_true(any(core_treg_eval(cp, c(5, -5, -3), maxit = 1L)$status == 1L))
})

test_that("rescaling y and the covariates rescales the fit, to rounding", {
  ## the unit solves measure their steps in units of sigma and the lower
  ## tail keeps lambda and z + lambda to a few ulps, so a fit in other
  ## units is the same fit; units whose responses are small against sigma
  ## sit far in the lower tail at the start
  d <- sim_panel_df(300, 4, model = "truncreg", psi = 1, seed = 6)
  fit <- function(s) {
    ds <- transform(d, y = y * s, x1 = x1 * s)
    f <- withCallingHandlers(suppressMessages(
      fepanel(y ~ x1 | id, ds, model = "truncreg", method = "MPL")),
      warning = function(w) stop(conditionMessage(w)))
    coef(f) / c(1, s)
  }
  base <- fit(1)
  for (s in c(1e-6, 1e-3, 1e4, 1e8))
    expect_equal(fit(s), base, tolerance = 1e-12, label = paste("scale", s))
})
