## The truncated-regression core: the profile (PL) or modified profile
## (MPL) log-likelihood of a normal regression truncated from below at zero,
## at theta = c(psi, log sigma), from a panel checked once by core_panel().
##
## Both criteria are full log-likelihoods, to be maximised, with the
## constant -log(2 pi) / 2 of every observation included:
##   PL  = sum_i L_i(psi, sigma, alpha_i(psi, sigma))
##   MPL = sum_i [L_i + log sigma + 0.5 log K_i]
## (K_i / sigma^2 the alpha-information at the root).  The gradient and
## the Hessian are exact through alpha_i(theta); hessian = "difference"
## gives the MPL's by central differences of the exact gradient instead.  warm is as for core_eval().
## The offset enters every
## linear predictor; weights weight the PL and are refused by the MPL.
## status per unit: 0 converged, 1 iteration limit, 2 no finite root.
core_treg_eval <- function(cp, theta, criterion = c("PL", "MPL"), deriv = 1L,
                           scores = FALSE, dalpha = FALSE, nthreads = 1L,
                           tol = 1e-10, maxit = 100L, warm = NULL,
                           hessian = c("exact", "difference")) {
    err <- function(arg, fmt, ...)
        input_error(arg, fmt, ..., .fn = "core_treg_eval")
    if (!inherits(cp, "core_panel"))
        err("cp", "'cp' must come from core_panel()")
    criterion <- check_choice(criterion, core_criteria, "criterion")
    q <- ncol(cp$X) + 1L
    if (!is.numeric(theta) || length(theta) != q || any(!is.finite(theta)))
        err("theta", "'theta' must hold %d finite values: one per column of 'X', then log sigma", q)
    if (any(cp$y <= 0))
        err("cp", "a regression truncated at zero needs positive responses")
    s <- core_settings(deriv, scores, dalpha, nthreads, tol, maxit, err)
    deriv <- s$deriv
    nthreads <- s$nthreads
    maxit <- s$maxit
    if (criterion == "MPL" && !is.null(cp$weights))
        err("weights", "the modified profile likelihood takes no observation weights; use criterion = \"PL\"")
    keep <- !is.null(warm)
    warm <- core_warm(warm, q, length(cp$T), err)
    hessian <- check_choice(hessian, c("exact", "difference"), "hessian")
    opts <- c(match(criterion, core_criteria) - 1L, deriv, scores,
              dalpha || keep, nthreads, maxit, hessian == "difference")
    r <- .Call(C_core_treg_eval, cp, as.double(theta), as.integer(opts),
               as.double(tol), warm)
    if (keep)
        r$warm <- core_warm_state(theta, r)
    if (deriv < 1L) r$gradient <- NULL
    if (deriv < 2L) r$hessian <- NULL
    if (!scores) r$scores <- NULL
    if (!dalpha) r$dalpha <- NULL
    r
}
