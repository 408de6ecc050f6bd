// dyn_logit_MPL_markov, dyn_probit_MPL_markov: the exact modified profile
// log-likelihood of dyn_logit_MPL / dyn_probit_MPL over all 2^T_i response
// sequences of every unit, in O(T_i p) per unit and for any mix of T_i.
//
// Under the estimate (psi_hat, alpha_hat_i) the responses of a unit are a
// two-state Markov chain started from the lag y0_i, and both alpha-scores
// are sums of per-period terms that depend on (h_t-1, h_t) only:
//   U    = sum_t u_t(h_t-1, h_t),   at (psi, alpha_psi),
//   Uhat = sum_t v_t(h_t-1, h_t),   at (psi_hat, alpha_hat_i).
// A forward recursion carries, for each state c of h_t,
//   m(c) = P(h_t = c),              A(c) = E[U_<=t ; h_t = c],
//   B(c) = E[Uhat_<=t ; h_t = c],   C(c) = E[U_<=t Uhat_<=t ; h_t = c],
// and one transition l -> c with probability q, terms u and v, adds
//   m' += q m,  A' += q (A + u m),  B' += q (B + v m),
//   C' += q (C + v A + u B + u v m).
// S_i = C(0) + C(1) after the last period.  The first period has the one
// incoming lag y0_i (whatever its value), later ones the lags 0 and 1.
//
// The recursion carries marginal probabilities, which sum to 1 at every
// period, where the enumeration multiplies T_i of them into each weight;
// so nothing underflows at large T_i, and every stored quantity is an
// expectation of size O(t), not a sum of 2^t tiny terms.  The predictors,
// clamped probabilities and score terms are formed exactly as in the
// enumeration: eta = (alpha + covariate terms, left to right) + lag psi_p-1.
//
// Scratch: the response, design (with the lag column appended to the
// covariates, leading dimension T_i) and lag buffers, once per call.

#include "link.h"

#include <cmath>

// Clamped probability at eta, and the score terms of the responses 0 and 1
// into s.
template <class Link> static inline double score_terms(double eta, double *s)
{
    double d, P = Link::prob(eta, &d);
    s[0] = Link::term(0.0, P, d);
    s[1] = Link::term(1.0, P, d);
    return P;
}

// E[U Uhat] under the estimate for one unit; Z holds the covariates in its
// first p - 1 columns (leading dimension T).  T = 0 gives 0.
template <class Link>
static double score_product(double a, const double *psi, double ahat,
                            const double *psi_hat, int p, const double *Z,
                            int T, double y0)
{
    const double g = psi[p - 1], ghat = psi_hat[p - 1];
    double m[2] = {1.0, 0.0}, A[2] = {0.0, 0.0}, B[2] = {0.0, 0.0},
           C[2] = {0.0, 0.0};
    double lagv[2] = {y0, 1.0}; // lag value of incoming state l
    int nin = 1;                // period 0: the lag y0 only

    for (int t = 0; t < T; ++t) {
        double base = linear_predictor(a, psi, p - 1, Z, T, t);
        double base_hat = linear_predictor(ahat, psi_hat, p - 1, Z, T, t);
        double m2[2] = {0.0, 0.0}, A2[2] = {0.0, 0.0}, B2[2] = {0.0, 0.0},
               C2[2] = {0.0, 0.0};
        for (int l = 0; l < nin; ++l) {
            double u[2], v[2];
            score_terms<Link>(base + lagv[l] * g, u);
            double Phat = score_terms<Link>(base_hat + lagv[l] * ghat, v);
            double q[2] = {1.0 - Phat, Phat};
            for (int c = 0; c < 2; ++c) {
                m2[c] += q[c] * m[l];
                A2[c] += q[c] * (A[l] + u[c] * m[l]);
                B2[c] += q[c] * (B[l] + v[c] * m[l]);
                C2[c] += q[c] * (C[l] + v[c] * A[l] + u[c] * B[l] +
                                 (u[c] * v[c]) * m[l]);
            }
        }
        for (int c = 0; c < 2; ++c) {
            m[c] = m2[c];
            A[c] = A2[c];
            B[c] = B2[c];
            C[c] = C2[c];
        }
        lagv[0] = 0.0;
        nin = 2;
    }
    return C[0] + C[1];
}

template <class Link>
static void dyn_mpl_markov(const char *fn, const double *psi, int p,
                           const double *X, int N, const double *y,
                           const double *y0, const int *T, int n, int Tmax,
                           const double *psi_hat, const double *alpha_hat,
                           double *value)
{
    check_panel(fn, n, T, Tmax, N, p, 1);
    double *yi = (double *)R_alloc(Tmax, sizeof(double));
    double *Z = (double *)R_alloc(Tmax * p, sizeof(double));
    double *lag = (double *)R_alloc(Tmax, sizeof(double));
    // the solver's last evaluation, at the root: probabilities, densities
    double *P = (double *)R_alloc(Tmax, sizeof(double));
    double *d = (double *)R_alloc(Tmax, sizeof(double));
    *value = 0.0;

    for (int i = 0, o = 0; i < n; o += T[i], ++i) {
        const int Ti = T[i];
        // The slice's covariate columns, leading dimension Ti, are already
        // the first p - 1 columns of the dynamic design; the lag column
        // follows them in the same buffer.
        cut_slice(X, y, N, o, Ti, p - 1, Z, yi);
        dyn_lag(yi, y0[i], Ti, p, lag, Z);

        double J, a = solve_keep<Link>(psi, p, Z, Ti, yi, &J, P, d);
        double l = bernoulli_loglik_sum(P, yi, Ti);
        double S = score_product<Link>(a, psi, alpha_hat[i], psi_hat, p, Z, Ti,
                                       y0[i]);
        *value = Link::fold(*value, l, J, S);
    }
}

BV_EXPORT void dyn_logit_MPL_markov(double *psi, int *p, double *X, int *N,
                                    double *y, double *y0, int *T, int *n,
                                    int *Tmax, double *psi_hat,
                                    double *alpha_hat, double *value)
{
    dyn_mpl_markov<logit_link>("dyn_logit_MPL_markov", psi, *p, X, *N, y, y0,
                               T, *n, *Tmax, psi_hat, alpha_hat, value);
}

BV_EXPORT void dyn_probit_MPL_markov(double *psi, int *p, double *X, int *N,
                                     double *y, double *y0, int *T, int *n,
                                     int *Tmax, double *psi_hat,
                                     double *alpha_hat, double *value)
{
    dyn_mpl_markov<probit_link>("dyn_probit_MPL_markov", psi, *p, X, *N, y, y0,
                                T, *n, *Tmax, psi_hat, alpha_hat, value);
}
