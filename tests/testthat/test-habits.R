## The calls users bring from glm, sandwich, fixest and bife: variances
## named by a clustering formula and clustered several ways, the expected
## information, predictions with standard errors, factor responses, and
## arguments that no method takes.

## A logit panel with a shock per period shared by all units and a shock
## per firm (groups of four units), so that clusterings by unit, period
## and firm all matter.
habits_panel <- function(n = 80, T = 5, seed = 21, link = plogis) {
  set.seed(seed)
  d <- expand.grid(time = 1:T, id = 1:n)
  d$x1 <- rnorm(nrow(d)) + rnorm(T)[d$time]
  d$x2 <- rnorm(nrow(d)) + 0.5 * d$x1
  d$firm <- (d$id - 1) %/% 4
  e <- rnorm(n, sd = 0.8)[d$id] * d$x1 + rnorm(T)[d$time] +
       rnorm(n %/% 4 + 1, sd = 0.5)[d$firm + 1]
  d$y <- rbinom(nrow(d), 1, link(rnorm(n)[d$id] + d$x1 - 0.5 * d$x2 + e))
  d
}

## The glm with unit dummies on the units the fit used.
dummies_glm <- function(fit, d, link = "logit")
  glm(y ~ 0 + factor(id) + x1 + x2, binomial(link),
      d[as.character(d$id) %in% names(fit$alpha), ],
      control = glm.control(epsilon = 1e-13, maxit = 100))

test_that("multiway clustered variances equal sandwich::vcovCL of a glm with unit dummies", {
  skip_if_not_installed("sandwich")
  d <- habits_panel()
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML",
                                  time = ~ time))
  g <- dummies_glm(fit, d)
  psi <- c("x1", "x2")
  ## one way by a grouping that splits every unit, two ways with and
  ## without a grouping of whole units, three ways
  for (cl in list(~ time, ~ id + time, ~ firm + time, ~ id + firm + time)) {
    ref <- sandwich::vcovCL(g, cluster = cl, multi0 = FALSE, type = "HC0")[psi, psi]
    expect_equal(vcov(fit, cl), ref, tolerance = 1e-6, info = deparse(cl))
  }
  ## the spellings of one request
  V <- vcov(fit, ~ id + time)
  expect_identical(vcov(fit, vcov = ~ id + time), V)
  expect_identical(vcov(fit, "cluster", cluster = ~ id + time), V)
  expect_identical(vcov(fit, cluster = list(d$id, d$time)), V)
  expect_equal(summary(fit, vcov = ~ id + time)$coefficients[, "Std. Error"],
               sqrt(diag(V)))
  expect_equal(unname(confint(fit, vcov = ~ id + time)[, 2] - coef(fit)),
               unname(qnorm(0.975) * sqrt(diag(V))))
  expect_equal(generics::tidy(fit, vcov = ~ id + time)$std.error,
               unname(sqrt(diag(V))))
  expect_equal(apes(fit, vcov = ~ id + time)$vcov,
               apes(fit, vcov = V)$vcov)
  ## the default clustering set at fit time, two ways
  f2 <- suppressMessages(update(fit, cluster = ~ id + time))
  expect_identical(vcov(f2), V)
  ## the estimating functions carry every clustering to sandwich itself
  ours <- sandwich::vcovCL(fit, cluster = ~ time, type = "HC0")
  expect_equal(ours, vcov(fit, ~ time), tolerance = 1e-10)
  out <- capture.output(print(summary(fit, vcov = ~ id + time)))
  expect_true(any(grepl("clustered 2-way by id \\([0-9]+\\), time \\(5\\)", out)))
  ## an interaction in the formula is one clustering variable
  expect_equal(vcov(fit, ~ interaction(firm, time)),
               sandwich::vcovCL(g, cluster = interaction(g$data$firm, g$data$time),
                                type = "HC0")[psi, psi], tolerance = 1e-6)
})

test_that("a modified profile likelihood fit clusters by any grouping, exactly where it nests the units", {
  d <- habits_panel(n = 60, seed = 4)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, time = ~ time))
  ## the unit scores summed by firm, and the observation scores that
  ## estfun() gives summed by firm through sandwich: the same
  skip_if_not_installed("sandwich")
  G <- length(unique(d$firm[as.character(d$id) %in% names(fit$alpha)]))
  expect_equal(sandwich::vcovCL(fit, cluster = ~ firm, cadjust = FALSE,
                                type = "HC0") * G / (G - 1),
               vcov(fit, ~ firm), tolerance = 1e-10)
  expect_equal(vcov(fit, list(d$firm, paste(d$firm, d$time))),
               vcov(fit, ~ firm + interaction(firm, time)))
  V <- vcov(fit, ~ id + time)
  expect_true(all(is.finite(V)) && all(diag(V) > 0))
  ## the adjustment is O(1/T) of the scores: the two-way variances of the
  ## ML and MPL fits are close
  ml <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, time = ~ time,
                                 method = "ML"))
  expect_equal(sqrt(diag(V)), sqrt(diag(vcov(ml, ~ id + time))), tolerance = 0.2)
})

test_that("the truncated regression's clustered and expected variances equal those of the full likelihood", {
  ## the full likelihood in (beta, log sigma, alpha_1..n) at a fit's
  ## estimate, differentiated numerically, and its expected information
  ## by numerical integration over each observation's truncated normal
  set.seed(11)
  n <- 15; T <- 4
  d <- expand.grid(time = 1:T, id = 1:n)
  d$x <- rnorm(nrow(d))
  eta0 <- rnorm(n, 0.5, 0.5)[d$id] + d$x + rnorm(T, sd = 0.4)[d$time]
  d$y <- qnorm(runif(nrow(d), pnorm(0, eta0), 1), eta0)
  ld <- function(y, eta, t) dnorm(y, eta, exp(t), log = TRUE) -
    pnorm(eta / exp(t), log.p = TRUE)
  h <- 1e-4
  h2 <- 1e-3
  d2 <- function(f) (f(h2) - 2 * f(0) + f(-h2)) / h2^2
  Du <- outer(d$id, 1:n, "==") * 1
  De <- cbind(d$x, 0, Du)           # d eta / d (beta, t, alpha)
  Dt <- cbind(0, 1, 0 * Du)         # d t / d (beta, t, alpha)
  info <- function(a, b, c)
    crossprod(De, a * De) + crossprod(De, b * Dt) + crossprod(Dt, b * De) +
      crossprod(Dt, c * Dt)
  reference <- function(fit) {
    eta <- unname(fit$alpha[as.character(d$id)]) + coef(fit)[["x"]] * d$x
    t <- log(coef(fit)[["sigma"]])
    J <- diag(c(1, exp(t)))
    block <- function(M) J %*% M[1:2, 1:2] %*% J
    dd <- function(y, e, which) switch(which,
      ee = d2(function(u) ld(y, e + u, t)), tt = d2(function(u) ld(y, e, t + u)),
      et = (ld(y, e + h2, t + h2) - ld(y, e + h2, t - h2) -
            ld(y, e - h2, t + h2) + ld(y, e - h2, t - h2)) / (4 * h2^2))
    O <- sapply(c("ee", "et", "tt"), function(w) -dd(d$y, eta, w))
    E <- sapply(c("ee", "et", "tt"), function(w) vapply(eta, function(e)
      -integrate(function(y) dd(y, e, w) * exp(ld(y, e, t)), 0, Inf,
                 rel.tol = 1e-8, subdivisions = 500L)$value, 0))
    Hinv <- solve(info(O[, 1], O[, 2], O[, 3]))
    s_e <- (ld(d$y, eta + h, t) - ld(d$y, eta - h, t)) / (2 * h)
    s_t <- (ld(d$y, eta, t + h) - ld(d$y, eta, t - h)) / (2 * h)
    S <- De * s_e + Dt * s_t
    M <- 0
    for (r in list(1, 2, 1:2)) {
      g <- do.call(paste, list(d$id, d$time)[r])
      G <- length(unique(g))
      M <- M + (-1)^(length(r) + 1) * G / (G - 1) * crossprod(rowsum(S, g))
    }
    list(observed = block(Hinv), twoway = block(Hinv %*% M %*% Hinv),
         expected = block(solve(info(E[, 1], E[, 2], E[, 3]))))
  }
  ml <- suppressMessages(fepanel(y ~ x | id, data = d, model = "truncreg",
                                 method = "ML", time = ~ time))
  r <- reference(ml)
  expect_equal(unname(vcov(ml)), r$observed, tolerance = 1e-5)
  expect_equal(unname(vcov(ml, ~ id + time)), r$twoway, tolerance = 1e-5)
  ## at the ML estimate the two informations differ by multiples of the
  ## score equations, which vanish there
  expect_equal(unname(vcov(ml, information = "expected")), r$expected,
               tolerance = 1e-5)
  ## away from it, at the MPL estimate, they differ
  mpl <- suppressMessages(fepanel(y ~ x | id, data = d, model = "truncreg",
                                  time = ~ time))
  r <- reference(mpl)
  expect_equal(unname(vcov(mpl, information = "expected")), r$expected,
               tolerance = 1e-5)
  expect_false(isTRUE(all.equal(r$expected, r$observed, tolerance = 1e-3)))
})

test_that("information = \"expected\" gives the probit standard errors of glm, bife and fixest", {
  skip_if_not_installed("sandwich")
  d <- habits_panel(n = 70, seed = 9, link = pnorm)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, model = "probit",
                                  method = "ML", time = ~ time))
  g <- dummies_glm(fit, d, "probit")
  psi <- c("x1", "x2")
  expect_equal(vcov(fit, information = "expected"), vcov(g)[psi, psi],
               tolerance = 1e-6)
  ## glm's bread is the expected information: so is ours, and the
  ## projection of the scores on the unit effects with it
  expect_equal(vcov(fit, ~ id + time, information = "expected"),
               sandwich::vcovCL(g, cluster = ~ id + time, multi0 = FALSE,
                                type = "HC0")[psi, psi], tolerance = 1e-6)
  ## the observed information is the default, and differs
  expect_identical(vcov(fit), vcov(fit, information = "observed"))
  expect_gt(max(abs(vcov(fit) / vcov(fit, information = "expected") - 1)), 1e-3)
  s <- capture.output(print(summary(fit, information = "expected")))
  expect_true(any(grepl("inverse expected information", s)))
  s <- capture.output(print(summary(fit, vcov = ~ id, information = "expected")))
  expect_true(any(grepl("(expected information)", s, fixed = TRUE)))
  ## for the logit the two informations coincide under ML
  lf <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  expect_equal(vcov(lf, information = "expected"), vcov(lf), tolerance = 1e-8)

  skip_if_not_installed("bife")
  skip_if_not_installed("fixest")
  data(psid, package = "bife", envir = environment())
  f <- LFP ~ KID1 + KID2 + KID3 + log(INCH) | ID
  ours <- suppressMessages(fepanel(f, data = psid, model = "probit",
                                   method = "ML"))
  se <- sqrt(diag(vcov(ours, information = "expected")))
  b <- bife::bife(f, psid, "probit")
  expect_equal(unname(se), unname(summary(b)$cm[, 2]), tolerance = 1e-6)
  fx <- fixest::feglm(f, psid, binomial("probit"), vcov = "iid", notes = FALSE,
                      glm.tol = 1e-12, fixef.tol = 1e-10,
                      ssc = fixest::ssc(adj = FALSE))
  expect_equal(unname(se), unname(c(fixest::se(fx))), tolerance = 1e-6)
  fc <- update(fx, vcov = ~ ID, ssc = fixest::ssc(adj = FALSE, cluster.adj = TRUE))
  expect_equal(unname(sqrt(diag(vcov(ours, ~ ID, information = "expected")))),
               unname(c(fixest::se(fc))), tolerance = 1e-6)
  ## the observed information, this package's default, is 1-2% apart
  expect_gt(max(abs(sqrt(diag(vcov(ours))) / se - 1)), 0.005)
})

test_that("predict(se.fit = TRUE) gives glm's standard errors for the fit's rows and new rows", {
  d <- habits_panel(n = 50, seed = 13)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  g <- dummies_glm(fit, d)
  nd <- g$data[c(3, 40, 41, 100), c("id", "x1", "x2")]
  nd$x1 <- nd$x1 + 1
  for (type in c("link", "response")) {
    ours <- predict(fit, se.fit = TRUE, type = type)
    ref <- predict(g, se.fit = TRUE, type = type)
    expect_named(ours, c("fit", "se.fit", "residual.scale"))
    expect_equal(ours$fit[names(ref$fit)], ref$fit, tolerance = 1e-6)
    expect_equal(ours$se.fit[names(ref$se.fit)], ref$se.fit, tolerance = 1e-6)
    expect_identical(ours$fit, predict(fit, type = type))
    new <- predict(fit, nd, se.fit = TRUE, type = type)
    expect_equal(new$se.fit, predict(g, nd, se.fit = TRUE, type = type)$se.fit,
                 tolerance = 1e-6)
  }
  ## without the noise of the unit effects given the coefficients: the
  ## delta method through the coefficients and alpha_i(theta) alone
  lone <- predict(fit, nd, se.fit = TRUE, unit_noise = FALSE)$se.fit
  expect_true(all(lone < predict(fit, nd, se.fit = TRUE)$se.fit))
  ## a unit not in the fit has NA
  nd2 <- rbind(nd[1, ], data.frame(id = 999, x1 = 0, x2 = 0))
  p2 <- suppressMessages(predict(fit, nd2, se.fit = TRUE))
  expect_true(is.na(p2$se.fit[2]) && is.finite(p2$se.fit[1]))
  ## the probit with the expected information, as glm has it
  dp <- habits_panel(n = 50, seed = 14, link = pnorm)
  fp <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = dp, model = "probit",
                                 method = "ML"))
  gp <- dummies_glm(fp, dp, "probit")
  pe <- predict(fp, se.fit = TRUE, type = "response", information = "expected")
  rp <- predict(gp, se.fit = TRUE, type = "response")
  expect_equal(pe$se.fit[names(rp$se.fit)], rp$se.fit, tolerance = 1e-6)
})

test_that("predict(se.fit = TRUE) of a truncated regression is the delta method of its mean", {
  set.seed(5)
  d <- expand.grid(time = 1:4, id = 1:40)
  d$x <- rnorm(nrow(d))
  eta <- rnorm(40, 0.5, 0.5)[d$id] + d$x
  d$y <- qnorm(runif(nrow(d), pnorm(0, eta), 1), eta)
  fit <- suppressMessages(fepanel(y ~ x | id, data = d, model = "truncreg",
                                  method = "ML"))
  nd <- data.frame(id = c(1, 7), x = c(0.3, -1))
  p <- predict(fit, nd, se.fit = TRUE, type = "response", unit_noise = FALSE)
  expect_equal(p$residual.scale, unname(coef(fit)[["sigma"]]))
  ## the mean as a function of (beta, sigma), each alpha_i solved again
  mean_at <- function(cf) {
    f2 <- fit
    f2$coefficients[] <- cf
    f2$theta <- c(cf[1], log(cf[2]))
    f2$alpha <- setNames(brevanto:::alpha_at(f2, f2$theta), names(fit$alpha))
    predict(f2, nd, type = "response")
  }
  cf <- coef(fit)
  Jm <- sapply(1:2, function(j) {
    h <- 1e-5 * c(1, 1)[j]
    up <- dn <- cf
    up[j] <- up[j] + h
    dn[j] <- dn[j] - h
    (mean_at(up) - mean_at(dn)) / (2 * h)
  })
  expect_equal(unname(p$se.fit), unname(sqrt(rowSums((Jm %*% vcov(fit)) * Jm))),
               tolerance = 1e-5)
})

test_that("two-level factor and logical responses are taken as glm takes them", {
  d <- habits_panel(n = 40, seed = 2)
  ref <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  d$yf <- factor(ifelse(d$y == 1, "yes", "no"))
  d$yl <- d$y == 1
  for (f in list(yf ~ x1 + x2 | id, yl ~ x1 + x2 | id)) {
    fit <- suppressMessages(fepanel(f, data = d, method = "ML"))
    expect_equal(coef(fit), coef(ref))
    expect_equal(fitted(fit), fitted(ref))
  }
  ## the first level is 0 whatever its name
  d$yr <- factor(d$yf, levels = c("yes", "no"))
  flip <- suppressMessages(fepanel(yr ~ x1 + x2 | id, data = d, method = "ML"))
  expect_equal(coef(flip), -coef(ref), tolerance = 1e-6)
  d$y3 <- factor(sample(c("a", "b", "c"), nrow(d), TRUE))
  expect_error(fepanel(y3 ~ x1 | id, data = d), "two levels",
               class = "brevanto_input_error")
  ## a dynamic model lags the factor response as its 0/1 values
  dyn <- suppressMessages(fepanel(yf ~ x1 | id, data = d, dynamic = TRUE,
                                  time = ~ time, method = "ML"))
  dref <- suppressMessages(fepanel(y ~ x1 | id, data = d, dynamic = TRUE,
                                   time = ~ time, method = "ML"))
  expect_equal(unname(coef(dyn)), unname(coef(dref)))
  nd <- d[d$id %in% names(dref$alpha)[1:2], ]
  expect_equal(unname(predict(dyn, nd)), unname(predict(dref, nd)))
})

test_that("every method refuses an argument it does not take, naming itself and the nearest valid one", {
  d <- habits_panel(n = 30, seed = 3)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = "ML"))
  fit2 <- suppressMessages(fepanel(y ~ x1 | id, data = d, method = "ML"))
  cases <- list(
    list(quote(summary(fit, se = "cluster")), "summary.fepanel", "vcov"),
    list(quote(summary(fit, clusters = ~ id)), "summary.fepanel", "cluster"),
    list(quote(vcov(fit, clustr = ~ id)), "vcov.fepanel", "cluster"),
    list(quote(vcov(fit, informaton = "expected")), "vcov.fepanel", "information"),
    list(quote(confint(fit, levels = 0.9)), "confint.fepanel", "level"),
    list(quote(predict(fit, se_fit = TRUE)), "predict.fepanel", "se.fit"),
    list(quote(predict(fit, new_data = d)), "predict.fepanel", "newdata"),
    list(quote(residuals(fit, typo = "pearson")), "residuals.fepanel", "type"),
    list(quote(fitted(fit, type = "link")), "fitted.fepanel", "object"),
    list(quote(anova(fit2, fit, tset = "Chisq")), "anova.fepanel", "test"),
    list(quote(plot(fit, wich = 1)), "plot.fepanel", "which"),
    list(quote(fixef(fit, sorted = TRUE)), "fixef.fepanel", "object"),
    list(quote(bias_correct(fit, Rr = 5)), "bias_correct", "R"))
  for (cs in cases) {
    e <- expect_error(eval(cs[[1]]), class = "brevanto_input_error",
                      info = deparse(cs[[1]]))
    expect_match(conditionMessage(e), paste0("^", cs[[2]], ": unknown argument"),
                 info = deparse(cs[[1]]))
    expect_match(conditionMessage(e), sprintf("did you mean '%s'", cs[[3]]),
                 fixed = TRUE, info = deparse(cs[[1]]))
  }
  e <- expect_error(predict(fit, type = "terms"), class = "brevanto_input_error")
  expect_match(conditionMessage(e), "^predict.fepanel: type = \"terms\"")
  expect_error(residuals(fit, type = "partial"), "^residuals.fepanel:")
  ## what glm users pass, and graphical parameters, still go through
  expect_s3_class(anova(fit2, fit, test = "Chisq"), "anova")
  expect_identical(anova(fit2, fit, test = "LRT"), anova(fit2, fit))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit, which = 1, n = 5, main = "x1", cex = 0.8))
})

test_that("a fixest user's first calls work as written", {
  skip_if_not_installed("modelsummary")
  d <- habits_panel(n = 60, seed = 8)
  ## cluster = ~ id at fit time sets the default variance
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, cluster = ~ id))
  expect_identical(vcov(fit), vcov(fit, vcov = ~ id))
  expect_equal(apes(fit)$vcov, apes(fit, vcov = ~ id)$vcov)
  expect_equal(summary(fit)$coefficients[, 2],
               summary(fit, vcov = ~ id)$coefficients[, 2])
  ## two-way, and predictions with standard errors
  expect_true(all(is.finite(summary(fit, vcov = ~ id + time)$coefficients[, 2])))
  p <- predict(fit, newdata = d[1:3, ], type = "response", se.fit = TRUE)
  expect_true(all(p$se.fit > 0 & p$se.fit < 1))
  ## an etable-style table: two fits side by side with clustered errors
  fit2 <- suppressMessages(fepanel(y ~ x1 | id, data = d, cluster = ~ id))
  tab <- modelsummary::modelsummary(list(fit, fit2), vcov = ~ id + time,
                                    output = "data.frame", gof_map = NA)
  se2 <- sqrt(diag(vcov(fit, ~ id + time)))
  ## modelsummary counts the clusters of the data: its figure lies within
  ## rounding and the factors of the dropped units' clusters of ours
  shown <- as.numeric(gsub("[()]", "", tab[tab$part == "estimates" &
                                             tab$statistic == "std.error", "(1)"]))
  expect_equal(shown, unname(se2), tolerance = 0.02)
})

test_that("apes() carries the expected information through, as vcov() takes it", {
  d <- sim_panel_df(60, 5, model = "probit", seed = 61)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "probit", method = "ML"))
  a <- apes(fit, effects = "profile", information = "expected")
  b <- apes(fit, effects = "profile", vcov = vcov(fit, information = "expected"))
  expect_equal(vcov(a), vcov(b))
  expect_false(isTRUE(all.equal(vcov(a), vcov(apes(fit, effects = "profile")))))
})
