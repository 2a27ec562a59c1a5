// The material-gradient correlation of the EM3D reverse kernels: at a
// stored step, per interior cell of every shot,
//     grad_a += w (sa_x lx + sa_y ly + sa_z lz),  grad_b likewise with sb,
// lambda the adjoint E field, s two stored triples and w the step ratio.
// The products are summed in the order x, y, z, the y and z products and the
// weight each fused onto the sum, every cell of every shot in ascending
// order, so the result is the same bit for bit whatever the loop shape. A
// gradient either has a shot dimension of its own (batched coefficient, or a
// per-shot accumulator that the caller sums over shots), in which case shot
// s adds into row s, or is shared, and every shot adds into the same cells.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/static_flags.hpp"
#include "em3d/grid.hpp"

namespace murv::em3d {

template <typename T>
struct CorrelationArgs {
    const T *lambda_ex, *lambda_ey, *lambda_ez;
    const T *snapshot_a_x, *snapshot_a_y, *snapshot_a_z;  // block of one stored step, or null
    const T *snapshot_b_x, *snapshot_b_y, *snapshot_b_z;
    T *grad_a, *grad_b;                    // shared destinations [n_cells]; null switches a group off
    T *grad_a_per_shot, *grad_b_per_shot;  // [n_shots][n_cells], used when batched or an accumulator
    i64 n_shots, nz, ny, nx, n_cells;
    bool a_batched, b_batched;
    bool a_shot_accumulator, b_shot_accumulator;
    bool accumulate_a, accumulate_b;
    i64 step_ratio;
};

// One group's share of a cell: d + (sx lx + sy ly + sz lz) w.
template <typename T>
[[gnu::always_inline]] inline T correlated(T d, T sx, T sy, T sz, T lx, T ly, T lz, T w) {
    T p = sx * lx;
    p = std::fma(sy, ly, p);
    p = std::fma(sz, lz, p);
    return std::fma(p, w, d);
}

// The inputs and destinations of one run of cells [x0, x1) of a row, all
// at the row's first cell (x = 0). A group that does not run has null
// pointers.
template <typename T>
struct CorrelationRow {
    const T *lx, *ly, *lz;
    const T *ax, *ay, *az;
    const T *bx, *by, *bz;
    T *da, *db;
};

// The run in the order of the definition: every value of a cell is read
// before its first store, group b's after group a's store.
template <typename T, bool A, bool B>
void correlate_run_in_order(const CorrelationRow<T>& r, i64 x0, i64 x1, T w) {
    for (i64 x = x0; x < x1; ++x) {
        const T lx = r.lx[x], ly = r.ly[x], lz = r.lz[x];
        if constexpr (A) r.da[x] = correlated(r.da[x], r.ax[x], r.ay[x], r.az[x], lx, ly, lz, w);
        if constexpr (B) r.db[x] = correlated(r.db[x], r.bx[x], r.by[x], r.bz[x], lx, ly, lz, w);
    }
}

// The same run when no destination overlaps any input or the other
// destination: the compiler may then run several cells at once, each with
// the same operations.
template <typename T, bool A, bool B>
void correlate_run_apart(const T* __restrict lx, const T* __restrict ly, const T* __restrict lz,
                         const T* __restrict ax, const T* __restrict ay, const T* __restrict az,
                         const T* __restrict bx, const T* __restrict by, const T* __restrict bz, T* __restrict da,
                         T* __restrict db, i64 x0, i64 x1, T w) {
    for (i64 x = x0; x < x1; ++x) {
        if constexpr (A) da[x] = correlated(da[x], ax[x], ay[x], az[x], lx[x], ly[x], lz[x], w);
        if constexpr (B) db[x] = correlated(db[x], bx[x], by[x], bz[x], lx[x], ly[x], lz[x], w);
    }
}

// Whether [p + x0, p + x1) and [q + x0, q + x1) share an element; null
// pointers share nothing. Compared as addresses, since the two may belong to
// different arrays.
template <typename T, typename U>
bool runs_overlap(const T* p, const U* q, i64 x0, i64 x1) {
    if (p == nullptr || q == nullptr) return false;
    const auto a0 = reinterpret_cast<std::uintptr_t>(p + x0), a1 = reinterpret_cast<std::uintptr_t>(p + x1);
    const auto b0 = reinterpret_cast<std::uintptr_t>(q + x0), b1 = reinterpret_cast<std::uintptr_t>(q + x1);
    return a0 < b1 && b0 < a1;
}

template <typename T>
bool destinations_apart(const CorrelationRow<T>& r, i64 x0, i64 x1) {
    const T* inputs[] = {r.lx, r.ly, r.lz, r.ax, r.ay, r.az, r.bx, r.by, r.bz, r.db};
    for (const T* in : inputs) {
        if (runs_overlap(r.da, in, x0, x1)) return false;
    }
    for (int i = 0; i < 9; ++i) {
        if (runs_overlap(r.db, inputs[i], x0, x1)) return false;
    }
    return true;
}

template <typename T, bool A, bool B>
void correlate_run(const CorrelationRow<T>& r, i64 x0, i64 x1, T w) {
    // Rows shorter than a few vectors gain nothing from the test.
    constexpr i64 kShortRow = 16;
    if (x1 - x0 >= kShortRow && destinations_apart(r, x0, x1)) {
        correlate_run_apart<T, A, B>(r.lx, r.ly, r.lz, r.ax, r.ay, r.az, r.bx, r.by, r.bz, r.da, r.db, x0, x1, w);
    } else {
        correlate_run_in_order<T, A, B>(r, x0, x1, w);
    }
}

// Adds the correlation of one stored step into the destinations. Nothing is
// read or written unless a group runs: its switch set, its triple and its
// shared destination non-null, a shot and every extent at least the
// accuracy. Per group, the destination is row s of the per-shot array when
// the gradient is batched or goes through an accumulator, else the shared
// array for every shot.
template <int Accuracy, typename T>
void accumulate_correlation(const CorrelationArgs<T>& a) {
    if (!a.accumulate_a && !a.accumulate_b) return;
    if (a.n_shots < 1) return;
    if (a.nz < Accuracy || a.ny < Accuracy || a.nx < Accuracy) return;
    const bool run_a = a.accumulate_a && a.snapshot_a_x != nullptr && a.snapshot_a_y != nullptr &&
                       a.snapshot_a_z != nullptr && a.grad_a != nullptr;
    const bool run_b = a.accumulate_b && a.snapshot_b_x != nullptr && a.snapshot_b_y != nullptr &&
                       a.snapshot_b_z != nullptr && a.grad_b != nullptr;
    if (!run_a && !run_b) return;
    const bool a_per_shot = a.a_batched || a.a_shot_accumulator;
    const bool b_per_shot = a.b_batched || a.b_shot_accumulator;
    const T w = static_cast<T>(a.step_ratio);
    constexpr i64 h = Accuracy / 2;
    const i64 x0 = h, x1 = a.nx - h + 1;

    const auto run = [&]<bool A, bool B>() {
        for (i64 s = 0; s < a.n_shots; ++s) {
            const i64 shot = s * a.n_cells;
            T* da = A ? (a_per_shot ? a.grad_a_per_shot + shot : a.grad_a) : nullptr;
            T* db = B ? (b_per_shot ? a.grad_b_per_shot + shot : a.grad_b) : nullptr;
            for (i64 z = h; z <= a.nz - h; ++z) {
                for (i64 y = h; y <= a.ny - h; ++y) {
                    const i64 cell = (z * a.ny + y) * a.nx;
                    const i64 o = shot + cell;
                    const CorrelationRow<T> r{a.lambda_ex + o,
                                              a.lambda_ey + o,
                                              a.lambda_ez + o,
                                              A ? a.snapshot_a_x + o : nullptr,
                                              A ? a.snapshot_a_y + o : nullptr,
                                              A ? a.snapshot_a_z + o : nullptr,
                                              B ? a.snapshot_b_x + o : nullptr,
                                              B ? a.snapshot_b_y + o : nullptr,
                                              B ? a.snapshot_b_z + o : nullptr,
                                              A ? da + cell : nullptr,
                                              B ? db + cell : nullptr};
                    correlate_run<T, A, B>(r, x0, x1, w);
                }
            }
        }
    };
    with_flags(run, run_a, run_b);
}

}  // namespace murv::em3d
