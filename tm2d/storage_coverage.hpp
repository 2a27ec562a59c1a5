// What the TM2D entry points ask of a storage record before they run a
// kernel: it must count every stream the plan's forward half writes and its
// reverse half reads.
#pragma once

#include "common/slot_map.hpp"
#include "zivoved_A.h"

namespace murv::tm2d {

// Whether a storage record holds every stream that an operation-1 plan with
// material gradients writes in its forward half and reads in its reverse
// half (the epsilon and sigma streams). A gradient is never formed from
// memory the forward half did not write.
inline bool storage_covers_gradient_streams(const murv_native_plan_config& c, const murv_native_storage* storage) {
    const bool eps = (c.flags & MURV_FLAG_EPSILON_REQUIRES_GRAD) != 0;
    const bool sig = (c.flags & MURV_FLAG_SIGMA_REQUIRES_GRAD) != 0;
    if (c.operation != MURV_NATIVE_OP_VJP || (!eps && !sig)) return true;
    const unsigned needed = sig ? storage_buffer::tm::sigma_snapshots + 1 : storage_buffer::tm::epsilon_snapshots + 1;
    return storage != nullptr && storage->buffer_count >= needed;
}

// The same rule for the Born streams: an operation-2 plan that asks for the
// delta_ca (delta_cb) gradient needs the background E (curl) stream stored by
// its forward half (flag bit 10, 11) and counted by the storage record; an
// operation-3 plan reads all four Born streams.
inline bool storage_covers_born_streams(const murv_native_plan_config& c, const murv_native_storage* storage) {
    namespace sb = storage_buffer::tm;
    const unsigned count = storage != nullptr ? storage->buffer_count : 0;
    if (c.operation == MURV_NATIVE_OP_SECOND_VJP) return count >= sb::curl_snapshots_sc + 1;
    if (c.operation != MURV_NATIVE_OP_JVP) return true;
    if ((c.flags & MURV_FLAG_DELTA_CA_REQUIRES_GRAD) &&
        (!(c.flags & MURV_FLAG_TM2D_STORE_E_SNAPSHOTS) || count < sb::e_snapshots + 1)) {
        return false;
    }
    if ((c.flags & MURV_FLAG_DELTA_CB_REQUIRES_GRAD) &&
        (!(c.flags & MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS) || count < sb::curl_snapshots + 1)) {
        return false;
    }
    return true;
}

}  // namespace murv::tm2d
