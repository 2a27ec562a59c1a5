// EM3D operations 2 and 3 at the front door, in every variant: the plan, the
// buffer set and the storage reach the storing Born forward kernel through
// murv_native_execute_forward and through the JVP entry points called
// directly; the storage record is passed on (an uncounted buffer is passed as
// null); a missing record, and a plan asking for a gradient whose streams the
// storage cannot hold, are refused with every byte left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "em3d_born_fixtures.hpp"
#include "em3d_fixtures.hpp"
#include "em3d_reference.hpp"
#include "front_door_fixtures.hpp"
#include "zivoved_A.h"

namespace {

using namespace em3d_test;
using em3d_ref::Fields;
using em3d_ref::Grid;
using em3d_ref::State;
using em3d_born_test::BornProblem;

template <class V>
class Em3dJvpEntry : public ::testing::Test {};
TYPED_TEST_SUITE(Em3dJvpEntry, AllVariants, VariantNames);

constexpr std::uint32_t kStoreE = MURV_FLAG_EM3D_STORE_E_SNAPSHOTS, kStoreCurl = MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS;
constexpr std::uint32_t kGradCa = MURV_FLAG_EPSILON_REQUIRES_GRAD, kGradCb = MURV_FLAG_SIGMA_REQUIRES_GRAD;
constexpr std::uint32_t kGradDeltaCa = MURV_FLAG_DELTA_CA_REQUIRES_GRAD,
                        kGradDeltaCb = MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
constexpr std::uint32_t kBatched = MURV_FLAG_CA_BATCHED | MURV_FLAG_CB_BATCHED | MURV_FLAG_CQ_BATCHED;
constexpr std::uint32_t kEveryGradient = kGradCa | kGradCb | kGradDeltaCa | kGradDeltaCb;

// The twelve storage buffers of operations 2 and 3, in storage order.
constexpr int kStreams = 12;
const char* const kStreamNames[kStreams] = {"e x",    "e y",    "e z",    "curl x",    "curl y",    "curl z",
                                            "e x sc", "e y sc", "e z sc", "curl x sc", "curl y sc", "curl z sc"};
constexpr unsigned kAllStreams = (1u << kStreams) - 1;
constexpr unsigned kBackgroundE = 0x007, kBackgroundCurl = 0x038, kScattered = 0xFC0;

// Inverse spacings that no float holds exactly: the float members must get
// the nearest floats.
constexpr double kInvSpacing[3] = {0.1, 0.3, 0.7};

// --------------------------------------------------------------------------
// A Born problem on random values, and what a call writes.
// --------------------------------------------------------------------------

// A Born problem whose inverse spacings no float holds exactly.
template <typename T>
BornProblem<T> born_problem(const Shape& shape, std::uint64_t seed) {
    BornProblem<T> b = em3d_born_test::random_born_problem<T>(shape, seed);
    for (int a = 0; a < 3; ++a) b.base.model.rd[a] = static_cast<T>(kInvSpacing[a]);
    return b;
}

// Both field sets (non-zero), both recordings (sentinels) and the twelve
// snapshot buffers (sentinels, `rows` rows each).
template <typename T>
struct BornState {
    State<T> bg;  // fields and the background recording
    Fields<T> sc;
    std::vector<T> rec_sc;
    std::vector<T> snap[kStreams];
};

template <typename T>
BornState<T> born_state(const BornProblem<T>& b, i64 rows, std::uint64_t seed) {
    BornState<T> st;
    st.bg = random_state(b.base, seed);
    st.sc = random_state(b.base, seed + 1).fields;
    st.rec_sc = st.bg.receiver_amplitudes;
    const Grid& g = b.base.model.grid;
    for (std::vector<T>& v : st.snap) {
        v.assign(static_cast<std::size_t>(rows * g.n_shots * g.cells()), static_cast<T>(kSnapshotSentinel));
    }
    return st;
}

// What the kernel is told about storage.
struct KernelStorage {
    unsigned given = kAllStreams;  // bit j: buffer j passed (else null)
    i64 format = 0;
    i64 bytes_off = 0;  // snapshot_bytes minus one shot's cells, in elements
    bool store_e = true, store_curl = true;
};

// The kernel of V called directly over steps step_start ... + nt - 1. The
// reserved words hold garbage: the kernel never reads them.
template <class V>
void run_direct(BornProblem<typename V::Real>& b, BornState<typename V::Real>& st, i64 step_start, i64 nt,
                i64 step_ratio, const KernelStorage& ks) {
    using T = typename V::Real;
    em3d_ref::Model<T>& m = b.base.model;
    const Grid& g = m.grid;
    const em3d_ref::Profiles<T>& pr = m.profiles;
    Fields<T>& f = st.bg.fields;
    Fields<T>& s = st.sc;
    auto snap = [&](int j) { return (ks.given >> j) & 1u ? st.snap[j].data() : nullptr; };
    const std::int64_t r0 = -77, r1 = 0x5A5A5A5A;
    em3d_born_test::Born<V>::with_storage(
        m.ca.data(), m.cb.data(), m.cq.data(), b.delta_ca.data(), b.delta_cb.data(),
        data_or_null(b.base.sources.series), data_or_null(b.delta_source), f.ex.data(), m.rd[kZ], m.rd[kY], m.rd[kX],
        f.ey.data(), f.ez.data(), f.hx.data(), f.hy.data(), f.hz.data(), f.psi_ex_y.data(), f.psi_ex_z.data(),
        f.psi_ey_z.data(), f.psi_ey_x.data(), f.psi_ez_x.data(), f.psi_ez_y.data(), f.psi_hx_z.data(),
        f.psi_hx_y.data(), f.psi_hy_x.data(), f.psi_hy_z.data(), f.psi_hz_y.data(), f.psi_hz_x.data(), s.ex.data(),
        s.ey.data(), s.ez.data(), s.hx.data(), s.hy.data(), s.hz.data(), s.psi_ex_y.data(), s.psi_ex_z.data(),
        s.psi_ey_z.data(), s.psi_ey_x.data(), s.psi_ez_x.data(), s.psi_ez_y.data(), s.psi_hx_z.data(),
        s.psi_hx_y.data(), s.psi_hy_x.data(), s.psi_hy_z.data(), s.psi_hz_y.data(), s.psi_hz_x.data(),
        data_or_null(st.rec_sc), data_or_null(st.bg.receiver_amplitudes), snap(0), r0, r1, snap(1), r0, r1, snap(2),
        r0, r1, snap(3), r0, r1, snap(4), r0, r1, snap(5), r0, r1, snap(6), snap(7), snap(8), snap(9), snap(10),
        snap(11), pr.a[kZ].data(), pr.b[kZ].data(), pr.a_h[kZ].data(), pr.b_h[kZ].data(), pr.a[kY].data(),
        pr.b[kY].data(), pr.a_h[kY].data(), pr.b_h[kY].data(), pr.a[kX].data(), pr.b[kX].data(), pr.a_h[kX].data(),
        pr.b_h[kX].data(), pr.k[kZ].data(), pr.k_h[kZ].data(), pr.k[kY].data(), pr.k_h[kY].data(), pr.k[kX].data(),
        pr.k_h[kX].data(), data_or_null(b.base.sources.locations), data_or_null(b.base.receivers.locations), nt,
        g.n_shots, g.n[kZ], g.n[kY], g.n[kX], b.base.sources.per_shot, b.base.receivers.per_shot, step_ratio, 0,
        ks.format, (g.cells() + ks.bytes_off) * static_cast<i64>(sizeof(T)), ks.store_e, ks.store_curl, m.ca_batched,
        m.cb_batched, m.cq_batched, step_start, g.pml0[kZ], g.pml0[kY], g.pml0[kX], g.pml1[kZ], g.pml1[kY],
        g.pml1[kX], b.base.sources.component, b.base.receivers.component);
}

// --------------------------------------------------------------------------
// The records of a call through the front door.
// --------------------------------------------------------------------------

// The buffer set of operations 2 and 3; every slot the JVP entry point does
// not read (4, 23-32, 53-73, 97-127) points at `unread`.
template <typename T>
murv_native_buffer_set jvp_buffer_set(BornProblem<T>& b, BornState<T>& st, void* unread) {
    murv_native_buffer_set set = buffer_set(b.base, st.bg);
    set.buffers[4] = unread;
    for (int slot = MURV_SLOT_EM3D_DISP_A; slot <= MURV_SLOT_EM3D_F01_RECEIVER_AMPLITUDES; ++slot) {
        set.buffers[slot] = unread;
    }
    for (int slot = MURV_SLOT_EM3D_RECEIVER_LOCATIONS + 1; slot < MURV_SLOT_EM3D_DELTA_CA; ++slot) {
        set.buffers[slot] = unread;
    }
    for (int slot = MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES + 1; slot < MURV_NATIVE_BUFFER_SLOTS; ++slot) {
        set.buffers[slot] = unread;
    }
    Fields<T>& s = st.sc;
    const std::pair<int, void*> slots[] = {
        {MURV_SLOT_EM3D_DELTA_CA, b.delta_ca.data()},
        {MURV_SLOT_EM3D_DELTA_CB, b.delta_cb.data()},
        {MURV_SLOT_EM3D_DELTA_PREPARED_SOURCE, data_or_null(b.delta_source)},
        {MURV_SLOT_EM3D_EX_SC, s.ex.data()},
        {MURV_SLOT_EM3D_EY_SC, s.ey.data()},
        {MURV_SLOT_EM3D_EZ_SC, s.ez.data()},
        {MURV_SLOT_EM3D_HX_SC, s.hx.data()},
        {MURV_SLOT_EM3D_HY_SC, s.hy.data()},
        {MURV_SLOT_EM3D_HZ_SC, s.hz.data()},
        {MURV_SLOT_EM3D_PSI_EX_Y_SC, s.psi_ex_y.data()},
        {MURV_SLOT_EM3D_PSI_EX_Z_SC, s.psi_ex_z.data()},
        {MURV_SLOT_EM3D_PSI_EY_Z_SC, s.psi_ey_z.data()},
        {MURV_SLOT_EM3D_PSI_EY_X_SC, s.psi_ey_x.data()},
        {MURV_SLOT_EM3D_PSI_EZ_X_SC, s.psi_ez_x.data()},
        {MURV_SLOT_EM3D_PSI_EZ_Y_SC, s.psi_ez_y.data()},
        {MURV_SLOT_EM3D_PSI_HX_Z_SC, s.psi_hx_z.data()},
        {MURV_SLOT_EM3D_PSI_HX_Y_SC, s.psi_hx_y.data()},
        {MURV_SLOT_EM3D_PSI_HY_X_SC, s.psi_hy_x.data()},
        {MURV_SLOT_EM3D_PSI_HY_Z_SC, s.psi_hy_z.data()},
        {MURV_SLOT_EM3D_PSI_HZ_Y_SC, s.psi_hz_y.data()},
        {MURV_SLOT_EM3D_PSI_HZ_X_SC, s.psi_hz_x.data()},
        {MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES_SC, data_or_null(st.rec_sc)},
        {MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES, data_or_null(st.bg.receiver_amplitudes)},
    };
    for (auto [slot, data] : slots) set.buffers[slot] = data;
    return set;
}

// What a host puts in the storage record.
struct StorageGiven {
    std::uint32_t count = kStreams;
    std::int32_t format = MURV_STORAGE_FORMAT_FULL;
    i64 bytes_off = 0;       // snapshot_bytes minus one shot's cells, in elements
    unsigned null_mask = 0;  // bit j: buffers[j] is null
};

// The storage record: buffers 0-11 the state's snapshot buffers (or null),
// 12-15 `unread`, every padding byte non-zero.
template <typename T>
murv_native_storage jvp_storage(BornState<T>& st, const Grid& g, const StorageGiven& sg, void* unread) {
    murv_native_storage storage;
    std::memset(&storage, 0x5A, sizeof storage);
    storage.abi_version = MURV_NATIVE_ABI_VERSION;
    storage.struct_size = sizeof storage;
    storage.storage_format = sg.format;
    storage.buffer_count = sg.count;
    storage.snapshot_bytes = (g.cells() + sg.bytes_off) * static_cast<i64>(sizeof(T));
    for (int j = 0; j < MURV_NATIVE_STORAGE_BUFFERS; ++j) {
        storage.buffers[j] = j >= kStreams ? unread : (sg.null_mask >> j) & 1u ? nullptr : st.snap[j].data();
    }
    return storage;
}

// What the kernel receives of that storage: the counted, non-null buffers.
inline unsigned passed_streams(const StorageGiven& sg) {
    const unsigned counted = sg.count >= kStreams ? kAllStreams : (1u << sg.count) - 1;
    return counted & ~sg.null_mask;
}

// A plan of V's variant over the problem, with every field the JVP entry
// point does not read holding a value of its own.
template <class V>
murv_native_plan_config jvp_config(const BornProblem<typename V::Real>& b, std::uint32_t operation,
                                   std::uint32_t flags, i64 nt, i64 step_offset, i64 step_ratio) {
    const Grid& g = b.base.model.grid;
    murv_native_plan_config c = make_config(3, operation);
    std::memset(c.reserved, 0x5C, sizeof c.reserved);
    c.dtype = V::dtype;
    c.accuracy = V::accuracy;
    c.flags = flags;
    c.nt = nt;
    c.n_shots = g.n_shots;
    c.nz = g.n[kZ];
    c.ny = g.n[kY];
    c.nx = g.n[kX];
    c.n_sources_per_shot = b.base.sources.per_shot;
    c.n_receivers_per_shot = b.base.receivers.per_shot;
    c.step_ratio = step_ratio;
    c.step_offset = step_offset;
    c.n_poles = 2;
    c.source_component = b.base.sources.component;
    c.receiver_component = b.base.receivers.component;
    for (int a = 0; a < 3; ++a) {
        c.pml_bounds[a] = g.pml0[a];
        c.pml_bounds[3 + a] = g.pml1[a];
        c.inv_spacing[a] = kInvSpacing[a];
    }
    c.dt = 0.3;
    c.n_cells = -4;
    c.source_scale = 77.0;
    return c;
}

// The records of one call through murv_native_execute_forward, and the bytes
// nobody may write: every unread slot, storage buffers 12-15 and the
// workspace buffer point at `unread`. One door serves call after call, its
// memory reused.
template <typename T>
struct Door {
    static constexpr unsigned char kUnread = 0x3C;
    std::vector<unsigned char> unread;
    murv_native_buffer_set set;
    murv_native_storage storage;
    murv_native_workspace workspace;

    // Records for the problem and state `st`, the storage as `sg` says.
    void open(BornProblem<T>& b, BornState<T>& st, const StorageGiven& sg) {
        std::size_t largest = 0;
        for (const std::vector<T>& v : st.snap) largest = std::max(largest, v.size());
        largest = std::max({largest, st.sc.ex.size(), st.rec_sc.size()});
        unread.assign(largest * sizeof(T), kUnread);
        set = jvp_buffer_set(b, st, unread.data());
        storage = jvp_storage(st, b.base.model.grid, sg, unread.data());
        std::memset(&workspace, 0x5A, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        workspace.buffer_count = 1;
        workspace.buffers[0] = unread.data();
        workspace.buffer_bytes[0] = unread.size();
    }

    // Runs the plan and shows that no record and no unread byte changed.
    murv_native_status execute(const murv_native_plan_config& c) {
        const PlanHandle plan = make_plan(c);
        EXPECT_NE(plan, nullptr);
        if (plan == nullptr) return -1;
        const auto set_bytes = bytes_of(set), storage_bytes = bytes_of(storage), workspace_bytes = bytes_of(workspace);
        const murv_native_status status = murv_native_execute_forward(plan.get(), &set, &storage, &workspace);
        EXPECT_EQ(bytes_of(set), set_bytes);
        EXPECT_EQ(bytes_of(storage), storage_bytes);
        EXPECT_EQ(bytes_of(workspace), workspace_bytes);
        EXPECT_TRUE(std::all_of(unread.begin(), unread.end(), [](unsigned char x) { return x == kUnread; }))
            << "an unread slot, storage buffer or the workspace was written";
        return status;
    }
};

// --------------------------------------------------------------------------
// Comparisons.
// --------------------------------------------------------------------------

template <typename T>
void expect_same_propagation(const BornState<T>& got, const BornState<T>& want, const std::string& what) {
    const auto a = got.bg.fields.all(), b = want.bg.fields.all();
    const auto c = got.sc.all(), d = want.sc.all();
    for (std::size_t i = 0; i < a.size(); ++i) {
        expect_same_bits(*a[i], *b[i], what + " " + em3d_ref::kFieldNames[i]);
        expect_same_bits(*c[i], *d[i], what + " " + em3d_ref::kFieldNames[i] + "_sc");
    }
    expect_same_bits(got.bg.receiver_amplitudes, want.bg.receiver_amplitudes, what + " receiver_amplitudes");
    expect_same_bits(got.rec_sc, want.rec_sc, what + " receiver_amplitudes_sc");
}

template <typename T>
void expect_same_outputs(const BornState<T>& got, const BornState<T>& want, const std::string& what) {
    expect_same_propagation(got, want, what);
    for (int j = 0; j < kStreams; ++j) {
        expect_same_bits(got.snap[j], want.snap[j], what + " snapshots " + kStreamNames[j]);
    }
}

// Every array the call only reads is as it was.
template <typename T>
void expect_same_inputs(const BornProblem<T>& got, const BornProblem<T>& want) {
    const em3d_ref::Model<T>&a = got.base.model, &b = want.base.model;
    for (auto [x, y] : {std::pair{&a.ca, &b.ca}, {&a.cb, &b.cb}, {&a.cq, &b.cq}, {&got.delta_ca, &want.delta_ca},
                        {&got.delta_cb, &want.delta_cb}, {&got.base.sources.series, &want.base.sources.series},
                        {&got.delta_source, &want.delta_source}}) {
        expect_same_bits(*x, *y, "a coefficient, perturbation or source series");
    }
    for (int axis = 0; axis < 3; ++axis) {
        const em3d_ref::Profiles<T>&p = a.profiles, &q = b.profiles;
        for (auto [x, y] : {std::pair{&p.a[axis], &q.a[axis]}, {&p.b[axis], &q.b[axis]}, {&p.k[axis], &q.k[axis]},
                            {&p.a_h[axis], &q.a_h[axis]}, {&p.b_h[axis], &q.b_h[axis]}, {&p.k_h[axis], &q.k_h[axis]}}) {
            expect_same_bits(*x, *y, "a profile");
        }
    }
    expect_same_bits(got.base.sources.locations, want.base.sources.locations, "source locations");
    expect_same_bits(got.base.receivers.locations, want.base.receivers.locations, "receiver locations");
}

// --------------------------------------------------------------------------
// The plan and the records reach the kernel.
// --------------------------------------------------------------------------

struct FeedCase {
    const char* what;
    std::uint32_t flags;  // besides bits 15 and 16
    i64 n_shots;
    i64 source_component, receiver_component;
};

const FeedCase kFeedCases[] = {
    {"every coefficient batched, sources into x, receivers on z", kBatched, 3, 0, 2},
    {"nothing batched, sources into z, receivers on y by code -1", 0, 2, 2, -1},
    {"ca and cq batched, one shot, component codes 7 and 0", MURV_FLAG_CA_BATCHED | MURV_FLAG_CQ_BATCHED, 1, 7, 0},
    {"cb batched, every gradient bit with storage that covers it", MURV_FLAG_CB_BATCHED | kEveryGradient, 2, 1, 1},
};

// Operations 2 and 3 through murv_native_execute_forward equal the storing
// kernel called directly with the plan's values, bit for bit: both field
// sets, both recordings (slot 95 and 96; slot 32 is never written) and all
// twelve snapshot buffers. The run starts at step 3, stores every second
// step (rows 2 and 3 of 5), and the float members must receive the floats
// nearest to the inverse spacings. Plans that differ only in the operation
// give identical results.
TYPED_TEST(Em3dJvpEntry, ExecuteForwardFeedsThePlanIntoTheKernel) {
    using T = typename TypeParam::Real;
    const i64 nt = 5, step_offset = 3, step_ratio = 2;
    const i64 rows = rows_for(step_offset + nt - 1, step_ratio);
    // Assigned afresh for each case: their memory is reused.
    BornState<T> direct, by_operation[2];
    Door<T> door;
    for (const FeedCase& fc : kFeedCases) {
        SCOPED_TRACE(fc.what);
        Shape shape = base_shape<TypeParam::accuracy>();
        shape.n_shots = fc.n_shots;
        shape.ca_batched = fc.flags & MURV_FLAG_CA_BATCHED;
        shape.cb_batched = fc.flags & MURV_FLAG_CB_BATCHED;
        shape.cq_batched = fc.flags & MURV_FLAG_CQ_BATCHED;
        shape.time_rows = step_offset + nt;
        shape.source_component = fc.source_component;
        shape.receiver_component = fc.receiver_component;
        BornProblem<T> b = born_problem<T>(shape, 301);
        const BornProblem<T> inputs = b;
        const BornState<T> start = born_state(b, rows, 302);

        direct = start;
        run_direct<TypeParam>(b, direct, step_offset, nt, step_ratio, KernelStorage{});
        for (int j = 0; j < kStreams; ++j) EXPECT_NE(direct.snap[j], start.snap[j]) << kStreamNames[j];
        EXPECT_NE(direct.rec_sc, start.rec_sc);
        EXPECT_NE(direct.bg.receiver_amplitudes, start.bg.receiver_amplitudes);

        for (std::uint32_t op : {MURV_NATIVE_OP_JVP, MURV_NATIVE_OP_SECOND_VJP}) {
            SCOPED_TRACE("operation " + std::to_string(op));
            BornState<T>& door_state = by_operation[op - MURV_NATIVE_OP_JVP];
            door_state = start;
            door.open(b, door_state, StorageGiven{});
            const murv_native_plan_config c =
                jvp_config<TypeParam>(b, op, fc.flags | kStoreE | kStoreCurl, nt, step_offset, step_ratio);
            ASSERT_EQ(door.execute(c), MURV_NATIVE_OK);
            expect_same_outputs(door_state, direct, "execute_forward vs kernel");
            expect_same_inputs(b, inputs);
        }
        expect_same_outputs(by_operation[1], by_operation[0], "operation 3 vs operation 2");
    }
}

// --------------------------------------------------------------------------
// The storage record is passed on.
// --------------------------------------------------------------------------

struct SettingCase {
    const char* what;
    std::uint32_t operation;
    std::uint32_t flags;
    StorageGiven storage;
    unsigned written;  // bit j: storage buffer j is written
};

constexpr std::uint32_t kOp2 = MURV_NATIVE_OP_JVP, kOp3 = MURV_NATIVE_OP_SECOND_VJP;
constexpr std::uint32_t kBoth = kStoreE | kStoreCurl;
// The flag bits the entry point reads for nothing: 6, 7, 10-14 and 17-31.
constexpr std::uint32_t kUnreadBits = 0xC0u | 0x7C00u | 0xFFFE0000u;

// A group is written when storage is usable (full precision, one shot's
// cells of T), the group is asked for (a background group by its bit, a
// scattered group always) and its three buffers are counted and non-null.
// Storage that is not usable is no error while no gradient needs it.
const SettingCase kSettingCases[] = {
    {"no buffer counted, E bit, background E buffers given: nothing stored", kOp2, kStoreE, {0}, 0},
    {"twelve counted, E bit: background E and both scattered groups", kOp2, kStoreE, {12}, kBackgroundE | kScattered},
    {"two counted: the E group is incomplete, nothing stored", kOp2, kBoth, {2}, 0},
    {"three counted: the background E only", kOp3, kBoth, {3}, kBackgroundE},
    {"seven counted: the scattered E group is incomplete", kOp3, kBoth, {7}, kBackgroundE | kBackgroundCurl},
    {"nine counted: no scattered curl", kOp2, kBoth, {9}, 0x1FF},
    {"sixteen counted: every group", kOp2, kBoth, {16}, kAllStreams},
    {"curl bit only, six counted", kOp3, kStoreCurl, {6}, kBackgroundCurl},
    {"no store bit: the scattered groups", kOp3, 0, {}, kScattered},
    {"scattered E buffers null", kOp2, kBoth, {12, 0, 0, 0x1C0}, kAllStreams & ~0x1C0u},
    {"a null curl y buffer: no background curl", kOp3, kBoth, {12, 0, 0, 1u << 4}, kAllStreams & ~kBackgroundCurl},
    {"storage_format 1, no gradient bit", kOp2, kBoth, {12, MURV_STORAGE_FORMAT_BF16}, 0},
    {"storage_format -1, no gradient bit", kOp3, kBoth, {12, -1}, 0},
    {"lowest storage_format, no gradient bit", kOp2, kBoth, {12, std::numeric_limits<std::int32_t>::min()}, 0},
    {"snapshot_bytes one element over, no gradient bit", kOp3, kBoth, {12, 0, 1}, 0},
    {"snapshot_bytes one element short, no gradient bit", kOp2, kBoth, {12, 0, -1}, 0},
    {"dispersion bit", kOp2, kBoth | MURV_FLAG_DISPERSION, {}, kAllStreams},
    {"operation 2, every gradient bit", kOp2, kBoth | kEveryGradient, {}, kAllStreams},
    {"operation 3, every gradient bit and dispersion", kOp3, kBoth | kEveryGradient | MURV_FLAG_DISPERSION, {},
     kAllStreams},
    {"every bit the entry point does not read", kOp2, kBoth | kUnreadBits, {}, kAllStreams},
    {"operation 2, ca and cb gradient bits with no scattered buffer: bits 4, 5 need nothing", kOp2,
     kBoth | kGradCa | kGradCb, {12, 0, 0, kScattered}, kBackgroundE | kBackgroundCurl},
    {"operation 2, delta_ca gradient, only the background E counted", kOp2, kStoreE | kGradDeltaCa, {3},
     kBackgroundE},
    {"operation 3, delta_cb gradient, six counted, no E bit", kOp3, kStoreCurl | kGradDeltaCb, {6}, kBackgroundCurl},
    {"operation 3, ca gradient, curl buffers null", kOp3, kStoreE | kGradCa, {12, 0, 0, 0xE38},
     kBackgroundE | 0x1C0},
};

// Each storage setting runs with status 0 and the propagation of full
// storage, bit for bit; the buffers it writes hold what full storage holds
// and the others keep their sentinels. The same call of the kernel with the
// counted, non-null buffers gives the same outputs.
TYPED_TEST(Em3dJvpEntry, StorageSettingsArePassedOn) {
    using T = typename TypeParam::Real;
    const i64 nt = 4, step_offset = 2, step_ratio = 2;
    const i64 rows = rows_for(step_offset + nt - 1, step_ratio);
    Shape shape = base_shape<TypeParam::accuracy>();
    shape.n_shots = 2;
    shape.cb_batched = true;
    shape.time_rows = step_offset + nt;
    shape.source_component = 1;
    shape.receiver_component = 0;
    BornProblem<T> b = born_problem<T>(shape, 401);
    const BornState<T> start = born_state(b, rows, 402);
    BornState<T> full = start;
    run_direct<TypeParam>(b, full, step_offset, nt, step_ratio, KernelStorage{});
    for (int j = 0; j < kStreams; ++j) ASSERT_NE(full.snap[j], start.snap[j]) << kStreamNames[j];

    // Assigned afresh for each case: their memory is reused.
    BornState<T> door_state, direct;
    Door<T> door;
    for (const SettingCase& sc : kSettingCases) {
        SCOPED_TRACE(sc.what);
        door_state = start;
        door.open(b, door_state, sc.storage);
        const std::uint32_t flags = sc.flags | MURV_FLAG_CB_BATCHED;
        const murv_native_status status =
            door.execute(jvp_config<TypeParam>(b, sc.operation, flags, nt, step_offset, step_ratio));
        EXPECT_EQ(status, MURV_NATIVE_OK);
        if (status != MURV_NATIVE_OK) continue;
        expect_same_propagation(door_state, full, "against full storage");
        for (int j = 0; j < kStreams; ++j) {
            const bool written = (sc.written >> j) & 1u;
            expect_same_bits(door_state.snap[j], written ? full.snap[j] : start.snap[j],
                             std::string(written ? "written " : "untouched ") + kStreamNames[j]);
        }

        direct = start;
        KernelStorage ks;
        ks.given = passed_streams(sc.storage);
        ks.format = sc.storage.format;
        ks.bytes_off = sc.storage.bytes_off;
        ks.store_e = flags & kStoreE;
        ks.store_curl = flags & kStoreCurl;
        run_direct<TypeParam>(b, direct, step_offset, nt, step_ratio, ks);
        expect_same_outputs(door_state, direct, "execute_forward vs kernel");
    }
}

// --------------------------------------------------------------------------
// Refusals, on records whose every byte is non-zero.
// --------------------------------------------------------------------------

struct EntryVariant {
    int accuracy;
    std::uint32_t dtype;
    const char* name;
    murv_native_entry_point entry;
};

#define JVP_TEST_ENTRY(family, acc, type, role)                                                             \
    {acc, std::is_same_v<type, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32, #acc " " #type,           \
     &MURV_ENTRY_POINT_NAME(family, acc, type, role)},
const EntryVariant kEntryVariants[] = {MURV_FOR_EACH_VARIANT(JVP_TEST_ENTRY, 3d, jvp)};
#undef JVP_TEST_ENTRY

constexpr i64 kNt = 3, kStepOffset = 5, kStepRatio = 2, kShots = 2, kSources = 2, kReceivers = 3;
constexpr i64 kRows = (kStepOffset + kNt - 1) / kStepRatio + 1;

// A distinct non-zero byte for array k; read as float or double every
// pattern is finite.
unsigned char pattern(std::size_t k) { return static_cast<unsigned char>(0x41 + (k * 7) % 0x3D); }

// Slots the entry point writes: both field sets and both recordings.
bool written_slot(int n) {
    return (n >= MURV_SLOT_EM3D_EX && n <= MURV_SLOT_EM3D_PSI_HZ_X) ||
           (n >= MURV_SLOT_EM3D_EX_SC && n <= MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES);
}

// One array of a bench: every byte holds `fill` until something writes it.
struct Array {
    unsigned char* data;
    std::size_t size;
    unsigned char fill;

    bool intact() const {
        return std::all_of(data, data + size, [this](unsigned char x) { return x == fill; });
    }
};

// The memory of the benches: one block, grown when needed and never given
// back, so that the many benches of the refusal table run on pages already
// touched. One bench holds it at a time.
class BenchMemory {
  public:
    static unsigned char* take(std::size_t bytes) {
        BenchMemory& m = instance();
        EXPECT_FALSE(m.taken_) << "two benches at once";
        m.taken_ = true;
        if (m.block_.size() < bytes) m.block_.resize(bytes);
        return m.block_.data();
    }
    static void give_back() { instance().taken_ = false; }

  private:
    static BenchMemory& instance() {
        static BenchMemory m;
        return m;
    }
    std::vector<unsigned char> block_;
    bool taken_ = false;
};

struct Bench {
    murv_native_plan_config config;  // the plan's; also the record the entry point is handed
    PlanHandle plan;
    i64 element = 4, cells = 0;
    std::vector<Array> slots, storage_buffers, workspace_buffers;
    std::size_t used = 0;  // bytes of the memory block in use
    unsigned char* memory = nullptr;
    murv_native_buffer_set buffers;
    murv_native_storage storage;
    murv_native_workspace workspace;
    bool pass_config = true, pass_buffers = true, pass_storage = true, pass_workspace = true;

    // Extents a + 1, a + 2, a + 3, so that every member updates cells; every
    // slot and every storage buffer backed by an array of its own; the
    // storage counts all twelve streams in usable full precision. The
    // location slots hold -1 in every byte (inactive), every other array a
    // pattern of its own.
    Bench(const EntryVariant& v, std::uint32_t operation, std::uint32_t flags) {
        element = v.dtype == MURV_DTYPE_FLOAT64 ? 8 : 4;
        const i64 h = v.accuracy / 2, nz = v.accuracy + 1, ny = v.accuracy + 2, nx = v.accuracy + 3;
        cells = nz * ny * nx;
        std::memset(&config, 0x5A, sizeof config);
        config.abi_version = MURV_NATIVE_ABI_VERSION;
        config.struct_size = sizeof config;
        config.ndim = 3;
        config.operation = operation;
        config.backend = MURV_BACKEND_CPU;
        config.dtype = v.dtype;
        config.accuracy = static_cast<std::uint32_t>(v.accuracy);
        config.flags = flags;
        config.nt = kNt;
        config.n_shots = kShots;
        config.nz = nz;
        config.ny = ny;
        config.nx = nx;
        config.n_sources_per_shot = kSources;
        config.n_receivers_per_shot = kReceivers;
        config.step_ratio = kStepRatio;
        config.step_offset = kStepOffset;
        config.n_poles = 1;
        config.source_component = 0;
        config.receiver_component = 2;
        const i64 bounds[6] = {h + 1, h, h + 1, nz - h, ny - h - 1, nx - h - 1};
        std::copy(std::begin(bounds), std::end(bounds), config.pml_bounds);
        config.inv_spacing[0] = 0.5;
        config.inv_spacing[1] = 0.25;
        config.inv_spacing[2] = 0.125;
        config.dt = 0.1;
        config.source_scale = 1.0;
        plan = make_plan(config);

        const std::size_t slot_bytes =
            static_cast<std::size_t>(8 * std::max(kShots * cells, (kStepOffset + kNt) * kShots * kReceivers));
        const std::size_t storage_bytes = static_cast<std::size_t>(kRows * kShots * cells * element);
        const std::size_t workspace_bytes = 256;
        used = MURV_NATIVE_BUFFER_SLOTS * slot_bytes + MURV_NATIVE_STORAGE_BUFFERS * storage_bytes +
               MURV_NATIVE_WORKSPACE_BUFFERS * workspace_bytes;
        memory = BenchMemory::take(used);
        std::size_t k = 0, at = 0;
        auto array = [&](std::size_t bytes, unsigned char fill) {
            Array a{memory + at, bytes, fill};
            std::memset(a.data, fill, bytes);
            at += bytes;
            ++k;
            return a;
        };

        std::memset(&buffers, 0x5A, sizeof buffers);
        buffers.abi_version = MURV_NATIVE_ABI_VERSION;
        buffers.struct_size = sizeof buffers;
        for (int n = 0; n < MURV_NATIVE_BUFFER_SLOTS; ++n) {
            const bool locations = n == MURV_SLOT_EM3D_SOURCE_LOCATIONS || n == MURV_SLOT_EM3D_RECEIVER_LOCATIONS;
            slots.push_back(array(slot_bytes, locations ? 0xFF : pattern(k)));
            buffers.buffers[n] = slots.back().data;
        }
        std::memset(&storage, 0x5A, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = MURV_STORAGE_FORMAT_FULL;
        storage.buffer_count = kStreams;
        storage.snapshot_bytes = cells * element;
        for (int j = 0; j < MURV_NATIVE_STORAGE_BUFFERS; ++j) {
            storage_buffers.push_back(array(storage_bytes, pattern(k)));
            storage.buffers[j] = storage_buffers.back().data;
        }
        std::memset(&workspace, 0x5A, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        workspace.buffer_count = MURV_NATIVE_WORKSPACE_BUFFERS;
        for (int i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) {
            workspace_buffers.push_back(array(workspace_bytes, pattern(k)));
            workspace.buffers[i] = workspace_buffers.back().data;
            workspace.buffer_bytes[i] = workspace_bytes;
        }
    }
    ~Bench() { BenchMemory::give_back(); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    murv_native_status call(const EntryVariant& v, bool through_execute) {
        const murv_native_buffer_set* b = pass_buffers ? &buffers : nullptr;
        const murv_native_storage* s = pass_storage ? &storage : nullptr;
        const murv_native_workspace* w = pass_workspace ? &workspace : nullptr;
        if (through_execute) return murv_native_execute_forward(plan.get(), b, s, w);
        return v.entry(pass_config ? &config : nullptr, b, s, w);
    }
};

// What a call changed: the records by name, the arrays by slot, storage
// buffer and workspace buffer index.
struct Changes {
    std::vector<std::string> records;
    std::vector<int> slots, storage_buffers, workspace_buffers;

    static std::vector<int> written(const std::vector<Array>& arrays) {
        std::vector<int> out;
        for (std::size_t i = 0; i < arrays.size(); ++i) {
            if (!arrays[i].intact()) out.push_back(static_cast<int>(i));
        }
        return out;
    }
};

// The records as they were handed over.
struct Records {
    std::vector<unsigned char> config, buffers, storage, workspace;

    explicit Records(const Bench& b)
        : config(bytes_of(b.config)),
          buffers(bytes_of(b.buffers)),
          storage(bytes_of(b.storage)),
          workspace(bytes_of(b.workspace)) {}

    Changes changes(const Bench& b) const {
        Changes out;
        if (bytes_of(b.config) != config) out.records.push_back("configuration record");
        if (bytes_of(b.buffers) != buffers) out.records.push_back("buffer set");
        if (bytes_of(b.storage) != storage) out.records.push_back("storage record");
        if (bytes_of(b.workspace) != workspace) out.records.push_back("workspace record");
        out.slots = Changes::written(b.slots);
        out.storage_buffers = Changes::written(b.storage_buffers);
        out.workspace_buffers = Changes::written(b.workspace_buffers);
        return out;
    }
};

using Edit = std::function<void(Bench&)>;

// Through murv_native_execute_forward, the entry point called directly, or
// each of them in turn.
enum Via : unsigned { kExecute = 1, kEntry = 2, kEither = 3 };

struct RefusalCase {
    std::string what;
    unsigned via;
    std::uint32_t operation;
    std::uint32_t flags;
    Edit fault;
    std::uint32_t twin_flags;  // the same plan with the fault taken away
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.what; }

std::string case_name(const ::testing::TestParamInfo<RefusalCase>& info) {
    std::string out;
    for (char ch : info.param.what) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (keep) {
            out += ch;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

const Edit kNoConfig = [](Bench& b) { b.pass_config = false; };
const Edit kNoBuffers = [](Bench& b) { b.pass_buffers = false; };
const Edit kNoStorage = [](Bench& b) { b.pass_storage = false; };
const Edit kNoWorkspace = [](Bench& b) { b.pass_workspace = false; };
const Edit kNoRecord = [](Bench& b) { b.pass_config = b.pass_buffers = b.pass_storage = b.pass_workspace = false; };
Edit null_buffer(int j) {
    return [j](Bench& b) { b.storage.buffers[j] = nullptr; };
}
Edit count(std::uint32_t n) {
    return [n](Bench& b) { b.storage.buffer_count = n; };
}
Edit format(std::int32_t f) {
    return [f](Bench& b) { b.storage.storage_format = f; };
}
Edit bytes_off(i64 elements) {
    return [elements](Bench& b) { b.storage.snapshot_bytes = (b.cells + elements) * b.element; };
}
Edit bytes_of_every_shot() {
    return [](Bench& b) { b.storage.snapshot_bytes = kShots * b.cells * b.element; };
}

std::string buffer_name(int j) { return std::string("buffer ") + std::to_string(j) + " (" + kStreamNames[j] + ")"; }

// Status 1 for each of these, with nothing touched; without the fault the
// same plan runs.
std::vector<RefusalCase> refusal_cases() {
    std::vector<RefusalCase> out = {
        // A missing record: the entry point checks all four, in order;
        // murv_native_execute_forward refuses missing storage itself.
        {"entry, configuration NULL", kEntry, kOp2, kBoth, kNoConfig, kBoth},
        {"entry, buffer set NULL", kEntry, kOp3, kBoth, kNoBuffers, kBoth},
        {"entry, storage NULL", kEntry, kOp2, kBoth, kNoStorage, kBoth},
        {"entry, storage NULL, no store bit", kEntry, kOp3, 0, kNoStorage, 0},
        {"entry, workspace NULL", kEntry, kOp3, kBoth, kNoWorkspace, kBoth},
        {"entry, workspace NULL, no store bit", kEntry, kOp2, 0, kNoWorkspace, 0},
        {"entry, no record at all", kEntry, kOp2, kBoth, kNoRecord, kBoth},
        {"execute, storage NULL, operation 2", kExecute, kOp2, kBoth, kNoStorage, kBoth},
        {"execute, storage NULL, operation 3", kExecute, kOp3, kStoreE, kNoStorage, kStoreE},
        {"execute, workspace NULL, operation 2", kExecute, kOp2, kStoreCurl, kNoWorkspace, kStoreCurl},
        {"execute, workspace NULL, operation 3", kExecute, kOp3, kBoth, kNoWorkspace, kBoth},
        // Operation 2: delta_ca reads the background E, delta_cb its curl.
        {"operation 2, delta_ca gradient without the E bit", kEither, kOp2, kGradDeltaCa | kStoreCurl, {},
         kGradDeltaCa | kBoth},
        {"operation 2, delta_cb gradient without the curl bit", kEither, kOp2, kGradDeltaCb | kStoreE, {},
         kGradDeltaCb | kBoth},
        {"operation 2, both gradients, no store bit", kEither, kOp2, kGradDeltaCa | kGradDeltaCb, {},
         kGradDeltaCa | kGradDeltaCb | kBoth},
        {"operation 2, delta_ca gradient, two buffers counted", kEither, kOp2, kGradDeltaCa | kStoreE, count(2),
         kGradDeltaCa | kStoreE},
        {"operation 2, delta_ca gradient, no buffer counted", kEither, kOp2, kGradDeltaCa | kBoth, count(0),
         kGradDeltaCa | kBoth},
        {"operation 2, delta_cb gradient, five buffers counted", kEither, kOp2, kGradDeltaCb | kStoreCurl, count(5),
         kGradDeltaCb | kStoreCurl},
        {"operation 2, delta_ca gradient, storage_format 1", kEither, kOp2, kGradDeltaCa | kStoreE,
         format(MURV_STORAGE_FORMAT_BF16), kGradDeltaCa | kStoreE},
        {"operation 2, delta_cb gradient, storage_format -1", kEither, kOp2, kGradDeltaCb | kStoreCurl, format(-1),
         kGradDeltaCb | kStoreCurl},
        {"operation 2, delta_ca gradient, snapshot_bytes one element over", kEither, kOp2, kGradDeltaCa | kStoreE,
         bytes_off(1), kGradDeltaCa | kStoreE},
        {"operation 2, delta_cb gradient, snapshot_bytes one element short", kEither, kOp2,
         kGradDeltaCb | kStoreCurl, bytes_off(-1), kGradDeltaCb | kStoreCurl},
        {"operation 2, batched, both gradients, buffer 4 NULL", kEither, kOp2,
         kBatched | kGradDeltaCa | kGradDeltaCb | kBoth, null_buffer(4),
         kBatched | kGradDeltaCa | kGradDeltaCb | kBoth},
        // Operation 3: ca reads both E groups, cb both curl groups.
        {"operation 3, ca gradient without the E bit", kEither, kOp3, kGradCa | kStoreCurl, {}, kGradCa | kBoth},
        {"operation 3, cb gradient without the curl bit", kEither, kOp3, kGradCb | kStoreE, {}, kGradCb | kBoth},
        {"operation 3, delta_ca gradient without the E bit", kEither, kOp3, kGradDeltaCa, {},
         kGradDeltaCa | kStoreE},
        {"operation 3, delta_cb gradient without the curl bit", kEither, kOp3, kGradDeltaCb | kStoreE, {},
         kGradDeltaCb | kStoreE | kStoreCurl},
        {"operation 3, every gradient, E bit only", kEither, kOp3, kEveryGradient | kStoreE, {},
         kEveryGradient | kBoth},
        {"operation 3, ca gradient, eight buffers counted", kEither, kOp3, kGradCa | kStoreE, count(8),
         kGradCa | kStoreE},
        {"operation 3, cb gradient, eleven buffers counted", kEither, kOp3, kGradCb | kStoreCurl, count(11),
         kGradCb | kStoreCurl},
        {"operation 3, every gradient, three buffers counted", kEither, kOp3, kEveryGradient | kBoth, count(3),
         kEveryGradient | kBoth},
        {"operation 3, every gradient, storage_format 1", kEither, kOp3, kEveryGradient | kBoth,
         format(MURV_STORAGE_FORMAT_BF16), kEveryGradient | kBoth},
        {"operation 3, ca gradient, storage_format -1", kEither, kOp3, kGradCa | kStoreE, format(-1),
         kGradCa | kStoreE},
        {"operation 3, cb gradient, snapshot_bytes one element over", kEither, kOp3, kGradCb | kStoreCurl,
         bytes_off(1), kGradCb | kStoreCurl},
        {"operation 3, ca gradient, snapshot_bytes one element short", kEither, kOp3, kGradCa | kStoreE,
         bytes_off(-1), kGradCa | kStoreE},
        {"operation 3, delta_cb gradient, snapshot_bytes of every shot", kEither, kOp3, kGradDeltaCb | kBoth,
         bytes_of_every_shot(), kGradDeltaCb | kBoth},
    };
    // Each buffer a gradient needs, NULL in turn.
    const struct {
        const char* what;
        std::uint32_t operation, flags;
        std::vector<int> needs;
    } needs[] = {
        {"operation 2, delta_ca gradient", kOp2, kGradDeltaCa | kStoreE, {0, 1, 2}},
        {"operation 2, delta_cb gradient", kOp2, kGradDeltaCb | kStoreCurl, {3, 4, 5}},
        {"operation 3, ca gradient", kOp3, kGradCa | kStoreE, {0, 1, 2, 6, 7, 8}},
        {"operation 3, cb gradient", kOp3, kGradCb | kStoreCurl, {3, 4, 5, 9, 10, 11}},
        {"operation 3, delta_ca gradient", kOp3, kGradDeltaCa | kBoth, {0, 1, 2}},
        {"operation 3, delta_cb gradient", kOp3, kGradDeltaCb | kStoreCurl, {3, 4, 5}},
    };
    for (const auto& n : needs) {
        for (int j : n.needs) {
            out.push_back({std::string(n.what) + ", " + buffer_name(j) + " NULL", kEither, n.operation, n.flags,
                           null_buffer(j), n.flags});
        }
    }
    return out;
}

// The buffers a run writes: the background groups by their bits, the
// scattered ones always (all twelve are counted and given).
unsigned streams_written(std::uint32_t flags) {
    return (flags & kStoreE ? kBackgroundE : 0u) | (flags & kStoreCurl ? kBackgroundCurl : 0u) | kScattered;
}

void expect_refused(const RefusalCase& rc, const EntryVariant& v, bool through_execute) {
    SCOPED_TRACE(std::string(through_execute ? "execute_forward" : "entry point") + ", variant " + v.name);
    Bench bench(v, rc.operation, rc.flags);
    ASSERT_NE(bench.plan, nullptr) << "the plan itself is valid";
    if (rc.fault) rc.fault(bench);
    const Records before(bench);
    EXPECT_EQ(bench.call(v, through_execute), MURV_NATIVE_INVALID_ARGUMENT);
    const Changes changed = before.changes(bench);
    for (const std::string& r : changed.records) ADD_FAILURE() << "refused call changed the " << r;
    for (int n : changed.slots) ADD_FAILURE() << "refused call changed slot " << n;
    for (int j : changed.storage_buffers) ADD_FAILURE() << "refused call changed storage buffer " << j;
    for (int i : changed.workspace_buffers) ADD_FAILURE() << "refused call changed workspace buffer " << i;
}

// The twin runs: both field sets and recordings written, the snapshot
// buffers its bits ask for and no other, no record, no unread slot and no
// workspace buffer.
void expect_twin_runs(const RefusalCase& rc, const EntryVariant& v, bool through_execute) {
    SCOPED_TRACE(std::string("accepted twin, ") + (through_execute ? "execute_forward" : "entry point") +
                 ", variant " + v.name);
    Bench bench(v, rc.operation, rc.twin_flags);
    ASSERT_NE(bench.plan, nullptr);
    const Records before(bench);
    EXPECT_EQ(bench.call(v, through_execute), MURV_NATIVE_OK);
    const Changes changed = before.changes(bench);
    for (const std::string& r : changed.records) ADD_FAILURE() << "accepted call changed the " << r;
    for (int i : changed.workspace_buffers) ADD_FAILURE() << "accepted call changed workspace buffer " << i;
    for (int n : changed.slots) EXPECT_TRUE(written_slot(n)) << "accepted call changed unread slot " << n;
    for (int n : {MURV_SLOT_EM3D_EX, MURV_SLOT_EM3D_EX_SC, MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES_SC,
                  MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES}) {
        EXPECT_NE(std::find(changed.slots.begin(), changed.slots.end(), n), changed.slots.end())
            << "slot " << n << " not written";
    }
    unsigned storage_changed = 0;
    for (int j : changed.storage_buffers) storage_changed |= 1u << j;
    EXPECT_EQ(storage_changed, streams_written(rc.twin_flags));
}

class Em3dJvpRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused call answers 1 and leaves every byte of every record, slot
// array, storage buffer and workspace buffer as it was; its twin, the same
// plan on the same records without the fault, answers 0 and writes.
TEST_P(Em3dJvpRefusal, AnswersOneAndTouchesNothing) {
    const RefusalCase& rc = GetParam();
    for (const EntryVariant& v : kEntryVariants) {
        for (bool through_execute : {true, false}) {
            if (!(rc.via & (through_execute ? kExecute : kEntry))) continue;
            expect_refused(rc, v, through_execute);
            expect_twin_runs(rc, v, through_execute);
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Em3d, Em3dJvpRefusal, ::testing::ValuesIn(refusal_cases()), case_name);

// The entry point reads nothing of the workspace: one with a wrong header,
// a count beyond the limit and no buffers runs like any other and stays as
// it was. (murv_native_execute_forward checks a workspace header itself.)
TEST(Em3dJvpWorkspace, EntryPointRunsOnAnyWorkspace) {
    for (const EntryVariant& v : kEntryVariants) {
        SCOPED_TRACE(v.name);
        std::vector<unsigned char> plain_run;
        {
            Bench plain(v, kOp3, kBoth | kEveryGradient);
            EXPECT_EQ(plain.call(v, false), MURV_NATIVE_OK);
            plain_run.assign(plain.memory, plain.memory + plain.used);
        }
        Bench odd(v, kOp3, kBoth | kEveryGradient);
        odd.workspace.abi_version = 4;
        odd.workspace.struct_size = 272;
        odd.workspace.buffer_count = 99;
        for (int i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) {
            odd.workspace.buffers[i] = nullptr;
            odd.workspace.buffer_bytes[i] = 0;
        }
        const auto workspace_before = bytes_of(odd.workspace);
        EXPECT_EQ(odd.call(v, false), MURV_NATIVE_OK);
        EXPECT_EQ(bytes_of(odd.workspace), workspace_before);
        EXPECT_TRUE(std::equal(odd.memory, odd.memory + odd.used, plain_run.begin(), plain_run.end()))
            << "the arrays differ from a run with a proper workspace";
        EXPECT_TRUE(Changes::written(odd.workspace_buffers).empty());
    }
}

}  // namespace
