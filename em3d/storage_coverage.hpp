// What the EM3D entry points ask of a storage record before they run a
// kernel: an operation-1 plan that asks for a material gradient needs
// storage that can hold the stream group its reverse half will read.
#pragma once

#include <cstdint>
#include <optional>

#include "common/checked.hpp"
#include "common/slot_map.hpp"
#include "zivoved_A.h"

namespace murv::em3d {

// Whether the storage holds the epsilon group (buffers 0-2) when bit 4 is
// set and the sigma group (3-5) when bit 5 is set, for an operation-1 plan:
// full-precision elements, snapshot_bytes one shot's cells of
// `element_bytes`, and the group's buffers counted and non-null. Any other
// plan is covered. A gradient is never formed from memory the forward half
// did not write.
inline bool storage_covers_gradient_streams(const murv_native_plan_config& c, const murv_native_storage* storage,
                                            std::int64_t element_bytes) {
    namespace sb = storage_buffer::em;
    const bool eps = (c.flags & MURV_FLAG_EPSILON_REQUIRES_GRAD) != 0;
    const bool sig = (c.flags & MURV_FLAG_SIGMA_REQUIRES_GRAD) != 0;
    if (c.operation != MURV_NATIVE_OP_VJP || (!eps && !sig)) return true;
    if (storage == nullptr || storage->storage_format != MURV_STORAGE_FORMAT_FULL) return false;
    const std::optional<std::int64_t> bytes = checked_product({c.nz, c.ny, c.nx, element_bytes});
    if (!bytes || storage->snapshot_bytes != *bytes) return false;
    const auto group = [&](unsigned first) {
        if (storage->buffer_count < first + 3) return false;
        for (unsigned i = first; i < first + 3; ++i) {
            if (storage->buffers[i] == nullptr) return false;
        }
        return true;
    };
    return (!eps || group(sb::epsilon_snapshots_x)) && (!sig || group(sb::sigma_snapshots_x));
}

}  // namespace murv::em3d
