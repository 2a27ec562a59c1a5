// Argument records and exported forwarders generated from the parameter
// lists of the public header (MURV_KERNEL_LIST_<family>_<role>), so that a
// kernel's parameters are named in one place only.
//
// Inside a family's namespace,
//     MURV_DEFINE_KERNEL_ARGS(tm, forward)
// defines `template <typename T> struct forward_args`, one field per
// parameter in list order, each zero unless given. Entry points fill it by
// name with designated initializers, which the compiler holds to that order.
// After `template <int Accuracy, typename T> void forward_kernel(const
// forward_args<T>&)`, the line
//     MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, forward)
// exports the eight variants maxwell_tm_<accuracy>_<type>_forward_cpu, each
// packing its parameters into the record and running the kernel.
#pragma once

#include "zivoved_A.h"

// GCC refuses designators out of declaration order; Clang only warns. Make it
// an error there too, so a record is filled in list order under either.
#if defined(__clang__)
#pragma clang diagnostic error "-Wreorder-init-list"
#endif

#define MURV_ARGS_FIELD(type, name) type name{};
#define MURV_ARGS_NAME_FIRST(type, name) name
#define MURV_ARGS_NAME_NEXT(type, name) , name

// The parameter names of a list, in order, as an argument list.
#define MURV_KERNEL_ARG_NAMES(list, T) list(MURV_ARGS_NAME_FIRST, MURV_ARGS_NAME_NEXT, T)

// `template <typename T> struct record` with one field per entry of `list`.
#define MURV_DEFINE_ARGS_RECORD(record, list)     \
    template <typename T>                         \
    struct record {                               \
        list(MURV_ARGS_FIELD, MURV_ARGS_FIELD, T) \
    };

// `<role>_args`, the record of MURV_KERNEL_LIST_<family>_<role>.
#define MURV_DEFINE_KERNEL_ARGS(family, role) MURV_DEFINE_ARGS_RECORD(role##_args, MURV_KERNEL_LIST_##family##_##role)

// The exported kernel of one variant: its parameters, in list order, make the
// record handed to <role>_kernel<accuracy, type>.
#define MURV_DEFINE_KERNEL(family, accuracy, type, role)                                         \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(                     \
        MURV_KERNEL_PARAMS(MURV_KERNEL_LIST_##family##_##role, type)) {                          \
        role##_kernel<accuracy, type>(                                                           \
            role##_args<type>{MURV_KERNEL_ARG_NAMES(MURV_KERNEL_LIST_##family##_##role, type)}); \
    }
