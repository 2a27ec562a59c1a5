// TM2D forward kernels and their entry points, in every variant, against the
// plain reference of tm2d_reference.hpp and against themselves.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "front_door_fixtures.hpp"
#include "tm2d_fixtures.hpp"
#include "tm2d_reference.hpp"

namespace {

using namespace tm2d_test;
using tm2d_ref::Grid;
using tm2d_ref::State;
using tm2d_ref::Streams;

template <class V>
class Tm2dForward : public ::testing::Test {};
// Every test of this suite runs once for each of the eight accuracy and type variants, with names
// such as a4_float.
TYPED_TEST_SUITE(Tm2dForward, AllVariants, VariantNames);

// Snapshots a stream buffer holds for steps up to last_step, plus one spare
// that must stay untouched.
i64 snapshots_for(i64 last_step, i64 step_ratio) { return last_step / step_ratio + 2; }

// Decoded bf16 elements agree to within their own rounding.
void expect_close_bf16(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want,
                       const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int reported = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double g = tm2d_ref::bf16_decode(got[i]), w = tm2d_ref::bf16_decode(want[i]);
        // Equal bits pass, including two identical NaNs. Otherwise the decoded values may differ
        // by at most 1/128 of the larger magnitude, which is the relative spacing of bf16 values
        // just above a power of two. A differing NaN fails because any comparison with NaN is
        // false.
        const bool ok = got[i] == want[i] || std::abs(g - w) <= std::max(std::abs(g), std::abs(w)) / 128;
        // Only the first five mismatches are reported; later ones add nothing to a test that has
        // already failed.
        if (!ok && reported++ < 5) ADD_FAILURE() << what << "[" << i << "]: got " << g << ", want " << w;
    }
}

// Streams agree to within rounding in the format that was written; the
// buffers of the other format are untouched on both sides.
template <typename T>
void expect_close_streams(const Streams<T>& got, const Streams<T>& want, const std::string& what) {
    // The expected streams decide which format was written. bf16 elements get the bf16 rounding
    // bound and full-precision elements tolerance<T>(), while the buffers of the other format must
    // still hold their sentinels bit for bit.
    if (want.bf16) {
        expect_close_bf16(got.epsilon_bf16, want.epsilon_bf16, what + " epsilon stream");
        expect_close_bf16(got.sigma_bf16, want.sigma_bf16, what + " sigma stream");
        expect_same_bits(got.epsilon, want.epsilon, what + " unused full-precision epsilon buffer");
        expect_same_bits(got.sigma, want.sigma, what + " unused full-precision sigma buffer");
    } else {
        expect_close(got.epsilon, want.epsilon, tolerance<T>(), what + " epsilon stream");
        expect_close(got.sigma, want.sigma, tolerance<T>(), what + " sigma stream");
        expect_same_bits(got.epsilon_bf16, want.epsilon_bf16, what + " unused bf16 epsilon buffer");
        expect_same_bits(got.sigma_bf16, want.sigma_bf16, what + " unused bf16 sigma buffer");
    }
}

// The comparison itself: its scale is that of the computed values, not of
// the sentinels beside them, and sentinels match bit for bit both ways.
TEST(Tm2dComparison, ScaleLeavesSentinelsOutAndSentinelsMatchExactly) {
    const float receiver = static_cast<float>(kReceiverSentinel);
    const float snapshot = static_cast<float>(kSnapshotSentinel);
    const std::vector<float> want = {0.5f, receiver, -0.25f, snapshot};
    const double rel = tolerance<float>();

    // Within rounding of the computed values, sentinels kept: passes.
    expect_close({0.5f + 4e-6f, receiver, -0.25f, snapshot}, want, rel, "rounding");
    // 1e-3 off a value of 0.5: far beyond 2e-5 of 0.5, though within 2e-5 of
    // the receiver sentinel.
    EXPECT_NONFATAL_FAILURE(expect_close({0.501f, receiver, -0.25f, snapshot}, want, rel, "off"), "off[0]");
    // An expected sentinel overwritten by a value within any tolerance of it.
    EXPECT_NONFATAL_FAILURE(expect_close({0.5f, receiver + 0.0009765625f, -0.25f, snapshot}, want, rel, "kept"),
                            "kept[1]");
    // Scaling the snapshot sentinel by the float just above 1 moves it by one or two units in the
    // last place, far inside the relative tolerance, yet the element must still fail.
    EXPECT_NONFATAL_FAILURE(expect_close({0.5f, receiver, -0.25f, snapshot * (1 + 1e-7f)}, want, rel, "kept"),
                            "kept[3]");
    // A computed element that came out as a sentinel.
    const std::vector<float> computed = {0.5f, snapshot + 1e-4f, -0.25f};
    // With a relative tolerance as wide as 1.0, the expected failure at index 1 rests on the
    // sentinel rule, not on the size of the difference.
    EXPECT_NONFATAL_FAILURE(expect_close({0.5f, snapshot, -0.25f}, computed, 1.0, "written"), "written[1]");
}

// --------------------------------------------------------------------------
// Agreement with the reference.
// --------------------------------------------------------------------------

struct Scenario {
    // One agreement case: the shape, the absolute first step and the step count, plus, when
    // storage is set, the storage format, the streams to store and the snapshot step ratio. Cases
    // without storage keep the defaults.
    const char* name;
    Shape shape;
    i64 step_start, nt;
    bool storage = false;
    std::int64_t storage_format = 0;
    bool store_epsilon = false, store_sigma = false;
    i64 step_ratio = 1;
};

// ny = 17, nx = 19: the bounds below leave strips of different widths on all
// four sides for every accuracy order.
Shape base_shape() {
    // Interior rows [6, 12) and columns [7, 15) leave strips of 6 rows above, 5 below, 7 columns
    // to the left and 4 to the right.
    Shape s;
    s.n_shots = 3;
    s.ny = 17;
    s.nx = 19;
    s.pml_y0 = 6;
    s.pml_y1 = 12;
    s.pml_x0 = 7;
    s.pml_x1 = 15;
    return s;
}

// Starts from base_shape and lets the lambda alter the copy, so each scenario states only how it
// differs.
template <typename F>
Shape shape_with(F&& change) {
    Shape s = base_shape();
    change(s);
    return s;
}

const std::vector<Scenario>& scenarios() {
    // Built once on first use and shared by every variant. The positional fields after nt are
    // storage, storage_format, store_epsilon, store_sigma and step_ratio. Only storage_format 1
    // selects bfloat16 buffers here, so formats 0, 2 and -1 are checked as full precision.
    static const std::vector<Scenario> all = {
        {"CPML on every side", base_shape(), 0, 6},
        {"all coefficients batched, step offset", shape_with([](Shape& s) {
             s.ca_batched = s.cb_batched = s.cq_batched = true;
         }),
         5, 5},
        {"ca and cq batched, pml_y1 below pml_y0", shape_with([](Shape& s) {
             s.ca_batched = s.cq_batched = true;
             // The upper y bound lies below the lower one, so the y interior is empty as a
             // half-open range.
             s.pml_y0 = 9;
             s.pml_y1 = 7;
         }),
         2, 5},
        {"equal bounds on both axes", shape_with([](Shape& s) {
             s.cb_batched = true;
             s.pml_y0 = s.pml_y1 = 8;
             s.pml_x0 = s.pml_x1 = 9;
         }),
         0, 5},
        {"one interior row: empty on the half grid; no x strips", shape_with([](Shape& s) {
             s.pml_y0 = 7;
             s.pml_y1 = 8;
             s.pml_x0 = 0;
             s.pml_x1 = 19;
         }),
         1, 5},
        {"bounds beyond the grid", shape_with([](Shape& s) {
             // Negative bounds, oversize bounds and an x lower bound above the upper one; the
             // reference defines the expected result for bounds outside the grid.
             s.pml_y0 = -3;
             s.pml_y1 = 100;
             s.pml_x0 = 50;
             s.pml_x1 = 2;
         }),
         0, 4},
        {"dispersion with two poles", shape_with([](Shape& s) {
             s.dispersion = true;
             s.n_poles = 2;
             s.cb_batched = true;
         }),
         3, 5},
        {"dispersion without poles", shape_with([](Shape& s) { s.dispersion = true; }), 1, 5},
        {"full-precision streams every second step", shape_with([](Shape& s) {
             s.n_shots = 2;
             s.cb_batched = true;
         }),
         3, 6, true, 0, true, true, 2},
        {"bfloat16 streams every third step", base_shape(), 4, 6, true, 1, true, true, 3},
        {"storage format 2, epsilon only", shape_with([](Shape& s) { s.ca_batched = true; }), 0, 4, true, 2, true,
         false, 1},
        {"storage format -1, sigma only", shape_with([](Shape& s) { s.cb_batched = s.cq_batched = true; }), 2, 5,
         true, -1, false, true, 2},
        {"bfloat16, sigma only, batched cb", shape_with([](Shape& s) { s.cb_batched = true; }), 1, 4, true, 1, false,
         true, 1},
        {"storage with both flags clear", base_shape(), 0, 4, true, 0, false, false, 1},
        {"one shot", shape_with([](Shape& s) { s.n_shots = 1; }), 0, 5},
        {"no shots", shape_with([](Shape& s) { s.n_shots = 0; }), 0, 3, true, 0, true, true, 1},
    };
    return all;
}

TYPED_TEST(Tm2dForward, AgreesWithThePlainReference) {
    using T = typename TypeParam::Real;
    // Seeds advance twice per scenario, once for the problem and once for the start state, so each
    // scenario gets its own data while every variant sees the same seeds.
    std::uint64_t seed = 100;
    for (const Scenario& sc : scenarios()) {
        SCOPED_TRACE(sc.name);
        Shape shape = sc.shape;
        // The time rows reach the last absolute step the run covers, step_start + nt - 1.
        shape.time_rows = sc.step_start + sc.nt;
        const Problem<T> p = random_problem<T>(shape, ++seed);
        const State<T> start = random_state(p, ++seed);

        State<T> want = start, got = start;
        if (sc.storage) {
            // For the bfloat16 scenario (steps 4 to 9, ratio 3): 9 / 3 + 2 = 5 snapshots, indices
            // 0 to 3 for steps 0, 3, 6 and 9.
            const i64 snapshots = snapshots_for(sc.step_start + sc.nt - 1, sc.step_ratio);
            const bool bf16 = sc.storage_format == 1;
            Streams<T> want_streams = sentinel_streams<T>(p.model.grid, snapshots, bf16, sc.store_epsilon,
                                                          sc.store_sigma, sc.step_ratio);
            // The kernel gets a copy of the same sentinel buffers, so unwritten elements match
            // exactly on both sides.
            Streams<T> got_streams = want_streams;
            run_reference<TypeParam>(p, want, &want_streams, sc.step_start, sc.nt);
            const murv_forward_storage record = storage_record(got_streams, sc.storage_format);
            run_kernel<TypeParam>(p, got, sc.step_start, sc.nt, &record, sc.step_ratio);
            expect_close_streams(got_streams, want_streams, "");
        } else {
            run_reference<TypeParam>(p, want, nullptr, sc.step_start, sc.nt);
            // Without storage the kernel gets a null record and a step ratio of 0.
            run_kernel<TypeParam>(p, got, sc.step_start, sc.nt, nullptr, 0);
        }
        expect_close_state(got, want, "");
        // The reference must have moved: the comparison is not between two
        // untouched states.
        if (shape.n_shots > 0) {
            // Skipped with no shots, where ey is empty on both sides and the two are trivially
            // equal.
            EXPECT_NE(want.fields.ey, start.fields.ey);
        }
    }
}

// --------------------------------------------------------------------------
// What each update may change.
// --------------------------------------------------------------------------

// Runs three steps on a grid of ny x nx with both full-precision streams
// stored on every step, with the CPML memories NaN wherever no update may
// visit them: a memory read outside its strip poisons the fields.
template <class V>
void check_cell_sets(i64 ny, i64 nx) {
    using T = typename V::Real;
    constexpr int A = V::accuracy;
    SCOPED_TRACE("ny " + std::to_string(ny) + ", nx " + std::to_string(nx));
    Shape shape;
    shape.n_shots = 2;
    shape.ny = ny;
    shape.nx = nx;
    // Strips are two rows deep at the top and bottom, three columns at the left and one at the
    // right. On the smallest grids pml_y1 or pml_x1 falls at or below its lower bound, e.g. pml_y1
    // = -1 for ny = 1.
    shape.pml_y0 = 2;
    shape.pml_y1 = ny - 2;
    shape.pml_x0 = 3;
    shape.pml_x1 = nx - 1;
    // With no sources or receivers, the fields change only through the updates themselves.
    shape.transducers = false;
    const Problem<T> p = random_problem<T>(shape, 7);
    const Grid& g = p.model.grid;
    State<T> start = random_state(p, 8);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    using Visit = bool (*)(const Grid&, i64, i64);
    using Member = std::vector<T> tm2d_ref::Fields<T>::*;
    const std::pair<Member, Visit> memories[] = {
        {&tm2d_ref::Fields<T>::psi_ey_x, &tm2d_ref::visits_psi_ey_x<A>},
        {&tm2d_ref::Fields<T>::psi_ey_y, &tm2d_ref::visits_psi_ey_y<A>},
        {&tm2d_ref::Fields<T>::psi_hz_x, &tm2d_ref::visits_psi_hz_x<A>},
        {&tm2d_ref::Fields<T>::psi_hx_y, &tm2d_ref::visits_psi_hx_y<A>},
    };
    // Every memory cell that the visit predicate of this accuracy order rules out becomes NaN, in
    // every shot.
    for (auto [psi, visits] : memories) {
        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 r = 0; r < ny; ++r) {
                for (i64 c = 0; c < nx; ++c) {
                    if (!visits(g, r, c)) (start.fields.*psi)[g.index(s, r, c)] = nan;
                }
            }
        }
    }
    const i64 nt = 3;
    // nt + 1 snapshots at ratio 1 from step 0: snapshot k holds step k for k < nt, and snapshot nt
    // must stay sentinel.
    Streams<T> streams = sentinel_streams<T>(g, nt + 1, false, true, true, 1);
    State<T> got = start;
    const murv_forward_storage record = storage_record(streams, 0);
    run_kernel<V>(p, got, 0, nt, &record, 1);

    State<T> want = start;
    Streams<T> want_streams = sentinel_streams<T>(g, nt + 1, false, true, true, 1);
    run_reference<V>(p, want, &want_streams, 0, nt);
    // Agreement with the reference also shows that the NaN poison reached neither the fields nor
    // the streams.
    expect_close_state(got, want, "reference");
    expect_close_streams(streams, want_streams, "reference");

    const T sentinel = static_cast<T>(kSnapshotSentinel);
    int reported = 0;
    const auto check = [&](bool ok, const char* what, i64 s, i64 r, i64 c) {
        if (!ok && reported++ < 8) ADD_FAILURE() << what << " at shot " << s << ", row " << r << ", column " << c;
    };
    // Bitwise sameness: a NaN counts as equal to itself, so a poisoned memory left alone counts as
    // unchanged.
    const auto same = [](T a, T b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 r = 0; r < ny; ++r) {
            for (i64 c = 0; c < nx; ++c) {
                const i64 i = g.index(s, r, c);
                const tm2d_ref::Fields<T>&a = got.fields, &b = start.fields;
                const bool e = tm2d_ref::in_e_region<A>(g, r, c);
                // Inside the E region ey must change and outside it must keep its exact bits; a
                // cell breaking either rule fails.
                check(same(a.ey[i], b.ey[i]) != e, "ey changed outside / kept inside the E region", s, r, c);
                check(same(a.hx[i], b.hx[i]) != tm2d_ref::in_hx_range<A>(g, r, c),
                      "hx changed outside / kept inside its range", s, r, c);
                check(same(a.hz[i], b.hz[i]) != tm2d_ref::in_hz_range<A>(g, r, c),
                      "hz changed outside / kept inside its range", s, r, c);
                // The problem and start state hold no NaN apart from the poisoned memories, so a
                // non-finite field can only come from reading one of them.
                check(std::isfinite(a.ey[i]) && std::isfinite(a.hx[i]) && std::isfinite(a.hz[i]),
                      "a memory outside its strip was read", s, r, c);
                for (auto [psi, visits] : memories) {
                    check(same((a.*psi)[i], (b.*psi)[i]) != visits(g, r, c),
                          "memory changed outside / kept inside its strip", s, r, c);
                }
                for (i64 k = 0; k <= nt; ++k) {
                    // The stream layout is snapshot, then shot, then cell. With ratio 1 from step
                    // 0, snapshot k is step k, so only k < nt inside the E region is written.
                    const i64 at = (k * g.n_shots + s) * g.cells() + r * nx + c;
                    const bool written = e && k < nt;
                    check((streams.epsilon[at] != sentinel) == written, "epsilon snapshot element", s, r, c);
                    check((streams.sigma[at] != sentinel) == written, "sigma snapshot element", s, r, c);
                }
            }
        }
    }
}

TYPED_TEST(Tm2dForward, ChangesExactlyTheCellsOfEachUpdate) {
    constexpr i64 a = TypeParam::accuracy;
    // Grids just below, at and above the accuracy order on each axis, plus larger ones. For
    // accuracy 2 the list begins 1 x 12, 12 x 1, 2 x 2.
    const std::pair<i64, i64> grids[] = {{a - 1, 12}, {12, a - 1},    {a, a},   {a + 1, a}, {a, a + 1},
                                         {a + 1, a + 1}, {14, 11}, {17, 16}, {3, 3}};
    for (auto [ny, nx] : grids) check_cell_sets<TypeParam>(ny, nx);
}

// --------------------------------------------------------------------------
// Sources and receivers.
// --------------------------------------------------------------------------

// Locations at or beyond the cell count behave exactly like negative ones:
// the run equals one whose every location is -1, and no recording is written.
TYPED_TEST(Tm2dForward, LocationsAtOrBeyondTheCellCountAreInactive) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape();
    shape.transducers = false;
    shape.time_rows = 6;
    Problem<T> beyond = random_problem<T>(shape, 21);
    const i64 cells = shape.ny * shape.nx;
    // Four inactive values per shot: the cell count itself (323 for 17 x 19), a little beyond it,
    // the largest i64, and the cell count of all shots together.
    const std::vector<i64> far = {cells, cells + 7, std::numeric_limits<i64>::max(), cells * shape.n_shots};
    for (i64 s = 0; s < shape.n_shots; ++s) {
        beyond.sources.locations.insert(beyond.sources.locations.end(), far.begin(), far.end());
        beyond.receivers.locations.insert(beyond.receivers.locations.end(), far.begin(), far.end());
    }
    beyond.sources.per_shot = beyond.receivers.per_shot = 4;
    std::mt19937_64 rng(3);
    // Six time rows of four sources for every shot; the runs below cover absolute steps 1 to 5.
    beyond.sources.series = uniform<T>(rng, 6 * shape.n_shots * 4, -1, 1);
    Problem<T> negative = beyond;
    // The comparison problem is a copy, so it shares every random draw and differs only in having
    // every location at -1.
    std::fill(negative.sources.locations.begin(), negative.sources.locations.end(), -1);
    std::fill(negative.receivers.locations.begin(), negative.receivers.locations.end(), -1);

    const State<T> start = random_state(beyond, 22);
    State<T> a = start, b = start;
    run_kernel<TypeParam>(beyond, a, 1, 5, nullptr, 0);
    run_kernel<TypeParam>(negative, b, 1, 5, nullptr, 0);
    expect_same_state(a, b, "beyond vs negative");
    // With every receiver inactive, no recording may be written, so every entry keeps the sentinel
    // exactly.
    for (T v : a.receiver_amplitudes) ASSERT_EQ(v, static_cast<T>(kReceiverSentinel));
}

// --------------------------------------------------------------------------
// Runs cut into calls.
// --------------------------------------------------------------------------

struct ChunkCase {
    const char* name;
    bool dispersion;
    bool storage;
    std::int64_t storage_format;
    i64 step_ratio;
    std::vector<i64> chunks;
};

TYPED_TEST(Tm2dForward, RunSplitIntoCallsEqualsOneCall) {
    using T = typename TypeParam::Real;
    // Every chunk list sums to nt = 9, some with zero-length calls inside. Each call must
    // therefore resume exactly where the last one stopped, streams and dispersion state included.
    const ChunkCase cases[] = {
        {"bfloat16 streams", false, true, 1, 2, {4, 0, 2, 3}},
        {"full-precision streams", false, true, 0, 3, {1, 5, 3}},
        {"dispersion", true, false, 0, 1, {3, 0, 6}},
        {"plain", false, false, 0, 1, {2, 2, 2, 2, 1}},
    };
    const i64 step_start = 2, nt = 9;
    for (const ChunkCase& cc : cases) {
        SCOPED_TRACE(cc.name);
        Shape shape = base_shape();
        shape.dispersion = cc.dispersion;
        shape.n_poles = cc.dispersion ? 2 : 0;
        shape.cb_batched = true;
        shape.time_rows = step_start + nt;
        const Problem<T> p = random_problem<T>(shape, 31);
        const State<T> start = random_state(p, 32);
        // Steps 2 to 10 give 10 / 2 + 2 = 7 snapshots at ratio 2, 10 / 3 + 2 = 5 at ratio 3, and
        // 12 at ratio 1.
        const i64 snapshots = snapshots_for(step_start + nt - 1, cc.step_ratio);
        const bool bf16 = cc.storage_format == 1;

        State<T> whole = start;
        Streams<T> whole_streams = sentinel_streams<T>(p.model.grid, snapshots, bf16, true, true, cc.step_ratio);
        const murv_forward_storage whole_record = storage_record(whole_streams, cc.storage_format);
        run_kernel<TypeParam>(p, whole, step_start, nt, cc.storage ? &whole_record : nullptr, cc.step_ratio);

        State<T> cut = start;
        Streams<T> cut_streams = sentinel_streams<T>(p.model.grid, snapshots, bf16, true, true, cc.step_ratio);
        const murv_forward_storage cut_record = storage_record(cut_streams, cc.storage_format);
        i64 t = step_start;
        // All calls share one record and one set of buffers, each starting at the absolute step t.
        // Snapshot slots must therefore follow from absolute steps, not from steps within a call.
        for (i64 n : cc.chunks) {
            run_kernel<TypeParam>(p, cut, t, n, cc.storage ? &cut_record : nullptr, cc.step_ratio);
            t += n;
        }
        // The chunks must cover the run exactly, or the comparison would be between different step
        // ranges.
        ASSERT_EQ(t, step_start + nt);
        expect_same_state(cut, whole, "chunked vs whole");
        expect_same_bits(cut_streams.epsilon, whole_streams.epsilon, "epsilon stream");
        expect_same_bits(cut_streams.sigma, whole_streams.sigma, "sigma stream");
        expect_same_bits(cut_streams.epsilon_bf16, whole_streams.epsilon_bf16, "epsilon bf16 stream");
        expect_same_bits(cut_streams.sigma_bf16, whole_streams.sigma_bf16, "sigma bf16 stream");
    }
}

// No steps (nt 0 or negative): nothing is written anywhere, dispersion and
// storage included.
TYPED_TEST(Tm2dForward, NothingIsWrittenWithoutSteps) {
    using T = typename TypeParam::Real;
    // A zero and a negative step count must both leave the state and the streams untouched.
    for (i64 nt : {0, -2}) {
        for (bool storage : {false, true}) {
            Shape shape = base_shape();
            shape.time_rows = 4;
            // Dispersion is switched on only for the runs without storage, because dispersion
            // together with a storage record aborts (see the death tests below).
            shape.dispersion = !storage;
            shape.n_poles = 2;
            const Problem<T> p = random_problem<T>(shape, 41);
            const State<T> start = random_state(p, 42);
            State<T> got = start;
            Streams<T> streams = sentinel_streams<T>(p.model.grid, 4, false, true, true, 1);
            const Streams<T> untouched = streams;
            const murv_forward_storage record = storage_record(streams, 0);
            // With storage false no record is passed, so only the storage runs actually test the
            // stream buffers.
            run_kernel<TypeParam>(p, got, 1, nt, storage ? &record : nullptr, 1);
            expect_same_state(got, start, "nt " + std::to_string(nt));
            expect_same_bits(streams.epsilon, untouched.epsilon, "epsilon stream");
            expect_same_bits(streams.sigma, untouched.sigma, "sigma stream");
        }
    }
}

// --------------------------------------------------------------------------
// Snapshot streams.
// --------------------------------------------------------------------------

// step_ratio 3 over the absolute steps 4 ... 9: snapshots 2 (step 6) and 3
// (step 9) are written, over the E region only; 0, 1 and 4 are not.
TYPED_TEST(Tm2dForward, SnapshotsLandAtRowsOfTheAbsoluteSteps) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    // Steps 4 to 9 at ratio 3 include the multiples 6 and 9, slots 2 and 3. Slot 4 is spare, and
    // slots 0 and 1 belong to steps this run does not cover.
    const i64 step_ratio = 3, step_start = 4, nt = 6, snapshots = 5;
    // Formats 0 and 2 write full precision, format 1 bfloat16.
    for (std::int64_t format : {0, 1, 2}) {
        SCOPED_TRACE("storage format " + std::to_string(format));
        const bool bf16 = format == 1;
        Shape shape = base_shape();
        shape.time_rows = step_start + nt;
        const Problem<T> p = random_problem<T>(shape, 51);
        const Grid& g = p.model.grid;
        const State<T> start = random_state(p, 52);
        State<T> got = start;
        Streams<T> streams = sentinel_streams<T>(g, snapshots, bf16, true, true, step_ratio);
        const murv_forward_storage record = storage_record(streams, format);
        run_kernel<TypeParam>(p, got, step_start, nt, &record, step_ratio);

        int reported = 0;
        for (i64 k = 0; k < snapshots; ++k) {
            i64 written = 0, expected = 0;
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 r = 0; r < g.ny; ++r) {
                    for (i64 c = 0; c < g.nx; ++c) {
                        // The same layout as the streams: snapshot, shot, row, column.
                        const std::size_t at = static_cast<std::size_t>((k * g.n_shots + s) * g.cells() + r * g.nx + c);
                        const bool due = (k == 2 || k == 3) && tm2d_ref::in_e_region<A>(g, r, c);
                        const bool eps = bf16 ? streams.epsilon_bf16[at] != kBf16Sentinel
                                              : streams.epsilon[at] != static_cast<T>(kSnapshotSentinel);
                        const bool sig = bf16 ? streams.sigma_bf16[at] != kBf16Sentinel
                                              : streams.sigma[at] != static_cast<T>(kSnapshotSentinel);
                        // Two writes are expected per due cell, one per stream, so a stray write
                        // elsewhere also changes the total count.
                        expected += due ? 2 : 0;
                        written += eps + sig;
                        if ((eps != due || sig != due) && reported++ < 8) {
                            ADD_FAILURE() << "snapshot " << k << ", shot " << s << ", cell " << r << "," << c;
                        }
                    }
                }
            }
            EXPECT_EQ(written, expected) << "snapshot " << k;
        }
        // Their content is the reference's.
        State<T> want = start;
        Streams<T> want_streams = sentinel_streams<T>(g, snapshots, bf16, true, true, step_ratio);
        run_reference<TypeParam>(p, want, &want_streams, step_start, nt);
        expect_close_streams(streams, want_streams, "");
        expect_close_state(got, want, "");
    }
}

// One problem run four ways: bfloat16 streams, full-precision streams, no
// storage, storage with both store flags clear. The fields evolve the same
// in all four; each bfloat16 element is the encoding of the full-precision
// element, a NaN included; the flag-clear run writes no stream element.
TYPED_TEST(Tm2dForward, Bf16StreamIsTheEncodedFullPrecisionStream) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
    for (bool with_nan : {false, true}) {
        SCOPED_TRACE(with_nan ? "a NaN with every fraction bit set in the field" : "finite fields");
        Shape shape = base_shape();
        shape.cb_batched = true;
        shape.time_rows = 7;
        const Problem<T> p = random_problem<T>(shape, 61);
        const Grid& g = p.model.grid;
        State<T> start = random_state(p, 62);
        // The value set below has the sign clear and every exponent and fraction bit set, a quiet
        // NaN. It sits at shot 1, row 8, column 9, inside the interior of base_shape.
        if (with_nan) {
            // A NaN whose low bits would carry into the exponent when rounded.
            start.fields.ey[g.index(1, 8, 9)] = std::bit_cast<T>(std::numeric_limits<Bits>::max() >> 1);
        }
        // Steps 1 to 6 at ratio 2 reach snapshots 1, 2 and 3 (steps 2, 4 and 6); 6 / 2 + 2 gives
        // the five slots.
        const i64 step_ratio = 2, step_start = 1, nt = 6, snapshots = 5;

        // Four copies of one start state: full precision, bfloat16, no storage, and storage with
        // both flags clear.
        State<T> full = start, half = start, none = start, clear = start;
        Streams<T> full_streams = sentinel_streams<T>(g, snapshots, false, true, true, step_ratio);
        Streams<T> half_streams = sentinel_streams<T>(g, snapshots, true, true, true, step_ratio);
        Streams<T> clear_streams = sentinel_streams<T>(g, snapshots, false, false, false, step_ratio);
        const Streams<T> untouched = clear_streams;
        const murv_forward_storage full_record = storage_record(full_streams, 0);
        const murv_forward_storage half_record = storage_record(half_streams, 1);
        const murv_forward_storage clear_record = storage_record(clear_streams, 0);
        run_kernel<TypeParam>(p, full, step_start, nt, &full_record, step_ratio);
        run_kernel<TypeParam>(p, half, step_start, nt, &half_record, step_ratio);
        run_kernel<TypeParam>(p, none, step_start, nt, nullptr, 0);
        run_kernel<TypeParam>(p, clear, step_start, nt, &clear_record, step_ratio);
        // The storage format and store flags must not feed back into the fields, so all four runs
        // must end bit-identical.
        expect_same_state(half, full, "bf16 vs full-precision run");
        expect_same_state(none, full, "no storage vs full-precision run");
        expect_same_state(clear, full, "flags clear vs full-precision run");
        expect_same_bits(clear_streams.epsilon, untouched.epsilon, "flags clear: epsilon stream");
        expect_same_bits(clear_streams.sigma, untouched.sigma, "flags clear: sigma stream");

        i64 encoded = 0, nans = 0;
        const T sentinel = static_cast<T>(kSnapshotSentinel);
        for (auto [f, h] : {std::pair{&full_streams.epsilon, &half_streams.epsilon_bf16},
                            std::pair{&full_streams.sigma, &half_streams.sigma_bf16}}) {
            for (std::size_t i = 0; i < f->size(); ++i) {
                // Whether an element was written is decided bitwise against the sentinel, so a NaN
                // element counts as written.
                const bool written = std::memcmp(&(*f)[i], &sentinel, sizeof(T)) != 0;
                // Each bfloat16 element must equal tm2d_ref::bf16_encode of the matching
                // full-precision element, and elements never written must keep the bf16 sentinel.
                const std::uint16_t want = written ? tm2d_ref::bf16_encode((*f)[i]) : kBf16Sentinel;
                if ((*h)[i] != want) {
                    ADD_FAILURE() << "element " << i << ": " << std::hex << (*h)[i] << " vs " << want;
                    // Stops after the first mismatch of a stream to avoid a flood of failures.
                    break;
                }
                encoded += written;
                if (written && std::isnan((*f)[i])) {
                    ++nans;
                    // The encoded element must decode as a NaN again.
                    EXPECT_TRUE(std::isnan(tm2d_ref::bf16_decode((*h)[i]))) << "element " << i;
                }
            }
        }
        // Snapshots 1, 2, 3 (steps 2, 4, 6) of both streams over every shot.
        i64 region = 0;
        for (i64 r = 0; r < g.ny; ++r) {
            for (i64 c = 0; c < g.nx; ++c) region += tm2d_ref::in_e_region<A>(g, r, c);
        }
        // Two streams times three snapshots times every shot times the cells of the E region.
        EXPECT_EQ(encoded, 2 * 3 * g.n_shots * region);
        if (with_nan) {
            // At least one snapshot must actually carry the NaN, or the NaN case would have tested
            // nothing.
            EXPECT_GT(nans, 0);
        }
    }
}

// --------------------------------------------------------------------------
// Dispersion.
// --------------------------------------------------------------------------

// Without poles the field evolves exactly as without dispersion; ey_prev
// holds E^n of the last step over the E region and keeps the host's values
// elsewhere.
TYPED_TEST(Tm2dForward, DispersionWithoutPolesOnlyKeepsThePreviousField) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    Shape shape = base_shape();
    shape.time_rows = 6;
    Problem<T> with = random_problem<T>(shape, 71);
    // The two problems differ only in the dispersion flag; shape.n_poles is 0, so there are no
    // poles.
    with.dispersion = true;
    Problem<T> without = with;
    without.dispersion = false;
    const Grid& g = with.model.grid;
    const State<T> start = random_state(with, 72);

    State<T> before_last = start;
    // before_last holds the state after steps 0 to 4; its ey is what ey_prev must hold once step 5
    // has run.
    run_kernel<TypeParam>(without, before_last, 0, 5, nullptr, 0);
    State<T> plain = before_last;
    run_kernel<TypeParam>(without, plain, 5, 1, nullptr, 0);
    State<T> disp = start;
    run_kernel<TypeParam>(with, disp, 0, 6, nullptr, 0);

    // Vector equality, so the fields and recordings must match exactly.
    EXPECT_EQ(disp.fields.ey, plain.fields.ey);
    EXPECT_EQ(disp.fields.hx, plain.fields.hx);
    EXPECT_EQ(disp.receiver_amplitudes, plain.receiver_amplitudes);
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 r = 0; r < g.ny; ++r) {
            for (i64 c = 0; c < g.nx; ++c) {
                const i64 i = g.index(s, r, c);
                // Inside the E region ey_prev must be the ey from before the final step; outside,
                // it keeps the value random_state put there.
                const T want = tm2d_ref::in_e_region<A>(g, r, c) ? before_last.fields.ey[i] : start.ey_prev[i];
                ASSERT_EQ(disp.ey_prev[i], want) << s << " " << r << " " << c;
            }
        }
    }
}

// --------------------------------------------------------------------------
// Physics: a pulse leaves a homogeneous box through a standard CPML.
// --------------------------------------------------------------------------

template <typename T>
double field_energy(const tm2d_ref::Fields<T>& f) {
    double e = 0;
    for (std::size_t i = 0; i < f.ey.size(); ++i) {
        // Products and sums are formed in double, so float fields add no rounding of their own to
        // the total.
        e += double(f.ey[i]) * f.ey[i] + double(f.hx[i]) * f.hx[i] + double(f.hz[i]) * f.hz[i];
    }
    return e;
}

// Energy left after the pulse has gone, as a fraction of its peak.
template <class V>
double energy_left(bool absorbing) {
    using T = typename V::Real;
    // A single-shot 44 x 44 box with 10-cell strips on all sides, interior [10, 34), run for 320
    // steps.
    const i64 n = 44, width = 10, nt = 320;
    const double dt = 0.4, f0 = 0.08;  // unit spacing and wave speed
    Problem<T> p;
    tm2d_ref::Model<T>& m = p.model;
    m.grid = {1, n, n, width, width, n - width, n - width};
    // Uniform coefficients: ca is 1 and cb = cq = dt in every cell.
    m.ca.assign(n * n, T(1));
    m.cb.assign(n * n, static_cast<T>(dt));
    m.cq.assign(n * n, static_cast<T>(dt));
    const AxisProfiles<T> axis = standard_cpml_axis<T>(n, width, n - width, dt, 1.0, f0);
    tm2d_ref::Profiles<T>& pr = m.profiles;
    if (absorbing) {
        // Aggregate initialization follows the member order of tm2d_ref::Profiles. Both axes get
        // the same profiles because the grid and its bounds are square.
        pr = {axis.a, axis.b, axis.k, axis.a, axis.b, axis.k, axis.a_h, axis.b_h, axis.k_h, axis.a_h, axis.b_h, axis.k_h};
    } else {
        // a = 0, b = 0, k = 1: the memories stay 0 and the box is closed.
        const std::vector<T> zero(n, T(0)), one(n, T(1));
        pr = {zero, zero, one, zero, zero, one, zero, zero, one, zero, zero, one};
    }
    // A Ricker pulse at the centre.
    p.time_rows = nt;
    p.sources.per_shot = 1;
    // Centre cell index 22 * 44 + 22 = 990.
    p.sources.locations = {(n / 2) * n + n / 2};
    for (i64 t = 0; t < nt; ++t) {
        // A Ricker wavelet of peak frequency f0, centred at time 1.2 / f0 = 15 (step 37.5) and
        // scaled by dt.
        const double a = M_PI * f0 * (t * dt - 1.2 / f0);
        p.sources.series.push_back(static_cast<T>(dt * (1 - 2 * a * a) * std::exp(-a * a)));
    }
    State<T> st;
    st.fields = tm2d_ref::Fields<T>(n * n);
    double peak = 0;
    // Runs in calls of ten steps and samples the energy after each call, 32 samples in all; the
    // peak is the largest sample.
    const i64 chunk = 10;
    for (i64 t = 0; t < nt; t += chunk) {
        run_kernel<V>(p, st, t, chunk, nullptr, 0);
        peak = std::max(peak, field_energy(st.fields));
    }
    EXPECT_GT(peak, 0);
    // Energy after all 320 steps, relative to that peak.
    return field_energy(st.fields) / peak;
}

TYPED_TEST(Tm2dForward, PulseLeavesABoxThroughAStandardCpml) {
    const double absorbed = energy_left<TypeParam>(true);
    const double closed = energy_left<TypeParam>(false);
    // With the CPML, less than 1e-5 of the peak may remain; the closed box must keep more than 30
    // percent, which ties the absorption to the profiles.
    EXPECT_LT(absorbed, 1e-5) << "with CPML";
    EXPECT_GT(closed, 0.3) << "closed box";
}

// --------------------------------------------------------------------------
// The entry point, through murv_native_execute_forward.
// --------------------------------------------------------------------------

// Slots of the TM2D buffer set read by the forward half.
enum Slot : int {
    // Indices into murv_native_buffer_set.buffers for the arrays the forward half reads;
    // buffer_set fills only these.
    kCa = 0, kCb = 1, kCq = 2, kPreparedSource = 3, kEy = 5, kHx = 6, kHz = 7, kPsiHzX = 8, kPsiHxY = 9,
    kPsiEyY = 10, kPsiEyX = 11, kDispA = 12, kDispB = 13, kDispC = 14, kDispState = 15, kEyPrev = 16,
    kReceiverAmplitudes = 17, kAy = 18, kBy = 19, kAyH = 20, kByH = 21, kAx = 22, kBx = 23, kAxH = 24,
    kBxH = 25, kKy = 26, kKyH = 27, kKx = 28, kKxH = 29, kSourceLocations = 30, kReceiverLocations = 31,
};

template <typename T>
murv_native_buffer_set buffer_set(Problem<T>& p, State<T>& st) {
    murv_native_buffer_set b;
    // Zeroing first leaves every slot not listed below null.
    std::memset(&b, 0, sizeof b);
    b.abi_version = MURV_NATIVE_ABI_VERSION;
    b.struct_size = sizeof b;
    tm2d_ref::Model<T>& m = p.model;
    tm2d_ref::Profiles<T>& pr = m.profiles;
    tm2d_ref::Fields<T>& f = st.fields;
    const std::pair<int, void*> slots[] = {
        {kCa, m.ca.data()},
        {kCb, m.cb.data()},
        {kCq, m.cq.data()},
        {kPreparedSource, p.sources.series.data()},
        {kEy, f.ey.data()},
        {kHx, f.hx.data()},
        {kHz, f.hz.data()},
        {kPsiHzX, f.psi_hz_x.data()},
        {kPsiHxY, f.psi_hx_y.data()},
        {kPsiEyY, f.psi_ey_y.data()},
        {kPsiEyX, f.psi_ey_x.data()},
        {kDispA, p.poles.a.data()},
        {kDispB, p.poles.b.data()},
        {kDispC, p.poles.c.data()},
        {kDispState, st.disp_state.data()},
        {kEyPrev, st.ey_prev.data()},
        {kReceiverAmplitudes, st.receiver_amplitudes.data()},
        {kAy, pr.ay.data()},
        {kBy, pr.by.data()},
        {kAyH, pr.ay_h.data()},
        {kByH, pr.by_h.data()},
        {kAx, pr.ax.data()},
        {kBx, pr.bx.data()},
        {kAxH, pr.ax_h.data()},
        {kBxH, pr.bx_h.data()},
        {kKy, pr.ky.data()},
        {kKyH, pr.ky_h.data()},
        {kKx, pr.kx.data()},
        {kKxH, pr.kx_h.data()},
        {kSourceLocations, p.sources.locations.data()},
        {kReceiverLocations, p.receivers.locations.data()},
    };
    for (auto [slot, data] : slots) b.buffers[slot] = data;
    return b;
}

// What the host hands over as storage.
enum class Storage { none, no_buffers, one_buffer, two_buffers };

struct EntryCase {
    const char* what;
    std::uint32_t operation;
    std::uint32_t flags;
    Storage storage;
    std::int32_t format;
    bool workspace;
    // want is MURV_NATIVE_OK unless a case names the status it expects.
    murv_native_status want = MURV_NATIVE_OK;
};

// An operation-1 plan that asks for a material gradient (bit 4 or 5) is
// refused with status 1 unless the storage counts every stream it asks for:
// its reverse half would read what the forward half did not write. An
// operation-0 plan runs with whatever storage it gets and writes only the
// streams of counted buffers.
const EntryCase kEntryCases[] = {
    {"forward, no storage", 0, 0, Storage::none, 0, false},
    {"forward, batched, storage without buffers", 0, 0x7 | 0x30, Storage::no_buffers, 0, true},
    {"forward, both stream flags, one buffer counted", 0, 0x30, Storage::one_buffer, 0, false},
    {"forward, sigma flag, one buffer counted, bfloat16", 0, 0x20, Storage::one_buffer, 1, true},
    {"vjp, both streams, full precision", 1, 0x30, Storage::two_buffers, 0, false},
    {"vjp, epsilon stream, bfloat16", 1, 0x10 | 0x2, Storage::two_buffers, 1, true},
    {"vjp, epsilon stream, one buffer counted", 1, 0x10, Storage::one_buffer, 0, false},
    {"vjp, sigma stream, format 2", 1, 0x20 | 0x1, Storage::two_buffers, 2, false},
    {"vjp, format -1, flag bits the forward ignores", 1, 0x30 | 0xFC0 | 0x4, Storage::two_buffers, -1, true},
    {"vjp, no stream flags", 1, 0, Storage::two_buffers, 0, false},
    {"vjp, no stream flags, no storage", 1, 0, Storage::none, 0, false},
    {"vjp, sigma stream, one buffer counted", 1, 0x30, Storage::one_buffer, 0, false, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, sigma stream, one buffer counted, bfloat16", 1, 0x20, Storage::one_buffer, 1, false,
     MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, epsilon stream, storage without buffers", 1, 0x10, Storage::no_buffers, 0, true,
     MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, both streams, no storage", 1, 0x30, Storage::none, 0, false, MURV_NATIVE_INVALID_ARGUMENT},
    {"forward, dispersion, no storage", 0, 0x8, Storage::none, 0, false},
    {"forward, dispersion, storage without buffers", 0, 0x8 | 0x30 | 0x2, Storage::no_buffers, 0, true},
};

template <typename T>
struct Buffers {
    std::vector<T> epsilon, sigma;
    std::vector<std::uint16_t> epsilon_bf16, sigma_bf16;
    // Returns the buffer a host would hand over for the chosen format.
    void* epsilon_data(bool bf16) { return bf16 ? static_cast<void*>(epsilon_bf16.data()) : epsilon.data(); }
    void* sigma_data(bool bf16) { return bf16 ? static_cast<void*>(sigma_bf16.data()) : sigma.data(); }
};

// Every plan field the forward reads reaches the kernel: the run through
// murv_native_execute_forward equals the kernel called directly with the
// plan's values, bit for bit. The float variants must receive the floats
// nearest to the inverse spacings 0.1 and 0.3; any other rounding gives other
// bits. Storage reaches the kernel only with a non-zero buffer_count, and a
// buffer at or above buffer_count is never used: its stream is not written.
TYPED_TEST(Tm2dForward, ExecuteForwardFeedsThePlanIntoTheKernel) {
    using T = typename TypeParam::Real;
    // Five steps from absolute step 3 at ratio 2; six snapshot slots are more than steps 3 to 7
    // need (7 / 2 + 2 = 5).
    const i64 nt = 5, step_offset = 3, step_ratio = 2, snapshots = 6;
    for (const EntryCase& ec : kEntryCases) {
        SCOPED_TRACE(ec.what);
        Shape shape = base_shape();
        shape.n_shots = 2;
        shape.ny = 14;
        shape.nx = 13;
        shape.pml_y0 = 5;
        shape.pml_x0 = 4;
        shape.pml_y1 = 9;
        shape.pml_x1 = 10;
        // The batched and dispersion choices of the problem follow the plan flags, so the arrays
        // have the sizes the plan declares.
        shape.ca_batched = ec.flags & MURV_FLAG_CA_BATCHED;
        shape.cb_batched = ec.flags & MURV_FLAG_CB_BATCHED;
        shape.cq_batched = ec.flags & MURV_FLAG_CQ_BATCHED;
        shape.dispersion = ec.flags & MURV_FLAG_DISPERSION;
        // Two poles are drawn even without the dispersion flag; such runs must equal a direct call
        // that receives no pole arrays.
        shape.n_poles = 2;
        shape.time_rows = step_offset + nt;
        Problem<T> p = random_problem<T>(shape, 101);
        p.model.rdy = static_cast<T>(0.1);  // the nearest float in the float variants
        p.model.rdx = static_cast<T>(0.3);
        const State<T> start = random_state(p, 102);
        const bool bf16 = ec.format == 1;
        const Streams<T> sentinels = sentinel_streams<T>(p.model.grid, snapshots, bf16, true, true, step_ratio);
        // Pristine copies of the sentinel buffers: the front-door run and the direct run each
        // start from them, and refusals are checked against them.
        const Buffers<T> blank{sentinels.epsilon, sentinels.sigma, sentinels.epsilon_bf16, sentinels.sigma_bf16};

        // Through the front door.
        murv_native_plan_config c = make_config(2, ec.operation);
        // The reserved bytes are non-zero, yet plan creation must succeed and the run must match
        // the direct call.
        std::memset(c.reserved, 0x5C, sizeof c.reserved);
        c.dtype = TypeParam::dtype;
        c.accuracy = TypeParam::accuracy;
        c.flags = ec.flags;
        c.nt = nt;
        c.n_shots = shape.n_shots;
        c.ny = shape.ny;
        c.nx = shape.nx;
        c.n_sources_per_shot = p.sources.per_shot;
        c.n_receivers_per_shot = p.receivers.per_shot;
        c.step_ratio = step_ratio;
        c.step_offset = step_offset;
        c.n_poles = shape.n_poles;
        c.source_component = 2;
        c.pml_bounds[0] = shape.pml_y0;
        c.pml_bounds[1] = shape.pml_x0;
        c.pml_bounds[2] = shape.pml_y1;
        c.pml_bounds[3] = shape.pml_x1;
        // pml_bounds[4] and [5], inv_spacing[2], dt and n_cells get odd values that the direct
        // call below never receives, so none of them may change the front-door result.
        c.pml_bounds[4] = -9;
        c.pml_bounds[5] = 1000;
        // inv_spacing[0] and [1] match p.model.rdy and rdx, which the direct call uses, so they
        // must reach the kernel as its y and x inverse spacings.
        c.inv_spacing[0] = 0.1;
        c.inv_spacing[1] = 0.3;
        c.inv_spacing[2] = 77.0;
        c.dt = 3.0;
        c.n_cells = -4;
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);

        State<T> door = start;
        Buffers<T> door_buffers = blank;
        murv_native_buffer_set set = buffer_set(p, door);
        murv_native_storage storage;
        std::memset(&storage, 0, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = ec.format;
        storage.snapshot_bytes = 12;  // read by nothing
        // buffer_count is 2, 1 or 0 by case, yet both pointers are always set: a buffer at or
        // above the count must stay untouched even though it is present.
        storage.buffer_count = ec.storage == Storage::two_buffers ? 2 : ec.storage == Storage::one_buffer ? 1 : 0;
        storage.buffers[0] = door_buffers.epsilon_data(bf16);
        storage.buffers[1] = door_buffers.sigma_data(bf16);
        murv_native_workspace workspace;
        std::memset(&workspace, 0, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        // Storage::none passes no storage record at all; the workspace record is passed only in
        // cases that ask for it.
        ASSERT_EQ(murv_native_execute_forward(plan.get(), &set, ec.storage == Storage::none ? nullptr : &storage,
                                              ec.workspace ? &workspace : nullptr),
                  ec.want);
        // A refused call must not have touched the state or any buffer.
        if (ec.want != MURV_NATIVE_OK) {
            expect_same_state(door, start, "refused request");
            expect_same_bits(door_buffers.epsilon, blank.epsilon, "epsilon buffer");
            expect_same_bits(door_buffers.sigma, blank.sigma, "sigma buffer");
            expect_same_bits(door_buffers.epsilon_bf16, blank.epsilon_bf16, "epsilon bf16 buffer");
            expect_same_bits(door_buffers.sigma_bf16, blank.sigma_bf16, "sigma bf16 buffer");
            continue;
        }

        // The kernel called directly with what the plan says.
        State<T> direct = start;
        Buffers<T> direct_buffers = blank;
        murv_forward_storage record;
        // The direct record is zeroed rather than filled with garbage, and its sigma slot is null
        // unless two buffers are counted, matching buffer_count.
        std::memset(&record, 0, sizeof record);
        record.slots[0].data = direct_buffers.epsilon_data(bf16);
        record.slots[1].data = ec.storage == Storage::two_buffers ? direct_buffers.sigma_data(bf16) : nullptr;
        record.storage_format = ec.format;
        // The store flags follow only the plan's epsilon and sigma gradient flags.
        record.store_epsilon_snapshots = (ec.flags & MURV_FLAG_EPSILON_REQUIRES_GRAD) != 0;
        record.store_sigma_snapshots = (ec.flags & MURV_FLAG_SIGMA_REQUIRES_GRAD) != 0;
        // A record reaches the kernel only when at least one buffer is counted;
        // Storage::no_buffers therefore runs like no storage.
        const bool streams = ec.storage == Storage::one_buffer || ec.storage == Storage::two_buffers;
        run_kernel<TypeParam>(p, direct, step_offset, nt, streams ? &record : nullptr, step_ratio);

        expect_same_state(door, direct, "execute_forward vs kernel");
        expect_same_bits(door_buffers.epsilon, direct_buffers.epsilon, "epsilon buffer");
        expect_same_bits(door_buffers.sigma, direct_buffers.sigma, "sigma buffer");
        expect_same_bits(door_buffers.epsilon_bf16, direct_buffers.epsilon_bf16, "epsilon bf16 buffer");
        expect_same_bits(door_buffers.sigma_bf16, direct_buffers.sigma_bf16, "sigma bf16 buffer");
        // The streams the flags select are written, and only those.
        const bool eps_written = streams && (ec.flags & MURV_FLAG_EPSILON_REQUIRES_GRAD);
        const bool sig_written = ec.storage == Storage::two_buffers && (ec.flags & MURV_FLAG_SIGMA_REQUIRES_GRAD);
        EXPECT_EQ(bf16 ? door_buffers.epsilon_bf16 != blank.epsilon_bf16 : door_buffers.epsilon != blank.epsilon,
                  eps_written);
        EXPECT_EQ(bf16 ? door_buffers.sigma_bf16 != blank.sigma_bf16 : door_buffers.sigma != blank.sigma,
                  sig_written);
        // Pole states change exactly when the plan asks for dispersion.
        EXPECT_EQ(door.disp_state != start.disp_state, bool(ec.flags & MURV_FLAG_DISPERSION));
    }
}

// A missing configuration or buffer set: status 1 and nothing is touched.
TYPED_TEST(Tm2dForward, EntryPointRefusesMissingRecords) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape();
    shape.time_rows = 4;
    Problem<T> p = random_problem<T>(shape, 111);
    State<T> st = random_state(p, 112);
    const State<T> start = st;
    murv_native_buffer_set set = buffer_set(p, st);
    murv_native_plan_config c = make_config(2, 0);
    c.dtype = TypeParam::dtype;
    c.accuracy = TypeParam::accuracy;
    c.nt = 3;
    c.n_shots = shape.n_shots;
    c.ny = shape.ny;
    c.nx = shape.nx;
    // Zero sources and receivers per shot, so the filled transducer arrays are not counted.
    c.n_sources_per_shot = c.n_receivers_per_shot = 0;
    // Each missing record returns MURV_NATIVE_INVALID_ARGUMENT, and none of the three calls may
    // change the state.
    EXPECT_EQ(TypeParam::execute_forward(nullptr, &set, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(TypeParam::execute_forward(&c, nullptr, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(TypeParam::execute_forward(nullptr, nullptr, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    expect_same_state(st, start, "refused call");
    // The same call with both records runs.
    EXPECT_EQ(TypeParam::execute_forward(&c, &set, nullptr, nullptr), MURV_NATIVE_OK);
    EXPECT_NE(st.fields.ey, start.fields.ey);
}

// --------------------------------------------------------------------------
// The abort path.
// --------------------------------------------------------------------------

template <class V>
class Tm2dForwardDeathTest : public ::testing::Test {
protected:
    // The threadsafe style re-executes the test binary for each death test instead of forking the
    // running process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
TYPED_TEST_SUITE(Tm2dForwardDeathTest, AllVariants, VariantNames);

// The expected stderr of the aborting child, matched whole, trailing newline included.
const char kDispersionWithStorage[] = "TM2D dispersion with snapshot storage is unsupported\n";

TYPED_TEST(Tm2dForwardDeathTest, KernelRefusesDispersionWithStorage) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape();
    shape.dispersion = true;
    shape.n_poles = 2;
    shape.time_rows = 4;
    const Problem<T> p = random_problem<T>(shape, 121);
    State<T> st = random_state(p, 122);
    // Before anything else: with no step to run and no stream to store, too.
    for (auto [store, nt] : {std::pair{false, i64{0}}, std::pair{true, i64{3}}}) {
        // Two cases: without store flags or steps, where a record given together with dispersion
        // must already abort, and with both store flags and three steps.
        Streams<T> streams = sentinel_streams<T>(p.model.grid, 4, false, store, store, 1);
        const murv_forward_storage record = storage_record(streams, 0);
        // The child must die by SIGABRT and write exactly the message to stderr.
        EXPECT_EXIT(run_kernel<TypeParam>(p, st, 0, nt, &record, 1), ::testing::KilledBySignal(SIGABRT),
                    ::testing::Eq(std::string(kDispersionWithStorage)))
            << "store flags " << store << ", nt " << nt;
    }
}

TYPED_TEST(Tm2dForwardDeathTest, ExecuteForwardRefusesDispersionWithStorage) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape();
    shape.time_rows = 4;
    // One pole while the problem itself has dispersion off: in this test the dispersion comes from
    // the plan flag alone.
    shape.n_poles = 1;
    Problem<T> p = random_problem<T>(shape, 131);
    State<T> st = random_state(p, 132);
    murv_native_buffer_set set = buffer_set(p, st);
    // One storage buffer of four times the field size, counted through buffer_count 1 below.
    std::vector<T> buffer(4 * st.fields.ey.size());
    for (std::uint32_t flags : {MURV_FLAG_DISPERSION, MURV_FLAG_DISPERSION | MURV_FLAG_EPSILON_REQUIRES_GRAD}) {
        // Operation 0 for dispersion alone, operation 1 once an epsilon gradient is requested as
        // well; nt is 0 in both.
        murv_native_plan_config c = make_config(2, flags == MURV_FLAG_DISPERSION ? 0 : 1);
        c.dtype = TypeParam::dtype;
        c.accuracy = TypeParam::accuracy;
        c.flags = flags;
        c.nt = 0;
        c.n_shots = shape.n_shots;
        c.ny = shape.ny;
        c.nx = shape.nx;
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);
        murv_native_storage storage;
        std::memset(&storage, 0, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.buffer_count = 1;
        storage.buffers[0] = buffer.data();
        EXPECT_EXIT(murv_native_execute_forward(plan.get(), &set, &storage, nullptr),
                    ::testing::KilledBySignal(SIGABRT), ::testing::Eq(std::string(kDispersionWithStorage)))
            << "flags " << flags;
    }
}

}  // namespace
