// Helpers of the EM3D second-order product tests: the second-order kernel
// of each variant, a workspace of exactly the required sizes, and a host
// that owns every array of operations 2 and 3 (both halves) and runs them
// through the C interface, or calls the second-order kernel itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "comparisons.hpp"
#include "em3d_born_fixtures.hpp"
#include "em3d_fixtures.hpp"
#include "front_door_fixtures.hpp"
#include "zivoved_A.h"

namespace em3d_second_order {

using em3d_born_test::BornProblem;
using em3d_ref::Fields;
using em3d_ref::i64;
using em3d_ref::kX;
using em3d_ref::kY;
using em3d_ref::kZ;
using em3d_test::AllVariants;
using em3d_test::data_or_null;
using em3d_test::expect_same_bits;
using em3d_test::Shape;
using em3d_test::uniform;
using em3d_test::Variant;
using em3d_test::VariantNames;

// --------------------------------------------------------------------------
// The second-order kernel of each variant.
// --------------------------------------------------------------------------

template <int A, typename T>
struct SecondOrder;

#define EM3D_SECOND_ORDER_VARIANT(acc, type)                                                  \
    template <>                                                                               \
    struct SecondOrder<acc, type> {                                                           \
        static constexpr auto kernel = &maxwell_3d_##acc##_##type##_born_backward_bggrad_cpu; \
    };
EM3D_SECOND_ORDER_VARIANT(2, float)
EM3D_SECOND_ORDER_VARIANT(4, float)
EM3D_SECOND_ORDER_VARIANT(6, float)
EM3D_SECOND_ORDER_VARIANT(8, float)
EM3D_SECOND_ORDER_VARIANT(2, double)
EM3D_SECOND_ORDER_VARIANT(4, double)
EM3D_SECOND_ORDER_VARIANT(6, double)
EM3D_SECOND_ORDER_VARIANT(8, double)
#undef EM3D_SECOND_ORDER_VARIANT

template <class V>
using SecondOrderOf = SecondOrder<V::accuracy, typename V::Real>;

using DoubleVariants =
    ::testing::Types<Variant<2, double>, Variant<4, double>, Variant<6, double>, Variant<8, double>>;

constexpr std::uint32_t kStoreE = MURV_FLAG_EM3D_STORE_E_SNAPSHOTS;
constexpr std::uint32_t kStoreCurl = MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS;
constexpr std::uint32_t kStoreBoth = kStoreE | kStoreCurl;
constexpr std::uint32_t kGradCa = MURV_FLAG_EPSILON_REQUIRES_GRAD;
constexpr std::uint32_t kGradCb = MURV_FLAG_SIGMA_REQUIRES_GRAD;
constexpr std::uint32_t kGradDeltaCa = MURV_FLAG_DELTA_CA_REQUIRES_GRAD;
constexpr std::uint32_t kGradDeltaCb = MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
constexpr std::uint32_t kDeltaGradients = kGradDeltaCa | kGradDeltaCb;
constexpr std::uint32_t kEveryGradient = kGradCa | kGradCb | kDeltaGradients;

// The twelve storage buffers of operations 2 and 3.
constexpr int kStreams = 12;

// --------------------------------------------------------------------------
// Sums.
// --------------------------------------------------------------------------

// <a, b> in long double, and the sum of |a_i b_i|, the magnitude the
// rounding of the sum and of the arrays is measured against.
struct Dot {
    long double value = 0, magnitude = 0;

    template <typename T>
    Dot& add(const std::vector<T>& a, const std::vector<T>& b) {
        EXPECT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
            const long double p = static_cast<long double>(a[i]) * static_cast<long double>(b[i]);
            value += p;
            magnitude += std::abs(p);
        }
        return *this;
    }
};

template <typename T>
bool all_zero(const std::vector<T>& v) {
    return std::all_of(v.begin(), v.end(), [](T x) { return x == T(0); });
}

template <typename T>
double max_abs(const std::vector<T>& v) {
    double m = 0;
    for (T x : v) m = std::max(m, std::abs(static_cast<double>(x)));
    return m;
}

template <typename T>
Fields<T> filled_fields(i64 n, T value) {
    Fields<T> f;
    for (std::vector<T>* v : f.all()) v->assign(static_cast<std::size_t>(n), value);
    return f;
}

template <typename T>
void expect_same_fields(const Fields<T>& got, const Fields<T>& want, const std::string& what) {
    const auto a = got.all(), b = want.all();
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_bits(*a[i], *b[i], what + " " + em3d_ref::kFieldNames[i]);
}

// --------------------------------------------------------------------------
// Workspace: each buffer a plan requires allocated with exactly its bytes
// (malloc), null where it requires none, so that an instrumented build
// catches any access beyond a requirement.
// --------------------------------------------------------------------------

struct Workspace {
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> memory[MURV_NATIVE_WORKSPACE_BUFFERS];
    std::uint64_t bytes[MURV_NATIVE_WORKSPACE_BUFFERS] = {};
    murv_native_workspace record;

    Workspace() {
        std::memset(&record, 0, sizeof record);
        record.abi_version = MURV_NATIVE_ABI_VERSION;
        record.struct_size = sizeof record;
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    static struct murv_native_workspace_requirements requirements(const murv_native_plan_config& c) {
        struct murv_native_workspace_requirements r;
        std::memset(&r, 0, sizeof r);
        r.abi_version = MURV_NATIVE_ABI_VERSION;
        r.struct_size = sizeof r;
        const PlanHandle plan = make_plan(c);
        if (plan == nullptr || murv_native_workspace_requirements(plan.get(), &r) != MURV_NATIVE_OK) {
            ADD_FAILURE() << "no workspace requirements";
        }
        return r;
    }

    // The plan's buffers, each `scale` times its required bytes, full of
    // `fill`.
    Workspace(const murv_native_plan_config& c, unsigned char fill, std::uint64_t scale = 1) : Workspace() {
        give_required(c, fill, scale);
    }
    void give_required(const murv_native_plan_config& c, unsigned char fill, std::uint64_t scale = 1) {
        const struct murv_native_workspace_requirements r = requirements(c);
        record.buffer_count = r.buffer_count;
        for (std::uint32_t i = 0; i < r.buffer_count; ++i) {
            if (r.buffer_bytes[i] != 0) give(static_cast<int>(i), r.buffer_bytes[i] * scale, fill);
        }
    }

    // Buffer i: `n` bytes of `fill` (n >= 1), announced as its size.
    void give(int i, std::uint64_t n, unsigned char fill) {
        auto* p = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(n)));
        std::memset(p, fill, static_cast<std::size_t>(n));
        memory[i].reset(p);
        bytes[i] = n;
        record.buffers[i] = p;
        record.buffer_bytes[i] = n;
        record.buffer_count = std::max<std::uint32_t>(record.buffer_count, static_cast<std::uint32_t>(i) + 1);
    }

    std::vector<unsigned char> contents(int i) const {
        const unsigned char* p = memory[i].get();
        return p ? std::vector<unsigned char>(p, p + bytes[i]) : std::vector<unsigned char>{};
    }
    bool holds_only(int i, unsigned char fill) const {
        const std::vector<unsigned char> m = contents(i);
        return std::all_of(m.begin(), m.end(), [fill](unsigned char x) { return x == fill; });
    }
};

// --------------------------------------------------------------------------
// The host: every array of both halves of operations 2 and 3.
// --------------------------------------------------------------------------

// What a direct call of the second-order kernel is told besides the host's
// arrays and plan.
struct KernelCall {
    i64 storage_mode = MURV_STORAGE_MODE_DEVICE;
    i64 storage_format = MURV_STORAGE_FORMAT_FULL;
    i64 bytes_off = 0;   // snapshot_bytes minus one shot's cells, in bytes
    bool arrays = true;  // false: every pointer null
    i64 nt = -1;         // < 0: the host's steps
};

template <typename T>
struct Host {
    int accuracy = 2;
    std::uint32_t dtype = MURV_DTYPE_FLOAT32;
    BornProblem<T> b;  // model, perturbations, prepared and tangent sources, locations
    std::uint32_t flags = 0;  // besides the batching bits of the model
    i64 step_ratio = 1;

    em3d_ref::State<T> bg;  // background fields (bg.fields) and the operation-0/1 recording slot
    Fields<T> sc;           // scattered fields
    Fields<T> lambda1;      // operation 2's adjoint, operation 3's adjoint of the scattered field
    Fields<T> lambda0;      // operation 3's adjoint of the background field
    std::vector<T> rec_sc, rec_bg, grad_rec_sc;
    std::vector<T> grad_source, grad_delta_source;  // [t][shot][source]
    std::vector<T> grad_ca, grad_cb, grad_delta_ca, grad_delta_cb;
    std::vector<T> streams[kStreams];  // background E, curl, scattered E, curl (x, y, z each): [k][shot][cell]
    unsigned stream_mask = (1u << kStreams) - 1;  // bit j: forward gives stream j (else null)

    const em3d_ref::Model<T>& model() const { return b.base.model; }
    em3d_ref::Model<T>& model() { return b.base.model; }
    const em3d_ref::Grid& grid() const { return model().grid; }
    i64 shots() const { return grid().n_shots; }
    i64 cells() const { return grid().cells(); }
    i64 count() const { return shots() * cells(); }
    i64 ca_count() const { return (model().ca_batched ? shots() : 1) * cells(); }
    i64 cb_count() const { return (model().cb_batched ? shots() : 1) * cells(); }
    i64 rows() const { return b.base.time_rows; }
    i64 n_sources() const { return b.base.sources.per_shot; }
    i64 n_receivers() const { return b.base.receivers.per_shot; }
    static i64 stream_rows(i64 steps, i64 ratio) {
        return steps < 1 ? 0 : (steps - 1) / std::max<i64>(ratio, 1) + 1;
    }

    std::uint32_t plan_flags() const {
        const em3d_ref::Model<T>& m = model();
        return flags | (m.ca_batched ? MURV_FLAG_CA_BATCHED : 0u) | (m.cb_batched ? MURV_FLAG_CB_BATCHED : 0u) |
               (m.cq_batched ? MURV_FLAG_CQ_BATCHED : 0u);
    }

    murv_native_plan_config config(std::uint32_t operation, i64 steps, i64 step_offset) const {
        const em3d_ref::Model<T>& m = model();
        const em3d_ref::Grid& g = m.grid;
        murv_native_plan_config c = make_config(3, operation);
        c.dtype = dtype;
        c.accuracy = static_cast<std::uint32_t>(accuracy);
        c.flags = plan_flags();
        c.nt = steps;
        c.n_shots = g.n_shots;
        c.nz = g.n[kZ];
        c.ny = g.n[kY];
        c.nx = g.n[kX];
        c.n_sources_per_shot = n_sources();
        c.n_receivers_per_shot = n_receivers();
        c.step_ratio = step_ratio;
        c.step_offset = step_offset;
        c.source_component = b.base.sources.component;
        c.receiver_component = b.base.receivers.component;
        for (int a = 0; a < 3; ++a) {
            c.pml_bounds[a] = g.pml0[a];
            c.pml_bounds[3 + a] = g.pml1[a];
            c.inv_spacing[a] = static_cast<double>(m.rd[a]);
        }
        c.dt = static_cast<double>(m.dt);
        c.n_cells = g.cells();
        return c;
    }

    // One set for both operations: operation 2 reads its adjoint from the
    // lambda1 slots and ignores the slots only operation 3 reads.
    murv_native_buffer_set buffer_set() {
        murv_native_buffer_set set = em3d_test::buffer_set(b.base, bg);
        const int l1_slots[18] = {
            MURV_SLOT_EM3D_V3_LAMBDA1_EX,       MURV_SLOT_EM3D_V3_LAMBDA1_EY,       MURV_SLOT_EM3D_V3_LAMBDA1_EZ,
            MURV_SLOT_EM3D_V3_LAMBDA1_HX,       MURV_SLOT_EM3D_V3_LAMBDA1_HY,       MURV_SLOT_EM3D_V3_LAMBDA1_HZ,
            MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Y, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Z, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_Z,
            MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_X, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_X, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_Y,
            MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Z, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Y, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_X,
            MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_Z, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_Y, MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_X};
        const int l0_slots[18] = {
            MURV_SLOT_EM3D_LAMBDA0_EX,       MURV_SLOT_EM3D_LAMBDA0_EY,       MURV_SLOT_EM3D_LAMBDA0_EZ,
            MURV_SLOT_EM3D_LAMBDA0_HX,       MURV_SLOT_EM3D_LAMBDA0_HY,       MURV_SLOT_EM3D_LAMBDA0_HZ,
            MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Y, MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Z, MURV_SLOT_EM3D_LAMBDA0_PSI_EY_Z,
            MURV_SLOT_EM3D_LAMBDA0_PSI_EY_X, MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_X, MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_Y,
            MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Z, MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Y, MURV_SLOT_EM3D_LAMBDA0_PSI_HY_X,
            MURV_SLOT_EM3D_LAMBDA0_PSI_HY_Z, MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_Y, MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_X};
        const auto l1 = lambda1.all(), l0 = lambda0.all();
        for (int i = 0; i < 18; ++i) {
            set.buffers[l1_slots[i]] = data_or_null(*l1[static_cast<std::size_t>(i)]);
            set.buffers[l0_slots[i]] = data_or_null(*l0[static_cast<std::size_t>(i)]);
        }
        const int sc_slots[18] = {
            MURV_SLOT_EM3D_EX_SC,       MURV_SLOT_EM3D_EY_SC,       MURV_SLOT_EM3D_EZ_SC,
            MURV_SLOT_EM3D_HX_SC,       MURV_SLOT_EM3D_HY_SC,       MURV_SLOT_EM3D_HZ_SC,
            MURV_SLOT_EM3D_PSI_EX_Y_SC, MURV_SLOT_EM3D_PSI_EX_Z_SC, MURV_SLOT_EM3D_PSI_EY_Z_SC,
            MURV_SLOT_EM3D_PSI_EY_X_SC, MURV_SLOT_EM3D_PSI_EZ_X_SC, MURV_SLOT_EM3D_PSI_EZ_Y_SC,
            MURV_SLOT_EM3D_PSI_HX_Z_SC, MURV_SLOT_EM3D_PSI_HX_Y_SC, MURV_SLOT_EM3D_PSI_HY_X_SC,
            MURV_SLOT_EM3D_PSI_HY_Z_SC, MURV_SLOT_EM3D_PSI_HZ_Y_SC, MURV_SLOT_EM3D_PSI_HZ_X_SC};
        const auto s = sc.all();
        for (int i = 0; i < 18; ++i) set.buffers[sc_slots[i]] = data_or_null(*s[static_cast<std::size_t>(i)]);
        const std::pair<int, void*> slots[] = {
            {MURV_SLOT_EM3D_V3_GRAD_RECEIVER_AMPLITUDES_SC, data_or_null(grad_rec_sc)},
            {MURV_SLOT_EM3D_DELTA_CA, data_or_null(b.delta_ca)},
            {MURV_SLOT_EM3D_DELTA_CB, data_or_null(b.delta_cb)},
            {MURV_SLOT_EM3D_DELTA_PREPARED_SOURCE, data_or_null(b.delta_source)},
            {MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES_SC, data_or_null(rec_sc)},
            {MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES, data_or_null(rec_bg)},
            {MURV_SLOT_EM3D_V3_GRAD_PREPARED_SOURCE, data_or_null(grad_source)},
            {MURV_SLOT_EM3D_GRAD_DELTA_PREPARED_SOURCE, data_or_null(grad_delta_source)},
            {MURV_SLOT_EM3D_V3_GRAD_CA, data_or_null(grad_ca)},
            {MURV_SLOT_EM3D_V3_GRAD_CB, data_or_null(grad_cb)},
            {MURV_SLOT_EM3D_GRAD_DELTA_CA, data_or_null(grad_delta_ca)},
            {MURV_SLOT_EM3D_GRAD_DELTA_CB, data_or_null(grad_delta_cb)},
        };
        for (auto [slot, data] : slots) set.buffers[slot] = data;
        return set;
    }

    // Full-precision storage of one shot's cells of T counting the twelve
    // streams.
    murv_native_storage storage() {
        murv_native_storage s;
        std::memset(&s, 0, sizeof s);
        s.abi_version = MURV_NATIVE_ABI_VERSION;
        s.struct_size = sizeof s;
        s.storage_format = MURV_STORAGE_FORMAT_FULL;
        s.buffer_count = kStreams;
        s.snapshot_bytes = cells() * static_cast<i64>(sizeof(T));
        for (int j = 0; j < kStreams; ++j) s.buffers[j] = data_or_null(streams[j]);
        return s;
    }

    // The forward half of `operation` (2 or 3) over steps 0 ... steps - 1
    // from the fields the host holds, into the streams of stream_mask full
    // of the snapshot sentinel (the forward writes the update box only).
    murv_native_status forward(std::uint32_t operation, i64 steps) {
        for (int j = 0; j < kStreams; ++j) {
            const i64 rows = (stream_mask >> j) & 1u ? stream_rows(steps, step_ratio) : 0;
            streams[j].assign(static_cast<std::size_t>(rows * count()),
                              static_cast<T>(test_compare::kSnapshotSentinel));
        }
        const PlanHandle plan = make_plan(config(operation, steps, 0));
        EXPECT_NE(plan, nullptr);
        if (plan == nullptr) return -1;
        const murv_native_buffer_set set = buffer_set();
        const murv_native_storage s = storage();
        Workspace none;
        return murv_native_execute_forward(plan.get(), &set, &s, &none.record);
    }

    // One reverse call of `operation` over steps step_end - 1 down to
    // step_end - steps; with no workspace given, the one the plan requires,
    // full of garbage bytes.
    murv_native_status reverse(std::uint32_t operation, i64 step_end, i64 steps, Workspace* workspace = nullptr) {
        const murv_native_plan_config c = config(operation, steps, step_end);
        const PlanHandle plan = make_plan(c);
        EXPECT_NE(plan, nullptr);
        if (plan == nullptr) return -1;
        Workspace own;
        if (workspace == nullptr) own.give_required(c, 0xC3);
        Workspace& w = workspace ? *workspace : own;
        const murv_native_buffer_set set = buffer_set();
        const murv_native_storage s = storage();
        return murv_native_execute_vjp(plan.get(), &set, &s, &w.record);
    }

    // Every floating-point array of the host, and every location array.
    std::vector<std::vector<T>*> every_array() {
        std::vector<std::vector<T>*> out;
        em3d_ref::Model<T>& m = model();
        for (std::vector<T>* v : {&m.ca, &m.cb, &m.cq, &b.delta_ca, &b.delta_cb, &b.base.sources.series,
                                  &b.delta_source, &rec_sc, &rec_bg, &grad_rec_sc, &grad_source,
                                  &grad_delta_source, &grad_ca, &grad_cb, &grad_delta_ca, &grad_delta_cb,
                                  &bg.receiver_amplitudes}) {
            out.push_back(v);
        }
        for (int a = 0; a < 3; ++a) {
            em3d_ref::Profiles<T>& p = m.profiles;
            for (std::vector<T>* v : {&p.a[a], &p.b[a], &p.k[a], &p.a_h[a], &p.b_h[a], &p.k_h[a], &bg.e_prev[a]}) {
                out.push_back(v);
            }
        }
        for (Fields<T>* f : {&bg.fields, &sc, &lambda1, &lambda0}) {
            for (std::vector<T>* v : f->all()) out.push_back(v);
        }
        for (std::vector<T>& v : streams) out.push_back(&v);
        return out;
    }
    std::vector<const std::vector<T>*> every_array() const {
        std::vector<const std::vector<T>*> out;
        for (std::vector<T>* v : const_cast<Host*>(this)->every_array()) out.push_back(v);
        return out;
    }
};

// A host of variant V on a random Born problem of the given shape: every
// gradient of operation 3 requested and both background groups stored, a
// random non-zero background and scattered state at step 0 (so the
// snapshots of step 0 count too), every output sized and zero.
template <class V>
Host<typename V::Real> make_host(const Shape& shape, std::uint64_t seed) {
    using T = typename V::Real;
    Host<T> h;
    h.accuracy = V::accuracy;
    h.dtype = V::dtype;
    h.b = em3d_born_test::random_born_problem<T>(shape, seed);
    h.flags = kEveryGradient | kStoreBoth;
    h.bg = em3d_test::random_state(h.b.base, seed + 1);
    const i64 n = h.count();
    h.sc = em3d_test::random_state(h.b.base, seed + 2).fields;
    h.lambda1 = filled_fields<T>(n, T(0));
    h.lambda0 = filled_fields<T>(n, T(0));
    const auto receiver_rows = static_cast<std::size_t>(h.rows() * h.shots() * h.n_receivers());
    h.rec_sc.assign(receiver_rows, T(0));
    h.rec_bg.assign(receiver_rows, T(0));
    std::mt19937_64 rng(seed + 3);
    h.grad_rec_sc = uniform<T>(rng, static_cast<i64>(receiver_rows), -1.0, 1.0);
    const auto source_rows = static_cast<std::size_t>(h.rows() * h.shots() * h.n_sources());
    h.grad_source.assign(source_rows, T(0));
    h.grad_delta_source.assign(source_rows, T(0));
    h.grad_ca.assign(static_cast<std::size_t>(h.ca_count()), T(0));
    h.grad_cb.assign(static_cast<std::size_t>(h.cb_count()), T(0));
    h.grad_delta_ca.assign(static_cast<std::size_t>(h.ca_count()), T(0));
    h.grad_delta_cb.assign(static_cast<std::size_t>(h.cb_count()), T(0));
    return h;
}

// The base shape of the EM3D tests for accuracy A (CPML strips of different
// widths on all six faces, sources and receivers of every kind) with the
// given shots, steps and batching of all three coefficients.
template <int A>
Shape second_order_shape(i64 n_shots, i64 steps, bool batched) {
    Shape s = em3d_test::base_shape<A>();
    s.n_shots = n_shots;
    s.time_rows = steps;
    s.ca_batched = s.cb_batched = s.cq_batched = batched;
    return s;
}

// --------------------------------------------------------------------------
// The kernel called directly.
// --------------------------------------------------------------------------

// The second-order kernel of V over steps step_end - 1 down to step_end -
// nt on the host's arrays, with the per-shot accumulators and the work
// buffer of `w` (buffers 0-4; null where `w` has none) and the host's
// requests; the reserved words hold garbage. With k.arrays false every
// pointer is null.
template <class V>
void run_kernel(Host<typename V::Real>& h, Workspace& w, i64 step_end, const KernelCall& k) {
    using T = typename V::Real;
    const em3d_ref::Model<T>& m = h.model();
    const em3d_ref::Grid& g = m.grid;
    const em3d_ref::Profiles<T>& pr = m.profiles;
    const bool on = k.arrays;
    const auto arr = [on](std::vector<T>& v) -> T* { return on ? data_or_null(v) : nullptr; };
    const auto in = [on](const std::vector<T>& v) -> const T* { return on ? data_or_null(v) : nullptr; };
    const auto loc = [on](const std::vector<i64>& v) -> const i64* { return on ? data_or_null(v) : nullptr; };
    const auto work = [&](int i) -> T* { return on ? static_cast<T*>(w.record.buffers[i]) : nullptr; };
    const auto stream = [&](int j) -> const T* { return in(h.streams[j]); };
    Fields<T>& l1 = h.lambda1;
    Fields<T>& l0 = h.lambda0;
    const std::int64_t r0 = -0x5A5A5A5A, r1 = 0x7F7F7F7F;
    const std::uint32_t f = h.flags;
    SecondOrderOf<V>::kernel(
        in(m.ca), in(m.cb), in(m.cq), in(h.b.delta_ca), in(h.b.delta_cb), r0, r1, in(h.grad_rec_sc), m.rd[kZ],
        m.rd[kY], m.rd[kX], arr(l1.ex), arr(l1.ey), arr(l1.ez), arr(l1.hx), arr(l1.hy), arr(l1.hz), arr(l1.psi_hx_z),
        arr(l1.psi_hx_y), arr(l1.psi_hy_x), arr(l1.psi_hy_z), arr(l1.psi_hz_y), arr(l1.psi_hz_x), arr(l1.psi_ex_y),
        arr(l1.psi_ex_z), arr(l1.psi_ey_z), arr(l1.psi_ey_x), arr(l1.psi_ez_x), arr(l1.psi_ez_y), arr(l0.ex),
        arr(l0.ey), arr(l0.ez), arr(l0.hx), arr(l0.hy), arr(l0.hz), arr(l0.psi_hx_z), arr(l0.psi_hx_y),
        arr(l0.psi_hy_x), arr(l0.psi_hy_z), arr(l0.psi_hz_y), arr(l0.psi_hz_x), arr(l0.psi_ex_y), arr(l0.psi_ex_z),
        arr(l0.psi_ey_z), arr(l0.psi_ey_x), arr(l0.psi_ez_x), arr(l0.psi_ez_y), work(MURV_WORKSPACE_EM3D_ADJOINT_WORK),
        stream(0), r0, r1, stream(1), r0, r1, stream(2), r0, r1, stream(3), r0, r1, stream(4), r0, r1, stream(5), r0,
        r1, stream(6), stream(7), stream(8), stream(9), stream(10), stream(11), arr(h.grad_source),
        arr(h.grad_delta_source), arr(h.grad_ca), arr(h.grad_cb), arr(h.grad_delta_ca), arr(h.grad_delta_cb),
        work(MURV_WORKSPACE_EM3D_V3_GRAD_CA_PER_SHOT), work(MURV_WORKSPACE_EM3D_V3_GRAD_CB_PER_SHOT),
        work(MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT), work(MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT), r0, r1,
        -1, in(pr.a[kZ]), in(pr.b[kZ]), in(pr.a_h[kZ]), in(pr.b_h[kZ]), in(pr.a[kY]), in(pr.b[kY]), in(pr.a_h[kY]),
        in(pr.b_h[kY]), in(pr.a[kX]), in(pr.b[kX]), in(pr.a_h[kX]), in(pr.b_h[kX]), in(pr.k[kZ]), in(pr.k_h[kZ]),
        in(pr.k[kY]), in(pr.k_h[kY]), in(pr.k[kX]), in(pr.k_h[kX]), loc(h.b.base.sources.locations),
        loc(h.b.base.receivers.locations), k.nt >= 0 ? k.nt : h.rows(), g.n_shots, g.n[kZ], g.n[kY], g.n[kX],
        h.n_sources(), h.n_receivers(), h.step_ratio, k.storage_mode, k.storage_format,
        g.cells() * static_cast<i64>(sizeof(T)) + k.bytes_off, (f & kGradCa) != 0, (f & kGradCb) != 0,
        (f & kGradDeltaCa) != 0, (f & kGradDeltaCb) != 0, m.ca_batched, m.cb_batched, m.cq_batched, step_end,
        g.pml0[kZ], g.pml0[kY], g.pml0[kX], g.pml1[kZ], g.pml1[kY], g.pml1[kX], h.b.base.sources.component,
        h.b.base.receivers.component);
}

}  // namespace em3d_second_order
