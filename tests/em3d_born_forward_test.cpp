// EM3D Born forward kernels, with and without storage, in every variant:
// agreement with the plain reference of em3d_born_reference.hpp; the
// background is the plain forward kernel bit for bit; the scattered field is
// the derivative of the forward (central differences) and linear in the
// perturbations; the storing kernel equals the plain one and writes exactly
// the complete groups it is asked for, at the rows of the stored steps;
// chunked runs; calls without steps, shots or update box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "em3d_born_fixtures.hpp"
#include "em3d_born_reference.hpp"
#include "em3d_fixtures.hpp"
#include "em3d_reference.hpp"

namespace {

using namespace em3d_born_test;
using em3d_born_ref::kBackgroundCurl;
using em3d_born_ref::kBackgroundE;
using em3d_born_ref::kScatteredCurl;
using em3d_born_ref::kScatteredE;
using em3d_ref::Fields;
using em3d_ref::Grid;
using em3d_test::AllVariants;
using em3d_test::base_shape;
using em3d_test::rows_for;
using em3d_test::VariantNames;

template <typename T>
using Storage = em3d_born_ref::Storage<T>;
template <typename T>
using State = em3d_born_ref::State<T>;

template <class V>
class Em3dBornForward : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dBornForward, AllVariants, VariantNames);

constexpr i64 kInt64Max = std::numeric_limits<i64>::max();

template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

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

// Index of (row k, shot s, cell) in a snapshot buffer.
inline std::size_t snapshot_index(const Grid& g, i64 k, i64 s, i64 cell) {
    return static_cast<std::size_t>((k * g.n_shots + s) * g.cells() + cell);
}

// Whether any element of a buffer is not the snapshot sentinel.
template <typename T>
bool written_somewhere(const std::vector<T>& v) {
    return std::any_of(v.begin(), v.end(), [](T x) { return !same_bits(x, static_cast<T>(kSnapshotSentinel)); });
}

// --------------------------------------------------------------------------
// Agreement with the reference.
// --------------------------------------------------------------------------

struct Scenario {
    const char* name;
    Shape shape;
    i64 step_start, nt;
    bool storage = false;
    i64 step_ratio = 1;
    bool source = true, record = true;  // prepared_source, receiver_amplitudes given
};

// Sources and receivers of every kind in every scenario (em3d_fixtures.hpp):
// active, inactive, two sources on one cell, a receiver on a source cell,
// locations at and far beyond the cell count.
template <int A>
std::vector<Scenario> scenarios() {
    const auto with = [](auto&& change) {
        Shape s = base_shape<A>();
        change(s);
        return s;
    };
    return {
        {"CPML on all six faces, shared coefficients, sources into x, receivers on z", base_shape<A>(), 0, 4},
        {"ca per shot, later start, sources into z, receivers on y", with([](Shape& s) {
             s.ca_batched = true;
             s.source_component = 2;
             s.receiver_component = 1;
         }),
         3, 4},
        {"cb and cq per shot, component codes 3 and -1", with([](Shape& s) {
             s.cb_batched = s.cq_batched = true;
             s.source_component = 3;
             s.receiver_component = -1;
         }),
         1, 4},
        {"every coefficient per shot, all four groups every second step, codes 7 and 0", with([](Shape& s) {
             s.ca_batched = s.cb_batched = s.cq_batched = true;
             s.source_component = 7;
             s.receiver_component = 0;
         }),
         2, 5, true, 2},
        {"one shot, cq per shot, all four groups every step, codes 1 and 2", with([](Shape& s) {
             s.n_shots = 1;
             s.cq_batched = true;
             s.source_component = 1;
             s.receiver_component = 2;
         }),
         1, 3, true, 1},
        {"no prepared source and no background recording: the tangent source alone", with([](Shape& s) {
             s.cb_batched = true;
             s.source_component = 2;
             s.receiver_component = 2;
         }),
         2, 4, false, 1, false, false},
    };
}

// Both sets, both recordings and the four captured groups agree with the
// reference to rounding, scaled by the values compared.
TYPED_TEST(Em3dBornForward, AgreesWithThePlainReference) {
    using T = typename TypeParam::Real;
    std::uint64_t seed = 100;
    for (const Scenario& sc : scenarios<TypeParam::accuracy>()) {
        SCOPED_TRACE(sc.name);
        Shape shape = sc.shape;
        shape.time_rows = sc.step_start + sc.nt;
        BornProblem<T> p = random_born_problem<T>(shape, ++seed);
        if (!sc.source) p.base.sources.series.clear();
        State<T> start = random_born_state(p, ++seed);
        if (!sc.record) start.record.clear();

        State<T> got = start, want = start;
        if (sc.storage) {
            const i64 rows = rows_for(sc.step_start + sc.nt - 1, sc.step_ratio);
            Storage<T> got_storage = sentinel_born_storage<T>(p.grid(), rows, true, true, sc.step_ratio);
            Storage<T> want_storage = got_storage;
            run_born<TypeParam>(p, got, sc.step_start, sc.nt, &got_storage);
            run_born_reference<TypeParam>(p, want, sc.step_start, sc.nt, &want_storage);
            expect_close_storage(got_storage, want_storage, "");
            for (int j = 0; j < 4; ++j) EXPECT_TRUE(written_somewhere(want_storage.buffer[j][0])) << kGroupNames[j];
        } else {
            run_born<TypeParam>(p, got, sc.step_start, sc.nt, nullptr);
            run_born_reference<TypeParam>(p, want, sc.step_start, sc.nt, nullptr);
        }
        expect_close_born_state(got, want, "");
        // The reference moved both sets: the comparison is not between
        // untouched states.
        EXPECT_FALSE(same_fields(want.bg, start.bg));
        EXPECT_FALSE(same_fields(want.sc, start.sc));
    }
}

// --------------------------------------------------------------------------
// The background is the plain forward.
// --------------------------------------------------------------------------

struct BackgroundCase {
    const char* what;
    bool batched;
    bool storage;
    bool nan_scattered;  // scattered set and perturbations all NaN
};

const BackgroundCase kBackgroundCases[] = {
    {"plain kernel", false, false, false},
    {"storing kernel, all four groups every second step, coefficients per shot", true, true, false},
    {"plain kernel, NaN scattered set and perturbations, coefficients per shot", true, false, true},
    {"storing kernel, NaN scattered set and perturbations", false, true, true},
};

// The background set (fields and all twelve memories) and its recording are
// those of the plain forward kernel, bit for bit, whatever the scattered set
// and the perturbations hold.
TYPED_TEST(Em3dBornForward, BackgroundIsThePlainForwardBitForBit) {
    using T = typename TypeParam::Real;
    const i64 step_start = 2, nt = 5, step_ratio = 2;
    for (const BackgroundCase& bc : kBackgroundCases) {
        SCOPED_TRACE(bc.what);
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.time_rows = step_start + nt;
        shape.ca_batched = shape.cb_batched = shape.cq_batched = bc.batched;
        shape.source_component = 1;
        shape.receiver_component = 0;
        BornProblem<T> p = random_born_problem<T>(shape, 201);
        State<T> start = random_born_state(p, 202);
        if (bc.nan_scattered) {
            const T nan = std::numeric_limits<T>::quiet_NaN();
            for (std::vector<T>* v : start.sc.all()) std::fill(v->begin(), v->end(), nan);
            for (std::vector<T>* v : {&p.delta_ca, &p.delta_cb, &p.delta_source}) std::fill(v->begin(), v->end(), nan);
        }
        State<T> born = start;
        Storage<T> storage = sentinel_born_storage<T>(p.grid(), rows_for(step_start + nt - 1, step_ratio), true, true,
                                                      step_ratio);
        run_born<TypeParam>(p, born, step_start, nt, bc.storage ? &storage : nullptr);
        State<T> plain = start;
        run_plain_forward<TypeParam>(p, plain, step_start, nt);
        expect_same_fields(born.bg, plain.bg, "background");
        expect_same_bits(born.record, plain.record, "receiver_amplitudes");
        EXPECT_FALSE(same_fields(plain.bg, start.bg));
        EXPECT_NE(plain.record, start.record);
    }
}

// --------------------------------------------------------------------------
// Linearity.
// --------------------------------------------------------------------------

// Doubling delta_ca, delta_cb, the tangent source and the scattered start
// (memories included) doubles every scattered output exactly: the scattered
// fields and memories, the scattered recording and the scattered groups;
// the background outputs (fields, memories, recording, groups) keep their
// bits. With all of them zero (the
// tangent source zero or not given) every scattered output is 0.
TYPED_TEST(Em3dBornForward, ScatteredOutputsAreLinearInThePerturbations) {
    using T = typename TypeParam::Real;
    const i64 step_start = 1, nt = 5, step_ratio = 2;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.time_rows = step_start + nt;
    shape.ca_batched = true;
    const BornProblem<T> p = random_born_problem<T>(shape, 301);
    const State<T> start = random_born_state(p, 302);
    const Grid& g = p.grid();
    const i64 rows = rows_for(step_start + nt - 1, step_ratio);

    auto scaled = [&](T factor, bool tangent_source, Storage<T>& storage) {
        BornProblem<T> q = p;
        State<T> st = start;
        for (std::vector<T>* v : {&q.delta_ca, &q.delta_cb, &q.delta_source}) {
            for (T& x : *v) x *= factor;
        }
        if (!tangent_source) q.delta_source.clear();
        for (std::vector<T>* v : st.sc.all()) {
            for (T& x : *v) x *= factor;
        }
        storage = sentinel_born_storage<T>(g, rows, true, true, step_ratio);
        run_born<TypeParam>(q, st, step_start, nt, &storage);
        return st;
    };
    Storage<T> s1, s2, s0, s0_null;
    const State<T> once = scaled(T(1), true, s1);
    const State<T> twice = scaled(T(2), true, s2);
    const State<T> zeros[2] = {scaled(T(0), true, s0), scaled(T(0), false, s0_null)};
    const Storage<T>* zero_storage[2] = {&s0, &s0_null};

    expect_same_fields(twice.bg, once.bg, "background");
    expect_same_bits(twice.record, once.record, "receiver_amplitudes");
    for (int j : {kBackgroundE, kBackgroundCurl}) {
        for (int k = 0; k < 3; ++k) expect_same_bits(s2.buffer[j][k], s1.buffer[j][k], buffer_name(j, k));
    }

    // One scattered output: `keep` marks elements that hold what the caller
    // left there (no doubling, no zero).
    const auto check = [&](const std::string& name, const std::vector<T>& a, const std::vector<T>& b,
                           const std::vector<T>* zero_a, const std::vector<T>* zero_b, auto&& keep) {
        ASSERT_EQ(a.size(), b.size()) << name;
        int bad = 0;
        i64 changed = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            bool ok;
            if (keep(i)) {
                ok = same_bits(b[i], a[i]) && same_bits((*zero_a)[i], a[i]) && same_bits((*zero_b)[i], a[i]);
            } else {
                ok = same_bits(b[i], T(2) * a[i]) && (*zero_a)[i] == T(0) && (*zero_b)[i] == T(0);
                changed += a[i] != T(0);
            }
            if (!ok && bad++ < 3) {
                ADD_FAILURE() << name << "[" << i << "]: " << a[i] << ", doubled " << b[i] << ", zero "
                              << (*zero_a)[i] << " / " << (*zero_b)[i];
            }
        }
        EXPECT_GT(changed, 0) << name;
    };
    const auto none = [](std::size_t) { return false; };
    const auto sc1 = once.sc.all(), sc2 = twice.sc.all(), z0 = zeros[0].sc.all(), z1 = zeros[1].sc.all();
    for (std::size_t i = 0; i < sc1.size(); ++i) {
        check(std::string("scattered ") + em3d_ref::kFieldNames[i], *sc1[i], *sc2[i], z0[i], z1[i], none);
    }
    const std::size_t first_row = static_cast<std::size_t>(step_start * g.n_shots * p.base.receivers.per_shot);
    check("receiver_amplitudes_sc", once.record_sc, twice.record_sc, &zeros[0].record_sc, &zeros[1].record_sc,
          [&](std::size_t i) { return i < first_row; });
    for (int j : {kScatteredE, kScatteredCurl}) {
        for (int k = 0; k < 3; ++k) {
            const std::vector<T>& a = s1.buffer[j][k];
            check(buffer_name(j, k), a, s2.buffer[j][k], &zero_storage[0]->buffer[j][k],
                  &zero_storage[1]->buffer[j][k],
                  [&](std::size_t i) { return same_bits(a[i], static_cast<T>(kSnapshotSentinel)); });
        }
    }
}

// --------------------------------------------------------------------------
// The storing kernel: same results, and which groups it writes.
// --------------------------------------------------------------------------

// A change of usable storage asking for every group, and the groups it
// leaves written.
template <typename T>
struct StorageCase {
    std::string what;
    std::function<void(Storage<T>&)> change;
    bool written[4];
};

// The table: usable with every group, each usability condition broken,
// groups not asked for, every partial group (each buffer of each group null
// in turn, the other groups complete), and the intervals 0, -3 and 4.
template <typename T>
std::vector<StorageCase<T>> storage_cases() {
    const i64 element = sizeof(T);
    std::vector<StorageCase<T>> cases = {
        {"usable, all four groups", [](Storage<T>&) {}, {true, true, true, true}},
        {"storage_format 1", [](Storage<T>& s) { s.storage_format = 1; }, {false, false, false, false}},
        {"storage_mode 1", [](Storage<T>& s) { s.storage_mode = 1; }, {false, false, false, false}},
        {"snapshot_bytes one element short", [=](Storage<T>& s) { s.snapshot_bytes -= element; },
         {false, false, false, false}},
        {"snapshot_bytes one element over", [=](Storage<T>& s) { s.snapshot_bytes += element; },
         {false, false, false, false}},
        {"background flags clear, scattered buffers null",
         [](Storage<T>& s) {
             s.store_e = s.store_curl = false;
             for (int j : {kScatteredE, kScatteredCurl}) {
                 for (bool& b : s.present[j]) b = false;
             }
         },
         {false, false, false, false}},
        {"background flags clear, scattered groups given", [](Storage<T>& s) { s.store_e = s.store_curl = false; },
         {false, false, true, true}},
        {"curl flag clear", [](Storage<T>& s) { s.store_curl = false; }, {true, false, true, true}},
        {"every group missing one buffer",
         [](Storage<T>& s) {
             for (int j = 0; j < 4; ++j) s.present[j][(j + 1) % 3] = false;
         },
         {false, false, false, false}},
        {"scattered E with only its x buffer",
         [](Storage<T>& s) { s.present[kScatteredE][1] = s.present[kScatteredE][2] = false; },
         {true, true, false, true}},
        {"step_ratio 0", [](Storage<T>& s) { s.step_ratio = 0; }, {true, true, true, true}},
        {"step_ratio -3", [](Storage<T>& s) { s.step_ratio = -3; }, {true, true, true, true}},
        {"step_ratio 4", [](Storage<T>& s) { s.step_ratio = 4; }, {true, true, true, true}},
    };
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 3; ++k) {
            StorageCase<T> c{buffer_name(j, k) + " null: " + kGroupNames[j] + " group partial",
                             [j, k](Storage<T>& s) { s.present[j][k] = false; },
                             {true, true, true, true}};
            c.written[j] = false;
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

// Each case leaves fields, memories and both recordings bit for bit as the
// plain kernel does. A group is written exactly when storage is usable, it
// is asked for and all three of its buffers are given; row k of a written
// buffer then holds what the every-step run holds at row k r for the stored
// steps of the call, and every other element keeps its sentinel. A partial
// group writes nothing, not even through its non-null buffers.
TYPED_TEST(Em3dBornForward, StoringKernelEqualsThePlainOneAndWritesOnlyCompleteAskedGroups) {
    using T = typename TypeParam::Real;
    const i64 step_start = 1, nt = 6;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.time_rows = step_start + nt;
    shape.cb_batched = true;
    shape.source_component = 2;
    const BornProblem<T> p = random_born_problem<T>(shape, 401);
    const State<T> start = random_born_state(p, 402);
    const Grid& g = p.grid();
    const i64 rows = rows_for(step_start + nt - 1, 1);

    State<T> plain = start;
    run_born<TypeParam>(p, plain, step_start, nt, nullptr);
    Storage<T> every = sentinel_born_storage<T>(g, rows, true, true, 1);
    State<T> every_state = start;
    run_born<TypeParam>(p, every_state, step_start, nt, &every);
    const Storage<T> blank = sentinel_born_storage<T>(g, rows, true, true, 1);

    // Assigned, not constructed, in the loop: the buffers keep their memory.
    Storage<T> storage;
    std::vector<T> want;
    for (const StorageCase<T>& sc : storage_cases<T>()) {
        SCOPED_TRACE(sc.what);
        storage = blank;
        sc.change(storage);
        State<T> st = start;
        run_born<TypeParam>(p, st, step_start, nt, &storage);
        expect_same_born_state(st, plain, "storing vs plain");
        const i64 r = storage.interval();
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 3; ++k) {
                want = blank.buffer[j][k];
                if (sc.written[j]) {
                    for (i64 row = 0; row < rows; ++row) {
                        const i64 t = row * r;
                        if (t < step_start || t >= step_start + nt) continue;
                        std::copy_n(every.buffer[j][k].begin() + snapshot_index(g, t, 0, 0), g.n_shots * g.cells(),
                                    want.begin() + snapshot_index(g, row, 0, 0));
                    }
                    EXPECT_TRUE(written_somewhere(want)) << buffer_name(j, k);
                }
                expect_same_bits(storage.buffer[j][k], want, buffer_name(j, k));
            }
        }
    }
}

// --------------------------------------------------------------------------
// Captures.
// --------------------------------------------------------------------------

// step_ratio 2 over the steps 1 ... 6: rows 1, 2, 3 hold steps 2, 4, 6; row 0
// and the spare row 4 keep their sentinels, and so does every cell outside
// the update box. At each box cell of a stored step: the E groups hold both
// sets' E before the step, bit for bit (the state the plain kernel leaves
// one step earlier); the curl groups agree with the curl terms the
// reference forms from that state; and the step's new values, away from the
// source cells, are the fixed update expressions of exactly the captured
// values, bit for bit:
//   E^{n+1}    = fma(E^n, ca, curl cb)
//   E_sc^{n+1} = fma(E_sc^n, ca, fma(E^n, delta_ca, fma(curl_sc, cb, curl delta_cb))).
TYPED_TEST(Em3dBornForward, CapturesHoldTheValuesOfTheStoredSteps) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    const i64 step_ratio = 2, step_start = 1, nt = 6;
    Shape shape = base_shape<A>();
    shape.time_rows = step_start + nt;
    shape.ca_batched = shape.cq_batched = true;
    shape.source_component = 0;
    const BornProblem<T> p = random_born_problem<T>(shape, 501);
    const State<T> start = random_born_state(p, 502);
    const Grid& g = p.grid();
    const i64 cells = g.cells();
    const em3d_born_ref::Model<T> model = p.model();
    const i64 rows = rows_for(step_start + nt - 1, step_ratio);
    ASSERT_EQ(rows, 5);

    Storage<T> storage = sentinel_born_storage<T>(g, rows, true, true, step_ratio);
    State<T> whole = start;
    run_born<TypeParam>(p, whole, step_start, nt, &storage);

    std::set<std::pair<i64, i64>> source_cells;
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 j = 0; j < p.base.sources.per_shot; ++j) {
            source_cells.insert({s, p.base.sources.locations[s * p.base.sources.per_shot + j]});
        }
    }

    State<T> st = start;
    std::vector<bool> row_stored(rows, false);
    i64 checked = 0;
    for (i64 t = step_start; t < step_start + nt; ++t) {
        const State<T> before = st;
        run_born<TypeParam>(p, st, t, 1, nullptr);
        if (t % step_ratio != 0) continue;
        const i64 k = t / step_ratio;
        row_stored[k] = true;
        // The reference's curl terms from the kernel's state before the step.
        State<T> ref = before;
        Storage<T> ref_storage = sentinel_born_storage<T>(g, rows, true, true, step_ratio);
        run_born_reference<TypeParam>(p, ref, t, 1, &ref_storage);
        for (int j : {kBackgroundCurl, kScatteredCurl}) {
            for (int c = 0; c < 3; ++c) {
                std::vector<T> got(storage.buffer[j][c].begin() + snapshot_index(g, k, 0, 0),
                                   storage.buffer[j][c].begin() + snapshot_index(g, k + 1, 0, 0));
                std::vector<T> want(ref_storage.buffer[j][c].begin() + snapshot_index(g, k, 0, 0),
                                    ref_storage.buffer[j][c].begin() + snapshot_index(g, k + 1, 0, 0));
                expect_close(got, want, tolerance<T>(), buffer_name(j, c) + " row " + std::to_string(k));
            }
        }
        const std::vector<T>* e0[3] = {&before.bg.ex, &before.bg.ey, &before.bg.ez};
        const std::vector<T>* s0[3] = {&before.sc.ex, &before.sc.ey, &before.sc.ez};
        const std::vector<T>* e1[3] = {&st.bg.ex, &st.bg.ey, &st.bg.ez};
        const std::vector<T>* s1[3] = {&st.sc.ex, &st.sc.ey, &st.sc.ez};
        int bad = 0;
        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 z = 0; z < g.n[kZ]; ++z) {
                for (i64 y = 0; y < g.n[kY]; ++y) {
                    for (i64 x = 0; x < g.n[kX]; ++x) {
                        const i64 c[3] = {z, y, x};
                        if (!em3d_ref::in_box<A>(g, c)) continue;
                        const i64 cell = g.cell(c), i = s * cells + cell;
                        const std::size_t at = snapshot_index(g, k, s, cell);
                        const T ca = model.base.ca_at(s, cell), cb = model.base.cb_at(s, cell);
                        const T dca = model.delta_ca_at(s, cell), dcb = model.delta_cb_at(s, cell);
                        const bool source = source_cells.count({s, cell}) != 0;
                        for (int m = 0; m < 3; ++m) {
                            const T e = storage.buffer[kBackgroundE][m][at];
                            const T e_sc = storage.buffer[kScatteredE][m][at];
                            const T curl = storage.buffer[kBackgroundCurl][m][at];
                            const T curl_sc = storage.buffer[kScatteredCurl][m][at];
                            bool ok = same_bits(e, (*e0[m])[i]) && same_bits(e_sc, (*s0[m])[i]);
                            if (!source) {
                                ok = ok && same_bits((*e1[m])[i], std::fma(e, ca, curl * cb)) &&
                                     same_bits((*s1[m])[i],
                                               std::fma(e_sc, ca, std::fma(e, dca, std::fma(curl_sc, cb, curl * dcb))));
                                ++checked;
                            }
                            if (!ok && bad++ < 5) {
                                ADD_FAILURE() << "step " << t << ", shot " << s << ", cell " << z << "," << y << ","
                                              << x << ", component " << "xyz"[m];
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 0);
    expect_same_born_state(whole, st, "one call vs one call per step");

    // Everything else keeps its sentinel: rows of steps that are not stored,
    // the spare row, cells outside the box.
    for (int j = 0; j < 4; ++j) {
        for (int m = 0; m < 3; ++m) {
            int bad = 0;
            for (i64 k = 0; k < rows; ++k) {
                for (i64 s = 0; s < g.n_shots; ++s) {
                    for (i64 cell = 0; cell < cells; ++cell) {
                        const i64 c[3] = {cell / (g.n[kY] * g.n[kX]), cell / g.n[kX] % g.n[kY], cell % g.n[kX]};
                        const bool sentinel = same_bits(storage.buffer[j][m][snapshot_index(g, k, s, cell)],
                                                        static_cast<T>(kSnapshotSentinel));
                        if (sentinel == (row_stored[k] && em3d_ref::in_box<A>(g, c)) && bad++ < 3) {
                            ADD_FAILURE() << buffer_name(j, m) << " row " << k << ", shot " << s << ", cell " << cell
                                          << (sentinel ? " not written" : " written");
                        }
                    }
                }
            }
        }
    }
}

// step_ratio 4 over the steps 6 ... 11: step 8 alone is stored, into row 2.
// Rows 0, 1 and 3 keep every sentinel; row 2 holds both sets' E before
// step 8 on the box.
TYPED_TEST(Em3dBornForward, StepRatioFourFromStepSixFillsOnlyRowTwo) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    const i64 step_ratio = 4, step_start = 6, nt = 6, rows = 4;
    Shape shape = base_shape<A>();
    shape.time_rows = step_start + nt;
    const BornProblem<T> p = random_born_problem<T>(shape, 551);
    const State<T> start = random_born_state(p, 552);
    const Grid& g = p.grid();
    const i64 cells = g.cells();

    Storage<T> storage = sentinel_born_storage<T>(g, rows, true, true, step_ratio);
    State<T> st = start;
    run_born<TypeParam>(p, st, step_start, nt, &storage);
    State<T> before = start;
    run_born<TypeParam>(p, before, step_start, 8 - step_start, nullptr);

    const std::vector<T>* e[2][3] = {{&before.bg.ex, &before.bg.ey, &before.bg.ez},
                                     {&before.sc.ex, &before.sc.ey, &before.sc.ez}};
    for (int j = 0; j < 4; ++j) {
        for (int m = 0; m < 3; ++m) {
            int bad = 0;
            for (i64 k = 0; k < rows; ++k) {
                for (i64 s = 0; s < g.n_shots; ++s) {
                    for (i64 cell = 0; cell < cells; ++cell) {
                        const i64 c[3] = {cell / (g.n[kY] * g.n[kX]), cell / g.n[kX] % g.n[kY], cell % g.n[kX]};
                        const T got = storage.buffer[j][m][snapshot_index(g, k, s, cell)];
                        bool ok;
                        if (k != 2 || !em3d_ref::in_box<A>(g, c)) {
                            ok = same_bits(got, static_cast<T>(kSnapshotSentinel));
                        } else if (j == kBackgroundE || j == kScatteredE) {
                            ok = same_bits(got, (*e[j == kScatteredE][m])[s * cells + cell]);
                        } else {
                            ok = !same_bits(got, static_cast<T>(kSnapshotSentinel));
                        }
                        if (!ok && bad++ < 3) {
                            ADD_FAILURE() << buffer_name(j, m) << " row " << k << ", shot " << s << ", cell " << cell
                                          << ": " << got;
                        }
                    }
                }
            }
        }
    }
}

// --------------------------------------------------------------------------
// Runs cut into calls.
// --------------------------------------------------------------------------

struct ChunkCase {
    const char* what;
    bool storage;
    i64 step_ratio;
    std::vector<i64> chunks;
};

// Ten steps from step 1 as one call and as consecutive calls: fields,
// memories, both recordings and all four groups bit for bit.
TYPED_TEST(Em3dBornForward, RunSplitIntoCallsEqualsOneCall) {
    using T = typename TypeParam::Real;
    const i64 step_start = 1, nt = 10;
    // From step 1: {3, 4, 3} starts calls at the stored steps 4 and 8 of
    // step_ratio 2, and at 4 and 8 off the stored steps of step_ratio 3.
    const ChunkCase cases[] = {
        {"step_ratio 2, calls cut on stored steps", true, 2, {3, 4, 3}},
        {"step_ratio 3, calls cut off stored steps, an empty call", true, 3, {3, 0, 4, 3}},
        {"every step stored, one step per call", true, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"plain kernel", false, 1, {5, 5}},
    };
    for (const ChunkCase& cc : cases) {
        SCOPED_TRACE(cc.what);
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.time_rows = step_start + nt;
        shape.ca_batched = shape.cb_batched = true;
        const BornProblem<T> p = random_born_problem<T>(shape, 601);
        const State<T> start = random_born_state(p, 602);
        const i64 rows = rows_for(step_start + nt - 1, cc.step_ratio);

        Storage<T> whole_storage = sentinel_born_storage<T>(p.grid(), rows, true, true, cc.step_ratio);
        Storage<T> cut_storage = whole_storage;
        State<T> whole = start, cut = start;
        run_born<TypeParam>(p, whole, step_start, nt, cc.storage ? &whole_storage : nullptr);
        i64 t = step_start;
        for (i64 n : cc.chunks) {
            run_born<TypeParam>(p, cut, t, n, cc.storage ? &cut_storage : nullptr);
            t += n;
        }
        ASSERT_EQ(t, step_start + nt);
        expect_same_born_state(cut, whole, "chunked vs whole");
        expect_same_storage(cut_storage, whole_storage, "chunked vs whole");
        if (cc.storage) {
            for (int j = 0; j < 4; ++j) EXPECT_TRUE(written_somewhere(whole_storage.buffer[j][2])) << kGroupNames[j];
        }
    }
}

// --------------------------------------------------------------------------
// Calls without steps, shots or update box; locations beyond the shot.
// --------------------------------------------------------------------------

// nt 0 or -1, or no shot: neither kernel writes anything, with usable
// storage asking for every group.
TYPED_TEST(Em3dBornForward, NothingIsWrittenWithoutStepsOrShots) {
    using T = typename TypeParam::Real;
    for (auto [nt, shots] : {std::pair<i64, i64>{0, 3}, {-1, 3}, {3, 0}}) {
        for (const bool storing : {false, true}) {
            SCOPED_TRACE("nt " + std::to_string(nt) + ", shots " + std::to_string(shots) +
                         (storing ? ", storing kernel" : ", plain kernel"));
            Shape shape = base_shape<TypeParam::accuracy>();
            shape.time_rows = 5;
            // Arrays for three shots, so that a call that wrongly wrote
            // would have somewhere to write.
            BornProblem<T> p = random_born_problem<T>(shape, 701);
            const State<T> start = random_born_state(p, 702);
            Storage<T> storage = sentinel_born_storage<T>(p.grid(), 5, true, true, 1);
            const Storage<T> untouched = storage;
            p.base.model.grid.n_shots = shots;
            State<T> st = start;
            run_born<TypeParam>(p, st, 1, nt, storing ? &storage : nullptr);
            expect_same_born_state(st, start, "");
            expect_same_storage(storage, untouched, "");
        }
    }
}

// With one extent below the accuracy no field or memory of either set
// changes except by the sources, which are still added (into both sets),
// and both recordings are still written every step; no snapshot is
// written. The result is the reference's bit for bit (it only adds and
// copies).
TYPED_TEST(Em3dBornForward, ExtentsBelowTheAccuracyStillInjectAndRecord) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    const i64 step_start = 2, nt = 3;
    for (int axis = 0; axis < 3; ++axis) {
        for (const bool storing : {false, true}) {
            SCOPED_TRACE(std::string("axis ") + "zyx"[axis] + (storing ? ", storing kernel" : ", plain kernel"));
            Shape shape = base_shape<A>();
            shape.n[axis] = A - 1;
            shape.time_rows = step_start + nt;
            shape.source_component = axis;  // x, y, z in turn
            shape.receiver_component = 2 - axis;
            const BornProblem<T> p = random_born_problem<T>(shape, 801 + axis);
            const State<T> start = random_born_state(p, 811 + axis);
            const Grid& g = p.grid();
            Storage<T> storage = sentinel_born_storage<T>(g, rows_for(step_start + nt - 1, 1), true, true, 1);
            const Storage<T> untouched = storage;
            State<T> got = start, want = start;
            run_born<TypeParam>(p, got, step_start, nt, storing ? &storage : nullptr);
            run_born_reference<TypeParam>(p, want, step_start, nt, nullptr);
            expect_same_born_state(got, want, "reference");
            expect_same_storage(storage, untouched, "");

            // Only the sourced component changed, only at active source
            // cells; both recordings hold every row of the call.
            const i64 cells = g.cells();
            std::set<i64> sourced;
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 j = 0; j < p.base.sources.per_shot; ++j) {
                    const i64 loc = p.base.sources.locations[s * p.base.sources.per_shot + j];
                    if (loc >= 0 && loc < cells) sourced.insert(s * cells + loc);
                }
            }
            ASSERT_FALSE(sourced.empty());
            for (int set = 0; set < 2; ++set) {
                const auto a = (set ? got.sc : got.bg).all();
                const auto b = (set ? start.sc : start.bg).all();
                for (std::size_t v = 0; v < a.size(); ++v) {
                    int bad = 0;
                    for (std::size_t i = 0; i < a[v]->size(); ++i) {
                        const bool may_change = static_cast<int>(v) == axis && sourced.count(static_cast<i64>(i));
                        if (same_bits((*a[v])[i], (*b[v])[i]) == may_change && bad++ < 3) {
                            ADD_FAILURE() << (set ? "scattered " : "background ") << em3d_ref::kFieldNames[v] << "["
                                          << i << "]";
                        }
                    }
                }
            }
            const std::size_t first = static_cast<std::size_t>(step_start * g.n_shots * p.base.receivers.per_shot);
            for (const std::vector<T>* r : {&got.record, &got.record_sc}) {
                for (std::size_t i = 0; i < r->size(); ++i) {
                    EXPECT_EQ(same_bits((*r)[i], static_cast<T>(kReceiverSentinel)), i < first) << i;
                }
            }
        }
    }
}

// Sources and receivers at or beyond the cell count behave exactly like
// negative ones in both sets: the run equals the one whose every location
// is -1, bit for bit, and both recordings are 0 in every row of the call.
TYPED_TEST(Em3dBornForward, LocationsAtOrBeyondTheCellCountAreInactive) {
    using T = typename TypeParam::Real;
    const i64 step_start = 1, nt = 4, per = 4;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.transducers = false;
    shape.time_rows = step_start + nt;
    shape.source_component = 1;
    shape.receiver_component = 1;
    BornProblem<T> beyond = random_born_problem<T>(shape, 901);
    const i64 cells = beyond.grid().cells();
    const std::vector<i64> far = {cells, cells + 7, kInt64Max, cells * shape.n_shots};
    for (i64 s = 0; s < shape.n_shots; ++s) {
        beyond.base.sources.locations.insert(beyond.base.sources.locations.end(), far.begin(), far.end());
        beyond.base.receivers.locations.insert(beyond.base.receivers.locations.end(), far.begin(), far.end());
    }
    beyond.base.sources.per_shot = beyond.base.receivers.per_shot = per;
    std::mt19937_64 rng(902);
    beyond.base.sources.series = em3d_test::uniform<T>(rng, shape.time_rows * shape.n_shots * per, -1, 1);
    beyond.delta_source = em3d_test::uniform<T>(rng, shape.time_rows * shape.n_shots * per, -1, 1);
    BornProblem<T> negative = beyond;
    std::fill(negative.base.sources.locations.begin(), negative.base.sources.locations.end(), -1);
    std::fill(negative.base.receivers.locations.begin(), negative.base.receivers.locations.end(), -1);

    const State<T> start = random_born_state(beyond, 903);
    for (const bool storing : {false, true}) {
        SCOPED_TRACE(storing ? "storing kernel" : "plain kernel");
        Storage<T> sa = sentinel_born_storage<T>(beyond.grid(), rows_for(step_start + nt - 1, 1), true, true, 1);
        Storage<T> sb = sa;
        State<T> a = start, b = start;
        run_born<TypeParam>(beyond, a, step_start, nt, storing ? &sa : nullptr);
        run_born<TypeParam>(negative, b, step_start, nt, storing ? &sb : nullptr);
        expect_same_born_state(a, b, "beyond vs negative");
        expect_same_storage(sa, sb, "beyond vs negative");
        const std::size_t first = static_cast<std::size_t>(step_start * shape.n_shots * per);
        for (const std::vector<T>* r : {&a.record, &a.record_sc}) {
            for (std::size_t i = 0; i < r->size(); ++i) {
                ASSERT_TRUE(same_bits((*r)[i], i < first ? static_cast<T>(kReceiverSentinel) : T(0))) << i;
            }
        }
    }
}

// --------------------------------------------------------------------------
// The scattered field is the derivative of the forward (double variants).
// --------------------------------------------------------------------------

template <class V>
class Em3dBornDerivative : public ::testing::Test {};
using DoubleVariants = ::testing::Types<em3d_test::Variant<2, double>, em3d_test::Variant<4, double>,
                                        em3d_test::Variant<6, double>, em3d_test::Variant<8, double>>;
TYPED_TEST_SUITE(Em3dBornDerivative, DoubleVariants, VariantNames);

using BornState = em3d_born_ref::State<double>;
using Outputs = std::vector<std::vector<double>>;  // recording, then the eighteen arrays of a set

// The plain forward kernel at ca + h delta_ca, cb + h delta_cb,
// source + h delta_source, from the background start plus h times the
// scattered start (memories included): its recording and final set.
template <class V>
Outputs forward_at(const BornProblem<double>& p, const BornState& start, double h, i64 step_start, i64 nt) {
    BornProblem<double> q = p;
    em3d_ref::Model<double>& m = q.base.model;
    for (std::size_t i = 0; i < m.ca.size(); ++i) m.ca[i] += h * p.delta_ca[i];
    for (std::size_t i = 0; i < m.cb.size(); ++i) m.cb[i] += h * p.delta_cb[i];
    std::vector<double>& src = q.base.sources.series;
    for (std::size_t i = 0; i < src.size(); ++i) src[i] += h * p.delta_source[i];
    BornState st = start;
    const auto bg = st.bg.all();
    const auto sc = start.sc.all();
    for (std::size_t k = 0; k < bg.size(); ++k) {
        for (std::size_t i = 0; i < bg[k]->size(); ++i) (*bg[k])[i] += h * (*sc[k])[i];
    }
    run_plain_forward<V>(q, st, step_start, nt);
    Outputs out{st.record};
    for (const std::vector<double>* v : std::as_const(st.bg).all()) out.push_back(*v);
    return out;
}

template <class V>
Outputs central_difference(const BornProblem<double>& p, const BornState& start, double h, i64 step_start,
                           i64 nt) {
    Outputs plus = forward_at<V>(p, start, h, step_start, nt);
    const Outputs minus = forward_at<V>(p, start, -h, step_start, nt);
    for (std::size_t a = 0; a < plus.size(); ++a) {
        for (std::size_t i = 0; i < plus[a].size(); ++i) plus[a][i] = (plus[a][i] - minus[a][i]) / (2 * h);
    }
    return plus;
}

Outputs scattered_outputs(const BornState& st) {
    Outputs out{st.record_sc};
    for (const std::vector<double>* v : st.sc.all()) out.push_back(*v);
    return out;
}

// Array by array, the largest |got - want| over the largest |want|; the
// worst array's figure.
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

struct DerivativeCase {
    const char* what;
    i64 n_shots;
    bool ca_batched, cb_batched, cq_batched;
    i64 source_component;
    i64 step_start, nt;
};

const DerivativeCase kDerivativeCases[] = {
    {"three shots, shared coefficients, sources into x", 3, false, false, false, 0, 0, 5},
    {"three shots, every coefficient per shot, sources into z, later start", 3, true, true, true, 2, 3, 5},
    {"two shots, ca per shot only, sources into y", 2, true, false, false, 1, 1, 4},
    {"one shot, cb per shot only", 1, false, true, false, 2, 2, 4},
};

// Over several steps the scattered recording and the final scattered set
// (fields and memories) are the derivative of the forward's recording and
// final background set along (delta_ca, delta_cb, delta_prepared_source,
// scattered start): the central difference misses them by its h^2 term, so
// halving h divides the error by four, and the difference of two steps with
// that term cancelled matches them closely.
TYPED_TEST(Em3dBornDerivative, ScatteredFieldIsTheDerivativeOfTheForward) {
    std::uint64_t seed = 1000;
    for (const DerivativeCase& dc : kDerivativeCases) {
        SCOPED_TRACE(dc.what);
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.n_shots = dc.n_shots;
        shape.time_rows = dc.step_start + dc.nt;
        shape.ca_batched = dc.ca_batched;
        shape.cb_batched = dc.cb_batched;
        shape.cq_batched = dc.cq_batched;
        shape.source_component = dc.source_component;
        const BornProblem<double> p = random_born_problem<double>(shape, ++seed);
        BornState start = random_born_state(p, ++seed);
        std::fill(start.record.begin(), start.record.end(), 0.0);
        std::fill(start.record_sc.begin(), start.record_sc.end(), 0.0);

        BornState born = start;
        run_born<TypeParam>(p, born, dc.step_start, dc.nt, nullptr);
        const Outputs derivative = scattered_outputs(born);
        const double h = 1e-2;
        const Outputs coarse = central_difference<TypeParam>(p, start, h, dc.step_start, dc.nt);
        const Outputs fine = central_difference<TypeParam>(p, start, h / 2, dc.step_start, dc.nt);
        const double e_coarse = relative_error(coarse, derivative), e_fine = relative_error(fine, derivative);
        EXPECT_GT(e_coarse / e_fine, 3.9) << "errors " << e_coarse << ", " << e_fine;
        EXPECT_LT(e_coarse / e_fine, 4.1) << "errors " << e_coarse << ", " << e_fine;
        EXPECT_LT(e_fine, 1e-4);
        Outputs extrapolated = fine;
        for (std::size_t a = 0; a < fine.size(); ++a) {
            for (std::size_t i = 0; i < fine[a].size(); ++i) extrapolated[a][i] = (4 * fine[a][i] - coarse[a][i]) / 3;
        }
        EXPECT_LT(relative_error(extrapolated, derivative), 1e-10);
    }
}

// One step of the forward is a quadratic in h, so its central difference is
// its derivative up to rounding alone.
TYPED_TEST(Em3dBornDerivative, OneStepMatchesTheCentralDifferenceToRounding) {
    const i64 step_start = 2;
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.time_rows = step_start + 1;
    shape.ca_batched = shape.cq_batched = true;
    shape.source_component = 1;
    const BornProblem<double> p = random_born_problem<double>(shape, 1101);
    BornState start = random_born_state(p, 1102);
    std::fill(start.record.begin(), start.record.end(), 0.0);
    std::fill(start.record_sc.begin(), start.record_sc.end(), 0.0);
    BornState born = start;
    run_born<TypeParam>(p, born, step_start, 1, nullptr);
    for (const double h : {1e-1, 1e-2}) {
        EXPECT_LT(relative_error(central_difference<TypeParam>(p, start, h, step_start, 1), scattered_outputs(born)),
                  1e-12)
            << "h " << h;
    }
}

}  // namespace
