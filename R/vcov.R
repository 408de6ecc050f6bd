## The rows of the data behind a fit, the per-unit scores of its criterion,
## and the variances built from them: the inverse Hessian, the sandwich
## over units and the sandwich over coarser clusters.

## ---- the rows of the data ------------------------------------------------

## The panel a fit holds, for the methods that read its rows; a fit whose
## rows stayed on the workers of a cluster has none.
held_data <- function(fit, what) {
    ## the rows themselves are known for every estimator
    if (fit$method %in% c("CML", "PCML") &&
        !(what %in% c("model.matrix", "model.frame.fepanel")))
        check_unit_effects(fit, what)
    if (is.null(fit$panel))
        input_error("object", "%s needs the rows of the panel, which stayed on the workers of the cluster (the fit was made from worker_data()); refit with the data in this session",
                    what, .fn = what)
    fit$panel
}

## The frame rows (after 'subset') behind the modelled observations, in
## panel order, their names, and the number of frame rows.
fit_rows <- function(fit, what = "this method") {
    pd <- held_data(fit, what)
    fn <- held_row_names(pd)
    list(rows = pd$rows, names = fn[pd$rows], n_frame = length(fn),
         frame_names = fn)
}

## The model frame of the fit rebuilt from its data, where the call's data
## are still to be had and still match the fit; NULL otherwise.
replay_frame <- function(fit) {
    env <- fit_env(fit)
    data <- tryCatch(eval(fit$call$data, env), error = function(e) NULL)
    if (!is.data.frame(data) || is.null(fit$panel))
        return(NULL)
    fr <- tryCatch({
        parts <- split_formula(fit$formula)
        fepanel_frame(fit$call, env, parts, fit$panel$time_expr, data)
    }, error = function(e) NULL)
    if (is.null(fr) || !identical(as.character(attr(fr$frame, "row.names")),
                                  held_row_names(fit$panel)))
        return(NULL)
    list(frame = fr$frame, data = data, fr = fr)
}

## Where the call of a fit is evaluated again: the frame fepanel() was
## called from (the formula's environment may be another, when the fit
## was made inside a function).
fit_env <- function(fit) {
    env <- environment(fit$formula)
    if (is.null(env)) globalenv() else env
}

## ---- per-observation terms, per-unit scores and d alpha / d theta --------

## Per observation of a binary model: the probability P, the density f of
## the link and its derivative fp, and h = - d2 l / d eta2, the
## observation's information about eta (on the log scale where the tails
## would lose it).
binary_terms <- function(model, eta, y) {
    if (model == "logit") {
        P <- stats::plogis(eta)
        f <- P * (1 - P)
        return(list(P = P, f = f, fp = f * (1 - 2 * P), h = f))
    }
    P <- stats::pnorm(eta)
    f <- stats::dnorm(eta)
    ## Mills ratios of the two outcomes
    r1 <- exp(stats::dnorm(eta, log = TRUE) - stats::pnorm(eta, log.p = TRUE))
    r0 <- exp(stats::dnorm(eta, log = TRUE) -
              stats::pnorm(eta, lower.tail = FALSE, log.p = TRUE))
    list(P = P, f = f, fp = -eta * f,
         h = ifelse(y == 1, r1 * (eta + r1), r0 * (r0 - eta)))
}

## The unit effects solved at theta: the profile root of every unit.
alpha_at <- function(fit, theta)
    fit_eval(fit, theta, deriv = 0L, criterion = "PL")$alpha

## The linear predictor of the modelled observations at theta and alpha,
## the offset included.
panel_eta <- function(fit, theta, alpha) {
    pd <- fit$panel
    p <- ncol(pd$X)
    eta <- rep.int(alpha, pd$T) + drop(pd$X %*% theta[seq_len(p)])
    if (!is.null(pd$offset))
        eta <- eta + pd$offset
    eta
}

## The prior weights of the modelled observations (1 when not given).
panel_weights <- function(fit) {
    w <- fit$panel$weights
    if (is.null(w)) rep(1, fit$nobs) else w
}

## d alpha_i / d theta at the fit's estimate (n units x k), from the core.
fit_dalpha <- function(fit)
    fit_eval(fit, deriv = 1L, dalpha = TRUE, criterion = "PL")$dalpha

## Each unit's contribution to the gradient of the fit's criterion at its
## estimate, on the scale of theta (n units x k).
unit_scores <- function(fit)
    fit_eval(fit, deriv = 1L, scores = TRUE)$scores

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

## The group of each unit: `cluster` as a one-sided formula or a vector.
## The formula's variables are read from `data` where it is given, else
## from what the fit holds (its unit and time variables), else from the
## fit's data where they can still be found.  A vector has one value per
## row of the data (after 'subset') or per modelled observation, in the
## order of the data.  A cluster must hold whole units: a grouping that
## splits a unit's observations between clusters has no score to give
## each part.
cluster_of_units <- function(fit, cluster, .fn, data = NULL) {
    ## the units themselves need no rows: a fit whose rows stayed on the
    ## workers is clustered by its unit variable too
    if (by_units(fit, cluster))
        return(seq_len(fit$n_units))
    pd <- held_data(fit, .fn)
    rr <- fit_rows(fit, .fn)
    unit <- rep.int(seq_along(pd$T), pd$T)
    if (inherits(cluster, "formula")) {
        if (length(cluster) != 2L)
            input_error("cluster", "'cluster' must be a one-sided formula such as ~ region",
                        .fn = .fn)
        vars <- all.vars(cluster)
        env <- environment(cluster)
        ev <- function(src, rows) {
            vals <- lapply(attr(stats::terms(cluster), "variables")[-1L],
                           function(e) tryCatch(eval(e, src, env), error = function(err)
                               input_error("cluster", "'cluster' cannot be evaluated: %s",
                                           conditionMessage(err), .fn = .fn)))
            g <- if (length(vals) == 1L) vals[[1L]] else interaction(vals, drop = TRUE)
            if (!is.atomic(g) || NROW(g) != NROW(src[[1L]]))
                input_error("cluster", "'cluster' must give one value per row", .fn = .fn)
            g[rows]
        }
        own <- list()
        if (!is.null(pd$id_name)) own[[pd$id_name]] <- pd$ids[unit]
        if (!is.null(pd$time_name) && !is.null(pd$time)) own[[pd$time_name]] <- pd$time
        if (!is.null(data)) {
            if (!is.data.frame(data))
                input_error("data", "'data' must be a data frame", .fn = .fn)
            at <- match(rr$names, rownames(data))
            if (nrow(data) == rr$n_frame && !anyNA(match(rr$frame_names, rownames(data))))
                at <- match(rr$names, rownames(data))
            if (anyNA(at))
                input_error("data", "'data' must hold the rows of the fit's data, with their row names",
                            .fn = .fn)
            g <- ev(data, at)
        } else if (all(vars %in% names(own))) {
            g <- ev(as.data.frame(own[vars], stringsAsFactors = FALSE),
                    seq_len(pd$nobs))
        } else {
            rp <- replay_frame(fit)
            if (is.null(rp))
                input_error("cluster", "the fit holds its unit and time variables only, not %s; give the clustering as a vector, or the data as 'data ='",
                            quoted(setdiff(vars, names(own))), .fn = .fn)
            g <- ev(rp$data, match(rr$names, rownames(rp$data)))
        }
    } else {
        if (is.null(cluster) || !is.atomic(cluster))
            input_error("cluster", "'cluster' must be a one-sided formula or a vector", .fn = .fn)
        g <- if (length(cluster) == rr$n_frame) cluster[rr$rows]
             else if (length(cluster) == pd$nobs) cluster[order(order(rr$rows))]
             else input_error("cluster", "'cluster' must be a one-sided formula or a vector with one value per row of the data (%d rows) or per modelled observation (%d)",
                              rr$n_frame, pd$nobs, .fn = .fn)
    }
    if (anyNA(g))
        input_error("cluster", "'cluster' is missing for some modelled observations",
                    .fn = .fn)
    gu <- g[!duplicated(unit)]
    split <- which(g != gu[unit])
    if (length(split))
        input_error("cluster", "'cluster' splits unit '%s' between clusters; the clusters must nest the units (every unit in one cluster)",
                    pd$ids[unit[split[1L]]], .fn = .fn)
    gu
}

## Whether `cluster` is the formula of the fit's unit variable, ~ id.
by_units <- function(fit, cluster)
    inherits(cluster, "formula") && length(cluster) == 2L &&
        identical(cluster[[2L]], split_formula(fit$formula)$id)

## The default clustering of a fit made with cluster = ~ g, resolved at
## the fit from what it holds or from its data.
default_clustering <- function(fit, cluster)
    list(formula = cluster, groups = cluster_of_units(fit, cluster, "fepanel"))

## The variance of the coefficients of a fit: "hessian", the inverse of
## minus the Hessian of the maximised criterion; "sandwich",
## H^-1 (sum_i s_i s_i') H^-1 G / (G - 1) over the G units; "cluster", the
## same with the scores summed within each cluster of units.
fit_vcov <- function(fit, type = "hessian", cluster = NULL, .fn = "vcov",
                     data = NULL) {
    if (is.matrix(type)) {
        k <- length(fit$coefficients)
        if (!is.numeric(type) || !identical(dim(type), c(k, k)))
            input_error("vcov", "a matrix given as 'vcov' must be %d x %d", k, k,
                        .fn = .fn)
        dimnames(type) <- list(names(fit$coefficients), names(fit$coefficients))
        return(type)
    }
    if (!is.null(fit$correction))
        return(corrected_vcov(fit, type, cluster, .fn))
    default <- fit$vcov_default
    if (is.null(type) && is.null(cluster) && !is.null(default)) {
        type <- "cluster"
        cluster <- default$formula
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
    if (!is.null(data) && !inherits(cluster, "formula"))
        input_error("data", "'data' is read for a 'cluster' formula only", .fn = .fn)
    if (type == "hessian")
        return(if (identical(fit$method, "PCML")) structure(fit$vcov, type = "two-step")
               else fit$vcov)
    if (fit$method %in% c("CML", "PCML"))
        input_error("type", "a conditional fit has the model-based variance only (type = \"hessian\")",
                    .fn = .fn)
    S <- unit_scores(fit)
    if (type == "cluster") {
        g <- if (!is.null(default) && identical(cluster, default$formula))
                 default$groups
             else cluster_of_units(fit, cluster, .fn, data)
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
           `two-step` = "two-step sandwich, the first step's variability included",
           sandwich = sprintf("sandwich over %d units, factor G/(G-1)", clusters),
           cluster = sprintf("clustered by %d groups of units, factor G/(G-1)",
                             clusters),
           user = "supplied by the user")
}

vcov.fepanel <- function(object, type = c("hessian", "sandwich", "cluster"),
                         cluster = NULL, data = NULL, ...) {
    if (identical(type, vcov_types))
        type <- NULL
    V <- fit_vcov(object, type, cluster, .fn = "vcov.fepanel", data = data)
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
    rr <- fit_rows(x, "estfun.fepanel")
    ## the scores of the coefficients: d theta / d coef is diagonal
    S <- sweep(unit_scores(x), 2L, diag(coef_jacobian(x)), "/")
    ef <- matrix(0, rr$n_frame, ncol(S),
                 dimnames = list(rr$frame_names, names(x$coefficients)))
    start <- c(1L, cumsum(x$panel$T)[-length(x$panel$T)] + 1L)
    ef[rr$rows[start], ] <- S
    if (!is.null(x$na.action))
        ef <- ef[-x$na.action, , drop = FALSE]
    ef
}

## sandwich() divides the bread by the number of rows of estfun().
bread.fepanel <- function(x, ...) {
    J <- coef_jacobian(x)
    n <- fit_rows(x, "bread.fepanel")$n_frame - length(x$na.action)
    B <- J %*% x$vcov_theta %*% t(J)
    dimnames(B) <- list(names(x$coefficients), names(x$coefficients))
    B * n
}
