// The two EM3D field updates of one field set, over the update box of every
// shot (see grid.hpp):
//   H:  hx += cq (Dy ez - Dz ey),  hy += cq (Dz ex - Dx ez),  hz += cq (Dx ey - Dy ex)
//       with forward differences on the half grid;
//   E:  curl_x = Dz hy - Dy hz,  curl_y = Dx hz - Dz hx,  curl_z = Dy hx - Dx hy
//       with backward differences on the integer grid, then e = ca e + cb curl.
// Every difference is scaled by its axis's inverse spacing and, inside that
// axis's strips, corrected by the CPML rule with its own memory. Rows are
// cut at the x strips; the y and z strip tests, and on the H side the left
// out differences at the last box index, are settled once per row.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/coefficient.hpp"
#include "common/constants.hpp"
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

// A difference d of kind K at one cell, corrected with `psi` inside a strip;
// an absent one is 0 and touches nothing.
template <Term K, typename T, typename D>
[[gnu::always_inline]] inline T term(D d, TermProfile<T> p, T* psi) {
    if constexpr (K == Term::absent) {
        return T{};
    } else if constexpr (K == Term::plain) {
        return d();
    } else {
        return cpml_correct(d(), p.a, p.b, p.k, *psi);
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

// H update of every shot of one field set.
template <int Accuracy, typename T>
void update_h(const Grid& g, const Box<Accuracy>& box, const Fields<T>& f, const Profiles<T>& p,
              Coefficient<T> cq, const Stencils<Accuracy, T>& st) {
    const i64 plane = g.ny * g.nx;
    box.for_each_row(g, [&](i64 s, i64 z, i64 y, i64 o) {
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

// ---------------------------------------------------------------------------
// E update
// ---------------------------------------------------------------------------

// No by-products of the E update.
template <typename T>
struct NoSink {
    [[gnu::always_inline]] void store(int, i64, T, T, T, T) const {}
};

// Cells [x0, x1) of one box row; SX, SY, SZ: whether the x, y and z
// differences are corrected there. sink.store(component, cell, ca, cb, e,
// curl) sees each component's update terms before its new value is stored.
template <int Accuracy, typename T, bool SX, bool SY, bool SZ, typename Sink>
inline void update_e_run(T* __restrict ex, T* __restrict ey, T* __restrict ez, const T* __restrict hx,
                         const T* __restrict hy, const T* __restrict hz, const T* __restrict ca,
                         const T* __restrict cb, T* __restrict psi_ex_y, T* __restrict psi_ex_z,
                         T* __restrict psi_ey_z, T* __restrict psi_ey_x, T* __restrict psi_ez_x,
                         T* __restrict psi_ez_y, const Sink& sink, i64 x0, i64 x1, i64 nx, i64 plane,
                         const Stencils<Accuracy, T>& st, TermProfile<T> pz, TermProfile<T> py,
                         const AxisProfiles<T>& px) {
    constexpr Term KX = SX ? Term::strip : Term::plain;
    constexpr Term KY = SY ? Term::strip : Term::plain;
    constexpr Term KZ = SZ ? Term::strip : Term::plain;
    const ScaledStencil<Accuracy, T> dz = st.z, dy = st.y, dx = st.x;
    // As in update_h_run.
#pragma GCC ivdep
    for (i64 c = x0; c < x1; ++c) {
        const TermProfile<T> pxc = SX ? profile_at(px, c) : TermProfile<T>{};
        const T curl_x = term<KZ>([&] { return dz.backward(hy + c, plane); }, pz, psi_ex_z + c) -
                         term<KY>([&] { return dy.backward(hz + c, nx); }, py, psi_ex_y + c);
        const T curl_y = term<KX>([&] { return dx.backward(hz + c, 1); }, pxc, psi_ey_x + c) -
                         term<KZ>([&] { return dz.backward(hx + c, plane); }, pz, psi_ey_z + c);
        const T curl_z = term<KY>([&] { return dy.backward(hx + c, nx); }, py, psi_ez_y + c) -
                         term<KX>([&] { return dx.backward(hy + c, 1); }, pxc, psi_ez_x + c);
        const T a = ca[c];
        const T b = cb[c];
        const T e_x = ex[c], e_y = ey[c], e_z = ez[c];
        sink.store(0, c, a, b, e_x, curl_x);
        sink.store(1, c, a, b, e_y, curl_y);
        sink.store(2, c, a, b, e_z, curl_z);
        ex[c] = a * e_x + b * curl_x;
        ey[c] = a * e_y + b * curl_y;
        ez[c] = a * e_z + b * curl_z;
    }
}

// E update of every shot of one field set. sink_at(o) gives the sink of the
// box row whose first cell is o.
template <int Accuracy, typename T, typename SinkAt>
void update_e(const Grid& g, const Box<Accuracy>& box, const Fields<T>& f, const Profiles<T>& p,
              Coefficient<T> ca, Coefficient<T> cb, const Stencils<Accuracy, T>& st, SinkAt&& sink_at) {
    const i64 plane = g.ny * g.nx;
    box.for_each_row(g, [&](i64 s, i64 z, i64 y, i64 o) {
        const i64 cells = o - s * g.n_cells;
        const T* a = ca.shot(s, g.n_cells) + cells;
        const T* b = cb.shot(s, g.n_cells) + cells;
        const bool sz = box.e_z.in_strip(z), sy = box.e_y.in_strip(y);
        const TermProfile<T> pz = sz ? profile_at(p.z, z) : TermProfile<T>{};
        const TermProfile<T> py = sy ? profile_at(p.y, y) : TermProfile<T>{};
        const auto sink = sink_at(o);
        with_flags([&]<bool SY, bool SZ>() {
            for_each_strip_run(box.e_x, [&]<bool SX>(i64 x0, i64 x1) {
                update_e_run<Accuracy, T, SX, SY, SZ>(f.ex + o, f.ey + o, f.ez + o, f.hx + o, f.hy + o, f.hz + o, a,
                                                      b, f.psi_ex_y + o, f.psi_ex_z + o, f.psi_ey_z + o,
                                                      f.psi_ey_x + o, f.psi_ez_x + o, f.psi_ez_y + o, sink, x0, x1,
                                                      g.nx, plane, st, pz, py, p.x);
            });
        }, sy, sz);
    });
}

}  // namespace murv::em3d
