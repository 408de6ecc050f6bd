// The stacked panel of core_panel() as the native evaluators read it.
//
//   core_data core_read_panel(SEXP cp)
//
// cp is the list core_panel() returns: X (N x p, column-major), y, T and
// start (each unit's first row, 0-based), and, each NULL when absent,
// offset, restart and weights.  The R side checks the panel once;
// core_read_panel repeats only what memory safety needs (types, lengths,
// every unit inside the rows) and raises an R error otherwise, before any
// work is done.

#ifndef BREVANTO_CORE_PANEL_H
#define BREVANTO_CORE_PANEL_H

#include "../internal.h"

#include <cstring>

struct core_data {
    const double *X, *y, *off, *w;
    const int *restart, *T, *start;
    int N, p, n, Tmax;
};

static inline SEXP core_elt(SEXP list, const char *name)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP)
        return R_NilValue;
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
        if (!std::strcmp(CHAR(STRING_ELT(names, k)), name))
            return VECTOR_ELT(list, k);
    return R_NilValue;
}

// The panel as core_panel() left it; its checks are repeated only as far
// as memory safety needs.
static inline core_data core_read_panel(SEXP cp)
{
    if (TYPEOF(cp) != VECSXP)
        Rf_error("core: 'cp' must be a core_panel");
    SEXP X = core_elt(cp, "X"), y = core_elt(cp, "y"), T = core_elt(cp, "T"),
         st = core_elt(cp, "start"), off = core_elt(cp, "offset"),
         rs = core_elt(cp, "restart"), w = core_elt(cp, "weights");
    if (TYPEOF(X) != REALSXP || TYPEOF(y) != REALSXP || TYPEOF(T) != INTSXP ||
        TYPEOF(st) != INTSXP || XLENGTH(st) != XLENGTH(T))
        Rf_error("core: 'cp' must be a core_panel");
    core_data d;
    d.N = (int)XLENGTH(y);
    d.n = (int)XLENGTH(T);
    d.p = d.N > 0 ? (int)(XLENGTH(X) / d.N) : 0;
    if ((R_xlen_t)d.p * d.N != XLENGTH(X))
        Rf_error("core: 'cp' must be a core_panel");
    d.X = REAL(X);
    d.y = REAL(y);
    d.T = INTEGER(T);
    d.start = INTEGER(st);
    d.Tmax = 0;
    for (int i = 0; i < d.n; ++i) {
        if (d.T[i] < 1 || d.start[i] < 0 || d.start[i] > d.N - d.T[i])
            Rf_error("core: 'cp' must be a core_panel");
        if (d.T[i] > d.Tmax)
            d.Tmax = d.T[i];
    }
    d.off =
        (TYPEOF(off) == REALSXP && XLENGTH(off) == d.N) ? REAL(off) : nullptr;
    d.w = (TYPEOF(w) == REALSXP && XLENGTH(w) == d.N) ? REAL(w) : nullptr;
    d.restart =
        (TYPEOF(rs) == INTSXP && XLENGTH(rs) == d.N) ? INTEGER(rs) : nullptr;
    return d;
}

#endif
