// Unit effects of the static logit at given coefficients, and the fitted
// probabilities with their derivatives: the first step of the
// pseudo-conditional estimator of the dynamic logit.
//
// alpha_i solves sum_t (y_t - q_t) = 0 with q_t = plogis(alpha_i + x_t'beta)
// (finite for 0 < s_i < T_i), by the core's bracketed Newton solver
// (core/solve.h) on the core's logit terms (core/binary.h), started from
// logit(s/T) minus the mean predictor.  Along the solution, by the
// implicit function theorem,
//     d q_t / d beta = q_t (1 - q_t) (x_t - sum_u v_u x_u / sum_u v_u),
// v_u = q_u (1 - q_u).  Units run in the core's blocks (core/frame.h), with
// interrupt checks between groups of them; each unit writes only its own
// rows, so threads change nothing in the result.

#include "../internal.h"
#include "../core/binary.h"
#include "../core/frame.h"
#include "../core/rlist.h"
#include "../core/solve.h"

// .Call entry: X (N x k), y (N), T (n), coef (k), tol, maxit, nthreads.
// Returns list(alpha (n), q (N), dq (N x k), status (n)), status that of
// solve_unit: 0 converged, 1 iteration limit.
extern "C" SEXP cml_alpha(SEXP X_, SEXP y_, SEXP T_, SEXP coef_, SEXP tol_,
                          SEXP maxit_, SEXP nthreads_)
{
    if (!Rf_isReal(X_) || !Rf_isMatrix(X_) || !Rf_isReal(y_) ||
        !Rf_isInteger(T_) || !Rf_isReal(coef_))
        Rf_error("cml_alpha: 'X', 'y', 'coef' must be double, 'T' integer");
    const int N = Rf_nrows(X_), k = Rf_ncols(X_), n = LENGTH(T_);
    if (LENGTH(y_) != N || LENGTH(coef_) != k)
        Rf_error("cml_alpha: 'y' or 'coef' does not match 'X'");
    const double tol = Rf_asReal(tol_);
    const int maxit = Rf_asInteger(maxit_);
    int nthreads = Rf_asInteger(nthreads_);
    if (!(tol > 0.0) || maxit < 1 || maxit == NA_INTEGER)
        Rf_error("cml_alpha: 'tol' must be > 0 and 'maxit' >= 1");
    if (nthreads == NA_INTEGER || nthreads < 1)
        Rf_error("cml_alpha: 'nthreads' must be >= 1");
    const int *T = INTEGER(T_);
    const double *X = REAL(X_), *y = REAL(y_), *coef = REAL(coef_);
    std::ptrdiff_t *off = (std::ptrdiff_t *)R_alloc(n > 0 ? n : 1, sizeof(std::ptrdiff_t));
    std::ptrdiff_t rows = 0;
    int Tmax = 1;
    for (int i = 0; i < n; ++i) {
        if (T[i] < 1 || T[i] == NA_INTEGER || rows + T[i] > N)
            Rf_error("cml_alpha: 'T' must be >= 1 and sum to the rows of 'X'");
        double si = 0.0;
        for (int t = 0; t < T[i]; ++t) {
            double v = y[rows + t];
            if (!(v == 0.0 || v == 1.0))
                Rf_error("cml_alpha: 'y' must be 0 or 1");
            si += v;
        }
        if (!(si > 0.0 && si < T[i]))
            Rf_error("cml_alpha: unit %d has a constant response", i + 1);
        off[i] = rows;
        rows += T[i];
        if (T[i] > Tmax)
            Tmax = T[i];
    }
    if (rows != N)
        Rf_error("cml_alpha: 'T' sums to %lld rows, 'X' has %d", (long long)rows, N);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP al = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, al);
    SEXP qv = Rf_allocVector(REALSXP, N);
    SET_VECTOR_ELT(out, 1, qv);
    SEXP dq = Rf_allocMatrix(REALSXP, N, k);
    SET_VECTOR_ELT(out, 2, dq);
    SEXP st = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 3, st);
    double *pa = REAL(al), *pq = REAL(qv), *pd = REAL(dq);
    int *ps = INTEGER(st);

    // scratch of a unit: predictors, P and Q = 1 - P at the root, x-bar
    const std::size_t scratch = 3 * (std::size_t)Tmax + k;
    double none = 0.0;
    core_blocks(n, nthreads, 0, &none, scratch, [&](int i, double *, double *sc) {
        double *eta = sc, *P = sc + Tmax, *Q = P + Tmax, *xbar = Q + Tmax;
        const std::ptrdiff_t o = off[i];
        const int Ti = T[i];
        const double *yi = y + o;
        double s = 0.0, esum = 0.0;
        for (int t = 0; t < Ti; ++t) {
            double e = 0.0;
            for (int j = 0; j < k; ++j)
                e += X[o + t + (std::ptrdiff_t)j * N] * coef[j];
            eta[t] = e;
            s += yi[t];
            esum += e;
        }
        double a;
        ps[i] = solve_unit(
            core_logit::quantile(s / Ti) - esum / Ti, tol, maxit,
            [&](double al, double *info) {
                double f = 0.0, v = 0.0, sc_t, j_t;
                for (int t = 0; t < Ti; ++t) {
                    core_logit::obs(al + eta[t], yi[t], &sc_t, &j_t, &P[t],
                                    &Q[t]);
                    f += sc_t;
                    v += j_t;
                }
                *info = v;
                return f;
            },
            &a);
        // the last evaluation was at a: P and Q hold its probabilities
        pa[i] = a;
        double vs = 0.0;
        for (int j = 0; j < k; ++j)
            xbar[j] = 0.0;
        for (int t = 0; t < Ti; ++t) {
            pq[o + t] = P[t];
            double v = P[t] * Q[t];
            vs += v;
            for (int j = 0; j < k; ++j)
                xbar[j] += v * X[o + t + (std::ptrdiff_t)j * N];
        }
        for (int j = 0; j < k; ++j)
            xbar[j] /= vs;
        for (int t = 0; t < Ti; ++t) {
            double v = P[t] * Q[t];
            for (int j = 0; j < k; ++j)
                pd[o + t + (std::ptrdiff_t)j * N] =
                    v * (X[o + t + (std::ptrdiff_t)j * N] - xbar[j]);
        }
    });

    const char *names[] = {"alpha", "q", "dq", "status"};
    list_names(out, names, 4);
    UNPROTECT(1);
    return out;
}
