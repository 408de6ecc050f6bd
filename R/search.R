## The search over theta and the criteria of a fit.
##
## Every criterion is evaluated by the native core (core_eval), which gives
## the value, its exact gradient and, on request, a Hessian, per-unit
## scores and the unit effects.  The search is Newton's method with a
## backtracking line search; it stops on the Newton decrement
## lambda^2 = g' (-H)^-1 g, twice the gain a Newton step predicts.  The
## decrement is invariant to any linear reparametrisation of theta, so the
## stopping rule does not depend on the units in which covariates or the
## response are measured.

## The number of threads: half the cores, as fixest does, and at most 2
## where R CMD check limits the cores.
default_threads <- function() {
    n <- parallel::detectCores(logical = FALSE)
    if (is.na(n) || n < 1L)
        n <- 1L
    n <- max(1L, n %/% 2L)
    if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) ||
        nzchar(Sys.getenv("OMP_THREAD_LIMIT")))
        n <- min(n, 2L, suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "2"))),
                 na.rm = TRUE)
    as.integer(n)
}

## The threads a panel is worth: one per 5,000 observations at the most.
## A thread's share of a small panel is less work than starting and
## joining it, and on a busy machine every thread waits for the slowest.
## The results do not depend on the count.
panel_threads <- function(nthreads, cp) {
    N <- if (is.list(cp) && !is.null(cp$y)) length(cp$y) else Inf
    as.integer(max(1, min(nthreads, N %/% 5000)))
}

## Maximise a criterion by Newton's method.
##
## evaluate(theta, deriv)  list(value, gradient[, hessian]) at theta: deriv
##                         = 1 asks for value and gradient, 2 for the
##                         Hessian too
## step_hessian(theta, r)  the Hessian that the Newton steps use at theta,
##                         given r = evaluate(theta, 1); NULL means r$hessian
##                         from evaluate(theta, 2); "bfgs" means H0 updated
##                         along the steps
## Returns par, value, gradient, the number of iterations and evaluations,
## whether the decrement fell below tol, and the last decrement.
newton_search <- function(evaluate, theta0, control, step_hessian = NULL,
                          H0 = NULL, what = "maximum likelihood") {
    tol <- control$tol
    bfgs <- identical(step_hessian, "bfgs")
    deriv <- if (is.null(step_hessian) || bfgs) 2L - bfgs else 1L
    neval <- 0L
    ev <- function(th) {
        neval <<- neval + 1L
        evaluate(th, deriv)
    }
    ## "bfgs": the Hessian H0 (that of a nearby criterion) updated by the
    ## BFGS formula from the change of the exact gradient along each step,
    ## on B = -H, skipped where the curvature along the step is not
    ## positive; one gradient evaluation per iteration
    hess_of <- function(th, r, prev = NULL) {
        if (is.null(step_hessian))
            return(r$hessian)
        if (!bfgs)
            return(step_hessian(th, r))
        if (is.null(prev))
            return(H0)
        s <- th - prev$theta
        yv <- prev$gradient - r$gradient
        B <- -prev$H
        Bs <- drop(B %*% s)
        sy <- sum(s * yv)
        sBs <- sum(s * Bs)
        if (!(is.finite(sy) && sy > 1e-12 * sqrt(sum(s^2) * sum(yv^2)) && sBs > 0))
            return(prev$H)
        -(B - tcrossprod(Bs) / sBs + tcrossprod(yv) / sy)
    }
    theta <- theta0
    r <- ev(theta)
    if (!is.finite(r$value))
        return(list(par = theta, value = r$value, gradient = r$gradient,
                    iterations = 0L, evaluations = neval, converged = FALSE,
                    decrement = NA_real_, reason = "not finite at the start"))
    H <- hess_of(theta, r)
    iter <- 0L
    converged <- FALSE
    lam2 <- NA_real_
    reason <- "iteration limit"
    polished <- FALSE
    repeat {
        d <- newton_direction(r$gradient, H)
        lam2 <- sum(r$gradient * d)
        if (isTRUE(control$trace > 0L))
            message(sprintf("%s, iteration %d: criterion %.10g, decrement %.3g",
                            what, iter, r$value, lam2))
        if (is.finite(lam2) && lam2 <= tol) {
            converged <- TRUE
            reason <- "converged"
            ## one more step: where the convergence is quadratic it takes
            ## the decrement from tol to about tol^2 for one evaluation
            if (polished || iter >= control$maxit)
                break
            polished <- TRUE
        }
        if (iter >= control$maxit)
            break
        iter <- iter + 1L
        ## Armijo backtracking: a step must gain at least a small part of
        ## what its slope promises; non-finite trial values are halved
        ## away.  A gain below the rounding of the criterion cannot be
        ## tested: there the quadratic model is trusted and the step taken.
        flat <- is.finite(lam2) &&
            lam2 <= 64 * .Machine$double.eps * max(1, abs(r$value))
        t <- 1
        accepted <- FALSE
        for (h in 0:60) {
            cand <- theta + t * d
            if (!all(is.finite(cand))) {
                t <- t / 2
                next
            }
            rc <- ev(cand)
            if (is.finite(rc$value) &&
                (flat || rc$value >= r$value + 1e-4 * t * lam2)) {
                accepted <- TRUE
                break
            }
            t <- t / 2
        }
        if (!accepted) {
            ## no gain is possible along the Newton direction: the
            ## estimate is as good as the criterion's accuracy allows when
            ## the decrement is already tiny against the value
            if (converged || (is.finite(lam2) && lam2 <= 1e-8 * max(1, abs(r$value)))) {
                converged <- TRUE
                reason <- "converged (no further gain)"
            } else reason <- "line search failed"
            break
        }
        prev <- list(theta = theta, gradient = r$gradient, H = H)
        theta <- cand
        r <- rc
        H <- hess_of(theta, r, prev)
        if (polished) {
            lam2 <- sum(r$gradient * newton_direction(r$gradient, H))
            break
        }
    }
    list(par = theta, value = r$value, gradient = r$gradient, hessian = H,
         iterations = iter, evaluations = neval, converged = converged,
         decrement = lam2, reason = reason)
}

## The ascent direction (-H)^-1 g, H scaled to unit diagonal first so that
## the test for definiteness does not depend on the units of theta.  Where
## -H is not positive definite, a multiple of the (scaled) identity is
## added until it is (Levenberg-Marquardt): the step then shortens and
## turns towards the gradient.
newton_direction <- function(g, H) {
    k <- length(g)
    s <- sqrt(abs(diag(H)))
    s[!is.finite(s) | s == 0] <- 1
    A <- -H / outer(s, s)
    gs <- g / s
    if (!all(is.finite(A)))
        return(gs / s)
    tau <- 0
    for (m in 0:40) {
        R <- tryCatch(chol(A + diag(tau, k)), error = function(e) NULL)
        if (!is.null(R))
            return(backsolve(R, forwardsolve(t(R), gs)) / s)
        tau <- if (tau == 0) 1e-6 else 10 * tau
    }
    gs / s
}

## minus H must be positive definite for a variance; its Cholesky factor
## tests that (the diagonal of an inverse can be positive for an indefinite
## matrix).  NULL when it is not.
inverse_information <- function(H) {
    if (!all(is.finite(H)))
        return(NULL)
    s <- sqrt(abs(diag(H)))
    if (any(s == 0))
        return(NULL)
    R <- tryCatch(chol(-H / outer(s, s)), error = function(e) NULL)
    if (is.null(R))
        return(NULL)
    chol2inv(R) / outer(s, s)
}

## ---- the criteria of a fit ------------------------------------------------

## The core's name of the adjustment of a fit's modified criterion.
core_adjust <- function(model, dynamic, adjust)
    if (model != "truncreg" && dynamic) adjust else "none"

## Everything the criteria of one fit need, built once: the prepared panel,
## and closures that evaluate the profile (pl) and the modified (mpl)
## criterion at theta.  mpl needs the ML estimate (theta_hat, alpha_hat)
## and, for the simulated adjustment, the sequences drawn under it.
fit_problem <- function(pd, model, dynamic, adjust, nsim, seed, control) {
    cp <- core_panel(pd$X, pd$y, pd$T, offset = pd$offset,
                     restart = if (dynamic) pd$restart,
                     weights = pd$weights)
    p <- ncol(pd$X)
    cnames <- colnames(pd$X)
    adj <- core_adjust(model, dynamic, adjust)
    ## every evaluation starts the unit solves from the effects of the last
    ## one (the PL and the MPL share them); what the modified criterion
    ## reads of the estimate (core_weights) is computed once per estimate
    last <- TRUE
    weights <- NULL
    run <- function(theta, criterion, deriv, hat = NULL, scores = FALSE,
                    dalpha = FALSE) {
        sims <- hat$sims
        if (criterion == "MPL" && (adj %in% c("markov", "exact") ||
                                   (adj == "none" && model == "probit"))) {
            if (!identical(weights$theta_hat, hat$theta) ||
                !identical(weights$alpha_hat, hat$alpha))
                weights <<- list(theta_hat = hat$theta, alpha_hat = hat$alpha,
                                 sims = core_weights(cp, model, adj, hat$theta, hat$alpha))
            sims <- weights$sims
        }
        r <- core_eval(cp, theta, model, criterion,
                       adjust = if (criterion == "PL") "none" else adj,
                       deriv = deriv, scores = scores, dalpha = dalpha,
                       theta_hat = hat$theta, alpha_hat = hat$alpha,
                       sims = sims, nthreads = panel_threads(control$nthreads, cp),
                       tol = control$alpha_tol, maxit = control$alpha_maxit,
                       warm = last)
        if (!is.null(r$warm)) {
            last <<- r$warm
            r$warm <- NULL
        }
        r
    }
    ## the ML estimate the modified criterion is built on, with its
    ## simulated sequences
    estimate <- function(theta, alpha) {
        sims <- if (identical(adj, "simulate"))
                    core_sims(cp, model, theta, alpha, nsim, seed)
        list(theta = theta, alpha = alpha, sims = sims)
    }
    truncreg <- model == "truncreg"
    start <- function() {
        if (!truncreg)
            return(double(p))
        ## within least squares, ignoring the truncation
        y <- pd$y - (if (is.null(pd$offset)) 0 else pd$offset)
        W <- within_units(cbind(pd$X, y), pd$T)
        wy <- W[, p + 1L]
        W <- W[, seq_len(p), drop = FALSE]
        b <- qr.coef(qr(W), wy)
        b[is.na(b)] <- 0
        s2 <- sum((wy - W %*% b)^2) / max(1, length(y) - length(pd$T) - p)
        c(b, log(sqrt(max(s2, 1e-8))))
    }
    c(list(core = cp, run = run, estimate = estimate, start = start,
           ids = pd$ids), theta_maps(cnames, truncreg))
}

## The maps between theta, on which the criteria are searched (for the
## truncated regression psi and log sigma), and the reported coefficients,
## with the Jacobian of the second in the first.
theta_maps <- function(cnames, truncreg) {
    p <- length(cnames)
    list(to_coef = function(theta)
             stats::setNames(if (truncreg) c(theta[seq_len(p)], exp(theta[p + 1L]))
                             else theta,
                             c(cnames, if (truncreg) "sigma")),
         from_coef = function(coef)
             if (truncreg) c(coef[seq_len(p)], log(coef[p + 1L])) else as.double(coef),
         jacobian = function(theta)
             if (truncreg) diag(c(rep(1, p), exp(theta[p + 1L])), p + 1L)
             else diag(1, p))
}

## ML, then (for MPL) the modified criterion from the ML estimate.  The MPL
## search steps with the exact Hessian of the profile log-likelihood, which
## differs from the modified criterion's by terms of relative order 1/T, so
## the iteration converges linearly at a rate of that order; the modified
## criterion's own (exact) Hessian is taken
## once, at the estimate, for the variance and a last Newton step.
fit_estimate <- function(prob, theta0, method, control, user_start) {
    pl <- function(th, deriv) prob$run(th, "PL", deriv)
    r0 <- pl(theta0, 0L)
    if (!is.finite(r0$value)) {
        if (user_start)
            input_error("start", "the profile log-likelihood is not finite at 'start'")
        fit_error("the profile log-likelihood is not finite at the default starting values; give others in 'start'")
    }
    ml <- newton_search(pl, theta0, control, what = "maximum likelihood")
    search_report(ml, "maximum likelihood")
    at_ml <- pl(ml$par, 1L)
    hat <- prob$estimate(ml$par, at_ml$alpha)
    crit <- ml
    H <- ml$hessian
    if (method == "MPL") {
        mpl <- function(th, deriv) prob$run(th, "MPL", deriv, hat)
        crit <- newton_search(mpl, ml$par, control, step_hessian = "bfgs",
                              H0 = ml$hessian, what = "modified profile likelihood")
        H <- mpl(crit$par, 2L)$hessian
        ## one Newton step with the criterion's own Hessian, kept when it
        ## gains: the search above stepped with a quasi-Newton matrix.  The
        ## step is of the order of the search's tolerance, so the Hessian
        ## at its start serves for the variance.
        d <- newton_direction(crit$gradient, H)
        if (all(is.finite(d)) && sum(crit$gradient * d) > 0) {
            rc <- mpl(crit$par + d, 1L)
            ## a gain below the rounding of a sum over many units is no
            ## verdict: the step is kept unless the value clearly falls, so
            ## that sums of the same terms in another order (a cluster's
            ## shards) take the same decision
            if (is.finite(rc$value) &&
                rc$value >= crit$value - 1e-12 * max(1, abs(crit$value))) {
                crit$par <- crit$par + d
                crit$value <- rc$value
                crit$gradient <- rc$gradient
            }
        }
        search_report(crit, "modified profile likelihood")
    }
    theta <- crit$par
    V <- inverse_information(H)
    if (is.null(V)) {
        fit_warning("the Hessian of the %s criterion is not negative definite at the estimate; no standard errors",
                    if (method == "ML") "maximum likelihood" else "modified profile likelihood")
        V <- matrix(NA_real_, length(theta), length(theta))
    }
    J <- prob$jacobian(theta)
    vc <- J %*% V %*% t(J)
    coef <- prob$to_coef(theta)
    dimnames(vc) <- list(names(coef), names(coef))
    at <- if (method == "MPL") pl(theta, 0L) else at_ml
    list(coefficients = coef,
         coefficients_ml = if (method == "MPL") prob$to_coef(ml$par),
         vcov = vc, criterion = crit$value, criterion_ml = ml$value,
         loglik = at$value, status = at$status,
         alpha = stats::setNames(at$alpha, prob$ids),
         theta = theta, theta_ml = ml$par, alpha_ml = at_ml$alpha,
         sims = hat$sims, vcov_theta = V, core = prob$core,
         converged = ml$converged && crit$converged,
         convergence = list(ml = search_info(ml),
                            mpl = if (method == "MPL") search_info(crit)))
}

search_info <- function(s)
    list(converged = s$converged, iterations = s$iterations,
         evaluations = s$evaluations, decrement = s$decrement,
         reason = s$reason)

search_report <- function(s, what) {
    if (!s$converged)
        fit_warning("the %s search did not converge (%s after %d iterations, Newton decrement %.3g); raise 'maxit' in fepanel_control() or give other 'start' values",
                    what, s$reason, s$iterations, s$decrement)
}

## The criterion of a fit (or the other one) at theta, with what the
## methods need: exact gradient, a Hessian, per-unit scores and d alpha /
## d theta.  criterion "PL" is the profile log-likelihood, "MPL" the
## modified criterion of an MPL fit.
fit_eval <- function(fit, theta = fit$theta, deriv = 1L, scores = FALSE,
                     dalpha = FALSE,
                     criterion = if (fit$method == "ML") "PL" else "MPL") {
    if (inherits(fit$core, "brevanto_cluster_core"))
        return(cluster_fit_eval(fit, theta, deriv, scores, dalpha, criterion))
    adj <- if (criterion == "PL") "none"
           else core_adjust(fit$model, fit$dynamic, fit$adjust)
    core_eval(fit$core, theta, fit$model, criterion, adjust = adj,
              deriv = deriv, scores = scores, dalpha = dalpha,
              theta_hat = fit$theta_ml, alpha_hat = fit$alpha_ml,
              sims = fit$sims, nthreads = panel_threads(fit$control$nthreads, fit$core),
              tol = fit$control$alpha_tol, maxit = fit$control$alpha_maxit)
}

## The criterion of a fit maximised over the other coordinates with
## coordinate j of theta held at each value in `values`, walking out from
## the estimate so that each search starts next to its solution.  Returns
## the maxima (NA where a search failed).
profile_criterion <- function(fit, j, values, criterion = if (fit$method == "ML") "PL" else "MPL") {
    theta <- fit$theta
    k <- length(theta)
    out <- rep(NA_real_, length(values))
    full <- function(r, v) append(r, v, j - 1L)
    if (k == 1L) {
        for (m in seq_along(values))
            out[m] <- fit_eval(fit, values[m], 0L, criterion = criterion)$value
        return(out)
    }
    control <- fit$control
    mid <- which.min(abs(values - theta[j]))
    for (path in list(mid:length(values), rev(seq_len(mid)))) {
        r <- theta[-j]
        for (m in path) {
            v <- values[m]
            ev <- function(rr, deriv) {
                e <- fit_eval(fit, full(rr, v), deriv, criterion = criterion)
                list(value = e$value, gradient = e$gradient[-j],
                     hessian = if (deriv == 2L) e$hessian[-j, -j, drop = FALSE])
            }
            s <- tryCatch(newton_search(ev, r, control), error = function(e) NULL)
            if (is.null(s) || !is.finite(s$value))
                break
            r <- s$par
            out[m] <- s$value
        }
    }
    out
}

