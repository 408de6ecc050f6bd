## Install from CRAN the packages that DESCRIPTION lists under Imports and
## Suggests and that this library lacks, so that no test is skipped.
## Used by CI (.ci/run); `Rscript tools/deps.R` does the same by hand.
d <- read.dcf("DESCRIPTION", fields = c("Imports", "Suggests"))
pkgs <- unlist(strsplit(paste(d[!is.na(d)], collapse = ","), ","))
pkgs <- trimws(sub("\\(.*", "", pkgs))
pkgs <- setdiff(pkgs[nzchar(pkgs)], rownames(installed.packages(priority = "base")))
need <- pkgs[!vapply(pkgs, requireNamespace, NA, quietly = TRUE)]
if (length(need)) {
    message("installing from CRAN: ", paste(need, collapse = ", "))
    options(repos = c(CRAN = "https://cloud.r-project.org"))
    install.packages(need, Ncpus = max(1L, parallel::detectCores()))
    left <- need[!vapply(need, requireNamespace, NA, quietly = TRUE)]
    if (length(left))
        stop("could not install: ", paste(left, collapse = ", "))
}
