// The exported preparation kernels: one table line per role and family, each
// expanding into the eight accuracy x element-type names that forward to the
// single implementation of the role.
#include "prepare/material.hpp"
#include "prepare/source.hpp"
#include "zivoved_A.h"

// Argument lists matching MURV_KERNEL_PARAMS_<role> of the public header.
#define MURV_KERNEL_ARGS_prepare_material epsilon, sigma, mu, ca, cb, cq, n_cells, dt
#define MURV_KERNEL_ARGS_prepare_born_material \
    epsilon, sigma, mu, delta_epsilon, delta_sigma, ca, cb, cq, dt, delta_ca, delta_cb, n_cells
#define MURV_KERNEL_ARGS_prepare_source                                                         \
    source_amplitudes, cb, source_locations, prepared_source, nt, n_shots, n_sources_per_shot, \
        n_cells, source_scale, cb_batched
#define MURV_KERNEL_ARGS_source_vjp                                                                   \
    source_amplitudes, cb, source_locations, grad_prepared_source, grad_source_amplitudes,           \
        grad_epsilon, grad_sigma, nt, source_scale, dt, n_shots, n_sources_per_shot, n_cells,        \
        cb_batched, epsilon_requires_grad, sigma_requires_grad

// The accuracy order selects nothing here: every variant runs the same code.
#define MURV_DEFINE_KERNEL(family, accuracy, type, role)                                                \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(MURV_KERNEL_PARAMS_##role(type)) { \
        role<type>(MURV_KERNEL_ARGS_##role);                                                          \
    }

namespace murv::prepare {

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, source_vjp)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, source_vjp)

}  // namespace murv::prepare
