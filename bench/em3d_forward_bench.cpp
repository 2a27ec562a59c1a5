// EM3D forward and Born forward kernels: cells updated per second for every
// accuracy in float and double, beside the single-core memory bandwidth of
// this run. The forward runs on a 64³ grid and on one whose arrays together
// pass 1 GiB, the Born forward on the large grid; both with an 8-cell CPML on
// every face. On the large grid each kernel runs 8 steps per iteration twice:
// in one call (per_call:8, which the kernel runs blocked, several steps per
// pass over the arrays) and in 8 calls of one step (per_call:1, which it runs
// step by step), so that the two schedules are compared in the same run.
//
// Traffic counted per cell and step (separate H and E sweeps, interior cells):
//   H sweep: read ex, ey, ez, cq; read and write hx, hy, hz  -> 10 elements
//   E sweep: read hx, hy, hz, ca, cb; read and write ex, ey, ez -> 11 elements
// 21 elements in all for the forward, the minimum these sweeps move. The Born
// forward makes two H sweeps of 10 and one E sweep over both sets: read six
// H, ca, cb, delta_ca, delta_cb, read and write six E -> 22; 42 in all.
// "efficiency" is that traffic rate (elements times sizeof(T) bytes times
// the cells per second) divided by the triad bandwidth measured right after
// the kernel; a blocked run, which moves less, can pass 1.
//
// The fields start uniform, at 1: a uniform field has no curl and stays
// as it is, and the waves the sources send out ride on it, so no value ever
// comes near the subnormal range, where the arithmetic would slow down. As
// in the TM2D benchmarks, every benchmark makes one untimed call first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_common.hpp"
#include "zivoved_A.h"

namespace {

constexpr double kEm3dElementsPerCellStep = 21;
constexpr double kEm3dBornElementsPerCellStep = 42;

// The EM3D kernels of one variant.
template <int Accuracy, typename T>
struct Em3dKernels;
#define BENCH_EM3D_KERNELS(family, accuracy, type, role)                                                 \
    template <>                                                                                          \
    struct Em3dKernels<accuracy, type> {                                                                 \
        static constexpr auto* forward = &MURV_KERNEL_NAME(family, accuracy, type, forward);             \
        static constexpr auto* born_forward = &MURV_KERNEL_NAME(family, accuracy, type, born_forward);   \
    };
MURV_FOR_EACH_VARIANT(BENCH_EM3D_KERNELS, 3d, forward)
#undef BENCH_EM3D_KERNELS

// One shot on a side³ grid of 1 cm cells with a CPML of kPml cells on every
// face, four sources (Ey) along x a little below the top strip and a line of
// receivers (Ey) along x across the interior; every array the kernel touches.
template <typename T>
struct Em3dSurvey {
    static constexpr std::int64_t kPml = 8;
    static constexpr int kSources = 4;
    // ex, ey, ez, hx, hy, hz, then the twelve memories in the kernel's order:
    // psi_ex_y, psi_ex_z, psi_ey_z, psi_ey_x, psi_ez_x, psi_ez_y,
    // psi_hx_z, psi_hx_y, psi_hy_x, psi_hy_z, psi_hz_y, psi_hz_x.
    static constexpr int kFieldArrays = 18;
    std::int64_t n, cells, n_rec, steps;
    bench::Array<T> ca, cb, cq, source, record;
    bench::Array<T> f[kFieldArrays];
    std::vector<std::int64_t> src_loc, rec_loc;
    bench::AxisProfiles<T> profile;  // the same on all three axes
    T rd, dt;

    Em3dSurvey(std::int64_t side, std::int64_t steps_per_call)
        : n(side), cells(side * side * side), n_rec(side - 2 * kPml), steps(steps_per_call), ca(cells), cb(cells),
          cq(cells), source(steps_per_call * kSources), record(steps_per_call * (side - 2 * kPml)),
          profile(side, kPml, 1e-11, 0.01), rd(static_cast<T>(100.0)), dt(static_cast<T>(1e-11)) {
        const double eps0 = 8.8541878128e-12, mu0 = 1.2566370614359173e-06;
        ca.fill(T(1)), cb.fill(static_cast<T>(1e-11 / (4 * eps0))), cq.fill(static_cast<T>(1e-11 / mu0));
        for (int i = 0; i < kFieldArrays; ++i) {
            f[i] = bench::Array<T>(static_cast<std::size_t>(cells));
            if (i < 6) f[i].fill(T(1));
        }
        for (std::int64_t t = 0; t < steps; ++t) {
            for (int j = 0; j < kSources; ++j) {
                source.get()[t * kSources + j] = static_cast<T>(0.01 * std::sin(0.1 * static_cast<double>(t)));
            }
        }
        const std::int64_t z = kPml + 2, y = n / 2;
        for (int j = 0; j < kSources; ++j) src_loc.push_back((z * n + y) * n + n / 5 * (j + 1));
        for (std::int64_t j = 0; j < n_rec; ++j) rec_loc.push_back(((z + 2) * n + y) * n + kPml + j);
    }

    // One call of steps t0 ... t0 + nt - 1 (t0 + nt <= steps), continuing
    // from the previous call.
    template <int Accuracy>
    void run(std::int64_t t0, std::int64_t nt) {
        const bench::AxisProfiles<T>& p = profile;
        Em3dKernels<Accuracy, T>::forward(
            ca.get(), cb.get(), cq.get(), source.get(), f[0].get(), f[1].get(), f[2].get(), f[3].get(), rd, rd, rd,
            dt, f[4].get(), f[5].get(), f[6].get(), f[7].get(), f[8].get(), f[9].get(), f[10].get(), f[11].get(),
            f[12].get(), f[13].get(), f[14].get(), f[15].get(), f[16].get(), f[17].get(),
            /* no dispersion */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            record.get(), 0,
            /* z, y, x profiles */ p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(),
            p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(),
            /* kz, kz_h, ky, ky_h, kx, kx_h */ p.k.data(), p.k_h.data(), p.k.data(), p.k_h.data(), p.k.data(),
            p.k_h.data(), src_loc.data(), rec_loc.data(), nt, 1, n, n, n, kSources, n_rec, 1, false, false,
            false, false, t0, kPml, kPml, kPml, n - kPml, n - kPml, n - kPml, MURV_COMPONENT_Y, MURV_COMPONENT_Y, 0,
            0, 0, nullptr);
    }
};

// The forward survey with a scattered field set beside it: perturbations of
// ca and cb in a block around the middle, a tangent source at the sources,
// and a scattered recording.
template <typename T>
struct Em3dBornSurvey : Em3dSurvey<T> {
    bench::Array<T> delta_ca, delta_cb, delta_source, record_sc;
    bench::Array<T> sc[Em3dSurvey<T>::kFieldArrays];

    Em3dBornSurvey(std::int64_t side, std::int64_t steps_per_call)
        : Em3dSurvey<T>(side, steps_per_call), delta_ca(this->cells), delta_cb(this->cells),
          delta_source(steps_per_call * Em3dSurvey<T>::kSources), record_sc(steps_per_call * this->n_rec) {
        const std::int64_t n = this->n;
        for (std::int64_t z = n / 3; z < 2 * n / 3; ++z) {
            for (std::int64_t y = n / 3; y < 2 * n / 3; ++y) {
                for (std::int64_t x = n / 3; x < 2 * n / 3; ++x) {
                    delta_ca.get()[(z * n + y) * n + x] = static_cast<T>(-1e-3);
                    delta_cb.get()[(z * n + y) * n + x] = this->cb.get()[0] * static_cast<T>(0.1);
                }
            }
        }
        for (std::int64_t i = 0; i < steps_per_call * Em3dSurvey<T>::kSources; ++i) {
            delta_source.get()[i] = this->source.get()[i] * static_cast<T>(0.5);
        }
        for (int i = 0; i < Em3dSurvey<T>::kFieldArrays; ++i) {
            sc[i] = bench::Array<T>(static_cast<std::size_t>(this->cells));
            if (i < 6) sc[i].fill(T(1));
        }
    }

    template <int Accuracy>
    void run(std::int64_t t0, std::int64_t nt) {
        const bench::AxisProfiles<T>& p = this->profile;
        bench::Array<T>* f = this->f;
        const T rd = this->rd;
        const std::int64_t n = this->n, pml = Em3dSurvey<T>::kPml;
        Em3dKernels<Accuracy, T>::born_forward(
            this->ca.get(), this->cb.get(), this->cq.get(), delta_ca.get(), delta_cb.get(), this->source.get(),
            delta_source.get(), f[0].get(), rd, rd, rd, f[1].get(), f[2].get(), f[3].get(), f[4].get(),
            f[5].get(), f[6].get(), f[7].get(), f[8].get(), f[9].get(), f[10].get(), f[11].get(), f[12].get(),
            f[13].get(), f[14].get(), f[15].get(), f[16].get(), f[17].get(), sc[0].get(), sc[1].get(), sc[2].get(),
            sc[3].get(), sc[4].get(), sc[5].get(), sc[6].get(), sc[7].get(), sc[8].get(), sc[9].get(), sc[10].get(),
            sc[11].get(), sc[12].get(), sc[13].get(), sc[14].get(), sc[15].get(), sc[16].get(), sc[17].get(),
            record_sc.get(), this->record.get(),
            /* z, y, x profiles */ p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(),
            p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(),
            /* kz, kz_h, ky, ky_h, kx, kx_h */ p.k.data(), p.k_h.data(), p.k.data(), p.k_h.data(), p.k.data(),
            p.k_h.data(), this->src_loc.data(), this->rec_loc.data(), nt, 1, n, n, n,
            Em3dSurvey<T>::kSources, this->n_rec, 0, false, false, false, t0, pml, pml, pml, n - pml, n - pml,
            n - pml, MURV_COMPONENT_Y, MURV_COMPONENT_Y);
    }
};

// Times `steps` steps of a Survey<T> on a side³ grid per iteration, in
// calls of `per_call` steps, moving `elements` elements of T per cell and
// step.
template <template <typename> class Survey, int Accuracy, typename T>
void time_em3d_survey(benchmark::State& state, double elements) {
    const std::int64_t side = state.range(0);
    const std::int64_t steps = state.range(1);
    const std::int64_t per_call = state.range(2);
    Survey<T> survey(side, steps);
    const auto iteration = [&] {
        for (std::int64_t t = 0; t < steps; t += per_call) {
            survey.template run<Accuracy>(t, std::min(per_call, steps - t));
        }
    };
    iteration();  // warm-up
    for (auto _ : state) {
        iteration();
        benchmark::ClobberMemory();
    }
    const double cell_steps = static_cast<double>(side * side * side * steps);
    bench::report_cell_rate(state, cell_steps, elements, sizeof(T));
}

template <int Accuracy, typename T>
void BM_Em3dForward(benchmark::State& state) {
    time_em3d_survey<Em3dSurvey, Accuracy, T>(state, kEm3dElementsPerCellStep);
}

template <int Accuracy, typename T>
void BM_Em3dBornForward(benchmark::State& state) {
    time_em3d_survey<Em3dBornSurvey, Accuracy, T>(state, kEm3dBornElementsPerCellStep);
}

// The side of a cube whose 21 arrays of T together pass 1 GiB, rounded up to
// a multiple of 8: 240 in float (1.16 GB), 192 in double (1.19 GB).
template <typename T>
std::int64_t large_cube_side() {
    const double side = std::cbrt(static_cast<double>(std::int64_t{1} << 30) / (21.0 * sizeof(T)));
    return (static_cast<std::int64_t>(side) / 8 + 1) * 8;
}

// The large cube, 8 steps in one call and in calls of one step.
template <typename T>
void em3d_large_grid(benchmark::internal::Benchmark* b) {
    b->ArgNames({"side", "steps", "per_call"});
    b->Args({large_cube_side<T>(), 8, 8})->Args({large_cube_side<T>(), 8, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Both grids: 64³ with 16 steps in one call, and the large cube.
template <typename T>
void em3d_grids(benchmark::internal::Benchmark* b) {
    b->Args({64, 16, 16});
    em3d_large_grid<T>(b);
}

}  // namespace

#define BENCH_EM3D_FORWARD(family, accuracy, type, role)     \
    BENCHMARK(BM_Em3dForward<accuracy, type>)                \
        ->Name("BM_Em3dForward<" #accuracy "," #type ">")    \
        ->Apply(em3d_grids<type>);
MURV_FOR_EACH_VARIANT(BENCH_EM3D_FORWARD, 3d, forward)
#undef BENCH_EM3D_FORWARD

// The Born forward on the forward's large grid.
#define BENCH_EM3D_BORN_FORWARD(family, accuracy, type, role)  \
    BENCHMARK(BM_Em3dBornForward<accuracy, type>)              \
        ->Name("BM_Em3dBornForward<" #accuracy "," #type ">")  \
        ->Apply(em3d_large_grid<type>);
MURV_FOR_EACH_VARIANT(BENCH_EM3D_BORN_FORWARD, 3d, born_forward)
#undef BENCH_EM3D_BORN_FORWARD
