// EM3D adjoint (the backward kernel, reverse half of operation 1): cells per
// second for every accuracy in float and double on the large cube of the
// forward benchmark (em3d_forward_bench.cpp), beside the single-core memory
// bandwidth of this run. One shot with an 8-cell CPML on every face, the
// receiver cotangents injected and the source gradient sampled, both
// correlations on (epsilon and sigma, three full-precision streams each) and
// every step stored.
//
// Traffic counted per cell and step (interior cells, elements of T), sweep by
// sweep as the kernel makes them:
//   correlation:        read lambda_ex, lambda_ey, lambda_ez and the six
//                       snapshots of the step; read and write grad_epsilon
//                       and grad_sigma                                   -> 13
//   E step, 1st pass:   read ca, cb; read and write lambda_ex, lambda_ey,
//                       lambda_ez; write the six work blocks             -> 14
//   E step, 2nd pass:   read the six work blocks; read and write
//                       lambda_hx, lambda_hy, lambda_hz                  -> 12
//   H step, 1st pass:   read cq, lambda_hx, lambda_hy, lambda_hz; write
//                       the six work blocks                              -> 10
//   H step, 2nd pass:   read the six work blocks; read and write
//                       lambda_ex, lambda_ey, lambda_ez                  -> 12
// 61 elements in all, the minimum these five sweeps move: each work block is
// counted once although the second passes read it at several offsets along
// one axis (along z those neighbours lie whole planes apart), the adjoint E
// field is read by the correlation and again by the E step, and the stores
// of the work blocks are counted without the reads their cache lines cost
// first (as the triad's store is). The CPML memories, touched only in the
// strips, and the injection and sampling at the receivers and sources are
// left out. "efficiency" is that traffic rate (elements times sizeof(T)
// bytes times the cells per second) divided by the triad bandwidth measured
// right after the kernel.
//
// The adjoint fields start uniform, at 1, as the forward's fields do, and
// the snapshots hold small values of both signs (and zeros), so that no value comes near
// the subnormal range. Every benchmark makes one untimed call first; each
// call runs the same block of steps again, carrying the adjoint state on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_common.hpp"
#include "zivoved_A.h"

namespace {

constexpr double kEm3dAdjointElementsPerCellStep = 61;

// The EM3D reverse kernels of one variant.
template <int Accuracy, typename T>
struct Em3dReverseKernels;
#define BENCH_EM3D_REVERSE_KERNELS(family, accuracy, type, role)                               \
    template <>                                                                                \
    struct Em3dReverseKernels<accuracy, type> {                                                \
        static constexpr auto* backward = &MURV_KERNEL_NAME(family, accuracy, type, backward); \
    };
MURV_FOR_EACH_VARIANT(BENCH_EM3D_REVERSE_KERNELS, 3d, backward)
#undef BENCH_EM3D_REVERSE_KERNELS

// One shot on a side³ grid of 1 cm cells with a CPML of kPml cells on every
// face, seen from the reverse half: the sources and receivers of the forward
// benchmark, the adjoint set, the work buffer, the epsilon and sigma streams
// of every step of a call, both gradients, the recording cotangent and the
// source gradient.
template <typename T>
struct Em3dAdjointSurvey {
    static constexpr std::int64_t kPml = 8;
    static constexpr int kSources = 4;
    // lambda_ex ... lambda_hz, then the twelve memories in the kernel's order:
    // psi_hx_z, psi_hx_y, psi_hy_x, psi_hy_z, psi_hz_y, psi_hz_x,
    // psi_ex_y, psi_ex_z, psi_ey_z, psi_ey_x, psi_ez_x, psi_ez_y.
    static constexpr int kAdjointArrays = 18;
    // Epsilon x, y, z, then sigma x, y, z.
    static constexpr int kStreams = 6;
    std::int64_t n, cells, n_rec, steps;
    bench::Array<T> ca, cb, cq, work, grad_epsilon, grad_sigma, cotangent, grad_source;
    bench::Array<T> lambda[kAdjointArrays];
    bench::Array<T> streams[kStreams];  // [step][cell] each
    std::vector<std::int64_t> src_loc, rec_loc;
    bench::AxisProfiles<T> profile;  // the same on all three axes
    T rd;

    Em3dAdjointSurvey(std::int64_t side, std::int64_t steps_per_call)
        : n(side), cells(side * side * side), n_rec(side - 2 * kPml), steps(steps_per_call), ca(cells), cb(cells),
          cq(cells), work(6 * cells), grad_epsilon(cells), grad_sigma(cells),
          cotangent(steps_per_call * (side - 2 * kPml)), grad_source(steps_per_call * kSources),
          profile(side, kPml, 1e-11, 0.01), rd(static_cast<T>(100.0)) {
        const double eps0 = 8.8541878128e-12, mu0 = 1.2566370614359173e-06;
        ca.fill(T(1)), cb.fill(static_cast<T>(1e-11 / (4 * eps0))), cq.fill(static_cast<T>(1e-11 / mu0));
        for (int i = 0; i < kAdjointArrays; ++i) {
            lambda[i] = bench::Array<T>(static_cast<std::size_t>(cells));
            if (i < 6) lambda[i].fill(T(1));
        }
        for (int i = 0; i < kStreams; ++i) {
            streams[i] = bench::Array<T>(static_cast<std::size_t>(steps * cells));
            T* s = streams[i].get();
            for (std::int64_t e = 0; e < steps * cells; ++e) s[e] = static_cast<T>(1e-4 * ((e + i) % 7 - 3));
        }
        for (std::int64_t i = 0; i < steps * n_rec; ++i) {
            cotangent.get()[i] = static_cast<T>(0.01 * std::sin(0.1 * static_cast<double>(i)));
        }
        const std::int64_t z = kPml + 2, y = n / 2;
        for (int j = 0; j < kSources; ++j) src_loc.push_back((z * n + y) * n + n / 5 * (j + 1));
        for (std::int64_t j = 0; j < n_rec; ++j) rec_loc.push_back(((z + 2) * n + y) * n + kPml + j);
    }

    // One call over steps steps - 1 ... 0, every one stored.
    template <int Accuracy>
    void run() {
        const bench::AxisProfiles<T>& p = profile;
        bench::Array<T>* l = lambda;
        bench::Array<T>* s = streams;
        Em3dReverseKernels<Accuracy, T>::backward(
            ca.get(), cb.get(), cq.get(), cotangent.get(), l[0].get(), l[1].get(), l[2].get(), l[3].get(), rd, rd,
            rd, l[4].get(), l[5].get(), l[6].get(), l[7].get(), l[8].get(), l[9].get(), l[10].get(), l[11].get(),
            l[12].get(), l[13].get(), l[14].get(), l[15].get(), l[16].get(), l[17].get(), work.get(),
            /* epsilon, then sigma streams x, y, z */ s[0].get(), 0, 0, s[1].get(), 0, 0, s[2].get(), 0, 0, s[3].get(),
            0, 0, s[4].get(), 0, 0, s[5].get(), 0, 0, grad_source.get(), grad_epsilon.get(), grad_sigma.get(),
            /* reserved_grad_0/1, per-shot accumulators */ nullptr, nullptr, nullptr, nullptr,
            /* zero_gradients */ false,
            /* z, y, x profiles */ p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(),
            p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(),
            /* kz, kz_h, ky, ky_h, kx, kx_h */ p.k.data(), p.k_h.data(), p.k.data(), p.k_h.data(), p.k.data(),
            p.k_h.data(), src_loc.data(), rec_loc.data(), steps, 1, n, n, n, kSources, n_rec,
            /* step_ratio */ 1, MURV_STORAGE_MODE_DEVICE, MURV_STORAGE_FORMAT_FULL,
            /* snapshot_bytes */ static_cast<std::int64_t>(cells * sizeof(T)),
            /* epsilon, sigma requires grad */ true, true, /* ca, cb, cq batched */ false, false, false,
            /* step_end */ steps, kPml, kPml, kPml, n - kPml, n - kPml, n - kPml, MURV_COMPONENT_Y,
            MURV_COMPONENT_Y);
    }
};

template <int Accuracy, typename T>
void BM_Em3dAdjoint(benchmark::State& state) {
    const std::int64_t side = state.range(0);
    const std::int64_t steps = state.range(1);
    Em3dAdjointSurvey<T> survey(side, steps);
    survey.template run<Accuracy>();  // warm-up
    for (auto _ : state) {
        survey.template run<Accuracy>();
        benchmark::ClobberMemory();
    }
    const double cell_steps = static_cast<double>(side * side * side * steps);
    bench::report_cell_rate(state, cell_steps, kEm3dAdjointElementsPerCellStep, sizeof(T));
}

// The forward benchmark's large cube: the side at which its 21 arrays of T
// together pass 1 GiB, rounded up to a multiple of 8 (240 in float, 192 in
// double). With both streams of two stored steps, the adjoint's 41 arrays
// take 2.3 GB.
template <typename T>
std::int64_t large_cube_side() {
    const double side = std::cbrt(static_cast<double>(std::int64_t{1} << 30) / (21.0 * sizeof(T)));
    return (static_cast<std::int64_t>(side) / 8 + 1) * 8;
}

// Two steps per call, as the forward on the large cube; times in
// milliseconds of real time.
template <typename T>
void em3d_adjoint_grid(benchmark::internal::Benchmark* b) {
    b->Args({large_cube_side<T>(), 2})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

#define BENCH_EM3D_ADJOINT(family, accuracy, type, role)   \
    BENCHMARK(BM_Em3dAdjoint<accuracy, type>)              \
        ->Name("BM_Em3dAdjoint<" #accuracy "," #type ">")  \
        ->Apply(em3d_adjoint_grid<type>);
MURV_FOR_EACH_VARIANT(BENCH_EM3D_ADJOINT, 3d, backward)
#undef BENCH_EM3D_ADJOINT
