// TM2D Born adjoint kernels and the entry points of the reverse half of
// operation 2.
#include "common/entry_point.hpp"
#include "common/records.hpp"
#include "tm2d/reverse.hpp"
#include "common/slot_map.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

template <int Accuracy, typename T>
void born_backward_kernel(MURV_TM_BORN_BACKWARD_PARAMS(T)) {
    (void)e_snapshots_reserved0, (void)e_snapshots_reserved1, (void)curl_snapshots_reserved0,
        (void)curl_snapshots_reserved1, (void)storage_mode, (void)snapshot_bytes;
    const Grid g{n_shots, ny, nx, ny * nx, pml_y0, pml_y1, pml_x0, pml_x1};
    ReverseSweep<T> sweep{};
    sweep.adjoint = {g, {ay, by, ky, ax, bx, kx, ay_h, by_h, ky_h, ax_h, bx_h, kx_h}, rdy, rdx, ca_batched,
                     cb_batched, cq_batched};
    sweep.fields = {lambda_ey, lambda_hx, lambda_hz, lambda_psi_hz_x, lambda_psi_hx_y, lambda_psi_ey_y,
                    lambda_psi_ey_x};
    sweep.work = {adjoint_work_x, adjoint_work_y};
    sweep.ca = ca, sweep.cb = cb, sweep.cq = cq;
    sweep.cotangent = grad_receiver_amplitudes_sc;
    sweep.receiver_locations = receiver_locations, sweep.n_receivers_per_shot = n_receivers_per_shot;
    sweep.source_gradient = grad_delta_prepared_source;
    sweep.source_locations = source_locations, sweep.n_sources_per_shot = n_sources_per_shot;
    sweep.a = {e_snapshots, delta_ca_requires_grad,
               GradientTarget<T>(delta_ca_requires_grad, ca_batched, grad_delta_ca, grad_delta_ca_per_shot)};
    sweep.b = {curl_snapshots, delta_cb_requires_grad,
               GradientTarget<T>(delta_cb_requires_grad, cb_batched, grad_delta_cb, grad_delta_cb_per_shot)};
    sweep.bf16 = storage_format == MURV_STORAGE_FORMAT_BF16;
    sweep.material_units = false;
    sweep.schedule = {step_ratio};
    run_reverse<Accuracy>(sweep, step_end, nt);
}

template <int Accuracy, typename T>
murv_native_status jvp_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    if (!storage_covers_born_streams(c, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sb = storage_buffer::tm;
    namespace wb = workspace_buffer::tm::v2;
    const murv_native_buffer_set& b = *buffers;
    auto work = [&](unsigned i) { return static_cast<T*>(workspace_array(workspace, i)); };
    born_backward_kernel<Accuracy, T>(
        slot_array<const T>(b, sl::ca), slot_array<const T>(b, sl::cb), slot_array<const T>(b, sl::cq),
        slot_array<const T>(b, sl::v2::grad_receiver_amplitudes_sc), slot_array<T>(b, sl::adjoint::lambda_ey),
        slot_array<T>(b, sl::adjoint::lambda_hx), slot_array<T>(b, sl::adjoint::lambda_hz),
        slot_array<T>(b, sl::adjoint::lambda_psi_hz_x), static_cast<T>(c.inv_spacing[0]),
        static_cast<T>(c.inv_spacing[1]), slot_array<T>(b, sl::adjoint::lambda_psi_hx_y),
        slot_array<T>(b, sl::adjoint::lambda_psi_ey_y), slot_array<T>(b, sl::adjoint::lambda_psi_ey_x),
        storage_array(storage, sb::e_snapshots), 0, 0, storage_array(storage, sb::curl_snapshots), 0, 0,
        slot_array<T>(b, sl::v2::grad_delta_prepared_source), slot_array<T>(b, sl::grad_delta_ca),
        slot_array<T>(b, sl::grad_delta_cb), work(wb::grad_delta_ca_per_shot), work(wb::grad_delta_cb_per_shot),
        work(wb::adjoint_work_x), work(wb::adjoint_work_y), slot_array<const T>(b, sl::ay),
        slot_array<const T>(b, sl::by), slot_array<const T>(b, sl::ay_h), slot_array<const T>(b, sl::by_h),
        slot_array<const T>(b, sl::ax), slot_array<const T>(b, sl::bx), slot_array<const T>(b, sl::ax_h),
        slot_array<const T>(b, sl::bx_h), slot_array<const T>(b, sl::ky), slot_array<const T>(b, sl::ky_h),
        slot_array<const T>(b, sl::kx), slot_array<const T>(b, sl::kx_h),
        slot_array<const std::int64_t>(b, sl::source_locations),
        slot_array<const std::int64_t>(b, sl::receiver_locations), c.nt, c.n_shots, c.ny, c.nx,
        c.n_sources_per_shot, c.n_receivers_per_shot, c.step_ratio, 0, storage->storage_format, 0,
        has_flag(c, MURV_FLAG_DELTA_CA_REQUIRES_GRAD), has_flag(c, MURV_FLAG_DELTA_CB_REQUIRES_GRAD),
        has_flag(c, MURV_FLAG_CA_BATCHED), has_flag(c, MURV_FLAG_CB_BATCHED), has_flag(c, MURV_FLAG_CQ_BATCHED),
        c.step_offset, c.pml_bounds[0], c.pml_bounds[1], c.pml_bounds[2], c.pml_bounds[3]);
    return MURV_NATIVE_OK;
}

#define MURV_DEFINE_TM_BORN_BACKWARD(family, accuracy, type, role)                                                \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(MURV_TM_BORN_BACKWARD_PARAMS(type)) { \
        born_backward_kernel<accuracy, type>(                                                                    \
            ca, cb, cq, grad_receiver_amplitudes_sc, lambda_ey, lambda_hx, lambda_hz, lambda_psi_hz_x, rdy, rdx,  \
            lambda_psi_hx_y, lambda_psi_ey_y, lambda_psi_ey_x, e_snapshots, e_snapshots_reserved0,               \
            e_snapshots_reserved1, curl_snapshots, curl_snapshots_reserved0, curl_snapshots_reserved1,           \
            grad_delta_prepared_source, grad_delta_ca, grad_delta_cb, grad_delta_ca_per_shot,                    \
            grad_delta_cb_per_shot, adjoint_work_x, adjoint_work_y, ay, by, ay_h, by_h, ax, bx, ax_h, bx_h, ky,   \
            ky_h, kx, kx_h, source_locations, receiver_locations, nt, n_shots, ny, nx, n_sources_per_shot,        \
            n_receivers_per_shot, step_ratio, storage_mode, storage_format, snapshot_bytes,                      \
            delta_ca_requires_grad, delta_cb_requires_grad, ca_batched, cb_batched, cq_batched, step_end, pml_y0, \
            pml_x0, pml_y1, pml_x1);                                                                             \
    }

MURV_FOR_EACH_VARIANT(MURV_DEFINE_TM_BORN_BACKWARD, tm, born_backward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, jvp_vjp)

}  // namespace murv::tm2d
