## The modelling interface of glm in fepanel(): subset, weights,
## na.action, offset, contrasts, update(); ids, and the refusals that say
## what to write instead.

quiet_fit <- function(...) suppressMessages(fepanel(...))

test_that("update() and subset give the fits of the models they describe", {
  d <- sim_panel_df(50, 5, psi = c(1, -0.5, 0.3), seed = 41)
  ## update() re-evaluates the call, which must name the data itself
  f <- suppressMessages(fepanel(y ~ x1 + x2 + x3 | id, d, method = "ML"))
  direct <- function(fo, data = d) quiet_fit(fo, data, method = "ML")
  less <- suppressMessages(update(f, . ~ . - x3))
  d2 <- sim_panel_df(50, 5, psi = c(1, -0.5, 0.3), seed = 42)
  cases <- list(
    list(less, y ~ x1 + x2 | id),
    list(suppressMessages(update(less, . ~ . + x3)), y ~ x1 + x2 + x3 | id),
    list(suppressMessages(update(f, . ~ x1 | id)), y ~ x1 | id),
    list(suppressMessages(update(f, . ~ . - x2 | id)), y ~ x1 + x3 | id),
    ## the form update.formula() itself makes, read as the user means it
    list(direct(y ~ (x1 | id) + x2), y ~ x1 + x2 | id))
  for (k in seq_along(cases)) {
    fo <- cases[[k]][[2]]
    expect_identical(coef(cases[[k]][[1]]), coef(direct(fo)), info = k)
  }
  expect_identical(deparse(formula(less)), "y ~ x1 + x2 | id")
  ## a new subset or new data: the same model on other rows
  s <- suppressMessages(update(f, subset = time > 1))
  expect_identical(coef(s), coef(direct(y ~ x1 + x2 + x3 | id,
                                        d[d$time > 1, ])))
  expect_identical(coef(suppressMessages(update(f, data = d2))),
                   coef(direct(y ~ x1 + x2 + x3 | id, d2)))
  expect_identical(
    coef(suppressMessages(fepanel(y ~ x1 | id, d, method = "ML",
                                  subset = id <= 30))),
    coef(direct(y ~ x1 | id, d[d$id <= 30, ])))
})

test_that("factors are coded by the contrasts asked for, as glm codes them", {
  d <- sim_panel_df(60, 5, seed = 43)
  d$f <- factor(rep_len(c("a", "b", "c"), nrow(d)))
  f <- quiet_fit(y ~ x1 + f | id, d, method = "ML",
                 contrasts = list(f = "contr.sum"))
  varying <- ave(d$y, d$id, FUN = function(v) length(unique(v))) > 1
  g <- glm(y ~ x1 + f + factor(id), binomial, d[varying, ],
           contrasts = list(f = "contr.sum"),
           control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_named(coef(f), c("x1", "f1", "f2"))
  expect_equal(coef(f), coef(g)[c("x1", "f1", "f2")], tolerance = 1e-6)
  p <- f$panel
  expect_identical(p$contrasts, list(f = "contr.sum"))
  expect_identical(p$xlevels, list(f = c("a", "b", "c")))
  expect_s3_class(p$terms, "terms")
  expect_error(quiet_fit(y ~ x1 + f | id, d, contrasts = "contr.sum"),
               class = "brevanto_input_error")
})

test_that("offsets from the formula and the argument are summed per modelled row", {
  d <- sim_panel_df(40, 5, seed = 44)
  d$z <- runif(nrow(d))
  d$z[7] <- NA                       # a missing offset drops the row
  f <- suppressMessages(fepanel(y ~ x1 + offset(2 * z) | id, d, method = "ML",
                                offset = x2))
  p <- f$panel
  expect_false(7 %in% p$rows)
  expect_true(7 %in% f$na.action)
  expect_equal(p$offset, 2 * d$z[p$rows] + d$x2[p$rows])
  expect_named(coef(f), "x1")
  expect_null(quiet_fit(y ~ x1 | id, d[-7, ], method = "ML")$panel$weights)
})

test_that("weights: per modelled row, zero weights read but not modelled", {
  d <- sim_panel_df(40, 5, rho = 0.5, psi = 1, seed = 45)
  d$w <- rep_len(c(1, 2, 0.5, 0, 3, 1), nrow(d))
  p <- suppressMessages(fepanel(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                                method = "ML", weights = w))$panel
  expect_equal(p$weights, d$w[p$rows])
  expect_true(all(p$weights > 0))
  ## a zero-weight row is no observation, but its response is the next
  ## row's lag, which then starts a spell
  z <- which(d$w == 0 & d$time < 5 & d$id %in% as.numeric(p$ids))[1]
  nxt <- match(z + 1, p$rows)
  expect_false(z %in% p$rows)
  expect_equal(p$X[[nxt, "lag(y)"]], d$y[z])
  expect_identical(p$restart[nxt], 1L)
  expect_null(p$na_action)
})

test_that("na.action: omit and exclude are recorded, fail refuses", {
  d <- sim_panel_df(30, 4, seed = 46)
  d$x1[c(3, 9)] <- NA
  for (rule in list("omit", "exclude")) {
    f <- quiet_fit(y ~ x1 + x2 | id, d, method = "ML",
                   na.action = get(paste0("na.", rule)))
    expect_s3_class(f$na.action, rule)
    expect_equal(unclass(f$na.action), c(`3` = 3L, `9` = 9L))
  }
  expect_identical(
    quiet_fit(y ~ x1 + x2 | id, d, method = "ML", na.action = "na.exclude")$panel$na_action,
    f$panel$na_action)
  expect_error(quiet_fit(y ~ x1 + x2 | id, d, na.action = na.fail),
               "na.fail and 2 rows have missing values",
               class = "brevanto_input_error")
  expect_null(quiet_fit(y ~ x1 + x2 | id, d[-c(3, 9), ], method = "ML",
                        na.action = na.fail)$panel$na_action)
})

test_that("ids are kept as the user's values", {
  d <- sim_panel_df(40, 4, seed = 47)
  ## distinct doubles beyond 15 significant digits (1e17 + 32 k is exact)
  d$big <- 1e17 + 32 * d$id
  d$chr <- sprintf("u%03d", d$id)
  d$fac <- factor(d$chr, levels = rev(unique(d$chr)))
  ref <- quiet_fit(y ~ x1 | id, d, method = "ML")
  big <- quiet_fit(y ~ x1 | big, d, method = "ML")
  lab <- names(big$alpha)
  expect_false(anyDuplicated(lab) > 0)
  expect_identical(as.numeric(lab), 1e17 + 32 * as.numeric(names(ref$alpha)))
  expect_identical(lab[1], format(1e17 + 32 * as.numeric(names(ref$alpha))[1],
                                  digits = 22))
  expect_identical(names(quiet_fit(y ~ x1 | chr, d, method = "ML")$alpha),
                   sprintf("u%03d", as.numeric(names(ref$alpha))))
  fac <- quiet_fit(y ~ x1 | fac, d, method = "ML")
  expect_setequal(names(fac$alpha), sprintf("u%03d", as.numeric(names(ref$alpha))))
  expect_equal(coef(fac), coef(ref), tolerance = 1e-6)
  ## a small fractional id round-trips too
  expect_identical(brevanto:::id_labels(c(0.1, 1 / 3, 1e6, 123456789012345678)),
                   c("0.1", sprintf("%.17g", 1 / 3), "1000000",
                     "123456789012345680"))
})

test_that("separation within units is refused, naming the covariates", {
  d <- sim_panel_df(60, 5, seed = 48)
  set.seed(48)
  ## s = 1 only where y = 1: quasi-complete separation; glm's coefficient
  ## runs off, confirming that no finite estimate exists
  d$s <- d$y * (runif(nrow(d)) < 0.5)
  d$r <- 1 - d$y                       # complete, in the other direction
  d$ok <- as.double(runif(nrow(d)) < 0.5)
  varying <- ave(d$y, d$id, FUN = function(v) length(unique(v))) > 1
  g <- suppressWarnings(glm(y ~ x1 + s + factor(id), binomial, d[varying, ]))
  expect_gt(coef(g)[["s"]], 10)
  expect_error(quiet_fit(y ~ x1 + s | id, d),
               "separated within every unit by the covariate 's' \\(the response is 1 above",
               class = "brevanto_input_error")
  expect_error(quiet_fit(y ~ x1 + s + r | id, d, method = "ML"),
               "the covariates 's' .*and 'r' \\(the response is 0 above",
               class = "brevanto_input_error")
  expect_named(coef(quiet_fit(y ~ x1 + ok | id, d, method = "ML")),
               c("x1", "ok"))
  ## two spells per unit, each in one state throughout: the lag equals
  ## the response on every modelled row
  dd <- expand.grid(time = c(0:3, 5:8), id = 1:20)
  dd$y <- as.double(xor(dd$time < 4, dd$id %% 2 == 0))
  dd$x1 <- rnorm(nrow(dd))
  expect_error(quiet_fit(y ~ x1 | id, dd, dynamic = TRUE, time = "time"),
               "'lag\\(y\\)'", class = "brevanto_input_error")
})

test_that("unit solves and simulated information are reported in one warning", {
  ids <- sprintf("u%d", 1:9)
  w <- testthat::capture_warnings(
    brevanto:::report_unit_status(c(0L, 1L, 1L, 2L, 1L, 1L, 1L, 1L, 1L), ids))
  expect_length(w, 1L)
  expect_match(w, "7 units reached the iteration limit \\('u2', 'u3', 'u5', 'u6', 'u7' and 2 more\\)")
  expect_match(w, "1 unit had no finite root \\('u4'\\)")
  expect_match(w, "alpha_maxit")
  expect_silent(brevanto:::report_unit_status(integer(9), ids))
  expect_warning(brevanto:::report_unit_status(c(0L, 1L), ids[1:2]),
                 class = "brevanto_warning")
  expect_warning(brevanto:::report_simulated_information(3L, 100L),
                 "non-positive information for 3 units.*raise 'nsim' \\(now 100\\)",
                 class = "brevanto_warning")
  expect_silent(brevanto:::report_simulated_information(0L))
})

test_that("bad arguments are refused, saying what to write", {
  d <- sim_panel_df(20, 4, seed = 50)
  dd <- sim_panel_df(20, 4, rho = 0.5, psi = 1, seed = 50)
  inf_id <- transform(d, id = replace(as.double(id), 1:4, Inf))
  F <- y ~ x1 + x2 | id
  cases <- list(
    list(list(y ~ x1 | 1, d), "formula", "name the unit identifier.*not 1"),
    list(list(y ~ x1 | NULL, d), "formula", "not NULL"),
    list(list(y ~ x1 + lag(y) | id, d), "formula", "calls lag\\(\\).*dynamic = TRUE"),
    list(list(y ~ x1 + stats::lag(y) | id, d), "formula", "calls lag"),
    list(list(y ~ x1 + dplyr::lag(x2) | id, d), "formula", "lagged within units"),
    list(list(y ~ x1 | id, inf_id), "formula", "'id' has infinite values \\(4 rows\\)"),
    list(list(F, d, weights = quote(-x1^2), method = "ML"), "weights", ">= 0"),
    list(list(F, d, weights = rep(1, 80)), "weights",
         "method = \"ML\" only: the adjustment .* not defined"),
    list(list(F, d, weights = quote(w), method = "ML"), "data", "variable 'w' not found"),
    list(list(F, d, offset = quote(ifelse(x1 > 0, Inf, 0))), "offset",
         "the offset has infinite values"),
    list(list(F, d, na.action = na.pass), "na.action", "na.omit, na.exclude or na.fail"),
    list(list(F, d, na.action = "na.keep"), "na.action", "na.omit"),
    list(list(y ~ x1 | id, dd, dynamic = TRUE, time = "time",
              adjust = "simulate", nsim = 10), "nsim", "nsim >= 100 \\(here 10\\)"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    cnd <- tryCatch(suppressWarnings(suppressMessages(do.call(fepanel, cs[[1]]))),
                    brevanto_input_error = function(e) e)
    expect_s3_class(cnd, "brevanto_input_error")
    expect_identical(cnd$arg, cs[[2]], info = k)
    expect_match(conditionMessage(cnd), cs[[3]], info = k)
  }
  ## an ML fit uses no adjustment, so nsim is no concern there
  expect_named(coef(quiet_fit(y ~ x1 | id, dd, dynamic = TRUE, time = "time",
                              adjust = "simulate", nsim = 10, method = "ML")),
               c("x1", "lag(y)"))
})

test_that("counts given to the native wrappers must be whole numbers", {
  b <- sim_binary(c(3, 4), k = 1)
  expect_error(logit_PL(c(0, 0), 0.5, b$X, b$y, c(3, 3.5)),
               "'T' must hold non-negative whole unit sizes")
  expect_error(stat_logit_MPL(0.5, b$X, b$y, c(2.5, 4)), "whole unit sizes")
  y0 <- c(0, 1)
  expect_error(dyn_logit_MPL(c(0.2, 0.3), b$X, b$y, y0, b$T,
                             binary_sequences(4), 15.5, c(0.2, 0.3), c(0, 0)),
               "'nseq' must be one whole number")
  expect_error(dyn_logit_MPL_simu(c(0.2, 0.3), b$X, b$y, y0, b$T, 10.5,
                                  c(0.2, 0.3), c(0, 0)),
               "'nsim' must be one whole number")
  expect_error(binary_sequences(25),
               "2\\^25 sequences .* would take 6.71 GB; at most T = 20")
  expect_length(binary_sequences(20), 2^20 * 20)
})
