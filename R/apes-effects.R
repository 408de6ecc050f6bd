## Unit effects and average partial effects that hold up in short panels.
##
## The profile root alpha_i(psi) of a unit with T_i observations has a bias
## of order 1/T_i, and the average of a nonlinear function of it has a
## second bias of the same order from the root's variance.  Both are
## removed here, for every unit, including those whose response does not
## vary (their profile roots are infinite):
##
##  * the effect of unit i solves the bias-reducing adjusted score
##        U_i(alpha) + A_i(alpha) = 0,   A_i = -(k_{a,aa} + k_{aaa} / 2) / I_i,
##    with U_i the unit's score, I_i its expected alpha-information and the
##    k the cumulants E[U dU / d alpha], E[d^2 U / d alpha^2] of the unit's
##    model.  The root has bias o(1/T) and is finite for a constant response.
##    For a static panel A_i = sum_t f f' / (P (1 - P)) / (2 I_i), for the
##    logit half the derivative of log I_i (the Jeffreys term the static
##    modified likelihood adds).  For a dynamic panel the expectations run
##    over the unit's response chain given y_i0, by a forward recursion over
##    P(y_{t-1} = 1) and D_t = E[U_{i,<=t} 1{y_t = 1}]; the score is then
##    correlated with the information through the lags, which adds
##    sum_t (w_t(1) - w_t(0)) D_{t-1} / I_i to A_i.
##
##  * the effect's contribution to the APE, sum_t h_it over the unit's
##    observations, is corrected for the variance 1 / I_i of the root:
##        sum_t h_it - sum_t h''_it / (2 I_i) - C_i / I_i,
##    where C_i = sum_t (h'_t(lag 1) - h'_t(lag 0)) D_{t-1} is the
##    covariance of the unit's score with the lags that h reads (zero for
##    a static panel and for the effect of the lag itself).  Averaged over
##    the units used, each unit also loses its expected contribution with a
##    constant response, corrected alike.
##
## The core (src/core/apes_penalised.cpp) solves the effects and sums the
## corrected effects with their exact derivatives; the effects' solves in
## R below serve bias_correct() and predict().

## ---- the panel of every unit ---------------------------------------------

## The stacked panel the estimators read: X (the lag column last when
## dynamic), y, T, which units the fit kept, the offset per row and
## (dynamic) restart, 1 where a row's lag starts the response chain anew
## (a unit's first row and the first row of each later spell).  Rows of a
## unit are adjacent and in time order.
effects_panel <- function(model, dynamic, X, y, T, kept = rep(TRUE, length(T)),
                          offset = NULL, restart = NULL) {
    T <- as.integer(T)
    n <- length(T)
    unit <- rep.int(seq_len(n), T)
    first <- c(0L, cumsum(T)[-n]) + 1L
    pos <- seq_along(unit) - first[unit] + 1L
    if (dynamic && is.null(restart))
        restart <- as.integer(pos == 1L)
    ## rows and units by period, for the forward recursion
    by_t <- lapply(seq_len(max(T)), function(t) {
        u <- which(T >= t)
        list(units = u, rows = first[u] + t - 1L)
    })
    list(model = model, dynamic = dynamic, X = X, y = y, T = T,
         unit = unit, pos = pos, by_t = by_t, kept = kept, n = n,
         offset = if (is.null(offset)) 0 else offset,
         restart = if (dynamic) restart == 1L)
}

## The rows of every unit of a fit, the units it dropped for a constant
## response included, from the rows the fit holds, the units in the order
## of their identifiers: X, y, T, offset (NULL when 0), weights (NULL when
## unweighted), restart (dynamic), kept (the units the fit used) and ids.
penalised_rows <- function(fit, effects = "penalised") {
    pd <- held_data(fit, sprintf("effects = \"%s\"", effects))
    fl <- pd$flat
    if (!is.null(fl) && anyNA(fl$X)) {
        extra <- fl$unknown
        input_error("effects", "effects = \"%s\" %s, those dropped for a constant response included, and %s only in those units, so the fit has no coefficient for %s; use effects = \"profile\" or \"corrected\"",
                    effects,
                    if (effects == "posterior") "estimates the distribution of the unit effects from every unit"
                    else "solves the effect of every unit",
                    paste(quoted(extra), if (length(extra) > 1L) "occur" else "occurs"),
                    if (length(extra) > 1L) "them" else "it", .fn = "apes")
    }
    ids <- c(pd$ids, fl$ids)
    T <- c(pd$T, fl$T)
    kept <- rep(c(TRUE, FALSE), c(length(pd$T), length(fl$T)))
    ## the units in the order of the frame's units
    o <- order(match(ids, pd$units$label))
    first <- cumsum(c(1L, T))[seq_along(T)]
    rows <- sequence(T[o], first[o])
    off <- NULL
    if (!is.null(pd$offset) || !is.null(fl$offset))
        off <- c(if (is.null(pd$offset)) double(length(pd$y)) else pd$offset,
                 if (!is.null(fl)) { if (is.null(fl$offset)) double(length(fl$y)) else fl$offset })[rows]
    wt <- NULL
    if (!is.null(pd$weights)) {
        if (!is.null(fl) && is.null(fl$weights))
            input_error("fit", "the effects of every unit of a weighted fit need the weights of the units it dropped, which this fit does not hold; use effects = \"corrected\"",
                        .fn = "apes")
        wt <- c(pd$weights, fl$weights)[rows]
    }
    X <- if (is.null(fl)) pd$X else rbind(pd$X, fl$X)
    list(X = X[rows, , drop = FALSE], y = c(pd$y, fl$y)[rows], T = T[o],
         offset = off, weights = wt, kept = kept[o], ids = ids[o],
         restart = if (fit$dynamic) as.integer(c(pd$restart, fl$restart)[rows]))
}

## The panel of every unit of a fit as effects_panel() lays it out.
effects_panel_fit <- function(fit) {
    r <- penalised_rows(fit)
    ep <- effects_panel(fit$model, fit$dynamic, r$X, r$y, r$T, r$kept,
                        offset = r$offset, restart = r$restart)
    ep$ids <- r$ids
    ep
}

## The covariates' part of eta without the lag, and the lag's coefficient.
panel_offset <- function(ep, psi) {
    p <- ncol(ep$X)
    if (!ep$dynamic)
        return(list(off = ep$offset + drop(ep$X %*% psi), gamma = 0))
    list(off = ep$offset + drop(ep$X[, -p, drop = FALSE] %*% psi[-p]),
         gamma = psi[p])
}

## ---- the unit quantities --------------------------------------------------

## At alpha (one per unit) and psi: the score U, the expected information
## I, the adjustment A, and D_{t-1} per row (dynamic; 0 otherwise).
unit_quantities <- function(ep, alpha, psi, adjusted = TRUE) {
    model <- ep$model
    n <- ep$n
    u <- ep$unit
    o <- panel_offset(ep, psi)
    eta <- alpha[u] + o$off
    if (ep$dynamic)
        eta <- eta + o$gamma * ep$X[, ncol(ep$X)]
    U <- sum_by_unit(link_terms(model, eta, ep$y)$u, u, n)
    if (!adjusted)
        return(list(U = U, G = U, I = sum_by_unit(link_terms(model, eta)$w, u, n)))
    Dprev <- double(length(eta))
    if (!ep$dynamic) {
        lt <- link_terms(model, eta)
        I <- sum_by_unit(lt$w, u, n)
        num <- 0.5 * sum_by_unit(lt$q, u, n)
    } else {
        I <- num <- D <- pi1 <- double(n)      # pi1: P(y_{t-1} = 1)
        lag <- ep$X[, ncol(ep$X)]
        for (bt in ep$by_t) {
            k <- bt$units
            e0 <- alpha[k] + o$off[bt$rows]
            l0 <- link_terms(model, e0)
            l1 <- link_terms(model, e0 + o$gamma)
            ## a chain starts from its observed lag
            new <- ep$restart[bt$rows]
            p1 <- ifelse(new, lag[bt$rows], pi1[k])
            p0 <- 1 - p1
            Dk <- ifelse(new, 0, D[k])
            Dprev[bt$rows] <- Dk
            I[k] <- I[k] + p0 * l0$w + p1 * l1$w
            num[k] <- num[k] + 0.5 * (p0 * l0$q + p1 * l1$q) + (l1$w - l0$w) * Dk
            D[k] <- Dk * (l1$P - l0$P) + p0 * l0$f + p1 * l1$f
            pi1[k] <- p0 * l0$P + p1 * l1$P
        }
    }
    A <- num / I
    list(U = U, G = U + A, I = I, A = A, Dprev = Dprev)
}

sum_by_unit <- function(v, unit, n) {
    s <- double(n)
    r <- rowsum(v, unit, reorder = FALSE)
    s[as.integer(rownames(r))] <- r
    s
}

## ---- the unit effects ---------------------------------------------------------

## The roots of the adjusted score (adjusted = TRUE) or of the score, every
## unit at once: a bracket is widened until the score changes sign, then
## Newton steps on a central-difference slope, a bisection wherever a step
## would leave the bracket.  Units whose score has no sign change (a
## constant response, not adjusted) get -Inf or Inf.
unit_roots <- function(ep, psi, start, adjusted = TRUE, tol = 1e-10,
                       maxit = 200L) {
    G <- function(a) unit_quantities(ep, a, psi, adjusted)$G
    n <- ep$n
    lo <- start - 1
    hi <- start + 1
    glo <- G(lo)
    ghi <- G(hi)
    ## the score decreases in alpha: widen downwards while G(lo) < 0 and
    ## upwards while G(hi) > 0
    width <- 1
    ## a score that is not finite (the index far out, its probabilities
    ## under- or overflowing) leaves its unit unsolved: NA
    lost_score <- function() !is.finite(glo) | !is.finite(ghi)
    for (k in seq_len(60L)) {
        down <- glo < 0 & !lost_score()
        up <- ghi > 0 & !lost_score()
        if (!any(down | up))
            break
        width <- 2 * width
        if (any(down)) {
            hi[down] <- lo[down]; ghi[down] <- glo[down]
            lo[down] <- lo[down] - width
            glo[down] <- G(lo)[down]
        }
        if (any(up)) {
            lo[up] <- hi[up]; glo[up] <- ghi[up]
            hi[up] <- hi[up] + width
            ghi[up] <- G(hi)[up]
        }
    }
    nan <- lost_score()
    open <- !nan & (glo < 0 | ghi > 0)
    a <- ifelse(open | nan, NA_real_, pmin(pmax(start, lo), hi))
    todo <- !open & !nan
    h <- 1e-6
    for (it in seq_len(maxit)) {
        if (!any(todo))
            break
        g <- G(a)
        slope <- (G(a + h) - G(a - h)) / (2 * h)
        lost <- todo & !is.finite(g)
        todo <- todo & !lost
        nan <- nan | lost
        g[lost] <- 0
        pos <- g > 0
        lo[todo & pos] <- a[todo & pos]
        hi[todo & !pos] <- a[todo & !pos]
        done <- abs(g) < tol | hi - lo < 1e-12
        todo <- todo & !done
        step <- a - g / slope
        bad <- !is.finite(step) | step <= lo | step >= hi
        step[bad] <- 0.5 * (lo[bad] + hi[bad])
        a[todo] <- step[todo]
    }
    if (any(todo))
        fit_warning("the unit effects of %s did not converge in %d steps",
                    count_of(sum(todo), "unit"), maxit)
    ## no sign change: the profile root of a constant response
    a[open] <- ifelse(glo[open] < 0, -Inf, Inf)
    a[nan] <- NA_real_
    a
}

## A start for each unit's solve: its mean predictor where its mean
## response, shrunk half an observation towards 1/2, is.
effects_start <- function(ep, psi) {
    Q <- if (ep$model == "logit") stats::qlogis else stats::qnorm
    ybar <- (sum_by_unit(ep$y, ep$unit, ep$n) + 0.5) / (ep$T + 1)
    o <- panel_offset(ep, psi)
    eta <- o$off
    if (ep$dynamic)
        eta <- eta + o$gamma * ep$X[, ncol(ep$X)]
    Q(ybar) - sum_by_unit(eta, ep$unit, ep$n) / ep$T
}

## The core's pass over the rows pr of every unit (penalised_rows()) at
## psi: per unit the root of the adjusted score, the corrected effect sums
## (less the expected contribution with a constant response where flat),
## the plug-in sums, that expected contribution, and the variance of each
## sum given psi; the Jacobian of the corrected total in psi (row l: d / d
## psi_l), the unit effects re-solved.
penalised_core <- function(fit, pr, psi, kinds, flat) {
    codes <- ape_codes(kinds)
    cp <- core_panel(pr$X, pr$y, pr$T, pr$offset, pr$restart)
    .Call(C_core_apes_penalised, cp, as.double(psi), codes$kind, codes$group,
          as.integer(c(match(fit$model, c("logit", "probit")) - 1L,
                       fit$dynamic, flat,
                       panel_threads(fit$control$nthreads, fit$core))))
}

## The "apes" object of the effects `est` of the design's columns.  Their
## variance is the coefficients' part Vp, the units' part Va and, for units
## sampled from a population of n_pop observations, the spread of the
## units' own effects, from their deviations U (a row per unit, over N);
## `extra` holds the estimator's own entries.
new_apes <- function(fit, est, Vp, Va, U, kinds, sample, N, N_all, n_pop,
                     vtype, clusters, unit_noise, effects, J, call,
                     extra = list()) {
    Vf <- if (is.null(n_pop)) 0
          else (n_pop - N_all) / (n_pop - 1) * crossprod(U)
    Vt <- Vp + Va + Vf
    nm <- colnames(fit$panel$X)
    names(est) <- nm
    dimnames(Vt) <- list(nm, nm)
    structure(c(list(estimate = est, vcov = Vt,
                     kind = stats::setNames(kinds$kind, nm), sample = sample,
                     nobs_averaged = N, nobs = fit$nobs, nobs_all = N_all,
                     n_pop = n_pop, vcov_type = vtype, clusters = clusters,
                     unit_noise = unit_noise, effects = effects, jacobian = J,
                     parts = list(coefficients = Vp, alpha = Va, population = Vf),
                     model = fit$model, method = fit$method,
                     dynamic = fit$dynamic, call = call),
                extra),
              class = "apes")
}

## apes() with effects = "penalised": the bias-reduced effects of every
## unit and the corrected sums from the core, averaged over the units used
## (their expected contribution with a constant response taken off) or
## over all units.
apes_penalised <- function(fit, V, kinds, sample, n_pop, N_all, unit_noise,
                           vtype, clusters, call) {
    pr <- penalised_rows(fit)
    p <- ncol(pr$X)
    psi <- fit$theta[seq_len(p)]
    flat <- sample == "estimation"
    r <- penalised_core(fit, pr, psi, kinds, flat)
    bad <- r$status != 0L
    if (any(bad))
        fit_warning("the effects of %s did not converge; they add nothing to the averages",
                    count_of(sum(bad), "unit"))
    N <- if (flat) sum(pr$T[pr$kept]) else sum(pr$T)
    est <- colSums(r$contributions) / N
    J <- r$jacobian / N
    ## the corrections on the log scale of the total: the plug-in total K0
    ## (over the units used, the sum over every unit of the effect less its
    ## expected contribution with a constant response, in a static panel
    ## sum_i P_i(varying) G_i) has the coefficient's sign; the corrected
    ## total K is reported as K0 exp((K - K0) / K0), which keeps it.  Where
    ## a dynamic panel's K0 has the other sign, the kept units' plug-in
    ## takes its place.
    K0 <- colSums(r$plugin) - if (flat) colSums(r$flat) else 0
    J0 <- r$jacobian_plugin
    other <- sign(K0) != sign(psi)
    K0[other] <- colSums(r$plugin[pr$kept, other, drop = FALSE])
    J0[, other] <- r$jacobian_varying[, other]
    K <- est * N
    scale <- ifelse(K0 == 0, 0, exp(K / K0 - 1))
    est <- ifelse(K0 == 0, 0, K0 * scale / N)
    ## the Jacobian of K0 exp(K / K0 - 1): K0 moves with psi as K does
    rel <- ifelse(K0 == 0, 0, K / K0 - 1)
    J <- (J - sweep(J0, 2L, rel, `*`) / N) %*% diag(scale, p)
    k <- p
    D <- diag(scale, k)
    Vp <- t(J) %*% V[seq_len(p), seq_len(p), drop = FALSE] %*% J
    Va <- if (unit_noise) diag(scale^2 * colSums(r$variance) / N^2, k)
          else 0 * diag(k)
    ## the units as a sample of a population of n_pop observations
    U <- if (!is.null(n_pop))
             (r$contributions %*% D - outer(if (flat) pr$T * pr$kept else pr$T, est)) / N
    new_apes(fit, est, Vp, Va, U, kinds, sample, N, N_all, n_pop, vtype,
             clusters, unit_noise, "penalised", J, call,
             list(alpha = stats::setNames(r$alpha, pr$ids)))
}

## ---- the posterior effects ------------------------------------------------

## apes() with effects = "posterior": each unit's effect sum averaged over
## the distribution of its effect given its responses.  The unit's mean
## index mu_i = alpha_i + mean_t(x_it) psi has a distribution across the
## units, estimated on a grid by maximum likelihood (EM) from every unit,
## those with a constant response included: they are what tells how many
## units lie far out.  (In a dynamic panel one distribution per start of
## the chain, y_i0 = 0 or 1.)  A unit's likelihood at mu reads only its
## covariates' deviations from its means.  The posterior mean of the unit's
## effect sum is then an estimate whose average over the responses is the
## unit's expected contribution to the target, also where the profile root
## is infinite or far off; averaged over the units used, the dropped units
## add exactly 0, as they do to the target.  Each posterior mean of
## psi_j f or of a discrete change keeps the sign of the coefficient.
## A weighted fit's weights multiply each row's log-likelihood and its
## effect (a weight of k counts the row k times); the units' means of the
## covariates are weighted alike.
##
## The weights are those that maximise the likelihood (src/core/grid_em.h:
## EM only crawls there; 300 EM steps from equal weights, the estimator
## before, are kept with options(brevanto.posterior_steps = 300) for the
## comparison in bench/).  Variance: the Jacobian in psi at the maximum, by
## the implicit function theorem on its optimality conditions; each unit's
## posterior variance of its effect sum for the error of that unit given
## psi; and a delete-a-group jackknife of the weights (each fold solved to
## its maximum, from a Newton step towards it from the full one) for their
## own noise.  The core
## (src/core/apes_posterior.cpp) does all of it.
posterior_grid <- function(model)
    if (model == "logit") seq(-12, 12, length.out = 81L) else seq(-7, 7, length.out = 81L)

## The core's pass at psi over the rows pr of every unit (penalised_rows()):
## per unit the posterior means EH and mu, over the set sum_i E[H_i H_i'],
## the jackknife's variance Vw, the grid's weights W, the EM steps taken,
## the Jacobian of the set's total (row l: d / d psi_l) and the total.
## steps: -1 the maximum, else exactly that many EM steps; progress: a bar.
posterior_core <- function(fit, pr, psi, kinds, set,
                           steps = getOption("brevanto.posterior_steps", -1L),
                           jackknife = TRUE, jacobian = TRUE, progress = FALSE) {
    tick <- NULL
    if (progress) {
        bar <- utils::txtProgressBar(min = 0, max = 1, style = 3, file = stderr())
        on.exit(close(bar))
        tick <- function(x) utils::setTxtProgressBar(bar, x)
    }
    codes <- ape_codes(kinds)
    cp <- core_panel(pr$X, pr$y, pr$T, pr$offset, pr$restart, pr$weights)
    .Call(C_core_apes_posterior, cp, as.double(psi), codes$kind, codes$group,
          as.integer(set), posterior_grid(fit$model),
          as.integer(c(match(fit$model, c("logit", "probit")) - 1L,
                       fit$dynamic, steps,
                       panel_threads(fit$control$nthreads, fit$core),
                       jackknife, jacobian)), tick)
}

## The maximum not reached: a warning (the estimate is the last iterate).
posterior_warn <- function(r)
    if (!isTRUE(r$converged))
        fit_warning("the posterior effects' distribution on the grid did not converge in %d steps",
                    r$steps)

apes_posterior <- function(fit, V, kinds, sample, n_pop, N_all, unit_noise,
                           vtype, clusters, call, progress = FALSE) {
    pr <- penalised_rows(fit, "posterior")
    p <- ncol(pr$X)
    psi <- fit$theta[seq_len(p)]
    n <- length(pr$T)
    set <- if (sample == "estimation") pr$kept else rep(TRUE, n)
    ## each unit's share: its rows, or their weights
    Tw <- if (is.null(pr$weights)) pr$T
          else rowsum(pr$weights, rep.int(seq_len(n), pr$T), reorder = FALSE)[, 1L]
    N <- sum(Tw[set])
    r <- posterior_core(fit, pr, psi, kinds, set, jackknife = unit_noise,
                        progress = progress)
    posterior_warn(r)
    est <- r$total / N
    J <- r$jacobian / N
    Vp <- t(J) %*% V[seq_len(p), seq_len(p), drop = FALSE] %*% J
    Va <- if (unit_noise) (r$HH - crossprod(r$EH[set, , drop = FALSE]) + r$Vw) / N^2
          else 0 * diag(p)
    U <- if (!is.null(n_pop)) (r$EH * set - outer(Tw * set, est)) / N
    new_apes(fit, est, Vp, Va, U, kinds, sample, N, N_all, n_pop, vtype,
             clusters, unit_noise, "posterior", J, call,
             list(mu = stats::setNames(r$mu, pr$ids),
                  prior = list(grid = posterior_grid(fit$model), weights = r$W),
                  steps = r$steps, weighted = !is.null(pr$weights)))
}
