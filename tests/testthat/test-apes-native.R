## The partial effects of the core: the sign of each coefficient kept, the
## exact derivatives against finite differences, the plug-in against the
## R reference it replaces, and the truncated regression's effects against
## numerical derivatives of its predictions.

## A fit's APEs with its coefficients moved to theta; the unit effects are
## solved again at theta.
apes_at <- function(fit, theta, ...) {
  fit$theta <- theta
  coef(apes(fit, ...))
}

fd_jacobian <- function(fit, ..., h = 1e-5) {
  sapply(seq_along(fit$theta), function(l) {
    e <- h * max(1, abs(fit$theta[l])) * (seq_along(fit$theta) == l)
    (apes_at(fit, fit$theta + e, ...) - apes_at(fit, fit$theta - e, ...)) /
      (2 * e[l])
  })
}

test_that("the effects keep the sign of their coefficients on plm's Wages", {
  skip_if_not_installed("plm")
  data("Wages", package = "plm", envir = environment())
  d <- Wages
  d$id <- rep(1:595, each = 7)
  d$time <- rep(1:7, 595)
  d$y <- +(d$union == "yes")
  d$wks10 <- d$wks / 10
  fits <- list(suppressMessages(fepanel(y ~ wks10 | id, d)),
               suppressMessages(fepanel(y ~ wks10 | id, d, model = "probit")),
               suppressMessages(fepanel(y ~ wks10 | id, d, dynamic = TRUE,
                                        time = "time", method = "ML")),
               suppressMessages(fepanel(y ~ wks10 + married | id, d,
                                        dynamic = TRUE, time = "time")))
  for (f in fits)
    for (s in c("estimation", "all"))
      for (e in c("corrected", "penalised", "posterior")) {
        a <- apes(f, sample = s, effects = e)
        cf <- coef(f)[names(coef(a))]
        expect_equal(sign(coef(a)), sign(cf))
      }
  ## the coefficient is +0.234 (z = 1.40); so is the effect's z
  a <- apes(fits[[1]], effects = "corrected")
  expect_gt(coef(a)[["wks10"]], 0)
  expect_equal(unname(coef(a) / sqrt(diag(vcov(a)))), 1.41, tolerance = 0.05)
})

test_that("the core's derivatives equal finite differences, and the result does not depend on the threads", {
  cases <- expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- apes_panel(n = 70, T = 5, link = cs$link, seed = 20 + i)
    if (!cs$dynamic)
      d <- d[d$time > 0, ]
    fit <- suppressMessages(fepanel(y ~ x + z + g | id, data = d, model = cs$link,
                                    dynamic = cs$dynamic, time = "time"))
    a <- apes(fit, effects = "profile")
    expect_equal(unname(t(a$jacobian)), unname(fd_jacobian(fit, effects = "profile")),
                 tolerance = 1e-6)
    ## the corrected effects hold their correction factor fixed: the same
    ## derivative up to the factor's own, of smaller order
    ## the penalised effects report K0 exp(K / K0 - 1) for the corrected
    ## total K and the plug-in total K0: both move with psi
    for (s in c("estimation", "all"))
      expect_equal(unname(t(apes(fit, sample = s, effects = "penalised")$jacobian)),
                   unname(fd_jacobian(fit, sample = s, effects = "penalised")),
                   tolerance = 1e-6)
    ac <- apes(fit, effects = "corrected")
    num <- fd_jacobian(fit, effects = "corrected")
    expect_lt(max(abs(t(ac$jacobian) - num)), 0.1 * max(abs(num)))
    f1 <- fit
    f1$control$nthreads <- 1L
    f3 <- fit
    f3$control$nthreads <- 3L
    expect_identical(apes(f1, effects = "corrected")[c("estimate", "vcov")], apes(f3, effects = "corrected")[c("estimate", "vcov")])
  }
})

test_that("the plug-in effects equal the R reference, and the correction is what the R reference corrects", {
  ns <- asNamespace("brevanto")
  for (dynamic in c(FALSE, TRUE)) {
    d <- apes_panel(n = 80, T = 5, link = "probit", seed = 8)
    if (!dynamic)
      d <- d[d$time > 0, ]
    fit <- suppressMessages(fepanel(y ~ x + z | id, data = d, model = "probit",
                                    dynamic = dynamic, time = "time"))
    pd <- fit$panel
    ep <- ns$effects_panel("probit", dynamic, pd$X, pd$y, pd$T, offset = pd$offset,
                           restart = pd$restart)
    kinds <- ns$ape_kinds(fit)
    ref <- apes_reference$ape_effects(ep, fit$theta, fit$vcov, kinds$kind, kinds$group,
                          "profile", "kept")
    a <- apes(fit, effects = "profile")
    expect_equal(unname(coef(a)), ref$estimate, tolerance = 1e-7)
    ## the reference keeps the variance of the units' noise per effect only,
    ## and in a dynamic panel takes the information at the observed lags
    ## where the core takes its expectation over the response chain
    expect_equal(unname(a$parts$coefficients), unname(ref$parts$coefficients),
                 tolerance = 1e-6)
    expect_equal(diag(a$parts$alpha), diag(ref$parts$alpha),
                 tolerance = if (dynamic) 1e-2 else 1e-6)
    ## the corrected sum of each unit, at the profile root moved by its
    ## first-order bias A_i / I_i, minus the variance term: on the log scale
    ## it is within second order of the R reference's additive correction
    alpha <- ns$unit_roots(ep, fit$theta, ns$effects_start(ep, fit$theta), FALSE)
    uq <- ns$unit_quantities(ep, alpha, fit$theta, TRUE)
    s <- apes_reference$effect_sums(ep, alpha + uq$A / uq$I, fit$theta, 1L, "continuous", 1L, TRUE)
    expect_equal(coef(apes(fit, effects = "corrected"))[["x"]], sum(s$H) / fit$nobs, tolerance = 0.01)
  }
})

test_that("the truncated regression's effects are the derivatives of its predictions", {
  set.seed(4)
  d <- expand.grid(time = 1:5, id = 1:80)
  d$x <- rnorm(nrow(d))
  d$w <- rbinom(nrow(d), 1, 0.5)
  d$y <- rnorm(80, 1)[d$id] + 0.7 * d$x - 0.4 * d$w + rnorm(nrow(d))
  d <- d[d$y > 0, ]
  fit <- suppressMessages(fepanel(y ~ x + w | id, data = d, model = "truncreg"))
  h <- 1e-5
  up <- d; up$x <- up$x + h
  dn <- d; dn$x <- dn$x - h
  sigma <- coef(fit)[["sigma"]]
  ## the units dropped for too few rows have no effect and no prediction
  pr <- function(nd, type = "link") suppressMessages(predict(fit, nd, type = type))
  cond <- mean(pr(up, "response") - pr(dn, "response"), na.rm = TRUE) / (2 * h)
  prob <- mean(pnorm(pr(up) / sigma) - pnorm(pr(dn) / sigma), na.rm = TRUE) / (2 * h)
  expect_equal(coef(apes(fit))[["x"]], cond, tolerance = 1e-6)
  expect_equal(coef(apes(fit, response = "probability"))[["x"]], prob, tolerance = 1e-6)
  expect_equal(coef(apes(fit, response = "latent")), coef(fit)[c("x", "w")])
  ## the units dropped for too few rows have finite effects that are not
  ## estimated, so an average over all units has no value for them; and
  ## the plug-in is the only estimator of this model
  expect_gt(fit$dropped[["units_short"]], 0)
  for (b in list(list(sample = "all"), list(effects = "penalised"),
                 list(effects = "corrected")))
    expect_error(do.call(apes, c(list(fit), b)), names(b),
                 class = "brevanto_input_error")
  expect_identical(apes(fit, effects = "profile")$effects, "profile")
  ## the delta method's derivative in (psi, log sigma), effects re-solved
  for (r in c("conditional", "probability")) {
    ar <- apes(fit, response = r)
    expect_equal(unname(t(ar$jacobian)), unname(fd_jacobian(fit, response = r)),
                 tolerance = 1e-6)
  }
})

test_that("apes objects make data frames and modelsummary tables", {
  d <- apes_panel(n = 60, T = 4, seed = 9)
  d <- d[d$time > 0, ]
  fit <- suppressMessages(fepanel(y ~ x + z | id, data = d))
  a <- apes(fit, effects = "corrected")
  df <- as.data.frame(a)
  expect_identical(df$term, c("x", "z"))
  expect_equal(df$std.error, unname(sqrt(diag(vcov(a)))))
  gl <- generics::glance(a)
  expect_identical(gl$nobs, nobs(a))
  out <- capture.output(print(a))
  expect_true(any(grepl("bias- and variance-corrected;$", out)))
  expect_true(any(grepl("averaged over the", out)))
  ## the print fits a terminal of 80 columns, for every kind of average
  for (b in list(a, apes(fit, sample = "all"), apes(fit, effects = "profile", sample = "all")))
    expect_true(all(nchar(capture.output(print(b)), type = "width") <= 80))
  ## only the plug-in effects put the dropped units at partial effect 0
  said_zero <- function(e) any(grepl("partial effect 0",
                                     capture.output(print(apes(fit, effects = e, sample = "all")))))
  expect_identical(vapply(c("profile", "corrected", "penalised", "posterior"), said_zero, NA),
                   c(profile = TRUE, corrected = TRUE, penalised = FALSE, posterior = FALSE))
  expect_true(any(grepl("effects = \"profile\", sample = \"all\")", out)))
  skip_if_not_installed("modelsummary")
  expect_no_warning(tab <- modelsummary::modelsummary(list(a), output = "data.frame"))
  expect_true("x" %in% tab$term)
})

test_that("lag = \"corrected\" takes the lag's effect from the bootstrap-corrected fit, a corrected fit gives every effect, and the print says which", {
  d <- apes_panel(n = 60, T = 5, seed = 12)
  fit <- suppressMessages(fepanel(y ~ x | id, data = d, dynamic = TRUE, time = "time"))
  a <- apes(fit, effects = "corrected")
  expect_identical(a$lag_source, "fit")
  expect_true(any(grepl("lag = \"corrected\"", capture.output(print(a)))))
  ## the lag's effect and variance from the corrected fit, x's from the fit
  for (e in c("penalised", "corrected")) {
    set.seed(5)
    al <- suppressWarnings(apes(fit, effects = e, lag = "corrected", progress = FALSE))
    set.seed(5)
    bl <- apes(suppressWarnings(bias_correct(fit, progress = FALSE)), effects = e)
    af <- apes(fit, effects = e)
    expect_equal(coef(al), c(coef(af)["x"], coef(bl)["lag(y)"]))
    expect_equal(diag(vcov(al)), c(diag(vcov(af))["x"], diag(vcov(bl))["lag(y)"]))
    expect_true(all(eigen(vcov(al))$values > 0))
    expect_match(paste(capture.output(print(al)), collapse = " "),
                 "lag's effect is at the coefficients of the bootstrap-corrected fit.*other effects at the fit's.*lag's \\(corrected\\) coefficients': variance in 10 simulated panels")
  }
  ## by default the lag's effect is the posterior effects' at the corrected
  ## coefficients, x's the posterior effects' at the fit's
  set.seed(5)
  ad <- suppressWarnings(apes(fit, lag = "corrected", progress = FALSE))
  set.seed(5)
  bd <- apes(suppressWarnings(bias_correct(fit, progress = FALSE)))
  expect_identical(c(ad$effects, ad$lag_effects), c("posterior", "posterior"))
  expect_equal(coef(ad), c(coef(apes(fit))["x"], coef(bd)["lag(y)"]))
  expect_match(paste(capture.output(print(ad)), collapse = " "),
               "other effects at the fit's .*keep those coefficients' short-panel bias")
  bc <- suppressWarnings(bias_correct(fit, R = 10L, seed = 1))
  ## a corrected fit is used as it is
  ab <- apes(bc, effects = "corrected")
  expect_identical(ab$lag_source, "bootstrap-corrected fit")
  out <- capture.output(print(ab))
  expect_true(any(grepl("bootstrap-corrected fit", out)))
  ## and names the variance it carries through
  expect_true(any(grepl("the coefficients.: variance in 10 simulated panels", out)))
  expect_equal(sign(coef(ab)), sign(coef(bc)))
  expect_false(isTRUE(all.equal(coef(ab), coef(a))))
})

test_that("the posterior effects, at the weights' maximum and after 300 EM steps, equal the R reference, their Jacobian finite differences, whatever the threads", {
  cases <- expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- apes_panel(n = 60, T = 5, link = cs$link, seed = 30 + i)
    if (!cs$dynamic)
      d <- d[d$time > 0, ]
    fit <- suppressMessages(fepanel(y ~ x + z + g | id, data = d, model = cs$link,
                                    dynamic = cs$dynamic, time = "time"))
    for (steps in list(NULL, 300L)) {
      old <- options(brevanto.posterior_steps = if (is.null(steps)) -1L else steps)
      for (s in c("estimation", "all")) {
        a <- apes(fit, effects = "posterior", sample = s)
        ref <- posterior_reference(fit, s, steps)
        expect_equal(coef(a), coef(ref), tolerance = 1e-10)
        expect_equal(a$jacobian, ref$jacobian, tolerance = 1e-7)
        expect_equal(a$vcov, ref$vcov, tolerance = 1e-7)
        expect_equal(a$parts$alpha, ref$parts$alpha, tolerance = 1e-8)
        expect_equal(a$mu, ref$mu, tolerance = 1e-10)
        ## the maximum holds to the solver's tolerance, from either start
        expect_equal(a$prior$weights, ref$prior$weights, tolerance = 1e-8)
      }
      ## the Jacobian of the estimate as computed, the weights solved again
      ## (or the EM re-run) at each psi
      expect_equal(unname(t(a$jacobian)),
                   unname(fd_jacobian(fit, sample = "all", effects = "posterior")),
                   tolerance = 1e-6)
      options(old)
    }
    f1 <- fit
    f1$control$nthreads <- 1L
    f3 <- fit
    f3$control$nthreads <- 3L
    expect_identical(apes(f1, effects = "posterior")[c("estimate", "vcov", "mu")],
                     apes(f3, effects = "posterior")[c("estimate", "vcov", "mu")])
    ## the core's progress calls leave the result as it is
    bar <- capture.output(r <- asNamespace("brevanto")$posterior_core(
      fit, asNamespace("brevanto")$penalised_rows(fit), fit$theta,
      asNamespace("brevanto")$ape_kinds(fit), rep(TRUE, length(a$mu)), progress = TRUE),
      type = "message")
    expect_match(paste(bar, collapse = ""), "100%")
    a <- apes(fit, effects = "posterior", sample = "all")
    expect_equal(r$total / a$nobs_averaged, unname(coef(a)))
  }
})

test_that("the posterior effects of a weighted fit count a row of weight k as k rows", {
  d <- apes_panel(n = 70, T = 4, seed = 17)
  d <- d[d$time > 0, ]
  set.seed(3)
  d$w <- sample(1:3, nrow(d), TRUE)
  ## a unit with a constant response, dropped by the fit, carries weights too
  d$y[d$id == 1] <- 1
  rep_d <- d[rep(seq_len(nrow(d)), d$w), ]
  for (link in c("logit", "probit")) {
    fw <- suppressMessages(fepanel(y ~ x + z | id, data = d, weights = w, model = link,
                                   method = "ML"))
    fr <- suppressMessages(fepanel(y ~ x + z | id, data = rep_d, model = link,
                                   method = "ML"))
    fr$theta <- fw$theta
    for (s in c("estimation", "all")) {
      aw <- apes(fw, effects = "posterior", sample = s)
      ar <- apes(fr, effects = "posterior", sample = s)
      expect_equal(coef(aw), coef(ar), tolerance = 1e-10)
      expect_equal(aw$jacobian, ar$jacobian, tolerance = 1e-8)
      expect_equal(aw$parts$alpha, ar$parts$alpha, tolerance = 1e-8)
      expect_equal(aw$nobs_averaged, ar$nobs_averaged)
    }
    expect_true(any(grepl("averaged with the fit's weights", capture.output(print(aw)))))
  }
})

test_that("the posterior effects of long panels and of rows far out on the index equal the R reference", {
  ## 600 periods: the logit's products of 1 + exp(-|e|) taken in runs of
  ## 512 rows and the probit's of Phi below 1e-150; an offset of +-650 on
  ## rows whose response it predicts, where exp(-e) no longer factors
  for (link in c("logit", "probit")) {
    d <- apes_panel(n = 12, T = 600, link = link, seed = 41)
    d <- d[d$time > 0, ]
    d$o <- 0
    far <- d$time %% 97 == 0
    if (link == "logit")
      d$o[far] <- ifelse(d$y[far] == 1, 650, -650)
    fit <- suppressMessages(fepanel(y ~ x + z | id, data = d, model = link, offset = o))
    for (s in c("estimation", "all")) {
      a <- apes(fit, effects = "posterior", sample = s)
      ref <- posterior_reference(fit, s, NULL)
      expect_equal(coef(a), coef(ref), tolerance = 1e-10)
      expect_equal(a$vcov, ref$vcov, tolerance = 1e-7)
      expect_equal(a$mu, ref$mu, tolerance = 1e-10)
    }
  }
})

test_that("the grid's weights reach their maximum where a few units' likelihood lies far from every weighted point", {
  ## a weighted probit panel whose units of constant response pull weight
  ## to the grid's edge: there the solver's Hessian spans ten orders of
  ## magnitude, and a ridge of its largest entry's scale made the steps go
  ## uphill (it stopped after two, with the warning)
  set.seed(6)
  N <- 2000
  id <- rep(seq_len(N), each = 6)
  X <- matrix(rnorm(N * 6 * 3), ncol = 3, dimnames = list(NULL, paste0("x", 1:3)))
  a <- rnorm(N)[id] + 0.3 * X[, 1]
  y <- as.double(runif(length(id)) < pnorm(a + drop(X %*% c(1, -0.5, 0.25))))
  d <- data.frame(id = id, y = y, X)
  d$x3 <- as.double(d$x3 > 0)
  d$w <- rep(sample(1:3, N, TRUE), each = 6)
  fw <- suppressMessages(fepanel(y ~ x1 + x2 + x3 | id, d, model = "probit",
                                 weights = w, method = "ML"))
  rep_d <- d[rep(seq_len(nrow(d)), d$w), ]
  fr <- suppressMessages(fepanel(y ~ x1 + x2 + x3 | id, rep_d, model = "probit", method = "ML"))
  fr$theta <- fw$theta
  for (s in c("estimation", "all")) {
    aw <- expect_no_warning(apes(fw, effects = "posterior", sample = s))
    ar <- apes(fr, effects = "posterior", sample = s)
    expect_equal(coef(aw), coef(ar), tolerance = 1e-8)
    expect_equal(aw$vcov, ar$vcov, tolerance = 1e-6)
  }
  ## the unweighted fit against the R reference, whose solver must converge
  ref <- posterior_reference(fr, "all", NULL)
  expect_equal(coef(apes(fr, effects = "posterior", sample = "all")), coef(ref),
               tolerance = 1e-8)
})
