// Source preparation: raw source series scaled by source_scale and by the E
// curl coefficient cb at each source's cell; and its vector-Jacobian product,
// which carries a gradient of the prepared source back to the amplitudes and,
// through cb, to permittivity and conductivity.
//
// Series are [t][shot][k], k fastest; locations [shot][k] are flat cell
// indices within one shot's block of n_cells cells, and a location outside
// [0, n_cells) is an inactive source. cb (and the material gradients, shaped
// like it) is [n_cells], or [n_shots][n_cells] when batched.
#pragma once

#include <cstdint>
#include <optional>

#include "common/checked.hpp"
#include "common/constants.hpp"
#include "common/kernel_args.hpp"

namespace murv::prepare {

// The records of the public header's preparation lists; both families use them.
MURV_DEFINE_ARGS_RECORD(prepare_source_args, MURV_KERNEL_LIST_prepare_source)
MURV_DEFINE_ARGS_RECORD(source_vjp_args, MURV_KERNEL_LIST_source_vjp)

// Elements of one series, or nothing when there is nothing to do: a count
// below 1 (each tested on its own, so two negative counts never pass), or a
// product beyond 64-bit arithmetic. With a batched cb, n_shots * n_cells must
// be representable too, so that every cb index below is formed exactly. No
// array of the sizes refused here can exist.
inline std::optional<std::int64_t> series_elements(std::int64_t nt, std::int64_t n_shots,
                                                   std::int64_t n_sources_per_shot,
                                                   std::int64_t n_cells, bool cb_batched) {
    if (nt < 1 || n_shots < 1 || n_sources_per_shot < 1) return std::nullopt;
    if (cb_batched && !checked_mul(n_shots, n_cells)) return std::nullopt;
    return checked_product({nt, n_shots, n_sources_per_shot});
}

// Index into cb of a source with valid location p in shot `shot`.
inline std::int64_t cb_index(std::int64_t p, std::int64_t shot, std::int64_t n_cells, bool cb_batched) {
    return cb_batched ? p + shot * n_cells : p;
}

inline bool location_valid(std::int64_t p, std::int64_t n_cells) { return p >= 0 && p < n_cells; }

template <typename T>
void prepare_source(const prepare_source_args<T>& a) {
    const auto total = series_elements(a.nt, a.n_shots, a.n_sources_per_shot, a.n_cells, a.cb_batched);
    if (!total) return;
    for (std::int64_t i = 0; i < *total; ++i) {
        const std::int64_t q = i / a.n_sources_per_shot;
        const std::int64_t shot = q % a.n_shots;
        const std::int64_t k = i - q * a.n_sources_per_shot;
        const std::int64_t p = a.source_locations[shot * a.n_sources_per_shot + k];
        if (!location_valid(p, a.n_cells)) {
            a.prepared_source[i] = T(0);
            continue;
        }
        a.prepared_source[i] = (a.source_amplitudes[i] * a.source_scale) * a.cb[cb_index(p, shot, a.n_cells, a.cb_batched)];
    }
}

// With s = source_scale * g_i at a valid source:
//   grad_source_amplitudes[i] = cb[c] s                       (assigned)
//   w = cb[c]^2 s a_i
//   grad_epsilon[c] += w (-EPS0) / dt,  grad_sigma[c] += w (-0.5)  (accumulated)
// which are d(prepared)/d(amplitude) and d(prepared)/d(cb) times
// dcb/deps = -EPS0 cb^2 / dt and dcb/dsigma = -cb^2 / 2. The amplitudes are
// read only when a material gradient is produced.
template <typename T>
void source_vjp(const source_vjp_args<T>& a) {
    if (!series_elements(a.nt, a.n_shots, a.n_sources_per_shot, a.n_cells, a.cb_batched)) return;
    const bool do_eps = a.grad_epsilon != nullptr && a.epsilon_requires_grad;
    const bool do_sig = a.grad_sigma != nullptr && a.sigma_requires_grad;
    if (a.grad_source_amplitudes == nullptr && !do_eps && !do_sig) return;
    const T r = do_eps ? T(1) / a.dt : T(0);

    std::int64_t i = 0;
    for (std::int64_t t = 0; t < a.nt; ++t) {
        for (std::int64_t shot = 0; shot < a.n_shots; ++shot) {
            const std::int64_t* locations = a.source_locations + shot * a.n_sources_per_shot;
            for (std::int64_t k = 0; k < a.n_sources_per_shot; ++k, ++i) {
                const std::int64_t p = locations[k];
                if (!location_valid(p, a.n_cells)) {
                    if (a.grad_source_amplitudes != nullptr) a.grad_source_amplitudes[i] = T(0);
                    continue;
                }
                const std::int64_t c = cb_index(p, shot, a.n_cells, a.cb_batched);
                const T s = a.source_scale * a.grad_prepared_source[i];
                if (a.grad_source_amplitudes != nullptr) a.grad_source_amplitudes[i] = a.cb[c] * s;
                if (!do_eps && !do_sig) continue;
                const T w = (a.cb[c] * a.cb[c]) * (s * a.source_amplitudes[i]);
                if (do_eps) a.grad_epsilon[c] += w * (-EPS0<T>) * r;
                if (do_sig) a.grad_sigma[c] += w * T(-0.5);
            }
        }
    }
}

}  // namespace murv::prepare
