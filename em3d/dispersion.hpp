// Multi-pole dispersion of the EM3D forward. Per E component c, pole p and
// cell, a state J lives in the host's arrays:
//   E^{n+1} = ca E^n + cb curl + sum_p disp_c[p] J_p^n          (box cells)
//   J_p^{n+1} = disp_a[p] J_p^n + disp_b[p] (E^n + E^{n+1})     (every cell)
// with E^{n+1} including the step's injected source. disp_a/b/c are
// [n_poles][n_cells] (no shot dimension), the states [n_shots][n_poles][n_cells]
// per component and the copies of E^n [n_shots][n_cells].
#pragma once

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

    // E^n of every cell of every shot, before the E update.
    void keep_previous(const Fields<T>& f, const Grid& g) const {
        if (g.n_shots < 1 || g.n_cells < 1) return;
        const i64 count = g.n_shots * g.n_cells;
        for (int c = 0; c < 3; ++c) {
            const T* __restrict e = e_component(f, c);
            T* __restrict prev = previous[c];
            for (i64 i = 0; i < count; ++i) prev[i] = e[i];
        }
    }

    // e += sum_p disp_c[p] J_p over the box, after the E update: the sum
    // starts at 0 and takes one fused multiply-add per pole, in pole order.
    template <int Accuracy>
    void add_poles(const Fields<T>& f, const Grid& g, const Box<Accuracy>& box) const {
        if (n_poles < 1) return;
        constexpr i64 h = Accuracy / 2;
        box.for_each_row(g, [&](i64 s, i64, i64, i64 o) {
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
    // every shot, after the source injection.
    void update_states(const Fields<T>& f, const Grid& g) const {
        if (g.n_shots < 1 || g.n_cells < 1 || n_poles < 1) return;
        for (int c = 0; c < 3; ++c) {
            for (i64 s = 0; s < g.n_shots; ++s) {
                const T* __restrict e_new = e_component(f, c) + s * g.n_cells;
                const T* __restrict e_old = previous[c] + s * g.n_cells;
                for (i64 p = 0; p < n_poles; ++p) {
                    T* __restrict j = state[c] + (s * n_poles + p) * g.n_cells;
                    const T* __restrict a = decay + p * g.n_cells;
                    const T* __restrict b = drive + p * g.n_cells;
                    for (i64 i = 0; i < g.n_cells; ++i) j[i] = std::fma(e_old[i] + e_new[i], b[i], j[i] * a[i]);
                }
            }
        }
    }
};

}  // namespace murv::em3d
