## Faults found by driving the fitting pipeline as users do: methods of a
## fit without its data, weighted fits, conditional fits.

quiet_fit <- function(...) suppressMessages(fepanel(...))

test_that("marginaleffects averages the slopes of a fit whose data are gone", {
  skip_if_not_installed("marginaleffects")
  d <- sim_panel_df(50, 5, seed = 31)
  d$f <- factor(c("a", "b", "c")[1 + (seq_len(nrow(d)) %% 3)])
  dd <- sim_panel_df(50, 5, rho = 0.5, seed = 32)
  fits <- list(static = quiet_fit(y ~ x1 + x2 + f | id, d, method = "ML"),
               dynamic = quiet_fit(y ~ x1 + x2 | id, dd, dynamic = TRUE,
                                   time = "time"),
               periods = quiet_fit(y ~ x1 + factor(time) | id, dd,
                                   dynamic = TRUE, time = "time"))
  logged <- quiet_fit(y ~ x1 + exp(x2) | id, d, method = "ML")
  ## factor(time) draws marginaleffects' once-a-session note on the fly
  ## conversion, whichever test meets it first
  ask <- function(f) withCallingHandlers(
    as.data.frame(marginaleffects::avg_slopes(f))[
      , c("term", "contrast", "estimate", "std.error")],
    warning = function(w)
      if (grepl("treated as a categorical", conditionMessage(w)))
        invokeRestart("muffleWarning"))
  before <- lapply(fits, ask)
  rm(d, dd)
  expect_equal(lapply(fits, ask), before, tolerance = 1e-8)
  ## a variable the design holds only transformed cannot be read back
  expect_error(insight::get_data(logged), class = "brevanto_input_error")
})

test_that("plot() of a weighted fit draws its profile log-likelihood", {
  d <- sim_panel_df(40, 4, seed = 33)
  d$w <- 1 + (d$id %% 3)
  fit <- quiet_fit(y ~ x1 + x2 | id, d, method = "ML", weights = w)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cv <- plot(fit, which = "x1", n = 5)
  expect_true(all(is.na(cv$modified)))
  ## the weighted glm with unit dummies, profiled by offset
  prof <- vapply(cv$value, function(b) {
    g <- suppressWarnings(glm(y ~ x2 + factor(id), binomial, d, weights = w,
                              offset = b * x1))
    as.numeric(logLik(g))
  }, 0)
  expect_equal(cv$profile, prof - as.numeric(logLik(fit)), tolerance = 1e-6)
})

test_that("a conditional fit gives its rows and names the method it refuses", {
  d <- sim_panel_df(40, 4, seed = 34)
  cml <- quiet_fit(y ~ x1 + x2 | id, d, method = "CML")
  ml <- quiet_fit(y ~ x1 + x2 | id, d, method = "ML")
  expect_equal(model.frame(cml), model.frame(ml))
  expect_error(predict(cml), "^predict.fepanel: ", class = "brevanto_input_error")
})

test_that("anova() of conditional fits: the conditional likelihood ratio, none for PCML", {
  skip_if_not_installed("survival")
  d <- sim_panel_df(60, 4, seed = 35)
  c0 <- quiet_fit(y ~ x1 | id, d, method = "CML")
  c1 <- quiet_fit(y ~ x1 + x2 | id, d, method = "CML")
  a <- anova(c0, c1)
  ## clogit() calls coxph() in its caller's frame
  e <- new.env(parent = asNamespace("survival"))
  e$d <- d
  r0 <- eval(quote(clogit(y ~ x1 + strata(id), d, method = "exact")), e)
  r1 <- eval(quote(clogit(y ~ x1 + x2 + strata(id), d, method = "exact")), e)
  expect_equal(a$LR[2], 2 * (r1$loglik[2] - r0$loglik[2]), tolerance = 1e-8)
  expect_match(attr(a, "heading")[1], "conditional maximum likelihood")
  dd <- sim_panel_df(60, 5, rho = 0.5, seed = 36)
  p0 <- quiet_fit(y ~ x1 | id, dd, dynamic = TRUE, time = "time", method = "PCML")
  p1 <- quiet_fit(y ~ x1 + x2 | id, dd, dynamic = TRUE, time = "time", method = "PCML")
  expect_error(anova(p0, p1), class = "brevanto_input_error")
})

test_that("a clustering variable the fit does not hold is read from 'data ='", {
  d <- sim_panel_df(60, 4, seed = 37)
  d$g <- (d$id - 1) %/% 5
  fit <- quiet_fit(y ~ x1 + x2 | id, d, method = "MPL")
  V <- vcov(fit, type = "cluster", cluster = ~ g)
  held <- d
  rm(d)
  expect_error(vcov(fit, cluster = ~ g), "data =", class = "brevanto_input_error")
  expect_equal(vcov(fit, cluster = ~ g, data = held), V)
  expect_equal(vcov(fit, cluster = held$g), V)
  expect_equal(summary(fit, cluster = ~ g, data = held)$vcov, V,
               ignore_attr = TRUE)
  expect_equal(confint(fit, cluster = ~ g, data = held),
               confint(fit, vcov = V))
  ## the partial effects and the predictions' standard errors, whose
  ## refusal without the data asks for 'data =' too
  expect_error(apes(fit, vcov = ~ g), "data =", class = "brevanto_input_error")
  expect_equal(vcov(apes(fit, vcov = ~ g, data = held)),
               vcov(apes(fit, vcov = V)))
  expect_equal(predict(fit, se.fit = TRUE, vcov = ~ g, data = held)$se.fit,
               predict(fit, se.fit = TRUE, vcov = V)$se.fit)
  expect_error(predict(fit, data = held), class = "brevanto_input_error")
  ## rows of a unit used missing
  expect_error(vcov(fit, cluster = ~ g, data = held[held$id != names(fit$alpha)[1], ]),
               class = "brevanto_input_error")
  skip_if_not_installed("generics")
  expect_equal(generics::tidy(fit, cluster = ~ g, data = held)$std.error,
               unname(sqrt(diag(V))))
})

test_that("a wrapper's weights = NULL, offset = NULL and subset = NULL are none, as in glm", {
  d <- sim_panel_df(50, 4, seed = 38)
  wrap <- function(data, method, ww = NULL, oo = NULL, ss = NULL)
    fepanel(y ~ x1 + x2 | id, data, method = method, weights = ww, offset = oo,
            subset = ss)
  for (method in c("ML", "MPL", "CML"))
    expect_equal(coef(suppressMessages(wrap(d, method))),
                 coef(quiet_fit(y ~ x1 + x2 | id, d, method = method)),
                 info = method)
  ## given, they are read as glm reads them
  f <- suppressMessages(wrap(d, "ML", ww = 1 + d$x2^2, oo = d$x1 / 2))
  g <- suppressWarnings(glm(y ~ x1 + x2 + factor(id), binomial, d,
                            weights = 1 + x2^2, offset = x1 / 2))
  expect_equal(coef(f), coef(g)[c("x1", "x2")], tolerance = 1e-7)
  expect_error(suppressMessages(wrap(d, "MPL", ww = 1 + d$x2^2)),
               class = "brevanto_input_error")
})

test_that("predict() refuses the penalised unit effects of a weighted fit, as apes() does", {
  d <- sim_panel_df(40, 4, seed = 39)
  d$w <- 1 + (d$id %% 3)
  fit <- quiet_fit(y ~ x1 + x2 | id, d, method = "ML", weights = w)
  expect_error(apes(fit, effects = "penalised"), "weighted", class = "brevanto_input_error")
  expect_error(predict(fit, d, effects = "penalised"), "weighted",
               class = "brevanto_input_error")
  expect_length(suppressMessages(predict(fit, d)), nrow(d))
})

test_that("marginaleffects' vcov = ~ g is the clustered variance", {
  skip_if_not_installed("marginaleffects")
  d <- sim_panel_df(60, 4, seed = 40)
  d$g <- (d$id - 1) %/% 5
  fit <- quiet_fit(y ~ x1 + x2 | id, d, method = "ML")
  expect_equal(marginaleffects::get_vcov(fit, vcov = ~ g),
               vcov(fit, cluster = ~ g), ignore_attr = TRUE)
  s <- marginaleffects::avg_slopes(fit, vcov = ~ g)
  a <- apes(fit, vcov = "cluster", cluster = ~ g, effects = "profile",
            unit_noise = FALSE)
  s <- s[match(names(coef(a)), s$term), ]
  ## marginaleffects differentiates numerically
  expect_equal(s$std.error, unname(sqrt(diag(vcov(a)))), tolerance = 1e-3)
})
