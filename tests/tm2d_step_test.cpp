// The fused time step (H and E sweeps interleaved row by row) gives exactly
// the values of the two separate sweeps, CPML, batching and by-products
// included.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tm2d_fixtures.hpp"
#include "updates.hpp"

namespace {

using murv::tm2d::Coefficient;
using murv::tm2d::Fields;
using murv::tm2d::Grid;
using murv::tm2d::i64;
using murv::tm2d::Profiles;

// Store policy for the E sweep with both flags set, so the d and m arrays below are written, and
// with store returning each value unchanged.
template <typename T>
struct Sink {
    static constexpr bool delta = true;
    static constexpr bool mean = true;
    using Element = T;
    static T store(T v) { return v; }
};

template <typename V>
class FusedStep : public ::testing::Test {};
// Runs each test once per variant in tm2d_test::AllVariants, i.e. per accuracy order and real
// type.
TYPED_TEST_SUITE(FusedStep, tm2d_test::AllVariants, tm2d_test::VariantNames);

// Advances two copies of the same random state three steps, one copy by the separate H and E
// updates and one by tm_step, then compares every byte.
TYPED_TEST(FusedStep, EqualsSeparateSweepsBitForBit) {
    using T = typename TypeParam::Real;
    constexpr int a = TypeParam::accuracy;
    struct Case {
        i64 ny, nx, y0, x0, y1, x1;
        bool batched;
    };
    // Strips of different widths, an interior empty on the half grid, no
    // interior at all, and grids barely larger than the stencil.
    const Case cases[] = {{17, 19, 3, 5, 13, 12, false}, {16, 15, 4, 4, 5, 5, true}, {13, 14, 9, 9, 2, 3, true},
                          {a + 1, a + 2, 1, 1, a, a, false}, {a, a, 0, 0, a, a, true}};
    // Seeding from the accuracy and sizeof(T) gives each variant its own data while keeping every
    // run reproducible.
    std::mt19937_64 rng(a * 7 + sizeof(T));
    for (const Case& k : cases) {
        // Coefficients hold one value per cell per shot when batched, else one shared per-cell
        // set; for the first case cells is 17 * 19 = 323, n is 646, and kn is 323.
        const i64 shots = 2, cells = k.ny * k.nx, n = shots * cells, kn = k.batched ? n : cells;
        auto rnd = [&](i64 m, double lo, double hi) { return tm2d_test::uniform<T>(rng, m, lo, hi); };
        const auto ca = rnd(kn, 0.5, 1.0), cb = rnd(kn, 0.1, 0.5), cq = rnd(kn, 0.1, 0.5);
        std::vector<std::vector<T>> prof;
        // Index pairs 2 and 5 (entries 4, 5, 10 and 11) are drawn from [1, 2), the rest from
        // [-0.5, 0.9).
        for (int i = 0; i < 12; ++i) {
            // Even entries are y profiles with ny values, odd entries x profiles with nx values.
            const i64 len = i % 2 == 0 ? k.ny : k.nx;
            prof.push_back(rnd(len, i / 2 == 2 || i / 2 == 5 ? 1.0 : -0.5, i / 2 == 2 || i / 2 == 5 ? 2.0 : 0.9));
        }
        // ay ax by bx ky kx, then the half-grid ones, alternating y and x.
        const Profiles<T> p{prof[0].data(), prof[2].data(), prof[4].data(), prof[1].data(), prof[3].data(),
                            prof[5].data(), prof[6].data(), prof[8].data(), prof[10].data(), prof[7].data(),
                            prof[9].data(), prof[11].data()};
        // Grid takes the bounds as y0, y1, x0, x1, an order different from Case's y0, x0, y1, x1.
        const Grid g{shots, k.ny, k.nx, cells, k.y0, k.y1, k.x0, k.x1};
        std::vector<std::vector<T>> one, two;
        for (int i = 0; i < 7; ++i) one.push_back(rnd(n, -1.0, 1.0));
        // Both paths start from the same seven arrays, so any difference comes from the update
        // order.
        two = one;
        // Filling with 7 makes a cell written by only one path show up in the comparison.
        std::vector<T> d1(n, T(7)), m1(n, T(7)), d2 = d1, m2 = m1;
        auto fields = [](std::vector<std::vector<T>>& v) {
            return Fields<T>{v[0].data(), v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data(), v[6].data()};
        };
        const Coefficient<T> kca{ca.data(), k.batched}, kcb{cb.data(), k.batched}, kcq{cq.data(), k.batched};
        // Unequal spacings make a swap of the y and x terms change the result.
        const T rdy = T(0.7), rdx = T(1.3);
        // Several steps carry CPML memories and fields forward, so a mismatch in one step also
        // reaches the later ones.
        for (int step = 0; step < 3; ++step) {
            murv::tm2d::tm_update_h<a>(kcq, fields(one), p, g, rdy, rdx);
            murv::tm2d::tm_update_e<a, T, Sink<T>>(kca, kcb, fields(one), p, g, rdy, rdx, d1.data(), m1.data());
            murv::tm2d::tm_step<a, T, Sink<T>>(kcq, kca, kcb, fields(two), p, g, rdy, rdx, d2.data(), m2.data());
        }
        for (int i = 0; i < 7; ++i) {
            // memcmp rather than a tolerance demands bit-identical results; ASSERT stops the case
            // at the first differing array.
            ASSERT_EQ(0, std::memcmp(one[i].data(), two[i].data(), n * sizeof(T))) << "array " << i << ", case ny "
                                                                                   << k.ny << " nx " << k.nx;
        }
        EXPECT_EQ(0, std::memcmp(d1.data(), d2.data(), n * sizeof(T)));
        EXPECT_EQ(0, std::memcmp(m1.data(), m2.data(), n * sizeof(T)));
    }
}

}  // namespace
