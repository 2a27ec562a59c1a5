/* A TM2D survey through the C interface: a layered ground with a buried
 * anomaly, three shots along the surface and a line of receivers. The host
 * prepares the update coefficients and the source wavelet, propagates the
 * fields in two chunks, and writes a wavefield snapshot and the receiver
 * gather of the middle shot as PNG pictures.
 *
 *     tm2d_survey [output directory]
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "png.h"
#include "zivoved_A.h"

enum { NY = 120, NX = 200, PML = 20, SHOTS = 3, RECEIVERS = 80, NT = 900, SNAPSHOT_STEP = 330 };
static const double SPACING = 0.1; /* m */
static const double DT = 1.5e-10;  /* s */
static const double FREQUENCY = 1e8; /* Hz, peak of the Ricker wavelet */
static const double PI = 3.14159265358979323846;

typedef float real;

static murv_native_plan_config base_config(uint32_t operation) {
    murv_native_plan_config c;
    memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = (int32_t)sizeof c;
    c.ndim = 2;
    c.operation = operation;
    c.dtype = MURV_DTYPE_FLOAT32;
    c.accuracy = 4;
    c.n_shots = SHOTS;
    c.ny = NY;
    c.nx = NX;
    c.n_sources_per_shot = 1;
    c.n_receivers_per_shot = RECEIVERS;
    c.step_ratio = 1;
    c.pml_bounds[0] = PML;
    c.pml_bounds[1] = PML;
    c.pml_bounds[2] = NY - PML;
    c.pml_bounds[3] = NX - PML;
    c.inv_spacing[0] = 1.0 / SPACING;
    c.inv_spacing[1] = 1.0 / SPACING;
    c.dt = DT;
    c.n_cells = (int64_t)NY * NX;
    c.source_scale = 1.0;
    return c;
}

static murv_native_buffer_set empty_buffers(void) {
    murv_native_buffer_set b;
    memset(&b, 0, sizeof b);
    b.abi_version = MURV_NATIVE_ABI_VERSION;
    b.struct_size = (int32_t)sizeof b;
    return b;
}

/* Creates a plan for `config`, runs its forward-time half and destroys it. */
static int run(const murv_native_plan_config *config, const murv_native_buffer_set *buffers,
               const char *what) {
    murv_native_plan plan = NULL;
    murv_native_status status = murv_native_plan_create(config, &plan);
    if (status == MURV_NATIVE_OK) {
        status = murv_native_execute_forward(plan, buffers, NULL, NULL);
        murv_native_plan_destroy(plan);
    }
    if (status != MURV_NATIVE_OK) {
        fprintf(stderr, "%s: %s\n", what, murv_native_status_string(status));
        return 1;
    }
    return 0;
}

/* CPML profiles of one axis of n cells with `width` absorbing cells on each
 * side, on the integer grid (offset 0) or the half grid (offset 0.5). */
static void cpml_profiles(real *a, real *b, real *k, int n, int width, double offset) {
    const double c0 = 299792458.0;
    const double d_max = -3.0 * c0 * log(1e-6) / (2.0 * width * SPACING);
    const double alpha_max = PI * FREQUENCY;
    int i;
    for (i = 0; i < n; ++i) {
        const double x = i + offset;
        double depth = width - x;
        double frac, d, kappa, alpha, bv;
        if (x - (n - 1 - width) > depth) depth = x - (n - 1 - width);
        frac = depth > 0 ? depth / width : 0.0;
        if (frac > 1) frac = 1;
        d = d_max * frac * frac;
        kappa = 1.0 + 2.0 * frac * frac;
        alpha = alpha_max * (1.0 - frac);
        bv = exp(-(d / kappa + alpha) * DT);
        a[i] = (real)(d > 0 ? d * (bv - 1.0) / (kappa * (d + kappa * alpha)) : 0.0);
        b[i] = (real)bv;
        k[i] = (real)kappa;
    }
}

static int source_column(int shot) { return 50 + 50 * shot; }

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : ".";
    const size_t cells = (size_t)NY * NX, field = SHOTS * cells;
    real *epsilon = calloc(cells, sizeof(real)), *sigma = calloc(cells, sizeof(real));
    real *mu = calloc(cells, sizeof(real)), *ca = calloc(cells, sizeof(real));
    real *cb = calloc(cells, sizeof(real)), *cq = calloc(cells, sizeof(real));
    real *wavelet = calloc((size_t)NT * SHOTS, sizeof(real));
    real *prepared = calloc((size_t)NT * SHOTS, sizeof(real));
    real *record = calloc((size_t)NT * SHOTS * RECEIVERS, sizeof(real));
    real *fields = calloc(7 * field, sizeof(real)); /* ey hx hz and four memories */
    real *profiles = calloc(6 * NY + 6 * NX, sizeof(real));
    double *picture = calloc(NT * RECEIVERS > cells ? (size_t)NT * RECEIVERS : cells, sizeof(double));
    int64_t source_locations[SHOTS], receiver_locations[SHOTS * RECEIVERS];
    murv_native_buffer_set buffers;
    murv_native_plan_config config;
    char path[4096];
    double peak = 0, clip = 0;
    int r, c, s, t, failures = 0;

    if (!epsilon || !sigma || !mu || !ca || !cb || !cq || !wavelet || !prepared || !record || !fields ||
        !profiles || !picture) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }

    /* Layered ground: relative permittivity 4, 9, 16 with depth, rising
     * conductivity, and a wet round anomaly in the middle layer. */
    for (r = 0; r < NY; ++r) {
        for (c = 0; c < NX; ++c) {
            const size_t i = (size_t)r * NX + c;
            const double dr = r - 62.0, dc = c - 100.0;
            epsilon[i] = r < 50 ? 4.0f : r < 80 ? 9.0f : 16.0f;
            sigma[i] = r < 50 ? 1e-3f : r < 80 ? 3e-3f : 1e-2f;
            if (dr * dr + dc * dc < 64.0) {
                epsilon[i] = 25.0f;
                sigma[i] = 2e-2f;
            }
            mu[i] = 1.0f;
        }
    }

    /* Material preparation. */
    config = base_config(MURV_NATIVE_OP_PREPARE_MATERIAL);
    buffers = empty_buffers();
    buffers.buffers[0] = epsilon;
    buffers.buffers[1] = sigma;
    buffers.buffers[2] = mu;
    buffers.buffers[3] = ca;
    buffers.buffers[4] = cb;
    buffers.buffers[5] = cq;
    failures += run(&config, &buffers, "material preparation");

    /* Source preparation: a Ricker wavelet per shot, on the surface row. */
    for (t = 0; t < NT; ++t) {
        const double arg = PI * FREQUENCY * (t * DT - 1.2 / FREQUENCY);
        const double v = (1.0 - 2.0 * arg * arg) * exp(-arg * arg);
        for (s = 0; s < SHOTS; ++s) wavelet[t * SHOTS + s] = (real)v;
    }
    for (s = 0; s < SHOTS; ++s) source_locations[s] = (int64_t)(PML + 2) * NX + source_column(s);
    for (s = 0; s < SHOTS; ++s) {
        for (r = 0; r < RECEIVERS; ++r) {
            receiver_locations[s * RECEIVERS + r] = (int64_t)(PML + 2) * NX + 20 + 2 * r;
        }
    }
    config = base_config(MURV_NATIVE_OP_PREPARE_SOURCE);
    config.nt = NT;
    buffers = empty_buffers();
    buffers.buffers[4] = cb;
    buffers.buffers[10] = wavelet;
    buffers.buffers[11] = source_locations;
    buffers.buffers[12] = prepared;
    failures += run(&config, &buffers, "source preparation");

    /* Forward modelling, in two chunks: up to the snapshot, then the rest. */
    cpml_profiles(profiles, profiles + NY, profiles + 2 * NY, NY, PML, 0.0);
    cpml_profiles(profiles + 3 * NY, profiles + 4 * NY, profiles + 5 * NY, NY, PML, 0.5);
    cpml_profiles(profiles + 6 * NY, profiles + 6 * NY + NX, profiles + 6 * NY + 2 * NX, NX, PML, 0.0);
    cpml_profiles(profiles + 6 * NY + 3 * NX, profiles + 6 * NY + 4 * NX, profiles + 6 * NY + 5 * NX, NX, PML, 0.5);
    buffers = empty_buffers();
    buffers.buffers[0] = ca;
    buffers.buffers[1] = cb;
    buffers.buffers[2] = cq;
    buffers.buffers[3] = prepared;
    for (s = 0; s < 7; ++s) buffers.buffers[5 + s] = fields + s * field; /* ey hx hz psi_hz_x psi_hx_y psi_ey_y psi_ey_x */
    buffers.buffers[17] = record;
    buffers.buffers[18] = profiles;                  /* ay */
    buffers.buffers[19] = profiles + NY;             /* by */
    buffers.buffers[26] = profiles + 2 * NY;         /* ky */
    buffers.buffers[20] = profiles + 3 * NY;         /* ay_h */
    buffers.buffers[21] = profiles + 4 * NY;         /* by_h */
    buffers.buffers[27] = profiles + 5 * NY;         /* ky_h */
    buffers.buffers[22] = profiles + 6 * NY;         /* ax */
    buffers.buffers[23] = profiles + 6 * NY + NX;    /* bx */
    buffers.buffers[28] = profiles + 6 * NY + 2 * NX; /* kx */
    buffers.buffers[24] = profiles + 6 * NY + 3 * NX; /* ax_h */
    buffers.buffers[25] = profiles + 6 * NY + 4 * NX; /* bx_h */
    buffers.buffers[29] = profiles + 6 * NY + 5 * NX; /* kx_h */
    buffers.buffers[30] = source_locations;
    buffers.buffers[31] = receiver_locations;
    config = base_config(MURV_NATIVE_OP_FORWARD);
    config.nt = SNAPSHOT_STEP;
    config.step_offset = 0;
    failures += run(&config, &buffers, "forward, first chunk");

    /* Snapshot of the middle shot's ey. */
    for (r = 0; r < NY * NX; ++r) {
        picture[r] = fields[cells + r];
        if (fabs(picture[r]) > clip) clip = fabs(picture[r]);
    }
    snprintf(path, sizeof path, "%s/tm2d_wavefield.png", dir);
    failures += png_write_field(path, picture, NY, NX, 0.5 * clip, 3);
    printf("wavefield of shot 2 at step %d (%.1f ns): %s\n", SNAPSHOT_STEP, SNAPSHOT_STEP * DT * 1e9, path);

    config.nt = NT - SNAPSHOT_STEP;
    config.step_offset = SNAPSHOT_STEP;
    failures += run(&config, &buffers, "forward, second chunk");

    /* Receiver gather of the middle shot: time down (every third step),
     * receivers across. */
    for (t = 0; t < NT; ++t) {
        for (r = 0; r < RECEIVERS; ++r) {
            const double v = record[((size_t)t * SHOTS + 1) * RECEIVERS + r];
            if (t % 3 == 0) picture[(size_t)(t / 3) * RECEIVERS + r] = v;
            if (fabs(v) > peak) peak = fabs(v);
        }
    }
    /* Clip at a small fraction of the direct wave so the reflections show. */
    snprintf(path, sizeof path, "%s/tm2d_gather.png", dir);
    failures += png_write_field(path, picture, NT / 3, RECEIVERS, 0.02 * peak, 3);
    printf("receiver gather of shot 2 (%d steps x %d receivers): %s\n", NT, RECEIVERS, path);

    {
        double energy = 0;
        for (r = 0; r < (int)field; ++r) energy += (double)fields[r] * fields[r];
        printf("model %d x %d cells of %.2f m, %d shots, %d steps of %.2f ns; peak recorded ey %.3g, "
               "field energy left at the end %.3g\n",
               NY, NX, SPACING, SHOTS, NT, DT * 1e9, peak, energy);
    }

    free(epsilon), free(sigma), free(mu), free(ca), free(cb), free(cq), free(wavelet), free(prepared);
    free(record), free(fields), free(profiles), free(picture);
    return failures == 0 ? 0 : 1;
}
