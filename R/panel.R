## The panel of a fit in this process: the model frame, the stacked panel
## of the units used (one shard), the sums the checks read, and what the
## fit holds of it for its methods.

local_panel <- function(call, env, parts, texpr, data, spec, na_rule,
                        contrasts, nthreads = 1L) {
    fr <- fepanel_frame(call, env, parts, texpr, data)
    yname <- deparse1(parts$covariates[[2L]])
    pd <- panel_rows(fr, spec$model, spec$dynamic, yname, na_rule, contrasts,
                     nthreads = nthreads)
    shard <- pd
    first_names <- NULL
    if (spec$method == "PCML") {
        check_pcml(pd)
        ## the first step's panel: every period of each unit, the initial
        ## one included; its messages repeat those of the dynamic panel
        pd1 <- withCallingHandlers(panel_rows(fr, "logit", FALSE, yname),
                                   brevanto_message = function(m)
                                       invokeRestart("muffleMessage"))
        shard$first <- pd1
        shard$unit1 <- first_step_units(pd, pd1)
        first_names <- colnames(pd1$X)
    }
    ## the profiled criteria's design within units, made with the sums
    stats <- shard_stats(NULL, pd, spec$binary,
                         if (!spec$conditional)
                             seq_len(ncol(pd$X) - spec$dynamic),
                         panel_threads(nthreads, pd))
    shard$within <- stats$within
    stats$within <- NULL
    ## the threads that may make the binary links' design by rows
    shard$nthreads <- panel_threads(nthreads, pd)
    ## a zero offset is none: the core adds it as 0 either way
    offset_used <- !is.null(fr$offset) && any(pd$offset != 0)
    if (!offset_used)           # kept as NULL: $offset would match offset_expr
        shard["offset"] <- list(NULL)
    list(shards = list(shard), stats = list(stats),
         T = pd$T, ids = pd$ids, colnames = colnames(pd$X), nobs = pd$nobs,
         dropped = pd$dropped, na_action = pd$na_action, terms = fr$terms,
         xlevels = pd$xlevels, contrasts = pd$contrasts,
         offset_used = offset_used, first_names = first_names,
         levels = pd$levels, held = held_panel(fr, pd, parts, texpr, offset_used))
}

## The pseudo-conditional estimator's demands on the dynamic panel.
check_pcml <- function(pd) {
    if (!is.null(pd$restart)) {
        unit <- rep.int(seq_along(pd$T), pd$T)
        broken <- which(tabulate(unit[pd$restart == 1], length(pd$T)) > 1L)
        if (length(broken))
            input_error("data", "method = \"PCML\" needs one spell per unit: the lag chain of %s restarts after a missing period or a row with missing values (%s%s)",
                        count_of(length(broken), "unit"),
                        quoted(utils::head(pd$ids[broken], 5L)),
                        if (length(broken) > 5L) sprintf(" and %d more", length(broken) - 5L) else "")
    }
    if (ncol(pd$X) < 2L)
        input_error("formula", "method = \"PCML\" needs at least one covariate beside the lagged response: the first step fits the static logit on them")
    invisible()
}

## Each unit of the dynamic panel pd within the first step's panel pd1,
## whose units are a superset, with one more period at most.
first_step_units <- function(pd, pd1) {
    unit1 <- match(pd$ids, pd1$ids)
    if (anyNA(unit1) || any(pd1$T[unit1] - pd$T < 0L | pd1$T[unit1] - pd$T > 1L))
        fit_error("the first-step panel does not hold the units of the dynamic panel")
    unit1
}

## What a fit holds of its panel, so that its methods answer without the
## data: the modelled rows of the units used (the criteria's panel, one
## copy), where they stand in the model frame, the unit and time of each,
## every unit of the frame with what became of it, and the modelled rows
## of the units dropped for a constant response coded with the fit's
## levels.  A zero offset is not kept.
held_panel <- function(fr, pd, parts, texpr,
                       offset_used = any(pd$offset != 0)) {
    mf <- fr$frame
    flat <- pd$flat
    if (length(flat$rows)) {
        ## plain numeric columns read from the frame, as the panel's were,
        ## with the lag column in the same copy
        plain <- plain_columns(fr)
        lag_name <- if (!is.null(flat$lag)) colnames(pd$X)[ncol(pd$X)]
        if (!is.null(plain)) {
            X <- .Call(C_core_prep_cols, plain, flat$rows, flat$lag, flat$T,
                       c(names(plain), lag_name), 1L)$X
        } else {
            X <- design_with_levels(fr$terms, frame_rows(mf, flat$rows),
                                    pd$xlevels, pd$contrasts)
            if (!is.null(attr(X, "contrasts")))     # (setting it copies X)
                attr(X, "contrasts") <- NULL
            if (!is.null(flat$lag)) {
                X <- cbind(X, flat$lag)
                colnames(X)[ncol(X)] <- lag_name
            }
        }
        flat$X <- X
        flat$lag <- NULL
        ## the levels of those rows that the fit has no coefficient for
        new <- unlist(lapply(intersect(names(pd$xlevels), names(mf)), function(v) {
            x <- as.character(mf[[v]][flat$rows])
            u <- unique(x[!is.na(x) & !(x %in% pd$xlevels[[v]])])
            if (length(u)) paste0(v, u)
        }))
        flat$unknown <- new
    } else flat <- NULL
    list(X = pd$X, y = pd$y, T = pd$T, y0 = pd$y0, restart = pd$restart,
         offset = if (offset_used) pd$offset, weights = pd$weights,
         ids = pd$ids, nobs = pd$nobs, rows = pd$rows,
         n_frame = nrow(mf), frame_names = own_row_names(mf),
         time = if (!is.null(fr$time)) fr$time[pd$rows],
         id_name = if (is.name(parts$id)) as.character(parts$id),
         id_values = if (length(pd$T))
             fr$id[pd$rows[cumsum(c(1L, pd$T[-length(pd$T)]))]],
         time_name = if (is.name(texpr)) as.character(texpr),
         time_expr = texpr, units = pd$units, flat = flat,
         xlevels = pd$xlevels, contrasts = pd$contrasts, assign = pd$assign,
         terms = fr$terms, offset_expr = pd$offset_expr, levels = pd$levels)
}

## The row names of a frame, NULL where they are its row numbers: those
## are known from the number of rows, and need not be held.
own_row_names <- function(mf) {
    if (.row_names_info(mf) < 0L)       # automatic, held compactly
        return(NULL)
    rn <- attr(mf, "row.names")
    ## 1 .. n: n strictly increasing whole numbers from 1 to n (tested
    ## without a vector of 1 .. n)
    n <- length(rn)
    if (is.integer(rn) && (n == 0L || (!anyNA(rn) && rn[1L] == 1L && rn[n] == n &&
                                       !is.unsorted(rn, strictly = TRUE))))
        NULL
    else rn
}

## The row names of the frame behind a held panel, as characters.
held_row_names <- function(pd)
    as.character(if (is.null(pd$frame_names)) seq_len(pd$n_frame)
                 else pd$frame_names)

## The design of frame rows `mf` coded with a fit's factor levels and
## contrasts; a level the fit has no coefficient for makes its row NA.
design_with_levels <- function(terms, mf, xlevels, contrasts) {
    for (v in intersect(names(xlevels), names(mf))) {
        x <- mf[[v]]
        ctr <- attr(x, "contrasts")
        f <- factor(as.character(x), levels = xlevels[[v]],
                    ordered = is.ordered(x))
        if (!is.null(ctr) && !is.matrix(ctr))
            attr(f, "contrasts") <- ctr
        mf[[v]] <- f
    }
    attr(mf, "terms") <- terms
    X <- stats::model.matrix(terms, mf, contrasts.arg = contrasts)
    ctr <- attr(X, "contrasts")
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    dimnames(X) <- list(NULL, colnames(X))
    attr(X, "contrasts") <- ctr
    X
}
