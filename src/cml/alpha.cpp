// Unit effects of the static logit at given coefficients, and the fitted
// probabilities with their derivatives: the first step of the
// pseudo-conditional estimator of the dynamic logit.
//
// alpha_i solves sum_t (y_t - q_t) = 0 with q_t = plogis(alpha_i + x_t'beta)
// (finite for 0 < s_i < T_i).  The score is decreasing in alpha and changes
// sign on [logit(s/T) - max eta, logit(s/T) - min eta], so Newton steps are
// kept inside a shrinking bracket and replaced by bisection where they
// leave it.  Along the solution, by the implicit function theorem,
//     d q_t / d beta = q_t (1 - q_t) (x_t - sum_u v_u x_u / sum_u v_u),
// v_u = q_u (1 - q_u).  Each unit writes only its own rows, so threads
// change nothing in the result.

#include "../internal.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// score sum_t (y_t - q_t) and information sum_t q_t (1 - q_t) at alpha
inline double alpha_score(double alpha, const double *eta, const double *y,
                          int T, double *info)
{
    double f = 0.0, v = 0.0;
    for (int t = 0; t < T; ++t) {
        double q = Rf_plogis(alpha + eta[t], 0.0, 1.0, 1, 0);
        f += y[t] - q;
        v += q * (1.0 - q);
    }
    *info = v;
    return f;
}

double solve_unit(const double *eta, const double *y, int T, double tol,
                  int maxit)
{
    double s = 0.0, emin = eta[0], emax = eta[0];
    for (int t = 0; t < T; ++t) {
        s += y[t];
        if (eta[t] < emin)
            emin = eta[t];
        if (eta[t] > emax)
            emax = eta[t];
    }
    double base = std::log(s / (T - s));
    double lo = base - emax, hi = base - emin;
    double a = base - 0.5 * (emin + emax), v;
    for (int it = 0; it < maxit; ++it) {
        double f = alpha_score(a, eta, y, T, &v);
        if (std::fabs(f) < tol)
            break;
        if (f > 0.0)
            lo = a;
        else
            hi = a;
        double next = a + f / v;
        if (!(next > lo && next < hi))
            next = 0.5 * (lo + hi);
        if (std::fabs(next - a) <= tol * (1.0 + std::fabs(a))) {
            a = next;
            break;
        }
        a = next;
    }
    return a;
}

} // namespace

// .Call entry: X (N x k), y (N), T (n), coef (k), tol, maxit, nthreads.
// Returns list(alpha (n), q (N), dq (N x k)).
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
        for (int t = 0; t < T[i]; ++t)
            si += y[rows + t];
        if (!(si > 0.0 && si < T[i]))
            Rf_error("cml_alpha: unit %d has a constant response", i + 1);
        off[i] = rows;
        rows += T[i];
        if (T[i] > Tmax)
            Tmax = T[i];
    }
    if (rows != N)
        Rf_error("cml_alpha: 'T' sums to %lld rows, 'X' has %d", (long long)rows, N);
#ifdef _OPENMP
    if (nthreads > omp_get_num_procs())
        nthreads = omp_get_num_procs();
#else
    nthreads = 1;
#endif
    double *work = (double *)R_alloc((size_t)(Tmax + k) * nthreads, sizeof(double));

    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP al = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, al);
    SEXP qv = Rf_allocVector(REALSXP, N);
    SET_VECTOR_ELT(out, 1, qv);
    SEXP dq = Rf_allocMatrix(REALSXP, N, k);
    SET_VECTOR_ELT(out, 2, dq);
    double *pa = REAL(al), *pq = REAL(qv), *pd = REAL(dq);

#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static)
#endif
    for (int i = 0; i < n; ++i) {
        int tid = 0;
#ifdef _OPENMP
        tid = omp_get_thread_num();
#endif
        double *eta = work + (std::ptrdiff_t)tid * (Tmax + k);
        double *xbar = eta + Tmax;
        const std::ptrdiff_t o = off[i];
        const int Ti = T[i];
        for (int t = 0; t < Ti; ++t) {
            double e = 0.0;
            for (int j = 0; j < k; ++j)
                e += X[o + t + (std::ptrdiff_t)j * N] * coef[j];
            eta[t] = e;
        }
        double a = solve_unit(eta, y + o, Ti, tol, maxit);
        pa[i] = a;
        double vs = 0.0;
        for (int j = 0; j < k; ++j)
            xbar[j] = 0.0;
        for (int t = 0; t < Ti; ++t) {
            double q = Rf_plogis(a + eta[t], 0.0, 1.0, 1, 0);
            pq[o + t] = q;
            double v = q * (1.0 - q);
            vs += v;
            for (int j = 0; j < k; ++j)
                xbar[j] += v * X[o + t + (std::ptrdiff_t)j * N];
        }
        for (int j = 0; j < k; ++j)
            xbar[j] /= vs;
        for (int t = 0; t < Ti; ++t) {
            double q = pq[o + t];
            double v = q * (1.0 - q);
            for (int j = 0; j < k; ++j)
                pd[o + t + (std::ptrdiff_t)j * N] =
                    v * (X[o + t + (std::ptrdiff_t)j * N] - xbar[j]);
        }
    }

    SEXP nms = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(nms, 0, Rf_mkChar("alpha"));
    SET_STRING_ELT(nms, 1, Rf_mkChar("q"));
    SET_STRING_ELT(nms, 2, Rf_mkChar("dq"));
    Rf_setAttrib(out, R_NamesSymbol, nms);
    UNPROTECT(2);
    return out;
}
