// TM2D Born adjoint (reverse half of operation 2), through the C interface:
// the exact transpose of the Born forward, bfloat16 streams, snapshot
// weighting, chunked reverse runs, gradient accumulators and batching,
// inactive locations, and the storage rules both halves share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tm2d_born_adjoint_fixtures.hpp"

namespace born_test {
namespace {

template <class V>
class Tm2dBornAdjoint : public ::testing::Test {};
TYPED_TEST_SUITE(Tm2dBornAdjoint, AllVariants, VariantNames);

constexpr std::uint32_t kOp2Flags = kDeltaGrads | kStoreBoth;

struct Batching {
    const char* name;
    bool ca, cb, cq;
};
const Batching kBatchings[] = {
    {"none", false, false, false}, {"all", true, true, true}, {"ca", true, false, false}, {"cb, cq", false, true, true}};

Shape batched_shape(i64 n_shots, i64 rows, const Batching& b) {
    Shape sh = born_shape(n_shots, rows, false);
    sh.ca_batched = b.ca, sh.cb_batched = b.cb, sh.cq_batched = b.cq;
    return sh;
}

// Operation 2 run forward over steps 0 ... nt - 1 with both background
// streams stored, then in reverse from step nt with cotangent `g`.
template <class V>
void forward_then_reverse(Host<typename V::Real>& h, Storage& storage, const std::vector<typename V::Real>& g,
                          i64 nt, std::uint32_t flags = kOp2Flags, i64 step_ratio = 1) {
    const auto& s = *h.s;
    ASSERT_EQ(execute_forward(h, born_config<V>(s, MURV_NATIVE_OP_JVP, flags | kStoreBoth, nt, 0, step_ratio),
                              &storage),
              MURV_NATIVE_OK);
    h.grad_rec_sc = g;
    ASSERT_EQ(execute_reverse(h, born_config<V>(s, MURV_NATIVE_OP_JVP, flags | kStoreBoth, nt, nt, step_ratio),
                              storage),
              MURV_NATIVE_OK);
}

// <J v, g> = <v, J^T g> for v = (delta_ca, delta_cb, delta_prepared_source),
// one component at a time and all together, with the background (its
// coefficients, source and non-zero initial fields, so that the snapshots
// of step 0 are non-zero too) fixed. Three shots, and one shot, whose call
// folds the accumulator passes into its first and last stored steps when
// both gradients go through accumulators; CPML profiles with values on
// every cell, sources and receivers of every kind.
TYPED_TEST(Tm2dBornAdjoint, IsTheTransposeOfTheBornForward) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 10;
    struct Case {
        i64 shots;
        Batching batching;
    };
    std::vector<Case> cases;
    for (const Batching& batching : kBatchings) cases.push_back({3, batching});
    cases.push_back({1, kBatchings[0]});
    cases.push_back({1, kBatchings[3]});
    std::uint64_t seed = 100;
    for (const auto& [shots, batching] : cases) {
        SCOPED_TRACE(std::to_string(shots) + " shots, batched: " + batching.name);
        const BornSetup<T> setup = born_setup<T>(batched_shape(shots, nt, batching), ++seed);
        std::mt19937_64 rng(++seed);
        const std::vector<T> g = random_vector<T>(rng, setup.receiver_size());

        Host<T> adjoint(setup);
        Storage storage = make_storage(setup, nt, false);
        forward_then_reverse<V>(adjoint, storage, g, nt);

        // One forward per component, the others zero; and all of them.
        long double sum_lhs = 0, sum_rhs = 0;
        for (int component = 0; component < 4; ++component) {
            BornSetup<T> one = setup;
            if (component != 0 && component != 3) std::fill(one.delta_ca.begin(), one.delta_ca.end(), T(0));
            if (component != 1 && component != 3) std::fill(one.delta_cb.begin(), one.delta_cb.end(), T(0));
            if (component != 2 && component != 3) std::fill(one.delta_source.begin(), one.delta_source.end(), T(0));
            Host<T> fwd(one);
            Storage scratch = make_storage(one, nt, false);
            ASSERT_EQ(execute_forward(fwd, born_config<V>(one, MURV_NATIVE_OP_JVP, kOp2Flags, nt, 0), &scratch),
                      MURV_NATIVE_OK);
            const long double lhs = dot(fwd.rec_sc, g);
            long double rhs = 0;
            if (component == 0 || component == 3) rhs += dot(one.delta_ca, adjoint.grad_delta_ca);
            if (component == 1 || component == 3) rhs += dot(one.delta_cb, adjoint.grad_delta_cb);
            if (component == 2 || component == 3) rhs += dot(one.delta_source, adjoint.grad_delta_source);
            ASSERT_NE(lhs, 0.0L);
            EXPECT_NEAR(static_cast<double>(rhs / lhs), 1.0, 4 * gradient_tolerance<T>())
                << "component " << component << ": <J v, g> = " << static_cast<double>(lhs)
                << ", <v, J^T g> = " << static_cast<double>(rhs);
            if (component < 3) sum_lhs += lhs, sum_rhs += rhs;
            if (component == 3) {
                EXPECT_NEAR(static_cast<double>(lhs / sum_lhs), 1.0, 4 * gradient_tolerance<T>());
            }
        }
    }
}

// With bfloat16 streams the correlation reads each element as the float
// whose upper half it is: the result equals a full-precision run on streams
// holding the decoded values, bit for bit.
TYPED_TEST(Tm2dBornAdjoint, Bf16StreamsGiveTheFullPrecisionResultOfTheDecodedValues) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 9;
    constexpr i64 ratio = 2;
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "shared coefficients");
        const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, batched), 200 + batched);
        std::mt19937_64 rng(210);
        const std::vector<T> g = random_vector<T>(rng, setup.receiver_size());
        const i64 snapshots = (nt - 1) / ratio + 1;

        Host<T> bf(setup);
        Storage bf_storage = make_storage(setup, snapshots, true);
        forward_then_reverse<V>(bf, bf_storage, g, nt, kOp2Flags, ratio);

        Host<T> full(setup);
        Storage decoded = bf_storage.decoded<T>(setup.cells());
        full.grad_rec_sc = g;
        ASSERT_EQ(execute_reverse(full, born_config<V>(setup, MURV_NATIVE_OP_JVP, kOp2Flags, nt, nt, ratio), decoded),
                  MURV_NATIVE_OK);

        ASSERT_FALSE(all_zero(full.grad_delta_ca));
        ASSERT_FALSE(all_zero(full.grad_delta_cb));
        tm2d_test::expect_same_bits(bf.grad_delta_ca, full.grad_delta_ca, "grad_delta_ca");
        tm2d_test::expect_same_bits(bf.grad_delta_cb, full.grad_delta_cb, "grad_delta_cb");
        tm2d_test::expect_same_bits(bf.grad_delta_source, full.grad_delta_source, "grad_delta_prepared_source");
        expect_fields_same_bits(bf.lambda1, full.lambda1, "lambda");
    }
}

// With step_ratio 3 the stored steps t = 9, 6, 3, 0 are correlated (snapshot
// indices 3 ... 0), each weighted 3: three times the correlation of a run
// with step_ratio 1 on streams whose other steps are zero. The adjoint field
// and the source gradient do not depend on the ratio.
TYPED_TEST(Tm2dBornAdjoint, StepRatioWeightsTheStoredSteps) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 10;
    constexpr i64 ratio = 3;
    const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, false), 300);
    std::mt19937_64 rng(301);
    const std::vector<T> g = random_vector<T>(rng, setup.receiver_size());

    Host<T> sparse(setup);
    Storage sparse_storage = make_storage(setup, 4, false);
    forward_then_reverse<V>(sparse, sparse_storage, g, nt, kOp2Flags, ratio);

    // Every step stored, then the steps that are not multiples of 3 cleared.
    Host<T> every(setup);
    Storage every_storage = make_storage(setup, nt, false);
    ASSERT_EQ(execute_forward(every, born_config<V>(setup, MURV_NATIVE_OP_JVP, kOp2Flags, nt, 0), &every_storage),
              MURV_NATIVE_OK);
    const i64 n = setup.field_size();
    for (int stream = 0; stream < 2; ++stream) {
        T* data = every_storage.stream<T>(stream);
        for (i64 t = 0; t < nt; ++t) {
            if (t % ratio != 0) std::fill(data + t * n, data + (t + 1) * n, T(0));
        }
    }
    every.grad_rec_sc = g;
    ASSERT_EQ(execute_reverse(every, born_config<V>(setup, MURV_NATIVE_OP_JVP, kOp2Flags, nt, nt), every_storage),
              MURV_NATIVE_OK);

    for (auto [got, one] : {std::pair{&sparse.grad_delta_ca, &every.grad_delta_ca},
                            std::pair{&sparse.grad_delta_cb, &every.grad_delta_cb}}) {
        ASSERT_FALSE(all_zero(*one));
        std::vector<T> want(*one);
        for (T& w : want) w *= T(ratio);
        tm2d_test::expect_close(*got, want, gradient_tolerance<T>(), "weighted gradient");
    }
    tm2d_test::expect_same_bits(sparse.grad_delta_source, every.grad_delta_source, "grad_delta_prepared_source");
    expect_fields_same_bits(sparse.lambda1, every.lambda1, "lambda");
}

// A reverse run cut into calls from the latest down, the adjoint arrays
// carried, equals one call over all steps. The cuts put the lowest and the
// highest step of a call on stored steps and between them, give calls with
// one stored step, with none, and of a single step, at step ratios 1, 2 and
// 3; with two shots, batched coefficients, and one shot, whose calls fold
// the accumulator passes into their first and last stored steps. The
// background starts from non-zero fields, so every stored step, step 0
// included, holds non-zero snapshots.
TYPED_TEST(Tm2dBornAdjoint, ChunkedReverseRunEqualsOneCall) {
    using V = TypeParam;
    using T = typename V::Real;
    struct Cut {
        const char* name;
        i64 step_ratio, nt;
        std::vector<std::pair<i64, i64>> calls;  // (step_offset, nt), from the latest down
    };
    const Cut cuts[] = {
        // Every step stored; a one-step call is its own first and last
        // stored step.
        {"step_ratio 1", 1, 10, {{10, 3}, {7, 1}, {6, 4}, {2, 2}}},
        // Steps 11 ... 7 (no end stored), then 6 ... 0 (both ends stored).
        {"step_ratio 2", 2, 12, {{12, 5}, {7, 7}}},
        // Stored steps 0, 3, 6, 9, 12: steps 12 ... 9 (both ends stored),
        // 8 ... 7 (none stored), 6 ... 4 (highest stored), 3 alone, 2 ... 0.
        {"step_ratio 3", 3, 13, {{13, 4}, {9, 2}, {7, 3}, {4, 1}, {3, 3}}},
    };
    struct Layout {
        i64 shots;
        bool batched;
    };
    for (const Layout& layout : {Layout{2, false}, Layout{2, true}, Layout{1, false}}) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::to_string(layout.shots) + " shots, " +
                         (layout.batched ? "batched, " : "shared coefficients, ") + cut.name);
            const i64 nt = cut.nt, ratio = cut.step_ratio;
            const BornSetup<T> setup =
                born_setup<T>(born_shape(layout.shots, nt, layout.batched), 400 + layout.batched);
            std::mt19937_64 rng(410);
            const std::vector<T> g = random_vector<T>(rng, setup.receiver_size());

            Host<T> whole(setup);
            Storage storage = make_storage(setup, (nt - 1) / ratio + 1, false);
            forward_then_reverse<V>(whole, storage, g, nt, kOp2Flags, ratio);
            ASSERT_FALSE(all_zero(whole.grad_delta_ca));
            ASSERT_FALSE(all_zero(whole.grad_delta_cb));

            Host<T> cut_run(setup);
            cut_run.grad_rec_sc = g;
            i64 covered = 0;
            for (auto [end, steps] : cut.calls) {
                ASSERT_EQ(end, nt - covered) << "calls must be contiguous";
                const auto c = born_config<V>(setup, MURV_NATIVE_OP_JVP, kOp2Flags, steps, end, ratio);
                ASSERT_EQ(execute_reverse(cut_run, c, storage), MURV_NATIVE_OK);
                covered += steps;
            }
            ASSERT_EQ(covered, nt);

            expect_fields_same_bits(cut_run.lambda1, whole.lambda1, "lambda");
            tm2d_test::expect_same_bits(cut_run.grad_delta_source, whole.grad_delta_source,
                                        "grad_delta_prepared_source");
            if (layout.batched) {
                // No shot sums: each element receives the same additions in order.
                tm2d_test::expect_same_bits(cut_run.grad_delta_ca, whole.grad_delta_ca, "grad_delta_ca");
                tm2d_test::expect_same_bits(cut_run.grad_delta_cb, whole.grad_delta_cb, "grad_delta_cb");
            } else {
                tm2d_test::expect_close(cut_run.grad_delta_ca, whole.grad_delta_ca, gradient_tolerance<T>(),
                                        "grad_delta_ca");
                tm2d_test::expect_close(cut_run.grad_delta_cb, whole.grad_delta_cb, gradient_tolerance<T>(),
                                        "grad_delta_cb");
            }
        }
    }
}

// The gradient outputs are added into, never cleared; the per-shot
// accumulators (workspace buffers 3 and 4) are cleared at entry, so what
// they held does not matter, and they are touched only for a requested
// gradient of a coefficient without a shot dimension. An unrequested
// gradient's output may be NULL, and the adjoint field and the source
// gradient do not depend on the requests.
TYPED_TEST(Tm2dBornAdjoint, GradientOutputsAccumulateAndAccumulatorsAreUsedOnlyWhereNeeded) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 8;
    struct Case {
        std::uint32_t requests;
        bool batched;
    };
    const Case cases[] = {{kDeltaGrads, false},
                          {kDeltaGrads, true},
                          {MURV_FLAG_DELTA_CA_REQUIRES_GRAD, false},
                          {MURV_FLAG_DELTA_CB_REQUIRES_GRAD, false},
                          {0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE("requests " + std::to_string(k.requests) + (k.batched ? ", batched" : ""));
        const BornSetup<T> setup = born_setup<T>(born_shape(3, nt, k.batched), 500 + k.batched);
        std::mt19937_64 rng(510);
        const std::vector<T> g = random_vector<T>(rng, setup.receiver_size());

        // Reference: both gradients from zero outputs and a zeroed workspace.
        Host<T> fresh(setup);
        Storage storage = make_storage(setup, nt, false);
        forward_then_reverse<V>(fresh, storage, g, nt, kDeltaGrads);

        const bool want_a = (k.requests & MURV_FLAG_DELTA_CA_REQUIRES_GRAD) != 0;
        const bool want_b = (k.requests & MURV_FLAG_DELTA_CB_REQUIRES_GRAD) != 0;
        Host<T> h(setup);
        h.grad_rec_sc = g;
        h.with_grad_delta_ca = want_a;
        h.with_grad_delta_cb = want_b;
        const std::vector<T> prior_a = random_vector<T>(rng, setup.ca_size());
        const std::vector<T> prior_b = random_vector<T>(rng, setup.cb_size());
        h.grad_delta_ca = prior_a;
        h.grad_delta_cb = prior_b;
        const auto c = born_config<V>(setup, MURV_NATIVE_OP_JVP, k.requests | kStoreBoth, nt, nt);
        Workspace w(c, 0xC3);  // accumulators full of garbage
        const std::size_t d = static_cast<std::size_t>(setup.field_size()) * sizeof(T);
        for (int i : {int{wbuf::grad_delta_ca}, int{wbuf::grad_delta_cb}}) {
            if (w.record.buffers[i] == nullptr) w.give(i, d, 0xC3);
        }
        ASSERT_EQ(execute_reverse(h, c, storage, &w), MURV_NATIVE_OK);

        expect_fields_same_bits(h.lambda1, fresh.lambda1, "lambda");
        tm2d_test::expect_same_bits(h.grad_delta_source, fresh.grad_delta_source, "grad_delta_prepared_source");
        for (auto [want, got, prior, fresh_grad, buffer] :
             {std::tuple{want_a, &h.grad_delta_ca, &prior_a, &fresh.grad_delta_ca, int{wbuf::grad_delta_ca}},
              std::tuple{want_b, &h.grad_delta_cb, &prior_b, &fresh.grad_delta_cb, int{wbuf::grad_delta_cb}}}) {
            const std::vector<unsigned char>& acc = w.memory[static_cast<std::size_t>(buffer)];
            const bool accumulator_untouched =
                std::all_of(acc.begin(), acc.end(), [](unsigned char x) { return x == 0xC3; });
            if (!want) {
                tm2d_test::expect_same_bits(*got, *prior, "unrequested gradient");
                EXPECT_TRUE(accumulator_untouched) << "workspace buffer " << buffer;
                continue;
            }
            EXPECT_EQ(accumulator_untouched, k.batched) << "workspace buffer " << buffer;
            std::vector<T> expected(*prior);
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += (*fresh_grad)[i];
            if (k.batched) {
                tm2d_test::expect_close(*got, expected, gradient_tolerance<T>(), "accumulated gradient");
            } else {
                // The shot sum, formed from zero, is added once.
                tm2d_test::expect_same_bits(*got, expected, "accumulated gradient");
            }
        }
    }
}

// Shared coefficients: the gradient is the sum over shots of the per-shot
// gradients that the same problem with the coefficients copied per shot
// gives.
TYPED_TEST(Tm2dBornAdjoint, SharedCoefficientGradientIsTheShotSumOfPerShotGradients) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 8;
    const BornSetup<T> shared = born_setup<T>(born_shape(3, nt, false), 600);
    BornSetup<T> per_shot = shared;
    per_shot.p.model.ca_batched = per_shot.p.model.cb_batched = true;
    for (std::vector<T>* v : {&per_shot.p.model.ca, &per_shot.p.model.cb, &per_shot.delta_ca, &per_shot.delta_cb}) {
        std::vector<T> one(*v);
        v->clear();
        for (i64 s = 0; s < shared.shots(); ++s) v->insert(v->end(), one.begin(), one.end());
    }
    std::mt19937_64 rng(601);
    const std::vector<T> g = random_vector<T>(rng, shared.receiver_size());

    Host<T> a(shared), b(per_shot);
    Storage sa = make_storage(shared, nt, false), sb = make_storage(per_shot, nt, false);
    forward_then_reverse<V>(a, sa, g, nt);
    forward_then_reverse<V>(b, sb, g, nt);

    tm2d_test::expect_same_bits(a.rec_sc, b.rec_sc, "scattered recording");
    const i64 cells = shared.cells();
    for (auto [got, per] : {std::pair{&a.grad_delta_ca, &b.grad_delta_ca}, std::pair{&a.grad_delta_cb, &b.grad_delta_cb}}) {
        std::vector<T> sum(static_cast<std::size_t>(cells), T(0));
        for (i64 s = 0; s < shared.shots(); ++s) {
            for (i64 c = 0; c < cells; ++c) sum[c] += (*per)[s * cells + c];
        }
        ASSERT_FALSE(all_zero(sum));
        tm2d_test::expect_close(*got, sum, gradient_tolerance<T>(), "shot sum");
    }
}

// Locations that are negative or at or beyond the cell count are inactive:
// no cotangent is injected there and the source-gradient element is left as
// it was. With only such locations the adjoint field stays zero.
TYPED_TEST(Tm2dBornAdjoint, InactiveLocationsInjectAndSampleNothing) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 6;
    BornSetup<T> setup = born_setup<T>(born_shape(2, nt, false), 700);
    const i64 cells = setup.cells();
    const std::vector<i64> inactive = {-1, cells, cells + 1, std::numeric_limits<i64>::max(),
                                       std::numeric_limits<i64>::min(), 2 * cells};
    setup.p.sources.locations.clear();
    setup.p.receivers.locations.clear();
    for (i64 s = 0; s < setup.shots(); ++s) {
        setup.p.sources.locations.insert(setup.p.sources.locations.end(), inactive.begin(), inactive.end());
        setup.p.receivers.locations.insert(setup.p.receivers.locations.end(), inactive.begin(), inactive.end());
    }
    Host<T> h(setup);
    Storage storage = make_storage(setup, nt, false);
    std::mt19937_64 rng(701);
    h.grad_rec_sc = random_vector<T>(rng, setup.receiver_size());
    h.grad_delta_source.assign(h.grad_delta_source.size(), T(7.5));
    ASSERT_EQ(execute_forward(h, born_config<V>(setup, MURV_NATIVE_OP_JVP, kOp2Flags, nt, 0), &storage),
              MURV_NATIVE_OK);
    ASSERT_EQ(execute_reverse(h, born_config<V>(setup, MURV_NATIVE_OP_JVP, kOp2Flags, nt, nt), storage),
              MURV_NATIVE_OK);
    for (std::vector<T>* v : field_vectors(h.lambda1)) EXPECT_TRUE(all_zero(*v));
    EXPECT_TRUE(all_zero(h.grad_delta_ca));
    EXPECT_TRUE(all_zero(h.grad_delta_cb));
    EXPECT_EQ(h.grad_delta_source, std::vector<T>(h.grad_delta_source.size(), T(7.5)));
}

// A host may call the exported kernel itself: with the arguments the C
// interface would pass it gives the same result, bit for bit, whatever the
// parameters it ignores hold.
TYPED_TEST(Tm2dBornAdjoint, ExportedKernelGivesTheResultOfTheCInterface) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 9;
    constexpr i64 ratio = 2;
    for (bool bf16 : {false, true}) {
        SCOPED_TRACE(bf16 ? "bfloat16, batched" : "full precision, shared coefficients");
        const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, bf16), 750 + bf16);
        std::mt19937_64 rng(760);
        const std::vector<T> g = random_vector<T>(rng, setup.receiver_size());
        Host<T> via_interface(setup);
        Storage storage = make_storage(setup, (nt - 1) / ratio + 1, bf16);
        forward_then_reverse<V>(via_interface, storage, g, nt, kOp2Flags, ratio);

        Host<T> direct(setup);
        direct.grad_rec_sc = g;
        Workspace w(born_config<V>(setup, MURV_NATIVE_OP_JVP, kOp2Flags, nt, nt, ratio), 0);
        auto work = [&](int i) { return static_cast<T*>(w.record.buffers[i]); };
        const tm2d_ref::Model<T>& m = setup.p.model;
        const tm2d_ref::Profiles<T>& p = m.profiles;
        tm2d_ref::Fields<T>& l = direct.lambda1;
        const i64 junk = -0x5A5A5A5A;
        ExportsOf<V>::born_backward(
            m.ca.data(), m.cb.data(), m.cq.data(), g.data(), l.ey.data(), l.hx.data(), l.hz.data(), l.psi_hz_x.data(),
            m.rdy, m.rdx, l.psi_hx_y.data(), l.psi_ey_y.data(), l.psi_ey_x.data(), storage.stream<void>(0), junk, junk,
            storage.stream<void>(1), junk, junk, direct.grad_delta_source.data(), direct.grad_delta_ca.data(),
            direct.grad_delta_cb.data(), work(3), work(4), work(5), work(6), p.ay.data(), p.by.data(), p.ay_h.data(),
            p.by_h.data(), p.ax.data(), p.bx.data(), p.ax_h.data(), p.bx_h.data(), p.ky.data(), p.ky_h.data(),
            p.kx.data(), p.kx_h.data(), setup.p.sources.locations.data(), setup.p.receivers.locations.data(), nt,
            setup.shots(), setup.grid().ny, setup.grid().nx, setup.p.sources.per_shot, setup.p.receivers.per_shot,
            ratio, junk, storage.record.storage_format, junk, true, true, m.ca_batched, m.cb_batched, m.cq_batched, nt,
            setup.grid().pml_y0, setup.grid().pml_x0, setup.grid().pml_y1, setup.grid().pml_x1);

        ASSERT_FALSE(all_zero(direct.grad_delta_ca));
        expect_fields_same_bits(direct.lambda1, via_interface.lambda1, "lambda");
        tm2d_test::expect_same_bits(direct.grad_delta_ca, via_interface.grad_delta_ca, "grad_delta_ca");
        tm2d_test::expect_same_bits(direct.grad_delta_cb, via_interface.grad_delta_cb, "grad_delta_cb");
        tm2d_test::expect_same_bits(direct.grad_delta_source, via_interface.grad_delta_source,
                                    "grad_delta_prepared_source");
    }
}

// An operation-2 plan that asks for the delta_ca gradient needs the
// background E stream (flag bit 10, storage buffer 0), one that asks for the
// delta_cb gradient the curl stream (bit 11, buffer 1); otherwise both halves
// answer 1 and leave every array as it was.
TYPED_TEST(Tm2dBornAdjoint, BothHalvesRefuseAGradientWithoutItsStoredStream) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 3;
    constexpr std::uint32_t e = MURV_FLAG_TM2D_STORE_E_SNAPSHOTS, curl = MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS;
    constexpr std::uint32_t ga = MURV_FLAG_DELTA_CA_REQUIRES_GRAD, gb = MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
    struct Case {
        std::uint32_t flags;
        std::uint32_t buffer_count;
        murv_native_status status;
    };
    const Case cases[] = {
        {ga | curl, 4, MURV_NATIVE_INVALID_ARGUMENT},       {ga | e, 0, MURV_NATIVE_INVALID_ARGUMENT},
        {ga | e, 1, MURV_NATIVE_OK},                        {gb | e, 4, MURV_NATIVE_INVALID_ARGUMENT},
        {gb | curl, 1, MURV_NATIVE_INVALID_ARGUMENT},       {gb | curl, 2, MURV_NATIVE_OK},
        {ga | gb | e | curl, 1, MURV_NATIVE_INVALID_ARGUMENT}, {ga | gb | e | curl, 2, MURV_NATIVE_OK},
        {ga | gb | curl, 4, MURV_NATIVE_INVALID_ARGUMENT},  {0, 0, MURV_NATIVE_OK},
    };
    const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, false), 800);
    for (const Case& k : cases) {
        SCOPED_TRACE("flags " + std::to_string(k.flags) + ", buffer_count " + std::to_string(k.buffer_count));
        Host<T> h(setup);
        std::mt19937_64 rng(801);
        h.grad_rec_sc = random_vector<T>(rng, setup.receiver_size());
        Storage storage = make_storage(setup, nt, false, k.buffer_count);
        const auto before = h.written();
        std::vector<std::vector<T>> saved;
        for (auto* v : before) saved.push_back(*v);
        const std::vector<std::vector<unsigned char>> storage_before = storage.memory;

        EXPECT_EQ(execute_forward(h, born_config<V>(setup, MURV_NATIVE_OP_JVP, k.flags, nt, 0), &storage), k.status);
        EXPECT_EQ(execute_reverse(h, born_config<V>(setup, MURV_NATIVE_OP_JVP, k.flags, nt, nt), storage), k.status);
        if (k.status != MURV_NATIVE_OK) {
            for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(*before[i], saved[i]) << "array " << i;
            EXPECT_EQ(storage.memory, storage_before);
        } else {
            EXPECT_FALSE(all_zero(h.lambda1.ey));
        }
    }
}

}  // namespace
}  // namespace born_test
