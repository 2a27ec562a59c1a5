// Plan creation, read-back, destruction and status strings.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "front_door_fixtures.hpp"
#include "recording_entry_points.hpp"

namespace {

// Any non-null handle value, never dereferenced: it is stored in *out before a create call so the
// test can see whether the call reset *out to NULL.
murv_native_plan sentinel() { return reinterpret_cast<murv_native_plan>(std::uintptr_t{0x1234}); }

// One row of the create table: `what` labels failures, `ndim` picks the base configuration,
// `change` edits that copy, and `want` is the raw status expected (0 ok, 1 invalid argument, 2 ABI
// mismatch, as StatusString maps them).
struct CreateCase {
    const char* what;
    int ndim;
    std::function<void(murv_native_plan_config&)> change;
    murv_native_status want;
};

class PlanCreate : public ::testing::TestWithParam<CreateCase> {};

// On success the plan costs exactly one malloc and one free, and reading it back returns every
// byte of the edited configuration. On refusal *out is NULL and nothing was allocated.
TEST_P(PlanCreate, StatusAndHandle) {
    const CreateCase& tc = GetParam();
    murv_native_plan_config c = make_config(tc.ndim, MURV_NATIVE_OP_VJP);
    tc.change(c);
    // The snapshot is taken after `change`, so the read-back on success is compared with the
    // edited configuration, not the base one.
    const auto before = bytes_of(c);
    murv_native_plan plan = sentinel();
    // Reset just before the create call, so the counts cover only what murv_native_plan_create
    // allocates.
    AllocationCounter::reset();
    const murv_native_status status = murv_native_plan_create(&c, &plan);
    EXPECT_EQ(status, tc.want) << tc.what;
    EXPECT_EQ(bytes_of(c), before) << "the configuration is read only";
    if (tc.want == MURV_NATIVE_OK) {
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(AllocationCounter::mallocs(), 1);
        // The destination starts as a valid configuration so that its abi_version and struct_size
        // header is one get_config accepts. The rest is overwritten by the copy.
        murv_native_plan_config back = make_config(2, 0);
        ASSERT_EQ(murv_native_plan_get_config(plan, &back), MURV_NATIVE_OK);
        EXPECT_EQ(bytes_of(back), before);
        murv_native_plan_destroy(plan);
        EXPECT_EQ(AllocationCounter::frees(), 1);
    } else {
        EXPECT_EQ(plan, nullptr) << "a refused configuration resets *out";
        EXPECT_EQ(AllocationCounter::mallocs(), 0) << "nothing is allocated before every check passed";
    }
}

using C = murv_native_plan_config;
// 2^32, so that two such extents multiply to 2^64, just past what an int64 can hold.
constexpr std::int64_t kBig = std::int64_t{1} << 32;

// The sizes checked: 2^32·2^32 cells per shot cannot fit in int64 for TM2D or EM3D. 2^32·2^30 =
// 2^62 cells fit, but their byte count does not. 2^40 cells per shot across 2^32 shots reach 2^72.
// The two "8d" rows give the same 2^59-cell field and differ only in operation, so operation 3
// must derive a larger requirement than operation 0. With backend 1, pml_bounds[2] and [5] at
// opposite extremes make an EM3D extent that cannot be represented.
const CreateCase kCreateCases[] = {
    {"valid TM2D", 2, [](C&) {}, 0},
    {"valid EM3D", 3, [](C&) {}, 0},
    {"abi_version 4", 2, [](C& c) { c.abi_version = 4; }, 2},
    {"struct_size 152", 2, [](C& c) { c.struct_size = 152; }, 2},
    {"ndim 4", 2, [](C& c) { c.ndim = 4; }, 1},
    {"ndim 1", 2, [](C& c) { c.ndim = 1; }, 1},
    {"operation 8", 2, [](C& c) { c.operation = 8; }, 1},
    {"backend 2", 2, [](C& c) { c.backend = 2; }, 1},
    {"backend 1 is accepted", 3, [](C& c) { c.backend = 1; }, 0},
    {"dtype 2", 2, [](C& c) { c.dtype = 2; }, 1},
    {"accuracy 0", 2, [](C& c) { c.accuracy = 0; }, 1},
    {"accuracy 1", 2, [](C& c) { c.accuracy = 1; }, 1},
    {"accuracy 3", 2, [](C& c) { c.accuracy = 3; }, 1},
    {"accuracy 5", 2, [](C& c) { c.accuracy = 5; }, 1},
    {"accuracy 7", 2, [](C& c) { c.accuracy = 7; }, 1},
    {"accuracy 9", 2, [](C& c) { c.accuracy = 9; }, 1},
    {"accuracy 10", 2, [](C& c) { c.accuracy = 10; }, 1},
    {"accuracy -2 as unsigned", 2, [](C& c) { c.accuracy = static_cast<std::uint32_t>(-2); }, 1},
    {"accuracy 2", 2, [](C& c) { c.accuracy = 2; }, 0},
    {"accuracy 8", 2, [](C& c) { c.accuracy = 8; }, 0},
    {"nt -1", 2, [](C& c) { c.nt = -1; }, 1},
    {"nt 0 is accepted", 2, [](C& c) { c.nt = 0; }, 0},
    {"n_shots -1", 2, [](C& c) { c.n_shots = -1; }, 1},
    {"n_shots 0 is accepted", 2, [](C& c) { c.n_shots = 0; }, 0},
    {"ny 0", 2, [](C& c) { c.ny = 0; }, 1},
    {"nx 0", 2, [](C& c) { c.nx = 0; }, 1},
    {"step_ratio 0", 2, [](C& c) { c.step_ratio = 0; }, 1},
    {"step_offset -100 is accepted", 2, [](C& c) { c.step_offset = -100; }, 0},
    {"TM2D ignores nz -5", 2, [](C& c) { c.nz = -5; }, 0},
    {"EM3D nz 0", 3, [](C& c) { c.nz = 0; }, 1},
    {"operation 4 with n_cells 0", 2, [](C& c) { c.operation = 4; c.n_cells = 0; }, 1},
    {"operation 7 with n_cells 0", 3, [](C& c) { c.operation = 7; c.n_cells = 0; }, 1},
    {"operation 3 with n_cells 0 is accepted", 2, [](C& c) { c.operation = 3; c.n_cells = 0; }, 0},
    {"free fields hold anything", 2,
     [](C& c) {
         // None of these fields is range-checked at creation: all-ones flags, negative counts, an
         // out-of-range component, extreme bounds and non-zero reserved bytes are still accepted.
         c.flags = 0xFFFFFFFFu;
         c.n_sources_per_shot = -7;
         c.n_receivers_per_shot = -9;
         c.n_poles = -1;
         c.source_component = 7;
         c.pml_bounds[4] = LLONG_MIN;
         c.inv_spacing[2] = -1.0;
         std::memset(c.reserved, 0xEE, sizeof c.reserved);
     },
     0},
    // Two faults at once: the earlier check decides.
    {"header and ndim wrong", 2, [](C& c) { c.struct_size = 1; c.ndim = 9; }, 2},
    {"header wrong and accuracy wrong", 2, [](C& c) { c.abi_version = 6; c.accuracy = 3; }, 2},
    // Sizes that cannot be represented.
    {"TM2D cells per shot overflow", 2, [](C& c) { c.ny = kBig; c.nx = kBig; c.n_shots = 0; }, 1},
    {"EM3D cells per shot overflow", 3, [](C& c) { c.nz = kBig; c.ny = kBig; c.nx = 1; c.n_shots = 0; }, 1},
    {"field bytes overflow", 2, [](C& c) { c.ny = kBig; c.nx = 1 << 30; c.n_shots = 1; }, 1},
    {"field of all shots overflows", 2, [](C& c) { c.ny = 1 << 20; c.nx = 1 << 20; c.n_shots = kBig; }, 1},
    {"requirement 8d overflows", 2,
     [](C& c) { c.operation = 3; c.dtype = 1; c.ny = std::int64_t{1} << 28; c.nx = std::int64_t{1} << 28; c.n_shots = 8; },
     1},
    {"the same field fits for operation 0", 2,
     [](C& c) { c.operation = 0; c.dtype = 1; c.ny = std::int64_t{1} << 28; c.nx = std::int64_t{1} << 28; c.n_shots = 8; },
     0},
    {"external EM3D boundary overflows", 3,
     [](C& c) { c.backend = 1; c.pml_bounds[2] = LLONG_MIN; c.pml_bounds[5] = LLONG_MAX; },
     1},
    {"external EM3D bounds at the extremes that still fit", 3,
     [](C& c) { c.backend = 1; c.pml_bounds[2] = LLONG_MAX; c.pml_bounds[5] = 0; c.pml_bounds[3] = LLONG_MIN; },
     0},
    // An extent of exactly INT64_MIN is representable: with no shots the
    // boundary buffer is 0 bytes, and the plan is accepted.
    {"external EM3D extent of exactly INT64_MIN", 3,
     [](C& c) {
         // Backend 1 is the case where EM3D bounds are checked at all (compare "CPU EM3D ignores
         // the bounds").
         c.backend = 1;
         c.n_shots = 0;
         // A 1×1×2 grid keeps every field size tiny, so only the boundary extent is at its limit.
         c.nz = c.ny = 1;
         c.nx = 2;
         // The other bounds are zeroed so that only the pair [2] and [5] carries an extreme value.
         c.pml_bounds[0] = c.pml_bounds[1] = c.pml_bounds[3] = c.pml_bounds[4] = 0;
         c.pml_bounds[2] = LLONG_MIN;
         c.pml_bounds[5] = 3;
     },
     0},
    {"CPU EM3D ignores the bounds", 3,
     [](C& c) { c.pml_bounds[2] = LLONG_MIN; c.pml_bounds[5] = LLONG_MAX; },
     0},
    {"preparation does not derive field sizes", 2,
     [](C& c) { c.operation = 4; c.ny = kBig; c.nx = kBig; },
     0},
};

// One test instance per row of kCreateCases.
INSTANTIATE_TEST_SUITE_P(Checks, PlanCreate, ::testing::ValuesIn(kCreateCases));

// A NULL out is checked before the configuration: with both NULL the answer is invalid argument,
// not the ABI mismatch that a NULL configuration alone gives.
TEST(PlanCreateOrder, NullOutComesFirst) {
    EXPECT_EQ(murv_native_plan_create(nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
    const murv_native_plan_config c = make_config(2, 0);
    EXPECT_EQ(murv_native_plan_create(&c, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
}

// A NULL configuration counts as a header fault, and *out is still reset, so the reset happens
// before the configuration is examined.
TEST(PlanCreateOrder, NullConfigIsAbiMismatchAndResetsOut) {
    murv_native_plan plan = sentinel();
    EXPECT_EQ(murv_native_plan_create(nullptr, &plan), MURV_NATIVE_ABI_MISMATCH);
    EXPECT_EQ(plan, nullptr);
}

// make_config(2, 1) passes every check, so the single allocation is reached and made to fail.
// mallocs() == 1 shows it is attempted exactly once, with no retry.
TEST(PlanCreateOrder, AllocationFailureIsReportedAndLeavesOutNull) {
    const murv_native_plan_config c = make_config(2, 1);
    murv_native_plan plan = sentinel();
    AllocationCounter::reset();
    AllocationCounter::fail_next_mallocs(true);
    const murv_native_status status = murv_native_plan_create(&c, &plan);
    // Disarmed right after the call, so later allocations succeed.
    AllocationCounter::fail_next_mallocs(false);
    EXPECT_EQ(status, MURV_NATIVE_ALLOCATION_FAILED);
    EXPECT_EQ(plan, nullptr);
    EXPECT_EQ(AllocationCounter::mallocs(), 1);
}

// The allocation is armed to fail, yet step_ratio 0 is reported as invalid argument with no malloc
// at all. Range checks therefore finish before the plan is allocated.
TEST(PlanCreateOrder, RangeFaultIsReportedBeforeAllocation) {
    murv_native_plan_config c = make_config(2, 1);
    c.step_ratio = 0;
    murv_native_plan plan = sentinel();
    AllocationCounter::reset();
    AllocationCounter::fail_next_mallocs(true);
    const murv_native_status status = murv_native_plan_create(&c, &plan);
    AllocationCounter::fail_next_mallocs(false);
    EXPECT_EQ(status, MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(AllocationCounter::mallocs(), 0);
}

// get_config writes only when the destination header reads abi_version 5 and struct_size 248. The
// rest of `out` is 0x5A, so any byte left uncopied would show in the comparison.
TEST(PlanReadBack, CopiesEveryByteIncludingReserved) {
    murv_native_plan_config c = make_config(3, 2);
    // Reserved bytes get the distinct values 1, 2, 3, …, so a skipped or shifted byte in the copy
    // cannot go unnoticed.
    for (std::size_t i = 0; i < sizeof c.reserved; ++i) c.reserved[i] = static_cast<std::uint8_t>(i + 1);
    c.pml_bounds[5] = -77;
    const PlanHandle plan = make_plan(c);
    ASSERT_NE(plan, nullptr);
    murv_native_plan_config out;
    std::memset(&out, 0x5A, sizeof out);
    out.abi_version = 5;
    out.struct_size = 248;
    ASSERT_EQ(murv_native_plan_get_config(plan.get(), &out), MURV_NATIVE_OK);
    EXPECT_EQ(bytes_of(out), bytes_of(c));
}

// A wrong struct_size (152) or a wrong abi_version (4) in the destination is refused, and so is a
// NULL plan or a NULL destination. No refusal writes to the record.
TEST(PlanReadBack, RefusalsLeaveTheRecordAsItWas) {
    const PlanHandle plan = make_plan(make_config(2, 0));
    ASSERT_NE(plan, nullptr);
    murv_native_plan_config out;
    std::memset(&out, 0x5A, sizeof out);
    out.abi_version = 5;
    out.struct_size = 152;
    const auto before = bytes_of(out);
    EXPECT_EQ(murv_native_plan_get_config(plan.get(), &out), MURV_NATIVE_ABI_MISMATCH);
    EXPECT_EQ(bytes_of(out), before);
    out.abi_version = 4;
    out.struct_size = 248;
    const auto before2 = bytes_of(out);
    EXPECT_EQ(murv_native_plan_get_config(plan.get(), &out), MURV_NATIVE_ABI_MISMATCH);
    EXPECT_EQ(bytes_of(out), before2);
    EXPECT_EQ(murv_native_plan_get_config(nullptr, &out), MURV_NATIVE_INVALID_ARGUMENT);
    EXPECT_EQ(bytes_of(out), before2);
    EXPECT_EQ(murv_native_plan_get_config(plan.get(), nullptr), MURV_NATIVE_INVALID_ARGUMENT);
}

// Destroying NULL is a no-op that frees nothing.
TEST(PlanDestroy, AcceptsNull) {
    AllocationCounter::reset();
    murv_native_plan_destroy(nullptr);
    EXPECT_EQ(AllocationCounter::frees(), 0);
}

// Codes 0 to 5 each have their own text. Every other value, including negatives and the int32
// extremes, gets the same fallback, and the pointer is never NULL.
TEST(StatusString, EveryCodeAndTheFallback) {
    const struct {
        murv_native_status status;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {2, "ABI mismatch"},
        {3, "unsupported operation"},
        {4, "insufficient workspace"},
        {5, "allocation failed"},
        {6, "unknown native status"},
        {-1, "unknown native status"},
        {INT32_MIN, "unknown native status"},
        {INT32_MAX, "unknown native status"},
    };
    for (const auto& tc : cases) {
        const char* text = murv_native_status_string(tc.status);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, tc.text) << tc.status;
    }
}

}  // namespace
