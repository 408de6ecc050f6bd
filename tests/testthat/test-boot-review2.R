## The dynamic probit MPL on a half panel of short spells (the second half,
## by rows, of an unbalanced panel with gaps, the units whose half is made
## of one-row spells only left out): the modified criterion rises
## monotonically from the ML estimate to a pole, where S_i, the expected
## product of a unit's alpha-scores at psi and at the estimate, reaches zero
## (-log S_i -> +Inf; NaN beyond). The search stops there at its iteration
## limit and advises raising 'maxit', which cannot help; the estimate it
## returns (lag +2.02, against -3.08 by ML) is the pole.

short_spells_panel <- function() {
  set.seed(364370)
  N <- 500; P <- 7
  c_i <- rnorm(N)
  x <- 0.5 * c_i + outer(rep(1, N), 0.15 * (seq_len(P) - 1)) + matrix(rnorm(N * P), N)
  a <- -1.1 + 0.6 * rowMeans(x) + (rchisq(N, 2) - 2) / 1.2
  y <- matrix(0, N, P)
  y[, 1] <- as.double(runif(N) < pnorm(-0.2 + 0.5 * a))
  for (t in 2:P) y[, t] <- as.double(runif(N) < pnorm(a + x[, t] + 0.5 * y[, t - 1]))
  d <- data.frame(id = rep(seq_len(N), each = P), time = rep(seq_len(P) - 1L, N),
                  x = c(t(x)), y = c(t(y)))
  d <- d[d$time == 0 | runif(nrow(d)) >= 0.2, ]
  ## the modelled rows (previous period observed) and their second half
  prev_ok <- c(FALSE, d$id[-1] == d$id[-nrow(d)] & diff(d$time) == 1)
  m <- d[prev_ok, ]
  m$ylag <- d$y[which(prev_ok) - 1L]
  pos <- ave(m$time, m$id, FUN = seq_along)
  h <- m[pos > ave(m$time, m$id, FUN = length) %/% 2, ]
  ## each half row with its previous response as an initial row
  hd <- rbind(data.frame(id = h$id, time = h$time - 1L, x = 0, y = h$ylag),
              h[, c("id", "time", "x", "y")])
  hd <- hd[!duplicated(hd[, c("id", "time")], fromLast = TRUE), ]
  hd <- hd[order(hd$id, hd$time), ]
  single <- tapply(h$time, h$id, function(t) all(diff(t) != 1))
  constant <- tapply(h$y, h$id, function(v) length(unique(v)) == 1)
  hd[hd$id %in% names(single)[!single | constant], ]
}

test_that("a dynamic probit MPL search does not stop at a pole of its criterion and call it an iteration limit", {
  d <- short_spells_panel()
  msg <- NULL
  f <- withCallingHandlers(
    suppressMessages(fepanel(y ~ x | id, data = d, model = "probit", dynamic = TRUE,
                             time = "time", control = fepanel_control(nthreads = 1L))),
    warning = function(w) {
      msg <<- c(msg, conditionMessage(w)); invokeRestart("muffleWarning")
    })
  ## either a maximum, or a warning that says the criterion has none, not
  ## that more iterations would find one
  if (isTRUE(f$converged)) {
    ## finite a little beyond the estimate, as at a maximum inside its
    ## domain; at the pole it is NaN there
    step <- f$theta_ml + 1.001 * (f$theta - f$theta_ml)
    expect_true(is.finite(fit_eval(f, theta = step, deriv = 0L)$value))
  } else {
    expect_false(any(grepl("raise 'maxit'", msg, fixed = TRUE)),
                 info = paste(msg, collapse = "\n"))
    expect_true(any(grepl("no maximum", msg, fixed = TRUE)),
                info = paste(msg, collapse = "\n"))
  }
})
