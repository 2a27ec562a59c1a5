// The CPML memory rule and the split of an index range at the absorbing strips.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace murv {

// Corrects the difference d at an index inside a strip, with that index's
// profile values a, b, k and the cell's memory psi:
//     psi <- b psi + a d,    d <- d / k + psi.
template <typename T>
[[gnu::always_inline]] inline T cpml_correct(T d, T a, T b, T k, T& psi) {
    const T p = b * psi + a * d;
    psi = p;
    return d / k + p;
}

// The same with the reciprocal of k given, for a k shared by a whole run of
// cells (a row inside a y strip): d <- d * inv_k + psi, within rounding of
// the quotient form.
template <typename T>
[[gnu::always_inline]] inline T cpml_correct_by_reciprocal(T d, T a, T b, T inv_k, T& psi) {
    const T p = b * psi + a * d;
    psi = p;
    return d * inv_k + p;
}

// The transpose of cpml_correct at an index inside a strip, for the
// cotangent g of the corrected difference, with the memory's cotangent in
// `memory`: memory <- b memory + g, and the cotangent of d is
// a memory + g / k (both fused).
template <typename T>
[[gnu::always_inline]] inline T cpml_correct_transpose(T g, T a, T b, T k, T& memory) {
    const T p = std::fma(memory, b, g);
    memory = p;
    return std::fma(a, p, g / k);
}

// A second cotangent g of the same corrected difference, after
// cpml_correct_transpose has decayed the memory for this step: the memory
// gains g, and the cotangent of d gains a g + g / k (fused).
template <typename T>
[[gnu::always_inline]] inline T cpml_correct_transpose_added(T g, T a, T k, T& memory) {
    memory += g;
    return std::fma(a, g, g / k);
}

// The transpose of cpml_correct in the other convention, where the memory
// holds the cotangent of the memory as the step found it: with m = memory +
// g, memory <- b m and the cotangent of d is a m + g / k (fused).
template <typename T>
[[gnu::always_inline]] inline T cpml_correct_transpose_before(T g, T a, T b, T k, T& memory) {
    const T m = memory + g;
    memory = b * m;
    return std::fma(a, m, g / k);
}

// An index range [begin, end) of one axis cut at its strips: [begin, lo) and
// [hi, end) lie in a strip, [lo, hi) in the interior.
struct StripSplit {
    std::int64_t begin, lo, hi, end;

    bool in_strip(std::int64_t i) const { return i < lo || i >= hi; }
};

// The part of s inside [i0, i1): its indices keep their strip membership.
inline StripSplit clip(const StripSplit& s, std::int64_t i0, std::int64_t i1) {
    const std::int64_t b = std::max(s.begin, i0);
    const std::int64_t e = std::max(b, std::min(s.end, i1));
    return {b, std::clamp(s.lo, b, e), std::clamp(s.hi, b, e), e};
}

// Integer grid: i is in a strip when i < p0 or i >= p1.
inline StripSplit split_integer_grid(std::int64_t begin, std::int64_t end, std::int64_t p0, std::int64_t p1) {
    const std::int64_t lo = std::clamp(p0, begin, std::max(begin, end));
    const std::int64_t hi = std::clamp(std::max(p1, p0), lo, std::max(begin, end));
    return {begin, lo, hi, std::max(begin, end)};
}

// Half grid: i is in a strip when i < p0 or i >= max(p1 - 1, p0); the upper
// strip starts one index earlier than on the integer grid.
inline StripSplit split_half_grid(std::int64_t begin, std::int64_t end, std::int64_t p0, std::int64_t p1) {
    // max(p1 - 1, p0) without overflow at the lowest p1.
    const std::int64_t upper = p1 > p0 ? p1 - 1 : p0;
    return split_integer_grid(begin, end, p0, upper);
}

// Calls fn.template operator()<Strip>(i0, i1) on each run of s in order:
// the lower strip, the interior and the upper strip (runs may be empty).
template <typename Fn>
[[gnu::always_inline]] inline void for_each_strip_run(const StripSplit& s, Fn&& fn) {
    fn.template operator()<true>(s.begin, s.lo);
    fn.template operator()<false>(s.lo, s.hi);
    fn.template operator()<true>(s.hi, s.end);
}

// The same with the interior indices [gap_begin, gap_end) left out, so the
// interior comes as two runs, [lo, gap_begin) and [gap_end, hi).
template <typename Fn>
[[gnu::always_inline]] inline void for_each_strip_run_except(const StripSplit& s, std::int64_t gap_begin,
                                                             std::int64_t gap_end, Fn&& fn) {
    fn.template operator()<true>(s.begin, s.lo);
    fn.template operator()<false>(s.lo, gap_begin);
    fn.template operator()<false>(gap_end, s.hi);
    fn.template operator()<true>(s.hi, s.end);
}

}  // namespace murv
