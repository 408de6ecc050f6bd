// The named lists the .Call entry points return.

#ifndef BREVANTO_CORE_RLIST_H
#define BREVANTO_CORE_RLIST_H

#include "../internal.h"

// Names the n elements of `list`.
static inline void list_names(SEXP list, const char *const *names, int n)
{
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k)
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, nm);
    UNPROTECT(1);
}

// A list of the n values `elts`, named `names`; the values must be
// protected by the caller until the list holds them.
static inline SEXP named_list(int n, const char *const *names, const SEXP *elts)
{
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    for (int k = 0; k < n; ++k)
        SET_VECTOR_ELT(out, k, elts[k]);
    list_names(out, names, n);
    UNPROTECT(1);
    return out;
}

#endif
