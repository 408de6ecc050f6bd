## fepanel(): fixed-effects panel models fitted by maximum likelihood or by
## the modified profile likelihood.
##
## The native routines evaluate one criterion at one psi, the unit effects
## profiled out; the search over psi is done here.  ML maximises the profile
## log-likelihood with BFGS (logit and probit with the exact gradient of
## logit_PL / probit_PL; truncreg with the envelope-theorem gradient below).
## MPL starts from the ML fit and maximises the matching modified criterion
## with BFGS on central-difference gradients.  Each search ends with Newton
## steps on a numerical Hessian, which is also the one the variance comes
## from.

fepanel_control <- function(reltol = 1e-10, maxit = 200L, alpha_tol = 1e-10,
                            alpha_maxit = 100L, trace = 0L, ...) {
    extra <- list(...)
    if (length(extra)) {
        nm <- names(extra)
        if (is.null(nm))
            nm <- rep("", length(extra))
        nm[!nzchar(nm)] <- "<unnamed>"
        input_error("control", "unknown control entr%s %s; the entries are %s",
                    if (length(nm) > 1L) "ies" else "y", quoted(nm),
                    quoted(c("reltol", "maxit", "alpha_tol", "alpha_maxit",
                             "trace")),
                    .fn = "fepanel_control")
    }
    number <- function(x, arg) {
        if (!(is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0))
            input_error("control", "'%s' must be one number > 0", arg,
                        .fn = "fepanel_control")
        x
    }
    ## the counts reach optim and the native solvers as int
    count <- function(x, arg, lo = 1L) {
        if (!(is.numeric(x) && length(x) == 1L && is.finite(x) && x >= lo &&
              x == round(x) && x <= .Machine$integer.max))
            input_error("control", "'%s' must be one whole number from %d to %d",
                        arg, lo, .Machine$integer.max, .fn = "fepanel_control")
        as.integer(x)
    }
    if (is.logical(trace) && length(trace) == 1L && !is.na(trace))
        trace <- as.integer(trace)
    structure(list(reltol = number(reltol, "reltol"),
                   maxit = count(maxit, "maxit"),
                   alpha_tol = number(alpha_tol, "alpha_tol"),
                   alpha_maxit = count(alpha_maxit, "alpha_maxit"),
                   trace = count(trace, "trace", 0L)),
              class = "fepanel_control")
}

## `control` as a list (or the result of fepanel_control()), entries in
## `...` overriding it; every name goes through fepanel_control().
merge_control <- function(control, dots) {
    if (!is.list(control))
        input_error("control", "'control' must be a list, as made by fepanel_control()")
    control <- unclass(control)
    ## an unnamed entry would be matched by position, or not at all
    named <- function(l) {
        nm <- names(l)
        !length(l) || (!is.null(nm) && !anyNA(nm) && all(nzchar(nm)))
    }
    if (!named(control))
        input_error("control", "every entry of 'control' must be named, as in list(maxit = 500)")
    if (!named(dots))
        input_error("control", "the control entries in '...' must be named, as in maxit = 500")
    do.call(fepanel_control,
            c(control[setdiff(names(control), names(dots))], dots))
}

## The state of the random-number stream, put back by the function returned:
## the simulated criteria reseed the generator on every evaluation.  A
## session that has not drawn yet has no .Random.seed, and putting that
## state back means removing the one the evaluations made.
keep_seed <- function() {
    env <- globalenv()
    saved <- get0(".Random.seed", envir = env, inherits = FALSE)
    function() {
        if (!is.null(saved))
            assign(".Random.seed", saved, envir = env)
        else if (exists(".Random.seed", envir = env, inherits = FALSE))
            rm(".Random.seed", envir = env)
    }
}

## The exact adjustment enumerates 2^T response sequences per unit.
check_exact_T <- function(T, .fn = "fepanel") {
    if (max(T) > 16L)
        input_error("adjust", "adjust = \"exact\" sums over 2^T response sequences per unit and is limited to 16 modelled periods (here up to %d); use adjust = \"markov\" (exact, linear in T) or adjust = \"simulate\"",
                    max(T), .fn = .fn)
}

check_nsim <- function(nsim) {
    ok <- is.numeric(nsim) && length(nsim) == 1L && is.finite(nsim) &&
        nsim >= 1 && nsim == round(nsim) && nsim <= .Machine$integer.max
    if (!ok)
        input_error("nsim", "'nsim' must be one whole number >= 1")
    as.integer(nsim)
}

fepanel <- function(formula, data, model = c("logit", "probit", "truncreg"),
                    dynamic = FALSE, time = NULL,
                    method = c("MPL", "ML", "CML", "PCML"),
                    adjust = c("markov", "exact", "simulate"), nsim = 1000L,
                    start = NULL, control = fepanel_control(), ...) {
    call <- match.call()
    ## ---- the arguments, before any work
    model <- check_choice(model, c("logit", "probit", "truncreg"), "model")
    method <- check_choice(method, c("MPL", "ML", "CML", "PCML"), "method")
    adjust <- check_choice(adjust, c("markov", "exact", "simulate"), "adjust")
    dynamic <- check_flag(dynamic, "dynamic")
    nsim <- check_nsim(nsim)
    control <- merge_control(control, list(...))
    if (missing(formula))
        input_error("formula", "'formula' is missing")
    parts <- split_formula(formula)
    if (missing(data) || !is.data.frame(data))
        input_error("data", "'data' must be a data frame")
    texpr <- time_expr(time)
    ## the truncated regression's modified criterion has no term for a
    ## lagged response, whose fixed-T bias it would leave in place
    if (dynamic && model == "truncreg")
        input_error("dynamic", "dynamic = TRUE is available for the logit and probit models only")
    if (dynamic && is.null(texpr))
        input_error("time", "'time' is required when dynamic = TRUE: it orders each unit's periods")
    check_conditional(method, model, dynamic)
    if (!is.null(start) && (!is.numeric(start) || anyNA(start) ||
                            !all(is.finite(start))))
        input_error("start", "'start' must be a vector of finite numbers")
    binary <- model != "truncreg"
    uses_adjust <- binary && dynamic
    if (!uses_adjust)
        adjust <- NA_character_

    ## ---- the panel
    fr <- fepanel_frame(call, parent.frame(), parts, texpr, data)
    yname <- deparse1(parts$covariates[[2L]])
    pd <- panel_rows(fr, model, dynamic, yname)
    if (ncol(pd$X) == 0L)
        input_error("formula", "the model has no covariates")
    check_identified(pd$X, pd$T, pd$Xbar)
    ## the conditional estimators: no unit effects, no search below
    if (method %in% c("CML", "PCML"))
        return(conditional_fepanel(method, pd, fr, call, formula, yname,
                                   start, control))
    if (method == "MPL" && identical(adjust, "exact"))
        check_exact_T(pd$T)
    cnames <- colnames(pd$X)
    npar <- length(cnames) + !binary
    if (!is.null(start)) {
        if (length(start) != npar)
            input_error("start", "'start' has %s; the model has %s (%s)",
                        count_of(length(start), "value"),
                        count_of(npar, "coefficient"),
                        paste(c(cnames, if (!binary) "sigma"), collapse = ", "))
        if (!binary && start[npar] <= 0)
            input_error("start", "the last value of 'start', sigma, must be > 0")
    }

    ## ---- one seed for the simulated adjustment, taken from the user's
    ## stream; the stream is put back to where that one draw left it
    seed <- NULL
    if (identical(adjust, "simulate")) {
        seed <- sample.int(.Machine$integer.max, 1L)
        restore_seed <- keep_seed()
        on.exit(restore_seed(), add = TRUE)
    }

    prob <- fit_problem(pd, model, dynamic, adjust, nsim, seed, control)
    theta0 <- if (is.null(start)) prob$start() else prob$from_coef(start)
    fit <- fit_estimate(prob, theta0, method, control, !is.null(start))
    structure(c(fit, list(
        nobs = pd$nobs, n_units = length(pd$T), dropped = pd$dropped,
        na.action = pd$na_action, call = call, terms = fr$terms,
        formula = formula, model = model, method = method, adjust = adjust,
        dynamic = dynamic, nsim = if (identical(adjust, "simulate")) nsim,
        seed = seed, control = control, panel = pd)),
        class = "fepanel")
}

## ---- the search ---------------------------------------------------------

## ML, then (for MPL) the modified criterion from the ML estimate.
## The criteria leave out a constant (truncreg); the values reported carry
## it, on the scale of the full log-likelihood.
fit_estimate <- function(prob, theta0, method, control, user_start) {
    if (!is.finite(prob$pl(theta0)$value)) {
        if (user_start)
            input_error("start", "the profile log-likelihood is not finite at 'start'")
        fit_error("the profile log-likelihood is not finite at the default starting values; give others in 'start'")
    }
    ml <- maximise(function(th) prob$pl(th)$value,
                   function(th) prob$pl(th)$gradient, theta0, control,
                   hess = "gradient", what = "maximum likelihood")
    alpha_ml <- prob$pl(ml$par)$alpha
    crit <- ml
    if (method == "MPL") {
        fn <- prob$mpl(ml$par, alpha_ml)
        crit <- maximise(fn, function(th) num_grad(fn, th), ml$par, control,
                         hess = "value", what = "modified profile likelihood")
    }
    theta <- crit$par
    V <- crit$vcov
    J <- prob$jacobian(theta)
    vc <- J %*% V %*% t(J)
    coef <- prob$to_coef(theta)
    dimnames(vc) <- list(names(coef), names(coef))
    at <- if (method == "MPL") prob$pl(theta) else list(value = ml$value,
                                                          alpha = alpha_ml)
    alpha <- stats::setNames(at$alpha, prob$ids)
    const <- prob$ll_constant
    list(coefficients = coef,
         coefficients_ml = if (method == "MPL") prob$to_coef(ml$par),
         vcov = vc, criterion = crit$value + const,
         criterion_ml = ml$value + const, loglik = at$value + const,
         alpha = alpha,
         theta = theta, theta_ml = ml$par, alpha_ml = alpha_ml,
         vcov_theta = V,
         convergence = list(ml = ml$info,
                            mpl = if (method == "MPL") crit$info))
}

## Maximise fn with BFGS, then polish with Newton steps on a numerical
## Hessian.  The Hessian comes from central differences of gr when gr is
## exact (hess = "gradient"), or from second differences of fn
## (hess = "value").  Returns par, value, vcov (the inverse of minus the
## Hessian at par; NA when it is not negative definite), the optimiser's
## report and the number of Newton steps taken.
maximise <- function(fn, gr, theta0, control, hess, what) {
    ## The criteria are sums over the observations.  Scaled by their size
    ## at the start, the first BFGS step (the scaled gradient itself) has
    ## the size of the coefficients, not of the panel: a step of thousands
    ## would send every unit's Newton solve into the flat tails.
    scale <- max(1, abs(fn(theta0)))
    opt <- stats::optim(theta0, fn, gr, method = "BFGS",
                        control = list(fnscale = -scale, reltol = control$reltol,
                                       maxit = control$maxit,
                                       trace = control$trace))
    if (opt$convergence != 0L)
        fit_warning("the %s search did not converge (optim code %d%s); raise 'maxit' in fepanel_control()",
                    what, opt$convergence,
                    if (!is.null(opt$message)) paste0(": ", opt$message) else "")
    H_at <- if (hess == "gradient") function(th) hess_grad(gr, th)
            else function(th) hess_value(fn, th)
    theta <- opt$par
    value <- opt$value
    H <- H_at(theta)
    ## Newton steps with that Hessian: BFGS stops on a relative change of
    ## the value, which leaves psi accurate only to about sqrt(reltol).
    steps <- 0L
    while (steps < 5L) {
        step <- tryCatch(-solve(H, gr(theta)), error = function(e) NULL)
        if (is.null(step) || !all(is.finite(step)))
            break
        cand <- theta + step
        v <- fn(cand)
        if (!is.finite(v) || v < value)
            break
        theta <- cand
        value <- v
        steps <- steps + 1L
        if (max(abs(step) / pmax(1, abs(theta))) < 1e-12)
            break
    }
    if (steps > 0L)
        H <- H_at(theta)
    ## minus H must be positive definite, which its Cholesky factor tests:
    ## the diagonal of an inverse can be positive for an indefinite matrix.
    ## chol() reads the upper triangle of the symmetric H.
    R <- if (all(is.finite(H))) tryCatch(chol(-H), error = function(e) NULL)
    if (is.null(R)) {
        fit_warning("the Hessian of the %s criterion is not negative definite at the estimate; no standard errors",
                    what)
        V <- matrix(NA_real_, length(theta), length(theta))
    } else {
        V <- chol2inv(R)
    }
    list(par = theta, value = value, vcov = V,
         info = list(convergence = opt$convergence, counts = opt$counts,
                     message = opt$message, newton = steps))
}

## Central differences, step h relative to max(1, |theta_j|).  The modified
## criteria of binary models solve each unit's effect to |score| < 1e-6 and
## so carry a rounding-like noise of order 1e-7 per unit: steps of 1e-4
## (first derivatives) and 1e-3 (second derivatives, hess_value) keep it far
## below the curvature while the truncation error stays small.
num_grad <- function(fn, theta, h = 1e-4) {
    vapply(seq_along(theta), function(j) {
        e <- h * max(1, abs(theta[j]))
        up <- theta; up[j] <- up[j] + e
        dn <- theta; dn[j] <- dn[j] - e
        (fn(up) - fn(dn)) / (2 * e)
    }, 0)
}

## The exact gradients are accurate to about alpha_tol, so a small step
## suits their differences.
hess_grad <- function(gr, theta, h = 1e-5) {
    k <- length(theta)
    H <- matrix(0, k, k)
    for (j in seq_len(k)) {
        e <- h * max(1, abs(theta[j]))
        up <- theta; up[j] <- up[j] + e
        dn <- theta; dn[j] <- dn[j] - e
        H[, j] <- (gr(up) - gr(dn)) / (2 * e)
    }
    (H + t(H)) / 2
}

hess_value <- function(fn, theta, h = 1e-3) {
    k <- length(theta)
    e <- h * pmax(1, abs(theta))
    f0 <- fn(theta)
    at <- function(j, a, l = NULL, b = 0) {
        th <- theta
        th[j] <- th[j] + a * e[j]
        if (!is.null(l)) th[l] <- th[l] + b * e[l]
        fn(th)
    }
    H <- matrix(0, k, k)
    for (j in seq_len(k)) {
        H[j, j] <- (at(j, 1) - 2 * f0 + at(j, -1)) / e[j]^2
        for (l in seq_len(j - 1L))
            H[j, l] <- H[l, j] <- (at(j, 1, l, 1) - at(j, 1, l, -1) -
                                   at(j, -1, l, 1) + at(j, -1, l, -1)) /
                (4 * e[j] * e[l])
    }
    H
}

## ---- the criteria of each model -----------------------------------------

## The criteria as functions of theta (psi; for truncreg psi and log sigma),
## all on the log-likelihood scale (to be maximised):
##   pl(theta)       list(value, gradient, alpha): the profile log-likelihood
##   mpl(th, a)      the modified criterion given the ML estimates
## and the maps between theta and the reported coefficients.  Both
## criteria of truncreg leave out ll_constant.
fit_problem <- function(pd, model, dynamic, adjust, nsim, seed, control) {
    X <- pd$X
    y <- pd$y
    T <- pd$T
    y0 <- pd$y0
    p <- ncol(X)
    n <- length(T)
    tol <- control$alpha_tol
    maxit <- control$alpha_maxit
    cnames <- colnames(X)
    unit <- rep.int(seq_len(n), T)
    ## The unit effects are solved from a start that depends on theta alone,
    ## so every criterion is a deterministic function of theta.  The start
    ## puts each unit's mean predictor where its mean response is: carrying
    ## roots over from the last evaluation is no good, since Newton's method
    ## for a binary unit diverges from a root that the next trial point
    ## (a far line-search step) has left in the flat tail.
    Xbar <- pd$Xbar
    ybar <- drop(rowsum(y, unit, reorder = FALSE)) / T
    centre <- if (model == "logit") stats::qlogis(ybar)
              else if (model == "probit") stats::qnorm(ybar)
              else ybar
    alpha0 <- function(psi) centre - drop(Xbar %*% psi)
    ## the last evaluation of pl: optim asks for the value and the gradient
    ## at the same point one after the other
    state <- new.env(parent = emptyenv())
    remember <- function(theta, r) {
        state$theta <- theta
        state$res <- r
    }
    recall <- function(theta) identical(theta, state$theta)

    if (model == "truncreg") {
        psi_of <- function(theta) theta[seq_len(p)]
        sigma_of <- function(theta) exp(theta[p + 1L])
        pl <- function(theta) {
            if (recall(theta))
                return(state$res)
            psi <- psi_of(theta)
            sigma <- sigma_of(theta)
            a <- alpha_null_treg(alpha0(psi), sigma, psi, X, y, T, tol, maxit)
            ## started at the root, the solve inside is one Newton step
            value <- -trunc_reg_PL(a, sigma, psi, X, y, T, tol, maxit)
            ## envelope theorem: with alpha_i at its root the gradient is
            ## the partial derivative, from d l / d eta = (r - lambda) / sigma
            ## and d l / d log sigma = r^2 + lambda z - 1 per observation
            eta <- a[unit] + drop(X %*% psi)
            z <- eta / sigma
            r <- (y - eta) / sigma
            lambda <- exp(stats::dnorm(z, log = TRUE) -
                          stats::pnorm(z, log.p = TRUE))
            g <- c(drop(crossprod(X, (r - lambda) / sigma)),
                   sum(r * r + lambda * z - 1))
            remember(theta, list(value = value, gradient = g, alpha = a))
            state$res
        }
        mpl <- function(theta_ml, alpha_ml)
            function(theta) -trunc_reg_MPL(alpha0(psi_of(theta)), sigma_of(theta),
                                           psi_of(theta), X, y, T, tol, maxit)
        start <- function() {
            ## within least squares, ignoring the truncation
            W <- within_units(cbind(X, y), T, cbind(Xbar, ybar))
            wy <- W[, p + 1L]
            W <- W[, seq_len(p), drop = FALSE]
            b <- qr.coef(qr(W), wy)
            b[is.na(b)] <- 0
            s2 <- sum((wy - W %*% b)^2) / max(1, length(y) - n - p)
            c(b, log(sqrt(max(s2, 1e-8))))
        }
        return(list(
            pl = pl, mpl = mpl, start = start, ids = pd$ids,
            to_coef = function(theta)
                stats::setNames(c(psi_of(theta), sigma_of(theta)),
                                c(cnames, "sigma")),
            from_coef = function(coef) c(coef[seq_len(p)], log(coef[p + 1L])),
            jacobian = function(theta) diag(c(rep(1, p), sigma_of(theta)),
                                            p + 1L),
            ## the native criteria leave out -log(2 pi) / 2 per observation
            ll_constant = -0.5 * log(2 * pi) * length(y)))
    }

    PL <- if (model == "logit") logit_PL else probit_PL
    pl <- function(theta) {
        if (recall(theta))
            return(state$res)
        remember(theta, PL(alpha0(theta), theta, X, y, T, tol, maxit))
        state$res
    }
    Xc <- if (dynamic) X[, -p, drop = FALSE]   # covariates without the lag
    mpl <- function(theta_ml, alpha_ml) {
        if (!dynamic) {
            if (model == "logit")
                return(function(theta) stat_logit_MPL(theta, X, y, T))
            return(function(theta)
                stat_probit_MPL(theta, X, y, T, theta_ml, alpha_ml))
        }
        logit <- model == "logit"
        switch(adjust,
            markov = {
                f <- if (logit) dyn_logit_MPL_markov else dyn_probit_MPL_markov
                function(theta) f(theta, Xc, y, y0, T, theta_ml, alpha_ml)
            },
            exact = {
                ## the routine reads one block layout for all its units, so
                ## it is called once per group of equal T_i
                f <- if (logit) dyn_logit_MPL else dyn_probit_MPL
                groups <- lapply(split(seq_len(n), T), function(u) {
                    rows <- which(unit %in% u)
                    list(X = Xc[rows, , drop = FALSE], y = y[rows], y0 = y0[u],
                         T = T[u], alpha = alpha_ml[u],
                         seqs = binary_sequences(T[u[1L]]), nseq = 2L^T[u[1L]])
                })
                function(theta) {
                    v <- 0
                    for (g in groups)
                        v <- v + f(theta, g$X, g$y, g$y0, g$T, g$seqs, g$nseq,
                                   theta_ml, g$alpha)
                    v
                }
            },
            simulate = {
                f <- if (logit) dyn_logit_MPL_simu else dyn_probit_MPL_simu
                ## every evaluation draws the same sequences: the criterion
                ## is a deterministic function of theta
                function(theta) {
                    set.seed(seed)
                    f(theta, Xc, y, y0, T, nsim, theta_ml, alpha_ml)
                }
            })
    }
    list(pl = pl, mpl = mpl, ids = pd$ids,
         start = function() double(p),
         to_coef = function(theta) stats::setNames(theta, cnames),
         from_coef = function(coef) as.double(coef),
         jacobian = function(theta) diag(1, p),
         ll_constant = 0)
}
