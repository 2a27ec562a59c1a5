// Shared pieces of the front-door tests: configurations, records in chosen
// states, and byte snapshots.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zivoved_A.h"

// Zeroes the whole record first, so every field not set below (backend, flags, n_poles, reserved,
// components) reads 0, which the layout test pins to MURV_BACKEND_CPU and MURV_COMPONENT_X.
inline murv_native_plan_config make_config(int ndim, std::uint32_t operation) {
    murv_native_plan_config c;
    std::memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = sizeof c;
    c.ndim = ndim;
    c.operation = operation;
    c.dtype = MURV_DTYPE_FLOAT32;
    c.accuracy = 4;
    c.nt = 4;
    c.n_shots = 2;
    c.nz = 3;
    c.ny = 5;
    c.nx = 6;
    c.n_sources_per_shot = 1;
    c.n_receivers_per_shot = 2;
    c.step_ratio = 1;
    c.step_offset = 8;
    c.n_cells = 30;
    c.pml_bounds[0] = c.pml_bounds[1] = c.pml_bounds[2] = 1;
    c.pml_bounds[3] = c.pml_bounds[4] = c.pml_bounds[5] = 2;
    c.inv_spacing[0] = c.inv_spacing[1] = c.inv_spacing[2] = 1.0;
    c.dt = 1e-12;
    c.source_scale = 1.0;
    return c;
}

template <typename T>
std::vector<unsigned char> bytes_of(const T& record) {
    // Copies every byte of the object, padding included, so snapshots taken before and after a
    // call compare the whole record.
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    return {p, p + sizeof record};
}

struct PlanDeleter {
    void operator()(murv_native_plan_record* p) const { murv_native_plan_destroy(p); }
};
using PlanHandle = std::unique_ptr<murv_native_plan_record, PlanDeleter>;

// Adopts the plan only when create returns MURV_NATIVE_OK; any other code yields an empty handle,
// which callers must test.
inline PlanHandle make_plan(const murv_native_plan_config& c) {
    murv_native_plan plan = nullptr;
    if (murv_native_plan_create(&c, &plan) != MURV_NATIVE_OK) return nullptr;
    return PlanHandle(plan);
}

// State a record is handed over in.
enum class Rec { valid, null, bad_version, bad_size, too_many };

template <typename R>
void fill_header(R& record, Rec state, std::uint32_t valid_count, std::uint32_t too_many) {
    // 4 differs from the ABI version 5, and 272 is the requirements record's size, not that of the
    // buffer set (1032), storage (152) or workspace (536).
    record.abi_version = state == Rec::bad_version ? 4 : MURV_NATIVE_ABI_VERSION;
    record.struct_size = state == Rec::bad_size ? 272 : static_cast<std::int32_t>(sizeof(R));
    // Only storage and workspace have buffer_count, so for the buffer set the counts are ignored;
    // 17 and 33 are one past the 16 and 32 entries those layouts hold.
    if constexpr (requires { record.buffer_count; }) {
        record.buffer_count = state == Rec::too_many ? too_many : valid_count;
    }
}

// A buffer set, a storage record and a workspace, in chosen states, whose
// bytes stand out (0xA5) wherever the tests do not set them. The workspace
// is sized to satisfy a plan when asked to.
struct Records {
    murv_native_buffer_set buffers;
    murv_native_storage storage;
    murv_native_workspace workspace;
    // Inner vectors keep their heap blocks when the outer one grows and moves them, so pointers
    // stored in workspace.buffers stay valid.
    std::vector<std::vector<unsigned char>> memory;

    Records() {
        std::memset(&buffers, 0xA5, sizeof buffers);
        std::memset(&storage, 0xA5, sizeof storage);
        std::memset(&workspace, 0xA5, sizeof workspace);
        fill_header(buffers, Rec::valid, 0, 0);
        fill_header(storage, Rec::valid, 2, 17);
        fill_header(workspace, Rec::valid, 0, 33);
    }

    // Gives the workspace exactly the buffers the plan requires.
    void satisfy(murv_native_plan plan) {
        // Fills a zeroed requirements record whose header is set first, then copies its count and
        // sizes; a zero-byte entry gets a null pointer.
        struct murv_native_workspace_requirements r{};
        r.abi_version = MURV_NATIVE_ABI_VERSION;
        r.struct_size = sizeof r;
        murv_native_workspace_requirements(plan, &r);
        workspace.buffer_count = r.buffer_count;
        for (std::uint32_t i = 0; i < r.buffer_count; ++i) {
            memory.emplace_back(r.buffer_bytes[i] + 1);
            workspace.buffers[i] = r.buffer_bytes[i] ? memory.back().data() : nullptr;
            workspace.buffer_bytes[i] = r.buffer_bytes[i];
        }
    }

    const murv_native_buffer_set* buffers_in(Rec state) {
        if (state == Rec::null) return nullptr;
        fill_header(buffers, state, 0, 0);
        return &buffers;
    }
    const murv_native_storage* storage_in(Rec state) {
        if (state == Rec::null) return nullptr;
        fill_header(storage, state, 2, 17);
        return &storage;
    }
    const murv_native_workspace* workspace_in(Rec state) {
        if (state == Rec::null) return nullptr;
        // Passing the current count as the valid one keeps a count set by satisfy; before satisfy
        // it is the constructor's 0.
        fill_header(workspace, state, workspace.buffer_count, 33);
        return &workspace;
    }
};
