/* Record layouts and layout queries, checked from C against the byte offsets
 * the interface fixes. */
#include <stddef.h>
#include <stdio.h>

#include "zivoved_A.h"

static int failures = 0;
static int checks = 0;

static void expect_eq(long long got, long long want, const char *what) {
    ++checks;
    if (got != want) {
        ++failures;
        fprintf(stderr, "FAIL %s: got %lld, want %lld\n", what, got, want);
    }
}

#define OFFSET(type, field, want) expect_eq((long long)offsetof(type, field), want, #type "." #field)
#define SIZE(type, want) expect_eq((long long)sizeof(type), want, "sizeof " #type)

int main(void) {
    SIZE(murv_native_plan_config, 248);
    OFFSET(murv_native_plan_config, abi_version, 0);
    OFFSET(murv_native_plan_config, struct_size, 4);
    OFFSET(murv_native_plan_config, ndim, 8);
    OFFSET(murv_native_plan_config, operation, 12);
    OFFSET(murv_native_plan_config, backend, 16);
    OFFSET(murv_native_plan_config, dtype, 20);
    OFFSET(murv_native_plan_config, accuracy, 24);
    OFFSET(murv_native_plan_config, flags, 28);
    OFFSET(murv_native_plan_config, nt, 32);
    OFFSET(murv_native_plan_config, n_shots, 40);
    OFFSET(murv_native_plan_config, nz, 48);
    OFFSET(murv_native_plan_config, ny, 56);
    OFFSET(murv_native_plan_config, nx, 64);
    OFFSET(murv_native_plan_config, n_sources_per_shot, 72);
    OFFSET(murv_native_plan_config, n_receivers_per_shot, 80);
    OFFSET(murv_native_plan_config, step_ratio, 88);
    OFFSET(murv_native_plan_config, step_offset, 96);
    OFFSET(murv_native_plan_config, n_poles, 104);
    OFFSET(murv_native_plan_config, reserved, 112);
    SIZE(((murv_native_plan_config *)0)->reserved, 24);
    OFFSET(murv_native_plan_config, source_component, 136);
    OFFSET(murv_native_plan_config, receiver_component, 144);
    OFFSET(murv_native_plan_config, pml_bounds, 152);
    OFFSET(murv_native_plan_config, inv_spacing, 200);
    OFFSET(murv_native_plan_config, dt, 224);
    OFFSET(murv_native_plan_config, n_cells, 232);
    OFFSET(murv_native_plan_config, source_scale, 240);

    SIZE(murv_native_buffer_set, 1032);
    OFFSET(murv_native_buffer_set, abi_version, 0);
    OFFSET(murv_native_buffer_set, struct_size, 4);
    OFFSET(murv_native_buffer_set, buffers, 8);
    OFFSET(murv_native_buffer_set, buffers[118], 8 + 8 * 118);
    OFFSET(murv_native_buffer_set, buffers[127], 8 + 8 * 127);

    SIZE(murv_native_storage, 152);
    OFFSET(murv_native_storage, abi_version, 0);
    OFFSET(murv_native_storage, struct_size, 4);
    OFFSET(murv_native_storage, storage_format, 8);
    OFFSET(murv_native_storage, buffer_count, 12);
    OFFSET(murv_native_storage, snapshot_bytes, 16);
    OFFSET(murv_native_storage, buffers, 24);
    OFFSET(murv_native_storage, buffers[15], 24 + 8 * 15);

    SIZE(murv_forward_storage_slot, 24);
    OFFSET(murv_forward_storage_slot, data, 0);
    OFFSET(murv_forward_storage_slot, reserved0, 8);
    OFFSET(murv_forward_storage_slot, reserved1, 16);

    SIZE(murv_forward_storage, 184);
    OFFSET(murv_forward_storage, slots, 0);
    OFFSET(murv_forward_storage, slots[5], 120);
    OFFSET(murv_forward_storage, reserved, 144);
    OFFSET(murv_forward_storage, storage_mode, 152);
    OFFSET(murv_forward_storage, storage_format, 160);
    OFFSET(murv_forward_storage, snapshot_bytes, 168);
    OFFSET(murv_forward_storage, store_epsilon_snapshots, 176);
    OFFSET(murv_forward_storage, store_sigma_snapshots, 177);
    OFFSET(murv_forward_storage, padding, 178);

    SIZE(murv_native_workspace, 536);
    OFFSET(murv_native_workspace, abi_version, 0);
    OFFSET(murv_native_workspace, struct_size, 4);
    OFFSET(murv_native_workspace, buffer_count, 8);
    OFFSET(murv_native_workspace, reserved, 12);
    OFFSET(murv_native_workspace, buffers, 24);
    OFFSET(murv_native_workspace, buffer_bytes, 280);
    OFFSET(murv_native_workspace, buffer_bytes[31], 280 + 8 * 31);

    SIZE(struct murv_native_workspace_requirements, 272);
    OFFSET(struct murv_native_workspace_requirements, abi_version, 0);
    OFFSET(struct murv_native_workspace_requirements, struct_size, 4);
    OFFSET(struct murv_native_workspace_requirements, buffer_count, 8);
    OFFSET(struct murv_native_workspace_requirements, alignment, 12);
    OFFSET(struct murv_native_workspace_requirements, buffer_bytes, 16);

    /* The eleven layout queries. */
    expect_eq(murv_native_abi_version(), 5, "murv_native_abi_version");
    expect_eq((long long)murv_native_plan_config_size(), 248, "plan_config_size");
    expect_eq((long long)murv_native_buffer_set_size(), 1032, "buffer_set_size");
    expect_eq((long long)murv_native_storage_size(), 152, "storage_size");
    expect_eq((long long)murv_native_workspace_size(), 536, "workspace_size");
    expect_eq((long long)murv_native_workspace_requirements_size(), 272, "workspace_requirements_size");
    expect_eq(murv_forward_storage_abi_version(), 1, "forward_storage_abi_version");
    expect_eq((long long)murv_forward_storage_size(), 184, "forward_storage_size");
    expect_eq((long long)murv_forward_storage_slot_size(), 24, "forward_storage_slot_size");

    {
        static const long long storage_offsets[] = {0, 144, 152, 160, 168, 176, 177};
        static const long long slot_offsets[] = {0, 8, 16};
        unsigned i;
        for (i = 0; i < 7; ++i) {
            expect_eq(murv_forward_storage_offset(i), storage_offsets[i], "forward_storage_offset");
        }
        for (i = 0; i < 3; ++i) {
            expect_eq(murv_forward_storage_slot_offset(i), slot_offsets[i], "forward_storage_slot_offset");
        }
        expect_eq(murv_forward_storage_offset(7), -1, "forward_storage_offset(7)");
        expect_eq(murv_forward_storage_offset((uint64_t)(int64_t)-1), -1, "forward_storage_offset(-1)");
        expect_eq(murv_forward_storage_offset(UINT64_C(1) << 63), -1, "forward_storage_offset(2^63)");
        expect_eq(murv_forward_storage_slot_offset(3), -1, "forward_storage_slot_offset(3)");
        expect_eq(murv_forward_storage_slot_offset((uint64_t)(int64_t)-1), -1, "forward_storage_slot_offset(-1)");
    }

    /* The constants that travel in the records. */
    expect_eq(MURV_NATIVE_ABI_VERSION, 5, "MURV_NATIVE_ABI_VERSION");
    expect_eq(MURV_FORWARD_STORAGE_ABI_VERSION, 1, "MURV_FORWARD_STORAGE_ABI_VERSION");
    expect_eq(MURV_NATIVE_ALLOCATION_FAILED, 5, "MURV_NATIVE_ALLOCATION_FAILED");
    expect_eq(MURV_NATIVE_OP_SOURCE_VJP, 7, "MURV_NATIVE_OP_SOURCE_VJP");
    {
        static const struct { long long value; int bit; const char *name; } flags[] = {
            {MURV_FLAG_CA_BATCHED, 0, "CA_BATCHED"},
            {MURV_FLAG_CB_BATCHED, 1, "CB_BATCHED"},
            {MURV_FLAG_CQ_BATCHED, 2, "CQ_BATCHED"},
            {MURV_FLAG_DISPERSION, 3, "DISPERSION"},
            {MURV_FLAG_EPSILON_REQUIRES_GRAD, 4, "EPSILON_REQUIRES_GRAD"},
            {MURV_FLAG_SIGMA_REQUIRES_GRAD, 5, "SIGMA_REQUIRES_GRAD"},
            {MURV_FLAG_GRAD_IN_MATERIAL_UNITS, 6, "GRAD_IN_MATERIAL_UNITS"},
            {MURV_FLAG_ZERO_GRADIENTS, 7, "ZERO_GRADIENTS"},
            {MURV_FLAG_DELTA_CA_REQUIRES_GRAD, 8, "DELTA_CA_REQUIRES_GRAD"},
            {MURV_FLAG_DELTA_CB_REQUIRES_GRAD, 9, "DELTA_CB_REQUIRES_GRAD"},
            {MURV_FLAG_TM2D_STORE_E_SNAPSHOTS, 10, "TM2D_STORE_E_SNAPSHOTS"},
            {MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS, 11, "TM2D_STORE_CURL_SNAPSHOTS"},
            {MURV_FLAG_BACKGROUND_VJP, 12, "BACKGROUND_VJP"},
            {MURV_FLAG_EM3D_STORE_E_SNAPSHOTS, 15, "EM3D_STORE_E_SNAPSHOTS"},
            {MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS, 16, "EM3D_STORE_CURL_SNAPSHOTS"},
        };
        static const struct { long long value, want; const char *name; } codes[] = {
            {MURV_NATIVE_OK, 0, "OK"},
            {MURV_NATIVE_INVALID_ARGUMENT, 1, "INVALID_ARGUMENT"},
            {MURV_NATIVE_ABI_MISMATCH, 2, "ABI_MISMATCH"},
            {MURV_NATIVE_UNSUPPORTED_OPERATION, 3, "UNSUPPORTED_OPERATION"},
            {MURV_NATIVE_INSUFFICIENT_WORKSPACE, 4, "INSUFFICIENT_WORKSPACE"},
            {MURV_NATIVE_OP_FORWARD, 0, "OP_FORWARD"},
            {MURV_NATIVE_OP_VJP, 1, "OP_VJP"},
            {MURV_NATIVE_OP_JVP, 2, "OP_JVP"},
            {MURV_NATIVE_OP_SECOND_VJP, 3, "OP_SECOND_VJP"},
            {MURV_NATIVE_OP_PREPARE_MATERIAL, 4, "OP_PREPARE_MATERIAL"},
            {MURV_NATIVE_OP_PREPARE_BORN_MATERIAL, 5, "OP_PREPARE_BORN_MATERIAL"},
            {MURV_NATIVE_OP_PREPARE_SOURCE, 6, "OP_PREPARE_SOURCE"},
            {MURV_BACKEND_CPU, 0, "BACKEND_CPU"},
            {MURV_BACKEND_EXTERNAL, 1, "BACKEND_EXTERNAL"},
            {MURV_DTYPE_FLOAT32, 0, "DTYPE_FLOAT32"},
            {MURV_DTYPE_FLOAT64, 1, "DTYPE_FLOAT64"},
            {MURV_STORAGE_FORMAT_FULL, 0, "STORAGE_FORMAT_FULL"},
            {MURV_STORAGE_FORMAT_BF16, 1, "STORAGE_FORMAT_BF16"},
            {MURV_STORAGE_MODE_DEVICE, 0, "STORAGE_MODE_DEVICE"},
            {MURV_COMPONENT_X, 0, "COMPONENT_X"},
            {MURV_COMPONENT_Y, 1, "COMPONENT_Y"},
            {MURV_COMPONENT_Z, 2, "COMPONENT_Z"},
        };
        size_t i;
        for (i = 0; i < sizeof flags / sizeof flags[0]; ++i) {
            expect_eq(flags[i].value, 1LL << flags[i].bit, flags[i].name);
        }
        for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
            expect_eq(codes[i].value, codes[i].want, codes[i].name);
        }
    }

    printf("layout: %d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
