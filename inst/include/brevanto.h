/* brevanto: fixed-effects panel likelihoods.  Public native interface.
 *
 * Entry points are called from R through .C: every argument is a pointer
 * to the first element of an R vector (double or 32-bit integer), scalars
 * are vectors of length one, results are written through the pointers.
 * The panel is stacked: n units, unit i observed T[i] times, N rows in all;
 * X is column-major with leading dimension N.
 *
 * Other packages' compiled code may call panel_lag1 through the pointer
 * that R_GetCCallable("brevanto", "panel_lag1") returns (add brevanto to
 * LinkingTo and Imports); brevanto_panel_lag1() below fetches it once.
 */
#ifndef BREVANTO_H
#define BREVANTO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Lower clamp bound for probabilities: every probability P is used as
 * min(1 - eps, max(eps, P)).  Starts at 2.22e-15; may be changed by the host.
 */
extern double eps;

/* lagged[0] = initial, lagged[t] = series[t - 1] for 0 < t < length.
 * Writes nothing when length <= 0.  series and lagged must not overlap. */
void panel_lag1(const double *series, double initial, int length,
                double *lagged);
typedef void (*brevanto_panel_lag1_t)(const double *, double, int, double *);

/* Per-unit incidental-parameter estimates alpha_i(psi), logit and probit. */
void dyn_logit_alpha(double *alpha_start, double *psi, double *X, int *p,
                     double *y, int *N, int *T, int *n, int *Tmax, double *tol,
                     int *maxit, double *alpha_out);
void dyn_probit_alpha(double *alpha_start, double *psi, double *X, int *p,
                      double *y, int *N, int *T, int *n, int *Tmax,
                      double *tol, int *maxit, double *alpha_out);

/* Modified profile log-likelihood of static binary panels (value is set). */
void stat_logit_MPL(double *psi, int *p, double *X, int *N, double *y, int *T,
                    int *n, int *Tmax, double *value);
void stat_probit_MPL(double *psi, int *p, double *X, int *N, double *y, int *T,
                     int *n, int *Tmax, double *psi_hat, double *alpha_hat,
                     double *value);

/* Dynamic binary panels: the lagged response is the last of the p design
 * columns; X holds the other p - 1, y0 the response before each unit's
 * first.  Exact over candidate sequences seqs (nseq blocks per unit). */
void dyn_logit_MPL(double *psi, int *p, double *X, int *N, double *y,
                   double *y0, int *T, int *n, int *Tmax, double *seqs,
                   int *nseq, double *psi_hat, double *alpha_hat,
                   double *value);
void dyn_probit_MPL(double *psi, int *p, double *X, int *N, double *y,
                    double *y0, int *T, int *n, int *Tmax, double *seqs,
                    int *nseq, double *psi_hat, double *alpha_hat,
                    double *value);

/* The same, exact in linear time by a forward recursion over the chain. */
void dyn_logit_MPL_markov(double *psi, int *p, double *X, int *N, double *y,
                          double *y0, int *T, int *n, int *Tmax,
                          double *psi_hat, double *alpha_hat, double *value);
void dyn_probit_MPL_markov(double *psi, int *p, double *X, int *N, double *y,
                           double *y0, int *T, int *n, int *Tmax,
                           double *psi_hat, double *alpha_hat, double *value);

/* The same, the expected score product simulated with R's generator. */
void dyn_logit_MPL_simu(double *psi, int *p, double *X, int *N, double *y,
                        double *y0, int *T, int *n, int *Tmax, int *nsim,
                        double *psi_hat, double *alpha_hat, double *value);
void dyn_probit_MPL_simu(double *psi, int *p, double *X, int *N, double *y,
                         double *y0, int *T, int *n, int *Tmax, int *nsim,
                         double *psi_hat, double *alpha_hat, double *value);

/* Profile log-likelihood of a binary panel and its gradient in psi
 * (value and gradient are set); alpha_out receives alpha_i(psi). */
void logit_PL(double *alpha_start, double *psi, double *X, int *p, double *y,
              int *N, int *T, int *n, int *Tmax, double *tol, int *maxit,
              double *alpha_out, double *value, double *gradient);
void probit_PL(double *alpha_start, double *psi, double *X, int *p, double *y,
               int *N, int *T, int *n, int *Tmax, double *tol, int *maxit,
               double *alpha_out, double *value, double *gradient);

/* Normal regression truncated from below at zero, scale sigma.
 * trunc_reg_PL and trunc_reg_MPL subtract each unit's profile (modified
 * profile) log-likelihood from the caller's value. */
void alpha_null_treg(double *alpha_start, double *sigma, double *psi,
                     double *X, int *p, double *y, int *N, int *T, int *n,
                     int *Tmax, double *tol, int *maxit, double *alpha_out);
void trunc_reg_PL(double *alpha_start, double *sigma, double *psi, double *X,
                  int *p, double *y, int *N, int *T, int *n, int *Tmax,
                  double *tol, int *maxit, double *value);
void trunc_reg_MPL(double *alpha_start, double *sigma, double *psi, double *X,
                   int *p, double *y, int *N, int *T, int *n, int *Tmax,
                   double *tol, int *maxit, double *value);

#ifdef __cplusplus
}
#endif

#ifndef BREVANTO_NO_CALLABLE
#include <R_ext/Rdynload.h>

/* Call panel_lag1 from another package, through R's registry of callables. */
static inline void brevanto_panel_lag1(const double *series, double initial,
                                       int length, double *lagged)
{
    static brevanto_panel_lag1_t fun = 0;
    if (!fun)
        fun = (brevanto_panel_lag1_t)R_GetCCallable("brevanto", "panel_lag1");
    fun(series, initial, length, lagged);
}
#endif

#endif
