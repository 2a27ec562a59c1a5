// The EM3D second-order product, the reverse half of operation 3: the
// kernel maxwell_3d_<a>_<T>_born_backward_bggrad_cpu and the entry point
// reached through murv_native_execute_vjp. Shown here: its perturbation
// outputs are the Born adjoint's; its two source gradients are the adjoint
// of the scattered recording with respect to the prepared and the tangent
// source; its grad_ca and grad_cb are the derivatives of the scattered
// recording's pairing with the cotangent (central differences of the Born
// forward, and of the Born adjoint's outputs paired with the
// perturbations); a zero perturbation leaves the background adjoint zero;
// every call is one whole sweep from zero and clears exactly what it owns;
// the abort on storage it cannot read and the interface's refusal of it;
// workspace buffers of exactly the required sizes; the storage coverage
// each requested gradient needs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "em3d_second_order_fixtures.hpp"

namespace em3d_second_order {
namespace {

// The tests copy hosts of a hundred arrays of tens of kilobytes each. Freed
// memory stays with the process instead of going back to the system with
// every host destroyed, only to be faulted in again by the next copy.
[[maybe_unused]] const bool kFreedMemoryKept = [] {
    const bool trim = mallopt(M_TRIM_THRESHOLD, 1 << 30) != 0;
    const bool mmap = mallopt(M_MMAP_THRESHOLD, 1 << 24) != 0;
    return trim && mmap;
}();

template <class V>
class Em3dSecondOrder : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dSecondOrder, AllVariants, VariantNames);

template <class V>
class Em3dSecondOrderDouble : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dSecondOrderDouble, DoubleVariants, VariantNames);

constexpr std::uint32_t kOp2 = MURV_NATIVE_OP_JVP;
constexpr std::uint32_t kOp3 = MURV_NATIVE_OP_SECOND_VJP;

// Relative rounding of a short run of the updates and of sums over its
// arrays.
template <typename T>
double rounding() {
    return std::is_same_v<T, float> ? 1e-4 : 1e-12;
}

template <typename T>
T quiet_nan() {
    return std::numeric_limits<T>::quiet_NaN();
}

template <typename T>
void fill(std::vector<T>& v, T value) {
    std::fill(v.begin(), v.end(), value);
}

template <typename T>
void zero_states(Host<T>& h) {
    for (Fields<T>* f : {&h.bg.fields, &h.sc}) {
        for (std::vector<T>* v : f->all()) fill(*v, T(0));
    }
}

// The outputs of operation 3 and both adjoint sets, compared bit for bit.
template <typename T>
void expect_same_outputs(const Host<T>& got, const Host<T>& want, const std::string& what) {
    expect_same_bits(got.grad_ca, want.grad_ca, what + " grad_ca");
    expect_same_bits(got.grad_cb, want.grad_cb, what + " grad_cb");
    expect_same_bits(got.grad_delta_ca, want.grad_delta_ca, what + " grad_delta_ca");
    expect_same_bits(got.grad_delta_cb, want.grad_delta_cb, what + " grad_delta_cb");
    expect_same_bits(got.grad_source, want.grad_source, what + " grad_prepared_source");
    expect_same_bits(got.grad_delta_source, want.grad_delta_source, what + " grad_delta_prepared_source");
    expect_same_fields(got.lambda1, want.lambda1, what + " lambda1");
    expect_same_fields(got.lambda0, want.lambda0, what + " lambda0");
}

// A host of variant V run through both halves of operation 3 over steps
// 0 ... nt - 1 and back.
template <class V>
void forward_and_reverse(Host<typename V::Real>& h, i64 nt, Workspace* w = nullptr) {
    ASSERT_EQ(h.forward(kOp3, nt), MURV_NATIVE_OK);
    ASSERT_EQ(h.reverse(kOp3, nt, nt, w), MURV_NATIVE_OK);
}

struct RunCase {
    const char* name;
    i64 shots;
    bool batched;
    i64 step_ratio;
    i64 source_component, receiver_component;
};

// Several shots (accumulators in use), batched coefficients, one shot;
// stored steps every step, every second and every third; every component.
const RunCase kRunCases[] = {
    {"three shots, shared, ratio 1, x to z", 3, false, 1, MURV_COMPONENT_X, MURV_COMPONENT_Z},
    {"two shots, batched, ratio 2, y to y", 2, true, 2, MURV_COMPONENT_Y, MURV_COMPONENT_Y},
    {"one shot, shared, ratio 3, z to x", 1, false, 3, MURV_COMPONENT_Z, MURV_COMPONENT_X},
    {"two shots, shared, ratio 1, codes 7 and -1 (y)", 2, false, 1, 7, -1},
};

template <class V>
Host<typename V::Real> host_for(const RunCase& rc, i64 nt, std::uint64_t seed) {
    Shape shape = second_order_shape<V::accuracy>(rc.shots, nt, rc.batched);
    shape.source_component = rc.source_component;
    shape.receiver_component = rc.receiver_component;
    Host<typename V::Real> h = make_host<V>(shape, seed);
    h.step_ratio = rc.step_ratio;
    return h;
}

// --------------------------------------------------------------------------
// The perturbation side is the Born adjoint.
// --------------------------------------------------------------------------

// On the same streams and cotangent, operation 3's grad_delta_ca,
// grad_delta_cb, grad_delta_prepared_source and final lambda1 are operation
// 2's (from a zero adjoint state) bit for bit: lambda1 takes the same steps
// and the same correlations in the same order; lambda0 and the background
// gradients change none of them.
TYPED_TEST(Em3dSecondOrder, PerturbationOutputsAreTheBornAdjoints) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 9;
    std::uint64_t seed = 100;
    for (const RunCase& rc : kRunCases) {
        SCOPED_TRACE(rc.name);
        Host<T> second = host_for<V>(rc, nt, seed += 10);
        ASSERT_EQ(second.forward(kOp3, nt), MURV_NATIVE_OK);
        Host<T> born = second;
        born.flags = kDeltaGradients | kStoreBoth;
        ASSERT_EQ(born.reverse(kOp2, nt, nt), MURV_NATIVE_OK);
        ASSERT_EQ(second.reverse(kOp3, nt, nt), MURV_NATIVE_OK);
        ASSERT_FALSE(all_zero(born.grad_delta_ca));
        ASSERT_FALSE(all_zero(born.grad_delta_cb));
        ASSERT_FALSE(all_zero(born.grad_delta_source));
        ASSERT_FALSE(all_zero(second.lambda0.ex));
        expect_same_bits(second.grad_delta_ca, born.grad_delta_ca, "grad_delta_ca");
        expect_same_bits(second.grad_delta_cb, born.grad_delta_cb, "grad_delta_cb");
        expect_same_bits(second.grad_delta_source, born.grad_delta_source, "grad_delta_prepared_source");
        expect_same_fields(second.lambda1, born.lambda1, "lambda1");
    }
}

// --------------------------------------------------------------------------
// Source gradients. From zero states the scattered recording d is linear in
// the prepared source f and the tangent source delta_f jointly, and the two
// source gradients are its adjoint:
//     <d, g> = <f, grad_prepared_source> + <delta_f, grad_delta_prepared_source>,
// each share on its own too.
// --------------------------------------------------------------------------

// The scattered recording of a host's problem from zero states, with the
// sources as given (a forward half that stores nothing).
template <class V>
std::vector<typename V::Real> scattered_recording(Host<typename V::Real> h, i64 nt) {
    zero_states(h);
    h.flags = 0;
    h.stream_mask = 0;
    EXPECT_EQ(h.forward(kOp2, nt), MURV_NATIVE_OK);
    return h.rec_sc;
}

template <typename T>
void expect_pairing(const Dot& lhs, const Dot& rhs, const std::string& what) {
    ASSERT_NE(lhs.value, 0.0L) << what;
    const long double scale = std::max(lhs.magnitude, rhs.magnitude);
    EXPECT_LE(std::abs(static_cast<double>(lhs.value - rhs.value)), rounding<T>() * static_cast<double>(scale))
        << what << ": " << static_cast<double>(lhs.value) << " vs " << static_cast<double>(rhs.value);
}

TYPED_TEST(Em3dSecondOrder, SourceGradientsAreTheAdjointOfTheScatteredRecording) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 9;
    std::uint64_t seed = 200;
    for (const RunCase& rc : kRunCases) {
        SCOPED_TRACE(rc.name);
        Host<T> h = host_for<V>(rc, nt, seed += 10);
        const std::vector<T> f = h.b.base.sources.series, delta_f = h.b.delta_source;
        const std::vector<T> zero(f.size(), T(0));

        Host<T> f_only = h, delta_only = h;
        delta_only.b.base.sources.series = zero;
        f_only.b.delta_source = zero;
        const std::vector<T> d = scattered_recording<V>(h, nt);
        const std::vector<T> d_f = scattered_recording<V>(f_only, nt);
        const std::vector<T> d_delta = scattered_recording<V>(delta_only, nt);
        ASSERT_FALSE(all_zero(d_f));
        ASSERT_FALSE(all_zero(d_delta));
        std::vector<T> sum(d.size());
        for (std::size_t i = 0; i < d.size(); ++i) sum[i] = d_f[i] + d_delta[i];
        em3d_test::expect_close(d, sum, rounding<T>(), "scattered recording against the sum of its shares");

        // The reverse half overwrites source gradients full of NaN.
        zero_states(h);
        fill(h.grad_source, quiet_nan<T>());
        fill(h.grad_delta_source, quiet_nan<T>());
        forward_and_reverse<V>(h, nt);
        ASSERT_FALSE(all_zero(h.grad_source));
        ASSERT_FALSE(all_zero(h.grad_delta_source));
        const std::vector<T>& g = h.grad_rec_sc;
        expect_pairing<T>(Dot().add(d, g), Dot().add(f, h.grad_source).add(delta_f, h.grad_delta_source),
                          "both sources");
        expect_pairing<T>(Dot().add(d_f, g), Dot().add(f, h.grad_source), "prepared source");
        expect_pairing<T>(Dot().add(d_delta, g), Dot().add(delta_f, h.grad_delta_source), "tangent source");

        // Inactive locations give 0 in both.
        const i64 cells = h.cells(), ns = h.n_sources();
        for (i64 t = 0; t < nt; ++t) {
            for (i64 s = 0; s < h.shots(); ++s) {
                for (i64 j = 0; j < ns; ++j) {
                    if (em3d_ref::active(h.b.base.sources.locations[static_cast<std::size_t>(s * ns + j)], cells)) {
                        continue;
                    }
                    const auto i = static_cast<std::size_t>((t * h.shots() + s) * ns + j);
                    EXPECT_EQ(h.grad_source[i], T(0)) << "row " << t << " shot " << s << " source " << j;
                    EXPECT_EQ(h.grad_delta_source[i], T(0)) << "row " << t << " shot " << s << " source " << j;
                }
            }
        }
    }
}

// --------------------------------------------------------------------------
// A zero perturbation, and what a call starts from and clears.
// --------------------------------------------------------------------------

// With delta_ca = delta_cb = 0 nothing drives lambda0: it and the prepared
// source's gradient come out exactly zero (from arrays full of NaN), while
// lambda1 and the tangent side are not.
TYPED_TEST(Em3dSecondOrder, ZeroPerturbationGivesAZeroBackgroundAdjoint) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 8;
    std::uint64_t seed = 300;
    for (const RunCase& rc : kRunCases) {
        SCOPED_TRACE(rc.name);
        Host<T> h = host_for<V>(rc, nt, seed += 10);
        fill(h.b.delta_ca, T(0));
        fill(h.b.delta_cb, T(0));
        for (std::vector<T>* v : h.lambda0.all()) fill(*v, quiet_nan<T>());
        fill(h.grad_source, quiet_nan<T>());
        forward_and_reverse<V>(h, nt);
        for (std::size_t i = 0; i < 18; ++i) {
            EXPECT_TRUE(all_zero(*h.lambda0.all()[i])) << "lambda0 " << em3d_ref::kFieldNames[i];
        }
        EXPECT_TRUE(all_zero(h.grad_source));
        EXPECT_FALSE(all_zero(h.lambda1.ex));
        EXPECT_FALSE(all_zero(h.grad_delta_source));
        EXPECT_FALSE(all_zero(h.grad_delta_ca));
        EXPECT_FALSE(all_zero(h.grad_ca));  // lambda1 against the scattered streams
        EXPECT_FALSE(all_zero(h.grad_cb));
    }
}

// Garbage in both adjoint sets, in every output and in the workspace
// changes nothing, and a second call on the arrays the first one left
// repeats it: every call is one whole sweep from zero.
TYPED_TEST(Em3dSecondOrder, EveryCallStartsAfresh) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 8;
    std::uint64_t seed = 400;
    for (const RunCase& rc : kRunCases) {
        SCOPED_TRACE(rc.name);
        Host<T> clean = host_for<V>(rc, nt, seed += 10);
        ASSERT_EQ(clean.forward(kOp3, nt), MURV_NATIVE_OK);
        Host<T> dirty = clean;
        const murv_native_plan_config c = clean.config(kOp3, nt, nt);
        Workspace zeroed(c, 0x00);
        ASSERT_EQ(clean.reverse(kOp3, nt, nt, &zeroed), MURV_NATIVE_OK);
        ASSERT_FALSE(all_zero(clean.grad_ca));
        ASSERT_FALSE(all_zero(clean.grad_cb));
        ASSERT_FALSE(all_zero(clean.grad_source));

        std::mt19937_64 rng(seed);
        for (Fields<T>* f : {&dirty.lambda1, &dirty.lambda0}) {
            for (std::vector<T>* v : f->all()) *v = uniform<T>(rng, dirty.count(), -3.0, 3.0);
        }
        for (std::vector<T>* v : {&dirty.grad_ca, &dirty.grad_cb, &dirty.grad_delta_ca, &dirty.grad_delta_cb,
                                  &dirty.grad_source, &dirty.grad_delta_source}) {
            fill(*v, quiet_nan<T>());
        }
        Workspace garbage(c, 0xC3);
        ASSERT_EQ(dirty.reverse(kOp3, nt, nt, &garbage), MURV_NATIVE_OK);
        expect_same_outputs(dirty, clean, "from garbage");
        ASSERT_EQ(dirty.reverse(kOp3, nt, nt, &garbage), MURV_NATIVE_OK);
        expect_same_outputs(dirty, clean, "second call");
    }
}

// A call clears the source-gradient rows of its own steps only and the
// gradients it is asked for only: with step_end 8 and 5 steps, rows 0-2
// keep what they held, and an unrequested gradient is neither cleared nor
// written. A requested one is the same whatever else is requested.
TYPED_TEST(Em3dSecondOrder, ClearsOnlyItsRowsAndItsRequestedGradients) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 total = 8, nt = 5;
    const T sentinel = static_cast<T>(test_compare::kReceiverSentinel);
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "shared");
        Host<T> base = make_host<V>(second_order_shape<V::accuracy>(2, total, batched), 500 + batched);
        ASSERT_EQ(base.forward(kOp3, total), MURV_NATIVE_OK);
        Host<T> all = base;
        ASSERT_EQ(all.reverse(kOp3, total, nt), MURV_NATIVE_OK);
        // Each gradient requested once and left out at least once.
        const std::uint32_t requests[] = {kGradCa | kGradDeltaCb, kGradCb | kGradDeltaCa, 0};
        for (std::uint32_t r : requests) {
            SCOPED_TRACE("requests " + std::to_string(r));
            Host<T> h = base;
            h.flags = r | kStoreBoth;
            for (std::vector<T>* v : {&h.grad_ca, &h.grad_cb, &h.grad_delta_ca, &h.grad_delta_cb, &h.grad_source,
                                      &h.grad_delta_source}) {
                fill(*v, sentinel);
            }
            ASSERT_EQ(h.reverse(kOp3, total, nt), MURV_NATIVE_OK);
            const std::pair<std::uint32_t, std::pair<const std::vector<T>*, const std::vector<T>*>> grads[] = {
                {kGradCa, {&h.grad_ca, &all.grad_ca}},
                {kGradCb, {&h.grad_cb, &all.grad_cb}},
                {kGradDeltaCa, {&h.grad_delta_ca, &all.grad_delta_ca}},
                {kGradDeltaCb, {&h.grad_delta_cb, &all.grad_delta_cb}},
            };
            for (auto [bit, arrays] : grads) {
                if (r & bit) {
                    expect_same_bits(*arrays.first, *arrays.second, "requested gradient " + std::to_string(bit));
                } else {
                    EXPECT_EQ(*arrays.first, std::vector<T>(arrays.first->size(), sentinel))
                        << "unrequested gradient " << bit;
                }
            }
            const std::size_t before = static_cast<std::size_t>((total - nt) * h.shots() * h.n_sources());
            for (auto [got, want] : {std::pair{&h.grad_source, &all.grad_source},
                                     std::pair{&h.grad_delta_source, &all.grad_delta_source}}) {
                EXPECT_TRUE(std::all_of(got->begin(), got->begin() + static_cast<std::ptrdiff_t>(before),
                                        [sentinel](T x) { return x == sentinel; }))
                    << "rows before the call's steps";
                EXPECT_TRUE(std::equal(got->begin() + static_cast<std::ptrdiff_t>(before), got->end(),
                                       want->begin() + static_cast<std::ptrdiff_t>(before)))
                    << "rows of the call's steps";
            }
            expect_same_fields(h.lambda1, all.lambda1, "lambda1");
            expect_same_fields(h.lambda0, all.lambda0, "lambda0");
        }
    }
}

// A host may call the exported kernel itself: with the arguments the C
// interface would pass it gives the same result, bit for bit.
TYPED_TEST(Em3dSecondOrder, ExportedKernelGivesTheResultOfTheCInterface) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 7;
    std::uint64_t seed = 600;
    for (const RunCase& rc : kRunCases) {
        SCOPED_TRACE(rc.name);
        Host<T> via_interface = host_for<V>(rc, nt, seed += 10);
        ASSERT_EQ(via_interface.forward(kOp3, nt), MURV_NATIVE_OK);
        Host<T> direct = via_interface;
        ASSERT_EQ(via_interface.reverse(kOp3, nt, nt), MURV_NATIVE_OK);
        Workspace w(direct.config(kOp3, nt, nt), 0x5C);
        run_kernel<V>(direct, w, nt, KernelCall{});
        ASSERT_FALSE(all_zero(direct.grad_ca));
        expect_same_outputs(direct, via_interface, "direct call");
    }
}

// --------------------------------------------------------------------------
// grad_ca and grad_cb are derivatives. With the prepared source, the
// perturbations and the cotangent g fixed and zero states,
//     J(ca, cb) = <d_sc(ca, cb), g>,
// d_sc the scattered recording of the Born forward, and grad_ca = dJ/dca,
// grad_cb = dJ/dcb cell by cell (step ratio 1: every step stored).
// --------------------------------------------------------------------------

struct DerivativeCase {
    const char* name;
    i64 shots;
    bool batched;
};
const DerivativeCase kDerivativeCases[] = {
    {"three shots, shared coefficients", 3, false},
    {"two shots, batched coefficients", 2, true},
};
constexpr i64 kDerivativeSteps = 10;

template <class V>
Host<double> derivative_host(const DerivativeCase& dc, std::uint64_t seed) {
    Host<double> h = make_host<V>(second_order_shape<V::accuracy>(dc.shots, kDerivativeSteps, dc.batched), seed);
    zero_states(h);
    return h;
}

// J at the coefficients `at` holds. The pairings run on one host, reused
// from evaluation to evaluation: each sets up what it needs.
template <class V>
long double pairing_j(Host<double>& at) {
    zero_states(at);
    at.flags = 0;
    at.stream_mask = 0;
    EXPECT_EQ(at.forward(kOp2, kDerivativeSteps), MURV_NATIVE_OK);
    return Dot().add(at.rec_sc, at.grad_rec_sc).value;
}

// The same pairing from the Born adjoint at the host's ca and cb: its
// gradients against the perturbations they belong to.
template <class V>
long double pairing_k(Host<double>& at) {
    zero_states(at);
    at.flags = kDeltaGradients | kStoreBoth;
    at.stream_mask = 0x3F;  // the background streams
    EXPECT_EQ(at.forward(kOp2, kDerivativeSteps), MURV_NATIVE_OK);
    for (std::vector<double>* v : at.lambda1.all()) fill(*v, 0.0);
    EXPECT_EQ(at.reverse(kOp2, kDerivativeSteps, kDerivativeSteps), MURV_NATIVE_OK);
    return Dot()
        .add(at.grad_delta_ca, at.b.delta_ca)
        .add(at.grad_delta_cb, at.b.delta_cb)
        .add(at.grad_delta_source, at.b.delta_source)
        .value;
}

// Central differences of `pairing` along `direction` in coefficient
// `which` (0 ca, 1 cb) at steps e and e / 2, evaluated on `work`, whose
// coefficient is left as it was.
template <class Pairing>
std::pair<long double, long double> central_differences(Host<double>& work, int which,
                                                         const std::vector<double>& direction, double e,
                                                         Pairing pairing) {
    std::vector<double>& coefficient = which == 0 ? work.model().ca : work.model().cb;
    const std::vector<double> original = coefficient;
    const auto at = [&](double step) {
        for (std::size_t i = 0; i < direction.size(); ++i) coefficient[i] = original[i] + step * direction[i];
        const long double plus = pairing(work);
        for (std::size_t i = 0; i < direction.size(); ++i) coefficient[i] = original[i] - step * direction[i];
        const long double minus = pairing(work);
        return (plus - minus) / (2 * static_cast<long double>(step));
    };
    const std::pair<long double, long double> fd{at(e), at(e / 2)};
    coefficient = original;
    return fd;
}

// A central difference falls as e^2 towards the derivative: the remainders
// at e and e / 2 are in the ratio 4, and the extrapolation of the two agrees
// with it far below either.
void expect_derivative(long double analytic, std::pair<long double, long double> fd, double scale,
                       const std::string& what) {
    const long double r1 = fd.first - analytic, r2 = fd.second - analytic;
    const long double extrapolated = (4 * fd.second - fd.first) / 3;
    EXPECT_LE(std::abs(static_cast<double>(extrapolated - analytic)), 1e-8 * scale)
        << what << ": gradient " << static_cast<double>(analytic) << ", differences "
        << static_cast<double>(fd.first) << ", " << static_cast<double>(fd.second);
    if (std::abs(static_cast<double>(r1)) > 1e-9 * scale) {
        const double ratio = static_cast<double>(r1 / r2);
        EXPECT_GT(ratio, 3.5) << what << ": remainders " << static_cast<double>(r1) << ", "
                              << static_cast<double>(r2);
        EXPECT_LT(ratio, 4.5) << what << ": remainders " << static_cast<double>(r1) << ", "
                              << static_cast<double>(r2);
    }
}

// The cells perturbed one at a time: the source cell of shot 0, its
// neighbour along x, a receiver's cell, a cell in the lower y strip and one
// in the upper z strip, the first corner of the update box, and a cell
// outside the box, where the coefficients are never read.
std::vector<i64> chosen_cells(const em3d_ref::Grid& g, int accuracy) {
    const i64 h = accuracy / 2;
    const i64 source = em3d_test::interior_cell(g.n, 0);
    const i64 receiver = em3d_test::interior_cell(g.n, 1) + g.n[kX] * g.n[kY];
    return {source,
            source + 1,
            receiver,
            g.index(0, g.n[kZ] / 2, h + 1, g.n[kX] / 2),
            g.index(0, g.n[kZ] - h - 1, g.n[kY] / 2, g.n[kX] / 2 - 1),
            g.index(0, h, h, h),
            0};
}

TYPED_TEST(Em3dSecondOrderDouble, BackgroundGradientsAreDerivativesOfTheScatteredRecording) {
    using V = TypeParam;
    std::uint64_t seed = 700;
    for (const DerivativeCase& dc : kDerivativeCases) {
        SCOPED_TRACE(dc.name);
        const Host<double> base = derivative_host<V>(dc, seed += 10);
        Host<double> h = base;
        forward_and_reverse<V>(h, kDerivativeSteps);
        Host<double> work = base;
        const auto j = [](Host<double>& at) { return pairing_j<V>(at); };
        const double e = 1e-3;
        for (int which = 0; which < 2; ++which) {
            const std::vector<double>& grad = which == 0 ? h.grad_ca : h.grad_cb;
            const char* name = which == 0 ? "grad_ca" : "grad_cb";
            const double scale = max_abs(grad);
            ASSERT_GT(scale, 0.0) << name;
            // Cell by cell (in the last shot's block when batched).
            const i64 block = dc.batched ? (dc.shots - 1) * base.cells() : 0;
            for (i64 cell : chosen_cells(base.grid(), V::accuracy)) {
                std::vector<double> unit(grad.size(), 0.0);
                unit[static_cast<std::size_t>(block + cell)] = 1.0;
                const double analytic = grad[static_cast<std::size_t>(block + cell)];
                const auto fd = central_differences(work, which, unit, e, j);
                expect_derivative(analytic, fd, scale, std::string(name) + " at cell " + std::to_string(cell));
                if (cell == 0) {
                    EXPECT_EQ(analytic, 0.0) << name << " outside the update box";
                    EXPECT_EQ(fd.first, 0.0L) << name << " outside the update box";
                }
            }
            // Along a random direction.
            std::mt19937_64 rng(seed + which);
            const std::vector<double> v = uniform<double>(rng, static_cast<i64>(grad.size()), -1.0, 1.0);
            const long double analytic = Dot().add(grad, v).value;
            expect_derivative(analytic, central_differences(work, which, v, e, j),
                              std::abs(static_cast<double>(analytic)),
                              std::string(name) + " along a random direction");
        }
    }
}

// The same derivatives taken of the Born adjoint's outputs paired with the
// perturbations: <grad_delta_ca, delta_ca> + <grad_delta_cb, delta_cb> +
// <grad_delta_prepared_source, delta_f> at ca + e v (or cb + e v).
TYPED_TEST(Em3dSecondOrderDouble, BackgroundGradientsAreDerivativesOfTheBornAdjointsOutputs) {
    using V = TypeParam;
    std::uint64_t seed = 800;
    for (const DerivativeCase& dc : kDerivativeCases) {
        SCOPED_TRACE(dc.name);
        const Host<double> base = derivative_host<V>(dc, seed += 10);
        Host<double> h = base;
        forward_and_reverse<V>(h, kDerivativeSteps);
        Host<double> work = base;
        const auto k = [](Host<double>& at) { return pairing_k<V>(at); };
        // The pairing itself is J.
        const long double j0 = pairing_j<V>(work), k0 = pairing_k<V>(work);
        EXPECT_NEAR(static_cast<double>(k0 / j0), 1.0, 1e-12);
        for (int which = 0; which < 2; ++which) {
            const std::vector<double>& grad = which == 0 ? h.grad_ca : h.grad_cb;
            std::mt19937_64 rng(seed + which);
            const std::vector<double> v = uniform<double>(rng, static_cast<i64>(grad.size()), -1.0, 1.0);
            const long double analytic = Dot().add(grad, v).value;
            expect_derivative(analytic, central_differences(work, which, v, 1e-3, k),
                              std::abs(static_cast<double>(analytic)),
                              std::string(which == 0 ? "grad_ca" : "grad_cb") + " along a random direction");
        }
    }
}

// --------------------------------------------------------------------------
// Storage the kernel cannot read: the kernel aborts, the interface refuses.
// --------------------------------------------------------------------------

// The process runs no thread of its own: the death tests fork without
// re-running the binary.
template <class V>
class Em3dSecondOrderDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dSecondOrderDeathTest, AllVariants, VariantNames);

const char kStorageMessage[] =
    "born_backward_bggrad currently supports full-precision device storage only for 3D CPU.\n";
// The message as a regular expression matching it whole.
const char kStorageMessageRegex[] =
    "^born_backward_bggrad currently supports full-precision device storage only for 3D CPU\\.\n$";

// Before reading or writing anything, also with no step to run and every
// pointer null.
TYPED_TEST(Em3dSecondOrderDeathTest, KernelAbortsOnStorageItCannotRead) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 3;
    Host<T> h = make_host<V>(second_order_shape<V::accuracy>(2, nt, false), 900);
    Workspace w(h.config(kOp3, nt, nt), 0x00);
    const i64 element = sizeof(T);
    struct Case {
        const char* name;
        KernelCall call;
    };
    // The first by abort with exactly the message, the others by death with
    // the message as a whole-output regular expression.
    EXPECT_EXIT(run_kernel<V>(h, w, nt, KernelCall{.storage_format = MURV_STORAGE_FORMAT_BF16}),
                ::testing::KilledBySignal(SIGABRT), ::testing::Eq(std::string(kStorageMessage)));
    const Case cases[] = {
        {"storage mode 1", {.storage_mode = 1}},
        {"snapshot_bytes one element more", {.bytes_off = element}},
        {"bfloat16 format, no steps, every pointer null", {.storage_format = 1, .arrays = false, .nt = 0}},
        {"one element less, no steps, every pointer null", {.bytes_off = -element, .arrays = false, .nt = 0}},
    };
    for (const Case& k : cases) {
        EXPECT_DEATH(run_kernel<V>(h, w, nt, k.call), kStorageMessageRegex) << k.name;
    }
    // Usable storage, no steps, every pointer null: the kernel returns.
    run_kernel<V>(h, w, nt, KernelCall{.arrays = false, .nt = 0});
}

// The refused calls below find every array, stream and workspace buffer
// full of non-zero values and every slot the call does not use pointing at
// non-zero memory, and must leave all of it, and the records, as it was:
// the host as `pristine`, of which it is a copy.
template <typename T>
struct Untouched {
    const Host<T>& pristine;
    std::vector<std::vector<unsigned char>> workspace;
    std::vector<unsigned char> set, storage, workspace_record;
    std::vector<T> unread;

    template <class Records>
    Untouched(const Host<T>& original, const Records& r, const Workspace& w, const std::vector<T>& unread_memory)
        : pristine(original), set(bytes_of(r.set)), storage(bytes_of(r.storage)),
          workspace_record(bytes_of(w.record)), unread(unread_memory) {
        for (int i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) workspace.push_back(w.contents(i));
    }

    template <class Records>
    void expect_same(Host<T>& h, const Records& r, const Workspace& w, const std::vector<T>& unread_memory) {
        const auto now = h.every_array();
        const auto then = pristine.every_array();
        for (std::size_t i = 0; i < now.size(); ++i) expect_same_bits(*now[i], *then[i], "array " + std::to_string(i));
        EXPECT_EQ(h.b.base.sources.locations, pristine.b.base.sources.locations);
        EXPECT_EQ(h.b.base.receivers.locations, pristine.b.base.receivers.locations);
        for (int i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) {
            EXPECT_EQ(w.contents(i), workspace[static_cast<std::size_t>(i)]) << "workspace buffer " << i;
        }
        EXPECT_EQ(bytes_of(r.set), set) << "buffer set";
        EXPECT_EQ(bytes_of(r.storage), storage) << "storage record";
        EXPECT_EQ(bytes_of(w.record), workspace_record) << "workspace record";
        expect_same_bits(unread_memory, unread, "memory of unused slots");
    }
};

// The records of a refused call: the host's set with every slot operation
// 3's reverse half does not name pointing at `unread`, and its storage with
// the unused buffers pointing there too.
template <typename T>
struct RefusalRecords {
    murv_native_buffer_set set;
    murv_native_storage storage;

    RefusalRecords(Host<T>& h, std::vector<T>& unread) : set(h.buffer_set()), storage(h.storage()) {
        for (int slot = 0; slot < MURV_NATIVE_BUFFER_SLOTS; ++slot) {
            if (set.buffers[slot] == nullptr) set.buffers[slot] = unread.data();
        }
        for (int j = kStreams; j < MURV_NATIVE_STORAGE_BUFFERS; ++j) storage.buffers[j] = unread.data();
    }
};

// A host of two shots whose every array, streams included, holds non-zero
// values.
template <class V>
Host<typename V::Real> non_zero_host(i64 nt, std::uint64_t seed) {
    using T = typename V::Real;
    Host<T> h = make_host<V>(second_order_shape<V::accuracy>(2, nt, false), seed);
    for (std::vector<T>& v : h.streams) {
        v.assign(static_cast<std::size_t>(Host<T>::stream_rows(nt, 1) * h.count()), T(0));
    }
    std::mt19937_64 rng(seed);
    for (std::vector<T>* v : h.every_array()) {
        for (T& x : *v) {
            if (x == T(0)) x = static_cast<T>(std::uniform_real_distribution<double>(0.5, 1.5)(rng));
        }
    }
    return h;
}

// Gives the buffers the plan requires no bytes of 64 bytes of 0x3C each.
void give_every_buffer(Workspace& w, const murv_native_plan_config& c) {
    const struct murv_native_workspace_requirements r = Workspace::requirements(c);
    for (std::uint32_t i = 0; i < r.buffer_count; ++i) {
        if (r.buffer_bytes[i] == 0) w.give(static_cast<int>(i), 64, 0x3C);
    }
}

struct StorageEdit {
    const char* name;
    std::int32_t format;
    i64 snapshot_elements_off;  // snapshot_bytes: one shot's cells plus this many elements
    bool zero_bytes;            // snapshot_bytes: 0
    std::uint32_t flags;
    i64 nt;
};

// Through the interface the same storage is refused with status 1, with or
// without a gradient to compute, before anything is touched.
TYPED_TEST(Em3dSecondOrder, InterfaceRefusesStorageTheKernelCannotRead) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 3;
    const StorageEdit cases[] = {
        {"bfloat16 format, every gradient", MURV_STORAGE_FORMAT_BF16, 0, false, kEveryGradient | kStoreBoth, nt},
        {"bfloat16 format, no gradient", MURV_STORAGE_FORMAT_BF16, 0, false, 0, nt},
        {"snapshot_bytes one element more", 0, 1, false, kEveryGradient | kStoreBoth, nt},
        {"snapshot_bytes one element less, no gradient", 0, -1, false, 0, nt},
        {"snapshot_bytes 0", 0, 0, true, kDeltaGradients | kStoreBoth, nt},
        {"bfloat16 format, no steps", MURV_STORAGE_FORMAT_BF16, 0, false, kEveryGradient | kStoreBoth, 0},
    };
    const Host<T> pristine = non_zero_host<V>(nt, 1000);
    for (const StorageEdit& k : cases) {
        SCOPED_TRACE(k.name);
        Host<T> h = pristine;
        h.flags = k.flags;
        std::vector<T> unread(static_cast<std::size_t>(h.count()), T(-4.5));
        RefusalRecords<T> r(h, unread);
        r.storage.storage_format = k.format;
        r.storage.snapshot_bytes =
            k.zero_bytes ? 0 : (h.cells() + k.snapshot_elements_off) * static_cast<i64>(sizeof(T));
        const murv_native_plan_config c = h.config(kOp3, k.nt, nt);
        Workspace w(c, 0xC3);
        give_every_buffer(w, c);
        Untouched<T> before(pristine, r, w, unread);
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(murv_native_execute_vjp(plan.get(), &r.set, &r.storage, &w.record), MURV_NATIVE_INVALID_ARGUMENT);
        before.expect_same(h, r, w, unread);
    }
}

// --------------------------------------------------------------------------
// Storage coverage: each requested gradient needs its groups stored (the
// background ones by their flags) and all three of each group's buffers
// counted and non-null; a plan without it is refused, touching nothing. A
// gradient asked for alone reads only its own groups.
// --------------------------------------------------------------------------

struct CoverageCase {
    const char* name;
    std::uint32_t flags;
    std::uint32_t count;  // storage buffer_count
    unsigned nulls;       // bit j: storage buffer j null
    murv_native_status status;
};

constexpr unsigned kBgE = 0x007, kBgCurl = 0x038, kScE = 0x1C0, kScCurl = 0xE00;

const CoverageCase kCoverageCases[] = {
    {"ca without the scattered E x buffer", kGradCa | kStoreBoth, 12, 1u << 6, 1},
    {"ca with the scattered E z buffer uncounted", kGradCa | kStoreBoth, 8, 0, 1},
    {"ca without bit 15", kGradCa | kStoreCurl, 12, 0, 1},
    {"ca without the background E z buffer", kGradCa | kStoreBoth, 12, 1u << 2, 1},
    {"cb without bit 16", kGradCb | kStoreE, 12, 0, 1},
    {"cb with the scattered curl z buffer uncounted", kGradCb | kStoreBoth, 11, 0, 1},
    {"cb without the scattered curl y buffer", kGradCb | kStoreBoth, 12, 1u << 10, 1},
    {"cb without the background curl y buffer", kGradCb | kStoreBoth, 12, 1u << 4, 1},
    {"delta_ca without bit 15", kGradDeltaCa | kStoreCurl, 12, 0, 1},
    {"delta_ca without the background E y buffer", kGradDeltaCa | kStoreBoth, 12, 1u << 1, 1},
    {"delta_cb without bit 16", kGradDeltaCb | kStoreE, 12, 0, 1},
    {"delta_cb with the background curl z buffer uncounted", kGradDeltaCb | kStoreBoth, 5, 0, 1},
    {"every gradient, no storage buffer counted", kEveryGradient | kStoreBoth, 0, 0, 1},
    {"ca alone: background and scattered E only", kGradCa | kStoreE, 12, kBgCurl | kScCurl, 0},
    {"cb alone: background and scattered curl only", kGradCb | kStoreCurl, 12, kBgE | kScE, 0},
    {"delta_ca alone: background E only", kGradDeltaCa | kStoreE, 3, 0, 0},
    {"delta_cb alone: background curl only", kGradDeltaCb | kStoreCurl, 6, kBgE, 0},
    {"no gradient, no storage buffer", 0, 0, 0, 0},
};

TYPED_TEST(Em3dSecondOrder, EachGradientNeedsItsStreamsStored) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 3;
    std::uint64_t seed = 1100;
    Host<T> full = non_zero_host<V>(nt, seed);  // every case starts from a copy
    ASSERT_EQ(full.forward(kOp3, nt), MURV_NATIVE_OK);
    Host<T> reference = full;
    ASSERT_EQ(reference.reverse(kOp3, nt, nt), MURV_NATIVE_OK);
    for (const CoverageCase& k : kCoverageCases) {
        SCOPED_TRACE(k.name);
        Host<T> h = full;
        h.flags = k.flags;
        std::vector<T> unread(static_cast<std::size_t>(h.count()), T(-4.5));
        RefusalRecords<T> r(h, unread);
        r.storage.buffer_count = k.count;
        for (int j = 0; j < kStreams; ++j) {
            if ((k.nulls >> j) & 1u) r.storage.buffers[j] = nullptr;
        }
        const murv_native_plan_config c = h.config(kOp3, nt, nt);
        Workspace w(c, 0xC3);
        give_every_buffer(w, c);
        Untouched<T> before(full, r, w, unread);
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);
        ASSERT_EQ(murv_native_execute_vjp(plan.get(), &r.set, &r.storage, &w.record), k.status);
        if (k.status != MURV_NATIVE_OK) {
            before.expect_same(h, r, w, unread);
            continue;
        }
        // The requested gradient is the one of a call asking for all four;
        // the others keep what they held.
        const std::pair<std::uint32_t, std::pair<std::vector<T>*, std::vector<T>*>> grads[] = {
            {kGradCa, {&h.grad_ca, &reference.grad_ca}},
            {kGradCb, {&h.grad_cb, &reference.grad_cb}},
            {kGradDeltaCa, {&h.grad_delta_ca, &reference.grad_delta_ca}},
            {kGradDeltaCb, {&h.grad_delta_cb, &reference.grad_delta_cb}},
        };
        const std::vector<std::vector<T>*> now = h.every_array();
        const std::vector<const std::vector<T>*> then = std::as_const(full).every_array();
        for (auto [bit, arrays] : grads) {
            if (k.flags & bit) {
                expect_same_bits(*arrays.first, *arrays.second, "requested gradient " + std::to_string(bit));
            } else {
                const auto at = std::find(now.begin(), now.end(), arrays.first) - now.begin();
                expect_same_bits(*arrays.first, *then[static_cast<std::size_t>(at)],
                                 "unrequested gradient " + std::to_string(bit));
            }
        }
        expect_same_bits(h.grad_source, reference.grad_source, "grad_prepared_source");
        expect_same_bits(h.grad_delta_source, reference.grad_delta_source, "grad_delta_prepared_source");
    }
}

// --------------------------------------------------------------------------
// Workspace requirements are what the kernels use.
// --------------------------------------------------------------------------

struct WorkspaceCase {
    const char* name;
    i64 shots;
    bool batched;
};
const WorkspaceCase kWorkspaceCases[] = {
    {"three shots, unbatched gradients (accumulators)", 3, false},
    {"two shots, batched gradients", 2, true},
    {"one shot", 1, false},
};

// Every workspace buffer allocated with exactly its required bytes (null
// for none) gives the result of buffers twice as large full of garbage, bit
// for bit (an instrumented build catches any access beyond a requirement);
// the accumulators are written exactly when the requirements size them; and
// buffers the plan requires no bytes of, given anyway, are never written.
TYPED_TEST(Em3dSecondOrder, WorkspaceOfExactlyTheRequiredSizesIsEnough) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 4;
    std::uint64_t seed = 1200;
    for (const WorkspaceCase& wc : kWorkspaceCases) {
        for (std::uint32_t op : {kOp2, kOp3}) {
            SCOPED_TRACE(std::string(wc.name) + (op == kOp2 ? ", operation 2" : ", operation 3"));
            Host<T> base = make_host<V>(second_order_shape<V::accuracy>(wc.shots, nt, wc.batched), seed += 10);
            if (op == kOp2) base.flags = kDeltaGradients | kStoreBoth;
            ASSERT_EQ(base.forward(op, nt), MURV_NATIVE_OK);
            const murv_native_plan_config c = base.config(op, nt, nt);
            const struct murv_native_workspace_requirements req = Workspace::requirements(c);

            Host<T> roomy = base;
            Workspace large(c, 0xC3, 2);
            ASSERT_EQ(roomy.reverse(op, nt, nt, &large), MURV_NATIVE_OK);
            ASSERT_FALSE(all_zero(roomy.grad_delta_ca));

            Host<T> exact = base;
            Workspace tight(c, 0xC3);
            for (std::uint32_t i = 0; i < req.buffer_count; ++i) {
                EXPECT_EQ(tight.record.buffers[i] == nullptr, req.buffer_bytes[i] == 0) << "buffer " << i;
            }
            ASSERT_EQ(exact.reverse(op, nt, nt, &tight), MURV_NATIVE_OK);
            expect_same_outputs(exact, roomy, "exact workspace");
            for (std::uint32_t i = 1; i < req.buffer_count; ++i) {
                if (req.buffer_bytes[i] != 0) {
                    EXPECT_FALSE(tight.holds_only(static_cast<int>(i), 0xC3)) << "accumulator " << i << " unused";
                }
            }
            const bool accumulators = wc.shots >= 2 && !wc.batched;
            EXPECT_EQ(req.buffer_bytes[MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT] != 0, accumulators);

            Host<T> guarded = base;
            Workspace zero_sized(c, 0xC3);
            give_every_buffer(zero_sized, c);
            for (std::uint32_t i = 0; i < req.buffer_count; ++i) {
                if (req.buffer_bytes[i] == 0) zero_sized.record.buffer_bytes[i] = 0;
            }
            ASSERT_EQ(guarded.reverse(op, nt, nt, &zero_sized), MURV_NATIVE_OK);
            expect_same_outputs(guarded, roomy, "zero-sized buffers given");
            for (std::uint32_t i = 0; i < req.buffer_count; ++i) {
                if (req.buffer_bytes[i] == 0) {
                    EXPECT_TRUE(zero_sized.holds_only(static_cast<int>(i), 0x3C)) << "buffer " << i << " written";
                }
            }
        }
    }
}

}  // namespace
}  // namespace em3d_second_order
