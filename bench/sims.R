## Memory and time of the simulated dynamic adjustment: the sequences drawn
## once per fit (core_sims) and one evaluation of the simulated criterion,
## before (draws and scores kept: N x nsim bytes + n x nsim doubles) and
## after (four weights a row), each build in its own child process.
##
##   SIMS_BEFORE=<earlier build> R_LIBS=.lib Rscript bench/sims.R
##
## Peak memory is R's "max used" (gc) over the drawing and one evaluation;
## the estimate at 1e6 units x T = 8 x nsim = 1000 scales the measured
## bytes per row (after) or per row and draw (before).  Writes
## bench/results/sims.md.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "child") {
    lib <- args[2]; n <- as.integer(args[3]); Tn <- as.integer(args[4])
    nsim <- as.integer(args[5])
    suppressPackageStartupMessages(library(brevanto, lib.loc = lib))
    ns <- asNamespace("brevanto")
    set.seed(1)
    N <- n * Tn
    X <- cbind(matrix(rnorm(N * 2), N), rbinom(N, 1, 0.5))
    y <- rbinom(N, 1, 0.5)
    rs <- rep(c(1L, integer(Tn - 1L)), n)
    cp <- ns$core_panel(X, y, rep(Tn, n), restart = rs)
    thh <- c(0.5, -0.3, 0.4)
    ah <- ns$core_eval(cp, thh, "logit", "PL")$alpha
    invisible(gc(reset = TRUE))
    base <- sum(gc()[, 2])
    t0 <- proc.time()[[3]]
    s <- ns$core_sims(cp, "logit", thh, ah, nsim, seed = 1)
    t_draw <- proc.time()[[3]] - t0
    t0 <- proc.time()[[3]]
    r <- ns$core_eval(cp, thh * 0.9, "logit", "MPL", "simulate", theta_hat = thh,
                      alpha_hat = ah, sims = s)
    t_eval <- proc.time()[[3]] - t0
    peak <- sum(gc()[, 6]) - base
    cat(sprintf("RESULT %g %g %g %g %.12g\n", as.numeric(object.size(s)) / 2^20,
                peak, t_draw, t_eval, r$value))
    quit(save = "no")
}
before <- Sys.getenv("SIMS_BEFORE", "")
after <- Sys.getenv("SIMS_AFTER", ".lib")
self <- normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
run <- function(lib, n, Tn, nsim) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c("--no-init-file", shQuote(self), "child", lib, n, Tn, nsim),
                   stdout = TRUE, stderr = FALSE)
    as.numeric(strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]])
}
cells <- list(c(2e4, 8, 1000), c(1e5, 8, 1000))
rows <- list()
for (cell in cells) {
    for (build in c("before", "after")) {
        lib <- if (build == "before") before else after
        if (!nzchar(lib) || (build == "before" && cell[1] > 2e4)) next
        v <- run(lib, cell[1], cell[2], cell[3])
        N <- cell[1] * cell[2]
        per <- if (build == "before") v[2] * 2^20 / (N * cell[3]) else v[2] * 2^20 / N
        est <- if (build == "before") per * 8e6 * 1000 / 2^30 else per * 8e6 / 2^30
        rows[[length(rows) + 1L]] <- data.frame(
            build = build, units = cell[1], T = cell[2], nsim = cell[3],
            sims_MB = round(v[1], 1), peak_MB = round(v[2], 1),
            draw_s = v[3], eval_s = v[4], value = sprintf("%.12g", v[5]),
            est_1e6_GB = round(est, 2))
        print(rows[[length(rows)]], row.names = FALSE)
    }
}
res <- do.call(rbind, rows)
md <- c("# The simulated adjustment: memory and time", "",
        "Logit, p = 3 (two covariates and the lag), one thread.  `sims_MB`: the size of",
        "the drawn object kept by the fit; `peak_MB`: R's peak memory over the drawing and one",
        "evaluation above what was in use before; `est_1e6_GB`: that peak scaled to 1e6 units,",
        "T = 8, nsim = 1000 (per row for the weights, per row and draw for the kept draws).",
        "`value`: the simulated criterion at 0.9 theta_hat (the same draws in both builds).", "",
        paste("|", paste(names(res), collapse = " | "), "|"),
        paste("|", paste(rep("---", ncol(res)), collapse = " | "), "|"),
        apply(res, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
writeLines(md, "bench/results/sims.md")
