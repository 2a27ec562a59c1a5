// Overflow-checked 64-bit size arithmetic.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace murv {

inline std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Product of all factors, or nothing when an intermediate product overflows.
inline std::optional<std::int64_t> checked_product(std::initializer_list<std::int64_t> factors) {
    std::int64_t r = 1;
    for (std::int64_t f : factors) {
        if (__builtin_mul_overflow(r, f, &r)) return std::nullopt;
    }
    return r;
}

}  // namespace murv
