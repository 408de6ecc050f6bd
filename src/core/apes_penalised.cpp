// Average partial effects from the bias-reduced effects of every unit
// (apes(effects = "penalised")), the units a fit dropped for a constant
// response included.
//
// Unit i's effect solves the adjusted score G_i = U_i + A_i = 0, A_i =
// num_i / I_i, with I_i its expected information and num_i = sum_t q_t / 2
// (static) or the forward recursion over the response chain given its
// observed start (dynamic: P(y_{t-1} = 1) and D_t = E[U_{i,<=t} 1{y_t = 1}]
// add (w_t(1) - w_t(0)) D_{t-1}).  For every column j the unit's effect
// sum H_ij = sum_t h_j(eta_t) is corrected for the variance of the root,
//   Hc_ij = H_ij - (sum_t h''_j / 2 + C_ij) / I_i,
// C_ij = sum_t (h'_j(lag 1) - h'_j(lag 0)) D_{t-1}; averaged over the units
// used (flat = 1) it also loses m_ij, the expected contribution of the
// unit's two constant response sequences s = 0, 1,
//   m_ij = sum_s P_is G_ijs,  Hc_ij += -m_ij + m''_ij / (2 I_i),
// with P_is the probability of the sequence and G_ijs the effect summed at
// its lags; m'' in alpha is written out from log P_is and the G_ijs.
//
// Derivatives are exact: every quantity is carried as a dual number
// (value, derivative along one direction of (alpha_i, psi)).  The unit
// solve runs along alpha; d alpha_i / d psi_l = -(dG / d psi_l) /
// (dG / d alpha) by the implicit function theorem; the Jacobian of the
// total in psi_l runs along (d alpha_i / d psi_l, e_l), so it holds the
// change of I_i, D, m and every correction, not only of the sums.
//
// Per unit the caller receives the root, Hc, the plug-in H, m and the
// variance of the unit's error given psi (see pen_unit()); the Jacobians
// of the corrected total, of the plug-in total (H - m where flat) and of
// the plug-in over the units whose response varies are summed over the
// units.

#include "../internal.h"
#include "binary.h"
#include "frame.h"
#include "panel.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "dual.h"

namespace {

// The terms of one linear predictor: P, Q = 1 - P, the density f and its
// derivatives, the information w = f^2 / (P Q), q = f f' / (P Q), the Mills
// ratios L1 = f / P and L0 = f / Q (the scores of y = 1 and y = 0) and
// r1 = f' / f.
struct pen_terms {
    dual P, Q, f, f1, f2, w, q, L1, L0, r1;
};

struct pen_logit {
    static double quantile(double m) { return std::log(m / (1.0 - m)); }
    static inline pen_terms at(dual e)
    {
        double Pv, Qv;
        logit_pq(e.v, &Pv, &Qv);
        pen_terms t;
        t.P = {Pv, Pv * Qv * e.d};
        t.Q = {Qv, -Pv * Qv * e.d};
        t.f = t.P * t.Q;
        t.r1 = t.Q - t.P;
        t.f1 = t.f * t.r1;
        t.f2 = t.f * (1.0 - 6.0 * t.f);
        t.w = t.f;
        t.q = t.f1;
        t.L1 = t.Q;
        t.L0 = t.P;
        return t;
    }
    // log P (one) or log Q
    static inline dual logp(dual e, bool one)
    {
        double Pv, Qv;
        logit_pq(e.v, &Pv, &Qv);
        const double x = one ? -e.v : e.v;
        const double l = x > 0.0 ? -x - std::log1p(std::exp(-x))
                                 : -std::log1p(std::exp(x));
        return one ? dual{l, Qv * e.d} : dual{l, -Pv * e.d};
    }
};

struct pen_probit {
    static double quantile(double m) { return Rf_qnorm5(m, 0.0, 1.0, 1, 0); }
    static inline pen_terms at(dual e)
    {
        nrm_terms r = nrm_all(e.v);
        pen_terms t;
        t.P = {r.P, r.d * e.d};
        t.Q = {r.Q, -r.d * e.d};
        t.f = {r.d, -e.v * r.d * e.d};
        t.r1 = -e;
        t.f1 = t.r1 * t.f;
        t.f2 = (e * e - 1.0) * t.f;
        t.L1 = {r.L1, r.L1 * (-e.v - r.L1) * e.d};
        t.L0 = {r.L0, r.L0 * (r.L0 - e.v) * e.d};
        t.w = t.f * (t.L1 + t.L0);
        t.q = t.r1 * t.w;
        return t;
    }
    static inline dual logp(dual e, bool one)
    {
        const double z = one ? e.v : -e.v;
        nrm_terms r = nrm_all(z);
        const double l = r.P > 1e-300 ? std::log(r.P) : nrm_logcdf(z);
        return one ? dual{l, r.L1 * e.d} : dual{l, -r.L1 * e.d};
    }
};

enum { PEN_CONTINUOUS = 0, PEN_DISCRETE = 1, PEN_LAG = 2 };

struct pen_in {
    const double *psi;
    const int *kind, *group;
    int dynamic, flat;
};

// Per unit, n x p column-major, and the root; status 1 where the solve
// did not converge.
struct pen_out {
    double *alpha, *contrib, *plug, *flat, *var;
    int *status;
};

inline bool switched(const pen_in &in, int j, int k)
{
    return k == j || (in.group[j] >= 0 && in.group[k] == in.group[j]);
}

// One effect at one row: h and its first two alpha-derivatives.
struct pen_h {
    dual h, h1, h2;
};

// The effect of column j at a row whose predictor is bn (for the lag's own
// effect: the predictor without the lag); TL the terms at bn, T0 and T1
// those at the predictor without the lag and with the lag on (dynamic;
// all three the same in a static panel).
template <class Link>
inline pen_h pen_effect(const pen_in &in, const core_data &d, int r, int j,
                        dual bn, const dual *psi,
                        const pen_terms &TL, const pen_terms &T0,
                        const pen_terms &T1)
{
    pen_h o;
    if (in.kind[j] == PEN_CONTINUOUS) {
        o.h = psi[j] * TL.f;
        o.h1 = psi[j] * TL.f1;
        o.h2 = psi[j] * TL.f2;
        return o;
    }
    if (in.kind[j] == PEN_LAG) {
        o.h = bn.v > 0.0 ? T0.Q - T1.Q : T1.P - T0.P;
        o.h1 = T1.f - T0.f;
        o.h2 = T1.f1 - T0.f1;
        return o;
    }
    // the group switched off, then column j on
    dual e0 = bn;
    for (int k = 0; k < d.p; ++k)
        if (switched(in, j, k))
            e0 = e0 - d.X[r + (std::size_t)k * d.N] * psi[k];
    pen_terms A = Link::at(e0), B = Link::at(e0 + psi[j]);
    o.h = e0.v > 0.0 ? A.Q - B.Q : B.P - A.P;
    o.h1 = B.f - A.f;
    o.h2 = B.f1 - A.f1;
    return o;
}

// Scratch of one unit: the effect sums per column, as duals.
struct pen_sums {
    dual *G, *G1, *G2, *C, *S[2], *S1[2], *S2[2];
};

inline void pen_split(double *sc, int p, pen_sums &s, dual **psi)
{
    dual *b = (dual *)sc;
    *psi = b;
    b += p;
    s.G = b;
    s.G1 = b + p;
    s.G2 = b + 2 * p;
    s.C = b + 3 * p;
    for (int k = 0; k < 2; ++k) {
        s.S[k] = b + (4 + 3 * k) * p;
        s.S1[k] = b + (5 + 3 * k) * p;
        s.S2[k] = b + (6 + 3 * k) * p;
    }
}
const int pen_slots = 11; // duals per column in the scratch

// One pass over unit i at alpha a and psi (both duals along one
// direction): returns the adjusted score G; with effects, also I and the
// sums of s, and (flat) lP[s], dlP[s], d2lP[s], the log-probability of each
// constant sequence and its first two alpha-derivatives.
template <class Link>
dual pen_pass(const core_data &d, const pen_in &in, int i, dual a,
              const dual *psi, bool effects, pen_sums &s, dual *Iout,
              dual *lP, dual *dlP, dual *d2lP, int yc = -1)
{
    const int T = d.T[i], o = d.start[i], p = d.p;
    const int lagc = in.dynamic ? p - 1 : -1;
    const dual gamma = in.dynamic ? psi[lagc] : mk(0.0);
    if (effects) {
        const std::size_t nz = (std::size_t)(in.dynamic ? 10 : 4) * p;
        for (std::size_t k = 0; k < nz; ++k)
            s.G[k] = mk(0.0);
        for (int k = 0; k < 2; ++k)
            lP[k] = dlP[k] = d2lP[k] = mk(0.0);
    }
    dual U = mk(0.0), I = mk(0.0), num = mk(0.0), D = mk(0.0), pi1 = mk(0.0);
    for (int t = 0; t < T; ++t) {
        const int r = o + t;
        dual bn = a + (d.off ? d.off[r] : 0.0);
        for (int k = 0; k < p; ++k)
            if (k != lagc)
                bn += d.X[r + (std::size_t)k * d.N] * psi[k];
        // yc = 0 or 1: the unit's response replaced by that constant, its
        // lags with it after each start of the chain
        const bool start = in.dynamic && d.restart[r] == 1;
        const double lag =
            !in.dynamic ? 0.0
            : (yc < 0 || start) ? d.X[r + (std::size_t)lagc * d.N]
                                : (double)yc;
        const double y = yc < 0 ? d.y[r] : (double)yc;
        const bool one = lag > 0.5;
        pen_terms T0, T1;
        dual Dk = mk(0.0);
        if (!in.dynamic) {
            T0 = Link::at(bn);
            I += T0.w;
            num += 0.5 * T0.q;
            T1 = T0;
        } else {
            T0 = Link::at(bn);
            T1 = Link::at(bn + gamma);
            // a chain starts from its observed lag
            const bool fresh = d.restart[r] == 1;
            const dual p1 = fresh ? mk(lag) : pi1, p0 = 1.0 - p1;
            Dk = fresh ? mk(0.0) : D;
            I += p0 * T0.w + p1 * T1.w;
            num += 0.5 * (p0 * T0.q + p1 * T1.q) + (T1.w - T0.w) * Dk;
            D = Dk * (T1.P - T0.P) + p0 * T0.f + p1 * T1.f;
            pi1 = p0 * T0.P + p1 * T1.P;
        }
        const pen_terms &TL = one ? T1 : T0;
        U += y > 0.5 ? TL.L1 : -TL.L0;
        if (!effects)
            continue;
        const bool fresh = in.dynamic && d.restart[r] == 1;
        // the lag each constant sequence s reads at this row
        bool ls[2] = {false, true};
        if (!in.dynamic || fresh)
            ls[0] = ls[1] = one;
        if (in.flat)
            for (int k = 0; k < 2; ++k) {
                const pen_terms &Ts = ls[k] ? T1 : T0;
                const dual es = ls[k] ? bn + gamma : bn;
                lP[k] += Link::logp(es, k == 1);
                if (k == 1) {
                    dlP[k] += Ts.L1;
                    d2lP[k] += Ts.L1 * (Ts.r1 - Ts.L1);
                } else {
                    dlP[k] += -Ts.L0;
                    d2lP[k] += -(Ts.L0 * (Ts.r1 + Ts.L0));
                }
            }
        for (int j = 0; j < p; ++j) {
            if (!in.dynamic) {
                const pen_h e =
                    pen_effect<Link>(in, d, r, j, bn, psi, T0, T0, T0);
                s.G[j] += e.h;
                s.G1[j] += e.h1;
                s.G2[j] += e.h2;
                continue;
            }
            // dynamic: the effect at lag 0 and at lag 1
            pen_h e[2];
            e[0] = pen_effect<Link>(in, d, r, j, bn, psi, T0, T0, T1);
            if (in.kind[j] == PEN_LAG)
                e[1] = e[0];
            else
                e[1] = pen_effect<Link>(in, d, r, j, bn + gamma, psi,
                                        T1, T0, T1);
            const pen_h &eo = e[one];
            s.G[j] += eo.h;
            s.G1[j] += eo.h1;
            s.G2[j] += eo.h2;
            s.C[j] += (e[1].h1 - e[0].h1) * Dk;
            if (in.flat)
                for (int k = 0; k < 2; ++k) {
                    s.S[k][j] += e[ls[k]].h;
                    s.S1[k][j] += e[ls[k]].h1;
                    s.S2[k][j] += e[ls[k]].h2;
                }
        }
    }
    if (Iout)
        *Iout = I;
    return U + num / I;
}

// The root of the adjusted score of unit i: Newton steps inside a bracket
// that is widened until the score changes sign, a bisection wherever a
// step would leave it.  Returns 0 on success.
template <class Link>
int pen_solve(const core_data &d, const pen_in &in, int i, const dual *psi,
              pen_sums &s, double *root, int yc = -1)
{
    // start: the mean predictor where the mean response, shrunk half an
    // observation towards 1/2, is
    const int T = d.T[i], o = d.start[i];
    double ys = 0.0, es = 0.0;
    for (int t = 0; t < T; ++t) {
        const int r = o + t;
        ys += yc < 0 ? d.y[r] : yc;
        double e = d.off ? d.off[r] : 0.0;
        for (int k = 0; k < d.p; ++k)
            e += d.X[r + (std::size_t)k * d.N] * psi[k].v;
        es += e;
    }
    const double m = (ys + 0.5) / (T + 1.0);
    double a = Link::quantile(m) - es / T;
    auto G = [&](double x, double *g1) {
        dual g = pen_pass<Link>(d, in, i, dual{x, 1.0}, psi, false, s,
                                nullptr, nullptr, nullptr, nullptr, yc);
        if (g1)
            *g1 = g.d;
        return g.v;
    };
    // the score decreases in alpha: widen downwards while G(lo) < 0 and
    // upwards while G(hi) > 0
    double lo = a - 1.0, hi = a + 1.0;
    double glo = G(lo, nullptr), ghi = G(hi, nullptr);
    double width = 1.0;
    for (int k = 0; k < 60 && (glo < 0.0 || ghi > 0.0); ++k) {
        width *= 2.0;
        if (glo < 0.0) {
            hi = lo;
            ghi = glo;
            lo -= width;
            glo = G(lo, nullptr);
        }
        if (ghi > 0.0) {
            lo = hi;
            glo = ghi;
            hi += width;
            ghi = G(hi, nullptr);
        }
    }
    if (!(glo >= 0.0 && ghi <= 0.0))
        return 1;
    if (a < lo)
        a = lo;
    if (a > hi)
        a = hi;
    double g;
    for (int it = 0; it < 200; ++it) {
        double g1;
        g = G(a, &g1);
        if (g == 0.0 || std::fabs(g) < 1e-13 * T) {
            *root = a;
            return 0;
        }
        if (g > 0.0)
            lo = a;
        else
            hi = a;
        double next = a - g / g1;
        if (!std::isfinite(next) || next <= lo || next >= hi)
            next = 0.5 * (lo + hi);
        if (std::fabs(next - a) < 1e-15 * (1.0 + std::fabs(a)) ||
            hi - lo < 1e-15 * (1.0 + std::fabs(a))) {
            *root = next;
            return 0;
        }
        a = next;
    }
    *root = a;
    return 1;
}

// The corrected sum of column j from the sums of a pass with effects: its
// value along the pass's direction; H1 its first-order alpha-derivative,
// and (flat) P[s], Gs[s] the probability of constant sequence s and the
// effect summed at its lags, m = sum_s P[s] Gs[s].
inline dual pen_total(const pen_in &in, const pen_sums &s, int j, dual I,
                      const dual *lP, const dual *dlP, const dual *d2lP,
                      double *H1, double *P, double *Gs, double *mv,
                      dual *mout = nullptr)
{
    dual Hc = s.G[j] - (0.5 * s.G2[j] + s.C[j]) / I;
    *H1 = s.G1[j].v;
    *mv = 0.0;
    if (mout)
        *mout = mk(0.0);
    if (!in.flat)
        return Hc;
    dual m = mk(0.0), m1 = mk(0.0), m2 = mk(0.0);
    for (int k = 0; k < 2; ++k) {
        const dual Ps = s_exp(lP[k]);
        const dual g = in.dynamic ? s.S[k][j] : s.G[j];
        const dual g1 = in.dynamic ? s.S1[k][j] : s.G1[j];
        const dual g2 = in.dynamic ? s.S2[k][j] : s.G2[j];
        m += Ps * g;
        m1 += Ps * (dlP[k] * g + g1);
        m2 += Ps *
              ((dlP[k] * dlP[k] + d2lP[k]) * g + 2.0 * dlP[k] * g1 + g2);
        P[k] = Ps.v;
        Gs[k] = g.v;
    }
    *H1 -= m1.v;
    *mv = m.v;
    if (mout)
        *mout = m;
    return Hc - m + 0.5 * m2 / I;
}

// Unit i: its root, the derivatives of the root, its outputs and its part
// of the Jacobian (acc, p x p, d / d psi_l in row l).
//
// The variance of the unit's error given psi, the estimate E_i less its
// target, is taken over the response sequences.  Over all units the
// target is G_i and the variance H1^2 / I_i by the delta method.  Over the
// units used the target is 1{varying} G_i: a unit with a constant response
// has error E_i exactly, a unit whose response varies has error
// H1 (alpha_i - alpha) plus, on average, -sum_s P_s E_i(s) / P(varying)
// (what the constant sequences' errors leave to it), with E_i(s) the
// estimate had the response been constant s, from its own adjusted root.
// So the variance is estimated by E_i^2 for a constant response and by
// H1^2 / I_i + (sum_s P_s E_i(s) / P(varying))^2 otherwise: unbiased over
// the sequences where the delta method holds for the varying ones.  (A
// linearisation alpha_i(s) - alpha_i = U_i(s) / I_i of the constant
// sequences' roots, far out in the tails, overstates the variance by half
// or more.)
template <class Link>
void pen_unit(const core_data &d, const pen_in &in, const pen_out &out, int i,
              double *acc, double *sc)
{
    const int p = d.p, n = d.n;
    const std::size_t pp = (std::size_t)p * p;
    pen_sums s;
    dual *psi;
    pen_split(sc, p, s, &psi);
    double *dal = sc + 2 * (std::size_t)(pen_slots + 1) * p;
    double *es = dal + p; // E_i(s), 2 p
    for (int k = 0; k < p; ++k)
        psi[k] = mk(in.psi[k]);
    double a;
    out.status[i] = pen_solve<Link>(d, in, i, psi, s, &a);
    out.alpha[i] = a;
    if (out.status[i] != 0) {
        for (int j = 0; j < p; ++j) {
            const std::size_t c = i + (std::size_t)j * n;
            out.contrib[c] = out.plug[c] = out.flat[c] = out.var[c] = 0.0;
        }
        return;
    }
    // d alpha / d psi by the implicit function theorem
    const double ga = pen_pass<Link>(d, in, i, dual{a, 1.0}, psi, false, s,
                                     nullptr, nullptr, nullptr, nullptr)
                          .d;
    for (int l = 0; l < p; ++l) {
        psi[l].d = 1.0;
        const double gp = pen_pass<Link>(d, in, i, mk(a), psi, false, s,
                                         nullptr, nullptr, nullptr, nullptr)
                              .d;
        psi[l].d = 0.0;
        dal[l] = -gp / ga;
    }
    dual lP[2], dlP[2], d2lP[2], I;
    double H1, P[2] = {0.0, 0.0}, Gs[2] = {0.0, 0.0}, mv;
    bool varying = false;
    for (int t = 1; t < d.T[i] && !varying; ++t)
        varying = d.y[d.start[i] + t] != d.y[d.start[i]];
    double as[2] = {a, a};
    if (in.flat && varying)
        for (int k = 0; k < 2; ++k) {
            double &ak = as[k];
            const bool ok = pen_solve<Link>(d, in, i, psi, s, &ak, k) == 0;
            if (ok)
                pen_pass<Link>(d, in, i, mk(ak), psi, true, s, &I, lP, dlP,
                               d2lP, k);
            for (int j = 0; j < p; ++j)
                es[k * p + j] = ok ? pen_total(in, s, j, I, lP, dlP, d2lP, &H1,
                                               P, Gs, &mv)
                                         .v
                                   : NAN;
        }
    for (int l = 0; l < p; ++l) {
        psi[l].d = 1.0;
        pen_pass<Link>(d, in, i, dual{a, dal[l]}, psi, true, s, &I, lP, dlP,
                       d2lP);
        psi[l].d = 0.0;
        for (int j = 0; j < p; ++j) {
            dual m;
            const dual Hc =
                pen_total(in, s, j, I, lP, dlP, d2lP, &H1, P, Gs, &mv, &m);
            const std::size_t lj = l + (std::size_t)j * p;
            acc[lj] += Hc.d;
            // the plug-in totals the reported average is scaled from
            acc[pp + lj] += s.G[j].d - m.d;
            if (varying)
                acc[2 * pp + lj] += s.G[j].d;
            if (l == 0) {
                const std::size_t c = i + (std::size_t)j * n;
                double v = H1 * H1 / I.v;
                if (in.flat && !varying)
                    v = Hc.v * Hc.v;
                else if (in.flat) {
                    const double pv = 1.0 - P[0] - P[1];
                    double e = 0.0, vs = 0.0;
                    for (int k = 0; k < 2; ++k)
                        if (std::isfinite(es[k * p + j])) {
                            e += P[k] * es[k * p + j];
                            vs += P[k] * (as[k] - a) * (as[k] - a);
                        }
                    if (pv > 0.0) {
                        const double vr = 1.0 / I.v - vs;
                        v = H1 * H1 * (vr > 0.0 ? vr : 0.0) / pv +
                            (e / pv) * (e / pv);
                    }
                }
                out.contrib[c] = Hc.v;
                out.plug[c] = s.G[j].v;
                out.flat[c] = mv;
                out.var[c] = v;
            }
        }
    }
}

} // namespace

// opts: integer (model 0 logit / 1 probit, dynamic, flat, nthreads).  kind
// and group per column as for core_apes().
extern "C" SEXP core_apes_penalised(SEXP cp, SEXP theta, SEXP kind, SEXP group,
                                   SEXP opts)
{
    core_data d = core_read_panel(cp);
    const int p = d.p, n = d.n;
    if (TYPEOF(theta) != REALSXP || XLENGTH(theta) < p ||
        TYPEOF(kind) != INTSXP || XLENGTH(kind) != p ||
        TYPEOF(group) != INTSXP || XLENGTH(group) != p ||
        TYPEOF(opts) != INTSXP || XLENGTH(opts) != 4 || p < 1)
        Rf_error("core: bad arguments to the penalised partial effects");
    const int *o = INTEGER(opts);
    if (o[0] < 0 || o[0] > 1)
        Rf_error("core: bad options");
    pen_in in;
    in.psi = REAL(theta);
    in.kind = INTEGER(kind);
    in.group = INTEGER(group);
    in.dynamic = o[1] != 0;
    in.flat = o[2] != 0;
    for (int j = 0; j < p; ++j)
        if (in.kind[j] < PEN_CONTINUOUS || in.kind[j] > PEN_LAG ||
            (in.kind[j] == PEN_LAG && (!in.dynamic || j != p - 1)))
            Rf_error("core: bad effect kinds");
    if (in.dynamic && !d.restart)
        Rf_error("core: a dynamic panel needs 'restart' and the lag column");
    if (d.w)
        Rf_error("core: the penalised effects take no weights");
    if (in.dynamic)
        for (int r = 0; r < d.N; ++r) {
            const double l = d.X[r + (std::size_t)(p - 1) * d.N];
            if (l != 0.0 && l != 1.0)
                Rf_error("core: the lag column must be 0 or 1");
        }

    SEXP alpha = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP status = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP contrib = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP plug = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP flat = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP var = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    SEXP jac = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP jac0 = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP jacv = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    pen_out out;
    out.alpha = REAL(alpha);
    out.status = INTEGER(status);
    out.contrib = REAL(contrib);
    out.plug = REAL(plug);
    out.flat = REAL(flat);
    out.var = REAL(var);
    const int nacc = 3 * p * p;
    double *acc = (double *)R_alloc(nacc + 1, sizeof(double));
    const std::size_t scr = 2 * (std::size_t)(pen_slots + 1) * p + 3 * p + 1;
    // a unit costs about 3 p + 10 passes over its rows: interrupts are
    // looked at every 8 blocks
    if (o[0] == 0)
        core_blocks(
            n, o[3], nacc, acc, scr,
            [&](int i, double *ba, double *sc) {
                pen_unit<pen_logit>(d, in, out, i, ba, sc);
            },
            8);
    else
        core_blocks(
            n, o[3], nacc, acc, scr,
            [&](int i, double *ba, double *sc) {
                pen_unit<pen_probit>(d, in, out, i, ba, sc);
            },
            8);
    for (int k = 0; k < p * p; ++k) {
        REAL(jac)[k] = acc[k];
        REAL(jac0)[k] = acc[p * p + k];
        REAL(jacv)[k] = acc[2 * p * p + k];
    }

    const char *names[] = {"alpha",    "status",          "contributions",
                           "plugin",   "flat",            "variance",
                           "jacobian", "jacobian_plugin", "jacobian_varying"};
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 9));
    SEXP parts[] = {alpha, status, contrib, plug, flat, var, jac, jac0, jacv};
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 9));
    for (int k = 0; k < 9; ++k) {
        SET_VECTOR_ELT(res, k, parts[k]);
        SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    }
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(11);
    return res;
}
