/*
 * zivoved_A: CPU finite-difference time-domain engine for Maxwell's equations.
 *
 * The whole public interface: the native records (fixed byte layouts shared
 * between separately built programs), their constants, the interface
 * functions and the per-variant operation entry points.
 *
 * A host creates a plan from a murv_native_plan_config, asks for the
 * workspace it needs, and runs its forward-time half with
 * murv_native_execute_forward and its reverse-time half with
 * murv_native_execute_vjp. The host owns every record and array; the library
 * allocates only the plan and keeps no pointer after a call returns.
 *
 * Compiles as C11 and as C++.
 */
#ifndef ZIVOVED_A_H
#define ZIVOVED_A_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define MURV_API
#elif defined(__GNUC__)
#define MURV_API __attribute__((visibility("default")))
#else
#define MURV_API
#endif

#ifdef __cplusplus
#define MURV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define MURV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ------------------------------------------------------------------------ */
/* Versions, status codes and enumerated values                              */
/* ------------------------------------------------------------------------ */

#define MURV_NATIVE_ABI_VERSION 5
#define MURV_FORWARD_STORAGE_ABI_VERSION 1

/* Status returned by every interface function that can fail and by every
 * operation entry point. */
typedef int32_t murv_native_status;
#define MURV_NATIVE_OK 0
#define MURV_NATIVE_INVALID_ARGUMENT 1
#define MURV_NATIVE_ABI_MISMATCH 2
#define MURV_NATIVE_UNSUPPORTED_OPERATION 3
#define MURV_NATIVE_INSUFFICIENT_WORKSPACE 4
#define MURV_NATIVE_ALLOCATION_FAILED 5

/* Operation carried by a plan (config `operation`). */
typedef uint32_t murv_native_operation;
#define MURV_NATIVE_OP_FORWARD 0u
#define MURV_NATIVE_OP_VJP 1u
#define MURV_NATIVE_OP_JVP 2u
#define MURV_NATIVE_OP_SECOND_VJP 3u
#define MURV_NATIVE_OP_PREPARE_MATERIAL 4u
#define MURV_NATIVE_OP_PREPARE_BORN_MATERIAL 5u
#define MURV_NATIVE_OP_PREPARE_SOURCE 6u
#define MURV_NATIVE_OP_SOURCE_VJP 7u

/* Flag bits (config `flags`). Bits 13, 14 and 17-31 are read by nothing. */
#define MURV_FLAG_CA_BATCHED 0x1u                  /* ca, delta_ca and like-shaped gradients carry a shot dimension */
#define MURV_FLAG_CB_BATCHED 0x2u                  /* cb, delta_cb and like-shaped gradients carry a shot dimension */
#define MURV_FLAG_CQ_BATCHED 0x4u                  /* cq carries a shot dimension */
#define MURV_FLAG_DISPERSION 0x8u                  /* multi-pole dispersion in the forward update */
#define MURV_FLAG_EPSILON_REQUIRES_GRAD 0x10u      /* permittivity gradient wanted */
#define MURV_FLAG_SIGMA_REQUIRES_GRAD 0x20u        /* conductivity gradient wanted */
#define MURV_FLAG_GRAD_IN_MATERIAL_UNITS 0x40u     /* TM2D adjoint: gradients in material units */
#define MURV_FLAG_ZERO_GRADIENTS 0x80u             /* EM3D adjoint: clear gradient outputs first */
#define MURV_FLAG_DELTA_CA_REQUIRES_GRAD 0x100u    /* gradient with respect to delta_ca wanted */
#define MURV_FLAG_DELTA_CB_REQUIRES_GRAD 0x200u    /* gradient with respect to delta_cb wanted */
#define MURV_FLAG_TM2D_STORE_E_SNAPSHOTS 0x400u    /* TM2D Born forward stores background E */
#define MURV_FLAG_TM2D_STORE_CURL_SNAPSHOTS 0x800u /* TM2D Born forward stores background curl */
#define MURV_FLAG_BACKGROUND_VJP 0x1000u           /* TM2D background vector-Jacobian product */
#define MURV_FLAG_EM3D_STORE_E_SNAPSHOTS 0x8000u   /* EM3D Born forward stores background E */
#define MURV_FLAG_EM3D_STORE_CURL_SNAPSHOTS 0x10000u /* EM3D Born forward stores background curl */

#define MURV_BACKEND_CPU 0u
#define MURV_BACKEND_EXTERNAL 1u /* accepted and sized; never executed (status 3) */

#define MURV_DTYPE_FLOAT32 0u
#define MURV_DTYPE_FLOAT64 1u

#define MURV_STORAGE_FORMAT_FULL 0
#define MURV_STORAGE_FORMAT_BF16 1 /* TM2D only */

#define MURV_STORAGE_MODE_DEVICE 0

/* EM3D component codes: every value other than 0 and 2 selects y. */
#define MURV_COMPONENT_X 0
#define MURV_COMPONENT_Y 1
#define MURV_COMPONENT_Z 2

/* Workspace requirements always report this alignment (advisory). */
#define MURV_NATIVE_WORKSPACE_ALIGNMENT 64u

/* Capacities of the records' pointer arrays. */
#define MURV_NATIVE_BUFFER_SLOTS 128
#define MURV_NATIVE_STORAGE_BUFFERS 16
#define MURV_NATIVE_WORKSPACE_BUFFERS 32
#define MURV_FORWARD_STORAGE_SLOTS 6

/* ------------------------------------------------------------------------ */
/* Records. All integers little-endian, pointers 64-bit. Every record but   */
/* murv_forward_storage starts with {abi_version = 5, struct_size}; the     */
/* caller fills that header, also in records the library writes into.      */
/* ------------------------------------------------------------------------ */

/*
 * One plan: family, operation, element type, accuracy and the sizes of a call.
 *
 * Time steps: a forward-time half runs the absolute steps
 * step_offset ... step_offset + nt - 1, a reverse-time half runs
 * step_offset - 1 down to step_offset - nt, and every time-indexed array is
 * indexed by the absolute step. Hence:
 *   - murv_native_execute_forward refuses operations 0-3 (status 1, nothing
 *     touched) when step_offset is negative or step_offset + nt overflows;
 *   - murv_native_execute_vjp refuses operations 1-3 (status 1, nothing
 *     touched) when step_offset is below nt. Run the reverse half with a plan
 *     whose step_offset is the end of the forward run it reverses.
 *
 * Sizes: murv_native_plan_create refuses (status 1) a configuration whose
 * derived byte sizes (cells per shot, field arrays of all shots, workspace
 * buffers) do not fit in signed 64-bit arithmetic.
 */
typedef struct murv_native_plan_config {
    int32_t abi_version;          /*   0: 5 */
    int32_t struct_size;          /*   4: 248 */
    int32_t ndim;                 /*   8: 2 = TM2D, 3 = EM3D */
    uint32_t operation;           /*  12: MURV_NATIVE_OP_* */
    uint32_t backend;             /*  16: MURV_BACKEND_* */
    uint32_t dtype;               /*  20: MURV_DTYPE_* */
    uint32_t accuracy;            /*  24: 2, 4, 6 or 8 */
    uint32_t flags;               /*  28: MURV_FLAG_* */
    int64_t nt;                   /*  32: steps per call; ops 6/7: samples */
    int64_t n_shots;              /*  40 */
    int64_t nz;                   /*  48: EM3D only */
    int64_t ny;                   /*  56 */
    int64_t nx;                   /*  64 */
    int64_t n_sources_per_shot;   /*  72 */
    int64_t n_receivers_per_shot; /*  80 */
    int64_t step_ratio;           /*  88: snapshot interval, >= 1 */
    int64_t step_offset;          /*  96: absolute step at the call boundary */
    int64_t n_poles;              /* 104: dispersion poles */
    uint8_t reserved[24];         /* 112: read by nothing */
    int64_t source_component;     /* 136: EM3D MURV_COMPONENT_* */
    int64_t receiver_component;   /* 144: EM3D MURV_COMPONENT_* */
    int64_t pml_bounds[6];        /* 152: TM2D y0,x0,y1,x1; EM3D z0,y0,x0,z1,y1,x1 */
    double inv_spacing[3];        /* 200: TM2D rdy,rdx; EM3D rdz,rdy,rdx */
    double dt;                    /* 224 */
    int64_t n_cells;              /* 232: ops 4/5 elements; ops 6/7 cells per shot */
    double source_scale;          /* 240: ops 6/7 */
} murv_native_plan_config;

/* 128 untyped slots; slot n is the pointer at byte 8 + 8n. Which array sits
 * in which slot depends on the family and the operation. */
typedef struct murv_native_buffer_set {
    int32_t abi_version;                       /* 0: 5 */
    int32_t struct_size;                       /* 4: 1032 */
    void *buffers[MURV_NATIVE_BUFFER_SLOTS];   /* 8 */
} murv_native_buffer_set;

/* Snapshot storage kept between the forward-time and reverse-time halves.
 * Buffers at an index at or above buffer_count are never dereferenced. */
typedef struct murv_native_storage {
    int32_t abi_version;                        /*  0: 5 */
    int32_t struct_size;                        /*  4: 152 */
    int32_t storage_format;                     /*  8: MURV_STORAGE_FORMAT_* */
    uint32_t buffer_count;                      /* 12: at most 16 */
    int64_t snapshot_bytes;                     /* 16: one field, one shot */
    void *buffers[MURV_NATIVE_STORAGE_BUFFERS]; /* 24: [k][shot][cell] each */
} murv_native_storage;

/* One snapshot stream of murv_forward_storage. */
typedef struct murv_forward_storage_slot {
    void *data;        /*  0 */
    int64_t reserved0; /*  8: read by nothing */
    int64_t reserved1; /* 16: read by nothing */
} murv_forward_storage_slot;

/* Built by a forward entry point on its stack for its forward kernel. No
 * header; layout version MURV_FORWARD_STORAGE_ABI_VERSION. */
typedef struct murv_forward_storage {
    murv_forward_storage_slot slots[MURV_FORWARD_STORAGE_SLOTS]; /*   0 */
    int64_t reserved;                /* 144: read by nothing */
    int64_t storage_mode;            /* 152: MURV_STORAGE_MODE_DEVICE */
    int64_t storage_format;          /* 160 */
    int64_t snapshot_bytes;          /* 168 */
    uint8_t store_epsilon_snapshots; /* 176 */
    uint8_t store_sigma_snapshots;   /* 177 */
    uint8_t padding[6];              /* 178 */
} murv_forward_storage;

/* Caller-owned scratch for the reverse-time halves of operations 1-3. */
typedef struct murv_native_workspace {
    int32_t abi_version;                               /*   0: 5 */
    int32_t struct_size;                               /*   4: 536 */
    uint32_t buffer_count;                             /*   8: at most 32 */
    uint8_t reserved[12];                              /*  12: read by nothing */
    void *buffers[MURV_NATIVE_WORKSPACE_BUFFERS];      /*  24 */
    uint64_t buffer_bytes[MURV_NATIVE_WORKSPACE_BUFFERS]; /* 280 */
} murv_native_workspace;

/* What a plan needs of its workspace; filled by the function of the same
 * name. The record is spelled `struct murv_native_workspace_requirements`
 * because the function's name is an ordinary identifier in C. */
struct murv_native_workspace_requirements {
    int32_t abi_version;                                  /*  0: 5 */
    int32_t struct_size;                                  /*  4: 272 */
    uint32_t buffer_count;                                /*  8 */
    uint32_t alignment;                                   /* 12: always 64 */
    uint64_t buffer_bytes[MURV_NATIVE_WORKSPACE_BUFFERS]; /* 16: 0 = not needed */
};

/* Layout guarantees. */
MURV_STATIC_ASSERT(sizeof(void *) == 8, "pointers must be 64-bit");
MURV_STATIC_ASSERT(sizeof(double) == 8, "double must be 64-bit");

MURV_STATIC_ASSERT(sizeof(murv_native_plan_config) == 248, "plan config size");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, abi_version) == 0, "abi_version");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, struct_size) == 4, "struct_size");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, ndim) == 8, "ndim");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, operation) == 12, "operation");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, backend) == 16, "backend");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, dtype) == 20, "dtype");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, accuracy) == 24, "accuracy");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, flags) == 28, "flags");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, nt) == 32, "nt");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, n_shots) == 40, "n_shots");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, nz) == 48, "nz");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, ny) == 56, "ny");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, nx) == 64, "nx");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, n_sources_per_shot) == 72, "n_sources_per_shot");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, n_receivers_per_shot) == 80, "n_receivers_per_shot");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, step_ratio) == 88, "step_ratio");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, step_offset) == 96, "step_offset");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, n_poles) == 104, "n_poles");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, reserved) == 112, "reserved");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, source_component) == 136, "source_component");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, receiver_component) == 144, "receiver_component");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, pml_bounds) == 152, "pml_bounds");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, inv_spacing) == 200, "inv_spacing");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, dt) == 224, "dt");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, n_cells) == 232, "n_cells");
MURV_STATIC_ASSERT(offsetof(murv_native_plan_config, source_scale) == 240, "source_scale");

MURV_STATIC_ASSERT(sizeof(murv_native_buffer_set) == 1032, "buffer set size");
MURV_STATIC_ASSERT(offsetof(murv_native_buffer_set, struct_size) == 4, "struct_size");
MURV_STATIC_ASSERT(offsetof(murv_native_buffer_set, buffers) == 8, "buffers");

MURV_STATIC_ASSERT(sizeof(murv_native_storage) == 152, "storage size");
MURV_STATIC_ASSERT(offsetof(murv_native_storage, struct_size) == 4, "struct_size");
MURV_STATIC_ASSERT(offsetof(murv_native_storage, storage_format) == 8, "storage_format");
MURV_STATIC_ASSERT(offsetof(murv_native_storage, buffer_count) == 12, "buffer_count");
MURV_STATIC_ASSERT(offsetof(murv_native_storage, snapshot_bytes) == 16, "snapshot_bytes");
MURV_STATIC_ASSERT(offsetof(murv_native_storage, buffers) == 24, "buffers");

MURV_STATIC_ASSERT(sizeof(murv_forward_storage_slot) == 24, "forward storage slot size");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage_slot, data) == 0, "data");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage_slot, reserved0) == 8, "reserved0");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage_slot, reserved1) == 16, "reserved1");

MURV_STATIC_ASSERT(sizeof(murv_forward_storage) == 184, "forward storage size");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, slots) == 0, "slots");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, reserved) == 144, "reserved");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, storage_mode) == 152, "storage_mode");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, storage_format) == 160, "storage_format");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, snapshot_bytes) == 168, "snapshot_bytes");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, store_epsilon_snapshots) == 176, "store_epsilon_snapshots");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, store_sigma_snapshots) == 177, "store_sigma_snapshots");
MURV_STATIC_ASSERT(offsetof(murv_forward_storage, padding) == 178, "padding");

MURV_STATIC_ASSERT(sizeof(murv_native_workspace) == 536, "workspace size");
MURV_STATIC_ASSERT(offsetof(murv_native_workspace, struct_size) == 4, "struct_size");
MURV_STATIC_ASSERT(offsetof(murv_native_workspace, buffer_count) == 8, "buffer_count");
MURV_STATIC_ASSERT(offsetof(murv_native_workspace, reserved) == 12, "reserved");
MURV_STATIC_ASSERT(offsetof(murv_native_workspace, buffers) == 24, "buffers");
MURV_STATIC_ASSERT(offsetof(murv_native_workspace, buffer_bytes) == 280, "buffer_bytes");

MURV_STATIC_ASSERT(sizeof(struct murv_native_workspace_requirements) == 272, "requirements size");
MURV_STATIC_ASSERT(offsetof(struct murv_native_workspace_requirements, struct_size) == 4, "struct_size");
MURV_STATIC_ASSERT(offsetof(struct murv_native_workspace_requirements, buffer_count) == 8, "buffer_count");
MURV_STATIC_ASSERT(offsetof(struct murv_native_workspace_requirements, alignment) == 12, "alignment");
MURV_STATIC_ASSERT(offsetof(struct murv_native_workspace_requirements, buffer_bytes) == 16, "buffer_bytes");

/* ------------------------------------------------------------------------ */
/* Buffer-set slots, storage buffers and workspace buffers                   */
/* ------------------------------------------------------------------------ */

/*
 * Slot n of a murv_native_buffer_set is buffers[n]; the constants below name
 * every slot an operation reads or writes. Three maps: MURV_SLOT_PREP_* for
 * the preparation operations 4-7 (both families), MURV_SLOT_TM2D_* and
 * MURV_SLOT_EM3D_* for operations 0-3 of each family. Both halves of one plan
 * take the same buffer set. A slot that changes meaning between halves has a
 * name per half, the half in its name:
 *   F01  forward half of operations 0 and 1    V1  reverse half of operation 1
 *   F23  forward half of operations 2 and 3    V2  reverse half of operation 2
 *                                              V3  reverse half of operation 3
 * A name without a half is the same array in every half that uses it; the
 * trailing comment lists those halves (or operations) unless all use it.
 * LAMBDA_* is the adjoint state of V1 and V2; V3 keeps its first adjoint
 * state (LAMBDA1_*) in the same slots and its second (LAMBDA0_*) in slots of
 * its own. A slot no constant names is read by nothing.
 */

/* Preparation operations 4-7, both families. */
#define MURV_SLOT_PREP_EPSILON 0                 /* operations 4, 5 */
#define MURV_SLOT_PREP_SIGMA 1                   /* operations 4, 5 */
#define MURV_SLOT_PREP_MU 2                      /* operations 4, 5 */
#define MURV_SLOT_PREP_CA 3                      /* operations 4, 5 */
#define MURV_SLOT_PREP_CB 4
#define MURV_SLOT_PREP_CQ 5                      /* operations 4, 5 */
#define MURV_SLOT_PREP_DELTA_EPSILON 6           /* operation 5 */
#define MURV_SLOT_PREP_DELTA_SIGMA 7             /* operation 5 */
#define MURV_SLOT_PREP_DELTA_CA 8                /* operation 5 */
#define MURV_SLOT_PREP_DELTA_CB 9                /* operation 5 */
#define MURV_SLOT_PREP_SOURCE_AMPLITUDES 10      /* operations 6, 7 */
#define MURV_SLOT_PREP_SOURCE_LOCATIONS 11       /* operations 6, 7 */
#define MURV_SLOT_PREP_PREPARED_SOURCE 12        /* operation 6 */
#define MURV_SLOT_PREP_GRAD_PREPARED_SOURCE 13   /* operation 7 */
#define MURV_SLOT_PREP_GRAD_SOURCE_AMPLITUDES 14 /* operation 7 */
#define MURV_SLOT_PREP_GRAD_EPSILON 15           /* operation 7 */
#define MURV_SLOT_PREP_GRAD_SIGMA 16             /* operation 7 */

/* TM2D, operations 0-3. */
#define MURV_SLOT_TM2D_CA 0
#define MURV_SLOT_TM2D_CB 1
#define MURV_SLOT_TM2D_CQ 2
#define MURV_SLOT_TM2D_PREPARED_SOURCE 3                /* F01, F23 */
#define MURV_SLOT_TM2D_V1_GRAD_RECEIVER_AMPLITUDES 4
#define MURV_SLOT_TM2D_V2_GRAD_RECEIVER_AMPLITUDES_SC 4
#define MURV_SLOT_TM2D_V3_GRAD_RECEIVER_AMPLITUDES_SC 4
#define MURV_SLOT_TM2D_EY 5                             /* F01, F23 */
#define MURV_SLOT_TM2D_HX 6                             /* F01, F23 */
#define MURV_SLOT_TM2D_HZ 7                             /* F01, F23 */
#define MURV_SLOT_TM2D_PSI_HZ_X 8                       /* F01, F23 */
#define MURV_SLOT_TM2D_PSI_HX_Y 9                       /* F01, F23 */
#define MURV_SLOT_TM2D_PSI_EY_Y 10                      /* F01, F23 */
#define MURV_SLOT_TM2D_PSI_EY_X 11                      /* F01, F23 */
#define MURV_SLOT_TM2D_DISP_A 12                        /* F01 */
#define MURV_SLOT_TM2D_DISP_B 13                        /* F01 */
#define MURV_SLOT_TM2D_DISP_C 14                        /* F01 */
#define MURV_SLOT_TM2D_DISP_STATE 15                    /* F01 */
#define MURV_SLOT_TM2D_EY_PREV 16                       /* F01 */
#define MURV_SLOT_TM2D_F01_RECEIVER_AMPLITUDES 17
#define MURV_SLOT_TM2D_AY 18
#define MURV_SLOT_TM2D_BY 19
#define MURV_SLOT_TM2D_AY_H 20
#define MURV_SLOT_TM2D_BY_H 21
#define MURV_SLOT_TM2D_AX 22
#define MURV_SLOT_TM2D_BX 23
#define MURV_SLOT_TM2D_AX_H 24
#define MURV_SLOT_TM2D_BX_H 25
#define MURV_SLOT_TM2D_KY 26
#define MURV_SLOT_TM2D_KY_H 27
#define MURV_SLOT_TM2D_KX 28
#define MURV_SLOT_TM2D_KX_H 29
#define MURV_SLOT_TM2D_SOURCE_LOCATIONS 30
#define MURV_SLOT_TM2D_RECEIVER_LOCATIONS 31
#define MURV_SLOT_TM2D_LAMBDA_EY 32                     /* V1, V2 */
#define MURV_SLOT_TM2D_V3_LAMBDA1_EY 32
#define MURV_SLOT_TM2D_LAMBDA_HX 33                     /* V1, V2 */
#define MURV_SLOT_TM2D_V3_LAMBDA1_HX 33
#define MURV_SLOT_TM2D_LAMBDA_HZ 34                     /* V1, V2 */
#define MURV_SLOT_TM2D_V3_LAMBDA1_HZ 34
#define MURV_SLOT_TM2D_LAMBDA_PSI_HZ_X 35               /* V1, V2 */
#define MURV_SLOT_TM2D_V3_LAMBDA1_PSI_HZ_X 35
#define MURV_SLOT_TM2D_LAMBDA_PSI_HX_Y 36               /* V1, V2 */
#define MURV_SLOT_TM2D_V3_LAMBDA1_PSI_HX_Y 36
#define MURV_SLOT_TM2D_LAMBDA_PSI_EY_Y 37               /* V1, V2 */
#define MURV_SLOT_TM2D_V3_LAMBDA1_PSI_EY_Y 37
#define MURV_SLOT_TM2D_LAMBDA_PSI_EY_X 38               /* V1, V2 */
#define MURV_SLOT_TM2D_V3_LAMBDA1_PSI_EY_X 38
#define MURV_SLOT_TM2D_V1_GRAD_PREPARED_SOURCE 39
#define MURV_SLOT_TM2D_V2_GRAD_DELTA_PREPARED_SOURCE 39
#define MURV_SLOT_TM2D_V3_GRAD_DELTA_PREPARED_SOURCE 39
#define MURV_SLOT_TM2D_V1_GRAD_EPSILON 40
#define MURV_SLOT_TM2D_V3_GRAD_CA 40
#define MURV_SLOT_TM2D_V1_GRAD_SIGMA 41
#define MURV_SLOT_TM2D_V3_GRAD_CB 41
#define MURV_SLOT_TM2D_DELTA_CA 42                      /* F23, V3 */
#define MURV_SLOT_TM2D_DELTA_CB 43                      /* F23, V3 */
#define MURV_SLOT_TM2D_DELTA_PREPARED_SOURCE 44         /* F23 */
#define MURV_SLOT_TM2D_EY_SC 45                         /* F23 */
#define MURV_SLOT_TM2D_HX_SC 46                         /* F23 */
#define MURV_SLOT_TM2D_HZ_SC 47                         /* F23 */
#define MURV_SLOT_TM2D_PSI_HZ_X_SC 48                   /* F23 */
#define MURV_SLOT_TM2D_PSI_HX_Y_SC 49                   /* F23 */
#define MURV_SLOT_TM2D_PSI_EY_Y_SC 50                   /* F23 */
#define MURV_SLOT_TM2D_PSI_EY_X_SC 51                   /* F23 */
#define MURV_SLOT_TM2D_F23_RECEIVER_AMPLITUDES_SC 52
#define MURV_SLOT_TM2D_F23_RECEIVER_AMPLITUDES 53
#define MURV_SLOT_TM2D_V3_GRAD_RECEIVER_AMPLITUDES 54
#define MURV_SLOT_TM2D_V3_GRAD_PREPARED_SOURCE 55
#define MURV_SLOT_TM2D_GRAD_DELTA_CA 56                 /* V2, V3 */
#define MURV_SLOT_TM2D_GRAD_DELTA_CB 57                 /* V2, V3 */
#define MURV_SLOT_TM2D_LAMBDA0_EY 58                    /* V3 */
#define MURV_SLOT_TM2D_LAMBDA0_HX 59                    /* V3 */
#define MURV_SLOT_TM2D_LAMBDA0_HZ 60                    /* V3 */
#define MURV_SLOT_TM2D_LAMBDA0_PSI_HZ_X 61              /* V3 */
#define MURV_SLOT_TM2D_LAMBDA0_PSI_HX_Y 62              /* V3 */
#define MURV_SLOT_TM2D_LAMBDA0_PSI_EY_Y 63              /* V3 */
#define MURV_SLOT_TM2D_LAMBDA0_PSI_EY_X 64              /* V3 */

/* EM3D, operations 0-3. The field memories run ex_y ... ez_y, hx_z ... hz_x;
 * the adjoint memories put the H-update ones first. */
#define MURV_SLOT_EM3D_CA 0
#define MURV_SLOT_EM3D_CB 1
#define MURV_SLOT_EM3D_CQ 2
#define MURV_SLOT_EM3D_PREPARED_SOURCE 3                /* F01, F23 */
#define MURV_SLOT_EM3D_V1_GRAD_RECEIVER_AMPLITUDES 4
#define MURV_SLOT_EM3D_V2_GRAD_RECEIVER_AMPLITUDES_SC 4
#define MURV_SLOT_EM3D_V3_GRAD_RECEIVER_AMPLITUDES_SC 4
#define MURV_SLOT_EM3D_EX 5                             /* F01, F23 */
#define MURV_SLOT_EM3D_EY 6                             /* F01, F23 */
#define MURV_SLOT_EM3D_EZ 7                             /* F01, F23 */
#define MURV_SLOT_EM3D_HX 8                             /* F01, F23 */
#define MURV_SLOT_EM3D_HY 9                             /* F01, F23 */
#define MURV_SLOT_EM3D_HZ 10                            /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_EX_Y 11                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_EX_Z 12                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_EY_Z 13                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_EY_X 14                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_EZ_X 15                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_EZ_Y 16                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_HX_Z 17                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_HX_Y 18                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_HY_X 19                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_HY_Z 20                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_HZ_Y 21                      /* F01, F23 */
#define MURV_SLOT_EM3D_PSI_HZ_X 22                      /* F01, F23 */
#define MURV_SLOT_EM3D_DISP_A 23                        /* F01 */
#define MURV_SLOT_EM3D_DISP_B 24                        /* F01 */
#define MURV_SLOT_EM3D_DISP_C 25                        /* F01 */
#define MURV_SLOT_EM3D_DISP_STATE_X 26                  /* F01 */
#define MURV_SLOT_EM3D_DISP_STATE_Y 27                  /* F01 */
#define MURV_SLOT_EM3D_DISP_STATE_Z 28                  /* F01 */
#define MURV_SLOT_EM3D_EX_PREV 29                       /* F01 */
#define MURV_SLOT_EM3D_EY_PREV 30                       /* F01 */
#define MURV_SLOT_EM3D_EZ_PREV 31                       /* F01 */
#define MURV_SLOT_EM3D_F01_RECEIVER_AMPLITUDES 32
#define MURV_SLOT_EM3D_AZ 33
#define MURV_SLOT_EM3D_BZ 34
#define MURV_SLOT_EM3D_AZ_H 35
#define MURV_SLOT_EM3D_BZ_H 36
#define MURV_SLOT_EM3D_AY 37
#define MURV_SLOT_EM3D_BY 38
#define MURV_SLOT_EM3D_AY_H 39
#define MURV_SLOT_EM3D_BY_H 40
#define MURV_SLOT_EM3D_AX 41
#define MURV_SLOT_EM3D_BX 42
#define MURV_SLOT_EM3D_AX_H 43
#define MURV_SLOT_EM3D_BX_H 44
#define MURV_SLOT_EM3D_KZ 45
#define MURV_SLOT_EM3D_KZ_H 46
#define MURV_SLOT_EM3D_KY 47
#define MURV_SLOT_EM3D_KY_H 48
#define MURV_SLOT_EM3D_KX 49
#define MURV_SLOT_EM3D_KX_H 50
#define MURV_SLOT_EM3D_SOURCE_LOCATIONS 51
#define MURV_SLOT_EM3D_RECEIVER_LOCATIONS 52
#define MURV_SLOT_EM3D_LAMBDA_EX 53                     /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_EX 53
#define MURV_SLOT_EM3D_LAMBDA_EY 54                     /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_EY 54
#define MURV_SLOT_EM3D_LAMBDA_EZ 55                     /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_EZ 55
#define MURV_SLOT_EM3D_LAMBDA_HX 56                     /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_HX 56
#define MURV_SLOT_EM3D_LAMBDA_HY 57                     /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_HY 57
#define MURV_SLOT_EM3D_LAMBDA_HZ 58                     /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_HZ 58
#define MURV_SLOT_EM3D_LAMBDA_PSI_HX_Z 59               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Z 59
#define MURV_SLOT_EM3D_LAMBDA_PSI_HX_Y 60               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Y 60
#define MURV_SLOT_EM3D_LAMBDA_PSI_HY_X 61               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_X 61
#define MURV_SLOT_EM3D_LAMBDA_PSI_HY_Z 62               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_Z 62
#define MURV_SLOT_EM3D_LAMBDA_PSI_HZ_Y 63               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_Y 63
#define MURV_SLOT_EM3D_LAMBDA_PSI_HZ_X 64               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_X 64
#define MURV_SLOT_EM3D_LAMBDA_PSI_EX_Y 65               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Y 65
#define MURV_SLOT_EM3D_LAMBDA_PSI_EX_Z 66               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Z 66
#define MURV_SLOT_EM3D_LAMBDA_PSI_EY_Z 67               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_Z 67
#define MURV_SLOT_EM3D_LAMBDA_PSI_EY_X 68               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_X 68
#define MURV_SLOT_EM3D_LAMBDA_PSI_EZ_X 69               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_X 69
#define MURV_SLOT_EM3D_LAMBDA_PSI_EZ_Y 70               /* V1, V2 */
#define MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_Y 70
#define MURV_SLOT_EM3D_V1_GRAD_PREPARED_SOURCE 71
#define MURV_SLOT_EM3D_V1_GRAD_EPSILON 72
#define MURV_SLOT_EM3D_V3_GRAD_CA 72
#define MURV_SLOT_EM3D_V1_GRAD_SIGMA 73
#define MURV_SLOT_EM3D_V3_GRAD_CB 73
#define MURV_SLOT_EM3D_DELTA_CA 74                      /* F23, V3 */
#define MURV_SLOT_EM3D_DELTA_CB 75                      /* F23, V3 */
#define MURV_SLOT_EM3D_DELTA_PREPARED_SOURCE 76         /* F23 */
#define MURV_SLOT_EM3D_EX_SC 77                         /* F23 */
#define MURV_SLOT_EM3D_EY_SC 78                         /* F23 */
#define MURV_SLOT_EM3D_EZ_SC 79                         /* F23 */
#define MURV_SLOT_EM3D_HX_SC 80                         /* F23 */
#define MURV_SLOT_EM3D_HY_SC 81                         /* F23 */
#define MURV_SLOT_EM3D_HZ_SC 82                         /* F23 */
#define MURV_SLOT_EM3D_PSI_EX_Y_SC 83                   /* F23 */
#define MURV_SLOT_EM3D_PSI_EX_Z_SC 84                   /* F23 */
#define MURV_SLOT_EM3D_PSI_EY_Z_SC 85                   /* F23 */
#define MURV_SLOT_EM3D_PSI_EY_X_SC 86                   /* F23 */
#define MURV_SLOT_EM3D_PSI_EZ_X_SC 87                   /* F23 */
#define MURV_SLOT_EM3D_PSI_EZ_Y_SC 88                   /* F23 */
#define MURV_SLOT_EM3D_PSI_HX_Z_SC 89                   /* F23 */
#define MURV_SLOT_EM3D_PSI_HX_Y_SC 90                   /* F23 */
#define MURV_SLOT_EM3D_PSI_HY_X_SC 91                   /* F23 */
#define MURV_SLOT_EM3D_PSI_HY_Z_SC 92                   /* F23 */
#define MURV_SLOT_EM3D_PSI_HZ_Y_SC 93                   /* F23 */
#define MURV_SLOT_EM3D_PSI_HZ_X_SC 94                   /* F23 */
#define MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES_SC 95
#define MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES 96
#define MURV_SLOT_EM3D_V3_GRAD_PREPARED_SOURCE 97
#define MURV_SLOT_EM3D_GRAD_DELTA_PREPARED_SOURCE 98    /* V2, V3 */
#define MURV_SLOT_EM3D_GRAD_DELTA_CA 99                 /* V2, V3 */
#define MURV_SLOT_EM3D_GRAD_DELTA_CB 100                /* V2, V3 */
#define MURV_SLOT_EM3D_LAMBDA0_EX 101                   /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_EY 102                   /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_EZ 103                   /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_HX 104                   /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_HY 105                   /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_HZ 106                   /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Z 107             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Y 108             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_HY_X 109             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_HY_Z 110             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_Y 111             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_X 112             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Y 113             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Z 114             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_EY_Z 115             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_EY_X 116             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_X 117             /* V3 */
#define MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_Y 118             /* V3 */

/* Indices into murv_native_storage.buffers. Operations 0/1 and 2/3 of one
 * family give the same index different streams. */
#define MURV_STORAGE_TM2D_EPSILON_SNAPSHOTS 0 /* operations 0, 1 */
#define MURV_STORAGE_TM2D_SIGMA_SNAPSHOTS 1   /* operations 0, 1 */
#define MURV_STORAGE_TM2D_E_SNAPSHOTS 0       /* operations 2, 3: background E */
#define MURV_STORAGE_TM2D_CURL_SNAPSHOTS 1    /* operations 2, 3: background curl */
#define MURV_STORAGE_TM2D_E_SNAPSHOTS_SC 2    /* operations 2, 3: scattered E */
#define MURV_STORAGE_TM2D_CURL_SNAPSHOTS_SC 3 /* operations 2, 3: scattered curl */
#define MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_X 0  /* operations 0, 1 */
#define MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_Y 1  /* operations 0, 1 */
#define MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_Z 2  /* operations 0, 1 */
#define MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_X 3    /* operations 0, 1 */
#define MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_Y 4    /* operations 0, 1 */
#define MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_Z 5    /* operations 0, 1 */
#define MURV_STORAGE_EM3D_E_SNAPSHOTS_X 0        /* operations 2, 3 */
#define MURV_STORAGE_EM3D_E_SNAPSHOTS_Y 1        /* operations 2, 3 */
#define MURV_STORAGE_EM3D_E_SNAPSHOTS_Z 2        /* operations 2, 3 */
#define MURV_STORAGE_EM3D_CURL_SNAPSHOTS_X 3     /* operations 2, 3 */
#define MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Y 4     /* operations 2, 3 */
#define MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Z 5     /* operations 2, 3 */
#define MURV_STORAGE_EM3D_E_SNAPSHOTS_X_SC 6     /* operations 2, 3 */
#define MURV_STORAGE_EM3D_E_SNAPSHOTS_Y_SC 7     /* operations 2, 3 */
#define MURV_STORAGE_EM3D_E_SNAPSHOTS_Z_SC 8     /* operations 2, 3 */
#define MURV_STORAGE_EM3D_CURL_SNAPSHOTS_X_SC 9  /* operations 2, 3 */
#define MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Y_SC 10 /* operations 2, 3 */
#define MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Z_SC 11 /* operations 2, 3 */

/* Indices into murv_native_workspace.buffers of the reverse halves; the
 * bytes each needs come from murv_native_workspace_requirements. */
#define MURV_WORKSPACE_TM2D_V1_ADJOINT_WORK 0
#define MURV_WORKSPACE_TM2D_V1_GRAD_EPSILON_PER_SHOT 1
#define MURV_WORKSPACE_TM2D_V1_GRAD_SIGMA_PER_SHOT 2
#define MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CA_PER_SHOT 3
#define MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CB_PER_SHOT 4
#define MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_X 5
#define MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_Y 6
#define MURV_WORKSPACE_TM2D_V3_UNUSED_WORK 0            /* required, passed to no kernel */
#define MURV_WORKSPACE_TM2D_V3_GRAD_CA_PER_SHOT 1
#define MURV_WORKSPACE_TM2D_V3_GRAD_CB_PER_SHOT 2
#define MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CA_PER_SHOT 3
#define MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CB_PER_SHOT 4
#define MURV_WORKSPACE_TM2D_V3_COUPLING_WORK 7
#define MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_X 8
#define MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_Y 9
#define MURV_WORKSPACE_EM3D_ADJOINT_WORK 0             /* backend 1: sized for the external adjoint */
#define MURV_WORKSPACE_EM3D_V1_GRAD_EPSILON_PER_SHOT 1
#define MURV_WORKSPACE_EM3D_V1_GRAD_SIGMA_PER_SHOT 2
#define MURV_WORKSPACE_EM3D_V3_GRAD_CA_PER_SHOT 1
#define MURV_WORKSPACE_EM3D_V3_GRAD_CB_PER_SHOT 2
#define MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT 3   /* V2, V3 */
#define MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT 4   /* V2, V3 */
#define MURV_WORKSPACE_EM3D_V3_EXTERNAL_5 5            /* backend 1 only; read by nothing */
#define MURV_WORKSPACE_EM3D_V3_EXTERNAL_6 6            /* backend 1 only; read by nothing */
#define MURV_WORKSPACE_EM3D_V3_EXTERNAL_7 7            /* backend 1 only; read by nothing */

/* ------------------------------------------------------------------------ */
/* Layout queries: touch no memory, may be called at any time.              */
/* ------------------------------------------------------------------------ */

MURV_API int32_t murv_native_abi_version(void);
MURV_API uint64_t murv_native_plan_config_size(void);
MURV_API uint64_t murv_native_buffer_set_size(void);
MURV_API uint64_t murv_native_storage_size(void);
MURV_API uint64_t murv_native_workspace_size(void);
MURV_API uint64_t murv_native_workspace_requirements_size(void);
MURV_API int32_t murv_forward_storage_abi_version(void);
MURV_API uint64_t murv_forward_storage_size(void);
MURV_API uint64_t murv_forward_storage_slot_size(void);
/* Byte offset of field `field_index` (0 slots, 1 reserved, 2 storage_mode,
 * 3 storage_format, 4 snapshot_bytes, 5 store_epsilon_snapshots,
 * 6 store_sigma_snapshots); -1 for any other index. */
MURV_API int64_t murv_forward_storage_offset(uint64_t field_index);
/* Byte offset of field `field_index` (0 data, 1 reserved0, 2 reserved1); -1 otherwise. */
MURV_API int64_t murv_forward_storage_slot_offset(uint64_t field_index);

/* ------------------------------------------------------------------------ */
/* Plans                                                                     */
/* ------------------------------------------------------------------------ */

/* Opaque handle: an immutable private copy of the configuration. */
typedef struct murv_native_plan_record *murv_native_plan;

/* Validates `config` and stores a new plan in *out (NULL on every failure).
 * 1 for a NULL `out` (nothing written) or a field out of range, 2 for a NULL
 * config or a wrong header, 5 when the plan cannot be allocated. */
MURV_API murv_native_status murv_native_plan_create(const murv_native_plan_config *config,
                                                    murv_native_plan *out);
/* Releases a plan; NULL is accepted. */
MURV_API void murv_native_plan_destroy(murv_native_plan plan);
/* Copies the plan's configuration over *out, whose header the caller fills. */
MURV_API murv_native_status murv_native_plan_get_config(murv_native_plan plan,
                                                        murv_native_plan_config *out);
/* Message text of a status; never NULL. */
MURV_API const char *murv_native_status_string(murv_native_status status);

/* Fills *requirements (header filled by the caller) with the workspace the
 * plan's reverse-time half needs. */
MURV_API murv_native_status murv_native_workspace_requirements(
    murv_native_plan plan, struct murv_native_workspace_requirements *requirements);

/* Run the forward-time half of the plan's operation (operations 0-3), or a
 * preparation operation (4-7). See murv_native_plan_config for the
 * step_offset rule. */
MURV_API murv_native_status murv_native_execute_forward(murv_native_plan plan,
                                                        const murv_native_buffer_set *buffers,
                                                        const murv_native_storage *storage,
                                                        const murv_native_workspace *workspace);
/* Run the reverse-time half of operations 1-3 after checking the workspace
 * against murv_native_workspace_requirements(). See murv_native_plan_config for
 * the step_offset rule. */
MURV_API murv_native_status murv_native_execute_vjp(murv_native_plan plan,
                                                    const murv_native_buffer_set *buffers,
                                                    const murv_native_storage *storage,
                                                    const murv_native_workspace *workspace);

/* ------------------------------------------------------------------------ */
/* Per-variant operation entry points                                        */
/* ------------------------------------------------------------------------ */

/* The eight accuracy x element-type variants of one role of one family.
 * X(family, accuracy, element type, role). */
#define MURV_FOR_EACH_VARIANT(X, family, role) \
    X(family, 2, float, role)                   \
    X(family, 4, float, role)                   \
    X(family, 6, float, role)                   \
    X(family, 8, float, role)                   \
    X(family, 2, double, role)                  \
    X(family, 4, double, role)                  \
    X(family, 6, double, role)                  \
    X(family, 8, double, role)

/* Every operation entry point: 10 TM2D roles and 9 EM3D roles, 152 in all. */
#define MURV_FOR_EACH_ENTRY_POINT(X)                       \
    MURV_FOR_EACH_VARIANT(X, tm, forward)                  \
    MURV_FOR_EACH_VARIANT(X, tm, jvp)                      \
    MURV_FOR_EACH_VARIANT(X, tm, prepare_material)         \
    MURV_FOR_EACH_VARIANT(X, tm, prepare_born_material)    \
    MURV_FOR_EACH_VARIANT(X, tm, prepare_source)           \
    MURV_FOR_EACH_VARIANT(X, tm, source_vjp)               \
    MURV_FOR_EACH_VARIANT(X, tm, vjp)                      \
    MURV_FOR_EACH_VARIANT(X, tm, background_vjp)           \
    MURV_FOR_EACH_VARIANT(X, tm, jvp_vjp)                  \
    MURV_FOR_EACH_VARIANT(X, tm, second_vjp)               \
    MURV_FOR_EACH_VARIANT(X, 3d, forward)                  \
    MURV_FOR_EACH_VARIANT(X, 3d, jvp)                      \
    MURV_FOR_EACH_VARIANT(X, 3d, prepare_material)         \
    MURV_FOR_EACH_VARIANT(X, 3d, prepare_born_material)    \
    MURV_FOR_EACH_VARIANT(X, 3d, prepare_source)           \
    MURV_FOR_EACH_VARIANT(X, 3d, source_vjp)               \
    MURV_FOR_EACH_VARIANT(X, 3d, vjp)                      \
    MURV_FOR_EACH_VARIANT(X, 3d, jvp_vjp)                  \
    MURV_FOR_EACH_VARIANT(X, 3d, second_vjp)

#define MURV_ENTRY_POINT_NAME(family, accuracy, type, role) \
    maxwell_##family##_##accuracy##_##type##_execute_##role##_grouped_cpu

/* The signature every operation entry point shares. */
#define MURV_ENTRY_POINT_PARAMS                                                   \
    const murv_native_plan_config *config, const murv_native_buffer_set *buffers, \
        const murv_native_storage *storage, const murv_native_workspace *workspace

typedef murv_native_status (*murv_native_entry_point)(MURV_ENTRY_POINT_PARAMS);

#define MURV_DECLARE_ENTRY_POINT(family, accuracy, type, role) \
    MURV_API murv_native_status MURV_ENTRY_POINT_NAME(family, accuracy, type, role)(MURV_ENTRY_POINT_PARAMS);

MURV_FOR_EACH_ENTRY_POINT(MURV_DECLARE_ENTRY_POINT)

/* ------------------------------------------------------------------------ */
/* Per-variant kernels: names and parameter lists                            */
/* ------------------------------------------------------------------------ */

/* Exported name of a kernel: maxwell_<family>_<accuracy>_<type>_<role>_cpu. */
#define MURV_KERNEL_NAME(family, accuracy, type, role) maxwell_##family##_##accuracy##_##type##_##role##_cpu

/* Each kernel's parameters are written once, as a list macro
 * MURV_KERNEL_LIST_<family>_<role>(FIRST, NEXT, T) that names its first
 * parameter with FIRST(type, name) and each following one with
 * NEXT(type, name), T being the element type. A block of parameters shared
 * by several kernels is a list of its own, called with (FIRST, NEXT, T) at the
 * head of a list and with (NEXT, NEXT, T) further on.
 * MURV_KERNEL_PARAMS(list, T) spells a list as a C parameter list. */
#define MURV_PARAM_FIRST(type, name) type name
#define MURV_PARAM_NEXT(type, name) , type name
#define MURV_KERNEL_PARAMS(list, T) list(MURV_PARAM_FIRST, MURV_PARAM_NEXT, T)

/* Declares the kernel of one variant of one role of one family. */
#define MURV_DECLARE_KERNEL(family, accuracy, type, role)     \
    MURV_API void MURV_KERNEL_NAME(family, accuracy, type, role)( \
        MURV_KERNEL_PARAMS(MURV_KERNEL_LIST_##family##_##role, type));

/* ------------------------------------------------------------------------ */
/* Per-variant preparation kernels                                           */
/* ------------------------------------------------------------------------ */

/* The kernels behind operations 4-7, callable directly. All sixteen names of
 * a role (both families, every accuracy) compute exactly the same thing; T is
 * the element type of the name. They return nothing, test no pointer they
 * need, and keep nothing after they return.
 *
 * prepare_material: for each of the n_cells elements, with h = dt * 0.5,
 *     ca = (EPS0 eps - h sigma) / (EPS0 eps + h sigma),
 *     cb = dt / (EPS0 eps + h sigma),
 *     cq = dt / (MU0 mu).
 * Every output element is overwritten; n_cells < 1 touches nothing.
 *
 * prepare_born_material: the same ca, cb, cq, and their first-order changes
 * delta_ca, delta_cb under the perturbations delta_epsilon, delta_sigma.
 *
 * prepare_source: prepared_source[t][shot][k] =
 *     source_amplitudes[t][shot][k] * source_scale * cb[c],
 * c = p + shot * n_cells when cb_batched, else p, where p is the source's
 * location; 0 for a location outside [0, n_cells). Every element is
 * overwritten. Nothing is touched when nt, n_shots or n_sources_per_shot is
 * below 1, or when their product (or, with cb_batched, n_shots * n_cells) is
 * beyond 64-bit arithmetic.
 *
 * source_vjp: the vector-Jacobian product of prepare_source, through cb into
 * the material of prepare_material. grad_source_amplitudes (may be NULL) is
 * overwritten (0 at inactive sources); grad_epsilon and grad_sigma (each may
 * be NULL; used only when its flag is set) are shaped like cb and accumulated
 * into, never cleared. source_amplitudes is read only when a material
 * gradient is produced, and may be NULL otherwise. The same count rules as
 * prepare_source. */

/* Parameter lists by role, shared by both families: MURV_KERNEL_LIST_<role>,
 * reached as MURV_KERNEL_LIST_tm_<role> and MURV_KERNEL_LIST_3d_<role> too. */
#define MURV_KERNEL_LIST_prepare_material(FIRST, NEXT, T)                                            \
    FIRST(const T *, epsilon) NEXT(const T *, sigma) NEXT(const T *, mu) NEXT(T *, ca) NEXT(T *, cb) \
    NEXT(T *, cq) NEXT(int64_t, n_cells) NEXT(T, dt)
#define MURV_KERNEL_LIST_tm_prepare_material MURV_KERNEL_LIST_prepare_material
#define MURV_KERNEL_LIST_3d_prepare_material MURV_KERNEL_LIST_prepare_material
#define MURV_KERNEL_PARAMS_prepare_material(T) MURV_KERNEL_PARAMS(MURV_KERNEL_LIST_prepare_material, T)

#define MURV_KERNEL_LIST_prepare_born_material(FIRST, NEXT, T)                                             \
    FIRST(const T *, epsilon) NEXT(const T *, sigma) NEXT(const T *, mu) NEXT(const T *, delta_epsilon)    \
    NEXT(const T *, delta_sigma) NEXT(T *, ca) NEXT(T *, cb) NEXT(T *, cq) NEXT(T, dt) NEXT(T *, delta_ca) \
    NEXT(T *, delta_cb) NEXT(int64_t, n_cells)
#define MURV_KERNEL_LIST_tm_prepare_born_material MURV_KERNEL_LIST_prepare_born_material
#define MURV_KERNEL_LIST_3d_prepare_born_material MURV_KERNEL_LIST_prepare_born_material
#define MURV_KERNEL_PARAMS_prepare_born_material(T) MURV_KERNEL_PARAMS(MURV_KERNEL_LIST_prepare_born_material, T)

#define MURV_KERNEL_LIST_prepare_source(FIRST, NEXT, T)                                                   \
    FIRST(const T *, source_amplitudes) NEXT(const T *, cb) NEXT(const int64_t *, source_locations)       \
    NEXT(T *, prepared_source) NEXT(int64_t, nt) NEXT(int64_t, n_shots) NEXT(int64_t, n_sources_per_shot) \
    NEXT(int64_t, n_cells) NEXT(T, source_scale) NEXT(bool, cb_batched)
#define MURV_KERNEL_LIST_tm_prepare_source MURV_KERNEL_LIST_prepare_source
#define MURV_KERNEL_LIST_3d_prepare_source MURV_KERNEL_LIST_prepare_source
#define MURV_KERNEL_PARAMS_prepare_source(T) MURV_KERNEL_PARAMS(MURV_KERNEL_LIST_prepare_source, T)

#define MURV_KERNEL_LIST_source_vjp(FIRST, NEXT, T)                                                  \
    FIRST(const T *, source_amplitudes) NEXT(const T *, cb) NEXT(const int64_t *, source_locations)  \
    NEXT(const T *, grad_prepared_source) NEXT(T *, grad_source_amplitudes) NEXT(T *, grad_epsilon)  \
    NEXT(T *, grad_sigma) NEXT(int64_t, nt) NEXT(T, source_scale) NEXT(T, dt) NEXT(int64_t, n_shots) \
    NEXT(int64_t, n_sources_per_shot) NEXT(int64_t, n_cells) NEXT(bool, cb_batched)                  \
    NEXT(bool, epsilon_requires_grad) NEXT(bool, sigma_requires_grad)
#define MURV_KERNEL_LIST_tm_source_vjp MURV_KERNEL_LIST_source_vjp
#define MURV_KERNEL_LIST_3d_source_vjp MURV_KERNEL_LIST_source_vjp
#define MURV_KERNEL_PARAMS_source_vjp(T) MURV_KERNEL_PARAMS(MURV_KERNEL_LIST_source_vjp, T)

MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, source_vjp)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, prepare_material)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, prepare_born_material)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, prepare_source)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, source_vjp)

/* ------------------------------------------------------------------------ */
/* Per-variant kernels. They return nothing, validate nothing and may be    */
/* called directly by a host.                                                */
/* ------------------------------------------------------------------------ */

/* TM2D forward: advances ey, hx, hz and the CPML memories of every shot by nt
 * steps from the absolute step step_start; injects prepared_source, records
 * receiver_amplitudes and, when forward_storage is given, writes the
 * epsilon/sigma snapshot streams on every step_ratio-th absolute step.
 * Dispersion together with forward_storage aborts the process. Locations
 * outside [0, ny*nx) are inactive. */
#define MURV_KERNEL_LIST_tm_forward(FIRST, NEXT, T)                                                           \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, prepared_source)             \
    NEXT(T *, ey) NEXT(T *, hx) NEXT(T *, hz) NEXT(T *, psi_hz_x) NEXT(T, rdy) NEXT(T, rdx)                   \
    NEXT(T *, psi_hx_y) NEXT(T *, psi_ey_y) NEXT(T *, psi_ey_x) NEXT(const T *, disp_a)                       \
    NEXT(const T *, disp_b) NEXT(const T *, disp_c) NEXT(T *, disp_state) NEXT(T *, ey_prev)                  \
    NEXT(T *, receiver_amplitudes) NEXT(int64_t, n_poles) NEXT(const T *, ay) NEXT(const T *, by)             \
    NEXT(const T *, ay_h) NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx) NEXT(const T *, ax_h) \
    NEXT(const T *, bx_h) NEXT(const T *, ky) NEXT(const T *, ky_h) NEXT(const T *, kx) NEXT(const T *, kx_h) \
    NEXT(const int64_t *, source_locations) NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt)       \
    NEXT(int64_t, n_shots) NEXT(int64_t, ny) NEXT(int64_t, nx) NEXT(int64_t, n_sources_per_shot)              \
    NEXT(int64_t, n_receivers_per_shot) NEXT(int64_t, step_ratio) NEXT(bool, dispersion_enabled)              \
    NEXT(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_start)            \
    NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0) NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1)                   \
    NEXT(int64_t, reserved_0) NEXT(int64_t, reserved_1) NEXT(int64_t, reserved_2)                             \
    NEXT(const murv_forward_storage *, forward_storage)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, forward)

/* TM2D Born forward: advances the background field (ey, hx, hz and its
 * memories) and the scattered field (the *_sc arrays) together; records the
 * scattered field into receiver_amplitudes_sc and, when given, the
 * background into receiver_amplitudes. No dispersion. The head and profile
 * blocks are shared with the storing variant below. */
#define MURV_KERNEL_LIST_tm_born_forward_head(FIRST, NEXT, T)                                         \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, delta_ca)            \
    NEXT(const T *, delta_cb) NEXT(const T *, prepared_source) NEXT(const T *, delta_prepared_source) \
    NEXT(T *, ey) NEXT(T, rdy) NEXT(T, rdx) NEXT(T *, hx) NEXT(T *, hz) NEXT(T *, psi_hz_x)           \
    NEXT(T *, psi_hx_y) NEXT(T *, psi_ey_y) NEXT(T *, psi_ey_x) NEXT(T *, ey_sc) NEXT(T *, hx_sc)     \
    NEXT(T *, hz_sc) NEXT(T *, psi_hz_x_sc) NEXT(T *, psi_hx_y_sc) NEXT(T *, psi_ey_y_sc)             \
    NEXT(T *, psi_ey_x_sc) NEXT(T *, receiver_amplitudes_sc) NEXT(T *, receiver_amplitudes)
#define MURV_KERNEL_LIST_tm_born_forward_profiles(FIRST, NEXT, T)                                             \
    FIRST(const T *, ay) NEXT(const T *, by) NEXT(const T *, ay_h) NEXT(const T *, by_h) NEXT(const T *, ax)  \
    NEXT(const T *, bx) NEXT(const T *, ax_h) NEXT(const T *, bx_h) NEXT(const T *, ky) NEXT(const T *, ky_h) \
    NEXT(const T *, kx) NEXT(const T *, kx_h) NEXT(const int64_t *, source_locations)                         \
    NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt) NEXT(int64_t, n_shots) NEXT(int64_t, ny)      \
    NEXT(int64_t, nx) NEXT(int64_t, n_sources_per_shot) NEXT(int64_t, n_receivers_per_shot)                   \
    NEXT(int64_t, step_ratio)
#define MURV_KERNEL_LIST_tm_born_forward(FIRST, NEXT, T)                                           \
    MURV_KERNEL_LIST_tm_born_forward_head(FIRST, NEXT, T)                                          \
    MURV_KERNEL_LIST_tm_born_forward_profiles(NEXT, NEXT, T)                                       \
    NEXT(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_start) \
    NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0) NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1)
/* The same, also writing the four Born snapshot streams on every
 * step_ratio-th absolute step: background E (e_snapshots, with
 * store_e_snapshots) and curl (curl_snapshots, with store_curl_snapshots),
 * scattered E and curl (whenever either flag is set). Elements are bfloat16
 * (uint16_t) when storage_format is 1, else T; a NULL buffer is not written. */
#define MURV_KERNEL_LIST_tm_born_forward_with_storage(FIRST, NEXT, T)                                    \
    MURV_KERNEL_LIST_tm_born_forward_head(FIRST, NEXT, T)                                                \
    NEXT(void *, e_snapshots) NEXT(int64_t, e_snapshots_reserved0) NEXT(int64_t, e_snapshots_reserved1)  \
    NEXT(void *, curl_snapshots) NEXT(int64_t, curl_snapshots_reserved0)                                 \
    NEXT(int64_t, curl_snapshots_reserved1) NEXT(void *, e_snapshots_sc) NEXT(void *, curl_snapshots_sc) \
    MURV_KERNEL_LIST_tm_born_forward_profiles(NEXT, NEXT, T)                                             \
    NEXT(int64_t, storage_mode) NEXT(int64_t, storage_format) NEXT(int64_t, snapshot_bytes)              \
    NEXT(bool, store_e_snapshots) NEXT(bool, store_curl_snapshots) NEXT(bool, ca_batched)                \
    NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_start) NEXT(int64_t, pml_y0)        \
    NEXT(int64_t, pml_x0) NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, born_forward)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, born_forward_with_storage)

/* TM2D backward: the reverse-time half of operation 1. Steps the adjoint
 * field (lambda_*) from step_end - 1 down to step_end - nt: injects the
 * receiver cotangents, samples grad_prepared_source at active sources,
 * correlates lambda_ey with the stored epsilon/sigma streams on stored steps
 * into grad_epsilon / grad_sigma (through the per-shot accumulators when the
 * gradient has no shot dimension), and applies the adjoint E and H steps.
 * adjoint_work holds 2 * n_shots * ny * nx elements of scratch. */
#define MURV_KERNEL_LIST_tm_backward(FIRST, NEXT, T)                                                          \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, grad_receiver_amplitudes)    \
    NEXT(T *, lambda_ey) NEXT(T *, lambda_hx) NEXT(T *, lambda_hz) NEXT(T *, lambda_psi_hz_x) NEXT(T, rdy)    \
    NEXT(T, rdx) NEXT(T, dt) NEXT(T *, lambda_psi_hx_y) NEXT(T *, lambda_psi_ey_y) NEXT(T *, lambda_psi_ey_x) \
    NEXT(T *, adjoint_work) NEXT(const void *, epsilon_snapshots) NEXT(int64_t, epsilon_snapshots_reserved0)  \
    NEXT(int64_t, epsilon_snapshots_reserved1) NEXT(const void *, sigma_snapshots)                            \
    NEXT(int64_t, sigma_snapshots_reserved0) NEXT(int64_t, sigma_snapshots_reserved1)                         \
    NEXT(T *, grad_prepared_source) NEXT(T *, grad_epsilon) NEXT(T *, grad_sigma)                             \
    NEXT(T *, grad_epsilon_per_shot) NEXT(T *, grad_sigma_per_shot) NEXT(const T *, ay) NEXT(const T *, by)   \
    NEXT(const T *, ay_h) NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx) NEXT(const T *, ax_h) \
    NEXT(const T *, bx_h) NEXT(const T *, ky) NEXT(const T *, ky_h) NEXT(const T *, kx) NEXT(const T *, kx_h) \
    NEXT(const int64_t *, source_locations) NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt)       \
    NEXT(int64_t, n_shots) NEXT(int64_t, ny) NEXT(int64_t, nx) NEXT(int64_t, n_sources_per_shot)              \
    NEXT(int64_t, n_receivers_per_shot) NEXT(int64_t, step_ratio) NEXT(int64_t, storage_mode)                 \
    NEXT(int64_t, storage_format) NEXT(int64_t, snapshot_bytes) NEXT(bool, epsilon_requires_grad)             \
    NEXT(bool, sigma_requires_grad) NEXT(bool, grad_in_material_units) NEXT(bool, ca_batched)                 \
    NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_end) NEXT(int64_t, pml_y0)               \
    NEXT(int64_t, pml_x0) NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, backward)

/* TM2D Born adjoint: the reverse-time half of operation 2. As the backward
 * kernel, driven by grad_receiver_amplitudes_sc, sampling
 * grad_delta_prepared_source, and correlating lambda_ey with the stored
 * background E (into grad_delta_ca) and curl (into grad_delta_cb) as plain
 * step_ratio-weighted products. */
#define MURV_KERNEL_LIST_tm_born_backward(FIRST, NEXT, T)                                                     \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, grad_receiver_amplitudes_sc) \
    NEXT(T *, lambda_ey) NEXT(T *, lambda_hx) NEXT(T *, lambda_hz) NEXT(T *, lambda_psi_hz_x) NEXT(T, rdy)    \
    NEXT(T, rdx) NEXT(T *, lambda_psi_hx_y) NEXT(T *, lambda_psi_ey_y) NEXT(T *, lambda_psi_ey_x)             \
    NEXT(const void *, e_snapshots) NEXT(int64_t, e_snapshots_reserved0) NEXT(int64_t, e_snapshots_reserved1) \
    NEXT(const void *, curl_snapshots) NEXT(int64_t, curl_snapshots_reserved0)                                \
    NEXT(int64_t, curl_snapshots_reserved1) NEXT(T *, grad_delta_prepared_source) NEXT(T *, grad_delta_ca)    \
    NEXT(T *, grad_delta_cb) NEXT(T *, grad_delta_ca_per_shot) NEXT(T *, grad_delta_cb_per_shot)              \
    NEXT(T *, adjoint_work_x) NEXT(T *, adjoint_work_y) NEXT(const T *, ay) NEXT(const T *, by)               \
    NEXT(const T *, ay_h) NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx) NEXT(const T *, ax_h) \
    NEXT(const T *, bx_h) NEXT(const T *, ky) NEXT(const T *, ky_h) NEXT(const T *, kx) NEXT(const T *, kx_h) \
    NEXT(const int64_t *, source_locations) NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt)       \
    NEXT(int64_t, n_shots) NEXT(int64_t, ny) NEXT(int64_t, nx) NEXT(int64_t, n_sources_per_shot)              \
    NEXT(int64_t, n_receivers_per_shot) NEXT(int64_t, step_ratio) NEXT(int64_t, storage_mode)                 \
    NEXT(int64_t, storage_format) NEXT(int64_t, snapshot_bytes) NEXT(bool, delta_ca_requires_grad)            \
    NEXT(bool, delta_cb_requires_grad) NEXT(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched)   \
    NEXT(int64_t, step_end) NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0) NEXT(int64_t, pml_y1)                 \
    NEXT(int64_t, pml_x1)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, born_backward)

/* TM2D second-order product: the reverse-time half of operation 3. Clears
 * and steps two coupled adjoint fields (lambda1_*: scattered, lambda0_*:
 * background) over one whole reverse run, and accumulates grad_ca, grad_cb
 * (when their per-shot accumulators are given), grad_delta_ca, grad_delta_cb
 * and both source gradients. Aborts unless both background stream kinds were
 * stored, step_ratio is 1 and both scattered streams are given. */
#define MURV_KERNEL_LIST_tm_born_backward_bggrad(FIRST, NEXT, T)                                              \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, delta_ca)                    \
    NEXT(const T *, delta_cb) NEXT(int64_t, reserved_0) NEXT(int64_t, reserved_1)                             \
    NEXT(const T *, grad_receiver_amplitudes_sc) NEXT(T, rdy) NEXT(T, rdx)                                    \
    NEXT(const T *, grad_receiver_amplitudes) NEXT(const void *, e_snapshots)                                 \
    NEXT(int64_t, e_snapshots_reserved0) NEXT(int64_t, e_snapshots_reserved1)                                 \
    NEXT(const void *, curl_snapshots) NEXT(int64_t, curl_snapshots_reserved0)                                \
    NEXT(int64_t, curl_snapshots_reserved1) NEXT(const void *, e_snapshots_sc)                                \
    NEXT(const void *, curl_snapshots_sc) NEXT(int64_t, reserved_2) NEXT(int64_t, reserved_3)                 \
    NEXT(T *, lambda1_ey) NEXT(T *, lambda1_hx) NEXT(T *, lambda1_hz) NEXT(T *, lambda0_ey)                   \
    NEXT(T *, lambda0_hx) NEXT(T *, lambda0_hz) NEXT(T *, grad_prepared_source)                               \
    NEXT(T *, grad_delta_prepared_source) NEXT(T *, grad_ca) NEXT(T *, grad_cb) NEXT(T *, grad_delta_ca)      \
    NEXT(T *, grad_delta_cb) NEXT(T *, lambda1_psi_hz_x) NEXT(T *, lambda1_psi_hx_y)                          \
    NEXT(T *, lambda1_psi_ey_y) NEXT(T *, lambda1_psi_ey_x) NEXT(T *, lambda0_psi_hz_x)                       \
    NEXT(T *, lambda0_psi_hx_y) NEXT(T *, lambda0_psi_ey_y) NEXT(T *, lambda0_psi_ey_x)                       \
    NEXT(T *, coupling_work) NEXT(T *, adjoint_work_x) NEXT(T *, adjoint_work_y) NEXT(T *, grad_ca_per_shot)  \
    NEXT(T *, grad_cb_per_shot) NEXT(T *, grad_delta_ca_per_shot) NEXT(T *, grad_delta_cb_per_shot)           \
    NEXT(int64_t, reserved_4) NEXT(const T *, ay) NEXT(const T *, by) NEXT(const T *, ay_h)                   \
    NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx) NEXT(const T *, ax_h) NEXT(const T *, bx_h) \
    NEXT(const T *, ky) NEXT(const T *, ky_h) NEXT(const T *, kx) NEXT(const T *, kx_h)                       \
    NEXT(const int64_t *, source_locations) NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt)       \
    NEXT(int64_t, n_shots) NEXT(int64_t, ny) NEXT(int64_t, nx) NEXT(int64_t, n_sources_per_shot)              \
    NEXT(int64_t, n_receivers_per_shot) NEXT(int64_t, step_ratio) NEXT(int64_t, storage_mode)                 \
    NEXT(int64_t, storage_format) NEXT(int64_t, snapshot_bytes) NEXT(bool, store_e_snapshots)                 \
    NEXT(bool, store_curl_snapshots) NEXT(bool, reserved_flag_0) NEXT(bool, reserved_flag_1)                  \
    NEXT(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_end)              \
    NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0) NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, tm, born_backward_bggrad)

/* EM3D forward: advances ex, ey, ez, hx, hy, hz and the twelve CPML memories
 * of every shot by nt steps from the absolute step step_start; injects
 * prepared_source into the E component source_component selects (0 x, 2 z,
 * any other value y), records the one receiver_component selects into
 * receiver_amplitudes and, when forward_storage is given and usable (full
 * precision, storage_mode 0, snapshot_bytes one shot's cells of T), writes
 * the epsilon (slots 0-2) and sigma (slots 3-5) streams of each requested,
 * complete group on every step_ratio-th absolute step. Dispersion together
 * with forward_storage aborts the process. Locations below 0 or at or beyond
 * nz*ny*nx are inactive: a source there adds nothing, a receiver records 0. */
#define MURV_KERNEL_LIST_3d_forward(FIRST, NEXT, T)                                                           \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, prepared_source)             \
    NEXT(T *, ex) NEXT(T *, ey) NEXT(T *, ez) NEXT(T *, hx) NEXT(T, rdz) NEXT(T, rdy) NEXT(T, rdx)            \
    NEXT(T, dt) NEXT(T *, hy) NEXT(T *, hz) NEXT(T *, psi_ex_y) NEXT(T *, psi_ex_z) NEXT(T *, psi_ey_z)       \
    NEXT(T *, psi_ey_x) NEXT(T *, psi_ez_x) NEXT(T *, psi_ez_y) NEXT(T *, psi_hx_z) NEXT(T *, psi_hx_y)       \
    NEXT(T *, psi_hy_x) NEXT(T *, psi_hy_z) NEXT(T *, psi_hz_y) NEXT(T *, psi_hz_x) NEXT(const T *, disp_a)   \
    NEXT(const T *, disp_b) NEXT(const T *, disp_c) NEXT(T *, disp_state_x) NEXT(T *, disp_state_y)           \
    NEXT(T *, disp_state_z) NEXT(T *, ex_prev) NEXT(T *, ey_prev) NEXT(T *, ez_prev)                          \
    NEXT(T *, receiver_amplitudes) NEXT(int64_t, n_poles) NEXT(const T *, az) NEXT(const T *, bz)             \
    NEXT(const T *, az_h) NEXT(const T *, bz_h) NEXT(const T *, ay) NEXT(const T *, by) NEXT(const T *, ay_h) \
    NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx) NEXT(const T *, ax_h) NEXT(const T *, bx_h) \
    NEXT(const T *, kz) NEXT(const T *, kz_h) NEXT(const T *, ky) NEXT(const T *, ky_h) NEXT(const T *, kx)   \
    NEXT(const T *, kx_h) NEXT(const int64_t *, source_locations) NEXT(const int64_t *, receiver_locations)   \
    NEXT(int64_t, nt) NEXT(int64_t, n_shots) NEXT(int64_t, nz) NEXT(int64_t, ny) NEXT(int64_t, nx)            \
    NEXT(int64_t, n_sources_per_shot) NEXT(int64_t, n_receivers_per_shot) NEXT(int64_t, step_ratio)           \
    NEXT(bool, dispersion_enabled) NEXT(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched)       \
    NEXT(int64_t, step_start) NEXT(int64_t, pml_z0) NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0)               \
    NEXT(int64_t, pml_z1) NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1) NEXT(int64_t, source_component)         \
    NEXT(int64_t, receiver_component) NEXT(int64_t, reserved_0) NEXT(int64_t, reserved_1)                     \
    NEXT(int64_t, reserved_2) NEXT(const murv_forward_storage *, forward_storage)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, forward)

/* EM3D Born forward: advances the background set (ex ... hz and its twelve
 * memories) and the scattered set (the *_sc arrays) together over nt steps
 * from step_start. The scattered E update is the first-order change of the
 * background one: e_sc = ca e_sc + delta_ca e + cb curl_sc + delta_cb curl.
 * Injects prepared_source into the background and delta_prepared_source into
 * the scattered component source_component selects, and records the
 * scattered (receiver_amplitudes_sc), then the background component
 * (receiver_amplitudes) receiver_component selects. No dispersion. Locations
 * below 0 or at or beyond nz*ny*nx are inactive. The head, grid and tail
 * blocks are shared with the storing variant below. */
#define MURV_KERNEL_LIST_3d_born_forward_head(FIRST, NEXT, T)                                          \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, delta_ca)             \
    NEXT(const T *, delta_cb) NEXT(const T *, prepared_source) NEXT(const T *, delta_prepared_source)  \
    NEXT(T *, ex) NEXT(T, rdz) NEXT(T, rdy) NEXT(T, rdx) NEXT(T *, ey) NEXT(T *, ez) NEXT(T *, hx)     \
    NEXT(T *, hy) NEXT(T *, hz) NEXT(T *, psi_ex_y) NEXT(T *, psi_ex_z) NEXT(T *, psi_ey_z)            \
    NEXT(T *, psi_ey_x) NEXT(T *, psi_ez_x) NEXT(T *, psi_ez_y) NEXT(T *, psi_hx_z) NEXT(T *, psi_hx_y) \
    NEXT(T *, psi_hy_x) NEXT(T *, psi_hy_z) NEXT(T *, psi_hz_y) NEXT(T *, psi_hz_x) NEXT(T *, ex_sc)   \
    NEXT(T *, ey_sc) NEXT(T *, ez_sc) NEXT(T *, hx_sc) NEXT(T *, hy_sc) NEXT(T *, hz_sc)               \
    NEXT(T *, psi_ex_y_sc) NEXT(T *, psi_ex_z_sc) NEXT(T *, psi_ey_z_sc) NEXT(T *, psi_ey_x_sc)        \
    NEXT(T *, psi_ez_x_sc) NEXT(T *, psi_ez_y_sc) NEXT(T *, psi_hx_z_sc) NEXT(T *, psi_hx_y_sc)        \
    NEXT(T *, psi_hy_x_sc) NEXT(T *, psi_hy_z_sc) NEXT(T *, psi_hz_y_sc) NEXT(T *, psi_hz_x_sc)        \
    NEXT(T *, receiver_amplitudes_sc) NEXT(T *, receiver_amplitudes)
#define MURV_KERNEL_LIST_3d_born_forward_grid(FIRST, NEXT, T)                                                 \
    FIRST(const T *, az) NEXT(const T *, bz) NEXT(const T *, az_h) NEXT(const T *, bz_h) NEXT(const T *, ay)  \
    NEXT(const T *, by) NEXT(const T *, ay_h) NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx)   \
    NEXT(const T *, ax_h) NEXT(const T *, bx_h) NEXT(const T *, kz) NEXT(const T *, kz_h) NEXT(const T *, ky) \
    NEXT(const T *, ky_h) NEXT(const T *, kx) NEXT(const T *, kx_h) NEXT(const int64_t *, source_locations)   \
    NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt) NEXT(int64_t, n_shots) NEXT(int64_t, nz)      \
    NEXT(int64_t, ny) NEXT(int64_t, nx) NEXT(int64_t, n_sources_per_shot) NEXT(int64_t, n_receivers_per_shot)
#define MURV_KERNEL_LIST_3d_born_forward_tail(FIRST, NEXT, T)                                                 \
    FIRST(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_start)           \
    NEXT(int64_t, pml_z0) NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0) NEXT(int64_t, pml_z1)                   \
    NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1) NEXT(int64_t, source_component) NEXT(int64_t, receiver_component)
#define MURV_KERNEL_LIST_3d_born_forward(FIRST, NEXT, T)                        \
    MURV_KERNEL_LIST_3d_born_forward_head(FIRST, NEXT, T)                       \
    MURV_KERNEL_LIST_3d_born_forward_grid(NEXT, NEXT, T) NEXT(int64_t, reserved_0) \
    MURV_KERNEL_LIST_3d_born_forward_tail(NEXT, NEXT, T)
/* The same, also writing up to four snapshot groups (x, y, z each,
 * [k][n_shots][nz][ny][nx] of T) on every step_ratio-th absolute step k *
 * step_ratio, when storage_mode and storage_format are 0 and snapshot_bytes
 * is one shot's cells of T: background E before the step's update
 * (e_snapshots_*, with store_e_snapshots) and its curl terms
 * (curl_snapshots_*, with store_curl_snapshots), scattered E
 * (e_snapshots_*_sc) and curl (curl_snapshots_*_sc). A group is written only
 * when it is asked for and all three of its buffers are given; only cells of
 * the update box are written. */
#define MURV_KERNEL_LIST_3d_born_forward_with_storage(FIRST, NEXT, T)                                        \
    MURV_KERNEL_LIST_3d_born_forward_head(FIRST, NEXT, T)                                                    \
    NEXT(T *, e_snapshots_x) NEXT(int64_t, e_snapshots_x_reserved0) NEXT(int64_t, e_snapshots_x_reserved1)   \
    NEXT(T *, e_snapshots_y) NEXT(int64_t, e_snapshots_y_reserved0) NEXT(int64_t, e_snapshots_y_reserved1)   \
    NEXT(T *, e_snapshots_z) NEXT(int64_t, e_snapshots_z_reserved0) NEXT(int64_t, e_snapshots_z_reserved1)   \
    NEXT(T *, curl_snapshots_x) NEXT(int64_t, curl_snapshots_x_reserved0)                                    \
    NEXT(int64_t, curl_snapshots_x_reserved1) NEXT(T *, curl_snapshots_y)                                    \
    NEXT(int64_t, curl_snapshots_y_reserved0) NEXT(int64_t, curl_snapshots_y_reserved1)                      \
    NEXT(T *, curl_snapshots_z) NEXT(int64_t, curl_snapshots_z_reserved0)                                    \
    NEXT(int64_t, curl_snapshots_z_reserved1) NEXT(T *, e_snapshots_x_sc) NEXT(T *, e_snapshots_y_sc)        \
    NEXT(T *, e_snapshots_z_sc) NEXT(T *, curl_snapshots_x_sc) NEXT(T *, curl_snapshots_y_sc)                \
    NEXT(T *, curl_snapshots_z_sc) MURV_KERNEL_LIST_3d_born_forward_grid(NEXT, NEXT, T)                      \
    NEXT(int64_t, step_ratio) NEXT(int64_t, storage_mode) NEXT(int64_t, storage_format)                      \
    NEXT(int64_t, snapshot_bytes) NEXT(bool, store_e_snapshots) NEXT(bool, store_curl_snapshots)             \
    MURV_KERNEL_LIST_3d_born_forward_tail(NEXT, NEXT, T)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, born_forward)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, born_forward_with_storage)

/* EM3D backward: the reverse-time half of operation 1. Steps the adjoint
 * set (lambda_*) from step_end - 1 down to step_end - nt; per step: adds the
 * receiver cotangents to the adjoint E component receiver_component selects,
 * writes grad_prepared_source from the one source_component selects (0 at
 * inactive sources), correlates the adjoint E field on stored steps with the
 * epsilon (into grad_epsilon) and sigma (into grad_sigma) streams,
 * step_ratio-weighted, when storage_mode and storage_format are 0 and
 * snapshot_bytes is one shot's cells of T, then applies the transposed E and
 * H updates. Gradients are added into, and cleared first only with
 * zero_gradients; an unbatched gradient of several shots may go through its
 * per-shot accumulator (n_shots * nz * ny * nx elements), cleared at entry
 * and summed over shots at exit. adjoint_work holds 6 * n_shots * nz * ny *
 * nx elements of scratch. The adjoint state is kept, so a reverse run may be
 * cut into calls over consecutive blocks of steps, latest first. The
 * reserved positions are never read; reserved_grad_0/1 (NULL or shaped like
 * grad_epsilon) are only cleared with zero_gradients when a gradient is
 * requested. Locations below 0 or at or beyond nz*ny*nx are inactive. */
#define MURV_KERNEL_LIST_3d_backward(FIRST, NEXT, T)                                                           \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, grad_receiver_amplitudes)     \
    NEXT(T *, lambda_ex) NEXT(T *, lambda_ey) NEXT(T *, lambda_ez) NEXT(T *, lambda_hx) NEXT(T, rdz)           \
    NEXT(T, rdy) NEXT(T, rdx) NEXT(T *, lambda_hy) NEXT(T *, lambda_hz) NEXT(T *, lambda_psi_hx_z)             \
    NEXT(T *, lambda_psi_hx_y) NEXT(T *, lambda_psi_hy_x) NEXT(T *, lambda_psi_hy_z) NEXT(T *, lambda_psi_hz_y) \
    NEXT(T *, lambda_psi_hz_x) NEXT(T *, lambda_psi_ex_y) NEXT(T *, lambda_psi_ex_z) NEXT(T *, lambda_psi_ey_z) \
    NEXT(T *, lambda_psi_ey_x) NEXT(T *, lambda_psi_ez_x) NEXT(T *, lambda_psi_ez_y) NEXT(T *, adjoint_work)    \
    NEXT(const T *, epsilon_snapshots_x) NEXT(int64_t, epsilon_snapshots_x_reserved0)                          \
    NEXT(int64_t, epsilon_snapshots_x_reserved1) NEXT(const T *, epsilon_snapshots_y)                          \
    NEXT(int64_t, epsilon_snapshots_y_reserved0) NEXT(int64_t, epsilon_snapshots_y_reserved1)                  \
    NEXT(const T *, epsilon_snapshots_z) NEXT(int64_t, epsilon_snapshots_z_reserved0)                          \
    NEXT(int64_t, epsilon_snapshots_z_reserved1) NEXT(const T *, sigma_snapshots_x)                            \
    NEXT(int64_t, sigma_snapshots_x_reserved0) NEXT(int64_t, sigma_snapshots_x_reserved1)                      \
    NEXT(const T *, sigma_snapshots_y) NEXT(int64_t, sigma_snapshots_y_reserved0)                              \
    NEXT(int64_t, sigma_snapshots_y_reserved1) NEXT(const T *, sigma_snapshots_z)                              \
    NEXT(int64_t, sigma_snapshots_z_reserved0) NEXT(int64_t, sigma_snapshots_z_reserved1)                      \
    NEXT(T *, grad_prepared_source) NEXT(T *, grad_epsilon) NEXT(T *, grad_sigma) NEXT(T *, reserved_grad_0)   \
    NEXT(T *, reserved_grad_1) NEXT(T *, grad_epsilon_per_shot) NEXT(T *, grad_sigma_per_shot)                 \
    NEXT(bool, zero_gradients) NEXT(const T *, az) NEXT(const T *, bz) NEXT(const T *, az_h)                   \
    NEXT(const T *, bz_h) NEXT(const T *, ay) NEXT(const T *, by) NEXT(const T *, ay_h) NEXT(const T *, by_h)  \
    NEXT(const T *, ax) NEXT(const T *, bx) NEXT(const T *, ax_h) NEXT(const T *, bx_h) NEXT(const T *, kz)    \
    NEXT(const T *, kz_h) NEXT(const T *, ky) NEXT(const T *, ky_h) NEXT(const T *, kx) NEXT(const T *, kx_h)  \
    NEXT(const int64_t *, source_locations) NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt)        \
    NEXT(int64_t, n_shots) NEXT(int64_t, nz) NEXT(int64_t, ny) NEXT(int64_t, nx)                               \
    NEXT(int64_t, n_sources_per_shot) NEXT(int64_t, n_receivers_per_shot) NEXT(int64_t, step_ratio)            \
    NEXT(int64_t, storage_mode) NEXT(int64_t, storage_format) NEXT(int64_t, snapshot_bytes)                    \
    NEXT(bool, epsilon_requires_grad) NEXT(bool, sigma_requires_grad) NEXT(bool, ca_batched)                   \
    NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_end) NEXT(int64_t, pml_z0)                \
    NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0) NEXT(int64_t, pml_z1) NEXT(int64_t, pml_y1)                    \
    NEXT(int64_t, pml_x1) NEXT(int64_t, source_component) NEXT(int64_t, receiver_component)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, backward)

/* EM3D Born adjoint: the reverse-time half of operation 2, the adjoint of
 * the Born forward with respect to its perturbations. Steps the adjoint of
 * the scattered field (lambda_*) with the background coefficients, as the
 * backward kernel does, driven by grad_receiver_amplitudes_sc; writes
 * grad_delta_prepared_source and correlates the adjoint E field with the
 * background E (e_snapshots_*, into grad_delta_ca) and curl
 * (curl_snapshots_*, into grad_delta_cb) streams, step_ratio-weighted. The
 * requested gradients and the source-gradient rows of the call are cleared
 * on every call, so each call returns the gradients of its own steps only:
 * a host that cuts the reverse run into calls sums them itself. The adjoint
 * state is kept from call to call. Per-shot accumulators and adjoint_work
 * as for the backward kernel. The reserved positions are never read.
 * Locations below 0 or at or beyond nz*ny*nx are inactive. */
#define MURV_KERNEL_LIST_3d_born_backward(FIRST, NEXT, T)                                                       \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, grad_receiver_amplitudes_sc)   \
    NEXT(T *, lambda_ex) NEXT(T *, lambda_ey) NEXT(T *, lambda_ez) NEXT(T *, lambda_hx) NEXT(T, rdz)            \
    NEXT(T, rdy) NEXT(T, rdx) NEXT(T *, lambda_hy) NEXT(T *, lambda_hz) NEXT(T *, lambda_psi_hx_z)              \
    NEXT(T *, lambda_psi_hx_y) NEXT(T *, lambda_psi_hy_x) NEXT(T *, lambda_psi_hy_z) NEXT(T *, lambda_psi_hz_y) \
    NEXT(T *, lambda_psi_hz_x) NEXT(T *, lambda_psi_ex_y) NEXT(T *, lambda_psi_ex_z) NEXT(T *, lambda_psi_ey_z) \
    NEXT(T *, lambda_psi_ey_x) NEXT(T *, lambda_psi_ez_x) NEXT(T *, lambda_psi_ez_y) NEXT(T *, adjoint_work)    \
    NEXT(const T *, e_snapshots_x) NEXT(int64_t, e_snapshots_x_reserved0)                                      \
    NEXT(int64_t, e_snapshots_x_reserved1) NEXT(const T *, e_snapshots_y)                                      \
    NEXT(int64_t, e_snapshots_y_reserved0) NEXT(int64_t, e_snapshots_y_reserved1)                              \
    NEXT(const T *, e_snapshots_z) NEXT(int64_t, e_snapshots_z_reserved0)                                      \
    NEXT(int64_t, e_snapshots_z_reserved1) NEXT(const T *, curl_snapshots_x)                                   \
    NEXT(int64_t, curl_snapshots_x_reserved0) NEXT(int64_t, curl_snapshots_x_reserved1)                        \
    NEXT(const T *, curl_snapshots_y) NEXT(int64_t, curl_snapshots_y_reserved0)                                \
    NEXT(int64_t, curl_snapshots_y_reserved1) NEXT(const T *, curl_snapshots_z)                                \
    NEXT(int64_t, curl_snapshots_z_reserved0) NEXT(int64_t, curl_snapshots_z_reserved1)                        \
    NEXT(T *, grad_delta_prepared_source) NEXT(T *, grad_delta_ca) NEXT(T *, grad_delta_cb)                    \
    NEXT(T *, grad_delta_ca_per_shot) NEXT(T *, grad_delta_cb_per_shot) NEXT(const T *, az)                    \
    NEXT(const T *, bz) NEXT(const T *, az_h) NEXT(const T *, bz_h) NEXT(const T *, ay) NEXT(const T *, by)     \
    NEXT(const T *, ay_h) NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx) NEXT(const T *, ax_h)   \
    NEXT(const T *, bx_h) NEXT(const T *, kz) NEXT(const T *, kz_h) NEXT(const T *, ky) NEXT(const T *, ky_h)   \
    NEXT(const T *, kx) NEXT(const T *, kx_h) NEXT(const int64_t *, source_locations)                          \
    NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt) NEXT(int64_t, n_shots) NEXT(int64_t, nz)       \
    NEXT(int64_t, ny) NEXT(int64_t, nx) NEXT(int64_t, n_sources_per_shot) NEXT(int64_t, n_receivers_per_shot)  \
    NEXT(int64_t, step_ratio) NEXT(int64_t, storage_mode) NEXT(int64_t, storage_format)                        \
    NEXT(int64_t, snapshot_bytes) NEXT(bool, delta_ca_requires_grad) NEXT(bool, delta_cb_requires_grad)        \
    NEXT(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched) NEXT(int64_t, step_end)               \
    NEXT(int64_t, pml_z0) NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0) NEXT(int64_t, pml_z1)                    \
    NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1) NEXT(int64_t, source_component) NEXT(int64_t, receiver_component)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, born_backward)

/* EM3D second-order product: the reverse-time half of operation 3. Clears
 * both adjoint sets (lambda1_*: the adjoint of the scattered field, driven
 * by grad_receiver_amplitudes_sc; lambda0_*: the adjoint of the background
 * field, driven through delta_ca and delta_cb by lambda1's E field), the
 * call's rows of both source gradients, the requested gradients and the
 * accumulators in use, then runs one whole reverse sweep from step_end - 1
 * down to step_end - nt: on stored steps grad_ca and grad_cb gain lambda1
 * against the scattered E and curl streams and lambda0 against the
 * background ones, grad_delta_ca and grad_delta_cb lambda1 against the
 * background ones (coefficient space, step_ratio-weighted);
 * grad_delta_prepared_source samples lambda1 and grad_prepared_source
 * lambda0. A gradient of several shots without a shot dimension may go
 * through its per-shot accumulator, summed over shots at the end. Aborts
 * with a message before touching anything unless storage_mode and
 * storage_format are 0 and snapshot_bytes is one shot's cells of T. The
 * reserved positions are never read. Locations below 0 or at or beyond
 * nz*ny*nx are inactive. */
#define MURV_KERNEL_LIST_3d_born_backward_bggrad(FIRST, NEXT, T)                                            \
    FIRST(const T *, ca) NEXT(const T *, cb) NEXT(const T *, cq) NEXT(const T *, delta_ca)                  \
    NEXT(const T *, delta_cb) NEXT(int64_t, reserved_0) NEXT(int64_t, reserved_1)                           \
    NEXT(const T *, grad_receiver_amplitudes_sc) NEXT(T, rdz) NEXT(T, rdy) NEXT(T, rdx)                     \
    NEXT(T *, lambda1_ex) NEXT(T *, lambda1_ey) NEXT(T *, lambda1_ez) NEXT(T *, lambda1_hx)                 \
    NEXT(T *, lambda1_hy) NEXT(T *, lambda1_hz) NEXT(T *, lambda1_psi_hx_z) NEXT(T *, lambda1_psi_hx_y)     \
    NEXT(T *, lambda1_psi_hy_x) NEXT(T *, lambda1_psi_hy_z) NEXT(T *, lambda1_psi_hz_y)                     \
    NEXT(T *, lambda1_psi_hz_x) NEXT(T *, lambda1_psi_ex_y) NEXT(T *, lambda1_psi_ex_z)                     \
    NEXT(T *, lambda1_psi_ey_z) NEXT(T *, lambda1_psi_ey_x) NEXT(T *, lambda1_psi_ez_x)                     \
    NEXT(T *, lambda1_psi_ez_y) NEXT(T *, lambda0_ex) NEXT(T *, lambda0_ey) NEXT(T *, lambda0_ez)           \
    NEXT(T *, lambda0_hx) NEXT(T *, lambda0_hy) NEXT(T *, lambda0_hz) NEXT(T *, lambda0_psi_hx_z)           \
    NEXT(T *, lambda0_psi_hx_y) NEXT(T *, lambda0_psi_hy_x) NEXT(T *, lambda0_psi_hy_z)                     \
    NEXT(T *, lambda0_psi_hz_y) NEXT(T *, lambda0_psi_hz_x) NEXT(T *, lambda0_psi_ex_y)                     \
    NEXT(T *, lambda0_psi_ex_z) NEXT(T *, lambda0_psi_ey_z) NEXT(T *, lambda0_psi_ey_x)                     \
    NEXT(T *, lambda0_psi_ez_x) NEXT(T *, lambda0_psi_ez_y) NEXT(T *, adjoint_work)                         \
    NEXT(const T *, e_snapshots_x) NEXT(int64_t, e_snapshots_x_reserved0)                                   \
    NEXT(int64_t, e_snapshots_x_reserved1) NEXT(const T *, e_snapshots_y)                                   \
    NEXT(int64_t, e_snapshots_y_reserved0) NEXT(int64_t, e_snapshots_y_reserved1)                           \
    NEXT(const T *, e_snapshots_z) NEXT(int64_t, e_snapshots_z_reserved0)                                   \
    NEXT(int64_t, e_snapshots_z_reserved1) NEXT(const T *, curl_snapshots_x)                                \
    NEXT(int64_t, curl_snapshots_x_reserved0) NEXT(int64_t, curl_snapshots_x_reserved1)                     \
    NEXT(const T *, curl_snapshots_y) NEXT(int64_t, curl_snapshots_y_reserved0)                             \
    NEXT(int64_t, curl_snapshots_y_reserved1) NEXT(const T *, curl_snapshots_z)                             \
    NEXT(int64_t, curl_snapshots_z_reserved0) NEXT(int64_t, curl_snapshots_z_reserved1)                     \
    NEXT(const T *, e_snapshots_x_sc) NEXT(const T *, e_snapshots_y_sc) NEXT(const T *, e_snapshots_z_sc)   \
    NEXT(const T *, curl_snapshots_x_sc) NEXT(const T *, curl_snapshots_y_sc)                               \
    NEXT(const T *, curl_snapshots_z_sc) NEXT(T *, grad_prepared_source)                                    \
    NEXT(T *, grad_delta_prepared_source) NEXT(T *, grad_ca) NEXT(T *, grad_cb) NEXT(T *, grad_delta_ca)    \
    NEXT(T *, grad_delta_cb) NEXT(T *, grad_ca_per_shot) NEXT(T *, grad_cb_per_shot)                        \
    NEXT(T *, grad_delta_ca_per_shot) NEXT(T *, grad_delta_cb_per_shot) NEXT(int64_t, reserved_2)           \
    NEXT(int64_t, reserved_3) NEXT(int64_t, reserved_4) NEXT(const T *, az) NEXT(const T *, bz)             \
    NEXT(const T *, az_h) NEXT(const T *, bz_h) NEXT(const T *, ay) NEXT(const T *, by)                     \
    NEXT(const T *, ay_h) NEXT(const T *, by_h) NEXT(const T *, ax) NEXT(const T *, bx)                     \
    NEXT(const T *, ax_h) NEXT(const T *, bx_h) NEXT(const T *, kz) NEXT(const T *, kz_h)                   \
    NEXT(const T *, ky) NEXT(const T *, ky_h) NEXT(const T *, kx) NEXT(const T *, kx_h)                     \
    NEXT(const int64_t *, source_locations) NEXT(const int64_t *, receiver_locations) NEXT(int64_t, nt)     \
    NEXT(int64_t, n_shots) NEXT(int64_t, nz) NEXT(int64_t, ny) NEXT(int64_t, nx)                            \
    NEXT(int64_t, n_sources_per_shot) NEXT(int64_t, n_receivers_per_shot) NEXT(int64_t, step_ratio)         \
    NEXT(int64_t, storage_mode) NEXT(int64_t, storage_format) NEXT(int64_t, snapshot_bytes)                 \
    NEXT(bool, ca_requires_grad) NEXT(bool, cb_requires_grad) NEXT(bool, delta_ca_requires_grad)            \
    NEXT(bool, delta_cb_requires_grad) NEXT(bool, ca_batched) NEXT(bool, cb_batched) NEXT(bool, cq_batched) \
    NEXT(int64_t, step_end) NEXT(int64_t, pml_z0) NEXT(int64_t, pml_y0) NEXT(int64_t, pml_x0)               \
    NEXT(int64_t, pml_z1) NEXT(int64_t, pml_y1) NEXT(int64_t, pml_x1) NEXT(int64_t, source_component)       \
    NEXT(int64_t, receiver_component)
MURV_FOR_EACH_VARIANT(MURV_DECLARE_KERNEL, 3d, born_backward_bggrad)

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZIVOVED_A_H */
