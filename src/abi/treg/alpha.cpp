// alpha_null_treg: per-unit estimates alpha_i(psi) of the truncated
// regression at a given psi and sigma, each unit solved from its own
// alpha_start[i] with the caller's tol and maxit.
//
//   alpha_null_treg(alpha_start, sigma, psi, X, p, y, N, T, n, Tmax, tol,
//                   maxit, alpha_out)
//
// alpha_out[i] is the root in alpha of the unit's alpha-score.  A unit
// with T[i] = 0 has zero score and information, so its Newton step is
// 0 / 0 and its estimate NaN; n = 0 leaves alpha_out untouched.

#include "../abi.h"

BV_EXPORT void alpha_null_treg(double *alpha_start, double *sigma, double *psi,
                               double *X, int *p, double *y, int *N, int *T,
                               int *n, int *Tmax, double *tol, int *maxit,
                               double *alpha_out)
{
    const char *fn = "alpha_null_treg";
    check_panel(fn, *n, T, *Tmax, *N, *p, 0);
    check_maxit(fn, *maxit);
    double *yi = (double *)R_alloc(*Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(*Tmax * *p, sizeof(double));
    for (int i = 0, o = 0; i < *n; o += T[i], ++i) {
        cut_slice(X, y, *N, o, T[i], *p, Xi, yi);
        alpha_out[i] = solve_alpha_treg(alpha_start[i], *sigma, psi, *p, Xi,
                                        T[i], yi, *tol, *maxit);
    }
}
