// The reverse half of TM2D operation 1 through the C interface: a forward
// half with murv_native_execute_forward (plan step_offset 0, from a non-zero
// state), then murv_native_execute_vjp (plan step_offset nt, or one plan per
// chunk), on arrays the test owns. Shown here: the source gradient is the
// transpose of the recording, the material gradients pass a Taylor test
// through the whole chain of operations 4, 6, 1 and 7, and the documented
// relations between storage formats, step ratios, chunks, shots and
// accumulators hold, together with the refusals of requests the kernels
// cannot serve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "tm2d_adjoint_fixtures.hpp"

namespace {

using namespace tm2d_adjoint;

constexpr double kEps0 = 8.8541878128e-12;

template <class V>
class Tm2dGradient : public ::testing::Test {};
TYPED_TEST_SUITE(Tm2dGradient, AllVariants, VariantNames);

template <class V>
class Tm2dGradientDouble : public ::testing::Test {};
TYPED_TEST_SUITE(Tm2dGradientDouble, DoubleVariants, VariantNames);

constexpr std::uint32_t kBothGradients = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;

Shape two_shots() { return Shape{}; }
Shape one_shot_shape() {
    Shape s = two_shots();
    s.n_shots = 1;
    return s;
}

Shape batched(Shape s, bool ca, bool cb, bool cq) {
    s.ca_batched = ca, s.cb_batched = cb, s.cq_batched = cq;
    return s;
}

// <a, b> over the elements of a receiver series whose location is active.
template <typename T>
double receiver_dot(const Op1<T>& p, const std::vector<T>& a, const std::vector<T>& b, i64 rows) {
    double sum = 0;
    const i64 shots = p.model.n_shots(), n = p.n_receivers;
    for (i64 t = 0; t < rows; ++t) {
        for (i64 s = 0; s < shots; ++s) {
            for (i64 j = 0; j < n; ++j) {
                if (!active_location(p.receiver_locations[static_cast<std::size_t>(s * n + j)], p.model.cells())) continue;
                const auto i = static_cast<std::size_t>((t * shots + s) * n + j);
                sum += double(a[i]) * double(b[i]);
            }
        }
    }
    return sum;
}

// <a, b> over the elements of a source series whose location is active.
template <typename T>
double source_dot(const Op1<T>& p, const std::vector<T>& a, const std::vector<T>& b, i64 rows) {
    double sum = 0;
    const i64 shots = p.model.n_shots(), n = p.n_sources;
    for (i64 t = 0; t < rows; ++t) {
        for (i64 s = 0; s < shots; ++s) {
            for (i64 j = 0; j < n; ++j) {
                if (!active_location(p.source_locations[static_cast<std::size_t>(s * n + j)], p.model.cells())) continue;
                const auto i = static_cast<std::size_t>((t * shots + s) * n + j);
                sum += double(a[i]) * double(b[i]);
            }
        }
    }
    return sum;
}

template <typename T>
double norm(const std::vector<T>& v) {
    double s = 0;
    for (T x : v) {
        if (x != static_cast<T>(kSentinel)) s += double(x) * double(x);
    }
    return std::sqrt(s);
}

template <typename T>
void expect_same_fields(const Fields<T>& got, const Fields<T>& want, const std::string& what) {
    for (int a = 0; a < Fields<T>::kArrays; ++a) expect_same_bits(got[a], want[a], what + " " + Fields<T>::name(a));
}

// --------------------------------------------------------------------------
// Source gradient: the recordings are affine in prepared_source, r0 + R s
// with r0 the recordings of the initial state alone, and the reverse half
// gives the transposed map, <R s, g> = <s, grad_prepared_source>.
// Receivers on a source cell record after that step's injection, so the
// reverse half must sample the source gradient after injecting the step's
// cotangent; inactive sources keep their gradient elements, inactive
// receivers record nothing and contribute nothing.
// --------------------------------------------------------------------------

TYPED_TEST(Tm2dGradient, SourceGradientIsTheTransposeOfTheRecording) {
    using T = typename TypeParam::Real;
    constexpr int a = TypeParam::accuracy;
    struct Case {
        const char* name;
        Shape shape;
        std::uint32_t flags;
    };
    Shape one_row = two_shots();
    one_row.ny = a;
    Shape below = two_shots();
    below.ny = a - 1;
    const Case cases[] = {
        {"strips on every side", two_shots(), 0},
        {"batched coefficients, material gradients on", batched(two_shots(), true, true, true),
         kBothGradients | MURV_FLAG_GRAD_IN_MATERIAL_UNITS},
        {"E region of one row", one_row, kBothGradients},
        {"rows below the stencil", below, 0},
    };
    std::uint64_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Op1<T> p = random_op1<T>(a, c.shape, 10, ++seed);
        p.flags = c.flags;
        Op1<T> unforced = p;
        unforced.prepared_source.assign(p.prepared_source.size(), T(0));
        ASSERT_EQ(unforced.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
        const double lhs = receiver_dot(p, p.recordings, p.grad_recordings, p.nt) -
                           receiver_dot(p, unforced.recordings, p.grad_recordings, p.nt);
        const double rhs = source_dot(p, p.prepared_source, p.grad_prepared_source, p.nt);
        const double scale = (norm(p.recordings) + norm(unforced.recordings)) * norm(p.grad_recordings) +
                             norm(p.prepared_source) * norm(p.grad_prepared_source);
        EXPECT_NEAR(lhs, rhs, rounding<T>() * scale);
        EXPECT_GT(std::abs(lhs), 1e-3 * scale);

        // Inactive locations: nothing recorded, no gradient written.
        const i64 shots = p.model.n_shots(), cells = p.model.cells();
        for (i64 t = 0; t < p.nt; ++t) {
            for (i64 s = 0; s < shots; ++s) {
                for (i64 j = 0; j < p.n_receivers; ++j) {
                    const auto i = static_cast<std::size_t>((t * shots + s) * p.n_receivers + j);
                    if (!active_location(p.receiver_locations[static_cast<std::size_t>(s * p.n_receivers + j)], cells)) {
                        EXPECT_EQ(p.recordings[i], static_cast<T>(kSentinel)) << "receiver " << j;
                    }
                }
                for (i64 j = 0; j < p.n_sources; ++j) {
                    const auto i = static_cast<std::size_t>((t * shots + s) * p.n_sources + j);
                    const bool on = active_location(p.source_locations[static_cast<std::size_t>(s * p.n_sources + j)], cells);
                    EXPECT_EQ(p.grad_prepared_source[i] == static_cast<T>(kSentinel), !on) << "source " << j;
                }
            }
        }
    }
}

// A reverse call that finds a location at or beyond the cell count treats it
// as inactive, exactly like a negative one (and reads nothing outside the
// arrays, which the sanitizer build checks).
TYPED_TEST(Tm2dGradient, LocationsAtOrBeyondTheCellCountAreInactive) {
    using T = typename TypeParam::Real;
    Op1<T> p = random_op1<T>(TypeParam::accuracy, two_shots(), 8, 31);
    p.flags = kBothGradients;
    ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
    Op1<T> q = p;
    for (auto* locations : {&q.source_locations, &q.receiver_locations}) {
        for (i64& loc : *locations) {
            if (loc >= q.model.cells()) loc = -1;
        }
    }
    ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
    ASSERT_EQ(q.reverse(), MURV_NATIVE_OK);
    expect_same_fields(p.lambda, q.lambda, "lambda");
    expect_same_bits(p.grad_prepared_source, q.grad_prepared_source, "grad_prepared_source");
    expect_same_bits(p.grad_epsilon, q.grad_epsilon, "grad_epsilon");
    expect_same_bits(p.grad_sigma, q.grad_sigma, "grad_sigma");
}

// --------------------------------------------------------------------------
// Material gradients: Taylor test of the whole chain in double precision.
// Phi(eps, sigma) = <recordings, g>, where operation 4 makes ca, cb, cq from
// (eps, sigma, mu), operation 6 the prepared source from the amplitudes and
// cb, and the forward half the recordings. The gradient is the reverse half
// in material units plus operation 7's share through the source. Along a
// direction d, Phi(m + h d) - Phi(m) falls as h and
// Phi(m + h d) - Phi(m) - h <grad, d> as h^2.
// --------------------------------------------------------------------------

template <typename T>
struct Chain {
    Op1<T> p;
    std::vector<T> epsilon, sigma, mu, amplitudes;
    double source_scale = 0.75;

    murv_native_plan_config prep_config(std::uint32_t operation, std::uint32_t flags) const {
        murv_native_plan_config c = p.config(p.nt, 0);
        c.operation = operation;
        c.flags = flags;
        c.n_cells = p.model.cells();
        c.source_scale = source_scale;
        return c;
    }

    murv_native_status prepare(std::uint32_t operation, std::uint32_t flags, std::vector<T>& e, std::vector<T>& s) {
        murv_native_buffer_set b;
        std::memset(&b, 0, sizeof b);
        b.abi_version = MURV_NATIVE_ABI_VERSION;
        b.struct_size = static_cast<std::int32_t>(sizeof b);
        b.buffers[0] = e.data(), b.buffers[1] = s.data(), b.buffers[2] = mu.data();
        b.buffers[3] = p.model.ca.data(), b.buffers[4] = p.model.cb.data(), b.buffers[5] = p.model.cq.data();
        b.buffers[10] = amplitudes.data();
        b.buffers[11] = p.source_locations.data();
        b.buffers[12] = p.prepared_source.data();
        b.buffers[13] = p.grad_prepared_source.data();
        b.buffers[15] = p.grad_epsilon.data();
        b.buffers[16] = p.grad_sigma.data();
        Plan plan(prep_config(operation, flags));
        EXPECT_EQ(plan.status, MURV_NATIVE_OK);
        return murv_native_execute_forward(plan.handle, &b, nullptr, nullptr);
    }

    // Phi at (e, s); leaves the forward state of that model in p.
    double phi(std::vector<T> e, std::vector<T> s) {
        EXPECT_EQ(prepare(MURV_NATIVE_OP_PREPARE_MATERIAL, 0, e, s), MURV_NATIVE_OK);
        EXPECT_EQ(prepare(MURV_NATIVE_OP_PREPARE_SOURCE, 0, e, s), MURV_NATIVE_OK);
        p.reset_forward();
        EXPECT_EQ(p.forward(), MURV_NATIVE_OK);
        return receiver_dot(p, p.recordings, p.grad_recordings, p.nt);
    }

    // The gradient of Phi at the model of the last phi() call.
    void gradient() {
        p.reset_reverse();
        EXPECT_EQ(p.reverse(), MURV_NATIVE_OK);
        EXPECT_EQ(prepare(MURV_NATIVE_OP_SOURCE_VJP, kBothGradients, epsilon, sigma), MURV_NATIVE_OK);
    }
};

// A ground of random permittivity (1 ... 9) and conductivity (0.05 ... 0.2
// S/m) on a 5 cm grid with a 40 ps step (stable for every accuracy), random
// CPML profiles and random source amplitudes and recording cotangent.
template <typename T>
Chain<T> make_chain(int accuracy, i64 n_shots, std::uint64_t seed) {
    Shape shape;
    shape.n_shots = n_shots, shape.ny = 18, shape.nx = 17;
    shape.pml_y0 = 5, shape.pml_x0 = 5, shape.pml_y1 = 13, shape.pml_x1 = 12;
    Chain<T> c;
    c.p = random_op1<T>(accuracy, shape, 24, seed);
    c.p.flags = kBothGradients | MURV_FLAG_GRAD_IN_MATERIAL_UNITS;
    c.p.model.rdy = c.p.model.rdx = T(20);
    c.p.model.dt = 4e-11;
    std::mt19937_64 rng(seed + 7);
    const i64 cells = c.p.model.cells();
    c.epsilon = uniform<T>(rng, cells, 1.0, 9.0);
    c.sigma = uniform<T>(rng, cells, 0.05, 0.2);
    c.mu.assign(static_cast<std::size_t>(cells), T(1));
    c.amplitudes = uniform<T>(rng, static_cast<i64>(c.p.prepared_source.size()), -1.0, 1.0);
    return c;
}

template <typename T>
void taylor_test(int accuracy, i64 shots) {
    Chain<T> c = make_chain<T>(accuracy, shots, 70 + accuracy);
    // Every forward run starts from the state the model reaches from rest
    // under the same sources at half their amplitude: non-zero, with fields
    // in the proportions of a wave, and fixed while the material varies.
    c.p.initial = zero_fields<T>(c.p.model.count());
    c.phi(c.epsilon, c.sigma);
    for (int a = 0; a < Fields<T>::kArrays; ++a) {
        c.p.initial[a] = c.p.fields[a];
        for (T& x : c.p.initial[a]) x *= T(0.5);
    }
    ASSERT_GT(max_abs(c.p.initial.ey), 0.0);
    const double phi0 = c.phi(c.epsilon, c.sigma);
    c.gradient();
    ASSERT_GT(max_abs(c.p.grad_epsilon), 0.0);
    ASSERT_GT(max_abs(c.p.grad_sigma), 0.0);

    const i64 cells = c.p.model.cells();
    std::mt19937_64 rng(5);
    const std::vector<T> u = uniform<T>(rng, cells, -0.5, 0.5), v = uniform<T>(rng, cells, -0.1, 0.1);
    struct Direction {
        const char* name;
        double epsilon, sigma;  // weights of the random directions
    };
    for (const Direction& d : {Direction{"permittivity", 1, 0}, Direction{"conductivity", 0, 1},
                               Direction{"both", 1, 1}}) {
        SCOPED_TRACE(d.name);
        std::vector<T> de(static_cast<std::size_t>(cells)), ds(static_cast<std::size_t>(cells));
        double slope = 0;  // <grad, direction>
        for (std::size_t i = 0; i < de.size(); ++i) {
            de[i] = static_cast<T>(d.epsilon * u[i] * c.epsilon[i]);
            ds[i] = static_cast<T>(d.sigma * v[i]);
            slope += double(c.p.grad_epsilon[i]) * de[i] + double(c.p.grad_sigma[i]) * ds[i];
        }
        double first[4], second[4];
        for (int k = 0; k < 4; ++k) {
            const double h = 0.1 / (1 << k);
            std::vector<T> e = c.epsilon, s = c.sigma;
            for (std::size_t i = 0; i < e.size(); ++i) e[i] += static_cast<T>(h) * de[i], s[i] += static_cast<T>(h) * ds[i];
            const double phi = c.phi(e, s);
            first[k] = std::abs(phi - phi0);
            second[k] = std::abs(phi - phi0 - h * slope);
        }
        for (int k = 0; k + 1 < 4; ++k) {
            EXPECT_NEAR(first[k] / first[k + 1], 2.0, 0.25) << "first-order remainder at h = 0.1 / " << (1 << k);
            EXPECT_NEAR(second[k] / second[k + 1], 4.0, 0.6) << "second-order remainder at h = 0.1 / " << (1 << k);
        }
        EXPECT_LT(second[3], 0.05 * first[3]);
    }
}

// Two shots, and one, whose reverse call folds the accumulator passes into
// its first and last stored steps. The forward starts from a non-zero state,
// so the snapshots of step 0 take part in the gradient.
TYPED_TEST(Tm2dGradientDouble, MaterialGradientsPassTheTaylorTest) {
    for (i64 shots : {2, 1}) {
        SCOPED_TRACE(std::to_string(shots) + " shots");
        taylor_test<typename TypeParam::Real>(TypeParam::accuracy, shots);
    }
}

// Raw correlations and gradients in material units describe the same
// derivative: the permittivity gradient is -(EPS0 / dt) times the raw epsilon
// correlation, the conductivity gradient minus the raw sigma correlation.
TYPED_TEST(Tm2dGradient, MaterialUnitsScaleTheRawCorrelations) {
    using T = typename TypeParam::Real;
    for (const Shape& shape : {two_shots(), batched(two_shots(), true, true, false)}) {
        for (std::int32_t format : {MURV_STORAGE_FORMAT_FULL, MURV_STORAGE_FORMAT_BF16}) {
            SCOPED_TRACE(std::string(shape.ca_batched ? "batched" : "shared") + (format ? ", bf16" : ", full"));
            Op1<T> p = random_op1<T>(TypeParam::accuracy, shape, 9, 40 + format);
            p.storage_format = format;
            p.step_ratio = 2;
            size_streams(p);
            p.flags = kBothGradients;
            ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
            ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
            const std::vector<T> raw_epsilon = p.grad_epsilon, raw_sigma = p.grad_sigma;
            ASSERT_GT(max_abs(raw_epsilon), 0.0);
            ASSERT_GT(max_abs(raw_sigma), 0.0);
            p.reset_reverse();
            p.flags |= MURV_FLAG_GRAD_IN_MATERIAL_UNITS;
            ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
            const double factor = double(static_cast<T>(kEps0)) / double(static_cast<T>(p.model.dt));
            std::vector<T> want_epsilon(raw_epsilon.size()), want_sigma(raw_sigma.size());
            for (std::size_t i = 0; i < raw_epsilon.size(); ++i) want_epsilon[i] = static_cast<T>(-factor * raw_epsilon[i]);
            for (std::size_t i = 0; i < raw_sigma.size(); ++i) want_sigma[i] = -raw_sigma[i];
            expect_close(p.grad_epsilon, want_epsilon, rounding<T>(), "grad_epsilon");
            expect_close(p.grad_sigma, want_sigma, rounding<T>(), "grad_sigma");
        }
    }
}

// --------------------------------------------------------------------------
// Storage formats.
// --------------------------------------------------------------------------

// bfloat16 storage gives the gradient of full-precision storage holding the
// decoded values, in both unit modes; the streams really are read as
// bfloat16 (the gradient differs from that of the undecoded full-precision
// streams by bfloat16 rounding).
TYPED_TEST(Tm2dGradient, Bf16StorageGivesTheGradientOfItsDecodedValues) {
    using T = typename TypeParam::Real;
    for (std::uint32_t units : {0u, MURV_FLAG_GRAD_IN_MATERIAL_UNITS}) {
        SCOPED_TRACE(units ? "material units" : "raw correlations");
        Op1<T> p = random_op1<T>(TypeParam::accuracy, two_shots(), 9, 50);
        p.flags = kBothGradients | units;
        Op1<T> full = p;
        ASSERT_EQ(full.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(full.reverse(), MURV_NATIVE_OK);

        p.storage_format = MURV_STORAGE_FORMAT_BF16;
        ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
        Op1<T> decoded = p;
        decoded.storage_format = MURV_STORAGE_FORMAT_FULL;
        for (std::size_t i = 0; i < p.epsilon_snapshots_bf16.size(); ++i) {
            const auto widen = [](std::uint16_t b) {
                float f;
                const std::uint32_t bits = std::uint32_t{b} << 16;
                std::memcpy(&f, &bits, sizeof f);
                return static_cast<T>(f);
            };
            decoded.epsilon_snapshots[i] = widen(p.epsilon_snapshots_bf16[i]);
            decoded.sigma_snapshots[i] = widen(p.sigma_snapshots_bf16[i]);
        }
        ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
        ASSERT_EQ(decoded.reverse(), MURV_NATIVE_OK);
        expect_same_bits(p.grad_epsilon, decoded.grad_epsilon, "grad_epsilon");
        expect_same_bits(p.grad_sigma, decoded.grad_sigma, "grad_sigma");
        expect_same_fields(p.lambda, decoded.lambda, "lambda");
        expect_same_bits(p.grad_prepared_source, full.grad_prepared_source, "grad_prepared_source");

        expect_close(p.grad_epsilon, full.grad_epsilon, 3e-2, "bf16 against full grad_epsilon");
        EXPECT_NE(std::memcmp(p.grad_epsilon.data(), full.grad_epsilon.data(), p.grad_epsilon.size() * sizeof(T)), 0);
        EXPECT_NE(std::memcmp(p.grad_sigma.data(), full.grad_sigma.data(), p.grad_sigma.size() * sizeof(T)), 0);
    }
}

// Only format 1 selects bfloat16: formats 2 and -1 read the streams as full
// precision, as 0 does.
TYPED_TEST(Tm2dGradient, EveryOtherStorageFormatReadsFullPrecision) {
    using T = typename TypeParam::Real;
    Op1<T> p = random_op1<T>(TypeParam::accuracy, two_shots(), 7, 60);
    p.flags = kBothGradients;
    ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
    ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
    for (std::int32_t format : {2, -1}) {
        Op1<T> q = p;
        q.reset_reverse();
        q.storage_format = format;
        ASSERT_EQ(q.reverse(), MURV_NATIVE_OK);
        expect_same_bits(q.grad_epsilon, p.grad_epsilon, "grad_epsilon, format " + std::to_string(format));
        expect_same_bits(q.grad_sigma, p.grad_sigma, "grad_sigma, format " + std::to_string(format));
    }
}

// --------------------------------------------------------------------------
// Step ratio: only stored steps (multiples of step_ratio) correlate, each with
// weight step_ratio: grad_epsilon = step_ratio * sum over stored t and shots
// of lambda_t * epsilon_stream[t / step_ratio], with lambda_t the adjoint E
// field after the cotangent of step t is injected, and likewise sigma. The
// lambda_t come from one-step reverse calls without gradients. The forward
// starts from a non-zero state, so stored step 0, the lowest step of the
// call, counts too; with one shot the call folds the accumulator passes into
// its first and last stored steps.
// --------------------------------------------------------------------------

template <typename T>
void stored_steps_correlate_with_weight_step_ratio(int accuracy, const Shape& shape) {
    constexpr i64 ratio = 3;
    Op1<T> p = random_op1<T>(accuracy, shape, 11, 80);
    p.step_ratio = ratio;
    size_streams(p);
    p.flags = kBothGradients;
    ASSERT_EQ(p.forward(), MURV_NATIVE_OK);

    // lambda_t, t = nt - 1 ... 0.
    const i64 shots = p.model.n_shots(), cells = p.model.cells(), count = p.model.count();
    std::vector<double> want_epsilon(static_cast<std::size_t>(cells)), want_sigma(static_cast<std::size_t>(cells));
    {
        Op1<T> q = p;
        q.flags = 0;
        for (i64 t = p.nt - 1; t >= 0; --t) {
            std::vector<T> injected = q.lambda.ey;
            for (i64 s = 0; s < shots; ++s) {
                for (i64 j = 0; j < q.n_receivers; ++j) {
                    const i64 loc = q.receiver_locations[static_cast<std::size_t>(s * q.n_receivers + j)];
                    if (active_location(loc, cells)) {
                        injected[static_cast<std::size_t>(s * cells + loc)] +=
                            q.grad_recordings[static_cast<std::size_t>((t * shots + s) * q.n_receivers + j)];
                    }
                }
            }
            if (t % ratio == 0) {
                const i64 k = t / ratio;
                for (i64 i = 0; i < count; ++i) {
                    const double w = ratio * double(injected[static_cast<std::size_t>(i)]);
                    const auto at = static_cast<std::size_t>(k * count + i);
                    want_epsilon[static_cast<std::size_t>(i % cells)] += w * double(p.epsilon_snapshots[at]);
                    want_sigma[static_cast<std::size_t>(i % cells)] += w * double(p.sigma_snapshots[at]);
                }
            }
            ASSERT_EQ(q.reverse(t + 1, 1), MURV_NATIVE_OK);
        }
    }
    ASSERT_GT(max_abs(want_epsilon), 0.0);
    ASSERT_GT(max_abs(want_sigma), 0.0);

    for (std::uint32_t units : {0u, MURV_FLAG_GRAD_IN_MATERIAL_UNITS}) {
        SCOPED_TRACE(units ? "material units" : "raw correlations");
        p.reset_reverse();
        p.flags = kBothGradients | units;
        ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
        const double fe = units ? -double(static_cast<T>(kEps0)) / double(static_cast<T>(p.model.dt)) : 1.0;
        const double fs = units ? -1.0 : 1.0;
        std::vector<T> we(want_epsilon.size()), ws(want_sigma.size());
        for (std::size_t i = 0; i < we.size(); ++i) {
            we[i] = static_cast<T>(fe * want_epsilon[i]);
            ws[i] = static_cast<T>(fs * want_sigma[i]);
        }
        expect_close(p.grad_epsilon, we, 10 * rounding<T>(), "grad_epsilon");
        expect_close(p.grad_sigma, ws, 10 * rounding<T>(), "grad_sigma");
    }
}

TYPED_TEST(Tm2dGradient, StoredStepsCorrelateWithWeightStepRatio) {
    using T = typename TypeParam::Real;
    for (const Shape& shape : {two_shots(), one_shot_shape()}) {
        SCOPED_TRACE(std::to_string(shape.n_shots) + " shots");
        stored_steps_correlate_with_weight_step_ratio<T>(TypeParam::accuracy, shape);
    }
}

// --------------------------------------------------------------------------
// Chunks and shots.
// --------------------------------------------------------------------------

// A reverse run split into calls from the latest chunk down equals one call:
// bitwise for the adjoint fields and the source gradient, and for gradients
// with a shot dimension (accumulated directly); gradients summed over shots
// agree up to the rounding of each call's shot sums. The cuts put the lowest
// and the highest step of a call on stored steps and between them, give
// calls with one stored step, with none, and of a single step, at step
// ratios 1, 2 and 3; with two shots, batched gradients, and one shot, whose
// calls fold the accumulator passes into their first and last stored steps.
// Every stored step holds non-zero snapshots, step 0 included.
TYPED_TEST(Tm2dGradient, ReverseRunSplitIntoCallsEqualsOneCall) {
    using T = typename TypeParam::Real;
    struct Cut {
        const char* name;
        i64 step_ratio, nt;
        std::vector<std::pair<i64, i64>> calls;  // (step_offset, steps), from the latest down
    };
    const Cut cuts[] = {
        // Every step stored: each call starts and ends on a stored step; a
        // one-step call is its own first and last stored step.
        {"step_ratio 1", 1, 10, {{10, 3}, {7, 1}, {6, 4}, {2, 2}}},
        // Lowest steps 7, 5, 3 between stored steps, then 0; highest steps
        // 11 between, then 6, 4, 2 on stored steps.
        {"step_ratio 2", 2, 12, {{12, 5}, {7, 2}, {5, 2}, {3, 3}}},
        // Stored steps 0, 3, 6, 9, 12: steps 12 ... 9 (both ends stored),
        // 8 ... 7 (none stored), 6 ... 4 (highest stored), 3 alone, 2 ... 0.
        {"step_ratio 3", 3, 13, {{13, 4}, {9, 2}, {7, 3}, {4, 1}, {3, 3}}},
    };
    for (const Shape& shape : {two_shots(), batched(two_shots(), true, true, true), one_shot_shape()}) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(shape.ca_batched ? "batched" : "shared") + ", " +
                         std::to_string(shape.n_shots) + " shots, " + cut.name);
            Op1<T> p = random_op1<T>(TypeParam::accuracy, shape, cut.nt, 90);
            p.step_ratio = cut.step_ratio;
            size_streams(p);
            p.flags = kBothGradients | MURV_FLAG_GRAD_IN_MATERIAL_UNITS;
            ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
            Op1<T> chunks = p;
            ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
            i64 covered = 0;
            for (auto [end, steps] : cut.calls) {
                ASSERT_EQ(end, cut.nt - covered) << "calls must be contiguous";
                ASSERT_EQ(chunks.reverse(end, steps), MURV_NATIVE_OK);
                covered += steps;
            }
            ASSERT_EQ(covered, cut.nt);
            ASSERT_GT(max_abs(p.grad_epsilon), 0.0);
            ASSERT_GT(max_abs(p.grad_sigma), 0.0);
            expect_same_fields(chunks.lambda, p.lambda, "lambda");
            expect_same_bits(chunks.grad_prepared_source, p.grad_prepared_source, "grad_prepared_source");
            if (shape.ca_batched) {
                expect_same_bits(chunks.grad_epsilon, p.grad_epsilon, "grad_epsilon");
                expect_same_bits(chunks.grad_sigma, p.grad_sigma, "grad_sigma");
            } else {
                expect_close(chunks.grad_epsilon, p.grad_epsilon, rounding<T>(), "grad_epsilon");
                expect_close(chunks.grad_sigma, p.grad_sigma, rounding<T>(), "grad_sigma");
            }
        }
    }
}

// Shot s of a problem as a one-shot problem (the shot's coefficients when
// batched, its initial state, transducers, series and cotangent).
template <typename T>
Op1<T> one_shot(const Op1<T>& p, i64 s) {
    Op1<T> q = p;
    const i64 shots = p.model.n_shots(), cells = p.model.cells();
    q.model.shape.n_shots = 1;
    const auto slice = []<typename E>(const std::vector<E>& v, i64 begin, i64 n) {
        return std::vector<E>(v.begin() + begin, v.begin() + begin + n);
    };
    if (p.model.shape.ca_batched) q.model.ca = slice(p.model.ca, s * cells, cells);
    if (p.model.shape.cb_batched) q.model.cb = slice(p.model.cb, s * cells, cells);
    if (p.model.shape.cq_batched) q.model.cq = slice(p.model.cq, s * cells, cells);
    q.source_locations = slice(p.source_locations, s * p.n_sources, p.n_sources);
    q.receiver_locations = slice(p.receiver_locations, s * p.n_receivers, p.n_receivers);
    const auto rows = [&](const std::vector<T>& v, i64 n) {
        std::vector<T> out;
        for (i64 t = 0; t < p.nt; ++t) {
            const auto begin = v.begin() + (t * shots + s) * n;
            out.insert(out.end(), begin, begin + n);
        }
        return out;
    };
    q.prepared_source = rows(p.prepared_source, p.n_sources);
    q.grad_recordings = rows(p.grad_recordings, p.n_receivers);
    q.recordings = rows(p.recordings, p.n_receivers);
    q.grad_prepared_source = rows(p.grad_prepared_source, p.n_sources);
    for (int a = 0; a < Fields<T>::kArrays; ++a) {
        q.initial[a] = slice(p.initial[a], s * cells, cells);
        q.fields[a] = slice(p.fields[a], s * cells, cells);
        q.lambda[a] = slice(p.lambda[a], s * cells, cells);
    }
    q.grad_epsilon.assign(static_cast<std::size_t>(cells), T(0));
    q.grad_sigma.assign(static_cast<std::size_t>(cells), T(0));
    size_streams(q);
    for (auto& w : q.workspace) w.clear();
    return q;
}

// Several shots in one call equal one-shot runs: each shot's fields, records
// and source gradient bitwise; a gradient with a shot dimension holds each
// run's gradient bitwise, a shared one their sum.
TYPED_TEST(Tm2dGradient, ShotsOfOneCallEqualOneShotRunsSummed) {
    using T = typename TypeParam::Real;
    Shape three = two_shots();
    three.n_shots = 3;
    for (const Shape& shape : {three, batched(three, true, false, true), batched(three, false, true, false)}) {
        SCOPED_TRACE(std::string("batched ca ") + (shape.ca_batched ? "yes" : "no") + ", cb " +
                     (shape.cb_batched ? "yes" : "no"));
        Op1<T> p = random_op1<T>(TypeParam::accuracy, shape, 8, 100);
        p.flags = kBothGradients;
        const i64 cells = p.model.cells();
        std::vector<T> sum_epsilon(static_cast<std::size_t>(cells)), sum_sigma(static_cast<std::size_t>(cells));
        std::vector<Op1<T>> singles;
        for (i64 s = 0; s < 3; ++s) {
            singles.push_back(one_shot(p, s));
            Op1<T>& q = singles.back();
            ASSERT_EQ(q.forward(), MURV_NATIVE_OK);
            ASSERT_EQ(q.reverse(), MURV_NATIVE_OK);
        }
        ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
        for (i64 s = 0; s < 3; ++s) {
            SCOPED_TRACE("shot " + std::to_string(s));
            const Op1<T> got = one_shot(p, s);
            const Op1<T>& want = singles[static_cast<std::size_t>(s)];
            expect_same_fields(got.fields, want.fields, "fields");
            expect_same_bits(got.recordings, want.recordings, "recordings");
            expect_same_fields(got.lambda, want.lambda, "lambda");
            expect_same_bits(got.grad_prepared_source, want.grad_prepared_source, "grad_prepared_source");
            for (i64 c = 0; c < cells; ++c) {
                sum_epsilon[static_cast<std::size_t>(c)] += want.grad_epsilon[static_cast<std::size_t>(c)];
                sum_sigma[static_cast<std::size_t>(c)] += want.grad_sigma[static_cast<std::size_t>(c)];
            }
            if (shape.ca_batched) {
                const std::vector<T> block(p.grad_epsilon.begin() + s * cells, p.grad_epsilon.begin() + (s + 1) * cells);
                expect_same_bits(block, want.grad_epsilon, "grad_epsilon block");
            }
            if (shape.cb_batched) {
                const std::vector<T> block(p.grad_sigma.begin() + s * cells, p.grad_sigma.begin() + (s + 1) * cells);
                expect_same_bits(block, want.grad_sigma, "grad_sigma block");
            }
        }
        if (!shape.ca_batched) expect_close(p.grad_epsilon, sum_epsilon, rounding<T>(), "grad_epsilon");
        if (!shape.cb_batched) expect_close(p.grad_sigma, sum_sigma, rounding<T>(), "grad_sigma");
    }
}

// --------------------------------------------------------------------------
// Gradient outputs and the per-shot accumulators.
// --------------------------------------------------------------------------

template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Shared gradients: the per-shot accumulators (workspace buffers 1, 2) are
// cleared at entry, whatever they held, and their shot sums are added once
// to what the outputs held. Cells outside the E region receive zeros, which
// turn a held -0 into +0; an unrequested gradient keeps what it held. One
// shot as well as two, with one or both gradients: a one-shot call folds the
// clearing and the sum into its first and last stored steps.
TYPED_TEST(Tm2dGradient, PerShotAccumulatorsAreClearedAndAddedToTheOutputs) {
    using T = typename TypeParam::Real;
    for (const Shape& shape : {two_shots(), one_shot_shape()}) {
        for (std::uint32_t requests :
             {kBothGradients, std::uint32_t{MURV_FLAG_EPSILON_REQUIRES_GRAD}, std::uint32_t{MURV_FLAG_SIGMA_REQUIRES_GRAD}}) {
            SCOPED_TRACE(std::to_string(shape.n_shots) + " shots, requests " + std::to_string(requests));
            Op1<T> p = random_op1<T>(TypeParam::accuracy, shape, 8, 110);
            p.flags = requests;
            ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
            Op1<T> q = p;
            ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);  // from zero outputs and fresh accumulators

            // Held values: -0.8125 and 2 * -0.8125, with -0 on every fifth cell.
            const auto held = [](std::size_t c, T scale) {
                return c % 5 == 0 ? T(-0.0) : scale * static_cast<T>(-0.8125);
            };
            for (std::size_t c = 0; c < q.grad_epsilon.size(); ++c) {
                q.grad_epsilon[c] = held(c, T(1));
                q.grad_sigma[c] = held(c, T(2));
            }
            for (int i = 1; i <= 2; ++i) {
                q.workspace[i].assign(p.workspace[i].size(), std::numeric_limits<T>::quiet_NaN());
            }
            ASSERT_EQ(q.reverse(), MURV_NATIVE_OK);
            const Active active(TypeParam::accuracy, p.model.shape);
            const bool want_epsilon = (requests & MURV_FLAG_EPSILON_REQUIRES_GRAD) != 0;
            const bool want_sigma = (requests & MURV_FLAG_SIGMA_REQUIRES_GRAD) != 0;
            for (std::size_t c = 0; c < p.grad_epsilon.size(); ++c) {
                const T epsilon = want_epsilon ? held(c, T(1)) + p.grad_epsilon[c] : held(c, T(1));
                const T sigma = want_sigma ? held(c, T(2)) + p.grad_sigma[c] : held(c, T(2));
                ASSERT_TRUE(same_bits(q.grad_epsilon[c], epsilon)) << "grad_epsilon, cell " << c;
                ASSERT_TRUE(same_bits(q.grad_sigma[c], sigma)) << "grad_sigma, cell " << c;
                if (want_epsilon && !active(0, static_cast<i64>(c))) {
                    ASSERT_TRUE(same_bits(p.grad_epsilon[c], T(0))) << "cell " << c;
                    if (c % 5 == 0) {
                        ASSERT_TRUE(same_bits(q.grad_epsilon[c], T(0))) << "held -0 at cell " << c;
                    }
                }
            }
            // The accumulators in use hold the per-shot correlations of the call.
            const i64 cells = p.model.cells();
            for (auto [wanted, buffer, gradient] : {std::tuple{want_epsilon, 1, &p.grad_epsilon},
                                                   std::tuple{want_sigma, 2, &p.grad_sigma}}) {
                if (!wanted) continue;
                std::vector<T> shot_sum(static_cast<std::size_t>(cells));
                for (i64 s = 0; s < p.model.n_shots(); ++s) {
                    for (i64 c = 0; c < cells; ++c) {
                        shot_sum[static_cast<std::size_t>(c)] +=
                            q.workspace[buffer][static_cast<std::size_t>(s * cells + c)];
                    }
                }
                expect_close(shot_sum, *gradient, rounding<T>(), "sum of accumulator " + std::to_string(buffer));
            }
        }
    }
}

// A kernel called directly with a requested gradient but without its
// per-shot accumulator (or without its output) does not form that gradient:
// the output keeps what it held, and everything else equals a call that
// did not request it. One shot (whose call folds the accumulator into its
// stored steps) as well as two.
TYPED_TEST(Tm2dGradient, AGradientWithoutItsAccumulatorIsNotFormed) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const Shape& shape : {two_shots(), one_shot_shape()}) {
        SCOPED_TRACE(std::to_string(shape.n_shots) + " shots");
        Op1<T> p = random_op1<T>(V::accuracy, shape, 8, 115);
        p.flags = kBothGradients;
        ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
        const Transducers<T> tr{p.n_sources, p.n_receivers, p.source_locations, p.receiver_locations};
        const auto n = static_cast<std::size_t>(p.model.count());
        struct Call {
            Fields<T> lambda;
            std::vector<T> work, grad_source, grad_epsilon, grad_sigma, acc_epsilon, acc_sigma;
        };
        const auto call = [&](bool request_epsilon, bool give_accumulator, bool give_output) {
            Call c{p.lambda, std::vector<T>(2 * n), p.grad_prepared_source,
                   std::vector<T>(n, static_cast<T>(kSentinel)), std::vector<T>(n, T(0)), std::vector<T>(n),
                   std::vector<T>(n)};
            BackwardArgs<T> a;
            a.grad_receiver_amplitudes = p.grad_recordings.data();
            a.grad_prepared_source = c.grad_source.data();
            a.epsilon_snapshots = p.epsilon_snapshots.data();
            a.sigma_snapshots = p.sigma_snapshots.data();
            a.grad_epsilon = give_output ? c.grad_epsilon.data() : nullptr;
            a.grad_sigma = c.grad_sigma.data();
            a.grad_epsilon_per_shot = give_accumulator ? c.acc_epsilon.data() : nullptr;
            a.grad_sigma_per_shot = c.acc_sigma.data();
            a.epsilon_requires_grad = request_epsilon;
            a.sigma_requires_grad = true;
            call_backward<V>(p.model, c.lambda, c.work.data(), p.nt, p.nt, tr, a);
            return c;
        };
        const Call want = call(false, true, true);
        EXPECT_GT(max_abs(want.grad_sigma), 0.0);
        for (const bool give_output : {true, false}) {
            SCOPED_TRACE(give_output ? "without the accumulator" : "without the output");
            const Call got = call(true, !give_output, give_output);
            for (int i = 0; i < Fields<T>::kArrays; ++i) {
                expect_same_bits(got.lambda[i], want.lambda[i], "adjoint field " + std::to_string(i));
            }
            expect_same_bits(got.grad_source, want.grad_source, "grad_prepared_source");
            expect_same_bits(got.grad_sigma, want.grad_sigma, "grad_sigma");
            expect_same_bits(got.grad_epsilon, want.grad_epsilon, "grad_epsilon");
        }
    }
}

// Gradients with a shot dimension receive the correlations directly: their
// accumulators are never touched, and the outputs keep what they held plus
// the correlations.
TYPED_TEST(Tm2dGradient, BatchedGradientsAccumulateDirectly) {
    using T = typename TypeParam::Real;
    Op1<T> p = random_op1<T>(TypeParam::accuracy, batched(two_shots(), true, true, false), 8, 120);
    p.flags = kBothGradients;
    ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
    Op1<T> q = p;
    ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
    const T held = static_cast<T>(0.375);
    q.grad_epsilon.assign(q.grad_epsilon.size(), held);
    q.grad_sigma.assign(q.grad_sigma.size(), held);
    for (int i = 1; i <= 2; ++i) q.workspace[i].assign(p.workspace[i].size(), static_cast<T>(kSentinel));
    ASSERT_GT(q.workspace[1].size(), 0u);
    const std::vector<T> untouched = q.workspace[1];
    ASSERT_EQ(q.reverse(), MURV_NATIVE_OK);
    expect_same_bits(q.workspace[1], untouched, "workspace buffer 1");
    expect_same_bits(q.workspace[2], untouched, "workspace buffer 2");
    std::vector<T> want_epsilon = p.grad_epsilon, want_sigma = p.grad_sigma;
    for (T& v : want_epsilon) v += held;
    for (T& v : want_sigma) v += held;
    expect_close(q.grad_epsilon, want_epsilon, rounding<T>(), "grad_epsilon");
    expect_close(q.grad_sigma, want_sigma, rounding<T>(), "grad_sigma");
}

// With only the conductivity gradient requested, the epsilon stream is never
// read (its buffer is null here) and grad_epsilon is never touched.
TYPED_TEST(Tm2dGradient, OnlyTheRequestedStreamIsRead) {
    using T = typename TypeParam::Real;
    Op1<T> p = random_op1<T>(TypeParam::accuracy, two_shots(), 8, 130);
    p.flags = MURV_FLAG_SIGMA_REQUIRES_GRAD;
    p.epsilon_snapshots.clear();
    p.epsilon_snapshots.shrink_to_fit();
    p.grad_epsilon.assign(p.grad_epsilon.size(), static_cast<T>(kSentinel));
    ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
    ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
    for (T v : p.grad_epsilon) ASSERT_EQ(v, static_cast<T>(kSentinel));
    EXPECT_GT(max_abs(p.grad_sigma), 0.0);
}

// nt = 0: no step runs, yet an accumulator in use is cleared and its zero
// sums are added; the adjoint fields and the source gradient keep their
// values. n_shots = 0: the call changes nothing.
TYPED_TEST(Tm2dGradient, NoStepsOrNoShots) {
    using T = typename TypeParam::Real;
    {
        SCOPED_TRACE("nt = 0");
        Op1<T> p = random_op1<T>(TypeParam::accuracy, two_shots(), 6, 140);
        p.flags = kBothGradients;
        ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(p.reverse(6, 2), MURV_NATIVE_OK);  // a non-zero adjoint state, sized workspace
        const Op1<T> before = p;
        for (int i = 1; i <= 2; ++i) p.workspace[i].assign(p.workspace[i].size(), static_cast<T>(kSentinel));
        ASSERT_EQ(p.reverse(4, 0), MURV_NATIVE_OK);
        expect_same_fields(p.lambda, before.lambda, "lambda");
        expect_same_bits(p.grad_prepared_source, before.grad_prepared_source, "grad_prepared_source");
        expect_same_bits(p.grad_epsilon, before.grad_epsilon, "grad_epsilon");
        expect_same_bits(p.grad_sigma, before.grad_sigma, "grad_sigma");
        for (int i = 1; i <= 2; ++i) {
            for (T v : p.workspace[i]) ASSERT_EQ(v, T(0)) << "workspace buffer " << i;
        }
    }
    {
        SCOPED_TRACE("n_shots = 0");
        Shape none = two_shots();
        none.n_shots = 0;
        Op1<T> p = random_op1<T>(TypeParam::accuracy, none, 6, 150);
        p.flags = kBothGradients;
        p.grad_epsilon.assign(p.grad_epsilon.size(), static_cast<T>(kSentinel));
        p.grad_sigma.assign(p.grad_sigma.size(), static_cast<T>(kSentinel));
        ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
        for (T v : p.grad_epsilon) ASSERT_EQ(v, static_cast<T>(kSentinel));
        for (T v : p.grad_sigma) ASSERT_EQ(v, static_cast<T>(kSentinel));
    }
}

// --------------------------------------------------------------------------
// Requests the reverse half refuses, and records it never dereferences.
// --------------------------------------------------------------------------

// Everything a refused call could touch, to compare before and after.
template <typename T>
struct Touchable {
    Fields<T> fields, lambda;
    std::vector<T> recordings, grad_prepared_source, grad_epsilon, grad_sigma, epsilon, sigma;
    std::vector<T> workspace[3];

    explicit Touchable(const Op1<T>& p)
        : fields(p.fields), lambda(p.lambda), recordings(p.recordings), grad_prepared_source(p.grad_prepared_source),
          grad_epsilon(p.grad_epsilon), grad_sigma(p.grad_sigma), epsilon(p.epsilon_snapshots),
          sigma(p.sigma_snapshots), workspace{p.workspace[0], p.workspace[1], p.workspace[2]} {}

    void expect_unchanged(const Op1<T>& p) const {
        expect_same_fields(p.fields, fields, "fields");
        expect_same_fields(p.lambda, lambda, "lambda");
        expect_same_bits(p.recordings, recordings, "recordings");
        expect_same_bits(p.grad_prepared_source, grad_prepared_source, "grad_prepared_source");
        expect_same_bits(p.grad_epsilon, grad_epsilon, "grad_epsilon");
        expect_same_bits(p.grad_sigma, grad_sigma, "grad_sigma");
        expect_same_bits(p.epsilon_snapshots, epsilon, "epsilon stream");
        expect_same_bits(p.sigma_snapshots, sigma, "sigma stream");
        for (int i = 0; i < 3; ++i) expect_same_bits(p.workspace[i], workspace[i], "workspace " + std::to_string(i));
    }
};

// A problem whose every output already holds distinct values.
template <typename T>
Op1<T> filled_op1(int accuracy, std::uint64_t seed) {
    Op1<T> p = random_op1<T>(accuracy, two_shots(), 6, seed);
    std::mt19937_64 rng(seed);
    for (int a = 0; a < Fields<T>::kArrays; ++a) {
        p.fields[a] = uniform<T>(rng, p.model.count(), -1, 1);
        p.lambda[a] = uniform<T>(rng, p.model.count(), -1, 1);
    }
    p.grad_epsilon = uniform<T>(rng, static_cast<i64>(p.grad_epsilon.size()), -1, 1);
    p.grad_sigma = uniform<T>(rng, static_cast<i64>(p.grad_sigma.size()), -1, 1);
    p.epsilon_snapshots = uniform<T>(rng, static_cast<i64>(p.epsilon_snapshots.size()), -1, 1);
    p.sigma_snapshots = uniform<T>(rng, static_cast<i64>(p.sigma_snapshots.size()), -1, 1);
    for (auto& w : p.workspace) w = uniform<T>(rng, 4 * p.model.count(), -1, 1);
    return p;
}

// An operation-1 plan that requests a material gradient needs, in both
// halves, a storage record whose buffer_count covers the streams (epsilon:
// buffer 0, sigma: buffer 1); otherwise status 1 and nothing is touched, in
// the forward half too, where a plain forward accepts a missing storage.
TYPED_TEST(Tm2dGradient, GradientPlansNeedStorageCoveringTheirStreams) {
    using T = typename TypeParam::Real;
    constexpr int kNoStorage = -1;
    struct Case {
        std::uint32_t flags;
        int buffer_count;  // kNoStorage: a null storage record
        murv_native_status forward, reverse;
    };
    const std::uint32_t e = MURV_FLAG_EPSILON_REQUIRES_GRAD, s = MURV_FLAG_SIGMA_REQUIRES_GRAD;
    const Case cases[] = {
        {e, kNoStorage, 1, 1}, {e, 0, 1, 1},     {e, 1, 0, 0},     {e, 2, 0, 0},
        {s, kNoStorage, 1, 1}, {s, 1, 1, 1},     {s, 2, 0, 0},     {e | s, 0, 1, 1},
        {e | s, 1, 1, 1},      {e | s, 2, 0, 0}, {0, kNoStorage, 0, 1}, {0, 0, 0, 0},
    };
    std::uint64_t seed = 160;
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + ", buffer_count " + std::to_string(c.buffer_count));
        Op1<T> p = filled_op1<T>(TypeParam::accuracy, ++seed);
        p.flags = c.flags;
        murv_native_buffer_set b = p.buffer_set();
        murv_native_storage st = p.storage(c.buffer_count < 0 ? 0 : static_cast<std::uint32_t>(c.buffer_count));
        murv_native_storage* storage = c.buffer_count == kNoStorage ? nullptr : &st;
        {
            const Touchable<T> before(p);
            Plan plan(p.config(p.nt, 0));
            ASSERT_EQ(plan.status, MURV_NATIVE_OK);
            EXPECT_EQ(murv_native_execute_forward(plan.handle, &b, storage, nullptr), c.forward);
            if (c.forward != MURV_NATIVE_OK) {
                before.expect_unchanged(p);
            } else {
                EXPECT_NE(p.recordings, before.recordings);
            }
        }
        {
            Plan plan(p.config(p.nt, p.nt));
            ASSERT_EQ(plan.status, MURV_NATIVE_OK);
            murv_native_workspace w = p.workspace_for(plan.handle);
            const Touchable<T> before(p);
            EXPECT_EQ(murv_native_execute_vjp(plan.handle, &b, storage, &w), c.reverse);
            if (c.reverse != MURV_NATIVE_OK) {
                before.expect_unchanged(p);
            } else {
                EXPECT_NE(p.grad_prepared_source, before.grad_prepared_source);
            }
        }
    }
}

// The adjoint has no dispersion term: a dispersive operation-1 plan gets
// MURV_NATIVE_UNSUPPORTED_OPERATION from the reverse half, with nothing
// touched, rather than the gradient of another operator.
TYPED_TEST(Tm2dGradient, ReverseHalfRefusesDispersion) {
    using T = typename TypeParam::Real;
    for (std::uint32_t gradients : {0u, kBothGradients}) {
        Op1<T> p = filled_op1<T>(TypeParam::accuracy, 170 + gradients);
        p.flags = gradients | MURV_FLAG_DISPERSION;
        const Touchable<T> before(p);
        EXPECT_EQ(p.reverse(), MURV_NATIVE_UNSUPPORTED_OPERATION);
        before.expect_unchanged(p);
        p.flags = gradients;
        EXPECT_EQ(p.reverse(), MURV_NATIVE_OK);
    }
}

// The reverse half runs steps step_offset - 1 down to step_offset - nt, so a
// plan with step_offset below nt is refused with status 1, nothing touched.
TYPED_TEST(Tm2dGradient, ReverseHalfRefusesStepOffsetBelowNt) {
    using T = typename TypeParam::Real;
    Op1<T> p = filled_op1<T>(TypeParam::accuracy, 180);
    p.flags = kBothGradients;
    for (i64 offset : {i64{5}, i64{0}, i64{-1}, std::numeric_limits<i64>::min()}) {
        SCOPED_TRACE("step_offset " + std::to_string(offset));
        const Touchable<T> before(p);
        EXPECT_EQ(p.reverse(offset, 6), MURV_NATIVE_INVALID_ARGUMENT);
        before.expect_unchanged(p);
    }
    EXPECT_EQ(p.reverse(6, 6), MURV_NATIVE_OK);
}

// Storage buffers at or above buffer_count are never dereferenced: pointers
// that would fault if read or written change nothing in either half.
TYPED_TEST(Tm2dGradient, StorageBuffersBeyondTheCountAreNeverUsed) {
    using T = typename TypeParam::Real;
    void* const poison = reinterpret_cast<void*>(std::uintptr_t{64});
    for (auto [flags, count] : {std::pair<std::uint32_t, std::uint32_t>{MURV_FLAG_EPSILON_REQUIRES_GRAD, 1},
                                {kBothGradients, 2}}) {
        SCOPED_TRACE("buffer_count " + std::to_string(count));
        Op1<T> clean = random_op1<T>(TypeParam::accuracy, two_shots(), 7, 190);
        clean.flags = flags;
        Op1<T> p = clean;
        p.edit_storage = [first = count, poison](murv_native_storage& st) {
            for (std::uint32_t i = first; i < MURV_NATIVE_STORAGE_BUFFERS; ++i) st.buffers[i] = poison;
        };
        ASSERT_EQ(clean.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(clean.reverse(), MURV_NATIVE_OK);
        ASSERT_EQ(p.forward(), MURV_NATIVE_OK);
        ASSERT_EQ(p.reverse(), MURV_NATIVE_OK);
        expect_same_bits(p.grad_epsilon, clean.grad_epsilon, "grad_epsilon");
        expect_same_bits(p.grad_sigma, clean.grad_sigma, "grad_sigma");
    }
}

// The entry point itself answers 1 for a missing record and touches nothing.
TYPED_TEST(Tm2dGradient, EntryPointRefusesMissingRecords) {
    using T = typename TypeParam::Real;
    Op1<T> p = filled_op1<T>(TypeParam::accuracy, 200);
    p.flags = kBothGradients;
    const murv_native_plan_config c = p.config(p.nt, p.nt);
    murv_native_buffer_set b = p.buffer_set();
    murv_native_storage st = p.storage();
    Plan plan(c);
    murv_native_workspace w = p.workspace_for(plan.handle);
    const Touchable<T> before(p);
    EXPECT_EQ(TypeParam::execute_vjp(nullptr, &b, &st, &w), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(TypeParam::execute_vjp(&c, nullptr, &st, &w), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(TypeParam::execute_vjp(&c, &b, nullptr, &w), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(TypeParam::execute_vjp(&c, &b, &st, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    before.expect_unchanged(p);
    EXPECT_EQ(TypeParam::execute_vjp(&c, &b, &st, &w), MURV_NATIVE_OK);
}

}  // namespace
