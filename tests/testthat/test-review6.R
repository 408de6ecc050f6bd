## Faults found by review, each with the case that shows it.

test_that("a truncated regression's 0/1 covariates and factor levels have discrete changes, as in the binary models", {
  ## they were derivatives psi_j dm/deta, which no change of a 0/1 term gives
  set.seed(21)
  d <- expand.grid(time = 1:5, id = 1:80)
  d$x <- rnorm(nrow(d))
  d$f <- factor(sample(letters[1:3], nrow(d), TRUE))
  d$w <- rbinom(nrow(d), 1, 0.5)
  d$y <- rnorm(80, 1)[d$id] + 0.7 * d$x - 0.8 * d$w + 0.5 * (d$f == "c") +
    rnorm(nrow(d))
  d <- d[d$y > 0, ]
  fit <- suppressMessages(fepanel(y ~ x + w + f | id, data = d, model = "truncreg"))
  sigma <- coef(fit)[["sigma"]]
  pr <- function(nd, type) suppressMessages(predict(fit, nd, type = type))
  at <- function(w, f) {
    nd <- d
    nd$w <- if (is.null(w)) d$w else w
    nd$f <- if (is.null(f)) d$f else factor(f, levels = levels(d$f))
    list(conditional = pr(nd, "response"),
         probability = pnorm(pr(nd, "link") / sigma))
  }
  changes <- list(w = list(at(1, NULL), at(0, NULL)),
                  fb = list(at(NULL, "b"), at(NULL, "a")),
                  fc = list(at(NULL, "c"), at(NULL, "a")))
  for (r in c("conditional", "probability")) {
    a <- apes(fit, response = r)
    expect_identical(a$kind, c(x = "continuous", w = "binary", fb = "level", fc = "level"))
    for (j in names(changes))
      expect_equal(coef(a)[[j]],
                   mean(changes[[j]][[1]][[r]] - changes[[j]][[2]][[r]], na.rm = TRUE),
                   tolerance = 1e-10)
    ## the delta method's derivative in (psi, log sigma), effects re-solved
    fd <- sapply(seq_along(fit$theta), function(l) {
      e <- 1e-5 * (seq_along(fit$theta) == l)
      up <- fit; up$theta <- fit$theta + e
      dn <- fit; dn$theta <- fit$theta - e
      (coef(apes(up, response = r)) - coef(apes(dn, response = r))) / 2e-5
    })
    expect_equal(unname(t(a$jacobian)), unname(fd), tolerance = 1e-6)
  }
  expect_equal(coef(apes(fit, response = "latent")), coef(fit)[c("x", "w", "fb", "fc")])
  out <- capture.output(print(apes(fit)))
  expect_true(any(grepl("Discrete changes (the mean at 1 minus at 0) for: w, fb, fc",
                        out, fixed = TRUE)))
  ## marginaleffects' contrasts and their delta method through alpha_i(psi)
  skip_if_not_installed("marginaleffects")
  m <- marginaleffects::avg_comparisons(fit, variables = c("w", "f"))
  m <- m[order(m$term, m$contrast), ]
  a <- apes(fit, unit_noise = FALSE)
  expect_equal(m$estimate, unname(coef(a)[c("fb", "fc", "w")]), tolerance = 1e-8)
  expect_equal(m$std.error, unname(sqrt(diag(vcov(a)))[c("fb", "fc", "w")]),
               tolerance = 1e-4)
})

test_that("apes() refuses a 'response' or a corrected lag that the fit has not", {
  ## both were silently ignored by logit and ordered fits
  set.seed(22)
  n <- 40; T <- 4
  d <- data.frame(id = rep(seq_len(n), each = T), x = rnorm(n * T))
  lat <- rep(rnorm(n), each = T) + 0.8 * d$x + rlogis(n * T)
  d$y <- +(lat > 0)
  d$yo <- findInterval(lat, c(-1, 0.3, 1.5)) + 1L
  fits <- list(suppressMessages(fepanel(y ~ x | id, d)),
               suppressMessages(fepanel(yo ~ x | id, d, model = "ologit")))
  for (f in fits) {
    expect_error(apes(f, response = "latent"), "^apes: 'response'",
                 class = "brevanto_input_error")
    expect_error(apes(f, lag = "corrected"), "no lagged response",
                 class = "brevanto_input_error")
  }
})

test_that("a bad choice given to bias_correct() or augment() is reported by that function", {
  ## they were reported as fepanel()'s
  set.seed(23)
  d <- data.frame(id = rep(1:30, each = 4), x = rnorm(120))
  d$y <- rbinom(120, 1, plogis(rep(rnorm(30), each = 4) + d$x))
  fit <- suppressMessages(fepanel(y ~ x | id, d))
  for (b in list(list(type = "bogus"), list(vcov = "x"), list(units = "some"),
                 list(progress = NA)))
    expect_error(do.call(bias_correct, c(list(fit), b)),
                 paste0("^bias_correct: '", names(b), "'"),
                 class = "brevanto_input_error")
  skip_if_not_installed("generics")
  for (b in list(list(type.predict = "prob"), list(type.residuals = "partial")))
    expect_error(do.call(generics::augment, c(list(fit), b)),
                 paste0("^augment.fepanel: '", names(b), "'"),
                 class = "brevanto_input_error")
})

test_that("the partial effects of a fit that dropped no unit do not speak of dropped units", {
  ## "averaged over all 200 observations, the 0 of dropped units with
  ## partial effect 0"
  set.seed(24)
  d <- data.frame(id = rep(1:50, each = 4), x = rnorm(200))
  d$y <- abs(rnorm(200, 1 + rep(rnorm(50), each = 4) + d$x))
  d$b <- rep(c(0, 1), 100)               # every unit's response varies
  d$b[d$id == 1] <- 0
  fits <- list(suppressMessages(fepanel(y ~ x | id, d, model = "truncreg")),
               suppressMessages(fepanel(b ~ x | id, d[d$id != 1, ], method = "ML")),
               suppressMessages(fepanel(b ~ x | id, d, method = "ML")))
  dropped <- c(FALSE, FALSE, TRUE)
  for (i in seq_along(fits)) {
    expect_identical(fits[[i]]$nobs < nrow(d) - 4 * (i == 2), dropped[i])
    out <- capture.output(print(apes(fits[[i]], sample = "all", effects = "profile")))
    expect_identical(any(grepl("of dropped units with partial effect 0", out)), dropped[i])
    expect_true(any(grepl("averaged over all", out)))
  }
})

test_that("a truncated regression's effects and their standard errors are the delta method over the likelihood with unit dummies", {
  set.seed(25)
  n <- 20; T <- 4
  d <- data.frame(id = rep(seq_len(n), each = T), x = rnorm(n * T),
                  b = rbinom(n * T, 1, 0.5))
  d$y <- rnorm(n)[d$id] + 0.8 * d$x - 0.6 * d$b + rnorm(n * T)
  d <- d[d$y > 0, ]
  fit <- suppressMessages(fepanel(y ~ x + b | id, d, model = "truncreg", method = "ML"))
  used <- d[d$id %in% names(fit$alpha)[is.finite(fit$alpha)], ]
  u <- match(used$id, names(fit$alpha))
  ## (beta, log sigma, alpha): the log-likelihood and its maximum
  ll <- function(p) {
    s <- exp(p[3])
    eta <- p[-(1:3)][u] + p[1] * used$x + p[2] * used$b
    sum(dnorm((used$y - eta) / s, log = TRUE) - log(s) - pnorm(eta / s, log.p = TRUE))
  }
  o <- optim(c(fit$theta, fit$alpha[is.finite(fit$alpha)]), ll, method = "BFGS",
             control = list(fnscale = -1, reltol = 1e-14, maxit = 5000))
  V <- solve(-optimHess(o$par, ll))
  ape <- function(p, r) {
    s <- exp(p[3])
    m <- function(eta) switch(r, conditional = eta + s * dnorm(eta / s) / pnorm(eta / s),
                              probability = pnorm(eta / s))
    base <- p[-(1:3)][u] + p[1] * used$x
    h <- 1e-6
    c(x = p[[1]] * mean((m(base + p[2] * used$b + h) - m(base + p[2] * used$b - h)) / (2 * h)),
      b = mean(m(base + p[[2]]) - m(base)))
  }
  for (r in c("conditional", "probability")) {
    a <- apes(fit, response = r)
    G <- sapply(seq_along(o$par), function(l) {
      e <- 1e-5 * (seq_along(o$par) == l)
      (ape(o$par + e, r) - ape(o$par - e, r)) / 2e-5
    })
    expect_equal(coef(a), ape(o$par, r), tolerance = 1e-6)
    expect_equal(sqrt(diag(vcov(a))), sqrt(diag(G %*% V %*% t(G))), tolerance = 1e-4)
  }
})

test_that("an ordered MPL fit of categories that the covariate separates warns, as the ML fit does", {
  ## the adjustment is computed at an ML estimate that ran off (x at 734):
  ## the MPL fit gave x = 6.8 with a standard error of 0.9 and no warning
  set.seed(18)
  d <- data.frame(id = rep(1:40, each = 5), x = rnorm(200))
  d$y <- findInterval(d$x, c(-0.5, 0.5)) + 1L
  for (m in c("ologit", "oprobit")) {
    w <- character()
    withCallingHandlers(suppressMessages(fepanel(y ~ x | id, d, model = m)),
                        brevanto_warning = function(c) {
                          w <<- c(w, conditionMessage(c))
                          invokeRestart("muffleWarning")
                        })
    expect_true(any(grepl("separate the categories", w)), info = m)
  }
  ## categories that no covariate separates: no such warning
  d$y <- findInterval(d$x + rlogis(200), c(-0.5, 0.5)) + 1L
  expect_no_warning(suppressMessages(fepanel(y ~ x | id, d, model = "ologit")))
})

test_that("a binary fit whose covariates together separate the response within units warns", {
  ## y = 1 where x1 + x2 > 0: no covariate alone separates it, and the ML
  ## fit returned coefficients of 184 and 161 without a warning (the MPL
  ## fit 2.6 and 2.5, from an adjustment computed there)
  set.seed(19)
  d <- data.frame(id = rep(1:40, each = 5), x1 = rnorm(200), x2 = rnorm(200))
  d$y <- +(d$x1 + d$x2 > 0)
  for (m in c("logit", "probit")) for (me in c("ML", "MPL")) {
    w <- character()
    withCallingHandlers(suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = m, method = me)),
                        brevanto_warning = function(c) {
                          w <<- c(w, conditionMessage(c))
                          invokeRestart("muffleWarning")
                        })
    expect_true(any(grepl("together may separate the response", w)), info = paste(m, me))
  }
  ## glm with unit dummies sees the same
  gw <- character()
  withCallingHandlers(glm(y ~ x1 + x2 + factor(id), binomial, d),
                      warning = function(c) {
                        gw <<- c(gw, conditionMessage(c))
                        invokeRestart("muffleWarning")
                      })
  expect_true(any(grepl("fitted probabilities numerically 0 or 1", gw)))
  d$y <- +(d$x1 + d$x2 + rlogis(200) > 0)
  expect_no_warning(suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML")))
  ## a unit whose covariate is in the hundreds is fitted with probability 1
  ## at a finite estimate: no warning
  d <- rbind(d, data.frame(id = 41, x1 = c(-100, 100, -90, 95), x2 = 0, y = c(0, 1, 0, 1)))
  expect_no_warning(suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML")))
})

test_that("an ordered fit with a unit whose covariate is in the hundreds does not warn of separation", {
  set.seed(26)
  d <- data.frame(id = rep(1:40, each = 5), x = rnorm(200))
  d$y <- findInterval(d$x + rnorm(40)[d$id] + rlogis(200), c(-0.5, 0.5)) + 1L
  d <- rbind(d, data.frame(id = 41, x = c(-100, 100, -90, 95, 0), y = c(1, 3, 1, 3, 2)))
  for (m in c("ML", "MPL"))
    expect_no_warning(suppressMessages(fepanel(y ~ x | id, d, model = "ologit", method = m)))
})

test_that("the partial effects of a corrected ordered or truncated fit print their variance", {
  ## the print stopped after the table: the variance's line came out empty
  set.seed(7)
  d <- data.frame(id = rep(1:60, each = 5), x = rnorm(300))
  lat <- rep(rnorm(60), each = 5) + 0.8 * d$x + rlogis(300)
  d$yo <- findInterval(lat, c(-1, 0.3, 1.5)) + 1L
  d$yt <- abs(lat) + 0.01
  fits <- list(suppressMessages(fepanel(yo ~ x | id, d, model = "ologit")),
               suppressMessages(fepanel(yt ~ x | id, d, model = "truncreg")))
  for (f in fits) {
    for (b in list(list(R = 3, seed = 1, progress = FALSE), list(type = "jackknife"))) {
      fb <- suppressWarnings(do.call(bias_correct, c(list(f), b)))
      out <- capture.output(print(apes(fb)))
      lab <- if (is.null(b$type)) "variance in 3 simulated panels" else "inverse Hessian of the uncorrected fit"
      expect_true(any(grepl("^Standard errors: delta method", out)), info = f$model)
      expect_true(any(grepl(lab, out, fixed = TRUE)), info = paste(f$model, lab))
    }
  }
})
