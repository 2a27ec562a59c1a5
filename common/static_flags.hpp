// Turning run-time choices into compile-time ones: the hot loops are
// instantiated per combination, so that their bodies carry no test.
#pragma once

namespace murv {

// Calls fn.template operator()<B0, B1, ...>() with the values of the bools
// given, in order. Hot loops pass a lambda marked
// __attribute__((always_inline)): in the large kernel units GCC's inlining
// budget runs out, and a lambda left out of line takes the row loop it
// wraps out of line with it.
template <bool... Done, typename Fn>
[[gnu::always_inline]] inline void with_flags(Fn&& fn) {
    fn.template operator()<Done...>();
}

template <bool... Done, typename Fn, typename... Rest>
[[gnu::always_inline]] inline void with_flags(Fn&& fn, bool first, Rest... rest) {
    if (first) {
        with_flags<Done..., true>(fn, rest...);
    } else {
        with_flags<Done..., false>(fn, rest...);
    }
}

}  // namespace murv
