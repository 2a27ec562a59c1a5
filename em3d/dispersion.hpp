// Multi-pole dispersion of the EM3D forward. Per E component c, pole p and
// cell, a state J lives in the host's arrays:
//   E^{n+1} = ca E^n + cb curl + sum_p disp_c[p] J_p^n          (box cells)
//   J_p^{n+1} = disp_a[p] J_p^n + disp_b[p] (E^n + E^{n+1})     (every cell)
// with E^{n+1} including the step's injected source. disp_a/b/c are
// [n_poles][n_cells] (no shot dimension), the states [n_shots][n_poles][n_cells]
// per component and the copies of E^n [n_shots][n_cells]. Each part works
// on a tile or on every shot; a cell receives the same operations either way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "em3d/grid.hpp"

namespace murv::em3d {

template <typename T>
struct Dispersion {
    const T *decay, *drive, *coupling;  // disp_a, disp_b, disp_c
    T* state[3];                        // x, y, z
    T* previous[3];                     // ex_prev, ey_prev, ez_prev
    i64 n_poles;

    // E^n of every cell of a tile, before the E update.
    void keep_previous(const Fields<T>& f, const Grid& g, const Tile& tile) const {
        for (int c = 0; c < 3; ++c) {
            const T* __restrict e = e_component(f, c);
            T* __restrict prev = previous[c];
            for_each_run(g, tile, [&](i64 i0, i64 i1) {
                const T* __restrict from = e + i0;
                T* __restrict to = prev + i0;
                for (i64 i = 0; i < i1 - i0; ++i) to[i] = from[i];
            });
        }
    }

    // e += sum_p disp_c[p] J_p over the box rows of a tile, after the E
    // update: the sum starts at 0 and takes one fused multiply-add per pole,
    // in pole order.
    template <int Accuracy>
    void add_poles(const Fields<T>& f, const Grid& g, const Box<Accuracy>& box, const Tile& tile) const {
        if (n_poles < 1) return;
        constexpr i64 h = Accuracy / 2;
        box.for_each_row_in(g, tile, [&](i64 s, i64, i64, i64 o) {
            const i64 cells = o - s * g.n_cells;
            for (int c = 0; c < 3; ++c) {
                T* e = e_component(f, c) + o;
                const T* j = state[c] + s * n_poles * g.n_cells + cells;
                const T* k = coupling + cells;
                for (i64 x = h; x <= box.x_last; ++x) {
                    T sum = T{};
                    for (i64 p = 0; p < n_poles; ++p) sum = std::fma(j[p * g.n_cells + x], k[p * g.n_cells + x], sum);
                    e[x] = e[x] + sum;
                }
            }
        });
    }

    // J_p <- fma(E^n + E^{n+1}, disp_b[p], J_p disp_a[p]) over every cell of
    // a tile, after the source injection.
    void update_states(const Fields<T>& f, const Grid& g, const Tile& tile) const {
        if (n_poles < 1) return;
        const i64 shot = tile.s * g.n_cells;
        for (int c = 0; c < 3; ++c) {
            const T* e_shot = e_component(f, c) + shot;
            const T* prev_shot = previous[c] + shot;
            for (i64 p = 0; p < n_poles; ++p) {
                T* j_shot = state[c] + (tile.s * n_poles + p) * g.n_cells;
                // Runs of the tile's cells within one shot's block.
                for_each_run(g, Tile{0, tile.z0, tile.z1, tile.y0, tile.y1}, [&](i64 i0, i64 i1) {
                    const T* __restrict e_new = e_shot + i0;
                    const T* __restrict e_old = prev_shot + i0;
                    T* __restrict j = j_shot + i0;
                    const T* __restrict a = decay + p * g.n_cells + i0;
                    const T* __restrict b = drive + p * g.n_cells + i0;
                    for (i64 i = 0; i < i1 - i0; ++i) j[i] = std::fma(e_old[i] + e_new[i], b[i], j[i] * a[i]);
                });
            }
        }
    }

    // The same three over every shot.
    void keep_previous(const Fields<T>& f, const Grid& g) const {
        for (i64 s = 0; s < g.n_shots; ++s) keep_previous(f, g, Tile::whole(g, s));
    }
    template <int Accuracy>
    void add_poles(const Fields<T>& f, const Grid& g, const Box<Accuracy>& box) const {
        for (i64 s = 0; s < g.n_shots; ++s) add_poles(f, g, box, Tile::whole(g, s));
    }
    void update_states(const Fields<T>& f, const Grid& g) const {
        for (i64 s = 0; s < g.n_shots; ++s) update_states(f, g, Tile::whole(g, s));
    }

    // Elements a step streams per cell: per pole the three coefficients and
    // the three states, and the three copies of E^n.
    i64 elements_per_cell() const { return 6 * std::max<i64>(n_poles, 0) + 3; }

  private:
    // Calls fn(i0, i1) for the runs of cells [i0, i1) that make up a tile,
    // as indices into a field array: whole planes when the tile spans every
    // row, else one run of rows per plane.
    template <typename Fn>
    static void for_each_run(const Grid& g, const Tile& tile, Fn&& fn) {
        const i64 shot = tile.s * g.n_cells, plane = g.ny * g.nx;
        if (tile.y0 <= 0 && tile.y1 >= g.ny) {
            if (tile.z1 > tile.z0) fn(shot + tile.z0 * plane, shot + tile.z1 * plane);
            return;
        }
        if (tile.y1 <= tile.y0) return;
        for (i64 z = tile.z0; z < tile.z1; ++z) {
            fn(shot + z * plane + tile.y0 * g.nx, shot + z * plane + tile.y1 * g.nx);
        }
    }
};

}  // namespace murv::em3d
