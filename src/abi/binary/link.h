// The two binary links as types, for the likelihood routines written once
// over the link: the solver of the likelihood entry points, the unit
// log-likelihood and alpha-information, the clamped probability and the
// per-observation alpha-score term, and the order in which a dynamic
// unit's contribution l + 0.5 log J - log S is added into value.

#ifndef BREVANTO_LINK_H
#define BREVANTO_LINK_H

#include "../abi.h"

#include <cmath>

// Solver settings of the likelihood entry points; callers cannot change
// them.  Every unit starts at alpha = 0.
//
// newton_keep and solve_keep leave what the solver's last evaluation, at
// the root, computed: the information in *J, the clamped probabilities in
// P[0 .. T-1] and, for the probit link, the densities in d[0 .. T-1] (the
// logit link ignores d).  The unit's log-likelihood and score terms at the
// root then need no distribution function again.
static const double mpl_tol = 1e-6;
static const int mpl_maxit = 100;

struct logit_link {
    static double newton(double start, const double *psi, int k,
                         const double *Z, int T, const double *y, double tol,
                         int maxit)
    {
        return solve_alpha_logit(start, psi, k, Z, T, y, tol, maxit);
    }
    static double loglik(double alpha, const double *psi, int k,
                         const double *Z, int T, const double *y)
    {
        return logit_loglik(alpha, psi, k, Z, T, y);
    }
    // log-likelihood, and the (expected) information into *J
    static double newton_keep(double start, const double *psi, int k,
                              const double *Z, int T, const double *y,
                              double tol, int maxit, double *J, double *P,
                              double *)
    {
        return solve_alpha_logit_keep(start, psi, k, Z, T, y, tol, maxit, J,
                                      P);
    }
    // clamped probability; the logit score term needs no density
    static double prob(double eta, double *) { return logit_prob(eta); }
    static double term(double h, double P, double) { return h - P; }
    static double fold(double value, double l, double J, double S)
    {
        return ((0.5 * std::log(J) - std::log(S)) + l) + value;
    }
};

struct probit_link {
    static double newton(double start, const double *psi, int k,
                         const double *Z, int T, const double *y, double tol,
                         int maxit)
    {
        return solve_alpha_probit(start, psi, k, Z, T, y, tol, maxit);
    }
    static double loglik(double alpha, const double *psi, int k,
                         const double *Z, int T, const double *y)
    {
        return probit_loglik(alpha, psi, k, Z, T, y);
    }
    // log-likelihood, and the observed information into *J
    static double newton_keep(double start, const double *psi, int k,
                              const double *Z, int T, const double *y,
                              double tol, int maxit, double *J, double *P,
                              double *d)
    {
        return solve_alpha_probit_keep(start, psi, k, Z, T, y, tol, maxit, J,
                                       P, d);
    }
    // clamped probability, and the unclamped density into *d
    static double prob(double eta, double *d)
    {
        *d = Rf_dnorm4(eta, 0.0, 1.0, 0);
        return probit_prob(eta);
    }
    static double term(double h, double P, double d)
    {
        return probit_term(h, P, d);
    }
    static double fold(double value, double l, double J, double S)
    {
        return value + ((0.5 * std::log(J) + l) - std::log(S));
    }
};

template <class Link>
static inline double solve_keep(const double *psi, int k, const double *Z,
                                int T, const double *y, double *J, double *P,
                                double *d)
{
    return Link::newton_keep(0.0, psi, k, Z, T, y, mpl_tol, mpl_maxit, J, P,
                             d);
}

#endif
