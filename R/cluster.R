## Fits on a cluster of the parallel package, the panel kept on the workers.
##
## Every criterion is a sum over units and each unit's effect is solved
## from that unit's rows alone, so the panel is cut into shards of whole
## units, one per worker.  A worker receives its shard once per fit (or
## builds it from a data frame it already holds, worker_data()), prepares
## it with core_panel() and keeps it under the fit's id until the fit ends.
## An evaluation sends theta and receives the shard's value, gradient and
## Hessian: O(k^2) numbers per worker.  The per-unit results (effects,
## their derivatives, scores, solver status) come back once, at the
## estimate.  The master adds the shards' results in shard order, so a fit
## is the same from run to run on a cluster of the same size.

## ---- data that live on the workers -----------------------------------------

worker_data <- function(name) {
    if (!is.character(name) || length(name) != 1L || is.na(name) ||
        !nzchar(name))
        input_error("name", "'name' must be the name of a data frame that every worker holds in its global environment, as in worker_data(\"d\")",
                    .fn = "worker_data")
    structure(list(name = name), class = "worker_data")
}

print.worker_data <- function(x, ...) {
    cat(sprintf("<data frame '%s' on each worker of a cluster>\n", x$name))
    invisible(x)
}

is_worker_data <- function(x) inherits(x, "worker_data")

## ---- talking to the workers ------------------------------------------------

## What a worker runs for every request: brevanto's function `fn` on
## `args`.  An error comes back as a value, so that every worker answers
## every request and none is left with a result unread; the package's
## progress messages are silenced (the master reports totals) and warnings
## are sent back.
remote_call <- function(fn, args) {
    t0 <- proc.time()[[3L]]
    warned <- character()
    value <- tryCatch(withCallingHandlers(
        do.call(get(fn, envir = asNamespace("brevanto")), args, quote = TRUE),
        message = function(m) {
            if (inherits(m, "brevanto_message"))
                invokeRestart("muffleMessage")
        }, warning = function(w) {
            warned <<- c(warned, conditionMessage(w))
            invokeRestart("muffleWarning")
        }), error = function(e)
        structure(list(message = conditionMessage(e), class = class(e),
                       arg = e$arg), class = "brevanto_remote_error"))
    list(value = value, warnings = warned, time = proc.time()[[3L]] - t0)
}

## The function sent with every request, which hands it to remote_call()
## (loading the package first when `lib` is given).  It is built here
## rather than in the package, whose functions are byte-compiled: their
## serialised code spans several packets, and a request of several small
## packets waits out the delayed acknowledgement of the socket (some
## 40 ms) at every round.  The base namespace as its environment lets it
## unserialise on a worker that has not loaded brevanto yet.
make_relay <- function() {
    f <- function(fn, args, lib) NULL
    body(f) <- quote({
        if (!is.null(lib))
            loadNamespace("brevanto", lib.loc = c(.libPaths(), lib))
        get("remote_call", envir = asNamespace("brevanto"))(fn, args)
    })
    environment(f) <- baseenv()
    f
}

## An error of a worker, or of the link to it: class brevanto_worker_error
## (and brevanto_input_error when the worker found fault with the data),
## with the worker's number and host.
worker_error <- function(cc, i, msg, input = FALSE, arg = NULL) {
    where <- sprintf("worker %d of %d", i, length(cc$cl))
    if (!is.null(cc$host[[i]]))
        where <- sprintf("%s (%s)", where, cc$host[[i]])
    msg <- sub("^[a-z_]+: ", "", msg)
    stop(structure(class = c("brevanto_worker_error",
                             if (input) "brevanto_input_error",
                             "brevanto_error", "error", "condition"),
                   list(message = sprintf("fepanel: %s: %s", where, msg),
                        call = NULL, worker = i, host = cc$host[[i]],
                        arg = arg)))
}

## parallel's own send and receive, which clusterCall() pairs: sending to
## every worker before receiving from any lets them compute at once, and
## receiving from each in turn, whatever the others answered, leaves no
## result unread behind an error.
node_send <- function(cc, i, args)
    get("sendCall", envir = asNamespace("parallel"))(cc$cl[[i]], cc$relay, args)
node_recv <- function(node)
    get("recvResult", envir = asNamespace("parallel"))(node)

## Run brevanto's `fn` on the workers `nodes` (all by default): `args` is
## one argument list for all, or (each = TRUE) a list of them, one per
## node.  The time is counted under `kind`: "evaluate" for the rounds of
## the search, "other" for the rest.  Returns the values in node order; stops with a worker_error
## naming the first worker that failed, after every worker has answered.
cluster_run <- function(cc, fn, args, each = FALSE, nodes = cc$nodes,
                        lib = NULL, kind = "other") {
    t0 <- proc.time()[[3L]]
    fail <- vector("list", length(cc$cl))
    for (k in seq_along(nodes)) {
        i <- nodes[k]
        a <- list(fn, if (each) args[[k]] else args, lib)
        fail[i] <- list(tryCatch({
            node_send(cc, i, a)
            cc$pending[i] <- cc$pending[i] + 1L
            NULL
        }, error = function(e) list(message = sprintf("the link to the worker failed (%s)",
                                                      conditionMessage(e)),
                                    dead = TRUE)))
    }
    out <- vector("list", length(nodes))
    busy <- 0
    for (k in seq_along(nodes)) {
        i <- nodes[k]
        if (!is.null(fail[[i]]))
            next
        r <- tryCatch(node_recv(cc$cl[[i]]), error = function(e) e)
        cc$pending[i] <- cc$pending[i] - 1L
        if (inherits(r, "error")) {
            fail[[i]] <- list(message = sprintf("the worker stopped answering (%s)",
                                                conditionMessage(r)),
                              dead = TRUE)
            next
        }
        if (!is.list(r) || !identical(names(r), c("value", "warnings", "time"))) {
            ## the worker's own loop caught an error outside remote_call
            fail[[i]] <- list(message = paste(as.character(r), collapse = " "))
            next
        }
        for (w in unique(r$warnings))
            fit_warning("worker %d: %s", i, sub("^fepanel: ", "", w))
        v <- r$value
        if (inherits(v, "brevanto_remote_error")) {
            fail[[i]] <- list(message = v$message, arg = v$arg,
                              input = "brevanto_input_error" %in% v$class)
            next
        }
        busy <- max(busy, r$time)
        out[k] <- list(v)
    }
    ## the evaluations of the search apart from the rest (preparing the
    ## shards, the per-unit results at the end)
    cc$time[, kind] <- cc$time[, kind] +
        c(1, proc.time()[[3L]] - t0, busy, 0)
    cc$time["communication", kind] <- cc$time["total", kind] - cc$time["busy", kind]
    bad <- which(!vapply(fail, is.null, TRUE))
    if (length(bad)) {
        for (i in bad)
            if (isTRUE(fail[[i]]$dead))
                cc$dead[i] <- TRUE
        i <- bad[1L]
        worker_error(cc, i, fail[[i]]$message, isTRUE(fail[[i]]$input),
                     fail[[i]]$arg)
    }
    out
}

## A fit's hold on a cluster: the nodes, their hosts, the fit's id under
## which the workers keep its shards, and counts of the time spent.
cluster_open <- function(cl) {
    if (!inherits(cl, "cluster") || length(cl) < 1L)
        input_error("cluster", "'cluster' must be a cluster of the parallel package, as made by parallel::makeCluster()")
    cc <- new.env(parent = emptyenv())
    cc$cl <- cl
    cc$nodes <- seq_along(cl)
    cc$relay <- make_relay()
    cc$host <- lapply(cl, function(node) {
        h <- tryCatch(node$host, error = function(e) NULL)
        if (is.character(h) && length(h) == 1L) h
    })
    cc$pending <- integer(length(cl))
    cc$dead <- logical(length(cl))
    cc$time <- matrix(0, 4L, 2L, dimnames = list(c("rounds", "total", "busy",
                                                   "communication"),
                                                 c("evaluate", "other")))
    cluster_state$count <- cluster_state$count + 1L
    cc$id <- sprintf("fit%d.%d.%s", Sys.getpid(), cluster_state$count,
                     format(Sys.time(), "%H%M%OS6"))
    cc
}

## The workers start the fit: each loads the package and makes the
## fit's environment.  Called once cluster_close() is set to run.
cluster_start <- function(cc) {
    ## the workers load the package (from their own library, else from the
    ## master's, which a cluster on this machine shares) and must run the
    ## same version
    lib <- dirname(getNamespaceInfo("brevanto", "path"))
    me <- cluster_run(cc, "worker_hello", list(cc$id), lib = lib)
    version <- as.character(utils::packageVersion("brevanto"))
    for (i in cc$nodes) {
        cc$host[[i]] <- sprintf("%s, pid %d", me[[i]]$host, me[[i]]$pid)
        if (!identical(me[[i]]$version, version))
            worker_error(cc, i, sprintf("the worker runs brevanto %s and this session %s; install the same version on every host",
                                        me[[i]]$version, version))
    }
    cc
}

## Every living worker drops the fit's shard.  Results still owed (an
## interrupted request) are waited for first, so nothing is left running
## and the next request on the cluster reads its own answer.
cluster_close <- function(cc) {
    for (i in which(!cc$dead)) {
        while (cc$pending[i] > 0L) {
            ok <- tryCatch({ node_recv(cc$cl[[i]]); TRUE },
                           error = function(e) FALSE)
            cc$pending[i] <- cc$pending[i] - 1L
            if (!ok) {
                cc$dead[i] <- TRUE
                cc$pending[i] <- 0L
            }
        }
    }
    alive <- which(!cc$dead)
    if (length(alive))
        tryCatch(cluster_run(cc, "worker_drop", list(cc$id), nodes = alive),
                 error = function(e) NULL)
    invisible()
}

cluster_state <- new.env(parent = emptyenv())
cluster_state$count <- 0L

## ---- the worker side --------------------------------------------------------

## The shards of the fits under way, by fit id.
worker_fits <- new.env(parent = emptyenv())

worker_hello <- function(id) {
    assign(id, new.env(parent = emptyenv()), envir = worker_fits)
    list(host = Sys.info()[["nodename"]], pid = Sys.getpid(),
         version = as.character(utils::packageVersion("brevanto")))
}

worker_drop <- function(id) {
    if (exists(id, envir = worker_fits, inherits = FALSE))
        rm(list = id, envir = worker_fits)
    NULL
}

worker_state <- function(id) {
    st <- get0(id, envir = worker_fits, inherits = FALSE)
    if (is.null(st))
        stop("this worker holds no shard of the fit (was it restarted?)")
    st
}

## A shard sent by the master.
worker_shard <- function(id, shard, model) {
    st <- worker_state(id)
    st$model <- model
    st$n <- length(shard$T)
    st$cp <- core_panel(shard$X, shard$y, shard$T, offset = shard$offset,
                        restart = shard$restart, weights = shard$weights)
    NULL
}

## One evaluation of the shard's criterion.  hat = TRUE evaluates the
## modified criterion under the ML estimate the worker holds.
worker_eval <- function(id, theta, criterion, adjust, deriv, control,
                        hstep = NULL, scores = FALSE, dalpha = FALSE,
                        units = FALSE) {
    st <- worker_state(id)
    hat <- if (criterion == "MPL") st$hat
    args <- list(st$cp, theta, st$model, criterion, adjust = adjust,
                 deriv = deriv, scores = scores, dalpha = dalpha,
                 theta_hat = hat$theta, alpha_hat = hat$alpha,
                 nthreads = control$nthreads, tol = control$alpha_tol,
                 maxit = control$alpha_maxit)
    if (!is.null(hstep))
        args$hstep <- hstep
    r <- do.call(core_eval, args)
    if (criterion == "PL") {
        st$last_theta <- theta
        st$last_alpha <- r$alpha
    }
    ## the per-unit results stay here unless they were asked for
    if (units)
        r$status <- as.integer(r$status)
    else
        r[c("alpha", "status", "scores", "dalpha")] <- NULL
    r
}

## The ML estimate that the modified criterion is built on: theta_hat and
## the unit effects at it, solved here.
worker_estimate <- function(id, theta, control) {
    st <- worker_state(id)
    alpha <- if (identical(st$last_theta, theta)) st$last_alpha
             else core_eval(st$cp, theta, st$model, "PL", adjust = "none",
                            deriv = 0L, nthreads = control$nthreads,
                            tol = control$alpha_tol,
                            maxit = control$alpha_maxit)$alpha
    st$hat <- list(theta = theta, alpha = alpha)
    NULL
}

worker_alpha_ml <- function(id) worker_state(id)$hat$alpha

## ---- shards from a panel on the master ---------------------------------------

## The shard of each unit: contiguous runs of units, cut where the running
## count of observations passes each multiple of N / m, so that the shards
## hold about equal numbers of observations.
shard_of_units <- function(T, m) {
    cs <- cumsum(as.double(T))
    mid <- cs - T / 2
    s <- ceiling(m * mid / cs[length(cs)])
    as.integer(pmin(m, pmax(1, s)))
}

## Send each worker its shard of pd; the workers that get no unit (fewer
## units than workers) sit the fit out.
cluster_send_panel <- function(cc, pd, model) {
    s <- shard_of_units(pd$T, length(cc$cl))
    used <- sort(unique(s))
    row_shard <- rep.int(s, pd$T)
    shards <- lapply(used, function(j) {
        rows <- which(row_shard == j)
        list(X = pd$X[rows, , drop = FALSE], y = pd$y[rows], T = pd$T[s == j],
             offset = pd$offset[rows],
             restart = if (!is.null(pd$restart)) pd$restart[rows],
             weights = if (!is.null(pd$weights)) pd$weights[rows])
    })
    cc$nodes <- used
    cc$units <- as.integer(tabulate(s, length(cc$cl))[used])
    cc$obs <- vapply(used, function(j) sum(pd$T[s == j]), 0)
    cluster_run(cc, "worker_shard", lapply(shards, function(sh) list(cc$id, sh, model)),
                each = TRUE)
    invisible()
}

## ---- a panel built on the workers from their own data ------------------------

## Each worker builds the model frame and the stacked panel of its data
## frame, as fepanel() would; the master checks that they agree and that
## no unit has rows on two workers.  The levels of each factor are agreed
## next: the union of the levels that occur in any worker's modelled rows
## (in the order of the factor where every worker has the same levels,
## else sorted) is imposed on every worker's design, so that all code the
## same columns.  Returns the panel's summary: T, ids, nobs, counts of
## what was dropped, terms, contrasts and xlevels, and the column names.
cluster_build_panel <- function(cc, name, call, parts, texpr, model, dynamic,
                                method, yname, na_rule, contrasts) {
    ## the workers' variables: the formula is read in each worker's own
    ## global environment, not in the master's
    environment(parts$covariates) <- globalenv()
    call$data <- as.name(name)
    a <- cluster_run(cc, "worker_frame",
                     list(cc$id, name, call, parts, texpr, model, dynamic,
                          method, yname, na_rule, contrasts))
    cols <- a[[1L]]$columns
    for (i in seq_along(a))
        if (!identical(a[[i]]$columns, cols))
            worker_error(cc, i, sprintf("the data frame '%s' has other columns than on worker 1 (%s there, %s on worker 1)",
                                        name, quoted(a[[i]]$columns), quoted(cols)),
                         input = TRUE, arg = "data")
    ## a unit must have all its rows on one worker
    labels <- unlist(lapply(a, `[[`, "labels"), use.names = FALSE)
    owner <- rep.int(seq_along(a), vapply(a, function(x) length(x$labels), 0L))
    dup <- which(duplicated(labels))
    if (length(dup)) {
        u <- labels[dup[1L]]
        on <- sort(unique(owner[labels == u]))
        input_error("data", "unit '%s' has rows on workers %s: every unit must have all its rows on one worker",
                    u, paste(on, collapse = " and "))
    }
    lev <- agree_levels(a)
    nodes <- which(vapply(a, function(x) x$units > 0L, TRUE))
    if (!length(nodes))
        input_error("data", "no worker has a usable unit")
    cc$nodes <- nodes
    d <- cluster_run(cc, "worker_design", list(cc$id, lev, contrasts), nodes = nodes)
    a <- a[nodes]
    cnames <- d[[1L]]$colnames
    for (k in seq_along(d))
        if (!identical(d[[k]]$colnames, cnames))
            worker_error(cc, nodes[k], sprintf("the design has columns %s, worker %d's %s",
                                               quoted(d[[k]]$colnames), nodes[1L], quoted(cnames)),
                         input = TRUE, arg = "data")
    T <- unlist(lapply(d, `[[`, "T"), use.names = FALSE)
    cc$units <- vapply(d, function(x) length(x$T), 0L)
    cc$obs <- vapply(d, function(x) sum(x$T), 0)
    dropped <- Reduce(`+`, lapply(a, `[[`, "dropped"))
    report_dropped(dropped, sum(vapply(a, `[[`, 0, "spells")))
    if (length(T) < 2L)
        input_error("data", "fewer than two usable units (%d left after dropping %s without information)",
                    length(T), count_of(dropped[["units_flat"]] + dropped[["units_short"]], "unit"))
    list(T = T, ids = unlist(lapply(d, `[[`, "ids"), use.names = FALSE),
         nobs = sum(T), dropped = dropped, terms = a[[1L]]$terms,
         contrasts = d[[1L]]$contrasts, xlevels = lev, colnames = cnames,
         stats = d)
}

## The levels of each factor of the design, from the levels that occur in
## each worker's modelled rows: in the order of the data's factor where
## every worker has the same one, else in the order factor() gives their
## union (numeric when all levels are numbers, else sorted).  Only the
## levels that some worker models are kept, as fepanel() keeps those the
## modelled rows have.
agree_levels <- function(a) {
    lev <- list()
    for (v in names(a[[1L]]$xlevels)) {
        used <- unique(unlist(lapply(a, function(x) x$xlevels[[v]])))
        own <- lapply(a, function(x) x$levels[[v]])
        if (!is.null(own[[1L]]) && all(vapply(own, identical, TRUE, own[[1L]]))) {
            order_of <- own[[1L]]
        } else {
            num <- suppressWarnings(as.numeric(used))
            order_of <- if (!anyNA(num)) used[order(num)] else sort(used)
        }
        lev[[v]] <- order_of[order_of %in% used]
    }
    lev
}

## The messages fepanel() gives for a panel on one machine, from the
## totals of all workers.
report_dropped <- function(dropped, spells) {
    if (dropped[["rows_na"]] > 0)
        fit_message("fepanel: %s with missing values dropped",
                    count_of(dropped[["rows_na"]], "row"))
    what <- c(if (dropped[["units_flat"]] > 0)
                  sprintf("%s (%s) whose responses do not vary",
                          count_of(dropped[["units_flat"]], "unit"),
                          count_of(dropped[["obs_flat"]], "observation")),
              if (dropped[["units_short"]] > 0)
                  sprintf("%s with fewer than two modelled observations",
                          count_of(dropped[["units_short"]], "unit")))
    if (length(what))
        fit_message("fepanel: dropped %s", paste(what, collapse = " and "))
    if (spells > 0)
        fit_message("fepanel: %s more than one spell (a gap in time or a row with missing values): each spell starts from its first observed response, and the spells of a unit share its effect",
                    paste(count_of(spells, "unit"),
                          if (spells == 1L) "has" else "have"))
}

## The model frame and panel of the worker's data frame `name`, as
## fepanel() builds them.  Each worker must hold at least two usable units.
worker_frame <- function(id, name, call, parts, texpr, model, dynamic, method,
                         yname, na_rule, contrasts) {
    st <- worker_state(id)
    data <- get0(name, envir = globalenv(), inherits = FALSE)
    if (!is.data.frame(data))
        input_error("data", "there is no data frame '%s' in the worker's global environment",
                    name)
    fr <- fepanel_frame(call, globalenv(), parts, texpr, data)
    if (!is.null(fr$weights) && method == "MPL")
        input_error("weights", "'weights' can be used with method = \"ML\" only: the adjustment of the modified profile likelihood is not defined for weighted observations")
    ## every unit the worker has rows of, used or not
    key <- fr$id[!is.na(fr$id)]
    labels <- id_labels(key[!duplicated(key)])
    ## The rows and units as panel_rows() finds them.  Its design is not
    ## the fit's: a factor that has one level in this shard alone cannot be
    ## coded by contrasts, so the factors enter it as numeric codes, and
    ## the design is made again once the levels are agreed.
    coded <- fr
    factors <- names(fr$frame)[vapply(fr$frame, function(x)
        is.factor(x) || is.character(x), TRUE)]
    factors <- setdiff(factors, c(names(fr$frame)[1L], "(.id)", "(.time)"))
    for (v in factors)
        coded$frame[[v]] <- as.integer(factor(fr$frame[[v]]))
    pd <- panel_rows(coded, model, dynamic, yname, na_rule)
    ## the levels each factor takes in the modelled rows, and the order of
    ## the data's own factors
    xlevels <- lapply(factors, function(v) {
        x <- fr$frame[[v]][pd$rows]
        as.character(unique(x[!is.na(x)]))
    })
    names(xlevels) <- factors
    levels <- lapply(factors, function(v)
        if (v %in% names(data) && is.factor(data[[v]])) levels(data[[v]]))
    names(levels) <- factors
    st$fr <- fr
    st$pd <- pd
    st$model <- model
    st$dynamic <- dynamic
    spells <- 0
    if (dynamic)
        spells <- sum(tabulate(rep.int(seq_along(pd$T), pd$T)[pd$restart == 1L],
                               nbins = length(pd$T)) > 1L)
    list(columns = names(data), labels = labels, units = length(pd$T),
         dropped = pd$dropped, spells = spells, xlevels = xlevels,
         levels = levels, terms = pd$terms)
}

## The design of the worker's modelled rows with the agreed levels, the
## checks that need the whole panel reduced to sums, and the prepared
## shard.
worker_design <- function(id, levels, contrasts) {
    st <- worker_state(id)
    fr <- st$fr
    pd <- st$pd
    mf <- fr$frame[pd$rows, , drop = FALSE]
    for (v in names(levels)) {
        x <- mf[[v]]
        ctr <- attr(x, "contrasts")
        f <- factor(as.character(x), levels = levels[[v]],
                    ordered = is.ordered(x))
        if (!is.null(ctr) && !is.matrix(ctr))
            attr(f, "contrasts") <- ctr
        mf[[v]] <- f
    }
    tt <- fr$terms
    attr(mf, "terms") <- tt
    X <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
    ctr <- attr(X, "contrasts")
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    dimnames(X) <- list(NULL, colnames(X))
    if (st$dynamic)
        X <- cbind(X, pd$X[, ncol(pd$X), drop = FALSE])
    if (anyNA(X))
        stop("the design has missing values after the levels were agreed")
    st$fr <- NULL
    means <- unit_means(X, pd$T)
    W <- within_units(X, pd$T, means)
    out <- list(colnames = colnames(X), T = pd$T, ids = pd$ids,
                contrasts = ctr,
                max_abs = col_max_abs(X), max_within = col_max_abs(W),
                crossprod = crossprod(W),
                separated = if (st$model != "truncreg")
                                separation_flags(X, pd$y, pd$T))
    if (st$model == "truncreg") {
        ## within least squares, for the starting values
        yw <- pd$y - pd$offset
        yw <- yw - rep.int(drop(rowsum(yw, rep.int(seq_along(pd$T), pd$T),
                                       reorder = FALSE)) / pd$T, pd$T)
        out$Wy <- drop(crossprod(W, yw))
        out$yy <- sum(yw * yw)
    }
    st$cp <- core_panel(X, pd$y, pd$T, offset = pd$offset,
                        restart = if (st$dynamic) pd$restart,
                        weights = pd$weights)
    st$pd <- NULL
    out
}

## For each column of X, whether the response is 1 above a value of it and
## 0 below within every unit of the shard ("up"), or the reverse ("down"):
## the test of check_separation(), whose verdict over all units is the
## conjunction of the shards'.
separation_flags <- function(X, y, T) {
    n <- length(T)
    unit <- rep.int(seq_len(n), T)
    one <- y == 1
    vapply(seq_len(ncol(X)), function(j) {
        x <- X[, j]
        c(up = all(group_max(x[!one], unit[!one], n) <=
                   -group_max(-x[one], unit[one], n)),
          down = all(group_max(x[one], unit[one], n) <=
                     -group_max(-x[!one], unit[!one], n)))
    }, c(up = TRUE, down = TRUE))
}

## check_identified() and check_separation() from the shards' sums.
check_cluster_panel <- function(pan, binary) {
    st <- pan$stats
    cn <- pan$colnames
    k <- length(cn)
    scale <- pmax(1, do.call(pmax, lapply(st, `[[`, "max_abs")))
    within <- do.call(pmax, lapply(st, `[[`, "max_within"))
    flat <- within <= 1e-10 * scale
    if (any(flat))
        input_error("formula", "covariate %s is constant within every unit, so it is not identified beside the unit effects",
                    quoted(cn[flat][1L]))
    S <- Reduce(`+`, lapply(st, `[[`, "crossprod")) / outer(scale, scale)
    q <- qr(S, tol = 1e-14)
    if (q$rank < k)
        input_error("formula", "covariate %s is a linear combination of the others within units",
                    quoted(cn[q$pivot[k]]))
    if (binary) {
        f <- Reduce(`&`, lapply(st, `[[`, "separated"))
        sep <- c(sprintf("'%s' (the response is 1 above a value of it, 0 below)", cn[f["up", ]]),
                 sprintf("'%s' (the response is 0 above a value of it, 1 below)",
                         cn[f["down", ] & !f["up", ]]))
        if (length(sep)) {
            many <- length(sep) > 1L
            input_error("formula", "the response is separated within every unit by %s %s, so %s no finite estimate: remove %s, or the units in which %s varies",
                        if (many) "the covariates" else "the covariate",
                        paste(sep, collapse = " and "),
                        if (many) "their coefficients have" else "its coefficient has",
                        if (many) "them" else "it", if (many) "each" else "it")
        }
    }
    invisible()
}

## ---- the criteria on the cluster ----------------------------------------------

## The steps of the differenced Hessian of the modified criterion, from
## the diagonal of the summed profile Hessian, as the native core takes
## them from the whole panel's: h_k = 1e-4 / sqrt(|H_kk|), or a step
## relative to theta_k in a flat direction.  Each shard then differences
## its gradient with the steps of the one-process fit, and the shards'
## Hessians add up to its Hessian.
mpl_hessian_steps <- function(theta, H) {
    h <- 1e-4 / sqrt(abs(diag(H)))
    flat <- !(h < 1e-2 * (1 + abs(theta)))
    h[flat] <- 1e-4 * (1 + abs(theta[flat]))
    h
}

## The fit_problem() of a panel whose shards are on the workers: run()
## sums the shards' value, gradient and Hessian in shard order.  The
## per-unit results are only ever asked for at the end (cluster_finish).
cluster_problem <- function(cc, pan, model, dynamic, adjust, control) {
    p <- length(pan$colnames)
    cnames <- pan$colnames
    adj <- core_adjust(model, dynamic, adjust)
    truncreg <- model == "truncreg"
    ## the unit effects stay on the workers until the end: in their place,
    ## a vector of their length (cluster_finish() fills it in)
    unknown <- rep(NA_real_, length(pan$T))
    add <- function(rs, what) {
        v <- rs[[1L]][[what]]
        for (r in rs[-1L])
            v <- v + r[[what]]
        v
    }
    eval_sum <- function(theta, criterion, deriv, hstep = NULL) {
        rs <- cluster_run(cc, "worker_eval",
                          list(cc$id, theta, criterion,
                               if (criterion == "PL") "none" else adj,
                               deriv, control, hstep), kind = "evaluate")
        list(value = add(rs, "value"), gradient = add(rs, "gradient"),
             hessian = if (deriv >= 2L) add(rs, "hessian"), alpha = unknown)
    }
    run <- function(theta, criterion, deriv, hat = NULL, scores = FALSE,
                    dalpha = FALSE) {
        if (criterion == "PL" || deriv < 2L)
            return(eval_sum(theta, criterion, deriv))
        ## the modified criterion's Hessian: central differences of its
        ## exact gradient with the steps of the whole panel, taken by each
        ## shard where the core takes the steps, else of the summed
        ## gradients here
        h <- mpl_hessian_steps(theta, eval_sum(theta, "PL", 2L)$hessian)
        if ("hstep" %in% names(formals(core_eval)))
            return(eval_sum(theta, criterion, deriv, h))
        r <- eval_sum(theta, criterion, 1L)
        k <- length(theta)
        D <- matrix(0, k, k)
        for (j in seq_len(k)) {
            up <- dn <- theta
            up[j] <- theta[j] + h[j]
            dn[j] <- theta[j] - h[j]
            D[, j] <- (eval_sum(up, criterion, 1L)$gradient -
                       eval_sum(dn, criterion, 1L)$gradient) / (2 * h[j])
        }
        r$hessian <- 0.5 * (D + t(D))
        r
    }
    estimate <- function(theta, alpha) {
        cluster_run(cc, "worker_estimate", list(cc$id, theta, control))
        list(theta = theta, alpha = NULL, sims = NULL)
    }
    start <- function() {
        if (!truncreg)
            return(double(p))
        st <- pan$stats
        A <- Reduce(`+`, lapply(st, `[[`, "crossprod"))
        b <- Reduce(`+`, lapply(st, `[[`, "Wy"))
        coef <- tryCatch(solve(A, b), error = function(e) double(p))
        yy <- Reduce(`+`, lapply(st, `[[`, "yy"))
        ssr <- yy - 2 * sum(coef * b) + drop(crossprod(coef, A %*% coef))
        s2 <- ssr / max(1, pan$nobs - length(pan$T) - p)
        c(coef, log(sqrt(max(s2, 1e-8))))
    }
    c(list(core = NULL, run = run, estimate = estimate, start = start,
           ids = pan$ids), theta_maps(cnames, truncreg))
}

## After the search: the per-unit results at the estimate come back, once:
## for the profile log-likelihood (and for an MPL fit the modified
## criterion too) the value, gradient, Hessian and scores, and the unit
## effects, d alpha / d theta and the solver's status; the effects at the
## ML estimate besides.  That is n x (3k + 3) numbers for an MPL fit.
## They are kept as the fit's core, from which fit_eval() answers at the
## estimate.
cluster_finish <- function(cc, prob, fit, method, model, dynamic, adjust,
                           control) {
    theta <- fit$theta
    at <- list()
    for (criterion in c("PL", if (method == "MPL") "MPL")) {
        adj <- if (criterion == "PL") "none" else core_adjust(model, dynamic, adjust)
        pl <- criterion == "PL"
        rs <- cluster_run(cc, "worker_eval",
                          list(cc$id, theta, criterion, adj, 1L, control, NULL,
                               TRUE, pl, TRUE))
        cat_all <- function(what) unlist(lapply(rs, `[[`, what), use.names = FALSE)
        at[[criterion]] <- list(
            value = sum(vapply(rs, `[[`, 0, "value")),
            gradient = Reduce(`+`, lapply(rs, `[[`, "gradient")),
            hessian = prob$run(theta, criterion, 2L)$hessian,
            scores = do.call(rbind, lapply(rs, `[[`, "scores")),
            dalpha = if (pl) do.call(rbind, lapply(rs, `[[`, "dalpha")),
            alpha = if (pl) cat_all("alpha"), status = if (pl) cat_all("status"))
    }
    for (criterion in names(at)) {
        at[[criterion]]$dalpha <- at$PL$dalpha
        at[[criterion]]$alpha <- at$PL$alpha
        at[[criterion]]$status <- at$PL$status
    }
    alpha_ml <- if (method == "ML") at$PL$alpha
                else unlist(cluster_run(cc, "worker_alpha_ml", list(cc$id)),
                            use.names = FALSE)
    fit$core <- structure(list(theta = theta, at = at),
                          class = "brevanto_cluster_core")
    fit$alpha <- stats::setNames(at$PL$alpha, prob$ids)
    fit$alpha_ml <- alpha_ml
    fit$status <- at$PL$status
    fit
}

## fit_eval() of a cluster fit: its workers have let the panel go, so only
## what came back at the estimate can be given.
cluster_fit_eval <- function(fit, theta, deriv, scores, dalpha, criterion) {
    core <- fit$core
    at <- core$at[[criterion]]
    if (!identical(as.double(theta), as.double(core$theta)) || is.null(at))
        fit_error("this fit was made on a cluster, whose workers keep the panel only while the fit runs: its criteria are known at the estimate alone; refit without 'cluster' to evaluate them elsewhere")
    list(value = at$value, gradient = if (deriv >= 1L) at$gradient,
         hessian = if (deriv >= 2L) at$hessian,
         scores = if (scores) at$scores, dalpha = if (dalpha) at$dalpha,
         alpha = at$alpha, status = at$status)
}

## ---- the fit -----------------------------------------------------------------

## fepanel() on a cluster.  The arguments are fepanel()'s, checked there.
fepanel_cluster <- function(call, env, cluster, formula, parts, texpr, data,
                            model, dynamic, method, adjust, nsim, start,
                            control, na_rule, contrasts) {
    if (is.null(cluster))
        input_error("cluster", "data = worker_data(\"%s\") names a data frame on the workers of a cluster: give the cluster as 'cluster'",
                    data$name)
    if (identical(adjust, "simulate") && method == "MPL")
        input_error("adjust", "adjust = \"simulate\" cannot be used with 'cluster': its sequences are drawn from one random stream over all units in turn, which shards cannot share; adjust = \"markov\" is exact")
    binary <- model != "truncreg"
    yname <- deparse1(parts$covariates[[2L]])
    cc <- cluster_open(cluster)
    on.exit(cluster_close(cc), add = TRUE)
    cluster_start(cc)
    if (is_worker_data(data)) {
        pan <- cluster_build_panel(cc, data$name, call, parts, texpr, model,
                                   dynamic, method, yname, na_rule, contrasts)
        check_cluster_panel(pan, binary)
        if (method == "MPL" && identical(adjust, "exact"))
            check_exact_T(pan$T)
        cnames <- pan$colnames
        terms <- pan$terms
        panel <- pan[c("T", "ids", "nobs", "dropped", "terms", "contrasts",
                       "xlevels")]
        na_action <- NULL
    } else {
        fr <- fepanel_frame(call, env, parts, texpr, data)
        if (!is.null(fr$weights) && method == "MPL")
            input_error("weights", "'weights' can be used with method = \"ML\" only: the adjustment of the modified profile likelihood is not defined for weighted observations")
        pd <- panel_rows(fr, model, dynamic, yname, na_rule, contrasts)
        if (ncol(pd$X) == 0L)
            input_error("formula", "the model has no covariates")
        check_identified(pd$X, pd$T, pd$Xbar)
        if (binary)
            check_separation(pd$X, pd$y, pd$T)
        if (method == "MPL" && identical(adjust, "exact"))
            check_exact_T(pd$T)
        cluster_send_panel(cc, pd, model)
        pan <- list(colnames = colnames(pd$X), T = pd$T, ids = pd$ids,
                    nobs = pd$nobs,
                    stats = if (!binary) list(truncreg_stats(pd)))
        cnames <- pan$colnames
        terms <- fr$terms
        panel <- pd
        na_action <- pd$na_action
    }
    if (!length(cnames))
        input_error("formula", "the model has no covariates")
    check_start(start, cnames, binary)
    prob <- cluster_problem(cc, pan, model, dynamic, adjust, control)
    theta0 <- if (is.null(start)) prob$start() else prob$from_coef(start)
    fit <- fit_estimate(prob, theta0, method, control, !is.null(start))
    fit <- cluster_finish(cc, prob, fit, method, model, dynamic, adjust, control)
    report_unit_status(fit$status, pan$ids)
    info <- list(workers = length(cc$cl), nodes = cc$nodes, hosts = unlist(cc$host[cc$nodes]),
                 units = cc$units, obs = cc$obs, time = cc$time,
                 data = if (is_worker_data(data)) data$name)
    structure(c(fit, list(
        nobs = pan$nobs, n_units = length(pan$T), dropped = panel$dropped,
        na.action = na_action, call = call, terms = terms,
        xlevels = panel$xlevels, contrasts = panel$contrasts, formula = formula, model = model, method = method, adjust = adjust,
        dynamic = dynamic, nsim = NULL, seed = NULL, control = control,
        panel = panel, cluster = info, env = env)),
        class = "fepanel")
}

## The within cross-products of a panel on the master, for the starting
## values of a truncated regression (as the workers give them).
truncreg_stats <- function(pd) {
    W <- within_units(pd$X, pd$T, pd$Xbar)
    yw <- pd$y - pd$offset
    yw <- yw - rep.int(drop(rowsum(yw, rep.int(seq_along(pd$T), pd$T),
                                   reorder = FALSE)) / pd$T, pd$T)
    list(crossprod = crossprod(W), Wy = drop(crossprod(W, yw)),
         yy = sum(yw * yw))
}
