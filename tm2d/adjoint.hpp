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
#include <cmath>
#include <cstdint>
#include <cstring>

#include "bf16.hpp"
#include "updates.hpp"

namespace murv::tm2d {

// The two temporaries of a reverse step: the cotangents of the
// CPML-corrected x and y differences, [n_shots][ny][nx] each. Every step
// rewrites both completely.
template <typename T>
struct AdjointWork {
    T* x;
    T* y;
};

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

// Transposed staggered sums with a pinned evaluation order. `w` points at the
// cell; d(m) is the m-th paired difference.
//   accuracy 2: d(1)
//   accuracy 4: the far term (1/24) * far first, then 9/8 * d(1) fused on,
//               where `far` is the second difference with the sign of c_2
//               folded in
//   accuracy 6, 8: c_1 d(1) first, then c_m d(m) fused on, m = 2, 3, 4
template <int Accuracy, typename T, typename Diff, typename Far>
[[gnu::always_inline]] inline T pinned_sum(Diff d, Far far) {
    using S = Stencil<Accuracy, T>;
    if constexpr (Accuracy == 2) {
        return d(1);
    } else if constexpr (Accuracy == 4) {
        const T f = (T(1) / T(24)) * far();
        return std::fma(S::c(1), d(1), f);
    } else {
        T s = S::c(1) * d(1);
        for (int m = 2; m <= S::h; ++m) s = std::fma(S::c(m), d(m), s);
        return s;
    }
}

// E step sum at row (or column) i: sum_m c_m (W(i - m + 1) - W(i + m)).
template <int Accuracy, typename T>
[[gnu::always_inline]] inline T e_step_sum(const T* w, i64 stride) {
    return pinned_sum<Accuracy, T>([&](int m) { return w[(1 - m) * stride] - w[m * stride]; },
                                   [&] { return w[2 * stride] - w[-stride]; });
}

// H step sum at row (or column) i: sum_m c_m (W(i - m) - W(i + m - 1)).
template <int Accuracy, typename T>
[[gnu::always_inline]] inline T h_step_sum(const T* w, i64 stride) {
    return pinned_sum<Accuracy, T>([&](int m) { return w[-m * stride] - w[(m - 1) * stride]; },
                                   [&] { return w[stride] - w[-2 * stride]; });
}

// The reverse CPML rule at one strip cell, for the cotangent G of the
// corrected difference: P <- fma(P, b, G), cotangent of d = fma(a, P, G / k).
template <typename T>
[[gnu::always_inline]] inline T adjoint_cpml(T g, T a, T b, T k, T& memory) {
    const T p = std::fma(memory, b, g);
    memory = p;
    return std::fma(a, p, g / k);
}

// Clears the temporaries of the rows and columns a step leaves unformed.
template <typename T>
inline void clear_row(T* row, i64 c0, i64 c1) {
    if (c1 > c0) std::memset(row + c0, 0, static_cast<std::size_t>(c1 - c0) * sizeof(T));
}

// Runs phase 1 of a step on every row 0 ... ny-1 of a shot, then phase 2 on
// the rows first ... last.
template <typename Phase1, typename Phase2>
inline void two_phases(i64 ny, i64 first, i64 last, Phase1&& phase1, Phase2&& phase2) {
    for (i64 r = 0; r < ny; ++r) phase1(r);
    for (i64 r = first; r <= last; ++r) phase2(r);
}

// The transposed differences of the curl cotangents W_x, W_y at E-region row
// r of shot s, added into lambda_hx (hx range) and lambda_hz (hz range):
//   lambda_hx += rdy * sum_m c_m (W_y(r - m + 1) - W_y(r + m))
//   lambda_hz += rdx * sum_m c_m (W_x(c - m + 1) - W_x(c + m))
// each final addition fused. Reads W_y rows r - h + 1 ... r + h.
template <int Accuracy, typename T>
inline void curl_to_h_row(const AdjointGrid<T>& ag, const AdjointWork<T>& w, T* lambda_hx, T* lambda_hz, i64 s,
                          i64 r) {
    constexpr int h = Accuracy / 2;
    const Grid& g = ag.grid;
    const i64 c_end = Ranges<Accuracy>::e_last(g.nx) + 1;
    const i64 o = s * g.n_cells + r * g.nx;
    if (r <= Ranges<Accuracy>::h_last(g.ny)) {
        T* __restrict lhx = lambda_hx + o;
        const T* __restrict wy = w.y + o;
        for (i64 c = h; c < c_end; ++c) lhx[c] = std::fma(ag.rdy, e_step_sum<Accuracy>(wy + c, g.nx), lhx[c]);
    }
    T* __restrict lhz = lambda_hz + o;
    const T* __restrict wx = w.x + o;
    for (i64 c = h; c < c_end - 1; ++c) lhz[c] = std::fma(ag.rdx, e_step_sum<Accuracy>(wx + c, 1), lhz[c]);
}

// curl_to_h_row over the E region of every shot.
template <int Accuracy, typename T>
void transposed_curl_to_h(const AdjointGrid<T>& ag, const AdjointWork<T>& w, T* lambda_hx, T* lambda_hz) {
    constexpr int h = Accuracy / 2;
    const Grid& g = ag.grid;
    if (g.n_shots < 1 || g.ny < Accuracy || g.nx < Accuracy) return;
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 r = h; r <= Ranges<Accuracy>::e_last(g.ny); ++r) curl_to_h_row<Accuracy>(ag, w, lambda_hx, lambda_hz, s, r);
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
        if constexpr (StripX) gx = adjoint_cpml(g, ax[c], bx[c], kx[c], psi_x[c]);
        T gy = -g;
        if constexpr (StripY) {
            const T p = std::fma(psi_y[c], by, -g);
            psi_y[c] = p;
            gy = std::fma(ay, p, -(g / ky));
        }
        wx[c] = gx;
        wy[c] = gy;
    }
}

// Adjoint of the E update's curl term: lambda_hx and lambda_hz receive the
// transposed differences of cb * lambda_ey; lambda_ey is only read.
template <int Accuracy, typename T>
void adjoint_e_step(const AdjointGrid<T>& ag, const T* cb_all, const AdjointFields<T>& f, const AdjointWork<T>& w) {
    constexpr int h = Accuracy / 2;
    const Grid& g = ag.grid;
    const Profiles<T>& p = ag.profiles;
    if (g.n_shots < 1 || g.ny < 1 || g.nx < 1) return;
    const i64 r_last = Ranges<Accuracy>::e_last(g.ny);
    const i64 c_end = Ranges<Accuracy>::e_last(g.nx) + 1;
    const StripSplit ys = split_integer_grid(h, r_last + 1, g.pml_y0, g.pml_y1);
    const StripSplit xs = split_integer_grid(h, c_end, g.pml_x0, g.pml_x1);
    const bool region = r_last >= h && c_end > h;

    for (i64 s = 0; s < g.n_shots; ++s) {
        const T* cb_shot = ag.cb_batched ? cb_all + s * g.n_cells : cb_all;
        // Phase 1: the cotangents of the corrected differences of row r.
        auto phase1 = [&](i64 r) {
            const i64 o = s * g.n_cells + r * g.nx;
            T* wx = w.x + o;
            T* wy = w.y + o;
            if (!region || r < h || r > r_last) {
                clear_row(wx, 0, g.nx);
                clear_row(wy, 0, g.nx);
                return;
            }
            clear_row(wx, 0, h), clear_row(wy, 0, h);
            clear_row(wx, c_end, g.nx), clear_row(wy, c_end, g.nx);
            const T* lam = f.lambda_ey + o;
            const T* cb = cb_shot + r * g.nx;
            T* px = f.lambda_psi_ey_x + o;
            T* py = f.lambda_psi_ey_y + o;
            auto runs = [&]<bool StripY>(T ay, T by, T ky) {
                e_step_phase1_run<T, true, StripY>(lam, cb, px, py, wx, wy, xs.begin, xs.lo, p.ax, p.bx, p.kx, ay, by, ky);
                e_step_phase1_run<T, false, StripY>(lam, cb, px, py, wx, wy, xs.lo, xs.hi, p.ax, p.bx, p.kx, ay, by, ky);
                e_step_phase1_run<T, true, StripY>(lam, cb, px, py, wx, wy, xs.hi, xs.end, p.ax, p.bx, p.kx, ay, by, ky);
            };
            if (ys.in_strip(r)) {
                runs.template operator()<true>(p.ay[r], p.by[r], p.ky[r]);
            } else {
                runs.template operator()<false>(T{}, T{}, T{});
            }
        };
        // Phase 2: the transposed differences into lambda_hx and lambda_hz.
        auto phase2 = [&](i64 r) { curl_to_h_row<Accuracy>(ag, w, f.lambda_hx, f.lambda_hz, s, r); };
        const bool transposed = g.ny >= Accuracy && g.nx >= Accuracy;
        two_phases(g.ny, h, transposed ? r_last : h - 1, phase1, phase2);
    }
}

// Phase 1 of the H step, hz range: W_x from cq * lambda_hz over [c0, c1).
template <typename T, bool StripX>
inline void h_step_hz_run(const T* __restrict lambda_hz, const T* __restrict cq, T* __restrict psi,
                          T* __restrict wx, i64 c0, i64 c1, const T* __restrict ax, const T* __restrict bx,
                          const T* __restrict kx) {
    for (i64 c = c0; c < c1; ++c) {
        const T q = cq[c] * lambda_hz[c];
        wx[c] = StripX ? adjoint_cpml(q, ax[c], bx[c], kx[c], psi[c]) : q;
    }
}

// Phase 1 of the H step, hx range: W_y from -cq * lambda_hx over [c0, c1).
template <typename T, bool StripY>
inline void h_step_hx_run(const T* __restrict lambda_hx, const T* __restrict cq, T* __restrict psi,
                          T* __restrict wy, i64 c0, i64 c1, T a, T b, T k) {
    for (i64 c = c0; c < c1; ++c) {
        const T q = -(cq[c] * lambda_hx[c]);
        wy[c] = StripY ? adjoint_cpml(q, a, b, k, psi[c]) : q;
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
    if (g.n_shots < 1 || g.ny < 1 || g.nx < 1) return;
    const i64 r_last = Ranges<Accuracy>::e_last(g.ny);      // hz range rows
    const i64 hx_r_last = Ranges<Accuracy>::h_last(g.ny);   // hx range rows
    const i64 c_end = Ranges<Accuracy>::e_last(g.nx) + 1;   // hx range columns
    const i64 hz_c_end = Ranges<Accuracy>::h_last(g.nx) + 1;  // hz range columns
    const StripSplit ys = split_half_grid(h, hx_r_last + 1, g.pml_y0, g.pml_y1);
    const StripSplit xs = split_half_grid(h, hz_c_end, g.pml_x0, g.pml_x1);

    for (i64 s = 0; s < g.n_shots; ++s) {
        const T* cq_shot = ag.cq_batched ? cq_all + s * g.n_cells : cq_all;
        const T* ca_shot = ag.ca_batched ? ca_all + s * g.n_cells : ca_all;
        // Phase 1: the cotangents of the H update's corrected differences.
        auto phase1 = [&](i64 r) {
            const i64 o = s * g.n_cells + r * g.nx;
            T* wx = w.x + o;
            T* wy = w.y + o;
            const T* cq = cq_shot + r * g.nx;
            if (r >= h && r <= r_last && hz_c_end > h) {
                clear_row(wx, 0, h);
                clear_row(wx, hz_c_end, g.nx);
                T* psi = f.lambda_psi_hz_x + o;
                const T* lhz = f.lambda_hz + o;
                h_step_hz_run<T, true>(lhz, cq, psi, wx, xs.begin, xs.lo, p.ax_h, p.bx_h, p.kx_h);
                h_step_hz_run<T, false>(lhz, cq, psi, wx, xs.lo, xs.hi, p.ax_h, p.bx_h, p.kx_h);
                h_step_hz_run<T, true>(lhz, cq, psi, wx, xs.hi, xs.end, p.ax_h, p.bx_h, p.kx_h);
            } else {
                clear_row(wx, 0, g.nx);
            }
            if (r >= h && r <= hx_r_last && c_end > h) {
                clear_row(wy, 0, h);
                clear_row(wy, c_end, g.nx);
                T* psi = f.lambda_psi_hx_y + o;
                const T* lhx = f.lambda_hx + o;
                if (ys.in_strip(r)) {
                    h_step_hx_run<T, true>(lhx, cq, psi, wy, h, c_end, p.ay_h[r], p.by_h[r], p.ky_h[r]);
                } else {
                    h_step_hx_run<T, false>(lhx, cq, psi, wy, h, c_end, T{}, T{}, T{});
                }
            } else {
                clear_row(wy, 0, g.nx);
            }
        };
        // Phase 2: lambda_ey on E-region row r; reads W_y rows r - h ... r + h - 1.
        auto phase2 = [&](i64 r) {
            const i64 o = s * g.n_cells + r * g.nx;
            T* __restrict lam = f.lambda_ey + o;
            const T* __restrict ca = ca_shot + r * g.nx;
            const T* __restrict wx = w.x + o;
            const T* __restrict wy = w.y + o;
            for (i64 c = h; c < c_end; ++c) {
                const T self = ca[c] * lam[c];
                const T x = std::fma(ag.rdx, h_step_sum<Accuracy>(wx + c, 1), self);
                lam[c] = std::fma(ag.rdy, h_step_sum<Accuracy>(wy + c, g.nx), x);
            }
        };
        const bool transposed = g.ny >= Accuracy && g.nx >= Accuracy;
        two_phases(g.ny, h, transposed ? r_last : h - 1, phase1, phase2);
    }
}

// target += (step_ratio * lambda_ey) * bf16(snapshot), one fused multiply-add
// per element, over the E region of every shot; for up to two streams.
// A stream with a null block or a cleared flag is skipped.
template <int Accuracy, typename T>
void accumulate_bf16_correlation(const T* lambda_ey, const std::uint16_t* snapshot_a,
                                 const std::uint16_t* snapshot_b, T* target_a, T* target_b, const Grid& g,
                                 bool accumulate_a, bool accumulate_b, i64 step_ratio) {
    const bool on_a = snapshot_a != nullptr && accumulate_a;
    const bool on_b = snapshot_b != nullptr && accumulate_b;
    if (g.n_shots < 1 || g.ny < Accuracy || g.nx < Accuracy || (!on_a && !on_b)) return;
    const T weight = static_cast<T>(step_ratio);
    for_each_e_row<Accuracy>(g, [&](i64 s, i64 row, i64 c0, i64 c1) {
        const i64 o = s * g.n_cells + row;
        const T* __restrict lam = lambda_ey + o;
        if (on_a) {
            const std::uint16_t* __restrict sa = snapshot_a + o;
            T* __restrict ta = target_a + o;
            for (i64 c = c0; c < c1; ++c) ta[c] = std::fma(lam[c] * weight, snapshot_value<T>(sa[c]), ta[c]);
        }
        if (on_b) {
            const std::uint16_t* __restrict sb = snapshot_b + o;
            T* __restrict tb = target_b + o;
            for (i64 c = c0; c < c1; ++c) tb[c] = std::fma(lam[c] * weight, snapshot_value<T>(sb[c]), tb[c]);
        }
    });
}

}  // namespace murv::tm2d
