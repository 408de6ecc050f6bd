## Run the test suite against the installed package and print a last line of
## our own, "N passed, N failed"; exit non-zero on any failure or error.
library(testthat)
Sys.setenv(NOT_CRAN = "true")
## FILTER=<regex> (from make) runs only the matching test files.
filter <- Sys.getenv("FILTER")
res <- test_dir("tests/testthat", package = "brevanto",
                filter = if (nzchar(filter)) filter else NULL,
                load_package = "installed", stop_on_failure = FALSE,
                reporter = ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(save = "no", status = if (failed > 0) 1L else 0L)
