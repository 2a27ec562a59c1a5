/* A host preparing a TM2D gradient run: it creates the plans of the chain
 * material preparation -> source preparation -> forward and adjoint ->
 * source vector-Jacobian product, and prints the workspace each needs. Then
 * it runs the two preparations on a layered ground and a Ricker wavelet and
 * prints what they made. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zivoved_A.h"

/* Every plan of the survey shares this configuration and only `operation` varies: 4 shots on 200 x
   300 cells of 5 m (inv_spacing 1/5), 600 steps of 8 ns in float, with gradients asked for both
   permittivity and conductivity even in the preparation plans. */
static murv_native_plan_config survey_config(uint32_t operation) {
    murv_native_plan_config c;
    memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = (int32_t)sizeof c;
    c.ndim = 2;
    c.operation = operation;
    c.dtype = MURV_DTYPE_FLOAT32;
    c.accuracy = 4;
    c.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;
    c.nt = 600;
    c.n_shots = 4;
    c.ny = 200;
    c.nx = 300;
    c.n_sources_per_shot = 1;
    c.n_receivers_per_shot = 100;
    /* Snapshots for the gradient are kept every fourth step rather than every step. */
    c.step_ratio = 4;
    c.step_offset = 0;
    c.pml_bounds[0] = 20; /* interior rows [20, 180), columns [20, 280) */
    c.pml_bounds[1] = 20;
    c.pml_bounds[2] = 180;
    c.pml_bounds[3] = 280;
    c.inv_spacing[0] = 1.0 / 5.0;
    c.inv_spacing[1] = 1.0 / 5.0;
    c.dt = 8e-9;
    /* 200 * 300 = 60000: the preparations read this as the material's element count and the TM2D
       plans as one shot's cells. */
    c.n_cells = c.ny * c.nx; /* material elements, and cells of one shot */
    c.source_scale = 1.0;
    return c;
}

/* Creates a plan only to ask what workspace it needs, destroys it as soon as the sizes are copied
   into `req`, and prints them; returns 1 on any refusal so main can add the results up into a
   failure count. */
static int report(const char *what, uint32_t operation) {
    murv_native_plan_config config = survey_config(operation);
    murv_native_plan plan = NULL;
    struct murv_native_workspace_requirements req;
    murv_native_status status = murv_native_plan_create(&config, &plan);
    uint32_t i;
    unsigned long long total = 0;
    if (status != MURV_NATIVE_OK) {
        fprintf(stderr, "%s: plan refused: %s\n", what, murv_native_status_string(status));
        return 1;
    }
    memset(&req, 0, sizeof req);
    req.abi_version = MURV_NATIVE_ABI_VERSION;
    req.struct_size = (int32_t)sizeof req;
    status = murv_native_workspace_requirements(plan, &req);
    murv_native_plan_destroy(plan);
    if (status != MURV_NATIVE_OK) {
        fprintf(stderr, "%s: %s\n", what, murv_native_status_string(status));
        return 1;
    }
    /* buffer_count includes buffers of 0 bytes; they add nothing to the total and are left out of
       the per-buffer listing below. */
    printf("%-26s operation %u: %u workspace buffer(s)", what, operation, req.buffer_count);
    for (i = 0; i < req.buffer_count; ++i) total += req.buffer_bytes[i];
    printf(", %.1f MiB in all\n", (double)total / (1024.0 * 1024.0));
    for (i = 0; i < req.buffer_count; ++i) {
        if (req.buffer_bytes[i] != 0) {
            printf("    buffer %u: %llu bytes\n", i, (unsigned long long)req.buffer_bytes[i]);
        }
    }
    return 0;
}

/* Slots of the preparation operations. */
enum { SLOT_EPSILON = 0, SLOT_SIGMA = 1, SLOT_MU = 2, SLOT_CA = 3, SLOT_CB = 4, SLOT_CQ = 5,
       /* The material slots 0 to 5 must stay consecutive: the loop in prepare_model_and_source
          points them at six back-to-back stretches of one allocation. */
       SLOT_SOURCE_AMPLITUDES = 10, SLOT_SOURCE_LOCATIONS = 11, SLOT_PREPARED_SOURCE = 12 };

/* Runs one preparation operation of the survey on `buffers`. */
static murv_native_status run(uint32_t operation, const murv_native_buffer_set *buffers) {
    murv_native_plan_config config = survey_config(operation);
    murv_native_plan plan = NULL;
    murv_native_status status = murv_native_plan_create(&config, &plan);
    if (status == MURV_NATIVE_OK) status = murv_native_execute_forward(plan, buffers, NULL, NULL);
    murv_native_plan_destroy(plan);
    return status;
}

/* Ground layers by first row: relative permittivity and conductivity (S/m). */
static const struct { const char *name; int64_t first_row; float epsilon, sigma; } layers[] = {
    {"air", 0, 1.0f, 0.0f}, {"dry sand", 40, 4.0f, 1e-4f}, {"wet clay", 120, 25.0f, 0.05f}};
enum { LAYERS = 3 };

/* Prints the least and greatest of a[begin] ... a[end - 1]; it reads a[begin] first, so the range
   must not be empty. */
static void print_range(const char *what, const float *a, int64_t begin, int64_t end) {
    float lo = a[begin], hi = a[begin];
    int64_t i;
    for (i = begin; i < end; ++i) {
        if (a[i] < lo) lo = a[i];
        if (a[i] > hi) hi = a[i];
    }
    printf("  %s [%.5g, %.5g]", what, (double)lo, (double)hi);
}

/* One allocation holds epsilon, sigma and mu (inputs) followed by ca, cb and cq (outputs), each
   `cells` long. A second holds the wavelet and then the prepared source, each nt * n_shots = 2400
   samples. The material preparation must run first because the source preparation reads the cb it
   writes. */
static int prepare_model_and_source(void) {
    const murv_native_plan_config c = survey_config(MURV_NATIVE_OP_PREPARE_MATERIAL);
    const int64_t cells = c.ny * c.nx, samples = c.nt * c.n_shots;
    const double frequency = 5e6, delay = 1.5 / frequency, pi = 3.14159265358979323846;
    float *material = malloc(6 * (size_t)cells * sizeof(float));
    float *wavelet = malloc(2 * (size_t)samples * sizeof(float));
    int64_t locations[4], i, peak = 0;
    murv_native_buffer_set buffers;
    murv_native_status status;
    int l;
    if (material == NULL || wavelet == NULL) {
        free(material), free(wavelet);
        return 1;
    }
    memset(&buffers, 0, sizeof buffers);
    buffers.abi_version = MURV_NATIVE_ABI_VERSION;
    buffers.struct_size = (int32_t)sizeof buffers;
    for (l = 0; l < 6; ++l) buffers.buffers[SLOT_EPSILON + l] = material + l * cells;

    /* The ground, row by row, under a relative permeability of 1. */
    for (i = 0; i < cells; ++i) {
        const int64_t row = i / c.nx;
        l = 0;
        while (l + 1 < LAYERS && row >= layers[l + 1].first_row) ++l;
        material[i] = layers[l].epsilon;
        material[cells + i] = layers[l].sigma;
        material[2 * cells + i] = 1.0f;
    }
    status = run(MURV_NATIVE_OP_PREPARE_MATERIAL, &buffers);
    if (status != MURV_NATIVE_OK) goto done;
    printf("prepared coefficients per layer (dt = %g s):\n", c.dt);
    for (l = 0; l < LAYERS; ++l) {
        /* A layer's cells run from its first row to the next layer's first row, or to ny for the
           last one; dry sand, for example, covers cells 12000 up to 36000. */
        const int64_t begin = layers[l].first_row * c.nx;
        const int64_t end = (l + 1 < LAYERS ? layers[l + 1].first_row : c.ny) * c.nx;
        printf("  %-9s", layers[l].name);
        print_range("ca", material + 3 * cells, begin, end);
        print_range("cb", material + 4 * cells, begin, end);
        print_range("cq", material + 5 * cells, begin, end);
        printf("\n");
    }

    /* One Ricker wavelet per shot, from sources in the air above the ground. */
    for (i = 0; i < samples; ++i) {
        /* Samples are laid out step-major with shots interleaved (i = step * n_shots + shot), so i
           / n_shots is the step; every shot gets the same wavelet, delayed by 1.5 / 5 MHz = 300
           ns. */
        const double x = pi * frequency * ((double)(i / c.n_shots) * c.dt - delay);
        wavelet[i] = (float)((1.0 - 2.0 * x * x) * exp(-x * x));
    }
    /* Source cells on row 30, in the air above the sand, at columns 40, 110, 180 and 250; the
       array holds exactly n_shots = 4 entries. */
    for (i = 0; i < c.n_shots; ++i) locations[i] = 30 * c.nx + 40 + 70 * i;
    buffers.buffers[SLOT_SOURCE_AMPLITUDES] = wavelet;
    buffers.buffers[SLOT_SOURCE_LOCATIONS] = locations;
    /* The buffer set still carries the six material slots, including the cb the source preparation
       reads at slot 4. */
    buffers.buffers[SLOT_PREPARED_SOURCE] = wavelet + samples;
    status = run(MURV_NATIVE_OP_PREPARE_SOURCE, &buffers);
    if (status != MURV_NATIVE_OK) goto done;
    for (i = 0; i < samples; ++i) {
        /* Searches across every shot's samples; dividing the winning index by n_shots recovers its
           step. */
        if (fabsf(wavelet[samples + i]) > fabsf(wavelet[samples + peak])) peak = i;
    }
    printf("prepared source: %lld samples per shot, peak %.5g at step %lld (%.0f ns)\n",
           (long long)c.nt, (double)wavelet[samples + peak], (long long)(peak / c.n_shots),
           (double)(peak / c.n_shots) * c.dt * 1e9);
/* Both failed preparations jump here, so the message is printed only when status is not
   MURV_NATIVE_OK; both allocations are freed on every path. */
done:
    if (status != MURV_NATIVE_OK) fprintf(stderr, "preparation failed: %s\n", murv_native_status_string(status));
    free(material), free(wavelet);
    return status == MURV_NATIVE_OK ? 0 : 1;
}

/* The four report calls only size the plans of the chain without running them; the exit code is 1
   if any of them, or the preparations, fail. */
int main(void) {
    int failures = 0;
    printf("zivoved_A native ABI %d: TM2D gradient run, 4 shots of 200 x 300 cells, float\n",
           murv_native_abi_version());
    failures += report("material preparation", MURV_NATIVE_OP_PREPARE_MATERIAL);
    failures += report("source preparation", MURV_NATIVE_OP_PREPARE_SOURCE);
    failures += report("forward and adjoint", MURV_NATIVE_OP_VJP);
    failures += report("source gradient", MURV_NATIVE_OP_SOURCE_VJP);
    failures += prepare_model_and_source();
    return failures == 0 ? 0 : 1;
}
