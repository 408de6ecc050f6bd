## The published native interface: R wrappers of the .C entry points
## declared in inst/include/brevanto.h (sources in src/abi/).  Their results
## are kept bit for bit; no fit calls them: every fit goes through the core
## evaluators (core_panel(), core_eval()) and the conditional code.
##
## One wrapper per .C routine: it coerces every argument to the storage
## mode the routine reads, checks lengths against what the routine
## assumes (it sees bare pointers), allocates the output and returns it.
## NAOK = TRUE throughout: non-finite values are data here, and flow into
## the results as the routines define.

## Stacked-panel arguments shared by the wrappers.  `X` is an N x k matrix
## (k may be 0), `y` has N elements, `T` gives the rows of each unit.
panel_args <- function(X, y, T, k) {
    X <- as.matrix(X)
    storage.mode(X) <- "double"
    N <- nrow(X)
    if (ncol(X) != k)
        stop(gettextf("'X' has %d columns; %d expected", ncol(X), k),
             call. = FALSE)
    if (length(y) != N)
        stop(gettextf("'y' has %d elements but 'X' has %d rows",
                      length(y), N), call. = FALSE)
    ## as.integer() would truncate 2.5 to 2 and read a different panel
    if (!is.numeric(T) || anyNA(T) || any(T < 0) || any(T != round(T)) ||
        any(T > .Machine$integer.max))
        stop("'T' must hold non-negative whole unit sizes", call. = FALSE)
    T <- as.integer(T)
    if (sum(as.double(T)) > N)
        stop(gettextf("'T' sums to %.0f rows, more than the %d rows of 'X'",
                      sum(as.double(T)), N), call. = FALSE)
    list(X = X, y = as.double(y), N = as.integer(N), T = T,
         n = length(T), Tmax = if (length(T)) max(T) else 0L)
}

## One whole number (a count read as int), or stop naming it.
check_count <- function(x, what, lo = 0) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) ||
        x < lo || abs(x) > .Machine$integer.max)
        stop(gettextf("'%s' must be one whole number >= %d", what, lo),
             call. = FALSE)
    as.integer(x)
}

check_len <- function(x, len, what) {
    if (length(x) != len)
        stop(gettextf("'%s' has %d elements; %d expected", what,
                      length(x), len), call. = FALSE)
    as.double(x)
}

## Per-unit estimates alpha_i(psi) of a binary panel (all columns of X).
binary_alpha <- function(routine, alpha_start, psi, X, y, T, tol, maxit) {
    a <- panel_args(X, y, T, length(psi))
    .C(routine,
       alpha_start = check_len(alpha_start, a$n, "alpha_start"),
       psi = as.double(psi), X = a$X, p = length(psi), y = a$y, N = a$N,
       T = a$T, n = a$n, Tmax = a$Tmax, tol = check_len(tol, 1L, "tol"),
       maxit = as.integer(check_len(maxit, 1L, "maxit")),
       alpha_out = double(a$n),
       NAOK = TRUE)$alpha_out
}

dyn_logit_alpha <- function(alpha_start, psi, X, y, T, tol = 1e-8,
                            maxit = 100L)
    binary_alpha(C_dyn_logit_alpha, alpha_start, psi, X, y, T, tol, maxit)

dyn_probit_alpha <- function(alpha_start, psi, X, y, T, tol = 1e-8,
                             maxit = 100L)
    binary_alpha(C_dyn_probit_alpha, alpha_start, psi, X, y, T, tol, maxit)

## Internal wrappers of the modified profile log-likelihood of static
## binary panels.  Each returns the criterion summed over the units at one
## trial psi; the columns of X are the covariates, one per element of psi.

stat_logit_MPL <- function(psi, X, y, T) {
    a <- panel_args(X, y, T, length(psi))
    .C(C_stat_logit_MPL, psi = as.double(psi), p = length(psi), X = a$X,
       N = a$N, y = a$y, T = a$T, n = a$n, Tmax = a$Tmax, value = 0,
       NAOK = TRUE)$value
}

## psi_hat and alpha_hat: the maximum-likelihood estimates, under which the
## expected product of the alpha-scores is taken.
stat_probit_MPL <- function(psi, X, y, T, psi_hat, alpha_hat) {
    a <- panel_args(X, y, T, length(psi))
    .C(C_stat_probit_MPL, psi = as.double(psi), p = length(psi), X = a$X,
       N = a$N, y = a$y, T = a$T, n = a$n, Tmax = a$Tmax,
       psi_hat = check_len(psi_hat, length(psi), "psi_hat"),
       alpha_hat = check_len(alpha_hat, a$n, "alpha_hat"), value = 0,
       NAOK = TRUE)$value
}

## Internal wrappers of the profile log-likelihood entry points.

## Profile log-likelihood of a binary panel at psi (all columns of X), its
## gradient in psi and the per-unit roots alpha_i(psi).
binary_PL <- function(routine, alpha_start, psi, X, y, T, tol, maxit) {
    a <- panel_args(X, y, T, length(psi))
    r <- .C(routine,
            alpha_start = check_len(alpha_start, a$n, "alpha_start"),
            psi = as.double(psi), X = a$X, p = length(psi), y = a$y,
            N = a$N, T = a$T, n = a$n, Tmax = a$Tmax,
            tol = check_len(tol, 1L, "tol"),
            maxit = as.integer(check_len(maxit, 1L, "maxit")),
            alpha_out = double(a$n),
            value = double(1), gradient = double(length(psi)), NAOK = TRUE)
    list(value = r$value, gradient = r$gradient, alpha = r$alpha_out)
}

logit_PL <- function(alpha_start, psi, X, y, T, tol = 1e-8, maxit = 100L)
    binary_PL(C_logit_PL, alpha_start, psi, X, y, T, tol, maxit)

probit_PL <- function(alpha_start, psi, X, y, T, tol = 1e-8, maxit = 100L)
    binary_PL(C_probit_PL, alpha_start, psi, X, y, T, tol, maxit)
