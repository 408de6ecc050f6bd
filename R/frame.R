## Data preparation for fepanel(): argument checks, the model frame, the
## stacked panel the native routines read, and the units left out.
##
## Every failure is a classed condition ("brevanto_input_error") that names
## the offending argument in its message and in its `arg` field.

input_error <- function(arg, fmt, ..., .fn = "fepanel") {
    msg <- sprintf(paste0(.fn, ": ", fmt), ...)
    stop(structure(class = c("brevanto_input_error", "brevanto_error",
                             "error", "condition"),
                   list(message = msg, call = NULL, arg = arg)))
}

fit_message <- function(fmt, ...)
    message(structure(class = c("brevanto_message", "message", "condition"),
                      list(message = paste0(sprintf(fmt, ...), "\n"),
                           call = NULL)))

fit_warning <- function(fmt, ...)
    warning(structure(class = c("brevanto_warning", "warning", "condition"),
                      list(message = sprintf(paste0("fepanel: ", fmt), ...),
                           call = NULL)))

quoted <- function(x) paste0("'", x, "'", collapse = ", ")

## One of a fixed set of strings; the first is the default.
check_choice <- function(x, choices, arg) {
    if (identical(x, choices))
        return(choices[1L])
    if (!is.character(x) || length(x) != 1L || !(x %in% choices))
        input_error(arg, "'%s' must be one of %s", arg, quoted(choices))
    x
}

check_flag <- function(x, arg) {
    if (!is.logical(x) || length(x) != 1L || is.na(x))
        input_error(arg, "'%s' must be TRUE or FALSE", arg)
    x
}

## y ~ x1 + x2 | id  ->  the covariate formula y ~ x1 + x2 and the unit
## expression id.
split_formula <- function(formula) {
    ok <- inherits(formula, "formula") && length(formula) == 3L &&
        is.call(formula[[3L]]) && identical(formula[[3L]][[1L]], as.name("|"))
    if (!ok)
        input_error("formula",
                    "'formula' must have the form y ~ x1 + x2 | id, the unit identifier after '|'")
    rhs <- formula[[3L]]
    if (is.call(rhs[[2L]]) && identical(rhs[[2L]][[1L]], as.name("|")))
        input_error("formula", "'formula' must have exactly one '|'")
    covariates <- formula
    covariates[[3L]] <- rhs[[2L]]
    list(covariates = covariates, id = rhs[[3L]])
}

## `time` as a column name or a one-sided formula, returned as an expression.
time_expr <- function(time) {
    if (is.null(time))
        return(NULL)
    if (is.character(time) && length(time) == 1L && !is.na(time) &&
        nzchar(time))
        return(as.name(time))
    if (inherits(time, "formula") && length(time) == 2L)
        return(time[[2L]])
    input_error("time", "'time' must be a column name of 'data' or a one-sided formula such as ~ year")
}

## The model frame of the covariates, with the unit and time variables
## carried along as the extra columns "(.id)" and "(.time)".  Rows with
## missing values stay (na.pass); panel_rows() decides which are needed.
## `call` is the user's call, cut down and re-aimed at model.frame as lm()
## does, and evaluated in the user's frame `env`.
fepanel_frame <- function(call, env, parts, time, data) {
    vars <- c(all.vars(parts$covariates), all.vars(parts$id),
              if (!is.null(time)) all.vars(time))
    absent <- setdiff(vars, c(names(data), "."))
    if (length(absent))
        input_error("data", "variable%s %s not found in 'data'",
                    if (length(absent) > 1L) "s" else "", quoted(absent))
    covariates <- parts$covariates
    if ("." %in% all.vars(covariates)) {
        ## expand '.' over the columns that are neither unit nor time
        keep <- setdiff(names(data), c(all.vars(parts$id), all.vars(time)))
        covariates <- stats::formula(stats::terms(covariates, data = data[keep]))
        environment(covariates) <- environment(parts$covariates)
    }
    mf <- call[c(1L, match(c("formula", "data"), names(call), 0L))]
    mf$formula <- covariates
    mf$.id <- parts$id
    if (!is.null(time))
        mf$.time <- time
    mf$na.action <- quote(stats::na.pass)
    mf$drop.unused.levels <- TRUE
    mf[[1L]] <- quote(stats::model.frame)
    mf <- eval(mf, env)
    tt <- attr(mf, "terms")
    ## The intercept is absorbed by the unit effects.  It stays in the terms
    ## so that a factor is coded by contrasts, not by a full set of dummies
    ## that would sum to the absorbed constant; its column is dropped.
    attr(tt, "intercept") <- 1L
    X <- stats::model.matrix(tt, mf)
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    list(frame = mf, terms = tt, X = X, y = stats::model.response(mf, "any"),
         id = mf[["(.id)"]], time = mf[["(.time)"]])
}

check_response <- function(y, model) {
    if (is.logical(y))
        y <- as.double(y)
    if (!is.numeric(y) || is.matrix(y))
        input_error("formula", "the response must be a numeric vector")
    ok <- y[!is.na(y)]
    if (model == "truncreg") {
        if (any(ok <= 0))
            input_error("formula", "the response of a truncated regression must be > 0 (%d values are not)",
                        sum(ok <= 0))
    } else if (any(ok != 0 & ok != 1)) {
        input_error("formula", "the response of a binary model must be 0 or 1 (%d values are not, e.g. %s)",
                    sum(ok != 0 & ok != 1), format(ok[ok != 0 & ok != 1][1L]))
    }
    as.double(y)
}

## From the frame to the stacked panel: order the rows by unit and time,
## drop the rows with missing values that the model needs, split off y0 for
## a dynamic model, and drop the units that carry no information.
##
## Returns X (modelled rows; the lag column last when dynamic), y, y0 (per
## unit), T (modelled rows per unit), ids (unit labels), nobs, counts of
## what was dropped, and the na.action of the dropped rows.
panel_rows <- function(fr, model, dynamic, yname) {
    y <- check_response(fr$y, model)
    X <- fr$X
    id <- fr$id
    time <- fr$time
    if (!is.null(time) && dynamic) {
        if (!is.numeric(time) || any(!is.na(time) & time != round(time)))
            input_error("time", "'time' must hold whole numbers for a dynamic model")
    }
    ## rows with a missing unit, time or response are unusable; a missing
    ## covariate matters only where the row is modelled (not in the first
    ## period of a dynamic unit, which supplies y0 alone)
    na_key <- is.na(id) | is.na(y) | (if (!is.null(time)) is.na(time) else FALSE)
    na_x <- !stats::complete.cases(X)
    rows <- which(!na_key)
    ord <- if (is.null(time)) order(id[rows]) else order(id[rows], time[rows])
    rows <- rows[ord]
    uid <- as.character(id[rows])
    first <- !duplicated(uid)
    if (dynamic)
        rows_keep <- rows[first | !na_x[rows]]
    else
        rows_keep <- rows[!na_x[rows]]
    dropped_rows <- setdiff(seq_along(y), rows_keep)
    na_action <- NULL
    if (length(dropped_rows)) {
        na_action <- structure(sort(dropped_rows), class = "omit",
                               names = rownames(fr$frame)[sort(dropped_rows)])
        fit_message("fepanel: %d row%s with missing values dropped",
                    length(dropped_rows),
                    if (length(dropped_rows) > 1L) "s" else "")
    }
    rows <- rows_keep
    uid <- as.character(id[rows])
    start <- !duplicated(uid)
    if (!is.null(time)) {
        tm <- time[rows]
        dup <- which(!start & c(FALSE, tm[-1L] == tm[-length(tm)]))
        if (length(dup))
            input_error("time", "unit '%s' has more than one row for time %s: (unit, time) pairs must be unique",
                        uid[dup[1L]], format(tm[dup[1L]]))
        if (dynamic) {
            gap <- which(!start & c(FALSE, diff(tm) != 1))
            if (length(gap))
                input_error("time", "unit '%s' has a gap in 'time' between %s and %s; a dynamic model needs consecutive periods",
                            uid[gap[1L]], format(tm[gap[1L] - 1L]),
                            format(tm[gap[1L]]))
        }
    }
    y <- y[rows]
    X <- X[rows, , drop = FALSE]
    unit <- cumsum(start)
    ids <- uid[start]
    if (dynamic) {
        ## the first period of each unit gives y0; the lag of a later row is
        ## the response of the row before it
        lag <- c(NA, y[-length(y)])
        y0 <- y[start]
        X <- cbind(X, lag)[!start, , drop = FALSE]
        colnames(X)[ncol(X)] <- paste0("lag(", yname, ")")
        y <- y[!start]
        unit <- unit[!start]
    }
    T <- tabulate(unit, nbins = length(ids))
    ## units that carry no information about psi
    short <- T < 2L
    if (model == "truncreg") {
        flat <- rep(FALSE, length(T))
    } else {
        s <- tabulate(unit[y == 1], nbins = length(ids))
        flat <- !short & (s == 0L | s == T)
    }
    drop <- short | flat
    dropped <- c(units_flat = sum(flat), obs_flat = sum(T[flat]),
                 units_short = sum(short), obs_short = sum(T[short]),
                 rows_na = length(dropped_rows))
    if (any(drop)) {
        what <- c(if (any(flat))
                      sprintf("%d unit%s (%d observations) whose responses do not vary",
                              sum(flat), if (sum(flat) > 1L) "s" else "", sum(T[flat])),
                  if (any(short))
                      sprintf("%d unit%s with fewer than two modelled observations",
                              sum(short), if (sum(short) > 1L) "s" else ""))
        fit_message("fepanel: dropped %s", paste(what, collapse = " and "))
        keep <- !drop[unit]
        X <- X[keep, , drop = FALSE]
        y <- y[keep]
        T <- T[!drop]
        ids <- ids[!drop]
        if (dynamic)
            y0 <- y0[!drop]
    }
    if (length(T) < 2L)
        input_error("data", "fewer than two usable units (%d left after dropping %d units without information)",
                    length(T), sum(drop))
    rownames(X) <- NULL
    list(X = X, y = y, y0 = if (dynamic) y0 else NULL, T = as.integer(T),
         ids = ids, nobs = sum(T), dropped = dropped, na_action = na_action)
}

## A covariate must vary within some unit, and the covariates must not be
## linearly dependent after the unit means are taken out.
check_identified <- function(X, T) {
    k <- ncol(X)
    if (k == 0L)
        return(invisible())
    unit <- rep.int(seq_along(T), T)
    W <- X - rowsum(X, unit, reorder = FALSE)[unit, , drop = FALSE] / T[unit]
    scale <- pmax(1, apply(abs(X), 2L, max))
    flat <- apply(abs(W), 2L, max) <= 1e-10 * scale
    if (any(flat))
        input_error("formula", "covariate %s is constant within every unit, so it is not identified beside the unit effects",
                    quoted(colnames(X)[flat][1L]))
    q <- qr(sweep(W, 2L, scale, "/"), tol = 1e-9)
    if (q$rank < k)
        input_error("formula", "covariate %s is a linear combination of the others within units",
                    quoted(colnames(X)[q$pivot[k]]))
    invisible()
}
