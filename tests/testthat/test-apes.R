## Average partial effects against bife, against the delta method over
## every coefficient of a glm with unit dummies, and against marginaleffects.

varying <- function(d, rows = rep(TRUE, nrow(d))) {
  v <- ave(d$y[rows], d$id[rows], FUN = function(y) length(unique(y)) > 1)
  d[rows, ][v == 1, ]
}

## The APEs as a function of every glm coefficient (the unit dummies
## included), and their delta-method variance with vcov(glm).
glm_apes <- function(g, d, link, lag = NULL) {
  F <- if (link == "logit") plogis else pnorm
  f <- if (link == "logit") dlogis else dnorm
  cf <- coef(g)
  X <- model.matrix(g)
  ape <- function(b) {
    eta <- drop(X %*% b)
    with0 <- function(cols) eta - drop(X[, cols, drop = FALSE] %*% b[cols])
    out <- c(x = mean(b[["x"]] * f(eta)),
             z = mean(F(with0("z") + b[["z"]]) - F(with0("z"))),
             gb = mean(F(with0(c("gb", "gc")) + b[["gb"]]) - F(with0(c("gb", "gc")))),
             gc = mean(F(with0(c("gb", "gc")) + b[["gc"]]) - F(with0(c("gb", "gc")))))
    if (!is.null(lag))
      out <- c(out, lag = mean(F(with0(lag) + b[[lag]]) - F(with0(lag))))
    out
  }
  est <- ape(cf)
  G <- sapply(seq_along(cf), function(j) {
    h <- 1e-6 * max(1, abs(cf[j]))
    up <- cf; up[j] <- up[j] + h
    dn <- cf; dn[j] <- dn[j] - h
    (ape(up) - ape(dn)) / (2 * h)
  })
  list(estimate = est, vcov = G %*% vcov(g) %*% t(G))
}

test_that("APEs and their variance equal the delta method over all coefficients of a glm with unit dummies", {
  d <- apes_panel()
  d <- d[d$time > 0, ]
  fit <- suppressMessages(fepanel(y ~ x + z + g | id, data = d, method = "ML"))
  a <- apes(fit, effects = "profile")
  expect_identical(unname(a$kind), c("continuous", "binary", "level", "level"))
  dv <- varying(d)
  g <- glm(y ~ 0 + factor(id) + x + z + g, binomial, dv,
           control = glm.control(epsilon = 1e-12, maxit = 50))
  ref <- glm_apes(g, dv, "logit")
  expect_equal(unname(coef(a)), unname(ref$estimate), tolerance = 1e-6)
  ## through psi, through alpha_i(psi), and the noise of each alpha_i
  expect_equal(unname(vcov(a)), unname(ref$vcov), tolerance = 1e-5)
  ## without the noise of the alpha_i: smaller
  a0 <- apes(fit, effects = "profile", unit_noise = FALSE)
  expect_true(all(diag(vcov(a0)) < diag(vcov(a))))
  expect_equal(coef(a0), coef(a))
})

test_that("the lagged response of a dynamic model is a discrete change, with its glm reference", {
  d <- apes_panel(link = "logit", seed = 5)
  fit <- suppressMessages(fepanel(y ~ x + z + g | id, data = d, dynamic = TRUE,
                                  time = "time", method = "ML"))
  a <- apes(fit, effects = "profile")
  expect_identical(a$kind[["lag(y)"]], "lag")
  d$lagy <- ave(d$y, d$id, FUN = function(y) c(NA, y[-length(y)]))
  dv <- varying(d, d$time > 0)
  g <- glm(y ~ 0 + factor(id) + x + z + g + lagy, binomial, dv,
           control = glm.control(epsilon = 1e-12, maxit = 50))
  ref <- glm_apes(g, dv, "logit", lag = "lagy")
  expect_equal(unname(coef(a)), unname(ref$estimate), tolerance = 1e-6)
  expect_equal(unname(vcov(a)), unname(ref$vcov), tolerance = 1e-5)
})

test_that("sample = \"all\" and n_pop reproduce bife's get_APEs on psid", {
  skip_if_not_installed("bife")
  data(psid, package = "bife", envir = environment())
  fml <- LFP ~ KID1 + KID2 + KID3 + log(INCH) | ID
  ## bife stops at a relative change of the deviance of 1e-8 by default
  b <- bife::bife(fml, data = psid, model = "probit",
                  control = bife::bife_control(dev_tol = 1e-12, iter_max = 100L))
  fit <- suppressMessages(fepanel(fml, data = psid, model = "probit",
                                  method = "ML"))
  ours <- apes(fit, effects = "profile", sample = "all")
  theirs <- bife::get_APEs(b)
  expect_equal(coef(ours), theirs$delta, tolerance = 1e-6)
  ## the default averages over the units used only: the factor 13149 / 5976
  expect_equal(coef(apes(fit, effects = "profile")), coef(ours) * 13149 / 5976)
  ## the finite-population term depends on the effects alone
  n_pop <- 2e5
  fpc_ours <- diag(vcov(apes(fit, effects = "profile", sample = "all", n_pop = n_pop)) - vcov(ours))
  fpc_theirs <- diag(bife::get_APEs(b, n_pop = n_pop)$vcov - theirs$vcov)
  expect_equal(fpc_ours, fpc_theirs, tolerance = 1e-5)
  ## bife's standard errors take the outer product of the observations'
  ## scores (and the expected information) in place of the inverse
  ## Hessian: the same order, not the same numbers
  ratio <- sqrt(diag(vcov(ours)) / diag(theirs$vcov))
  expect_true(all(ratio > 0.8 & ratio < 1.1))
})

test_that("a dynamic fit on an unbalanced panel with gaps reproduces bife's get_APEs on the rows with an observed lag", {
  skip_if_not_installed("bife")
  set.seed(11)
  Ti <- sample(4:8, 150, TRUE)
  d <- data.frame(id = rep(1:150, Ti), time = sequence(Ti))
  d$x <- rnorm(nrow(d)) + 0.5 * rnorm(150)[d$id]
  d$z <- rbinom(nrow(d), 1, 0.4)
  d$y <- as.numeric(runif(nrow(d)) < pnorm(rnorm(150)[d$id] + 0.7 * d$x - 0.6 * d$z))
  ## gaps inside units: the spell after a gap starts from its first response
  d <- d[-c(6, 50, 51, 200, 300, 420), ]
  fit <- suppressMessages(fepanel(y ~ x + z | id, data = d, model = "probit",
                                  dynamic = TRUE, time = "time", method = "ML"))
  prev <- match(paste(d$id, d$time - 1), paste(d$id, d$time))
  d$ylag <- d$y[prev]
  b <- suppressMessages(bife::bife(y ~ x + z + ylag | id, data = d[!is.na(prev), ],
                                   model = "probit",
                                   control = bife::bife_control(dev_tol = 1e-12, iter_max = 100L)))
  expect_equal(unname(coef(fit)), unname(coef(b)), tolerance = 1e-6)
  ours <- apes(fit, effects = "profile", sample = "all")
  expect_equal(unname(coef(ours)), unname(bife::get_APEs(b)$delta), tolerance = 1e-6)
  for (e in c("penalised", "corrected"))
    expect_equal(sign(coef(apes(fit, effects = e))), sign(coef(fit)))
})

test_that("marginaleffects gives apes() through set_coef, which solves the unit effects again", {
  skip_if_not_installed("marginaleffects")
  d <- apes_panel(n = 80, T = 4, seed = 2)
  cases <- list(list(method = "ML", dynamic = FALSE),
                list(method = "MPL", dynamic = FALSE),
                ## the lag of each row rides along in a column of the data
                list(method = "MPL", dynamic = TRUE))
  for (cs in cases) {
    fit <- suppressMessages(fepanel(y ~ x + z | id, data = if (cs$dynamic) d else d[d$time > 0, ],
                                    method = cs$method, dynamic = cs$dynamic,
                                    time = "time"))
    s <- marginaleffects::avg_slopes(fit)
    a <- apes(fit, effects = "profile", unit_noise = FALSE)
    a$estimate <- a$estimate[c("x", "z")]
    a$vcov <- a$vcov[c("x", "z"), c("x", "z")]
    s <- s[match(names(coef(a)), s$term), ]
    expect_equal(s$estimate, unname(coef(a)), tolerance = 1e-6)
    ## marginaleffects differentiates numerically
    expect_equal(s$std.error, unname(sqrt(diag(vcov(a)))), tolerance = 1e-3)
  }
})

test_that("apes() takes any variance of the coefficients and reports it", {
  d <- apes_panel(n = 60, T = 4, seed = 3)
  d <- d[d$time > 0, ]
  fit <- suppressMessages(fepanel(y ~ x + z | id, data = d, model = "probit"))
  a <- apes(fit, effects = "profile", vcov = "sandwich")
  J <- apes(fit, effects = "profile", vcov = diag(c(1, 0)), unit_noise = FALSE)
  ## with V = e1 e1' the variance is the outer product of d APE / d psi_1
  expect_equal(vcov(J)[1, 2]^2, vcov(J)[1, 1] * vcov(J)[2, 2], tolerance = 1e-10)
  expect_equal(unname(vcov(a) - a$parts$alpha), unname(a$parts$coefficients))
  out <- capture.output(print(a))
  expect_true(any(grepl("sandwich over", out)))
  expect_true(any(grepl("observations of the units used", out)))
  ci <- confint(a, "x")
  expect_equal(unname(ci[1, ]), coef(a)[["x"]] + qnorm(c(0.025, 0.975)) *
                 sqrt(vcov(a)[1, 1]))
})

test_that("apes() refuses what it cannot average", {
  d <- apes_panel(n = 30, T = 4, seed = 4)
  d <- d[d$time > 0, ]
  fit <- suppressMessages(fepanel(y ~ x | id, data = d, method = "ML"))
  bad <- list(list(fit, sample = "some"), list(fit, n_pop = 10),
              list(fit, vcov = "bootstrap"), list(fit, vcov = matrix(1, 2, 2)),
              list(fit, unit_noise = NA), list(lm(y ~ x, d)),
              list(fit, lag = "corrected"))
  for (b in bad)
    expect_error(do.call(apes, b), class = "brevanto_input_error")
  ## a misspelt argument is refused, with the nearest one named
  expect_error(apes(fit, vcvo = "sandwich"), "did you mean 'vcov'",
               class = "brevanto_input_error")
  expect_error(apes(fit, smaple = "all"), "'sample'", class = "brevanto_input_error")
  ## a bad choice is reported by apes(), not by the fit
  for (b in list(list(sample = "some"), list(effects = "plugin"), list(lag = "no"),
                 list(response = "mean"), list(progress = "yes")))
    expect_error(do.call(apes, c(list(fit), b)), paste0("^apes: '", names(b), "'"),
                 class = "brevanto_input_error")
})

test_that("the levels of a factor are effects against its base level only under treatment contrasts", {
  d <- apes_panel(n = 60, T = 4, seed = 6)
  d <- d[d$time > 0, ]
  d$o <- factor(d$g, levels = c("a", "b", "c"), ordered = TRUE)
  fit <- suppressMessages(fepanel(y ~ x + g | id, data = d, method = "ML"))
  ref <- coef(apes(fit, effects = "profile"))
  ## P at each level minus P at the base level, from the predictions
  at <- function(lev) {
    nd <- d
    nd$g <- factor(lev, levels = levels(d$g))
    suppressMessages(predict(fit, newdata = nd, type = "response"))
  }
  expect_equal(ref[c("gb", "gc")], c(gb = mean(at("b") - at("a"), na.rm = TRUE),
                                     gc = mean(at("c") - at("a"), na.rm = TRUE)))
  ## other codings (sum, Helmert, the polynomial default of an ordered
  ## factor) make "switched on, the others off" no level at all
  for (f in list(y ~ x + g | id, y ~ x + o | id)) for (ctr in c("contr.sum", "contr.helmert", NA)) {
    v <- all.vars(f)[3]
    cl <- if (is.na(ctr)) NULL else stats::setNames(list(ctr), v)
    if (is.na(ctr) && v == "g") next
    other <- suppressMessages(fepanel(f, data = d, method = "ML", contrasts = cl))
    expect_error(apes(other), v, class = "brevanto_input_error")
  }
})

test_that("the print of a weighted fit's effects points only to what it can compute", {
  d <- apes_panel(n = 60, T = 4, seed = 4)
  d <- d[d$time > 0, ]
  d$w <- 1 + (d$id %% 3)
  wf <- suppressMessages(fepanel(y ~ x | id, data = d, weights = w, method = "ML"))
  expect_gt(wf$dropped[["obs_flat"]], 0.2 * nrow(d))
  out <- paste(capture.output(print(apes(wf))), collapse = " ")
  expect_match(out, "sample = \"all\"")
  expect_false(grepl("penalised", out))
  expect_error(apes(wf, effects = "penalised"), class = "brevanto_input_error")
  ## nobs() and glance() count rows, as the print does; the average divides
  ## by the weights
  for (s in c("estimation", "all")) {
    a <- apes(wf, sample = s)
    rows <- if (s == "all") nrow(d) else wf$nobs
    expect_equal(nobs(a), rows)
    expect_match(paste(capture.output(print(a)), collapse = " "), sprintf(" %d observations", rows))
    if (s == "estimation")
      expect_equal(a$nobs_averaged, sum(d$w[d$id %in% wf$panel$ids]))
    skip_if_not_installed("generics")
    expect_equal(generics::glance(a)$nobs, rows)
  }
})

test_that("a weighted fit's effects equal those of its rows replicated by their weights, over all units too", {
  ## the dropped units' rows count with their weights in the average over
  ## every unit (they counted once each)
  d <- apes_panel(n = 60, T = 4, seed = 4)
  d <- d[d$time > 0, ]
  d$w <- 1 + (d$id %% 3)
  wf <- suppressMessages(fepanel(y ~ x | id, data = d, weights = w, method = "ML"))
  rf <- suppressMessages(fepanel(y ~ x | id, data = d[rep(seq_len(nrow(d)), d$w), ],
                                 method = "ML"))
  expect_gt(wf$dropped[["obs_flat"]], 0)
  for (e in c("profile", "corrected")) for (s in c("estimation", "all"))
    expect_equal(apes(wf, effects = e, sample = s)$estimate,
                 apes(rf, effects = e, sample = s)$estimate, tolerance = 1e-8,
                 info = paste(e, s))
})
