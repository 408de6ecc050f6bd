## The evaluator of a fit: every criterion at theta, whether the panel is
## in this process or cut into shards on the workers of a cluster.
##
## Every criterion is a sum over units, and each unit's effect is solved
## from that unit's rows alone.  A panel is therefore held as shards of
## whole units, each in a state environment with its prepared core panel
## (profiled fits) or its conditional design (CML, PCML).  The shard_*
## functions below work on one shard; a backend runs one of them on every
## shard and returns the results in shard order: in this process the
## panel is one shard, on a cluster each worker holds one (R/cluster.R).
## make_evaluator() adds the shards' results in that order, so a fit is the
## same whichever backend computes it, up to the rounding of the sums.

## ---- one shard ------------------------------------------------------------------

## A shard's state from its panel: the core panel of the profiled
## criteria, or the designs of the conditional ones.  `shard` holds X, y,
## T, offset, restart, weights, y0 and Xbar of its units and, for PCML, the
## first-step panel `first` (every observed period of each unit) with the
## position of each unit of the shard in it.
shard_setup <- function(st, shard, spec) {
    st$spec <- spec
    st$n <- length(shard$T)
    if (spec$method %in% conditional_methods) {
        cond_setup(st, shard, spec)
        return(NULL)
    }
    ## The covariates are taken within units (the lag of a dynamic model,
    ## whose values the adjustment reads, stays as it is): the unit effects
    ## absorb the means, alpha_i' = alpha_i + xbar_i psi, which changes
    ## neither the profile nor the modified criterion (the shift respects
    ## psi), and a covariate far from zero (x + 1e8) no longer drowns the
    ## criterion's gradient in rounding.  Effects leave the shard in the
    ## user's scale (shard_alpha()).
    X <- shard$X
    st$cov <- seq_len(ncol(X) - spec$dynamic)
    st$means <- if (!is.null(shard$Xbar) && length(st$cov) == ncol(shard$Xbar))
                    shard$Xbar
                else if (!is.null(shard$Xbar)) shard$Xbar[, st$cov, drop = FALSE]
                else unit_means(X[, st$cov, drop = FALSE], shard$T)
    ## a within design made with the panel's sums was checked through
    ## them (check_panel(): finite sums of squares), and its response by
    ## panel_rows(): neither is scanned again.  The binary links' passes
    ## read each unit's rows together: their within design is made by rows
    ## here (shard_stats() made the sums alone), the one copy the shard
    ## keeps
    checked <- !is.null(shard$within)
    T <- as.integer(shard$T)
    if (spec$model %in% c("logit", "probit")) {
        st$cp <- core_panel(NULL, shard$y, T, offset = shard$offset,
                            restart = if (spec$dynamic) shard$restart,
                            weights = shard$weights, checked = checked,
                            Xrows = .Call(C_core_binary_rows, X, T, st$means,
                                          as.integer(st$cov),
                                          as.integer(if (is.null(shard$nthreads)) 1L
                                                     else shard$nthreads)))
        return(NULL)
    }
    X <- if (checked) shard$within
         else .Call(C_core_prep_within, X, T, st$means, st$cov)
    st$cp <- core_panel(X, shard$y, shard$T, offset = shard$offset,
                        restart = if (spec$dynamic) shard$restart,
                        weights = shard$weights, checked = checked)
    if (spec$ordered)
        st$cp$ncat <- spec$ncat
    NULL
}

## The shard's effects (kept in the within scale of its covariates) and
## their derivatives in the user's scale.
shard_alpha <- function(st, alpha, theta)
    alpha - drop(st$means %*% theta[st$cov])

shard_dalpha <- function(st, dalpha) {
    dalpha[, st$cov] <- dalpha[, st$cov, drop = FALSE] - st$means
    dalpha
}

## One evaluation of the shard's criterion at theta.  The per-unit results
## (effects, their derivatives, scores, solver status) stay in the shard
## unless `units` asks for them.
shard_eval <- function(st, theta, criterion, deriv, control, scores = FALSE,
                       dalpha = FALSE, units = FALSE) {
    spec <- st$spec
    hat <- if (criterion == "MPL") st$hat
    sims <- hat$sims
    adj <- if (criterion == "PL") "none" else spec$core_adjust
    ## what the modified criterion reads of the estimate, computed once
    ## per estimate: the weights of an exact dynamic adjustment, the static
    ## probit's predictors
    if (criterion == "MPL" && spec$binary &&
        (adj %in% c("markov", "exact") || (adj == "none" && spec$model == "probit"))) {
        if (is.null(st$weights))
            st$weights <- core_weights(st$cp, spec$model, adj, hat$theta, hat$alpha,
                                       panel_threads(control$nthreads, st$cp))
        sims <- st$weights
    }
    ## every solve starts from the effects of the last evaluation, moved to
    ## first order: the state stays in the shard, so the results depend on
    ## the sequence of evaluations alone, never on the threads.  The
    ## d alpha / d theta of the state before last, which no caller was
    ## given, takes the new one (two matrices in turn over a search)
    warm <- if (is.null(st$warm)) TRUE else st$warm
    if (!dalpha && is.list(warm))
        warm$spare <- st$spare
    r <- core_eval(st$cp, theta, spec$model, criterion, adjust = adj,
                   deriv = deriv, scores = scores, dalpha = dalpha,
                   theta_hat = hat$theta, alpha_hat = hat$alpha, sims = sims,
                   nthreads = panel_threads(control$nthreads, st$cp),
                   tol = control$alpha_tol, maxit = control$alpha_maxit,
                   warm = warm)
    rm(warm)
    if (!is.null(r$warm)) {
        st$spare <- if (is.list(st$warm) && !isTRUE(st$given)) st$warm$dalpha
        st$warm <- r$warm
        st$given <- dalpha
    }
    r$warm <- NULL
    if (criterion == "PL") {
        st$last_theta <- theta
        st$last_alpha <- r$alpha
    }
    if (units) {
        r$status <- as.integer(r$status)
        r$alpha <- shard_alpha(st, r$alpha, theta)
        if (!is.null(r$dalpha))
            r$dalpha <- shard_dalpha(st, r$dalpha)
    } else
        r[c("alpha", "status", "scores", "dalpha")] <- NULL
    r
}

## The ML estimate that the modified criterion is built on: theta_hat, the
## unit effects at it and, for the simulated adjustment, the sequences
## drawn under it.
shard_estimate <- function(st, theta, control, seed = NULL) {
    spec <- st$spec
    alpha <- if (identical(st$last_theta, theta)) st$last_alpha
             else core_eval(st$cp, theta, spec$model, "PL", adjust = "none",
                            deriv = 0L,
                            nthreads = panel_threads(control$nthreads, st$cp),
                            tol = control$alpha_tol,
                            maxit = control$alpha_maxit)$alpha
    sims <- if (identical(spec$core_adjust, "simulate"))
                core_sims(st$cp, spec$model, theta, alpha, spec$nsim, seed)
    st$hat <- list(theta = theta, alpha = alpha, sims = sims)
    st$weights <- NULL
    NULL
}

shard_alpha_ml <- function(st) shard_alpha(st, st$hat$alpha, st$hat$theta)

## Within-unit sums that the checks and the starting values need: the
## largest absolute value of each column, within and overall, the within
## cross-products, and for the truncated regression the within cross-
## products with the response.  With `within` (column numbers), also the
## design with those columns taken within units, made in the same pass
## (shard_setup() takes it as the shard's `within`).  For the binary links
## the design is made by rows in shard_setup(): `within` is then TRUE.
shard_stats <- function(st, shard, binary, within = NULL, nthreads = 1L) {
    X <- shard$X
    T <- as.integer(shard$T)
    means <- if (is.null(shard$Xbar)) unit_means(X, T) else shard$Xbar
    s <- .Call(C_core_prep_design, X, T, means,
               if (binary) as.double(shard$y),
               if (!is.null(within) && !binary) as.integer(within),
               as.integer(nthreads))
    if (!is.null(within) && binary)
        s$within <- TRUE
    dimnames(s$crossprod) <- list(colnames(X), colnames(X))
    if (binary)
        dimnames(s$separated) <- list(c("up", "down"), NULL)
    out <- list(max_abs = s$max_abs, max_within = s$max_within,
                crossprod = s$crossprod, separated = s$separated,
                weights = if (!is.null(shard$weights)) sum(shard$weights),
                within = s$within)
    if (!is.null(shard$levels))       # ordered: the categories' counts
        out$counts <- tabulate(shard$y, length(shard$levels))
    else if (!binary) {
        W <- within_units(X, T, means)
        yw <- shard$y - (if (is.null(shard$offset)) 0 else shard$offset)
        yw <- yw - rep.int(drop(rowsum(yw, rep.int(seq_along(T), T),
                                       reorder = FALSE)) / T, T)
        out$Wy <- drop(crossprod(W, yw))
        out$yy <- sum(yw * yw)
    }
    out
}

## ---- the conditional criteria on one shard ----------------------------------

## CML: the conditional logit on the within design.  PCML: the first
## step's static design over every observed period, and the second step's,
## completed by cond_first() once the first step's coefficients are known.
cond_setup <- function(st, shard, spec) {
    if (spec$method == "BUC") {
        buc_setup(st, shard)
        return(invisible())
    }
    if (spec$method == "CML") {
        st$A <- within_units(shard$X, shard$T, shard$Xbar)
        st$y <- shard$y
        st$T <- shard$T
        return(invisible())
    }
    f <- shard$first
    st$X1 <- within_units(f$X, f$T, f$Xbar)
    st$y1 <- f$y
    st$T1 <- f$T
    st$unit1 <- shard$unit1
    K <- ncol(shard$X)
    cov <- seq_len(K - 1L)
    st$X2 <- within_units(shard$X[, cov, drop = FALSE], shard$T,
                          shard$Xbar[, cov, drop = FALSE])
    st$y <- shard$y
    st$T <- shard$T
    st$y0 <- as.double(shard$y0)
    ## the rows of the dynamic panel within the first step's: a unit's
    ## modelled periods, after its initial one where the first step has it
    end1 <- cumsum(f$T)[st$unit1]
    st$rows1 <- rep.int(end1 - shard$T, shard$T) + sequence(shard$T)
    if (!identical(f$y[st$rows1], shard$y))
        fit_error("the first-step panel does not hold the responses of the dynamic panel")
    invisible()
}

## The shard's conditional log-likelihood, exact gradient and Hessian (and
## the unit scores): stage "cml" (static logit), "first" (the first step
## of PCML), "second" (its pseudo-conditional likelihood) and "extended"
## (the second with the derivative columns of the first step's
## probabilities, for the two-step variance).
shard_cond <- function(st, stage, theta, control, scores = FALSE) {
    nt <- panel_threads(control$nthreads, list(y = st$y))
    switch(stage,
           cml = .Call(C_cml_cond, st$A, st$y, st$T, NULL, as.double(theta),
                       0L, nt, scores),
           buc = {
               r <- .Call(C_cml_cond, st$A, st$y, st$T, NULL, as.double(theta),
                          0L, nt, scores)
               ## a unit's score is the sum over its cutoffs' pairs
               if (scores)
                   r$scores <- rowsum(r$scores, st$pair_unit, reorder = FALSE)
               r$n_pairs <- length(st$pair_unit)
               r
           },
           first = .Call(C_cml_cond, st$X1, st$y1, st$T1, NULL,
                         as.double(theta), 0L, nt, scores),
           second = .Call(C_cml_cond, st$A, st$y, st$T, st$y0,
                          as.double(theta), ncol(st$A), nt, scores),
           extended = .Call(C_cml_cond, cbind(st$A, st$dc), st$y, st$T, st$y0,
                            as.double(theta), ncol(st$A), nt, TRUE))
}

## The first step's coefficients b1 given: each unit's effect by ML at b1,
## the fitted probabilities q, and the second step's design with the
## gamma statistic's column c_t = -q_(t+1), and its derivative in b1.
cond_first <- function(st, b1, control) {
    nt <- panel_threads(control$nthreads, list(y = st$y1))
    q <- .Call(C_cml_alpha, st$X1, st$y1, st$T1, as.double(b1),
               control$alpha_tol, control$alpha_maxit, nt)
    if (any(q$status != 0L))
        fit_warning("the first-step effects of %s did not converge in %d Newton steps; raise 'alpha_maxit' in fepanel_control()",
                    count_of(sum(q$status != 0L), "unit"), control$alpha_maxit)
    st$A <- cbind(st$X2, -lead_in_unit(q$q[st$rows1], st$T))
    st$dc <- -lead_in_unit(q$dq[st$rows1, , drop = FALSE], st$T)
    NULL
}

shard_unit1 <- function(st) list(unit1 = st$unit1, n1 = length(st$T1))

## ---- backends -------------------------------------------------------------------

## The panel in this process: one shard.
local_backend <- function(shard, spec) {
    st <- new.env(parent = emptyenv())
    shard_setup(st, shard, spec)
    ## the state holds what the evaluations read: the shard's designs are
    ## not kept alive by this closure
    rm(shard)
    list(call = function(fn, ...) list(do.call(fn, list(st, ...), quote = TRUE)),
         kind = "local", state = st)
}

## ---- the evaluator ---------------------------------------------------------------

## What a fitter asks of a panel, whatever holds it.  `info`: the column
## names, the unit labels in shard order, the number of observations and
## the shards' sums (shard_stats) for the starting values.
##
## run(theta, criterion, deriv)  value, gradient, Hessian of "PL" or "MPL"
## estimate(theta)               fixes the ML estimate under "MPL"
## units(theta, criterion)       the per-unit results at theta: scores,
##                               effects, d alpha / d theta and status
## cond(stage, theta, scores)    a conditional criterion (see shard_cond)
make_evaluator <- function(backend, spec, control, info) {
    cnames <- info$colnames
    p <- length(cnames)
    truncreg <- spec$model == "truncreg"
    maps <- if (spec$ordered) ordered_maps(cnames, info$levels)
            else theta_maps(cnames, truncreg)
    add <- function(rs, what) {
        v <- rs[[1L]][[what]]
        for (r in rs[-1L])
            v <- v + r[[what]]
        v
    }
    stack <- function(rs, what) {
        v <- lapply(rs, `[[`, what)
        if (is.matrix(v[[1L]])) do.call(rbind, v) else unlist(v, use.names = FALSE)
    }
    eval_sum <- function(theta, criterion, deriv, scores = FALSE,
                         dalpha = FALSE, units = FALSE) {
        rs <- backend$call("shard_eval", theta, criterion, deriv, control,
                           scores, dalpha, units)
        out <- list(value = add(rs, "value"),
                    gradient = if (deriv >= 1L) add(rs, "gradient"),
                    hessian = if (deriv >= 2L) add(rs, "hessian"))
        if (units) {
            out$alpha <- stack(rs, "alpha")
            out$status <- stack(rs, "status")
            if (scores) out$scores <- stack(rs, "scores")
            if (dalpha) out$dalpha <- stack(rs, "dalpha")
        }
        out
    }
    ## every Hessian is exact and a sum over units: the shards' add up.
    ## In this process the per-unit results come along unless `units` is
    ## FALSE (the searches read none of them)
    run <- function(theta, criterion, deriv, hat = NULL, scores = FALSE,
                    dalpha = FALSE, units = backend$kind == "local")
        eval_sum(theta, criterion, deriv, scores, dalpha,
                 units = scores || dalpha || units)
    units <- function(theta, criterion, scores = TRUE, dalpha = TRUE)
        eval_sum(theta, criterion, if (scores) 1L else 0L, scores, dalpha,
                 units = TRUE)
    estimate <- function(theta, alpha = NULL) {
        backend$call("shard_estimate", theta, control, info$seed)
        list(theta = theta)
    }
    alpha_ml <- function()
        unlist(backend$call("shard_alpha_ml"), use.names = FALSE)
    start <- function() {
        if (spec$ordered) {
            ## beta = 0 and the cutpoints of the marginal distribution
            J <- length(info$levels)
            n <- Reduce(`+`, lapply(info$stats, `[[`, "counts"))
            Q <- if (spec$model == "ologit") stats::qlogis else stats::qnorm
            cum <- cumsum(n)[seq_len(J - 1L)] / sum(n)
            return(c(double(p), log(diff(Q(cum)))))
        }
        if (!truncreg)
            return(double(p))
        st <- info$stats
        A <- Reduce(`+`, lapply(st, `[[`, "crossprod"))
        b <- Reduce(`+`, lapply(st, `[[`, "Wy"))
        coef <- tryCatch(solve(A, b), error = function(e) double(p))
        yy <- Reduce(`+`, lapply(st, `[[`, "yy"))
        ssr <- yy - 2 * sum(coef * b) + drop(crossprod(coef, A %*% coef))
        s2 <- ssr / max(1, info$nobs - length(info$ids) - p)
        c(coef, log(sqrt(max(s2, 1e-8))))
    }
    cond <- function(stage, theta, scores = FALSE) {
        rs <- backend$call("shard_cond", stage, theta, control, scores)
        out <- list(loglik = add(rs, "loglik"), gradient = add(rs, "gradient"),
                    hessian = add(rs, "hessian"),
                    separated = add(rs, "separated"),
                    n_pairs = add(rs, "n_pairs"))
        if (scores || stage == "extended")
            out$scores <- stack(rs, "scores")
        out
    }
    cond_first_step <- function(b1) {
        backend$call("cond_first", b1, control)
        invisible()
    }
    ## each unit of the dynamic panel within the first step's units, over
    ## all shards
    unit1 <- function() {
        u <- backend$call("shard_unit1")
        shift <- cumsum(c(0L, vapply(u, `[[`, 0L, "n1")))
        unlist(lapply(seq_along(u), function(j) u[[j]]$unit1 + shift[j]),
               use.names = FALSE)
    }
    ## the criteria are sums of weighted terms: their scale is the mean
    ## weight, which the searches' stopping rule is relative to
    wsum <- unlist(lapply(info$stats, `[[`, "weights"))
    scale <- if (length(wsum)) sum(wsum) / info$nobs else 1
    c(list(run = run, units = units, estimate = estimate, alpha_ml = alpha_ml,
           scale = scale,
           start = start, cond = cond, cond_first = cond_first_step,
           unit1 = unit1, ids = info$ids, kind = backend$kind,
           sims = function() if (backend$kind == "local") backend$state$hat$sims),
      maps)
}
