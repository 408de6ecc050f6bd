## The criteria written as an R user would write them without the package:
## vectorised R with a Newton search for each unit's effect in R.
##
## Two styles, both following the package's algorithm (Newton on the
## alpha-score, backtracking on half the squared score, the same stopping
## tests), so that the values can be compared:
##   "vectorised": every unit at once; each unit keeps its own step, line
##     search and stopping state, and a pass evaluates all observations with
##     vectorised arithmetic, the unit sums taken by rowsum();
##   "unit loop": a for loop over the units, each unit solved by a scalar
##     Newton whose passes are vectorised over the unit's observations.
## rowsum() adds in row order in double precision, which is the order the
## native code adds in, so the vectorised style reproduces the native
## numbers to the last bit when the per-observation arithmetic is written
## with the same grouping; sum() accumulates in long double, so the unit
## loop agrees to rounding only.
##
## The vectorised solver also reports each unit's iterations and halvings:
## bench/calls.R counts the trial points of the search from them.

clamp_r <- function(P, e) {
  m <- P
  m[e > P] <- e
  m[(1 - e) < m] <- 1 - e
  m
}

## eta = alpha + X[, 1] psi_1 + .. , added left to right as the native code
lin_r <- function(a, X, psi) {
  eta <- a
  for (j in seq_along(psi)) eta <- eta + X[, j] * psi[j]
  eta
}

## Per-observation score and information terms of each model, grouped as
## in the native code (see src/abi/binary/*.cpp, src/abi/treg/treg.cpp).
obs_terms <- function(model, eta, y, e, sigma = 1) {
  switch(model,
    logit = {
      P <- clamp_r(plogis(eta), e)
      list(s = y - P, j = (1 - P) * P)
    },
    probit = {
      P <- clamp_r(pnorm(eta), e)
      d <- dnorm(eta)
      r <- y - P
      u <- ((P - P * P) * (-d * (eta * r + d)) - (r * d) * ((1 - (P + P)) * d)) /
        ((1 - P) * P * P * (1 - P))
      list(s = ((y - P) * d) / ((1 - P) * P), j = -u)
    },
    treg = {
      s2 <- sigma * sigma
      z <- eta / sigma
      P <- clamp_r(pnorm(z), e)
      d <- dnorm(z)
      list(s = (y - eta) / s2 - (d / sigma) / P,
           j = (1 - (d / (P * P)) * (P * z + d)) / s2)
    })
}

usum <- function(v, unit) drop(rowsum(v, unit, reorder = FALSE))

## Newton for every unit at once.  eval(x) returns the unit scores f and
## informations j at the unit values x (one pass over all observations).
newton_all <- function(start, tol, maxit, eval) {
  n <- length(start)
  x <- start
  e <- eval(x); f <- e$f; j <- e$j
  merit <- (f * f) * 0.5
  iters <- halvings <- integer(n)
  done <- logical(n)
  out <- rep(NA_real_, n)
  h <- slope <- numeric(n)
  repeat {
    a <- which(!done)
    if (!length(a)) break
    h[a] <- (1 / j[a]) * f[a]
    slope[a] <- -2 * merit[a]
    xn <- x
    xn[a] <- x[a] + h[a]
    e <- eval(xn); fn <- e$f; jn <- e$j
    mn <- (fn * fn) * 0.5
    left <- rep(101L, n)
    bad <- a[which(mn[a] > slope[a] * 1e-4 + merit[a])]
    while (length(bad)) {
      h[bad] <- 0.5 * h[bad]
      slope[bad] <- 0.5 * slope[bad]
      xn[bad] <- x[bad] + h[bad]
      e <- eval(xn)
      fn[bad] <- e$f[bad]; jn[bad] <- e$j[bad]
      mn[bad] <- (fn[bad] * fn[bad]) * 0.5
      halvings[bad] <- halvings[bad] + 1L
      left[bad] <- left[bad] - 1L
      bad <- bad[which(left[bad] > 0L &
                       mn[bad] > slope[bad] * 1e-4 + merit[bad])]
    }
    iters[a] <- iters[a] + 1L
    stop <- a[which(abs(fn[a]) < tol |
                    abs(x[a] - xn[a]) / (abs(xn[a]) + 1) < tol |
                    iters[a] == maxit)]
    out[stop] <- xn[stop]
    done[stop] <- TRUE
    go <- setdiff(a, stop)
    x[go] <- xn[go]; f[go] <- fn[go]; j[go] <- jn[go]; merit[go] <- mn[go]
  }
  list(alpha = out, iters = iters, halvings = halvings)
}

## The same search for one unit, eval1(x) returning c(f, j).
newton_one <- function(start, tol, maxit, eval1) {
  x <- start
  e <- eval1(x)
  merit <- (e[1] * e[1]) * 0.5
  for (iter in seq_len(maxit)) {
    h <- (1 / e[2]) * e[1]
    slope <- -2 * merit
    xn <- x + h
    en <- eval1(xn); mn <- (en[1] * en[1]) * 0.5
    left <- 101L
    while (isTRUE(mn > slope * 1e-4 + merit)) {
      h <- 0.5 * h; slope <- 0.5 * slope
      xn <- x + h
      en <- eval1(xn); mn <- (en[1] * en[1]) * 0.5
      left <- left - 1L
      if (left == 0L) break
    }
    if (isTRUE(abs(en[1]) < tol) ||
        isTRUE(abs(x - xn) / (abs(xn) + 1) < tol)) return(xn)
    x <- xn; e <- en; merit <- mn
  }
  xn
}

## Roots of the case's search (see bench/cases.R: sv = case$solver).
roots_r <- function(sv, e = brevanto::eps()) {
  newton_all(sv$start, sv$tol, sv$maxit, function(a) {
    o <- obs_terms(sv$model, lin_r(a[sv$unit], sv$Z, sv$psi), sv$y, e,
                   sv$sigma)
    list(f = usum(o$s, sv$unit), j = usum(o$j, sv$unit))
  })
}

fold_add <- function(c) Reduce(`+`, c, 0)        # value = c_i + value, in order

## ---- criteria, vectorised ------------------------------------------------

r_stat_logit_MPL <- function(psi, X, y, unit, tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  sv <- list(model = "logit", Z = X, y = y, unit = unit,
             start = numeric(max(unit)), psi = psi, tol = tol, maxit = maxit)
  a <- roots_r(sv, e)$alpha
  P <- clamp_r(plogis(lin_r(a[unit], X, psi)), e)
  l <- usum(log(P) * y + log(1 - P) * (1 - y), unit)
  J <- usum((1 - P) * P, unit)
  fold_add((0.5 * log(J)) + l)
}

r_stat_probit_MPL <- function(psi, X, y, unit, psi_hat, alpha_hat,
                              tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  sv <- list(model = "probit", Z = X, y = y, unit = unit,
             start = numeric(max(unit)), psi = psi, tol = tol, maxit = maxit)
  a <- roots_r(sv, e)$alpha
  eta <- lin_r(a[unit], X, psi)
  eta_hat <- lin_r(alpha_hat[unit], X, psi_hat)
  o <- obs_terms("probit", eta, y, e)
  P <- clamp_r(pnorm(eta), e)
  d <- dnorm(eta)
  l <- usum(log(P) * y + log(1 - P) * (1 - y), unit)
  J <- usum(o$j, unit)
  K <- usum((dnorm(eta_hat) * d) / ((1 - P) * P), unit)
  fold_add(((0.5 * log(J)) - log(K)) + l)
}

## Profile log-likelihood and its gradient (all columns of X).
r_logit_PL <- function(psi, X, y, unit, tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  sv <- list(model = "logit", Z = X, y = y, unit = unit,
             start = numeric(max(unit)), psi = psi, tol = tol, maxit = maxit)
  a <- roots_r(sv, e)$alpha
  P <- clamp_r(plogis(lin_r(a[unit], X, psi)), e)
  l <- usum(log(P) * y + log(1 - P) * (1 - y), unit)
  one <- rep(1L, length(y))
  list(value = fold_add(l),
       gradient = drop(rowsum(X * (y - P), one, reorder = FALSE)))
}

## Exact dynamic logit MPL: every unit's 2^T candidate sequences at once.
r_dyn_logit_MPL <- function(psi, X, y, y0, T, psi_hat, alpha_hat,
                            tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  n <- length(T); T <- T[1]
  unit <- rep(seq_len(n), each = T)
  lag <- as.vector(rbind(y0, matrix(y, T, n)[-T, , drop = FALSE]))
  Z <- cbind(X, lag)
  sv <- list(model = "logit", Z = Z, y = y, unit = unit, start = numeric(n),
             psi = psi, tol = tol, maxit = maxit)
  a <- roots_r(sv, e)$alpha
  P <- clamp_r(plogis(lin_r(a[unit], Z, psi)), e)
  l <- usum(log(P) * y + log(1 - P) * (1 - y), unit)
  J <- usum((1 - P) * P, unit)
  ## candidates: rows ordered (unit, candidate, t)
  nseq <- 2^T
  H <- matrix(brevanto::binary_sequences(T), T)          # T x nseq
  i_of <- rep(seq_len(n), each = nseq * T)
  t_of <- rep(rep(seq_len(T), nseq), n)
  j_of <- rep(rep(seq_len(nseq), each = T), n)
  h <- H[cbind(t_of, j_of)]
  lagc <- ifelse(t_of == 1, y0[i_of], H[cbind(pmax(t_of - 1, 1), j_of)])
  xr <- (i_of - 1) * T + t_of
  Zc <- cbind(X[xr, , drop = FALSE], lagc)
  eta <- lin_r(a[i_of], Zc, psi)
  eta_hat <- lin_r(alpha_hat[i_of], Zc, psi_hat)
  Ph <- clamp_r(plogis(eta_hat), e)
  g <- (i_of - 1) * nseq + j_of
  w <- exp(usum(log(Ph) * h + log(1 - Ph) * (1 - h), g))
  U <- usum(h - clamp_r(plogis(eta), e), g)
  Uh <- usum(h - Ph, g)
  S <- usum((U * w) * Uh, rep(seq_len(n), each = nseq))
  fold_add(((0.5 * log(J) - log(S)) + l))
}

## Negative modified profile log-likelihood of the truncated regression.
r_trunc_reg_MPL <- function(psi, sigma, X, y, unit, tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  sv <- list(model = "treg", Z = X, y = y, unit = unit,
             start = numeric(max(unit)), psi = psi, tol = tol, maxit = maxit,
             sigma = sigma)
  a <- roots_r(sv, e)$alpha
  eta <- lin_r(a[unit], X, psi)
  z <- eta / sigma
  r <- (y - eta) / sigma
  logP <- pnorm(z, log.p = TRUE)
  lambda <- exp(dnorm(z, log = TRUE) - logP)
  K <- usum((1 - lambda * lambda) - lambda * z, unit)
  L <- usum((-log(sigma) - (r * r) / 2) - logP, unit)
  Reduce(function(v, c) v - c, (L + log(sigma)) + 0.5 * log(K), 0)
}

## ---- criteria, one unit at a time ------------------------------------------

## Split the rows by unit once; the loop versions take this list.
unit_rows <- function(unit) split(seq_along(unit), unit)

loop_unit <- function(rows, contrib) {
  v <- 0
  for (i in seq_along(rows)) v <- v + contrib(i, rows[[i]])
  v
}

l_stat_logit_MPL <- function(psi, X, y, rows, tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  loop_unit(rows, function(i, r) {
    Xi <- X[r, , drop = FALSE]; yi <- y[r]
    xb <- drop(Xi %*% psi)
    a <- newton_one(0, tol, maxit, function(a) {
      P <- clamp_r(plogis(a + xb), e)
      c(sum(yi - P), sum((1 - P) * P))
    })
    P <- clamp_r(plogis(a + xb), e)
    sum(yi * log(P) + (1 - yi) * log(1 - P)) + 0.5 * log(sum((1 - P) * P))
  })
}

l_stat_probit_MPL <- function(psi, X, y, rows, psi_hat, alpha_hat,
                              tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  loop_unit(rows, function(i, r) {
    Xi <- X[r, , drop = FALSE]; yi <- y[r]
    xb <- drop(Xi %*% psi)
    a <- newton_one(0, tol, maxit, function(a) {
      o <- obs_terms("probit", a + xb, yi, e)
      c(sum(o$s), sum(o$j))
    })
    eta <- a + xb
    o <- obs_terms("probit", eta, yi, e)
    P <- clamp_r(pnorm(eta), e)
    eta_hat <- alpha_hat[i] + drop(Xi %*% psi_hat)
    sum(yi * log(P) + (1 - yi) * log(1 - P)) + 0.5 * log(sum(o$j)) -
      log(sum(dnorm(eta_hat) * dnorm(eta) / ((1 - P) * P)))
  })
}

l_logit_PL <- function(psi, X, y, rows, tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  g <- numeric(length(psi))
  v <- loop_unit(rows, function(i, r) {
    Xi <- X[r, , drop = FALSE]; yi <- y[r]
    xb <- drop(Xi %*% psi)
    a <- newton_one(0, tol, maxit, function(a) {
      P <- clamp_r(plogis(a + xb), e)
      c(sum(yi - P), sum((1 - P) * P))
    })
    P <- clamp_r(plogis(a + xb), e)
    g <<- g + drop(crossprod(Xi, yi - P))
    sum(yi * log(P) + (1 - yi) * log(1 - P))
  })
  list(value = v, gradient = g)
}

l_dyn_logit_MPL <- function(psi, X, y, y0, T, psi_hat, alpha_hat,
                            tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  n <- length(T); T <- T[1]; p <- length(psi)
  H <- matrix(brevanto::binary_sequences(T), T)          # T x 2^T
  rows <- split(seq_along(y), rep(seq_len(n), each = T))
  loop_unit(rows, function(i, r) {
    Xi <- X[r, , drop = FALSE]; yi <- y[r]
    xb <- drop(Xi %*% psi[-p]); xbh <- drop(Xi %*% psi_hat[-p])
    lag <- c(y0[i], yi[-T])
    a <- newton_one(0, tol, maxit, function(a) {
      P <- clamp_r(plogis(a + xb + psi[p] * lag), e)
      c(sum(yi - P), sum((1 - P) * P))
    })
    P <- clamp_r(plogis(a + xb + psi[p] * lag), e)
    l <- sum(yi * log(P) + (1 - yi) * log(1 - P))
    J <- sum((1 - P) * P)
    L <- rbind(y0[i], H[-T, , drop = FALSE])               # candidate lags
    Ph <- clamp_r(plogis(alpha_hat[i] + xbh + psi_hat[p] * L), e)
    Pc <- clamp_r(plogis(a + xb + psi[p] * L), e)
    w <- exp(colSums(H * log(Ph) + (1 - H) * log(1 - Ph)))
    S <- sum(w * colSums(H - Pc) * colSums(H - Ph))
    l + 0.5 * log(J) - log(S)
  })
}

l_trunc_reg_MPL <- function(psi, sigma, X, y, rows, tol = 1e-6, maxit = 100L) {
  e <- brevanto::eps()
  -loop_unit(rows, function(i, r) {
    Xi <- X[r, , drop = FALSE]; yi <- y[r]
    xb <- drop(Xi %*% psi)
    a <- newton_one(0, tol, maxit, function(a) {
      o <- obs_terms("treg", a + xb, yi, e, sigma)
      c(sum(o$s), sum(o$j))
    })
    eta <- a + xb; z <- eta / sigma; res <- (yi - eta) / sigma
    logP <- pnorm(z, log.p = TRUE)
    lambda <- exp(dnorm(z, log = TRUE) - logP)
    sum(-log(sigma) - res^2 / 2 - logP) + log(sigma) +
      0.5 * log(sum(1 - lambda^2 - lambda * z))
  })
}
