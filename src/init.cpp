// Registration of brevanto's native routines with R.
//
// The .C rows are the published interface of inst/include/brevanto.h
// (sources in abi/), with the .Call accessor of its clamp eps; the other
// .Call rows are the fitting code (core/, cml/).  The .C rows carry their
// argument types, so R checks the storage mode of every argument before
// the call.  Dynamic lookup is switched off: R finds routines only through
// this table (string names keep working for registered routines).
// panel_lag1 is offered to other packages' compiled code through
// R_RegisterCCallable.

#include "internal.h"
#include "brevanto.h"

#include <R_ext/Rdynload.h>

// Ties R-level names to the compiled entry points of the package. Two static tables hold, for each
// routine, its name, its address, its argument count and, for .C, its argument types;
// R_init_brevanto hands both to R when the shared library is loaded, then sets how names are
// looked up and publishes one function for use from C. An R call is checked against its table row
// before control reaches the routine, so a row has to agree with the signature it points to.
static_assert(sizeof(int) == 4, ".C passes integers as 32-bit int");
static_assert(sizeof(double) == 8, ".C passes reals as 64-bit double");

// These prototypes only supply addresses for call_methods. With C linkage the parameter list is
// not part of the symbol name, so a prototype that disagrees with its definition still links; when
// a routine gains or loses an argument, change its definition, its prototype here and its count in
// call_methods together.
extern "C" SEXP brevanto_eps(SEXP value);
extern "C" SEXP core_binary_eval(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                 SEXP);
extern "C" SEXP core_normal(SEXP);
extern "C" SEXP core_binary_weights(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_binary_rows(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_binary_sims(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_treg_eval(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_ordered_eval(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP cml_cond(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP cml_alpha(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_apes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_apes_penalised(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_apes_posterior(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_boot_binary(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                 SEXP);
extern "C" SEXP core_boot_constant(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_boot_grid(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_boot_draws(SEXP, SEXP, SEXP);
extern "C" SEXP core_grid_em(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_prep_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_prep_design(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_prep_within(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_prep_x(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_prep_cols(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP core_prep_finite(SEXP);
extern "C" SEXP core_prep_binary(SEXP, SEXP);
extern "C" SEXP core_prep_sorted(SEXP, SEXP);

// Shorthand for the type arrays below: DBL marks an argument received as double *, INT one
// received as int *. Position matters, since entry k of an array describes argument k of the
// routine.
#define DBL REALSXP
#define INT INTSXP

// dyn_logit_alpha, dyn_probit_alpha
static R_NativePrimitiveArgType alpha_t[] = {DBL, DBL, DBL, INT, DBL, INT,
                                             INT, INT, INT, DBL, INT, DBL};

// stat_logit_MPL
static R_NativePrimitiveArgType stat_logit_t[] = {DBL, INT, DBL, INT, DBL,
                                                  INT, INT, INT, DBL};
// stat_probit_MPL
static R_NativePrimitiveArgType stat_probit_t[] = {
    DBL, INT, DBL, INT, DBL, INT, INT, INT, DBL, DBL, DBL};
// dyn_logit_MPL, dyn_probit_MPL
static R_NativePrimitiveArgType dyn_t[] = {DBL, INT, DBL, INT, DBL, DBL, INT,
                                           INT, INT, DBL, INT, DBL, DBL, DBL};
// dyn_logit_MPL_markov, dyn_probit_MPL_markov
static R_NativePrimitiveArgType markov_t[] = {DBL, INT, DBL, INT, DBL, DBL,
                                              INT, INT, INT, DBL, DBL, DBL};
// dyn_logit_MPL_simu, dyn_probit_MPL_simu
static R_NativePrimitiveArgType simu_t[] = {DBL, INT, DBL, INT, DBL, DBL, INT,
                                            INT, INT, INT, DBL, DBL, DBL};
// logit_PL, probit_PL
static R_NativePrimitiveArgType pl_t[] = {DBL, DBL, DBL, INT, DBL, INT, INT,
                                          INT, INT, DBL, INT, DBL, DBL, DBL};
// alpha_null_treg, trunc_reg_PL, trunc_reg_MPL
static R_NativePrimitiveArgType treg_t[] = {DBL, DBL, DBL, DBL, INT, DBL, INT,
                                            INT, INT, INT, DBL, INT, DBL};

// Each row gives name, address, argument count and type array. The DL_FUNC cast discards the
// signature, so the compiler cannot notice a wrong count or type order. The count must equal the
// length of the array: treg_t has 13 entries, four DBL, INT, DBL, four INT, DBL, INT, DBL,
// matching alpha_start, sigma, psi, X, p, y, N, T, n, Tmax, tol, maxit and the output. Arrays are
// shared between rows, so editing one changes the check for every routine that uses it. The NULL
// row ends the table.
static const R_CMethodDef c_methods[] = {
    {"dyn_logit_alpha", (DL_FUNC)&dyn_logit_alpha, 12, alpha_t},
    {"dyn_probit_alpha", (DL_FUNC)&dyn_probit_alpha, 12, alpha_t},
    {"stat_logit_MPL", (DL_FUNC)&stat_logit_MPL, 9, stat_logit_t},
    {"stat_probit_MPL", (DL_FUNC)&stat_probit_MPL, 11, stat_probit_t},
    {"dyn_logit_MPL", (DL_FUNC)&dyn_logit_MPL, 14, dyn_t},
    {"dyn_probit_MPL", (DL_FUNC)&dyn_probit_MPL, 14, dyn_t},
    {"dyn_logit_MPL_markov", (DL_FUNC)&dyn_logit_MPL_markov, 12, markov_t},
    {"dyn_probit_MPL_markov", (DL_FUNC)&dyn_probit_MPL_markov, 12, markov_t},
    {"dyn_logit_MPL_simu", (DL_FUNC)&dyn_logit_MPL_simu, 13, simu_t},
    {"dyn_probit_MPL_simu", (DL_FUNC)&dyn_probit_MPL_simu, 13, simu_t},
    {"logit_PL", (DL_FUNC)&logit_PL, 14, pl_t},
    {"probit_PL", (DL_FUNC)&probit_PL, 14, pl_t},
    {"alpha_null_treg", (DL_FUNC)&alpha_null_treg, 13, treg_t},
    {"trunc_reg_PL", (DL_FUNC)&trunc_reg_PL, 13, treg_t},
    {"trunc_reg_MPL", (DL_FUNC)&trunc_reg_MPL, 13, treg_t},
    {NULL, NULL, 0, NULL}};

// A .Call row carries a count but no types: R rejects a call with the wrong number of arguments,
// while the type and length of each SEXP are left to the routine. The count is the number of SEXP
// parameters in the prototype above, for example 8 for core_binary_eval. R reads rows until the
// NULL name, so new rows go before it.
static const R_CallMethodDef call_methods[] = {
    {"brevanto_eps", (DL_FUNC)&brevanto_eps, 1},
    {"core_binary_eval", (DL_FUNC)&core_binary_eval, 8},
    {"core_normal", (DL_FUNC)&core_normal, 1},
    {"core_binary_weights", (DL_FUNC)&core_binary_weights, 6},
    {"core_binary_rows", (DL_FUNC)&core_binary_rows, 5},
    {"core_binary_sims", (DL_FUNC)&core_binary_sims, 5},
    {"core_treg_eval", (DL_FUNC)&core_treg_eval, 5},
    {"core_ordered_eval", (DL_FUNC)&core_ordered_eval, 6},
    {"cml_cond", (DL_FUNC)&cml_cond, 8},
    {"cml_alpha", (DL_FUNC)&cml_alpha, 7},
    {"core_apes", (DL_FUNC)&core_apes, 7},
    {"core_apes_penalised", (DL_FUNC)&core_apes_penalised, 5},
    {"core_apes_posterior", (DL_FUNC)&core_apes_posterior, 8},
    {"core_boot_binary", (DL_FUNC)&core_boot_binary, 8},
    {"core_boot_constant", (DL_FUNC)&core_boot_constant, 7},
    {"core_boot_grid", (DL_FUNC)&core_boot_grid, 5},
    {"core_boot_draws", (DL_FUNC)&core_boot_draws, 3},
    {"core_grid_em", (DL_FUNC)&core_grid_em, 4},
    {"core_prep_rows", (DL_FUNC)&core_prep_rows, 7},
    {"core_prep_design", (DL_FUNC)&core_prep_design, 6},
    {"core_prep_within", (DL_FUNC)&core_prep_within, 4},
    {"core_prep_x", (DL_FUNC)&core_prep_x, 5},
    {"core_prep_cols", (DL_FUNC)&core_prep_cols, 6},
    {"core_prep_finite", (DL_FUNC)&core_prep_finite, 1},
    {"core_prep_binary", (DL_FUNC)&core_prep_binary, 2},
    {"core_prep_sorted", (DL_FUNC)&core_prep_sorted, 2},
    {NULL, NULL, 0}};

// R finds this function by its name, R_init_ followed by the library's name, and runs it once the
// library is loaded; renaming either one alone would leave the tables unregistered.
BV_EXPORT void R_init_brevanto(DllInfo *dll)
{
    // The two NULLs stand for the .Fortran and .External tables, which are empty here.
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    // Has to follow the registration, which itself resets dynamic lookup to its default of on.
    R_useDynamicSymbols(dll, FALSE);
    // With TRUE, a call by string such as .Call("core_normal", x) would be refused and only native
    // symbol objects accepted.
    R_forceSymbols(dll, FALSE);
    // panel_lag1 is in neither table, so .C and .Call cannot reach it by name. A client fetches
    // the pointer with R_GetCCallable after this package is loaded and must cast it to the right
    // signature itself.
    R_RegisterCCallable("brevanto", "panel_lag1", (DL_FUNC)&panel_lag1);
}
