// Average partial effects of the binary panels at (psi, alpha_i(psi)).
//
// Unit i owns rows o_i .. o_i + T_i - 1 of the stacked panel; eta_t =
// alpha_i + offset_t + x_t' psi, the lag (dynamic) the last column of X.
// For every column j of X the unit's effect summed over its rows,
//   G_ij = sum_t w_t h_j(eta_t),
// with h_j = psi_j f(eta_t) for a continuous covariate and, for a discrete
// change that switches the columns of j's group off and then column j on,
// h_j = F(e0_t + psi_j) - F(e0_t), e0_t = eta_t - sum_{k in group} x_tk psi_k.
// Both keep the sign of psi_j at every row.
//
// The correction of the profile root's bias and variance (correct = 1):
//   c_ij = (G'_ij A_i - G''_ij / 2 - C_ij) / I_i,
// with ' the derivative in alpha_i, I_i the unit's expected information,
// A_i the bias-reducing adjustment of its score (A_i / I_i the first-order
// bias of the profile root), and C_ij the covariance of the unit's score
// with the lags that h_j reads (dynamic panels; the forward recursion over
// P(y_{t-1} = 1) and D_t = E[U_{i,<=t} 1{y_t = 1}]).  The correction is
// applied on the log scale of the unit's sum,
//   E_ij = G_ij exp(c_ij / G_ij),
// so that E_ij has the sign of G_ij, and so of psi_j, whatever the sample.
//
// Derivatives: every eta_t moves with psi as z_t = x_t + d alpha_i / d psi
// (the discrete change's e0_t without the group's columns), so
//   d G_ij / d psi_l = sum_t w_t (h'_j(eta_t) z_tl + [l = j] f(eta_t or e1_t)),
// and the unit's part of the Jacobian is exp(c_ij / G_ij) d G_ij / d psi
// (the correction factor held fixed: its own derivative is of smaller
// order).  The noise of alpha_i given psi enters through
// exp(c_ij / G_ij) G'_ij, returned per unit for the caller's variance.
//
// Units with an infinite effect (a constant response) add 0.

#include "../internal.h"
#include "binary.h"
#include "frame.h"
#include "panel.h"

#include <cmath>
#include <cstddef>
#include <cstring>

enum { APE_CONTINUOUS = 0, APE_DISCRETE = 1, APE_LAG = 2 };

static const double ape_maxlog = 3.0; // bound of |log| of a unit's factor

// P, 1 - P, f, f', f'', the information w = f^2 / (P (1 - P)) and
// q = f f' / (P (1 - P)), without cancellation in the tails.
struct ape_logit {
    static inline void at(double eta, double *P, double *Q, double *f,
                          double *f1, double *f2, double *w, double *q)
    {
        logit_pq(eta, P, Q);
        *f = *P * *Q;
        *f1 = *f * (*Q - *P);
        *f2 = *f * (1.0 - 6.0 * *f);
        *w = *f;
        *q = *f1;
    }
    static inline void pf(double eta, double *P, double *f, double *f1)
    {
        double Q;
        logit_pq(eta, P, &Q);
        *f = *P * Q;
        *f1 = *f * (Q - *P);
    }
};

struct ape_probit {
    static inline void at(double eta, double *P, double *Q, double *f,
                          double *f1, double *f2, double *w, double *q)
    {
        nrm_terms r = nrm_all(eta);
        double L1 = r.L1, L0 = r.L0;
        *P = r.P;
        *Q = r.Q;
        *f = r.d;
        *f1 = -eta * *f;
        *f2 = (eta * eta - 1.0) * *f;
        // f (phi / Phi + phi / (1 - Phi)), from the Mills ratios
        *w = *f * (L1 + L0);
        *q = -eta * *w;
    }
    static inline void pf(double eta, double *P, double *f, double *f1)
    {
        *P = Rf_pnorm5(eta, 0.0, 1.0, 1, 0);
        *f = Rf_dnorm4(eta, 0.0, 1.0, 0);
        *f1 = -eta * *f;
    }
};

struct ape_in {
    const double *psi, *alpha, *dalpha;
    const int *kind, *group;
    int dynamic, correct;
};

// Outputs per unit (n x p, column-major): E_ij and exp(c_ij / G_ij) G'_ij;
// the information per unit.
struct ape_out {
    double *contrib, *noise, *info;
};

static inline bool in_group(const ape_in &in, int j, int k)
{
    return in.group[j] >= 0 && in.group[k] == in.group[j];
}

// acc = [sum_i E_ij (p), Jacobian (p x p, d / d psi_l in row l)].
// sc holds 5 p + p p doubles.
template <class Link>
static void ape_unit(const core_data &d, const ape_in &in, const ape_out &out,
                     int i, double *acc, double *sc)
{
    const int T = d.T[i], o = d.start[i], p = d.p, n = d.n;
    const double a = in.alpha[i];
    if (!std::isfinite(a)) {
        for (int j = 0; j < p; ++j) {
            out.contrib[i + (std::size_t)j * n] = 0.0;
            out.noise[i + (std::size_t)j * n] = 0.0;
        }
        out.info[i] = 0.0;
        return;
    }
    double *G = sc, *G1 = G + p, *G2 = G1 + p, *C = G2 + p, *z = C + p,
           *JU = z + p;
    std::memset(sc, 0, (5 * (std::size_t)p + (std::size_t)p * p) *
                           sizeof(double));
    const double *psi = in.psi;
    const int lagc = in.dynamic ? p - 1 : -1;
    const double gamma = in.dynamic ? psi[lagc] : 0.0;
    double I = 0.0, num = 0.0, D = 0.0, pi1 = 0.0;
    for (int t = 0; t < T; ++t) {
        const int r = o + t;
        const double wt = d.w ? d.w[r] : 1.0;
        double eta = a + (d.off ? d.off[r] : 0.0);
        for (int k = 0; k < p; ++k)
            eta += d.X[r + (std::size_t)k * d.N] * psi[k];
        for (int k = 0; k < p; ++k)
            z[k] = d.X[r + (std::size_t)k * d.N] +
                   in.dalpha[i + (std::size_t)k * n];
        double P, Q, f, f1, f2, w, q;
        double Dk = 0.0;
        if (!in.dynamic) {
            Link::at(eta, &P, &Q, &f, &f1, &f2, &w, &q);
            I += wt * w;
            num += 0.5 * wt * q;
        } else {
            const double lag = d.X[r + (std::size_t)lagc * d.N];
            const double e0 = eta - gamma * lag;
            double P0, Q0, fa, fa1, fa2, w0, q0, P1, Q1, fb, fb1, fb2, w1, q1;
            Link::at(e0, &P0, &Q0, &fa, &fa1, &fa2, &w0, &q0);
            Link::at(e0 + gamma, &P1, &Q1, &fb, &fb1, &fb2, &w1, &q1);
            // a chain starts from its observed lag
            const bool fresh = d.restart && d.restart[r] == 1;
            const double p1 = fresh ? lag : pi1, p0 = 1.0 - p1;
            Dk = fresh ? 0.0 : D;
            I += wt * (p0 * w0 + p1 * w1);
            num += wt * (0.5 * (p0 * q0 + p1 * q1) + (w1 - w0) * Dk);
            D = Dk * (P1 - P0) + p0 * fa + p1 * fb;
            pi1 = p0 * P0 + p1 * P1;
            Link::at(eta, &P, &Q, &f, &f1, &f2, &w, &q);
        }
        for (int j = 0; j < p; ++j) {
            double h, h1, h2, dl = 0.0, fj;
            double *Jj = JU + (std::size_t)j * p;
            if (in.kind[j] == APE_CONTINUOUS) {
                h = psi[j] * f;
                h1 = psi[j] * f1;
                h2 = psi[j] * f2;
                fj = f;
                if (in.dynamic) {
                    const double e0 =
                        eta - gamma * d.X[r + (std::size_t)lagc * d.N];
                    double Pu, fu, fu1, Pv, fv, fv1;
                    Link::pf(e0 + gamma, &Pu, &fu, &fu1);
                    Link::pf(e0, &Pv, &fv, &fv1);
                    dl = psi[j] * (fu1 - fv1);
                }
                for (int l = 0; l < p; ++l)
                    Jj[l] += wt * h1 * z[l];
            } else {
                double e0 = eta;
                for (int k = 0; k < p; ++k)
                    if (k == j || in_group(in, j, k))
                        e0 -= d.X[r + (std::size_t)k * d.N] * psi[k];
                const double e1 = e0 + psi[j];
                double Pa, fa, fa1, Pb, fb, fb1;
                Link::pf(e0, &Pa, &fa, &fa1);
                Link::pf(e1, &Pb, &fb, &fb1);
                h = Pb - Pa;
                h1 = fb - fa;
                h2 = fb1 - fa1;
                fj = fb;
                if (in.dynamic && in.kind[j] == APE_DISCRETE) {
                    // the change of h' with the lag the row reads
                    const double bn =
                        e0 - gamma * d.X[r + (std::size_t)lagc * d.N];
                    double Pc, fc, fc1;
                    double s1 = 0.0, s0 = 0.0;
                    Link::pf(bn + gamma + psi[j], &Pc, &fc, &fc1);
                    s1 += fc;
                    Link::pf(bn + gamma, &Pc, &fc, &fc1);
                    s1 -= fc;
                    Link::pf(bn + psi[j], &Pc, &fc, &fc1);
                    s0 += fc;
                    Link::pf(bn, &Pc, &fc, &fc1);
                    s0 -= fc;
                    dl = s1 - s0;
                }
                for (int l = 0; l < p; ++l) {
                    const bool off_l = l == j || in_group(in, j, l);
                    const double zl =
                        off_l ? in.dalpha[i + (std::size_t)l * n] : z[l];
                    Jj[l] += wt * h1 * zl;
                }
            }
            Jj[j] += wt * fj;
            G[j] += wt * h;
            G1[j] += wt * h1;
            G2[j] += wt * h2;
            C[j] += wt * dl * Dk;
        }
    }
    const double A = I > 0.0 ? num / I : 0.0;
    out.info[i] = I;
    for (int j = 0; j < p; ++j) {
        double fac = 1.0;
        if (in.correct && I > 0.0 && G[j] != 0.0) {
            const double c = (G1[j] * A - 0.5 * G2[j] - C[j]) / I;
            // a unit nearly separated by its covariates has I near 0 and
            // an expansion that says nothing: its factor is kept within
            // e^-3 .. e^3 (typical factors are within e^-0.5 .. e^0.5)
            double lf = c / G[j];
            if (!(lf > -ape_maxlog))
                lf = -ape_maxlog;
            if (lf > ape_maxlog)
                lf = ape_maxlog;
            fac = std::exp(lf);
        }
        const double E = G[j] * fac;
        out.contrib[i + (std::size_t)j * n] = E;
        out.noise[i + (std::size_t)j * n] = fac * G1[j];
        acc[j] += E;
        double *Jj = JU + (std::size_t)j * p;
        for (int l = 0; l < p; ++l)
            acc[p + l + (std::size_t)j * p] += fac * Jj[l];
    }
}

// opts: integer (family, dynamic, correct, nthreads).  kind and group: one
// code per column (kind 0 continuous, 1 a discrete change, 2 the lag;
// group -1 or the id shared by the columns switched together).
extern "C" SEXP core_apes(SEXP cp, SEXP theta, SEXP alpha, SEXP dalpha,
                          SEXP kind, SEXP group, SEXP opts)
{
    core_data d = core_read_panel(cp);
    const int p = d.p, n = d.n;
    if (TYPEOF(theta) != REALSXP || XLENGTH(theta) < p ||
        TYPEOF(alpha) != REALSXP || XLENGTH(alpha) != n ||
        TYPEOF(dalpha) != REALSXP || XLENGTH(dalpha) != (R_xlen_t)n * p ||
        TYPEOF(kind) != INTSXP || XLENGTH(kind) != p ||
        TYPEOF(group) != INTSXP || XLENGTH(group) != p ||
        TYPEOF(opts) != INTSXP || XLENGTH(opts) != 4)
        Rf_error("core: bad arguments to the partial effects");
    const int *o = INTEGER(opts);
    if (o[0] < 0 || o[0] > 1)
        Rf_error("core: bad options");
    ape_in in;
    in.psi = REAL(theta);
    in.alpha = REAL(alpha);
    in.dalpha = REAL(dalpha);
    in.kind = INTEGER(kind);
    in.group = INTEGER(group);
    in.dynamic = o[1] != 0;
    in.correct = o[2] != 0;
    for (int j = 0; j < p; ++j)
        if (in.kind[j] < APE_CONTINUOUS || in.kind[j] > APE_LAG ||
            (in.kind[j] == APE_LAG && (!in.dynamic || j != p - 1)))
            Rf_error("core: bad effect kinds");
    if (in.dynamic && (p < 1 || !d.restart))
        Rf_error("core: a dynamic panel needs 'restart' and the lag column");

    SEXP contrib = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP noise = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP info = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP sum = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP jac = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    ape_out out;
    out.contrib = REAL(contrib);
    out.noise = REAL(noise);
    out.info = REAL(info);
    const int nacc = p + p * p;
    double *acc = (double *)R_alloc(nacc + 1, sizeof(double));
    const std::size_t scr = 5 * (std::size_t)p + (std::size_t)p * p + 1;
    if (o[0] == 0)
        core_blocks(n, o[3], nacc, acc, scr,
                    [&](int i, double *ba, double *s) {
                        ape_unit<ape_logit>(d, in, out, i, ba, s);
                    });
    else
        core_blocks(n, o[3], nacc, acc, scr,
                    [&](int i, double *ba, double *s) {
                        ape_unit<ape_probit>(d, in, out, i, ba, s);
                    });
    for (int j = 0; j < p; ++j)
        REAL(sum)[j] = acc[j];
    for (int k = 0; k < p * p; ++k)
        REAL(jac)[k] = acc[p + k];

    const char *names[] = {"sum", "jacobian", "contributions", "noise", "info"};
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(res, 0, sum);
    SET_VECTOR_ELT(res, 1, jac);
    SET_VECTOR_ELT(res, 2, contrib);
    SET_VECTOR_ELT(res, 3, noise);
    SET_VECTOR_ELT(res, 4, info);
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 5));
    for (int k = 0; k < 5; ++k)
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(7);
    return res;
}
