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

// Requests this library does not serve: the execute functions report them
// as unsupported and leave every record as it was.
struct Unavailable {
    int ndim;
    std::uint32_t operation;
    std::uint32_t flags;
    const char* what;
};

const Unavailable kUnavailable[] = {
    {2, MURV_NATIVE_OP_VJP, MURV_FLAG_BACKGROUND_VJP, "TM2D background vector-Jacobian product"},
    {2, MURV_NATIVE_OP_VJP, MURV_FLAG_DISPERSION, "TM2D adjoint of a dispersive forward"},
    {3, MURV_NATIVE_OP_VJP, MURV_FLAG_DISPERSION, "EM3D adjoint of a dispersive forward"},
};

TEST(Library, UnavailableOperationsAreUnsupportedAndTouchNothing) {
    for (const Unavailable& u : kUnavailable) {
        murv_native_plan_config c = make_config(u.ndim, u.operation);
        c.flags |= u.flags;
        const PlanHandle plan = make_plan(c);
        ASSERT_NE(plan, nullptr) << u.what;
        Records rec;
        rec.satisfy(plan.get());
        const auto before = bytes_of(rec.buffers);
        const auto memory_before = rec.memory;
        EXPECT_EQ(murv_native_execute_vjp(plan.get(), &rec.buffers, &rec.storage, &rec.workspace),
                  MURV_NATIVE_UNSUPPORTED_OPERATION)
            << u.what;
        EXPECT_EQ(bytes_of(rec.buffers), before) << u.what;
        EXPECT_EQ(rec.memory, memory_before) << u.what;
    }
}

}  // namespace
