// Calls that share no arrays do not interact: EM3D forward runs (the kernel
// storing both stream groups, the kernel with dispersion, and operation 1
// through murv_native_execute_forward), each on its own arrays, run on
// several threads at once and give bit for bit what they give one after
// another. The grids are large enough that the calls overlap in time; the
// ThreadSanitizer build runs this test too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "em3d_fixtures.hpp"
#include "front_door_fixtures.hpp"

namespace {

using namespace em3d_test;

// Each job kind takes its own path through run: the kernel with stream storage, the kernel with
// dispersion and no storage, or the native execute call.
enum class Kind { streams, dispersion, execute };

// The seed fixes the random problem; the state uses seed + 1, so equal jobs build equal inputs.
struct Job {
    Kind kind;
    std::uint64_t seed;
};

// A run's whole result: the final fields and the stream arrays, compared bit for bit.
template <typename T>
struct Outcome {
    em3d_ref::State<T> state;
    em3d_ref::Storage<T> streams;
};

constexpr i64 kNt = 8, kStepRatio = 2;

template <class V>
Outcome<typename V::Real> run(const Job& job) {
    using T = typename V::Real;
    // h is half the stencil accuracy: 1 for accuracy 2, 4 for accuracy 8.
    constexpr i64 h = V::accuracy / 2;
    Shape shape;
    shape.n_shots = 2;
    shape.n[kZ] = 32;
    shape.n[kY] = 34;
    shape.n[kX] = 36;
    // PML bounds sit h + 5 cells in from each face; for accuracy 8 that gives pml0 = 9 and pml1 =
    // 23, 25 and 27 on z, y and x.
    for (int a = 0; a < 3; ++a) {
        shape.pml0[a] = h + 5;
        shape.pml1[a] = shape.n[a] - h - 5;
    }
    shape.dispersion = job.kind == Kind::dispersion;
    shape.n_poles = 2;
    shape.cb_batched = true;
    shape.time_rows = kNt;
    Problem<T> p = random_problem<T>(shape, job.seed);
    const em3d_ref::Grid& g = p.model.grid;
    Outcome<T> out{random_state(p, job.seed + 1), {}};
    // Only the dispersion job passes no record to the kernel, yet its stream arrays are still
    // built and compared unchanged.
    const bool stores = job.kind != Kind::dispersion;
    out.streams = sentinel_storage<T>(g, rows_for(kNt - 1, kStepRatio), stores, stores, kStepRatio);

    if (job.kind == Kind::execute) {
        murv_native_plan_config c = make_config(3, MURV_NATIVE_OP_VJP);
        c.dtype = V::dtype;
        c.accuracy = V::accuracy;
        c.flags = MURV_FLAG_CB_BATCHED | MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;
        c.nt = kNt;
        c.n_shots = g.n_shots;
        c.nz = g.n[kZ];
        c.ny = g.n[kY];
        c.nx = g.n[kX];
        c.n_sources_per_shot = p.sources.per_shot;
        c.n_receivers_per_shot = p.receivers.per_shot;
        c.step_ratio = kStepRatio;
        c.step_offset = 0;
        c.n_poles = shape.n_poles;
        // The first three bounds are the low PML edges z, y, x, the last three the high ones.
        for (int a = 0; a < 3; ++a) {
            c.pml_bounds[a] = g.pml0[a];
            c.pml_bounds[3 + a] = g.pml1[a];
        }
        c.inv_spacing[0] = p.model.rd[kZ];
        c.inv_spacing[1] = p.model.rd[kY];
        c.inv_spacing[2] = p.model.rd[kX];
        c.dt = p.model.dt;
        const PlanHandle plan = make_plan(c);
        EXPECT_NE(plan, nullptr);
        murv_native_buffer_set set = buffer_set(p, out.state);
        murv_native_storage storage;
        // Zeroing first leaves every field not set below at zero.
        std::memset(&storage, 0, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.buffer_count = 6;
        // One snapshot is a whole grid of T.
        storage.snapshot_bytes = g.cells() * static_cast<i64>(sizeof(T));
        // All six stream slots of the outcome are handed to the call, so the native path fills the
        // same arrays the kernel jobs would.
        for (int j = 0; j < 6; ++j) storage.buffers[j] = out.streams.slot[j].data();
        EXPECT_EQ(murv_native_execute_forward(plan.get(), &set, &storage, nullptr), MURV_NATIVE_OK);
    } else {
        const murv_forward_storage record = storage_record(out.streams);
        run_kernel<V>(p, out.state, 0, kNt, stores ? &record : nullptr, kStepRatio);
    }
    return out;
}

template <typename T>
void expect_same(const Outcome<T>& got, const Outcome<T>& want, const std::string& what) {
    expect_same_state(got.state, want.state, what);
    expect_same_streams(got.streams, want.streams, what);
}

template <class V>
void check_concurrent_runs() {
    using T = typename V::Real;
    // Distinct seeds give each job kind its own problem.
    const std::vector<Job> list = {{Kind::streams, 100}, {Kind::dispersion, 200}, {Kind::execute, 300}};
    // The reference results come from running each job alone, in order, before any thread starts.
    std::vector<Outcome<T>> alone;
    for (const Job& job : list) alone.push_back(run<V>(job));

    // Every job twice, all at once.
    constexpr int kCopies = 2;
    // Two copies of three jobs make six threads; thread i runs job i % 3, so threads 0 and 3 both
    // run the streams job with seed 100.
    const std::size_t n = list.size() * kCopies;
    // The vector is sized up front, so each thread writes only its own slot and nothing
    // reallocates while threads run.
    std::vector<Outcome<T>> together(n);
    std::latch start(static_cast<std::ptrdiff_t>(n));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            // No thread starts its run until all n have arrived, which makes the runs overlap.
            start.arrive_and_wait();
            together[i] = run<V>(list[i % list.size()]);
        });
    }
    for (std::thread& t : threads) t.join();

    for (std::size_t i = 0; i < n; ++i) {
        expect_same(together[i], alone[i % list.size()],
                    "accuracy " + std::to_string(V::accuracy) + ", job " + std::to_string(i));
    }
}

template <typename T>
class Em3dConcurrency : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Em3dConcurrency, Types);

// Each element type is checked at accuracies 2 and 8.
TYPED_TEST(Em3dConcurrency, RunsOnSeveralThreadsEqualRunsOneAfterAnother) {
    check_concurrent_runs<Variant<2, TypeParam>>();
    check_concurrent_runs<Variant<8, TypeParam>>();
}

}  // namespace
