## Conditional estimators of the fixed-effects logit.
##
## CML (static logit): each unit's total s_i = sum_t y_it is sufficient for
## its effect, and the likelihood of the responses given the totals is free
## of the effects.
##
## PCML (dynamic logit): the pseudo-conditional estimator.  The dynamic
## logit's normaliser is linearised in the lag coefficient gamma around
## gamma = 0, at the static logit fitted in a first step (coefficients by
## CML, each unit's effect by ML given them, fitted probabilities q_it).
## The approximating model is quadratic exponential,
##     p(y_i) ~ exp(sum_t y_it x_it'beta
##                  + gamma (sum_t y_i,t-1 y_it - sum_t q_i,t+1 y_it)),
## whose totals are again sufficient for the effects; its conditional
## likelihood is maximised over (beta, gamma).  The standard errors are
## those of the two-step estimator, which carry the first step's
## variability through q.
##
## Both criteria are exponential families in the coefficients, so the
## conditional log-likelihood is concave and Newton's method with a line
## search finds its maximum; the native routine cml_cond returns the value,
## the exact gradient and the exact Hessian (see src/cml/cond.cpp).

## Newton steps with backtracking on the conditional log-likelihood.
## Converged when half the Newton decrement g' (-H)^-1 g, the predicted
## gain to the maximum in log-likelihood units, falls below reltol^2: this
## does not depend on the scale of the covariates or the size of the panel.
cond_newton <- function(eval, theta, control, what) {
    tol <- control$reltol^2
    ev <- eval(theta)
    if (!is.finite(ev$loglik))
        fit_error("the %s log-likelihood is not finite at the starting values",
                  what)
    converged <- FALSE
    iter <- 0L
    while (TRUE) {
        R <- if (all(is.finite(ev$hessian)))
                 tryCatch(chol(-ev$hessian), error = function(e) NULL)
        if (is.null(R))
            fit_error("the %s information is singular at the current estimate: the covariates are not identified from the units that vary",
                      what)
        step <- backsolve(R, backsolve(R, ev$gradient, transpose = TRUE))
        dec <- sum(ev$gradient * step)
        if (dec / 2 <= tol) {
            converged <- TRUE
            break
        }
        if (iter >= control$maxit)
            break
        iter <- iter + 1L
        t <- 1
        repeat {
            cand <- eval(theta + t * step)
            if (is.finite(cand$loglik) &&
                cand$loglik >= ev$loglik + 1e-4 * t * dec)
                break
            t <- t / 2
            if (t < 1e-10) {
                cand <- NULL
                break
            }
        }
        if (is.null(cand)) {
            ## no step gains: at the maximum to rounding when the decrement
            ## is at the level of the log-likelihood's own rounding
            converged <- dec / 2 <= max(tol, 1e-8 * max(1, abs(ev$loglik)) *
                                        .Machine$double.eps^0.5)
            break
        }
        theta <- theta + t * step
        ev <- cand
        if (control$trace > 0L)
            message(sprintf("%s: iteration %d, log-likelihood %.10g, step %g",
                            what, iter, ev$loglik, t))
    }
    if (!converged)
        fit_warning("the %s search did not converge in %d Newton steps; raise 'maxit' in fepanel_control()",
                    what, iter)
    list(par = theta, eval = ev, iterations = iter, converged = converged,
         R = R)
}

cond_eval <- function(A, y, T, y0, pair, nthreads)
    function(theta, scores = FALSE)
        .Call(C_cml_cond, A, y, T, y0, as.double(theta), as.integer(pair),
              as.integer(nthreads), scores)

## -(Hessian)^-1 from its Cholesky factor.
cond_vcov <- function(R, names) {
    V <- chol2inv(R)
    dimnames(V) <- list(names, names)
    V
}

nthreads_arg <- function(nthreads) {
    if (!is.numeric(nthreads) || length(nthreads) != 1L || is.na(nthreads) ||
        nthreads < 1 || nthreads != round(nthreads))
        input_error("nthreads", "'nthreads' must be one whole number >= 1")
    as.integer(min(nthreads, .Machine$integer.max))
}

## The conditional logit on the stacked panel pd (static, from panel_rows()).
## The units left in pd have 0 < s_i < T_i; the covariates are taken within
## units, which leaves the conditional likelihood unchanged and keeps the
## exponents small.
cml_fit <- function(pd, control, nthreads = 1L) {
    nthreads <- nthreads_arg(nthreads)
    X <- within_units(pd$X, pd$T, pd$Xbar)
    cn <- colnames(pd$X)
    eval <- cond_eval(X, pd$y, pd$T, NULL, 0L, nthreads)
    fit <- cond_newton(eval, rep(0, ncol(X)), control, "conditional")
    list(coefficients = stats::setNames(fit$par, cn),
         vcov = cond_vcov(fit$R, cn), loglik = fit$eval$loglik,
         iterations = fit$iterations, converged = fit$converged,
         n_units = length(pd$T))
}

## v[r + 1] within each unit, 0 in its last row (v a vector or matrix).
lead_in_unit <- function(v, T) {
    last <- cumsum(T)
    v <- as.matrix(v)
    out <- rbind(v[-1L, , drop = FALSE], 0)
    out[last, ] <- 0
    out
}

## The pseudo-conditional estimator on the stacked dynamic panel pd: the
## lag column last in pd$X, pd$y0 the initial responses.
pcml_fit <- function(pd, control, nthreads = 1L) {
    nthreads <- nthreads_arg(nthreads)
    if (!is.null(pd$restart)) {
        unit <- rep.int(seq_along(pd$T), pd$T)
        if (any(tabulate(unit[pd$restart == 1], length(pd$T)) > 1L))
            input_error("data", "method = \"PCML\" needs one spell per unit: the lag chain of some units restarts")
    }
    K <- ncol(pd$X)
    k <- K - 1L
    cn <- colnames(pd$X)
    if (k < 1L)
        input_error("formula", "method = \"PCML\" needs at least one covariate beside the lagged response: the first step fits the static logit on them")
    y <- pd$y
    T <- pd$T
    X <- within_units(pd$X[, seq_len(k), drop = FALSE], T,
                      pd$Xbar[, seq_len(k), drop = FALSE])
    ## first step: the static logit by CML, the effects by ML given it
    eval1 <- cond_eval(X, y, T, NULL, 0L, nthreads)
    first <- cond_newton(eval1, rep(0, k), control, "first-step conditional")
    b1 <- first$par
    st <- .Call(C_cml_alpha, X, y, T, b1, control$alpha_tol,
                control$alpha_maxit, nthreads)
    ## the pseudo-conditional likelihood: the gamma statistic adds
    ## c_t = -q_(t+1) to each y_t and the pair y_(t-1) y_t
    cq <- -lead_in_unit(st$q, T)
    A <- cbind(X, cq)
    y0 <- as.double(pd$y0)
    eval2 <- cond_eval(A, y, T, y0, K, nthreads)
    second <- cond_newton(eval2, rep(0, K), control, "pseudo-conditional")
    theta <- second$par
    vc <- pcml_vcov(theta, X, cq, st$dq, y, T, y0, first, eval1, nthreads)
    dimnames(vc) <- list(cn, cn)
    list(coefficients = stats::setNames(theta, cn), vcov = vc,
         loglik = second$eval$loglik,
         iterations = c(first = first$iterations, second = second$iterations),
         converged = first$converged && second$converged,
         n_units = length(T), first_step = stats::setNames(b1, cn[seq_len(k)]))
}

## Two-step variance.  With s1_i the first step's unit scores at b1, s2_i
## the second's at theta, H1, H2 their Hessians and A21 = sum_i ds2_i/db1,
##     V = H2^-1 sum_i r_i r_i' H2^-1,   r_i = s2_i - A21 H1^-1 s1_i.
## b1 moves s2 through c_t = -q_(t+1): with v = sum_t y_t dc_t/db1 added to
## the statistic at a zero coefficient, one pass gives
##     A21 = e_gamma (v(y) - E v)' - gamma Cov(u, v).
pcml_vcov <- function(theta, X, cq, dq, y, T, y0, first, eval1, nthreads) {
    K <- length(theta)
    k <- ncol(X)
    ext <- K + seq_len(k)
    Aext <- cbind(X, cq, -lead_in_unit(dq, T))
    ev <- .Call(C_cml_cond, Aext, y, T, y0, c(theta, rep(0, k)), K,
                as.integer(nthreads), TRUE)
    H2 <- ev$hessian[seq_len(K), seq_len(K), drop = FALSE]
    A21 <- theta[K] * ev$hessian[seq_len(K), ext, drop = FALSE]
    A21[K, ] <- A21[K, ] + colSums(ev$scores[, ext, drop = FALSE])
    s1 <- eval1(first$par, scores = TRUE)$scores
    H1inv <- -chol2inv(first$R)
    r <- ev$scores[, seq_len(K), drop = FALSE] - s1 %*% H1inv %*% t(A21)
    H2inv <- tryCatch(solve(H2), error = function(e) NULL)
    if (is.null(H2inv)) {
        fit_warning("the pseudo-conditional information is singular at the estimate; no standard errors")
        return(matrix(NA_real_, K, K))
    }
    V <- H2inv %*% crossprod(r) %*% H2inv
    (V + t(V)) / 2
}

## The static MPL keeps a bias of order 1/T that is large at T = 2; warn
## when most units have two periods.
warn_two_periods <- function(T, model) {
    if (mean(T == 2L) <= 0.5)
        return(invisible(FALSE))
    alt <- if (model == "logit")
               "method = \"CML\" (conditional logit) is consistent at any T"
           else "consider a bias correction by bootstrap"
    fit_warning("%.0f%% of the units have two periods, where the modified profile likelihood of a static model remains biased; %s",
                100 * mean(T == 2L), alt)
    invisible(TRUE)
}
