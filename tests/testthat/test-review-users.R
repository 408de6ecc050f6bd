## What a user meets: what a fit says of the units it drops, what its
## methods give back once the data are gone, and refusals that name the
## function the user called.

test_that("a unit whose weights are all 0 is dropped as such, apart from a unit with one row", {
  d <- sim_panel_df(30, 4, seed = 9)
  d$w <- 1
  d$w[d$id == 4] <- 0                      # every row weighted 0
  d <- d[!(d$id == 3 & d$time > 1), ]      # one observation left
  expect_message(f <- fepanel(y ~ x1 + x2 | id, d, method = "ML", weights = w),
                 "1 unit with fewer than two modelled observations and 1 unit whose weights are all 0")
  expect_equal(f$dropped[c("units_short", "units_weightless")],
               c(units_short = 2, units_weightless = 1))
  expect_output(print(summary(f)),
                "1 with fewer than two observations, 1 whose weights are all 0")
  expect_true(all(is.na(fixef(f)[c("3", "4")])))
  ## a unit with one row of positive weight is short, not weightless
  d$w[d$id == 4 & d$time == 1] <- 1
  expect_message(g <- fepanel(y ~ x1 + x2 | id, d, method = "ML", weights = w),
                 "2 units with fewer than two modelled observations")
  expect_equal(g$dropped[["units_weightless"]], 0)
})

test_that("model.frame() without the data gives the unit identifier back as it was given", {
  d <- sim_panel_df(20, 4, seed = 3)
  ids <- list(integer = d$id, double = d$id / 4 + 1e6, character = paste0("u", d$id),
              factor = factor(paste0("u", d$id), levels = paste0("u", 20:1)),
              Date = as.Date("2020-01-31") + d$id)
  for (k in names(ids)) {
    e <- d
    e$id <- ids[[k]]
    f <- suppressMessages(fepanel(y ~ x1 + x2 | id, e, time = "time"))
    with_data <- model.frame(f)[["(id)"]]
    expect_identical(class(with_data), class(ids[[k]]), info = k)
    rm(e)
    without <- model.frame(f)
    expect_identical(without[["(id)"]], with_data, info = k)
    expect_identical(without[["(time)"]], d$time[as.integer(rownames(without))], info = k)
  }
})

test_that("refusals of a conditional fit name the method called", {
  d <- sim_panel_df(30, 4, seed = 2)
  d$y3 <- d$y + (d$x1 > 0.5)
  b <- suppressMessages(fepanel(y3 ~ x1 + x2 | id, d, model = "ologit", method = "BUC"))
  c <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "CML"))
  for (f in list(b, c)) {
    expect_error(fitted(f), "^fitted.fepanel: .*needs the unit effects",
                 class = "brevanto_input_error")
    expect_error(predict(f, type = "response"), "^predict.fepanel: ",
                 class = "brevanto_input_error")
  }
  expect_error(predict(b, type = "prob"), "^predict.fepanel: ", class = "brevanto_input_error")
})

test_that("levels of an ordered response that no row has are left out with a message", {
  d <- sim_panel_df(40, 4, seed = 5)
  d$r <- factor(1 + d$y + (d$x1 > 0.8), levels = 0:4, ordered = TRUE)
  expect_message(expect_message(
    f <- fepanel(r ~ x2 | id, d, model = "ologit", method = "ML"),
    "levels '0', '4' of the response have no observations and are left out: the categories are '1', '2', '3'"),
    "whose responses do not vary")
  expect_identical(colnames(predict(f, type = "prob")), c("1", "2", "3"))
  ## the same fit as from the levels the data have
  d$r <- droplevels(d$r)
  expect_equal(coef(f), coef(suppressMessages(fepanel(r ~ x2 | id, d, model = "ologit",
                                                      method = "ML"))))
  ## methods that rebuild the frame say nothing more
  expect_silent(model.frame(f))
  ## a level seen only in a unit whose responses do not vary: no dropping of
  ## unused levels helps, merging does (an integer response likewise)
  d$r <- as.integer(as.character(d$r))
  d$r[d$id == d$id[1]] <- 4L
  for (resp in list(d$r, factor(d$r, ordered = TRUE))) {
    d$resp <- resp
    expect_error(suppressMessages(fepanel(resp ~ x2 | id, d, model = "ologit", method = "ML")),
                 "level '4' of the response does not occur in the modelled data \\(the units whose responses do not vary left out\\); merge it with a neighbouring level$",
                 class = "brevanto_input_error")
  }
})

test_that("the habits of other fitters point to this one's arguments", {
  d <- sim_panel_df(20, 4, seed = 1)
  expect_error(fepanel(y ~ x1 | id, d, vcov = ~ id), "cluster = ~ id",
               class = "brevanto_input_error")
  expect_error(fepanel(y ~ x1 | id, d, family = binomial("probit")),
               "model = \"logit\".*\"probit\"", class = "brevanto_input_error")
})

test_that("lmtest::coeftest() gives the z tests of summary(), as it does for glm with unit dummies", {
  skip_if_not_installed("lmtest")
  d <- sim_panel_df(40, 3, seed = 7)
  f <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  g <- glm(y ~ x1 + x2 + factor(id), binomial, d)
  expect_equal(unclass(lmtest::coeftest(f))[, 4], unclass(lmtest::coeftest(g))[c("x1", "x2"), 4],
               tolerance = 1e-6)
  expect_equal(unclass(lmtest::coeftest(f, vcov. = vcov(f, ~ id)))[, 4],
               summary(f, vcov = ~ id)$coefficients[, 4])
})

test_that("the partial effects of a weighted fit say that they are weighted averages", {
  d <- sim_panel_df(40, 4, model = "probit", seed = 8)
  d$w <- 1 + d$id %% 3
  f <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, model = "probit", method = "ML",
                                weights = w))
  a <- apes(f, effects = "profile")
  ## the weighted mean of psi_j dnorm(eta) over the modelled observations
  eta <- predict(f)
  expect_equal(coef(a), coef(f) * sum(d[names(eta), "w"] * dnorm(eta)) / sum(d[names(eta), "w"]))
  expect_output(print(a), "averaged with the fit's weights over the")
  expect_false(any(grepl("weights", capture.output(print(apes(update(f, weights = NULL)))))))
  ## and on each category's probability
  d$r <- 1 + d$y + (d$x1 > 0.8)
  o <- suppressMessages(fepanel(r ~ x1 + x2 | id, d, model = "oprobit", method = "ML",
                                weights = w))
  expect_output(print(apes(o)), "averaged with the fit's weights over the")
})
