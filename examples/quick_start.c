/* The C interface from start to finish, on a tiny TM2D problem.
 *
 * One shot on a 40 x 40 grid of 5 cm cells: ground of relative permittivity
 * 4, a Ricker pulse at one cell, one receiver. misfit_and_gradient() makes
 * every call a gradient needs:
 *   1. operation 4 turns the material into update coefficients ca, cb, cq;
 *   2. operation 6 turns the source wavelet into the prepared source;
 *   3. a gradient plan (operation 1) runs its forward half, which records
 *      the receiver and stores the permittivity snapshots, then its reverse
 *      half, which takes the recording d as the cotangent of the misfit
 *      J = 1/2 sum_t d(t)^2 and returns dJ/d(epsilon_r) of every cell.
 * main() then checks the gradient at one cell against the central
 * difference of J from two more runs with that cell's permittivity raised
 * and lowered, and exits with 1 unless they agree.
 *
 * There is no absorbing layer here: the interior is the whole grid and the
 * CPML profiles (a = b = 0, kappa = 1) leave the updates undamped, so the
 * grid's edges reflect. The survey examples grade real profiles.
 *
 *     quick_start
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zivoved_A.h"

enum { NY = 40, NX = 40, CELLS = NY * NX, NT = 200, ACCURACY = 4 };
static const double SPACING = 0.05;  /* m, both axes */
static const double DT = 5e-11;      /* s */
static const double FREQUENCY = 4e8; /* Hz, peak of the Ricker wavelet */
static const double PI = 3.14159265358979323846;
/* Cells, as flat indices y * NX + x: the source, the receiver, and the cell
 * whose gradient is checked. */
static const int64_t SOURCE = 20 * NX + 14, RECEIVER = 20 * NX + 26, PROBE = 25 * NX + 20;

/* Every array of the problem, in double precision (MURV_DTYPE_FLOAT64):
 * one shot, so a field is [ny][nx] and a series [nt][1][1]. */
static double sigma[CELLS], mu[CELLS], ca[CELLS], cb[CELLS], cq[CELLS];
static double wavelet[NT], prepared[NT], record[NT], cotangent[NT], grad_prepared[NT];
static double fields[7][CELLS], adjoint[7][CELLS];
static double snapshots[NT][CELLS];
static double profile_y[6][NY], profile_x[6][NX];
static int64_t source = SOURCE, receiver = RECEIVER;
static const int FIELD_SLOTS[7] = {MURV_SLOT_TM2D_EY,       MURV_SLOT_TM2D_HX,       MURV_SLOT_TM2D_HZ,
                                   MURV_SLOT_TM2D_PSI_HZ_X, MURV_SLOT_TM2D_PSI_HX_Y, MURV_SLOT_TM2D_PSI_EY_Y,
                                   MURV_SLOT_TM2D_PSI_EY_X};
static const int ADJOINT_SLOTS[7] = {MURV_SLOT_TM2D_LAMBDA_EY,       MURV_SLOT_TM2D_LAMBDA_HX,
                                     MURV_SLOT_TM2D_LAMBDA_HZ,       MURV_SLOT_TM2D_LAMBDA_PSI_HZ_X,
                                     MURV_SLOT_TM2D_LAMBDA_PSI_HX_Y, MURV_SLOT_TM2D_LAMBDA_PSI_EY_Y,
                                     MURV_SLOT_TM2D_LAMBDA_PSI_EY_X};
static const int PROFILE_Y_SLOTS[6] = {MURV_SLOT_TM2D_AY, MURV_SLOT_TM2D_BY,   MURV_SLOT_TM2D_KY,
                                       MURV_SLOT_TM2D_AY_H, MURV_SLOT_TM2D_BY_H, MURV_SLOT_TM2D_KY_H};
static const int PROFILE_X_SLOTS[6] = {MURV_SLOT_TM2D_AX, MURV_SLOT_TM2D_BX,   MURV_SLOT_TM2D_KX,
                                       MURV_SLOT_TM2D_AX_H, MURV_SLOT_TM2D_BX_H, MURV_SLOT_TM2D_KX_H};

static int verbose = 1; /* print every call's status (the first run only) */
static int failed = 0;

/* Prints what a call returned and remembers a failure. */
static void report(const char *call, murv_native_status status) {
    if (verbose || status != MURV_NATIVE_OK) printf("%-48s %s\n", call, murv_native_status_string(status));
    if (status != MURV_NATIVE_OK) failed = 1;
}

/* The plan configuration every call of this problem shares. */
static murv_native_plan_config make_config(uint32_t operation) {
    murv_native_plan_config c;
    memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION; /* every record starts with this header */
    c.struct_size = (int32_t)sizeof c;
    c.ndim = 2; /* TM2D */
    c.operation = operation;
    c.backend = MURV_BACKEND_CPU;
    c.dtype = MURV_DTYPE_FLOAT64;
    c.accuracy = ACCURACY;
    c.nt = NT; /* steps of the run; operations 6 and 7: samples of the series */
    c.n_shots = 1;
    c.ny = NY;
    c.nx = NX;
    c.n_sources_per_shot = 1;
    c.n_receivers_per_shot = 1;
    c.step_ratio = 1; /* store the snapshots of every step */
    c.step_offset = 0;
    /* No absorbing layer: the interior runs from y0, x0 up to y1, x1. */
    c.pml_bounds[0] = 0, c.pml_bounds[1] = 0, c.pml_bounds[2] = NY, c.pml_bounds[3] = NX;
    c.inv_spacing[0] = 1.0 / SPACING; /* 1/m, y */
    c.inv_spacing[1] = 1.0 / SPACING; /* 1/m, x */
    c.dt = DT;
    c.n_cells = CELLS; /* operations 4-7: cells of one shot */
    c.source_scale = 1.0;
    return c;
}

static murv_native_buffer_set empty_buffer_set(void) {
    murv_native_buffer_set b;
    memset(&b, 0, sizeof b);
    b.abi_version = MURV_NATIVE_ABI_VERSION;
    b.struct_size = (int32_t)sizeof b;
    return b;
}

/* The misfit J = 1/2 sum_t d(t)^2 of the recording d for the relative
 * permittivity `epsilon`, and dJ/d(epsilon_r) of every cell in grad_epsilon
 * (without the share of the source preparation at the source's own cell,
 * which operation 7 would add). */
static double misfit_and_gradient(const double *epsilon, double *grad_epsilon) {
    murv_native_plan plan = NULL;
    murv_native_plan_config config;
    murv_native_buffer_set b;
    murv_native_storage storage;
    murv_native_workspace workspace;
    struct murv_native_workspace_requirements req; /* "struct" in C++ too: a function has this name */
    double misfit = 0;
    int i, t;

    /* 1. Material (operation 4): epsilon_r, sigma (S/m), mu_r -> ca, cb, cq. */
    config = make_config(MURV_NATIVE_OP_PREPARE_MATERIAL);
    b = empty_buffer_set();
    b.buffers[MURV_SLOT_PREP_EPSILON] = (void *)epsilon;
    b.buffers[MURV_SLOT_PREP_SIGMA] = sigma;
    b.buffers[MURV_SLOT_PREP_MU] = mu;
    b.buffers[MURV_SLOT_PREP_CA] = ca;
    b.buffers[MURV_SLOT_PREP_CB] = cb;
    b.buffers[MURV_SLOT_PREP_CQ] = cq;
    report("murv_native_plan_create (operation 4)", murv_native_plan_create(&config, &plan));
    report("murv_native_execute_forward (operation 4)", murv_native_execute_forward(plan, &b, NULL, NULL));
    murv_native_plan_destroy(plan);

    /* 2. Source (operation 6): wavelet * source_scale * cb at the source's
     *    cell, the amount added to E there on each step. */
    config = make_config(MURV_NATIVE_OP_PREPARE_SOURCE);
    b = empty_buffer_set();
    b.buffers[MURV_SLOT_PREP_CB] = cb;
    b.buffers[MURV_SLOT_PREP_SOURCE_AMPLITUDES] = wavelet;
    b.buffers[MURV_SLOT_PREP_SOURCE_LOCATIONS] = &source;
    b.buffers[MURV_SLOT_PREP_PREPARED_SOURCE] = prepared;
    report("murv_native_plan_create (operation 6)", murv_native_plan_create(&config, &plan));
    report("murv_native_execute_forward (operation 6)", murv_native_execute_forward(plan, &b, NULL, NULL));
    murv_native_plan_destroy(plan);

    /* 3. Gradient plan (operation 1), forward half: steps 0 ... NT-1 from
     *    zero fields, recording the receiver and storing the permittivity
     *    snapshot of every step. */
    config = make_config(MURV_NATIVE_OP_VJP);
    config.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_GRAD_IN_MATERIAL_UNITS;
    b = empty_buffer_set();
    b.buffers[MURV_SLOT_TM2D_CA] = ca;
    b.buffers[MURV_SLOT_TM2D_CB] = cb;
    b.buffers[MURV_SLOT_TM2D_CQ] = cq;
    b.buffers[MURV_SLOT_TM2D_PREPARED_SOURCE] = prepared;
    b.buffers[MURV_SLOT_TM2D_SOURCE_LOCATIONS] = &source;
    b.buffers[MURV_SLOT_TM2D_RECEIVER_LOCATIONS] = &receiver;
    b.buffers[MURV_SLOT_TM2D_F01_RECEIVER_AMPLITUDES] = record;
    for (i = 0; i < 6; ++i) b.buffers[PROFILE_Y_SLOTS[i]] = profile_y[i];
    for (i = 0; i < 6; ++i) b.buffers[PROFILE_X_SLOTS[i]] = profile_x[i];
    memset(fields, 0, sizeof fields);
    for (i = 0; i < 7; ++i) b.buffers[FIELD_SLOTS[i]] = fields[i];
    memset(&storage, 0, sizeof storage);
    storage.abi_version = MURV_NATIVE_ABI_VERSION;
    storage.struct_size = (int32_t)sizeof storage;
    storage.storage_format = MURV_STORAGE_FORMAT_FULL;
    storage.buffer_count = MURV_STORAGE_TM2D_EPSILON_SNAPSHOTS + 1;
    storage.snapshot_bytes = CELLS * sizeof(double); /* one snapshot of one shot */
    storage.buffers[MURV_STORAGE_TM2D_EPSILON_SNAPSHOTS] = snapshots;
    report("murv_native_plan_create (operation 1)", murv_native_plan_create(&config, &plan));
    report("murv_native_execute_forward (operation 1)", murv_native_execute_forward(plan, &b, &storage, NULL));
    murv_native_plan_destroy(plan);

    /* The misfit, and its derivative by the recording: the cotangent. */
    for (t = 0; t < NT; ++t) {
        misfit += 0.5 * record[t] * record[t];
        cotangent[t] = record[t];
    }

    /*    Reverse half: steps NT-1 down to 0, so its plan ends at NT. */
    config.step_offset = NT;
    report("murv_native_plan_create (operation 1, reverse)", murv_native_plan_create(&config, &plan));
    memset(&req, 0, sizeof req);
    req.abi_version = MURV_NATIVE_ABI_VERSION;
    req.struct_size = (int32_t)sizeof req;
    report("murv_native_workspace_requirements", murv_native_workspace_requirements(plan, &req));
    memset(&workspace, 0, sizeof workspace);
    workspace.abi_version = MURV_NATIVE_ABI_VERSION;
    workspace.struct_size = (int32_t)sizeof workspace;
    workspace.buffer_count = req.buffer_count;
    for (i = 0; i < (int)req.buffer_count; ++i) { /* 0 bytes: not needed */
        workspace.buffers[i] = req.buffer_bytes[i] > 0 ? malloc(req.buffer_bytes[i]) : NULL;
        workspace.buffer_bytes[i] = req.buffer_bytes[i];
    }
    b.buffers[MURV_SLOT_TM2D_V1_GRAD_RECEIVER_AMPLITUDES] = cotangent;
    memset(adjoint, 0, sizeof adjoint); /* the adjoint state starts from zero */
    for (i = 0; i < 7; ++i) b.buffers[ADJOINT_SLOTS[i]] = adjoint[i];
    b.buffers[MURV_SLOT_TM2D_V1_GRAD_PREPARED_SOURCE] = grad_prepared;
    memset(grad_epsilon, 0, CELLS * sizeof(double)); /* the reverse half adds into it */
    b.buffers[MURV_SLOT_TM2D_V1_GRAD_EPSILON] = grad_epsilon;
    report("murv_native_execute_vjp (operation 1)", murv_native_execute_vjp(plan, &b, &storage, &workspace));
    murv_native_plan_destroy(plan);
    for (i = 0; i < (int)req.buffer_count; ++i) free(workspace.buffers[i]);
    return misfit;
}

int main(void) {
    static double epsilon[CELLS], grad_epsilon[CELLS], unused[CELLS];
    const double raise = 1e-3; /* of the probe cell's relative permittivity */
    double misfit, up, down, difference, gradient, apart;
    int i, t;

    for (i = 0; i < CELLS; ++i) epsilon[i] = 4.0, sigma[i] = 1e-3, mu[i] = 1.0;
    for (i = 0; i < 6; ++i) {
        const double k = i % 3 == 2 ? 1.0 : 0.0; /* a = b = 0, kappa = 1 */
        for (t = 0; t < NY; ++t) profile_y[i][t] = k;
        for (t = 0; t < NX; ++t) profile_x[i][t] = k;
    }
    for (t = 0; t < NT; ++t) {
        const double arg = PI * FREQUENCY * (t * DT - 1.2 / FREQUENCY);
        wavelet[t] = (1.0 - 2.0 * arg * arg) * exp(-arg * arg); /* A/m^2 */
    }

    misfit = misfit_and_gradient(epsilon, grad_epsilon);
    verbose = 0;
    epsilon[PROBE] = 4.0 + raise;
    up = misfit_and_gradient(epsilon, unused);
    epsilon[PROBE] = 4.0 - raise;
    down = misfit_and_gradient(epsilon, unused);
    epsilon[PROBE] = 4.0;

    difference = (up - down) / (2 * raise);
    gradient = grad_epsilon[PROBE];
    apart = fabs(gradient - difference) / fabs(difference);
    printf("misfit %.6e\n", misfit);
    printf("dJ/d(epsilon_r) at cell y %d, x %d: %.8e from the gradient, %.8e from forward runs at \xc2\xb1%g, "
           "%.1e apart\n",
           (int)(PROBE / NX), (int)(PROBE % NX), gradient, difference, raise, apart);
    if (failed || !(gradient != 0) || !(apart < 1e-6)) {
        printf("quick start FAILED\n");
        return 1;
    }
    printf("quick start passed: every call ok, the gradient agrees with forward runs\n");
    return 0;
}
