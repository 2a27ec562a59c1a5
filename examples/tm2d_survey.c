/* A TM2D survey and its gradient, through the C interface.
 *
 * The ground is layered and holds a wet round anomaly; three shots fire along
 * the surface into a line of receivers. The host
 *   1. prepares the coefficients of the true ground and the source wavelet,
 *      models the observed data (pictures: a wavefield snapshot and the
 *      receiver gather of the middle shot);
 *   2. prepares the ground without the anomaly, models its data while
 *      storing gradient snapshots, and runs the adjoint with the data
 *      residual as cotangent;
 *   3. adds the share of the source preparation with the source
 *      vector-Jacobian product, and draws the permittivity gradient of the
 *      misfit 1/2 |predicted - observed|^2, in which the anomaly shows;
 *      summed over the anomaly's cells, the gradient is the slope of the
 *      misfit as the anomaly's permittivity rises, which two more forward
 *      runs measure too.
 *
 * The pictures go to the folder named on the command line, or else to the
 * folder compiled in as TM2D_SURVEY_OUTPUT_DIR (the build's pictures
 * folder); it is created when missing.
 *
 *     tm2d_survey [output folder]
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"
#include "plot.h"
#include "zivoved_A.h"

#ifndef TM2D_SURVEY_OUTPUT_DIR
#define TM2D_SURVEY_OUTPUT_DIR "pictures"
#endif

enum { NY = 120, NX = 200, PML = 20, SHOTS = 3, RECEIVERS = 80, NT = 900, SNAPSHOT_STEP = 330, STEP_RATIO = 3 };
enum { ACCURACY = 4, GATHER_STRIDE = 3 };
static const double SPACING = 0.1;   /* m */
static const double DT = 1.5e-10;    /* s */
static const double FREQUENCY = 1e8; /* Hz, peak of the Ricker wavelet */
static const double PI = 3.14159265358979323846;
/* The change of the anomaly's relative permittivity in the forward runs that
 * measure the misfit's slope. */
static const double RAISE = 0.1;
/* The wavefield and gradient pictures saturate their colours at these
 * fractions of the largest magnitude they show. */
static const double WAVEFIELD_CLIP = 0.5, GRADIENT_CLIP = 0.6;

typedef float real;

/* The seven wavefield arrays of a TM2D run (ey, hx, hz and four memories),
 * and the adjoint arrays of the reverse half, in the order they are laid out
 * in one allocation. */
static const int FIELD_SLOTS[7] = {MURV_SLOT_TM2D_EY,       MURV_SLOT_TM2D_HX,       MURV_SLOT_TM2D_HZ,
                                   MURV_SLOT_TM2D_PSI_HZ_X, MURV_SLOT_TM2D_PSI_HX_Y, MURV_SLOT_TM2D_PSI_EY_Y,
                                   MURV_SLOT_TM2D_PSI_EY_X};
static const int ADJOINT_SLOTS[7] = {MURV_SLOT_TM2D_LAMBDA_EY,       MURV_SLOT_TM2D_LAMBDA_HX,
                                     MURV_SLOT_TM2D_LAMBDA_HZ,       MURV_SLOT_TM2D_LAMBDA_PSI_HZ_X,
                                     MURV_SLOT_TM2D_LAMBDA_PSI_HX_Y, MURV_SLOT_TM2D_LAMBDA_PSI_EY_Y,
                                     MURV_SLOT_TM2D_LAMBDA_PSI_EY_X};

typedef struct {
    real *ca, *cb, *cq;
} coefficients;

static const size_t CELLS = (size_t)NY * NX;
static const size_t FIELD = (size_t)SHOTS * NY * NX;
static const size_t SERIES_SOURCES = (size_t)NT * SHOTS;
static const size_t SERIES_RECEIVERS = (size_t)NT * SHOTS * RECEIVERS;

static int failures = 0;

static void *zeroed(size_t count, size_t size) {
    void *p = calloc(count ? count : 1, size);
    if (p == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    return p;
}

static murv_native_plan_config survey_config(uint32_t operation) {
    murv_native_plan_config c;
    memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = (int32_t)sizeof c;
    c.ndim = 2;
    c.operation = operation;
    c.dtype = MURV_DTYPE_FLOAT32;
    c.accuracy = ACCURACY;
    c.nt = NT;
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

static void check(murv_native_status status, const char *what) {
    if (status != MURV_NATIVE_OK) {
        fprintf(stderr, "%s: %s\n", what, murv_native_status_string(status));
        ++failures;
    }
}

/* Creates a plan for `config`, runs one half of it and destroys it. */
static void run(const murv_native_plan_config *config, const murv_native_buffer_set *buffers,
                const murv_native_storage *storage, const murv_native_workspace *workspace, int reverse,
                const char *what) {
    murv_native_plan plan = NULL;
    murv_native_status status = murv_native_plan_create(config, &plan);
    if (status == MURV_NATIVE_OK) {
        status = reverse ? murv_native_execute_vjp(plan, buffers, storage, workspace)
                         : murv_native_execute_forward(plan, buffers, storage, workspace);
        murv_native_plan_destroy(plan);
    }
    check(status, what);
}

/* Whether cell (r, c) lies in the anomaly: a disc of radius 8 cells
 * centred at row 62, column 100. */
static int in_anomaly(int r, int c) {
    const double dr = r - 62.0, dc = c - 100.0;
    return dr * dr + dc * dc < 64.0;
}

/* Layered ground: relative permittivity 4, 9, 16 with depth and rising
 * conductivity; with `anomaly`, a wet disc in the middle layer. */
static void ground(real *epsilon, real *sigma, real *mu, int anomaly) {
    int r, c;
    for (r = 0; r < NY; ++r) {
        for (c = 0; c < NX; ++c) {
            const size_t i = (size_t)r * NX + c;
            epsilon[i] = r < 50 ? 4.0f : r < 80 ? 9.0f : 16.0f;
            sigma[i] = r < 50 ? 1e-3f : r < 80 ? 3e-3f : 1e-2f;
            if (anomaly && in_anomaly(r, c)) {
                epsilon[i] = 25.0f;
                sigma[i] = 2e-2f;
            }
            mu[i] = 1.0f;
        }
    }
}

static void prepare_material(const real *epsilon, const real *sigma, const real *mu, coefficients k) {
    murv_native_plan_config config = survey_config(MURV_NATIVE_OP_PREPARE_MATERIAL);
    murv_native_buffer_set b = empty_buffers();
    b.buffers[MURV_SLOT_PREP_EPSILON] = (void *)epsilon;
    b.buffers[MURV_SLOT_PREP_SIGMA] = (void *)sigma;
    b.buffers[MURV_SLOT_PREP_MU] = (void *)mu;
    b.buffers[MURV_SLOT_PREP_CA] = k.ca;
    b.buffers[MURV_SLOT_PREP_CB] = k.cb;
    b.buffers[MURV_SLOT_PREP_CQ] = k.cq;
    run(&config, &b, NULL, NULL, 0, "material preparation");
}

static void prepare_source(const real *wavelet, const int64_t *locations, const real *cb, real *prepared) {
    murv_native_plan_config config = survey_config(MURV_NATIVE_OP_PREPARE_SOURCE);
    murv_native_buffer_set b = empty_buffers();
    b.buffers[MURV_SLOT_PREP_CB] = (void *)cb;
    b.buffers[MURV_SLOT_PREP_SOURCE_AMPLITUDES] = (void *)wavelet;
    b.buffers[MURV_SLOT_PREP_SOURCE_LOCATIONS] = (void *)locations;
    b.buffers[MURV_SLOT_PREP_PREPARED_SOURCE] = prepared;
    run(&config, &b, NULL, NULL, 0, "source preparation");
}

/* CPML profiles of one axis of n cells with `width` absorbing cells on each
 * side, on the integer grid (offset 0) or the half grid (offset 0.5), graded
 * as host_cpml_point describes. */
static void cpml_profiles(real *a, real *b, real *k, int n, int width, double offset) {
    int i;
    for (i = 0; i < n; ++i) {
        double av, bv, kv;
        host_cpml_point(i + offset, n, width, ACCURACY, SPACING, DT, FREQUENCY, &av, &bv, &kv);
        a[i] = (real)av, b[i] = (real)bv, k[i] = (real)kv;
    }
}

/* The arrays of a TM2D run that stay the same between runs: profiles and
 * locations. */
typedef struct {
    real profiles[6 * NY + 6 * NX];
    int64_t sources[SHOTS];
    int64_t receivers[SHOTS * RECEIVERS];
} survey;

static void survey_init(survey *s) {
    int shot, r;
    real *p = s->profiles;
    cpml_profiles(p, p + NY, p + 2 * NY, NY, PML, 0.0);
    cpml_profiles(p + 3 * NY, p + 4 * NY, p + 5 * NY, NY, PML, 0.5);
    cpml_profiles(p + 6 * NY, p + 6 * NY + NX, p + 6 * NY + 2 * NX, NX, PML, 0.0);
    cpml_profiles(p + 6 * NY + 3 * NX, p + 6 * NY + 4 * NX, p + 6 * NY + 5 * NX, NX, PML, 0.5);
    for (shot = 0; shot < SHOTS; ++shot) {
        s->sources[shot] = (int64_t)(PML + 2) * NX + 50 + 50 * shot;
        for (r = 0; r < RECEIVERS; ++r) s->receivers[shot * RECEIVERS + r] = (int64_t)(PML + 2) * NX + 20 + 2 * r;
    }
}

/* A TM2D buffer set: coefficients, profiles, locations, and the seven
 * wavefield arrays (ey, hx, hz, four memories) in `fields`. */
static murv_native_buffer_set tm2d_buffers(survey *s, coefficients k, real *prepared, real *fields,
                                           real *record) {
    murv_native_buffer_set b = empty_buffers();
    real *p = s->profiles;
    int i;
    b.buffers[MURV_SLOT_TM2D_CA] = k.ca;
    b.buffers[MURV_SLOT_TM2D_CB] = k.cb;
    b.buffers[MURV_SLOT_TM2D_CQ] = k.cq;
    b.buffers[MURV_SLOT_TM2D_PREPARED_SOURCE] = prepared;
    for (i = 0; i < 7; ++i) b.buffers[FIELD_SLOTS[i]] = fields + i * FIELD;
    b.buffers[MURV_SLOT_TM2D_F01_RECEIVER_AMPLITUDES] = record;
    b.buffers[MURV_SLOT_TM2D_AY] = p;
    b.buffers[MURV_SLOT_TM2D_BY] = p + NY;
    b.buffers[MURV_SLOT_TM2D_KY] = p + 2 * NY;
    b.buffers[MURV_SLOT_TM2D_AY_H] = p + 3 * NY;
    b.buffers[MURV_SLOT_TM2D_BY_H] = p + 4 * NY;
    b.buffers[MURV_SLOT_TM2D_KY_H] = p + 5 * NY;
    p += 6 * NY;
    b.buffers[MURV_SLOT_TM2D_AX] = p;
    b.buffers[MURV_SLOT_TM2D_BX] = p + NX;
    b.buffers[MURV_SLOT_TM2D_KX] = p + 2 * NX;
    b.buffers[MURV_SLOT_TM2D_AX_H] = p + 3 * NX;
    b.buffers[MURV_SLOT_TM2D_BX_H] = p + 4 * NX;
    b.buffers[MURV_SLOT_TM2D_KX_H] = p + 5 * NX;
    b.buffers[MURV_SLOT_TM2D_SOURCE_LOCATIONS] = s->sources;
    b.buffers[MURV_SLOT_TM2D_RECEIVER_LOCATIONS] = s->receivers;
    return b;
}

/* The misfit 1/2 |predicted - observed|^2 over every shot of the ground
 * without the anomaly, with the relative permittivity of the anomaly's cells
 * raised by `raise`: a forward run through the arrays given. */
static double raised_anomaly_misfit(double raise, survey *s, const real *wavelet, const real *observed,
                                    real *epsilon, real *sigma, real *mu, coefficients k, real *prepared,
                                    real *fields, real *record) {
    murv_native_plan_config config = survey_config(MURV_NATIVE_OP_FORWARD);
    murv_native_buffer_set b;
    double misfit = 0;
    size_t i;
    int r, c;
    ground(epsilon, sigma, mu, 0);
    for (r = 0; r < NY; ++r) {
        for (c = 0; c < NX; ++c) {
            if (in_anomaly(r, c)) epsilon[(size_t)r * NX + c] += (real)raise;
        }
    }
    prepare_material(epsilon, sigma, mu, k);
    prepare_source(wavelet, s->sources, k.cb, prepared);
    memset(fields, 0, 7 * FIELD * sizeof(real));
    b = tm2d_buffers(s, k, prepared, fields, record);
    run(&config, &b, NULL, NULL, 0, "forward with the anomaly's permittivity raised");
    for (i = 0; i < SERIES_RECEIVERS; ++i) {
        const double d = (double)record[i] - (double)observed[i];
        misfit += 0.5 * d * d;
    }
    return misfit;
}

/* Outlines of the ground pictures, in metres: the inner edge of the CPML,
 * the layer interfaces, the anomaly and, with `source` >= 0, that shot's
 * source. Returns their count (at most 5). */
static size_t ground_marks(plot_mark *m, const survey *s, int source) {
    const double h = 0.5 * SPACING; /* cell centres to cell edges */
    size_t n = 0;
    plot_mark edge = {PLOT_RECTANGLE, PML * SPACING - h, PML * SPACING - h, (NX - PML) * SPACING - h,
                      (NY - PML) * SPACING - h};
    plot_mark layer1 = {PLOT_LINE, -h, 50 * SPACING - h, NX * SPACING - h, 50 * SPACING - h};
    plot_mark layer2 = {PLOT_LINE, -h, 80 * SPACING - h, NX * SPACING - h, 80 * SPACING - h};
    plot_mark anomaly = {PLOT_CIRCLE, 100 * SPACING, 62 * SPACING, 8 * SPACING, 0};
    m[n++] = edge, m[n++] = layer1, m[n++] = layer2, m[n++] = anomaly;
    if (source >= 0) {
        plot_mark src = {PLOT_MARKER, (double)(s->sources[source] % NX) * SPACING,
                         (double)(s->sources[source] / NX) * SPACING, 0, 0};
        m[n++] = src;
    }
    return n;
}

/* A picture of an NY x NX map of the ground: x and depth in metres. */
static plot_map ground_map(const char *title, const char *subtitle, const char *quantity, const char *unit,
                           double clip, const plot_mark *marks, size_t mark_count) {
    plot_map m;
    memset(&m, 0, sizeof m);
    m.title = title;
    m.subtitle = subtitle;
    m.x.start = 0, m.x.step = SPACING, m.x.label = "x (m)";
    m.y.start = 0, m.y.step = SPACING, m.y.label = "depth (m)";
    m.cell_width = m.cell_height = 3;
    m.clip = clip;
    m.quantity = quantity;
    m.unit = unit;
    m.marks = marks;
    m.mark_count = mark_count;
    return m;
}

int main(int argc, char **argv) {
    const char *dir_arg = argc > 1 ? argv[1] : TM2D_SURVEY_OUTPUT_DIR;
    char dir[4000], subtitle[512];
    plot_mark marks[5];
    plot_map map;
    survey *s = zeroed(1, sizeof(survey));
    real *epsilon = zeroed(CELLS, sizeof(real)), *sigma = zeroed(CELLS, sizeof(real));
    real *mu = zeroed(CELLS, sizeof(real));
    coefficients truth = {zeroed(CELLS, sizeof(real)), zeroed(CELLS, sizeof(real)), zeroed(CELLS, sizeof(real))};
    coefficients model = {zeroed(CELLS, sizeof(real)), zeroed(CELLS, sizeof(real)), zeroed(CELLS, sizeof(real))};
    real *wavelet = zeroed(SERIES_SOURCES, sizeof(real)), *prepared = zeroed(SERIES_SOURCES, sizeof(real));
    real *observed = zeroed(SERIES_RECEIVERS, sizeof(real)), *predicted = zeroed(SERIES_RECEIVERS, sizeof(real));
    real *fields = zeroed(7 * FIELD, sizeof(real)), *adjoint = zeroed(7 * FIELD, sizeof(real));
    real *grad_source = zeroed(SERIES_SOURCES, sizeof(real));
    real *grad_epsilon = zeroed(CELLS, sizeof(real)), *grad_sigma = zeroed(CELLS, sizeof(real));
    double *image = zeroed((size_t)NT * RECEIVERS > CELLS ? (size_t)NT * RECEIVERS : CELLS, sizeof(double));
    murv_native_buffer_set b;
    murv_native_plan_config config;
    double misfit = 0, peak;
    size_t i;
    int t, r;

    /* The output folder, without trailing slashes, created up front. */
    if (strlen(dir_arg) >= sizeof dir) {
        fprintf(stderr, "output folder name too long\n");
        return 1;
    }
    snprintf(dir, sizeof dir, "%s", dir_arg);
    for (i = strlen(dir); i > 1 && dir[i - 1] == '/'; --i) dir[i - 1] = '\0';
    if (plot_make_directories(dir) != 0) {
        fprintf(stderr, "could not create the output folder %s\n", dir);
        return 1;
    }

    survey_init(s);
    for (t = 0; t < NT; ++t) {
        const double arg = PI * FREQUENCY * (t * DT - 1.2 / FREQUENCY);
        for (i = 0; i < SHOTS; ++i) wavelet[t * SHOTS + i] = (real)((1.0 - 2.0 * arg * arg) * exp(-arg * arg));
    }

    /* 1. Observed data from the true ground, in two chunks around a snapshot. */
    ground(epsilon, sigma, mu, 1);
    prepare_material(epsilon, sigma, mu, truth);
    prepare_source(wavelet, s->sources, truth.cb, prepared);
    b = tm2d_buffers(s, truth, prepared, fields, observed);
    config = survey_config(MURV_NATIVE_OP_FORWARD);
    config.nt = SNAPSHOT_STEP;
    run(&config, &b, NULL, NULL, 0, "forward, first chunk");
    for (i = 0; i < CELLS; ++i) image[i] = fields[CELLS + i]; /* ey of the middle shot */
    snprintf(subtitle, sizeof subtitle,
             "shot 2 (\xe2\x96\xbc source) at %.1f ns; colours saturate at %.0f%% of the peak\n"
             "dashed: CPML inner edge, anomaly; dotted: layer interfaces",
             SNAPSHOT_STEP * DT * 1e9, 100 * WAVEFIELD_CLIP);
    map = ground_map("Wavefield Ey, true ground", subtitle, "Ey", "V/m", WAVEFIELD_CLIP * host_max_abs(image, CELLS),
                     marks, ground_marks(marks, s, 1));
    host_picture(dir, "tm2d_wavefield.png", image, NY, NX, &map);
    config.nt = NT - SNAPSHOT_STEP;
    config.step_offset = SNAPSHOT_STEP;
    run(&config, &b, NULL, NULL, 0, "forward, second chunk");
    for (t = 0; t < NT; t += GATHER_STRIDE) {
        for (r = 0; r < RECEIVERS; ++r) {
            image[(t / GATHER_STRIDE) * RECEIVERS + r] = observed[((size_t)t * SHOTS + 1) * RECEIVERS + r];
        }
    }
    peak = host_max_abs(image, (size_t)NT / GATHER_STRIDE * RECEIVERS);
    /* Clipped at a small fraction of the direct wave so the reflections show. */
    snprintf(subtitle, sizeof subtitle, "shot 2, source at x = %.1f m\ncolours saturate at 2%% of the direct wave",
             (double)(s->sources[1] % NX) * SPACING);
    memset(&map, 0, sizeof map);
    map.title = "Receiver gather Ey, true ground";
    map.subtitle = subtitle;
    map.x.start = (double)(s->receivers[RECEIVERS] % NX) * SPACING;
    map.x.step = (double)(s->receivers[RECEIVERS + 1] - s->receivers[RECEIVERS]) * SPACING;
    map.x.label = "receiver x (m)";
    map.y.start = 0, map.y.step = GATHER_STRIDE * DT * 1e9, map.y.label = "time (ns)";
    map.cell_width = 5, map.cell_height = 2;
    map.clip = 0.02 * peak;
    map.quantity = "Ey", map.unit = "V/m";
    host_picture(dir, "tm2d_gather.png", image, NT / GATHER_STRIDE, RECEIVERS, &map);

    /* 2. Predicted data from the ground without the anomaly, storing the
     *    gradient snapshots (bfloat16, every third step). */
    {
        const size_t snapshots = (NT - 1) / STEP_RATIO + 1;
        const uint32_t flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD |
                               MURV_FLAG_GRAD_IN_MATERIAL_UNITS;
        uint16_t *eps_snapshots = zeroed(snapshots * FIELD, sizeof(uint16_t));
        uint16_t *sig_snapshots = zeroed(snapshots * FIELD, sizeof(uint16_t));
        murv_native_storage storage;
        murv_native_workspace workspace;
        struct murv_native_workspace_requirements req;
        murv_native_plan plan = NULL;
        void *work[MURV_NATIVE_WORKSPACE_BUFFERS] = {0};
        double work_bytes = 0;

        ground(epsilon, sigma, mu, 0);
        prepare_material(epsilon, sigma, mu, model);
        prepare_source(wavelet, s->sources, model.cb, prepared);
        memset(fields, 0, 7 * FIELD * sizeof(real));

        memset(&storage, 0, sizeof storage);
        storage.abi_version = MURV_NATIVE_ABI_VERSION;
        storage.struct_size = (int32_t)sizeof storage;
        storage.storage_format = MURV_STORAGE_FORMAT_BF16;
        storage.buffer_count = MURV_STORAGE_TM2D_SIGMA_SNAPSHOTS + 1;
        storage.snapshot_bytes = (int64_t)(CELLS * sizeof(uint16_t));
        storage.buffers[MURV_STORAGE_TM2D_EPSILON_SNAPSHOTS] = eps_snapshots;
        storage.buffers[MURV_STORAGE_TM2D_SIGMA_SNAPSHOTS] = sig_snapshots;

        config = survey_config(MURV_NATIVE_OP_VJP);
        config.flags = flags;
        config.step_ratio = STEP_RATIO;
        config.step_offset = 0;
        b = tm2d_buffers(s, model, prepared, fields, predicted);
        run(&config, &b, &storage, NULL, 0, "forward with gradient snapshots");

        /* Residual: the cotangent of the recording. */
        for (i = 0; i < SERIES_RECEIVERS; ++i) {
            predicted[i] -= observed[i];
            misfit += 0.5 * (double)predicted[i] * predicted[i];
        }

        /* The reverse half runs steps NT - 1 ... 0: its plan ends at NT. */
        config.step_offset = NT;
        check(murv_native_plan_create(&config, &plan), "adjoint plan");
        memset(&req, 0, sizeof req);
        req.abi_version = MURV_NATIVE_ABI_VERSION;
        req.struct_size = (int32_t)sizeof req;
        check(murv_native_workspace_requirements(plan, &req), "workspace requirements");
        memset(&workspace, 0, sizeof workspace);
        workspace.abi_version = MURV_NATIVE_ABI_VERSION;
        workspace.struct_size = (int32_t)sizeof workspace;
        workspace.buffer_count = req.buffer_count;
        for (i = 0; i < req.buffer_count; ++i) {
            work[i] = zeroed(req.buffer_bytes[i], 1);
            workspace.buffers[i] = work[i];
            workspace.buffer_bytes[i] = req.buffer_bytes[i];
            work_bytes += (double)req.buffer_bytes[i];
        }
        printf("adjoint: %u workspace buffers, %.1f MiB; snapshots %.1f MiB\n", req.buffer_count,
               work_bytes / 1048576.0, 2.0 * snapshots * FIELD * sizeof(uint16_t) / 1048576.0);

        b.buffers[MURV_SLOT_TM2D_V1_GRAD_RECEIVER_AMPLITUDES] = predicted;
        for (i = 0; i < 7; ++i) b.buffers[ADJOINT_SLOTS[i]] = adjoint + i * FIELD;
        b.buffers[MURV_SLOT_TM2D_V1_GRAD_PREPARED_SOURCE] = grad_source;
        b.buffers[MURV_SLOT_TM2D_V1_GRAD_EPSILON] = grad_epsilon;
        b.buffers[MURV_SLOT_TM2D_V1_GRAD_SIGMA] = grad_sigma;
        if (plan != NULL) check(murv_native_execute_vjp(plan, &b, &storage, &workspace), "adjoint");
        murv_native_plan_destroy(plan);
        for (i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) free(work[i]);
        free(eps_snapshots);
        free(sig_snapshots);
    }

    /* 3. The share of the source preparation, through cb. */
    config = survey_config(MURV_NATIVE_OP_SOURCE_VJP);
    config.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;
    b = empty_buffers();
    b.buffers[MURV_SLOT_PREP_CB] = model.cb;
    b.buffers[MURV_SLOT_PREP_SOURCE_AMPLITUDES] = wavelet;
    b.buffers[MURV_SLOT_PREP_SOURCE_LOCATIONS] = s->sources;
    b.buffers[MURV_SLOT_PREP_GRAD_PREPARED_SOURCE] = grad_source;
    b.buffers[MURV_SLOT_PREP_GRAD_EPSILON] = grad_epsilon;
    b.buffers[MURV_SLOT_PREP_GRAD_SIGMA] = grad_sigma;
    run(&config, &b, NULL, NULL, 0, "source vector-Jacobian product");

    /* The permittivity gradient below the source row, where the anomaly
     * lies; the rows of the sources and receivers dominate it otherwise and
     * are left out (NaN, drawn grey). */
    for (i = 0; i < CELLS; ++i) image[i] = (i / NX) < PML + 8 ? NAN : grad_epsilon[i];
    peak = host_max_abs(image, CELLS);
    snprintf(subtitle, sizeof subtitle,
             "\xce\xa6 = \xc2\xbd \xce\xa3 (predicted \xe2\x88\x92 observed)\xc2\xb2 on the ground without the anomaly\n"
             "dashed: CPML inner edge, true anomaly; dotted: layer interfaces; grey: above %.1f m, not shown\n"
             "colours saturate at %.0f%% of the peak shown",
             (PML + 8 - 0.5) * SPACING, 100 * GRADIENT_CLIP);
    map = ground_map("Permittivity gradient of the misfit", subtitle,
                     "\xe2\x88\x82\xce\xa6/\xe2\x88\x82\xce\xb5r", "V\xc2\xb2/m\xc2\xb2", GRADIENT_CLIP * peak,
                     marks, ground_marks(marks, s, -1));
    host_picture(dir, "tm2d_gradient_epsilon.png", image, NY, NX, &map);
    {
        /* Where the gradient is largest below the sources; and its sum over
         * the anomaly's cells: the slope of the misfit as the anomaly's
         * permittivity rises, which two forward runs with the anomaly's
         * permittivity raised and lowered by RAISE measure too (recording
         * into `predicted`, used already). */
        size_t best = (size_t)(PML + 8) * NX;
        double slope = 0, measured;
        for (i = best; i < CELLS; ++i) best = fabs(image[i]) > fabs(image[best]) ? i : best;
        for (i = 0; i < CELLS; ++i) {
            if (in_anomaly((int)(i / NX), (int)(i % NX))) slope += grad_epsilon[i];
        }
        measured = (raised_anomaly_misfit(RAISE, s, wavelet, observed, epsilon, sigma, mu, model, prepared, fields,
                                          predicted) -
                    raised_anomaly_misfit(-RAISE, s, wavelet, observed, epsilon, sigma, mu, model, prepared, fields,
                                          predicted)) /
                   (2 * RAISE);
        printf("model %d x %d cells of %.2f m, %d shots, %d steps of %.2f ns\n", NY, NX, SPACING, SHOTS, NT, DT * 1e9);
        printf("misfit %.4g; largest permittivity gradient below the sources at row %zu, column %zu "
               "(anomaly centred at row 62, column 100)\n",
               misfit, best / NX, best % NX);
        printf("slope of the misfit as the anomaly's relative permittivity rises: %.5e from the gradient, %.5e from "
               "forward runs at \xc2\xb1%.2f\n",
               slope, measured, RAISE);
    }
    plot_release();
    printf("pictures in %s:\n", dir);
    host_list_pictures();

    free(s), free(epsilon), free(sigma), free(mu);
    free(truth.ca), free(truth.cb), free(truth.cq), free(model.ca), free(model.cb), free(model.cq);
    free(wavelet), free(prepared), free(observed), free(predicted), free(fields), free(adjoint);
    free(grad_source), free(grad_epsilon), free(grad_sigma), free(image);
    return failures + host_picture_failures() == 0 ? 0 : 1;
}
