// EM3D second-order product kernels and the entry points of the reverse half
// of operation 3.
//
// Two adjoint sets run back in time together from zero: lambda1, the
// adjoint of the scattered field, driven by the cotangents of the scattered
// recording, and lambda0, the adjoint of the background field, driven only
// through delta_ca and delta_cb by lambda1's E field. Per step: the
// injection into lambda1; on a stored step three correlations (lambda1
// against the scattered streams into grad_ca and grad_cb, lambda1 against
// the background streams into grad_delta_ca and grad_delta_cb, lambda0
// against the background streams into grad_ca and grad_cb); the samples of
// both sets at the sources; the transposed E step of lambda0 coupled to
// lambda1, that of lambda1, and the transposed H steps of both.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/abort.hpp"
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

MURV_DEFINE_KERNEL_ARGS(3d, born_backward_bggrad)

namespace {

// Gathers lambda1's arrays in the positional order of Fields: the six fields, then the six E-side
// memories, then the six H-side memories. Swapping two entries would silently hand one
// difference's memory to another.
template <typename T>
Fields<T> lambda1_of(const born_backward_bggrad_args<T>& a) {
    return {a.lambda1_ex,       a.lambda1_ey,       a.lambda1_ez,       a.lambda1_hx,       a.lambda1_hy,
            a.lambda1_hz,       a.lambda1_psi_ex_y, a.lambda1_psi_ex_z, a.lambda1_psi_ey_z, a.lambda1_psi_ey_x,
            a.lambda1_psi_ez_x, a.lambda1_psi_ez_y, a.lambda1_psi_hx_z, a.lambda1_psi_hx_y, a.lambda1_psi_hy_x,
            a.lambda1_psi_hy_z, a.lambda1_psi_hz_y, a.lambda1_psi_hz_x};
}

// Same gathering for lambda0, in the same Fields order.
template <typename T>
Fields<T> lambda0_of(const born_backward_bggrad_args<T>& a) {
    return {a.lambda0_ex,       a.lambda0_ey,       a.lambda0_ez,       a.lambda0_hx,       a.lambda0_hy,
            a.lambda0_hz,       a.lambda0_psi_ex_y, a.lambda0_psi_ex_z, a.lambda0_psi_ey_z, a.lambda0_psi_ey_x,
            a.lambda0_psi_ez_x, a.lambda0_psi_ez_y, a.lambda0_psi_hx_z, a.lambda0_psi_hx_y, a.lambda0_psi_hy_x,
            a.lambda0_psi_hy_z, a.lambda0_psi_hz_y, a.lambda0_psi_hz_x};
}

// Zeroes every array of a set that is given.
template <typename T>
void clear_set(const Fields<T>& f, const Grid& g) {
    // All eighteen arrays of the set. Null entries are skipped below, so a set may come with
    // arrays left out.
    T* const arrays[] = {f.ex,       f.ey,       f.ez,       f.hx,       f.hy,       f.hz,
                         f.psi_ex_y, f.psi_ex_z, f.psi_ey_z, f.psi_ey_x, f.psi_ez_x, f.psi_ez_y,
                         f.psi_hx_z, f.psi_hx_y, f.psi_hy_x, f.psi_hy_z, f.psi_hz_y, f.psi_hz_x};
    // Each array spans every shot. The kernel calls this only after reverse_call_cells has
    // accepted n_shots times n_cells, so the product fits in 64 bits.
    const i64 count = g.n_shots * g.n_cells;
    for (T* p : arrays) {
        // With zero shots or zero cells nothing is written, even through non-null pointers.
        if (p != nullptr && count > 0) std::fill(p, p + count, T{});
    }
}

// One whole reverse sweep of both adjoint sets. It checks storage (aborting) and the call's
// extents (returning quietly), then clears every set, source row and gradient it writes, runs the
// step loop and finally sums the per-shot accumulators.
template <int Accuracy, typename T>
void born_backward_bggrad_kernel(const born_backward_bggrad_args<T>& a) {
    // Only full-precision storage holds the streams this product reads.
    const std::optional<i64> n_cells = checked_product({a.nz, a.ny, a.nx});
    // The raw mode and format must both be 0, and snapshot_bytes must equal one shot's cells of T.
    // Extents whose cell product overflows also fail here, so they abort before the quiet return
    // below is reached.
    if (a.storage_format != 0 || a.storage_mode != 0 ||
        !snapshots_usable<T>(a.storage_mode, a.storage_format, a.snapshot_bytes, n_cells)) {
        // Stops the process. That is why the entry point performs the same storage test first and
        // refuses instead.
        abort_with("born_backward_bggrad currently supports full-precision device storage only for 3D CPU.\n");
    }
    // A row before step 0 or an offset beyond 64 bits returns before anything is cleared, leaving
    // every output untouched.
    if (!reverse_call_cells(a)) return;
    // Dereferencing n_cells is sound here: reverse_call_cells forms the same nz*ny*nx product and
    // returned a value only if it did not overflow.
    const Grid g = grid_of(a, *n_cells);
    // The profiles, inverse spacings and batched flags are shared by both sets' steps and by every
    // correlation.
    const AdjointGrid<T> grid{g, profiles_of<T>(a), a.rdz, a.rdy, a.rdx, a.ca_batched, a.cb_batched, a.cq_batched};
    const Fields<T> lambda1 = lambda1_of(a), lambda0 = lambda0_of(a);
    // lambda1 takes the cotangents and gives the tangent source's gradient;
    // lambda0 gives the background source's.
    const ReverseTransducers<T> io1{a.grad_receiver_amplitudes_sc, a.receiver_locations, a.n_receivers_per_shot,
                                    a.receiver_component,          a.grad_delta_prepared_source,
                                    a.source_locations,            a.n_sources_per_shot,
                                    a.source_component};
    // No cotangent and no receivers, so inject_and_sample only samples lambda0 into
    // grad_prepared_source. lambda0 gets its input solely through the E-step coupling.
    const ReverseTransducers<T> io0{nullptr,   nullptr,     0, a.receiver_component, a.grad_prepared_source,
                                    a.source_locations, a.n_sources_per_shot, a.source_component};
    using Target = GradientTarget<T, ShotSum::paired>;
    // Each target pairs a requires-grad flag with the gradient and its per-shot accumulator.
    const Target t_ca(a.ca_requires_grad, a.ca_batched, a.grad_ca, a.grad_ca_per_shot);
    const Target t_cb(a.cb_requires_grad, a.cb_batched, a.grad_cb, a.grad_cb_per_shot);
    // The delta targets take ca's and cb's batched flags, so grad_delta_ca is shaped like ca and
    // grad_delta_cb like cb.
    const Target t_dca(a.delta_ca_requires_grad, a.ca_batched, a.grad_delta_ca, a.grad_delta_ca_per_shot);
    const Target t_dcb(a.delta_cb_requires_grad, a.cb_batched, a.grad_delta_cb, a.grad_delta_cb_per_shot);
    // The four stream groups, each read when a gradient that needs it is
    // requested; the background groups serve two correlations.
    const CorrelatedGroup<T> e_sc{
        {a.e_snapshots_x_sc, a.e_snapshots_y_sc, a.e_snapshots_z_sc}, a.ca_requires_grad, t_ca};
    // The scattered curl group feeds only grad_cb, just as the scattered E group feeds only
    // grad_ca.
    const CorrelatedGroup<T> curl_sc{
        {a.curl_snapshots_x_sc, a.curl_snapshots_y_sc, a.curl_snapshots_z_sc}, a.cb_requires_grad, t_cb};
    // Enabled when either consumer wants it, because these blocks serve both the lambda1
    // correlation into delta_ca and the lambda0 one into ca. The lambda `when` in the loop narrows
    // this per correlation.
    const CorrelatedGroup<T> e_bg{{a.e_snapshots_x, a.e_snapshots_y, a.e_snapshots_z},
                                  a.ca_requires_grad || a.delta_ca_requires_grad, t_dca};
    // Same pairing for the curl streams, which serve cb and delta_cb.
    const CorrelatedGroup<T> curl_bg{{a.curl_snapshots_x, a.curl_snapshots_y, a.curl_snapshots_z},
                                     a.cb_requires_grad || a.delta_cb_requires_grad, t_dcb};
    // Per the snapshot layout, stored steps are k * step_ratio; a ratio below 2 stores every step.
    const SnapshotSchedule schedule = SnapshotSchedule::every(a.step_ratio);

    // Every call is one whole sweep from zero.
    clear_set(lambda1, g);
    // Both sets start from zero because every call is one complete sweep.
    clear_set(lambda0, g);
    // Zeroes rows [step_end - nt, step_end) of the tangent source gradient, the rows this sweep
    // samples into.
    io1.clear_source_rows(a.step_end, a.nt, g);
    // Same for the background source gradient sampled from lambda0.
    io0.clear_source_rows(a.step_end, a.nt, g);
    // Unlike run_reverse_sweep, this kernel clears the gradients itself.
    t_ca.clear_output(g.blocks(), a.ca_batched);
    t_cb.clear_output(g.blocks(), a.cb_batched);
    t_dca.clear_output(g.blocks(), a.ca_batched);
    t_dcb.clear_output(g.blocks(), a.cb_batched);
    // Each target is begun once. t_ca and t_cb then receive two correlations per stored step
    // (lambda1 and lambda0), which add into the same accumulators.
    for (const Target* t : {&t_ca, &t_cb, &t_dca, &t_dcb}) t->begin(g.blocks());

    // Runs backward in time. For example, step_end 10 and nt 4 give t = 9, 8, 7, 6.
    for (i64 t = a.step_end - 1; t >= a.step_end - a.nt; --t) {
        // Injection and sampling come before the correlations, so these see the adjoint E field
        // after the injection.
        io1.inject_and_sample(lambda1, t, g);
        io0.inject_and_sample(lambda0, t, g);
        // When k is negative, blocks() returns no blocks and every correlation of this step stays
        // off.
        const i64 k = schedule.index(t);
        const StepBlocks<T> bg_e = e_bg.blocks(k, g), bg_curl = curl_bg.blocks(k, g);
        // Passes blocks only when that particular gradient is wanted. The background group's
        // enabled flag is an OR and would otherwise feed an unrequested target.
        const auto when = [](bool wanted, const StepBlocks<T>& b) { return wanted ? b : StepBlocks<T>{}; };
        // lambda1 against the scattered streams, into grad_ca and grad_cb.
        correlate<Accuracy>(lambda1, e_sc.blocks(k, g), t_ca, curl_sc.blocks(k, g), t_cb, grid, schedule);
        // lambda1 against the background streams, into the delta gradients.
        correlate<Accuracy>(lambda1, when(a.delta_ca_requires_grad, bg_e), t_dca,
                            when(a.delta_cb_requires_grad, bg_curl), t_dcb, grid, schedule);
        correlate<Accuracy>(lambda0, when(a.ca_requires_grad, bg_e), t_ca, when(a.cb_requires_grad, bg_curl), t_cb,
                            grid, schedule);
        adjoint_e_step<Accuracy, T>(grid, lambda0, a.ca, a.cb, a.adjoint_work, &lambda1, a.delta_ca, a.delta_cb);
        adjoint_e_step<Accuracy, T>(grid, lambda1, a.ca, a.cb, a.adjoint_work, nullptr, nullptr, nullptr);
        // The H steps follow both E steps. Every step shares adjoint_work, which is possible only
        // because the steps run one after another.
        adjoint_h_step<Accuracy, T>(grid, lambda0, a.cq, a.adjoint_work);
        adjoint_h_step<Accuracy, T>(grid, lambda1, a.cq, a.adjoint_work);
    }

    // Sums each per-shot accumulator in use over shots into its gradient.
    for (const Target* t : {&t_ca, &t_cb, &t_dca, &t_dcb}) t->end(g.blocks());
}

}  // namespace

// Validates the plan and returns INVALID_ARGUMENT before any buffer is written. It then maps
// slots, storage streams and workspace into the kernel arguments and runs one sweep.
template <int Accuracy, typename T>
murv_native_status second_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    // The kernel stops the process on storage it cannot read; a plan through
    // the interface is refused instead, before anything is touched.
    if (!snapshots_usable<T>(MURV_STORAGE_MODE_DEVICE, storage->storage_format, storage->snapshot_bytes,
                             checked_product({c.nz, c.ny, c.nx}))) {
        // Refused here rather than aborted in the kernel. The mode is fixed to device, matching
        // the storage_mode passed to the kernel below.
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    if (!storage_covers_gradient_streams(c, storage, sizeof(T))) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::em;
    namespace sb = storage_buffer::em;
    namespace wb = workspace_buffer::em;
    const SlotReader<T> in{*buffers};
    const ReverseRecords<T> r{c, storage, workspace};
    // A missing work buffer matters only when a step routine will run. For example, with Accuracy
    // 4 and nz 3, or with nt 0, no work buffer is needed.
    if (r.work() == nullptr && steps_use_work<Accuracy>(c)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace l0 = slot::em;
    namespace l1 = slot::em::v3;
    // Designated initializers must follow the declaration order of born_backward_bggrad_args, so
    // this list's order, H memories before E memories, cannot be rearranged freely. The EPSILON
    // flag stands for ca and the SIGMA flag for cb.
    born_backward_bggrad_args<T> a{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .delta_ca = in.read(sl::delta_ca), .delta_cb = in.read(sl::delta_cb),
        .grad_receiver_amplitudes_sc = in.read(sl::v3::grad_receiver_amplitudes_sc),
        .lambda1_ex = in.write(l1::lambda1_ex), .lambda1_ey = in.write(l1::lambda1_ey),
        .lambda1_ez = in.write(l1::lambda1_ez), .lambda1_hx = in.write(l1::lambda1_hx),
        .lambda1_hy = in.write(l1::lambda1_hy), .lambda1_hz = in.write(l1::lambda1_hz),
        .lambda1_psi_hx_z = in.write(l1::lambda1_psi_hx_z), .lambda1_psi_hx_y = in.write(l1::lambda1_psi_hx_y),
        .lambda1_psi_hy_x = in.write(l1::lambda1_psi_hy_x), .lambda1_psi_hy_z = in.write(l1::lambda1_psi_hy_z),
        .lambda1_psi_hz_y = in.write(l1::lambda1_psi_hz_y), .lambda1_psi_hz_x = in.write(l1::lambda1_psi_hz_x),
        .lambda1_psi_ex_y = in.write(l1::lambda1_psi_ex_y), .lambda1_psi_ex_z = in.write(l1::lambda1_psi_ex_z),
        .lambda1_psi_ey_z = in.write(l1::lambda1_psi_ey_z), .lambda1_psi_ey_x = in.write(l1::lambda1_psi_ey_x),
        .lambda1_psi_ez_x = in.write(l1::lambda1_psi_ez_x), .lambda1_psi_ez_y = in.write(l1::lambda1_psi_ez_y),
        .lambda0_ex = in.write(l0::lambda0_ex), .lambda0_ey = in.write(l0::lambda0_ey),
        .lambda0_ez = in.write(l0::lambda0_ez), .lambda0_hx = in.write(l0::lambda0_hx),
        .lambda0_hy = in.write(l0::lambda0_hy), .lambda0_hz = in.write(l0::lambda0_hz),
        .lambda0_psi_hx_z = in.write(l0::lambda0_psi_hx_z), .lambda0_psi_hx_y = in.write(l0::lambda0_psi_hx_y),
        .lambda0_psi_hy_x = in.write(l0::lambda0_psi_hy_x), .lambda0_psi_hy_z = in.write(l0::lambda0_psi_hy_z),
        .lambda0_psi_hz_y = in.write(l0::lambda0_psi_hz_y), .lambda0_psi_hz_x = in.write(l0::lambda0_psi_hz_x),
        .lambda0_psi_ex_y = in.write(l0::lambda0_psi_ex_y), .lambda0_psi_ex_z = in.write(l0::lambda0_psi_ex_z),
        .lambda0_psi_ey_z = in.write(l0::lambda0_psi_ey_z), .lambda0_psi_ey_x = in.write(l0::lambda0_psi_ey_x),
        .lambda0_psi_ez_x = in.write(l0::lambda0_psi_ez_x), .lambda0_psi_ez_y = in.write(l0::lambda0_psi_ez_y),
        .adjoint_work = r.work(),
        .e_snapshots_x = r.stream(sb::e_snapshots_x), .e_snapshots_y = r.stream(sb::e_snapshots_y),
        .e_snapshots_z = r.stream(sb::e_snapshots_z), .curl_snapshots_x = r.stream(sb::curl_snapshots_x),
        .curl_snapshots_y = r.stream(sb::curl_snapshots_y), .curl_snapshots_z = r.stream(sb::curl_snapshots_z),
        .e_snapshots_x_sc = r.stream(sb::e_snapshots_x_sc), .e_snapshots_y_sc = r.stream(sb::e_snapshots_y_sc),
        .e_snapshots_z_sc = r.stream(sb::e_snapshots_z_sc), .curl_snapshots_x_sc = r.stream(sb::curl_snapshots_x_sc),
        .curl_snapshots_y_sc = r.stream(sb::curl_snapshots_y_sc),
        .curl_snapshots_z_sc = r.stream(sb::curl_snapshots_z_sc),
        .grad_prepared_source = in.write(sl::v3::grad_prepared_source),
        .grad_delta_prepared_source = in.write(sl::grad_delta_prepared_source),
        .grad_ca = in.write(sl::v3::grad_ca), .grad_cb = in.write(sl::v3::grad_cb),
        .grad_delta_ca = in.write(sl::grad_delta_ca), .grad_delta_cb = in.write(sl::grad_delta_cb),
        .grad_ca_per_shot = r.accumulator(wb::grad_ca_per_shot, MURV_FLAG_EPSILON_REQUIRES_GRAD, MURV_FLAG_CA_BATCHED),
        .grad_cb_per_shot = r.accumulator(wb::grad_cb_per_shot, MURV_FLAG_SIGMA_REQUIRES_GRAD, MURV_FLAG_CB_BATCHED),
        .grad_delta_ca_per_shot =
            r.accumulator(wb::grad_delta_ca_per_shot, MURV_FLAG_DELTA_CA_REQUIRES_GRAD, MURV_FLAG_CA_BATCHED),
        .grad_delta_cb_per_shot =
            r.accumulator(wb::grad_delta_cb_per_shot, MURV_FLAG_DELTA_CB_REQUIRES_GRAD, MURV_FLAG_CB_BATCHED),
        .step_ratio = c.step_ratio,
        .storage_mode = MURV_STORAGE_MODE_DEVICE,
        .storage_format = storage->storage_format,
        .snapshot_bytes = storage->snapshot_bytes,
        .ca_requires_grad = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD),
        .cb_requires_grad = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD),
        .delta_ca_requires_grad = has_flag(c, MURV_FLAG_DELTA_CA_REQUIRES_GRAD),
        .delta_cb_requires_grad = has_flag(c, MURV_FLAG_DELTA_CB_REQUIRES_GRAD),
    };
    // Sets the extents the kernel reads, such as nz, ny and nx, which are not among the designated
    // fields above.
    fill_grid_args(a, c, in);
    // Set after fill_grid_args, so this is the value the kernel sees. For example, step_offset 100
    // and nt 25 sweep t = 99 down to 75.
    a.step_end = c.step_offset;
    born_backward_bggrad_kernel<Accuracy, T>(a);
    // OK is returned even when the kernel returned early without doing anything.
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, born_backward_bggrad)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, second_vjp)

}  // namespace murv::em3d
