// The reverse time loop the EM3D backward kernel and Born adjoint share,
// and the parts it is made of, which the second-order product composes in
// its own loop: the receiver cotangents injected and the source gradients
// sampled, the stream groups correlated and where each correlation goes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/accumulator.hpp"
#include "common/checked.hpp"
#include "common/gradient_target.hpp"
#include "common/shot_blocks.hpp"
#include "common/snapshot_schedule.hpp"
#include "em3d/adjoint_steps.hpp"
#include "em3d/correlation.hpp"
#include "em3d/grid.hpp"
#include "zivoved_A.h"

namespace murv::em3d {

// The cells per shot of a reverse call, or nothing when the call must do
// nothing at all: a row before step 0 (step_end below nt), or an array
// offset or time-series row beyond 64-bit arithmetic.
template <typename Args>
std::optional<i64> reverse_call_cells(const Args& a) {
    const std::optional<i64> n_cells = checked_product({a.nz, a.ny, a.nx});
    const i64 per_row = std::max({a.n_sources_per_shot, a.n_receivers_per_shot, i64{0}});
    if (!n_cells || !checked_product({a.n_shots, *n_cells}) || a.step_end < a.nt ||
        !checked_product({a.step_end, a.n_shots, per_row})) {
        return std::nullopt;
    }
    return n_cells;
}

// The blocks of one stored step of a group's three streams; null when the
// group does not correlate at that step.
template <typename T>
struct StepBlocks {
    const T *x = nullptr, *y = nullptr, *z = nullptr;

    bool on() const { return x != nullptr; }
};

// A correlated group: three streams [k][n_shots][n_cells] of T, whether it
// correlates at all in this call (requested, and storage usable), and where
// its correlation goes.
template <typename T>
struct CorrelatedGroup {
    const T* streams[3];
    bool enabled;
    GradientTarget<T, ShotSum::paired> target;

    // The blocks of snapshot k: none for k < 0, for a group switched off or
    // with a stream missing, or for a block beyond 64-bit offsets.
    StepBlocks<T> blocks(i64 k, const Grid& g) const {
        if (!enabled || k < 0) return {};
        const T* at[3];
        for (int c = 0; c < 3; ++c) {
            at[c] = snapshot_block<const T>(streams[c], k, g.blocks());
            if (at[c] == nullptr) return {};
        }
        return {at[0], at[1], at[2]};
    }
};

// The receiver cotangents a reverse call injects and the source gradient it
// samples, each into or from the adjoint E component its code selects.
template <typename T>
struct ReverseTransducers {
    const T* cotangent;  // [t][n_shots][n_receivers]
    const i64* receiver_locations;
    i64 n_receivers;
    i64 receiver_component;
    T* source_gradient;  // [t][n_shots][n_sources]
    const i64* source_locations;
    i64 n_sources;
    i64 source_component;

    // Zeroes the source-gradient rows of the steps [step_end - nt, step_end).
    void clear_source_rows(i64 step_end, i64 nt, const Grid& g) const {
        if (source_gradient == nullptr || nt < 1 || g.n_shots < 1 || n_sources < 1) return;
        T* first = source_gradient + (step_end - nt) * g.n_shots * n_sources;
        std::fill(first, first + nt * g.n_shots * n_sources, T{});
    }

    // Adds row t of the cotangents at the active receivers, then writes row
    // t of the source gradient: the adjoint field at each active source, 0
    // at an inactive one.
    void inject_and_sample(const Fields<T>& lambda, i64 t, const Grid& g) const {
        if (cotangent != nullptr && receiver_locations != nullptr) {
            add_at(e_component(lambda, receiver_component), cotangent, receiver_locations, n_receivers, t,
                   g.blocks());
        }
        if (source_gradient != nullptr && source_locations != nullptr) {
            record_at(source_gradient, e_component(lambda, source_component), source_locations, n_sources, t,
                      g.blocks());
        }
    }
};

// The correlation of one stored step of the adjoint E field of `lambda`
// with the blocks of groups a and b (none when the group is off), into
// their targets.
template <int Accuracy, typename T>
void correlate(const Fields<T>& lambda, const StepBlocks<T>& sa, const GradientTarget<T, ShotSum::paired>& ta,
               const StepBlocks<T>& sb, const GradientTarget<T, ShotSum::paired>& tb,
               const AdjointGrid<T>& grid, const SnapshotSchedule& schedule) {
    const Grid& g = grid.grid;
    accumulate_correlation<Accuracy, T>({
        .lambda_ex = lambda.ex, .lambda_ey = lambda.ey, .lambda_ez = lambda.ez,
        .snapshot_a_x = sa.x, .snapshot_a_y = sa.y, .snapshot_a_z = sa.z,
        .snapshot_b_x = sb.x, .snapshot_b_y = sb.y, .snapshot_b_z = sb.z,
        .grad_a = ta.output, .grad_b = tb.output,
        .grad_a_per_shot = ta.target(), .grad_b_per_shot = tb.target(),
        .n_shots = g.n_shots, .nz = g.nz, .ny = g.ny, .nx = g.nx, .n_cells = g.n_cells,
        .a_batched = grid.ca_batched, .b_batched = grid.cb_batched,
        .a_shot_accumulator = ta.accumulate, .b_shot_accumulator = tb.accumulate,
        .accumulate_a = sa.on(), .accumulate_b = sb.on(),
        .step_ratio = schedule.step_ratio,
    });
}

// One reverse call: steps step_end - 1 down to step_end - nt of the adjoint
// set `lambda`, correlating with groups a (gradient shaped like ca) and b
// (shaped like cb).
template <typename T>
struct ReverseSweep {
    AdjointGrid<T> grid;
    Fields<T> lambda;
    const T *ca, *cb, *cq;
    T* work;
    ReverseTransducers<T> io;
    CorrelatedGroup<T> a, b;
    SnapshotSchedule schedule;
    i64 step_end, nt;
};

// Runs a sweep: the accumulators in use are cleared, then per step the
// injection and sampling, the correlation of a stored step (the adjoint E
// field after the injection against snapshot t / step_ratio, weighted by
// step_ratio), the transposed E and the transposed H step; at the end each
// accumulator in use is summed over shots into its gradient. Clearing the
// gradients themselves is the caller's policy.
template <int Accuracy, typename T>
void run_reverse_sweep(const ReverseSweep<T>& sw) {
    const Grid& g = sw.grid.grid;
    sw.a.target.begin(g.blocks());
    sw.b.target.begin(g.blocks());
    for (i64 t = sw.step_end - 1; t >= sw.step_end - sw.nt; --t) {
        sw.io.inject_and_sample(sw.lambda, t, g);
        const i64 k = sw.schedule.index(t);
        correlate<Accuracy>(sw.lambda, sw.a.blocks(k, g), sw.a.target, sw.b.blocks(k, g), sw.b.target, sw.grid,
                            sw.schedule);
        adjoint_e_step<Accuracy, T>(sw.grid, sw.lambda, sw.ca, sw.cb, sw.work, nullptr, nullptr, nullptr);
        adjoint_h_step<Accuracy, T>(sw.grid, sw.lambda, sw.cq, sw.work);
    }
    sw.a.target.end(g.blocks());
    sw.b.target.end(g.blocks());
}

// Whether a reverse call of this plan runs any step routine, which needs the
// work buffer.
template <int Accuracy>
bool steps_use_work(const murv_native_plan_config& c) {
    return c.nt > 0 && c.n_shots > 0 && c.nz >= Accuracy && c.ny >= Accuracy && c.nx >= Accuracy;
}

}  // namespace murv::em3d
