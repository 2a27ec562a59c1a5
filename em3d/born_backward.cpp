// EM3D Born adjoint kernels and the entry points of the reverse half of
// operation 2.
//
// The reverse sweep (reverse.hpp) of the adjoint of the scattered field,
// with the background coefficients: the cotangents of the scattered
// recording are injected, the gradient of the tangent source sampled, and
// the background E and curl streams correlated into the gradients of the
// coefficient perturbations. Those and the call's source-gradient rows are
// cleared on every call.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/checked.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "em3d/args.hpp"
#include "em3d/reverse.hpp"
#include "em3d/snapshot_groups.hpp"
#include "em3d/storage_coverage.hpp"

namespace murv::em3d {

MURV_DEFINE_KERNEL_ARGS(3d, born_backward)

namespace {

template <int Accuracy, typename T>
void born_backward_kernel(const born_backward_args<T>& a) {
    // Returns no value when the call's cell count cannot be formed, and the kernel then writes
    // nothing at all, not even the clears below.
    const std::optional<i64> n_cells = reverse_call_cells(a);
    if (!n_cells) return;
    const Grid g = grid_of(a, *n_cells);
    // Storage counts as usable only when its mode, format and per-snapshot byte count match one
    // shot's cells of T. When it does not, neither coefficient group reads its stream, but both
    // gradient targets are still cleared below.
    const bool usable = snapshots_usable<T>(a.storage_mode, a.storage_format, a.snapshot_bytes, n_cells);
    // Each coefficient group correlates only when its perturbation requires a gradient and storage
    // is usable. Batched coefficients, or per-shot accumulators, give each shot its own gradient
    // row; otherwise every shot adds into the shared one.
    const ReverseSweep<T> sweep{
        .grid = {g, profiles_of<T>(a), a.rdz, a.rdy, a.rdx, a.ca_batched, a.cb_batched, a.cq_batched},
        .lambda = adjoint_fields_of<T>(a),
        .ca = a.ca, .cb = a.cb, .cq = a.cq,
        .work = a.adjoint_work,
        .io = {a.grad_receiver_amplitudes_sc, a.receiver_locations, a.n_receivers_per_shot, a.receiver_component,
               a.grad_delta_prepared_source, a.source_locations, a.n_sources_per_shot, a.source_component},
        .a = {{a.e_snapshots_x, a.e_snapshots_y, a.e_snapshots_z},
              a.delta_ca_requires_grad && usable,
              GradientTarget<T, ShotSum::paired>(a.delta_ca_requires_grad, a.ca_batched, a.grad_delta_ca,
                                                 a.grad_delta_ca_per_shot)},
        .b = {{a.curl_snapshots_x, a.curl_snapshots_y, a.curl_snapshots_z},
              a.delta_cb_requires_grad && usable,
              GradientTarget<T, ShotSum::paired>(a.delta_cb_requires_grad, a.cb_batched, a.grad_delta_cb,
                                                 a.grad_delta_cb_per_shot)},
        .schedule = SnapshotSchedule::every(a.step_ratio),
        .step_end = a.step_end, .nt = a.nt,
    };
    // Every call returns the gradients of its own steps.
    sweep.io.clear_source_rows(a.step_end, a.nt, g);
    // Runs before the sweep, because the correlation adds into these targets and would otherwise
    // keep sums from an earlier call.
    sweep.a.target.clear_output(g.blocks(), a.ca_batched);
    sweep.b.target.clear_output(g.blocks(), a.cb_batched);
    // The sweep runs backward from step_end over the call's steps and correlates only on the steps
    // that SnapshotSchedule::every(step_ratio) marks as stored.
    run_reverse_sweep<Accuracy>(sweep);
}

}  // namespace

template <int Accuracy, typename T>
murv_native_status jvp_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    // Unlike the forward entry point, this one needs storage and workspace, since it reads the
    // stored streams and the adjoint work buffer.
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    // Checks that the storage record holds every stream this plan's gradients need at sizeof(T)
    // bytes per element.
    if (!storage_covers_gradient_streams(c, storage, sizeof(T))) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::em;
    namespace sb = storage_buffer::em;
    namespace wb = workspace_buffer::em;
    const SlotReader<T> in{*buffers};
    const ReverseRecords<T> r{c, storage, workspace};
    // The work buffer may be absent only when steps_use_work reports that this accuracy's steps do
    // not use it.
    if (r.work() == nullptr && steps_use_work<Accuracy>(c)) return MURV_NATIVE_INVALID_ARGUMENT;
    // storage_mode is fixed to device here, so snapshots_usable decides usability from the
    // record's format and snapshot_bytes alone.
    born_backward_args<T> a{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .grad_receiver_amplitudes_sc = in.read(sl::v2::grad_receiver_amplitudes_sc),
        .adjoint_work = r.work(),
        .e_snapshots_x = r.stream(sb::e_snapshots_x),
        .e_snapshots_y = r.stream(sb::e_snapshots_y),
        .e_snapshots_z = r.stream(sb::e_snapshots_z),
        .curl_snapshots_x = r.stream(sb::curl_snapshots_x),
        .curl_snapshots_y = r.stream(sb::curl_snapshots_y),
        .curl_snapshots_z = r.stream(sb::curl_snapshots_z),
        .grad_delta_prepared_source = in.write(sl::grad_delta_prepared_source),
        .grad_delta_ca = in.write(sl::grad_delta_ca), .grad_delta_cb = in.write(sl::grad_delta_cb),
        .grad_delta_ca_per_shot =
            r.accumulator(wb::grad_delta_ca_per_shot, MURV_FLAG_DELTA_CA_REQUIRES_GRAD, MURV_FLAG_CA_BATCHED),
        .grad_delta_cb_per_shot =
            r.accumulator(wb::grad_delta_cb_per_shot, MURV_FLAG_DELTA_CB_REQUIRES_GRAD, MURV_FLAG_CB_BATCHED),
        .step_ratio = c.step_ratio,
        .storage_mode = MURV_STORAGE_MODE_DEVICE,
        .storage_format = storage->storage_format,
        .snapshot_bytes = storage->snapshot_bytes,
        .delta_ca_requires_grad = has_flag(c, MURV_FLAG_DELTA_CA_REQUIRES_GRAD),
        .delta_cb_requires_grad = has_flag(c, MURV_FLAG_DELTA_CB_REQUIRES_GRAD),
    };
    // Fills the remaining fields from the config and slots, which must be set before the kernel
    // reads the grid and locations.
    fill_reverse_args(a, c, in);
    born_backward_kernel<Accuracy, T>(a);
    // Reports OK even when the kernel returned early without writing anything.
    return MURV_NATIVE_OK;
}

// Instantiates the kernel and the entry point once per accuracy and element type.
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, born_backward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, jvp_vjp)

}  // namespace murv::em3d
