// Sizes derived from a plan configuration, in checked 64-bit arithmetic.
#pragma once

#include <cstdint>
#include <optional>

#include "zivoved_A.h"

namespace murv {

// Element size in bytes of the plan's dtype.
inline std::int64_t element_size(const murv_native_plan_config& config) {
    return config.dtype == MURV_DTYPE_FLOAT64 ? 8 : 4;
}

// Cells of one shot's block: ny * nx (TM2D) or nz * ny * nx (EM3D).
std::optional<std::int64_t> cells_per_shot(const murv_native_plan_config& config);

// Bytes of one field-shaped array for all shots.
std::optional<std::int64_t> field_bytes(const murv_native_plan_config& config);

// Fills everything behind the header of `out` with the workspace the plan's
// reverse-time half needs. Returns false, leaving `out` partly filled, when a
// size cannot be represented in signed 64-bit arithmetic.
bool fill_requirements(const murv_native_plan_config& config,
                       struct murv_native_workspace_requirements& out);

// True when every size derived from the configuration is representable.
bool sizes_representable(const murv_native_plan_config& config);

}  // namespace murv
