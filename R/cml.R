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

## The Newton search of the other criteria (newton_search) on the
## conditional log-likelihood, which is concave: it stops on the Newton
## decrement, free of the scale of the covariates and of the size of the
## panel.  Returns the estimate, the evaluation there, the iterations, and
## the Cholesky factor of minus the Hessian.  `strata` names what the
## criterion conditions on, one total each: units, or BUC's pairs of a unit
## and a cutoff.
cond_newton <- function(eval, theta, control, what, strata = "unit") {
    last <- NULL
    ev_at <- function(th, deriv) {
        e <- eval(th)
        last <<- e
        list(value = e$loglik, gradient = e$gradient, hessian = e$hessian)
    }
    if (!is.finite(eval(theta)$loglik))
        fit_error("the %s log-likelihood is not finite at the starting values",
                  what)
    ## Newton's method converges quadratically on this concave criterion,
    ## so a tight decrement costs an iteration or so; where the covariates
    ## separate the units it lets the search run on until the fitted
    ## conditional probabilities reach 1 and the separation is seen
    control$tol <- min(control$tol, 1e-20)
    s <- newton_search(ev_at, theta, control, what = what)
    ev <- eval(s$par)
    R <- if (all(is.finite(ev$hessian)))
             tryCatch(chol(-ev$hessian), error = function(e) NULL)
    if (is.null(R))
        fit_error("the %s information is singular at the estimate: the covariates are not identified from the units that vary",
                  what)
    ## the likelihood rises towards 1 along a direction that orders the
    ## responses of these units: the maximum is at infinity, and the
    ## search cannot converge
    if (ev$separated == 0 && !s$converged)
        fit_warning("the %s search did not converge in %d Newton steps; raise 'maxit' in fepanel_control()",
                    what, s$iterations)
    if (ev$separated > 0)
        fit_warning("%s fitted with conditional probability 1 (the covariates separate their responses): the %s estimate does not exist and the coefficients diverge",
                    count_of(ev$separated, strata), what)
    list(par = s$par, eval = ev, iterations = s$iterations,
         converged = s$converged, R = R)
}

## -(Hessian)^-1 from its Cholesky factor.
cond_vcov <- function(R, names) {
    V <- chol2inv(R)
    dimnames(V) <- list(names, names)
    V
}

## v[r + 1] within each unit, 0 in its last row (v a vector or matrix).
lead_in_unit <- function(v, T) {
    last <- cumsum(T)
    v <- as.matrix(v)
    out <- rbind(v[-1L, , drop = FALSE], 0)
    out[last, ] <- 0
    out
}

## Two-step variance.  With s1_i the first step's unit scores at b1, s2_i
## the second's at theta (zero for units of the first step alone), H1, H2
## their Hessians and A21 = sum_i ds2_i/db1,
##     V = H2^-1 sum_i r_i r_i' H2^-1,   r_i = s2_i - A21 H1^-1 s1_i.
## b1 moves s2 through c_t = -q_(t+1), dc its derivative: with
## v = sum_t y_t dc_t added to the statistic at a zero coefficient, one
## pass gives  A21 = e_gamma (v(y) - E v)' - gamma Cov(u, v).
pcml_vcov <- function(theta, ev, s1, R1, unit1) {
    K <- length(theta)
    k <- ncol(s1)
    ext <- K + seq_len(k)
    H2 <- ev$hessian[seq_len(K), seq_len(K), drop = FALSE]
    A21 <- theta[K] * ev$hessian[seq_len(K), ext, drop = FALSE]
    A21[K, ] <- A21[K, ] + colSums(ev$scores[, ext, drop = FALSE])
    r <- -s1 %*% (-chol2inv(R1)) %*% t(A21)
    r[unit1, ] <- r[unit1, ] + ev$scores[, seq_len(K), drop = FALSE]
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
           else "consider bias_correct() of a method = \"ML\" fit, a parametric-bootstrap correction"
    fit_warning("%.0f%% of the units have two periods, where the modified profile likelihood of a static model remains biased; %s",
                100 * mean(T == 2L), alt)
    invisible(TRUE)
}

## CML is the static logit's estimator, PCML the dynamic logit's.
check_conditional <- function(method, model, dynamic) {
    if (method == "CML" && (model != "logit" || dynamic))
        input_error("method", "method = \"CML\" is the conditional logit: it needs model = \"logit\" and dynamic = FALSE%s",
                    if (model == "logit") "; for the dynamic logit use method = \"PCML\"" else "")
    if (method == "PCML" && (model != "logit" || !dynamic))
        input_error("method", "method = \"PCML\" is the pseudo-conditional estimator of the dynamic logit: it needs model = \"logit\" and dynamic = TRUE%s",
                    if (model == "logit") "; for the static logit use method = \"CML\"" else "")
    invisible()
}

## Methods that need the unit effects call this first: a conditional fit
## has none.
check_unit_effects <- function(object, what) {
    if (object$method %in% conditional_methods)
        input_error("object", "%s needs the unit effects, which a %s fit does not estimate (they are conditioned away); refit with method = \"MPL\" or \"ML\"",
                    what, object$method, .fn = what)
    invisible()
}

## The conditional log-likelihood of a CML fit and its gradient at theta,
## for profile intervals: the fit's evaluator made again on the rows of the
## units it used, which the fit holds.
cml_profile_coords <- function(fit) {
    pd <- fit$panel
    shard <- list(X = pd$X, y = pd$y, T = pd$T, Xbar = unit_means(pd$X, pd$T))
    ev <- make_evaluator(local_backend(shard, fit$spec), fit$spec, fit$control,
                         list(colnames = colnames(pd$X), ids = pd$ids,
                              nobs = sum(pd$T), shards = 1L))
    list(par = as.double(fit$theta), V = unname(fit$vcov),
         eval = function(th) {
             e <- ev$cond("cml", th)
             list(value = e$loglik, gradient = e$gradient)
         })
}
