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

// The transposes of the two differences, unscaled, over cotangents given by
// an accessor: w(j) is the cotangent at offset j from the index the sum is
// formed at (a stored row, a window of rows or products formed on the fly).
//   transposed_forward_sum:  sum_m c_m (w(-m) - w(m - 1)), the transpose of
//                            ScaledStencil::forward;
//   transposed_backward_sum: sum_m c_m (w(1 - m) - w(m)), the transpose of
//                            ScaledStencil::backward.
// The evaluation order is pinned, with d(m) the m-th paired difference:
//   accuracy 2: d(1);
//   accuracy 4: (1/24) * far first, then c_1 d(1) fused on, where far is
//               d(2) with the sign of c_2 folded in;
//   accuracy 6, 8: c_1 d(1) first, then c_m d(m) fused on, m = 2, 3, 4.
template <int Accuracy, typename T, typename Diff, typename Far>
[[gnu::always_inline]] inline T pinned_transposed_sum(Diff d, Far far) {
    using S = Stencil<Accuracy, T>;
    if constexpr (Accuracy == 2) {
        return d(1);
    } else if constexpr (Accuracy == 4) {
        const T f = (T(1) / T(24)) * far();
        return std::fma(S::c(1), d(1), f);
    } else {
        T s = S::c(1) * d(1);
        for (int m = 2; m <= S::h; ++m) s = std::fma(S::c(m), d(m), s);
        return s;
    }
}

template <int Accuracy, typename T, typename W>
[[gnu::always_inline]] inline T transposed_forward_sum(W w) {
    return pinned_transposed_sum<Accuracy, T>([&](int m) { return w(-m) - w(m - 1); }, [&] { return w(1) - w(-2); });
}

template <int Accuracy, typename T, typename W>
[[gnu::always_inline]] inline T transposed_backward_sum(W w) {
    return pinned_transposed_sum<Accuracy, T>([&](int m) { return w(1 - m) - w(m); }, [&] { return w(2) - w(-1); });
}

// The accessor of values spaced `stride` apart around f: j -> f[j * stride].
template <typename T>
[[gnu::always_inline]] inline auto strided(const T* f, std::int64_t stride) {
    return [f, stride](int j) { return f[j * stride]; };
}

}  // namespace murv
