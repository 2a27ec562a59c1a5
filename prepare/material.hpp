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
#include "common/kernel_args.hpp"

namespace murv::prepare {

// The records of the public header's preparation lists; both families use them.
MURV_DEFINE_ARGS_RECORD(prepare_material_args, MURV_KERNEL_LIST_prepare_material)
MURV_DEFINE_ARGS_RECORD(prepare_born_material_args, MURV_KERNEL_LIST_prepare_born_material)

template <typename T>
void prepare_material(const prepare_material_args<T>& a) {
    if (a.n_cells < 1) return;
    const T dt = a.dt;
    const T h = dt * T(0.5);
    for (std::int64_t i = 0; i < a.n_cells; ++i) {
        const T e = a.epsilon[i] * EPS0<T>;
        const T s = h * a.sigma[i];
        const T den = s + e;
        a.ca[i] = (e - s) / den;
        a.cb[i] = dt / den;
        a.cq[i] = dt / (a.mu[i] * MU0<T>);
    }
}

// delta_ca = dca/deps d_eps + dca/dsigma d_sigma and likewise delta_cb, with
//   dca/deps = EPS0 cb (1 - ca) / dt,  dca/dsigma = -cb (1 + ca) / 2,
//   dcb/deps = -EPS0 cb^2 / dt,        dcb/dsigma = -cb^2 / 2,
// evaluated with the ca and cb of the same element.
template <typename T>
void prepare_born_material(const prepare_born_material_args<T>& a) {
    if (a.n_cells < 1) return;
    const T dt = a.dt;
    const T h = dt * T(0.5);
    const T r = T(1) / dt;
    for (std::int64_t i = 0; i < a.n_cells; ++i) {
        const T e = a.epsilon[i] * EPS0<T>;
        const T s = h * a.sigma[i];
        const T den = s + e;
        const T ca_i = (e - s) / den;
        const T cb_i = dt / den;
        a.ca[i] = ca_i;
        a.cb[i] = cb_i;
        a.cq[i] = dt / (a.mu[i] * MU0<T>);
        const T cb_eps0 = cb_i * EPS0<T>;
        const T cb2 = cb_i * cb_i;
        a.delta_ca[i] = (cb_eps0 - ca_i * cb_eps0) * (a.delta_epsilon[i] * r) -
                        (T(0.5) * ca_i + T(0.5)) * (cb_i * a.delta_sigma[i]);
        a.delta_cb[i] = cb2 * ((-EPS0<T> * a.delta_epsilon[i]) * r) - cb2 * (T(0.5) * a.delta_sigma[i]);
    }
}

}  // namespace murv::prepare
