## A fit stands alone: its methods answer without the data it came from,
## in this session after the data are gone or changed, and in a new one;
## conditional fits answer or refuse by name; arguments passed on by a
## wrapper are read as glm() reads them.

quiet_fit <- function(...) suppressMessages(fepanel(...))

test_that("a fit answers its methods after its data are gone, and in a new session", {
  skip_if_not_installed("generics")
  d <- sim_panel_df(60, 5, rho = 0.5, seed = 21)
  d$g <- (d$id - 1) %/% 4
  fit <- quiet_fit(y ~ x1 + x2 | id, d, dynamic = TRUE, time = "time")
  nd <- d[d$id %in% 1:3, ]
  ask <- function(f) list(
    fitted = fitted(f), residuals = residuals(f, type = "pearson"),
    predict = predict(f), newdata = predict(f, nd, type = "response"),
    fixef = fixef(f), apes = coef(apes(f)),
    cluster = vcov(f, type = "cluster", cluster = ~ id),
    sandwich = vcov(f, type = "sandwich"), augment = generics::augment(f)$.fitted)
  before <- ask(fit)
  expect_length(before$fitted, fit$nobs)
  ## changed in place, or gone
  d$x1 <- d$x1 + 1
  expect_equal(ask(fit), before)
  rm(d)
  expect_equal(ask(fit), before)
  ## saved and read in a fresh R process
  f <- tempfile(fileext = ".rds")
  saveRDS(list(fit = fit, nd = nd), f)
  out <- tempfile(fileext = ".rds")
  code <- sprintf(paste(
    "library(brevanto); x <- readRDS('%s'); f <- x$fit; nd <- x$nd;",
    "r <- list(fitted = fitted(f), residuals = residuals(f, type = 'pearson'),",
    "predict = predict(f), newdata = predict(f, nd, type = 'response'),",
    "fixef = fixef(f), apes = coef(apes(f)),",
    "cluster = vcov(f, type = 'cluster', cluster = ~ id),",
    "sandwich = vcov(f, type = 'sandwich'), augment = generics::augment(f)$.fitted);",
    "saveRDS(r, '%s')"), f, out)
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- system2(rscript, c("--no-init-file", "-e", shQuote(code)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_equal(readRDS(out), before)
  ## a clustering variable the fit does not hold: named, and taken as a
  ## vector or from data =
  e <- expect_error(vcov(fit, type = "cluster", cluster = ~ g),
                    class = "brevanto_input_error")
  expect_match(conditionMessage(e), "'g'.*vector.*data")
})

test_that("the caller's data changed in class by reference change nothing", {
  skip_if_not_installed("data.table")
  d <- sim_panel_df(50, 5, seed = 22)
  fit <- quiet_fit(y ~ x1 + x2 | id, d)
  p <- predict(fit)
  a <- coef(apes(fit))
  data.table::setDT(d)
  expect_identical(predict(fit), p)
  expect_identical(coef(apes(fit)), a)
})

test_that("the methods of conditional fits answer or refuse by name", {
  d <- sim_panel_df(60, 5, rho = 0.5, seed = 23)
  cml <- quiet_fit(y ~ x1 + x2 | id, d[d$time > 0, ], method = "CML")
  pcml <- quiet_fit(y ~ x1 + x2 | id, d, method = "PCML", dynamic = TRUE,
                    time = "time")
  for (f in list(cml, pcml)) {
    expect_true(f$converged)
    expect_type(f$iterations, "integer")
    expect_identical(f$message, "converged")
    expect_length(coef(f), ncol(f$panel$X))
    expect_true(all(is.finite(sqrt(diag(vcov(f))))))
    expect_output(print(summary(f)), "onditional")
    for (m in list(fitted, residuals, predict, fixef, apes,
                   function(x) predict(x, d[1:3, ]),
                   function(x) plot(x)))
      expect_error(m(f), "unit effects", class = "brevanto_input_error")
    if (f$method == "PCML")
      expect_error(confint(f, method = "profile"), "Wald intervals",
                   class = "brevanto_input_error")
    expect_error(vcov(f, type = "sandwich"), class = "brevanto_input_error")
  }
  skip_if_not_installed("sandwich")
  expect_error(sandwich::estfun(cml), class = "brevanto_input_error")
})

test_that("arguments passed on through a wrapper's ... are read as glm reads them", {
  d <- sim_panel_df(50, 5, seed = 24)
  w <- runif(nrow(d)) + 0.5
  off <- rnorm(nrow(d), sd = 0.1)
  direct <- quiet_fit(y ~ x1 | id, data = d, weights = w, subset = x2 > -1,
                      offset = off, method = "ML")
  wrap <- function(...) fepanel(y ~ x1 | id, ...)
  via <- suppressMessages(wrap(data = d, weights = w, subset = x2 > -1,
                               offset = off, method = "ML"))
  expect_equal(coef(via), coef(direct))
  expect_equal(vcov(via), vcov(direct))
  ## the call shows what was written, not ..1, ..2
  expect_false(any(grepl("..", deparse(via$call), fixed = TRUE)))
  g <- glm(y ~ x1 + factor(id), quasibinomial, d, weights = w, subset = x2 > -1,
           offset = off)
  expect_equal(unname(coef(via)), unname(coef(g)["x1"]), tolerance = 1e-6)
})

test_that("na.exclude pads to the rows of the data wherever the missing value lies", {
  d <- sim_panel_df(30, 6, rho = 0.5, seed = 25)
  ## a missing covariate in the middle of a unit, at its start and its end
  d$x1[c(4, 8, 13)] <- NA
  for (dyn in c(FALSE, TRUE)) {
    f <- quiet_fit(y ~ x1 | id, d, dynamic = dyn, time = "time",
                   na.action = na.exclude, method = "ML")
    r <- residuals(f)
    expect_length(r, nrow(d))
    expect_identical(names(r), rownames(d))
    expect_true(all(is.na(r[c(4, 8, 13)])))
    expect_identical(sum(!is.na(r)), f$nobs)
    expect_length(fitted(f), nrow(d))
    om <- quiet_fit(y ~ x1 | id, d, dynamic = dyn, time = "time",
                    method = "ML")
    expect_equal(r[!is.na(r)], residuals(om))
  }
})

test_that("threads: an explicit count wins, the session's default otherwise", {
  old <- options(brevanto.nthreads = NULL)
  on.exit(options(old))
  ctl <- fepanel_control(nthreads = 8)
  ## a count given is used as given, whatever the size of the panel
  expect_identical(brevanto:::panel_threads(ctl$nthreads, list(y = 1:10)), 8L)
  expect_identical(brevanto:::panel_threads(fepanel_control()$nthreads,
                                            list(y = 1:10)), 1L)
  prev <- fepanel_threads(3)
  expect_identical(fepanel_threads(), 3L)
  expect_identical(as.integer(fepanel_control()$nthreads), 3L)
  ## a control object passed on keeps its count's origin
  expect_false(attr(brevanto:::merge_control(fepanel_control(), list(maxit = 5))$nthreads,
                    "explicit"))
  expect_error(fepanel_threads(0), class = "brevanto_input_error")
  ## the option takes what fepanel_threads() takes
  for (bad in list(2.5, 0, "2")) {
    options(brevanto.nthreads = bad)
    expect_error(fepanel_control(), class = "brevanto_input_error")
  }
  options(brevanto.nthreads = NULL)
  d <- sim_panel_df(40, 4, seed = 26)
  expect_identical(coef(quiet_fit(y ~ x1 | id, d)),
                   coef(quiet_fit(y ~ x1 | id, d, control = fepanel_control(nthreads = 1))))
})

test_that("unknown arguments are refused with the nearest valid name", {
  d <- sim_panel_df(20, 4, seed = 27)
  e <- expect_error(fepanel(y ~ x1 | id, d, methd = "ML"),
                    class = "brevanto_input_error")
  expect_identical(e$arg, "methd")
  expect_match(conditionMessage(e), "did you mean 'method'")
  ## the compute cluster's old spelling is taken, with a classed warning
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  expect_warning(f <- quiet_fit(y ~ x1 | id, d, cluster = cl),
                 "'cl'", class = "brevanto_deprecated")
  expect_equal(coef(f), coef(quiet_fit(y ~ x1 | id, d)), tolerance = 1e-10)
  ## cluster = ~ id sets the fit's default variance
  fc <- quiet_fit(y ~ x1 | id, d, cluster = ~ id)
  expect_equal(vcov(fc), vcov(fc, type = "cluster", cluster = ~ id))
})

test_that("shifting a covariate or scaling the weights changes no estimate and raises no warning", {
  d <- sim_panel_df(200, 5, seed = 3)
  d$w <- runif(nrow(d)) + 0.5
  for (m in c("ML", "MPL")) {
    f0 <- quiet_fit(y ~ x1 + x2 | id, d, method = m)
    s <- d
    s$x1 <- s$x1 + 1e8                 # absorbed by the unit effects
    f1 <- expect_silent(quiet_fit(y ~ x1 + x2 | id, s, method = m))
    expect_equal(coef(f1), coef(f0), tolerance = 1e-8, info = m)
    expect_equal(vcov(f1), vcov(f0), tolerance = 1e-6, info = m)
    expect_true(f1$converged)
    expect_equal(unname(fixef(f1)[names(f0$alpha)] + 1e8 * coef(f1)[["x1"]]),
                 unname(f0$alpha), tolerance = 1e-6)
  }
  g0 <- quiet_fit(y ~ x1 + x2 | id, d, weights = w, method = "ML")
  for (k in c(1e-20, 1e20)) {
    s <- d
    s$w <- s$w * k
    g <- expect_silent(quiet_fit(y ~ x1 + x2 | id, s, weights = w, method = "ML"))
    expect_equal(coef(g), coef(g0), tolerance = 1e-8, info = k)
    expect_true(g$converged)
  }
})
