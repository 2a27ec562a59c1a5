// The material-gradient correlation of the EM3D reverse kernels and the
// paired shot sum its accumulators end with, against scalar references of
// their fixed orders, bit for bit.
//
// Every array of a correlation call lives in one buffer (an arena), with
// guard cells around each; a call's pointers are positions in that buffer,
// so a case may point a destination at an input or at the other destination
// (or a cell beside it). The reference runs on a copy of the same buffer
// with the same positions, and the whole buffers are compared: a value
// written anywhere it should not be, or read in another order than the
// definition's, shows up as a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/accumulator.hpp"
#include "em3d/correlation.hpp"

namespace {

using i64 = std::int64_t;
using murv::em3d::CorrelationArgs;

// ---------------------------------------------------------------------------
// Arena of one call.

enum Region : int { kLx, kLy, kLz, kAx, kAy, kAz, kBx, kBy, kBz, kGradA, kGradB, kGradAShots, kGradBShots, kRegions };
const char* const kRegionNames[kRegions] = {"lambda_ex",    "lambda_ey",    "lambda_ez", "snapshot_a_x", "snapshot_a_y",
                                            "snapshot_a_z", "snapshot_b_x", "snapshot_b_y", "snapshot_b_z", "grad_a",
                                            "grad_b",       "grad_a_per_shot", "grad_b_per_shot"};
constexpr i64 kGuard = 8;

struct Geometry {
    i64 n_shots, nz, ny, nx;
    i64 n_cells() const { return nz * ny * nx; }
};

// Regions one after the other, kGuard cells before, between and after them.
// Sized for at least one shot, so that calls with no shot still have arrays.
struct Layout {
    Geometry g;
    i64 offset[kRegions], size[kRegions], total;

    explicit Layout(Geometry geometry) : g(geometry) {
        const i64 shots = g.n_shots > 1 ? g.n_shots : 1;
        i64 at = kGuard;
        for (int r = 0; r < kRegions; ++r) {
            size[r] = (r == kGradA || r == kGradB) ? g.n_cells() : shots * g.n_cells();
            offset[r] = at;
            at += size[r] + kGuard;
        }
        total = at;
    }

    std::string describe(i64 element) const {
        std::ostringstream out;
        for (int r = 0; r < kRegions; ++r) {
            if (element >= offset[r] && element < offset[r] + size[r]) {
                out << kRegionNames[r] << "[" << element - offset[r] << "]";
                return out.str();
            }
        }
        out << "guard cell " << element;
        return out.str();
    }
};

// Where a pointer of the arguments points: a region's first cell plus a
// shift, or null.
constexpr int kNull = -1;
struct Target {
    int region;
    i64 shift = 0;
};

// How a group's destination is chosen: switched off, shared by every shot,
// or per shot through the batched switch, the accumulator switch, or both.
enum class Mode { kOff, kShared, kBatched, kAccumulator, kBatchedAccumulator };
constexpr Mode kModes[] = {Mode::kOff, Mode::kShared, Mode::kBatched, Mode::kAccumulator, Mode::kBatchedAccumulator};

const char* name(Mode m) {
    switch (m) {
        case Mode::kOff: return "off";
        case Mode::kShared: return "shared";
        case Mode::kBatched: return "batched";
        case Mode::kAccumulator: return "accumulator";
        case Mode::kBatchedAccumulator: return "batched+accumulator";
    }
    return "?";
}

struct Setup {
    Mode a = Mode::kShared, b = Mode::kShared;
    i64 step_ratio = 1;
    std::array<Target, kRegions> targets = identity();

    static std::array<Target, kRegions> identity() {
        std::array<Target, kRegions> t{};
        for (int r = 0; r < kRegions; ++r) t[r] = Target{r, 0};
        return t;
    }
    Setup& point(Region pointer, Target target) {
        targets[pointer] = target;
        return *this;
    }
};

template <typename T>
CorrelationArgs<T> make_args(T* base, const Layout& l, const Setup& s) {
    const auto at = [&](Region pointer) -> T* {
        const Target t = s.targets[pointer];
        return t.region == kNull ? nullptr : base + l.offset[t.region] + t.shift;
    };
    CorrelationArgs<T> a{};
    a.lambda_ex = at(kLx);
    a.lambda_ey = at(kLy);
    a.lambda_ez = at(kLz);
    a.snapshot_a_x = at(kAx);
    a.snapshot_a_y = at(kAy);
    a.snapshot_a_z = at(kAz);
    a.snapshot_b_x = at(kBx);
    a.snapshot_b_y = at(kBy);
    a.snapshot_b_z = at(kBz);
    a.grad_a = at(kGradA);
    a.grad_b = at(kGradB);
    a.grad_a_per_shot = at(kGradAShots);
    a.grad_b_per_shot = at(kGradBShots);
    a.n_shots = l.g.n_shots;
    a.nz = l.g.nz;
    a.ny = l.g.ny;
    a.nx = l.g.nx;
    a.n_cells = l.g.n_cells();
    a.a_batched = s.a == Mode::kBatched || s.a == Mode::kBatchedAccumulator;
    a.b_batched = s.b == Mode::kBatched || s.b == Mode::kBatchedAccumulator;
    a.a_shot_accumulator = s.a == Mode::kAccumulator || s.a == Mode::kBatchedAccumulator;
    a.b_shot_accumulator = s.b == Mode::kAccumulator || s.b == Mode::kBatchedAccumulator;
    a.accumulate_a = s.a != Mode::kOff;
    a.accumulate_b = s.b != Mode::kOff;
    a.step_ratio = s.step_ratio;
    return a;
}

// ---------------------------------------------------------------------------
// Values.

struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Every cell, guards included, of either sign with magnitudes over a few
// octaves, so that any other order of the operations changes bits.
template <typename T>
std::vector<T> mixed_arena(const Layout& l, std::uint64_t seed) {
    Rng rng{seed};
    std::vector<T> v(static_cast<std::size_t>(l.total));
    for (T& x : v) {
        const double m = rng.uniform(0.25, 4.0);
        x = static_cast<T>((rng.next() & 1) ? m : -m);
    }
    return v;
}

// Positive values, so that every correlated cell visibly changes.
template <typename T>
std::vector<T> positive_arena(const Layout& l, std::uint64_t seed) {
    Rng rng{seed};
    std::vector<T> v(static_cast<std::size_t>(l.total));
    for (T& x : v) x = static_cast<T>(rng.uniform(0.5, 1.0));
    return v;
}

template <typename T>
void fill_region(std::vector<T>& v, const Layout& l, Region r, T value) {
    std::fill(v.begin() + l.offset[r], v.begin() + l.offset[r] + l.size[r], value);
}

// ---------------------------------------------------------------------------
// The definition, cell by cell.

template <typename T>
void reference_correlation(int accuracy, const CorrelationArgs<T>& a) {
    if (!a.accumulate_a && !a.accumulate_b) return;
    if (a.n_shots < 1 || a.nz < accuracy || a.ny < accuracy || a.nx < accuracy) return;
    const bool run_a = a.accumulate_a && a.snapshot_a_x && a.snapshot_a_y && a.snapshot_a_z && a.grad_a;
    const bool run_b = a.accumulate_b && a.snapshot_b_x && a.snapshot_b_y && a.snapshot_b_z && a.grad_b;
    const T w = static_cast<T>(a.step_ratio);
    const i64 h = accuracy / 2;
    for (i64 s = 0; s < a.n_shots; ++s) {
        for (i64 z = h; z <= a.nz - h; ++z) {
            for (i64 y = h; y <= a.ny - h; ++y) {
                for (i64 x = h; x <= a.nx - h; ++x) {
                    const i64 c = (z * a.ny + y) * a.nx + x, i = s * a.n_cells + c;
                    const T lx = a.lambda_ex[i], ly = a.lambda_ey[i], lz = a.lambda_ez[i];
                    if (run_a) {
                        T* d = (a.a_batched || a.a_shot_accumulator) ? a.grad_a_per_shot + i : a.grad_a + c;
                        T p = a.snapshot_a_x[i] * lx;
                        p = std::fma(a.snapshot_a_y[i], ly, p);
                        p = std::fma(a.snapshot_a_z[i], lz, p);
                        *d = std::fma(p, w, *d);
                    }
                    if (run_b) {
                        T* d = (a.b_batched || a.b_shot_accumulator) ? a.grad_b_per_shot + i : a.grad_b + c;
                        T p = a.snapshot_b_x[i] * lx;
                        p = std::fma(a.snapshot_b_y[i], ly, p);
                        p = std::fma(a.snapshot_b_z[i], lz, p);
                        *d = std::fma(p, w, *d);
                    }
                }
            }
        }
    }
}

template <typename T>
void run_library(int accuracy, const CorrelationArgs<T>& a) {
    switch (accuracy) {
        case 2: murv::em3d::accumulate_correlation<2, T>(a); break;
        case 4: murv::em3d::accumulate_correlation<4, T>(a); break;
        case 6: murv::em3d::accumulate_correlation<6, T>(a); break;
        case 8: murv::em3d::accumulate_correlation<8, T>(a); break;
        default: FAIL() << "no kernel of accuracy " << accuracy;
    }
}

template <typename T>
std::string first_difference(const std::vector<T>& got, const std::vector<T>& want, const Layout& l) {
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0) {
            std::ostringstream out;
            out.precision(std::numeric_limits<T>::max_digits10);
            out << l.describe(static_cast<i64>(i)) << ": got " << got[i] << ", want " << want[i];
            return out.str();
        }
    }
    return {};
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

std::string describe(int accuracy, const Geometry& g, const Setup& s) {
    std::ostringstream out;
    out << "accuracy " << accuracy << ", shots " << g.n_shots << ", nz/ny/nx " << g.nz << "/" << g.ny << "/" << g.nx
        << ", a " << name(s.a) << ", b " << name(s.b) << ", step ratio " << s.step_ratio;
    return out.str();
}

// The library and the reference on copies of start; the whole arenas must
// agree bit for bit, and the reference must have changed something.
template <typename T>
::testing::AssertionResult matches_reference(int accuracy, const Layout& l, const Setup& s,
                                             const std::vector<T>& start) {
    // Kept between calls: the tables run thousands of small cases.
    thread_local std::vector<T> got, want;
    got = start;
    want = start;
    run_library(accuracy, make_args(got.data(), l, s));
    reference_correlation(accuracy, make_args(want.data(), l, s));
    if (same_bits(want, start)) return ::testing::AssertionFailure() << "the case correlates nothing";
    const std::string diff = first_difference(got, want, l);
    if (!diff.empty()) return ::testing::AssertionFailure() << diff;
    return ::testing::AssertionSuccess();
}

// Counts failing cases and reports the first few in full.
struct FailureLog {
    int failed = 0, cases = 0;
    void add(const ::testing::AssertionResult& r, const std::string& what) {
        ++cases;
        if (r) return;
        if (failed++ < 5) ADD_FAILURE() << what << ": " << r.message();
    }
    ~FailureLog() {
        if (failed > 5) ADD_FAILURE() << failed << " of " << cases << " cases failed";
    }
};

template <typename T>
class Correlation : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Correlation, Reals);

// Every destination choice of either group against the other's, one shot
// and several, and rows from the shortest to past the vector widths (rows of
// 16 cells or more take the vectorised path, shorter ones the plain loop),
// from non-zero destinations. The weights 1, 3 and 4 take turns over the
// rows, so that each pair of choices meets each weight on several rows.
TYPED_TEST(Correlation, EverySwitchCombinationMatchesTheScalarOrder) {
    using T = TypeParam;
    constexpr i64 kRatios[] = {1, 3, 4};
    FailureLog log;
    for (const int accuracy : {2, 8}) {
        for (const i64 shots : {1, 3}) {
            std::vector<i64> widths;
            for (i64 nx = accuracy; nx <= accuracy + 20; ++nx) widths.push_back(nx);
            widths.push_back(70);
            for (std::size_t k = 0; k < widths.size(); ++k) {
                const i64 nx = widths[k];
                const Layout l(Geometry{shots, accuracy + 1, accuracy + 1, nx});
                const std::vector<T> start = mixed_arena<T>(l, 1000 * static_cast<std::uint64_t>(nx) + shots);
                std::size_t turn = k;
                for (const Mode ma : kModes) {
                    for (const Mode mb : kModes) {
                        if (ma == Mode::kOff && mb == Mode::kOff) continue;
                        Setup s;
                        s.a = ma;
                        s.b = mb;
                        s.step_ratio = kRatios[turn++ % 3];
                        log.add(matches_reference(accuracy, l, s, start), describe(accuracy, l.g, s));
                    }
                }
            }
        }
    }
}

// A destination that is an input, the other destination, or sits a cell
// beside one: each cell still reads its adjoint values once before any
// store, group a's inputs before its store, group b's after group a's store.
TYPED_TEST(Correlation, OverlappingDestinationsKeepTheScalarOrder) {
    using T = TypeParam;
    struct Case {
        const char* what;
        Mode a, b;
        std::vector<std::pair<Region, Target>> pointers;
    };
    const std::vector<Case> cases = {
        {"both groups into the same shared array", Mode::kShared, Mode::kShared, {{kGradB, {kGradA}}}},
        {"both groups into the same per-shot array", Mode::kBatched, Mode::kAccumulator,
         {{kGradBShots, {kGradAShots}}}},
        {"shared a into lambda_ex", Mode::kShared, Mode::kShared, {{kGradA, {kLx}}}},
        {"per-shot a into lambda_ex", Mode::kBatched, Mode::kShared, {{kGradAShots, {kLx}}}},
        {"per-shot a into lambda_ez, read by b", Mode::kAccumulator, Mode::kBatched, {{kGradAShots, {kLz}}}},
        {"shared b into lambda_ey", Mode::kShared, Mode::kShared, {{kGradB, {kLy}}}},
        {"shared a into its own snapshot y", Mode::kShared, Mode::kOff, {{kGradA, {kAy}}}},
        {"per-shot a into its own snapshot z", Mode::kAccumulator, Mode::kShared, {{kGradAShots, {kAz}}}},
        {"per-shot a into b's snapshot x", Mode::kBatched, Mode::kBatched, {{kGradAShots, {kBx}}}},
        {"shared a into b's snapshot z", Mode::kShared, Mode::kAccumulator, {{kGradA, {kBz}}}},
        {"per-shot b into a's snapshot x", Mode::kBatched, Mode::kAccumulator, {{kGradBShots, {kAx}}}},
        {"per-shot a one cell ahead of lambda_ex", Mode::kBatched, Mode::kShared, {{kGradAShots, {kLx, 1}}}},
        {"per-shot a one cell behind lambda_ex", Mode::kBatched, Mode::kShared, {{kGradAShots, {kLx, -1}}}},
        {"per-shot a one cell ahead of its own snapshot x", Mode::kAccumulator, Mode::kOff,
         {{kGradAShots, {kAx, 1}}}},
        {"shared b one cell ahead of shared a", Mode::kShared, Mode::kShared, {{kGradB, {kGradA, 1}}}},
        {"per-shot b one cell behind per-shot a", Mode::kBatched, Mode::kBatched, {{kGradBShots, {kGradAShots, -1}}}},
        {"per-shot a one cell ahead of b's snapshot y", Mode::kBatched, Mode::kBatched, {{kGradAShots, {kBy, 1}}}},
    };
    FailureLog log;
    for (const int accuracy : {2, 8}) {
        for (const i64 shots : {1, 3}) {
            for (const i64 nx : {i64{accuracy + 3}, i64{70}}) {
                const Layout l(Geometry{shots, accuracy + 1, accuracy + 2, nx});
                const std::vector<T> start = mixed_arena<T>(l, 77 + static_cast<std::uint64_t>(nx * shots));
                for (const Case& c : cases) {
                    for (const i64 ratio : {1, 3}) {
                        Setup s;
                        s.a = c.a;
                        s.b = c.b;
                        s.step_ratio = ratio;
                        for (const auto& [pointer, target] : c.pointers) s.point(pointer, target);
                        log.add(matches_reference(accuracy, l, s, start),
                                std::string(c.what) + ", " + describe(accuracy, l.g, s));
                    }
                }
            }
        }
    }
}

// With both switches clear nothing is read or written, whatever the rest of
// the arguments say: inputs full of NaN and destinations full of other
// values keep their bits (any correlation would turn a destination into
// NaN), and pointers that lead nowhere are never followed.
TYPED_TEST(Correlation, BothSwitchesClearTouchNothing) {
    using T = TypeParam;
    const Layout l(Geometry{3, 9, 9, 20});
    std::vector<T> start = mixed_arena<T>(l, 6);
    for (const Region r : {kLx, kLy, kLz, kAx, kAy, kAz, kBx, kBy, kBz}) {
        fill_region(start, l, r, std::numeric_limits<T>::quiet_NaN());
    }
    for (const int accuracy : {2, 8}) {
        for (const Mode m : {Mode::kShared, Mode::kBatched, Mode::kAccumulator, Mode::kBatchedAccumulator}) {
            Setup s;
            s.a = m;
            s.b = m;
            s.step_ratio = 4;
            std::vector<T> got = start;
            CorrelationArgs<T> args = make_args(got.data(), l, s);
            args.accumulate_a = args.accumulate_b = false;
            run_library(accuracy, args);
            EXPECT_TRUE(same_bits(got, start)) << "accuracy " << accuracy << ", " << name(m);

            // Any access through these crashes the test.
            T* const nowhere = reinterpret_cast<T*>(std::uintptr_t{64});
            for (const T** p : {&args.lambda_ex, &args.lambda_ey, &args.lambda_ez, &args.snapshot_a_x,
                                &args.snapshot_a_y, &args.snapshot_a_z, &args.snapshot_b_x, &args.snapshot_b_y,
                                &args.snapshot_b_z}) {
                *p = nowhere;
            }
            args.grad_a = args.grad_b = args.grad_a_per_shot = args.grad_b_per_shot = nowhere;
            run_library(accuracy, args);
        }
    }
}

// No shot, or an extent below the accuracy: nothing written.
TYPED_TEST(Correlation, NoShotOrShortExtentWritesNothing) {
    using T = TypeParam;
    for (const int accuracy : {2, 4, 6, 8}) {
        const i64 n = accuracy + 2, short_extent = accuracy - 1;
        const std::vector<Geometry> geometries = {
            {0, n, n, n}, {-1, n, n, n}, {2, short_extent, n, n}, {2, n, short_extent, n}, {2, n, n, short_extent},
        };
        for (const Geometry& g : geometries) {
            const Layout l(g);
            const std::vector<T> start = mixed_arena<T>(l, 5);
            for (const auto& [ma, mb] : {std::pair{Mode::kBatched, Mode::kShared},
                                         std::pair{Mode::kShared, Mode::kAccumulator}}) {
                Setup s;
                s.a = ma;
                s.b = mb;
                std::vector<T> got = start;
                run_library(accuracy, make_args(got.data(), l, s));
                EXPECT_EQ(first_difference(got, start, l), "") << describe(accuracy, g, s);
            }
        }
    }
}

// Exactly the cells h ... n - h of every axis change, h = accuracy / 2, in
// every shot's row of a per-shot destination and in a shared one; at every
// extent equal to the accuracy that is the one cell (h, h, h).
TYPED_TEST(Correlation, OnlyTheInteriorBoxChanges) {
    using T = TypeParam;
    for (const int accuracy : {2, 4, 6, 8}) {
        const i64 h = accuracy / 2;
        const std::vector<Geometry> geometries = {{2, accuracy, accuracy, accuracy},
                                                  {2, accuracy + 1, accuracy + 3, accuracy + 18},
                                                  {1, accuracy + 4, accuracy, accuracy + 1}};
        for (const Geometry& g : geometries) {
            const Layout l(g);
            const std::vector<T> start = positive_arena<T>(l, 11);
            Setup s;
            s.a = Mode::kAccumulator;
            s.b = Mode::kShared;
            SCOPED_TRACE(describe(accuracy, g, s));
            std::vector<T> got = start;
            run_library(accuracy, make_args(got.data(), l, s));
            EXPECT_TRUE(matches_reference(accuracy, l, s, start));

            const auto inside = [&](i64 z, i64 y, i64 x) {
                return z >= h && z <= g.nz - h && y >= h && y <= g.ny - h && x >= h && x <= g.nx - h;
            };
            i64 changed_a = 0, changed_b = 0, wrong = 0;
            for (i64 s_ = 0; s_ < g.n_shots; ++s_) {
                for (i64 z = 0; z < g.nz; ++z) {
                    for (i64 y = 0; y < g.ny; ++y) {
                        for (i64 x = 0; x < g.nx; ++x) {
                            const i64 c = (z * g.ny + y) * g.nx + x;
                            const i64 ia = l.offset[kGradAShots] + s_ * g.n_cells() + c;
                            const bool a_changed = got[ia] != start[ia];
                            changed_a += a_changed;
                            if (a_changed != inside(z, y, x) && wrong++ < 5) {
                                ADD_FAILURE() << "grad_a_per_shot shot " << s_ << " cell (" << z << ", " << y << ", "
                                              << x << ") changed: " << a_changed;
                            }
                            if (s_ == 0) {
                                const i64 ib = l.offset[kGradB] + c;
                                const bool b_changed = got[ib] != start[ib];
                                changed_b += b_changed;
                                if (b_changed != inside(z, y, x) && wrong++ < 5) {
                                    ADD_FAILURE() << "grad_b cell (" << z << ", " << y << ", " << x
                                                  << ") changed: " << b_changed;
                                }
                            }
                        }
                    }
                }
            }
            const i64 box = (g.nz - accuracy + 1) * (g.ny - accuracy + 1) * (g.nx - accuracy + 1);
            EXPECT_EQ(changed_a, g.n_shots * box);
            EXPECT_EQ(changed_b, box);
            if (g.nz == accuracy && g.ny == accuracy && g.nx == accuracy) {
                EXPECT_EQ(box, 1);
            }
            for (const Region r : {kLx, kLy, kLz, kAx, kAy, kAz, kBx, kBy, kBz, kGradA, kGradBShots}) {
                EXPECT_TRUE(std::equal(got.begin() + l.offset[r], got.begin() + l.offset[r] + l.size[r],
                                       start.begin() + l.offset[r]))
                    << kRegionNames[r];
            }
        }
    }
}

// A group with a null triple member or a null shared destination does
// nothing (its per-shot rows included), while the other group runs as if it
// were alone.
TYPED_TEST(Correlation, IncompleteGroupDoesNothing) {
    using T = TypeParam;
    const Layout l(Geometry{3, 5, 6, 24});
    const std::vector<T> start = mixed_arena<T>(l, 99);
    FailureLog log;
    for (const int accuracy : {2, 4}) {
        for (const Mode mode : {Mode::kAccumulator, Mode::kBatched, Mode::kShared}) {
            for (const Region missing : {kAx, kAy, kAz, kGradA, kBx, kBy, kBz, kGradB}) {
                const bool group_a = missing == kAx || missing == kAy || missing == kAz || missing == kGradA;
                Setup incomplete;
                incomplete.a = mode;
                incomplete.b = mode == Mode::kShared ? Mode::kBatched : Mode::kShared;
                incomplete.step_ratio = 3;
                incomplete.point(missing, {kNull});
                Setup alone = incomplete;
                alone.targets = Setup::identity();
                (group_a ? alone.a : alone.b) = Mode::kOff;

                std::vector<T> got = start, want = start;
                run_library(accuracy, make_args(got.data(), l, incomplete));
                reference_correlation(accuracy, make_args(want.data(), l, alone));
                const std::string diff = first_difference(got, want, l);
                log.add(diff.empty() && !same_bits(want, start) ? ::testing::AssertionSuccess()
                                                                : ::testing::AssertionFailure() << diff,
                        std::string(kRegionNames[missing]) + " null, " + describe(accuracy, l.g, incomplete));
            }
        }
        // Both groups incomplete: nothing at all.
        Setup none;
        none.a = Mode::kAccumulator;
        none.b = Mode::kBatched;
        none.point(kAy, {kNull}).point(kGradB, {kNull});
        std::vector<T> got = start;
        run_library(accuracy, make_args(got.data(), l, none));
        EXPECT_TRUE(same_bits(got, start)) << "accuracy " << accuracy;
    }
}

// Calls on one shot each, on slices of the arrays, in shot order.
template <typename T>
void run_shot_by_shot(int accuracy, const Layout& l, const Setup& s, std::vector<T>& arena) {
    const CorrelationArgs<T> whole = make_args(arena.data(), l, s);
    const i64 n = l.g.n_cells();
    for (i64 shot = 0; shot < l.g.n_shots; ++shot) {
        CorrelationArgs<T> one = whole;
        one.n_shots = 1;
        const i64 o = shot * n;
        for (const T** p : {&one.lambda_ex, &one.lambda_ey, &one.lambda_ez, &one.snapshot_a_x, &one.snapshot_a_y,
                            &one.snapshot_a_z, &one.snapshot_b_x, &one.snapshot_b_y, &one.snapshot_b_z}) {
            *p += o;
        }
        one.grad_a_per_shot += o;
        one.grad_b_per_shot += o;
        run_library(accuracy, one);
    }
}

// A shared destination over several shots gets them in shot order, each
// cell exactly as three one-shot calls would leave it, and the per-shot
// arrays, full of NaN, are neither read nor written.
TYPED_TEST(Correlation, SharedDestinationSumsTheShotsInOrder) {
    using T = TypeParam;
    for (const int accuracy : {2, 8}) {
        const Layout l(Geometry{3, accuracy + 1, accuracy + 2, 40});
        std::vector<T> start = mixed_arena<T>(l, 3);
        fill_region(start, l, kGradAShots, std::numeric_limits<T>::quiet_NaN());
        fill_region(start, l, kGradBShots, std::numeric_limits<T>::quiet_NaN());
        Setup s;
        s.step_ratio = 3;
        SCOPED_TRACE(describe(accuracy, l.g, s));
        std::vector<T> got = start, want = start;
        run_library(accuracy, make_args(got.data(), l, s));
        run_shot_by_shot(accuracy, l, s, want);
        EXPECT_EQ(first_difference(got, want, l), "");
        EXPECT_TRUE(matches_reference(accuracy, l, s, start));
        for (const Region r : {kGradA, kGradB}) {
            EXPECT_TRUE(std::all_of(got.begin() + l.offset[r], got.begin() + l.offset[r] + l.size[r],
                                    [](T v) { return std::isfinite(v); }))
                << kRegionNames[r];
        }
        EXPECT_FALSE(same_bits(got, start));
    }
}

// A per-shot destination over several shots: row s holds shot s's share
// only, as a one-shot call into that row leaves it; the shared arrays are
// not touched.
TYPED_TEST(Correlation, PerShotRowsHoldOnlyTheirShot) {
    using T = TypeParam;
    for (const int accuracy : {2, 8}) {
        const Layout l(Geometry{3, accuracy + 2, accuracy + 1, 33});
        const std::vector<T> start = mixed_arena<T>(l, 4);
        for (const auto& [ma, mb] : {std::pair{Mode::kBatched, Mode::kAccumulator},
                                     std::pair{Mode::kAccumulator, Mode::kBatchedAccumulator}}) {
            Setup s;
            s.a = ma;
            s.b = mb;
            s.step_ratio = 3;
            SCOPED_TRACE(describe(accuracy, l.g, s));
            std::vector<T> got = start, want = start;
            run_library(accuracy, make_args(got.data(), l, s));
            run_shot_by_shot(accuracy, l, s, want);
            EXPECT_EQ(first_difference(got, want, l), "");
            EXPECT_TRUE(matches_reference(accuracy, l, s, start));
            for (const Region r : {kGradA, kGradB}) {
                EXPECT_TRUE(std::equal(got.begin() + l.offset[r], got.begin() + l.offset[r] + l.size[r],
                                       start.begin() + l.offset[r]))
                    << kRegionNames[r];
            }
        }
    }
}

// From zero destinations, step ratio 4 leaves exactly four times what step
// ratio 1 leaves: the weight multiplies the finished sum (a power of two
// commutes with every rounding).
TYPED_TEST(Correlation, StepRatioFourIsFourTimesTheUnweightedSum) {
    using T = TypeParam;
    for (const int accuracy : {2, 8}) {
        const Layout l(Geometry{3, accuracy + 1, accuracy + 1, 37});
        std::vector<T> start = mixed_arena<T>(l, 8);
        for (const Region r : {kGradA, kGradB, kGradAShots, kGradBShots}) fill_region(start, l, r, T{0});
        Setup s;
        s.a = Mode::kShared;
        s.b = Mode::kBatched;
        std::vector<T> once = start, four = start;
        run_library(accuracy, make_args(once.data(), l, s));
        s.step_ratio = 4;
        run_library(accuracy, make_args(four.data(), l, s));
        std::vector<T> scaled = once;
        for (T& v : scaled) v *= 4;
        i64 nonzero = 0;
        for (const Region r : {kGradA, kGradBShots}) {
            for (i64 i = l.offset[r]; i < l.offset[r] + l.size[r]; ++i) {
                nonzero += once[i] != 0;
                EXPECT_EQ(std::memcmp(&four[i], &scaled[i], sizeof(T)), 0)
                    << l.describe(i) << ": " << four[i] << " vs " << scaled[i];
            }
        }
        EXPECT_GT(nonzero, 0);
    }
}

// ---------------------------------------------------------------------------
// The paired shot sum of the per-shot accumulators.

// The definition: output[c] += S, S the only shot's value, or even + odd
// from +0 over the shots of the largest even count, then the last shot.
template <typename T>
void reference_paired_sum(const std::vector<T>& data, i64 n_shots, i64 n_cells, std::vector<T>& output) {
    for (i64 c = 0; c < n_cells; ++c) {
        T sum;
        if (n_shots == 1) {
            sum = data[c];
        } else {
            T even = T{0}, odd = T{0};
            const i64 pairs_end = n_shots - n_shots % 2;
            for (i64 s = 0; s < pairs_end; s += 2) {
                even = even + data[s * n_cells + c];
                odd = odd + data[(s + 1) * n_cells + c];
            }
            sum = even + odd;
            if (pairs_end != n_shots) sum = sum + data[pairs_end * n_cells + c];
        }
        output[c] = output[c] + sum;
    }
}

template <typename T>
void plain_shot_order_sum(const std::vector<T>& data, i64 n_shots, i64 n_cells, std::vector<T>& output) {
    for (i64 c = 0; c < n_cells; ++c) {
        T sum = T{0};
        for (i64 s = 0; s < n_shots; ++s) sum = sum + data[s * n_cells + c];
        output[c] = output[c] + sum;
    }
}

template <typename T>
class PairedShotSum : public ::testing::Test {};
TYPED_TEST_SUITE(PairedShotSum, Reals);

// Shots 0 and 2 cancel, 1, 3 and 4 are far below them: the pairing decides
// which small values survive, so any other order changes the bits of every
// cell with four shots or more. The first cells hold -0 everywhere (the sums
// start from +0). 1100 cells cross the chunks of 512 of the routine.
TYPED_TEST(PairedShotSum, MatchesThePinnedOrder) {
    using T = TypeParam;
    constexpr i64 kCells = 1100, kZeroCells = 4;
    const double small = std::is_same_v<T, float> ? 1e-8 : 1e-17;
    Rng rng{21};
    std::vector<T> data(5 * kCells);
    for (i64 c = 0; c < kCells; ++c) {
        const T big = static_cast<T>(rng.uniform(1.0, 2.0));
        data[0 * kCells + c] = big;
        data[1 * kCells + c] = static_cast<T>(small * rng.uniform(1.0, 2.0));
        data[2 * kCells + c] = -big;
        data[3 * kCells + c] = static_cast<T>(small * rng.uniform(1.0, 2.0));
        data[4 * kCells + c] = static_cast<T>(-small * rng.uniform(1.0, 2.0));
    }
    for (i64 c = 0; c < kZeroCells; ++c) {
        for (i64 s = 0; s < 5; ++s) data[s * kCells + c] = T(-0.0);
    }
    std::vector<T> start(kCells + kGuard);
    for (i64 c = 0; c < kCells + kGuard; ++c) start[c] = static_cast<T>(small * rng.uniform(-1.0, 1.0));
    for (i64 c = 0; c < kZeroCells; ++c) start[c] = T(-0.0);

    bool plain_differs = false;
    for (i64 shots = 1; shots <= 5; ++shots) {
        SCOPED_TRACE("shots " + std::to_string(shots));
        const std::vector<T> before = data;
        std::vector<T> got = start, want = start, plain = start;
        murv::PerShotAccumulator<T>{data.data()}.add_paired_shot_sum_to(got.data(), murv::ShotBlocks{shots, kCells});
        reference_paired_sum(data, shots, kCells, want);
        plain_shot_order_sum(data, shots, kCells, plain);
        EXPECT_TRUE(same_bits(data, before));
        for (i64 c = 0; c < kCells + kGuard; ++c) {
            if (std::memcmp(&got[c], &want[c], sizeof(T)) != 0) {
                ADD_FAILURE() << "cell " << c << ": got " << got[c] << ", want " << want[c];
                break;
            }
        }
        if (shots >= 4) {
            i64 differing = 0;
            for (i64 c = kZeroCells; c < kCells; ++c) differing += plain[c] != want[c];
            EXPECT_EQ(differing, kCells - kZeroCells) << "the values do not tell the orders apart";
            plain_differs = true;
        }
    }
    EXPECT_TRUE(plain_differs);
}

// One shot: the output gains exactly the shot's value, signed zeros
// included (-0 + -0 stays -0).
TYPED_TEST(PairedShotSum, OneShotAddsTheValue) {
    using T = TypeParam;
    constexpr i64 kCells = 1100;
    Rng rng{5};
    std::vector<T> data(kCells), output(kCells + kGuard);
    for (auto& v : data) v = static_cast<T>(rng.uniform(-3.0, 3.0));
    for (auto& v : output) v = static_cast<T>(rng.uniform(-3.0, 3.0));
    const T zeros[3][2] = {{T(-0.0), T(-0.0)}, {T(-0.0), T(0.0)}, {T(0.0), T(-0.0)}};
    for (int k = 0; k < 3; ++k) {
        for (const i64 c : {i64{k}, i64{600 + k}}) {
            output[c] = zeros[k][0];
            data[c] = zeros[k][1];
        }
    }
    std::vector<T> want = output;
    for (i64 c = 0; c < kCells; ++c) want[c] = output[c] + data[c];
    murv::PerShotAccumulator<T>{data.data()}.add_paired_shot_sum_to(output.data(), murv::ShotBlocks{1, kCells});
    for (i64 c = 0; c < kCells + kGuard; ++c) {
        ASSERT_EQ(std::memcmp(&output[c], &want[c], sizeof(T)), 0)
            << "cell " << c << ": got " << output[c] << ", want " << want[c];
    }
    EXPECT_TRUE(std::signbit(output[0]));
    EXPECT_TRUE(std::signbit(output[600]));
}

// No shot, no cell or no data: the output keeps its bits.
TYPED_TEST(PairedShotSum, EmptySumAddsNothing) {
    using T = TypeParam;
    std::vector<T> data(40, std::numeric_limits<T>::quiet_NaN()), output(20, T(1.5));
    const std::vector<T> start = output;
    murv::PerShotAccumulator<T>{data.data()}.add_paired_shot_sum_to(output.data(), murv::ShotBlocks{0, 20});
    murv::PerShotAccumulator<T>{data.data()}.add_paired_shot_sum_to(output.data(), murv::ShotBlocks{2, 0});
    murv::PerShotAccumulator<T>{nullptr}.add_paired_shot_sum_to(output.data(), murv::ShotBlocks{2, 20});
    EXPECT_TRUE(same_bits(output, start));
}

}  // namespace
