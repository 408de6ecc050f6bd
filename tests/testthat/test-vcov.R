## Sandwich and clustered variances against sandwich on a glm with unit
## dummies, the sandwich package's own vcovCL on a fit, and the refusals.

vcov_panel <- function(n = 100, T = 5, seed = 21) {
  set.seed(seed)
  d <- expand.grid(time = 1:T, id = 1:n)
  d$x1 <- rnorm(nrow(d))
  d$x2 <- rnorm(nrow(d)) + 0.5 * d$x1
  a <- rnorm(n)
  ## a unit-level shock shared over time makes the sandwich differ from the
  ## inverse Hessian
  e <- rnorm(n, sd = 0.8)[d$id] * d$x1
  d$y <- rbinom(nrow(d), 1, plogis(a[d$id] + d$x1 - 0.5 * d$x2 + e))
  d$region <- (d$id - 1) %/% 4
  d
}

test_that("the unit and cluster sandwiches equal sandwich::vcovCL of a glm with unit dummies", {
  skip_if_not_installed("sandwich")
  d <- vcov_panel()
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  used <- as.character(d$id) %in% names(fit$alpha)
  dv <- d[used, ]
  g <- glm(y ~ 0 + factor(id) + x1 + x2, binomial, dv,
           control = glm.control(epsilon = 1e-12, maxit = 50))
  psi <- c("x1", "x2")
  ## HC0 with the factor G / (G - 1) of vcovCL, over the units used
  for (cl in list(list("sandwich", NULL, ~ id), list("cluster", ~ region, ~ region))) {
    ours <- vcov(fit, type = cl[[1]], cluster = cl[[2]])
    ref <- sandwich::vcovCL(g, cluster = cl[[3]], type = "HC0")[psi, psi]
    expect_equal(ours, ref, tolerance = 1e-6)
  }
  expect_equal(vcov(fit, cluster = ~ region), vcov(fit, "cluster", ~ region))
  ## the Hessian type is the fit's variance, the glm's at its psi block
  expect_equal(vcov(fit), vcov(g)[psi, psi], tolerance = 1e-6)
  ## a vector with one value per row of the data does as the formula
  expect_equal(vcov(fit, "cluster", d$region), vcov(fit, "cluster", ~ region))
  ## clusters of one unit each are the units
  expect_equal(vcov(fit, "cluster", ~ id), vcov(fit, "sandwich"))
})

test_that("estfun() and bread() give vcov(fit, \"sandwich\") through sandwich::vcovCL", {
  skip_if_not_installed("sandwich")
  d <- vcov_panel(n = 60, seed = 3)
  for (method in c("ML", "MPL")) {
    fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = method))
    ## vcovCL counts the clusters of the data, the dropped units among them
    G_all <- length(unique(d$id))
    G <- fit$n_units
    cl <- sandwich::vcovCL(fit, cluster = ~ id)
    expect_equal(cl * (G_all - 1) / G_all * G / (G - 1),
                 vcov(fit, "sandwich"), tolerance = 1e-10)
    ef <- sandwich::estfun(fit)
    expect_identical(dim(ef), c(nrow(d), 2L))
    ## the scores of the modified criterion sum to its gradient, zero at
    ## the maximum
    expect_lt(max(abs(colSums(ef))), 1e-3 * max(abs(ef)))
  }
})

test_that("a truncated regression's sandwich is on the scale of sigma", {
  skip_if_not_installed("sandwich")
  set.seed(8)
  d <- expand.grid(time = 1:4, id = 1:80)
  d$x <- rnorm(nrow(d))
  eta <- rnorm(80, 0.5, 0.5)[d$id] + d$x
  d$y <- qnorm(runif(nrow(d), pnorm(0, eta), 1), eta)
  fit <- suppressMessages(fepanel(y ~ x | id, data = d, model = "truncreg",
                                  method = "ML"))
  V <- vcov(fit, "sandwich")
  expect_identical(dimnames(V), list(c("x", "sigma"), c("x", "sigma")))
  expect_equal(sandwich::vcovCL(fit, cluster = ~ id), V, tolerance = 1e-10)
  ## the sandwich and the inverse Hessian agree for a well-specified model
  expect_equal(sqrt(diag(V)), sqrt(diag(vcov(fit))), tolerance = 0.2)
})

test_that("summary() and confint() take the variance types, and say which", {
  d <- vcov_panel(n = 60, seed = 5)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d))
  s <- summary(fit, vcov = "cluster", cluster = ~ region)
  V <- vcov(fit, "cluster", ~ region)
  expect_equal(s$coefficients[, "Std. Error"], sqrt(diag(V)))
  expect_match(paste(capture.output(print(s)), collapse = "\n"),
               "clustered by 15 groups of units")
  expect_match(paste(capture.output(print(summary(fit))), collapse = "\n"),
               "inverse Hessian")
  ci <- confint(fit, vcov = "sandwich")
  se <- sqrt(diag(vcov(fit, "sandwich")))
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.975) * se))
})

test_that("variance requests that cannot be met are refused with classed errors", {
  d <- vcov_panel(n = 40, seed = 6)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  refused <- list(
    list(fit, "robust"), list(fit, "cluster"), list(fit, "sandwich", ~ region),
    list(fit, "cluster", 1:3), list(fit, ~ id, ~ region),
    list(fit, "cluster", rep(1, nrow(d))), list(fit, "cluster", y ~ region),
    list(fit, "cluster", ~ county))
  for (r in refused)
    expect_error(do.call(vcov, r), class = "brevanto_input_error")
  expect_error(vcov(fit, "cluster", ~ county), "'county'")
  expect_error(summary(fit, vcov = "robust"), class = "brevanto_input_error")
})
