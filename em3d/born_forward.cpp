// EM3D Born forward kernels, with and without snapshot storage, and the
// entry points of the forward half of operations 2 and 3.
//
// The time loop (run_born_forward, em3d/time_loops.hpp) runs a call step by
// step or blocked; per step, each cell receives the background H update,
// the scattered H update, the E update of both sets (capturing the snapshot
// groups of a stored step before its E values are overwritten), the sources
// (background, then scattered) and the receivers (scattered, then
// background).
#include <cstdint>
#include <optional>

#include "common/checked.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/shot_blocks.hpp"
#include "common/slot_map.hpp"
#include "em3d/args.hpp"
#include "em3d/snapshot_groups.hpp"
#include "em3d/storage_coverage.hpp"
#include "em3d/time_loops.hpp"

namespace murv::em3d {

MURV_DEFINE_KERNEL_ARGS(3d, born_forward)
MURV_DEFINE_KERNEL_ARGS(3d, born_forward_with_storage)

namespace {

// The scattered field set of a record.
template <typename T, typename Args>
Fields<T> scattered_fields_of(const Args& a) {
    return {a.ex_sc,       a.ey_sc,       a.ez_sc,       a.hx_sc,       a.hy_sc,       a.hz_sc,
            a.psi_ex_y_sc, a.psi_ex_z_sc, a.psi_ey_z_sc, a.psi_ey_x_sc, a.psi_ez_x_sc, a.psi_ez_y_sc,
            a.psi_hx_z_sc, a.psi_hx_y_sc, a.psi_hy_x_sc, a.psi_hy_z_sc, a.psi_hz_y_sc, a.psi_hz_x_sc};
}

// Advances both sets of either record by a.nt steps, writing the groups of
// `groups` on their stored steps.
template <int Accuracy, typename T, typename Args>
void born_advance(const Args& a, std::optional<i64> n_cells, const SnapshotGroups<T, kBornGroups>& groups) {
    if (a.nt < 1) return;
    // No array can hold more elements than 64-bit arithmetic counts, and no
    // run reaches a step beyond it: such a call has nothing to work on.
    if (!n_cells || !checked_product({a.n_shots, *n_cells}) || !checked_add(a.step_start, a.nt)) return;

    const Grid g = grid_of(a, *n_cells);
    const Fields<T> bg = fields_of<T>(a);
    const Fields<T> sc = scattered_fields_of<T>(a);
    T* const bg_source = e_component(bg, a.source_component);
    T* const sc_source = e_component(sc, a.source_component);
    T* const bg_receiver = e_component(bg, a.receiver_component);
    T* const sc_receiver = e_component(sc, a.receiver_component);
    const bool sources = a.source_locations != nullptr;
    const bool receivers = a.receiver_locations != nullptr;
    const BornRun<Accuracy, T> run{
        .g = g,
        .box = Box<Accuracy>(g),
        .p = profiles_of<T>(a),
        .bg = bg,
        .sc = sc,
        .cq = {a.cq, a.cq_batched},
        .k = {{a.ca, a.ca_batched}, {a.cb, a.cb_batched}, {a.delta_ca, a.ca_batched}, {a.delta_cb, a.cb_batched}},
        .st = Stencils<Accuracy, T>(a.rdz, a.rdy, a.rdx),
        .groups = groups,
        .source_locations = a.source_locations,
        .n_sources = a.n_sources_per_shot,
        .inject_bg = sources && a.prepared_source != nullptr && bg_source != nullptr,
        .inject_sc = sources && a.delta_prepared_source != nullptr && sc_source != nullptr,
        .bg_source = bg_source,
        .sc_source = sc_source,
        .source = a.prepared_source,
        .delta_source = a.delta_prepared_source,
        .receiver_locations = a.receiver_locations,
        .n_receivers = a.n_receivers_per_shot,
        .record_sc = receivers && a.receiver_amplitudes_sc != nullptr && sc_receiver != nullptr,
        .record_bg = receivers && a.receiver_amplitudes != nullptr && bg_receiver != nullptr,
        .sc_receiver = sc_receiver,
        .bg_receiver = bg_receiver,
        .record_scattered = a.receiver_amplitudes_sc,
        .record_background = a.receiver_amplitudes,
    };
    run_born_forward(run, a.step_start, a.nt);
}

template <int Accuracy, typename T>
void born_forward_kernel(const born_forward_args<T>& a) {
    born_advance<Accuracy, T>(a, checked_product({a.nz, a.ny, a.nx}), SnapshotGroups<T, kBornGroups>{});
}

// Storage is usable when storage_mode and storage_format are 0 and
// snapshot_bytes is one shot's cells of T; then each group that is asked for
// (the background ones by their flags, the scattered ones whenever given)
// and whose three buffers are all given is written.
template <int Accuracy, typename T>
void born_forward_with_storage_kernel(const born_forward_with_storage_args<T>& a) {
    const std::optional<i64> n_cells = checked_product({a.nz, a.ny, a.nx});
    SnapshotGroups<T, kBornGroups> groups;
    if (snapshots_usable<T>(a.storage_mode, a.storage_format, a.snapshot_bytes, n_cells)) {
        groups.take(kBackgroundE, a.store_e_snapshots, a.e_snapshots_x, a.e_snapshots_y, a.e_snapshots_z);
        groups.take(kBackgroundCurl, a.store_curl_snapshots, a.curl_snapshots_x, a.curl_snapshots_y,
                    a.curl_snapshots_z);
        groups.take(kScatteredE, true, a.e_snapshots_x_sc, a.e_snapshots_y_sc, a.e_snapshots_z_sc);
        groups.take(kScatteredCurl, true, a.curl_snapshots_x_sc, a.curl_snapshots_y_sc, a.curl_snapshots_z_sc);
        groups.every(a.step_ratio);
    }
    born_advance<Accuracy, T>(a, n_cells, groups);
}

}  // namespace

// The forward half of operations 2 and 3. The storing kernel serves both;
// a storage buffer the record does not count is passed as null, and its
// group is not written.
template <int Accuracy, typename T>
murv_native_status jvp_entry(MURV_ENTRY_POINT_PARAMS) {
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    if (!storage_covers_gradient_streams(c, storage, sizeof(T))) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::em;
    namespace sb = storage_buffer::em;
    const SlotReader<T> in{*buffers};
    const auto buffer = [&](unsigned i) { return static_cast<T*>(storage_array(storage, i)); };
    born_forward_with_storage_args<T> a{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq), .delta_ca = in.read(sl::delta_ca),
        .delta_cb = in.read(sl::delta_cb), .prepared_source = in.read(sl::prepared_source),
        .delta_prepared_source = in.read(sl::delta_prepared_source),
        .ex_sc = in.write(sl::ex_sc), .ey_sc = in.write(sl::ey_sc), .ez_sc = in.write(sl::ez_sc),
        .hx_sc = in.write(sl::hx_sc), .hy_sc = in.write(sl::hy_sc), .hz_sc = in.write(sl::hz_sc),
        .psi_ex_y_sc = in.write(sl::psi_ex_y_sc), .psi_ex_z_sc = in.write(sl::psi_ex_z_sc),
        .psi_ey_z_sc = in.write(sl::psi_ey_z_sc), .psi_ey_x_sc = in.write(sl::psi_ey_x_sc),
        .psi_ez_x_sc = in.write(sl::psi_ez_x_sc), .psi_ez_y_sc = in.write(sl::psi_ez_y_sc),
        .psi_hx_z_sc = in.write(sl::psi_hx_z_sc), .psi_hx_y_sc = in.write(sl::psi_hx_y_sc),
        .psi_hy_x_sc = in.write(sl::psi_hy_x_sc), .psi_hy_z_sc = in.write(sl::psi_hy_z_sc),
        .psi_hz_y_sc = in.write(sl::psi_hz_y_sc), .psi_hz_x_sc = in.write(sl::psi_hz_x_sc),
        .receiver_amplitudes_sc = in.write(sl::f23::receiver_amplitudes_sc),
        .receiver_amplitudes = in.write(sl::f23::receiver_amplitudes),
        .e_snapshots_x = buffer(sb::e_snapshots_x), .e_snapshots_y = buffer(sb::e_snapshots_y),
        .e_snapshots_z = buffer(sb::e_snapshots_z), .curl_snapshots_x = buffer(sb::curl_snapshots_x),
        .curl_snapshots_y = buffer(sb::curl_snapshots_y), .curl_snapshots_z = buffer(sb::curl_snapshots_z),
        .e_snapshots_x_sc = buffer(sb::e_snapshots_x_sc), .e_snapshots_y_sc = buffer(sb::e_snapshots_y_sc),
        .e_snapshots_z_sc = buffer(sb::e_snapshots_z_sc), .curl_snapshots_x_sc = buffer(sb::curl_snapshots_x_sc),
        .curl_snapshots_y_sc = buffer(sb::curl_snapshots_y_sc), .curl_snapshots_z_sc = buffer(sb::curl_snapshots_z_sc),
        .step_ratio = c.step_ratio, .storage_mode = MURV_STORAGE_MODE_DEVICE, .storage_format = storage->storage_format,
        .snapshot_bytes = storage->snapshot_bytes,
        .store_e_snapshots = has_flag(c, MURV_FLAG_EM3D_STORE_E_SNAPSHOTS),
        .store_curl_snapshots = has_flag(c, MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS),
    };
    fill_forward_args(a, c, in);
    born_forward_with_storage_kernel<Accuracy, T>(a);
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, born_forward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, born_forward_with_storage)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, jvp)

}  // namespace murv::em3d
