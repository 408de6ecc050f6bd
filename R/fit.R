## The fitters of the estimators and the one constructor of a fit.
##
## fepanel() hands an evaluator (R/evaluator.R) to the fitter of its
## estimator: fit_profiled() for ML and MPL, which search the profile and
## the modified criteria, or fit_conditional() for CML and PCML, whose
## criteria condition the unit effects away.  Both return the same fields,
## which new_fepanel() completes into the "fepanel" object.

## ML, then (for MPL) the modified criterion from the ML estimate, both by
## Newton's method on their exact Hessians.
fit_profiled <- function(ev, theta0, method, control, user_start) {
    ## the Newton decrement is free of the units of theta but scales with
    ## the criterion: weights scaled by c scale it by c
    if (!is.null(ev$scale) && is.finite(ev$scale) && ev$scale > 0)
        control$tol <- control$tol * ev$scale
    pl <- function(th, deriv) ev$run(th, "PL", deriv, units = FALSE)
    r0 <- pl(theta0, 0L)
    if (!is.finite(r0$value)) {
        if (user_start)
            input_error("start", "the profile log-likelihood is not finite at 'start'")
        fit_error("the profile log-likelihood is not finite at the default starting values; give others in 'start'")
    }
    ml <- newton_search(pl, theta0, control, what = "maximum likelihood")
    search_report(ml, "maximum likelihood", ev$to_coef)
    ev$estimate(ml$par)
    crit <- ml
    H <- ml$hessian
    if (method == "MPL") {
        ## Newton's method on the modified criterion's exact Hessian, from
        ## the ML estimate
        mpl <- function(th, deriv) ev$run(th, "MPL", deriv, units = FALSE)
        crit <- newton_search(mpl, ml$par, control,
                              what = "modified profile likelihood")
        H <- crit$hessian
        if (identical(crit$reason, "not finite at the start"))
            mpl_not_finite(ev, ml$par)
        else
            search_report(crit, "modified profile likelihood", ev$to_coef,
                          ml$converged)
    }
    theta <- crit$par
    V <- inverse_information(H)
    if (is.null(V)) {
        fit_warning("the Hessian of the %s criterion is not negative definite at the estimate; no standard errors",
                    if (method == "ML") "maximum likelihood" else "modified profile likelihood")
        V <- matrix(NA_real_, length(theta), length(theta))
    }
    J <- ev$jacobian(theta)
    vc <- J %*% V %*% t(J)
    coef <- ev$to_coef(theta)
    dimnames(vc) <- list(names(coef), names(coef))
    ## the per-unit results, once, at the estimate
    at <- ev$units(theta, "PL", scores = FALSE, dalpha = FALSE)
    alpha_ml <- if (method == "ML") at$alpha else ev$alpha_ml()
    conv <- function(s) list(converged = s$converged, iterations = s$iterations,
                             evaluations = s$evaluations,
                             decrement = s$decrement, reason = s$reason)
    last <- if (method == "MPL") crit else ml
    list(coefficients = coef,
         coefficients_ml = if (method == "MPL") ev$to_coef(ml$par),
         vcov = vc, criterion = crit$value, criterion_ml = ml$value,
         loglik = at$value, status = at$status,
         alpha = stats::setNames(at$alpha, ev$ids),
         theta = theta, theta_ml = ml$par, alpha_ml = alpha_ml,
         vcov_theta = V, jacobian = J, sims = ev$sims(),
         converged = ml$converged && crit$converged,
         iterations = ml$iterations + (if (method == "MPL") crit$iterations else 0L),
         message = if (ml$converged && crit$converged) "converged"
                   else if (!ml$converged) paste("ML search:", ml$reason)
                   else paste("MPL search:", crit$reason),
         convergence = list(ml = conv(ml), mpl = if (method == "MPL") conv(crit)))
}

## The conditional estimators on an evaluator: CML (static logit) and
## PCML (dynamic logit, two steps).  See R/cml.R for the criteria.
fit_conditional <- function(ev, method, control, start, cnames, first_names) {
    K <- length(cnames)
    if (!is.null(start) && length(start) != K)
        input_error("start", "'start' has %s; the model has %s (%s)",
                    count_of(length(start), "value"), count_of(K, "coefficient"),
                    paste(cnames, collapse = ", "))
    if (method == "BUC") {
        s <- cond_newton(function(th) ev$cond("buc", th),
                         if (is.null(start)) double(K) else start, control,
                         "conditional", strata = "unit-cutoff pair")
        B <- cond_vcov(s$R, cnames)
        S <- ev$cond("buc", s$par, scores = TRUE)$scores
        vc <- B %*% crossprod(S) %*% B
        dimnames(vc) <- list(cnames, cnames)
        theta <- s$par
        iter <- s$iterations
        conv <- s$converged
        first <- NULL
        extra <- list(vcov_model = B, n_pairs = sum(ev$cond("buc", s$par)$n_pairs))
    } else if (method == "CML") {
        s <- cond_newton(function(th) ev$cond("cml", th),
                         if (is.null(start)) double(K) else start, control,
                         "conditional")
        vc <- cond_vcov(s$R, cnames)
        theta <- s$par
        iter <- s$iterations
        conv <- s$converged
        first <- NULL
    } else {
        k1 <- length(first_names)
        f1 <- cond_newton(function(th) ev$cond("first", th), double(k1),
                          control, "first-step conditional")
        ev$cond_first(f1$par)
        s <- cond_newton(function(th) ev$cond("second", th),
                         if (is.null(start)) double(K) else start, control,
                         "pseudo-conditional")
        theta <- s$par
        s1 <- ev$cond("first", f1$par, scores = TRUE)$scores
        ext <- ev$cond("extended", c(theta, double(k1)))
        vc <- pcml_vcov(theta, ext, s1, f1$R, ev$unit1())
        dimnames(vc) <- list(cnames, cnames)
        iter <- c(first = f1$iterations, second = s$iterations)
        conv <- f1$converged && s$converged
        first <- stats::setNames(f1$par, first_names)
    }
    c(if (method == "BUC") extra,
      list(coefficients = stats::setNames(theta, cnames), vcov = vc,
         criterion = s$eval$loglik, loglik = s$eval$loglik, theta = theta,
         first_step = first, converged = conv, iterations = sum(iter),
         message = if (conv) "converged" else "Newton search: iteration limit",
         convergence = list(conditional = list(
             convergence = if (conv) 0L else 1L,
             counts = c(newton = sum(iter)), iterations = iter))))
}

## The one constructor of a fit: the fitter's result, the model
## specification, and what the methods need of the panel, held by the fit
## itself so that it answers without the data it came from.
new_fepanel <- function(est, spec, panel, call, formula, control) {
    fields <- c(est, list(
        nobs = panel$nobs, n_units = length(panel$T), dropped = panel$dropped,
        na.action = panel$na_action, call = call, terms = panel$terms,
        xlevels = panel$xlevels, contrasts = panel$contrasts,
        formula = formula, time_expr = panel$time_expr, model = spec$model, method = spec$method,
        adjust = spec$adjust, dynamic = spec$dynamic,
        nsim = if (identical(spec$adjust, "simulate")) spec$nsim,
        seed = spec$seed, control = control, spec = spec,
        panel = panel$held, cluster = panel$cluster_info,
        ## a fit whose rows stay on the workers: every unit, with its
        ## status, and the modelled periods of the units used
        units = if (is.null(panel$held)) panel$units,
        T = if (is.null(panel$held)) panel$T))
    for (f in c("converged", "iterations", "message"))
        if (is.null(fields[[f]]))
            fit_error("internal: the fitter returned no '%s'", f)
    structure(fields, class = "fepanel")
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


## A warning when a search did not converge.  A search that ran to its
## iteration limit while its estimates moved steadily away, in one
## direction, is told apart: the criterion rises towards infinite values
## of the parameters, which neither more iterations nor other starting
## values change.  `to_coef` maps theta to the reported coefficients;
## `finite_ml` says that the ML estimate converged.
search_report <- function(s, what, to_coef = NULL, finite_ml = FALSE) {
    if (s$converged)
        return(invisible())
    off <- if (identical(s$reason, "iteration limit") && !is.null(to_coef))
               run_off(s$path, to_coef)
    ## a gradient many orders beyond the criterion's size at a point the
    ## search no longer leaves: the criterion rises to a singularity at
    ## finite coefficients (the MPL where a unit's adjustment diverges)
    g <- max(abs(s$gradient))
    pole <- s$reason %in% c("iteration limit", "line search failed") &&
        is.finite(s$value) && is.finite(g) &&
        g * max(1, abs(s$par)) > 1e6 * max(1, abs(s$value))
    if (pole)
        fit_warning("the %s search did not converge: its criterion rises without bound near the estimates it stopped at (gradient %.3g at a value of %.6g), so it has a singularity there and no maximum for these data; raising 'maxit' or other 'start' values do not change that%s",
                    what, g, s$value,
                    if (finite_ml) "; the maximum likelihood estimate (method = \"ML\") is finite" else "")
    else if (!is.null(off))
        fit_warning("the %s search did not converge: after %d iterations its criterion still rises along a direction in which %s grows without bound (from %.3g to %.3g over the last %d iterations), so the criterion appears to have no maximum at finite values for these data; raising 'maxit' or other 'start' values do not change that%s",
                    what, s$iterations, quoted(off$name), off$from, off$to,
                    off$over,
                    if (finite_ml) "; the maximum likelihood estimate (method = \"ML\") is finite" else "")
    else
        fit_warning("the %s search did not converge (%s after %d iterations, Newton decrement %.3g); raise 'maxit' in fepanel_control() or give other 'start' values",
                    what, s$reason, s$iterations, s$decrement)
}

## The modified criterion is not finite at the ML estimate, where its
## search starts: a unit whose responses its covariates predict perfectly
## at the estimate (indices in the hundreds) has an information about its
## effect that underflows to 0, and its adjustment, -log of it, diverges.
## Neither more iterations nor other starting values help; say which
## units, from their scores there.
mpl_not_finite <- function(ev, theta) {
    u <- tryCatch(ev$units(theta, "MPL", scores = TRUE, dalpha = FALSE),
                  error = function(e) NULL)
    bad <- if (is.matrix(u$scores)) which(!is.finite(rowSums(u$scores)))
    fit_warning("the modified profile likelihood is not finite at the maximum likelihood estimate, where its search starts: the adjustment of %s is not finite there (where the covariates predict a unit's responses perfectly, its information about its effect underflows and the adjustment diverges), so the estimates are the ML ones; fit with method = \"ML\", or leave out %s",
                if (length(bad)) sprintf("%s (%s)", count_of(length(bad), "unit"),
                                         quoted(utils::head(if (is.null(ev$ids)) bad
                                                            else ev$ids[bad], 5L)))
                else "a unit",
                if (length(bad) > 1L) "those units" else "that unit")
}

## Whether the accepted points of a search (rows of `path`) run off: over
## the second half of the search the coefficients moved by more than 5%
## of their size, and the moves of its third and fourth quarters point the
## same way.  The coefficient that moved the farthest, from where to where.
run_off <- function(path, to_coef) {
    if (is.null(path) || nrow(path) < 9L)
        return(NULL)
    n <- nrow(path)
    at <- function(k) to_coef(path[k, ])
    q2 <- at(ceiling(n / 2)); q3 <- at(ceiling(3 * n / 4)); q4 <- at(n)
    d1 <- q3 - q2
    d2 <- q4 - q3
    cosine <- sum(d1 * d2) / sqrt(sum(d1^2) * sum(d2^2))
    moved <- abs(q4 - q2) / pmax(1, abs(q2))
    if (!is.finite(cosine) || cosine < 0.9 || max(moved) < 0.05)
        return(NULL)
    j <- which.max(abs(q4 - q2))
    list(name = names(q4)[j], from = q2[[j]], to = q4[[j]],
         over = n - ceiling(n / 2))
}
