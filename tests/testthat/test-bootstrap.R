## bias_correct(): the parametric-bootstrap correction of a fit.

## each correction runs dozens of refits of a small panel: one thread each
quiet_fit <- function(...)
  suppressMessages(fepanel(..., control = fepanel_control(nthreads = 1L)))

test_that("the correction is reproducible and takes one draw from the user's stream", {
  d <- sim_panel_df(120, 4, rho = 0.5, psi = 1, seed = 4)
  f <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time")
  set.seed(10)
  b1 <- bias_correct(f, R = 8, progress = FALSE)
  after <- runif(1)
  set.seed(10)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(after, runif(1))
  set.seed(10)
  b2 <- bias_correct(f, R = 8, progress = FALSE)
  expect_identical(coef(b1), coef(b2))
  ## a seed given: the same correction again, and the stream untouched
  set.seed(3)
  before <- .Random.seed
  b3 <- bias_correct(f, R = 8, seed = b1$correction$seed, progress = FALSE)
  expect_identical(.Random.seed, before)
  expect_identical(coef(b3), coef(b1))
  ## the iteration settles where the mean of the refits meets the estimate,
  ## to well within the Monte Carlo error of that mean
  cr <- b1$correction
  expect_true(cr$converged)
  rp <- cr$replicates
  expect_lt(max(abs(colMeans(rp) - f$theta) / apply(rp, 2, sd)), 0.1)
})

test_that("the same correction over a cluster as in one process", {
  skip_on_cran()
  d <- sim_panel_df(80, 5, model = "probit", seed = 5)
  f <- quiet_fit(y ~ x1 + x2 | id, d, model = "probit")
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  b_cl <- bias_correct(f, R = 6, seed = 7, cluster = cl, progress = FALSE)
  b <- bias_correct(f, R = 6, seed = 7, progress = FALSE)
  expect_identical(coef(b_cl), coef(b))
})

test_that("static logit ML at T = 2: the iterated correction halves it", {
  ## With two periods the ML estimate is exactly twice the conditional
  ## logit estimate (a logit without intercept of the second response on
  ## the change in x, among the units that switch), which is consistent: m
  ## is 2 theta, so the solution of m(theta) = theta_ML is theta_ML / 2, up
  ## to the Monte Carlo error of a mean of R refits (whose spread is twice
  ## the conditional estimator's) and the conditional estimator's small
  ## finite-N bias.
  d <- sim_panel_df(600, 2, psi = 1, seed = 6)
  f <- quiet_fit(y ~ x1 | id, d, method = "ML")
  w <- reshape(d[c("id", "time", "y", "x1")], idvar = "id", timevar = "time",
               direction = "wide")
  w <- w[w$y.1 != w$y.2, ]
  g <- glm(y.2 ~ 0 + I(x1.2 - x1.1), binomial, w)
  cml <- coef(g)[[1]]
  expect_equal(coef(f)[["x1"]], 2 * cml, tolerance = 1e-6)
  b <- bias_correct(f, R = 20, seed = 1, progress = FALSE)
  mc <- sd(b$correction$replicates[, 1]) / sqrt(20) / 2
  expect_lt(abs(coef(b)[["x1"]] - cml), 3 * mc + 0.02)
  expect_gt(b$correction$bias[1], 0.5 * cml)
  ## dm/dtheta is 2, so the corrected estimate has a quarter of the ML
  ## variance: about the conditional estimator's
  expect_equal(b$correction$jacobian[1, 1], 2, tolerance = 0.1)
  expect_equal(sqrt(vcov(b)[1, 1]), sqrt(vcov(g)[1, 1] * (1 + 1 / 20)),
               tolerance = 0.15)
})

test_that("where the estimator is nearly unbiased, the correction stays within its Monte Carlo error", {
  ## static MPL with twelve periods (its bias is of order 1/T^2), and the
  ## truncated regression's MPL, whose panels are simulated by inversion
  cases <- list(
    list(model = "logit", T = 12, n = 150),
    list(model = "probit", T = 12, n = 150),
    list(model = "truncreg", T = 6, n = 100))
  for (cs in cases) {
    d <- sim_panel_df(cs$n, cs$T, model = cs$model, seed = 8)
    f <- quiet_fit(y ~ x1 + x2 | id, d, model = cs$model)
    b <- bias_correct(f, R = 16, type = "one-step", seed = 2, progress = FALSE)
    rp <- b$correction$replicates
    mc <- apply(rp, 2, sd) / sqrt(nrow(rp))
    expect_true(all(abs(coef(b) - coef(f)) < 3.5 * mc), info = cs$model)
    expect_identical(b$correction$iterations, 1L)
  }
})

test_that("a corrected fit keeps its methods and says it is corrected", {
  d <- sim_panel_df(100, 4, rho = 0.5, psi = 1, seed = 9, model = "probit")
  f <- quiet_fit(y ~ x1 | id, d, model = "probit", dynamic = TRUE, time = "time")
  b <- bias_correct(f, R = 6, seed = 3, type = "one-step", vcov = "bootstrap",
                    progress = FALSE)
  expect_s3_class(b, "fepanel")
  expect_match(paste(capture.output(print(b)), collapse = "\n"),
               "Bias-corrected by parametric bootstrap (one step; 6 replications; the refits' variance",
               fixed = TRUE)
  expect_match(paste(capture.output(print(summary(b))), collapse = "\n"),
               "Bias-corrected", fixed = TRUE)
  expect_false(any(grepl("Bias-corrected", capture.output(print(f)))))
  expect_equal(b$correction$coefficients, coef(f))
  ci <- confint(b)
  expect_equal(unname(rowMeans(ci)), unname(coef(b)))
  ## the modified-likelihood-ratio interval moves with the estimate
  pr <- confint(b, method = "profile")
  expect_true(all(pr[, 1] < coef(b) & coef(b) < pr[, 2]))
  expect_equal(unname(pr - confint(f, method = "profile")),
               unname(cbind(coef(b) - coef(f), coef(b) - coef(f))), tolerance = 1e-6)
  sw <- vcov(b, type = "sandwich")
  expect_true(all(is.finite(sw)) && all(diag(sw) > 0))
  ## the effects are those of the corrected coefficients
  expect_false(isTRUE(all.equal(b$alpha, f$alpha)))
  expect_error(bias_correct(b, R = 4), class = "brevanto_input_error")
})

test_that("bad arguments are refused, naming the argument", {
  d <- sim_panel_df(40, 4, seed = 1)
  f <- quiet_fit(y ~ x1 + x2 | id, d)
  bad <- list(list(arg = "fit", call = quote(bias_correct(lm(y ~ x1, d))) ),
              list(arg = "R", call = quote(bias_correct(f, R = 1))),
              list(arg = "R", call = quote(bias_correct(f, R = 2.5))),
              list(arg = "maxit", call = quote(bias_correct(f, maxit = 0))),
              list(arg = "type", call = quote(bias_correct(f, type = "twice"))),
              list(arg = "vcov", call = quote(bias_correct(f, vcov = "HC0"))),
              list(arg = "tol", call = quote(bias_correct(f, tol = -1))),
              list(arg = "seed", call = quote(bias_correct(f, seed = NA))),
              list(arg = "cluster", call = quote(bias_correct(f, cluster = 2))),
              list(arg = "progress", call = quote(bias_correct(f, progress = NA))))
  for (b in bad) {
    e <- tryCatch(eval(b$call), brevanto_input_error = function(e) e)
    expect_s3_class(e, "brevanto_input_error")
    expect_identical(e$arg, b$arg, info = deparse(b$call))
  }
})
