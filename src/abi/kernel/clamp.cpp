// The probability clamp bound, and its R accessor.
//
// eps is the one global datum of the library: every clamp reads it afresh,
// nothing inside the library writes it.  2.22e-15 is about ten times the
// double epsilon; at that bound log(eps) is about -34.

#include "../abi.h"

extern "C" {
attribute_visible double eps = 2.22e-15;
}

// .Call accessor: eps() returns the bound, eps(value) stores a new one and
// returns the old one.  Validation of value is done on the R side.
extern "C" SEXP brevanto_eps(SEXP value)
{
    SEXP old = Rf_ScalarReal(eps);
    if (!Rf_isNull(value))
        eps = Rf_asReal(value);
    return old;
}
