// Time loops of the EM3D forward and the Born forward, over the field
// updates of updates.hpp.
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
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "common/checked.hpp"
#include "common/coefficient.hpp"
#include "common/constants.hpp"
#include "common/shot_blocks.hpp"
#include "common/wavefront.hpp"
#include "em3d/dispersion.hpp"
#include "em3d/grid.hpp"
#include "em3d/snapshot_groups.hpp"
#include "em3d/updates.hpp"

namespace murv::em3d {

// The sources of one shot inside a tile: field += series[t][s][j] at each,
// in ascending cell order and ascending j within a cell, as add_at adds them.
// A count below 1 has no series row to form.
template <typename T>
void inject_in(const LocationIndex& index, T* field, const T* series, i64 count, i64 t, const Grid& g,
               const Tile& tile) {
    if (count < 1) return;
    T* e = field + tile.s * g.n_cells;
    const T* row = series + (t * g.n_shots + tile.s) * count;
    for_each_location_in(index, g, tile, [&](i64 loc, i64 j) { e[loc] += row[j]; });
}

// The receivers of one shot inside a tile: series[t][s][j] = field there.
template <typename T>
void record_in(const LocationIndex& index, T* series, const T* field, i64 count, i64 t, const Grid& g,
               const Tile& tile) {
    if (count < 1) return;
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

// The shape a call runs with; elements: those a step streams per cell.
// This refines choose_wavefront, which serves TM2D as it stands: a TM2D row
// is short, so a window of rows at its fixed depth fits the budget and
// pays, whereas an EM3D plane is a grid of rows, so the step-by-step limit
// and the depth need rules of their own (both measured, below). Step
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
