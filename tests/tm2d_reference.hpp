// A deliberately plain TM2D forward model for the tests: one cell at a time,
// every strip test made per cell, every difference written out as its sum.
// Nothing here is shared with the library's kernels; it is slow on purpose
// and meant to be read against the update rules, not to be fast.
//
// Layout (as in the library's interface): per-shot arrays are
// [n_shots][ny][nx], x fastest; coefficients are [ny][nx] or, when batched,
// [n_shots][ny][nx]; profiles are indexed by absolute row or column; time
// series are [t][n_shots][count] with t the absolute step.
//
// Templated over the accuracy order A (2, 4, 6, 8) and the element type T.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tm2d_ref {

using i64 = std::int64_t;

// --------------------------------------------------------------------------
// Staggered-difference coefficients c_1 ... c_h, each the nearest T to its
// fraction (an integer ratio divided once in T is correctly rounded).
// --------------------------------------------------------------------------

inline i64 coefficient_numerator(int accuracy, int m) {
    switch (accuracy) {
    case 2: return 1;
    case 4: return m == 1 ? 9 : -1;
    case 6: return m == 1 ? 75 : m == 2 ? -25 : 3;
    default: return m == 1 ? 1225 : m == 2 ? -245 : m == 3 ? 49 : -5;
    }
}

inline i64 coefficient_denominator(int accuracy, int m) {
    switch (accuracy) {
    case 2: return 1;
    case 4: return m == 1 ? 8 : 24;
    case 6: return m == 1 ? 64 : m == 2 ? 384 : 640;
    default: return m == 1 ? 1024 : m == 2 ? 3072 : m == 3 ? 5120 : 7168;
    }
}

template <typename T>
T coefficient(int accuracy, int m) {
    return static_cast<T>(coefficient_numerator(accuracy, m)) / static_cast<T>(coefficient_denominator(accuracy, m));
}

// --------------------------------------------------------------------------
// bfloat16: a double goes to float first; then round to nearest, ties to
// even, on the 16 dropped bits. A NaN stays a NaN (made quiet, sign and
// upper fraction bits kept) instead of wrapping into an infinity or a zero.
// --------------------------------------------------------------------------

inline std::uint16_t bf16_encode(float value) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(value);
    if (std::isnan(value)) return static_cast<std::uint16_t>((b >> 16) | 0x0040u);
    const std::uint32_t rounded = b + ((b >> 16) & 1u) + 0x7FFFu;  // wraps modulo 2^32
    return static_cast<std::uint16_t>(rounded >> 16);
}

inline std::uint16_t bf16_encode(double value) { return bf16_encode(static_cast<float>(value)); }

inline float bf16_decode(std::uint16_t element) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(element) << 16);
}

// --------------------------------------------------------------------------
// Grid, strips and the cell sets of the updates.
// --------------------------------------------------------------------------

struct Grid {
    i64 n_shots = 1, ny = 0, nx = 0;
    // Interior [p0, p1) per axis; everything else is absorbing strip.
    i64 pml_y0 = 0, pml_x0 = 0, pml_y1 = 0, pml_x1 = 0;

    i64 cells() const { return ny * nx; }
    i64 index(i64 s, i64 r, i64 c) const { return s * cells() + r * nx + c; }
};

// Integer grid (E update): i < p0 or i >= p1.
inline bool in_integer_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= p1; }

// Half grid (H update): i < p0 or i >= max(p1 - 1, p0).
inline bool in_half_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= std::max(p1 - 1, p0); }

// The E region and the two H ranges of one shot, all bounds inclusive.
template <int A>
bool in_e_region(const Grid& g, i64 r, i64 c) {
    constexpr i64 h = A / 2;
    return r >= h && r <= g.ny - h && c >= h && c <= g.nx - h;
}

template <int A>
bool in_hx_range(const Grid& g, i64 r, i64 c) {
    constexpr i64 h = A / 2;
    return r >= h && r <= g.ny - h - 1 && c >= h && c <= g.nx - h;
}

template <int A>
bool in_hz_range(const Grid& g, i64 r, i64 c) {
    constexpr i64 h = A / 2;
    return r >= h && r <= g.ny - h && c >= h && c <= g.nx - h - 1;
}

// Cells whose CPML memory an update visits: the update's range intersected
// with the strips of the memory's axis, on the memory's grid.
template <int A>
bool visits_psi_ey_x(const Grid& g, i64 r, i64 c) {
    return in_e_region<A>(g, r, c) && in_integer_strip(c, g.pml_x0, g.pml_x1);
}
template <int A>
bool visits_psi_ey_y(const Grid& g, i64 r, i64 c) {
    return in_e_region<A>(g, r, c) && in_integer_strip(r, g.pml_y0, g.pml_y1);
}
template <int A>
bool visits_psi_hz_x(const Grid& g, i64 r, i64 c) {
    return in_hz_range<A>(g, r, c) && in_half_strip(c, g.pml_x0, g.pml_x1);
}
template <int A>
bool visits_psi_hx_y(const Grid& g, i64 r, i64 c) {
    return in_hx_range<A>(g, r, c) && in_half_strip(r, g.pml_y0, g.pml_y1);
}

// --------------------------------------------------------------------------
// Model and fields.
// --------------------------------------------------------------------------

template <typename T>
struct Profiles {
    std::vector<T> ay, by, ky, ax, bx, kx;              // integer grid
    std::vector<T> ay_h, by_h, ky_h, ax_h, bx_h, kx_h;  // half grid
};

template <typename T>
struct Model {
    Grid grid;
    T rdy = 1, rdx = 1;
    std::vector<T> ca, cb, cq;
    bool ca_batched = false, cb_batched = false, cq_batched = false;
    Profiles<T> profiles;

    static T at(const std::vector<T>& v, bool batched, const Grid& g, i64 s, i64 r, i64 c) {
        return batched ? v[g.index(s, r, c)] : v[g.index(0, r, c)];
    }
    T ca_at(i64 s, i64 r, i64 c) const { return at(ca, ca_batched, grid, s, r, c); }
    T cb_at(i64 s, i64 r, i64 c) const { return at(cb, cb_batched, grid, s, r, c); }
    T cq_at(i64 s, i64 r, i64 c) const { return at(cq, cq_batched, grid, s, r, c); }
};

template <typename T>
struct Fields {
    std::vector<T> ey, hx, hz;
    std::vector<T> psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x;

    Fields() = default;
    explicit Fields(i64 n) : ey(n), hx(n), hz(n), psi_hz_x(n), psi_hx_y(n), psi_ey_y(n), psi_ey_x(n) {}
};

// --------------------------------------------------------------------------
// Differences and the CPML memory rule.
// --------------------------------------------------------------------------

// Half-grid difference at i + 1/2: rd * sum_m c_m (f(i + m) - f(i - m + 1)),
// where f(j) is the value at offset j (in cells along the axis) from i.
template <int A, typename T, typename F>
T half_grid_difference(F f, T rd) {
    T sum = 0;
    for (int m = 1; m <= A / 2; ++m) sum += coefficient<T>(A, m) * (f(m) - f(1 - m));
    return rd * sum;
}

// Integer-grid difference at i: rd * sum_m c_m (f(i + m - 1) - f(i - m)).
template <int A, typename T, typename F>
T integer_grid_difference(F f, T rd) {
    T sum = 0;
    for (int m = 1; m <= A / 2; ++m) sum += coefficient<T>(A, m) * (f(m - 1) - f(-m));
    return rd * sum;
}

// psi <- b psi + a d (stored), then d / k + psi.
template <typename T>
T cpml_corrected(T d, T a, T b, T k, T& psi) {
    psi = b * psi + a * d;
    return d / k + psi;
}

// --------------------------------------------------------------------------
// H update of all shots.
// --------------------------------------------------------------------------

template <int A, typename T>
void update_h(const Model<T>& m, const std::vector<T>& ey, std::vector<T>& hx, std::vector<T>& hz,
              std::vector<T>& psi_hz_x, std::vector<T>& psi_hx_y) {
    const Grid& g = m.grid;
    const Profiles<T>& p = m.profiles;
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 r = 0; r < g.ny; ++r) {
            for (i64 c = 0; c < g.nx; ++c) {
                const i64 i = g.index(s, r, c);
                if (in_hx_range<A>(g, r, c)) {
                    T d = half_grid_difference<A, T>([&](i64 j) { return ey[g.index(s, r + j, c)]; }, m.rdy);
                    if (in_half_strip(r, g.pml_y0, g.pml_y1)) {
                        d = cpml_corrected(d, p.ay_h[r], p.by_h[r], p.ky_h[r], psi_hx_y[i]);
                    }
                    hx[i] = hx[i] - m.cq_at(s, r, c) * d;
                }
                if (in_hz_range<A>(g, r, c)) {
                    T d = half_grid_difference<A, T>([&](i64 j) { return ey[g.index(s, r, c + j)]; }, m.rdx);
                    if (in_half_strip(c, g.pml_x0, g.pml_x1)) {
                        d = cpml_corrected(d, p.ax_h[c], p.bx_h[c], p.kx_h[c], psi_hz_x[i]);
                    }
                    hz[i] = hz[i] + m.cq_at(s, r, c) * d;
                }
            }
        }
    }
}

template <int A, typename T>
void update_h(const Model<T>& m, Fields<T>& f) {
    update_h<A, T>(m, f.ey, f.hx, f.hz, f.psi_hz_x, f.psi_hx_y);
}

// --------------------------------------------------------------------------
// E update of all shots.
// --------------------------------------------------------------------------

// dx - dy at a cell of the E region, each corrected inside its strips; the
// memories psi_ey_x, psi_ey_y of the cell are updated.
template <int A, typename T>
T corrected_curl(const Model<T>& m, const std::vector<T>& hx, const std::vector<T>& hz, std::vector<T>& psi_ey_y,
                 std::vector<T>& psi_ey_x, i64 s, i64 r, i64 c) {
    const Grid& g = m.grid;
    const Profiles<T>& p = m.profiles;
    const i64 i = g.index(s, r, c);
    T dx = integer_grid_difference<A, T>([&](i64 j) { return hz[g.index(s, r, c + j)]; }, m.rdx);
    if (in_integer_strip(c, g.pml_x0, g.pml_x1)) dx = cpml_corrected(dx, p.ax[c], p.bx[c], p.kx[c], psi_ey_x[i]);
    T dy = integer_grid_difference<A, T>([&](i64 j) { return hx[g.index(s, r + j, c)]; }, m.rdy);
    if (in_integer_strip(r, g.pml_y0, g.pml_y1)) dy = cpml_corrected(dy, p.ay[r], p.by[r], p.ky[r], psi_ey_y[i]);
    return dx - dy;
}

// The E update with its two by-products, handed to
// by_product(s, r, c, delta, mean) for every cell of the E region:
//   delta = cb ((ca E - E) + cb curl) = cb (E^{n+1} - E^n)
//   mean  = (cb / 2) ((ca E + E) + cb curl) = cb (E^n + E^{n+1}) / 2
template <int A, typename T, typename ByProduct>
void update_e(const Model<T>& m, Fields<T>& f, ByProduct&& by_product) {
    const Grid& g = m.grid;
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 r = 0; r < g.ny; ++r) {
            for (i64 c = 0; c < g.nx; ++c) {
                if (!in_e_region<A>(g, r, c)) continue;
                const i64 i = g.index(s, r, c);
                const T curl = corrected_curl<A, T>(m, f.hx, f.hz, f.psi_ey_y, f.psi_ey_x, s, r, c);
                const T e = f.ey[i];
                const T a = m.ca_at(s, r, c);
                const T b = m.cb_at(s, r, c);
                by_product(s, r, c, b * ((a * e - e) + b * curl), (T(0.5) * b) * ((a * e + e) + b * curl));
                f.ey[i] = a * e + b * curl;
            }
        }
    }
}

template <int A, typename T>
void update_e(const Model<T>& m, Fields<T>& f) {
    update_e<A, T>(m, f, [](i64, i64, i64, T, T) {});
}

// --------------------------------------------------------------------------
// The forward time loop.
// --------------------------------------------------------------------------

// A location outside [0, cells) is inactive.
inline bool active(i64 location, i64 cells) { return location >= 0 && location < cells; }

template <typename T>
struct Sources {
    i64 per_shot = 0;
    std::vector<i64> locations;  // [n_shots][per_shot]
    std::vector<T> series;       // prepared source [t][n_shots][per_shot]
};

struct Receivers {
    i64 per_shot = 0;
    std::vector<i64> locations;  // [n_shots][per_shot]
};

// Multi-pole dispersion: decay a, drive b, coupling c, each [n_poles][cells].
template <typename T>
struct Poles {
    i64 n_poles = 0;
    std::vector<T> a, b, c;
};

// Snapshot streams of a forward run, [k][n_shots][ny][nx] each; only the
// vectors of the chosen format are used.
template <typename T>
struct Streams {
    bool store_epsilon = false, store_sigma = false;
    bool bf16 = false;
    i64 step_ratio = 1;
    std::vector<T> epsilon, sigma;
    std::vector<std::uint16_t> epsilon_bf16, sigma_bf16;
};

template <typename T>
struct State {
    Fields<T> fields;
    std::vector<T> disp_state;           // [n_shots][n_poles][cells]
    std::vector<T> ey_prev;              // [n_shots][cells]
    std::vector<T> receiver_amplitudes;  // [t][n_shots][per_shot]
};

// Runs the absolute steps step_start ... step_start + nt - 1. `poles` is null
// when dispersion is off, `streams` null when nothing is stored; the two are
// never given together.
template <int A, typename T>
void forward(const Model<T>& m, const Sources<T>& sources, const Receivers& receivers, const Poles<T>* poles,
             Streams<T>* streams, State<T>& st, i64 step_start, i64 nt) {
    assert(poles == nullptr || streams == nullptr);
    const Grid& g = m.grid;
    const i64 cells = g.cells();
    Fields<T>& f = st.fields;
    for (i64 t = step_start; t < step_start + nt; ++t) {
        update_h<A, T>(m, f);

        if (streams != nullptr) {
            const bool due = t % streams->step_ratio == 0;
            const i64 k = t / streams->step_ratio;
            update_e<A, T>(m, f, [&](i64 s, i64 r, i64 c, T delta, T mean) {
                if (!due) return;
                const i64 at = (k * g.n_shots + s) * cells + r * g.nx + c;
                if (streams->store_epsilon) {
                    if (streams->bf16) streams->epsilon_bf16[at] = bf16_encode(delta);
                    else streams->epsilon[at] = delta;
                }
                if (streams->store_sigma) {
                    if (streams->bf16) streams->sigma_bf16[at] = bf16_encode(mean);
                    else streams->sigma[at] = mean;
                }
            });
        } else if (poles != nullptr) {
            // E^n of the E region, then the update, then the pole terms with
            // the states of the step start.
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 r = 0; r < g.ny; ++r) {
                    for (i64 c = 0; c < g.nx; ++c) {
                        if (in_e_region<A>(g, r, c)) st.ey_prev[g.index(s, r, c)] = f.ey[g.index(s, r, c)];
                    }
                }
            }
            update_e<A, T>(m, f);
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 r = 0; r < g.ny; ++r) {
                    for (i64 c = 0; c < g.nx; ++c) {
                        if (!in_e_region<A>(g, r, c)) continue;
                        const i64 cell = r * g.nx + c;
                        T sum = 0;
                        for (i64 q = 0; q < poles->n_poles; ++q) {
                            sum += poles->c[q * cells + cell] * st.disp_state[(s * poles->n_poles + q) * cells + cell];
                        }
                        f.ey[g.index(s, r, c)] += sum;
                    }
                }
            }
        } else {
            update_e<A, T>(m, f);
        }

        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 j = 0; j < sources.per_shot; ++j) {
                const i64 loc = sources.locations[s * sources.per_shot + j];
                if (active(loc, cells)) {
                    f.ey[s * cells + loc] += sources.series[(t * g.n_shots + s) * sources.per_shot + j];
                }
            }
        }

        if (poles != nullptr) {
            for (i64 s = 0; s < g.n_shots; ++s) {
                for (i64 q = 0; q < poles->n_poles; ++q) {
                    for (i64 cell = 0; cell < cells; ++cell) {
                        T& state = st.disp_state[(s * poles->n_poles + q) * cells + cell];
                        state = poles->a[q * cells + cell] * state +
                                poles->b[q * cells + cell] * (st.ey_prev[s * cells + cell] + f.ey[s * cells + cell]);
                    }
                }
            }
        }

        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 j = 0; j < receivers.per_shot; ++j) {
                const i64 loc = receivers.locations[s * receivers.per_shot + j];
                if (active(loc, cells)) {
                    st.receiver_amplitudes[(t * g.n_shots + s) * receivers.per_shot + j] = f.ey[s * cells + loc];
                }
            }
        }
    }
}

}  // namespace tm2d_ref
