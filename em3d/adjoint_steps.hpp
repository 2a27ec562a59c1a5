// The two transposed updates of an EM3D reverse step, for one adjoint set
// (a Fields record of lambda arrays), over the interior h ... n - h of every
// axis (h = accuracy / 2; the update box of grid.hpp):
//
//   E step, the transpose of e <- ca e + cb curl(H):
//     first pass, per interior cell: g = cb lambda_e (+ delta_cb o in coupled
//       mode, o the coupled set's E), lambda_e <- ca lambda_e (+ delta_ca o),
//       and the six signed terms of g through the transposed integer-grid
//       CPML, into the six blocks of the work buffer:
//         0: -g_x along y, 1: +g_x along z, 2: -g_y along z,
//         3: +g_y along x, 4: -g_z along x, 5: +g_z along y;
//     second pass, every cell: lambda_h gains the transposed backward
//       differences of those terms (zero outside the interior):
//         hx += rdy By[T5] + rdz Bz[T2], hy += rdx Bx[T4] + rdz Bz[T1],
//         hz += rdx Bx[T3] + rdy By[T0].
//   H step, the transpose of h <- h + cq curl(E):
//     first pass: g = cq lambda_h, and six terms through the transposed
//       half-grid CPML, zero at the last interior index along their axis:
//         0: -g_x along z, 1: +g_x along y, 2: -g_y along x,
//         3: +g_y along z, 4: -g_z along y, 5: +g_z along x;
//     second pass: ex += rdy Fy[T4] + rdz Fz[T3], ey += rdz Fz[T0] + rdx Fx[T5],
//       ez += rdy Fy[T1] + rdx Fx[T2], with the transposed forward differences.
//
// A term at a strip index follows the transposed CPML rule with the memory
// holding the cotangent of the memory before the step
// (cpml_correct_transpose_before); elsewhere it is its source. The work
// buffer is written on the interior before it is read there and read
// nowhere else, so it needs no clearing. Nothing changes when an extent is
// below the accuracy or there is no shot.
#pragma once

#include <cstdint>

#include "common/coefficient.hpp"
#include "common/cpml.hpp"
#include "common/static_flags.hpp"
#include "common/stencil.hpp"
#include "em3d/grid.hpp"
#include "em3d/updates.hpp"

namespace murv::em3d {

// The grid, profiles, inverse spacings and coefficient batching every step
// of a reverse call shares.
template <typename T>
struct AdjointGrid {
    Grid grid;
    Profiles<T> profiles;
    T rdz, rdy, rdx;
    bool ca_batched, cb_batched, cq_batched;
};

// The six temporaries of a step: block j at element s * n_cells + c.
template <typename T>
struct AdjointWork {
    T* data;
    i64 block;  // n_shots * n_cells

    T* operator[](int j) const { return data + j * block; }
};

// A term with source s at one cell, of kind K: left out (0, memory
// untouched), plain (s) or through the transposed CPML with memory `psi`.
template <Term K, typename T>
[[gnu::always_inline]] inline T adjoint_term(T s, TermProfile<T> p, T* psi) {
    if constexpr (K == Term::absent) {
        return T{};
    } else if constexpr (K == Term::plain) {
        return s;
    } else {
        return cpml_correct_transpose_before(s, p.a, p.b, p.k, *psi);
    }
}

template <bool Strip>
constexpr Term strip_term = Strip ? Term::strip : Term::plain;

// ---------------------------------------------------------------------------
// First passes
// ---------------------------------------------------------------------------

// The E step's first pass over cells [x0, x1) of one interior row; every
// pointer at the row's first cell.
template <typename T, bool SX, bool SY, bool SZ, bool Coupled>
inline void adjoint_e_terms_run(const Fields<T>& f, const Fields<T>* coupled, const T* __restrict ca,
                                const T* __restrict cb, const T* __restrict dca, const T* __restrict dcb,
                                AdjointWork<T> w, i64 o, i64 x0, i64 x1, TermProfile<T> pz, TermProfile<T> py,
                                const AxisProfiles<T>& px) {
    T *lx = f.ex + o, *ly = f.ey + o, *lz = f.ez + o;
    const T *ox = nullptr, *oy = nullptr, *oz = nullptr;
    if constexpr (Coupled) ox = coupled->ex + o, oy = coupled->ey + o, oz = coupled->ez + o;
    T *m_ex_y = f.psi_ex_y + o, *m_ex_z = f.psi_ex_z + o, *m_ey_z = f.psi_ey_z + o;
    T *m_ey_x = f.psi_ey_x + o, *m_ez_x = f.psi_ez_x + o, *m_ez_y = f.psi_ez_y + o;
    T *w0 = w[0] + o, *w1 = w[1] + o, *w2 = w[2] + o, *w3 = w[3] + o, *w4 = w[4] + o, *w5 = w[5] + o;
    constexpr Term KX = strip_term<SX>, KY = strip_term<SY>, KZ = strip_term<SZ>;
    // Each cell reads and writes only its own elements.
#pragma GCC ivdep
    for (i64 c = x0; c < x1; ++c) {
        const TermProfile<T> pxc = SX ? profile_at(px, c) : TermProfile<T>{};
        const T a = ca[c], b = cb[c];
        T gx = b * lx[c], gy = b * ly[c], gz = b * lz[c];
        if constexpr (Coupled) {
            const T da = dca[c], db = dcb[c];
            const T vx = ox[c], vy = oy[c], vz = oz[c];
            gx = std::fma(db, vx, gx), gy = std::fma(db, vy, gy), gz = std::fma(db, vz, gz);
            lx[c] = std::fma(da, vx, a * lx[c]);
            ly[c] = std::fma(da, vy, a * ly[c]);
            lz[c] = std::fma(da, vz, a * lz[c]);
        } else {
            lx[c] = a * lx[c], ly[c] = a * ly[c], lz[c] = a * lz[c];
        }
        w0[c] = adjoint_term<KY>(-gx, py, m_ex_y + c);
        w1[c] = adjoint_term<KZ>(gx, pz, m_ex_z + c);
        w2[c] = adjoint_term<KZ>(-gy, pz, m_ey_z + c);
        w3[c] = adjoint_term<KX>(gy, pxc, m_ey_x + c);
        w4[c] = adjoint_term<KX>(-gz, pxc, m_ez_x + c);
        w5[c] = adjoint_term<KY>(gz, py, m_ez_y + c);
    }
}

// The H step's first pass over cells [x0, x1) of one interior row.
template <typename T, Term KX, Term KY, Term KZ>
inline void adjoint_h_terms_run(const Fields<T>& f, const T* __restrict cq, AdjointWork<T> w, i64 o, i64 x0,
                                i64 x1, TermProfile<T> pz, TermProfile<T> py, const AxisProfiles<T>& px) {
    const T *lx = f.hx + o, *ly = f.hy + o, *lz = f.hz + o;
    T *m_hx_z = f.psi_hx_z + o, *m_hx_y = f.psi_hx_y + o, *m_hy_x = f.psi_hy_x + o;
    T *m_hy_z = f.psi_hy_z + o, *m_hz_y = f.psi_hz_y + o, *m_hz_x = f.psi_hz_x + o;
    T *w0 = w[0] + o, *w1 = w[1] + o, *w2 = w[2] + o, *w3 = w[3] + o, *w4 = w[4] + o, *w5 = w[5] + o;
#pragma GCC ivdep
    for (i64 c = x0; c < x1; ++c) {
        const TermProfile<T> pxc = KX == Term::strip ? profile_at(px, c) : TermProfile<T>{};
        const T q = cq[c];
        const T gx = q * lx[c], gy = q * ly[c], gz = q * lz[c];
        w0[c] = adjoint_term<KZ>(-gx, pz, m_hx_z + c);
        w1[c] = adjoint_term<KY>(gx, py, m_hx_y + c);
        w2[c] = adjoint_term<KX>(-gy, pxc, m_hy_x + c);
        w3[c] = adjoint_term<KZ>(gy, pz, m_hy_z + c);
        w4[c] = adjoint_term<KY>(-gz, py, m_hz_y + c);
        w5[c] = adjoint_term<KX>(gz, pxc, m_hz_x + c);
    }
}

// ---------------------------------------------------------------------------
// Second passes: transposed differences of the terms, which are zero outside
// the interior [h, n - h] of every axis. The cells whose every stencil reach
// lies inside the interior take the untested path; the others test each
// value they read.
// ---------------------------------------------------------------------------

// Interior and stencil reach of one axis for one kind of transposed sum:
// at index i the sum reads offsets [lo, hi] (backward: 1 - h ... h,
// forward: -h ... h - 1).
struct Reach {
    i64 first, last;  // the interior, [h, n - h]
    i64 lo, hi;       // offsets the sum reads

    bool inside(i64 i) const { return i >= first && i <= last; }
    // Every offset of index i lands inside.
    bool full(i64 i) const { return i + lo >= first && i + hi <= last; }
};

// The value at offset j along an axis from index i of `p` (spaced `stride`
// apart), or 0 when that index lies outside the interior. Untested when
// Tested is false: the caller has made sure it lies inside.
template <bool Tested, typename T>
struct Along {
    const T* p;
    i64 stride, i;
    Reach r;

    [[gnu::always_inline]] T operator()(int j) const {
        if constexpr (Tested) {
            if (!r.inside(i + j)) return T{};
        }
        return p[j * stride];
    }
};

template <bool Tested, typename T>
[[gnu::always_inline]] inline Along<Tested, T> along(const T* p, i64 stride, i64 i, const Reach& r) {
    return {p, stride, i, r};
}

// What the E step's second pass adds to lambda_h at one cell (element e,
// coordinates z, y, x); a part whose held coordinates lie outside the
// interior is 0.
template <int Accuracy, typename T, bool Tested>
[[gnu::always_inline]] inline void adjoint_e_spread_cell(const Fields<T>& f, AdjointWork<T> w, i64 e, i64 z,
                                                         i64 y, i64 x, i64 nx, i64 plane, T rdz, T rdy, T rdx,
                                                         const Reach& rz, const Reach& ry, const Reach& rx) {
    const bool zi = !Tested || rz.inside(z), yi = !Tested || ry.inside(y), xi = !Tested || rx.inside(x);
    const auto by = [&](int j) {
        return zi && xi ? transposed_backward_sum<Accuracy, T>(along<Tested>(w[j] + e, nx, y, ry)) : T{};
    };
    const auto bz = [&](int j) {
        return yi && xi ? transposed_backward_sum<Accuracy, T>(along<Tested>(w[j] + e, plane, z, rz)) : T{};
    };
    const auto bx = [&](int j) {
        return zi && yi ? transposed_backward_sum<Accuracy, T>(along<Tested>(w[j] + e, 1, x, rx)) : T{};
    };
    f.hx[e] += rdy * by(5) + rdz * bz(2);
    f.hy[e] += rdx * bx(4) + rdz * bz(1);
    f.hz[e] += rdx * bx(3) + rdy * by(0);
}

// What the H step's second pass adds to lambda_e at one cell.
template <int Accuracy, typename T, bool Tested>
[[gnu::always_inline]] inline void adjoint_h_spread_cell(const Fields<T>& f, AdjointWork<T> w, i64 e, i64 z,
                                                         i64 y, i64 x, i64 nx, i64 plane, T rdz, T rdy, T rdx,
                                                         const Reach& rz, const Reach& ry, const Reach& rx) {
    const bool zi = !Tested || rz.inside(z), yi = !Tested || ry.inside(y), xi = !Tested || rx.inside(x);
    const auto fy = [&](int j) {
        return zi && xi ? transposed_forward_sum<Accuracy, T>(along<Tested>(w[j] + e, nx, y, ry)) : T{};
    };
    const auto fz = [&](int j) {
        return yi && xi ? transposed_forward_sum<Accuracy, T>(along<Tested>(w[j] + e, plane, z, rz)) : T{};
    };
    const auto fx = [&](int j) {
        return zi && yi ? transposed_forward_sum<Accuracy, T>(along<Tested>(w[j] + e, 1, x, rx)) : T{};
    };
    f.ex[e] += rdy * fy(4) + rdz * fz(3);
    f.ey[e] += rdz * fz(0) + rdx * fx(5);
    f.ez[e] += rdy * fy(1) + rdx * fx(2);
}

// The reaches of the three axes for sums reading offsets [lo, hi].
template <int Accuracy>
struct Reaches {
    Reach z, y, x;
    Reaches(const Grid& g, i64 lo, i64 hi) {
        constexpr i64 h = Accuracy / 2;
        z = {h, g.nz - h, lo, hi}, y = {h, g.ny - h, lo, hi}, x = {h, g.nx - h, lo, hi};
    }
};

// Untested cells [x0, x1) of a row whose z and y reaches are full.
template <int Accuracy, typename T, bool H>
inline void spread_run(const Fields<T>& f, AdjointWork<T> w, i64 o, i64 z, i64 y, i64 x0, i64 x1, i64 nx,
                       i64 plane, T rdz, T rdy, T rdx, const Reaches<Accuracy>& r) {
    // Each cell writes only its own element of lambda and reads only the
    // work buffer.
#pragma GCC ivdep
    for (i64 x = x0; x < x1; ++x) {
        if constexpr (H) {
            adjoint_h_spread_cell<Accuracy, T, false>(f, w, o + x, z, y, x, nx, plane, rdz, rdy, rdx, r.z, r.y, r.x);
        } else {
            adjoint_e_spread_cell<Accuracy, T, false>(f, w, o + x, z, y, x, nx, plane, rdz, rdy, rdx, r.z, r.y, r.x);
        }
    }
}

template <int Accuracy, typename T, bool H>
inline void spread_cell_tested(const Fields<T>& f, AdjointWork<T> w, i64 e, i64 z, i64 y, i64 x, i64 nx, i64 plane,
                               T rdz, T rdy, T rdx, const Reaches<Accuracy>& r) {
    if constexpr (H) {
        adjoint_h_spread_cell<Accuracy, T, true>(f, w, e, z, y, x, nx, plane, rdz, rdy, rdx, r.z, r.y, r.x);
    } else {
        adjoint_e_spread_cell<Accuracy, T, true>(f, w, e, z, y, x, nx, plane, rdz, rdy, rdx, r.z, r.y, r.x);
    }
}

// The second pass of a step over every cell of every shot.
template <int Accuracy, typename T, bool H>
void spread(const AdjointGrid<T>& ag, const Fields<T>& f, AdjointWork<T> w) {
    constexpr i64 h = Accuracy / 2;
    const Grid& g = ag.grid;
    const Reaches<Accuracy> r(g, H ? -h : 1 - h, H ? h - 1 : h);
    const i64 plane = g.ny * g.nx;
    // The x indices whose reach is full: [fx0, fx1).
    const i64 fx0 = std::min(g.nx, h - r.x.lo), fx1 = std::max(fx0, g.nx - h - r.x.hi + 1);
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 z = 0; z < g.nz; ++z) {
            for (i64 y = 0; y < g.ny; ++y) {
                const i64 o = s * g.n_cells + (z * g.ny + y) * g.nx;
                const auto tested = [&](i64 x0, i64 x1) {
                    for (i64 x = x0; x < x1; ++x) {
                        spread_cell_tested<Accuracy, T, H>(f, w, o + x, z, y, x, g.nx, plane, ag.rdz, ag.rdy,
                                                           ag.rdx, r);
                    }
                };
                if (r.z.full(z) && r.y.full(y)) {
                    tested(0, fx0);
                    spread_run<Accuracy, T, H>(f, w, o, z, y, fx0, fx1, g.nx, plane, ag.rdz, ag.rdy, ag.rdx, r);
                    tested(fx1, g.nx);
                } else {
                    tested(0, g.nx);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The two steps
// ---------------------------------------------------------------------------

// The transposed E update of `f`; with `coupled` (and delta_ca, delta_cb)
// the coupled set's E field adds delta_cb o to g and delta_ca o to the
// scaled lambda_e. The coupled set is only read.
template <int Accuracy, typename T>
void adjoint_e_step(const AdjointGrid<T>& ag, const Fields<T>& f, const T* ca, const T* cb, T* work,
                    const Fields<T>* coupled, const T* delta_ca, const T* delta_cb) {
    const Grid& g = ag.grid;
    const Box<Accuracy> box(g);
    if (box.empty) return;
    const AdjointWork<T> w{work, g.n_shots * g.n_cells};
    const Coefficient<T> a{ca, ag.ca_batched}, b{cb, ag.cb_batched};
    const Coefficient<T> da{delta_ca, ag.ca_batched}, db{delta_cb, ag.cb_batched};
    const Profiles<T>& p = ag.profiles;
    const auto first_pass = [&]<bool Coupled>() {
        for_each_e_run(g, box, p, [&]<bool SX, bool SY, bool SZ>(i64 s, i64 o, i64 x0, i64 x1, TermProfile<T> pz,
                                                                  TermProfile<T> py) {
            const i64 cells = o - s * g.n_cells;
            const auto at = [&](const Coefficient<T>& k) -> const T* {
                return k.data != nullptr ? k.shot(s, g.n_cells) + cells : nullptr;
            };
            adjoint_e_terms_run<T, SX, SY, SZ, Coupled>(f, coupled, at(a), at(b), Coupled ? at(da) : nullptr,
                                                        Coupled ? at(db) : nullptr, w, o, x0, x1, pz, py, p.x);
        });
    };
    with_flags(first_pass, coupled != nullptr);
    spread<Accuracy, T, false>(ag, f, w);
}

// The transposed H update of `f`.
template <int Accuracy, typename T>
void adjoint_h_step(const AdjointGrid<T>& ag, const Fields<T>& f, const T* cq, T* work) {
    const Grid& g = ag.grid;
    const Box<Accuracy> box(g);
    if (box.empty) return;
    const AdjointWork<T> w{work, g.n_shots * g.n_cells};
    const Coefficient<T> q{cq, ag.cq_batched};
    const Profiles<T>& p = ag.profiles;
    box.for_each_row(g, [&](i64 s, i64 z, i64 y, i64 o) {
        const T* qs = q.shot(s, g.n_cells) + (o - s * g.n_cells);
        const TermProfile<T> pz = box.h_z.in_strip(z) ? profile_at(p.z_h, z) : TermProfile<T>{};
        const TermProfile<T> py = box.h_y.in_strip(y) ? profile_at(p.y_h, y) : TermProfile<T>{};
        with_term(h_term(box.h_y, y, box.y_last), [&]<Term KY>() {
            with_term(h_term(box.h_z, z, box.z_last), [&]<Term KZ>() {
                for_each_strip_run(box.h_x, [&]<bool StripX>(i64 x0, i64 x1) {
                    adjoint_h_terms_run<T, strip_term<StripX>, KY, KZ>(f, qs, w, o, x0, x1, pz, py, p.x_h);
                });
                // The last interior index along x: its x terms are 0.
                adjoint_h_terms_run<T, Term::absent, KY, KZ>(f, qs, w, o, box.x_last, box.x_last + 1, pz, py, p.x_h);
            });
        });
    });
    spread<Accuracy, T, true>(ag, f, w);
}

}  // namespace murv::em3d
