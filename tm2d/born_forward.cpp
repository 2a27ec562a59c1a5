// TM2D Born forward kernels, with and without snapshot storage, and the
// entry points of the forward half of operations 2 and 3.
#include "tm2d/born_forward.hpp"

#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/entry_args.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

// Provides the two argument records; born_run and born_advance are templates over Args, so both
// records share one code path.
MURV_DEFINE_KERNEL_ARGS(tm, born_forward)
MURV_DEFINE_KERNEL_ARGS(tm, born_forward_with_storage)

// The run of either Born forward record: both carry the same head and profile
// blocks and the same trailing flags and bounds.
template <typename T, typename Args>
BornRun<T> born_run(const Args& a) {
    BornRun<T> run{};
    run.grid = grid_of(a);
    run.profiles = profiles_of<T>(a);
    // Each perturbation follows the batching of its background: delta_ca uses ca_batched and
    // delta_cb uses cb_batched.
    run.k = {{a.ca, a.ca_batched}, {a.cb, a.cb_batched}, {a.delta_ca, a.ca_batched}, {a.delta_cb, a.cb_batched}};
    run.cq = {a.cq, a.cq_batched};
    run.rdy = a.rdy;
    run.rdx = a.rdx;
    run.prepared_source = a.prepared_source;
    run.delta_prepared_source = a.delta_prepared_source;
    run.receiver_amplitudes_sc = a.receiver_amplitudes_sc;
    run.receiver_amplitudes = a.receiver_amplitudes;
    // Source and receiver locations travel with their per-shot counts, since the forward loop
    // reads both.
    run.transducers = {a.source_locations, a.receiver_locations, a.n_sources_per_shot, a.n_receivers_per_shot};
    return run;
}

// Advances both fields of either record by a.nt steps, writing `streams` when given.
template <int Accuracy, typename T, typename Args>
void born_advance(const Args& a, const BornStreams* streams) {
    // Zero or negative nt returns before any field or receiver output is touched.
    if (a.nt < 1) return;
    const BornRun<T> run = born_run<T>(a);
    // bg is the background field set and sc the scattered one; run_born_forward advances both in
    // the same step loop.
    const Fields<T> bg{a.ey, a.hx, a.hz, a.psi_hz_x, a.psi_hx_y, a.psi_ey_y, a.psi_ey_x};
    const Fields<T> sc{a.ey_sc, a.hx_sc, a.hz_sc, a.psi_hz_x_sc, a.psi_hx_y_sc, a.psi_ey_y_sc, a.psi_ey_x_sc};
    // A null streams pointer runs the steps without writing any snapshot.
    run_born_forward<Accuracy, T>(run, bg, sc, a.step_start, a.nt, streams);
}

template <int Accuracy, typename T>
void born_forward_kernel(const born_forward_args<T>& a) {
    born_advance<Accuracy, T>(a, nullptr);
}

template <int Accuracy, typename T>
void born_forward_with_storage_kernel(const born_forward_with_storage_args<T>& a) {
    // Gathers the four snapshot buffers, their store flags, the storage format and the step_ratio
    // schedule; born_advance only borrows this object for the duration of the call.
    const BornStreams streams{a.e_snapshots,       a.curl_snapshots,       a.e_snapshots_sc,
                              a.curl_snapshots_sc, a.store_e_snapshots,    a.store_curl_snapshots,
                              bf16_format(a.storage_format), SnapshotSchedule{a.step_ratio}};
    born_advance<Accuracy, T>(a, &streams);
}

template <int Accuracy, typename T>
murv_native_status jvp_entry(MURV_ENTRY_POINT_PARAMS) {
    // Storage is not required here, since a forward run without snapshots needs none.
    if (config == nullptr || buffers == nullptr || workspace == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config& c = *config;
    // A plan that asks for the background VJP is refused as unsupported.
    if (has_flag(c, MURV_FLAG_BACKGROUND_VJP)) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    if (!storage_covers_born_streams(c, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sb = storage_buffer::tm;
    const SlotReader<T> in{*buffers};

    // The storing record serves both paths. Its stream buffers are null
    // without storage, and a buffer the storage record does not count stays
    // null too: its stream is not written.
    const bool use_storage = storage != nullptr && storage->buffer_count != 0;
    // Storage-related members are filled even without storage; storage_format then falls back to
    // full precision.
    born_forward_with_storage_args<T> a{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq), .delta_ca = in.read(sl::delta_ca),
        .delta_cb = in.read(sl::delta_cb), .prepared_source = in.read(sl::prepared_source),
        .delta_prepared_source = in.read(sl::delta_prepared_source), .ey = in.write(sl::ey), .hx = in.write(sl::hx),
        .hz = in.write(sl::hz), .psi_hz_x = in.write(sl::psi_hz_x), .psi_hx_y = in.write(sl::psi_hx_y),
        .psi_ey_y = in.write(sl::psi_ey_y), .psi_ey_x = in.write(sl::psi_ey_x), .ey_sc = in.write(sl::ey_sc),
        .hx_sc = in.write(sl::hx_sc), .hz_sc = in.write(sl::hz_sc), .psi_hz_x_sc = in.write(sl::psi_hz_x_sc),
        .psi_hx_y_sc = in.write(sl::psi_hx_y_sc), .psi_ey_y_sc = in.write(sl::psi_ey_y_sc),
        .psi_ey_x_sc = in.write(sl::psi_ey_x_sc), .receiver_amplitudes_sc = in.write(sl::f23::receiver_amplitudes_sc),
        .receiver_amplitudes = in.write(sl::f23::receiver_amplitudes),
        .e_snapshots = storage_array(storage, sb::e_snapshots),
        .curl_snapshots = storage_array(storage, sb::curl_snapshots),
        .e_snapshots_sc = storage_array(storage, sb::e_snapshots_sc),
        .curl_snapshots_sc = storage_array(storage, sb::curl_snapshots_sc),
        .storage_format = use_storage ? storage->storage_format : MURV_STORAGE_FORMAT_FULL,
        .store_e_snapshots = has_flag(c, MURV_FLAG_TM2D_STORE_E_SNAPSHOTS),
        .store_curl_snapshots = has_flag(c, MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS), .step_start = c.step_offset,
    };
    fill_grid_args(a, c, in);
    // With storage the storing kernel writes snapshots; otherwise the same record is advanced with
    // null streams, which is what born_forward_kernel does.
    if (use_storage) {
        born_forward_with_storage_kernel<Accuracy, T>(a);
    } else {
        born_advance<Accuracy, T>(a, nullptr);
    }
    return MURV_NATIVE_OK;
}

// Instantiates both Born forward kernels and the jvp entry point for each variant.
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, born_forward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, born_forward_with_storage)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, jvp)

}  // namespace murv::tm2d
