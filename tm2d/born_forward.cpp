// TM2D Born forward kernels, with and without snapshot storage, and the
// entry points of the forward half of operations 2 and 3.
#include "tm2d/born_forward.hpp"

#include "common/entry_point.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

template <typename T>
BornRun<T> born_run(MURV_TM_BORN_FORWARD_HEAD(T), MURV_TM_BORN_FORWARD_PROFILES(T), bool ca_batched, bool cb_batched,
                    bool cq_batched, i64 pml_y0, i64 pml_x0, i64 pml_y1, i64 pml_x1) {
    (void)ey, (void)hx, (void)hz, (void)psi_hz_x, (void)psi_hx_y, (void)psi_ey_y, (void)psi_ey_x, (void)ey_sc,
        (void)hx_sc, (void)hz_sc, (void)psi_hz_x_sc, (void)psi_hx_y_sc, (void)psi_ey_y_sc, (void)psi_ey_x_sc,
        (void)nt, (void)step_ratio;
    BornRun<T> run{};
    run.grid = {n_shots, ny, nx, ny * nx, pml_y0, pml_y1, pml_x0, pml_x1};
    run.profiles = {ay, by, ky, ax, bx, kx, ay_h, by_h, ky_h, ax_h, bx_h, kx_h};
    run.k = {{ca, ca_batched}, {cb, cb_batched}, {delta_ca, ca_batched}, {delta_cb, cb_batched}};
    run.cq = {cq, cq_batched};
    run.rdy = rdy;
    run.rdx = rdx;
    run.prepared_source = prepared_source;
    run.delta_prepared_source = delta_prepared_source;
    run.receiver_amplitudes_sc = receiver_amplitudes_sc;
    run.receiver_amplitudes = receiver_amplitudes;
    run.transducers = {source_locations, receiver_locations, n_sources_per_shot, n_receivers_per_shot};
    return run;
}

#define MURV_BORN_HEAD_ARGS                                                                               \
    ca, cb, cq, delta_ca, delta_cb, prepared_source, delta_prepared_source, ey, rdy, rdx, hx, hz, psi_hz_x, \
        psi_hx_y, psi_ey_y, psi_ey_x, ey_sc, hx_sc, hz_sc, psi_hz_x_sc, psi_hx_y_sc, psi_ey_y_sc, psi_ey_x_sc, \
        receiver_amplitudes_sc, receiver_amplitudes
#define MURV_BORN_PROFILE_ARGS                                                                            \
    ay, by, ay_h, by_h, ax, bx, ax_h, bx_h, ky, ky_h, kx, kx_h, source_locations, receiver_locations, nt,  \
        n_shots, ny, nx, n_sources_per_shot, n_receivers_per_shot, step_ratio

template <int Accuracy, typename T>
void born_forward_kernel(MURV_TM_BORN_FORWARD_PARAMS(T)) {
    if (nt < 1) return;
    const BornRun<T> run = born_run<T>(MURV_BORN_HEAD_ARGS, MURV_BORN_PROFILE_ARGS, ca_batched, cb_batched,
                                       cq_batched, pml_y0, pml_x0, pml_y1, pml_x1);
    const Fields<T> bg{ey, hx, hz, psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x};
    const Fields<T> sc{ey_sc, hx_sc, hz_sc, psi_hz_x_sc, psi_hx_y_sc, psi_ey_y_sc, psi_ey_x_sc};
    run_born_forward<Accuracy, T>(run, bg, sc, step_start, nt, nullptr);
}

template <int Accuracy, typename T>
void born_forward_with_storage_kernel(MURV_TM_BORN_FORWARD_WITH_STORAGE_PARAMS(T)) {
    (void)e_snapshots_reserved0, (void)e_snapshots_reserved1, (void)curl_snapshots_reserved0,
        (void)curl_snapshots_reserved1, (void)storage_mode, (void)snapshot_bytes;
    if (nt < 1) return;
    const BornRun<T> run = born_run<T>(MURV_BORN_HEAD_ARGS, MURV_BORN_PROFILE_ARGS, ca_batched, cb_batched,
                                       cq_batched, pml_y0, pml_x0, pml_y1, pml_x1);
    const Fields<T> bg{ey, hx, hz, psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x};
    const Fields<T> sc{ey_sc, hx_sc, hz_sc, psi_hz_x_sc, psi_hx_y_sc, psi_ey_y_sc, psi_ey_x_sc};
    const BornStreams streams{e_snapshots,       curl_snapshots,       e_snapshots_sc,
                              curl_snapshots_sc, store_e_snapshots,    store_curl_snapshots,
                              storage_format == MURV_STORAGE_FORMAT_BF16, SnapshotSchedule{step_ratio}};
    run_born_forward<Accuracy, T>(run, bg, sc, step_start, nt, &streams);
}

template <int Accuracy, typename T>
murv_native_status jvp_entry(MURV_ENTRY_POINT_PARAMS) {
    if (config == nullptr || buffers == nullptr || workspace == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config& c = *config;
    if (has_flag(c, MURV_FLAG_BACKGROUND_VJP)) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    if (!storage_covers_born_streams(c, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::tm;
    namespace sb = storage_buffer::tm;
    const murv_native_buffer_set& b = *buffers;
    const T rdy = static_cast<T>(c.inv_spacing[0]);
    const T rdx = static_cast<T>(c.inv_spacing[1]);
    const T* ca = slot_array<const T>(b, sl::ca);
    const T* cb = slot_array<const T>(b, sl::cb);
    const T* cq = slot_array<const T>(b, sl::cq);
    const T* delta_ca = slot_array<const T>(b, sl::delta_ca);
    const T* delta_cb = slot_array<const T>(b, sl::delta_cb);
    const T* prepared_source = slot_array<const T>(b, sl::prepared_source);
    const T* delta_prepared_source = slot_array<const T>(b, sl::delta_prepared_source);
    T* ey = slot_array<T>(b, sl::ey);
    T* hx = slot_array<T>(b, sl::hx);
    T* hz = slot_array<T>(b, sl::hz);
    T* psi_hz_x = slot_array<T>(b, sl::psi_hz_x);
    T* psi_hx_y = slot_array<T>(b, sl::psi_hx_y);
    T* psi_ey_y = slot_array<T>(b, sl::psi_ey_y);
    T* psi_ey_x = slot_array<T>(b, sl::psi_ey_x);
    T* ey_sc = slot_array<T>(b, sl::ey_sc);
    T* hx_sc = slot_array<T>(b, sl::hx_sc);
    T* hz_sc = slot_array<T>(b, sl::hz_sc);
    T* psi_hz_x_sc = slot_array<T>(b, sl::psi_hz_x_sc);
    T* psi_hx_y_sc = slot_array<T>(b, sl::psi_hx_y_sc);
    T* psi_ey_y_sc = slot_array<T>(b, sl::psi_ey_y_sc);
    T* psi_ey_x_sc = slot_array<T>(b, sl::psi_ey_x_sc);
    T* receiver_amplitudes_sc = slot_array<T>(b, sl::f23::receiver_amplitudes_sc);
    T* receiver_amplitudes = slot_array<T>(b, sl::f23::receiver_amplitudes);
    const T* ay = slot_array<const T>(b, sl::ay);
    const T* by = slot_array<const T>(b, sl::by);
    const T* ay_h = slot_array<const T>(b, sl::ay_h);
    const T* by_h = slot_array<const T>(b, sl::by_h);
    const T* ax = slot_array<const T>(b, sl::ax);
    const T* bx = slot_array<const T>(b, sl::bx);
    const T* ax_h = slot_array<const T>(b, sl::ax_h);
    const T* bx_h = slot_array<const T>(b, sl::bx_h);
    const T* ky = slot_array<const T>(b, sl::ky);
    const T* ky_h = slot_array<const T>(b, sl::ky_h);
    const T* kx = slot_array<const T>(b, sl::kx);
    const T* kx_h = slot_array<const T>(b, sl::kx_h);
    const auto* source_locations = slot_array<const std::int64_t>(b, sl::source_locations);
    const auto* receiver_locations = slot_array<const std::int64_t>(b, sl::receiver_locations);
    const i64 nt = c.nt, n_shots = c.n_shots, ny = c.ny, nx = c.nx;
    const i64 n_sources_per_shot = c.n_sources_per_shot, n_receivers_per_shot = c.n_receivers_per_shot;
    const i64 step_ratio = c.step_ratio;
    const bool ca_batched = has_flag(c, MURV_FLAG_CA_BATCHED);
    const bool cb_batched = has_flag(c, MURV_FLAG_CB_BATCHED);
    const bool cq_batched = has_flag(c, MURV_FLAG_CQ_BATCHED);
    const i64* pml = c.pml_bounds;

    if (storage != nullptr && storage->buffer_count != 0) {
        // A buffer the storage record does not count stays null: its stream
        // is not written.
        born_forward_with_storage_kernel<Accuracy, T>(
            MURV_BORN_HEAD_ARGS, storage_array(storage, sb::e_snapshots), 0, 0,
            storage_array(storage, sb::curl_snapshots), 0, 0, storage_array(storage, sb::e_snapshots_sc),
            storage_array(storage, sb::curl_snapshots_sc), MURV_BORN_PROFILE_ARGS, 0, storage->storage_format, 0,
            has_flag(c, MURV_FLAG_TM2D_STORE_E_SNAPSHOTS), has_flag(c, MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS),
            ca_batched, cb_batched, cq_batched, c.step_offset, pml[0], pml[1], pml[2], pml[3]);
    } else {
        born_forward_kernel<Accuracy, T>(MURV_BORN_HEAD_ARGS, MURV_BORN_PROFILE_ARGS, ca_batched, cb_batched,
                                         cq_batched, c.step_offset, pml[0], pml[1], pml[2], pml[3]);
    }
    return MURV_NATIVE_OK;
}

#define MURV_DEFINE_TM_BORN_FORWARD(family, accuracy, type, role)                                            \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(                                 \
        MURV_TM_BORN_FORWARD_PARAMS(type)) {                                                                 \
        born_forward_kernel<accuracy, type>(MURV_BORN_HEAD_ARGS, MURV_BORN_PROFILE_ARGS, ca_batched,          \
                                            cb_batched, cq_batched, step_start, pml_y0, pml_x0, pml_y1, pml_x1); \
    }
#define MURV_DEFINE_TM_BORN_FORWARD_WITH_STORAGE(family, accuracy, type, role)                                  \
    extern "C" MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)(                                    \
        MURV_TM_BORN_FORWARD_WITH_STORAGE_PARAMS(type)) {                                                       \
        born_forward_with_storage_kernel<accuracy, type>(                                                       \
            MURV_BORN_HEAD_ARGS, e_snapshots, e_snapshots_reserved0, e_snapshots_reserved1, curl_snapshots,     \
            curl_snapshots_reserved0, curl_snapshots_reserved1, e_snapshots_sc, curl_snapshots_sc,               \
            MURV_BORN_PROFILE_ARGS, storage_mode, storage_format, snapshot_bytes, store_e_snapshots,             \
            store_curl_snapshots, ca_batched, cb_batched, cq_batched, step_start, pml_y0, pml_x0, pml_y1, pml_x1); \
    }

MURV_FOR_EACH_VARIANT(MURV_DEFINE_TM_BORN_FORWARD, tm, born_forward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_TM_BORN_FORWARD_WITH_STORAGE, tm, born_forward_with_storage)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, jvp)

}  // namespace murv::tm2d
