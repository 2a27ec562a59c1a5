// TM2D forward time loop: per step the H update, the E update (plain, with
// the epsilon/sigma snapshot streams, or with multi-pole dispersion, see
// dispersion.hpp), source injection, the dispersion state update and
// receiver recording.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/bf16.hpp"
#include "common/shot_blocks.hpp"
#include "common/snapshot_schedule.hpp"
#include "common/static_flags.hpp"
#include "common/wavefront.hpp"
#include "tm2d/dispersion.hpp"
#include "tm2d/updates.hpp"
#include "zivoved_A.h"

namespace murv::tm2d {

// Sources and receivers of all shots.
template <typename T>
struct Transducers {
    const i64* source_locations;
    const i64* receiver_locations;
    i64 n_sources_per_shot, n_receivers_per_shot;

    // ey[s][loc] += series[t][s][j] at every active source.
    void inject(T* ey, const T* series, i64 t, const Grid& g) const {
        add_at(ey, series, source_locations, n_sources_per_shot, t, g.blocks());
    }

    // record[t][s][j] = ey[s][loc] at every active receiver.
    void record(T* out, const T* ey, i64 t, const Grid& g) const {
        sample_at(out, ey, receiver_locations, n_receivers_per_shot, t, g.blocks());
    }

    // Whether the locations of a shot fit a LocationIndex.
    bool indexable() const {
        return LocationIndex::fits(n_sources_per_shot) && LocationIndex::fits(n_receivers_per_shot);
    }

    // The sources and receivers of shot s, indexed by cell.
    struct Index {
        LocationIndex sources, receivers;
    };
    void index_shot(Index& index, i64 s, const Grid& g) const {
        const auto shot = [&](const i64* locations, i64 count) {
            return locations != nullptr && count > 0 ? locations + s * count : nullptr;
        };
        index.sources.build(shot(source_locations, n_sources_per_shot), n_sources_per_shot, g.blocks());
        index.receivers.build(shot(receiver_locations, n_receivers_per_shot), n_receivers_per_shot, g.blocks());
    }

    // inject and record within a tile of shot tile.s. A count below 1 has no
    // series row to form.
    void inject_rows(const Index& index, T* ey, const T* series, i64 t, const Tile& tile, const Grid& g) const {
        if (n_sources_per_shot < 1) return;
        T* e = ey + tile.s * g.n_cells;
        const T* row = series + (t * g.n_shots + tile.s) * n_sources_per_shot;
        in_tile(index.sources, tile, g, [&](i64 loc, i64 j) { e[loc] += row[j]; });
    }
    void record_rows(const Index& index, T* out, const T* ey, i64 t, const Tile& tile, const Grid& g) const {
        if (n_receivers_per_shot < 1) return;
        const T* e = ey + tile.s * g.n_cells;
        T* row = out + (t * g.n_shots + tile.s) * n_receivers_per_shot;
        in_tile(index.receivers, tile, g, [&](i64 loc, i64 j) { row[j] = e[loc]; });
    }

  private:
    template <typename Fn>
    static void in_tile(const LocationIndex& index, const Tile& tile, const Grid& g, Fn&& fn) {
        index.for_each_in(tile.r0 * g.nx, tile.r1 * g.nx, [&](i64 loc, i64 j) {
            const i64 c = loc % g.nx;
            if (c >= tile.c0 && c < tile.c1) fn(loc, j);
        });
    }
};

// The E update's by-products into the snapshot streams, as elements of type
// Element (T, or uint16_t for bfloat16); Delta / Mean select the streams
// written.
template <typename T, typename ElementType, bool Delta, bool Mean>
struct ByproductStreams {
    static constexpr bool delta = Delta;
    static constexpr bool mean = Mean;
    using Element = ElementType;
    [[gnu::always_inline]] static Element store(T v) { return snapshot_element<Element>(v); }
};

// Snapshot streams of a forward run: [k][n_shots][ny][nx] each.
struct ForwardStreams {
    void* epsilon;  // delta by-product; null when not stored
    void* sigma;    // mean by-product; null when not stored
    bool bf16;
};

// Everything one forward run needs besides the fields.
template <typename T>
struct ForwardRun {
    Grid grid;
    Profiles<T> profiles;
    Coefficient<T> ca, cb, cq;
    T rdy, rdx;
    const T* prepared_source;
    T* receiver_amplitudes;
    Transducers<T> transducers;
    SnapshotSchedule schedule;
};

// An E update writing the streams that have a destination (at least one).
template <int Accuracy, typename T, typename Element>
void update_e_with_streams(const ForwardRun<T>& run, const Fields<T>& f, Element* d, Element* m) {
    const auto update = [&]<bool Delta, bool Mean>() __attribute__((always_inline)) {
        tm_update_e<Accuracy, T, ByproductStreams<T, Element, Delta, Mean>>(run.ca, run.cb, f, run.profiles, run.grid,
                                                                             run.rdy, run.rdx, d, m);
    };
    if (d != nullptr && m != nullptr) {
        update.template operator()<true, true>();
    } else if (d != nullptr) {
        update.template operator()<true, false>();
    } else {
        update.template operator()<false, true>();
    }
}

// A stream's snapshot of step t, at shot 0; null when not stored.
template <typename Element, typename T>
Element* stream_block(const ForwardRun<T>& run, void* stream, i64 t) {
    return snapshot_block<Element>(stream, run.schedule.index(t), run.grid.blocks());
}

// run_forward with the streams' element type fixed.
template <int Accuracy, typename T, typename Element>
void run_forward_steps(const ForwardRun<T>& run, const Fields<T>& f, i64 t0, i64 nt, const ForwardStreams* streams,
                       const Dispersion<T>* dispersion) {
    const Grid& g = run.grid;
    for (i64 t = t0; t < t0 + nt; ++t) {
        tm_update_h<Accuracy>(run.cq, f, run.profiles, g, run.rdy, run.rdx);
        // Destinations of the streams due at this step, if any.
        Element* delta = nullptr;
        Element* mean = nullptr;
        if (streams != nullptr) {
            delta = stream_block<Element>(run, streams->epsilon, t);
            mean = stream_block<Element>(run, streams->sigma, t);
        }
        if (delta != nullptr || mean != nullptr) {
            update_e_with_streams<Accuracy, T, Element>(run, f, delta, mean);
        } else {
            // The pole terms use E^n of the E region and the states of the
            // step start; the E update changes only the E region.
            if (dispersion != nullptr) dispersion->template keep_previous<Accuracy>(f.ey, g);
            tm_update_e<Accuracy>(run.ca, run.cb, f, run.profiles, g, run.rdy, run.rdx);
            if (dispersion != nullptr) dispersion->template add_poles<Accuracy>(f.ey, g);
        }
        run.transducers.inject(f.ey, run.prepared_source, t, g);
        if (dispersion != nullptr) dispersion->update_states(f.ey, g);
        run.transducers.record(run.receiver_amplitudes, f.ey, t, g);
    }
}

// The blocked schedule of run_forward: the rows of each shot advance
// w.depth steps per pass (see run_wavefront), and each row receives the
// operations of run_forward_steps in their order.
template <int Accuracy, typename T, typename Element>
void run_forward_blocked(const ForwardRun<T>& run, const Fields<T>& f, i64 t0, i64 nt, const ForwardStreams* streams,
                         const Dispersion<T>* dispersion, const Wavefront& w) {
    const Grid& g = run.grid;
    const RowPlan<Accuracy> plan(g);
    typename Transducers<T>::Index index;
    for (i64 s = 0; s < g.n_shots; ++s) {
        run.transducers.index_shot(index, s, g);
        const auto h_rows = [&](i64, i64 r0, i64 r1, i64 c0, i64 c1) {
            update_h_rows<Accuracy>(run.cq, f, run.profiles, g, plan, Tile{s, r0, r1, c0, c1}, run.rdy, run.rdx);
        };
        const auto e_rows = [&](i64 t, i64 r0, i64 r1, i64 c0, i64 c1) {
            const Tile tile{s, r0, r1, c0, c1};
            Element* delta = streams != nullptr ? stream_block<Element>(run, streams->epsilon, t) : nullptr;
            Element* mean = streams != nullptr ? stream_block<Element>(run, streams->sigma, t) : nullptr;
            const auto update = [&]<bool Delta, bool Mean>() {
                using Sink = ByproductStreams<T, Element, Delta, Mean>;
                sweep_e_rows<Accuracy>(g, plan, tile,
                                       EUpdate<Accuracy, T, Sink>{run.ca, run.cb, f, run.profiles, g, run.rdy,
                                                                  run.rdx, delta, mean});
            };
            if (delta != nullptr || mean != nullptr) {
                with_flags(update, delta != nullptr, mean != nullptr);
            } else {
                if (dispersion != nullptr) dispersion->template keep_previous<Accuracy>(f.ey, g, tile);
                sweep_e_rows<Accuracy>(g, plan, tile,
                                       EUpdate<Accuracy, T, NoByproducts<T>>{run.ca, run.cb, f, run.profiles, g,
                                                                             run.rdy, run.rdx, nullptr, nullptr});
                if (dispersion != nullptr) dispersion->template add_poles<Accuracy>(f.ey, g, tile);
            }
            run.transducers.inject_rows(index, f.ey, run.prepared_source, t, tile, g);
            if (dispersion != nullptr) dispersion->update_states(f.ey, g, tile);
            run.transducers.record_rows(index, run.receiver_amplitudes, f.ey, t, tile, g);
        };
        run_wavefront(w, t0, nt, h_rows, e_rows);
    }
}

// The shape run_forward runs a call with: a step streams the six field and
// coefficient arrays, the written streams and the dispersion arrays.
template <int Accuracy, typename T, typename Element>
Wavefront forward_wavefront(const ForwardRun<T>& run, i64 nt, const ForwardStreams* streams,
                            const Dispersion<T>* dispersion) {
    const Grid& g = run.grid;
    if (!run.transducers.indexable()) return {g.ny, Accuracy / 2, 1, 1, g.nx, 0};
    i64 bytes = 6 * i64{sizeof(T)};
    if (streams != nullptr) bytes += i64{sizeof(Element)} * ((streams->epsilon != nullptr) + (streams->sigma != nullptr));
    if (dispersion != nullptr) bytes += i64{sizeof(T)} * dispersion->elements_per_cell();
    const i64 row_bytes = bytes * g.nx;
    return choose_wavefront(g.ny, g.nx, Accuracy / 2, row_bytes, row_bytes * g.ny * g.n_shots, nt);
}

// Runs steps t0 ... t0 + nt - 1. `streams` may be null (no snapshot storage);
// `dispersion` is null when dispersion is off. They never come together.
// Calls large enough to gain run blocked, the others step by step; both give
// the same results to the bit.
template <int Accuracy, typename T>
void run_forward(const ForwardRun<T>& run, const Fields<T>& f, i64 t0, i64 nt, const ForwardStreams* streams,
                 const Dispersion<T>* dispersion) {
    with_snapshot_element<T>(streams != nullptr && streams->bf16, [&]<typename Element>() {
        const Wavefront w = forward_wavefront<Accuracy, T, Element>(run, nt, streams, dispersion);
        if (w.blocked()) {
            run_forward_blocked<Accuracy, T, Element>(run, f, t0, nt, streams, dispersion, w);
        } else {
            run_forward_steps<Accuracy, T, Element>(run, f, t0, nt, streams, dispersion);
        }
    });
}

}  // namespace murv::tm2d
