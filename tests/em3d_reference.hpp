// A deliberately plain EM3D forward model for the tests: one cell at a time,
// every box, strip and last-index test made per cell and per term, every
// difference written out as its sum. Nothing here is shared with the
// library's kernels; it is slow on purpose and meant to be read against the
// update rules, not to be fast.
//
// Layout (as in the library's interface): per-shot arrays are
// [n_shots][nz][ny][nx], x fastest; coefficients are [nz][ny][nx] or, when
// batched, [n_shots][nz][ny][nx]; profiles are indexed by the cell's index
// along their axis; time series are [t][n_shots][count] with t the absolute
// step; snapshot streams are [k][n_shots][nz][ny][nx] with k = t / r.
//
// Sign convention of the updates (h is the negative of the physical H):
//   hx += cq (Dy ez - Dz ey),  hy += cq (Dz ex - Dx ez),  hz += cq (Dx ey - Dy ex)
//   ex = ca ex + cb (Dz hy - Dy hz), ey = ca ey + cb (Dx hz - Dz hx),
//   ez = ca ez + cb (Dy hx - Dx hy)
//
// Templated over the accuracy order A (2, 4, 6, 8) and the element type T.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

namespace em3d_ref {

using i64 = std::int64_t;

// Axes in the order of the index: z slowest, x fastest.
enum Axis : int { kZ = 0, kY = 1, kX = 2 };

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

// Vacuum permittivity as the streams apply it: the double literal, rounded
// once to T.
template <typename T>
T eps0() {
    return static_cast<T>(8.8541878128e-12);
}

// --------------------------------------------------------------------------
// Grid, update box and strips.
// --------------------------------------------------------------------------

struct Grid {
    i64 n_shots = 1;
    i64 n[3] = {0, 0, 0};     // nz, ny, nx
    i64 pml0[3] = {0, 0, 0};  // first interior index per axis
    i64 pml1[3] = {0, 0, 0};  // end of the interior per axis

    i64 cells() const { return n[kZ] * n[kY] * n[kX]; }
    i64 cell(const i64 (&c)[3]) const { return (c[kZ] * n[kY] + c[kY]) * n[kX] + c[kX]; }
    i64 index(i64 s, const i64 (&c)[3]) const { return s * cells() + cell(c); }
    i64 index(i64 s, i64 z, i64 y, i64 x) const { return s * cells() + (z * n[kY] + y) * n[kX] + x; }
};

// Both updates run only with a shot and every extent at least A.
template <int A>
bool updates_run(const Grid& g) {
    return g.n_shots >= 1 && g.n[kZ] >= A && g.n[kY] >= A && g.n[kX] >= A;
}

// The update box: h ... n - h on every axis, both inclusive.
template <int A>
bool in_box(const Grid& g, const i64 (&c)[3]) {
    constexpr i64 h = A / 2;
    for (int a = 0; a < 3; ++a) {
        if (c[a] < h || c[a] > g.n[a] - h) return false;
    }
    return true;
}

// The last box index of an axis, where an H-side difference is zero.
template <int A>
bool at_last_h_index(const Grid& g, const i64 (&c)[3], int axis) {
    return c[axis] == g.n[axis] - A / 2;
}

// E side: i < p0 or i >= p1.
inline bool in_e_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= p1; }

// H side: i < p0 or i >= max(p1 - 1, p0); p1 - 1 is formed only when
// p1 > p0, so no bound overflows.
inline i64 h_upper(i64 p0, i64 p1) { return p1 > p0 ? p1 - 1 : p0; }
inline bool in_h_strip(i64 i, i64 p0, i64 p1) { return i < p0 || i >= h_upper(p0, p1); }

// --------------------------------------------------------------------------
// Model, fields, transducers, dispersion and storage.
// --------------------------------------------------------------------------

template <typename T>
struct Profiles {
    std::vector<T> a[3], b[3], k[3];        // integer grid (E side), per axis z, y, x
    std::vector<T> a_h[3], b_h[3], k_h[3];  // half grid (H side)
};

template <typename T>
struct Model {
    Grid grid;
    T rd[3] = {1, 1, 1};  // rdz, rdy, rdx
    T dt = 1;
    std::vector<T> ca, cb, cq;
    bool ca_batched = false, cb_batched = false, cq_batched = false;
    Profiles<T> profiles;

    static T at(const std::vector<T>& v, bool batched, const Grid& g, i64 s, i64 cell) {
        return batched ? v[s * g.cells() + cell] : v[cell];
    }
    T ca_at(i64 s, i64 cell) const { return at(ca, ca_batched, grid, s, cell); }
    T cb_at(i64 s, i64 cell) const { return at(cb, cb_batched, grid, s, cell); }
    T cq_at(i64 s, i64 cell) const { return at(cq, cq_batched, grid, s, cell); }
};

template <typename T>
struct Fields {
    std::vector<T> ex, ey, ez, hx, hy, hz;
    std::vector<T> psi_ex_y, psi_ex_z, psi_ey_z, psi_ey_x, psi_ez_x, psi_ez_y;
    std::vector<T> psi_hx_z, psi_hx_y, psi_hy_x, psi_hy_z, psi_hz_y, psi_hz_x;

    // Every array of the set, fields first, then the E-side and the H-side
    // memories in the order of their names above.
    std::vector<std::vector<T>*> all() {
        return {&ex,       &ey,       &ez,       &hx,       &hy,       &hz,       &psi_ex_y, &psi_ex_z, &psi_ey_z,
                &psi_ey_x, &psi_ez_x, &psi_ez_y, &psi_hx_z, &psi_hx_y, &psi_hy_x, &psi_hy_z, &psi_hz_y, &psi_hz_x};
    }
    std::vector<const std::vector<T>*> all() const {
        std::vector<const std::vector<T>*> out;
        for (std::vector<T>* v : const_cast<Fields*>(this)->all()) out.push_back(v);
        return out;
    }
};

inline const char* const kFieldNames[18] = {
    "ex",       "ey",       "ez",       "hx",       "hy",       "hz",       "psi_ex_y", "psi_ex_z", "psi_ey_z",
    "psi_ey_x", "psi_ez_x", "psi_ez_y", "psi_hx_z", "psi_hx_y", "psi_hy_x", "psi_hy_z", "psi_hz_y", "psi_hz_x"};

// Component codes of sources and receivers: 0 x, 2 z, every other value y.
template <typename T>
std::vector<T>& component(Fields<T>& f, i64 code) {
    return code == 0 ? f.ex : code == 2 ? f.ez : f.ey;
}

template <typename T>
struct Sources {
    i64 per_shot = 0;
    std::vector<i64> locations;  // [n_shots][per_shot]
    std::vector<T> series;       // prepared source [t][n_shots][per_shot]
    i64 component = 1;
};

struct Receivers {
    i64 per_shot = 0;
    std::vector<i64> locations;  // [n_shots][per_shot]
    i64 component = 1;
};

// A location outside [0, cells) is inactive.
inline bool active(i64 location, i64 cells) { return location >= 0 && location < cells; }

// Multi-pole dispersion: decay a, drive b, coupling c, each [n_poles][cells].
template <typename T>
struct Poles {
    i64 n_poles = 0;
    std::vector<T> a, b, c;
};

// What a forward-storage record says, with the six stream buffers
// [k][n_shots][cells] (slots 0-2 epsilon x, y, z; 3-5 sigma x, y, z). A slot
// that is not `present` stands for a null pointer.
template <typename T>
struct Storage {
    std::vector<T> slot[6];
    bool present[6] = {true, true, true, true, true, true};
    std::int64_t storage_mode = 0, storage_format = 0, snapshot_bytes = 0;
    bool store_epsilon = false, store_sigma = false;
    i64 step_ratio = 1;

    bool usable(i64 cells) const {
        return storage_mode == 0 && storage_format == 0 && snapshot_bytes == cells * static_cast<i64>(sizeof(T));
    }
    bool epsilon_requested() const { return store_epsilon && present[0] && present[1] && present[2]; }
    bool sigma_requested() const { return store_sigma && present[3] && present[4] && present[5]; }
};

template <typename T>
struct State {
    Fields<T> fields;
    std::vector<T> disp_state[3];        // per component: [n_shots][n_poles][cells]
    std::vector<T> e_prev[3];            // ex_prev, ey_prev, ez_prev: [n_shots][cells]
    std::vector<T> receiver_amplitudes;  // [t][n_shots][per_shot]
};

// --------------------------------------------------------------------------
// Differences and the CPML memory rule.
// --------------------------------------------------------------------------

// c with its index along `axis` moved by `offset`.
inline void shifted(const i64 (&c)[3], int axis, i64 offset, i64 (&out)[3]) {
    out[0] = c[0];
    out[1] = c[1];
    out[2] = c[2];
    out[axis] += offset;
}

// Forward (H-side) difference at c along axis:
//   rd * sum_m c_m (f[i + m] - f[i - m + 1]).
template <int A, typename T>
T forward_difference(const Grid& g, const std::vector<T>& f, i64 s, const i64 (&c)[3], int axis, T rd) {
    T sum = 0;
    for (int m = 1; m <= A / 2; ++m) {
        i64 up[3], down[3];
        shifted(c, axis, m, up);
        shifted(c, axis, 1 - m, down);
        sum += coefficient<T>(A, m) * (f[g.index(s, up)] - f[g.index(s, down)]);
    }
    return rd * sum;
}

// Backward (E-side) difference at c along axis:
//   rd * sum_m c_m (f[i + m - 1] - f[i - m]).
template <int A, typename T>
T backward_difference(const Grid& g, const std::vector<T>& f, i64 s, const i64 (&c)[3], int axis, T rd) {
    T sum = 0;
    for (int m = 1; m <= A / 2; ++m) {
        i64 up[3], down[3];
        shifted(c, axis, m - 1, up);
        shifted(c, axis, -m, down);
        sum += coefficient<T>(A, m) * (f[g.index(s, up)] - f[g.index(s, down)]);
    }
    return rd * sum;
}

// psi <- b psi + a d (stored), then d / k + psi.
template <typename T>
T cpml_corrected(T d, T a, T b, T k, T& psi) {
    psi = b * psi + a * d;
    return d / k + psi;
}

// One term of the H update: the forward difference of f along axis, zero at
// the axis's last box index (its memory untouched there), corrected in the
// H-side strips with the half-grid profiles and memory psi.
template <int A, typename T>
T h_term(const Model<T>& m, const std::vector<T>& f, std::vector<T>& psi, i64 s, const i64 (&c)[3], int axis) {
    const Grid& g = m.grid;
    if (at_last_h_index<A>(g, c, axis)) return 0;
    T d = forward_difference<A, T>(g, f, s, c, axis, m.rd[axis]);
    const i64 i = c[axis];
    if (in_h_strip(i, g.pml0[axis], g.pml1[axis])) {
        const Profiles<T>& p = m.profiles;
        d = cpml_corrected(d, p.a_h[axis][i], p.b_h[axis][i], p.k_h[axis][i], psi[g.index(s, c)]);
    }
    return d;
}

// One term of a curl: the backward difference of f along axis, corrected in
// the E-side strips with the integer-grid profiles and memory psi.
template <int A, typename T>
T e_term(const Model<T>& m, const std::vector<T>& f, std::vector<T>& psi, i64 s, const i64 (&c)[3], int axis) {
    const Grid& g = m.grid;
    T d = backward_difference<A, T>(g, f, s, c, axis, m.rd[axis]);
    const i64 i = c[axis];
    if (in_e_strip(i, g.pml0[axis], g.pml1[axis])) {
        const Profiles<T>& p = m.profiles;
        d = cpml_corrected(d, p.a[axis][i], p.b[axis][i], p.k[axis][i], psi[g.index(s, c)]);
    }
    return d;
}

// --------------------------------------------------------------------------
// The two updates of all shots.
// --------------------------------------------------------------------------

template <int A, typename T>
void update_h(const Model<T>& m, Fields<T>& f) {
    const Grid& g = m.grid;
    if (!updates_run<A>(g)) return;
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 z = 0; z < g.n[kZ]; ++z) {
            for (i64 y = 0; y < g.n[kY]; ++y) {
                for (i64 x = 0; x < g.n[kX]; ++x) {
                    const i64 c[3] = {z, y, x};
                    if (!in_box<A>(g, c)) continue;
                    const i64 i = g.index(s, c);
                    const T q = m.cq_at(s, g.cell(c));
                    const T dy_ez = h_term<A, T>(m, f.ez, f.psi_hx_y, s, c, kY);
                    const T dz_ey = h_term<A, T>(m, f.ey, f.psi_hx_z, s, c, kZ);
                    const T dz_ex = h_term<A, T>(m, f.ex, f.psi_hy_z, s, c, kZ);
                    const T dx_ez = h_term<A, T>(m, f.ez, f.psi_hy_x, s, c, kX);
                    const T dx_ey = h_term<A, T>(m, f.ey, f.psi_hz_x, s, c, kX);
                    const T dy_ex = h_term<A, T>(m, f.ex, f.psi_hz_y, s, c, kY);
                    f.hx[i] = f.hx[i] + q * (dy_ez - dz_ey);
                    f.hy[i] = f.hy[i] + q * (dz_ex - dx_ez);
                    f.hz[i] = f.hz[i] + q * (dx_ey - dy_ex);
                }
            }
        }
    }
}

// The three curl terms at a cell of the box; advances the E-side memories
// of the cell where it lies in their strips.
template <int A, typename T>
void curl(const Model<T>& m, Fields<T>& f, i64 s, const i64 (&c)[3], T (&out)[3]) {
    out[0] = e_term<A, T>(m, f.hy, f.psi_ex_z, s, c, kZ) - e_term<A, T>(m, f.hz, f.psi_ex_y, s, c, kY);
    out[1] = e_term<A, T>(m, f.hz, f.psi_ey_x, s, c, kX) - e_term<A, T>(m, f.hx, f.psi_ey_z, s, c, kZ);
    out[2] = e_term<A, T>(m, f.hx, f.psi_ez_y, s, c, kY) - e_term<A, T>(m, f.hy, f.psi_ez_x, s, c, kX);
}

// The stream values of one component of one cell, in their fixed order:
//   epsilon: F = (cb * -EPS0) * (1/dt); d = fma(ca, e, -e); d = fma(curl, cb, d); d * F
//   sigma:   G = cb * -0.5; u = fma(ca, e, e); u = u + (cb * curl); u * G
template <typename T>
T epsilon_stream(T ca, T cb, T e, T curl_c, T inv_dt) {
    const T f = (cb * -eps0<T>()) * inv_dt;
    T d = std::fma(ca, e, -e);
    d = std::fma(curl_c, cb, d);
    return d * f;
}

template <typename T>
T sigma_stream(T ca, T cb, T e, T curl_c) {
    const T g = cb * static_cast<T>(-0.5);
    T u = std::fma(ca, e, e);
    const T p = cb * curl_c;
    u = u + p;
    return u * g;
}

// Where a stored step writes: the start of row k of each requested stream
// (null for a stream not written).
template <typename T>
struct StreamRows {
    T* row[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

// The E update of all shots with its two hooks: on a stored step the streams
// of each cell from E^n, ca, cb and the curl terms; with dispersion the pole
// sum added to each new value.
template <int A, typename T>
void update_e(const Model<T>& m, Fields<T>& f, const StreamRows<T>* rows, const Poles<T>* poles,
              const State<T>* st) {
    const Grid& g = m.grid;
    if (!updates_run<A>(g)) return;
    const i64 cells = g.cells();
    const T inv_dt = static_cast<T>(1) / m.dt;
    std::vector<T>* e[3] = {&f.ex, &f.ey, &f.ez};
    for (i64 s = 0; s < g.n_shots; ++s) {
        for (i64 z = 0; z < g.n[kZ]; ++z) {
            for (i64 y = 0; y < g.n[kY]; ++y) {
                for (i64 x = 0; x < g.n[kX]; ++x) {
                    const i64 c[3] = {z, y, x};
                    if (!in_box<A>(g, c)) continue;
                    const i64 cell = g.cell(c);
                    const i64 i = s * cells + cell;
                    T cu[3];
                    curl<A, T>(m, f, s, c, cu);
                    const T ca = m.ca_at(s, cell), cb = m.cb_at(s, cell);
                    for (int k = 0; k < 3; ++k) {
                        const T old = (*e[k])[i];
                        if (rows != nullptr) {
                            if (T* r = rows->row[k]) r[s * cells + cell] = epsilon_stream(ca, cb, old, cu[k], inv_dt);
                            if (T* r = rows->row[3 + k]) r[s * cells + cell] = sigma_stream(ca, cb, old, cu[k]);
                        }
                        (*e[k])[i] = ca * old + cb * cu[k];
                    }
                    if (poles != nullptr) {
                        for (int k = 0; k < 3; ++k) {
                            T sum = 0;
                            for (i64 p = 0; p < poles->n_poles; ++p) {
                                sum = std::fma(st->disp_state[k][(s * poles->n_poles + p) * cells + cell],
                                               poles->c[p * cells + cell], sum);
                            }
                            (*e[k])[i] = (*e[k])[i] + sum;
                        }
                    }
                }
            }
        }
    }
}

// --------------------------------------------------------------------------
// The forward time loop.
// --------------------------------------------------------------------------

// Runs the absolute steps step_start ... step_start + nt - 1. `poles` is null
// when dispersion is off, `storage` null when there is no forward-storage
// record; the two are never given together. A stored step is an absolute
// step t >= 0 with t mod r = 0 (r = step_ratio, at least 1); its row is t / r.
template <int A, typename T>
void forward(const Model<T>& m, const Sources<T>& sources, const Receivers& receivers, const Poles<T>* poles,
             Storage<T>* storage, State<T>& st, i64 step_start, i64 nt) {
    assert(poles == nullptr || storage == nullptr);
    const Grid& g = m.grid;
    const i64 cells = g.cells();
    Fields<T>& f = st.fields;
    const bool eps = storage != nullptr && storage->usable(cells) && storage->epsilon_requested();
    const bool sig = storage != nullptr && storage->usable(cells) && storage->sigma_requested();
    const i64 r = storage != nullptr && storage->step_ratio > 1 ? storage->step_ratio : 1;
    std::vector<T>* e[3] = {&f.ex, &f.ey, &f.ez};

    for (i64 t = step_start; t < step_start + nt; ++t) {
        StreamRows<T> rows;
        const bool stored = (eps || sig) && t >= 0 && t % r == 0;
        if (stored) {
            const i64 k = t / r;
            for (int j = 0; j < 6; ++j) {
                if (j < 3 ? eps : sig) rows.row[j] = storage->slot[j].data() + k * g.n_shots * cells;
            }
        }

        update_h<A, T>(m, f);

        if (poles != nullptr && g.n_shots * cells >= 1) {
            for (int k = 0; k < 3; ++k) st.e_prev[k] = *e[k];
        }

        update_e<A, T>(m, f, stored ? &rows : nullptr, poles, &st);

        std::vector<T>& target = component(f, sources.component);
        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 j = 0; j < sources.per_shot; ++j) {
                const i64 loc = sources.locations[s * sources.per_shot + j];
                if (active(loc, cells)) target[s * cells + loc] += sources.series[(t * g.n_shots + s) * sources.per_shot + j];
            }
        }

        if (poles != nullptr) {
            for (int k = 0; k < 3; ++k) {
                for (i64 s = 0; s < g.n_shots; ++s) {
                    for (i64 p = 0; p < poles->n_poles; ++p) {
                        for (i64 cell = 0; cell < cells; ++cell) {
                            T& state = st.disp_state[k][(s * poles->n_poles + p) * cells + cell];
                            const T decayed = state * poles->a[p * cells + cell];
                            const T both = st.e_prev[k][s * cells + cell] + (*e[k])[s * cells + cell];
                            state = std::fma(both, poles->b[p * cells + cell], decayed);
                        }
                    }
                }
            }
        }

        const std::vector<T>& recorded = component(f, receivers.component);
        for (i64 s = 0; s < g.n_shots; ++s) {
            for (i64 j = 0; j < receivers.per_shot; ++j) {
                const i64 loc = receivers.locations[s * receivers.per_shot + j];
                st.receiver_amplitudes[(t * g.n_shots + s) * receivers.per_shot + j] =
                    active(loc, cells) ? recorded[s * cells + loc] : static_cast<T>(0);
            }
        }
    }
}

}  // namespace em3d_ref
