// Validation order and dispatch of the two execute functions, in a build
// whose entry points record each call.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>
#include <string>

#include "front_door_fixtures.hpp"
#include "recording_entry_points.hpp"

namespace {

using Cfg = murv_native_plan_config;
using Door = murv_native_status (*)(murv_native_plan, const murv_native_buffer_set*,
                                    const murv_native_storage*, const murv_native_workspace*);

// What to do to a workspace that satisfies the plan.
enum class Shortfall { none, one_buffer_fewer, buffer0_one_byte_short, buffer0_null, null_where_not_required };

// One table row: the plan is built from make_config(ndim, operation) after change edits it.
// buffers, storage and workspace pick which Rec form of each record the door is handed. shortfall
// then spoils a workspace that was first made to satisfy the plan. want is the status the door
// must return, and role is the middle part of the entry point's name.
struct ExecuteCase {
    const char* what;
    int ndim;
    std::uint32_t operation;
    std::function<void(Cfg&)> change;
    Rec buffers, storage, workspace;
    Shortfall shortfall;
    murv_native_status want;
    const char* role;  // entry point reached, or nullptr
};

std::string entry_name(const Cfg& c, const char* role) {
    // Builds the recorded name from the config. For example, ndim 2, accuracy 4, dtype 0 and role
    // "vjp" give "maxwell_tm_4_float_execute_vjp_grouped_cpu". Any dtype other than 1 is named
    // float, and any ndim other than 2 is named 3d.
    const std::string type = c.dtype == 1 ? "double" : "float";
    return "maxwell_" + std::string(c.ndim == 2 ? "tm" : "3d") + "_" + std::to_string(c.accuracy) + "_" + type +
           "_execute_" + role + "_grouped_cpu";
}

void apply(Shortfall s, Records& rec, murv_native_plan plan) {
    // The workspace is made to satisfy the plan first, so each shortfall is exactly one step away
    // from a passing workspace.
    rec.satisfy(plan);
    murv_native_workspace& w = rec.workspace;
    switch (s) {
    case Shortfall::none: break;
    case Shortfall::one_buffer_fewer: w.buffer_count -= 1; break;
    case Shortfall::buffer0_one_byte_short: w.buffer_bytes[0] -= 1; break;
    case Shortfall::buffer0_null: w.buffers[0] = nullptr; break;
    // Slots whose required byte count is zero get a null pointer. The "NULL where nothing is
    // required" row expects jvp_vjp to still be reached with status 0, so only slots with a
    // nonzero size must be non-null.
    case Shortfall::null_where_not_required:
        for (std::uint32_t i = 0; i < w.buffer_count; ++i) {
            if (w.buffer_bytes[i] == 0) {
                w.buffers[i] = nullptr;
                w.buffer_bytes[i] = 0;
            }
        }
        break;
    }
}

// Runs one case and checks the status, the entry point reached, what it was
// handed, and that nothing the call was given changed or was allocated.
void run_case(Door door, const ExecuteCase& tc) {
    // change runs before make_plan, so the plan holds the edited config; c stays the reference for
    // the copy the entry point gets.
    Cfg c = make_config(tc.ndim, tc.operation);
    tc.change(c);
    const PlanHandle plan = make_plan(c);
    ASSERT_NE(plan, nullptr) << tc.what;
    Records rec;
    apply(tc.shortfall, rec, plan.get());
    // b, s and w are exactly what the door is handed. The entry point must receive b and w as the
    // same pointers, and s as well unless the call is a preparation.
    const murv_native_buffer_set* b = rec.buffers_in(tc.buffers);
    const murv_native_storage* s = rec.storage_in(tc.storage);
    const murv_native_workspace* w = rec.workspace_in(tc.workspace);
    // Byte snapshots of every record and of the memory they describe, taken before the call, so
    // any write by the door or entry point shows as a difference.
    const auto buffers_before = bytes_of(rec.buffers);
    const auto storage_before = bytes_of(rec.storage);
    const auto workspace_before = bytes_of(rec.workspace);
    std::vector<std::vector<unsigned char>> memory_before = rec.memory;

    // Recorded calls and the entry status are shared across tests, so both are reset here. Status
    // OK means any other returned status comes from the door's own checks.
    recorded_calls().clear();
    set_entry_status(MURV_NATIVE_OK);
    AllocationCounter::reset();
    const murv_native_status status = door(plan.get(), b, s, w);
    // Allocations are read right after the call, before later expectations build byte vectors that
    // would allocate themselves.
    EXPECT_EQ(AllocationCounter::mallocs(), 0) << tc.what;

    EXPECT_EQ(status, tc.want) << tc.what;
    EXPECT_EQ(bytes_of(rec.buffers), buffers_before) << tc.what;
    EXPECT_EQ(bytes_of(rec.storage), storage_before) << tc.what;
    EXPECT_EQ(bytes_of(rec.workspace), workspace_before) << tc.what;
    EXPECT_EQ(rec.memory, memory_before) << tc.what;
    Cfg after = make_config(2, 0);
    // The plan's config is read back and compared byte for byte with c, so the call must leave the
    // plan as it was built.
    murv_native_plan_get_config(plan.get(), &after);
    EXPECT_EQ(bytes_of(after), bytes_of(c)) << "the plan is never written";

    if (tc.role == nullptr) {
        // gtest streams the message only when the expectation fails, that is when the list is not
        // empty, so front() has an element to read.
        EXPECT_TRUE(recorded_calls().empty()) << tc.what << ": reached " << recorded_calls().front().name;
        return;
    }
    // An ASSERT here, not an EXPECT, because the lines below read front() and must stop if no call
    // was made.
    ASSERT_EQ(recorded_calls().size(), 1u) << tc.what;
    const EntryCall& call = recorded_calls().front();
    EXPECT_EQ(call.name, entry_name(c, tc.role)) << tc.what;
    EXPECT_NE(static_cast<const void*>(call.config), static_cast<const void*>(plan.get()))
        << "the entry point receives a copy of the configuration";
    EXPECT_EQ(bytes_of(call.config_copy), bytes_of(c));
    EXPECT_EQ(call.buffers, b);
    // A forward-door call with operation 4 or above is a preparation, and its entry point is
    // expected to receive a null storage pointer whatever s was. That matches the rows where
    // preparation ignores a storage count of 17 or a bad storage header.
    const bool preparation = door == &murv_native_execute_forward && c.operation >= 4;
    EXPECT_EQ(call.storage, preparation ? nullptr : s) << tc.what;
    EXPECT_EQ(call.workspace, w);
}

// Leaves the config as make_config built it.
auto same = [](Cfg&) {};
constexpr Rec V = Rec::valid, N = Rec::null, BV = Rec::bad_version, BS = Rec::bad_size, TM = Rec::too_many;
constexpr Shortfall OK = Shortfall::none;

// Row order: what, ndim, operation, change, buffers, storage, workspace, shortfall, want, role.
// Across the two-fault rows, the buffer set is checked first, then whether storage is present,
// then the storage header, then the workspace header. step_offset is checked before backend: an
// external backend with a negative offset yields 1, not 3. The step pair shows that step_offset +
// nt reaching LLONG_MAX is accepted, while exceeding it is rejected with 1.
const ExecuteCase kForwardCases[] = {
    {"TM2D forward without storage or workspace", 2, 0, same, V, N, N, OK, 0, "forward"},
    {"TM2D forward, buffer set NULL", 2, 0, same, N, N, N, OK, 2, nullptr},
    {"TM2D forward, buffer set version", 2, 0, same, BV, N, N, OK, 2, nullptr},
    {"TM2D forward, buffer set size", 2, 0, same, BS, N, N, OK, 2, nullptr},
    {"TM2D forward, storage count 17", 2, 0, same, V, TM, N, OK, 2, nullptr},
    {"TM2D forward, storage version", 2, 0, same, V, BV, N, OK, 2, nullptr},
    {"TM2D forward, workspace count 33", 2, 0, same, V, N, TM, OK, 2, nullptr},
    {"TM2D forward, workspace described as requirements", 2, 0, same, V, N, BS, OK, 2, nullptr},
    {"TM2D vjp forward half without storage", 2, 1, same, V, N, N, OK, 0, "forward"},
    {"TM2D vjp forward half with storage", 2, 1, same, V, V, V, OK, 0, "forward"},
    {"TM2D background vjp needs storage", 2, 1, [](Cfg& c) { c.flags = MURV_FLAG_BACKGROUND_VJP; }, V, N, N, OK, 1, nullptr},
    {"TM2D background vjp runs the forward", 2, 1, [](Cfg& c) { c.flags = MURV_FLAG_BACKGROUND_VJP; }, V, V, N, OK, 0, "forward"},
    {"TM2D forward with bit 12 needs storage", 2, 0, [](Cfg& c) { c.flags = MURV_FLAG_BACKGROUND_VJP; }, V, N, V, OK, 1, nullptr},
    {"TM2D jvp without storage", 2, 2, same, V, N, V, OK, 0, "jvp"},
    {"TM2D jvp without workspace reaches the entry point", 2, 2, same, V, N, N, OK, 0, "jvp"},
    {"TM2D second_vjp needs storage", 2, 3, same, V, N, V, OK, 1, nullptr},
    {"TM2D second_vjp forward half", 2, 3, same, V, V, V, OK, 0, "jvp"},
    {"EM3D forward without storage", 3, 0, same, V, N, N, OK, 0, "forward"},
    {"EM3D forward ignores bit 12", 3, 0, [](Cfg& c) { c.flags = MURV_FLAG_BACKGROUND_VJP; }, V, N, N, OK, 0, "forward"},
    {"EM3D vjp needs storage", 3, 1, same, V, N, N, OK, 1, nullptr},
    {"EM3D vjp forward half", 3, 1, same, V, V, N, OK, 0, "forward"},
    {"EM3D jvp needs storage", 3, 2, same, V, N, V, OK, 1, nullptr},
    {"EM3D second_vjp forward half", 3, 3, same, V, V, V, OK, 0, "jvp"},
    {"preparation ignores storage count 17", 2, 4, same, V, TM, N, OK, 0, "prepare_material"},
    {"preparation ignores a storage header", 3, 5, same, V, BV, N, OK, 0, "prepare_born_material"},
    {"preparation without workspace", 2, 6, same, V, N, N, OK, 0, "prepare_source"},
    {"preparation with a valid workspace", 3, 7, same, V, V, V, OK, 0, "source_vjp"},
    {"preparation, workspace described as requirements", 2, 4, same, V, N, BS, OK, 2, nullptr},
    {"preparation, workspace count 33", 2, 4, same, V, N, TM, OK, 2, nullptr},
    {"preparation, buffer set NULL", 2, 7, same, N, V, V, OK, 2, nullptr},
    {"preparation does not test step_offset", 2, 6, [](Cfg& c) { c.step_offset = -1; }, V, N, N, OK, 0, "prepare_source"},
    {"external backend", 2, 0, [](Cfg& c) { c.backend = 1; }, V, V, V, OK, 3, nullptr},
    {"external backend preparation", 3, 4, [](Cfg& c) { c.backend = 1; }, V, N, N, OK, 3, nullptr},
    {"external backend, buffer set NULL", 3, 1, [](Cfg& c) { c.backend = 1; }, N, V, V, OK, 2, nullptr},
    {"external backend, negative step_offset", 2, 0, [](Cfg& c) { c.backend = 1; c.step_offset = -1; }, V, V, V, OK, 1, nullptr},
    // Steps.
    {"negative step_offset", 2, 0, [](Cfg& c) { c.step_offset = -1; }, V, N, N, OK, 1, nullptr},
    {"negative step_offset, EM3D jvp", 3, 2, [](Cfg& c) { c.step_offset = -5; }, V, V, V, OK, 1, nullptr},
    {"last step overflows", 2, 1, [](Cfg& c) { c.step_offset = LLONG_MAX; c.nt = 1; }, V, N, N, OK, 1, nullptr},
    {"last step is the largest index", 2, 1, [](Cfg& c) { c.step_offset = LLONG_MAX - 4; c.nt = 4; }, V, N, N, OK, 0, "forward"},
    {"step_offset 0", 3, 0, [](Cfg& c) { c.step_offset = 0; }, V, N, N, OK, 0, "forward"},
    // Two faults: the earlier check decides.
    {"buffer set NULL before missing storage", 2, 3, same, N, N, V, OK, 2, nullptr},
    {"missing storage before workspace header", 2, 3, same, V, N, BV, OK, 1, nullptr},
    {"storage header before workspace header", 3, 1, same, V, BV, BS, OK, 2, nullptr},
    {"storage header before step_offset", 2, 0, [](Cfg& c) { c.step_offset = -1; }, V, TM, N, OK, 2, nullptr},
};

// Each kForwardCases row becomes one test of the forward door through run_case.
class ExecuteForward : public ::testing::TestWithParam<ExecuteCase> {};
TEST_P(ExecuteForward, ChecksThenDispatches) { run_case(&murv_native_execute_forward, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Paths, ExecuteForward, ::testing::ValuesIn(kForwardCases));

// Here both storage and workspace are needed, and the workspace must cover the plan. A short
// workspace yields 4 even with an external backend or a background vjp, so sufficiency comes
// before those. Missing storage or workspace on a forward plan yields 1 before that plan's 3. With
// steps, step_offset must be at least nt: 3 below 4 fails, 4 equal to 4 passes. A bad step on a
// forward plan still yields 3.
const ExecuteCase kVjpCases[] = {
    {"TM2D vjp", 2, 1, same, V, V, V, OK, 0, "vjp"},
    {"TM2D vjp with gradients", 2, 1, [](Cfg& c) { c.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD; }, V, V, V, OK, 0, "vjp"},
    {"TM2D jvp_vjp", 2, 2, same, V, V, V, OK, 0, "jvp_vjp"},
    {"TM2D second_vjp", 2, 3, same, V, V, V, OK, 0, "second_vjp"},
    {"EM3D vjp", 3, 1, same, V, V, V, OK, 0, "vjp"},
    {"EM3D jvp_vjp", 3, 2, same, V, V, V, OK, 0, "jvp_vjp"},
    {"EM3D second_vjp", 3, 3, same, V, V, V, OK, 0, "second_vjp"},
    {"TM2D background vjp", 2, 1, [](Cfg& c) { c.flags = MURV_FLAG_BACKGROUND_VJP; }, V, V, V, OK, 0, "background_vjp"},
    {"EM3D ignores bit 12", 3, 1, [](Cfg& c) { c.flags = MURV_FLAG_BACKGROUND_VJP; }, V, V, V, OK, 0, "vjp"},
    {"background vjp checks the workspace first", 2, 1, [](Cfg& c) { c.flags = MURV_FLAG_BACKGROUND_VJP; }, V, V, V, Shortfall::buffer0_one_byte_short, 4, nullptr},
    // Records.
    {"buffer set NULL", 2, 1, same, N, V, V, OK, 2, nullptr},
    {"buffer set size", 3, 1, same, BS, V, V, OK, 2, nullptr},
    {"storage NULL", 2, 1, same, V, N, V, OK, 1, nullptr},
    {"storage count 17", 2, 2, same, V, TM, V, OK, 2, nullptr},
    {"storage version", 3, 3, same, V, BV, V, OK, 2, nullptr},
    {"workspace NULL", 2, 1, same, V, V, N, OK, 1, nullptr},
    {"workspace count 33", 2, 1, same, V, V, TM, OK, 2, nullptr},
    {"workspace described as requirements", 3, 2, same, V, V, BS, OK, 2, nullptr},
    // Workspace sufficiency.
    {"one buffer fewer than required", 2, 1, same, V, V, V, Shortfall::one_buffer_fewer, 4, nullptr},
    {"buffer 0 one byte short", 2, 1, same, V, V, V, Shortfall::buffer0_one_byte_short, 4, nullptr},
    {"buffer 0 NULL", 3, 3, same, V, V, V, Shortfall::buffer0_null, 4, nullptr},
    {"NULL where nothing is required", 2, 2, same, V, V, V, Shortfall::null_where_not_required, 0, "jvp_vjp"},
    // Operations without a reverse half.
    {"forward plan", 2, 0, same, V, V, V, OK, 3, nullptr},
    {"forward plan without storage", 2, 0, same, V, N, V, OK, 1, nullptr},
    {"forward plan without workspace", 2, 0, same, V, V, N, OK, 1, nullptr},
    {"preparation plan", 3, 4, same, V, V, V, OK, 3, nullptr},
    {"source vjp plan", 2, 7, same, V, V, V, OK, 3, nullptr},
    // External backend.
    {"external backend", 3, 1, [](Cfg& c) { c.backend = 1; }, V, V, V, OK, 3, nullptr},
    {"external backend, workspace short", 3, 2, [](Cfg& c) { c.backend = 1; }, V, V, V, Shortfall::buffer0_one_byte_short, 4, nullptr},
    {"external backend, buffer set NULL", 2, 3, [](Cfg& c) { c.backend = 1; }, N, V, V, OK, 2, nullptr},
    // Steps.
    {"step_offset below nt", 2, 1, [](Cfg& c) { c.step_offset = 3; c.nt = 4; }, V, V, V, OK, 1, nullptr},
    {"step_offset equal to nt", 2, 1, [](Cfg& c) { c.step_offset = 4; c.nt = 4; }, V, V, V, OK, 0, "vjp"},
    {"negative step_offset with no steps", 3, 2, [](Cfg& c) { c.step_offset = -1; c.nt = 0; }, V, V, V, OK, 1, nullptr},
    {"workspace is checked before the steps", 2, 3, [](Cfg& c) { c.step_offset = 0; }, V, V, V, Shortfall::buffer0_null, 4, nullptr},
    {"forward plan with bad steps is still unsupported", 2, 0, [](Cfg& c) { c.step_offset = 0; }, V, V, V, OK, 3, nullptr},
    // Two faults.
    {"buffer set before storage", 2, 1, same, N, N, V, OK, 2, nullptr},
    {"storage before workspace", 2, 1, same, V, N, N, OK, 1, nullptr},
    {"storage header before workspace NULL", 3, 1, same, V, TM, N, OK, 2, nullptr},
};

// Runs the same table driver against the vjp door.
class ExecuteVjp : public ::testing::TestWithParam<ExecuteCase> {};
TEST_P(ExecuteVjp, ChecksThenDispatches) { run_case(&murv_native_execute_vjp, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Paths, ExecuteVjp, ::testing::ValuesIn(kVjpCases));

// A null plan must be rejected first, whether the other arguments are null or are real records.
// Neither door may reach an entry point.
TEST(Execute, NullPlanIsInvalidWhateverElse) {
    Records rec;
    recorded_calls().clear();
    // rec only supplies record addresses, and it is never made to satisfy a plan, since the null
    // plan must be rejected before those are looked at.
    for (Door door : {&murv_native_execute_forward, &murv_native_execute_vjp}) {
        EXPECT_EQ(door(nullptr, nullptr, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT);
        EXPECT_EQ(door(nullptr, &rec.buffers, &rec.storage, &rec.workspace), MURV_NATIVE_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(recorded_calls().empty());
}

TEST(Execute, EntryPointStatusIsReturnedUnchanged) {
    // Includes values such as 42 and -7, which are not known statuses, to show the door passes the
    // entry point's status through rather than mapping it.
    for (murv_native_status s : {0, 1, 3, 42, -7}) {
        const PlanHandle plan = make_plan(make_config(2, 1));
        Records rec;
        // A satisfied ndim 2 operation 1 plan reaches an entry point through both doors, so each
        // door's return is the value set just below.
        rec.satisfy(plan.get());
        set_entry_status(s);
        EXPECT_EQ(murv_native_execute_forward(plan.get(), &rec.buffers, &rec.storage, &rec.workspace), s);
        EXPECT_EQ(murv_native_execute_vjp(plan.get(), &rec.buffers, &rec.storage, &rec.workspace), s);
    }
    // The entry status is shared global state, so it is put back to OK for the tests that follow.
    set_entry_status(MURV_NATIVE_OK);
}

// Every route: family x operation x element type x accuracy, with and
// without bit 12, reaches exactly its own entry point.
TEST(Dispatch, EveryRouteReachesItsOwnEntryPoint) {
    // Indexed by operation 0 to 7: the forward half each operation reaches through the forward
    // door.
    static const char* const kForwardRoles[] = {"forward", "forward", "jvp", "jvp",
                                                "prepare_material", "prepare_born_material",
                                                "prepare_source", "source_vjp"};
    // Index 0 is null because a forward plan has no reverse half; operations 4 to 7 have none
    // either (see line below).
    static const char* const kVjpRoles[] = {nullptr, "vjp", "jvp_vjp", "second_vjp"};
    std::set<std::string> reached;
    for (int ndim : {2, 3}) {
        for (std::uint32_t op = 0; op < 8; ++op) {
            for (std::uint32_t dtype : {0u, 1u}) {
                for (std::uint32_t accuracy : {2u, 4u, 6u, 8u}) {
                    for (std::uint32_t flags : {0u, MURV_FLAG_BACKGROUND_VJP}) {
                        Cfg c = make_config(ndim, op);
                        c.dtype = dtype;
                        c.accuracy = accuracy;
                        c.flags = flags;
                        const PlanHandle plan = make_plan(c);
                        ASSERT_NE(plan, nullptr);
                        Records rec;
                        rec.satisfy(plan.get());

                        recorded_calls().clear();
                        // With a satisfied workspace and real storage, every one of the 8
                        // operations must succeed through the forward door.
                        ASSERT_EQ(murv_native_execute_forward(plan.get(), &rec.buffers, &rec.storage, &rec.workspace), 0);
                        ASSERT_EQ(recorded_calls().size(), 1u);
                        EXPECT_EQ(recorded_calls()[0].name, entry_name(c, kForwardRoles[op]));
                        reached.insert(recorded_calls()[0].name);

                        recorded_calls().clear();
                        const murv_native_status vs =
                            murv_native_execute_vjp(plan.get(), &rec.buffers, &rec.storage, &rec.workspace);
                        const char* role = op <= 3 ? kVjpRoles[op] : nullptr;
                        // The background flag changes the vjp route only for ndim 2 with operation
                        // 1. For ndim 3 the flag is ignored.
                        if (role != nullptr && ndim == 2 && op == 1 && flags) role = "background_vjp";
                        if (role == nullptr) {
                            EXPECT_EQ(vs, MURV_NATIVE_UNSUPPORTED_OPERATION);
                            EXPECT_TRUE(recorded_calls().empty());
                        } else {
                            EXPECT_EQ(vs, 0);
                            ASSERT_EQ(recorded_calls().size(), 1u);
                            EXPECT_EQ(recorded_calls()[0].name, entry_name(c, role));
                            reached.insert(recorded_calls()[0].name);
                        }
                    }
                }
            }
        }
    }
    // Per dtype and accuracy, ndim 2 reaches 6 forward-side names plus vjp, jvp_vjp, second_vjp
    // and background_vjp, making 10. ndim 3 reaches 6 plus 3, making 9. That gives 19 per pair,
    // and 2 dtypes times 4 accuracies give 8 pairs, so 19 × 8 = 152.
    EXPECT_EQ(reached.size(), 152u) << "every entry point is reachable";
}

}  // namespace
