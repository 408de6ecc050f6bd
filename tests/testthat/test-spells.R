## Dynamic panels as they come: gaps in time and rows with missing values
## break a unit into spells, each starting from its first observed
## response; time effects are coded over the modelled periods.

quiet_fit <- function(...) suppressMessages(fepanel(...))

## A dynamic panel with holes: rows removed (gaps), missing covariates,
## missing responses and missing times scattered over the units.
holey_panel <- function(n = 60, T = 7, seed = 31) {
  d <- sim_panel_df(n, T, rho = 0.5, psi = 1, seed = seed)
  set.seed(seed + 1)
  d <- d[-sample(nrow(d), round(0.08 * nrow(d))), ]
  d$x1[sample(nrow(d), 15)] <- NA
  d$y[sample(nrow(d), 10)] <- NA
  d$time[sample(nrow(d), 4)] <- NA
  d[sample(nrow(d)), ]
}

## The modelled rows of a dynamic panel built without the package's row
## logic: a row is modelled when it is complete and the response of the
## same unit's previous period is observed, which is its lag; a spell
## starts where the previous period is not itself modelled.
spell_reference <- function(d) {
  key <- paste(d$id, d$time)
  prev <- match(paste(d$id, d$time - 1), key)
  lag <- d$y[prev]
  mod <- !is.na(d$time) & !is.na(d$y) & !is.na(d$x1) & !is.na(lag)
  restart <- mod & !(mod[prev] %in% TRUE)
  data.frame(d, lag = lag, mod = mod, restart = restart)
}

test_that("gaps and missing rows make spells: the lags, restarts and y0", {
  d <- holey_panel()
  r <- spell_reference(d)
  expect_message(expect_message(expect_message(
    f <- fepanel(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                 method = "ML"),
    "rows? with missing values dropped"), "whose responses do not vary"),
    "units have more than one spell")
  p <- f$panel
  ## the modelled rows of the units kept, ordered by unit and time
  m <- r[r$mod, ]
  m <- m[m$id %in% as.numeric(p$ids), ]
  m <- m[order(m$id, m$time), ]
  expect_identical(p$rows, match(rownames(m), rownames(d)))
  expect_equal(p$X[, "lag(y)"], m$lag)
  expect_equal(p$X[, "x1"], m$x1)
  expect_identical(p$restart, as.integer(m$restart))
  expect_equal(p$T, as.vector(table(m$id)), ignore_attr = TRUE)
  expect_equal(p$y0, m$lag[!duplicated(m$id)])
  expect_gt(sum(p$restart), length(p$T))
  expect_null(p$offset)              # a zero offset is not kept
  expect_null(p$weights)
  ## the rows with missing values that are not read at all
  expect_s3_class(f$na.action, "omit")
  ## a missing time is a missing row, not a gap: it is among them
  expect_true(all(which(is.na(d$time)) %in% f$na.action))
  ## ML is glm with unit dummies over the modelled rows: the lag is one
  ## more covariate, whichever spell it starts
  g <- glm(y ~ x1 + lag + factor(id), binomial, m,
           control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_equal(unname(coef(f)), unname(coef(g)[2:3]), tolerance = 1e-6)
})

test_that("a response used only as an initial condition may lack covariates", {
  ## x1 missing in the middle of unit 1: that row is not modelled, its
  ## response starts the next spell; na.fail refuses, since the missing
  ## value changes the model
  d <- sim_panel_df(30, 5, rho = 0.5, psi = 1, seed = 32)
  d$x1[d$id == 1 & d$time == 2] <- NA
  p <- quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                 method = "ML")$panel
  if ("1" %in% p$ids) {
    u <- p$rows[rep(p$ids, p$T) == "1"]
    expect_equal(d$time[u], c(1, 3, 4, 5))
    expect_equal(p$restart[rep(p$ids, p$T) == "1"], c(1L, 1L, 0L, 0L))
  }
  expect_null(p$na_action)
  expect_error(quiet_fit(y ~ x1 | id, d, dynamic = TRUE, time = "time",
                         na.action = na.fail),
               "na.fail and 1 row has missing values",
               class = "brevanto_input_error")
})

test_that("factor(time) in a dynamic model is coded over the modelled periods", {
  ## period 0 gives only initial responses: its level is no column, and
  ## the reference level is the first modelled period
  d <- sim_panel_df(80, 5, rho = 0.5, psi = 1, seed = 33)
  d$tf <- factor(d$time)
  f <- quiet_fit(y ~ x1 + factor(time) | id, d, dynamic = TRUE,
                 time = "time", method = "ML")
  h <- quiet_fit(y ~ x1 + tf | id, d, dynamic = TRUE, time = "time",
                 method = "ML")
  expect_named(coef(f), c("x1", paste0("factor(time)", 2:5), "lag(y)"))
  expect_equal(unname(coef(h)), unname(coef(f)), tolerance = 1e-10)
  expect_identical(f$panel$xlevels[["factor(time)"]], as.character(1:5))
  r <- spell_reference(d)
  m <- r[r$mod & r$id %in% as.numeric(f$panel$ids), ]
  g <- glm(y ~ x1 + factor(time) + lag + factor(id), binomial, m,
           control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_equal(unname(coef(f)), unname(coef(g)[2:7]), tolerance = 1e-6)
})

## fixest drops the rows whose lag l(y, 1) is missing, and keeps the
## others: the same modelled rows and the same likelihood.  Its time
## effects are measured from the last period, whose dummy it removes as
## collinear; here they are measured from the first modelled period.
expect_fixest_dynamic <- function(f, g, slopes, yname, tname) {
  expect_equal(unname(coef(f)[c(slopes, sprintf("lag(%s)", yname))]),
               unname(coef(g)[c(slopes, sprintf("l(%s, 1)", yname))]),
               tolerance = 1e-6)
  lv <- f$panel$xlevels[[tname]]
  ours <- c(0, coef(f)[paste0(tname, lv[-1])])
  theirs <- coef(g)[paste0(tname, lv)]
  expect_equal(sum(is.na(theirs)), 1L)
  theirs[is.na(theirs)] <- 0
  expect_equal(unname(ours), unname(theirs - theirs[1]), tolerance = 1e-6)
  expect_equal(nobs(f), nobs(g))
}

test_that("psid: dynamic ML with time effects equals fixest, whole and with holes", {
  skip_if_not_installed("bife")
  skip_if_not_installed("fixest")
  data(psid, package = "bife", envir = environment())
  fo <- LFP ~ KID1 + KID2 + KID3 + log(INCH) + factor(TIME) | ID
  fx <- LFP ~ KID1 + KID2 + KID3 + log(INCH) + l(LFP, 1) + factor(TIME) | ID
  set.seed(34)
  holes <- psid[-sample(nrow(psid), 600), ]
  holes$KID1[sample(nrow(holes), 150)] <- NA
  holes$LFP[sample(nrow(holes), 100)] <- NA
  for (d in list(psid, holes)) {
    f <- quiet_fit(fo, d, dynamic = TRUE, time = "TIME", method = "ML")
    g <- suppressMessages(fixest::feglm(fx, d, panel.id = ~ ID + TIME, family = binomial,
                       notes = FALSE, warn = FALSE,
                       glm.tol = 1e-12, fixef.tol = 1e-10))
    expect_fixest_dynamic(f, g, c("KID1", "KID2", "KID3", "log(INCH)"),
                          "LFP", "factor(TIME)")
  }
})

test_that("wagepan: dynamic ML of union status equals fixest", {
  skip_if_not_installed("wooldridge")
  skip_if_not_installed("fixest")
  w <- wooldridge::wagepan
  f <- quiet_fit(union ~ married + lwage + factor(year) | nr, w,
                 dynamic = TRUE, time = "year", method = "ML")
  g <- suppressMessages(fixest::feglm(union ~ married + lwage + l(union, 1) + factor(year) | nr,
                     w, panel.id = ~ nr + year, family = binomial,
                     notes = FALSE, warn = FALSE, glm.tol = 1e-12,
                     fixef.tol = 1e-10))
  expect_fixest_dynamic(f, g, c("married", "lwage"), "union",
                        "factor(year)")
})
