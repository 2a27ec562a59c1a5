// The exported preparation kernels: one table line per role, expanding into
// the sixteen names of the role (both families, every accuracy and element
// type), all forwarding to the single implementation of the role.
#include "common/kernel_args.hpp"
#include "prepare/material.hpp"
#include "prepare/source.hpp"
#include "zivoved_A.h"

// The accuracy order selects nothing here: every variant packs its
// parameters into the record of the role's list and runs role<type>.
#define MURV_DEFINE_PREPARATION_KERNEL(family, accuracy, type, role)                                    \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(                            \
        MURV_KERNEL_PARAMS(MURV_KERNEL_LIST_##family##_##role, type)) {                                 \
        role<type>(role##_args<type>{MURV_KERNEL_ARG_NAMES(MURV_KERNEL_LIST_##family##_##role, type)}); \
    }
#define MURV_DEFINE_PREPARATION_KERNELS(role)                       \
    MURV_FOR_EACH_VARIANT(MURV_DEFINE_PREPARATION_KERNEL, tm, role) \
    MURV_FOR_EACH_VARIANT(MURV_DEFINE_PREPARATION_KERNEL, 3d, role)

namespace murv::prepare {

MURV_DEFINE_PREPARATION_KERNELS(prepare_material)
MURV_DEFINE_PREPARATION_KERNELS(prepare_born_material)
MURV_DEFINE_PREPARATION_KERNELS(prepare_source)
MURV_DEFINE_PREPARATION_KERNELS(source_vjp)

}  // namespace murv::prepare
