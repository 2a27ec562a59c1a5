// Shared pieces of the benchmarks: aligned arrays, CPML profiles, the
// single-core memory bandwidth the kernels are compared with, and the
// counters every kernel benchmark reports.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace bench {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// 64-byte aligned array, zero-filled (which also places its pages).
template <typename T>
struct Array {
    std::unique_ptr<T[], FreeDeleter> data;
    std::size_t size = 0;

    Array() = default;
    explicit Array(std::size_t n) : size(n) {
        const std::size_t bytes = ((n * sizeof(T) + 63) / 64) * 64;
        data.reset(static_cast<T*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes)));
        std::memset(data.get(), 0, bytes);
    }
    T* get() { return data.get(); }
    void fill(T v) { std::fill(data.get(), data.get() + size, v); }
};

// CPML profiles of one axis, n cells with `width` absorbing cells on each
// side, on the integer grid (at i) and the half grid (at i + 1/2): a quadratic
// damping ramp d, stretching k and a frequency shift alpha, with
// b = exp(-(d / k + alpha) dt) and a = d (b - 1) / (k (d + k alpha)).
template <typename T>
struct AxisProfiles {
    std::vector<T> a, b, k, a_h, b_h, k_h;

    AxisProfiles(std::int64_t n, std::int64_t width, double dt, double spacing) {
        const double c0 = 299792458.0;
        const double thickness = static_cast<double>(width) * spacing;
        const double d_max = width > 0 ? -3.0 * c0 * std::log(1e-6) / (2.0 * thickness) : 0.0;
        const double alpha_max = 3.14159265358979 * 1e8;
        auto fill = [&](double depth, T& a_out, T& b_out, T& k_out) {
            const double frac = width > 0 ? std::clamp(depth / static_cast<double>(width), 0.0, 1.0) : 0.0;
            const double d = d_max * frac * frac;
            const double kappa = 1.0 + 2.0 * frac * frac;
            const double alpha = alpha_max * (1.0 - frac);
            const double bv = std::exp(-(d / kappa + alpha) * dt);
            a_out = static_cast<T>(d > 0 ? d * (bv - 1.0) / (kappa * (d + kappa * alpha)) : 0.0);
            b_out = static_cast<T>(bv);
            k_out = static_cast<T>(kappa);
        };
        a.resize(n), b.resize(n), k.resize(n), a_h.resize(n), b_h.resize(n), k_h.resize(n);
        const double last = static_cast<double>(n - 1 - width);
        for (std::int64_t i = 0; i < n; ++i) {
            const double x = static_cast<double>(i);
            fill(std::max({width - x, x - last, 0.0}), a[i], b[i], k[i]);
            fill(std::max({width - (x + 0.5), (x + 0.5) - last, 0.0}), a_h[i], b_h[i], k_h[i]);
        }
    }
};

// Bytes per second of a triad a = b + s c over arrays far beyond the caches,
// counted as three 8-byte streams per element.
inline void triad_bandwidth(benchmark::State& state) {
    const std::size_t n = std::size_t{1} << 25;  // 256 MiB per array
    Array<double> a(n), b(n), c(n);
    b.fill(1.0), c.fill(2.0);
    double* __restrict pa = a.get();
    const double* __restrict pb = b.get();
    const double* __restrict pc = c.get();
    const double s = 0.5;
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) pa[i] = pb[i] + s * pc[i];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(3 * n * 8));
}

// Bytes per second of a copy a = b, counted as two 8-byte streams.
inline void copy_bandwidth(benchmark::State& state) {
    const std::size_t n = std::size_t{1} << 25;
    Array<double> a(n), b(n);
    b.fill(1.0);
    for (auto _ : state) {
        std::memcpy(a.get(), b.get(), n * sizeof(double));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(2 * n * 8));
}

// Best-of-three triad rate over arrays far beyond the caches, measured anew
// right after each kernel: on a machine shared with other work the
// bandwidth left to this core drifts, and the kernel is compared with the
// bandwidth of its own moment.
inline double triad_bytes_per_second() {
    const std::size_t n = std::size_t{1} << 25;
    static Array<double> a(n), b(n), c(n);
    static const bool filled = (b.fill(1.0), c.fill(2.0), true);
    (void)filled;
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        double* __restrict pa = a.get();
        const double* __restrict pb = b.get();
        const double* __restrict pc = c.get();
        for (std::size_t i = 0; i < n; ++i) pa[i] = pb[i] + 0.5 * pc[i];
        benchmark::ClobberMemory();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, 3.0 * 8.0 * static_cast<double>(n) / s);
    }
    return best;
}

// Reports a kernel run of `cell_steps` cell updates per iteration that moves
// at least `elements` elements of `element_bytes` bytes per cell update:
// cells per second, bytes per second and the efficiency against the triad.
inline void report_cell_rate(benchmark::State& state, double cell_steps, double elements, double element_bytes) {
    const double cells = static_cast<double>(state.iterations()) * cell_steps;
    const double bytes = cells * elements * element_bytes;
    state.SetItemsProcessed(static_cast<std::int64_t>(cells));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double triad = triad_bytes_per_second();
    state.counters["cells_per_s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
    state.counters["triad_bytes_per_s"] = triad;
    state.counters["efficiency"] = benchmark::Counter(bytes / triad, benchmark::Counter::kIsRate);
}

}  // namespace bench
