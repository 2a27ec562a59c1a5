// Typed access to the host's records, shared by every entry point.
#pragma once

#include <cstdint>

#include "zivoved_A.h"

namespace murv {

inline bool has_flag(const murv_native_plan_config& config, std::uint32_t mask) {
    return (config.flags & mask) != 0;
}

// The buffer set seen with element type T: the array in slot `n` (a slot-map
// name) as an input, an output, or an array of cell locations.
template <typename T>
struct SlotReader {
    const murv_native_buffer_set& set;

    const T* read(int n) const { return static_cast<const T*>(set.buffers[n]); }
    T* write(int n) const { return static_cast<T*>(set.buffers[n]); }
    const std::int64_t* locations(int n) const { return static_cast<const std::int64_t*>(set.buffers[n]); }
};

// Storage buffer `i`, or NULL when there is no storage or the record does not
// count that buffer: a buffer at or above buffer_count is never dereferenced.
inline void* storage_array(const murv_native_storage* storage, unsigned i) {
    if (storage == nullptr || i >= storage->buffer_count || i >= MURV_NATIVE_STORAGE_BUFFERS) {
        return nullptr;
    }
    return storage->buffers[i];
}

// Workspace buffer `i`, or NULL under the same rule as storage_array.
inline void* workspace_array(const murv_native_workspace* workspace, unsigned i) {
    if (workspace == nullptr || i >= workspace->buffer_count || i >= MURV_NATIVE_WORKSPACE_BUFFERS) {
        return nullptr;
    }
    return workspace->buffers[i];
}

}  // namespace murv
