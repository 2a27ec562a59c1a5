// The EM3D grid, its CPML profiles and field sets, and the update box.
//
// Every field and CPML memory is [n_shots][nz][ny][nx], x fastest. With
// h = accuracy / 2, the H and the E update change the cells h ... n - h of
// every axis (the update box), and nothing at all when an extent is below
// the accuracy or there is no shot. On the H side the forward difference
// along an axis would reach index n at the box's last index n - h: there
// that term is left out, and its memory is neither read nor written.
#pragma once

#include <algorithm>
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

// Planes [z0, z1) and rows [y0, y1) of shot s, every x: the part of a shot
// a blocked schedule hands to an update at once.
struct Tile {
    i64 s, z0, z1, y0, y1;

    static Tile whole(const Grid& g, i64 s) { return {s, 0, g.nz, 0, g.ny}; }
};

// Calls fn(location, j) for each location of `index` (one shot's) inside
// the tile, plane by plane, in ascending cell order and ascending j within
// a cell.
template <typename Fn>
void for_each_location_in(const LocationIndex& index, const Grid& g, const Tile& tile, Fn&& fn) {
    if (index.size < 1) return;
    if (tile.y0 <= 0 && tile.y1 >= g.ny) {
        index.for_each_in(tile.z0 * g.ny * g.nx, tile.z1 * g.ny * g.nx, fn);
        return;
    }
    for (i64 z = tile.z0; z < tile.z1; ++z) {
        index.for_each_in((z * g.ny + tile.y0) * g.nx, (z * g.ny + tile.y1) * g.nx, fn);
    }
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

    // Calls fn(s, z, y, o) for every row of the box inside a tile, o being
    // the row's first cell in a field array (x = 0).
    template <typename Fn>
    void for_each_row_in(const Grid& g, const Tile& tile, Fn&& fn) const {
        if (empty) return;
        const i64 z1 = std::min(tile.z1, z_last + 1), y1 = std::min(tile.y1, y_last + 1);
        for (i64 z = std::max<i64>(tile.z0, h); z < z1; ++z) {
            for (i64 y = std::max<i64>(tile.y0, h); y < y1; ++y) {
                fn(tile.s, z, y, tile.s * g.n_cells + (z * g.ny + y) * g.nx);
            }
        }
    }

    // The same over every row of the box of every shot.
    template <typename Fn>
    void for_each_row(const Grid& g, Fn&& fn) const {
        if (empty) return;
        for (i64 s = 0; s < g.n_shots; ++s) for_each_row_in(g, Tile::whole(g, s), fn);
    }
};

}  // namespace murv::em3d
