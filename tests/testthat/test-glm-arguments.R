## Fits with offsets, weights and dynamic units of several spells against
## independent references: glm with unit dummies at ML, and the two exact
## adjustments of the modified profile likelihood against each other.

quiet_fit <- function(...) suppressMessages(fepanel(...))

## glm evaluates offset and weights in the data: they are passed as columns
glm_dummies <- function(fo, family, data, offset = NULL, weights = NULL) {
  data$.off <- if (is.null(offset)) 0 else offset
  data$.w <- if (is.null(weights)) 1 else weights
  glm(fo, family, data, offset = .off, weights = .w,
      control = glm.control(epsilon = 1e-14, maxit = 100))
}

varying_rows <- function(d) ave(d$y, d$id, FUN = function(v) length(unique(v))) > 1

test_that("ML with an offset equals glm with unit dummies and the offset", {
  for (link in c("logit", "probit")) {
    d <- sim_panel_df(50, 5, model = link, seed = 61)
    d$z <- rnorm(nrow(d), sd = 0.5)
    f <- suppressMessages(fepanel(y ~ x1 + offset(z) | id, d, model = link,
                                  method = "ML", offset = 0.5 * x2))
    m <- d[varying_rows(d), ]
    g <- glm_dummies(y ~ x1 + factor(id), binomial(link), m,
                     offset = m$z + 0.5 * m$x2)
    expect_equal(coef(f)[["x1"]], coef(g)[["x1"]], tolerance = 1e-6, info = link)
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(g)), tolerance = 1e-8)
  }
  ## dynamic: the lag is one more covariate, the offset is added to eta
  d <- sim_panel_df(60, 5, rho = 0.5, psi = 1, seed = 62)
  d$z <- rnorm(nrow(d), sd = 0.5)
  f <- suppressMessages(fepanel(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                                method = "ML", offset = z))
  d$lagy <- ave(d$y, d$id, FUN = function(v) c(NA, v[-length(v)]))
  m <- d[d$time > 0, ]
  m <- m[varying_rows(m), ]
  g <- glm_dummies(y ~ x1 + lagy + factor(id), binomial, m, offset = m$z)
  expect_equal(unname(coef(f)), unname(coef(g)[2:3]), tolerance = 1e-6)
})

test_that("ML with weights equals glm with the same weights", {
  d <- sim_panel_df(50, 5, seed = 63)
  d$w <- rep_len(c(1, 2, 3, 0.5), nrow(d))
  f <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML",
                                weights = w))
  m <- d[varying_rows(d), ]
  g <- suppressWarnings(glm_dummies(y ~ x1 + x2 + factor(id), binomial, m,
                                    weights = m$w))
  expect_equal(coef(f), coef(g)[c("x1", "x2")], tolerance = 1e-6)
  ## weight 2 on every row is the panel written twice: the same estimate
  d$two <- 2
  expect_equal(coef(suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML",
                                             weights = two))),
               coef(quiet_fit(y ~ x1 + x2 | id, d, method = "ML")),
               tolerance = 1e-6)
})

test_that("a dynamic panel with gaps and missing rows fits by MPL", {
  d <- sim_panel_df(80, 7, rho = 0.5, psi = 1, seed = 64)
  set.seed(64)
  d <- d[-sample(nrow(d), 40), ]
  d$x1[sample(nrow(d), 20)] <- NA
  fm <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time")
  fe <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                  adjust = "exact")
  expect_gt(sum(fm$panel$restart), length(fm$panel$T))
  expect_equal(coef(fe), coef(fm), tolerance = 1e-6)
  expect_true(all(is.finite(sqrt(diag(vcov(fm))))))
})

test_that("subset, weights and offset written as strings are refused by name", {
  d <- sim_panel_df(40, 4, seed = 2)
  for (a in c("subset", "weights", "offset")) {
    args <- list(y ~ x1 | id, d, method = "ML")
    args[[a]] <- if (a == "subset") "x1 > 0" else "x1"
    e <- expect_error(suppressMessages(do.call(fepanel, args)),
                      class = "brevanto_input_error")
    expect_identical(e$arg, a)
    expect_match(conditionMessage(e), sprintf("write %s = x1", a))
  }
})
