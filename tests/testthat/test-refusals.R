## Every entry point refuses, before it reads or writes anything, the
## scalar combinations that would take it outside the caller's arrays or
## its own unit buffers; the error names the routine, the argument and the
## bad value.

## (`routine_` and not `name`, which the size `n` would partially match)
refusal_args <- function(routine_, ...) {
  fam <- fuzz_families[[fuzz_routines[[routine_]]]]
  s <- modifyList(list(n = 2L, T = c(2L, 1L), Tmax = 2L, N = 3L,
                       p = 2L, nseq = 4L, nsim = 2L, tol = 1e-8, maxit = 10L),
                  list(...))
  set.seed(1)
  fuzz_arrays(s, fam)
}

refusal_call <- function(routine_, ...)
  do.call(.C, c(list(getNativeSymbolInfo(routine_, "brevanto")),
                refusal_args(routine_, ...), NAOK = TRUE))

test_that("unsafe scalar combinations are refused by every entry point", {
  for (name in names(fuzz_routines)) {
    fam <- fuzz_families[[fuzz_routines[[name]]]]
    pmin <- as.integer(fam$dynamic)
    expect_error(capture.output(refusal_call(name)), NA)
    cases <- list(
      list(list(n = -1L, T = integer(0)), "'n' must be >= 0, not -1"),
      list(list(Tmax = -1L), "'Tmax' must be >= 0, not -1"),
      list(list(T = c(2L, -1L)), "'T[2]' must be >= 0, not -1"),
      list(list(T = c(3L, 0L)), "'T[1]' = 3 exceeds 'Tmax' = 2"),
      list(list(N = 2L), "'T' sums to 3 rows, more than 'N' = 2"),
      list(list(p = pmin - 1L),
           sprintf("'p' must be >= %d, not %d", pmin, pmin - 1L)),
      list(list(Tmax = 1073741824L, T = c(0L, 0L)),
           "'Tmax' * 'p' = 1073741824 * 2 exceeds the largest integer"))
    if (fam$maxit)
      cases <- c(cases, list(list(list(maxit = 0L),
                                  "'maxit' must be >= 1, not 0")))
    for (cs in cases)
      expect_error(do.call(refusal_call, c(list(name), cs[[1]])),
                   paste0(name, ": ", cs[[2]]), fixed = TRUE,
                   info = paste(name, cs[[2]]))
  }
})
