// What the EM3D tests share: the variant list, small random problems, calls
// of the library's forward kernel and of its entry point on a reference
// state, and array comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "comparisons.hpp"
#include "em3d_reference.hpp"
#include "zivoved_A.h"

namespace em3d_test {

using test_compare::comparison_scale;
using test_compare::expect_close;
using test_compare::expect_same_bits;
using test_compare::is_sentinel;
using test_compare::kReceiverSentinel;
using test_compare::kSnapshotSentinel;
using test_compare::tolerance;

using em3d_ref::i64;
using em3d_ref::kX;
using em3d_ref::kY;
using em3d_ref::kZ;

// --------------------------------------------------------------------------
// Variants: accuracy order and element type, with their exported names.
// --------------------------------------------------------------------------

template <int A, typename T>
struct Variant;

// Each specialization ties an accuracy and an element type to a dtype tag and to two library entry
// points whose names are pasted from the macro arguments. For example, Variant<4, double> gets
// MURV_DTYPE_FLOAT64 and the pointers &maxwell_3d_4_double_forward_cpu and
// &maxwell_3d_4_double_execute_forward_grouped_cpu. Any type other than double gets
// MURV_DTYPE_FLOAT32.
#define EM3D_TEST_VARIANT(acc, type)                                                                      \
    template <>                                                                                           \
    struct Variant<acc, type> {                                                                           \
        static constexpr int accuracy = acc;                                                              \
        using Real = type;                                                                                \
        static constexpr std::uint32_t dtype = std::is_same_v<type, double> ? MURV_DTYPE_FLOAT64          \
                                                                            : MURV_DTYPE_FLOAT32;         \
        static constexpr auto forward = &maxwell_3d_##acc##_##type##_forward_cpu;                         \
        static constexpr auto execute_forward = &maxwell_3d_##acc##_##type##_execute_forward_grouped_cpu; \
    };
// There are eight specializations, and AllVariants lists them in the same order. The #undef keeps
// the macro from leaking into files that include this header.
EM3D_TEST_VARIANT(2, float)
EM3D_TEST_VARIANT(4, float)
EM3D_TEST_VARIANT(6, float)
EM3D_TEST_VARIANT(8, float)
EM3D_TEST_VARIANT(2, double)
EM3D_TEST_VARIANT(4, double)
EM3D_TEST_VARIANT(6, double)
EM3D_TEST_VARIANT(8, double)
#undef EM3D_TEST_VARIANT

using AllVariants = ::testing::Types<Variant<2, float>, Variant<4, float>, Variant<6, float>, Variant<8, float>,
                                     Variant<2, double>, Variant<4, double>, Variant<6, double>, Variant<8, double>>;

// This is the name generator for typed test suites. GetName ignores the index and builds the name
// from the variant alone, so Variant<6, float> is named "a6_float" and Variant<2, double> is named
// "a2_double".
struct VariantNames {
    template <class V>
    static std::string GetName(int) {
        std::string name = "a";
        name += std::to_string(V::accuracy);
        name += std::is_same_v<typename V::Real, double> ? "_double" : "_float";
        return name;
    }
};

// --------------------------------------------------------------------------
// Random problems.
// --------------------------------------------------------------------------

template <typename T>
std::vector<T> uniform(std::mt19937_64& rng, i64 n, double lo, double hi) {
    // Values are drawn as double and only then cast to T. A float problem and a double problem
    // built from the same seed therefore use the same draws, with the float values rounded from
    // them.
    std::uniform_real_distribution<double> d(lo, hi);
    // A negative count gives an empty vector instead of a huge size_t.
    std::vector<T> v(static_cast<std::size_t>(std::max<i64>(n, 0)));
    for (T& x : v) x = static_cast<T>(d(rng));
    return v;
}

// A Problem holds everything one run needs besides the mutable state. The dispersion flag decides
// whether the pole arrays reach the kernel or the reference; see run_kernel and run_reference.
template <typename T>
struct Problem {
    em3d_ref::Model<T> model;
    em3d_ref::Sources<T> sources;
    em3d_ref::Receivers receivers;
    em3d_ref::Poles<T> poles;
    bool dispersion = false;
    i64 time_rows = 0;  // rows of the time series
};

// What a random problem looks like. Extents and bounds are per axis z, y, x.
struct Shape {
    // These defaults give 2 shots on a 9 x 10 x 11 grid. When a *_batched flag is set,
    // random_problem sizes that coefficient with one block of cells per shot instead of a single
    // shared block.
    i64 n_shots = 2;
    i64 n[3] = {9, 10, 11};
    i64 pml0[3] = {2, 3, 3};
    i64 pml1[3] = {7, 8, 8};
    bool ca_batched = false, cb_batched = false, cq_batched = false;
    bool dispersion = false;
    i64 n_poles = 0;
    i64 time_rows = 12;
    bool transducers = true;  // sources and receivers of every kind
    i64 source_component = 0, receiver_component = 2;
};

// For accuracy A: extents 2h + 5, 2h + 6, 2h + 7 (a box of 6 x 7 x 8 cells),
// and bounds that leave E-side strips of widths 1 and 2 on z, 2 and 1 on y,
// 2 and 3 on x inside the box; the H-side upper strips start one index
// earlier.
template <int A>
Shape base_shape() {
    // Worked example: with A = 4, h = 2, the extents are 9, 10 and 11. The lower bounds are 3, 4
    // and 4, and the upper bounds are 9 - 3 = 6, 10 - 2 = 8 and 11 - 4 = 7. Three shots override
    // the default of two.
    constexpr i64 h = A / 2;
    Shape s;
    s.n_shots = 3;
    s.n[kZ] = 2 * h + 5;
    s.n[kY] = 2 * h + 6;
    s.n[kX] = 2 * h + 7;
    s.pml0[kZ] = h + 1;
    s.pml1[kZ] = s.n[kZ] - h - 1;
    s.pml0[kY] = h + 2;
    s.pml1[kY] = s.n[kY] - h;
    s.pml0[kX] = h + 2;
    s.pml1[kX] = s.n[kX] - h - 2;
    return s;
}


// A cell near the middle of shot s's block.
inline i64 interior_cell(const i64 (&n)[3], i64 s) {
    // The result is a flat index z * ny * nx + y * nx + x, with z = nz / 2, y = ny / 2 - 1 + s % 2
    // and x = nx / 2 + s % 3 - 1, so successive shots shift in y and x. Example with n = {9, 10,
    // 11} and s = 0: (40 + 4) * 11 + 5 - 1 = 488.
    return ((n[kZ] / 2) * n[kY] + n[kY] / 2 - 1 + s % 2) * n[kX] + n[kX] / 2 + s % 3 - 1;
}

// Sources per shot: a middle cell, an inactive one, the middle cell again,
// one at the cell count, the shot's cell s (outside the box) and an extreme
// location. Receivers: on the source cell, inactive, at the cell count, the
// last cell, another cell inside and an extreme location.
inline std::vector<i64> source_locations(i64 n_shots, const i64 (&n)[3]) {
    // There are six entries per shot, matching per_shot = 6 in random_problem. With n = {9, 10,
    // 11} there are 990 cells, and shot 0 yields {488, -1, 488, 990, 0, INT64_MIN}. The negative
    // entry and the past-the-end entry also shift with s, so each shot's entries differ.
    const i64 cells = n[kZ] * n[kY] * n[kX];
    std::vector<i64> loc;
    for (i64 s = 0; s < n_shots; ++s) {
        const i64 middle = interior_cell(n, s);
        // Odd shots get the largest i64 and even shots the smallest, so both extremes appear once
        // there are at least two shots.
        const i64 extreme = s % 2 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
        loc.insert(loc.end(), {middle, -1 - s, middle, cells + s, s, extreme});
    }
    return loc;
}

inline std::vector<i64> receiver_locations(i64 n_shots, const i64 (&n)[3]) {
    const i64 cells = n[kZ] * n[kY] * n[kX];
    std::vector<i64> loc;
    for (i64 s = 0; s < n_shots; ++s) {
        // This is the middle cell of the next shot's pattern moved up one z plane by adding nx *
        // ny. The std::min below clamps it to the last cell, so it never reaches the cell count.
        const i64 other = interior_cell(n, s + 1) + n[kX] * n[kY];
        loc.insert(loc.end(), {interior_cell(n, s), -5, cells, cells - 1, std::min(other, cells - 1),
                               std::numeric_limits<i64>::max()});
    }
    return loc;
}

template <typename T>
Problem<T> random_problem(const Shape& sh, std::uint64_t seed) {
    // The array contents depend on the order of the uniform calls below. Reordering, adding or
    // resizing a draw changes every array drawn after it, even when the seed is unchanged.
    std::mt19937_64 rng(seed);
    Problem<T> p;
    em3d_ref::Model<T>& m = p.model;
    em3d_ref::Grid& g = m.grid;
    g.n_shots = sh.n_shots;
    for (int a = 0; a < 3; ++a) {
        g.n[a] = sh.n[a];
        g.pml0[a] = sh.pml0[a];
        g.pml1[a] = sh.pml1[a];
    }
    const i64 cells = g.cells();
    // Batched coefficients get at least one block, so a zero-shot shape still yields non-empty ca,
    // cb and cq.
    const i64 shots = std::max<i64>(sh.n_shots, 1);
    m.rd[kZ] = static_cast<T>(0.8);
    m.rd[kY] = static_cast<T>(0.9);
    m.rd[kX] = static_cast<T>(1.1);
    m.dt = static_cast<T>(0.3);
    m.ca_batched = sh.ca_batched;
    m.cb_batched = sh.cb_batched;
    m.cq_batched = sh.cq_batched;
    // An unbatched coefficient has cells entries. A batched one has shots * cells entries: for
    // example 3 * 990 = 2970 for three shots on the default grid.
    m.ca = uniform<T>(rng, (sh.ca_batched ? shots : 1) * cells, 0.8, 1.0);
    m.cb = uniform<T>(rng, (sh.cb_batched ? shots : 1) * cells, 0.05, 0.3);
    m.cq = uniform<T>(rng, (sh.cq_batched ? shots : 1) * cells, 0.05, 0.3);
    // Profile values everywhere, inside the interior too: a kernel that
    // applied the CPML where it must not would show.
    em3d_ref::Profiles<T>& pr = m.profiles;
    for (int a = 0; a < 3; ++a) {
        pr.a[a] = uniform<T>(rng, sh.n[a], -0.3, 0.3);
        pr.a_h[a] = uniform<T>(rng, sh.n[a], -0.3, 0.3);
        pr.b[a] = uniform<T>(rng, sh.n[a], 0.2, 0.9);
        pr.b_h[a] = uniform<T>(rng, sh.n[a], 0.2, 0.9);
        pr.k[a] = uniform<T>(rng, sh.n[a], 1.0, 2.5);
        pr.k_h[a] = uniform<T>(rng, sh.n[a], 1.0, 2.5);
    }
    p.time_rows = sh.time_rows;
    p.sources.component = sh.source_component;
    p.receivers.component = sh.receiver_component;
    // Without transducers, per_shot, locations and series keep their constructed values; only the
    // component indices above are set.
    if (sh.transducers) {
        p.sources.per_shot = 6;
        p.sources.locations = source_locations(sh.n_shots, sh.n);
        // The series holds one value per time row, shot and source: 12 rows * 2 shots * 6 = 144
        // values with the default shape.
        p.sources.series = uniform<T>(rng, sh.time_rows * sh.n_shots * 6, -1.0, 1.0);
        p.receivers.per_shot = 6;
        p.receivers.locations = receiver_locations(sh.n_shots, sh.n);
    }
    p.dispersion = sh.dispersion;
    // Pole coefficients are per cell, not per shot, and are drawn even when dispersion is off.
    // With n_poles = 0 all three arrays are empty, so data_or_null passes null for them.
    p.poles.n_poles = sh.n_poles;
    p.poles.a = uniform<T>(rng, sh.n_poles * cells, 0.5, 0.9);
    p.poles.b = uniform<T>(rng, sh.n_poles * cells, -0.1, 0.1);
    p.poles.c = uniform<T>(rng, sh.n_poles * cells, -0.1, 0.1);
    return p;
}

// A state with random fields, memories, pole states and E copies, and
// recordings full of a sentinel.
template <typename T>
em3d_ref::State<T> random_state(const Problem<T>& p, std::uint64_t seed) {
    // Every field array here spans all shots: n_shots * cells entries, one block per shot.
    std::mt19937_64 rng(seed);
    const em3d_ref::Grid& g = p.model.grid;
    const i64 n = g.n_shots * g.cells();
    em3d_ref::State<T> st;
    // all() yields pointers to every field vector. The comparisons below pair them by position
    // with kFieldNames, so that order matters.
    for (std::vector<T>* v : st.fields.all()) *v = uniform<T>(rng, n, -1.0, 1.0);
    for (int k = 0; k < 3; ++k) {
        // Each pole state has n_poles entries per shot cell. It is empty when there are no poles.
        st.disp_state[k] = uniform<T>(rng, n * p.poles.n_poles, -0.5, 0.5);
        st.e_prev[k] = uniform<T>(rng, n, -1.0, 1.0);
    }
    // Every receiver slot starts as the sentinel, so a slot the kernel should have written but did
    // not stays recognizable. A negative rows-times-shots product is clamped to zero.
    st.receiver_amplitudes.assign(static_cast<std::size_t>(std::max<i64>(p.time_rows * g.n_shots, 0) *
                                                           p.receivers.per_shot),
                                  static_cast<T>(kReceiverSentinel));
    return st;
}

// Stream buffers of `rows` rows, full of sentinels, usable (full precision,
// mode 0, one shot's cells of T) and asking for the given groups.
template <typename T>
em3d_ref::Storage<T> sentinel_storage(const em3d_ref::Grid& g, i64 rows, bool store_epsilon, bool store_sigma,
                                      i64 step_ratio) {
    // Each of the stream slots gets rows * n_shots * cells sentinel values, so writes past the
    // expected rows or into a skipped slot show up when streams are compared.
    em3d_ref::Storage<T> s;
    for (std::vector<T>& v : s.slot) {
        v.assign(static_cast<std::size_t>(std::max<i64>(rows * g.n_shots * g.cells(), 0)),
                 static_cast<T>(kSnapshotSentinel));
    }
    // One snapshot covers one shot's cells of T, for example 990 * 8 bytes for double on the
    // default grid. The other Storage members keep their constructed values.
    s.snapshot_bytes = g.cells() * static_cast<i64>(sizeof(T));
    s.store_epsilon = store_epsilon;
    s.store_sigma = store_sigma;
    s.step_ratio = step_ratio;
    return s;
}

// Rows a stream buffer needs for steps up to last_step, plus one spare that
// must stay untouched.
inline i64 rows_for(i64 last_step, i64 step_ratio) { return last_step / std::max<i64>(step_ratio, 1) + 2; }

// --------------------------------------------------------------------------
// The library's forward kernel on a reference state.
// --------------------------------------------------------------------------

template <typename E>
E* data_or_null(std::vector<E>& v) {
    // data() of an empty vector may or may not be null. This helper makes an empty vector always
    // map to null.
    return v.empty() ? nullptr : v.data();
}
template <typename E>
const E* data_or_null(const std::vector<E>& v) {
    return v.empty() ? nullptr : v.data();
}

// The forward-storage record of a storage description, with every field the
// kernel must ignore holding garbage.
template <typename T>
murv_forward_storage storage_record(em3d_ref::Storage<T>& s) {
    murv_forward_storage record;
    // Every byte, padding included, is first set to a fixed non-zero pattern. Only the members
    // assigned below carry meaningful values.
    std::memset(&record, 0xA5, sizeof record);
    for (int j = 0; j < MURV_FORWARD_STORAGE_SLOTS; ++j) {
        // An absent slot passes null even if its vector holds data. A present but empty slot
        // passes null too.
        record.slots[j].data = s.present[j] ? static_cast<void*>(data_or_null(s.slot[j])) : nullptr;
    }
    record.storage_mode = s.storage_mode;
    record.storage_format = s.storage_format;
    record.snapshot_bytes = s.snapshot_bytes;
    // The flags become the integers 0 or 1.
    record.store_epsilon_snapshots = s.store_epsilon ? 1 : 0;
    record.store_sigma_snapshots = s.store_sigma ? 1 : 0;
    return record;
}

// Runs the kernel of variant V over steps step_start ... step_start + nt - 1.
// `record` is passed as the forward-storage record (null: no streams); the
// dispersion arrays are passed only when the problem has dispersion.
template <class V>
void run_kernel(const Problem<typename V::Real>& p, em3d_ref::State<typename V::Real>& st, i64 step_start, i64 nt,
                const murv_forward_storage* record, i64 step_ratio) {
    using T = typename V::Real;
    const em3d_ref::Model<T>& m = p.model;
    const em3d_ref::Grid& g = m.grid;
    const em3d_ref::Profiles<T>& pr = m.profiles;
    em3d_ref::Fields<T>& f = st.fields;
    const bool d = p.dispersion;
    // Without dispersion, every pole and pole-state array passes as null, even if non-empty. The
    // generic lambda picks the const or non-const data_or_null overload to suit each argument.
    auto disp = [d](auto& v) { return d ? data_or_null(v) : nullptr; };
    // The arguments follow the kernel's positional signature. Coefficients, fields, CPML memories,
    // profiles and e_prev are passed with data(), so they must already be sized. Optional arrays
    // (source series, locations, receiver amplitudes) go through data_or_null.
    V::forward(m.ca.data(), m.cb.data(), m.cq.data(), data_or_null(p.sources.series), f.ex.data(), f.ey.data(),
               f.ez.data(), f.hx.data(), m.rd[kZ], m.rd[kY], m.rd[kX], m.dt, f.hy.data(), f.hz.data(),
               f.psi_ex_y.data(), f.psi_ex_z.data(), f.psi_ey_z.data(), f.psi_ey_x.data(), f.psi_ez_x.data(),
               f.psi_ez_y.data(), f.psi_hx_z.data(), f.psi_hx_y.data(), f.psi_hy_x.data(), f.psi_hy_z.data(),
               f.psi_hz_y.data(), f.psi_hz_x.data(), disp(p.poles.a), disp(p.poles.b), disp(p.poles.c),
               disp(st.disp_state[0]), disp(st.disp_state[1]), disp(st.disp_state[2]), disp(st.e_prev[0]),
               disp(st.e_prev[1]), disp(st.e_prev[2]), data_or_null(st.receiver_amplitudes), p.poles.n_poles,
               pr.a[kZ].data(), pr.b[kZ].data(), pr.a_h[kZ].data(), pr.b_h[kZ].data(), pr.a[kY].data(),
               pr.b[kY].data(), pr.a_h[kY].data(), pr.b_h[kY].data(), pr.a[kX].data(), pr.b[kX].data(),
               pr.a_h[kX].data(), pr.b_h[kX].data(), pr.k[kZ].data(), pr.k_h[kZ].data(), pr.k[kY].data(),
               pr.k_h[kY].data(), pr.k[kX].data(), pr.k_h[kX].data(), data_or_null(p.sources.locations),
               data_or_null(p.receivers.locations), nt, g.n_shots, g.n[kZ], g.n[kY], g.n[kX], p.sources.per_shot,
               p.receivers.per_shot, step_ratio, d, m.ca_batched, m.cb_batched, m.cq_batched, step_start,
               g.pml0[kZ], g.pml0[kY], g.pml0[kX], g.pml1[kZ], g.pml1[kY], g.pml1[kX], p.sources.component,
               p.receivers.component, -77, 0x5A5A5A5A, -1, record);
}

// The reference over the same steps.
template <class V>
void run_reference(const Problem<typename V::Real>& p, em3d_ref::State<typename V::Real>& st,
                   em3d_ref::Storage<typename V::Real>* storage, i64 step_start, i64 nt) {
    // The reference gets the poles only when dispersion is on, mirroring run_kernel. A null
    // storage means no stream output is requested.
    em3d_ref::forward<V::accuracy, typename V::Real>(p.model, p.sources, p.receivers,
                                                      p.dispersion ? &p.poles : nullptr, storage, st, step_start, nt);
}

// --------------------------------------------------------------------------
// The buffer set of operations 0 and 1.
// --------------------------------------------------------------------------

template <typename T>
murv_native_buffer_set buffer_set(Problem<T>& p, em3d_ref::State<T>& st) {
    // Zeroing the whole set first leaves every slot not listed below null. The header fields then
    // record the ABI version and this struct's size.
    murv_native_buffer_set b;
    std::memset(&b, 0, sizeof b);
    b.abi_version = MURV_NATIVE_ABI_VERSION;
    b.struct_size = sizeof b;
    em3d_ref::Model<T>& m = p.model;
    em3d_ref::Profiles<T>& pr = m.profiles;
    em3d_ref::Fields<T>& f = st.fields;
    // Unlike run_kernel, pole arrays and pole states are passed whenever they are non-empty,
    // whatever the dispersion flag says. No storage record is part of this set.
    const std::pair<int, void*> slots[] = {
        {MURV_SLOT_EM3D_CA, m.ca.data()},
        {MURV_SLOT_EM3D_CB, m.cb.data()},
        {MURV_SLOT_EM3D_CQ, m.cq.data()},
        {MURV_SLOT_EM3D_PREPARED_SOURCE, data_or_null(p.sources.series)},
        {MURV_SLOT_EM3D_EX, f.ex.data()},
        {MURV_SLOT_EM3D_EY, f.ey.data()},
        {MURV_SLOT_EM3D_EZ, f.ez.data()},
        {MURV_SLOT_EM3D_HX, f.hx.data()},
        {MURV_SLOT_EM3D_HY, f.hy.data()},
        {MURV_SLOT_EM3D_HZ, f.hz.data()},
        {MURV_SLOT_EM3D_PSI_EX_Y, f.psi_ex_y.data()},
        {MURV_SLOT_EM3D_PSI_EX_Z, f.psi_ex_z.data()},
        {MURV_SLOT_EM3D_PSI_EY_Z, f.psi_ey_z.data()},
        {MURV_SLOT_EM3D_PSI_EY_X, f.psi_ey_x.data()},
        {MURV_SLOT_EM3D_PSI_EZ_X, f.psi_ez_x.data()},
        {MURV_SLOT_EM3D_PSI_EZ_Y, f.psi_ez_y.data()},
        {MURV_SLOT_EM3D_PSI_HX_Z, f.psi_hx_z.data()},
        {MURV_SLOT_EM3D_PSI_HX_Y, f.psi_hx_y.data()},
        {MURV_SLOT_EM3D_PSI_HY_X, f.psi_hy_x.data()},
        {MURV_SLOT_EM3D_PSI_HY_Z, f.psi_hy_z.data()},
        {MURV_SLOT_EM3D_PSI_HZ_Y, f.psi_hz_y.data()},
        {MURV_SLOT_EM3D_PSI_HZ_X, f.psi_hz_x.data()},
        {MURV_SLOT_EM3D_DISP_A, data_or_null(p.poles.a)},
        {MURV_SLOT_EM3D_DISP_B, data_or_null(p.poles.b)},
        {MURV_SLOT_EM3D_DISP_C, data_or_null(p.poles.c)},
        {MURV_SLOT_EM3D_DISP_STATE_X, data_or_null(st.disp_state[0])},
        {MURV_SLOT_EM3D_DISP_STATE_Y, data_or_null(st.disp_state[1])},
        {MURV_SLOT_EM3D_DISP_STATE_Z, data_or_null(st.disp_state[2])},
        {MURV_SLOT_EM3D_EX_PREV, st.e_prev[0].data()},
        {MURV_SLOT_EM3D_EY_PREV, st.e_prev[1].data()},
        {MURV_SLOT_EM3D_EZ_PREV, st.e_prev[2].data()},
        {MURV_SLOT_EM3D_F01_RECEIVER_AMPLITUDES, data_or_null(st.receiver_amplitudes)},
        {MURV_SLOT_EM3D_AZ, pr.a[kZ].data()},
        {MURV_SLOT_EM3D_BZ, pr.b[kZ].data()},
        {MURV_SLOT_EM3D_AZ_H, pr.a_h[kZ].data()},
        {MURV_SLOT_EM3D_BZ_H, pr.b_h[kZ].data()},
        {MURV_SLOT_EM3D_AY, pr.a[kY].data()},
        {MURV_SLOT_EM3D_BY, pr.b[kY].data()},
        {MURV_SLOT_EM3D_AY_H, pr.a_h[kY].data()},
        {MURV_SLOT_EM3D_BY_H, pr.b_h[kY].data()},
        {MURV_SLOT_EM3D_AX, pr.a[kX].data()},
        {MURV_SLOT_EM3D_BX, pr.b[kX].data()},
        {MURV_SLOT_EM3D_AX_H, pr.a_h[kX].data()},
        {MURV_SLOT_EM3D_BX_H, pr.b_h[kX].data()},
        {MURV_SLOT_EM3D_KZ, pr.k[kZ].data()},
        {MURV_SLOT_EM3D_KZ_H, pr.k_h[kZ].data()},
        {MURV_SLOT_EM3D_KY, pr.k[kY].data()},
        {MURV_SLOT_EM3D_KY_H, pr.k_h[kY].data()},
        {MURV_SLOT_EM3D_KX, pr.k[kX].data()},
        {MURV_SLOT_EM3D_KX_H, pr.k_h[kX].data()},
        {MURV_SLOT_EM3D_SOURCE_LOCATIONS, data_or_null(p.sources.locations)},
        {MURV_SLOT_EM3D_RECEIVER_LOCATIONS, data_or_null(p.receivers.locations)},
    };
    // Each listed pointer is written into the buffers array at its slot index.
    for (auto [slot, data] : slots) b.buffers[slot] = data;
    return b;
}

// --------------------------------------------------------------------------
// Comparisons.
// --------------------------------------------------------------------------

template <typename T>
void expect_same_state(const em3d_ref::State<T>& got, const em3d_ref::State<T>& want, const std::string& what) {
    // This compares bit for bit, so any difference at all fails, including the sign of zero and
    // NaN payloads. Fields are matched by position in all() and labelled with kFieldNames[i].
    const auto a = got.fields.all(), b = want.fields.all();
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_bits(*a[i], *b[i], what + " " + em3d_ref::kFieldNames[i]);
    for (int k = 0; k < 3; ++k) {
        expect_same_bits(got.disp_state[k], want.disp_state[k], what + " disp_state " + std::to_string(k));
        expect_same_bits(got.e_prev[k], want.e_prev[k], what + " e_prev " + std::to_string(k));
    }
    expect_same_bits(got.receiver_amplitudes, want.receiver_amplitudes, what + " receiver_amplitudes");
}

template <typename T>
void expect_close_state(const em3d_ref::State<T>& got, const em3d_ref::State<T>& want, const std::string& what) {
    // The relative tolerance depends only on the element type and is shared by every array
    // compared here.
    const double rel = tolerance<T>();
    const auto a = got.fields.all(), b = want.fields.all();
    for (std::size_t i = 0; i < a.size(); ++i) expect_close(*a[i], *b[i], rel, what + " " + em3d_ref::kFieldNames[i]);
    for (int k = 0; k < 3; ++k) {
        expect_close(got.disp_state[k], want.disp_state[k], rel, what + " disp_state " + std::to_string(k));
        expect_close(got.e_prev[k], want.e_prev[k], rel, what + " e_prev " + std::to_string(k));
    }
    expect_close(got.receiver_amplitudes, want.receiver_amplitudes, rel, what + " receiver_amplitudes");
}

// These are labels for stream slots 0 to 5, in slot order, used only in failure messages.
inline const char* const kStreamNames[6] = {"epsilon x", "epsilon y", "epsilon z", "sigma x", "sigma y", "sigma z"};

template <typename T>
void expect_same_streams(const em3d_ref::Storage<T>& got, const em3d_ref::Storage<T>& want, const std::string& what) {
    // Only the first six slots are compared, whatever MURV_FORWARD_STORAGE_SLOTS is. Sentinel rows
    // must match exactly as well.
    for (int j = 0; j < 6; ++j) expect_same_bits(got.slot[j], want.slot[j], what + " " + kStreamNames[j] + " stream");
}

template <typename T>
void expect_close_streams(const em3d_ref::Storage<T>& got, const em3d_ref::Storage<T>& want,
                          const std::string& what) {
    for (int j = 0; j < 6; ++j) {
        // Each stream is compared within the type's tolerance.
        expect_close(got.slot[j], want.slot[j], tolerance<T>(), what + " " + kStreamNames[j] + " stream");
    }
}

}  // namespace em3d_test
