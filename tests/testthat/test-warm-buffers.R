## The evaluations of a search write d alpha / d theta into the matrix of
## the state before last.  The chain of warm states must be the one
## core_eval() makes when every evaluation has matrices of its own, and a
## matrix a caller was given must never be written again.

test_that("warm evaluations reusing their matrices give the results of fresh ones", {
  set.seed(2)
  n <- 60; T <- 4
  d <- data.frame(id = rep(seq_len(n), each = T), time = rep(seq_len(T), n),
                  x1 = rnorm(n * T), x2 = rnorm(n * T))
  ns <- asNamespace("brevanto")
  for (model in c("logit", "probit", "truncreg")) {
    d$y <- if (model == "truncreg") exp(d$x1 / 2 + rnorm(n * T) / 3)
           else as.numeric(runif(n * T) < plogis(rep(rnorm(n), each = T) + d$x1 - d$x2))
    spec <- ns$model_spec(model, FALSE, "ML", "markov", 1000L, FALSE, FALSE, FALSE)
    fr <- ns$fepanel_frame(quote(fepanel(formula = y ~ x1 + x2 | id, data = d)),
                           environment(), ns$split_formula(y ~ x1 + x2 | id), NULL, d)
    pd <- suppressMessages(ns$panel_rows(fr, model, FALSE, "y"))
    be <- ns$local_backend(pd, spec)
    ctl <- fepanel_control()
    ev <- ns$make_evaluator(be, spec, ctl,
                            list(colnames = colnames(pd$X), ids = pd$ids, nobs = pd$nobs,
                                 stats = list(ns$shard_stats(NULL, pd, FALSE))))
    th0 <- ev$start()
    steps <- c(0, 0.02, 0.05, 0.05, 0.08, 0.1)
    given <- 3L                               # d alpha handed out here
    got <- list(); kept <- NULL
    for (k in seq_along(steps)) {
      if (k == given) {
        u <- ev$units(th0 + steps[k], "PL", scores = FALSE, dalpha = TRUE)
        kept <- u$dalpha + 0
        got[[k]] <- u["value"]
      } else got[[k]] <- ev$run(th0 + steps[k], "PL", 2L, units = FALSE)
    }
    ## the same chain of states, each evaluation with matrices of its own
    w <- TRUE
    for (k in seq_along(steps)) {
      r <- ns$core_eval(be$state$cp, th0 + steps[k], model, "PL",
                        deriv = if (k == given) 0L else 2L, dalpha = k == given,
                        tol = ctl$alpha_tol, maxit = ctl$alpha_maxit, warm = w)
      w <- r$warm
      for (el in names(got[[k]]))
        expect_identical(got[[k]][[el]], r[[el]], info = paste(model, k, el))
    }
    expect_identical(u$dalpha, kept, info = model)
  }
})
