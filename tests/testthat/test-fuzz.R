## Fuzz of every .C entry point, straight through .C.
##
## Each case picks a routine and a scalar combination (n, T, Tmax, N, p,
## nseq, nsim, tol, maxit), sizes every array exactly as the routine reads
## it, and fills the doubles from a mixture of ordinary values, NaN, NA,
## +-Inf, huge and tiny numbers.  About a third of the cases break a
## requirement the routine relies on for memory safety (negative sizes,
## T_i > Tmax, sum T_i > N, p too small, Tmax * p beyond int32, maxit < 1).
## The rule: a valid combination completes; a broken one raises the
## routine's own error (a message starting with its name).  A routine that
## is not built yet raises its own error for everything.
##
## An out-of-bounds access shows only under the sanitizers or valgrind
## (make check-asan, make check-valgrind run this file with
## BREVANTO_FUZZ_N = 10000).  R hands .C vectors of up to 16 doubles inside
## its own pages, where a read past the end lands in the next vector and
## goes unseen; longer vectors are malloc'd on their own and guarded.  So
## the cases mix short and long panels, and every other call runs with
## options(CBoundsCheck = TRUE), under which .C copies each argument
## between guard bytes and R reports a write into them.
##
## Case i is drawn after set.seed(BREVANTO_FUZZ_SEED + i), so a failing
## case is reproduced on its own by fuzz_case(i).

fuzz_seed <- function() as.integer(Sys.getenv("BREVANTO_FUZZ_SEED", "20250101"))
fuzz_count <- function() as.integer(Sys.getenv("BREVANTO_FUZZ_N", "1000"))

## A valid scalar combination.  Long panels (T_i up to 24) make the
## arrays and unit buffers long enough for the sanitizers to guard.
fuzz_scalars <- function(fam) {
  long <- runif(1) < 0.3
  n <- pick(if (long) 0:3 else 0:8)
  T <- sample(0:(if (long) 24L else 5L), n, replace = TRUE)
  if (n > 0 && runif(1) < 0.3) T[] <- T[1L]
  maxT <- max(c(0L, T))
  list(n = n, T = T, Tmax = maxT + pick(c(0L, 0L, 1L, 3L)),
       N = sum(T) + pick(c(0L, 0L, 1L, 2L)),
       p = pick(if (fam$dynamic) 1:3 else 0:3),
       ## the full enumeration where it is short, else a few blocks; a
       ## count below 1 reads nothing
       nseq = if (maxT <= 5L && runif(1) < 0.5) 2L^maxT
              else pick(c(0:6, -1L, NA)),
       nsim = pick(c(0:4, -1L, NA)),
       tol = pick(c(1e-8, 1e-6, 1e-2, 0, -1, NaN, Inf, 1e-300, 5e-324)),
       maxit = pick(c(1L, 2L, 5L, 20L, 50L)))
}

## Ways to break a requirement: each returns the broken combination, or
## NULL where it does not apply.  The arrays still follow the data (the
## actual T and N), so a routine that reads before refusing reads outside
## them or outside its own Tmax-sized buffers.
int_max <- .Machine$integer.max
fuzz_breakers <- list(
  n = function(s, fam) {
    s$n <- pick(c(-1L, -7L, NA)); s$T <- integer(0); s
  },
  Tmax = function(s, fam) { s$Tmax <- pick(c(-1L, -1000L, NA)); s },
  T_negative = function(s, fam) {
    if (length(s$T) < 1L) return(NULL)
    s$T[pick(seq_along(s$T))] <- pick(c(-1L, -50L, NA)); s
  },
  T_over_Tmax = function(s, fam) {
    if (length(s$T) < 1L || is.na(s$Tmax) || s$Tmax > 1000L) return(NULL)
    s$T[pick(seq_along(s$T))] <- s$Tmax + pick(1:3)
    s$N <- sum(s$T); s
  },
  N_short = function(s, fam) {
    rows <- sum(s$T)
    if (anyNA(s$T) || rows < 1L) return(NULL)
    s$N <- pick(c(rows - pick(seq_len(rows)), -1L, NA)); s
  },
  p = function(s, fam) {
    s$p <- pick(if (fam$dynamic) c(0L, -1L, NA) else c(-1L, -3L, NA)); s
  },
  ## Tmax * p just past int32, with a small p or with a long psi
  overflow = function(s, fam) {
    if (runif(1) < 0.7) {
      s$p <- pick(2:3); s$Tmax <- int_max %/% s$p + pick(1:1000)
    } else {
      s$p <- 65537L; s$Tmax <- 32769L; s$n <- 0L; s$T <- integer(0)
      s$N <- pick(0:1)
    }
    s
  },
  maxit = function(s, fam) {
    if (!fam$maxit) return(NULL)
    s$maxit <- pick(c(0L, -1L, NA)); s
  })

## What the entry points must accept, written out from the requirements
## (the oracle the routines' own checks are held to).
fuzz_valid <- function(s, fam) {
  sizes <- c(s$n, s$Tmax, s$p, s$N)
  if (anyNA(sizes) || anyNA(s$T)) return(FALSE)
  s$n >= 0L && s$Tmax >= 0L && s$p >= as.integer(fam$dynamic) &&
    as.double(s$Tmax) * s$p <= int_max &&
    all(s$T >= 0L & s$T <= s$Tmax) && sum(as.double(s$T)) <= s$N &&
    (!fam$maxit || (!is.na(s$maxit) && s$maxit >= 1L))
}

## Case i: the routine, its scalars, its arguments and what it must do.
fuzz_case <- function(i, seed = fuzz_seed()) {
  set.seed(seed + i)
  name <- names(fuzz_routines)[(i - 1L) %% length(fuzz_routines) + 1L]
  fam <- fuzz_families[[fuzz_routines[[name]]]]
  s <- fuzz_scalars(fam)
  if (runif(1) < 0.35) {
    for (b in sample(names(fuzz_breakers), pick(c(1L, 1L, 1L, 2L)))) {
      broken <- fuzz_breakers[[b]](s, fam)
      if (!is.null(broken)) s <- broken
    }
  }
  list(name = name, s = s, valid = fuzz_valid(s, fam),
       args = fuzz_arrays(s, fam))
}

## NULL when the call completes, else the error message.
fuzz_run <- function(case, bounds) {
  op <- options(CBoundsCheck = bounds)
  on.exit(options(op))
  sym <- getNativeSymbolInfo(case$name, "brevanto")
  tryCatch({
    do.call(.C, c(list(sym), case$args, NAOK = TRUE))
    NULL
  }, error = conditionMessage)
}

fuzz_describe <- function(i, case, msg) {
  s <- case$s
  sprintf("case %d %s (%s): n=%s T=(%s) Tmax=%s N=%s p=%s nseq=%s nsim=%s maxit=%s: %s",
          i, case$name, if (case$valid) "valid" else "broken", s$n,
          paste(s$T, collapse = ","), s$Tmax, s$N, s$p, s$nseq, s$nsim,
          s$maxit, if (is.null(msg)) "completed" else msg)
}

test_that("the fuzz table covers every registered .C routine", {
  reg <- getDLLRegisteredRoutines("brevanto")$.C
  expect_setequal(names(fuzz_routines), names(reg))
  nargs <- vapply(reg, function(r) r$numParameters, 1L)[names(fuzz_routines)]
  width <- vapply(fuzz_routines,
                  function(f) length(fuzz_families[[f]]$args), 1L)
  expect_equal(unname(width), unname(nargs))
})

## Runs cases 1 .. n_cases; returns the cases that broke the rule,
## described, and how many valid and broken cases ran.
fuzz_loop <- function(n_cases, seed) {
  old_seed <- if (exists(".Random.seed", globalenv()))
    get(".Random.seed", globalenv())
  sink(nullfile())   # the solver's console line, at some cases
  on.exit({
    sink()
    if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv())
  })
  bad <- character(0)
  tally <- c(valid = 0L, broken = 0L)
  for (i in seq_len(n_cases)) {
    case <- fuzz_case(i, seed)
    msg <- fuzz_run(case, bounds = i %% 2L == 1L)
    own <- !is.null(msg) && startsWith(msg, paste0(case$name, ":"))
    unbuilt <- own && grepl("not built yet", msg, fixed = TRUE)
    kind <- if (case$valid) "valid" else "broken"
    tally[kind] <- tally[kind] + 1L
    if (!(if (case$valid) is.null(msg) || unbuilt else own))
      bad <- c(bad, fuzz_describe(i, case, msg))
  }
  list(bad = bad, tally = tally)
}

test_that("fuzzed calls complete when valid and are refused when broken", {
  n_cases <- fuzz_count()
  seed <- fuzz_seed()
  res <- fuzz_loop(n_cases, seed)
  expect(length(res$bad) == 0L,
         paste(c(sprintf("%d of %d cases (seed %d) broke the rule:",
                         length(res$bad), n_cases, seed), head(res$bad, 20)),
               collapse = "\n"))
  ## both kinds are exercised in earnest
  expect_gt(min(res$tally), n_cases / 5)
})
