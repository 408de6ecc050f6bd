## The .C entry points by argument family, and arrays sized exactly as
## each routine reads them: shared by the fuzz and the refusal tests.

## Argument lists in .C order, by family; `dynamic` routines read p - 1
## columns of X and need p >= 1.
fuzz_families <- list(
  alpha = list(dynamic = FALSE, maxit = TRUE,
               args = c("alpha_start", "psi", "X", "p", "y", "N", "T", "n",
                        "Tmax", "tol", "maxit", "alpha_out")),
  stat_logit = list(dynamic = FALSE, maxit = FALSE,
                    args = c("psi", "p", "X", "N", "y", "T", "n", "Tmax",
                             "value")),
  stat_probit = list(dynamic = FALSE, maxit = FALSE,
                     args = c("psi", "p", "X", "N", "y", "T", "n", "Tmax",
                              "psi_hat", "alpha_hat", "value")),
  dyn = list(dynamic = TRUE, maxit = FALSE,
             args = c("psi", "p", "X", "N", "y", "y0", "T", "n", "Tmax",
                      "seqs", "nseq", "psi_hat", "alpha_hat", "value")),
  markov = list(dynamic = TRUE, maxit = FALSE,
                args = c("psi", "p", "X", "N", "y", "y0", "T", "n", "Tmax",
                         "psi_hat", "alpha_hat", "value")),
  simu = list(dynamic = TRUE, maxit = FALSE,
              args = c("psi", "p", "X", "N", "y", "y0", "T", "n", "Tmax",
                       "nsim", "psi_hat", "alpha_hat", "value")),
  PL = list(dynamic = FALSE, maxit = TRUE,
            args = c("alpha_start", "psi", "X", "p", "y", "N", "T", "n",
                     "Tmax", "tol", "maxit", "alpha_out", "value",
                     "gradient")),
  treg_alpha = list(dynamic = FALSE, maxit = TRUE, treg = TRUE,
                    args = c("alpha_start", "sigma", "psi", "X", "p", "y",
                             "N", "T", "n", "Tmax", "tol", "maxit",
                             "alpha_out")),
  treg = list(dynamic = FALSE, maxit = TRUE, treg = TRUE,
              args = c("alpha_start", "sigma", "psi", "X", "p", "y", "N",
                       "T", "n", "Tmax", "tol", "maxit", "value")))

fuzz_routines <- c(
  dyn_logit_alpha = "alpha", dyn_probit_alpha = "alpha",
  stat_logit_MPL = "stat_logit", stat_probit_MPL = "stat_probit",
  dyn_logit_MPL = "dyn", dyn_probit_MPL = "dyn",
  dyn_logit_MPL_markov = "markov", dyn_probit_MPL_markov = "markov",
  dyn_logit_MPL_simu = "simu", dyn_probit_MPL_simu = "simu",
  logit_PL = "PL", probit_PL = "PL",
  alpha_null_treg = "treg_alpha", trunc_reg_PL = "treg",
  trunc_reg_MPL = "treg")

fuzz_specials <- c(NaN, NA, Inf, -Inf, 1e308, -1e308, .Machine$double.xmax,
                   1e-308, -1e-310, 4.9e-324, 0, -0, 1e15, -1e15)

## `len` doubles from `base`, a share `rate` of them replaced by specials.
fuzz_dbl <- function(len, rate, base = function(m) rnorm(m, sd = 2)) {
  x <- base(len)
  hit <- runif(len) < rate
  x[hit] <- sample(fuzz_specials, sum(hit), replace = TRUE)
  x
}
fuzz_01 <- function(m) as.double(rbinom(m, 1, 0.5))
pick <- function(x) x[sample.int(length(x), 1L)]

## Sizes that count elements: NA (INT_MIN through .C) and negatives give
## empty arrays.
len0 <- function(v) if (is.na(v) || v < 0) 0L else as.integer(v)

## Every array the routine reads or writes, sized exactly as it reads it.
fuzz_arrays <- function(s, fam) {
  rate <- pick(c(0, 0, 0.02, 0.1, 0.5))
  nu <- len0(s$n)
  np <- len0(s$p)
  rows <- len0(s$N)
  k <- if (fam$dynamic) max(np - 1L, 0L) else np
  maxT <- max(c(0L, s$T), na.rm = TRUE)
  y <- if (isTRUE(fam$treg))
    fuzz_dbl(rows, rate, function(m) abs(rnorm(m, 1, 2)))
  else fuzz_dbl(rows, rate, fuzz_01)
  list(alpha_start = fuzz_dbl(nu, rate),
       sigma = pick(c(1, 1, 0.5, 3, 0, -1, NaN, Inf, 1e-300, 1e300)),
       psi = fuzz_dbl(np, rate), X = fuzz_dbl(rows * k, rate),
       p = as.integer(s$p), y = y, N = as.integer(s$N),
       y0 = fuzz_dbl(nu, rate / 2, fuzz_01),
       T = as.integer(s$T), n = as.integer(s$n), Tmax = as.integer(s$Tmax),
       seqs = fuzz_dbl(len0(s$nseq) * maxT, rate / 4, fuzz_01),
       nseq = as.integer(s$nseq), nsim = as.integer(s$nsim),
       tol = as.double(s$tol), maxit = as.integer(s$maxit),
       psi_hat = fuzz_dbl(np, rate), alpha_hat = fuzz_dbl(nu, rate),
       alpha_out = double(nu),
       value = fuzz_dbl(1L, rate), gradient = double(np))[fam$args]
}


## The unit solver of the .C interface written out plainly in R, from its
## definition and not from the C code: Newton steps h = (1 / j) f on the
## score f with a backtracking line search on the merit f^2 / 2 (halving
## limit 101, sufficient decrease 1e-4), stopping when |f| < tol, when the
## relative change is below tol, or at the maxit-th iteration.  Sums run in
## the order of the observations, as the C loops add them (R's sum() would
## accumulate in long double), so converged and maxit ends agree with the
## native solver to the bit.  Returns the estimate, which test stopped the
## iteration ("score", "step" or "maxit") and how many line searches
## reached the halving limit.
plain_sum <- function(v) {
  s <- 0
  for (e in v) s <- s + e
  s
}
plain_eta <- function(a, psi, X) {
  eta <- rep(a, nrow(X))
  for (j in seq_along(psi)) eta <- eta + X[, j] * psi[j]
  eta
}
## Score and information of one unit slice: link "logit", "probit" or
## "treg" (scale sigma); probabilities clamped by eps() as in the routines.
plain_unit <- function(link, psi, X, y, sigma = 1) {
  X <- as.matrix(X)
  parts <- function(a) {
    eta <- plain_eta(a, psi, X)
    z <- if (link == "treg") eta / sigma else eta
    F <- if (link == "logit") plogis else pnorm
    list(eta = eta, z = z, P = clampR(F(z)), d = dnorm(z))
  }
  switch(link,
    logit = list(
      score = function(a) plain_sum(y - parts(a)$P),
      info = function(a) with(parts(a), plain_sum((1 - P) * P))),
    probit = list(
      score = function(a) with(parts(a), plain_sum(((y - P) * d) / ((1 - P) * P))),
      info = function(a) with(parts(a), {
        r <- y - P
        -plain_sum(((P - P * P) * (-d * (eta * r + d)) -
                    (r * d) * ((1 - (P + P)) * d)) /
                   ((1 - P) * P * P * (1 - P)))
      })),
    treg = list(
      score = function(a) with(parts(a),
        plain_sum((y - eta) / (sigma * sigma) - (d / sigma) / P)),
      info = function(a) with(parts(a),
        plain_sum((1 - (d / (P * P)) * (P * z + d)) / (sigma * sigma)))))
}
plain_newton <- function(unit, start, tol, maxit) {
  merit <- function(f) (f * f) * 0.5
  x <- start
  m_old <- merit(unit$score(x))
  iter <- 0L
  failed <- 0L
  repeat {
    j <- unit$info(x)
    f <- unit$score(x)
    h <- (1 / j) * f
    s <- -2 * m_old
    x_new <- x + h
    f_new <- unit$score(x_new)
    m_new <- merit(f_new)
    left <- 101L
    ## a NaN merit ends the line search (isTRUE), as a false comparison
    while (isTRUE(m_new > s * 1e-4 + m_old)) {
      h <- 0.5 * h
      s <- 0.5 * s
      x_new <- x + h
      f_new <- unit$score(x_new)
      m_new <- merit(f_new)
      left <- left - 1L
      if (left == 0L) {
        failed <- failed + 1L
        break
      }
    }
    stop <- if (isTRUE(abs(f_new) < tol)) "score"
            else if (isTRUE(abs(x - x_new) / (abs(x_new) + 1) < tol)) "step"
            else if ((iter <- iter + 1L) == maxit) "maxit"
    if (!is.null(stop))
      return(list(alpha = x_new, stop = stop, failed = failed))
    x <- x_new
    m_old <- m_new
  }
}
