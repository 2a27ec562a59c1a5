// The blocked EM3D forward and Born forward schedules against the
// step-by-step ones: the same fields, memories, dispersion states, E copies,
// recordings and snapshot streams to the bit, over a table of block shapes
// and problems, in every variant. Both schedules are called directly, so
// that small problems can run under any shape; the exported kernels' own
// choice is checked on a grid large enough to be blocked.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/shot_blocks.hpp"
#include "common/wavefront.hpp"
#include "counts_below_one.hpp"
#include "em3d/time_loops.hpp"
#include "em3d_born_fixtures.hpp"
#include "em3d_fixtures.hpp"

namespace {

using namespace em3d_test;
using em3d_born_test::BornProblem;
using em3d_ref::kX;
using em3d_ref::kY;
using em3d_ref::kZ;
namespace lib = murv::em3d;

// A problem of the table, by its update box rather than its extents, so that
// every accuracy gets the same box: `box` cells per axis (z, y, x), CPML
// strips of `strip` cells inside the box on both faces of each axis.
struct Geometry {
    i64 n_shots;
    i64 box[3];
    i64 strip[3];
    bool batched = false;
    i64 n_poles = 0;  // dispersion when positive (forward only)
    i64 source_component = MURV_COMPONENT_X, receiver_component = MURV_COMPONENT_Z;

    bool operator==(const Geometry&) const = default;
};

// Rows of the time series of every problem of the table: t0 + nt of every
// case stays below.
constexpr i64 kTimeRows = 16;

// One case: a problem, the steps, the streams and the shape of the blocked
// run. epsilon / sigma ask for the forward's streams, and for the Born
// forward's background E / curl groups (its scattered groups come with
// either).
struct Case {
    const char* name;
    Geometry geometry;
    i64 t0, nt;
    i64 depth, band, stripe;
    bool epsilon = false, sigma = false;
    i64 step_ratio = 1;
    std::vector<i64> chunks = {};  // the blocked run cut into calls of these steps
};

// Strips of 3 cells on every face, wider than every band and stripe below
// but the widest; 2 shots.
constexpr Geometry kGrid{2, {11, 12, 10}, {3, 3, 3}};
// One shot, strips of 2 and 4.
constexpr Geometry kOneShot{1, {9, 13, 8}, {2, 4, 2}};

constexpr Geometry batched(Geometry s) {
    s.batched = true;
    return s;
}
constexpr Geometry dispersive(Geometry s, i64 n_poles) {
    s.n_poles = n_poles;
    return s;
}
constexpr Geometry components(Geometry s, i64 source, i64 receiver) {
    s.source_component = source;
    s.receiver_component = receiver;
    return s;
}

const std::vector<Case> kCases = {
    {"depth_divides_nt", kGrid, 0, 8, 4, 3, 0},
    {"depth_not_dividing_nt_band_of_one_plane", kGrid, 0, 7, 3, 1, 0},
    {"nt_below_depth", kGrid, 0, 3, 8, 2, 0},
    {"band_wider_than_grid", kGrid, 0, 6, 2, 64, 0},
    {"stripes_narrower_than_strips", kGrid, 0, 9, 4, 2, 2},
    {"stripes_of_one_row", kOneShot, 0, 5, 3, 1, 1},
    {"deep_pass_wide_stripes", kGrid, 0, 11, 8, 3, 9},
    {"step_offset", kGrid, 5, 9, 4, 2, 4},
    {"one_shot_batched", batched(kOneShot), 2, 7, 3, 2, 5},
    // Sources and receivers on the same component: a recording sees the
    // step's injection.
    {"same_component_y", components(kGrid, 7, MURV_COMPONENT_Y), 1, 7, 3, 1, 2},
    {"same_component_z_one_shot", components(kOneShot, MURV_COMPONENT_Z, MURV_COMPONENT_Z), 0, 6, 4, 2, 3},
    {"streams_every_step", kGrid, 1, 8, 3, 2, 4, true, true, 1},
    // Passes start at steps 2, 6, 10: stored step 6 is on a pass boundary,
    // 3 and 9 are not.
    {"streams_ratio_3", components(kGrid, MURV_COMPONENT_Y, MURV_COMPONENT_Y), 2, 10, 4, 1, 3, true, true, 3},
    {"epsilon_only", kOneShot, 0, 7, 3, 2, 0, true, false, 1},
    {"sigma_only_ratio_3", batched(kGrid), 3, 9, 4, 3, 5, false, true, 3},
    {"dispersion", dispersive(kGrid, 2), 1, 9, 4, 2, 5},
    {"dispersion_one_pole_one_shot", dispersive(components(kOneShot, 1, 1), 1), 0, 6, 6, 1, 1},
    {"dispersion_batched", dispersive(batched(kGrid), 3), 0, 5, 2, 1, 0},
    // Calls start at steps 0, 3 and 9, all stored.
    {"chunked_on_stored_steps", kGrid, 0, 12, 4, 2, 4, true, true, 3, {3, 6, 3}},
    {"chunked_single_steps", dispersive(kGrid, 1), 0, 5, 3, 2, 0, false, false, 1, {1, 2, 1, 1}},
};

// One more source and receiver per plane of every shot, inside and outside
// the box, at rows and columns that vary from plane to plane, so that some
// sit on the edges of every band and stripe; on even planes the receiver
// shares the source's cell.
template <typename T>
void add_transducers_on_every_plane(Problem<T>& p, std::uint64_t seed) {
    const em3d_ref::Grid& g = p.model.grid;
    const i64 nz = g.n[kZ], ny = g.n[kY], nx = g.n[kX];
    const auto widen = [&](std::vector<i64>& loc, i64& per_shot, bool receivers) {
        std::vector<i64> out;
        for (i64 s = 0; s < g.n_shots; ++s) {
            out.insert(out.end(), loc.begin() + s * per_shot, loc.begin() + (s + 1) * per_shot);
            for (i64 z = 0; z < nz; ++z) {
                const i64 shift = receivers && z % 2 == 1 ? 2 : 0;
                const i64 y = (3 * z + s + shift) % ny, x = (5 * z + 2 * s + shift) % nx;
                out.push_back((z * ny + y) * nx + x);
            }
        }
        loc = out;
        per_shot += nz;
    };
    widen(p.sources.locations, p.sources.per_shot, false);
    widen(p.receivers.locations, p.receivers.per_shot, true);
    std::mt19937_64 rng(seed);
    p.sources.series = uniform<T>(rng, p.time_rows * g.n_shots * p.sources.per_shot, -1.0, 1.0);
}

template <int A>
Shape shape_of(const Geometry& geometry, i64 time_rows) {
    constexpr i64 h = A / 2;
    Shape sh;
    sh.n_shots = geometry.n_shots;
    for (int a = 0; a < 3; ++a) {
        // The box is h ... n - h: box cells need n = box + 2h - 1.
        sh.n[a] = geometry.box[a] + 2 * h - 1;
        sh.pml0[a] = h + geometry.strip[a];
        sh.pml1[a] = sh.n[a] - h + 1 - geometry.strip[a];
    }
    sh.ca_batched = sh.cb_batched = sh.cq_batched = geometry.batched;
    sh.dispersion = geometry.n_poles > 0;
    sh.n_poles = geometry.n_poles;
    sh.time_rows = time_rows;
    sh.source_component = geometry.source_component;
    sh.receiver_component = geometry.receiver_component;
    return sh;
}

template <int A, typename T>
Problem<T> problem_of(const Geometry& geometry, i64 time_rows, std::uint64_t seed) {
    Problem<T> p = random_problem<T>(shape_of<A>(geometry, time_rows), seed);
    add_transducers_on_every_plane(p, seed + 1);
    return p;
}

murv::Wavefront wavefront_of(const Case& c, const em3d_ref::Grid& g, int accuracy) {
    return {g.n[kZ], accuracy / 2, c.depth, c.band, g.n[kY], c.stripe};
}

// ---------------------------------------------------------------------------
// The library's description of a reference problem.
// ---------------------------------------------------------------------------

inline lib::Grid grid_of(const em3d_ref::Grid& g) {
    return {g.n_shots, g.n[kZ],    g.n[kY],    g.n[kX],    g.cells(), g.pml0[kZ],
            g.pml1[kZ], g.pml0[kY], g.pml1[kY], g.pml0[kX], g.pml1[kX]};
}

template <typename T>
lib::Profiles<T> profiles_of(const em3d_ref::Profiles<T>& p) {
    const auto axis = [&](int a) { return lib::AxisProfiles<T>{p.a[a].data(), p.b[a].data(), p.k[a].data()}; };
    const auto half = [&](int a) {
        return lib::AxisProfiles<T>{p.a_h[a].data(), p.b_h[a].data(), p.k_h[a].data()};
    };
    return {axis(kZ), axis(kY), axis(kX), half(kZ), half(kY), half(kX)};
}

template <typename T>
lib::Fields<T> fields_of(em3d_ref::Fields<T>& f) {
    return {f.ex.data(),       f.ey.data(),       f.ez.data(),       f.hx.data(),       f.hy.data(),
            f.hz.data(),       f.psi_ex_y.data(), f.psi_ex_z.data(), f.psi_ey_z.data(), f.psi_ey_x.data(),
            f.psi_ez_x.data(), f.psi_ez_y.data(), f.psi_hx_z.data(), f.psi_hx_y.data(), f.psi_hy_x.data(),
            f.psi_hy_z.data(), f.psi_hz_y.data(), f.psi_hz_x.data()};
}

// The forward run of a problem over a state, writing the streams of
// `storage` (when given) as the kernel takes them.
template <int A, typename T>
struct ForwardCall {
    lib::Dispersion<T> dispersion;
    lib::ForwardRun<A, T> run;

    static lib::ForwardRun<A, T> run_of(const Problem<T>& p, em3d_ref::State<T>& st, em3d_ref::Storage<T>* storage,
                                        const lib::Dispersion<T>* dispersion) {
        const em3d_ref::Model<T>& m = p.model;
        const lib::Grid g = grid_of(m.grid);
        const lib::Fields<T> f = fields_of(st.fields);
        lib::ForwardStreams<T> streams;
        if (storage != nullptr) {
            const auto take = [&](int group, bool wanted, int first) {
                streams.groups.take(group, wanted, data_or_null(storage->slot[first]),
                                    data_or_null(storage->slot[first + 1]), data_or_null(storage->slot[first + 2]));
            };
            take(lib::kEpsilon, storage->store_epsilon, 0);
            take(lib::kSigma, storage->store_sigma, 3);
            streams.groups.every(storage->step_ratio);
            streams.inv_dt = T(1) / m.dt;
        }
        T* source_field = lib::e_component(f, p.sources.component);
        T* receiver_field = lib::e_component(f, p.receivers.component);
        return {g,
                lib::Box<A>(g),
                profiles_of(m.profiles),
                f,
                {m.ca.data(), m.ca_batched},
                {m.cb.data(), m.cb_batched},
                {m.cq.data(), m.cq_batched},
                lib::Stencils<A, T>(m.rd[kZ], m.rd[kY], m.rd[kX]),
                dispersion,
                streams,
                !p.sources.locations.empty(),
                source_field,
                data_or_null(p.sources.series),
                data_or_null(p.sources.locations),
                p.sources.per_shot,
                !p.receivers.locations.empty(),
                receiver_field,
                data_or_null(st.receiver_amplitudes),
                data_or_null(p.receivers.locations),
                p.receivers.per_shot};
    }

    ForwardCall(const Problem<T>& p, em3d_ref::State<T>& st, em3d_ref::Storage<T>* storage)
        : dispersion{data_or_null(p.poles.a),
                     data_or_null(p.poles.b),
                     data_or_null(p.poles.c),
                     {data_or_null(st.disp_state[0]), data_or_null(st.disp_state[1]), data_or_null(st.disp_state[2])},
                     {st.e_prev[0].data(), st.e_prev[1].data(), st.e_prev[2].data()},
                     p.poles.n_poles},
          run(run_of(p, st, storage, p.dispersion ? &dispersion : nullptr)) {}

    // Steps t0 ... t0 + nt - 1, blocked with `shape` or step by step.
    void steps(i64 t0, i64 nt, const murv::Wavefront* shape) const {
        if (shape != nullptr) {
            lib::run_forward_blocked(run, t0, nt, *shape);
        } else {
            lib::run_forward_steps(run, t0, nt);
        }
    }
};

// The same for the Born forward; `storage` null: the kernel without it.
template <int A, typename T>
lib::BornRun<A, T> born_run_of(const BornProblem<T>& bp, em3d_born_ref::State<T>& st,
                               em3d_born_ref::Storage<T>* storage) {
    const Problem<T>& p = bp.base;
    const em3d_ref::Model<T>& m = p.model;
    const lib::Grid g = grid_of(m.grid);
    const lib::Fields<T> bg = fields_of(st.bg), sc = fields_of(st.sc);
    lib::SnapshotGroups<T, lib::kBornGroups> groups;
    if (storage != nullptr) {
        const auto take = [&](int group, bool wanted) {
            const auto at = [&](int k) {
                return storage->present[group][k] ? data_or_null(storage->buffer[group][k]) : nullptr;
            };
            groups.take(group, wanted, at(0), at(1), at(2));
        };
        take(lib::kBackgroundE, storage->store_e);
        take(lib::kBackgroundCurl, storage->store_curl);
        take(lib::kScatteredE, true);
        take(lib::kScatteredCurl, true);
        groups.every(storage->step_ratio);
    }
    const bool sources = !p.sources.locations.empty(), receivers = !p.receivers.locations.empty();
    return {g,
            lib::Box<A>(g),
            profiles_of(m.profiles),
            bg,
            sc,
            {m.cq.data(), m.cq_batched},
            {{m.ca.data(), m.ca_batched},
             {m.cb.data(), m.cb_batched},
             {bp.delta_ca.data(), m.ca_batched},
             {bp.delta_cb.data(), m.cb_batched}},
            lib::Stencils<A, T>(m.rd[kZ], m.rd[kY], m.rd[kX]),
            groups,
            data_or_null(p.sources.locations),
            p.sources.per_shot,
            sources,
            sources,
            lib::e_component(bg, p.sources.component),
            lib::e_component(sc, p.sources.component),
            data_or_null(p.sources.series),
            data_or_null(bp.delta_source),
            data_or_null(p.receivers.locations),
            p.receivers.per_shot,
            receivers,
            receivers,
            lib::e_component(sc, p.receivers.component),
            lib::e_component(bg, p.receivers.component),
            data_or_null(st.record_sc),
            data_or_null(st.record)};
}

// The Born perturbations of a forward problem (without dispersion).
template <typename T>
BornProblem<T> born_problem_of(const Problem<T>& base, std::uint64_t seed) {
    BornProblem<T> p;
    p.base = base;
    std::mt19937_64 rng(seed);
    const em3d_ref::Model<T>& m = base.model;
    p.delta_ca = uniform<T>(rng, static_cast<i64>(m.ca.size()), -0.1, 0.1);
    p.delta_cb = uniform<T>(rng, static_cast<i64>(m.cb.size()), -0.05, 0.05);
    p.delta_source = uniform<T>(rng, static_cast<i64>(base.sources.series.size()), -1.0, 1.0);
    return p;
}

template <int A, typename T>
void born_steps(const lib::BornRun<A, T>& run, i64 t0, i64 nt, const murv::Wavefront* shape) {
    if (shape != nullptr) {
        lib::run_born_forward_blocked(run, t0, nt, *shape);
    } else {
        lib::run_born_forward_steps(run, t0, nt);
    }
}

// The problems of the table and their starting states, made once per
// variant and geometry: the cases share a handful of geometries.
template <int A, typename T>
struct ForwardStart {
    Geometry geometry;
    Problem<T> p;
    em3d_ref::State<T> state;

    static const ForwardStart& of(const Geometry& geometry) {
        static std::deque<ForwardStart> made;
        for (const ForwardStart& s : made) {
            if (s.geometry == geometry) return s;
        }
        Problem<T> p = problem_of<A, T>(geometry, kTimeRows, 11);
        em3d_ref::State<T> state = random_state(p, 12);
        return made.push_back({geometry, std::move(p), std::move(state)}), made.back();
    }
};

template <int A, typename T>
struct BornStart {
    Geometry geometry;
    BornProblem<T> p;
    em3d_born_ref::State<T> state;

    static const BornStart& of(const Geometry& geometry) {
        static std::deque<BornStart> made;
        for (const BornStart& s : made) {
            if (s.geometry == geometry) return s;
        }
        BornProblem<T> p = born_problem_of(problem_of<A, T>(geometry, kTimeRows, 21), 23);
        em3d_born_ref::State<T> state = em3d_born_test::random_born_state(p, 22);
        return made.push_back({geometry, std::move(p), std::move(state)}), made.back();
    }
};

// Runs `calls` (a function of t and n) over the case's chunks.
template <typename Call>
void over_chunks(const Case& c, Call&& call) {
    i64 t = c.t0;
    for (i64 n : c.chunks.empty() ? std::vector<i64>{c.nt} : c.chunks) {
        call(t, n);
        t += n;
    }
    ASSERT_EQ(t, c.t0 + c.nt) << "the chunks do not add up";
}

template <typename T>
bool all_sentinel(const std::vector<T>& v) {
    for (T x : v) {
        if (!is_sentinel(x)) return false;
    }
    return true;
}

template <class V>
class Em3dBlocked : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dBlocked, AllVariants, VariantNames);

TYPED_TEST(Em3dBlocked, ForwardEqualsStepByStepOverEveryCase) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr int A = V::accuracy;
    // Reassigned per case, so that their buffers are reused.
    em3d_ref::State<T> want, got;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.t0 + c.nt, kTimeRows);
        const ForwardStart<A, T>& start = ForwardStart<A, T>::of(c.geometry);
        const Problem<T>& p = start.p;
        const em3d_ref::Grid& g = p.model.grid;
        const bool store = c.epsilon || c.sigma;
        want = start.state;
        got = start.state;
        // Stream buffers only when the case stores.
        const i64 rows = store ? rows_for(c.t0 + c.nt - 1, c.step_ratio) : 0;
        em3d_ref::Storage<T> want_streams = sentinel_storage<T>(g, rows, c.epsilon, c.sigma, c.step_ratio);
        em3d_ref::Storage<T> got_streams = want_streams;

        ForwardCall<A, T>(p, want, store ? &want_streams : nullptr).steps(c.t0, c.nt, nullptr);
        const ForwardCall<A, T> blocked(p, got, store ? &got_streams : nullptr);
        const murv::Wavefront shape = wavefront_of(c, g, A);
        over_chunks(c, [&](i64 t, i64 n) { blocked.steps(t, n, &shape); });

        expect_same_state(got, want, "blocked");
        expect_same_streams(got_streams, want_streams, "blocked");
        // The run changed what is compared.
        EXPECT_NE(start.state.fields.ex, want.fields.ex);
        if (p.dispersion) {
            EXPECT_NE(start.state.disp_state[1], want.disp_state[1]);
        }
        for (int j = 0; j < 6 && store; ++j) {
            const bool written = j < 3 ? c.epsilon : c.sigma;
            EXPECT_EQ(all_sentinel(want_streams.slot[j]), !written) << kStreamNames[j];
        }
    }
}

TYPED_TEST(Em3dBlocked, BornForwardEqualsStepByStepOverEveryCase) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr int A = V::accuracy;
    em3d_born_ref::State<T> want, got;
    for (const Case& c : kCases) {
        if (c.geometry.n_poles > 0) continue;  // the Born forward has no dispersion
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.t0 + c.nt, kTimeRows);
        const BornStart<A, T>& start = BornStart<A, T>::of(c.geometry);
        const BornProblem<T>& p = start.p;
        const em3d_ref::Grid& g = p.grid();
        const bool store = c.epsilon || c.sigma;
        want = start.state;
        got = start.state;
        const i64 rows = store ? rows_for(c.t0 + c.nt - 1, c.step_ratio) : 0;
        em3d_born_ref::Storage<T> want_groups =
            em3d_born_test::sentinel_born_storage<T>(g, rows, c.epsilon, c.sigma, c.step_ratio);
        em3d_born_ref::Storage<T> got_groups = want_groups;

        born_steps(born_run_of<A, T>(p, want, store ? &want_groups : nullptr), c.t0, c.nt, nullptr);
        const lib::BornRun<A, T> blocked = born_run_of<A, T>(p, got, store ? &got_groups : nullptr);
        const murv::Wavefront shape = wavefront_of(c, g, A);
        over_chunks(c, [&](i64 t, i64 n) { born_steps(blocked, t, n, &shape); });

        em3d_born_test::expect_same_born_state(got, want, "blocked");
        em3d_born_test::expect_same_storage(got_groups, want_groups, "blocked");
        EXPECT_NE(start.state.sc.ey, want.sc.ey);
        const bool written[4] = {c.epsilon, c.sigma, store, store};
        for (int j = 0; j < 4 && store; ++j) {
            EXPECT_EQ(all_sentinel(want_groups.buffer[j][0]), !written[j]) << em3d_born_ref::kGroupNames[j];
        }
    }
}

// ---------------------------------------------------------------------------
// The exported kernels' own choice.
// ---------------------------------------------------------------------------

// Two shots whose arrays together pass 32 MiB, twice the most cache the
// blocked schedule counts on: a call of several steps is blocked, a call of
// one step is not. `elements` per cell and step: the grid holds about 36 MiB
// of them.
template <int A, typename T>
Shape large_shape(i64 elements) {
    const i64 x = 48 * 27 * 8 / (elements * i64{sizeof(T)});
    Geometry geometry{2, {40, 46, x}, {4, 5, 3}};
    geometry.source_component = MURV_COMPONENT_Y;
    geometry.receiver_component = MURV_COMPONENT_Y;
    return shape_of<A>(geometry, 6);
}

// Values in [-1, 1) from a counter, for the states of the large grid,
// where the fixtures' generator would take most of a test's time.
template <typename T>
void fill_quickly(std::vector<T>& v, std::size_t n, std::uint64_t seed) {
    v.resize(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull;
    for (T& e : v) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        e = static_cast<T>(static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1p-52 - 1.0);
    }
}

// A state like random_state's (every field and memory non-zero, recordings
// full of the sentinel), on a grid without dispersion.
template <typename T>
em3d_ref::State<T> large_state(const Problem<T>& p, std::uint64_t seed) {
    const em3d_ref::Grid& g = p.model.grid;
    const auto n = static_cast<std::size_t>(g.n_shots * g.cells());
    em3d_ref::State<T> st;
    for (std::vector<T>* v : st.fields.all()) fill_quickly(*v, n, seed++);
    for (std::vector<T>& v : st.e_prev) fill_quickly(v, n, seed++);
    st.receiver_amplitudes.assign(static_cast<std::size_t>(p.time_rows * g.n_shots * p.receivers.per_shot),
                                  static_cast<T>(kReceiverSentinel));
    return st;
}

template <typename T>
em3d_born_ref::State<T> large_born_state(const BornProblem<T>& p, std::uint64_t seed) {
    const em3d_ref::Grid& g = p.grid();
    const auto n = static_cast<std::size_t>(g.n_shots * g.cells());
    em3d_born_ref::State<T> st;
    for (em3d_ref::Fields<T>* f : {&st.bg, &st.sc}) {
        for (std::vector<T>* v : f->all()) fill_quickly(*v, n, seed++);
    }
    const auto rows = static_cast<std::size_t>(p.base.time_rows * g.n_shots * p.base.receivers.per_shot);
    st.record.assign(rows, static_cast<T>(kReceiverSentinel));
    st.record_sc.assign(rows, static_cast<T>(kReceiverSentinel));
    return st;
}

TYPED_TEST(Em3dBlocked, ExportedForwardOnALargeGridEqualsStepByStep) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr int A = V::accuracy;
    constexpr i64 t0 = 1, nt = 4, ratio = 3;
    // 21 elements per cell and step and three per stream.
    Problem<T> p = random_problem<T>(large_shape<A, T>(27), 31);
    add_transducers_on_every_plane(p, 32);
    const em3d_ref::Grid& g = p.model.grid;
    em3d_ref::State<T> want = large_state(p, 33);
    em3d_ref::State<T> got = want;
    em3d_ref::Storage<T> want_streams = sentinel_storage<T>(g, rows_for(t0 + nt - 1, ratio), true, true, ratio);
    em3d_ref::Storage<T> got_streams = want_streams;

    const ForwardCall<A, T> reference(p, want, &want_streams);
    // The library's choice for this call, and choose_wavefront's for the
    // 21 elements and six streams a step moves per cell.
    const i64 plane = 27 * i64{sizeof(T)} * g.n[kY] * g.n[kX];
    ASSERT_TRUE(murv::choose_wavefront(g.n[kZ], g.n[kY], A / 2, plane, plane * g.n[kZ] * g.n_shots, nt).blocked())
        << "the grid is too small to be blocked";
    ASSERT_TRUE(lib::forward_wavefront(reference.run, nt).blocked());
    EXPECT_FALSE(lib::forward_wavefront(reference.run, 1).blocked()) << "a call of one step is blocked";
    reference.steps(t0, nt, nullptr);

    murv_forward_storage record = storage_record(got_streams);
    run_kernel<V>(p, got, t0, nt, &record, ratio);
    expect_same_state(got, want, "exported kernel");
    expect_same_streams(got_streams, want_streams, "exported kernel");
    EXPECT_FALSE(all_sentinel(want_streams.slot[0]));
}

TYPED_TEST(Em3dBlocked, ExportedBornForwardOnALargeGridEqualsStepByStep) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr int A = V::accuracy;
    constexpr i64 t0 = 2, nt = 3, ratio = 3;
    // 42 elements per cell and step, without storage.
    Problem<T> base = random_problem<T>(large_shape<A, T>(42), 41);
    add_transducers_on_every_plane(base, 44);
    const BornProblem<T> p = born_problem_of(base, 45);
    const em3d_ref::Grid& g = p.grid();
    const em3d_born_ref::State<T> start = large_born_state(p, 42);
    // The storing kernel, whose scattered curl group lacks a buffer (it is
    // not written at all), and the kernel without storage.
    em3d_born_ref::State<T> want, got;
    for (const bool storing : {true, false}) {
        SCOPED_TRACE(storing ? "with storage" : "without storage");
        want = start;
        got = start;
        em3d_born_ref::Storage<T> want_groups =
            em3d_born_test::sentinel_born_storage<T>(g, storing ? rows_for(t0 + nt - 1, ratio) : 0, true, false, ratio);
        want_groups.present[em3d_born_ref::kScatteredCurl][1] = false;
        em3d_born_ref::Storage<T> got_groups = want_groups;

        const lib::BornRun<A, T> reference = born_run_of<A, T>(p, want, storing ? &want_groups : nullptr);
        ASSERT_TRUE(lib::born_wavefront(reference, nt).blocked()) << "the grid is too small to be blocked";
        born_steps(reference, t0, nt, nullptr);
        em3d_born_test::run_born<V>(p, got, t0, nt, storing ? &got_groups : nullptr);
        em3d_born_test::expect_same_born_state(got, want, "exported kernel");
        em3d_born_test::expect_same_storage(got_groups, want_groups, "exported kernel");
        if (storing) {
            EXPECT_FALSE(all_sentinel(want_groups.buffer[em3d_born_ref::kScatteredE][2]));
            EXPECT_TRUE(all_sentinel(want_groups.buffer[em3d_born_ref::kScatteredCurl][0]));
        }
    }
}

// Counts below 1 on a grid large enough to be blocked: the exported kernels
// equal the step-by-step schedule and write no recording.
template <class V>
class Em3dBlockedCounts : public ::testing::Test {};
using CountVariants = ::testing::Types<Variant<2, float>, Variant<8, double>>;
TYPED_TEST_SUITE(Em3dBlockedCounts, CountVariants, VariantNames);

TYPED_TEST(Em3dBlockedCounts, ExportedKernelsWithCountsBelowOneEqualStepByStep) {
    using V = TypeParam;
    using T = typename V::Real;
    constexpr int A = V::accuracy;
    constexpr i64 t0 = 1, nt = 3;
    Shape forward_shape = large_shape<A, T>(21);
    forward_shape.transducers = false;
    Shape born_shape = large_shape<A, T>(42);
    born_shape.transducers = false;
    const Problem<T> forward_base = random_problem<T>(forward_shape, 61);
    const BornProblem<T> born_base = em3d_born_test::random_born_problem<T>(born_shape, 62);
    const em3d_ref::State<T> forward_start = large_state(forward_base, 63);
    const em3d_born_ref::State<T> born_start = large_born_state(born_base, 64);
    for (const counts_below_one::Case& c : counts_below_one::kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<T> untouched = counts_below_one::recording<T>(c);
        Problem<T> p = forward_base;
        counts_below_one::set_counts(p, c);
        em3d_ref::State<T> want = forward_start;
        want.receiver_amplitudes = untouched;
        em3d_ref::State<T> got = want;
        const ForwardCall<A, T> reference(p, want, nullptr);
        ASSERT_TRUE(lib::forward_wavefront(reference.run, nt).blocked()) << "the grid is too small to be blocked";
        reference.steps(t0, nt, nullptr);
        run_kernel<V>(p, got, t0, nt, nullptr, 1);
        expect_same_state(got, want, "forward");
        EXPECT_TRUE(got.receiver_amplitudes == untouched) << "a recording was written";

        BornProblem<T> bp = born_base;
        counts_below_one::set_counts(bp.base, c);
        if (c.arrays) bp.delta_source.assign(4, T(0.25));
        em3d_born_ref::State<T> born_want = born_start;
        born_want.record = born_want.record_sc = untouched;
        em3d_born_ref::State<T> born_got = born_want;
        const lib::BornRun<A, T> born_reference = born_run_of<A, T>(bp, born_want, nullptr);
        ASSERT_TRUE(lib::born_wavefront(born_reference, nt).blocked()) << "the grid is too small to be blocked";
        born_steps(born_reference, t0, nt, nullptr);
        em3d_born_test::run_born<V>(bp, born_got, t0, nt, nullptr);
        em3d_born_test::expect_same_born_state(born_got, born_want, "Born forward");
        EXPECT_TRUE(born_got.record == untouched && born_got.record_sc == untouched)
            << "a Born recording was written";
    }
}

// More transducers per shot than a LocationIndex holds: the call runs step
// by step, whatever its size.
TEST(Em3dBlockedShape, TransducersBeyondTheIndexRunStepByStep) {
    const lib::Grid g{1, 200, 200, 200, 200 * 200 * 200, 8, 192, 8, 192, 8, 192};
    const i64 many = murv::LocationIndex::kCapacity + 1;
    EXPECT_TRUE(lib::em3d_wavefront<2>(g, 21, 4, 1, 1, 8).blocked());
    EXPECT_FALSE(lib::em3d_wavefront<2>(g, 21, 4, many, 1, 8).blocked());
    EXPECT_FALSE(lib::em3d_wavefront<2>(g, 21, 4, 1, many, 8).blocked());
    EXPECT_FALSE(lib::em3d_wavefront<2>(g, 21, 4, 1, 1, 1).blocked());
}

// Arrays of up to twice the cache budget run step by step; one plane more
// is blocked. Planes of 8 x 8 cells of 16 bytes, two shots.
TEST(Em3dBlockedShape, ArraysUpToTwiceTheBudgetRunStepByStep) {
    const i64 plane = 8 * 8 * 16;
    ASSERT_EQ(2 * murv::wavefront_budget() % (2 * plane), 0) << "the budget is not a whole number of planes";
    const auto grid = [](i64 nz) { return lib::Grid{2, nz, 8, 8, nz * 64, 0, nz, 0, 8, 0, 8}; };
    const i64 fitting = 2 * murv::wavefront_budget() / (2 * plane);
    for (const int accuracy : {2, 8}) {
        SCOPED_TRACE(accuracy);
        const auto blocked = [&](i64 nz) {
            return accuracy == 2 ? lib::em3d_wavefront<2>(grid(nz), 4, 4, 1, 1, 8).blocked()
                                 : lib::em3d_wavefront<8>(grid(nz), 4, 4, 1, 1, 8).blocked();
        };
        EXPECT_FALSE(blocked(fitting));
        EXPECT_TRUE(blocked(fitting + 1));
    }
}

}  // namespace
