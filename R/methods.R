## Methods for "fepanel" fits.

## The arguments in `...` of a method that takes none there, refused by
## name with the nearest valid one.
check_dots <- function(dots, fun, .fn, allowed = character()) {
    if (!length(dots))
        return(invisible())
    nm <- names(dots)
    if (is.null(nm))
        nm <- rep("", length(dots))
    valid <- c(setdiff(names(formals(fun)), "..."), allowed)
    if (any(!nzchar(nm)))
        input_error("...", "%s given without a name; the arguments are %s",
                    count_of(sum(!nzchar(nm)), "argument"), quoted(valid),
                    .fn = .fn)
    for (a in setdiff(nm, allowed))
        unknown_argument(a, valid, .fn)
    invisible()
}

fit_label <- function(x) {
    ## the words of the arguments, so that print, help and code agree
    model <- switch(x$model, logit = "logit", probit = "probit",
                    truncreg = "truncated regression (\"truncreg\")",
                    ologit = "ordered logit (\"ologit\")",
                    oprobit = "ordered probit (\"oprobit\")")
    est <- switch(x$method, ML = "maximum likelihood (\"ML\")",
                  BUC = "conditional logit of the\n  dichotomised responses, blown up and clustered by unit (\"BUC\")",
                  CML = "conditional maximum likelihood (\"CML\")",
                  PCML = "pseudo-conditional maximum likelihood (\"PCML\")",
                  "modified profile likelihood (\"MPL\")")
    adj <- if (x$method == "MPL" && !is.na(x$adjust))
               sprintf(",\n  adjust = \"%s\": %s", x$adjust,
                       switch(x$adjust,
                              markov = "exact, by recursion over the response chain",
                              exact = "exact, by enumeration of the response sequences",
                              simulate = sprintf("simulated, %d sequences per unit", x$nsim)))
           else ""
    paste0(sprintf("%s fixed-effects %s, %s%s",
                   if (x$dynamic) "Dynamic" else "Static", model, est, adj),
           if (!is.null(x$correction)) paste0("\n", correction_label(x)))
}

print.fepanel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"),
        "\n\n", fit_label(x), "\n\n", sep = "")
    tab <- cbind(x$coefficients)
    cr <- x$correction
    if (is.null(cr)) {
        colnames(tab) <- x$method
    } else {
        ## the corrected estimates with their standard errors, beside the
        ## estimates they correct
        V <- fit_vcov(x, NULL, NULL, .fn = "print.fepanel")
        tab <- cbind(tab, std_errors(V), cr$original$coefficients)
        colnames(tab) <- c(paste(x$method, "corrected"), "Std. Error", x$method)
    }
    if (!is.null(x$coefficients_ml))
        tab <- cbind(tab, ML = x$coefficients_ml)
    print.default(format(tab, digits = digits), print.gap = 2L,
                  quote = FALSE)
    if (!is.null(cr))
        cat("Standard errors:", variance_label(attr(V, "type"), attr(V, "clusters"), cr$R,
                                               attr(V, "through")), "\n")
    cat(sprintf("\n%d units, %d observations", x$n_units, x$nobs))
    nd <- x$dropped[["units_flat"]] + x$dropped[["units_short"]]
    if (nd > 0)
        cat(sprintf(" (%s dropped)", count_of(nd, "unit")))
    cat("\n")
    if (is.null(cr) && x$method == "MPL" && x$dynamic && x$model == "logit")
        cat(lag_guidance(if (is.null(x$panel)) x$T else x$panel$T), "\n", sep = "")
    invisible(x)
}

## The variance's name in printed output: those of a corrected fit here,
## the others from vcov_label().
variance_label <- function(type, clusters = NULL, R = NULL, through = FALSE) {
    if (isTRUE(through))
        return(paste0(variance_label(type, clusters, R), ", through the correction"))
    switch(type,
           bootstrap = sprintf("variance in %d simulated panels, through the correction",
                               R),
           `bootstrap-model` = "inverse Hessian of the uncorrected fit, through the derivative of the correction",
           jackknife = "inverse Hessian of the uncorrected fit",
           vcov_label(type, clusters))
}

summary.fepanel <- function(object, vcov = NULL, cluster = NULL,
                            information = c("observed", "expected"),
                            data = NULL, ...) {
    check_dots(list(...), summary.fepanel, "summary.fepanel")
    est <- object$coefficients
    V <- fit_vcov(object, vcov, cluster, .fn = "summary.fepanel",
                  information = information, data = data)
    vtype <- if (is.matrix(vcov)) "user"
             else if (is.null(attr(V, "type"))) "hessian" else attr(V, "type")
    se <- std_errors(V)
    z <- est / se
    coefs <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                   `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
    ## sigma is not tested against zero
    if (object$model == "truncreg")
        coefs["sigma", 3:4] <- NA
    structure(list(call = object$call, label = fit_label(object),
                   coefficients = coefs, coefficients_ml = object$coefficients_ml,
                   vcov = V, vcov_type = vtype, clusters = attr(V, "clusters"),
                   information = attr(V, "information"),
                   R = attr(V, "R"), through = attr(V, "through"),
                   method = object$method, criterion = object$criterion,
                   loglik = object$loglik, n_units = object$n_units,
                   nobs = object$nobs, dropped = object$dropped,
                   na.action = object$na.action,
                   convergence = object$convergence),
              class = "summary.fepanel")
}

print.summary.fepanel <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  signif.stars = getOption("show.signif.stars"),
                                  ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"),
        "\n\n", x$label, "\n\nCoefficients:\n", sep = "")
    stats::printCoefmat(x$coefficients, digits = digits,
                        signif.stars = signif.stars, na.print = "", ...)
    cat("Standard errors:", variance_label(x$vcov_type, x$clusters, x$R, x$through),
        if (identical(x$information, "expected")) "(expected information)",
        "\n")
    if (!is.null(x$coefficients_ml)) {
        cat("\nMaximum likelihood estimates:\n")
        print.default(format(x$coefficients_ml, digits = digits),
                      print.gap = 2L, quote = FALSE)
    }
    d <- x$dropped
    cat(sprintf("\nUnits: %d used", x$n_units))
    if (d[["units_flat"]] + d[["units_short"]] > 0) {
        zero <- if (is.na(d["units_weightless"])) 0 else d[["units_weightless"]]
        why <- c(if (d[["units_flat"]] > 0)
                     sprintf("%d with a constant response", d[["units_flat"]]),
                 if (d[["units_short"]] > zero)
                     sprintf("%d with fewer than two observations",
                             d[["units_short"]] - zero),
                 if (zero > 0)
                     sprintf("%d whose weights are all 0", zero))
        cat(sprintf(", %d dropped (%s)", d[["units_flat"]] + d[["units_short"]],
                    paste(why, collapse = ", ")))
    }
    cat(sprintf("\nObservations: %d used", x$nobs))
    if (d[["obs_flat"]] + d[["obs_short"]] > 0)
        cat(sprintf(", %d in dropped units", d[["obs_flat"]] + d[["obs_short"]]))
    cat("\n")
    if (!is.null(x$na.action))
        cat(stats::naprint(x$na.action), "\n")
    ll <- format(x$loglik, digits = digits + 2L)
    if (x$method == "ML")
        cat(sprintf("Log-likelihood: %s\n", ll))
    else if (x$method == "BUC")
        cat(sprintf("Stacked conditional log-likelihood of the dichotomised responses: %s\n", ll))
    else if (x$method %in% conditional_methods)
        cat(sprintf("Conditional log-likelihood%s: %s\n",
                    if (x$method == "PCML") " of the approximating model"
                    else "", ll))
    else
        cat(sprintf("Modified profile log-likelihood: %s (logLik() and anova() use it);\n  log-likelihood at the estimate: %s\n",
                    format(x$criterion, digits = digits + 2L), ll))
    if (!is.null(conv <- x$convergence$conditional)) {
        cat(sprintf("Newton search: %d iterations, %s\n", conv$counts[[1L]],
                    if (conv$convergence == 0L) "converged" else "did not converge"))
        return(invisible(x))
    }
    conv <- x$convergence[[if (x$method == "ML") "ml" else "mpl"]]
    cat(sprintf("Newton search: %d iterations, %s\n", conv$iterations,
                if (conv$converged) "converged"
                else sprintf("did not converge (%s)", conv$reason)))
    invisible(x)
}

coef.fepanel <- function(object, ...) object$coefficients

nobs.fepanel <- function(object, ...) object$nobs

## The coefficients named by parm: names, numbers or a logical vector over
## all of them; all when missing.
select_parm <- function(parm, pnames, .fn) {
    if (missing(parm) || is.null(parm))
        return(pnames)
    k <- length(pnames)
    bad <- function()
        input_error("parm", "'parm' must name, number or select (a logical vector of length %d) coefficients among %s",
                    k, quoted(pnames), .fn = .fn)
    if (is.logical(parm)) {
        if (length(parm) != k || anyNA(parm))
            bad()
        parm <- pnames[parm]
    } else if (is.numeric(parm)) {
        if (anyNA(parm) || any(parm < 1 | parm > k | parm != round(parm)))
            bad()
        parm <- pnames[parm]
    } else if (!is.character(parm) || anyNA(parm) || !all(parm %in% pnames)) {
        bad()
    }
    if (!length(parm))
        bad()
    parm
}

check_level <- function(level, .fn) {
    if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
        level <= 0 || level >= 1)
        input_error("level", "'level' must be one number between 0 and 1",
                    .fn = .fn)
    level
}

ci_names <- function(a)
    paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                 digits = 3L), "%")

wald_interval <- function(est, se, parm, level, .fn) {
    parm <- select_parm(parm, names(est), .fn)
    a <- (1 - check_level(level, .fn)) / 2
    q <- stats::qnorm(c(a, 1 - a))
    se <- se[match(parm, names(est))]
    ci <- cbind(est[parm] + q[1L] * se, est[parm] + q[2L] * se)
    dimnames(ci) <- list(parm, ci_names(a))
    ci
}

## Wald intervals from the coefficients and a variance of the type asked
## for; or intervals that invert the (modified) likelihood-ratio statistic
## of the fit's criterion, the other coefficients maximised again at every
## trial value.
confint.fepanel <- function(object, parm, level = 0.95,
                            method = c("wald", "profile"), vcov = NULL,
                            cluster = NULL,
                            information = c("observed", "expected"),
                            data = NULL, ...) {
    check_dots(list(...), confint.fepanel, "confint.fepanel")
    method <- check_choice(method, c("wald", "profile"), "method",
                           .fn = "confint.fepanel")
    if (method == "wald") {
        V <- fit_vcov(object, vcov, cluster, .fn = "confint.fepanel",
                      information = information, data = data)
        return(wald_interval(object$coefficients, std_errors(V), parm, level,
                             .fn = "confint.fepanel"))
    }
    if (!is.null(vcov) || !is.null(cluster) ||
        check_information(information, object, "confint.fepanel") != "observed")
        input_error("vcov", "profile intervals come from the criterion itself; 'vcov', 'cluster' and 'information' go with method = \"wald\"",
                    .fn = "confint.fepanel")
    ## PCML's second step is conditional on the first step's estimates and
    ## BUC's stacked criterion counts each response once per cutoff:
    ## neither falls by half a chi-squared away from its estimate
    if (object$method %in% c("PCML", "BUC"))
        input_error("method", "profile intervals are available for ML, MPL and CML fits; a %s fit has Wald intervals (method = \"wald\"), from its %s variance",
                    object$method, if (object$method == "PCML") "two-step" else "stacked",
                    .fn = "confint.fepanel")
    if (is.null(object$panel))
        input_error("method", "a fit made from worker_data() has Wald intervals only (method = \"wald\"): profiling evaluates its criterion away from the estimate, on a panel that stayed on the workers; refit in this session",
                    .fn = "confint.fepanel")
    parm <- select_parm(parm, names(object$coefficients), "confint.fepanel")
    if (!is.null(object$correction))
        return(corrected_profile_interval(object, parm,
                                          check_level(level, "confint.fepanel")))
    profile_interval(object, parm, check_level(level, "confint.fepanel"))
}

## The log-likelihood at the estimate for an ML fit.  For an MPL fit the
## maximised modified profile log-likelihood, the criterion the fit
## maximises, so that likelihood-ratio tests of nested MPL fits (anova(),
## lmtest::lrtest) are modified likelihood-ratio tests; its df counts the
## coefficients only, the unit effects being profiled out.
logLik.fepanel <- function(object, ...) {
    ## BUC's stacked criterion counts each response once per cutoff: it is
    ## no likelihood, and like a quasi-likelihood has no degrees of freedom
    ## for AIC and BIC
    if (object$method == "BUC")
        return(structure(object$loglik, df = NA_integer_, nobs = object$nobs,
                         criterion = "stacked conditional likelihood of the dichotomised responses",
                         class = "logLik"))
    ## a conditional likelihood has no unit effects to count
    if (object$method %in% conditional_methods)
        return(structure(object$loglik, df = length(object$coefficients),
                         nobs = object$nobs, class = "logLik"))
    if (object$method == "ML")
        return(structure(object$loglik,
                         df = length(object$coefficients) + object$n_units,
                         nobs = object$nobs, class = "logLik"))
    structure(object$criterion, df = length(object$coefficients),
              nobs = object$nobs, criterion = "modified profile likelihood",
              class = "logLik")
}

## update() of a bias-corrected fit refits what was called, the correction
## included: bias_correct() of the updated fit with the correction's
## settings and its seed, so that a fit updated with nothing changed is
## the fit it was.  The units the refits simulate are inferred: "used"
## where the correction could have simulated the dropped units too and
## did not.  Its maxit, cores and cluster are those it was run with (the
## cluster as called, evaluated where update() is, as fepanel()'s call is).
## Arguments of update() that only bias_correct() takes (R = 200,
## type = "one-step") change the correction.
update_corrected <- function(object, call, evaluate, env) {
    cr <- object$correction
    args <- if (identical(cr$method, "jackknife")) list(type = "jackknife")
            else {
                flat <- object$dropped[["units_flat"]]
                asked_used <- identical(cr$units, "used") && isTRUE(flat > 0) &&
                    object$model != "truncreg" && is.null(object$panel$weights)
                list(R = cr$R, type = cr$method, tol = cr$tol, vcov = cr$vcov,
                     units = if (asked_used) "used" else "all",
                     effects = if (identical(cr$effects, "profile")) "profile" else "posterior",
                     seed = cr$seed,
                     maxit = if (is.null(cr$maxit)) max(20L, cr$iterations) else cr$maxit,
                     cores = if (is.null(cr$cores)) 1L else cr$cores)
            }
    if (!is.null(cr$cl))
        args$cl <- cr$cl
    own <- setdiff(names(formals(bias_correct)),
                   c("fit", fepanel_args, names(formals(fepanel_control))))
    for (a in intersect(names(call), own)) {
        args[[a]] <- if (evaluate) eval(call[[a]], env) else call[[a]]
        call[[a]] <- NULL
    }
    ## a jackknife asked for takes no bootstrap settings, and a bootstrap
    ## asked for of a jackknife fit takes its defaults
    if (identical(args$type, "jackknife"))
        args <- args["type"]
    if (!evaluate)
        return(as.call(c(list(quote(bias_correct), call), args)))
    ## the recorded cluster is an expression of the caller's
    if (is.language(args$cl))
        args$cl <- eval(args$cl, env)
    do.call(bias_correct, c(list(eval(call, env)), args))
}

## The graphical parameters plot.fepanel() passes on.
plot_pars <- c("main", "sub", "xlim", "log", "axes", "ann",
               "frame.plot", "asp", "bty", "cex", "cex.axis", "cex.lab",
               "cex.main", "cex.sub", "col.axis", "col.lab", "col.main",
               "col.sub", "family", "font", "font.axis", "font.lab",
               "font.main", "font.sub", "las", "mgp", "tck", "tcl", "xaxs",
               "yaxs", "xaxt", "yaxt", "panel.first", "panel.last")

## Relative profile and modified profile log-likelihood of one coefficient:
## each criterion minus its maximum, the other coefficients re-maximised at
## every grid point.  Returns the curves invisibly.
plot.fepanel <- function(x, which = 1L, grid = NULL, n = 31L, level = 0.95,
                         ...) {
    ## graphical parameters go on to matplot(); the curves' own colours,
    ## line types and limits are set here
    check_dots(list(...), plot.fepanel, "plot.fepanel", allowed = plot_pars)
    check_unit_effects(x, "plot.fepanel")
    ## the workers of a cluster fit are gone: its criteria can no longer
    ## be profiled
    if (is.null(x$panel))
        input_error("x", "a fit made from worker_data() cannot be plotted: its panel stayed on the workers; refit in this session to plot",
                    .fn = "plot.fepanel")
    cf <- x$coefficients
    k <- length(cf)
    if (!is.null(grid) && (!is.numeric(grid) || length(grid) < 2L ||
                           !all(is.finite(grid))))
        input_error("grid", "'grid' must hold at least two finite values",
                    .fn = "plot.fepanel")
    if (is.null(grid) && !(is.numeric(n) && length(n) == 1L && is.finite(n) &&
                           n >= 2 && n == round(n)))
        input_error("n", "'n' must be one whole number >= 2", .fn = "plot.fepanel")
    check_level(level, "plot.fepanel")
    j <- if (is.character(which)) match(which, names(cf)) else as.integer(which)
    if (length(j) != 1L || is.na(j) || j < 1L || j > k)
        input_error("which", "'which' must name or number one of the coefficients %s",
                    quoted(names(cf)), .fn = "plot.fepanel")
    ## an ML fit was not refused it: the adjustment is first used here
    if (identical(x$adjust, "exact"))
        check_exact_T(x$panel$T, .fn = "plot.fepanel")
    if (!is.null(x$seed)) {
        restore_seed <- keep_seed()
        on.exit(restore_seed(), add = TRUE)
    }
    ## the maxima of the criteria: the profile log-likelihood's at the ML
    ## estimate, the modified criterion's at the MPL estimate (found for
    ## an ML fit, whose modified criterion was not maximised)
    ml_fit <- x$method == "ML"
    ## a weighted fit (ML only) has no modified criterion: its profile alone
    weighted <- !is.null(x$panel$weights)
    mpl_fit <- x
    if (weighted) {
        top <- list(par = x$theta, value = NA_real_)
    } else if (ml_fit) {
        mpl_fit$method <- "MPL"
        mpl_fit$sims <- if (identical(x$adjust, "simulate"))
            core_sims(fit_core(x), x$model, x$theta_ml, x$alpha_ml, x$nsim, x$seed)
        ev <- function(th, deriv) fit_eval(mpl_fit, th, deriv)
        top <- newton_search(ev, x$theta_ml, x$control)
        mpl_fit$theta <- top$par
    } else top <- list(par = x$theta, value = x$criterion)
    se <- sqrt(x$vcov_theta[j, j])
    if (!is.finite(se))
        se <- 0.1 * max(1, abs(x$theta[j]))
    centres <- c(x$theta_ml[j], if (!weighted) top$par[j])
    ## sigma is searched as log sigma, an ordered fit's first cutpoint as
    ## its log; the later cutpoints are sums of exponentials of coordinates
    ## of the search, along none of which the criterion can be drawn
    p_ord <- if (x$model %in% ordered_models) ncol(x$panel$X)
    if (!is.null(p_ord) && j > p_ord + 1L)
        input_error("which", "the cutpoint %s is a sum of the coordinates the criterion is searched along, so it has no curve here; its profile interval is confint(fit, %s, method = \"profile\")",
                    quoted(names(cf)[j]), deparse(names(cf)[j]), .fn = "plot.fepanel")
    on_log <- (x$model == "truncreg" && j == k) ||
        (!is.null(p_ord) && j == p_ord + 1L)
    g <- if (is.null(grid))
             seq(min(centres) - 3 * se, max(centres) + 3 * se, length.out = n)
         else if (on_log) log(grid) else as.double(grid)
    pl_fit <- x
    pl_fit$theta <- x$theta_ml
    pl_curve <- profile_criterion(pl_fit, j, g, criterion = "PL")
    mpl_curve <- if (weighted) rep(NA_real_, length(g))
                 else profile_criterion(mpl_fit, j, g, criterion = "MPL")
    rel <- cbind(pl_curve - x$criterion_ml, mpl_curve - top$value)
    at <- if (on_log) exp(g) else g
    cut <- -stats::qchisq(level, 1) / 2
    lo <- max(min(rel, na.rm = TRUE), 4 * cut)
    ## headroom above 0 for the legend
    graphics::matplot(at, rel, type = "l", lty = c(2L, 1L), col = c(2L, 1L),
                      lwd = 2, ylim = c(lo, -0.15 * lo), xlab = names(cf)[j],
                      ylab = "relative log-likelihood", ...)
    graphics::abline(h = cut, col = "grey50", lty = 3L)
    graphics::abline(v = if (on_log) exp(centres) else centres,
                     col = c(2L, 1L), lty = 3L)
    shown <- if (weighted) 1L else 1:2
    graphics::legend("top", c("profile", "modified profile")[shown],
                     lty = c(2L, 1L)[shown], col = c(2L, 1L)[shown], lwd = 2,
                     bty = "n", horiz = TRUE)
    invisible(data.frame(value = at, profile = rel[, 1L], modified = rel[, 2L]))
}

## ---- the criterion as a function of theta, for profiling and testing ----------

## The fit's criterion maximised over the other coordinates with
## coordinate j of theta held at v: Newton steps with the fixed curvature of
## the fit (the block of minus its Hessian), halved while the value falls,
## from `start` or else the first-order path
## theta_-j + (v - theta_j) V_-j,j / V_jj.  One evaluation per trial point
## gives the value and the gradient; the gradient's coordinate j at the
## constrained maximum is the slope of the profile (envelope theorem).
profile_at <- function(fit, j, v, start = NULL, co = profile_coords(fit)) {
    theta <- co$par
    full <- function(r) append(r, v, j - 1L)
    if (length(theta) == 1L) {
        e <- co$eval(v)
        return(list(value = e$value, slope = e$gradient[1L], par = numeric()))
    }
    V <- co$V
    r <- if (!is.null(start)) start
         else theta[-j] + (v - theta[j]) * V[-j, j] / V[j, j]
    H <- solve(V)[-j, -j, drop = FALSE]
    e <- co$eval(full(r))
    for (it in seq_len(50L)) {
        step <- drop(solve(H, e$gradient[-j]))
        ## a criterion without a finite slope here (the estimate at the
        ## edge of its existence) is left where it is
        if (!all(is.finite(step)) || max(abs(step)) < 1e-9 * max(1, max(abs(r))))
            break
        t <- 1
        repeat {
            cand <- co$eval(full(r + t * step))
            if (is.finite(cand$value) && cand$value >= e$value - 1e-12 * abs(e$value))
                break
            t <- t / 2
            if (t < 1e-4)
                break
        }
        if (t < 1e-4)
            break
        r <- r + t * step
        e <- cand
    }
    list(value = e$value, slope = e$gradient[j], par = r)
}

## The coordinates a coefficient is profiled in, with their estimate, their
## variance and the criterion with its gradient in them.  theta itself, but
## for an ordered fit the reported coefficients (its cutpoints are sums of
## exponentials of theta, so that holding one cutpoint fixed holds no
## coordinate of theta).  Cutpoints that do not increase from above 0 are
## outside the model, where the criterion is -Inf.  A CML fit's criterion
## is its conditional log-likelihood.
profile_coords <- function(fit) {
    if (fit$method == "CML")                 # R/cml.R
        return(cml_profile_coords(fit))
    if (!(fit$model %in% ordered_models))
        return(list(par = fit$theta, V = fit$vcov_theta,
                    eval = function(th) fit_eval(fit, th, deriv = 1L)))
    maps <- ordered_maps(colnames(fit$panel$X), fit$panel$levels)
    p <- ncol(fit$panel$X)
    list(par = as.double(fit$coefficients), V = unname(fit$vcov),
         eval = function(cf) {
             if (any(diff(c(0, cf[-seq_len(p)])) <= 0))
                 return(list(value = -Inf, gradient = rep(NA_real_, length(cf))))
             th <- maps$from_coef(cf)
             e <- fit_eval(fit, th, deriv = 1L)
             e$gradient <- drop(solve(t(maps$jacobian(th)), e$gradient))
             e
         })
}

## The two values of coefficient j where the signed root of twice the fall
## of the profiled criterion from its maximum, nearly linear in the
## coefficient, reaches -+ the normal quantile: Newton steps on it from the
## Wald limits, with bisection against the estimate should a step leave
## the bracket.
profile_interval <- function(fit, parm, level) {
    co <- profile_coords(fit)
    if (anyNA(co$V))
        fit_error("profile intervals need the Hessian of the fit, which is not negative definite")
    top <- co$eval(co$par)$value
    z <- stats::qnorm((1 + level) / 2)
    pnames <- names(fit$coefficients)
    a <- (1 - level) / 2
    out <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, ci_names(a)))
    for (p in parm) {
        j <- match(p, pnames)
        se <- sqrt(co$V[j, j])
        th <- co$par[j]
        for (side in c(-1, 1)) {
            v <- th + side * z * se
            inner <- th
            start <- NULL
            found <- FALSE
            for (it in seq_len(30L)) {
                pr <- profile_at(fit, j, v, start, co)
                fall <- 2 * (top - pr$value)
                if (!is.finite(fall))
                    break
                rt <- sqrt(max(fall, 0))
                if (abs(rt - z) < 1e-7) {
                    found <- TRUE
                    break
                }
                if (rt < z)
                    inner <- v
                start <- pr$par
                ## d rt / d v = -slope / rt, from d fall / d v = -2 slope
                d <- -pr$slope / max(rt, 1e-8)
                nv <- v - (rt - z) / d
                ## a step away from the estimate past the next doubling, or
                ## back behind the last inner point, is replaced by
                ## bisection or doubling
                if (!is.finite(nv) || side * (nv - inner) <= 0)
                    nv <- (v + inner) / 2
                else if (side * (nv - th) > 2 * side * (v - th))
                    nv <- th + 2 * (v - th)
                v <- nv
            }
            if (!found) {
                fit_warning("the profile interval of '%s' does not close on the %s",
                            p, if (side < 0) "left" else "right")
                next
            }
            out[p, if (side < 0) 1L else 2L] <- v
        }
        if (fit$model == "truncreg" && p == "sigma")
            out[p, ] <- exp(out[p, ])
    }
    out
}

## ---- nested fits ------------------------------------------------------------------

## Likelihood-ratio tests of nested fits of one kind: twice the gain of the
## log-likelihood for ML fits, of the modified profile log-likelihood for
## MPL fits (logLik() returns that criterion for them).
anova.fepanel <- function(object, ..., test = "Chisq") {
    fits <- c(list(object), list(...))
    nm <- names(fits)
    if (!is.null(nm) && any(named <- nzchar(nm[-1L])))
        unknown_argument(nm[-1L][named][1L], "test", "anova.fepanel")
    ## the statistic is referred to the chi-squared distribution, which
    ## glm's anova() calls "Chisq" or "LRT"
    if (!identical(test, "Chisq") && !identical(test, "LRT"))
        input_error("test", "'test' must be \"Chisq\" or \"LRT\" (the same likelihood-ratio test)",
                    .fn = "anova.fepanel")
    if (length(fits) < 2L)
        input_error("...", "anova() compares two or more nested fits, e.g. anova(fit0, fit1)",
                    .fn = "anova.fepanel")
    if (!all(vapply(fits, inherits, NA, "fepanel")))
        input_error("...", "every model given to anova() must be a fit from fepanel()",
                    .fn = "anova.fepanel")
    same <- function(f) c(f$model, f$method, f$dynamic, f$nobs,
                          paste(f$panel$ids, collapse = "\r"),
                          if (identical(f$method, "MPL")) f$adjust)
    ## the second step's criterion holds the first step's estimate fixed:
    ## twice its gain is not chi-squared
    if (identical(object$method, "PCML"))
        input_error("object", "anova() has no likelihood-ratio test for PCML fits: the pseudo-conditional criterion plugs in the first step's estimate; compare them by Wald tests from vcov()",
                    .fn = "anova.fepanel")
    ## the stacked criterion counts each response once per cutoff: the
    ## dichotomisations are dependent, and twice its gain is not
    ## chi-squared either
    if (identical(object$method, "BUC"))
        input_error("object", "anova() has no likelihood-ratio test for BUC fits: the stacked criterion of the dichotomised responses is no likelihood; compare them by Wald tests from vcov()",
                    .fn = "anova.fepanel")
    ## a bias-corrected estimate does not maximise the criterion, so that
    ## twice the difference of the criteria there is no likelihood ratio:
    ## the test is that of the fits before their correction
    corrected <- vapply(fits, function(f) !is.null(f$correction), NA)
    fits <- lapply(fits, function(f) if (is.null(f$correction)) f else uncorrected_fit(f))
    ref <- same(fits[[1L]])
    if (!all(vapply(fits[-1L], function(f) identical(same(f), ref), NA)))
        input_error("...", "the fits must share the model, the method, the adjustment and the observations and units used",
                    .fn = "anova.fepanel")
    k <- vapply(fits, function(f) length(f$coefficients), 0L)
    o <- order(k)
    fits <- fits[o]
    k <- k[o]
    nested <- vapply(seq_along(fits)[-1L], function(m)
        all(names(fits[[m - 1L]]$coefficients) %in% names(fits[[m]]$coefficients)), NA)
    if (!all(nested) || any(diff(k) == 0L))
        input_error("...", "the fits must be nested: the coefficients of each fit among those of the next larger one",
                    .fn = "anova.fepanel")
    ll <- vapply(fits, function(f) as.numeric(stats::logLik(f)), 0)
    stat <- c(NA, 2 * diff(ll))
    ## each fit's adjustment is computed at its own ML estimate, so the
    ## modified criteria of nested fits are not nested: the larger fit's
    ## may be the lower.  A simulated adjustment, from each fit's own
    ## draws, adds the noise of both.
    negative <- any(stat < 0, na.rm = TRUE)
    if (identical(method <- fits[[1L]]$method, "MPL")) {
        if (identical(fits[[1L]]$adjust, "simulate"))
            fit_warning("anova(): the fits' adjustments are simulated (adjust = \"simulate\"), each from its own draws, so their modified likelihood ratio%s carries the simulation's noise; adjust = \"markov\" is exact",
                        if (negative) " (here negative)" else "")
        else if (negative)
            fit_warning("anova(): the modified likelihood ratio is negative: each fit's adjustment is computed at its own maximum likelihood estimate, so the modified criteria of nested fits need not be nested, and the test says nothing here; Wald tests from vcov() or the likelihood ratio of ML fits do")
    }
    dfs <- c(NA, diff(k))
    tab <- data.frame(k, ll, dfs, stat,
                      stats::pchisq(stat, dfs, lower.tail = FALSE),
                      check.names = FALSE)
    mpl <- method == "MPL"
    names(tab) <- c("Coefficients", if (mpl) "modified logLik" else "logLik",
                    "Df", if (mpl) "modified LR" else "LR", "Pr(>Chisq)")
    forms <- vapply(fits, function(f) deparse1(f$formula), "")
    rownames(tab) <- seq_along(fits)
    structure(tab, heading = c(
        switch(method,
               ML = "Likelihood-ratio tests of nested maximum likelihood fits\n",
               CML = "Likelihood-ratio tests of nested conditional maximum likelihood fits\n",
               "Modified likelihood-ratio tests of nested modified profile likelihood fits:\n  twice the gain of the maximised modified profile log-likelihood\n"),
        if (any(corrected[o])) "Of the fits before their bias correction (corrected estimates maximise nothing)\n",
        paste0("Model ", seq_along(forms), ": ", forms, collapse = "\n")),
        class = c("anova", "data.frame"))
}
