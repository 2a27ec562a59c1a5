// Snapshot groups of the EM3D kernels: each group is three buffers (x, y,
// z components), [k][n_shots][nz][ny][nx] of T each, written on the stored
// steps k * step_ratio of a call.
#pragma once

#include <cstdint>
#include <optional>

#include "common/checked.hpp"
#include "common/snapshot_schedule.hpp"
#include "em3d/grid.hpp"
#include "zivoved_A.h"

namespace murv::em3d {

// Whether storage can hold the snapshots at all: storage_mode 0, full
// precision and snapshot_bytes one shot's cells of T.
template <typename T>
bool snapshots_usable(std::int64_t storage_mode, std::int64_t storage_format, std::int64_t snapshot_bytes,
                      std::optional<std::int64_t> n_cells) {
    const std::optional<std::int64_t> bytes = n_cells ? checked_product({*n_cells, sizeof(T)}) : std::nullopt;
    return storage_mode == MURV_STORAGE_MODE_DEVICE && storage_format == MURV_STORAGE_FORMAT_FULL && bytes &&
           snapshot_bytes == *bytes;
}

// The groups of one call. A group that will not be written has three null
// buffers.
template <typename T, int Groups>
struct SnapshotGroups {
    T* buffers[Groups][3] = {};
    SnapshotSchedule schedule{1};

    // Every step_ratio-th absolute step is stored; every step when
    // step_ratio is below 2.
    void every(std::int64_t step_ratio) { schedule = SnapshotSchedule::every(step_ratio); }

    // Takes group `i` when it is wanted and all three of its buffers are
    // given: a group is never written in part.
    void take(int i, bool wanted, T* x, T* y, T* z) {
        if (wanted && x != nullptr && y != nullptr && z != nullptr) {
            buffers[i][0] = x, buffers[i][1] = y, buffers[i][2] = z;
        }
    }

    bool active() const {
        for (int i = 0; i < Groups; ++i) {
            if (buffers[i][0] != nullptr) return true;
        }
        return false;
    }
};

// The rows of one step; `due` when the step is stored and every row can be
// formed (not for a step before 0, nor for an offset beyond 64-bit
// arithmetic). Rows of groups that are not written are null.
template <typename T, int Groups>
struct GroupRows {
    bool due = false;
    T* rows[Groups][3] = {};
};

template <typename T, int Groups>
GroupRows<T, Groups> rows_at(const SnapshotGroups<T, Groups>& groups, i64 t, const Grid& g) {
    GroupRows<T, Groups> r;
    const i64 k = groups.schedule.index(t);
    if (!groups.active() || k < 0) return r;
    for (int i = 0; i < Groups; ++i) {
        for (int c = 0; c < 3; ++c) {
            T* stream = groups.buffers[i][c];
            if (stream == nullptr) continue;
            T* at = snapshot_block<T>(stream, k, g.blocks());
            if (at == nullptr) return GroupRows<T, Groups>{};
            r.rows[i][c] = at;
        }
    }
    r.due = true;
    return r;
}

}  // namespace murv::em3d
