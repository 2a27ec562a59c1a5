// The built library: every exported entry point answers, and a role whose
// kernels are not in this build refuses without touching anything.
#include <gtest/gtest.h>

#include <string>

#include "front_door_fixtures.hpp"

namespace {

struct Entry {
    const char* name;
    murv_native_entry_point fn;
};

#define MURV_STRING(x) MURV_STRING_(x)
#define MURV_STRING_(x) #x
#define MURV_ENTRY(family, accuracy, type, role) \
    {MURV_STRING(MURV_ENTRY_POINT_NAME(family, accuracy, type, role)), &MURV_ENTRY_POINT_NAME(family, accuracy, type, role)},
const Entry kEntries[] = {MURV_FOR_EACH_ENTRY_POINT(MURV_ENTRY)};
#undef MURV_ENTRY

TEST(Library, HasAllEntryPoints) { EXPECT_EQ(std::size(kEntries), 152u); }

TEST(Library, BackgroundVjpRefusesAndReadsNothing) {
    for (const Entry& e : kEntries) {
        if (std::string(e.name).find("_execute_background_vjp_") == std::string::npos) continue;
        EXPECT_EQ(e.fn(nullptr, nullptr, nullptr, nullptr), MURV_NATIVE_UNSUPPORTED_OPERATION) << e.name;
    }
}

// Halves whose kernels this build does not provide: the execute functions
// report them as unsupported and leave every record as it was.
struct Unavailable {
    int ndim;
    std::uint32_t operation;
    bool forward_half;  // else the reverse half
};

const Unavailable kUnavailable[] = {
    {3, 3, false},
};

TEST(Library, UnavailableOperationsAreUnsupportedAndTouchNothing) {
    for (const Unavailable& u : kUnavailable) {
        murv_native_plan_config c = make_config(u.ndim, u.operation);
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr);
        Records rec;
        rec.satisfy(plan.get());
        const auto before = bytes_of(rec.buffers);
        const auto memory_before = rec.memory;
        const auto door = u.forward_half ? &murv_native_execute_forward : &murv_native_execute_vjp;
        EXPECT_EQ(door(plan.get(), &rec.buffers, &rec.storage, &rec.workspace), MURV_NATIVE_UNSUPPORTED_OPERATION)
            << u.ndim << " " << u.operation << (u.forward_half ? " forward" : " reverse");
        EXPECT_EQ(bytes_of(rec.buffers), before);
        EXPECT_EQ(rec.memory, memory_before);
    }
}

}  // namespace
