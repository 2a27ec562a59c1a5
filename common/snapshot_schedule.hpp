// Which steps store snapshots, where each snapshot sits in its stream, and
// what a stored step weighs in a correlation. A stream is
// [k][n_shots][snapshot of one shot]; step t is stored when step_ratio
// divides it, as snapshot k = t / step_ratio, and its correlation stands for
// the step_ratio steps from t on.
#pragma once

#include <cstdint>
#include <optional>

#include "common/checked.hpp"

namespace murv {

struct SnapshotSchedule {
    std::int64_t step_ratio;

    // The schedule of a requested ratio: every step when it is below 2.
    static SnapshotSchedule every(std::int64_t requested) { return {requested > 1 ? requested : 1}; }

    // Snapshot index of absolute step t, or -1 when t is not stored.
    std::int64_t index(std::int64_t t) const { return t % step_ratio == 0 ? t / step_ratio : -1; }

    // The highest stored step at or below t >= 0.
    std::int64_t stored_at_or_below(std::int64_t t) const { return t - t % step_ratio; }

    // The lowest stored step at or above t >= 0.
    std::int64_t stored_at_or_above(std::int64_t t) const {
        return (t + step_ratio - 1) / step_ratio * step_ratio;
    }

    // The weight of a stored step's correlation.
    template <typename T>
    T weight() const {
        return static_cast<T>(step_ratio);
    }

    // Snapshot k of a stream whose one-shot snapshot holds `cells` elements
    // of `element_bytes` bytes; null for an absent stream, for k < 0, and
    // for a snapshot whose byte offset is not representable, which no buffer
    // can hold.
    template <typename Byte>
    static Byte* block(Byte* stream, std::int64_t k, std::int64_t n_shots, std::int64_t cells,
                       std::int64_t element_bytes) {
        static_assert(sizeof(Byte) == 1);
        if (stream == nullptr || k < 0) return nullptr;
        const std::optional<std::int64_t> offset = checked_product({k, n_shots, cells, element_bytes});
        return offset ? stream + *offset : nullptr;
    }
};

}  // namespace murv
