## Modified profile log-likelihood of static logit and probit panels.

## Observed probit alpha-information of one unit, in plain R.
probit_infoR <- function(a, psi, X, y) {
  eta <- a + drop(X %*% psi)
  P <- clampR(pnorm(eta))
  d <- dnorm(eta)
  r <- y - P
  sum(d * (eta * r + d) / (P * (1 - P)) + r * d^2 * (1 - 2 * P) / (P * (1 - P))^2)
}

## A small unbalanced panel in which every unit's responses vary.
varying_panel <- function(T, link, seed) {
  d <- sim_binary(T, k = 2, link = link, seed = seed)
  for (i in seq_along(T)) {
    r <- unit_rows(T, i)
    if (length(r) > 1 && length(unique(d$y[r])) == 1) d$y[r[1]] <- 1 - d$y[r[1]]
  }
  d
}

test_that("logit: the sum of l_i + 0.5 log J_i at each unit's root", {
  T <- c(2L, 5L, 3L, 7L, 4L)
  d <- varying_panel(T, "logit", seed = 21)
  ## a last unit of ones has no finite root; the solver's finite iterate is
  ## used as it stands
  Tall <- c(T, 3L)
  Xall <- rbind(d$X, matrix(c(0.2, -1, 0.4, 0.3, 0.1, -0.5), 3))
  yall <- c(d$y, 1, 1, 1)
  for (psi in list(c(0, 0), c(0.5, -0.3), c(-1.2, 2))) {
    ## against an independent root: the solver may stop at |score| < 1e-6,
    ## an error in alpha of order 1e-6 / J_i; l_i is stationary there but
    ## log J_i is not, so the sums agree to about 1e-7
    ref <- 0
    for (i in seq_along(T)) {
      r <- unit_rows(T, i)
      Xi <- d$X[r, , drop = FALSE]
      a <- uniroot(function(a) unit_score(a, psi, Xi, d$y[r], "logit"),
                   c(-30, 30), tol = 1e-13)$root
      P <- clampR(plogis(a + drop(Xi %*% psi)))
      ref <- ref + unit_loglik(a, psi, Xi, d$y[r], "logit") + 0.5 * log(sum(P * (1 - P)))
    }
    expect_equal(stat_logit_MPL(psi, d$X, d$y, T), ref, tolerance = 1e-7,
                 info = toString(psi))
    ## at the solver's own root (same start, tolerance and limit) the sums
    ## agree to rounding, the unit without a root included
    a <- dyn_logit_alpha(rep(0, length(Tall)), psi, Xall, yall, Tall,
                         tol = 1e-6, maxit = 100L)
    ref <- 0
    for (i in seq_along(Tall)) {
      r <- unit_rows(Tall, i)
      Xi <- Xall[r, , drop = FALSE]
      P <- clampR(plogis(a[i] + drop(Xi %*% psi)))
      ref <- ref + unit_loglik(a[i], psi, Xi, yall[r], "logit") + 0.5 * log(sum(P * (1 - P)))
    }
    expect_equal(stat_logit_MPL(psi, Xall, yall, Tall), ref, tolerance = 1e-13,
                 info = toString(psi))
  }
})

test_that("probit: K_i is the expected score product over all 2^T_i sequences", {
  T <- c(1L, 3L, 5L, 6L, 2L, 4L)
  d <- varying_panel(T, "probit", seed = 8)
  d$y[unit_rows(T, 1)] <- 1
  psi <- c(0.8, -0.1)
  psi_hat <- c(0.45, -0.35)
  alpha_hat <- c(-0.6, 0.3, 0.1, -0.2, 0.9, 0)
  a <- dyn_probit_alpha(rep(0, length(T)), psi, d$X, d$y, T, tol = 1e-6,
                        maxit = 100L)
  v <- numeric(length(T))
  for (i in seq_along(T)) {
    r <- unit_rows(T, i)
    Xi <- d$X[r, , drop = FALSE]
    v[i] <- stat_probit_MPL(psi, Xi, d$y[r], T[i], psi_hat, alpha_hat[i])
    ## K_i recovered from the unit's value, with l_i and J_i from R at the
    ## same root
    K <- exp(unit_loglik(a[i], psi, Xi, d$y[r], "probit") +
             0.5 * log(probit_infoR(a[i], psi, Xi, d$y[r])) - v[i])
    ## brute force: the responses enter only through the root a[i]
    H <- as.matrix(expand.grid(rep(list(0:1), T[i])))
    Phat <- clampR(pnorm(alpha_hat[i] + drop(Xi %*% psi_hat)))
    Kb <- 0
    for (m in seq_len(nrow(H))) {
      h <- H[m, ]
      Kb <- Kb + prod(ifelse(h == 1, Phat, 1 - Phat)) *
        unit_score(a[i], psi, Xi, h, "probit") *
        unit_score(alpha_hat[i], psi_hat, Xi, h, "probit")
    }
    ## unit 1 (one success, no finite root) stops where P is near 1, and the
    ## R form of J_1 loses digits to cancellation there
    expect_equal(K, Kb, tolerance = if (i == 1) 1e-8 else 1e-12,
                 info = paste("unit", i))
  }
  ## the panel is the sum of its units, each with its own alpha_hat
  expect_equal(stat_probit_MPL(psi, d$X, d$y, T, psi_hat, alpha_hat), sum(v),
               tolerance = 1e-13)
})

test_that("no units, empty units and no covariates", {
  ## n = 0: value is reset to 0 whatever the caller passed
  out <- .C(C_stat_logit_MPL, 0, 1L, 0, 1L, 0, integer(0), 0L, 0L,
            value = 7, NAOK = TRUE)$value
  expect_equal(out, 0)
  out <- .C(C_stat_probit_MPL, 0, 1L, 0, 1L, 0, integer(0), 0L, 0L, 0,
            double(0), value = 7, NAOK = TRUE)$value
  expect_equal(out, 0)

  ## a unit with T_i = 0 adds 0.5 log 0 (and - log 0 for probit)
  d <- varying_panel(c(3L, 2L), "probit", seed = 4)
  T0 <- c(3L, 0L, 2L)
  expect_equal(stat_logit_MPL(d$psi, d$X, d$y, T0), -Inf)
  expect_true(is.nan(stat_probit_MPL(d$psi, d$X, d$y, T0, d$psi, c(0, 0, 0))))

  ## p = 0: eta = alpha; NaN in psi, X and psi_hat would show if read.
  ## For the logit link the root is logit(ybar), so each unit adds
  ## T (ybar log ybar + (1 - ybar) log(1 - ybar)) + 0.5 log(T ybar (1 - ybar)).
  T <- c(4L, 2L, 5L)
  y <- c(1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1)
  ybar <- tapply(y, rep(1:3, T), mean)
  closed <- sum(T * (ybar * log(ybar) + (1 - ybar) * log(1 - ybar)) +
                0.5 * log(T * ybar * (1 - ybar)))
  N <- length(y)
  v <- .C(C_stat_logit_MPL, NaN, 0L, rep(NaN, N), N, y, T, 3L, 5L,
          value = 0, NAOK = TRUE)$value
  expect_equal(v, closed, tolerance = 1e-10)
  expect_equal(stat_logit_MPL(numeric(0), matrix(0, N, 0), y, T), v,
               tolerance = 1e-15)
  alpha_hat <- c(0.2, -0.1, 0.4)
  v <- .C(C_stat_probit_MPL, NaN, 0L, rep(NaN, N), N, y, T, 3L, 5L, NaN,
          alpha_hat, value = 0, NAOK = TRUE)$value
  expect_true(is.finite(v))
  expect_equal(stat_probit_MPL(numeric(0), matrix(0, N, 0), y, T, numeric(0),
                               alpha_hat), v, tolerance = 1e-15)
})

test_that("logit: the modified profile maximiser is less biased than ML", {
  ## Static logit, T = 4: maximum likelihood with one effect per unit
  ## overstates the slope; the modified criterion should land nearer.
  set.seed(20240611)
  n <- 400L; T <- rep(4L, n); b0 <- 1
  x <- matrix(rnorm(n * 4), ncol = 1)
  alpha <- rep(rnorm(n), T)
  y <- as.double(runif(n * 4) < plogis(alpha + b0 * x[, 1]))
  keep <- rep(tapply(y, rep(seq_len(n), T), function(v) length(unique(v)) > 1), T)
  x <- x[keep, , drop = FALSE]; y <- y[keep]; T <- rep(4L, sum(keep) / 4)
  profile <- function(b) {
    a <- dyn_logit_alpha(rep(0, length(T)), b, x, y, T, tol = 1e-10)
    unit_loglik(rep(a, T), b, x, y, "logit")
  }
  b_ml <- optimize(profile, c(0, 4), maximum = TRUE, tol = 1e-6)$maximum
  b_mpl <- optimize(function(b) stat_logit_MPL(b, x, y, T), c(0, 4),
                    maximum = TRUE, tol = 1e-6)$maximum
  expect_lt(abs(b_mpl - b0), abs(b_ml - b0))
  expect_gt(b_ml, b_mpl)
})

test_that("the wrappers check the lengths they pass", {
  X <- matrix(0, 3, 1)
  expect_error(stat_probit_MPL(1, X, c(1, 0, 1), 3L, c(1, 2), 0), "'psi_hat'")
  expect_error(stat_probit_MPL(1, X, c(1, 0, 1), 3L, 1, c(0, 0)), "'alpha_hat'")
  expect_error(stat_logit_MPL(1, matrix(0, 3, 2), c(1, 0, 1), 3L), "'X' has 2")
})
