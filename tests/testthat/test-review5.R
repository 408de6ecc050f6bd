## Faults found by review, each with the case that shows it.

## The ordered logit's log-likelihood with one dummy per unit, in plain R:
## P(y <= j) = F(kappa_j - eta), kappa_1 = 0 (the unit effects absorb it).
ologit_dummies_ll <- function(beta, kappa, alpha, X, y, unit) {
  cut <- c(-Inf, 0, kappa, Inf)
  eta <- alpha[unit] + drop(X %*% beta)
  sum(log(plogis(cut[y + 1L] - eta) - plogis(cut[y] - eta)))
}

test_that("profile intervals of an ordered fit's cutpoints invert the likelihood ratio of the model with unit dummies", {
  ## the cutpoints are sums of exponentials of the searched coordinates;
  ## their intervals were those of the log-differences
  set.seed(11)
  n <- 14; T <- 5
  d <- data.frame(id = rep(seq_len(n), each = T), x = rnorm(n * T))
  lat <- rep(rnorm(n), each = T) + 0.8 * d$x + rlogis(n * T)
  d$y <- findInterval(lat, c(-1, 0.3, 1.5)) + 1L
  fit <- suppressMessages(fepanel(y ~ x | id, d, model = "ologit", method = "ML"))
  ci <- confint(fit, method = "profile")
  cf <- coef(fit)
  expect_true(all(ci[, 1] < cf & cf < ci[, 2]))
  used <- d[d$id %in% names(fit$alpha), ]
  unit <- match(used$id, names(fit$alpha))
  X <- as.matrix(used["x"])
  y <- used$y
  expect_equal(ologit_dummies_ll(cf[1], cf[2:3], fit$alpha, X, y, unit),
               as.double(logLik(fit)), tolerance = 1e-8)
  ## the log-likelihood with coefficient j held at v, maximised over the
  ## rest (the coefficients and the unit effects)
  held <- function(j, v) {
    free <- function(par) {
      cf <- append(par[1:2], v, j - 1L)
      if (cf[2] <= 0 || cf[3] <= cf[2]) return(-1e10)
      ologit_dummies_ll(cf[1], cf[2:3], par[-(1:2)], X, y, unit)
    }
    o <- optim(c(cf[-j], fit$alpha), free, method = "BFGS",
               control = list(fnscale = -1, reltol = 1e-14, maxit = 2000))
    o$value
  }
  top <- as.double(logLik(fit))
  for (j in 1:3) for (side in 1:2)
    expect_equal(2 * (top - held(j, ci[j, side])), qchisq(0.95, 1),
                 tolerance = 1e-4)
})

test_that("plot() draws an ordered fit's first cutpoint on its own scale and refuses the later ones", {
  set.seed(12)
  n <- 30; T <- 4
  d <- data.frame(id = rep(seq_len(n), each = T), x = rnorm(n * T))
  lat <- rep(rnorm(n), each = T) + 0.8 * d$x + rlogis(n * T)
  d$y <- findInterval(lat, c(-1, 0.3, 1.5)) + 1L
  fit <- suppressMessages(fepanel(y ~ x | id, d, model = "ologit", method = "ML"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  r <- plot(fit, which = "2|3", n = 41)
  step <- diff(r$value[1:2])
  expect_lt(abs(r$value[which.max(r$profile)] - coef(fit)[["2|3"]]), step)
  expect_error(plot(fit, which = "3|4"), class = "brevanto_input_error")
})

test_that("a dynamic fit's predictions on newdata read the lag from the fit's rows, and say where there is none", {
  set.seed(13)
  n <- 40; T <- 6
  d <- data.frame(id = rep(seq_len(n), each = T), t = rep(seq_len(T), n),
                  x = rnorm(n * T))
  d$y <- rbinom(n * T, 1, plogis(rep(rnorm(n), each = T) + 0.5 * d$x))
  d <- d[-c(9, 10), ]                     # unit 2: a gap, a second spell
  fit <- suppressMessages(fepanel(y ~ x | id, d, dynamic = TRUE, time = "t",
                                  method = "ML"))
  used <- names(fit$alpha)[is.finite(fit$alpha)]
  ## rows of one period alone: their lags are in the fit (its modelled
  ## rows reach back to each spell's initial period)
  for (tt in c(2, 4, T)) {
    rows <- d[d$t == tt & d$id %in% used, ]
    expect_equal(predict(fit, newdata = rows),
                 predict(fit)[rownames(rows)])
  }
  ## the period after the last: the lag is the last response
  last <- d[d$t == T & d$id %in% used, ]
  nxt <- transform(last, t = T + 1, x = 0.3)
  given <- nxt
  given[["lag(y)"]] <- last$y
  expect_equal(predict(fit, newdata = nxt, type = "response"),
               predict(fit, newdata = given, type = "response"))
  expect_false(anyNA(predict(fit, newdata = nxt)))
  ## two periods ahead, with nothing in between: NA, said
  far <- transform(last[1:2, ], t = T + 2)
  expect_message(p <- predict(fit, newdata = far), "2 rows of 'newdata' have no response")
  expect_true(all(is.na(p)))
})

test_that("profile intervals of a CML fit invert the conditional likelihood ratio of survival::clogit", {
  skip_if_not_installed("survival")
  set.seed(14)
  n <- 40; T <- 4
  d <- data.frame(id = rep(seq_len(n), each = T), x1 = rnorm(n * T),
                  x2 = rnorm(n * T))
  d$y <- rbinom(n * T, 1, plogis(rep(rnorm(n), each = T) + d$x1 - 0.5 * d$x2))
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "CML"))
  ci <- confint(fit, method = "profile")
  top <- as.double(logLik(fit))
  ## the conditional log-likelihood with x1 (x2) held at v, x2 (x1) free
  ## (clogit() calls coxph() in its caller's frame)
  e <- new.env(parent = asNamespace("survival"))
  held <- function(p, v) {
    e$d <- transform(d, off = v * d[[p]], free = d[[setdiff(c("x1", "x2"), p)]])
    eval(quote(clogit(y ~ free + offset(off) + strata(id), data = d,
                      method = "exact")), e)$loglik[2]
  }
  for (p in c("x1", "x2")) for (side in 1:2)
    expect_equal(2 * (top - held(p, ci[p, side])), qchisq(0.95, 1),
                 tolerance = 1e-6)
  expect_error(confint(suppressMessages(fepanel(y ~ x1 | id, transform(d, t = rep(1:T, n)),
                                                method = "PCML", dynamic = TRUE, time = "t")),
                       method = "profile"),
               "two-step", class = "brevanto_input_error")
})

test_that("anova() of MPL fits warns where their modified likelihood ratio says nothing", {
  ## each fit's adjustment is at its own ML estimate: the larger fit's
  ## criterion can be the lower, and a simulated one adds noise
  panel <- function(seed, shift) {
    set.seed(seed)
    n <- 60; T <- 5
    a <- rnorm(n)
    d <- data.frame(id = rep(seq_len(n), each = T), t = rep(seq_len(T), n))
    d$x <- rnorm(n * T) + shift * a[d$id]
    d$y <- rbinom(n * T, 1, plogis(a[d$id] + 0.5 * d$x))
    d
  }
  cases <- list(
    list(shift = 1, adjust = "simulate", says = "simulated"),
    list(shift = 0, adjust = "markov", says = "negative"),
    list(shift = 1, adjust = "markov", says = NA))
  for (cs in cases) {
    d <- panel(1, cs$shift)     # the simulated draws follow on from it
    f0 <- suppressMessages(fepanel(y ~ x | id, d, dynamic = TRUE, time = "t",
                                   adjust = cs$adjust, nsim = 200))
    f1 <- suppressMessages(update(f0, . ~ . + I(x^2)))
    if (is.na(cs$says)) {
      expect_no_warning(a <- anova(f0, f1))
      expect_gte(a[2, "modified LR"], 0)
    } else {
      expect_warning(a <- anova(f0, f1), cs$says, class = "brevanto_warning")
      expect_lt(a[2, "modified LR"], 0)
    }
  }
})

test_that("modelsummary's vcov = ~ g and sandwich's vcovHC() give the variances of a glm with unit dummies, character units included", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("modelsummary")
  set.seed(15)
  n <- 50; T <- 4
  d <- data.frame(id = rep(sprintf("u%02d", seq_len(n)), each = T),
                  x1 = rnorm(n * T), x2 = rnorm(n * T),
                  g = sample(letters[1:9], n * T, replace = TRUE))
  d$y <- rbinom(n * T, 1, plogis(rep(rnorm(n), each = T) + 0.6 * d$x1))
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  gl <- glm(y ~ x1 + x2 + factor(id), binomial,
            d[d$id %in% names(fit$alpha)[is.finite(fit$alpha)], ],
            control = glm.control(epsilon = 1e-13, maxit = 100))
  cf <- c("x1", "x2")
  for (cl in list(~ id, ~ g)) {
    ## modelsummary asks insight, which asked sandwich::vcovCL(): an error
    ## for a character unit, and the dropped units counted as groups
    expect_equal(insight::get_varcov(fit, vcov = "vcovCL",
                                     vcov_args = list(cluster = cl)),
                 vcov(fit, cluster = cl))
    expect_equal(unname(vcov(fit, cluster = cl)),
                 unname(sandwich::vcovCL(gl, cluster = cl)[cf, cf]),
                 tolerance = 1e-6)
    tab <- modelsummary::modelsummary(fit, vcov = cl, output = "data.frame",
                                      fmt = 6)
    expect_equal(as.numeric(gsub("[()]", "", tab[tab$statistic == "std.error", "(1)"])),
                 unname(sqrt(diag(vcov(fit, cluster = cl)))), tolerance = 1e-5)
  }
  for (type in c("HC0", "HC1"))
    expect_equal(unname(sandwich::vcovHC(fit, type = type)),
                 unname(sandwich::vcovHC(gl, type = type)[cf, cf]), tolerance = 1e-6)
  expect_error(sandwich::vcovHC(fit), "HC0", class = "brevanto_input_error")
})

test_that("working residuals of a truncated regression are on the scale of the linear predictor", {
  ## they were the response residuals
  set.seed(16)
  n <- 40; T <- 4
  d <- data.frame(id = rep(seq_len(n), each = T), x = rnorm(n * T))
  d$y <- rep(rnorm(n), each = T) + d$x + rnorm(n * T)
  d <- d[d$y > 0, ]
  fit <- suppressMessages(fepanel(y ~ x | id, d, model = "truncreg", method = "ML"))
  eta <- predict(fit)
  s <- coef(fit)[["sigma"]]
  mu <- function(e) e + s * dnorm(e / s) / pnorm(e / s)
  h <- 1e-5
  slope <- (mu(eta + h) - mu(eta - h)) / (2 * h)
  expect_equal(residuals(fit, "working"), residuals(fit, "response") / slope,
               tolerance = 1e-7)
})

test_that("a dynamic panel whose times advance by 2 is refused with the reason", {
  set.seed(17)
  d <- data.frame(id = rep(1:30, each = 4), year = rep(seq(2001, 2007, 2), 30),
                  x = rnorm(120))
  d$y <- rbinom(120, 1, 0.5)
  expect_error(suppressMessages(fepanel(y ~ x | id, d, dynamic = TRUE, time = "year")),
               "steps other than 1", class = "brevanto_input_error")
  expect_length(coef(suppressMessages(fepanel(y ~ x | id, d, dynamic = TRUE,
                                              time = ~ (year - 2001) / 2))), 2)
})

test_that("contrasts that name no function are refused by argument", {
  d <- data.frame(id = rep(1:20, each = 4), x = rnorm(80),
                  g = factor(rep(c("a", "b"), 40)), y = rbinom(80, 1, 0.5))
  expect_error(fepanel(y ~ x + g | id, d, contrasts = list(g = "contr.nope")),
               "'contr.nope'", class = "brevanto_input_error")
  ok <- lapply(list("contr.sum", contr.sum, contr.sum(2)), function(ctr)
    coef(suppressMessages(fepanel(y ~ x + g | id, d, method = "ML",
                                  contrasts = list(g = ctr)))))
  expect_equal(ok[[2]], ok[[1]])
  expect_equal(unname(ok[[3]]), unname(ok[[1]]))
})

test_that("anova() of bias-corrected fits is the test of the fits before their correction", {
  ## the criteria at corrected estimates, which maximise nothing, gave a
  ## statistic under the heading of maximised criteria
  set.seed(16)
  n <- 100; T <- 4
  d <- data.frame(id = rep(seq_len(n), each = T), t = rep(seq_len(T), n),
                  x1 = rnorm(n * T), x2 = rnorm(n * T))
  d$y <- rbinom(n * T, 1, plogis(rep(rnorm(n), each = T) + 0.5 * d$x1))
  f0 <- suppressMessages(fepanel(y ~ x1 | id, d, dynamic = TRUE, time = "t"))
  f1 <- suppressMessages(update(f0, . ~ . + x2))
  b0 <- bias_correct(f0, R = 10, seed = 1)
  b1 <- bias_correct(f1, R = 10, seed = 1)
  expect_false(isTRUE(all.equal(as.double(logLik(b1)), as.double(logLik(f1)))))
  a <- anova(b0, b1)
  expect_equal(unclass(a), unclass(anova(f0, f1)), ignore_attr = TRUE)
  expect_match(attr(a, "heading")[2], "before their bias correction")
  expect_equal(a[2, "modified LR"], anova(f0, b1)[2, "modified LR"])
})

test_that("weights, offset and time of another length than the data are refused by argument", {
  d <- data.frame(id = rep(1:20, each = 4), t = rep(1:4, 20), x = rnorm(80),
                  y = rbinom(80, 1, 0.5))
  short <- rep(1, 10)
  cases <- list(
    weights = quote(fepanel(y ~ x | id, d, method = "ML", weights = short)),
    offset = quote(fepanel(y ~ x | id, d, method = "ML", offset = short)),
    time = quote(fepanel(y ~ x | id, d, dynamic = TRUE, time = ~ short)))
  for (arg in names(cases)) {
    err <- tryCatch(eval(cases[[arg]]), error = function(e) e)
    expect_s3_class(err, "brevanto_input_error")
    expect_identical(err$arg, arg)
  }
})
