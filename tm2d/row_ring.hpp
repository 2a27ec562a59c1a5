// The row ring of the reverse steps: the temporaries that hold the
// cotangents of the CPML-corrected differences, the ring of Accuracy rows the
// E and H steps keep of them, the order in which a step forms ring rows and
// consumes them, and where a step forms the cotangents on the fly instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "tm2d/updates.hpp"

namespace murv::tm2d {

// The two temporaries of a reverse step: the cotangents of the
// CPML-corrected x and y differences, each a buffer of [n_shots][ny][nx]
// elements. The coupling pass of the second-order product fills them whole;
// the E and H steps keep only the rows their transposed differences still
// need, in a ring at the start of each buffer (see WorkRing).
template <typename T>
struct AdjointWork {
    T* x;
    T* y;
};

// A ring of Accuracy rows of both temporaries: row r lives in slot
// r mod Accuracy. A step's phase 2 at row r reads the y rows of a window of
// Accuracy consecutive rows and the x row r, and runs once phase 1 has formed
// the last row of that window, so every row it reads is still in the ring.
// The ring needs ny >= Accuracy rows of buffer, which holds whenever a step
// has anything to transpose.
template <int Accuracy, typename T>
struct WorkRing {
    T* x;
    T* y;
    i64 nx;

    T* x_row(i64 r) const { return x + (r % Accuracy) * nx; }
    T* y_row(i64 r) const { return y + (r % Accuracy) * nx; }

    // The y rows first ... first + Accuracy - 1.
    std::array<const T*, Accuracy> y_window(i64 first) const {
        std::array<const T*, Accuracy> rows;
        for (int j = 0; j < Accuracy; ++j) rows[j] = y_row(first + j);
        return rows;
    }
};

// The y rows first ... first + Accuracy - 1 of a whole temporary, at the
// shot offset `o` of row `first`.
template <int Accuracy, typename T>
std::array<const T*, Accuracy> full_window(const T* y, i64 o, i64 nx) {
    std::array<const T*, Accuracy> rows;
    for (int j = 0; j < Accuracy; ++j) rows[j] = y + o + j * nx;
    return rows;
}

// Runs phase 1 on rows 0, 1, ... and phase 2 on rows first ... last, phase 2
// of row r right after phase 1 of row min(r + ahead, ny - 1). With `ahead`
// the last row phase 2 reads, a ring of Accuracy rows holds its window.
template <typename Phase1, typename Phase2>
inline void pipelined_phases(i64 ny, i64 first, i64 last, i64 ahead, Phase1&& phase1, Phase2&& phase2) {
    i64 next = 0;
    for (i64 r = first; r <= last; ++r) {
        for (const i64 need = std::min(r + ahead, ny - 1); next <= need; ++next) phase1(next);
        phase2(r);
    }
}

// A row hook that does nothing.
struct NoRowHook {
    void operator()(i64, i64) const {}
};

// Where a step forms the cotangents of its differences on the fly from the
// fields they come from instead of reading them from the ring: the rows whose
// y sums read only rows of the interior, and in those rows the columns whose
// x sums read only columns of the interior. There the cotangents are plain
// products, the very values the ring would hold. Rows whose ring row only
// such rows read need the ring only in margin columns next to the strips.
// A sum at index i reads the cotangents at i + first ... i + last, the same
// reach along both axes.
struct OnTheFly {
    int first, last;
    i64 row_lo, row_hi;  // rows [row_lo, row_hi) form their y sums on the fly
    i64 col_lo, col_hi;  // ... and their x sums on columns [col_lo, col_hi)
    i64 margin_end, margin_begin;  // interior ring columns still read: [xs.lo, margin_end), [margin_begin, xs.hi)

    // ys, xs: the splits of the cotangents' rows and columns; [c_begin,
    // c_end): the columns of the x sums.
    static OnTheFly of(int first, int last, const StripSplit& ys, const StripSplit& xs, i64 c_begin, i64 c_end) {
        OnTheFly f{first, last, 0, 0, 0, 0, 0, 0};
        f.row_lo = ys.lo - first;
        f.row_hi = std::max(f.row_lo, ys.hi - last);
        f.col_lo = std::max(c_begin, xs.lo - first);
        f.col_hi = std::min(c_end, xs.hi - last);
        if (f.col_hi <= f.col_lo) {
            // No column on the fly: the ring keeps whole rows.
            f.col_lo = f.col_hi = c_end;
            f.margin_end = f.margin_begin = xs.hi;
        } else {
            f.margin_end = std::clamp(f.col_lo + last, xs.lo, xs.hi);
            f.margin_begin = std::max(f.margin_end, std::min(xs.hi, f.col_hi + first));
        }
        return f;
    }

    bool row(i64 r) const { return r >= row_lo && r < row_hi; }

    // Only rows that form their y sums on the fly read ring row r in its y
    // sums: the ring needs no more of row r than its margins.
    bool margins_only(i64 r) const { return r - last >= row_lo && r - first < row_hi; }

    // Calls fn.template operator()<Strip>(c0, c1) on the runs of xs whose
    // ring values a row stores: every run, or with `margins` (see
    // margins_only) all but the interior columns no sum reads.
    template <typename Fn>
    void for_each_stored_run(const StripSplit& xs, bool margins, Fn&& fn) const {
        if (margins) {
            for_each_strip_run_except(xs, margin_end, margin_begin, fn);
        } else {
            for_each_strip_run(xs, fn);
        }
    }
};

// The accuracies whose steps form cotangents on the fly. Wider stencils
// recompute each product 2h times, which costs more than the ring's stores
// and loads save.
template <int Accuracy>
inline constexpr bool kOnTheFly = Accuracy == 2;

}  // namespace murv::tm2d
