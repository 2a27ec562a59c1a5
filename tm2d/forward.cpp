// TM2D forward kernels and the forward entry points of operations 0 and 1.
#include "tm2d/forward.hpp"

#include "common/abort.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/entry_args.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

MURV_DEFINE_KERNEL_ARGS(tm, forward)

template <int Accuracy, typename T>
void forward_kernel(const forward_args<T>& a) {
    // Dispersion cannot run with storage. In run_forward_steps, a step with a stream destination
    // takes the streamed E update, which skips keep_previous and add_poles. update_states would
    // still run, using an ey_prev from an earlier step.
    if (a.forward_storage != nullptr && a.dispersion_enabled) {
        abort_with("TM2D dispersion with snapshot storage is unsupported\n");
    }
    // With no steps, return before any field, record or stream is touched.
    if (a.nt < 1) return;

    // Value-initialised, so members not set below start zero or null.
    ForwardRun<T> run{};
    run.grid = grid_of(a);
    run.profiles = profiles_of<T>(a);
    // Each coefficient carries the batched flag that fill_grid_args read from the config.
    run.ca = {a.ca, a.ca_batched};
    run.cb = {a.cb, a.cb_batched};
    run.cq = {a.cq, a.cq_batched};
    run.rdy = a.rdy;
    run.rdx = a.rdx;
    run.prepared_source = a.prepared_source;
    run.receiver_amplitudes = a.receiver_amplitudes;
    run.transducers = {a.source_locations, a.receiver_locations, a.n_sources_per_shot, a.n_receivers_per_shot};
    // schedule.index(t) maps step t to a snapshot slot; stream_block uses it to find which steps
    // get a stream destination.
    run.schedule = {a.step_ratio};
    // Positional aggregate order; swapping two psi arrays here would compile and silently mix the
    // CPML memories.
    const Fields<T> fields{a.ey, a.hx, a.hz, a.psi_hz_x, a.psi_hx_y, a.psi_ey_y, a.psi_ey_x};

    // Slot k of the forward-storage record carries storage buffer k.
    namespace sb = storage_buffer::tm;
    const murv_forward_storage* storage = a.forward_storage;
    ForwardStreams streams{};
    if (storage != nullptr) {
        const murv_forward_storage_slot* slots = storage->slots;
        // A stream left null gets no destination at any step, so its buffer is never written even
        // when the slot holds data.
        streams.epsilon = storage->store_epsilon_snapshots ? slots[sb::epsilon_snapshots].data : nullptr;
        streams.sigma = storage->store_sigma_snapshots ? slots[sb::sigma_snapshots].data : nullptr;
        // Selects uint16_t bfloat16 elements instead of T in run_forward's with_snapshot_element.
        streams.bf16 = bf16_format(storage->storage_format);
    }
    const Dispersion<T> dispersion{a.disp_a, a.disp_b, a.disp_c, a.disp_state, a.ey_prev, a.n_poles};
    run_forward<Accuracy, T>(run, fields, a.step_start, a.nt, storage ? &streams : nullptr,
                             a.dispersion_enabled ? &dispersion : nullptr);
}

template <int Accuracy, typename T>
murv_native_status forward_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)workspace;
    // Rejected before any buffer is read, so the fields are left unchanged.
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (!storage_covers_gradient_streams(*config, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sb = storage_buffer::tm;
    const murv_native_plan_config& c = *config;
    const SlotReader<T> in{*buffers};

    // Snapshot destinations, when storage is given; a buffer the storage
    // record does not count stays null, and its stream is not written.
    murv_forward_storage record{};
    // A storage record with no buffers counts as no storage.
    const bool use_storage = storage != nullptr && storage->buffer_count != 0;
    if (use_storage) {
        record.slots[sb::epsilon_snapshots].data = storage_array(storage, sb::epsilon_snapshots);
        record.slots[sb::sigma_snapshots].data = storage_array(storage, sb::sigma_snapshots);
        record.storage_format = storage->storage_format;
        record.snapshot_bytes = storage->snapshot_bytes;
        // Each stream is written only when its parameter's gradient is requested, even though both
        // slots were filled above.
        record.store_epsilon_snapshots = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD);
        record.store_sigma_snapshots = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD);
    }

    // args points at the local record. This is valid only because forward_kernel finishes before
    // this function returns.
    forward_args<T> args{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .prepared_source = in.read(sl::prepared_source), .ey = in.write(sl::ey), .hx = in.write(sl::hx),
        .hz = in.write(sl::hz), .psi_hz_x = in.write(sl::psi_hz_x), .psi_hx_y = in.write(sl::psi_hx_y),
        .psi_ey_y = in.write(sl::psi_ey_y), .psi_ey_x = in.write(sl::psi_ey_x), .disp_a = in.read(sl::disp_a),
        .disp_b = in.read(sl::disp_b), .disp_c = in.read(sl::disp_c), .disp_state = in.write(sl::disp_state),
        .ey_prev = in.write(sl::ey_prev), .receiver_amplitudes = in.write(sl::f01::receiver_amplitudes),
        .n_poles = c.n_poles, .dispersion_enabled = has_flag(c, MURV_FLAG_DISPERSION), .step_start = c.step_offset,
        .forward_storage = use_storage ? &record : nullptr,
    };
    fill_grid_args(args, c, in);
    forward_kernel<Accuracy, T>(args);
    // The kernel's one failure path, dispersion with storage, aborts and does not return a status.
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, forward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, forward)

}  // namespace murv::tm2d
