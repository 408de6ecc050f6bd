## The published native interface (see abi.R): wrappers of the dynamic
## modified-profile-likelihood routines, exact and simulated, and the
## candidate sequences of the exact ones.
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

## All 2^T binary response sequences of length T, stacked block after
## block: block j (j = 0, .., 2^T - 1) is the binary expansion of j, most
## significant digit first, so the blocks run in lexicographic order from
## all zeros to all ones.  This is the candidate layout of the exact
## dynamic likelihoods, with nseq = 2^T.
binary_sequences <- function(T) {
    if (!is.numeric(T) || length(T) != 1L || !is.finite(T) || T < 0 ||
        T != round(T))
        stop("'T' must be one non-negative whole number", call. = FALSE)
    ## 2^20 sequences of 20 doubles take 168 MB; each period more doubles it
    if (T > 20)
        stop(gettextf("2^%d sequences of length %d are too many: they would take %s; at most T = 20 (168 MB)",
                      T, T, format_bytes(2^T * T * 8)), call. = FALSE)
    T <- as.integer(T)
    j <- seq_len(2^T) - 1
    ## digit t of sequence j (t = 0 first) is bit T - 1 - t of j; the
    ## matrix has one sequence per column, which is the stacked layout
    w <- 2^rev(seq_len(T) - 1)
    digits <- outer(w, j, function(w, j) (j %/% w) %% 2)
    as.double(digits)
}

format_bytes <- function(b) {
    units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
    k <- min(length(units) - 1L, max(0L, floor(log(b, 1000))))
    sprintf("%.3g %s", b / 1000^k, units[k + 1L])
}
