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
