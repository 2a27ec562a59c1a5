// What every TM2D entry point hands its kernel in the same way: the inverse
// spacings, the CPML profiles and bounds, the transducer locations, the
// extents and counts, and the coefficient batching. An entry point names its
// role's own fields in the record's initializer and then fills these.
#pragma once

#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/updates.hpp"
#include "zivoved_A.h"

namespace murv::tm2d {

// Fills the shared fields of any TM2D kernel record by name.
template <typename T, typename Args>
void fill_grid_args(Args& a, const murv_native_plan_config& c, const SlotReader<T>& in) {
    namespace sl = slot::tm;
    a.rdy = static_cast<T>(c.inv_spacing[0]), a.rdx = static_cast<T>(c.inv_spacing[1]);
    a.ay = in.read(sl::ay), a.by = in.read(sl::by), a.ay_h = in.read(sl::ay_h), a.by_h = in.read(sl::by_h);
    a.ax = in.read(sl::ax), a.bx = in.read(sl::bx), a.ax_h = in.read(sl::ax_h), a.bx_h = in.read(sl::bx_h);
    a.ky = in.read(sl::ky), a.ky_h = in.read(sl::ky_h), a.kx = in.read(sl::kx), a.kx_h = in.read(sl::kx_h);
    a.source_locations = in.locations(sl::source_locations);
    a.receiver_locations = in.locations(sl::receiver_locations);
    a.nt = c.nt, a.n_shots = c.n_shots, a.ny = c.ny, a.nx = c.nx;
    a.n_sources_per_shot = c.n_sources_per_shot, a.n_receivers_per_shot = c.n_receivers_per_shot;
    a.step_ratio = c.step_ratio;
    a.ca_batched = has_flag(c, MURV_FLAG_CA_BATCHED);
    a.cb_batched = has_flag(c, MURV_FLAG_CB_BATCHED);
    a.cq_batched = has_flag(c, MURV_FLAG_CQ_BATCHED);
    a.pml_y0 = c.pml_bounds[0], a.pml_x0 = c.pml_bounds[1], a.pml_y1 = c.pml_bounds[2], a.pml_x1 = c.pml_bounds[3];
}

// The grid and the twelve CPML profiles of a kernel record, by name.
template <typename Args>
Grid grid_of(const Args& a) {
    return {.n_shots = a.n_shots, .ny = a.ny, .nx = a.nx, .n_cells = a.ny * a.nx, .pml_y0 = a.pml_y0,
            .pml_y1 = a.pml_y1, .pml_x0 = a.pml_x0, .pml_x1 = a.pml_x1};
}

template <typename T, typename Args>
Profiles<T> profiles_of(const Args& a) {
    return {.ay = a.ay, .by = a.by, .ky = a.ky, .ax = a.ax, .bx = a.bx, .kx = a.kx,
            .ay_h = a.ay_h, .by_h = a.by_h, .ky_h = a.ky_h, .ax_h = a.ax_h, .bx_h = a.bx_h, .kx_h = a.kx_h};
}

}  // namespace murv::tm2d
