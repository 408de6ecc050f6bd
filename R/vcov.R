## The rows of the data behind a fit, the per-unit scores of its criterion,
## and the variances built from them: the inverse Hessian, the sandwich
## over units and the sandwich over coarser clusters.

## ---- the rows of the data ------------------------------------------------

## The frame of the fit's variables over every row of the data, and which
## rows the fit modelled.  The selection of panel_rows() is replayed on a
## frame of our own: rows ordered by unit and time, rows without a unit, a
## time or a response left out, rows with missing covariates left out where
## modelled, the first period of a dynamic unit kept for its response only.
##
## Returns frame (the model frame, one row per row of the data), X, y, id,
## time; rows (frame rows of the modelled observations of the units used, in
## the order of the fit's panel); first (dynamic: the frame row of each
## used unit's first period); units (one row per unit of the data: label,
## status "used", "zeros", "ones" or "short", and the rows it has).
fit_rows <- function(fit, .fn = "fepanel") {
    env <- environment(fit$formula)
    if (is.null(env))
        env <- globalenv()
    data <- eval(fit$call$data, env)
    if (!is.data.frame(data))
        fit_error("the data of the fit (%s) are no longer available as a data frame",
                  deparse1(fit$call$data))
    tt <- fit$terms
    mf <- stats::model.frame(tt, data, na.action = stats::na.pass,
                             xlev = fit$xlevels,
                             drop.unused.levels = is.null(fit$xlevels))
    parts <- split_formula(fit$formula)
    id <- eval(parts$id, data, env)
    texpr <- time_expr(eval(fit$call$time, env))
    time <- if (!is.null(texpr)) eval(texpr, data, env)
    X <- stats::model.matrix(tt, mf, contrasts.arg = fit$contrasts)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    y <- stats::model.response(mf)
    if (is.logical(y))
        y <- as.double(y)
    timed <- !is.null(time)
    key <- if (is.object(id)) xtfrm(id) else id
    has <- !is.na(key)
    if (timed)
        has <- has & !is.na(time)
    rows <- which(has)
    rows <- rows[if (timed) order(key[rows], time[rows], method = "radix")
                 else order(key[rows], method = "radix")]
    rows <- rows[!is.na(y[rows])]
    start <- run_start(key[rows])
    keep <- stats::complete.cases(X)[rows]
    if (fit$dynamic)
        keep <- keep | start
    rows <- rows[keep]
    start <- if (fit$dynamic) start[keep] else run_start(key[rows])
    unit <- cumsum(start)
    labels <- as.character(id[rows[start]])
    first <- NULL
    if (fit$dynamic) {
        first <- rows[start]
        unit <- unit[!start]
        rows <- rows[!start]
    }
    nunit <- length(labels)
    T <- tabulate(unit, nbins = nunit)
    ones <- tabulate(unit[y[rows] == 1], nbins = nunit)
    status <- rep("used", nunit)
    if (fit$model != "truncreg") {
        status[ones == T] <- "ones"
        status[ones == 0L] <- "zeros"
    }
    status[T < 2L] <- "short"
    used <- labels %in% fit$panel$ids
    status[!used & status == "used"] <- "short"
    sel <- used[unit]
    out <- list(frame = mf, X = X, y = y, id = id, time = time,
                rows = rows[sel], first = if (fit$dynamic) first[used],
                units = data.frame(label = labels, status = status,
                                   stringsAsFactors = FALSE),
                unit_rows = split(rows, factor(unit, seq_len(nunit))))
    if (length(out$rows) != fit$nobs || !identical(labels[used], fit$panel$ids))
        fit_error("the rows of the data no longer match the fit; refit the model on the current data")
    out
}

## ---- the criterion, its per-unit scores and d alpha / d theta -------------

## The log-likelihood's derivatives per observation of a binary model with
## respect to the linear predictor: d1 = d l / d eta, h = - d2 l / d eta2,
## and the density f and its derivative fp of the link, for
## probabilities P.  Computed on the log scale where the tails would lose
## them.
binary_terms <- function(model, eta, y) {
    if (model == "logit") {
        P <- stats::plogis(eta)
        f <- P * (1 - P)
        return(list(P = P, f = f, fp = f * (1 - 2 * P), d1 = y - P, h = f))
    }
    P <- stats::pnorm(eta)
    f <- stats::dnorm(eta)
    ## Mills ratios of the two outcomes
    r1 <- exp(stats::dnorm(eta, log = TRUE) - stats::pnorm(eta, log.p = TRUE))
    r0 <- exp(stats::dnorm(eta, log = TRUE) -
              stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
    list(P = P, f = f, fp = -eta * f,
         d1 = ifelse(y == 1, r1, -r0),
         h = ifelse(y == 1, r1 * (eta + r1), r0 * (r0 - eta)))
}

## The unit effects solved at theta: the profile root of every unit.
alpha_at <- function(fit, theta) {
    ev <- core_evaluator()
    if (!is.null(ev))
        return(ev(fit, theta, deriv = 1L)$alpha)
    if (!is.null(fit$seed)) {
        restore_seed <- keep_seed()
        on.exit(restore_seed(), add = TRUE)
    }
    prob <- fit_problem(fit$panel, fit$model, fit$dynamic, fit$adjust,
                        fit$nsim, fit$seed, fit$control)
    prob$pl(theta)$alpha
}

## The linear predictor of the modelled observations at theta and alpha.
panel_eta <- function(fit, theta, alpha) {
    pd <- fit$panel
    p <- ncol(pd$X)
    rep.int(alpha, pd$T) + drop(pd$X %*% theta[seq_len(p)])
}

## d alpha_i / d psi of a binary model at its profile root: by the implicit
## function theorem on sum_t d1_it = 0, minus the h-weighted unit mean of
## the covariates.
binary_dalpha <- function(fit, h) {
    pd <- fit$panel
    u <- rep.int(seq_along(pd$T), pd$T)
    -rowsum(pd$X * h, u, reorder = FALSE) / drop(rowsum(h, u, reorder = FALSE))
}

## The evaluator of a fit's own criterion through the native core, where
## this build has it (NULL otherwise: the criteria are then rebuilt here).
core_evaluator <- function()
    get0("fit_eval", envir = asNamespace("brevanto"), mode = "function",
         inherits = FALSE)

## Each unit's contribution to the gradient of the fit's criterion at its
## estimate, on the scale of theta (n units x k).
unit_scores <- function(fit) {
    ev <- core_evaluator()
    if (!is.null(ev))
        return(ev(fit, scores = TRUE)$scores)
    if (fit$method == "ML")
        return(ml_unit_scores(fit, fit$theta, fit$alpha_ml))
    mpl_unit_scores(fit)
}

## The profile score of unit i is the partial derivative of its
## log-likelihood at its own root (envelope theorem): sum_t d l / d eta x_it.
ml_unit_scores <- function(fit, theta, alpha) {
    pd <- fit$panel
    eta <- panel_eta(fit, theta, alpha)
    u <- rep.int(seq_along(pd$T), pd$T)
    if (fit$model != "truncreg") {
        d1 <- binary_terms(fit$model, eta, pd$y)$d1
        return(unname(rowsum(pd$X * d1, u, reorder = FALSE)))
    }
    sigma <- exp(theta[length(theta)])
    z <- eta / sigma
    r <- (pd$y - eta) / sigma
    lambda <- exp(stats::dnorm(z, log = TRUE) - stats::pnorm(z, log.p = TRUE))
    g <- cbind(pd$X * ((r - lambda) / sigma), r * r + lambda * z - 1)
    unname(rowsum(g, u, reorder = FALSE))
}

## The modified criterion is a sum over units: each unit's term, evaluated
## on its own rows, differenced centrally in theta.
mpl_unit_scores <- function(fit) {
    pd <- fit$panel
    if (!is.null(fit$seed)) {
        restore_seed <- keep_seed()
        on.exit(restore_seed(), add = TRUE)
    }
    n <- length(pd$T)
    off <- c(0L, cumsum(pd$T))
    S <- matrix(0, n, length(fit$theta))
    for (i in seq_len(n)) {
        r <- (off[i] + 1L):off[i + 1L]
        sub <- list(X = pd$X[r, , drop = FALSE], y = pd$y[r],
                    y0 = if (!is.null(pd$y0)) pd$y0[i], T = pd$T[i],
                    Xbar = pd$Xbar[i, , drop = FALSE], ids = pd$ids[i])
        prob <- fit_problem(sub, fit$model, fit$dynamic, fit$adjust, fit$nsim,
                            fit$seed, fit$control)
        fn <- prob$mpl(fit$theta_ml, fit$alpha_ml[i])
        S[i, ] <- num_grad(fn, fit$theta, h = 1e-5)
    }
    S
}

## ---- variances -------------------------------------------------------------

## theta -> the reported coefficients (sigma in place of log sigma).
coef_jacobian <- function(fit) {
    k <- length(fit$theta)
    d <- rep(1, k)
    if (fit$model == "truncreg")
        d[k] <- exp(fit$theta[k])
    diag(d, k)
}

vcov_types <- c("hessian", "sandwich", "cluster")

## The unit of each cluster: `cluster` as a one-sided formula of variables
## in the data, or a vector with one value per row of the data.  A cluster
## must hold whole units: a grouping that splits a unit's observations
## between clusters has no score to give each part.
cluster_of_units <- function(fit, cluster, .fn) {
    rr <- fit_rows(fit)
    if (inherits(cluster, "formula")) {
        if (length(cluster) != 2L)
            input_error("cluster", "'cluster' must be a one-sided formula such as ~ region",
                        .fn = .fn)
        env <- environment(cluster)
        data <- eval(fit$call$data, environment(fit$formula))
        vals <- lapply(attr(stats::terms(cluster), "variables")[-1L],
                       function(e) eval(e, data, env))
        g <- if (length(vals) == 1L) vals[[1L]]
             else interaction(vals, drop = TRUE)
    } else {
        g <- cluster
    }
    if (is.null(g) || NROW(g) != nrow(rr$frame) || !is.atomic(g))
        input_error("cluster", "'cluster' must be a one-sided formula or a vector with one value per row of the data (%d rows)",
                    nrow(rr$frame), .fn = .fn)
    g <- g[rr$rows]
    if (anyNA(g))
        input_error("cluster", "'cluster' is missing for some modelled observations",
                    .fn = .fn)
    unit <- rep.int(seq_along(fit$panel$T), fit$panel$T)
    gu <- g[!duplicated(unit)]
    split <- which(g != gu[unit])
    if (length(split))
        input_error("cluster", "'cluster' splits unit '%s' between clusters; the clusters must nest the units (every unit in one cluster)",
                    fit$panel$ids[unit[split[1L]]], .fn = .fn)
    gu
}

## The variance of the coefficients of a fit: "hessian", the inverse of
## minus the Hessian of the maximised criterion; "sandwich",
## H^-1 (sum_i s_i s_i') H^-1 G / (G - 1) over the G units; "cluster", the
## same with the scores summed within each cluster of units.
fit_vcov <- function(fit, type = "hessian", cluster = NULL, .fn = "vcov") {
    if (is.matrix(type)) {
        k <- length(fit$coefficients)
        if (!is.numeric(type) || !identical(dim(type), c(k, k)))
            input_error("vcov", "a matrix given as 'vcov' must be %d x %d", k, k,
                        .fn = .fn)
        dimnames(type) <- list(names(fit$coefficients), names(fit$coefficients))
        return(type)
    }
    if (is.null(type))
        type <- if (is.null(cluster)) "hessian" else "cluster"
    if (!is.character(type) || length(type) != 1L || !(type %in% vcov_types))
        input_error("type", "'type' must be one of %s", quoted(vcov_types),
                    .fn = .fn)
    if (type == "cluster" && is.null(cluster))
        input_error("cluster", "type = \"cluster\" needs 'cluster', e.g. cluster = ~ region",
                    .fn = .fn)
    if (type != "cluster" && !is.null(cluster))
        input_error("cluster", "'cluster' is used with type = \"cluster\" only",
                    .fn = .fn)
    if (type == "hessian")
        return(fit$vcov)
    S <- unit_scores(fit)
    if (type == "cluster") {
        g <- cluster_of_units(fit, cluster, .fn)
        S <- rowsum(S, g)
    }
    G <- nrow(S)
    if (G < 2L)
        input_error("cluster", "the sandwich needs at least two clusters", .fn = .fn)
    B <- fit$vcov_theta
    V <- B %*% crossprod(S) %*% B * (G / (G - 1))
    J <- coef_jacobian(fit)
    V <- J %*% V %*% t(J)
    dimnames(V) <- list(names(fit$coefficients), names(fit$coefficients))
    structure(V, type = type, clusters = G)
}

## A short description of a variance type, for printed output.
vcov_label <- function(type, clusters = NULL) {
    switch(type,
           hessian = "inverse Hessian of the maximised criterion",
           sandwich = sprintf("sandwich over %d units, factor G/(G-1)", clusters),
           cluster = sprintf("clustered by %d groups of units, factor G/(G-1)",
                             clusters),
           user = "supplied by the user")
}

vcov.fepanel <- function(object, type = c("hessian", "sandwich", "cluster"),
                         cluster = NULL, ...) {
    if (identical(type, vcov_types))
        type <- NULL
    V <- fit_vcov(object, type, cluster, .fn = "vcov.fepanel")
    attr(V, "type") <- NULL
    attr(V, "clusters") <- NULL
    V
}

## ---- sandwich methods ------------------------------------------------------

## One row per row of the data (the rows with missing values left out, as
## na.action says): a unit's score on its first modelled row, zero on every
## other row, so that sums within units, or within any grouping that nests
## them, are the unit scores; the units dropped without information, and
## the first periods of dynamic units, contribute nothing.
estfun.fepanel <- function(x, ...) {
    rr <- fit_rows(x)
    ## the scores of the coefficients: d theta / d coef is diagonal
    S <- sweep(unit_scores(x), 2L, diag(coef_jacobian(x)), "/")
    ef <- matrix(0, nrow(rr$frame), ncol(S),
                 dimnames = list(rownames(rr$frame), names(x$coefficients)))
    start <- c(1L, cumsum(x$panel$T)[-length(x$panel$T)] + 1L)
    ef[rr$rows[start], ] <- S
    if (!is.null(x$na.action))
        ef <- ef[-x$na.action, , drop = FALSE]
    ef
}

## sandwich() divides the bread by the number of rows of estfun().
bread.fepanel <- function(x, ...) {
    J <- coef_jacobian(x)
    n <- nrow(fit_rows(x)$frame) - length(x$na.action)
    B <- J %*% x$vcov_theta %*% t(J)
    dimnames(B) <- list(names(x$coefficients), names(x$coefficients))
    B * n
}
