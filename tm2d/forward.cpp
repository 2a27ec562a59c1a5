// TM2D forward kernels and the forward entry points of operations 0 and 1.
#include "tm2d/forward.hpp"

#include "common/abort.hpp"
#include "common/entry_point.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

template <int Accuracy, typename T>
void forward_kernel(MURV_TM_FORWARD_PARAMS(T)) {
    (void)reserved_0, (void)reserved_1, (void)reserved_2;
    if (forward_storage != nullptr && dispersion_enabled) {
        abort_with("TM2D dispersion with snapshot storage is unsupported\n");
    }
    if (nt < 1) return;

    ForwardRun<T> run{};
    run.grid = {n_shots, ny, nx, ny * nx, pml_y0, pml_y1, pml_x0, pml_x1};
    run.profiles = {ay, by, ky, ax, bx, kx, ay_h, by_h, ky_h, ax_h, bx_h, kx_h};
    run.ca = {ca, ca_batched};
    run.cb = {cb, cb_batched};
    run.cq = {cq, cq_batched};
    run.rdy = rdy;
    run.rdx = rdx;
    run.prepared_source = prepared_source;
    run.receiver_amplitudes = receiver_amplitudes;
    run.transducers = {source_locations, receiver_locations, n_sources_per_shot, n_receivers_per_shot};
    run.schedule = {step_ratio};
    const Fields<T> fields{ey, hx, hz, psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x};

    // Slot k of the forward-storage record carries storage buffer k.
    namespace sb = storage_buffer::tm;
    ForwardStreams streams{};
    if (forward_storage != nullptr) {
        const murv_forward_storage_slot* slots = forward_storage->slots;
        streams.epsilon = forward_storage->store_epsilon_snapshots ? slots[sb::epsilon_snapshots].data : nullptr;
        streams.sigma = forward_storage->store_sigma_snapshots ? slots[sb::sigma_snapshots].data : nullptr;
        streams.bf16 = forward_storage->storage_format == MURV_STORAGE_FORMAT_BF16;
    }
    const Dispersion<T> dispersion{disp_a, disp_b, disp_c, disp_state, ey_prev, n_poles};
    run_forward<Accuracy, T>(run, fields, step_start, nt, forward_storage ? &streams : nullptr,
                             dispersion_enabled ? &dispersion : nullptr);
}

template <int Accuracy, typename T>
murv_native_status forward_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (!storage_covers_gradient_streams(*config, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sb = storage_buffer::tm;
    const murv_native_plan_config& c = *config;
    const murv_native_buffer_set& b = *buffers;

    // Snapshot destinations, when storage is given; a buffer the storage
    // record does not count stays null, and its stream is not written.
    murv_forward_storage record{};
    const bool use_storage = storage != nullptr && storage->buffer_count != 0;
    if (use_storage) {
        record.slots[sb::epsilon_snapshots].data = storage_array(storage, sb::epsilon_snapshots);
        record.slots[sb::sigma_snapshots].data = storage_array(storage, sb::sigma_snapshots);
        record.storage_format = storage->storage_format;
        record.snapshot_bytes = storage->snapshot_bytes;
        record.store_epsilon_snapshots = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD);
        record.store_sigma_snapshots = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD);
    }

    forward_kernel<Accuracy, T>(
        slot_array<const T>(b, sl::ca), slot_array<const T>(b, sl::cb), slot_array<const T>(b, sl::cq),
        slot_array<const T>(b, sl::prepared_source), slot_array<T>(b, sl::ey), slot_array<T>(b, sl::hx), slot_array<T>(b, sl::hz),
        slot_array<T>(b, sl::psi_hz_x), static_cast<T>(c.inv_spacing[0]), static_cast<T>(c.inv_spacing[1]),
        slot_array<T>(b, sl::psi_hx_y), slot_array<T>(b, sl::psi_ey_y), slot_array<T>(b, sl::psi_ey_x), slot_array<const T>(b, sl::disp_a),
        slot_array<const T>(b, sl::disp_b), slot_array<const T>(b, sl::disp_c), slot_array<T>(b, sl::disp_state),
        slot_array<T>(b, sl::ey_prev), slot_array<T>(b, sl::f01::receiver_amplitudes), c.n_poles, slot_array<const T>(b, sl::ay),
        slot_array<const T>(b, sl::by), slot_array<const T>(b, sl::ay_h), slot_array<const T>(b, sl::by_h), slot_array<const T>(b, sl::ax),
        slot_array<const T>(b, sl::bx), slot_array<const T>(b, sl::ax_h), slot_array<const T>(b, sl::bx_h), slot_array<const T>(b, sl::ky),
        slot_array<const T>(b, sl::ky_h), slot_array<const T>(b, sl::kx), slot_array<const T>(b, sl::kx_h),
        slot_array<const std::int64_t>(b, sl::source_locations), slot_array<const std::int64_t>(b, sl::receiver_locations),
        c.nt, c.n_shots, c.ny, c.nx, c.n_sources_per_shot, c.n_receivers_per_shot, c.step_ratio,
        has_flag(c, MURV_FLAG_DISPERSION), has_flag(c, MURV_FLAG_CA_BATCHED), has_flag(c, MURV_FLAG_CB_BATCHED),
        has_flag(c, MURV_FLAG_CQ_BATCHED), c.step_offset, c.pml_bounds[0], c.pml_bounds[1], c.pml_bounds[2],
        c.pml_bounds[3], 0, 0, 0, use_storage ? &record : nullptr);
    return MURV_NATIVE_OK;
}

#define MURV_DEFINE_TM_FORWARD_KERNEL(family, accuracy, type, role)                                       \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(MURV_TM_FORWARD_PARAMS(type)) { \
        forward_kernel<accuracy, type>(                                                                  \
            ca, cb, cq, prepared_source, ey, hx, hz, psi_hz_x, rdy, rdx, psi_hx_y, psi_ey_y, psi_ey_x,    \
            disp_a, disp_b, disp_c, disp_state, ey_prev, receiver_amplitudes, n_poles, ay, by, ay_h,      \
            by_h, ax, bx, ax_h, bx_h, ky, ky_h, kx, kx_h, source_locations, receiver_locations, nt,       \
            n_shots, ny, nx, n_sources_per_shot, n_receivers_per_shot, step_ratio, dispersion_enabled,    \
            ca_batched, cb_batched, cq_batched, step_start, pml_y0, pml_x0, pml_y1, pml_x1, reserved_0,   \
            reserved_1, reserved_2, forward_storage);                                                    \
    }

MURV_FOR_EACH_VARIANT(MURV_DEFINE_TM_FORWARD_KERNEL, tm, forward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, forward)

}  // namespace murv::tm2d
