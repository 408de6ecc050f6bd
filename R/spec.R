## The model specification: the estimator of a fit, decided once from the
## arguments of fepanel(), with every refusal that needs no data.  The
## pipeline below it (panel, evaluator, fitter, constructor) reads only
## this object, so no later step decides again what is fitted.

model_spec <- function(model, dynamic, method, adjust, nsim, time_given,
                       weights_given, distributed) {
    ordered <- model %in% ordered_models
    if (dynamic && (model == "truncreg" || ordered))
        input_error("dynamic", "dynamic = TRUE is available for the logit and probit models only")
    if (method == "BUC" && model != "ologit")
        input_error("method", "method = \"BUC\" is the conditional logit of ordered responses (blow-up and cluster): it needs model = \"ologit\"")
    if (ordered && method %in% c("CML", "PCML"))
        input_error("method", "method = \"%s\" is for binary responses; for an ordered logit the conditional estimator is method = \"BUC\"",
                    method)
    if (dynamic && !time_given)
        input_error("time", "'time' is required when dynamic = TRUE: it orders each unit's periods")
    if (!ordered)
        check_conditional(method, model, dynamic)
    binary <- model %in% c("logit", "probit")
    conditional <- method %in% c("CML", "PCML", "BUC")
    ## the modified likelihood's adjustment is a per-unit term built from
    ## the unit's information and score products: with weights that differ
    ## within a unit it has no definition
    if (weights_given && method == "MPL")
        input_error("weights", "'weights' can be used with method = \"ML\" only: the adjustment of the modified profile likelihood is not defined for weighted observations")
    if (weights_given && conditional)
        input_error("weights", "'weights' can be used with method = \"ML\" only")
    if (!(binary && dynamic) || conditional)
        adjust <- NA_character_
    if (identical(adjust, "simulate") && method == "MPL") {
        if (nsim < nsim_floor)
            input_error("nsim", "adjust = \"simulate\" needs nsim >= %d (here %d): with fewer sequences the simulated criterion is too rough to maximise, and the search stops on one of its spikes; adjust = \"markov\" is exact",
                        nsim_floor, nsim)
        if (distributed)
            input_error("adjust", "adjust = \"simulate\" cannot be used with a cluster ('cl'): its sequences are drawn from one random stream over all units in turn, which shards cannot share; adjust = \"markov\" is exact")
    }
    ## the adjustment the core evaluates under "MPL"
    core_adj <- if (binary && dynamic && !conditional) adjust else "none"
    structure(list(model = model, binary = binary, ordered = ordered,
                   dynamic = dynamic,
                   method = method, conditional = conditional,
                   adjust = adjust, core_adjust = core_adj,
                   nsim = if (identical(adjust, "simulate")) nsim,
                   seed = NULL),
              class = "fepanel_spec")
}

## The checks that need the panel: covariates there and identified beside
## the unit effects (from the shards' sums), no separation, the two-period
## warning of the static MPL, the limit of the exact enumeration, and the
## length of 'start'.  `stats` holds each shard's shard_stats().
check_panel <- function(spec, stats, T, cnames, start, offset_used) {
    if (!length(cnames))
        input_error("formula", "the model has no covariates")
    if (spec$conditional && offset_used)
        input_error("offset", "an offset is not available with method = \"%s\"",
                    spec$method)
    k <- length(cnames)
    scale <- pmax(1, do.call(pmax, lapply(stats, `[[`, "max_abs")))
    within <- do.call(pmax, lapply(stats, `[[`, "max_within"))
    flat <- within <= 1e-10 * scale
    if (any(flat))
        input_error("formula", "covariate %s is constant within every unit, so it is not identified beside the unit effects",
                    quoted(cnames[flat][1L]))
    S <- Reduce(`+`, lapply(stats, `[[`, "crossprod")) / outer(scale, scale)
    ## values near the largest double: their squares, in the Hessian of
    ## every criterion, overflow
    big <- !is.finite(diag(S))
    if (any(big))
        input_error("formula", "covariate %s has values so large (up to %.3g) that their squares overflow; rescale it",
                    quoted(cnames[big][1L]), scale[big][1L])
    ## the within design's rank from its cross-products, scaled to unit
    ## diagonal: a pivoted Cholesky-like test by QR of the small matrix
    d <- sqrt(diag(S))
    q <- qr(S / outer(d, d), tol = 1e-14)
    if (q$rank < k)
        input_error("formula", "covariate %s is a linear combination of the others within units",
                    quoted(cnames[q$pivot[k]]))
    if (spec$binary && !spec$conditional) {
        f <- Reduce(`&`, lapply(stats, `[[`, "separated"))
        sep <- c(sprintf("'%s' (the response is 1 above a value of it, 0 below)", cnames[f["up", ]]),
                 sprintf("'%s' (the response is 0 above a value of it, 1 below)",
                         cnames[f["down", ] & !f["up", ]]))
        if (length(sep)) {
            many <- length(sep) > 1L
            input_error("formula", "the response is separated within every unit by %s %s, so %s no finite estimate: remove %s, or the units in which %s varies",
                        if (many) "the covariates" else "the covariate",
                        paste(sep, collapse = " and "),
                        if (many) "their coefficients have" else "its coefficient has",
                        if (many) "them" else "it", if (many) "each" else "it")
        }
    }
    if (spec$binary && !spec$dynamic && spec$method == "MPL")
        warn_two_periods(T, spec$model)
    if (spec$method == "MPL" && identical(spec$adjust, "exact"))
        check_exact_T(T)
    ## an ordered model's 'start' is checked by its map to theta
    if (!spec$conditional && !spec$ordered)
        check_start(start, cnames, spec$binary)
    invisible()
}

## The estimators that condition the unit effects away.
conditional_methods <- c("CML", "PCML", "BUC")
