## Exact modified profile likelihood of dynamic binary panels: the sum over
## caller-supplied candidate sequences and the forward recursion over the
## response chain.

ns <- asNamespace("brevanto")
dyn_fun <- function(link, kind = "") get(paste0("dyn_", link, "_MPL", kind), ns)

## A dynamic panel: covariates X (N x k), responses drawn from the chain
## with lag coefficient psi[k + 1], initial responses y0.
sim_dyn <- function(T, k, link, psi, y0, seed, alpha = NULL) {
  set.seed(seed)
  n <- length(T)
  X <- matrix(rnorm(sum(T) * k), sum(T), k)
  if (is.null(alpha)) alpha <- rnorm(n, sd = 0.5)
  F <- if (link == "logit") plogis else pnorm
  y <- numeric(sum(T))
  for (i in seq_len(n)) {
    lag <- y0[i]
    for (r in unit_rows(T, i)) {
      eta <- alpha[i] + sum(X[r, ] * psi[seq_len(k)]) + psi[k + 1] * lag
      y[r] <- lag <- as.double(runif(1) < F(eta))
    }
  }
  list(X = X, y = y, y0 = y0, T = as.integer(T), alpha = alpha)
}

## Design of a unit for the response sequence h: covariates, then the lag
## column (y0, h_0, .., h_(T-2)).
lag_design <- function(Xi, h, y0) cbind(Xi, c(y0, h)[seq_along(h)])

## alpha-information in R.  The probit observed information keeps the
## library's grouping: near P = 1 its P - P^2 loses ~1e-10 relative, and the
## tests below recover S_i from the value, so J must carry the same error.
unit_info <- function(a, psi, Z, y, link) {
  eta <- a + drop(Z %*% psi)
  if (link == "logit") {
    P <- clampR(plogis(eta))
    return(sum(P * (1 - P)))
  }
  P <- clampR(pnorm(eta))
  d <- dnorm(eta)
  r <- y - P
  -sum(((P - P * P) * (-d * (eta * r + d)) - (r * d) * ((1 - (P + P)) * d)) /
         ((1 - P) * P * P * (1 - P)))
}

## Observed-data quantities of one unit: alpha_psi from the package's
## solver (start 0, tol 1e-6, 100 iterations), l and J in R.
unit_obs <- function(link, psi, Xi, yi, y0) {
  Z <- lag_design(Xi, yi, y0)
  solve <- get(paste0("dyn_", link, "_alpha"), ns)
  a <- solve(0, psi, Z, yi, length(yi), tol = 1e-6, maxit = 100L)
  list(a = a, Z = Z, l = unit_loglik(a, psi, Z, yi, link),
       J = unit_info(a, psi, Z, yi, link))
}

## E[U Uhat] over the candidate columns of H, each weighted by the product
## of its transition probabilities under the estimate.
S_enum <- function(link, a, psi, ahat, psi_hat, Xi, y0, H) {
  F <- if (link == "logit") plogis else pnorm
  S <- 0
  for (j in seq_len(ncol(H))) {
    h <- H[, j]
    Z <- lag_design(Xi, h, y0)
    Phat <- clampR(F(ahat + drop(Z %*% psi_hat)))
    w <- prod(ifelse(h == 1, Phat, 1 - Phat))
    S <- S + w * unit_score(a, psi, Z, h, link) *
      unit_score(ahat, psi_hat, Z, h, link)
  }
  S
}

## The panel criterion in R; cand(i, Ti) gives unit i's candidate matrix.
ref_value <- function(link, psi, d, psi_hat, alpha_hat, cand) {
  v <- 0
  for (i in seq_along(d$T)) {
    r <- unit_rows(d$T, i)
    Xi <- d$X[r, , drop = FALSE]
    o <- unit_obs(link, psi, Xi, d$y[r], d$y0[i])
    S <- S_enum(link, o$a, psi, alpha_hat[i], psi_hat, Xi, d$y0[i],
                cand(i, d$T[i]))
    v <- v + o$l + 0.5 * log(o$J) - log(S)
  }
  v
}

## S_i of a one-unit call, recovered from its value with l and J from R.
native_S <- function(link, psi, Xi, yi, y0, psi_hat, ahat, seqs, nseq) {
  v <- dyn_fun(link)(psi, Xi, yi, y0, length(yi), seqs, nseq, psi_hat, ahat)
  o <- unit_obs(link, psi, Xi, yi, y0)
  list(S = exp(o$l + 0.5 * log(o$J) - v), obs = o)
}

full <- function(i, Ti) matrix(binary_sequences(Ti), Ti)

test_that("binary_sequences lists every sequence once, in stacked blocks", {
  for (T in 1:5) {
    H <- matrix(binary_sequences(T), T)
    expect_equal(dim(H), c(T, 2^T))
    expect_true(all(H %in% c(0, 1)))
    ## block j is j in binary, first period most significant
    expect_equal(colSums(H * 2^((T - 1):0)), 0:(2^T - 1))
  }
  expect_identical(binary_sequences(0), numeric(0))
  for (bad in list(-1, 1.5, NA, c(2, 3), "3", Inf, 40))
    expect_error(binary_sequences(bad), "'T'|too many")
})

test_that("one period: S is the closed form of each link", {
  psi <- c(0.4, 0.7)
  psi_hat <- c(-0.3, 1.1)
  Xi <- matrix(0.8, 1, 1)
  for (link in c("logit", "probit")) {
    F <- if (link == "logit") plogis else pnorm
    for (y0 in c(0, 1, 0.4)) for (yi in c(0, 1)) for (ahat in c(-1, 0.6)) {
      r <- native_S(link, psi, Xi, yi, y0, psi_hat, ahat, c(0, 1), 2L)
      z <- c(0.8, y0)
      eta <- r$obs$a + sum(z * psi)
      eta_hat <- ahat + sum(z * psi_hat)
      P <- clampR(F(eta))
      Phat <- clampR(F(eta_hat))
      S <- if (link == "logit") Phat * (1 - Phat) else
        dnorm(eta) * dnorm(eta_hat) / (P * (1 - P))
      expect_equal(r$S, S, tolerance = 1e-12)
    }
  }
})

test_that("full candidate set: S is E[U Uhat] under the estimate", {
  for (link in c("logit", "probit")) for (k in c(0, 2)) {
    psi <- c(0.5, -0.4, 0.9)[c(seq_len(k), 3)]
    psi_hat <- c(0.2, -0.1, 0.4)[c(seq_len(k), 3)]
    d <- sim_dyn(rep(4, 3), k, link, psi_hat, c(0, 1, 0.3), seed = 10 + k)
    alpha_hat <- c(-0.5, 0.2, 0.9)
    for (i in 1:3) {
      r <- unit_rows(d$T, i)
      Xi <- d$X[r, , drop = FALSE]
      nat <- native_S(link, psi, Xi, d$y[r], d$y0[i], psi_hat, alpha_hat[i],
                      binary_sequences(4), 16L)
      S <- S_enum(link, nat$obs$a, psi, alpha_hat[i], psi_hat, Xi, d$y0[i],
                  full(i, 4))
      expect_equal(nat$S, S, tolerance = 1e-12)
    }
  }
})

test_that("candidate blocks: every unit reads from the start of seqs", {
  psi <- c(0.3, 0.6)
  psi_hat <- c(0.1, 0.8)
  alpha_hat <- c(0.4, -0.2)
  seqs <- binary_sequences(3)
  for (link in c("logit", "probit")) {
    ## unit 0 (T = 2) reads the first 16 values as 8 blocks of 2, unit 1
    ## (T = 3) all 24 as 8 blocks of 3
    d <- sim_dyn(c(2, 3), 1, link, psi_hat, c(1, 0), seed = 3)
    cand <- function(i, Ti) matrix(seqs[seq_len(8 * Ti)], Ti)
    expect_equal(dyn_fun(link)(psi, d$X, d$y, d$y0, d$T, seqs, 8L, psi_hat,
                               alpha_hat),
                 ref_value(link, psi, d, psi_hat, alpha_hat, cand),
                 tolerance = 1e-12)

    ## the order of the blocks changes the sum only by rounding, while
    ## replacing a block does change it
    d <- sim_dyn(c(3, 3), 1, link, psi_hat, c(1, 0), seed = 4)
    v <- function(s) dyn_fun(link)(psi, d$X, d$y, d$y0, d$T, s, 8L, psi_hat,
                                   alpha_hat)
    H <- matrix(seqs, 3)
    expect_equal(v(as.double(H[, c(6, 2:5, 1, 7:8)])), v(seqs),
                 tolerance = 1e-14)
    expect_gt(abs(v(as.double(H[, c(1, 2:5, 1, 7:8)])) - v(seqs)), 1e-3)
  }
})

test_that("each unit's lag column starts at its own y0", {
  ## unit 1 ends with 1, unit 2 starts from y0 = 0
  d <- list(X = matrix(c(0.5, -1, 0.3, 1.2, -0.4, 0.1), 6),
            y = c(0, 1, 1, 1, 0, 1), y0 = c(1, 0), T = c(3L, 3L))
  psi <- c(0.4, 0.9)
  psi_hat <- c(0.2, 1.3)
  alpha_hat <- c(0.3, -0.1)
  for (link in c("logit", "probit")) {
    ref <- ref_value(link, psi, d, psi_hat, alpha_hat, full)
    expect_equal(dyn_fun(link)(psi, d$X, d$y, d$y0, d$T, binary_sequences(3),
                               8L, psi_hat, alpha_hat), ref,
                 tolerance = 1e-12)
    expect_equal(dyn_fun(link, "_markov")(psi, d$X, d$y, d$y0, d$T, psi_hat,
                                          alpha_hat), ref, tolerance = 1e-12)
  }
})

test_that("p = 1: the design is the lag column alone and X is not read", {
  d <- sim_dyn(c(3, 3), 0, "logit", 0.8, c(0, 1), seed = 5)
  ref <- list(logit = ref_value("logit", 0.5, d, 0.8, c(0.2, -0.3), full),
              probit = ref_value("probit", 0.5, d, 0.8, c(0.2, -0.3), full))
  for (link in c("logit", "probit")) {
    common <- list(psi = 0.5, p = 1L, X = rep(NaN, 6), N = 6L, y = d$y,
                   y0 = d$y0, T = d$T, n = 2L, Tmax = 3L)
    est <- list(psi_hat = 0.8, alpha_hat = c(0.2, -0.3), value = 0)
    e <- do.call(.C, c(list(get(paste0("C_dyn_", link, "_MPL"), ns)), common,
                       list(seqs = binary_sequences(3), nseq = 8L), est,
                       NAOK = TRUE))
    m <- do.call(.C, c(list(get(paste0("C_dyn_", link, "_MPL_markov"), ns)),
                       common, est, NAOK = TRUE))
    expect_equal(e$value, ref[[link]], tolerance = 1e-12)
    expect_equal(m$value, ref[[link]], tolerance = 1e-12)
  }
})

test_that("empty panel, empty unit and no candidates", {
  d <- sim_dyn(c(2, 2), 1, "logit", c(0.2, 0.5), c(0, 1), seed = 6)
  s2 <- binary_sequences(2)
  for (link in c("logit", "probit")) {
    e <- function(T, nseq = 4L, n = length(T))
      dyn_fun(link)(c(0.2, 0.5), d$X[seq_len(sum(T)), , drop = FALSE],
                    d$y[seq_len(sum(T))], d$y0[seq_len(n)], T, s2, nseq,
                    c(0.2, 0.5), rep(0.1, n))
    m <- function(T, n = length(T))
      dyn_fun(link, "_markov")(c(0.2, 0.5),
                               d$X[seq_len(sum(T)), , drop = FALSE],
                               d$y[seq_len(sum(T))], d$y0[seq_len(n)], T,
                               c(0.2, 0.5), rep(0.1, n))
    expect_identical(e(integer(0)), 0)
    expect_identical(m(integer(0)), 0)
    expect_true(is.nan(e(c(2L, 0L))))
    expect_true(is.nan(m(c(2L, 0L))))
    expect_identical(e(c(2L, 2L), nseq = 0L), Inf)
  }
})

test_that("recursion equals the full enumeration for T = 1 .. 12", {
  ## psi = psi_hat; psi near psi_hat; both far apart with large effects
  settings <- list(
    list(psi = c(0.5, -0.3, 0.8), psi_hat = c(0.5, -0.3, 0.8),
         alpha_hat = c(0.1, -0.4, 0.3)),
    list(psi = c(0.1, 0.2, -0.5), psi_hat = c(0.5, -0.3, 0.8),
         alpha_hat = c(-0.6, 0.2, 0.5)),
    list(psi = c(1, -1, 1.5), psi_hat = c(-0.4, 0.6, -1.2),
         alpha_hat = c(1.5, -1.5, 0.8)))
  y0 <- c(0, 1, 0.4)
  for (T in 1:12) {
    seqs <- binary_sequences(T)
    for (link in c("logit", "probit")) {
      d <- sim_dyn(rep(T, 3), 2, link, c(0.5, -0.3, 0.8), y0, seed = T)
      for (s in settings) {
        e <- dyn_fun(link)(s$psi, d$X, d$y, y0, d$T, seqs, 2L^T, s$psi_hat,
                           s$alpha_hat)
        m <- dyn_fun(link, "_markov")(s$psi, d$X, d$y, y0, d$T, s$psi_hat,
                                      s$alpha_hat)
        ## value differs by the sum of the errors in log S_i, so 1e-12 per
        ## unit bounds every S_i to about 1e-12 relative
        expect_lt(abs(m - e), 3e-12, label = sprintf("%s T=%d", link, T))
        expect_equal(m, e, tolerance = 1e-12)
      }
    }
  }
})

test_that("recursion on an unbalanced panel equals per-length enumerations", {
  T <- c(3L, 5L, 3L, 2L, 5L, 4L, 1L)
  psi <- c(0.3, -0.2, 0.7)
  psi_hat <- c(0.5, -0.4, 1)
  y0 <- c(0, 1, 0.5, 1, 0, 0.2, 1)
  for (link in c("logit", "probit")) {
    d <- sim_dyn(T, 2, link, psi_hat, y0, seed = 21)
    alpha_hat <- d$alpha
    groups <- 0
    for (Tg in unique(T)) {
      u <- which(T == Tg)
      r <- unlist(lapply(u, function(i) unit_rows(T, i)))
      groups <- groups +
        dyn_fun(link)(psi, d$X[r, , drop = FALSE], d$y[r], y0[u], T[u],
                      binary_sequences(Tg), 2L^Tg, psi_hat, alpha_hat[u])
    }
    expect_equal(dyn_fun(link, "_markov")(psi, d$X, d$y, y0, T, psi_hat,
                                          alpha_hat), groups,
                 tolerance = 1e-12)
  }
})

test_that("recursion is finite on a long panel (T = 200)", {
  for (link in c("logit", "probit")) {
    d <- sim_dyn(rep(200, 3), 1, link, c(0.5, 0.6), c(0, 1, 0), seed = 8)
    v <- dyn_fun(link, "_markov")(c(0.4, 0.7), d$X, d$y, d$y0, d$T,
                                  c(0.5, 0.6), d$alpha)
    expect_true(is.finite(v))
  }
})

test_that("the wrappers check what the routines cannot see", {
  X <- matrix(c(0.1, -0.3, 0.7, 1.1), 4)
  y <- c(0, 1, 1, 0)
  s2 <- binary_sequences(2)
  f <- dyn_fun("logit")
  expect_error(f(c(0.2, 0.5), X, y, 0, c(2, 2), s2, 4, c(0.2, 0.5), c(0, 0)),
               "'y0'")
  expect_error(f(c(0.2, 0.5), X, y, c(0, 1), c(2, 2), s2[-1], 4,
                 c(0.2, 0.5), c(0, 0)), "'seqs'")
  expect_error(f(c(0.2, 0.5), X, y, c(0, 1), c(2, 2), s2, -1, c(0.2, 0.5),
                 c(0, 0)), "'nseq'")
  expect_error(dyn_fun("probit", "_markov")(c(0.2, 0.5), X, y, c(0, 1),
                                            c(2, 2), 0.2, c(0, 0)),
               "'psi_hat'")
  expect_error(dyn_fun("probit", "_markov")(numeric(0), X[, 0], y, c(0, 1),
                                            c(2, 2), numeric(0), c(0, 0)),
               "'psi'")
})
