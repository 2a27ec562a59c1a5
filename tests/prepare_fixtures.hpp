// Shared pieces of the preparation tests: the exported kernels of each role
// by element type, the 64 preparation entry points, small random problems,
// and reference computations written in the order the kernels follow.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/constants.hpp"
#include "zivoved_A.h"

namespace prep_test {

// Function-pointer types built from the library's parameter-list macro for each role, so every
// exported kernel of one role and element type T fits in one vector and can be called through the
// same signature.
template <typename T>
using PrepareMaterialFn = void (*)(MURV_KERNEL_PARAMS_prepare_material(T));
template <typename T>
using PrepareBornMaterialFn = void (*)(MURV_KERNEL_PARAMS_prepare_born_material(T));
template <typename T>
using PrepareSourceFn = void (*)(MURV_KERNEL_PARAMS_prepare_source(T));
template <typename T>
using SourceVjpFn = void (*)(MURV_KERNEL_PARAMS_source_vjp(T));

// Pairs a kernel with its exported name, so a failing assertion can print which variant produced
// the value.
template <typename Fn>
struct Named {
    std::string name;
    Fn fn;
};

// The eight exported names of each role for element type T (both families,
// every accuracy).
template <typename T>
struct Kernels {
    // Each vector is filled in the order the MURV_FOR_EACH_VARIANT lines below run, with the tm
    // family first and then 3d. Tests that use element [0] therefore call the first tm variant the
    // macro yields.
    std::vector<Named<PrepareMaterialFn<T>>> prepare_material;
    std::vector<Named<PrepareBornMaterialFn<T>>> prepare_born_material;
    std::vector<Named<PrepareSourceFn<T>>> prepare_source;
    std::vector<Named<SourceVjpFn<T>>> source_vjp;
};

struct AllKernels {
    Kernels<float> f;
    Kernels<double> d;
    // of<T>() picks the float or the double set at compile time. Any T other than float falls to
    // the double set, so only float and double are meaningful arguments.
    template <typename T>
    Kernels<T>& of() {
        if constexpr (std::is_same_v<T, float>) {
            return f;
        } else {
            return d;
        }
    }
};

// Two-level stringizing lets MURV_KERNEL_NAME or MURV_ENTRY_POINT_NAME expand to the real symbol
// before the inner macro quotes it. A single # would quote the unexpanded macro call instead.
#define PREP_TEST_STRING(x) PREP_TEST_STRING_(x)
#define PREP_TEST_STRING_(x) #x
// Appends one {name, address} pair to the role's vector for the given type. It relies on a local
// named all being in scope where it expands.
#define PREP_TEST_COLLECT(family, accuracy, type, role)                                 \
    all.of<type>().role.push_back({PREP_TEST_STRING(MURV_KERNEL_NAME(family, accuracy, type, role)), \
                                   &MURV_KERNEL_NAME(family, accuracy, type, role)});

template <typename T>
const Kernels<T>& kernels() {
    // The local static is built once, on the first call of either instantiation, and holds both
    // element types. kernels<float>() and kernels<double>() therefore share one collection.
    static AllKernels all = [] {
        AllKernels all;
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, tm, prepare_material)
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, 3d, prepare_material)
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, tm, prepare_born_material)
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, 3d, prepare_born_material)
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, tm, prepare_source)
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, 3d, prepare_source)
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, tm, source_vjp)
        MURV_FOR_EACH_VARIANT(PREP_TEST_COLLECT, 3d, source_vjp)
        return all;
    }();
    return all.of<T>();
}

// One preparation entry point with what selects it.
struct Entry {
    std::string name;
    int ndim;
    std::uint32_t dtype;
    std::uint32_t accuracy;
    std::uint32_t operation;
    murv_native_entry_point fn;
};

// ndim is 2 for the tm family and 3 otherwise, and dtype follows the C++ type. operation is read
// from the enclosing local variable, so each expansion must come after that variable holds the
// matching role.
#define PREP_TEST_ENTRY(family, accuracy, type, role)                                              \
    entries.push_back({PREP_TEST_STRING(MURV_ENTRY_POINT_NAME(family, accuracy, type, role)),      \
                       std::string(#family) == "tm" ? 2 : 3,                                       \
                       std::is_same_v<type, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32,     \
                       accuracy, operation, &MURV_ENTRY_POINT_NAME(family, accuracy, type, role)});

inline const std::vector<Entry>& preparation_entry_points() {
    static const std::vector<Entry> all = [] {
        std::vector<Entry> entries;
        // operation is reassigned before each role's pair of expansions. Every pushed Entry keeps
        // the value current at its own expansion.
        std::uint32_t operation = MURV_NATIVE_OP_PREPARE_MATERIAL;
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, tm, prepare_material)
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, 3d, prepare_material)
        operation = MURV_NATIVE_OP_PREPARE_BORN_MATERIAL;
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, tm, prepare_born_material)
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, 3d, prepare_born_material)
        operation = MURV_NATIVE_OP_PREPARE_SOURCE;
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, tm, prepare_source)
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, 3d, prepare_source)
        operation = MURV_NATIVE_OP_SOURCE_VJP;
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, tm, source_vjp)
        MURV_FOR_EACH_VARIANT(PREP_TEST_ENTRY, 3d, source_vjp)
        return entries;
    }();
    return all;
}

// Element types of the typed suites, named in test output.
using ElementTypes = ::testing::Types<float, double>;
// GetName gives the typed suites readable "float" and "double" suffixes. The int index is ignored.
struct ElementTypeNames {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, float> ? "float" : "double";
    }
};

// Deterministic: one seed always yields the same sequence. Draws are made in double and then
// converted, so a float vector and a double vector from the same seed hold the same draws, rounded
// differently.
template <typename T>
std::vector<T> uniform(std::size_t n, double lo, double hi, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(dist(rng));
    return v;
}

// Copies the vector's raw storage so results can be compared bit for bit. Unlike == on floating
// values, this tells -0 from +0 and treats identical NaNs as equal.
template <typename T>
std::vector<unsigned char> bytes(const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    return {p, p + v.size() * sizeof(T)};
}

// Output buffers are filled with kNaN before a kernel runs, so any element the kernel fails to
// write stays NaN and fails an equality check.
template <typename T>
constexpr T kNaN = std::numeric_limits<T>::quiet_NaN();

// A material model of n elements with losses that push ca well away from 1
// for dt = kDt: epsilon in [1, 10], sigma in [0, 3], mu in [1, 4].
inline constexpr double kDt = 1e-11;

template <typename T>
struct Material {
    std::vector<T> epsilon, sigma, mu;
    // The seeds seed, seed + 1 and seed + 2 give the three arrays separate draws. All three arrays
    // have length n, which size() relies on.
    Material(std::size_t n, std::uint64_t seed)
        : epsilon(uniform<T>(n, 1.0, 10.0, seed)),
          sigma(uniform<T>(n, 0.0, 3.0, seed + 1)),
          mu(uniform<T>(n, 1.0, 4.0, seed + 2)) {}
    std::int64_t size() const { return static_cast<std::int64_t>(epsilon.size()); }
};

// Reference coefficients of one element, in the order the kernels follow.
template <typename T>
struct Coefficients {
    T ca, cb, cq;
};

// Returns ca = (a - b) / (a + b), cb = dt / (a + b) and cq = dt / (mu MU0), where a = epsilon EPS0
// and b = sigma dt / 2. The tests compare with exact equality, so this grouping must stay as the
// kernels compute it. Example: sigma = 0 gives b = 0 and den = a, so ca = a / a = 1 exactly.
template <typename T>
Coefficients<T> reference_coefficients(T epsilon, T sigma, T mu, T dt) {
    const T h = dt * T(0.5);
    const T a = epsilon * murv::EPS0<T>;
    const T b = h * sigma;
    const T den = b + a;
    return {(a - b) / den, dt / den, dt / (mu * murv::MU0<T>)};
}

// Computes delta_ca = cb EPS0 (1 - ca) delta_epsilon / dt - (ca + 1) / 2 cb delta_sigma and
// delta_cb = -cb² EPS0 delta_epsilon / dt - cb² delta_sigma / 2. The grouping is kept as written,
// for example cb e - ca (cb e) rather than cb e (1 - ca), and dt enters as the reciprocal r,
// because either change can round differently.
template <typename T>
void reference_born(T ca, T cb, T delta_epsilon, T delta_sigma, T dt, T& delta_ca, T& delta_cb) {
    const T r = T(1) / dt;
    const T e = murv::EPS0<T>;
    delta_ca = (cb * e - ca * (cb * e)) * (delta_epsilon * r) - (T(0.5) * ca + T(0.5)) * (cb * delta_sigma);
    delta_cb = (cb * cb) * ((-e * delta_epsilon) * r) - (cb * cb) * (T(0.5) * delta_sigma);
}

// A source problem: series [nt][n_shots][n_sources], locations [n_shots][n_sources]
// with two sources on one cell, inactive and out-of-range locations.
template <typename T>
struct SourceProblem {
    // With these sizes, each series holds nt · n_shots · n_sources = 48 values. cb holds n_cells =
    // 10 values, or n_shots · n_cells = 30 when batched.
    std::int64_t nt = 4, n_shots = 3, n_sources = 4, n_cells = 10;
    bool cb_batched = false;
    T source_scale = T(1.75);
    // Valid cells are 0 to 9. The values -1, 10 and the int64 minimum fail valid() and are
    // skipped. Every shot repeats a cell (2 in shot 0, 9 in shot 1, 5 in shot 2), so accumulation
    // must add into a cell rather than overwrite it.
    std::vector<std::int64_t> locations = {
        2, 2, -1, 7,                                          // shot 0: two on cell 2, one inactive
        9, 10, 0, 9,                                          // shot 1: location n_cells is out of range
        std::numeric_limits<std::int64_t>::min(), 5, 5, 2,    // shot 2
    };
    std::vector<T> amplitudes, cb, grad_prepared;

    // cb_batched is set in the initializer list, so it is already in place when cb_size() runs in
    // the body. cb is drawn from [0.5, 2], which keeps it positive and away from zero.
    explicit SourceProblem(bool batched, std::uint64_t seed = 11) : cb_batched(batched) {
        amplitudes = uniform<T>(series(), -1.0, 1.0, seed);
        cb = uniform<T>(cb_size(), 0.5, 2.0, seed + 1);
        grad_prepared = uniform<T>(series(), -1.0, 1.0, seed + 2);
    }
    std::size_t series() const { return static_cast<std::size_t>(nt * n_shots * n_sources); }
    std::size_t cb_size() const { return static_cast<std::size_t>(cb_batched ? n_shots * n_cells : n_cells); }
    std::int64_t location(std::int64_t shot, std::int64_t k) const { return locations[shot * n_sources + k]; }
    bool valid(std::int64_t p) const { return p >= 0 && p < n_cells; }
    // With batched cb, each shot has its own row of n_cells. For example, shot 2 and p = 5 give
    // index 25. Unbatched cb ignores shot.
    std::int64_t cell(std::int64_t shot, std::int64_t p) const { return cb_batched ? shot * n_cells + p : p; }
    // Series layout is [t][shot][k]. For example, t = 1, shot = 2, k = 3 gives (1 · 3 + 2) · 4 + 3
    // = 23.
    std::size_t index(std::int64_t t, std::int64_t shot, std::int64_t k) const {
        return static_cast<std::size_t>((t * n_shots + shot) * n_sources + k);
    }
};

// Reference material-gradient accumulation of the source vector-Jacobian
// product, in the kernel's order.
template <typename T>
void reference_vjp_accumulate(const SourceProblem<T>& s, T dt, std::vector<T>* grad_epsilon,
                              std::vector<T>* grad_sigma) {
    // Adds into the vectors' existing contents, which the caller must size to cb_size(). A null
    // pointer skips that gradient. The loop order t, shot, k fixes the order of additions, which
    // matters because cells with several sources add several rounded terms.
    const T r = T(1) / dt;
    for (std::int64_t t = 0; t < s.nt; ++t)
        for (std::int64_t shot = 0; shot < s.n_shots; ++shot)
            for (std::int64_t k = 0; k < s.n_sources; ++k) {
                const std::int64_t p = s.location(shot, k);
                if (!s.valid(p)) continue;
                const auto c = static_cast<std::size_t>(s.cell(shot, p));
                const std::size_t i = s.index(t, shot, k);
                const T g = s.source_scale * s.grad_prepared[i];
                // The weight is cb² times the scaled upstream gradient times the amplitude. It
                // feeds the same -EPS0 / dt and -1/2 factors that multiply cb² in reference_born's
                // delta_cb.
                const T w = (s.cb[c] * s.cb[c]) * (g * s.amplitudes[i]);
                if (grad_epsilon) (*grad_epsilon)[c] += w * (-murv::EPS0<T>) * r;
                if (grad_sigma) (*grad_sigma)[c] += w * T(-0.5);
            }
}

// Zeroes the whole struct first, so every field not set here is zero. It then fills the ABI
// version and size header, the selectors, a 1 × 1 × 1 grid and a step_ratio of 1.
inline murv_native_plan_config preparation_config(int ndim, std::uint32_t operation, std::uint32_t dtype,
                                                  std::uint32_t accuracy) {
    murv_native_plan_config c;
    std::memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = sizeof c;
    c.ndim = ndim;
    c.operation = operation;
    c.dtype = dtype;
    c.accuracy = accuracy;
    c.ny = c.nx = c.nz = 1;
    c.step_ratio = 1;
    return c;
}

// Sets only the ABI version and size header. Every other field of the buffer set is zero.
inline murv_native_buffer_set empty_buffer_set() {
    murv_native_buffer_set b;
    std::memset(&b, 0, sizeof b);
    b.abi_version = MURV_NATIVE_ABI_VERSION;
    b.struct_size = sizeof b;
    return b;
}

}  // namespace prep_test
