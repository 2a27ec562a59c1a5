// TM2D multi-pole dispersion: the parts the forward time loop runs around
// the E update, on a tile or on every shot.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tm2d/updates.hpp"

namespace murv::tm2d {

// Multi-pole dispersion: disp_a/b/c [n_poles][cells], disp_state
// [n_shots][n_poles][cells], ey_prev [n_shots][cells]. Each part works on
// a tile, or on every shot.
template <typename T>
struct Dispersion {
    const T *decay, *drive, *coupling;  // disp_a, disp_b, disp_c
    T *state, *ey_prev;
    i64 n_poles;

    // ey_prev <- E^n over the E region, before the E update.
    template <int Accuracy>
    void keep_previous(const T* ey, const Grid& g, const Tile& tile) const {
        for_each_e_row_in<Accuracy>(g, tile, [&](i64 s, i64 row, i64 c0, i64 c1) {
            const i64 o = s * g.n_cells + row;
            for (i64 c = c0; c < c1; ++c) ey_prev[o + c] = ey[o + c];
        });
    }

    // ey += sum_p c_p J_p over the E region, with the states of the step start.
    template <int Accuracy>
    void add_poles(T* ey, const Grid& g, const Tile& tile) const {
        if (n_poles < 1) return;
        for_each_e_row_in<Accuracy>(g, tile, [&](i64 s, i64 row, i64 c0, i64 c1) {
            T* e = ey + s * g.n_cells + row;
            for (i64 c = c0; c < c1; ++c) {
                T sum = T{};
                for (i64 p = 0; p < n_poles; ++p) {
                    sum += coupling[p * g.n_cells + row + c] * state[(s * n_poles + p) * g.n_cells + row + c];
                }
                e[c] += sum;
            }
        });
    }

    // J_p <- a_p J_p + b_p (E^n + E^{n+1}) over every cell of the tile.
    void update_states(const T* ey, const Grid& g, const Tile& tile) const {
        if (n_poles < 1) return;
        const T* e_new = ey + tile.s * g.n_cells;
        const T* e_old = ey_prev + tile.s * g.n_cells;
        for (i64 p = 0; p < n_poles; ++p) {
            T* j = state + (tile.s * n_poles + p) * g.n_cells;
            const T* pa = decay + p * g.n_cells;
            const T* pb = drive + p * g.n_cells;
            for (i64 r = tile.r0; r < tile.r1; ++r) {
                for (i64 i = r * g.nx + tile.c0; i < r * g.nx + tile.c1; ++i) {
                    j[i] = pa[i] * j[i] + pb[i] * (e_old[i] + e_new[i]);
                }
            }
        }
    }

    template <int Accuracy>
    void keep_previous(const T* ey, const Grid& g) const {
        for (i64 s = 0; s < g.n_shots; ++s) keep_previous<Accuracy>(ey, g, Tile::whole(g, s));
    }
    template <int Accuracy>
    void add_poles(T* ey, const Grid& g) const {
        for (i64 s = 0; s < g.n_shots; ++s) add_poles<Accuracy>(ey, g, Tile::whole(g, s));
    }
    void update_states(const T* ey, const Grid& g) const {
        for (i64 s = 0; s < g.n_shots; ++s) update_states(ey, g, Tile::whole(g, s));
    }

    // Elements a step streams per cell: the pole coefficients and states
    // and ey_prev.
    i64 elements_per_cell() const { return 4 * std::max<i64>(n_poles, 0) + 1; }
};

}  // namespace murv::tm2d
