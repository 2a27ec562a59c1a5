// The time loop of the EM3D backward kernels, called directly: what a
// reverse step does and in which order (receiver cotangents in, source
// gradient out, correlation on stored steps, then the transposed steps),
// which component each code selects, inactive and shared locations, which
// steps are stored with which snapshot and weight, storage that switches the
// correlations off, what a call clears, the per-shot accumulators and their
// sum over even and odd shots, and a run cut into calls.
//
// The reference is the loop written out here from the interface's
// description, one step at a time; it moves the adjoint state on by a
// one-step kernel call that does nothing but the transposed steps, so every
// comparison with it is bit for bit. Every array starts non-zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <malloc.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "em3d_fixtures.hpp"
#include "zivoved_A.h"

namespace {

using em3d_ref::i64;
using em3d_ref::kX;
using em3d_ref::kY;
using em3d_ref::kZ;
using em3d_test::AllVariants;
using em3d_test::data_or_null;
using em3d_test::expect_close;
using em3d_test::expect_same_bits;
using em3d_test::tolerance;
using em3d_test::Variant;
using em3d_test::VariantNames;

// --------------------------------------------------------------------------
// The kernel of each variant, and one call of it from a record.
// --------------------------------------------------------------------------

template <class V>
struct Kernel;

#define EM3D_BACKWARD_TEST_VARIANT(acc, type)                                        \
    template <>                                                                      \
    struct Kernel<Variant<acc, type>> {                                              \
        static constexpr auto backward = &maxwell_3d_##acc##_##type##_backward_cpu; \
    };
EM3D_BACKWARD_TEST_VARIANT(2, float)
EM3D_BACKWARD_TEST_VARIANT(4, float)
EM3D_BACKWARD_TEST_VARIANT(6, float)
EM3D_BACKWARD_TEST_VARIANT(8, float)
EM3D_BACKWARD_TEST_VARIANT(2, double)
EM3D_BACKWARD_TEST_VARIANT(4, double)
EM3D_BACKWARD_TEST_VARIANT(6, double)
EM3D_BACKWARD_TEST_VARIANT(8, double)
#undef EM3D_BACKWARD_TEST_VARIANT

// One field per kernel parameter, named and ordered as the header lists them.
#define EM3D_BACKWARD_FIELD(type, name) type name{};
template <typename T>
struct BackwardArgs {
    MURV_KERNEL_LIST_3d_backward(EM3D_BACKWARD_FIELD, EM3D_BACKWARD_FIELD, T)
};
#undef EM3D_BACKWARD_FIELD

#define EM3D_BACKWARD_ARG_FIRST(type, name) a.name
#define EM3D_BACKWARD_ARG_NEXT(type, name) , a.name
template <class V>
void call_backward(const BackwardArgs<typename V::Real>& a) {
    // The list's types are dropped: only the names make the argument list.
    Kernel<V>::backward(MURV_KERNEL_LIST_3d_backward(EM3D_BACKWARD_ARG_FIRST, EM3D_BACKWARD_ARG_NEXT, unused));
}
#undef EM3D_BACKWARD_ARG_FIRST
#undef EM3D_BACKWARD_ARG_NEXT

// --------------------------------------------------------------------------
// A case: every array a call reads or writes, and its parameters.
// --------------------------------------------------------------------------

// What a case looks like.
struct Layout {
    i64 n_shots = 3;
    bool ca_batched = false, cb_batched = false, cq_batched = false;
    bool accumulators = false;  // per-shot accumulators given
    i64 rows = 22;              // rows of the cotangent and source-gradient series
    i64 stream_rows = 8;        // snapshots in each stream
    i64 source_component = MURV_COMPONENT_Y, receiver_component = MURV_COMPONENT_Y;
};

// Sources per shot: an interior cell P, an inactive negative one, one at the
// cell count, another interior cell Q, and the corner cell 0 (outside the
// box). Receivers: P, an inactive negative one, one past the cell count, P
// again (sharing its cell), Q, and both extreme locations.
constexpr i64 kSources = 5, kReceivers = 7;

inline i64 cell_p(const i64 (&n)[3], i64 s) { return em3d_test::interior_cell(n, s); }
inline i64 cell_q(const i64 (&n)[3], i64 s) { return em3d_test::interior_cell(n, s + 1) + n[kX] * n[kY]; }

template <typename T>
struct Case {
    em3d_test::Problem<T> problem;  // grid, coefficients, profiles
    em3d_ref::Fields<T> lambda;     // the adjoint set
    std::vector<T> work;
    std::vector<T> cotangent;    // [rows][n_shots][n_receivers]
    std::vector<T> source_grad;  // [rows][n_shots][n_sources]
    // The streams epsilon x, y, z, sigma x, y, z, [k][n_shots][n_cells]: read
    // only (the kernel takes them as const), so copies of a case share them.
    std::shared_ptr<const std::array<std::vector<T>, 6>> streams;
    std::vector<T> grad_epsilon, grad_sigma, reserved0, reserved1, acc_epsilon, acc_sigma;
    std::vector<i64> source_locations, receiver_locations;
    i64 n_sources = kSources, n_receivers = kReceivers;
    i64 source_component = 1, receiver_component = 1;
    // Call parameters.
    i64 nt = 6, step_end = 8, step_ratio = 2;
    i64 storage_mode = MURV_STORAGE_MODE_DEVICE, storage_format = MURV_STORAGE_FORMAT_FULL, snapshot_bytes = 0;
    bool zero_gradients = false, epsilon_requires_grad = true, sigma_requires_grad = true;

    const std::vector<T>& stream(int j) const { return (*streams)[static_cast<std::size_t>(j)]; }
    const em3d_ref::Model<T>& model() const { return problem.model; }
    const em3d_ref::Grid& grid() const { return problem.model.grid; }
    i64 shots() const { return grid().n_shots; }
    i64 cells() const { return grid().cells(); }

    // The record of a call on this case's arrays; empty arrays are null.
    BackwardArgs<T> args() {
        em3d_ref::Model<T>& m = problem.model;
        const em3d_ref::Grid& g = m.grid;
        em3d_ref::Profiles<T>& p = m.profiles;
        em3d_ref::Fields<T>& l = lambda;
        BackwardArgs<T> a;
        a.ca = m.ca.data(), a.cb = m.cb.data(), a.cq = m.cq.data();
        a.grad_receiver_amplitudes = data_or_null(cotangent);
        a.lambda_ex = l.ex.data(), a.lambda_ey = l.ey.data(), a.lambda_ez = l.ez.data();
        a.lambda_hx = l.hx.data(), a.lambda_hy = l.hy.data(), a.lambda_hz = l.hz.data();
        a.rdz = m.rd[kZ], a.rdy = m.rd[kY], a.rdx = m.rd[kX];
        a.lambda_psi_hx_z = l.psi_hx_z.data(), a.lambda_psi_hx_y = l.psi_hx_y.data();
        a.lambda_psi_hy_x = l.psi_hy_x.data(), a.lambda_psi_hy_z = l.psi_hy_z.data();
        a.lambda_psi_hz_y = l.psi_hz_y.data(), a.lambda_psi_hz_x = l.psi_hz_x.data();
        a.lambda_psi_ex_y = l.psi_ex_y.data(), a.lambda_psi_ex_z = l.psi_ex_z.data();
        a.lambda_psi_ey_z = l.psi_ey_z.data(), a.lambda_psi_ey_x = l.psi_ey_x.data();
        a.lambda_psi_ez_x = l.psi_ez_x.data(), a.lambda_psi_ez_y = l.psi_ez_y.data();
        a.adjoint_work = data_or_null(work);
        // The reserved words next to each stream carry values that would show
        // if they were read.
        a.epsilon_snapshots_x = data_or_null(stream(0));
        a.epsilon_snapshots_x_reserved0 = -7, a.epsilon_snapshots_x_reserved1 = 0x5A5A;
        a.epsilon_snapshots_y = data_or_null(stream(1));
        a.epsilon_snapshots_y_reserved0 = 3, a.epsilon_snapshots_y_reserved1 = -1;
        a.epsilon_snapshots_z = data_or_null(stream(2));
        a.epsilon_snapshots_z_reserved0 = 99, a.epsilon_snapshots_z_reserved1 = 1 << 20;
        a.sigma_snapshots_x = data_or_null(stream(3));
        a.sigma_snapshots_x_reserved0 = -12, a.sigma_snapshots_x_reserved1 = 17;
        a.sigma_snapshots_y = data_or_null(stream(4));
        a.sigma_snapshots_y_reserved0 = 5, a.sigma_snapshots_y_reserved1 = -300;
        a.sigma_snapshots_z = data_or_null(stream(5));
        a.sigma_snapshots_z_reserved0 = 1234, a.sigma_snapshots_z_reserved1 = -2;
        a.grad_prepared_source = data_or_null(source_grad);
        a.grad_epsilon = data_or_null(grad_epsilon), a.grad_sigma = data_or_null(grad_sigma);
        a.reserved_grad_0 = data_or_null(reserved0), a.reserved_grad_1 = data_or_null(reserved1);
        a.grad_epsilon_per_shot = data_or_null(acc_epsilon), a.grad_sigma_per_shot = data_or_null(acc_sigma);
        a.zero_gradients = zero_gradients;
        a.az = p.a[kZ].data(), a.bz = p.b[kZ].data(), a.az_h = p.a_h[kZ].data(), a.bz_h = p.b_h[kZ].data();
        a.ay = p.a[kY].data(), a.by = p.b[kY].data(), a.ay_h = p.a_h[kY].data(), a.by_h = p.b_h[kY].data();
        a.ax = p.a[kX].data(), a.bx = p.b[kX].data(), a.ax_h = p.a_h[kX].data(), a.bx_h = p.b_h[kX].data();
        a.kz = p.k[kZ].data(), a.kz_h = p.k_h[kZ].data(), a.ky = p.k[kY].data(), a.ky_h = p.k_h[kY].data();
        a.kx = p.k[kX].data(), a.kx_h = p.k_h[kX].data();
        a.source_locations = data_or_null(source_locations);
        a.receiver_locations = data_or_null(receiver_locations);
        a.nt = nt, a.n_shots = g.n_shots, a.nz = g.n[kZ], a.ny = g.n[kY], a.nx = g.n[kX];
        a.n_sources_per_shot = n_sources, a.n_receivers_per_shot = n_receivers;
        a.step_ratio = step_ratio, a.storage_mode = storage_mode, a.storage_format = storage_format;
        a.snapshot_bytes = snapshot_bytes;
        a.epsilon_requires_grad = epsilon_requires_grad, a.sigma_requires_grad = sigma_requires_grad;
        a.ca_batched = m.ca_batched, a.cb_batched = m.cb_batched, a.cq_batched = m.cq_batched;
        a.step_end = step_end;
        a.pml_z0 = g.pml0[kZ], a.pml_y0 = g.pml0[kY], a.pml_x0 = g.pml0[kX];
        a.pml_z1 = g.pml1[kZ], a.pml_y1 = g.pml1[kY], a.pml_x1 = g.pml1[kX];
        a.source_component = source_component, a.receiver_component = receiver_component;
        return a;
    }
};

// Uniform values in [lo, hi) from a splitmix64 sequence: cases hold
// hundreds of thousands of values, and this keeps making them cheap.
struct Random {
    std::uint64_t state;

    double next(double lo, double hi) {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return lo + (hi - lo) * static_cast<double>(z >> 11) * 0x1.0p-53;
    }
};

template <typename T>
std::vector<T> values(Random& rng, i64 n, double lo, double hi) {
    std::vector<T> v(static_cast<std::size_t>(std::max<i64>(n, 0)));
    for (T& x : v) x = static_cast<T>(rng.next(lo, hi));
    return v;
}

// A random case of variant V: the model of the EM3D fixtures, a random
// adjoint state, cotangents, streams, gradients and accumulators, source
// gradient rows full of values the kernel never writes, reserved gradients
// one block longer than the kernel may clear.
template <class V>
Case<typename V::Real> make_case(const Layout& l, std::uint64_t seed) {
    using T = typename V::Real;
    em3d_test::Shape sh = em3d_test::base_shape<V::accuracy>();
    sh.n_shots = l.n_shots;
    sh.ca_batched = l.ca_batched, sh.cb_batched = l.cb_batched, sh.cq_batched = l.cq_batched;
    sh.transducers = false;
    sh.time_rows = 0;
    Case<T> c;
    c.problem = em3d_test::random_problem<T>(sh, seed);
    const i64 S = l.n_shots, n = c.cells();
    Random rng{seed * 31 + 7};
    for (std::vector<T>* v : c.lambda.all()) *v = values<T>(rng, S * n, -1.0, 1.0);
    c.work = values<T>(rng, 6 * S * n, -1.0, 1.0);
    c.cotangent = values<T>(rng, l.rows * S * kReceivers, -1.0, 1.0);
    c.source_grad = values<T>(rng, l.rows * S * kSources, 2.0, 3.0);
    std::array<std::vector<T>, 6> streams;
    for (std::vector<T>& s : streams) s = values<T>(rng, l.stream_rows * S * n, -1.0, 1.0);
    c.streams = std::make_shared<const std::array<std::vector<T>, 6>>(std::move(streams));
    c.grad_epsilon = values<T>(rng, (l.ca_batched ? S : 1) * n, -1.0, 1.0);
    c.grad_sigma = values<T>(rng, (l.cb_batched ? S : 1) * n, -1.0, 1.0);
    c.reserved0 = values<T>(rng, (S + 1) * n, -1.0, 1.0);
    c.reserved1 = values<T>(rng, (S + 1) * n, -1.0, 1.0);
    if (l.accumulators) {
        c.acc_epsilon = values<T>(rng, S * n, -1.0, 1.0);
        c.acc_sigma = values<T>(rng, S * n, -1.0, 1.0);
    }
    const em3d_ref::Grid& g = c.grid();
    for (i64 s = 0; s < S; ++s) {
        const i64 p = cell_p(g.n, s), q = cell_q(g.n, s);
        c.source_locations.insert(c.source_locations.end(), {p, -1 - s, n, q, 0});
        c.receiver_locations.insert(c.receiver_locations.end(), {p, -5, n + s, p, q, std::numeric_limits<i64>::max(),
                                                                 std::numeric_limits<i64>::min()});
    }
    c.source_component = l.source_component;
    c.receiver_component = l.receiver_component;
    c.snapshot_bytes = n * static_cast<i64>(sizeof(T));
    return c;
}

template <typename T>
void fill_nan(std::vector<T>& v) {
    std::fill(v.begin(), v.end(), std::numeric_limits<T>::quiet_NaN());
}

// --------------------------------------------------------------------------
// The reference loop.
// --------------------------------------------------------------------------

// The E component a code selects: 0 x, 2 z, any other y.
inline int component_index(i64 code) { return code == 0 ? 0 : code == 2 ? 2 : 1; }

template <typename T>
std::vector<T>& e_array(em3d_ref::Fields<T>& f, int index) {
    return index == 0 ? f.ex : index == 2 ? f.ez : f.ey;
}

// Moves the adjoint state of c on by the transposed steps of step t alone:
// a one-step call with no transducers and no gradient.
template <class V>
void advance(Case<typename V::Real>& c, i64 t) {
    BackwardArgs<typename V::Real> a = c.args();
    a.grad_receiver_amplitudes = nullptr, a.receiver_locations = nullptr;
    a.grad_prepared_source = nullptr, a.source_locations = nullptr;
    a.grad_epsilon = a.grad_sigma = a.reserved_grad_0 = a.reserved_grad_1 = nullptr;
    a.grad_epsilon_per_shot = a.grad_sigma_per_shot = nullptr;
    a.epsilon_requires_grad = a.sigma_requires_grad = a.zero_gradients = false;
    a.nt = 1, a.step_end = t + 1;
    call_backward<V>(a);
}

// Step t's receiver cotangents added at the active receivers, in shot and
// receiver order, into E component `into`.
template <typename T>
void inject(Case<T>& c, i64 t, int into) {
    if (c.cotangent.empty() || c.receiver_locations.empty()) return;
    const i64 S = c.shots(), n = c.cells(), nr = c.n_receivers;
    std::vector<T>& f = e_array(c.lambda, into);
    for (i64 s = 0; s < S; ++s) {
        for (i64 j = 0; j < nr; ++j) {
            const i64 loc = c.receiver_locations[s * nr + j];
            if (em3d_ref::active(loc, n)) f[s * n + loc] += c.cotangent[(t * S + s) * nr + j];
        }
    }
}

// Row t of the source gradient from E component `from`: the adjoint value at
// each active source, 0 at an inactive one.
template <typename T>
void sample(Case<T>& c, i64 t, int from) {
    if (c.source_grad.empty() || c.source_locations.empty()) return;
    const i64 S = c.shots(), n = c.cells(), ns = c.n_sources;
    const std::vector<T>& f = e_array(c.lambda, from);
    for (i64 s = 0; s < S; ++s) {
        for (i64 j = 0; j < ns; ++j) {
            const i64 loc = c.source_locations[s * ns + j];
            c.source_grad[(t * S + s) * ns + j] = em3d_ref::active(loc, n) ? f[s * n + loc] : T{};
        }
    }
}

// dest += w (sx lx + sy ly + sz lz) over the box of every shot, with the
// streams' snapshot k; dest row s for shot s when per_shot, else row 0 for
// every shot, shots in order.
template <int A, typename T>
void correlate(const Case<T>& c, int first, i64 k, T w, std::vector<T>& dest, bool per_shot) {
    const em3d_ref::Grid& g = c.grid();
    const i64 S = c.shots(), n = c.cells(), h = A / 2;
    for (i64 s = 0; s < S; ++s) {
        T* d = dest.data() + (per_shot ? s * n : 0);
        const i64 block = (k * S + s) * n;
        for (i64 z = h; z <= g.n[kZ] - h; ++z) {
            for (i64 y = h; y <= g.n[kY] - h; ++y) {
                for (i64 x = h; x <= g.n[kX] - h; ++x) {
                    const i64 cell = (z * g.n[kY] + y) * g.n[kX] + x, o = s * n + cell;
                    T p = c.stream(first)[block + cell] * c.lambda.ex[o];
                    p = std::fma(c.stream(first + 1)[block + cell], c.lambda.ey[o], p);
                    p = std::fma(c.stream(first + 2)[block + cell], c.lambda.ez[o], p);
                    d[cell] = std::fma(p, w, d[cell]);
                }
            }
        }
    }
}

// output[c] += S(c): the only shot's value, or even + odd (running sums from
// +0 over shots 0, 2, ... and 1, 3, ... of the largest even count), plus the
// last shot when the count is odd.
template <typename T>
void add_paired_sum(const std::vector<T>& per_shot, i64 shots, i64 n, std::vector<T>& output) {
    const i64 pairs_end = shots - shots % 2;
    for (i64 c = 0; c < n; ++c) {
        if (shots == 1) {
            output[c] += per_shot[c];
            continue;
        }
        T even = T{}, odd = T{};
        for (i64 s = 0; s < pairs_end; s += 2) {
            even += per_shot[s * n + c];
            odd += per_shot[(s + 1) * n + c];
        }
        T sum = even + odd;
        if (pairs_end != shots) sum = sum + per_shot[pairs_end * n + c];
        output[c] += sum;
    }
}

struct Stored {
    i64 t, k;
};

// The stored steps of a call by the rule: ratio r = step_ratio if above 1,
// else 1; t stored when r divides it, as snapshot t / r.
inline std::vector<Stored> stored_steps(i64 step_end, i64 nt, i64 step_ratio) {
    const i64 r = step_ratio > 1 ? step_ratio : 1;
    std::vector<Stored> out;
    for (i64 t = step_end - 1; t >= step_end - nt; --t) {
        if (t % r == 0) out.push_back({t, t / r});
    }
    return out;
}

template <typename T>
void clear_prefix(std::vector<T>& v, i64 count) {
    if (!v.empty()) std::fill(v.begin(), v.begin() + count, T{});
}

// The call of c by the loop as described: clearing at entry, then per step
// from step_end - 1 down injection, sampling, the correlation of the steps
// in `stored` with weight w, the transposed steps; the accumulators' sums at
// exit.
template <class V>
void reference_backward(Case<typename V::Real>& c, const std::vector<Stored>& stored, i64 weight) {
    using T = typename V::Real;
    if (c.step_end < c.nt) return;
    const em3d_ref::Model<T>& m = c.model();
    const i64 S = c.shots(), n = c.cells();
    const bool usable = c.storage_mode == 0 && c.storage_format == 0 &&
                        c.snapshot_bytes == n * static_cast<i64>(sizeof(T));
    const bool acc_e = c.epsilon_requires_grad && !m.ca_batched && !c.grad_epsilon.empty() && !c.acc_epsilon.empty();
    const bool acc_s = c.sigma_requires_grad && !m.cb_batched && !c.grad_sigma.empty() && !c.acc_sigma.empty();
    const auto present = [&](int first) {
        return !c.stream(first).empty() && !c.stream(first + 1).empty() && !c.stream(first + 2).empty();
    };
    const bool on_e = c.epsilon_requires_grad && usable && present(0) && !c.grad_epsilon.empty();
    const bool on_s = c.sigma_requires_grad && usable && present(3) && !c.grad_sigma.empty();
    if (c.zero_gradients) {
        if (!c.source_grad.empty() && c.nt >= 1 && S >= 1 && c.n_sources >= 1) {
            std::fill(c.source_grad.begin() + (c.step_end - c.nt) * S * c.n_sources,
                      c.source_grad.begin() + c.step_end * S * c.n_sources, T{});
        }
        if (c.epsilon_requires_grad) clear_prefix(c.grad_epsilon, n * (m.ca_batched ? S : 1));
        if (c.sigma_requires_grad) clear_prefix(c.grad_sigma, n * (m.cb_batched ? S : 1));
        if (c.epsilon_requires_grad || c.sigma_requires_grad) {
            clear_prefix(c.reserved0, n * (m.ca_batched ? S : 1));
            clear_prefix(c.reserved1, n * (m.ca_batched ? S : 1));
        }
    }
    if (acc_e) clear_prefix(c.acc_epsilon, S * n);
    if (acc_s) clear_prefix(c.acc_sigma, S * n);
    const T w = static_cast<T>(weight);
    for (i64 t = c.step_end - 1; t >= c.step_end - c.nt; --t) {
        inject(c, t, component_index(c.receiver_component));
        sample(c, t, component_index(c.source_component));
        for (const Stored& st : stored) {
            if (st.t != t) continue;
            if (on_e) {
                correlate<V::accuracy>(c, 0, st.k, w, acc_e ? c.acc_epsilon : c.grad_epsilon,
                                       acc_e || m.ca_batched);
            }
            if (on_s) {
                correlate<V::accuracy>(c, 3, st.k, w, acc_s ? c.acc_sigma : c.grad_sigma,
                                       acc_s || m.cb_batched);
            }
        }
        advance<V>(c, t);
    }
    if (acc_e) add_paired_sum(c.acc_epsilon, S, n, c.grad_epsilon);
    if (acc_s) add_paired_sum(c.acc_sigma, S, n, c.grad_sigma);
}

template <class V>
void reference_backward(Case<typename V::Real>& c) {
    reference_backward<V>(c, stored_steps(c.step_end, c.nt, c.step_ratio), c.step_ratio > 1 ? c.step_ratio : 1);
}

template <class V>
void run(Case<typename V::Real>& c) {
    call_backward<V>(c.args());
}

// --------------------------------------------------------------------------
// Comparisons and one-shot views.
// --------------------------------------------------------------------------

template <typename T>
void expect_same_lambda(const Case<T>& got, const Case<T>& want, const std::string& what) {
    const auto a = got.lambda.all(), b = want.lambda.all();
    for (std::size_t i = 0; i < a.size(); ++i) {
        expect_same_bits(*a[i], *b[i], what + " lambda " + em3d_ref::kFieldNames[i]);
    }
}

// Every array of the two cases but the work buffer and the (shared, read
// only) streams, bit for bit.
template <typename T>
void expect_same_case(const Case<T>& got, const Case<T>& want, const std::string& what) {
    expect_same_lambda(got, want, what);
    expect_same_bits(got.source_grad, want.source_grad, what + " grad_prepared_source");
    expect_same_bits(got.grad_epsilon, want.grad_epsilon, what + " grad_epsilon");
    expect_same_bits(got.grad_sigma, want.grad_sigma, what + " grad_sigma");
    expect_same_bits(got.reserved0, want.reserved0, what + " reserved_grad_0");
    expect_same_bits(got.reserved1, want.reserved1, what + " reserved_grad_1");
    expect_same_bits(got.acc_epsilon, want.acc_epsilon, what + " grad_epsilon_per_shot");
    expect_same_bits(got.acc_sigma, want.acc_sigma, what + " grad_sigma_per_shot");
    expect_same_bits(got.cotangent, want.cotangent, what + " grad_receiver_amplitudes");
}

template <typename T>
std::vector<T> block_of(const std::vector<T>& v, i64 index, i64 size) {
    return std::vector<T>(v.begin() + index * size, v.begin() + (index + 1) * size);
}

// Shot s's part of a series [rows][n_shots][per], as [rows][1][per].
template <typename T>
std::vector<T> shot_rows(const std::vector<T>& v, i64 shots, i64 s, i64 per) {
    std::vector<T> out;
    const i64 rows = static_cast<i64>(v.size()) / (shots * per);
    for (i64 r = 0; r < rows; ++r) {
        const auto first = v.begin() + (r * shots + s) * per;
        out.insert(out.end(), first, first + per);
    }
    return out;
}

// Shot s of c as a case of its own: one shot's block of every per-shot
// array, rows and locations, no accumulators or reserved gradients, and
// gradients starting at row s when batched, at zero otherwise.
template <typename T>
Case<T> one_shot(const Case<T>& c, i64 s) {
    Case<T> o = c;
    const i64 S = c.shots(), n = c.cells();
    em3d_ref::Model<T>& m = o.problem.model;
    m.grid.n_shots = 1;
    if (m.ca_batched) m.ca = block_of(c.model().ca, s, n);
    if (m.cb_batched) m.cb = block_of(c.model().cb, s, n);
    if (m.cq_batched) m.cq = block_of(c.model().cq, s, n);
    const auto a = c.lambda.all();
    const auto b = o.lambda.all();
    for (std::size_t i = 0; i < a.size(); ++i) *b[i] = block_of(*a[i], s, n);
    o.work.assign(static_cast<std::size_t>(6 * n), T(0.5));
    o.cotangent = shot_rows(c.cotangent, S, s, c.n_receivers);
    o.source_grad = shot_rows(c.source_grad, S, s, c.n_sources);
    std::array<std::vector<T>, 6> streams;
    for (int j = 0; j < 6; ++j) streams[static_cast<std::size_t>(j)] = shot_rows(c.stream(j), S, s, n);
    o.streams = std::make_shared<const std::array<std::vector<T>, 6>>(std::move(streams));
    o.grad_epsilon = m.ca_batched ? block_of(c.grad_epsilon, s, n) : std::vector<T>(static_cast<std::size_t>(n));
    o.grad_sigma = m.cb_batched ? block_of(c.grad_sigma, s, n) : std::vector<T>(static_cast<std::size_t>(n));
    o.reserved0.clear(), o.reserved1.clear(), o.acc_epsilon.clear(), o.acc_sigma.clear();
    o.source_locations = block_of(c.source_locations, s, c.n_sources);
    o.receiver_locations = block_of(c.receiver_locations, s, c.n_receivers);
    return o;
}

// The tests copy cases of a few megabytes hundreds of times; kept on the
// heap rather than mapped afresh for each copy, those copies cost no page
// faults.
[[maybe_unused]] const int kHeapKept = (mallopt(M_MMAP_THRESHOLD, 64 << 20), mallopt(M_TRIM_THRESHOLD, 256 << 20));

template <class V>
class Em3dBackward : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dBackward, AllVariants, VariantNames);

// --------------------------------------------------------------------------
// Order within a step.
// --------------------------------------------------------------------------

// One step with a source and receivers on the same cell and component: the
// source gradient row holds the adjoint value after this step's injection,
// and the correlation of a stored step (t = 6, ratio 3: snapshot 2, weight
// 3) is formed with the adjoint E after injection and before the E step;
// all of it computed here from the inputs. The state then moves on by the
// transposed steps.
TYPED_TEST(Em3dBackward, OneStepSamplesAndCorrelatesAfterInjection) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const i64 shots : {i64{1}, i64{3}}) {
        for (const i64 code : {i64{0}, i64{7}, i64{2}}) {
            SCOPED_TRACE(std::to_string(shots) + " shots, component " + std::to_string(code));
            Layout l;
            l.n_shots = shots;
            l.source_component = l.receiver_component = code;
            Case<T> c = make_case<V>(l, 100 + shots * 10 + code);
            c.nt = 1, c.step_end = 7, c.step_ratio = 3;
            const i64 t = 6, S = shots, n = c.cells();
            const int comp = component_index(code);

            // Expected values, from the inputs alone.
            Case<T> want = c;
            std::vector<T>& f = e_array(want.lambda, comp);
            for (i64 s = 0; s < S; ++s) {
                for (i64 j = 0; j < kReceivers; ++j) {
                    const i64 loc = c.receiver_locations[s * kReceivers + j];
                    if (loc >= 0 && loc < n) f[s * n + loc] += c.cotangent[(t * S + s) * kReceivers + j];
                }
            }
            for (i64 s = 0; s < S; ++s) {
                for (i64 j = 0; j < kSources; ++j) {
                    const i64 loc = c.source_locations[s * kSources + j];
                    want.source_grad[(t * S + s) * kSources + j] = loc >= 0 && loc < n ? f[s * n + loc] : T{};
                }
                // Source 0 and receivers 0 and 3 share cell P: the row holds
                // the value before the step plus both cotangents.
                const i64 p = cell_p(c.grid().n, s);
                const T before = e_array(c.lambda, comp)[s * n + p];
                EXPECT_EQ(want.source_grad[(t * S + s) * kSources],
                          before + c.cotangent[(t * S + s) * kReceivers] + c.cotangent[(t * S + s) * kReceivers + 3]);
            }
            correlate<V::accuracy>(want, 0, 2, T(3), want.grad_epsilon, false);
            correlate<V::accuracy>(want, 3, 2, T(3), want.grad_sigma, false);
            advance<V>(want, t);

            run<V>(c);
            expect_same_case(c, want, "one step");
        }
    }
}

// Component codes: the receivers inject into the component their code
// selects and the sources sample theirs (0 x, 2 z, any other y), shown
// with one step each, no correlation.
TYPED_TEST(Em3dBackward, ComponentCodesSelectTheAdjointComponent) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        i64 receiver_code;
        int receiver_array;
        i64 source_code;
        int source_array;
    };
    const Row rows[] = {{7, 1, 2, 2}, {0, 0, 0, 0}, {2, 2, 7, 1}, {1, 1, 0, 0}, {-4, 1, 1, 1}, {2, 2, 2, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE("receiver component " + std::to_string(r.receiver_code) + ", source component " +
                     std::to_string(r.source_code));
        Layout l;
        l.receiver_component = r.receiver_code;
        l.source_component = r.source_code;
        Case<T> c = make_case<V>(l, 200 + static_cast<std::uint64_t>(r.receiver_code + 10 * r.source_code + 50));
        c.nt = 1, c.step_end = 5;
        c.epsilon_requires_grad = c.sigma_requires_grad = false;
        Case<T> want = c;
        inject(want, 4, r.receiver_array);
        sample(want, 4, r.source_array);
        advance<V>(want, 4);
        run<V>(c);
        expect_same_case(c, want, "component");
    }
}

// --------------------------------------------------------------------------
// Locations.
// --------------------------------------------------------------------------

// Over several steps: negative locations, locations at or past the cell
// count and the extreme values inject nothing (the run equals one without
// those receivers); receivers sharing a cell both add; an inactive source
// gets 0 in every row the call runs; rows outside the call keep their bytes.
TYPED_TEST(Em3dBackward, InactiveLocationsAndSharedCells) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const i64 shots : {i64{1}, i64{3}}) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        Layout l;
        l.n_shots = shots;
        l.receiver_component = l.source_component = MURV_COMPONENT_Z;
        Case<T> c = make_case<V>(l, 300 + shots);
        c.step_end = 9, c.nt = 5, c.step_ratio = 2;
        Case<T> want = c;
        reference_backward<V>(want);
        Case<T> got = c;
        run<V>(got);
        expect_same_case(got, want, "reference");

        // Only the active receivers (P, P, Q) and their cotangents.
        Case<T> active = c;
        const i64 keep[] = {0, 3, 4};
        active.n_receivers = 3;
        active.receiver_locations.clear();
        active.cotangent.clear();
        for (i64 s = 0; s < shots; ++s) {
            for (const i64 j : keep) active.receiver_locations.push_back(c.receiver_locations[s * kReceivers + j]);
        }
        for (i64 r = 0; r < l.rows; ++r) {
            for (i64 s = 0; s < shots; ++s) {
                for (const i64 j : keep) active.cotangent.push_back(c.cotangent[(r * shots + s) * kReceivers + j]);
            }
        }
        run<V>(active);
        expect_same_lambda(active, got, "active receivers only");
        expect_same_bits(active.source_grad, got.source_grad, "active receivers only: grad_prepared_source");

        // Receiver 3 shares receiver 0's cell: without it the state differs.
        Case<T> single = c;
        for (i64 r = 0; r < l.rows; ++r) {
            for (i64 s = 0; s < shots; ++s) single.cotangent[(r * shots + s) * kReceivers + 3] = T{};
        }
        run<V>(single);
        EXPECT_NE(single.source_grad[(8 * shots) * kSources], got.source_grad[(8 * shots) * kSources]);

        for (i64 t = 0; t < l.rows; ++t) {
            const bool ran = t >= c.step_end - c.nt && t < c.step_end;
            for (i64 s = 0; s < shots; ++s) {
                for (i64 j = 0; j < kSources; ++j) {
                    const i64 i = (t * shots + s) * kSources + j;
                    if (!ran) {
                        EXPECT_EQ(got.source_grad[i], c.source_grad[i]) << "row " << t << " outside the call";
                    } else if (j == 1 || j == 2) {
                        EXPECT_EQ(got.source_grad[i], T{}) << "inactive source " << j << " row " << t;
                    } else {
                        EXPECT_NE(got.source_grad[i], T{}) << "active source " << j << " row " << t;
                    }
                }
            }
        }
    }
}

// --------------------------------------------------------------------------
// Stored steps.
// --------------------------------------------------------------------------

// Which steps correlate, with which snapshot and weight, listed by hand:
// ratios 0, 1 and -2 act as 1; ratio 3 over [0, 10) takes 9, 6, 3, 0 as
// snapshots 3, 2, 1, 0; over [10, 20) takes 18, 15, 12 as 6, 5, 4. Every
// snapshot block holds different values, so a wrong index shows. Shared
// gradients and accumulators.
TYPED_TEST(Em3dBackward, StoredStepsSnapshotsAndWeights) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        i64 step_ratio, step_end, nt;
        std::vector<Stored> stored;
        i64 weight;
        bool accumulators;
    };
    const std::vector<Stored> every6 = {{5, 5}, {4, 4}, {3, 3}, {2, 2}, {1, 1}, {0, 0}};
    const Row rows[] = {
        {0, 6, 6, every6, 1, false},
        {1, 6, 6, every6, 1, false},
        {-2, 6, 6, every6, 1, false},
        {3, 10, 10, {{9, 3}, {6, 2}, {3, 1}, {0, 0}}, 3, false},
        {3, 10, 10, {{9, 3}, {6, 2}, {3, 1}, {0, 0}}, 3, true},
        {3, 20, 10, {{18, 6}, {15, 5}, {12, 4}}, 3, true},
        {4, 9, 3, {{8, 2}}, 4, false},
        {4, 8, 3, {}, 4, true},
        {2, 7, 7, {{6, 3}, {4, 2}, {2, 1}, {0, 0}}, 2, true},
    };
    Case<T> bases[2];
    for (int b = 0; b < 2; ++b) {
        Layout l;
        l.accumulators = b == 1;
        bases[b] = make_case<V>(l, 400);
    }
    Case<T> ratio_one;
    for (const Row& r : rows) {
        SCOPED_TRACE("step_ratio " + std::to_string(r.step_ratio) + ", step_end " + std::to_string(r.step_end) +
                     ", nt " + std::to_string(r.nt) + (r.accumulators ? ", accumulators" : ""));
        Case<T> c = bases[r.accumulators ? 1 : 0];
        c.step_ratio = r.step_ratio, c.step_end = r.step_end, c.nt = r.nt;
        c.zero_gradients = true;
        Case<T> want = c;
        reference_backward<V>(want, r.stored, r.weight);
        run<V>(c);
        expect_same_case(c, want, "stored steps");
        // Ratios 0, 1 and -2 on the same case: the same bits.
        if (r.step_end == 6) {
            if (r.step_ratio == 0) ratio_one = c;
            expect_same_case(c, ratio_one, "ratio acting as 1");
        }
    }
}

// --------------------------------------------------------------------------
// Unusable storage.
// --------------------------------------------------------------------------

// Storage that cannot be read (format 1, mode 1, snapshot_bytes one element
// off either way) switches both correlations off without error: the adjoint
// state and the source gradient are those of a usable run bit for bit, the
// material gradients keep their values (zero with zero_gradients), and
// accumulators in use end cleared.
TYPED_TEST(Em3dBackward, UnusableStorageSwitchesCorrelationsOff) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        const char* name;
        i64 storage_mode, storage_format, snapshot_bytes_change;
    };
    const i64 e = sizeof(T);
    const Row rows[] = {{"format 1", 0, 1, 0}, {"mode 1", 1, 0, 0}, {"one element short", 0, 0, -e},
                        {"one element long", 0, 0, e}};
    for (const bool zero : {false, true}) {
        for (const bool accumulators : {false, true}) {
            Layout l;
            l.accumulators = accumulators;
            Case<T> base = make_case<V>(l, 500);
            base.step_end = 9, base.nt = 7, base.zero_gradients = zero;
            Case<T> usable = base;
            run<V>(usable);
            for (const Row& r : rows) {
                SCOPED_TRACE(std::string(r.name) + (zero ? ", zero_gradients" : "") +
                             (accumulators ? ", accumulators" : ""));
                Case<T> c = base;
                c.storage_mode = r.storage_mode, c.storage_format = r.storage_format;
                c.snapshot_bytes += r.snapshot_bytes_change;
                Case<T> got = c;
                run<V>(got);
                expect_same_lambda(got, usable, "usable run");
                expect_same_bits(got.source_grad, usable.source_grad, "usable run: grad_prepared_source");
                expect_same_bits(got.grad_epsilon, zero ? std::vector<T>(c.grad_epsilon.size()) : c.grad_epsilon,
                                 "grad_epsilon");
                expect_same_bits(got.grad_sigma, zero ? std::vector<T>(c.grad_sigma.size()) : c.grad_sigma,
                                 "grad_sigma");
                if (accumulators) {
                    expect_same_bits(got.acc_epsilon, std::vector<T>(got.acc_epsilon.size()), "accumulator cleared");
                }
            }
        }
    }
}

// --------------------------------------------------------------------------
// What a call clears.
// --------------------------------------------------------------------------

// nt = 0: the adjoint state and the source gradient are untouched; with
// zero_gradients the requested gradients are cleared; accumulators in use
// are cleared and their zero sums added. Each gradient starts with one -0,
// the one value adding +0 changes: it turns +0 where a sum is added.
TYPED_TEST(Em3dBackward, NoStepsClearsOnlyWhatTheFlagsSay) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const bool zero : {false, true}) {
        for (const bool accumulators : {false, true}) {
            for (const bool sigma : {false, true}) {
                SCOPED_TRACE(std::string(zero ? "zero_gradients" : "keep") + (accumulators ? ", accumulators" : "") +
                             (sigma ? ", sigma requested" : ""));
                Layout l;
                l.accumulators = accumulators;
                Case<T> c = make_case<V>(l, 600);
                c.nt = 0, c.step_end = 7, c.zero_gradients = zero, c.sigma_requires_grad = sigma;
                c.grad_epsilon[5] = c.grad_sigma[5] = -T{0};
                Case<T> want = c;
                reference_backward<V>(want);
                Case<T> got = c;
                run<V>(got);
                expect_same_case(got, want, "reference");
                expect_same_lambda(got, c, "untouched");
                expect_same_bits(got.source_grad, c.source_grad, "grad_prepared_source untouched");
                const std::vector<T> zeros(got.grad_epsilon.size());
                std::vector<T> epsilon = c.grad_epsilon, sigma_grad = c.grad_sigma;
                if (accumulators) epsilon[5] = T{0};
                if (accumulators && sigma) sigma_grad[5] = T{0};
                expect_same_bits(got.grad_epsilon, zero ? zeros : epsilon, "grad_epsilon");
                expect_same_bits(got.grad_sigma, zero && sigma ? zeros : sigma_grad, "grad_sigma");
                if (accumulators) {
                    const std::vector<T> acc_zeros(got.acc_epsilon.size());
                    expect_same_bits(got.acc_epsilon, acc_zeros, "epsilon accumulator");
                    expect_same_bits(got.acc_sigma, sigma ? acc_zeros : c.acc_sigma, "sigma accumulator");
                }
            }
        }
    }
}

// Without zero_gradients every output keeps its content plus the call's
// contribution; zero_gradients from any content equals no clearing from
// zeros, bit for bit. Shared, accumulated and batched gradients.
TYPED_TEST(Em3dBackward, ZeroGradientsOffAddsToTheContent) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        const char* name;
        bool accumulators, batched;
    };
    const Row rows[] = {{"shared", false, false}, {"accumulators", true, false}, {"batched", false, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Layout l;
        l.accumulators = r.accumulators;
        l.ca_batched = l.cb_batched = r.batched;
        Case<T> c = make_case<V>(l, 700);
        c.step_end = 10, c.nt = 8, c.step_ratio = 3;
        Case<T> want = c;
        reference_backward<V>(want);
        Case<T> got = c;
        run<V>(got);
        expect_same_case(got, want, "reference");

        Case<T> cleared = c;
        cleared.zero_gradients = true;
        run<V>(cleared);
        Case<T> from_zero = c;
        std::fill(from_zero.grad_epsilon.begin(), from_zero.grad_epsilon.end(), T{});
        std::fill(from_zero.grad_sigma.begin(), from_zero.grad_sigma.end(), T{});
        run<V>(from_zero);
        expect_same_bits(cleared.grad_epsilon, from_zero.grad_epsilon, "zero_gradients: grad_epsilon");
        expect_same_bits(cleared.grad_sigma, from_zero.grad_sigma, "zero_gradients: grad_sigma");
        expect_same_bits(cleared.source_grad, from_zero.source_grad, "zero_gradients: grad_prepared_source");
    }
}

// A gradient not requested is neither cleared nor changed, even with
// zero_gradients and usable storage, and its accumulator (NaN) is not used;
// the other gradient follows the reference.
TYPED_TEST(Em3dBackward, UnrequestedGradientIsLeftAlone) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const bool epsilon : {false, true}) {
        SCOPED_TRACE(epsilon ? "epsilon not requested" : "sigma not requested");
        Layout l;
        l.accumulators = true;
        Case<T> c = make_case<V>(l, 800);
        c.step_end = 8, c.nt = 8, c.zero_gradients = true;
        (epsilon ? c.epsilon_requires_grad : c.sigma_requires_grad) = false;
        fill_nan(epsilon ? c.acc_epsilon : c.acc_sigma);
        Case<T> want = c;
        reference_backward<V>(want);
        Case<T> got = c;
        run<V>(got);
        expect_same_case(got, want, "reference");
        if (epsilon) {
            expect_same_bits(got.grad_epsilon, c.grad_epsilon, "grad_epsilon");
            expect_same_bits(got.acc_epsilon, c.acc_epsilon, "epsilon accumulator");
        } else {
            expect_same_bits(got.grad_sigma, c.grad_sigma, "grad_sigma");
            expect_same_bits(got.acc_sigma, c.acc_sigma, "sigma accumulator");
        }
    }
}

// reserved_grad_0 and reserved_grad_1 are cleared only with zero_gradients
// and a gradient requested, over one block, or one per shot when ca is
// batched (whatever cb is); they are written nowhere else. Each is one block
// longer than any clearing, so a clearing too long shows.
TYPED_TEST(Em3dBackward, ReservedGradientsClearedOnlyOnRequest) {
    using V = TypeParam;
    using T = typename V::Real;
    Case<T> bases[4];
    for (int b = 0; b < 4; ++b) {
        Layout l;
        l.ca_batched = b & 1, l.cb_batched = b & 2;
        bases[b] = make_case<V>(l, 900);
    }
    for (int bits = 0; bits < 32; ++bits) {
        const bool zero = bits & 1, epsilon = bits & 2, sigma = bits & 4, ca_batched = bits & 8, cb_batched = bits & 16;
        SCOPED_TRACE("zero " + std::to_string(zero) + " epsilon " + std::to_string(epsilon) + " sigma " +
                     std::to_string(sigma) + " ca_batched " + std::to_string(ca_batched) + " cb_batched " +
                     std::to_string(cb_batched));
        Case<T> c = bases[(ca_batched ? 1 : 0) + (cb_batched ? 2 : 0)];
        c.step_end = 3, c.nt = 2;
        c.zero_gradients = zero, c.epsilon_requires_grad = epsilon, c.sigma_requires_grad = sigma;
        Case<T> got = c;
        run<V>(got);
        const i64 n = c.cells(), cleared = zero && (epsilon || sigma) ? n * (ca_batched ? c.shots() : 1) : 0;
        for (const auto& [g, before, name] :
             {std::tuple{&got.reserved0, &c.reserved0, "reserved_grad_0"},
              std::tuple{&got.reserved1, &c.reserved1, "reserved_grad_1"}}) {
            std::vector<T> want = *before;
            std::fill(want.begin(), want.begin() + cleared, T{});
            expect_same_bits(*g, want, name);
        }
    }
}

// Batched coefficients: each gradient has one block per shot, filled shot by
// shot (row s equals the one-shot run of shot s from the same row), and no
// accumulator is used even when given (NaN; it stays so).
TYPED_TEST(Em3dBackward, BatchedGradientsUseNoAccumulator) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "zero_gradients" : "keep");
        Layout l;
        l.ca_batched = l.cb_batched = true;
        l.accumulators = true;
        Case<T> c = make_case<V>(l, 1000);
        c.step_end = 11, c.nt = 9, c.step_ratio = 2, c.zero_gradients = zero;
        fill_nan(c.acc_epsilon);
        fill_nan(c.acc_sigma);
        Case<T> want = c;
        reference_backward<V>(want);
        Case<T> got = c;
        run<V>(got);
        expect_same_case(got, want, "reference");
        expect_same_bits(got.acc_epsilon, c.acc_epsilon, "epsilon accumulator");
        expect_same_bits(got.acc_sigma, c.acc_sigma, "sigma accumulator");
        const i64 n = c.cells();
        for (i64 s = 0; s < c.shots(); ++s) {
            Case<T> one = one_shot(c, s);
            run<V>(one);
            const std::string shot = "shot " + std::to_string(s);
            expect_same_bits(block_of(got.grad_epsilon, s, n), one.grad_epsilon, shot + " grad_epsilon");
            expect_same_bits(block_of(got.grad_sigma, s, n), one.grad_sigma, shot + " grad_sigma");
        }
    }
}

// zero_gradients clears the source-gradient rows [step_end - nt, step_end)
// only: the other rows keep their bytes. Without source locations nothing
// is sampled, so the rows of the call end zero; without zero_gradients they
// keep their bytes too.
TYPED_TEST(Em3dBackward, ZeroGradientsClearsOnlyTheCallsSourceRows) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        i64 step_end, nt;
        bool locations, zero;
    };
    const Row rows[] = {{12, 5, true, true}, {12, 5, false, true}, {12, 5, false, false}, {5, 5, false, true},
                        {20, 1, false, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE("step_end " + std::to_string(r.step_end) + ", nt " + std::to_string(r.nt) +
                     (r.locations ? ", sources" : ", no source locations") + (r.zero ? ", zero_gradients" : ""));
        Layout l;
        Case<T> c = make_case<V>(l, 1100);
        c.step_end = r.step_end, c.nt = r.nt, c.zero_gradients = r.zero;
        if (!r.locations) c.source_locations.clear();
        fill_nan(c.source_grad);
        Case<T> want = c;
        reference_backward<V>(want);
        Case<T> got = c;
        run<V>(got);
        expect_same_case(got, want, "reference");
        const i64 row = c.shots() * kSources;
        for (i64 t = 0; t < l.rows; ++t) {
            const bool in_call = t >= r.step_end - r.nt && t < r.step_end;
            const std::vector<T> g = block_of(got.source_grad, t, row);
            if (!in_call || (!r.locations && !r.zero)) {
                expect_same_bits(g, block_of(c.source_grad, t, row), "row " + std::to_string(t) + " kept");
            } else if (!r.locations) {
                expect_same_bits(g, std::vector<T>(static_cast<std::size_t>(row)), "row " + std::to_string(t));
            }
        }
    }
}

// --------------------------------------------------------------------------
// Accumulators.
// --------------------------------------------------------------------------

// With 1 to 4 shots and unbatched gradients given accumulators, the result
// is the starting gradient plus the per-shot correlations (each from a
// one-shot call of its own) summed over even and odd shots. The
// accumulators start with content the call must clear.
TYPED_TEST(Em3dBackward, AccumulatorsSumEvenAndOddShots) {
    using V = TypeParam;
    using T = typename V::Real;
    for (i64 shots = 1; shots <= 4; ++shots) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        Layout l;
        l.n_shots = shots;
        l.accumulators = true;
        l.cq_batched = shots == 3;
        Case<T> c = make_case<V>(l, 1200 + shots);
        c.step_end = 9, c.nt = 7, c.step_ratio = 2;
        Case<T> got = c;
        run<V>(got);
        Case<T> want = c;
        reference_backward<V>(want);
        expect_same_case(got, want, "reference");

        const i64 n = c.cells();
        std::vector<T> per_shot_e, per_shot_s;
        for (i64 s = 0; s < shots; ++s) {
            Case<T> one = one_shot(c, s);
            run<V>(one);
            per_shot_e.insert(per_shot_e.end(), one.grad_epsilon.begin(), one.grad_epsilon.end());
            per_shot_s.insert(per_shot_s.end(), one.grad_sigma.begin(), one.grad_sigma.end());
            const auto a = got.lambda.all();
            const auto b = one.lambda.all();
            for (std::size_t i = 0; i < a.size(); ++i) {
                expect_same_bits(block_of(*a[i], s, n), *b[i], "shot " + std::to_string(s) + " lambda");
            }
        }
        std::vector<T> epsilon = c.grad_epsilon, sigma = c.grad_sigma;
        add_paired_sum(per_shot_e, shots, n, epsilon);
        add_paired_sum(per_shot_s, shots, n, sigma);
        expect_same_bits(got.grad_epsilon, epsilon, "grad_epsilon");
        expect_same_bits(got.grad_sigma, sigma, "grad_sigma");
        expect_same_bits(got.acc_epsilon, per_shot_e, "epsilon accumulator");
        expect_same_bits(got.acc_sigma, per_shot_s, "sigma accumulator");

        // Without accumulators every shot adds into the shared gradient: the
        // same sum up to rounding.
        Case<T> shared = c;
        shared.acc_epsilon.clear(), shared.acc_sigma.clear();
        run<V>(shared);
        expect_close(shared.grad_epsilon, got.grad_epsilon, tolerance<T>(), "shared grad_epsilon");
        expect_close(shared.grad_sigma, got.grad_sigma, tolerance<T>(), "shared grad_sigma");
    }
}

// --------------------------------------------------------------------------
// Calls in chunks, and calls that do nothing.
// --------------------------------------------------------------------------

// One call over steps [0, 20) equals a call over [10, 20) then one over
// [0, 10) without zero_gradients: the adjoint state and the source gradient
// bit for bit, the material gradients bit for bit when every correlation
// adds straight into them, to rounding through accumulators (summed per
// call). Cut at a stored step (ratios 1, 2, 5) and between stored steps (3).
TYPED_TEST(Em3dBackward, ChunkedCallsEqualOneCall) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        i64 ratio, shots;
        bool accumulators;
    };
    const Row rows[] = {{1, 3, false}, {1, 1, true}, {2, 3, true}, {2, 1, false}, {5, 3, false}, {3, 3, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE("step_ratio " + std::to_string(r.ratio) + ", " + std::to_string(r.shots) + " shots" +
                     (r.accumulators ? ", accumulators" : ""));
        Layout l;
        l.n_shots = r.shots;
        l.accumulators = r.accumulators;
        l.stream_rows = 20 / r.ratio + 2;
        Case<T> c = make_case<V>(l, 1300 + r.ratio);
        c.step_ratio = r.ratio, c.zero_gradients = true;
        Case<T> whole = c;
        whole.step_end = 20, whole.nt = 20;
        run<V>(whole);
        Case<T> chunked = c;
        chunked.step_end = 20, chunked.nt = 10;
        run<V>(chunked);
        chunked.step_end = 10, chunked.nt = 10, chunked.zero_gradients = false;
        run<V>(chunked);
        expect_same_lambda(chunked, whole, "chunked");
        expect_same_bits(chunked.source_grad, whole.source_grad, "chunked grad_prepared_source");
        if (r.accumulators) {
            expect_close(chunked.grad_epsilon, whole.grad_epsilon, tolerance<T>(), "chunked grad_epsilon");
            expect_close(chunked.grad_sigma, whole.grad_sigma, tolerance<T>(), "chunked grad_sigma");
        } else {
            expect_same_bits(chunked.grad_epsilon, whole.grad_epsilon, "chunked grad_epsilon");
            expect_same_bits(chunked.grad_sigma, whole.grad_sigma, "chunked grad_sigma");
        }
    }
}

// A call whose steps would reach before step 0 (step_end < nt) does nothing
// at all: every array, the work buffer included, keeps its bytes, whatever
// zero_gradients asks and with accumulators given.
TYPED_TEST(Em3dBackward, StepEndBelowNtChangesNothing) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        i64 step_end, nt;
    };
    for (const Row r : {Row{3, 4}, Row{0, 1}, Row{5, 9}, Row{-1, 0}}) {
        SCOPED_TRACE("step_end " + std::to_string(r.step_end) + ", nt " + std::to_string(r.nt));
        Layout l;
        l.accumulators = true;
        Case<T> c = make_case<V>(l, 1400);
        c.step_end = r.step_end, c.nt = r.nt, c.zero_gradients = true;
        Case<T> got = c;
        run<V>(got);
        expect_same_case(got, c, "unchanged");
        expect_same_bits(got.work, c.work, "work");
    }
}

// --------------------------------------------------------------------------
// The loop against the reference over a table of cases.
// --------------------------------------------------------------------------

TYPED_TEST(Em3dBackward, MatchesTheReferenceLoop) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Row {
        const char* name;
        i64 shots, step_end, nt, ratio, source_component, receiver_component;
        bool zero, epsilon, sigma, ca_batched, cb_batched, cq_batched, accumulators;
    };
    const Row rows[] = {
        {"one shot, every step stored", 1, 8, 8, 1, 1, 1, true, true, true, false, false, false, false},
        {"three shots, shared gradients", 3, 9, 7, 2, 0, 0, false, true, true, false, false, false, false},
        {"three shots, accumulators", 3, 12, 9, 3, 2, 2, true, true, true, false, false, false, true},
        {"batched coefficients, accumulators unused", 3, 10, 6, 2, 0, 2, false, true, true, true, true, true, true},
        {"epsilon only, accumulator", 2, 7, 5, 1, 7, 0, true, true, false, false, false, false, true},
        {"sigma only, batched cb", 3, 11, 4, 4, 2, 7, false, false, true, false, true, false, false},
        {"ca batched, cb accumulated", 4, 9, 9, 2, 1, 1, true, true, true, true, false, false, true},
        {"no gradients", 3, 6, 6, 1, 0, 2, true, false, false, false, false, false, true},
        {"one shot, accumulators", 1, 13, 13, 4, 2, 0, false, true, true, false, false, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Layout l;
        l.n_shots = r.shots;
        l.source_component = r.source_component, l.receiver_component = r.receiver_component;
        l.ca_batched = r.ca_batched, l.cb_batched = r.cb_batched, l.cq_batched = r.cq_batched;
        l.accumulators = r.accumulators;
        Case<T> c = make_case<V>(l, 1500 + static_cast<std::uint64_t>(r.shots * 100 + r.step_end));
        c.step_end = r.step_end, c.nt = r.nt, c.step_ratio = r.ratio;
        c.zero_gradients = r.zero, c.epsilon_requires_grad = r.epsilon, c.sigma_requires_grad = r.sigma;
        Case<T> want = c;
        reference_backward<V>(want);
        run<V>(c);
        expect_same_case(c, want, r.name);
    }
}

}  // namespace
