## The stored size of a fit per observation against fixest::feglm's, on a
## static logit panel of 1e5 observations (2e4 units, T = 5): object.size()
## in the session and the bytes of saveRDS(compress = FALSE), each divided
## by the observations used.  object.size() counts every string of a
## vector again (unit labels in ids, the names of alpha, ...), the saved
## bytes once each.
##
##   make install && R_LIBS=.lib Rscript bench/size.R
##
## BENCH_SIZE_UNITS and BENCH_SIZE_T change the panel.  Writes
## bench/results/size.md.

bench_dir <- if (file.exists("bench/common.R")) "bench" else "."
source(file.path(bench_dir, "common.R"))     # env_num(), use_package_lib()
use_package_lib()
library(brevanto)

N <- env_num("BENCH_SIZE_UNITS", 2e4)
T <- env_num("BENCH_SIZE_T", 5)

set.seed(2)
id <- rep(seq_len(N), each = T)
a <- rnorm(N)[id]
d <- data.frame(id = id, time = rep(seq_len(T), N),
                x1 = rnorm(N * T) + 0.3 * a, x2 = rnorm(N * T))
d$y <- as.numeric(a + d$x1 - 0.5 * d$x2 + rlogis(N * T) > 0)

saved <- function(o) {
  f <- tempfile()
  on.exit(unlink(f))
  saveRDS(o, f, compress = FALSE)
  file.size(f)
}
fits <- list(
  `fepanel ML` = suppressMessages(fepanel(y ~ x1 + x2 | id, d, method = "ML")),
  `fepanel MPL` = suppressMessages(fepanel(y ~ x1 + x2 | id, d)))
if (requireNamespace("fixest", quietly = TRUE))
  fits$`fixest::feglm` <- fixest::feglm(y ~ x1 + x2 | id, d, family = binomial,
                                        notes = FALSE)
tab <- do.call(rbind, lapply(names(fits), function(nm) {
  f <- fits[[nm]]
  n <- stats::nobs(f)
  data.frame(fit = nm, nobs = n,
             object = as.numeric(utils::object.size(f)) / n,
             saved = saved(f) / n)
}))
ref <- tab[tab$fit == "fixest::feglm", ]
if (nrow(ref)) {
  tab$object_ratio <- tab$object / ref$object
  tab$saved_ratio <- tab$saved / ref$saved
}
out <- c("## Stored size of a fit per observation",
         "",
         sprintf("Static logit, %d units of T = %d (%d observations; the units with a constant response dropped).",
                 N, T, N * T),
         "",
         paste("|", paste(names(tab), collapse = " | "), "|"),
         paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
         do.call(paste, c(list("|"), lapply(tab, function(v)
           if (is.numeric(v)) paste(formatC(v, format = "fg", digits = 4), "|")
           else paste(v, "|")))),
         "",
         "B/obs; ratios against fixest::feglm.")
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
writeLines(out, file.path(bench_dir, "results", "size.md"))
writeLines(out)
