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

## Run the shard function `fn` on the worker's shard of the fit.
worker_call <- function(id, fn, args)
    do.call(fn, c(list(worker_state(id)), args), quote = TRUE)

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

## The panel cut into shards of whole units, one per worker; the workers
## that get no unit (fewer units than workers) sit the fit out.  A PCML
## shard takes the first step's units of its own units, and the first
## step's other units go with the shard of the unit before them.
split_panel <- function(pd, cc) {
    s <- shard_of_units(pd$T, length(cc$cl))
    used <- sort(unique(s))
    row_shard <- rep.int(s, pd$T)
    if (!is.null(pd$first)) {
        pd1 <- pd$first
        s1 <- rep(NA_integer_, length(pd1$T))
        s1[pd$unit1] <- s
        s1 <- cummax(ifelse(is.na(s1), 0L, s1))
        s1[s1 == 0L] <- used[1L]
        row1 <- rep.int(s1, pd1$T)
    }
    rows_of <- function(v, keep) if (is.null(v)) NULL
                                 else if (is.matrix(v)) v[keep, , drop = FALSE]
                                 else v[keep]
    shards <- lapply(used, function(j) {
        rows <- row_shard == j
        u <- s == j
        sh <- list(X = pd$X[rows, , drop = FALSE], y = pd$y[rows], T = pd$T[u],
                   offset = rows_of(pd$offset, rows),
                   restart = rows_of(pd$restart, rows),
                   weights = rows_of(pd$weights, rows),
                   y0 = rows_of(pd$y0, u), Xbar = pd$Xbar[u, , drop = FALSE],
                   ids = pd$ids[u], levels = pd$levels)
        if (!is.null(pd$first)) {
            r1 <- row1 == j
            u1 <- s1 == j
            sh$first <- list(X = pd1$X[r1, , drop = FALSE], y = pd1$y[r1],
                             T = pd1$T[u1], Xbar = pd1$Xbar[u1, , drop = FALSE],
                             ids = pd1$ids[u1])
            sh$unit1 <- match(sh$ids, sh$first$ids)
        }
        sh
    })
    cc$nodes <- used
    cc$units <- as.integer(tabulate(s, length(cc$cl))[used])
    cc$obs <- vapply(used, function(j) sum(pd$T[s == j]), 0)
    shards
}

## The backend of a cluster: each shard function runs on every worker that
## holds a shard, and the results come back in shard order.  `shards` are
## sent to the workers first (a panel prepared here); NULL where the
## workers built their shards themselves (worker_data()).
cluster_backend <- function(cc, shards, spec) {
    if (!is.null(shards))
        cluster_run(cc, "worker_call",
                    lapply(shards, function(sh) list(cc$id, "shard_setup",
                                                     list(sh, spec))),
                    each = TRUE)
    evaluate <- c("shard_eval", "shard_cond")
    list(call = function(fn, ...)
             cluster_run(cc, "worker_call", list(cc$id, fn, list(...)),
                         kind = if (fn %in% evaluate) "evaluate" else "other"),
         kind = "cluster")
}

## ---- a panel built on the workers from their own data ------------------------

## Each worker builds the model frame and the stacked panel of its data
## frame, as fepanel() would; the master checks that they agree and that
## no unit has rows on two workers.  The levels of each factor are agreed
## next: the union of the levels that occur in any worker's modelled rows
## (in the order of the factor where every worker has the same levels,
## else sorted) is imposed on every worker's design, so that all code the
## same columns.  Each worker then prepares its shard.  Returns the panel's
## summary as local_panel() does, without the rows, which stay on the
## workers.
worker_panel <- function(cc, name, call, parts, texpr, spec, na_rule,
                         contrasts) {
    ## the workers' variables: the formula is read in each worker's own
    ## global environment, not in the master's
    environment(parts$covariates) <- globalenv()
    call$data <- as.name(name)
    yname <- deparse1(parts$covariates[[2L]])
    a <- cluster_run(cc, "worker_frame",
                     list(cc$id, name, call, parts, texpr, spec, yname,
                          na_rule))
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
    status <- do.call(rbind, lapply(a, `[[`, "unit_status"))
    status <- status[order(unit_order(lapply(a, `[[`, "unit_keys")),
                           method = "radix"), , drop = FALSE]
    rownames(status) <- NULL
    lev <- agree_levels(a, "xlevels")
    lev1 <- if (spec$method == "PCML") agree_levels(a, "xlevels1")
    nodes <- which(vapply(a, function(x) x$units > 0L, TRUE))
    if (!length(nodes))
        input_error("data", "no worker has a usable unit")
    cc$nodes <- nodes
    ylev <- if (spec$ordered)                 # R/ordered.R
                ordered_shard_levels(cc, a[nodes], sum(vapply(a, function(x)
                    x$dropped[["units_flat"]], 0)) > 0)
    d <- cluster_run(cc, "worker_design", list(cc$id, lev, lev1, contrasts),
                     nodes = nodes)
    a <- a[nodes]
    cnames <- d[[1L]]$colnames
    for (k in seq_along(d))
        if (!identical(d[[k]]$colnames, cnames) ||
            !identical(d[[k]]$first_names, d[[1L]]$first_names))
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
         colnames = cnames, nobs = sum(T), dropped = dropped,
         na_action = NULL, terms = a[[1L]]$terms,
         xlevels = lev, contrasts = d[[1L]]$contrasts,
         offset_used = any(vapply(d, `[[`, NA, "offset_used")),
         first_names = d[[1L]]$first_names, levels = ylev,
         stats = lapply(d, `[[`, "stats"), units = status, held = NULL)
}

## The sort keys of the units of all workers, each worker's identifiers of
## its units given: the order one process gives the units of the whole
## data.  A factor identifier is ordered by its levels where every worker
## has the same ones, else (each worker's factor made from its own rows)
## as factor() orders the union: numerically when all labels are numbers,
## else sorted.
unit_order <- function(keys) {
    if (!is.factor(keys[[1L]]))
        return(unlist(lapply(keys, function(k) if (is.object(k)) xtfrm(k) else k),
                      use.names = FALSE))
    lev <- lapply(keys, levels)
    if (all(vapply(lev, identical, NA, lev[[1L]])))
        return(unlist(lapply(keys, as.integer), use.names = FALSE))
    lab <- unlist(lapply(keys, as.character), use.names = FALSE)
    num <- suppressWarnings(as.numeric(lab))
    if (!anyNA(num)) num else match(lab, sort(unique(lab)))
}

## The levels of each factor of the design, from the levels that occur in
## each worker's modelled rows: in the order of the data's factor where
## every worker has the same one, else in the order factor() gives their
## union (numeric when all levels are numbers, else sorted).  Only the
## levels that some worker models are kept, as fepanel() keeps those the
## modelled rows have.
agree_levels <- function(a, field) {
    lev <- list()
    for (v in names(a[[1L]][[field]])) {
        used <- unique(unlist(lapply(a, function(x) x[[field]][[v]])))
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
    if (dropped[["units_flat"]] + dropped[["units_short"]] > 0)
        fit_message("fepanel: dropped %s", dropped_units(dropped))
    if (spells > 0)
        fit_message("fepanel: %s more than one spell (a gap in time or a row with missing values): each spell starts from its first observed response, and the spells of a unit share its effect",
                    paste(count_of(spells, "unit"),
                          if (spells == 1L) "has" else "have"))
}

## The model frame and panel of the worker's data frame `name`, as
## fepanel() builds them.
worker_frame <- function(id, name, call, parts, texpr, spec, yname, na_rule) {
    st <- worker_state(id)
    data <- get0(name, envir = globalenv(), inherits = FALSE)
    if (!is.data.frame(data))
        input_error("data", "there is no data frame '%s' in the worker's global environment",
                    name)
    fr <- fepanel_frame(call, globalenv(), parts, texpr, data)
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
    ## an ordered response is coded by the categories agreed over the
    ## workers, later (worker_ordered_levels())
    coded$shard <- spec$ordered
    pd <- panel_rows(coded, spec$model, spec$dynamic, yname, na_rule)
    pd1 <- if (spec$method == "PCML") {
        check_pcml(pd)
        withCallingHandlers(panel_rows(coded, "logit", FALSE, yname),
                            brevanto_message = function(m)
                                invokeRestart("muffleMessage"))
    }
    ## the levels each factor takes in the modelled rows, and the order of
    ## the data's own factors
    levels_in <- function(rows) {
        l <- lapply(factors, function(v) {
            x <- fr$frame[[v]][rows]
            as.character(unique(x[!is.na(x)]))
        })
        names(l) <- factors
        l
    }
    levels <- lapply(factors, function(v)
        if (v %in% names(data) && is.factor(data[[v]])) levels(data[[v]]))
    names(levels) <- factors
    st$fr <- fr
    st$pd <- pd
    st$pd1 <- pd1
    st$spec <- spec
    spells <- 0
    if (spec$dynamic)
        spells <- sum(tabulate(rep.int(seq_along(pd$T), pd$T)[pd$restart == 1L],
                               nbins = length(pd$T)) > 1L)
    ## every unit with what became of it, and its identifier's value, by
    ## which the master orders the units of all workers as one process does
    first <- match(pd$units$label, id_labels(fr$id))
    list(columns = names(data), labels = labels, units = length(pd$T),
         unit_status = pd$units, unit_keys = fr$id[first],
         dropped = pd$dropped, spells = spells, xlevels = levels_in(pd$rows),
         xlevels1 = if (!is.null(pd1)) levels_in(pd1$rows),
         levels = levels, terms = pd$terms,
         response = if (spec$ordered)
                        list(levels = pd$levels, counts = tabulate(pd$y, length(pd$levels)),
                             factor = if (is.factor(data[[yname]])) levels(data[[yname]])))
}

## The design of the worker's modelled rows with the agreed levels, the
## sums of the checks, and the prepared shard.
worker_design <- function(id, levels, levels1, contrasts) {
    st <- worker_state(id)
    fr <- st$fr
    pd <- st$pd
    spec <- st$spec
    X <- design_with_levels(fr$terms, fr$frame[pd$rows, , drop = FALSE],
                            levels, contrasts)
    ctr <- attr(X, "contrasts")
    attr(X, "contrasts") <- NULL
    if (spec$dynamic)
        X <- cbind(X, pd$X[, ncol(pd$X), drop = FALSE])
    if (anyNA(X))
        stop("the design has missing values after the levels were agreed")
    pd$X <- X
    pd$Xbar <- unit_means(X, pd$T)
    first_names <- NULL
    if (!is.null(st$pd1)) {
        pd1 <- st$pd1
        pd1$X <- design_with_levels(fr$terms, fr$frame[pd1$rows, , drop = FALSE],
                                    levels1, contrasts)
        attr(pd1$X, "contrasts") <- NULL
        pd1$Xbar <- unit_means(pd1$X, pd1$T)
        pd$first <- pd1
        pd$unit1 <- first_step_units(pd, pd1)
        first_names <- colnames(pd1$X)
    }
    st$fr <- st$pd <- st$pd1 <- NULL
    out <- list(colnames = colnames(X), first_names = first_names, T = pd$T,
                ids = pd$ids, contrasts = ctr,
                offset_used = any(pd$offset != 0),
                stats = shard_stats(st, pd, spec$binary))
    shard_setup(st, pd, spec)
    out
}
