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
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/coefficient.hpp"
#include "common/cpml.hpp"
#include "common/static_flags.hpp"
#include "common/stencil.hpp"
#include "em3d/grid.hpp"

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
struct ERowFields {
    T *ex, *ey, *ez;
    const T *hx, *hy, *hz;
    T *psi_ex_y, *psi_ex_z, *psi_ey_z, *psi_ey_x, *psi_ez_x, *psi_ez_y;
};

template <typename T>
ERowFields<T> e_row(const Fields<T>& f, i64 o) {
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
[[gnu::always_inline]] inline Curl<T> curl_at(const ERowFields<T>& r, i64 c, i64 nx, i64 plane,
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
inline void update_e_run(const ERowFields<T> r, const T* __restrict ca, const T* __restrict cb, const Sink& sink, i64 x0,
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
struct BornRowCoefficients {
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
inline void born_update_e_run(const ERowFields<T> bg, const ERowFields<T> sc, const BornRowCoefficients<T> k,
                              const Capture& capture,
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
        const BornRowCoefficients<T> row{k.ca.shot(s, g.n_cells) + cells, k.cb.shot(s, g.n_cells) + cells,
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

}  // namespace murv::em3d
