// Where a reverse call's correlations for one material gradient go: through
// the gradient's per-shot accumulator when it is in use (cleared when the
// call starts, its sum over shots added into the gradient when the call
// ends), else straight into the gradient. The accumulator is in use for a
// requested gradient without a shot dimension when both arrays are given.
// The shot sum is formed in the order Sum, which each family fixes (see
// PerShotAccumulator).
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/accumulator.hpp"
#include "common/shot_blocks.hpp"

namespace murv {

enum class ShotSum {
    in_order,  // one running sum over the shots in order
    paired,    // running sums over the even and the odd shots
};

// Sets a gradient shaped like its coefficient to zero: one block of cells,
// or one per shot when batched. A null gradient is left alone.
template <typename T>
void clear_gradient(T* gradient, const ShotBlocks& b, bool batched) {
    if (gradient == nullptr) return;
    const std::int64_t count = b.n_cells * (batched ? b.n_shots : 1);
    if (count > 0) std::fill(gradient, gradient + count, T{});
}

template <typename T, ShotSum Sum>
struct GradientTarget {
    T* output = nullptr;
    T* per_shot = nullptr;
    bool requested = false;
    bool accumulate = false;  // the per-shot accumulator is in use

    GradientTarget() = default;
    GradientTarget(bool wanted, bool batched, T* out, T* accumulator)
        : output(out), per_shot(accumulator), requested(wanted),
          accumulate(wanted && !batched && out != nullptr && accumulator != nullptr) {}

    // The per-shot destination of the correlation: the accumulator when in
    // use, else the gradient itself.
    T* target() const { return accumulate ? per_shot : output; }

    void clear_output(const ShotBlocks& b, bool batched) const {
        if (requested) clear_gradient(output, b, batched);
    }
    void begin(const ShotBlocks& b) const {
        if (accumulate) PerShotAccumulator<T>{per_shot}.clear(b);
    }
    void end(const ShotBlocks& b) const {
        if (!accumulate) return;
        if constexpr (Sum == ShotSum::paired) {
            PerShotAccumulator<T>{per_shot}.add_paired_shot_sum_to(output, b);
        } else {
            PerShotAccumulator<T>{per_shot}.add_shot_sum_to(output, b);
        }
    }
};

}  // namespace murv
