// Numbers with one directional derivative (forward-mode differentiation):
// code written once over a template type gives exact first derivatives
// when run on `dual`, e.g. the second derivatives of a criterion as the
// derivatives of its exact gradient along each parameter.
#ifndef BREVANTO_CORE_DUAL_H
#define BREVANTO_CORE_DUAL_H

#include <cmath>

struct dual {
    double v, d;
};

inline dual mk(double v) { return {v, 0.0}; }
inline dual operator+(dual a, dual b) { return {a.v + b.v, a.d + b.d}; }
inline dual operator-(dual a, dual b) { return {a.v - b.v, a.d - b.d}; }
inline dual operator-(dual a) { return {-a.v, -a.d}; }
inline dual operator*(dual a, dual b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
inline dual operator/(dual a, dual b)
{
    const double r = a.v / b.v;
    return {r, (a.d - r * b.d) / b.v};
}
inline dual operator+(dual a, double b) { return {a.v + b, a.d}; }
inline dual operator+(double a, dual b) { return {a + b.v, b.d}; }
inline dual operator-(dual a, double b) { return {a.v - b, a.d}; }
inline dual operator-(double a, dual b) { return {a - b.v, -b.d}; }
inline dual operator*(dual a, double b) { return {a.v * b, a.d * b}; }
inline dual operator*(double a, dual b) { return {a * b.v, a * b.d}; }
inline dual operator/(dual a, double b) { return {a.v / b, a.d / b}; }
inline dual operator/(double a, dual b)
{
    const double r = a / b.v;
    return {r, -r * b.d / b.v};
}
inline dual &operator+=(dual &a, dual b) { return a = a + b; }
inline dual &operator-=(dual &a, dual b) { return a = a - b; }
inline bool operator<(dual a, dual b) { return a.v < b.v; }
inline bool operator>(dual a, double b) { return a.v > b; }

inline double value_of(double x) { return x; }
inline double value_of(dual x) { return x.v; }

inline double s_exp(double x) { return std::exp(x); }
inline dual s_exp(dual x)
{
    const double e = std::exp(x.v);
    return {e, e * x.d};
}
inline double s_log(double x) { return std::log(x); }
inline dual s_log(dual x) { return {std::log(x.v), x.d / x.v}; }

#endif
