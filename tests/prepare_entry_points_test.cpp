// Operations 4-7 as a host runs them: every exported name of a role, the
// entry points reached by murv_native_execute_forward, and the statuses of
// the entry points.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <memory>
#include <vector>

#include "prepare_fixtures.hpp"

namespace prep_test {
namespace {

// Slots of operations 4-7.
enum Slot : int {
    // Indices into murv_native_buffer_set::buffers. The entry points read each array of operations
    // 4-7 at these fixed positions, so a renumbering here must match theirs.
    kEpsilon = 0,
    kSigma = 1,
    kMu = 2,
    kCa = 3,
    kCb = 4,
    kCq = 5,
    kDeltaEpsilon = 6,
    kDeltaSigma = 7,
    kDeltaCa = 8,
    kDeltaCb = 9,
    // Slots 10-16 belong to the source roles; the material roles use slots 0-9.
    kSourceAmplitudes = 10,
    kSourceLocations = 11,
    kPreparedSource = 12,
    kGradPreparedSource = 13,
    kGradSourceAmplitudes = 14,
    kGradEpsilon = 15,
    kGradSigma = 16,
};

// Every array of operations 4-7 for one small problem. Outputs start as a
// fixed pattern, so two instances that saw the same calls are byte-equal.
template <typename T>
struct PrepArrays {
    // Each input gets its own last argument (101-105), so the inputs differ from one another while
    // any two PrepArrays instances hold identical inputs.
    Material<T> m{37, 101};
    std::vector<T> delta_epsilon = uniform<T>(37, -1.0, 1.0, 102);
    std::vector<T> delta_sigma = uniform<T>(37, -1.0, 1.0, 103);
    // Outputs start at -1 so that a write shows up, and so that fresh instances compare
    // byte-equal.
    std::vector<T> ca = std::vector<T>(37, T(-1)), cb = ca, cq = ca, delta_ca = ca, delta_cb = ca;
    SourceProblem<T> s{true, 104};
    std::vector<T> prepared = std::vector<T>(s.series(), T(-1)), grad_amplitudes = prepared;
    // The two material gradients start from non-constant values sized by cb_size(); grad_sigma is
    // a copy of grad_epsilon.
    std::vector<T> grad_epsilon = uniform<T>(s.cb_size(), -1.0, 1.0, 105), grad_sigma = grad_epsilon;

    // Fills all seventeen slots whatever the operation. Only slot kCb differs: operations 4 and 5
    // get the material's cb output, and operations 6 and 7 get the source problem's cb input.
    murv_native_buffer_set buffer_set(std::uint32_t operation) {
        murv_native_buffer_set b = empty_buffer_set();
        const bool material = operation <= MURV_NATIVE_OP_PREPARE_BORN_MATERIAL;
        b.buffers[kEpsilon] = m.epsilon.data();
        b.buffers[kSigma] = m.sigma.data();
        b.buffers[kMu] = m.mu.data();
        b.buffers[kCa] = ca.data();
        b.buffers[kCb] = material ? cb.data() : s.cb.data();
        b.buffers[kCq] = cq.data();
        b.buffers[kDeltaEpsilon] = delta_epsilon.data();
        b.buffers[kDeltaSigma] = delta_sigma.data();
        b.buffers[kDeltaCa] = delta_ca.data();
        b.buffers[kDeltaCb] = delta_cb.data();
        b.buffers[kSourceAmplitudes] = s.amplitudes.data();
        b.buffers[kSourceLocations] = s.locations.data();
        b.buffers[kPreparedSource] = prepared.data();
        b.buffers[kGradPreparedSource] = s.grad_prepared.data();
        b.buffers[kGradSourceAmplitudes] = grad_amplitudes.data();
        b.buffers[kGradEpsilon] = grad_epsilon.data();
        b.buffers[kGradSigma] = grad_sigma.data();
        return b;
    }

    // A plan configuration for `operation` that covers these arrays.
    murv_native_plan_config config(int ndim, std::uint32_t operation, std::uint32_t accuracy) const {
        murv_native_plan_config c = preparation_config(ndim, operation, dtype_of<T>(), accuracy);
        c.dt = 1.1e-11;          // not a float: float variants must convert it
        c.source_scale = 1.3;    // likewise
        // Requests batched cb and both material gradients, so operation 7 writes all of its
        // outputs.
        c.flags = MURV_FLAG_CB_BATCHED | MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;
        // Material roles are sized by the material's cell count. Source roles take all four counts
        // from the source problem.
        if (operation <= MURV_NATIVE_OP_PREPARE_BORN_MATERIAL) {
            c.n_cells = m.size();
        } else {
            c.n_cells = s.n_cells;
            c.nt = s.nt;
            c.n_shots = s.n_shots;
            c.n_sources_per_shot = s.n_sources;
        }
        return c;
    }

    // The kernel of `operation` called directly with the configuration's
    // values in T.
    void run_kernel(const murv_native_plan_config& c) {
        // Converted to T once, as the entry points are expected to do with the double fields of
        // the configuration.
        const T dt = static_cast<T>(c.dt);
        const T scale = static_cast<T>(c.source_scale);
        // Variant 0 of each role serves as the reference; AllNamesOfARoleAreBitIdentical shows
        // every variant matches it.
        const auto& k = kernels<T>();
        // Callers pass only the four values in kOperations, so `default` is operation 7, the
        // source VJP.
        switch (c.operation) {
        case MURV_NATIVE_OP_PREPARE_MATERIAL:
            // Parameter order differs by role: n_cells comes before dt here, but last for
            // prepare_born_material.
            k.prepare_material[0].fn(m.epsilon.data(), m.sigma.data(), m.mu.data(), ca.data(), cb.data(), cq.data(),
                                     c.n_cells, dt);
            break;
        case MURV_NATIVE_OP_PREPARE_BORN_MATERIAL:
            k.prepare_born_material[0].fn(m.epsilon.data(), m.sigma.data(), m.mu.data(), delta_epsilon.data(),
                                          delta_sigma.data(), ca.data(), cb.data(), cq.data(), dt, delta_ca.data(),
                                          delta_cb.data(), c.n_cells);
            break;
        case MURV_NATIVE_OP_PREPARE_SOURCE:
            k.prepare_source[0].fn(s.amplitudes.data(), s.cb.data(), s.locations.data(), prepared.data(), c.nt,
                                   c.n_shots, c.n_sources_per_shot, c.n_cells, scale,
                                   (c.flags & MURV_FLAG_CB_BATCHED) != 0);
            break;
        default:
            k.source_vjp[0].fn(s.amplitudes.data(), s.cb.data(), s.locations.data(), s.grad_prepared.data(),
                               grad_amplitudes.data(), grad_epsilon.data(), grad_sigma.data(), c.nt, scale, dt,
                               c.n_shots, c.n_sources_per_shot, c.n_cells, (c.flags & MURV_FLAG_CB_BATCHED) != 0,
                               (c.flags & MURV_FLAG_EPSILON_REQUIRES_GRAD) != 0,
                               (c.flags & MURV_FLAG_SIGMA_REQUIRES_GRAD) != 0);
            break;
        }
    }

    // Every array the operations may write.
    std::vector<std::vector<unsigned char>> outputs() const {
        // The nine writable arrays, in a fixed order, as bytes; inputs are left out. Two instances
        // compare equal only if every output matches byte for byte.
        return {bytes(ca),       bytes(cb),       bytes(cq),        bytes(delta_ca),     bytes(delta_cb),
                bytes(prepared), bytes(grad_amplitudes), bytes(grad_epsilon), bytes(grad_sigma)};
    }

    template <typename U>
    static constexpr std::uint32_t dtype_of() {
        // Maps the element type to its dtype code: double gives float64, anything else float32.
        return std::is_same_v<U, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32;
    }
};

// Lets unique_ptr release a plan through the library's destroy call.
struct PlanDeleter {
    void operator()(murv_native_plan_record* p) const { murv_native_plan_destroy(p); }
};
using PlanHandle = std::unique_ptr<murv_native_plan_record, PlanDeleter>;

// Uses EXPECT rather than ASSERT so that a refusal still returns a (NULL) handle; callers ASSERT
// on it.
PlanHandle make_plan(const murv_native_plan_config& c) {
    murv_native_plan plan = nullptr;
    EXPECT_EQ(murv_native_plan_create(&c, &plan), MURV_NATIVE_OK);
    return PlanHandle(plan);
}

// Operations 4-7 in order: material, Born material, source, source VJP.
constexpr std::uint32_t kOperations[] = {MURV_NATIVE_OP_PREPARE_MATERIAL, MURV_NATIVE_OP_PREPARE_BORN_MATERIAL,
                                         MURV_NATIVE_OP_PREPARE_SOURCE, MURV_NATIVE_OP_SOURCE_VJP};

template <typename T>
class PreparationVariants : public ::testing::Test {};
// Runs each typed test once per element type in ElementTypes.
TYPED_TEST_SUITE(PreparationVariants, ElementTypes, ElementTypeNames);

// The names of each role in T (TM2D and EM3D, every accuracy: eight of the
// sixteen per role) give bit-identical results on the same inputs.
TYPED_TEST(PreparationVariants, AllNamesOfARoleAreBitIdentical) {
    using T = TypeParam;
    // Eight variants per role and type: two families times four accuracies.
    const auto& k = kernels<T>();
    ASSERT_EQ(k.prepare_material.size(), 8u);
    ASSERT_EQ(k.prepare_born_material.size(), 8u);
    ASSERT_EQ(k.prepare_source.size(), 8u);
    ASSERT_EQ(k.source_vjp.size(), 8u);
    std::vector<std::vector<unsigned char>> first;
    // Every variant works on a fresh PrepArrays, so all eight start from identical inputs and
    // outputs.
    for (std::size_t v = 0; v < 8; ++v) {
        PrepArrays<T> a;
        // The scale comes from the source problem itself, not from the 1.3 that config() sets.
        const T dt = static_cast<T>(kDt), scale = a.s.source_scale;
        k.prepare_material[v].fn(a.m.epsilon.data(), a.m.sigma.data(), a.m.mu.data(), a.ca.data(), a.cb.data(),
                                 a.cq.data(), a.m.size(), dt);
        // Separate arrays keep the Born call from overwriting the ca, cb and cq that
        // prepare_material just wrote.
        std::vector<T> born_ca(37), born_cb(37), born_cq(37);
        k.prepare_born_material[v].fn(a.m.epsilon.data(), a.m.sigma.data(), a.m.mu.data(), a.delta_epsilon.data(),
                                      a.delta_sigma.data(), born_ca.data(), born_cb.data(), born_cq.data(), dt,
                                      a.delta_ca.data(), a.delta_cb.data(), a.m.size());
        k.prepare_source[v].fn(a.s.amplitudes.data(), a.s.cb.data(), a.s.locations.data(), a.prepared.data(), a.s.nt,
                               a.s.n_shots, a.s.n_sources, a.s.n_cells, scale, true);
        k.source_vjp[v].fn(a.s.amplitudes.data(), a.s.cb.data(), a.s.locations.data(), a.s.grad_prepared.data(),
                           a.grad_amplitudes.data(), a.grad_epsilon.data(), a.grad_sigma.data(), a.s.nt, scale, dt,
                           a.s.n_shots, a.s.n_sources, a.s.n_cells, true, true, true);
        std::vector<std::vector<unsigned char>> out = a.outputs();
        out.push_back(bytes(born_ca));
        // Variant 0 is the reference. Checking that grad_epsilon moved from its start rules out
        // eight variants that agree only because none of them wrote anything.
        if (v == 0) {
            first = out;
            ASSERT_NE(bytes(a.grad_epsilon), bytes(PrepArrays<T>().grad_epsilon));  // something was computed
        } else {
            EXPECT_EQ(out, first) << k.prepare_material[v].name;
        }
    }
}

// murv_native_execute_forward reaches the entry point of every family,
// accuracy and element type, which reads the slots and the configuration
// (dt and source_scale converted to T) exactly as the kernel's parameters.
TYPED_TEST(PreparationVariants, ExecuteForwardAgreesWithDirectKernelCalls) {
    using T = TypeParam;
    // 2 families × 4 accuracies × 4 operations = 32 runs per element type.
    for (int ndim : {2, 3}) {
        for (std::uint32_t accuracy : {2u, 4u, 6u, 8u}) {
            for (std::uint32_t op : kOperations) {
                // Two fresh instances: one is run through a plan, the other through the kernel
                // directly.
                PrepArrays<T> through_plan, direct;
                const murv_native_plan_config c = through_plan.config(ndim, op, accuracy);
                const PlanHandle plan = make_plan(c);
                ASSERT_NE(plan, nullptr);
                const murv_native_buffer_set b = through_plan.buffer_set(op);
                // Storage and workspace are NULL: the preparation roles need neither.
                ASSERT_EQ(murv_native_execute_forward(plan.get(), &b, nullptr, nullptr), MURV_NATIVE_OK);
                direct.run_kernel(c);
                EXPECT_EQ(through_plan.outputs(), direct.outputs()) << ndim << " " << accuracy << " " << op;
                // Equality with the direct call alone could hold if both did nothing, so the
                // outputs must also differ from an untouched instance.
                EXPECT_NE(through_plan.outputs(), PrepArrays<T>().outputs()) << "nothing written for " << op;
            }
        }
    }
}

// 64 = 4 roles × 2 families × 4 accuracies × 2 element types.
TEST(PreparationEntryPoints, AreAllPresent) { EXPECT_EQ(preparation_entry_points().size(), 64u); }

// A NULL configuration or buffer set: status 1, and no array is touched.
TEST(PreparationEntryPoints, NullConfigurationOrBufferSetIsAnInvalidArgument) {
    // Both element types' arrays are checked, so a refused call must leave the float and the
    // double outputs alike.
    for (const Entry& e : preparation_entry_points()) {
        PrepArrays<double> arrays;
        PrepArrays<float> arrays_f;
        const auto before = arrays.outputs();
        const auto before_f = arrays_f.outputs();
        murv_native_buffer_set b = e.dtype == MURV_DTYPE_FLOAT64 ? arrays.buffer_set(e.operation)
                                                                 : arrays_f.buffer_set(e.operation);
        const murv_native_plan_config c = arrays.config(e.ndim, e.operation, e.accuracy);
        EXPECT_EQ(e.fn(nullptr, &b, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT) << e.name;
        EXPECT_EQ(e.fn(&c, nullptr, nullptr, nullptr), MURV_NATIVE_INVALID_ARGUMENT) << e.name;
        EXPECT_EQ(arrays.outputs(), before) << e.name;
        EXPECT_EQ(arrays_f.outputs(), before_f) << e.name;
    }
}

// Sizes with nothing to do: status 0, no array touched, and no slot needed.
struct EmptyCase {
    const char* name;
    std::uint32_t operation;
    std::int64_t n_cells, nt, n_shots, n_sources;
};
// Lets gtest print a case by its name.
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

// For material roles a non-positive n_cells is enough. For source roles any one non-positive count
// among nt, n_shots and sources per shot means there is nothing to do.
const EmptyCase kEmptyCases[] = {
    {"material_no_cells", MURV_NATIVE_OP_PREPARE_MATERIAL, 0, 1, 1, 1},
    {"material_negative_cells", MURV_NATIVE_OP_PREPARE_MATERIAL, -4, 1, 1, 1},
    {"born_no_cells", MURV_NATIVE_OP_PREPARE_BORN_MATERIAL, 0, 1, 1, 1},
    {"born_negative_cells", MURV_NATIVE_OP_PREPARE_BORN_MATERIAL, -4, 1, 1, 1},
    {"source_no_steps", MURV_NATIVE_OP_PREPARE_SOURCE, 10, 0, 3, 4},
    {"source_no_shots", MURV_NATIVE_OP_PREPARE_SOURCE, 10, 4, 0, 4},
    {"source_no_sources", MURV_NATIVE_OP_PREPARE_SOURCE, 10, 4, 3, 0},
    {"source_two_negative_counts", MURV_NATIVE_OP_PREPARE_SOURCE, 10, -1, 3, -4},
    {"vjp_no_steps", MURV_NATIVE_OP_SOURCE_VJP, 10, 0, 3, 4},
    {"vjp_no_shots", MURV_NATIVE_OP_SOURCE_VJP, 10, 4, 0, 4},
    {"vjp_negative_sources", MURV_NATIVE_OP_SOURCE_VJP, 10, 4, 3, -4},
    {"vjp_two_negative_counts", MURV_NATIVE_OP_SOURCE_VJP, 10, -4, -3, 4},
};

class PreparationNothingToDo : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(PreparationNothingToDo, AnswersOkAndTouchesNothing) {
    const EmptyCase ec = GetParam();
    for (const Entry& e : preparation_entry_points()) {
        // Only the float64 entries of the case's operation: eight per case.
        if (e.operation != ec.operation || e.dtype != MURV_DTYPE_FLOAT64) continue;
        PrepArrays<double> arrays;
        const auto before = arrays.outputs();
        murv_native_plan_config c = arrays.config(e.ndim, e.operation, e.accuracy);
        c.n_cells = ec.n_cells;
        c.nt = ec.nt;
        c.n_shots = ec.n_shots;
        c.n_sources_per_shot = ec.n_sources;
        const murv_native_buffer_set b = arrays.buffer_set(e.operation);
        EXPECT_EQ(e.fn(&c, &b, nullptr, nullptr), MURV_NATIVE_OK) << e.name;
        EXPECT_EQ(arrays.outputs(), before) << e.name;
        // With every slot NULL the call still succeeds, so no array is read when there is no work.
        const murv_native_buffer_set no_arrays = empty_buffer_set();
        EXPECT_EQ(e.fn(&c, &no_arrays, nullptr, nullptr), MURV_NATIVE_OK) << e.name;

        // Counts a plan accepts run through the execute function alike.
        murv_native_plan plan = nullptr;
        // Plan creation refuses some of these counts (negative nt or n_shots, or operation 4 with
        // zero cells, as plan_test shows), so only accepted ones go through execute.
        if (murv_native_plan_create(&c, &plan) == MURV_NATIVE_OK) {
            EXPECT_EQ(murv_native_execute_forward(plan, &b, nullptr, nullptr), MURV_NATIVE_OK) << e.name;
            EXPECT_EQ(arrays.outputs(), before) << e.name;
            murv_native_plan_destroy(plan);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PreparationNothingToDo, ::testing::ValuesIn(kEmptyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Storage and workspace are never read by the preparation entry points
// (pointers that would fault if followed), and the execute function ignores
// a storage record that operations 0-3 would refuse.
TEST(PreparationEntryPoints, NeverReadStorageOrWorkspace) {
    const auto* bad_storage = reinterpret_cast<const murv_native_storage*>(std::uintptr_t{16});
    const auto* bad_workspace = reinterpret_cast<const murv_native_workspace*>(std::uintptr_t{32});
    for (const Entry& e : preparation_entry_points()) {
        if (e.dtype != MURV_DTYPE_FLOAT64) continue;
        PrepArrays<double> arrays, expected;
        const murv_native_plan_config c = arrays.config(e.ndim, e.operation, e.accuracy);
        const murv_native_buffer_set b = arrays.buffer_set(e.operation);
        EXPECT_EQ(e.fn(&c, &b, bad_storage, bad_workspace), MURV_NATIVE_OK) << e.name;
        // A result equal to the direct kernel call shows the bogus pointers changed nothing.
        expected.run_kernel(c);
        EXPECT_EQ(arrays.outputs(), expected.outputs()) << e.name;
    }

    PrepArrays<float> arrays;
    const murv_native_plan_config c = arrays.config(3, MURV_NATIVE_OP_PREPARE_MATERIAL, 6);
    const PlanHandle plan = make_plan(c);
    // Has a valid header but is otherwise zeroed, with buffer_count 17.
    murv_native_storage storage{};
    storage.abi_version = MURV_NATIVE_ABI_VERSION;
    storage.struct_size = sizeof storage;
    storage.buffer_count = 17;
    const murv_native_buffer_set b = arrays.buffer_set(c.operation);
    EXPECT_EQ(murv_native_execute_forward(plan.get(), &b, &storage, nullptr), MURV_NATIVE_OK);
    // The execute call still produced results despite that storage record.
    EXPECT_NE(arrays.outputs(), PrepArrays<float>().outputs());
}

// Operation 7 without a material gradient: the amplitudes slot may be NULL.
TEST(PreparationEntryPoints, SourceVjpNeedsNoAmplitudesWithoutMaterialGradient) {
    // Two flag sets: no material gradient, and an epsilon gradient only. Batched cb is present in
    // both, and a sigma gradient is never requested.
    for (std::uint32_t flags : {0u, MURV_FLAG_CB_BATCHED | MURV_FLAG_EPSILON_REQUIRES_GRAD}) {
        PrepArrays<double> arrays, expected;
        murv_native_plan_config c = arrays.config(2, MURV_NATIVE_OP_SOURCE_VJP, 4);
        c.flags = flags | MURV_FLAG_CB_BATCHED;
        murv_native_buffer_set b = arrays.buffer_set(c.operation);
        // With no amplitudes and no epsilon-gradient array, the call must still succeed.
        b.buffers[kSourceAmplitudes] = nullptr;
        b.buffers[kGradEpsilon] = nullptr;  // requested (in the second case) but absent: not produced
        const PlanHandle plan = make_plan(c);
        EXPECT_EQ(murv_native_execute_forward(plan.get(), &b, nullptr, nullptr), MURV_NATIVE_OK) << flags;
        // The reference run asks for no material gradient at all. The plan run, which asked for an
        // epsilon gradient but gave no array for it, must match it exactly.
        expected.run_kernel([&] {
            murv_native_plan_config no_material = c;
            no_material.flags = MURV_FLAG_CB_BATCHED;
            return no_material;
        }());
        EXPECT_EQ(arrays.outputs(), expected.outputs()) << flags;
        // The amplitude gradient is still produced when the material gradients are skipped.
        EXPECT_NE(arrays.grad_amplitudes, PrepArrays<double>().grad_amplitudes) << flags;
    }
}

}  // namespace
}  // namespace prep_test
