// EM3D reverse kernels: cells per second for every accuracy in float and
// double on the large cube of the forward benchmark (em3d_forward_bench.cpp),
// beside the single-core memory bandwidth of this run. One shot with an
// 8-cell CPML on every face, every step stored (full-precision streams):
//   adjoint (the backward kernel, reverse half of operation 1): the receiver
//     cotangents injected and the source gradient sampled, both correlations
//     on (epsilon and sigma, three streams each);
//   Born adjoint (born_backward, reverse half of operation 2): the scattered
//     recording's cotangents injected and the tangent source's gradient
//     sampled, both correlations on (the background E streams into
//     grad_delta_ca, the curl streams into grad_delta_cb);
//   second-order product (born_backward_bggrad, reverse half of operation
//     3): all four gradients requested (grad_ca, grad_cb, grad_delta_ca,
//     grad_delta_cb), the twelve streams given, delta_ca and delta_cb
//     non-zero on every cell.
//
// Traffic counted per cell and step (interior cells, elements of T), sweep by
// sweep as the kernels make them. The adjoint and the Born adjoint run the
// same reverse loop over one adjoint set:
//   correlation:        read lambda_ex, lambda_ey, lambda_ez and the six
//                       snapshots of the step; read and write the two
//                       gradients                                        -> 13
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
// first (as the triad's store is).
//
// The second-order product steps two adjoint sets, lambda1 (the scattered
// field's) and lambda0 (the background field's, driven by lambda1's E
// field through delta_ca and delta_cb), in eleven sweeps per stored step:
//   three correlations, 13 each as above: lambda1 against the scattered E
//     and curl into grad_ca and grad_cb, lambda1 against the background ones
//     into grad_delta_ca and grad_delta_cb, lambda0 against the background
//     ones into grad_ca and grad_cb                                      -> 39
//   lambda0's E step, 1st pass: read ca, cb, delta_ca, delta_cb and
//     lambda1_ex, lambda1_ey, lambda1_ez; read and write lambda0_ex,
//     lambda0_ey, lambda0_ez; write the six work blocks                  -> 19
//   lambda0's E step, 2nd pass                                           -> 12
//   lambda1's E step, both passes                                   14 + 12 -> 26
//   the H steps of both sets, both passes                     2 x (10 + 12) -> 44
// 140 elements in all. Each sweep streams whole arrays far beyond the
// caches, so what two sweeps share is counted in each: the background
// streams and lambda1's E field are read by two correlations each, grad_ca
// and grad_cb read and written by two, lambda1's E field read again by both
// E steps.
//
// Left out everywhere: the CPML memories, touched only in the strips, and
// the injection and sampling at the receivers and sources. Left out too is
// what the Born adjoint and the second-order product clear at the entry of
// every call rather than per step: the Born adjoint its two gradients (2
// stores per cell and call, 1 per cell and step at the two steps per call
// timed here, under 2% of its 61), the second-order product both adjoint
// sets (36 arrays) and its four gradients (40 stores per cell and call, 20
// per cell and step here, a seventh of its 140). "efficiency" is the
// traffic rate (elements times sizeof(T) bytes times the cells per second)
// divided by the triad bandwidth measured right after the kernel, so for
// those two kernels it understates the bandwidth actually drawn.
//
// The adjoint and Born adjoint fields start uniform, at 1, as the forward's
// fields do; the second-order product clears both its sets at the entry of
// every call, so most of their cells hold exact zeros around what the
// cotangents and the coupling drive. The snapshots hold small values of both
// signs (and zeros), so that no value comes near the subnormal range. Every
// benchmark makes one untimed call first and checks, outside the timing,
// that the material gradients came out non-zero (and the source gradient for
// the adjoint and the Born adjoint, lambda0's E field for the second-order
// product); each call runs the same block of steps again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_common.hpp"
#include "zivoved_A.h"

namespace {

constexpr double kEm3dAdjointElementsPerCellStep = 61;
constexpr double kEm3dBornAdjointElementsPerCellStep = 61;
constexpr double kEm3dSecondOrderElementsPerCellStep = 140;

// The value of the kernels' reserved integer positions; a named constant
// rather than a literal 0, which would also pass as a null pointer.
constexpr std::int64_t kReserved = 0;

// The EM3D reverse kernels of one variant.
template <int Accuracy, typename T>
struct Em3dReverseKernels;
#define BENCH_EM3D_REVERSE_KERNELS(family, accuracy, type, role)                                          \
    template <>                                                                                           \
    struct Em3dReverseKernels<accuracy, type> {                                                           \
        static constexpr auto* backward = &MURV_KERNEL_NAME(family, accuracy, type, backward);            \
        static constexpr auto* born_backward = &MURV_KERNEL_NAME(family, accuracy, type, born_backward);  \
        static constexpr auto* born_backward_bggrad =                                                     \
            &MURV_KERNEL_NAME(family, accuracy, type, born_backward_bggrad);                              \
    };
MURV_FOR_EACH_VARIANT(BENCH_EM3D_REVERSE_KERNELS, 3d, backward)
#undef BENCH_EM3D_REVERSE_KERNELS

template <typename T>
bool any_nonzero(const bench::Array<T>& a) {
    const T* p = a.data.get();
    return std::any_of(p, p + a.size, [](T v) { return v != T{}; });
}

// One shot on a side³ grid of 1 cm cells with a CPML of kPml cells on every
// face, seen from the reverse half: the sources and receivers of the forward
// benchmark, one adjoint set, the work buffer, two groups of three streams of
// every step of a call, the two gradients they correlate into, the recording
// cotangent and the source gradient. The adjoint reads the groups as the
// epsilon and sigma streams, the Born adjoint as the background E and curl
// streams.
template <typename T>
struct Em3dReverseSurvey {
    static constexpr std::int64_t kPml = 8;
    static constexpr int kSources = 4;
    // lambda_ex ... lambda_hz, then the twelve memories in the kernels' order:
    // psi_hx_z, psi_hx_y, psi_hy_x, psi_hy_z, psi_hz_y, psi_hz_x,
    // psi_ex_y, psi_ex_z, psi_ey_z, psi_ey_x, psi_ez_x, psi_ez_y.
    static constexpr int kAdjointArrays = 18;
    // Group a x, y, z (epsilon, or E), then group b x, y, z (sigma, or curl).
    static constexpr int kStreams = 6;
    std::int64_t n, cells, n_rec, steps;
    bench::Array<T> ca, cb, cq, work, grad_a, grad_b, cotangent, grad_source;
    bench::Array<T> lambda[kAdjointArrays];
    bench::Array<T> streams[kStreams];  // [step][cell] each
    std::vector<std::int64_t> src_loc, rec_loc;
    bench::AxisProfiles<T> profile;  // the same on all three axes
    T rd;

    Em3dReverseSurvey(std::int64_t side, std::int64_t steps_per_call)
        : n(side), cells(side * side * side), n_rec(side - 2 * kPml), steps(steps_per_call), ca(cells), cb(cells),
          cq(cells), work(6 * cells), grad_a(cells), grad_b(cells), cotangent(steps_per_call * (side - 2 * kPml)),
          grad_source(steps_per_call * kSources), profile(side, kPml, 1e-11, 0.01), rd(static_cast<T>(100.0)) {
        const double eps0 = 8.8541878128e-12, mu0 = 1.2566370614359173e-06;
        ca.fill(T(1)), cb.fill(static_cast<T>(1e-11 / (4 * eps0))), cq.fill(static_cast<T>(1e-11 / mu0));
        for (int i = 0; i < kAdjointArrays; ++i) {
            lambda[i] = bench::Array<T>(static_cast<std::size_t>(cells));
            if (i < 6) lambda[i].fill(T(1));
        }
        for (int i = 0; i < kStreams; ++i) streams[i] = stream(i);
        for (std::int64_t i = 0; i < steps * n_rec; ++i) {
            cotangent.get()[i] = static_cast<T>(0.01 * std::sin(0.1 * static_cast<double>(i)));
        }
        const std::int64_t z = kPml + 2, y = n / 2;
        for (int j = 0; j < kSources; ++j) src_loc.push_back((z * n + y) * n + n / 5 * (j + 1));
        for (std::int64_t j = 0; j < n_rec; ++j) rec_loc.push_back(((z + 2) * n + y) * n + kPml + j);
    }

    // A stream of every step of a call: small values of both signs and
    // zeros, shifted by `seed`.
    bench::Array<T> stream(int seed) const {
        bench::Array<T> s(static_cast<std::size_t>(steps * cells));
        T* p = s.get();
        for (std::int64_t e = 0; e < steps * cells; ++e) p[e] = static_cast<T>(1e-4 * ((e + seed) % 7 - 3));
        return s;
    }

    // The snapshot size the kernels are given: one shot's cells of T, as
    // full-precision storage holds them.
    std::int64_t snapshot_bytes() const { return static_cast<std::int64_t>(cells * sizeof(T)); }
};

// The adjoint: one call over steps steps - 1 ... 0, every one stored,
// adding into grad_a (epsilon) and grad_b (sigma).
template <typename T>
struct Em3dAdjointSurvey : Em3dReverseSurvey<T> {
    using Em3dReverseSurvey<T>::Em3dReverseSurvey;

    template <int Accuracy>
    void run() {
        const bench::AxisProfiles<T>& p = this->profile;
        bench::Array<T>* l = this->lambda;
        bench::Array<T>* s = this->streams;
        const T rd = this->rd;
        const std::int64_t n = this->n, pml = this->kPml, steps = this->steps;
        Em3dReverseKernels<Accuracy, T>::backward(
            this->ca.get(), this->cb.get(), this->cq.get(), this->cotangent.get(), l[0].get(), l[1].get(),
            l[2].get(), l[3].get(), rd, rd, rd, l[4].get(), l[5].get(), l[6].get(), l[7].get(), l[8].get(),
            l[9].get(), l[10].get(), l[11].get(), l[12].get(), l[13].get(), l[14].get(), l[15].get(), l[16].get(),
            l[17].get(), this->work.get(),
            /* epsilon, then sigma streams x, y, z */ s[0].get(), kReserved, kReserved, s[1].get(), kReserved,
            kReserved, s[2].get(), kReserved, kReserved, s[3].get(), kReserved, kReserved, s[4].get(), kReserved,
            kReserved, s[5].get(), kReserved, kReserved, this->grad_source.get(), this->grad_a.get(),
            this->grad_b.get(),
            /* reserved_grad_0/1, per-shot accumulators */ nullptr, nullptr, nullptr, nullptr,
            /* zero_gradients */ false,
            /* z, y, x profiles */ p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(),
            p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(),
            /* kz, kz_h, ky, ky_h, kx, kx_h */ p.k.data(), p.k_h.data(), p.k.data(), p.k_h.data(), p.k.data(),
            p.k_h.data(), this->src_loc.data(), this->rec_loc.data(), steps, 1, n, n, n, this->kSources, this->n_rec,
            /* step_ratio */ 1, MURV_STORAGE_MODE_DEVICE, MURV_STORAGE_FORMAT_FULL, this->snapshot_bytes(),
            /* epsilon, sigma requires grad */ true, true, /* ca, cb, cq batched */ false, false, false,
            /* step_end */ steps, pml, pml, pml, n - pml, n - pml, n - pml, MURV_COMPONENT_Y, MURV_COMPONENT_Y);
    }

    bool computed() const {
        return any_nonzero(this->grad_a) && any_nonzero(this->grad_b) && any_nonzero(this->grad_source);
    }
};

// The Born adjoint: one call over steps steps - 1 ... 0, every one stored,
// writing grad_a (grad_delta_ca) from the E streams and grad_b
// (grad_delta_cb) from the curl streams; the adjoint set is carried on.
template <typename T>
struct Em3dBornAdjointSurvey : Em3dReverseSurvey<T> {
    using Em3dReverseSurvey<T>::Em3dReverseSurvey;

    template <int Accuracy>
    void run() {
        const bench::AxisProfiles<T>& p = this->profile;
        bench::Array<T>* l = this->lambda;
        bench::Array<T>* s = this->streams;
        const T rd = this->rd;
        const std::int64_t n = this->n, pml = this->kPml, steps = this->steps;
        Em3dReverseKernels<Accuracy, T>::born_backward(
            this->ca.get(), this->cb.get(), this->cq.get(), this->cotangent.get(), l[0].get(), l[1].get(),
            l[2].get(), l[3].get(), rd, rd, rd, l[4].get(), l[5].get(), l[6].get(), l[7].get(), l[8].get(),
            l[9].get(), l[10].get(), l[11].get(), l[12].get(), l[13].get(), l[14].get(), l[15].get(), l[16].get(),
            l[17].get(), this->work.get(),
            /* E, then curl streams x, y, z */ s[0].get(), kReserved, kReserved, s[1].get(), kReserved, kReserved,
            s[2].get(), kReserved, kReserved, s[3].get(), kReserved, kReserved, s[4].get(), kReserved, kReserved,
            s[5].get(), kReserved, kReserved, this->grad_source.get(), this->grad_a.get(), this->grad_b.get(),
            /* per-shot accumulators */ nullptr, nullptr,
            /* z, y, x profiles */ p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(),
            p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(),
            /* kz, kz_h, ky, ky_h, kx, kx_h */ p.k.data(), p.k_h.data(), p.k.data(), p.k_h.data(), p.k.data(),
            p.k_h.data(), this->src_loc.data(), this->rec_loc.data(), steps, 1, n, n, n, this->kSources, this->n_rec,
            /* step_ratio */ 1, MURV_STORAGE_MODE_DEVICE, MURV_STORAGE_FORMAT_FULL, this->snapshot_bytes(),
            /* delta_ca, delta_cb requires grad */ true, true, /* ca, cb, cq batched */ false, false, false,
            /* step_end */ steps, pml, pml, pml, n - pml, n - pml, n - pml, MURV_COMPONENT_Y, MURV_COMPONENT_Y);
    }

    bool computed() const {
        return any_nonzero(this->grad_a) && any_nonzero(this->grad_b) && any_nonzero(this->grad_source);
    }
};

// The second-order product: the reverse survey's adjoint set, streams,
// gradients and source gradient serve as lambda1, the background E and curl
// streams, grad_delta_ca and grad_delta_cb and the tangent source's gradient;
// beside them lambda0, the scattered E and curl streams, grad_ca and grad_cb,
// the background source's gradient, and delta_ca and delta_cb, uniform on
// the whole grid so that lambda1 drives lambda0 wherever it reaches.
template <typename T>
struct Em3dSecondOrderSurvey : Em3dReverseSurvey<T> {
    using Base = Em3dReverseSurvey<T>;
    bench::Array<T> delta_ca, delta_cb, grad_ca, grad_cb, grad_source_bg;
    bench::Array<T> lambda0[Base::kAdjointArrays];
    bench::Array<T> streams_sc[Base::kStreams];  // E x, y, z, then curl x, y, z

    Em3dSecondOrderSurvey(std::int64_t side, std::int64_t steps_per_call)
        : Base(side, steps_per_call), delta_ca(this->cells), delta_cb(this->cells), grad_ca(this->cells),
          grad_cb(this->cells), grad_source_bg(steps_per_call * Base::kSources) {
        delta_ca.fill(static_cast<T>(-1e-3));
        delta_cb.fill(this->cb.get()[0] * static_cast<T>(0.1));
        for (auto& a : lambda0) a = bench::Array<T>(static_cast<std::size_t>(this->cells));
        for (int i = 0; i < Base::kStreams; ++i) streams_sc[i] = this->stream(Base::kStreams + i);
    }

    template <int Accuracy>
    void run() {
        const bench::AxisProfiles<T>& p = this->profile;
        bench::Array<T>* l1 = this->lambda;
        bench::Array<T>* l0 = lambda0;
        bench::Array<T>* s = this->streams;
        bench::Array<T>* sc = streams_sc;
        const T rd = this->rd;
        const std::int64_t n = this->n, pml = this->kPml, steps = this->steps;
        Em3dReverseKernels<Accuracy, T>::born_backward_bggrad(
            this->ca.get(), this->cb.get(), this->cq.get(), delta_ca.get(), delta_cb.get(), kReserved, kReserved,
            this->cotangent.get(), rd, rd, rd, l1[0].get(), l1[1].get(), l1[2].get(), l1[3].get(), l1[4].get(),
            l1[5].get(), l1[6].get(), l1[7].get(), l1[8].get(), l1[9].get(), l1[10].get(), l1[11].get(),
            l1[12].get(), l1[13].get(), l1[14].get(), l1[15].get(), l1[16].get(), l1[17].get(), l0[0].get(),
            l0[1].get(), l0[2].get(), l0[3].get(), l0[4].get(), l0[5].get(), l0[6].get(), l0[7].get(), l0[8].get(),
            l0[9].get(), l0[10].get(), l0[11].get(), l0[12].get(), l0[13].get(), l0[14].get(), l0[15].get(),
            l0[16].get(), l0[17].get(), this->work.get(),
            /* background E, then curl streams x, y, z */ s[0].get(), kReserved, kReserved, s[1].get(), kReserved,
            kReserved, s[2].get(), kReserved, kReserved, s[3].get(), kReserved, kReserved, s[4].get(), kReserved,
            kReserved, s[5].get(), kReserved, kReserved,
            /* scattered E, then curl streams x, y, z */ sc[0].get(), sc[1].get(), sc[2].get(), sc[3].get(),
            sc[4].get(), sc[5].get(), grad_source_bg.get(), this->grad_source.get(), grad_ca.get(), grad_cb.get(),
            this->grad_a.get(), this->grad_b.get(),
            /* per-shot accumulators */ nullptr, nullptr, nullptr, nullptr, kReserved, kReserved, kReserved,
            /* z, y, x profiles */ p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(),
            p.a_h.data(), p.b_h.data(), p.a.data(), p.b.data(), p.a_h.data(), p.b_h.data(),
            /* kz, kz_h, ky, ky_h, kx, kx_h */ p.k.data(), p.k_h.data(), p.k.data(), p.k_h.data(), p.k.data(),
            p.k_h.data(), this->src_loc.data(), this->rec_loc.data(), steps, 1, n, n, n, this->kSources, this->n_rec,
            /* step_ratio */ 1, MURV_STORAGE_MODE_DEVICE, MURV_STORAGE_FORMAT_FULL, this->snapshot_bytes(),
            /* ca, cb, delta_ca, delta_cb requires grad */ true, true, true, true,
            /* ca, cb, cq batched */ false, false, false,
            /* step_end */ steps, pml, pml, pml, n - pml, n - pml, n - pml, MURV_COMPONENT_Y, MURV_COMPONENT_Y);
    }

    // The four gradients are non-zero, and lambda1 has driven lambda0's E
    // field. The source gradients are not asked for: both sets start from
    // zero, and in two steps at accuracy 2 what the receivers inject does
    // not reach the sources, two cells away from them.
    bool computed() const {
        return any_nonzero(grad_ca) && any_nonzero(grad_cb) && any_nonzero(this->grad_a) &&
               any_nonzero(this->grad_b) &&
               (any_nonzero(lambda0[0]) || any_nonzero(lambda0[1]) || any_nonzero(lambda0[2]));
    }
};

// Times survey.run<Accuracy>() of a Survey<T> on a side³ grid, `steps`
// steps per call, moving `elements` elements of T per cell and step. The
// untimed first call is also the one whose results are checked.
template <template <typename> class Survey, int Accuracy, typename T>
void time_em3d_reverse(benchmark::State& state, double elements) {
    const std::int64_t side = state.range(0);
    const std::int64_t steps = state.range(1);
    Survey<T> survey(side, steps);
    survey.template run<Accuracy>();  // warm-up
    if (!survey.computed()) {
        state.SkipWithError("the kernel left a gradient at zero");
        return;
    }
    for (auto _ : state) {
        survey.template run<Accuracy>();
        benchmark::ClobberMemory();
    }
    const double cell_steps = static_cast<double>(side * side * side * steps);
    bench::report_cell_rate(state, cell_steps, elements, sizeof(T));
}

template <int Accuracy, typename T>
void BM_Em3dAdjoint(benchmark::State& state) {
    time_em3d_reverse<Em3dAdjointSurvey, Accuracy, T>(state, kEm3dAdjointElementsPerCellStep);
}

template <int Accuracy, typename T>
void BM_Em3dBornAdjoint(benchmark::State& state) {
    time_em3d_reverse<Em3dBornAdjointSurvey, Accuracy, T>(state, kEm3dBornAdjointElementsPerCellStep);
}

template <int Accuracy, typename T>
void BM_Em3dSecondOrder(benchmark::State& state) {
    time_em3d_reverse<Em3dSecondOrderSurvey, Accuracy, T>(state, kEm3dSecondOrderElementsPerCellStep);
}

// The forward benchmark's large cube: the side at which its 21 arrays of T
// together pass 1 GiB, rounded up to a multiple of 8 (240 in float, 192 in
// double; 55 MB and 57 MB per array). With both groups of streams of two
// stored steps, the adjoint's and the Born adjoint's 41 arrays take 2.3 GB;
// the second-order product's 75 (coefficients and perturbations 5, both
// adjoint sets 36, work 6, gradients 4, twelve streams of two steps 24) take
// 4.2 GB in float and in double, 5 GB with the triad's arrays: all three
// run on the same cube.
template <typename T>
std::int64_t large_cube_side() {
    const double side = std::cbrt(static_cast<double>(std::int64_t{1} << 30) / (21.0 * sizeof(T)));
    return (static_cast<std::int64_t>(side) / 8 + 1) * 8;
}

// Two steps per call, as the forward on the large cube; times in
// milliseconds of real time.
template <typename T>
void em3d_reverse_grid(benchmark::internal::Benchmark* b) {
    b->Args({large_cube_side<T>(), 2})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

#define BENCH_EM3D_REVERSE(family, accuracy, type, role)        \
    BENCHMARK(BM_Em3dAdjoint<accuracy, type>)                   \
        ->Name("BM_Em3dAdjoint<" #accuracy "," #type ">")       \
        ->Apply(em3d_reverse_grid<type>);                       \
    BENCHMARK(BM_Em3dBornAdjoint<accuracy, type>)               \
        ->Name("BM_Em3dBornAdjoint<" #accuracy "," #type ">")   \
        ->Apply(em3d_reverse_grid<type>);                       \
    BENCHMARK(BM_Em3dSecondOrder<accuracy, type>)               \
        ->Name("BM_Em3dSecondOrder<" #accuracy "," #type ">")   \
        ->Apply(em3d_reverse_grid<type>);
MURV_FOR_EACH_VARIANT(BENCH_EM3D_REVERSE, 3d, backward)
#undef BENCH_EM3D_REVERSE
