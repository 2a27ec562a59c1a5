// TM2D Born forward kernels and their entry point, in every variant: the
// background is the plain forward, the scattered field is the derivative of
// the forward (central finite differences), the four snapshot streams, and
// the statuses and kernel choice of the entry point through
// murv_native_execute_forward.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "front_door_fixtures.hpp"
#include "tm2d_born_fixtures.hpp"
#include "tm2d_fixtures.hpp"
#include "tm2d_reference.hpp"

namespace {

using namespace tm2d_born_test;
using tm2d_ref::Grid;
using tm2d_test::AllVariants;
using tm2d_test::expect_same_bits;
using tm2d_test::Shape;
using tm2d_test::VariantNames;

template <class V>
class Tm2dBornForward : public ::testing::Test {};
TYPED_TEST_SUITE(Tm2dBornForward, AllVariants, VariantNames);

template <class V>
using DoubleOf = Variant<V::accuracy, double>;

// A 16 x 15 grid with absorbing strips on every side, sources and receivers
// of every kind (tm2d_fixtures.hpp), random CPML profiles everywhere.
Shape born_shape(i64 n_shots, i64 time_rows) {
    Shape s;
    s.n_shots = n_shots;
    s.ny = 16;
    s.nx = 15;
    s.pml_y0 = 5;
    s.pml_x0 = 6;
    s.pml_y1 = 11;
    s.pml_x1 = 12;
    s.time_rows = time_rows;
    return s;
}

// --------------------------------------------------------------------------
// Finite differences of the forward.
// --------------------------------------------------------------------------

using Outputs = std::vector<std::vector<double>>;  // recording, then the seven field arrays

// The forward (kernel of variant D) at coefficients ca + h delta_ca,
// cb + h delta_cb, source + h delta_source, from the background start plus h
// times the scattered start: its recording and its final fields.
template <class D>
Outputs forward_at(const BornProblem<double>& p, const BornState<double>& start, double h, i64 step_start, i64 nt) {
    BornProblem<double> q = p;
    tm2d_ref::Model<double>& m = q.base.model;
    for (std::size_t i = 0; i < m.ca.size(); ++i) m.ca[i] += h * p.delta_ca[i];
    for (std::size_t i = 0; i < m.cb.size(); ++i) m.cb[i] += h * p.delta_cb[i];
    std::vector<double>& src = q.base.sources.series;
    for (std::size_t i = 0; i < src.size(); ++i) src[i] += h * p.delta_source[i];
    BornState<double> st = start;
    const auto bg = arrays_of(st.bg);
    const auto sc = arrays_of(start.sc);
    for (int k = 0; k < 7; ++k) {
        for (std::size_t i = 0; i < bg[k]->size(); ++i) (*bg[k])[i] += h * (*sc[k])[i];
    }
    run_plain_forward<D>(q, st, step_start, nt);
    Outputs out{st.record};
    for (const std::vector<double>* v : arrays_of(std::as_const(st).bg)) out.push_back(*v);
    return out;
}

template <class D>
Outputs central_difference(const BornProblem<double>& p, const BornState<double>& start, double h, i64 step_start,
                           i64 nt) {
    Outputs plus = forward_at<D>(p, start, h, step_start, nt);
    const Outputs minus = forward_at<D>(p, start, -h, step_start, nt);
    for (std::size_t a = 0; a < plus.size(); ++a) {
        for (std::size_t i = 0; i < plus[a].size(); ++i) plus[a][i] = (plus[a][i] - minus[a][i]) / (2 * h);
    }
    return plus;
}

// The scattered recording and the final scattered fields, in double.
template <typename T>
Outputs scattered_outputs(const BornState<T>& st) {
    Outputs out{cast_all<double>(st.record_sc)};
    for (const std::vector<T>* v : arrays_of(st.sc)) out.push_back(cast_all<double>(*v));
    return out;
}

// Array by array, the largest |got - want| over the largest |want|; the worst
// array's figure.
double relative_error(const Outputs& got, const Outputs& want) {
    double worst = 0;
    for (std::size_t a = 0; a < want.size(); ++a) {
        double scale = 0, diff = 0;
        for (std::size_t i = 0; i < want[a].size(); ++i) {
            scale = std::max(scale, std::abs(want[a][i]));
            diff = std::max(diff, std::abs(got[a][i] - want[a][i]));
        }
        worst = std::max(worst, scale > 0 ? diff / scale : diff);
    }
    return worst;
}

// (4 D(h/2) - D(h)) / 3: the h^2 term of two central differences cancelled.
Outputs extrapolated(const Outputs& coarse, const Outputs& fine) {
    Outputs out = fine;
    for (std::size_t a = 0; a < out.size(); ++a) {
        for (std::size_t i = 0; i < out[a].size(); ++i) out[a][i] = (4 * fine[a][i] - coarse[a][i]) / 3;
    }
    return out;
}

// Central differences difference(h) at steps h0, h0/2, h0/4 against `born`:
// each halving divides the error by four (it is the h^2 term of the
// difference, so `born` is the derivative). Returns the difference of the
// last two with that term cancelled, against which the Born result can be
// held to a tight tolerance.
template <typename Difference>
Outputs expect_second_order_convergence(const Outputs& born, double h0, Difference&& difference) {
    double errors[3];
    Outputs differences[3];
    for (int i = 0; i < 3; ++i) {
        differences[i] = difference(h0 / (1 << i));
        errors[i] = relative_error(born, differences[i]);
    }
    for (int i = 0; i < 2; ++i) {
        const double ratio = errors[i] / errors[i + 1];
        EXPECT_GT(ratio, 3.8) << "errors " << errors[0] << " " << errors[1] << " " << errors[2];
        EXPECT_LT(ratio, 4.2) << "errors " << errors[0] << " " << errors[1] << " " << errors[2];
    }
    return extrapolated(differences[1], differences[2]);
}

// Agreement with the extrapolated difference: the double variants to far
// below the h^2 term of the differences, the float variants to float rounding
// over a few steps.
template <typename T>
double derivative_tolerance() {
    return std::is_same_v<T, float> ? 1e-5 : 1e-9;
}

struct DerivativeCase {
    const char* what;
    i64 n_shots;
    bool ca_batched, cb_batched, cq_batched;
    i64 step_start, nt;
};

const DerivativeCase kDerivativeCases[] = {
    {"three shots, shared coefficients", 3, false, false, false, 0, 8},
    {"three shots, every coefficient per shot", 3, true, true, true, 2, 8},
    {"two shots, ca per shot only, later start", 2, true, false, false, 5, 7},
    {"two shots, cb per shot only", 2, false, true, false, 1, 6},
};

// The scattered recording and the final scattered fields and memories are the
// derivative of the forward's recording and final state along (delta_ca,
// delta_cb, delta_prepared_source, scattered start): the central difference of
// the forward converges to them as the step squared. The double variant of
// each accuracy shows the convergence; the variant under test then agrees
// with the extrapolated difference to its precision.
TYPED_TEST(Tm2dBornForward, ScatteredFieldIsTheDerivativeOfTheForward) {
    using T = typename TypeParam::Real;
    using D = DoubleOf<TypeParam>;
    std::uint64_t seed = 500;
    for (const DerivativeCase& dc : kDerivativeCases) {
        SCOPED_TRACE(dc.what);
        Shape shape = born_shape(dc.n_shots, dc.step_start + dc.nt + 1);
        shape.ca_batched = dc.ca_batched;
        shape.cb_batched = dc.cb_batched;
        shape.cq_batched = dc.cq_batched;
        const BornProblem<double> p = random_born_problem<double>(shape, ++seed);
        BornState<double> start = random_born_state(p, ++seed);
        std::fill(start.record_sc.begin(), start.record_sc.end(), 0.0);

        BornState<double> born = start;
        run_born<D>(p, born, dc.step_start, dc.nt, nullptr);
        const Outputs derivative = expect_second_order_convergence(scattered_outputs(born), 1e-2, [&](double h) {
            return central_difference<D>(p, start, h, dc.step_start, dc.nt);
        });
        // The variant under test (the same values: they were drawn in float).
        BornState<T> st = cast_state<T>(start);
        run_born<TypeParam>(cast_problem<T>(p), st, dc.step_start, dc.nt, nullptr);
        EXPECT_LT(relative_error(scattered_outputs(st), derivative), derivative_tolerance<T>());
    }
}

// The same with the storage kernel: its scattered field is the derivative too
// (streams on, bfloat16 in the float variants).
TYPED_TEST(Tm2dBornForward, StorageKernelIsTheDerivativeOfTheForward) {
    using T = typename TypeParam::Real;
    using D = DoubleOf<TypeParam>;
    const i64 step_start = 3, nt = 7, step_ratio = 2;
    Shape shape = born_shape(3, step_start + nt);
    shape.cb_batched = true;
    const BornProblem<double> p = random_born_problem<double>(shape, 610);
    BornState<double> start = random_born_state(p, 611);
    std::fill(start.record_sc.begin(), start.record_sc.end(), 0.0);
    const Outputs derivative = extrapolated(central_difference<D>(p, start, 5e-3, step_start, nt),
                                            central_difference<D>(p, start, 2.5e-3, step_start, nt));

    const BornProblem<T> pt = cast_problem<T>(p);
    BornState<T> st = cast_state<T>(start);
    StreamBuffers<T> buffers(p.grid(), (step_start + nt) / step_ratio + 1);
    const i64 format = std::is_same_v<T, float> ? MURV_STORAGE_FORMAT_BF16 : MURV_STORAGE_FORMAT_FULL;
    const StorageCall call = storage_call(buffers, step_ratio, format, true, true);
    run_born<TypeParam>(pt, st, step_start, nt, &call);
    EXPECT_LT(relative_error(scattered_outputs(st), derivative), derivative_tolerance<T>());
}

// --------------------------------------------------------------------------
// Born material perturbations.
// --------------------------------------------------------------------------

// Runs a preparation plan (operation 4 or 5) of element type T through
// murv_native_execute_forward on flat arrays of n elements.
template <typename T>
struct Material {
    std::vector<T> epsilon, sigma, mu, delta_epsilon, delta_sigma;
};

template <typename T>
void prepare(std::uint32_t operation, const Material<T>& mat, double dt, std::vector<T>& ca, std::vector<T>& cb,
             std::vector<T>& cq, std::vector<T>* delta_ca, std::vector<T>* delta_cb) {
    const auto n = static_cast<i64>(mat.epsilon.size());
    murv_native_plan_config c = make_config(2, operation);
    c.dtype = std::is_same_v<T, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32;
    c.n_cells = n;
    c.dt = dt;
    const PlanHandle plan = make_plan(c);
    ASSERT_NE(plan, nullptr);
    ca.assign(n, T(0)), cb.assign(n, T(0)), cq.assign(n, T(0));
    murv_native_buffer_set b;
    std::memset(&b, 0, sizeof b);
    b.abi_version = MURV_NATIVE_ABI_VERSION;
    b.struct_size = sizeof b;
    b.buffers[0] = const_cast<T*>(mat.epsilon.data());
    b.buffers[1] = const_cast<T*>(mat.sigma.data());
    b.buffers[2] = const_cast<T*>(mat.mu.data());
    b.buffers[3] = ca.data();
    b.buffers[4] = cb.data();
    b.buffers[5] = cq.data();
    if (operation == MURV_NATIVE_OP_PREPARE_BORN_MATERIAL) {
        delta_ca->assign(n, T(0)), delta_cb->assign(n, T(0));
        b.buffers[6] = const_cast<T*>(mat.delta_epsilon.data());
        b.buffers[7] = const_cast<T*>(mat.delta_sigma.data());
        b.buffers[8] = delta_ca->data();
        b.buffers[9] = delta_cb->data();
    }
    ASSERT_EQ(murv_native_execute_forward(plan.get(), &b, nullptr, nullptr), MURV_NATIVE_OK);
}

// With delta_ca and delta_cb prepared by operation 5 from (delta_epsilon,
// delta_sigma), the scattered recording is the derivative of the forward
// recording through the material preparation of operation 4 along
// (delta_epsilon, delta_sigma). Physical units: dt = 10 ps, 1 cm cells,
// lossy ground; the fields start at rest and the sources drive them.
TYPED_TEST(Tm2dBornForward, BornMaterialGivesTheDerivativeThroughMaterialPreparation) {
    using T = typename TypeParam::Real;
    using D = DoubleOf<TypeParam>;
    const double dt = 1e-11;
    const i64 nt = 12;
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "coefficients per shot" : "shared coefficients");
        Shape shape = born_shape(2, nt);
        shape.ny = 18;
        shape.nx = 17;
        shape.pml_y1 = 13;
        shape.pml_x1 = 12;
        shape.ca_batched = shape.cb_batched = shape.cq_batched = batched;
        BornProblem<double> p = random_born_problem<double>(shape, batched ? 701 : 702);
        p.base.model.rdy = 100.0;
        p.base.model.rdx = 100.0;
        std::fill(p.delta_source.begin(), p.delta_source.end(), 0.0);
        const i64 n = static_cast<i64>(p.base.model.ca.size());
        std::mt19937_64 rng(batched ? 703 : 704);
        Material<float> mf{tm2d_test::uniform<float>(rng, n, 1.0, 9.0), tm2d_test::uniform<float>(rng, n, 0.0, 0.08),
                           tm2d_test::uniform<float>(rng, n, 1.0, 2.0), tm2d_test::uniform<float>(rng, n, -1.0, 1.0),
                           tm2d_test::uniform<float>(rng, n, -0.03, 0.03)};
        BornState<double> start = random_born_state(p, 705);
        for (tm2d_ref::Fields<double>* f : {&start.bg, &start.sc}) {
            for (std::vector<double>* v : arrays_of(*f)) std::fill(v->begin(), v->end(), 0.0);
        }
        std::fill(start.record_sc.begin(), start.record_sc.end(), 0.0);

        // Forward through operation 4 at epsilon + h delta_epsilon,
        // sigma + h delta_sigma, in double.
        const Material<double> md{cast_all<double>(mf.epsilon), cast_all<double>(mf.sigma), cast_all<double>(mf.mu),
                                  cast_all<double>(mf.delta_epsilon), cast_all<double>(mf.delta_sigma)};
        auto recording_at = [&](double h) {
            Material<double> moved = md;
            for (i64 i = 0; i < n; ++i) {
                moved.epsilon[i] += h * md.delta_epsilon[i];
                moved.sigma[i] += h * md.delta_sigma[i];
            }
            BornProblem<double> q = p;
            tm2d_ref::Model<double>& m = q.base.model;
            prepare<double>(MURV_NATIVE_OP_PREPARE_MATERIAL, moved, dt, m.ca, m.cb, m.cq, nullptr, nullptr);
            BornState<double> st = start;
            run_plain_forward<D>(q, st, 0, nt);
            return st.record;
        };
        auto difference_at = [&](double h) {
            std::vector<double> plus = recording_at(h);
            const std::vector<double> minus = recording_at(-h);
            for (std::size_t i = 0; i < plus.size(); ++i) plus[i] = (plus[i] - minus[i]) / (2 * h);
            return Outputs{plus};
        };

        // The Born forward of the variant under test with the perturbations
        // of operation 5 in T.
        auto born_recording = [&]<class V>() {
            using R = typename V::Real;
            BornProblem<R> q = cast_problem<R>(p);
            tm2d_ref::Model<R>& m = q.base.model;
            const Material<R> mr{cast_all<R>(mf.epsilon), cast_all<R>(mf.sigma), cast_all<R>(mf.mu),
                                 cast_all<R>(mf.delta_epsilon), cast_all<R>(mf.delta_sigma)};
            prepare<R>(MURV_NATIVE_OP_PREPARE_BORN_MATERIAL, mr, dt, m.ca, m.cb, m.cq, &q.delta_ca, &q.delta_cb);
            BornState<R> st = cast_state<R>(start);
            run_born<V>(q, st, 0, nt, nullptr);
            return cast_all<double>(st.record_sc);
        };

        const Outputs born{born_recording.template operator()<D>()};
        ASSERT_GT(std::abs(born[0][born[0].size() / 2]) + std::abs(born[0].back()), 0.0);
        const Outputs derivative = expect_second_order_convergence(born, 0.01, difference_at);
        const Outputs tested{born_recording.template operator()<TypeParam>()};
        EXPECT_LT(relative_error(tested, derivative), derivative_tolerance<T>());
    }
}

// --------------------------------------------------------------------------
// Background and linearity.
// --------------------------------------------------------------------------

struct BackgroundCase {
    const char* what;
    bool ca_batched, cb_batched, cq_batched;
    bool storage;
    i64 format, step_ratio;
    bool store_e, store_curl;
    bool record_background;
};

const BackgroundCase kBackgroundCases[] = {
    {"kernel without storage", false, false, false, false, 0, 1, false, false, true},
    {"kernel without storage, batched, no background recording", true, true, true, false, 0, 1, false, false,
     false},
    {"storage kernel, both streams every second step", false, true, false, true, 0, 2, true, true, true},
    {"storage kernel, bfloat16 curl streams", true, false, true, true, 1, 1, false, true, true},
    {"storage kernel, format 2, E streams", false, false, false, true, 2, 3, true, false, false},
};

// The background field, its memories and its recording are those of the
// plain forward kernel (no dispersion), bit for bit, whatever the scattered
// field, the perturbations and the streams. Without a background recording
// the scattered recording is still written, and is the same.
TYPED_TEST(Tm2dBornForward, BackgroundIsThePlainForwardBitForBit) {
    using T = typename TypeParam::Real;
    const i64 step_start = 2, nt = 7;
    for (const BackgroundCase& bc : kBackgroundCases) {
        SCOPED_TRACE(bc.what);
        Shape shape = born_shape(2, step_start + nt);
        shape.ca_batched = bc.ca_batched;
        shape.cb_batched = bc.cb_batched;
        shape.cq_batched = bc.cq_batched;
        const BornProblem<T> p = random_born_problem<T>(shape, 801);
        const BornState<T> start = random_born_state(p, 802);

        BornState<T> born = start;
        StreamBuffers<T> buffers(p.grid(), (step_start + nt) / bc.step_ratio + 1);
        const StorageCall call = storage_call(buffers, bc.step_ratio, bc.format, bc.store_e, bc.store_curl);
        run_born<TypeParam>(p, born, step_start, nt, bc.storage ? &call : nullptr, bc.record_background);

        BornState<T> plain = start;
        run_plain_forward<TypeParam>(p, plain, step_start, nt);
        expect_same_fields(born.bg, plain.bg, "background");
        if (bc.record_background) {
            expect_same_bits(born.record, plain.record, "background recording");
            EXPECT_NE(born.record, start.record);
        } else {
            expect_same_bits(born.record, start.record, "background recording not given");
            BornState<T> recorded = start;
            run_born<TypeParam>(p, recorded, step_start, nt, bc.storage ? &call : nullptr, true);
            expect_same_bits(born.record_sc, recorded.record_sc, "scattered recording");
        }
        EXPECT_NE(born.record_sc, start.record_sc);
    }
}

// Scaling every perturbation and the scattered start by two scales every
// scattered output by two exactly (fields, memories, recording, scattered
// streams) and leaves every background output as it was; with all of them
// zero the scattered outputs stay zero.
TYPED_TEST(Tm2dBornForward, ScatteredOutputsAreLinearInThePerturbations) {
    using T = typename TypeParam::Real;
    const i64 step_start = 1, nt = 7, step_ratio = 2, snapshots = 5;
    for (const i64 format : {i64{MURV_STORAGE_FORMAT_FULL}, i64{MURV_STORAGE_FORMAT_BF16}}) {
        SCOPED_TRACE(format == MURV_STORAGE_FORMAT_BF16 ? "bfloat16 streams" : "full-precision streams");
        Shape shape = born_shape(2, step_start + nt);
        shape.ca_batched = true;
        const BornProblem<T> p = random_born_problem<T>(shape, 901);
        const BornState<T> start = random_born_state(p, 902);

        auto scaled = [&](T factor, StreamBuffers<T>& buffers) {
            BornProblem<T> q = p;
            BornState<T> st = start;
            for (std::vector<T>* v : {&q.delta_ca, &q.delta_cb, &q.delta_source}) {
                for (T& x : *v) x *= factor;
            }
            for (std::vector<T>* v : arrays_of(st.sc)) {
                for (T& x : *v) x *= factor;
            }
            const StorageCall call = storage_call(buffers, step_ratio, format, true, true);
            run_born<TypeParam>(q, st, step_start, nt, &call);
            return st;
        };
        StreamBuffers<T> b1(p.grid(), snapshots), b2(p.grid(), snapshots), b0(p.grid(), snapshots);
        const BornState<T> once = scaled(T(1), b1);
        const BornState<T> twice = scaled(T(2), b2);
        const BornState<T> zero = scaled(T(0), b0);

        expect_same_fields(twice.bg, once.bg, "background");
        expect_same_bits(twice.record, once.record, "background recording");
        const auto value = [&](const StreamBuffers<T>& b, int i, std::size_t j) -> double {
            return format == MURV_STORAGE_FORMAT_BF16 ? tm2d_ref::bf16_decode(b.bf16[i][j]) : double(b.full[i][j]);
        };
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(b2.full[i], b1.full[i]) << kStreamNames[i];
            EXPECT_EQ(b2.bf16[i], b1.bf16[i]) << kStreamNames[i];
        }
        // Every scattered output, doubled; the zero run's outputs are zero.
        std::vector<std::pair<std::string, std::array<const std::vector<T>*, 3>>> outputs;
        const auto s1 = arrays_of(once.sc), s2 = arrays_of(twice.sc), s0 = arrays_of(zero.sc);
        for (int k = 0; k < 7; ++k) outputs.push_back({kFieldNames[k], {s1[k], s2[k], s0[k]}});
        outputs.push_back({"receiver_amplitudes_sc", {&once.record_sc, &twice.record_sc, &zero.record_sc}});
        for (const auto& [name, v] : outputs) {
            int bad = 0;
            for (std::size_t j = 0; j < v[0]->size(); ++j) {
                const T a = (*v[0])[j], b = (*v[1])[j], z = (*v[2])[j];
                const bool untouched = a == T(kRecordSentinel);  // inactive receivers, rows before the run
                if ((untouched ? b != a || z != a : (b != T(2) * a || z != T(0))) && bad++ < 3) {
                    ADD_FAILURE() << name << "[" << j << "]: " << a << ", doubled " << b << ", zero " << z;
                }
            }
        }
        i64 written = 0;
        for (int i = 2; i < 4; ++i) {
            for (std::size_t j = 0; j < b1.full[i].size(); ++j) {
                if (format == MURV_STORAGE_FORMAT_BF16 ? b1.bf16[i][j] == kBf16StreamSentinel
                                                       : b1.full[i][j] == T(kStreamSentinel)) {
                    continue;
                }
                ++written;
                EXPECT_EQ(value(b2, i, j), 2 * value(b1, i, j)) << kStreamNames[i] << "[" << j << "]";
                EXPECT_EQ(value(b0, i, j), 0.0) << kStreamNames[i] << "[" << j << "]";
            }
        }
        EXPECT_GT(written, 0);
    }
}

// --------------------------------------------------------------------------
// Snapshot streams.
// --------------------------------------------------------------------------

// The storage kernel with both stream flags clear is the kernel without
// storage, bit for bit, and writes none of the four buffers it is given.
TYPED_TEST(Tm2dBornForward, StorageKernelWithoutStreamFlagsIsTheKernelWithoutStorage) {
    using T = typename TypeParam::Real;
    const i64 step_start = 0, nt = 6;
    for (const i64 format : {i64{0}, i64{1}}) {
        Shape shape = born_shape(2, nt);
        shape.cb_batched = true;
        const BornProblem<T> p = random_born_problem<T>(shape, 1001);
        const BornState<T> start = random_born_state(p, 1002);
        const StreamBuffers<T> blank(p.grid(), nt + 1);
        StreamBuffers<T> buffers = blank;
        const StorageCall call = storage_call(buffers, 1, format, false, false);
        BornState<T> with = start, without = start;
        run_born<TypeParam>(p, with, step_start, nt, &call);
        run_born<TypeParam>(p, without, step_start, nt, nullptr);
        expect_same_born_state(with, without, "storage kernel without streams");
        expect_same_streams(buffers, blank, "buffers");
    }
}

// Elements of one snapshot of one stream, for every shot and cell.
template <typename E>
E& element(std::vector<E>& buffer, const Grid& g, i64 k, i64 s, i64 r, i64 c) {
    return buffer[static_cast<std::size_t>(((k * g.n_shots + s) * g.ny + r) * g.nx + c)];
}

// step_ratio 3, step_start 4, nt 6: steps 6 and 9 are stored, at snapshot
// indices 2 and 3, and nothing else is written. The E streams hold ey and
// ey_sc at the start of the step's E update (after the previous step's
// sources), which is the state left by the kernel without storage one step
// earlier; the curl streams hold the CPML-corrected curls of that E update,
// as the plain reference forms them from that state after its H update.
// Cells outside the E region keep their contents.
TYPED_TEST(Tm2dBornForward, StreamsHoldTheFieldsAndCurlsOfTheStoredSteps) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    const i64 step_ratio = 3, step_start = 4, nt = 6, snapshots = 5;
    Shape shape = born_shape(2, step_start + nt);
    shape.ca_batched = shape.cq_batched = true;
    const BornProblem<T> p = random_born_problem<T>(shape, 1101);
    const BornState<T> start = random_born_state(p, 1102);
    const Grid& g = p.grid();
    const StreamBuffers<T> blank(g, snapshots);
    StreamBuffers<T> buffers = blank;
    const StorageCall call = storage_call(buffers, step_ratio, MURV_STORAGE_FORMAT_FULL, true, true);
    BornState<T> st = start;
    run_born<TypeParam>(p, st, step_start, nt, &call);

    for (i64 k = 0; k < snapshots; ++k) {
        const bool stored = k == 2 || k == 3;
        BornState<T> before = start;  // the state at the start of step k * step_ratio
        std::array<std::vector<T>, 4> want;
        if (stored) {
            run_born<TypeParam>(p, before, step_start, k * step_ratio - step_start, nullptr);
            tm2d_ref::Fields<T> bg = before.bg, sc = before.sc;
            tm2d_ref::update_h<A, T>(p.base.model, bg);
            tm2d_ref::update_h<A, T>(p.base.model, sc);
            want[0] = before.bg.ey;
            want[2] = before.sc.ey;
            want[1].assign(want[0].size(), T(0));
            want[3].assign(want[0].size(), T(0));
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 r = 0; r < g.ny; ++r) {
                    for (i64 c = 0; c < g.nx; ++c) {
                        if (!tm2d_ref::in_e_region<A>(g, r, c)) continue;
                        const auto i = static_cast<std::size_t>(g.index(s, r, c));
                        want[1][i] = tm2d_ref::corrected_curl<A, T>(p.base.model, bg.hx, bg.hz, bg.psi_ey_y,
                                                                    bg.psi_ey_x, s, r, c);
                        want[3][i] = tm2d_ref::corrected_curl<A, T>(p.base.model, sc.hx, sc.hz, sc.psi_ey_y,
                                                                    sc.psi_ey_x, s, r, c);
                    }
                }
            }
        }
        for (int b = 0; b < 4; ++b) {
            double scale = 0;
            for (const T v : want[b]) scale = std::max(scale, std::abs(double(v)));
            int bad = 0;
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 r = 0; r < g.ny; ++r) {
                    for (i64 c = 0; c < g.nx; ++c) {
                        const T got = element(buffers.full[b], g, k, s, r, c);
                        bool ok;
                        if (!stored || !tm2d_ref::in_e_region<A>(g, r, c)) {
                            ok = got == T(kStreamSentinel);
                        } else {
                            const T w = want[b][static_cast<std::size_t>(g.index(s, r, c))];
                            // E streams are copies; curls agree to rounding.
                            ok = b % 2 == 0 ? std::memcmp(&got, &w, sizeof(T)) == 0
                                            : std::abs(double(got) - double(w)) <=
                                                  tm2d_test::tolerance<T>() * scale;
                        }
                        if (!ok && bad++ < 3) {
                            ADD_FAILURE() << kStreamNames[b] << " snapshot " << k << " shot " << s << " cell (" << r
                                          << ", " << c << "): " << got;
                        }
                    }
                }
            }
        }
    }
    for (int b = 0; b < 4; ++b) expect_same_bits(buffers.bf16[b], blank.bf16[b], "bf16 buffers");
}

// bfloat16 streams are the full-precision streams encoded element by
// element; every format but 1 (2, -1) writes the element type exactly as
// format 0; the fields evolve identically in every format. Elements outside
// the E region of a stored snapshot, and whole unstored snapshots, keep
// their contents.
TYPED_TEST(Tm2dBornForward, Bf16StreamsAreTheEncodedFullPrecisionStreams) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    const i64 step_ratio = 2, step_start = 3, nt = 6, snapshots = 6;
    Shape shape = born_shape(2, step_start + nt);
    const BornProblem<T> p = random_born_problem<T>(shape, 1201);
    const BornState<T> start = random_born_state(p, 1202);
    const Grid& g = p.grid();
    const StreamBuffers<T> blank(g, snapshots);

    auto run = [&](i64 format, StreamBuffers<T>& buffers) {
        BornState<T> st = start;
        const StorageCall call = storage_call(buffers, step_ratio, format, true, true);
        run_born<TypeParam>(p, st, step_start, nt, &call);
        return st;
    };
    StreamBuffers<T> full = blank, bf16 = blank;
    const BornState<T> full_state = run(0, full);
    expect_same_born_state(run(1, bf16), full_state, "bfloat16 run");
    for (const i64 other : {i64{2}, i64{-1}}) {
        StreamBuffers<T> buffers = blank;
        expect_same_born_state(run(other, buffers), full_state, "format " + std::to_string(other));
        expect_same_streams(buffers, full, "format " + std::to_string(other));
    }
    EXPECT_EQ(full.bf16, blank.bf16);
    EXPECT_EQ(bf16.full, blank.full);
    for (int b = 0; b < 4; ++b) {
        std::vector<std::uint16_t> want = blank.bf16[b];
        i64 encoded = 0;
        for (i64 k = 2; k <= 4; ++k) {  // steps 4, 6, 8
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 r = 0; r < g.ny; ++r) {
                    for (i64 c = 0; c < g.nx; ++c) {
                        if (!tm2d_ref::in_e_region<A>(g, r, c)) continue;
                        element(want, g, k, s, r, c) = tm2d_ref::bf16_encode(element(full.full[b], g, k, s, r, c));
                        ++encoded;
                    }
                }
            }
        }
        ASSERT_GT(encoded, 0);
        expect_same_bits(bf16.bf16[b], want, std::string("bf16 ") + kStreamNames[b]);
    }
}

struct SelectionCase {
    const char* what;
    bool store_e, store_curl;
    std::array<bool, 4> given;    // buffers passed (else null)
    std::array<bool, 4> written;  // buffers expected to be written
    i64 format;
};

const SelectionCase kSelectionCases[] = {
    {"E flag alone", true, false, {true, true, true, true}, {true, false, true, true}, 0},
    {"curl flag alone", false, true, {true, true, true, true}, {false, true, true, true}, 0},
    {"curl flag alone, bfloat16", false, true, {true, true, true, true}, {false, true, true, true}, 1},
    {"both flags, E buffer null", true, true, {false, true, true, true}, {false, true, true, true}, 0},
    {"both flags, scattered E buffer null", true, true, {true, true, false, true}, {true, true, false, true}, 1},
    {"E flag, curl buffers null", true, false, {true, false, true, false}, {true, false, true, false}, 0},
    {"curl flag, only the scattered curl buffer", false, true, {false, false, false, true},
     {false, false, false, true}, 0},
};

// The stream flags and null buffers select the streams written: the
// background E under the E flag, the background curl under the curl flag,
// both scattered streams under either; a null buffer is skipped and the
// others are written as usual (as in a run that writes everything).
TYPED_TEST(Tm2dBornForward, StreamFlagsAndNullBuffersSelectWhatIsWritten) {
    using T = typename TypeParam::Real;
    const i64 step_ratio = 2, step_start = 1, nt = 5, snapshots = 4;
    Shape shape = born_shape(2, step_start + nt);
    const BornProblem<T> p = random_born_problem<T>(shape, 1301);
    const BornState<T> start = random_born_state(p, 1302);
    const StreamBuffers<T> blank(p.grid(), snapshots);
    BornState<T> plain = start;
    run_born<TypeParam>(p, plain, step_start, nt, nullptr);
    for (const SelectionCase& sc : kSelectionCases) {
        SCOPED_TRACE(sc.what);
        StreamBuffers<T> everything = blank;
        const StorageCall all = storage_call(everything, step_ratio, sc.format, true, true);
        BornState<T> reference = start;
        run_born<TypeParam>(p, reference, step_start, nt, &all);

        StreamBuffers<T> buffers = blank;
        StorageCall call = storage_call(buffers, step_ratio, sc.format, sc.store_e, sc.store_curl);
        for (int b = 0; b < 4; ++b) {
            if (!sc.given[b]) call.buffers[b] = nullptr;
        }
        BornState<T> st = start;
        run_born<TypeParam>(p, st, step_start, nt, &call);
        expect_same_born_state(st, plain, "fields");
        const bool bf16 = sc.format == MURV_STORAGE_FORMAT_BF16;
        for (int b = 0; b < 4; ++b) {
            if (sc.written[b]) {
                EXPECT_TRUE(bf16 ? buffers.bf16[b] != blank.bf16[b] : buffers.full[b] != blank.full[b])
                    << kStreamNames[b];
                expect_same_bits(buffers.full[b], everything.full[b], kStreamNames[b]);
                expect_same_bits(buffers.bf16[b], everything.bf16[b], kStreamNames[b]);
            } else {
                expect_same_bits(buffers.full[b], blank.full[b], kStreamNames[b]);
                expect_same_bits(buffers.bf16[b], blank.bf16[b], kStreamNames[b]);
            }
        }
    }
}

// A run cut into calls whose step_start advances by the previous call's nt
// equals one call, streams included; nt = 0 writes nothing.
TYPED_TEST(Tm2dBornForward, RunSplitIntoCallsEqualsOneCall) {
    using T = typename TypeParam::Real;
    const i64 step_ratio = 2, nt = 7, snapshots = 5;
    for (const i64 format : {i64{0}, i64{1}}) {
        Shape shape = born_shape(2, nt + 2);
        shape.ca_batched = shape.cb_batched = true;
        const BornProblem<T> p = random_born_problem<T>(shape, 1401);
        const BornState<T> start = random_born_state(p, 1402);
        const StreamBuffers<T> blank(p.grid(), snapshots);

        StreamBuffers<T> whole_buffers = blank, cut_buffers = blank;
        const StorageCall whole_call = storage_call(whole_buffers, step_ratio, format, true, true);
        const StorageCall cut_call = storage_call(cut_buffers, step_ratio, format, true, true);
        BornState<T> whole = start, cut = start;
        run_born<TypeParam>(p, whole, 1, nt, &whole_call);
        run_born<TypeParam>(p, cut, 1, 3, &cut_call);
        run_born<TypeParam>(p, cut, 4, 0, &cut_call);
        run_born<TypeParam>(p, cut, 4, 4, &cut_call);
        expect_same_born_state(cut, whole, "cut run");
        expect_same_streams(cut_buffers, whole_buffers, "cut run");

        BornState<T> plain_whole = start, plain_cut = start;
        run_born<TypeParam>(p, plain_whole, 1, nt, nullptr);
        run_born<TypeParam>(p, plain_cut, 1, 5, nullptr);
        run_born<TypeParam>(p, plain_cut, 6, 2, nullptr);
        expect_same_born_state(plain_cut, plain_whole, "cut run without storage");

        // Nothing at all without steps.
        StreamBuffers<T> untouched = blank;
        const StorageCall none_call = storage_call(untouched, 1, format, true, true);
        BornState<T> idle = start;
        run_born<TypeParam>(p, idle, 2, 0, &none_call);
        run_born<TypeParam>(p, idle, 2, 0, nullptr);
        run_born<TypeParam>(p, idle, 2, -3, &none_call);
        expect_same_born_state(idle, start, "nt <= 0");
        expect_same_streams(untouched, blank, "nt <= 0");
    }
}

// A source or receiver at or beyond the cell count (or far beyond, or
// negative) is inactive: the run equals the one where those locations are
// -1, bit for bit, and the recording elements of those receivers keep their
// contents in both recordings. Under the address sanitizer this also shows
// that nothing outside the arrays is read or written.
TYPED_TEST(Tm2dBornForward, LocationsOutsideTheShotAreInactive) {
    using T = typename TypeParam::Real;
    const i64 step_start = 2, nt = 5;
    Shape shape = born_shape(3, step_start + nt);
    const BornProblem<T> p = random_born_problem<T>(shape, 1501);
    const BornState<T> start = random_born_state(p, 1502);
    const Grid& g = p.grid();
    BornProblem<T> clean = p;
    i64 outside = 0;
    for (std::vector<i64>* loc : {&clean.base.sources.locations, &clean.base.receivers.locations}) {
        for (i64& l : *loc) {
            if (l >= g.cells()) l = -1, ++outside;
        }
    }
    ASSERT_GT(outside, 6);
    for (const bool storage : {false, true}) {
        StreamBuffers<T> b1(g, step_start + nt), b2(g, step_start + nt);
        const StorageCall c1 = storage_call(b1, 1, 0, true, true), c2 = storage_call(b2, 1, 0, true, true);
        BornState<T> got = start, want = start;
        run_born<TypeParam>(p, got, step_start, nt, storage ? &c1 : nullptr);
        run_born<TypeParam>(clean, want, step_start, nt, storage ? &c2 : nullptr);
        expect_same_born_state(got, want, "locations outside the shot");
        expect_same_streams(b1, b2, "locations outside the shot");
        const i64 per = p.base.receivers.per_shot;
        for (i64 t = 0; t < step_start + nt; ++t) {
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 j = 0; j < per; ++j) {
                    const std::size_t i = static_cast<std::size_t>((t * g.n_shots + s) * per + j);
                    const i64 loc = p.base.receivers.locations[static_cast<std::size_t>(s * per + j)];
                    const bool active = t >= step_start && loc >= 0 && loc < g.cells();
                    EXPECT_EQ(got.record[i] == T(kRecordSentinel), !active) << t << " " << s << " " << j;
                    EXPECT_EQ(got.record_sc[i] == T(kRecordSentinel), !active) << t << " " << s << " " << j;
                }
            }
        }
    }
}

// --------------------------------------------------------------------------
// The entry point.
// --------------------------------------------------------------------------

enum class Kernel { none, plain, storage };

constexpr std::uint32_t kE = MURV_FLAG_TM2D_STORE_E_SNAPSHOTS;
constexpr std::uint32_t kCurl = MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS;
constexpr std::uint32_t kGradCa = MURV_FLAG_DELTA_CA_REQUIRES_GRAD;
constexpr std::uint32_t kGradCb = MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
constexpr std::uint32_t kBackgroundVjp = MURV_FLAG_BACKGROUND_VJP;
constexpr int kNoStorage = -1;

struct JvpCase {
    const char* what;
    std::uint32_t operation;
    std::uint32_t flags;
    int buffer_count;  // kNoStorage: no storage record
    std::int32_t format;
    bool workspace;
    murv_native_status status;
    Kernel kernel;
    std::array<bool, 4> written;
};

constexpr std::array<bool, 4> kNone{false, false, false, false};
constexpr std::array<bool, 4> kAll{true, true, true, true};

const JvpCase kJvpCases[] = {
    // Which kernel runs.
    {"op 2, no storage", 2, kE | kCurl, kNoStorage, 0, true, MURV_NATIVE_OK, Kernel::plain, kNone},
    {"op 2, storage without buffers, both stream bits, batched", 2, kE | kCurl | 0x7, 0, 0, true, MURV_NATIVE_OK,
     Kernel::plain, kNone},
    {"op 2, four buffers, no stream bits", 2, 0, 4, 0, true, MURV_NATIVE_OK, Kernel::storage, kNone},
    {"op 2, four buffers, E bit, ca per shot", 2, kE | 0x1, 4, 0, true, MURV_NATIVE_OK, Kernel::storage,
     {true, false, true, true}},
    {"op 2, four buffers, curl bit, bfloat16, cb per shot", 2, kCurl | 0x2, 4, 1, true, MURV_NATIVE_OK,
     Kernel::storage, {false, true, true, true}},
    {"op 2, format -1 is full precision, cq per shot", 2, kE | kCurl | 0x4, 4, -1, true, MURV_NATIVE_OK,
     Kernel::storage, kAll},
    {"op 2, bits the Born forward ignores", 2, kE | kCurl | 0x8 | 0x30 | 0xC0 | 0x2000 | 0x18000, 4, 0, true,
     MURV_NATIVE_OK, Kernel::storage, kAll},
    // Buffers at or above buffer_count are never used.
    {"op 2, one buffer counted", 2, kE | kCurl, 1, 0, true, MURV_NATIVE_OK, Kernel::storage,
     {true, false, false, false}},
    {"op 2, three buffers counted, bfloat16", 2, kE | kCurl, 3, 1, true, MURV_NATIVE_OK, Kernel::storage,
     {true, true, true, false}},
    // Statuses.
    {"op 2, no workspace", 2, 0, kNoStorage, 0, false, MURV_NATIVE_INVALID_ARGUMENT, Kernel::none, kNone},
    {"op 2, background VJP", 2, kBackgroundVjp | kE, 0, 0, true, MURV_NATIVE_UNSUPPORTED_OPERATION, Kernel::none,
     kNone},
    {"op 2, background VJP, no workspace", 2, kBackgroundVjp, 4, 0, false, MURV_NATIVE_INVALID_ARGUMENT,
     Kernel::none, kNone},
    // Gradient bits need their streams.
    {"op 2, delta_ca gradient without the E bit", 2, kGradCa | kCurl, 4, 0, true, MURV_NATIVE_INVALID_ARGUMENT,
     Kernel::none, kNone},
    {"op 2, delta_ca gradient, E bit, no storage", 2, kGradCa | kE, kNoStorage, 0, true,
     MURV_NATIVE_INVALID_ARGUMENT, Kernel::none, kNone},
    {"op 2, delta_ca gradient, E bit, no buffers", 2, kGradCa | kE, 0, 0, true, MURV_NATIVE_INVALID_ARGUMENT,
     Kernel::none, kNone},
    {"op 2, delta_ca gradient, E bit, one buffer", 2, kGradCa | kE, 1, 0, true, MURV_NATIVE_OK, Kernel::storage,
     {true, false, false, false}},
    {"op 2, delta_cb gradient without the curl bit", 2, kGradCb | kE, 4, 0, true, MURV_NATIVE_INVALID_ARGUMENT,
     Kernel::none, kNone},
    {"op 2, delta_cb gradient, curl bit, one buffer", 2, kGradCb | kCurl, 1, 0, true,
     MURV_NATIVE_INVALID_ARGUMENT, Kernel::none, kNone},
    {"op 2, delta_cb gradient, curl bit, two buffers", 2, kGradCb | kCurl, 2, 1, true, MURV_NATIVE_OK,
     Kernel::storage, {false, true, false, false}},
    {"op 2, both gradients, both bits, two buffers", 2, kGradCa | kGradCb | kE | kCurl, 2, 0, true,
     MURV_NATIVE_OK, Kernel::storage, {true, true, false, false}},
    // Operation 3 reads all four streams back.
    {"op 3, no storage", 3, kE | kCurl, kNoStorage, 0, true, MURV_NATIVE_INVALID_ARGUMENT, Kernel::none, kNone},
    {"op 3, storage without buffers", 3, kE | kCurl, 0, 0, true, MURV_NATIVE_INVALID_ARGUMENT, Kernel::none, kNone},
    {"op 3, three buffers", 3, kE | kCurl, 3, 0, true, MURV_NATIVE_INVALID_ARGUMENT, Kernel::none, kNone},
    {"op 3, four buffers", 3, kE | kCurl, 4, 0, true, MURV_NATIVE_OK, Kernel::storage, kAll},
    {"op 3, four buffers, bfloat16, gradient bits", 3, kE | kCurl | kGradCa | kGradCb | 0x3, 4, 1, true,
     MURV_NATIVE_OK, Kernel::storage, kAll},
    {"op 3, no workspace", 3, kE | kCurl, 4, 0, false, MURV_NATIVE_INVALID_ARGUMENT, Kernel::none, kNone},
    {"op 3, background VJP", 3, kBackgroundVjp | kE | kCurl, 4, 0, true, MURV_NATIVE_UNSUPPORTED_OPERATION,
     Kernel::none, kNone},
};

// A pointer that must never be dereferenced.
void* const kPoison = reinterpret_cast<void*>(std::uintptr_t{0x40});

// murv_native_execute_forward with a TM2D plan of operation 2 or 3 answers
// the status of each case; when it runs, the result equals the chosen kernel
// called directly with the plan's values, bit for bit (the float variants get
// the floats nearest to the inverse spacings 0.1 and 0.3; rdy and rdx are
// not swapped), and exactly the expected buffers are written. Storage buffers
// at or above buffer_count hold a poisoned pointer; refused requests touch
// nothing.
TYPED_TEST(Tm2dBornForward, ExecuteForwardStatusesAndKernelChoice) {
    using T = typename TypeParam::Real;
    const i64 nt = 5, step_offset = 3, step_ratio = 2, snapshots = 5;
    for (const JvpCase& jc : kJvpCases) {
        SCOPED_TRACE(jc.what);
        Shape shape = born_shape(2, step_offset + nt);
        shape.ny = 14;
        shape.nx = 13;
        shape.pml_y0 = 5;
        shape.pml_x0 = 4;
        shape.pml_y1 = 9;
        shape.pml_x1 = 10;
        shape.ca_batched = jc.flags & MURV_FLAG_CA_BATCHED;
        shape.cb_batched = jc.flags & MURV_FLAG_CB_BATCHED;
        shape.cq_batched = jc.flags & MURV_FLAG_CQ_BATCHED;
        BornProblem<T> p = random_born_problem<T>(shape, 1601);
        p.base.model.rdy = static_cast<T>(0.1);
        p.base.model.rdx = static_cast<T>(0.3);
        const BornState<T> start = random_born_state(p, 1602);
        const bool bf16 = jc.format == MURV_STORAGE_FORMAT_BF16;
        const StreamBuffers<T> blank(p.grid(), snapshots);

        murv_native_plan_config c = make_config(2, jc.operation);
        c.dtype = TypeParam::dtype;
        c.accuracy = TypeParam::accuracy;
        c.flags = jc.flags;
        c.nt = nt;
        c.n_shots = shape.n_shots;
        c.ny = shape.ny;
        c.nx = shape.nx;
        c.n_sources_per_shot = p.base.sources.per_shot;
        c.n_receivers_per_shot = p.base.receivers.per_shot;
        c.step_ratio = step_ratio;
        c.step_offset = step_offset;
        c.n_poles = 3;
        c.pml_bounds[0] = shape.pml_y0;
        c.pml_bounds[1] = shape.pml_x0;
        c.pml_bounds[2] = shape.pml_y1;
        c.pml_bounds[3] = shape.pml_x1;
        c.pml_bounds[4] = -9;
        c.pml_bounds[5] = 1000;
        c.inv_spacing[0] = 0.1;
        c.inv_spacing[1] = 0.3;
        c.inv_spacing[2] = 77.0;
        c.dt = 3.0;
        c.n_cells = -4;
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);

        BornState<T> door = start;
        StreamBuffers<T> door_buffers = blank;
        murv_native_buffer_set set = born_buffer_set(p, door);
        murv_native_storage storage;
        std::memset(&storage, 0, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = jc.format;
        storage.snapshot_bytes = 12;  // read by nothing
        storage.buffer_count = jc.buffer_count < 0 ? 0 : static_cast<std::uint32_t>(jc.buffer_count);
        for (int i = 0; i < MURV_NATIVE_STORAGE_BUFFERS; ++i) {
            const bool counted = i < jc.buffer_count;
            storage.buffers[i] = counted && i < 4 ? door_buffers.data(i, bf16) : kPoison;
        }
        murv_native_workspace workspace;
        std::memset(&workspace, 0, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        workspace.buffer_count = 2;
        workspace.buffers[0] = workspace.buffers[1] = kPoison;  // never read
        const murv_native_status status = murv_native_execute_forward(
            plan.get(), &set, jc.buffer_count == kNoStorage ? nullptr : &storage, jc.workspace ? &workspace : nullptr);
        EXPECT_EQ(status, jc.status);

        BornState<T> direct = start;
        StreamBuffers<T> direct_buffers = blank;
        if (jc.kernel == Kernel::plain) {
            run_born<TypeParam>(p, direct, step_offset, nt, nullptr);
        } else if (jc.kernel == Kernel::storage) {
            StorageCall call = storage_call(direct_buffers, step_ratio, jc.format, (jc.flags & kE) != 0,
                                            (jc.flags & kCurl) != 0);
            for (int i = jc.buffer_count; i < 4; ++i) call.buffers[i] = nullptr;
            run_born<TypeParam>(p, direct, step_offset, nt, &call);
        }
        expect_same_born_state(door, direct, "execute_forward vs kernel");
        expect_same_streams(door_buffers, direct_buffers, "execute_forward vs kernel");
        if (jc.kernel != Kernel::none) {
            EXPECT_NE(door.record_sc, start.record_sc);
        }
        for (int i = 0; i < 4; ++i) {
            const bool written =
                bf16 ? door_buffers.bf16[i] != blank.bf16[i] : door_buffers.full[i] != blank.full[i];
            EXPECT_EQ(written, jc.written[i]) << kStreamNames[i];
        }
    }
}

// The entry point called directly: a missing configuration, buffer set or
// workspace gives 1 and touches nothing, before the flags are looked at.
TYPED_TEST(Tm2dBornForward, EntryPointRefusesMissingRecords) {
    using T = typename TypeParam::Real;
    const i64 nt = 3;
    Shape shape = born_shape(2, nt);
    BornProblem<T> p = random_born_problem<T>(shape, 1701);
    const BornState<T> start = random_born_state(p, 1702);
    BornState<T> st = start;
    murv_native_buffer_set set = born_buffer_set(p, st);
    murv_native_plan_config c = make_config(2, MURV_NATIVE_OP_JVP);
    c.dtype = TypeParam::dtype;
    c.accuracy = TypeParam::accuracy;
    c.nt = nt;
    c.n_shots = shape.n_shots;
    c.ny = shape.ny;
    c.nx = shape.nx;
    c.step_offset = 0;
    c.n_sources_per_shot = p.base.sources.per_shot;
    c.n_receivers_per_shot = p.base.receivers.per_shot;
    murv_native_workspace workspace;
    std::memset(&workspace, 0, sizeof workspace);
    const auto execute = Born<TypeParam>::execute;
    EXPECT_EQ(execute(nullptr, &set, nullptr, &workspace), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(execute(&c, nullptr, nullptr, &workspace), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(execute(&c, &set, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    c.flags = MURV_FLAG_BACKGROUND_VJP;
    EXPECT_EQ(execute(&c, &set, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(execute(&c, &set, nullptr, &workspace), MURV_NATIVE_UNSUPPORTED_OPERATION);
    expect_same_born_state(st, start, "refused calls");
    c.flags = 0;
    EXPECT_EQ(execute(&c, &set, nullptr, &workspace), MURV_NATIVE_OK);
    EXPECT_NE(st.bg.ey, start.bg.ey);
    EXPECT_NE(st.sc.ey, start.sc.ey);
}

}  // namespace
