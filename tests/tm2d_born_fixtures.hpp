// Helpers of the TM2D Born forward tests: the Born kernels and entry
// point of every variant, small random Born problems (coefficients and their
// perturbations, a background and a scattered field set), direct calls of
// both Born kernels and of the plain forward kernel, snapshot buffers full of
// sentinels, and the TM2D buffer set of operations 2 and 3.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tm2d_fixtures.hpp"
#include "tm2d_reference.hpp"
#include "zivoved_A.h"

namespace tm2d_born_test {

using tm2d_ref::i64;
using tm2d_test::Problem;
using tm2d_test::Shape;
using tm2d_test::Variant;

// --------------------------------------------------------------------------
// The Born kernels and entry point of each variant.
// --------------------------------------------------------------------------

template <class V>
struct Born;

// Token-pastes the accuracy and element type into the library's function names, so each
// specialization holds constexpr pointers to that variant's Born kernel without storage, its
// storage kernel and its grouped JVP entry point.
#define TM2D_BORN_TEST_VARIANT(acc, type)                                                           \
    template <>                                                                                     \
    struct Born<Variant<acc, type>> {                                                               \
        static constexpr auto forward = &maxwell_tm_##acc##_##type##_born_forward_cpu;              \
        static constexpr auto with_storage = &maxwell_tm_##acc##_##type##_born_forward_with_storage_cpu; \
        static constexpr auto execute = &maxwell_tm_##acc##_##type##_execute_jvp_grouped_cpu;       \
    };
// Eight specializations: accuracies 2, 4, 6 and 8, each in float and double. The primary template
// is only declared, so naming any other variant fails to compile.
TM2D_BORN_TEST_VARIANT(2, float)
TM2D_BORN_TEST_VARIANT(4, float)
TM2D_BORN_TEST_VARIANT(6, float)
TM2D_BORN_TEST_VARIANT(8, float)
TM2D_BORN_TEST_VARIANT(2, double)
TM2D_BORN_TEST_VARIANT(4, double)
TM2D_BORN_TEST_VARIANT(6, double)
TM2D_BORN_TEST_VARIANT(8, double)
#undef TM2D_BORN_TEST_VARIANT

// --------------------------------------------------------------------------
// Problems and states.
// --------------------------------------------------------------------------

template <typename To, typename From>
std::vector<To> cast_all(const std::vector<From>& v) {
    // The range constructor converts element by element. float to double is exact, while double to
    // float rounds to the nearest float.
    return std::vector<To>(v.begin(), v.end());
}

// Copies all seven arrays of a field set with their sizes unchanged, converting each element to
// To.
template <typename To, typename From>
tm2d_ref::Fields<To> cast_fields(const tm2d_ref::Fields<From>& f) {
    tm2d_ref::Fields<To> out;
    out.ey = cast_all<To>(f.ey);
    out.hx = cast_all<To>(f.hx);
    out.hz = cast_all<To>(f.hz);
    out.psi_hz_x = cast_all<To>(f.psi_hz_x);
    out.psi_hx_y = cast_all<To>(f.psi_hx_y);
    out.psi_ey_y = cast_all<To>(f.psi_ey_y);
    out.psi_ey_x = cast_all<To>(f.psi_ey_x);
    return out;
}

// The seven arrays of a field set, in a fixed order.
template <typename T>
std::array<std::vector<T>*, 7> arrays_of(tm2d_ref::Fields<T>& f) {
    // This order matches kFieldNames, so index i names the same array in both. expect_same_fields
    // and the tests rely on that pairing.
    return {&f.ey, &f.hx, &f.hz, &f.psi_hz_x, &f.psi_hx_y, &f.psi_ey_y, &f.psi_ey_x};
}
template <typename T>
std::array<const std::vector<T>*, 7> arrays_of(const tm2d_ref::Fields<T>& f) {
    return {&f.ey, &f.hx, &f.hz, &f.psi_hz_x, &f.psi_hx_y, &f.psi_ey_y, &f.psi_ey_x};
}
// Names of the arrays returned by arrays_of, in the same order, used to label failures.
inline const char* const kFieldNames[7] = {"ey", "hx", "hz", "psi_hz_x", "psi_hx_y", "psi_ey_y", "psi_ey_x"};

// A forward problem (coefficients, profiles, sources, receivers; no
// dispersion) and the perturbations of the Born operator: delta_ca shaped
// like ca, delta_cb like cb, delta_source like the prepared source.
template <typename T>
struct BornProblem {
    // Coefficients, grid, CPML profiles, sources, receivers and the number of recording rows.
    Problem<T> base;
    // Each perturbation has the size of the array it perturbs, so batched coefficients get
    // per-shot perturbations too.
    std::vector<T> delta_ca, delta_cb, delta_source;

    const tm2d_ref::Grid& grid() const { return base.model.grid; }
};

// Integer data is copied as it is: the grid, the batched flags, the location lists, the per-shot
// counts and time_rows. Every real array and the inverse spacings are converted to To.
template <typename To, typename From>
BornProblem<To> cast_problem(const BornProblem<From>& p) {
    BornProblem<To> out;
    const tm2d_ref::Model<From>& m = p.base.model;
    tm2d_ref::Model<To>& o = out.base.model;
    o.grid = m.grid;
    o.rdy = static_cast<To>(m.rdy);
    o.rdx = static_cast<To>(m.rdx);
    o.ca = cast_all<To>(m.ca);
    o.cb = cast_all<To>(m.cb);
    o.cq = cast_all<To>(m.cq);
    o.ca_batched = m.ca_batched;
    o.cb_batched = m.cb_batched;
    o.cq_batched = m.cq_batched;
    const tm2d_ref::Profiles<From>& a = m.profiles;
    tm2d_ref::Profiles<To>& b = o.profiles;
    b.ay = cast_all<To>(a.ay), b.by = cast_all<To>(a.by), b.ky = cast_all<To>(a.ky);
    b.ax = cast_all<To>(a.ax), b.bx = cast_all<To>(a.bx), b.kx = cast_all<To>(a.kx);
    b.ay_h = cast_all<To>(a.ay_h), b.by_h = cast_all<To>(a.by_h), b.ky_h = cast_all<To>(a.ky_h);
    b.ax_h = cast_all<To>(a.ax_h), b.bx_h = cast_all<To>(a.bx_h), b.kx_h = cast_all<To>(a.kx_h);
    out.base.sources.per_shot = p.base.sources.per_shot;
    out.base.sources.locations = p.base.sources.locations;
    out.base.sources.series = cast_all<To>(p.base.sources.series);
    out.base.receivers = p.base.receivers;
    out.base.time_rows = p.base.time_rows;
    out.delta_ca = cast_all<To>(p.delta_ca);
    out.delta_cb = cast_all<To>(p.delta_cb);
    out.delta_source = cast_all<To>(p.delta_source);
    return out;
}

// A random Born problem. It is drawn in float, so that the same values can
// be given to the float and the double variants.
template <typename T>
BornProblem<T> random_born_problem(const Shape& shape, std::uint64_t seed) {
    // The shape is copied so that clearing dispersion and poles does not change the caller's
    // shape. The Born kernels take no dispersion arrays.
    Shape sh = shape;
    sh.dispersion = false;
    sh.n_poles = 0;
    BornProblem<float> p;
    p.base = tm2d_test::random_problem<float>(sh, seed);
    // Mixing the seed with a fixed constant gives the perturbations their own generator rather
    // than one seeded with the plain seed.
    std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
    const tm2d_ref::Model<float>& m = p.base.model;
    // delta_ca is drawn in [-0.1, 0.1], delta_cb in [-0.05, 0.05] and delta_source in [-1, 1].
    // Their sizes follow ca, cb and the prepared source series, whatever the batching.
    p.delta_ca = tm2d_test::uniform<float>(rng, static_cast<i64>(m.ca.size()), -0.1, 0.1);
    p.delta_cb = tm2d_test::uniform<float>(rng, static_cast<i64>(m.cb.size()), -0.05, 0.05);
    p.delta_source = tm2d_test::uniform<float>(rng, static_cast<i64>(p.base.sources.series.size()), -1.0, 1.0);
    // The values are floats, so the double problem casts back to float without rounding.
    // cast_problem<float> of the double problem therefore equals the float problem value for
    // value.
    return cast_problem<T>(p);
}

// 4321.25 is exactly representable in float and double. Tests can therefore compare recording
// elements with T(kRecordSentinel) using ==.
inline constexpr double kRecordSentinel = 4321.25;

// Both field sets of a Born run and its two recordings.
template <typename T>
struct BornState {
    // bg is the background field set and sc the scattered field set, each with its CPML memories.
    tm2d_ref::Fields<T> bg, sc;
    // Both recordings hold time_rows rows, not just the steps of one run.
    std::vector<T> record, record_sc;  // [t][n_shots][n_receivers_per_shot]
};

template <typename To, typename From>
BornState<To> cast_state(const BornState<From>& s) {
    // Aggregate initialization follows member order: bg, sc, record, record_sc.
    return {cast_fields<To>(s.bg), cast_fields<To>(s.sc), cast_all<To>(s.record), cast_all<To>(s.record_sc)};
}

// Random background and scattered fields and memories (drawn in float), and
// recordings full of a sentinel.
template <typename T>
BornState<T> random_born_state(const BornProblem<T>& p, std::uint64_t seed) {
    // The draws run in a fixed sequence: background before scattered, and each set in arrays_of
    // order. A given seed therefore always gives the same state, and reordering these loops
    // changes every value.
    std::mt19937_64 rng(seed);
    const tm2d_ref::Grid& g = p.grid();
    // Every field and memory array has n_shots * cells elements.
    const i64 n = g.n_shots * g.cells();
    BornState<float> st;
    for (tm2d_ref::Fields<float>* f : {&st.bg, &st.sc}) {
        for (std::vector<float>* v : arrays_of(*f)) *v = tm2d_test::uniform<float>(rng, n, -1.0, 1.0);
    }
    // Rows cover every time row, so rows before step_start or after the run keep the sentinel and
    // show which rows a run wrote.
    const auto rows = static_cast<std::size_t>(p.base.time_rows * g.n_shots * p.base.receivers.per_shot);
    st.record.assign(rows, static_cast<float>(kRecordSentinel));
    st.record_sc.assign(rows, static_cast<float>(kRecordSentinel));
    return cast_state<T>(st);
}

// --------------------------------------------------------------------------
// Snapshot buffers.
// --------------------------------------------------------------------------

inline constexpr double kStreamSentinel = -777.125;
// A raw 16-bit pattern stored directly into bfloat16 buffers, compared bit for bit and never
// decoded.
inline constexpr std::uint16_t kBf16StreamSentinel = 0xBEEF;
// Order of the streams: background E, background curl, scattered E, scattered curl. It is also the
// order of StorageCall::buffers and of the storage kernel's buffer arguments.
inline const char* const kStreamNames[4] = {"e_snapshots", "curl_snapshots", "e_snapshots_sc", "curl_snapshots_sc"};

// The four Born streams in both element formats, [k][n_shots][ny][nx] each.
template <typename T>
struct StreamBuffers {
    // Both formats are allocated for every stream. A run writes only one format, and the other
    // must still hold its sentinel afterwards.
    std::array<std::vector<T>, 4> full;
    std::array<std::vector<std::uint16_t>, 4> bf16;

    StreamBuffers() = default;
    // Each buffer holds snapshots * n_shots * cells elements, all preset to the sentinel of its
    // format, so any element left unwritten is recognisable.
    StreamBuffers(const tm2d_ref::Grid& g, i64 snapshots) {
        const auto n = static_cast<std::size_t>(snapshots * g.n_shots * g.cells());
        for (auto& v : full) v.assign(n, static_cast<T>(kStreamSentinel));
        for (auto& v : bf16) v.assign(n, kBf16StreamSentinel);
    }
    // Pointer to stream i (0 to 3) in the bfloat16 or the element-type buffer.
    void* data(int i, bool as_bf16) {
        return as_bf16 ? static_cast<void*>(bf16[i].data()) : static_cast<void*>(full[i].data());
    }
    // Compares all eight vectors element by element.
    bool operator==(const StreamBuffers&) const = default;
};

// What the storage kernel is given.
struct StorageCall {
    // Indexed like kStreamNames. A null entry is a buffer the kernel is not given.
    std::array<void*, 4> buffers{};  // e, curl, e_sc, curl_sc; null: not given
    i64 step_ratio = 1;
    i64 format = MURV_STORAGE_FORMAT_FULL;
    bool store_e = false, store_curl = false;
};

// All four buffers of `b` in the format the call selects.
template <typename T>
StorageCall storage_call(StreamBuffers<T>& b, i64 step_ratio, i64 format, bool store_e, bool store_curl) {
    // Only MURV_STORAGE_FORMAT_BF16 selects the 16-bit buffers. Every other format value, such as
    // 0, 2 or -1, points the call at the element-type buffers.
    StorageCall call;
    for (int i = 0; i < 4; ++i) call.buffers[i] = b.data(i, format == MURV_STORAGE_FORMAT_BF16);
    call.step_ratio = step_ratio;
    call.format = format;
    call.store_e = store_e;
    call.store_curl = store_curl;
    return call;
}

// --------------------------------------------------------------------------
// Direct kernel calls.
// --------------------------------------------------------------------------

using tm2d_test::data_or_null;

// Runs the Born forward of variant V over steps step_start ... step_start +
// nt - 1: the kernel without storage when `storage` is null, else the storage
// kernel. The background recording is passed only when `record_background`
// holds. The words the kernels never read carry values that would fail if
// they were used (a zero step_ratio for the kernel without storage).
template <class V>
void run_born(const BornProblem<typename V::Real>& p, BornState<typename V::Real>& st, i64 step_start, i64 nt,
              const StorageCall* storage, bool record_background = true) {
    using T = typename V::Real;
    const tm2d_ref::Model<T>& m = p.base.model;
    const tm2d_ref::Grid& g = m.grid;
    const tm2d_ref::Profiles<T>& pr = m.profiles;
    tm2d_ref::Fields<T>&b = st.bg, &s = st.sc;
    // A null background recording asks the kernel not to record the background. The scattered
    // recording is still passed.
    T* record = record_background ? data_or_null(st.record) : nullptr;
    const T* source = data_or_null(p.base.sources.series);
    const T* delta_source = data_or_null(p.delta_source);
    const i64* src_loc = data_or_null(p.base.sources.locations);
    const i64* rec_loc = data_or_null(p.base.receivers.locations);
    // The kernel's argument order is not the Profiles member order. The profiles go ay, by, ay_h,
    // by_h, ax, bx, ax_h, bx_h and then the four k profiles, and rdy and rdx sit right after the
    // background ey.
    if (storage == nullptr) {
        Born<V>::forward(m.ca.data(), m.cb.data(), m.cq.data(), p.delta_ca.data(), p.delta_cb.data(), source,
                         delta_source, b.ey.data(), m.rdy, m.rdx, b.hx.data(), b.hz.data(), b.psi_hz_x.data(),
                         b.psi_hx_y.data(), b.psi_ey_y.data(), b.psi_ey_x.data(), s.ey.data(), s.hx.data(),
                         s.hz.data(), s.psi_hz_x.data(), s.psi_hx_y.data(), s.psi_ey_y.data(), s.psi_ey_x.data(),
                         data_or_null(st.record_sc), record, pr.ay.data(), pr.by.data(), pr.ay_h.data(),
                         pr.by_h.data(), pr.ax.data(), pr.bx.data(), pr.ax_h.data(), pr.bx_h.data(), pr.ky.data(),
                         pr.ky_h.data(), pr.kx.data(), pr.kx_h.data(), src_loc, rec_loc, nt, g.n_shots, g.ny, g.nx,
                         p.base.sources.per_shot, p.base.receivers.per_shot, /*step_ratio=*/0, m.ca_batched,
                         m.cb_batched, m.cq_batched, step_start, g.pml_y0, g.pml_x0, g.pml_y1, g.pml_x1);
    } else {
        const StorageCall& c = *storage;
        // The four stream buffers are passed in StorageCall order. Each of the first two is
        // followed by two placeholder words, and the two scattered buffers come next with nothing
        // between them.
        Born<V>::with_storage(m.ca.data(), m.cb.data(), m.cq.data(), p.delta_ca.data(), p.delta_cb.data(), source,
                              delta_source, b.ey.data(), m.rdy, m.rdx, b.hx.data(), b.hz.data(), b.psi_hz_x.data(),
                              b.psi_hx_y.data(), b.psi_ey_y.data(), b.psi_ey_x.data(), s.ey.data(), s.hx.data(),
                              s.hz.data(), s.psi_hz_x.data(), s.psi_hx_y.data(), s.psi_ey_y.data(),
                              s.psi_ey_x.data(), data_or_null(st.record_sc), record, c.buffers[0], -5, 0x7F7F7F7F,
                              c.buffers[1], -1, 99, c.buffers[2], c.buffers[3], pr.ay.data(), pr.by.data(),
                              pr.ay_h.data(), pr.by_h.data(), pr.ax.data(), pr.bx.data(), pr.ax_h.data(),
                              pr.bx_h.data(), pr.ky.data(), pr.ky_h.data(), pr.kx.data(), pr.kx_h.data(), src_loc,
                              rec_loc, nt, g.n_shots, g.ny, g.nx, p.base.sources.per_shot,
                              p.base.receivers.per_shot, c.step_ratio, /*storage_mode=*/-3, c.format,
                              /*snapshot_bytes=*/-11, c.store_e, c.store_curl, m.ca_batched, m.cb_batched,
                              m.cq_batched, step_start, g.pml_y0, g.pml_x0, g.pml_y1, g.pml_x1);
    }
}

// The library's plain forward kernel (no dispersion, no streams) on the
// background set of `st` and its background recording.
template <class V>
void run_plain_forward(const BornProblem<typename V::Real>& p, BornState<typename V::Real>& st, i64 step_start,
                       i64 nt) {
    tm2d_ref::State<typename V::Real> fs;
    fs.fields = std::move(st.bg);
    fs.receiver_amplitudes = std::move(st.record);
    tm2d_test::run_kernel<V>(p.base, fs, step_start, nt, nullptr, 1);
    st.bg = std::move(fs.fields);
    st.record = std::move(fs.receiver_amplitudes);
}

// --------------------------------------------------------------------------
// Comparisons.
// --------------------------------------------------------------------------

template <typename T>
void expect_same_fields(const tm2d_ref::Fields<T>& got, const tm2d_ref::Fields<T>& want, const std::string& what) {
    // Compares the seven arrays one by one, bit for bit, labelling each failure with the array's
    // name.
    const auto g = arrays_of(got), w = arrays_of(want);
    for (int i = 0; i < 7; ++i) tm2d_test::expect_same_bits(*g[i], *w[i], what + " " + kFieldNames[i]);
}

template <typename T>
void expect_same_born_state(const BornState<T>& got, const BornState<T>& want, const std::string& what) {
    // Checks the background set, the scattered set and both recordings, so a change anywhere in a
    // Born run is reported.
    expect_same_fields(got.bg, want.bg, what + " background");
    expect_same_fields(got.sc, want.sc, what + " scattered");
    tm2d_test::expect_same_bits(got.record, want.record, what + " receiver_amplitudes");
    tm2d_test::expect_same_bits(got.record_sc, want.record_sc, what + " receiver_amplitudes_sc");
}

template <typename T>
void expect_same_streams(const StreamBuffers<T>& got, const StreamBuffers<T>& want, const std::string& what) {
    // Both formats of every stream are compared, so stray writes into the format a call did not
    // select are caught as well.
    for (int i = 0; i < 4; ++i) {
        tm2d_test::expect_same_bits(got.full[i], want.full[i], what + " " + kStreamNames[i]);
        tm2d_test::expect_same_bits(got.bf16[i], want.bf16[i], what + " bf16 " + kStreamNames[i]);
    }
}

// --------------------------------------------------------------------------
// The TM2D buffer set of operations 2 and 3 (forward half).
// --------------------------------------------------------------------------

namespace slot {
// Indices into murv_native_buffer_set::buffers for the forward half of TM2D operations 2 and 3.
// Slots 4, 12 to 17 and 32 to 41 are not listed and stay null in born_buffer_set.
enum : int {
    ca = 0, cb = 1, cq = 2, prepared_source = 3, ey = 5, hx = 6, hz = 7, psi_hz_x = 8, psi_hx_y = 9,
    psi_ey_y = 10, psi_ey_x = 11, ay = 18, by = 19, ay_h = 20, by_h = 21, ax = 22, bx = 23, ax_h = 24,
    bx_h = 25, ky = 26, ky_h = 27, kx = 28, kx_h = 29, source_locations = 30, receiver_locations = 31,
    delta_ca = 42, delta_cb = 43, delta_prepared_source = 44, ey_sc = 45, hx_sc = 46, hz_sc = 47,
    psi_hz_x_sc = 48, psi_hx_y_sc = 49, psi_ey_y_sc = 50, psi_ey_x_sc = 51, receiver_amplitudes_sc = 52,
    receiver_amplitudes = 53,
};
}  // namespace slot

// The set's pointers alias p's and st's vectors, so executing a plan with it updates st in place.
// p and st must outlive the set, and their vectors must not be resized while it is in use.
template <typename T>
murv_native_buffer_set born_buffer_set(BornProblem<T>& p, BornState<T>& st) {
    murv_native_buffer_set b;
    // Zeroing the whole record leaves every slot not in the table null and every other field zero
    // before the ABI words are set.
    std::memset(&b, 0, sizeof b);
    b.abi_version = MURV_NATIVE_ABI_VERSION;
    b.struct_size = sizeof b;
    tm2d_ref::Model<T>& m = p.base.model;
    tm2d_ref::Profiles<T>& pr = m.profiles;
    tm2d_ref::Fields<T>&g = st.bg, &s = st.sc;
    // Pairs a slot with the array behind it. Constant model data is stored as void* too, because
    // the buffer slots are untyped.
    const std::pair<int, void*> slots[] = {
        {slot::ca, m.ca.data()},
        {slot::cb, m.cb.data()},
        {slot::cq, m.cq.data()},
        {slot::prepared_source, p.base.sources.series.data()},
        {slot::ey, g.ey.data()},
        {slot::hx, g.hx.data()},
        {slot::hz, g.hz.data()},
        {slot::psi_hz_x, g.psi_hz_x.data()},
        {slot::psi_hx_y, g.psi_hx_y.data()},
        {slot::psi_ey_y, g.psi_ey_y.data()},
        {slot::psi_ey_x, g.psi_ey_x.data()},
        {slot::ay, pr.ay.data()},
        {slot::by, pr.by.data()},
        {slot::ay_h, pr.ay_h.data()},
        {slot::by_h, pr.by_h.data()},
        {slot::ax, pr.ax.data()},
        {slot::bx, pr.bx.data()},
        {slot::ax_h, pr.ax_h.data()},
        {slot::bx_h, pr.bx_h.data()},
        {slot::ky, pr.ky.data()},
        {slot::ky_h, pr.ky_h.data()},
        {slot::kx, pr.kx.data()},
        {slot::kx_h, pr.kx_h.data()},
        {slot::source_locations, p.base.sources.locations.data()},
        {slot::receiver_locations, p.base.receivers.locations.data()},
        {slot::delta_ca, p.delta_ca.data()},
        {slot::delta_cb, p.delta_cb.data()},
        {slot::delta_prepared_source, p.delta_source.data()},
        {slot::ey_sc, s.ey.data()},
        {slot::hx_sc, s.hx.data()},
        {slot::hz_sc, s.hz.data()},
        {slot::psi_hz_x_sc, s.psi_hz_x.data()},
        {slot::psi_hx_y_sc, s.psi_hx_y.data()},
        {slot::psi_ey_y_sc, s.psi_ey_y.data()},
        {slot::psi_ey_x_sc, s.psi_ey_x.data()},
        {slot::receiver_amplitudes_sc, st.record_sc.data()},
        {slot::receiver_amplitudes, st.record.data()},
    };
    // Writes each listed pointer into its slot. The order of the table does not matter, since
    // every slot appears once.
    for (auto [n, data] : slots) b.buffers[n] = data;
    return b;
}

}  // namespace tm2d_born_test
