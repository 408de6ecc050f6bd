// The published native interface of brevanto: the .C entry points, eps and
// panel_lag1 declared in inst/include/brevanto.h.  Their results are part
// of that contract and are kept bit for bit; change nothing here that
// moves a result.  No fit calls them: every fit goes through core/ (and
// cml/ for the conditional estimators), and nothing there includes abi/.
//
// Internal prototypes of the interface: the calling frame, the unit
// quantities of each model and their Newton solvers.  Nothing here is
// visible outside the shared object.
//
// Layout shared by every routine: n units stacked unit after unit into N
// rows; unit i owns rows o_i .. o_i + T_i - 1.  A unit slice copies those
// rows into contiguous column-major storage with leading dimension T_i, so
// the per-observation loops below touch one unit's data only.

#ifndef BREVANTO_ABI_H
#define BREVANTO_ABI_H

#include "../internal.h"

// ---- probability clamp -------------------------------------------------
// The probability clamp: a distribution-function value P is used as
// min(1 - eps, max(eps, P)), lower bound first.  eps is read at every use,
// so a value stored by the host applies to the next clamp.  NaN fails both
// comparisons and passes through.
extern "C" double eps;

static inline double clamp_prob(double P)
{
    double m = (eps > P) ? eps : P;
    return ((1.0 - eps) < m) ? 1.0 - eps : m;
}

// ---- linear predictor ----------------------------------------------------
// eta_t = alpha + X[t,0] psi_0 + ... + X[t,k-1] psi_(k-1), added left to
// right onto alpha; X has leading dimension T.
static inline double linear_predictor(double alpha, const double *psi, int k,
                                      const double *X, int T, int t)
{
    double eta = alpha;
    for (int j = 0; j < k; ++j)
        eta += X[t + (std::ptrdiff_t)j * T] * psi[j];
    return eta;
}

// ---- per-observation link quantities -----------------------------------
// Clamped success probabilities and the per-observation alpha-score terms,
// shared by the unit functions and the likelihood entry points.
static inline double logit_prob(double eta)
{
    return clamp_prob(Rf_plogis(eta, 0.0, 1.0, 1, 0));
}

static inline double probit_prob(double eta)
{
    return clamp_prob(Rf_pnorm5(eta, 0.0, 1.0, 1, 0));
}

// probit score term for response h, clamped probability P and density d
static inline double probit_term(double h, double P, double d)
{
    return ((h - P) * d) / ((1.0 - P) * P);
}

// u_t = d s_t / d eta_t of the probit score term s_t, for predictor eta,
// clamped P, density d and residual r = y - P, taken with dPhi = d and
// dphi = -eta d; minus the sum of u_t is the observed alpha-information:
//   u_t = [ (P - P^2)(-d (eta r + d)) - (r d)((1 - 2P) d) ]
//         / ((1 - P) P P (1 - P)),
// evaluated with exactly this grouping.
static inline double probit_info_term(double eta, double P, double d, double r)
{
    double num =
        (P - P * P) * (-d * (eta * r + d)) - (r * d) * ((1.0 - (P + P)) * d);
    return num / ((1.0 - P) * P * P * (1.0 - P));
}

// Bernoulli log-likelihood term of response y at clamped probability P.
static inline double bernoulli_loglik(double P, double y)
{
    return std::log(P) * y + std::log(1.0 - P) * (1.0 - y);
}

// Binary log-likelihood of T responses from their clamped probabilities,
// summed in the order of t: logit_loglik or probit_loglik where P holds the
// link's probabilities at the unit's predictors.
static inline double bernoulli_loglik_sum(const double *P, const double *y,
                                          int T)
{
    double l = 0.0;
    for (int t = 0; t < T; ++t)
        l += bernoulli_loglik(P[t], y[t]);
    return l;
}

// ---- unit slices (kernel/slice.cpp) --------------------------------------
// Copy rows o .. o + T - 1 of y and of the first k columns of X (leading
// dimension N) into yi and Xi (leading dimension T).
void cut_slice(const double *X, const double *y, int N, int o, int T, int k,
               double *Xi, double *yi);
// Dynamic design Z (T x p, leading dimension T) of a unit: dyn_covariates
// copies the p - 1 covariate columns of the slice, dyn_lag writes the lag
// column (y0, h_0, .., h_(T-2)) through the buffer `lag` of T doubles.
void dyn_covariates(const double *Xi, int T, int p, double *Z);
void dyn_lag(const double *h, double y0, int T, int p, double *lag, double *Z);

// ---- argument refusal (kernel/check.cpp) -------------------------------
// The .C entry points see bare pointers.  These checks refuse the scalar
// combinations that would index outside the caller's arrays or the unit
// buffers; each raises an R error naming the routine, the argument and the
// value.  They run before anything is written or allocated.
void check_panel(const char *fn, int n, const int *T, int Tmax, int N, int p,
                 int pmin);
void check_maxit(const char *fn, int maxit);

// ---- logit link (binary/logit.cpp) ---------------------------------------
double logit_loglik(double alpha, const double *psi, int k, const double *X,
                    int T, const double *y);
// score and information from one pass over the unit (keep: see logit.cpp)
double logit_score_info(double alpha, const double *psi, int k,
                        const double *X, int T, const double *y, double *info,
                        double *keep);
double solve_alpha_logit(double start, const double *psi, int k,
                         const double *X, int T, const double *y, double tol,
                         int maxit);
// The same solve, leaving what its last evaluation, at the root, computed:
// the information in *info and the clamped probabilities in P[0 .. T-1]
// (and for the probit link the densities in d[0 .. T-1]).
double solve_alpha_logit_keep(double start, const double *psi, int k,
                              const double *X, int T, const double *y,
                              double tol, int maxit, double *info, double *P);

// ---- probit link (binary/probit.cpp) -------------------------------------
double probit_loglik(double alpha, const double *psi, int k, const double *X,
                     int T, const double *y);
double probit_score_info(double alpha, const double *psi, int k,
                         const double *X, int T, const double *y, double *info,
                         double *keepP, double *keepd);
double solve_alpha_probit(double start, const double *psi, int k,
                          const double *X, int T, const double *y, double tol,
                          int maxit);
double solve_alpha_probit_keep(double start, const double *psi, int k,
                               const double *X, int T, const double *y,
                               double tol, int maxit, double *info, double *P,
                               double *d);

// ---- truncated regression (treg/treg.cpp) --------------------------------
double treg_loglik(double alpha, double sigma, const double *psi, int k,
                   const double *X, int T, const double *y);
double treg_score_info(double alpha, double sigma, const double *psi, int k,
                       const double *X, int T, const double *y, double *info);
double solve_alpha_treg(double start, double sigma, const double *psi, int k,
                        const double *X, int T, const double *y, double tol,
                        int maxit);

#endif
