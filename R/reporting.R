## tidy(), glance() and augment() for the generics of the broom family, and
## the methods marginaleffects reads, all registered when those packages
## load (neither is a dependency).

## ---- broom -----------------------------------------------------------------------

coef_frame <- function(est, se, conf.int, conf.level, .fn) {
    z <- est / se
    out <- data.frame(term = names(est), estimate = unname(est),
                      std.error = unname(se), statistic = unname(z),
                      p.value = unname(2 * stats::pnorm(-abs(z))),
                      stringsAsFactors = FALSE)
    if (conf.int) {
        ci <- wald_interval(est, se, NULL, conf.level, .fn)
        out$conf.low <- unname(ci[, 1L])
        out$conf.high <- unname(ci[, 2L])
    }
    out
}

tidy.fepanel <- function(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL,
                         cluster = NULL, information = c("observed", "expected"),
                         data = NULL, exponentiate = FALSE, ...) {
    if (!is.logical(exponentiate) || length(exponentiate) != 1L || is.na(exponentiate))
        input_error("exponentiate", "'exponentiate' must be TRUE or FALSE",
                    .fn = "tidy.fepanel")
    if (exponentiate && x$model == "truncreg")
        input_error("exponentiate", "the coefficients of a truncated regression are on the scale of the response: exponentiate = TRUE is for the binary and ordered models",
                    .fn = "tidy.fepanel")
    V <- fit_vcov(x, vcov, cluster, .fn = "tidy.fepanel",
                  information = information, data = data)
    out <- coef_frame(x$coefficients, std_errors(V), isTRUE(conf.int),
                      conf.level, "tidy.fepanel")
    if (x$model == "truncreg")
        out[out$term == "sigma", c("statistic", "p.value")] <- NA
    ## as broom's tidy.glm: the estimates and limits exponentiated (odds
    ## ratios of the logit), the standard errors and tests on the scale of
    ## the coefficients; an ordered fit's cutpoints are left as they are
    if (exponentiate) {
        k <- length(x$coefficients)
        if (x$model %in% ordered_models)
            k <- k - (length(response_levels(x)) - 2L)
        cols <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
        out[seq_len(k), cols] <- exp(out[seq_len(k), cols])
    }
    out
}

glance.fepanel <- function(x, ...) {
    ll <- stats::logLik(x)
    data.frame(model = x$model, method = x$method, dynamic = x$dynamic,
               logLik = as.numeric(ll),
               AIC = stats::AIC(ll), BIC = stats::BIC(ll),
               deviance = if (is.null(d <- stats::deviance(x))) NA_real_ else d,
               df.residual = stats::df.residual(x), nobs = x$nobs,
               n_units = x$n_units,
               units_dropped = x$dropped[["units_flat"]] + x$dropped[["units_short"]],
               stringsAsFactors = FALSE)
}

## The model frame of the modelled observations with the fitted values and
## residuals; or newdata with its predictions.
augment.fepanel <- function(x, data = NULL, newdata = NULL,
                            type.predict = c("response", "link"),
                            type.residuals = c("response", "pearson",
                                               "working", "deviance"), ...) {
    ordered <- x$model %in% ordered_models
    if (identical(type.predict, c("response", "link")))
        type.predict <- "response"
    type.predict <- check_choice(type.predict, c("response", "link",
                                                 if (ordered) "class"),
                                 "type.predict", .fn = "augment.fepanel")
    type.residuals <- check_choice(type.residuals,
                                   c("response", "pearson", "working", "deviance"),
                                   "type.residuals", .fn = "augment.fepanel")
    ## an ordered fit's .fitted: the expected score, the most probable
    ## category or the linear predictor (R/ordered.R)
    ord_type <- if (ordered && type.predict == "response") "expected" else type.predict
    if (!is.null(newdata)) {
        out <- newdata
        out$.fitted <- unname(if (ord_type == "expected")
                                  drop(stats::predict(x, newdata, type = "prob") %*%
                                       ordered_scores(x))
                              else stats::predict(x, newdata, type = type.predict))
        return(out)
    }
    rr <- fit_rows(x, "augment.fepanel")
    rows <- sort(rr$rows)
    out <- if (is.null(data)) stats::model.frame(x)
           else {
               at <- if (is.data.frame(data)) match(rr$frame_names[rows], rownames(data))
               if (is.null(at) || anyNA(at))
                   input_error("data", "'data' must be the data frame of the fit, with its row names",
                               .fn = "augment.fepanel")
               data[at, , drop = FALSE]
           }
    fx <- if (ord_type == "expected") ordered_expected(x)
          else if (type.predict == "response") stats::fitted(x)
          else stats::predict(x, type = type.predict)
    rs <- stats::residuals(x, type = type.residuals)
    keep <- rr$frame_names[rows]
    out$.fitted <- unname(fx[keep])
    out$.resid <- unname(rs[keep])
    out
}

tidy.apes <- function(x, conf.int = FALSE, conf.level = 0.95, ...)
    coef_frame(x$estimate, sqrt(diag(x$vcov)), isTRUE(conf.int), conf.level,
               "tidy.apes")

## ---- lmtest ----------------------------------------------------------------------

## z tests, as summary() gives them and lmtest gives them for a glm: the
## residual degrees of freedom would make them t tests.
coeftest.fepanel <- function(x, vcov. = NULL, df = Inf, ...)
    lmtest::coeftest.default(x, vcov. = vcov., df = df, ...)

## ---- marginaleffects ----------------------------------------------------------------

get_coef.fepanel <- function(model, ...) model$coefficients

## New coefficients with every unit effect solved again at them: the
## predictions then move with alpha_i(psi), and the delta method of
## marginaleffects runs through d alpha / d psi as apes() does.
set_coef.fepanel <- function(model, coefs, ...) {
    cf <- model$coefficients
    cf[names(coefs)] <- coefs
    theta <- as.double(cf)
    if (model$model == "truncreg")
        theta[length(theta)] <- log(theta[length(theta)])
    if (model$model %in% ordered_models)      # the cutpoints' log increments
        theta <- ordered_maps(colnames(model$panel$X), model$panel$levels)$from_coef(cf)
    model$coefficients <- cf
    model$theta <- theta
    model$alpha <- stats::setNames(alpha_at(model, theta), model$panel$ids)
    model
}

get_vcov.fepanel <- function(model, vcov = NULL, ...) {
    ## TRUE: the fit's default, its clustering when it was made with one
    if (isTRUE(vcov))
        vcov <- NULL
    if (isFALSE(vcov))
        return(NULL)
    ## vcov = ~ g: the clustered variance, as marginaleffects spells it
    if (inherits(vcov, "formula"))
        return(fit_vcov(model, "cluster", vcov, .fn = "get_vcov.fepanel"))
    fit_vcov(model, vcov, NULL, .fn = "get_vcov.fepanel")
}

get_predict.fepanel <- function(model, newdata = NULL, type = "response", ...) {
    if (is.null(type))
        type <- "response"
    p <- stats::predict(model, newdata = newdata, type = type)
    if (is.matrix(p))                         # an ordered fit's categories
        return(data.frame(rowid = rep(if (!is.null(newdata) && "rowid" %in% names(newdata))
                                          newdata$rowid else seq_len(nrow(p)), ncol(p)),
                          group = rep(colnames(p), each = nrow(p)),
                          estimate = as.vector(p)))
    out <- data.frame(rowid = if (!is.null(newdata) && "rowid" %in% names(newdata))
                                  newdata$rowid else seq_along(p),
                      estimate = unname(p))
    out
}

## The variance modelsummary (and insight) ask for.  A clustering formula
## (modelsummary's vcov = ~ g) is the fit's own clustered variance,
## vcov(fit, ~ g): sandwich's vcovCL() would read it through
## expand.model.frame(), which evaluates the formula's unit after '|' as
## part of one variable (an error for a character or factor unit) and
## counts the units the fit dropped among the groups.
get_varcov.fepanel <- function(x, verbose = TRUE, vcov = NULL, vcov_args = NULL, ...) {
    cl <- vcov_args$cluster
    if (is.null(vcov))
        return(stats::vcov(x))
    if (inherits(vcov, "formula"))
        return(stats::vcov(x, cluster = vcov))
    if (identical(vcov, "vcovCL") && inherits(cl, "formula"))
        return(stats::vcov(x, cluster = cl))
    NextMethod()
}

## The rows of the data that the fit modelled: marginaleffects averages
## over them, as apes() does by default.
## A dynamic fit's rows carry their lagged response in a column named as
## its coefficient, since the rows of the periods before are not among them.
get_data.fepanel <- function(x, ...) {
    rr <- fit_rows(x, "get_data.fepanel")
    rp <- replay_frame(x)
    o <- order(rr$rows)
    out <- if (!is.null(rp))
               rp$data[match(rr$names[o], rownames(rp$data)), , drop = FALSE]
           else held_frame(x, o, rr$names[o])
    if (is.null(out))
        input_error("newdata", "the data of the fit (%s) are no longer available, and the variables of its model cannot be read back from its design; give them as 'newdata'",
                    deparse1(x$call$data), .fn = "get_data.fepanel")
    if (x$dynamic) {
        X <- x$panel$X
        out[[colnames(X)[ncol(X)]]] <- X[o, ncol(X)]
    }
    out
}

## The variables of a fit's model read back from what it holds, for the
## rows of the panel in order o: the response, each covariate that is a
## column of the design as it stands, each factor from its columns under
## treatment contrasts, the time variable and the unit.  NULL where one
## cannot be (a transformed variable, other contrasts, an offset).
## The contrast matrix of a factor with levels lev, as model.matrix()
## coded it from the fit's record of its contrasts (a function's name or a
## matrix); NULL where it cannot be rebuilt.
contrast_rows <- function(ctr, lev) {
    C <- tryCatch(if (is.character(ctr) && length(ctr) == 1L)
                      match.fun(ctr)(lev)
                  else if (is.matrix(ctr)) ctr,
                  error = function(e) NULL)
    if (!is.matrix(C) || nrow(C) != length(lev))
        return(NULL)
    C
}

held_frame <- function(x, o, names) {
    pd <- x$panel
    tt <- stats::delete.response(x$terms)
    if (is.null(pd$id_name) || !is.null(pd$offset) ||
        !is.null(attr(tt, "offset")))
        return(NULL)
    X <- pd$X[o, , drop = FALSE]
    out <- list()
    out[[find_response.fepanel(x)]] <- pd$y[o]
    for (v in all.vars(tt)) {
        lev <- x$xlevels[[v]]
        if (!is.null(lev)) {
            ## each row's level: the row of the contrast matrix its
            ## columns hold (a row of zeros for treatment's first level)
            C <- contrast_rows(x$contrasts[[v]], lev)
            if (is.null(C))
                return(NULL)
            cols <- paste0(v, if (is.null(colnames(C))) seq_len(ncol(C))
                              else colnames(C))
            if (!all(cols %in% colnames(X)))
                return(NULL)
            key <- function(M) apply(signif(M, 12L), 1L, paste, collapse = "\r")
            k <- match(key(X[, cols, drop = FALSE]), key(C))
            if (anyNA(k))
                return(NULL)
            out[[v]] <- factor(lev[k], levels = lev)
        } else if (v %in% colnames(X)) {
            out[[v]] <- unname(X[, v])
        } else if (identical(v, pd$time_name) && !is.null(pd$time)) {
            ## the time variable, in factor(time) say
            out[[v]] <- pd$time[o]
        } else return(NULL)
    }
    unit <- rep.int(seq_along(pd$T), pd$T)
    out[[pd$id_name]] <- pd$ids[unit][o]
    if (!is.null(pd$time_name) && !is.null(pd$time))
        out[[pd$time_name]] <- pd$time[o]
    out <- as.data.frame(out, check.names = FALSE, stringsAsFactors = FALSE)
    rownames(out) <- names
    out
}

## The covariates, without the unit and time variables, which are no
## predictors to vary.
find_predictors.fepanel <- function(x, effects = "all", component = "all",
                                    flatten = FALSE, verbose = TRUE, ...) {
    v <- all.vars(stats::delete.response(x$terms))
    if (isTRUE(flatten)) v else list(conditional = v)
}

find_response.fepanel <- function(x, combine = TRUE, ...)
    all.vars(x$terms)[1L]

.onLoad <- function(libname, pkgname) {
    ## marginaleffects works with the classes named in this option
    op <- getOption("marginaleffects_model_classes")
    if (!"fepanel" %in% op)
        options(marginaleffects_model_classes = c(op, "fepanel"))
    invisible()
}
