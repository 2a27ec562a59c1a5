// The EM3D reverse steps, in every variant.
//
// Through the exported kernels: one backward step is the exact transpose of
// one forward step, as a linear map L of all eighteen arrays (six fields and
// twelve CPML memories, every element): <L x, y> = <x, L^T y> to rounding.
// The adjoint memory holds the cotangent of the forward memory after the
// step on entry and before it on exit, so y enters the backward kernel as it
// is. Elements the forward step leaves alone are part of L as identities.
//
// Through the step routines of em3d/adjoint_steps.hpp: the coupled E step is
// the sum of two plain ones and only reads the coupled set's E field; a step
// without an update box changes nothing; each step writes only the arrays
// and elements it owns, leaves the H memories of the last box index and the
// memories of an axis without strips alone, and reads the work buffer only
// where it has written it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "em3d/adjoint_steps.hpp"
#include "em3d_adjoint_fixtures.hpp"

namespace {

using namespace em3d_adjoint;
namespace lib = murv::em3d;

template <class V>
class Em3dAdjointSteps : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dAdjointSteps, AllVariants, VariantNames);

// Relative agreement of the two sides of an inner-product identity, against
// the sum of the magnitudes of the products summed.
template <typename T>
long double transpose_tolerance() {
    return std::is_same_v<T, float> ? 1e-5L : 1e-13L;
}

template <typename T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The axis of the difference each array's memory belongs to (-1 for the
// fields), in the order of Set::all().
constexpr int kMemoryAxis[18] = {-1, -1, -1, -1, -1, -1, kY, kZ, kZ, kX, kX, kY, kZ, kY, kX, kZ, kY, kX};
constexpr int kFirstEMemory = 6, kFirstHMemory = 12;

// --------------------------------------------------------------------------
// Views of the test's sets and problems as the step routines take them.
// --------------------------------------------------------------------------

template <typename T>
lib::Fields<T> view(Set<T>& s) {
    return {s.ex.data(),       s.ey.data(),       s.ez.data(),       s.hx.data(),       s.hy.data(),
            s.hz.data(),       s.psi_ex_y.data(), s.psi_ex_z.data(), s.psi_ey_z.data(), s.psi_ey_x.data(),
            s.psi_ez_x.data(), s.psi_ez_y.data(), s.psi_hx_z.data(), s.psi_hx_y.data(), s.psi_hy_x.data(),
            s.psi_hy_z.data(), s.psi_hz_y.data(), s.psi_hz_x.data()};
}

template <typename T>
lib::AdjointGrid<T> adjoint_grid(const Problem<T>& p) {
    const em3d_ref::Model<T>& m = p.model;
    const em3d_ref::Grid& g = m.grid;
    const em3d_ref::Profiles<T>& pr = m.profiles;
    const auto e_side = [&](int a) { return lib::AxisProfiles<T>{pr.a[a].data(), pr.b[a].data(), pr.k[a].data()}; };
    const auto h_side = [&](int a) {
        return lib::AxisProfiles<T>{pr.a_h[a].data(), pr.b_h[a].data(), pr.k_h[a].data()};
    };
    const lib::Grid grid{g.n_shots,   g.n[kZ],    g.n[kY],    g.n[kX],    g.cells(), g.pml0[kZ],
                         g.pml1[kZ],  g.pml0[kY], g.pml1[kY], g.pml0[kX], g.pml1[kX]};
    const lib::Profiles<T> profiles{e_side(kZ), e_side(kY), e_side(kX), h_side(kZ), h_side(kY), h_side(kX)};
    return {grid, profiles, m.rd[kZ], m.rd[kY], m.rd[kX], m.ca_batched, m.cb_batched, m.cq_batched};
}

template <int A, typename T>
void plain_e_step(const lib::AdjointGrid<T>& ag, Set<T>& l, const std::vector<T>& ca, const std::vector<T>& cb,
                  std::vector<T>& work) {
    lib::adjoint_e_step<A, T>(ag, view(l), ca.data(), cb.data(), work.data(), nullptr, nullptr, nullptr);
}

template <int A, typename T>
void coupled_e_step(const lib::AdjointGrid<T>& ag, Set<T>& l, const std::vector<T>& ca, const std::vector<T>& cb,
                    std::vector<T>& work, Set<T>& coupled, const std::vector<T>& delta_ca,
                    const std::vector<T>& delta_cb) {
    const lib::Fields<T> o = view(coupled);
    lib::adjoint_e_step<A, T>(ag, view(l), ca.data(), cb.data(), work.data(), &o, delta_ca.data(), delta_cb.data());
}

template <int A, typename T>
void h_step(const lib::AdjointGrid<T>& ag, Set<T>& l, const std::vector<T>& cq, std::vector<T>& work) {
    lib::adjoint_h_step<A, T>(ag, view(l), cq.data(), work.data());
}

// Calls fn(s, c, element) for every element of a set's array.
template <typename Fn>
void for_each_element(const em3d_ref::Grid& g, Fn&& fn) {
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 z = 0; z < g.n[kZ]; ++z) {
            for (i64 y = 0; y < g.n[kY]; ++y) {
                for (i64 x = 0; x < g.n[kX]; ++x) {
                    const i64 c[3] = {z, y, x};
                    fn(s, c, static_cast<std::size_t>(g.index(s, z, y, x)));
                }
            }
        }
    }
}

// ==========================================================================
// The backward step is the transpose of the forward step.
// ==========================================================================

struct TransposeCase {
    std::string name;
    Shape shape;
    i64 nt = 1;
};

template <int A>
std::vector<TransposeCase> transpose_cases() {
    constexpr i64 h = A / 2;
    const auto with = [](auto&& change) {
        Shape s = adjoint_shape<A>();
        change(s);
        return s;
    };
    return {
        {"strips of different widths on all six faces, three shots", adjoint_shape<A>()},
        {"every coefficient batched, two shots", with([](Shape& s) {
             s.n_shots = 2;
             s.ca_batched = s.cb_batched = s.cq_batched = true;
         })},
        {"ca batched only", with([](Shape& s) { s.ca_batched = true; })},
        {"cb and cq batched, one shot", with([](Shape& s) {
             s.n_shots = 1;
             s.cb_batched = s.cq_batched = true;
         })},
        {"pml_z1 below pml_z0 (every z index a strip index), pml_y1 equal to pml_y0", with([](Shape& s) {
             s.pml0[kZ] = s.n[kZ] - h - 1;
             s.pml1[kZ] = h + 1;
             s.pml0[kY] = s.pml1[kY] = h + 3;
         })},
        {"bounds 0 and n on x (no x strip)", with([](Shape& s) {
             s.pml0[kX] = 0;
             s.pml1[kX] = s.n[kX];
         })},
        {"bounds 0 and n on every axis (no strip)", with([](Shape& s) {
             for (int a = 0; a < 3; ++a) s.pml0[a] = 0, s.pml1[a] = s.n[a];
         })},
        {"pml_x1 = pml_x0 + 1 (one interior index on the integer grid, none on the half grid)",
         with([](Shape& s) {
             s.pml0[kX] = h + 3;
             s.pml1[kX] = h + 4;
         })},
        {"bounds beyond the grid", with([](Shape& s) {
             s.pml0[kY] = -4;
             s.pml1[kY] = s.n[kY] + 5;
             s.pml0[kZ] = s.n[kZ] + 2;
             s.pml1[kZ] = s.n[kZ] + 9;
         })},
        {"y extent equal to the accuracy, inside a strip", with([](Shape& s) {
             s.n[kY] = A;
             s.pml0[kY] = h + 1;
             s.pml1[kY] = h + 1;
         })},
        {"every extent equal to the accuracy", with([](Shape& s) {
             for (int a = 0; a < 3; ++a) s.n[a] = A;
             s.pml0[kZ] = h, s.pml1[kZ] = h + 1;  // interior index h on the integer grid
             s.pml0[kY] = 0, s.pml1[kY] = A;      // no strip
             s.pml0[kX] = h + 1, s.pml1[kX] = h;  // every index in a strip
         })},
        {"three steps", adjoint_shape<A>(), 3},
    };
}

template <class V>
void check_transpose(const TransposeCase& tc, std::uint64_t seed) {
    using T = typename V::Real;
    SCOPED_TRACE(tc.name);
    const Problem<T> p = random_adjoint_problem<T>(tc.shape, seed);
    const em3d_ref::Grid& g = p.model.grid;

    // L x: the forward kernel from a random state, every field and memory
    // non-zero on every element.
    const Set<T> x = random_set<T>(g, seed + 1);
    Set<T> lx = x;
    forward_steps<V>(p, lx, 0, tc.nt);

    // L^T y: the backward kernel from a random adjoint state, with a work
    // buffer full of NaN.
    const Set<T> y = random_set<T>(g, seed + 2);
    Set<T> lty = y;
    std::vector<T> work = work_buffer<T>(g);
    backward_steps<V>(p, lty, work.data(), tc.nt, tc.nt);

    const Inner left = inner(lx, y), right = inner(x, lty);
    const long double scale = left.magnitude + right.magnitude;
    EXPECT_LE(std::fabs(left.value - right.value), transpose_tolerance<T>() * scale)
        << "<L x, y> = " << static_cast<double>(left.value) << ", <x, L^T y> = " << static_cast<double>(right.value)
        << ", relative difference " << static_cast<double>(std::fabs(left.value - right.value) / scale);

    // What the work buffer held before does not matter.
    Set<T> again = y;
    std::vector<T> other = work_bytes<T>(g, 0x3C);
    backward_steps<V>(p, again, other.data(), tc.nt, tc.nt);
    expect_same_set(again, lty, "work buffer of other bytes");
}

TYPED_TEST(Em3dAdjointSteps, BackwardStepIsTheTransposeOfTheForwardStep) {
    std::uint64_t seed = 100;
    for (const TransposeCase& tc : transpose_cases<TypeParam::accuracy>()) check_transpose<TypeParam>(tc, seed += 10);
}

// ==========================================================================
// The coupled E step.
// ==========================================================================

// The coupled E step of a set A with a coupled set O and (delta_ca,
// delta_cb) is linear in A and O together: it equals the plain step of A
// with (ca, cb) plus the plain step, with (delta_ca, delta_cb) in place of
// (ca, cb), of the set B whose E field is O's on the update box and whose
// every other element is zero, in every array (lambda_e, lambda_h, the
// memories). The coupled set's arrays other than its E field are NaN:
// reading any of them would show.
TYPED_TEST(Em3dAdjointSteps, CoupledEStepIsThePlainStepOfEachSetSummed) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    struct Case {
        const char* name;
        bool ca_batched, cb_batched;
    };
    const Case cases[] = {{"not batched", false, false},
                          {"ca and cb batched", true, true},
                          {"ca batched", true, false},
                          {"cb batched", false, true}};
    std::uint64_t seed = 500;
    for (const Case& bc : cases) {
        SCOPED_TRACE(bc.name);
        Shape sh = adjoint_shape<A>(3);
        sh.ca_batched = bc.ca_batched;
        sh.cb_batched = bc.cb_batched;
        const Problem<T> p = random_adjoint_problem<T>(sh, seed += 10);
        const em3d_ref::Grid& g = p.model.grid;
        const lib::AdjointGrid<T> ag = adjoint_grid(p);
        std::mt19937_64 rng(seed + 1);
        const std::vector<T> delta_ca = uniform<T>(rng, (bc.ca_batched ? g.n_shots : 1) * g.cells(), -0.5, 0.5);
        const std::vector<T> delta_cb = uniform<T>(rng, (bc.cb_batched ? g.n_shots : 1) * g.cells(), -0.3, 0.3);

        const Set<T> a = random_set<T>(g, seed + 2);
        Set<T> o = random_set<T>(g, seed + 3);
        {
            const auto arrays = o.all();
            for (std::size_t v = 3; v < arrays.size(); ++v) {
                std::fill(arrays[v]->begin(), arrays[v]->end(), std::numeric_limits<T>::quiet_NaN());
            }
        }
        const Set<T> o_before = o;
        Set<T> b = filled_set<T>(g, T{0});
        for_each_element(g, [&](i64, const i64 (&c)[3], std::size_t e) {
            if (!em3d_ref::in_box<A>(g, c)) return;
            b.ex[e] = o.ex[e], b.ey[e] = o.ey[e], b.ez[e] = o.ez[e];
        });

        Set<T> coupled = a, plain_a = a, plain_b = b;
        std::vector<T> work = work_buffer<T>(g);
        coupled_e_step<A>(ag, coupled, p.model.ca, p.model.cb, work, o, delta_ca, delta_cb);
        plain_e_step<A>(ag, plain_a, p.model.ca, p.model.cb, work);
        plain_e_step<A>(ag, plain_b, delta_ca, delta_cb, work);

        expect_same_set(o, o_before, "coupled set");
        const auto got = coupled.all(), pa = plain_a.all(), pb = plain_b.all();
        for (std::size_t v = 0; v < got.size(); ++v) {
            double scale = 0;
            for (std::size_t i = 0; i < pa[v]->size(); ++i) {
                scale = std::max(scale, std::abs(double((*pa[v])[i])) + std::abs(double((*pb[v])[i])));
            }
            int bad = 0;
            for (std::size_t i = 0; i < got[v]->size(); ++i) {
                const double want = double((*pa[v])[i]) + double((*pb[v])[i]);
                const double diff = std::abs(double((*got[v])[i]) - want);
                if (!(diff <= em3d_test::tolerance<T>() * scale) && bad++ < 3) {
                    ADD_FAILURE() << em3d_ref::kFieldNames[v] << "[" << i << "]: coupled " << (*got[v])[i]
                                  << ", plain steps summed " << want << " (scale " << scale << ")";
                }
            }
        }
    }
}

// ==========================================================================
// What the steps leave alone.
// ==========================================================================

// With an extent below the accuracy or no shot, neither step (plain or
// coupled E, H) changes any byte of the adjoint set, the coupled set or the
// work buffer. The no-shot case keeps arrays of two shots.
TYPED_TEST(Em3dAdjointSteps, NothingChangesWithoutAnUpdateBox) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    struct Case {
        const char* name;
        int axis;  // the axis whose extent is A - 1, or -1: no shot
    };
    const Case cases[] = {{"z extent below the accuracy", kZ},
                          {"y extent below the accuracy", kY},
                          {"x extent below the accuracy", kX},
                          {"no shot", -1}};
    std::uint64_t seed = 900;
    for (const Case& ec : cases) {
        SCOPED_TRACE(ec.name);
        Shape sh = adjoint_shape<A>(2);
        if (ec.axis >= 0) {
            sh.n[ec.axis] = A - 1;
            sh.pml0[ec.axis] = 1;
            sh.pml1[ec.axis] = A - 1;
        }
        const Problem<T> p = random_adjoint_problem<T>(sh, seed += 10);
        const em3d_ref::Grid& g = p.model.grid;
        lib::AdjointGrid<T> ag = adjoint_grid(p);
        if (ec.axis < 0) ag.grid.n_shots = 0;
        std::mt19937_64 rng(seed + 1);
        const std::vector<T> delta_ca = uniform<T>(rng, g.cells(), -0.5, 0.5);
        const std::vector<T> delta_cb = uniform<T>(rng, g.cells(), -0.3, 0.3);

        Set<T> l = random_set<T>(g, seed + 2), o = random_set<T>(g, seed + 3);
        std::vector<T> work = uniform<T>(rng, 6 * set_size(g), -2.0, 2.0);
        const Set<T> l_before = l, o_before = o;
        const std::vector<T> work_before = work;
        plain_e_step<A>(ag, l, p.model.ca, p.model.cb, work);
        coupled_e_step<A>(ag, l, p.model.ca, p.model.cb, work, o, delta_ca, delta_cb);
        h_step<A>(ag, l, p.model.cq, work);
        expect_same_set(l, l_before, "adjoint set");
        expect_same_set(o, o_before, "coupled set");
        em3d_test::expect_same_bits(work, work_before, "work buffer");
    }
}

// Each step changes only what it owns, and every element it owns changes
// somewhere:
//   E step: lambda_e on the update box, lambda_h, and an E-side memory on the
//     box where its axis's index is an integer-grid strip index; never the
//     H-side memories, never lambda_e outside the box.
//   H step: lambda_e, and an H-side memory on the box where its axis's index
//     is a half-grid strip index other than the last box index; never
//     lambda_h, never the E-side memories.
// Both: the work buffer keeps its bytes outside the box, in all six blocks,
// and what it held before the step does not matter (the same step from a
// work buffer full of NaN gives the same bytes).
enum class Step { e, h };

template <int A>
bool owned(Step step, const em3d_ref::Grid& g, int v, const i64 (&c)[3]) {
    if (!em3d_ref::in_box<A>(g, c)) return step == Step::e ? (v >= 3 && v < 6) : v < 3;
    const int axis = kMemoryAxis[v];
    if (step == Step::e) {
        if (v < 6) return true;
        if (v >= kFirstHMemory) return false;
        return em3d_ref::in_e_strip(c[axis], g.pml0[axis], g.pml1[axis]);
    }
    if (v < 3) return true;
    if (v < kFirstHMemory) return false;
    return !em3d_ref::at_last_h_index<A>(g, c, axis) && em3d_ref::in_h_strip(c[axis], g.pml0[axis], g.pml1[axis]);
}

template <int A, typename T>
void check_ownership(Step step, const Problem<T>& p, std::uint64_t seed) {
    SCOPED_TRACE(step == Step::e ? "E step" : "H step");
    const em3d_ref::Grid& g = p.model.grid;
    const lib::AdjointGrid<T> ag = adjoint_grid(p);
    std::mt19937_64 rng(seed);
    Set<T> l = random_set<T>(g, seed + 1);
    std::vector<T> work = uniform<T>(rng, 6 * set_size(g), -2.0, 2.0);
    const Set<T> before = l;
    const std::vector<T> work_before = work;
    Set<T> from_nan = l;
    std::vector<T> nan_work = work_buffer<T>(g);
    if (step == Step::e) {
        plain_e_step<A>(ag, l, p.model.ca, p.model.cb, work);
        plain_e_step<A>(ag, from_nan, p.model.ca, p.model.cb, nan_work);
    } else {
        h_step<A>(ag, l, p.model.cq, work);
        h_step<A>(ag, from_nan, p.model.cq, nan_work);
    }
    // The step writes the work buffer before it reads it.
    expect_same_set(from_nan, l, "from a work buffer full of NaN");

    const auto got = l.all();
    const auto was = before.all();
    for (std::size_t v = 0; v < got.size(); ++v) {
        i64 owned_count = 0, changed_owned = 0, changed_other = 0;
        for_each_element(g, [&](i64, const i64 (&c)[3], std::size_t e) {
            const bool changed = !same_bits((*got[v])[e], (*was[v])[e]);
            if (owned<A>(step, g, static_cast<int>(v), c)) {
                ++owned_count;
                changed_owned += changed;
            } else {
                changed_other += changed;
            }
        });
        EXPECT_EQ(changed_other, 0) << em3d_ref::kFieldNames[v] << ": elements the step does not own changed";
        if (owned_count > 0) {
            EXPECT_GT(changed_owned, 0) << em3d_ref::kFieldNames[v] << ": nothing changed";
        }
    }
    i64 work_changed_outside = 0;
    for (int j = 0; j < 6; ++j) {
        for_each_element(g, [&](i64, const i64 (&c)[3], std::size_t e) {
            const std::size_t k = static_cast<std::size_t>(j * set_size(g)) + e;
            if (!em3d_ref::in_box<A>(g, c) && !same_bits(work[k], work_before[k])) ++work_changed_outside;
        });
    }
    EXPECT_EQ(work_changed_outside, 0) << "work buffer outside the update box";
}

TYPED_TEST(Em3dAdjointSteps, EachStepChangesOnlyWhatItOwns) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    constexpr i64 h = A / 2;
    struct Case {
        std::string name;
        Shape shape;
    };
    const auto with = [](auto&& change) {
        Shape s = adjoint_shape<A>(2);
        change(s);
        return s;
    };
    const Case cases[] = {
        {"strips of different widths on all six faces", adjoint_shape<A>(3)},
        {"every coefficient batched", with([](Shape& s) { s.ca_batched = s.cb_batched = s.cq_batched = true; })},
        {"every index a strip index", with([](Shape& s) {
             for (int a = 0; a < 3; ++a) s.pml0[a] = s.n[a] - h, s.pml1[a] = h;
         })},
        {"no strip on z", with([](Shape& s) { s.pml0[kZ] = 0, s.pml1[kZ] = s.n[kZ]; })},
        {"no strip on y", with([](Shape& s) { s.pml0[kY] = 0, s.pml1[kY] = s.n[kY]; })},
        {"no strip on x", with([](Shape& s) { s.pml0[kX] = 0, s.pml1[kX] = s.n[kX]; })},
        {"z extent equal to the accuracy, inside a strip", with([](Shape& s) {
             s.n[kZ] = A, s.pml0[kZ] = h + 1, s.pml1[kZ] = h;
         })},
    };
    std::uint64_t seed = 1300;
    for (const Case& oc : cases) {
        SCOPED_TRACE(oc.name);
        const Problem<T> p = random_adjoint_problem<T>(oc.shape, seed += 10);
        check_ownership<A>(Step::e, p, seed + 1);
        check_ownership<A>(Step::h, p, seed + 2);
    }
}

// At the last box index n - h of an axis the H step's differences along that
// axis are left out: their memories keep their values on that plane even
// where the index is a half-grid strip index (it is on every axis of the
// shape), while on the plane before, also a strip index, they change at
// every box cell.
TYPED_TEST(Em3dAdjointSteps, HMemoriesKeepTheirValuesAtTheLastBoxIndex) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    constexpr i64 h = A / 2;
    const Problem<T> p = random_adjoint_problem<T>(adjoint_shape<A>(2), 1700);
    const em3d_ref::Grid& g = p.model.grid;
    for (int a = 0; a < 3; ++a) {
        ASSERT_TRUE(em3d_ref::in_h_strip(g.n[a] - h, g.pml0[a], g.pml1[a])) << "axis " << a;
        ASSERT_TRUE(em3d_ref::in_h_strip(g.n[a] - h - 1, g.pml0[a], g.pml1[a])) << "axis " << a;
    }
    Set<T> l = random_set<T>(g, 1701);
    const Set<T> before = l;
    std::vector<T> work = work_buffer<T>(g);
    h_step<A>(adjoint_grid(p), l, p.model.cq, work);

    const auto got = l.all();
    const auto was = before.all();
    for (int v = kFirstHMemory; v < 18; ++v) {
        const int axis = kMemoryAxis[v];
        i64 last_changed = 0, before_last = 0, before_last_changed = 0;
        for_each_element(g, [&](i64, const i64 (&c)[3], std::size_t e) {
            const bool changed = !same_bits((*got[v])[e], (*was[v])[e]);
            if (c[axis] == g.n[axis] - h) last_changed += changed;
            if (c[axis] == g.n[axis] - h - 1 && em3d_ref::in_box<A>(g, c)) {
                ++before_last;
                before_last_changed += changed;
            }
        });
        EXPECT_EQ(last_changed, 0) << em3d_ref::kFieldNames[v] << " at the last box index";
        EXPECT_GT(before_last, 0);
        EXPECT_EQ(before_last_changed, before_last) << em3d_ref::kFieldNames[v] << " at the index before";
    }
}

// With bounds 0 and n on an axis there is no strip along it: both steps
// neither read nor write its four memories (NaN here, and still NaN with the
// same bytes after both steps, every other array finite), while the other
// axes' memories do change.
TYPED_TEST(Em3dAdjointSteps, AnAxisWithoutStripsKeepsItsMemoriesUnread) {
    using T = typename TypeParam::Real;
    constexpr int A = TypeParam::accuracy;
    const char* const axis_names[3] = {"z", "y", "x"};
    std::uint64_t seed = 2100;
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(std::string("no strip on ") + axis_names[axis]);
        Shape sh = adjoint_shape<A>(2);
        sh.pml0[axis] = 0;
        sh.pml1[axis] = sh.n[axis];
        const Problem<T> p = random_adjoint_problem<T>(sh, seed += 10);
        const em3d_ref::Grid& g = p.model.grid;
        const lib::AdjointGrid<T> ag = adjoint_grid(p);
        Set<T> l = random_set<T>(g, seed + 1);
        {
            const auto arrays = l.all();
            for (int v = kFirstEMemory; v < 18; ++v) {
                if (kMemoryAxis[v] == axis) {
                    std::fill(arrays[v]->begin(), arrays[v]->end(), std::numeric_limits<T>::quiet_NaN());
                }
            }
        }
        const Set<T> before = l;
        std::vector<T> work = work_buffer<T>(g);
        plain_e_step<A>(ag, l, p.model.ca, p.model.cb, work);
        h_step<A>(ag, l, p.model.cq, work);

        const auto got = l.all();
        const auto was = before.all();
        for (int v = 0; v < 18; ++v) {
            if (kMemoryAxis[v] == axis) {
                em3d_test::expect_same_bits(*got[v], *was[v], em3d_ref::kFieldNames[v]);
                continue;
            }
            i64 not_finite = 0;
            for (T value : *got[v]) not_finite += !std::isfinite(value);
            EXPECT_EQ(not_finite, 0) << em3d_ref::kFieldNames[v];
            if (v >= kFirstEMemory) {
                EXPECT_NE(*got[v], *was[v]) << em3d_ref::kFieldNames[v] << " unchanged";
            }
        }
    }
}

}  // namespace
