// TM2D backward kernels and the entry points of the reverse half of
// operation 1.
#include "common/constants.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "tm2d/reverse.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/entry_args.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

// Provides the backward_args<T> record that the kernel and entry point below fill and read.
MURV_DEFINE_KERNEL_ARGS(tm, backward)

template <int Accuracy, typename T>
void backward_kernel(const backward_args<T>& a) {
    const Grid g = grid_of(a);
    // One adjoint_work buffer holds both ring temporaries; x takes the first count elements and y
    // the next count, so 2 shots of 100 cells put y at offset 200.
    const i64 count = a.n_shots * g.n_cells;
    ReverseSweep<T> sweep{};
    // The adjoint steps use the same grid, profiles, spacings and batching flags as the forward
    // run.
    sweep.adjoint = {g, profiles_of<T>(a),
                     a.rdy, a.rdx, a.ca_batched, a.cb_batched, a.cq_batched};
    sweep.fields = {a.lambda_ey, a.lambda_hx, a.lambda_hz, a.lambda_psi_hz_x, a.lambda_psi_hx_y, a.lambda_psi_ey_y,
                    a.lambda_psi_ey_x};
    sweep.work = {a.adjoint_work, a.adjoint_work + count};
    sweep.ca = a.ca, sweep.cb = a.cb, sweep.cq = a.cq;
    // Receiver-amplitude gradients are the cotangent the reverse sweep injects.
    sweep.cotangent = a.grad_receiver_amplitudes;
    sweep.receiver_locations = a.receiver_locations, sweep.n_receivers_per_shot = a.n_receivers_per_shot;
    sweep.source_gradient = a.grad_prepared_source;
    sweep.source_locations = a.source_locations, sweep.n_sources_per_shot = a.n_sources_per_shot;
    // Each stream pairs stored snapshots with a gradient output and a per-shot scratch; its
    // requires-grad flag and the batching of ca or cb decide how it is accumulated.
    sweep.a = correlated_stream(a.epsilon_snapshots, a.epsilon_requires_grad, a.ca_batched, a.grad_epsilon,
                                 a.grad_epsilon_per_shot);
    sweep.b = correlated_stream(a.sigma_snapshots, a.sigma_requires_grad, a.cb_batched, a.grad_sigma,
                                 a.grad_sigma_per_shot);
    sweep.bf16 = bf16_format(a.storage_format);
    sweep.material_units = a.grad_in_material_units;
    sweep.schedule = {a.step_ratio};
    // Computed in T; step_ratio = 4 gives 4 * EPS0 / dt.
    sweep.unit_factor = (static_cast<T>(a.step_ratio) * EPS0<T>) / a.dt;
    // step_end is the step the reverse sweep starts from, and nt the number of steps it runs back.
    run_reverse<Accuracy>(sweep, a.step_end, a.nt);
}

template <int Accuracy, typename T>
murv_native_status vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    // Every pointer is dereferenced below, so any null returns before use.
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    // The adjoint has no dispersion term.
    if (has_flag(c, MURV_FLAG_DISPERSION)) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    // A storage record that does not cover the gradient streams is rejected before any buffer is
    // read.
    if (!storage_covers_gradient_streams(c, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sla = slot::tm::adjoint;
    namespace sb = storage_buffer::tm;
    namespace wb = workspace_buffer::tm::v1;
    const SlotReader<T> in{*buffers};
    auto work = [&](unsigned i) { return static_cast<T*>(workspace_array(workspace, i)); };
    // Members not named here are value-initialized; extents, profiles, spacings, locations,
    // batching, step_ratio and nt are left to fill_grid_args.
    backward_args<T> args{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .grad_receiver_amplitudes = in.read(sl::v1::grad_receiver_amplitudes), .lambda_ey = in.write(sla::lambda_ey),
        .lambda_hx = in.write(sla::lambda_hx), .lambda_hz = in.write(sla::lambda_hz),
        .lambda_psi_hz_x = in.write(sla::lambda_psi_hz_x), .dt = static_cast<T>(c.dt),
        .lambda_psi_hx_y = in.write(sla::lambda_psi_hx_y), .lambda_psi_ey_y = in.write(sla::lambda_psi_ey_y),
        .lambda_psi_ey_x = in.write(sla::lambda_psi_ey_x), .adjoint_work = work(wb::adjoint_work),
        .epsilon_snapshots = storage_array(storage, sb::epsilon_snapshots),
        .sigma_snapshots = storage_array(storage, sb::sigma_snapshots),
        .grad_prepared_source = in.write(sl::v1::grad_prepared_source),
        .grad_epsilon = in.write(sl::v1::grad_epsilon), .grad_sigma = in.write(sl::v1::grad_sigma),
        .grad_epsilon_per_shot = work(wb::grad_epsilon_per_shot),
        .grad_sigma_per_shot = work(wb::grad_sigma_per_shot), .storage_format = storage->storage_format,
        .epsilon_requires_grad = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD),
        .sigma_requires_grad = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD),
        .grad_in_material_units = has_flag(c, MURV_FLAG_GRAD_IN_MATERIAL_UNITS), .step_end = c.step_offset,
    };
    fill_grid_args(args, c, in);
    // The kernel runs only after fill_grid_args has completed the record.
    backward_kernel<Accuracy, T>(args);
    return MURV_NATIVE_OK;
}

// Instantiates the kernel and the vjp entry point for each variant.
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, backward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, vjp)

}  // namespace murv::tm2d
