## A search that hits its iteration limit: told apart whether the criterion
## runs off towards infinite parameters (more iterations do not help) or
## the search was merely cut short (they do).

runoff_panel <- function() {
  ## heavy truncation and a noisy response at T = 3: in this draw the
  ## modified criterion keeps rising as x1 and sigma grow together
  set.seed(48)
  N <- 500; T <- 3
  id <- rep(seq_len(N), each = T)
  a <- rep(rnorm(N), each = T)
  x1 <- rnorm(N * T); x2 <- rnorm(N * T)
  ys <- -2 + a + x1 + 2 * rnorm(N * T)
  data.frame(id, x1, x2, y = ys)[ys > 0, ]
}

test_that("a modified criterion without a finite maximum is reported as such", {
  d <- runoff_panel()
  fo <- y ~ x1 + x2 | id
  w <- character()
  fit <- withCallingHandlers(
    suppressMessages(fepanel(fo, d, model = "truncreg")),
    warning = function(m) { w <<- c(w, conditionMessage(m)); invokeRestart("muffleWarning") })
  expect_match(w[1], "'x1' grows without bound", fixed = TRUE)
  expect_match(w[1], "raising 'maxit' or other 'start' values do not change that")
  expect_match(w[1], "maximum likelihood estimate (method = \"ML\") is finite", fixed = TRUE)
  expect_false(grepl("raise 'maxit'", w[1], fixed = TRUE))
  ## what the warning says holds: more iterations carry x1 farther, and
  ## the ML fit converges
  longer <- suppressWarnings(suppressMessages(
    fepanel(fo, d, model = "truncreg", control = fepanel_control(maxit = 200))))
  expect_gt(coef(longer)[["x1"]], coef(fit)[["x1"]] + 5)
  expect_gt(coef(fit)[["x1"]], 20)
  ml <- expect_silent(suppressMessages(fepanel(fo, d, model = "truncreg", method = "ML")))
  expect_true(ml$convergence$ml$converged)
})

test_that("a search cut short keeps the advice to raise maxit, which then holds", {
  e <- sim_binary(rep(5L, 200), k = 2)
  b <- data.frame(id = rep(1:200, each = 5), y = e$y, x1 = e$X[, 1], x2 = e$X[, 2])
  w <- character()
  withCallingHandlers(
    suppressMessages(fepanel(y ~ x1 + x2 | id, b, control = fepanel_control(maxit = 1))),
    warning = function(m) { w <<- c(w, conditionMessage(m)); invokeRestart("muffleWarning") })
  expect_length(grep("iteration limit after 1 iterations.*raise 'maxit'", w), 2L)
  fit <- expect_silent(suppressMessages(fepanel(y ~ x1 + x2 | id, b)))
  expect_true(fit$convergence$mpl$converged)
})
