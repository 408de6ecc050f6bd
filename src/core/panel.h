// The stacked panel of core_panel() as the native evaluators read it.
//
//   core_data core_read_panel(SEXP cp)
//
// cp is the list core_panel() returns: X (N x p, column-major), y, T and
// start (each unit's first row, 0-based), and, each NULL when absent,
// offset, restart and weights.  A panel made with core_panel(rows = TRUE)
// holds Xrows (p x N: row r of X is column r, so each unit's rows lie
// together) in place of X; only readers that pass rows = true take it,
// and they find it in Xr (X is then null).  The R side checks the panel
// once; core_read_panel repeats only what memory safety needs (types,
// lengths, every unit inside the rows) and raises an R error otherwise,
// before any work is done.

#ifndef BREVANTO_CORE_PANEL_H
#define BREVANTO_CORE_PANEL_H

#include "../internal.h"

#include <cmath>
#include <cstddef>
#include <cstring>

struct core_data {
    const double *X, *Xr, *y, *off, *w;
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
static inline core_data core_read_panel(SEXP cp, bool rows = false)
{
    if (TYPEOF(cp) != VECSXP)
        Rf_error("core: 'cp' must be a core_panel");
    SEXP X = core_elt(cp, "X"), y = core_elt(cp, "y"), T = core_elt(cp, "T"),
         st = core_elt(cp, "start"), off = core_elt(cp, "offset"),
         rs = core_elt(cp, "restart"), w = core_elt(cp, "weights");
    SEXP Xr = rows && Rf_isNull(X) ? core_elt(cp, "Xrows") : R_NilValue;
    const bool byrow = TYPEOF(Xr) == REALSXP && Rf_isMatrix(Xr);
    if ((!byrow && TYPEOF(X) != REALSXP) || TYPEOF(y) != REALSXP ||
        TYPEOF(T) != INTSXP || TYPEOF(st) != INTSXP ||
        XLENGTH(st) != XLENGTH(T))
        Rf_error("core: 'cp' must be a core_panel");
    core_data d;
    d.N = (int)XLENGTH(y);
    d.n = (int)XLENGTH(T);
    if (byrow)
        d.p = Rf_nrows(Xr);
    else
        d.p = d.N > 0 ? (int)(XLENGTH(X) / d.N) : 0;
    if ((R_xlen_t)d.p * d.N != XLENGTH(byrow ? Xr : X))
        Rf_error("core: 'cp' must be a core_panel");
    d.X = byrow ? nullptr : REAL(X);
    d.Xr = byrow ? REAL(Xr) : nullptr;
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

// The Hessian of a modified criterion, whose exact second derivatives are
// not worth their cost: central differences of its exact gradient.  On
// entry H (q x q) holds the exact Hessian of the profile log-likelihood,
// whose curvature scales the step of each coordinate so that every step
// moves the criterion alike (1e-4 of a standard error); a flat direction
// takes 1e-4 (1 + |theta_k|).  grad(t, acc) writes the value and the
// gradient at t into acc[0 .. q].  The result is symmetrised.
template <class Grad>
static void mpl_hessian(int q, const double *theta, double *H, Grad grad)
{
    double *t = (double *)R_alloc(q, sizeof(double));
    double *gp = (double *)R_alloc(1 + q, sizeof(double));
    double *gm = (double *)R_alloc(1 + q, sizeof(double));
    double *D = (double *)R_alloc((std::size_t)q * q, sizeof(double));
    for (int k = 0; k < q; ++k) {
        double hk = 1e-4 / std::sqrt(std::fabs(H[k + k * q]));
        if (!(hk < 1e-2 * (1.0 + std::fabs(theta[k]))))
            hk = 1e-4 * (1.0 + std::fabs(theta[k]));
        for (int k2 = 0; k2 < q; ++k2)
            t[k2] = theta[k2];
        t[k] = theta[k] + hk;
        grad(t, gp);
        t[k] = theta[k] - hk;
        grad(t, gm);
        for (int k2 = 0; k2 < q; ++k2)
            D[k2 + k * q] = (gp[1 + k2] - gm[1 + k2]) / (2.0 * hk);
    }
    for (int k = 0; k < q; ++k)
        for (int k2 = 0; k2 < q; ++k2)
            H[k + k2 * q] = 0.5 * (D[k + k2 * q] + D[k2 + k * q]);
}

// The evaluators' outputs, allocated and protected in this order (six
// protections, released by the caller with the rest): the effects and the
// status per unit, the gradient (deriv >= 1) and the Hessian (deriv >= 2)
// in q parameters, the scores (n x q, with the gradient pass only) and
// d alpha / d theta where asked for (n x q, or q x n by unit where
// da_by_unit is set, so that each unit's derivatives lie together), else
// empty vectors.  d alpha
// / d theta goes into `spare` where that is given (core_spare()): a
// search's evaluations then reuse two such matrices in turn rather than
// leave one behind per evaluation for the garbage collector.
struct core_outputs {
    SEXP alpha, status, grad, hess, sc, da;
};

// The spare matrix of the warm state, list(theta, alpha, dalpha, spare):
// `spare`, a double n x q matrix that is not its dalpha, which the caller
// hands over to be overwritten; else R_NilValue.
static inline SEXP core_spare(SEXP warm, int n, int q)
{
    if (TYPEOF(warm) != VECSXP)
        return R_NilValue;
    SEXP sp = core_elt(warm, "spare");
    if (TYPEOF(sp) != REALSXP || XLENGTH(sp) != (R_xlen_t)n * q ||
        sp == core_elt(warm, "dalpha"))
        return R_NilValue;
    return sp;
}

static inline core_outputs core_alloc(int n, int q, int deriv, bool scores,
                                      bool dalpha, SEXP spare = R_NilValue,
                                      bool da_by_unit = false)
{
    core_outputs r;
    r.alpha = PROTECT(Rf_allocVector(REALSXP, n));
    r.status = PROTECT(Rf_allocVector(INTSXP, n));
    r.grad = PROTECT(Rf_allocVector(REALSXP, deriv >= 1 ? q : 0));
    r.hess = PROTECT(deriv >= 2 ? Rf_allocMatrix(REALSXP, q, q)
                                : Rf_allocVector(REALSXP, 0));
    r.sc = PROTECT(scores && deriv >= 1 ? Rf_allocMatrix(REALSXP, n, q)
                                        : Rf_allocVector(REALSXP, 0));
    r.da = PROTECT(!dalpha              ? Rf_allocVector(REALSXP, 0)
                   : !Rf_isNull(spare) ? spare
                   : da_by_unit        ? Rf_allocMatrix(REALSXP, q, n)
                                       : Rf_allocMatrix(REALSXP, n, q));
    return r;
}

// The evaluators' result, list(value, gradient, hessian, scores, alpha,
// dalpha, status, passes), from the caller's protected pieces; passes is
// the number of evaluations of the units' scores by their solves, summed
// over the units.  Returned unprotected, for the caller to return at once.
static inline SEXP core_result(double value, SEXP grad, SEXP hess, SEXP sc,
                               SEXP alpha, SEXP da, SEXP status, double passes)
{
    const char *names[] = {"value", "gradient", "hessian", "scores",
                           "alpha", "dalpha",   "status",  "passes"};
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 8));
    SET_VECTOR_ELT(res, 0, Rf_ScalarReal(value));
    SET_VECTOR_ELT(res, 1, grad);
    SET_VECTOR_ELT(res, 2, hess);
    SET_VECTOR_ELT(res, 3, sc);
    SET_VECTOR_ELT(res, 4, alpha);
    SET_VECTOR_ELT(res, 5, da);
    SET_VECTOR_ELT(res, 6, status);
    SET_VECTOR_ELT(res, 7, Rf_ScalarReal(passes));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 8));
    for (int k = 0; k < 8; ++k)
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(2);
    return res;
}

#endif
