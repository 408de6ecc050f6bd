## Whole fits before and after the warm unit solves, the exact Hessian of
## the modified criteria and the one-exponential normal functions, side by
## side with fixest::feglm (plain ML) in one run, 1 thread:
## N = 1e4, 1e5 units; T = 4, 8; p = 5; logit and probit; static and
## dynamic (four covariates and the lag); and the truncated regression.
##
##   SPEED_BEFORE=<library of the earlier build> R_LIBS=.lib Rscript bench/speed.R
##
## Every fit runs in a child process, so that the two builds of brevanto
## are never loaded together.  The child counts the criterion evaluations
## of the fit and the passes of the unit solves (the core's $passes), and
## for the present build also the passes of a cold start at every
## evaluation (the same fit with the warm state withheld).  Times are the
## fastest of SPEED_REPS fits (the least disturbed by other work on the
## machine).  Writes bench/results/speed.md and speed.csv.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "child") {
    ## child: lib, model, dynamic, method, n, T, reps, mode
    lib <- args[2]; model <- args[3]; dynamic <- args[4] == "TRUE"
    method <- args[5]; n <- as.integer(args[6]); Tn <- as.integer(args[7])
    reps <- as.integer(args[8]); mode <- args[9]
    set.seed(n + Tn + nchar(model) + dynamic)
    k <- if (dynamic) 4L else 5L
    N <- n * (Tn + dynamic)
    id <- rep(seq_len(n), each = Tn + dynamic)
    time <- rep(seq_len(Tn + dynamic) - dynamic, n)
    X <- matrix(rnorm(N * k), N, k, dimnames = list(NULL, paste0("x", 1:k)))
    a <- rnorm(n)[id]
    F <- if (model == "logit") plogis else pnorm
    b <- c(1, -0.5, 0.5, -0.25, 0.25)[1:k]
    y <- numeric(N)
    prev <- rbinom(n, 1, 0.5)
    if (model == "truncreg") {
        ## a normal regression observed where it is positive: the
        ## positive tail of N(mu, 1) by its quantile function
        mu <- drop(1 + 0.5 * a + X %*% b / 2)
        u <- runif(N)
        y <- mu + qnorm(pnorm(-mu) + u * pnorm(mu))
        y <- pmax(y, 1e-8)
    } else if (dynamic) {
        for (t in 0:Tn) {
            r <- which(time == t)
            y[r] <- if (t == 0) prev else
                rbinom(length(r), 1, F(a[r] + X[r, ] %*% b + 0.5 * y[r - 1]))
        }
    } else y <- rbinom(N, 1, F(a + X %*% b))
    d <- data.frame(id = id, time = time, y = y, X)
    f <- as.formula(paste("y ~", paste(colnames(X), collapse = " + "), "| id"))
    if (mode == "fixest") {
        suppressPackageStartupMessages(library(fixest))
        setFixest_nthreads(1)
        dd <- d
        if (dynamic) {
            dd$lag <- c(NA, y[-N]); dd$lag[time == 0] <- NA
            dd <- dd[time > 0, ]
            f <- as.formula(paste("y ~", paste(c(colnames(X), "lag"), collapse = " + "), "| id"))
        }
        fam <- binomial(model)
        one <- function() feglm(f, dd, family = fam, notes = FALSE, warn = FALSE)
        fit <- one()
        tm <- vapply(seq_len(reps), function(i) system.time(one())[[3]], 0)
        cat(sprintf("RESULT %g %d NA NA\n", min(tm), fit$iterations))
        quit(save = "no")
    }
    suppressPackageStartupMessages(library(brevanto, lib.loc = lib))
    ns <- asNamespace("brevanto")
    ce <- ns$core_eval
    count <- new.env(); count$evals <- 0; count$passes <- 0; count$units <- 0
    wrap <- function(...) {
        a <- list(...)
        if (mode == "cold") a$warm <- NULL
        r <- do.call(ce, a)
        count$evals <- count$evals + 1
        if (!is.null(r$passes)) count$passes <- count$passes + r$passes
        count$units <- count$units + sum(r$status != 2L)
        if (mode == "cold" && !is.null(a$warm)) r$warm <- NULL
        r
    }
    if (mode != "time") {
        environment(wrap) <- environment()
        utils::assignInNamespace("core_eval", wrap, ns = "brevanto")
    }
    ctl <- fepanel_control(nthreads = 1L)
    go <- function() suppressWarnings(suppressMessages(
        fepanel(f, data = d, model = model, dynamic = dynamic,
                time = if (dynamic) "time", method = method, control = ctl)))
    fit <- go()
    if (mode == "time") {
        tm <- vapply(seq_len(reps), function(i) system.time(go())[[3]], 0)
        cat(sprintf("RESULT %g NA NA NA %s\n", min(tm),
                    paste(format(coef(fit), digits = 15), collapse = ",")))
    } else
        cat(sprintf("RESULT NA %d %g %g\n", count$evals, count$passes / count$units,
                    count$units / count$evals))
    quit(save = "no")
}

before <- Sys.getenv("SPEED_BEFORE", "")
after <- Sys.getenv("SPEED_AFTER", ".lib")
reps <- as.integer(Sys.getenv("SPEED_REPS", "3"))
units <- as.numeric(strsplit(Sys.getenv("SPEED_UNITS", "1e4,1e5"), ",")[[1]])
self <- normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
child <- function(...) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c("--no-init-file", shQuote(self), "child", ...), stdout = TRUE, stderr = FALSE)
    v <- strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]]
    if (!length(v)) return(rep(NA_real_, 4))
    suppressWarnings(as.numeric(v[1:4]))
}
have_fixest <- requireNamespace("fixest", quietly = TRUE)
rows <- list()
models <- strsplit(Sys.getenv("SPEED_MODELS", "logit,probit,truncreg"), ",")[[1]]
for (n in units) for (Tn in c(4L, 8L)) for (model in models)
for (dynamic in if (model == "truncreg") FALSE else c(FALSE, TRUE)) {
    fx <- if (have_fixest && model != "truncreg")
              child("-", model, dynamic, "ML", n, Tn, reps, "fixest")
          else rep(NA, 4)
    for (method in c("ML", "MPL")) {
        a <- list(n, Tn, reps)
        t_after <- child(after, model, dynamic, method, n, Tn, reps, "time")[1]
        t_before <- if (nzchar(before))
            child(before, model, dynamic, method, n, Tn, reps, "time")[1] else NA
        warm <- child(after, model, dynamic, method, n, Tn, 1L, "count")
        cold <- child(after, model, dynamic, method, n, Tn, 1L, "cold")
        rows[[length(rows) + 1L]] <- data.frame(
            units = n, T = Tn, model = model,
            kind = if (dynamic) "dynamic" else "static", method = method,
            evaluations = warm[2], passes_warm = round(warm[3], 2),
            passes_cold = round(cold[3], 2),
            before_s = round(t_before, 3), after_s = round(t_after, 3),
            speedup = round(t_before / t_after, 2),
            fixest_ml_s = round(fx[1], 3), fixest_iter = fx[2],
            ratio_fixest = round(t_after / fx[1], 2))
        print(rows[[length(rows)]], row.names = FALSE)
    }
}
res <- do.call(rbind, rows)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(res, "bench/results/speed.csv", row.names = FALSE)
md <- c("# Whole fits: warm unit solves, exact MPL Hessian, one-exponential normal functions",
        "",
        sprintf("1 thread, p = 5, fastest of %d fits per cell; %s; R %s; fixest %s.",
                reps, format(Sys.time(), "%Y-%m-%d"), getRversion(),
                if (have_fixest) as.character(packageVersion("fixest")) else "absent"),
        "`passes_warm`: passes of the unit solves per unit and evaluation over the whole fit",
        "(the core's `$passes` over the units solved); `passes_cold`: the same fit with every",
        "solve started from the data.  `before_s`: the build before these changes;",
        "`ratio_fixest`: after / fixest::feglm's plain ML on the same panel.",
        "",
        paste("|", paste(names(res), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(res)), collapse = " | "), "|"),
        apply(res, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
writeLines(md, "bench/results/speed.md")
