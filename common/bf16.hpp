// bfloat16 snapshot elements: the upper half of a single-precision value.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "zivoved_A.h"

namespace murv {

// Round to nearest, ties to even, on the 16 dropped bits. A NaN stays a NaN:
// it keeps its sign and upper fraction bits and is made quiet, where the
// rounding would carry it into an infinity or a zero.
[[gnu::always_inline]] inline std::uint16_t bf16_encode(float value) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(value);
    if ((b & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((b >> 16) | 0x0040u);
    return static_cast<std::uint16_t>((b + ((b >> 16) & 1u) + 0x7FFFu) >> 16);
}

[[gnu::always_inline]] inline std::uint16_t bf16_encode(double value) { return bf16_encode(static_cast<float>(value)); }

[[gnu::always_inline]] inline float bf16_decode(std::uint16_t element) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(element) << 16);
}

// A snapshot element: bfloat16 when Element is uint16_t, else the value as is.
template <typename Element, typename T>
[[gnu::always_inline]] inline Element snapshot_element(T value) {
    if constexpr (std::is_same_v<Element, std::uint16_t>) return bf16_encode(value);
    else return static_cast<Element>(value);
}

// The value of a snapshot element in T: a bfloat16 element decoded (and
// widened exactly for double), any other element as it is.
template <typename T, typename Element>
[[gnu::always_inline]] inline T snapshot_value(Element element) {
    if constexpr (std::is_same_v<Element, std::uint16_t>) return static_cast<T>(bf16_decode(element));
    else return static_cast<T>(element);
}

// Whether a storage_format names bfloat16 snapshot elements (else they are
// full precision).
inline bool bf16_format(std::int64_t storage_format) { return storage_format == MURV_STORAGE_FORMAT_BF16; }

// The bytes of one snapshot element of a T run under storage_format.
template <typename T>
std::int64_t snapshot_element_bytes(std::int64_t storage_format) {
    return bf16_format(storage_format) ? std::int64_t{sizeof(std::uint16_t)} : std::int64_t{sizeof(T)};
}

// Calls fn.template operator()<Element>() with the element type of snapshot
// streams: uint16_t (bfloat16) when `bf16`, else T. A kernel switches once
// per call and runs the whole call with its element type fixed.
template <typename T, typename Fn>
[[gnu::always_inline]] inline void with_snapshot_element(bool bf16, Fn&& fn) {
    if (bf16) {
        fn.template operator()<std::uint16_t>();
    } else {
        fn.template operator()<T>();
    }
}

}  // namespace murv
