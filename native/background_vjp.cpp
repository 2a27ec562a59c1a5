// TM2D background vector-Jacobian product: requested through
// MURV_FLAG_BACKGROUND_VJP on an operation-1 plan, and not offered by the CPU
// kernels. Its entry points, like every role a build does not offer, answer
// MURV_NATIVE_UNSUPPORTED_OPERATION and read none of their arguments.
#include "common/entry_point.hpp"

MURV_FOR_EACH_VARIANT(MURV_DEFINE_UNAVAILABLE_ENTRY_POINT, tm, background_vjp)
