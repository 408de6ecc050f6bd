// The fitting core of the ordered panels: profile (PL) and modified profile
// (MPL) log-likelihood of a static ordered logit or probit with one effect
// per unit, with exact gradients, per-unit scores, effects and their
// derivatives.
//
// Model.  Responses are coded 1 .. J (J >= 3); unit i owns rows o_i .. o_i
// + T_i - 1 of the stacked X (N x p), y, offset and weights, eta_t = alpha_i
// + offset_t + x_t' beta and
//     P(y_t <= c) = F(kappa_c - eta_t),   c = 1 .. J - 1,
// kappa_0 = -Inf, kappa_J = +Inf.  The unit effects absorb the location of
// the cutpoints, so kappa_1 = 0; the others are searched as log increments,
// kappa_c = kappa_(c-1) + exp(tau_c), c = 2 .. J - 1, which keeps them
// ordered for every theta = (beta, tau_2 .. tau_(J-1)) (q = p + J - 2).
// Internally the derivatives are taken in psi = (beta, kappa_2 ..
// kappa_(J-1)) and mapped to theta at the end (D = d kappa / d tau is
// triangular: d kappa_c / d tau_m = exp(tau_m) for m <= c).
//
// One observation of category c has l(a, b) = log(F(a) - F(b)) with a =
// kappa_c - eta (upper) and b = kappa_(c-1) - eta (lower).  With r_a = f(a)
// / P, r_b = f(b) / P and h1 = f'/f, h2 = f''/f (logit: 1 - 2F and 1 -
// 6 F (1 - F); probit: -z and z^2 - 1), all partial derivatives of l are
// polynomials in r_a, r_b, h1, h2:
//   l_a = r_a, l_b = -r_b, l_aa = h1a r_a - r_a^2, l_ab = r_a r_b,
//   l_bb = -h1b r_b - r_b^2, and the third ones below (third()).
// The alpha-score term is s = -(l_a + l_b) and the information term j =
// -(l_aa + 2 l_ab + l_bb) >= 0 (F log-concave), so each unit's score is
// decreasing in alpha and solve_unit finds its root; the root is finite
// when the unit's responses take two categories at least (the R side
// drops the others).  P and the ratios come from logarithms of the tail
// that is small (log1mexp), so no probability underflows to a cancelled
// difference.
//
// With f_psi the partial derivative of the unit score in psi and J = sum w
// j, d alpha / d psi = f_psi / J =: dal, and a, b move by their partial
// derivatives minus dal.  Unit contributions:
//   PL:   L_i = sum w l; gradient sum w (l_a a_psi + l_b b_psi) (the
//         alpha term vanishes at the root); exact Hessian L_psipsi +
//         f_psi f_psi' / J.
//   MPL:  L_i + 0.5 log J_i - log K_i (no weights), the modified profile
//         likelihood with the expected quantity
//         K_i = sum_t sum_c phat_tc u_c(eta_t) uhat_c(etahat_t),
//         u_c the alpha-score of category c, hats at the ML estimate
//         (theta_hat, alpha_hat_i); phat_c uhat_c = fhat(b_c) - fhat(a_c).
//         The gradient is exact (J through the third derivatives of l, K
//         through the second ones of every category); so is the Hessian,
//         the gradient's derivative along each parameter by the same code
//         on dual numbers (ord_gradient), the effect moving by d alpha /
//         d psi along it.
// A unit the solver leaves with status 2 adds nothing.

#include "../internal.h"
#include "frame.h"
#include "panel.h"
#include "solve.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "dual.h"

namespace
{

// log(1 - exp(d)) for d < 0, accurate at both ends
inline double log1mexp(double d)
{
    return (d > -M_LN2) ? std::log(-std::expm1(d)) : std::log1p(-std::exp(d));
}
// d/dd log(1 - exp(d)) = -1 / expm1(-d)
inline dual log1mexp(dual d) { return {log1mexp(d.v), -d.d / std::expm1(-d.v)}; }

// At one cutpoint argument z: log F, log(1 - F), log f, f'/f and f''/f;
// slopes() the derivatives of f'/f and f''/f in z.
struct ord_logit {
    static inline void point(double z, double *lF, double *lS, double *lf,
                             double *h1, double *h2)
    {
        double e = std::exp(-std::fabs(z)), l1 = std::log1p(e);
        double r = 1.0 / (1.0 + e), F, S;
        if (z >= 0.0) {
            *lF = -l1;
            *lS = -z - l1;
            F = r;
            S = e * r;
        } else {
            *lF = z - l1;
            *lS = -l1;
            F = e * r;
            S = r;
        }
        *lf = *lF + *lS;
        *h1 = S - F;
        *h2 = 1.0 - 6.0 * (F * S);
    }
    // h1 = 1 - 2F, h2 = 1 - 6 F S, with F' = F S
    static inline void slopes(double, double lF, double lS, double *dh1,
                              double *dh2)
    {
        const double F = std::exp(lF), S = std::exp(lS), f = F * S;
        *dh1 = -2.0 * f;
        *dh2 = -6.0 * f * (S - F);
    }
};

struct ord_probit {
    static inline void point(double z, double *lF, double *lS, double *lf,
                             double *h1, double *h2)
    {
        Rf_pnorm_both(z, lF, lS, 2, 1);
        *lf = Rf_dnorm4(z, 0.0, 1.0, 1);
        *h1 = -z;
        *h2 = z * z - 1.0;
    }
    static inline void slopes(double z, double, double, double *dh1,
                              double *dh2)
    {
        *dh1 = -1.0;
        *dh2 = 2.0 * z;
    }
};

// What one observation's category needs: log P, the two ratios and the
// shape terms at its upper (a) and lower (b) cutpoints (0 at an open end).
template <class S> struct ord_obs_t {
    S lP, ra, rb, h1a, h2a, h1b, h2b;
};
using ord_obs = ord_obs_t<double>;

// Cutpoint terms of one predictor, cut m = 1 .. J - 1 at index m.
template <class S> struct ord_cuts_t {
    S *lF, *lS, *lf, *h1, *h2;
};
using ord_cuts = ord_cuts_t<double>;

template <class Link>
inline void cut_point(const ord_cuts &k, int m, double z)
{
    Link::point(z, &k.lF[m], &k.lS[m], &k.lf[m], &k.h1[m], &k.h2[m]);
}

// (d log F / dz = f / F, d log(1 - F) / dz = -f / (1 - F), d log f / dz =
// f'/f)
template <class Link>
inline void cut_point(const ord_cuts_t<dual> &k, int m, dual z)
{
    double lF, lS, lf, h1, h2, dh1, dh2;
    Link::point(z.v, &lF, &lS, &lf, &h1, &h2);
    Link::slopes(z.v, lF, lS, &dh1, &dh2);
    k.lF[m] = {lF, z.d * std::exp(lf - lF)};
    k.lS[m] = {lS, -z.d * std::exp(lf - lS)};
    k.lf[m] = {lf, z.d * h1};
    k.h1[m] = {h1, z.d * dh1};
    k.h2[m] = {h2, z.d * dh2};
}

// Category c (1 .. J) from the terms of its cutpoints.
template <class S>
inline void interval(int c, int J, const ord_cuts_t<S> &k, ord_obs_t<S> *o)
{
    const S zero = S();
    if (c == 1) {
        o->lP = k.lF[1];
        o->ra = s_exp(k.lf[1] - o->lP);
        o->rb = zero;
        o->h1a = k.h1[1];
        o->h2a = k.h2[1];
        o->h1b = o->h2b = zero;
        return;
    }
    if (c == J) {
        o->lP = k.lS[J - 1];
        o->rb = s_exp(k.lf[J - 1] - o->lP);
        o->ra = zero;
        o->h1b = k.h1[J - 1];
        o->h2b = k.h2[J - 1];
        o->h1a = o->h2a = zero;
        return;
    }
    const int a = c, b = c - 1;
    // the difference of the tail that is smaller
    if (k.lS[b] < k.lF[a])
        o->lP = k.lS[b] + log1mexp(k.lS[a] - k.lS[b]);
    else
        o->lP = k.lF[a] + log1mexp(k.lF[b] - k.lF[a]);
    o->ra = s_exp(k.lf[a] - o->lP);
    o->rb = s_exp(k.lf[b] - o->lP);
    o->h1a = k.h1[a];
    o->h2a = k.h2[a];
    o->h1b = k.h1[b];
    o->h2b = k.h2[b];
}

// Second derivatives of l in (a, b).
template <class S> struct ord_second {
    S aa, ab, bb;
};

template <class S> inline ord_second<S> second(const ord_obs_t<S> &o)
{
    ord_second<S> s;
    s.aa = o.h1a * o.ra - o.ra * o.ra;
    s.ab = o.ra * o.rb;
    s.bb = -o.h1b * o.rb - o.rb * o.rb;
    return s;
}

// The a- and b-derivatives of j = -(l_aa + 2 l_ab + l_bb), from the third
// derivatives of l.
template <class S>
inline void third(const ord_obs_t<S> &o, const ord_second<S> &s, S *ja, S *jb)
{
    const S ra = o.ra, rb = o.rb;
    S laaa = o.h2a * ra - o.h1a * ra * ra - 2.0 * ra * s.aa;
    S laab = o.h1a * ra * rb - 2.0 * (ra * ra) * rb;
    S labb = o.h1b * ra * rb + 2.0 * ra * (rb * rb);
    S lbbb = -o.h2b * rb - o.h1b * rb * rb + 2.0 * rb * s.bb;
    *ja = -(laaa + 2.0 * laab + labb);
    *jb = -(laab + 2.0 * labb + lbbb);
}

inline double oxat(const core_data &d, int o, int t, int k)
{
    return d.X[(std::size_t)(o + t) + (std::size_t)k * d.N];
}

struct ord_opts {
    int mpl, deriv, maxit, J;
    double tol;
    const double *kap;      // kappa_0 .. kappa_J
    const double *kap_hat;  // at the estimate (MPL)
    const double *beta_hat; // (MPL)
    const double *alpha_hat;
};

struct ord_out {
    double *alpha, *dalpha, *scores;
    int *status;
};

// The partial derivatives of a and b in psi for category c: -x on beta,
// +1 on kappa_c (for a) and kappa_(c-1) (for b) where those are free.
inline void ab_partial(const core_data &d, int o, int t, int c, int J,
                       double *va, double *vb)
{
    const int p = d.p, q = p + J - 2;
    for (int k = 0; k < p; ++k)
        va[k] = vb[k] = -oxat(d, o, t, k);
    for (int k = p; k < q; ++k)
        va[k] = vb[k] = 0.0;
    if (c >= 2 && c <= J - 1)
        va[p + c - 2] = 1.0;
    if (c - 1 >= 2)
        vb[p + c - 3] = 1.0;
}

// psi -> theta for a gradient-like vector: the kappa part times D'.
inline void to_theta(double *v, int p, int J, const double *kap)
{
    double run = 0.0;
    for (int m = J - 1; m >= 2; --m) {
        run += v[p + m - 2];
        v[p + m - 2] = run * (kap[m] - kap[m - 1]);
    }
}

// The work space of one unit: in doubles, the solve's terms and the
// gradient's (7 T + T + 8 q + 5 (J + 1) + J + 1), then in duals the
// gradient's again for the exact MPL Hessian (8 T + 5 q + 6 (J + 1)).
std::size_t ord_scratch(const core_data &d, int J)
{
    const std::size_t q = (std::size_t)d.p + J - 2, T = (std::size_t)d.Tmax,
                      J1 = (std::size_t)J + 1;
    return 8 * T + 8 * q + 6 * J1 + 2 * (8 * T + 5 * q + 6 * J1) + 16;
}

// The value and the gradient (in psi) of unit i's contribution at the
// effect a of the predictors base (offset + x'beta) and the cutpoints kap
// (kappa_0 .. kappa_J), with d alpha / d psi (dal), the alpha-score's
// derivatives fpsi and the alpha-information (*Ji), and obs the terms of
// each observation at a (already there when `have_terms`, as the solve
// leaves them); on doubles, or on duals for one directional derivative of
// all of them.
template <class Link, class S>
S ord_gradient(const core_data &d, const ord_opts &op, const S *kap,
               const S *base, S a, int i, ord_obs_t<S> *obs,
               const ord_cuts_t<S> &ct, S *dal, S *fpsi, S *gi, S *dJ, S *dK,
               double *va, double *vb, double *fhat, S *Ji_out,
               bool have_terms)
{
    const int T = d.T[i], o = d.start[i], p = d.p, J = op.J, q = p + J - 2;
    const double *y = d.y + o;
    const double *w = d.w ? d.w + o : nullptr;
    for (int t = 0; t < (have_terms ? 0 : T); ++t) {
        const int c = (int)y[t];
        const S eta = a + base[t];
        if (c > 1)
            cut_point<Link>(ct, c - 1, kap[c - 1] - eta);
        if (c < J)
            cut_point<Link>(ct, c, kap[c] - eta);
        interval(c, J, ct, &obs[t]);
    }

    S l = S(), Ji = S();
    for (int k = 0; k < q; ++k)
        fpsi[k] = gi[k] = S();
    for (int t = 0; t < T; ++t) {
        const ord_obs_t<S> &ob = obs[t];
        const ord_second<S> s = second(ob);
        const double wt = w ? w[t] : 1.0;
        const S A = s.aa + s.ab, B = s.ab + s.bb;
        ab_partial(d, o, t, (int)y[t], J, va, vb);
        l += wt * ob.lP;
        Ji -= wt * (A + B);
        for (int k = 0; k < q; ++k) {
            fpsi[k] -= wt * (A * va[k] + B * vb[k]);
            gi[k] += wt * (ob.ra * va[k] - ob.rb * vb[k]);
        }
    }
    for (int k = 0; k < q; ++k)
        dal[k] = fpsi[k] / Ji;
    *Ji_out = Ji;

    S value = l;
    if (op.mpl) {
        // K and the derivatives of J and K
        S K = S();
        for (int k = 0; k < q; ++k)
            dJ[k] = dK[k] = S();
        const double ahat = op.alpha_hat[i];
        for (int t = 0; t < T; ++t) {
            const int c = (int)y[t];
            const ord_obs_t<S> &ob = obs[t];
            const ord_second<S> s = second(ob);
            S ja, jb;
            third(ob, s, &ja, &jb);
            ab_partial(d, o, t, c, J, va, vb);
            for (int k = 0; k < q; ++k)
                dJ[k] += ja * (va[k] - dal[k]) + jb * (vb[k] - dal[k]);

            double bh = d.off ? d.off[o + t] : 0.0;
            for (int k = 0; k < p; ++k)
                bh += oxat(d, o, t, k) * op.beta_hat[k];
            const S eta = a + base[t];
            const double etah = ahat + bh;
            for (int m = 1; m < J; ++m) {
                cut_point<Link>(ct, m, kap[m] - eta);
                double lF, lS, lf, h1, h2;
                Link::point(op.kap_hat[m] - etah, &lF, &lS, &lf, &h1, &h2);
                fhat[m] = std::exp(lf);
            }
            fhat[0] = fhat[J] = 0.0;
            for (int cc = 1; cc <= J; ++cc) {
                ord_obs_t<S> oc;
                interval(cc, J, ct, &oc);
                const ord_second<S> sc2 = second(oc);
                const double wc = fhat[cc - 1] - fhat[cc];
                const S A = sc2.aa + sc2.ab, B = sc2.ab + sc2.bb;
                K += wc * (oc.rb - oc.ra);
                ab_partial(d, o, t, cc, J, va, vb);
                for (int k = 0; k < q; ++k)
                    dK[k] += wc * ((A + B) * dal[k] - A * va[k] - B * vb[k]);
            }
        }
        if (Ji > 0.0 && K > 0.0) {
            value += 0.5 * s_log(Ji) - s_log(K);
            for (int k = 0; k < q; ++k)
                gi[k] += (0.5 / Ji) * dJ[k] - dK[k] / K;
        } else
            value = S{-HUGE_VAL};
    }
    return value;
}

// One unit: adds value, gradient and (deriv 2) the exact Hessian, in psi,
// into acc = [value, gradient (q), hessian (q x q)].  The PL Hessian is
// L_psipsi + f_psi f_psi' / J; the MPL's the derivative of its gradient
// along each parameter psi_m, with the effect moving by d alpha / d psi_m.
template <class Link>
void ord_unit(const core_data &d, const ord_opts &op, const double *beta,
              const ord_out &out, int i, double *acc, double *sc)
{
    const int T = d.T[i], o = d.start[i], p = d.p, J = op.J, q = p + J - 2;
    const int Tm = d.Tmax, J1 = J + 1;
    const double *kap = op.kap, *y = d.y + o;
    const double *w = d.w ? d.w + o : nullptr;
    ord_obs *obs = (ord_obs *)sc; // 7 doubles each
    double *base = sc + 7 * (std::size_t)Tm;
    double *dal = base + Tm, *fpsi = dal + q, *gi = fpsi + q,
           *va = gi + q, *vb = va + q, *dJ = vb + q, *dK = dJ + q,
           *tmp = dK + q;
    ord_cuts ct = {tmp + q, tmp + q + J1, tmp + q + 2 * J1, tmp + q + 3 * J1,
                   tmp + q + 4 * J1};
    double *fhat = tmp + q + 5 * J1;

    double mid = 0.0;
    for (int t = 0; t < T; ++t) {
        double b = d.off ? d.off[o + t] : 0.0;
        for (int k = 0; k < p; ++k)
            b += oxat(d, o, t, k) * beta[k];
        base[t] = b;
        const int c = (int)y[t];
        double m = (c == 1) ? kap[1] - 1.0
                   : (c == J) ? kap[J - 1] + 1.0
                              : 0.5 * (kap[c - 1] + kap[c]);
        mid += m - b;
    }

    double a;
    int status = solve_unit(
        mid / T, op.tol, op.maxit,
        [&](double al, double *jout) {
            double f = 0.0, Ji = 0.0;
            for (int t = 0; t < T; ++t) {
                const int c = (int)y[t];
                const double eta = al + base[t];
                if (c > 1)
                    cut_point<Link>(ct, c - 1, kap[c - 1] - eta);
                if (c < J)
                    cut_point<Link>(ct, c, kap[c] - eta);
                ord_obs &ob = obs[t];
                interval(c, J, ct, &ob);
                const double wt = w ? w[t] : 1.0;
                const double ra = ob.ra, rb = ob.rb;
                f += wt * (rb - ra);
                Ji += wt * (((ra - rb) * (ra - rb) - ob.h1a * ra) + ob.h1b * rb);
            }
            *jout = Ji;
            return f;
        },
        &a);
    if (status == 2) {
        store_no_root(out, i, d.n, q, a);
        return;
    }

    double Ji;
    const double value = ord_gradient<Link, double>(
        d, op, kap, base, a, i, obs, ct, dal, fpsi, gi, dJ, dK, va, vb, fhat,
        &Ji, true);
    acc[0] += value;
    if (op.deriv >= 1)
        for (int k = 0; k < q; ++k)
            acc[1 + k] += gi[k];

    if (op.deriv >= 2 && !op.mpl) {
        double *H = acc + 1 + q;
        for (int t = 0; t < T; ++t) {
            const ord_second<double> s = second(obs[t]);
            const double wt = w ? w[t] : 1.0;
            ab_partial(d, o, t, (int)y[t], J, va, vb);
            for (int k = 0; k < q; ++k)
                for (int k2 = 0; k2 < q; ++k2)
                    H[k + k2 * q] +=
                        wt * ((s.aa * va[k] * va[k2] + s.bb * vb[k] * vb[k2]) +
                              s.ab * (va[k] * vb[k2] + vb[k] * va[k2]));
        }
        for (int k = 0; k < q; ++k)
            for (int k2 = 0; k2 < q; ++k2)
                H[k + k2 * q] += fpsi[k] * dal[k2];
    }
    if (op.deriv >= 2 && op.mpl && std::isfinite(value)) {
        // the duals' work space, after the doubles'
        dual *ds = (dual *)(fhat + J1);
        ord_obs_t<dual> *dobs = (ord_obs_t<dual> *)ds;
        dual *dbase = ds + 7 * (std::size_t)Tm, *dkap = dbase + Tm,
             *ddal = dkap + J1, *dfpsi = ddal + q, *dgi = dfpsi + q,
             *ddJ = dgi + q, *ddK = ddJ + q, *dct = ddK + q;
        ord_cuts_t<dual> dc = {dct, dct + J1, dct + 2 * J1, dct + 3 * J1,
                               dct + 4 * J1};
        double *H = acc + 1 + q;
        for (int m = 0; m < q; ++m) {
            for (int c = 0; c <= J; ++c)
                dkap[c] = {kap[c], (m >= p && c == m - p + 2) ? 1.0 : 0.0};
            for (int t = 0; t < T; ++t)
                dbase[t] = {base[t], m < p ? oxat(d, o, t, m) : 0.0};
            dual dJi;
            ord_gradient<Link, dual>(d, op, dkap, dbase, dual{a, dal[m]}, i,
                                     dobs, dc, ddal, dfpsi, dgi, ddJ, ddK, va,
                                     vb, fhat, &dJi, false);
            for (int k = 0; k < q; ++k)
                H[k + m * q] += dgi[k].d;
        }
    }

    if (out.alpha)
        out.alpha[i] = a;
    if (out.status)
        out.status[i] = status;
    if (out.dalpha) {
        for (int k = 0; k < q; ++k)
            tmp[k] = dal[k];
        to_theta(tmp, p, J, kap);
        for (int k = 0; k < q; ++k)
            out.dalpha[i + (std::size_t)k * d.n] = tmp[k];
    }
    if (out.scores && op.deriv >= 1) {
        for (int k = 0; k < q; ++k)
            tmp[k] = gi[k];
        to_theta(tmp, p, J, kap);
        for (int k = 0; k < q; ++k)
            out.scores[i + (std::size_t)k * d.n] = tmp[k];
    }
}

// kappa_0 .. kappa_J from tau.
void cutpoints(const double *tau, int J, double *kap)
{
    kap[0] = -HUGE_VAL;
    kap[1] = 0.0;
    for (int m = 2; m < J; ++m)
        kap[m] = kap[m - 1] + std::exp(tau[m - 2]);
    kap[J] = HUGE_VAL;
}

// All units at theta: acc = [value, gradient, hessian] in theta.
template <class Link>
void ord_pass(const core_data &d, ord_opts op, const double *theta,
              const ord_out &out, int nthreads, double *acc)
{
    const int p = d.p, J = op.J, q = p + J - 2;
    double *kap = (double *)R_alloc(J + 1, sizeof(double));
    cutpoints(theta + p, J, kap);
    op.kap = kap;
    const int nacc = 1 + q + (op.deriv >= 2 ? q * q : 0);
    core_blocks(d.n, nthreads, nacc, acc, ord_scratch(d, J),
                [&](int i, double *ba, double *sc) {
                    ord_unit<Link>(d, op, theta, out, i, ba, sc);
                });
    if (op.deriv < 1)
        return;
    // psi -> theta: g D, D' H D + diag(g_tau) on the tau block
    double *g = acc + 1;
    if (op.deriv >= 2) {
        double *H = acc + 1 + q;
        for (int k = 0; k < q; ++k)
            to_theta(H + (std::size_t)k * q, p, J, kap); // columns
        double *row = (double *)R_alloc(q, sizeof(double));
        for (int k = 0; k < q; ++k) {
            for (int k2 = 0; k2 < q; ++k2)
                row[k2] = H[k + k2 * q];
            to_theta(row, p, J, kap);
            for (int k2 = 0; k2 < q; ++k2)
                H[k + k2 * q] = row[k2];
        }
        to_theta(g, p, J, kap);
        for (int k = p; k < q; ++k)
            H[k + k * q] += g[k];
    } else
        to_theta(g, p, J, kap);
}

} // namespace

// opts: integer (link, criterion, deriv, scores, dalpha, nthreads, maxit,
// J); link 0 logit, 1 probit; criterion 0 PL, 1 MPL.  theta = (beta, tau);
// theta_hat and alpha_hat (the ML estimate) for the MPL, else NULL.
extern "C" SEXP core_ordered_eval(SEXP cp, SEXP theta, SEXP opts, SEXP tol_,
                                  SEXP theta_hat, SEXP alpha_hat)
{
    core_data d = core_read_panel(cp);
    if (TYPEOF(opts) != INTSXP || XLENGTH(opts) != 8 ||
        TYPEOF(tol_) != REALSXP || XLENGTH(tol_) != 1)
        Rf_error("core: bad options");
    const int *o = INTEGER(opts);
    const int link = o[0], mpl = o[1] == 1, deriv = o[2], nthreads = o[5];
    const int J = o[7], p = d.p, q = p + J - 2, n = d.n;
    if (link < 0 || link > 1 || o[6] < 1 || deriv < 0 || deriv > 2 || J < 2)
        Rf_error("core: bad options");
    if (TYPEOF(theta) != REALSXP || XLENGTH(theta) != q)
        Rf_error("core: 'theta' must hold %d doubles", q);
    for (int r = 0; r < d.N; ++r) {
        const double v = d.y[r];
        if (!(v >= 1.0 && v <= J && v == std::floor(v)))
            Rf_error("core: the responses must be the categories 1 .. %d", J);
    }
    if (mpl && d.w)
        Rf_error("core: the modified profile likelihood takes no weights");
    ord_opts op;
    op.mpl = mpl;
    op.deriv = deriv;
    op.maxit = o[6];
    op.J = J;
    op.tol = REAL(tol_)[0];
    op.kap = op.kap_hat = op.beta_hat = op.alpha_hat = nullptr;
    if (mpl) {
        if (TYPEOF(theta_hat) != REALSXP || XLENGTH(theta_hat) != q ||
            TYPEOF(alpha_hat) != REALSXP || XLENGTH(alpha_hat) != n)
            Rf_error("core: the modified criterion needs theta_hat and "
                     "alpha_hat");
        double *kh = (double *)R_alloc(J + 1, sizeof(double));
        cutpoints(REAL(theta_hat) + p, J, kh);
        op.kap_hat = kh;
        op.beta_hat = REAL(theta_hat);
        op.alpha_hat = REAL(alpha_hat);
    }

    core_outputs res_ = core_alloc(n, q, deriv, o[3], o[4]);
    SEXP alpha = res_.alpha, status = res_.status, grad = res_.grad,
         hess = res_.hess, sc = res_.sc, da = res_.da;
    ord_out out;
    out.alpha = REAL(alpha);
    out.status = INTEGER(status);
    out.scores = (o[3] && deriv >= 1) ? REAL(sc) : nullptr;
    out.dalpha = o[4] ? REAL(da) : nullptr;
    double *acc =
        (double *)R_alloc(1 + q + (std::size_t)q * q, sizeof(double));
    const double *th = REAL(theta);
    auto pass = [&](const double *t, int dv, const ord_out &ou, double *ac) {
        ord_opts op2 = op;
        op2.deriv = dv;
        if (link == 0)
            ord_pass<ord_logit>(d, op2, t, ou, nthreads, ac);
        else
            ord_pass<ord_probit>(d, op2, t, ou, nthreads, ac);
    };
    pass(th, deriv, out, acc);
    const double value = acc[0];
    for (int k = 0; k < (deriv >= 1 ? q : 0); ++k)
        REAL(grad)[k] = acc[1 + k];
    if (deriv >= 2) {
        double *H = REAL(hess);
        for (int k = 0; k < q * q; ++k)
            H[k] = acc[1 + q + k];
        // the MPL's directional derivatives agree with their transposes
        // to rounding; the mean is symmetric to the last bit
        if (mpl)
            for (int k = 0; k < q; ++k)
                for (int k2 = k + 1; k2 < q; ++k2) {
                    const double m = 0.5 * (H[k + k2 * q] + H[k2 + k * q]);
                    H[k + k2 * q] = H[k2 + k * q] = m;
                }
    }

    SEXP res = core_result(value, grad, hess, sc, alpha, da, status, NA_REAL);
    UNPROTECT(6);
    return res;
}
