## Predictions, fitted values, residuals and unit effects; the model frame,
## matrix, terms and formula of a fit.
##
## Everything per observation is reported over the modelled observations of
## the units used (nobs(fit) of them), in the order of the rows of the data
## and named by them; with na.action = na.exclude the rows dropped for
## missing values are padded back with NA by naresid().

## The fit's quantities per observation at its estimate, in panel order:
## eta, and for the binary models the terms of link_terms().
fit_obs <- function(fit, what = "this method") {
    held_data(fit, what)
    eta <- panel_eta(fit, fit$theta, fit$alpha)
    if (fit$model == "truncreg")
        return(list(eta = eta, sigma = exp(fit$theta[length(fit$theta)])))
    if (fit$model %in% ordered_models)
        return(list(eta = eta))
    c(list(eta = eta), link_terms(fit$model, eta, fit$panel$y))
}

## E[y | y > 0] and Var[y | y > 0] of the normal truncated at zero.
treg_moments <- function(eta, sigma) {
    z <- eta / sigma
    lambda <- treg_lambda(z)
    list(mean = eta + sigma * lambda,
         var = sigma^2 * (1 - lambda * (lambda + z)))
}

## Values in panel order put into the order of the rows of the data, named
## by them; with na.action = na.exclude, one value per row of the data
## (after 'subset'), NA on every row not modelled, as glm pads the rows it
## dropped for missing values.
in_data_order <- function(fit, v, rr = fit_rows(fit)) {
    o <- order(rr$rows)
    if (inherits(fit$na.action, "exclude")) {
        out <- stats::setNames(rep(NA_real_, rr$n_frame), rr$frame_names)
        out[rr$rows] <- v
        return(out)
    }
    stats::setNames(v[o], rr$names[o])
}

## An ordered fit's probabilities of every category, one row per modelled
## observation, in the order of the data; with na.action = na.exclude one
## row per row of the data, NA where not modelled, as in_data_order().
ordered_fitted <- function(object, eta, type = "prob", what = "fitted.fepanel") {
    rr <- fit_rows(object, what)
    if (inherits(object$na.action, "exclude")) {
        P <- ordered_predict(object, eta, type, rr$names)
        if (is.factor(P)) {
            out <- factor(rep(NA, rr$n_frame), levels = levels(P), ordered = TRUE)
            out[rr$rows] <- P
            return(stats::setNames(out, rr$frame_names))
        }
        out <- matrix(NA_real_, rr$n_frame, ncol(P),
                      dimnames = list(rr$frame_names, colnames(P)))
        out[rr$rows, ] <- P
        return(out)
    }
    o <- order(rr$rows)
    ordered_predict(object, eta[o], type, rr$names[o])
}

fitted.fepanel <- function(object, ...) {
    check_dots(list(...), fitted.fepanel, "fitted.fepanel")
    if (object$model %in% ordered_models)
        return(ordered_fitted(object, fit_obs(object, "fitted.fepanel")$eta,
                              what = "fitted.fepanel"))
    o <- fit_obs(object, "fitted.fepanel")
    mu <- if (object$model == "truncreg") treg_moments(o$eta, o$sigma)$mean
          else o$P
    in_data_order(object, mu)
}

residuals.fepanel <- function(object,
                              type = c("response", "pearson", "working",
                                       "deviance"), ...) {
    check_dots(list(...), residuals.fepanel, "residuals.fepanel")
    type <- check_choice(type, c("response", "pearson", "working", "deviance"),
                         "type", .fn = "residuals.fepanel")
    if (object$model %in% ordered_models)      # R/ordered.R
        return(ordered_residuals(object, type))
    o <- fit_obs(object, "residuals.fepanel")
    y <- object$panel$y
    ## prior weights scale the Pearson and deviance residuals, as in glm
    sw <- sqrt(panel_weights(object))
    if (object$model == "truncreg") {
        if (type == "deviance")
            input_error("type", "a truncated regression has no deviance residuals; use type = \"response\" or \"pearson\"",
                        .fn = "residuals.fepanel")
        m <- treg_moments(o$eta, o$sigma)
        r <- y - m$mean
        if (type == "pearson")
            r <- sw * r / sqrt(m$var)
        ## on the scale of eta: d E(y | y > 0) / d eta = Var(y | y > 0) / sigma^2
        if (type == "working")
            r <- r * o$sigma^2 / m$var
    } else {
        r <- switch(type,
            response = y - o$P,
            pearson = sw * (y - o$P) / sqrt(o$P * (1 - o$P)),
            ## glm's working residual: on the scale of eta
            working = (y - o$P) / o$f,
            deviance = {
                ll <- ifelse(y == 1, link_logp(object$model, o$eta, TRUE),
                             link_logp(object$model, o$eta, FALSE))
                sign(y - o$P) * sw * sqrt(-2 * ll)
            })
    }
    in_data_order(object, r)
}


predict.fepanel <- function(object, newdata, type = c("link", "response"),
                            effects = c("profile", "penalised"), se.fit = FALSE,
                            vcov = NULL, cluster = NULL,
                            information = c("observed", "expected"),
                            unit_noise = TRUE, data = NULL, ...) {
    check_dots(list(...), predict.fepanel, "predict.fepanel")
    if (identical(type, "terms"))
        input_error("type", "type = \"terms\" is not available: the unit effects, profiled out, are no term of the formula; use type = \"link\" or \"response\"",
                    .fn = "predict.fepanel")
    ordered <- object$model %in% ordered_models
    if (identical(type, c("link", "response")))
        type <- "link"
    type <- check_choice(type, c("link", "response", if (ordered) ordered_types),
                         "type", .fn = "predict.fepanel")
    effects <- check_choice(effects, c("profile", "penalised"), "effects",
                            .fn = "predict.fepanel")
    if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit))
        input_error("se.fit", "'se.fit' must be TRUE or FALSE", .fn = "predict.fepanel")
    if (!is.logical(unit_noise) || length(unit_noise) != 1L || is.na(unit_noise))
        input_error("unit_noise", "'unit_noise' must be TRUE or FALSE",
                    .fn = "predict.fepanel")
    if (!se.fit && (!is.null(vcov) || !is.null(cluster) || !is.null(data)))
        input_error("vcov", "'vcov', 'cluster' and 'data' give the variance of se.fit = TRUE",
                    .fn = "predict.fepanel")
    if (se.fit && effects == "penalised")
        input_error("se.fit", "se.fit = TRUE is available with effects = \"profile\"",
                    .fn = "predict.fepanel")
    if (effects == "penalised" && (missing(newdata) || is.null(newdata)))
        input_error("effects", "effects = \"penalised\" predicts the rows of 'newdata'; give them",
                    .fn = "predict.fepanel")
    p <- length(object$coefficients) -
        (if (ordered) length(response_levels(object)) - 2L else object$model == "truncreg")
    in_sample <- missing(newdata) || is.null(newdata)
    if (ordered && se.fit && type == "class")
        input_error("se.fit", "a predicted category has no standard error; use type = \"prob\" for the probabilities of the categories",
                    .fn = "predict.fepanel")
    if (in_sample) {
        if (!se.fit) {
            ## refusals name predict(), not the method it calls
            held_data(object, "predict.fepanel")
            if (ordered && type != "link")
                return(ordered_fitted(object, fit_obs(object, "predict.fepanel")$eta,
                                      type, "predict.fepanel"))
            if (type == "response")
                return(stats::fitted(object))
            return(in_data_order(object, fit_obs(object, "predict.fepanel")$eta,
                                 fit_rows(object, "predict.fepanel")))
        }
        pd <- held_data(object, "predict.fepanel")
        unit <- rep.int(seq_along(pd$T), pd$T)
        X <- pd$X
        eta <- panel_eta(object, object$theta, object$alpha)
    } else {
        if (!is.data.frame(newdata))
            input_error("newdata", "'newdata' must be a data frame",
                        .fn = "predict.fepanel")
        check_unit_effects(object, "predict.fepanel")
        X <- newdata_matrix(object, newdata)
        parts <- split_formula(object$formula)
        env <- environment(object$formula)
        id <- tryCatch(eval(parts$id, newdata, env), error = function(e) NULL)
        if (is.null(id) || length(id) != nrow(newdata))
            input_error("newdata", "'newdata' must hold the unit identifier %s",
                        quoted(deparse1(parts$id)), .fn = "predict.fepanel")
        unit <- match(id_labels(id), names(object$alpha))
        a <- unname(unit_effects(object, effects)[id_labels(id)])
        miss <- is.na(a) & !is.na(id)
        if (any(miss))
            fit_message("predict.fepanel: no unit effect for %s of 'newdata' (%s); %s NA",
                        count_of(length(unique(id[miss])), "unit"),
                        "not in the fit, or dropped from it",
                        if (sum(miss) == 1L) "its prediction is" else "their predictions are")
        eta <- a + drop(X %*% object$theta[seq_len(p)])
        if (!is.null(attr(X, "offset")))
            eta <- eta + attr(X, "offset")
    }
    ## an ordered fit's categories and their standard errors (R/ordered.R)
    if (ordered && se.fit)
        return(ordered_prediction_se(object, X, unit, eta, type, in_sample,
                                     rownames(newdata), vcov, cluster,
                                     information, unit_noise, data))
    if (ordered && type != "link")
        return(ordered_predict(object, eta, type, rownames(newdata)))
    sigma <- if (object$model == "truncreg") exp(object$theta[p + 1L])
    fit <- switch(paste(type, object$model),
                  `response logit` = stats::plogis(eta),
                  `response probit` = stats::pnorm(eta),
                  `response truncreg` = treg_moments(eta, sigma)$mean,
                  eta)
    out <- function(v) {
        if (in_sample)
            return(in_data_order(object, v))
        stats::setNames(v, rownames(newdata))
    }
    if (!se.fit)
        return(out(fit))
    se <- prediction_se(object, X, unit, eta, type, vcov, cluster,
                        information, unit_noise, data)
    list(fit = out(fit), se.fit = out(se),
         residual.scale = if (is.null(sigma)) 1 else unname(sigma))
}

## The standard errors of predictions by the delta method: eta_it =
## alpha_i(theta) + x_it psi moves with theta by g = x_it + d alpha_i / d
## theta (for the truncated regression's log sigma by d alpha_i / d log
## sigma alone), so Var = g' V g for the variance V of theta, plus with
## unit_noise the noise of alpha_i given theta, the inverse of the unit's
## information about its effect, as a glm with unit dummies has it.  On the
## response scale the gradient is carried by d mu / d eta, and for the
## truncated mean by its direct derivative in log sigma.
prediction_se <- function(fit, X, unit, eta, type, vcov, cluster,
                          information, unit_noise, data = NULL) {
    .fn <- "predict.fepanel"
    held_data(fit, .fn)
    information <- check_information(information, fit, .fn)
    Vc <- fit_vcov(fit, vcov, cluster, .fn = .fn, information = information,
                   data = data)
    Ji <- diag(1 / diag(coef_jacobian(fit)), nrow(Vc))
    V <- Ji %*% Vc %*% Ji
    k <- length(fit$theta)
    p <- ncol(X)
    D <- effects_slope(fit, information, .fn)[unit, , drop = FALSE]
    G <- if (p < k) cbind(X, 0) + D else X + D
    noise <- if (unit_noise) 1 / unit_information(fit, information)[unit] else 0
    if (fit$model == "truncreg") {
        sigma <- exp(fit$theta[k])
        z <- eta / sigma
        lam <- treg_lambda(z)
        lp <- -lam * (z + lam)
        if (type == "response") {
            G <- G * (1 + lp)
            G[, k] <- G[, k] + sigma * (lam - z * lp)
            noise <- noise * (1 + lp)^2
        }
    } else if (type == "response") {
        dens <- link_terms(fit$model, eta)$f
        G <- G * dens
        noise <- noise * dens^2
    }
    ## an indefinite (multiway clustered) variance, of which fit_vcov()
    ## warned, can give a negative one: NA
    v <- rowSums((G %*% V) * G) + noise
    sqrt(ifelse(v >= 0, v, NA_real_))
}

## The unit effects a prediction uses: the profile roots at the estimate
## (units dropped for a constant response have none), or the roots of the
## bias-reducing adjusted score that apes() uses, finite for every unit of
## the fit's data, the constant-response units included.
unit_effects <- function(object, effects) {
    if (effects == "profile")
        return(object$alpha)
    check_unit_effects(object, "predict.fepanel")
    if (object$model == "truncreg" || object$model %in% ordered_models)
        input_error("effects", "effects = \"penalised\" is available for the logit and probit models",
                    .fn = "predict.fepanel")
    if (!is.null(object$panel$weights))
        input_error("effects", "effects = \"penalised\" is not available for a weighted fit, whose unit effects have no bias-reducing adjustment here; use effects = \"profile\"",
                    .fn = "predict.fepanel")
    ep <- effects_panel_fit(object)
    psi <- object$theta[seq_len(ncol(ep$X))]
    stats::setNames(unit_roots(ep, psi, effects_start(ep, psi), TRUE), ep$ids)
}

## The covariates of the rows of newdata, coded as in the fit; for a
## dynamic model the lagged response from the row of the same unit one
## period earlier (NA where newdata has none).
newdata_matrix <- function(fit, newdata) {
    tt <- stats::delete.response(fit$terms)
    env <- environment(fit$formula)
    mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass),
                   error = function(e)
                       input_error("newdata", "the covariates cannot be evaluated in 'newdata': %s",
                                   conditionMessage(e), .fn = "predict.fepanel"))
    ## factors coded over the fit's levels; a level the fit has no
    ## coefficient for makes the row NA
    xlev <- fit$xlevels
    for (v in intersect(names(xlev), names(mf))) {
        new <- !is.na(mf[[v]]) & !(as.character(mf[[v]]) %in% xlev[[v]])
        if (any(new))
            fit_message("predict.fepanel: %s of 'newdata' %s a level of %s that the fit has no coefficient for; %s NA",
                        count_of(sum(new), "row"), if (sum(new) == 1L) "has" else "have",
                        quoted(v), if (sum(new) == 1L) "its prediction is" else "their predictions are")
        mf[[v]] <- factor(as.character(mf[[v]]), levels = xlev[[v]])
    }
    X <- stats::model.matrix(tt, mf, contrasts.arg = fit$contrasts)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    ## offset() terms, and the offset argument evaluated in newdata
    off <- stats::model.offset(mf)
    offset_expr <- fit$call$offset
    if (!is.null(offset_expr)) {
        o2 <- tryCatch(eval(offset_expr, newdata, env),
                       error = function(e) NULL)
        if (is.null(o2) || length(o2) != nrow(newdata))
            input_error("newdata", "'newdata' must hold the variables of the offset %s",
                        quoted(deparse1(offset_expr)), .fn = "predict.fepanel")
        off <- if (is.null(off)) o2 else off + o2
    }
    attr(X, "offset") <- off
    if (!fit$dynamic)
        return(X)
    ## a column named as the lag's coefficient gives the lagged response
    lagname <- names(fit$coefficients)[length(fit$coefficients)]
    if (lagname %in% names(newdata))
        return(structure(cbind(X, as.double(newdata[[lagname]])), offset = off))
    parts <- split_formula(fit$formula)
    texpr <- fit$time_expr
    need <- function(e, what) {
        v <- tryCatch(eval(e, newdata, env), error = function(e) NULL)
        if (is.null(v) || length(v) != nrow(newdata))
            input_error("newdata", "a dynamic model needs the %s %s in 'newdata' to form the lagged response",
                        what, quoted(deparse1(e)), .fn = "predict.fepanel")
        v
    }
    y <- need(parts$covariates[[2L]], "response")
    if (is.factor(y))
        y <- as.double(as.integer(y) - 1L)
    time <- need(texpr, "time")
    id <- id_labels(need(parts$id, "unit identifier"))
    lag <- y[match(paste(id, time - 1), paste(id, time))]
    ## a period newdata does not hold is read from the fit's own rows: the
    ## response of the unit's modelled row one period earlier, or the lag
    ## of its modelled row of the same period (which reaches back to the
    ## initial period of a spell)
    pd <- fit$panel
    gone <- which(is.na(lag))
    if (length(gone) && !is.null(pd$time)) {
        key <- paste(rep.int(pd$ids, pd$T), pd$time)
        was <- match(paste(id[gone], time[gone] - 1), key)
        same <- match(paste(id[gone], time[gone]), key)
        lag[gone] <- ifelse(is.na(was), pd$X[same, ncol(pd$X)], pd$y[was])
    }
    miss <- is.na(lag) & id %in% names(fit$alpha)[is.finite(fit$alpha)]
    if (any(miss))
        fit_message("predict.fepanel: %s of 'newdata' %s no response of the unit one period earlier, in 'newdata' or in the fit, to give the lagged response; %s NA (a column %s gives the lag)",
                    count_of(sum(miss), "row"), if (sum(miss) == 1L) "has" else "have",
                    if (sum(miss) == 1L) "its prediction is" else "their predictions are",
                    quoted(lagname))
    structure(cbind(X, lag), offset = off)
}

## ---- unit effects ------------------------------------------------------------

fixef <- function(object, ...) UseMethod("fixef")

## Every unit of the data: the estimated effect of a unit used; +Inf or
## -Inf for a binary unit whose responses are all 1 or all 0, whose
## likelihood grows without bound in its effect; NA for a unit with fewer
## than two modelled observations (or weights all 0), and for the units an
## ordered fit drops.
fixef.fepanel <- function(object, ...) {
    check_dots(list(...), fixef.fepanel, "fixef.fepanel")
    check_unit_effects(object, "fixef.fepanel")
    u <- if (is.null(object$panel)) object$units else object$panel$units
    out <- stats::setNames(rep(NA_real_, nrow(u)), u$label)
    out[u$status == "ones"] <- Inf
    out[u$status == "zeros"] <- -Inf
    out[names(object$alpha)] <- object$alpha
    out
}

## ---- the model's pieces ----------------------------------------------------------

model.frame.fepanel <- function(formula, ...) {
    rr <- fit_rows(formula, "model.frame.fepanel")
    rows <- sort(rr$rows)
    rp <- replay_frame(formula)
    pd <- formula$panel
    unit <- rep.int(seq_along(pd$T), pd$T)
    o <- order(rr$rows)
    if (!is.null(rp)) {
        ## the frame's own carriers of the unit and time give way to the
        ## columns named as without the data
        mf <- rp$frame[rows, setdiff(names(rp$frame), c("(.id)", "(.time)")),
                       drop = FALSE]
        if (formula$dynamic) {
            ## the lagged response after the variables, before (weights)
            lag <- colnames(pd$X)[ncol(pd$X)]
            mf[[lag]] <- pd$X[o, ncol(pd$X)]
            at <- match(TRUE, startsWith(names(mf), "("))
            if (!is.na(at) && at < ncol(mf))
                mf <- mf[c(seq_len(at - 1L), ncol(mf), at:(ncol(mf) - 1L))]
        }
        mf[["(id)"]] <- rp$fr$id[rows]
        if (!is.null(rp$fr$time))
            mf[["(time)"]] <- rp$fr$time[rows]
        return(mf)
    }
    ## without the data: the response and the design the fit holds, with
    ## the weights and offset as model.frame() has them
    mf <- data.frame(pd$y[o], pd$X[o, , drop = FALSE], check.names = FALSE,
                     row.names = rr$names[o])
    names(mf)[1L] <- deparse1(formula$formula[[2L]])
    if (!is.null(pd$weights))
        mf[["(weights)"]] <- pd$weights[o]
    if (!is.null(pd$offset))
        mf[["(offset)"]] <- pd$offset[o]
    ## the unit's values as given (numbers, factors, dates), by unit
    mf[["(id)"]] <- if (is.null(pd$id_values)) pd$ids[unit][o]
                    else pd$id_values[unit][o]
    if (!is.null(pd$time))
        mf[["(time)"]] <- pd$time[o]
    mf
}

## The covariates of the modelled observations (with the lagged response
## of a dynamic model as its last column), in the order of the data.
model.matrix.fepanel <- function(object, ...) {
    rr <- fit_rows(object, "model.matrix.fepanel")
    o <- order(rr$rows)
    X <- object$panel$X[o, , drop = FALSE]
    rownames(X) <- rr$names[o]
    X
}

terms.fepanel <- function(x, ...) x$terms

formula.fepanel <- function(x, ...) x$formula

## The unit effects are parameters too.
df.residual.fepanel <- function(object, ...)
    object$nobs - length(object$coefficients) - object$n_units

## -2 times the log-likelihood at the estimate (a binary response has a
## saturated log-likelihood of 0); a truncated regression has none.
deviance.fepanel <- function(object, ...) {
    ## nor has a BUC fit, whose criterion is no likelihood
    if (object$model == "truncreg" || object$method == "BUC")
        return(NULL)
    -2 * object$loglik
}
