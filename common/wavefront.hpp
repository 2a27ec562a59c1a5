// Temporal blocking: a wavefront schedule that advances the rows (TM2D) or
// planes (EM3D) of one shot through several consecutive steps in one pass,
// so that a band of rows is updated `depth` times while it sits in cache.
//
// Along the blocked axis both families have the same dependencies, with
// h = accuracy / 2:
//   the H update of row r reads E rows r - h + 1 ... r + h of the previous
//   step, and the E update of row r reads H rows r - h ... r + h - 1 of its
//   own step.
// A row's H update of step j therefore runs once E of step j - 1 is complete
// up to row r + h, and its E update once H of step j is complete up to row
// r + h - 1. Those two conditions also guarantee that no row is overwritten
// while an update of the previous step still has to read it, so every cell
// receives exactly the operations of the step-by-step order, in that order.
// Everything an E unit does besides the E update (sources, receivers,
// dispersion states, stream rows) stays inside its own cells.
//
// When the rows are too large for a band of them to stay in cache, the
// next axis (columns) is cut into stripes that run one after another, each
// through the whole wavefront. The differences along that axis have the
// same reach, so a stripe's columns shift down by 2h - 1 per step, and its E
// columns lie h - 1 below its H columns: then every value a stripe reads of
// the next one still holds the step it needs, and every value it reads of
// the previous one is already there.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace murv {

struct Wavefront {
    // The most steps one pass advances.
    static constexpr std::int64_t kMaxDepth = 32;

    std::int64_t rows;         // along the blocked axis
    int reach;                 // h
    std::int64_t depth;        // steps per pass, 1 ... kMaxDepth
    std::int64_t band;         // rows the leading step advances per round, >= 1
    std::int64_t columns = 1;  // along the striped axis
    std::int64_t stripe = 0;   // stripe width; 0: one stripe of every column

    bool blocked() const { return depth > 1; }
};

// Runs steps t0 ... t0 + nt - 1 of one shot as passes of w.depth steps:
// h_rows(t, r0, r1, c0, c1) is the H update of rows [r0, r1), columns
// [c0, c1) at step t, and e_rows(t, r0, r1, c0, c1) everything that follows
// it there (the E update, sources, dispersion, receivers). Rows and columns
// are numbered from 0 over the whole shot; the callbacks leave alone the
// cells an update does not change.
template <typename HRows, typename ERows>
void run_wavefront(const Wavefront& w, std::int64_t t0, std::int64_t nt, HRows&& h_rows, ERows&& e_rows) {
    using i64 = std::int64_t;
    const i64 n = w.rows;
    const i64 nc = w.columns;
    const i64 depth = std::clamp<i64>(w.depth, 1, Wavefront::kMaxDepth);
    const i64 band = std::max<i64>(w.band, 1);
    const i64 skew = 2 * i64{w.reach} - 1;
    if (n < 1 || nc < 1) return;
    for (i64 first = 0; first < nt; first += depth) {
        const i64 k = std::min(depth, nt - first);
        // Column bounds of the previous stripe, per step, for H and E.
        std::array<i64, Wavefront::kMaxDepth> h_from{}, e_from{};
        for (i64 stripe_end = w.stripe; h_from[0] < nc || e_from[k - 1] < nc; stripe_end += w.stripe) {
            std::array<i64, Wavefront::kMaxDepth> h_to{}, e_to{};
            const bool last = w.stripe < 1 || stripe_end - (k - 1) * skew - (w.reach - 1) >= nc;
            for (i64 j = 0; j < k; ++j) {
                h_to[j] = last ? nc : std::clamp<i64>(stripe_end - j * skew, 0, nc);
                e_to[j] = last ? nc : std::clamp<i64>(stripe_end - j * skew - (w.reach - 1), 0, nc);
            }
            // h_done[j], e_done[j]: rows [0, done) of step first + j are
            // through their H and E units in this stripe.
            std::array<i64, Wavefront::kMaxDepth> h_done{}, e_done{};
            for (i64 front = 0; e_done[k - 1] < n;) {
                front = std::min(n, front + band);
                for (i64 j = 0; j < k; ++j) {
                    const i64 t = t0 + first + j;
                    const i64 h_lim = j == 0 ? front : (e_done[j - 1] >= n ? n : e_done[j - 1] - w.reach);
                    if (h_lim > h_done[j]) {
                        if (h_to[j] > h_from[j]) h_rows(t, h_done[j], h_lim, h_from[j], h_to[j]);
                        h_done[j] = h_lim;
                    }
                    const i64 e_lim = h_done[j] >= n ? n : h_done[j] - w.reach + 1;
                    if (e_lim > e_done[j]) {
                        if (e_to[j] > e_from[j]) e_rows(t, e_done[j], e_lim, e_from[j], e_to[j]);
                        e_done[j] = e_lim;
                    }
                }
            }
            h_from = h_to;
            e_from = e_to;
        }
    }
}

// The cache a pass's window of rows is sized for: a quarter of the
// last-level cache, at most 16 MiB and at least the second level (as the
// system reports them, with 32 MiB and 1 MiB where it does not).
inline std::int64_t wavefront_budget() {
    using i64 = std::int64_t;
    const auto cache_size = [](int name, i64 fallback) {
        const long reported = sysconf(name);
        return reported > 0 ? i64{reported} : fallback;
    };
    const i64 l2 = cache_size(_SC_LEVEL2_CACHE_SIZE, i64{1} << 20);
    return std::max(l2, std::min(cache_size(_SC_LEVEL3_CACHE_SIZE, i64{32} << 20) / 4, i64{16} << 20));
}

// The shape a call runs with, for that budget. A call runs step by step
// (depth 1) when blocking cannot pay: it has a single step, or all its
// arrays fit the budget (a grid that stays in cache runs the step-by-step
// loop at least as fast). Otherwise it runs kDepth steps per
// pass (fewer when the call has fewer), the rows advancing kBand at a time,
// and the window of rows a pass keeps (the band, the skew of 2h - 1 rows per
// step and the stencil reach) fits the budget. Only rows too large for that
// are cut into stripes: whole rows from the last level ran faster than
// stripes sized for the second, whose passes start and end more often.
//   row_bytes:   bytes of all arrays a step streams per row
//   total_bytes: the same over every row of every shot
inline Wavefront choose_wavefront(std::int64_t rows, std::int64_t columns, int reach, std::int64_t row_bytes,
                                  std::int64_t total_bytes, std::int64_t nt) {
    using i64 = std::int64_t;
    constexpr i64 kDepth = 8, kBand = 4;
    const i64 budget = wavefront_budget();
    Wavefront w{rows, reach, 1, 1, columns, 0};
    if (nt < 2 || total_bytes <= budget || row_bytes < 1 || columns < 1) return w;
    const i64 skew = 2 * i64{reach} - 1;
    w.depth = std::min(nt, kDepth);
    w.band = kBand;
    const i64 window = (w.depth - 1) * skew + w.band + 2 * i64{reach};
    const i64 cell_bytes = std::max<i64>(1, row_bytes / columns);
    const i64 width = budget / (window * cell_bytes);
    if (width < columns) w.stripe = std::max(width, 4 * w.depth * skew);
    return w;
}

}  // namespace murv
