## broom's tidy, glance and augment, and modelsummary, on fits and APEs.

report_fit <- function(method = "MPL", seed = 41) {
  set.seed(seed)
  d <- expand.grid(time = 1:4, id = 1:60)
  d$x1 <- rnorm(nrow(d))
  d$x2 <- rbinom(nrow(d), 1, 0.5)
  d$region <- (d$id - 1) %/% 5
  d$y <- rbinom(nrow(d), 1, plogis(rnorm(60)[d$id] + d$x1 - 0.5 * d$x2))
  list(d = d, fit = suppressMessages(fepanel(y ~ x1 + x2 | id, data = d,
                                             method = method)))
}

test_that("tidy() is the summary table, with intervals and any variance type", {
  skip_if_not_installed("generics")
  r <- report_fit()
  fit <- r$fit
  td <- generics::tidy(fit, conf.int = TRUE)
  s <- coef(summary(fit))
  expect_identical(td$term, rownames(s))
  expect_equal(as.matrix(td[, c("estimate", "std.error", "statistic", "p.value")]),
               unname(s), ignore_attr = TRUE)
  expect_equal(as.matrix(td[, c("conf.low", "conf.high")]), unname(confint(fit)),
               ignore_attr = TRUE)
  tc <- generics::tidy(fit, vcov = "cluster", cluster = ~ region)
  expect_equal(tc$std.error, unname(sqrt(diag(vcov(fit, "cluster", ~ region)))))
  ta <- generics::tidy(apes(fit), conf.int = TRUE)
  expect_equal(ta$estimate, unname(coef(apes(fit))))
})

test_that("glance() and augment() report the fit's own numbers", {
  skip_if_not_installed("generics")
  r <- report_fit("ML")
  fit <- r$fit
  gl <- generics::glance(fit)
  expect_equal(gl$logLik, as.numeric(logLik(fit)))
  expect_equal(gl$AIC, AIC(fit))
  expect_identical(c(gl$nobs, gl$n_units), c(fit$nobs, fit$n_units))
  au <- generics::augment(fit)
  expect_identical(nrow(au), fit$nobs)
  expect_equal(au$.fitted, unname(fitted(fit)))
  expect_equal(au$.resid, unname(residuals(fit)))
  au2 <- generics::augment(fit, data = r$d, type.residuals = "pearson")
  expect_true(all(c("region", ".fitted", ".resid") %in% names(au2)))
  expect_equal(au2$.resid, unname(residuals(fit, "pearson")))
  nd <- r$d[1:3, ]
  expect_equal(generics::augment(fit, newdata = nd)$.fitted,
               unname(suppressMessages(predict(fit, nd, type = "response"))))
})

test_that("modelsummary tabulates fits side by side", {
  skip_if_not_installed("modelsummary")
  fm <- report_fit("ML")$fit
  fp <- report_fit("MPL")$fit
  tab <- modelsummary::modelsummary(list(ML = fm, MPL = fp), output = "data.frame")
  est <- tab[tab$part == "estimates" & tab$statistic == "estimate", ]
  expect_identical(est$term, c("x1", "x2"))
  expect_equal(as.numeric(est$MPL), unname(round(coef(fp), 3)))
  expect_true("Num.Obs." %in% tab$term)
})
