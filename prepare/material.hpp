// Material preparation: the update coefficients ca, cb, cq of a material
// model, and the first-order changes of ca and cb under a perturbation of
// permittivity and conductivity.
//
// One implementation per element type serves both families and every
// accuracy. The loops carry no restrict: when arrays overlap, the compiler's
// run-time alias check takes the element-by-element path, whose order (ca and
// cb stored before mu is read, the perturbations read after all three are
// stored) is then the one written here.
#pragma once

#include <cstdint>

#include "common/constants.hpp"

namespace murv::prepare {

template <typename T>
void prepare_material(const T* epsilon, const T* sigma, const T* mu, T* ca, T* cb, T* cq,
                      std::int64_t n_cells, T dt) {
    if (n_cells < 1) return;
    const T h = dt * T(0.5);
    for (std::int64_t i = 0; i < n_cells; ++i) {
        const T a = epsilon[i] * EPS0<T>;
        const T b = h * sigma[i];
        const T den = b + a;
        ca[i] = (a - b) / den;
        cb[i] = dt / den;
        cq[i] = dt / (mu[i] * MU0<T>);
    }
}

// delta_ca = dca/deps d_eps + dca/dsigma d_sigma and likewise delta_cb, with
//   dca/deps = EPS0 cb (1 - ca) / dt,  dca/dsigma = -cb (1 + ca) / 2,
//   dcb/deps = -EPS0 cb^2 / dt,        dcb/dsigma = -cb^2 / 2,
// evaluated with the ca and cb of the same element.
template <typename T>
void prepare_born_material(const T* epsilon, const T* sigma, const T* mu, const T* delta_epsilon,
                           const T* delta_sigma, T* ca, T* cb, T* cq, T dt, T* delta_ca, T* delta_cb,
                           std::int64_t n_cells) {
    if (n_cells < 1) return;
    const T h = dt * T(0.5);
    const T r = T(1) / dt;
    for (std::int64_t i = 0; i < n_cells; ++i) {
        const T a = epsilon[i] * EPS0<T>;
        const T b = h * sigma[i];
        const T den = b + a;
        const T ca_i = (a - b) / den;
        const T cb_i = dt / den;
        ca[i] = ca_i;
        cb[i] = cb_i;
        cq[i] = dt / (mu[i] * MU0<T>);
        const T cb_eps0 = cb_i * EPS0<T>;
        const T cb2 = cb_i * cb_i;
        delta_ca[i] = (cb_eps0 - ca_i * cb_eps0) * (delta_epsilon[i] * r) -
                      (T(0.5) * ca_i + T(0.5)) * (cb_i * delta_sigma[i]);
        delta_cb[i] = cb2 * ((-EPS0<T> * delta_epsilon[i]) * r) - cb2 * (T(0.5) * delta_sigma[i]);
    }
}

}  // namespace murv::prepare
