// EM3D operation entry points.
#include "common/entry_point.hpp"

// Propagators not available yet: answer MURV_NATIVE_UNSUPPORTED_OPERATION.
MURV_FOR_EACH_VARIANT(MURV_DEFINE_UNAVAILABLE_ENTRY_POINT, 3d, second_vjp)
