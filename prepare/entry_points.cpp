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

namespace sp = slot::prep;

// Every accuracy of a dtype builds the same kernel call; only the element type T changes what
// runs.
template <int Accuracy, typename T>
murv_native_status prepare_material_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    // Storage and workspace are never read, so callers may pass null for them, as the forward
    // execute does with storage.
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    // With no cells there is nothing to convert, and the buffers are not touched at all.
    if (config->n_cells < 1) return MURV_NATIVE_OK;
    const SlotReader<T> in{*buffers};
    // dt is converted to T, so float variants work with a rounded time step.
    prepare_material<T>({
        .epsilon = in.read(sp::epsilon), .sigma = in.read(sp::sigma), .mu = in.read(sp::mu),
        .ca = in.write(sp::ca), .cb = in.write(sp::cb), .cq = in.write(sp::cq),
        .n_cells = config->n_cells,
        .dt = static_cast<T>(config->dt),
    });
    return MURV_NATIVE_OK;
}

template <int Accuracy, typename T>
murv_native_status prepare_born_material_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (config->n_cells < 1) return MURV_NATIVE_OK;
    const SlotReader<T> in{*buffers};
    // The Born variant also reads delta_epsilon and delta_sigma and writes delta_ca and delta_cb
    // alongside ca, cb and cq.
    prepare_born_material<T>({
        .epsilon = in.read(sp::epsilon), .sigma = in.read(sp::sigma), .mu = in.read(sp::mu),
        .delta_epsilon = in.read(sp::delta_epsilon), .delta_sigma = in.read(sp::delta_sigma),
        .ca = in.write(sp::ca), .cb = in.write(sp::cb), .cq = in.write(sp::cq),
        .dt = static_cast<T>(config->dt),
        .delta_ca = in.write(sp::delta_ca), .delta_cb = in.write(sp::delta_cb),
        .n_cells = config->n_cells,
    });
    return MURV_NATIVE_OK;
}

template <int Accuracy, typename T>
murv_native_status prepare_source_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config& c = *config;
    const SlotReader<T> in{*buffers};
    // Unlike the material entry points, this one has no early exit on n_cells; the counts of
    // steps, shots, sources per shot and cells pass straight to the kernel.
    prepare_source<T>({
        .source_amplitudes = in.read(sp::source_amplitudes),
        .cb = in.read(sp::cb),
        .source_locations = in.locations(sp::source_locations),
        .prepared_source = in.write(sp::prepared_source),
        .nt = c.nt, .n_shots = c.n_shots, .n_sources_per_shot = c.n_sources_per_shot, .n_cells = c.n_cells,
        .source_scale = static_cast<T>(c.source_scale),
        .cb_batched = has_flag(c, MURV_FLAG_CB_BATCHED),
    });
    return MURV_NATIVE_OK;
}

template <int Accuracy, typename T>
murv_native_status source_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)storage, (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config& c = *config;
    const SlotReader<T> in{*buffers};
    // Both gradient slots are fetched whether or not their flag is set; the two flags pass from
    // config.flags to the kernel beside them.
    source_vjp<T>({
        .source_amplitudes = in.read(sp::source_amplitudes),
        .cb = in.read(sp::cb),
        .source_locations = in.locations(sp::source_locations),
        .grad_prepared_source = in.read(sp::grad_prepared_source),
        .grad_source_amplitudes = in.write(sp::grad_source_amplitudes),
        .grad_epsilon = in.write(sp::grad_epsilon), .grad_sigma = in.write(sp::grad_sigma),
        .nt = c.nt,
        .source_scale = static_cast<T>(c.source_scale), .dt = static_cast<T>(c.dt),
        .n_shots = c.n_shots, .n_sources_per_shot = c.n_sources_per_shot, .n_cells = c.n_cells,
        .cb_batched = has_flag(c, MURV_FLAG_CB_BATCHED),
        .epsilon_requires_grad = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD),
        .sigma_requires_grad = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD),
    });
    return MURV_NATIVE_OK;
}

// These eight lines supply the preparation cells of both dispatch tables, one entry point for each
// variant of each family, all built from the same four templates.
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, source_vjp)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, source_vjp)

}  // namespace murv::prepare
