## Internal wrappers of the native entry points.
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
