## Internal wrappers of the simulated dynamic modified-profile-likelihood
## routines.  The arguments are those of dyn_logit_MPL() with nsim, the
## number of sequences drawn per unit, in place of the candidate sequences:
## X holds the p - 1 covariates (N x (p - 1), possibly 0 columns or NULL),
## p = length(psi).  The routines draw from R's generator, nsim * sum(T)
## Bernoulli values in all; nsim < 1 draws nothing and drops the log term.
## Each wrapper returns `value`.

dyn_mpl_simu <- function(routine, psi, X, y, y0, T, nsim, psi_hat,
                         alpha_hat) {
    a <- dyn_mpl_args(psi, X, y, y0, T, psi_hat, alpha_hat)
    ## nsim < 1 is the routine's own case (no log term); a fraction is not
    if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) ||
        nsim != round(nsim) || abs(nsim) > .Machine$integer.max)
        stop("'nsim' must be one whole number", call. = FALSE)
    .C(routine, psi = a$psi, p = a$p, X = a$X, N = a$N, y = a$y,
       y0 = a$y0, T = a$T, n = a$n, Tmax = a$Tmax, nsim = as.integer(nsim),
       psi_hat = a$psi_hat, alpha_hat = a$alpha_hat, value = double(1L),
       NAOK = TRUE)$value
}

dyn_logit_MPL_simu <- function(psi, X, y, y0, T, nsim, psi_hat, alpha_hat)
    dyn_mpl_simu(C_dyn_logit_MPL_simu, psi, X, y, y0, T, nsim, psi_hat,
                 alpha_hat)

dyn_probit_MPL_simu <- function(psi, X, y, y0, T, nsim, psi_hat, alpha_hat)
    dyn_mpl_simu(C_dyn_probit_MPL_simu, psi, X, y, y0, T, nsim, psi_hat,
                 alpha_hat)
