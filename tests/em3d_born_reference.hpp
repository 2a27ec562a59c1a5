// A deliberately plain EM3D Born forward model for the tests, built on the
// single-set reference of em3d_reference.hpp: a background and a scattered
// field set advanced together, one cell at a time. Nothing here is shared
// with the library's kernels.
//
// One step, each phase for every shot before the next:
//   1. the H update of the background set, then of the scattered set (the
//      same cq, profiles and strips; each set its own memories);
//   2. one E sweep over the box: per cell the background curl terms, the
//      background captures (E before the update, the curl terms without cb),
//      the scattered curl terms, the scattered captures, then per component
//        e_sc <- fma(e_sc, ca, fma(e, delta_ca, fma(curl_sc, cb, curl * delta_cb)))
//        e    <- fma(e, ca, curl * cb)
//      with delta_ca indexed like ca and delta_cb like cb;
//   3. sources: the prepared source into the background component, then the
//      tangent source into the scattered one;
//   4. receivers: the scattered recording, then the background one.
//
// Snapshot groups (background E, background curl, scattered E, scattered
// curl) are [k][n_shots][nz][ny][nx] each; a group is written on a stored
// step when storage is usable, the group is asked for (the background ones
// by their flags, the scattered ones always) and all three of its buffers
// are given.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "em3d_reference.hpp"

namespace em3d_born_ref {

using em3d_ref::i64;
using em3d_ref::kX;
using em3d_ref::kY;
using em3d_ref::kZ;

// The four snapshot groups, in storage order.
enum Group : int { kBackgroundE = 0, kBackgroundCurl = 1, kScatteredE = 2, kScatteredCurl = 3 };
inline const char* const kGroupNames[4] = {"background E", "background curl", "scattered E", "scattered curl"};

// The Born model: the forward model and the perturbations of ca (laid out
// like ca) and of cb (laid out like cb).
template <typename T>
struct Model {
    em3d_ref::Model<T> base;
    std::vector<T> delta_ca, delta_cb;

    T delta_ca_at(i64 s, i64 cell) const { return base.at(delta_ca, base.ca_batched, base.grid, s, cell); }
    T delta_cb_at(i64 s, i64 cell) const { return base.at(delta_cb, base.cb_batched, base.grid, s, cell); }
};

// Both field sets and both recordings ([t][n_shots][per_shot]; an empty
// recording stands for a null pointer).
template <typename T>
struct State {
    em3d_ref::Fields<T> bg, sc;
    std::vector<T> record, record_sc;
};

// What the storing kernel is given: twelve buffers [k][n_shots][cells], the
// storage parameters and the two background flags. A buffer that is not
// `present` stands for a null pointer.
template <typename T>
struct Storage {
    std::vector<T> buffer[4][3];
    bool present[4][3] = {{true, true, true}, {true, true, true}, {true, true, true}, {true, true, true}};
    i64 storage_mode = 0, storage_format = 0, snapshot_bytes = 0;
    bool store_e = false, store_curl = false;
    i64 step_ratio = 1;

    bool usable(i64 cells) const {
        return storage_mode == 0 && storage_format == 0 && snapshot_bytes == cells * static_cast<i64>(sizeof(T));
    }
    bool written(int group, i64 cells) const {
        const bool asked = group == kBackgroundE ? store_e : group == kBackgroundCurl ? store_curl : true;
        return usable(cells) && asked && present[group][0] && present[group][1] && present[group][2];
    }
    i64 interval() const { return step_ratio > 1 ? step_ratio : 1; }
};

// The start of row k of each written buffer (null where nothing is written).
template <typename T>
struct CaptureRows {
    T* row[4][3] = {};
};

// The Born E sweep of all shots, capturing into `rows` when given.
template <int A, typename T>
void update_e(const Model<T>& m, em3d_ref::Fields<T>& bg, em3d_ref::Fields<T>& sc, const CaptureRows<T>* rows) {
    const em3d_ref::Grid& g = m.base.grid;
    if (!em3d_ref::updates_run<A>(g)) return;
    const i64 cells = g.cells();
    std::vector<T>* e[3] = {&bg.ex, &bg.ey, &bg.ez};
    std::vector<T>* e_sc[3] = {&sc.ex, &sc.ey, &sc.ez};
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 z = 0; z < g.n[kZ]; ++z) {
            for (i64 y = 0; y < g.n[kY]; ++y) {
                for (i64 x = 0; x < g.n[kX]; ++x) {
                    const i64 c[3] = {z, y, x};
                    if (!em3d_ref::in_box<A>(g, c)) continue;
                    const i64 cell = g.cell(c);
                    const i64 i = s * cells + cell;
                    T curl[3], curl_sc[3];
                    em3d_ref::curl<A, T>(m.base, bg, s, c, curl);
                    if (rows != nullptr) {
                        for (int k = 0; k < 3; ++k) {
                            if (T* r = rows->row[kBackgroundE][k]) r[i] = (*e[k])[i];
                            if (T* r = rows->row[kBackgroundCurl][k]) r[i] = curl[k];
                        }
                    }
                    em3d_ref::curl<A, T>(m.base, sc, s, c, curl_sc);
                    if (rows != nullptr) {
                        for (int k = 0; k < 3; ++k) {
                            if (T* r = rows->row[kScatteredE][k]) r[i] = (*e_sc[k])[i];
                            if (T* r = rows->row[kScatteredCurl][k]) r[i] = curl_sc[k];
                        }
                    }
                    const T ca = m.base.ca_at(s, cell), cb = m.base.cb_at(s, cell);
                    const T dca = m.delta_ca_at(s, cell), dcb = m.delta_cb_at(s, cell);
                    for (int k = 0; k < 3; ++k) {
                        const T old = (*e[k])[i];
                        const T p = curl[k] * dcb;
                        const T q = std::fma(curl_sc[k], cb, p);
                        const T r = std::fma(old, dca, q);
                        (*e_sc[k])[i] = std::fma((*e_sc[k])[i], ca, r);
                        (*e[k])[i] = std::fma(old, ca, curl[k] * cb);
                    }
                }
            }
        }
    }
}

// Runs the absolute steps step_start ... step_start + nt - 1. `source` and
// `delta_source` are [t][n_shots][per_shot] series (empty: not given); the
// locations and component of both come from `sources`. `storage` may be
// null.
template <int A, typename T>
void forward(const Model<T>& m, const em3d_ref::Sources<T>& sources, const std::vector<T>& delta_source,
             const em3d_ref::Receivers& receivers, Storage<T>* storage, State<T>& st, i64 step_start, i64 nt) {
    const em3d_ref::Grid& g = m.base.grid;
    const i64 cells = g.cells();
    bool written[4] = {false, false, false, false};
    bool any = false;
    for (int j = 0; j < 4; ++j) any |= written[j] = storage != nullptr && storage->written(j, cells);
    const i64 r = storage != nullptr ? storage->interval() : 1;

    for (i64 t = step_start; t < step_start + nt; ++t) {
        CaptureRows<T> rows;
        const bool stored = any && t >= 0 && t % r == 0;
        if (stored) {
            for (int j = 0; j < 4; ++j) {
                for (int k = 0; k < 3; ++k) {
                    if (written[j]) rows.row[j][k] = storage->buffer[j][k].data() + (t / r) * g.n_shots * cells;
                }
            }
        }

        em3d_ref::update_h<A, T>(m.base, st.bg);
        em3d_ref::update_h<A, T>(m.base, st.sc);
        update_e<A, T>(m, st.bg, st.sc, stored ? &rows : nullptr);

        const auto inject = [&](em3d_ref::Fields<T>& f, const std::vector<T>& series) {
            if (series.empty()) return;
            std::vector<T>& target = em3d_ref::component(f, sources.component);
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 j = 0; j < sources.per_shot; ++j) {
                    const i64 loc = sources.locations[s * sources.per_shot + j];
                    if (em3d_ref::active(loc, cells)) {
                        target[s * cells + loc] += series[(t * g.n_shots + s) * sources.per_shot + j];
                    }
                }
            }
        };
        inject(st.bg, sources.series);
        inject(st.sc, delta_source);

        const auto record = [&](std::vector<T>& out, em3d_ref::Fields<T>& f) {
            if (out.empty()) return;
            const std::vector<T>& v = em3d_ref::component(f, receivers.component);
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 j = 0; j < receivers.per_shot; ++j) {
                    const i64 loc = receivers.locations[s * receivers.per_shot + j];
                    out[(t * g.n_shots + s) * receivers.per_shot + j] =
                        em3d_ref::active(loc, cells) ? v[s * cells + loc] : static_cast<T>(0);
                }
            }
        };
        record(st.record_sc, st.sc);
        record(st.record, st.bg);
    }
}

}  // namespace em3d_born_ref
