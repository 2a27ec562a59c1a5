// EM3D forward kernels and their entry points, in every variant, against the
// plain reference of em3d_reference.hpp and against themselves.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "em3d_fixtures.hpp"
#include "em3d_reference.hpp"
#include "front_door_fixtures.hpp"
#include "tm2d_fixtures.hpp"  // standard_cpml_axis: the same graded profiles serve both families

namespace {

using namespace em3d_test;
using em3d_ref::Fields;
using em3d_ref::Grid;
using em3d_ref::State;
using em3d_ref::Storage;

template <class V>
class Em3dForward : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dForward, AllVariants, VariantNames);

// Upper int64 extreme, used for PML bounds, component codes, locations and step starts that lie
// past any grid or overflow when steps are added.
constexpr i64 kInt64Max = std::numeric_limits<i64>::max();
// Lower int64 extreme, paired with kInt64Max so that one axis has pml0 at the top of the range and
// pml1 at the bottom, and the other axis the reverse.
constexpr i64 kInt64Min = std::numeric_limits<i64>::min();

// Compares the object representations byte by byte rather than with ==, so +0 and -0 count as
// different and two NaNs with the same bits count as equal. That is the meaning of "bit for bit"
// throughout these tests.
template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Walks the arrays of Fields::all() in the same order for both sides: any size mismatch or any
// differing byte returns false. Empty arrays skip memcmp, so it never receives the data pointer of
// an empty vector.
template <typename T>
bool same_fields(const Fields<T>& a, const Fields<T>& b) {
    const auto x = a.all(), y = b.all();
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i]->size() != y[i]->size() ||
            (!x[i]->empty() && std::memcmp(x[i]->data(), y[i]->data(), x[i]->size() * sizeof(T)) != 0)) {
            return false;
        }
    }
    return true;
}

// --------------------------------------------------------------------------
// Agreement with the reference.
// --------------------------------------------------------------------------

struct Scenario {
    const char* name;
    Shape shape;
    // step_start is absolute, so it selects the source row and, with storage, the stream row of
    // each stored step. The run covers step_start up to step_start + nt - 1.
    i64 step_start, nt;
    // Only when storage is set are store_epsilon, store_sigma, step_ratio and the slot flags used;
    // otherwise both runs go without a record and with step_ratio 0.
    bool storage = false;
    bool store_epsilon = false, store_sigma = false;
    // Row k of a stream is written on absolute step k * step_ratio. The last two scenarios pass 0
    // and -3 here to see how the kernel and the reference treat ratios that name no stored step.
    i64 step_ratio = 1;
    // epsilon_slots fills present[0..2] and sigma_slots fills present[3..5] of the storage, so
    // false stands for three null buffers of that group.
    bool epsilon_slots = true, sigma_slots = true;  // buffers given (else null)
};

// Builds the scenario list for one accuracy. Each entry after the first is base_shape<A>() changed
// by a lambda, so every scenario varies the base in one or two respects named in its title.
template <int A>
std::vector<Scenario> scenarios() {
    // Half the stencil width. For accuracy 4, h is 2, so the strip bounds h + 4, h + 2 and h + 3
    // below become 6, 4 and 5.
    constexpr i64 h = A / 2;
    // Takes a fresh copy of the base shape, applies the given change to it, and returns the copy,
    // so no scenario sees another's edits.
    const auto with = [](auto&& change) {
        Shape s = base_shape<A>();
        change(s);
        return s;
    };
    return {
        {"CPML on all six faces, strips of different widths", base_shape<A>(), 0, 5},
        {"every coefficient batched, later steps, sources into z, receivers on y", with([](Shape& s) {
             // All three coefficients batched, which moves the per-shot coefficient lookup off the
             // shared arrays for ca, cb and cq at once.
             s.ca_batched = s.cb_batched = s.cq_batched = true;
             s.source_component = 2;
             s.receiver_component = 1;
         }),
         4, 5},
        {"ca batched, pml_z1 below pml_z0, pml_y1 equal to pml_y0, sources into y, receivers on x",
         with([](Shape& s) {
             s.ca_batched = true;
             // The z strip end lies two below its start, so the strip bounds cross; y has both
             // bounds equal.
             s.pml0[kZ] = h + 4;
             s.pml1[kZ] = h + 2;
             s.pml0[kY] = s.pml1[kY] = h + 3;
             s.source_component = 1;
             s.receiver_component = 0;
         }),
         1, 5},
        {"cb and cq batched, one interior index on every axis, component codes 3 and -1", with([](Shape& s) {
             s.cb_batched = s.cq_batched = true;
             // pml1 = pml0 + 1 on every axis leaves exactly one index between the two strips. The
             // component codes 3 and -1 fall outside 0..2.
             for (int a = 0; a < 3; ++a) s.pml1[a] = s.pml0[a] + 1;
             s.source_component = 3;
             s.receiver_component = -1;
         }),
         2, 5},
        {"bounds at the int64 extremes and beyond the grid, extreme component codes", with([](Shape& s) {
             // z gets pml0 at the int64 maximum and pml1 at the minimum, and y the reverse. Bound
             // comparisons must not overflow when the stencil half-width is added to or subtracted
             // from these.
             s.pml0[kZ] = kInt64Max;
             s.pml1[kZ] = kInt64Min;
             s.pml0[kY] = kInt64Min;
             s.pml1[kY] = kInt64Max;
             // x spans the whole extent, from 0 to n, so the x strips are empty while y and z sit
             // at the extremes.
             s.pml0[kX] = 0;
             s.pml1[kX] = s.n[kX];
             // Source and receiver component codes at the int64 extremes, far outside 0..2.
             s.source_component = kInt64Min;
             s.receiver_component = kInt64Max;
         }),
         0, 4},
        {"nz equal to the accuracy, every z index in the strips", with([](Shape& s) {
             // With nz equal to the accuracy and both z bounds at h, every z index lies in one of
             // the two strips.
             s.n[kZ] = A;
             s.pml0[kZ] = s.pml1[kZ] = h;
         }),
         0, 4},
        {"every extent equal to the accuracy", with([](Shape& s) {
             // Every axis is cut to the accuracy, with strips one wider than h at the start. y
             // then has its bounds moved to 0 and A, so on y neither strip holds any index.
             for (int a = 0; a < 3; ++a) {
                 s.n[a] = A;
                 s.pml0[a] = h + 1;
                 s.pml1[a] = h;
             }
             s.pml0[kY] = 0;
             s.pml1[kY] = A;
         }),
         0, 4},
        {"nx one below the accuracy, with dispersion", with([](Shape& s) {
             // An extent one below the accuracy, combined with two poles, checks how the pole
             // terms behave when the grid is too narrow for the stencil.
             s.n[kX] = A - 1;
             s.dispersion = true;
             s.n_poles = 2;
         }),
         0, 4},
        {"ny one below the accuracy", with([](Shape& s) { s.n[kY] = A - 1; }), 1, 3},
        {"dispersion with two poles", with([](Shape& s) {
             s.dispersion = true;
             s.n_poles = 2;
             s.cb_batched = true;
             s.source_component = 2;
             s.receiver_component = 0;
         }),
         3, 5},
        {"dispersion without poles", with([](Shape& s) { s.dispersion = true; }), 1, 4},
        {"one shot, both stream groups every second step", with([](Shape& s) { s.n_shots = 1; }), 1, 6, true, true,
         true, 2},
        {"both stream groups every third step, ca and cb batched", with([](Shape& s) {
             // Storage every third step combined with two batched coefficients, with sources moved
             // to component 1.
             s.ca_batched = s.cb_batched = true;
             s.source_component = 1;
         }),
         2, 7, true, true, true, 3},
        {"epsilon group only, sigma buffers null, step_ratio 0", base_shape<A>(), 0, 4, true, true, false, 0, true,
         false},
        {"sigma group only, epsilon buffers null, step_ratio -3, cq batched",
         with([](Shape& s) { s.cq_batched = true; }), 1, 4, true, false, true, -3, false, true},
    };
}

// For each scenario, runs the reference and the kernel from one random start and compares the
// final states and, with storage, the streams. The seed is bumped before each draw, so every
// scenario and its state get their own random data.
TYPED_TEST(Em3dForward, AgreesWithThePlainReference) {
    using T = typename TypeParam::Real;
    std::uint64_t seed = 100;
    for (const Scenario& sc : scenarios<TypeParam::accuracy>()) {
        SCOPED_TRACE(sc.name);
        Shape shape = sc.shape;
        // One source row per absolute step up to the last one run, so steps from step_start on
        // find their amplitudes.
        shape.time_rows = sc.step_start + sc.nt;
        const Problem<T> p = random_problem<T>(shape, ++seed);
        const State<T> start = random_state(p, ++seed);

        State<T> want = start, got = start;
        if (sc.storage) {
            // Enough rows for the last step run (step_start + nt - 1) at this ratio. For the
            // second-step scenario that is step 6, row 3.
            const i64 rows = rows_for(sc.step_start + sc.nt - 1, sc.step_ratio);
            Storage<T> want_storage =
                sentinel_storage<T>(p.model.grid, rows, sc.store_epsilon, sc.store_sigma, sc.step_ratio);
            // Marks the buffers of each group as given or null, as the scenario says, before the
            // copy, so the reference and the kernel see the same null pattern.
            for (int j = 0; j < 6; ++j) want_storage.present[j] = j < 3 ? sc.epsilon_slots : sc.sigma_slots;
            // A copy of the sentinel-filled storage, so both sides start from identical stream
            // bytes and any row neither writes still compares equal.
            Storage<T> got_storage = want_storage;
            run_reference<TypeParam>(p, want, &want_storage, sc.step_start, sc.nt);
            // The record holds pointers into got_storage's vectors, so it is built only after
            // got_storage has its final contents and is never resized.
            const murv_forward_storage record = storage_record(got_storage);
            run_kernel<TypeParam>(p, got, sc.step_start, sc.nt, &record, sc.step_ratio);
            expect_close_streams(got_storage, want_storage, "");
        } else {
            run_reference<TypeParam>(p, want, nullptr, sc.step_start, sc.nt);
            // No record, with a step ratio of 0, which must not matter when nothing is stored.
            run_kernel<TypeParam>(p, got, sc.step_start, sc.nt, nullptr, 0);
        }
        // The state is compared within a tolerance, not bit for bit.
        expect_close_state(got, want, "");
        // The reference must have moved: the comparison is not between two
        // untouched states.
        EXPECT_FALSE(same_fields(want.fields, start.fields));
    }
}

// --------------------------------------------------------------------------
// What each update may change.
// --------------------------------------------------------------------------

// The axis of each CPML memory of Fields::all() (indices 6-17) and whether it
// belongs to the H update.
constexpr int kMemoryAxis[12] = {kY, kZ, kZ, kX, kX, kY, kZ, kY, kX, kZ, kY, kX};
// For each H component, the two axes along which its curl terms take differences. An H value is
// left as it was only at a box cell that is the last H index on both of these axes.
constexpr int kHFieldAxes[3][2] = {{kY, kZ}, {kZ, kX}, {kX, kY}};  // the terms of hx, hy, hz

// Tells whether the update of CPML memory j (element 6 + j of Fields::all()) may touch cell c. The
// cell must lie in the updated box, and its index along the memory's axis must lie in the strip.
// For the six E memories (j < 6) that is the E strip; for the six H memories it is the H strip,
// minus the last H index along that axis. Example: j 0 has axis kY, so only the y index of c is
// tested.
template <int A>
bool memory_visited(const Grid& g, int memory, const i64 (&c)[3]) {
    if (!em3d_ref::updates_run<A>(g) || !em3d_ref::in_box<A>(g, c)) return false;
    const int axis = kMemoryAxis[memory];
    const i64 i = c[axis];
    if (memory < 6) return em3d_ref::in_e_strip(i, g.pml0[axis], g.pml1[axis]);
    return !em3d_ref::at_last_h_index<A>(g, c, axis) && em3d_ref::in_h_strip(i, g.pml0[axis], g.pml1[axis]);
}

// Runs three steps with both stream groups stored on every step, with every
// CPML memory element NaN wherever no update may visit it: a memory read
// outside its strip, or at the last H index, poisons the fields.
template <class V>
void check_cell_sets(const i64 (&n)[3]) {
    using T = typename V::Real;
    // The tests use accuracy 2, 4, 6 and 8; h is half of it.
    constexpr int A = V::accuracy;
    constexpr i64 h = A / 2;
    SCOPED_TRACE("nz " + std::to_string(n[kZ]) + ", ny " + std::to_string(n[kY]) + ", nx " + std::to_string(n[kX]));
    Shape shape;
    shape.n_shots = 2;
    for (int a = 0; a < 3; ++a) shape.n[a] = n[a];
    // The z strips are one cell wider than h and the x strips two wider, while y uses exactly h,
    // so the three axes differ in how far the strips reach into the box. For grids narrower than
    // the accuracy, pml1 falls below pml0.
    shape.pml0[kZ] = h + 1;
    shape.pml1[kZ] = n[kZ] - h - 1;
    shape.pml0[kY] = h;
    shape.pml1[kY] = n[kY] - h;
    shape.pml0[kX] = h + 2;
    shape.pml1[kX] = n[kX] - h - 2;
    // cq batched, so the H update reads per-shot coefficients in this check.
    shape.cq_batched = true;
    shape.transducers = false;
    // Fixed seeds, so a failing grid reproduces the same problem and state.
    const Problem<T> p = random_problem<T>(shape, 7);
    const Grid& g = p.model.grid;
    State<T> start = random_state(p, 8);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const auto memories = start.fields.all();
    // Poisons every memory element that no update may visit. A NaN read from one of them would
    // reach E or H, which the finiteness check further down catches.
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 z = 0; z < n[kZ]; ++z) {
            for (i64 y = 0; y < n[kY]; ++y) {
                for (i64 x = 0; x < n[kX]; ++x) {
                    const i64 c[3] = {z, y, x};
                    for (int j = 0; j < 12; ++j) {
                        if (!memory_visited<A>(g, j, c)) (*memories[6 + j])[g.index(s, c)] = nan;
                    }
                }
            }
        }
    }
    const i64 nt = 3;
    // nt + 1 rows at step_ratio 1: steps 0, 1 and 2 write rows 0 to 2, and row 3 must keep its
    // sentinel everywhere.
    Storage<T> streams = sentinel_storage<T>(g, nt + 1, true, true, 1);
    Storage<T> want_streams = streams;
    State<T> got = start, want = start;
    const murv_forward_storage record = storage_record(streams);
    // The kernel and the reference get separate but identical stream buffers; their agreement is
    // checked first, before the per-cell rules below.
    run_kernel<V>(p, got, 0, nt, &record, 1);
    run_reference<V>(p, want, &want_streams, 0, nt);
    expect_close_state(got, want, "reference");
    expect_close_streams(streams, want_streams, "reference");

    // When updates do not run for this grid, no cell counts as in the box, so the rules below
    // require that nothing changed anywhere.
    const bool run = em3d_ref::updates_run<A>(g);
    int reported = 0;
    // Counts every failure but reports only the first eight, so one broken rule on a large grid
    // does not flood the output.
    const auto check = [&](bool ok, const std::string& what, i64 s, const i64 (&c)[3]) {
        if (!ok && reported++ < 8) {
            ADD_FAILURE() << what << " at shot " << s << ", cell " << c[0] << "," << c[1] << "," << c[2];
        }
    };
    const auto a = got.fields.all(), b = start.fields.all();
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 z = 0; z < n[kZ]; ++z) {
            for (i64 y = 0; y < n[kY]; ++y) {
                for (i64 x = 0; x < n[kX]; ++x) {
                    const i64 c[3] = {z, y, x};
                    const i64 i = g.index(s, c);
                    // An E component must change exactly on the cells of the box. The random start
                    // and the random coefficients make an unchanged box value count as a failure.
                    const bool box = run && em3d_ref::in_box<A>(g, c);
                    for (int k = 0; k < 3; ++k) {
                        check(same_bits((*a[k])[i], (*b[k])[i]) != box,
                              std::string(em3d_ref::kFieldNames[k]) + " changed outside / kept inside the box", s, c);
                        // An H component stays as it was at a box cell only where that cell is the
                        // last H index on both axes of its curl terms. Everywhere else in the box
                        // it must move.
                        const bool moves = box && !(em3d_ref::at_last_h_index<A>(g, c, kHFieldAxes[k][0]) &&
                                                    em3d_ref::at_last_h_index<A>(g, c, kHFieldAxes[k][1]));
                        check(same_bits((*a[3 + k])[i], (*b[3 + k])[i]) != moves,
                              std::string(em3d_ref::kFieldNames[3 + k]) + " changed where it may not / kept", s, c);
                        // Any NaN that reached E or H can only have come from a poisoned memory,
                        // since the start holds NaN nowhere else.
                        check(std::isfinite((*a[k])[i]) && std::isfinite((*a[3 + k])[i]),
                              "a memory outside its strip was read", s, c);
                    }
                    for (int j = 0; j < 12; ++j) {
                        // Each memory must change exactly where memory_visited says an update
                        // reaches it, and must keep its bits, including the poisoning NaN,
                        // everywhere else.
                        check(same_bits((*a[6 + j])[i], (*b[6 + j])[i]) != memory_visited<A>(g, j, c),
                              std::string(em3d_ref::kFieldNames[6 + j]) + " changed outside / kept inside its strip",
                              s, c);
                    }
                    for (i64 k = 0; k <= nt; ++k) {
                        // Streams are laid out row, then shot, then cell. For example, with 2
                        // shots of 100 cells, row 1, shot 1, cell 5 is element (1 * 2 + 1) * 100 +
                        // 5 = 305.
                        const std::size_t at = static_cast<std::size_t>((k * g.n_shots + s) * g.cells() + g.cell(c));
                        for (int j = 0; j < 6; ++j) {
                            // A stream element must differ from the sentinel exactly for box cells
                            // of rows 0 to nt - 1, and every element of row nt must keep it.
                            check(!same_bits(streams.slot[j][at], static_cast<T>(kSnapshotSentinel)) == (box && k < nt),
                                  std::string(kStreamNames[j]) + " stream row " + std::to_string(k), s, c);
                        }
                    }
                }
            }
        }
    }
}

// Each of the first three grids has one axis one below the accuracy; the others are equal to or
// just above it. For accuracy 4, the first grid is 3 by 7 by 8 in z, y, x.
TYPED_TEST(Em3dForward, ChangesExactlyTheCellsOfTheBoxAndTheMemoriesOfTheStrips) {
    constexpr i64 a = TypeParam::accuracy;
    const i64 grids[][3] = {{a - 1, a + 3, a + 4}, {a + 3, a - 1, a + 2}, {a + 2, a + 3, a - 1}, {a, a, a},
                            {a + 1, a, a + 2},     {a, a + 2, a + 1},     {a + 4, a + 5, a + 6}};
    for (const auto& n : grids) check_cell_sets<TypeParam>(n);
}

// --------------------------------------------------------------------------
// Sources and receivers.
// --------------------------------------------------------------------------

// Locations at or beyond the cell count behave exactly like negative ones:
// the run equals one whose every location is -1, and every recording is 0.
TYPED_TEST(Em3dForward, LocationsAtOrBeyondTheCellCountAreInactive) {
    using T = typename TypeParam::Real;
    // Transducers off, so the only locations are the ones added below and the comparison concerns
    // only the out-of-range ones.
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.transducers = false;
    shape.time_rows = 6;
    shape.source_component = 1;
    shape.receiver_component = 1;
    Problem<T> beyond = random_problem<T>(shape, 21);
    const i64 cells = beyond.model.grid.cells();
    // Four locations at or past one shot's cell count. The last equals the element count of all
    // shots together.
    const std::vector<i64> far = {cells, cells + 7, kInt64Max, cells * shape.n_shots};
    for (i64 s = 0; s < shape.n_shots; ++s) {
        beyond.sources.locations.insert(beyond.sources.locations.end(), far.begin(), far.end());
        beyond.receivers.locations.insert(beyond.receivers.locations.end(), far.begin(), far.end());
    }
    // The per-shot counts match the four locations appended for each shot.
    beyond.sources.per_shot = beyond.receivers.per_shot = 4;
    std::mt19937_64 rng(3);
    // Six rows, each holding n_shots × 4 amplitudes drawn from [-1, 1], so an out-of-range source
    // that injected anything would change the fields.
    beyond.sources.series = uniform<T>(rng, 6 * shape.n_shots * 4, -1, 1);
    // The copy differs from beyond only in its locations, which are all set to -1 below, so the
    // two runs must agree bit for bit.
    Problem<T> negative = beyond;
    std::fill(negative.sources.locations.begin(), negative.sources.locations.end(), -1);
    std::fill(negative.receivers.locations.begin(), negative.receivers.locations.end(), -1);

    const State<T> start = random_state(beyond, 22);
    State<T> a = start, b = start;
    run_kernel<TypeParam>(beyond, a, 1, 5, nullptr, 0);
    run_kernel<TypeParam>(negative, b, 1, 5, nullptr, 0);
    expect_same_state(a, b, "beyond vs negative");
    // One row of recordings holds n_shots × 4 values. The run covers steps 1 to 5, so every
    // recording from row 1 on must be exactly 0.
    const i64 row = shape.n_shots * 4;
    for (i64 i = 0; i < static_cast<i64>(a.receiver_amplitudes.size()); ++i) {
        const T want = i < row ? static_cast<T>(kReceiverSentinel) : T(0);  // row 0 is before the run
        ASSERT_TRUE(same_bits(a.receiver_amplitudes[i], want)) << "recording " << i;
    }
}

// --------------------------------------------------------------------------
// Runs cut into calls, and calls without steps or shots.
// --------------------------------------------------------------------------

struct ChunkCase {
    const char* name;
    bool dispersion;
    bool storage;
    bool store_epsilon, store_sigma;
    i64 step_ratio;
    std::vector<i64> chunks;
};

TYPED_TEST(Em3dForward, RunSplitIntoCallsEqualsOneCall) {
    using T = typename TypeParam::Real;
    const i64 step_start = 2, nt = 10;
    // From step 2: {1, 3, 3, 0, 3} starts calls at the stored steps 3, 6, 9
    // of step_ratio 3; {3, 2, 4, 1} starts them at 5, 7, 11, none a stored
    // step of step_ratio 2.
    const ChunkCase cases[] = {
        {"streams every third step, calls cut on stored steps", false, true, true, true, 3, {1, 3, 3, 0, 3}},
        {"streams every second step, calls cut off stored steps", false, true, true, true, 2, {3, 2, 4, 1}},
        {"sigma streams on every step, one step per call", false, true, false, true, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"dispersion", true, false, false, false, 1, {3, 0, 6, 1}},
        {"plain", false, false, false, false, 1, {2, 2, 2, 2, 2}},
    };
    // Every case uses the same seeds, so the whole and the chunked runs differ only in how the
    // steps are grouped into calls.
    for (const ChunkCase& cc : cases) {
        SCOPED_TRACE(cc.name);
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.dispersion = cc.dispersion;
        shape.n_poles = cc.dispersion ? 2 : 0;
        shape.cb_batched = true;
        shape.source_component = 2;
        shape.time_rows = step_start + nt;
        const Problem<T> p = random_problem<T>(shape, 31);
        const State<T> start = random_state(p, 32);
        // Rows for the last absolute step, 11, at the case's ratio. At ratio 3, for example, the
        // stored steps 3, 6 and 9 use rows 1 to 3.
        const i64 rows = rows_for(step_start + nt - 1, cc.step_ratio);

        State<T> whole = start;
        Storage<T> whole_streams = sentinel_storage<T>(p.model.grid, rows, cc.store_epsilon, cc.store_sigma, cc.step_ratio);
        // Sentinel storage kept aside, so the chunked run starts from the same stream bytes and
        // the whole run's writes can be detected.
        const Storage<T> untouched = whole_streams;
        const murv_forward_storage whole_record = storage_record(whole_streams);
        run_kernel<TypeParam>(p, whole, step_start, nt, cc.storage ? &whole_record : nullptr, cc.step_ratio);

        State<T> cut = start;
        Storage<T> cut_streams = untouched;
        // One record serves every chunk: each call is given its own absolute start t, and the rows
        // written depend only on that step and the ratio.
        const murv_forward_storage cut_record = storage_record(cut_streams);
        i64 t = step_start;
        for (i64 n : cc.chunks) {
            run_kernel<TypeParam>(p, cut, t, n, cc.storage ? &cut_record : nullptr, cc.step_ratio);
            t += n;
        }
        // Guards the chunk table itself: the calls must cover exactly the steps of the whole run.
        ASSERT_EQ(t, step_start + nt);
        expect_same_state(cut, whole, "chunked vs whole");
        expect_same_streams(cut_streams, whole_streams, "chunked vs whole");
        if (cc.storage) {
            // With storage, the first slot of a requested group must have been written, so the
            // chunked-versus-whole equality does not hold merely because nothing was written.
            EXPECT_NE(whole_streams.slot[cc.store_epsilon ? 0 : 3], untouched.slot[cc.store_epsilon ? 0 : 3]);
        }
    }
}

// No steps (nt 0 or negative) or no shots: nothing is written anywhere,
// dispersion and storage included.
TYPED_TEST(Em3dForward, NothingIsWrittenWithoutStepsOrShots) {
    using T = typename TypeParam::Real;
    // Pairs of step count and shot count: no steps, a negative step count, and no shots.
    for (auto [nt, shots] : {std::pair<i64, i64>{0, 2}, {-2, 2}, {3, 0}}) {
        for (bool storage : {false, true}) {
            SCOPED_TRACE("nt " + std::to_string(nt) + ", shots " + std::to_string(shots) +
                         (storage ? ", storage" : ", dispersion"));
            Shape shape = base_shape<TypeParam::accuracy>();
            shape.n_shots = 2;
            shape.time_rows = 4;
            // Dispersion is turned on only in the runs without storage, since dispersion together
            // with a record aborts (see the death tests at the end).
            shape.dispersion = !storage;
            shape.n_poles = 2;
            // Arrays for two shots, so that a call that wrongly wrote would
            // have somewhere to write.
            Problem<T> p = random_problem<T>(shape, 41);
            const State<T> start = random_state(p, 42);
            // Four rows sized for the two shots the arrays were built with, before the shot count
            // is lowered.
            Storage<T> streams = sentinel_storage<T>(p.model.grid, 4, true, true, 1);
            // The shot count is changed only after every array was sized for two shots.
            p.model.grid.n_shots = shots;
            State<T> got = start;
            const Storage<T> untouched = streams;
            const murv_forward_storage record = storage_record(streams);
            run_kernel<TypeParam>(p, got, 1, nt, storage ? &record : nullptr, 1);
            expect_same_state(got, start, "");
            expect_same_streams(streams, untouched, "");
        }
    }
}

// A call whose steps or array sizes 64-bit arithmetic cannot count has
// nothing it could work on: it writes nothing. The arrays are those of a
// small grid; the call names the sizes below.
TYPED_TEST(Em3dForward, CallsBeyondSixtyFourBitArithmeticWriteNothing) {
    using T = typename TypeParam::Real;
    // One run whose counts overflow: the absolute steps, the cells of one shot, the cells of all
    // shots, or the pole states.
    struct Case {
        const char* what;
        i64 step_start, nt, n_shots, nz, ny, nx, n_poles;
        bool dispersion;
    };
    // 2^20. The one-shot case has 2^21 × 2^21 × 2^22 = 2^64 cells, and the all-shots case has 8 ×
    // 2^60 = 2^63 cells. Both exceed the int64 maximum.
    const i64 big = i64{1} << 20;
    // Steps start at kInt64Max - 2 and count 5, so the last step is past the int64 maximum. The
    // pole case has 2^61 poles times 2 shots times at least four cells per shot, which also passes
    // 2^63.
    const Case cases[] = {
        {"steps beyond the int64 range", kInt64Max - 2, 5, 2, 0, 0, 0, 0, false},
        {"cells of one shot beyond the int64 range", 0, 2, 1, 2 * big, 2 * big, 4 * big, 0, false},
        {"cells of all shots beyond the int64 range", 0, 2, 8, big, big, big, 0, false},
        {"pole states beyond the int64 range", 0, 2, 2, 0, 0, 0, i64{1} << 61, true},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.transducers = false;
        shape.dispersion = cs.dispersion;
        shape.n_poles = cs.dispersion ? 1 : 0;
        Problem<T> p = random_problem<T>(shape, 45);
        const State<T> start = random_state(p, 46);
        Storage<T> streams = sentinel_storage<T>(p.model.grid, 3, true, true, 1);
        const Storage<T> untouched = streams;
        const murv_forward_storage record = storage_record(streams);
        Grid& g = p.model.grid;
        g.n_shots = cs.n_shots;
        // Only the grid cases replace the extents; the other cases keep the small grid the arrays
        // were built for.
        if (cs.nz > 0) {
            g.n[kZ] = cs.nz;
            g.n[kY] = cs.ny;
            g.n[kX] = cs.nx;
        }
        if (cs.dispersion) p.poles.n_poles = cs.n_poles;
        State<T> got = start;
        // The dispersion case goes without a record, since dispersion with a record aborts before
        // any size is checked.
        run_kernel<TypeParam>(p, got, cs.step_start, cs.nt, cs.dispersion ? nullptr : &record, 1);
        expect_same_state(got, start, "");
        expect_same_streams(streams, untouched, "");
    }
}

// --------------------------------------------------------------------------
// Snapshot streams.
// --------------------------------------------------------------------------

// Fields whose curl terms the test can form exactly: cq = 0 keeps H as set,
// no CPML strip reaches the box, the inverse spacings are powers of two, and
// H holds small integers, everywhere for accuracy 2 and otherwise on three
// isolated cells per shot (hx, hy, hz one each), placed so that every E
// component of every cell meets at most one non-zero stencil term. Every
// curl term is then one rounded product, whatever grouping the stencil sums
// use. ca (batched), cb and E are random; sources inject into y on cells of
// the box.
template <class V>
std::pair<Problem<typename V::Real>, State<typename V::Real>> exact_curl_fixture(i64 time_rows) {
    using T = typename V::Real;
    // Used below to switch the H fill between random small integers everywhere (accuracy 2) and
    // three isolated cells per shot.
    constexpr int A = V::accuracy;
    Shape shape = base_shape<A>();
    shape.n_shots = 2;
    // The strips reach no cell of the box, so the stencil sums are plain backward differences with
    // no CPML term.
    for (int a = 0; a < 3; ++a) {
        shape.pml0[a] = 0;
        shape.pml1[a] = shape.n[a];
    }
    shape.ca_batched = true;
    shape.transducers = false;
    shape.time_rows = time_rows;
    Problem<T> p = random_problem<T>(shape, 51);
    em3d_ref::Model<T>& m = p.model;
    const Grid& g = m.grid;
    // Inverse spacings 1, 2 and 0.5, all powers of two, so scaling a difference rounds nothing.
    m.rd[kZ] = 1;
    m.rd[kY] = 2;
    m.rd[kX] = static_cast<T>(0.5);
    m.dt = static_cast<T>(0.37);  // x / dt and x * (1 / dt) differ often in both types
    // cq = 0 leaves H unchanged, so the H that the E update meets is the H set below on every
    // step.
    std::fill(m.cq.begin(), m.cq.end(), T(0));
    std::mt19937_64 rng(52);
    p.sources.component = 1;
    p.sources.per_shot = 3;
    for (i64 s = 0; s < g.n_shots; ++s) {
        // Three sources per shot: the interior cell, its x neighbour and its y neighbour, so
        // several box cells receive amplitudes.
        const i64 middle = interior_cell(g.n, s);
        p.sources.locations.insert(p.sources.locations.end(), {middle, middle + 1, middle + g.n[kX]});
    }
    // One row of amplitudes per absolute step up to time_rows, with three values per shot.
    p.sources.series = uniform<T>(rng, time_rows * g.n_shots * 3, -1.0, 1.0);

    State<T> st = random_state(p, 53);
    Fields<T>& f = st.fields;
    std::uniform_int_distribution<int> small(-8, 8);
    for (std::vector<T>* v : {&f.hx, &f.hy, &f.hz}) {
        // For accuracy 2, every H value is a small integer from -8 to 8. For higher accuracies all
        // of H is cleared first, so only the three cells placed below are non-zero.
        for (T& x : *v) x = A == 2 ? static_cast<T>(small(rng)) : T(0);
    }
    if (A != 2) {
        // hx at (z, y, x), hy one z further, hz one y and one x further: ex
        // meets hy along z and hz along y only on different x, ey meets hx
        // and hz on different y, ez meets hx and hy on different z.
        for (i64 s = 0; s < g.n_shots; ++s) {
            // The position moves with the shot (y down by s, x up by s) and the values differ per
            // shot, so mixing up shots changes the results.
            const i64 z = g.n[kZ] / 2, y = g.n[kY] / 2 - s, x = g.n[kX] / 2 + s;
            f.hx[g.index(s, z, y, x)] = static_cast<T>(3 + s);
            f.hy[g.index(s, z + 1, y, x)] = static_cast<T>(-5);
            f.hz[g.index(s, z, y + 1, x + 1)] = static_cast<T>(7 - 2 * s);
        }
    }
    return {std::move(p), std::move(st)};
}

// The curl terms of the exact fixture: plain backward differences (no strip
// reaches the box).
template <int A, typename T>
void exact_curl(const em3d_ref::Model<T>& m, const Fields<T>& f, i64 s, const i64 (&c)[3], T (&out)[3]) {
    const Grid& g = m.grid;
    const auto d = [&](const std::vector<T>& v, int axis) {
        return em3d_ref::backward_difference<A, T>(g, v, s, c, axis, m.rd[axis]);
    };
    // ex takes d(hy)/dz minus d(hz)/dy; the other two follow in cyclic order.
    out[0] = d(f.hy, kZ) - d(f.hz, kY);
    out[1] = d(f.hz, kX) - d(f.hx, kZ);
    out[2] = d(f.hx, kY) - d(f.hy, kX);
}

// Other ways of writing the stream values. Each gives other bits on some
// cell of the fixture, so the comparison below can tell them apart from the
// fixed order.
template <typename T>
struct OtherOrder {
    const char* name;
    bool sigma;
    T (*value)(T ca, T cb, T e, T curl, T dt);
};

template <typename T>
const std::vector<OtherOrder<T>>& other_orders() {
    static const std::vector<OtherOrder<T>> all = {
        {"epsilon: factor divided by dt", false,
         [](T ca, T cb, T e, T curl, T dt) {
             return std::fma(curl, cb, std::fma(ca, e, -e)) * ((cb * -em3d_ref::eps0<T>()) / dt);
         }},
        {"epsilon: ca e - e rounded twice", false,
         [](T ca, T cb, T e, T curl, T dt) {
             return std::fma(curl, cb, ca * e - e) * ((cb * -em3d_ref::eps0<T>()) * (T(1) / dt));
         }},
        {"epsilon: difference of the new and the old E", false,
         [](T ca, T cb, T e, T curl, T dt) {
             return ((ca * e + cb * curl) - e) * ((cb * -em3d_ref::eps0<T>()) * (T(1) / dt));
         }},
        {"epsilon: EPS0 / dt formed first", false,
         [](T ca, T cb, T e, T curl, T dt) {
             return std::fma(curl, cb, std::fma(ca, e, -e)) * (cb * (-em3d_ref::eps0<T>() * (T(1) / dt)));
         }},
        {"sigma: ca e + e rounded twice", true,
         [](T ca, T cb, T e, T curl, T) { return ((ca * e + e) + cb * curl) * (cb * T(-0.5)); }},
        {"sigma: cb curl fused", true,
         [](T ca, T cb, T e, T curl, T) { return std::fma(cb, curl, std::fma(ca, e, e)) * (cb * T(-0.5)); }},
        {"sigma: sum of the old and the new E", true,
         [](T ca, T cb, T e, T curl, T) { return (e + (ca * e + cb * curl)) * (cb * T(-0.5)); }},
    };
    // Returns the same list on every call, so indices into it stay stable inside the test loop.
    return all;
}

// step_ratio 3 over the absolute steps 2 ... 8: rows 1 (step 3) and 2 (step
// 6) are written, over the box only; rows 0 and 3 are not. Each value is the
// fixed expression of E^n (the field before the step), ca, cb and the exact
// curl terms, bit for bit; the amplitudes injected on a stored step reach
// the streams only through E^n of a later stored step. One call over all
// steps writes the same bits as one call per step.
TYPED_TEST(Em3dForward, StreamsLandAtRowsOfTheStoredStepsInTheFixedOrder) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    // Steps 2 to 8 at ratio 3: steps 3 and 6 are stored, at rows 3 / 3 = 1 and 6 / 3 = 2. Four
    // rows give an untouched row on each side.
    const i64 step_ratio = 3, step_start = 2, nt = 7, rows = 4;
    auto [p, start] = exact_curl_fixture<TypeParam>(step_start + nt);
    const em3d_ref::Model<T>& m = p.model;
    const Grid& g = m.grid;
    const i64 cells = g.cells();

    State<T> st = start;
    Storage<T> streams = sentinel_storage<T>(g, rows, true, true, step_ratio);
    Storage<T> want = streams;
    const murv_forward_storage record = storage_record(streams);
    // The fixed epsilon expression is fed the rounded 1 / dt, while the alternative orders below
    // form their own factors from dt.
    const T inv_dt = T(1) / m.dt;
    std::vector<i64> differing(other_orders<T>().size(), 0);
    i64 nonzero_curls = 0;
    for (i64 t = step_start; t < step_start + nt; ++t) {
        // E^n, the field before the step, which is what the stream values of this step are formed
        // from.
        const Fields<T> before = st.fields;
        run_kernel<TypeParam>(p, st, t, 1, &record, step_ratio);
        // Only stored steps write a row; the other steps only advance the fields.
        if (t % step_ratio != 0) continue;
        const i64 k = t / step_ratio;
        const std::vector<T>* e[3] = {&before.ex, &before.ey, &before.ez};
        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 z = 0; z < g.n[kZ]; ++z) {
                for (i64 y = 0; y < g.n[kY]; ++y) {
                    for (i64 x = 0; x < g.n[kX]; ++x) {
                        const i64 c[3] = {z, y, x};
                        if (!em3d_ref::in_box<A>(g, c)) continue;
                        const i64 cell = g.cell(c);
                        T curl[3];
                        exact_curl<A, T>(m, before, s, c, curl);
                        const T ca = m.ca_at(s, cell), cb = m.cb_at(s, cell);
                        for (int j = 0; j < 3; ++j) {
                            // E of component j at this box cell, taken before the step.
                            const T en = (*e[j])[s * cells + cell];
                            const std::size_t at = static_cast<std::size_t>((k * g.n_shots + s) * cells + cell);
                            want.slot[j][at] = em3d_ref::epsilon_stream(ca, cb, en, curl[j], inv_dt);
                            want.slot[3 + j][at] = em3d_ref::sigma_stream(ca, cb, en, curl[j]);
                            // Counts the non-zero curl terms, so the fixture is known to exercise
                            // the curl part of the expression.
                            nonzero_curls += curl[j] != 0;
                            for (std::size_t o = 0; o < other_orders<T>().size(); ++o) {
                                const OtherOrder<T>& other = other_orders<T>()[o];
                                const T v = other.value(ca, cb, en, curl[j], m.dt);
                                // Counts the cells where an alternative order gives bits other
                                // than the fixed expression. Each count must end above 0, or the
                                // fixture could not tell that order from the fixed one.
                                differing[o] += !same_bits(v, want.slot[(other.sigma ? 3 : 0) + j][at]);
                            }
                        }
                    }
                }
            }
        }
    }
    // cq = 0 kept H as the fixture set it: the curl terms above are those
    // the kernel met.
    expect_same_bits(st.fields.hx, start.fields.hx, "hx");
    expect_same_bits(st.fields.hy, start.fields.hy, "hy");
    expect_same_bits(st.fields.hz, start.fields.hz, "hz");
    expect_same_streams(streams, want, "one call per step");
    // At least one curl term was non-zero, so the stream values depended on H and not only on E
    // and the coefficients.
    EXPECT_GT(nonzero_curls, 0);
    for (std::size_t o = 0; o < differing.size(); ++o) {
        EXPECT_GT(differing[o], 0) << "the fixture cannot tell \"" << other_orders<T>()[o].name
                                   << "\" from the fixed order";
    }

    // The same steps in a single call, which must match the step-by-step run in the state and in
    // every stream bit.
    State<T> whole = start;
    Storage<T> whole_streams = sentinel_storage<T>(g, rows, true, true, step_ratio);
    const murv_forward_storage whole_record = storage_record(whole_streams);
    run_kernel<TypeParam>(p, whole, step_start, nt, &whole_record, step_ratio);
    expect_same_state(whole, st, "one call vs one call per step");
    expect_same_streams(whole_streams, streams, "one call vs one call per step");
}

// Which records write which streams. Every case runs the same problem; the
// fields come out bit for bit as without a record, a stream that is written
// holds the bits of the fully usable run, and every other buffer keeps its
// bytes.
template <typename T>
struct RecordChange {
    const char* what;
    void (*change)(Storage<T>&, i64 element);
    bool epsilon_written, sigma_written;
};

// The cases share one problem. For double (e = 8), the "other element type" case sets
// snapshot_bytes to bytes / 8 × 4, and for float (e = 4) to bytes / 4 × 8, that is, the byte count
// of the other precision.
template <typename T>
std::vector<RecordChange<T>> record_changes() {
    return {
        {"usable, both groups", [](Storage<T>&, i64) {}, true, true},
        {"storage_format 1", [](Storage<T>& s, i64) { s.storage_format = 1; }, false, false},
        {"storage_format -1", [](Storage<T>& s, i64) { s.storage_format = -1; }, false, false},
        {"storage_mode 1", [](Storage<T>& s, i64) { s.storage_mode = 1; }, false, false},
        {"snapshot_bytes one element short", [](Storage<T>& s, i64 e) { s.snapshot_bytes -= e; }, false, false},
        {"snapshot_bytes one element over", [](Storage<T>& s, i64 e) { s.snapshot_bytes += e; }, false, false},
        {"snapshot_bytes of the other element type",
         [](Storage<T>& s, i64 e) { s.snapshot_bytes = s.snapshot_bytes / e * (12 - e); }, false, false},
        {"epsilon group with a null buffer, sigma not asked",
         [](Storage<T>& s, i64) {
             // The epsilon group is asked for but one of its buffers is null, and sigma is not
             // asked for, so no group is complete and requested.
             s.present[1] = false;
             s.store_sigma = false;
         },
         false, false},
        {"both asked, a null buffer in the sigma group", [](Storage<T>& s, i64) { s.present[5] = false; }, true,
         false},
        {"both asked, a null buffer in the epsilon group", [](Storage<T>& s, i64) { s.present[0] = false; }, false,
         true},
        {"epsilon flag alone, sigma buffers null",
         [](Storage<T>& s, i64) {
             s.store_sigma = false;
             // Epsilon alone with its three buffers present: the null sigma buffers must not stop
             // the epsilon group.
             s.present[3] = s.present[4] = s.present[5] = false;
         },
         true, false},
        {"sigma flag alone, epsilon buffers null",
         [](Storage<T>& s, i64) {
             s.store_epsilon = false;
             s.present[0] = s.present[1] = s.present[2] = false;
         },
         false, true},
        {"sigma flag alone, every buffer given",
         [](Storage<T>& s, i64) { s.store_epsilon = false; }, false, true},
        {"neither flag", [](Storage<T>& s, i64) { s.store_epsilon = s.store_sigma = false; }, false, false},
    };
}

// Runs the problem once with no record, once with a usable record, and once per record change. It
// checks that the fields never depend on the record and that each group is written exactly when
// the case says.
TYPED_TEST(Em3dForward, StorageIsWrittenOnlyWhenUsableAndOnlyForCompleteRequestedGroups) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.cb_batched = true;
    // Steps 1 to 4 at ratio 1, so the rows reach row 4.
    const i64 step_start = 1, nt = 4, step_ratio = 1, rows = rows_for(step_start + nt - 1, step_ratio);
    shape.time_rows = step_start + nt;
    const Problem<T> p = random_problem<T>(shape, 61);
    const Grid& g = p.model.grid;
    const State<T> start = random_state(p, 62);

    State<T> plain = start;
    // The reference fields: every record case must reproduce these bit for bit.
    run_kernel<TypeParam>(p, plain, step_start, nt, nullptr, 0);
    const Storage<T> blank = sentinel_storage<T>(g, rows, true, true, step_ratio);
    Storage<T> full = blank;
    {
        State<T> st = start;
        const murv_forward_storage record = storage_record(full);
        run_kernel<TypeParam>(p, st, step_start, nt, &record, step_ratio);
        expect_same_state(st, plain, "usable record vs no record");
    }
    // The usable record changes every slot, so a "not written" comparison against blank cannot
    // pass merely because nothing was ever written.
    for (int j = 0; j < 6; ++j) ASSERT_NE(full.slot[j], blank.slot[j]) << kStreamNames[j];

    for (const RecordChange<T>& rc : record_changes<T>()) {
        SCOPED_TRACE(rc.what);
        Storage<T> storage = blank;
        // The element size for T, used by the cases that shift snapshot_bytes by one element or
        // switch it to the other precision.
        rc.change(storage, static_cast<i64>(sizeof(T)));
        State<T> st = start;
        const murv_forward_storage record = storage_record(storage);
        run_kernel<TypeParam>(p, st, step_start, nt, &record, step_ratio);
        expect_same_state(st, plain, "fields with the record vs without");
        for (int j = 0; j < 6; ++j) {
            const bool written = j < 3 ? rc.epsilon_written : rc.sigma_written;
            expect_same_bits(storage.slot[j], written ? full.slot[j] : blank.slot[j], kStreamNames[j]);
        }
    }
}

// A kernel called directly with negative absolute steps writes no row before
// its buffers: the stored steps below 0 are skipped, those from 0 on land in
// their rows. Guard rows before and after each buffer keep their bytes.
TYPED_TEST(Em3dForward, NegativeStepsNeverWriteBeforeTheBuffers) {
    using T = typename TypeParam::Real;
    // As many guard rows as there are steps: enough for every row a stored
    // step would name if it were counted otherwise.
    const i64 step_start = -5, nt = 9, guard_rows = nt;
    // Steps -5 to 3. At ratio 2, the stored steps -4 and -2 are skipped and steps 0 and 2 land in
    // rows 0 and 1.
    for (i64 step_ratio : {1, 2, 3}) {
        SCOPED_TRACE("step_ratio " + std::to_string(step_ratio));
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.transducers = false;
        const Problem<T> p = random_problem<T>(shape, 71);
        const Grid& g = p.model.grid;
        const State<T> start = random_state(p, 72);
        const i64 rows = rows_for(step_start + nt - 1, step_ratio);
        // Elements in one stream row: all shots times the cells of one shot.
        const std::ptrdiff_t row = g.n_shots * g.cells();

        // Sentinel rows before and after the rows the kernel may use.
        Storage<T> guarded = sentinel_storage<T>(g, guard_rows + rows + guard_rows, true, true, step_ratio);
        murv_forward_storage record = storage_record(guarded);
        // Each record pointer is moved past the leading guard rows, so the kernel sees only the
        // middle rows as its buffer.
        for (int j = 0; j < 6; ++j) record.slots[j].data = guarded.slot[j].data() + guard_rows * row;
        State<T> got = start;
        run_kernel<TypeParam>(p, got, step_start, nt, &record, step_ratio);

        State<T> want = start;
        Storage<T> want_streams = sentinel_storage<T>(g, rows, true, true, step_ratio);
        run_reference<TypeParam>(p, want, &want_streams, step_start, nt);
        expect_close_state(got, want, "");
        const std::vector<T> guard(guard_rows * row, static_cast<T>(kSnapshotSentinel));
        for (int j = 0; j < 6; ++j) {
            const auto body = guarded.slot[j].begin() + guard_rows * row;
            expect_same_bits(std::vector<T>(guarded.slot[j].begin(), body), guard,
                             std::string(kStreamNames[j]) + " guard before the buffer");
            // The middle rows must hold what the reference wrote for the same steps, within the
            // tolerance.
            expect_close(std::vector<T>(body, body + rows * row), want_streams.slot[j], tolerance<T>(),
                         kStreamNames[j]);
            expect_same_bits(std::vector<T>(body + rows * row, guarded.slot[j].end()), guard,
                             std::string(kStreamNames[j]) + " guard after the buffer");
        }
    }
}

// --------------------------------------------------------------------------
// Dispersion.
// --------------------------------------------------------------------------

// One step from a random state, with and without dispersion, sources on. The
// E copies hold E^n of every cell; the E of each box cell is the
// dispersion-free value plus sum_p c_p J_p (one fused multiply-add per pole,
// at that cell), and every other cell is the dispersion-free value; every
// state of every cell is J a + (E^n + E^{n+1}) b with the product J a
// rounded, the sum rounded and one fused multiply-add, E^{n+1} including the
// injected amplitude. Without poles E is the dispersion-free E. With an
// extent below the accuracy no pole term is added, yet the states advance.
TYPED_TEST(Em3dForward, DispersionFollowsItsFixedOrder) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    struct Case {
        const char* what;
        i64 n_poles;
        bool narrow;
    };
    // Two poles, no poles, and two poles on a grid whose nx is below the accuracy.
    for (const Case& cs : {Case{"two poles", 2, false}, Case{"no poles", 0, false},
                           Case{"two poles, nx below the accuracy", 2, true}}) {
        SCOPED_TRACE(cs.what);
        Shape shape = base_shape<A>();
        shape.dispersion = true;
        shape.n_poles = cs.n_poles;
        shape.source_component = 0;
        shape.time_rows = 4;
        // nx one below the accuracy.
        if (cs.narrow) shape.n[kX] = A - 1;
        Problem<T> with = random_problem<T>(shape, 81);
        // An identical problem except that dispersion is off, giving the dispersion-free E against
        // which the pole terms are checked.
        Problem<T> without = with;
        without.dispersion = false;
        const Grid& g = with.model.grid;
        const i64 cells = g.cells(), poles = cs.n_poles;
        const State<T> start = random_state(with, 82);
        // One step, at absolute step 3, with sources on.
        const i64 t = 3;

        State<T> plain = start, disp = start;
        run_kernel<TypeParam>(without, plain, t, 1, nullptr, 0);
        run_kernel<TypeParam>(with, disp, t, 1, nullptr, 0);

        const std::vector<T>* e0[3] = {&start.fields.ex, &start.fields.ey, &start.fields.ez};
        const std::vector<T>* ep[3] = {&plain.fields.ex, &plain.fields.ey, &plain.fields.ez};
        const std::vector<T>* ed[3] = {&disp.fields.ex, &disp.fields.ey, &disp.fields.ez};
        i64 unfused_sum_differs = 0, unfused_state_differs = 0, moved = 0;
        int reported = 0;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("component " + std::to_string(k));
            // The dispersion run must keep E^n of every cell in e_prev, box or not.
            expect_same_bits(disp.e_prev[k], *e0[k], "E copy");
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 cell = 0; cell < cells; ++cell) {
                    const i64 i = s * cells + cell;
                    // Splits a linear cell index into z, y, x. With ny 5 and nx 6, cell 37 gives z
                    // 37 / 30 = 1, y 37 / 6 % 5 = 1, x 37 % 6 = 1.
                    const i64 c[3] = {cell / (g.n[kY] * g.n[kX]), cell / g.n[kX] % g.n[kY], cell % g.n[kX]};
                    T want = (*ep[k])[i];
                    if (em3d_ref::updates_run<A>(g) && em3d_ref::in_box<A>(g, c)) {
                        T sum = 0, unfused = 0;
                        for (i64 q = 0; q < poles; ++q) {
                            const T state = start.disp_state[k][(s * poles + q) * cells + cell];
                            // The pole sum uses one fused multiply-add per pole in pole order,
                            // starting from 0. The unfused sum is kept only to count how often it
                            // rounds differently.
                            sum = std::fma(state, with.poles.c[q * cells + cell], sum);
                            unfused = unfused + state * with.poles.c[q * cells + cell];
                        }
                        unfused_sum_differs += !same_bits(unfused, sum);
                        want = (*ep[k])[i] + sum;
                    }
                    // The middle cell takes two amplitudes into ex after
                    // the pole term, which rounds otherwise than adding the
                    // pole term to the plain result; its state is checked.
                    const bool source_here = k == 0 && cell == interior_cell(g.n, s);
                    if (!source_here && !same_bits((*ed[k])[i], want) && reported++ < 5) {
                        ADD_FAILURE() << "E at shot " << s << ", cell " << cell << ": " << (*ed[k])[i] << " vs "
                                      << want;
                    }
                    for (i64 q = 0; q < poles; ++q) {
                        const i64 at = (s * poles + q) * cells + cell;
                        const T j = start.disp_state[k][at];
                        const T a = with.poles.a[q * cells + cell], b = with.poles.b[q * cells + cell];
                        // E^n plus E^{n+1} of the dispersion run, rounded once. E^{n+1} already
                        // includes any injected amplitude.
                        const T both = (*e0[k])[i] + (*ed[k])[i];
                        // The new state: J a rounded, then (E^n + E^{n+1}) b added with one fused
                        // multiply-add.
                        const T next = std::fma(both, b, j * a);
                        unfused_state_differs += !same_bits(next, j * a + both * b);
                        // Counts states that actually moved, so that a kernel which never touched
                        // the states would be caught.
                        moved += !same_bits(next, j);
                        if (!same_bits(disp.disp_state[k][at], next) && reported++ < 5) {
                            ADD_FAILURE() << "state " << q << " at shot " << s << ", cell " << cell << ": "
                                          << disp.disp_state[k][at] << " vs " << next;
                        }
                    }
                }
            }
        }
        if (poles > 0) {
            EXPECT_GT(unfused_state_differs, 0) << "the fixture cannot tell an unfused state update";
            EXPECT_GT(moved, 0);
            // On the narrow grid no pole term is added to E, so only the state update can show
            // whether fusing is used.
            if (!cs.narrow) {
                EXPECT_GT(unfused_sum_differs, 0) << "the fixture cannot tell an unfused pole sum";
            }
        } else {
            // With no poles, the dispersion run must equal the plain run except that e_prev holds
            // E^n.
            expect_same_state(disp, [&] {
                State<T> w = plain;
                for (int k = 0; k < 3; ++k) w.e_prev[k] = *e0[k];
                return w;
            }(), "no poles");
        }
    }
}

// --------------------------------------------------------------------------
// Physics: a pulse leaves a homogeneous box through a standard CPML.
// --------------------------------------------------------------------------

template <typename T>
double field_energy(const Fields<T>& f) {
    // Sums the squares of all six components in double, so the float variants lose no precision in
    // the total.
    double e = 0;
    for (const std::vector<T>* v : {&f.ex, &f.ey, &f.ez, &f.hx, &f.hy, &f.hz}) {
        for (T x : *v) e += double(x) * x;
    }
    return e;
}

// Energy left at the end as a fraction of its peak, for a Ricker pulse
// injected into ez at the centre of a cube of unit spacing and wave speed.
template <class V>
double energy_left(bool absorbing) {
    using T = typename V::Real;
    // A cube of 24 cells on each side with strips 8 wide, run for 240 steps in calls of 20.
    const i64 n = 24, width = 8, nt = 240, chunk = 20;
    const double dt = 0.3, f0 = 0.1;
    Problem<T> p;
    em3d_ref::Model<T>& m = p.model;
    Grid& g = m.grid;
    g.n_shots = 1;
    for (int a = 0; a < 3; ++a) {
        g.n[a] = n;
        // Each axis has strips from 0 up to 8 and from 16 up to 24, and the box between them.
        g.pml0[a] = width;
        g.pml1[a] = n - width;
    }
    const i64 cells = g.cells();
    m.dt = static_cast<T>(dt);
    // A homogeneous medium: ca 1, and cb and cq equal to dt at unit spacing and unit wave speed.
    m.ca.assign(cells, T(1));
    m.cb.assign(cells, static_cast<T>(dt));
    m.cq.assign(cells, static_cast<T>(dt));
    // The same graded profiles for each axis, built for strip bounds 8 and 16, with dt, unit speed
    // and the pulse frequency.
    const tm2d_test::AxisProfiles<T> axis = tm2d_test::standard_cpml_axis<T>(n, width, n - width, dt, 1.0, f0);
    em3d_ref::Profiles<T>& pr = m.profiles;
    for (int a = 0; a < 3; ++a) {
        if (absorbing) {
            pr.a[a] = axis.a;
            pr.b[a] = axis.b;
            pr.k[a] = axis.k;
            pr.a_h[a] = axis.a_h;
            pr.b_h[a] = axis.b_h;
            pr.k_h[a] = axis.k_h;
        } else {
            // a = 0, b = 0, k = 1: the memories stay 0 and the box is closed.
            pr.a[a] = pr.b[a] = pr.a_h[a] = pr.b_h[a] = std::vector<T>(n, T(0));
            pr.k[a] = pr.k_h[a] = std::vector<T>(n, T(1));
        }
    }
    p.time_rows = nt;
    p.sources.per_shot = 1;
    p.sources.component = 2;
    // The linear index of the centre cell (12, 12, 12): (12 × 24 + 12) × 24 + 12 = 7212.
    p.sources.locations = {((n / 2) * n + n / 2) * n + n / 2};
    for (i64 t = 0; t < nt; ++t) {
        // A Ricker wavelet of frequency f0, delayed by 1.2 / f0 = 12 time units, that is, 40 steps
        // at dt 0.3.
        const double a = M_PI * f0 * (t * dt - 1.2 / f0);
        // Each amplitude is scaled by dt before it is injected into ez.
        p.sources.series.push_back(static_cast<T>(dt * (1 - 2 * a * a) * std::exp(-a * a)));
    }
    State<T> st;
    for (std::vector<T>* v : st.fields.all()) v->assign(cells, T(0));
    double peak = 0;
    // The peak is sampled after each call, that is, every 20 steps, 12 samples in all. A peak
    // between samples is missed, which only makes the ratio at the end larger.
    for (i64 t = 0; t < nt; t += chunk) {
        run_kernel<V>(p, st, t, chunk, nullptr, 0);
        peak = std::max(peak, field_energy(st.fields));
    }
    EXPECT_GT(peak, 0);
    // The energy after step 240 divided by the largest sampled energy.
    return field_energy(st.fields) / peak;
}

// Runs the same pulse with the graded CPML and with the strips switched off, and compares how much
// energy is left at the end.
TYPED_TEST(Em3dForward, PulseLeavesABoxThroughAStandardCpml) {
    const double absorbed = energy_left<TypeParam>(true);
    const double closed = energy_left<TypeParam>(false);
    std::ostringstream fractions;
    fractions << absorbed << " with CPML, " << closed << " closed";
    // Records both fractions in the test report, so drift can be followed without a failure.
    this->RecordProperty("energy_left", fractions.str());
    // Observed: at most 1.7e-6 of the peak is left with the CPML (accuracy 8,
    // whose layer has the fewest updated cells; 6e-10 to 2e-7 for the
    // others), 0.73 to 0.85 in the closed box.
    EXPECT_LT(absorbed, 2e-5) << "with CPML";
    EXPECT_GT(closed, 0.5) << "closed box";
}

// --------------------------------------------------------------------------
// The entry point, through murv_native_execute_forward.
// --------------------------------------------------------------------------

// The storage a host hands over.
struct StorageGiven {
    // Whether any storage record is passed to the entry point at all.
    bool given = false;
    // The buffer_count of the storage. Only buffers below it count as passed.
    std::uint32_t count = 0;
    // storage_format: 0 is full precision, and the cases use 1 for bfloat16 and -1 for an unknown
    // format.
    std::int32_t format = 0;
    i64 bytes_off = 0;       // snapshot_bytes minus one shot's cells, in elements
    unsigned null_mask = 0;  // bit j: buffers[j] is null
};

// One call to murv_native_execute_forward: the operation (0 forward, 1 vjp), the plan flags, the
// storage to pass, whether a workspace is passed, and the expected status.
struct DoorCase {
    const char* what;
    std::uint32_t operation;
    std::uint32_t flags;
    StorageGiven storage;
    bool workspace;
    murv_native_status want = MURV_NATIVE_OK;
};

// The two gradient flags, which ask the forward to store the epsilon and sigma stream groups.
constexpr std::uint32_t kEps = MURV_FLAG_EPSILON_REQUIRES_GRAD, kSig = MURV_FLAG_SIGMA_REQUIRES_GRAD;

// Operation 0 writes a group only when the storage can hold it (full
// precision, one shot's cells of T, the three buffers non-null and below
// buffer_count), and otherwise runs without it. An operation-1 plan that
// asks for a group whose storage cannot hold it is refused with status 1:
// its reverse half would read what the forward half did not write.
const DoorCase kDoorCases[] = {
    {"forward, no storage, ca and cq batched", 0, MURV_FLAG_CA_BATCHED | MURV_FLAG_CQ_BATCHED, {}, false},
    {"forward, both groups stored", 0, kEps | kSig | MURV_FLAG_CB_BATCHED, {true, 6}, true},
    {"forward, storage with no buffer counted", 0, kEps | kSig, {true, 0}, false},
    {"forward, bfloat16 storage: nothing stored", 0, kEps | kSig, {true, 6, 1}, false},
    {"forward, snapshot_bytes one element short: nothing stored", 0, kEps, {true, 6, 0, -1}, true},
    {"forward, a null buffer in the epsilon group: nothing stored", 0, kEps, {true, 6, 0, 0, 1u << 2}, false},
    {"forward, two buffers counted: nothing stored", 0, kEps | kSig, {true, 2}, false},
    {"forward, four buffers counted: only the epsilon group", 0, kEps | kSig, {true, 4}, false},
    {"vjp, both groups", 1, kEps | kSig, {true, 6}, false},
    {"vjp, epsilon group, three buffers counted, sigma buffers null", 1, kEps | MURV_FLAG_CA_BATCHED,
     {true, 3, 0, 0, 0x38}, true},
    {"vjp, sigma group, epsilon buffers null", 1, kSig, {true, 6, 0, 0, 0x07}, false},
    {"vjp, no gradient, bfloat16 storage", 1, 0, {true, 6, 1}, false},
    {"vjp, no gradient, no buffer counted", 1, 0x7, {true, 0}, false},
    {"forward, dispersion, no storage", 0, MURV_FLAG_DISPERSION, {}, false},
    {"vjp, dispersion, no buffer counted", 1, MURV_FLAG_DISPERSION, {true, 0}, true},
    {"vjp, epsilon, bfloat16 storage", 1, kEps, {true, 6, 1}, false, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, sigma, storage_format -1", 1, kSig, {true, 6, -1}, true, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, epsilon, snapshot_bytes one element over", 1, kEps, {true, 6, 0, 1}, false,
     MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, sigma, snapshot_bytes one element short", 1, kSig, {true, 6, 0, -1}, false,
     MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, epsilon, buffer 1 null", 1, kEps, {true, 6, 0, 0, 1u << 1}, false, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, both, buffer 5 null", 1, kEps | kSig, {true, 6, 0, 0, 1u << 5}, true, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, sigma, buffer 3 null, epsilon buffers fine", 1, kSig, {true, 6, 0, 0, 1u << 3}, false,
     MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, epsilon, two buffers counted", 1, kEps, {true, 2}, false, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, both, five buffers counted", 1, kEps | kSig, {true, 5}, false, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, sigma, no buffer counted", 1, kSig, {true, 0}, true, MURV_NATIVE_INVALID_ARGUMENT},
    {"vjp, both, no storage", 1, kEps | kSig, {}, false, MURV_NATIVE_INVALID_ARGUMENT},
};

// Whether the storage of a case can hold one group (0 epsilon, 1 sigma).
bool holds_group(const StorageGiven& sg, int group) {
    // A group needs storage to be passed, format 0, exactly one shot's cells of T in
    // snapshot_bytes, and buffer_count covering its three buffers. Example: with count 4, group 0
    // holds (4 ≥ 3) and group 1 does not (4 < 6).
    if (!sg.given || sg.format != 0 || sg.bytes_off != 0 || sg.count < 3u * (group + 1)) return false;
    // The group's three bits of the null mask must all be clear: bits 0 to 2 for epsilon, bits 3
    // to 5 for sigma.
    return ((sg.null_mask >> (3 * group)) & 7u) == 0;
}

// Every array a call only reads is as it was.
template <typename T>
void expect_same_inputs(const Problem<T>& got, const Problem<T>& want) {
    // Compares the model coefficients, the pole and source arrays, every profile and the locations
    // of the problem passed in with the copy made before the call.
    const em3d_ref::Model<T>&a = got.model, &b = want.model;
    for (auto [x, y] : {std::pair{&a.ca, &b.ca}, {&a.cb, &b.cb}, {&a.cq, &b.cq}, {&got.poles.a, &want.poles.a},
                        {&got.poles.b, &want.poles.b}, {&got.poles.c, &want.poles.c},
                        {&got.sources.series, &want.sources.series}}) {
        expect_same_bits(*x, *y, "a coefficient, pole or source array");
    }
    for (int axis = 0; axis < 3; ++axis) {
        const em3d_ref::Profiles<T>&p = a.profiles, &q = b.profiles;
        for (auto [x, y] : {std::pair{&p.a[axis], &q.a[axis]}, {&p.b[axis], &q.b[axis]}, {&p.k[axis], &q.k[axis]},
                            {&p.a_h[axis], &q.a_h[axis]}, {&p.b_h[axis], &q.b_h[axis]}, {&p.k_h[axis], &q.k_h[axis]}}) {
            expect_same_bits(*x, *y, "a profile");
        }
    }
    expect_same_bits(got.sources.locations, want.sources.locations, "source locations");
    expect_same_bits(got.receivers.locations, want.receivers.locations, "receiver locations");
}

// Every plan field the forward reads reaches the kernel: the run through
// murv_native_execute_forward equals the kernel called directly with the
// plan's values, bit for bit. The float variants must receive the floats
// nearest to the inverse spacings 0.1, 0.3, 0.7 and to dt 0.3. A refused
// call leaves every array, stream buffer, unread slot and record as it was.
TYPED_TEST(Em3dForward, ExecuteForwardFeedsThePlanIntoTheKernel) {
    using T = typename TypeParam::Real;
    // Steps 3 to 7 at ratio 2, so rows up to row 3 are needed for step 6.
    const i64 nt = 5, step_offset = 3, step_ratio = 2;
    const i64 rows = rows_for(step_offset + nt - 1, step_ratio);
    for (const DoorCase& dc : kDoorCases) {
        SCOPED_TRACE(dc.what);
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.n_shots = 2;
        shape.ca_batched = dc.flags & MURV_FLAG_CA_BATCHED;
        shape.cb_batched = dc.flags & MURV_FLAG_CB_BATCHED;
        shape.cq_batched = dc.flags & MURV_FLAG_CQ_BATCHED;
        shape.dispersion = dc.flags & MURV_FLAG_DISPERSION;
        shape.n_poles = 2;
        shape.time_rows = step_offset + nt;
        shape.source_component = 2;
        shape.receiver_component = -1;
        Problem<T> p = random_problem<T>(shape, 91);
        p.model.rd[kZ] = static_cast<T>(0.1);
        p.model.rd[kY] = static_cast<T>(0.3);
        p.model.rd[kX] = static_cast<T>(0.7);
        p.model.dt = static_cast<T>(0.3);
        // A copy taken before the call, to show afterwards that the call changed no array it only
        // reads.
        const Problem<T> inputs = p;
        const Grid& g = p.model.grid;
        const State<T> start = random_state(p, 92);
        const Storage<T> blank = sentinel_storage<T>(g, rows, true, true, step_ratio);

        murv_native_plan_config c = make_config(3, dc.operation);
        // The reserved bytes are non-zero, so a forward that read them would differ from the
        // direct kernel run.
        std::memset(c.reserved, 0x5C, sizeof c.reserved);
        c.dtype = TypeParam::dtype;
        c.accuracy = TypeParam::accuracy;
        c.flags = dc.flags | 0xFFC0u;  // and bits the forward does not read
        c.nt = nt;
        c.n_shots = g.n_shots;
        c.nz = g.n[kZ];
        c.ny = g.n[kY];
        c.nx = g.n[kX];
        c.n_sources_per_shot = p.sources.per_shot;
        c.n_receivers_per_shot = p.receivers.per_shot;
        c.step_ratio = step_ratio;
        c.step_offset = step_offset;
        c.n_poles = shape.n_poles;
        c.source_component = shape.source_component;
        c.receiver_component = shape.receiver_component;
        for (int a = 0; a < 3; ++a) {
            c.pml_bounds[a] = g.pml0[a];
            c.pml_bounds[3 + a] = g.pml1[a];
        }
        // The plan carries doubles. The model above holds the same values cast to T, so the direct
        // kernel run receives exactly what a correctly converted plan gives.
        c.inv_spacing[0] = 0.1;
        c.inv_spacing[1] = 0.3;
        c.inv_spacing[2] = 0.7;
        c.dt = 0.3;
        // The cell count and the source scale are set to values the run could not use. The bitwise
        // agreement with the direct run, which gets neither, shows the forward does not read them.
        c.n_cells = -4;
        c.source_scale = 77.0;
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);

        // Through the front door, with every slot the forward does not read,
        // every storage buffer past the sixth and the workspace pointing at
        // non-zero bytes.
        State<T> door = start;
        Storage<T> door_streams = blank;
        // Non-zero bytes behind every slot the forward does not read. Any write into them shows up
        // in the comparison after the call.
        std::vector<unsigned char> unread(4096, 0x3C);
        const std::vector<unsigned char> unread_before = unread;
        murv_native_buffer_set set = buffer_set(p, door);
        // Slot 4 is also pointed at the unread bytes, which makes it one of the slots the forward
        // must leave alone.
        set.buffers[4] = unread.data();
        for (int slot = MURV_SLOT_EM3D_RECEIVER_LOCATIONS + 1; slot < MURV_NATIVE_BUFFER_SLOTS; ++slot) {
            set.buffers[slot] = unread.data();
        }
        murv_native_storage storage;
        std::memset(&storage, 0x5A, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = dc.storage.format;
        storage.buffer_count = dc.storage.count;
        // One shot's cells of T, moved by the case's offset in elements.
        storage.snapshot_bytes = (g.cells() + dc.storage.bytes_off) * static_cast<i64>(sizeof(T));
        for (int j = 0; j < MURV_NATIVE_STORAGE_BUFFERS; ++j) {
            // Buffers past the sixth point at the unread bytes. Among the first six, a set mask
            // bit gives null and otherwise the stream vector.
            storage.buffers[j] = j >= 6                         ? static_cast<void*>(unread.data())
                                 : (dc.storage.null_mask >> j) & 1u ? nullptr
                                                                    : door_streams.slot[j].data();
        }
        murv_native_workspace workspace;
        std::memset(&workspace, 0x5A, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        workspace.buffer_count = 1;
        workspace.buffers[0] = unread.data();
        workspace.buffer_bytes[0] = unread.size();
        // Byte images of the three records, to show the call writes none of them.
        const auto set_bytes = bytes_of(set), storage_bytes = bytes_of(storage), workspace_bytes = bytes_of(workspace);

        ASSERT_EQ(murv_native_execute_forward(plan.get(), &set, dc.storage.given ? &storage : nullptr,
                                              dc.workspace ? &workspace : nullptr),
                  dc.want);
        EXPECT_EQ(bytes_of(set), set_bytes);
        EXPECT_EQ(bytes_of(storage), storage_bytes);
        EXPECT_EQ(bytes_of(workspace), workspace_bytes);
        EXPECT_EQ(unread, unread_before);
        expect_same_inputs(p, inputs);
        // A refused call must leave the state and the streams exactly as they were; the direct
        // comparison is then skipped.
        if (dc.want != MURV_NATIVE_OK) {
            expect_same_state(door, start, "refused request");
            expect_same_streams(door_streams, blank, "refused request");
            continue;
        }

        // The kernel called directly with what the plan says; the storage
        // record carries the counted buffers.
        State<T> direct = start;
        Storage<T> direct_streams = blank;
        murv_forward_storage record;
        std::memset(&record, 0, sizeof record);
        for (int j = 0; j < 6; ++j) {
            // The direct record gets a buffer only where the entry point would pass one: below
            // buffer_count and not masked null.
            const bool passed = j < static_cast<int>(dc.storage.count) && !((dc.storage.null_mask >> j) & 1u);
            record.slots[j].data = passed ? direct_streams.slot[j].data() : nullptr;
        }
        record.storage_format = dc.storage.format;
        record.snapshot_bytes = storage.snapshot_bytes;
        record.store_epsilon_snapshots = (dc.flags & kEps) != 0;
        record.store_sigma_snapshots = (dc.flags & kSig) != 0;
        // Storage passed with no buffer counted is run without a record, as is the case of no
        // storage at all.
        const bool with_record = dc.storage.given && dc.storage.count > 0;
        run_kernel<TypeParam>(p, direct, step_offset, nt, with_record ? &record : nullptr, step_ratio);

        expect_same_state(door, direct, "execute_forward vs kernel");
        expect_same_streams(door_streams, direct_streams, "execute_forward vs kernel");
        // Which groups must have been written, computed from the case itself and independent of
        // the kernel.
        const bool eps_written = (dc.flags & kEps) && holds_group(dc.storage, 0);
        const bool sig_written = (dc.flags & kSig) && holds_group(dc.storage, 1);
        for (int j = 0; j < 6; ++j) {
            EXPECT_EQ(door_streams.slot[j] != blank.slot[j], j < 3 ? eps_written : sig_written) << kStreamNames[j];
        }
        // The first pole state must change exactly when dispersion is on.
        EXPECT_EQ(door.disp_state[0] != start.disp_state[0], bool(dc.flags & MURV_FLAG_DISPERSION));
    }
}

// A missing configuration or buffer set: status 1 and nothing is touched.
TYPED_TEST(Em3dForward, EntryPointRefusesMissingRecords) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.time_rows = 4;
    Problem<T> p = random_problem<T>(shape, 111);
    State<T> st = random_state(p, 112);
    const State<T> start = st;
    const Grid& g = p.model.grid;
    Storage<T> streams = sentinel_storage<T>(g, 4, true, true, 1);
    const Storage<T> blank = streams;
    murv_native_buffer_set set = buffer_set(p, st);
    murv_native_storage storage;
    std::memset(&storage, 0, sizeof storage);
    storage.abi_version = MURV_NATIVE_ABI_VERSION;
    storage.struct_size = sizeof storage;
    storage.buffer_count = 6;
    storage.snapshot_bytes = g.cells() * static_cast<i64>(sizeof(T));
    for (int j = 0; j < 6; ++j) storage.buffers[j] = streams.slot[j].data();
    murv_native_plan_config c = make_config(3, 0);
    c.dtype = TypeParam::dtype;
    c.accuracy = TypeParam::accuracy;
    c.flags = kEps | kSig;
    c.nt = 3;
    c.n_shots = g.n_shots;
    c.nz = g.n[kZ];
    c.ny = g.n[kY];
    c.nx = g.n[kX];
    c.n_sources_per_shot = p.sources.per_shot;
    c.n_receivers_per_shot = p.receivers.per_shot;
    c.step_offset = 0;
    // The variant's own entry point takes the configuration directly. A null configuration, a null
    // buffer set, or both must give status 1.
    EXPECT_EQ(TypeParam::execute_forward(nullptr, &set, &storage, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(TypeParam::execute_forward(&c, nullptr, &storage, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(TypeParam::execute_forward(nullptr, nullptr, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    expect_same_state(st, start, "refused call");
    expect_same_streams(streams, blank, "refused call");
    // The same call with both records runs.
    EXPECT_EQ(TypeParam::execute_forward(&c, &set, &storage, nullptr), MURV_NATIVE_OK);
    EXPECT_FALSE(same_fields(st.fields, start.fields));
    EXPECT_NE(streams.slot[0], blank.slot[0]);
}

// --------------------------------------------------------------------------
// The abort path.
// --------------------------------------------------------------------------

template <class V>
class Em3dForwardDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs each death test in a freshly started process, rather than a fork
    // of the running one.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
TYPED_TEST_SUITE(Em3dForwardDeathTest, AllVariants, VariantNames);

const char kDispersionWithStorage[] = "EM3D dispersion with snapshot storage is unsupported\n";
// The expected standard-error text is 53 characters plus the terminating null; the check below
// compares the whole output against it.
static_assert(sizeof kDispersionWithStorage == 53 + 1);

// Before anything else: with no step to run, with no group asked, with a
// record that is not usable.
TYPED_TEST(Em3dForwardDeathTest, KernelRefusesDispersionWithStorage) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.dispersion = true;
    shape.n_poles = 2;
    shape.time_rows = 4;
    const Problem<T> p = random_problem<T>(shape, 121);
    State<T> st = random_state(p, 122);
    struct Case {
        const char* what;
        i64 nt;
        bool store;
        std::int64_t format;
    };
    // The abort must come before anything else: with steps and a usable record, with no steps and
    // no group, and with a bfloat16 record.
    for (const Case& cs : {Case{"usable record, both groups", 3, true, 0}, Case{"no steps, no group", 0, false, 0},
                           Case{"bfloat16 record", 2, true, 1}}) {
        // The group flags follow the case, so the no-group case passes a record that asks for
        // nothing.
        Storage<T> streams = sentinel_storage<T>(p.model.grid, 4, cs.store, cs.store, 1);
        streams.storage_format = cs.format;
        const murv_forward_storage record = storage_record(streams);
        // The child must die by SIGABRT, and its standard error must equal the message exactly.
        EXPECT_EXIT(run_kernel<TypeParam>(p, st, 0, cs.nt, &record, 1), ::testing::KilledBySignal(SIGABRT),
                    ::testing::Eq(std::string(kDispersionWithStorage)))
            << cs.what;
    }
}

TYPED_TEST(Em3dForwardDeathTest, ExecuteForwardRefusesDispersionWithStorage) {
    using T = typename TypeParam::Real;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.time_rows = 4;
    shape.n_poles = 1;
    Problem<T> p = random_problem<T>(shape, 131);
    State<T> st = random_state(p, 132);
    const Grid& g = p.model.grid;
    murv_native_buffer_set set = buffer_set(p, st);
    Storage<T> streams = sentinel_storage<T>(g, 4, true, true, 1);
    struct Case {
        const char* what;
        std::uint32_t operation, flags;
        i64 nt;
        std::int32_t format;
    };
    // Forward with both groups, forward with no steps and bfloat16 storage, and vjp without
    // gradients. The dispersion flag is added to each.
    for (const Case& cs : {Case{"forward, both groups", 0, kEps | kSig, 3, 0}, Case{"forward, no steps, bfloat16", 0, 0, 0, 1},
                           Case{"vjp, no gradient", 1, 0, 2, 0}}) {
        murv_native_plan_config c = make_config(3, cs.operation);
        c.dtype = TypeParam::dtype;
        c.accuracy = TypeParam::accuracy;
        c.flags = cs.flags | MURV_FLAG_DISPERSION;
        c.nt = cs.nt;
        c.n_shots = g.n_shots;
        c.nz = g.n[kZ];
        c.ny = g.n[kY];
        c.nx = g.n[kX];
        c.n_sources_per_shot = p.sources.per_shot;
        c.n_receivers_per_shot = p.receivers.per_shot;
        // One pole, matching the pole count the problem was built with.
        c.n_poles = 1;
        c.step_offset = 0;
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);
        murv_native_storage storage;
        std::memset(&storage, 0, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = cs.format;
        storage.buffer_count = 6;
        storage.snapshot_bytes = g.cells() * static_cast<i64>(sizeof(T));
        for (int j = 0; j < 6; ++j) storage.buffers[j] = streams.slot[j].data();
        // Every case passes six counted buffers of one shot's size, so only the combination of
        // dispersion with storage can explain the abort.
        EXPECT_EXIT(murv_native_execute_forward(plan.get(), &set, &storage, nullptr),
                    ::testing::KilledBySignal(SIGABRT), ::testing::Eq(std::string(kDispersionWithStorage)))
            << cs.what;
    }
}

}  // namespace
