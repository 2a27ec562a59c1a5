// TM2D forward time loop: per step the H update, the E update (plain, with
// the epsilon/sigma snapshot streams, or with multi-pole dispersion), source
// injection, the dispersion state update and receiver recording.
#pragma once

#include <cstdint>

#include "common/bf16.hpp"
#include "common/shot_blocks.hpp"
#include "common/snapshot_schedule.hpp"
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
};

// The E update's by-products into the snapshot streams, as elements of type
// Element (T, or uint16_t for bfloat16); Delta / Mean select the streams
// written.
template <typename T, typename ElementType, bool Delta, bool Mean>
struct StreamSink {
    static constexpr bool delta = Delta;
    static constexpr bool mean = Mean;
    using Element = ElementType;
    [[gnu::always_inline]] static Element store(T v) { return snapshot_element<Element>(v); }
};

// Multi-pole dispersion: disp_a/b/c [n_poles][cells], disp_state
// [n_shots][n_poles][cells], ey_prev [n_shots][cells].
template <typename T>
struct Dispersion {
    const T *decay, *drive, *coupling;  // disp_a, disp_b, disp_c
    T *state, *ey_prev;
    i64 n_poles;

    // ey_prev <- E^n over the E region, before the E update.
    template <int Accuracy>
    void keep_previous(const T* ey, const Grid& g) const {
        for_each_e_row<Accuracy>(g, [&](i64 s, i64 row, i64 c0, i64 c1) {
            const i64 o = s * g.n_cells + row;
            for (i64 c = c0; c < c1; ++c) ey_prev[o + c] = ey[o + c];
        });
    }

    // ey += sum_p c_p J_p over the E region, with the states of the step start.
    template <int Accuracy>
    void add_poles(T* ey, const Grid& g) const {
        if (n_poles < 1) return;
        for_each_e_row<Accuracy>(g, [&](i64 s, i64 row, i64 c0, i64 c1) {
            T* e = ey + s * g.n_cells + row;
            for (i64 c = c0; c < c1; ++c) {
                T sum = T{};
                for (i64 p = 0; p < n_poles; ++p) {
                    sum += coupling[p * g.n_cells + row + c] * state[(s * n_poles + p) * g.n_cells + row + c];
                }
                e[c] += sum;
            }
        });
    }

    // J_p <- a_p J_p + b_p (E^n + E^{n+1}) over every cell of every shot.
    void update_states(const T* ey, const Grid& g) const {
        if (g.n_shots < 1 || g.n_cells < 1 || n_poles < 1) return;
        for (i64 s = 0; s < g.n_shots; ++s) {
            const T* e_new = ey + s * g.n_cells;
            const T* e_old = ey_prev + s * g.n_cells;
            for (i64 p = 0; p < n_poles; ++p) {
                T* j = state + (s * n_poles + p) * g.n_cells;
                const T* pa = decay + p * g.n_cells;
                const T* pb = drive + p * g.n_cells;
                for (i64 i = 0; i < g.n_cells; ++i) j[i] = pa[i] * j[i] + pb[i] * (e_old[i] + e_new[i]);
            }
        }
    }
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
    const Grid& g = run.grid;
    if (d != nullptr && m != nullptr) {
        tm_update_e<Accuracy, T, StreamSink<T, Element, true, true>>(run.ca, run.cb, f, run.profiles, g, run.rdy, run.rdx, d, m);
    } else if (d != nullptr) {
        tm_update_e<Accuracy, T, StreamSink<T, Element, true, false>>(run.ca, run.cb, f, run.profiles, g, run.rdy, run.rdx, d, m);
    } else {
        tm_update_e<Accuracy, T, StreamSink<T, Element, false, true>>(run.ca, run.cb, f, run.profiles, g, run.rdy, run.rdx, d, m);
    }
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
            const i64 k = run.schedule.index(t);
            const auto block = [&](void* stream) {
                return reinterpret_cast<Element*>(SnapshotSchedule::block(static_cast<char*>(stream), k, g.n_shots,
                                                                          g.n_cells, i64{sizeof(Element)}));
            };
            delta = block(streams->epsilon);
            mean = block(streams->sigma);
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

// Runs steps t0 ... t0 + nt - 1. `streams` may be null (no snapshot storage);
// `dispersion` is null when dispersion is off. They never come together.
template <int Accuracy, typename T>
void run_forward(const ForwardRun<T>& run, const Fields<T>& f, i64 t0, i64 nt, const ForwardStreams* streams,
                 const Dispersion<T>* dispersion) {
    with_snapshot_element<T>(streams != nullptr && streams->bf16, [&]<typename Element>() {
        run_forward_steps<Accuracy, T, Element>(run, f, t0, nt, streams, dispersion);
    });
}

}  // namespace murv::tm2d
