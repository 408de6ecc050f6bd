## The ordered logit and probit with unit effects: the native criteria
## against a plain-R profile and finite differences, ML against
## ordinal::clm with unit dummies, the blow-up-and-cluster estimator against
## survival::clogit, threads, and the preparation of the response.

## An ordered panel: n units of sizes T (recycled), latent alpha + x'beta +
## error cut at kap; responses 1 .. J.
ord_sim <- function(T, J = 4, link = "ologit", beta = c(0.8, -0.5),
                    seed = 1, scale = 1) {
  set.seed(seed)
  n <- length(T); N <- sum(T)
  id <- rep(seq_len(n), T)
  a <- rnorm(n)[id]
  X <- cbind(x1 = scale * (rnorm(N) + 0.5 * a), x2 = rnorm(N))
  e <- if (link == "ologit") rlogis(N) else rnorm(N)
  kap <- seq(-1.2, 1.2, length.out = J - 1)
  y <- findInterval(a + drop(X %*% beta) + e, kap) + 1
  data.frame(id = id, X, y = y)
}

## The prepared panel of an ordered fit, as fepanel() builds it.
ord_pd <- function(d, formula = y ~ x1 + x2 | id, ...) {
  call <- match.call(expand.dots = FALSE)
  call <- as.call(c(quote(fepanel), list(formula = formula, data = quote(d)),
                    list(...)))
  fr <- fepanel_frame(call, environment(), split_formula(formula), NULL, d)
  ordered_rows(fr, "y")
}

## The blow-up-and-cluster fit of d.
buc <- function(d, nthreads = 1L)
  suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit",
                           method = "BUC",
                           control = fepanel_control(nthreads = nthreads)))

ord_cp <- function(pd) {
  cp <- core_panel(pd$X, pd$y, pd$T, offset = pd$offset, weights = pd$weights)
  cp$ncat <- length(pd$levels)
  cp
}

## Plain-R PL and MPL from the category probabilities as differences of F:
## each root by uniroot, the alpha-information by a difference of the score,
## K_i = sum_t sum_c phat_c u_c uhat_c.
ord_ref <- function(pd, theta, link, hat = NULL) {
  F <- if (link == "ologit") plogis else pnorm
  f <- if (link == "ologit") dlogis else dnorm
  p <- ncol(pd$X); J <- length(pd$levels)
  kap_of <- function(th) c(-Inf, 0, cumsum(exp(th[p + seq_len(J - 2)])), Inf)
  kap <- kap_of(theta)
  base <- drop(pd$X %*% theta[seq_len(p)]) + pd$offset
  ## u[t, c]: the alpha-score of category c at eta_t
  u_all <- function(eta, k) sapply(seq_len(J), function(c)
    (f(k[c] - eta) - f(k[c + 1] - eta)) / (F(k[c + 1] - eta) - F(k[c] - eta)))
  pr_all <- function(eta, k) sapply(seq_len(J), function(c)
    F(k[c + 1] - eta) - F(k[c] - eta))
  o <- c(0, cumsum(pd$T)); pl <- mpl <- 0; alpha <- numeric(length(pd$T))
  for (i in seq_along(pd$T)) {
    r <- o[i] + seq_len(pd$T[i]); yi <- pd$y[r]
    sc <- function(a) {
      u <- u_all(a + base[r], kap)
      sum(u[cbind(seq_along(r), yi)])
    }
    a <- uniroot(sc, c(-8, 8), tol = 1e-14)$root
    P <- pr_all(a + base[r], kap)
    L <- sum(log(P[cbind(seq_along(r), yi)]))
    pl <- pl + L; alpha[i] <- a
    if (!is.null(hat)) {
      Ji <- -(sc(a + 1e-5) - sc(a - 1e-5)) / 2e-5
      eh <- hat$alpha[i] + drop(pd$X[r, , drop = FALSE] %*% hat$theta[seq_len(p)]) +
        pd$offset[r]
      kh <- kap_of(hat$theta)
      K <- sum(pr_all(eh, kh) * u_all(eh, kh) * u_all(a + base[r], kap))
      mpl <- mpl + L + 0.5 * log(Ji) - log(K)
    }
  }
  list(PL = pl, MPL = mpl, alpha = alpha)
}

fd <- function(f, th, h = 1e-5)
  sapply(seq_along(th), function(k) {
    e <- replace(numeric(length(th)), k, h)
    (f(th + e) - f(th - e)) / (2 * h)
  })

test_that("the criteria match a plain-R profile and their derivatives are exact", {
  cases <- list(
    list(link = "ologit", J = 4, T = c(3, 5, 2, 4, 6, 4, 3, 5, 4, 2)),
    list(link = "oprobit", J = 5, T = c(4, 6, 3, 5, 7, 4, 3, 6, 5, 4, 4, 5)),
    list(link = "oprobit", J = 3, T = c(2, 3, 4, 2, 3, 4, 5, 3, 2, 4)))
  for (cs in cases) {
    d <- ord_sim(rep(cs$T, 3), J = cs$J, link = cs$link, seed = cs$J)
    d$o <- 0.3 * sin(seq_len(nrow(d)))
    pd <- suppressMessages(ord_pd(d, offset = quote(o)))
    cp <- ord_cp(pd)
    q <- ncol(pd$X) + cs$J - 2
    th <- c(0.6, -0.4, log(seq(0.7, 1.1, length.out = cs$J - 2)))
    ml <- core_ordered_eval(cp, th, cs$link, "PL", deriv = 0L)
    hat <- list(theta = th + 0.05, alpha = ml$alpha + 0.1)
    ref <- ord_ref(pd, th, cs$link, hat)
    info <- paste(cs$link, cs$J)
    for (crit in c("PL", "MPL")) {
      h <- if (crit == "MPL") hat
      ev <- function(t, deriv = 1L, ...)
        core_ordered_eval(cp, t, cs$link, crit, deriv = deriv,
                          theta_hat = h$theta, alpha_hat = h$alpha, ...)
      r <- ev(th, 2L, scores = TRUE, dalpha = TRUE)
      expect_equal(r$value, ref[[crit]], tolerance = 1e-8, info = info)
      expect_equal(r$alpha, ref$alpha, tolerance = 1e-8, info = info)
      expect_equal(r$gradient, fd(function(t) ev(t, 0L)$value, th),
                   tolerance = 1e-7, info = paste(info, crit))
      H <- fd(function(t) ev(t)$gradient, th)
      expect_equal(r$hessian, (H + t(H)) / 2, tolerance = 1e-6,
                   info = paste(info, crit))
      expect_equal(colSums(r$scores), r$gradient, tolerance = 1e-12)
      expect_equal(r$dalpha, fd(function(t) ev(t, 0L)$alpha, th),
                   tolerance = 1e-7, info = paste(info, crit))
      expect_identical(r$status, rep(0L, length(pd$T)))
    }
  }
})

test_that("the MPL Hessian is exact: Richardson differences of the gradient to 1e-9", {
  ## central differences of the exact gradient at two steps, extrapolated:
  ## their error is O(h^4), far below that of one difference
  for (link in c("ologit", "oprobit")) {
    d <- ord_sim(rep(c(3, 5, 4), 20), J = 5, link = link, seed = 13)
    d$o <- 0.2 * cos(seq_len(nrow(d)))
    pd <- suppressMessages(ord_pd(d, offset = quote(o)))
    cp <- ord_cp(pd)
    th <- c(0.7, -0.4, log(c(0.6, 0.8, 0.7)))
    ml <- core_ordered_eval(cp, th, link, "PL", deriv = 0L)
    ev <- function(t, deriv = 1L)
      core_ordered_eval(cp, t, link, "MPL", deriv = deriv, theta_hat = th - 0.05,
                        alpha_hat = ml$alpha + 0.05)
    diffs <- function(h) sapply(seq_along(th), function(k) {
      e <- replace(numeric(length(th)), k, h)
      (ev(th + e)$gradient - ev(th - e)$gradient) / (2 * h)
    })
    H <- ev(th, 2L)$hessian
    expect_equal(H, (4 * diffs(5e-4) - diffs(1e-3)) / 3, tolerance = 1e-9,
                 info = link)
    expect_true(isSymmetric(H))
  }
})

test_that("with two categories the criteria are those of the binary core", {
  ## P(y = 2) = F(eta): the binary logit and probit.  The MPL adjustment
  ## with its expected quantity K_i is the binary probit's; for the logit
  ## K_i does not depend on theta, and the binary core leaves it out
  d <- sim_binary(rep(c(3, 5, 4, 6), 8), k = 2, link = "probit", seed = 4)
  keep <- rep(tapply(d$y, rep(seq_along(d$T), d$T), function(v) min(v) < max(v)), d$T)
  T <- d$T[tapply(keep, rep(seq_along(d$T), d$T), all)]
  X <- d$X[keep, ]; y <- d$y[keep]
  cpb <- core_panel(X, y, T)
  cpo <- core_panel(X, y + 1, T)
  cpo$ncat <- 2L
  th <- c(0.4, -0.2)
  for (link in c("logit", "probit")) {
    ml <- core_eval(cpb, th, link, "PL")
    hat <- list(theta = th + 0.1, alpha = ml$alpha - 0.05)
    for (crit in c("PL", "MPL")) {
      b <- core_eval(cpb, th, link, crit, deriv = 2L, dalpha = TRUE,
                     theta_hat = hat$theta, alpha_hat = hat$alpha)
      o <- core_ordered_eval(cpo, th, paste0("o", link), crit, deriv = 2L,
                             dalpha = TRUE, theta_hat = hat$theta,
                             alpha_hat = hat$alpha)
      info <- paste(link, crit)
      if (!(link == "logit" && crit == "MPL"))
        expect_equal(o$value, b$value, tolerance = 1e-12, info = info)
      expect_equal(o$gradient, b$gradient, tolerance = 1e-9, info = info)
      expect_equal(o$hessian, b$hessian, tolerance = 1e-5, info = info)
      expect_equal(o$alpha, b$alpha, tolerance = 1e-10, info = info)
      expect_equal(o$dalpha, b$dalpha, tolerance = 1e-9, info = info)
    }
  }
})

test_that("far tails keep the criteria finite and their gradients exact", {
  ## large coefficients put most cutpoint arguments beyond |z| = 20, where
  ## the category probabilities are differences of tiny tails
  d <- ord_sim(rep(6, 20), J = 4, link = "oprobit", beta = c(8, -4), scale = 3)
  pd <- suppressMessages(ord_pd(d))
  cp <- ord_cp(pd)
  th <- c(7, -3.5, log(c(0.5, 0.5)))
  for (link in c("ologit", "oprobit")) {
    ml <- core_ordered_eval(cp, th, link, "PL", deriv = 2L)
    hat <- list(theta = th, alpha = ml$alpha)
    for (crit in c("PL", "MPL")) {
      ev <- function(t, deriv = 1L)
        core_ordered_eval(cp, t, link, crit, deriv = deriv,
                          theta_hat = hat$theta, alpha_hat = hat$alpha)
      r <- ev(th)
      expect_true(is.finite(r$value))
      expect_equal(r$gradient, fd(function(t) ev(t, 0L)$value, th, 1e-6),
                   tolerance = 1e-6, info = paste(link, crit))
    }
  }
})

## clm's thresholds theta_j with unit dummies: cutpoint differences
## theta_j - theta_1 and their variances by the delta method.
clm_reference <- function(pd, link, w = NULL) {
  dd <- data.frame(y = factor(pd$y, ordered = TRUE), pd$X,
                   id = factor(rep(seq_along(pd$T), pd$T)))
  if (!is.null(w)) dd$w <- w
  m <- ordinal::clm(stats::reformulate(c(colnames(pd$X), "id"), "y"),
                    data = dd, weights = if (!is.null(w)) w,
                    link = if (link == "ologit") "logit" else "probit",
                    control = ordinal::clm.control(gradTol = 1e-10))
  cf <- coef(m); V <- vcov(m); J <- length(pd$levels); p <- ncol(pd$X)
  L <- matrix(0, p + J - 2, length(cf), dimnames = list(NULL, names(cf)))
  L[cbind(seq_len(p), match(colnames(pd$X), names(cf)))] <- 1
  for (j in 2:(J - 1)) L[p + j - 1, c(1, j)] <- c(-1, 1)
  list(coef = drop(L %*% cf), se = sqrt(diag(L %*% V %*% t(L))),
       fitted = fitted(m))
}

test_that("ML equals ordinal::clm with unit dummies", {
  skip_if_not_installed("ordinal")
  ctl <- fepanel_control(nthreads = 1L)
  cases <- list(list(link = "ologit", J = 4, T = 4, weights = FALSE),
                list(link = "oprobit", J = 5, T = 3, weights = FALSE),
                list(link = "ologit", J = 3, T = 5, weights = TRUE))
  for (cs in cases) {
    d <- ord_sim(rep(cs$T, 40), J = cs$J, link = cs$link, seed = 3)
    if (cs$weights) d$w <- rep(c(1, 2, 0.5), length.out = nrow(d))
    pd <- suppressMessages(if (cs$weights) ord_pd(d, weights = quote(w))
                           else ord_pd(d))
    prob <- ordered_problem(pd, cs$link, ctl)
    fit <- fit_estimate(prob, prob$start(), "ML", ctl, FALSE)
    ref <- clm_reference(pd, cs$link, pd$weights)
    info <- paste(cs$link, cs$J)
    expect_equal(unname(fit$coefficients), unname(ref$coef), tolerance = 1e-6,
                 info = info)
    expect_equal(names(fit$coefficients),
                 c("x1", "x2", paste(2:(cs$J - 1), 3:cs$J, sep = "|")))
    expect_equal(unname(sqrt(diag(fit$vcov))), unname(ref$se),
                 tolerance = 1e-6, info = info)
    expect_true(fit$converged)
    ## the fitted probabilities of the observed categories
    eta <- fit$alpha[rep(seq_along(pd$T), pd$T)] + drop(pd$X %*% fit$theta[1:2])
    P <- ordered_probabilities(eta, fit$coefficients[-(1:2)], cs$link)
    expect_equal(rowSums(P), rep(1, nrow(P)), tolerance = 1e-12)
    expect_equal(P[cbind(seq_along(pd$y), pd$y)], unname(ref$fitted),
                 tolerance = 1e-6, info = info)
  }
})

test_that("the modified profile likelihood moves ML towards the truth", {
  ## T = 4: ML of the slopes is biased away from zero by about a third;
  ## the MPL removes most of it (one moderately large sample, fixed seed)
  ctl <- fepanel_control(nthreads = 1L)
  d <- ord_sim(rep(4, 1500), J = 4, link = "ologit", seed = 11)
  pd <- suppressMessages(ord_pd(d))
  prob <- ordered_problem(pd, "ologit", ctl)
  ml <- fit_estimate(prob, prob$start(), "ML", ctl, FALSE)
  mpl <- fit_estimate(prob, prob$start(), "MPL", ctl, FALSE)
  beta <- c(0.8, -0.5)
  expect_gt(min(abs(ml$coefficients[1:2] / beta)), 1.15)
  expect_lt(max(abs(mpl$coefficients[1:2] / beta - 1)), 0.1)
  ## the MPL's variance from its exact Hessian
  expect_true(all(is.finite(mpl$vcov)))
  expect_true(mpl$converged)
})

## The conditional logit of a stratum by enumeration: scores of every
## stratum in plain R.
enum_scores <- function(X, d, strat, beta) {
  S <- NULL
  for (s in unique(strat)) {
    r <- which(strat == s); k <- sum(d[r])
    cmb <- utils::combn(length(r), k, simplify = FALSE)
    u <- t(sapply(cmb, function(z) colSums(X[r[z], , drop = FALSE])))
    if (ncol(X) == 1L) u <- t(u)
    w <- exp(drop(u %*% beta)); w <- w / sum(w)
    S <- rbind(S, colSums(X[r[d[r] == 1], , drop = FALSE]) - colSums(u * w))
  }
  S
}

blow_up <- function(pd) {
  J <- length(pd$levels)
  id <- rep(seq_along(pd$T), pd$T)
  bl <- do.call(rbind, lapply(seq_len(J - 1), function(k)
    data.frame(pd$X, id = id, dk = as.integer(pd$y > k),
               strat = id * J + k)))
  ## strata whose dichotomised response varies; the constant ones carry
  ## nothing in the exact likelihood but count in the approximate ones
  bl[stats::ave(bl$dk, bl$strat) %% 1 != 0, ]
}

test_that("BUC equals survival::clogit on the blown-up data, with SEs clustered by unit", {
  skip_if_not_installed("survival")
  ## clogit() calls coxph() in its caller's frame
  clogit <- function(fo, data, method) {
    e <- new.env(parent = asNamespace("survival"))
    environment(fo) <- e
    e$fo <- fo; e$data <- data; e$method <- method
    eval(quote(clogit(fo, data = data, method = method)), e)
  }
  ctl <- fepanel_control(nthreads = 1L)
  ## T = 2: one success per varying stratum, so clogit's approximate
  ## likelihood is the exact one and it gives the cluster-robust variance
  ## (no small-sample factor)
  d <- ord_sim(rep(2, 300), J = 5, seed = 5)
  pd <- suppressMessages(ord_pd(d))
  b <- buc(d)
  bl <- blow_up(pd)
  m <- clogit(dk ~ x1 + x2 + strata(strat) + cluster(id),
                        bl, "breslow")
  expect_equal(b$coefficients, coef(m), tolerance = 1e-7)
  expect_equal(sqrt(diag(b$vcov)), sqrt(diag(vcov(m))), tolerance = 1e-7)
  expect_equal(b$n_pairs, length(unique(bl$strat)))

  ## unbalanced T up to 6: the exact likelihood (clogit refuses the robust
  ## variance with it), the cluster sums of the enumerated scores for the
  ## meat
  d <- ord_sim(rep(c(3, 4, 6, 5), 40), J = 4, seed = 6)
  pd <- suppressMessages(ord_pd(d))
  b <- buc(d)
  bl <- blow_up(pd)
  m <- clogit(dk ~ x1 + x2 + strata(strat), bl, "exact")
  expect_equal(b$coefficients, coef(m), tolerance = 1e-7)
  expect_equal(b$vcov_model, vcov(m), tolerance = 1e-7, ignore_attr = TRUE)
  S <- enum_scores(as.matrix(bl[c("x1", "x2")]), bl$dk, bl$strat, b$coefficients)
  S <- rowsum(S, bl$id[!duplicated(bl$strat)])
  V <- vcov(m) %*% crossprod(S) %*% vcov(m)
  expect_equal(b$vcov, V, tolerance = 1e-7, ignore_attr = TRUE)
})

test_that("a BUC fit's one variance is its sandwich by unit, under every spelling", {
  d <- ord_sim(rep(4, 80), J = 3, seed = 12)
  b <- buc(d)
  for (v in list(vcov(b), vcov(b, "sandwich"), vcov(b, ~ id),
                 vcov(b, type = "cluster", cluster = ~ id),
                 vcov(suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit",
                                               method = "BUC", cluster = ~ id)))))
    expect_equal(v, b$vcov, ignore_attr = TRUE)
  ## no model-based variance, no other clustering, no likelihood-ratio test
  d$g <- d$id %/% 4
  for (bad in list(quote(vcov(b, "hessian")), quote(vcov(b, ~ g, data = d)),
                   quote(anova(fepanel(y ~ x1 | id, d, model = "ologit",
                                       method = "BUC"), b))))
    expect_error(suppressMessages(eval(bad)), class = "brevanto_input_error")
  expect_error(vcov(b, "hessian"), "sandwich of its stacked scores")
  ## Wald intervals only, refused for what they are, not for unit effects
  expect_equal(confint(b), confint(b, vcov = b$vcov))
  expect_error(confint(b, method = "profile"), "method = \"wald\"",
               class = "brevanto_input_error")
  ## its print and summary fit a terminal of 80 columns
  out <- c(capture.output(print(b)), capture.output(print(summary(b))))
  expect_true(all(nchar(out, type = "width") <= 80))
})

test_that("results do not depend on the thread count", {
  d <- ord_sim(rep(c(3, 5, 4), 60), J = 5, link = "oprobit", seed = 8)
  pd <- suppressMessages(ord_pd(d))
  cp <- ord_cp(pd)
  th <- c(0.7, -0.4, log(c(0.6, 0.7, 0.8)))
  ml <- core_ordered_eval(cp, th, "oprobit", "PL", deriv = 0L)
  for (crit in c("PL", "MPL")) {
    r <- lapply(1:3, function(k)
      core_ordered_eval(cp, th, "oprobit", crit, deriv = 2L, scores = TRUE,
                        dalpha = TRUE, theta_hat = th, alpha_hat = ml$alpha,
                        nthreads = k))
    expect_identical(r[[2]], r[[1]])
    expect_identical(r[[3]], r[[1]])
  }
  b1 <- buc(d, nthreads = 1L)
  b2 <- buc(d, nthreads = 2L)
  expect_identical(coef(b2), coef(b1))
  expect_identical(vcov(b2), vcov(b1))
})

test_that("the response is coded by its levels; flat units and empty levels are handled", {
  d <- ord_sim(rep(4, 30), J = 4, seed = 9)
  lev <- c("poor", "fair", "good", "very good")
  d$f <- factor(lev[d$y], levels = lev, ordered = TRUE)
  d$y[d$id == 1] <- 2                 # a flat unit in a middle category
  d$f[d$id == 1] <- "fair"
  expect_message(ord_pd(d), "whose responses do not vary")
  pdn <- suppressMessages(ord_pd(d))
  pdf <- suppressMessages(ord_pd(d, formula = f ~ x1 + x2 | id))
  expect_identical(pdf$y, pdn$y)
  expect_identical(pdf$levels, lev)
  expect_false("1" %in% pdf$ids)
  flat <- tapply(d$y, d$id, function(v) min(v) == max(v))
  expect_identical(pdf$ids, names(flat)[!flat])
  expect_equal(pdf$dropped[c("units_flat", "obs_flat")],
               c(units_flat = sum(flat), obs_flat = 4 * sum(flat)))
  expect_identical(pdf$nobs, length(pdf$y))
  prob <- ordered_problem(pdf, "ologit", fepanel_control(nthreads = 1L))
  expect_named(prob$to_coef(prob$start()), c("x1", "x2", "fair|good", "good|very good"))
  ## integer codes need not be consecutive
  d2 <- d; d2$y <- c(10, 20, 30, 40)[d$y]
  expect_identical(suppressMessages(ord_pd(d2))$y, pdn$y)

  ## a level whose only response is on a row with a missing covariate
  d3 <- d; d3$f <- factor(as.character(d3$f), levels = c(lev, "excellent"))
  d3$f[5] <- "excellent"; d3$x1[5] <- NA
  err <- expect_error(suppressMessages(ord_pd(d3, formula = f ~ x1 + x2 | id)),
                      class = "brevanto_input_error")
  expect_match(conditionMessage(err), "'excellent'")
  ## a level left only in units that do not vary
  d4 <- d; d4$f[d4$f == "very good"] <- "good"
  d4$f[d4$id == 2] <- "very good"
  err <- expect_error(suppressMessages(ord_pd(d4, formula = f ~ x1 + x2 | id)),
                      class = "brevanto_input_error")
  expect_match(conditionMessage(err), "'very good'.*do not vary")
  ## two categories are a binary model
  d5 <- d; d5$y <- pmin(d$y, 2)
  expect_error(suppressMessages(ord_pd(d5)), "model = \"logit\"",
               class = "brevanto_input_error")
  d6 <- d; d6$y <- d$y + 0.5
  expect_error(ord_pd(d6), class = "brevanto_input_error")
})

test_that("fepanel() fits ordered models by every method, on a cluster as in one process", {
  skip_if_not_installed("ordinal")
  d <- ord_sim(rep(4, 80), J = 4, link = "ologit", seed = 31)
  fits <- lapply(c("ML", "MPL", "BUC"), function(m)
    suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit", method = m)))
  ml <- fits[[1]]
  pd <- suppressMessages(ord_pd(d))
  ref <- clm_reference(pd, "ologit", NULL)
  expect_equal(unname(coef(ml)), unname(ref$coef), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(ml)))), unname(ref$se), tolerance = 1e-6)
  for (f in fits) {
    expect_true(f$converged)
    expect_output(print(summary(f)), "ordered logit")
  }
  ## BUC's criterion is the stacked conditional likelihood, not a likelihood
  expect_output(print(summary(fits[[3]])), "Stacked conditional log-likelihood")
  ## the probabilities of the categories, rows in the order of the data
  P <- fitted(ml)
  expect_equal(unname(rowSums(P)), rep(1, nrow(P)), tolerance = 1e-12)
  expect_identical(colnames(P), c("1", "2", "3", "4"))
  ## new rows of the fit's units: the same probabilities as the fit's own
  nd <- d[d$id %in% names(ml$alpha)[1:3], ]
  Pn <- predict(ml, nd, type = "response")
  expect_equal(unname(Pn), unname(P[rownames(nd), ]), tolerance = 1e-12)
  expect_equal(predict(ml, nd), log(1 / (1 / Pn[, 1] - 1)) * -1,
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_error(fepanel(y ~ x1 | id, d, model = "oprobit", method = "BUC"),
               "ologit", class = "brevanto_input_error")
  expect_error(fepanel(y ~ x1 | id, d, model = "ologit", dynamic = TRUE,
                       time = "id"), class = "brevanto_input_error")
  ## the sandwich over units is glm-like: equal to the clustered one by unit
  expect_equal(vcov(ml, type = "sandwich"), vcov(ml, type = "cluster", cluster = ~ id))
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  for (k in 1:3) {
    many <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit",
                                     method = c("ML", "MPL", "BUC")[k], cl = cl))
    expect_equal(coef(many), coef(fits[[k]]), tolerance = 1e-10)
    expect_equal(vcov(many), vcov(fits[[k]]), tolerance = 1e-10)
  }
})

test_that("an ordered ML fit whose categories a covariate separates within units warns", {
  ## within every unit the categories rise with x1: the likelihood grows
  ## without bound along x1 and the cutpoints
  d <- sim_panel_df(50, c(3, 5, 4, 6), seed = 1)
  set.seed(2)
  d$y <- findInterval(2 * d$x1 + 0.5 * rnorm(50)[d$id], c(-1, 0, 1)) + 1
  w <- character()
  withCallingHandlers(suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit", method = "ML")),
                      brevanto_warning = function(c) {
                        w <<- c(w, conditionMessage(c))
                        invokeRestart("muffleWarning")
                      })
  expect_true(any(grepl("fitted probability of 1 to working precision in 209 observations", w)))
  ## a fit with noise in the responses does not
  d$y <- findInterval(d$x1 + rnorm(nrow(d)) + rnorm(50)[d$id], c(-1, 0, 1)) + 1
  expect_no_warning(suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit", method = "ML")))
})
