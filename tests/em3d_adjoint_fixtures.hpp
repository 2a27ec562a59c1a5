// Helpers of the EM3D reverse tests: the backward kernel and the reverse
// entry point of every variant, random adjoint problems (a grid with CPML
// strips of different widths on all six faces, profile values everywhere,
// coefficients batched or not), random adjoint sets of all eighteen arrays,
// the work buffer of the reverse steps, calls of the forward and backward
// kernels with every parameter, and the inner product of two sets.
//
// An adjoint set has the arrays of a field set, by the same names and in the
// same order (em3d_ref::Fields): lambda_ex ... lambda_hz, then the E-side
// memories lambda_psi_ex_y ... lambda_psi_ez_y, then the H-side memories
// lambda_psi_hx_z ... lambda_psi_hz_x. Each array pairs with the forward
// array of its name in an inner product.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "em3d_fixtures.hpp"
#include "em3d_reference.hpp"
#include "zivoved_A.h"

namespace em3d_adjoint {

using em3d_ref::i64;
using em3d_ref::kX;
using em3d_ref::kY;
using em3d_ref::kZ;
using em3d_test::AllVariants;
using em3d_test::data_or_null;
using em3d_test::Problem;
using em3d_test::Shape;
using em3d_test::uniform;
using em3d_test::Variant;
using em3d_test::VariantNames;

template <typename T>
using Set = em3d_ref::Fields<T>;

// --------------------------------------------------------------------------
// The reverse kernels of each variant.
// --------------------------------------------------------------------------

template <class V>
struct Reverse;

#define EM3D_ADJOINT_TEST_VARIANT(acc, type)                                               \
    template <>                                                                            \
    struct Reverse<Variant<acc, type>> {                                                   \
        static constexpr auto backward = &maxwell_3d_##acc##_##type##_backward_cpu;        \
        static constexpr auto execute_vjp = &maxwell_3d_##acc##_##type##_execute_vjp_grouped_cpu; \
    };
EM3D_ADJOINT_TEST_VARIANT(2, float)
EM3D_ADJOINT_TEST_VARIANT(4, float)
EM3D_ADJOINT_TEST_VARIANT(6, float)
EM3D_ADJOINT_TEST_VARIANT(8, float)
EM3D_ADJOINT_TEST_VARIANT(2, double)
EM3D_ADJOINT_TEST_VARIANT(4, double)
EM3D_ADJOINT_TEST_VARIANT(6, double)
EM3D_ADJOINT_TEST_VARIANT(8, double)
#undef EM3D_ADJOINT_TEST_VARIANT

// --------------------------------------------------------------------------
// Problems and sets.
// --------------------------------------------------------------------------

// For accuracy A: the shape of em3d_test::base_shape (extents 2h + 5,
// 2h + 6, 2h + 7; E-side strips of widths 1 and 2 on z, 2 and 1 on y, 2 and
// 3 on x inside the update box, so that the last box index of every axis
// lies in an H-side strip), with `n_shots` shots, no sources and no
// receivers.
template <int A>
Shape adjoint_shape(i64 n_shots = 3) {
    Shape s = em3d_test::base_shape<A>();
    s.n_shots = n_shots;
    s.transducers = false;
    return s;
}

// A random problem of that shape: coefficients, inverse spacings and profile
// values on every index (see em3d_test::random_problem).
template <typename T>
Problem<T> random_adjoint_problem(const Shape& shape, std::uint64_t seed) {
    return em3d_test::random_problem<T>(shape, seed);
}

// Elements of one array of a set: n_shots whole blocks of cells.
inline i64 set_size(const em3d_ref::Grid& g) { return std::max<i64>(g.n_shots, 0) * g.cells(); }

// A set with every array uniform in [lo, hi] on every element.
template <typename T>
Set<T> random_set(const em3d_ref::Grid& g, std::uint64_t seed, double lo = -1.0, double hi = 1.0) {
    std::mt19937_64 rng(seed);
    Set<T> s;
    for (std::vector<T>* v : s.all()) *v = uniform<T>(rng, set_size(g), lo, hi);
    return s;
}

// A set with every element equal to `value`.
template <typename T>
Set<T> filled_set(const em3d_ref::Grid& g, T value) {
    Set<T> s;
    for (std::vector<T>* v : s.all()) v->assign(static_cast<std::size_t>(set_size(g)), value);
    return s;
}

// The work buffer of the reverse steps (6 * n_shots * n_cells elements),
// every element `fill`.
template <typename T>
std::vector<T> work_buffer(const em3d_ref::Grid& g, T fill = std::numeric_limits<T>::quiet_NaN()) {
    return std::vector<T>(static_cast<std::size_t>(6 * set_size(g)), fill);
}

// The same with every byte `byte`.
template <typename T>
std::vector<T> work_bytes(const em3d_ref::Grid& g, unsigned char byte) {
    std::vector<T> w(static_cast<std::size_t>(6 * set_size(g)));
    if (!w.empty()) std::memset(w.data(), byte, w.size() * sizeof(T));
    return w;
}

// --------------------------------------------------------------------------
// Kernel calls.
// --------------------------------------------------------------------------

// The forward kernel of V over steps step_start ... step_start + nt - 1 on
// the set f: no dispersion, no storage; the problem's sources are injected
// and its receivers recorded into a scratch buffer.
template <class V>
void forward_steps(const Problem<typename V::Real>& p, Set<typename V::Real>& f, i64 step_start, i64 nt) {
    using T = typename V::Real;
    em3d_ref::State<T> st;
    st.fields = std::move(f);
    st.receiver_amplitudes.assign(
        static_cast<std::size_t>(std::max<i64>(p.time_rows * p.model.grid.n_shots * p.receivers.per_shot, 0)), T{});
    em3d_test::run_kernel<V>(p, st, step_start, nt, nullptr, 1);
    f = std::move(st.fields);
}

// Everything of a backward call besides the problem and the adjoint set;
// by default no cotangent, no source gradient, no storage and no gradient
// requested.
template <typename T>
struct ReverseInputs {
    const T* grad_receiver_amplitudes = nullptr;
    T* grad_prepared_source = nullptr;
    const T* epsilon_snapshots[3] = {nullptr, nullptr, nullptr};
    const T* sigma_snapshots[3] = {nullptr, nullptr, nullptr};
    T* grad_epsilon = nullptr;
    T* grad_sigma = nullptr;
    T* reserved_grad_0 = nullptr;
    T* reserved_grad_1 = nullptr;
    T* grad_epsilon_per_shot = nullptr;
    T* grad_sigma_per_shot = nullptr;
    bool zero_gradients = false;
    i64 step_ratio = 1;
    i64 storage_mode = 0, storage_format = 0, snapshot_bytes = 0;
    bool epsilon_requires_grad = false, sigma_requires_grad = false;
};

// The backward kernel of V over the reverse steps step_end - 1 down to
// step_end - nt on the adjoint set `lambda`, with the problem's grid,
// coefficients, profiles, transducer locations and component codes. The
// reserved fields of the stream descriptors hold garbage.
template <class V>
void backward_steps(const Problem<typename V::Real>& p, Set<typename V::Real>& lambda, typename V::Real* work,
                    i64 step_end, i64 nt, const ReverseInputs<typename V::Real>& in = {}) {
    const em3d_ref::Model<typename V::Real>& m = p.model;
    const em3d_ref::Grid& g = m.grid;
    const auto& pr = m.profiles;
    Set<typename V::Real>& l = lambda;
    constexpr std::int64_t r0 = -77, r1 = 0x5A5A5A5A;
    Reverse<V>::backward(
        m.ca.data(), m.cb.data(), m.cq.data(), in.grad_receiver_amplitudes, l.ex.data(), l.ey.data(), l.ez.data(),
        l.hx.data(), m.rd[kZ], m.rd[kY], m.rd[kX], l.hy.data(), l.hz.data(), l.psi_hx_z.data(), l.psi_hx_y.data(),
        l.psi_hy_x.data(), l.psi_hy_z.data(), l.psi_hz_y.data(), l.psi_hz_x.data(), l.psi_ex_y.data(),
        l.psi_ex_z.data(), l.psi_ey_z.data(), l.psi_ey_x.data(), l.psi_ez_x.data(), l.psi_ez_y.data(), work,
        in.epsilon_snapshots[0], r0, r1, in.epsilon_snapshots[1], r0, r1, in.epsilon_snapshots[2], r0, r1,
        in.sigma_snapshots[0], r0, r1, in.sigma_snapshots[1], r0, r1, in.sigma_snapshots[2], r0, r1,
        in.grad_prepared_source, in.grad_epsilon, in.grad_sigma, in.reserved_grad_0, in.reserved_grad_1,
        in.grad_epsilon_per_shot, in.grad_sigma_per_shot, in.zero_gradients, pr.a[kZ].data(), pr.b[kZ].data(),
        pr.a_h[kZ].data(), pr.b_h[kZ].data(), pr.a[kY].data(), pr.b[kY].data(), pr.a_h[kY].data(),
        pr.b_h[kY].data(), pr.a[kX].data(), pr.b[kX].data(), pr.a_h[kX].data(), pr.b_h[kX].data(),
        pr.k[kZ].data(), pr.k_h[kZ].data(), pr.k[kY].data(), pr.k_h[kY].data(), pr.k[kX].data(),
        pr.k_h[kX].data(), data_or_null(p.sources.locations), data_or_null(p.receivers.locations), nt, g.n_shots,
        g.n[kZ], g.n[kY], g.n[kX], p.sources.per_shot, p.receivers.per_shot, in.step_ratio, in.storage_mode,
        in.storage_format, in.snapshot_bytes, in.epsilon_requires_grad, in.sigma_requires_grad, m.ca_batched,
        m.cb_batched, m.cq_batched, step_end, g.pml0[kZ], g.pml0[kY], g.pml0[kX], g.pml1[kZ], g.pml1[kY],
        g.pml1[kX], p.sources.component, p.receivers.component);
}

// --------------------------------------------------------------------------
// Inner products and comparisons.
// --------------------------------------------------------------------------

// sum_i a_i b_i over all eighteen arrays, and sum_i |a_i b_i|, the scale of
// its rounding; both accumulated in long double.
struct Inner {
    long double value = 0, magnitude = 0;
};

template <typename T>
Inner inner(const Set<T>& a, const Set<T>& b) {
    Inner r;
    const auto x = a.all(), y = b.all();
    for (std::size_t v = 0; v < x.size(); ++v) {
        EXPECT_EQ(x[v]->size(), y[v]->size()) << em3d_ref::kFieldNames[v];
        const std::size_t n = std::min(x[v]->size(), y[v]->size());
        for (std::size_t i = 0; i < n; ++i) {
            const long double p = static_cast<long double>((*x[v])[i]) * static_cast<long double>((*y[v])[i]);
            r.value += p;
            r.magnitude += std::fabs(p);
        }
    }
    return r;
}

// Whether two sets hold the same bytes in every array.
template <typename T>
void expect_same_set(const Set<T>& got, const Set<T>& want, const std::string& what) {
    const auto a = got.all(), b = want.all();
    for (std::size_t v = 0; v < a.size(); ++v) {
        em3d_test::expect_same_bits(*a[v], *b[v], what + ": " + em3d_ref::kFieldNames[v]);
    }
}

}  // namespace em3d_adjoint
