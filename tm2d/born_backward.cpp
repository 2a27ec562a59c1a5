// TM2D Born adjoint kernels and the entry points of the reverse half of
// operation 2.
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "tm2d/reverse.hpp"
#include "common/slot_map.hpp"
#include "tm2d/entry_args.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

MURV_DEFINE_KERNEL_ARGS(tm, born_backward)

template <int Accuracy, typename T>
void born_backward_kernel(const born_backward_args<T>& a) {
    // Builds the same adjoint sweep as the first operation's reverse half, but correlates against
    // Born snapshots.
    const Grid g = grid_of(a);
    ReverseSweep<T> sweep{};
    sweep.adjoint = {g, profiles_of<T>(a),
                     a.rdy, a.rdx, a.ca_batched, a.cb_batched, a.cq_batched};
    sweep.fields = {a.lambda_ey, a.lambda_hx, a.lambda_hz, a.lambda_psi_hz_x, a.lambda_psi_hx_y, a.lambda_psi_ey_y,
                    a.lambda_psi_ey_x};
    // Here the x and y ring temporaries come from two separate workspace arrays instead of one
    // array split in half.
    sweep.work = {a.adjoint_work_x, a.adjoint_work_y};
    sweep.ca = a.ca, sweep.cb = a.cb, sweep.cq = a.cq;
    // The cotangent is the gradient of the scattered receiver amplitudes.
    sweep.cotangent = a.grad_receiver_amplitudes_sc;
    sweep.receiver_locations = a.receiver_locations, sweep.n_receivers_per_shot = a.n_receivers_per_shot;
    sweep.source_gradient = a.grad_delta_prepared_source;
    sweep.source_locations = a.source_locations, sweep.n_sources_per_shot = a.n_sources_per_shot;
    // Stream a correlates the stored E snapshots into the delta_ca gradient and stream b the curl
    // snapshots into the delta_cb gradient; each is active only under its requires-grad flag.
    sweep.a = correlated_stream(a.e_snapshots, a.delta_ca_requires_grad, a.ca_batched, a.grad_delta_ca,
                                 a.grad_delta_ca_per_shot);
    sweep.b = correlated_stream(a.curl_snapshots, a.delta_cb_requires_grad, a.cb_batched, a.grad_delta_cb,
                                 a.grad_delta_cb_per_shot);
    sweep.bf16 = bf16_format(a.storage_format);
    // Gradients stay in coefficient units, and unit_factor is left as sweep{} initialized it.
    sweep.material_units = false;
    sweep.schedule = {a.step_ratio};
    run_reverse<Accuracy>(sweep, a.step_end, a.nt);
}

template <int Accuracy, typename T>
murv_native_status jvp_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    // Storage is required here as well as the config, buffers and workspace, because both
    // correlated streams read it.
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    // Unlike the vjp entry there is no dispersion check; only stream coverage is validated.
    if (!storage_covers_born_streams(c, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sla = slot::tm::adjoint;
    namespace sb = storage_buffer::tm;
    namespace wb = workspace_buffer::tm::v2;
    const SlotReader<T> in{*buffers};
    auto work = [&](unsigned i) { return static_cast<T*>(workspace_array(workspace, i)); };
    // The v2 workspace supplies both per-shot gradient scratches and the two adjoint temporaries.
    born_backward_args<T> args{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .grad_receiver_amplitudes_sc = in.read(sl::v2::grad_receiver_amplitudes_sc),
        .lambda_ey = in.write(sla::lambda_ey), .lambda_hx = in.write(sla::lambda_hx),
        .lambda_hz = in.write(sla::lambda_hz), .lambda_psi_hz_x = in.write(sla::lambda_psi_hz_x),
        .lambda_psi_hx_y = in.write(sla::lambda_psi_hx_y), .lambda_psi_ey_y = in.write(sla::lambda_psi_ey_y),
        .lambda_psi_ey_x = in.write(sla::lambda_psi_ey_x), .e_snapshots = storage_array(storage, sb::e_snapshots),
        .curl_snapshots = storage_array(storage, sb::curl_snapshots),
        .grad_delta_prepared_source = in.write(sl::v2::grad_delta_prepared_source),
        .grad_delta_ca = in.write(sl::grad_delta_ca), .grad_delta_cb = in.write(sl::grad_delta_cb),
        .grad_delta_ca_per_shot = work(wb::grad_delta_ca_per_shot),
        .grad_delta_cb_per_shot = work(wb::grad_delta_cb_per_shot), .adjoint_work_x = work(wb::adjoint_work_x),
        .adjoint_work_y = work(wb::adjoint_work_y), .storage_format = storage->storage_format,
        .delta_ca_requires_grad = has_flag(c, MURV_FLAG_DELTA_CA_REQUIRES_GRAD),
        .delta_cb_requires_grad = has_flag(c, MURV_FLAG_DELTA_CB_REQUIRES_GRAD), .step_end = c.step_offset,
    };
    // Fills the extents, bounds, profiles, locations and step counts the initializer leaves unset.
    fill_grid_args(args, c, in);
    born_backward_kernel<Accuracy, T>(args);
    return MURV_NATIVE_OK;
}

// Instantiates the Born adjoint kernel and the jvp_vjp entry point for each variant.
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, born_backward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, jvp_vjp)

}  // namespace murv::tm2d
