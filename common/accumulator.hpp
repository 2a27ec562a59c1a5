// A per-shot gradient accumulator [n_shots][n_cells]: cleared before a
// reverse call correlates into it, then added into its output, element by
// element when the output has a shot dimension, else as the sum over shots,
// formed first from zero in shot order and then added.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/shot_blocks.hpp"

namespace murv {

template <typename T>
struct PerShotAccumulator {
    T* data = nullptr;

    void clear(const ShotBlocks& b) const {
        const std::int64_t count = b.n_shots * b.n_cells;
        if (data != nullptr && count > 0) std::fill(data, data + count, T{});
    }

    // output[c] += sum over s of data[s][c].
    void add_shot_sum_to(T* output, const ShotBlocks& b) const {
        if (data == nullptr || b.n_cells < 1 || b.n_shots < 1) return;
        for (std::int64_t c = 0; c < b.n_cells; ++c) {
            T sum = T{};
            for (std::int64_t s = 0; s < b.n_shots; ++s) sum += data[s * b.n_cells + c];
            output[c] += sum;
        }
    }

    // output[s][c] += data[s][c].
    void add_to(T* output, const ShotBlocks& b) const {
        if (data == nullptr) return;
        const std::int64_t count = b.n_shots * b.n_cells;
        for (std::int64_t i = 0; i < count; ++i) output[i] += data[i];
    }
};

}  // namespace murv
