// TM2D backward kernels and the entry points of the reverse half of
// operation 1.
#include "common/constants.hpp"
#include "common/entry_point.hpp"
#include "tm2d/reverse.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

template <int Accuracy, typename T>
void backward_kernel(MURV_TM_BACKWARD_PARAMS(T)) {
    (void)epsilon_snapshots_reserved0, (void)epsilon_snapshots_reserved1, (void)sigma_snapshots_reserved0,
        (void)sigma_snapshots_reserved1, (void)storage_mode, (void)snapshot_bytes;
    const Grid g{n_shots, ny, nx, ny * nx, pml_y0, pml_y1, pml_x0, pml_x1};
    const i64 count = n_shots * g.n_cells;
    ReverseSweep<T> sweep{};
    sweep.adjoint = {g, {ay, by, ky, ax, bx, kx, ay_h, by_h, ky_h, ax_h, bx_h, kx_h}, rdy, rdx, ca_batched,
                     cb_batched, cq_batched};
    sweep.fields = {lambda_ey, lambda_hx, lambda_hz, lambda_psi_hz_x, lambda_psi_hx_y, lambda_psi_ey_y,
                    lambda_psi_ey_x};
    sweep.work = {adjoint_work, adjoint_work + count};
    sweep.ca = ca, sweep.cb = cb, sweep.cq = cq;
    sweep.cotangent = grad_receiver_amplitudes;
    sweep.receiver_locations = receiver_locations, sweep.n_receivers_per_shot = n_receivers_per_shot;
    sweep.source_gradient = grad_prepared_source;
    sweep.source_locations = source_locations, sweep.n_sources_per_shot = n_sources_per_shot;
    sweep.a = {epsilon_snapshots, epsilon_requires_grad, GradientTarget<T>(epsilon_requires_grad, ca_batched,
                                                                          grad_epsilon, grad_epsilon_per_shot)};
    sweep.b = {sigma_snapshots, sigma_requires_grad, GradientTarget<T>(sigma_requires_grad, cb_batched, grad_sigma,
                                                                       grad_sigma_per_shot)};
    sweep.bf16 = storage_format == MURV_STORAGE_FORMAT_BF16;
    sweep.material_units = grad_in_material_units;
    sweep.schedule = {step_ratio};
    sweep.unit_factor = (static_cast<T>(step_ratio) * EPS0<T>) / dt;
    run_reverse<Accuracy>(sweep, step_end, nt);
}

template <int Accuracy, typename T>
murv_native_status vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    // The adjoint has no dispersion term.
    if (has_flag(c, MURV_FLAG_DISPERSION)) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    if (!storage_covers_gradient_streams(c, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sb = storage_buffer::tm;
    namespace wb = workspace_buffer::tm::v1;
    const murv_native_buffer_set& b = *buffers;
    backward_kernel<Accuracy, T>(
        slot_array<const T>(b, sl::ca), slot_array<const T>(b, sl::cb), slot_array<const T>(b, sl::cq),
        slot_array<const T>(b, sl::v1::grad_receiver_amplitudes), slot_array<T>(b, sl::adjoint::lambda_ey),
        slot_array<T>(b, sl::adjoint::lambda_hx), slot_array<T>(b, sl::adjoint::lambda_hz),
        slot_array<T>(b, sl::adjoint::lambda_psi_hz_x), static_cast<T>(c.inv_spacing[0]),
        static_cast<T>(c.inv_spacing[1]), static_cast<T>(c.dt), slot_array<T>(b, sl::adjoint::lambda_psi_hx_y),
        slot_array<T>(b, sl::adjoint::lambda_psi_ey_y), slot_array<T>(b, sl::adjoint::lambda_psi_ey_x),
        static_cast<T*>(workspace_array(workspace, wb::adjoint_work)), storage_array(storage, sb::epsilon_snapshots),
        0, 0, storage_array(storage, sb::sigma_snapshots), 0, 0, slot_array<T>(b, sl::v1::grad_prepared_source),
        slot_array<T>(b, sl::v1::grad_epsilon), slot_array<T>(b, sl::v1::grad_sigma),
        static_cast<T*>(workspace_array(workspace, wb::grad_epsilon_per_shot)),
        static_cast<T*>(workspace_array(workspace, wb::grad_sigma_per_shot)), slot_array<const T>(b, sl::ay),
        slot_array<const T>(b, sl::by), slot_array<const T>(b, sl::ay_h), slot_array<const T>(b, sl::by_h),
        slot_array<const T>(b, sl::ax), slot_array<const T>(b, sl::bx), slot_array<const T>(b, sl::ax_h),
        slot_array<const T>(b, sl::bx_h), slot_array<const T>(b, sl::ky), slot_array<const T>(b, sl::ky_h),
        slot_array<const T>(b, sl::kx), slot_array<const T>(b, sl::kx_h),
        slot_array<const std::int64_t>(b, sl::source_locations),
        slot_array<const std::int64_t>(b, sl::receiver_locations), c.nt, c.n_shots, c.ny, c.nx,
        c.n_sources_per_shot, c.n_receivers_per_shot, c.step_ratio, 0, storage->storage_format, 0,
        has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD), has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD),
        has_flag(c, MURV_FLAG_GRAD_IN_MATERIAL_UNITS), has_flag(c, MURV_FLAG_CA_BATCHED),
        has_flag(c, MURV_FLAG_CB_BATCHED), has_flag(c, MURV_FLAG_CQ_BATCHED), c.step_offset, c.pml_bounds[0],
        c.pml_bounds[1], c.pml_bounds[2], c.pml_bounds[3]);
    return MURV_NATIVE_OK;
}

#define MURV_DEFINE_TM_BACKWARD(family, accuracy, type, role)                                                    \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(MURV_TM_BACKWARD_PARAMS(type)) {    \
        backward_kernel<accuracy, type>(                                                                        \
            ca, cb, cq, grad_receiver_amplitudes, lambda_ey, lambda_hx, lambda_hz, lambda_psi_hz_x, rdy, rdx, dt, \
            lambda_psi_hx_y, lambda_psi_ey_y, lambda_psi_ey_x, adjoint_work, epsilon_snapshots,                  \
            epsilon_snapshots_reserved0, epsilon_snapshots_reserved1, sigma_snapshots,                           \
            sigma_snapshots_reserved0, sigma_snapshots_reserved1, grad_prepared_source, grad_epsilon, grad_sigma, \
            grad_epsilon_per_shot, grad_sigma_per_shot, ay, by, ay_h, by_h, ax, bx, ax_h, bx_h, ky, ky_h, kx,     \
            kx_h, source_locations, receiver_locations, nt, n_shots, ny, nx, n_sources_per_shot,                 \
            n_receivers_per_shot, step_ratio, storage_mode, storage_format, snapshot_bytes,                      \
            epsilon_requires_grad, sigma_requires_grad, grad_in_material_units, ca_batched, cb_batched,          \
            cq_batched, step_end, pml_y0, pml_x0, pml_y1, pml_x1);                                               \
    }

MURV_FOR_EACH_VARIANT(MURV_DEFINE_TM_BACKWARD, tm, backward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, vjp)

}  // namespace murv::tm2d
