## The conditional estimators of the logit: CML (static) and PCML (dynamic).

## A logit panel as a data frame: unit i has T[i] periods (recycled) after
## an initial period 0; effects correlated with x1; lag coefficient rho.
sim_cond <- function(n, T, rho = 0, psi = c(1, -0.5), seed = 1) {
  set.seed(seed)
  T <- rep_len(T, n)
  d <- data.frame(id = rep(seq_len(n), T + 1L), time = sequence(T + 1L) - 1L)
  a <- rnorm(n)
  N <- nrow(d)
  d$x1 <- rnorm(N) + 0.5 * a[d$id]
  d$x2 <- rnorm(N)
  eta <- a[d$id] + psi[1] * d$x1 + psi[2] * d$x2
  d$y <- 0
  for (r in seq_len(N)) {
    lag <- if (d$time[r] > 0) d$y[r - 1L] else 0
    d$y[r] <- as.double(runif(1) < plogis(eta[r] + rho * lag))
  }
  d
}

quiet_fit <- function(...) suppressMessages(fepanel(...))

## log sum exp over the rows of a matrix of sequences Z of theta' u(z)
enum_cond <- function(theta, A, y, y0 = NULL) {
  T <- length(y)
  Z <- as.matrix(expand.grid(rep(list(0:1), T)))
  Z <- Z[rowSums(Z) == sum(y), , drop = FALSE]
  stat <- function(z) {
    u <- colSums(z * A)
    if (!is.null(y0)) u[ncol(A)] <- u[ncol(A)] + sum(c(y0, z[-T]) * z)
    u
  }
  U <- t(apply(Z, 1L, stat))
  e <- drop(U %*% theta)
  m <- max(e)
  w <- exp(e - m) / sum(exp(e - m))
  Eu <- colSums(w * U)
  list(loglik = sum(theta * stat(y)) - (m + log(sum(exp(e - m)))),
       gradient = stat(y) - Eu,
       hessian = -crossprod(U - rep(Eu, each = nrow(U)), w * (U - rep(Eu, each = nrow(U)))))
}

test_that("the recursion gives the conditional log-likelihood, gradient and Hessian of enumeration", {
  set.seed(4)
  cond <- function(A, y, T, y0, theta, pair)
    .Call(brevanto:::C_cml_cond, A, y, as.integer(T), y0, theta, pair, 1L,
          FALSE)
  ## units of 2 to 12 periods, totals at the edges and in the middle; the
  ## large coefficients push the weights past the rescaling bound
  T <- c(2L, 5L, 7L, 12L, 12L, 3L)
  N <- sum(T)
  A <- cbind(rnorm(N), rnorm(N), runif(N))
  y <- c(1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1,
         rep(c(1, 1, 0), 4), c(1, rep(0, 11)), 0, 1, 1)
  y0 <- c(1, 0, 1, 0, 1, 1)
  units <- rep(seq_along(T), T)
  for (case in list(list(theta = c(0.7, -0.4, 0), pair = 0L, y0 = NULL),
                    list(theta = c(80, -60, 0), pair = 0L, y0 = NULL),
                    list(theta = c(0.7, -0.4, 1.3), pair = 3L, y0 = y0),
                    list(theta = c(30, 25, -40), pair = 3L, y0 = y0))) {
    got <- cond(A, y, T, case$y0, case$theta, case$pair)
    ref <- list(loglik = 0, gradient = 0, hessian = 0)
    for (i in seq_along(T)) {
      r <- units == i
      e <- enum_cond(case$theta, A[r, , drop = FALSE], y[r],
                     if (case$pair > 0L) case$y0[i])
      ref <- Map(`+`, ref, e)
    }
    expect_equal(got$loglik, ref$loglik, tolerance = 1e-12)
    expect_equal(got$gradient, unname(ref$gradient), tolerance = 1e-10)
    expect_equal(got$hessian, unname(ref$hessian), tolerance = 1e-10)
  }
})

test_that("CML equals the exact conditional logit of survival and of cquad", {
  skip_if_not_installed("survival")
  skip_if_not_installed("cquad")
  ## unbalanced: 2 to 9 periods, 30 periods for a few units
  d <- sim_cond(240, c(2, 3, 5, 9, 2, 30), seed = 2)
  d <- d[d$time > 0, ]
  fit <- quiet_fit(y ~ x1 + x2 | id, data = d, method = "CML")
  ## clogit() calls coxph() in its caller's frame
  e <- new.env(parent = asNamespace("survival"))
  e$d <- d
  cl <- eval(quote(clogit(y ~ x1 + x2 + strata(id), data = d,
                          method = "exact")), e)
  expect_equal(coef(fit), coef(cl), tolerance = 1e-7)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(cl))), tolerance = 1e-7)
  expect_equal(fit$loglik, cl$loglik[2], tolerance = 1e-9)
  invisible(capture.output(
    cq <- cquad::cquad_basic(d$id, d$y, cbind(x1 = d$x1, x2 = d$x2))))
  expect_equal(unname(coef(fit)), unname(cq$coefficients), tolerance = 1e-7)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(cq$se), tolerance = 1e-7)
  expect_equal(as.numeric(logLik(fit)), cq$lk, tolerance = 1e-9)
  expect_identical(attr(logLik(fit), "df"), 2L)
  s <- tabulate(rep(seq_along(unique(d$id)), table(d$id))[d$y == 1],
                length(unique(d$id)))
  expect_identical(fit$n_units, sum(s > 0 & s < table(d$id)))
})

test_that("PCML equals cquad_pseudo; its two-step variance is the sandwich with the first step's derivative", {
  skip_if_not_installed("cquad")
  d <- sim_cond(300, c(3, 5, 4, 7), rho = 0.7, seed = 3)
  fit <- quiet_fit(y ~ x1 + x2 | id, data = d, dynamic = TRUE,
                   time = "time", method = "PCML")
  invisible(capture.output(
    cq <- cquad::cquad_pseudo(d$id, d$y, cbind(x1 = d$x1, x2 = d$x2))))
  expect_equal(unname(coef(fit)), unname(cq$coefficients), tolerance = 1e-6)
  expect_equal(fit$loglik, cq$lk, tolerance = 1e-8)
  expect_equal(names(coef(fit)), c("x1", "x2", "lag(y)"))

  ## the pieces of the variance, rebuilt from the package's routines
  pd <- fit$panel
  fr <- brevanto:::fepanel_frame(quote(fepanel(y ~ x1 + x2 | id, data = d)),
                                 environment(),
                                 brevanto:::split_formula(y ~ x1 + x2 | id),
                                 quote(time), d)
  pd1 <- suppressMessages(brevanto:::panel_rows(fr, "logit", FALSE, "y"))
  X1 <- brevanto:::within_units(pd1$X, pd1$T, pd1$Xbar)
  cond <- function(A, y, T, y0, theta, pair, scores = FALSE)
    .Call(brevanto:::C_cml_cond, A, y, T, y0, theta, pair, 1L, scores)
  b1 <- fit$first_step
  unit1 <- match(pd$ids, pd1$ids)
  rows <- rep.int(cumsum(pd1$T)[unit1] - pd$T, pd$T) + sequence(pd$T)
  X <- brevanto:::within_units(pd$X[, 1:2], pd$T)
  second <- function(b) {
    q <- .Call(brevanto:::C_cml_alpha, X1, pd1$y, pd1$T, b, 1e-13, 200L, 1L)$q
    A <- cbind(X, -brevanto:::lead_in_unit(q[rows], pd$T))
    cond(A, pd$y, pd$T, as.double(pd$y0), unname(coef(fit)), 3L, TRUE)
  }
  at <- second(b1)
  expect_equal(max(abs(at$gradient)), 0, tolerance = 1e-8)
  H2i <- solve(at$hessian)
  ## the robust variance without the first step is cquad's `se`
  expect_equal(sqrt(diag(H2i %*% crossprod(at$scores) %*% H2i)),
               unname(cq$se), tolerance = 1e-6)
  ## the first step's effect on the second step's score, by central
  ## differences through the effects and probabilities of the first step
  A21 <- sapply(1:2, function(j) {
    h <- 1e-5 * c(j == 1, j == 2)
    (second(b1 + h)$gradient - second(b1 - h)$gradient) / 2e-5
  })
  first <- cond(X1, pd1$y, pd1$T, NULL, unname(b1), 0L, TRUE)
  r <- -first$scores %*% solve(first$hessian) %*% t(A21)
  r[unit1, ] <- r[unit1, ] + at$scores
  V <- H2i %*% crossprod(r) %*% H2i
  expect_equal(unname(vcov(fit)), V, tolerance = 1e-6)
})

test_that("the first-step effects are the logit's, with their derivatives", {
  ## alpha_i given b is the unit's coefficient in glm with the predictor
  ## as offset; dq / db by central differences of q
  d <- sim_cond(40, c(3, 6, 4), seed = 8)
  T <- as.integer(table(d$id))
  X <- cbind(d$x1, d$x2)
  keep <- rep(tapply(d$y, d$id, function(v) any(v != v[1])), T)
  X <- X[keep, ]; y <- d$y[keep]; id <- d$id[keep]
  T <- as.integer(table(id))
  b <- c(0.8, -0.3)
  first <- function(b, maxit = 100L, nthreads = 1L)
    .Call(brevanto:::C_cml_alpha, X, y, T, b, 1e-10, maxit, nthreads)
  st <- first(b)
  g <- glm(y ~ 0 + factor(id), family = binomial(),
           offset = drop(X %*% b), control = glm.control(epsilon = 1e-14))
  expect_equal(st$alpha, unname(coef(g)), tolerance = 1e-9)
  expect_equal(st$q, unname(fitted(g)), tolerance = 1e-9)
  expect_identical(st$status, integer(length(T)))
  h <- 1e-6
  dq <- sapply(1:2, function(j) {
    e <- h * (seq_along(b) == j)
    (first(b + e)$q - first(b - e)$q) / (2 * h)
  })
  expect_equal(st$dq, dq, tolerance = 1e-7)
  ## threads change nothing; one step leaves the units unconverged
  expect_identical(first(b, nthreads = 2L), st)
  expect_true(all(first(b, maxit = 1L)$status == 1L))
  ## responses must be 0 or 1
  expect_error(.Call(brevanto:::C_cml_alpha, X, y + 0.5, T, b, 1e-10, 100L, 1L),
               "'y' must be 0 or 1")
  ## a first step cut short warns in the fit
  dd <- sim_cond(200, 4, rho = 0.5, seed = 9)
  expect_warning(quiet_fit(y ~ x1 + x2 | id, data = dd, dynamic = TRUE,
                           time = "time", method = "PCML", alpha_maxit = 1),
                 "first-step effects", class = "brevanto_warning")
})

test_that("the fits do not depend on the number of threads", {
  d <- sim_cond(1500, c(2, 4, 6), rho = 0.5, seed = 5)
  one <- fepanel_control(nthreads = 1L)
  three <- fepanel_control(nthreads = 3L)
  for (a in list(list(y ~ x1 + x2 | id, data = d[d$time > 0, ], method = "CML"),
                 list(y ~ x1 + x2 | id, data = d, dynamic = TRUE,
                      time = "time", method = "PCML"))) {
    f1 <- do.call(quiet_fit, c(a, list(control = one)))
    f3 <- do.call(quiet_fit, c(a, list(control = three)))
    expect_identical(coef(f1), coef(f3))
    expect_identical(vcov(f1), vcov(f3))
  }
})

test_that("conditional methods are refused where they are not defined", {
  d <- sim_cond(60, 4, rho = 0.5, seed = 6)
  bad <- list(list(model = "probit", dynamic = FALSE, method = "CML"),
              list(model = "logit", dynamic = TRUE, method = "CML"),
              list(model = "logit", dynamic = FALSE, method = "PCML"),
              list(model = "probit", dynamic = TRUE, method = "PCML"),
              list(model = "truncreg", dynamic = FALSE, method = "CML"))
  for (b in bad) {
    e <- tryCatch(fepanel(y ~ x1 | id, data = d, model = b$model,
                          dynamic = b$dynamic, time = "time",
                          method = b$method),
                  error = function(e) e)
    expect_s3_class(e, "brevanto_input_error")
    expect_identical(e$arg, "method")
    expect_match(conditionMessage(e), b$method, fixed = TRUE)
  }
  e <- tryCatch(quiet_fit(y ~ 1 | id, data = d, dynamic = TRUE,
                          time = "time", method = "PCML"),
                error = function(e) e)
  expect_s3_class(e, "brevanto_input_error")
  fit <- quiet_fit(y ~ x1 | id, data = d[d$time > 0, ], method = "CML")
  expect_error(plot(fit), class = "brevanto_input_error")
  expect_output(print(summary(fit)), "conditional maximum likelihood")
  ## spells: a lag chain that restarts inside a unit
  gap <- d[!(d$id == d$id[1] & d$time == 2), ]
  expect_error(quiet_fit(y ~ x1 | id, data = gap, dynamic = TRUE,
                         time = "time", method = "PCML"),
               "one spell per unit", class = "brevanto_input_error")
})

test_that("a search cut short warns, and separation does not loop", {
  d <- sim_cond(80, 4, seed = 7)
  d <- d[d$time > 0, ]
  expect_warning(quiet_fit(y ~ x1 + x2 | id, data = d, method = "CML",
                           maxit = 1), class = "brevanto_warning")
  ## x3 orders every unit's responses: the conditional likelihood rises
  ## without bound in its coefficient
  d$x3 <- d$y + rnorm(nrow(d), sd = 0.01)
  expect_warning(quiet_fit(y ~ x1 + x3 | id, data = d, method = "CML"),
                 "separate", class = "brevanto_warning")
})

test_that("most units with two periods bring a warning that names the way out", {
  expect_warning(brevanto:::warn_two_periods(c(2L, 2L, 3L), "logit"),
                 "method = \"CML\"", class = "brevanto_warning")
  expect_warning(brevanto:::warn_two_periods(c(2L, 2L, 2L), "probit"),
                 "bootstrap", class = "brevanto_warning")
  expect_silent(brevanto:::warn_two_periods(c(2L, 3L, 4L, 2L), "logit"))
})

test_that("the native routines refuse malformed arguments by name", {
  A <- matrix(c(0.5, -1, 0.2, 1, 0, 1), 3)
  y <- c(1, 0, 1)
  cond <- function(pair, y0 = 0, T = 3L)
    .Call(brevanto:::C_cml_cond, A, y, T, y0, c(0.3, 0.1), pair, 1L, FALSE)
  expect_equal(cond(0L)$loglik, cond(0L, NULL)$loglik)
  ## a pair column outside 1 .. ncol(A), NA included, is no column: a
  ## negative one must not fall back to the static likelihood
  for (pair in list(-1L, 3L, NA_integer_))
    expect_error(cond(pair), "'pair' must be 0 or a column",
                 label = deparse(pair))
  expect_error(cond(2L, NULL), "'y0'")
  expect_error(cond(0L, T = 2L), "'T' sums to 2 rows")
})
