// A small TM2D host that owns every array of one plan and runs it through the
// C interface: random stable coefficients and profiles, non-zero fields in
// every field-like slot, zeroed outputs, storage sized for the stored steps
// of the call and workspace sized by the plan's requirements.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "common/slot_map.hpp"
#include "zivoved_A.h"

namespace tm2d_host {

using i64 = std::int64_t;

// Settings for one host; the defaults describe a single-shot 24 by 22 forward run of 6 steps with
// no storage record.
struct Setup {
    std::uint32_t operation = MURV_NATIVE_OP_FORWARD;
    std::uint32_t accuracy = 2;
    std::uint32_t flags = 0;
    i64 n_shots = 1, ny = 24, nx = 22;
    i64 nt = 6, step_offset = 0, step_ratio = 1;
    i64 n_sources = 2, n_receivers = 3;  // per shot
    i64 pml = 5;                         // CPML width on every side
    i64 n_poles = 0;                     // dispersion poles, with MURV_FLAG_DISPERSION
    std::int32_t storage_format = MURV_STORAGE_FORMAT_FULL;
    bool storage = false;   // pass a storage record
    i64 snapshots = 0;      // snapshots each storage buffer holds
    i64 series_steps = 0;   // rows of every time series; 0: step_offset + nt
};

// T is the real type of every slot array: double selects MURV_DTYPE_FLOAT64 and any other type
// selects MURV_DTYPE_FLOAT32.
template <typename T>
struct Host {
    Setup setup;
    murv_native_plan plan = nullptr;
    // Indexed directly by slot number, so its length is MURV_NATIVE_BUFFER_SLOTS.
    std::vector<std::vector<T>> reals;  // one array per slot, empty when unused
    // Entry 0 holds source cells and entry 1 receiver cells, each a flat index row * nx + col
    // within one shot's grid, stored n_shots * n per entry.
    std::vector<std::vector<i64>> locations;
    std::vector<std::vector<T>> snapshots;  // storage buffers
    std::vector<std::vector<unsigned char>> work;
    murv_native_buffer_set buffers{};
    murv_native_storage storage{};
    murv_native_workspace workspace{};

    // If the plan is refused, the host records a test failure and returns at once, so every array
    // stays empty and buffers, storage and workspace keep their zeroed state.
    Host(const Setup& s, std::uint64_t seed) : setup(s), reals(MURV_NATIVE_BUFFER_SLOTS), locations(2) {
        namespace sl = murv::slot::tm;
        murv_native_plan_config c{};
        c.abi_version = MURV_NATIVE_ABI_VERSION;
        c.struct_size = static_cast<std::int32_t>(sizeof c);
        c.ndim = 2;
        c.operation = s.operation;
        c.backend = MURV_BACKEND_CPU;
        c.dtype = std::is_same_v<T, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32;
        c.accuracy = s.accuracy;
        c.flags = s.flags;
        c.nt = s.nt;
        c.n_shots = s.n_shots;
        c.ny = s.ny;
        c.nx = s.nx;
        c.n_sources_per_shot = s.n_sources;
        c.n_receivers_per_shot = s.n_receivers;
        c.step_ratio = s.step_ratio;
        c.step_offset = s.step_offset;
        c.n_poles = s.n_poles;
        // The bounds are the first and last-plus-one interior cells of each axis: ny = 24, nx =
        // 22, pml = 5 gives 5, 5, 19, 17.
        c.pml_bounds[0] = s.pml;
        c.pml_bounds[1] = s.pml;
        c.pml_bounds[2] = s.ny - s.pml;
        c.pml_bounds[3] = s.nx - s.pml;
        c.inv_spacing[0] = 0.9;
        c.inv_spacing[1] = 1.1;
        c.dt = 1e-11;
        if (murv_native_plan_create(&c, &plan) != MURV_NATIVE_OK) {
            ADD_FAILURE() << "plan refused";
            return;
        }

        std::mt19937_64 rng(seed);
        // Cells of all shots, 1 * 24 * 22 = 528 with the defaults.
        const i64 count = s.n_shots * s.ny * s.nx;
        // With series_steps unset, rows covers the offset plus the stored steps, 0 + 6 = 6 by
        // default.
        const i64 rows = s.series_steps > 0 ? s.series_steps : s.step_offset + s.nt;
        // Every fill draws from the one seeded generator in call order, so reordering or adding a
        // fill changes the values of every later slot for the same seed.
        const auto fill = [&](int slot, i64 n, double lo, double hi) {
            std::uniform_real_distribution<double> d(lo, hi);
            reals[slot].resize(static_cast<std::size_t>(n));
            for (T& x : reals[slot]) x = static_cast<T>(d(rng));
        };
        const auto zero = [&](int slot, i64 n) { reals[slot].assign(static_cast<std::size_t>(n), T{}); };
        fill(sl::ca, count, 0.8, 1.0);
        fill(sl::cb, count, 0.05, 0.3);
        fill(sl::cq, count, 0.05, 0.3);
        fill(sl::delta_ca, count, -0.1, 0.1);
        fill(sl::delta_cb, count, -0.1, 0.1);
        // Each profile and its half-step variant has one value per row (y) or column (x), shared
        // by all shots.
        for (int slot : {sl::ay, sl::ay_h}) fill(slot, s.ny, -0.3, 0.3);
        for (int slot : {sl::by, sl::by_h}) fill(slot, s.ny, 0.2, 0.9);
        for (int slot : {sl::ky, sl::ky_h}) fill(slot, s.ny, 1.0, 2.5);
        for (int slot : {sl::ax, sl::ax_h}) fill(slot, s.nx, -0.3, 0.3);
        for (int slot : {sl::bx, sl::bx_h}) fill(slot, s.nx, 0.2, 0.9);
        for (int slot : {sl::kx, sl::kx_h}) fill(slot, s.nx, 1.0, 2.5);
        // Fields of every half: forward, scattered, both adjoint sets.
        for (int slot = sl::ey; slot <= sl::psi_ey_x; ++slot) fill(slot, count, -1.0, 1.0);
        for (int slot = sl::adjoint::lambda_ey; slot <= sl::adjoint::lambda_psi_ey_x; ++slot) {
            fill(slot, count, -1.0, 1.0);
        }
        for (int slot = sl::ey_sc; slot <= sl::psi_ey_x_sc; ++slot) fill(slot, count, -1.0, 1.0);
        for (int slot = sl::lambda0_ey; slot <= sl::lambda0_psi_ey_x; ++slot) fill(slot, count, -1.0, 1.0);
        if (s.flags & MURV_FLAG_DISPERSION) {
            // Dispersion coefficients are per pole and cell, shared across shots; only disp_state
            // is multiplied by n_shots.
            const i64 poles = s.n_poles * s.ny * s.nx;
            fill(sl::disp_a, poles, 0.5, 0.9);
            fill(sl::disp_b, poles, -0.1, 0.1);
            fill(sl::disp_c, poles, -0.1, 0.1);
            fill(sl::disp_state, s.n_shots * poles, -0.5, 0.5);
            fill(sl::ey_prev, count, -1.0, 1.0);
        }
        // Time series: sources and cotangents are random, recordings and
        // source gradients start at zero.
        const i64 src = std::max<i64>(rows * s.n_shots * s.n_sources, 0);
        const i64 rec = std::max<i64>(rows * s.n_shots * s.n_receivers, 0);
        fill(sl::prepared_source, src, -1.0, 1.0);
        fill(sl::delta_prepared_source, src, -1.0, 1.0);
        // Cotangents of the recordings are random so the reverse pass has non-zero input; outputs
        // and gradients start at zero.
        fill(sl::v1::grad_receiver_amplitudes, rec, -1.0, 1.0);
        fill(sl::v3::grad_receiver_amplitudes, rec, -1.0, 1.0);
        zero(sl::f01::receiver_amplitudes, rec);
        zero(sl::f23::receiver_amplitudes_sc, rec);
        zero(sl::f23::receiver_amplitudes, rec);
        zero(sl::v1::grad_prepared_source, src);
        zero(sl::v3::grad_prepared_source, src);
        for (int slot : {sl::v1::grad_epsilon, sl::v1::grad_sigma, sl::grad_delta_ca, sl::grad_delta_cb}) {
            zero(slot, count);
        }
        // Sources and receivers on interior cells, away from the strips.
        std::uniform_int_distribution<i64> row(s.pml, s.ny - s.pml - 1), col(s.pml, s.nx - s.pml - 1);
        for (auto [which, n] : {std::pair{0, s.n_sources}, {1, s.n_receivers}}) {
            for (i64 i = 0; i < s.n_shots * n; ++i) locations[which].push_back(row(rng) * s.nx + col(rng));
        }

        buffers.abi_version = MURV_NATIVE_ABI_VERSION;
        buffers.struct_size = static_cast<std::int32_t>(sizeof buffers);
        for (int slot = 0; slot < MURV_NATIVE_BUFFER_SLOTS; ++slot) {
            // Slots that no fill touched are passed as NULL.
            buffers.buffers[slot] = reals[slot].empty() ? nullptr : reals[slot].data();
        }
        // The location slots are set after the loop, replacing whatever the real arrays gave them
        // with the i64 arrays.
        buffers.buffers[sl::source_locations] = locations[0].empty() ? nullptr : locations[0].data();
        buffers.buffers[sl::receiver_locations] = locations[1].empty() ? nullptr : locations[1].data();

        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = static_cast<std::int32_t>(sizeof storage);
        storage.storage_format = s.storage_format;
        // A snapshot is one shot's ny * nx values at 2 bytes for BF16, else sizeof(T): 24 * 22 * 4
        // = 2112 bytes for float.
        const i64 element = s.storage_format == MURV_STORAGE_FORMAT_BF16 ? 2 : i64{sizeof(T)};
        storage.snapshot_bytes = s.ny * s.nx * element;
        if (s.storage) {
            // Forward and VJP use 2 storage buffers and every other operation 4.
            const unsigned n = s.operation == MURV_NATIVE_OP_FORWARD || s.operation == MURV_NATIVE_OP_VJP ? 2 : 4;
            storage.buffer_count = n;
            snapshots.resize(n);
            for (unsigned i = 0; i < n; ++i) {
                // Each buffer holds snapshots * count elements of T whatever the storage format,
                // with at least one element so data() points at memory even when snapshots is 0.
                snapshots[i].assign(static_cast<std::size_t>(std::max<i64>(s.snapshots * count, 1)), T{});
                storage.buffers[i] = snapshots[i].data();
            }
        }

        struct murv_native_workspace_requirements req{};
        req.abi_version = MURV_NATIVE_ABI_VERSION;
        req.struct_size = static_cast<std::int32_t>(sizeof req);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = static_cast<std::int32_t>(sizeof workspace);
        // When the requirements query fails, the workspace keeps buffer_count 0 and no buffers.
        if (murv_native_workspace_requirements(plan, &req) == MURV_NATIVE_OK) {
            workspace.buffer_count = req.buffer_count;
            work.resize(req.buffer_count);
            for (std::uint32_t i = 0; i < req.buffer_count; ++i) {
                work[i].assign(static_cast<std::size_t>(req.buffer_bytes[i]), 0);
                // A requirement of zero bytes is passed as NULL rather than an empty vector's
                // pointer.
                workspace.buffers[i] = work[i].empty() ? nullptr : work[i].data();
                workspace.buffer_bytes[i] = req.buffer_bytes[i];
            }
        }
    }

    // Copying is deleted because buffers, storage and workspace point into this host's own vectors
    // and the destructor destroys the plan.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() { murv_native_plan_destroy(plan); }

    // The storage record is handed to the plan only when the setup asks for one.
    const murv_native_storage* storage_or_null() const { return setup.storage ? &storage : nullptr; }

    murv_native_status forward() { return murv_native_execute_forward(plan, &buffers, storage_or_null(), &workspace); }
    murv_native_status reverse() { return murv_native_execute_vjp(plan, &buffers, storage_or_null(), &workspace); }

    // Takes another host's storage buffers (a forward half's snapshots).
    void use_snapshots_of(const Host& other) {
        // The vectors are copied, so this host then owns its own snapshots and later writes by
        // either host do not reach the other; buffer_count is left as set by the constructor.
        snapshots = other.snapshots;
        for (std::size_t i = 0; i < snapshots.size(); ++i) storage.buffers[i] = snapshots[i].data();
    }

    // Drops the array of a slot: the slot holds NULL.
    void drop(int slot) {
        // shrink_to_fit releases the memory as well, so the slot no longer contributes any
        // storage.
        reals[slot].clear();
        reals[slot].shrink_to_fit();
        buffers.buffers[slot] = nullptr;
    }
};

// Compares element bytes, so equal values with different bits (+0 and -0) differ, while identical
// NaNs match.
template <typename E>
bool same_bits(const std::vector<E>& a, const std::vector<E>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(E)) == 0);
}

}  // namespace tm2d_host
