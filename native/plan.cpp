// Layout queries, plan lifecycle and status strings.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "native/header.hpp"
#include "native/sizes.hpp"
#include "zivoved_A.h"

// The plan is nothing but a private copy of the configuration that made it.
struct murv_native_plan_record {
    // The whole config is copied, header included, so get_config can hand it back byte for byte.
    murv_native_plan_config config;
};
// Equal sizes mean the record adds no padding or fields, so the memcpy into plan->config fills the
// whole allocation.
static_assert(sizeof(murv_native_plan_record) == sizeof(murv_native_plan_config));

namespace {

// Accuracy orders 2, 4, 6, 8 as bits of a mask.
constexpr uint32_t kAccuracyMask = 0x154u;

bool config_in_range(const murv_native_plan_config& c) {
    if (c.ndim != 2 && c.ndim != 3) return false;
    if (c.operation > MURV_NATIVE_OP_SOURCE_VJP) return false;
    if (c.backend > MURV_BACKEND_EXTERNAL) return false;
    if (c.dtype > MURV_DTYPE_FLOAT64) return false;
    // Accuracy must be at most 8, and its bit must be set in the mask: for 6, bit 6 of 0x154 is
    // set; for 5, bit 5 is clear, so 5 is refused.
    if (c.accuracy > 8 || ((kAccuracyMask >> c.accuracy) & 1u) == 0) return false;
    if (c.nt < 0) return false;
    if (c.n_shots < 0) return false;
    if (c.ny < 1) return false;
    if (c.nx < 1) return false;
    if (c.step_ratio < 1) return false;
    if (c.ndim == 3 && c.nz < 1) return false;
    // Only preparation operations need n_cells, just as only EM3D needs nz.
    if (c.operation >= MURV_NATIVE_OP_PREPARE_MATERIAL && c.n_cells < 1) return false;
    // The size check comes last, so every plan that exists has representable field and workspace
    // sizes, which the requirements query relies on.
    return murv::sizes_representable(c);
}

}  // namespace

extern "C" {

int32_t murv_native_abi_version(void) { return MURV_NATIVE_ABI_VERSION; }
uint64_t murv_native_plan_config_size(void) { return sizeof(murv_native_plan_config); }
uint64_t murv_native_buffer_set_size(void) { return sizeof(murv_native_buffer_set); }
uint64_t murv_native_storage_size(void) { return sizeof(murv_native_storage); }
uint64_t murv_native_workspace_size(void) { return sizeof(murv_native_workspace); }
uint64_t murv_native_workspace_requirements_size(void) {
    return sizeof(struct murv_native_workspace_requirements);
}
int32_t murv_forward_storage_abi_version(void) { return MURV_FORWARD_STORAGE_ABI_VERSION; }
uint64_t murv_forward_storage_size(void) { return sizeof(murv_forward_storage); }
uint64_t murv_forward_storage_slot_size(void) { return sizeof(murv_forward_storage_slot); }

// Returns the byte offset of the field at field_index, in the fixed order listed, or -1 past the
// end, so a caller can compare its own layout field by field.
int64_t murv_forward_storage_offset(uint64_t field_index) {
    static constexpr int64_t offsets[] = {
        offsetof(murv_forward_storage, slots),
        offsetof(murv_forward_storage, reserved),
        offsetof(murv_forward_storage, storage_mode),
        offsetof(murv_forward_storage, storage_format),
        offsetof(murv_forward_storage, snapshot_bytes),
        offsetof(murv_forward_storage, store_epsilon_snapshots),
        offsetof(murv_forward_storage, store_sigma_snapshots),
    };
    // std::size makes the bound follow the table, so adding an entry needs no other change.
    return field_index < std::size(offsets) ? offsets[field_index] : -1;
}

int64_t murv_forward_storage_slot_offset(uint64_t field_index) {
    static constexpr int64_t offsets[] = {
        offsetof(murv_forward_storage_slot, data),
        offsetof(murv_forward_storage_slot, reserved0),
        offsetof(murv_forward_storage_slot, reserved1),
    };
    return field_index < std::size(offsets) ? offsets[field_index] : -1;
}

murv_native_status murv_native_plan_create(const murv_native_plan_config* config,
                                           murv_native_plan* out) {
    if (out == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    *out = nullptr;
    // A null config is reported as an ABI mismatch, the same as a header that does not match; *out
    // was cleared above, so every failure leaves it null.
    if (config == nullptr || !murv::header_is(*config)) return MURV_NATIVE_ABI_MISMATCH;
    if (!config_in_range(*config)) return MURV_NATIVE_INVALID_ARGUMENT;
    auto* plan = static_cast<murv_native_plan_record*>(std::malloc(sizeof(murv_native_plan_record)));
    if (plan == nullptr) return MURV_NATIVE_ALLOCATION_FAILED;
    std::memcpy(&plan->config, config, sizeof(murv_native_plan_config));
    *out = plan;
    return MURV_NATIVE_OK;
}

// std::free accepts null, so destroying a null plan does nothing.
void murv_native_plan_destroy(murv_native_plan plan) { std::free(plan); }

murv_native_status murv_native_plan_get_config(murv_native_plan plan, murv_native_plan_config* out) {
    if (plan == nullptr || out == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    // The caller must fill the header of out first; the copy then overwrites it with the plan's
    // header, which creation already checked.
    if (!murv::header_is(*out)) return MURV_NATIVE_ABI_MISMATCH;
    std::memcpy(out, &plan->config, sizeof(murv_native_plan_config));
    return MURV_NATIVE_OK;
}

const char* murv_native_status_string(murv_native_status status) {
    static const char* const texts[] = {
        "ok",
        "invalid argument",
        "ABI mismatch",
        "unsupported operation",
        "insufficient workspace",
        "allocation failed",
    };
    // Casting to unsigned turns a negative status into a large index, so it falls to the unknown
    // text like any value past the table.
    const auto index = static_cast<uint32_t>(status);
    return index < std::size(texts) ? texts[index] : "unknown native status";
}

}  // extern "C"
