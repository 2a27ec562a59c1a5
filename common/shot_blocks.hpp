// Shot blocks and what happens at single cells of them: every field of a
// call is one block of n_cells cells per shot, whatever the family and the
// number of axes, and the sources and receivers of each shot are flat cell
// indices into its block. Their time series are [t][n_shots][count], indexed
// by the absolute step.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace murv {

struct ShotBlocks {
    std::int64_t n_shots, n_cells;
};

// A location outside [0, n_cells) is inactive: nothing is read or written
// for it.
inline bool location_active(std::int64_t location, const ShotBlocks& b) {
    return location >= 0 && location < b.n_cells;
}

// Calls fn(cell, element) for every shot s and active location j of row t:
// cell indexes the field [n_shots][n_cells] at loc_j of shot s, element the
// series [t][n_shots][count] at (t, s, j).
template <typename Fn>
void for_each_active(const std::int64_t* locations, std::int64_t count, std::int64_t t, const ShotBlocks& b,
                     Fn&& fn) {
    if (count < 1) return;
    for (std::int64_t s = 0; s < b.n_shots; ++s) {
        const std::int64_t* loc = locations + s * count;
        const std::int64_t row = (t * b.n_shots + s) * count;
        for (std::int64_t j = 0; j < count; ++j) {
            if (location_active(loc[j], b)) fn(s * b.n_cells + loc[j], row + j);
        }
    }
}

// field[s][loc_j] += series[t][s][j] for every shot s and active location j.
template <typename T>
void add_at(T* field, const T* series, const std::int64_t* locations, std::int64_t count, std::int64_t t,
            const ShotBlocks& b) {
    for_each_active(locations, count, t, b, [&](std::int64_t cell, std::int64_t element) {
        field[cell] += series[element];
    });
}

// series[t][s][j] = field[s][loc_j] for every shot s and active location j;
// inactive locations keep their element.
template <typename T>
void sample_at(T* series, const T* field, const std::int64_t* locations, std::int64_t count, std::int64_t t,
               const ShotBlocks& b) {
    for_each_active(locations, count, t, b, [&](std::int64_t cell, std::int64_t element) {
        series[element] = field[cell];
    });
}

// series[t][s][j] = field[s][loc_j] at every active location j of every
// shot, and 0 at every inactive one: each element of row t is written.
template <typename T>
void record_at(T* series, const T* field, const std::int64_t* locations, std::int64_t count, std::int64_t t,
               const ShotBlocks& b) {
    if (count < 1 || b.n_shots < 1) return;
    T* row = series + t * b.n_shots * count;
    std::fill(row, row + b.n_shots * count, T{});
    sample_at(series, field, locations, count, t, b);
}

// The active locations of one shot in ascending cell order, equal cells in
// ascending j, so that the transducers inside a range of cells can be
// visited without scanning all of them. Holds at most kCapacity locations
// (kept on the caller's stack: the library allocates nothing per call); a
// larger count is not indexed and `indexed()` is false.
struct LocationIndex {
    static constexpr std::int64_t kCapacity = 8192;

    const std::int64_t* locations = nullptr;  // the shot's count locations
    std::int64_t size = 0;                    // active locations indexed
    bool complete = true;
    std::array<std::int32_t, kCapacity> order;  // j, sorted by (locations[j], j)

    static bool fits(std::int64_t count) { return count <= kCapacity; }

    void build(const std::int64_t* shot_locations, std::int64_t count, const ShotBlocks& b) {
        locations = shot_locations;
        size = 0;
        complete = fits(count);
        if (!complete || shot_locations == nullptr) return;
        for (std::int64_t j = 0; j < count; ++j) {
            if (location_active(shot_locations[j], b)) order[size++] = static_cast<std::int32_t>(j);
        }
        std::stable_sort(order.begin(), order.begin() + size,
                         [&](std::int32_t a, std::int32_t c) { return shot_locations[a] < shot_locations[c]; });
    }

    // Calls fn(location, j) for each indexed location in [cell0, cell1), in
    // ascending cell order and ascending j within a cell.
    template <typename Fn>
    void for_each_in(std::int64_t cell0, std::int64_t cell1, Fn&& fn) const {
        const auto* first = order.data();
        const auto* last = first + size;
        const auto* it = std::lower_bound(first, last, cell0,
                                          [&](std::int32_t j, std::int64_t cell) { return locations[j] < cell; });
        for (; it != last && locations[*it] < cell1; ++it) fn(locations[*it], std::int64_t{*it});
    }
};

}  // namespace murv
