## Where the pieces of a fit meet the peers' habits: a BUC fit under
## sandwich and modelsummary, and update() of a bias-corrected fit.

## An ordered panel of n units of T periods, responses 1 .. 4.
seam_ordered <- function(n, T, seed) {
  set.seed(seed)
  id <- rep(seq_len(n), each = T)
  a <- rnorm(n)[id]
  x1 <- rnorm(n * T) + 0.5 * a
  x2 <- rnorm(n * T)
  y <- findInterval(a + 0.8 * x1 - 0.4 * x2 + rlogis(n * T), c(-1, 0, 1)) + 1
  data.frame(id = id, time = rep(seq_len(T), n), x1 = x1, x2 = x2, y = y)
}

test_that("a BUC fit gives sandwich the scores of its observations, which add up to its variance", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("generics")
  d <- seam_ordered(60, 3, seed = 31)
  d$y[d$id == 5] <- 2                      # a unit dropped, rows in estfun
  b <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit",
                                method = "BUC"))
  ef <- sandwich::estfun(b)
  expect_identical(dim(ef), c(nrow(d), 2L))
  expect_true(all(ef[d$id == 5, ] == 0))
  ## each observation's share of its unit's pairs by enumeration: in the
  ## conditional logit of the pair (unit i, cutoff k), (x_t - xbar_i)
  ## (d_t - P(d_t = 1 | sum_t d_t)), summed over k
  beta <- coef(b)
  ref <- matrix(0, nrow(d), 2)
  for (i in setdiff(unique(d$id), 5)) {
    r <- which(d$id == i)
    A <- scale(as.matrix(d[r, c("x1", "x2")]), scale = FALSE)
    for (k in 1:3) {
      dk <- as.integer(d$y[r] > k)
      if (sum(dk) %in% c(0, length(r))) next
      z <- as.matrix(expand.grid(rep(list(0:1), length(r))))
      z <- z[rowSums(z) == sum(dk), , drop = FALSE]
      w <- exp(drop(z %*% A %*% beta))
      p <- colSums(z * w) / sum(w)
      ref[r, ] <- ref[r, ] + A * (dk - p)
    }
  }
  expect_equal(unname(ef), ref, tolerance = 1e-10)
  ## clustered by unit without a small-sample factor, sandwich gives the
  ## fit's own variance, and so does modelsummary's vcov = ~ id, which is
  ## vcov(b, ~ id)
  expect_equal(sandwich::vcovCL(b, cluster = ~ id, type = "HC0", cadjust = FALSE),
               vcov(b), tolerance = 1e-10)
  expect_error(sandwich::vcovHC(b, type = "HC0"), "one variance",
               class = "brevanto_input_error")
  ## its criterion is no likelihood: no AIC or BIC
  expect_true(is.na(AIC(b)) && is.na(BIC(b)))
  expect_null(deviance(b))
  expect_true(is.na(generics::glance(b)$deviance))
  expect_equal(as.numeric(logLik(b)), b$loglik)
  skip_if_not_installed("modelsummary")
  tab <- modelsummary::modelsummary(b, vcov = ~ id, output = "data.frame",
                                    gof_map = NA, fmt = 6)
  se <- as.numeric(gsub("[()]", "", tab[tab$statistic == "std.error", "(1)"]))
  expect_equal(se, unname(sqrt(diag(vcov(b)))), tolerance = 1e-5)
})

test_that("update() of a bias-corrected fit corrects the refit, as it was corrected", {
  d <- sim_panel_df(40, 4, seed = 32)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  for (bc in list(bias_correct(fit, R = 10, type = "one-step", seed = 7, progress = FALSE),
                  bias_correct(fit, type = "jackknife"))) {
    info <- bc$correction$method
    ## nothing changed: the same fit
    same <- suppressMessages(update(bc))
    expect_identical(coef(same), coef(bc), info = info)
    expect_identical(vcov(same), vcov(bc), info = info)
    ## a covariate less: the correction of the smaller fit
    small <- suppressMessages(update(bc, . ~ . - x2))
    ref <- bias_correct(suppressMessages(fepanel(y ~ x1 | id, d, method = "ML")),
                        R = 10, type = bc$correction$method, seed = 7,
                        progress = FALSE)
    expect_equal(coef(small), coef(ref), tolerance = 1e-12, info = info)
    expect_false(is.null(small$correction))
    ## the call says what update() runs
    expect_identical(update(bc, evaluate = FALSE)[[1L]], quote(bias_correct))
  }
  ## the correction's own arguments change the correction
  bc <- bias_correct(fit, R = 10, type = "one-step", seed = 7, progress = FALSE)
  more <- suppressMessages(update(bc, R = 12))
  expect_identical(more$correction$R, 12L)
  expect_identical(suppressMessages(update(bc, type = "jackknife"))$correction$method,
                   "jackknife")
})

test_that("fitted() of an ordered fit with na.exclude has one row per row of the data", {
  d <- seam_ordered(40, 4, seed = 33)
  d$x2[c(3, 50)] <- NA
  ex <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit",
                                 method = "ML", na.action = na.exclude))
  om <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "ologit",
                                 method = "ML"))
  P <- fitted(ex)
  expect_identical(dim(P), c(nrow(d), 4L))
  expect_identical(rownames(P), rownames(d))
  expect_true(all(is.na(P[c(3, 50), ])))
  expect_equal(P[rownames(fitted(om)), ], fitted(om), tolerance = 1e-12)
  expect_identical(predict(ex, type = "response"), P)
})

test_that("an ordered panel whose covariate nearly orders the responses: classed warnings, no crash", {
  ## the within-unit responses follow x1 almost exactly: the estimates run
  ## off towards infinity
  n <- 50
  d <- sim_panel_df(n, c(3, 5, 4, 6), seed = 1)
  set.seed(2)
  d$y <- findInterval(2 * d$x1 + 0.5 * rnorm(n)[d$id], c(-1, 0, 1)) + 1
  warned <- function(expr) {
    w <- list()
    v <- withCallingHandlers(suppressMessages(expr), warning = function(e) {
      w[[length(w) + 1L]] <<- e
      invokeRestart("muffleWarning")
    })
    expect_true(all(vapply(w, inherits, NA, "brevanto_warning")))
    list(value = v, messages = vapply(w, conditionMessage, ""))
  }
  ## the separated strata are BUC's pairs, as many as there are, not units
  b <- warned(fepanel(y ~ x1 + x2 | id, d, model = "ologit", method = "BUC"))
  k <- as.integer(sub("^fepanel: ([0-9]+) unit-cutoff pairs fitted.*", "\\1",
                      b$messages))
  expect_length(k, 1L)
  expect_true(k > n && k <= b$value$n_pairs)
  ml <- warned(fepanel(y ~ x1 + x2 | id, d, model = "ologit", method = "ML"))$value
  ci <- warned(confint(ml, "x1", method = "profile"))
  expect_true(length(ci$messages) > 0 && all(grepl("does not close", ci$messages)))
  expect_identical(dim(ci$value), c(1L, 2L))
})

test_that("sandwich's estimators refuse the fits whose variances they cannot form", {
  skip_if_not_installed("sandwich")
  ## CML and PCML have their model-based variance only; a corrected fit's
  ## scores at the corrected estimate do not sum to zero, and sandwich
  ## made of them a variance far from vcov(fit, type = "sandwich")
  d <- sim_panel_df(30, 5, rho = 0.5, seed = 34)
  ml <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  fits <- list(
    list(suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "CML")),
         "model-based variance only"),
    list(suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "PCML",
                                  dynamic = TRUE, time = "time")),
         "model-based variance only"),
    list(bias_correct(ml, R = 10, type = "one-step", seed = 2, progress = FALSE),
         "vcov\\(fit, ~ id\\)"))
  for (f in fits)
    for (call in list(quote(sandwich::estfun(f[[1]])), quote(sandwich::bread(f[[1]])),
                      quote(sandwich::vcovCL(f[[1]], cluster = ~ id))))
      expect_error(eval(call), f[[2]], class = "brevanto_input_error")
})

test_that("a clustering variable named as a string is refused with the formula that names it", {
  d <- sim_panel_df(30, 4, seed = 36)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  for (call in list(quote(vcov(fit, type = "cluster", cluster = "id")),
                    quote(summary(fit, cluster = "id"))))
    expect_error(eval(call), "cluster = ~ id", class = "brevanto_input_error")
})

test_that("a covariate whose squares overflow is refused by name", {
  d <- sim_panel_df(30, 4, seed = 35)
  d$x2[d$id == 2][2] <- 1e300
  expect_error(suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML")),
               "'x2' has values so large", class = "brevanto_input_error")
})

test_that("tidy(exponentiate = TRUE) gives odds ratios, as broom's tidy.glm does", {
  skip_if_not_installed("broom")
  d <- sim_panel_df(40, 4, seed = 37)
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  g <- suppressWarnings(glm(y ~ x1 + x2 + factor(id), binomial, d))
  ours <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  ref <- broom::tidy(g, exponentiate = TRUE)
  ## glm's intervals are profile ones: ours are the Wald intervals
  expect_equal(ours$estimate, ref$estimate[2:3], tolerance = 1e-6)
  expect_equal(ours$std.error, ref$std.error[2:3], tolerance = 1e-5)
  expect_equal(ours$conf.low, unname(exp(confint(fit)[, 1])), tolerance = 1e-12)
  ## an ordered fit's cutpoints stay as they are; the truncated regression
  ## refuses
  o <- seam_ordered(40, 4, seed = 38)
  of <- suppressMessages(fepanel(y ~ x1 + x2 | id, o, model = "ologit", method = "ML"))
  e <- generics::tidy(of, exponentiate = TRUE)
  expect_equal(e$estimate, unname(c(exp(coef(of)[1:2]), coef(of)[-(1:2)])))
  tr <- suppressMessages(fepanel(y ~ x1 | id, sim_panel_df(30, 4, model = "truncreg", seed = 39),
                                 model = "truncreg", method = "ML"))
  expect_error(generics::tidy(tr, exponentiate = TRUE), class = "brevanto_input_error")
})

test_that("model.frame() has the same columns with the data and without", {
  ## numeric covariates, so that the design the fit holds is the frame
  d <- sim_panel_df(30, 4, rho = 0.5, seed = 40)
  d$w <- 1 + d$id %% 3
  d$o <- d$x2 / 10
  fits <- list(
    dynamic = suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML", dynamic = TRUE,
                                       time = "time", weights = w)),
    offset = suppressMessages(fepanel(y ~ x1 | id, d, method = "ML", offset = o)))
  with_data <- lapply(fits, model.frame)
  rm(d)
  for (k in names(fits)) {
    without <- model.frame(fits[[k]])
    expect_identical(names(without), names(with_data[[k]]), info = k)
    expect_equal(without, with_data[[k]], ignore_attr = TRUE, info = k)
  }
})

test_that("a multiway clustered variance with a negative variance warns by name and gives NA", {
  skip_if_not_installed("generics")
  ## seven and five clusters: the alternating sum of Cameron, Gelbach and
  ## Miller is indefinite here
  d <- sim_panel_df(40, 5, rho = 0.5, seed = 2)
  d$g <- d$id %% 7
  d$x2[4] <- NA
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "MPL",
                                  dynamic = TRUE, time = "time"))
  caught <- list()
  keep <- function(expr) withCallingHandlers(expr, warning = function(w) {
    caught[[length(caught) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  V <- keep(vcov(fit, ~ g + time))
  expect_lt(V["lag(y)", "lag(y)"], 0)
  s <- keep(summary(fit, vcov = ~ g + time))
  ci <- keep(confint(fit, vcov = ~ g + time))
  td <- keep(generics::tidy(fit, vcov = ~ g + time))
  ## the rows whose prediction moves with the lag coefficient alone
  nd <- d[d$id %in% names(fit$alpha), ]
  nd$x1 <- nd$x2 <- 0
  p <- keep(predict(fit, newdata = nd, se.fit = TRUE, vcov = ~ g + time,
                    unit_noise = FALSE))
  expect_true(any(is.na(p$se.fit)) && !any(is.nan(p$se.fit)))
  expect_true(is.na(s$coefficients["lag(y)", "Std. Error"]))
  expect_true(all(is.na(ci["lag(y)", ])))
  expect_true(is.na(td$std.error[3]))
  expect_true(all(is.finite(s$coefficients[1:2, "Std. Error"])))
  ## each computation says so, and nothing else is said
  expect_length(caught, 5L)
  expect_true(all(vapply(caught, inherits, NA, "brevanto_warning")))
  expect_match(conditionMessage(caught[[1]]), "variance of 'lag\\(y\\)' is negative")
})

test_that("PCML's refusal of a broken lag chain names the units", {
  d <- sim_panel_df(30, 5, rho = 0.5, seed = 41)
  d$x1[d$id == 3 & d$time == 2] <- NA
  d <- d[!(d$id == 8 & d$time == 3), ]
  expect_error(suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "PCML",
                                        dynamic = TRUE, time = "time")),
               "lag chain of 2 units restarts .*\\('3', '8'\\)",
               class = "brevanto_input_error")
})

test_that("a named matrix given as 'vcov' is taken by its names", {
  d <- sim_panel_df(40, 5, seed = 42)
  d$x3 <- rnorm(nrow(d))
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  ## the same model with its coefficients in the other order: its
  ## variance, by name, is this fit's (it was read by position)
  other <- suppressMessages(fepanel(y ~ x2 + x1 | id, d, method = "ML"))
  V <- vcov(other, type = "sandwich")
  expect_equal(summary(fit, vcov = V)$coefficients[, "Std. Error"],
               summary(fit, vcov = "sandwich")$coefficients[, "Std. Error"],
               tolerance = 1e-10)
  expect_equal(confint(fit, vcov = V), confint(fit, vcov = "sandwich"), tolerance = 1e-10)
  ## another model's variance is refused; an unnamed one taken as it is
  V3 <- vcov(suppressMessages(fepanel(y ~ x1 + x3 | id, d, method = "ML")))
  expect_error(summary(fit, vcov = V3), "named for 'x1', 'x3'",
               class = "brevanto_input_error")
  expect_equal(unname(vcov(fit, vcov = unname(V))), unname(V))
})

test_that("an ordered fit's observation scores are the derivatives of their log-likelihoods, the unit effects profiled", {
  skip_if_not_installed("sandwich")
  d <- seam_ordered(50, 4, seed = 43)
  d$time[d$id %% 2 == 0] <- d$time[d$id %% 2 == 0] + 4L
  for (m in c("ologit", "oprobit")) {
    fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = m, method = "ML"))
    pd <- fit$panel
    unit <- rep.int(seq_along(pd$T), pd$T)
    ## l_it(theta, alpha_i(theta)) with the cutpoints k_2 = exp(t_1),
    ## k_3 = k_2 + exp(t_2)
    l_obs <- function(th) {
      a <- fit_eval(fit, th, deriv = 0L, criterion = "PL")$alpha
      eta <- a[unit] + drop(pd$X %*% th[1:2])
      P <- ordered_probabilities(eta, cumsum(exp(th[3:4])), m)
      log(P[cbind(seq_along(eta), pd$y)])
    }
    h <- 1e-5
    fd <- sapply(seq_along(fit$theta), function(j) {
      e <- replace(double(4), j, h)
      (l_obs(fit$theta + e) - l_obs(fit$theta - e)) / (2 * h)
    })
    S <- obs_scores(fit, "test")
    expect_equal(unname(S), fd, tolerance = 1e-6, info = m)
    ## and so sandwich clusters an ordered fit as vcov() does, by time too
    expect_equal(sandwich::vcovCL(fit, cluster = ~ time, type = "HC0"),
                 vcov(fit, ~ time), tolerance = 1e-10, info = m)
  }
  skip_if_not_installed("modelsummary")
  tab <- modelsummary::modelsummary(fit, vcov = ~ id + time, output = "data.frame",
                                    gof_map = NA)
  expect_true(all(!is.na(tab[tab$statistic == "std.error", "(1)"])))
})

test_that("marginaleffects averages the slopes of a fit with sum contrasts whose data are gone", {
  skip_if_not_installed("marginaleffects")
  d <- sim_panel_df(40, 5, seed = 44)
  d$f <- factor(c("a", "b", "c")[1 + (seq_len(nrow(d)) * 7) %% 3])
  fits <- list(sum = suppressMessages(fepanel(y ~ x1 + f | id, d, method = "ML",
                                              contrasts = list(f = "contr.sum"))),
               helmert = suppressMessages(fepanel(y ~ x1 + f | id, d, method = "ML",
                                                  contrasts = list(f = "contr.helmert"))))
  ask <- function(f) as.data.frame(marginaleffects::avg_slopes(f))[
    , c("term", "contrast", "estimate", "std.error")]
  before <- lapply(fits, ask)
  rm(d)
  expect_equal(lapply(fits, ask), before, tolerance = 1e-8)
})
