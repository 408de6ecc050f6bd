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
    ## the accepted points, for the report of a search that runs off
    path <- matrix(NA_real_, min(control$maxit, 1e4L) + 1L, length(theta))
    path[1L, ] <- theta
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
        if (iter < nrow(path))
            path[iter + 1L, ] <- theta
        r <- rc
        H <- hess_of(theta, r, prev)
        if (polished) {
            lam2 <- sum(r$gradient * newton_direction(r$gradient, H))
            break
        }
    }
    list(par = theta, value = r$value, gradient = r$gradient, hessian = H,
         iterations = iter, evaluations = neval, converged = converged,
         decrement = lam2, reason = reason,
         path = if (!converged) path[seq_len(min(iter, nrow(path) - 1L) + 1L), , drop = FALSE])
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

## The evaluator of a panel pd in this process, for a fit of `model` by
## ML and MPL with `adjust` (and for the simulated adjustment nsim
## sequences drawn from `seed`).
fit_problem <- function(pd, model, dynamic, adjust, nsim, seed, control) {
    if (model %in% ordered_models)
        return(ordered_problem(pd, model, control))
    spec <- model_spec(model, dynamic, "MPL", if (is.na(adjust)) "markov" else adjust,
                       nsim, dynamic, FALSE, FALSE)
    spec$seed <- seed
    pd$nthreads <- panel_threads(control$nthreads, pd)
    make_evaluator(local_backend(pd, spec), spec, control,
                   list(colnames = colnames(pd$X), ids = pd$ids,
                        nobs = sum(pd$T), seed = seed, shards = 1L,
                        stats = if (model == "truncreg")
                                    list(shard_stats(NULL, pd, FALSE))))
}

## The estimate of ML (method "ML") or MPL on an evaluator.
fit_estimate <- function(prob, theta0, method, control, user_start)
    fit_profiled(prob, theta0, method, control, user_start)

## The criterion of a fit (or the other one) at theta, with what the
## methods need: exact gradient, a Hessian, per-unit scores and d alpha /
## d theta.  criterion "PL" is the profile log-likelihood, "MPL" the
## modified criterion of an MPL fit.  The fit's own panel is evaluated;
## a fit whose panel stayed on the workers of a cluster answers at its
## estimate from what came back there.
fit_eval <- function(fit, theta = fit$theta, deriv = 1L, scores = FALSE,
                     dalpha = FALSE,
                     criterion = if (fit$method == "ML") "PL" else "MPL") {
    if (fit$method %in% conditional_methods)
        check_unit_effects(fit, "this method")
    if (is.null(fit$panel)) {
        at <- fit$at[[criterion]]
        if (!identical(as.double(theta), as.double(fit$theta)) || is.null(at))
            input_error("object", "this fit was made from data that stay on the workers of a cluster (worker_data()), which keep the panel only while the fit runs: its criteria are known at the estimate alone; refit with the data in this session to evaluate them elsewhere",
                        .fn = "fepanel")
        return(list(value = at$value, gradient = if (deriv >= 1L) at$gradient,
                    hessian = if (deriv >= 2L) at$hessian,
                    scores = if (scores) at$scores, dalpha = if (dalpha) at$dalpha,
                    alpha = at$alpha, status = at$status))
    }
    cp <- fit_core(fit)
    core_eval(cp, theta, fit$model, criterion,
                   adjust = if (criterion == "PL") "none"
                            else core_adjust(fit$model, fit$dynamic, fit$adjust),
                   deriv = deriv, scores = scores, dalpha = dalpha,
                   theta_hat = fit$theta_ml, alpha_hat = fit$alpha_ml,
                   sims = fit$sims,
                   nthreads = panel_threads(fit$control$nthreads, cp),
                   tol = fit$control$alpha_tol, maxit = fit$control$alpha_maxit)
}

## The core panel of the modelled rows a fit holds.
fit_core <- function(fit) {
    pd <- fit$panel
    if (is.null(pd))
        input_error("object", "this fit was made from data that stay on the workers of a cluster (worker_data()): the panel is not in this session",
                    .fn = "fepanel")
    core_panel(pd$X, pd$y, pd$T, offset = pd$offset,
               restart = if (fit$dynamic) pd$restart, weights = pd$weights)
}

## The per-unit results at the estimate of a fit whose panel stays on the
## workers: for the profile log-likelihood (and for an MPL fit the
## modified criterion too) the value, gradient, Hessian and scores, the
## unit effects, d alpha / d theta and the solver's status.
at_estimate <- function(ev, est, spec) {
    at <- list()
    for (criterion in c("PL", if (spec$method == "MPL") "MPL")) {
        u <- ev$units(est$theta, criterion, scores = TRUE, dalpha = TRUE)
        u$hessian <- ev$run(est$theta, criterion, 2L)$hessian
        at[[criterion]] <- u
    }
    if (!is.null(at$MPL))
        at$MPL[c("alpha", "status", "dalpha")] <- at$PL[c("alpha", "status", "dalpha")]
    at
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

