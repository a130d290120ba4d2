// The C rounding function that compiled model code imports from this library. Nothing of
// <math.h> is included here: it declares roundevenf with another exception specification.
// The shared library binds its own functions locally, so this never resolves to libm's, and
// the body never calls a function of this name.

#include "client/round_even.h"
#include "ostrelrt/export.h"

extern "C" OSTREL_EXPORT float roundevenf(float x) { return ostrelrt::roundEvenFloat(x); }
