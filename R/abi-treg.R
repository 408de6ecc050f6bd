## The published native interface (see abi.R): wrappers of the
## truncated-regression entry points.  All three take the same 13
## arguments; `X` is an N x p matrix (p may be 0), `y` the N stacked
## responses, `T` the unit sizes, `sigma` the scale.

treg_call <- function(routine, alpha_start, sigma, psi, X, y, T, tol, maxit,
                      out) {
    a <- panel_args(X, y, T, length(psi))
    .C(routine,
       alpha_start = check_len(alpha_start, a$n, "alpha_start"),
       sigma = check_len(sigma, 1L, "sigma"), psi = as.double(psi),
       X = a$X, p = length(psi), y = a$y, N = a$N, T = a$T, n = a$n,
       Tmax = a$Tmax, tol = check_len(tol, 1L, "tol"),
       maxit = as.integer(check_len(maxit, 1L, "maxit")), out = out,
       NAOK = TRUE)$out
}

## Per-unit estimates alpha_i(psi).
alpha_null_treg <- function(alpha_start, sigma, psi, X, y, T, tol = 1e-8,
                            maxit = 100L)
    treg_call(C_alpha_null_treg, alpha_start, sigma, psi, X, y, T, tol,
              maxit, double(length(T)))

## `value` minus the profile log-likelihood (summed over units).
trunc_reg_PL <- function(alpha_start, sigma, psi, X, y, T, tol = 1e-8,
                         maxit = 100L, value = 0)
    treg_call(C_trunc_reg_PL, alpha_start, sigma, psi, X, y, T, tol, maxit,
              check_len(value, 1L, "value"))

## `value` minus the modified profile log-likelihood (summed over units).
trunc_reg_MPL <- function(alpha_start, sigma, psi, X, y, T, tol = 1e-8,
                          maxit = 100L, value = 0)
    treg_call(C_trunc_reg_MPL, alpha_start, sigma, psi, X, y, T, tol, maxit,
              check_len(value, 1L, "value"))
