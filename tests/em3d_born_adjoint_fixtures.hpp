// Helpers of the EM3D Born adjoint tests: the Born adjoint kernel and the
// reverse entry point of operation 2 of each variant, and a host that owns
// every array of both halves of operation 2 and runs them through the C
// interface (murv_native_execute_forward, then murv_native_execute_vjp on
// the same plan shape) or calls the kernel itself with chosen storage
// parameters, requests and accumulators.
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
#include "em3d_born_fixtures.hpp"
#include "em3d_fixtures.hpp"
#include "front_door_fixtures.hpp"
#include "zivoved_A.h"

namespace em3d_born_adjoint {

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
using em3d_test::VariantNames;

// --------------------------------------------------------------------------
// The reverse half of operation 2 of each variant.
// --------------------------------------------------------------------------

template <int A, typename T>
struct Reverse;

#define EM3D_BORN_ADJOINT_VARIANT(acc, type)                                                    \
    template <>                                                                                 \
    struct Reverse<acc, type> {                                                                 \
        static constexpr auto kernel = &maxwell_3d_##acc##_##type##_born_backward_cpu;          \
        static constexpr auto entry = &maxwell_3d_##acc##_##type##_execute_jvp_vjp_grouped_cpu; \
    };
EM3D_BORN_ADJOINT_VARIANT(2, float)
EM3D_BORN_ADJOINT_VARIANT(4, float)
EM3D_BORN_ADJOINT_VARIANT(6, float)
EM3D_BORN_ADJOINT_VARIANT(8, float)
EM3D_BORN_ADJOINT_VARIANT(2, double)
EM3D_BORN_ADJOINT_VARIANT(4, double)
EM3D_BORN_ADJOINT_VARIANT(6, double)
EM3D_BORN_ADJOINT_VARIANT(8, double)
#undef EM3D_BORN_ADJOINT_VARIANT

template <class V>
using ReverseOf = Reverse<V::accuracy, typename V::Real>;

constexpr std::uint32_t kStoreE = MURV_FLAG_EM3D_STORE_E_SNAPSHOTS;
constexpr std::uint32_t kStoreCurl = MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS;
constexpr std::uint32_t kStoreBoth = kStoreE | kStoreCurl;
constexpr std::uint32_t kGradDeltaCa = MURV_FLAG_DELTA_CA_REQUIRES_GRAD;
constexpr std::uint32_t kGradDeltaCb = MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
constexpr std::uint32_t kBothGradients = kGradDeltaCa | kGradDeltaCb;

// Relative rounding of a short run of the updates and of sums over its
// arrays.
template <typename T>
double rounding() {
    return std::is_same_v<T, float> ? 1e-5 : 1e-12;
}

// For accuracy A: the base shape of the EM3D tests (CPML strips of
// different widths on all six faces, sources and receivers of every kind)
// with the given shots, steps and batching of all three coefficients.
template <int A>
Shape born_adjoint_shape(i64 n_shots, i64 steps, bool batched) {
    Shape s = em3d_test::base_shape<A>();
    s.n_shots = n_shots;
    s.time_rows = steps;
    s.ca_batched = s.cb_batched = s.cq_batched = batched;
    return s;
}

// --------------------------------------------------------------------------
// Sums and comparisons.
// --------------------------------------------------------------------------

// <a, b> in double, and the sum of |a_i b_i|: the magnitude the rounding of
// the products and of the arrays themselves is measured against.
struct Dot {
    double value = 0, magnitude = 0;

    template <typename T>
    void add(const std::vector<T>& a, const std::vector<T>& b) {
        EXPECT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
            const double p = static_cast<double>(a[i]) * static_cast<double>(b[i]);
            value += p;
            magnitude += std::abs(p);
        }
    }
    template <typename T>
    void add(const Fields<T>& a, const Fields<T>& b) {
        const auto x = a.all(), y = b.all();
        for (std::size_t i = 0; i < x.size(); ++i) add(*x[i], *y[i]);
    }
};

template <typename T>
double max_abs(const std::vector<T>& v) {
    double m = 0;
    for (T x : v) m = std::max(m, std::abs(static_cast<double>(x)));
    return m;
}

template <typename T>
bool all_zero(const std::vector<T>& v) {
    return std::all_of(v.begin(), v.end(), [](T x) { return x == T(0); });
}

template <typename T>
void expect_same_fields(const Fields<T>& got, const Fields<T>& want, const std::string& what) {
    const auto a = got.all(), b = want.all();
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_bits(*a[i], *b[i], what + " " + em3d_ref::kFieldNames[i]);
}

// got = whole - first to `rel` times the larger magnitude of the two.
template <typename T>
void expect_difference(const std::vector<T>& got, const std::vector<T>& whole, const std::vector<T>& first, double rel,
                       const std::string& what) {
    ASSERT_EQ(got.size(), whole.size()) << what;
    ASSERT_EQ(got.size(), first.size()) << what;
    const double scale = std::max(max_abs(whole), max_abs(first));
    int reported = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double want = static_cast<double>(whole[i]) - static_cast<double>(first[i]);
        if (!(std::abs(static_cast<double>(got[i]) - want) <= rel * scale) && reported++ < 5) {
            ADD_FAILURE() << what << "[" << i << "]: got " << got[i] << ", want " << want << " (scale " << scale
                          << ")";
        }
    }
}

template <typename T>
Fields<T> filled_fields(i64 n, T value) {
    Fields<T> f;
    for (std::vector<T>* v : f.all()) v->assign(static_cast<std::size_t>(n), value);
    return f;
}

template <typename T>
Fields<T> random_fields(i64 n, std::mt19937_64& rng) {
    Fields<T> f;
    for (std::vector<T>* v : f.all()) *v = uniform<T>(rng, n, -1.0, 1.0);
    return f;
}

template <typename T>
T quiet_nan() {
    return std::numeric_limits<T>::quiet_NaN();
}

// Whether every byte of `v` still holds the bytes of `fill`.
template <typename T>
bool holds_only(const std::vector<T>& v, T fill) {
    return std::all_of(v.begin(), v.end(), [fill](T x) { return std::memcmp(&x, &fill, sizeof x) == 0; });
}

// --------------------------------------------------------------------------
// Workspace: the buffers a plan requires, filled with one byte, and any
// other buffer a test hands over.
// --------------------------------------------------------------------------

struct Workspace {
    std::vector<std::vector<unsigned char>> memory;
    murv_native_workspace record;

    Workspace() {
        std::memset(&record, 0, sizeof record);
        record.abi_version = MURV_NATIVE_ABI_VERSION;
        record.struct_size = sizeof record;
        memory.resize(MURV_NATIVE_WORKSPACE_BUFFERS);
    }
    Workspace(Workspace&&) = default;
    Workspace& operator=(Workspace&&) = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    Workspace(const murv_native_plan_config& c, unsigned char fill) : Workspace() {
        const PlanHandle plan = make_plan(c);
        struct murv_native_workspace_requirements r;
        std::memset(&r, 0, sizeof r);
        r.abi_version = MURV_NATIVE_ABI_VERSION;
        r.struct_size = sizeof r;
        if (plan == nullptr || murv_native_workspace_requirements(plan.get(), &r) != MURV_NATIVE_OK) {
            ADD_FAILURE() << "no workspace requirements";
            return;
        }
        record.buffer_count = r.buffer_count;
        for (std::uint32_t i = 0; i < r.buffer_count; ++i) {
            if (r.buffer_bytes[i] != 0) give(static_cast<int>(i), r.buffer_bytes[i], fill);
        }
    }

    // Buffer i: `bytes` bytes of `fill`, announced as `announced` bytes.
    void give(int i, std::size_t bytes, unsigned char fill, std::uint64_t announced) {
        memory[static_cast<std::size_t>(i)].assign(bytes, fill);
        record.buffers[i] = memory[static_cast<std::size_t>(i)].data();
        record.buffer_bytes[i] = announced;
        record.buffer_count = std::max<std::uint32_t>(record.buffer_count, static_cast<std::uint32_t>(i) + 1);
    }
    void give(int i, std::size_t bytes, unsigned char fill) { give(i, bytes, fill, bytes); }

    bool untouched(int i, unsigned char fill) const {
        const std::vector<unsigned char>& m = memory[static_cast<std::size_t>(i)];
        return std::all_of(m.begin(), m.end(), [fill](unsigned char x) { return x == fill; });
    }
};

// --------------------------------------------------------------------------
// The host: every array of both halves of operation 2.
// --------------------------------------------------------------------------

// What a direct call of the kernel is told besides the host's arrays.
template <typename T>
struct KernelCall {
    i64 storage_mode = MURV_STORAGE_MODE_DEVICE;
    i64 storage_format = MURV_STORAGE_FORMAT_FULL;
    i64 bytes_off = 0;  // snapshot_bytes minus one shot's cells, in elements
    bool delta_ca_requires_grad = true, delta_cb_requires_grad = true;
    T* ca_accumulator = nullptr;
    T* cb_accumulator = nullptr;
};

template <typename T>
struct Host {
    int accuracy = 2;
    std::uint32_t dtype = MURV_DTYPE_FLOAT32;
    BornProblem<T> b;         // model, perturbations, prepared and tangent sources, locations
    std::uint32_t flags = 0;  // besides the batching bits of the model
    i64 step_ratio = 1;

    em3d_ref::State<T> bg;  // background fields (bg.fields); its other members are unused
    Fields<T> sc;           // scattered fields
    Fields<T> lambda;       // adjoint of the scattered fields
    std::vector<T> rec_sc, rec_bg;
    std::vector<T> grad_rec_sc, grad_delta_source, grad_delta_ca, grad_delta_cb;
    std::vector<T> streams[6];  // background E x, y, z, curl x, y, z: [k][shot][cell]

    const em3d_ref::Model<T>& model() const { return b.base.model; }
    const em3d_ref::Grid& grid() const { return model().grid; }
    i64 shots() const { return grid().n_shots; }
    i64 cells() const { return grid().cells(); }
    i64 count() const { return shots() * cells(); }
    i64 ca_count() const { return (model().ca_batched ? shots() : 1) * cells(); }
    i64 cb_count() const { return (model().cb_batched ? shots() : 1) * cells(); }
    i64 rows() const { return b.base.time_rows; }
    i64 n_sources() const { return b.base.sources.per_shot; }
    i64 n_receivers() const { return b.base.receivers.per_shot; }
    static i64 stream_rows(i64 steps, i64 ratio) { return steps < 1 ? 0 : (steps - 1) / std::max<i64>(ratio, 1) + 1; }

    std::uint32_t plan_flags() const {
        const em3d_ref::Model<T>& m = model();
        return flags | (m.ca_batched ? MURV_FLAG_CA_BATCHED : 0u) | (m.cb_batched ? MURV_FLAG_CB_BATCHED : 0u) |
               (m.cq_batched ? MURV_FLAG_CQ_BATCHED : 0u);
    }

    murv_native_plan_config config(i64 steps, i64 step_offset) const {
        const em3d_ref::Model<T>& m = model();
        const em3d_ref::Grid& g = m.grid;
        murv_native_plan_config c = make_config(3, MURV_NATIVE_OP_JVP);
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

    murv_native_buffer_set buffer_set() {
        murv_native_buffer_set set = em3d_test::buffer_set(b.base, bg);
        Fields<T>& l = lambda;
        Fields<T>& s = sc;
        const std::pair<int, void*> slots[] = {
            {MURV_SLOT_EM3D_V2_GRAD_RECEIVER_AMPLITUDES_SC, data_or_null(grad_rec_sc)},
            {MURV_SLOT_EM3D_LAMBDA_EX, data_or_null(l.ex)},
            {MURV_SLOT_EM3D_LAMBDA_EY, data_or_null(l.ey)},
            {MURV_SLOT_EM3D_LAMBDA_EZ, data_or_null(l.ez)},
            {MURV_SLOT_EM3D_LAMBDA_HX, data_or_null(l.hx)},
            {MURV_SLOT_EM3D_LAMBDA_HY, data_or_null(l.hy)},
            {MURV_SLOT_EM3D_LAMBDA_HZ, data_or_null(l.hz)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_HX_Z, data_or_null(l.psi_hx_z)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_HX_Y, data_or_null(l.psi_hx_y)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_HY_X, data_or_null(l.psi_hy_x)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_HY_Z, data_or_null(l.psi_hy_z)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_HZ_Y, data_or_null(l.psi_hz_y)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_HZ_X, data_or_null(l.psi_hz_x)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_EX_Y, data_or_null(l.psi_ex_y)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_EX_Z, data_or_null(l.psi_ex_z)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_EY_Z, data_or_null(l.psi_ey_z)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_EY_X, data_or_null(l.psi_ey_x)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_EZ_X, data_or_null(l.psi_ez_x)},
            {MURV_SLOT_EM3D_LAMBDA_PSI_EZ_Y, data_or_null(l.psi_ez_y)},
            {MURV_SLOT_EM3D_DELTA_CA, data_or_null(b.delta_ca)},
            {MURV_SLOT_EM3D_DELTA_CB, data_or_null(b.delta_cb)},
            {MURV_SLOT_EM3D_DELTA_PREPARED_SOURCE, data_or_null(b.delta_source)},
            {MURV_SLOT_EM3D_EX_SC, data_or_null(s.ex)},
            {MURV_SLOT_EM3D_EY_SC, data_or_null(s.ey)},
            {MURV_SLOT_EM3D_EZ_SC, data_or_null(s.ez)},
            {MURV_SLOT_EM3D_HX_SC, data_or_null(s.hx)},
            {MURV_SLOT_EM3D_HY_SC, data_or_null(s.hy)},
            {MURV_SLOT_EM3D_HZ_SC, data_or_null(s.hz)},
            {MURV_SLOT_EM3D_PSI_EX_Y_SC, data_or_null(s.psi_ex_y)},
            {MURV_SLOT_EM3D_PSI_EX_Z_SC, data_or_null(s.psi_ex_z)},
            {MURV_SLOT_EM3D_PSI_EY_Z_SC, data_or_null(s.psi_ey_z)},
            {MURV_SLOT_EM3D_PSI_EY_X_SC, data_or_null(s.psi_ey_x)},
            {MURV_SLOT_EM3D_PSI_EZ_X_SC, data_or_null(s.psi_ez_x)},
            {MURV_SLOT_EM3D_PSI_EZ_Y_SC, data_or_null(s.psi_ez_y)},
            {MURV_SLOT_EM3D_PSI_HX_Z_SC, data_or_null(s.psi_hx_z)},
            {MURV_SLOT_EM3D_PSI_HX_Y_SC, data_or_null(s.psi_hx_y)},
            {MURV_SLOT_EM3D_PSI_HY_X_SC, data_or_null(s.psi_hy_x)},
            {MURV_SLOT_EM3D_PSI_HY_Z_SC, data_or_null(s.psi_hy_z)},
            {MURV_SLOT_EM3D_PSI_HZ_Y_SC, data_or_null(s.psi_hz_y)},
            {MURV_SLOT_EM3D_PSI_HZ_X_SC, data_or_null(s.psi_hz_x)},
            {MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES_SC, data_or_null(rec_sc)},
            {MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES, data_or_null(rec_bg)},
            {MURV_SLOT_EM3D_GRAD_DELTA_PREPARED_SOURCE, data_or_null(grad_delta_source)},
            {MURV_SLOT_EM3D_GRAD_DELTA_CA, data_or_null(grad_delta_ca)},
            {MURV_SLOT_EM3D_GRAD_DELTA_CB, data_or_null(grad_delta_cb)},
        };
        for (auto [slot, data] : slots) set.buffers[slot] = data;
        return set;
    }

    // Full-precision storage of one shot's cells of T counting the six
    // background streams.
    murv_native_storage storage() {
        murv_native_storage s;
        std::memset(&s, 0, sizeof s);
        s.abi_version = MURV_NATIVE_ABI_VERSION;
        s.struct_size = sizeof s;
        s.storage_format = MURV_STORAGE_FORMAT_FULL;
        s.buffer_count = 6;
        s.snapshot_bytes = cells() * static_cast<i64>(sizeof(T));
        for (int j = 0; j < 6; ++j) s.buffers[j] = data_or_null(streams[j]);
        return s;
    }

    // The forward half over steps 0 ... steps - 1 from the fields the host
    // holds, into streams full of the snapshot sentinel (the forward writes
    // the update box only).
    murv_native_status forward(i64 steps) {
        for (std::vector<T>& v : streams) {
            v.assign(static_cast<std::size_t>(stream_rows(steps, step_ratio) * count()),
                     static_cast<T>(test_compare::kSnapshotSentinel));
        }
        const PlanHandle plan = make_plan(config(steps, 0));
        EXPECT_NE(plan, nullptr);
        if (plan == nullptr) return -1;
        const murv_native_buffer_set set = buffer_set();
        const murv_native_storage s = storage();
        Workspace none;
        return murv_native_execute_forward(plan.get(), &set, &s, &none.record);
    }

    // One reverse call over steps step_end - 1 down to step_end - steps; with
    // no workspace given, the one the plan requires, full of garbage bytes.
    murv_native_status reverse(i64 step_end, i64 steps, Workspace* workspace = nullptr) {
        const murv_native_plan_config c = config(steps, step_end);
        const PlanHandle plan = make_plan(c);
        EXPECT_NE(plan, nullptr);
        if (plan == nullptr) return -1;
        Workspace own;
        if (workspace == nullptr) own = Workspace(c, 0xC3);
        Workspace& w = workspace ? *workspace : own;
        const murv_native_buffer_set set = buffer_set();
        const murv_native_storage s = storage();
        return murv_native_execute_vjp(plan.get(), &set, &s, &w.record);
    }
};

// A host of variant V on a random Born problem of the given shape: both
// gradients requested and both background groups stored, the background at
// step 0 random and non-zero (so the snapshots of step 0 count too), the
// scattered and the adjoint state zero, every output sized.
template <class V>
Host<typename V::Real> make_host(const Shape& shape, std::uint64_t seed) {
    using T = typename V::Real;
    Host<T> h;
    h.accuracy = V::accuracy;
    h.dtype = V::dtype;
    h.b = em3d_born_test::random_born_problem<T>(shape, seed);
    h.flags = kBothGradients | kStoreBoth;
    h.bg = em3d_test::random_state(h.b.base, seed + 1);
    const i64 n = h.count();
    h.sc = filled_fields<T>(n, T(0));
    h.lambda = filled_fields<T>(n, T(0));
    const auto receiver_rows = static_cast<std::size_t>(h.rows() * h.shots() * h.n_receivers());
    h.rec_sc.assign(receiver_rows, T(0));
    h.rec_bg.assign(receiver_rows, T(0));
    h.grad_rec_sc.assign(receiver_rows, T(0));
    h.grad_delta_source.assign(static_cast<std::size_t>(h.rows() * h.shots() * h.n_sources()), T(0));
    h.grad_delta_ca.assign(static_cast<std::size_t>(h.ca_count()), T(0));
    h.grad_delta_cb.assign(static_cast<std::size_t>(h.cb_count()), T(0));
    return h;
}

// --------------------------------------------------------------------------
// The kernel called directly.
// --------------------------------------------------------------------------

// The Born adjoint kernel of V over steps step_end - 1 down to step_end -
// steps on the host's arrays, with scratch full of NaN and the reserved
// words holding garbage.
template <class V>
void run_kernel(Host<typename V::Real>& h, i64 step_end, i64 steps, const KernelCall<typename V::Real>& k) {
    using T = typename V::Real;
    const em3d_ref::Model<T>& m = h.model();
    const em3d_ref::Grid& g = m.grid;
    const em3d_ref::Profiles<T>& pr = m.profiles;
    Fields<T>& l = h.lambda;
    std::vector<T> work(static_cast<std::size_t>(6 * h.count()), quiet_nan<T>());
    const auto stream = [&h](int j) { return static_cast<const T*>(data_or_null(h.streams[j])); };
    const std::int64_t r0 = -0x5A5A5A5A, r1 = 0x7F7F7F7F;
    ReverseOf<V>::kernel(
        m.ca.data(), m.cb.data(), m.cq.data(), data_or_null(h.grad_rec_sc), l.ex.data(), l.ey.data(), l.ez.data(),
        l.hx.data(), m.rd[kZ], m.rd[kY], m.rd[kX], l.hy.data(), l.hz.data(), l.psi_hx_z.data(), l.psi_hx_y.data(),
        l.psi_hy_x.data(), l.psi_hy_z.data(), l.psi_hz_y.data(), l.psi_hz_x.data(), l.psi_ex_y.data(),
        l.psi_ex_z.data(), l.psi_ey_z.data(), l.psi_ey_x.data(), l.psi_ez_x.data(), l.psi_ez_y.data(), work.data(),
        stream(0), r0, r1, stream(1), r0, r1, stream(2), r0, r1, stream(3), r0, r1, stream(4), r0, r1, stream(5), r0,
        r1, data_or_null(h.grad_delta_source), data_or_null(h.grad_delta_ca), data_or_null(h.grad_delta_cb),
        k.ca_accumulator, k.cb_accumulator, pr.a[kZ].data(), pr.b[kZ].data(), pr.a_h[kZ].data(), pr.b_h[kZ].data(),
        pr.a[kY].data(), pr.b[kY].data(), pr.a_h[kY].data(), pr.b_h[kY].data(), pr.a[kX].data(), pr.b[kX].data(),
        pr.a_h[kX].data(), pr.b_h[kX].data(), pr.k[kZ].data(), pr.k_h[kZ].data(), pr.k[kY].data(), pr.k_h[kY].data(),
        pr.k[kX].data(), pr.k_h[kX].data(), data_or_null(h.b.base.sources.locations),
        data_or_null(h.b.base.receivers.locations), steps, g.n_shots, g.n[kZ], g.n[kY], g.n[kX], h.n_sources(),
        h.n_receivers(), h.step_ratio, k.storage_mode, k.storage_format,
        (g.cells() + k.bytes_off) * static_cast<i64>(sizeof(T)), k.delta_ca_requires_grad, k.delta_cb_requires_grad,
        m.ca_batched, m.cb_batched, m.cq_batched, step_end, g.pml0[kZ], g.pml0[kY], g.pml0[kX], g.pml1[kZ],
        g.pml1[kY], g.pml1[kX], h.b.base.sources.component, h.b.base.receivers.component);
}

// --------------------------------------------------------------------------
// One shot of a host.
// --------------------------------------------------------------------------

// Block s of `n` elements.
template <typename E>
std::vector<E> block(const std::vector<E>& v, i64 s, i64 n) {
    if (v.empty()) return {};
    return std::vector<E>(v.begin() + s * n, v.begin() + (s + 1) * n);
}

// Shot s of every row of a [row][shot][n] series.
template <typename E>
std::vector<E> shot_rows(const std::vector<E>& v, i64 shots, i64 s, i64 n) {
    std::vector<E> out;
    if (n < 1) return out;
    const i64 rows = static_cast<i64>(v.size()) / (shots * n);
    for (i64 r = 0; r < rows; ++r) {
        const auto first = v.begin() + (r * shots + s) * n;
        out.insert(out.end(), first, first + n);
    }
    return out;
}

template <typename T>
Fields<T> shot_fields(const Fields<T>& f, i64 s, i64 cells) {
    Fields<T> out;
    const auto from = f.all();
    const auto to = out.all();
    for (std::size_t i = 0; i < from.size(); ++i) *to[i] = block(*from[i], s, cells);
    return out;
}

// The same problem and arrays restricted to shot s: a one-shot host whose
// runs are shot s of the host's.
template <typename T>
Host<T> one_shot(const Host<T>& h, i64 s) {
    Host<T> o = h;
    const i64 n = h.cells(), shots = h.shots();
    em3d_ref::Model<T>& m = o.b.base.model;
    m.grid.n_shots = 1;
    const em3d_ref::Model<T>& from = h.model();
    m.ca = from.ca_batched ? block(from.ca, s, n) : from.ca;
    m.cb = from.cb_batched ? block(from.cb, s, n) : from.cb;
    m.cq = from.cq_batched ? block(from.cq, s, n) : from.cq;
    o.b.delta_ca = from.ca_batched ? block(h.b.delta_ca, s, n) : h.b.delta_ca;
    o.b.delta_cb = from.cb_batched ? block(h.b.delta_cb, s, n) : h.b.delta_cb;
    o.grad_delta_ca = from.ca_batched ? block(h.grad_delta_ca, s, n) : h.grad_delta_ca;
    o.grad_delta_cb = from.cb_batched ? block(h.grad_delta_cb, s, n) : h.grad_delta_cb;
    const i64 ns = h.n_sources(), nr = h.n_receivers();
    o.b.base.sources.locations = block(h.b.base.sources.locations, s, ns);
    o.b.base.sources.series = shot_rows(h.b.base.sources.series, shots, s, ns);
    o.b.delta_source = shot_rows(h.b.delta_source, shots, s, ns);
    o.b.base.receivers.locations = block(h.b.base.receivers.locations, s, nr);
    o.grad_delta_source = shot_rows(h.grad_delta_source, shots, s, ns);
    o.rec_sc = shot_rows(h.rec_sc, shots, s, nr);
    o.rec_bg = shot_rows(h.rec_bg, shots, s, nr);
    o.grad_rec_sc = shot_rows(h.grad_rec_sc, shots, s, nr);
    o.bg.fields = shot_fields(h.bg.fields, s, n);
    o.sc = shot_fields(h.sc, s, n);
    o.lambda = shot_fields(h.lambda, s, n);
    for (int j = 0; j < 6; ++j) o.streams[j] = shot_rows(h.streams[j], shots, s, n);
    return o;
}

}  // namespace em3d_born_adjoint
