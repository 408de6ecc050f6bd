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
  ## the corrected estimate solves m(theta) = theta_hat: the fit of the
  ## same simulated panels there (same random numbers, the effects drawn
  ## where the correction last drew them) gives the estimate back, to part
  ## of the tolerance on the last, unrefitted step
  cr <- b1$correction
  expect_true(cr$converged)
  ns <- asNamespace("brevanto")
  setup <- ns$boot_setup(f, "all")
  sp <- ns$stack_panel(setup$sim, 8)
  set.seed(cr$seed)
  u <- runif(length(sp$y))
  if (identical(cr$effects, "posterior"))
    setup$posterior <- ns$posterior_draws(setup, 8L, runif(length(sp$T)), cr$drawn_at)
  prob <- ns$fit_problem(f$panel, f$model, f$dynamic, f$adjust, f$nsim, f$seed, f$control)
  m <- ns$stacked_fit(setup, sp, u, 8, b1$theta, list(ml = f$theta_ml), NULL,
                      ns$hat_derivative(prob, f))
  sd <- sqrt(diag(cr$vcov_bootstrap))
  expect_lt(max(abs(m$theta - f$theta) / sd), cr$tol / 2)
  expect_gt(max(abs(b1$theta - f$theta) / sd), 0.5)
})

test_that("the same correction over a cluster, or in more threads, as in one process", {
  skip_on_cran()
  d <- sim_panel_df(80, 5, model = "probit", seed = 5)
  f <- quiet_fit(y ~ x1 + x2 | id, d, model = "probit")
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  b_cl <- bias_correct(f, R = 6, seed = 7, cl = cl, progress = FALSE)
  b <- bias_correct(f, R = 6, seed = 7, progress = FALSE)
  ## the shards' sums are added in another order: equal up to rounding
  expect_equal(coef(b_cl), coef(b), tolerance = 1e-7)
  expect_equal(vcov(b_cl), vcov(b), tolerance = 1e-6)
  ## the core's sums do not depend on the threads
  b2 <- bias_correct(f, R = 6, seed = 7, cores = 2, maxit = 5, progress = FALSE)
  expect_identical(coef(b2), coef(b))
  ## update() reruns the correction as it was run: its cluster (as called),
  ## threads and iterations
  expect_identical(as.list(update(b_cl, evaluate = FALSE))$cl, quote(cl))
  expect_equal(coef(suppressMessages(update(b_cl))), coef(b_cl), tolerance = 1e-12)
  up <- as.list(update(b2, evaluate = FALSE))
  expect_identical(up[c("maxit", "cores")], list(maxit = 5L, cores = 2L))
})

test_that("a Newton 2-cycle about a flip of the simulated responses is settled where the equation holds", {
  ## static probit, T = 3, 73% of units constant: m(theta) is a step
  ## function and the Newton iterates of x alternate about 1.30 and 1.41
  ## (refused as not converged after 20 iterations, each 2 standard errors
  ## from the last, although the equation held to 0.3-0.4 at both)
  set.seed(378009)
  N <- 500
  x <- matrix(rnorm(N * 3), N)
  z <- matrix(as.double(runif(N * 3) < 0.4), N)
  a <- -2.3 + 0.8 * rowMeans(x) + rowMeans(z) + runif(N, -1.8, 1.8)
  y <- matrix(0, N, 3)
  for (t in 1:3) y[, t] <- as.double(runif(N) < pnorm(a + x[, t] - 0.7 * z[, t]))
  d <- data.frame(id = rep(seq_len(N), each = 3), x = c(t(x)), z = c(t(z)), y = c(t(y)))
  f <- quiet_fit(y ~ x + z | id, d, model = "probit")
  expect_no_warning(b <- bias_correct(f, seed = 378009, effects = "profile",
                                      progress = FALSE))
  cr <- b$correction
  expect_true(cr$converged)
  ## the iterates turned back once
  h <- cr$history[, 1]
  expect_true(any(diff(sign(diff(h))) != 0))
  ## the fit of the same simulated panels at the returned estimate gives
  ## the estimate back, to the tolerance
  ns <- asNamespace("brevanto")
  setup <- ns$boot_setup(f, "all")
  sp <- ns$stack_panel(setup$sim, cr$R)
  set.seed(cr$seed)
  u <- runif(length(sp$y))
  prob <- ns$fit_problem(f$panel, f$model, f$dynamic, f$adjust, f$nsim, f$seed, f$control)
  m <- ns$stacked_fit(setup, sp, u, cr$R, b$theta, list(ml = f$theta_ml), NULL,
                      ns$hat_derivative(prob, f))
  expect_lt(max(abs(m$theta - f$theta) / sqrt(diag(m$V))), cr$tol)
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
  b <- bias_correct(f, R = 40, seed = 1, progress = FALSE)
  cr <- b$correction
  ## the Monte Carlo error of the solution: that of the fit of 40 panels,
  ## whose spread is the ML estimator's, halved by dm/dtheta = 2
  mc <- sqrt(cr$vcov_bootstrap[1, 1] / 40) / 2
  expect_lt(abs(coef(b)[["x1"]] - cml), 3 * mc + 0.02)
  expect_gt(cr$bias[1], 0.5 * cml)
  ## the derivative of the correction from the scores of the stacked
  ## panel: dm/dtheta = 2; and the estimator's variance in the simulated
  ## panels is the ML variance, four times the conditional estimator's, so
  ## that the corrected estimate has about the conditional estimator's
  expect_equal(cr$jacobian[1, 1], 2, tolerance = 0.1)
  expect_equal(cr$vcov_bootstrap[1, 1], 4 * vcov(g)[1, 1], tolerance = 0.2)
  expect_equal(sqrt(vcov(b)[1, 1]), sqrt(vcov(g)[1, 1] * (1 + 1 / 40)),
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
    k <- length(f$theta)
    mc <- sqrt(diag(b$correction$vcov_bootstrap) / 16)
    expect_true(all(abs(b$theta - f$theta) < 3.5 * mc), info = cs$model)
    ## the estimator's spread in the simulated panels is its spread in the
    ## data, which its information measures where it is nearly unbiased
    expect_equal(sqrt(diag(b$correction$vcov_bootstrap)), sqrt(diag(f$vcov_theta)),
                 tolerance = 0.15, info = cs$model)
    expect_identical(b$correction$iterations, 1L)
  }
})

test_that("a corrected fit keeps its methods and says it is corrected", {
  d <- sim_panel_df(100, 4, rho = 0.5, psi = 1, seed = 9, model = "probit")
  f <- quiet_fit(y ~ x1 | id, d, model = "probit", dynamic = TRUE, time = "time")
  b <- bias_correct(f, R = 6, seed = 3, type = "one-step", vcov = "bootstrap",
                    progress = FALSE)
  expect_s3_class(b, "fepanel")
  ## the header on one line; the corrected estimates with their standard
  ## errors, the uncorrected ones beside them, and the variance named
  out <- capture.output(print(b))
  label <- "Bias-corrected by parametric bootstrap (one step, 6 replications, effects drawn from their posteriors)"
  expect_true(label %in% out)
  head <- out[grepl("corrected", out) & grepl("Std. Error", out)]
  expect_length(head, 1L)
  row <- strsplit(trimws(out[grepl("^x1 ", out)]), " +")[[1]]
  expect_equal(as.numeric(row[2:4]),
               unname(c(coef(b)[1], sqrt(vcov(b)[1, 1]), coef(f)[1])), tolerance = 1e-3)
  expect_true(any(grepl("^Standard errors: variance in 6 simulated panels, through the correction", out)))
  so <- capture.output(print(summary(b)))
  expect_true(label %in% so)
  expect_true(any(grepl("^Standard errors: variance in 6 simulated panels, through the correction", so)))
  expect_false(any(grepl("inverse Hessian", so)))
  bm <- bias_correct(f, R = 6, seed = 3, type = "one-step", vcov = "model",
                     progress = FALSE)
  expect_true(any(grepl("^Standard errors: inverse Hessian of the uncorrected fit, through the derivative",
                        capture.output(print(summary(bm))))))
  ## asked for by name, the inverse Hessian goes through the correction as
  ## vcov = "model" takes it (it was the default variance under that name)
  expect_equal(vcov(b, type = "hessian"), vcov(bm), ignore_attr = TRUE)
  expect_true(any(grepl("^Standard errors: inverse Hessian of the uncorrected fit, through the derivative",
                        capture.output(print(summary(b, vcov = "hessian"))))))
  expect_false(isTRUE(all.equal(vcov(b), vcov(bm), check.attributes = FALSE)))
  ## the sandwich and clustered variances are mapped too, and say so
  expect_true(any(grepl("^Standard errors: clustered by .*, through the correction",
                        capture.output(print(summary(b, vcov = ~ id))))))
  expect_true(any(grepl("^Standard errors: sandwich.*, through the correction",
                        capture.output(print(summary(b, vcov = "sandwich"))))))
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
  ## and so is the modified criterion that logLik() reports, below its
  ## maximum at the uncorrected estimate
  expect_lt(as.numeric(logLik(b)), as.numeric(logLik(f)))
  expect_equal(as.numeric(logLik(b)),
               brevanto:::fit_eval(f, b$theta, deriv = 0L, criterion = "MPL")$value)
  expect_error(bias_correct(b, R = 4), class = "brevanto_input_error")
})

test_that("a fit made with cluster = ~ g keeps its clustering after the correction", {
  d <- sim_panel_df(100, 4, rho = 0.5, psi = 1, seed = 9)
  d$region <- (d$id - 1) %/% 10
  f <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time", cluster = ~ region)
  b <- bias_correct(f, R = 6, seed = 3, progress = FALSE)
  b0 <- bias_correct(quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time"),
                     R = 6, seed = 3, progress = FALSE)
  expect_equal(coef(b), coef(b0))
  ## the default variance, and what summary() and confint() read, is the
  ## clustered one through the correction, not the simulated panels'
  expect_equal(vcov(b), vcov(b, cluster = ~ region))
  expect_false(isTRUE(all.equal(vcov(b), vcov(b0), check.attributes = FALSE)))
  expect_equal(unname(summary(b)$coefficients[, 2]), unname(sqrt(diag(vcov(b)))))
  expect_equal(unname(confint(b)[, 2] - coef(b)), qnorm(0.975) * unname(sqrt(diag(vcov(b)))))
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
              list(arg = "units", call = quote(bias_correct(f, units = "some"))),
              list(arg = "cores", call = quote(bias_correct(f, cores = 0))),
              list(arg = "type", call = quote(bias_correct(quiet_fit(y ~ x1 | id, sim_panel_df(40, 3, seed = 1)),
                                                           type = "jackknife"))),
              list(arg = "tol", call = quote(bias_correct(f, tol = -1))),
              list(arg = "seed", call = quote(bias_correct(f, seed = NA))),
              list(arg = "seed", call = quote(bias_correct(f, seed = 1e10))),
              list(arg = "cl", call = quote(bias_correct(f, cl = 2))),
              list(arg = "progress", call = quote(bias_correct(f, progress = NA))))
  for (b in bad) {
    e <- tryCatch(eval(b$call), brevanto_input_error = function(e) e)
    expect_s3_class(e, "brevanto_input_error")
    expect_identical(e$arg, b$arg, info = deparse(b$call))
  }
})

test_that("a correction that fails returns the uncorrected fit with a classed warning", {
  d <- sim_panel_df(150, 4, rho = 0.5, psi = 1, seed = 11)
  f <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time")
  ## not converged: one iteration cannot meet the tolerance
  expect_warning(b <- bias_correct(f, R = 8, maxit = 1, seed = 1, progress = FALSE),
                 "did not converge", class = "brevanto_correction_failed")
  expect_identical(b, f)
})

wages_panel <- function() {
  data("Wages", package = "plm", envir = environment())
  d <- Wages
  d$id <- rep(1:595, each = 7)
  d$time <- rep(1:7, 595)
  d$u01 <- +(d$union == "yes")
  d$wks10 <- d$wks / 10
  d$marr <- +(d$married == "yes")
  d$blue <- +(d$bluecol == "yes")
  d
}

test_that("plm's Wages: no absurd corrected estimate, and a run-away iteration is refused", {
  skip_if_not_installed("plm")
  skip_on_cran()
  d <- wages_panel()
  ## dynamic probit by ML (76-86 units with a varying response of 595)
  f <- quiet_fit(u01 ~ wks10 + marr + blue | id, d, model = "probit",
                 dynamic = TRUE, time = "time", method = "ML")
  ## the corrected coefficients keep the sign that every uncorrected
  ## estimate (ML, MPL, bife) gives them, and stay within a few standard
  ## errors beside the lag's correction; or the correction is refused
  sane <- function(fit, b, signs) {
    if (is.null(b$correction))
      return(identical(coef(b), coef(fit)))
    se <- sqrt(diag(vcov(fit)))
    lag <- grepl("^lag", names(se))
    agree <- apply(signs, 1, function(s) length(unique(s)) == 1)
    all(abs(coef(b) - coef(fit))[!lag] < 3 * se[!lag]) &&
      all(sign(coef(b))[agree] == signs[agree, 1])
  }
  correct <- function(fit, ...)
    withCallingHandlers(bias_correct(fit, seed = 1, progress = FALSE, ...),
                        brevanto_correction_failed = function(w) invokeRestart("muffleWarning"))
  b <- correct(f)
  expect_false(is.null(b$correction))
  expect_true(sane(f, b, cbind(sign(coef(f)))))
  ## the dynamic logit's MPL
  g <- quiet_fit(u01 ~ wks10 + marr + blue | id, d, model = "logit",
                 dynamic = TRUE, time = "time")
  signs <- cbind(sign(coef(g)), sign(g$coefficients_ml))
  if (requireNamespace("bife", quietly = TRUE)) {
    dd <- d[order(d$id, d$time), ]
    dd$lag <- ave(dd$u01, dd$id, FUN = function(v) c(NA, v[-length(v)]))
    bf <- suppressWarnings(bife::bias_corr(bife::bife(u01 ~ wks10 + marr + blue + lag | id,
                                                      dd[dd$time > 1, ]), L = 1L))
    signs <- cbind(signs, sign(coef(bf)))
  }
  expect_true(sane(g, correct(g), signs))
  ## simulated from the units the fit used only (their panels hold far
  ## fewer varying units than the data): refused, or sane
  bu <- correct(f, units = "used")
  expect_true(sane(f, bu, cbind(sign(coef(f)))))
})

test_that("plm's Wages: the jackknife of the dynamic ML returns no absurd estimate", {
  skip_if_not_installed("plm")
  ## its first halves are separated by marr and blue (fepanel() refuses
  ## them); marr = 0.82 was "corrected" to -25 (logit) and 0.53 to -6.3
  ## (probit)
  d <- wages_panel()
  for (model in c("logit", "probit")) {
    f <- quiet_fit(u01 ~ wks10 + marr + blue | id, d, model = model,
                   dynamic = TRUE, time = "time", method = "ML")
    expect_warning(j <- bias_correct(f, type = "jackknife"), "separated",
                   class = "brevanto_correction_failed")
    expect_identical(j, f)
  }
})

test_that("the derivative of the correction is that of the fit of the simulated panels", {
  ## G = dm/dtheta from the scores of one stacked fit (with the modified
  ## criterion's dependence on its ML estimate) against central differences
  ## of the stacked fit itself, same random numbers; the dynamic MPL, whose
  ## G is far from the identity at T = 4
  ns <- asNamespace("brevanto")
  for (model in c("probit", "logit")) {
    d <- sim_panel_df(300, 4, model = model, rho = 0.5, psi = 1, seed = 21)
    f <- quiet_fit(y ~ x1 | id, d, model = model, dynamic = TRUE, time = "time")
    setup <- ns$boot_setup(f, "all")
    R <- 40
    sp <- ns$stack_panel(setup$sim, R)
    set.seed(3)
    u <- runif(length(sp$y))
    prob <- ns$fit_problem(f$panel, f$model, f$dynamic, f$adjust, f$nsim, f$seed, f$control)
    dhat <- ns$hat_derivative(prob, f)
    at <- function(th) ns$stacked_fit(setup, sp, u, R, th, list(ml = f$theta_ml), NULL, dhat)
    s0 <- at(f$theta)
    h <- 0.2
    fd <- sapply(seq_along(f$theta), function(j) {
      e <- replace(double(length(f$theta)), j, h)
      (at(f$theta + e)$theta - at(f$theta - e)$theta) / (2 * h)
    })
    expect_lt(max(abs(s0$G - fd)), 0.1)
    expect_gt(max(abs(s0$G - diag(2))), 0.1)
  }
})

test_that("the split-panel jackknife is 2 theta - the mean of the half-panel estimates", {
  ## halves in time refitted by fepanel(); an odd T is split both ways
  half_fit <- function(dd, ...) coef(suppressWarnings(quiet_fit(..., data = dd)))
  ## static logit, T = 5: halves (1-2, 3-5) and (1-3, 4-5)
  d <- sim_panel_df(150, 5, seed = 12)
  f <- quiet_fit(y ~ x1 + x2 | id, d)
  j <- bias_correct(f, type = "jackknife")
  h <- rbind(half_fit(d[d$time <= 2, ], y ~ x1 + x2 | id),
             half_fit(d[d$time > 2, ], y ~ x1 + x2 | id),
             half_fit(d[d$time <= 3, ], y ~ x1 + x2 | id),
             half_fit(d[d$time > 3, ], y ~ x1 + x2 | id))
  expect_equal(coef(j), 2 * coef(f) - colMeans(h), tolerance = 1e-7)
  expect_equal(j$correction$halves, unname(h), tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(vcov(j), vcov(f), ignore_attr = TRUE)
  expect_true("Bias-corrected by the split-panel jackknife (halves in time, both splits of the odd panels)" %in%
                capture.output(print(j)))
  ## dynamic probit by ML, T = 6: the second half starts from the response
  ## at t = 3
  d <- sim_panel_df(200, 6, rho = 0.5, psi = 1, seed = 13, model = "probit")
  f <- quiet_fit(y ~ x1 | id, d, model = "probit", dynamic = TRUE, time = "time",
                 method = "ML")
  j <- bias_correct(f, type = "jackknife")
  fm <- y ~ x1 | id
  h <- rbind(half_fit(d[d$time <= 3, ], fm, model = "probit", dynamic = TRUE,
                      time = "time", method = "ML"),
             half_fit(d[d$time >= 3, ], fm, model = "probit", dynamic = TRUE,
                      time = "time", method = "ML"))
  expect_equal(coef(j), 2 * coef(f) - colMeans(h), tolerance = 1e-7)
  expect_identical(j$correction$splits, 1L)
})

test_that("the jackknife refuses half panels that fepanel() refuses: two periods of a dynamic panel", {
  ## A dynamic binary half of two periods is separated by the lag in every
  ## unit: its ML has no maximum (the search stopped at a lag of -57, and
  ## the "corrected" lag was +55)
  d <- sim_panel_df(150, 4, rho = 0.5, psi = c(1, -0.5), seed = 2)
  for (method in c("ML", "MPL")) {
    f <- quiet_fit(y ~ x1 + x2 | id, d, dynamic = TRUE, time = "time", method = method)
    expect_error(quiet_fit(y ~ x1 + x2 | id, d[d$time <= 2, ], dynamic = TRUE,
                           time = "time", method = method),
                 "separated", class = "brevanto_input_error")
    expect_warning(j <- bias_correct(f, type = "jackknife"), "separated",
                   class = "brevanto_correction_failed")
    expect_identical(j, f)
  }
})

test_that("near separation: no correction is returned from a half panel whose estimate ran off", {
  ## x nearly separates the response (slope 6): the ML of a two-period half
  ## runs off to a slope in the hundreds, and the jackknife "corrected" 14
  ## to -443
  set.seed(3)
  d <- data.frame(id = rep(1:100, each = 4), time = rep(1:4, 100))
  d$x <- rnorm(400)
  d$z <- rnorm(400)
  d$y <- as.double(runif(400) < plogis(rnorm(100)[d$id] + 6 * d$x + 0.5 * d$z))
  f <- quiet_fit(y ~ x + z | id, d, method = "ML")
  h <- coef(suppressWarnings(quiet_fit(y ~ x + z | id, d[d$time <= 2, ], method = "ML")))
  expect_gt(h[["x"]], 20 * coef(f)[["x"]])
  expect_warning(j <- bias_correct(f, type = "jackknife"), "in a half panel is .* times the fit",
                 class = "brevanto_correction_failed")
  expect_identical(j, f)
  ## the MPL's iterated correction from the profile effects runs away and
  ## is refused too; from the drawn effects it moves the MPL's 2.8 towards
  ## the slope of 6
  fm <- quiet_fit(y ~ x + z | id, d)
  expect_warning(b <- bias_correct(fm, seed = 1, effects = "profile", progress = FALSE),
                 "ran away", class = "brevanto_correction_failed")
  expect_identical(b, fm)
  b <- bias_correct(fm, seed = 1, progress = FALSE)
  expect_gt(coef(b)[["x"]], coef(fm)[["x"]])
  expect_lt(abs(coef(b)[["x"]] - 6), abs(coef(fm)[["x"]] - 6))
})

test_that("the print of a dynamic logit MPL fit points to the estimators of the lag", {
  d <- sim_panel_df(60, 4, rho = 0.5, psi = 1, seed = 14)
  out <- function(...) paste(capture.output(print(quiet_fit(y ~ x1 | id, d, dynamic = TRUE,
                                                            time = "time", ...))), collapse = " ")
  expect_match(out(), "bias_correct() of this fit and method = \"PCML\"", fixed = TRUE)
  expect_match(out(), "At T <= 4 PCML", fixed = TRUE)
  expect_no_match(out(model = "probit"), "PCML", fixed = TRUE)
  expect_no_match(out(method = "ML"), "PCML", fixed = TRUE)
})
