// The two execute functions: record validation and dispatch to exactly one
// per-variant operation entry point.
#include <cstdint>

#include "common/checked.hpp"
#include "native/header.hpp"
#include "zivoved_A.h"

namespace {

// The roles of the entry points, and whether EM3D has each (it has no
// background vector-Jacobian product). This one list makes the role
// enumeration and the dispatch row of each family.
#define MURV_ROLES(X)                 \
    X(forward, has)                   \
    X(jvp, has)                       \
    X(prepare_material, has)          \
    X(prepare_born_material, has)     \
    X(prepare_source, has)            \
    X(source_vjp, has)                \
    X(vjp, has)                       \
    X(background_vjp, lacks)          \
    X(jvp_vjp, has)                   \
    X(second_vjp, has)

// The X-macro yields k_forward through k_second_vjp in list order, so kRoleCount is the number of
// roles (ten) and each Role value is the row index of that role in both tables below.
#define MURV_ROLE_ENUMERATOR(role, em3d) k_##role,
enum Role : int { MURV_ROLES(MURV_ROLE_ENUMERATOR) kRoleCount };

// Accuracies 2, 4, 6 and 8 fill four consecutive columns for each dtype: dtype 0 with accuracy 2
// gives 4*0 + 1 - 1 = 0, and dtype 1 with accuracy 8 gives 4 + 4 - 1 = 7.
constexpr int kVariants = 8;  // index = 4 * dtype + accuracy / 2 - 1

// Each cell takes the address of the entry point named for that family, accuracy, type and role,
// so the column order is the order of MURV_FOR_EACH_VARIANT, which has to agree with the index
// formula above.
#define MURV_TABLE_CELL(family, accuracy, type, role) &MURV_ENTRY_POINT_NAME(family, accuracy, type, role),
#define MURV_TABLE_ROW(family, role) {MURV_FOR_EACH_VARIANT(MURV_TABLE_CELL, family, role)},
#define MURV_TM2D_ROW(role, em3d) MURV_TABLE_ROW(tm, role)
#define MURV_EM3D_ROW_has(role) MURV_TABLE_ROW(3d, role)
#define MURV_EM3D_ROW_lacks(role) {},
// Token pasting the second column of MURV_ROLES picks the _has or _lacks macro; a lacking role
// gets an empty initializer, so its whole row is null pointers.
#define MURV_EM3D_ROW(role, em3d) MURV_EM3D_ROW_##em3d(role)

// Rows in Role order.
const murv_native_entry_point kTm2dEntries[kRoleCount][kVariants] = {MURV_ROLES(MURV_TM2D_ROW)};
// The EM3D background_vjp row is null, so dispatch answers unsupported for it and calls nothing.
const murv_native_entry_point kEm3dEntries[kRoleCount][kVariants] = {MURV_ROLES(MURV_EM3D_ROW)};

#undef MURV_EM3D_ROW
#undef MURV_EM3D_ROW_lacks
#undef MURV_EM3D_ROW_has
#undef MURV_TM2D_ROW
#undef MURV_TABLE_ROW
#undef MURV_TABLE_CELL
#undef MURV_ROLE_ENUMERATOR
#undef MURV_ROLES

// A null buffer set counts as invalid here, unlike storage and workspace, whose null each caller
// judges for itself.
bool buffers_valid(const murv_native_buffer_set* buffers) {
    return buffers != nullptr && murv::header_is(*buffers);
}
// NULL is checked by the caller where it matters.
bool storage_valid(const murv_native_storage* storage) {
    // The count bound keeps later indexing of the fixed-size buffer arrays within the record.
    return murv::header_is(*storage) && storage->buffer_count <= MURV_NATIVE_STORAGE_BUFFERS;
}
bool workspace_valid(const murv_native_workspace* workspace) {
    return murv::header_is(*workspace) && workspace->buffer_count <= MURV_NATIVE_WORKSPACE_BUFFERS;
}

// The local copy gets this build's header first, since get_config refuses a record whose header
// does not match; each caller has already refused a null plan.
murv_native_plan_config copy_config(murv_native_plan plan) {
    murv_native_plan_config config{};
    murv::fill_header(config);
    murv_native_plan_get_config(plan, &config);
    return config;
}

// Calls the entry point of (family, role, dtype, accuracy); 3 when the plan
// is for the external backend or names no entry point.
murv_native_status dispatch(const murv_native_plan_config& config, Role role,
                            const murv_native_buffer_set* buffers, const murv_native_storage* storage,
                            const murv_native_workspace* workspace) {
    if (config.backend == MURV_BACKEND_EXTERNAL) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    // Any ndim other than 2 picks the EM3D table; the range check below rejects values that are
    // neither 2 nor 3 before the table is indexed.
    const auto& table = config.ndim == 2 ? kTm2dEntries : kEm3dEntries;
    // Accuracy must also be even, so 3, 5 and 7 are refused; together these checks keep the column
    // index below within the row.
    if ((config.ndim != 2 && config.ndim != 3) || config.dtype > MURV_DTYPE_FLOAT64 ||
        config.accuracy > 8 || config.accuracy < 2 || config.accuracy % 2 != 0) {
        return MURV_NATIVE_UNSUPPORTED_OPERATION;
    }
    // Example: dtype 0 with accuracy 4 gives column 4*0 + 2 - 1 = 1.
    const murv_native_entry_point entry = table[role][4 * config.dtype + config.accuracy / 2 - 1];
    // In the tables above, null cells come only from the rows of roles a family lacks.
    if (entry == nullptr) return MURV_NATIVE_UNSUPPORTED_OPERATION;
    return entry(&config, buffers, storage, workspace);
}

// The forward-time steps step_offset ... step_offset + nt - 1 must be
// non-negative and representable.
bool forward_steps_valid(const murv_native_plan_config& config) {
    // Example: step_offset 100 with nt 50 covers steps 100 to 149; a sum that overflows makes
    // checked_add empty and the steps invalid.
    return config.step_offset >= 0 && murv::checked_add(config.step_offset, config.nt).has_value();
}

// The reverse-time steps step_offset - 1 down to step_offset - nt must be
// non-negative.
bool reverse_steps_valid(const murv_native_plan_config& config) {
    // Example: step_offset 50 with nt 50 runs steps 49 down to 0, while step_offset 49 would reach
    // -1 and is refused; plan creation keeps nt non-negative.
    return config.step_offset >= config.nt;
}

}  // namespace

extern "C" murv_native_status murv_native_execute_forward(murv_native_plan plan,
                                                          const murv_native_buffer_set* buffers,
                                                          const murv_native_storage* storage,
                                                          const murv_native_workspace* workspace) {
    if (plan == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config config = copy_config(plan);

    // Preparation operations are numbered after all the others, so this one comparison separates
    // them; they never take storage, and their workspace is optional.
    if (config.operation >= MURV_NATIVE_OP_PREPARE_MATERIAL) {
        if (!buffers_valid(buffers)) return MURV_NATIVE_ABI_MISMATCH;
        if (workspace != nullptr && !workspace_valid(workspace)) return MURV_NATIVE_ABI_MISMATCH;
        static constexpr Role kPrepareRoles[] = {k_prepare_material, k_prepare_born_material,
                                                 k_prepare_source, k_source_vjp};
        // Subtracting the first preparation operation maps the four preparation operations, in
        // order, onto the four roles; plan creation refuses any operation past
        // MURV_NATIVE_OP_SOURCE_VJP, so the index stays within the array.
        return dispatch(config, kPrepareRoles[config.operation - MURV_NATIVE_OP_PREPARE_MATERIAL],
                        buffers, nullptr, workspace);
    }

    if (!buffers_valid(buffers)) return MURV_NATIVE_ABI_MISMATCH;
    // TM2D forward needs storage only for a second-VJP plan or when the background-VJP flag is
    // set; EM3D needs it for every operation except a plain forward.
    const bool storage_required =
        config.ndim == 2 ? (config.operation == MURV_NATIVE_OP_SECOND_VJP ||
                            (config.flags & MURV_FLAG_BACKGROUND_VJP) != 0)
                         : config.operation != MURV_NATIVE_OP_FORWARD;
    // Required storage that is missing is an argument error, whereas storage that is given but
    // malformed is an ABI mismatch.
    if (storage == nullptr && storage_required) return MURV_NATIVE_INVALID_ARGUMENT;
    if (storage != nullptr && !storage_valid(storage)) return MURV_NATIVE_ABI_MISMATCH;
    if (workspace != nullptr && !workspace_valid(workspace)) return MURV_NATIVE_ABI_MISMATCH;
    if (!forward_steps_valid(config)) return MURV_NATIVE_INVALID_ARGUMENT;

    // Plain forward and VJP plans run the forward entry point; every other non-preparation
    // operation runs the JVP one.
    const Role role = config.operation <= MURV_NATIVE_OP_VJP ? k_forward : k_jvp;
    return dispatch(config, role, buffers, storage, workspace);
}

extern "C" murv_native_status murv_native_execute_vjp(murv_native_plan plan,
                                                      const murv_native_buffer_set* buffers,
                                                      const murv_native_storage* storage,
                                                      const murv_native_workspace* workspace) {
    if (plan == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    const murv_native_plan_config config = copy_config(plan);

    // Unlike the forward execute, this one requires all three records.
    if (!buffers_valid(buffers)) return MURV_NATIVE_ABI_MISMATCH;
    if (storage == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (!storage_valid(storage)) return MURV_NATIVE_ABI_MISMATCH;
    if (workspace == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (!workspace_valid(workspace)) return MURV_NATIVE_ABI_MISMATCH;

    struct murv_native_workspace_requirements required{};
    murv::fill_header(required);
    const murv_native_status status = murv_native_workspace_requirements(plan, &required);
    if (status != MURV_NATIVE_OK) return status;
    // The workspace is checked against the plan's own requirement record: a buffer with a zero
    // requirement may be null or short, while each nonzero one must be present and at least as
    // large. Operations without a reverse half require zero buffers, so nothing is checked for
    // them here.
    if (workspace->buffer_count < required.buffer_count) return MURV_NATIVE_INSUFFICIENT_WORKSPACE;
    for (uint32_t i = 0; i < required.buffer_count; ++i) {
        if (required.buffer_bytes[i] == 0) continue;
        if (workspace->buffers[i] == nullptr || workspace->buffer_bytes[i] < required.buffer_bytes[i]) {
            return MURV_NATIVE_INSUFFICIENT_WORKSPACE;
        }
    }

    Role role;
    switch (config.operation) {
    case MURV_NATIVE_OP_VJP:
        // The background VJP role is chosen only for TM2D with the flag set; EM3D ignores the flag
        // and runs its ordinary VJP.
        role = config.ndim == 2 && (config.flags & MURV_FLAG_BACKGROUND_VJP) ? k_background_vjp : k_vjp;
        break;
    case MURV_NATIVE_OP_JVP:
        role = k_jvp_vjp;
        break;
    case MURV_NATIVE_OP_SECOND_VJP:
        role = k_second_vjp;
        break;
    // Forward and preparation plans have no reverse half and are answered unsupported before the
    // step check runs.
    default:
        return MURV_NATIVE_UNSUPPORTED_OPERATION;
    }
    if (!reverse_steps_valid(config)) return MURV_NATIVE_INVALID_ARGUMENT;
    return dispatch(config, role, buffers, storage, workspace);
}
