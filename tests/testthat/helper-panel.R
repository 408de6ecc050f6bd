## Small generators and transparent R references shared by the tests.

## A stacked binary panel: n units with sizes T (recycled), k covariates,
## unit effects alpha; link "logit" or "probit".  Returns the pieces the
## native wrappers take.
sim_binary <- function(T, k = 2, link = "logit", psi = seq(0.5, by = -0.3,
                       length.out = k), seed = 1, alpha = NULL) {
  set.seed(seed)
  n <- length(T)
  N <- sum(T)
  X <- matrix(rnorm(N * k), N, k)
  if (is.null(alpha)) alpha <- rnorm(n, sd = 0.5)
  eta <- rep(alpha, T) + drop(X %*% psi)
  F <- if (link == "logit") plogis else pnorm
  y <- as.double(runif(N) < F(eta))
  list(X = X, y = y, T = as.integer(T), psi = psi, alpha = alpha)
}

## Rows of unit i in the stacked layout.
unit_rows <- function(T, i) {
  o <- c(0, cumsum(T))
  seq_len(T[i]) + o[i]
}

## Clamped probability, as the native code uses it.
clampR <- function(P, e = eps()) pmin(1 - e, pmax(e, P))

## Unit quantities in plain R (for links "logit" and "probit").
unit_loglik <- function(a, psi, X, y, link) {
  F <- if (link == "logit") plogis else pnorm
  P <- clampR(F(a + drop(X %*% psi)))
  sum(y * log(P) + (1 - y) * log(1 - P))
}
unit_score <- function(a, psi, X, y, link) {
  eta <- a + drop(X %*% psi)
  if (link == "logit") return(sum(y - clampR(plogis(eta))))
  P <- clampR(pnorm(eta))
  sum((y - P) * dnorm(eta) / (P * (1 - P)))
}

## A stacked panel of a normal regression truncated from below at zero: n
## units of T observations, k standard-normal covariates, unit effects
## N(0.5, 0.5^2), responses drawn by inversion of the truncated normal.
sim_treg <- function(n, T, psi = 1, sigma = 1, seed = 1) {
  set.seed(seed)
  N <- n * T
  X <- matrix(rnorm(N * length(psi)), N)
  alpha <- rnorm(n, 0.5, 0.5)
  eta <- rep(alpha, each = T) + drop(X %*% psi)
  y <- qnorm(runif(N, pnorm(0, eta, sigma), 1), eta, sigma)
  list(X = X, y = y, T = rep(as.integer(T), n), psi = psi, sigma = sigma,
       alpha = alpha)
}

## A panel as a data frame for fepanel(): unit i has T[i] modelled periods
## (recycled), plus a period 0 that gives y0 when rho (the lag coefficient)
## is set; covariates x1 (and x2 when psi has two entries) are N(0, 1), the
## unit effects are correlated with the unit mean of x1.  model "logit",
## "probit" or "truncreg" (scale sigma).
sim_panel_df <- function(n, T, model = "logit", psi = c(1, -0.5), rho = NULL,
                         sigma = 1, seed = 1) {
  set.seed(seed)
  T <- rep_len(as.integer(T), n)
  first <- if (is.null(rho)) 1L else 0L
  d <- data.frame(id = rep(seq_len(n), T + 1L - first),
                  time = unlist(lapply(T, function(t) first:t)))
  N <- nrow(d)
  X <- matrix(rnorm(N * length(psi)), N)
  alpha <- rnorm(n, sd = 0.5) + 0.5 * tapply(X[, 1], d$id, mean)
  eta <- alpha[d$id] + drop(X %*% psi)
  if (model == "truncreg") {
    d$y <- qnorm(runif(N, pnorm(0, eta, sigma), 1), eta, sigma)
  } else {
    F <- if (model == "logit") plogis else pnorm
    y <- double(N)
    for (r in seq_len(N)) {
      lag <- if (!is.null(rho) && d$time[r] > 0) rho * y[r - 1] else 0
      y[r] <- as.double(runif(1) < F(eta[r] + lag))
    }
    d$y <- y
  }
  for (j in seq_along(psi)) d[[paste0("x", j)]] <- X[, j]
  d
}
