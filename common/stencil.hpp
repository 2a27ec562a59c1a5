// Staggered-difference coefficients of each accuracy order, and the two
// staggered differences built from them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace murv {

template <int Accuracy, typename T>
struct Stencil {
    static_assert(Accuracy == 2 || Accuracy == 4 || Accuracy == 6 || Accuracy == 8);
    // Half width: a difference pairs h values on each side.
    static constexpr int h = Accuracy / 2;

    // c_m, m = 1 ... h, each the nearest T to its fraction.
    static constexpr std::array<T, h> coefficients = [] {
        constexpr int num[4][4] = {{1, 0, 0, 0}, {9, -1, 0, 0}, {75, -25, 3, 0}, {1225, -245, 49, -5}};
        constexpr int den[4][4] = {{1, 1, 1, 1}, {8, 24, 1, 1}, {64, 384, 640, 1}, {1024, 3072, 5120, 7168}};
        std::array<T, h> out{};
        for (int m = 0; m < h; ++m) out[m] = static_cast<T>(num[h - 1][m]) / static_cast<T>(den[h - 1][m]);
        return out;
    }();
    static constexpr T c(int m) { return coefficients[m - 1]; }
};

// The two staggered differences, with the inverse spacing rd folded into
// the coefficients: w_m = c_m * rd, so that a difference costs no separate
// scaling product.
template <int Accuracy, typename T>
struct ScaledStencil {
    static constexpr int h = Accuracy / 2;
    std::array<T, h> w;

    explicit ScaledStencil(T rd) {
        for (int m = 1; m <= h; ++m) w[m - 1] = Stencil<Accuracy, T>::c(m) * rd;
    }

    // Half-grid difference at i + 1/2 of the values around f = &f(i):
    //     sum_m w_m (f(i + m) - f(i - m + 1)).
    [[gnu::always_inline]] inline T forward(const T* f, std::int64_t stride) const {
        T s = w[0] * (f[stride] - f[0]);
#pragma GCC unroll 8
        for (int m = 2; m <= h; ++m) s = std::fma(w[m - 1], f[m * stride] - f[(1 - m) * stride], s);
        return s;
    }

    // Integer-grid difference at i of the values around f = &f(i):
    //     sum_m w_m (f(i + m - 1) - f(i - m)).
    [[gnu::always_inline]] inline T backward(const T* f, std::int64_t stride) const {
        T s = w[0] * (f[0] - f[-stride]);
#pragma GCC unroll 8
        for (int m = 2; m <= h; ++m) s = std::fma(w[m - 1], f[(m - 1) * stride] - f[-m * stride], s);
        return s;
    }
};

}  // namespace murv
