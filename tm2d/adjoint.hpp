// TM2D reverse-time steps: the transposes of the E and H updates, and the
// correlation of the adjoint E field with stored snapshots.
//
// One forward step is H update then E update; one reverse step runs
// adjoint_e_step (the transpose of the E update's curl term) and then
// adjoint_h_step (the transpose of the H update together with the E self
// term ca). Both restrict the transpose to the cells the forward updates
// change. Products, quotients and fused multiply-adds follow a fixed order so
// that every variant's results are reproducible to the bit.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/bf16.hpp"
#include "common/static_flags.hpp"
#include "tm2d/row_ring.hpp"
#include "tm2d/updates.hpp"

namespace murv::tm2d {

// Everything the steps read besides the fields: extents, bounds, profiles,
// spacings and the coefficient batching.
template <typename T>
struct AdjointGrid {
    Grid grid;
    Profiles<T> profiles;
    T rdy, rdx;
    bool ca_batched, cb_batched, cq_batched;
};

// An adjoint field set and its CPML memories.
template <typename T>
struct AdjointFields {
    T *lambda_ey, *lambda_hx, *lambda_hz;
    T *lambda_psi_hz_x, *lambda_psi_hx_y, *lambda_psi_ey_y, *lambda_psi_ey_x;
};

// The transposed sums below read the cotangents through the accessors of
// transposed_forward_sum and transposed_backward_sum: a stored row, a window
// of rows or products formed on the fly. A window w holds the rows of the
// sum at row r, from its lowest: r - h + 1 ... r + h for the E step, whose
// sums along y are transposed backward differences, r - h ... r + h - 1 for
// the H step, whose sums are transposed forward differences.

// Clears the temporaries of the rows and columns a step leaves unformed.
template <typename T>
inline void clear_row(T* row, i64 c0, i64 c1) {
    if (c1 > c0) std::memset(row + c0, 0, static_cast<std::size_t>(c1 - c0) * sizeof(T));
}

// lambda_hx += rdy * (transposed backward sum along y of the W_y window wy)
// over columns [c0, c1), the addition fused.
template <int Accuracy, typename T>
inline void add_y_transpose(T* __restrict lambda_hx, std::array<const T*, Accuracy> wy, i64 c0, i64 c1, T rdy) {
    constexpr int h = Accuracy / 2;
#pragma GCC ivdep
    for (i64 c = c0; c < c1; ++c) {
        const T sum = transposed_backward_sum<Accuracy, T>([&](int j) { return wy[j + h - 1][c]; });
        lambda_hx[c] = std::fma(rdy, sum, lambda_hx[c]);
    }
}

// lambda_hz += rdx * (transposed backward sum along x of W_x) over columns
// [c0, c1), the addition fused; `wx` is the W_x row.
template <int Accuracy, typename T>
inline void add_x_transpose(T* __restrict lambda_hz, const T* __restrict wx, i64 c0, i64 c1, T rdx) {
    for (i64 c = c0; c < c1; ++c) {
        lambda_hz[c] = std::fma(rdx, transposed_backward_sum<Accuracy, T>(strided(wx + c, 1)), lambda_hz[c]);
    }
}

// add_y_transpose with W_y = -(lambda_ey * cb) of rows r - h + 1 ... r + h
// formed on the fly (rows outside the y strips); lambda_ey and cb point at
// row r.
template <int Accuracy, typename T>
inline void add_y_transpose_on_the_fly(T* __restrict lambda_hx, const T* __restrict lambda_ey,
                                       const T* __restrict cb, i64 nx, i64 c0, i64 c1, T rdy) {
#pragma GCC ivdep
    for (i64 c = c0; c < c1; ++c) {
        const auto wy = [&](int j) {
            const i64 k = j * nx + c;
            return -(lambda_ey[k] * cb[k]);
        };
        lambda_hx[c] = std::fma(rdy, transposed_backward_sum<Accuracy, T>(wy), lambda_hx[c]);
    }
}

// add_x_transpose with W_x = lambda_ey * cb of the row formed on the fly
// (columns outside the x strips).
template <int Accuracy, typename T>
inline void add_x_transpose_on_the_fly(T* __restrict lambda_hz, const T* __restrict lambda_ey,
                                       const T* __restrict cb, i64 c0, i64 c1, T rdx) {
#pragma GCC ivdep
    for (i64 c = c0; c < c1; ++c) {
        const auto w = [&](int j) { return lambda_ey[c + j] * cb[c + j]; };
        lambda_hz[c] = std::fma(rdx, transposed_backward_sum<Accuracy, T>(w), lambda_hz[c]);
    }
}

// The transposed differences of the curl cotangents at E-region row r, added
// into lambda_hx (hx range) and lambda_hz (hz range):
//   lambda_hx += rdy * sum_m c_m (W_y(r - m + 1) - W_y(r + m))
//   lambda_hz += rdx * sum_m c_m (W_x(c - m + 1) - W_x(c + m))
// each final addition fused. `wx` is W_x row r, `wy` the W_y rows
// r - h + 1 ... r + h (read only when r is in the hx range); `o` is the row's
// offset in the fields.
template <int Accuracy, typename T>
inline void curl_to_h_row(const AdjointGrid<T>& ag, const T* wx, const std::array<const T*, Accuracy>& wy,
                          T* lambda_hx, T* lambda_hz, i64 o, i64 r) {
    constexpr int h = Accuracy / 2;
    const Grid& g = ag.grid;
    const i64 c_end = Ranges<Accuracy>::e_last(g.nx) + 1;
    if (r <= Ranges<Accuracy>::h_last(g.ny)) add_y_transpose<Accuracy, T>(lambda_hx + o, wy, h, c_end, ag.rdy);
    add_x_transpose<Accuracy, T>(lambda_hz + o, wx, h, c_end - 1, ag.rdx);
}

// curl_to_h_row over the E region of every shot, from whole temporaries.
template <int Accuracy, typename T>
void transposed_curl_to_h(const AdjointGrid<T>& ag, const AdjointWork<T>& w, T* lambda_hx, T* lambda_hz) {
    constexpr int h = Accuracy / 2;
    const Grid& g = ag.grid;
    if (g.n_shots < 1 || g.ny < Accuracy || g.nx < Accuracy) return;
    const i64 hx_r_last = Ranges<Accuracy>::h_last(g.ny);
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 r = h; r <= Ranges<Accuracy>::e_last(g.ny); ++r) {
            const i64 o = s * g.n_cells + r * g.nx;
            const auto wy = r <= hx_r_last ? full_window<Accuracy>(w.y, o - (h - 1) * g.nx, g.nx)
                                           : std::array<const T*, Accuracy>{};
            curl_to_h_row<Accuracy>(ag, w.x + o, wy, lambda_hx, lambda_hz, o, r);
        }
    }
}

// Phase 1 of the E step over columns [c0, c1) of one E-region row.
template <typename T, bool StripX, bool StripY>
inline void e_step_phase1_run(const T* __restrict lambda_ey, const T* __restrict cb, T* __restrict psi_x,
                              T* __restrict psi_y, T* __restrict wx, T* __restrict wy, i64 c0, i64 c1,
                              const T* __restrict ax, const T* __restrict bx, const T* __restrict kx, T ay, T by,
                              T ky) {
    for (i64 c = c0; c < c1; ++c) {
        const T g = lambda_ey[c] * cb[c];
        T gx = g;
        if constexpr (StripX) gx = cpml_correct_transpose(g, ax[c], bx[c], kx[c], psi_x[c]);
        T gy = -g;
        if constexpr (StripY) gy = cpml_correct_transpose(gy, ay, by, ky, psi_y[c]);
        wx[c] = gx;
        wy[c] = gy;
    }
}

// Adjoint of the E update's curl term: lambda_hx and lambda_hz receive the
// transposed differences of cb * lambda_ey; lambda_ey is only read.
// hook(s, r) runs on every E-region row r of shot s just before the step
// reads lambda_ey there.
template <int Accuracy, typename T, typename RowHook = NoRowHook>
void adjoint_e_step(const AdjointGrid<T>& ag, const T* cb_all, const AdjointFields<T>& f, const AdjointWork<T>& w,
                    RowHook&& hook = {}) {
    constexpr int h = Accuracy / 2;
    const Grid& g = ag.grid;
    const Profiles<T>& p = ag.profiles;
    // Below Accuracy rows or columns the E region is empty.
    if (g.n_shots < 1 || g.ny < Accuracy || g.nx < Accuracy) return;
    const i64 r_last = Ranges<Accuracy>::e_last(g.ny);
    const i64 c_end = Ranges<Accuracy>::e_last(g.nx) + 1;
    const StripSplit ys = split_integer_grid(h, r_last + 1, g.pml_y0, g.pml_y1);
    const StripSplit xs = split_integer_grid(h, c_end, g.pml_x0, g.pml_x1);
    const WorkRing<Accuracy, T> ring{w.x, w.y, g.nx};
    // Sums at i read the cotangents at i - h + 1 ... i + h; the x sums run
    // over columns h ... c_end - 2.
    const OnTheFly fly = OnTheFly::of(1 - h, h, ys, xs, h, c_end - 1);

    for (i64 s = 0; s < g.n_shots; ++s) {
        const T* cb_shot = ag.cb_batched ? cb_all + s * g.n_cells : cb_all;
        // Phase 1: the cotangents of the corrected differences of row r.
        auto phase1 = [&](i64 r) {
            T* wx = ring.x_row(r);
            T* wy = ring.y_row(r);
            if (r < h || r > r_last) {
                clear_row(wx, 0, g.nx);
                clear_row(wy, 0, g.nx);
                return;
            }
            hook(s, r);
            clear_row(wx, 0, h), clear_row(wy, 0, h);
            clear_row(wx, c_end, g.nx), clear_row(wy, c_end, g.nx);
            const i64 o = s * g.n_cells + r * g.nx;
            const T* lam = f.lambda_ey + o;
            const T* cb = cb_shot + r * g.nx;
            T* px = f.lambda_psi_ey_x + o;
            T* py = f.lambda_psi_ey_y + o;
            const bool margins = kOnTheFly<Accuracy> && fly.margins_only(r);
            with_flags([&]<bool StripY>() __attribute__((always_inline)) {
                const T ay = StripY ? p.ay[r] : T{}, by = StripY ? p.by[r] : T{}, ky = StripY ? p.ky[r] : T{};
                fly.for_each_stored_run(xs, margins, [&]<bool StripX>(i64 c0, i64 c1) {
                    e_step_phase1_run<T, StripX, StripY>(lam, cb, px, py, wx, wy, c0, c1, p.ax, p.bx, p.kx, ay, by, ky);
                });
            }, ys.in_strip(r));
        };
        // Phase 2: the transposed differences into lambda_hx and lambda_hz;
        // reads W_y rows r - h + 1 ... r + h.
        auto phase2 = [&](i64 r) {
            const i64 o = s * g.n_cells + r * g.nx;
            if constexpr (kOnTheFly<Accuracy>) {
                if (fly.row(r)) {
                    const T* lam = f.lambda_ey + o;
                    const T* cb = cb_shot + r * g.nx;
                    add_y_transpose_on_the_fly<Accuracy, T>(f.lambda_hx + o, lam, cb, g.nx, h, c_end, ag.rdy);
                    T* lhz = f.lambda_hz + o;
                    const T* wx = ring.x_row(r);
                    add_x_transpose<Accuracy, T>(lhz, wx, h, fly.col_lo, ag.rdx);
                    add_x_transpose_on_the_fly<Accuracy, T>(lhz, lam, cb, fly.col_lo, fly.col_hi, ag.rdx);
                    add_x_transpose<Accuracy, T>(lhz, wx, fly.col_hi, c_end - 1, ag.rdx);
                    return;
                }
            }
            curl_to_h_row<Accuracy>(ag, ring.x_row(r), ring.y_window(r - h + 1), f.lambda_hx, f.lambda_hz, o, r);
        };
        pipelined_phases(g.ny, h, r_last, h, phase1, phase2);
    }
}

// Phase 1 of the H step, hz range: W_x from cq * lambda_hz over [c0, c1).
template <typename T, bool StripX>
inline void h_step_hz_run(const T* __restrict lambda_hz, const T* __restrict cq, T* __restrict psi,
                          T* __restrict wx, i64 c0, i64 c1, const T* __restrict ax, const T* __restrict bx,
                          const T* __restrict kx) {
    for (i64 c = c0; c < c1; ++c) {
        const T q = cq[c] * lambda_hz[c];
        wx[c] = StripX ? cpml_correct_transpose(q, ax[c], bx[c], kx[c], psi[c]) : q;
    }
}

// Phase 1 of the H step, hx range: W_y from -cq * lambda_hx over [c0, c1).
template <typename T, bool StripY>
inline void h_step_hx_run(const T* __restrict lambda_hx, const T* __restrict cq, T* __restrict psi,
                          T* __restrict wy, i64 c0, i64 c1, T a, T b, T k) {
    for (i64 c = c0; c < c1; ++c) {
        const T q = -(cq[c] * lambda_hx[c]);
        wy[c] = StripY ? cpml_correct_transpose(q, a, b, k, psi[c]) : q;
    }
}

// lambda_ey = ca * lambda_ey, then rdx times the transposed forward sum
// along x of W_x fused on, then rdy times the one along y of the window wy
// fused on, over columns [c0, c1).
template <int Accuracy, typename T>
inline void h_step_e_run(T* __restrict lambda_ey, const T* __restrict ca, const T* __restrict wx,
                         std::array<const T*, Accuracy> wy, i64 c0, i64 c1, T rdx, T rdy) {
    constexpr int h = Accuracy / 2;
#pragma GCC ivdep
    for (i64 c = c0; c < c1; ++c) {
        const T self = ca[c] * lambda_ey[c];
        const T x = std::fma(rdx, transposed_forward_sum<Accuracy, T>(strided(wx + c, 1)), self);
        const T y = transposed_forward_sum<Accuracy, T>([&](int j) { return wy[j + h][c]; });
        lambda_ey[c] = std::fma(rdy, y, x);
    }
}

// h_step_e_run with W_y = -(cq * lambda_hx) of rows r - h ... r + h - 1
// formed on the fly (rows outside the y strips), and W_x from the ring row
// `wx` (XFromRing) or formed on the fly as cq * lambda_hz of row r (columns
// outside the x strips). cq, lambda_hz and lambda_hx point at row r.
template <int Accuracy, typename T, bool XFromRing>
inline void h_step_e_run_on_the_fly(T* __restrict lambda_ey, const T* __restrict ca, const T* __restrict cq,
                                    const T* __restrict lambda_hz, const T* __restrict lambda_hx,
                                    const T* __restrict wx, i64 nx, i64 c0, i64 c1, T rdx, T rdy) {
#pragma GCC ivdep
    for (i64 c = c0; c < c1; ++c) {
        const T self = ca[c] * lambda_ey[c];
        T sum_x;
        if constexpr (XFromRing) {
            sum_x = transposed_forward_sum<Accuracy, T>(strided(wx + c, 1));
        } else {
            sum_x = transposed_forward_sum<Accuracy, T>([&](int j) { return cq[c + j] * lambda_hz[c + j]; });
        }
        const T x = std::fma(rdx, sum_x, self);
        const auto wy = [&](int j) {
            const i64 k = j * nx + c;
            return -(cq[k] * lambda_hx[k]);
        };
        lambda_ey[c] = std::fma(rdy, transposed_forward_sum<Accuracy, T>(wy), x);
    }
}

// Adjoint of the H update and of the E self term: lambda_ey on the E region
// becomes ca * lambda_ey plus the transposed differences of the H update's
// cotangents; lambda_hx and lambda_hz are only read.
template <int Accuracy, typename T>
void adjoint_h_step(const AdjointGrid<T>& ag, const T* ca_all, const T* cq_all, const AdjointFields<T>& f,
                    const AdjointWork<T>& w) {
    constexpr int h = Accuracy / 2;
    const Grid& g = ag.grid;
    const Profiles<T>& p = ag.profiles;
    // Below Accuracy rows or columns no cell of either H range is changed.
    if (g.n_shots < 1 || g.ny < Accuracy || g.nx < Accuracy) return;
    const i64 r_last = Ranges<Accuracy>::e_last(g.ny);      // hz range rows
    const i64 hx_r_last = Ranges<Accuracy>::h_last(g.ny);   // hx range rows
    const i64 c_end = Ranges<Accuracy>::e_last(g.nx) + 1;   // hx range columns
    const i64 hz_c_end = Ranges<Accuracy>::h_last(g.nx) + 1;  // hz range columns
    const StripSplit ys = split_half_grid(h, hx_r_last + 1, g.pml_y0, g.pml_y1);
    const StripSplit xs = split_half_grid(h, hz_c_end, g.pml_x0, g.pml_x1);
    const WorkRing<Accuracy, T> ring{w.x, w.y, g.nx};
    // Sums at i read the cotangents at i - h ... i + h - 1; the x sums run
    // over the E-region columns.
    const OnTheFly fly = OnTheFly::of(-h, h - 1, ys, xs, h, c_end);

    for (i64 s = 0; s < g.n_shots; ++s) {
        const T* cq_shot = ag.cq_batched ? cq_all + s * g.n_cells : cq_all;
        const T* ca_shot = ag.ca_batched ? ca_all + s * g.n_cells : ca_all;
        // Phase 1: the cotangents of the H update's corrected differences.
        auto phase1 = [&](i64 r) {
            const i64 o = s * g.n_cells + r * g.nx;
            T* wx = ring.x_row(r);
            T* wy = ring.y_row(r);
            const T* cq = cq_shot + r * g.nx;
            // Only this row's own x sums read its ring row then, in the margins.
            const bool margins = kOnTheFly<Accuracy> && fly.margins_only(r);
            if (r >= h && r <= r_last && hz_c_end > h) {
                clear_row(wx, 0, h);
                clear_row(wx, hz_c_end, g.nx);
                T* psi = f.lambda_psi_hz_x + o;
                const T* lhz = f.lambda_hz + o;
                fly.for_each_stored_run(xs, margins, [&]<bool StripX>(i64 c0, i64 c1) {
                    h_step_hz_run<T, StripX>(lhz, cq, psi, wx, c0, c1, p.ax_h, p.bx_h, p.kx_h);
                });
            } else {
                clear_row(wx, 0, g.nx);
            }
            if (margins) return;
            if (r >= h && r <= hx_r_last && c_end > h) {
                clear_row(wy, 0, h);
                clear_row(wy, c_end, g.nx);
                T* psi = f.lambda_psi_hx_y + o;
                const T* lhx = f.lambda_hx + o;
                with_flags([&]<bool StripY>() __attribute__((always_inline)) {
                    h_step_hx_run<T, StripY>(lhx, cq, psi, wy, h, c_end, StripY ? p.ay_h[r] : T{},
                                             StripY ? p.by_h[r] : T{}, StripY ? p.ky_h[r] : T{});
                }, ys.in_strip(r));
            } else {
                clear_row(wy, 0, g.nx);
            }
        };
        // Phase 2: lambda_ey on E-region row r; reads W_y rows r - h ... r + h - 1.
        auto phase2 = [&](i64 r) {
            const i64 o = s * g.n_cells + r * g.nx;
            T* lam = f.lambda_ey + o;
            const T* ca = ca_shot + r * g.nx;
            const T* wx = ring.x_row(r);
            if constexpr (kOnTheFly<Accuracy>) {
                if (fly.row(r)) {
                    const T* cq = cq_shot + r * g.nx;
                    const T* lhz = f.lambda_hz + o;
                    const T* lhx = f.lambda_hx + o;
                    h_step_e_run_on_the_fly<Accuracy, T, true>(lam, ca, cq, lhz, lhx, wx, g.nx, h, fly.col_lo, ag.rdx,
                                                               ag.rdy);
                    h_step_e_run_on_the_fly<Accuracy, T, false>(lam, ca, cq, lhz, lhx, wx, g.nx, fly.col_lo,
                                                                fly.col_hi, ag.rdx, ag.rdy);
                    h_step_e_run_on_the_fly<Accuracy, T, true>(lam, ca, cq, lhz, lhx, wx, g.nx, fly.col_hi, c_end,
                                                               ag.rdx, ag.rdy);
                    return;
                }
            }
            h_step_e_run<Accuracy, T>(lam, ca, wx, ring.y_window(r - h), h, c_end, ag.rdx, ag.rdy);
        };
        pipelined_phases(g.ny, h, r_last, h - 1, phase1, phase2);
    }
}

}  // namespace murv::tm2d
