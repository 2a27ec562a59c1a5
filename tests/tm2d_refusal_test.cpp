// Refusals of TM2D plans of operations 0-3, by murv_native_execute_forward,
// by murv_native_execute_vjp and by the entry points called directly: each
// answers its status and leaves every byte the call could reach as it was
// (the records, the array of every slot, every storage buffer, every
// workspace buffer), in every variant. Where two refusals meet, the table
// pins which one answers. Accepted twins of the refused calls, on the same
// records, run and write: the refusals are not the records' fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "front_door_fixtures.hpp"
#include "common/slot_map.hpp"
#include "zivoved_A.h"

namespace {

namespace wb = murv::workspace_buffer::tm;
using i64 = std::int64_t;

// --------------------------------------------------------------------------
// Variants and their entry points.
// --------------------------------------------------------------------------

enum Role : int { kForward, kJvp, kVjp, kBackgroundVjp, kJvpVjp, kSecondVjp, kRoles };

// One compiled variant of the library: its accuracy order, its element type code, a name that
// run_case adds to its trace, and its six entry points in the order of Role, so that Bench::call
// can index them by a case's role.
struct Variant {
    int accuracy;
    std::uint32_t dtype;
    const char* name;
    murv_native_entry_point entries[kRoles];
};

// Builds one Variant initialiser from a family, an accuracy and an element type: the dtype code is
// chosen at compile time by is_same_v, the name is the two tokens stringised (for example "4
// float"), and the entries are listed in Role's order, so reordering Role without this list would
// send a case to another entry point.
#define REFUSAL_TEST_VARIANT(family, acc, type, role)                                                        \
    {acc,                                                                                                   \
     std::is_same_v<type, double> ? MURV_DTYPE_FLOAT64 : MURV_DTYPE_FLOAT32,                                \
     #acc " " #type,                                                                                        \
     {&MURV_ENTRY_POINT_NAME(family, acc, type, forward), &MURV_ENTRY_POINT_NAME(family, acc, type, jvp),    \
      &MURV_ENTRY_POINT_NAME(family, acc, type, vjp), &MURV_ENTRY_POINT_NAME(family, acc, type, background_vjp), \
      &MURV_ENTRY_POINT_NAME(family, acc, type, jvp_vjp), &MURV_ENTRY_POINT_NAME(family, acc, type, second_vjp)}},
// Every variant the enumeration macro yields; each test below runs its case in all of them, one
// after another.
const Variant kVariants[] = {MURV_FOR_EACH_VARIANT(REFUSAL_TEST_VARIANT, tm, unused)};
#undef REFUSAL_TEST_VARIANT

// --------------------------------------------------------------------------
// One call's worth of records and memory, every byte of it non-zero.
// --------------------------------------------------------------------------

constexpr i64 kNt = 3, kStepOffset = 5, kShots = 2, kNy = 9, kNx = 8, kPoles = 2, kSources = 2, kReceivers = 3;
// 9 by 8, so 72 cells per shot and 144 for both shots.
constexpr i64 kCells = kNy * kNx;
// With step_ratio 1 the last step a forward call reaches is kStepOffset + kNt - 1 = 7, so snapshot
// indices 0 to 7 are in use and 8 and 9 are the spares: 10 in all.
constexpr i64 kSnapshots = kStepOffset + kNt + 2;  // step_ratio 1: one per absolute step, and spares

// A distinct non-zero byte for array k: read as float or double every
// pattern is finite, read as a location it is positive and far beyond the
// cell count.
unsigned char pattern(std::size_t k) { return static_cast<unsigned char>(0x41 + (k * 7) % 0x3D); }

// The plan of a case: the sizes above; the words TM2D does not read (nz,
// the components, pml_bounds[4..5], inv_spacing[2], n_cells, source_scale,
// reserved) keep the fill bytes.
murv_native_plan_config plan_config(const Variant& v, std::uint32_t operation, std::uint32_t flags) {
    murv_native_plan_config c;
    // Filling the whole record with 0x5A before setting the words TM2D reads means any word it
    // should ignore holds a non-zero value, so a refusal or acceptance cannot rest on a zero left
    // in an unread field.
    std::memset(&c, 0x5A, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = sizeof c;
    c.ndim = 2;
    c.operation = operation;
    c.backend = MURV_BACKEND_CPU;
    c.dtype = v.dtype;
    c.accuracy = static_cast<std::uint32_t>(v.accuracy);
    c.flags = flags;
    // The counts are kept small so every variant runs fast, yet with two shots, more receivers
    // than sources and two poles so that per-shot and per-pole strides are exercised.
    c.nt = kNt;
    c.n_shots = kShots;
    c.ny = kNy;
    c.nx = kNx;
    c.n_sources_per_shot = kSources;
    c.n_receivers_per_shot = kReceivers;
    // Every step is a stored step, which is what sizes kSnapshots as one snapshot per absolute
    // step.
    c.step_ratio = 1;
    c.step_offset = kStepOffset;
    c.n_poles = kPoles;
    // The four bounds 2, 2, 7 and 6 all lie strictly inside both ny = 9 and nx = 8, so the plan
    // has both a non-empty interior and non-empty strips on each axis.
    c.pml_bounds[0] = 2;
    c.pml_bounds[1] = 2;
    c.pml_bounds[2] = 7;
    c.pml_bounds[3] = 6;
    // Powers of two, so the spacings are exact in both float and double.
    c.inv_spacing[0] = 0.5;
    c.inv_spacing[1] = 0.25;
    c.dt = 0.1;
    return c;
}

struct Bench {
    // A copy of the configuration after the case's plan edit; entry points called directly are
    // handed this copy, not the plan.
    murv_native_plan_config config;  // the plan's; also the record an entry point is handed
    PlanHandle plan;
    // Bytes per element of the plan's dtype, set in the constructor; 4 only until then.
    i64 element = 4;
    // These own the bytes the records point into; the records hold raw pointers to their data, so
    // a copied Bench would still point at the original's arrays.
    std::vector<std::vector<unsigned char>> slots, storage_buffers, workspace_buffers;
    murv_native_buffer_set buffers;
    murv_native_storage storage;
    murv_native_workspace workspace;
    // Which records the call is handed (the others are NULL).
    bool pass_plan = true, pass_config = true, pass_buffers = true, pass_storage = true, pass_workspace = true;

    // A plan of `c`; every slot, storage buffer and workspace buffer backed by
    // its own array; every record complete. The workspace has the buffers
    // murv_native_workspace_requirements asks for, of exactly the bytes it
    // asks for; every other buffer pointer (unrequired, or at or beyond the
    // count) points at an array of one field's bytes. The storage counts the
    // streams of the operation (two, or four for operations 2 and 3), full
    // precision, one shot's snapshot bytes.
    explicit Bench(const murv_native_plan_config& c) : config(c), plan(make_plan(c)) {
        // 8 for float64, otherwise 4.
        element = c.dtype == MURV_DTYPE_FLOAT64 ? 8 : 4;
        // Bytes of one field over both shots: 2 x 72 x 4 = 576 for float32, 1152 for float64.
        const i64 field = kShots * kCells * element;
        // Sized for the largest array any slot might hold at 8 bytes per element: max(2 x 72 x 2 =
        // 288, 10 x 2 x 3 = 60, 9, 8) = 288 elements, so 2304 bytes per slot in every variant.
        const i64 slot_bytes =
            8 * std::max({kShots * kCells * kPoles, kSnapshots * kShots * std::max(kSources, kReceivers), kNy, kNx});
        // Each call of `filled` takes the next pattern byte, so slots, storage buffers and
        // workspace buffers each get their own byte in creation order and a stray write between
        // two arrays shows up in the compare.
        std::size_t k = 0;
        auto filled = [&k](i64 bytes) { return std::vector<unsigned char>(static_cast<std::size_t>(bytes), pattern(k++)); };

        // The header's filler bytes are kept apart from the slot pointers, each of which is
        // overwritten in the loop below.
        std::memset(&buffers, 0x5A, sizeof buffers);
        buffers.abi_version = MURV_NATIVE_ABI_VERSION;
        buffers.struct_size = sizeof buffers;
        // Every slot is backed, whether or not the operation reads it, so a refusal that wrote
        // into any slot would be caught.
        for (int n = 0; n < MURV_NATIVE_BUFFER_SLOTS; ++n) {
            slots.push_back(filled(slot_bytes));
            buffers.buffers[n] = slots.back().data();
        }

        std::memset(&storage, 0x5A, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = sizeof storage;
        storage.storage_format = MURV_STORAGE_FORMAT_FULL;
        storage.buffer_count = c.operation >= MURV_NATIVE_OP_JVP ? 4 : 2;
        // 72 x 4 = 288 bytes for float32, 576 for float64; set_format recomputes it when the
        // format changes.
        storage.snapshot_bytes = kCells * element;
        // All storage buffer pointers are backed, including those beyond buffer_count, each 10 x 2
        // x 72 x 8 = 11520 bytes, enough for every snapshot of both shots at the widest element.
        for (int i = 0; i < MURV_NATIVE_STORAGE_BUFFERS; ++i) {
            storage_buffers.push_back(filled(kSnapshots * kShots * kCells * 8));
            storage.buffers[i] = storage_buffers.back().data();
        }

        // Zero-initialised so that with no plan the count stays 0 and every workspace buffer falls
        // back to one field's bytes.
        struct murv_native_workspace_requirements r{};
        r.abi_version = MURV_NATIVE_ABI_VERSION;
        r.struct_size = sizeof r;
        // The guard keeps a null plan away from the requirements query; run_case then fails on the
        // null plan right after construction.
        if (plan != nullptr) {
            EXPECT_EQ(murv_native_workspace_requirements(plan.get(), &r), MURV_NATIVE_OK);
        }
        std::memset(&workspace, 0x5A, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = sizeof workspace;
        // The count is exactly the one asked for, so workspace_count(n) below it is a shortfall
        // and not a change of layout.
        workspace.buffer_count = r.buffer_count;
        for (int i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) {
            // A buffer counts as required only within the count and with a non-zero size; any
            // other slot gets a field-sized array, so a pointer past the count is never null and
            // never dangling.
            const bool required = static_cast<std::uint32_t>(i) < r.buffer_count && r.buffer_bytes[i] != 0;
            workspace_buffers.push_back(filled(required ? static_cast<i64>(r.buffer_bytes[i]) : field));
            workspace.buffers[i] = workspace_buffers.back().data();
            // The recorded size equals the vector's size, which for a required buffer is exactly
            // the requirement; one_byte_short relies on this to land one byte below it.
            workspace.buffer_bytes[i] = workspace_buffers.back().size();
        }
    }

    // Keeps snapshot_bytes consistent with the format: 72 x 2 = 144 bytes for bfloat16, 72 x
    // element for full precision, so a bfloat16 case is not refused for a size mismatch it did not
    // ask for.
    void set_format(std::int32_t format) {
        storage.storage_format = format;
        storage.snapshot_bytes = kCells * (format == MURV_STORAGE_FORMAT_BF16 ? 2 : element);
    }

    // The forward door is tried before the vjp door and the role is used only when neither is
    // chosen; each record is handed as NULL when its pass flag was cleared by a record edit.
    murv_native_status call(const Variant& v, bool forward_door, bool vjp_door, Role role) {
        const murv_native_buffer_set* b = pass_buffers ? &buffers : nullptr;
        const murv_native_storage* s = pass_storage ? &storage : nullptr;
        const murv_native_workspace* w = pass_workspace ? &workspace : nullptr;
        // A null plan is passed only to the doors; direct entry points take the configuration
        // record instead and never see the plan.
        murv_native_plan p = pass_plan ? plan.get() : nullptr;
        if (forward_door) return murv_native_execute_forward(p, b, s, w);
        if (vjp_door) return murv_native_execute_vjp(p, b, s, w);
        return v.entries[role](pass_config ? &config : nullptr, b, s, w);
    }
};

// Every byte a call could reach.
struct Image {
    // Byte images of the three records, of the configuration copy and of the plan's configuration
    // as read back, plus copies of every array the records point at.
    std::vector<unsigned char> config, plan_config, buffers, storage, workspace;
    std::vector<std::vector<unsigned char>> slots, storage_buffers, workspace_buffers;

    // Copies the vectors outright, so later writes through the Bench's pointers change only the
    // Bench's arrays and the image stays as it was taken.
    explicit Image(const Bench& b)
        : config(bytes_of(b.config)),
          plan_config(plan_bytes(b)),
          buffers(bytes_of(b.buffers)),
          storage(bytes_of(b.storage)),
          workspace(bytes_of(b.workspace)),
          slots(b.slots),
          storage_buffers(b.storage_buffers),
          workspace_buffers(b.workspace_buffers) {}

    // Reads the plan's configuration back so that a call changing the plan itself is caught; `out`
    // is zeroed first so padding and fields left unread compare equal between two images.
    static std::vector<unsigned char> plan_bytes(const Bench& b) {
        murv_native_plan_config out;
        std::memset(&out, 0, sizeof out);
        out.abi_version = MURV_NATIVE_ABI_VERSION;
        out.struct_size = sizeof out;
        // With no plan the image holds only the zeroed record with its header, the same in both
        // images; the status of the read is not checked.
        if (b.plan != nullptr) murv_native_plan_get_config(b.plan.get(), &out);
        return bytes_of(out);
    }

    // Names of the arrays that differ from `other`, with the first byte that
    // differs.
    std::vector<std::string> differences(const Image& other) const {
        std::vector<std::string> out;
        auto compare = [&out](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                              const std::string& name) {
            // Equal arrays add nothing, so an empty result means every byte is as it was.
            if (a == b) return;
            std::size_t i = 0;
            while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
            out.push_back(name + " (byte " + std::to_string(i) + ")");
        };
        compare(config, other.config, "configuration record");
        compare(plan_config, other.plan_config, "plan");
        compare(buffers, other.buffers, "buffer set");
        compare(storage, other.storage, "storage record");
        compare(workspace, other.workspace, "workspace record");
        for (std::size_t n = 0; n < slots.size(); ++n) compare(slots[n], other.slots[n], "slot " + std::to_string(n));
        for (std::size_t i = 0; i < storage_buffers.size(); ++i) {
            compare(storage_buffers[i], other.storage_buffers[i], "storage buffer " + std::to_string(i));
        }
        for (std::size_t i = 0; i < workspace_buffers.size(); ++i) {
            compare(workspace_buffers[i], other.workspace_buffers[i], "workspace buffer " + std::to_string(i));
        }
        return out;
    }
};

// --------------------------------------------------------------------------
// Cases.
// --------------------------------------------------------------------------

enum class Via { forward, vjp, entry };

using PlanEdit = std::function<void(murv_native_plan_config&)>;
using RecordEdit = std::function<void(Bench&)>;

// One row of a table: how the call is made, the plan and flags, an edit to the configuration
// before the plan exists, an edit to the Bench after its records are complete, and the status the
// call must answer.
struct Case {
    const char* what;
    Via via;
    // Ignored for the two doors; Bench::call reads it only for a direct entry call.
    Role role;  // Via::entry only
    std::uint32_t operation;
    std::uint32_t flags;
    PlanEdit plan_edit;      // before the plan is made
    RecordEdit record_edit;  // after the records are complete
    murv_native_status want;
};

// Lets gtest print a failing parameter as its description instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.what; }

// Test names: the description with every run of other characters than
// letters and digits turned into one underscore.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    // gtest accepts only letters, digits and underscores in parameter names, and they must differ
    // within a suite; "operation 1: dispersion before an uncounted epsilon stream" becomes
    // "operation_1_dispersion_before_an_uncounted_epsilon_stream".
    std::string out;
    for (const char* p = info.param.what; *p != '\0'; ++p) {
        const bool keep = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (keep) {
            out += *p;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

constexpr std::uint32_t EPS = MURV_FLAG_EPSILON_REQUIRES_GRAD, SIG = MURV_FLAG_SIGMA_REQUIRES_GRAD;
constexpr std::uint32_t DISP = MURV_FLAG_DISPERSION, BG = MURV_FLAG_BACKGROUND_VJP;
constexpr std::uint32_t E = MURV_FLAG_TM2D_STORE_E_SNAPSHOTS, C = MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS;
constexpr std::uint32_t GA = MURV_FLAG_DELTA_CA_REQUIRES_GRAD, GB = MURV_FLAG_DELTA_CB_REQUIRES_GRAD;
// The flags of a full operation 3 plan: both stream bits and all four gradient bits.
constexpr std::uint32_t kOp3 = E | C | EPS | SIG | GA | GB;

constexpr murv_native_status kOk = MURV_NATIVE_OK, kInvalid = MURV_NATIVE_INVALID_ARGUMENT,
                             kAbi = MURV_NATIVE_ABI_MISMATCH, kUnsupported = MURV_NATIVE_UNSUPPORTED_OPERATION,
                             kShort = MURV_NATIVE_INSUFFICIENT_WORKSPACE;

// Plan edits.
PlanEdit step_offset(i64 offset) {
    // Applied to the configuration before the plan is made, so the plan itself carries the edited
    // offset.
    return [offset](murv_native_plan_config& c) { c.step_offset = offset; };
}
// The offset travels with the backend so a case can pair an external backend with an invalid
// offset and pin which refusal answers.
PlanEdit external(i64 offset = kStepOffset) {
    return [offset](murv_native_plan_config& c) {
        c.backend = MURV_BACKEND_EXTERNAL;
        c.step_offset = offset;
    };
}
// With nt = 3 the last step is (max - 1) + 3 - 1 = max + 1, one past the int64 range, while
// step_offset itself is still representable.
const PlanEdit kLastStepOverflows = [](murv_native_plan_config& c) {
    c.step_offset = std::numeric_limits<i64>::max() - 1;
};

// Record edits; several combine with `all`.
RecordEdit all(std::vector<RecordEdit> edits) {
    return [edits](Bench& b) {
        for (const RecordEdit& e : edits) e(b);
    };
}
const RecordEdit kNoPlan = [](Bench& b) { b.pass_plan = false; };
const RecordEdit kNoConfig = [](Bench& b) { b.pass_config = false; };
const RecordEdit kNoBuffers = [](Bench& b) { b.pass_buffers = false; };
const RecordEdit kNoStorage = [](Bench& b) { b.pass_storage = false; };
const RecordEdit kNoWorkspace = [](Bench& b) { b.pass_workspace = false; };
// The plan is still passed; only the doors read it, and the rows using this edit call entry points
// directly.
const RecordEdit kNothing = all({kNoConfig, kNoBuffers, kNoStorage, kNoWorkspace});
const RecordEdit kBuffersVersion = [](Bench& b) { b.buffers.abi_version = 4; };
const RecordEdit kBuffersSize = [](Bench& b) { b.buffers.struct_size = 1024; };
const RecordEdit kStorageVersion = [](Bench& b) { b.storage.abi_version = 6; };
const RecordEdit kStorageSize = [](Bench& b) { b.storage.struct_size = 144; };
const RecordEdit kStorageCount17 = [](Bench& b) { b.storage.buffer_count = 17; };
const RecordEdit kWorkspaceVersion = [](Bench& b) { b.workspace.abi_version = 4; };
const RecordEdit kWorkspaceSize = [](Bench& b) { b.workspace.struct_size = 272; };
const RecordEdit kWorkspaceCount33 = [](Bench& b) { b.workspace.buffer_count = 33; };
// Goes through set_format so snapshot_bytes follows the format.
const RecordEdit kBf16 = [](Bench& b) { b.set_format(MURV_STORAGE_FORMAT_BF16); };
RecordEdit count(std::uint32_t n) {
    return [n](Bench& b) { b.storage.buffer_count = n; };
}
RecordEdit workspace_count(std::uint32_t n) {
    return [n](Bench& b) { b.workspace.buffer_count = n; };
}
// Lowers the recorded size only; the array keeps its length, so the call sees a buffer one byte
// below its requirement while nothing beyond it becomes reachable.
RecordEdit one_byte_short(unsigned i) {
    return [i](Bench& b) { b.workspace.buffer_bytes[i] -= 1; };
}
// The recorded size stays at the requirement, so only the null pointer can be the cause of the
// refusal.
RecordEdit null_buffer(unsigned i) {
    return [i](Bench& b) { b.workspace.buffers[i] = nullptr; };
}
// snapshot_bytes = cells times `per_cell` bytes, `shots` shots, plus `extra`.
RecordEdit snapshot_bytes(i64 per_cell, i64 shots, i64 extra) {
    // A per_cell of 0 stands for the element size; for float32, snapshot_bytes(0, 1, 1) gives 289,
    // (0, kShots, 0) gives 576 and (2, 1, 0) gives 144.
    return [=](Bench& b) { b.storage.snapshot_bytes = shots * kCells * (per_cell ? per_cell : b.element) + extra; };
}

// Short names for the three ways a row is called, to keep the tables one row to a case.
constexpr Via F = Via::forward, R = Via::vjp, X = Via::entry;

// Refusals of murv_native_execute_forward, at the door and at the entry
// points of operations 0-3.
const Case kForwardRefusals[] = {
    // Records.
    {"plan NULL", F, kForward, 0, 0, {}, kNoPlan, kInvalid},
    {"plan NULL, operation 3", F, kForward, 3, E | C, {}, kNoPlan, kInvalid},
    {"buffer set NULL", F, kForward, 0, 0, {}, kNoBuffers, kAbi},
    {"buffer set version, operation 1", F, kForward, 1, EPS | SIG, {}, kBuffersVersion, kAbi},
    {"buffer set size, operation 2", F, kForward, 2, E | C, {}, kBuffersSize, kAbi},
    {"buffer set version, operation 3", F, kForward, 3, kOp3, {}, kBuffersVersion, kAbi},
    {"storage version", F, kForward, 0, 0, {}, kStorageVersion, kAbi},
    {"storage size, operation 1", F, kForward, 1, EPS, {}, kStorageSize, kAbi},
    {"storage count 17, operation 2", F, kForward, 2, E | C, {}, kStorageCount17, kAbi},
    {"storage count 17, operation 3", F, kForward, 3, kOp3, {}, kStorageCount17, kAbi},
    {"workspace version", F, kForward, 0, 0, {}, kWorkspaceVersion, kAbi},
    {"workspace size, operation 1", F, kForward, 1, EPS | SIG, {}, kWorkspaceSize, kAbi},
    {"workspace count 33, operation 2", F, kForward, 2, E | C, {}, kWorkspaceCount33, kAbi},
    {"workspace count 33, operation 3", F, kForward, 3, kOp3, {}, kWorkspaceCount33, kAbi},
    {"operation 3 without storage", F, kForward, 3, kOp3, {}, kNoStorage, kInvalid},
    {"operation 0, background bit, no storage", F, kForward, 0, BG, {}, kNoStorage, kInvalid},
    {"operation 1, background bit, no storage", F, kForward, 1, BG | EPS, {}, kNoStorage, kInvalid},
    {"operation 2, background bit, no storage", F, kForward, 2, BG, {}, kNoStorage, kInvalid},
    // Steps.
    {"negative step_offset", F, kForward, 0, 0, step_offset(-1), {}, kInvalid},
    {"operation 1, lowest step_offset", F, kForward, 1, EPS | SIG, step_offset(std::numeric_limits<i64>::min()), {},
     kInvalid},
    {"operation 2, negative step_offset", F, kForward, 2, E | C | GA, step_offset(-1), {}, kInvalid},
    {"operation 3, negative step_offset", F, kForward, 3, kOp3, step_offset(-3), {}, kInvalid},
    {"operation 1, last step overflows", F, kForward, 1, EPS, kLastStepOverflows, {}, kInvalid},
    {"operation 3, last step overflows", F, kForward, 3, kOp3, kLastStepOverflows, {}, kInvalid},
    // Backend.
    {"external backend, operation 0", F, kForward, 0, 0, external(), {}, kUnsupported},
    {"external backend, operation 1", F, kForward, 1, EPS | SIG, external(), {}, kUnsupported},
    {"external backend, operation 2", F, kForward, 2, E | C, external(), {}, kUnsupported},
    {"external backend, operation 3", F, kForward, 3, kOp3, external(), {}, kUnsupported},
    // Operation 1: a gradient needs its streams counted by the storage.
    {"operation 1, epsilon gradient, no storage", F, kForward, 1, EPS, {}, kNoStorage, kInvalid},
    {"operation 1, sigma gradient, no storage", F, kForward, 1, SIG, {}, kNoStorage, kInvalid},
    {"operation 1, epsilon gradient, no buffer counted", F, kForward, 1, EPS, {}, count(0), kInvalid},
    {"operation 1, sigma gradient, one buffer counted", F, kForward, 1, SIG, {}, count(1), kInvalid},
    {"operation 1, both gradients, one buffer counted, bfloat16", F, kForward, 1, EPS | SIG, {},
     all({count(1), kBf16}), kInvalid},
    {"operation 1, batched, both gradients, no buffer counted", F, kForward, 1, EPS | SIG | 0x7, {}, count(0),
     kInvalid},
    // Operations 2 and 3.
    {"operation 2 without workspace", F, kForward, 2, E | C, {}, kNoWorkspace, kInvalid},
    {"operation 3 without workspace", F, kForward, 3, kOp3, {}, kNoWorkspace, kInvalid},
    {"operation 2, background bit", F, kForward, 2, BG | E | C, {}, {}, kUnsupported},
    {"operation 3, background bit", F, kForward, 3, BG | kOp3, {}, {}, kUnsupported},
    {"operation 2, delta_ca gradient without the E bit", F, kForward, 2, GA | C, {}, {}, kInvalid},
    {"operation 2, delta_ca gradient, E bit, no storage", F, kForward, 2, GA | E, {}, kNoStorage, kInvalid},
    {"operation 2, delta_ca gradient, E bit, no buffer counted", F, kForward, 2, GA | E, {}, count(0), kInvalid},
    {"operation 2, delta_cb gradient without the curl bit", F, kForward, 2, GB | E, {}, {}, kInvalid},
    {"operation 2, delta_cb gradient, curl bit, one buffer counted", F, kForward, 2, GB | C, {}, count(1), kInvalid},
    {"operation 2, both gradients, one buffer counted, bfloat16", F, kForward, 2, GA | GB | E | C, {},
     all({count(1), kBf16}), kInvalid},
    {"operation 3, three buffers counted", F, kForward, 3, kOp3, {}, count(3), kInvalid},
    {"operation 3, no buffer counted", F, kForward, 3, kOp3, {}, count(0), kInvalid},
    {"operation 3, three buffers counted, bfloat16", F, kForward, 3, E | C, {}, all({count(3), kBf16}), kInvalid},
    // Two refusals: which one answers.
    {"operation 1: the stream rule answers before the dispersion-with-storage abort", F, kForward, 1, DISP | SIG, {},
     count(1), kInvalid},
    {"operation 2: a missing workspace before the background bit", F, kForward, 2, BG | E, {}, kNoWorkspace,
     kInvalid},
    {"operation 2: the background bit before the E stream", F, kForward, 2, BG | GA | C, {}, {}, kUnsupported},
    {"operation 2: the background bit before an uncounted E stream", F, kForward, 2, BG | GA | E, {}, count(0),
     kUnsupported},
    {"operation 3: the background bit before the four streams", F, kForward, 3, BG | kOp3, {}, count(3),
     kUnsupported},
    {"operation 2: the door's steps before the background bit", F, kForward, 2, BG | E, step_offset(-1), {},
     kInvalid},
    {"operation 1: the external backend before the stream rule", F, kForward, 1, EPS, external(), count(0),
     kUnsupported},
    {"operation 2: the storage header before the background bit", F, kForward, 2, BG, {}, kStorageVersion, kAbi},
    {"operation 3: missing storage before the workspace header", F, kForward, 3, kOp3, {},
     all({kNoStorage, kWorkspaceVersion}), kInvalid},
    {"operation 0: the storage count before the steps", F, kForward, 0, 0, step_offset(-1), kStorageCount17, kAbi},
};

// Refusals of murv_native_execute_vjp, at the door and at the entry points
// of the reverse halves of operations 1-3.
const Case kVjpRefusals[] = {
    // Records.
    {"plan NULL", R, kVjp, 1, EPS | SIG, {}, kNoPlan, kInvalid},
    {"buffer set NULL", R, kVjp, 1, EPS | SIG, {}, kNoBuffers, kAbi},
    {"buffer set version, operation 2", R, kVjp, 2, GA | GB | E | C, {}, kBuffersVersion, kAbi},
    {"buffer set size, operation 3", R, kVjp, 3, kOp3, {}, kBuffersSize, kAbi},
    {"storage NULL, operation 1", R, kVjp, 1, 0, {}, kNoStorage, kInvalid},
    {"storage NULL, operation 2", R, kVjp, 2, GA | E, {}, kNoStorage, kInvalid},
    {"storage NULL, operation 3", R, kVjp, 3, kOp3, {}, kNoStorage, kInvalid},
    {"storage version, operation 1", R, kVjp, 1, EPS, {}, kStorageVersion, kAbi},
    {"storage size, operation 2", R, kVjp, 2, GA | E, {}, kStorageSize, kAbi},
    {"storage count 17, operation 3", R, kVjp, 3, kOp3, {}, kStorageCount17, kAbi},
    {"workspace NULL, operation 1", R, kVjp, 1, EPS | SIG, {}, kNoWorkspace, kInvalid},
    {"workspace NULL, operation 2", R, kVjp, 2, GA | GB | E | C, {}, kNoWorkspace, kInvalid},
    {"workspace NULL, operation 3", R, kVjp, 3, kOp3, {}, kNoWorkspace, kInvalid},
    {"workspace version, operation 1", R, kVjp, 1, EPS, {}, kWorkspaceVersion, kAbi},
    {"workspace size, operation 2", R, kVjp, 2, GA | E, {}, kWorkspaceSize, kAbi},
    {"workspace count 33, operation 3", R, kVjp, 3, kOp3, {}, kWorkspaceCount33, kAbi},
    // Workspace below the requirements.
    {"operation 1, one workspace buffer fewer", R, kVjp, 1, EPS | SIG, {}, workspace_count(2), kShort},
    {"operation 1, sigma accumulator one byte short", R, kVjp, 1, EPS | SIG, {},
     one_byte_short(wb::v1::grad_sigma_per_shot), kShort},
    {"operation 1, adjoint work NULL", R, kVjp, 1, 0, {}, null_buffer(wb::v1::adjoint_work), kShort},
    {"operation 2, delta_ca accumulator NULL", R, kVjp, 2, GA | GB | E | C, {},
     null_buffer(wb::v2::grad_delta_ca_per_shot), kShort},
    {"operation 2, y work one byte short", R, kVjp, 2, GA | E, {}, one_byte_short(wb::v2::adjoint_work_y), kShort},
    {"operation 2, six workspace buffers", R, kVjp, 2, 0, {}, workspace_count(6), kShort},
    {"operation 3, nine workspace buffers", R, kVjp, 3, kOp3, {}, workspace_count(9), kShort},
    {"operation 3, coupling work one byte short", R, kVjp, 3, kOp3, {}, one_byte_short(wb::v3::coupling_work),
     kShort},
    {"operation 3, ca accumulator NULL", R, kVjp, 3, kOp3, {}, null_buffer(wb::v3::grad_ca_per_shot), kShort},
    {"operation 3, unused work NULL", R, kVjp, 3, E | C, {}, null_buffer(wb::v3::unused_work), kShort},
    // Plans without a reverse half the library runs.
    {"operation 0", R, kVjp, 0, 0, {}, {}, kUnsupported},
    {"operation 0 with dispersion", R, kVjp, 0, DISP | EPS, {}, {}, kUnsupported},
    {"external backend, operation 1", R, kVjp, 1, EPS | SIG, external(), {}, kUnsupported},
    {"external backend, operation 2", R, kVjp, 2, GA | E, external(), {}, kUnsupported},
    {"external backend, operation 3", R, kVjp, 3, kOp3, external(), {}, kUnsupported},
    {"operation 1, background bit", R, kVjp, 1, BG, {}, {}, kUnsupported},
    {"operation 1, background bit, dispersion, uncounted stream", R, kVjp, 1, BG | DISP | EPS, {}, count(0),
     kUnsupported},
    // Steps.
    {"operation 1, step_offset below nt", R, kVjp, 1, EPS | SIG, step_offset(kNt - 1), {}, kInvalid},
    {"operation 2, step_offset 0", R, kVjp, 2, GA | E, step_offset(0), {}, kInvalid},
    {"operation 3, negative step_offset", R, kVjp, 3, kOp3, step_offset(-1), {}, kInvalid},
    {"operation 1, lowest step_offset", R, kVjp, 1, 0, step_offset(std::numeric_limits<i64>::min()), {}, kInvalid},
    // Operation 1.
    {"operation 1, dispersion", R, kVjp, 1, DISP, {}, {}, kUnsupported},
    {"operation 1, dispersion, both gradients", R, kVjp, 1, DISP | EPS | SIG, {}, {}, kUnsupported},
    {"operation 1, epsilon gradient, no buffer counted", R, kVjp, 1, EPS, {}, count(0), kInvalid},
    {"operation 1, sigma gradient, one buffer counted", R, kVjp, 1, SIG, {}, count(1), kInvalid},
    {"operation 1, both gradients, one buffer counted, bfloat16", R, kVjp, 1, EPS | SIG, {}, all({count(1), kBf16}),
     kInvalid},
    // Operation 2.
    {"operation 2, delta_ca gradient without the E bit", R, kVjp, 2, GA | C, {}, {}, kInvalid},
    {"operation 2, delta_ca gradient, E bit, no buffer counted", R, kVjp, 2, GA | E, {}, count(0), kInvalid},
    {"operation 2, delta_cb gradient without the curl bit", R, kVjp, 2, GB | E, {}, {}, kInvalid},
    {"operation 2, delta_cb gradient, curl bit, one buffer counted", R, kVjp, 2, GB | C, {}, count(1), kInvalid},
    {"operation 2, both gradients, one buffer counted", R, kVjp, 2, GA | GB | E | C, {}, count(1), kInvalid},
    {"operation 2, batched, both gradients, curl bit only, bfloat16", R, kVjp, 2, GA | GB | C | 0x3, {}, kBf16,
     kInvalid},
    // Operation 3.
    {"operation 3, three buffers counted", R, kVjp, 3, kOp3, {}, count(3), kInvalid},
    {"operation 3, no buffer counted", R, kVjp, 3, kOp3, {}, count(0), kInvalid},
    {"operation 3, snapshot_bytes 0", R, kVjp, 3, kOp3, {}, snapshot_bytes(0, 0, 0), kInvalid},
    {"operation 3, snapshot_bytes one over", R, kVjp, 3, kOp3, {}, snapshot_bytes(0, 1, 1), kInvalid},
    {"operation 3, snapshot_bytes of every shot", R, kVjp, 3, kOp3, {}, snapshot_bytes(0, kShots, 0), kInvalid},
    {"operation 3, bfloat16 with full-precision snapshot_bytes", R, kVjp, 3, kOp3, {},
     all({kBf16, snapshot_bytes(0, 1, 0)}), kInvalid},
    {"operation 3, full precision with bfloat16 snapshot_bytes", R, kVjp, 3, kOp3, {}, snapshot_bytes(2, 1, 0),
     kInvalid},
    // Two refusals: which one answers.
    {"operation 1: dispersion before an uncounted epsilon stream", R, kVjp, 1, DISP | EPS, {}, count(0),
     kUnsupported},
    {"operation 1: dispersion before an uncounted sigma stream", R, kVjp, 1, DISP | SIG, {}, count(1), kUnsupported},
    {"operation 1: dispersion before uncounted streams, bfloat16", R, kVjp, 1, DISP | EPS | SIG, {},
     all({count(0), kBf16}), kUnsupported},
    {"operation 1: a short workspace before dispersion", R, kVjp, 1, DISP | EPS | SIG, {},
     one_byte_short(wb::v1::adjoint_work), kShort},
    {"operation 1: the steps before dispersion", R, kVjp, 1, DISP, step_offset(kNt - 1), {}, kInvalid},
    {"operation 1: the steps before the background bit", R, kVjp, 1, BG, step_offset(0), {}, kInvalid},
    {"operation 2: a short workspace before an uncounted stream", R, kVjp, 2, GA | E, {},
     all({count(0), null_buffer(wb::v2::adjoint_work_x)}), kShort},
    {"operation 3: a short workspace before the snapshot bytes", R, kVjp, 3, kOp3, {},
     all({snapshot_bytes(0, 0, 0), workspace_count(9)}), kShort},
    {"external backend: the steps before the backend", R, kVjp, 2, GA | E, external(0), {}, kInvalid},
    {"operation 0: missing storage before the operation", R, kVjp, 0, 0, {}, kNoStorage, kInvalid},
};

// The entry points called directly: a missing record, and the same orders.
const Case kEntryRefusals[] = {
    {"forward: configuration NULL", X, kForward, 0, 0, {}, kNoConfig, kInvalid},
    {"forward: buffer set NULL", X, kForward, 1, EPS | SIG, {}, kNoBuffers, kInvalid},
    {"forward: nothing", X, kForward, 1, EPS, {}, kNothing, kInvalid},
    {"forward: operation 1, uncounted sigma stream", X, kForward, 1, SIG | DISP, {}, count(1), kInvalid},
    {"jvp: configuration NULL", X, kJvp, 2, E | C, {}, kNoConfig, kInvalid},
    {"jvp: buffer set NULL", X, kJvp, 3, kOp3, {}, kNoBuffers, kInvalid},
    {"jvp: workspace NULL", X, kJvp, 2, E | C, {}, kNoWorkspace, kInvalid},
    {"jvp: operation 3, storage NULL", X, kJvp, 3, kOp3, {}, kNoStorage, kInvalid},
    {"jvp: a missing workspace before the background bit", X, kJvp, 3, BG | kOp3, {}, kNoWorkspace, kInvalid},
    {"jvp: the background bit before missing storage", X, kJvp, 3, BG | kOp3, {}, kNoStorage, kUnsupported},
    {"vjp: configuration NULL", X, kVjp, 1, EPS | SIG, {}, kNoConfig, kInvalid},
    {"vjp: buffer set NULL", X, kVjp, 1, EPS | SIG, {}, kNoBuffers, kInvalid},
    {"vjp: storage NULL", X, kVjp, 1, 0, {}, kNoStorage, kInvalid},
    {"vjp: workspace NULL", X, kVjp, 1, EPS, {}, kNoWorkspace, kInvalid},
    {"vjp: a missing workspace before dispersion", X, kVjp, 1, DISP | EPS, {}, kNoWorkspace, kInvalid},
    {"vjp: missing storage before dispersion", X, kVjp, 1, DISP, {}, kNoStorage, kInvalid},
    {"vjp: dispersion before an uncounted stream", X, kVjp, 1, DISP | SIG, {}, count(1), kUnsupported},
    {"vjp: uncounted epsilon stream", X, kVjp, 1, EPS, {}, count(0), kInvalid},
    {"background vjp: every record", X, kBackgroundVjp, 1, BG | EPS | SIG, {}, {}, kUnsupported},
    {"background vjp: no record", X, kBackgroundVjp, 1, BG, {}, kNothing, kUnsupported},
    {"jvp_vjp: configuration NULL", X, kJvpVjp, 2, GA | E, {}, kNoConfig, kInvalid},
    {"jvp_vjp: buffer set NULL", X, kJvpVjp, 2, GA | E, {}, kNoBuffers, kInvalid},
    {"jvp_vjp: storage NULL", X, kJvpVjp, 2, 0, {}, kNoStorage, kInvalid},
    {"jvp_vjp: workspace NULL", X, kJvpVjp, 2, GA | GB | E | C, {}, kNoWorkspace, kInvalid},
    {"jvp_vjp: uncounted curl stream", X, kJvpVjp, 2, GB | C, {}, count(1), kInvalid},
    {"second_vjp: configuration NULL", X, kSecondVjp, 3, kOp3, {}, kNoConfig, kInvalid},
    {"second_vjp: buffer set NULL", X, kSecondVjp, 3, kOp3, {}, kNoBuffers, kInvalid},
    {"second_vjp: storage NULL", X, kSecondVjp, 3, kOp3, {}, kNoStorage, kInvalid},
    {"second_vjp: workspace NULL", X, kSecondVjp, 3, kOp3, {}, kNoWorkspace, kInvalid},
    {"second_vjp: three streams counted, snapshot_bytes 0", X, kSecondVjp, 3, kOp3, {},
     all({count(3), snapshot_bytes(0, 0, 0)}), kInvalid},
};

// The accepted twins: the same records and plans with the refused feature
// taken away run and write. They show the records reach the kernels.
const Case kAccepted[] = {
    {"forward, operation 0, no storage", F, kForward, 0, 0, {}, kNoStorage, kOk},
    {"forward, operation 0, dispersion, no storage", F, kForward, 0, DISP, {}, kNoStorage, kOk},
    {"forward, operation 1, epsilon gradient, one buffer counted", F, kForward, 1, EPS, {}, count(1), kOk},
    {"forward, operation 1, both gradients, bfloat16", F, kForward, 1, EPS | SIG, {}, kBf16, kOk},
    {"forward, operation 2, delta_ca gradient, one buffer counted", F, kForward, 2, GA | E, {}, count(1), kOk},
    {"forward, operation 2, both gradients", F, kForward, 2, GA | GB | E | C, {}, {}, kOk},
    {"forward, operation 3", F, kForward, 3, kOp3, {}, {}, kOk},
    {"vjp, operation 1, both gradients", R, kVjp, 1, EPS | SIG, {}, {}, kOk},
    {"vjp, operation 1, epsilon gradient, one buffer counted", R, kVjp, 1, EPS, {}, count(1), kOk},
    {"vjp, operation 1, step_offset equal to nt", R, kVjp, 1, 0, step_offset(kNt), {}, kOk},
    {"vjp, operation 2, delta_ca gradient, one buffer counted", R, kVjp, 2, GA | E, {}, count(1), kOk},
    {"vjp, operation 2, delta_cb gradient, two buffers counted, bfloat16", R, kVjp, 2, GB | C, {},
     all({count(2), kBf16}), kOk},
    {"vjp, operation 3", R, kVjp, 3, kOp3, {}, {}, kOk},
    {"vjp, operation 3, bfloat16", R, kVjp, 3, kOp3, {}, kBf16, kOk},
    {"entry forward, operation 1", X, kForward, 1, EPS | SIG, {}, {}, kOk},
    {"entry jvp, operation 2 without storage", X, kJvp, 2, E | C, {}, kNoStorage, kOk},
    {"entry vjp, operation 1", X, kVjp, 1, EPS | SIG, {}, {}, kOk},
    {"entry jvp_vjp, operation 2", X, kJvpVjp, 2, GA | GB | E | C, {}, {}, kOk},
    {"entry second_vjp, operation 3", X, kSecondVjp, 3, kOp3, {}, {}, kOk},
};

// Runs one case in one variant: status, and every byte as it was (refusals)
// or some byte written (accepted twins).
void run_case(const Case& tc, const Variant& v) {
    // Every expectation below carries the case and variant, since one test runs the case in every
    // variant.
    SCOPED_TRACE(std::string(tc.what) + ", variant " + v.name);
    murv_native_plan_config c = plan_config(v, tc.operation, tc.flags);
    // The plan edit must come before the Bench, whose constructor makes the plan and sizes the
    // workspace from that plan's requirements.
    if (tc.plan_edit) tc.plan_edit(c);
    Bench bench(c);
    // A case tests a refusal at execution, so a plan the library will not even make is a failure
    // of the case, not a pass.
    ASSERT_NE(bench.plan, nullptr) << "the plan itself is valid";
    // Record edits come after construction so they change complete records, and before the image
    // so the edits themselves are not counted as writes.
    if (tc.record_edit) tc.record_edit(bench);
    const Image before(bench);

    // The doors are chosen from `via`; Via::entry sets neither flag, so the case's role picks the
    // entry point.
    const murv_native_status status = bench.call(v, tc.via == Via::forward, tc.via == Via::vjp, tc.role);
    EXPECT_EQ(status, tc.want);

    const std::vector<std::string> changed = Image(bench).differences(before);
    // A refusal must leave every array and record as it was; each changed one is reported with its
    // first differing byte.
    if (tc.want != MURV_NATIVE_OK) {
        for (const std::string& what : changed) ADD_FAILURE() << "changed by a refused call: " << what;
    } else {
        // An accepted twin must write something, and only into slots, storage buffers or workspace
        // buffers, never into a record or the plan.
        EXPECT_FALSE(changed.empty()) << "an accepted call wrote nothing";
        for (const std::string& what : changed) {
            // rfind with position 0 only matches at the start, so this is a prefix test on the
            // names built in Image::differences.
            EXPECT_TRUE(what.rfind("slot ", 0) == 0 || what.rfind("storage buffer ", 0) == 0 ||
                        what.rfind("workspace buffer ", 0) == 0)
                << "an accepted call changed a record: " << what;
        }
    }
}

// The tables are split by how the call is made; each row becomes one test, named by case_name,
// that loops over every variant.
class ForwardRefusal : public ::testing::TestWithParam<Case> {};
TEST_P(ForwardRefusal, AnswersItsStatusAndTouchesNothing) {
    for (const Variant& v : kVariants) run_case(GetParam(), v);
}
INSTANTIATE_TEST_SUITE_P(Tm2d, ForwardRefusal, ::testing::ValuesIn(kForwardRefusals), case_name);

class VjpRefusal : public ::testing::TestWithParam<Case> {};
TEST_P(VjpRefusal, AnswersItsStatusAndTouchesNothing) {
    for (const Variant& v : kVariants) run_case(GetParam(), v);
}
INSTANTIATE_TEST_SUITE_P(Tm2d, VjpRefusal, ::testing::ValuesIn(kVjpRefusals), case_name);

class EntryRefusal : public ::testing::TestWithParam<Case> {};
TEST_P(EntryRefusal, AnswersItsStatusAndTouchesNothing) {
    for (const Variant& v : kVariants) run_case(GetParam(), v);
}
INSTANTIATE_TEST_SUITE_P(Tm2d, EntryRefusal, ::testing::ValuesIn(kEntryRefusals), case_name);

// The same harness with want set to OK, showing that the records the refusals are handed are
// usable as they stand.
class AcceptedTwin : public ::testing::TestWithParam<Case> {};
TEST_P(AcceptedTwin, RunsOnTheSameRecords) {
    for (const Variant& v : kVariants) run_case(GetParam(), v);
}
INSTANTIATE_TEST_SUITE_P(Tm2d, AcceptedTwin, ::testing::ValuesIn(kAccepted), case_name);

}  // namespace
