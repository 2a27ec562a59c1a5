// TM2D second-order product: the reverse half of operation 3, and its entry
// points. Two adjoint fields run backwards together: the scattered adjoint
// (lambda1), driven by the cotangent of the scattered recording, and the
// background adjoint (lambda0), driven by the cotangent of the background
// recording and coupled to lambda1 through the perturbations: the scattered E
// update adds delta_ca E_bg + delta_cb C_bg, so lambda0 receives
// delta_ca lambda1 in its E part and delta_cb lambda1 in its curl part.
#include <algorithm>
#include <cmath>

#include "common/abort.hpp"
#include "common/accumulator.hpp"
#include "common/snapshot_schedule.hpp"
#include "tm2d/adjoint.hpp"
#include "common/entry_point.hpp"
#include "common/kernel_args.hpp"
#include "common/records.hpp"
#include "common/slot_map.hpp"
#include "tm2d/entry_args.hpp"
#include "tm2d/storage_coverage.hpp"

namespace murv::tm2d {

MURV_DEFINE_KERNEL_ARGS(tm, born_backward_bggrad)

namespace {

// A per-shot accumulator reduced into its output at exit: element by element
// when the output has a shot dimension, else summed over shots.
template <typename T>
void reduce_accumulator(T* output, T* per_shot, bool batched, const Grid& g) {
    const PerShotAccumulator<T> acc{per_shot};
    if (batched) {
        acc.add_to(output, g.blocks());
    } else {
        acc.add_shot_sum_to(output, g.blocks());
    }
}

// The four streams of step t, as read by the product.
template <typename Element>
struct StepStreams {
    const Element* e_bg;     // may be null
    const Element* curl_bg;  // may be null
    const Element* e_sc;
    const Element* curl_sc;
};

template <typename T>
struct SecondOrder {
    AdjointGrid<T> ag;
    AdjointFields<T> l1, l0;
    AdjointWork<T> work;
    const T *ca, *cb, *cq, *delta_ca, *delta_cb;
    T* coupling;
    T *acc_ca, *acc_cb, *acc_dca, *acc_dcb;  // acc_ca, acc_cb may be null
};

// The curl part of the coupling over columns [c0, c1) of one E-region row:
// coupling = delta_ca lambda1, and the curl cotangent delta_cb lambda1 (x
// difference) and -delta_cb lambda1 (y difference) put through the
// background adjoint CPML, whose memories the background E step has already
// decayed: inside a strip the memory gains the cotangent and W = a g + g / k.
template <typename T, bool StripX, bool StripY>
inline void coupling_run(const T* __restrict l1, const T* __restrict dca, const T* __restrict dcb,
                         T* __restrict coupling, T* __restrict wx, T* __restrict wy, T* __restrict psi_x,
                         T* __restrict psi_y, i64 c0, i64 c1, const T* __restrict ax, const T* __restrict kx, T ay,
                         T ky) {
    for (i64 c = c0; c < c1; ++c) {
        const T lam = l1[c];
        coupling[c] = lam * dca[c];
        const T gx = lam * dcb[c];
        wx[c] = StripX ? cpml_correct_transpose_added(gx, ax[c], kx[c], psi_x[c]) : gx;
        const T gy = lam * -dcb[c];
        wy[c] = StripY ? cpml_correct_transpose_added(gy, ay, ky, psi_y[c]) : gy;
    }
}

// target += stream * lambda over columns [c0, c1), one fused multiply-add each.
template <typename T, typename Element>
inline void correlate_run(const T* __restrict lambda, const Element* __restrict stream, T* __restrict target,
                          i64 c0, i64 c1) {
    for (i64 c = c0; c < c1; ++c) target[c] = std::fma(snapshot_value<T>(stream[c]), lambda[c], target[c]);
}

// The coupling pass: for every E-region cell, the scattered-stream part of the
// ca/cb gradients (E_sc lambda1, C_sc lambda1) and the coupling of lambda1 into
// the background adjoint (coupling_run). Every other cell of W_x, W_y and
// coupling gets zero.
template <int Accuracy, typename T, typename Element>
void coupling_pass(const SecondOrder<T>& so, const StepStreams<Element>& st) {
    constexpr int h = Accuracy / 2;
    const Grid& g = so.ag.grid;
    const Profiles<T>& p = so.ag.profiles;
    if (g.n_shots < 1 || g.ny < 1 || g.nx < 1) return;
    const i64 r_last = Ranges<Accuracy>::e_last(g.ny);
    const i64 c_end = std::max<i64>(Ranges<Accuracy>::e_last(g.nx) + 1, h);
    const StripSplit xs = split_integer_grid(h, c_end, g.pml_x0, g.pml_x1);
    for (i64 s = 0; s < g.n_shots; ++s) {
        const T* dca = so.ag.ca_batched ? so.delta_ca + s * g.n_cells : so.delta_ca;
        const T* dcb = so.ag.cb_batched ? so.delta_cb + s * g.n_cells : so.delta_cb;
        for (i64 r = 0; r < g.ny; ++r) {
            const i64 o = s * g.n_cells + r * g.nx;
            T* wx = so.work.x + o;
            T* wy = so.work.y + o;
            T* cw = so.coupling + o;
            if (r < h || r > r_last || c_end <= h) {
                clear_row(wx, 0, g.nx), clear_row(wy, 0, g.nx), clear_row(cw, 0, g.nx);
                continue;
            }
            clear_row(wx, 0, h), clear_row(wy, 0, h), clear_row(cw, 0, h);
            clear_row(wx, c_end, g.nx), clear_row(wy, c_end, g.nx), clear_row(cw, c_end, g.nx);
            const T* l1 = so.l1.lambda_ey + o;
            if (so.acc_ca != nullptr) correlate_run(l1, st.e_sc + o, so.acc_ca + o, h, c_end);
            if (so.acc_cb != nullptr) correlate_run(l1, st.curl_sc + o, so.acc_cb + o, h, c_end);
            const T* a = dca + r * g.nx;
            const T* b = dcb + r * g.nx;
            T* psi_x = so.l0.lambda_psi_ey_x + o;
            T* psi_y = so.l0.lambda_psi_ey_y + o;
            with_flags([&]<bool StripY>() __attribute__((always_inline)) {
                const T ay = StripY ? p.ay[r] : T{}, ky = StripY ? p.ky[r] : T{};
                for_each_strip_run(xs, [&]<bool StripX>(i64 c0, i64 c1) {
                    coupling_run<T, StripX, StripY>(l1, a, b, cw, wx, wy, psi_x, psi_y, c0, c1, p.ax, p.kx, ay, ky);
                });
            }, r < g.pml_y0 || r >= g.pml_y1);
        }
    }
}

// target += stream * lambda over the E region (one fused multiply-add each);
// skipped for a null stream or target.
template <int Accuracy, typename T, typename Element>
void correlate_plain(const T* lambda, const Element* stream, T* target, const Grid& g) {
    if (stream == nullptr || target == nullptr || g.n_shots < 1 || g.ny < Accuracy || g.nx < Accuracy) return;
    for_each_e_row<Accuracy>(g, [&](i64 s, i64 row, i64 c0, i64 c1) {
        const i64 o = s * g.n_cells + row;
        correlate_run(lambda + o, stream + o, target + o, c0, c1);
    });
}

template <int Accuracy, typename T, typename Element>
void run_second_order(const SecondOrder<T>& so, const born_backward_bggrad_args<T>& a) {
    const Grid& g = so.ag.grid;
    const i64 count = g.n_shots * g.n_cells;
    // Every step is stored (step_ratio 1): snapshot t of each stream. The
    // scattered streams are strided by the storage's snapshot size.
    const auto at = [&](const void* stream, i64 t, i64 cells, i64 bytes) {
        return snapshot_block<const Element>(stream, t, {g.n_shots, cells}, bytes);
    };
    const i64 n_rec = a.n_receivers_per_shot, n_src = a.n_sources_per_shot;
    for (i64 i = 0; i < a.nt; ++i) {
        const i64 t = a.step_end - 1 - i;
        const StepStreams<Element> st{at(a.e_snapshots, t, g.n_cells, sizeof(Element)),
                                      at(a.curl_snapshots, t, g.n_cells, sizeof(Element)),
                                      at(a.e_snapshots_sc, t, 1, a.snapshot_bytes),
                                      at(a.curl_snapshots_sc, t, 1, a.snapshot_bytes)};

        add_at(so.l1.lambda_ey, a.grad_receiver_amplitudes_sc, a.receiver_locations, n_rec, t, g.blocks());
        add_at(so.l0.lambda_ey, a.grad_receiver_amplitudes, a.receiver_locations, n_rec, t, g.blocks());
        adjoint_e_step<Accuracy>(so.ag, so.cb, so.l1, so.work);
        adjoint_e_step<Accuracy>(so.ag, so.cb, so.l0, so.work);
        coupling_pass<Accuracy, T, Element>(so, st);
        transposed_curl_to_h<Accuracy>(so.ag, so.work, so.l0.lambda_hx, so.l0.lambda_hz);
        correlate_plain<Accuracy>(so.l1.lambda_ey, st.e_bg, so.acc_dca, g);
        correlate_plain<Accuracy>(so.l1.lambda_ey, st.curl_bg, so.acc_dcb, g);
        correlate_plain<Accuracy>(so.l0.lambda_ey, st.e_bg, so.acc_ca, g);
        correlate_plain<Accuracy>(so.l0.lambda_ey, st.curl_bg, so.acc_cb, g);
        sample_at(a.grad_delta_prepared_source, so.l1.lambda_ey, a.source_locations, n_src, t, g.blocks());
        sample_at(a.grad_prepared_source, so.l0.lambda_ey, a.source_locations, n_src, t, g.blocks());
        adjoint_h_step<Accuracy>(so.ag, so.ca, so.cq, so.l1, so.work);
        adjoint_h_step<Accuracy>(so.ag, so.ca, so.cq, so.l0, so.work);
        T* __restrict l0 = so.l0.lambda_ey;
        T* __restrict coupling = so.coupling;
        for (i64 j = 0; j < count; ++j) {
            l0[j] += coupling[j];
            coupling[j] = T{};
        }
    }
}

}  // namespace

template <int Accuracy, typename T>
void born_backward_bggrad_kernel(const born_backward_bggrad_args<T>& a) {
    if (!a.store_e_snapshots || !a.store_curl_snapshots) {
        abort_with("born_backward_bggrad requires both Ey and curl snapshots in the current CPU prototype.\n");
    }
    if (a.step_ratio != 1) {
        abort_with("born_backward_bggrad currently requires step_ratio=1 in the TM2D CPU prototype.\n");
    }
    if (a.e_snapshots_sc == nullptr || a.curl_snapshots_sc == nullptr) {
        abort_with("born_backward_bggrad requires explicit scattered snapshots.\n");
    }

    const Grid g = grid_of(a);
    const i64 count = a.n_shots * g.n_cells;
    SecondOrder<T> so{};
    so.ag = {g, profiles_of<T>(a), a.rdy, a.rdx,
             a.ca_batched, a.cb_batched, a.cq_batched};
    so.l1 = {a.lambda1_ey, a.lambda1_hx, a.lambda1_hz, a.lambda1_psi_hz_x, a.lambda1_psi_hx_y, a.lambda1_psi_ey_y,
             a.lambda1_psi_ey_x};
    so.l0 = {a.lambda0_ey, a.lambda0_hx, a.lambda0_hz, a.lambda0_psi_hz_x, a.lambda0_psi_hx_y, a.lambda0_psi_ey_y,
             a.lambda0_psi_ey_x};
    so.work = {a.adjoint_work_x, a.adjoint_work_y};
    so.ca = a.ca, so.cb = a.cb, so.cq = a.cq, so.delta_ca = a.delta_ca, so.delta_cb = a.delta_cb;
    so.coupling = a.coupling_work;
    so.acc_ca = a.grad_ca_per_shot, so.acc_cb = a.grad_cb_per_shot;
    so.acc_dca = a.grad_delta_ca_per_shot, so.acc_dcb = a.grad_delta_cb_per_shot;

    for (T* p : {a.lambda1_ey, a.lambda1_hx, a.lambda1_hz, a.lambda1_psi_hz_x, a.lambda1_psi_hx_y, a.lambda1_psi_ey_y,
                 a.lambda1_psi_ey_x, a.lambda0_ey, a.lambda0_hx, a.lambda0_hz, a.lambda0_psi_hz_x, a.lambda0_psi_hx_y,
                 a.lambda0_psi_ey_y, a.lambda0_psi_ey_x, a.coupling_work}) {
        if (p != nullptr && count > 0) std::fill(p, p + count, T{});
    }
    for (T* p : {a.grad_delta_ca_per_shot, a.grad_delta_cb_per_shot, a.grad_ca_per_shot, a.grad_cb_per_shot}) {
        PerShotAccumulator<T>{p}.clear(g.blocks());
    }

    if (a.nt >= 1) {
        with_snapshot_element<T>(bf16_format(a.storage_format),
                                 [&]<typename Element>() { run_second_order<Accuracy, T, Element>(so, a); });
    }

    reduce_accumulator(a.grad_delta_ca, a.grad_delta_ca_per_shot, a.ca_batched, g);
    reduce_accumulator(a.grad_ca, a.grad_ca_per_shot, a.ca_batched, g);
    reduce_accumulator(a.grad_delta_cb, a.grad_delta_cb_per_shot, a.cb_batched, g);
    reduce_accumulator(a.grad_cb, a.grad_cb_per_shot, a.cb_batched, g);
}

template <int Accuracy, typename T>
murv_native_status second_vjp_entry(MURV_ENTRY_POINT_PARAMS) {
    if (config == nullptr || buffers == nullptr || storage == nullptr || workspace == nullptr) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    const murv_native_plan_config& c = *config;
    if (!storage_covers_born_streams(c, storage)) return MURV_NATIVE_INVALID_ARGUMENT;
    // The scattered streams are read with snapshot_bytes as their time stride:
    // it must be one shot's snapshot in the storage's element format.
    if (storage->snapshot_bytes != c.ny * c.nx * snapshot_element_bytes<T>(storage->storage_format)) {
        return MURV_NATIVE_INVALID_ARGUMENT;
    }
    namespace sl = slot::tm;
    namespace sb = storage_buffer::tm;
    namespace wb = workspace_buffer::tm::v3;
    const SlotReader<T> in{*buffers};
    auto work = [&](unsigned i) { return static_cast<T*>(workspace_array(workspace, i)); };
    born_backward_bggrad_args<T> args{
        .ca = in.read(sl::ca), .cb = in.read(sl::cb), .cq = in.read(sl::cq), .delta_ca = in.read(sl::delta_ca),
        .delta_cb = in.read(sl::delta_cb),
        .grad_receiver_amplitudes_sc = in.read(sl::v3::grad_receiver_amplitudes_sc),
        .grad_receiver_amplitudes = in.read(sl::v3::grad_receiver_amplitudes),
        .e_snapshots = storage_array(storage, sb::e_snapshots),
        .curl_snapshots = storage_array(storage, sb::curl_snapshots),
        .e_snapshots_sc = storage_array(storage, sb::e_snapshots_sc),
        .curl_snapshots_sc = storage_array(storage, sb::curl_snapshots_sc),
        .lambda1_ey = in.write(sl::v3::lambda1_ey), .lambda1_hx = in.write(sl::v3::lambda1_hx),
        .lambda1_hz = in.write(sl::v3::lambda1_hz), .lambda0_ey = in.write(sl::lambda0_ey),
        .lambda0_hx = in.write(sl::lambda0_hx), .lambda0_hz = in.write(sl::lambda0_hz),
        .grad_prepared_source = in.write(sl::v3::grad_prepared_source),
        .grad_delta_prepared_source = in.write(sl::v3::grad_delta_prepared_source),
        .grad_ca = in.write(sl::v3::grad_ca), .grad_cb = in.write(sl::v3::grad_cb),
        .grad_delta_ca = in.write(sl::grad_delta_ca), .grad_delta_cb = in.write(sl::grad_delta_cb),
        .lambda1_psi_hz_x = in.write(sl::v3::lambda1_psi_hz_x),
        .lambda1_psi_hx_y = in.write(sl::v3::lambda1_psi_hx_y),
        .lambda1_psi_ey_y = in.write(sl::v3::lambda1_psi_ey_y),
        .lambda1_psi_ey_x = in.write(sl::v3::lambda1_psi_ey_x), .lambda0_psi_hz_x = in.write(sl::lambda0_psi_hz_x),
        .lambda0_psi_hx_y = in.write(sl::lambda0_psi_hx_y), .lambda0_psi_ey_y = in.write(sl::lambda0_psi_ey_y),
        .lambda0_psi_ey_x = in.write(sl::lambda0_psi_ey_x), .coupling_work = work(wb::coupling_work),
        .adjoint_work_x = work(wb::adjoint_work_x), .adjoint_work_y = work(wb::adjoint_work_y),
        // The ca/cb accumulators were sized against the request only when
        // their gradient is requested; otherwise they are not handed on.
        .grad_ca_per_shot = has_flag(c, MURV_FLAG_EPSILON_REQUIRES_GRAD) ? work(wb::grad_ca_per_shot) : nullptr,
        .grad_cb_per_shot = has_flag(c, MURV_FLAG_SIGMA_REQUIRES_GRAD) ? work(wb::grad_cb_per_shot) : nullptr,
        .grad_delta_ca_per_shot = work(wb::grad_delta_ca_per_shot),
        .grad_delta_cb_per_shot = work(wb::grad_delta_cb_per_shot), .storage_format = storage->storage_format,
        .snapshot_bytes = storage->snapshot_bytes, .store_e_snapshots = has_flag(c, MURV_FLAG_TM2D_STORE_E_SNAPSHOTS),
        .store_curl_snapshots = has_flag(c, MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS), .step_end = c.step_offset,
    };
    fill_grid_args(args, c, in);
    born_backward_bggrad_kernel<Accuracy, T>(args);
    return MURV_NATIVE_OK;
}

MURV_FOR_EACH_VARIANT(MURV_DEFINE_KERNEL, tm, born_backward_bggrad)
MURV_FOR_EACH_VARIANT(MURV_DEFINE_ENTRY_POINT, tm, second_vjp)

}  // namespace murv::tm2d
