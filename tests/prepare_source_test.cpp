// Source preparation and its vector-Jacobian product, through the exported
// kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <limits>
#include <vector>

#include "prepare_fixtures.hpp"

namespace prep_test {
namespace {

// Runs one prepare_source kernel over the problem, by default the first variant listed for T, and
// returns what it wrote. The output starts as NaN. NaN compares unequal to every number, so any
// element the kernel leaves unwritten fails a later EXPECT_EQ.
template <typename T>
std::vector<T> prepare(const SourceProblem<T>& s, PrepareSourceFn<T> fn = kernels<T>().prepare_source[0].fn) {
    std::vector<T> prepared(s.series(), kNaN<T>);
    fn(s.amplitudes.data(), s.cb.data(), s.locations.data(), prepared.data(), s.nt, s.n_shots, s.n_sources,
       s.n_cells, s.source_scale, s.cb_batched);
    return prepared;
}

// Outputs of one source_vjp call.
template <typename T>
struct VjpOutputs {
    // Material gradients have one element per cb element, and the amplitude gradient has one per
    // source sample. run_vjp passes an empty vector as a null pointer, which is how a test
    // withholds that output.
    std::vector<T> grad_amplitudes, grad_epsilon, grad_sigma;
};

// Each output vector's data goes in, or nullptr when the vector is empty. The argument order
// differs from prepare_source: nt, source_scale and dt come before the counts, and the two request
// flags come last.
template <typename T>
void run_vjp(const SourceProblem<T>& s, T dt, VjpOutputs<T>& o, bool epsilon_grad, bool sigma_grad,
             SourceVjpFn<T> fn = kernels<T>().source_vjp[0].fn) {
    fn(s.amplitudes.data(), s.cb.data(), s.locations.data(), s.grad_prepared.data(),
       o.grad_amplitudes.empty() ? nullptr : o.grad_amplitudes.data(),
       o.grad_epsilon.empty() ? nullptr : o.grad_epsilon.data(), o.grad_sigma.empty() ? nullptr : o.grad_sigma.data(),
       s.nt, s.source_scale, dt, s.n_shots, s.n_sources, s.n_cells, s.cb_batched, epsilon_grad, sigma_grad);
}

// The amplitude gradient is NaN-filled so every element must be written. The material gradients
// start at zero because the kernel adds into them rather than assigning.
template <typename T>
VjpOutputs<T> fresh_outputs(const SourceProblem<T>& s) {
    return {std::vector<T>(s.series(), kNaN<T>), std::vector<T>(s.cb_size(), T(0)),
            std::vector<T>(s.cb_size(), T(0))};
}

template <typename T>
class SourcePreparation : public ::testing::Test {};
// Each typed test in this suite runs once per type in ElementTypes, named by ElementTypeNames.
TYPED_TEST_SUITE(SourcePreparation, ElementTypes, ElementTypeNames);

// Exact comparisons here mean the kernel must round as (amplitude * scale) * cb does. With NaN
// amplitudes at inactive sources, a kernel that read them would give NaN rather than the required
// zero.
TYPED_TEST(SourcePreparation, ScalesEachValidSourceByCbAtItsCellAndZeroesTheRest) {
    using T = TypeParam;
    // The shared layout keeps one cb for all shots. The batched layout keeps one cb per shot,
    // offset by shot * n_cells.
    for (bool batched : {false, true}) {
        SourceProblem<T> s(batched);
        // Amplitudes of inactive sources are never read.
        for (std::int64_t t = 0; t < s.nt; ++t)
            for (std::int64_t shot = 0; shot < s.n_shots; ++shot)
                for (std::int64_t k = 0; k < s.n_sources; ++k)
                    if (!s.valid(s.location(shot, k))) s.amplitudes[s.index(t, shot, k)] = kNaN<T>;

        const std::vector<T> prepared = prepare(s);
        // Counts the valid entries over every step, shot and source.
        int active = 0;
        for (std::int64_t t = 0; t < s.nt; ++t)
            for (std::int64_t shot = 0; shot < s.n_shots; ++shot)
                for (std::int64_t k = 0; k < s.n_sources; ++k) {
                    const std::size_t i = s.index(t, shot, k);
                    const std::int64_t p = s.location(shot, k);
                    if (!s.valid(p)) {
                        EXPECT_EQ(prepared[i], T(0)) << batched << " " << i;
                        continue;
                    }
                    ++active;
                    EXPECT_EQ(prepared[i], (s.amplitudes[i] * s.source_scale) * s.cb[s.cell(shot, p)])
                        << batched << " " << i;
                }
        // The fixed count of 36 valid entries ties the test to the fixture's locations and sizes,
        // so a change to either shows here.
        EXPECT_EQ(active, 9 * 4);
        // Shot 1's first source, cell 9, at t = 2.
        const std::size_t i = (2 * 3 + 1) * 4 + 0;
        EXPECT_EQ(prepared[i], s.amplitudes[i] * s.source_scale * s.cb[batched ? 10 + 9 : 9]);
    }
}

// Counts each tested on its own, products in checked arithmetic: none of
// these touches an array, read or write (the arrays are small, so any access
// an unchecked product allowed would land outside them or change them).
struct CountCase {
    // The name labels the case in output. The counts go straight to the kernels, and cb_batched
    // decides whether the cb extent is n_shots * n_cells or n_cells.
    const char* name;
    std::int64_t nt, n_shots, n_sources, n_cells;
    bool cb_batched;
};
// gtest uses this to print a CountCase by its name instead of its raw bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// 2^62 + 1 times 4 is 2^64 + 4, which wraps to 4 in unsigned 64-bit arithmetic. That is small
// enough for the 8-element arrays, so only a kernel that checks its products refuses it.
constexpr std::int64_t kBig = (std::int64_t{1} << 62) + 1;

// Each case has a count of zero or less, or a product beyond 64 bits. Pairs of negative counts
// multiply to a positive product, e.g. -1 * -1 * 3 = 3, so a kernel that tested only the sign of
// the product would run. For the batched case, 2 * (2^62 + 1) = 2^63 + 2, which is above the int64
// maximum.
const CountCase kNothingToDo[] = {
    {"no_steps", 0, 2, 2, 4, false},
    {"no_shots", 2, 0, 2, 4, false},
    {"no_sources", 2, 2, 0, 4, false},
    {"negative_steps_and_shots", -1, -1, 3, 4, false},
    {"negative_steps_and_sources", -1, 3, -1, 4, false},
    {"negative_shots_and_sources", 3, -1, -1, 4, true},
    {"all_negative", -2, -2, -2, 4, false},
    {"product_wraps_to_four", kBig, 4, 1, 4, false},
    {"product_wraps_in_sources", 1, 4, kBig, 4, false},
    {"batched_cb_beyond_64_bits", 1, 2, 1, kBig, true},
};

class SourceCounts : public ::testing::TestWithParam<CountCase> {};

// Every registered double variant of both kernels gets the case. All outputs are preset to -5 and
// must stay so.
TEST_P(SourceCounts, NothingIsTouched) {
    const CountCase c = GetParam();
    // Eight elements are enough for the wrapped product of 4 to fit, so an unchecked kernel would
    // write inside these arrays rather than crash.
    std::vector<double> amplitudes(8, 1.0), cb(8, 2.0), grad_prepared(8, 3.0);
    std::vector<std::int64_t> locations(8, 0);
    std::vector<double> prepared(8, -5.0), grad_amplitudes(8, -5.0), grad_epsilon(8, -5.0), grad_sigma(8, -5.0);
    for (const auto& k : kernels<double>().prepare_source) {
        k.fn(amplitudes.data(), cb.data(), locations.data(), prepared.data(), c.nt, c.n_shots, c.n_sources, c.n_cells,
             1.0, c.cb_batched);
    }
    for (const auto& k : kernels<double>().source_vjp) {
        k.fn(amplitudes.data(), cb.data(), locations.data(), grad_prepared.data(), grad_amplitudes.data(),
             grad_epsilon.data(), grad_sigma.data(), c.nt, 1.0, 1e-11, c.n_shots, c.n_sources, c.n_cells,
             c.cb_batched, true, true);
    }
    const std::vector<double> untouched(8, -5.0);
    EXPECT_EQ(prepared, untouched);
    EXPECT_EQ(grad_amplitudes, untouched);
    EXPECT_EQ(grad_epsilon, untouched);
    EXPECT_EQ(grad_sigma, untouched);
    // No array is needed at all.
    maxwell_tm_2_float_prepare_source_cpu(nullptr, nullptr, nullptr, nullptr, c.nt, c.n_shots, c.n_sources,
                                          c.n_cells, 1.0f, c.cb_batched);
    // Every array here is null, so any read or write the kernel attempted would dereference a null
    // pointer.
    maxwell_3d_6_float_source_vjp_cpu(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, c.nt, 1.0f,
                                      1.0f, c.n_shots, c.n_sources, c.n_cells, c.cb_batched, true, true);
}

// Each instantiated test is named after its case, so a failure names the count combination.
INSTANTIATE_TEST_SUITE_P(CountsBelowOneOrOverflowing, SourceCounts, ::testing::ValuesIn(kNothingToDo),
                         [](const auto& info) { return std::string(info.param.name); });

// The same huge cell count without batching is an ordinary bound: every
// location below it is valid.
TEST(SourceCountsContrast, HugeCellCountWithoutBatchingPrepares) {
    const std::vector<double> amplitudes = {1.0, 2.0}, cb = {3.0, 4.0};
    const std::vector<std::int64_t> locations = {1, 0};
    std::vector<double> prepared(2, -5.0);
    // nt = 1, 2 shots, 1 source, scale 0.5, unbatched. Shot 0 is at cell 1: 1.0 * 0.5 * 4.0 = 2.
    // Shot 1 is at cell 0: 2.0 * 0.5 * 3.0 = 3.
    maxwell_tm_2_double_prepare_source_cpu(amplitudes.data(), cb.data(), locations.data(), prepared.data(), 1, 2, 1,
                                           kBig, 0.5, false);
    EXPECT_EQ(prepared, (std::vector<double>{1.0 * 0.5 * 4.0, 2.0 * 0.5 * 3.0}));
}

template <typename T>
class SourceVjp : public ::testing::Test {};
// The VJP tests run once per element type in ElementTypes.
TYPED_TEST_SUITE(SourceVjp, ElementTypes, ElementTypeNames);

// <P a, g> = <a, P^T g>: the amplitude gradient is the transpose of source
// preparation. The amplitudes are not needed for it (NULL here).
TYPED_TEST(SourceVjp, AmplitudeGradientIsTheTransposeOfPreparation) {
    using T = TypeParam;
    for (bool batched : {false, true}) {
        const SourceProblem<T> s(batched, 40);
        const std::vector<T> prepared = prepare(s);
        std::vector<T> grad_amplitudes(s.series(), kNaN<T>);
        // Both material flags are false and both material arrays null. Only the amplitude gradient
        // is requested, so the null amplitudes must go unread.
        kernels<T>().source_vjp[0].fn(nullptr, s.cb.data(), s.locations.data(), s.grad_prepared.data(),
                                      grad_amplitudes.data(), nullptr, nullptr, s.nt, s.source_scale,
                                      static_cast<T>(kDt), s.n_shots, s.n_sources, s.n_cells, s.cb_batched, false,
                                      false);
        // Sums are taken in long double so that summation rounding stays well below the tolerance.
        long double forward = 0, adjoint = 0, magnitude = 0;
        for (std::size_t i = 0; i < s.series(); ++i) {
            forward += static_cast<long double>(prepared[i]) * s.grad_prepared[i];
            adjoint += static_cast<long double>(s.amplitudes[i]) * grad_amplitudes[i];
            magnitude += std::abs(static_cast<long double>(prepared[i]) * s.grad_prepared[i]);
        }
        // The tolerance scales with the sum of absolute terms rather than the result, which allows
        // for cancellation in the dot products.
        const long double tolerance = 8 * std::numeric_limits<T>::epsilon() * magnitude;
        EXPECT_NEAR(static_cast<double>(forward), static_cast<double>(adjoint), static_cast<double>(tolerance))
            << batched;
        // Without this, a problem whose terms were all zero would pass the identity vacuously.
        EXPECT_GT(magnitude, 1.0L);
    }
}

TYPED_TEST(SourceVjp, AmplitudeGradientIsCbTimesScaledGradientAndZeroAtInactiveSources) {
    using T = TypeParam;
    for (bool batched : {false, true}) {
        const SourceProblem<T> s(batched);
        VjpOutputs<T> o = fresh_outputs(s);
        // With both flags false, the -3 fill must survive even though the arrays are passed.
        std::fill(o.grad_epsilon.begin(), o.grad_epsilon.end(), T(-3));
        std::fill(o.grad_sigma.begin(), o.grad_sigma.end(), T(-3));
        run_vjp(s, static_cast<T>(kDt), o, false, false);  // material gradients given but not requested
        for (std::int64_t t = 0; t < s.nt; ++t)
            for (std::int64_t shot = 0; shot < s.n_shots; ++shot)
                for (std::int64_t k = 0; k < s.n_sources; ++k) {
                    const std::size_t i = s.index(t, shot, k);
                    const std::int64_t p = s.location(shot, k);
                    // The exact match requires the kernel to round as cb * (scale * g) does.
                    // Inactive sources must get an exact zero.
                    const T expected =
                        s.valid(p) ? s.cb[s.cell(shot, p)] * (s.source_scale * s.grad_prepared[i]) : T(0);
                    EXPECT_EQ(o.grad_amplitudes[i], expected) << batched << " " << i;
                }
        EXPECT_EQ(o.grad_epsilon, std::vector<T>(s.cb_size(), T(-3)));
        EXPECT_EQ(o.grad_sigma, std::vector<T>(s.cb_size(), T(-3)));
    }
}

// Loss L(eps, sigma) = <prepare_source(a, cb(eps, sigma)), g> through the
// chain material preparation -> source preparation. The material gradients
// of source_vjp agree with central differences of L in every element.
class SourceVjpMaterialGradient : public ::testing::TestWithParam<bool> {};

TEST_P(SourceVjpMaterialGradient, AgreesWithCentralDifferencesThroughMaterialPreparation) {
    const bool batched = GetParam();
    SourceProblem<double> s(batched, 50);
    const Material<double> m(s.cb_size(), 51);
    const double dt = kDt;

    // Runs accuracy 4, 3D, double material preparation on epsilon, sigma and mu with the test's dt
    // and keeps only cb, so perturbing epsilon or sigma moves cb the way the chain rule expects.
    auto cb_of = [&](const Material<double>& mat) {
        std::vector<double> ca(mat.epsilon.size()), cb(mat.epsilon.size()), cq(mat.epsilon.size());
        maxwell_3d_4_double_prepare_material_cpu(mat.epsilon.data(), mat.sigma.data(), mat.mu.data(), ca.data(),
                                                 cb.data(), cq.data(), mat.size(), dt);
        return cb;
    };
    // Works on a copy of s with cb recomputed from the given material. It dots the prepared source
    // with the unchanged grad_prepared, summing in long double.
    auto loss = [&](const Material<double>& mat) {
        SourceProblem<double> at = s;
        at.cb = cb_of(mat);
        const std::vector<double> prepared = prepare(at);
        long double l = 0;
        for (std::size_t i = 0; i < prepared.size(); ++i) l += static_cast<long double>(prepared[i]) * s.grad_prepared[i];
        return static_cast<double>(l);
    };

    // The VJP must be evaluated at the same cb that loss(m) uses, or the differences would measure
    // a different point.
    s.cb = cb_of(m);
    VjpOutputs<double> o = fresh_outputs(s);
    // Calls a specific exported variant by address instead of the first listed one.
    run_vjp(s, dt, o, true, true, &maxwell_tm_6_double_source_vjp_cpu);

    double scale_eps = 0, scale_sig = 0;
    for (std::size_t j = 0; j < s.cb_size(); ++j) {
        scale_eps = std::max(scale_eps, std::abs(o.grad_epsilon[j]));
        scale_sig = std::max(scale_sig, std::abs(o.grad_sigma[j]));
    }
    // A zero scale would make every tolerance zero, and an all-zero gradient would pass trivially.
    ASSERT_GT(scale_eps, 0.0);
    ASSERT_GT(scale_sig, 0.0);

    int cells_with_gradient = 0;
    for (std::size_t j = 0; j < s.cb_size(); ++j) {
        for (bool of_epsilon : {true, false}) {
            Material<double> plus = m, minus = m;
            std::vector<double>& p = of_epsilon ? plus.epsilon : plus.sigma;
            std::vector<double>& q = of_epsilon ? minus.epsilon : minus.sigma;
            // The step is relative for large values and absolute below 1. A value of 3 gives h =
            // 3e-6, and a value of 0.2 gives h = 1e-6.
            const double h = 1e-6 * std::max(1.0, std::abs(p[j]));
            p[j] += h;
            q[j] -= h;
            const double fd = (loss(plus) - loss(minus)) / (2 * h);
            const double grad = of_epsilon ? o.grad_epsilon[j] : o.grad_sigma[j];
            const double scale = of_epsilon ? scale_eps : scale_sig;
            // The tolerance is 1e-6 of the largest gradient of the same material, so small
            // elements are not held to a relative bound.
            EXPECT_NEAR(grad, fd, 1e-6 * scale) << (of_epsilon ? "epsilon " : "sigma ") << j;
            // Counts the gradient elements, for either material, that are exactly non-zero.
            if (grad != 0.0) ++cells_with_gradient;
        }
    }
    // Sources sit on cells 2, 7 (shot 0), 9, 0 (shot 1), 5, 2 (shot 2): six
    // cells of their own shot when batched, five shared cells when not.
    EXPECT_EQ(cells_with_gradient, 2 * (batched ? 6 : 5));
}

// Each instantiation is named "batched" or "shared" after the cb layout.
INSTANTIATE_TEST_SUITE_P(CbBatching, SourceVjpMaterialGradient, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "batched" : "shared"); });

// A second call adds the material contributions again, on top of what the
// arrays hold, and assigns the amplitude gradient anew.
TYPED_TEST(SourceVjp, AccumulatesMaterialGradientsAcrossCalls) {
    using T = TypeParam;
    for (bool batched : {false, true}) {
        const SourceProblem<T> s(batched, 60);
        const T dt = static_cast<T>(kDt);
        // A non-zero start makes accumulation differ from assignment, so a kernel that overwrote
        // the arrays would fail.
        const std::vector<T> start = uniform<T>(s.cb_size(), -1e-3, 1e-3, 61);
        VjpOutputs<T> o{std::vector<T>(s.series(), kNaN<T>), start, start};

        run_vjp(s, dt, o, true, true);
        const std::vector<T> after_one_eps = o.grad_epsilon, after_one_sig = o.grad_sigma;
        const std::vector<T> amplitudes_once = o.grad_amplitudes;
        run_vjp(s, dt, o, true, true);

        std::vector<T> eps = start, sig = start;
        // The reference adds one call's contribution onto the same start. Matching it exactly
        // requires the kernel to add in the same order and rounding.
        reference_vjp_accumulate(s, dt, &eps, &sig);
        EXPECT_EQ(after_one_eps, eps) << batched;
        EXPECT_EQ(after_one_sig, sig) << batched;
        reference_vjp_accumulate(s, dt, &eps, &sig);
        EXPECT_EQ(o.grad_epsilon, eps) << batched;
        EXPECT_EQ(o.grad_sigma, sig) << batched;
        // Guards against a second call that added nothing, which would also leave the arrays equal
        // to their first-call values.
        EXPECT_NE(o.grad_epsilon, after_one_eps);
        // The amplitude gradient after two calls must match the first call bit for bit, because it
        // is assigned anew rather than summed.
        EXPECT_EQ(bytes(o.grad_amplitudes), bytes(amplitudes_once));
    }
}

// Batched: shot 1's source at p samples and accumulates cb[n_cells + p];
// shared: both shots add into element p.
TYPED_TEST(SourceVjp, BatchingSelectsEachShotsCells) {
    using T = TypeParam;
    // Both shots put their single source on the same cell p = 3 of a 6-cell grid.
    const std::int64_t n_cells = 6, p = 3;
    const std::vector<std::int64_t> locations = {p, p};
    const std::vector<T> amplitudes = {T(1), T(2)}, grad_prepared = {T(1), T(1)};
    for (bool batched : {false, true}) {
        // Batched cb has 2 shots * 6 cells = 12 elements. Shared cb has 6.
        const std::size_t n = batched ? 12 : 6;
        const std::vector<T> cb(n, T(0.5));
        std::vector<T> grad_eps(n, T(0)), grad_sig(n, T(0)), prepared(2);
        // nt = 1, 2 shots, 1 source and scale 1, so prepared is amplitude * 0.5: 0.5 and 1.
        kernels<T>().prepare_source[0].fn(amplitudes.data(), cb.data(), locations.data(), prepared.data(), 1, 2, 1,
                                          n_cells, T(1), batched);
        kernels<T>().source_vjp[0].fn(amplitudes.data(), cb.data(), locations.data(), grad_prepared.data(), nullptr,
                                      grad_eps.data(), grad_sig.data(), 1, T(1), T(1), 2, 1, n_cells, batched, true,
                                      true);
        // w = cb^2 * a: 0.25 and 0.5; sigma gradient -w / 2.
        std::vector<T> expected_sig(n, T(0));
        if (batched) {
            // Batched: shot 0 adds -0.25/2 at p = 3 and shot 1 adds -0.5/2 at 6 + 3 = 9.
            expected_sig[p] = T(-0.125);
            expected_sig[n_cells + p] = T(-0.25);
        } else {
            // Shared: both contributions land on element 3, giving -0.125 + -0.25 = -0.375.
            expected_sig[p] = T(-0.375);
        }
        EXPECT_EQ(grad_sig, expected_sig) << batched;
        // Only where the epsilon gradient is non-zero is checked, not its value. It must match
        // exactly the elements where sigma's is.
        for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(grad_eps[j] != T(0), expected_sig[j] != T(0)) << j;
        EXPECT_EQ(prepared, (std::vector<T>{T(0.5), T(1)}));
    }
}

// Which outputs are produced: a material gradient needs its array and its
// flag; the amplitudes are read only when a material gradient is produced
// (NULL otherwise here, so a read would fault).
struct OutputCase {
    // The two flags are the kernel's request flags. The three array members say whether each
    // output pointer is passed or null.
    const char* name;
    bool epsilon_flag, sigma_flag;
    bool epsilon_array, sigma_array, amplitude_array;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// In "epsilon_flag_sigma_array", neither gradient has both its flag and its array, so nothing is
// produced and the amplitude gradient is also withheld.
const OutputCase kOutputCases[] = {
    {"both", true, true, true, true, true},
    {"epsilon_only", true, false, true, true, true},
    {"sigma_only", false, true, true, true, true},
    {"flags_without_arrays", true, true, false, false, true},
    {"arrays_without_flags", false, false, true, true, true},
    {"epsilon_flag_sigma_array", true, false, false, true, false},
    {"nothing_requested", false, false, false, false, false},
};

class SourceVjpOutputs : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SourceVjpOutputs, ProducesExactlyTheRequestedOutputs) {
    const OutputCase oc = GetParam();
    const SourceProblem<double> s(true, 70);
    // A material gradient is produced only when both its flag is set and its array is given.
    const bool do_eps = oc.epsilon_flag && oc.epsilon_array;
    const bool do_sig = oc.sigma_flag && oc.sigma_array;
    // Outputs start at -9, so unwritten arrays can be told apart from written ones.
    std::vector<double> grad_amplitudes(s.series(), -9.0), grad_eps(s.cb_size(), -9.0), grad_sig(s.cb_size(), -9.0);
    // Amplitudes are passed only when a material gradient is due. Otherwise they are null, so any
    // read would fault.
    maxwell_3d_8_double_source_vjp_cpu(do_eps || do_sig ? s.amplitudes.data() : nullptr, s.cb.data(),
                                       s.locations.data(), s.grad_prepared.data(),
                                       oc.amplitude_array ? grad_amplitudes.data() : nullptr,
                                       oc.epsilon_array ? grad_eps.data() : nullptr,
                                       oc.sigma_array ? grad_sig.data() : nullptr, s.nt, s.source_scale, kDt,
                                       s.n_shots, s.n_sources, s.n_cells, s.cb_batched, oc.epsilon_flag,
                                       oc.sigma_flag);
    std::vector<double> eps(s.cb_size(), -9.0), sig(s.cb_size(), -9.0);
    // The reference leaves the -9 start of each gradient that is not produced, so the kernel must
    // leave those arrays untouched too.
    reference_vjp_accumulate(s, kDt, do_eps ? &eps : nullptr, do_sig ? &sig : nullptr);
    EXPECT_EQ(grad_eps, eps);
    EXPECT_EQ(grad_sig, sig);
    // The amplitude gradient changes exactly when its array is passed, regardless of the flags.
    EXPECT_EQ(oc.amplitude_array, grad_amplitudes != std::vector<double>(s.series(), -9.0));
    // With no output to produce, the call below also passes null for cb, locations and
    // grad_prepared, so even those must go unread.
    if (!oc.amplitude_array && !do_eps && !do_sig) {
        // Nothing to produce: nothing is read, not even cb or the locations.
        maxwell_3d_8_double_source_vjp_cpu(nullptr, nullptr, nullptr, nullptr, nullptr,
                                           oc.epsilon_array ? grad_eps.data() : nullptr,
                                           oc.sigma_array ? grad_sig.data() : nullptr, s.nt, s.source_scale, kDt,
                                           s.n_shots, s.n_sources, s.n_cells, s.cb_batched, oc.epsilon_flag,
                                           oc.sigma_flag);
    }
}

// Each instantiation is named after its case.
INSTANTIATE_TEST_SUITE_P(Requests, SourceVjpOutputs, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace prep_test
