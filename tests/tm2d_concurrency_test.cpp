// Calls that share no arrays do not interact: forward runs (with and without
// dispersion), gradient runs (forward half, then reverse half) and Born runs
// with their adjoints, each on its own arrays, run on several threads at once
// and give bit for bit what they give one after another. The grids are large
// enough that the calls overlap in time; the ThreadSanitizer build runs this
// test too.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tm2d_host_fixtures.hpp"

namespace {

using tm2d_host::Host;
using tm2d_host::i64;
using tm2d_host::same_bits;
using tm2d_host::Setup;

// One job: a forward half, and for operations 1 and 2 the reverse half of
// the same plan on the snapshots the forward half stored.
struct Job {
    Setup setup;
    std::uint64_t seed;
};

template <typename T>
struct Outcome {
    std::unique_ptr<Host<T>> forward, reverse;
};

template <typename T>
Outcome<T> run(const Job& job) {
    Outcome<T> out;
    out.forward = std::make_unique<Host<T>>(job.setup, job.seed);
    EXPECT_EQ(out.forward->forward(), MURV_NATIVE_OK);
    if (job.setup.operation != MURV_NATIVE_OP_FORWARD) {
        Setup r = job.setup;
        r.step_offset = job.setup.step_offset + job.setup.nt;
        out.reverse = std::make_unique<Host<T>>(r, job.seed + 1);
        out.reverse->use_snapshots_of(*out.forward);
        EXPECT_EQ(out.reverse->reverse(), MURV_NATIVE_OK);
    }
    return out;
}

template <typename T>
void expect_same(const Host<T>& got, const Host<T>& want, const std::string& what) {
    for (int slot = 0; slot < MURV_NATIVE_BUFFER_SLOTS; ++slot) {
        EXPECT_TRUE(same_bits(got.reals[slot], want.reals[slot])) << what << ": slot " << slot;
    }
    ASSERT_EQ(got.snapshots.size(), want.snapshots.size()) << what;
    for (std::size_t i = 0; i < got.snapshots.size(); ++i) {
        EXPECT_TRUE(same_bits(got.snapshots[i], want.snapshots[i])) << what << ": storage buffer " << i;
    }
}

std::vector<Job> jobs(std::uint32_t accuracy) {
    std::vector<Job> list;
    Setup base;
    base.accuracy = accuracy;
    base.n_shots = 2;
    base.ny = 96;
    base.nx = 88;
    base.pml = 10;
    base.nt = 12;
    base.n_sources = 3;
    base.n_receivers = 5;

    Setup forward = base;
    list.push_back({forward, 100});

    Setup dispersive = base;
    dispersive.flags = MURV_FLAG_DISPERSION;
    dispersive.n_poles = 2;
    list.push_back({dispersive, 150});

    Setup gradient = base;
    gradient.operation = MURV_NATIVE_OP_VJP;
    gradient.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;
    gradient.storage = true;
    gradient.step_ratio = 2;
    gradient.snapshots = (gradient.nt - 1) / gradient.step_ratio + 1;
    list.push_back({gradient, 200});

    Setup one_shot = gradient;  // the folded accumulator path
    one_shot.n_shots = 1;
    one_shot.storage_format = MURV_STORAGE_FORMAT_BF16;
    list.push_back({one_shot, 300});

    Setup born = base;
    born.operation = MURV_NATIVE_OP_JVP;
    born.flags = MURV_FLAG_TM2D_STORE_E_SNAPSHOTS | MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS |
                 MURV_FLAG_DELTA_CA_REQUIRES_GRAD | MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
    born.storage = true;
    born.snapshots = born.nt;
    list.push_back({born, 400});
    return list;
}

template <typename T>
class Tm2dConcurrency : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Tm2dConcurrency, Types);

TYPED_TEST(Tm2dConcurrency, RunsOnSeveralThreadsEqualRunsOneAfterAnother) {
    using T = TypeParam;
    for (std::uint32_t accuracy : {2u, 8u}) {
        const std::vector<Job> list = jobs(accuracy);
        std::vector<Outcome<T>> alone;
        for (const Job& job : list) alone.push_back(run<T>(job));

        // Every job twice, all at once.
        constexpr int kCopies = 2;
        const std::size_t n = list.size() * kCopies;
        std::vector<Outcome<T>> together(n);
        std::latch start(static_cast<std::ptrdiff_t>(n));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                together[i] = run<T>(list[i % list.size()]);
            });
        }
        for (std::thread& t : threads) t.join();

        for (std::size_t i = 0; i < n; ++i) {
            const Outcome<T>& want = alone[i % list.size()];
            const std::string what = "accuracy " + std::to_string(accuracy) + ", job " + std::to_string(i);
            expect_same(*together[i].forward, *want.forward, what + " forward half");
            if (want.reverse) expect_same(*together[i].reverse, *want.reverse, what + " reverse half");
        }
    }
}

}  // namespace
