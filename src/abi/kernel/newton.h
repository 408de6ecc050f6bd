// Scalar Newton solver for a unit's incidental parameter.
//
//   double newton_alpha(double start, double tol, int maxit, Eval eval,
//                       double *info_root = nullptr)
//
// Finds a root of the unit's alpha-score f by Newton steps h = f / j, where
// j = -df/dalpha is the alpha-information, safeguarded by a backtracking
// line search on the merit M = f^2 / 2.  `eval(x, &j)` returns f(x) and
// stores j(x); one call is one pass over the unit's observations.
//
// Each trial point is evaluated once: the score and information of the
// accepted trial are those of the next iterate, so no pass is repeated.
// The numbers are those of evaluating j and f afresh at every iterate,
// since both are deterministic functions of the point.
//
// The last evaluation is always at the returned point, so a caller that
// needs quantities at the root can keep them from `eval` (and the
// information from *info_root) instead of another pass.
//
// Stopping, tested in this order on the accepted trial point: |f| < tol, a
// relative change |x - x_new| / (|x_new| + 1) < tol, or the maxit-th
// iteration (maxit >= 1; the callers refuse less).  The result is the last
// accepted trial point; reaching maxit is silent.  A line search that
// reaches the halving limit prints "backtracking failed:  " on the console,
// once for that line search, and accepts its last trial untested.
//
// Rescue.  Every score of the three models is strictly decreasing in
// alpha, so each evaluation's sign says on which side of it the root lies.
// Far from the root the probabilities clamp, f goes flat and j nearly
// vanishes; a stopping test can then hold at a point that is no root (a
// tiny score in the flat tail, or the tiny last step of a failed line
// search).  Such a stop, before the maxit-th iteration, is recognised by
// two tests: the Newton step from the returned point is longer than the
// point's own scale 1 + |x|, or the point lies on the wrong side of an
// earlier evaluation of the same sign (the root is known to be beyond that
// one).  Only then does a bracketed search take over (newton_rescue
// below).  Every other end is returned as the plain iteration left it, to
// the last bit: every converged one, and the maxit-th iterate whether or
// not a test held there, since the caller's maxit asks for that iterate
// (maxit = 1 is one Newton step with its line search).  Non-finite ends
// (empty units, eps = 0 with an infinite step) flow through unchanged too,
// unless a test held there.

#ifndef BREVANTO_NEWTON_H
#define BREVANTO_NEWTON_H

#include <cmath>

#include "../abi.h"

// The merit; R_pow_di(f, 2) is f * f to the last bit.
static inline double newton_merit(double f)
{
    return R_pow_di(f, 2) * 0.5;
}

// What the signs of the scores seen say about the root: f > 0 at lo and
// f < 0 at hi, so (f decreasing) the root lies in (lo, hi).  An infinite
// end means no evaluation of that sign yet.
struct newton_bracket {
    double lo, hi;
};

static inline void newton_note(newton_bracket *b, double x, double f)
{
    if (!std::isfinite(x))
        return;
    if (f > 0.0 && x > b->lo)
        b->lo = x;
    else if (f < 0.0 && x < b->hi)
        b->hi = x;
}

// A point counts as a root when the Newton step from it is shorter than
// its scale 1 + |x|.  |f| alone says little: in the flat tails the score
// rounds to (near) zero while the information vanishes faster.  Strict, so
// f = j = 0 (an empty unit, or both underflowed) is no root.
static inline bool newton_near(double x, double f, double j)
{
    return std::fabs(f) < j * (1.0 + std::fabs(x));
}

// Whether the plain iteration ended at (x, f, j) away from any root; b
// holds the evaluations before that last one.  The margin of the side test
// keeps a converged end, whose neighbours differ from it by rounding only,
// from ever counting as a wrong side.
static inline bool newton_astray(double x, double f, double j, double tol,
                                 const newton_bracket *b)
{
    if (!(std::isfinite(x) && std::isfinite(f) && std::isfinite(j)))
        return false;
    if (!newton_near(x, f, j))
        return true;
    const double gap = std::fmax(1e-3, tol) * (1.0 + std::fabs(x));
    return (f > 0.0 && b->lo - x > gap) || (f < 0.0 && x - b->hi > gap);
}

// A point strictly inside (lo, hi), or NaN when none is representable.
// Wide brackets are halved on the scale asinh(x), logarithmic for large
// |x| and linear near 0, so a bracket reaching into the flat tail at 1e14
// shrinks to the root's scale in a few dozen steps instead of some fifty.
static inline double newton_split(double lo, double hi)
{
    double m = (hi - lo > 1.0)
                   ? std::sinh(0.5 * std::asinh(lo) + 0.5 * std::asinh(hi))
                   : 0.5 * lo + 0.5 * hi;
    if (!(m > lo && m < hi))
        m = 0.5 * lo + 0.5 * hi;
    return (m > lo && m < hi) ? m : NAN;
}

// Bracketed search from the finite point (x, f, j) where the plain
// iteration went astray; x_end is what the plain iteration returned.
// First the bracket is completed: from x both ways at distances 1, 2, 4,
// .. while no sign is known, then from the first end found outward, again
// from distance 1 (the probit score is exactly 0 beyond |eta| of about 38
// on both sides, so the steps must not outgrow the window between).  Then
// Newton steps inside the bracket, with a split of it whenever a step would
// leave it or the previous step failed to reduce |f|.  It stops on the
// plain rules (|f| < tol at a root, relative Newton change < tol), when the
// bracket is narrower than tol relative, or when it admits no further
// point.  Where no sign change turns up (a unit without a finite root, an
// empty unit) or an evaluation is not finite, x_end is evaluated once more
// and returned: the plain result, and the last evaluation still at the
// returned point.
template <class Eval>
static double newton_rescue(double x, double f, double j, double x_end,
                            double tol, newton_bracket b, Eval eval,
                            double *info_root)
{
    const int max_doublings = 64; // reach 2^64 on each side
    const int max_steps = 400;    // splits and steps inside the bracket
    newton_note(&b, x, f);

    bool has_lo = std::isfinite(b.lo), has_hi = std::isfinite(b.hi);
    bool fresh = true; // the last evaluation was at x
    bool ok = true;
    double x_new, f_new, j_new;
    double from = has_hi ? b.hi : (has_lo ? b.lo : x);
    int k = 0, lim = 2 * max_doublings;
    while (!(has_lo && has_hi) && k < lim) {
        bool one_side = has_lo || has_hi;
        double step = std::ldexp(1.0, one_side ? k : k / 2);
        bool down = one_side ? has_hi : (k % 2 == 0);
        x_new = down ? from - step : from + step;
        f_new = eval(x_new, &j_new);
        fresh = false;
        ++k;
        if (!std::isfinite(f_new) || !std::isfinite(j_new)) {
            ok = false;
            break;
        }
        if (std::fabs(f_new) < tol && newton_near(x_new, f_new, j_new)) {
            if (info_root)
                *info_root = j_new;
            return x_new;
        }
        newton_note(&b, x_new, f_new);
        bool was_one = one_side;
        has_lo = std::isfinite(b.lo);
        has_hi = std::isfinite(b.hi);
        if (!was_one && (has_lo || has_hi)) {
            // the first sign: expand from there, from distance 1 again
            from = has_hi ? b.hi : b.lo;
            k = 0;
            lim = max_doublings;
        }
        if (std::fabs(f_new) < std::fabs(f) || !(f == f)) {
            x = x_new;
            f = f_new;
            j = j_new;
            fresh = true;
        }
    }
    ok = ok && has_lo && has_hi;

    bool newton_ok = true, root = false;
    for (int s = 0; ok && s < max_steps; ++s) {
        double cand = x + (1.0 / j) * f;
        bool newton = newton_ok && j > 0.0 && cand > b.lo && cand < b.hi;
        if (!newton)
            cand = newton_split(b.lo, b.hi);
        if (!(cand == cand) || cand == x) {
            // the bracket is down to adjacent doubles
            root = newton_near(x, f, j);
            break;
        }
        x_new = cand;
        f_new = eval(x_new, &j_new);
        fresh = false;
        if (!std::isfinite(f_new) || !std::isfinite(j_new)) {
            ok = false;
            break;
        }
        bool done =
            (std::fabs(f_new) < tol && newton_near(x_new, f_new, j_new)) ||
            (newton && std::fabs(x - x_new) / (std::fabs(x_new) + 1.0) < tol);
        newton_note(&b, x_new, f_new);
        newton_ok = !newton || std::fabs(f_new) < std::fabs(f);
        x = x_new;
        f = f_new;
        j = j_new;
        fresh = true;
        if (done) {
            root = true;
            break;
        }
        if ((b.hi - b.lo) / (std::fabs(x) + 1.0) < tol) {
            root = newton_near(x, f, j);
            break;
        }
    }
    // Only a root of the computed score is returned.  The clamped probit
    // score is monotone only where no observation is clamped on the side
    // that pushes towards the root; beyond, the terms decay and a sign seen
    // there can mislead the bracket onto a flat stretch.
    if (!ok || !root)
        x = x_end;
    if (!ok || !root || !fresh)
        f = eval(x, &j);
    if (info_root)
        *info_root = j;
    return x;
}

template <class Eval>
static inline double newton_alpha(double start, double tol, int maxit,
                                  Eval eval, double *info_root = nullptr)
{
    const double step_factor = 0.5; // halves step and slope term
    const double decrease = 1e-4;   // sufficient-decrease weight
    const int max_halvings = 101;   // smallest step tried: h * 2^-101

    double x = start, j;
    double f = eval(x, &j);
    double merit = newton_merit(f);
    newton_bracket b = {-INFINITY, INFINITY};
    double x_fin = NAN, f_fin = NAN, j_fin = NAN; // last finite iterate

    for (int iter = 0;;) {
        newton_note(&b, x, f);
        if (std::isfinite(x) && std::isfinite(f) && std::isfinite(j)) {
            x_fin = x;
            f_fin = f;
            j_fin = j;
        }
        double h = (1.0 / j) * f;
        double slope = -2.0 * merit; // d/dt M(x + t h) at t = 0, = -f^2

        double x_new = x + h, j_new;
        double f_new = eval(x_new, &j_new);
        double merit_new = newton_merit(f_new);
        // A NaN merit fails the test and is accepted, so NaN reaches the
        // result instead of looping.  The slope term halves with the step,
        // so after some 40 halvings the bound rounds to the old merit: the
        // halving limit is reached only where every trial raises the merit.
        for (int left = max_halvings; merit_new > slope * decrease + merit;) {
            newton_note(&b, x_new, f_new);
            h = step_factor * h;
            slope = step_factor * slope;
            x_new = x + h;
            f_new = eval(x_new, &j_new);
            merit_new = newton_merit(f_new);
            if (--left == 0) {
                Rprintf("backtracking failed:  \n");
                break;
            }
        }

        ++iter;
        const bool on_test =
            std::fabs(f_new) < tol ||
            std::fabs(x - x_new) / (std::fabs(x_new) + 1.0) < tol;
        if (on_test || iter == maxit) {
            // the maxit-th iterate is returned whether or not a test held
            if (on_test && iter < maxit) {
                // a non-finite stop (an infinite step) is rescued from the
                // last finite iterate; an empty unit keeps its NaN
                if (!std::isfinite(x_new) && std::isfinite(x_fin) &&
                    !newton_near(x_fin, f_fin, j_fin))
                    return newton_rescue(x_fin, f_fin, j_fin, x_new, tol, b,
                                         eval, info_root);
                if (newton_astray(x_new, f_new, j_new, tol, &b))
                    return newton_rescue(x_new, f_new, j_new, x_new, tol, b,
                                         eval, info_root);
            }
            if (info_root)
                *info_root = j_new;
            return x_new;
        }

        x = x_new;
        f = f_new;
        j = j_new;
        merit = merit_new;
    }
}

#endif
