// Operation entry points of the preparation operations 4-7, shared by both
// families: each reads its arrays through the preparation slot map and its
// counts and scalars from the configuration, and runs its kernel once.
// Storage and workspace are never read.
#include <cstdint>

#include "common/entry_point.hpp"
#include "prepare/material.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "prepare/source.hpp"

namespace murv::prepare {

template <int Accuracy, typename T>
murv_native_status prepare_material_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (config->n_cells < 1) return MURV_NATIVE_OK;
    const murv_native_buffer_set& b = *buffers;
    prepare_material<T>(slot_array<const T>(b, slot::prep::epsilon), slot_array<const T>(b, slot::prep::sigma),
                        slot_array<const T>(b, slot::prep::mu), slot_array<T>(b, slot::prep::ca),
                        slot_array<T>(b, slot::prep::cb), slot_array<T>(b, slot::prep::cq), config->n_cells,
                        static_cast<T>(config->dt));
    return MURV_NATIVE_OK;
}

template <int Accuracy, typename T>
murv_native_status prepare_born_material_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (config->n_cells < 1) return MURV_NATIVE_OK;
    const murv_native_buffer_set& b = *buffers;
    prepare_born_material<T>(
        slot_array<const T>(b, slot::prep::epsilon), slot_array<const T>(b, slot::prep::sigma),
        slot_array<const T>(b, slot::prep::mu), slot_array<const T>(b, slot::prep::delta_epsilon),
        slot_array<const T>(b, slot::prep::delta_sigma), slot_array<T>(b, slot::prep::ca),
        slot_array<T>(b, slot::prep::cb), slot_array<T>(b, slot::prep::cq), static_cast<T>(config->dt),
        slot_array<T>(b, slot::prep::delta_ca), slot_array<T>(b, slot::prep::delta_cb), config->n_cells);
    return MURV_NATIVE_OK;
}

template <int Accuracy, typename T>
murv_native_status prepare_source_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_buffer_set& b = *buffers;
    prepare_source<T>(slot_array<const T>(b, slot::prep::source_amplitudes), slot_array<const T>(b, slot::prep::cb),
                      slot_array<const std::int64_t>(b, slot::prep::source_locations),
                      slot_array<T>(b, slot::prep::prepared_source), config->nt, config->n_shots,
                      config->n_sources_per_shot, config->n_cells, static_cast<T>(config->source_scale),
                      has_flag(*config, MURV_FLAG_CB_BATCHED));
    return MURV_NATIVE_OK;
}

template <int Accuracy, typename T>
murv_native_status source_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_buffer_set& b = *buffers;
    source_vjp<T>(slot_array<const T>(b, slot::prep::source_amplitudes), slot_array<const T>(b, slot::prep::cb),
                  slot_array<const std::int64_t>(b, slot::prep::source_locations),
                  slot_array<const T>(b, slot::prep::grad_prepared_source),
                  slot_array<T>(b, slot::prep::grad_source_amplitudes), slot_array<T>(b, slot::prep::grad_epsilon),
                  slot_array<T>(b, slot::prep::grad_sigma), config->nt, static_cast<T>(config->source_scale),
                  static_cast<T>(config->dt), config->n_shots, config->n_sources_per_shot, config->n_cells,
                  has_flag(*config, MURV_FLAG_CB_BATCHED), has_flag(*config, MURV_FLAG_EPSILON_REQUIRES_GRAD),
                  has_flag(*config, MURV_FLAG_SIGMA_REQUIRES_GRAD));
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, source_vjp)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, source_vjp)

}  // namespace murv::prepare
