// TM2D second-order product (reverse half of operation 3): its perturbation
// side is the Born adjoint, its background side the operation-1 adjoint and
// finite differences of the whole Born forward; every call starts afresh;
// bfloat16 streams; absolute steps of a forward half started above step 0;
// the ca/cb accumulators follow flag bits 4 and 5; the storage rules of the
// C interface; inactive locations; the abort paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tm2d_born_adjoint_fixtures.hpp"

namespace born_test {
namespace {

template <class V>
class Tm2dSecondOrder : public ::testing::Test {};
TYPED_TEST_SUITE(Tm2dSecondOrder, AllVariants, VariantNames);

constexpr std::uint32_t kOp3Flags = kStoreBoth | kBgGrads;

// Operation 3 run forward over steps 0 ... nt - 1, then in reverse from step
// nt with the scattered cotangent g1 and the background cotangent g0.
template <class V>
void forward_then_second_order(Host<typename V::Real>& h, Storage& storage, const std::vector<typename V::Real>& g1,
                               const std::vector<typename V::Real>& g0, i64 nt, std::uint32_t flags = kOp3Flags,
                               Workspace* workspace = nullptr) {
    const auto& s = *h.s;
    ASSERT_EQ(execute_forward(h, born_config<V>(s, MURV_NATIVE_OP_SECOND_VJP, flags, nt, 0), &storage),
              MURV_NATIVE_OK);
    h.grad_rec_sc = g1;
    h.grad_rec_bg = g0;
    ASSERT_EQ(execute_reverse(h, born_config<V>(s, MURV_NATIVE_OP_SECOND_VJP, flags, nt, nt), storage, workspace),
              MURV_NATIVE_OK);
}

template <typename T>
void expect_outputs_same_bits(const Host<T>& got, const Host<T>& want, const std::string& what) {
    tm2d_test::expect_same_bits(got.grad_ca, want.grad_ca, what + " grad_ca");
    tm2d_test::expect_same_bits(got.grad_cb, want.grad_cb, what + " grad_cb");
    tm2d_test::expect_same_bits(got.grad_delta_ca, want.grad_delta_ca, what + " grad_delta_ca");
    tm2d_test::expect_same_bits(got.grad_delta_cb, want.grad_delta_cb, what + " grad_delta_cb");
    tm2d_test::expect_same_bits(got.grad_source, want.grad_source, what + " grad_prepared_source");
    tm2d_test::expect_same_bits(got.grad_delta_source, want.grad_delta_source, what + " grad_delta_prepared_source");
    expect_fields_same_bits(got.lambda1, want.lambda1, what + " lambda1");
    expect_fields_same_bits(got.lambda0, want.lambda0, what + " lambda0");
}

// The perturbation-side outputs (grad_delta_ca, grad_delta_cb,
// grad_delta_prepared_source) and the scattered adjoint are those of the Born
// adjoint for the same scattered cotangent, whatever the background
// cotangent.
TYPED_TEST(Tm2dSecondOrder, PerturbationSideIsTheBornAdjoint) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 10;
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "shared coefficients");
        const BornSetup<T> setup = born_setup<T>(born_shape(3, nt, batched), 1000 + batched);
        std::mt19937_64 rng(1010);
        const std::vector<T> g1 = random_vector<T>(rng, setup.receiver_size());

        Host<T> born(setup);
        Storage born_storage = make_storage(setup, nt, false);
        ASSERT_EQ(execute_forward(born, born_config<V>(setup, MURV_NATIVE_OP_JVP, kDeltaGrads | kStoreBoth, nt, 0),
                                  &born_storage),
                  MURV_NATIVE_OK);
        born.grad_rec_sc = g1;
        ASSERT_EQ(execute_reverse(born, born_config<V>(setup, MURV_NATIVE_OP_JVP, kDeltaGrads | kStoreBoth, nt, nt),
                                  born_storage),
                  MURV_NATIVE_OK);
        ASSERT_FALSE(all_zero(born.grad_delta_ca));

        for (bool background_cotangent : {false, true}) {
            SCOPED_TRACE(background_cotangent ? "random background cotangent" : "zero background cotangent");
            const std::vector<T> g0 = background_cotangent ? random_vector<T>(rng, setup.receiver_size())
                                                           : std::vector<T>(setup.receiver_size(), T(0));
            Host<T> second(setup);
            Storage storage = make_storage(setup, nt, false);
            forward_then_second_order<V>(second, storage, g1, g0, nt);
            const double tol = gradient_tolerance<T>();
            tm2d_test::expect_close(second.grad_delta_ca, born.grad_delta_ca, tol, "grad_delta_ca");
            tm2d_test::expect_close(second.grad_delta_cb, born.grad_delta_cb, tol, "grad_delta_cb");
            tm2d_test::expect_close(second.grad_delta_source, born.grad_delta_source, tol,
                                    "grad_delta_prepared_source");
            tm2d_test::expect_close(second.lambda1.ey, born.lambda1.ey, tol, "lambda1_ey");
            tm2d_test::expect_close(second.lambda1.hz, born.lambda1.hz, tol, "lambda1_hz");
            if (background_cotangent) {
                EXPECT_FALSE(all_zero(second.grad_source));
            }
        }
    }
}

// With a zero scattered cotangent the background adjoint is the adjoint of
// the plain forward: the source gradient and the adjoint field equal
// operation 1's for the same background cotangent.
TYPED_TEST(Tm2dSecondOrder, ZeroScatteredCotangentGivesTheOperation1SourceGradient) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 10;
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "shared coefficients");
        const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, batched), 1100 + batched);
        std::mt19937_64 rng(1110);
        const std::vector<T> g0 = random_vector<T>(rng, setup.receiver_size());

        Host<T> second(setup);
        Storage storage = make_storage(setup, nt, false);
        forward_then_second_order<V>(second, storage, std::vector<T>(setup.receiver_size(), T(0)), g0, nt);
        for (std::vector<T>* v : field_vectors(second.lambda1)) EXPECT_TRUE(all_zero(*v));

        // Operation 1 on the same background: slot 17 holds the recording,
        // slot 4 the cotangent, slots 32-38 the adjoint, slot 39 the source
        // gradient; no material gradient is requested.
        Host<T> first(setup);
        first.grad_rec_bg = g0;
        murv_native_buffer_set b = first.set();
        b.buffers[slot::receiver_amplitudes_f01] = first.rec_bg.data();
        b.buffers[slot::grad_receiver_amplitudes_sc] = first.grad_rec_bg.data();
        b.buffers[slot::grad_delta_prepared_source] = first.grad_source.data();
        b.buffers[slot::grad_ca] = b.buffers[slot::grad_cb] = nullptr;
        murv_native_plan_config c = born_config<V>(setup, MURV_NATIVE_OP_VJP, 0, nt, 0);
        const PlanHandle forward = make_plan(c);
        ASSERT_EQ(murv_native_execute_forward(forward.get(), &b, nullptr, nullptr), MURV_NATIVE_OK);
        c.step_offset = nt;
        const PlanHandle reverse = make_plan(c);
        Storage none = make_storage(setup, 0, false, 0);
        Workspace w(c, 0);
        ASSERT_EQ(murv_native_execute_vjp(reverse.get(), &b, &none.record, &w.record), MURV_NATIVE_OK);

        tm2d_test::expect_same_bits(first.rec_bg, second.rec_bg, "background recording");
        ASSERT_FALSE(all_zero(first.grad_source));
        const double tol = gradient_tolerance<T>();
        tm2d_test::expect_close(second.grad_source, first.grad_source, tol, "grad_prepared_source");
        tm2d_test::expect_close(second.lambda0.ey, first.lambda1.ey, tol, "lambda0_ey");
        tm2d_test::expect_close(second.lambda0.hx, first.lambda1.hx, tol, "lambda0_hx");
    }
}

// Each call clears both adjoint sets, the coupling buffer and the per-shot
// accumulators: garbage in all of them changes nothing, and a second call
// on the arrays the first one left repeats it, adding the same gradients
// again and assigning the same source gradients.
TYPED_TEST(Tm2dSecondOrder, EveryCallStartsAfresh) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 8;
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "shared coefficients");
        const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, batched), 1200 + batched);
        std::mt19937_64 rng(1210);
        const std::vector<T> g1 = random_vector<T>(rng, setup.receiver_size());
        const std::vector<T> g0 = random_vector<T>(rng, setup.receiver_size());

        Host<T> clean(setup);
        Storage storage = make_storage(setup, nt, false);
        forward_then_second_order<V>(clean, storage, g1, g0, nt);
        ASSERT_FALSE(all_zero(clean.grad_ca));
        ASSERT_FALSE(all_zero(clean.grad_cb));

        Host<T> dirty(setup);
        for (auto* f : {&dirty.lambda1, &dirty.lambda0}) {
            for (std::vector<T>* v : field_vectors(*f)) *v = random_vector<T>(rng, setup.field_size());
        }
        dirty.grad_rec_sc = g1;
        dirty.grad_rec_bg = g0;
        const auto c = born_config<V>(setup, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, nt, nt);
        Workspace w(c, 0x41);  // every buffer holds 0x41414141... (12.1 as float)
        ASSERT_EQ(execute_reverse(dirty, c, storage, &w), MURV_NATIVE_OK);
        expect_outputs_same_bits(dirty, clean, "first call");
        const auto& coupling = w.memory[wbuf::coupling];
        EXPECT_TRUE(std::all_of(coupling.begin(), coupling.end(), [](unsigned char x) { return x == 0; }))
            << "the coupling buffer is zero on return";
        // The per-shot accumulators are used with and without batching.
        for (int i : {int{wbuf::grad_ca}, int{wbuf::grad_cb}, int{wbuf::grad_delta_ca}, int{wbuf::grad_delta_cb}}) {
            const auto& acc = w.memory[static_cast<std::size_t>(i)];
            EXPECT_FALSE(std::all_of(acc.begin(), acc.end(), [](unsigned char x) { return x == 0x41; }))
                << "workspace buffer " << i << " unused";
        }

        ASSERT_EQ(execute_reverse(dirty, c, storage, &w), MURV_NATIVE_OK);
        Host<T> twice = clean;
        for (auto [out, once] : {std::pair{&twice.grad_ca, &clean.grad_ca}, std::pair{&twice.grad_cb, &clean.grad_cb},
                                 std::pair{&twice.grad_delta_ca, &clean.grad_delta_ca},
                                 std::pair{&twice.grad_delta_cb, &clean.grad_delta_cb}}) {
            for (std::size_t i = 0; i < out->size(); ++i) (*out)[i] += (*once)[i];
        }
        expect_outputs_same_bits(dirty, twice, "second call");
    }
}

// bfloat16 streams (all four) give the result of full-precision streams
// holding the decoded values, bit for bit.
TYPED_TEST(Tm2dSecondOrder, Bf16StreamsGiveTheFullPrecisionResultOfTheDecodedValues) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 8;
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "shared coefficients");
        const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, batched), 1300 + batched);
        std::mt19937_64 rng(1310);
        const std::vector<T> g1 = random_vector<T>(rng, setup.receiver_size());
        const std::vector<T> g0 = random_vector<T>(rng, setup.receiver_size());

        Host<T> bf(setup);
        Storage bf_storage = make_storage(setup, nt, true);
        forward_then_second_order<V>(bf, bf_storage, g1, g0, nt);

        Host<T> full(setup);
        Storage decoded = bf_storage.decoded<T>(setup.cells());
        full.grad_rec_sc = g1;
        full.grad_rec_bg = g0;
        ASSERT_EQ(execute_reverse(full, born_config<V>(setup, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, nt, nt), decoded),
                  MURV_NATIVE_OK);
        ASSERT_FALSE(all_zero(full.grad_ca));
        ASSERT_FALSE(all_zero(full.grad_delta_cb));
        expect_outputs_same_bits(bf, full, "bfloat16");
    }
}

// --------------------------------------------------------------------------
// Absolute steps: a forward half started above step 0.
// --------------------------------------------------------------------------

// `v` after `rows` leading rows of `per_row` elements, each `fill`.
template <typename T>
std::vector<T> with_leading_rows(const std::vector<T>& v, i64 rows, i64 per_row, T fill) {
    std::vector<T> out(static_cast<std::size_t>(rows * per_row), fill);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// The rows of `v` from `row` on, and those before it.
template <typename T>
std::vector<T> rows_from(const std::vector<T>& v, i64 row, i64 per_row) {
    return std::vector<T>(v.begin() + row * per_row, v.end());
}
template <typename T>
std::vector<T> rows_before(const std::vector<T>& v, i64 row, i64 per_row) {
    return std::vector<T>(v.begin(), v.begin() + row * per_row);
}

// The problem of a host whose forward half starts at step `start`: its
// series gain `start` leading rows of NaN, which no call may read.
template <typename T>
BornSetup<T> started_at(const BornSetup<T>& s, i64 start) {
    BornSetup<T> out = s;
    out.p.time_rows = s.rows() + start;
    const i64 per_row = s.shots() * s.p.sources.per_shot;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    out.p.sources.series = with_leading_rows(s.p.sources.series, start, per_row, nan);
    out.delta_source = with_leading_rows(s.delta_source, start, per_row, nan);
    return out;
}

// Operation 3 with its forward half over steps start ... start + nt - 1
// (start above nt) and its reverse half from step_offset start + nt, series
// and streams indexed by absolute step, gives bit for bit what the same
// problem with the same fields gives from step 0, in both storage formats.
// Nothing below step `start` is read or written: the series rows there hold
// NaN, the snapshots there NaN bytes, and the recording and source-gradient
// rows there keep a sentinel.
TYPED_TEST(Tm2dSecondOrder, ForwardHalfStartedAboveStepZeroGivesTheRunFromStepZero) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 6, start = 9;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T sentinel = T(-7.25);
    struct Case {
        bool bf16, batched;
    };
    for (const Case& k : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(k.bf16 ? "bfloat16" : "full precision") + (k.batched ? ", batched" : ", shared"));
        const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, k.batched), 1900 + 2 * k.bf16 + k.batched);
        std::mt19937_64 rng(1910);
        const std::vector<T> g1 = random_vector<T>(rng, setup.receiver_size());
        const std::vector<T> g0 = random_vector<T>(rng, setup.receiver_size());

        // Series elements of inactive locations keep what they held.
        Host<T> from_zero(setup);
        for (std::vector<T>* v : {&from_zero.rec_sc, &from_zero.rec_bg, &from_zero.grad_source,
                                  &from_zero.grad_delta_source}) {
            v->assign(v->size(), sentinel);
        }
        Storage zero_storage = make_storage(setup, nt, k.bf16);
        forward_then_second_order<V>(from_zero, zero_storage, g1, g0, nt);
        ASSERT_FALSE(all_zero(from_zero.grad_ca));
        ASSERT_FALSE(all_zero(from_zero.grad_delta_cb));

        const BornSetup<T> later = started_at(setup, start);
        const i64 rec_row = setup.shots() * setup.p.receivers.per_shot;
        const i64 src_row = setup.shots() * setup.p.sources.per_shot;
        Host<T> h(later);
        h.grad_rec_sc = with_leading_rows(g1, start, rec_row, nan);
        h.grad_rec_bg = with_leading_rows(g0, start, rec_row, nan);
        for (std::vector<T>* v : {&h.rec_sc, &h.rec_bg, &h.grad_source, &h.grad_delta_source}) {
            v->assign(v->size(), sentinel);
        }
        Storage storage = make_storage(later, start + nt, k.bf16);
        for (auto& m : storage.memory) std::fill(m.begin(), m.end(), static_cast<unsigned char>(0xFF));
        ASSERT_EQ(execute_forward(h, born_config<V>(later, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, nt, start), &storage),
                  MURV_NATIVE_OK);
        ASSERT_EQ(execute_reverse(h, born_config<V>(later, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, nt, start + nt),
                                  storage),
                  MURV_NATIVE_OK);

        for (auto [got, want, per_row, what] :
             {std::tuple{&h.rec_sc, &from_zero.rec_sc, rec_row, "scattered recording"},
              std::tuple{&h.rec_bg, &from_zero.rec_bg, rec_row, "background recording"},
              std::tuple{&h.grad_source, &from_zero.grad_source, src_row, "grad_prepared_source"},
              std::tuple{&h.grad_delta_source, &from_zero.grad_delta_source, src_row, "grad_delta_prepared_source"}}) {
            tm2d_test::expect_same_bits(rows_from(*got, start, per_row), *want, what);
            const std::vector<T> untouched(static_cast<std::size_t>(start * per_row), sentinel);
            EXPECT_EQ(rows_before(*got, start, per_row), untouched) << what << ": rows below the start written";
        }
        tm2d_test::expect_same_bits(h.grad_ca, from_zero.grad_ca, "grad_ca");
        tm2d_test::expect_same_bits(h.grad_cb, from_zero.grad_cb, "grad_cb");
        tm2d_test::expect_same_bits(h.grad_delta_ca, from_zero.grad_delta_ca, "grad_delta_ca");
        tm2d_test::expect_same_bits(h.grad_delta_cb, from_zero.grad_delta_cb, "grad_delta_cb");
        expect_fields_same_bits(h.lambda1, from_zero.lambda1, "lambda1");
        expect_fields_same_bits(h.lambda0, from_zero.lambda0, "lambda0");
    }
}

// grad_ca and grad_cb are produced only under flag bits 4 and 5, whose
// per-shot accumulators (workspace buffers 1 and 2) are sized only then: an
// unrequested output and its accumulator are never written, even when
// given, and the other outputs do not change.
TYPED_TEST(Tm2dSecondOrder, BackgroundGradientsOnlyUnderTheirFlags) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 6;
    const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, false), 1400);
    std::mt19937_64 rng(1410);
    const std::vector<T> g1 = random_vector<T>(rng, setup.receiver_size());
    const std::vector<T> g0 = random_vector<T>(rng, setup.receiver_size());
    Host<T> all(setup);
    Storage storage = make_storage(setup, nt, false);
    forward_then_second_order<V>(all, storage, g1, g0, nt);

    for (std::uint32_t bits : {0u, MURV_FLAG_EPSILON_REQUIRES_GRAD, MURV_FLAG_SIGMA_REQUIRES_GRAD}) {
        SCOPED_TRACE("flag bits " + std::to_string(bits));
        const auto c = born_config<V>(setup, MURV_NATIVE_OP_SECOND_VJP, kStoreBoth | bits, nt, nt);
        Workspace w(c, 0);
        const std::size_t d = static_cast<std::size_t>(setup.field_size()) * sizeof(T);
        for (int i : {int{wbuf::grad_ca}, int{wbuf::grad_cb}}) {
            if (w.record.buffer_bytes[i] == 0) w.give(i, d, 0x5A);
        }
        Host<T> h(setup);
        h.grad_rec_sc = g1;
        h.grad_rec_bg = g0;
        h.grad_ca.assign(h.grad_ca.size(), T(-3.25));
        h.grad_cb.assign(h.grad_cb.size(), T(-3.25));
        ASSERT_EQ(execute_reverse(h, c, storage, &w), MURV_NATIVE_OK);

        for (auto [flag, got, want, buffer] :
             {std::tuple{MURV_FLAG_EPSILON_REQUIRES_GRAD, &h.grad_ca, &all.grad_ca, int{wbuf::grad_ca}},
              std::tuple{MURV_FLAG_SIGMA_REQUIRES_GRAD, &h.grad_cb, &all.grad_cb, int{wbuf::grad_cb}}}) {
            if (bits & flag) {
                std::vector<T> expected(*want);
                for (T& x : expected) x += T(-3.25);
                tm2d_test::expect_same_bits(*got, expected, "requested background gradient");
            } else {
                EXPECT_EQ(*got, std::vector<T>(got->size(), T(-3.25))) << "unrequested output written";
                const auto& acc = w.memory[static_cast<std::size_t>(buffer)];
                EXPECT_TRUE(std::all_of(acc.begin(), acc.end(), [](unsigned char x) { return x == 0x5A; }))
                    << "workspace buffer " << buffer << " written";
            }
        }
        tm2d_test::expect_same_bits(h.grad_delta_ca, all.grad_delta_ca, "grad_delta_ca");
        tm2d_test::expect_same_bits(h.grad_delta_cb, all.grad_delta_cb, "grad_delta_cb");
        tm2d_test::expect_same_bits(h.grad_source, all.grad_source, "grad_prepared_source");
        tm2d_test::expect_same_bits(h.grad_delta_source, all.grad_delta_source, "grad_delta_prepared_source");
    }
}

// The C interface refuses (status 1, nothing touched) an operation-3
// storage that counts fewer than the four Born streams (both halves), and a
// reverse half whose snapshot_bytes is not one shot's snapshot in the
// storage's element format: the scattered streams are read with it as their
// time stride.
TYPED_TEST(Tm2dSecondOrder, StorageRecordsThatDoNotDescribeTheStreamsAreRefused) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 3;
    const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, false), 1500);
    const i64 cells = setup.cells();
    const i64 size = sizeof(T);
    struct Case {
        bool bf16;
        std::uint32_t buffer_count;
        i64 snapshot_bytes;  // of the reverse half
        murv_native_status forward, reverse;
    };
    const Case cases[] = {
        {false, 4, cells * size, MURV_NATIVE_OK, MURV_NATIVE_OK},
        {true, 4, cells * 2, MURV_NATIVE_OK, MURV_NATIVE_OK},
        {false, 3, cells * size, MURV_NATIVE_INVALID_ARGUMENT, MURV_NATIVE_INVALID_ARGUMENT},
        {false, 0, cells * size, MURV_NATIVE_INVALID_ARGUMENT, MURV_NATIVE_INVALID_ARGUMENT},
        {false, 4, cells * 2, MURV_NATIVE_OK, MURV_NATIVE_INVALID_ARGUMENT},
        {true, 4, cells * size, MURV_NATIVE_OK, MURV_NATIVE_INVALID_ARGUMENT},
        {false, 4, 0, MURV_NATIVE_OK, MURV_NATIVE_INVALID_ARGUMENT},
        {false, 4, cells * size + 1, MURV_NATIVE_OK, MURV_NATIVE_INVALID_ARGUMENT},
        {false, 4, setup.field_size() * size, MURV_NATIVE_OK, MURV_NATIVE_INVALID_ARGUMENT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.bf16 ? "bfloat16" : "full") + ", buffer_count " + std::to_string(k.buffer_count) +
                     ", snapshot_bytes " + std::to_string(k.snapshot_bytes));
        Host<T> h(setup);
        std::mt19937_64 rng(1510);
        h.grad_rec_sc = random_vector<T>(rng, setup.receiver_size());
        h.grad_rec_bg = random_vector<T>(rng, setup.receiver_size());
        for (std::vector<T>* v : field_vectors(h.lambda0)) v->assign(v->size(), T(2));
        Storage storage = make_storage(setup, nt, k.bf16, k.buffer_count);
        const std::vector<std::vector<unsigned char>> storage_before = storage.memory;
        EXPECT_EQ(execute_forward(h, born_config<V>(setup, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, nt, 0), &storage),
                  k.forward);
        if (k.forward != MURV_NATIVE_OK) {
            EXPECT_EQ(storage.memory, storage_before);
        }

        const auto before = h.written();
        std::vector<std::vector<T>> saved;
        for (auto* v : before) saved.push_back(*v);
        storage.record.snapshot_bytes = k.snapshot_bytes;
        const auto c = born_config<V>(setup, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, nt, nt);
        Workspace w(c, 0x11);
        const std::vector<std::vector<unsigned char>> workspace_before = w.memory;
        EXPECT_EQ(execute_reverse(h, c, storage, &w), k.reverse);
        if (k.reverse != MURV_NATIVE_OK) {
            for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(*before[i], saved[i]) << "array " << i;
            EXPECT_EQ(w.memory, workspace_before);
        } else {
            EXPECT_FALSE(all_zero(h.grad_delta_ca));
        }
    }
}

// Locations that are negative or at or beyond the cell count are inactive
// for both adjoints: nothing is injected and the source-gradient elements
// are left as they were.
TYPED_TEST(Tm2dSecondOrder, InactiveLocationsInjectAndSampleNothing) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 6;
    BornSetup<T> setup = born_setup<T>(born_shape(2, nt, false), 1600);
    const i64 cells = setup.cells();
    const std::vector<i64> inactive = {-3, cells, cells + 2, std::numeric_limits<i64>::max(),
                                       std::numeric_limits<i64>::min(), 3 * cells};
    setup.p.sources.locations.clear();
    setup.p.receivers.locations.clear();
    for (i64 s = 0; s < setup.shots(); ++s) {
        setup.p.sources.locations.insert(setup.p.sources.locations.end(), inactive.begin(), inactive.end());
        setup.p.receivers.locations.insert(setup.p.receivers.locations.end(), inactive.begin(), inactive.end());
    }
    Host<T> h(setup);
    h.grad_source.assign(h.grad_source.size(), T(-6.5));
    h.grad_delta_source.assign(h.grad_delta_source.size(), T(6.5));
    Storage storage = make_storage(setup, nt, false);
    std::mt19937_64 rng(1610);
    const std::vector<T> g1 = random_vector<T>(rng, setup.receiver_size());
    const std::vector<T> g0 = random_vector<T>(rng, setup.receiver_size());
    forward_then_second_order<V>(h, storage, g1, g0, nt);
    for (auto* f : {&h.lambda1, &h.lambda0}) {
        for (std::vector<T>* v : field_vectors(*f)) EXPECT_TRUE(all_zero(*v));
    }
    for (auto* v : {&h.grad_ca, &h.grad_cb, &h.grad_delta_ca, &h.grad_delta_cb}) EXPECT_TRUE(all_zero(*v));
    EXPECT_EQ(h.grad_source, std::vector<T>(h.grad_source.size(), T(-6.5)));
    EXPECT_EQ(h.grad_delta_source, std::vector<T>(h.grad_delta_source.size(), T(6.5)));
}

// --------------------------------------------------------------------------
// grad_ca and grad_cb against central differences of
//   Phi(ca, cb) = <background recording, g0> + <scattered recording, g1>
// along a random direction, each recording from the Born forward.
// --------------------------------------------------------------------------

template <class V>
class Tm2dSecondOrderDouble : public ::testing::Test {};
using DoubleVariants = ::testing::Types<tm2d_test::Variant<2, double>, tm2d_test::Variant<4, double>,
                                        tm2d_test::Variant<6, double>, tm2d_test::Variant<8, double>>;
TYPED_TEST_SUITE(Tm2dSecondOrderDouble, DoubleVariants, VariantNames);

template <class V>
long double phi(const BornSetup<double>& s, const std::vector<double>& g1, const std::vector<double>& g0, i64 nt) {
    Host<double> h(s);
    Storage none = make_storage(s, 0, false, 0);
    EXPECT_EQ(execute_forward(h, born_config<V>(s, MURV_NATIVE_OP_JVP, 0, nt, 0), &none), MURV_NATIVE_OK);
    return dot(h.rec_bg, g0) + dot(h.rec_sc, g1);
}

TYPED_TEST(Tm2dSecondOrderDouble, BackgroundGradientsMatchFiniteDifferences) {
    using V = TypeParam;
    constexpr i64 nt = 10;
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "shared coefficients");
        const BornSetup<double> setup = born_setup<double>(born_shape(2, nt, batched), 1700 + batched);
        std::mt19937_64 rng(1710);
        const std::vector<double> g1 = random_vector<double>(rng, setup.receiver_size());
        const std::vector<double> g0 = random_vector<double>(rng, setup.receiver_size());
        const std::vector<double> dca = random_vector<double>(rng, setup.ca_size());
        const std::vector<double> dcb = random_vector<double>(rng, setup.cb_size());

        Host<double> h(setup);
        Storage storage = make_storage(setup, nt, false);
        forward_then_second_order<V>(h, storage, g1, g0, nt);
        const long double analytic = dot(h.grad_ca, dca) + dot(h.grad_cb, dcb);

        // Central differences at steps e and e/2, combined to cancel the e^2
        // term of their error.
        auto central = [&](double e) {
            BornSetup<double> plus = setup, minus = setup;
            for (std::size_t i = 0; i < dca.size(); ++i) plus.p.model.ca[i] += e * dca[i], minus.p.model.ca[i] -= e * dca[i];
            for (std::size_t i = 0; i < dcb.size(); ++i) plus.p.model.cb[i] += e * dcb[i], minus.p.model.cb[i] -= e * dcb[i];
            return (phi<V>(plus, g1, g0, nt) - phi<V>(minus, g1, g0, nt)) / (2 * e);
        };
        const double e = 1e-3;
        const long double numeric = (4 * central(e / 2) - central(e)) / 3;
        ASSERT_NE(analytic, 0.0L);
        EXPECT_NEAR(static_cast<double>(numeric / analytic), 1.0, 1e-8)
            << "adjoint " << static_cast<double>(analytic) << ", finite differences " << static_cast<double>(numeric);

        // Each coefficient on its own, so that a gradient of the wrong one
        // cannot hide behind the sum.
        for (int which = 0; which < 2; ++which) {
            const std::vector<double>& dir = which == 0 ? dca : dcb;
            auto one = [&](double step) {
                BornSetup<double> plus = setup, minus = setup;
                std::vector<double>& p = which == 0 ? plus.p.model.ca : plus.p.model.cb;
                std::vector<double>& m = which == 0 ? minus.p.model.ca : minus.p.model.cb;
                for (std::size_t i = 0; i < dir.size(); ++i) p[i] += step * dir[i], m[i] -= step * dir[i];
                return (phi<V>(plus, g1, g0, nt) - phi<V>(minus, g1, g0, nt)) / (2 * step);
            };
            const long double fd = (4 * one(e / 2) - one(e)) / 3;
            const long double ad = dot(which == 0 ? h.grad_ca : h.grad_cb, dir);
            EXPECT_NEAR(static_cast<double>(fd / ad), 1.0, 1e-8) << (which == 0 ? "grad_ca" : "grad_cb");
        }
    }
}

// --------------------------------------------------------------------------
// The exported kernel, called directly.
// --------------------------------------------------------------------------

// The kernel on a host's arrays and a workspace (buffers 1-4, 7-9), with the
// given streams, store flags, step ratio and steps. The parameters it must
// ignore carry garbage.
template <class V>
void call_bggrad(Host<typename V::Real>& h, Workspace& w, Storage& storage, bool e_sc, bool curl_sc, i64 step_ratio,
                 bool store_e, bool store_curl, i64 nt, i64 step_end) {
    using T = typename V::Real;
    const BornSetup<T>& s = *h.s;
    const tm2d_ref::Model<T>& m = s.p.model;
    const tm2d_ref::Profiles<T>& p = m.profiles;
    auto work = [&](int i) { return static_cast<T*>(w.record.buffers[i]); };
    const i64 junk = -0x5A5A5A5A;
    ExportsOf<V>::bggrad(
        m.ca.data(), m.cb.data(), m.cq.data(), s.delta_ca.data(), s.delta_cb.data(), junk, junk, h.grad_rec_sc.data(),
        m.rdy, m.rdx, h.grad_rec_bg.data(), storage.stream<void>(0), junk, junk, storage.stream<void>(1), junk, junk,
        e_sc ? storage.stream<void>(2) : nullptr, curl_sc ? storage.stream<void>(3) : nullptr, junk, junk,
        h.lambda1.ey.data(), h.lambda1.hx.data(), h.lambda1.hz.data(), h.lambda0.ey.data(), h.lambda0.hx.data(),
        h.lambda0.hz.data(), h.grad_source.data(), h.grad_delta_source.data(), h.grad_ca.data(), h.grad_cb.data(),
        h.grad_delta_ca.data(), h.grad_delta_cb.data(), h.lambda1.psi_hz_x.data(), h.lambda1.psi_hx_y.data(),
        h.lambda1.psi_ey_y.data(), h.lambda1.psi_ey_x.data(), h.lambda0.psi_hz_x.data(), h.lambda0.psi_hx_y.data(),
        h.lambda0.psi_ey_y.data(), h.lambda0.psi_ey_x.data(), work(7), work(8), work(9), work(1), work(2), work(3),
        work(4), junk, p.ay.data(), p.by.data(), p.ay_h.data(), p.by_h.data(), p.ax.data(), p.bx.data(), p.ax_h.data(),
        p.bx_h.data(), p.ky.data(), p.ky_h.data(), p.kx.data(), p.kx_h.data(), s.p.sources.locations.data(),
        s.p.receivers.locations.data(), nt, s.shots(), s.grid().ny, s.grid().nx, s.p.sources.per_shot,
        s.p.receivers.per_shot, step_ratio, junk, storage.record.storage_format, storage.record.snapshot_bytes, store_e,
        store_curl, true, true, m.ca_batched, m.cb_batched, m.cq_batched, step_end, s.grid().pml_y0, s.grid().pml_x0,
        s.grid().pml_y1, s.grid().pml_x1);
}

// A host may call the exported kernel itself: with the arguments the C
// interface would pass it gives the same result, bit for bit.
TYPED_TEST(Tm2dSecondOrder, ExportedKernelGivesTheResultOfTheCInterface) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr i64 nt = 7;
    for (bool bf16 : {false, true}) {
        SCOPED_TRACE(bf16 ? "bfloat16, batched" : "full precision, shared coefficients");
        const BornSetup<T> setup = born_setup<T>(born_shape(2, nt, bf16), 1750 + bf16);
        std::mt19937_64 rng(1760);
        const std::vector<T> g1 = random_vector<T>(rng, setup.receiver_size());
        const std::vector<T> g0 = random_vector<T>(rng, setup.receiver_size());
        Host<T> via_interface(setup);
        Storage storage = make_storage(setup, nt, bf16);
        forward_then_second_order<V>(via_interface, storage, g1, g0, nt);

        Host<T> direct(setup);
        direct.grad_rec_sc = g1;
        direct.grad_rec_bg = g0;
        Workspace w(born_config<V>(setup, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, nt, nt), 0);
        call_bggrad<V>(direct, w, storage, true, true, 1, true, true, nt, nt);
        ASSERT_FALSE(all_zero(direct.grad_ca));
        expect_outputs_same_bits(direct, via_interface, "direct call");
    }
}

// --------------------------------------------------------------------------
// The abort paths, with the kernel called directly.
// --------------------------------------------------------------------------

template <class V>
class Tm2dSecondOrderDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The checks stand in the one kernel template before any work; two variants
// suffice, and each death costs a fresh process.
using DeathVariants = ::testing::Types<tm2d_test::Variant<2, float>, tm2d_test::Variant<8, double>>;
TYPED_TEST_SUITE(Tm2dSecondOrderDeathTest, DeathVariants, VariantNames);

const std::string kSnapshotKinds =
    "born_backward_bggrad requires both Ey and curl snapshots in the current CPU prototype.\n";
const std::string kStepRatio = "born_backward_bggrad currently requires step_ratio=1 in the TM2D CPU prototype.\n";
const std::string kScattered = "born_backward_bggrad requires explicit scattered snapshots.\n";

// Each failed precondition ends the process with its message; the checks
// come in the order store flags, step ratio, scattered streams.
TYPED_TEST(Tm2dSecondOrderDeathTest, AbortsWithItsMessageInOrder) {
    using V = TypeParam;
    using T = typename V::Real;
    const BornSetup<T> setup = born_setup<T>(born_shape(2, 2, false), 1800);
    Host<T> h(setup);
    Storage storage = make_storage(setup, 2, false);
    Workspace w(born_config<V>(setup, MURV_NATIVE_OP_SECOND_VJP, kOp3Flags, 2, 2), 0);
    struct Case {
        bool e_sc, curl_sc;
        i64 step_ratio;
        bool store_e, store_curl;
        const std::string* message;
    };
    const Case cases[] = {
        {false, false, 2, true, false, &kSnapshotKinds},  // every check fails: the store flags come first
        {true, true, 1, false, true, &kSnapshotKinds},
        {false, true, 3, true, true, &kStepRatio},        // step ratio before the scattered streams
        {true, false, 1, true, true, &kScattered},
        {false, true, 1, true, true, &kScattered},
    };
    for (const Case& k : cases) {
        EXPECT_EXIT(call_bggrad<V>(h, w, storage, k.e_sc, k.curl_sc, k.step_ratio, k.store_e, k.store_curl, 2, 2),
                    ::testing::KilledBySignal(SIGABRT), ::testing::Eq(*k.message))
            << "streams " << k.e_sc << k.curl_sc << ", step_ratio " << k.step_ratio << ", store " << k.store_e
            << k.store_curl;
    }
    // Every precondition met: the kernel returns.
    call_bggrad<V>(h, w, storage, true, true, 1, true, true, 2, 2);
}

}  // namespace
}  // namespace born_test
