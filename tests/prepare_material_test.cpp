// Material preparation and Born material preparation, through the exported
// kernels; and the library's physical constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <limits>
#include <vector>

#include "prepare_fixtures.hpp"

namespace prep_test {
namespace {

// Checks the exact IEEE bit patterns of both constants in each precision, so any change to the
// literals or to how the float forms are produced fails here.
TEST(PhysicalConstants, HaveTheirBitPatternsInBothPrecisions) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(murv::EPS0<double>), 0x3da37876f1206634u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(murv::MU0<double>), 0x3eb515370f99f6cbu);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(murv::EPS0<float>), 0x2d1bc3b8u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(murv::MU0<float>), 0x35a8a9b8u);
    // The float forms are the double literals converted, not rounded anew.
    EXPECT_EQ(murv::EPS0<float>, static_cast<float>(8.8541878128e-12));
    EXPECT_EQ(murv::MU0<float>, static_cast<float>(1.2566370614359173e-06));
}

template <typename T>
class MaterialPreparation : public ::testing::Test {};
TYPED_TEST_SUITE(MaterialPreparation, ElementTypes, ElementTypeNames);

// Coefficients of `m` from every material and Born kernel of T; Born runs
// with zero perturbations.
template <typename T>
struct AllOutputs {
    // Holds one inner vector per kernel: the material kernels first, then the Born kernels, each
    // in kernels<T>() order. The index v identifies the kernel.
    std::vector<std::vector<T>> ca, cb, cq;
};

// Each run writes into NaN-filled buffers through add. Born kernels get all-zero perturbation
// arrays, and their delta outputs dca and dcb are discarded, so only ca, cb and cq are compared.
template <typename T>
AllOutputs<T> coefficients_from_every_kernel(const Material<T>& m, T dt) {
    AllOutputs<T> out;
    const std::size_t n = m.epsilon.size();
    const std::vector<T> zero(n, T(0));
    auto add = [&](auto&& run) {
        std::vector<T> ca(n, kNaN<T>), cb(n, kNaN<T>), cq(n, kNaN<T>);
        run(ca, cb, cq);
        out.ca.push_back(ca), out.cb.push_back(cb), out.cq.push_back(cq);
    };
    for (const auto& k : kernels<T>().prepare_material) {
        add([&](auto& ca, auto& cb, auto& cq) {
            k.fn(m.epsilon.data(), m.sigma.data(), m.mu.data(), ca.data(), cb.data(), cq.data(), m.size(), dt);
        });
    }
    for (const auto& k : kernels<T>().prepare_born_material) {
        add([&](auto& ca, auto& cb, auto& cq) {
            std::vector<T> dca(n), dcb(n);
            k.fn(m.epsilon.data(), m.sigma.data(), m.mu.data(), zero.data(), zero.data(), ca.data(), cb.data(),
                 cq.data(), dt, dca.data(), dcb.data(), m.size());
        });
    }
    return out;
}

// Vacuum values make b = 0, so ca = a / a is exactly 1, and cb and cq are each a single rounded
// division of dt by a constant. For example, at dt = 0.125 the expected cb is 0.125 / EPS0 rounded
// once in T.
TYPED_TEST(MaterialPreparation, VacuumGivesCaOneAndSingleRoundedQuotients) {
    using T = TypeParam;
    for (double dt : {1e-12, 3.3e-12, 1.7e-11, 8e-9, 0.125, 1.0}) {
        Material<T> vacuum(3, 1);
        std::fill(vacuum.epsilon.begin(), vacuum.epsilon.end(), T(1));
        std::fill(vacuum.sigma.begin(), vacuum.sigma.end(), T(0));
        std::fill(vacuum.mu.begin(), vacuum.mu.end(), T(1));
        // The expectations divide the time step already rounded to T, which is the value the
        // kernels receive.
        const T dt_t = static_cast<T>(dt);
        const T cb = dt_t / murv::EPS0<T>;
        const T cq = dt_t / murv::MU0<T>;
        const AllOutputs<T> out = coefficients_from_every_kernel(vacuum, dt_t);
        ASSERT_EQ(out.ca.size(), 16u);  // eight material and eight Born names of T
        for (std::size_t v = 0; v < out.ca.size(); ++v) {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(out.ca[v][i], T(1)) << dt;
                EXPECT_EQ(out.cb[v][i], cb) << dt;
                EXPECT_EQ(out.cq[v][i], cq) << dt;
            }
        }
    }
}

// The float kernels compute with dt already in float: their cb is
// float(dt) / EPS0f, which for some dt is not the double quotient rounded.
TEST(MaterialPreparationFloat, DividesTheFloatTimeStep) {
    // The sweep multiplies dt by 1.037 from 1e-12 until it reaches 2e-11, about 83 steps. Every
    // step must match float(dt) / EPS0f, and at least one step must differ from the double
    // quotient rounded to float.
    int differs = 0;
    for (double dt = 1.0e-12; dt < 2.0e-11; dt *= 1.037) {
        const float dt_f = static_cast<float>(dt);
        const float one = 1.0f, zero = 0.0f;
        float ca, cb, cq;
        maxwell_tm_4_float_prepare_material_cpu(&one, &zero, &one, &ca, &cb, &cq, 1, dt_f);
        EXPECT_EQ(cb, dt_f / murv::EPS0<float>) << dt;
        if (cb != static_cast<float>(dt / murv::EPS0<double>)) ++differs;
    }
    EXPECT_GT(differs, 0);
}

TYPED_TEST(MaterialPreparation, FollowsTheCoefficientFormulasElementByElement) {
    using T = TypeParam;
    // Every kernel is matched bit for bit against reference_coefficients. ASSERT stops at the
    // first mismatch and prints the kernel index v and the element i.
    const Material<T> m(257, 3);
    const T dt = static_cast<T>(kDt);
    const AllOutputs<T> out = coefficients_from_every_kernel(m, dt);
    for (std::size_t v = 0; v < out.ca.size(); ++v) {
        for (std::size_t i = 0; i < m.epsilon.size(); ++i) {
            const Coefficients<T> ref = reference_coefficients(m.epsilon[i], m.sigma[i], m.mu[i], dt);
            ASSERT_EQ(out.ca[v][i], ref.ca) << v << " " << i;
            ASSERT_EQ(out.cb[v][i], ref.cb) << v << " " << i;
            ASSERT_EQ(out.cq[v][i], ref.cq) << v << " " << i;
        }
    }
}

TYPED_TEST(MaterialPreparation, ConductivityLowersCaAndEnoughOfItMakesCaNegative) {
    using T = TypeParam;
    const T dt = static_cast<T>(kDt);
    // ca < 0 once (dt / 2) sigma exceeds EPS0 epsilon.
    const double threshold = 2.0 * 8.8541878128e-12 * 2.0 / kDt;
    const std::vector<T> epsilon = {T(1), T(2), T(2), T(2), T(2)};
    const std::vector<T> sigma = {T(0), T(0), T(0.01), static_cast<T>(0.9 * threshold), static_cast<T>(1.1 * threshold)};
    const std::vector<T> mu(5, T(1));
    std::vector<T> ca(5), cb(5), cq(5);
    // Only the first tm variant is called here. Element 0 is vacuum and element 1 is lossless, so
    // both give ca = 1 exactly.
    kernels<T>().prepare_material[0].fn(epsilon.data(), sigma.data(), mu.data(), ca.data(), cb.data(), cq.data(), 5,
                                        dt);
    EXPECT_EQ(ca[0], T(1));
    EXPECT_EQ(ca[1], T(1));
    EXPECT_LT(ca[2], T(1));
    EXPECT_GT(ca[2], T(0));
    EXPECT_GT(ca[3], T(0));
    EXPECT_LT(ca[4], T(0));
    EXPECT_LT(cb[2], cb[1]);  // losses lower the curl coefficient too
}

// Counts below 1 touch nothing: every array may be NULL.
TYPED_TEST(MaterialPreparation, CountsBelowOneTouchNothing) {
    using T = TypeParam;
    // Covers zero, -1 and the most negative int64 value. With null arrays, any element access
    // would fault and end the test.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        for (const auto& k : kernels<T>().prepare_material) {
            k.fn(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, n, T(1));
        }
        for (const auto& k : kernels<T>().prepare_born_material) {
            k.fn(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, T(1), nullptr, nullptr, n);
        }
    }
    // And with arrays: nothing changes.
    std::vector<T> sentinel(4, T(-7));
    const std::vector<T> before = sentinel;
    kernels<T>().prepare_material[0].fn(sentinel.data(), sentinel.data(), sentinel.data(), sentinel.data(),
                                        sentinel.data(), sentinel.data(), 0, T(1));
    EXPECT_EQ(sentinel, before);
}

// One array's elements, laid over another shifted by one element: element i
// writes what element i + 1 reads. The results are those of the element
// order, as in a plain loop over the same memory.
TYPED_TEST(MaterialPreparation, OverlappingArraysGiveElementByElementResults) {
    using T = TypeParam;
    const std::size_t n = 67;
    const Material<T> m(n + 1, 5);
    const T dt = static_cast<T>(kDt);

    // Layout: epsilon [0, n+1), sigma [n+1, 2n+2), mu [2n+2, 3n+3); ca at 1
    // (over epsilon), cb at n+2 (over sigma), cq at 2n+3 (over mu).
    std::vector<T> memory;
    memory.insert(memory.end(), m.epsilon.begin(), m.epsilon.end());
    memory.insert(memory.end(), m.sigma.begin(), m.sigma.end());
    memory.insert(memory.end(), m.mu.begin(), m.mu.end());
    std::vector<T> expected = memory;
    // The expected values are built in place in ascending order, so element i + 1 reads what
    // element i just wrote. For example, at i = 1 the reference reads e[1] as epsilon, which i = 0
    // has already overwritten with its ca. Only n of the n + 1 elements are processed.
    for (std::size_t i = 0; i < n; ++i) {
        T* e = expected.data();
        const Coefficients<T> c = reference_coefficients(e[i], e[n + 1 + i], e[2 * n + 2 + i], dt);
        e[1 + i] = c.ca;
        e[n + 2 + i] = c.cb;
        e[2 * n + 3 + i] = c.cq;
    }
    T* p = memory.data();
    kernels<T>().prepare_material[0].fn(p, p + n + 1, p + 2 * n + 2, p + 1, p + n + 2, p + 2 * n + 3,
                                        static_cast<std::int64_t>(n), dt);
    // Compares bytes, so NaNs and signed zeros also have to match.
    EXPECT_EQ(bytes(memory), bytes(expected));

    // In place (outputs over their inputs): the same as separate outputs.
    Material<T> in_place = m;
    std::vector<T> ca(n + 1), cb(n + 1), cq(n + 1);
    kernels<T>().prepare_material[0].fn(m.epsilon.data(), m.sigma.data(), m.mu.data(), ca.data(), cb.data(),
                                        cq.data(), m.size(), dt);
    kernels<T>().prepare_material[0].fn(in_place.epsilon.data(), in_place.sigma.data(), in_place.mu.data(),
                                        in_place.epsilon.data(), in_place.sigma.data(), in_place.mu.data(),
                                        m.size(), dt);
    EXPECT_EQ(in_place.epsilon, ca);
    EXPECT_EQ(in_place.sigma, cb);
    EXPECT_EQ(in_place.mu, cq);
}

template <typename T>
class BornMaterialPreparation : public ::testing::Test {};
TYPED_TEST_SUITE(BornMaterialPreparation, ElementTypes, ElementTypeNames);

template <typename T>
struct BornOutputs {
    std::vector<T> ca, cb, cq, delta_ca, delta_cb;
};

// Argument order differs from prepare_material: the perturbations come before the outputs, dt
// comes before the delta outputs, and the count comes last.
template <typename T>
BornOutputs<T> run_born(PrepareBornMaterialFn<T> fn, const Material<T>& m, const std::vector<T>& delta_epsilon,
                        const std::vector<T>& delta_sigma, T dt) {
    const std::size_t n = m.epsilon.size();
    BornOutputs<T> o{std::vector<T>(n, kNaN<T>), std::vector<T>(n, kNaN<T>), std::vector<T>(n, kNaN<T>),
                     std::vector<T>(n, kNaN<T>), std::vector<T>(n, kNaN<T>)};
    fn(m.epsilon.data(), m.sigma.data(), m.mu.data(), delta_epsilon.data(), delta_sigma.data(), o.ca.data(),
       o.cb.data(), o.cq.data(), dt, o.delta_ca.data(), o.delta_cb.data(), m.size());
    return o;
}

// The base coefficients with nonzero perturbations must be byte-identical to those from the first
// material kernel, so the perturbations must not feed into ca, cb or cq.
TYPED_TEST(BornMaterialPreparation, WritesTheSameCoefficientsAsMaterialPreparation) {
    using T = TypeParam;
    const Material<T> m(130, 7);
    const std::vector<T> de = uniform<T>(130, -1.0, 1.0, 8), ds = uniform<T>(130, -1.0, 1.0, 9);
    const T dt = static_cast<T>(kDt);
    std::vector<T> ca(130), cb(130), cq(130);
    kernels<T>().prepare_material[0].fn(m.epsilon.data(), m.sigma.data(), m.mu.data(), ca.data(), cb.data(),
                                        cq.data(), m.size(), dt);
    for (const auto& k : kernels<T>().prepare_born_material) {
        const BornOutputs<T> o = run_born(k.fn, m, de, ds, dt);
        EXPECT_EQ(bytes(o.ca), bytes(ca)) << k.name;
        EXPECT_EQ(bytes(o.cb), bytes(cb)) << k.name;
        EXPECT_EQ(bytes(o.cq), bytes(cq)) << k.name;
    }
}

TYPED_TEST(BornMaterialPreparation, FollowsThePerturbationFormulasElementByElement) {
    using T = TypeParam;
    const Material<T> m(129, 12);
    const std::vector<T> de = uniform<T>(129, -2.0, 2.0, 13), ds = uniform<T>(129, -1.0, 1.0, 14);
    const T dt = static_cast<T>(kDt);
    // reference_born is fed the kernel's own ca and cb, so this test checks only the perturbation
    // arithmetic of the first Born kernel.
    const BornOutputs<T> o = run_born(kernels<T>().prepare_born_material[0].fn, m, de, ds, dt);
    for (std::size_t i = 0; i < 129; ++i) {
        T dca, dcb;
        reference_born(o.ca[i], o.cb[i], de[i], ds[i], dt, dca, dcb);
        ASSERT_EQ(o.delta_ca[i], dca) << i;
        ASSERT_EQ(o.delta_cb[i], dcb) << i;
    }
}

// With zero perturbations every term is a product with zero. ASSERT_EQ against T(0) also accepts
// -0, since -0 == 0.
TYPED_TEST(BornMaterialPreparation, ZeroPerturbationsGiveExactlyZero) {
    using T = TypeParam;
    const Material<T> m(100, 21);
    const std::vector<T> zero(100, T(0));
    for (const auto& k : kernels<T>().prepare_born_material) {
        const BornOutputs<T> o = run_born(k.fn, m, zero, zero, static_cast<T>(kDt));
        for (std::size_t i = 0; i < 100; ++i) {
            ASSERT_EQ(o.delta_ca[i], T(0)) << k.name << " " << i;
            ASSERT_EQ(o.delta_cb[i], T(0)) << k.name << " " << i;
        }
    }
}

// The perturbations are first-order changes of ca and cb: central
// differences of material preparation along (delta_epsilon, delta_sigma)
// agree with them, for each perturbation alone and for both together.
struct PerturbationCase {
    const char* name;
    bool epsilon;
    bool sigma;
};
// Lets gtest print the case name instead of the struct's bytes.
void PrintTo(const PerturbationCase& c, std::ostream* os) { *os << c.name; }

class BornAgainstFiniteDifferences : public ::testing::TestWithParam<PerturbationCase> {};

// Each case zeroes the perturbation it leaves out, so the direction is (de, 0), (0, ds) or (de,
// ds). The central difference (f(x + h d) - f(x - h d)) / 2h with h = 1e-5 is compared with Born
// output from the 3d order-2 double kernel.
TEST_P(BornAgainstFiniteDifferences, AgreeInDoublePrecision) {
    const PerturbationCase pc = GetParam();
    const std::size_t n = 200;
    const Material<double> m(n, 31);
    std::vector<double> de = uniform<double>(n, -1.0, 1.0, 32), ds = uniform<double>(n, -0.5, 0.5, 33);
    if (!pc.epsilon) std::fill(de.begin(), de.end(), 0.0);
    if (!pc.sigma) std::fill(ds.begin(), ds.end(), 0.0);

    const BornOutputs<double> born = run_born(&maxwell_3d_2_double_prepare_born_material_cpu, m, de, ds, kDt);

    const double step = 1e-5;
    auto coefficients_at = [&](double sign, std::vector<double>& ca, std::vector<double>& cb) {
        Material<double> shifted = m;
        for (std::size_t i = 0; i < n; ++i) {
            shifted.epsilon[i] += sign * step * de[i];
            shifted.sigma[i] += sign * step * ds[i];
        }
        std::vector<double> cq(n);
        // The differences use a different variant, the tm order-8 double kernel. The byte and
        // exact tests above show the variants give identical coefficients. cq is computed only
        // because the kernel requires it.
        maxwell_tm_8_double_prepare_material_cpu(shifted.epsilon.data(), shifted.sigma.data(), shifted.mu.data(),
                                                 ca.data(), cb.data(), cq.data(), shifted.size(), kDt);
    };
    std::vector<double> ca_plus(n), cb_plus(n), ca_minus(n), cb_minus(n);
    coefficients_at(+1.0, ca_plus, cb_plus);
    coefficients_at(-1.0, ca_minus, cb_minus);

    double scale_ca = 0, scale_cb = 0, err_ca = 0, err_cb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double fd_ca = (ca_plus[i] - ca_minus[i]) / (2 * step);
        const double fd_cb = (cb_plus[i] - cb_minus[i]) / (2 * step);
        scale_ca = std::max(scale_ca, std::abs(fd_ca));
        scale_cb = std::max(scale_cb, std::abs(fd_cb));
        err_ca = std::max(err_ca, std::abs(born.delta_ca[i] - fd_ca));
        err_cb = std::max(err_cb, std::abs(born.delta_cb[i] - fd_cb));
    }
    // The largest finite difference must exceed 1e-3, so the relative bound of 1e-7 times that
    // scale is not met trivially.
    ASSERT_GT(scale_ca, 1e-3);
    ASSERT_GT(scale_cb, 1e-3);
    EXPECT_LT(err_ca, 1e-7 * scale_ca) << pc.name;
    EXPECT_LT(err_cb, 1e-7 * scale_cb) << pc.name;
}

// Three cases: permittivity only, conductivity only, and both. Their names become the test
// suffixes.
INSTANTIATE_TEST_SUITE_P(Perturbations, BornAgainstFiniteDifferences,
                         ::testing::Values(PerturbationCase{"permittivity", true, false},
                                           PerturbationCase{"conductivity", false, true},
                                           PerturbationCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace prep_test
