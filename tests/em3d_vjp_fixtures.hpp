// Helpers of the EM3D reverse-half tests: small problems with CPML strips on
// all six faces, and a host that runs operation 1 through the C interface on
// arrays it owns: the forward half from a state it is given, the reverse half
// in one call or in consecutive blocks of steps, latest first, and the
// preparation operations 4, 6 and 7 around them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "em3d_fixtures.hpp"
#include "front_door_fixtures.hpp"
#include "zivoved_A.h"

namespace em3d_vjp {

using namespace em3d_test;
using em3d_ref::Fields;
using em3d_ref::State;

using DoubleVariants = ::testing::Types<Variant<2, double>, Variant<4, double>, Variant<6, double>, Variant<8, double>>;

// Relative rounding of a short run of the updates and of sums over its
// arrays.
template <typename T>
double rounding() {
    return std::is_same_v<T, float> ? 2e-5 : 1e-12;
}

constexpr std::uint32_t kEpsilonGrad = MURV_FLAG_EPSILON_REQUIRES_GRAD;
constexpr std::uint32_t kSigmaGrad = MURV_FLAG_SIGMA_REQUIRES_GRAD;
constexpr std::uint32_t kBothGradients = kEpsilonGrad | kSigmaGrad;
constexpr std::uint32_t kZeroGradients = MURV_FLAG_ZERO_GRADIENTS;

// For accuracy A (h = A / 2): extents 2h + 6, 2h + 5, 2h + 7 on z, y, x,
// and CPML strips inside the update box [h, n - h] of 3 and 2 cells on z,
// 2 and 3 on y, 2 and 3 on x, leaving 2, 1 and 3 cells between them.
template <int A>
Shape vjp_shape(i64 n_shots, i64 steps) {
    constexpr i64 h = A / 2;
    Shape s;
    s.n_shots = n_shots;
    s.n[kZ] = 2 * h + 6;
    s.n[kY] = 2 * h + 5;
    s.n[kX] = 2 * h + 7;
    s.pml0[kZ] = h + 3;
    s.pml0[kY] = h + 2;
    s.pml0[kX] = h + 2;
    s.pml1[kZ] = s.n[kZ] - h - 1;
    s.pml1[kY] = s.n[kY] - h - 2;
    s.pml1[kX] = s.n[kX] - h - 2;
    s.time_rows = steps;
    return s;
}

// --------------------------------------------------------------------------
// Sums.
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
void expect_same_fields(const Fields<T>& got, const Fields<T>& want, const std::string& what) {
    const auto a = got.all(), b = want.all();
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_bits(*a[i], *b[i], what + " " + em3d_ref::kFieldNames[i]);
}

template <typename T>
Fields<T> random_fields(const Problem<T>& p, std::uint64_t seed, double amplitude = 1.0) {
    Fields<T> f = random_state(p, seed).fields;
    for (std::vector<T>* v : f.all()) {
        for (T& x : *v) x = static_cast<T>(amplitude * x);
    }
    return f;
}

template <typename T>
Fields<T> zero_fields(const Problem<T>& p) {
    Fields<T> f;
    const auto n = static_cast<std::size_t>(p.model.grid.n_shots * p.model.grid.cells());
    for (std::vector<T>* v : f.all()) v->assign(n, T(0));
    return f;
}

// --------------------------------------------------------------------------
// Operation 1 through the C interface.
// --------------------------------------------------------------------------

struct Plan {
    murv_native_plan handle = nullptr;
    murv_native_status status;
    explicit Plan(const murv_native_plan_config& c) { status = murv_native_plan_create(&c, &handle); }
    ~Plan() { murv_native_plan_destroy(handle); }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
};

inline struct murv_native_workspace_requirements requirements_of(murv_native_plan plan) {
    struct murv_native_workspace_requirements r;
    std::memset(&r, 0, sizeof r);
    r.abi_version = MURV_NATIVE_ABI_VERSION;
    r.struct_size = sizeof r;
    EXPECT_EQ(murv_native_workspace_requirements(plan, &r), MURV_NATIVE_OK);
    return r;
}

// One operation-1 problem of element type T and every array of both halves.
// The forward half runs steps 0 ... nt - 1 from whatever `state` holds; a
// reverse call runs step_end - 1 down to step_end - steps from whatever
// `lambda` holds.
template <typename T>
struct Op1 {
    int accuracy = 2;
    std::uint32_t dtype = MURV_DTYPE_FLOAT32;
    Problem<T> p;             // model, prepared source (sources.series) and locations
    std::uint32_t flags = 0;  // besides the batching bits of the model
    i64 step_ratio = 1;
    i64 nt = 0;
    double source_scale = 1.0;  // operations 6 and 7

    State<T> state;         // forward fields, recordings in receiver_amplitudes
    Fields<T> lambda;       // adjoint state
    std::vector<T> grad_recordings, grad_prepared_source, grad_epsilon, grad_sigma;
    std::vector<T> streams[6];  // epsilon x, y, z, sigma x, y, z: [k][shot][cell]
    std::vector<T> workspace[3];
    // Arrays handed over as workspace buffers 1 and 2 with buffer_bytes 0
    // when the plan needs none (left out when empty).
    std::vector<T> zero_byte_buffer[2];

    i64 shots() const { return p.model.grid.n_shots; }
    i64 cells() const { return p.model.grid.cells(); }
    i64 count() const { return shots() * cells(); }
    i64 coefficient_count(bool batched) const { return (batched ? shots() : 1) * cells(); }
    i64 stream_rows() const { return nt < 1 ? 0 : (nt - 1) / std::max<i64>(step_ratio, 1) + 1; }

    std::uint32_t plan_flags() const {
        const em3d_ref::Model<T>& m = p.model;
        return flags | (m.ca_batched ? MURV_FLAG_CA_BATCHED : 0u) | (m.cb_batched ? MURV_FLAG_CB_BATCHED : 0u) |
               (m.cq_batched ? MURV_FLAG_CQ_BATCHED : 0u);
    }

    murv_native_plan_config config(i64 steps, i64 step_offset) const {
        const em3d_ref::Model<T>& m = p.model;
        const em3d_ref::Grid& g = m.grid;
        murv_native_plan_config c = make_config(3, MURV_NATIVE_OP_VJP);
        c.dtype = dtype;
        c.accuracy = static_cast<std::uint32_t>(accuracy);
        c.flags = plan_flags();
        c.nt = steps;
        c.n_shots = g.n_shots;
        c.nz = g.n[kZ];
        c.ny = g.n[kY];
        c.nx = g.n[kX];
        c.n_sources_per_shot = p.sources.per_shot;
        c.n_receivers_per_shot = p.receivers.per_shot;
        c.step_ratio = step_ratio;
        c.step_offset = step_offset;
        c.source_component = p.sources.component;
        c.receiver_component = p.receivers.component;
        for (int a = 0; a < 3; ++a) {
            c.pml_bounds[a] = g.pml0[a];
            c.pml_bounds[3 + a] = g.pml1[a];
            c.inv_spacing[a] = static_cast<double>(m.rd[a]);
        }
        c.dt = static_cast<double>(m.dt);
        c.n_cells = g.cells();
        c.source_scale = source_scale;
        return c;
    }

    murv_native_buffer_set buffer_set() {
        murv_native_buffer_set b = em3d_test::buffer_set(p, state);
        Fields<T>& l = lambda;
        const std::pair<int, void*> slots[] = {
            {MURV_SLOT_EM3D_V1_GRAD_RECEIVER_AMPLITUDES, data_or_null(grad_recordings)},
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
            {MURV_SLOT_EM3D_V1_GRAD_PREPARED_SOURCE, data_or_null(grad_prepared_source)},
            {MURV_SLOT_EM3D_V1_GRAD_EPSILON, data_or_null(grad_epsilon)},
            {MURV_SLOT_EM3D_V1_GRAD_SIGMA, data_or_null(grad_sigma)},
        };
        for (auto [slot, data] : slots) b.buffers[slot] = data;
        return b;
    }

    // Full-precision storage of one shot's cells of T holding the six
    // streams.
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

    // Arrays of both halves sized for the problem: recordings, gradients and
    // streams zero, the adjoint state zero unless already sized.
    void size_arrays() {
        const auto rows = static_cast<std::size_t>(nt * shots());
        state.receiver_amplitudes.assign(rows * static_cast<std::size_t>(p.receivers.per_shot), T(0));
        if (grad_recordings.size() != state.receiver_amplitudes.size()) {
            grad_recordings.assign(state.receiver_amplitudes.size(), T(0));
        }
        grad_prepared_source.assign(rows * static_cast<std::size_t>(p.sources.per_shot), T(0));
        grad_epsilon.assign(static_cast<std::size_t>(coefficient_count(p.model.ca_batched)), T(0));
        grad_sigma.assign(static_cast<std::size_t>(coefficient_count(p.model.cb_batched)), T(0));
        for (std::vector<T>& s : streams) s.assign(static_cast<std::size_t>(stream_rows() * count()), T(0));
        if (lambda.ex.empty()) lambda = zero_fields(p);
        for (int k = 0; k < 3; ++k) state.e_prev[k].clear();
    }

    // The forward half over steps 0 ... nt - 1, storing the streams its
    // gradient bits ask for.
    murv_native_status forward() {
        Plan plan(config(nt, 0));
        EXPECT_EQ(plan.status, MURV_NATIVE_OK);
        const murv_native_buffer_set b = buffer_set();
        const murv_native_storage s = storage();
        return murv_native_execute_forward(plan.handle, &b, &s, nullptr);
    }

    // The workspace a plan requires, on the host's arrays.
    murv_native_workspace workspace_for(murv_native_plan plan) {
        const struct murv_native_workspace_requirements r = requirements_of(plan);
        murv_native_workspace w;
        std::memset(&w, 0, sizeof w);
        w.abi_version = MURV_NATIVE_ABI_VERSION;
        w.struct_size = sizeof w;
        w.buffer_count = r.buffer_count;
        for (std::uint32_t i = 0; i < r.buffer_count && i < 3; ++i) {
            const std::uint64_t bytes = r.buffer_bytes[i];
            if (bytes == 0) {
                if (i >= 1 && !zero_byte_buffer[i - 1].empty()) w.buffers[i] = zero_byte_buffer[i - 1].data();
                continue;
            }
            workspace[i].assign(bytes / sizeof(T), T(0));
            w.buffers[i] = workspace[i].data();
            w.buffer_bytes[i] = bytes;
        }
        return w;
    }

    // One reverse call over steps step_end - 1 down to step_end - steps,
    // with `extra` flags (zero_gradients) added to the plan's.
    murv_native_status reverse(i64 step_end, i64 steps, std::uint32_t extra = 0) {
        murv_native_plan_config c = config(steps, step_end);
        c.flags |= extra;
        Plan plan(c);
        EXPECT_EQ(plan.status, MURV_NATIVE_OK);
        if (plan.status != MURV_NATIVE_OK) return plan.status;
        const murv_native_workspace w = workspace_for(plan.handle);
        const murv_native_buffer_set b = buffer_set();
        const murv_native_storage s = storage();
        return murv_native_execute_vjp(plan.handle, &b, &s, &w);
    }

    // The whole reverse run as calls over consecutive blocks of steps cut
    // at `cuts` (descending, inside (0, nt)), latest first; `first_extra`
    // goes to the first call only.
    murv_native_status reverse_in_chunks(const std::vector<i64>& cuts, std::uint32_t first_extra = 0) {
        i64 end = nt;
        std::uint32_t extra = first_extra;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const i64 begin = i < cuts.size() ? cuts[i] : 0;
            const murv_native_status status = reverse(end, end - begin, extra);
            if (status != MURV_NATIVE_OK) return status;
            end = begin;
            extra = 0;
        }
        return MURV_NATIVE_OK;
    }
};

// A problem of variant V with the given shape: random coefficients and
// profiles everywhere (em3d_test::random_problem), its arrays sized, the
// prepared source random.
template <class V>
Op1<typename V::Real> make_op1(const Shape& shape, std::uint64_t seed) {
    using T = typename V::Real;
    Op1<T> o;
    o.accuracy = V::accuracy;
    o.dtype = V::dtype;
    o.p = random_problem<T>(shape, seed);
    o.nt = shape.time_rows;
    o.state.fields = zero_fields(o.p);
    o.size_arrays();
    return o;
}

// --------------------------------------------------------------------------
// The preparation operations around operation 1: a material model
// (permittivity, conductivity, permeability) and raw source amplitudes.
// --------------------------------------------------------------------------

template <typename T>
struct Chain {
    Op1<T> o;
    std::vector<T> epsilon, sigma, mu, amplitudes, d_obs;
    Fields<T> initial;  // forward state at step 0
    std::vector<T> grad_amplitudes;

    murv_native_status prepare(std::uint32_t operation, std::uint32_t flags, std::vector<T>& e, std::vector<T>& s) {
        murv_native_plan_config c = o.config(o.nt, 0);
        c.operation = operation;
        c.flags = flags | (o.p.model.cb_batched ? MURV_FLAG_CB_BATCHED : 0u);
        murv_native_buffer_set b;
        std::memset(&b, 0, sizeof b);
        b.abi_version = MURV_NATIVE_ABI_VERSION;
        b.struct_size = sizeof b;
        b.buffers[MURV_SLOT_PREP_EPSILON] = e.data();
        b.buffers[MURV_SLOT_PREP_SIGMA] = s.data();
        b.buffers[MURV_SLOT_PREP_MU] = mu.data();
        b.buffers[MURV_SLOT_PREP_CA] = o.p.model.ca.data();
        b.buffers[MURV_SLOT_PREP_CB] = o.p.model.cb.data();
        b.buffers[MURV_SLOT_PREP_CQ] = o.p.model.cq.data();
        b.buffers[MURV_SLOT_PREP_SOURCE_AMPLITUDES] = amplitudes.data();
        b.buffers[MURV_SLOT_PREP_SOURCE_LOCATIONS] = o.p.sources.locations.data();
        b.buffers[MURV_SLOT_PREP_PREPARED_SOURCE] = o.p.sources.series.data();
        b.buffers[MURV_SLOT_PREP_GRAD_PREPARED_SOURCE] = o.grad_prepared_source.data();
        b.buffers[MURV_SLOT_PREP_GRAD_SOURCE_AMPLITUDES] = grad_amplitudes.data();
        b.buffers[MURV_SLOT_PREP_GRAD_EPSILON] = o.grad_epsilon.data();
        b.buffers[MURV_SLOT_PREP_GRAD_SIGMA] = o.grad_sigma.data();
        Plan plan(c);
        EXPECT_EQ(plan.status, MURV_NATIVE_OK);
        return murv_native_execute_forward(plan.handle, &b, nullptr, nullptr);
    }

    // Coefficients and prepared source of the model (e, s), then the forward
    // half from `initial`.
    void run_forward(std::vector<T> e, std::vector<T> s) {
        EXPECT_EQ(prepare(MURV_NATIVE_OP_PREPARE_MATERIAL, 0, e, s), MURV_NATIVE_OK);
        EXPECT_EQ(prepare(MURV_NATIVE_OP_PREPARE_SOURCE, 0, e, s), MURV_NATIVE_OK);
        o.state.fields = initial;
        EXPECT_EQ(o.forward(), MURV_NATIVE_OK);
    }

    // J = 0.5 ||d - d_obs||^2 at the model (e, s).
    double misfit(const std::vector<T>& e, const std::vector<T>& s) {
        run_forward(e, s);
        double j = 0;
        for (std::size_t i = 0; i < d_obs.size(); ++i) {
            const double r = static_cast<double>(o.state.receiver_amplitudes[i]) - static_cast<double>(d_obs[i]);
            j += 0.5 * r * r;
        }
        return j;
    }

    // The gradient of J at the model: forward with storage, one reverse call
    // (clearing the gradients, which hold garbage before) from a zero adjoint
    // state with cotangent d - d_obs, then the source's share.
    void gradient() {
        run_forward(epsilon, sigma);
        for (std::size_t i = 0; i < d_obs.size(); ++i) {
            o.grad_recordings[i] = o.state.receiver_amplitudes[i] - d_obs[i];
        }
        o.lambda = zero_fields(o.p);
        std::fill(o.grad_epsilon.begin(), o.grad_epsilon.end(), static_cast<T>(kSnapshotSentinel));
        std::fill(o.grad_sigma.begin(), o.grad_sigma.end(), static_cast<T>(kSnapshotSentinel));
        EXPECT_EQ(o.reverse(o.nt, o.nt, kZeroGradients), MURV_NATIVE_OK);
        EXPECT_EQ(prepare(MURV_NATIVE_OP_SOURCE_VJP, o.flags & kBothGradients, epsilon, sigma), MURV_NATIVE_OK);
    }
};

// A ground of random relative permittivity (1 ... 9) and conductivity
// (0.01 ... 0.1 S/m) on a 5 cm grid with a 40 ps step (stable for every
// accuracy), random CPML profiles, source amplitudes and observed data, and
// an initial state that the model itself reaches from rest under the same
// sources at half their amplitude: non-zero, in the proportions of a wave,
// and the same whatever the material.
template <class V>
Chain<typename V::Real> make_chain(i64 n_shots, i64 steps, std::uint64_t seed) {
    using T = typename V::Real;
    Chain<T> c;
    c.o = make_op1<V>(vjp_shape<V::accuracy>(n_shots, steps), seed);
    Op1<T>& o = c.o;
    o.flags = kBothGradients;
    o.source_scale = 0.75;
    for (T& r : o.p.model.rd) r = T(20);
    o.p.model.dt = static_cast<T>(4e-11);
    std::mt19937_64 rng(seed + 7);
    const i64 cells = o.cells();
    c.epsilon = uniform<T>(rng, cells, 1.0, 9.0);
    c.sigma = uniform<T>(rng, cells, 0.01, 0.1);
    c.mu.assign(static_cast<std::size_t>(cells), T(1));
    c.amplitudes = uniform<T>(rng, static_cast<i64>(o.p.sources.series.size()), -1.0, 1.0);
    c.grad_amplitudes.assign(c.amplitudes.size(), T(0));
    c.initial = zero_fields(o.p);
    const std::vector<T> full = c.amplitudes;
    for (T& a : c.amplitudes) a *= T(0.5);
    c.run_forward(c.epsilon, c.sigma);
    c.initial = o.state.fields;
    c.amplitudes = full;
    c.run_forward(c.epsilon, c.sigma);
    // Observed data: the recordings scaled and shifted, so that the residual
    // is of their size.
    const std::vector<T> noise = uniform<T>(rng, static_cast<i64>(o.state.receiver_amplitudes.size()), -1.0, 1.0);
    const double scale = max_abs(o.state.receiver_amplitudes);
    c.d_obs.resize(noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i) {
        c.d_obs[i] = static_cast<T>(0.6 * o.state.receiver_amplitudes[i] + 0.3 * scale * noise[i]);
    }
    return c;
}

}  // namespace em3d_vjp
