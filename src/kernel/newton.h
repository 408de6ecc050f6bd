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
// Stopping: |f| < tol, or a relative change |x - x_new| / (|x_new| + 1) <
// tol, or maxit iterations (maxit >= 1; the callers refuse less).  The
// result is the last accepted trial point; reaching maxit is silent.

#ifndef BREVANTO_NEWTON_H
#define BREVANTO_NEWTON_H

#include <cmath>

#include "../internal.h"

// The merit; R_pow_di(f, 2) is f * f to the last bit.
static inline double newton_merit(double f)
{
    return R_pow_di(f, 2) * 0.5;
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

    for (int iter = 0;;) {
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

        if (std::fabs(f_new) < tol ||
            std::fabs(x - x_new) / (std::fabs(x_new) + 1.0) < tol ||
            ++iter == maxit) {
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
