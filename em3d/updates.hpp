// The two EM3D field updates of one field set, over the update box of every
// shot (see grid.hpp):
//   H:  hx += cq (Dy ez - Dz ey),  hy += cq (Dz ex - Dx ez),  hz += cq (Dx ey - Dy ex)
//       with forward differences on the half grid;
//   E:  curl_x = Dz hy - Dy hz,  curl_y = Dx hz - Dz hx,  curl_z = Dy hx - Dx hy
//       with backward differences on the integer grid, then e = e ca + (curl cb)
//       with the sum fused.
// Every difference is scaled by its axis's inverse spacing and, inside that
// axis's strips, corrected by the CPML rule with its own memory. Rows are
// cut at the x strips; the y and z strip tests, and on the H side the left
// out differences at the last box index, are settled once per row. Each
// update runs over a tile (some planes and rows of one shot) or over every
// shot; a cell receives the same operations either way.
//
// The time loops of the forward and the Born forward, step by step and
// blocked, close the file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/checked.hpp"
#include "common/coefficient.hpp"
#include "common/constants.hpp"
#include "common/cpml.hpp"
#include "common/shot_blocks.hpp"
#include "common/static_flags.hpp"
#include "common/stencil.hpp"
#include "common/wavefront.hpp"
#include "em3d/dispersion.hpp"
#include "em3d/grid.hpp"
#include "em3d/snapshot_groups.hpp"

namespace murv::em3d {

// What one difference of an update is at a cell: left out (the H side's
// last box index along its axis), plain, or corrected inside a strip.
enum class Term { absent, plain, strip };

// The profile values of one difference along an axis at one index.
template <typename T>
struct TermProfile {
    T a, b, k;
};

// A difference d that is always formed, corrected with `psi` inside a strip.
template <Term K, typename T>
[[gnu::always_inline]] inline T corrected(T d, TermProfile<T> p, T* psi) {
    static_assert(K != Term::absent);
    if constexpr (K == Term::plain) {
        return d;
    } else {
        return cpml_correct(d, p.a, p.b, p.k, *psi);
    }
}

// A difference d() of kind K at one cell, corrected with `psi` inside a
// strip; an absent one is 0, and neither d nor psi is touched.
template <Term K, typename T, typename D>
[[gnu::always_inline]] inline T term(D d, TermProfile<T> p, T* psi) {
    if constexpr (K == Term::absent) {
        return T{};
    } else {
        return corrected<K>(static_cast<T>(d()), p, psi);
    }
}

template <typename T>
TermProfile<T> profile_at(const AxisProfiles<T>& p, i64 i) {
    return {p.a[i], p.b[i], p.k[i]};
}

// The three scaled stencils of a grid.
template <int Accuracy, typename T>
struct Stencils {
    ScaledStencil<Accuracy, T> z, y, x;
    Stencils(T rdz, T rdy, T rdx) : z(rdz), y(rdy), x(rdx) {}
};

// ---------------------------------------------------------------------------
// H update
// ---------------------------------------------------------------------------

// Cells [x0, x1) of one box row; KX, KY, KZ: the kind of the x, y and z
// differences there. Pointers point at the row's first cell (x = 0).
template <int Accuracy, typename T, Term KX, Term KY, Term KZ>
inline void update_h_run(T* __restrict hx, T* __restrict hy, T* __restrict hz, const T* __restrict ex,
                         const T* __restrict ey, const T* __restrict ez, const T* __restrict q,
                         T* __restrict psi_hx_z, T* __restrict psi_hx_y, T* __restrict psi_hy_x,
                         T* __restrict psi_hy_z, T* __restrict psi_hz_y, T* __restrict psi_hz_x, i64 x0, i64 x1,
                         i64 nx, i64 plane, const Stencils<Accuracy, T>& st, TermProfile<T> pz, TermProfile<T> py,
                         const AxisProfiles<T>& px) {
    const ScaledStencil<Accuracy, T> dz = st.z, dy = st.y, dx = st.x;
    // Inlined into the row sweep the pointers lose their restrict
    // qualification; each cell writes only its own elements.
#pragma GCC ivdep
    for (i64 c = x0; c < x1; ++c) {
        const TermProfile<T> pxc = KX == Term::strip ? profile_at(px, c) : TermProfile<T>{};
        const T q_c = q[c];
        const T dy_ez = term<KY>([&] { return dy.forward(ez + c, nx); }, py, psi_hx_y + c);
        const T dz_ey = term<KZ>([&] { return dz.forward(ey + c, plane); }, pz, psi_hx_z + c);
        hx[c] = hx[c] + q_c * (dy_ez - dz_ey);
        const T dz_ex = term<KZ>([&] { return dz.forward(ex + c, plane); }, pz, psi_hy_z + c);
        const T dx_ez = term<KX>([&] { return dx.forward(ez + c, 1); }, pxc, psi_hy_x + c);
        hy[c] = hy[c] + q_c * (dz_ex - dx_ez);
        const T dx_ey = term<KX>([&] { return dx.forward(ey + c, 1); }, pxc, psi_hz_x + c);
        const T dy_ex = term<KY>([&] { return dy.forward(ex + c, nx); }, py, psi_hz_y + c);
        hz[c] = hz[c] + q_c * (dx_ey - dy_ex);
    }
}

// The kind of the H side's difference along an axis at index i of the box.
inline Term h_term(const StripSplit& split, i64 i, i64 last) {
    if (i == last) return Term::absent;
    return split.in_strip(i) ? Term::strip : Term::plain;
}

template <typename Fn>
[[gnu::always_inline]] inline void with_term(Term k, Fn&& fn) {
    switch (k) {
    case Term::absent: fn.template operator()<Term::absent>(); break;
    case Term::plain: fn.template operator()<Term::plain>(); break;
    case Term::strip: fn.template operator()<Term::strip>(); break;
    }
}

// H update of one field set over the box rows of a tile.
template <int Accuracy, typename T>
void update_h(const Grid& g, const Box<Accuracy>& box, const Fields<T>& f, const Profiles<T>& p,
              Coefficient<T> cq, const Stencils<Accuracy, T>& st, const Tile& tile) {
    const i64 plane = g.ny * g.nx;
    box.for_each_row_in(g, tile, [&](i64 s, i64 z, i64 y, i64 o) {
        const T* q = cq.shot(s, g.n_cells) + (o - s * g.n_cells);
        const TermProfile<T> pz = box.h_z.in_strip(z) ? profile_at(p.z_h, z) : TermProfile<T>{};
        const TermProfile<T> py = box.h_y.in_strip(y) ? profile_at(p.y_h, y) : TermProfile<T>{};
        auto row = [&]<Term KX, Term KY, Term KZ>(i64 x0, i64 x1) {
            update_h_run<Accuracy, T, KX, KY, KZ>(f.hx + o, f.hy + o, f.hz + o, f.ex + o, f.ey + o, f.ez + o, q,
                                                  f.psi_hx_z + o, f.psi_hx_y + o, f.psi_hy_x + o, f.psi_hy_z + o,
                                                  f.psi_hz_y + o, f.psi_hz_x + o, x0, x1, g.nx, plane, st, pz, py,
                                                  p.x_h);
        };
        with_term(h_term(box.h_y, y, box.y_last), [&]<Term KY>() {
            with_term(h_term(box.h_z, z, box.z_last), [&]<Term KZ>() {
                for_each_strip_run(box.h_x, [&]<bool StripX>(i64 x0, i64 x1) {
                    row.template operator()<StripX ? Term::strip : Term::plain, KY, KZ>(x0, x1);
                });
                // The last box index along x: its x differences are left out.
                row.template operator()<Term::absent, KY, KZ>(box.x_last, box.x_last + 1);
            });
        });
    });
}

// H update of every shot of one field set.
template <int Accuracy, typename T>
void update_h(const Grid& g, const Box<Accuracy>& box, const Fields<T>& f, const Profiles<T>& p,
              Coefficient<T> cq, const Stencils<Accuracy, T>& st) {
    for (i64 s = 0; s < g.n_shots; ++s) update_h<Accuracy>(g, box, f, p, cq, st, Tile::whole(g, s));
}

// ---------------------------------------------------------------------------
// E update
// ---------------------------------------------------------------------------

// One field set's E side at one box row (pointers at the row's first cell):
// the E values, the H values the curl terms read and the memories they
// advance.
template <typename T>
struct ERow {
    T *ex, *ey, *ez;
    const T *hx, *hy, *hz;
    T *psi_ex_y, *psi_ex_z, *psi_ey_z, *psi_ey_x, *psi_ez_x, *psi_ez_y;
};

template <typename T>
ERow<T> e_row(const Fields<T>& f, i64 o) {
    return {f.ex + o,       f.ey + o,       f.ez + o,       f.hx + o,       f.hy + o,       f.hz + o,
            f.psi_ex_y + o, f.psi_ex_z + o, f.psi_ey_z + o, f.psi_ey_x + o, f.psi_ez_x + o, f.psi_ez_y + o};
}

template <typename T>
struct Curl {
    T x, y, z;
};

// The curl terms of cell c of a row, advancing its E-side memories where
// SX, SY, SZ say the x, y and z differences are corrected.
template <int Accuracy, typename T, bool SX, bool SY, bool SZ>
[[gnu::always_inline]] inline Curl<T> curl_at(const ERow<T>& r, i64 c, i64 nx, i64 plane,
                                              const Stencils<Accuracy, T>& st, TermProfile<T> pz,
                                              TermProfile<T> py, TermProfile<T> pxc) {
    constexpr Term KX = SX ? Term::strip : Term::plain;
    constexpr Term KY = SY ? Term::strip : Term::plain;
    constexpr Term KZ = SZ ? Term::strip : Term::plain;
    return {corrected<KZ>(st.z.backward(r.hy + c, plane), pz, r.psi_ex_z + c) -
                corrected<KY>(st.y.backward(r.hz + c, nx), py, r.psi_ex_y + c),
            corrected<KX>(st.x.backward(r.hz + c, 1), pxc, r.psi_ey_x + c) -
                corrected<KZ>(st.z.backward(r.hx + c, plane), pz, r.psi_ey_z + c),
            corrected<KY>(st.y.backward(r.hx + c, nx), py, r.psi_ez_y + c) -
                corrected<KX>(st.x.backward(r.hy + c, 1), pxc, r.psi_ez_x + c)};
}

// The new E value: e ca + (curl cb), the product rounded, the sum fused.
template <typename T>
[[gnu::always_inline]] inline T e_update(T e, T curl, T ca, T cb) {
    return std::fma(e, ca, curl * cb);
}

// Calls run.template operator()<SX, SY, SZ>(s, o, x0, x1, pz, py) for the
// cells [x0, x1) of every box row of a tile, cut at the x strips; SX, SY, SZ
// say whether the x, y and z differences are corrected there, pz and py are
// the row's z and y profile values (zero outside the strips) and o is the
// row's first cell in a field array.
template <int Accuracy, typename T, typename Run>
void for_each_e_run(const Grid& g, const Box<Accuracy>& box, const Profiles<T>& p, const Tile& tile, Run&& run) {
    box.for_each_row_in(g, tile, [&](i64 s, i64 z, i64 y, i64 o) {
        const bool sz = box.e_z.in_strip(z), sy = box.e_y.in_strip(y);
        const TermProfile<T> pz = sz ? profile_at(p.z, z) : TermProfile<T>{};
        const TermProfile<T> py = sy ? profile_at(p.y, y) : TermProfile<T>{};
        with_flags([&]<bool SY, bool SZ>() {
            for_each_strip_run(box.e_x, [&]<bool SX>(i64 x0, i64 x1) {
                run.template operator()<SX, SY, SZ>(s, o, x0, x1, pz, py);
            });
        }, sy, sz);
    });
}

// The same over every box row of every shot.
template <int Accuracy, typename T, typename Run>
void for_each_e_run(const Grid& g, const Box<Accuracy>& box, const Profiles<T>& p, Run&& run) {
    for (i64 s = 0; s < g.n_shots; ++s) for_each_e_run(g, box, p, Tile::whole(g, s), run);
}

// No by-products of the E update.
template <typename T>
struct NoSink {
    [[gnu::always_inline]] void store(int, i64, T, T, T, T) const {}
};

// Cells [x0, x1) of one box row. sink.store(component, cell, ca, cb, e,
// curl) sees each component's update terms before its new value is stored.
template <int Accuracy, typename T, bool SX, bool SY, bool SZ, typename Sink>
inline void update_e_run(const ERow<T> r, const T* __restrict ca, const T* __restrict cb, const Sink& sink, i64 x0,
                         i64 x1, i64 nx, i64 plane, const Stencils<Accuracy, T>& st, TermProfile<T> pz,
                         TermProfile<T> py, const AxisProfiles<T>& px) {
    const Stencils<Accuracy, T> sc = st;
    // Each cell writes only its own elements, which the compiler cannot
    // see through the row's pointers.
#pragma GCC ivdep
    for (i64 c = x0; c < x1; ++c) {
        const TermProfile<T> pxc = SX ? profile_at(px, c) : TermProfile<T>{};
        const Curl<T> curl = curl_at<Accuracy, T, SX, SY, SZ>(r, c, nx, plane, sc, pz, py, pxc);
        const T a = ca[c];
        const T b = cb[c];
        const T e_x = r.ex[c], e_y = r.ey[c], e_z = r.ez[c];
        sink.store(0, c, a, b, e_x, curl.x);
        sink.store(1, c, a, b, e_y, curl.y);
        sink.store(2, c, a, b, e_z, curl.z);
        r.ex[c] = e_update(e_x, curl.x, a, b);
        r.ey[c] = e_update(e_y, curl.y, a, b);
        r.ez[c] = e_update(e_z, curl.z, a, b);
    }
}

// E update of one field set over the box rows of a tile. sink_at(o) gives
// the sink of the box row whose first cell is o.
template <int Accuracy, typename T, typename SinkAt>
void update_e(const Grid& g, const Box<Accuracy>& box, const Fields<T>& f, const Profiles<T>& p,
              Coefficient<T> ca, Coefficient<T> cb, const Stencils<Accuracy, T>& st, const Tile& tile,
              SinkAt&& sink_at) {
    const i64 plane = g.ny * g.nx;
    for_each_e_run(g, box, p, tile, [&]<bool SX, bool SY, bool SZ>(i64 s, i64 o, i64 x0, i64 x1, TermProfile<T> pz,
                                                                    TermProfile<T> py) {
        const i64 cells = o - s * g.n_cells;
        update_e_run<Accuracy, T, SX, SY, SZ>(e_row(f, o), ca.shot(s, g.n_cells) + cells,
                                              cb.shot(s, g.n_cells) + cells, sink_at(o), x0, x1, g.nx, plane, st,
                                              pz, py, p.x);
    });
}

// E update of every shot of one field set.
template <int Accuracy, typename T, typename SinkAt>
void update_e(const Grid& g, const Box<Accuracy>& box, const Fields<T>& f, const Profiles<T>& p,
              Coefficient<T> ca, Coefficient<T> cb, const Stencils<Accuracy, T>& st, SinkAt&& sink_at) {
    for (i64 s = 0; s < g.n_shots; ++s) update_e<Accuracy>(g, box, f, p, ca, cb, st, Tile::whole(g, s), sink_at);
}

// ---------------------------------------------------------------------------
// Born E update: a background and a scattered field set in one sweep
// ---------------------------------------------------------------------------

// The scattered value, the first-order change of e ca + curl cb:
//   e_sc ca + (e delta_ca + (curl_sc cb + curl delta_cb)),
// built from the inside out, the innermost product rounded and each of the
// three sums fused with its product.
template <typename T>
[[gnu::always_inline]] inline T born_update(T e_sc, T e, T curl_sc, T curl, T ca, T cb, T delta_ca, T delta_cb) {
    const T p = curl * delta_cb;
    const T q = std::fma(curl_sc, cb, p);
    const T r = std::fma(e, delta_ca, q);
    return std::fma(e_sc, ca, r);
}

// The coefficients of the Born E update at one box row.
template <typename T>
struct BornCoefficients {
    const T *ca, *cb, *delta_ca, *delta_cb;
};

// No capture.
template <typename T>
struct NoCapture {
    [[gnu::always_inline]] void background(i64, T, T, T, const Curl<T>&) const {}
    [[gnu::always_inline]] void scattered(i64, T, T, T, const Curl<T>&) const {}
};

// Cells [x0, x1) of one box row of both sets. Per cell: the background
// curl terms, capture.background(cell, e_x, e_y, e_z, curl) with E still at
// step n, the scattered curl terms, capture.scattered likewise, then the
// scattered and then the background E update.
template <int Accuracy, typename T, bool SX, bool SY, bool SZ, typename Capture>
inline void born_update_e_run(const ERow<T> bg, const ERow<T> sc, const BornCoefficients<T> k, const Capture& capture,
                              i64 x0, i64 x1, i64 nx, i64 plane, const Stencils<Accuracy, T>& st, TermProfile<T> pz,
                              TermProfile<T> py, const AxisProfiles<T>& px) {
    const Stencils<Accuracy, T> s = st;
    // As in update_e_run.
#pragma GCC ivdep
    for (i64 c = x0; c < x1; ++c) {
        const TermProfile<T> pxc = SX ? profile_at(px, c) : TermProfile<T>{};
        const Curl<T> curl = curl_at<Accuracy, T, SX, SY, SZ>(bg, c, nx, plane, s, pz, py, pxc);
        const T e_x = bg.ex[c], e_y = bg.ey[c], e_z = bg.ez[c];
        capture.background(c, e_x, e_y, e_z, curl);
        const Curl<T> curl_sc = curl_at<Accuracy, T, SX, SY, SZ>(sc, c, nx, plane, s, pz, py, pxc);
        const T s_x = sc.ex[c], s_y = sc.ey[c], s_z = sc.ez[c];
        capture.scattered(c, s_x, s_y, s_z, curl_sc);
        const T a = k.ca[c], b = k.cb[c], da = k.delta_ca[c], db = k.delta_cb[c];
        sc.ex[c] = born_update(s_x, e_x, curl_sc.x, curl.x, a, b, da, db);
        sc.ey[c] = born_update(s_y, e_y, curl_sc.y, curl.y, a, b, da, db);
        sc.ez[c] = born_update(s_z, e_z, curl_sc.z, curl.z, a, b, da, db);
        bg.ex[c] = e_update(e_x, curl.x, a, b);
        bg.ey[c] = e_update(e_y, curl.y, a, b);
        bg.ez[c] = e_update(e_z, curl.z, a, b);
    }
}

// The coefficient arrays of the Born E update; delta_ca is indexed like ca
// and delta_cb like cb.
template <typename T>
struct BornCoefficientArrays {
    Coefficient<T> ca, cb, delta_ca, delta_cb;
};

// Born E update of both sets over the box rows of a tile. capture_at(o)
// gives the capture of the box row whose first cell is o.
template <int Accuracy, typename T, typename CaptureAt>
void born_update_e(const Grid& g, const Box<Accuracy>& box, const Fields<T>& bg, const Fields<T>& sc,
                   const Profiles<T>& p, const BornCoefficientArrays<T>& k, const Stencils<Accuracy, T>& st,
                   const Tile& tile, CaptureAt&& capture_at) {
    const i64 plane = g.ny * g.nx;
    for_each_e_run(g, box, p, tile, [&]<bool SX, bool SY, bool SZ>(i64 s, i64 o, i64 x0, i64 x1, TermProfile<T> pz,
                                                                    TermProfile<T> py) {
        const i64 cells = o - s * g.n_cells;
        const BornCoefficients<T> row{k.ca.shot(s, g.n_cells) + cells, k.cb.shot(s, g.n_cells) + cells,
                                      k.delta_ca.shot(s, g.n_cells) + cells, k.delta_cb.shot(s, g.n_cells) + cells};
        born_update_e_run<Accuracy, T, SX, SY, SZ>(e_row(bg, o), e_row(sc, o), row, capture_at(o), x0, x1, g.nx,
                                                   plane, st, pz, py, p.x);
    });
}

// Born E update of every shot of both sets.
template <int Accuracy, typename T, typename CaptureAt>
void born_update_e(const Grid& g, const Box<Accuracy>& box, const Fields<T>& bg, const Fields<T>& sc,
                   const Profiles<T>& p, const BornCoefficientArrays<T>& k, const Stencils<Accuracy, T>& st,
                   CaptureAt&& capture_at) {
    for (i64 s = 0; s < g.n_shots; ++s) {
        born_update_e<Accuracy>(g, box, bg, sc, p, k, st, Tile::whole(g, s), capture_at);
    }
}


// ---------------------------------------------------------------------------
// Time loops of the forward and the Born forward
// ---------------------------------------------------------------------------
//
// Each runs a call step by step, every phase over every shot before the
// next, or blocked (see common/wavefront.hpp): shot after shot, tiles of
// planes (z) and rows (y) advance several steps in one pass, and each cell
// receives the operations of the step-by-step order in that order. Both
// updates reach h = Accuracy / 2 along z and y exactly as the driver
// assumes: the H update at index i reads E at i - h + 1 ... i + h, the E
// update at i reads H at i - h ... i + h - 1 (at the box's last index the H
// side leaves its difference out and reads less). Everything an E unit does
// besides the E update stays inside its own cells.

// The sources of one shot inside a tile: field += series[t][s][j] at each,
// in ascending cell order and ascending j within a cell, as add_at adds them.
template <typename T>
void inject_in(const LocationIndex& index, T* field, const T* series, i64 count, i64 t, const Grid& g,
               const Tile& tile) {
    T* e = field + tile.s * g.n_cells;
    const T* row = series + (t * g.n_shots + tile.s) * count;
    for_each_location_in(index, g, tile, [&](i64 loc, i64 j) { e[loc] += row[j]; });
}

// The receivers of one shot inside a tile: series[t][s][j] = field there.
template <typename T>
void record_in(const LocationIndex& index, T* series, const T* field, i64 count, i64 t, const Grid& g,
               const Tile& tile) {
    const T* e = field + tile.s * g.n_cells;
    T* row = series + (t * g.n_shots + tile.s) * count;
    for_each_location_in(index, g, tile, [&](i64 loc, i64 j) { row[j] = e[loc]; });
}

// 0 at the inactive locations of shot s in rows t0 ... t0 + nt - 1 of a
// recording: with record_in at the active ones, each row ends as record_at
// leaves it.
template <typename T>
void zero_inactive(T* series, const i64* locations, i64 count, i64 s, i64 t0, i64 nt, const Grid& g) {
    if (count < 1) return;
    const i64* loc = locations + s * count;
    for (i64 t = t0; t < t0 + nt; ++t) {
        T* row = series + (t * g.n_shots + s) * count;
        for (i64 j = 0; j < count; ++j) {
            if (!location_active(loc[j], g.blocks())) row[j] = T{};
        }
    }
}

// One shot's locations of one kind, indexed by cell; nothing when the
// transducers are off.
inline void index_shot(LocationIndex& index, bool on, const i64* locations, i64 count, i64 s, const Grid& g) {
    index.build(on && count > 0 ? locations + s * count : nullptr, count, g.blocks());
}

// The shape a call runs with; elements: those a step streams per cell. Step
// by step when the transducers of a shot do not fit a LocationIndex, when
// the arrays come to at most twice the budget, or when choose_wavefront
// finds that blocking cannot pay (a single step). Arrays of up to twice the
// budget stream from the last level faster step by step than through the
// short runs of a blocked pass: on the 64³ cube, 22 MB of float arrays ran
// a tenth slower blocked, while its 44 MB of double arrays ran a third
// faster. Otherwise its band, with the depth and stripes
// chosen here: its fixed depth makes the window of planes a pass keeps,
// (depth - 1) (2h - 1) + band + 2h, so tall at the higher orders that
// stripes narrow enough for it to stay in cache would do little but reread
// their edges.
// Each depth k up to choose_wavefront's gets the widest stripe S (rows of y)
// whose window fits the budget, and the one that advances the most steps per
// crossing of the arrays wins:
//     k S / (S + (k - 1) (2h - 1) + 2h),
// as a stripe's pass also reads the rows it shares with its neighbours, and
// k when whole planes fit. Measured on the large grids of the bench, this
// picks depth 8 at accuracy 2 and 3 to 6 at the higher orders, where the
// gain is smaller (those orders are mostly bound by arithmetic). No stripe
// of one row fitting: step by step.
template <int Accuracy>
Wavefront em3d_wavefront(const Grid& g, i64 elements, i64 element_bytes, i64 n_sources, i64 n_receivers, i64 nt) {
    constexpr i64 h = Accuracy / 2, skew = 2 * h - 1;
    const Wavefront step_by_step{g.nz, int{h}, 1, 1, g.ny, 0};
    if (!LocationIndex::fits(n_sources) || !LocationIndex::fits(n_receivers)) return step_by_step;
    const std::optional<i64> row = checked_product({elements, element_bytes, g.nx});
    const std::optional<i64> plane = row ? checked_product({*row, g.ny}) : std::nullopt;
    if (!plane || *row < 1) return step_by_step;
    const std::optional<i64> total = checked_product({*plane, g.nz, g.n_shots});
    const i64 budget = wavefront_budget();
    if (total && *total <= 2 * budget) return step_by_step;
    const Wavefront w = choose_wavefront(g.nz, g.ny, int{h}, *plane, total ? *total : INT64_MAX, nt);
    if (!w.blocked()) return w;
    Wavefront best = step_by_step;
    double best_steps = 1;
    for (i64 k = 2; k <= w.depth; ++k) {
        const i64 window = (k - 1) * skew + w.band + 2 * h;
        const i64 fit = budget / window / *row;
        if (fit < 1) break;
        const i64 stripe = fit >= g.ny ? 0 : fit;
        const double steps = stripe == 0 ? static_cast<double>(k)
                                         : static_cast<double>(k * stripe) /
                                               static_cast<double>(stripe + (k - 1) * skew + 2 * h);
        if (steps > best_steps) {
            best_steps = steps;
            best = {g.nz, int{h}, k, w.band, g.ny, stripe};
        }
    }
    return best;
}

// The epsilon and sigma streams of the forward.
enum StreamGroup { kEpsilon, kSigma };

template <typename T>
struct ForwardStreams {
    SnapshotGroups<T, 2> groups;
    T inv_dt{};
};

// The streams of one stored step, at the box row whose first cell is o:
//   epsilon = (fma(cb, curl, fma(ca, e, -e))) ((cb (-EPS0)) (1/dt))
//   sigma   = (fma(ca, e, e) + cb curl) (cb (-1/2))
// each product and sum rounded as written.
template <typename T, bool Epsilon, bool Sigma>
struct StreamSink {
    T* epsilon[3];
    T* sigma[3];
    T inv_dt;

    [[gnu::always_inline]] void store(int component, i64 c, T ca, T cb, T e, T curl) const {
        if constexpr (Epsilon) {
            const T d = std::fma(curl, cb, std::fma(ca, e, -e));
            epsilon[component][c] = d * ((cb * -EPS0<T>) * inv_dt);
        }
        if constexpr (Sigma) {
            const T u = std::fma(ca, e, e) + cb * curl;
            sigma[component][c] = u * (cb * T(-0.5));
        }
    }

    StreamSink at(i64 o) const {
        StreamSink s = *this;
        for (int c = 0; c < 3; ++c) {
            if constexpr (Epsilon) s.epsilon[c] += o;
            if constexpr (Sigma) s.sigma[c] += o;
        }
        return s;
    }
};

// Calls fn(sink_at) with the sinks of a step: none when it is not stored.
template <typename T, typename Fn>
void with_stream_sink(const ForwardStreams<T>& streams, const GroupRows<T, 2>& rows, Fn&& fn) {
    if (!rows.due) {
        fn([](i64) { return NoSink<T>{}; });
        return;
    }
    with_flags([&]<bool Epsilon, bool Sigma>() {
        T* const* epsilon = rows.rows[kEpsilon];
        T* const* sigma = rows.rows[kSigma];
        const StreamSink<T, Epsilon, Sigma> sink{
            {epsilon[0], epsilon[1], epsilon[2]}, {sigma[0], sigma[1], sigma[2]}, streams.inv_dt};
        fn([&](i64 o) { return sink.at(o); });
    }, rows.rows[kEpsilon][0] != nullptr, rows.rows[kSigma][0] != nullptr);
}

// Everything a forward call works on.
template <int Accuracy, typename T>
struct ForwardRun {
    Grid g;
    Box<Accuracy> box;
    Profiles<T> p;
    Fields<T> f;
    Coefficient<T> ca, cb, cq;
    Stencils<Accuracy, T> st;
    const Dispersion<T>* dispersion;  // null: none
    ForwardStreams<T> streams;
    // source_field[s][loc_j] += source[t][s][j] when `inject`.
    bool inject;
    T* source_field;
    const T* source;
    const i64* source_locations;
    i64 n_sources;
    // record[t][s][j] = receiver_field[s][loc_j] when `record_on`.
    bool record_on;
    T* receiver_field;
    T* record;
    const i64* receiver_locations;
    i64 n_receivers;
};

// Per step, each phase for every shot before the next: the H update, with
// dispersion the copy of E^n, the E update (writing the streams of a stored
// step, and then with dispersion adding the pole sums), the source
// injection, with dispersion the pole-state update, and the recording.
template <int Accuracy, typename T>
void run_forward_steps(const ForwardRun<Accuracy, T>& r, i64 t0, i64 nt) {
    const Grid& g = r.g;
    for (i64 t = t0; t < t0 + nt; ++t) {
        const GroupRows<T, 2> rows = rows_at(r.streams.groups, t, g);
        update_h<Accuracy>(g, r.box, r.f, r.p, r.cq, r.st);
        if (r.dispersion != nullptr) r.dispersion->keep_previous(r.f, g);
        with_stream_sink(r.streams, rows, [&](const auto& sink_at) {
            update_e<Accuracy>(g, r.box, r.f, r.p, r.ca, r.cb, r.st, sink_at);
        });
        if (r.dispersion != nullptr) r.dispersion->add_poles(r.f, g, r.box);
        if (r.inject) add_at(r.source_field, r.source, r.source_locations, r.n_sources, t, g.blocks());
        if (r.dispersion != nullptr) r.dispersion->update_states(r.f, g);
        if (r.record_on) record_at(r.record, r.receiver_field, r.receiver_locations, r.n_receivers, t, g.blocks());
    }
}

// The blocked schedule of the same steps: each tile's E unit is everything
// after the H update, in the order above.
template <int Accuracy, typename T>
void run_forward_blocked(const ForwardRun<Accuracy, T>& r, i64 t0, i64 nt, const Wavefront& w) {
    const Grid& g = r.g;
    LocationIndex sources, receivers;
    for (i64 s = 0; s < g.n_shots; ++s) {
        index_shot(sources, r.inject, r.source_locations, r.n_sources, s, g);
        index_shot(receivers, r.record_on, r.receiver_locations, r.n_receivers, s, g);
        if (r.record_on) zero_inactive(r.record, r.receiver_locations, r.n_receivers, s, t0, nt, g);
        const auto h_rows = [&](i64, i64 z0, i64 z1, i64 y0, i64 y1) {
            update_h<Accuracy>(g, r.box, r.f, r.p, r.cq, r.st, Tile{s, z0, z1, y0, y1});
        };
        const auto e_rows = [&](i64 t, i64 z0, i64 z1, i64 y0, i64 y1) {
            const Tile tile{s, z0, z1, y0, y1};
            if (r.dispersion != nullptr) r.dispersion->keep_previous(r.f, g, tile);
            with_stream_sink(r.streams, rows_at(r.streams.groups, t, g), [&](const auto& sink_at) {
                update_e<Accuracy>(g, r.box, r.f, r.p, r.ca, r.cb, r.st, tile, sink_at);
            });
            if (r.dispersion != nullptr) r.dispersion->add_poles(r.f, g, r.box, tile);
            if (r.inject) inject_in(sources, r.source_field, r.source, r.n_sources, t, g, tile);
            if (r.dispersion != nullptr) r.dispersion->update_states(r.f, g, tile);
            if (r.record_on) record_in(receivers, r.record, r.receiver_field, r.n_receivers, t, g, tile);
        };
        run_wavefront(w, t0, nt, h_rows, e_rows);
    }
}

// The shape of a forward call: a step streams 21 elements per cell (the
// H sweep reads E, cq and reads and writes H; the E sweep reads H, ca, cb
// and reads and writes E), three per stored group and the dispersion arrays.
template <int Accuracy, typename T>
Wavefront forward_wavefront(const ForwardRun<Accuracy, T>& r, i64 nt) {
    i64 elements = 21;
    for (int i = 0; i < 2; ++i) elements += r.streams.groups.buffers[i][0] != nullptr ? 3 : 0;
    if (r.dispersion != nullptr) elements += r.dispersion->elements_per_cell();
    return em3d_wavefront<Accuracy>(r.g, elements, sizeof(T), r.n_sources, r.n_receivers, nt);
}

// Steps t0 ... t0 + nt - 1: blocked when the call is large enough to gain,
// else step by step, with the same results to the bit.
template <int Accuracy, typename T>
void run_forward(const ForwardRun<Accuracy, T>& r, i64 t0, i64 nt) {
    const Wavefront w = forward_wavefront(r, nt);
    if (w.blocked()) {
        run_forward_blocked(r, t0, nt, w);
    } else {
        run_forward_steps(r, t0, nt);
    }
}

// The snapshot groups of a Born call, in storage order.
enum BornGroup { kBackgroundE, kBackgroundCurl, kScatteredE, kScatteredCurl, kBornGroups };

// Writes the present groups of one stored step at one box row.
template <typename T>
struct Capture {
    T* rows[kBornGroups][3];

    [[gnu::always_inline]] void put(int group, i64 c, T x, T y, T z) const {
        if (rows[group][0] == nullptr) return;
        rows[group][0][c] = x;
        rows[group][1][c] = y;
        rows[group][2][c] = z;
    }
    [[gnu::always_inline]] void background(i64 c, T x, T y, T z, const Curl<T>& curl) const {
        put(kBackgroundE, c, x, y, z);
        put(kBackgroundCurl, c, curl.x, curl.y, curl.z);
    }
    [[gnu::always_inline]] void scattered(i64 c, T x, T y, T z, const Curl<T>& curl) const {
        put(kScatteredE, c, x, y, z);
        put(kScatteredCurl, c, curl.x, curl.y, curl.z);
    }

    Capture at(i64 o) const {
        Capture r = *this;
        for (auto& group : r.rows) {
            if (group[0] == nullptr) continue;
            for (T*& row : group) row += o;
        }
        return r;
    }
};

// Calls fn(capture_at) with the captures of a step: none when it is not
// stored.
template <typename T, typename Fn>
void with_capture(const GroupRows<T, kBornGroups>& rows, Fn&& fn) {
    if (!rows.due) {
        fn([](i64) { return NoCapture<T>{}; });
        return;
    }
    Capture<T> capture{};
    for (int i = 0; i < kBornGroups; ++i) {
        for (int c = 0; c < 3; ++c) capture.rows[i][c] = rows.rows[i][c];
    }
    fn([&](i64 o) { return capture.at(o); });
}

// Everything a Born forward call works on. Both sets share the locations.
template <int Accuracy, typename T>
struct BornRun {
    Grid g;
    Box<Accuracy> box;
    Profiles<T> p;
    Fields<T> bg, sc;
    Coefficient<T> cq;
    BornCoefficientArrays<T> k;
    Stencils<Accuracy, T> st;
    SnapshotGroups<T, kBornGroups> groups;
    const i64* source_locations;
    i64 n_sources;
    bool inject_bg, inject_sc;
    T *bg_source, *sc_source;
    const T *source, *delta_source;
    const i64* receiver_locations;
    i64 n_receivers;
    bool record_sc, record_bg;
    T *sc_receiver, *bg_receiver;
    T *record_scattered, *record_background;
};

// Per step, each phase for every shot before the next: the background H
// update, the scattered H update, one E sweep over both sets (capturing the
// groups of a stored step before a cell's E values are overwritten), the
// sources (background, then scattered) and the receivers (scattered, then
// background).
template <int Accuracy, typename T>
void run_born_forward_steps(const BornRun<Accuracy, T>& r, i64 t0, i64 nt) {
    const Grid& g = r.g;
    const ShotBlocks b = g.blocks();
    for (i64 t = t0; t < t0 + nt; ++t) {
        const GroupRows<T, kBornGroups> rows = rows_at(r.groups, t, g);
        update_h<Accuracy>(g, r.box, r.bg, r.p, r.cq, r.st);
        update_h<Accuracy>(g, r.box, r.sc, r.p, r.cq, r.st);
        with_capture(rows, [&](const auto& capture_at) {
            born_update_e<Accuracy>(g, r.box, r.bg, r.sc, r.p, r.k, r.st, capture_at);
        });
        if (r.inject_bg) add_at(r.bg_source, r.source, r.source_locations, r.n_sources, t, b);
        if (r.inject_sc) add_at(r.sc_source, r.delta_source, r.source_locations, r.n_sources, t, b);
        if (r.record_sc) record_at(r.record_scattered, r.sc_receiver, r.receiver_locations, r.n_receivers, t, b);
        if (r.record_bg) record_at(r.record_background, r.bg_receiver, r.receiver_locations, r.n_receivers, t, b);
    }
}

// The blocked schedule of the same steps (see run_forward_blocked).
template <int Accuracy, typename T>
void run_born_forward_blocked(const BornRun<Accuracy, T>& r, i64 t0, i64 nt, const Wavefront& w) {
    const Grid& g = r.g;
    LocationIndex sources, receivers;
    for (i64 s = 0; s < g.n_shots; ++s) {
        index_shot(sources, r.inject_bg || r.inject_sc, r.source_locations, r.n_sources, s, g);
        index_shot(receivers, r.record_sc || r.record_bg, r.receiver_locations, r.n_receivers, s, g);
        if (r.record_sc) zero_inactive(r.record_scattered, r.receiver_locations, r.n_receivers, s, t0, nt, g);
        if (r.record_bg) zero_inactive(r.record_background, r.receiver_locations, r.n_receivers, s, t0, nt, g);
        const auto h_rows = [&](i64, i64 z0, i64 z1, i64 y0, i64 y1) {
            const Tile tile{s, z0, z1, y0, y1};
            update_h<Accuracy>(g, r.box, r.bg, r.p, r.cq, r.st, tile);
            update_h<Accuracy>(g, r.box, r.sc, r.p, r.cq, r.st, tile);
        };
        const auto e_rows = [&](i64 t, i64 z0, i64 z1, i64 y0, i64 y1) {
            const Tile tile{s, z0, z1, y0, y1};
            with_capture(rows_at(r.groups, t, g), [&](const auto& capture_at) {
                born_update_e<Accuracy>(g, r.box, r.bg, r.sc, r.p, r.k, r.st, tile, capture_at);
            });
            if (r.inject_bg) inject_in(sources, r.bg_source, r.source, r.n_sources, t, g, tile);
            if (r.inject_sc) inject_in(sources, r.sc_source, r.delta_source, r.n_sources, t, g, tile);
            if (r.record_sc) record_in(receivers, r.record_scattered, r.sc_receiver, r.n_receivers, t, g, tile);
            if (r.record_bg) record_in(receivers, r.record_background, r.bg_receiver, r.n_receivers, t, g, tile);
        };
        run_wavefront(w, t0, nt, h_rows, e_rows);
    }
}

// The shape of a Born forward call: a step streams 42 elements per cell (two
// H sweeps of 10; one E sweep reading six H, ca, cb, delta_ca, delta_cb and
// reading and writing six E) and three per stored group.
template <int Accuracy, typename T>
Wavefront born_wavefront(const BornRun<Accuracy, T>& r, i64 nt) {
    i64 elements = 42;
    for (int i = 0; i < kBornGroups; ++i) elements += r.groups.buffers[i][0] != nullptr ? 3 : 0;
    return em3d_wavefront<Accuracy>(r.g, elements, sizeof(T), r.n_sources, r.n_receivers, nt);
}

// Steps t0 ... t0 + nt - 1 of both sets, blocked or step by step (see
// run_forward).
template <int Accuracy, typename T>
void run_born_forward(const BornRun<Accuracy, T>& r, i64 t0, i64 nt) {
    const Wavefront w = born_wavefront(r, nt);
    if (w.blocked()) {
        run_born_forward_blocked(r, t0, nt, w);
    } else {
        run_born_forward_steps(r, t0, nt);
    }
}

}  // namespace murv::em3d
