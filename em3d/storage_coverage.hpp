// What the EM3D entry points ask of a storage record before they run a
// kernel: a plan that asks for a gradient needs storage that can hold every
// stream group its reverse half will read, so that no gradient is formed
// from memory the forward half did not write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/checked.hpp"
#include "common/slot_map.hpp"
#include "zivoved_A.h"

namespace murv::em3d {

// A stream group that a gradient reads: buffers first ... first + 2, written
// by the forward half only when flag `store` is set too (0: whenever the
// buffers are given).
struct GroupNeed {
    std::uint32_t gradient;
    std::uint32_t store;
    unsigned first;
};

// The groups each operation's gradients read.
inline std::span<const GroupNeed> group_needs(std::int32_t operation) {
    namespace sb = storage_buffer::em;
    // Operation 1: the epsilon and sigma streams.
    static constexpr GroupNeed kVjp[] = {
        {MURV_FLAG_EPSILON_REQUIRES_GRAD, 0, sb::epsilon_snapshots_x},
        {MURV_FLAG_SIGMA_REQUIRES_GRAD, 0, sb::sigma_snapshots_x},
    };
    // Operation 2: delta_ca reads the background E, delta_cb its curl.
    static constexpr GroupNeed kJvp[] = {
        {MURV_FLAG_DELTA_CA_REQUIRES_GRAD, MURV_FLAG_EM3D_STORE_E_SNAPSHOTS, sb::e_snapshots_x},
        {MURV_FLAG_DELTA_CB_REQUIRES_GRAD, MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS, sb::curl_snapshots_x},
    };
    // Operation 3: ca (bit 4) reads both E groups, cb (bit 5) both curl
    // groups, and delta_ca, delta_cb as in operation 2.
    static constexpr GroupNeed kSecondVjp[] = {
        {MURV_FLAG_EPSILON_REQUIRES_GRAD, MURV_FLAG_EM3D_STORE_E_SNAPSHOTS, sb::e_snapshots_x},
        {MURV_FLAG_EPSILON_REQUIRES_GRAD, 0, sb::e_snapshots_x_sc},
        {MURV_FLAG_SIGMA_REQUIRES_GRAD, MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS, sb::curl_snapshots_x},
        {MURV_FLAG_SIGMA_REQUIRES_GRAD, 0, sb::curl_snapshots_x_sc},
        {MURV_FLAG_DELTA_CA_REQUIRES_GRAD, MURV_FLAG_EM3D_STORE_E_SNAPSHOTS, sb::e_snapshots_x},
        {MURV_FLAG_DELTA_CB_REQUIRES_GRAD, MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS, sb::curl_snapshots_x},
    };
    switch (operation) {
    case MURV_NATIVE_OP_VJP: return kVjp;
    case MURV_NATIVE_OP_JVP: return kJvp;
    case MURV_NATIVE_OP_SECOND_VJP: return kSecondVjp;
    default: return {};
    }
}

// Whether the storage holds every group the plan's gradients read: for each
// requested gradient, its groups' store flags set and their three buffers
// counted and non-null, in full-precision storage whose snapshot_bytes is
// one shot's cells of `element_bytes`. A plan that asks for no gradient is
// covered.
inline bool storage_covers_gradient_streams(const murv_native_plan_config& c, const murv_native_storage* storage,
                                            std::int64_t element_bytes) {
    const std::span<const GroupNeed> needs = group_needs(c.operation);
    bool wanted = false;
    for (const GroupNeed& n : needs) wanted = wanted || (c.flags & n.gradient) != 0;
    if (!wanted) return true;
    if (storage == nullptr || storage->storage_format != MURV_STORAGE_FORMAT_FULL) return false;
    const std::optional<std::int64_t> bytes = checked_product({c.nz, c.ny, c.nx, element_bytes});
    if (!bytes || storage->snapshot_bytes != *bytes) return false;
    for (const GroupNeed& n : needs) {
        if ((c.flags & n.gradient) == 0) continue;
        if (n.store != 0 && (c.flags & n.store) == 0) return false;
        if (storage->buffer_count < n.first + 3) return false;
        for (unsigned i = n.first; i < n.first + 3; ++i) {
            if (storage->buffers[i] == nullptr) return false;
        }
    }
    return true;
}

}  // namespace murv::em3d
