// Which steps store snapshots, where each snapshot sits in its stream, and
// what a stored step weighs in a correlation. A stream is
// [k][n_shots][snapshot of one shot]; step t is stored when step_ratio
// divides it, as snapshot k = t / step_ratio, and its correlation stands for
// the step_ratio steps from t on.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "common/checked.hpp"
#include "common/shot_blocks.hpp"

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

// Snapshot k of a stream of Element, typed: the stream is given by any
// pointer to its first byte (null for an absent stream), its snapshots are
// [n_shots][cells] elements of element_bytes bytes each (the size of Element
// unless the storage strides them otherwise), and the result is null as
// SnapshotSchedule::block says.
template <typename Element, typename Stream>
Element* snapshot_block(Stream* stream, std::int64_t k, const ShotBlocks& b,
                        std::int64_t element_bytes = std::int64_t{sizeof(Element)}) {
    using Void = std::conditional_t<std::is_const_v<Element>, const void, void>;
    using Byte = std::conditional_t<std::is_const_v<Element>, const char, char>;
    Byte* first = static_cast<Byte*>(static_cast<Void*>(stream));
    return static_cast<Element*>(
        static_cast<Void*>(SnapshotSchedule::block(first, k, b.n_shots, b.n_cells, element_bytes)));
}

}  // namespace murv
