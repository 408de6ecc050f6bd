## Predictions, residuals, unit effects, the model's pieces, likelihood-ratio
## tests and profile intervals, against glm with unit dummies and lmtest.

methods_panel <- function(n = 80, T = 5, seed = 31) {
  set.seed(seed)
  d <- expand.grid(time = 1:T, id = 1:n)
  d$x1 <- rnorm(nrow(d))
  d$x2 <- rnorm(nrow(d))
  d$y <- rbinom(nrow(d), 1, plogis(rnorm(n)[d$id] + d$x1 - 0.5 * d$x2))
  ## shuffled rows: the methods must answer in the order of the data
  d[sample(nrow(d)), ]
}

glm_ref <- function(fit, d, f = y ~ 0 + factor(id) + x1 + x2) {
  dv <- d[as.character(d$id) %in% names(fit$alpha), ]
  glm(f, binomial, dv, control = glm.control(epsilon = 1e-12, maxit = 50))
}

test_that("fitted values, residuals, deviance and df equal those of a glm with unit dummies", {
  d <- methods_panel()
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  g <- glm_ref(fit, d)
  ## the glm's data keeps the data's order and row names
  expect_equal(fitted(fit), fitted(g), tolerance = 1e-7)
  for (type in c("response", "pearson", "working", "deviance"))
    expect_equal(residuals(fit, type = type), residuals(g, type = type),
                 tolerance = 1e-6, info = type)
  expect_equal(predict(fit), predict(g), tolerance = 1e-7)
  expect_equal(predict(fit, type = "response"), fitted(g), tolerance = 1e-7)
  expect_equal(deviance(fit), deviance(g), tolerance = 1e-8)
  expect_identical(df.residual(fit), df.residual(g))
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(g)), tolerance = 1e-9)
  expect_equal(attr(logLik(fit), "df"), attr(logLik(g), "df"))
  ## the covariates of the modelled rows, in the data's order
  expect_equal(model.matrix(fit), model.matrix(g)[, c("x1", "x2")],
               ignore_attr = TRUE)
  expect_identical(rownames(model.matrix(fit)), names(fitted(g)))
  mf <- model.frame(fit)
  expect_identical(rownames(mf), names(fitted(g)))
  expect_identical(as.character(mf[["(id)"]]), as.character(g$data$id))
  expect_identical(formula(fit), y ~ x1 + x2 | id)
  expect_identical(attr(terms(fit), "term.labels"), c("x1", "x2"))
})

test_that("na.exclude pads the residuals back to the rows of the data, subset leaves rows out", {
  d <- methods_panel(n = 50, seed = 8)
  d$x1[c(4, 9, 30)] <- NA
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML",
                                  na.action = na.exclude, subset = id > 3))
  keep <- d$id > 3 & as.character(d$id) %in% names(fit$alpha)
  g <- glm(y ~ 0 + factor(id) + x1 + x2, binomial, d[keep, ],
           na.action = na.exclude, control = glm.control(epsilon = 1e-12))
  r <- residuals(fit, "deviance")
  expect_identical(length(r), sum(d$id > 3))
  expect_equal(r[names(residuals(g))], residuals(g), tolerance = 1e-6)
  ## rows of dropped units are NA too: they are not modelled
  expect_true(all(is.na(r[setdiff(names(r), names(residuals(g)))])))
  expect_identical(sum(!is.na(fitted(fit))), fit$nobs)
})

test_that("the methods read the data where the fit found them, also inside a function", {
  d <- methods_panel(n = 40, seed = 5)
  fm <- y ~ x1 + x2 | id
  ## the formula comes from outside, the data and time from the function's
  ## frame, and a different data frame of the same name is visible there
  fit_in <- function(d, tv) {
    d$x1 <- d$x1 + d$x2
    fepanel(fm, data = d, time = tv, method = "ML")
  }
  fit <- suppressMessages(fit_in(d, "time"))
  e <- d
  e$x1 <- e$x1 + e$x2
  ref <- suppressMessages(fepanel(fm, data = e, time = "time", method = "ML"))
  expect_equal(residuals(fit), residuals(ref))
  expect_equal(fixef(fit), fixef(ref))
  expect_equal(vcov(fit, "cluster", cluster = ~ id),
               vcov(ref, "cluster", cluster = ~ id))
  expect_equal(coef(apes(fit)), coef(apes(ref)))
})

test_that("fixef() gives the effects of the units used, +-Inf for a constant response, NA for a single row", {
  d <- methods_panel(n = 40, seed = 2)
  d$y[d$id == 1] <- 1
  d$y[d$id == 2] <- 0
  d <- d[!(d$id == 3 & d$time > 1), ]
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  fe <- fixef(fit)
  expect_identical(names(fe), as.character(sort(unique(d$id))))
  expect_identical(unname(fe[c("1", "2", "3")]), c(Inf, -Inf, NA))
  g <- glm_ref(fit, d)
  cg <- coef(g)[paste0("factor(id)", names(fit$alpha))]
  expect_equal(unname(fe[names(fit$alpha)]), unname(cg), tolerance = 1e-6)
  ## the responses that count are the modelled ones: not a row whose
  ## covariate is missing, nor a dynamic unit's initial response, in
  ## whatever order the rows come
  d$y[d$id == 4] <- c(1, 1, 1, 1, 0)[d$time[d$id == 4]]
  d$x1[d$id == 4 & d$time == 5] <- NA
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  expect_identical(unname(fixef(fit)["4"]), Inf)
  d$y[d$id == 5] <- c(1, 0, 0, 0, 0)[d$time[d$id == 5]]
  dyn <- suppressMessages(fepanel(y ~ x2 | id, data = d, method = "ML",
                                  dynamic = TRUE, time = "time"))
  expect_identical(unname(fixef(dyn)[c("1", "2", "3", "5")]),
                   c(Inf, -Inf, NA, -Inf))
})

test_that("predict() on newdata matches the units by id, with one message for those it has no effect for", {
  d <- methods_panel(n = 40, seed = 3)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d))
  nd <- data.frame(id = c(names(fit$alpha)[1:2], "999", "999", "1000"),
                   x1 = c(0.5, -1, 0, 1, 2), x2 = c(1, 0, 0, 0, 1))
  msgs <- character()
  p <- withCallingHandlers(predict(fit, nd, type = "response"),
                           message = function(m) {
                             msgs <<- c(msgs, conditionMessage(m))
                             invokeRestart("muffleMessage")
                           })
  expect_length(msgs, 1L)
  expect_match(msgs, "2 units")
  eta <- fit$alpha[nd$id[1:2]] + drop(as.matrix(nd[1:2, c("x1", "x2")]) %*% coef(fit))
  expect_equal(unname(p[1:2]), unname(plogis(eta)))
  expect_true(all(is.na(p[3:5])))
  ## the data themselves give the fitted values back
  same <- suppressMessages(predict(fit, newdata = d, type = "response"))
  f <- fitted(fit)
  expect_equal(unname(same[names(f)]), unname(f))
  expect_error(predict(fit, newdata = nd[, -1]), class = "brevanto_input_error")
  expect_error(predict(fit, type = "probability"), class = "brevanto_input_error")
})

test_that("predict(effects = \"penalised\") gives every unit of the data a finite effect, those of apes(effects = \"penalised\")", {
  d <- methods_panel(n = 40, seed = 3)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d))
  flat <- setdiff(unique(as.character(d$id)), names(fit$alpha))
  expect_gt(length(flat), 0L)
  nd <- d[as.character(d$id) %in% c(flat[1], names(fit$alpha)[1]), ]
  p0 <- suppressMessages(predict(fit, nd, type = "link"))
  p1 <- predict(fit, nd, type = "link", effects = "penalised")
  expect_true(all(is.na(p0[as.character(nd$id) == flat[1]])))
  expect_true(all(is.finite(p1)))
  ## the effects are those the partial effects use
  a <- apes(fit, effects = "penalised")$alpha
  eta <- a[as.character(nd$id)] + drop(as.matrix(nd[, c("x1", "x2")]) %*% coef(fit))
  expect_equal(unname(p1), unname(eta), tolerance = 1e-8)
  expect_error(predict(fit, effects = "penalised"), class = "brevanto_input_error")
})

test_that("ids that as.character() writes as 1e+05 are matched by predict() and fixef()", {
  d <- methods_panel(n = 40, seed = 3)
  d$y[d$id == 1] <- 1
  ref <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  e <- d
  e$id <- e$id * 1e5
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = e, method = "ML"))
  expect_identical(unname(suppressMessages(predict(fit, newdata = e))),
                   unname(suppressMessages(predict(ref, newdata = d))))
  fe <- fixef(fit)
  expect_identical(names(fe), format(sort(unique(e$id)), scientific = FALSE, trim = TRUE))
  expect_identical(unname(fe), unname(fixef(ref)))
})

test_that("a factor level the fit has no coefficient for gives NA, with a message", {
  d <- methods_panel(n = 40, seed = 9)
  d$g <- factor(sample(c("a", "b"), nrow(d), TRUE))
  fit <- suppressMessages(fepanel(y ~ x1 + g | id, data = d, method = "ML"))
  nd <- data.frame(id = names(fit$alpha)[1], x1 = 0, g = c("a", "b", "c"))
  expect_message(p <- predict(fit, nd), "1 row .* level of 'g'")
  expect_equal(unname(p[2] - p[1]), unname(coef(fit)[["gb"]]))
  expect_true(is.na(p[3]))
})

test_that("a dynamic fit predicts on newdata with the lag from the unit's previous period", {
  set.seed(4)
  d <- expand.grid(time = 0:5, id = 1:60)
  d$x <- rnorm(nrow(d))
  d$y <- rbinom(nrow(d), 1, 0.5)
  fit <- suppressMessages(fepanel(y ~ x | id, data = d, dynamic = TRUE,
                                  time = "time", method = "ML", model = "probit"))
  p <- suppressMessages(predict(fit, newdata = d))
  f <- predict(fit)
  expect_equal(unname(p[names(f)]), unname(f))
  ## the first periods have no lag
  expect_true(all(is.na(p[d$time == 0])))
  expect_error(predict(fit, newdata = d[, c("id", "x", "time")]),
               "response", class = "brevanto_input_error")
  ## or the lagged response given as a column named like its coefficient
  nd <- data.frame(id = d$id[2], x = 0.3, time = 99, `lag(y)` = 1,
                   check.names = FALSE)
  expect_equal(unname(predict(fit, nd)),
               unname(fit$alpha[as.character(d$id[2])] + sum(coef(fit) * c(0.3, 1))))
})

test_that("anova() tests nested fits by the (modified) likelihood ratio, as lmtest::lrtest does", {
  d <- methods_panel(n = 100, seed = 5)
  f0 <- suppressMessages(fepanel(y ~ x1 | id, data = d, method = "ML"))
  f1 <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  a <- anova(f1, f0)
  g0 <- glm_ref(f1, d, y ~ 0 + factor(id) + x1)
  g1 <- glm_ref(f1, d)
  ag <- anova(g0, g1, test = "LRT")
  expect_equal(a$LR[2], ag$Deviance[2], tolerance = 1e-7)
  expect_equal(a$`Pr(>Chisq)`[2], ag$`Pr(>Chi)`[2], tolerance = 1e-6)
  m0 <- suppressMessages(fepanel(y ~ x1 | id, data = d))
  m1 <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d))
  am <- anova(m0, m1)
  expect_equal(am$`modified LR`[2], 2 * (m1$criterion - m0$criterion))
  expect_match(attr(am, "heading")[1], "Modified likelihood-ratio")
  ## logLik of an MPL fit is the modified criterion, on coefficients only
  expect_equal(as.numeric(logLik(m1)), m1$criterion)
  expect_equal(attr(logLik(m1), "df"), 2)
  skip_if_not_installed("lmtest")
  lr <- lmtest::lrtest(m0, m1)
  expect_equal(lr$Chisq[2], am$`modified LR`[2])
  expect_error(anova(f1, m0), class = "brevanto_input_error")
  expect_error(anova(f1), class = "brevanto_input_error")
})

test_that("profile intervals invert the likelihood ratio of the glm with unit dummies", {
  d <- methods_panel(n = 60, T = 4, seed = 6)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  ci <- confint(fit, "x2", method = "profile")
  g <- glm_ref(fit, d)
  dv <- g$data
  ## the profile of x2: the glm with x2 held at v through an offset
  dev <- function(v)
    deviance(glm(y ~ 0 + factor(id) + x1 + offset(v * x2), binomial, dv,
                 control = glm.control(epsilon = 1e-12, maxit = 50))) -
    deviance(g) - qchisq(0.95, 1)
  expect_equal(dev(ci[1]), 0, tolerance = 1e-5)
  expect_equal(dev(ci[2]), 0, tolerance = 1e-5)
  ## an MPL fit profiles its modified criterion; close to the Wald interval
  m <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d))
  pm <- confint(m, method = "profile")
  expect_equal(pm, confint(m), tolerance = 0.05)
  expect_true(all(pm[, 1] < coef(m) & coef(m) < pm[, 2]))
})

test_that("parm, level, n and grid are checked", {
  d <- methods_panel(n = 30, seed = 7)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  expect_identical(rownames(confint(fit, c(TRUE, FALSE))), "x1")
  expect_identical(rownames(confint(fit, 2)), "x2")
  bad <- list(list(parm = c(TRUE, FALSE, TRUE)), list(parm = 3),
              list(parm = "x9"), list(parm = c(FALSE, FALSE)),
              list(level = 1.5), list(method = "boot"),
              list(method = "profile", vcov = "sandwich"))
  for (b in bad)
    expect_error(do.call(confint, c(list(fit), b)), class = "brevanto_input_error")
  for (b in list(list(n = 0), list(n = 2.5), list(grid = 1),
                 list(grid = c(0, NA)), list(level = 0)))
    expect_error(do.call(plot, c(list(fit), b)), class = "brevanto_input_error")
  expect_error(residuals(fit, type = "partial"), class = "brevanto_input_error")
})
