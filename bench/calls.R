## Item 2: distribution-function calls per observation per evaluation.
##
## The calls are counted by a shim (bench/count/count.c) preloaded into a
## child R process, which evaluates every case of bench/cases.R once; the
## package itself is the installed one, untouched.  Two references:
##   floor    one call per observation per trial point of the Newton search
##            (each function the search needs at a trial point: the
##            distribution function, and the density for the probit and
##            truncated models);
##   literal  the algorithm read literally: separate information and score
##            passes, the score evaluated afresh at the point the previous
##            line search accepted, i.e. 1 + 3 (iterations) + (halvings)
##            passes per unit, and after the search the passes that the
##            routine's description lists (loglik and information as two
##            passes, the expected product as its own pass, ...).
## Trial points, iterations and halvings of every unit come from the R
## replica of the search (bench/plainr.R), whose roots are checked against
## the native ones.

search_counters <- list(logit = "plogis", probit = c("pnorm", "dnorm"),
                        treg = c("pnorm", "dnorm"))

build_shim <- function() {
  dir <- file.path(tempdir(), "bench-count")
  dir.create(dir, showWarnings = FALSE)
  so <- file.path(dir, "count.so")
  cc <- Sys.getenv("CC", "cc")
  status <- system2(cc, c("-O2", "-fPIC", "-shared", "-o", shQuote(so),
                          shQuote(file.path(bench_dir, "count", "count.c")),
                          "-ldl"), stdout = FALSE, stderr = FALSE)
  if (status != 0 || !file.exists(so)) return(NULL)
  so
}

count_calls <- function() {
  so <- build_shim()
  if (is.null(so)) {
    message("item 2: the counting shim did not compile; skipped")
    return(NULL)
  }
  out <- file.path(tempdir(), "bench-count", "calls.csv")
  unlink(out)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c(sprintf("LD_PRELOAD=%s", so),
           sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")))
  status <- system2(rscript, c("--no-init-file",
                               shQuote(file.path(bench_dir, "count", "child.R")),
                               shQuote(bench_dir), shQuote(so), shQuote(out)),
                    env = env)
  if (status != 0 || !file.exists(out)) {
    message("item 2: the counting child failed; skipped")
    return(NULL)
  }
  utils::read.csv(out, stringsAsFactors = FALSE)
}

run_calls <- function(cases) {
  message("item 2: counting distribution-function calls (child process)")
  counted <- count_calls()
  if (is.null(counted)) {
    writeLines(c("## 2. Distribution-function calls per observation", "",
                 "Not run: the counting shim could not be built or loaded.", ""),
               file.path(results_dir(), "calls.md"))
    return(invisible(NULL))
  }
  ns <- asNamespace("brevanto")
  pb <- progress(length(cases), "item 2: trial points of the Newton search (R replica)")
  rows <- list(); search <- list()
  for (k in cases) {
    sv <- k$solver
    rep <- roots_r(sv)
    Ti <- tabulate(sv$unit)
    native <- if (sv$model == "treg")
      ns$alpha_null_treg(sv$start, sv$sigma, sv$psi, sv$Z, sv$y, Ti, sv$tol, sv$maxit)
    else get(sprintf("dyn_%s_alpha", sv$model), ns)(sv$start, sv$psi, sv$Z,
                                                     sv$y, Ti, sv$tol, sv$maxit)
    trials <- sum(Ti * (1 + rep$iters + rep$halvings)) / k$N
    literal_search <- sum(Ti * (1 + 3 * rep$iters + rep$halvings)) / k$N
    search[[k$name]] <- data.frame(
      case = k$name, iters = mean(rep$iters), halvings = mean(rep$halvings),
      trials = trials, root_diff = max(abs(rep$alpha - native)))
    got <- counted[counted$case == k$name, ]
    for (ctr in got$counter) {
      m <- got$calls[got$counter == ctr] / k$N
      in_search <- ctr %in% search_counters[[sv$model]]
      post <- if (is.null(k$post)) NA else
        if (ctr %in% names(k$post)) k$post[[ctr]] else 0
      lit <- (if (in_search) literal_search else 0) + post
      fl <- if (in_search) trials else NA
      if (m == 0 && (is.na(lit) || lit == 0)) next
      rows[[length(rows) + 1]] <- data.frame(
        case = k$name, counter = ctr, measured = m, floor = fl, literal = lit)
    }
    pb$step()
  }
  pb$close()
  res <- do.call(rbind, rows)
  srch <- do.call(rbind, search)
  ## the cases on one panel share one search: one row for each
  same <- interaction(srch$iters, srch$halvings, srch$trials, drop = TRUE)
  srch <- do.call(rbind, lapply(split(srch, same), function(g)
    cbind(g[1, ], cases = paste0("`", g$case, "`", collapse = ", "))))
  srch <- srch[order(match(srch$case, names(cases))), ]
  utils::write.csv(res, file.path(results_dir(), "calls.csv"), row.names = FALSE)

  fn_name <- c(plogis = "`Rf_plogis`", pnorm = "`Rf_pnorm5`",
               pnorm_log = "`Rf_pnorm5` (log)", dnorm = "`Rf_dnorm4`",
               dnorm_log = "`Rf_dnorm4` (log)", rbinom = "`Rf_rbinom`")
  solver_only <- grepl("_alpha$|alpha_null", res$case)
  tab <- function(d) md_table(data.frame(
    "entry point" = paste0("`", d$case, "`"),
    "function" = fn_name[d$counter],
    "calls / obs" = fmt(d$measured, 4),
    "floor" = fmt(d$floor, 4),
    "literal" = fmt(d$literal, 4),
    "after the search" = fmt(d$measured - ifelse(is.na(d$floor), 0, d$floor), 4),
    "measured / floor" = fmt(d$measured / d$floor, 3),
    "literal / measured" = fmt(d$literal / d$measured, 3),
    check.names = FALSE), c("l", "l", rep("r", 6)))
  md <- c(
    "## 2. Distribution-function calls per observation per evaluation",
    "",
    paste("Counted by a shim preloaded into a child R process",
          "(`bench/count/count.c`: it defines `Rf_plogis`, `Rf_pnorm5`,",
          "`Rf_dnorm4` and `Rf_rbinom`, counts, and forwards to libR's own",
          "through `dlsym(RTLD_NEXT, ...)`), one evaluation of each case of",
          "item 1.  *floor*: one call per observation per trial point of",
          "the Newton search, for each function the search needs at a trial",
          "point.  *literal*: the solver read literally (separate",
          "information and score passes, the score evaluated afresh at the",
          "accepted point: 1 + 3 iterations + halvings passes per unit) plus",
          "the passes after the search as the routine's description lists",
          "them.  The trial points come from an R replica of the search,",
          "whose roots are checked against the native ones below.",
          "The recursive (`_markov`) adjustment has no literal reading."),
    "",
    "The Newton search alone:",
    "",
    tab(res[solver_only, ]),
    "",
    "Whole evaluations.  *after the search*: measured minus floor, the",
    "calls for the log-likelihood, information and adjustment at the root;",
    "in the dynamic adjustments the candidate or simulated sequences",
    "dominate, so there the floor of the search says little:",
    "",
    tab(res[!solver_only, ]),
    "",
    "Search statistics per unit (R replica), and the largest difference",
    "between the replica's roots and the native ones:",
    "",
    md_table(data.frame(
      "search of" = srch$cases,
      "iterations" = fmt(srch$iters, 3), "halvings" = fmt(srch$halvings, 3),
      "trial points / obs" = fmt(srch$trials, 4),
      "largest root difference" = formatC(srch$root_diff, digits = 2,
                                        format = "g"),
      check.names = FALSE), c("l", "r", "r", "r", "r")),
    "")
  writeLines(md, file.path(results_dir(), "calls.md"))
  invisible(res)
}

## ---- whole fits: exponentials and logarithms per observation -----------
## One fit of each model at N = 1e4 units, p = 5, one thread, in a child
## process with bench/count/expcount.c preloaded.  The core forms F, 1 - F
## and f of an observation from one exponential, so its exponentials are
## its F/f evaluations; fixest's logit for comparison (its F and f are
## R's, an exponential each).  Writes bench/results/calls-fits.md and .csv.
##
##   R_LIBS=.lib Rscript bench/calls.R
fit_calls <- function(dir = bench_dir) {
  tmp <- file.path(tempdir(), "bench-count")
  dir.create(tmp, showWarnings = FALSE)
  so <- file.path(tmp, "expcount.so")
  status <- system2(Sys.getenv("CC", "cc"),
                    c("-O2", "-fPIC", "-shared", "-o", shQuote(so),
                      shQuote(file.path(dir, "count", "expcount.c")), "-ldl"),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0 || !file.exists(so))
    stop("the exp/log counting shim did not compile")
  out <- file.path(tmp, "fit-calls.csv")
  unlink(out)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--no-init-file", shQuote(file.path(dir, "count", "fit-child.R")),
                      shQuote(so), shQuote(out), shQuote(dir)),
                    env = c(sprintf("LD_PRELOAD=%s", so),
                            sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":"))))
  if (status != 0 || !file.exists(out))
    stop("the counting child failed")
  r <- utils::read.csv(out, stringsAsFactors = FALSE)
  r$`exp / eval` <- r$exp / r$evaluations
  utils::write.csv(r, file.path(dir, "results", "calls-fits.csv"), row.names = FALSE)
  f <- vapply(r, function(v) if (is.numeric(v)) formatC(v, digits = 3, format = "fg")
                             else as.character(v), character(nrow(r)))
  tab <- c(paste("|", paste(names(r), collapse = " | "), "|"),
           paste("|", paste(rep("---", ncol(r)), collapse = " | "), "|"),
           apply(f, 1, function(x) paste("|", paste(x, collapse = " | "), "|")))
  writeLines(c("## F/f evaluations per observation of whole fits (bench/calls.R)", "",
    "Exponentials (`exp`) and logarithms (`log`) per observation over one whole fit, counted by a shim preloaded into a child R process (`bench/count/expcount.c`), N = 1e4 units, p = 5, one thread. The core forms F, 1 - F and f of an observation from one exponential, so `exp` is its number of F/f evaluations; `log` its log-likelihood terms. *evaluations*: criterion evaluations of the fit (fepanel, through `core_eval`), IRLS iterations (fixest). fixest's logit for comparison: its F and f are R's, one exponential each; the probit's pnorm needs no exponential in its centre, so fixest's probit is not counted.", "",
    tab, ""), file.path(dir, "results", "calls-fits.md"))
  invisible(r)
}

if (sys.nframe() == 0L) {
  bench_dir <- local({
    f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
    if (length(f)) dirname(normalizePath(f[1])) else "bench"
  })
  print(fit_calls())
}
