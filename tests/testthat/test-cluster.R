## fepanel(cluster =) on two local PSOCK workers: the same fit as in one
## process, data held by the workers, and the failures of a worker.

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
    list(y ~ x1 + x2 | id, dp, model = "probit", method = "ML"),
    list(y ~ x1 + x2 | id, dd, model = "logit", method = "MPL",
         dynamic = TRUE, time = "time"),
    list(y ~ x1 + x2 | id, dd, model = "probit", method = "MPL",
         dynamic = TRUE, time = "time"),
    list(y ~ x1 + x2 | id, dd, model = "logit", method = "ML",
         dynamic = TRUE, time = "time"))
  for (k in seq_along(cases)) {
    a <- cases[[k]]
    one <- do.call(quiet_fit, a)
    many <- do.call(quiet_fit, c(a, list(cl = cl)))
    expect_same_fit(one, many, info = k)
    ## whole units, balanced by observations
    expect_equal(sum(many$cluster$units), many$n_units)
    expect_lte(abs(diff(many$cluster$obs)), max(one$panel$T))
    again <- do.call(quiet_fit, c(a, list(cl = cl)))
    expect_identical(coef(again), coef(many))
    expect_identical(vcov(again), vcov(many))
  }
  expect_length(held(), 0L)
  ## the fit holds its panel: its criteria can be profiled in this session
  expect_silent(pdf(NULL))
  expect_equal(plot(many), plot(one), tolerance = 1e-6)
  dev.off()
})

test_that("a truncated regression on the cluster is the fit in one process", {
  ## every Hessian is exact and a sum over units: the shards' add up to the
  ## panel's
  dt <- sim_panel_df(40, 4, model = "truncreg", psi = 1, seed = 6)
  for (method in c("ML", "MPL"))
    expect_same_fit(quiet_fit(y ~ x1 | id, dt, model = "truncreg", method = method),
                    quiet_fit(y ~ x1 | id, dt, model = "truncreg", method = method,
                              cl = cl), info = method)
})

test_that("variances of every type and partial effects of a cluster fit are the one-process ones", {
  d <- sim_panel_df(60, 5, seed = 3)
  d$g <- (d$id - 1) %/% 6
  for (method in c("ML", "MPL")) {
    ## the clustered variance reads the data through the call
    one <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = method))
    many <- suppressMessages(fepanel(y ~ x1 + x2 | id, data = d, method = method,
                                     cl = cl))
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

test_that("every estimator on the cluster is the one-process fit: CML, PCML, the two-period warning", {
  d <- sim_panel_df(80, 5, rho = 0.6, seed = 13)
  ds <- d[d$time > 0, ]
  for (a in list(list(y ~ x1 + x2 | id, ds, method = "CML"),
                 list(y ~ x1 + x2 | id, d, method = "PCML", dynamic = TRUE,
                      time = "time"))) {
    one <- do.call(quiet_fit, a)
    many <- do.call(quiet_fit, c(a, list(cl = cl)))
    expect_equal(coef(many), coef(one), tolerance = 1e-10)
    expect_equal(vcov(many), vcov(one), tolerance = 1e-10)
    expect_equal(many$loglik, one$loglik, tolerance = 1e-10)
    expect_true(many$converged)
    expect_output(print(summary(many)), "conditional")
  }
  ## the conditional logit, not the ML fit under its name
  cml <- quiet_fit(y ~ x1 + x2 | id, ds, method = "CML", cl = cl)
  ml <- quiet_fit(y ~ x1 + x2 | id, ds, method = "ML", cl = cl)
  expect_gt(max(abs(coef(ml) - coef(cml))), 0.05)
  ## the two-period warning of the static MPL, on the cluster too
  d2 <- sim_panel_df(60, 2, seed = 14)
  expect_warning(quiet_fit(y ~ x1 | id, d2, cl = cl), "two periods",
                 class = "brevanto_warning")
})

test_that("the evaluator answers the same in one process and on the cluster", {
  d <- sim_panel_df(50, 6, rho = 0.5, seed = 15)
  f <- quiet_fit(y ~ x1 + x2 | id, d, dynamic = TRUE, time = "time")
  pd <- f$panel
  spec <- f$spec
  info <- list(colnames = colnames(pd$X), ids = pd$ids, nobs = pd$nobs)
  ctl <- f$control
  local <- brevanto:::make_evaluator(brevanto:::local_backend(pd, spec), spec,
                                     ctl, c(info, shards = 1L))
  cc <- brevanto:::cluster_open(cl)
  on.exit(brevanto:::cluster_close(cc))
  brevanto:::cluster_start(cc)
  shards <- brevanto:::split_panel(pd, cc)
  remote <- brevanto:::make_evaluator(brevanto:::cluster_backend(cc, shards, spec),
                                      spec, ctl, c(info, shards = length(shards)))
  theta <- f$theta + c(0.1, -0.2, 0.05)
  for (ev in list(local, remote)) ev$estimate(f$theta_ml)
  for (crit in c("PL", "MPL")) {
    a <- local$run(theta, crit, 2L)
    b <- remote$run(theta, crit, 2L)
    expect_equal(b$value, a$value, tolerance = 1e-12, info = crit)
    expect_equal(b$gradient, a$gradient, tolerance = 1e-10, info = crit)
    expect_equal(b$hessian, a$hessian, tolerance = 1e-7, info = crit)
    ua <- local$units(theta, crit)
    ub <- remote$units(theta, crit)
    expect_equal(ub$scores, ua$scores, tolerance = 1e-12, info = crit)
    expect_equal(ub$alpha, ua$alpha, tolerance = 1e-12, info = crit)
    expect_equal(ub$dalpha, ua$dalpha, tolerance = 1e-12, info = crit)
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
                         method = method, cl = cl))
    expect_identical(many$messages, one$messages)
    expect_same_fit(one$value, many$value, info = method)
    expect_identical(names(coef(many$value)), c("x1", "fb", "fc", "gq"))
    expect_identical(many$value$cluster$data, "panel_part")
    expect_equal(vcov(many$value, type = "sandwich"), vcov(one$value, type = "sandwich"),
                 tolerance = 1e-10)
  }
  expect_length(held(), 0L)
})

test_that("data held by the workers: conditional fits, and the methods that need the rows refuse by name", {
  w <- worker_frames()
  parallel::clusterApply(cl, w$parts, function(p) {
    assign("panel_part", p, envir = globalenv())
    NULL
  })
  one <- quiet_fit(y ~ x1 + f | id, data = w$all, method = "CML")
  many <- quiet_fit(y ~ x1 + f | id, data = worker_data("panel_part"),
                    method = "CML", cl = cl)
  expect_equal(coef(many), coef(one), tolerance = 1e-10)
  expect_equal(vcov(many), vcov(one), tolerance = 1e-10)
  ## one spell per unit: the rows with a missing covariate filled in
  full <- lapply(w$parts, function(p) { p$x1[is.na(p$x1)] <- 0; p })
  parallel::clusterApply(cl, full, function(p) {
    assign("panel_full", p, envir = globalenv())
    NULL
  })
  one <- quiet_fit(y ~ x1 | id, data = do.call(rbind, full), method = "PCML",
                   dynamic = TRUE, time = "time")
  many <- quiet_fit(y ~ x1 | id, data = worker_data("panel_full"),
                    method = "PCML", dynamic = TRUE, time = "time", cl = cl)
  expect_equal(coef(many), coef(one), tolerance = 1e-10)
  expect_equal(vcov(many), vcov(one), tolerance = 1e-10)
  ## a profiled fit: what came back at the estimate answers, the rest refuses
  one <- quiet_fit(y ~ x1 + f | id, data = w$all)
  many <- quiet_fit(y ~ x1 + f | id, data = worker_data("panel_part"), cl = cl)
  expect_equal(fixef(many), fixef(one), tolerance = 1e-10)
  expect_equal(vcov(many, type = "sandwich"), vcov(one, type = "sandwich"),
               tolerance = 1e-10)
  expect_error(fitted(many), "workers", class = "brevanto_input_error")
  expect_error(residuals(many), "workers", class = "brevanto_input_error")
  expect_error(apes(many), "workers", class = "brevanto_input_error")
  expect_error(predict(many), "workers", class = "brevanto_input_error")
  expect_error(confint(many, method = "profile"), "^confint.fepanel: .*workers",
               class = "brevanto_input_error")
  expect_length(held(), 0L)
})

test_that("fixef() and print() of a fit on data held by the workers are those of one process", {
  ## units dealt to the workers in turn, named so that their order is not
  ## that of the numbers, with constant and single-row units on both
  d <- sim_panel_df(40, 4, seed = 21)
  d$y[d$id %in% c(2, 7)] <- 1
  d$y[d$id %in% c(3, 10)] <- 0
  d <- d[!(d$id %in% c(4, 9) & d$time > 1), ]
  d$id <- paste0("u", d$id)
  parts <- split(d, as.integer(sub("u", "", d$id)) %% 2)
  parallel::clusterApply(cl, unname(parts), function(p) {
    assign("panel_dealt", p, envir = globalenv())
    NULL
  })
  ## print() without the call: the dynamic logit's MPL adds its note on
  ## the lag coefficient, from the units' periods
  shown <- function(f) {
    o <- capture.output(print(f))
    o[-seq_len(grep("fixed-effects", o)[1L] - 1L)]
  }
  for (dyn in c(FALSE, TRUE)) {
    args <- list(y ~ x1 + x2 | id, method = if (dyn) "MPL" else "ML",
                 dynamic = dyn, time = if (dyn) "time")
    one <- do.call(quiet_fit, c(args, list(data = d)))
    many <- do.call(quiet_fit, c(args, list(data = worker_data("panel_dealt"),
                                            cl = cl)))
    expect_identical(names(fixef(many)), names(fixef(one)))
    expect_equal(fixef(many), fixef(one), tolerance = 1e-10, info = dyn)
    expect_true(all(c(Inf, -Inf, NA) %in% fixef(many)))
    expect_identical(shown(many), shown(one))
  }
  ## factor identifiers, each worker's made from its own rows
  d$id <- factor(d$id)
  parallel::clusterApply(cl, unname(parts), function(p) {
    p$id <- factor(p$id)
    assign("panel_dealt", p, envir = globalenv())
    NULL
  })
  one <- quiet_fit(y ~ x1 + x2 | id, data = d, method = "ML")
  many <- quiet_fit(y ~ x1 + x2 | id, data = worker_data("panel_dealt"),
                    method = "ML", cl = cl)
  expect_identical(names(fixef(many)), names(fixef(one)))
  expect_length(held(), 0L)
})

test_that("a fit on data held by the workers is clustered by its units, and refuses other clusterings first", {
  w <- worker_frames()
  parallel::clusterApply(cl, w$parts, function(p) {
    assign("panel_part", p, envir = globalenv())
    NULL
  })
  one <- quiet_fit(y ~ x1 + f | id, data = w$all, method = "MPL")
  many <- quiet_fit(y ~ x1 + f | id, data = worker_data("panel_part"),
                    method = "MPL", cl = cl, cluster = ~ id)
  expect_equal(vcov(many), vcov(one, type = "cluster", cluster = ~ id),
               tolerance = 1e-10)
  expect_equal(vcov(many, cluster = ~ id), vcov(one, type = "sandwich"),
               tolerance = 1e-10)
  expect_error(quiet_fit(y ~ x1 + f | id, data = worker_data("panel_part"),
                         cl = cl, cluster = ~ f),
               "unit variable", class = "brevanto_input_error")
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
                              cl = cl), class = "brevanto_input_error")
  expect_match(conditionMessage(e), "unit '7' has rows on workers 1 and 2")
  parallel::clusterEvalQ(cl[2], rm(panel_part))
  e <- expect_error(quiet_fit(y ~ x1 | id, data = worker_data("panel_part"),
                              cl = cl), class = "brevanto_worker_error")
  expect_identical(e$worker, 2L)
  expect_match(conditionMessage(e), "worker 2 of 2 .*no data frame 'panel_part'")
  expect_length(held(), 0L)
})

test_that("the arguments of a cluster fit are checked", {
  d <- sim_panel_df(30, 4, rho = 0.5, seed = 8)
  cases <- list(
    list(args = list(cl = "localhost"), arg = "cl"),
    list(args = list(cluster = "localhost"), arg = "cluster"),
    list(args = list(data = worker_data("d")), arg = "cl"),
    list(args = list(cl = cl, dynamic = TRUE, time = "time",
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
                              cl = cl), class = "brevanto_worker_error")
  expect_identical(e$worker, 2L)
  expect_match(conditionMessage(e), "worker 2 of 2 .*stopped answering")
  ## the first worker let the fit go and answers as before
  expect_identical(parallel::clusterEvalQ(cl[1], ls(asNamespace("brevanto")$worker_fits)),
                   list(character()))
})

try(parallel::stopCluster(cl), silent = TRUE)
