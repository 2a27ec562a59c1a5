// When an EM3D reverse operation has a per-shot accumulator for a gradient:
// two or more shots, the gradient requested and its coefficient without a
// shot dimension. The workspace requirements size the buffer by this rule
// and the entry points pass it on only under it, so a buffer of zero bytes
// is never written.
#pragma once

#include <cstdint>

#include "zivoved_A.h"

namespace murv {

inline bool shot_accumulator_required(const murv_native_plan_config& c, std::uint32_t gradient,
                                      std::uint32_t batched) {
    return c.n_shots >= 2 && (c.flags & gradient) != 0 && (c.flags & batched) == 0;
}

}  // namespace murv
