// EM3D forward kernels and the forward entry points of operations 0 and 1.
//
// Per step, each phase for every shot before the next: the H update, with
// dispersion the copy of E^n, the E update (writing the epsilon and sigma
// streams of a stored step from each cell's update terms, and then with
// dispersion adding the pole sums), the source injection, with dispersion
// the pole-state update, and the receiver recording.
#include <cmath>
#include <cstdint>
#include <optional>

#include "common/abort.hpp"
#include "common/checked.hpp"
#include "common/constants.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "common/snapshot_schedule.hpp"
#include "em3d/dispersion.hpp"
#include "em3d/storage_coverage.hpp"
#include "em3d/updates.hpp"

namespace murv::em3d {

MURV_DEFINE_KERNEL_ARGS(3d, forward)

namespace {

// The epsilon and sigma streams of a call: the groups that will be written,
// [k][n_shots][n_cells] each, x, y, z.
template <typename T>
struct Streams {
    T* epsilon[3] = {};  // all null when the group is not written
    T* sigma[3] = {};
    SnapshotSchedule schedule{1};
    T inv_dt{};

    bool active() const { return epsilon[0] != nullptr || sigma[0] != nullptr; }
};

// The streams a forward-storage record asks for and can hold: storage_mode
// 0, full precision and snapshot_bytes one shot's cells of T; a group only
// when its flag is set and its three buffers are given.
template <typename T>
Streams<T> streams_of(const murv_forward_storage& r, std::int64_t step_ratio, std::optional<std::int64_t> n_cells,
                      T dt) {
    Streams<T> st;
    const std::optional<std::int64_t> bytes = n_cells ? checked_product({*n_cells, sizeof(T)}) : std::nullopt;
    if (r.storage_mode != MURV_STORAGE_MODE_DEVICE || r.storage_format != MURV_STORAGE_FORMAT_FULL || !bytes ||
        r.snapshot_bytes != *bytes) {
        return st;
    }
    const auto group = [&](T* (&out)[3], bool wanted, int first) {
        for (int c = 0; c < 3; ++c) {
            if (!wanted || r.slots[first + c].data == nullptr) return;
        }
        for (int c = 0; c < 3; ++c) out[c] = static_cast<T*>(r.slots[first + c].data);
    };
    group(st.epsilon, r.store_epsilon_snapshots != 0, MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_X);
    group(st.sigma, r.store_sigma_snapshots != 0, MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_X);
    st.schedule = {step_ratio > 1 ? step_ratio : 1};
    st.inv_dt = T(1) / dt;
    return st;
}

// The streams of one stored step, at the box row whose first cell is o:
//   epsilon = (fma(cb, curl, fma(ca, e, -e))) ((cb (-EPS0)) (1/dt))
//   sigma   = (fma(ca, e, e) + cb curl) (cb (-1/2))
// each product and sum rounded as written.
template <typename T, bool Epsilon, bool Sigma>
struct StreamSink {
    T* epsilon[3];
    T* sigma[3];
    T inv_dt;

    [[gnu::always_inline]] void store(int component, i64 c, T ca, T cb, T e, T curl) const {
        if constexpr (Epsilon) {
            const T d = std::fma(curl, cb, std::fma(ca, e, -e));
            epsilon[component][c] = d * ((cb * -EPS0<T>) * inv_dt);
        }
        if constexpr (Sigma) {
            const T u = std::fma(ca, e, e) + cb * curl;
            sigma[component][c] = u * (cb * T(-0.5));
        }
    }

    StreamSink at(i64 o) const {
        StreamSink s = *this;
        for (int c = 0; c < 3; ++c) {
            if constexpr (Epsilon) s.epsilon[c] += o;
            if constexpr (Sigma) s.sigma[c] += o;
        }
        return s;
    }
};

// The rows of one step's streams; `due` when the step is stored and every
// row can be formed (not for a step before 0, nor for an offset beyond
// 64-bit arithmetic).
template <typename T>
struct StepRows {
    bool due = false;
    T* epsilon[3] = {};
    T* sigma[3] = {};
};

template <typename T>
StepRows<T> step_rows(const Streams<T>& st, i64 t, const Grid& g) {
    StepRows<T> rows;
    const i64 k = st.schedule.index(t);
    if (!st.active() || k < 0) return rows;
    const auto row = [&](T* stream, T*& out) {
        if (stream == nullptr) return true;
        char* at = SnapshotSchedule::block(reinterpret_cast<char*>(stream), k, g.n_shots, g.n_cells, i64{sizeof(T)});
        out = reinterpret_cast<T*>(at);
        return at != nullptr;
    };
    for (int c = 0; c < 3; ++c) {
        if (!row(st.epsilon[c], rows.epsilon[c]) || !row(st.sigma[c], rows.sigma[c])) return StepRows<T>{};
    }
    rows.due = true;
    return rows;
}

template <int Accuracy, typename T>
void forward_kernel(const forward_args<T>& a) {
    if (a.forward_storage != nullptr && a.dispersion_enabled) {
        abort_with("EM3D dispersion with snapshot storage is unsupported\n");
    }
    const std::optional<i64> n_cells = checked_product({a.nz, a.ny, a.nx});
    const Streams<T> streams = a.forward_storage != nullptr
                                   ? streams_of<T>(*a.forward_storage, a.step_ratio, n_cells, a.dt)
                                   : Streams<T>{};
    if (a.nt < 1) return;
    // No array can hold more elements than 64-bit arithmetic counts, and no
    // run reaches a step beyond it: such a call has nothing to work on.
    const bool sizes_representable =
        n_cells && checked_product({a.n_shots, *n_cells}) &&
        (!a.dispersion_enabled || checked_product({a.n_shots, a.n_poles, *n_cells})) &&
        checked_add(a.step_start, a.nt);
    if (!sizes_representable) return;

    const Grid g{a.n_shots, a.nz, a.ny, a.nx, *n_cells, a.pml_z0, a.pml_z1, a.pml_y0, a.pml_y1, a.pml_x0, a.pml_x1};
    const Box<Accuracy> box(g);
    const Profiles<T> p{{a.az, a.bz, a.kz},       {a.ay, a.by, a.ky},       {a.ax, a.bx, a.kx},
                        {a.az_h, a.bz_h, a.kz_h}, {a.ay_h, a.by_h, a.ky_h}, {a.ax_h, a.bx_h, a.kx_h}};
    const Fields<T> f{a.ex,       a.ey,       a.ez,       a.hx,       a.hy,       a.hz,
                      a.psi_ex_y, a.psi_ex_z, a.psi_ey_z, a.psi_ey_x, a.psi_ez_x, a.psi_ez_y,
                      a.psi_hx_z, a.psi_hx_y, a.psi_hy_x, a.psi_hy_z, a.psi_hz_y, a.psi_hz_x};
    const Coefficient<T> ca{a.ca, a.ca_batched}, cb{a.cb, a.cb_batched}, cq{a.cq, a.cq_batched};
    const Stencils<Accuracy, T> st(a.rdz, a.rdy, a.rdx);
    const Dispersion<T> dispersion{a.disp_a,
                                   a.disp_b,
                                   a.disp_c,
                                   {a.disp_state_x, a.disp_state_y, a.disp_state_z},
                                   {a.ex_prev, a.ey_prev, a.ez_prev},
                                   a.n_poles};
    const bool disperse = a.dispersion_enabled;
    T* source_field = e_component(f, a.source_component);
    T* receiver_field = e_component(f, a.receiver_component);
    const bool inject = a.prepared_source != nullptr && a.source_locations != nullptr && source_field != nullptr;
    const bool record = a.receiver_amplitudes != nullptr && a.receiver_locations != nullptr && receiver_field != nullptr;

    for (i64 t = a.step_start; t < a.step_start + a.nt; ++t) {
        const StepRows<T> rows = step_rows(streams, t, g);
        update_h<Accuracy>(g, box, f, p, cq, st);
        if (disperse) dispersion.keep_previous(f, g);
        if (!rows.due) {
            update_e<Accuracy>(g, box, f, p, ca, cb, st, [](i64) { return NoSink<T>{}; });
        } else {
            const auto with_groups = [&]<bool Epsilon, bool Sigma>() {
                const StreamSink<T, Epsilon, Sigma> sink{{rows.epsilon[0], rows.epsilon[1], rows.epsilon[2]},
                                                         {rows.sigma[0], rows.sigma[1], rows.sigma[2]},
                                                         streams.inv_dt};
                update_e<Accuracy>(g, box, f, p, ca, cb, st, [&](i64 o) { return sink.at(o); });
            };
            with_flags(with_groups, rows.epsilon[0] != nullptr, rows.sigma[0] != nullptr);
        }
        if (disperse) dispersion.add_poles(f, g, box);
        if (inject) add_at(source_field, a.prepared_source, a.source_locations, a.n_sources_per_shot, t, g.blocks());
        if (disperse) dispersion.update_states(f, g);
        if (record) {
            record_at(a.receiver_amplitudes, receiver_field, a.receiver_locations, a.n_receivers_per_shot, t,
                      g.blocks());
        }
    }
}

}  // namespace

template <int Accuracy, typename T>
murv_native_status forward_entry(MURV_ENTRY_POINT_PARAMS) {
    (void)workspace;
    if (config == nullptr || buffers == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config& c = *config;
    if (!storage_covers_gradient_streams(c, storage, sizeof(T))) return MURV_NATIVE_INVALID_ARGUMENT;
    namespace sl = slot::em;
    const SlotReader<T> in{*buffers};

    // Snapshot destinations, when storage is given; a buffer the storage
    // record does not count stays null, and its group is not written.
    murv_forward_storage record{};
    const bool use_storage = storage != nullptr && storage->buffer_count != 0;
    if (use_storage) {
        for (unsigned k = 0; k < MURV_FORWARD_STORAGE_SLOTS; ++k) record.slots[k].data = storage_array(storage, k);
        record.storage_mode = MURV_STORAGE_MODE_DEVICE;
        record.storage_format = storage->storage_format;
        record.snapshot_bytes = storage->snapshot_bytes;
        record.store_epsilon_snapshots = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD);
        record.store_sigma_snapshots = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD);
    }
    forward_kernel<Accuracy, T>({
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq),
        .prepared_source = in.read(sl::prepared_source),
        .ex = in.write(sl::ex), .ey = in.write(sl::ey), .ez = in.write(sl::ez), .hx = in.write(sl::hx),
        .rdz = static_cast<T>(c.inv_spacing[0]), .rdy = static_cast<T>(c.inv_spacing[1]),
        .rdx = static_cast<T>(c.inv_spacing[2]), .dt = static_cast<T>(c.dt),
        .hy = in.write(sl::hy), .hz = in.write(sl::hz),
        .psi_ex_y = in.write(sl::psi_ex_y), .psi_ex_z = in.write(sl::psi_ex_z), .psi_ey_z = in.write(sl::psi_ey_z),
        .psi_ey_x = in.write(sl::psi_ey_x), .psi_ez_x = in.write(sl::psi_ez_x), .psi_ez_y = in.write(sl::psi_ez_y),
        .psi_hx_z = in.write(sl::psi_hx_z), .psi_hx_y = in.write(sl::psi_hx_y), .psi_hy_x = in.write(sl::psi_hy_x),
        .psi_hy_z = in.write(sl::psi_hy_z), .psi_hz_y = in.write(sl::psi_hz_y), .psi_hz_x = in.write(sl::psi_hz_x),
        .disp_a = in.read(sl::disp_a), .disp_b = in.read(sl::disp_b), .disp_c = in.read(sl::disp_c),
        .disp_state_x = in.write(sl::disp_state_x), .disp_state_y = in.write(sl::disp_state_y),
        .disp_state_z = in.write(sl::disp_state_z),
        .ex_prev = in.write(sl::ex_prev), .ey_prev = in.write(sl::ey_prev), .ez_prev = in.write(sl::ez_prev),
        .receiver_amplitudes = in.write(sl::f01::receiver_amplitudes),
        .n_poles = c.n_poles,
        .az = in.read(sl::az), .bz = in.read(sl::bz), .az_h = in.read(sl::az_h), .bz_h = in.read(sl::bz_h),
        .ay = in.read(sl::ay), .by = in.read(sl::by), .ay_h = in.read(sl::ay_h), .by_h = in.read(sl::by_h),
        .ax = in.read(sl::ax), .bx = in.read(sl::bx), .ax_h = in.read(sl::ax_h), .bx_h = in.read(sl::bx_h),
        .kz = in.read(sl::kz), .kz_h = in.read(sl::kz_h), .ky = in.read(sl::ky), .ky_h = in.read(sl::ky_h),
        .kx = in.read(sl::kx), .kx_h = in.read(sl::kx_h),
        .source_locations = in.locations(sl::source_locations),
        .receiver_locations = in.locations(sl::receiver_locations),
        .nt = c.nt, .n_shots = c.n_shots, .nz = c.nz, .ny = c.ny, .nx = c.nx,
        .n_sources_per_shot = c.n_sources_per_shot, .n_receivers_per_shot = c.n_receivers_per_shot,
        .step_ratio = c.step_ratio,
        .dispersion_enabled = has_flag(c, MURV_FLAG_DISPERSION),
        .ca_batched = has_flag(c, MURV_FLAG_CA_BATCHED), .cb_batched = has_flag(c, MURV_FLAG_CB_BATCHED),
        .cq_batched = has_flag(c, MURV_FLAG_CQ_BATCHED),
        .step_start = c.step_offset,
        .pml_z0 = c.pml_bounds[0], .pml_y0 = c.pml_bounds[1], .pml_x0 = c.pml_bounds[2],
        .pml_z1 = c.pml_bounds[3], .pml_y1 = c.pml_bounds[4], .pml_x1 = c.pml_bounds[5],
        .source_component = c.source_component, .receiver_component = c.receiver_component,
        .forward_storage = use_storage ? &record : nullptr,
    });
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, 3d, forward)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, 3d, forward)

}  // namespace murv::em3d
