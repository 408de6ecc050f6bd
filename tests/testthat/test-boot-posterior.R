## The bootstrap's effects drawn from their posteriors (bias_correct()'s
## default): the draws against the posteriors written out in R, and the
## correction they give.

quiet_fit <- function(...)
  suppressMessages(fepanel(..., control = fepanel_control(nthreads = 1L)))

test_that("each unit's draws follow its posterior on the grid, under the distribution of the data's likelihood", {
  ns <- asNamespace("brevanto")
  d <- sim_panel_df(70, 4, model = "probit", rho = 0.8, psi = c(1, -0.5), seed = 11)
  f <- quiet_fit(y ~ x1 + x2 | id, d, model = "probit", dynamic = TRUE, time = "time")
  setup <- ns$boot_setup(f, "all")
  expect_false(is.null(setup$kept))                 # some units are constant
  pd <- setup$sim
  n <- length(pd$T)
  R <- 400L
  ## the copies of each unit at evenly spread uniforms: their draws are
  ## the quantiles of its posterior
  v <- rep((seq_len(R) - 0.5) / R, each = n)
  th <- f$theta + c(0.05, -0.03, 0.2)               # not at the estimate
  on.exit(options(brevanto.boot_posterior_initial = NULL))
  for (by_initial in c(FALSE, TRUE)) {
  options(brevanto.boot_posterior_initial = by_initial)
  dr <- ns$posterior_draws(setup, R, v, th)
  ## the posteriors in R: each unit's likelihood on the grid, its rows'
  ## lags as observed, mu = alpha + xbar' beta
  grid <- ns$posterior_grid("probit")
  h <- grid[2] - grid[1]
  unit <- rep(seq_len(n), pd$T)
  X <- pd$X
  xb <- rowsum(X[, 1:2], unit) / pd$T
  e <- drop(X[, 1:2] %*% th[1:2]) - drop(xb %*% th[1:2])[unit] + th[3] * X[, 3]
  ll <- rowsum(sapply(grid, function(m) {
    q <- m + e
    ifelse(pd$y == 1, pnorm(q, log.p = TRUE), pnorm(-q, log.p = TRUE))
  }), unit)
  L <- unname(exp(ll - apply(ll, 1, max)))
  ## one distribution for every unit, or one for each initial response
  g <- if (isTRUE(getOption("brevanto.boot_posterior_initial")))
         1L + (X[cumsum(c(1L, pd$T[-n])), 3] > 0) else rep(1L, n)
  expect_equal(nrow(dr$weights), max(g))
  W <- dr$weights[g, , drop = FALSE]
  s <- rowSums(L * W)
  ## the distribution maximises the likelihood: sum_i L_ik / s_i / n_g is
  ## 1 where a weight is positive, at most 1 elsewhere
  for (j in seq_len(max(g))) {
    grad <- colMeans(L[g == j, ] / s[g == j])
    expect_lt(max(grad), 1 + 1e-6)
    expect_equal(grad[dr$weights[j, ] > 1e-8], rep(1, sum(dr$weights[j, ] > 1e-8)),
                 tolerance = 1e-6)
  }
  P <- L * W / s
  mu <- matrix(dr$mu, n, R)
  ## the share of each unit's draws in each grid cell is its posterior
  ## probability (to the 1/R of the uniforms' spacing)
  cell <- matrix(findInterval(dr$mu, grid - h / 2), n, R)
  share <- t(apply(cell, 1, tabulate, nbins = length(grid)) / R)
  expect_lt(max(abs(share - P)), 1.5 / R)
  ## an all-zero unit's draws lie below an all-one unit's
  ones <- rowsum(pd$y, unit)[, 1]
  expect_lt(max(rowMeans(mu)[ones == 0]), min(rowMeans(mu)[ones == pd$T]))
  ## at theta the effects are mu - xbar' beta
  a <- ns$posterior_effects(list(posterior = dr), th)$alpha
  expect_equal(a, dr$mu - rep(unname(drop(xb %*% th[1:2])), R))
  }
})

test_that("the default correction draws the effects, solves its equation where the draws were made, and does not depend on the threads", {
  ns <- asNamespace("brevanto")
  d <- sim_panel_df(150, 4, model = "probit", rho = 0.8, psi = 1, seed = 12)
  f <- quiet_fit(y ~ x1 | id, d, model = "probit", dynamic = TRUE, time = "time")
  b <- bias_correct(f, R = 8, seed = 5, progress = FALSE)
  cr <- b$correction
  expect_identical(cr$effects, "posterior")
  expect_true(cr$converged)
  expect_gte(cr$draws, 2L)                          # made again at the corrected estimate
  expect_true(any(grepl("effects drawn from their posteriors", capture.output(print(b)))))
  ## the estimate is within tol standard errors of where the last draws
  ## were made (or the draws were made as often as allowed), and the fit
  ## of the panels simulated from them there gives the estimate back
  sd <- sqrt(diag(cr$vcov_bootstrap))
  if (cr$draws < 4L)
    expect_lte(max(abs(b$theta - cr$drawn_at) / sd), cr$tol)
  setup <- ns$boot_setup(f, "all")
  sp <- ns$stack_panel(setup$sim, 8L)
  set.seed(cr$seed)
  u <- runif(length(sp$y))
  setup$posterior <- ns$posterior_draws(setup, 8L, runif(length(sp$T)), cr$drawn_at)
  prob <- ns$fit_problem(f$panel, f$model, f$dynamic, f$adjust, f$nsim, f$seed, f$control)
  m <- ns$stacked_fit(setup, sp, u, 8L, b$theta, list(ml = f$theta_ml), NULL,
                      ns$hat_derivative(prob, f))
  expect_lt(max(abs(m$theta - f$theta) / sd), 0.1)
  ## the threads
  b2 <- bias_correct(f, R = 8, seed = 5, cores = 2, progress = FALSE)
  expect_identical(coef(b2), coef(b))
  expect_identical(vcov(b2), vcov(b))
  ## the former construction stays reachable, and update() keeps the choice
  b0 <- bias_correct(f, R = 8, seed = 5, effects = "profile", progress = FALSE)
  expect_identical(b0$correction$effects, "profile")
  expect_null(b0$correction$draws)
  expect_false(isTRUE(all.equal(coef(b0), coef(b))))
  expect_identical(coef(suppressMessages(update(b0))), coef(b0))
  ## where no unit is dropped there is nothing to draw for: profile effects
  bu <- bias_correct(f, R = 8, seed = 5, units = "used", progress = FALSE)
  expect_identical(bu$correction$effects, "profile")
  expect_error(bias_correct(f, effects = "drawn"), class = "brevanto_input_error")
})
