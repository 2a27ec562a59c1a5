// Cost of the front door: a request validated and refused before any kernel
// runs, and the workspace requirements of a plan.
#include <benchmark/benchmark.h>

#include <cstring>

#include "zivoved_A.h"

namespace {

// Zeroes the config first, so every field not set here is zero, then describes a 2D plan of 64 x
// 64 cells, one shot and one step for the given operation.
murv_native_plan make_plan(std::uint32_t operation) {
    murv_native_plan_config c;
    std::memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = sizeof c;
    c.ndim = 2;
    c.operation = operation;
    c.accuracy = 4;
    c.nt = 1;
    c.n_shots = 1;
    c.ny = 64;
    c.nx = 64;
    c.step_ratio = 1;
    c.step_offset = 1;
    c.backend = MURV_BACKEND_EXTERNAL;  // validated in full, then refused
    murv_native_plan plan = nullptr;
    murv_native_plan_create(&c, &plan);
    return plan;
}

void BM_ExecuteVjpValidation(benchmark::State& state) {
    murv_native_plan plan = make_plan(MURV_NATIVE_OP_VJP);
    // The buffer set and storage carry only their version and size headers; value-initialisation
    // leaves every other field zero.
    murv_native_buffer_set buffers{};
    buffers.abi_version = MURV_NATIVE_ABI_VERSION;
    buffers.struct_size = sizeof buffers;
    murv_native_storage storage{};
    storage.abi_version = MURV_NATIVE_ABI_VERSION;
    storage.struct_size = sizeof storage;
    // 4 * 64 * 64 * 4 = 65536 bytes, static so it sits outside the stack frame and is set up once.
    static unsigned char work[4 * 64 * 64 * 4];
    murv_native_workspace workspace{};
    workspace.abi_version = MURV_NATIVE_ABI_VERSION;
    workspace.struct_size = sizeof workspace;
    workspace.buffer_count = 1;
    workspace.buffers[0] = work;
    workspace.buffer_bytes[0] = sizeof work;
    // Only the execute call is timed; DoNotOptimize keeps its returned status, so the call cannot
    // be dropped.
    for (auto _ : state) {
        benchmark::DoNotOptimize(murv_native_execute_vjp(plan, &buffers, &storage, &workspace));
    }
    murv_native_plan_destroy(plan);
}
BENCHMARK(BM_ExecuteVjpValidation);

void BM_WorkspaceRequirements(benchmark::State& state) {
    murv_native_plan plan = make_plan(MURV_NATIVE_OP_SECOND_VJP);
    struct murv_native_workspace_requirements r{};
    r.abi_version = MURV_NATIVE_ABI_VERSION;
    r.struct_size = sizeof r;
    // The same requirements struct is reused on every iteration, with its header set once above.
    for (auto _ : state) {
        benchmark::DoNotOptimize(murv_native_workspace_requirements(plan, &r));
    }
    murv_native_plan_destroy(plan);
}
BENCHMARK(BM_WorkspaceRequirements);

}  // namespace
