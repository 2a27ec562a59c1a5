// Workspace requirements against their formulas, for both families and both
// backends.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "front_door_fixtures.hpp"

namespace {

using Bytes = std::array<std::uint64_t, 32>;

// operation and backend are the config's numeric codes. want_count is the expected buffer_count.
// want maps the field size and config to all 32 expected byte counts.
struct RequirementCase {
    const char* what;
    int ndim;
    std::uint32_t operation;
    std::uint32_t backend;
    std::uint32_t flags;
    std::int64_t n_shots;
    std::uint32_t want_count;
    // Expected sizes from d (one field for all shots) and the config.
    std::function<Bytes(std::uint64_t d, const murv_native_plan_config&)> want;
};

// Bytes of one field over every shot, with 8-byte elements for dtype 1 and 4-byte otherwise. For
// example, 2 shots of a 4 by 5 grid in float take 2 * 20 * 4 = 160.
std::uint64_t field(const murv_native_plan_config& c) {
    const std::uint64_t e = c.dtype == 1 ? 8 : 4;
    const std::uint64_t cells = c.ndim == 3 ? c.nz * c.ny * c.nx : c.ny * c.nx;
    return c.n_shots * cells * e;
}

// Builds the full 32-slot table. Slots not listed stay zero.
Bytes sizes(std::initializer_list<std::pair<int, std::uint64_t>> entries) {
    Bytes b{};
    for (auto [i, v] : entries) b[i] = v;
    return b;
}

constexpr std::uint32_t kEps = MURV_FLAG_EPSILON_REQUIRES_GRAD;
constexpr std::uint32_t kSig = MURV_FLAG_SIGMA_REQUIRES_GRAD;
constexpr std::uint32_t kDca = MURV_FLAG_DELTA_CA_REQUIRES_GRAD;
constexpr std::uint32_t kDcb = MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
constexpr std::uint32_t kCaB = MURV_FLAG_CA_BATCHED;
constexpr std::uint32_t kCbB = MURV_FLAG_CB_BATCHED;
using Cfg = murv_native_plan_config;

// Boundary bytes of the external EM3D adjoint, from the configuration.
std::uint64_t boundary(const Cfg& c) {
    // With n = 10, p0 = 2 and p1 = 8, the extent is 10 + 2 - max(7, 2) = 5.
    auto extent = [](std::int64_t n, std::int64_t p0, std::int64_t p1) {
        return n + p0 - std::max(p1 - 1, p0);
    };
    const std::int64_t pz = extent(c.nz, c.pml_bounds[0], c.pml_bounds[3]);
    const std::int64_t py = extent(c.ny, c.pml_bounds[1], c.pml_bounds[4]);
    const std::int64_t px = extent(c.nx, c.pml_bounds[2], c.pml_bounds[5]);
    const std::int64_t e = c.dtype == 1 ? 8 : 4;
    // Each axis's extent multiplies the face of the other two extents, e.g. px with nz * ny. The
    // sum is scaled by 4 times the element size times the shots.
    return 4 * e * c.n_shots * (c.nz * c.ny * px + c.nz * c.nx * py + c.ny * c.nx * pz);
}

// The counts follow the table rather than the sizes: TM2D operation 1 ends at its last used slot,
// so "sigma only" counts 3 with slot 1 empty. Batched ca drops only the EM3D epsilon slot, and one
// shot drops every per-shot slot on EM3D but not on TM2D.
const RequirementCase kCases[] = {
    // TM2D operation 1.
    {"TM2D vjp, no gradient", 2, 1, 0, 0, 2, 1, [](auto d, auto&) { return sizes({{0, 4 * d}}); }},
    {"TM2D vjp, epsilon", 2, 1, 0, kEps, 2, 2, [](auto d, auto&) { return sizes({{0, 4 * d}, {1, d}}); }},
    {"TM2D vjp, sigma only", 2, 1, 0, kSig, 2, 3, [](auto d, auto&) { return sizes({{0, 4 * d}, {2, d}}); }},
    {"TM2D vjp, both", 2, 1, 0, kEps | kSig, 2, 3,
     [](auto d, auto&) { return sizes({{0, 4 * d}, {1, d}, {2, d}}); }},
    {"TM2D vjp, one shot still asks per-shot", 2, 1, 0, kEps | kSig | kCaB | kCbB, 1, 3,
     [](auto d, auto&) { return sizes({{0, 4 * d}, {1, d}, {2, d}}); }},
    {"TM2D vjp, backend 1 identical", 2, 1, 1, kEps, 2, 2, [](auto d, auto&) { return sizes({{0, 4 * d}, {1, d}}); }},
    // TM2D operation 2.
    {"TM2D jvp_vjp, no gradient", 2, 2, 0, 0, 2, 7, [](auto d, auto&) { return sizes({{5, d}, {6, d}}); }},
    {"TM2D jvp_vjp, delta gradients", 2, 2, 0, kDca | kDcb, 2, 7,
     [](auto d, auto&) { return sizes({{3, d}, {4, d}, {5, d}, {6, d}}); }},
    {"TM2D jvp_vjp, delta_cb only", 2, 2, 0, kDcb, 3, 7, [](auto d, auto&) { return sizes({{4, d}, {5, d}, {6, d}}); }},
    // TM2D operation 3.
    {"TM2D second_vjp, no gradient", 2, 3, 0, 0, 2, 10,
     [](auto d, auto&) { return sizes({{0, 8 * d}, {3, d}, {4, d}, {7, d}, {8, d}, {9, d}}); }},
    {"TM2D second_vjp, both material gradients", 2, 3, 0, kEps | kSig, 2, 10,
     [](auto d, auto&) { return sizes({{0, 8 * d}, {1, d}, {2, d}, {3, d}, {4, d}, {7, d}, {8, d}, {9, d}}); }},
    // EM3D, CPU.
    {"EM3D vjp, two shots, epsilon", 3, 1, 0, kEps, 2, 3, [](auto d, auto&) { return sizes({{0, 6 * d}, {1, d}}); }},
    {"EM3D vjp, epsilon with batched ca", 3, 1, 0, kEps | kCaB, 2, 3, [](auto d, auto&) { return sizes({{0, 6 * d}}); }},
    {"EM3D vjp, sigma with batched ca", 3, 1, 0, kSig | kCaB, 2, 3, [](auto d, auto&) { return sizes({{0, 6 * d}, {2, d}}); }},
    {"EM3D vjp, one shot", 3, 1, 0, kEps | kSig | kDca | kDcb, 1, 3, [](auto d, auto&) { return sizes({{0, 6 * d}}); }},
    {"EM3D jvp_vjp, delta gradients", 3, 2, 0, kDca | kDcb | kEps, 3, 5,
     [](auto d, auto&) { return sizes({{0, 6 * d}, {3, d}, {4, d}}); }},
    {"EM3D jvp_vjp, delta_cb batched", 3, 2, 0, kDca | kDcb | kCbB, 3, 5,
     [](auto d, auto&) { return sizes({{0, 6 * d}, {3, d}}); }},
    {"EM3D second_vjp, all", 3, 3, 0, kEps | kSig | kDca | kDcb, 2, 8,
     [](auto d, auto&) { return sizes({{0, 6 * d}, {1, d}, {2, d}, {3, d}, {4, d}}); }},
    // EM3D, external backend.
    {"EM3D external vjp", 3, 1, 1, kEps | kSig, 2, 3, [](auto, auto& c) { return sizes({{0, boundary(c)}}); }},
    {"EM3D external jvp_vjp", 3, 2, 1, kDca | kDcb, 2, 5, [](auto d, auto&) { return sizes({{0, 12 * d}}); }},
    {"EM3D external second_vjp", 3, 3, 1, kEps | kDcb, 2, 8,
     [](auto d, auto&) { return sizes({{0, 24 * d}, {1, d}, {4, d}, {5, d}, {6, d}, {7, d}}); }},
    // Operations without a reverse half.
    {"TM2D forward", 2, 0, 0, kEps | kSig, 2, 0, [](auto, auto&) { return Bytes{}; }},
    {"EM3D prepare material", 3, 4, 0, kEps, 2, 0, [](auto, auto&) { return Bytes{}; }},
    {"TM2D source vjp", 2, 7, 0, kEps, 2, 0, [](auto, auto&) { return Bytes{}; }},
    // No shots: every size 0, the count stays.
    {"TM2D second_vjp, no shots", 2, 3, 0, kEps, 0, 10, [](auto, auto&) { return Bytes{}; }},
    {"EM3D external vjp, no shots", 3, 1, 1, 0, 0, 3, [](auto, auto&) { return Bytes{}; }},
};

class WorkspaceRequirements : public ::testing::TestWithParam<RequirementCase> {};

TEST_P(WorkspaceRequirements, MatchFormula) {
    const RequirementCase& tc = GetParam();
    // Each case runs in both float and double, so every size is checked at both element widths.
    for (std::uint32_t dtype : {0u, 1u}) {
        Cfg c = make_config(tc.ndim, tc.operation);
        c.backend = tc.backend;
        c.flags = tc.flags;
        c.n_shots = tc.n_shots;
        c.dtype = dtype;
        c.pml_bounds[0] = 1, c.pml_bounds[3] = 2;   // z: interior of one cell
        c.pml_bounds[1] = 0, c.pml_bounds[4] = 5;   // y: no absorbing cells
        c.pml_bounds[2] = 4, c.pml_bounds[5] = 2;   // x: empty interior
        // Only the operations coded 4 and above take a cell count.
        if (tc.operation >= 4) c.n_cells = 10;
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);
        struct murv_native_workspace_requirements r;
        // The 0xCD fill reveals any field the call leaves unwritten. abi_version and struct_size
        // must come back unchanged.
        std::memset(&r, 0xCD, sizeof r);
        r.abi_version = 5;
        r.struct_size = 272;
        ASSERT_EQ(murv_native_workspace_requirements(plan.get(), &r), MURV_NATIVE_OK);
        EXPECT_EQ(r.abi_version, 5);
        EXPECT_EQ(r.struct_size, 272);
        EXPECT_EQ(r.buffer_count, tc.want_count) << tc.what;
        EXPECT_EQ(r.alignment, 64u);
        const Bytes want = tc.want(field(c), c);
        // All 32 slots are compared, so a stray non-zero size in an unused slot fails as well.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(r.buffer_bytes[i], want[i]) << tc.what << " buffer " << i << " dtype " << dtype;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WorkspaceRequirements, ::testing::ValuesIn(kCases));

TEST(WorkspaceRequirementsRule, DoubleDoublesEverySize) {
    for (std::uint32_t op : {1u, 2u, 3u}) {
        for (int ndim : {2, 3}) {
            Cfg c = make_config(ndim, op);
            c.flags = kEps | kSig | kDca | kDcb;
            // Apart from the version and size, these start zeroed, so the doubling check does not
            // depend on leftover values.
            struct murv_native_workspace_requirements r32{5, 272, 0, 0, {}}, r64{5, 272, 0, 0, {}};
            ASSERT_EQ(murv_native_workspace_requirements(make_plan(c).get(), &r32), 0);
            c.dtype = 1;
            // Each temporary plan lives until the end of its full expression, which covers the
            // requirements call.
            ASSERT_EQ(murv_native_workspace_requirements(make_plan(c).get(), &r64), 0);
            EXPECT_EQ(r32.buffer_count, r64.buffer_count);
            // Every slot, empty ones included, must double when dtype goes from float to double.
            for (int i = 0; i < 32; ++i) EXPECT_EQ(r64.buffer_bytes[i], 2 * r32.buffer_bytes[i]);
        }
    }
}

TEST(WorkspaceRequirementsRule, BoundaryExtentCountsAbsorbingCellsPlusOne) {
    Cfg c = make_config(3, 1);
    c.backend = 1;
    c.n_shots = 1;
    c.nz = 10, c.ny = 10, c.nx = 10;
    // Interior [2, 8) on every axis: 4 absorbing cells, extent 5.
    c.pml_bounds[0] = c.pml_bounds[1] = c.pml_bounds[2] = 2;
    c.pml_bounds[3] = c.pml_bounds[4] = c.pml_bounds[5] = 8;
    struct murv_native_workspace_requirements r{5, 272, 0, 0, {}};
    ASSERT_EQ(murv_native_workspace_requirements(make_plan(c).get(), &r), 0);
    // Each face is 10 * 10 = 100 cells with extent 5 on all three axes, in 4-byte floats for one
    // shot: 4 * 4 * 1 * 1500 = 24000 bytes.
    EXPECT_EQ(r.buffer_bytes[0], 4u * 4u * 1u * (3u * 100u * 5u));
}

TEST(WorkspaceRequirementsRule, RefusalsWriteNothing) {
    const PlanHandle plan = make_plan(make_config(2, 1));
    struct murv_native_workspace_requirements r;
    std::memset(&r, 0xCD, sizeof r);
    r.abi_version = 5;
    // A struct size one byte short must be refused.
    r.struct_size = 271;
    const auto before = bytes_of(r);
    EXPECT_EQ(murv_native_workspace_requirements(plan.get(), &r), MURV_NATIVE_ABI_MISMATCH);
    // A refused call must leave every byte of the output as it was.
    EXPECT_EQ(bytes_of(r), before);
    r.abi_version = 4;
    r.struct_size = 272;
    const auto before2 = bytes_of(r);
    EXPECT_EQ(murv_native_workspace_requirements(plan.get(), &r), MURV_NATIVE_ABI_MISMATCH);
    // A null plan is refused as an invalid argument, and r still must not change.
    EXPECT_EQ(murv_native_workspace_requirements(nullptr, &r), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(bytes_of(r), before2);
    EXPECT_EQ(murv_native_workspace_requirements(plan.get(), nullptr), MURV_NATIVE_INVALID_ARGUMENT);
}

}  // namespace
