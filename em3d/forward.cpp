// EM3D forward kernels and the forward entry points of operations 0 and 1.
// The time loop (run_forward, em3d/time_loops.hpp) runs a call step by step or
// blocked; per step, each cell receives the H update, with dispersion the
// copy of E^n, the E update (writing the epsilon and sigma streams of a
// stored step from each cell's update terms, and then with dispersion
// adding the pole sums), the source injection, with dispersion the
// pole-state update, and the receiver recording.
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/abort.hpp"
#include "common/checked.hpp"
#include "common/constants.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "common/snapshot_schedule.hpp"
#include "em3d/args.hpp"
#include "em3d/dispersion.hpp"
#include "em3d/snapshot_groups.hpp"
#include "em3d/storage_coverage.hpp"
#include "em3d/time_loops.hpp"

namespace murv::em3d {

MURV_DEFINE_KERNEL_ARGS(3d, forward)

namespace {

// The streams a forward-storage record asks for and can hold: usable
// storage, and a group only when its flag is set and its three buffers are
// given.
template <typename T>
ForwardStreams<T> streams_of(const murv_forward_storage& r, std::int64_t step_ratio,
                             std::optional<std::int64_t> n_cells, T dt) {
    ForwardStreams<T> st;
    if (!snapshots_usable<T>(r.storage_mode, r.storage_format, r.snapshot_bytes, n_cells)) return st;
    const auto take = [&](StreamGroup i, bool wanted, int first) {
        st.groups.take(i, wanted, static_cast<T*>(r.slots[first].data), static_cast<T*>(r.slots[first + 1].data),
                       static_cast<T*>(r.slots[first + 2].data));
    };
    take(kEpsilon, r.store_epsilon_snapshots != 0, MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_X);
    take(kSigma, r.store_sigma_snapshots != 0, MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_X);
    st.groups.every(step_ratio);
    st.inv_dt = T(1) / dt;
    return st;
}

template <int Accuracy, typename T>
void forward_kernel(const forward_args<T>& a) {
    if (a.forward_storage != nullptr && a.dispersion_enabled) {
        abort_with("EM3D dispersion with snapshot storage is unsupported\n");
    }
    const std::optional<i64> n_cells = checked_product({a.nz, a.ny, a.nx});
    const ForwardStreams<T> streams = a.forward_storage != nullptr
                                          ? streams_of<T>(*a.forward_storage, a.step_ratio, n_cells, a.dt)
                                          : ForwardStreams<T>{};
    if (a.nt < 1) return;
    // No array can hold more elements than 64-bit arithmetic counts, and no
    // run reaches a step beyond it: such a call has nothing to work on.
    const bool sizes_representable =
        n_cells && checked_product({a.n_shots, *n_cells}) &&
        (!a.dispersion_enabled || checked_product({a.n_shots, a.n_poles, *n_cells})) &&
        checked_add(a.step_start, a.nt);
    if (!sizes_representable) return;

    const Grid g = grid_of(a, *n_cells);
    const Dispersion<T> dispersion{a.disp_a,
                                   a.disp_b,
                                   a.disp_c,
                                   {a.disp_state_x, a.disp_state_y, a.disp_state_z},
                                   {a.ex_prev, a.ey_prev, a.ez_prev},
                                   a.n_poles};
    const Fields<T> f = fields_of<T>(a);
    T* source_field = e_component(f, a.source_component);
    T* receiver_field = e_component(f, a.receiver_component);
    const ForwardRun<Accuracy, T> run{
        .g = g,
        .box = Box<Accuracy>(g),
        .p = profiles_of<T>(a),
        .f = f,
        .ca = {a.ca, a.ca_batched},
        .cb = {a.cb, a.cb_batched},
        .cq = {a.cq, a.cq_batched},
        .st = Stencils<Accuracy, T>(a.rdz, a.rdy, a.rdx),
        .dispersion = a.dispersion_enabled ? &dispersion : nullptr,
        .streams = streams,
        .inject = a.prepared_source != nullptr && a.source_locations != nullptr && source_field != nullptr,
        .source_field = source_field,
        .source = a.prepared_source,
        .source_locations = a.source_locations,
        .n_sources = a.n_sources_per_shot,
        .record_on = a.receiver_amplitudes != nullptr && a.receiver_locations != nullptr && receiver_field != nullptr,
        .receiver_field = receiver_field,
        .record = a.receiver_amplitudes,
        .receiver_locations = a.receiver_locations,
        .n_receivers = a.n_receivers_per_shot,
    };
    run_forward(run, a.step_start, a.nt);
}

}  // namespace

template <int Accuracy, typename T>
murv_native_status forward_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config& c = *config;
    if (!storage_covers_gradient_streams(c, storage, sizeof(T))) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::em;
    const SlotReader<T> in{*buffers};

    // Snapshot destinations, when storage is given; a buffer the storage
    // record does not count stays null, and its group is not written.
    murv_forward_storage record{};
    const bool use_storage = storage != nullptr && storage->buffer_count != 0;
    if (use_storage) {
        for (unsigned k = 0; k < MURV_FORWARD_STORAGE_SLOTS; ++k) record.slots[k].data = storage_array(storage, k);
        record.storage_mode = MURV_STORAGE_MODE_DEVICE;
        record.storage_format = storage->storage_format;
        record.snapshot_bytes = storage->snapshot_bytes;
        record.store_epsilon_snapshots = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD);
        record.store_sigma_snapshots = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD);
    }
    forward_args<T> a{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .prepared_source = in.read(sl::prepared_source), .dt = static_cast<T>(c.dt),
        .disp_a = in.read(sl::disp_a), .disp_b = in.read(sl::disp_b), .disp_c = in.read(sl::disp_c),
        .disp_state_x = in.write(sl::disp_state_x), .disp_state_y = in.write(sl::disp_state_y),
        .disp_state_z = in.write(sl::disp_state_z),
        .ex_prev = in.write(sl::ex_prev), .ey_prev = in.write(sl::ey_prev), .ez_prev = in.write(sl::ez_prev),
        .receiver_amplitudes = in.write(sl::f01::receiver_amplitudes),
        .n_poles = c.n_poles,
        .step_ratio = c.step_ratio,
        .dispersion_enabled = has_flag(c, MURV_FLAG_DISPERSION),
        .forward_storage = use_storage ? &record : nullptr,
    };
    fill_forward_args(a, c, in);
    forward_kernel<Accuracy, T>(a);
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, forward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, forward)

}  // namespace murv::em3d
