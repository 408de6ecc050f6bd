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
