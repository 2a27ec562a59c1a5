// Shared pieces of the tests of the TM2D reverse halves of operations 2 and
// 3: a random Born problem, the host arrays of both halves in one buffer set,
// snapshot storage, a workspace sized by the plan, and calls through the C
// interface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "front_door_fixtures.hpp"
#include "tm2d_fixtures.hpp"
#include "zivoved_A.h"

namespace born_test {

using tm2d_test::AllVariants;
using tm2d_test::Problem;
using tm2d_test::Shape;
using tm2d_test::VariantNames;
using tm2d_ref::i64;

// --------------------------------------------------------------------------
// The reverse-time kernels and entry points of one variant.
// --------------------------------------------------------------------------

template <int A, typename T>
struct Exports;

// Pastes the accuracy and type into the exported symbol names, giving four C entry points per
// variant as function pointers.
#define BORN_TEST_EXPORTS(acc, type)                                                                     \
    template <>                                                                                          \
    struct Exports<acc, type> {                                                                          \
        static constexpr auto born_backward = &maxwell_tm_##acc##_##type##_born_backward_cpu;            \
        static constexpr auto bggrad = &maxwell_tm_##acc##_##type##_born_backward_bggrad_cpu;            \
        static constexpr auto jvp_vjp = &maxwell_tm_##acc##_##type##_execute_jvp_vjp_grouped_cpu;        \
        static constexpr auto second_vjp = &maxwell_tm_##acc##_##type##_execute_second_vjp_grouped_cpu;  \
    };
// One specialisation for each accuracy 2, 4, 6, 8 in float and double, eight in all.
BORN_TEST_EXPORTS(2, float)
BORN_TEST_EXPORTS(4, float)
BORN_TEST_EXPORTS(6, float)
BORN_TEST_EXPORTS(8, float)
BORN_TEST_EXPORTS(2, double)
BORN_TEST_EXPORTS(4, double)
BORN_TEST_EXPORTS(6, double)
BORN_TEST_EXPORTS(8, double)
#undef BORN_TEST_EXPORTS

template <class V>
using ExportsOf = Exports<V::accuracy, typename V::Real>;

// Buffer-set slots of the TM2D operations 0-3.
namespace slot {
enum : int {
    ca = 0, cb = 1, cq = 2, prepared_source = 3,
    grad_receiver_amplitudes_sc = 4,  // V1: grad_receiver_amplitudes
    // The seven background fields take slots 5 ... 11, filled as slot::ey + i by Host::set.
    ey = 5,                           // ... psi_ey_x = 11, in Fields order
    receiver_amplitudes_f01 = 17,
    // Implicit values count on from 18 to kx_h = 29. Host::set relies on this, filling slot::ay +
    // i for i < 12 in this order.
    ay = 18, by, ay_h, by_h, ax, bx, ax_h, bx_h, ky, ky_h, kx, kx_h,
    source_locations = 30, receiver_locations = 31,
    // Seven adjoint fields at 32 ... 38, just before slot 39.
    lambda1 = 32,                     // V1/V2: lambda; ... in Fields order
    grad_delta_prepared_source = 39,  // V1: grad_prepared_source
    grad_ca = 40, grad_cb = 41,       // V1: grad_epsilon, grad_sigma
    delta_ca = 42, delta_cb = 43, delta_prepared_source = 44,
    ey_sc = 45,                       // ... psi_ey_x_sc = 51
    receiver_amplitudes_sc = 52, receiver_amplitudes = 53,
    grad_receiver_amplitudes = 54, grad_prepared_source = 55,
    grad_delta_ca = 56, grad_delta_cb = 57,
    // The last slot named here is 64, filled as slot::lambda0 + i.
    lambda0 = 58,                     // ... lambda0_psi_ey_x = 64
};
}  // namespace slot

// Workspace buffers by role.
namespace wbuf {
// Indices into a Workspace's buffers.
enum : int { grad_ca = 1, grad_cb = 2, grad_delta_ca = 3, grad_delta_cb = 4, coupling = 7 };
}

// Batching flags are not part of these sets; born_config adds them from the setup.
inline constexpr std::uint32_t kStoreBoth = MURV_FLAG_TM2D_STORE_E_SNAPSHOTS | MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS;
inline constexpr std::uint32_t kDeltaGrads = MURV_FLAG_DELTA_CA_REQUIRES_GRAD | MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
inline constexpr std::uint32_t kBgGrads = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;

template <typename T>
std::vector<T*> field_arrays(tm2d_ref::Fields<T>& f) {
    // Same order as the Fields slots, so element i goes to slot base + i.
    return {f.ey.data(), f.hx.data(), f.hz.data(), f.psi_hz_x.data(), f.psi_hx_y.data(), f.psi_ey_y.data(),
            f.psi_ey_x.data()};
}

template <typename T>
tm2d_ref::Fields<T> filled_fields(i64 n, T value) {
    tm2d_ref::Fields<T> f;
    // Every one of the seven arrays gets n copies of value.
    for (std::vector<T>* v : {&f.ey, &f.hx, &f.hz, &f.psi_hz_x, &f.psi_hx_y, &f.psi_ey_y, &f.psi_ey_x}) {
        v->assign(static_cast<std::size_t>(n), value);
    }
    return f;
}

template <typename T>
std::vector<std::vector<T>*> field_vectors(tm2d_ref::Fields<T>& f) {
    return {&f.ey, &f.hx, &f.hz, &f.psi_hz_x, &f.psi_hx_y, &f.psi_ey_y, &f.psi_ey_x};
}

// --------------------------------------------------------------------------
// A random Born problem: the model, sources and receivers of a random TM2D
// problem (profiles with values everywhere, locations of every kind), random
// coefficient perturbations and tangent source, and random background fields
// at the first step.
// --------------------------------------------------------------------------

template <typename T>
struct BornSetup {
    Problem<T> p;
    std::vector<T> delta_ca, delta_cb, delta_source;
    tm2d_ref::Fields<T> initial;

    const tm2d_ref::Grid& grid() const { return p.model.grid; }
    i64 shots() const { return grid().n_shots; }
    i64 cells() const { return grid().cells(); }
    i64 field_size() const { return shots() * cells(); }
    // One set per shot when batched, else one shared set: with 2 shots of 100 cells, 200 against
    // 100.
    i64 ca_size() const { return (p.model.ca_batched ? shots() : 1) * cells(); }
    i64 cb_size() const { return (p.model.cb_batched ? shots() : 1) * cells(); }
    i64 rows() const { return p.time_rows; }
    // Rows times shots times sources per shot, the layout of the prepared source series.
    i64 source_size() const { return rows() * shots() * p.sources.per_shot; }
    i64 receiver_size() const { return rows() * shots() * p.receivers.per_shot; }
    std::uint32_t batching() const {
        return (p.model.ca_batched ? MURV_FLAG_CA_BATCHED : 0u) | (p.model.cb_batched ? MURV_FLAG_CB_BATCHED : 0u) |
               (p.model.cq_batched ? MURV_FLAG_CQ_BATCHED : 0u);
    }
};

inline Shape born_shape(i64 n_shots, i64 rows, bool batched) {
    Shape sh;
    sh.n_shots = n_shots;
    sh.time_rows = rows;
    sh.ca_batched = sh.cb_batched = sh.cq_batched = batched;
    return sh;
}

template <typename T>
BornSetup<T> born_setup(const Shape& sh, std::uint64_t seed) {
    BornSetup<T> s;
    s.p = tm2d_test::random_problem<T>(sh, seed);
    // A generator of its own, derived from the seed, so one seed always gives the same
    // perturbations. The draw order below fixes which values each array receives.
    std::mt19937_64 rng(seed * 7919 + 1);
    // Coefficient perturbations in ±0.1, the tangent source in ±1 and the starting background
    // fields in ±0.5.
    s.delta_ca = tm2d_test::uniform<T>(rng, s.ca_size(), -0.1, 0.1);
    s.delta_cb = tm2d_test::uniform<T>(rng, s.cb_size(), -0.1, 0.1);
    s.delta_source = tm2d_test::uniform<T>(rng, s.source_size(), -1.0, 1.0);
    for (std::vector<T>* v : field_vectors(s.initial)) *v = tm2d_test::uniform<T>(rng, s.field_size(), -0.5, 0.5);
    return s;
}

// Plan configuration of a TM2D operation-2 or operation-3 half on a setup.
template <class V>
murv_native_plan_config born_config(const BornSetup<typename V::Real>& s, std::uint32_t operation,
                                    std::uint32_t flags, i64 nt, i64 step_offset, i64 step_ratio = 1) {
    // The first argument is passed through as given.
    murv_native_plan_config c = make_config(2, operation);
    c.dtype = V::dtype;
    c.accuracy = V::accuracy;
    // Callers pass only the operation flags; the batching flags always follow the setup.
    c.flags = flags | s.batching();
    c.nt = nt;
    c.n_shots = s.shots();
    c.ny = s.grid().ny;
    c.nx = s.grid().nx;
    c.n_cells = s.cells();
    c.n_sources_per_shot = s.p.sources.per_shot;
    c.n_receivers_per_shot = s.p.receivers.per_shot;
    c.step_ratio = step_ratio;
    c.step_offset = step_offset;
    // The plan takes the CPML bounds as y0, x0, y1, x1; the last two entries are zeroed.
    c.pml_bounds[0] = s.grid().pml_y0;
    c.pml_bounds[1] = s.grid().pml_x0;
    c.pml_bounds[2] = s.grid().pml_y1;
    c.pml_bounds[3] = s.grid().pml_x1;
    c.pml_bounds[4] = c.pml_bounds[5] = 0;
    c.inv_spacing[0] = static_cast<double>(s.p.model.rdy);
    c.inv_spacing[1] = static_cast<double>(s.p.model.rdx);
    return c;
}

// --------------------------------------------------------------------------
// Every host array of both halves of operations 2 and 3, in one buffer set.
// --------------------------------------------------------------------------

template <typename T>
struct Host {
    // Points at the setup, which must outlive the Host; set() reads the model, locations and
    // perturbations through it.
    const BornSetup<T>* s;
    tm2d_ref::Fields<T> bg, sc;                        // forward state
    std::vector<T> rec_sc, rec_bg;                     // forward recordings
    std::vector<T> grad_rec_sc, grad_rec_bg;           // cotangents
    tm2d_ref::Fields<T> lambda1, lambda0;              // adjoint sets (operation 2 uses lambda1)
    std::vector<T> grad_delta_source, grad_source;     // source gradients
    std::vector<T> grad_ca, grad_cb, grad_delta_ca, grad_delta_cb;
    bool with_grad_ca = true, with_grad_cb = true;     // slots 40/41 given
    bool with_grad_delta_ca = true, with_grad_delta_cb = true;  // slots 56/57 given

    // The background starts from the setup's initial fields; every other array, the scattered set
    // included, starts at zero.
    explicit Host(const BornSetup<T>& setup) : s(&setup) {
        const i64 n = setup.field_size();
        bg = setup.initial;
        sc = filled_fields<T>(n, T(0));
        rec_sc.assign(setup.receiver_size(), T(0));
        rec_bg.assign(setup.receiver_size(), T(0));
        grad_rec_sc.assign(setup.receiver_size(), T(0));
        grad_rec_bg.assign(setup.receiver_size(), T(0));
        lambda1 = filled_fields<T>(n, T(0));
        lambda0 = filled_fields<T>(n, T(0));
        grad_delta_source.assign(setup.source_size(), T(0));
        grad_source.assign(setup.source_size(), T(0));
        grad_ca.assign(setup.ca_size(), T(0));
        grad_delta_ca.assign(setup.ca_size(), T(0));
        grad_cb.assign(setup.cb_size(), T(0));
        grad_delta_cb.assign(setup.cb_size(), T(0));
    }

    // Every array the library may write, for before/after comparisons.
    std::vector<std::vector<T>*> written() {
        // Order: bg, sc, lambda1 and lambda0 field sets, then the recordings and gradients.
        std::vector<std::vector<T>*> out = field_vectors(bg);
        for (auto* v : field_vectors(sc)) out.push_back(v);
        for (auto* v : field_vectors(lambda1)) out.push_back(v);
        for (auto* v : field_vectors(lambda0)) out.push_back(v);
        for (auto* v : {&rec_sc, &rec_bg, &grad_delta_source, &grad_source, &grad_ca, &grad_cb, &grad_delta_ca,
                        &grad_delta_cb}) {
            out.push_back(v);
        }
        return out;
    }

    murv_native_buffer_set set() {
        murv_native_buffer_set b;
        // Zeroing first leaves every slot not assigned below null.
        std::memset(&b, 0, sizeof b);
        b.abi_version = MURV_NATIVE_ABI_VERSION;
        b.struct_size = sizeof b;
        const tm2d_ref::Model<T>& m = s->p.model;
        // Inputs from the setup are const vectors; the cast only fits them into the slots'
        // non-const pointers.
        auto in = [](const std::vector<T>& v) { return const_cast<T*>(tm2d_test::data_or_null(v)); };
        b.buffers[slot::ca] = in(m.ca);
        b.buffers[slot::cb] = in(m.cb);
        b.buffers[slot::cq] = in(m.cq);
        b.buffers[slot::prepared_source] = in(s->p.sources.series);
        b.buffers[slot::grad_receiver_amplitudes_sc] = grad_rec_sc.data();
        const std::vector<T*> f = field_arrays(bg);
        for (int i = 0; i < 7; ++i) b.buffers[slot::ey + i] = f[i];
        const tm2d_ref::Profiles<T>& pr = m.profiles;
        const std::vector<T>* profiles[] = {&pr.ay, &pr.by, &pr.ay_h, &pr.by_h, &pr.ax, &pr.bx,
                                            &pr.ax_h, &pr.bx_h, &pr.ky, &pr.ky_h, &pr.kx, &pr.kx_h};
        // Depends on slots 18 ... 29 following the profile order listed above.
        for (int i = 0; i < 12; ++i) b.buffers[slot::ay + i] = in(*profiles[i]);
        b.buffers[slot::source_locations] = const_cast<i64*>(tm2d_test::data_or_null(s->p.sources.locations));
        b.buffers[slot::receiver_locations] = const_cast<i64*>(tm2d_test::data_or_null(s->p.receivers.locations));
        const std::vector<T*> l1 = field_arrays(lambda1);
        for (int i = 0; i < 7; ++i) b.buffers[slot::lambda1 + i] = l1[i];
        b.buffers[slot::grad_delta_prepared_source] = grad_delta_source.data();
        // Clearing with_grad_ca or with_grad_cb leaves the slot null, which marks that gradient as
        // not given.
        b.buffers[slot::grad_ca] = with_grad_ca ? grad_ca.data() : nullptr;
        b.buffers[slot::grad_cb] = with_grad_cb ? grad_cb.data() : nullptr;
        b.buffers[slot::delta_ca] = in(s->delta_ca);
        b.buffers[slot::delta_cb] = in(s->delta_cb);
        b.buffers[slot::delta_prepared_source] = in(s->delta_source);
        const std::vector<T*> fs = field_arrays(sc);
        for (int i = 0; i < 7; ++i) b.buffers[slot::ey_sc + i] = fs[i];
        b.buffers[slot::receiver_amplitudes_sc] = rec_sc.data();
        b.buffers[slot::receiver_amplitudes] = rec_bg.data();
        b.buffers[slot::grad_receiver_amplitudes] = grad_rec_bg.data();
        b.buffers[slot::grad_prepared_source] = grad_source.data();
        b.buffers[slot::grad_delta_ca] = with_grad_delta_ca ? grad_delta_ca.data() : nullptr;
        b.buffers[slot::grad_delta_cb] = with_grad_delta_cb ? grad_delta_cb.data() : nullptr;
        const std::vector<T*> l0 = field_arrays(lambda0);
        for (int i = 0; i < 7; ++i) b.buffers[slot::lambda0 + i] = l0[i];
        return b;
    }
};

// --------------------------------------------------------------------------
// Snapshot storage: four streams of `snapshots` snapshots of all shots.
// --------------------------------------------------------------------------

struct Storage {
    std::vector<std::vector<unsigned char>> memory;
    murv_native_storage record;

    // Four streams are always allocated; count only sets buffer_count. Each holds snapshots ×
    // shots × cells elements, while snapshot_bytes covers one shot. E.g. 3 snapshots, 2 shots, 100
    // cells of double: 4800 bytes per stream, 800 per snapshot.
    Storage(i64 snapshots, i64 field_size, i64 cells, std::size_t element, bool bf16, std::uint32_t count = 4) {
        std::memset(&record, 0, sizeof record);
        record.abi_version = MURV_NATIVE_ABI_VERSION;
        record.struct_size = sizeof record;
        record.storage_format = bf16 ? MURV_STORAGE_FORMAT_BF16 : MURV_STORAGE_FORMAT_FULL;
        record.buffer_count = count;
        record.snapshot_bytes = cells * static_cast<i64>(bf16 ? 2 : element);
        for (int i = 0; i < 4; ++i) {
            memory.emplace_back(static_cast<std::size_t>(snapshots * field_size) * (bf16 ? 2 : element));
            record.buffers[i] = memory.back().data();
        }
    }
    // The copied record would still point into o's memory, so its buffers are repointed at this
    // object's own vectors.
    Storage(const Storage& o) : memory(o.memory), record(o.record) {
        for (std::size_t i = 0; i < memory.size(); ++i) record.buffers[i] = memory[i].data();
    }
    Storage& operator=(const Storage&) = delete;

    template <typename E>
    E* stream(int i) {
        return reinterpret_cast<E*>(memory[static_cast<std::size_t>(i)].data());
    }
    template <typename E>
    std::size_t elements(int i) const {
        // Byte size divided by sizeof(E), so it counts whole elements of the type asked for.
        return memory[static_cast<std::size_t>(i)].size() / sizeof(E);
    }

    // The same streams in full precision, holding the decoded bfloat16 values.
    template <typename T>
    Storage decoded(i64 cells) const {
        // Starts from a copy so buffer_count and the other record fields carry over; the format
        // and sizes are then rewritten.
        Storage out(*this);
        out.record.storage_format = MURV_STORAGE_FORMAT_FULL;
        out.record.snapshot_bytes = cells * static_cast<i64>(sizeof(T));
        for (std::size_t i = 0; i < memory.size(); ++i) {
            // Reads every stream as 2-byte values, so this only makes sense on bfloat16 storage.
            const std::size_t n = memory[i].size() / 2;
            std::vector<unsigned char> bytes(n * sizeof(T));
            for (std::size_t j = 0; j < n; ++j) {
                std::uint16_t e;
                // memcpy reads the unaligned 2-byte values without breaking aliasing rules; the
                // same is done for each widened value below.
                std::memcpy(&e, memory[i].data() + 2 * j, 2);
                const T v = static_cast<T>(tm2d_ref::bf16_decode(e));
                std::memcpy(bytes.data() + j * sizeof(T), &v, sizeof(T));
            }
            out.memory[i] = std::move(bytes);
            // The vector was replaced, so the record must point at its new data.
            out.record.buffers[i] = out.memory[i].data();
        }
        return out;
    }
};

template <typename T>
Storage make_storage(const BornSetup<T>& s, i64 snapshots, bool bf16, std::uint32_t count = 4) {
    return Storage(snapshots, s.field_size(), s.cells(), sizeof(T), bf16, count);
}

// --------------------------------------------------------------------------
// Workspace: exactly the buffers a plan requires, filled with one byte.
// --------------------------------------------------------------------------

struct Workspace {
    std::vector<std::vector<unsigned char>> memory;
    murv_native_workspace record;

    Workspace() {
        std::memset(&record, 0, sizeof record);
        record.abi_version = MURV_NATIVE_ABI_VERSION;
        record.struct_size = sizeof record;
        // One vector per possible buffer. Those left empty keep a null pointer and zero bytes in
        // the zeroed record.
        memory.resize(MURV_NATIVE_WORKSPACE_BUFFERS);
    }
    // Moving keeps the buffers where they are, so the record stays valid.
    Workspace(Workspace&&) = default;
    Workspace& operator=(Workspace&&) = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    Workspace(const murv_native_plan_config& c, unsigned char fill) : Workspace() {
        const PlanHandle plan = make_plan(c);
        struct murv_native_workspace_requirements r{};
        r.abi_version = MURV_NATIVE_ABI_VERSION;
        r.struct_size = sizeof r;
        // On failure the test is marked failed and the workspace stays empty, so the call that
        // uses it still runs.
        if (plan == nullptr || murv_native_workspace_requirements(plan.get(), &r) != MURV_NATIVE_OK) {
            ADD_FAILURE() << "no workspace requirements";
            return;
        }
        record.buffer_count = r.buffer_count;
        for (std::uint32_t i = 0; i < r.buffer_count; ++i) {
            // Buffers the plan sizes at zero bytes are left null.
            if (r.buffer_bytes[i] != 0) give(static_cast<int>(i), r.buffer_bytes[i], fill);
        }
    }

    // Buffer i of `bytes` bytes (also one the plan does not require).
    void give(int i, std::size_t bytes, unsigned char fill) {
        memory[static_cast<std::size_t>(i)].assign(bytes, fill);
        record.buffers[i] = memory[static_cast<std::size_t>(i)].data();
        record.buffer_bytes[i] = bytes;
        // Raises the count to cover i, e.g. giving buffer 7 to a workspace with a count of 5 makes
        // the count 8.
        record.buffer_count = std::max<std::uint32_t>(record.buffer_count, static_cast<std::uint32_t>(i) + 1);
    }
};

// --------------------------------------------------------------------------
// Calls through the C interface.
// --------------------------------------------------------------------------

// The forward half (the Born forward) of a plan on the host's arrays.
template <typename T>
murv_native_status execute_forward(Host<T>& h, const murv_native_plan_config& c, Storage* storage) {
    const PlanHandle plan = make_plan(c);
    // A plan that cannot be made is reported as this status, so callers compare statuses in one
    // way.
    if (plan == nullptr) return MURV_NATIVE_ABI_MISMATCH;
    // The forward half gets an empty workspace with no buffers.
    Workspace none;
    // Built at each call, so the pointers follow any vectors the test has reassigned since.
    const murv_native_buffer_set b = h.set();
    return murv_native_execute_forward(plan.get(), &b, storage ? &storage->record : nullptr, &none.record);
}

// The reverse half of a plan; with no workspace given, one that the plan's
// requirements size, zero-filled.
template <typename T>
murv_native_status execute_reverse(Host<T>& h, const murv_native_plan_config& c, Storage& storage,
                                   Workspace* workspace = nullptr) {
    const PlanHandle plan = make_plan(c);
    if (plan == nullptr) return MURV_NATIVE_ABI_MISMATCH;
    Workspace own;
    // Sized from the plan's own requirements and zero-filled; moving it into own keeps the
    // record's pointers valid.
    if (workspace == nullptr) own = Workspace(c, 0);
    Workspace& w = workspace ? *workspace : own;
    const murv_native_buffer_set b = h.set();
    return murv_native_execute_vjp(plan.get(), &b, &storage.record, &w.record);
}

// --------------------------------------------------------------------------
// Numbers.
// --------------------------------------------------------------------------

template <typename T>
long double dot(const std::vector<T>& a, const std::vector<T>& b) {
    EXPECT_EQ(a.size(), b.size());
    long double sum = 0;
    // Sums over the shorter vector, so a size mismatch is reported but does not read out of
    // bounds.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // Accumulates in long double to limit rounding over long vectors.
        sum += static_cast<long double>(a[i]) * static_cast<long double>(b[i]);
    }
    return sum;
}

template <typename T>
std::vector<T> random_vector(std::mt19937_64& rng, i64 n, double lo = -1.0, double hi = 1.0) {
    return tm2d_test::uniform<T>(rng, n, lo, hi);
}

template <typename T>
bool all_zero(const std::vector<T>& v) {
    return std::all_of(v.begin(), v.end(), [](T x) { return x == T(0); });
}

template <typename T>
void expect_fields_same_bits(const tm2d_ref::Fields<T>& got, const tm2d_ref::Fields<T>& want, const std::string& what) {
    tm2d_test::expect_same_bits(got.ey, want.ey, what + " ey");
    tm2d_test::expect_same_bits(got.hx, want.hx, what + " hx");
    tm2d_test::expect_same_bits(got.hz, want.hz, what + " hz");
    tm2d_test::expect_same_bits(got.psi_hz_x, want.psi_hz_x, what + " psi_hz_x");
    tm2d_test::expect_same_bits(got.psi_hx_y, want.psi_hx_y, what + " psi_hx_y");
    tm2d_test::expect_same_bits(got.psi_ey_y, want.psi_ey_y, what + " psi_ey_y");
    tm2d_test::expect_same_bits(got.psi_ey_x, want.psi_ey_x, what + " psi_ey_x");
}

// Relative tolerance of a gradient summed over a short reverse run.
template <typename T>
double gradient_tolerance() {
    // Tolerances for float and for double; any other T falls to the double value.
    return std::is_same_v<T, float> ? 1e-5 : 1e-13;
}

}  // namespace born_test
