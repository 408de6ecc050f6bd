## How the shared object presents itself: registered routines, visible
## symbols, lookup by name, and panel_lag1 for other packages' code.

so_path <- function() {
  dll <- getLoadedDLLs()[["brevanto"]]
  dll[["path"]]
}

c_routines <- c(
  "dyn_logit_alpha", "dyn_probit_alpha", "stat_logit_MPL", "stat_probit_MPL",
  "dyn_logit_MPL", "dyn_probit_MPL", "dyn_logit_MPL_markov",
  "dyn_probit_MPL_markov", "dyn_logit_MPL_simu", "dyn_probit_MPL_simu",
  "logit_PL", "probit_PL", "alpha_null_treg", "trunc_reg_PL", "trunc_reg_MPL")

test_that("every entry point is registered, and nothing else is visible", {
  reg <- getDLLRegisteredRoutines("brevanto")
  expect_setequal(names(reg$.C), c_routines)
  nargs <- vapply(reg$.C, function(r) r$numParameters, 1L)
  expect_equal(unname(nargs[c("dyn_logit_alpha", "stat_logit_MPL",
                              "stat_probit_MPL", "dyn_logit_MPL",
                              "dyn_logit_MPL_simu", "trunc_reg_MPL")]),
               c(12L, 9L, 11L, 14L, 13L, 13L))
  skip_if(Sys.which("nm") == "", "nm is not available")
  out <- system2("nm", c("-D", "--defined-only", shQuote(so_path())),
                 stdout = TRUE)
  syms <- sub("^.* ", "", out)
  expect_setequal(syms, c(c_routines, "panel_lag1", "eps", "R_init_brevanto"))
})

test_that("entry points are found by their exported names after dyn.load", {
  ## A copy under another name is not initialised by R_init_brevanto, so
  ## .C can reach the routine only through its exported symbol.
  f <- file.path(tempdir(), paste0("bvcopy", .Platform$dynlib.ext))
  file.copy(so_path(), f, overwrite = TRUE)
  dll <- dyn.load(f)
  on.exit(dyn.unload(f))
  d <- sim_binary(c(3, 4), k = 1, seed = 2)
  d$y[1:2] <- c(0, 1); d$y[4:5] <- c(1, 0)
  for (link in c("logit", "probit")) {
    name <- paste0("dyn_", link, "_alpha")
    out <- .C(name, c(0, 0), d$psi, d$X, 1L, d$y, 7L, d$T, 2L, 4L, 1e-10,
              100L, alpha_out = double(2), PACKAGE = "bvcopy")$alpha_out
    ref <- get(name)(c(0, 0), d$psi, d$X, d$y, d$T, tol = 1e-10)
    expect_equal(out, ref, tolerance = 1e-15)
  }
})

test_that("panel_lag1 is callable from other packages' compiled code", {
  skip_on_cran()
  inc <- system.file("include", package = "brevanto")
  expect_true(file.exists(file.path(inc, "brevanto.h")))
  dir <- tempfile("lagclient")
  dir.create(dir)
  src <- file.path(dir, "lagclient.c")
  writeLines(c(
    "#include <dlfcn.h>",
    "#include <brevanto.h>",
    "/* through the registry of callables */",
    "void via_callable(double *x, double *init, int *len, double *out)",
    "{ brevanto_panel_lag1(x, *init, *len, out); }",
    "/* through the exported symbol of the loaded object */",
    "void via_symbol(char **path, double *x, double *init, int *len, double *out)",
    "{",
    "    void *h = dlopen(*path, RTLD_NOW | RTLD_LOCAL);",
    "    if (!h) return;",
    "    brevanto_panel_lag1_t f = (brevanto_panel_lag1_t)dlsym(h, \"panel_lag1\");",
    "    if (f) f(x, *init, *len, out);",
    "    dlclose(h);",
    "}"), src)
  old <- setwd(dir)
  on.exit(setwd(old))
  res <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "lagclient.c"),
                 env = paste0("PKG_CPPFLAGS=-I", shQuote(inc)),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("lagclient", .Platform$dynlib.ext))
  skip_if_not(file.exists(so), paste(res, collapse = "\n"))
  dyn.load(so)
  on.exit(dyn.unload(so), add = TRUE)
  cases <- list(list(x = c(1, 2, 3), init = 9, len = 3L, want = c(9, 1, 2)),
                list(x = c(5, 6), init = 0.5, len = 1L, want = c(0.5, -1)),
                list(x = c(5, 6), init = 0.5, len = 0L, want = c(-1, -1)))
  for (cs in cases) {
    out <- .C("via_callable", cs$x, cs$init, cs$len, out = c(-1, -1, -1)[seq_along(cs$want)],
              PACKAGE = "lagclient")$out
    expect_equal(out, cs$want)
    out <- .C("via_symbol", so_path(), cs$x, cs$init, cs$len,
              out = c(-1, -1, -1)[seq_along(cs$want)], PACKAGE = "lagclient")$out
    expect_equal(out, cs$want)
  }
})
