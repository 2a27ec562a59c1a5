// A coefficient array of one shot, or of every shot when batched, and the
// four arrays of a Born E update.
#pragma once

#include <cstdint>

namespace murv {

template <typename T>
struct Coefficient {
    const T* data;
    bool batched;

    const T* shot(std::int64_t s, std::int64_t n_cells) const { return batched ? data + s * n_cells : data; }
};

// The coefficient arrays of the Born E update; delta_ca is batched like ca
// and delta_cb like cb.
template <typename T>
struct BornCoefficientArrays {
    Coefficient<T> ca, cb, delta_ca, delta_cb;
};

}  // namespace murv
