// TM2D forward time loop: per step the H update, the E update (plain, with
// the epsilon/sigma snapshot streams, or with multi-pole dispersion), source
// injection, the dispersion state update and receiver recording.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bf16.hpp"
#include "common/checked.hpp"
#include "common/slot_map.hpp"
#include "tm2d/updates.hpp"
#include "zivoved_A.h"

namespace murv::tm2d {

// A location outside [0, n_cells) is inactive: nothing is read or written
// for it.
inline bool active(i64 location, const Grid& g) { return location >= 0 && location < g.n_cells; }

// field[s][loc_j] += series[t][s][j] for every shot s and active location j.
template <typename T>
void add_at(T* field, const T* series, const i64* locations, i64 count, i64 t, const Grid& g) {
    if (count < 1) return;
    for (i64 s = 0; s < g.n_shots; ++s) {
        const i64* loc = locations + s * count;
        const T* row = series + (t * g.n_shots + s) * count;
        T* f = field + s * g.n_cells;
        for (i64 j = 0; j < count; ++j) {
            if (active(loc[j], g)) f[loc[j]] += row[j];
        }
    }
}

// series[t][s][j] = field[s][loc_j] for every shot s and active location j;
// inactive locations keep their element.
template <typename T>
void sample_at(T* series, const T* field, const i64* locations, i64 count, i64 t, const Grid& g) {
    if (count < 1) return;
    for (i64 s = 0; s < g.n_shots; ++s) {
        const i64* loc = locations + s * count;
        T* row = series + (t * g.n_shots + s) * count;
        const T* f = field + s * g.n_cells;
        for (i64 j = 0; j < count; ++j) {
            if (active(loc[j], g)) row[j] = f[loc[j]];
        }
    }
}

// Sources and receivers of all shots.
template <typename T>
struct Transducers {
    const i64* source_locations;
    const i64* receiver_locations;
    i64 n_sources_per_shot, n_receivers_per_shot;

    // ey[s][loc] += series[t][s][j] at every active source.
    void inject(T* ey, const T* series, i64 t, const Grid& g) const {
        add_at(ey, series, source_locations, n_sources_per_shot, t, g);
    }

    // record[t][s][j] = ey[s][loc] at every active receiver.
    void record(T* out, const T* ey, i64 t, const Grid& g) const {
        sample_at(out, ey, receiver_locations, n_receivers_per_shot, t, g);
    }
};

// Snapshot index of absolute step t, or -1 when t is not a snapshot step.
inline i64 snapshot_index(i64 t, i64 step_ratio) { return t % step_ratio == 0 ? t / step_ratio : -1; }

// Snapshot k of a stream [k][n_shots][ny][nx] of `element_size`-byte
// elements; null for an absent stream, and for a snapshot whose byte offset
// is not representable, which no buffer can hold.
template <typename Byte>
Byte* snapshot_at(Byte* stream, i64 k, const Grid& g, i64 element_size) {
    static_assert(sizeof(Byte) == 1);
    if (stream == nullptr || k < 0) return nullptr;
    const std::optional<i64> offset = checked_product({k, g.n_shots, g.n_cells, element_size});
    return offset ? stream + *offset : nullptr;
}

// The E update's by-products into the snapshot streams: elements of type T,
// or bfloat16 when Bf16; Delta / Mean select the streams written.
template <typename T, bool Bf16, bool Delta, bool Mean>
struct StreamSink {
    static constexpr bool delta = Delta;
    static constexpr bool mean = Mean;
    using Element = std::conditional_t<Bf16, std::uint16_t, T>;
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

// Whether a storage record holds every stream that an operation-1 plan with
// material gradients writes in its forward half and reads in its reverse
// half (the epsilon and sigma streams). A gradient is never formed from
// memory the forward half did not write.
inline bool storage_covers_gradient_streams(const murv_native_plan_config& c, const murv_native_storage* storage) {
    const bool eps = (c.flags & MURV_FLAG_EPSILON_REQUIRES_GRAD) != 0;
    const bool sig = (c.flags & MURV_FLAG_SIGMA_REQUIRES_GRAD) != 0;
    if (c.operation != MURV_NATIVE_OP_VJP || (!eps && !sig)) return true;
    const unsigned needed = sig ? storage_buffer::tm::sigma_snapshots + 1 : storage_buffer::tm::epsilon_snapshots + 1;
    return storage != nullptr && storage->buffer_count >= needed;
}

// The same rule for the Born streams: an operation-2 plan that asks for the
// delta_ca (delta_cb) gradient needs the background E (curl) stream stored by
// its forward half (flag bit 10, 11) and counted by the storage record; an
// operation-3 plan reads all four Born streams.
inline bool storage_covers_born_streams(const murv_native_plan_config& c, const murv_native_storage* storage) {
    namespace sb = storage_buffer::tm;
    const unsigned count = storage != nullptr ? storage->buffer_count : 0;
    if (c.operation == MURV_NATIVE_OP_SECOND_VJP) return count >= sb::curl_snapshots_sc + 1;
    if (c.operation != MURV_NATIVE_OP_JVP) return true;
    if ((c.flags & MURV_FLAG_DELTA_CA_REQUIRES_GRAD) &&
        (!(c.flags & MURV_FLAG_TM2D_STORE_E_SNAPSHOTS) || count < sb::e_snapshots + 1)) {
        return false;
    }
    if ((c.flags & MURV_FLAG_DELTA_CB_REQUIRES_GRAD) &&
        (!(c.flags & MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS) || count < sb::curl_snapshots + 1)) {
        return false;
    }
    return true;
}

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
    i64 step_ratio;
};

// An E update writing the streams that have a destination (at least one).
template <int Accuracy, typename T, bool Bf16>
void update_e_with_streams(const ForwardRun<T>& run, const Fields<T>& f, void* delta, void* mean) {
    using E = std::conditional_t<Bf16, std::uint16_t, T>;
    auto* d = static_cast<E*>(delta);
    auto* m = static_cast<E*>(mean);
    const Grid& g = run.grid;
    if (d != nullptr && m != nullptr) {
        tm_update_e<Accuracy, T, StreamSink<T, Bf16, true, true>>(run.ca, run.cb, f, run.profiles, g, run.rdy, run.rdx, d, m);
    } else if (d != nullptr) {
        tm_update_e<Accuracy, T, StreamSink<T, Bf16, true, false>>(run.ca, run.cb, f, run.profiles, g, run.rdy, run.rdx, d, m);
    } else {
        tm_update_e<Accuracy, T, StreamSink<T, Bf16, false, true>>(run.ca, run.cb, f, run.profiles, g, run.rdy, run.rdx, d, m);
    }
}

// Runs steps t0 ... t0 + nt - 1. `streams` may be null (no snapshot storage);
// `dispersion` is null when dispersion is off. They never come together.
template <int Accuracy, typename T>
void run_forward(const ForwardRun<T>& run, const Fields<T>& f, i64 t0, i64 nt, const ForwardStreams* streams,
                 const Dispersion<T>* dispersion) {
    const Grid& g = run.grid;
    for (i64 t = t0; t < t0 + nt; ++t) {
        tm_update_h<Accuracy>(run.cq, f, run.profiles, g, run.rdy, run.rdx);
        // Destinations of the streams due at this step, if any.
        void* delta = nullptr;
        void* mean = nullptr;
        if (streams != nullptr) {
            const i64 k = snapshot_index(t, run.step_ratio);
            const i64 size = streams->bf16 ? 2 : i64{sizeof(T)};
            delta = snapshot_at(static_cast<char*>(streams->epsilon), k, g, size);
            mean = snapshot_at(static_cast<char*>(streams->sigma), k, g, size);
        }
        if (delta != nullptr || mean != nullptr) {
            if (streams->bf16) {
                update_e_with_streams<Accuracy, T, true>(run, f, delta, mean);
            } else {
                update_e_with_streams<Accuracy, T, false>(run, f, delta, mean);
            }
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

}  // namespace murv::tm2d
