// What the EM3D kernel records share, by name: the field set ex ... psi_hz_x,
// the inverse spacings, the CPML profiles and bounds, the transducers, the
// extents and counts, and the coefficient batching. Entry points fill these
// from a plan; kernels read them into the grid, profiles and field set.
#pragma once

#include <cstdint>

#include "common/records.hpp"
#include "common/shot_accumulator_rule.hpp"
#include "common/slot_map.hpp"
#include "em3d/grid.hpp"
#include "zivoved_A.h"

namespace murv::em3d {

// Fills the fields every EM3D kernel record shares, by name: inverse
// spacings, CPML profiles and bounds, transducers, extents and counts,
// coefficient batching and the component codes.
template <typename T, typename Args>
void fill_grid_args(Args& a, const murv_native_plan_config& c, const SlotReader<T>& in) {
    namespace sl = slot::em;
    a.rdz = static_cast<T>(c.inv_spacing[0]), a.rdy = static_cast<T>(c.inv_spacing[1]);
    a.rdx = static_cast<T>(c.inv_spacing[2]);
    a.az = in.read(sl::az), a.bz = in.read(sl::bz), a.az_h = in.read(sl::az_h), a.bz_h = in.read(sl::bz_h);
    a.ay = in.read(sl::ay), a.by = in.read(sl::by), a.ay_h = in.read(sl::ay_h), a.by_h = in.read(sl::by_h);
    a.ax = in.read(sl::ax), a.bx = in.read(sl::bx), a.ax_h = in.read(sl::ax_h), a.bx_h = in.read(sl::bx_h);
    a.kz = in.read(sl::kz), a.kz_h = in.read(sl::kz_h), a.ky = in.read(sl::ky), a.ky_h = in.read(sl::ky_h);
    a.kx = in.read(sl::kx), a.kx_h = in.read(sl::kx_h);
    a.source_locations = in.locations(sl::source_locations);
    a.receiver_locations = in.locations(sl::receiver_locations);
    a.nt = c.nt, a.n_shots = c.n_shots, a.nz = c.nz, a.ny = c.ny, a.nx = c.nx;
    a.n_sources_per_shot = c.n_sources_per_shot, a.n_receivers_per_shot = c.n_receivers_per_shot;
    a.ca_batched = has_flag(c, MURV_FLAG_CA_BATCHED);
    a.cb_batched = has_flag(c, MURV_FLAG_CB_BATCHED);
    a.cq_batched = has_flag(c, MURV_FLAG_CQ_BATCHED);
    a.pml_z0 = c.pml_bounds[0], a.pml_y0 = c.pml_bounds[1], a.pml_x0 = c.pml_bounds[2];
    a.pml_z1 = c.pml_bounds[3], a.pml_y1 = c.pml_bounds[4], a.pml_x1 = c.pml_bounds[5];
    a.source_component = c.source_component, a.receiver_component = c.receiver_component;
}

// Fills the shared fields of a forward-time kernel record by name: the
// field set ex ... psi_hz_x, the grid fields and the first step. An entry
// point names its role's own fields in the record's initializer and then
// calls this.
template <typename T, typename Args>
void fill_forward_args(Args& a, const murv_native_plan_config& c, const SlotReader<T>& in) {
    namespace sl = slot::em;
    a.ex = in.write(sl::ex), a.ey = in.write(sl::ey), a.ez = in.write(sl::ez);
    a.hx = in.write(sl::hx), a.hy = in.write(sl::hy), a.hz = in.write(sl::hz);
    a.psi_ex_y = in.write(sl::psi_ex_y), a.psi_ex_z = in.write(sl::psi_ex_z), a.psi_ey_z = in.write(sl::psi_ey_z);
    a.psi_ey_x = in.write(sl::psi_ey_x), a.psi_ez_x = in.write(sl::psi_ez_x), a.psi_ez_y = in.write(sl::psi_ez_y);
    a.psi_hx_z = in.write(sl::psi_hx_z), a.psi_hx_y = in.write(sl::psi_hx_y), a.psi_hy_x = in.write(sl::psi_hy_x);
    a.psi_hy_z = in.write(sl::psi_hy_z), a.psi_hz_y = in.write(sl::psi_hz_y), a.psi_hz_x = in.write(sl::psi_hz_x);
    fill_grid_args(a, c, in);
    a.step_start = c.step_offset;
}

// The same for a reverse-time kernel record: the adjoint set lambda_ex ...
// lambda_psi_ez_y of operations 1 and 2 (lambda1_* in operation 3), the
// grid fields and the end of the steps run.
template <typename T, typename Args>
void fill_reverse_args(Args& a, const murv_native_plan_config& c, const SlotReader<T>& in) {
    namespace sl = slot::em::adjoint;
    a.lambda_ex = in.write(sl::lambda_ex), a.lambda_ey = in.write(sl::lambda_ey);
    a.lambda_ez = in.write(sl::lambda_ez), a.lambda_hx = in.write(sl::lambda_hx);
    a.lambda_hy = in.write(sl::lambda_hy), a.lambda_hz = in.write(sl::lambda_hz);
    a.lambda_psi_hx_z = in.write(sl::lambda_psi_hx_z), a.lambda_psi_hx_y = in.write(sl::lambda_psi_hx_y);
    a.lambda_psi_hy_x = in.write(sl::lambda_psi_hy_x), a.lambda_psi_hy_z = in.write(sl::lambda_psi_hy_z);
    a.lambda_psi_hz_y = in.write(sl::lambda_psi_hz_y), a.lambda_psi_hz_x = in.write(sl::lambda_psi_hz_x);
    a.lambda_psi_ex_y = in.write(sl::lambda_psi_ex_y), a.lambda_psi_ex_z = in.write(sl::lambda_psi_ex_z);
    a.lambda_psi_ey_z = in.write(sl::lambda_psi_ey_z), a.lambda_psi_ey_x = in.write(sl::lambda_psi_ey_x);
    a.lambda_psi_ez_x = in.write(sl::lambda_psi_ez_x), a.lambda_psi_ez_y = in.write(sl::lambda_psi_ez_y);
    fill_grid_args(a, c, in);
    a.step_end = c.step_offset;
}

// What a reverse entry point passes on of the storage and workspace
// records: storage streams and workspace buffers the records do not count
// reach the kernel as null.
template <typename T>
struct ReverseRecords {
    const murv_native_plan_config& c;
    const murv_native_storage* storage;
    const murv_native_workspace* workspace;

    const T* stream(unsigned i) const { return static_cast<const T*>(storage_array(storage, i)); }
    T* work() const { return static_cast<T*>(workspace_array(workspace, workspace_buffer::em::adjoint_work)); }

    // A per-shot accumulator only where the workspace rule sizes one, so a
    // buffer of zero bytes is never written.
    T* accumulator(unsigned i, std::uint32_t gradient, std::uint32_t batched) const {
        return shot_accumulator_required(c, gradient, batched) ? static_cast<T*>(workspace_array(workspace, i))
                                                               : nullptr;
    }
};

template <typename Args>
Grid grid_of(const Args& a, i64 n_cells) {
    return {a.n_shots, a.nz, a.ny, a.nx, n_cells, a.pml_z0, a.pml_z1, a.pml_y0, a.pml_y1, a.pml_x0, a.pml_x1};
}

template <typename T, typename Args>
Profiles<T> profiles_of(const Args& a) {
    return {{a.az, a.bz, a.kz},       {a.ay, a.by, a.ky},       {a.ax, a.bx, a.kx},
            {a.az_h, a.bz_h, a.kz_h}, {a.ay_h, a.by_h, a.ky_h}, {a.ax_h, a.bx_h, a.kx_h}};
}

// The adjoint set lambda_ex ... lambda_psi_ez_y of a record, as a field set.
template <typename T, typename Args>
Fields<T> adjoint_fields_of(const Args& a) {
    return {a.lambda_ex,       a.lambda_ey,       a.lambda_ez,       a.lambda_hx,       a.lambda_hy,
            a.lambda_hz,       a.lambda_psi_ex_y, a.lambda_psi_ex_z, a.lambda_psi_ey_z, a.lambda_psi_ey_x,
            a.lambda_psi_ez_x, a.lambda_psi_ez_y, a.lambda_psi_hx_z, a.lambda_psi_hx_y, a.lambda_psi_hy_x,
            a.lambda_psi_hy_z, a.lambda_psi_hz_y, a.lambda_psi_hz_x};
}

// The field set ex ... psi_hz_x of a record.
template <typename T, typename Args>
Fields<T> fields_of(const Args& a) {
    return {a.ex,       a.ey,       a.ez,       a.hx,       a.hy,       a.hz,
            a.psi_ex_y, a.psi_ex_z, a.psi_ey_z, a.psi_ey_x, a.psi_ez_x, a.psi_ez_y,
            a.psi_hx_z, a.psi_hx_y, a.psi_hy_x, a.psi_hy_z, a.psi_hz_y, a.psi_hz_x};
}

}  // namespace murv::em3d
