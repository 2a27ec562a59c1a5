// Helpers of the TM2D reverse-time tests: the variant list with the
// forward and backward kernels, small random models, the cells each forward
// update changes, direct kernel calls, and a host that runs operation 1
// through the C interface (forward half from a non-zero state, then reverse
// half in one or more calls) on arrays it owns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tm2d_fixtures.hpp"
#include "zivoved_A.h"

namespace tm2d_adjoint {

using i64 = std::int64_t;

// --------------------------------------------------------------------------
// Variants.
// --------------------------------------------------------------------------

template <int A, typename T>
struct Variant;

#define TM2D_ADJOINT_VARIANT(acc, type)                                                               \
    template <>                                                                                       \
    struct Variant<acc, type> {                                                                       \
        static constexpr int accuracy = acc;                                                          \
        using Real = type;                                                                            \
        static constexpr std::uint32_t dtype =                                                        \
            std::is_same_v<type, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32;                   \
        static constexpr auto forward = &maxwell_tm_##acc##_##type##_forward_cpu;                     \
        static constexpr auto backward = &maxwell_tm_##acc##_##type##_backward_cpu;                   \
        static constexpr auto execute_vjp = &maxwell_tm_##acc##_##type##_execute_vjp_grouped_cpu;     \
    };
TM2D_ADJOINT_VARIANT(2, float)
TM2D_ADJOINT_VARIANT(4, float)
TM2D_ADJOINT_VARIANT(6, float)
TM2D_ADJOINT_VARIANT(8, float)
TM2D_ADJOINT_VARIANT(2, double)
TM2D_ADJOINT_VARIANT(4, double)
TM2D_ADJOINT_VARIANT(6, double)
TM2D_ADJOINT_VARIANT(8, double)
#undef TM2D_ADJOINT_VARIANT

using AllVariants = ::testing::Types<Variant<2, float>, Variant<4, float>, Variant<6, float>, Variant<8, float>,
                                     Variant<2, double>, Variant<4, double>, Variant<6, double>, Variant<8, double>>;
using DoubleVariants = ::testing::Types<Variant<2, double>, Variant<4, double>, Variant<6, double>, Variant<8, double>>;

struct VariantNames {
    template <class V>
    static std::string GetName(int) {
        std::string name = std::to_string(V::accuracy);
        name.insert(0, 1, 'a');
        name.append(std::is_same_v<typename V::Real, double> ? "_double" : "_float");
        return name;
    }
};

// Rounding scale of a few steps of the updates, relative.
template <typename T>
double rounding() {
    return std::is_same_v<T, float> ? 1e-5 : 1e-13;
}

// --------------------------------------------------------------------------
// Models: extents, CPML bounds and profiles, coefficients.
// --------------------------------------------------------------------------

struct Shape {
    i64 n_shots = 2, ny = 16, nx = 15;
    i64 pml_y0 = 5, pml_x0 = 6, pml_y1 = 11, pml_x1 = 12;
    bool ca_batched = false, cb_batched = false, cq_batched = false;
};

template <typename T>
std::vector<T> uniform(std::mt19937_64& rng, i64 n, double lo, double hi) {
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<T> v(static_cast<std::size_t>(std::max<i64>(n, 0)));
    for (T& x : v) x = static_cast<T>(d(rng));
    return v;
}

template <typename T>
struct Model {
    int accuracy = 2;
    Shape shape;
    T rdy = T(0.9), rdx = T(1.1);
    double dt = 1e-11;
    std::vector<T> ca, cb, cq;
    std::vector<T> ay, by, ay_h, by_h, ax, bx, ax_h, bx_h, ky, ky_h, kx, kx_h;

    i64 n_shots() const { return shape.n_shots; }
    i64 ny() const { return shape.ny; }
    i64 nx() const { return shape.nx; }
    i64 cells() const { return shape.ny * shape.nx; }
    i64 count() const { return shape.n_shots * cells(); }
};

// Random coefficients (a stable explicit scheme at these spacings) and random
// profiles everywhere, interior included: a kernel that applied the CPML where
// it must not would show.
template <typename T>
Model<T> random_model(int accuracy, const Shape& sh, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Model<T> m;
    m.accuracy = accuracy;
    m.shape = sh;
    const i64 cells = sh.ny * sh.nx, shots = std::max<i64>(sh.n_shots, 1);
    m.ca = uniform<T>(rng, (sh.ca_batched ? shots : 1) * cells, 0.8, 1.0);
    m.cb = uniform<T>(rng, (sh.cb_batched ? shots : 1) * cells, 0.05, 0.3);
    m.cq = uniform<T>(rng, (sh.cq_batched ? shots : 1) * cells, 0.05, 0.3);
    for (auto [v, n] : {std::pair{&m.ay, sh.ny}, {&m.ay_h, sh.ny}, {&m.ax, sh.nx}, {&m.ax_h, sh.nx}}) {
        *v = uniform<T>(rng, n, -0.3, 0.3);
    }
    for (auto [v, n] : {std::pair{&m.by, sh.ny}, {&m.by_h, sh.ny}, {&m.bx, sh.nx}, {&m.bx_h, sh.nx}}) {
        *v = uniform<T>(rng, n, 0.2, 0.9);
    }
    for (auto [v, n] : {std::pair{&m.ky, sh.ny}, {&m.ky_h, sh.ny}, {&m.kx, sh.nx}, {&m.kx_h, sh.nx}}) {
        *v = uniform<T>(rng, n, 1.0, 2.5);
    }
    return m;
}

// --------------------------------------------------------------------------
// Fields and the cells the forward updates change.
// --------------------------------------------------------------------------

// A field set and its CPML memories, [n_shots][ny][nx] each, in the order of
// the kernels' memory parameters.
template <typename T>
struct Fields {
    std::vector<T> ey, hx, hz, psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x;

    static constexpr int kArrays = 7;
    std::vector<T>& operator[](int i) {
        std::vector<T>* all[kArrays] = {&ey, &hx, &hz, &psi_hz_x, &psi_hx_y, &psi_ey_y, &psi_ey_x};
        return *all[i];
    }
    const std::vector<T>& operator[](int i) const { return const_cast<Fields&>(*this)[i]; }
    static const char* name(int i) {
        static const char* names[kArrays] = {"ey", "hx", "hz", "psi_hz_x", "psi_hx_y", "psi_ey_y", "psi_ey_x"};
        return names[i];
    }
};

template <typename T>
Fields<T> zero_fields(i64 count) {
    Fields<T> f;
    for (int i = 0; i < Fields<T>::kArrays; ++i) f[i].assign(static_cast<std::size_t>(count), T(0));
    return f;
}

inline bool integer_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= p1; }
inline bool half_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= std::max(p1 - 1, p0); }

// Per cell of one shot, which element of each array of a field set the
// forward step changes (the fields in their update ranges, the memories in
// those ranges' strips). Every other element is a constant of the forward.
struct Active {
    std::vector<char> cell[7];
    i64 n_cells = 0;

    Active(int accuracy, const Shape& s) : n_cells(s.ny * s.nx) {
        const i64 h = accuracy / 2;
        for (auto& v : cell) v.assign(static_cast<std::size_t>(n_cells), 0);
        for (i64 r = 0; r < s.ny; ++r) {
            for (i64 c = 0; c < s.nx; ++c) {
                const std::size_t i = static_cast<std::size_t>(r * s.nx + c);
                const bool e = r >= h && r <= s.ny - h && c >= h && c <= s.nx - h;
                const bool hx = r >= h && r <= s.ny - h - 1 && c >= h && c <= s.nx - h;
                const bool hz = r >= h && r <= s.ny - h && c >= h && c <= s.nx - h - 1;
                cell[0][i] = e;
                cell[1][i] = hx;
                cell[2][i] = hz;
                cell[3][i] = hz && half_strip(c, s.pml_x0, s.pml_x1);     // psi_hz_x
                cell[4][i] = hx && half_strip(r, s.pml_y0, s.pml_y1);     // psi_hx_y
                cell[5][i] = e && integer_strip(r, s.pml_y0, s.pml_y1);   // psi_ey_y
                cell[6][i] = e && integer_strip(c, s.pml_x0, s.pml_x1);   // psi_ey_x
            }
        }
    }
    // Element i of an [n_shots][ny][nx] array.
    bool operator()(int array, i64 i) const { return cell[array][static_cast<std::size_t>(i % n_cells)] != 0; }
};

// The b profile value that decays memory `array` (3 ... 6) at element i.
template <typename T>
T memory_decay(const Model<T>& m, int array, i64 i) {
    const i64 r = (i % m.cells()) / m.nx(), c = i % m.nx();
    switch (array) {
    case 3: return m.bx_h[c];
    case 4: return m.by_h[r];
    case 5: return m.by[r];
    default: return m.bx[c];
    }
}

// A field set random in [-amplitude, amplitude] on the elements the forward
// updates change and zero on the others: a state a forward run could be in
// when a later one starts from it.
template <typename T>
Fields<T> random_state(int accuracy, const Shape& shape, std::mt19937_64& rng, double amplitude) {
    const Active active(accuracy, shape);
    const i64 count = std::max<i64>(shape.n_shots, 0) * shape.ny * shape.nx;
    Fields<T> f = zero_fields<T>(count);
    for (int a = 0; a < Fields<T>::kArrays; ++a) {
        const std::vector<T> r = uniform<T>(rng, count, -amplitude, amplitude);
        for (i64 i = 0; i < count; ++i) {
            if (active(a, i)) f[a][static_cast<std::size_t>(i)] = r[static_cast<std::size_t>(i)];
        }
    }
    return f;
}

// --------------------------------------------------------------------------
// Direct kernel calls.
// --------------------------------------------------------------------------

template <typename E>
E* data_or_null(std::vector<E>& v) {
    return v.empty() ? nullptr : v.data();
}
template <typename E>
const E* data_or_null(const std::vector<E>& v) {
    return v.empty() ? nullptr : v.data();
}

// Sources and receivers of a direct call; empty vectors mean none.
template <typename T>
struct Transducers {
    i64 n_sources = 0, n_receivers = 0;
    std::vector<i64> source_locations, receiver_locations;
};

// The forward kernel over steps step_start ... step_start + nt - 1, without
// dispersion.
template <class V>
void call_forward(const Model<typename V::Real>& m, Fields<typename V::Real>& f, i64 step_start, i64 nt,
                  const Transducers<typename V::Real>& tr = {}, const typename V::Real* prepared_source = nullptr,
                  typename V::Real* recordings = nullptr, i64 step_ratio = 1,
                  const murv_forward_storage* storage = nullptr) {
    const Shape& s = m.shape;
    V::forward(m.ca.data(), m.cb.data(), m.cq.data(), prepared_source, f.ey.data(), f.hx.data(), f.hz.data(),
               f.psi_hz_x.data(), m.rdy, m.rdx, f.psi_hx_y.data(), f.psi_ey_y.data(), f.psi_ey_x.data(), nullptr,
               nullptr, nullptr, nullptr, nullptr, recordings, 0, m.ay.data(), m.by.data(), m.ay_h.data(),
               m.by_h.data(), m.ax.data(), m.bx.data(), m.ax_h.data(), m.bx_h.data(), m.ky.data(), m.ky_h.data(),
               m.kx.data(), m.kx_h.data(), data_or_null(tr.source_locations), data_or_null(tr.receiver_locations), nt,
               s.n_shots, s.ny, s.nx, tr.n_sources, tr.n_receivers, step_ratio, false, s.ca_batched, s.cb_batched,
               s.cq_batched, step_start, s.pml_y0, s.pml_x0, s.pml_y1, s.pml_x1, 0, 0, 0, storage);
}

// What a direct backward call reads and writes besides the model and the
// adjoint fields; null pointers and cleared flags by default.
template <typename T>
struct BackwardArgs {
    const T* grad_receiver_amplitudes = nullptr;
    T* grad_prepared_source = nullptr;
    const void* epsilon_snapshots = nullptr;
    const void* sigma_snapshots = nullptr;
    T* grad_epsilon = nullptr;
    T* grad_sigma = nullptr;
    T* grad_epsilon_per_shot = nullptr;
    T* grad_sigma_per_shot = nullptr;
    i64 step_ratio = 1;
    i64 storage_format = MURV_STORAGE_FORMAT_FULL;
    bool epsilon_requires_grad = false, sigma_requires_grad = false, grad_in_material_units = false;
};

// The backward kernel over steps step_end - 1 down to step_end - nt.
// `work` must hold 2 * n_shots * n_cells elements.
template <class V>
void call_backward(const Model<typename V::Real>& m, Fields<typename V::Real>& l, typename V::Real* work, i64 step_end,
                   i64 nt, const Transducers<typename V::Real>& tr = {},
                   const BackwardArgs<typename V::Real>& a = {}) {
    using T = typename V::Real;
    const Shape& s = m.shape;
    V::backward(m.ca.data(), m.cb.data(), m.cq.data(), a.grad_receiver_amplitudes, l.ey.data(), l.hx.data(),
                l.hz.data(), l.psi_hz_x.data(), m.rdy, m.rdx, static_cast<T>(m.dt), l.psi_hx_y.data(),
                l.psi_ey_y.data(), l.psi_ey_x.data(), work, a.epsilon_snapshots, -3, 77, a.sigma_snapshots, 55, -9,
                a.grad_prepared_source, a.grad_epsilon, a.grad_sigma, a.grad_epsilon_per_shot, a.grad_sigma_per_shot,
                m.ay.data(), m.by.data(), m.ay_h.data(), m.by_h.data(), m.ax.data(), m.bx.data(), m.ax_h.data(),
                m.bx_h.data(), m.ky.data(), m.ky_h.data(), m.kx.data(), m.kx_h.data(),
                data_or_null(tr.source_locations), data_or_null(tr.receiver_locations), nt, s.n_shots, s.ny, s.nx,
                tr.n_sources, tr.n_receivers, a.step_ratio, -12345, a.storage_format, -6789, a.epsilon_requires_grad,
                a.sigma_requires_grad, a.grad_in_material_units, s.ca_batched, s.cb_batched, s.cq_batched, step_end,
                s.pml_y0, s.pml_x0, s.pml_y1, s.pml_x1);
}

// --------------------------------------------------------------------------
// Comparisons.
// --------------------------------------------------------------------------

using tm2d_test::expect_same_bits;

// Elementwise agreement to `rel` times the largest magnitude of `want`.
template <typename T>
void expect_close(const std::vector<T>& got, const std::vector<T>& want, double rel, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0;
    for (T w : want) scale = std::max(scale, std::abs(static_cast<double>(w)));
    int reported = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double g = got[i], w = want[i];
        if (!(std::abs(g - w) <= rel * scale) && reported++ < 5) {
            ADD_FAILURE() << what << "[" << i << "]: got " << g << ", want " << w << " (scale " << scale << ")";
        }
    }
}

template <typename T>
double max_abs(const std::vector<T>& v) {
    double m = 0;
    for (T x : v) m = std::max(m, std::abs(static_cast<double>(x)));
    return m;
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

// Source and receiver locations of every shot: active cells in the interior,
// in a strip corner and outside the E region, a receiver on a source cell,
// two sources on one cell, two receivers on one cell, and inactive ones
// (negative, at the cell count, far beyond it).
//
// Active sources lie in the E region or in row 0, which no update reads.
// Cells outside the E region that the H update does read (within h - 1 of
// its edge, for accuracy 4 and up) carry no source: the reverse steps form
// no cotangent there, since the updates never change them, so a source
// injected there would have a source gradient that misses its effect on H.
inline std::vector<i64> op1_source_locations(int accuracy, i64 n_shots, i64 ny, i64 nx) {
    const i64 h = accuracy / 2, cells = ny * nx;
    // Inside the E region, or anywhere when it is empty (then nothing is read).
    const auto clamp = [](i64 v, i64 lo, i64 hi, i64 n) {
        return hi >= lo ? std::clamp(v, lo, hi) : std::clamp<i64>(v, 0, n - 1);
    };
    const auto at = [&](i64 r, i64 c) { return clamp(r, h, ny - h, ny) * nx + clamp(c, h, nx - h, nx); };
    std::vector<i64> loc;
    for (i64 s = 0; s < n_shots; ++s) {
        const i64 interior = at(ny / 2 - 1 + s % 2, nx / 2 + s % 3 - 1);
        const i64 row_0 = std::min(s, nx - 1);
        loc.insert(loc.end(), {interior, -1 - s, at(h, nx - h - 1 + s % 2), interior, cells + s,
                               std::numeric_limits<i64>::max(), row_0});
    }
    return loc;
}
inline constexpr i64 kSourcesPerShot = 7;

inline std::vector<i64> op1_receiver_locations(int accuracy, i64 n_shots, i64 ny, i64 nx) {
    const std::vector<i64> src = op1_source_locations(accuracy, n_shots, ny, nx);
    const i64 cells = ny * nx;
    const auto at = [&](i64 r, i64 c) { return std::clamp<i64>(r, 0, ny - 1) * nx + std::clamp<i64>(c, 0, nx - 1); };
    std::vector<i64> loc;
    for (i64 s = 0; s < n_shots; ++s) {
        loc.insert(loc.end(), {src[static_cast<std::size_t>(s * kSourcesPerShot)], std::numeric_limits<i64>::min(),
                               at(ny - 2, 2 + s), cells, at(ny / 2 + 2, nx - 4), at(ny / 2 + 2, nx - 4),
                               cells - 1, at(2, 2), cells + 1000});
    }
    return loc;
}
inline constexpr i64 kReceiversPerShot = 9;

inline bool active_location(i64 loc, i64 cells) { return loc >= 0 && loc < cells; }

inline constexpr double kSentinel = 4321.125;

// One operation-1 problem and every array of both halves.
template <typename T>
struct Op1 {
    Model<T> model;
    std::uint32_t flags = 0;  // gradient and unit bits; batching bits come from the shape
    i64 step_ratio = 1;
    std::int32_t storage_format = MURV_STORAGE_FORMAT_FULL;
    i64 nt = 0;  // steps of the forward run, from step 0 and the state `initial`
    i64 n_sources = kSourcesPerShot, n_receivers = kReceiversPerShot;
    std::vector<i64> source_locations, receiver_locations;
    std::vector<T> prepared_source;  // [nt][n_shots][n_sources]

    // Forward half. Its state starts non-zero, so that every stored step,
    // step 0 included, holds non-zero snapshots: a reverse call that left
    // out a stored step would show in the gradients.
    Fields<T> initial;
    Fields<T> fields;
    std::vector<T> recordings;  // [nt][n_shots][n_receivers]
    std::vector<T> epsilon_snapshots, sigma_snapshots;
    std::vector<std::uint16_t> epsilon_snapshots_bf16, sigma_snapshots_bf16;

    // Reverse half.
    std::vector<T> grad_recordings;  // cotangent of the recordings
    Fields<T> lambda;
    std::vector<T> grad_prepared_source, grad_epsilon, grad_sigma;
    std::vector<T> workspace[3];

    // Applied to the storage record of every forward and reverse call.
    std::function<void(murv_native_storage&)> edit_storage;

    i64 snapshots() const { return nt / step_ratio + 1; }
    std::uint32_t all_flags() const {
        const Shape& s = model.shape;
        return flags | (s.ca_batched ? MURV_FLAG_CA_BATCHED : 0u) | (s.cb_batched ? MURV_FLAG_CB_BATCHED : 0u) |
               (s.cq_batched ? MURV_FLAG_CQ_BATCHED : 0u);
    }
    bool bf16() const { return storage_format == MURV_STORAGE_FORMAT_BF16; }

    murv_native_plan_config config(i64 steps, i64 step_offset) const {
        murv_native_plan_config c;
        std::memset(&c, 0, sizeof c);
        c.abi_version = MURV_NATIVE_ABI_VERSION;
        c.struct_size = static_cast<std::int32_t>(sizeof c);
        c.ndim = 2;
        c.operation = MURV_NATIVE_OP_VJP;
        c.backend = MURV_BACKEND_CPU;
        c.dtype = std::is_same_v<T, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32;
        c.accuracy = static_cast<std::uint32_t>(model.accuracy);
        c.flags = all_flags();
        c.nt = steps;
        c.n_shots = model.n_shots();
        c.ny = model.ny();
        c.nx = model.nx();
        c.n_sources_per_shot = n_sources;
        c.n_receivers_per_shot = n_receivers;
        c.step_ratio = step_ratio;
        c.step_offset = step_offset;
        const Shape& s = model.shape;
        c.pml_bounds[0] = s.pml_y0, c.pml_bounds[1] = s.pml_x0, c.pml_bounds[2] = s.pml_y1, c.pml_bounds[3] = s.pml_x1;
        c.inv_spacing[0] = static_cast<double>(model.rdy);
        c.inv_spacing[1] = static_cast<double>(model.rdx);
        c.dt = model.dt;
        return c;
    }

    murv_native_buffer_set buffer_set() {
        murv_native_buffer_set b;
        std::memset(&b, 0, sizeof b);
        b.abi_version = MURV_NATIVE_ABI_VERSION;
        b.struct_size = static_cast<std::int32_t>(sizeof b);
        void** s = b.buffers;
        Model<T>& m = model;
        s[0] = m.ca.data(), s[1] = m.cb.data(), s[2] = m.cq.data();
        s[3] = data_or_null(prepared_source);
        s[4] = data_or_null(grad_recordings);
        for (int i = 0; i < Fields<T>::kArrays; ++i) s[5 + i] = data_or_null(fields[i]);
        s[17] = data_or_null(recordings);
        T* profiles[12] = {m.ay.data(), m.by.data(), m.ay_h.data(), m.by_h.data(), m.ax.data(), m.bx.data(),
                           m.ax_h.data(), m.bx_h.data(), m.ky.data(), m.ky_h.data(), m.kx.data(), m.kx_h.data()};
        for (int i = 0; i < 12; ++i) s[18 + i] = profiles[i];
        s[30] = data_or_null(source_locations);
        s[31] = data_or_null(receiver_locations);
        for (int i = 0; i < Fields<T>::kArrays; ++i) s[32 + i] = data_or_null(lambda[i]);
        s[39] = data_or_null(grad_prepared_source);
        s[40] = data_or_null(grad_epsilon);
        s[41] = data_or_null(grad_sigma);
        return b;
    }

    murv_native_storage storage(std::uint32_t buffer_count = 2) {
        murv_native_storage st;
        std::memset(&st, 0, sizeof st);
        st.abi_version = MURV_NATIVE_ABI_VERSION;
        st.struct_size = static_cast<std::int32_t>(sizeof st);
        st.storage_format = storage_format;
        st.buffer_count = buffer_count;
        st.snapshot_bytes = model.cells() * static_cast<i64>(bf16() ? 2 : sizeof(T));
        st.buffers[0] = bf16() ? static_cast<void*>(epsilon_snapshots_bf16.data()) : epsilon_snapshots.data();
        st.buffers[1] = bf16() ? static_cast<void*>(sigma_snapshots_bf16.data()) : sigma_snapshots.data();
        return st;
    }

    // A workspace record over `workspace`, each buffer grown to what the plan
    // requires (contents kept).
    murv_native_workspace workspace_for(murv_native_plan plan) {
        struct murv_native_workspace_requirements req;
        std::memset(&req, 0, sizeof req);
        req.abi_version = MURV_NATIVE_ABI_VERSION;
        req.struct_size = static_cast<std::int32_t>(sizeof req);
        EXPECT_EQ(murv_native_workspace_requirements(plan, &req), MURV_NATIVE_OK);
        murv_native_workspace w;
        std::memset(&w, 0, sizeof w);
        w.abi_version = MURV_NATIVE_ABI_VERSION;
        w.struct_size = static_cast<std::int32_t>(sizeof w);
        w.buffer_count = req.buffer_count;
        EXPECT_LE(req.buffer_count, 3u);
        for (std::uint32_t i = 0; i < req.buffer_count && i < 3; ++i) {
            const std::size_t n = req.buffer_bytes[i] / sizeof(T);
            if (n == 0) continue;
            if (workspace[i].size() < n) workspace[i].resize(n, T(0));
            w.buffers[i] = workspace[i].data();
            w.buffer_bytes[i] = workspace[i].size() * sizeof(T);
        }
        return w;
    }

    // The forward half over steps 0 ... nt - 1.
    murv_native_status forward() {
        Plan plan(config(nt, 0));
        EXPECT_EQ(plan.status, MURV_NATIVE_OK);
        murv_native_buffer_set b = buffer_set();
        murv_native_storage st = storage();
        if (edit_storage) edit_storage(st);
        return murv_native_execute_forward(plan.handle, &b, &st, nullptr);
    }

    // One reverse call over steps step_offset - 1 down to step_offset - steps.
    murv_native_status reverse(i64 step_offset, i64 steps) {
        Plan plan(config(steps, step_offset));
        EXPECT_EQ(plan.status, MURV_NATIVE_OK);
        murv_native_buffer_set b = buffer_set();
        murv_native_storage st = storage();
        if (edit_storage) edit_storage(st);
        murv_native_workspace w = workspace_for(plan.handle);
        return murv_native_execute_vjp(plan.handle, &b, &st, &w);
    }

    // The whole reverse half in one call.
    murv_native_status reverse() { return reverse(nt, nt); }

    // Clears the adjoint state and the gradient outputs for a new reverse run.
    void reset_reverse() {
        lambda = zero_fields<T>(model.count());
        grad_prepared_source.assign(grad_prepared_source.size(), static_cast<T>(kSentinel));
        grad_epsilon.assign(grad_epsilon.size(), T(0));
        grad_sigma.assign(grad_sigma.size(), T(0));
    }

    // Restores the initial forward state for a new forward run.
    void reset_forward() {
        fields = initial;
        recordings.assign(recordings.size(), static_cast<T>(kSentinel));
    }
};

// A problem of `steps` forward steps on a random model with random prepared
// source and recording cotangent, random initial fields (random_state), zero
// adjoint fields, sentinel-filled recordings and source gradient, zero
// gradient outputs.
template <typename T>
Op1<T> random_op1(int accuracy, const Shape& shape, i64 steps, std::uint64_t seed) {
    Op1<T> p;
    p.model = random_model<T>(accuracy, shape, seed);
    p.nt = steps;
    const i64 shots = shape.n_shots, count = p.model.count();
    p.source_locations = op1_source_locations(accuracy, shots, shape.ny, shape.nx);
    p.receiver_locations = op1_receiver_locations(accuracy, shots, shape.ny, shape.nx);
    std::mt19937_64 rng(seed ^ 0x5EED);
    p.prepared_source = uniform<T>(rng, steps * shots * p.n_sources, -1.0, 1.0);
    p.grad_recordings = uniform<T>(rng, steps * shots * p.n_receivers, -1.0, 1.0);
    p.initial = random_state<T>(accuracy, shape, rng, 0.5);
    p.fields = p.initial;
    p.recordings.assign(static_cast<std::size_t>(steps * shots * p.n_receivers), static_cast<T>(kSentinel));
    const auto stream = static_cast<std::size_t>(p.snapshots() * count);
    p.epsilon_snapshots.assign(stream, T(0));
    p.sigma_snapshots.assign(stream, T(0));
    p.epsilon_snapshots_bf16.assign(stream, 0);
    p.sigma_snapshots_bf16.assign(stream, 0);
    p.lambda = zero_fields<T>(count);
    p.grad_prepared_source.assign(static_cast<std::size_t>(steps * shots * p.n_sources), static_cast<T>(kSentinel));
    p.grad_epsilon.assign(static_cast<std::size_t>((shape.ca_batched ? count : p.model.cells())), T(0));
    p.grad_sigma.assign(static_cast<std::size_t>((shape.cb_batched ? count : p.model.cells())), T(0));
    return p;
}

// Resizes the snapshot buffers after a change of step_ratio or nt.
template <typename T>
void size_streams(Op1<T>& p) {
    const auto stream = static_cast<std::size_t>(p.snapshots() * p.model.count());
    p.epsilon_snapshots.assign(stream, T(0));
    p.sigma_snapshots.assign(stream, T(0));
    p.epsilon_snapshots_bf16.assign(stream, 0);
    p.sigma_snapshots_bf16.assign(stream, 0);
}

}  // namespace tm2d_adjoint
