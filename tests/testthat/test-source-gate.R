## What R CMD check forbids in compiled code: writing to stdout/stderr
## other than through Rprintf/REprintf, ending the process (exit, abort,
## assert), and random generators other than R's.  The gate reads the C and
## C++ sources with comments, string and character literals blanked, so a
## word in a comment or an error message does not count.
##
## The sources are found beside the tests in a source tree (make test runs
## the tests from tests/testthat), else under BREVANTO_SRC; an installed
## package alone has none, and the gate is skipped.

gate_rules <- c(
  "C stdio output" =
    "\\b(printf|vprintf|puts|putchar|fprintf|vfprintf|fputs|fputc|putc|perror)\\s*\\(",
  "stdout/stderr" = "\\b(stdout|stderr)\\b",
  "C++ streams" = "\\b(cout|cerr|clog|wcout|wcerr)\\b|#\\s*include\\s*<iostream>",
  "process exit" = "\\b(exit|_exit|_Exit|quick_exit|abort|terminate|assert)\\s*\\(",
  "C random generators" =
    "\\b(rand|srand|random|srandom|rand_r|[dejlmn]rand48|srand48|seed48|lcong48)\\s*\\(",
  "C++ random generators" =
    "#\\s*include\\s*<random>|\\bstd::(mt19937|minstd_rand|default_random_engine|random_device)")

## `text` (one string) with comments and literals replaced by blanks,
## newlines kept, so line numbers stay.
gate_blank <- function(text) {
  lit <- "(?s)//[^\\n]*|/\\*.*?\\*/|\"(?:\\\\.|[^\"\\\\\\n])*\"|'(?:\\\\.|[^'\\\\\\n])*'"
  m <- gregexpr(lit, text, perl = TRUE)
  regmatches(text, m) <- list(gsub("[^\n]", " ", regmatches(text, m)[[1]]))
  text
}

## "file:line: rule: code" for every line of `files` that breaks a rule.
gate_hits <- function(files, root = "") {
  hits <- character(0)
  for (f in files) {
    text <- paste(readLines(f, warn = FALSE), collapse = "\n")
    lines <- strsplit(gate_blank(text), "\n", fixed = TRUE)[[1]]
    for (r in names(gate_rules)) {
      at <- grep(gate_rules[[r]], lines, perl = TRUE)
      hits <- c(hits, sprintf("%s:%d: %s: %s", sub(root, "", f, fixed = TRUE),
                              at, r, trimws(lines[at])))
    }
  }
  hits
}

gate_root <- function() {
  for (root in c(test_path("..", ".."), Sys.getenv("BREVANTO_SRC"))) {
    if (nzchar(root) && file.exists(file.path(root, "src", "init.cpp")))
      return(normalizePath(root))
  }
  NULL
}

test_that("the gate sees calls and ignores comments and literals", {
  f <- tempfile(fileext = ".cpp")
  writeLines(c(
    "#include <random>",
    "void f(int k) {",
    "    Rprintf(\"exit(1) // not a call\\n\");  // printf(\"x\")",
    "    /* abort();",
    "       std::cout << 1; */",
    "    REprintf(\"%c\", 'x'); static_assert(sizeof(int) == 4, \"rand()\");",
    "    if (k) std::abort();",
    "    printf (\"%d\", k); double u = drand48();",
    "}"), f)
  hits <- gate_hits(f, root = paste0(dirname(f), "/"))
  expect_equal(sub("^[^:]*:([0-9]+): ([^:]*):.*", "\\1 \\2", hits),
               c("8 C stdio output", "7 process exit",
                 "8 C random generators", "1 C++ random generators"))
})

test_that("the compiled sources use none of what R CMD check forbids", {
  root <- gate_root()
  skip_if(is.null(root), "no package sources here (set BREVANTO_SRC)")
  files <- list.files(file.path(root, c("src", "inst/include")),
                      pattern = "\\.(c|cc|cpp|h|hpp)$", recursive = TRUE,
                      full.names = TRUE)
  expect_gt(length(files), 0L)
  hits <- gate_hits(files, root = paste0(root, "/"))
  expect(length(hits) == 0L,
         paste(c("forbidden in compiled code:", hits), collapse = "\n"))
})

test_that("the fitting code stands apart from the published .C interface", {
  ## src/abi and R/abi*.R are the interface of inst/include/brevanto.h:
  ## nothing in the core or the conditional code includes them, and no R
  ## code outside R/abi*.R (and the registration) reaches a .C routine
  root <- gate_root()
  skip_if(is.null(root), "no package sources here (set BREVANTO_SRC)")
  fitting <- list.files(file.path(root, "src", c("core", "cml")),
                        pattern = "\\.(cpp|h)$", full.names = TRUE)
  expect_gt(length(fitting), 0L)
  inc <- unlist(lapply(fitting, function(f) {
    l <- grep("^\\s*#\\s*include", readLines(f), value = TRUE)
    if (length(l)) paste0(basename(f), ": ", l)
  }))
  expect(!any(grepl("abi/|brevanto\\.h", inc)),
         paste(c("the fitting code includes the .C interface:",
                 grep("abi/|brevanto\\.h", inc, value = TRUE)), collapse = "\n"))
  routines <- names(getDLLRegisteredRoutines("brevanto")$.C)
  pat <- paste0("\\bC_(", paste(routines, collapse = "|"), ")\\b")
  rfiles <- list.files(file.path(root, "R"), pattern = "\\.R$", full.names = TRUE)
  rfiles <- rfiles[!startsWith(basename(rfiles), "abi")]
  hits <- unlist(lapply(rfiles, function(f) {
    at <- grep(pat, readLines(f))
    if (length(at)) paste0(basename(f), ":", at)
  }))
  expect(length(hits) == 0L,
         paste(c("the .C routines are called outside R/abi*.R:", hits),
               collapse = "\n"))
})

test_that("a unit without a finite root is stored by the one routine of the solver", {
  ## every model's unit pass leaves such a unit alone through
  ## store_no_root() of src/core/solve.h: its effect, status 2, and zero
  ## derivatives and scores written in one place
  root <- gate_root()
  skip_if(is.null(root), "no package sources here (set BREVANTO_SRC)")
  core <- list.files(file.path(root, "src", "core"), pattern = "\\.(cpp|h)$",
                     full.names = TRUE)
  core <- core[basename(core) != "solve.h"]
  hits <- unlist(lapply(core, function(f) {
    lines <- strsplit(gate_blank(paste(readLines(f), collapse = "\n")), "\n",
                      fixed = TRUE)[[1]]
    at <- grep("status\\[[^]]*\\]\\s*=\\s*2\\s*;", lines)
    if (length(at)) paste0(basename(f), ":", at)
  }))
  expect(length(hits) == 0L,
         paste(c("status 2 stored outside store_no_root():", hits), collapse = "\n"))
})
