// Comparisons of computed arrays shared by the fixtures of both families:
// the sentinels untouched elements are filled with, agreement within a
// tolerance scaled by the values compared, and agreement bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace test_compare {

// Values that no computation produces, put where a kernel must not write:
// receiver recordings and snapshot streams.
inline constexpr double kReceiverSentinel = 12345.5;
inline constexpr double kSnapshotSentinel = -999.25;

// Relative tolerance of a few steps of the updates, against the largest
// magnitude of the expected array (sentinels left out).
template <typename T>
double tolerance() {
    return std::is_same_v<T, float> ? 2e-5 : 1e-13;
}

// Whether v is, bit for bit, one of the sentinels the fixtures fill untouched
// elements with (recordings, snapshot streams).
template <typename T>
bool is_sentinel(T v) {
    const T receiver = static_cast<T>(kReceiverSentinel), snapshot = static_cast<T>(kSnapshotSentinel);
    return std::memcmp(&v, &receiver, sizeof v) == 0 || std::memcmp(&v, &snapshot, sizeof v) == 0;
}

// The largest magnitude among the finite expected values that are not
// sentinels: the scale of a comparison of computed values.
template <typename T>
double comparison_scale(const std::vector<T>& want) {
    double scale = 0;
    for (T w : want) {
        if (std::isfinite(w) && !is_sentinel(w)) scale = std::max(scale, std::abs(static_cast<double>(w)));
    }
    return scale;
}

// Elementwise agreement to rel times comparison_scale(want). A sentinel is
// no computed value: where one is expected the result must hold it bit for
// bit, and a computed element must not come out as one. NaN matches NaN.
template <typename T>
void expect_close(const std::vector<T>& got, const std::vector<T>& want, double rel, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    const double scale = comparison_scale(want);
    int reported = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double g = got[i], w = want[i];
        bool ok;
        if (is_sentinel(want[i]) || is_sentinel(got[i])) {
            ok = std::memcmp(&got[i], &want[i], sizeof(T)) == 0;
        } else {
            ok = (std::isnan(g) && std::isnan(w)) || std::abs(g - w) <= rel * scale;
        }
        if (!ok && reported++ < 5) {
            ADD_FAILURE() << what << "[" << i << "]: got " << g << ", want " << w << " (scale " << scale << ")";
        }
    }
}

template <typename E>
void expect_same_bits(const std::vector<E>& got, const std::vector<E>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    if (got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(E)) == 0) return;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(E)) != 0) {
            ADD_FAILURE() << what << ": first difference at " << i << ": " << +got[i] << " vs " << +want[i];
            return;
        }
    }
}

}  // namespace test_compare
