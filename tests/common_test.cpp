// Building blocks every propagator shares: staggered-difference coefficients,
// sums and their transposes, the CPML rule and its transpose, the split of an
// index range at the CPML strips and its runs, bfloat16 encoding,
// sources and receivers on shot blocks, the snapshot schedule and the
// per-shot accumulator.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/accumulator.hpp"
#include "common/bf16.hpp"
#include "common/cpml.hpp"
#include "common/shot_blocks.hpp"
#include "common/snapshot_schedule.hpp"
#include "common/stencil.hpp"

namespace {

using i64 = std::int64_t;

template <int A, typename T>
struct Order {
    static constexpr int accuracy = A;
    using Real = T;
};

using Orders = ::testing::Types<Order<2, float>, Order<4, float>, Order<6, float>, Order<8, float>, Order<2, double>,
                                Order<4, double>, Order<6, double>, Order<8, double>>;

template <class O>
class StaggeredDifference : public ::testing::Test {};
TYPED_TEST_SUITE(StaggeredDifference, Orders);

const long kNumerator[4][4] = {{1}, {9, -1}, {75, -25, 3}, {1225, -245, 49, -5}};
const long kDenominator[4][4] = {{1}, {8, 24}, {64, 384, 640}, {1024, 3072, 5120, 7168}};

// Each coefficient is the T nearest to its fraction: neither neighbour of it
// is closer.
TYPED_TEST(StaggeredDifference, CoefficientsAreTheNearestValuesOfTheirFractions) {
    using T = typename TypeParam::Real;
    using S = murv::Stencil<TypeParam::accuracy, T>;
    constexpr int h = TypeParam::accuracy / 2;
    for (int m = 1; m <= h; ++m) {
        const long double exact = static_cast<long double>(kNumerator[h - 1][m - 1]) / kDenominator[h - 1][m - 1];
        const T c = S::c(m);
        const long double err = std::fabs(c - exact);
        EXPECT_LE(err, std::fabs(std::nextafter(c, T(2)) - exact)) << "c_" << m;
        EXPECT_LE(err, std::fabs(std::nextafter(c, T(-2)) - exact)) << "c_" << m;
        EXPECT_LE(err, std::numeric_limits<T>::epsilon() * std::fabs(exact)) << "c_" << m;
    }
}

// The staggered coefficients of order a satisfy sum_m c_m (2m-1)^(2k+1) = [k == 0]
// for k = 0 ... h-1: the differences are exact on polynomials of degree < a.
TYPED_TEST(StaggeredDifference, CoefficientsMatchTheTaylorConditions) {
    using T = typename TypeParam::Real;
    using S = murv::Stencil<TypeParam::accuracy, T>;
    constexpr int h = TypeParam::accuracy / 2;
    for (int k = 0; k < h; ++k) {
        long double sum = 0, size = 0;
        for (int m = 1; m <= h; ++m) {
            const long double term = S::c(m) * std::pow(static_cast<long double>(2 * m - 1), 2 * k + 1);
            sum += term;
            size += std::fabs(term);
        }
        EXPECT_NEAR(static_cast<double>(sum), k == 0 ? 1.0 : 0.0,
                    static_cast<double>(4 * std::numeric_limits<T>::epsilon() * size))
            << "k = " << k;
    }
}

// Both differences, along a row (stride 1) and down a column (stride nx),
// give rd times the derivative of a polynomial of degree a - 1 at the
// staggered point. The half-grid difference at i + 1/2 reads an integer-grid
// field (index j at position j) at j = i - h + 1 ... i + h; the integer-grid
// difference at i reads a half-grid field (index j at position j + 1/2) at
// j = i - h ... i + h - 1. Values beyond those neighbours are NaN, so a
// wider reach shows.
TYPED_TEST(StaggeredDifference, SumsDifferentiatePolynomialsAtTheStaggeredPoints) {
    using T = typename TypeParam::Real;
    constexpr int a = TypeParam::accuracy, h = a / 2;
    const auto f = [](double x) { return std::pow(0.3 * x - 1.1, a - 1) + 0.5 * x; };
    const auto df = [](double x) { return 0.3 * (a - 1) * std::pow(0.3 * x - 1.1, a - 2) + 0.5; };
    const i64 n = 12, i = 6, nx = 3;
    double scale = 1;
    for (i64 j = i - h; j <= i + h; ++j) scale = std::max(scale, std::abs(f(static_cast<double>(j))));
    for (const double rd : {1.0, 2.5}) {
        const murv::ScaledStencil<a, T> d(static_cast<T>(rd));
        const double tol = 32 * std::numeric_limits<T>::epsilon() * scale * rd;
        for (i64 stride : {i64{1}, nx}) {
            std::vector<T> forward(n * stride, std::numeric_limits<T>::quiet_NaN());
            std::vector<T> backward = forward;
            for (i64 j = i - h + 1; j <= i + h; ++j) forward[j * stride] = static_cast<T>(f(static_cast<double>(j)));
            for (i64 j = i - h; j <= i + h - 1; ++j) backward[j * stride] = static_cast<T>(f(j + 0.5));
            EXPECT_NEAR(d.forward(forward.data() + i * stride, stride), rd * df(i + 0.5), tol)
                << "stride " << stride << ", rd " << rd;
            EXPECT_NEAR(d.backward(backward.data() + i * stride, stride), rd * df(static_cast<double>(i)), tol)
                << "stride " << stride << ", rd " << rd;
        }
    }
}

// The transposed sums are the transposes of the differences: for a field f
// and cotangents w on a row, with every index reached from both sides,
//   sum_i w(i) forward(f)(i) = sum_j f(j) transposed_forward_sum(w)(j),
// and the same for backward, along a row and down a column (stride nx).
TYPED_TEST(StaggeredDifference, TransposedSumsAreTheTransposesOfTheDifferences) {
    using T = typename TypeParam::Real;
    constexpr int a = TypeParam::accuracy, h = a / 2;
    const i64 n = 40, nx = 3;
    std::vector<double> f(n), w(n);
    for (i64 i = 0; i < n; ++i) {
        f[i] = std::sin(0.7 * i + 0.3) + 0.25;
        w[i] = std::cos(1.3 * i - 0.2) - 0.1;
    }
    // Differences formed at [h, n - h) only, so cotangents outside are 0.
    std::vector<double> w_in(n, 0.0);
    for (i64 i = h; i < n - h; ++i) w_in[i] = w[i];
    const murv::ScaledStencil<a, T> d(T(1));
    for (const i64 stride : {i64{1}, nx}) {
        std::vector<T> fs(n * stride), ws(n * stride);
        for (i64 i = 0; i < n; ++i) {
            fs[i * stride] = static_cast<T>(f[i]);
            ws[i * stride] = static_cast<T>(w_in[i]);
        }
        double lhs_f = 0, lhs_b = 0, rhs_f = 0, rhs_b = 0, size = 0;
        for (i64 i = h; i < n - h; ++i) {
            lhs_f += w_in[i] * d.forward(fs.data() + i * stride, stride);
            lhs_b += w_in[i] * d.backward(fs.data() + i * stride, stride);
            size += std::abs(w_in[i]) * 4;
        }
        // A transposed sum at j reads w at j - h ... j + h.
        for (i64 j = h; j < n - h; ++j) {
            const auto at = murv::strided(ws.data() + j * stride, stride);
            rhs_f += f[j] * murv::transposed_forward_sum<a, T>(at);
            rhs_b += f[j] * murv::transposed_backward_sum<a, T>(at);
        }
        // Within h of either end the transposed sums reach past the row,
        // whose cotangents are 0 there.
        for (i64 j = 0; j < h; ++j) {
            for (i64 e : {j, n - 1 - j}) {
                const auto at = [&](int k) {
                    const i64 q = e + k;
                    return q < 0 || q >= n ? T(0) : ws[q * stride];
                };
                rhs_f += f[e] * murv::transposed_forward_sum<a, T>(at);
                rhs_b += f[e] * murv::transposed_backward_sum<a, T>(at);
            }
        }
        const double tol = 16 * std::numeric_limits<T>::epsilon() * size;
        EXPECT_NEAR(lhs_f, rhs_f, tol) << "stride " << stride;
        EXPECT_NEAR(lhs_b, rhs_b, tol) << "stride " << stride;
    }
}

// --------------------------------------------------------------------------
// The CPML memory rule and its transpose.
// --------------------------------------------------------------------------

// Over a run of steps the rule maps the differences d_t to corrected
// differences; stepping cpml_correct_transpose from the last step down to
// the first maps cotangents g_t to the cotangents of the d_t, and the two
// maps are transposes: sum_t g_t out_t = sum_t d_t cot_t. Splitting a
// cotangent between cpml_correct_transpose and cpml_correct_transpose_added
// gives what the whole cotangent gives.
TEST(CpmlTranspose, IsTheTransposeOfTheRuleOverARunOfSteps) {
    const int n = 30;
    const double a = -0.37, b = 0.81, k = 1.7;
    std::vector<double> d(n), g(n), g1(n);
    for (int t = 0; t < n; ++t) {
        d[t] = std::sin(0.9 * t + 0.1);
        g[t] = std::cos(0.4 * t - 0.5) + 0.2;
        g1[t] = 0.3 * std::sin(2.1 * t);
    }
    double psi = 0, lhs = 0, size = 0;
    for (int t = 0; t < n; ++t) {
        const double out = murv::cpml_correct(d[t], a, b, k, psi);
        lhs += g[t] * out;
        size += std::abs(g[t] * out);
    }
    double memory = 0, memory_split = 0, rhs = 0, rhs_split = 0;
    for (int t = n - 1; t >= 0; --t) {
        rhs += d[t] * murv::cpml_correct_transpose(g[t], a, b, k, memory);
        const double first = murv::cpml_correct_transpose(g[t] - g1[t], a, b, k, memory_split);
        const double second = murv::cpml_correct_transpose_added(g1[t], a, k, memory_split);
        rhs_split += d[t] * (first + second);
    }
    const double tol = 64 * std::numeric_limits<double>::epsilon() * size;
    EXPECT_NEAR(lhs, rhs, tol);
    EXPECT_NEAR(rhs_split, rhs, tol);
    EXPECT_NEAR(memory_split, memory, tol);
}

// --------------------------------------------------------------------------
// Strip splits: [begin, lo) and [hi, end) are strip, [lo, hi) interior,
// exactly as the per-index tests say.
// --------------------------------------------------------------------------

bool integer_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= p1; }
bool half_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= std::max(p1 - 1, p0); }

void check_split(const murv::StripSplit& sp, i64 begin, i64 end, i64 p0, i64 p1, bool half) {
    SCOPED_TRACE(testing::Message() << (half ? "half" : "integer") << " grid, range [" << begin << ", " << end
                                    << "), bounds " << p0 << ", " << p1);
    const i64 stop = std::max(begin, end);
    ASSERT_EQ(sp.begin, begin);
    ASSERT_EQ(sp.end, stop);
    ASSERT_LE(sp.begin, sp.lo);
    ASSERT_LE(sp.lo, sp.hi);
    ASSERT_LE(sp.hi, sp.end);
    for (i64 i = begin; i < end; ++i) {
        const bool want = half ? half_strip(i, p0, p1) : integer_strip(i, p0, p1);
        ASSERT_EQ(i < sp.lo || i >= sp.hi, want) << "index " << i;
        ASSERT_EQ(sp.in_strip(i), want) << "index " << i;
    }
}

TEST(StripSplit, MatchesThePerIndexTestsOnEveryGrid) {
    for (i64 begin = 0; begin <= 3; ++begin) {
        for (i64 end = 0; end <= 10; ++end) {
            for (i64 p0 = -2; p0 <= 12; ++p0) {
                for (i64 p1 = -2; p1 <= 12; ++p1) {
                    check_split(murv::split_integer_grid(begin, end, p0, p1), begin, end, p0, p1, false);
                    check_split(murv::split_half_grid(begin, end, p0, p1), begin, end, p0, p1, true);
                }
            }
        }
    }
}

TEST(StripSplit, ExtremeBoundsNeedNoOverflow) {
    constexpr i64 lo = std::numeric_limits<i64>::min(), hi = std::numeric_limits<i64>::max();
    const std::pair<i64, i64> bounds[] = {{lo, hi}, {hi, lo}, {lo, lo}, {hi, hi}, {0, lo}, {lo, 5}, {3, hi}};
    for (auto [p0, p1] : bounds) {
        // The per-index half-grid test, without forming p1 - 1 at the lowest p1.
        const auto half = [p0 = p0, p1 = p1](i64 i) { return i < p0 || (p1 > p0 ? i >= p1 - 1 : i >= p0); };
        const murv::StripSplit in = murv::split_integer_grid(1, 9, p0, p1);
        const murv::StripSplit hg = murv::split_half_grid(1, 9, p0, p1);
        for (i64 i = 1; i < 9; ++i) {
            EXPECT_EQ(in.in_strip(i), integer_strip(i, p0, p1)) << p0 << " " << p1 << " " << i;
            EXPECT_EQ(hg.in_strip(i), half(i)) << p0 << " " << p1 << " " << i;
        }
    }
}

// The runs of a row cover [begin, end) once, in order, each flagged as the
// split says; the runs of the "except" form skip the gap and nothing else.
TEST(StripSplit, RunsCoverTheRangeInOrderWithTheirFlags) {
    struct Run {
        i64 c0, c1;
        bool strip;
    };
    for (i64 end = 0; end <= 9; ++end) {
        for (i64 p0 = 0; p0 <= 10; ++p0) {
            for (i64 p1 = 0; p1 <= 10; ++p1) {
                const murv::StripSplit sp = murv::split_integer_grid(1, end, p0, p1);
                for (i64 gap0 = sp.lo; gap0 <= sp.hi; ++gap0) {
                    for (i64 gap1 = gap0; gap1 <= sp.hi; ++gap1) {
                        std::vector<Run> runs;
                        const auto collect = [&]<bool Strip>(i64 c0, i64 c1) { runs.push_back({c0, c1, Strip}); };
                        const bool whole = gap0 == gap1;
                        if (whole) {
                            murv::for_each_strip_run(sp, collect);
                        } else {
                            murv::for_each_strip_run_except(sp, gap0, gap1, collect);
                        }
                        SCOPED_TRACE(testing::Message() << "end " << end << ", bounds " << p0 << ", " << p1
                                                        << ", gap [" << gap0 << ", " << gap1 << ")");
                        i64 next = sp.begin;
                        for (const Run& r : runs) {
                            if (!whole && r.c0 == gap1 && next == gap0) next = gap1;
                            ASSERT_EQ(r.c0, next);
                            ASSERT_LE(r.c0, r.c1);
                            for (i64 i = r.c0; i < r.c1; ++i) ASSERT_EQ(r.strip, sp.in_strip(i)) << "index " << i;
                            next = r.c1;
                        }
                        ASSERT_EQ(next, sp.end);
                    }
                }
            }
        }
    }
}

// --------------------------------------------------------------------------
// bfloat16.
// --------------------------------------------------------------------------

std::uint16_t encode_bits(std::uint32_t bits) { return murv::bf16_encode(std::bit_cast<float>(bits)); }

TEST(Bf16, RoundsToNearestWithTiesToEven) {
    EXPECT_EQ(murv::bf16_encode(1.0f), 0x3F80);
    EXPECT_EQ(murv::bf16_encode(1.00390625f), 0x3F80);  // halfway, even below
    EXPECT_EQ(murv::bf16_encode(1.01171875f), 0x3F82);  // halfway, odd below
    EXPECT_EQ(murv::bf16_encode(std::nextafter(1.00390625f, 2.0f)), 0x3F81);
    EXPECT_EQ(murv::bf16_encode(FLT_MAX), 0x7F80);  // rounds up into infinity
    EXPECT_EQ(murv::bf16_encode(-0.0f), 0x8000);
    EXPECT_EQ(murv::bf16_encode(0.0f), 0x0000);
    EXPECT_EQ(murv::bf16_encode(-1.5f), 0xBFC0);
    EXPECT_EQ(murv::bf16_encode(std::numeric_limits<float>::infinity()), 0x7F80);
    EXPECT_EQ(murv::bf16_encode(-std::numeric_limits<float>::infinity()), 0xFF80);
    EXPECT_EQ(murv::bf16_encode(std::numeric_limits<float>::denorm_min()), 0x0000);
    EXPECT_EQ(encode_bits(0x0000FFFFu), 0x0001);  // subnormals round like any value
}

TEST(Bf16, KeepsANaNANaN) {
    EXPECT_EQ(encode_bits(0x7FC00000u), 0x7FC0);
    EXPECT_EQ(encode_bits(0x7F800001u), 0x7FC0);  // would round to infinity
    EXPECT_EQ(encode_bits(0xFFFFFFFFu), 0xFFFF);  // would wrap to zero
    EXPECT_EQ(encode_bits(0x7FFFFFFFu), 0x7FFF);  // would carry into -0
    EXPECT_EQ(encode_bits(0xFF800001u), 0xFFC0);
    EXPECT_EQ(encode_bits(0x7FA12345u), 0x7FE1);  // signalling: made quiet, upper bits kept
    for (std::uint32_t low : {0x0001u, 0x7FFFu, 0x8000u, 0xFFFFu}) {
        for (std::uint32_t high : {0x7F80u, 0x7FC0u, 0xFF80u, 0x7FBFu}) {
            const std::uint32_t bits = high << 16 | low;
            if (!std::isnan(std::bit_cast<float>(bits))) continue;
            EXPECT_TRUE(std::isnan(murv::bf16_decode(encode_bits(bits)))) << std::hex << bits;
        }
    }
}

TEST(Bf16, EncodesADoubleThroughTheNearestFloat) {
    // Just above a bfloat16 tie in double, exactly on it as a float: the
    // float's tie goes to even.
    const double above_tie = 1.00390625 + 1e-12;
    ASSERT_EQ(static_cast<float>(above_tie), 1.00390625f);
    EXPECT_EQ(murv::bf16_encode(above_tie), 0x3F80);
    EXPECT_EQ(murv::bf16_encode(1e300), 0x7F80);
    EXPECT_EQ(murv::bf16_encode(-1e-300), 0x8000);
    EXPECT_TRUE(std::isnan(murv::bf16_decode(murv::bf16_encode(std::bit_cast<double>(~std::uint64_t{0} >> 1)))));
}

// Every value with a zero lower half is encoded as itself and decodes back.
TEST(Bf16, RoundTripsEveryRepresentableValue) {
    for (std::uint32_t e = 0; e <= 0xFFFF; ++e) {
        const float v = murv::bf16_decode(static_cast<std::uint16_t>(e));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v), e << 16);
        if (std::isnan(v)) continue;
        ASSERT_EQ(murv::bf16_encode(v), e) << std::hex << e;
    }
}

// Sources add their row of the series at their cells, receivers sample
// theirs; locations outside the block (negative, at or past n_cells) are
// left alone, and a cell named twice adds twice.
TEST(ShotBlocks, SourcesAddAndReceiversSampleAtActiveLocationsOnly) {
    const murv::ShotBlocks b{2, 5};
    const i64 lo = std::numeric_limits<i64>::min(), hi = std::numeric_limits<i64>::max();
    const std::vector<i64> locations = {1, -1, 4, 1, /* shot 1 */ 5, 0, hi, lo};
    const i64 count = 4, t = 1;
    std::vector<double> series(3 * 2 * count);
    for (std::size_t i = 0; i < series.size(); ++i) series[i] = 1.0 + static_cast<double>(i);
    std::vector<double> field(10, 0.5);
    murv::add_at(field.data(), series.data(), locations.data(), count, t, b);
    // Row t = 1 starts at (1 * 2 + s) * 4.
    const std::vector<double> added = {0.5, 0.5 + 9 + 12, 0.5, 0.5, 0.5 + 11, 0.5 + 14, 0.5, 0.5, 0.5, 0.5};
    EXPECT_EQ(field, added);

    std::vector<double> recorded(series.size(), -7.0);
    murv::sample_at(recorded.data(), field.data(), locations.data(), count, t, b);
    for (i64 i = 0; i < static_cast<i64>(recorded.size()); ++i) {
        const bool sampled = i == 8 || i == 10 || i == 11 || i == 13;
        EXPECT_EQ(recorded[i], sampled ? field[i == 8 || i == 11 ? 1 : i == 10 ? 4 : 5] : -7.0) << i;
    }
}

// Step t is stored when step_ratio divides it; the neighbouring stored steps
// of any step and the block offsets follow, and a block whose byte offset
// cannot be represented is no block.
TEST(SnapshotSchedule, StoredStepsBlocksAndWeights) {
    for (i64 ratio : {1, 2, 3, 7}) {
        const murv::SnapshotSchedule schedule{ratio};
        EXPECT_EQ(schedule.weight<double>(), static_cast<double>(ratio));
        for (i64 t = 0; t < 30; ++t) {
            const bool stored = t % ratio == 0;
            EXPECT_EQ(schedule.index(t), stored ? t / ratio : -1) << ratio << " " << t;
            const i64 below = schedule.stored_at_or_below(t), above = schedule.stored_at_or_above(t);
            EXPECT_TRUE(schedule.index(below) >= 0 && below <= t && t - below < ratio) << ratio << " " << t;
            EXPECT_TRUE(schedule.index(above) >= 0 && above >= t && above - t < ratio) << ratio << " " << t;
        }
    }
    std::vector<char> stream(64);
    char* base = stream.data();
    EXPECT_EQ(murv::SnapshotSchedule::block(base, 3, 2, 5, 2), base + 60);
    EXPECT_EQ(murv::SnapshotSchedule::block(base, 0, 2, 5, 8), base);
    EXPECT_EQ(murv::SnapshotSchedule::block(base, -1, 2, 5, 8), nullptr);
    EXPECT_EQ(murv::SnapshotSchedule::block(static_cast<char*>(nullptr), 1, 2, 5, 8), nullptr);
    EXPECT_EQ(murv::SnapshotSchedule::block(base, i64{1} << 61, 1, 528, 1), nullptr);
    EXPECT_EQ(murv::SnapshotSchedule::block(base, 2, i64{1} << 40, i64{1} << 20, 8), nullptr);
}

// The shot sum is formed from zero in shot order and then added: with values
// chosen so that rounding depends on the order, the output gets exactly
// out + ((0 + a) + b) + c; the batched form adds element by element; clear
// zeroes every shot.
TEST(PerShotAccumulator, ClearsAndAddsTheShotSumInItsOrder) {
    const murv::ShotBlocks b{3, 2};
    std::vector<float> data = {1.0f, 3.0f, 1e8f, -2.0f, -1e8f, 0.25f};
    const murv::PerShotAccumulator<float> acc{data.data()};
    std::vector<float> out = {0.5f, -0.0f};
    acc.add_shot_sum_to(out.data(), b);
    const float sum0 = ((0.0f + 1.0f) + 1e8f) + -1e8f, sum1 = ((0.0f + 3.0f) + -2.0f) + 0.25f;
    EXPECT_EQ(out[0], 0.5f + sum0);
    EXPECT_EQ(out[1], -0.0f + sum1);
    EXPECT_NE(sum0, 1.0f);  // the order shows

    std::vector<float> batched(6, 1.0f);
    acc.add_to(batched.data(), b);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(batched[i], 1.0f + data[i]) << i;

    acc.clear(b);
    for (float v : data) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    const murv::PerShotAccumulator<float> none{};
    none.clear(b);  // an absent accumulator is left alone
    none.add_shot_sum_to(out.data(), b);
}

}  // namespace
