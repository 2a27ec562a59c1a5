// Source and receiver counts below 1, for the blocked schedules of both
// families: nothing is injected or recorded, whether the series and
// locations are null or hold arrays that must stay untouched, and no series
// row is formed (the sanitizer build reports the pointer arithmetic if one
// is).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "comparisons.hpp"

namespace counts_below_one {

struct Case {
    const char* name;
    std::int64_t count;
    bool arrays;
};

inline constexpr Case kCases[] = {
    {"0, null", 0, false},
    {"-1, null", -1, false},
    {"INT64_MIN, null", std::numeric_limits<std::int64_t>::min(), false},
    {"-1, arrays", -1, true},
    {"INT64_MIN, arrays", std::numeric_limits<std::int64_t>::min(), true},
};

// Gives a problem without transducers the counts of `c`, and series and
// locations of a few elements when it holds arrays.
template <typename Problem>
void set_counts(Problem& p, const Case& c) {
    using T = typename decltype(p.sources.series)::value_type;
    p.sources.per_shot = p.receivers.per_shot = c.count;
    if (c.arrays) {
        p.sources.locations = p.receivers.locations = {0, 1, 2, 3};
        p.sources.series.assign(4, T(0.5));
    }
}

// A recording for `c`: a few elements of the sentinel when it holds arrays.
template <typename T>
std::vector<T> recording(const Case& c) {
    return c.arrays ? std::vector<T>(4, static_cast<T>(test_compare::kReceiverSentinel)) : std::vector<T>{};
}

}  // namespace counts_below_one
