// The fitting core of the truncated regression: profile (PL) and modified
// profile (MPL) log-likelihood of a normal regression truncated from below
// at zero, at theta = (psi, tau), tau = log sigma, with exact gradients,
// per-unit scores, effects and their derivatives.
//
// Unit i owns rows o_i .. o_i + T_i - 1 of the stacked X (N x p,
// column-major), y, offset and weights; eta_t = alpha_i + offset_t +
// x_t' psi, z_t = eta_t / sigma, r_t = (y_t - eta_t) / sigma, lambda_t =
// phi(z_t) / Phi(z_t) and M_t = z_t + lambda_t, both to a few ulps for
// every z (treg_lambda).  Per observation
//   l     = -log(2 pi) / 2 - tau - r^2 / 2 - log Phi(z)
//   s     = dl / deta        = (r - lambda) / sigma = (y / sigma - M) / sigma
//   j     = -ds / deta       = k / sigma^2,  k = 1 - lambda M  in (0, 1)
//   l_tau = dl / dtau        = -1 + r^2 + lambda z
//   c     = ds / dtau        = (-2 r + lambda - z lambda M) / sigma
//   l_tt  = d2l / dtau2      = -2 r^2 + z^2 lambda M - lambda z
//   k'    = dk / dz          = lambda (M (M + lambda) - 1)
// using dlambda/dz = -lambda M, dr/dtau = -r, dz/dtau = -z.
//
// alpha_i(theta) is the root of f = sum_t w_t s_t (strictly decreasing),
// solved by solve_unit from the weighted within mean of y - offset - x'psi
// (or warm, from its value at an earlier theta moved by d alpha / d theta),
// its steps measured in units of sigma, so that rescaling y and the
// covariates changes no decision of the solve.
// With J = sum w j, implicit differentiation gives
//   d alpha / d psi_k = -sum w j x_k / J,   d alpha / d tau = sum w c / J.
// Unit contributions and their exact total gradients:
//   PL:   L_i = sum w l;  dL/dpsi_k = sum w s (x_k + da_k),
//         dL/dtau = sum w (l_tau + s da_tau)
//   MPL:  L_i + tau + 0.5 log K_i, K_i = sum k (unweighted: the caller
//         refuses weights); dK/dpsi_k = sum k' (x_k + da_k) / sigma and
//         dK/dtau = sum k' (da_tau / sigma - z).
// K_i / sigma^2 is the alpha-information, so the bracket is L_i + 0.5 log J_i
// + 2 tau.  The PL Hessian is exact: L_tt + f_t f_t' / J with f_t the
// derivative of the score in theta (psi: -sum w j x, tau: sum w c); so is
// the MPL's (through d2alpha / dtheta2, treg_unit), or on request the
// central difference of the exact gradient with the scale-free steps h_k =
// 1e-4 / sqrt(|H_PL[k, k]|), symmetrised.
//
// The score tends to sum w y / sigma^2 > 0 as alpha -> -Inf and to -Inf as
// alpha -> Inf, so every unit of positive responses has a finite root;
// a unit the solver leaves with status 2 adds nothing.

#include "../internal.h"
#include "frame.h"
#include "panel.h"
#include "solve.h"
#include "normal.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace
{

struct treg_out {
    double *alpha, *dalpha, *scores;
    int *status;
};

// The warm start: effects and their derivatives at theta_prev, or null.
struct treg_warm {
    const double *theta, *alpha, *dalpha;
};

// value, gradient (q), Hessian (q x q), solve passes
inline int treg_acc_len(int q) { return 2 + q + q * q; }

const double half_log_2pi = 0.918938533204672741780329736406; // log(2 pi)/2

inline double txat(const core_data &d, int o, int t, int k)
{
    return d.X[(std::size_t)(o + t) + (std::size_t)k * d.N];
}

// lambda at z, z + lambda into *M and log Phi(z) into *lphi, each to a few
// ulps for every z (core/normal.h): far below 0, where lambda ~ -z, M comes
// from the tail's own approximation rather than from a difference of two
// nearly equal numbers, which would leave the score (y / sigma - M) / sigma
// of a unit whose root lies there without a correct sign.
inline double treg_lambda(double z, double *M, double *lphi)
{
    *lphi = nrm_logcdf(z);
    if (z < -nrm_sqrt32) {
        double y = -z, u = nrm_sqrt2pi * nrm_tail_excess(y);
        *M = y * (u / (1.0 - u));
        return y / (1.0 - u);
    }
    double L = nrm_mills(z);
    *M = z + L;
    return L;
}

// One unit: adds its value, gradient (q = p + 1) and, with deriv 2, the
// exact PL-form Hessian into acc = [value, gradient, hessian (q x q)].
// sc holds 4 Tmax + 5 q + q^2 doubles.  mpl: 0 PL, 1 MPL, 2 MPL whose
// Hessian the caller differences (the unit adds the PL-form Hessian).
void treg_unit(const core_data &d, int mpl, double tol, int maxit,
               const treg_warm &wm, const double *theta, int deriv,
               const treg_out &out, int i, double *acc, double *sc)
{
    const int T = d.T[i], o = d.start[i], p = d.p, q = p + 1, Tm = d.Tmax;
    const double *psi = theta, tau = theta[p];
    const double sigma = std::exp(tau), isig = 1.0 / sigma;
    double *base = sc, *lam = sc + Tm, *lphi = sc + 2 * Tm, *mm = sc + 3 * Tm,
           *dal = sc + 4 * Tm, *gi = dal + q, *v = gi + q, *g = v + q,
           *G = g + q, *D2 = G + q;
    const double *y = d.y + o;
    const double *w = d.w ? d.w + o : nullptr;

    double wsum = 0.0, rsum = 0.0;
    for (int t = 0; t < T; ++t) {
        double b = d.off ? d.off[o + t] : 0.0;
        for (int k = 0; k < p; ++k)
            b += txat(d, o, t, k) * psi[k];
        base[t] = b;
        double wt = w ? w[t] : 1.0;
        wsum += wt;
        rsum += wt * (y[t] - b);
    }

    // the start: the effect at the previous theta moved by its first-order
    // change, else the within mean
    double a0 = rsum / wsum;
    if (wm.alpha && std::isfinite(wm.alpha[i])) {
        double a1 = wm.alpha[i];
        for (int k = 0; k < q; ++k)
            a1 += wm.dalpha[i + (std::size_t)k * d.n] * (theta[k] - wm.theta[k]);
        if (std::isfinite(a1))
            a0 = a1;
    }
    double a, dl;
    int npass = 0;
    int status = solve_unit(
        a0, tol, maxit,
        [&](double al, double *jout) {
            double f = 0.0, J = 0.0;
            ++npass;
            for (int t = 0; t < T; ++t) {
                double eta = al + base[t], z = eta * isig;
                double r = (y[t] - eta) * isig;
                double L = treg_lambda(z, &mm[t], &lphi[t]);
                lam[t] = L;
                double wt = w ? w[t] : 1.0;
                f += wt * ((y[t] * isig - mm[t]) * isig);
                J += wt * ((1.0 - L * (z + L)) * (isig * isig));
            }
            *jout = J;
            return f;
        },
        &a, &dl, sigma);
    acc[treg_acc_len(q) - 1] += npass;
    if (status == 2) {
        store_no_root(out, i, d.n, q, a);
        return;
    }
    // the last evaluation was at a - dl: lam and lphi hold its terms, moved
    // here to first order (dlambda/dz = -lambda M, dlog Phi/dz = lambda)
    if (dl != 0.0)
        for (int t = 0; t < T; ++t) {
            double dz = dl * isig, L = lam[t], M = mm[t];
            lam[t] = L - (L * M) * dz;
            mm[t] = M + (1.0 - L * M) * dz;
            lphi[t] += L * dz;
        }

    // first pass: value, J, the score derivatives in theta, K
    double l = 0.0, J = 0.0, K = 0.0, ft = 0.0;
    for (int k = 0; k < p; ++k)
        dal[k] = 0.0;
    for (int t = 0; t < T; ++t) {
        double wt = w ? w[t] : 1.0;
        double eta = a + base[t], z = eta * isig, r = (y[t] - eta) * isig;
        double L = lam[t], M = mm[t];
        double kt = 1.0 - L * M;
        double jt = kt * (isig * isig);
        double ct = ((-2.0 * r + L) - (z * L) * M) * isig;
        l += wt * (((-half_log_2pi - tau) - 0.5 * (r * r)) - lphi[t]);
        J += wt * jt;
        K += kt;
        ft += wt * ct;
        for (int k = 0; k < p; ++k)
            dal[k] -= (wt * jt) * txat(d, o, t, k);
    }
    for (int k = 0; k < p; ++k)
        dal[k] /= J;
    dal[p] = ft / J;

    double value = l;
    if (mpl)
        value += tau + 0.5 * std::log(K);
    acc[0] += value;

    if (deriv >= 1) {
        for (int k = 0; k < q; ++k)
            gi[k] = 0.0;
        double dK_tau = 0.0;
        for (int t = 0; t < T; ++t) {
            double wt = w ? w[t] : 1.0;
            double eta = a + base[t], z = eta * isig, r = (y[t] - eta) * isig;
            double L = lam[t], M = mm[t];
            double st = (y[t] * isig - M) * isig;
            double ltau = (-1.0 + r * r) + L * z;
            double kp = mpl ? L * (M * (M + L) - 1.0) : 0.0;
            // the weight of (x_k + da_k) in the psi gradient
            double gk = wt * st + (mpl ? (0.5 / K) * (kp * isig) : 0.0);
            for (int k = 0; k < p; ++k)
                gi[k] += gk * (txat(d, o, t, k) + dal[k]);
            gi[p] += wt * (ltau + st * dal[p]);
            dK_tau += kp * (dal[p] * isig - z);
        }
        if (mpl)
            gi[p] += 1.0 + (0.5 / K) * dK_tau;
        for (int k = 0; k < q; ++k)
            acc[1 + k] += gi[k];
        if (out.scores)
            for (int k = 0; k < q; ++k)
                out.scores[i + (std::size_t)k * d.n] = gi[k];
    }

    if (deriv >= 2) {
        // PL: L_thth + f_th f_th' / J, f_th = (J da_psi, J da_tau)
        double *H = acc + 1 + q;
        for (int t = 0; t < T; ++t) {
            double wt = w ? w[t] : 1.0;
            double eta = a + base[t], z = eta * isig, r = (y[t] - eta) * isig;
            double L = lam[t], M = mm[t];
            double jt = (1.0 - L * M) * (isig * isig);
            double ct = ((-2.0 * r + L) - (z * L) * M) * isig;
            double ltt = (-2.0 * (r * r) + (z * z) * (L * M)) - L * z;
            for (int k = 0; k < p; ++k) {
                double xk = txat(d, o, t, k);
                for (int k2 = 0; k2 <= k; ++k2) {
                    double h = -(wt * jt) * xk * txat(d, o, t, k2);
                    H[k + k2 * q] += h;
                    if (k2 != k)
                        H[k2 + k * q] += h;
                }
                H[k + p * q] += (wt * ct) * xk;
                H[p + k * q] += (wt * ct) * xk;
            }
            H[p + p * q] += wt * ltt;
        }
        for (int k = 0; k < q; ++k)
            for (int k2 = 0; k2 < q; ++k2)
                H[k + k2 * q] += (J * dal[k]) * dal[k2];
    }

    if (deriv >= 2 && mpl == 1) {
        // the Hessian of 0.5 log K, K = sum_t k(z_t), exact.  Along alpha
        // (theta) every predictor moves by v_t = (x_t, 0) + dal and z_t by
        // g_t = v_t / sigma - z_t e (e the tau coordinate), with
        //   dg_t / dtheta = D2 / sigma - g_t e' - e g_t' - z_t e e',
        // D2 = d2alpha / dtheta2 = sum_t [S_ee v v' + S_et (v e' + e v')
        //   + S_tt e e'] / J from the score s = S(eta, tau) = (y / sigma -
        // M(eta / sigma)) / sigma:
        //   S_ee = -k' / sigma^3, S_et = (z k' + 2 k) / sigma^2,
        //   S_tt = 4 y / sigma^2 - (k' z^2 + 3 k z + M) / sigma,
        // and k'' = -lambda M (M^2 + lambda M - 1)
        //           + lambda (k (2 M + lambda) - lambda M^2).
        double *H = acc + 1 + q;
        for (int k = 0; k < q * q; ++k)
            D2[k] = 0.0;
        for (int k = 0; k < q; ++k)
            G[k] = 0.0;
        double skp = 0.0, skpz = 0.0;
        const double isig2 = isig * isig;
        for (int t = 0; t < T; ++t) {
            double eta = a + base[t], z = eta * isig;
            double L = lam[t], M = mm[t], kt = 1.0 - L * M;
            double kp = L * (M * (M + L) - 1.0);
            double see = -kp * (isig2 * isig), set = (z * kp + 2.0 * kt) * isig2;
            double stt = 4.0 * y[t] * isig2 - ((kp * (z * z) + 3.0 * kt * z) + M) * isig;
            for (int k = 0; k < p; ++k)
                v[k] = txat(d, o, t, k) + dal[k];
            v[p] = dal[p];
            for (int k = 0; k < q; ++k) {
                for (int k2 = 0; k2 <= k; ++k2)
                    D2[k + k2 * q] += (see * v[k]) * v[k2];
                D2[k + p * q] += set * v[k];
                D2[p + k * q] += set * v[k];
                g[k] = v[k] * isig;
                G[k] += kp * g[k];
            }
            D2[p + p * q] += stt;
            g[p] -= z;
            G[p] -= kp * z;
            skp += kp;
            skpz += kp * z;
        }
        // the lower triangle holds D2 (its tau row too): mirror it
        for (int k = 0; k < q; ++k)
            for (int k2 = 0; k2 < k; ++k2)
                D2[k2 + k * q] = D2[k + k2 * q];
        for (int k = 0; k < q * q; ++k)
            D2[k] /= J;
        // sum_t k''_t g_t g_t' needs g_t again
        for (int t = 0; t < T; ++t) {
            double eta = a + base[t], z = eta * isig;
            double L = lam[t], M = mm[t], kt = 1.0 - L * M;
            double kpp = -L * M * ((M * M + L * M) - 1.0) +
                         L * (kt * (2.0 * M + L) - L * (M * M));
            for (int k = 0; k < p; ++k)
                g[k] = (txat(d, o, t, k) + dal[k]) * isig;
            g[p] = dal[p] * isig - z;
            for (int k = 0; k < q; ++k)
                for (int k2 = 0; k2 < q; ++k2)
                    H[k + k2 * q] += (0.5 / K) * (kpp * g[k]) * g[k2];
        }
        for (int k = 0; k < q; ++k)
            for (int k2 = 0; k2 < q; ++k2) {
                double h = (skp * isig) * D2[k + k2 * q];
                if (k == p)
                    h -= G[k2];
                if (k2 == p)
                    h -= G[k];
                if (k == p && k2 == p)
                    h -= skpz;
                H[k + k2 * q] += (0.5 / K) * h - 0.5 * (G[k] * G[k2]) / (K * K);
            }
    }

    if (out.alpha)
        out.alpha[i] = a;
    if (out.status)
        out.status[i] = status;
    if (out.dalpha)
        for (int k = 0; k < q; ++k)
            out.dalpha[i + (std::size_t)k * d.n] = dal[k];
}

void treg_pass(const core_data &d, int mpl, double tol, int maxit,
               const treg_warm &wm, const double *theta, int deriv,
               const treg_out &out, int nthreads, double *acc)
{
    const int q = d.p + 1;
    const int nacc = treg_acc_len(q);
    const std::size_t scratch =
        (std::size_t)d.Tmax * 4 + 5 * (std::size_t)q + (std::size_t)q * q;
    core_blocks(
        d.n, nthreads, nacc, acc, scratch, [&](int i, double *ba, double *sc) {
            treg_unit(d, mpl, tol, maxit, wm, theta, deriv, out, i, ba, sc);
        });
}

} // namespace

// opts: integer (criterion, deriv, scores, dalpha, nthreads, maxit,
// hessian: 0 exact, 1 central differences of the exact gradient).
// warm: NULL or list(theta, alpha, dalpha) of an earlier evaluation.
extern "C" SEXP core_treg_eval(SEXP cp, SEXP theta, SEXP opts, SEXP tol_,
                               SEXP warm)
{
    core_data d = core_read_panel(cp);
    const int p = d.p, q = p + 1, n = d.n;
    if (TYPEOF(theta) != REALSXP || XLENGTH(theta) != q)
        Rf_error("core: 'theta' must hold %d doubles", q);
    if (TYPEOF(opts) != INTSXP || XLENGTH(opts) != 7 ||
        TYPEOF(tol_) != REALSXP || XLENGTH(tol_) != 1)
        Rf_error("core: bad options");
    const int *o = INTEGER(opts);
    const int deriv = o[1], nthreads = o[4], maxit = o[5];
    // 1: the exact MPL Hessian; 2: central differences of the gradient
    const int mpl = o[0] == 1 ? (o[6] == 1 && deriv >= 2 ? 2 : 1) : 0;
    const double tol = REAL(tol_)[0];
    if (mpl && d.w)
        Rf_error("core: the modified profile likelihood takes no weights");
    if (maxit < 1 || deriv < 0 || deriv > 2)
        Rf_error("core: bad options");
    treg_warm wm = {nullptr, nullptr, nullptr};
    if (!Rf_isNull(warm)) {
        SEXP wt = TYPEOF(warm) == VECSXP ? core_elt(warm, "theta") : R_NilValue,
             wa = TYPEOF(warm) == VECSXP ? core_elt(warm, "alpha") : R_NilValue,
             wd =
                 TYPEOF(warm) == VECSXP ? core_elt(warm, "dalpha") : R_NilValue;
        if (TYPEOF(wt) != REALSXP || XLENGTH(wt) != q ||
            TYPEOF(wa) != REALSXP || XLENGTH(wa) != n ||
            TYPEOF(wd) != REALSXP || XLENGTH(wd) != (R_xlen_t)n * q)
            Rf_error("core: 'warm' must come from an evaluation on this panel");
        wm.theta = REAL(wt);
        wm.alpha = REAL(wa);
        wm.dalpha = REAL(wd);
    }

    core_outputs res_ =
        core_alloc(n, q, deriv, o[2], o[3], core_spare(warm, n, q));
    SEXP alpha = res_.alpha, status = res_.status, grad = res_.grad,
         hess = res_.hess, sc = res_.sc, da = res_.da;
    treg_out out;
    out.alpha = REAL(alpha);
    out.status = INTEGER(status);
    out.scores = (o[2] && deriv >= 1) ? REAL(sc) : nullptr;
    out.dalpha = o[3] ? REAL(da) : nullptr;
    double *acc = (double *)R_alloc(treg_acc_len(q), sizeof(double));
    const double *th = REAL(theta);
    treg_pass(d, mpl, tol, maxit, wm, th, deriv, out, nthreads, acc);
    const double value = acc[0], passes = acc[treg_acc_len(q) - 1];
    for (int k = 0; k < (deriv >= 1 ? q : 0); ++k)
        REAL(grad)[k] = acc[1 + k];
    if (deriv >= 2) {
        double *H = REAL(hess);
        for (int k = 0; k < q * q; ++k)
            H[k] = acc[1 + q + k];
        if (mpl == 2) {
            treg_out none = {nullptr, nullptr, nullptr, nullptr};
            // acc takes the passes' full accumulators; g the first 1 + q
            mpl_hessian(q, th, H, [&](const double *t, double *g) {
                treg_pass(d, mpl, tol, maxit, wm, t, 1, none, nthreads, acc);
                for (int k = 0; k <= q; ++k)
                    g[k] = acc[k];
            });
        }
    }

    SEXP res = core_result(value, grad, hess, sc, alpha, da, status, passes);
    UNPROTECT(6);
    return res;
}
