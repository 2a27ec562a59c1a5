// TM2D Born-linearised forward: the background field and the scattered
// (tangent) field advance together. The scattered H update is the plain H
// update; its E update is the derivative of the E update along
// (delta_ca, delta_cb) added to the scattered field's own update:
//   ey    <- A E_bg + B C_bg
//   ey_sc <- A E_sc + dA E_bg + B C_sc + dB C_bg
// with E_bg, E_sc the values before this step's E update and C_bg, C_sc the
// CPML-corrected curls.
#pragma once

#include <cstdint>

#include "tm2d/forward.hpp"

namespace murv::tm2d {

// The four Born snapshot streams, [k][n_shots][ny][nx] each, and what to
// store. Background E and curl are stored under their own flags, the
// scattered ones whenever either flag is set; a null buffer is never written.
struct BornStreams {
    void* e;
    void* curl;
    void* e_sc;
    void* curl_sc;
    bool store_e, store_curl, bf16;
    SnapshotSchedule schedule;
};

// Destinations of one stored step, at shot 0 of its snapshot; null when not
// written.
struct BornStep {
    void *e = nullptr, *curl = nullptr, *e_sc = nullptr, *curl_sc = nullptr;

    bool any() const { return e || curl || e_sc || curl_sc; }
};

template <typename Element>
BornStep born_step(const BornStreams& st, i64 t, const Grid& g) {
    BornStep step;
    const i64 k = st.schedule.index(t);
    if (k < 0) return step;
    auto at = [&](void* base, bool on) -> void* {
        if (!on) return nullptr;
        return snapshot_block<Element>(base, k, g.blocks());
    };
    const bool any_on = st.store_e || st.store_curl;
    step.e = at(st.e, st.store_e);
    step.curl = at(st.curl, st.store_curl);
    step.e_sc = at(st.e_sc, any_on);
    step.curl_sc = at(st.curl_sc, any_on);
    return step;
}

// Joint E update of columns [c0, c1) of one row; CurlBg / CurlSc store the
// curls of the cells into the row's destinations as Element.
template <int Accuracy, typename T, bool StripX, bool StripY, bool CurlBg, bool CurlSc, typename Element>
inline void born_update_e_run(T* __restrict ey, const T* __restrict hx, const T* __restrict hz,
                              T* __restrict psi_x, T* __restrict psi_y, T* __restrict ey_sc,
                              const T* __restrict hx_sc, const T* __restrict hz_sc, T* __restrict psi_x_sc,
                              T* __restrict psi_y_sc, const T* __restrict ca, const T* __restrict cb,
                              const T* __restrict dca, const T* __restrict dcb, Element* __restrict curl_out,
                              Element* __restrict curl_sc_out, i64 c0, i64 c1, i64 nx, T rdy, T rdx,
                              const T* __restrict ax, const T* __restrict bx, const T* __restrict kx, T ay, T by,
                              T inv_ky) {
#pragma GCC ivdep
    for (i64 c = c0; c < c1; ++c) {
        const T c_bg =
            e_curl<Accuracy, T, StripX, StripY>(hx, hz, psi_x, psi_y, c, nx, rdy, rdx, ax, bx, kx, ay, by, inv_ky);
        const T c_sc = e_curl<Accuracy, T, StripX, StripY>(hx_sc, hz_sc, psi_x_sc, psi_y_sc, c, nx, rdy, rdx, ax,
                                                           bx, kx, ay, by, inv_ky);
        if constexpr (CurlBg) curl_out[c] = snapshot_element<Element>(c_bg);
        if constexpr (CurlSc) curl_sc_out[c] = snapshot_element<Element>(c_sc);
        const T e_bg = ey[c];
        const T e_sc = ey_sc[c];
        const T a = ca[c];
        const T b = cb[c];
        ey[c] = a * e_bg + b * c_bg;
        ey_sc[c] = ((a * e_sc + dca[c] * e_bg) + b * c_sc) + dcb[c] * c_bg;
    }
}

// Copies the E region of a tile of `ey` into a snapshot destination (shot 0
// of the snapshot, indexed like the field) as Element.
template <int Accuracy, typename T, typename Element>
void store_e_rows(const T* ey, Element* out, const Grid& g, const Tile& tile) {
    for_each_e_row_in<Accuracy>(g, tile, [&](i64 s, i64 row, i64 c0, i64 c1) {
        const T* __restrict src = ey + s * g.n_cells + row;
        Element* __restrict dst = out + s * g.n_cells + row;
        for (i64 c = c0; c < c1; ++c) dst[c] = snapshot_element<Element>(src[c]);
    });
}

// Everything one Born run needs besides the two field sets.
template <typename T>
struct BornRun {
    Grid grid;
    Profiles<T> profiles;
    BornCoefficientArrays<T> k;
    Coefficient<T> cq;
    T rdy, rdx;
    const T* prepared_source;
    const T* delta_prepared_source;
    T* receiver_amplitudes_sc;
    T* receiver_amplitudes;  // may be null
    Transducers<T> transducers;
};

// The joint E update of a tile; CurlBg / CurlSc store the curls into the
// step's destinations.
template <int Accuracy, typename T, bool CurlBg, bool CurlSc, typename Element>
void born_e_rows(const BornRun<T>& run, const Fields<T>& bg, const Fields<T>& sc, const RowPlan<Accuracy>& plan,
                 const Tile& tile, Element* curl, Element* curl_sc) {
    const Grid& g = run.grid;
    const Profiles<T>& p = run.profiles;
    const BornCoefficientArrays<T>& k = run.k;
    sweep_e_rows<Accuracy>(g, plan, tile, [&]<bool StripX, bool StripY>(const ERowIndex& row, i64 c0, i64 c1) {
        const auto pr = ERowProfiles<T>::template at<StripY>(p, row.row);
        const i64 o = row.offset;
        born_update_e_run<Accuracy, T, StripX, StripY, CurlBg, CurlSc, Element>(
            bg.ey + o, bg.hx + o, bg.hz + o, bg.psi_ey_x + o, bg.psi_ey_y + o, sc.ey + o, sc.hx + o, sc.hz + o,
            sc.psi_ey_x + o, sc.psi_ey_y + o, k.ca.shot(row.shot, g.n_cells) + row.cells,
            k.cb.shot(row.shot, g.n_cells) + row.cells, k.delta_ca.shot(row.shot, g.n_cells) + row.cells,
            k.delta_cb.shot(row.shot, g.n_cells) + row.cells, CurlBg ? curl + o : nullptr,
            CurlSc ? curl_sc + o : nullptr, c0, c1, g.nx, run.rdy, run.rdx, pr.ax, pr.bx, pr.kx, pr.ay, pr.by, pr.inv_ky);
    });
}

// A tile through the E part of a step: the E snapshots
// (ey at the start of the E update, which the H update leaves alone), then
// the joint E update with the curls of a stored step.
template <int Accuracy, typename T, typename Element>
void born_e_step_rows(const BornRun<T>& run, const Fields<T>& bg, const Fields<T>& sc, const RowPlan<Accuracy>& plan,
                      const BornStep& step, const Tile& tile) {
    const Grid& g = run.grid;
    auto* e = static_cast<Element*>(step.e);
    auto* e_sc = static_cast<Element*>(step.e_sc);
    auto* curl = static_cast<Element*>(step.curl);
    auto* curl_sc = static_cast<Element*>(step.curl_sc);
    if (e != nullptr) store_e_rows<Accuracy>(bg.ey, e, g, tile);
    if (e_sc != nullptr) store_e_rows<Accuracy>(sc.ey, e_sc, g, tile);
    with_flags([&]<bool CurlBg, bool CurlSc>() {
        born_e_rows<Accuracy, T, CurlBg, CurlSc, Element>(run, bg, sc, plan, tile, curl, curl_sc);
    }, curl != nullptr, curl_sc != nullptr);
}

// Sources into both sets, then the scattered and background recordings.
template <typename T>
void born_transducers(const BornRun<T>& run, const Fields<T>& bg, const Fields<T>& sc, i64 t) {
    const Grid& g = run.grid;
    run.transducers.inject(bg.ey, run.prepared_source, t, g);
    run.transducers.inject(sc.ey, run.delta_prepared_source, t, g);
    run.transducers.record(run.receiver_amplitudes_sc, sc.ey, t, g);
    if (run.receiver_amplitudes != nullptr) run.transducers.record(run.receiver_amplitudes, bg.ey, t, g);
}

// run_born_forward with the streams' element type fixed, step by step: the
// H update of each set, the E part of every row, the transducers.
template <int Accuracy, typename T, typename Element>
void run_born_forward_steps(const BornRun<T>& run, const Fields<T>& bg, const Fields<T>& sc, i64 t0, i64 nt,
                            const BornStreams* streams) {
    const Grid& g = run.grid;
    const RowPlan<Accuracy> plan(g);
    for (i64 t = t0; t < t0 + nt; ++t) {
        const BornStep step = streams != nullptr ? born_step<Element>(*streams, t, g) : BornStep{};
        tm_update_h<Accuracy>(run.cq, bg, run.profiles, g, run.rdy, run.rdx);
        tm_update_h<Accuracy>(run.cq, sc, run.profiles, g, run.rdy, run.rdx);
        for (i64 s = 0; s < g.n_shots; ++s) {
            born_e_step_rows<Accuracy, T, Element>(run, bg, sc, plan, step, Tile::whole(g, s));
        }
        born_transducers(run, bg, sc, t);
    }
}

// The blocked schedule of run_born_forward (see run_forward_blocked).
template <int Accuracy, typename T, typename Element>
void run_born_forward_blocked(const BornRun<T>& run, const Fields<T>& bg, const Fields<T>& sc, i64 t0, i64 nt,
                              const BornStreams* streams, const Wavefront& w) {
    const Grid& g = run.grid;
    const RowPlan<Accuracy> plan(g);
    const Transducers<T>& tr = run.transducers;
    typename Transducers<T>::Index index;
    for (i64 s = 0; s < g.n_shots; ++s) {
        tr.index_shot(index, s, g);
        const auto h_rows = [&](i64, i64 r0, i64 r1, i64 c0, i64 c1) {
            const Tile tile{s, r0, r1, c0, c1};
            update_h_rows<Accuracy>(run.cq, bg, run.profiles, g, plan, tile, run.rdy, run.rdx);
            update_h_rows<Accuracy>(run.cq, sc, run.profiles, g, plan, tile, run.rdy, run.rdx);
        };
        const auto e_rows = [&](i64 t, i64 r0, i64 r1, i64 c0, i64 c1) {
            const Tile tile{s, r0, r1, c0, c1};
            const BornStep step = streams != nullptr ? born_step<Element>(*streams, t, g) : BornStep{};
            born_e_step_rows<Accuracy, T, Element>(run, bg, sc, plan, step, tile);
            tr.inject_rows(index, bg.ey, run.prepared_source, t, tile, g);
            tr.inject_rows(index, sc.ey, run.delta_prepared_source, t, tile, g);
            tr.record_rows(index, run.receiver_amplitudes_sc, sc.ey, t, tile, g);
            if (run.receiver_amplitudes != nullptr) tr.record_rows(index, run.receiver_amplitudes, bg.ey, t, tile, g);
        };
        run_wavefront(w, t0, nt, h_rows, e_rows);
    }
}

// The shape run_born_forward runs a call with: a step streams the two field
// sets (six arrays each but the shared coefficients: ca, cb, cq, delta_ca,
// delta_cb and three field arrays of each set, written and read) and the
// four streams when stored.
template <int Accuracy, typename T, typename Element>
Wavefront born_wavefront(const BornRun<T>& run, i64 nt, const BornStreams* streams) {
    const Grid& g = run.grid;
    if (!run.transducers.indexable()) return {g.ny, Accuracy / 2, 1, 1, g.nx, 0};
    i64 bytes = 11 * i64{sizeof(T)};
    if (streams != nullptr) bytes += 4 * i64{sizeof(Element)};
    const i64 row_bytes = bytes * g.nx;
    return choose_wavefront(g.ny, g.nx, Accuracy / 2, row_bytes, row_bytes * g.ny * g.n_shots, nt);
}

// Runs steps t0 ... t0 + nt - 1 of both fields; `streams` is null for the
// kernel without storage. Calls large enough to gain run blocked, the others
// step by step, with the same results to the bit.
template <int Accuracy, typename T>
void run_born_forward(const BornRun<T>& run, const Fields<T>& bg, const Fields<T>& sc, i64 t0, i64 nt,
                      const BornStreams* streams) {
    with_snapshot_element<T>(streams != nullptr && streams->bf16, [&]<typename Element>() {
        const Wavefront w = born_wavefront<Accuracy, T, Element>(run, nt, streams);
        if (w.blocked()) {
            run_born_forward_blocked<Accuracy, T, Element>(run, bg, sc, t0, nt, streams, w);
        } else {
            run_born_forward_steps<Accuracy, T, Element>(run, bg, sc, t0, nt, streams);
        }
    });
}

}  // namespace murv::tm2d
