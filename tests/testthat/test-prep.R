## The native pass over the ordered rows: units found by their keys of
## every storage type, duplicated (unit, time) pairs, and the within sums
## the checks and the core read.

prep_panel <- function(seed = 7, n = 40, T = 4) {
  set.seed(seed)
  d <- data.frame(id = rep(seq_len(n), each = T), time = rep(seq_len(T), n),
                  x1 = rnorm(n * T), x2 = rnorm(n * T))
  d$y <- as.numeric(runif(n * T) < plogis(rep(rnorm(n), each = T) + d$x1 - d$x2))
  d[sample(nrow(d)), ]          # rows out of order
}

test_that("unit keys of every storage type make the same units", {
  d <- prep_panel()
  ref <- suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML"))
  keys <- list(double = as.double(d$id), big = 1e17 + 16 * d$id,
               character = sprintf("u%02d", d$id), factor = factor(d$id, levels = 40:1))
  for (k in names(keys)) {
    e <- d
    e$id <- keys[[k]]
    fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, e, method = "ML"))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = k)
    expect_equal(sort(fit$panel$T), sort(ref$panel$T), info = k)
    expect_equal(nobs(fit), nobs(ref), info = k)
  }
  ## the same text in two encodings is one unit, as == has it
  e <- d
  lab <- c("\u00e9t\u00e9", "hiver")
  e$id <- ifelse(d$id <= 20, lab[1], lab[2])
  latin <- iconv(lab[1], "UTF-8", "latin1")
  e$id[e$id == lab[1]][c(TRUE, FALSE)] <- latin
  expect_identical(Encoding(latin), "latin1")
  fit <- suppressMessages(fepanel(y ~ x1 + x2 | id, e, method = "ML"))
  expect_length(fit$panel$T, 2L)
  expect_identical(sort(fit$panel$T), c(80L, 80L))
})

test_that("a duplicated (unit, time) pair is found whatever stores the time", {
  d <- prep_panel(n = 30, T = 3)
  d <- d[order(d$id, d$time), ]
  d$time[d$id == 4 & d$time == 3] <- 2
  times <- list(integer = as.integer(d$time), double = as.double(d$time),
                character = paste0("t", d$time), factor = factor(d$time),
                date = as.Date("2020-01-01") + d$time)
  for (k in names(times)) {
    e <- d
    e$time <- times[[k]]
    expect_error(fepanel(y ~ x1 + x2 | id, e, time = "time"),
                 "unit '4' has more than one row for time", info = k)
  }
  ## a unit with a missing time is no duplicate: its row is dropped
  e <- d
  e$time[d$id == 4 & d$x1 == d$x1[d$id == 4][3]] <- NA
  expect_message(fit <- fepanel(y ~ x1 + x2 | id, e, time = "time", method = "ML"),
                 "1 row with missing values dropped")
  expect_equal(nobs(fit), nrow(e) - 1L - sum(fit$dropped[c("obs_flat", "obs_short")]))
})

test_that("the within sums are those of the within design formed in R", {
  d <- prep_panel(seed = 3, n = 30, T = 5)
  d <- d[order(d$id, d$time), ]
  X <- cbind(d$x1, 1e8 + d$x2, d$x1 * d$x2)
  T <- rep(5L, 30)
  g <- rep(seq_along(T), T)
  means <- rowsum(X, g, reorder = FALSE) / T
  W <- X - means[g, ]
  ## the means and the within design to the bit; the cross-products to
  ## rounding (the order of a BLAS sum is its own)
  expect_identical(unname(brevanto:::unit_means(X, T)), unname(means))
  expect_identical(unname(brevanto:::within_units(X, T, means)), unname(W))
  s <- brevanto:::shard_stats(NULL, list(X = X, y = d$y, T = T, Xbar = means),
                              TRUE, within = 1:2)
  expect_equal(unname(s$crossprod), unname(crossprod(W)), tolerance = 1e-13)
  expect_identical(s$max_abs, apply(abs(X), 2, max))
  expect_identical(s$max_within, apply(abs(W), 2, max))
  ## the binary links' within design is made by rows, from X, in
  ## shard_setup(); the other models' with the sums
  expect_true(isTRUE(s$within))
  ## (a copy: any number of threads makes the same rows)
  for (nt in c(1L, 3L))
    expect_identical(.Call(brevanto:::C_core_binary_rows, X, T, means[, 1:2], 1:2, nt),
                     t(unname(cbind(W[, 1:2], X[, 3]))))
  s <- brevanto:::shard_stats(NULL, list(X = X, y = d$y, T = T, Xbar = means),
                              FALSE, within = 1:2)
  expect_identical(unname(s$within), unname(cbind(W[, 1:2], X[, 3])))
  ## x separates the response within every unit: 0 below a cut, 1 above
  xs <- ave(seq_len(150), g, FUN = function(v) v - mean(v))
  ys <- as.double(xs > 0)
  s <- brevanto:::shard_stats(NULL, list(X = cbind(xs, -xs, X[, 1]), y = ys, T = T),
                              TRUE)
  expect_identical(unname(s$separated),
                   matrix(c(TRUE, FALSE, FALSE, TRUE, FALSE, FALSE), 2))
})

test_that("a design of plain numeric columns read from the frame is the model matrix's", {
  d <- prep_panel(seed = 5, n = 40, T = 5)
  d$xi <- sample(1:4, nrow(d), TRUE)
  d$`odd name` <- d$x1 + rnorm(nrow(d))
  d$o <- rnorm(nrow(d)) / 10
  d$f <- factor(sample(c("a", "b", "c"), nrow(d), TRUE))
  d$x1[c(3, 17)] <- NA                      # rows dropped, units kept
  d$y[d$id == 9] <- 1                       # a unit dropped
  ns <- asNamespace("brevanto")
  cases <- list(
    numeric = list(y ~ x1 + x2 | id, FALSE),
    integer = list(y ~ xi + x2 | id, FALSE),
    calls = list(y ~ log(abs(x1) + 1) + I(x2^2) + `odd name` + offset(o) | id, FALSE),
    dynamic = list(y ~ x2 + xi | id, TRUE),
    factor = list(y ~ x1 + f | id, FALSE),
    interaction = list(y ~ x1 * x2 | id, FALSE))
  for (k in names(cases)) {
    f <- cases[[k]][[1]]
    dyn <- cases[[k]][[2]]
    parts <- ns$split_formula(f)
    fr <- ns$fepanel_frame(quote(fepanel(formula = f, data = d)), environment(),
                           parts, if (dyn) quote(time), d)
    expect_identical(is.null(ns$plain_columns(fr)), k %in% c("factor", "interaction"),
                     info = k)
    rows <- function(contrasts)
      suppressMessages(ns$panel_rows(fr, "logit", dyn, "y", contrasts = contrasts,
                                     nthreads = 3L))
    a <- rows(NULL)
    b <- rows(structure(list(), names = character()))   # through model.matrix
    for (el in c("X", "Xbar", "assign", "xlevels", "contrasts", "rows", "T"))
      expect_identical(a[[el]], b[[el]], info = paste(k, el))
  }
})

test_that("the within sums are the same to the bit over threads and either pass", {
  d <- prep_panel(seed = 11, n = 300, T = 4)
  d <- d[order(d$id, d$time), ]
  X <- cbind(d$x1, d$x2, d$x1 - 2 * d$x2, d$x2^2, exp(d$x1), d$x1 * d$x2)
  T <- rep(4L, 300)
  sh <- list(X = X, y = d$y, T = T)
  one <- brevanto:::shard_stats(NULL, sh, TRUE, within = 1:6)
  for (nt in c(2L, 5L))
    expect_identical(brevanto:::shard_stats(NULL, sh, TRUE, within = 1:6, nthreads = nt),
                     one, info = nt)
  ## the cross-products from the within design are those of the chunked
  ## pass (a column left as it is, or no within design asked for)
  for (w in list(NULL, 1:5))
    expect_identical(brevanto:::shard_stats(NULL, sh, TRUE, within = w)$crossprod,
                     one$crossprod)
})

## What becomes of each unit, from the data in plain R: a dynamic row is
## modelled when it is complete, has a positive weight and the previous
## period's response is observed; a unit is kept with two modelled rows or
## more whose responses vary.
unit_fates <- function(d, dynamic) {
  d <- d[order(d$id, d$time), ]
  by_unit <- split(d, d$id)
  one <- function(u) {
    comp <- !is.na(u$y) & !is.na(u$x1) & !is.na(u$w)
    prev <- c(FALSE, diff(u$time) == 1 & !is.na(u$y[-nrow(u)]))
    mod <- comp & u$w > 0 & (!dynamic | prev)
    spells <- sum(mod & !c(FALSE, mod[-length(mod)]))
    yy <- u$y[mod]
    T <- length(yy)
    flat <- T >= 2 && length(unique(yy)) == 1
    status <- if (flat) (if (yy[1] == 1) "ones" else "zeros") else if (T < 2) "short" else "used"
    data.frame(label = as.character(u$id[1]), status = status, T = T,
               empty = !any(comp), weightless = any(comp) && !any(comp & u$w > 0),
               spells = spells, y0 = if (dynamic && T) u$y[which(mod)[1] - 1] else NA)
  }
  do.call(rbind, lapply(by_unit, one))
}

test_that("each unit's status, the counts dropped and the spells are those of the data", {
  set.seed(21)
  n <- 60; T <- 6
  d <- data.frame(id = rep(seq_len(n), each = T), time = rep(0:(T - 1), n),
                  x1 = rnorm(n * T), w = rexp(n * T))
  d$y <- as.numeric(runif(n * T) < plogis(rep(rnorm(n), each = T) + d$x1))
  d$y[d$id %in% 1:4] <- 1; d$y[d$id %in% 5:7] <- 0              # constant
  d$x1[d$id == 8] <- NA                                           # no complete row
  d$w[d$id == 9] <- 0                                             # weightless
  d$w[d$id == 10 & d$time > 0] <- 0                               # short: one row
  d$x1[d$id == 11 & d$time == 3] <- NA                            # two spells
  d$y[d$id == 12 & d$time == 2] <- NA
  d <- d[d$id != 13 | d$time != 4, ]                              # a gap in time
  d$w[sample(nrow(d), 25)] <- 0
  d <- d[sample(nrow(d)), ]
  for (dyn in c(FALSE, TRUE)) {
    ref <- unit_fates(d, dyn)
    fit <- suppressMessages(fepanel(y ~ x1 | id, d, weights = w, time = "time",
                                    dynamic = dyn, method = "ML"))
    u <- fit$panel$units
    expect_identical(u$status, ref$status[match(u$label, ref$label)], info = dyn)
    used <- ref[ref$status == "used", ]
    expect_identical(fit$panel$T, as.integer(used$T[match(fit$panel$ids, used$label)]),
                     info = dyn)
    flat <- ref$status %in% c("ones", "zeros")
    short <- ref$status == "short" & !ref$empty
    expect_identical(fit$dropped[c("units_flat", "obs_flat", "units_short", "obs_short",
                                   "units_weightless")],
                     c(units_flat = sum(flat), obs_flat = as.integer(sum(ref$T[flat])),
                       units_short = sum(short), obs_short = as.integer(sum(ref$T[short])),
                       units_weightless = sum(short & ref$weightless)), info = dyn)
    if (dyn) {
      expect_identical(fit$panel$y0, used$y0[match(fit$panel$ids, used$label)])
      multi <- sum(used$spells > 1)
      m <- capture_messages(fepanel(y ~ x1 | id, d, weights = w, time = "time",
                                    dynamic = TRUE, method = "ML"))
      expect_true(any(grepl(sprintf("%d units have more than one spell", multi), m)))
    }
  }
  ## rows complete everywhere (no vector of complete rows is formed), and
  ## the same rows beside one with a missing covariate
  e <- d[!is.na(d$x1) & !is.na(d$y), ]
  a <- suppressMessages(fepanel(y ~ x1 | id, e, weights = w, method = "ML"))
  extra <- e[1, ]
  extra$id <- 999L
  extra$x1 <- NA
  expect_message(b <- fepanel(y ~ x1 | id, rbind(extra, e), weights = w, method = "ML"),
                 "1 row with missing values dropped")
  expect_identical(coef(a), coef(b))
  expect_identical(as.list(b$panel$units[b$panel$units$label != "999", ]),
                   as.list(a$panel$units))
})

test_that("rows in order already give the fit of the same rows shuffled", {
  set.seed(5)
  n <- 50; T <- 5
  d <- data.frame(id = rep(seq_len(n), each = T), time = rep(seq_len(T), n),
                  x1 = rnorm(n * T))
  d$y <- as.numeric(runif(n * T) < plogis(rep(rnorm(n), each = T) + d$x1))
  d$id <- d$id * 1.5 - 40               # double keys, negative and zero among them
  shuffled <- d[sample(nrow(d)), ]
  for (dyn in c(FALSE, TRUE)) for (tm in list(NULL, "time")) {
    if (dyn && is.null(tm)) next
    a <- suppressMessages(fepanel(y ~ x1 | id, d, time = tm, dynamic = dyn, method = "ML"))
    b <- suppressMessages(fepanel(y ~ x1 | id, shuffled, time = tm, dynamic = dyn,
                                  method = "ML"))
    ## (without a time a unit's rows stay in the frame's order, and sums
    ## over them in another order round otherwise)
    if (is.null(tm)) {
      expect_equal(coef(a), coef(b), tolerance = 1e-12)
    } else {
      expect_identical(coef(a), coef(b))
      expect_identical(vcov(a), vcov(b))
    }
    expect_identical(as.list(a$panel$units), as.list(b$panel$units))
    ## the panel's rows are the frame's rows of the same observations (in
    ## the frame's order within a unit where there is no time)
    if (!is.null(tm))
      expect_identical(d$x1[a$panel$rows], shuffled$x1[b$panel$rows])
  }
  ## equal keys whose times fall back are put in order
  e <- d
  e$time[e$id == e$id[1]] <- rev(e$time[e$id == e$id[1]])
  a <- suppressMessages(fepanel(y ~ x1 | id, e, time = "time", dynamic = TRUE, method = "ML"))
  b <- suppressMessages(fepanel(y ~ x1 | id, e[sample(nrow(e)), ], time = "time",
                                dynamic = TRUE, method = "ML"))
  expect_identical(coef(a), coef(b))
})
