// Valid requests at the edges of what a plan allows: one gradient of two
// requested, its output slot left NULL, in a one-shot reverse call; snapshot
// storage with no stream due at steps near the top of the int64 range. Each
// gives what the full request gives, bit for bit, and touches nothing else.
// Under the sanitizers these also show that no pointer is formed from an
// absent array and that no offset of a stream that is not written overflows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tm2d_host_fixtures.hpp"

namespace {

using tm2d_host::Host;
using tm2d_host::i64;
using tm2d_host::same_bits;
using tm2d_host::Setup;
namespace sl = murv::slot::tm;

template <typename T>
class Tm2dPartialRequests : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Tm2dPartialRequests, Types);

constexpr std::uint32_t kAccuracies[] = {2, 4, 6, 8};

std::vector<int> adjoint_slots() {
    std::vector<int> slots;
    for (int s = sl::adjoint::lambda_ey; s <= sl::adjoint::lambda_psi_ey_x; ++s) slots.push_back(s);
    return slots;
}

// A one-shot reverse call of operation 1 (permittivity, conductivity) or 2
// (delta_ca, delta_cb) that asks for one gradient of two, the other output
// slot NULL, equals that gradient of the call that asks for both, in both
// storage formats and with stored steps one or two apart. The call's lowest
// stored step holds a non-zero snapshot.
TYPED_TEST(Tm2dPartialRequests, OneShotReverseWithOneGradientEqualsThatGradientOfBoth) {
    using T = TypeParam;
    struct Case {
        std::uint32_t operation;
        std::uint32_t store;  // flags the forward half needs besides the gradients
        std::uint32_t flag;   // the one gradient asked for
        std::uint32_t other;
        int kept, dropped, source_gradient;
    };
    constexpr std::uint32_t born_store = MURV_FLAG_TM2D_STORE_E_SNAPSHOTS | MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS;
    const Case cases[] = {
        {MURV_NATIVE_OP_VJP, 0, MURV_FLAG_EPSILON_REQUIRES_GRAD, MURV_FLAG_SIGMA_REQUIRES_GRAD, sl::v1::grad_epsilon,
         sl::v1::grad_sigma, sl::v1::grad_prepared_source},
        {MURV_NATIVE_OP_VJP, 0, MURV_FLAG_SIGMA_REQUIRES_GRAD, MURV_FLAG_EPSILON_REQUIRES_GRAD, sl::v1::grad_sigma,
         sl::v1::grad_epsilon, sl::v1::grad_prepared_source},
        {MURV_NATIVE_OP_JVP, born_store, MURV_FLAG_DELTA_CA_REQUIRES_GRAD, MURV_FLAG_DELTA_CB_REQUIRES_GRAD,
         sl::grad_delta_ca, sl::grad_delta_cb, sl::v2::grad_delta_prepared_source},
        {MURV_NATIVE_OP_JVP, born_store, MURV_FLAG_DELTA_CB_REQUIRES_GRAD, MURV_FLAG_DELTA_CA_REQUIRES_GRAD,
         sl::grad_delta_cb, sl::grad_delta_ca, sl::v2::grad_delta_prepared_source},
    };
    for (const Case& c : cases) {
        for (std::uint32_t accuracy : kAccuracies) {
            for (std::int32_t format : {MURV_STORAGE_FORMAT_FULL, MURV_STORAGE_FORMAT_BF16}) {
                for (i64 ratio : {1, 2}) {
                    const std::string what = "operation " + std::to_string(c.operation) + " flag " +
                                             std::to_string(c.flag) + " a" + std::to_string(accuracy) + " format " +
                                             std::to_string(format) + " ratio " + std::to_string(ratio);
                    Setup s;
                    s.operation = c.operation;
                    s.accuracy = accuracy;
                    s.flags = c.store | c.flag | c.other;
                    s.storage = true;
                    s.storage_format = format;
                    s.nt = 7;
                    s.step_ratio = ratio;
                    s.snapshots = (s.nt - 1) / ratio + 1;
                    Host<T> forward(s, 11);
                    ASSERT_EQ(forward.forward(), MURV_NATIVE_OK) << what;

                    Setup r = s;
                    r.step_offset = s.nt;
                    Host<T> full(r, 12);
                    full.use_snapshots_of(forward);
                    ASSERT_EQ(full.reverse(), MURV_NATIVE_OK) << what;

                    Setup one = r;
                    one.flags = c.store | c.flag;
                    Host<T> partial(one, 12);
                    partial.use_snapshots_of(forward);
                    partial.drop(c.dropped);
                    ASSERT_EQ(partial.reverse(), MURV_NATIVE_OK) << what;
                    for (int slot : adjoint_slots()) {
                        EXPECT_TRUE(same_bits(partial.reals[slot], full.reals[slot])) << what << ": slot " << slot;
                    }
                    EXPECT_TRUE(same_bits(partial.reals[c.kept], full.reals[c.kept])) << what << ": the gradient";
                    EXPECT_TRUE(same_bits(partial.reals[c.source_gradient], full.reals[c.source_gradient]))
                        << what << ": the source gradient";
                }
            }
        }
    }
}

// Forward halves near the top of the step range (step_offset 2^61, every
// step a stored one): storage that names no due stream, or whose stream could
// only sit beyond any buffer, changes nothing but what the same call without
// storage changes, and its buffers keep every byte.
TYPED_TEST(Tm2dPartialRequests, StorageAtStepsNearTheTopOfTheRangeWritesNoStream) {
    using T = TypeParam;
    struct Case {
        std::uint32_t operation, flags;
        const char* what;
    };
    const Case cases[] = {
        {MURV_NATIVE_OP_FORWARD, 0, "forward, no stream requested"},
        {MURV_NATIVE_OP_VJP, MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD,
         "forward half of a gradient plan, snapshot beyond any buffer"},
        {MURV_NATIVE_OP_JVP, 0, "Born forward, no stream requested"},
        {MURV_NATIVE_OP_JVP, MURV_FLAG_TM2D_STORE_E_SNAPSHOTS | MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS,
         "Born forward, snapshot beyond any buffer"},
    };
    for (std::uint32_t accuracy : kAccuracies) {
        for (std::int32_t format : {MURV_STORAGE_FORMAT_FULL, MURV_STORAGE_FORMAT_BF16}) {
            for (const Case& c : cases) {
                const std::string what = std::string(c.what) + ", a" + std::to_string(accuracy) + " format " +
                                         std::to_string(format);
                Setup s;
                s.operation = c.operation;
                s.accuracy = accuracy;
                s.flags = c.flags;
                s.n_sources = 0;  // time series are indexed by the absolute step
                s.n_receivers = 0;
                s.series_steps = 1;
                s.step_offset = i64{1} << 61;
                s.nt = 3;
                s.storage_format = format;
                // The same call without storage; a gradient plan's forward
                // half needs storage, so its reference is the plain forward.
                Setup reference = s;
                if (c.operation == MURV_NATIVE_OP_VJP) {
                    reference.operation = MURV_NATIVE_OP_FORWARD;
                    reference.flags = 0;
                }
                Host<T> plain(reference, 31);
                Setup stored = s;
                stored.storage = true;
                stored.snapshots = 2;
                Host<T> with_storage(stored, 31);
                for (auto& buffer : with_storage.snapshots) buffer.assign(buffer.size(), static_cast<T>(-999.25));
                const auto untouched = with_storage.snapshots;

                ASSERT_EQ(plain.forward(), MURV_NATIVE_OK) << what;
                ASSERT_EQ(with_storage.forward(), MURV_NATIVE_OK) << what;
                for (int slot = 0; slot < MURV_NATIVE_BUFFER_SLOTS; ++slot) {
                    EXPECT_TRUE(same_bits(with_storage.reals[slot], plain.reals[slot])) << what << ": slot " << slot;
                }
                for (std::size_t i = 0; i < untouched.size(); ++i) {
                    EXPECT_TRUE(same_bits(with_storage.snapshots[i], untouched[i])) << what << ": storage buffer " << i;
                }
            }
        }
    }
}

}  // namespace
