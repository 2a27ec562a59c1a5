// What the TM2D tests share: the variant list, small random problems,
// standard CPML profiles, a call of the library's forward kernel on a
// reference state, and array comparisons.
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
#include "tm2d_reference.hpp"
#include "zivoved_A.h"

namespace tm2d_test {

using test_compare::comparison_scale;
using test_compare::expect_close;
using test_compare::expect_same_bits;
using test_compare::is_sentinel;
using test_compare::kReceiverSentinel;
using test_compare::kSnapshotSentinel;
using test_compare::tolerance;

using tm2d_ref::i64;

// --------------------------------------------------------------------------
// Variants: accuracy order and element type, with their exported names.
// --------------------------------------------------------------------------

template <int A, typename T>
struct Variant;

// Each specialization ties an accuracy order and an element type to the two exported entry points
// by token pasting: TM2D_TEST_VARIANT(4, double) names maxwell_tm_4_double_forward_cpu and
// maxwell_tm_4_double_execute_forward_grouped_cpu. dtype is MURV_DTYPE_FLOAT64 for double and
// MURV_DTYPE_FLOAT32 for any other type.
#define TM2D_TEST_VARIANT(acc, type)                                                                \
    template <>                                                                                     \
    struct Variant<acc, type> {                                                                     \
        static constexpr int accuracy = acc;                                                        \
        using Real = type;                                                                          \
        static constexpr std::uint32_t dtype = std::is_same_v<type, double> ? MURV_DTYPE_FLOAT64    \
                                                                            : MURV_DTYPE_FLOAT32;   \
        static constexpr auto forward = &maxwell_tm_##acc##_##type##_forward_cpu;                   \
        static constexpr auto execute_forward = &maxwell_tm_##acc##_##type##_execute_forward_grouped_cpu; \
    };
// The primary Variant template is only declared, so naming a pair that lacks one of these eight
// specializations does not compile. AllVariants below names exactly these eight.
TM2D_TEST_VARIANT(2, float)
TM2D_TEST_VARIANT(4, float)
TM2D_TEST_VARIANT(6, float)
TM2D_TEST_VARIANT(8, float)
TM2D_TEST_VARIANT(2, double)
TM2D_TEST_VARIANT(4, double)
TM2D_TEST_VARIANT(6, double)
TM2D_TEST_VARIANT(8, double)
#undef TM2D_TEST_VARIANT

using AllVariants = ::testing::Types<Variant<2, float>, Variant<4, float>, Variant<6, float>, Variant<8, float>,
                                     Variant<2, double>, Variant<4, double>, Variant<6, double>, Variant<8, double>>;

// Gives each typed test a readable suffix built from the variant alone, ignoring the index gtest
// passes: Variant<6, double> becomes a6_double and Variant<2, float> becomes a2_float.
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
    // Every element costs one double draw from rng whatever T is. A seed therefore yields the same
    // draw sequence for float and double problems, the float values being the double ones
    // narrowed, and the order of calls on one generator fixes every later array.
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<T> v(static_cast<std::size_t>(n));
    for (T& x : v) x = static_cast<T>(d(rng));
    return v;
}

// A complete input set for one kernel run. The state a run changes lives in tm2d_ref::State, built
// separately by random_state, so one problem can start several runs from copies of one state.
template <typename T>
struct Problem {
    tm2d_ref::Model<T> model;
    tm2d_ref::Sources<T> sources;
    tm2d_ref::Receivers receivers;
    tm2d_ref::Poles<T> poles;
    bool dispersion = false;
    i64 time_rows = 0;  // rows of the time series
};

// What a random problem looks like.
struct Shape {
    // Defaults: two shots on a 16 x 15 grid whose interior spans rows 5 to 10 and columns 6 to 11,
    // which leaves CPML strips on all four sides.
    i64 n_shots = 2, ny = 16, nx = 15;
    i64 pml_y0 = 5, pml_x0 = 6, pml_y1 = 11, pml_x1 = 12;
    bool ca_batched = false, cb_batched = false, cq_batched = false;
    bool dispersion = false;
    i64 n_poles = 0;
    i64 time_rows = 12;
    bool transducers = true;  // sources and receivers of every kind
};


// Sources per shot: an interior cell, an inactive one, the interior cell
// again, one at the cell count, the shot's cell s (outside the E region) and
// an extreme location. Receivers: on the source cell, inactive, at the cell
// count, the last cell, another interior cell and an extreme location.
inline std::vector<i64> source_locations(i64 n_shots, i64 ny, i64 nx) {
    const i64 cells = ny * nx;
    std::vector<i64> loc;
    for (i64 s = 0; s < n_shots; ++s) {
        // The interior cell moves with the shot. For ny = 16 and nx = 15, shot 0 gets row 7,
        // column 6, index 111, and shot 1 gets row 8, column 7, index 127. The extreme location
        // alternates between the smallest and the largest i64, and -1 - s gives each shot its own
        // negative value.
        const i64 interior = (ny / 2 - 1 + s % 2) * nx + nx / 2 + s % 3 - 1;
        const i64 extreme = s % 2 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
        // Six locations per shot, appended shot after shot, so shot s owns entries 6s to 6s + 5;
        // random_problem sets per_shot to 6 to match. The repeated interior entry puts two sources
        // of one shot on the same cell.
        loc.insert(loc.end(), {interior, -1 - s, interior, cells + s, s, extreme});
    }
    return loc;
}

inline std::vector<i64> receiver_locations(i64 n_shots, i64 ny, i64 nx) {
    const std::vector<i64> src = source_locations(n_shots, ny, nx);
    const i64 cells = ny * nx;
    std::vector<i64> loc;
    for (i64 s = 0; s < n_shots; ++s) {
        // src[s * 6] is shot s's interior source cell, so the first receiver records where a
        // source injects. 5 * nx + nx - 4 is row 5, column nx - 4 (index 86 for nx = 15). cells -
        // 1 is the last valid cell and cells the first invalid one.
        loc.insert(loc.end(), {src[s * 6], -5, cells, cells - 1, 5 * nx + nx - 4, std::numeric_limits<i64>::max()});
    }
    return loc;
}

template <typename T>
Problem<T> random_problem(const Shape& sh, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Problem<T> p;
    tm2d_ref::Model<T>& m = p.model;
    m.grid = {sh.n_shots, sh.ny, sh.nx, sh.pml_y0, sh.pml_x0, sh.pml_y1, sh.pml_x1};
    const i64 cells = sh.ny * sh.nx;
    // Batched coefficients hold one grid per shot but never fewer than one grid, so a shape with
    // n_shots 0 still gets non-empty coefficient arrays.
    const i64 shots = std::max<i64>(sh.n_shots, 1);
    m.rdy = static_cast<T>(0.9);
    m.rdx = static_cast<T>(1.1);
    m.ca_batched = sh.ca_batched;
    m.cb_batched = sh.cb_batched;
    m.cq_batched = sh.cq_batched;
    // ca lies in [0.8, 1.0) and cb and cq in [0.05, 0.3). An unbatched array holds a single grid
    // of ny * nx values that all shots share.
    m.ca = uniform<T>(rng, (sh.ca_batched ? shots : 1) * cells, 0.8, 1.0);
    m.cb = uniform<T>(rng, (sh.cb_batched ? shots : 1) * cells, 0.05, 0.3);
    m.cq = uniform<T>(rng, (sh.cq_batched ? shots : 1) * cells, 0.05, 0.3);
    // Profile values everywhere, inside the interior too: a kernel that
    // applied the CPML where it must not would show.
    tm2d_ref::Profiles<T>& pr = m.profiles;
    // Each axis array has one value per row (ny) or per column (nx), whole grid and half grid
    // alike. The a values lie in [-0.3, 0.3), the b values in [0.2, 0.9) and the k values in [1.0,
    // 2.5).
    for (auto [v, n] : {std::pair{&pr.ay, sh.ny}, {&pr.ay_h, sh.ny}, {&pr.ax, sh.nx}, {&pr.ax_h, sh.nx}}) {
        *v = uniform<T>(rng, n, -0.3, 0.3);
    }
    for (auto [v, n] : {std::pair{&pr.by, sh.ny}, {&pr.by_h, sh.ny}, {&pr.bx, sh.nx}, {&pr.bx_h, sh.nx}}) {
        *v = uniform<T>(rng, n, 0.2, 0.9);
    }
    for (auto [v, n] : {std::pair{&pr.ky, sh.ny}, {&pr.ky_h, sh.ny}, {&pr.kx, sh.nx}, {&pr.kx_h, sh.nx}}) {
        *v = uniform<T>(rng, n, 1.0, 2.5);
    }
    p.time_rows = sh.time_rows;
    // Sources and receivers are filled only when transducers is set: six of each per shot, and
    // time_rows * n_shots * 6 source values. Otherwise their members stay default-constructed.
    if (sh.transducers) {
        p.sources.per_shot = 6;
        p.sources.locations = source_locations(sh.n_shots, sh.ny, sh.nx);
        p.sources.series = uniform<T>(rng, sh.time_rows * sh.n_shots * 6, -1.0, 1.0);
        p.receivers.per_shot = 6;
        p.receivers.locations = receiver_locations(sh.n_shots, sh.ny, sh.nx);
    }
    p.dispersion = sh.dispersion;
    p.poles.n_poles = sh.n_poles;
    // Pole arrays are drawn even when dispersion is off, with n_poles * ny * nx values each: one
    // set per cell, shared by all shots. With n_poles 0 they are empty, and data_or_null passes
    // them as null.
    p.poles.a = uniform<T>(rng, sh.n_poles * cells, 0.5, 0.9);
    p.poles.b = uniform<T>(rng, sh.n_poles * cells, -0.1, 0.1);
    p.poles.c = uniform<T>(rng, sh.n_poles * cells, -0.1, 0.1);
    return p;
}

// A state with random fields, memories, pole states and ey_prev, and
// recordings full of a sentinel.
template <typename T>
tm2d_ref::State<T> random_state(const Problem<T>& p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const tm2d_ref::Grid& g = p.model.grid;
    // Every field and memory holds n_shots * ny * nx values; disp_state holds n_poles values per
    // cell of every shot.
    const i64 n = g.n_shots * g.cells();
    tm2d_ref::State<T> st;
    tm2d_ref::Fields<T>& f = st.fields;
    for (std::vector<T>* v : {&f.ey, &f.hx, &f.hz, &f.psi_hz_x, &f.psi_hx_y, &f.psi_ey_y, &f.psi_ey_x}) {
        *v = uniform<T>(rng, n, -1.0, 1.0);
    }
    st.disp_state = uniform<T>(rng, n * p.poles.n_poles, -0.5, 0.5);
    st.ey_prev = uniform<T>(rng, n, -1.0, 1.0);
    // The recordings start as the receiver sentinel, one per time row, shot and receiver, so any
    // entry the kernel does not write can be recognized afterwards.
    st.receiver_amplitudes.assign(static_cast<std::size_t>(p.time_rows * g.n_shots * p.receivers.per_shot),
                                  static_cast<T>(kReceiverSentinel));
    return st;
}

// Snapshot buffers for `snapshots` snapshots, full of sentinels.
inline constexpr std::uint16_t kBf16Sentinel = 0xBEEF;

template <typename T>
tm2d_ref::Streams<T> sentinel_streams(const tm2d_ref::Grid& g, i64 snapshots, bool bf16, bool store_epsilon,
                                      bool store_sigma, i64 step_ratio) {
    tm2d_ref::Streams<T> s;
    s.store_epsilon = store_epsilon;
    s.store_sigma = store_sigma;
    s.bf16 = bf16;
    s.step_ratio = step_ratio;
    // Both the full-precision and the bf16 buffers are allocated whatever the format, each with
    // snapshots * n_shots * ny * nx elements ordered by snapshot, then shot, then cell. A test can
    // therefore check that the buffers of the format not in use stay untouched.
    const auto n = static_cast<std::size_t>(snapshots * g.n_shots * g.cells());
    s.epsilon.assign(n, static_cast<T>(kSnapshotSentinel));
    s.sigma.assign(n, static_cast<T>(kSnapshotSentinel));
    s.epsilon_bf16.assign(n, kBf16Sentinel);
    s.sigma_bf16.assign(n, kBf16Sentinel);
    return s;
}

// --------------------------------------------------------------------------
// Standard CPML profiles of one axis of n points whose interior is [p0, p1):
// cubic grading of the damping and of k, linear alpha, for a wave speed of 1
// and the given step and spacing. Interior points get a = b = 0, k = 1.
// --------------------------------------------------------------------------

template <typename T>
struct AxisProfiles {
    std::vector<T> a, b, k, a_h, b_h, k_h;
};

template <typename T>
AxisProfiles<T> standard_cpml_axis(i64 n, i64 p0, i64 p1, double dt, double spacing, double f0) {
    // A reflection of 1e-6 and cubic order give a peak damping of -(3 + 1) ln(1e-6) / (2 * width *
    // spacing). For a width of 10 and a spacing of 1 that is 55.26 / 20 = 2.763.
    const double reflection = 1e-6, order = 3, kappa_max = 2, alpha_max = M_PI * f0;
    AxisProfiles<T> out;
    for (auto* v : {&out.a, &out.b, &out.a_h, &out.b_h}) v->assign(n, T(0));
    for (auto* v : {&out.k, &out.k_h}) v->assign(n, T(1));
    const auto profile = [&](double depth, double width, T& a, T& b, T& k) {
        // Points outside a strip (depth 0 or less) keep the interior values a = b = 0 and k = 1
        // assigned above.
        if (depth <= 0) return;
        const double sigma_max = -(order + 1) * std::log(reflection) / (2 * width * spacing);
        const double graded = std::pow(depth, order);
        const double sigma = sigma_max * graded;
        const double kappa = 1 + (kappa_max - 1) * graded;
        const double alpha = alpha_max * (1 - depth);
        // At the outer edge (depth 1), with that peak, dt 0.4 and alpha 0: kappa = 2, bb =
        // exp(-1.3816 * 0.4) = 0.575, and a = 2.763 * (0.575 - 1) / (2 * 2.763) = -0.212.
        const double bb = std::exp(-(sigma / kappa + alpha) * dt);
        a = static_cast<T>(sigma * (bb - 1) / (kappa * (sigma + kappa * alpha)));
        b = static_cast<T>(bb);
        k = static_cast<T>(kappa);
    };
    // Depths are fractions of the strip widths p0 and n - p1. For n = 44, p0 = 10 and p1 = 34,
    // point 0 has depth 1 and point 9 depth 0.1 on the lower side, and point 34 depth 0.1 and
    // point 43 depth 1 on the upper side. The half point of 43 lies at 43.5 and reaches depth
    // 1.05.
    const double lower = static_cast<double>(p0), upper = static_cast<double>(n - p1);
    for (i64 i = 0; i < n; ++i) {
        const double x = static_cast<double>(i), xh = x + 0.5;
        const double last = static_cast<double>(p1 - 1);  // last interior point
        if (i < p0) profile((p0 - x) / lower, lower, out.a[i], out.b[i], out.k[i]);
        if (i >= p1) profile((x - last) / upper, upper, out.a[i], out.b[i], out.k[i]);
        if (i < p0) profile((p0 - xh) / lower, lower, out.a_h[i], out.b_h[i], out.k_h[i]);
        // Upper half-grid profiles start one point earlier, at p1 - 1, because that point's half
        // point lies 0.5 past the last interior point (depth 0.05 in the example above). std::max
        // keeps this start from falling below p0.
        if (i >= std::max(p1 - 1, p0)) profile((xh - last) / upper, upper, out.a_h[i], out.b_h[i], out.k_h[i]);
    }
    return out;
}

// --------------------------------------------------------------------------
// The library's forward kernel on a reference state.
// --------------------------------------------------------------------------

template <typename E>
E* data_or_null(std::vector<E>& v) {
    // An empty vector yields nullptr rather than whatever data() returns for it, so the kernel
    // sees null for every array the problem omits.
    return v.empty() ? nullptr : v.data();
}
template <typename E>
const E* data_or_null(const std::vector<E>& v) {
    return v.empty() ? nullptr : v.data();
}

// The forward-storage record of a set of streams, with every field the
// kernel must ignore holding garbage, and the store flags set as non-zero
// bytes other than 1.
template <typename T>
murv_forward_storage storage_record(tm2d_ref::Streams<T>& s, std::int64_t storage_format) {
    murv_forward_storage record;
    // Slot 0 carries the epsilon stream and slot 1 the sigma stream. The buffer passed follows
    // s.bf16, not the storage_format argument, and an empty buffer becomes null.
    std::memset(&record, 0xA5, sizeof record);
    record.slots[0].data = s.bf16 ? static_cast<void*>(data_or_null(s.epsilon_bf16)) : data_or_null(s.epsilon);
    record.slots[1].data = s.bf16 ? static_cast<void*>(data_or_null(s.sigma_bf16)) : data_or_null(s.sigma);
    record.storage_format = storage_format;
    record.store_epsilon_snapshots = s.store_epsilon ? 0x80 : 0;
    record.store_sigma_snapshots = s.store_sigma ? 0x02 : 0;
    return record;
}

// Runs the kernel of variant V over steps step_start ... step_start + nt - 1.
// `record` is passed as the forward-storage record (null: no streams); the
// dispersion arrays are passed only when the problem has dispersion.
template <class V>
void run_kernel(const Problem<typename V::Real>& p, tm2d_ref::State<typename V::Real>& st, i64 step_start, i64 nt,
                const murv_forward_storage* record, i64 step_ratio) {
    using T = typename V::Real;
    const tm2d_ref::Model<T>& m = p.model;
    const tm2d_ref::Grid& g = m.grid;
    const tm2d_ref::Profiles<T>& pr = m.profiles;
    tm2d_ref::Fields<T>& f = st.fields;
    const bool d = p.dispersion;
    // The dispersion arrays, disp_state and ey_prev are passed only when the problem has
    // dispersion, so a non-dispersive run hands the kernel nulls for them even when poles were
    // drawn. Empty source series and location arrays arrive as null.
    V::forward(m.ca.data(), m.cb.data(), m.cq.data(), data_or_null(p.sources.series), f.ey.data(), f.hx.data(),
               f.hz.data(), f.psi_hz_x.data(), m.rdy, m.rdx, f.psi_hx_y.data(), f.psi_ey_y.data(), f.psi_ey_x.data(),
               d ? data_or_null(p.poles.a) : nullptr, d ? data_or_null(p.poles.b) : nullptr,
               d ? data_or_null(p.poles.c) : nullptr, d ? data_or_null(st.disp_state) : nullptr,
               d ? data_or_null(st.ey_prev) : nullptr, data_or_null(st.receiver_amplitudes), p.poles.n_poles,
               pr.ay.data(), pr.by.data(), pr.ay_h.data(), pr.by_h.data(), pr.ax.data(), pr.bx.data(),
               pr.ax_h.data(), pr.bx_h.data(), pr.ky.data(), pr.ky_h.data(), pr.kx.data(), pr.kx_h.data(),
               data_or_null(p.sources.locations), data_or_null(p.receivers.locations), nt, g.n_shots, g.ny, g.nx,
               p.sources.per_shot, p.receivers.per_shot, step_ratio, d, m.ca_batched, m.cb_batched, m.cq_batched,
               step_start, g.pml_y0, g.pml_x0, g.pml_y1, g.pml_x1, -77, 0x5A5A5A5A, -1, record);
}

// The reference over the same steps.
template <class V>
void run_reference(const Problem<typename V::Real>& p, tm2d_ref::State<typename V::Real>& st,
                   tm2d_ref::Streams<typename V::Real>* streams, i64 step_start, i64 nt) {
    // The reference receives poles only with dispersion, as run_kernel does. It writes streams
    // only when streams is not null.
    tm2d_ref::forward<V::accuracy, typename V::Real>(p.model, p.sources, p.receivers,
                                                      p.dispersion ? &p.poles : nullptr, streams, st, step_start, nt);
}

// --------------------------------------------------------------------------
// Comparisons.
// --------------------------------------------------------------------------

template <typename T>
void expect_same_state(const tm2d_ref::State<T>& got, const tm2d_ref::State<T>& want, const std::string& what) {
    const tm2d_ref::Fields<T>&a = got.fields, &b = want.fields;
    // Bit-for-bit equality of every array the forward kernel can change, used where two runs must
    // be identical, such as one computation cut into calls differently.
    expect_same_bits(a.ey, b.ey, what + " ey");
    expect_same_bits(a.hx, b.hx, what + " hx");
    expect_same_bits(a.hz, b.hz, what + " hz");
    expect_same_bits(a.psi_hz_x, b.psi_hz_x, what + " psi_hz_x");
    expect_same_bits(a.psi_hx_y, b.psi_hx_y, what + " psi_hx_y");
    expect_same_bits(a.psi_ey_y, b.psi_ey_y, what + " psi_ey_y");
    expect_same_bits(a.psi_ey_x, b.psi_ey_x, what + " psi_ey_x");
    expect_same_bits(got.disp_state, want.disp_state, what + " disp_state");
    expect_same_bits(got.ey_prev, want.ey_prev, what + " ey_prev");
    expect_same_bits(got.receiver_amplitudes, want.receiver_amplitudes, what + " receiver_amplitudes");
}

template <typename T>
void expect_close_state(const tm2d_ref::State<T>& got, const tm2d_ref::State<T>& want, const std::string& what) {
    // The same arrays compared within tolerance<T>() relative to their scale, used for kernel
    // against reference, where equal bits are not demanded.
    const double rel = tolerance<T>();
    const tm2d_ref::Fields<T>&a = got.fields, &b = want.fields;
    expect_close(a.ey, b.ey, rel, what + " ey");
    expect_close(a.hx, b.hx, rel, what + " hx");
    expect_close(a.hz, b.hz, rel, what + " hz");
    expect_close(a.psi_hz_x, b.psi_hz_x, rel, what + " psi_hz_x");
    expect_close(a.psi_hx_y, b.psi_hx_y, rel, what + " psi_hx_y");
    expect_close(a.psi_ey_y, b.psi_ey_y, rel, what + " psi_ey_y");
    expect_close(a.psi_ey_x, b.psi_ey_x, rel, what + " psi_ey_x");
    expect_close(got.disp_state, want.disp_state, rel, what + " disp_state");
    expect_close(got.ey_prev, want.ey_prev, rel, what + " ey_prev");
    expect_close(got.receiver_amplitudes, want.receiver_amplitudes, rel, what + " receiver_amplitudes");
}

}  // namespace tm2d_test
