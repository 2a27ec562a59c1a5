// The TM2D grid and its two field updates: the H update moves hx and hz by
// the differences of ey, the E update moves ey by the curl of H. Every TM2D
// propagator advances its fields with these.
//
// Staggering: ey at (r, c), hx at (r + 1/2, c), hz at (r, c + 1/2), each
// stored at index (r, c) of a [n_shots][ny][nx] array, x fastest. With
// h = accuracy / 2, the updates change exactly these cells of each shot:
//     E region  rows h ... ny-h,   columns h ... nx-h   (ey)
//     hx range  rows h ... ny-h-1, columns h ... nx-h
//     hz range  rows h ... ny-h,   columns h ... nx-h-1
// Each row is cut at the CPML strips so that the interior loop carries no
// per-cell strip test.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/coefficient.hpp"
#include "common/cpml.hpp"
#include "common/shot_blocks.hpp"
#include "common/static_flags.hpp"
#include "common/stencil.hpp"

namespace murv::tm2d {

using i64 = std::int64_t;

// Extents, shot stride and the interior [p0, p1) of each axis.
struct Grid {
    i64 n_shots, ny, nx, n_cells;
    i64 pml_y0, pml_y1, pml_x0, pml_x1;

    ShotBlocks blocks() const { return {n_shots, n_cells}; }
};

// The twelve CPML profiles, indexed by absolute row or column.
template <typename T>
struct Profiles {
    const T *ay, *by, *ky, *ax, *bx, *kx;          // integer grid
    const T *ay_h, *by_h, *ky_h, *ax_h, *bx_h, *kx_h;  // half grid
};

// One set of fields and CPML memories, [n_shots][ny][nx] each.
template <typename T>
struct Fields {
    T *ey, *hx, *hz;
    T *psi_hz_x, *psi_hx_y, *psi_ey_y, *psi_ey_x;
};

// Rows [r0, r1) and columns [c0, c1) of shot s: the part of a shot a
// blocked schedule hands to an update at once.
struct Tile {
    i64 s, r0, r1, c0, c1;

    static Tile whole(const Grid& g, i64 s) { return {s, 0, g.ny, 0, g.nx}; }
};

// Rows (or columns) of each update range.
template <int Accuracy>
struct Ranges {
    static constexpr int h = Accuracy / 2;
    static i64 e_last(i64 n) { return n - h; }      // E region: h ... n-h
    static i64 h_last(i64 n) { return n - h - 1; }  // H ranges on the differenced axis: h ... n-h-1
};

// ---------------------------------------------------------------------------
// H update of all shots:
//   hx -= cq * D+_y ey   (rows h ... ny-h-1)
//   hz += cq * D+_x ey   (columns h ... nx-h-1)
// with the half-grid CPML correction inside the strips.
// ---------------------------------------------------------------------------

template <int Accuracy, typename T, bool StripY>
inline void update_hx_run(T* __restrict hx, const T* __restrict ey, const T* __restrict cq,
                          T* __restrict psi, i64 c0, i64 c1, i64 nx, T rdy, T a, T b, T inv_k) {
    const ScaledStencil<Accuracy, T> sy(rdy);
    for (i64 c = c0; c < c1; ++c) {
        T d = sy.forward(ey + c, nx);
        if constexpr (StripY) d = cpml_correct_by_reciprocal(d, a, b, inv_k, psi[c]);
        hx[c] = hx[c] - cq[c] * d;
    }
}

template <int Accuracy, typename T, bool StripX>
inline void update_hz_run(T* __restrict hz, const T* __restrict ey, const T* __restrict cq,
                          T* __restrict psi, i64 c0, i64 c1, T rdx, const T* __restrict ax,
                          const T* __restrict bx, const T* __restrict kx) {
    const ScaledStencil<Accuracy, T> sx(rdx);
    for (i64 c = c0; c < c1; ++c) {
        T d = sx.forward(ey + c, 1);
        if constexpr (StripX) d = cpml_correct(d, ax[c], bx[c], kx[c], psi[c]);
        hz[c] = hz[c] + cq[c] * d;
    }
}

// Row ranges and strip splits of one grid, computed once per sweep.
template <int Accuracy>
struct RowPlan {
    static constexpr int h = Accuracy / 2;
    i64 r_last;     // last row of the E region and of the hz range
    i64 hx_r_last;  // last row of the hx range
    i64 hx_c_end;   // end of the hx range's columns (the E region's)
    StripSplit h_ys, h_xs;  // half grid: hx rows, hz columns
    StripSplit e_ys, e_xs;  // integer grid: E rows and columns

    explicit RowPlan(const Grid& g)
        : r_last(Ranges<Accuracy>::e_last(g.ny)), hx_r_last(Ranges<Accuracy>::h_last(g.ny)),
          hx_c_end(Ranges<Accuracy>::e_last(g.nx) + 1),
          h_ys(split_half_grid(h, hx_r_last + 1, g.pml_y0, g.pml_y1)),
          h_xs(split_half_grid(h, Ranges<Accuracy>::h_last(g.nx) + 1, g.pml_x0, g.pml_x1)),
          e_ys(split_integer_grid(h, r_last + 1, g.pml_y0, g.pml_y1)),
          e_xs(split_integer_grid(h, hx_c_end, g.pml_x0, g.pml_x1)) {}
};

// H update of the columns [c0, c1) of row r of shot s (a row of the E
// region).
template <int Accuracy, typename T>
inline void update_h_row(Coefficient<T> cq, const Fields<T>& f, const Profiles<T>& p, const Grid& g,
                         const RowPlan<Accuracy>& plan, i64 s, i64 r, i64 c0, i64 c1, T rdy, T rdx) {
    constexpr int h = Accuracy / 2;
    const i64 row = s * g.n_cells + r * g.nx;
    const i64 hx_c0 = std::max<i64>(c0, h);
    const i64 hx_c1 = std::min(c1, plan.hx_c_end);
    const T* ey = f.ey + row;
    const T* q = cq.shot(s, g.n_cells) + r * g.nx;
    if (r <= plan.hx_r_last) {
        T* hx = f.hx + row;
        T* psi = f.psi_hx_y + row;
        with_flags([&]<bool StripY>() __attribute__((always_inline)) {
            update_hx_run<Accuracy, T, StripY>(hx, ey, q, psi, hx_c0, hx_c1, g.nx, rdy, StripY ? p.ay_h[r] : T{},
                                               StripY ? p.by_h[r] : T{}, StripY ? T(1) / p.ky_h[r] : T{});
        }, plan.h_ys.in_strip(r));
    }
    T* hz = f.hz + row;
    T* psi = f.psi_hz_x + row;
    for_each_strip_run(clip(plan.h_xs, c0, c1), [&]<bool StripX>(i64 x0, i64 x1) {
        update_hz_run<Accuracy, T, StripX>(hz, ey, q, psi, x0, x1, rdx, p.ax_h, p.bx_h, p.kx_h);
    });
}

// H update of a tile (cells outside the H ranges are left alone).
template <int Accuracy, typename T>
void update_h_rows(Coefficient<T> cq, const Fields<T>& f, const Profiles<T>& p, const Grid& g,
                   const RowPlan<Accuracy>& plan, const Tile& tile, T rdy, T rdx) {
    constexpr int h = Accuracy / 2;
    const i64 end = std::min(tile.r1, plan.r_last + 1);
    for (i64 r = std::max<i64>(tile.r0, h); r < end; ++r) {
        update_h_row<Accuracy>(cq, f, p, g, plan, tile.s, r, tile.c0, tile.c1, rdy, rdx);
    }
}

template <int Accuracy, typename T>
void tm_update_h(Coefficient<T> cq, const Fields<T>& f, const Profiles<T>& p, const Grid& g, T rdy, T rdx) {
    const RowPlan<Accuracy> plan(g);
    for (i64 s = 0; s < g.n_shots; ++s) update_h_rows<Accuracy>(cq, f, p, g, plan, Tile::whole(g, s), rdy, rdx);
}

// ---------------------------------------------------------------------------
// E update of all shots over the E region:
//   curl = D-_x hz - D-_y hx   (integer-grid CPML correction inside strips)
//   ey   = ca E + cb curl
// ---------------------------------------------------------------------------

// One row of the E region, as the sweep hands it over.
struct ERowIndex {
    i64 shot;    // s
    i64 row;     // r
    i64 offset;  // s * n_cells + r * nx: the row in a field array
    i64 cells;   // r * nx: the row in an unbatched coefficient array
};

// Cuts the columns [c0, c1) of E-region row r of shot s at the integer-grid
// strips:
// fn.template operator()<StripX, StripY>(row, c0, c1) handles columns
// [c0, c1), all inside (StripX) or outside an x strip, of a row inside
// (StripY) or outside a y strip.
template <int Accuracy, typename Fn>
inline void e_row_runs(const Grid& g, const RowPlan<Accuracy>& plan, i64 s, i64 r, i64 c0, i64 c1, Fn&& fn) {
    const StripSplit xs = clip(plan.e_xs, c0, c1);
    if (xs.end <= xs.begin) return;
    const ERowIndex row{s, r, s * g.n_cells + r * g.nx, r * g.nx};
    with_flags([&]<bool StripY>() __attribute__((always_inline)) {
        for_each_strip_run(xs, [&]<bool StripX>(i64 c0, i64 c1) { fn.template operator()<StripX, StripY>(row, c0, c1); });
    }, plan.e_ys.in_strip(r));
}

// Sweeps the E region of a tile row by row (see e_row_runs).
template <int Accuracy, typename Fn>
void sweep_e_rows(const Grid& g, const RowPlan<Accuracy>& plan, const Tile& tile, Fn&& fn) {
    constexpr int h = Accuracy / 2;
    const i64 end = std::min(tile.r1, plan.r_last + 1);
    for (i64 r = std::max<i64>(tile.r0, h); r < end; ++r) e_row_runs<Accuracy>(g, plan, tile.s, r, tile.c0, tile.c1, fn);
}

// Sweeps the E region of every shot row by row (see e_row_runs).
template <int Accuracy, typename Fn>
void sweep_e_region(const Grid& g, Fn&& fn) {
    if (g.n_shots < 1) return;
    const RowPlan<Accuracy> plan(g);
    for (i64 s = 0; s < g.n_shots; ++s) sweep_e_rows<Accuracy>(g, plan, Tile::whole(g, s), fn);
}

// Integer-grid CPML profiles at one E row: the x profiles, and the y
// profile values of the row (used only inside a y strip), ky as its
// reciprocal.
template <typename T>
struct ERowProfiles {
    const T* ax;
    const T* bx;
    const T* kx;
    T ay, by, inv_ky;

    template <bool StripY>
    static ERowProfiles at(const Profiles<T>& p, i64 r) {
        if constexpr (StripY) return {p.ax, p.bx, p.kx, p.ay[r], p.by[r], T(1) / p.ky[r]};
        else return {p.ax, p.bx, p.kx, T{}, T{}, T{}};
    }
};

// The two differences of the curl at column c of one field set's E row,
// D-_x hz and D-_y hx, each corrected inside its strip with the integer-grid
// profiles and the set's memories psi_ey_x, psi_ey_y. Inlined into loops
// whose pointers are restrict-qualified.
template <int Accuracy, typename T, bool StripX>
[[gnu::always_inline]] inline T e_curl_x(const T* hz, T* psi_x, i64 c, T rdx, const T* ax, const T* bx, const T* kx) {
    T dx = ScaledStencil<Accuracy, T>(rdx).backward(hz + c, 1);
    if constexpr (StripX) dx = cpml_correct(dx, ax[c], bx[c], kx[c], psi_x[c]);
    return dx;
}

template <int Accuracy, typename T, bool StripY>
[[gnu::always_inline]] inline T e_curl_y(const T* hx, T* psi_y, i64 c, i64 nx, T rdy, T ay, T by, T inv_ky) {
    T dy = ScaledStencil<Accuracy, T>(rdy).backward(hx + c, nx);
    if constexpr (StripY) dy = cpml_correct_by_reciprocal(dy, ay, by, inv_ky, psi_y[c]);
    return dy;
}

// The curl D-_x hz - D-_y hx at column c.
template <int Accuracy, typename T, bool StripX, bool StripY>
[[gnu::always_inline]] inline T e_curl(const T* hx, const T* hz, T* psi_x, T* psi_y, i64 c, i64 nx, T rdy, T rdx,
                                       const T* ax, const T* bx, const T* kx, T ay, T by, T inv_ky) {
    const T dx = e_curl_x<Accuracy, T, StripX>(hz, psi_x, c, rdx, ax, bx, kx);
    return dx - e_curl_y<Accuracy, T, StripY>(hx, psi_y, c, nx, rdy, ay, by, inv_ky);
}

// From accuracy kEBlockFrom on, an E row is handled kEBlock columns at a
// time: the y differences of a block go to a small buffer first, so that the
// loop over the 2h rows of hx and the loop over the rest of the update each
// keep their pointers in registers.
inline constexpr int kEBlockFrom = 6;
inline constexpr i64 kEBlock = 256;

// No by-products.
template <typename T>
struct NoByproducts {
    static constexpr bool delta = false;
    static constexpr bool mean = false;
    using Element = T;
    [[gnu::always_inline]] static T store(T v) { return v; }
};

// E update of columns [c0, c1) of one row, with up to two by-products formed
// from the update's own terms:
//   delta = cb ((ca E - E) + cb curl)          = cb (E^{n+1} - E^n)
//   mean  = (cb / 2) ((ca E + E) + cb curl)    = cb (E^n + E^{n+1}) / 2
// stored through Sink::store into the row's destinations.
template <int Accuracy, typename T, bool StripX, bool StripY, typename Sink>
inline void update_e_run(T* __restrict ey, const T* __restrict hx, const T* __restrict hz, const T* __restrict ca,
                         const T* __restrict cb, T* __restrict psi_x, T* __restrict psi_y,
                         typename Sink::Element* __restrict delta_out, typename Sink::Element* __restrict mean_out,
                         i64 c0, i64 c1, i64 nx, T rdy, T rdx, const T* __restrict ax, const T* __restrict bx,
                         const T* __restrict kx, T ay, T by, T inv_ky) {
    // The cell update is written out in both loops: passed through a helper
    // function or a lambda, the pointers lose their restrict qualification
    // and the loops stay scalar.
    if constexpr (Accuracy < kEBlockFrom) {
        for (i64 c = c0; c < c1; ++c) {
            const T curl =
                e_curl<Accuracy, T, StripX, StripY>(hx, hz, psi_x, psi_y, c, nx, rdy, rdx, ax, bx, kx, ay, by, inv_ky);
            const T e = ey[c];
            const T a = ca[c];
            const T b = cb[c];
            if constexpr (Sink::delta) delta_out[c] = Sink::store(b * ((a * e - e) + b * curl));
            if constexpr (Sink::mean) mean_out[c] = Sink::store((T(0.5) * b) * ((a * e + e) + b * curl));
            ey[c] = a * e + b * curl;
        }
    } else {
        for (i64 b0 = c0; b0 < c1; b0 += kEBlock) {
            const i64 b1 = std::min(c1, b0 + kEBlock);
            alignas(64) T dy[kEBlock];
            for (i64 c = b0; c < b1; ++c) dy[c - b0] = e_curl_y<Accuracy, T, StripY>(hx, psi_y, c, nx, rdy, ay, by, inv_ky);
            for (i64 c = b0; c < b1; ++c) {
                const T curl = e_curl_x<Accuracy, T, StripX>(hz, psi_x, c, rdx, ax, bx, kx) - dy[c - b0];
                const T e = ey[c];
                const T a = ca[c];
                const T b = cb[c];
                if constexpr (Sink::delta) delta_out[c] = Sink::store(b * ((a * e - e) + b * curl));
                if constexpr (Sink::mean) mean_out[c] = Sink::store((T(0.5) * b) * ((a * e + e) + b * curl));
                ey[c] = a * e + b * curl;
            }
        }
    }
}

// The E update of the columns [c0, c1) of one row, as a sweep hands it over.
template <int Accuracy, typename T, typename Sink>
struct EUpdate {
    Coefficient<T> ca, cb;
    const Fields<T>& f;
    const Profiles<T>& p;
    const Grid& g;
    T rdy, rdx;
    typename Sink::Element* delta;
    typename Sink::Element* mean;

    template <bool StripX, bool StripY>
    void operator()(const ERowIndex& row, i64 c0, i64 c1) const {
        const auto pr = ERowProfiles<T>::template at<StripY>(p, row.row);
        update_e_run<Accuracy, T, StripX, StripY, Sink>(
            f.ey + row.offset, f.hx + row.offset, f.hz + row.offset, ca.shot(row.shot, g.n_cells) + row.cells,
            cb.shot(row.shot, g.n_cells) + row.cells, f.psi_ey_x + row.offset, f.psi_ey_y + row.offset,
            Sink::delta ? delta + row.offset : nullptr, Sink::mean ? mean + row.offset : nullptr, c0, c1, g.nx, rdy,
            rdx, pr.ax, pr.bx, pr.kx, pr.ay, pr.by, pr.inv_ky);
    }
};

// E update of all shots. `delta` and `mean` point at shot 0 of this step's
// snapshots (indexed like the fields) when the sink writes them.
template <int Accuracy, typename T, typename Sink = NoByproducts<T>>
void tm_update_e(Coefficient<T> ca, Coefficient<T> cb, const Fields<T>& f, const Profiles<T>& p, const Grid& g,
                 T rdy, T rdx, typename Sink::Element* delta = nullptr, typename Sink::Element* mean = nullptr) {
    sweep_e_region<Accuracy>(g, EUpdate<Accuracy, T, Sink>{ca, cb, f, p, g, rdy, rdx, delta, mean});
}

// Visits the E region of a tile row by row: fn(s, row, c0, c1) covers the
// columns [c0, c1) of the row whose offset within shot s is row = r * nx.
template <int Accuracy, typename Fn>
void for_each_e_row_in(const Grid& g, const Tile& tile, Fn&& fn) {
    constexpr int h = Accuracy / 2;
    const i64 end = std::min(tile.r1, Ranges<Accuracy>::e_last(g.ny) + 1);
    const i64 c0 = std::max<i64>(tile.c0, h);
    const i64 c1 = std::min(tile.c1, Ranges<Accuracy>::e_last(g.nx) + 1);
    if (c1 <= c0) return;
    for (i64 r = std::max<i64>(tile.r0, h); r < end; ++r) fn(tile.s, r * g.nx, c0, c1);
}

// The same over the E region of every shot.
template <int Accuracy, typename Fn>
void for_each_e_row(const Grid& g, Fn&& fn) {
    for (i64 s = 0; s < g.n_shots; ++s) for_each_e_row_in<Accuracy>(g, Tile::whole(g, s), fn);
}

}  // namespace murv::tm2d
