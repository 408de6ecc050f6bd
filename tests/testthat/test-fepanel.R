## fepanel(): fits against independent references, the data preparation,
## the methods, and the refusal of bad input.

quiet_fit <- function(...) suppressMessages(fepanel(...))

## rows of units whose responses vary, for references that need finite
## unit effects
varying <- function(d) ave(d$y, d$id, FUN = function(v) length(unique(v))) > 1

test_that("static ML equals glm with unit dummies, SEs and log-likelihood too", {
  ## glm maximises over psi and every alpha at once.  For the logit link its
  ## SEs come from the full observed information, whose psi block inverse
  ## is the inverse of minus the profile Hessian; for the probit link glm
  ## uses the expected information, so the SEs are checked against a
  ## numerical Hessian of the profile log-likelihood instead.  A factor
  ## covariate checks the coding.
  for (link in c("logit", "probit")) {
    d <- sim_panel_df(40, 5, model = link, seed = 2)
    d$f <- factor(rep_len(c("a", "b", "c"), nrow(d)))
    f <- quiet_fit(y ~ x1 + x2 + f | id, d, model = link, method = "ML")
    g <- glm(y ~ x1 + x2 + f + factor(id), binomial(link), d[varying(d), ],
             control = glm.control(epsilon = 1e-14, maxit = 100))
    cf <- c("x1", "x2", "fb", "fc")
    expect_named(coef(f), cf)
    expect_equal(coef(f), coef(g)[cf], tolerance = 1e-6, info = link)
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(g)), tolerance = 1e-9)
    expect_equal(attr(logLik(f), "df"), attr(logLik(g), "df"))
    expect_equal(unname(f$alpha), unname(coef(g)[1] + c(0, coef(g)[-(1:5)])),
                 tolerance = 1e-5)
    se <- sqrt(diag(vcov(f)))
    if (link == "logit") {
      expect_equal(se, summary(g)$coefficients[cf, 2], tolerance = 1e-5)
    } else {
      p <- f$panel
      H <- optimHess(coef(f), function(b)
        probit_PL(double(length(p$T)), b, p$X, p$y, p$T, tol = 1e-12)$value)
      expect_equal(se, sqrt(diag(solve(-H))), tolerance = 1e-4)
    }
  }
})

test_that("dynamic ML equals glm with unit dummies and a hand-built lag", {
  ## rows shuffled: the lag must come from (id, time), not from row order;
  ## the first period gives y0 alone, so its covariates may be missing
  d <- sim_panel_df(40, c(4, 6), rho = 0.5, psi = 1, seed = 3)
  d$lagy <- ave(d$y, d$id, FUN = function(v) c(NA, v[-length(v)]))
  d$x1[d$time == 0] <- NA
  s <- d[sample(nrow(d)), ]
  f <- quiet_fit(y ~ x1 | id, s, dynamic = TRUE, time = "time", method = "ML")
  m <- d[d$time > 0, ]
  g <- glm(y ~ x1 + lagy + factor(id), binomial, m[varying(m), ],
           control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_named(coef(f), c("x1", "lag(y)"))
  expect_equal(unname(coef(f)), unname(coef(g)[2:3]), tolerance = 1e-6)
  expect_equal(nobs(f), sum(varying(m)))
  expect_equal(f$dropped[["rows_na"]], 0)
})

test_that("static logit MPL lies close to conditional logit, ML does not", {
  ## l_P + log(j)/2 removes the O(1/T) bias of the profile likelihood but
  ## not the O(1/T^2) term: at T = 5 the MPL stays within 10% of the
  ## consistent conditional estimate (about 5% in simulations), while ML is
  ## off by about 30%.
  d <- sim_panel_df(150, 5, seed = 4)
  f <- quiet_fit(y ~ x1 + x2 | id, d)
  skip_if_not_installed("survival")
  ## conditional logit is the Cox partial likelihood with one stratum per
  ## unit, exact for ties
  fo <- Surv(rep(1, nrow(d)), y) ~ x1 + x2 + strata(id)
  environment(fo) <- list2env(list(Surv = survival::Surv,
                                   strata = survival::strata))
  cml <- coef(survival::coxph(fo, d, method = "exact"))
  expect_true(all(abs(coef(f) - cml) < 0.1 * abs(cml)))
  expect_true(all(abs(f$coefficients_ml - cml) > 3 * abs(coef(f) - cml)))
})

test_that("MPL SEs: inverse of minus a numerical Hessian of the criterion", {
  d <- sim_panel_df(60, 4, seed = 5)
  f <- quiet_fit(y ~ x1 + x2 | id, d)
  p <- f$panel
  H <- optimHess(coef(f), function(b) stat_logit_MPL(b, p$X, p$y, p$T),
                 control = list(ndeps = c(1e-3, 1e-3)))
  expect_equal(unname(vcov(f)), unname(solve(-H)), tolerance = 1e-3)
  ## the estimate is a stationary point of the criterion
  fd <- sapply(1:2, function(j) {
    e <- replace(c(0, 0), j, 1e-4)
    (stat_logit_MPL(coef(f) + e, p$X, p$y, p$T) -
       stat_logit_MPL(coef(f) - e, p$X, p$y, p$T)) / 2e-4
  })
  expect_lt(max(abs(fd)), 1e-3)
})

test_that("dynamic MPL: exact equals markov, also unbalanced", {
  d <- sim_panel_df(60, c(3, 4, 6), model = "logit", rho = 0.5, psi = 1,
                    seed = 6)
  fm <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time")
  fe <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                  adjust = "exact")
  expect_equal(coef(fe), coef(fm), tolerance = 1e-6)
  expect_equal(fe$criterion, fm$criterion, tolerance = 1e-10)
  expect_equal(vcov(fe), vcov(fm), tolerance = 1e-3)
  ## the exact criterion is the sum of one call per group of equal T_i of
  ## the enumerating routine, whose unit solve stops at |score| < 1e-6
  p <- fe$panel
  unit <- rep(seq_along(p$T), p$T)
  by_group <- sum(sapply(split(seq_along(p$T), p$T), function(u) {
    rows <- unit %in% u
    Ti <- p$T[u[1]]
    dyn_logit_MPL(coef(fe), p$X[rows, 1, drop = FALSE], p$y[rows], p$y0[u],
                  p$T[u], binary_sequences(Ti), 2^Ti, fe$theta_ml,
                  fe$alpha_ml[u])
  }))
  expect_length(unique(p$T), 3L)
  expect_equal(fe$criterion, by_group, tolerance = 1e-8)
})

test_that("plot of a simulated fit in a session that has not drawn yet", {
  ## without a .Random.seed there is none to put back: the plot must leave
  ## the session as it found it
  d <- sim_panel_df(30, 4, rho = 0.5, psi = 1, seed = 14)
  f <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                 adjust = "simulate", nsim = 100)
  saved <- .Random.seed
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  rm(".Random.seed", envir = globalenv())
  grDevices::pdf(NULL)
  cv <- plot(f, n = 5)
  grDevices::dev.off()
  expect_equal(nrow(cv), 5L)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("simulated adjustment: reproducible, one draw from the user's stream", {
  d <- sim_panel_df(40, 4, model = "probit", rho = 0.5, psi = 1, seed = 7)
  fit <- function() quiet_fit(y ~ x1 | id, d, model = "probit",
                              dynamic = TRUE, time = "time",
                              adjust = "simulate", nsim = 100)
  set.seed(11); f1 <- fit(); u1 <- runif(1)
  set.seed(11); f2 <- fit()
  set.seed(11); invisible(sample.int(.Machine$integer.max, 1L)); u2 <- runif(1)
  expect_identical(coef(f1), coef(f2))
  expect_identical(u1, u2)
  ## the criterion is deterministic at the fitted seed, and near markov
  fm <- quiet_fit(y ~ x1 | id, d, model = "probit", dynamic = TRUE,
                  time = "time")
  expect_equal(coef(f1), coef(fm), tolerance = 0.1)
})

test_that("truncreg: the ML gradient vanishes in the full likelihood", {
  ## at (psi, sigma, alpha) of the fit, the derivatives of the full
  ## log-likelihood written in R are zero: every alpha solves its own
  ## score, and psi and sigma are stationary
  d <- sim_panel_df(50, 4, model = "truncreg", psi = c(1, -0.5), seed = 8)
  f <- quiet_fit(y ~ x1 + x2 | id, d, model = "truncreg", method = "ML")
  expect_named(coef(f), c("x1", "x2", "sigma"))
  full <- function(th, alpha) {
    eta <- alpha[d$id] + th[1] * d$x1 + th[2] * d$x2
    sum(dnorm(d$y, eta, th[3], log = TRUE) - pnorm(eta / th[3], log.p = TRUE))
  }
  g <- sapply(1:3, function(j) {
    e <- replace(numeric(3), j, 1e-5)
    (full(coef(f) + e, f$alpha) - full(coef(f) - e, f$alpha)) / 2e-5
  })
  expect_lt(max(abs(g)), 1e-4)
  expect_equal(as.numeric(logLik(f)), full(coef(f), f$alpha), tolerance = 1e-10)
  ## the maximised criterion is reported on the same scale
  expect_equal(f$criterion, full(coef(f), f$alpha), tolerance = 1e-10)
  ## MPL corrects the downward bias of the ML scale at small T
  m <- quiet_fit(y ~ x1 + x2 | id, d, model = "truncreg")
  expect_gt(coef(m)[["sigma"]], coef(f)[["sigma"]])
  expect_equal(m$coefficients_ml, coef(f), tolerance = 1e-8)
})

test_that("units without information are dropped and counted", {
  d <- sim_panel_df(30, 4, seed = 9)
  d$y[d$id == 1] <- 0
  d$y[d$id == 2] <- 1
  d <- d[!(d$id == 3 & d$time > 1), ]      # one observation left
  d$x1[5] <- NA
  expect_message(expect_message(
    f <- fepanel(y ~ x1 + x2 | id, d, method = "ML"),
    "1 row with missing values"), "dropped .*whose responses do not vary")
  expect_gte(f$dropped[["units_flat"]], 2)
  expect_equal(f$dropped[["units_short"]], 1)
  expect_equal(f$n_units + f$dropped[["units_flat"]] + 1, 30)
  expect_false(any(c("1", "2", "3") %in% names(f$alpha)))
  expect_output(print(summary(f)), "1 with fewer than two observations")
  expect_output(print(summary(f)), "deleted due to missingness")
})

test_that("methods: print, summary, coef, vcov, confint, logLik, nobs, plot", {
  d <- sim_panel_df(50, 5, rho = 0.5, psi = 1, seed = 10)
  f <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time")
  expect_output(print(f), "Dynamic fixed-effects logit, modified profile")
  expect_output(s <- print(summary(f)), "Std. Error")
  expect_s3_class(s, "summary.fepanel")
  se <- sqrt(diag(vcov(f)))
  expect_equal(confint(f), cbind(coef(f) - qnorm(0.975) * se,
                                 coef(f) + qnorm(0.975) * se),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(rownames(confint(f, "lag(y)", level = 0.9)), "lag(y)")
  expect_s3_class(logLik(f), "logLik")
  expect_equal(nobs(f), sum(f$panel$T))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cv <- plot(f, which = "lag(y)", n = 7)
  ## relative curves: 0 at their maxima, below it elsewhere
  expect_equal(nrow(cv), 7L)
  expect_true(all(cv$profile <= 1e-8 & cv$modified <= 1e-8))
  expect_lt(max(cv$modified), 0.05)
  expect_error(plot(f, which = "nope"), class = "brevanto_input_error")
})

test_that("an optimiser that stops early warns", {
  d <- sim_panel_df(30, 4, seed = 12)
  expect_warning(quiet_fit(y ~ x1 + x2 | id, d, method = "ML",
                           control = list(maxit = 1)),
                 class = "brevanto_warning")
})

test_that("the Newton search: saddles, far starts, no variance from an indefinite Hessian", {
  ## a saddle at 0 with H = [1 -2; -2 1]: the inverse of -H has a positive
  ## diagonal (1/3, 1/3), yet -H is not positive definite
  quad <- function(H, b = c(0, 0)) function(th, deriv)
    list(value = sum((th - b) * (H %*% (th - b))) / 2,
         gradient = drop(H %*% (th - b)), hessian = H)
  H <- matrix(c(1, -2, -2, 1), 2)
  expect_null(inverse_information(H))
  ## a concave quadratic: one Newton step from anywhere, whatever the scale
  ## of the coordinates; the variance is the inverse of -H
  for (s in c(1e-6, 1, 1e6)) {
    H <- matrix(c(-2, 0.5, 0.5, -1), 2) * outer(c(1, s), c(1, s))
    b <- c(0.3, -0.2 / s)
    m <- newton_search(quad(H, b), c(50, 50 / s), fepanel_control())
    expect_true(m$converged)
    expect_equal(m$par, b, tolerance = 1e-10)
    expect_lte(m$iterations, 2L)
    expect_equal(inverse_information(m$hessian), solve(-H), tolerance = 1e-8)
  }
  ## a non-concave function: the modified steps climb to the maximum of
  ## -x^4 / 4 + x^2 / 2, started beside its minimum at 0
  f <- function(th, deriv) list(value = -sum(th^4) / 4 + sum(th^2) / 2,
                                gradient = -th^3 + th,
                                hessian = diag(-3 * th^2 + 1, length(th)))
  m <- newton_search(f, c(0.01, -0.02), fepanel_control())
  expect_true(m$converged)
  expect_equal(abs(m$par), c(1, 1), tolerance = 1e-8)
})

test_that("formulas from update(), variables of the formula's environment", {
  d <- sim_panel_df(40, 4, seed = 15)
  f <- suppressMessages(fepanel(y ~ x1 | id, d, method = "ML"))
  ## update() writes the new right-hand side in parentheses
  u <- suppressMessages(update(f, . ~ x1 + x2 | id))
  expect_equal(coef(u), coef(quiet_fit(y ~ x1 + x2 | id, d, method = "ML")),
               tolerance = 1e-12)
  ## k is no column of d; model.frame finds it where the formula was made
  k <- 2
  p <- quiet_fit(y ~ poly(x1, k) + x2 | id, d, method = "ML")
  expect_length(coef(p), 3L)
})

test_that("adjust = \"exact\" is refused beyond 16 periods where it is used", {
  ## an ML fit needs no adjustment; its plot does
  long <- sim_panel_df(6, 17, rho = 0.5, psi = 1, seed = 13)
  f <- quiet_fit(y ~ x1 | id, long, dynamic = TRUE, time = "time",
                 adjust = "exact", method = "ML")
  expect_named(coef(f), c("x1", "lag(y)"))
  expect_error(plot(f), "limited to 16", class = "brevanto_input_error")
})

test_that("bad input is refused before any work, naming the argument", {
  d <- sim_panel_df(10, 3, seed = 13)
  dd <- sim_panel_df(10, 3, rho = 0.5, psi = 1, seed = 13)
  dated <- transform(dd, day = as.Date("2000-01-01") + 365 * time)
  dup <- rbind(d, d[d$id == 2 & d$time == 1, ])
  long <- sim_panel_df(6, 17, rho = 0.5, psi = 1, seed = 13)
  flat <- transform(d, z = id)
  bad_y <- transform(d, y = y + 1)
  F <- y ~ x1 + x2 | id
  cases <- list(
    list(list(y ~ x1 + x2, d), "formula", "form y ~ x1 \\+ x2 \\| id"),
    list(list(y ~ x1 | id | time, d), "formula", "exactly one '\\|'"),
    list(list(y ~ x1 | id + time, d), "formula",
         "one unit identifier after '\\|'.*interaction"),
    list(list(y ~ x1 | id:time, d), "formula", "one unit identifier"),
    list(list(F, as.list(d)), "data", "'data' must be a data frame"),
    list(list(y ~ x1 + w | id, d), "data", "variable 'w' not found"),
    list(list(F, bad_y), "formula", "must be 0 or 1 \\(16 values are not"),
    list(list(F, transform(d, y = replace(y, 3, 2))), "formula",
         "\\(1 value is not, e.g. 2\\)"),
    list(list(F, transform(d, x1 = replace(x1, which(varying(d))[1], Inf))), "data",
         "covariate 'x1' has infinite values"),
    list(list(y ~ x1 | id, transform(d, y = y - 1), model = "truncreg"),
         "formula", "finite and > 0"),
    list(list(F, transform(d, id = replace(as.double(id), 1:3, Inf))), "formula",
         "unit identifier 'id' has infinite values \\(3 rows\\)"),
    list(list(y ~ x1 + z | id, flat), "formula", "'z' is constant within every unit"),
    list(list(y ~ x1 + x2 | id, dup, time = "time"), "time",
         "unit '2' has more than one row for time 1"),
    list(list(y ~ x1 | id, dd, dynamic = TRUE), "time", "'time' is required"),
    list(list(y ~ x1 | id, dated, dynamic = TRUE, time = "day"), "time",
         "numeric period index .*'Date'.*as.integer\\(format\\(day"),
    list(list(y ~ x1 | id, transform(dd, time = time / 2), dynamic = TRUE,
              time = "time"), "time", "whole numbers"),
    list(list(F, d[d$id %in% 1:2 & !(d$id == 2), ]), "data",
         "fewer than two usable units"),
    list(list(F, d[0, ]), "data", "no rows to model"),
    list(list(F, d, subset = quote(x1 > 1e6)), "data", "no rows to model"),
    list(list(F, transform(d, x2 = NA_real_)), "data",
         "every row has a missing value .*'x2': missing in every row"),
    list(list(F, d, nsim = 0), "nsim", "'nsim' must be one whole number"),
    list(list(F, d, nsim = 2.5), "nsim", "'nsim'"),
    list(list(F, d, start = c(0, 0, 0)), "start", "'start' has 3 values; the model has 2"),
    list(list(F, d, start = 0), "start", "has 1 value; the model has 2 coefficients"),
    list(list(F, d, control = list(reltoll = 1)), "control",
         "unknown control entry 'reltoll'"),
    list(list(F, d, foo = 1), "foo", "unknown argument 'foo'"),
    list(list(F, d, se = "cluster"), "se", "unknown argument 'se'; did you mean"),
    list(list(F, d, control = list(maxit = 0)), "control", "'maxit'"),
    list(list(F, d, maxit = 1e10), "control", "'maxit' must be one whole number from 1 to"),
    list(list(F, d, alpha_maxit = 3e9), "control", "'alpha_maxit'"),
    list(list(F, d, control = list(1)), "control", "must be named"),
    list(list(F, d, model = "poisson"), "model", "'model' must be one of"),
    list(list(F, d, method = "REML"), "method", "'method' must be one of"),
    list(list(F, d, dynamic = NA), "dynamic", "TRUE or FALSE"),
    list(list(y ~ x1 | id, dd, model = "truncreg", dynamic = TRUE, time = "time"),
         "dynamic", "logit and probit models only"),
    list(list(y ~ x1 | id, long, dynamic = TRUE, time = "time", adjust = "exact"),
         "adjust", "limited to 16 .*\"markov\".*\"simulate\""))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    cnd <- tryCatch(suppressMessages(do.call(fepanel, cs[[1]])),
                    brevanto_input_error = function(e) e)
    expect_s3_class(cnd, "brevanto_input_error")
    expect_identical(cnd$arg, cs[[2]], info = k)
    expect_match(conditionMessage(cnd), cs[[3]], info = k)
  }
  ## a start where the criterion cannot be maximised is no input error, but
  ## the search says that it failed
  said <- character()
  withCallingHandlers(
    suppressMessages(fepanel(F, bad_y, model = "truncreg", start = c(0, 0, 1e-300))),
    brevanto_warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(any(grepl("search did not converge", said)))
  expect_error(fepanel_control(trace = -1), class = "brevanto_input_error")
  expect_identical(fepanel_control(trace = TRUE)$trace, 1L)
})
