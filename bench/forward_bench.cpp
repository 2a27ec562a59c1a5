// TM2D forward kernel: cells updated per second for every accuracy in float
// and double, on a grid that fits in cache and on one far beyond the
// last-level cache, beside the single-core memory bandwidth of this run.
//
// Traffic counted per cell and step (separate H and E sweeps, interior cells):
//   H update: read ey, cq, hx, hz; write hx, hz   -> 6 elements
//   E update: read hx, hz, ca, cb, ey; write ey   -> 6 elements
// 12 elements in all, the minimum these sweeps move. "efficiency" is that
// traffic rate divided by the triad bandwidth measured right after the kernel.
//
// Every benchmark makes one untimed call before its timed ones: on this
// kind of machine the first call on freshly placed arrays runs up to a third
// slower, which a run of many calls does not see, and on the large grid a
// repetition times only one or two calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "bench_common.hpp"
#include "zivoved_A.h"

namespace {

constexpr double kElementsPerCellStep = 12;

using bench::report_cell_rate;

// The TM2D kernels of one variant.
template <int Accuracy, typename T>
struct Kernels;
#define BENCH_KERNELS(family, accuracy, type, role) \
    template <>                                                                                                     \
    struct Kernels<accuracy, type> {                                                                                \
        static constexpr auto* forward = &MURV_KERNEL_NAME(family, accuracy, type, forward);                        \
        static constexpr auto* born_forward = &MURV_KERNEL_NAME(family, accuracy, type, born_forward);              \
        static constexpr auto* born_forward_with_storage =                                                          \
            &MURV_KERNEL_NAME(family, accuracy, type, born_forward_with_storage);                                   \
        static constexpr auto* backward = &MURV_KERNEL_NAME(family, accuracy, type, backward);                      \
        static constexpr auto* born_backward = &MURV_KERNEL_NAME(family, accuracy, type, born_backward);            \
        static constexpr auto* born_backward_bggrad = &MURV_KERNEL_NAME(family, accuracy, type, born_backward_bggrad); \
    };
MURV_FOR_EACH_VARIANT(BENCH_KERNELS, tm, forward)
#undef BENCH_KERNELS

// One shot of ny x nx cells with a CPML of `pml` cells (20 unless stated) on
// every side, four sources and a line of receivers; every array the kernel
// touches.
template <typename T>
struct Survey {
    static constexpr std::int64_t kPml = 20;
    std::int64_t n, pml, n_src = 4, n_rec;
    bench::Array<T> ca, cb, cq, ey, hx, hz, psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x, source, record;
    std::vector<std::int64_t> src_loc, rec_loc;
    bench::AxisProfiles<T> py, px;
    T rd;
    std::int64_t steps;

    Survey(std::int64_t side, std::int64_t steps_per_call, std::int64_t cpml = kPml)
        : n(side), pml(cpml), n_rec(side - 2 * cpml), ca(side * side), cb(side * side), cq(side * side), ey(side * side),
          hx(side * side), hz(side * side), psi_hz_x(side * side), psi_hx_y(side * side), psi_ey_y(side * side),
          psi_ey_x(side * side), source(steps_per_call * 4), record(steps_per_call * (side - 2 * cpml)),
          py(side, cpml, 1e-11, 0.01), px(side, cpml, 1e-11, 0.01), rd(static_cast<T>(100.0)), steps(steps_per_call) {
        const double eps0 = 8.8541878128e-12, mu0 = 1.2566370614359173e-06, dt = 1e-11;
        ca.fill(T(1)), cb.fill(static_cast<T>(dt / (4 * eps0))), cq.fill(static_cast<T>(dt / mu0));
        for (std::int64_t t = 0; t < steps; ++t) {
            for (int j = 0; j < 4; ++j) source.get()[t * 4 + j] = static_cast<T>(std::sin(0.1 * t));
        }
        for (int j = 0; j < 4; ++j) src_loc.push_back((pml + 2) * n + n / 5 * (j + 1));
        for (std::int64_t j = 0; j < n_rec; ++j) rec_loc.push_back((pml + 4) * n + pml + j);
    }

    // `steps` steps in calls of `per_call` steps (a call of one step runs
    // step by step, a longer one blocked where that pays); `storage`, when
    // given, selects the snapshot streams written on the way.
    template <int Accuracy>
    void run(const murv_forward_storage* storage = nullptr, std::int64_t per_call = 0) {
        for_each_call(per_call, [&](std::int64_t t0, std::int64_t nt) { call<Accuracy>(storage, t0, nt); });
    }

    template <typename Fn>
    void for_each_call(std::int64_t per_call, Fn&& fn) const {
        const std::int64_t size = per_call > 0 ? per_call : steps;
        for (std::int64_t t0 = 0; t0 < steps; t0 += size) fn(t0, std::min(size, steps - t0));
    }

    template <int Accuracy>
    void call(const murv_forward_storage* storage, std::int64_t t0, std::int64_t nt) {
        Kernels<Accuracy, T>::forward(ca.get(), cb.get(), cq.get(), source.get(), ey.get(), hx.get(), hz.get(),
                                psi_hz_x.get(), rd, rd, psi_hx_y.get(), psi_ey_y.get(), psi_ey_x.get(), nullptr,
                                nullptr, nullptr, nullptr, nullptr, record.get(), 0, py.a.data(), py.b.data(),
                                py.a_h.data(), py.b_h.data(), px.a.data(), px.b.data(), px.a_h.data(),
                                px.b_h.data(), py.k.data(), py.k_h.data(), px.k.data(), px.k_h.data(),
                                src_loc.data(), rec_loc.data(), nt, 1, n, n, n_src, n_rec, 1, false, false,
                                false, false, t0, pml, pml, n - pml, n - pml, 0, 0, 0, storage);
    }
};

// The label of a benchmark run in calls of `per_call` steps.
inline const char* schedule_label(std::int64_t per_call) { return per_call == 1 ? "step by step" : "blocked"; }

template <int Accuracy, typename T>
void BM_Forward(benchmark::State& state) {
    const std::int64_t side = state.range(0);
    const std::int64_t steps = state.range(1);
    const std::int64_t pml = state.range(2);
    const std::int64_t per_call = state.range(3);
    Survey<T> survey(side, steps, pml);
    survey.template run<Accuracy>(nullptr, per_call);  // warm-up
    for (auto _ : state) {
        survey.template run<Accuracy>(nullptr, per_call);
        benchmark::ClobberMemory();
    }
    state.SetLabel(schedule_label(per_call));
    const double cell_steps = static_cast<double>(side * side * steps);
    report_cell_rate(state, cell_steps, kElementsPerCellStep, sizeof(T));
}

// Grid sides: 256 (in cache), and one whose arrays together pass 1 GiB.
template <typename T>
constexpr std::int64_t large_side() {
    return static_cast<std::int64_t>(std::sqrt((1u << 30) / (10.0 * sizeof(T)))) + 64;
}

// Every kernel runs on both grids: 256² with 64 steps per call, and the
// large grid with 4; times in milliseconds of real time.
template <typename T>
void on_both_grids(benchmark::internal::Benchmark* b) {
    b->Args({256, 64})->Args({large_side<T>(), 4})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Steps per iteration on the large grid of the kernels that run blocked:
// enough for a full pass of the blocked schedule.
constexpr std::int64_t kLargeSteps = 8;

// The forward's grids, with the CPML width as third argument and the steps
// per call as fourth: both grids with the 20-cell CPML, and 256² also
// without one, where the interior kernel alone runs from cache; with the
// CPML both in one call (blocked where that pays) and one step per call
// (step by step).
template <typename T>
void forward_grids(benchmark::internal::Benchmark* b) {
    b->Args({256, 64, Survey<T>::kPml, 64})->Args({256, 64, Survey<T>::kPml, 1})->Args({256, 64, 0, 64});
    b->Args({large_side<T>(), kLargeSteps, Survey<T>::kPml, kLargeSteps});
    b->Args({large_side<T>(), kLargeSteps, Survey<T>::kPml, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Both grids, each in one call and one step per call: side, steps, steps
// per call.
template <typename T>
void blocked_grids(benchmark::internal::Benchmark* b) {
    b->Args({256, 64, 64})->Args({256, 64, 1});
    b->Args({large_side<T>(), kLargeSteps, kLargeSteps})->Args({large_side<T>(), kLargeSteps, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The same with a storage format as fourth argument, full and bfloat16.
template <typename T>
void on_both_grids_in_both_formats(benchmark::internal::Benchmark* b) {
    for (std::int64_t format : {MURV_STORAGE_FORMAT_FULL, MURV_STORAGE_FORMAT_BF16}) {
        b->Args({256, 64, 64, format});
        b->Args({large_side<T>(), kLargeSteps, kLargeSteps, format})->Args({large_side<T>(), kLargeSteps, 1, format});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_Triad(benchmark::State& state) { bench::triad_bandwidth(state); }
void BM_Copy(benchmark::State& state) { bench::copy_bandwidth(state); }

}  // namespace

BENCHMARK(BM_Triad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();

#define BENCH_FORWARD(family, accuracy, type, role) \
    BENCHMARK(BM_Forward<accuracy, type>)                \
        ->Name("BM_Forward<" #accuracy "," #type ">")    \
        ->Apply(forward_grids<type>);
MURV_FOR_EACH_VARIANT(BENCH_FORWARD, tm, forward)

// ---------------------------------------------------------------------------
// TM2D forward writing both snapshot streams (epsilon and sigma) on every
// step, in full precision and in bfloat16, on the same two grids, in cells
// per second beside the forward.
//
// Minimum traffic per cell and step, counted as for the forward (separate
// sweeps, interior cells):
//   H update: read ey, cq, hx, hz; write hx, hz            -> 6 elements of T
//   E update: read hx, hz, ca, cb, ey; write ey            -> 6 elements of T
//   streams:  write the epsilon and sigma snapshots        -> 2 stream elements
// 12 elements of T and 2 stream elements in all: 14 sizeof(T) bytes in full
// precision, 12 sizeof(T) + 4 bytes in bfloat16. "efficiency" is that traffic
// rate divided by the triad bandwidth.
// ---------------------------------------------------------------------------
namespace {

// The forward's survey with the epsilon and sigma streams of one call,
// `steps` blocks of side * side elements each, in the requested format.
template <typename T>
struct StreamSurvey : Survey<T> {
    bench::Array<T> full[2];             // epsilon, sigma in full precision
    bench::Array<std::uint16_t> bf16[2];  // epsilon, sigma in bfloat16
    murv_forward_storage storage{};

    StreamSurvey(std::int64_t side, std::int64_t steps_per_call, std::int64_t format)
        : Survey<T>(side, steps_per_call) {
        const auto elements = static_cast<std::size_t>(steps_per_call * side * side);
        const bool half = format == MURV_STORAGE_FORMAT_BF16;
        for (int s = 0; s < 2; ++s) {
            if (half) {
                bf16[s] = bench::Array<std::uint16_t>(elements);
                storage.slots[s].data = bf16[s].get();
            } else {
                full[s] = bench::Array<T>(elements);
                storage.slots[s].data = full[s].get();
            }
        }
        storage.storage_mode = MURV_STORAGE_MODE_DEVICE;
        storage.storage_format = format;
        storage.snapshot_bytes = side * side * static_cast<std::int64_t>(half ? sizeof(std::uint16_t) : sizeof(T));
        storage.store_epsilon_snapshots = 1;
        storage.store_sigma_snapshots = 1;
    }

    template <int Accuracy>
    void run(std::int64_t per_call) {
        Survey<T>::template run<Accuracy>(&storage, per_call);
    }
};

template <int Accuracy, typename T>
void BM_ForwardStreams(benchmark::State& state) {
    const std::int64_t side = state.range(0);
    const std::int64_t steps = state.range(1);
    const std::int64_t per_call = state.range(2);
    const std::int64_t format = state.range(3);
    StreamSurvey<T> survey(side, steps, format);
    survey.template run<Accuracy>(per_call);  // warm-up
    for (auto _ : state) {
        survey.template run<Accuracy>(per_call);
        benchmark::ClobberMemory();
    }
    const bool half = format == MURV_STORAGE_FORMAT_BF16;
    state.SetLabel(std::string(half ? "bf16, " : "full, ") + schedule_label(per_call));
    // The stream writes counted in elements of T.
    const double stream_bytes = half ? sizeof(std::uint16_t) : sizeof(T);
    const double elements = kElementsPerCellStep + 2 * stream_bytes / sizeof(T);
    report_cell_rate(state, static_cast<double>(side * side * steps), elements, sizeof(T));
}

}  // namespace

// Args: grid side, steps, steps per call, storage format. In full precision
// the two streams of 8 steps add 16 grid arrays of T to the forward's 10
// (about 1.6 GiB on the large grid), in bfloat16 half of that.
#define BENCH_FORWARD_STREAMS(family, accuracy, type, role) \
    BENCHMARK(BM_ForwardStreams<accuracy, type>)                \
        ->Name("BM_ForwardStreams<" #accuracy "," #type ">")    \
        ->Apply(on_both_grids_in_both_formats<type>);
MURV_FOR_EACH_VARIANT(BENCH_FORWARD_STREAMS, tm, forward)
#undef BENCH_FORWARD_STREAMS

// ---------------------------------------------------------------------------
// TM2D Born forward (kernel without storage), the forward half of operations
// 2 and 3, on the same two grids, in cells per second beside the forward.
//
// Minimum traffic per cell and step, counted as for the forward (separate
// sweeps, interior cells, elements of T), with two field sets:
//   background H update: read ey, cq, hx, hz; write hx, hz             -> 6
//   scattered H update:  read ey_sc, cq, hx_sc, hz_sc;
//                        write hx_sc, hz_sc                            -> 6
//   joint E update:      read hx, hz, hx_sc, hz_sc, ca, cb, delta_ca,
//                        delta_cb, ey, ey_sc; write ey, ey_sc          -> 12
// 24 elements in all. "efficiency" is that traffic rate divided by the
// triad bandwidth.
// ---------------------------------------------------------------------------
namespace {

constexpr double kBornForwardElementsPerCellStep = 24;

// The forward's survey with a scattered field set beside the background,
// perturbations of ca and cb, a tangent source and the scattered recording;
// the background is recorded too.
template <typename T>
struct BornSurvey : Survey<T> {
    bench::Array<T> delta_ca, delta_cb, delta_source, record_sc;
    bench::Array<T> sc[7];  // ey, hx, hz, psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x

    BornSurvey(std::int64_t side, std::int64_t steps_per_call)
        : Survey<T>(side, steps_per_call), delta_ca(side * side), delta_cb(side * side),
          delta_source(steps_per_call * 4), record_sc(steps_per_call * (side - 2 * this->pml)) {
        for (auto& a : sc) a = bench::Array<T>(side * side);
        delta_ca.fill(static_cast<T>(-0.01));
        delta_cb.fill(static_cast<T>(0.1 * this->cb.get()[0]));
        for (std::int64_t i = 0; i < steps_per_call * 4; ++i) {
            delta_source.get()[i] = static_cast<T>(std::cos(0.1 * static_cast<double>(i)));
        }
    }

    template <int Accuracy>
    void run(std::int64_t per_call) {
        this->for_each_call(per_call, [&](std::int64_t t0, std::int64_t nt) { call<Accuracy>(t0, nt); });
    }

    template <int Accuracy>
    void call(std::int64_t t0, std::int64_t nt) {
        Kernels<Accuracy, T>::born_forward(
            this->ca.get(), this->cb.get(), this->cq.get(), delta_ca.get(), delta_cb.get(), this->source.get(),
            delta_source.get(), this->ey.get(), this->rd, this->rd, this->hx.get(), this->hz.get(),
            this->psi_hz_x.get(), this->psi_hx_y.get(), this->psi_ey_y.get(), this->psi_ey_x.get(), sc[0].get(),
            sc[1].get(), sc[2].get(), sc[3].get(), sc[4].get(), sc[5].get(), sc[6].get(), record_sc.get(),
            this->record.get(), this->py.a.data(), this->py.b.data(), this->py.a_h.data(), this->py.b_h.data(),
            this->px.a.data(), this->px.b.data(), this->px.a_h.data(), this->px.b_h.data(), this->py.k.data(),
            this->py.k_h.data(), this->px.k.data(), this->px.k_h.data(), this->src_loc.data(), this->rec_loc.data(),
            nt, 1, this->n, this->n, this->n_src, this->n_rec, 1, false, false, false, t0, this->pml,
            this->pml, this->n - this->pml, this->n - this->pml);
    }
};

template <int Accuracy, typename T>
void BM_BornForward(benchmark::State& state) {
    const std::int64_t side = state.range(0);
    const std::int64_t steps = state.range(1);
    const std::int64_t per_call = state.range(2);
    BornSurvey<T> survey(side, steps);
    survey.template run<Accuracy>(per_call);  // warm-up
    for (auto _ : state) {
        survey.template run<Accuracy>(per_call);
        benchmark::ClobberMemory();
    }
    state.SetLabel(schedule_label(per_call));
    const double cell_steps = static_cast<double>(side * side * steps);
    report_cell_rate(state, cell_steps, kBornForwardElementsPerCellStep, sizeof(T));
}

}  // namespace

#define BENCH_BORN_FORWARD(family, accuracy, type, role) \
    BENCHMARK(BM_BornForward<accuracy, type>)                \
        ->Name("BM_BornForward<" #accuracy "," #type ">")    \
        ->Apply(blocked_grids<type>);
MURV_FOR_EACH_VARIANT(BENCH_BORN_FORWARD, tm, born_forward)
#undef BENCH_BORN_FORWARD

// ---------------------------------------------------------------------------
// TM2D Born adjoint and second-order product (the reverse halves of
// operations 2 and 3) on the same two grids, in cells per second, with
// full-precision snapshot streams written by a Born forward beforehand.
//
// Minimum traffic per cell and step, counted as for the forward (separate
// sweeps, interior cells, elements of T):
//   Born adjoint
//     adjoint E step: read lambda_ey, cb, lambda_hx, lambda_hz;
//                     write lambda_hx, lambda_hz                      -> 6
//     adjoint H step: read lambda_hx, lambda_hz, ca, cq, lambda_ey;
//                     write lambda_ey                                 -> 6
//     correlation:    read the E and curl snapshots; read and write
//                     the two gradients (lambda_ey read above)        -> 6
//     18 elements in all.
//   Second-order product
//     E and H steps of both adjoint fields                            -> 24
//     coupling:       read delta_ca, delta_cb (folded into the
//                     background adjoint's sweeps)                    -> 2
//     correlations:   read the four snapshot streams; read and write
//                     the four gradient accumulators                  -> 12
//     38 elements in all.
// "efficiency" is that traffic rate divided by the triad bandwidth.
// ---------------------------------------------------------------------------
namespace {

constexpr double kBornAdjointElementsPerCellStep = 18;
constexpr double kSecondOrderElementsPerCellStep = 38;

// One shot of side x side cells with a 20-cell CPML, four sources and a line
// of receivers: the background and perturbation arrays, the four Born
// streams of `steps` steps, both adjoint fields, the gradients and the
// workspace of the second-order product.
template <typename T>
struct ReverseSurvey {
    static constexpr std::int64_t kPml = 20;
    std::int64_t n, cells, n_src = 4, n_rec, steps;
    bench::Array<T> ca, cb, cq, dca, dcb;
    bench::Array<T> e, curl, e_sc, curl_sc;  // [steps][cells] each
    bench::Array<T> l1[7], l0[7];            // ey, hx, hz, psi_hz_x, psi_hx_y, psi_ey_y, psi_ey_x
    bench::Array<T> grad_ca, grad_cb, grad_dca, grad_dcb, acc_ca, acc_cb, acc_dca, acc_dcb, coupling, wx, wy;
    bench::Array<T> cot_sc, cot_bg, grad_src, grad_dsrc;
    std::vector<std::int64_t> src_loc, rec_loc;
    bench::AxisProfiles<T> py, px;
    T rd;

    ReverseSurvey(std::int64_t side, std::int64_t steps_per_call)
        : n(side), cells(side * side), n_rec(side - 2 * kPml), steps(steps_per_call), ca(cells), cb(cells),
          cq(cells), dca(cells), dcb(cells), e(steps * cells), curl(steps * cells), e_sc(steps * cells),
          curl_sc(steps * cells), grad_ca(cells), grad_cb(cells), grad_dca(cells), grad_dcb(cells), acc_ca(cells),
          acc_cb(cells), acc_dca(cells), acc_dcb(cells), coupling(cells), wx(cells), wy(cells),
          cot_sc(steps * n_rec), cot_bg(steps * n_rec), grad_src(steps * 4), grad_dsrc(steps * 4),
          py(side, kPml, 1e-11, 0.01), px(side, kPml, 1e-11, 0.01), rd(static_cast<T>(100.0)) {
        for (auto& a : l1) a = bench::Array<T>(cells);
        for (auto& a : l0) a = bench::Array<T>(cells);
        const double eps0 = 8.8541878128e-12, mu0 = 1.2566370614359173e-06, dt = 1e-11;
        ca.fill(T(1)), cb.fill(static_cast<T>(dt / (4 * eps0))), cq.fill(static_cast<T>(dt / mu0));
        dca.fill(static_cast<T>(-0.01)), dcb.fill(static_cast<T>(0.1 * dt / (4 * eps0)));
        for (int j = 0; j < 4; ++j) src_loc.push_back((kPml + 2) * n + n / 5 * (j + 1));
        for (std::int64_t j = 0; j < n_rec; ++j) rec_loc.push_back((kPml + 4) * n + kPml + j);
        for (std::int64_t i = 0; i < steps * n_rec; ++i) {
            cot_sc.get()[i] = static_cast<T>(std::sin(0.1 * static_cast<double>(i)));
            cot_bg.get()[i] = static_cast<T>(std::cos(0.1 * static_cast<double>(i)));
        }
    }

    // A Born forward over the steps, storing all four streams (this also
    // places every page of the streams).
    template <int Accuracy>
    void store_streams() {
        bench::Array<T> source(steps * 4), field[14], record(steps * n_rec), record_bg(steps * n_rec);
        for (std::int64_t t = 0; t < steps; ++t) {
            for (int j = 0; j < 4; ++j) source.get()[t * 4 + j] = static_cast<T>(std::sin(0.1 * static_cast<double>(t)));
        }
        for (auto& a : field) a = bench::Array<T>(cells);
        Kernels<Accuracy, T>::born_forward_with_storage(
            ca.get(), cb.get(), cq.get(), dca.get(), dcb.get(), source.get(), source.get(), field[0].get(), rd, rd,
            field[1].get(), field[2].get(), field[3].get(), field[4].get(), field[5].get(), field[6].get(),
            field[7].get(), field[8].get(), field[9].get(), field[10].get(), field[11].get(), field[12].get(),
            field[13].get(), record.get(), record_bg.get(), e.get(), 0, 0, curl.get(), 0, 0, e_sc.get(), curl_sc.get(),
            py.a.data(), py.b.data(), py.a_h.data(), py.b_h.data(), px.a.data(), px.b.data(), px.a_h.data(),
            px.b_h.data(), py.k.data(), py.k_h.data(), px.k.data(), px.k_h.data(), src_loc.data(), rec_loc.data(),
            steps, 1, n, n, n_src, n_rec, 1, 0, MURV_STORAGE_FORMAT_FULL, 0, true, true, false, false, false, 0,
            kPml, kPml, n - kPml, n - kPml);
    }

    template <int Accuracy>
    void born_adjoint() {
        Kernels<Accuracy, T>::born_backward(
            ca.get(), cb.get(), cq.get(), cot_sc.get(), l1[0].get(), l1[1].get(), l1[2].get(), l1[3].get(), rd, rd,
            l1[4].get(), l1[5].get(), l1[6].get(), e.get(), 0, 0, curl.get(), 0, 0, grad_dsrc.get(), grad_dca.get(),
            grad_dcb.get(), acc_dca.get(), acc_dcb.get(), wx.get(), wy.get(), py.a.data(), py.b.data(),
            py.a_h.data(), py.b_h.data(), px.a.data(), px.b.data(), px.a_h.data(), px.b_h.data(), py.k.data(),
            py.k_h.data(), px.k.data(), px.k_h.data(), src_loc.data(), rec_loc.data(), steps, 1, n, n, n_src, n_rec,
            1, 0, MURV_STORAGE_FORMAT_FULL, 0, true, true, false, false, false, steps, kPml, kPml, n - kPml,
            n - kPml);
    }

    template <int Accuracy>
    void second_order() {
        Kernels<Accuracy, T>::born_backward_bggrad(
            ca.get(), cb.get(), cq.get(), dca.get(), dcb.get(), 0, 0, cot_sc.get(), rd, rd, cot_bg.get(), e.get(), 0,
            0, curl.get(), 0, 0, e_sc.get(), curl_sc.get(), 0, 0, l1[0].get(), l1[1].get(), l1[2].get(), l0[0].get(),
            l0[1].get(), l0[2].get(), grad_src.get(), grad_dsrc.get(), grad_ca.get(), grad_cb.get(), grad_dca.get(),
            grad_dcb.get(), l1[3].get(), l1[4].get(), l1[5].get(), l1[6].get(), l0[3].get(), l0[4].get(),
            l0[5].get(), l0[6].get(), coupling.get(), wx.get(), wy.get(), acc_ca.get(), acc_cb.get(), acc_dca.get(),
            acc_dcb.get(), 0, py.a.data(), py.b.data(), py.a_h.data(), py.b_h.data(), px.a.data(), px.b.data(),
            px.a_h.data(), px.b_h.data(), py.k.data(), py.k_h.data(), px.k.data(), px.k_h.data(), src_loc.data(),
            rec_loc.data(), steps, 1, n, n, n_src, n_rec, 1, 0, MURV_STORAGE_FORMAT_FULL,
            cells * static_cast<std::int64_t>(sizeof(T)), true, true, false, false, false, false, false, steps, kPml,
            kPml, n - kPml, n - kPml);
    }
};

template <typename T>
void report_reverse(benchmark::State& state, std::int64_t side, std::int64_t steps, double elements) {
    report_cell_rate(state, static_cast<double>(side * side * steps), elements, sizeof(T));
}

template <int Accuracy, typename T>
void BM_BornAdjoint(benchmark::State& state) {
    const std::int64_t side = state.range(0), steps = state.range(1);
    ReverseSurvey<T> survey(side, steps);
    survey.template store_streams<Accuracy>();
    survey.template born_adjoint<Accuracy>();  // warm-up
    for (auto _ : state) {
        survey.template born_adjoint<Accuracy>();
        benchmark::ClobberMemory();
    }
    report_reverse<T>(state, side, steps, kBornAdjointElementsPerCellStep);
}

template <int Accuracy, typename T>
void BM_SecondOrder(benchmark::State& state) {
    const std::int64_t side = state.range(0), steps = state.range(1);
    ReverseSurvey<T> survey(side, steps);
    survey.template store_streams<Accuracy>();
    survey.template second_order<Accuracy>();  // warm-up
    for (auto _ : state) {
        survey.template second_order<Accuracy>();
        benchmark::ClobberMemory();
    }
    report_reverse<T>(state, side, steps, kSecondOrderElementsPerCellStep);
}

}  // namespace

#define BENCH_REVERSE(family, accuracy, type, role) \
    BENCHMARK(BM_BornAdjoint<accuracy, type>)                \
        ->Name("BM_BornAdjoint<" #accuracy "," #type ">")    \
        ->Apply(on_both_grids<type>); \
    BENCHMARK(BM_SecondOrder<accuracy, type>)                \
        ->Name("BM_SecondOrder<" #accuracy "," #type ">")    \
        ->Apply(on_both_grids<type>);
MURV_FOR_EACH_VARIANT(BENCH_REVERSE, tm, born_backward)
#undef BENCH_REVERSE

// ---------------------------------------------------------------------------
// TM2D adjoint (the backward kernel, reverse half of operation 1) on the same
// two grids, in cells per second: receiver cotangents, the source gradient
// and the epsilon correlation with a full-precision stream on every step.
//
// Minimum traffic per cell and step, counted as for the forward (separate
// sweeps, interior cells, elements of T):
//   adjoint E step: read lambda_ey, cb, lambda_hx, lambda_hz;
//                   write lambda_hx, lambda_hz                        -> 6
//   adjoint H step: read lambda_hx, lambda_hz, ca, cq, lambda_ey;
//                   write lambda_ey                                   -> 6
//   correlation:    read the epsilon snapshot; read and write the
//                   accumulator (lambda_ey read above)                -> 3
// 15 elements in all. "efficiency" is that traffic rate divided by the
// triad bandwidth.
// ---------------------------------------------------------------------------
namespace {

constexpr double kAdjointElementsPerCellStep = 15;

// The survey of the forward benchmark seen from the reverse half: adjoint
// fields and memories, the workspace, one epsilon snapshot per step, the
// gradient and its accumulator, the recording cotangent and source gradient.
template <typename T>
struct AdjointSurvey {
    static constexpr std::int64_t kPml = 20;
    std::int64_t n, cells, n_src = 4, n_rec, steps;
    bench::Array<T> ca, cb, cq, lambda[7], work, snapshots, grad_epsilon, accumulator, cotangent, grad_source;
    std::vector<std::int64_t> src_loc, rec_loc;
    bench::AxisProfiles<T> py, px;
    T rd, dt;

    AdjointSurvey(std::int64_t side, std::int64_t steps_per_call)
        : n(side), cells(side * side), n_rec(side - 2 * kPml), steps(steps_per_call), ca(cells), cb(cells),
          cq(cells), work(2 * cells), snapshots(steps * cells), grad_epsilon(cells), accumulator(cells),
          cotangent(steps * n_rec), grad_source(steps * 4), py(side, kPml, 1e-11, 0.01), px(side, kPml, 1e-11, 0.01),
          rd(static_cast<T>(100.0)), dt(static_cast<T>(1e-11)) {
        for (auto& a : lambda) a = bench::Array<T>(cells);
        const double eps0 = 8.8541878128e-12, mu0 = 1.2566370614359173e-06;
        ca.fill(T(1)), cb.fill(static_cast<T>(1e-11 / (4 * eps0))), cq.fill(static_cast<T>(1e-11 / mu0));
        for (std::int64_t i = 0; i < steps * n_rec; ++i) {
            cotangent.get()[i] = static_cast<T>(std::sin(0.1 * static_cast<double>(i)));
        }
        for (int j = 0; j < 4; ++j) src_loc.push_back((kPml + 2) * n + n / 5 * (j + 1));
        for (std::int64_t j = 0; j < n_rec; ++j) rec_loc.push_back((kPml + 4) * n + kPml + j);
    }

    template <int Accuracy>
    void run() {
        Kernels<Accuracy, T>::backward(
            ca.get(), cb.get(), cq.get(), cotangent.get(), lambda[0].get(), lambda[1].get(), lambda[2].get(),
            lambda[3].get(), rd, rd, dt, lambda[4].get(), lambda[5].get(), lambda[6].get(), work.get(),
            snapshots.get(), 0, 0, nullptr, 0, 0, grad_source.get(), grad_epsilon.get(), nullptr, accumulator.get(),
            nullptr, py.a.data(), py.b.data(), py.a_h.data(), py.b_h.data(), px.a.data(), px.b.data(), px.a_h.data(),
            px.b_h.data(), py.k.data(), py.k_h.data(), px.k.data(), px.k_h.data(), src_loc.data(), rec_loc.data(),
            steps, 1, n, n, n_src, n_rec, 1, 0, MURV_STORAGE_FORMAT_FULL, 0, true, false, false, false, false, false,
            steps, kPml, kPml, n - kPml, n - kPml);
    }
};

template <int Accuracy, typename T>
void BM_Adjoint(benchmark::State& state) {
    const std::int64_t side = state.range(0), steps = state.range(1);
    AdjointSurvey<T> survey(side, steps);
    survey.template run<Accuracy>();  // warm-up
    for (auto _ : state) {
        survey.template run<Accuracy>();
        benchmark::ClobberMemory();
    }
    const double cell_steps = static_cast<double>(side * side * steps);
    report_cell_rate(state, cell_steps, kAdjointElementsPerCellStep, sizeof(T));
}

}  // namespace

#define BENCH_ADJOINT(family, accuracy, type, role) \
    BENCHMARK(BM_Adjoint<accuracy, type>)                \
        ->Name("BM_Adjoint<" #accuracy "," #type ">")    \
        ->Apply(on_both_grids<type>);
MURV_FOR_EACH_VARIANT(BENCH_ADJOINT, tm, backward)
#undef BENCH_ADJOINT
