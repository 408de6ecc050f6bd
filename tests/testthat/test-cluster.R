## fepanel(cluster =) on two local PSOCK workers: the same fit as in one
## process, data held by the workers, and the failures of a worker.

skip_on_cran()

cl <- parallel::makePSOCKcluster(2L)
## the workers load brevanto from the library this session loaded it from
invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))

quiet_fit <- function(...) suppressMessages(fepanel(...))

## the fits under way that each worker holds
held <- function() unlist(parallel::clusterEvalQ(cl,
  if ("brevanto" %in% loadedNamespaces())
    ls(asNamespace("brevanto")$worker_fits) else character()))

## a fit on the cluster against the same fit in this process
expect_same_fit <- function(one, many, info, tol_vcov = 1e-10) {
  tol <- 1e-10
  expect_equal(coef(many), coef(one), tolerance = tol, info = info)
  expect_equal(vcov(many), vcov(one), tolerance = tol_vcov, info = info)
  expect_equal(many$criterion, one$criterion, tolerance = tol, info = info)
  expect_equal(many$loglik, one$loglik, tolerance = tol, info = info)
  expect_equal(many$alpha, one$alpha, tolerance = tol, info = info)
  expect_equal(many$alpha_ml, one$alpha_ml, tolerance = tol, info = info)
  expect_identical(many$nobs, one$nobs)
  expect_identical(many$dropped, one$dropped)
}

test_that("a fit on the cluster is the fit in one process, and the same every time", {
  d <- sim_panel_df(60, 5, seed = 3)
  d$f <- factor(rep_len(c("a", "b", "c"), nrow(d)))
  dd <- sim_panel_df(50, 6, rho = 0.5, seed = 4)
  dp <- sim_panel_df(60, 5, model = "probit", seed = 5)
  cases <- list(
    list(y ~ x1 + x2 + f | id, d, model = "logit", method = "ML"),
    list(y ~ x1 + x2 + f | id, d, model = "logit", method = "MPL"),
    list(y ~ x1 + x2 | id, dp, model = "probit", method = "MPL"),
    list(y ~ x1 + x2 | id, dd, model = "logit", method = "MPL",
         dynamic = TRUE, time = "time"))
  for (k in seq_along(cases)) {
    a <- cases[[k]]
    one <- do.call(quiet_fit, a)
    many <- do.call(quiet_fit, c(a, list(cluster = cl)))
    expect_same_fit(one, many, info = k)
    ## whole units, balanced by observations
    expect_equal(sum(many$cluster$units), many$n_units)
    expect_lte(abs(diff(many$cluster$obs)), max(one$panel$T))
    again <- do.call(quiet_fit, c(a, list(cluster = cl)))
    expect_identical(coef(again), coef(many))
    expect_identical(vcov(again), vcov(many))
  }
  expect_length(held(), 0L)
  ## the panel stayed on the workers: no profiles to plot
  expect_error(plot(many), "cluster", class = "brevanto_input_error")
})

test_that("a truncated regression on the cluster is the fit in one process", {
  skip_if_not(exists("core_treg_eval", envir = asNamespace("brevanto")),
              "no native core for the truncated regression in this build")
  ## The modified criterion's Hessian is a difference of its gradient over
  ## steps of 1e-5, where the gradient's rounding (its terms cancel) makes
  ## a noise of some 1e-8 relative: estimates that agree to the last few
  ## bits, as sums in another order leave them, give variances that agree
  ## to that noise.
  dt <- sim_panel_df(40, 4, model = "truncreg", psi = 1, seed = 6)
  for (method in c("ML", "MPL"))
    expect_same_fit(quiet_fit(y ~ x1 | id, dt, model = "truncreg", method = method),
                    quiet_fit(y ~ x1 | id, dt, model = "truncreg", method = method,
                              cluster = cl), info = method,
                    tol_vcov = if (method == "MPL") 1e-7 else 1e-10)
})

test_that("variances of every type and partial effects of a cluster fit are the one-process ones", {
  d <- sim_panel_df(60, 5, seed = 3)
  d$g <- (d$id - 1) %/% 6
  for (method in c("ML", "MPL")) {
    ## the clustered variance reads the data through the call
    one <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = method))
    many <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = method,
                                     cluster = cl))
    for (type in c("hessian", "sandwich"))
      expect_equal(vcov(many, type = type), vcov(one, type = type),
                   tolerance = 1e-10, info = paste(method, type))
    expect_equal(vcov(many, type = "cluster", cluster = ~ g),
                 vcov(one, type = "cluster", cluster = ~ g), tolerance = 1e-10)
    for (effects in c("profile", "penalised")) {
      a1 <- apes(one, effects = effects)
      a2 <- apes(many, effects = effects)
      expect_equal(coef(a2), coef(a1), tolerance = 1e-10, info = method)
      ## the penalised effects' variance differences its unit solves, which
      ## stop on |score| < 1e-10: estimates one ulp apart move it by some
      ## 2e-5 relative
      expect_equal(vcov(a2), vcov(a1),
                   tolerance = if (effects == "profile") 1e-10 else 1e-4,
                   info = paste(method, effects))
    }
  }
})

## Two data frames, one per worker, made apart: the factor f has levels
## a, b on the first and b, c on the second, and the character g likewise;
## both have rows with missing values and units without information.
worker_frames <- function() {
  d <- sim_panel_df(80, 5, seed = 7)
  d$f <- ifelse(d$id <= 40, c("a", "b")[1 + (d$x2 > 0)], c("b", "c")[1 + (d$x2 > 0.5)])
  d$g <- ifelse(d$id <= 40, "p", c("p", "q")[1 + (d$x1 > 0)])
  d$x1[c(3, 250)] <- NA
  parts <- split(d, d$id > 40)
  parts <- lapply(parts, function(p) { p$f <- factor(p$f); p })
  d$f <- factor(d$f)
  list(all = d, parts = unname(parts))
}

test_that("data held by the workers: levels agreed, totals reported, the fit as in one process", {
  w <- worker_frames()
  expect_identical(levels(w$parts[[1]]$f), c("a", "b"))
  expect_identical(levels(w$parts[[2]]$f), c("b", "c"))
  parallel::clusterApply(cl, w$parts, function(p) {
    assign("panel_part", p, envir = globalenv())
    NULL
  })
  msgs <- function(expr) {
    m <- character()
    v <- withCallingHandlers(expr, message = function(e) {
      m <<- c(m, conditionMessage(e))
      invokeRestart("muffleMessage")
    })
    list(value = v, messages = m)
  }
  for (method in c("ML", "MPL")) {
    one <- msgs(fepanel(y ~ x1 + f + g | id, data = w$all, method = method))
    many <- msgs(fepanel(y ~ x1 + f + g | id, data = worker_data("panel_part"),
                         method = method, cluster = cl))
    expect_identical(many$messages, one$messages)
    expect_same_fit(one$value, many$value, info = method)
    expect_identical(names(coef(many$value)), c("x1", "fb", "fc", "gq"))
    expect_identical(many$value$cluster$data, "panel_part")
    expect_equal(vcov(many$value, type = "sandwich"), vcov(one$value, type = "sandwich"),
                 tolerance = 1e-10)
  }
  expect_length(held(), 0L)
})

test_that("a unit with rows on two workers, and data missing on a worker, are refused by name", {
  w <- worker_frames()
  p2 <- w$parts[[2]]
  p2$id[p2$id == 41] <- 7
  parallel::clusterApply(cl, list(w$parts[[1]], p2), function(p) {
    assign("panel_part", p, envir = globalenv())
    NULL
  })
  e <- expect_error(quiet_fit(y ~ x1 | id, data = worker_data("panel_part"),
                              cluster = cl), class = "brevanto_input_error")
  expect_match(conditionMessage(e), "unit '7' has rows on workers 1 and 2")
  parallel::clusterEvalQ(cl[2], rm(panel_part))
  e <- expect_error(quiet_fit(y ~ x1 | id, data = worker_data("panel_part"),
                              cluster = cl), class = "brevanto_worker_error")
  expect_identical(e$worker, 2L)
  expect_match(conditionMessage(e), "worker 2 of 2 .*no data frame 'panel_part'")
  expect_length(held(), 0L)
})

test_that("the arguments of a cluster fit are checked", {
  d <- sim_panel_df(30, 4, rho = 0.5, seed = 8)
  cases <- list(
    list(args = list(cluster = "localhost"), arg = "cluster"),
    list(args = list(data = worker_data("d")), arg = "cluster"),
    list(args = list(cluster = cl, dynamic = TRUE, time = "time",
                     adjust = "simulate"), arg = "adjust"))
  for (cs in cases) {
    a <- list(formula = y ~ x1 | id, data = d)
    a[names(cs$args)] <- cs$args
    e <- expect_error(do.call(fepanel, a), class = "brevanto_input_error")
    expect_identical(e$arg, cs$arg)
  }
  expect_error(worker_data(c("a", "b")), class = "brevanto_input_error")
})

test_that("a worker that dies stops the fit with an error that names it", {
  skip_on_os("windows")
  d <- sim_panel_df(40, 4, seed = 9)
  ## the second worker ends its process while it builds its model frame
  parallel::clusterApply(cl, list(d[d$id <= 20, ], d[d$id > 20, ]), function(p) {
    assign("panel_part", p, envir = globalenv())
    NULL
  })
  parallel::clusterEvalQ(cl, mark <- function(x) x)
  parallel::clusterEvalQ(cl[2], mark <- function(x) tools::pskill(Sys.getpid(), tools::SIGKILL))
  e <- expect_error(quiet_fit(y ~ mark(x1) | id, data = worker_data("panel_part"),
                              cluster = cl), class = "brevanto_worker_error")
  expect_identical(e$worker, 2L)
  expect_match(conditionMessage(e), "worker 2 of 2 .*stopped answering")
  ## the first worker let the fit go and answers as before
  expect_identical(parallel::clusterEvalQ(cl[1], ls(asNamespace("brevanto")$worker_fits)),
                   list(character()))
})

try(parallel::stopCluster(cl), silent = TRUE)
