// A per-shot gradient accumulator [n_shots][n_cells]: cleared before a
// reverse call correlates into it, then added into its output, element by
// element when the output has a shot dimension, else as the sum over shots,
// formed first and then added. The two families form that sum differently,
// both fixed: in shot order from zero (add_shot_sum_to), or as two running
// sums over the even and the odd shots (add_paired_shot_sum_to).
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

    // output[c] += S(c), with S the value of the only shot, or, for several
    // shots, even + odd, the running sums from +0 over the shots 0, 2, 4, ...
    // and 1, 3, 5, ... of the largest even count, plus the last shot after
    // that when the count is odd.
    void add_paired_shot_sum_to(T* output, const ShotBlocks& b) const {
        if (data == nullptr || b.n_cells < 1 || b.n_shots < 1) return;
        const std::int64_t n = b.n_cells, pairs_end = b.n_shots - b.n_shots % 2;
        // Cells in chunks, so that the sums of a chunk stay at hand while the
        // shots stream through.
        constexpr std::int64_t kChunk = 512;
        T even[kChunk], odd[kChunk];
        for (std::int64_t c0 = 0; c0 < n; c0 += kChunk) {
            const std::int64_t len = std::min(kChunk, n - c0);
            T* out = output + c0;
            if (b.n_shots == 1) {
                const T* d = data + c0;
                for (std::int64_t i = 0; i < len; ++i) out[i] += d[i];
                continue;
            }
            std::fill(even, even + len, T{});
            std::fill(odd, odd + len, T{});
            for (std::int64_t s = 0; s < pairs_end; s += 2) {
                const T* de = data + s * n + c0;
                const T* dd = de + n;
                for (std::int64_t i = 0; i < len; ++i) even[i] += de[i], odd[i] += dd[i];
            }
            if (pairs_end == b.n_shots) {
                for (std::int64_t i = 0; i < len; ++i) out[i] += even[i] + odd[i];
            } else {
                const T* last = data + pairs_end * n + c0;
                for (std::int64_t i = 0; i < len; ++i) out[i] += (even[i] + odd[i]) + last[i];
            }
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
