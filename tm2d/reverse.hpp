// The TM2D reverse sweep shared by the backward kernel (operation 1) and the
// Born adjoint (operation 2): per step, from the latest down, inject the
// receiver cotangents, sample the source gradient, then the adjoint E step,
// which correlates the adjoint E field with two stored streams on stored
// steps as it reads each row, and the adjoint H step.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/gradient_target.hpp"
#include "common/snapshot_schedule.hpp"
#include "common/static_flags.hpp"
#include "tm2d/adjoint.hpp"

namespace murv::tm2d {

// One correlated stream: its buffer [k][n_shots][ny][nx], whether it is
// requested, and its target.
template <typename T>
struct CorrelatedStream {
    const void* buffer = nullptr;
    bool requested = false;
    GradientTarget<T, ShotSum::in_order> target;

    // The block of snapshot k, or null when the stream is not due.
    template <typename Element>
    const Element* block(i64 k, const Grid& g) const {
        return requested ? snapshot_block<const Element>(buffer, k, g.blocks()) : nullptr;
    }
};

// The stream of a gradient, correlated when the gradient is requested and
// has its output and, without a shot dimension, its per-shot accumulator;
// the accumulator's shot sum is formed in shot order.
template <typename T>
CorrelatedStream<T> correlated_stream(const void* buffer, bool requested, bool batched, T* output, T* accumulator) {
    const bool formed = requested && output != nullptr && (batched || accumulator != nullptr);
    return {buffer, formed, GradientTarget<T, ShotSum::in_order>(formed, batched, output, accumulator)};
}

template <typename T>
struct ReverseSweep {
    AdjointGrid<T> adjoint;
    AdjointFields<T> fields;
    AdjointWork<T> work;
    const T *ca, *cb, *cq;
    const T* cotangent;  // receiver series
    const i64* receiver_locations;
    i64 n_receivers_per_shot;
    T* source_gradient;  // source series
    const i64* source_locations;
    i64 n_sources_per_shot;
    CorrelatedStream<T> a, b;
    bool bf16;            // streams hold bfloat16 elements
    bool material_units;  // a scaled by -unit_factor, b by -step_ratio
    T unit_factor;
    SnapshotSchedule schedule;
};

// The correlation of one stored step, row by row: plain weighted
// correlations
//   a += (lambda * w) * s_a,  b += s_b * (lambda * w)
// or, in material units,
//   a -= (unit_factor * lambda) * s_a,  b -= (lambda * w) * s_b,
// each one fused multiply-add, over the E-region columns of the row. As the
// product of an fma is exact and negation commutes with rounding, both are
// a += (lambda * f_a) * s_a and b += (lambda * f_b) * s_b with
// f_a = w or -unit_factor and f_b = w or -w. The reverse step runs it on
// each row as the adjoint E step reaches it, while the row of lambda_ey is
// at hand.
//
// In a folded call (see FoldedSums) the first stored step starts the sums
// from zero without reading the accumulators, and the last one also adds
// each sum into its output as a one-shot sum, 0 + sum.
template <typename T, typename Element>
struct StepCorrelation {
    const T* lambda_ey;
    const Element* sa;  // block of stream a, or null when it is not due
    const Element* sb;
    T *ta, *tb;
    T *out_a, *out_b;  // the outputs a folded call adds into on its last step
    T fa, fb;          // the factors of lambda in each stream's products
    bool first, last;  // the first / last stored step of a folded call
    i64 n_cells, nx, c0, c1;

    bool due() const { return sa != nullptr || sb != nullptr; }

    // One stream over columns [c0, c1) of a row.
    template <bool First, bool Last>
    static void one(const T* __restrict lam, const Element* __restrict src, T* __restrict t, T* __restrict out,
                    T f, i64 c0, i64 c1) {
        for (i64 c = c0; c < c1; ++c) {
            const T v = std::fma(lam[c] * f, snapshot_value<T>(src[c]), First ? T{} : t[c]);
            t[c] = v;
            if constexpr (Last) out[c] += T{} + v;
        }
    }

    // Both streams in one pass over the row.
    template <bool First, bool Last>
    static void both(const T* __restrict lam, const Element* __restrict src_a, const Element* __restrict src_b,
                     T* __restrict t_a, T* __restrict t_b, T* __restrict o_a, T* __restrict o_b, T f_a, T f_b,
                     i64 c0, i64 c1) {
        for (i64 c = c0; c < c1; ++c) {
            const T va = std::fma(lam[c] * f_a, snapshot_value<T>(src_a[c]), First ? T{} : t_a[c]);
            const T vb = std::fma(lam[c] * f_b, snapshot_value<T>(src_b[c]), First ? T{} : t_b[c]);
            t_a[c] = va;
            t_b[c] = vb;
            if constexpr (Last) {
                o_a[c] += T{} + va;
                o_b[c] += T{} + vb;
            }
        }
    }

    template <bool First, bool Last>
    void row_in_phase(i64 o) const {
        const T* lam = lambda_ey + o;
        const Element* src_a = sa;
        const Element* src_b = sb;
        // A folded call has one shot: its outputs share the row offsets. The
        // output of a stream that is not due may be absent, so its row is
        // formed only for a stream that is.
        T* o_a = Last && src_a != nullptr ? out_a + o : nullptr;
        T* o_b = Last && src_b != nullptr ? out_b + o : nullptr;
        if (src_a != nullptr && src_b != nullptr) {
            both<First, Last>(lam, src_a + o, src_b + o, ta + o, tb + o, o_a, o_b, fa, fb, c0, c1);
        } else if (src_a != nullptr) {
            one<First, Last>(lam, src_a + o, ta + o, o_a, fa, c0, c1);
        } else {
            one<First, Last>(lam, src_b + o, tb + o, o_b, fb, c0, c1);
        }
    }

    void operator()(i64 s, i64 r) const {
        if (!due()) return;
        const i64 o = s * n_cells + r * nx;
        with_flags([&]<bool First, bool Last>() __attribute__((always_inline)) {
            this->template row_in_phase<First, Last>(o);
        }, first, last);
    }
};

// A call of one shot whose every requested correlation goes through its
// per-shot accumulator and has a stream, with at least one stored step among
// its steps and a non-empty E region, folds the clearing and the shot sum
// into the correlations of its first and last stored steps, which saves two
// passes over each accumulator. Outputs and accumulators come out bit for
// bit as with the passes.
struct FoldedSums {
    bool on = false;
    i64 first_t = -1, last_t = -1;  // the first and last stored steps the call runs

    template <int Accuracy, typename T>
    static FoldedSums of(const ReverseSweep<T>& sw, i64 step_end, i64 nt) {
        const Grid& g = sw.adjoint.grid;
        FoldedSums f;
        const auto folds = [](const CorrelatedStream<T>& st) {
            return !st.requested || (st.target.accumulate && st.buffer != nullptr);
        };
        if (g.n_shots != 1 || g.ny < Accuracy || g.nx < Accuracy || sw.schedule.step_ratio < 1) return f;
        if (!(sw.a.requested || sw.b.requested) || !folds(sw.a) || !folds(sw.b)) return f;
        const i64 hi = step_end - 1, lo = std::max(step_end - nt, i64{0});
        if (hi < lo) return f;  // no step, or none at or after step 0
        const i64 first_t = sw.schedule.stored_at_or_below(hi);
        if (first_t < lo) return f;
        f.on = true;
        f.first_t = first_t;
        f.last_t = sw.schedule.stored_at_or_above(lo);
        return f;
    }
};

// On the cells no correlation reaches, what clearing the accumulator and
// adding its zero sum leave: accumulator 0, output + 0 (which turns -0 into
// +0).
template <int Accuracy, typename T>
void finish_outside_e_region(const GradientTarget<T, ShotSum::in_order>& target, const Grid& g) {
    constexpr i64 h = Accuracy / 2;
    const i64 r_last = Ranges<Accuracy>::e_last(g.ny);
    const i64 c_end = Ranges<Accuracy>::e_last(g.nx) + 1;
    const auto finish = [&](i64 r, i64 c0, i64 c1) {
        T* acc = target.per_shot + r * g.nx;
        T* out = target.output + r * g.nx;
        for (i64 c = c0; c < c1; ++c) {
            acc[c] = T{};
            out[c] += T{};
        }
    };
    for (i64 r = 0; r < g.ny; ++r) {
        if (r < h || r > r_last) {
            finish(r, 0, g.nx);
        } else {
            finish(r, 0, h);
            finish(r, c_end, g.nx);
        }
    }
}

// The correlation of stored step t; nothing is due on other steps.
template <int Accuracy, typename T, typename Element>
StepCorrelation<T, Element> step_correlation(const ReverseSweep<T>& sw, i64 t, const FoldedSums& fold) {
    const Grid& g = sw.adjoint.grid;
    const i64 k = sw.schedule.index(t);
    StepCorrelation<T, Element> c{};
    c.lambda_ey = sw.fields.lambda_ey;
    c.sa = sw.a.template block<Element>(k, g), c.sb = sw.b.template block<Element>(k, g);
    c.ta = sw.a.target.target(), c.tb = sw.b.target.target();
    c.out_a = sw.a.target.output, c.out_b = sw.b.target.output;
    const T w = sw.schedule.template weight<T>();
    c.fa = sw.material_units ? -sw.unit_factor : w;
    c.fb = sw.material_units ? -w : w;
    c.first = fold.on && t == fold.first_t;
    c.last = fold.on && t == fold.last_t;
    c.n_cells = g.n_cells, c.nx = g.nx;
    c.c0 = Accuracy / 2, c.c1 = Ranges<Accuracy>::e_last(g.nx) + 1;
    return c;
}

// run_reverse with the streams' element type fixed.
template <int Accuracy, typename T, typename Element>
void run_reverse_steps(const ReverseSweep<T>& sw, i64 step_end, i64 nt) {
    const Grid& g = sw.adjoint.grid;
    const FoldedSums fold = FoldedSums::of<Accuracy>(sw, step_end, nt);
    if (!fold.on) {
        sw.a.target.begin(g.blocks());
        sw.b.target.begin(g.blocks());
    }
    for (i64 i = 0; i < nt; ++i) {
        const i64 t = step_end - 1 - i;
        add_at(sw.fields.lambda_ey, sw.cotangent, sw.receiver_locations, sw.n_receivers_per_shot, t, g.blocks());
        sample_at(sw.source_gradient, sw.fields.lambda_ey, sw.source_locations, sw.n_sources_per_shot, t,
                  g.blocks());
        adjoint_e_step<Accuracy>(sw.adjoint, sw.cb, sw.fields, sw.work, step_correlation<Accuracy, T, Element>(sw, t, fold));
        adjoint_h_step<Accuracy>(sw.adjoint, sw.ca, sw.cq, sw.fields, sw.work);
    }
    if (fold.on) {
        if (sw.a.requested) finish_outside_e_region<Accuracy>(sw.a.target, g);
        if (sw.b.requested) finish_outside_e_region<Accuracy>(sw.b.target, g);
    } else {
        sw.a.target.end(g.blocks());
        sw.b.target.end(g.blocks());
    }
}

// Runs the reverse steps step_end - 1 down to step_end - nt, with the
// accumulators cleared before and reduced after (also when nt < 1), or with
// both folded into the correlations (FoldedSums).
template <int Accuracy, typename T>
void run_reverse(const ReverseSweep<T>& sw, i64 step_end, i64 nt) {
    with_snapshot_element<T>(sw.bf16, [&]<typename Element>() { run_reverse_steps<Accuracy, T, Element>(sw, step_end, nt); });
}

}  // namespace murv::tm2d
