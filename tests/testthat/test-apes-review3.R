## Cases from the third independent study of the partial effects
## (bench/apes-review3.R).

test_that("bias_correct() runs where a dropped unit's covariate reaches the thousands", {
  ## the dropped unit's bias-reduced effect, where the bootstrap starts it,
  ## has a score that is not finite there; it was an unclassed R error
  set.seed(3)
  n <- 40
  d <- expand.grid(time = 1:5, id = 1:n)
  d$x <- rnorm(nrow(d))
  d$y <- rbinom(nrow(d), 1, pnorm(rnorm(n)[d$id] + 0.5 * d$x))
  d$x[d$id == 1] <- c(2900, -105, 1500, 40, -800)
  d$y[d$id == 1] <- 1
  fit <- suppressMessages(fepanel(y ~ x | id, data = d, model = "probit"))
  ## a classed warning where the correction cannot be made, never an error
  ws <- list()
  bc <- withCallingHandlers(bias_correct(fit, R = 2L, seed = 1, progress = FALSE),
                            warning = function(w) {
                              ws[[length(ws) + 1L]] <<- w
                              invokeRestart("muffleWarning")
                            })
  expect_s3_class(bc, "fepanel")
  expect_true(all(is.finite(coef(bc))))
  for (w in ws) expect_s3_class(w, "brevanto_correction_failed")
})

test_that("the corrected effects read weights as frequencies; the profile effects do not move with their scale", {
  ## multiplying every weight by 10 leaves the coefficients and the plug-in
  ## effects where they are and, as ten copies of each row would, shrinks
  ## the corrections of the corrected effects towards the plug-in
  set.seed(12)
  n <- 200
  d <- expand.grid(time = 1:6, id = 1:n)
  a <- rnorm(n, -0.5, 1.5)
  d$x <- rnorm(nrow(d)) + 0.4 * a[d$id]
  d$y <- rbinom(nrow(d), 1, plogis(a[d$id] + 0.8 * d$x))
  w <- exp(0.3 * rnorm(n))
  d$w <- w[d$id]
  d$w10 <- 10 * d$w
  f1 <- suppressMessages(fepanel(y ~ x | id, data = d, weights = w, method = "ML"))
  f10 <- suppressMessages(fepanel(y ~ x | id, data = d, weights = w10, method = "ML"))
  expect_equal(coef(f1), coef(f10), tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(f1))), sqrt(10) * sqrt(diag(vcov(f10))), tolerance = 1e-6)
  for (s in c("estimation", "all"))
    expect_equal(coef(apes(f1, effects = "profile", sample = s)),
                 coef(apes(f10, effects = "profile", sample = s)), tolerance = 1e-8)
  ## ten copies of every row as rows of their unit: the corrected effects of f10
  d10 <- d[rep(seq_len(nrow(d)), 10L), ]
  d10 <- d10[order(d10$id, d10$time), ]
  fr <- suppressMessages(fepanel(y ~ x | id, data = d10, weights = w, method = "ML"))
  expect_equal(coef(apes(f10, effects = "corrected")), coef(apes(fr, effects = "corrected")),
               tolerance = 1e-6)
  p <- coef(apes(f1, effects = "profile"))
  expect_lt(abs(coef(apes(f10, effects = "corrected")) - p),
            abs(coef(apes(f1, effects = "corrected")) - p))
})

test_that("a dynamic probit MPL not finite at its start names the unit and keeps the ML fit", {
  ## four units; the fourth has a covariate in the thousands, so at the ML
  ## estimate its indices are in the hundreds and its responses are predicted
  ## perfectly: its information about its effect underflows and the
  ## adjustment is not finite.  It advised raising 'maxit', which cannot help
  d <- data.frame(
    id = rep(c("a", "b", "c", "far"), each = 6), time = rep(0:5, 4),
    x = c(1.0032, 2.0722, 0.1174, -0.1749, 0.2529, 1.5379, 1.7174, 2.4414, 0.2275,
          -0.5733, 1.0679, -2.0388, 0.6167, -0.5318, 0.5653, 0.3308, 1.543, -3.7617,
          2254.2396, 365.5731, 1530.2339, -184.5211, 162.2002, -786.838),
    d = c(0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1),
    y = c(1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0))
  ml <- fepanel(y ~ x + d | id, data = d, time = "time", model = "probit",
                dynamic = TRUE, method = "ML")
  expect_true(ml$converged)
  ws <- list()
  f <- withCallingHandlers(
    fepanel(y ~ x + d | id, data = d, time = "time", model = "probit", dynamic = TRUE),
    warning = function(w) { ws[[length(ws) + 1L]] <<- w; invokeRestart("muffleWarning") })
  msg <- vapply(ws, conditionMessage, "")
  expect_true(all(vapply(ws, inherits, NA, "brevanto_warning")))
  expect_true(any(grepl("not finite at the maximum likelihood estimate", msg) &
                  grepl("'far'", msg, fixed = TRUE)))
  expect_false(any(grepl("maxit", msg)))
  expect_false(f$converged)
  expect_equal(coef(f), coef(ml))
  ## the effects of a fit without standard errors say so, by class
  expect_warning(a <- apes(f, effects = "corrected"), class = "brevanto_warning")
  expect_true(all(is.na(sqrt(diag(vcov(a))))))
})
