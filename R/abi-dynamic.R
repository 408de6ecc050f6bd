## Internal wrappers of the dynamic modified-profile-likelihood routines.
##
## X holds the p - 1 covariates (N x (p - 1), possibly 0 columns or NULL
## when p = 1); the lagged response is built natively from y and y0 as the
## last design column, so p = length(psi).  Each wrapper returns `value`.

## Arguments shared by the exact and the recursive routines.
dyn_mpl_args <- function(psi, X, y, y0, T, psi_hat, alpha_hat) {
    p <- length(psi)
    if (p < 1L)
        stop("'psi' must hold at least the lag coefficient", call. = FALSE)
    if (is.null(X))
        X <- matrix(0, length(y), 0L)
    a <- panel_args(X, y, T, p - 1L)
    c(a, list(psi = as.double(psi), p = p,
              y0 = check_len(y0, a$n, "y0"),
              psi_hat = check_len(psi_hat, p, "psi_hat"),
              alpha_hat = check_len(alpha_hat, a$n, "alpha_hat")))
}

## S_i summed over the nseq candidate blocks of seqs; unit i reads blocks
## of its own length T_i from the start of seqs, so seqs must hold
## nseq * max(T) values.
dyn_mpl_exact <- function(routine, psi, X, y, y0, T, seqs, nseq, psi_hat,
                          alpha_hat) {
    a <- dyn_mpl_args(psi, X, y, y0, T, psi_hat, alpha_hat)
    nseq <- check_count(nseq, "nseq")
    if (length(seqs) < as.double(nseq) * a$Tmax)
        stop(gettextf("'seqs' has %d values; nseq * max(T) = %.0f needed",
                      length(seqs), as.double(nseq) * a$Tmax), call. = FALSE)
    .C(routine, psi = a$psi, p = a$p, X = a$X, N = a$N, y = a$y,
       y0 = a$y0, T = a$T, n = a$n, Tmax = a$Tmax, seqs = as.double(seqs),
       nseq = nseq, psi_hat = a$psi_hat, alpha_hat = a$alpha_hat,
       value = double(1L), NAOK = TRUE)$value
}

## S_i exactly, by the forward recursion over the response chain.
dyn_mpl_markov <- function(routine, psi, X, y, y0, T, psi_hat, alpha_hat) {
    a <- dyn_mpl_args(psi, X, y, y0, T, psi_hat, alpha_hat)
    .C(routine, psi = a$psi, p = a$p, X = a$X, N = a$N, y = a$y,
       y0 = a$y0, T = a$T, n = a$n, Tmax = a$Tmax, psi_hat = a$psi_hat,
       alpha_hat = a$alpha_hat, value = double(1L), NAOK = TRUE)$value
}

dyn_logit_MPL <- function(psi, X, y, y0, T, seqs, nseq, psi_hat, alpha_hat)
    dyn_mpl_exact(C_dyn_logit_MPL, psi, X, y, y0, T, seqs, nseq, psi_hat,
                  alpha_hat)

dyn_probit_MPL <- function(psi, X, y, y0, T, seqs, nseq, psi_hat, alpha_hat)
    dyn_mpl_exact(C_dyn_probit_MPL, psi, X, y, y0, T, seqs, nseq, psi_hat,
                  alpha_hat)

dyn_logit_MPL_markov <- function(psi, X, y, y0, T, psi_hat, alpha_hat)
    dyn_mpl_markov(C_dyn_logit_MPL_markov, psi, X, y, y0, T, psi_hat,
                   alpha_hat)

dyn_probit_MPL_markov <- function(psi, X, y, y0, T, psi_hat, alpha_hat)
    dyn_mpl_markov(C_dyn_probit_MPL_markov, psi, X, y, y0, T, psi_hat,
                   alpha_hat)
