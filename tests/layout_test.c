/* Record layouts and layout queries, checked from C against the byte offsets
 * the interface fixes. */
#include <stddef.h>
#include <stdio.h>

#include "zivoved_A.h"

/* Totals across the whole run; main's exit status and summary line are computed from them. */
static int failures = 0;
static int checks = 0;

/* Never stops on a mismatch, so one run reports every wrong offset, size and constant rather than
   only the first. */
static void expect_eq(long long got, long long want, const char *what) {
    ++checks;
    if (got != want) {
        ++failures;
        fprintf(stderr, "FAIL %s: got %lld, want %lld\n", what, got, want);
    }
}

/* The # operator turns type and field into the message text, so a failure names the exact member,
   such as buffers[118]. */
#define OFFSET(type, field, want) expect_eq((long long)offsetof(type, field), want, #type "." #field)
/* sizeof here also takes an expression, as in the reserved check below, where the null-pointer
   cast is never evaluated. */
#define SIZE(type, want) expect_eq((long long)sizeof(type), want, "sizeof " #type)

/* Who uses an index: the halves of operations 0-3 (F01, F23: forward halves
 * of operations 0/1 and 2/3; V1, V2, V3: reverse halves of operations 1, 2,
 * 3), or the preparation operations 4-7. */
enum { F01 = 1, V1 = 2, F23 = 4, V2 = 8, V3 = 16, ALL = 31, OPS01 = F01 | V1, OPS23 = F23 | V2 | V3 };
/* Bits for the preparation operations, kept apart from the half bits above because the preparation
   map uses its own slot numbering. */
enum { OP4 = 1, OP5 = 2, OP6 = 4, OP7 = 8, ALL_OPS = 15 };

/* A named slot or buffer index of the header against the number its map
 * gives it, written out here by hand. */
typedef struct {
    /* value is the header's constant and want the number written by hand; uses is a bit mask of
       the halves or operations that read the index. */
    long long value, want;
    unsigned uses;
    const char *name;
} named_index;
/* Stringizes the constant so a failing row names the header symbol rather than a number. */
#define ROW(constant, want, uses) {constant, want, uses, #constant}

/* Each constant of one map equals its number and fits the record's pointer
 * array, and no two names used by one half (or operation) share an index. */
static void check_map(const named_index *rows, size_t n, long long capacity) {
    /* Each row adds two checks (value and range); a clash between two rows adds a failure but no
       check. */
    size_t i, j;
    for (i = 0; i < n; ++i) {
        expect_eq(rows[i].value, rows[i].want, rows[i].name);
        ++checks;
        if (rows[i].value < 0 || rows[i].value >= capacity) {
            ++failures;
            fprintf(stderr, "FAIL %s: %lld outside [0, %lld)\n", rows[i].name, rows[i].value, capacity);
        }
        /* Two names may share an index only when their use masks are disjoint; TM2D LAMBDA_EY
           (V1|V2 = 10) and V3_LAMBDA1_EY (V3 = 16) both take 32 since 10 & 16 is 0, whereas two
           F01 rows at one index would fail. */
        for (j = i + 1; j < n; ++j) {
            if ((rows[i].uses & rows[j].uses) != 0 && rows[i].value == rows[j].value) {
                ++failures;
                fprintf(stderr, "FAIL %s and %s share index %lld in one half\n", rows[i].name, rows[j].name,
                        rows[i].value);
            }
        }
    }
}

int main(void) {
    /* The four 32-bit header fields fill offsets 0 to 28; from nt on, each count sits in its own
       8-byte field, 32, 40, and so on up to n_poles at 104. */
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
    /* Reserved runs from 112 to 136, three 8-byte words, which the sizeof check on the member
       confirms. */
    OFFSET(murv_native_plan_config, reserved, 112);
    SIZE(((murv_native_plan_config *)0)->reserved, 24);
    OFFSET(murv_native_plan_config, source_component, 136);
    OFFSET(murv_native_plan_config, receiver_component, 144);
    /* pml_bounds spans 152 to 200, 48 bytes, room for the six bounds the fixtures set; inv_spacing
       spans 200 to 224, three 8-byte values. */
    OFFSET(murv_native_plan_config, pml_bounds, 152);
    OFFSET(murv_native_plan_config, inv_spacing, 200);
    OFFSET(murv_native_plan_config, dt, 224);
    OFFSET(murv_native_plan_config, n_cells, 232);
    OFFSET(murv_native_plan_config, source_scale, 240);

    /* 1032 is an 8-byte header plus 128 pointers of 8 bytes; index 118 is the highest EM3D slot
       below and 127 the last entry. */
    SIZE(murv_native_buffer_set, 1032);
    OFFSET(murv_native_buffer_set, abi_version, 0);
    OFFSET(murv_native_buffer_set, struct_size, 4);
    OFFSET(murv_native_buffer_set, buffers, 8);
    OFFSET(murv_native_buffer_set, buffers[118], 8 + 8 * 118);
    OFFSET(murv_native_buffer_set, buffers[127], 8 + 8 * 127);

    /* 152 is a 24-byte header plus 16 pointers, so buffers[15] at 144 is the last and 16 entries
       are the whole array. */
    SIZE(murv_native_storage, 152);
    OFFSET(murv_native_storage, abi_version, 0);
    OFFSET(murv_native_storage, struct_size, 4);
    OFFSET(murv_native_storage, storage_format, 8);
    OFFSET(murv_native_storage, buffer_count, 12);
    OFFSET(murv_native_storage, snapshot_bytes, 16);
    OFFSET(murv_native_storage, buffers, 24);
    OFFSET(murv_native_storage, buffers[15], 24 + 8 * 15);

    /* Three 8-byte fields; the data pointer comes first so a slot's offset is also its data
       offset. */
    SIZE(murv_forward_storage_slot, 24);
    OFFSET(murv_forward_storage_slot, data, 0);
    OFFSET(murv_forward_storage_slot, reserved0, 8);
    OFFSET(murv_forward_storage_slot, reserved1, 16);

    /* Six 24-byte slots fill 0 to 144, slots[5] starting at 5 * 24 = 120; the two one-byte
       snapshot flags at 176 and 177 leave padding from 178 to 184. */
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

    /* 536 is 24 header bytes plus 32 pointers (24 to 280) plus 32 sizes (280 to 536);
       buffer_bytes[31] is the last size. */
    SIZE(murv_native_workspace, 536);
    OFFSET(murv_native_workspace, abi_version, 0);
    OFFSET(murv_native_workspace, struct_size, 4);
    OFFSET(murv_native_workspace, buffer_count, 8);
    OFFSET(murv_native_workspace, reserved, 12);
    OFFSET(murv_native_workspace, buffers, 24);
    OFFSET(murv_native_workspace, buffer_bytes, 280);
    OFFSET(murv_native_workspace, buffer_bytes[31], 280 + 8 * 31);

    /* 272 is a 16-byte header plus 32 eight-byte sizes, matching the workspace's 32 buffers. */
    SIZE(struct murv_native_workspace_requirements, 272);
    OFFSET(struct murv_native_workspace_requirements, abi_version, 0);
    OFFSET(struct murv_native_workspace_requirements, struct_size, 4);
    OFFSET(struct murv_native_workspace_requirements, buffer_count, 8);
    OFFSET(struct murv_native_workspace_requirements, alignment, 12);
    OFFSET(struct murv_native_workspace_requirements, buffer_bytes, 16);

    /* The eleven layout queries. */
    expect_eq(murv_native_abi_version(), 5, "murv_native_abi_version");
    /* Each size query must report the sizeof checked above, so code that cannot see the header
       reads the same layout at run time. */
    expect_eq((long long)murv_native_plan_config_size(), 248, "plan_config_size");
    expect_eq((long long)murv_native_buffer_set_size(), 1032, "buffer_set_size");
    expect_eq((long long)murv_native_storage_size(), 152, "storage_size");
    expect_eq((long long)murv_native_workspace_size(), 536, "workspace_size");
    expect_eq((long long)murv_native_workspace_requirements_size(), 272, "workspace_requirements_size");
    expect_eq(murv_forward_storage_abi_version(), 1, "forward_storage_abi_version");
    expect_eq((long long)murv_forward_storage_size(), 184, "forward_storage_size");
    expect_eq((long long)murv_forward_storage_slot_size(), 24, "forward_storage_slot_size");

    {
        /* Query indices 0 to 6 give slots, reserved, storage_mode, storage_format, snapshot_bytes
           and the two flags, the offsets checked above; slot indices 0 to 2 give data, reserved0
           and reserved1. */
        static const long long storage_offsets[] = {0, 144, 152, 160, 168, 176, 177};
        static const long long slot_offsets[] = {0, 8, 16};
        unsigned i;
        for (i = 0; i < 7; ++i) {
            expect_eq(murv_forward_storage_offset(i), storage_offsets[i], "forward_storage_offset");
        }
        for (i = 0; i < 3; ++i) {
            expect_eq(murv_forward_storage_slot_offset(i), slot_offsets[i], "forward_storage_slot_offset");
        }
        /* Any index past the last field returns -1; the all-ones and top-bit cases show the query
           rejects huge values instead of wrapping or truncating them into range. */
        expect_eq(murv_forward_storage_offset(7), -1, "forward_storage_offset(7)");
        expect_eq(murv_forward_storage_offset((uint64_t)(int64_t)-1), -1, "forward_storage_offset(-1)");
        expect_eq(murv_forward_storage_offset(UINT64_C(1) << 63), -1, "forward_storage_offset(2^63)");
        expect_eq(murv_forward_storage_slot_offset(3), -1, "forward_storage_slot_offset(3)");
        expect_eq(murv_forward_storage_slot_offset((uint64_t)(int64_t)-1), -1, "forward_storage_slot_offset(-1)");
    }

    /* The constants that travel in the records. */
    expect_eq(MURV_NATIVE_ABI_VERSION, 5, "MURV_NATIVE_ABI_VERSION");
    /* MURV_NATIVE_ALLOCATION_FAILED follows the other status codes (0 to 4 in the table below) and
       OP_SOURCE_VJP follows the preparation operations 4 to 6. */
    expect_eq(MURV_FORWARD_STORAGE_ABI_VERSION, 1, "MURV_FORWARD_STORAGE_ABI_VERSION");
    expect_eq(MURV_NATIVE_ALLOCATION_FAILED, 5, "MURV_NATIVE_ALLOCATION_FAILED");
    expect_eq(MURV_NATIVE_OP_SOURCE_VJP, 7, "MURV_NATIVE_OP_SOURCE_VJP");
    {
        /* Each flag must be exactly one bit, 1 << bit; bits 13 and 14 appear in no row here, so no
           flag is checked against them. */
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
        /* Several families share small numbers (OK, OP_FORWARD, BACKEND_CPU and DTYPE_FLOAT32 are
           all 0); only each value is checked, never distinctness across families. */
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
        /* 1LL keeps the shift in long long, so it matches the value's type for every bit listed. */
        for (i = 0; i < sizeof flags / sizeof flags[0]; ++i) {
            expect_eq(flags[i].value, 1LL << flags[i].bit, flags[i].name);
        }
        for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
            expect_eq(codes[i].value, codes[i].want, codes[i].name);
        }
    }

    /* The slot maps of the buffer set and the storage and workspace buffer
     * indices, per family and operation half. */
    {
        /* The preparation map is checked with the OP bits; CB alone is marked for all four
           operations, and indices 10 to 16 serve only the source operations 6 and 7. */
        static const named_index prep_slots[] = {
            ROW(MURV_SLOT_PREP_EPSILON, 0, OP4 | OP5),
            ROW(MURV_SLOT_PREP_SIGMA, 1, OP4 | OP5),
            ROW(MURV_SLOT_PREP_MU, 2, OP4 | OP5),
            ROW(MURV_SLOT_PREP_CA, 3, OP4 | OP5),
            ROW(MURV_SLOT_PREP_CB, 4, ALL_OPS),
            ROW(MURV_SLOT_PREP_CQ, 5, OP4 | OP5),
            ROW(MURV_SLOT_PREP_DELTA_EPSILON, 6, OP5),
            ROW(MURV_SLOT_PREP_DELTA_SIGMA, 7, OP5),
            ROW(MURV_SLOT_PREP_DELTA_CA, 8, OP5),
            ROW(MURV_SLOT_PREP_DELTA_CB, 9, OP5),
            ROW(MURV_SLOT_PREP_SOURCE_AMPLITUDES, 10, OP6 | OP7),
            ROW(MURV_SLOT_PREP_SOURCE_LOCATIONS, 11, OP6 | OP7),
            ROW(MURV_SLOT_PREP_PREPARED_SOURCE, 12, OP6),
            ROW(MURV_SLOT_PREP_GRAD_PREPARED_SOURCE, 13, OP7),
            ROW(MURV_SLOT_PREP_GRAD_SOURCE_AMPLITUDES, 14, OP7),
            ROW(MURV_SLOT_PREP_GRAD_EPSILON, 15, OP7),
            ROW(MURV_SLOT_PREP_GRAD_SIGMA, 16, OP7),
        };
        /* TM2D indices run 0 to 64; index 4 is shared by V1, V2 and V3 and indices 32 to 41 by
           V1/V2 and V3 names, each legal because the masks are disjoint. */
        static const named_index tm2d_slots[] = {
            ROW(MURV_SLOT_TM2D_CA, 0, ALL),
            ROW(MURV_SLOT_TM2D_CB, 1, ALL),
            ROW(MURV_SLOT_TM2D_CQ, 2, ALL),
            ROW(MURV_SLOT_TM2D_PREPARED_SOURCE, 3, F01 | F23),
            ROW(MURV_SLOT_TM2D_V1_GRAD_RECEIVER_AMPLITUDES, 4, V1),
            ROW(MURV_SLOT_TM2D_V2_GRAD_RECEIVER_AMPLITUDES_SC, 4, V2),
            ROW(MURV_SLOT_TM2D_V3_GRAD_RECEIVER_AMPLITUDES_SC, 4, V3),
            ROW(MURV_SLOT_TM2D_EY, 5, F01 | F23),
            ROW(MURV_SLOT_TM2D_HX, 6, F01 | F23),
            ROW(MURV_SLOT_TM2D_HZ, 7, F01 | F23),
            ROW(MURV_SLOT_TM2D_PSI_HZ_X, 8, F01 | F23),
            ROW(MURV_SLOT_TM2D_PSI_HX_Y, 9, F01 | F23),
            ROW(MURV_SLOT_TM2D_PSI_EY_Y, 10, F01 | F23),
            ROW(MURV_SLOT_TM2D_PSI_EY_X, 11, F01 | F23),
            ROW(MURV_SLOT_TM2D_DISP_A, 12, F01),
            ROW(MURV_SLOT_TM2D_DISP_B, 13, F01),
            ROW(MURV_SLOT_TM2D_DISP_C, 14, F01),
            ROW(MURV_SLOT_TM2D_DISP_STATE, 15, F01),
            ROW(MURV_SLOT_TM2D_EY_PREV, 16, F01),
            ROW(MURV_SLOT_TM2D_F01_RECEIVER_AMPLITUDES, 17, F01),
            ROW(MURV_SLOT_TM2D_AY, 18, ALL),
            ROW(MURV_SLOT_TM2D_BY, 19, ALL),
            ROW(MURV_SLOT_TM2D_AY_H, 20, ALL),
            ROW(MURV_SLOT_TM2D_BY_H, 21, ALL),
            ROW(MURV_SLOT_TM2D_AX, 22, ALL),
            ROW(MURV_SLOT_TM2D_BX, 23, ALL),
            ROW(MURV_SLOT_TM2D_AX_H, 24, ALL),
            ROW(MURV_SLOT_TM2D_BX_H, 25, ALL),
            ROW(MURV_SLOT_TM2D_KY, 26, ALL),
            ROW(MURV_SLOT_TM2D_KY_H, 27, ALL),
            ROW(MURV_SLOT_TM2D_KX, 28, ALL),
            ROW(MURV_SLOT_TM2D_KX_H, 29, ALL),
            ROW(MURV_SLOT_TM2D_SOURCE_LOCATIONS, 30, ALL),
            ROW(MURV_SLOT_TM2D_RECEIVER_LOCATIONS, 31, ALL),
            ROW(MURV_SLOT_TM2D_LAMBDA_EY, 32, V1 | V2),
            ROW(MURV_SLOT_TM2D_V3_LAMBDA1_EY, 32, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA_HX, 33, V1 | V2),
            ROW(MURV_SLOT_TM2D_V3_LAMBDA1_HX, 33, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA_HZ, 34, V1 | V2),
            ROW(MURV_SLOT_TM2D_V3_LAMBDA1_HZ, 34, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA_PSI_HZ_X, 35, V1 | V2),
            ROW(MURV_SLOT_TM2D_V3_LAMBDA1_PSI_HZ_X, 35, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA_PSI_HX_Y, 36, V1 | V2),
            ROW(MURV_SLOT_TM2D_V3_LAMBDA1_PSI_HX_Y, 36, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA_PSI_EY_Y, 37, V1 | V2),
            ROW(MURV_SLOT_TM2D_V3_LAMBDA1_PSI_EY_Y, 37, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA_PSI_EY_X, 38, V1 | V2),
            ROW(MURV_SLOT_TM2D_V3_LAMBDA1_PSI_EY_X, 38, V3),
            ROW(MURV_SLOT_TM2D_V1_GRAD_PREPARED_SOURCE, 39, V1),
            ROW(MURV_SLOT_TM2D_V2_GRAD_DELTA_PREPARED_SOURCE, 39, V2),
            ROW(MURV_SLOT_TM2D_V3_GRAD_DELTA_PREPARED_SOURCE, 39, V3),
            ROW(MURV_SLOT_TM2D_V1_GRAD_EPSILON, 40, V1),
            ROW(MURV_SLOT_TM2D_V3_GRAD_CA, 40, V3),
            ROW(MURV_SLOT_TM2D_V1_GRAD_SIGMA, 41, V1),
            ROW(MURV_SLOT_TM2D_V3_GRAD_CB, 41, V3),
            ROW(MURV_SLOT_TM2D_DELTA_CA, 42, F23 | V3),
            ROW(MURV_SLOT_TM2D_DELTA_CB, 43, F23 | V3),
            ROW(MURV_SLOT_TM2D_DELTA_PREPARED_SOURCE, 44, F23),
            ROW(MURV_SLOT_TM2D_EY_SC, 45, F23),
            ROW(MURV_SLOT_TM2D_HX_SC, 46, F23),
            ROW(MURV_SLOT_TM2D_HZ_SC, 47, F23),
            ROW(MURV_SLOT_TM2D_PSI_HZ_X_SC, 48, F23),
            ROW(MURV_SLOT_TM2D_PSI_HX_Y_SC, 49, F23),
            ROW(MURV_SLOT_TM2D_PSI_EY_Y_SC, 50, F23),
            ROW(MURV_SLOT_TM2D_PSI_EY_X_SC, 51, F23),
            ROW(MURV_SLOT_TM2D_F23_RECEIVER_AMPLITUDES_SC, 52, F23),
            ROW(MURV_SLOT_TM2D_F23_RECEIVER_AMPLITUDES, 53, F23),
            ROW(MURV_SLOT_TM2D_V3_GRAD_RECEIVER_AMPLITUDES, 54, V3),
            ROW(MURV_SLOT_TM2D_V3_GRAD_PREPARED_SOURCE, 55, V3),
            ROW(MURV_SLOT_TM2D_GRAD_DELTA_CA, 56, V2 | V3),
            ROW(MURV_SLOT_TM2D_GRAD_DELTA_CB, 57, V2 | V3),
            ROW(MURV_SLOT_TM2D_LAMBDA0_EY, 58, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA0_HX, 59, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA0_HZ, 60, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA0_PSI_HZ_X, 61, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA0_PSI_HX_Y, 62, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA0_PSI_EY_Y, 63, V3),
            ROW(MURV_SLOT_TM2D_LAMBDA0_PSI_EY_X, 64, V3),
        };
        /* EM3D indices run 0 to 118, all inside the 128 pointers of the buffer set; as in TM2D, V3
           reuses the V1/V2 lambda indices 53 to 70 under LAMBDA1 names. */
        static const named_index em3d_slots[] = {
            ROW(MURV_SLOT_EM3D_CA, 0, ALL),
            ROW(MURV_SLOT_EM3D_CB, 1, ALL),
            ROW(MURV_SLOT_EM3D_CQ, 2, ALL),
            ROW(MURV_SLOT_EM3D_PREPARED_SOURCE, 3, F01 | F23),
            ROW(MURV_SLOT_EM3D_V1_GRAD_RECEIVER_AMPLITUDES, 4, V1),
            ROW(MURV_SLOT_EM3D_V2_GRAD_RECEIVER_AMPLITUDES_SC, 4, V2),
            ROW(MURV_SLOT_EM3D_V3_GRAD_RECEIVER_AMPLITUDES_SC, 4, V3),
            ROW(MURV_SLOT_EM3D_EX, 5, F01 | F23),
            ROW(MURV_SLOT_EM3D_EY, 6, F01 | F23),
            ROW(MURV_SLOT_EM3D_EZ, 7, F01 | F23),
            ROW(MURV_SLOT_EM3D_HX, 8, F01 | F23),
            ROW(MURV_SLOT_EM3D_HY, 9, F01 | F23),
            ROW(MURV_SLOT_EM3D_HZ, 10, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_EX_Y, 11, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_EX_Z, 12, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_EY_Z, 13, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_EY_X, 14, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_EZ_X, 15, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_EZ_Y, 16, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_HX_Z, 17, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_HX_Y, 18, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_HY_X, 19, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_HY_Z, 20, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_HZ_Y, 21, F01 | F23),
            ROW(MURV_SLOT_EM3D_PSI_HZ_X, 22, F01 | F23),
            ROW(MURV_SLOT_EM3D_DISP_A, 23, F01),
            ROW(MURV_SLOT_EM3D_DISP_B, 24, F01),
            ROW(MURV_SLOT_EM3D_DISP_C, 25, F01),
            ROW(MURV_SLOT_EM3D_DISP_STATE_X, 26, F01),
            ROW(MURV_SLOT_EM3D_DISP_STATE_Y, 27, F01),
            ROW(MURV_SLOT_EM3D_DISP_STATE_Z, 28, F01),
            ROW(MURV_SLOT_EM3D_EX_PREV, 29, F01),
            ROW(MURV_SLOT_EM3D_EY_PREV, 30, F01),
            ROW(MURV_SLOT_EM3D_EZ_PREV, 31, F01),
            ROW(MURV_SLOT_EM3D_F01_RECEIVER_AMPLITUDES, 32, F01),
            ROW(MURV_SLOT_EM3D_AZ, 33, ALL),
            ROW(MURV_SLOT_EM3D_BZ, 34, ALL),
            ROW(MURV_SLOT_EM3D_AZ_H, 35, ALL),
            ROW(MURV_SLOT_EM3D_BZ_H, 36, ALL),
            ROW(MURV_SLOT_EM3D_AY, 37, ALL),
            ROW(MURV_SLOT_EM3D_BY, 38, ALL),
            ROW(MURV_SLOT_EM3D_AY_H, 39, ALL),
            ROW(MURV_SLOT_EM3D_BY_H, 40, ALL),
            ROW(MURV_SLOT_EM3D_AX, 41, ALL),
            ROW(MURV_SLOT_EM3D_BX, 42, ALL),
            ROW(MURV_SLOT_EM3D_AX_H, 43, ALL),
            ROW(MURV_SLOT_EM3D_BX_H, 44, ALL),
            ROW(MURV_SLOT_EM3D_KZ, 45, ALL),
            ROW(MURV_SLOT_EM3D_KZ_H, 46, ALL),
            ROW(MURV_SLOT_EM3D_KY, 47, ALL),
            ROW(MURV_SLOT_EM3D_KY_H, 48, ALL),
            ROW(MURV_SLOT_EM3D_KX, 49, ALL),
            ROW(MURV_SLOT_EM3D_KX_H, 50, ALL),
            ROW(MURV_SLOT_EM3D_SOURCE_LOCATIONS, 51, ALL),
            ROW(MURV_SLOT_EM3D_RECEIVER_LOCATIONS, 52, ALL),
            ROW(MURV_SLOT_EM3D_LAMBDA_EX, 53, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_EX, 53, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_EY, 54, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_EY, 54, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_EZ, 55, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_EZ, 55, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_HX, 56, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_HX, 56, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_HY, 57, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_HY, 57, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_HZ, 58, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_HZ, 58, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_HX_Z, 59, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Z, 59, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_HX_Y, 60, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Y, 60, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_HY_X, 61, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_X, 61, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_HY_Z, 62, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_Z, 62, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_HZ_Y, 63, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_Y, 63, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_HZ_X, 64, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_X, 64, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_EX_Y, 65, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Y, 65, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_EX_Z, 66, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Z, 66, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_EY_Z, 67, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_Z, 67, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_EY_X, 68, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_X, 68, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_EZ_X, 69, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_X, 69, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA_PSI_EZ_Y, 70, V1 | V2),
            ROW(MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_Y, 70, V3),
            ROW(MURV_SLOT_EM3D_V1_GRAD_PREPARED_SOURCE, 71, V1),
            ROW(MURV_SLOT_EM3D_V1_GRAD_EPSILON, 72, V1),
            ROW(MURV_SLOT_EM3D_V3_GRAD_CA, 72, V3),
            ROW(MURV_SLOT_EM3D_V1_GRAD_SIGMA, 73, V1),
            ROW(MURV_SLOT_EM3D_V3_GRAD_CB, 73, V3),
            ROW(MURV_SLOT_EM3D_DELTA_CA, 74, F23 | V3),
            ROW(MURV_SLOT_EM3D_DELTA_CB, 75, F23 | V3),
            ROW(MURV_SLOT_EM3D_DELTA_PREPARED_SOURCE, 76, F23),
            ROW(MURV_SLOT_EM3D_EX_SC, 77, F23),
            ROW(MURV_SLOT_EM3D_EY_SC, 78, F23),
            ROW(MURV_SLOT_EM3D_EZ_SC, 79, F23),
            ROW(MURV_SLOT_EM3D_HX_SC, 80, F23),
            ROW(MURV_SLOT_EM3D_HY_SC, 81, F23),
            ROW(MURV_SLOT_EM3D_HZ_SC, 82, F23),
            ROW(MURV_SLOT_EM3D_PSI_EX_Y_SC, 83, F23),
            ROW(MURV_SLOT_EM3D_PSI_EX_Z_SC, 84, F23),
            ROW(MURV_SLOT_EM3D_PSI_EY_Z_SC, 85, F23),
            ROW(MURV_SLOT_EM3D_PSI_EY_X_SC, 86, F23),
            ROW(MURV_SLOT_EM3D_PSI_EZ_X_SC, 87, F23),
            ROW(MURV_SLOT_EM3D_PSI_EZ_Y_SC, 88, F23),
            ROW(MURV_SLOT_EM3D_PSI_HX_Z_SC, 89, F23),
            ROW(MURV_SLOT_EM3D_PSI_HX_Y_SC, 90, F23),
            ROW(MURV_SLOT_EM3D_PSI_HY_X_SC, 91, F23),
            ROW(MURV_SLOT_EM3D_PSI_HY_Z_SC, 92, F23),
            ROW(MURV_SLOT_EM3D_PSI_HZ_Y_SC, 93, F23),
            ROW(MURV_SLOT_EM3D_PSI_HZ_X_SC, 94, F23),
            ROW(MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES_SC, 95, F23),
            ROW(MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES, 96, F23),
            ROW(MURV_SLOT_EM3D_V3_GRAD_PREPARED_SOURCE, 97, V3),
            ROW(MURV_SLOT_EM3D_GRAD_DELTA_PREPARED_SOURCE, 98, V2 | V3),
            ROW(MURV_SLOT_EM3D_GRAD_DELTA_CA, 99, V2 | V3),
            ROW(MURV_SLOT_EM3D_GRAD_DELTA_CB, 100, V2 | V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_EX, 101, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_EY, 102, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_EZ, 103, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_HX, 104, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_HY, 105, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_HZ, 106, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Z, 107, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Y, 108, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_HY_X, 109, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_HY_Z, 110, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_Y, 111, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_X, 112, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Y, 113, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Z, 114, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_EY_Z, 115, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_EY_X, 116, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_X, 117, V3),
            ROW(MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_Y, 118, V3),
        };
        /* Indices 0 and 1 are reused between operations 0/1 and 2/3: OPS01 is 3 and OPS23 is 28,
           so their masks never overlap. */
        static const named_index tm2d_storage[] = {
            ROW(MURV_STORAGE_TM2D_EPSILON_SNAPSHOTS, 0, OPS01),
            ROW(MURV_STORAGE_TM2D_SIGMA_SNAPSHOTS, 1, OPS01),
            ROW(MURV_STORAGE_TM2D_E_SNAPSHOTS, 0, OPS23),
            ROW(MURV_STORAGE_TM2D_CURL_SNAPSHOTS, 1, OPS23),
            ROW(MURV_STORAGE_TM2D_E_SNAPSHOTS_SC, 2, OPS23),
            ROW(MURV_STORAGE_TM2D_CURL_SNAPSHOTS_SC, 3, OPS23),
        };
        /* EM3D needs three components per quantity, so 0 to 5 serve operations 0/1 and 0 to 11
           serve operations 2/3, all within the 16 storage entries. */
        static const named_index em3d_storage[] = {
            ROW(MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_X, 0, OPS01),
            ROW(MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_Y, 1, OPS01),
            ROW(MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_Z, 2, OPS01),
            ROW(MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_X, 3, OPS01),
            ROW(MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_Y, 4, OPS01),
            ROW(MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_Z, 5, OPS01),
            ROW(MURV_STORAGE_EM3D_E_SNAPSHOTS_X, 0, OPS23),
            ROW(MURV_STORAGE_EM3D_E_SNAPSHOTS_Y, 1, OPS23),
            ROW(MURV_STORAGE_EM3D_E_SNAPSHOTS_Z, 2, OPS23),
            ROW(MURV_STORAGE_EM3D_CURL_SNAPSHOTS_X, 3, OPS23),
            ROW(MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Y, 4, OPS23),
            ROW(MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Z, 5, OPS23),
            ROW(MURV_STORAGE_EM3D_E_SNAPSHOTS_X_SC, 6, OPS23),
            ROW(MURV_STORAGE_EM3D_E_SNAPSHOTS_Y_SC, 7, OPS23),
            ROW(MURV_STORAGE_EM3D_E_SNAPSHOTS_Z_SC, 8, OPS23),
            ROW(MURV_STORAGE_EM3D_CURL_SNAPSHOTS_X_SC, 9, OPS23),
            ROW(MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Y_SC, 10, OPS23),
            ROW(MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Z_SC, 11, OPS23),
        };
        /* V3 takes 0 to 4 and 7 to 9 and never 5 or 6; those two are V2's only, and V2 and V3
           never collide since their masks differ. */
        static const named_index tm2d_workspace[] = {
            ROW(MURV_WORKSPACE_TM2D_V1_ADJOINT_WORK, 0, V1),
            ROW(MURV_WORKSPACE_TM2D_V1_GRAD_EPSILON_PER_SHOT, 1, V1),
            ROW(MURV_WORKSPACE_TM2D_V1_GRAD_SIGMA_PER_SHOT, 2, V1),
            ROW(MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CA_PER_SHOT, 3, V2),
            ROW(MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CB_PER_SHOT, 4, V2),
            ROW(MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_X, 5, V2),
            ROW(MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_Y, 6, V2),
            ROW(MURV_WORKSPACE_TM2D_V3_UNUSED_WORK, 0, V3),
            ROW(MURV_WORKSPACE_TM2D_V3_GRAD_CA_PER_SHOT, 1, V3),
            ROW(MURV_WORKSPACE_TM2D_V3_GRAD_CB_PER_SHOT, 2, V3),
            ROW(MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CA_PER_SHOT, 3, V3),
            ROW(MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CB_PER_SHOT, 4, V3),
            ROW(MURV_WORKSPACE_TM2D_V3_COUPLING_WORK, 7, V3),
            ROW(MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_X, 8, V3),
            ROW(MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_Y, 9, V3),
        };
        /* ADJOINT_WORK at 0 is one name for all three reverse halves; V3_GRAD_CA_PER_SHOT shares 1
           with V1_GRAD_EPSILON_PER_SHOT, allowed because V1 and V3 are disjoint. */
        static const named_index em3d_workspace[] = {
            ROW(MURV_WORKSPACE_EM3D_ADJOINT_WORK, 0, V1 | V2 | V3),
            ROW(MURV_WORKSPACE_EM3D_V1_GRAD_EPSILON_PER_SHOT, 1, V1),
            ROW(MURV_WORKSPACE_EM3D_V1_GRAD_SIGMA_PER_SHOT, 2, V1),
            ROW(MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT, 3, V2 | V3),
            ROW(MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT, 4, V2 | V3),
            ROW(MURV_WORKSPACE_EM3D_V3_GRAD_CA_PER_SHOT, 1, V3),
            ROW(MURV_WORKSPACE_EM3D_V3_GRAD_CB_PER_SHOT, 2, V3),
            ROW(MURV_WORKSPACE_EM3D_V3_EXTERNAL_5, 5, V3),
            ROW(MURV_WORKSPACE_EM3D_V3_EXTERNAL_6, 6, V3),
            ROW(MURV_WORKSPACE_EM3D_V3_EXTERNAL_7, 7, V3),
        };
/* The row count comes from the array's own size, so the macro must be given the array itself, not
   a pointer to it. */
#define CHECK_MAP(rows, capacity) check_map(rows, sizeof rows / sizeof rows[0], capacity)
        /* Each map is bounded by the length of the pointer array it indexes: buffer set slots,
           storage buffers, or workspace buffers. */
        CHECK_MAP(prep_slots, MURV_NATIVE_BUFFER_SLOTS);
        CHECK_MAP(tm2d_slots, MURV_NATIVE_BUFFER_SLOTS);
        CHECK_MAP(em3d_slots, MURV_NATIVE_BUFFER_SLOTS);
        CHECK_MAP(tm2d_storage, MURV_NATIVE_STORAGE_BUFFERS);
        CHECK_MAP(em3d_storage, MURV_NATIVE_STORAGE_BUFFERS);
        CHECK_MAP(tm2d_workspace, MURV_NATIVE_WORKSPACE_BUFFERS);
        CHECK_MAP(em3d_workspace, MURV_NATIVE_WORKSPACE_BUFFERS);
#undef CHECK_MAP
    }

    /* Passed is checks minus failures; a clash found by check_map adds a failure without a check. */
    printf("layout: %d passed, %d failed\n", checks - failures, failures);
    /* A nonzero exit marks the run as failed for whatever drives the tests. */
    return failures == 0 ? 0 : 1;
}
