// Helpers of the EM3D Born forward tests: both Born kernels of every
// variant, random Born problems (the forward problem of em3d_fixtures.hpp
// with perturbations of ca and cb and a tangent source), random background
// and scattered states, snapshot storage full of sentinels, direct calls of
// both Born kernels with every parameter, of the reference and of the plain
// forward kernel, and comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "em3d_born_reference.hpp"
#include "em3d_fixtures.hpp"
#include "em3d_reference.hpp"
#include "zivoved_A.h"

namespace em3d_born_test {

using em3d_born_ref::kGroupNames;
using em3d_ref::i64;
using em3d_ref::kX;
using em3d_ref::kY;
using em3d_ref::kZ;
using em3d_test::data_or_null;
using em3d_test::expect_close;
using em3d_test::expect_same_bits;
using em3d_test::kReceiverSentinel;
using em3d_test::kSnapshotSentinel;
using em3d_test::Shape;
using em3d_test::tolerance;
using em3d_test::Variant;

// --------------------------------------------------------------------------
// The Born kernels of each variant.
// --------------------------------------------------------------------------

template <class V>
struct Born;

// Specializes Born for Variant<acc, type>, binding the plain and the storing Born entry points as
// constexpr function pointers whose names are built by token pasting. For example,
// EM3D_BORN_TEST_VARIANT(4, double) binds maxwell_3d_4_double_born_forward_cpu and
// maxwell_3d_4_double_born_forward_with_storage_cpu.
#define EM3D_BORN_TEST_VARIANT(acc, type)                                                              \
    template <>                                                                                        \
    struct Born<Variant<acc, type>> {                                                                  \
        static constexpr auto forward = &maxwell_3d_##acc##_##type##_born_forward_cpu;                 \
        static constexpr auto with_storage = &maxwell_3d_##acc##_##type##_born_forward_with_storage_cpu; \
    };
// Eight specializations: accuracies 2, 4, 6 and 8, each in float and double. Born<V> for any other
// V is only declared, so naming its members does not compile.
EM3D_BORN_TEST_VARIANT(2, float)
EM3D_BORN_TEST_VARIANT(4, float)
EM3D_BORN_TEST_VARIANT(6, float)
EM3D_BORN_TEST_VARIANT(8, float)
EM3D_BORN_TEST_VARIANT(2, double)
EM3D_BORN_TEST_VARIANT(4, double)
EM3D_BORN_TEST_VARIANT(6, double)
EM3D_BORN_TEST_VARIANT(8, double)
#undef EM3D_BORN_TEST_VARIANT

// --------------------------------------------------------------------------
// Problems and states.
// --------------------------------------------------------------------------

// A forward problem without dispersion and the Born perturbations:
// delta_ca shaped like ca, delta_cb like cb (so by the batching flags), and
// the tangent source like the prepared source. An empty series stands for a
// null pointer.
template <typename T>
struct BornProblem {
    // The unperturbed problem: model, sources, receivers and time_rows, as built by
    // em3d_test::random_problem.
    em3d_test::Problem<T> base;
    // Sized in random_born_problem from m.ca, m.cb and sources.series. In run_born only
    // delta_source goes through data_or_null; delta_ca and delta_cb are passed with .data().
    std::vector<T> delta_ca, delta_cb, delta_source;

    // The grid lives inside the base model, so changing base.model.grid.n_shots (as the no-shot
    // test does) changes what every helper here sees.
    const em3d_ref::Grid& grid() const { return base.model.grid; }
    // Assembles the reference's Born model from the base model and the two coefficient
    // perturbations; the tangent source is handed to the reference separately.
    em3d_born_ref::Model<T> model() const { return {base.model, delta_ca, delta_cb}; }
};

template <typename T>
BornProblem<T> random_born_problem(const Shape& shape, std::uint64_t seed) {
    // Dispersion is switched off and the pole count zeroed whatever the caller's shape asks,
    // because the Born kernels take no dispersion arrays.
    Shape sh = shape;
    sh.dispersion = false;
    sh.n_poles = 0;
    BornProblem<T> p;
    p.base = em3d_test::random_problem<T>(sh, seed);
    // The perturbations come from a generator of their own, seeded by seed XOR a fixed constant;
    // the draw order below (ca, cb, source) fixes which values a given seed yields.
    std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
    const em3d_ref::Model<T>& m = p.base.model;
    p.delta_ca = em3d_test::uniform<T>(rng, static_cast<i64>(m.ca.size()), -0.1, 0.1);
    p.delta_cb = em3d_test::uniform<T>(rng, static_cast<i64>(m.cb.size()), -0.05, 0.05);
    // One tangent-source value per prepared-source value, so an empty series (no sources) gives an
    // empty tangent source too.
    p.delta_source = em3d_test::uniform<T>(rng, static_cast<i64>(p.base.sources.series.size()), -1.0, 1.0);
    return p;
}

// Both field sets random and non-zero (fields and memories), both
// recordings full of the receiver sentinel.
template <typename T>
em3d_born_ref::State<T> random_born_state(const BornProblem<T>& p, std::uint64_t seed) {
    // One generator fills every array of both sets in order, background first, so the same p and
    // seed always give the same state.
    std::mt19937_64 rng(seed);
    const em3d_ref::Grid& g = p.grid();
    // Each field and memory array holds n_shots times cells values; for example 3 shots of a 4 by
    // 5 by 6 grid give 360 per array.
    const i64 n = g.n_shots * g.cells();
    em3d_born_ref::State<T> st;
    for (em3d_ref::Fields<T>* f : {&st.bg, &st.sc}) {
        for (std::vector<T>* v : f->all()) *v = em3d_test::uniform<T>(rng, n, -1.0, 1.0);
    }
    // Rows are time_rows times n_shots, clamped at zero, times receivers per shot; for example 6
    // time rows, 3 shots and 2 receivers per shot give 36 elements.
    const auto rows = static_cast<std::size_t>(std::max<i64>(p.base.time_rows * g.n_shots, 0) *
                                               p.base.receivers.per_shot);
    // The sentinel lets tests tell rows the kernel never wrote, such as those before step_start,
    // from rows it wrote.
    st.record.assign(rows, static_cast<T>(kReceiverSentinel));
    st.record_sc.assign(rows, static_cast<T>(kReceiverSentinel));
    return st;
}

// --------------------------------------------------------------------------
// Snapshot storage.
// --------------------------------------------------------------------------

// Twelve buffers of `rows` rows full of the snapshot sentinel, usable (mode
// 0, full precision, one shot's cells of T), with the given flags and
// interval.
template <typename T>
em3d_born_ref::Storage<T> sentinel_born_storage(const em3d_ref::Grid& g, i64 rows, bool store_e, bool store_curl,
                                                i64 step_ratio) {
    em3d_born_ref::Storage<T> s;
    // Every buffer of every group is allocated, whether or not a group will be asked for; present
    // flags keep their Storage defaults.
    for (auto& group : s.buffer) {
        for (std::vector<T>& v : group) {
            // Length is rows times n_shots times cells, clamped at zero; for example 5 rows, 2
            // shots and 100 cells give 1000 elements, row k of shot s starting at (k n_shots + s)
            // cells.
            v.assign(static_cast<std::size_t>(std::max<i64>(rows * g.n_shots * g.cells(), 0)),
                     static_cast<T>(kSnapshotSentinel));
        }
    }
    // One shot's snapshot at full precision. The storage tests move this by one element either way
    // to make storage unusable.
    s.snapshot_bytes = g.cells() * static_cast<i64>(sizeof(T));
    s.store_e = store_e;
    s.store_curl = store_curl;
    s.step_ratio = step_ratio;
    return s;
}

// --------------------------------------------------------------------------
// Calls.
// --------------------------------------------------------------------------

// Runs a Born kernel of variant V over steps step_start ... step_start +
// nt - 1: the plain kernel when `storage` is null, else the storing one
// with the buffers, flags and parameters of `storage`. Empty series and
// recordings are passed as null. The reserved words carry values that would
// show if they were read.
template <class V>
void run_born(const BornProblem<typename V::Real>& p, em3d_born_ref::State<typename V::Real>& st, i64 step_start,
              i64 nt, em3d_born_ref::Storage<typename V::Real>* storage) {
    using T = typename V::Real;
    const em3d_ref::Model<T>& m = p.base.model;
    const em3d_ref::Grid& g = m.grid;
    const em3d_ref::Profiles<T>& pr = m.profiles;
    // Short aliases: b is the background set and s the scattered set, passed in that order to both
    // kernels.
    em3d_ref::Fields<T>&b = st.bg, &s = st.sc;
    const T* source = data_or_null(p.base.sources.series);
    const T* delta_source = data_or_null(p.delta_source);
    const i64* src_loc = data_or_null(p.base.sources.locations);
    const i64* rec_loc = data_or_null(p.base.receivers.locations);
    T* record = data_or_null(st.record);
    T* record_sc = data_or_null(st.record_sc);
    // Without storage the plain kernel is called, which takes no snapshot buffers and no storage
    // parameters.
    if (storage == nullptr) {
        // Argument order must match the kernel's declaration exactly: the three rd values sit
        // between b.ex and b.ey, the scattered recording comes before the background one, and
        // per-axis arguments go z, y, x.
        Born<V>::forward(
            m.ca.data(), m.cb.data(), m.cq.data(), p.delta_ca.data(), p.delta_cb.data(), source, delta_source,
            b.ex.data(), m.rd[kZ], m.rd[kY], m.rd[kX], b.ey.data(), b.ez.data(), b.hx.data(), b.hy.data(),
            b.hz.data(), b.psi_ex_y.data(), b.psi_ex_z.data(), b.psi_ey_z.data(), b.psi_ey_x.data(),
            b.psi_ez_x.data(), b.psi_ez_y.data(), b.psi_hx_z.data(), b.psi_hx_y.data(), b.psi_hy_x.data(),
            b.psi_hy_z.data(), b.psi_hz_y.data(), b.psi_hz_x.data(), s.ex.data(), s.ey.data(), s.ez.data(),
            s.hx.data(), s.hy.data(), s.hz.data(), s.psi_ex_y.data(), s.psi_ex_z.data(), s.psi_ey_z.data(),
            s.psi_ey_x.data(), s.psi_ez_x.data(), s.psi_ez_y.data(), s.psi_hx_z.data(), s.psi_hx_y.data(),
            s.psi_hy_x.data(), s.psi_hy_z.data(), s.psi_hz_y.data(), s.psi_hz_x.data(), record_sc, record,
            pr.a[kZ].data(), pr.b[kZ].data(), pr.a_h[kZ].data(), pr.b_h[kZ].data(), pr.a[kY].data(),
            pr.b[kY].data(), pr.a_h[kY].data(), pr.b_h[kY].data(), pr.a[kX].data(), pr.b[kX].data(),
            pr.a_h[kX].data(), pr.b_h[kX].data(), pr.k[kZ].data(), pr.k_h[kZ].data(), pr.k[kY].data(),
            pr.k_h[kY].data(), pr.k[kX].data(), pr.k_h[kX].data(), src_loc, rec_loc, nt, g.n_shots, g.n[kZ],
            g.n[kY], g.n[kX], p.base.sources.per_shot, p.base.receivers.per_shot, /*reserved_0=*/-0x5A5A5A5A,
            m.ca_batched, m.cb_batched, m.cq_batched, step_start, g.pml0[kZ], g.pml0[kY], g.pml0[kX], g.pml1[kZ],
            g.pml1[kY], g.pml1[kX], p.base.sources.component, p.base.receivers.component);
        return;
    }
    em3d_born_ref::Storage<T>& c = *storage;
    // Yields null for a buffer whose present flag is cleared, else its data (null if empty). The
    // storage tests make partial or absent groups this way.
    const auto buf = [&c](int group, int k) {
        return c.present[group][k] ? data_or_null(c.buffer[group][k]) : nullptr;
    };
    using em3d_born_ref::kBackgroundCurl;
    using em3d_born_ref::kBackgroundE;
    using em3d_born_ref::kScatteredCurl;
    using em3d_born_ref::kScatteredE;
    // Each background buffer is followed by two conspicuous integers, the reserved words; the
    // scattered buffers have none. Groups go background E, background curl, scattered E, scattered
    // curl, each x, y, z.
    Born<V>::with_storage(
        m.ca.data(), m.cb.data(), m.cq.data(), p.delta_ca.data(), p.delta_cb.data(), source, delta_source,
        b.ex.data(), m.rd[kZ], m.rd[kY], m.rd[kX], b.ey.data(), b.ez.data(), b.hx.data(), b.hy.data(), b.hz.data(),
        b.psi_ex_y.data(), b.psi_ex_z.data(), b.psi_ey_z.data(), b.psi_ey_x.data(), b.psi_ez_x.data(),
        b.psi_ez_y.data(), b.psi_hx_z.data(), b.psi_hx_y.data(), b.psi_hy_x.data(), b.psi_hy_z.data(),
        b.psi_hz_y.data(), b.psi_hz_x.data(), s.ex.data(), s.ey.data(), s.ez.data(), s.hx.data(), s.hy.data(),
        s.hz.data(), s.psi_ex_y.data(), s.psi_ex_z.data(), s.psi_ey_z.data(), s.psi_ey_x.data(), s.psi_ez_x.data(),
        s.psi_ez_y.data(), s.psi_hx_z.data(), s.psi_hx_y.data(), s.psi_hy_x.data(), s.psi_hy_z.data(),
        s.psi_hz_y.data(), s.psi_hz_x.data(), record_sc, record, buf(kBackgroundE, 0), -5, 0x7F7F7F7F,
        buf(kBackgroundE, 1), -1, 99, buf(kBackgroundE, 2), 17, -17, buf(kBackgroundCurl, 0), 0x1234, -9,
        buf(kBackgroundCurl, 1), 3, -3, buf(kBackgroundCurl, 2), -0x55, 0x55, buf(kScatteredE, 0),
        buf(kScatteredE, 1), buf(kScatteredE, 2), buf(kScatteredCurl, 0), buf(kScatteredCurl, 1),
        buf(kScatteredCurl, 2), pr.a[kZ].data(), pr.b[kZ].data(), pr.a_h[kZ].data(), pr.b_h[kZ].data(),
        pr.a[kY].data(), pr.b[kY].data(), pr.a_h[kY].data(), pr.b_h[kY].data(), pr.a[kX].data(), pr.b[kX].data(),
        pr.a_h[kX].data(), pr.b_h[kX].data(), pr.k[kZ].data(), pr.k_h[kZ].data(), pr.k[kY].data(),
        pr.k_h[kY].data(), pr.k[kX].data(), pr.k_h[kX].data(), src_loc, rec_loc, nt, g.n_shots, g.n[kZ], g.n[kY],
        g.n[kX], p.base.sources.per_shot, p.base.receivers.per_shot, c.step_ratio, c.storage_mode,
        c.storage_format, c.snapshot_bytes, c.store_e, c.store_curl, m.ca_batched, m.cb_batched, m.cq_batched,
        step_start, g.pml0[kZ], g.pml0[kY], g.pml0[kX], g.pml1[kZ], g.pml1[kY], g.pml1[kX],
        p.base.sources.component, p.base.receivers.component);
}

// The reference over the same steps.
template <class V>
void run_born_reference(const BornProblem<typename V::Real>& p, em3d_born_ref::State<typename V::Real>& st,
                        i64 step_start, i64 nt, em3d_born_ref::Storage<typename V::Real>* storage) {
    // The reference receives the same storage pointer (possibly null) and the same step window, so
    // its storage can be compared buffer for buffer with the kernel's.
    em3d_born_ref::forward<V::accuracy, typename V::Real>(p.model(), p.base.sources, p.delta_source,
                                                          p.base.receivers, storage, st, step_start, nt);
}

// The library's plain forward kernel (no dispersion, no streams) on the
// background set of `st` and its background recording.
template <class V>
void run_plain_forward(const BornProblem<typename V::Real>& p, em3d_born_ref::State<typename V::Real>& st,
                       i64 step_start, i64 nt) {
    // The background set and its recording are moved into a plain forward state and moved back
    // after the run. The scattered set and record_sc are left as they were, so they stay free to
    // compare.
    em3d_ref::State<typename V::Real> fs;
    fs.fields = std::move(st.bg);
    fs.receiver_amplitudes = std::move(st.record);
    // Runs the library's plain forward kernel on this state, with nullptr and 0 as the last two
    // arguments.
    em3d_test::run_kernel<V>(p.base, fs, step_start, nt, nullptr, 0);
    st.bg = std::move(fs.fields);
    st.record = std::move(fs.receiver_amplitudes);
}

// --------------------------------------------------------------------------
// Comparisons.
// --------------------------------------------------------------------------

template <typename T>
void expect_same_fields(const em3d_ref::Fields<T>& got, const em3d_ref::Fields<T>& want, const std::string& what) {
    // Pairs arrays by their position in all(), which also picks the name from kFieldNames, so a
    // failure names the field or memory.
    const auto a = got.all(), b = want.all();
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_bits(*a[i], *b[i], what + " " + em3d_ref::kFieldNames[i]);
}

template <typename T>
void expect_same_born_state(const em3d_born_ref::State<T>& got, const em3d_born_ref::State<T>& want,
                            const std::string& what) {
    // The four parts are checked independently, so one run reports every differing part rather
    // than stopping at the first.
    expect_same_fields(got.bg, want.bg, what + " background");
    expect_same_fields(got.sc, want.sc, what + " scattered");
    expect_same_bits(got.record, want.record, what + " receiver_amplitudes");
    expect_same_bits(got.record_sc, want.record_sc, what + " receiver_amplitudes_sc");
}

template <typename T>
void expect_close_born_state(const em3d_born_ref::State<T>& got, const em3d_born_ref::State<T>& want,
                             const std::string& what) {
    // A single relative tolerance per element type covers fields, memories and both recordings;
    // set 0 is the background and set 1 the scattered set.
    const double rel = tolerance<T>();
    for (int set = 0; set < 2; ++set) {
        const auto a = (set ? got.sc : got.bg).all(), b = (set ? want.sc : want.bg).all();
        for (std::size_t i = 0; i < a.size(); ++i) {
            expect_close(*a[i], *b[i], rel, what + (set ? " scattered " : " background ") + em3d_ref::kFieldNames[i]);
        }
    }
    expect_close(got.record, want.record, rel, what + " receiver_amplitudes");
    expect_close(got.record_sc, want.record_sc, rel, what + " receiver_amplitudes_sc");
}

// For example group kScatteredE with k 1 gives its group name followed by " y"; k must be 0, 1 or
// 2 to index "xyz".
inline std::string buffer_name(int group, int k) {
    return std::string(kGroupNames[group]) + " " + "xyz"[k];
}

template <typename T>
void expect_same_storage(const em3d_born_ref::Storage<T>& got, const em3d_born_ref::Storage<T>& want,
                         const std::string& what) {
    // All twelve buffers are compared whatever their present flags, so buffers a kernel must leave
    // alone are checked as well.
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 3; ++k) {
            expect_same_bits(got.buffer[j][k], want.buffer[j][k], what + " " + buffer_name(j, k));
        }
    }
}

template <typename T>
void expect_close_storage(const em3d_born_ref::Storage<T>& got, const em3d_born_ref::Storage<T>& want,
                          const std::string& what) {
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 3; ++k) {
            // Same tolerance rule as the states, buffer by buffer; the sentinels themselves have
            // to match for elements left unwritten.
            expect_close(got.buffer[j][k], want.buffer[j][k], tolerance<T>(), what + " " + buffer_name(j, k));
        }
    }
}

}  // namespace em3d_born_test
