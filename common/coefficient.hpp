// A coefficient array of one shot, or of every shot when batched.
#pragma once

#include <cstdint>

namespace murv {

template <typename T>
struct Coefficient {
    const T* data;
    bool batched;

    const T* shot(std::int64_t s, std::int64_t n_cells) const { return batched ? data + s * n_cells : data; }
};

}  // namespace murv
