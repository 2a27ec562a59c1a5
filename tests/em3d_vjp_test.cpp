// The reverse half of EM3D operation 1 through the C interface: a forward
// half with murv_native_execute_forward (plan step_offset 0), then
// murv_native_execute_vjp (plan step_offset nt, or one plan per block of
// steps), on arrays the test owns. Shown here: the reverse half is the
// adjoint of the forward half, state and source series together; the
// material gradients pass a Taylor test through operations 4, 6, 1 and 7;
// blocks of steps, step ratios, shots, batched coefficients and per-shot
// accumulators give the gradients of one call; and the requests the reverse
// half refuses leave every byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "em3d_vjp_fixtures.hpp"

namespace {

using namespace em3d_vjp;

template <class V>
class Em3dVjp : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dVjp, AllVariants, VariantNames);

template <class V>
class Em3dVjpDouble : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dVjpDouble, DoubleVariants, VariantNames);

// --------------------------------------------------------------------------
// The whole operation's adjoint. The forward half maps the prepared source
// q and the initial state x0 (six fields, twelve memories) linearly to the
// recordings d and the final state xT; the reverse half, started from the
// adjoint state yT with receiver cotangents g, gives the source gradient
// and the adjoint state y0. Then <d, g> + <xT, yT> = <q, grad q> + <x0, y0>.
// Every element of every array takes part: cells outside the update box,
// memories outside the strips, sources and receivers at inactive locations
// (negative, at the cell count, extreme), a source at a cell no update
// reads, a receiver on a source cell.
// --------------------------------------------------------------------------

struct AdjointCase {
    const char* name;
    i64 n_shots;
    i64 source_component, receiver_component;
    std::uint32_t flags;
    bool zero_states;  // x0 = yT = 0: the source-to-receiver map alone, free of the states' weight
};

const AdjointCase kAdjointCases[] = {
    {"two shots, sources into x, receivers on z", 2, MURV_COMPONENT_X, MURV_COMPONENT_Z, 0, false},
    {"two shots, both on y by codes 1 and 5, both gradients stored and formed", 2, MURV_COMPONENT_Y, 5,
     kBothGradients, false},
    {"two shots, both on y, zero states", 2, MURV_COMPONENT_Y, MURV_COMPONENT_Y, 0, true},
    {"one shot, sources into x, receivers on z", 1, MURV_COMPONENT_X, MURV_COMPONENT_Z, 0, false},
    {"one shot, both on y by codes -3 and 1", 1, -3, MURV_COMPONENT_Y, kEpsilonGrad, false},
};

constexpr i64 kAdjointSteps = 13;
const std::vector<i64> kAdjointCuts = {9, 4};  // blocks of 4, 5 and 4 steps

TYPED_TEST(Em3dVjp, ReverseHalfIsTheAdjointOfTheForwardHalf) {
    using T = typename TypeParam::Real;
    std::uint64_t seed = 100;
    for (const AdjointCase& ac : kAdjointCases) {
        SCOPED_TRACE(ac.name);
        Shape shape = vjp_shape<TypeParam::accuracy>(ac.n_shots, kAdjointSteps);
        shape.source_component = ac.source_component;
        shape.receiver_component = ac.receiver_component;
        Op1<T> o = make_op1<TypeParam>(shape, seed += 10);
        o.flags = ac.flags;
        // The fixture's first receiver of each shot sits on its first source.
        ASSERT_EQ(o.p.sources.locations[0], o.p.receivers.locations[0]);

        const Fields<T> x0 = ac.zero_states ? zero_fields(o.p) : random_fields(o.p, seed + 1);
        o.state.fields = x0;
        ASSERT_EQ(o.forward(), MURV_NATIVE_OK);
        const Fields<T> xT = o.state.fields;
        const std::vector<T> d = o.state.receiver_amplitudes;
        std::mt19937_64 rng(seed + 2);
        o.grad_recordings = uniform<T>(rng, static_cast<i64>(d.size()), -1.0, 1.0);
        const Fields<T> yT = ac.zero_states ? zero_fields(o.p) : random_fields(o.p, seed + 3);
        o.lambda = yT;
        // Every element of the source gradient is written, 0 at inactive
        // sources.
        std::fill(o.grad_prepared_source.begin(), o.grad_prepared_source.end(), static_cast<T>(kReceiverSentinel));
        Op1<T> chunked = o;
        ASSERT_EQ(o.reverse(o.nt, o.nt), MURV_NATIVE_OK);

        Dot recordings, final_state, source, initial_state;
        recordings.add(d, o.grad_recordings);
        final_state.add(xT, yT);
        source.add(o.p.sources.series, o.grad_prepared_source);
        initial_state.add(x0, o.lambda);
        const double lhs = recordings.value + final_state.value, rhs = source.value + initial_state.value;
        const double magnitude =
            recordings.magnitude + final_state.magnitude + source.magnitude + initial_state.magnitude;
        EXPECT_NEAR(lhs, rhs, 50 * std::numeric_limits<T>::epsilon() * magnitude)
            << "<d, g> " << recordings.value << ", <xT, yT> " << final_state.value << ", <q, grad q> " << source.value
            << ", <x0, y0> " << initial_state.value;
        // Each path carries weight of its own.
        for (const Dot* part : {&recordings, &source}) EXPECT_GT(part->magnitude, 1e-4 * magnitude);

        const i64 cells = o.cells(), shots = o.shots();
        const i64 ns = o.p.sources.per_shot, nr = o.p.receivers.per_shot;
        for (i64 t = 0; t < o.nt; ++t) {
            for (i64 s = 0; s < shots; ++s) {
                for (i64 j = 0; j < ns; ++j) {
                    const T v = o.grad_prepared_source[static_cast<std::size_t>((t * shots + s) * ns + j)];
                    const bool on = em3d_ref::active(o.p.sources.locations[static_cast<std::size_t>(s * ns + j)], cells);
                    if (!on) {
                        ASSERT_EQ(v, T(0)) << "inactive source " << j << ", step " << t << ", shot " << s;
                    }
                    ASSERT_NE(v, static_cast<T>(kReceiverSentinel)) << "source " << j << ", step " << t;
                }
                for (i64 j = 0; j < nr; ++j) {
                    const bool on =
                        em3d_ref::active(o.p.receivers.locations[static_cast<std::size_t>(s * nr + j)], cells);
                    if (!on) {
                        ASSERT_EQ(d[static_cast<std::size_t>((t * shots + s) * nr + j)], T(0)) << "receiver " << j;
                    }
                }
            }
        }

        // Three calls over blocks of steps, latest first, the adjoint state
        // carried between them: the same state and source gradient, bit for
        // bit.
        ASSERT_EQ(chunked.reverse_in_chunks(kAdjointCuts), MURV_NATIVE_OK);
        expect_same_fields(chunked.lambda, o.lambda, "adjoint state in blocks");
        expect_same_bits(chunked.grad_prepared_source, o.grad_prepared_source, "grad_prepared_source in blocks");
    }
}

// --------------------------------------------------------------------------
// Material gradients: Taylor test of the whole chain, in double precision.
// J(eps, sigma) = 0.5 ||d - d_obs||^2, where operation 4 makes ca, cb, cq
// from (eps, sigma, mu), operation 6 the prepared source from the
// amplitudes and cb, and the forward half the recordings d. Its gradient is
// the reverse half with cotangent d - d_obs, plus operation 7's share
// through the source. Along a direction dm, J(m + h dm) - J(m) falls as h
// and J(m + h dm) - J(m) - h <grad, dm> as h^2.
// --------------------------------------------------------------------------

constexpr i64 kTaylorSteps = 24;

template <class V>
void taylor_test(i64 n_shots) {
    using T = typename V::Real;
    Chain<T> c = make_chain<V>(n_shots, kTaylorSteps, 700 + V::accuracy + n_shots);
    ASSERT_GT(max_abs(c.initial.ez), 0.0);
    ASSERT_GT(max_abs(c.initial.psi_hx_z), 0.0);
    const double j0 = c.misfit(c.epsilon, c.sigma);
    ASSERT_GT(j0, 0.0);
    c.gradient();
    for (const std::vector<T>* g : {&c.o.grad_epsilon, &c.o.grad_sigma}) {
        ASSERT_GT(max_abs(*g), 0.0);
        for (T v : *g) ASSERT_NE(v, static_cast<T>(kSnapshotSentinel)) << "a gradient element left uncleared";
    }

    const i64 cells = c.o.cells();
    std::mt19937_64 rng(5);
    const std::vector<T> u = uniform<T>(rng, cells, -0.5, 0.5), v = uniform<T>(rng, cells, -0.5, 0.5);
    struct Direction {
        const char* name;
        double epsilon, sigma;  // weights of the random relative directions
        double h;               // the largest step
    };
    for (const Direction& d : {Direction{"permittivity", 1, 0, 0.04}, Direction{"conductivity", 0, 1, 0.05}}) {
        SCOPED_TRACE(d.name);
        std::vector<T> de(static_cast<std::size_t>(cells)), ds(static_cast<std::size_t>(cells));
        double slope = 0;  // <grad, dm>
        for (std::size_t i = 0; i < de.size(); ++i) {
            de[i] = static_cast<T>(d.epsilon * u[i] * c.epsilon[i]);
            ds[i] = static_cast<T>(d.sigma * v[i] * c.sigma[i]);
            slope += static_cast<double>(c.o.grad_epsilon[i]) * de[i] + static_cast<double>(c.o.grad_sigma[i]) * ds[i];
        }
        double first[3], second[3];
        for (int k = 0; k < 3; ++k) {
            const double h = d.h / (1 << k);
            std::vector<T> e = c.epsilon, s = c.sigma;
            for (std::size_t i = 0; i < e.size(); ++i) {
                e[i] += static_cast<T>(h) * de[i];
                s[i] += static_cast<T>(h) * ds[i];
            }
            const double j = c.misfit(e, s);
            first[k] = std::abs(j - j0);
            second[k] = std::abs(j - j0 - h * slope);
        }
        for (int k = 0; k + 1 < 3; ++k) {
            EXPECT_NEAR(first[k] / first[k + 1], 2.0, 0.2) << "first-order remainder at h / " << (1 << k);
            EXPECT_NEAR(second[k] / second[k + 1], 4.0, 0.5) << "second-order remainder at h / " << (1 << k);
        }
        EXPECT_LT(second[2], 0.02 * first[2]);
    }
}

// Two shots (through the per-shot accumulators) and one. The forward starts
// from a non-zero state, so the snapshots of step 0 take part.
TYPED_TEST(Em3dVjpDouble, MaterialGradientsPassTheTaylorTest) {
    for (i64 shots : {2, 1}) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        taylor_test<TypeParam>(shots);
    }
}

// --------------------------------------------------------------------------
// Blocks of steps, step ratios, shots and batched coefficients.
// --------------------------------------------------------------------------

// A problem with both gradients stored by its forward half, run from a
// random state, with random receiver cotangents.
template <class V>
Op1<typename V::Real> forward_for_gradients(const Shape& shape, i64 step_ratio, std::uint64_t seed) {
    using T = typename V::Real;
    Op1<T> o = make_op1<V>(shape, seed);
    o.flags = kBothGradients;
    o.step_ratio = step_ratio;
    o.size_arrays();
    o.state.fields = random_fields(o.p, seed + 1);
    EXPECT_EQ(o.forward(), MURV_NATIVE_OK);
    std::mt19937_64 rng(seed + 2);
    o.grad_recordings = uniform<T>(rng, static_cast<i64>(o.grad_recordings.size()), -1.0, 1.0);
    o.lambda = random_fields(o.p, seed + 3);
    // Garbage that zero_gradients must clear.
    std::fill(o.grad_epsilon.begin(), o.grad_epsilon.end(), static_cast<T>(kSnapshotSentinel));
    std::fill(o.grad_sigma.begin(), o.grad_sigma.end(), static_cast<T>(kSnapshotSentinel));
    return o;
}

Shape with_batching(Shape s, bool batched) {
    s.ca_batched = s.cb_batched = s.cq_batched = batched;
    return s;
}

struct BlockCase {
    const char* name;
    i64 n_shots;
    bool batched;
    bool accumulator;  // the gradients go through the per-shot accumulators
};

// Step ratio 3 over 14 steps stores steps 0, 3, 6, 9 and 12. Calls over
// the blocks [12, 14), [6, 12), [0, 6), latest first, the first clearing
// the gradients and the others adding to them, give the state, the source
// gradient and the material gradients of one call: bit for bit where the
// correlations go straight into the gradients, to rounding where the
// per-shot accumulators are summed once per call.
TYPED_TEST(Em3dVjp, BlocksCutOnStoredStepsGiveTheGradientsOfOneCall) {
    using T = typename TypeParam::Real;
    const BlockCase cases[] = {
        {"two shots, per-shot accumulators", 2, false, true},
        {"one shot", 1, false, false},
        {"two shots, batched coefficients", 2, true, false},
    };
    std::uint64_t seed = 300;
    for (const BlockCase& bc : cases) {
        SCOPED_TRACE(bc.name);
        const Shape shape = with_batching(vjp_shape<TypeParam::accuracy>(bc.n_shots, 14), bc.batched);
        Op1<T> whole = forward_for_gradients<TypeParam>(shape, 3, seed += 10);
        Op1<T> blocks = whole, from_zero = whole;
        ASSERT_EQ(whole.reverse(whole.nt, whole.nt, kZeroGradients), MURV_NATIVE_OK);
        ASSERT_EQ(blocks.reverse_in_chunks({12, 6}, kZeroGradients), MURV_NATIVE_OK);
        ASSERT_GT(max_abs(whole.grad_epsilon), 0.0);
        ASSERT_GT(max_abs(whole.grad_sigma), 0.0);
        // zero_gradients cleared the garbage: the same as adding to zeros.
        std::fill(from_zero.grad_epsilon.begin(), from_zero.grad_epsilon.end(), T(0));
        std::fill(from_zero.grad_sigma.begin(), from_zero.grad_sigma.end(), T(0));
        ASSERT_EQ(from_zero.reverse(whole.nt, whole.nt), MURV_NATIVE_OK);
        expect_same_bits(whole.grad_epsilon, from_zero.grad_epsilon, "grad_epsilon against zeros added to");
        expect_same_bits(whole.grad_sigma, from_zero.grad_sigma, "grad_sigma against zeros added to");
        expect_same_fields(blocks.lambda, whole.lambda, "adjoint state");
        expect_same_bits(blocks.grad_prepared_source, whole.grad_prepared_source, "grad_prepared_source");
        if (bc.accumulator) {
            expect_close(blocks.grad_epsilon, whole.grad_epsilon, rounding<T>(), "grad_epsilon");
            expect_close(blocks.grad_sigma, whole.grad_sigma, rounding<T>(), "grad_sigma");
        } else {
            expect_same_bits(blocks.grad_epsilon, whole.grad_epsilon, "grad_epsilon");
            expect_same_bits(blocks.grad_sigma, whole.grad_sigma, "grad_sigma");
        }
    }
}

// A stored step stands for the step_ratio steps from it: with ratio 3 the
// gradients are 3 times the correlations of steps 0, 3, 6, ... alone,
// which a ratio-1 run gives when the streams of every other step are zero.
// The forward halves of both runs are the same, so are their streams on
// the stored steps.
TYPED_TEST(Em3dVjp, EachStoredStepCountsStepRatioTimes) {
    using T = typename TypeParam::Real;
    constexpr i64 r = 3, steps = 14;
    for (i64 shots : {2, 1}) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        const Shape shape = vjp_shape<TypeParam::accuracy>(shots, steps);
        Op1<T> every = forward_for_gradients<TypeParam>(shape, 1, 400 + shots);
        Op1<T> sparse = forward_for_gradients<TypeParam>(shape, r, 400 + shots);
        const std::size_t block = static_cast<std::size_t>(every.count());
        for (int j = 0; j < 6; ++j) {
            for (i64 t = 0; t < steps; ++t) {
                const auto first = every.streams[j].begin() + static_cast<std::ptrdiff_t>(t * every.count());
                if (t % r == 0) {
                    const std::vector<T> mine(first, first + static_cast<std::ptrdiff_t>(block));
                    const auto other = sparse.streams[j].begin() + static_cast<std::ptrdiff_t>(t / r * every.count());
                    ASSERT_TRUE(std::equal(mine.begin(), mine.end(), other)) << "stream " << j << ", step " << t;
                    ASSERT_GT(max_abs(mine), 0.0);
                } else {
                    std::fill(first, first + static_cast<std::ptrdiff_t>(block), T(0));
                }
            }
        }
        ASSERT_EQ(every.reverse(steps, steps, kZeroGradients), MURV_NATIVE_OK);
        ASSERT_EQ(sparse.reverse(steps, steps, kZeroGradients), MURV_NATIVE_OK);
        expect_same_fields(sparse.lambda, every.lambda, "adjoint state");
        for (auto [got, base, name] : {std::tuple{&sparse.grad_epsilon, &every.grad_epsilon, "grad_epsilon"},
                                       std::tuple{&sparse.grad_sigma, &every.grad_sigma, "grad_sigma"}}) {
            std::vector<T> want = *base;
            for (T& x : want) x *= T(r);
            ASSERT_GT(max_abs(want), 0.0);
            expect_close(*got, want, rounding<T>(), name);
        }
    }
}

// Batched coefficients whose rows are all the shared ones give each shot's
// gradient in its own row. Summed over shots in the order the accumulators
// use (running sums over the even and the odd shots, the last of an odd
// count added after), those rows are the shared gradient bit for bit; in
// plain shot order, to rounding. The propagation is the same bit for bit.
TYPED_TEST(Em3dVjp, BatchedRowsSumToTheSharedGradient) {
    using T = typename TypeParam::Real;
    for (i64 shots : {2, 3}) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        const Shape shape = vjp_shape<TypeParam::accuracy>(shots, 11);
        Op1<T> shared = make_op1<TypeParam>(shape, 500 + shots);
        shared.flags = kBothGradients;
        Op1<T> batched = shared;
        batched.p.model.ca_batched = batched.p.model.cb_batched = batched.p.model.cq_batched = true;
        for (std::vector<T>* v : {&batched.p.model.ca, &batched.p.model.cb, &batched.p.model.cq}) {
            const std::vector<T> row = *v;
            for (i64 s = 1; s < shots; ++s) v->insert(v->end(), row.begin(), row.end());
        }
        batched.size_arrays();
        std::mt19937_64 rng(shots);
        const Fields<T> x0 = random_fields(shared.p, 510), yT = random_fields(shared.p, 511);
        const std::vector<T> g = uniform<T>(rng, static_cast<i64>(shared.grad_recordings.size()), -1.0, 1.0);
        for (Op1<T>* o : {&shared, &batched}) {
            o->state.fields = x0;
            ASSERT_EQ(o->forward(), MURV_NATIVE_OK);
            o->grad_recordings = g;
            o->lambda = yT;
            std::fill(o->grad_epsilon.begin(), o->grad_epsilon.end(), static_cast<T>(kSnapshotSentinel));
            std::fill(o->grad_sigma.begin(), o->grad_sigma.end(), static_cast<T>(kSnapshotSentinel));
            ASSERT_EQ(o->reverse(o->nt, o->nt, kZeroGradients), MURV_NATIVE_OK);
        }
        expect_same_bits(batched.state.receiver_amplitudes, shared.state.receiver_amplitudes, "recordings");
        expect_same_fields(batched.lambda, shared.lambda, "adjoint state");
        expect_same_bits(batched.grad_prepared_source, shared.grad_prepared_source, "grad_prepared_source");

        const i64 cells = shared.cells();
        for (auto [rows, want, name] : {std::tuple{&batched.grad_epsilon, &shared.grad_epsilon, "grad_epsilon"},
                                        std::tuple{&batched.grad_sigma, &shared.grad_sigma, "grad_sigma"}}) {
            ASSERT_EQ(rows->size(), static_cast<std::size_t>(shots * cells));
            std::vector<T> paired(static_cast<std::size_t>(cells)), plain(static_cast<std::size_t>(cells));
            const i64 pairs_end = shots - shots % 2;
            for (i64 c = 0; c < cells; ++c) {
                const std::vector<T>& by_shot = *rows;
                const auto at = [&by_shot, cells, c](i64 s) { return by_shot[static_cast<std::size_t>(s * cells + c)]; };
                T even = T(0), odd = T(0), sum = T(0);
                for (i64 s = 0; s < pairs_end; s += 2) even += at(s), odd += at(s + 1);
                T total = even + odd;
                if (pairs_end < shots) total = total + at(shots - 1);
                paired[static_cast<std::size_t>(c)] = T(0) + total;
                for (i64 s = 0; s < shots; ++s) sum += at(s);
                plain[static_cast<std::size_t>(c)] = sum;
            }
            ASSERT_GT(max_abs(*want), 0.0);
            for (i64 s = 0; s < shots; ++s) {
                const std::vector<T> row(rows->begin() + static_cast<std::ptrdiff_t>(s * cells),
                                         rows->begin() + static_cast<std::ptrdiff_t>((s + 1) * cells));
                EXPECT_GT(max_abs(row), 0.0) << name << " row " << s;
            }
            expect_same_bits(paired, *want, std::string(name) + ", rows summed in pairs");
            expect_close(plain, *want, rounding<T>(), std::string(name) + ", rows summed in shot order");
        }
    }
}

// Workspace buffers 1 and 2 are sized only for several shots and an
// unbatched coefficient. Where the rule gives them no bytes, a non-null
// buffer handed over with buffer_bytes 0 is never written, and the
// gradients are those of a run given no buffer at all.
TYPED_TEST(Em3dVjp, ZeroByteAccumulatorBuffersAreNeverWritten) {
    using T = typename TypeParam::Real;
    struct Case {
        const char* name;
        i64 n_shots;
        bool batched;
    };
    for (const Case& zc : {Case{"one shot", 1, false}, Case{"two shots, batched coefficients", 2, true}}) {
        SCOPED_TRACE(zc.name);
        const Shape shape = with_batching(vjp_shape<TypeParam::accuracy>(zc.n_shots, 10), zc.batched);
        Op1<T> without = forward_for_gradients<TypeParam>(shape, 2, 600 + zc.n_shots);
        Op1<T> with = without;
        {
            Plan plan(with.config(with.nt, with.nt));
            const struct murv_native_workspace_requirements r = requirements_of(plan.handle);
            ASSERT_GE(r.buffer_count, 3u);
            EXPECT_EQ(r.buffer_bytes[MURV_WORKSPACE_EM3D_V1_GRAD_EPSILON_PER_SHOT], 0u);
            EXPECT_EQ(r.buffer_bytes[MURV_WORKSPACE_EM3D_V1_GRAD_SIGMA_PER_SHOT], 0u);
        }
        for (std::vector<T>& b : with.zero_byte_buffer) {
            b.assign(static_cast<std::size_t>(with.count()), static_cast<T>(kReceiverSentinel));
        }
        const std::vector<T> sentinel = with.zero_byte_buffer[0];
        ASSERT_EQ(with.reverse(with.nt, with.nt, kZeroGradients), MURV_NATIVE_OK);
        ASSERT_EQ(without.reverse(without.nt, without.nt, kZeroGradients), MURV_NATIVE_OK);
        expect_same_bits(with.zero_byte_buffer[0], sentinel, "workspace buffer 1");
        expect_same_bits(with.zero_byte_buffer[1], sentinel, "workspace buffer 2");
        ASSERT_GT(max_abs(without.grad_epsilon), 0.0);
        ASSERT_GT(max_abs(without.grad_sigma), 0.0);
        expect_same_bits(with.grad_epsilon, without.grad_epsilon, "grad_epsilon");
        expect_same_bits(with.grad_sigma, without.grad_sigma, "grad_sigma");
    }
}

// --------------------------------------------------------------------------
// Refusals, on records and arrays whose every byte is non-zero.
// --------------------------------------------------------------------------

struct VariantCode {
    int accuracy;
    std::uint32_t dtype;
};
const VariantCode kVariantCodes[] = {{2, MURV_DTYPE_FLOAT32}, {4, MURV_DTYPE_FLOAT32}, {6, MURV_DTYPE_FLOAT32},
                                     {8, MURV_DTYPE_FLOAT32}, {2, MURV_DTYPE_FLOAT64}, {4, MURV_DTYPE_FLOAT64},
                                     {6, MURV_DTYPE_FLOAT64}, {8, MURV_DTYPE_FLOAT64}};

// A distinct non-zero byte for array k; read as float or double every
// pattern is a finite number.
unsigned char pattern(std::size_t k) { return static_cast<unsigned char>(0x31 + (k * 5) % 0x17); }

// One array of a bench, every byte `fill` until something writes it.
struct Array {
    std::vector<unsigned char> bytes;
    unsigned char fill;

    Array(std::size_t n, unsigned char f) : bytes(n, f), fill(f) {}
    bool intact() const {
        return std::all_of(bytes.begin(), bytes.end(), [this](unsigned char x) { return x == fill; });
    }
};

// Every slot, every storage buffer and every workspace buffer backed by an
// array of its own full of one pattern (the location slots -1 in every
// byte: inactive); storage counting the six streams in full precision;
// workspace buffers 0-2 of the size the plan's reverse half needs with
// every gradient bit, the rest small.
struct Bench {
    static constexpr i64 kNt = 3, kStepEnd = 5, kShots = 2;
    murv_native_plan_config config;
    i64 element = 4, cells = 0;
    std::vector<Array> slots, storage_buffers, workspace_buffers;
    murv_native_buffer_set buffers;
    murv_native_storage storage;
    murv_native_workspace workspace;

    Bench(const VariantCode& v, std::uint32_t flags) {
        element = v.dtype == MURV_DTYPE_FLOAT64 ? 8 : 4;
        const i64 h = v.accuracy / 2, nz = v.accuracy + 1, ny = v.accuracy + 2, nx = v.accuracy + 3;
        cells = nz * ny * nx;
        config = make_config(3, MURV_NATIVE_OP_VJP);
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
        const std::size_t stream_bytes = static_cast<std::size_t>((kStepEnd / 2 + 1)) * field;
        std::size_t k = 0;
        slots.reserve(MURV_NATIVE_BUFFER_SLOTS);
        storage_buffers.reserve(MURV_NATIVE_STORAGE_BUFFERS);
        workspace_buffers.reserve(MURV_NATIVE_WORKSPACE_BUFFERS);
        std::memset(&buffers, 0x5A, sizeof buffers);
        buffers.abi_version = MURV_NATIVE_ABI_VERSION;
        buffers.struct_size = sizeof buffers;
        for (int n = 0; n < MURV_NATIVE_BUFFER_SLOTS; ++n) {
            const bool locations = n == MURV_SLOT_EM3D_SOURCE_LOCATIONS || n == MURV_SLOT_EM3D_RECEIVER_LOCATIONS;
            slots.emplace_back(slot_bytes, locations ? 0xFF : pattern(k++));
            buffers.buffers[n] = slots.back().bytes.data();
        }
        std::memset(&storage, 0x5A, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = MURV_STORAGE_FORMAT_FULL;
        storage.buffer_count = 6;
        storage.snapshot_bytes = cells * element;
        for (int j = 0; j < MURV_NATIVE_STORAGE_BUFFERS; ++j) {
            storage_buffers.emplace_back(stream_bytes, pattern(k++));
            storage.buffers[j] = storage_buffers.back().bytes.data();
        }
        std::memset(&workspace, 0x5A, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        workspace.buffer_count = MURV_NATIVE_WORKSPACE_BUFFERS;
        for (int i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) {
            const std::size_t bytes = i < 3 ? 6 * field : 256;
            workspace_buffers.emplace_back(bytes, pattern(k++));
            workspace.buffers[i] = workspace_buffers.back().bytes.data();
            workspace.buffer_bytes[i] = bytes;
        }
    }

    // The records' bytes.
    std::vector<unsigned char> records() const {
        std::vector<unsigned char> out = bytes_of(buffers);
        const auto s = bytes_of(storage), w = bytes_of(workspace);
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), w.begin(), w.end());
        return out;
    }

    // Reports every array that lost its pattern.
    void expect_arrays_intact() const {
        for (std::size_t n = 0; n < slots.size(); ++n) EXPECT_TRUE(slots[n].intact()) << "slot " << n;
        for (std::size_t j = 0; j < storage_buffers.size(); ++j) {
            EXPECT_TRUE(storage_buffers[j].intact()) << "storage buffer " << j;
        }
        for (std::size_t i = 0; i < workspace_buffers.size(); ++i) {
            EXPECT_TRUE(workspace_buffers[i].intact()) << "workspace buffer " << i;
        }
    }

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
    std::uint32_t flags;  // zero_gradients besides
    StorageEdit fault;    // none: the flags alone are the fault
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
    const std::uint32_t e = kEpsilonGrad, s = kSigmaGrad, both = kBothGradients, disp = MURV_FLAG_DISPERSION;
    std::vector<RefusalCase> out = {
        {"dispersion", disp, {}, MURV_NATIVE_UNSUPPORTED_OPERATION, 0},
        {"dispersion, both gradients", disp | both, {}, MURV_NATIVE_UNSUPPORTED_OPERATION, both},
        {"dispersion, batched coefficients", disp | MURV_FLAG_CA_BATCHED | MURV_FLAG_CB_BATCHED, {},
         MURV_NATIVE_UNSUPPORTED_OPERATION, MURV_FLAG_CA_BATCHED | MURV_FLAG_CB_BATCHED},
        {"epsilon gradient, storage_format 1", e, format(MURV_STORAGE_FORMAT_BF16), MURV_NATIVE_INVALID_ARGUMENT, e},
        {"sigma gradient, storage_format 1", s, format(MURV_STORAGE_FORMAT_BF16), MURV_NATIVE_INVALID_ARGUMENT, s},
        {"both gradients, storage_format -1", both, format(-1), MURV_NATIVE_INVALID_ARGUMENT, both},
        {"epsilon gradient, snapshot_bytes one element over", e, bytes_off(1), MURV_NATIVE_INVALID_ARGUMENT, e},
        {"sigma gradient, snapshot_bytes one element short", s, bytes_off(-1), MURV_NATIVE_INVALID_ARGUMENT, s},
        {"epsilon gradient, buffer_count 2", e, count(2), MURV_NATIVE_INVALID_ARGUMENT, e},
        {"sigma gradient, buffer_count 5", s, count(5), MURV_NATIVE_INVALID_ARGUMENT, s},
        {"sigma gradient, buffer_count 3", s, count(3), MURV_NATIVE_INVALID_ARGUMENT, s},
        {"both gradients, buffer_count 0", both, count(0), MURV_NATIVE_INVALID_ARGUMENT, both},
        {"epsilon gradient batched, buffer_count 1", e | MURV_FLAG_CA_BATCHED, count(1),
         MURV_NATIVE_INVALID_ARGUMENT, e | MURV_FLAG_CA_BATCHED},
    };
    for (int j = 0; j < 6; ++j) {
        const std::uint32_t f = j < 3 ? e : s;
        out.push_back({std::string(j < 3 ? "epsilon" : "sigma") + " gradient, buffer " + std::to_string(j) + " null",
                       f, null_buffer(j), MURV_NATIVE_INVALID_ARGUMENT, f});
    }
    // Storage that cannot hold a stream is no error while no gradient needs
    // it.
    const StorageEdit unusable = [](Bench& b) {
        b.storage.storage_format = MURV_STORAGE_FORMAT_BF16;
        b.storage.snapshot_bytes = 3;
        b.storage.buffer_count = 1;
        b.storage.buffers[0] = nullptr;
    };
    out.push_back({"no gradient, storage that holds no stream", 0, unusable, MURV_NATIVE_OK, 0});
    out.push_back({"no gradient, batched, storage that holds no stream", MURV_FLAG_CB_BATCHED, unusable,
                   MURV_NATIVE_OK, MURV_FLAG_CB_BATCHED});
    return out;
}

// A refused call answers its status and leaves every byte of every record,
// array, storage buffer and workspace buffer as it was (zero_gradients is
// set, so a call that ran would at least clear something); the same
// request without the fault runs and writes the adjoint state.
TEST(Em3dVjpRefusal, RefusedRequestsTouchNothing) {
    for (const RefusalCase& rc : refusal_cases()) {
        SCOPED_TRACE(rc.name);
        for (const VariantCode& v : kVariantCodes) {
            SCOPED_TRACE("accuracy " + std::to_string(v.accuracy) + (v.dtype ? " double" : " float"));
            {
                Bench bench(v, rc.flags | kZeroGradients);
                if (rc.fault) rc.fault(bench);
                const std::vector<unsigned char> records = bench.records();
                EXPECT_EQ(bench.run(), rc.status);
                EXPECT_EQ(bench.records(), records);
                if (rc.status != MURV_NATIVE_OK) {
                    bench.expect_arrays_intact();
                } else {
                    EXPECT_FALSE(bench.slots[MURV_SLOT_EM3D_LAMBDA_EX].intact());
                }
            }
            Bench twin(v, rc.twin_flags | kZeroGradients);
            EXPECT_EQ(twin.run(), MURV_NATIVE_OK) << "the request without the fault";
            EXPECT_FALSE(twin.slots[MURV_SLOT_EM3D_LAMBDA_EX].intact());
        }
    }
}

}  // namespace
