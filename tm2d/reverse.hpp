// The TM2D reverse sweep shared by the backward kernel (operation 1) and the
// Born adjoint (operation 2): per step, from the latest down, inject the
// receiver cotangents, sample the source gradient, then the adjoint E step,
// which correlates the adjoint E field with two stored streams on stored
// steps as it reads each row, and the adjoint H step.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "adjoint.hpp"
#include "forward.hpp"

namespace murv::tm2d {

// Where a stream's correlation goes: straight into the output when it has a
// shot dimension (or is not requested), else into a per-shot accumulator that
// is cleared at the start of the call and summed over shots into the output at
// its end.
template <typename T>
struct GradientTarget {
    T* output = nullptr;
    T* per_shot = nullptr;
    bool accumulate = false;  // the per-shot accumulator is in use

    GradientTarget() = default;
    GradientTarget(bool requested, bool batched, T* out, T* accumulator)
        : output(out), per_shot(accumulator), accumulate(requested && !batched) {}

    T* target() const { return accumulate ? per_shot : output; }

    void begin(const Grid& g) const {
        const i64 count = g.n_shots * g.n_cells;
        if (accumulate && count > 0) std::fill(per_shot, per_shot + count, T{});
    }

    // output[c] += the sum over shots of per_shot[s][c], formed first.
    void end(const Grid& g) const {
        if (!accumulate || g.n_cells < 1 || g.n_shots < 1) return;
        for (i64 c = 0; c < g.n_cells; ++c) {
            T sum = T{};
            for (i64 s = 0; s < g.n_shots; ++s) sum += per_shot[s * g.n_cells + c];
            output[c] += sum;
        }
    }
};

// One correlated stream: its buffer [k][n_shots][ny][nx], whether it is
// requested, and its target.
template <typename T>
struct CorrelatedStream {
    const void* buffer = nullptr;
    bool requested = false;
    GradientTarget<T> target;

    // The block of snapshot k, or null when the stream is not due.
    template <typename Element>
    const Element* block(i64 k, const Grid& g) const {
        if (!requested || buffer == nullptr || k < 0) return nullptr;
        return static_cast<const Element*>(buffer) + k * g.n_shots * g.n_cells;
    }
};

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
    i64 step_ratio;
};

// The correlation of one stored step, row by row: plain weighted
// correlations
//   a += (lambda * w) * s_a,  b += s_b * (lambda * w)
// or, in material units,
//   a -= (unit_factor * lambda) * s_a,  b -= (lambda * w) * s_b,
// each one fused multiply-add, over the E-region columns of the row. The
// reverse step runs it on each row as the adjoint E step reaches it, while
// the row of lambda_ey is at hand.
template <typename T>
struct StepCorrelation {
    const T* lambda_ey;
    const void* sa;  // block of stream a, or null when it is not due
    const void* sb;
    T *ta, *tb;
    T w, unit_factor;
    bool material_units, bf16;
    i64 n_cells, nx, c0, c1;

    bool due() const { return sa != nullptr || sb != nullptr; }

    template <typename Element>
    void row_of(i64 o) const {
        const T* __restrict lam = lambda_ey + o;
        if (sa != nullptr && sb != nullptr && !material_units) {
            // Both streams in one pass over the row.
            const Element* __restrict src_a = static_cast<const Element*>(sa) + o;
            const Element* __restrict src_b = static_cast<const Element*>(sb) + o;
            T* __restrict t_a = ta + o;
            T* __restrict t_b = tb + o;
            for (i64 c = c0; c < c1; ++c) {
                const T p = lam[c] * w;
                t_a[c] = std::fma(p, snapshot_value<T>(src_a[c]), t_a[c]);
                t_b[c] = std::fma(snapshot_value<T>(src_b[c]), p, t_b[c]);
            }
            return;
        }
        if (sa != nullptr) {
            const Element* __restrict src = static_cast<const Element*>(sa) + o;
            T* __restrict t = ta + o;
            if (material_units) {
                for (i64 c = c0; c < c1; ++c) t[c] = std::fma(-(unit_factor * lam[c]), snapshot_value<T>(src[c]), t[c]);
            } else {
                for (i64 c = c0; c < c1; ++c) t[c] = std::fma(lam[c] * w, snapshot_value<T>(src[c]), t[c]);
            }
        }
        if (sb != nullptr) {
            const Element* __restrict src = static_cast<const Element*>(sb) + o;
            T* __restrict t = tb + o;
            if (material_units) {
                for (i64 c = c0; c < c1; ++c) t[c] = std::fma(-(lam[c] * w), snapshot_value<T>(src[c]), t[c]);
            } else {
                for (i64 c = c0; c < c1; ++c) t[c] = std::fma(snapshot_value<T>(src[c]), lam[c] * w, t[c]);
            }
        }
    }

    void operator()(i64 s, i64 r) const {
        if (!due()) return;
        const i64 o = s * n_cells + r * nx;
        if (bf16) {
            row_of<std::uint16_t>(o);
        } else {
            row_of<T>(o);
        }
    }
};

// The correlation of stored step t; nothing is due on other steps.
template <int Accuracy, typename T>
StepCorrelation<T> step_correlation(const ReverseSweep<T>& sw, i64 t) {
    const Grid& g = sw.adjoint.grid;
    const i64 k = snapshot_index(t, sw.step_ratio);
    StepCorrelation<T> c{};
    c.lambda_ey = sw.fields.lambda_ey;
    if (sw.bf16) {
        c.sa = sw.a.template block<std::uint16_t>(k, g), c.sb = sw.b.template block<std::uint16_t>(k, g);
    } else {
        c.sa = sw.a.template block<T>(k, g), c.sb = sw.b.template block<T>(k, g);
    }
    c.ta = sw.a.target.target(), c.tb = sw.b.target.target();
    c.w = static_cast<T>(sw.step_ratio), c.unit_factor = sw.unit_factor;
    c.material_units = sw.material_units, c.bf16 = sw.bf16;
    c.n_cells = g.n_cells, c.nx = g.nx;
    c.c0 = Accuracy / 2, c.c1 = Ranges<Accuracy>::e_last(g.nx) + 1;
    return c;
}

// Runs the reverse steps step_end - 1 down to step_end - nt, with the
// accumulators cleared before and reduced after (also when nt < 1).
template <int Accuracy, typename T>
void run_reverse(const ReverseSweep<T>& sw, i64 step_end, i64 nt) {
    const Grid& g = sw.adjoint.grid;
    sw.a.target.begin(g);
    sw.b.target.begin(g);
    for (i64 i = 0; i < nt; ++i) {
        const i64 t = step_end - 1 - i;
        add_at(sw.fields.lambda_ey, sw.cotangent, sw.receiver_locations, sw.n_receivers_per_shot, t, g);
        sample_at(sw.source_gradient, sw.fields.lambda_ey, sw.source_locations, sw.n_sources_per_shot, t, g);
        adjoint_e_step<Accuracy>(sw.adjoint, sw.cb, sw.fields, sw.work, step_correlation<Accuracy>(sw, t));
        adjoint_h_step<Accuracy>(sw.adjoint, sw.ca, sw.cq, sw.fields, sw.work);
    }
    sw.a.target.end(g);
    sw.b.target.end(g);
}

}  // namespace murv::tm2d
