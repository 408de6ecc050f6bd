## The methods of ordered fits: partial effects on the category
## probabilities against ordinal::clm with unit dummies and against finite
## differences of the predicted probabilities, the predictions and
## residuals, the bias correction, and every method of a fit answering or
## refusing by class.

## An ordered panel with a continuous covariate, a 0/1 one and a factor of
## three levels; responses coded by `codes` (J of them).
ord_panel <- function(n = 30, T = 4, link = "ologit", seed = 1,
                      codes = 1:4) {
  set.seed(seed)
  N <- n * T
  id <- rep(seq_len(n), each = T)
  a <- rnorm(n)[id]
  x1 <- rnorm(N) + 0.5 * a
  x2 <- rbinom(N, 1, 0.5)
  g <- factor(sample(c("a", "b", "c"), N, replace = TRUE))
  e <- if (link == "ologit") rlogis(N) else rnorm(N)
  J <- length(codes)
  lat <- a + 0.8 * x1 - 0.5 * x2 + c(a = 0, b = 0.4, c = -0.3)[as.character(g)] + e
  y <- codes[findInterval(lat, seq(-1.2, 1.2, length.out = J - 1)) + 1]
  data.frame(id = id, x1 = x1, x2 = x2, g = g, y = y)
}

## (the call spells the model and method, for update())
ord_fit <- function(d, link = "ologit", method = "ML", ...)
  suppressMessages(eval(bquote(fepanel(y ~ x1 + x2 + g | id, d, model = .(link),
                                       method = .(method), ...))))

## The average effects on every category from a function P(data) of the
## probabilities (rows x categories): a derivative by central differences
## for x1, the discrete changes of x2 and of the levels of g; in the order
## of apes(): term by term, the categories within.
ape_reference <- function(P, d, w = rep(1, nrow(d)), h = 1e-5) {
  at <- function(...) { dd <- d; v <- list(...); dd[names(v)] <- v; P(dd) }
  avg <- function(M) colSums(w * M) / sum(w)
  lv <- function(l) factor(rep(l, nrow(d)), levels = levels(d$g))
  c(avg((at(x1 = d$x1 + h) - at(x1 = d$x1 - h)) / (2 * h)),
    avg(at(x2 = 1) - at(x2 = 0)),
    avg(at(g = lv("b")) - at(g = lv("a"))),
    avg(at(g = lv("c")) - at(g = lv("a"))))
}

test_that("apes() equals the delta method of ordinal::clm with unit dummies", {
  skip_if_not_installed("ordinal")
  for (link in c("ologit", "oprobit")) {
    d <- ord_panel(link = link, seed = 2)
    f <- ord_fit(d, link)
    a <- apes(f)
    dd <- d[d$id %in% names(f$alpha), ]
    dd$yf <- factor(dd$y, ordered = TRUE)
    dd$idf <- factor(dd$id)
    m <- ordinal::clm(yf ~ x1 + x2 + g + idf, data = dd,
                      link = if (link == "ologit") "logit" else "probit",
                      control = ordinal::clm.control(gradTol = 1e-10))
    F <- if (link == "ologit") plogis else pnorm
    ## clm's model: P(y <= j) = F(theta_j - x'b - unit dummy)
    ape_of <- function(par) {
      th <- par[1:3]
      b <- par[-(1:3)]
      P <- function(nd) {
        eta <- drop(model.matrix(~ x1 + x2 + g + idf, nd)[, -1] %*% b)
        cum <- cbind(0, sapply(th, function(t) F(t - eta)), 1)
        cum[, -1] - cum[, -5]
      }
      ape_reference(P, dd)
    }
    cf <- coef(m)
    G <- sapply(seq_along(cf), function(k) {
      e <- replace(numeric(length(cf)), k, 1e-5)
      (ape_of(cf + e) - ape_of(cf - e)) / 2e-5
    })
    expect_equal(unname(coef(a)), unname(ape_of(cf)), tolerance = 1e-6, info = link)
    expect_equal(unname(sqrt(diag(vcov(a)))),
                 sqrt(diag(G %*% vcov(m) %*% t(G))), tolerance = 1e-6,
                 info = link, ignore_attr = TRUE)
  }
})

test_that("apes() of ordered fits are the averaged differences of their predicted probabilities", {
  ## the effects of an MPL fit and of a weighted ML fit, at the fit's own
  ## unit effects; each covariate's effects on the categories sum to zero,
  ## with no variance
  d <- ord_panel(n = 40, link = "oprobit", seed = 3, codes = c(10, 20, 30, 40, 50))
  d$w <- rep(c(1, 2, 0.5), length.out = nrow(d))
  for (cs in list(list(method = "MPL", w = FALSE), list(method = "ML", w = TRUE))) {
    f <- if (cs$w) ord_fit(d, "oprobit", "ML", weights = w)
         else ord_fit(d, "oprobit", "MPL")
    a <- apes(f)
    dd <- d[d$id %in% names(f$alpha), ]
    ref <- ape_reference(function(nd) predict(f, nd, type = "prob"), dd,
                         if (cs$w) dd$w else rep(1, nrow(dd)))
    expect_equal(unname(coef(a)), ref, tolerance = 1e-7, info = cs$method,
                 ignore_attr = TRUE)
    tab <- as.data.frame(a)
    expect_identical(tab$category, rep(c("10", "20", "30", "40", "50"), 4))
    expect_identical(unique(tab$kind), c("continuous", "binary", "level"))
    expect_identical(generics::tidy(a)[c("term", "category")], tab[c("term", "category")])
    S <- kronecker(diag(4), matrix(1, 1, 5))
    expect_equal(drop(S %*% coef(a)), rep(0, 4), tolerance = 1e-12)
    expect_equal(S %*% vcov(a) %*% t(S), matrix(0, 4, 4), tolerance = 1e-12,
                 ignore_attr = TRUE)
  }
  ## the noise of the unit effects is the part unit_noise = FALSE leaves out
  a0 <- apes(f, unit_noise = FALSE)
  expect_equal(vcov(a0), a$parts$coefficients, ignore_attr = TRUE)
  expect_true(all(diag(vcov(a)) > diag(vcov(a0))))
  ## a clustered variance of the coefficients goes through the same map
  ac <- apes(f, vcov = ~ id)
  expect_equal(ac$parts$coefficients,
               t(a$jacobian) %*% vcov(f, ~ id) %*% a$jacobian,
               ignore_attr = TRUE)
  out <- capture.output(print(a))
  expect_true(any(grepl("P(y = 50)", out, fixed = TRUE)))
  expect_true(all(nchar(out, type = "width") <= 80))
})

test_that("apes() of an ordered fit refuses what it does not estimate", {
  d <- ord_panel(seed = 4)
  f <- ord_fit(d)
  b <- ord_fit(d, method = "BUC")
  for (bad in list(quote(apes(b)), quote(apes(f, effects = "penalised")),
                   quote(apes(f, sample = "all"))))
    expect_error(eval(bad), class = "brevanto_input_error")
})

test_that("predict() gives an ordered fit's probabilities, categories and cumulative probabilities", {
  lev <- c("poor", "fair", "good", "very good")
  d <- ord_panel(seed = 5)
  d$y <- factor(lev[d$y], levels = lev, ordered = TRUE)
  f <- ord_fit(d, "oprobit", "MPL")
  nd <- d[d$id %in% c(3, 7, 2), ]
  for (new in list(NULL, nd)) {
    P <- if (is.null(new)) predict(f, type = "prob") else predict(f, new, type = "prob")
    expect_identical(P, if (is.null(new)) fitted(f) else predict(f, new, type = "response"))
    C <- predict(f, new, type = "cum")
    expect_equal(unname(C), unname(t(apply(P, 1, cumsum))[, 1:3]), tolerance = 1e-12)
    cl <- predict(f, new, type = "class")
    expect_identical(levels(cl), lev)
    expect_true(is.ordered(cl))
    expect_identical(as.character(cl), lev[max.col(P, "first")])
    expect_identical(names(cl), rownames(P))
  }
  expect_error(predict(f, nd, type = "prob", effects = "penalised"),
               class = "brevanto_input_error")
  bin <- suppressMessages(fepanel(I(as.integer(y) > 2) ~ x1 | id, d, model = "logit"))
  expect_error(predict(bin, type = "class"), class = "brevanto_input_error")
})

test_that("residuals() and augment() of an ordered fit: the score of the observed category against its expectation", {
  ## a numeric response scores its values; a factor the positions of its
  ## levels
  d <- ord_panel(seed = 6, codes = c(0, 1, 5, 10))
  d$w <- rep(c(1, 3), length.out = nrow(d))
  f <- ord_fit(d, "ologit", "ML", weights = w)
  P <- fitted(f)
  used <- d[rownames(P), ]
  s <- c(0, 1, 5, 10)
  mu <- drop(P %*% s)
  expect_equal(residuals(f), used$y - mu, ignore_attr = TRUE)
  expect_equal(residuals(f, "pearson"),
               sqrt(used$w) * (used$y - mu) / sqrt(drop(P %*% s^2) - mu^2),
               ignore_attr = TRUE)
  ## the squared deviance residuals add up to the deviance
  expect_equal(sum(residuals(f, "deviance")^2), deviance(f), tolerance = 1e-10)
  expect_error(residuals(f, "working"), "no working residuals",
               class = "brevanto_input_error")
  au <- generics::augment(f)
  expect_equal(au$.fitted, unname(mu))
  expect_equal(au$.resid, au$y - au$.fitted)
  expect_identical(generics::augment(f, type.predict = "class")$.fitted,
                   unname(predict(f, type = "class")))
  nd <- used[1:5, ]
  expect_equal(generics::augment(f, newdata = nd)$.fitted, unname(mu[1:5]))
  d$yf <- factor(d$y, ordered = TRUE)
  ff <- suppressMessages(fepanel(yf ~ x1 + x2 + g | id, d, model = "ologit",
                                 method = "ML", weights = w))
  expect_equal(residuals(ff), match(used$y, s) - drop(P %*% 1:4),
               ignore_attr = TRUE)
})

test_that("bias_correct() of ordered fits simulates from the fitted model and moves ML towards the truth", {
  ## the simulated categories have the fitted probabilities: one panel
  ## of many periods simulated at the fit's estimate
  d <- ord_panel(n = 200, T = 4, seed = 7)
  ml <- ord_fit(d, "ologit", "ML")
  pd <- ml$panel
  big <- pd
  rep_rows <- rep(seq_along(pd$y), 50)
  big$X <- pd$X[rep_rows, , drop = FALSE]
  big$y <- pd$y[rep_rows]
  unit <- rep(rep.int(seq_along(pd$T), pd$T), 50)
  o <- order(unit)
  big$X <- big$X[o, , drop = FALSE]
  big$T <- pd$T * 50L
  set.seed(1)
  sim <- brevanto:::simulate_ordered(big, "ologit", ml$theta, ml$alpha,
                                     runif(length(big$y)))
  freq <- tabulate(sim$y, 4) / length(sim$y)
  expect_equal(freq, unname(colMeans(fitted(ml))), tolerance = 0.02)
  ## T = 4: ML overstates the slope by a fifth or more; the iterated
  ## bootstrap removes that first-order bias, as the MPL does, so the two
  ## agree well within a standard error on the same sample; the corrected
  ## fit's methods read the corrected estimate
  b <- bias_correct(ml, R = 20, seed = 3, progress = FALSE)
  mpl <- ord_fit(d, "ologit", "MPL")
  expect_true(b$correction$converged)
  expect_gt(coef(ml)[["x1"]] / 0.8, 1.15)
  expect_gt(coef(ml)[["x1"]] - coef(b)[["x1"]], 0.15)
  expect_lt(abs(coef(b)[["x1"]] - coef(mpl)[["x1"]]), 0.25 * sqrt(vcov(b)[1, 1]))
  expect_equal(fitted(b), predict(b, d[rownames(fitted(b)), ], type = "prob"),
               tolerance = 1e-10)
  dd <- d[rownames(fitted(b)), ]
  expect_equal(unname(coef(apes(b))),
               ape_reference(function(nd) predict(b, nd, type = "prob"), dd),
               tolerance = 1e-7, ignore_attr = TRUE)
})

## Every method on every ordered fit: an answer, or a refusal by class.
test_that("every method answers or refuses by class on ologit and oprobit ML, MPL and BUC fits", {
  d <- ord_panel(n = 40, seed = 8)
  d$t <- rep(1:4, 40)
  fits <- list()
  for (link in c("ologit", "oprobit"))
    for (m in c("ML", "MPL", "BUC"))
      if (link == "ologit" || m != "BUC")
        fits[[paste(link, m)]] <- ord_fit(d, link, m)
  expect_error(ord_fit(d, "oprobit", "BUC"), "ologit", class = "brevanto_input_error")
  nd <- d[d$id %in% 1:3, ]
  P_ok <- function(P) all(abs(rowSums(P) - 1) < 1e-12)
  ## each method, the fits it refuses ("BUC": the conditional fit, "all":
  ## every ordered fit), and a check of its answer
  methods <- list(
    print = list(function(f) capture.output(print(f)), NULL, function(r) length(r) > 5),
    summary = list(function(f) capture.output(print(summary(f))), NULL,
                   function(r) any(grepl("ordered", r))),
    coef = list(coef, NULL, function(r) all(c("x1", "gc") %in% names(r))),
    vcov = list(vcov, NULL, function(r) isSymmetric(unname(r)) && all(diag(r) > 0)),
    vcov_sandwich = list(function(f) vcov(f, "sandwich"), NULL, function(r) all(diag(r) > 0)),
    vcov_cluster = list(function(f) vcov(f, ~ id), NULL, function(r) all(diag(r) > 0)),
    vcov_twoway = list(function(f) vcov(f, ~ id + t, data = d), "BUC",
                       function(r) all(diag(r) > 0)),
    estfun = list(sandwich::estfun, NULL,
                  function(r) nrow(r) %% 4 == 0 && all(is.finite(r))),
    plot = list(function(f) { grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(f) },
                "BUC", function(r) TRUE),
    vcov_hessian = list(function(f) vcov(f, "hessian"), "BUC", function(r) all(diag(r) > 0)),
    vcov_expected = list(function(f) vcov(f, information = "expected"), "BUC",
                         function(r) all(diag(r) > 0)),
    confint = list(confint, NULL, function(r) all(r[, 1] < r[, 2])),
    confint_profile = list(function(f) confint(f, "x1", method = "profile"), "BUC",
                           function(r) r[1] < r[2]),
    predict_link = list(function(f) predict(f), "BUC", function(r) all(is.finite(r))),
    predict_prob = list(function(f) predict(f, nd, type = "prob"), "BUC", P_ok),
    predict_class = list(function(f) predict(f, nd, type = "class"), "BUC", is.ordered),
    predict_cum = list(function(f) predict(f, type = "cum"), "BUC",
                       function(r) all(r[, 1] <= r[, 2] & r[, 2] <= r[, 3])),
    predict_se = list(function(f) predict(f, nd, type = "prob", se.fit = TRUE), "BUC",
                      function(r) all(r$se.fit > 0)),
    predict_se_class = list(function(f) predict(f, type = "class", se.fit = TRUE), "all", NULL),
    fitted = list(fitted, "BUC", P_ok),
    residuals = list(residuals, "BUC", function(r) abs(mean(r)) < 0.2),
    residuals_deviance = list(function(f) residuals(f, "deviance"), "BUC",
                              function(r) all(is.finite(r))),
    residuals_working = list(function(f) residuals(f, "working"), "all", NULL),
    logLik = list(logLik, NULL, function(r) is.finite(r) && r < 0),
    AIC = list(AIC, NULL, function(r) is.finite(r) || is.na(r)),
    nobs = list(nobs, NULL, function(r) r <= nrow(d) && r %% 4 == 0),
    anova = list(function(f) anova(update(f, . ~ . - x2), f), "BUC",
                 function(r) nrow(r) == 2),
    update = list(function(f) update(f, . ~ . - g), NULL,
                  function(r) !any(c("gb", "gc") %in% names(coef(r)))),
    tidy = list(generics::tidy, NULL, function(r) all(r$std.error > 0)),
    glance = list(generics::glance, NULL, function(r) nrow(r) == 1),
    augment = list(generics::augment, "BUC", function(r) all(is.finite(r$.resid))),
    apes = list(apes, "BUC", function(r) length(coef(r)) == 16),
    bias_correct = list(function(f) bias_correct(f, R = 4, type = "one-step", seed = 1,
                                                 progress = FALSE),
                        "BUC", function(r) !is.null(r$correction)),
    fixef = list(fixef, "BUC", function(r) length(r) == 40))
  if (requireNamespace("modelsummary", quietly = TRUE))
    methods$modelsummary <- list(function(f) modelsummary::modelsummary(
      list(f), output = "data.frame"), NULL, function(r) any(r$term == "x1"))
  for (fn in names(fits)) {
    f <- fits[[fn]]
    for (mn in names(methods)) {
      m <- methods[[mn]]
      refused <- identical(m[[2]], "all") || (identical(m[[2]], "BUC") && f$method == "BUC")
      info <- paste(fn, mn)
      if (refused) {
        expect_error(suppressMessages(m[[1]](f)), class = "brevanto_input_error",
                     info = info)
      } else {
        r <- suppressMessages(suppressWarnings(m[[1]](f)))
        expect_true(isTRUE(m[[3]](r)), info = info)
      }
    }
  }
  ## the BUC criterion is not a likelihood: no AIC, as for glm's quasi families
  for (fn in names(fits))
    expect_identical(is.na(AIC(fits[[fn]])), fits[[fn]]$method == "BUC", info = fn)
})

test_that("an ordered fit from worker_data() equals the fit in one process", {
  ## worker 1 holds the units that never reach the top category, so the
  ## categories of its own rows are not the panel's
  d <- ord_panel(n = 60, seed = 9, codes = c(1, 3, 5, 7))
  top <- ave(d$y == 7, d$id, FUN = any)
  d$yf <- factor(c("lo", "mid", "hi", "top")[match(d$y, c(1, 3, 5, 7))],
                 levels = c("lo", "mid", "hi", "top"), ordered = TRUE)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  parallel::clusterApply(cl, split(d, top), function(x) {
    assign("dw", x, envir = globalenv())
    NULL
  })
  for (cs in list(list(y = "y", link = "ologit", m = "MPL"),
                  list(y = "yf", link = "oprobit", m = "ML"),
                  list(y = "y", link = "ologit", m = "BUC"))) {
    fo <- stats::as.formula(paste(cs$y, "~ x1 + x2 + g | id"))
    one <- suppressMessages(fepanel(fo, d, model = cs$link, method = cs$m))
    many <- suppressMessages(fepanel(fo, worker_data("dw"), model = cs$link,
                                     method = cs$m, cl = cl))
    info <- paste(cs$y, cs$link, cs$m)
    expect_equal(coef(many), coef(one), tolerance = 1e-10, info = info)
    expect_equal(vcov(many), vcov(one), tolerance = 1e-10, info = info)
    expect_equal(as.numeric(logLik(many)), as.numeric(logLik(one)),
                 tolerance = 1e-10, info = info)
    ## the categories are known in this session, so newdata's predictions
    ## are (they were a matrix of NA columns, or an unclassed error)
    if (cs$m != "BUC") {
      for (type in c("link", "prob", "class", "cum"))
        expect_equal(predict(many, newdata = d[1:6, ], type = type),
                     predict(one, newdata = d[1:6, ], type = type),
                     tolerance = 1e-8, info = paste(info, type))
      expect_equal(generics::tidy(many, exponentiate = TRUE),
                   generics::tidy(one, exponentiate = TRUE), tolerance = 1e-8)
      expect_error(predict(many, newdata = d[1:6, ], type = "prob", se.fit = TRUE),
                   "stayed on the workers", class = "brevanto_input_error")
    }
  }
  ## the rows stay on the workers: what reads them refuses
  expect_error(apes(many), class = "brevanto_input_error")
  ## a level whose one response is on a row with a missing covariate
  d$y3 <- factor(d$yf, levels = c(levels(d$yf), "best"), ordered = TRUE)
  d$y3[5] <- "best"
  d$x1[5] <- NA
  parallel::clusterApply(cl, split(d, top), function(x) {
    assign("dw", x, envir = globalenv())
    NULL
  })
  expect_error(suppressMessages(fepanel(y3 ~ x1 | id, worker_data("dw"),
                                        model = "ologit", cl = cl)),
               "'best'", class = "brevanto_input_error")
  ## a level that no row has is left out with the message of one process
  d$y4 <- factor(d$yf, levels = c("none", levels(d$yf)), ordered = TRUE)
  parallel::clusterApply(cl, split(d, top), function(x) {
    assign("dw", x, envir = globalenv())
    NULL
  })
  said <- function(expr) {
    m <- character()
    withCallingHandlers(expr, message = function(e) {
      m <<- c(m, conditionMessage(e))
      invokeRestart("muffleMessage")
    })
    grep("left out", m, value = TRUE)
  }
  expect_identical(said(fepanel(y4 ~ x1 | id, worker_data("dw"), model = "ologit", cl = cl)),
                   said(fepanel(y4 ~ x1 | id, d, model = "ologit")))
  expect_match(said(fepanel(y4 ~ x1 | id, d, model = "ologit")), "level 'none' of the response")
})

test_that("marginaleffects averages the same effects on each category as apes()", {
  skip_if_not_installed("marginaleffects")
  ## its numerical delta method runs through the unit effects re-solved at
  ## the moved coefficients, the cutpoints among them; no noise term
  d <- ord_panel(n = 40, seed = 10)
  f <- ord_fit(d, "oprobit", "MPL")
  a <- apes(f, unit_noise = FALSE)
  for (v in c("x1", "x2")) {
    m <- suppressWarnings(marginaleffects::avg_slopes(f, variables = v))
    at <- a$term == v
    expect_identical(as.character(m$group), a$category[at])
    expect_equal(m$estimate, unname(coef(a)[at]), tolerance = 1e-6, info = v)
    expect_equal(m$std.error, unname(sqrt(diag(vcov(a)))[at]), tolerance = 1e-4,
                 info = v)
  }
})

test_that("clustering by groups across units: the observations' scores of a fit with unit dummies", {
  skip_if_not_installed("ordinal")
  ## the profile scores of the observations are the psi-part of the scores
  ## of ordinal::clm with unit dummies, projected through d alpha / d psi:
  ## its sandwich by time, (G / (G - 1)) V B V, and two-way by unit and
  ## time, is the fit's
  d <- ord_panel(n = 30, seed = 11, codes = 1:3)
  d$t <- rep(1:4, 30)
  f <- ord_fit(d, "oprobit")
  dd <- d[d$id %in% names(f$alpha), ]
  dd$yf <- factor(dd$y, ordered = TRUE)
  dd$idf <- factor(dd$id)
  m <- ordinal::clm(yf ~ x1 + x2 + g + idf, data = dd, link = "probit",
                    control = ordinal::clm.control(gradTol = 1e-10))
  cf <- coef(m)
  Xd <- model.matrix(~ x1 + x2 + g + idf, dd)[, -1]
  y <- as.integer(dd$yf)
  ll <- function(par) {
    eta <- drop(Xd %*% par[-(1:2)])
    cum <- cbind(0, pnorm(par[1] - eta), pnorm(par[2] - eta), 1)
    log(cum[cbind(seq_along(y), y + 1)] - cum[cbind(seq_along(y), y)])
  }
  S <- sapply(seq_along(cf), function(k) {
    e <- replace(numeric(length(cf)), k, 1e-6)
    (ll(cf + e) - ll(cf - e)) / 2e-6
  })
  ## (beta, kappa_2 - kappa_1) from clm's (theta_1, theta_2, beta, dummies)
  L <- matrix(0, 5, length(cf))
  L[cbind(1:4, 3:6)] <- 1
  L[5, 1:2] <- c(-1, 1)
  sand <- function(groups) {
    M <- 0
    for (g in groups) {
      Sg <- rowsum(S, g)
      G <- nrow(Sg)
      M <- M + attr(g, "sign") * G / (G - 1) * crossprod(Sg)
    }
    L %*% vcov(m) %*% M %*% vcov(m) %*% t(L)
  }
  by <- function(v, s = 1) structure(v, sign = s)
  expect_equal(vcov(f, ~ t), sand(list(by(dd$t))), tolerance = 1e-5,
               ignore_attr = TRUE)
  expect_equal(vcov(f, ~ id + t),
               sand(list(by(dd$id), by(dd$t), by(paste(dd$id, dd$t), -1))),
               tolerance = 1e-5, ignore_attr = TRUE)
})

test_that("predict(se.fit = TRUE) of an ordered fit is the delta method of ordinal::clm with unit dummies", {
  skip_if_not_installed("ordinal")
  ## the linear predictor alpha_i + x'beta is clm's x'b + dummy - theta_1
  d <- ord_panel(n = 30, seed = 12)
  f <- ord_fit(d, "ologit")
  dd <- d[d$id %in% names(f$alpha), ]
  dd$yf <- factor(dd$y, ordered = TRUE)
  dd$idf <- factor(dd$id)
  m <- ordinal::clm(yf ~ x1 + x2 + g + idf, data = dd,
                    control = ordinal::clm.control(gradTol = 1e-10))
  rows <- c(1, 5, 9, 40)
  Xn <- model.matrix(~ x1 + x2 + g + idf, dd)[rows, -1]
  at <- function(par, type) {
    th <- par[1:3]
    eta <- drop(Xn %*% par[-(1:3)])
    cum <- cbind(0, sapply(th, function(t) plogis(t - eta)), 1)
    switch(type, link = eta - th[1], cum = cum[, 2:4], prob = cum[, -1] - cum[, -5])
  }
  cf <- coef(m)
  for (type in c("link", "cum", "prob")) {
    G <- sapply(seq_along(cf), function(k) {
      e <- replace(numeric(length(cf)), k, 1e-6)
      c(at(cf + e, type) - at(cf - e, type)) / 2e-6
    })
    p <- predict(f, dd[rows, ], type = type, se.fit = TRUE)
    expect_equal(c(p$fit), c(at(cf, type)), tolerance = 1e-6, info = type)
    expect_equal(c(p$se.fit), sqrt(diag(G %*% vcov(m) %*% t(G))),
                 tolerance = 1e-6, info = type)
  }
  ## the fit's own rows, in the order of the data; no noise of the effects
  p <- predict(f, type = "prob", se.fit = TRUE)
  expect_identical(dimnames(p$se.fit), dimnames(fitted(f)))
  p0 <- predict(f, type = "prob", se.fit = TRUE, unit_noise = FALSE)
  expect_true(all(p0$se.fit < p$se.fit))
})

test_that("information = \"expected\": the inverse of the expected information of a fit with unit dummies", {
  ## the expected information over (alpha_1 .. alpha_n, beta, kappa) by
  ## enumerating the categories, with the derivatives of their
  ## probabilities by differences; the block of its inverse for the
  ## coefficients
  d <- ord_panel(n = 25, seed = 13, codes = 1:4)
  f <- ord_fit(d, "ologit")
  pd <- f$panel
  n <- length(pd$T)
  unit <- rep(seq_len(n), pd$T)
  P <- function(par) {
    eta <- par[unit] + drop(pd$X %*% par[n + 1:4])
    k <- c(0, par[n + 5:6])
    cum <- cbind(0, sapply(k, function(t) plogis(t - eta)), 1)
    cum[, -1] - cum[, -5]
  }
  par <- c(f$alpha, coef(f))
  dP <- lapply(seq_along(par), function(k) {
    e <- replace(numeric(length(par)), k, 1e-6)
    (P(par + e) - P(par - e)) / 2e-6
  })
  P0 <- P(par)
  I <- matrix(0, length(par), length(par))
  for (c in 1:4) {
    U <- sapply(dP, function(m) m[, c])
    I <- I + crossprod(U, U / P0[, c])
  }
  V <- solve(I)[n + 1:6, n + 1:6]
  expect_equal(vcov(f, information = "expected"), V, tolerance = 1e-6,
               ignore_attr = TRUE)
  ## the sandwich and se.fit take it too
  expect_true(all(diag(vcov(f, "sandwich", information = "expected")) > 0))
  p <- predict(f, type = "prob", se.fit = TRUE, information = "expected")
  expect_true(all(is.finite(p$se.fit)))
})
