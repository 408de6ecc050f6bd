// Bracketed Newton solver for one unit's effect: the root of a score f that
// is strictly decreasing in alpha (binary links, truncated regression).
//
//   int solve_unit(double start, double tol, int maxit, Eval eval,
//                  double *root)
//
//   start  first point; the closer to the root the fewer evaluations (the
//          callers start from the data, e.g. the link's inverse of the mean
//          response minus the mean predictor)
//   tol    step tolerance: the solve stops after a Newton step of at most
//          tol (scale + |alpha|); Newton converges quadratically, so the point
//          reached is accurate to about tol^2, i.e. to full precision for
//          tol <= 1e-8
//   maxit  at most this many evaluations after the one at start (>= 1)
//   eval   eval(a, &j) returns f(a) and stores j = -f'(a) >= 0 (the
//          alpha-information); one call is one pass over the unit.  It is
//          called with finite a only.
//   root   the result
//   moved  optional: where given, the solve also stops at a point x whose
//          pending Newton step f(x) / j(x) is at most tol (scale + |x|), with
//          root = x + that step and *moved = the step; the caller moves
//          what eval computed at x by *moved to first order, which is exact
//          to rounding for tol <= 1e-8.  Without it, or where the solve
//          stops otherwise, *moved = 0.  So a start within tol of the root
//          (a warm start at an unchanged psi) costs one evaluation.
//   scale  the unit in which alpha is measured where it is near 0: 1 for
//          the binary links, sigma for the truncated regression, so that
//          rescaling y rescales every step and changes no decision
//
// Returns 0 converged, 1 iteration limit (root: the last point), 2 no
// finite root (f keeps one sign out to |alpha - start| > 1e15 (scale +
// |start|):
// root = +Inf where f > 0, -Inf where f < 0; or f is NaN: root = NaN).
// With status 0 or 1 the last call of eval was at *root, so the caller can
// keep what eval computed there (per-observation probabilities, terms)
// instead of another pass.
//
// Method.  A bracket [lo, hi] with f(lo) > 0 > f(hi) is narrowed by the sign
// of f at every evaluated point.  While one side is still open the step is
// Newton's, capped at a length that grows fourfold per capped step, so an
// information that has underflowed (a far start) cannot throw the iterate
// to an overflow.  Once both sides are known a Newton step that leaves the
// open bracket, or a previous step that did not halve |f|, gives way to
// bisection; so the iterate converges for any continuous decreasing f, and
// quadratically once Newton's steps are accepted near the root.  Also stops
// with status 0 where f = 0 exactly or the bracket has shrunk to a few ulps.

#ifndef BREVANTO_CORE_SOLVE_H
#define BREVANTO_CORE_SOLVE_H

#include <cmath>
#include <cstddef>

template <class Eval>
static inline int solve_unit(double start, double tol, int maxit, Eval eval,
                             double *root, double *moved = nullptr,
                             double scale = 1.0)
{
    if (moved)
        *moved = 0.0;
    const double inf = HUGE_VAL;
    const double reach = 1e15 * (scale + std::fabs(start));
    double x = start, j;
    double f = eval(x, &j);
    double lo = -inf, hi = inf; // f(lo) > 0 > f(hi)
    double cap = 4.0 * scale;   // longest step while the bracket is open
    double fprev = inf;         // |f| before the last step
    for (int it = 0;; ++it) {
        if (std::isnan(f)) {
            *root = f;
            return 2;
        }
        if (f == 0.0) {
            *root = x;
            return 0;
        }
        if (f > 0.0)
            lo = x;
        else
            hi = x;
        double step = f / j; // towards the root: j >= 0, f has the sign
        if (moved && std::fabs(step) <= tol * (scale + std::fabs(x))) {
            *root = x + step;
            *moved = step;
            return 0;
        }
        if (it >= maxit) {
            *root = x;
            return 1;
        }
        double xn;
        bool newton = true;
        if (lo == -inf || hi == inf) {
            if (std::fabs(x - start) > reach) {
                *root = (f > 0.0) ? inf : -inf;
                return 2;
            }
            // j = 0 or an underflowed j gives an infinite or huge step
            if (!(std::fabs(step) <= cap)) {
                step = (f > 0.0) ? cap : -cap;
                cap *= 4.0;
                newton = false;
            }
            // the step heads for the open side: f > 0 sets lo = x, f < 0
            // sets hi = x, so it never re-enters the known side
            xn = x + step;
        } else {
            xn = x + step;
            // a step below half an ulp: x is the root to rounding (the
            // bracket test below would read it as leaving the bracket)
            if (xn == x) {
                *root = x;
                return 0;
            }
            if (!(xn > lo && xn < hi) || std::fabs(f) > 0.5 * fprev) {
                xn = 0.5 * (lo + hi);
                newton = false;
            }
            if (hi - lo <= 4e-16 * (scale + std::fabs(x))) {
                *root = x;
                return 0;
            }
        }
        fprev = std::fabs(f);
        double dist = std::fabs(xn - x);
        x = xn;
        f = eval(x, &j);
        if (newton && dist <= tol * (scale + std::fabs(x)) && !std::isnan(f)) {
            *root = x;
            return 0;
        }
    }
}

// The outputs of unit i that the solver left without a finite root (status
// 2): its effect as returned (+-Inf, or NaN), and zero derivatives of the
// effect and zero scores in each of the q coordinates, so that the unit
// adds nothing to the sums.  Out holds the per-unit outputs alpha, dalpha,
// scores (n x q, by column) and status, each null where not asked for;
// dalpha is n x q, or q x n where by_unit is set.
template <class Out>
static inline void store_no_root(const Out &out, int i, int n, int q,
                                 double alpha, bool by_unit = false)
{
    if (out.alpha)
        out.alpha[i] = alpha;
    if (out.status)
        out.status[i] = 2;
    for (int k = 0; k < q; ++k) {
        if (out.dalpha)
            out.dalpha[by_unit ? k + (std::size_t)i * q
                               : i + (std::size_t)k * n] = 0.0;
        if (out.scores)
            out.scores[i + (std::size_t)k * n] = 0.0;
    }
}

#endif
