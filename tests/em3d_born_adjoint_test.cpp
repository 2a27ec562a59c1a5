// The EM3D Born adjoint, the reverse half of operation 2: the kernel
// maxwell_3d_<a>_<T>_born_backward_cpu and the entry point reached through
// murv_native_execute_vjp. Shown here: it is the adjoint of the Born forward
// with respect to the perturbations of ca and cb and the tangent source
// (and of the scattered state); every call clears the gradients it is asked
// for and the source-gradient rows of its steps, while the adjoint state
// carries over; which stored steps it correlates and with what weight; the
// components it injects into and samples; storage it cannot use; where the
// per-shot accumulators are used; and the requests it refuses, which leave
// every byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "em3d_born_adjoint_fixtures.hpp"

namespace em3d_born_adjoint {
namespace {

template <class V>
class Em3dBornAdjoint : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dBornAdjoint, AllVariants, VariantNames);

using em3d_test::kReceiverSentinel;

template <typename T>
T sentinel() {
    return static_cast<T>(kReceiverSentinel);
}

template <typename T>
void fill(std::vector<T>& v, T value) {
    std::fill(v.begin(), v.end(), value);
}

// --------------------------------------------------------------------------
// The adjoint of the Born forward. With the background fixed (its
// coefficients, its prepared source and a non-zero state at step 0), the
// forward half maps the perturbations p = (delta_ca, delta_cb,
// delta_prepared_source) and the scattered state x0 linearly to the
// scattered recording d and the scattered state xT; the reverse half,
// started from the adjoint state yT with cotangent g of d, gives the
// gradients grad p and the adjoint state y0. Then
//     <d, g> + <xT, yT> = <p, grad p> + <x0, y0>,
// and with zero states each perturbation's share holds on its own.
// --------------------------------------------------------------------------

struct AdjointCase {
    const char* name;
    i64 shots;
    bool batched;  // ca, cb and cq with a shot dimension
    bool states;   // non-zero scattered state x0 and adjoint state yT
    i64 source_component, receiver_component;
};

const AdjointCase kAdjointCases[] = {
    {"two shots, shared coefficients", 2, false, false, MURV_COMPONENT_X, MURV_COMPONENT_Z},
    {"two shots, batched coefficients", 2, true, false, MURV_COMPONENT_Y, MURV_COMPONENT_Y},
    {"one shot, shared coefficients", 1, false, false, MURV_COMPONENT_Z, MURV_COMPONENT_X},
    {"one shot, batched coefficients, codes -1 and 7 (y)", 1, true, false, -1, 7},
    {"two shots, shared coefficients, non-zero states", 2, false, true, MURV_COMPONENT_X, MURV_COMPONENT_Z},
    {"one shot, batched coefficients, non-zero states", 1, true, true, MURV_COMPONENT_Y, MURV_COMPONENT_X},
};

constexpr i64 kAdjointSteps = 10;

TYPED_TEST(Em3dBornAdjoint, IsTheAdjointOfTheBornForward) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = kAdjointSteps;
    std::uint64_t seed = 1000;
    for (const AdjointCase& ac : kAdjointCases) {
        SCOPED_TRACE(ac.name);
        Shape shape = born_adjoint_shape<V::accuracy>(ac.shots, nt, ac.batched);
        shape.source_component = ac.source_component;
        shape.receiver_component = ac.receiver_component;
        Host<T> h = make_host<V>(shape, seed += 10);
        std::mt19937_64 rng(seed + 5);
        const i64 n = h.count();
        // States of the size of the other terms.
        const auto scaled_fields = [&](double amplitude) {
            Fields<T> f = random_fields<T>(n, rng);
            for (std::vector<T>* v : f.all()) {
                for (T& x : *v) x = static_cast<T>(amplitude * x);
            }
            return f;
        };
        const Fields<T> x0 = ac.states ? scaled_fields(0.05) : filled_fields<T>(n, T(0));
        h.sc = x0;
        const Host<T> before_forward = h;

        ASSERT_EQ(h.forward(nt), MURV_NATIVE_OK);
        const Fields<T> xT = h.sc;
        const std::vector<T> d = h.rec_sc;
        h.grad_rec_sc = uniform<T>(rng, static_cast<i64>(d.size()), -1.0, 1.0);
        const Fields<T> yT = ac.states ? scaled_fields(0.05) : filled_fields<T>(n, T(0));
        h.lambda = yT;
        // Outputs full of garbage: every call clears them.
        fill(h.grad_delta_ca, sentinel<T>());
        fill(h.grad_delta_cb, sentinel<T>());
        fill(h.grad_delta_source, sentinel<T>());
        ASSERT_EQ(h.reverse(nt, nt), MURV_NATIVE_OK);

        Dot recording, final_state, ca, cb, source, initial_state;
        recording.add(d, h.grad_rec_sc);
        final_state.add(xT, yT);
        ca.add(h.b.delta_ca, h.grad_delta_ca);
        cb.add(h.b.delta_cb, h.grad_delta_cb);
        source.add(h.b.delta_source, h.grad_delta_source);
        initial_state.add(x0, h.lambda);
        const double lhs = recording.value + final_state.value;
        const double rhs = ca.value + cb.value + source.value + initial_state.value;
        const double magnitude = recording.magnitude + final_state.magnitude + ca.magnitude + cb.magnitude +
                                 source.magnitude + initial_state.magnitude;
        EXPECT_NEAR(lhs, rhs, rounding<T>() * magnitude)
            << "<d, g> " << recording.value << ", <xT, yT> " << final_state.value << ", <delta_ca, grad> "
            << ca.value << ", <delta_cb, grad> " << cb.value << ", <delta_source, grad> " << source.value
            << ", <x0, y0> " << initial_state.value;
        // Each perturbation carries weight of its own.
        for (const Dot* part : {&ca, &cb, &source}) EXPECT_GT(part->magnitude, 1e-3 * magnitude);

        // Every source-gradient element is written, 0 at the inactive
        // locations (negative, at the cell count, extreme) in every row.
        const i64 cells = h.cells(), ns = h.n_sources();
        for (i64 t = 0; t < nt; ++t) {
            for (i64 s = 0; s < h.shots(); ++s) {
                for (i64 j = 0; j < ns; ++j) {
                    const T v = h.grad_delta_source[static_cast<std::size_t>((t * h.shots() + s) * ns + j)];
                    const i64 loc = h.b.base.sources.locations[static_cast<std::size_t>(s * ns + j)];
                    ASSERT_NE(v, sentinel<T>()) << "source " << j << ", step " << t << ", shot " << s;
                    if (!em3d_ref::active(loc, cells)) {
                        ASSERT_EQ(v, T(0)) << "inactive source " << j << ", step " << t << ", shot " << s;
                    }
                }
            }
        }
        if (ac.states) continue;

        // One perturbation at a time, the others zero.
        for (int part = 0; part < 3; ++part) {
            SCOPED_TRACE(part == 0 ? "delta_ca alone" : part == 1 ? "delta_cb alone" : "delta_prepared_source alone");
            Host<T> one = before_forward;
            if (part != 0) fill(one.b.delta_ca, T(0));
            if (part != 1) fill(one.b.delta_cb, T(0));
            if (part != 2) fill(one.b.delta_source, T(0));
            ASSERT_EQ(one.forward(nt), MURV_NATIVE_OK);
            Dot left, right;
            left.add(one.rec_sc, h.grad_rec_sc);
            right.add(part == 0 ? one.b.delta_ca : part == 1 ? one.b.delta_cb : one.b.delta_source,
                      part == 0 ? h.grad_delta_ca : part == 1 ? h.grad_delta_cb : h.grad_delta_source);
            EXPECT_NEAR(left.value, right.value, rounding<T>() * (left.magnitude + right.magnitude))
                << "<J p, g> " << left.value << ", <p, J^T g> " << right.value;
            EXPECT_GT(std::abs(right.value), 1e-3 * right.magnitude);
        }
    }
}

// --------------------------------------------------------------------------
// Calls over blocks of steps. A problem of `steps` steps run forward with
// both groups stored, a non-zero adjoint state and random cotangents.
// --------------------------------------------------------------------------

template <class V>
Host<typename V::Real> forward_run(i64 shots, bool batched, i64 steps, i64 ratio, std::uint64_t seed) {
    using T = typename V::Real;
    Host<T> h = make_host<V>(born_adjoint_shape<V::accuracy>(shots, steps, batched), seed);
    h.step_ratio = ratio;
    EXPECT_EQ(h.forward(steps), MURV_NATIVE_OK);
    std::mt19937_64 rng(seed + 3);
    h.grad_rec_sc = uniform<T>(rng, static_cast<i64>(h.grad_rec_sc.size()), -1.0, 1.0);
    h.lambda = random_fields<T>(h.count(), rng);
    fill(h.grad_delta_ca, quiet_nan<T>());
    fill(h.grad_delta_cb, quiet_nan<T>());
    fill(h.grad_delta_source, sentinel<T>());
    return h;
}

struct SplitCase {
    const char* name;
    i64 shots;
    bool batched;
    i64 step_ratio;
};

// Two calls over [10, 20) then [0, 10) against one over [0, 20), the
// adjoint state carried from the first call to the second: the adjoint
// state and the source gradient are the same bit for bit (each call writes
// the rows of its own steps only), while the gradients after the second
// call are those of steps [0, 10) alone: the whole run's minus the first
// call's, to rounding, and bit for bit what the second call gives when the
// outputs hold NaN before it.
TYPED_TEST(Em3dBornAdjoint, EveryCallReturnsTheGradientsOfItsOwnSteps) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 20, cut = 10;
    const SplitCase cases[] = {
        {"two shots, shared coefficients (accumulators)", 2, false, 1},
        {"one shot, shared coefficients", 1, false, 1},
        {"two shots, batched coefficients, step_ratio 2", 2, true, 2},
    };
    std::uint64_t seed = 2000;
    for (const SplitCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        Host<T> h = forward_run<V>(sc.shots, sc.batched, nt, sc.step_ratio, seed += 10);
        // Zero outputs at the start: a call that added into them would give
        // the right whole run, and the sum of both calls after the second.
        fill(h.grad_delta_ca, T(0));
        fill(h.grad_delta_cb, T(0));

        Host<T> whole = h;
        ASSERT_EQ(whole.reverse(nt, nt), MURV_NATIVE_OK);

        Host<T> split = h;
        ASSERT_EQ(split.reverse(nt, nt - cut), MURV_NATIVE_OK);
        const std::vector<T> first_ca = split.grad_delta_ca, first_cb = split.grad_delta_cb;
        ASSERT_FALSE(all_zero(first_ca));
        ASSERT_FALSE(all_zero(first_cb));
        const std::size_t later = static_cast<std::size_t>(cut * h.shots() * h.n_sources());
        EXPECT_TRUE(std::all_of(split.grad_delta_source.begin(), split.grad_delta_source.begin() + later,
                                [](T x) { return x == sentinel<T>(); }))
            << "the first call wrote source-gradient rows of steps it does not run";

        // The second call from the state the first left, outputs full of NaN.
        Host<T> restarted = split;
        fill(restarted.grad_delta_ca, quiet_nan<T>());
        fill(restarted.grad_delta_cb, quiet_nan<T>());
        ASSERT_EQ(split.reverse(cut, cut), MURV_NATIVE_OK);
        ASSERT_EQ(restarted.reverse(cut, cut), MURV_NATIVE_OK);

        expect_same_fields(split.lambda, whole.lambda, "adjoint state");
        expect_same_bits(split.grad_delta_source, whole.grad_delta_source, "grad_delta_prepared_source");
        expect_same_bits(split.grad_delta_ca, restarted.grad_delta_ca, "second call's grad_delta_ca");
        expect_same_bits(split.grad_delta_cb, restarted.grad_delta_cb, "second call's grad_delta_cb");
        ASSERT_FALSE(all_zero(split.grad_delta_ca));
        ASSERT_FALSE(all_zero(split.grad_delta_cb));
        expect_difference(split.grad_delta_ca, whole.grad_delta_ca, first_ca, rounding<T>() / 4, "grad_delta_ca");
        expect_difference(split.grad_delta_cb, whole.grad_delta_cb, first_cb, rounding<T>() / 4, "grad_delta_cb");
    }
}

// A call of no steps leaves the adjoint state and the source gradient as
// they were, and returns the requested gradients zero; an unrequested one is
// left as it was.
TYPED_TEST(Em3dBornAdjoint, CallOfNoStepsReturnsZeroGradients) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Case {
        const char* name;
        i64 shots;
        bool batched;
        std::uint32_t requests;
    };
    const Case cases[] = {
        {"two shots, shared coefficients", 2, false, kBothGradients},
        {"two shots, batched coefficients", 2, true, kBothGradients},
        {"one shot", 1, false, kBothGradients},
        {"two shots, delta_cb gradient only", 2, false, kGradDeltaCb},
        {"two shots, delta_ca gradient only", 2, false, kGradDeltaCa},
    };
    std::uint64_t seed = 3000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Host<T> h = forward_run<V>(k.shots, k.batched, 8, 1, seed += 10);
        h.flags = k.requests | kStoreBoth;
        const Host<T> before = h;
        ASSERT_EQ(h.reverse(7, 0), MURV_NATIVE_OK);
        expect_same_fields(h.lambda, before.lambda, "adjoint state");
        expect_same_bits(h.grad_delta_source, before.grad_delta_source, "grad_delta_prepared_source");
        for (auto [bit, got, was] : {std::tuple{kGradDeltaCa, &h.grad_delta_ca, &before.grad_delta_ca},
                                     std::tuple{kGradDeltaCb, &h.grad_delta_cb, &before.grad_delta_cb}}) {
            if (k.requests & bit) {
                EXPECT_TRUE(all_zero(*got)) << "requested gradient " << bit;
            } else {
                expect_same_bits(*got, *was, "unrequested gradient");
            }
        }
    }
}

// --------------------------------------------------------------------------
// Direct kernel calls: storage, requests and accumulators.
// --------------------------------------------------------------------------

// Storage the kernel cannot use (storage_mode or storage_format not 0,
// snapshot_bytes not one shot's cells of T) switches both correlations off
// for the call: the requested gradients come back zero, while the adjoint
// state and the source gradient are those of a call with usable storage.
TYPED_TEST(Em3dBornAdjoint, UnusableStorageGivesZeroGradientsInADirectCall) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Case {
        const char* name;
        i64 mode, format, bytes_off;
    };
    const Case cases[] = {
        {"storage_format 1", 0, 1, 0},
        {"snapshot_bytes one element over", 0, 0, 1},
        {"snapshot_bytes one element short", 0, 0, -1},
        {"storage_mode 1", 1, 0, 0},
    };
    for (i64 shots : {2, 1}) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        const Host<T> h = forward_run<V>(shots, false, 6, 1, 4000 + static_cast<std::uint64_t>(shots));
        std::vector<T> acc_a(static_cast<std::size_t>(h.count()), quiet_nan<T>()), acc_b = acc_a;
        Host<T> usable = h;
        KernelCall<T> call;
        if (shots > 1) call.ca_accumulator = acc_a.data(), call.cb_accumulator = acc_b.data();
        run_kernel<V>(usable, 6, 6, call);
        ASSERT_FALSE(all_zero(usable.grad_delta_ca));
        ASSERT_FALSE(all_zero(usable.grad_delta_cb));
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            Host<T> u = h;
            KernelCall<T> bad = call;
            bad.storage_mode = k.mode;
            bad.storage_format = k.format;
            bad.bytes_off = k.bytes_off;
            run_kernel<V>(u, 6, 6, bad);
            EXPECT_TRUE(all_zero(u.grad_delta_ca));
            EXPECT_TRUE(all_zero(u.grad_delta_cb));
            expect_same_fields(u.lambda, usable.lambda, "adjoint state");
            expect_same_bits(u.grad_delta_source, usable.grad_delta_source, "grad_delta_prepared_source");
        }
    }
}

// A gradient that is not requested is neither cleared nor changed, and its
// accumulator, even when given, is not touched; the other gradient, the
// adjoint state and the source gradient are those of a call requesting both.
// Through the C interface (the accumulator handed over although the plan
// needs none) and by a direct kernel call.
TYPED_TEST(Em3dBornAdjoint, UnrequestedGradientIsLeftAlone) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 6;
    const Host<T> h = forward_run<V>(2, false, nt, 1, 5000);
    Host<T> both = h;
    ASSERT_EQ(both.reverse(nt, nt), MURV_NATIVE_OK);
    ASSERT_FALSE(all_zero(both.grad_delta_ca));
    ASSERT_FALSE(all_zero(both.grad_delta_cb));
    const T garbage = static_cast<T>(7.25);
    const std::size_t d = static_cast<std::size_t>(h.count()) * sizeof(T);
    for (bool direct : {false, true}) {
        for (std::uint32_t requests : {kGradDeltaCb, kGradDeltaCa, 0u}) {
            SCOPED_TRACE(std::string(direct ? "direct call" : "C interface") + ", requests " +
                         std::to_string(requests));
            Host<T> u = h;
            fill(u.grad_delta_ca, garbage);
            fill(u.grad_delta_cb, garbage);
            const bool want_a = (requests & kGradDeltaCa) != 0, want_b = (requests & kGradDeltaCb) != 0;
            bool acc_a_untouched, acc_b_untouched;
            if (direct) {
                std::vector<T> acc_a(static_cast<std::size_t>(h.count()), quiet_nan<T>()), acc_b = acc_a;
                KernelCall<T> call;
                call.delta_ca_requires_grad = want_a;
                call.delta_cb_requires_grad = want_b;
                call.ca_accumulator = acc_a.data();
                call.cb_accumulator = acc_b.data();
                run_kernel<V>(u, nt, nt, call);
                acc_a_untouched = holds_only(acc_a, quiet_nan<T>());
                acc_b_untouched = holds_only(acc_b, quiet_nan<T>());
            } else {
                u.flags = requests | kStoreBoth;
                Workspace w(u.config(nt, nt), 0xC3);
                for (int i : {MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT, MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT}) {
                    if (w.record.buffers[i] == nullptr) w.give(i, d, 0x6B);
                }
                ASSERT_EQ(u.reverse(nt, nt, &w), MURV_NATIVE_OK);
                acc_a_untouched = w.untouched(MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT, 0x6B);
                acc_b_untouched = w.untouched(MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT, 0x6B);
            }
            expect_same_fields(u.lambda, both.lambda, "adjoint state");
            expect_same_bits(u.grad_delta_source, both.grad_delta_source, "grad_delta_prepared_source");
            for (auto [want, got, full, untouched] :
                 {std::tuple{want_a, &u.grad_delta_ca, &both.grad_delta_ca, acc_a_untouched},
                  std::tuple{want_b, &u.grad_delta_cb, &both.grad_delta_cb, acc_b_untouched}}) {
                if (want) {
                    expect_same_bits(*got, *full, "requested gradient");
                    if (direct) {
                        EXPECT_FALSE(untouched) << "the accumulator of a requested gradient";
                    }
                } else {
                    EXPECT_TRUE(holds_only(*got, garbage)) << "an unrequested gradient changed";
                    EXPECT_TRUE(untouched) << "the accumulator of an unrequested gradient was written";
                }
            }
        }
    }
}

// A batched coefficient's gradient has one block per shot, formed without
// the accumulator even when one is given (full of NaN, left so): block s is
// the gradient of shot s run alone. The shared coefficient's gradient goes
// through its accumulator: the paired sum over shots of the one-shot
// gradients, bit for bit. Three shots; the propagation of each shot is that
// shot's alone.
TYPED_TEST(Em3dBornAdjoint, BatchedGradientHasABlockPerShotAndNoAccumulator) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 6, shots = 3;
    for (bool cb_batched : {true, false}) {
        SCOPED_TRACE(cb_batched ? "cb batched, ca shared" : "ca batched, cb shared");
        Shape shape = born_adjoint_shape<V::accuracy>(shots, nt, false);
        shape.cb_batched = cb_batched;
        shape.ca_batched = !cb_batched;
        Host<T> h = make_host<V>(shape, 6000 + cb_batched);
        ASSERT_EQ(h.forward(nt), MURV_NATIVE_OK);
        std::mt19937_64 rng(6001);
        h.grad_rec_sc = uniform<T>(rng, static_cast<i64>(h.grad_rec_sc.size()), -1.0, 1.0);
        h.lambda = random_fields<T>(h.count(), rng);
        fill(h.grad_delta_ca, quiet_nan<T>());
        fill(h.grad_delta_cb, quiet_nan<T>());
        const Host<T> before = h;

        std::vector<T> acc_a(static_cast<std::size_t>(h.count()), quiet_nan<T>()), acc_b = acc_a;
        KernelCall<T> call;
        call.ca_accumulator = acc_a.data();
        call.cb_accumulator = acc_b.data();
        run_kernel<V>(h, nt, nt, call);
        EXPECT_TRUE(holds_only(cb_batched ? acc_b : acc_a, quiet_nan<T>())) << "the batched gradient's accumulator";
        EXPECT_FALSE(holds_only(cb_batched ? acc_a : acc_b, quiet_nan<T>())) << "the shared gradient's accumulator";

        const i64 cells = h.cells();
        std::vector<std::vector<T>> shot_grad;
        for (i64 s = 0; s < shots; ++s) {
            SCOPED_TRACE("shot " + std::to_string(s));
            Host<T> one = one_shot(before, s);
            run_kernel<V>(one, nt, nt, KernelCall<T>{});
            const std::vector<T>& batched_one = cb_batched ? one.grad_delta_cb : one.grad_delta_ca;
            const std::vector<T>& batched_all = cb_batched ? h.grad_delta_cb : h.grad_delta_ca;
            ASSERT_FALSE(all_zero(batched_one));
            expect_same_bits(block(batched_all, s, cells), batched_one, "block of the batched gradient");
            expect_same_fields(shot_fields(h.lambda, s, cells), one.lambda, "adjoint state");
            expect_same_bits(shot_rows(h.grad_delta_source, shots, s, h.n_sources()), one.grad_delta_source,
                             "grad_delta_prepared_source");
            shot_grad.push_back(cb_batched ? one.grad_delta_ca : one.grad_delta_cb);
        }
        // Shots 0 and 1 as the even and odd sums, the odd count's last shot
        // added after, the whole added to the cleared gradient.
        std::vector<T> paired(static_cast<std::size_t>(cells));
        for (std::size_t c = 0; c < paired.size(); ++c) {
            const T even = T(0) + shot_grad[0][c], odd = T(0) + shot_grad[1][c];
            paired[c] = T(0) + ((even + odd) + shot_grad[2][c]);
        }
        expect_same_bits(cb_batched ? h.grad_delta_ca : h.grad_delta_cb, paired, "shared gradient");
    }
}

// --------------------------------------------------------------------------
// Stored steps, components and locations. Random streams stand for the
// background: the correlation takes whatever the buffers hold.
// --------------------------------------------------------------------------

template <typename T>
void random_streams(Host<T>& h, i64 rows, std::mt19937_64& rng) {
    for (std::vector<T>& v : h.streams) v = uniform<T>(rng, rows * h.count(), -1.0, 1.0);
}

// step_ratio 4, step_end 12, nt 12: the stored steps t = 8, 4, 0 correlate
// snapshots 2, 1, 0, each weighted 4. The result is 4 times (exactly: a
// power of 2) that of a step_ratio-1 call whose streams hold those snapshots
// at rows 8, 4, 0 and zeros elsewhere; snapshot 3 (NaN) is never read. The
// adjoint state and the source gradient do not depend on the ratio.
TYPED_TEST(Em3dBornAdjoint, StepRatioFourCorrelatesStepsEightFourAndZeroWeightedFour) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 12, ratio = 4;
    for (i64 shots : {2, 1}) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        Host<T> sparse = make_host<V>(born_adjoint_shape<V::accuracy>(shots, nt, false), 7100 + shots);
        std::mt19937_64 rng(7101);
        sparse.grad_rec_sc = uniform<T>(rng, static_cast<i64>(sparse.grad_rec_sc.size()), -1.0, 1.0);
        sparse.lambda = random_fields<T>(sparse.count(), rng);
        random_streams(sparse, 4, rng);
        const std::size_t n = static_cast<std::size_t>(sparse.count());
        for (std::vector<T>& v : sparse.streams) std::fill(v.begin() + 3 * n, v.end(), quiet_nan<T>());
        sparse.step_ratio = ratio;

        Host<T> every = sparse;
        every.step_ratio = 1;
        for (int j = 0; j < 6; ++j) {
            every.streams[j].assign(nt * n, T(0));
            for (std::size_t k = 0; k < 3; ++k) {
                std::copy(sparse.streams[j].begin() + k * n, sparse.streams[j].begin() + (k + 1) * n,
                          every.streams[j].begin() + ratio * k * n);
            }
        }
        ASSERT_EQ(sparse.reverse(nt, nt), MURV_NATIVE_OK);
        ASSERT_EQ(every.reverse(nt, nt), MURV_NATIVE_OK);

        expect_same_fields(sparse.lambda, every.lambda, "adjoint state");
        expect_same_bits(sparse.grad_delta_source, every.grad_delta_source, "grad_delta_prepared_source");
        for (auto [got, one] : {std::pair{&sparse.grad_delta_ca, &every.grad_delta_ca},
                                std::pair{&sparse.grad_delta_cb, &every.grad_delta_cb}}) {
            ASSERT_FALSE(all_zero(*one));
            std::vector<T> want(*one);
            for (T& w : want) w *= T(ratio);
            expect_same_bits(*got, want, "gradient weighted 4");
        }
    }
}

// The cotangents go into the adjoint E component receiver_component selects
// (0 x, 2 z, any other y) and the source gradient is read from the one
// source_component selects: a call equals, bit for bit, the same call whose
// latest cotangent row is zero and added beforehand into the expected
// component of the adjoint state, and that row of the source gradient holds
// the expected component of that state at the sources; 0 at inactive
// sources in every row.
TYPED_TEST(Em3dBornAdjoint, InjectsIntoAndSamplesTheSelectedComponents) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 3, shots = 2;
    struct Case {
        i64 receiver_component, source_component;
    };
    const Case cases[] = {{MURV_COMPONENT_Z, -1}, {MURV_COMPONENT_X, MURV_COMPONENT_Z}, {5, MURV_COMPONENT_X}};
    for (const Case& k : cases) {
        SCOPED_TRACE("receiver_component " + std::to_string(k.receiver_component) + ", source_component " +
                     std::to_string(k.source_component));
        Shape shape = born_adjoint_shape<V::accuracy>(shots, nt, false);
        shape.receiver_component = k.receiver_component;
        shape.source_component = k.source_component;
        Host<T> h = make_host<V>(shape, 8000);
        std::mt19937_64 rng(8001);
        h.grad_rec_sc = uniform<T>(rng, static_cast<i64>(h.grad_rec_sc.size()), -1.0, 1.0);
        h.lambda = random_fields<T>(h.count(), rng);
        random_streams(h, nt, rng);
        fill(h.grad_delta_source, sentinel<T>());
        // The fixture's first receiver of each shot sits on its first source.
        ASSERT_EQ(h.b.base.sources.locations[0], h.b.base.receivers.locations[0]);

        Host<T> pre = h;
        const i64 cells = h.cells(), nr = h.n_receivers(), ns = h.n_sources(), last = nt - 1;
        for (i64 s = 0; s < shots; ++s) {
            for (i64 j = 0; j < nr; ++j) {
                const i64 loc = h.b.base.receivers.locations[static_cast<std::size_t>(s * nr + j)];
                const std::size_t row = static_cast<std::size_t>((last * shots + s) * nr + j);
                if (em3d_ref::active(loc, cells)) {
                    em3d_ref::component(pre.lambda, k.receiver_component)[static_cast<std::size_t>(s * cells + loc)] +=
                        h.grad_rec_sc[row];
                }
                pre.grad_rec_sc[row] = T(0);
            }
        }
        Fields<T> injected = pre.lambda;
        ASSERT_EQ(h.reverse(nt, nt), MURV_NATIVE_OK);
        ASSERT_EQ(pre.reverse(nt, nt), MURV_NATIVE_OK);
        expect_same_fields(h.lambda, pre.lambda, "adjoint state");
        expect_same_bits(h.grad_delta_source, pre.grad_delta_source, "grad_delta_prepared_source");
        expect_same_bits(h.grad_delta_ca, pre.grad_delta_ca, "grad_delta_ca");
        expect_same_bits(h.grad_delta_cb, pre.grad_delta_cb, "grad_delta_cb");

        const std::vector<T>& sampled = em3d_ref::component(injected, k.source_component);
        for (i64 t = 0; t < nt; ++t) {
            for (i64 s = 0; s < shots; ++s) {
                for (i64 j = 0; j < ns; ++j) {
                    const i64 loc = h.b.base.sources.locations[static_cast<std::size_t>(s * ns + j)];
                    const T v = h.grad_delta_source[static_cast<std::size_t>((t * shots + s) * ns + j)];
                    if (!em3d_ref::active(loc, cells)) {
                        EXPECT_EQ(v, T(0)) << "inactive source " << j << " (" << loc << "), step " << t;
                    } else if (t == last) {
                        EXPECT_EQ(v, sampled[static_cast<std::size_t>(s * cells + loc)])
                            << "source " << j << ", shot " << s;
                    } else {
                        EXPECT_NE(v, sentinel<T>());
                    }
                }
            }
        }
    }
}

// The source-gradient rows of a call's steps are cleared at entry: without
// source locations they come back zero, and the rows of other steps are
// left as they were.
TYPED_TEST(Em3dBornAdjoint, SourceGradientRowsOfTheCallAreClearedWithoutLocations) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 rows = 10, step_end = 8, nt = 5;
    Host<T> h = forward_run<V>(2, false, rows, 1, 9500);
    h.b.base.sources.locations.clear();
    ASSERT_EQ(h.reverse(step_end, nt), MURV_NATIVE_OK);
    const i64 row = h.shots() * h.n_sources();
    for (i64 t = 0; t < rows; ++t) {
        const bool cleared = t >= step_end - nt && t < step_end;
        for (i64 i = t * row; i < (t + 1) * row; ++i) {
            EXPECT_EQ(h.grad_delta_source[static_cast<std::size_t>(i)], cleared ? T(0) : sentinel<T>())
                << "step " << t;
        }
    }
}

// With one shot, or a batched coefficient, or a gradient not requested, a
// plan needs no accumulator; a non-null buffer handed over with
// buffer_bytes 0 is then never written, and the gradients are those of a
// call given no buffer at all.
TYPED_TEST(Em3dBornAdjoint, ZeroByteAccumulatorBuffersAreNeverWritten) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 6;
    struct Case {
        const char* name;
        i64 shots;
        bool batched;
        std::uint32_t requests;
    };
    const Case cases[] = {
        {"one shot", 1, false, kBothGradients},
        {"two shots, batched coefficients", 2, true, kBothGradients},
        {"two shots, delta_ca gradient only", 2, false, kGradDeltaCa},
    };
    std::uint64_t seed = 9000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Host<T> h = forward_run<V>(k.shots, k.batched, nt, 1, seed += 10);
        h.flags = k.requests | kStoreBoth;
        Host<T> without = h;
        ASSERT_EQ(without.reverse(nt, nt), MURV_NATIVE_OK);

        Workspace w(h.config(nt, nt), 0xC3);
        const std::size_t d = static_cast<std::size_t>(h.count()) * sizeof(T);
        std::vector<int> zero_byte;
        for (int i : {MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT, MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT}) {
            if (w.record.buffers[i] != nullptr) continue;
            w.give(i, d, 0x4E, 0);
            zero_byte.push_back(i);
        }
        ASSERT_FALSE(zero_byte.empty());
        ASSERT_EQ(h.reverse(nt, nt, &w), MURV_NATIVE_OK);
        for (int i : zero_byte) EXPECT_TRUE(w.untouched(i, 0x4E)) << "workspace buffer " << i;
        if (k.requests & kGradDeltaCa) {
            ASSERT_FALSE(all_zero(h.grad_delta_ca));
        }
        expect_same_bits(h.grad_delta_ca, without.grad_delta_ca, "grad_delta_ca");
        expect_same_bits(h.grad_delta_cb, without.grad_delta_cb, "grad_delta_cb");
        expect_same_fields(h.lambda, without.lambda, "adjoint state");
    }
}

// --------------------------------------------------------------------------
// Refusals, on records and arrays whose every byte is non-zero.
// --------------------------------------------------------------------------

struct VariantCode {
    int accuracy;
    std::uint32_t dtype;
    murv_native_entry_point entry;
};
const VariantCode kVariantCodes[] = {
    {2, MURV_DTYPE_FLOAT32, Reverse<2, float>::entry},  {4, MURV_DTYPE_FLOAT32, Reverse<4, float>::entry},
    {6, MURV_DTYPE_FLOAT32, Reverse<6, float>::entry},  {8, MURV_DTYPE_FLOAT32, Reverse<8, float>::entry},
    {2, MURV_DTYPE_FLOAT64, Reverse<2, double>::entry}, {4, MURV_DTYPE_FLOAT64, Reverse<4, double>::entry},
    {6, MURV_DTYPE_FLOAT64, Reverse<6, double>::entry}, {8, MURV_DTYPE_FLOAT64, Reverse<8, double>::entry},
};

std::string variant_name(const VariantCode& v) {
    return "accuracy " + std::to_string(v.accuracy) + (v.dtype == MURV_DTYPE_FLOAT64 ? " double" : " float");
}

// A distinct non-zero byte for array k; read as float or double every
// pattern is a finite number.
unsigned char pattern(std::size_t k) { return static_cast<unsigned char>(0x31 + (k * 5) % 0x17); }

// Every slot, every storage buffer and every workspace buffer backed by an
// array of its own full of one pattern (the location slots -1 in every
// byte: inactive); storage counting the six background streams in full
// precision; workspace buffers 0-4 of the size a two-shot plan with both
// gradients needs, the rest small.
struct Bench {
    static constexpr i64 kNt = 3, kStepEnd = 5, kShots = 2;
    murv_native_plan_config config;
    i64 element = 4, cells = 0;
    std::vector<std::vector<unsigned char>> slots, storage_buffers, workspace_buffers;
    murv_native_buffer_set buffers;
    murv_native_storage storage;
    murv_native_workspace workspace;

    Bench(const VariantCode& v, std::uint32_t flags) {
        element = v.dtype == MURV_DTYPE_FLOAT64 ? 8 : 4;
        const i64 h = v.accuracy / 2, nz = v.accuracy + 1, ny = v.accuracy + 2, nx = v.accuracy + 3;
        cells = nz * ny * nx;
        config = make_config(3, MURV_NATIVE_OP_JVP);
        config.dtype = v.dtype;
        config.accuracy = static_cast<std::uint32_t>(v.accuracy);
        config.flags = flags;
        config.nt = kNt;
        config.n_shots = kShots;
        config.nz = nz, config.ny = ny, config.nx = nx;
        config.n_sources_per_shot = 2;
        config.n_receivers_per_shot = 3;
        config.step_ratio = 2;
        config.step_offset = kStepEnd;
        config.source_component = MURV_COMPONENT_X;
        config.receiver_component = MURV_COMPONENT_Z;
        const i64 bounds[6] = {h + 1, h, h + 1, nz - h, ny - h - 1, nx - h - 1};
        std::copy(std::begin(bounds), std::end(bounds), config.pml_bounds);
        config.inv_spacing[0] = 0.5, config.inv_spacing[1] = 0.25, config.inv_spacing[2] = 0.125;
        config.dt = 0.1;
        config.n_cells = cells;

        const std::size_t field = static_cast<std::size_t>(kShots * cells * element);
        const std::size_t slot_bytes = std::max<std::size_t>(field, 8 * kStepEnd * kShots * 3);
        const std::size_t stream_bytes = static_cast<std::size_t>(kStepEnd / 2 + 1) * field;
        std::size_t k = 0;
        std::memset(&buffers, 0x5A, sizeof buffers);
        buffers.abi_version = MURV_NATIVE_ABI_VERSION;
        buffers.struct_size = sizeof buffers;
        for (int n = 0; n < MURV_NATIVE_BUFFER_SLOTS; ++n) {
            const bool locations = n == MURV_SLOT_EM3D_SOURCE_LOCATIONS || n == MURV_SLOT_EM3D_RECEIVER_LOCATIONS;
            slots.emplace_back(slot_bytes, locations ? 0xFF : pattern(k++));
            buffers.buffers[n] = slots.back().data();
        }
        std::memset(&storage, 0x5A, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = MURV_STORAGE_FORMAT_FULL;
        storage.buffer_count = 6;
        storage.snapshot_bytes = cells * element;
        for (int j = 0; j < MURV_NATIVE_STORAGE_BUFFERS; ++j) {
            storage_buffers.emplace_back(stream_bytes, pattern(k++));
            storage.buffers[j] = storage_buffers.back().data();
        }
        std::memset(&workspace, 0x5A, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        workspace.buffer_count = MURV_NATIVE_WORKSPACE_BUFFERS;
        for (int i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) {
            const std::size_t bytes = i == 0 ? 6 * field : i <= 4 ? field : 256;
            workspace_buffers.emplace_back(bytes, pattern(k++));
            workspace.buffers[i] = workspace_buffers.back().data();
            workspace.buffer_bytes[i] = bytes;
        }
    }

    // Every byte a call could change.
    std::vector<unsigned char> everything() const {
        std::vector<unsigned char> out = bytes_of(buffers);
        for (const auto* group : {&slots, &storage_buffers, &workspace_buffers}) {
            for (const auto& a : *group) out.insert(out.end(), a.begin(), a.end());
        }
        const auto c = bytes_of(config), s = bytes_of(storage), w = bytes_of(workspace);
        out.insert(out.end(), c.begin(), c.end());
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), w.begin(), w.end());
        return out;
    }

    const std::vector<unsigned char>& slot(int n) const { return slots[static_cast<std::size_t>(n)]; }

    murv_native_status run() {
        const PlanHandle plan = make_plan(config);
        EXPECT_NE(plan, nullptr);
        if (plan == nullptr) return -1;
        return murv_native_execute_vjp(plan.get(), &buffers, &storage, &workspace);
    }
};

using StorageEdit = std::function<void(Bench&)>;

struct RefusalCase {
    std::string name;
    std::uint32_t flags;
    StorageEdit fault;  // none: the flags alone are the fault
    murv_native_status status;
    std::uint32_t twin_flags;  // the same request without the fault
};

StorageEdit format(std::int32_t f) {
    return [f](Bench& b) { b.storage.storage_format = f; };
}
StorageEdit bytes_off(i64 elements) {
    return [elements](Bench& b) { b.storage.snapshot_bytes = (b.cells + elements) * b.element; };
}
StorageEdit null_buffer(int j) {
    return [j](Bench& b) { b.storage.buffers[j] = nullptr; };
}
StorageEdit count(std::uint32_t n) {
    return [n](Bench& b) { b.storage.buffer_count = n; };
}

std::vector<RefusalCase> refusal_cases() {
    const std::uint32_t a = kGradDeltaCa, b = kGradDeltaCb, both = kBothGradients;
    const murv_native_status refused = MURV_NATIVE_INVALID_ARGUMENT;
    std::vector<RefusalCase> out = {
        {"delta_ca gradient without the E store flag", a | kStoreCurl, {}, refused, a | kStoreE},
        {"delta_cb gradient without the curl store flag", b | kStoreE, {}, refused, b | kStoreCurl},
        {"both gradients, E store flag only", both | kStoreE, {}, refused, both | kStoreBoth},
        {"delta_ca gradient, snapshot_bytes one element over", a | kStoreBoth, bytes_off(1), refused,
         a | kStoreBoth},
        {"delta_cb gradient, snapshot_bytes one element short", b | kStoreBoth, bytes_off(-1), refused,
         b | kStoreBoth},
        {"delta_ca gradient, storage_format 1", a | kStoreBoth, format(MURV_STORAGE_FORMAT_BF16), refused,
         a | kStoreBoth},
        {"delta_cb gradient, storage_format 1", b | kStoreBoth, format(MURV_STORAGE_FORMAT_BF16), refused,
         b | kStoreBoth},
        {"delta_ca gradient, buffer_count 2", a | kStoreBoth, count(2), refused, a | kStoreBoth},
        {"delta_cb gradient, buffer_count 5", b | kStoreBoth, count(5), refused, b | kStoreBoth},
        {"both gradients, batched, buffer_count 3", both | kStoreBoth | MURV_FLAG_CA_BATCHED | MURV_FLAG_CB_BATCHED,
         count(3), refused, both | kStoreBoth | MURV_FLAG_CA_BATCHED | MURV_FLAG_CB_BATCHED},
    };
    for (int j = 0; j < 6; ++j) {
        const std::uint32_t f = (j < 3 ? a : b) | kStoreBoth;
        out.push_back({std::string(j < 3 ? "delta_ca" : "delta_cb") + " gradient, storage buffer " +
                           std::to_string(j) + " null",
                       f, null_buffer(j), refused, f});
    }
    // Only the groups of the requested gradients are needed.
    out.push_back({"delta_ca gradient only, curl group absent and not stored", a | kStoreE,
                   [](Bench& bench) {
                       bench.storage.buffers[4] = nullptr;
                       bench.storage.buffer_count = 3;
                   },
                   MURV_NATIVE_OK, a | kStoreE});
    out.push_back({"no gradient, storage that holds no stream", 0,
                   [](Bench& bench) {
                       bench.storage.storage_format = MURV_STORAGE_FORMAT_BF16;
                       bench.storage.snapshot_bytes = 3;
                       bench.storage.buffer_count = 1;
                       bench.storage.buffers[0] = nullptr;
                   },
                   MURV_NATIVE_OK, 0});
    return out;
}

// A refused call answers its status and leaves every byte of every record,
// array, storage buffer and workspace buffer as it was (a call that ran
// would at least clear the requested gradients); the same request without
// the fault runs and writes the adjoint state.
TEST(Em3dBornAdjointRefusal, RefusedRequestsTouchNothing) {
    for (const RefusalCase& rc : refusal_cases()) {
        SCOPED_TRACE(rc.name);
        for (const VariantCode& v : kVariantCodes) {
            SCOPED_TRACE(variant_name(v));
            {
                Bench bench(v, rc.flags);
                if (rc.fault) rc.fault(bench);
                const std::vector<unsigned char> before = bench.everything();
                const std::vector<unsigned char> lambda_before = bench.slot(MURV_SLOT_EM3D_LAMBDA_EX);
                EXPECT_EQ(bench.run(), rc.status);
                if (rc.status != MURV_NATIVE_OK) {
                    EXPECT_TRUE(bench.everything() == before) << "a refused call changed something";
                } else {
                    EXPECT_NE(bench.slot(MURV_SLOT_EM3D_LAMBDA_EX), lambda_before);
                }
            }
            Bench twin(v, rc.twin_flags);
            const std::vector<unsigned char> lambda_before = twin.slot(MURV_SLOT_EM3D_LAMBDA_EX);
            const std::vector<unsigned char> grad_before = twin.slot(MURV_SLOT_EM3D_GRAD_DELTA_CA);
            EXPECT_EQ(twin.run(), MURV_NATIVE_OK) << "the request without the fault";
            EXPECT_NE(twin.slot(MURV_SLOT_EM3D_LAMBDA_EX), lambda_before);
            if (rc.twin_flags & kGradDeltaCa) {
                EXPECT_NE(twin.slot(MURV_SLOT_EM3D_GRAD_DELTA_CA), grad_before);
            }
        }
    }
}

// The entry point called directly: any of its four records null, or no
// adjoint work buffer while steps would run, answers 1 and touches nothing.
// Without steps the work buffer is not needed: the call runs and clears the
// requested gradients.
TEST(Em3dBornAdjointRefusal, EntryPointNeedsItsRecordsAndWorkBuffer) {
    for (const VariantCode& v : kVariantCodes) {
        SCOPED_TRACE(variant_name(v));
        for (int missing = 0; missing < 4; ++missing) {
            SCOPED_TRACE("record " + std::to_string(missing) + " null");
            Bench bench(v, kBothGradients | kStoreBoth);
            const std::vector<unsigned char> before = bench.everything();
            EXPECT_EQ(v.entry(missing == 0 ? nullptr : &bench.config, missing == 1 ? nullptr : &bench.buffers,
                              missing == 2 ? nullptr : &bench.storage, missing == 3 ? nullptr : &bench.workspace),
                      MURV_NATIVE_INVALID_ARGUMENT);
            EXPECT_TRUE(bench.everything() == before);
        }
        {
            SCOPED_TRACE("adjoint work null");
            Bench bench(v, kBothGradients | kStoreBoth);
            bench.workspace.buffers[MURV_WORKSPACE_EM3D_ADJOINT_WORK] = nullptr;
            const std::vector<unsigned char> before = bench.everything();
            EXPECT_EQ(v.entry(&bench.config, &bench.buffers, &bench.storage, &bench.workspace),
                      MURV_NATIVE_INVALID_ARGUMENT);
            EXPECT_TRUE(bench.everything() == before);
        }
        {
            SCOPED_TRACE("adjoint work null, no steps");
            Bench bench(v, kBothGradients | kStoreBoth);
            bench.config.nt = 0;
            bench.workspace.buffers[MURV_WORKSPACE_EM3D_ADJOINT_WORK] = nullptr;
            const std::vector<unsigned char> lambda_before = bench.slot(MURV_SLOT_EM3D_LAMBDA_EX);
            EXPECT_EQ(v.entry(&bench.config, &bench.buffers, &bench.storage, &bench.workspace), MURV_NATIVE_OK);
            EXPECT_EQ(bench.slot(MURV_SLOT_EM3D_LAMBDA_EX), lambda_before);
            const std::vector<unsigned char>& grad = bench.slot(MURV_SLOT_EM3D_GRAD_DELTA_CA);
            const std::size_t cleared = static_cast<std::size_t>(bench.cells * bench.element);
            EXPECT_TRUE(std::all_of(grad.begin(), grad.begin() + cleared, [](unsigned char x) { return x == 0; }));
            EXPECT_NE(grad[cleared], 0) << "cleared beyond the gradient";
        }
    }
}

}  // namespace
}  // namespace em3d_born_adjoint
