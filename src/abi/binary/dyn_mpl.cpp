// dyn_logit_MPL, dyn_probit_MPL: modified profile log-likelihood of a
// first-order dynamic binary panel, the expected score product summed over
// candidate response sequences supplied by the caller.
//
// Unit i contributes c_i = l_i + 0.5 log J_i - log S_i, where alpha_psi is
// the root of the alpha-score at psi on the observed design (lag column
// y0_i, y_i,0, .., y_i,T-2), l_i and J_i the log-likelihood and
// alpha-information there, and
//   S_i = sum_j w_j U_j Uhat_j
// over the candidates h(j): w_j the probability of h(j) under the estimate
// (psi_hat, alpha_hat_i) given y0_i, U_j and Uhat_j the alpha-scores of
// h(j) at (psi, alpha_psi) and at the estimate, both on the design whose
// lag column is (y0_i, h(j)_0, .., h(j)_T-2).  S_i is E[U Uhat] under the
// estimate exactly when the unit reads the 2^T_i distinct sequences.
//
// Candidate j of every unit is seqs[j T_i .. j T_i + T_i - 1]: all units
// read from the start of seqs, each in blocks of its own length, so one
// seqs is the full enumeration only for units of one length.  Nothing
// checks that seqs holds nseq * T_i values; the R wrapper does.
//
// Per candidate: one log-likelihood pass for w_j and one pass forming both
// linear predictors of each row and both score terms.  Only the lag column
// of the design is rewritten; the covariate columns stay.

#include "link.h"

#include <cmath>

template <class Link>
static void dyn_mpl(const char *fn, const double *psi, int p, const double *X,
                    int N, const double *y, const double *y0, const int *T,
                    int n, int Tmax, const double *seqs, int nseq,
                    const double *psi_hat, const double *alpha_hat,
                    double *value)
{
    check_panel(fn, n, T, Tmax, N, p, 1);
    double *yi = (double *)R_alloc(Tmax, sizeof(double));
    double *Xi = (double *)R_alloc(Tmax * p, sizeof(double));
    // the solver's last evaluation, at the root: probabilities, densities
    double *P = (double *)R_alloc(Tmax, sizeof(double));
    double *d = (double *)R_alloc(Tmax, sizeof(double));
    *value = 0.0;

    for (int i = 0, o = 0; i < n; o += T[i], ++i) {
        const int Ti = T[i];
        const double ahat = alpha_hat[i];
        cut_slice(X, y, N, o, Ti, p - 1, Xi, yi);

        // fresh per unit: candidate, dynamic design, lag column
        double *h = (double *)R_alloc(Ti, sizeof(double));
        double *Z = (double *)R_alloc(Ti * p, sizeof(double));
        double *lag = (double *)R_alloc(Ti, sizeof(double));
        dyn_covariates(Xi, Ti, p, Z);
        dyn_lag(yi, y0[i], Ti, p, lag, Z);

        double J, a = solve_keep<Link>(psi, p, Z, Ti, yi, &J, P, d);
        double l = bernoulli_loglik_sum(P, yi, Ti);

        double S = 0.0;
        for (int j = 0; j < nseq; ++j) {
            const double *cand = seqs + (std::ptrdiff_t)j * Ti;
            for (int t = 0; t < Ti; ++t)
                h[t] = cand[t];
            dyn_lag(h, y0[i], Ti, p, lag, Z);
            double w = std::exp(Link::loglik(ahat, psi_hat, p, Z, Ti, h));

            // Both predictors of row t in one sweep over the row, each
            // accumulated from its alpha as linear_predictor does, so U and
            // Uhat are the link's scores to the last bit.
            double U = 0.0, Uhat = 0.0;
            for (int t = 0; t < Ti; ++t) {
                double eta = a, eta_hat = ahat;
                for (int k = 0; k < p; ++k) {
                    double z = Z[t + (std::ptrdiff_t)k * Ti];
                    eta += z * psi[k];
                    eta_hat += z * psi_hat[k];
                }
                double d, dhat;
                double P = Link::prob(eta, &d);
                double Phat = Link::prob(eta_hat, &dhat);
                U += Link::term(h[t], P, d);
                Uhat += Link::term(h[t], Phat, dhat);
            }
            S += (U * w) * Uhat;
        }
        *value = Link::fold(*value, l, J, S);
    }
}

BV_EXPORT void dyn_logit_MPL(double *psi, int *p, double *X, int *N, double *y,
                             double *y0, int *T, int *n, int *Tmax,
                             double *seqs, int *nseq, double *psi_hat,
                             double *alpha_hat, double *value)
{
    dyn_mpl<logit_link>("dyn_logit_MPL", psi, *p, X, *N, y, y0, T, *n, *Tmax,
                        seqs, *nseq, psi_hat, alpha_hat, value);
}

BV_EXPORT void dyn_probit_MPL(double *psi, int *p, double *X, int *N,
                              double *y, double *y0, int *T, int *n, int *Tmax,
                              double *seqs, int *nseq, double *psi_hat,
                              double *alpha_hat, double *value)
{
    dyn_mpl<probit_link>("dyn_probit_MPL", psi, *p, X, *N, y, y0, T, *n, *Tmax,
                         seqs, *nseq, psi_hat, alpha_hat, value);
}
