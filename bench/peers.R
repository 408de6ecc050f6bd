## Whole fits side by side with the peers in one run: fepanel (ML and MPL)
## against fixest::feglm (plain ML), bife + bias_corr and alpaca::feglm +
## biasCorr on the same panels; N = 1e4, 1e5, 1e6 units, T = 4 and 8,
## p = 5 and 20 covariates, logit and probit, static and dynamic, 1 and 4
## threads.  Reported per cell: seconds, the ratios the goals are stated
## in, criterion evaluations and unit-solve passes per unit per
## evaluation of the MPL fit, the peak of R's heap during a fit and the
## serialized size of the stored fit, both against fixest; the share of
## data preparation in an ML fit at 1e5 and 1e6 units; a truncated
## regression's MPL against its ML.  Writes bench/results/peers.md and
## peers.csv.
##
##   R_LIBS=.lib Rscript bench/peers.R        (about 30 minutes)
##   BENCH_QUICK=1 R_LIBS=.lib Rscript bench/peers.R   N = 1e4 only
##   BENCH_PEERS_SUBSET=1 R_LIBS=.lib Rscript bench/peers.R
##       the rows of thread scaling and data preparation only: N = 1e5,
##       p = 5, fepanel and fixest at 1 and 4 threads, the median of 3,
##       with the full collections of R's heap per fepanel fit; and the
##       preparation share at 1e5 and 1e6 units.  Writes
##       bench/results/peers-subset.md (about 10 minutes)
##
## A re-run of some cells' ML and MPL rows against fixest alone:
## BENCH_PEERS_CELLS, an R condition on the grid's columns N, T, p, link
## and dynamic, e.g. 'N == 1e4 & T == 4 & dynamic & link == "logit"', with
## BENCH_PEERS_REPS repetitions a fit (median; default 3); the table goes
## into the section "Re-run of the ML and MPL rows" of peers.md (the rest
## of the file is kept) and into peers-rerun.csv.
##
## Cells dropped to keep the run near 30 minutes: bife and alpaca at
## N = 1e6 and at p = 20 beyond N = 1e4 (they take minutes there: bife +
## bias_corr needs 8.5 s and alpaca + biasCorr 17 s at N = 1e5, T = 8 for
## the dynamic probit, p = 5), fixest's probit at N = 1e6 (60 to 125 s a
## fit, where fepanel's ML took 0.06 to 0.18 of its time at 1 thread in
## the earlier runs), and p = 20 at N = 1e6.

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1])) else "bench"
})
source(file.path(bench_dir, "common.R"))     # make_panel()
suppressPackageStartupMessages(library(brevanto))
quick <- nzchar(Sys.getenv("BENCH_QUICK"))
subset_run <- nzchar(Sys.getenv("BENCH_PEERS_SUBSET"))
have <- function(p) requireNamespace(p, quietly = TRUE)
## the subset run's session holds what the full run's does by then
if (subset_run) for (p in c("fixest", "bife", "alpaca")) have(p)
now <- function() as.numeric(Sys.time())
t_start <- now()
load_of <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
load_start <- if (file.exists("/proc/loadavg")) load_of() else NA

## the unit-solve passes of every core evaluation, counted as the fit runs
counter <- new.env()
counter$passes <- 0; counter$evals <- 0
invisible(suppressMessages(trace("core_eval", where = asNamespace("brevanto"), print = FALSE,
      exit = quote({
        r <- returnValue()
        if (!is.null(r$passes)) {
          counter$passes <- counter$passes + sum(r$passes)
          counter$evals <- counter$evals + 1
        }
      }))))

## one fit: seconds, its value (or the error), the peak of R's heap above
## what was in use before (MB), and the collections of R's heap during it
## that went beyond the youngest generation (level 1 or 2, which scan the
## whole session's heap), read from gcinfo()'s report
run <- function(f) {
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2L])
  log <- tempfile()
  con <- file(log, "w")
  sink(con, type = "message")
  gcinfo(TRUE)
  t0 <- now()
  v <- tryCatch(suppressWarnings(suppressMessages(f())),
                error = function(e) structure(conditionMessage(e), class = "failed"))
  t <- now() - t0
  gcinfo(FALSE)
  sink(type = "message")
  close(con)
  lev <- sub(".*\\(level ([0-9])\\).*", "\\1", grep("(level", readLines(log), value = TRUE,
                                                     fixed = TRUE))
  unlink(log)
  peak <- sum(gc()[, 6L]) - base
  list(time = t, value = v, peak = peak, full_gc = sum(lev != "0"))
}
## the median time of `reps` runs, the value and peak of the first, the
## median of the full collections
timing <- function(f, reps) {
  r <- lapply(seq_len(reps), function(i) run(f))
  list(time = median(vapply(r, `[[`, 0, "time")), value = r[[1]]$value,
       peak = r[[1]]$peak, full_gc = median(vapply(r, `[[`, 0, "full_gc")))
}
size_mb <- function(x) {
  if (inherits(x, "failed")) NA else length(serialize(x, NULL)) / 2^20
}

res <- NULL
cell <- function(N, T, p, link, dynamic, peers) {
  d <- make_panel(N, T, p, link, dynamic)
  xs <- paste0("x", seq_len(p))
  f_ours <- stats::as.formula(paste("y ~", paste(xs, collapse = " + "), "| id"))
  f_peer <- stats::as.formula(paste("y ~", paste(c(xs, if (dynamic) "lagy"), collapse = " + "), "| id"))
  dp <- if (dynamic) d[d$time > 0, ] else d
  reps <- if (nzchar(rerun)) rerun_reps
          else if (N <= 1e4 || subset_run) 3L else 1L   # fepanel and fixest; the others once
  add <- function(tool, threads, r, extra = list()) {
    est <- if (inherits(r$value, "failed")) NA else unname(coef(r$value))
    res <<- rbind(res, data.frame(
      N = N, T = T, p = p, link = link, dynamic = dynamic, tool = tool,
      threads = threads, seconds = r$time, peak_mb = r$peak,
      size_mb = if (threads == 1) size_mb(r$value) else NA,
      x1 = est[1], lag = if (dynamic) est[length(est)] else NA,
      evals = if (is.null(extra$evals)) NA else extra$evals,
      passes = if (is.null(extra$passes)) NA else extra$passes,
      full_gc = if (is.null(r$full_gc)) NA else r$full_gc,
      failed = if (inherits(r$value, "failed")) substr(r$value, 1, 60) else ""))
  }
  for (th in c(1L, 4L)) {
    for (m in c("ML", "MPL")) {
      counter$passes <- 0; counter$evals <- 0
      r <- timing(function() fepanel(f_ours, d, model = link, method = m,
                                     dynamic = dynamic, time = "time",
                                     nthreads = th), reps)
      ## passes per used unit per evaluation (of the first run)
      n_used <- if (inherits(r$value, "failed")) NA else length(r$value$panel$T)
      ev <- counter$evals / reps
      add(paste("fepanel", m), th, r,
          list(evals = ev, passes = counter$passes / reps / ev / n_used))
    }
    if (have("fixest") && !(N >= 1e6 && link == "probit"))
      add("fixest", th, timing(function() fixest::feglm(f_peer, dp, family = binomial(link),
                                                         nthreads = th, notes = FALSE), reps))
  }
  if ("bife" %in% peers && have("bife")) {
    L <- as.integer(dynamic)
    add("bife + bias_corr", 1L, timing(function()
      bife::bias_corr(bife::bife(f_peer, dp, model = link), L = L), 1L))
  }
  if ("alpaca" %in% peers && have("alpaca")) {
    L <- as.integer(dynamic)
    add("alpaca + biasCorr", 1L, timing(function()
      alpaca::biasCorr(alpaca::feglm(f_peer, dp, binomial(link)), L = L), 1L))
  }
  rm(d, dp)
  invisible(gc())
}

grid <- if (subset_run)
  expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE), T = c(4, 8),
              p = 5, N = 1e5, stringsAsFactors = FALSE) else rbind(
  expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE), T = c(4, 8),
              p = c(5, 20), N = 1e4, stringsAsFactors = FALSE),
  if (!quick) expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                          T = c(4, 8), p = c(5, 20), N = 1e5, stringsAsFactors = FALSE),
  if (!quick) expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                          T = c(4, 8), p = 5, N = 1e6, stringsAsFactors = FALSE))
rerun <- Sys.getenv("BENCH_PEERS_CELLS")
rerun_reps <- as.integer(Sys.getenv("BENCH_PEERS_REPS", "3"))
if (nzchar(rerun)) {
  grid <- rbind(expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                            T = c(4, 8), p = c(5, 20), N = c(1e4, 1e5),
                            stringsAsFactors = FALSE),
                expand.grid(link = c("logit", "probit"), dynamic = c(FALSE, TRUE),
                            T = c(4, 8), p = 5, N = 1e6, stringsAsFactors = FALSE))
  grid <- grid[eval(parse(text = rerun), grid), ]
}
for (g in seq_len(nrow(grid))) {
  x <- grid[g, ]
  peers <- if (nzchar(rerun) || subset_run || x$N >= 1e6 || (x$p > 5 && x$N > 1e4)) character()
           else c("bife", "alpaca")
  message(sprintf("[%4.0f s] N = %g, T = %d, p = %d, %s, %s", now() - t_start, x$N, x$T,
                  x$p, x$link, if (x$dynamic) "dynamic" else "static"))
  cell(x$N, x$T, x$p, x$link, x$dynamic, peers)
  if (!subset_run)
    utils::write.csv(res, file.path(bench_dir, "results",
                                   if (nzchar(rerun)) "peers-rerun.csv" else "peers.csv"),
                     row.names = FALSE)
}

if (nzchar(rerun)) {
  utils::write.csv(res, file.path(bench_dir, "results", "peers-rerun.csv"), row.names = FALSE)
  key <- c("N", "T", "p", "link", "dynamic")
  sec <- function(s, tool, th) {
    v <- s$seconds[s$tool == tool & s$threads == th]
    if (length(v)) v else NA
  }
  tab <- do.call(rbind, lapply(split(res, res[key], drop = TRUE), function(s)
    do.call(rbind, lapply(c(1L, 4L), function(th) {
      fx <- sec(s, "fixest", th); ml <- sec(s, "fepanel ML", th); mpl <- sec(s, "fepanel MPL", th)
      data.frame(s[1, key], threads = th, fixest = fx, ML = ml, MPL = mpl,
                 `ML / fixest` = ml / fx, `MPL / fixest` = mpl / fx, check.names = FALSE)
    }))))
  tab <- tab[do.call(order, tab[c(key, "threads")]), ]
  fmt <- function(v) if (is.numeric(v)) formatC(v, digits = 3, format = "fg") else as.character(v)
  rows <- apply(vapply(tab, fmt, character(nrow(tab))), 1,
                function(r) paste("|", paste(r, collapse = " | "), "|"))
  miss <- sprintf("ML / fixest <= 0.8 missed in %d of %d rows; MPL / fixest <= 1.5 missed in %d of %d rows.",
                  sum(tab[["ML / fixest"]] > 0.8, na.rm = TRUE), sum(!is.na(tab[["ML / fixest"]])),
                  sum(tab[["MPL / fixest"]] > 1.5, na.rm = TRUE), sum(!is.na(tab[["MPL / fixest"]])))
  section <- c("### Re-run of the ML and MPL rows", "",
    sprintf("Cells `%s`, fepanel ML and MPL against fixest::feglm side by side in one run, median of %d fits each; load average %s at the start, %s at the end; %.0f minutes. %s The sections below are the last full run.",
            rerun, rerun_reps, load_start, load_of(), (now() - t_start) / 60, miss), "",
    paste("|", paste(names(tab), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"), rows, "")
  md <- file.path(bench_dir, "results", "peers.md")
  old <- if (file.exists(md)) readLines(md) else "## Whole fits against the peers (bench/peers.R)"
  at <- grep("^### Re-run of the ML and MPL rows", old)
  if (length(at)) {
    nxt <- grep("^### ", old)
    end <- c(nxt[nxt > at], length(old) + 1L)[1L]
    old <- old[-(at:(end - 1L))]
  }
  first <- grep("^### ", old)[1L]
  if (is.na(first)) first <- length(old) + 1L
  writeLines(c(old[seq_len(first - 1L)], section, old[first:length(old)][first <= length(old)]), md)
  message("wrote ", md)
  quit(save = "no")
}

## ---- the share of data preparation in an ML fit ----------------------------
## Static logit ML fits, 1 thread: the time in local_panel() (model frame,
## ordering, design, within sums) and local_backend() (the core panel),
## clocked on entry and exit, against the whole fit; elapsed and CPU
## (user + system) time, the median of 3 fits.
clock <- new.env()
cpu_now <- function() sum(proc.time()[c("user.self", "sys.self")])
for (fn in c("local_panel", "local_backend"))
  invisible(suppressMessages(trace(fn, where = asNamespace("brevanto"), print = FALSE,
    tracer = quote({.t0 <- proc.time()[["elapsed"]]; .c0 <- sum(proc.time()[c("user.self", "sys.self")])}),
    exit = quote({clock$prep <- clock$prep + proc.time()[["elapsed"]] - .t0
                  clock$cpu <- clock$cpu + sum(proc.time()[c("user.self", "sys.self")]) - .c0}))))
prep_share <- function(N, T) {
  d <- make_panel(N, T, 5, "logit", FALSE)
  f <- y ~ x1 + x2 + x3 + x4 + x5 | id
  r <- t(replicate(3, {
    clock$prep <- 0; clock$cpu <- 0
    invisible(gc())
    c0 <- cpu_now()
    t <- system.time(suppressMessages(fepanel(f, d, method = "ML", nthreads = 1)))[["elapsed"]]
    c(t, clock$prep, cpu_now() - c0, clock$cpu)
  }))
  data.frame(N = N, T = T, fit_s = median(r[, 1]), prep_s = median(r[, 2]),
             prep_share = median(r[, 2] / r[, 1]), prep_share_cpu = median(r[, 4] / r[, 3]))
}
shares <- do.call(rbind, lapply(if (quick) 1e4 else c(1e5, 1e6), function(N)
  do.call(rbind, lapply(c(4, 8), function(T) prep_share(N, T)))))

## a data frame as the rows of a markdown table
md_table <- function(df, digits = 3) {
  f <- vapply(df, function(v) if (is.numeric(v)) formatC(v, digits = digits, format = "fg")
                              else as.character(v), character(nrow(df)))
  if (is.null(dim(f))) f <- matrix(f, nrow = 1)
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(f, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

## ---- the subset run: thread scaling and data preparation only ----------------
if (subset_run) {
  key <- c("N", "T", "p", "link", "dynamic")
  one <- function(s, tool, th, what = "seconds") {
    v <- s[[what]][s$tool == tool & s$threads == th]
    if (length(v)) v else NA
  }
  sp <- do.call(rbind, lapply(split(res, res[key], drop = TRUE), function(s)
    data.frame(s[1, key],
               `ML 1 thr` = one(s, "fepanel ML", 1L), `ML 4 thr` = one(s, "fepanel ML", 4L),
               `ML 1 / 4` = one(s, "fepanel ML", 1L) / one(s, "fepanel ML", 4L),
               `MPL 1 thr` = one(s, "fepanel MPL", 1L), `MPL 4 thr` = one(s, "fepanel MPL", 4L),
               `MPL 1 / 4` = one(s, "fepanel MPL", 1L) / one(s, "fepanel MPL", 4L),
               `fixest 1 / 4` = one(s, "fixest", 1L) / one(s, "fixest", 4L),
               `full GCs ML 4 thr` = one(s, "fepanel ML", 4L, "full_gc"),
               `full GCs MPL 4 thr` = one(s, "fepanel MPL", 4L, "full_gc"),
               check.names = FALSE)))
  sp <- sp[do.call(order, sp[key]), ]
  writeLines(c("## Thread scaling and data preparation (bench/peers.R, BENCH_PEERS_SUBSET=1)", "",
    sprintf("%s, %d processors shared with other work (load average %s at the start, %s at the end); N = 1e5 units, p = 5; fepanel and fixest::feglm (with fixest, bife and alpaca loaded, as in the full run), the median of 3 fits; seconds per fit. Run time %.0f minutes.",
            R.version.string, parallel::detectCores(), load_start,
            if (file.exists("/proc/loadavg")) load_of() else NA, (now() - t_start) / 60), "",
    "Full GCs: the collections of R's heap during a fit beyond its youngest generation (level 1 or 2, gcinfo()), the median over the 3 fits.", "",
    "### From 1 to 4 threads (goal: 1 / 4 >= 3)", "", md_table(sp), "",
    "### Data preparation in a static logit ML fit (goal <= 10% at 1e6 units; 1 thread, p = 5; local_panel() and local_backend() clocked on entry and exit, elapsed and CPU time, median of 3)", "",
    md_table(shares), ""), file.path(bench_dir, "results", "peers-subset.md"))
  utils::write.csv(res, file.path(bench_dir, "results", "peers-subset.csv"), row.names = FALSE)
  message("wrote ", file.path(bench_dir, "results", "peers-subset.md"))
  quit(save = "no")
}

## ---- the truncated regression: MPL against ML at 1e5 units, T = 4 -----------
treg <- local({
  N <- if (quick) 1e4 else 1e5; T <- 4
  set.seed(3)
  id <- rep(seq_len(N), each = T)
  x1 <- rnorm(N * T); x2 <- rnorm(N * T)
  a <- rep(rnorm(N), each = T)
  ys <- a + x1 - 0.5 * x2 + rnorm(N * T)
  d <- data.frame(id, x1, x2, y = ys)[ys > 0, ]
  tm <- sapply(c("ML", "MPL"), function(m)
    run(function() fepanel(y ~ x1 + x2 | id, d, model = "truncreg", method = m,
                           nthreads = 1))$time)
  data.frame(N = N, T = T, ML = tm[["ML"]], MPL = tm[["MPL"]],
             `MPL / ML` = tm[["MPL"]] / tm[["ML"]], check.names = FALSE)
})

## ---- psid: bife's panel of female labour-force participation -----------------
psid_rows <- NULL
if (have("bife")) {
  data(psid, package = "bife", envir = environment())
  fo <- LFP ~ KID1 + KID2 + KID3 + log(INCH) + AGE + I(AGE^2) + factor(TIME) | ID
  for (th in c(1L, 4L)) for (m in c("ML", "MPL"))
    psid_rows <- rbind(psid_rows, data.frame(tool = paste("fepanel", m), threads = th,
      seconds = timing(function() fepanel(fo, psid, model = "probit", method = m,
                                          nthreads = th), 5L)$time))
  if (have("fixest"))
    for (th in c(1L, 4L))
      psid_rows <- rbind(psid_rows, data.frame(tool = "fixest", threads = th,
        seconds = timing(function() fixest::feglm(fo, psid, binomial("probit"),
                                                  nthreads = th, notes = FALSE), 5L)$time))
  psid_rows <- rbind(psid_rows, data.frame(tool = "bife + bias_corr", threads = 1,
    seconds = timing(function() bife::bias_corr(bife::bife(fo, psid, "probit")), 5L)$time))
}

## ---- the report ------------------------------------------------------------
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(res, file.path(bench_dir, "results", "peers.csv"), row.names = FALSE)
key <- c("N", "T", "p", "link", "dynamic")
sec <- function(s, tool, th) {
  v <- s$seconds[s$tool == tool & s$threads == th]
  if (length(v)) v else NA
}
cells <- split(res, res[key], drop = TRUE)
ratio <- do.call(rbind, lapply(cells, function(s) {
  do.call(rbind, lapply(c(1L, 4L), function(th) {
    fx <- sec(s, "fixest", th)
    bc <- suppressWarnings(min(sec(s, "bife + bias_corr", 1L), sec(s, "alpaca + biasCorr", 1L),
                               na.rm = TRUE))
    ml <- sec(s, "fepanel ML", th); mpl <- sec(s, "fepanel MPL", th)
    data.frame(s[1, key], threads = th, fixest = fx, ML = ml, MPL = mpl,
               `ML / fixest` = ml / fx, `MPL / fixest` = mpl / fx,
               `MPL / bias-corrected peer` = if (is.finite(bc) && th == 1L) mpl / bc else NA,
               check.names = FALSE)
  }))
}))
ratio <- ratio[do.call(order, ratio[c(key, "threads")]), ]
speedup <- do.call(rbind, lapply(cells, function(s)
  data.frame(s[1, key],
             `ML 1 / 4 threads` = sec(s, "fepanel ML", 1L) / sec(s, "fepanel ML", 4L),
             `MPL 1 / 4 threads` = sec(s, "fepanel MPL", 1L) / sec(s, "fepanel MPL", 4L),
             `fixest 1 / 4 threads` = sec(s, "fixest", 1L) / sec(s, "fixest", 4L),
             check.names = FALSE)))
speedup <- speedup[do.call(order, speedup[key]), ]
mem <- do.call(rbind, lapply(cells, function(s) {
  one <- s[s$threads == 1L, ]
  g <- function(tool, what) { v <- one[[what]][one$tool == tool]; if (length(v)) v else NA }
  data.frame(s[1, key],
             `peak MB ML` = g("fepanel ML", "peak_mb"), `peak MB MPL` = g("fepanel MPL", "peak_mb"),
             `peak MB fixest` = g("fixest", "peak_mb"),
             `peak MPL / fixest` = g("fepanel MPL", "peak_mb") / g("fixest", "peak_mb"),
             `fit MB MPL` = g("fepanel MPL", "size_mb"), `fit MB fixest` = g("fixest", "size_mb"),
             `fit size / fixest` = g("fepanel MPL", "size_mb") / g("fixest", "size_mb"),
             `MPL evals` = g("fepanel MPL", "evals"),
             `MPL passes per unit per eval` = g("fepanel MPL", "passes"),
             `ML passes per unit per eval` = g("fepanel ML", "passes"),
             check.names = FALSE)
}))
mem <- mem[do.call(order, mem[key]), ]

## the cells that miss each goal, and by how much
label <- function(d) sprintf("N = %g, T = %d, p = %d, %s %s%s", d$N, d$T, d$p,
                             ifelse(d$dynamic, "dynamic", "static"), d$link,
                             if (!is.null(d$threads)) sprintf(", %d thr", d$threads) else "")
misses <- function(d, col, goal, above = TRUE) {
  v <- d[[col]]
  bad <- which(!is.na(v) & (if (above) v > goal else v < goal))
  head <- sprintf("- %s %s %g: %d of %d cells miss", col, if (above) "<=" else ">=",
                  goal, length(bad), sum(!is.na(v)))
  if (!length(bad)) return(head)
  c(paste0(head, " (value, goal):"),
    sprintf("    - %s: %.2f", label(d[bad, ]), v[bad]))
}
goal_lines <- c(
  misses(ratio, "ML / fixest", 0.8),
  misses(ratio, "MPL / fixest", 1.5),
  misses(ratio, "MPL / bias-corrected peer", 0.5),
  misses(speedup[speedup$N == 1e5, ], "ML 1 / 4 threads", 3, above = FALSE),
  misses(speedup[speedup$N == 1e5, ], "MPL 1 / 4 threads", 3, above = FALSE),
  misses(mem, "peak MPL / fixest", 0.8),
  sprintf("- truncated regression at N = %g, T = 4: MPL / ML = %.2f (goal < 2)",
          treg$N, treg[["MPL / ML"]]),
  sprintf("- data preparation in an ML fit (goal <= 10%% at 1e6 units): %s",
          paste(sprintf("%.0f%% at N = %g, T = %d", 100 * shares$prep_share, shares$N,
                        shares$T), collapse = "; ")))

lines <- c("## Whole fits against the peers (bench/peers.R)", "",
  sprintf("%s, %d processors (shared with other work during the run: load average %s at the start, %s at the end); one run of every fit at N >= 1e5 and of the bias-corrected peer, the median of 3 for fepanel and fixest at 1e4; seconds per fit. Run time %.0f minutes.",
          R.version.string, parallel::detectCores(), load_start,
          if (file.exists("/proc/loadavg")) load_of() else NA, (now() - t_start) / 60), "",
  "fixest::feglm is plain ML; bife + bias_corr and alpaca + biasCorr (1 thread: neither takes a thread count) are the bias-corrected peers (L = 1 for the dynamic models). Not run, to keep the run near 30 minutes: bife and alpaca at N = 1e6 and at p = 20 beyond N = 1e4; fixest's probit at N = 1e6 (60 to 125 s a fit in earlier runs, where fepanel's ML took 0.06 to 0.18 of its time); p = 20 at N = 1e6. F/f evaluations per observation of whole fits: bench/results/calls-fits.md (bench/calls.R).", "",
  "### The goals: the cells that miss", "", goal_lines, "",
  "### fepanel against fixest::feglm and the fastest bias-corrected peer at equal threads", "",
  md_table(ratio), "",
  "### From 1 to 4 threads", "", md_table(speedup), "",
  "### Memory (1 thread): the peak of R's heap during the fit above what was in use before, the stored fit serialized; the MPL fit's evaluations and unit-solve passes", "",
  md_table(mem), "",
  "### Data preparation in a static logit ML fit (1 thread, p = 5; local_panel() and local_backend() clocked on entry and exit, elapsed and CPU time, median of 3)", "",
  md_table(shares), "",
  "### A truncated regression: MPL against ML (1 thread, p = 2)", "", md_table(treg), "",
  "### Every fit (seconds; x1 and lag estimates, truth 1 (0.5 at p = 20) and 0.5)", "",
  md_table(res[do.call(order, res[c(key, "tool", "threads")]), ]), "")
if (!is.null(psid_rows))
  lines <- c(lines, "### psid (13,149 rows), static probit with 6 covariates and time effects", "",
             md_table(psid_rows), "")
writeLines(lines, file.path(bench_dir, "results", "peers.md"))
message("wrote ", file.path(bench_dir, "results", "peers.md"))
