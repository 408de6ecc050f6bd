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
## the Cholesky factor of minus the Hessian.
cond_newton <- function(eval, theta, control, what) {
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
                    count_of(ev$separated, "unit"), what)
    list(par = s$par, eval = ev, iterations = s$iterations,
         converged = s$converged, R = R)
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
cml_fit <- function(pd, control, nthreads = 1L, start = NULL) {
    nthreads <- nthreads_arg(nthreads)
    X <- within_units(pd$X, pd$T, pd$Xbar)
    cn <- colnames(pd$X)
    eval <- cond_eval(X, pd$y, pd$T, NULL, 0L, nthreads)
    fit <- cond_newton(eval, if (is.null(start)) rep(0, ncol(X)) else start,
                       control, "conditional")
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
## lag column last in pd$X, pd$y0 the initial responses.  The first step
## fits the static logit to every observed period of each unit, the
## initial one included: pd1 is that static panel (from panel_rows() with
## dynamic = FALSE on the same frame; its units a superset of pd's).
## Without it the first step uses the modelled periods of pd alone.
pcml_fit <- function(pd, control, nthreads = 1L, pd1 = NULL, start = NULL) {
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
    cov <- seq_len(k)
    if (is.null(pd1))
        pd1 <- list(X = pd$X[, cov, drop = FALSE], y = pd$y, T = pd$T,
                    Xbar = pd$Xbar[, cov, drop = FALSE], ids = pd$ids)
    ## first step: the static logit by CML, the effects by ML given it
    X1 <- within_units(pd1$X, pd1$T, pd1$Xbar)
    eval1 <- cond_eval(X1, pd1$y, pd1$T, NULL, 0L, nthreads)
    ## the first step has its own design: with time effects it codes the
    ## initial period too
    first <- cond_newton(eval1, rep(0, ncol(X1)), control, "first-step conditional")
    b1 <- first$par
    st <- .Call(C_cml_alpha, X1, pd1$y, pd1$T, b1, control$alpha_tol,
                control$alpha_maxit, nthreads)
    if (any(st$status != 0L))
        fit_warning("the first-step effects of %s did not converge in %d Newton steps; raise 'alpha_maxit' in fepanel_control()",
                    count_of(sum(st$status != 0L), "unit"), control$alpha_maxit)
    ## the rows of pd within pd1: a unit's modelled periods, after its
    ## initial one where pd1 has it
    unit1 <- match(pd$ids, pd1$ids)
    if (anyNA(unit1) || any(pd1$T[unit1] - pd$T < 0L | pd1$T[unit1] - pd$T > 1L))
        fit_error("the first-step panel does not hold the units of the dynamic panel")
    end1 <- cumsum(pd1$T)[unit1]
    rows <- rep.int(end1 - pd$T, pd$T) + sequence(pd$T)
    y <- pd$y
    T <- pd$T
    if (!identical(pd1$y[rows], y))
        fit_error("the first-step panel does not hold the responses of the dynamic panel")
    ## the pseudo-conditional likelihood: the gamma statistic adds
    ## c_t = -q_(t+1) to each y_t and the pair y_(t-1) y_t
    X <- within_units(pd$X[, cov, drop = FALSE], T,
                      pd$Xbar[, cov, drop = FALSE])
    cq <- -lead_in_unit(st$q[rows], T)
    A <- cbind(X, cq)
    y0 <- as.double(pd$y0)
    eval2 <- cond_eval(A, y, T, y0, K, nthreads)
    second <- cond_newton(eval2, if (is.null(start)) rep(0, K) else start,
                          control, "pseudo-conditional")
    theta <- second$par
    dc <- -lead_in_unit(st$dq[rows, , drop = FALSE], T)
    s1 <- eval1(b1, scores = TRUE)$scores
    vc <- pcml_vcov(theta, A, dc, y, T, y0, s1, first$R, unit1, nthreads)
    dimnames(vc) <- list(cn, cn)
    list(coefficients = stats::setNames(theta, cn), vcov = vc,
         loglik = second$eval$loglik,
         iterations = c(first = first$iterations, second = second$iterations),
         converged = first$converged && second$converged,
         n_units = length(T), first_step = stats::setNames(b1, colnames(pd1$X)))
}

## Two-step variance.  With s1_i the first step's unit scores at b1, s2_i
## the second's at theta (zero for units of the first step alone), H1, H2
## their Hessians and A21 = sum_i ds2_i/db1,
##     V = H2^-1 sum_i r_i r_i' H2^-1,   r_i = s2_i - A21 H1^-1 s1_i.
## b1 moves s2 through c_t = -q_(t+1), dc its derivative: with
## v = sum_t y_t dc_t added to the statistic at a zero coefficient, one
## pass gives  A21 = e_gamma (v(y) - E v)' - gamma Cov(u, v).
pcml_vcov <- function(theta, A, dc, y, T, y0, s1, R1, unit1, nthreads) {
    K <- length(theta)
    k <- ncol(dc)
    ext <- K + seq_len(k)
    ev <- .Call(C_cml_cond, cbind(A, dc), y, T, y0, c(theta, rep(0, k)), K,
                as.integer(nthreads), TRUE)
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

## ---- fepanel() for the conditional estimators ---------------------------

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

## The "fepanel" object of a conditional fit.  There are no unit effects:
## the fields of the profiled fits that hold them (alpha, theta) are absent.
conditional_fepanel <- function(method, pd, fr, call, formula, yname, start,
                                control) {
    if (!is.null(start) && length(start) != ncol(pd$X))
        input_error("start", "'start' has %s; the model has %s (%s)",
                    count_of(length(start), "value"),
                    count_of(ncol(pd$X), "coefficient"),
                    paste(colnames(pd$X), collapse = ", "))
    nthreads <- if (is.null(control$nthreads)) 1L else control$nthreads
    fit <- if (method == "CML") {
        cml_fit(pd, control, nthreads, start)
    } else {
        ## the first step's panel: every period of each unit, the initial
        ## one included; its messages repeat those of the dynamic panel
        pd1 <- withCallingHandlers(panel_rows(fr, "logit", FALSE, yname),
                                   brevanto_message = function(m)
                                       invokeRestart("muffleMessage"))
        pcml_fit(pd, control, nthreads, pd1, start)
    }
    conv <- list(convergence = if (fit$converged) 0L else 1L,
                 counts = c(newton = sum(fit$iterations)),
                 iterations = fit$iterations)
    structure(list(
        coefficients = fit$coefficients, vcov = fit$vcov,
        criterion = fit$loglik, loglik = fit$loglik,
        first_step = fit$first_step,
        convergence = list(conditional = conv),
        nobs = pd$nobs, n_units = fit$n_units, dropped = pd$dropped,
        na.action = pd$na_action, call = call, terms = fr$terms,
        formula = formula, model = "logit", method = method,
        adjust = NA_character_, dynamic = method == "PCML",
        control = control, panel = pd),
        class = "fepanel")
}

## Methods that need the unit effects call this first: a conditional fit
## has none.
check_unit_effects <- function(object, what) {
    if (object$method %in% c("CML", "PCML"))
        input_error("object", "%s needs the unit effects, which a %s fit does not estimate (they are conditioned away); refit with method = \"MPL\" or \"ML\"",
                    what, object$method, .fn = what)
    invisible()
}
