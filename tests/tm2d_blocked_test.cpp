// The blocked TM2D forward and Born forward schedules against the
// step-by-step ones: the same fields, memories, dispersion states,
// recordings and snapshot streams to the bit, over a table of block shapes
// and problems, in every variant. Both schedules are called directly so that
// small problems can run under any shape; the exported kernels' own choice
// is checked on a grid large enough to be blocked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/wavefront.hpp"
#include "counts_below_one.hpp"
#include "tm2d/born_forward.hpp"
#include "tm2d/forward.hpp"
#include "tm2d_born_fixtures.hpp"
#include "tm2d_fixtures.hpp"

namespace {

using namespace tm2d_test;
using tm2d_born_test::BornProblem;
using tm2d_born_test::BornState;
using tm2d_born_test::StreamBuffers;

// One case of the table: a problem, the steps, the streams and the shape
// of the blocked run.
struct Case {
    const char* name;
    Shape shape;
    i64 t0, nt;
    i64 depth, band, stripe;
    bool epsilon = false, sigma = false, bf16 = false;
    i64 step_ratio = 1;
    std::vector<i64> chunks = {};  // the blocked run cut into calls of these steps
};

// Each y strip is pml rows deep and each x strip is pml + 1 columns wide, so the two axes differ:
// for kGrid (ny = 21, nx = 19, pml = 5) the interior is rows [5, 16) and columns [6, 13).
Shape shape_with(i64 n_shots, i64 ny, i64 nx, i64 pml) {
    Shape sh;
    sh.n_shots = n_shots, sh.ny = ny, sh.nx = nx;
    sh.pml_y0 = pml, sh.pml_x0 = pml + 1, sh.pml_y1 = ny - pml, sh.pml_x1 = nx - pml - 1;
    // Enough time rows for every case in the table, whose largest t0 + nt is 14 (step_offset).
    sh.time_rows = 24;
    return sh;
}

Shape with_dispersion(Shape sh, i64 n_poles) {
    sh.dispersion = true;
    sh.n_poles = n_poles;
    return sh;
}

Shape batched(Shape sh) {
    // All three coefficients get one set per shot instead of one set shared by all shots.
    sh.ca_batched = sh.cb_batched = sh.cq_batched = true;
    return sh;
}

// CPML strips of 5 and 6 cells on every side, wider than every band and
// stripe below but the widest.
const Shape kGrid = shape_with(2, 21, 19, 5);
// Strips of 6 rows and 7 columns here, so stripes_of_one_column runs stripes far narrower than the
// x strips.
const Shape kOneShot = shape_with(1, 18, 23, 6);

// Entries are positional in Case order: name, shape, t0, nt, depth, band, stripe, then epsilon,
// sigma, bf16, step_ratio, chunks. Entries that stop after stripe store no stream, use step_ratio
// 1 and run in one call.
const std::vector<Case> kCases = {
    {"depth_divides_nt", kGrid, 0, 8, 4, 3, 0},
    {"depth_not_dividing_nt_band_of_one_row", kGrid, 0, 7, 3, 1, 0},
    {"nt_below_depth", kGrid, 0, 3, 8, 2, 0},
    {"band_wider_than_grid", kGrid, 0, 6, 2, 64, 0},
    {"stripes_narrower_than_strips", kGrid, 0, 9, 4, 2, 3},
    {"stripes_of_one_column", kOneShot, 0, 5, 3, 1, 1},
    {"deep_pass_wide_stripes", kGrid, 0, 11, 8, 3, 9},
    {"step_offset", kGrid, 5, 9, 4, 2, 4},
    {"one_shot_batched", batched(kOneShot), 2, 7, 3, 2, 5},
    {"streams_every_step", kGrid, 1, 8, 3, 2, 4, true, true, false, 1},
    // Passes start at steps 2, 6, 10: stored step 6 is on a pass boundary,
    // 3 and 9 are not.
    {"streams_ratio_3", kGrid, 2, 10, 4, 1, 5, true, true, false, 3},
    {"bf16_epsilon_only", kGrid, 0, 7, 3, 2, 0, true, false, true, 1},
    {"bf16_sigma_ratio_3", kOneShot, 3, 9, 4, 3, 6, false, true, true, 3},
    {"dispersion", with_dispersion(kGrid, 2), 1, 9, 4, 2, 5},
    {"dispersion_one_pole_one_shot", with_dispersion(kOneShot, 1), 0, 6, 6, 1, 0},
    {"chunked_on_stored_steps", kGrid, 0, 12, 4, 2, 4, true, false, false, 3, {3, 5, 4}},
    {"chunked_single_steps", kGrid, 0, 5, 3, 2, 0, false, false, false, 1, {1, 2, 1, 1}},
};

std::string case_name(const Case& c) { return c.name; }

// The library's description of a reference problem's forward run,
// recording into `receivers`.
template <typename T>
murv::tm2d::ForwardRun<T> forward_run_of(const Problem<T>& p, T* receivers, i64 step_ratio) {
    const tm2d_ref::Model<T>& m = p.model;
    const tm2d_ref::Grid& g = m.grid;
    const tm2d_ref::Profiles<T>& pr = m.profiles;
    murv::tm2d::ForwardRun<T> run{};
    // The fourth value is the number of cells per shot. The CPML bounds go in y0, y1, x0, x1 order
    // here, unlike the y0, x0, y1, x1 order of a plan configuration.
    run.grid = {g.n_shots, g.ny, g.nx, g.ny * g.nx, g.pml_y0, g.pml_y1, g.pml_x0, g.pml_x1};
    run.profiles = {pr.ay.data(), pr.by.data(), pr.ky.data(), pr.ax.data(), pr.bx.data(), pr.kx.data(),
                    pr.ay_h.data(), pr.by_h.data(), pr.ky_h.data(), pr.ax_h.data(), pr.bx_h.data(), pr.kx_h.data()};
    // Each coefficient travels with its own batched flag, so the library indexes it per shot or
    // shares it across shots.
    run.ca = {m.ca.data(), m.ca_batched};
    run.cb = {m.cb.data(), m.cb_batched};
    run.cq = {m.cq.data(), m.cq_batched};
    run.rdy = m.rdy;
    run.rdx = m.rdx;
    run.prepared_source = data_or_null(p.sources.series);
    // The run records into the caller's state, so the recording is compared along with the fields
    // afterwards.
    run.receiver_amplitudes = receivers;
    run.transducers = {data_or_null(p.sources.locations), data_or_null(p.receivers.locations), p.sources.per_shot,
                       p.receivers.per_shot};
    // The schedule holds only the step ratio, and the snapshot streams use the same ratio.
    run.schedule = {step_ratio};
    return run;
}

template <typename T>
murv::tm2d::Fields<T> fields_of(tm2d_ref::Fields<T>& f) {
    // The views point into the reference state, so the library advances that state in place. The
    // order must match murv::tm2d::Fields.
    return {f.ey.data(), f.hx.data(), f.hz.data(), f.psi_hz_x.data(), f.psi_hx_y.data(), f.psi_ey_y.data(),
            f.psi_ey_x.data()};
}

// The library's forward run over a reference problem and state.
template <typename T>
struct Run {
    murv::tm2d::ForwardRun<T> run{};
    murv::tm2d::Fields<T> fields{};
    murv::tm2d::Dispersion<T> dispersion{};
    murv::tm2d::ForwardStreams streams{};
    bool disperse = false, store = false;

    // Building the run wires st's fields, recording, dispersion memory and previous ey into the
    // library structs; st must outlive this object.
    Run(const Problem<T>& p, tm2d_ref::State<T>& st, tm2d_ref::Streams<T>* s, i64 step_ratio)
        : run(forward_run_of(p, data_or_null(st.receiver_amplitudes), step_ratio)), fields(fields_of(st.fields)) {
        disperse = p.dispersion;
        // Filled even without dispersion, but it is passed to the library only when the problem
        // asks for it (see steps).
        dispersion = {data_or_null(p.poles.a), data_or_null(p.poles.b), data_or_null(p.poles.c),
                      data_or_null(st.disp_state), data_or_null(st.ey_prev), p.poles.n_poles};
        store = s != nullptr;
        if (store) {
            // Picks the bfloat16 or the full-precision buffer of one stream, or null when that
            // stream is off.
            const auto at = [&](bool on, auto& full, auto& half) -> void* {
                if (!on) return nullptr;
                return s->bf16 ? static_cast<void*>(half.data()) : static_cast<void*>(full.data());
            };
            streams = {at(s->store_epsilon, s->epsilon, s->epsilon_bf16), at(s->store_sigma, s->sigma, s->sigma_bf16),
                       s->bf16};
        }
    }

    // Steps t0 ... t0 + nt - 1, blocked with `shape` or step by step.
    template <int A>
    void steps(i64 t0, i64 nt, const std::optional<murv::Wavefront>& shape) {
        // The lambda is instantiated for the snapshot element type E chosen from the bf16 flag.
        // The blocked and step-by-step schedules are called with the same arguments apart from the
        // shape.
        murv::with_snapshot_element<T>(store && streams.bf16, [&]<typename E>() {
            // Null means no stream is stored and no dispersion is applied, so both schedules see
            // the same options.
            const murv::tm2d::ForwardStreams* st = store ? &streams : nullptr;
            const murv::tm2d::Dispersion<T>* d = disperse ? &dispersion : nullptr;
            if (shape) {
                murv::tm2d::run_forward_blocked<A, T, E>(run, fields, t0, nt, st, d, *shape);
            } else {
                murv::tm2d::run_forward_steps<A, T, E>(run, fields, t0, nt, st, d);
            }
        });
    }
};

template <typename T>
void expect_same_streams(const tm2d_ref::Streams<T>& a, const tm2d_ref::Streams<T>& b) {
    // Both precisions are compared whatever the case's bf16 flag, so every buffer must match, not
    // just the one in use.
    expect_same_bits(a.epsilon, b.epsilon, "epsilon snapshots");
    expect_same_bits(a.sigma, b.sigma, "sigma snapshots");
    EXPECT_TRUE(a.epsilon_bf16 == b.epsilon_bf16) << "bfloat16 epsilon snapshots differ";
    EXPECT_TRUE(a.sigma_bf16 == b.sigma_bf16) << "bfloat16 sigma snapshots differ";
}

murv::Wavefront shape_of(const Case& c, const tm2d_ref::Grid& g, int accuracy) {
    // The reach is half the accuracy, e.g. 4 cells at accuracy 8. The field order matches the
    // Wavefront built in the driver test below.
    return {g.ny, accuracy / 2, c.depth, c.band, g.nx, c.stripe};
}

template <class V>
class Tm2dBlocked : public ::testing::Test {};
TYPED_TEST_SUITE(Tm2dBlocked, AllVariants, VariantNames);

TYPED_TEST(Tm2dBlocked, ForwardEqualsStepByStepOverEveryCase) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const Case& c : kCases) {
        SCOPED_TRACE(case_name(c));
        const Problem<T> p = random_problem<T>(c.shape, 11);
        const tm2d_ref::Grid& g = p.model.grid;
        const bool store = c.epsilon || c.sigma;
        // Slot count from the last step: for streams_ratio_3, (2 + 10) / 3 + 1 = 5.
        const i64 snapshots = (c.t0 + c.nt) / c.step_ratio + 1;
        tm2d_ref::State<T> want = random_state(p, 12);
        // Both schedules start from the same random state (seed 12), so any bit that differs
        // afterwards comes from the schedule.
        tm2d_ref::State<T> got = want;
        tm2d_ref::Streams<T> want_streams = sentinel_streams<T>(g, snapshots, c.bf16, c.epsilon, c.sigma, c.step_ratio);
        // The sentinel-filled streams are copied too, so slots neither schedule writes still
        // compare equal.
        tm2d_ref::Streams<T> got_streams = want_streams;
        // The reference: an empty optional selects the step-by-step schedule.
        Run<T>(p, want, store ? &want_streams : nullptr, c.step_ratio).template steps<V::accuracy>(c.t0, c.nt, {});
        Run<T> blocked(p, got, store ? &got_streams : nullptr, c.step_ratio);
        const murv::Wavefront shape = shape_of(c, g, V::accuracy);
        if (c.chunks.empty()) {
            blocked.template steps<V::accuracy>(c.t0, c.nt, shape);
        } else {
            // For chunked_on_stored_steps the calls cover steps 0-2, 3-7 and 8-11, so the second
            // call starts on stored step 3.
            i64 t = c.t0;
            for (i64 n : c.chunks) {
                blocked.template steps<V::accuracy>(t, n, shape);
                t += n;
            }
            // Guards the table: the chunks must add up to nt, or the two runs would cover
            // different steps.
            ASSERT_EQ(t, c.t0 + c.nt);
        }
        expect_same_state(got, want, "blocked");
        expect_same_streams(got_streams, want_streams);
        // The run changed something worth comparing.
        EXPECT_NE(random_state(p, 12).fields.ey, want.fields.ey);
    }
}

// The library's Born run over a reference Born problem and state.
template <typename T>
struct BornRun {
    murv::tm2d::BornRun<T> run{};
    murv::tm2d::Fields<T> bg{}, sc{};
    murv::tm2d::BornStreams streams{};
    bool store = false;

    // Grid, profiles, cq and transducers come from the forward description. Its recording pointer
    // is null because the Born run records into its own two arrays.
    BornRun(const BornProblem<T>& bp, BornState<T>& st, StreamBuffers<T>* s, const Case& c) {
        const Problem<T>& p = bp.base;
        const murv::tm2d::ForwardRun<T> base = forward_run_of<T>(p, nullptr, c.step_ratio);
        run.grid = base.grid;
        run.profiles = base.profiles;
        const tm2d_ref::Model<T>& m = p.model;
        // The perturbations take the batched flags of ca and cb, since they have the same size as
        // the coefficients they perturb.
        run.k = {{m.ca.data(), m.ca_batched}, {m.cb.data(), m.cb_batched}, {bp.delta_ca.data(), m.ca_batched},
                 {bp.delta_cb.data(), m.cb_batched}};
        run.cq = base.cq;
        run.rdy = m.rdy;
        run.rdx = m.rdx;
        run.prepared_source = data_or_null(p.sources.series);
        run.delta_prepared_source = data_or_null(bp.delta_source);
        run.receiver_amplitudes_sc = st.record_sc.data();
        run.receiver_amplitudes = st.record.data();
        run.transducers = base.transducers;
        bg = fields_of(st.bg);
        sc = fields_of(st.sc);
        store = s != nullptr;
        if (store) {
            // Four stream buffers in the chosen precision, then which streams are on, the
            // precision and the schedule with the step ratio.
            streams = {s->data(0, c.bf16), s->data(1, c.bf16), s->data(2, c.bf16), s->data(3, c.bf16),
                       c.epsilon, c.sigma, c.bf16, {c.step_ratio}};
        }
    }

    template <int A>
    void steps(i64 t0, i64 nt, const std::optional<murv::Wavefront>& shape) {
        // Same dispatch as Run::steps, without dispersion.
        murv::with_snapshot_element<T>(store && streams.bf16, [&]<typename E>() {
            const murv::tm2d::BornStreams* st = store ? &streams : nullptr;
            if (shape) {
                murv::tm2d::run_born_forward_blocked<A, T, E>(run, bg, sc, t0, nt, st, *shape);
            } else {
                murv::tm2d::run_born_forward_steps<A, T, E>(run, bg, sc, t0, nt, st);
            }
        });
    }
};

template <typename T>
void expect_same_born_state(const BornState<T>& got, const BornState<T>& want) {
    const auto a = tm2d_born_test::arrays_of(got.bg), b = tm2d_born_test::arrays_of(want.bg);
    const auto a_sc = tm2d_born_test::arrays_of(got.sc), b_sc = tm2d_born_test::arrays_of(want.sc);
    // Seven arrays per field set, in the order named by kFieldNames: the background and the
    // scattered set are checked side by side.
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(tm2d_born_test::kFieldNames[i]);
        expect_same_bits(*a[i], *b[i], "background");
        expect_same_bits(*a_sc[i], *b_sc[i], "scattered");
    }
    expect_same_bits(got.record, want.record, "background recording");
    expect_same_bits(got.record_sc, want.record_sc, "scattered recording");
}

TYPED_TEST(Tm2dBlocked, BornForwardEqualsStepByStepOverEveryCase) {
    using V = TypeParam;
    using T = typename V::Real;
    for (const Case& c : kCases) {
        if (c.shape.dispersion) continue;  // the Born forward has none
        SCOPED_TRACE(case_name(c));
        // The seeds differ from those of the forward test, so the two tests draw different
        // problems.
        const BornProblem<T> p = tm2d_born_test::random_born_problem<T>(c.shape, 21);
        const tm2d_ref::Grid& g = p.grid();
        const bool store = c.epsilon || c.sigma;
        const i64 snapshots = (c.t0 + c.nt) / c.step_ratio + 1;
        BornState<T> want = tm2d_born_test::random_born_state(p, 22);
        BornState<T> got = want;
        StreamBuffers<T> want_streams(g, snapshots);
        // Starts as a copy of the reference buffers, so slots that neither run writes compare
        // equal.
        StreamBuffers<T> got_streams = want_streams;
        BornRun<T>(p, want, store ? &want_streams : nullptr, c).template steps<V::accuracy>(c.t0, c.nt, {});
        BornRun<T> blocked(p, got, store ? &got_streams : nullptr, c);
        const murv::Wavefront shape = shape_of(c, g, V::accuracy);
        i64 t = c.t0;
        // A case without chunks runs as a single call of nt steps.
        for (i64 n : c.chunks.empty() ? std::vector<i64>{c.nt} : c.chunks) {
            blocked.template steps<V::accuracy>(t, n, shape);
            t += n;
        }
        expect_same_born_state(got, want);
        EXPECT_TRUE(got_streams == want_streams) << "snapshot streams differ";
        if (store) {
            // Compares against freshly built buffers, which catches a stored case whose run wrote
            // nothing.
            EXPECT_FALSE(want_streams == StreamBuffers<T>(g, snapshots)) << "no stream was written";
        }
    }
}

// A one-shot grid whose six field and coefficient arrays take 24 MiB, past
// the cache budget, so that a kernel streaming `arrays` arrays of T per cell
// over 5 steps runs blocked.
template <typename T, int Accuracy>
Shape large_shape(i64 arrays) {
    // Six arrays of side² cells fill 24 MiB. For float: 25165824 / 24 = 1048576, so side = 1024
    // and nx = 1008. For double the side is 724.
    const auto side = static_cast<i64>(std::sqrt((24 << 20) / (6.0 * sizeof(T))));
    Shape sh = shape_with(1, side, side - 16, 12);
    // Matches t0 + nt = 6 of the runs below, which take steps 1 ... 5.
    sh.time_rows = 6;
    // Bytes one grid row streams, e.g. 6 × 1008 × 4 = 24192 for the float forward kernel.
    const i64 row_bytes = arrays * sh.nx * i64{sizeof(T)};
    // Asks the library's own chooser with the same reach, row size, whole-grid size and step
    // count, so the exported kernel is known to take the blocked path.
    EXPECT_TRUE(murv::choose_wavefront(sh.ny, sh.nx, Accuracy / 2, row_bytes, row_bytes * sh.ny, 5).blocked())
        << "the grid is too small to be blocked";
    return sh;
}

// On such a grid the exported kernel runs blocked: its results equal the
// step-by-step schedule's.
TYPED_TEST(Tm2dBlocked, ExportedForwardOnALargeGridEqualsStepByStep) {
    using V = TypeParam;
    using T = typename V::Real;
    // Six arrays per cell for the forward kernel, the count used in large_shape's choice.
    const Problem<T> p = random_problem<T>(large_shape<T, V::accuracy>(6), 31);
    tm2d_ref::State<T> want = random_state(p, 32);
    tm2d_ref::State<T> got = want;
    // The reference runs step by step through the internal schedule, while the exported kernel
    // picks its own schedule.
    Run<T>(p, want, nullptr, 1).template steps<V::accuracy>(1, 5, {});
    run_kernel<V>(p, got, 1, 5, nullptr, 1);
    expect_same_state(got, want, "exported kernel");
}

// The same for the exported Born forward kernel (11 arrays per cell).
TYPED_TEST(Tm2dBlocked, ExportedBornForwardOnALargeGridEqualsStepByStep) {
    using V = TypeParam;
    using T = typename V::Real;
    const Shape sh = large_shape<T, V::accuracy>(11);
    const BornProblem<T> p = tm2d_born_test::random_born_problem<T>(sh, 41);
    // Only step_ratio and the stream flags of this Case are read. Depth, band and stripe are
    // unused because the reference run gets no shape.
    const Case c{"exported", sh, 1, 5, 1, 1, 0};
    BornState<T> want = tm2d_born_test::random_born_state(p, 42);
    BornState<T> got = want;
    BornRun<T>(p, want, nullptr, c).template steps<V::accuracy>(1, 5, {});
    tm2d_born_test::run_born<V>(p, got, 1, 5, nullptr);
    expect_same_born_state(got, want);
}

// Counts below 1 on a grid large enough to be blocked: the exported kernels
// equal the step-by-step schedule and write no recording.
template <class V>
class Tm2dBlockedCounts : public ::testing::Test {};
using CountVariants = ::testing::Types<Variant<2, float>, Variant<8, double>>;
TYPED_TEST_SUITE(Tm2dBlockedCounts, CountVariants, VariantNames);

TYPED_TEST(Tm2dBlockedCounts, ExportedKernelsWithCountsBelowOneEqualStepByStep) {
    using V = TypeParam;
    using T = typename V::Real;
    Shape forward_shape = large_shape<T, V::accuracy>(6);
    // Set off on both shapes before the problems are drawn; the counts are then set per case by
    // set_counts.
    forward_shape.transducers = false;
    Shape born_shape = large_shape<T, V::accuracy>(11);
    born_shape.transducers = false;
    const Problem<T> forward_base = random_problem<T>(forward_shape, 51);
    const BornProblem<T> born_base = tm2d_born_test::random_born_problem<T>(born_shape, 52);
    const tm2d_ref::State<T> forward_start = random_state(forward_base, 53);
    const BornState<T> born_start = tm2d_born_test::random_born_state(born_base, 54);
    for (const counts_below_one::Case& c : counts_below_one::kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<T> untouched = counts_below_one::recording<T>(c);
        Problem<T> p = forward_base;
        counts_below_one::set_counts(p, c);
        tm2d_ref::State<T> want = forward_start;
        // The recording starts at a known value, so any write by either schedule shows in the
        // checks below.
        want.receiver_amplitudes = untouched;
        tm2d_ref::State<T> got = want;
        Run<T>(p, want, nullptr, 1).template steps<V::accuracy>(1, 5, {});
        run_kernel<V>(p, got, 1, 5, nullptr, 1);
        expect_same_state(got, want, "forward");
        EXPECT_TRUE(got.receiver_amplitudes == untouched) << "a recording was written";

        BornProblem<T> bp = born_base;
        counts_below_one::set_counts(bp.base, c);
        // Cases with arrays also get a four-element tangent source of 0.25 each.
        if (c.arrays) bp.delta_source.assign(4, T(0.25));
        BornState<T> born_want = born_start;
        // Both Born recordings start at the same known value, so a write to either one is
        // detected.
        born_want.record = born_want.record_sc = untouched;
        BornState<T> born_got = born_want;
        // Stores no stream, so only its step ratio of 1 is read.
        const Case whole{"whole", born_shape, 1, 5, 1, 1, 0};
        BornRun<T>(bp, born_want, nullptr, whole).template steps<V::accuracy>(1, 5, {});
        tm2d_born_test::run_born<V>(bp, born_got, 1, 5, nullptr);
        expect_same_born_state(born_got, born_want);
        EXPECT_TRUE(born_got.record == untouched && born_got.record_sc == untouched)
            << "a Born recording was written";
    }
}

// The driver itself: every H and E unit of every row and column runs once
// per step, and only after the units it depends on.
TEST(Wavefront, EachCellRunsOnceAfterWhatItReads) {
    // A local type that hides the test Shape: grid rows and columns, the stencil reach, and the
    // blocking parameters with the step count.
    struct Shape {
        i64 rows, columns;
        int reach;
        i64 depth, band, stripe, nt;
    };
    // The cases cover a stripe of 0, a band wider than the 5-row grid, and a depth above nt (8
    // against 3).
    for (const Shape s : {Shape{9, 7, 1, 3, 1, 0, 5}, Shape{13, 11, 4, 4, 2, 3, 9}, Shape{5, 17, 3, 8, 9, 1, 3},
                          Shape{20, 30, 2, 5, 3, 7, 10}}) {
        // done[phase][r][c]: the last step whose unit ran there (H phase 0,
        // E phase 1), -1 before any.
        std::vector<i64> done(static_cast<std::size_t>(2 * s.rows * s.columns), -1);
        const auto at = [&](int phase, i64 r, i64 c) -> i64& {
            // Row-major layout with the phase outermost: (phase * rows + r) * columns + c.
            return done[static_cast<std::size_t>((phase * s.rows + r) * s.columns + c)];
        };
        bool ok = true;
        const auto check = [&](int phase, i64 t, i64 r0, i64 r1, i64 c0, i64 c1) {
            for (i64 r = r0; r < r1; ++r) {
                for (i64 c = c0; c < c1; ++c) {
                    // H at step t reads E of step t - 1 within the reach and
                    // E of step t - 1 must not yet have moved on; E at step t
                    // reads H of step t likewise.
                    const int other = 1 - phase;
                    // An H unit needs the E units of the previous step; an E unit needs the H
                    // units of its own step.
                    const i64 need = phase == 0 ? t - 1 : t;
                    // The window is staggered by half a cell. With reach 2, H reads E at offsets
                    // -1 ... 2 and E reads H at -2 ... 1.
                    const i64 lo = phase == 0 ? -s.reach + 1 : -s.reach;
                    const i64 hi = phase == 0 ? s.reach : s.reach - 1;
                    for (i64 d = lo; d <= hi; ++d) {
                        // Only along the unit's row and column, a cross-shaped stencil with no
                        // diagonal neighbours.
                        for (const auto& [rr, cc] : {std::pair{r + d, c}, std::pair{r, c + d}}) {
                            if (rr < 0 || rr >= s.rows || cc < 0 || cc >= s.columns) continue;
                            // Equality, not at least: a neighbour still behind has not run yet,
                            // and one already ahead has overwritten the value this unit needs.
                            if (at(other, rr, cc) != need) ok = false;
                        }
                    }
                    // The unit itself must be exactly one step behind, which catches a unit run
                    // twice in a step or a step skipped.
                    if (at(phase, r, c) != t - 1) ok = false;
                    at(phase, r, c) = t;
                }
            }
        };
        const murv::Wavefront w{s.rows, s.reach, s.depth, s.band, s.columns, s.stripe};
        // Steps 0 ... nt - 1; E of step -1 counts as done.
        murv::run_wavefront(
            w, 0, s.nt, [&](i64 t, i64 r0, i64 r1, i64 c0, i64 c1) { check(0, t, r0, r1, c0, c1); },
            [&](i64 t, i64 r0, i64 r1, i64 c0, i64 c1) { check(1, t, r0, r1, c0, c1); });
        EXPECT_TRUE(ok) << "a unit ran before what it reads, or twice";
        // After the run, every unit of both phases has finished step nt - 1.
        for (i64 v : done) EXPECT_EQ(v, s.nt - 1);
    }
}

}  // namespace
