// EM3D backward kernels and the entry points of the reverse half of
// operation 1.
//
// The reverse sweep (reverse.hpp) with the receiver cotangents of the
// forward's recording, the gradient of its prepared source, and the epsilon
// and sigma streams correlated into the permittivity and conductivity
// gradients, which the call adds into.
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

// Defines the backward_args<T> record that vjp_entry fills and backward_kernel reads.
MURV_DEFINE_KERNEL_ARGS(3d, backward)

namespace {

// Builds the grid and a ReverseSweep from the record, clears the outputs when asked, then runs the
// sweep, which adds into the gradients.
template <int Accuracy, typename T>
void backward_kernel(const backward_args<T>& a) {
    // With no cell count the call returns at once, so the gradients stay untouched even when
    // zero_gradients is set.
    const std::optional<i64> n_cells = reverse_call_cells(a);
    if (!n_cells) return;
    const Grid g = grid_of(a, *n_cells);
    // Each stream set is correlated only when its gradient is requested and the snapshots are
    // usable. Otherwise its flag is false, while its gradient target is still built.
    const bool usable = snapshots_usable<T>(a.storage_mode, a.storage_format, a.snapshot_bytes, n_cells);
    // Epsilon streams pair with the ca batching and sigma streams with the cb batching, each
    // summed per shot through its own accumulator.
    const ReverseSweep<T> sweep{
        .grid = {g, profiles_of<T>(a), a.rdz, a.rdy, a.rdx, a.ca_batched, a.cb_batched, a.cq_batched},
        .lambda = adjoint_fields_of<T>(a),
        .ca = a.ca, .cb = a.cb, .cq = a.cq,
        .work = a.adjoint_work,
        .io = {a.grad_receiver_amplitudes, a.receiver_locations, a.n_receivers_per_shot, a.receiver_component,
               a.grad_prepared_source, a.source_locations, a.n_sources_per_shot, a.source_component},
        .a = {{a.epsilon_snapshots_x, a.epsilon_snapshots_y, a.epsilon_snapshots_z},
              a.epsilon_requires_grad && usable,
              GradientTarget<T, ShotSum::paired>(a.epsilon_requires_grad, a.ca_batched, a.grad_epsilon,
                                                 a.grad_epsilon_per_shot)},
        .b = {{a.sigma_snapshots_x, a.sigma_snapshots_y, a.sigma_snapshots_z},
              a.sigma_requires_grad && usable,
              GradientTarget<T, ShotSum::paired>(a.sigma_requires_grad, a.cb_batched, a.grad_sigma,
                                                 a.grad_sigma_per_shot)},
        .schedule = SnapshotSchedule::every(a.step_ratio),
        .step_end = a.step_end, .nt = a.nt,
    };
    // The gradients are added into, and cleared first only when asked.
    if (a.zero_gradients) {
        // Clearing must precede run_reverse_sweep, since the sweep only adds into these outputs.
        sweep.io.clear_source_rows(a.step_end, a.nt, g);
        sweep.a.target.clear_output(g.blocks(), a.ca_batched);
        sweep.b.target.clear_output(g.blocks(), a.cb_batched);
        // The two reserved gradients are cleared only when at least one of the model gradients is
        // requested. Both use the ca batching.
        if (a.epsilon_requires_grad || a.sigma_requires_grad) {
            clear_gradient(a.reserved_grad_0, g.blocks(), a.ca_batched);
            clear_gradient(a.reserved_grad_1, g.blocks(), a.ca_batched);
        }
    }
    run_reverse_sweep<Accuracy>(sweep);
}

}  // namespace

// Checks the records, the flags, the storage and the workspace in that order, and returns before
// any kernel work when a check fails. Otherwise it fills the record, runs the kernel and returns
// MURV_NATIVE_OK.
template <int Accuracy, typename T>
murv_native_status vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    // Any null record is rejected before it is dereferenced.
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    // The adjoint of the dispersive forward is not built.
    if (has_flag(c, MURV_FLAG_DISPERSION)) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    // The storage streams must cover the gradient streams at sizeof(T) bytes per element.
    if (!storage_covers_gradient_streams(c, storage, sizeof(T))) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::em;
    namespace sb = storage_buffer::em;
    namespace wb = workspace_buffer::em;
    const SlotReader<T> in{*buffers};
    const ReverseRecords<T> r{c, storage, workspace};
    // A missing work buffer is an error only when steps_use_work reports that the steps will touch
    // it.
    if (r.work() == nullptr && steps_use_work<Accuracy>(c)) return MURV_NATIVE_INVALID_ARGUMENT;
    // The initializer names only this role's fields. Accumulators come back null where the
    // workspace rule sizes none, and the storage mode is fixed to device.
    backward_args<T> a{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .grad_receiver_amplitudes = in.read(sl::v1::grad_receiver_amplitudes),
        .adjoint_work = r.work(),
        .epsilon_snapshots_x = r.stream(sb::epsilon_snapshots_x),
        .epsilon_snapshots_y = r.stream(sb::epsilon_snapshots_y),
        .epsilon_snapshots_z = r.stream(sb::epsilon_snapshots_z),
        .sigma_snapshots_x = r.stream(sb::sigma_snapshots_x),
        .sigma_snapshots_y = r.stream(sb::sigma_snapshots_y),
        .sigma_snapshots_z = r.stream(sb::sigma_snapshots_z),
        .grad_prepared_source = in.write(sl::v1::grad_prepared_source),
        .grad_epsilon = in.write(sl::v1::grad_epsilon), .grad_sigma = in.write(sl::v1::grad_sigma),
        .grad_epsilon_per_shot =
            r.accumulator(wb::grad_epsilon_per_shot, MURV_FLAG_EPSILON_REQUIRES_GRAD, MURV_FLAG_CA_BATCHED),
        .grad_sigma_per_shot =
            r.accumulator(wb::grad_sigma_per_shot, MURV_FLAG_SIGMA_REQUIRES_GRAD, MURV_FLAG_CB_BATCHED),
        .zero_gradients = has_flag(c, MURV_FLAG_ZERO_GRADIENTS),
        .step_ratio = c.step_ratio,
        .storage_mode = MURV_STORAGE_MODE_DEVICE,
        .storage_format = storage->storage_format,
        .snapshot_bytes = storage->snapshot_bytes,
        .epsilon_requires_grad = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD),
        .sigma_requires_grad = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD),
    };
    // Fills what the initializer leaves out: the lambda set, the grid fields and step_end from the
    // step offset. It must run before the kernel reads them.
    fill_reverse_args(a, c, in);
    backward_kernel<Accuracy, T>(a);
    return MURV_NATIVE_OK;
}

// Instantiates the kernel and the vjp entry point for each variant.
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, backward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, vjp)

}  // namespace murv::em3d
