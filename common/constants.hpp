// The library's two physical constants, in the element type of a variant.
//
// Each is one double literal; the float form is that literal converted to
// float (never a separately rounded decimal), so float and double variants
// agree on which number they mean.
#pragma once

namespace murv {

// Vacuum permittivity, F/m.
template <typename T>
inline constexpr T EPS0 = static_cast<T>(8.8541878128e-12);

// Vacuum permeability, H/m: 4 pi 1e-7 rounded to double.
template <typename T>
inline constexpr T MU0 = static_cast<T>(1.2566370614359173e-06);

}  // namespace murv
