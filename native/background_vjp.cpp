// TM2D background vector-Jacobian product: requested through
// MURV_FLAG_BACKGROUND_VJP on an operation-1 plan, and not offered by the CPU
// kernels. The entry points refuse every request and read none of their
// arguments.
#include "common/entry_point.hpp"

namespace murv::tm2d {

template <int Accuracy, typename T>
murv_native_status background_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)config, (void)buffers, (void)storage, (void)workspace;
    return MURV_NATIVE_UNSUPPORTED_OPERATION;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, background_vjp)

}  // namespace murv::tm2d
