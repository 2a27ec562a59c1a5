// The EM3D grid, its CPML profiles and field sets, and the update box.
//
// Every field and CPML memory is [n_shots][nz][ny][nx], x fastest. With
// h = accuracy / 2, the H and the E update change the cells h ... n - h of
// every axis (the update box), and nothing at all when an extent is below
// the accuracy or there is no shot. On the H side the forward difference
// along an axis would reach index n at the box's last index n - h: there
// that term is left out, and its memory is neither read nor written.
#pragma once

#include <cstdint>

#include "common/cpml.hpp"
#include "common/shot_blocks.hpp"
#include "zivoved_A.h"

namespace murv::em3d {

using i64 = std::int64_t;

// Extents, shot stride and the interior [p0, p1) of each axis.
struct Grid {
    i64 n_shots, nz, ny, nx, n_cells;
    i64 pml_z0, pml_z1, pml_y0, pml_y1, pml_x0, pml_x1;

    ShotBlocks blocks() const { return {n_shots, n_cells}; }
};

// The a, b and k profiles of one axis on one grid, indexed by the absolute
// index along that axis.
template <typename T>
struct AxisProfiles {
    const T *a, *b, *k;
};

template <typename T>
struct Profiles {
    AxisProfiles<T> z, y, x;        // integer grid (E side)
    AxisProfiles<T> z_h, y_h, x_h;  // half grid (H side)
};

// One field set: six fields and twelve CPML memories. psi_<field>_<axis>
// belongs to the difference along <axis> in the update of <field>.
template <typename T>
struct Fields {
    T *ex, *ey, *ez, *hx, *hy, *hz;
    T *psi_ex_y, *psi_ex_z, *psi_ey_z, *psi_ey_x, *psi_ez_x, *psi_ez_y;
    T *psi_hx_z, *psi_hx_y, *psi_hy_x, *psi_hy_z, *psi_hz_y, *psi_hz_x;
};

// The E component a component code selects: 0 x, 2 z, any other value y.
template <typename T>
T* e_component(const Fields<T>& f, i64 code) {
    return code == MURV_COMPONENT_X ? f.ex : code == MURV_COMPONENT_Z ? f.ez : f.ey;
}

// The update box of a grid and the strip splits of its axes.
template <int Accuracy>
struct Box {
    static constexpr int h = Accuracy / 2;
    bool empty;
    i64 z_last, y_last, x_last;  // n - h on each axis
    StripSplit e_z, e_y, e_x;    // integer grid over h ... n - h
    StripSplit h_z, h_y, h_x;    // half grid over h ... n - h - 1, where the forward differences reach

    explicit Box(const Grid& g)
        : empty(g.n_shots < 1 || g.nz < Accuracy || g.ny < Accuracy || g.nx < Accuracy),
          z_last(g.nz - h), y_last(g.ny - h), x_last(g.nx - h),
          e_z(split_integer_grid(h, z_last + 1, g.pml_z0, g.pml_z1)),
          e_y(split_integer_grid(h, y_last + 1, g.pml_y0, g.pml_y1)),
          e_x(split_integer_grid(h, x_last + 1, g.pml_x0, g.pml_x1)),
          h_z(split_half_grid(h, z_last, g.pml_z0, g.pml_z1)),
          h_y(split_half_grid(h, y_last, g.pml_y0, g.pml_y1)),
          h_x(split_half_grid(h, x_last, g.pml_x0, g.pml_x1)) {}

    // Calls fn(s, z, y, o) for every row of the box, o being the row's
    // first cell in a field array (x = 0).
    template <typename Fn>
    void for_each_row(const Grid& g, Fn&& fn) const {
        if (empty) return;
        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 z = h; z <= z_last; ++z) {
                for (i64 y = h; y <= y_last; ++y) fn(s, z, y, s * g.n_cells + (z * g.ny + y) * g.nx);
            }
        }
    }
};

}  // namespace murv::em3d
