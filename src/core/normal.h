// The standard normal distribution function Phi, its complement and its
// density from one exponential, with the Mills ratios and the log tails
// that the probit needs.
//
// Both tails come from W. J. Cody's rational Chebyshev approximations of
// the error function (Math. Comp. 23, 1969, 631-637), in the form of his
// SPECFUN package (ACM TOMS 19, 1993, 22-32):
//   |x| <= 0.66291:          Phi(x) = 1/2 + x A(x^2)
//   0.66291 < |x| <= sqrt 32: Phi(-|x|) = R1(|x|) e(x)
//   |x| > sqrt 32:            Phi(-|x|) = (1 / sqrt(2 pi) - R2(1/x^2) / x^2)
//                                         e(x) / |x|
// with e(x) = exp(-x^2 / 2), the one exponential; the density is
// e(x) / sqrt(2 pi).  x^2 / 2 is formed exactly as a sum h + l (Dekker's
// product), and e = exp(-h/2) (1 - l/2), so that the exponential keeps
// full precision out in the tails where x^2 has hundreds of units of
// rounding in its argument.
//
// The small tail is R e with R of a few ulps, so the Mills ratio on that
// side, phi / Phi = 1 / (sqrt(2 pi) R), needs no exponential and never
// underflows, and log Phi there is log R - x^2 / 2 without one.

#ifndef BREVANTO_CORE_NORMAL_H
#define BREVANTO_CORE_NORMAL_H

#include <cmath>

static const double nrm_isqrt2pi = 0.398942280401432677939946059934;
static const double nrm_sqrt2pi = 2.50662827463100050241576528481;
static const double nrm_split = 0.66291;
static const double nrm_sqrt32 = 5.656854249492380195206754896838;

// x^2 = h + l exactly (Dekker): h = fl(x^2), l its rounding error.
static inline void nrm_square(double x, double *h, double *l)
{
    const double c = 134217729.0; // 2^27 + 1
    double t = c * x, xh = t - (t - x), xl = x - xh;
    *h = x * x;
    *l = ((xh * xh - *h) + 2.0 * xh * xl) + xl * xl;
}

// exp(-x^2 / 2) to full precision; 0 beyond |x| ~ 38.6.
static inline double nrm_exp(double x)
{
    if (!(std::fabs(x) < 40.0)) // exp(-800) is 0; x^2 would overflow
        return std::isnan(x) ? x : 0.0;
    double h, l;
    nrm_square(x, &h, &l);
    return std::exp(-0.5 * h) * (1.0 - 0.5 * l);
}

// -x^2 / 2, as the sum of its two parts (for the log tails).
static inline double nrm_halfsq(double x)
{
    if (!(std::fabs(x) < 1e150)) // the split would overflow
        return -0.5 * (x * x);
    double h, l;
    nrm_square(x, &h, &l);
    return -0.5 * h - 0.5 * l;
}

// x A(x^2) for |x| <= 0.66291: Phi(x) = 1/2 + that.
static inline double nrm_centre(double x)
{
    static const double a[5] = {2.2352520354606839287, 161.02823106855587881,
                                1067.6894854603709582, 18154.981253343561249,
                                0.065682337918207449113};
    static const double b[4] = {47.20258190468824187, 976.09855173777669322,
                                10260.932208618978205, 45507.789335026729956};
    double xsq = std::fabs(x) > 1.1102230246251565e-16 ? x * x : 0.0;
    double num = a[4] * xsq, den = xsq;
    for (int i = 0; i < 3; ++i) {
        num = (num + a[i]) * xsq;
        den = (den + b[i]) * xsq;
    }
    return x * (num + a[3]) / (den + b[3]);
}

// For y > sqrt 32: R2(1/y^2) / y^2, so that R(y) = (1 / sqrt(2 pi) - that)
// / y; with u = sqrt(2 pi) times it, phi / Phi(-y) = y / (1 - u) and
// phi / Phi(-y) - y = y u / (1 - u), free of cancellation.
static inline double nrm_tail_excess(double y)
{
    static const double p[6] = {0.21589853405795699,    0.1274011611602473639,
                                0.022235277870649807,   0.001421619193227893466,
                                2.9112874951168792e-5,  0.02307344176494017303};
    static const double q[5] = {1.28426009614491121, 0.468238212480865118,
                                0.0659881378689285515,
                                0.00378239633202758244,
                                7.29751555083966205e-5};
    double xsq = 1.0 / (y * y);
    double num = p[5] * xsq, den = xsq;
    for (int i = 0; i < 4; ++i) {
        num = (num + p[i]) * xsq;
        den = (den + q[i]) * xsq;
    }
    return xsq * (num + p[4]) / (den + q[4]);
}

// R(y) for y = |x| > 0.66291: Phi(-y) = R(y) exp(-y^2 / 2).
static inline double nrm_ratio(double y)
{
    if (y <= nrm_sqrt32) {
        static const double c[9] = {
            0.39894151208813466764, 8.8831497943883759412,
            93.506656132177855979,  597.27027639480026226,
            2494.5375852903726711,  6848.1904505362823326,
            11602.651437647350124,  9842.7148383839780218,
            1.0765576773720192317e-8};
        static const double d[8] = {
            22.266688044328115691, 235.38790178262499861,
            1519.377599407554805,  6485.558298266760755,
            18615.571640885098091, 34900.952721145977266,
            38912.003286093271411, 19685.429676859990727};
        double num = c[8] * y, den = y;
        for (int i = 0; i < 7; ++i) {
            num = (num + c[i]) * y;
            den = (den + d[i]) * y;
        }
        return (num + c[7]) / (den + d[7]);
    }
    return (nrm_isqrt2pi - nrm_tail_excess(y)) / y;
}

// Phi(x), 1 - Phi(x), phi(x), and the Mills ratios L1 = phi / Phi(x) and
// L0 = phi / Phi(-x) (finite for every finite x): one exponential.
struct nrm_terms {
    double P, Q, d, L1, L0;
};

static inline nrm_terms nrm_all(double x)
{
    nrm_terms r;
    double e = nrm_exp(x);
    r.d = nrm_isqrt2pi * e;
    double y = std::fabs(x);
    if (y <= nrm_split) {
        double t = nrm_centre(x);
        r.P = 0.5 + t;
        r.Q = 0.5 - t;
        r.L1 = r.d / r.P;
        r.L0 = r.d / r.Q;
        return r;
    }
    double R = nrm_ratio(y), small = R * e, big = (0.5 - small) + 0.5;
    double Ls = 1.0 / (nrm_sqrt2pi * R), Lb = r.d / big;
    if (x > 0.0) {
        r.P = big;
        r.Q = small;
        r.L1 = Lb;
        r.L0 = Ls;
    } else {
        r.P = small;
        r.Q = big;
        r.L1 = Ls;
        r.L0 = Lb;
    }
    return r;
}

// phi(z) / Phi(z) alone: no exponential where z < -0.66291.
static inline double nrm_mills(double z)
{
    if (z < -nrm_split)
        return 1.0 / (nrm_sqrt2pi * nrm_ratio(-z));
    double e = nrm_exp(z), d = nrm_isqrt2pi * e;
    if (z <= nrm_split)
        return d / (0.5 + nrm_centre(z));
    return d / ((0.5 - nrm_ratio(z) * e) + 0.5);
}

// log Phi(z), finite for every finite z.
static inline double nrm_logcdf(double z)
{
    if (z < -nrm_split)
        return std::log(nrm_ratio(-z)) + nrm_halfsq(z);
    if (z <= nrm_split)
        return std::log(0.5 + nrm_centre(z));
    return std::log1p(-nrm_ratio(z) * nrm_exp(z));
}

#endif
