// Exporting operation entry points from one table line per role.
//
// Inside a namespace that defines `template <int Accuracy, typename T>
// murv_native_status <role>_entry(MURV_ENTRY_POINT_PARAMS)`, the line
//     MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, forward)
// exports the eight variants maxwell_tm_<accuracy>_<type>_execute_forward_grouped_cpu.
#pragma once

#include "zivoved_A.h"

#define MURV_DEFINE_ENTRY_POINT(family, accuracy, type, role)                                \
    extern "C" MURV_API murv_native_status MURV_ENTRY_POINT_NAME(family, accuracy, type, role)( \
        MURV_ENTRY_POINT_PARAMS) {                                                           \
        return role##_entry<accuracy, type>(config, buffers, storage, workspace);            \
    }

// A role whose kernels this build does not provide: it answers
// MURV_NATIVE_UNSUPPORTED_OPERATION and reads none of its arguments.
#define MURV_DEFINE_UNAVAILABLE_ENTRY_POINT(family, accuracy, type, role)                    \
    extern "C" MURV_API murv_native_status MURV_ENTRY_POINT_NAME(family, accuracy, type, role)( \
        const murv_native_plan_config*, const murv_native_buffer_set*,                       \
        const murv_native_storage*, const murv_native_workspace*) {                          \
        return MURV_NATIVE_UNSUPPORTED_OPERATION;                                            \
    }
