// What every translation unit of brevanto shares: R's headers, the rule on
// floating-point contraction and the mark of an exported symbol.  The
// fitting code (core/, cml/) and the published .C interface (abi/) both
// build on this header and on nothing of each other.

#ifndef BREVANTO_INTERNAL_H
#define BREVANTO_INTERNAL_H

#include <cmath>
#include <cstddef>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/Visibility.h>

// Results are defined by the order of the floating-point operations written
// in the code.  A fused multiply-add rounds once where a * b + c rounds
// twice, so contraction is turned off wherever the compiler would apply it
// (aarch64, or x86-64 built with FMA).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#define BV_EXPORT extern "C" attribute_visible

#endif
