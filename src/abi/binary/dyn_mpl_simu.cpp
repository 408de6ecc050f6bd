// dyn_logit_MPL_simu, dyn_probit_MPL_simu: modified profile log-likelihood
// of a first-order dynamic binary panel, the expected score product
// estimated by Monte Carlo from R's random-number generator.
//
// Unit i contributes c_i = l_i + 0.5 log j_i - log Ihat_i, where alpha_psi
// is the root of the alpha-score at psi on the observed design (lag column
// y0_i, y_i,0, .., y_i,T-2), l_i and j_i the log-likelihood and
// alpha-information there, and
//   Ihat_i = sum_r (S_r Shat_r) / nsim
// over nsim sequences drawn from the chain under the estimate (psi_hat,
// alpha_hat_i) started at y0_i; S_r and Shat_r are the alpha-scores of
// replicate r at (psi, alpha_psi) and at the estimate.  A Monte Carlo
// average of products need not be positive, so log Ihat_i is subtracted
// only when Ihat_i > 0; otherwise (NaN included, and always for nsim < 1)
// the unit contributes l_i + 0.5 log j_i.
//
// Random numbers.  Each unit fetches the generator state once, after its
// arrays are taken, and stores it once, after its log term; nothing else
// touches the generator in between, so the stream runs on from unit to
// unit in the order unit, replicate, observation, one Rf_rbinom(1, Phat)
// per simulated observation.  Phat depends on the estimate, X, y0 and the
// earlier draws of the replicate only: calls that differ in psi or y draw
// the same sequences from one seed.  With n < 1 the generator is never
// fetched.
//
// Cost.  The lag-free parts of both predictors, a_t at (psi, alpha_psi) and
// b_t at the estimate, are formed once per unit; a simulated observation
// then costs two lag products, two distribution functions (and two
// densities for the probit link) and one draw, whatever p is.  The lag term
// is added last, so eta_t is linear_predictor over the dynamic design row
// whose lag entry is the drawn lag, to the last bit.

#include "link.h"

#include <cmath>

// Ihat of one unit: nsim replicates of the chain started at y0 under the
// estimate, the draws of the replicate kept in `sim` (sim[t - 1] is the lag
// of step t).  Each replicate's product is divided by nsim before it is
// added, so the sum rounds the same for any nsim.
template <class Link>
static double simu_Ihat(const double *at, const double *bt, double g,
                        double ghat, double y0, int T, int nsim, double *sim)
{
    double Ihat = 0.0;
    for (int r = 0; r < nsim; ++r) {
        double S = 0.0, Shat = 0.0;
        for (int t = 0; t < T; ++t) {
            double lag = (t == 0) ? y0 : sim[t - 1];
            double eta = at[t] + g * lag;
            double eta_hat = bt[t] + ghat * lag;
            double d = 0.0, dhat = 0.0;
            double P = Link::prob(eta, &d);
            double Phat = Link::prob(eta_hat, &dhat);
            double h = Rf_rbinom(1.0, Phat);
            sim[t] = h;
            S += Link::term(h, P, d);
            Shat += Link::term(h, Phat, dhat);
        }
        Ihat += (S * Shat) / (double)nsim;
    }
    return Ihat;
}

template <class Link>
static void dyn_mpl_simu(const char *fn, const double *psi, int p,
                         const double *X, int N, const double *y,
                         const double *y0, const int *T, int n, int Tmax,
                         int nsim, const double *psi_hat,
                         const double *alpha_hat, double *value)
{
    check_panel(fn, n, T, Tmax, N, p, 1);
    double *yi = (double *)R_alloc(Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(Tmax * p, sizeof(double));
    // the solver's last evaluation, at the root: probabilities, densities
    double *P = (double *)R_alloc(Tmax, sizeof(double));
    double *d = (double *)R_alloc(Tmax, sizeof(double));
    *value = 0.0;

    const int k = p - 1; // covariate columns; column k is the lag
    for (int i = 0, o = 0; i < n; o += T[i], ++i) {
        const int Ti = T[i];
        const double ahat = alpha_hat[i];
        cut_slice(X, y, N, o, Ti, k, Xi, yi);

        // fresh per unit: draws, dynamic design, observed lag, a_t, b_t
        double *sim = (double *)R_alloc(Ti, sizeof(double));
        double *Z = (double *)R_alloc(Ti * p, sizeof(double));
        double *lag = (double *)R_alloc(Ti, sizeof(double));
        double *at = (double *)R_alloc(Ti, sizeof(double));
        double *bt = (double *)R_alloc(Ti, sizeof(double));
        GetRNGstate();

        dyn_covariates(Xi, Ti, p, Z);
        dyn_lag(yi, y0[i], Ti, p, lag, Z);
        double J, a = solve_keep<Link>(psi, p, Z, Ti, yi, &J, P, d);
        double l = bernoulli_loglik_sum(P, yi, Ti);
        double c = l + 0.5 * std::log(J);

        for (int t = 0; t < Ti; ++t) {
            at[t] = linear_predictor(a, psi, k, Xi, Ti, t);
            bt[t] = linear_predictor(ahat, psi_hat, k, Xi, Ti, t);
        }
        if (nsim >= 1) {
            double Ihat = simu_Ihat<Link>(at, bt, psi[k], psi_hat[k], y0[i],
                                          Ti, nsim, sim);
            if (Ihat > 0.0)
                c = c - std::log(Ihat);
        }
        PutRNGstate();
        *value = c + *value;
    }
}

BV_EXPORT void dyn_logit_MPL_simu(double *psi, int *p, double *X, int *N,
                                  double *y, double *y0, int *T, int *n,
                                  int *Tmax, int *nsim, double *psi_hat,
                                  double *alpha_hat, double *value)
{
    dyn_mpl_simu<logit_link>("dyn_logit_MPL_simu", psi, *p, X, *N, y, y0, T,
                             *n, *Tmax, *nsim, psi_hat, alpha_hat, value);
}

BV_EXPORT void dyn_probit_MPL_simu(double *psi, int *p, double *X, int *N,
                                   double *y, double *y0, int *T, int *n,
                                   int *Tmax, int *nsim, double *psi_hat,
                                   double *alpha_hat, double *value)
{
    dyn_mpl_simu<probit_link>("dyn_probit_MPL_simu", psi, *p, X, *N, y, y0, T,
                              *n, *Tmax, *nsim, psi_hat, alpha_hat, value);
}
