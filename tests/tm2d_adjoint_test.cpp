// The TM2D backward kernel's adjoint steps are the exact transpose of the
// forward kernel's updates, CPML included: for the forward map F of the state
// (ey, hx, hz and the four CPML memories, restricted to the elements the
// updates change) over several steps, <F x, y> = <x, F^T y> to rounding, in
// every variant, with strips on every side, corners, degenerate bounds and
// extents, and every batching of the coefficients.
//
// Memories: the reverse steps carry, for a forward memory psi, the adjoint
// memory P with P <- b P + G (G the cotangent of the corrected difference),
// so P holds the cotangent of the updated memory. A cotangent y_psi of psi
// after the last forward step therefore enters as P = y_psi / b, and the
// cotangent of psi before the first step comes out as b P.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tm2d_adjoint_fixtures.hpp"

namespace {

using namespace tm2d_adjoint;

template <class V>
class Tm2dAdjointTranspose : public ::testing::Test {};
TYPED_TEST_SUITE(Tm2dAdjointTranspose, AllVariants, VariantNames);

struct TransposeCase {
    std::string name;
    Shape shape;
    i64 nt = 6;
};

// Bounds (y0, x0, y1, x1) and extents per case; some depend on the accuracy.
std::vector<TransposeCase> transpose_cases(int a) {
    const auto shape = [](i64 shots, i64 ny, i64 nx, i64 y0, i64 x0, i64 y1, i64 x1) {
        Shape s;
        s.n_shots = shots, s.ny = ny, s.nx = nx;
        s.pml_y0 = y0, s.pml_x0 = x0, s.pml_y1 = y1, s.pml_x1 = x1;
        return s;
    };
    std::vector<TransposeCase> cases;
    const Shape every_side = shape(2, 16, 15, 5, 6, 11, 12);
    cases.push_back({"strips on every side", every_side});
    cases.push_back({"one step", every_side, 1});
    Shape batched = every_side;
    batched.ca_batched = batched.cb_batched = batched.cq_batched = true;
    cases.push_back({"every coefficient batched", batched});
    Shape ca_cq = every_side;
    ca_cq.ca_batched = ca_cq.cq_batched = true;
    cases.push_back({"ca and cq batched", ca_cq});
    Shape cb_only = every_side;
    cb_only.cb_batched = true;
    cases.push_back({"cb batched", cb_only});
    cases.push_back({"three shots, wide low strips", shape(3, 17, 18, 8, 9, 14, 15)});
    cases.push_back({"one shot, thin strips", shape(1, 14, 16, 2, 3, 12, 14)});
    cases.push_back({"every index in a strip (end below begin)", shape(2, 15, 16, 9, 8, 4, 3)});
    cases.push_back({"interior of one integer-grid index, none on the half grid", shape(2, 16, 15, 7, 5, 8, 6)});
    cases.push_back({"no strips", shape(2, 15, 14, 0, 0, 15, 14)});
    // Interiors wide enough that the steps form the cotangents on the fly in
    // the middle and read the ring only next to the strips, at every
    // accuracy; then rows wide enough but columns not, and the reverse.
    cases.push_back({"wide interior", shape(2, 40, 44, 6, 7, 32, 36)});
    cases.push_back({"wide interior, no strips", shape(1, 30, 31, 0, 0, 30, 31)});
    cases.push_back({"tall interior, narrow columns", shape(1, 40, 20, 6, 7, 32, 12)});
    cases.push_back({"wide columns, short interior", shape(1, 20, 40, 7, 6, 12, 32)});
    cases.push_back({"bounds beyond the grid", shape(2, 15, 14, -3, -8, 40, 17)});
    cases.push_back({"E region of one row", shape(2, a, 15, 0, 5, a - 1, 10)});
    cases.push_back({"E region of one column", shape(2, 16, a, 5, a, 11, a)});
    cases.push_back({"one row more than the stencil", shape(2, a + 1, a + 2, 1, 1, 2, 2)});
    cases.push_back({"rows below the stencil", shape(2, a - 1, 15, 0, 4, 1, 11)});
    return cases;
}

template <class V>
void check_transpose(const TransposeCase& tc, std::uint64_t seed) {
    using T = typename V::Real;
    SCOPED_TRACE(tc.name);
    const Model<T> m = random_model<T>(V::accuracy, tc.shape, seed);
    const Active active(V::accuracy, tc.shape);
    const i64 count = m.count();
    std::mt19937_64 rng(seed + 1);

    // x: random on the changed elements, zero on the constants, so that the
    // forward map is linear.
    Fields<T> x = zero_fields<T>(count);
    for (int a = 0; a < Fields<T>::kArrays; ++a) {
        const std::vector<T> r = uniform<T>(rng, count, -1.0, 1.0);
        for (i64 i = 0; i < count; ++i) {
            if (active(a, i)) x[a][static_cast<std::size_t>(i)] = r[static_cast<std::size_t>(i)];
        }
    }
    Fields<T> fx = x;
    call_forward<V>(m, fx, 3, tc.nt);

    // y: random on the changed elements. The adjoint fields start from y
    // (memories scaled by 1/b) there and from NaN everywhere else: an element
    // that gets no cotangent must neither be read nor written.
    Fields<T> y = zero_fields<T>(count);
    Fields<T> lambda = zero_fields<T>(count);
    for (int a = 0; a < Fields<T>::kArrays; ++a) {
        const std::vector<T> r = uniform<T>(rng, count, -1.0, 1.0);
        for (i64 i = 0; i < count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            if (active(a, i)) {
                y[a][k] = r[k];
                lambda[a][k] = a < 3 ? r[k] : r[k] / memory_decay(m, a, i);
            } else {
                lambda[a][k] = std::numeric_limits<T>::quiet_NaN();
            }
        }
    }
    const Fields<T> lambda_in = lambda;
    std::vector<T> work(static_cast<std::size_t>(2 * count), std::numeric_limits<T>::quiet_NaN());
    call_backward<V>(m, lambda, work.data(), 3 + tc.nt, tc.nt);

    double lhs = 0, rhs = 0, fx2 = 0, y2 = 0, x2 = 0, fty2 = 0;
    i64 elements = 0;
    for (int a = 0; a < Fields<T>::kArrays; ++a) {
        for (i64 i = 0; i < count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            if (!active(a, i)) {
                if (std::memcmp(&lambda[a][k], &lambda_in[a][k], sizeof(T)) != 0) {
                    ADD_FAILURE() << "lambda " << Fields<T>::name(a) << "[" << i << "] has no cotangent but changed to "
                                  << lambda[a][k];
                }
                continue;
            }
            ++elements;
            const double fty = a < 3 ? double(lambda[a][k]) : double(memory_decay(m, a, i)) * double(lambda[a][k]);
            lhs += double(fx[a][k]) * double(y[a][k]);
            rhs += double(x[a][k]) * fty;
            fx2 += double(fx[a][k]) * double(fx[a][k]);
            y2 += double(y[a][k]) * double(y[a][k]);
            x2 += double(x[a][k]) * double(x[a][k]);
            fty2 += fty * fty;
        }
    }
    const double scale = std::max(std::sqrt(fx2 * y2), std::sqrt(x2 * fty2));
    EXPECT_NEAR(lhs, rhs, rounding<T>() * scale)
        << elements << " elements, |<Fx, y> - <x, F^T y>| / scale = " << std::abs(lhs - rhs) / scale;
    // Random x and y give |<Fx, y>| about scale / sqrt(elements).
    if (elements > 0) {
        EXPECT_GT(std::abs(lhs), 1e-2 * scale / std::sqrt(double(elements)))
            << "a dot product this small would not test much";
    }
}

TYPED_TEST(Tm2dAdjointTranspose, AdjointStepsAreTheTransposeOfTheForwardUpdates) {
    std::uint64_t seed = 100;
    for (const TransposeCase& tc : transpose_cases(TypeParam::accuracy)) check_transpose<TypeParam>(tc, ++seed);
}

}  // namespace
