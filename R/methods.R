## Methods for "fepanel" fits.

fit_label <- function(x) {
    model <- switch(x$model, logit = "logit", probit = "probit",
                    truncreg = "truncated normal regression")
    est <- if (x$method == "ML") "maximum likelihood"
           else "modified profile likelihood"
    adj <- if (x$method == "MPL" && !is.na(x$adjust))
               switch(x$adjust,
                      markov = ",\n  adjustment by recursion over the response chain",
                      exact = ",\n  adjustment by enumeration of the response sequences",
                      simulate = sprintf(",\n  adjustment simulated with %d sequences per unit",
                                         x$nsim))
           else ""
    paste0(sprintf("%s fixed-effects %s, %s%s",
                   if (x$dynamic) "Dynamic" else "Static", model, est, adj),
           if (!is.null(x$correction)) paste0("\n", correction_label(x)))
}

print.fepanel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
    cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"),
        "\n\n", fit_label(x), "\n\n", sep = "")
    tab <- cbind(x$coefficients)
    colnames(tab) <- x$method
    if (!is.null(x$coefficients_ml))
        tab <- cbind(tab, ML = x$coefficients_ml)
    print.default(format(tab, digits = digits), print.gap = 2L,
                  quote = FALSE)
    cat(sprintf("\n%d units, %d observations", x$n_units, x$nobs))
    nd <- x$dropped[["units_flat"]] + x$dropped[["units_short"]]
    if (nd > 0)
        cat(sprintf(" (%s dropped)", count_of(nd, "unit")))
    cat("\n")
    invisible(x)
}

summary.fepanel <- function(object, ...) {
    est <- object$coefficients
    se <- sqrt(diag(object$vcov))
    z <- est / se
    coefs <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
                   `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
    ## sigma is not tested against zero
    if (object$model == "truncreg")
        coefs["sigma", 3:4] <- NA
    structure(list(call = object$call, label = fit_label(object),
                   coefficients = coefs, coefficients_ml = object$coefficients_ml,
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
    if (!is.null(x$coefficients_ml)) {
        cat("\nMaximum likelihood estimates:\n")
        print.default(format(x$coefficients_ml, digits = digits),
                      print.gap = 2L, quote = FALSE)
    }
    d <- x$dropped
    cat(sprintf("\nUnits: %d used", x$n_units))
    if (d[["units_flat"]] + d[["units_short"]] > 0) {
        why <- c(if (d[["units_flat"]] > 0)
                     sprintf("%d with a constant response", d[["units_flat"]]),
                 if (d[["units_short"]] > 0)
                     sprintf("%d with fewer than two observations",
                             d[["units_short"]]))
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
    else
        cat(sprintf("Modified profile log-likelihood: %s;  log-likelihood at the estimate: %s\n",
                    format(x$criterion, digits = digits + 2L), ll))
    conv <- x$convergence[[if (x$method == "ML") "ml" else "mpl"]]
    cat(sprintf("Newton search: %d iterations, %s\n", conv$iterations,
                if (conv$converged) "converged"
                else sprintf("did not converge (%s)", conv$reason)))
    invisible(x)
}

coef.fepanel <- function(object, ...) object$coefficients

vcov.fepanel <- function(object, ...) object$vcov

nobs.fepanel <- function(object, ...) object$nobs

## Wald intervals from the coefficients and their variance.
confint.fepanel <- function(object, parm, level = 0.95, ...) {
    cf <- object$coefficients
    pnames <- names(cf)
    if (missing(parm))
        parm <- pnames
    else if (is.numeric(parm))
        parm <- pnames[parm]
    a <- (1 - level) / 2
    q <- stats::qnorm(c(a, 1 - a))
    se <- sqrt(diag(object$vcov))[parm]
    ci <- cbind(cf[parm] + q[1L] * se, cf[parm] + q[2L] * se)
    dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                            scientific = FALSE, digits = 3L),
                                     "%"))
    ci
}

## The log-likelihood at the estimate, the unit effects at their profile
## values: the maximised criterion for ML fits.
logLik.fepanel <- function(object, ...)
    structure(object$loglik,
              df = length(object$coefficients) + object$n_units,
              nobs = object$nobs, class = "logLik")

## Relative profile and modified profile log-likelihood of one coefficient:
## each criterion minus its maximum, the other coefficients re-maximised at
## every grid point.  Returns the curves invisibly.
plot.fepanel <- function(x, which = 1L, grid = NULL, n = 31L, level = 0.95,
                         ...) {
    cf <- x$coefficients
    k <- length(cf)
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
    mpl_fit <- x
    if (ml_fit) {
        mpl_fit$method <- "MPL"
        mpl_fit$sims <- if (identical(x$adjust, "simulate"))
            core_sims(x$core, x$model, x$theta_ml, x$alpha_ml, x$nsim, x$seed)
        ev <- function(th, deriv) fit_eval(mpl_fit, th, deriv)
        top <- newton_search(ev, x$theta_ml, x$control)
        mpl_fit$theta <- top$par
    } else top <- list(par = x$theta, value = x$criterion)
    se <- sqrt(x$vcov_theta[j, j])
    if (!is.finite(se))
        se <- 0.1 * max(1, abs(x$theta[j]))
    centres <- c(x$theta_ml[j], top$par[j])
    on_log <- x$model == "truncreg" && j == k   # sigma: searched as log sigma
    g <- if (is.null(grid))
             seq(min(centres) - 3 * se, max(centres) + 3 * se, length.out = n)
         else if (on_log) log(grid) else as.double(grid)
    pl_fit <- x
    pl_fit$theta <- x$theta_ml
    pl_curve <- profile_criterion(pl_fit, j, g, criterion = "PL")
    mpl_curve <- profile_criterion(mpl_fit, j, g, criterion = "MPL")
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
    graphics::legend("top", c("profile", "modified profile"),
                     lty = c(2L, 1L), col = c(2L, 1L), lwd = 2, bty = "n",
                     horiz = TRUE)
    invisible(data.frame(value = at, profile = rel[, 1L], modified = rel[, 2L]))
}
