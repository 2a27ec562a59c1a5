// EM3D backward kernels and the entry points of the reverse half of
// operation 1.
//
// Per reverse step t, from step_end - 1 down: the receiver cotangents are
// added to the adjoint E component the receivers recorded, the source
// gradient of row t is sampled from the one the sources drove, a stored step
// correlates the adjoint E field with the epsilon and sigma streams, then the
// transposed E and the transposed H updates run. The adjoint state is the
// caller's and is carried from call to call.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/accumulator.hpp"
#include "common/checked.hpp"
#include "common/shot_accumulator_rule.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/shot_blocks.hpp"
#include "common/slot_map.hpp"
#include "common/snapshot_schedule.hpp"
#include "em3d/adjoint_steps.hpp"
#include "em3d/args.hpp"
#include "em3d/correlation.hpp"
#include "em3d/reverse.hpp"
#include "em3d/snapshot_groups.hpp"
#include "em3d/storage_coverage.hpp"

namespace murv::em3d {

MURV_DEFINE_KERNEL_ARGS(3d, backward)

namespace {

template <int Accuracy, typename T>
void backward_kernel(const backward_args<T>& a) {
    const std::optional<i64> n_cells = checked_product({a.nz, a.ny, a.nx});
    // A run needs every row it touches to exist, and offsets 64-bit
    // arithmetic can form; a call that asks for rows before step 0 does
    // nothing at all.
    if (!n_cells || !checked_product({a.n_shots, *n_cells}) || a.step_end < a.nt ||
        !checked_product({a.step_end, a.n_shots, std::max({a.n_sources_per_shot, a.n_receivers_per_shot, i64{0}})})) {
        return;
    }
    const Grid g = grid_of(a, *n_cells);
    const ReverseTransducers<T> io{
        a.grad_receiver_amplitudes, a.receiver_locations, a.n_receivers_per_shot, a.receiver_component,
        a.grad_prepared_source,     a.source_locations,   a.n_sources_per_shot,   a.source_component};
    const bool usable = snapshots_usable<T>(a.storage_mode, a.storage_format, a.snapshot_bytes, n_cells);
    const CorrelatedGroup<T> epsilon{{a.epsilon_snapshots_x, a.epsilon_snapshots_y, a.epsilon_snapshots_z},
                                     a.epsilon_requires_grad && usable,
                                     GradientTarget<T>(a.epsilon_requires_grad, a.ca_batched, a.grad_epsilon,
                                                       a.grad_epsilon_per_shot)};
    const CorrelatedGroup<T> sigma{{a.sigma_snapshots_x, a.sigma_snapshots_y, a.sigma_snapshots_z},
                                   a.sigma_requires_grad && usable,
                                   GradientTarget<T>(a.sigma_requires_grad, a.cb_batched, a.grad_sigma,
                                                     a.grad_sigma_per_shot)};
    const AdjointGrid<T> ag{g, profiles_of<T>(a), a.rdz, a.rdy, a.rdx, a.ca_batched, a.cb_batched, a.cq_batched};
    const Fields<T> lambda = adjoint_fields_of<T>(a);
    const SnapshotSchedule schedule{a.step_ratio > 1 ? a.step_ratio : 1};

    if (a.zero_gradients) {
        io.clear_source_rows(a.step_end, a.nt, g);
        epsilon.target.clear_output(g, a.ca_batched);
        sigma.target.clear_output(g, a.cb_batched);
        if (a.epsilon_requires_grad || a.sigma_requires_grad) {
            clear_gradient(a.reserved_grad_0, g, a.ca_batched);
            clear_gradient(a.reserved_grad_1, g, a.ca_batched);
        }
    }
    epsilon.target.begin(g);
    sigma.target.begin(g);

    for (i64 t = a.step_end - 1; t >= a.step_end - a.nt; --t) {
        io.inject_and_sample(lambda, t, g);
        const i64 k = schedule.index(t);
        const StepBlocks<T> eps = epsilon.blocks(k, g), sig = sigma.blocks(k, g);
        accumulate_correlation<Accuracy, T>({
            .lambda_ex = lambda.ex, .lambda_ey = lambda.ey, .lambda_ez = lambda.ez,
            .snapshot_a_x = eps.x, .snapshot_a_y = eps.y, .snapshot_a_z = eps.z,
            .snapshot_b_x = sig.x, .snapshot_b_y = sig.y, .snapshot_b_z = sig.z,
            .grad_a = a.grad_epsilon, .grad_b = a.grad_sigma,
            .grad_a_per_shot = epsilon.target.target(), .grad_b_per_shot = sigma.target.target(),
            .n_shots = g.n_shots, .nz = g.nz, .ny = g.ny, .nx = g.nx, .n_cells = g.n_cells,
            .a_batched = a.ca_batched, .b_batched = a.cb_batched,
            .a_shot_accumulator = epsilon.target.accumulate, .b_shot_accumulator = sigma.target.accumulate,
            .accumulate_a = eps.on(), .accumulate_b = sig.on(),
            .step_ratio = schedule.step_ratio,
        });
        adjoint_e_step<Accuracy, T>(ag, lambda, a.ca, a.cb, a.adjoint_work, nullptr, nullptr, nullptr);
        adjoint_h_step<Accuracy, T>(ag, lambda, a.cq, a.adjoint_work);
    }

    epsilon.target.end(g);
    sigma.target.end(g);
}

}  // namespace

template <int Accuracy, typename T>
murv_native_status vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    // The adjoint of the dispersive forward is not built.
    if (has_flag(c, MURV_FLAG_DISPERSION)) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    if (!storage_covers_gradient_streams(c, storage, sizeof(T))) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::em;
    namespace sb = storage_buffer::em;
    namespace wb = workspace_buffer::em;
    const SlotReader<T> in{*buffers};
    T* const adjoint_work = static_cast<T*>(workspace_array(workspace, wb::adjoint_work));
    if (adjoint_work == nullptr && steps_use_work<Accuracy>(c)) return MURV_NATIVE_INVALID_ARGUMENT;
    const auto stream = [&](unsigned i) { return static_cast<const T*>(storage_array(storage, i)); };
    // A per-shot accumulator only where the workspace rule sizes one.
    const auto accumulator = [&](unsigned i, std::uint32_t gradient, std::uint32_t batched) {
        return shot_accumulator_required(c, gradient, batched) ? static_cast<T*>(workspace_array(workspace, i))
                                                               : nullptr;
    };
    backward_args<T> a{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .grad_receiver_amplitudes = in.read(sl::v1::grad_receiver_amplitudes),
        .adjoint_work = adjoint_work,
        .epsilon_snapshots_x = stream(sb::epsilon_snapshots_x),
        .epsilon_snapshots_y = stream(sb::epsilon_snapshots_y),
        .epsilon_snapshots_z = stream(sb::epsilon_snapshots_z),
        .sigma_snapshots_x = stream(sb::sigma_snapshots_x),
        .sigma_snapshots_y = stream(sb::sigma_snapshots_y),
        .sigma_snapshots_z = stream(sb::sigma_snapshots_z),
        .grad_prepared_source = in.write(sl::v1::grad_prepared_source),
        .grad_epsilon = in.write(sl::v1::grad_epsilon), .grad_sigma = in.write(sl::v1::grad_sigma),
        .grad_epsilon_per_shot =
            accumulator(wb::grad_epsilon_per_shot, MURV_FLAG_EPSILON_REQUIRES_GRAD, MURV_FLAG_CA_BATCHED),
        .grad_sigma_per_shot =
            accumulator(wb::grad_sigma_per_shot, MURV_FLAG_SIGMA_REQUIRES_GRAD, MURV_FLAG_CB_BATCHED),
        .zero_gradients = has_flag(c, MURV_FLAG_ZERO_GRADIENTS),
        .step_ratio = c.step_ratio,
        .storage_mode = MURV_STORAGE_MODE_DEVICE,
        .storage_format = storage->storage_format,
        .snapshot_bytes = storage->snapshot_bytes,
        .epsilon_requires_grad = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD),
        .sigma_requires_grad = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD),
    };
    fill_reverse_args(a, c, in);
    backward_kernel<Accuracy, T>(a);
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, backward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, vjp)

}  // namespace murv::em3d
