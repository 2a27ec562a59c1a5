/* A small EM3D survey, through the C interface.
 *
 * A horizontal electric dipole (Ey, a Ricker pulse) lies on the surface of a
 * half-space of two layers under air; a wet block is buried in the upper
 * layer, off to one side of the source, and a line of receivers along x
 * records Ey on the surface. The host
 *   1. prepares the coefficients of the ground with the block and the
 *      source, and runs the forward in two chunks around a moment it draws
 *      (pictures: a vertical slice of Ey through the source, and the
 *      receiver gather);
 *   2. runs the same survey over the ground without the block, storing the
 *      permittivity snapshot streams, and draws the difference of the two
 *      gathers: what the block sends back;
 *   3. takes the ground without the block as a starting model and the
 *      gather with the block as observed data: runs the adjoint with the
 *      data residual as cotangent, adds the share of the source preparation
 *      with the source vector-Jacobian product, and draws the permittivity
 *      gradient of the misfit 1/2 |predicted - observed|^2 on a vertical
 *      slice through the source and the block, where the block shows;
 *      summed over the block's cells, the gradient is the slope of the
 *      misfit as the block's permittivity rises, which two more forward runs
 *      measure too.
 *
 * The pictures go to the folder named on the command line, or else to the
 * folder compiled in as EM3D_SURVEY_OUTPUT_DIR (the build's pictures
 * folder); it is created when missing.
 *
 *     em3d_survey [output folder]
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"
#include "plot.h"
#include "zivoved_A.h"

#ifndef EM3D_SURVEY_OUTPUT_DIR
#define EM3D_SURVEY_OUTPUT_DIR "pictures"
#endif

/* The grid, [z][y][x] with x fastest and z downwards, and the run. */
enum { NZ = 44, NY = 40, NX = 60, PML = 8, ACCURACY = 4, NT = 450, SNAPSHOT_STEP = 240, GATHER_STRIDE = 2 };
/* The gradient run stores its snapshot streams every STEP_RATIO-th step, at
 * least eight samples per period of the wavelet's highest strong frequency. */
enum { STEP_RATIO = 5 };
/* The model, in cells: the first ground row, the first row of the lower
 * layer, and the block [z0, z1) x [y0, y1) x [x0, x1). */
enum { SURFACE = 12, INTERFACE = 24 };
enum { BLOCK_Z0 = 17, BLOCK_Z1 = 23, BLOCK_Y0 = 14, BLOCK_Y1 = 26, BLOCK_X0 = 32, BLOCK_X1 = 42 };
/* The source, in the air cell just above the surface, and the receivers
 * beside it, one per cell along x over the interior. */
enum { SOURCE_Z = SURFACE - 1, SOURCE_Y = NY / 2, SOURCE_X = 18 };
enum { RECEIVER_X0 = PML + 2, RECEIVERS = NX - 2 * PML - 4 };
/* The gradient picture and search leave out the air and the ground rows
 * above GRADIENT_TOP. */
enum { GRADIENT_TOP = SURFACE + 2 };
/* The change of the block's relative permittivity in the forward runs that
 * measure the misfit's slope. */
static const double RAISE = 0.1;
/* The wavefield, block response and gradient pictures saturate their
 * colours at these fractions of the largest magnitude they show. */
static const double WAVEFIELD_CLIP = 0.6, RESPONSE_CLIP = 0.5, GRADIENT_CLIP = 0.6;
static const double SPACING = 0.04;   /* m, on all three axes */
static const double DT = 4e-11;       /* s */
static const double FREQUENCY = 2.5e8; /* Hz, peak of the Ricker wavelet */
static const double PI = 3.14159265358979323846;

typedef float real;

static const size_t CELLS = (size_t)NZ * NY * NX;
static const size_t SERIES_RECEIVERS = (size_t)NT * RECEIVERS;
/* Stored steps 0, STEP_RATIO, ... below NT. */
static const size_t SNAPSHOTS = (NT - 1) / STEP_RATIO + 1;

/* The six fields and twelve CPML memories of a run, in the order they are
 * laid out in one allocation. */
enum { FIELD_ARRAYS = 18 };
static const int FIELD_SLOTS[FIELD_ARRAYS] = {
    MURV_SLOT_EM3D_EX,       MURV_SLOT_EM3D_EY,       MURV_SLOT_EM3D_EZ,       MURV_SLOT_EM3D_HX,
    MURV_SLOT_EM3D_HY,       MURV_SLOT_EM3D_HZ,       MURV_SLOT_EM3D_PSI_EX_Y, MURV_SLOT_EM3D_PSI_EX_Z,
    MURV_SLOT_EM3D_PSI_EY_Z, MURV_SLOT_EM3D_PSI_EY_X, MURV_SLOT_EM3D_PSI_EZ_X, MURV_SLOT_EM3D_PSI_EZ_Y,
    MURV_SLOT_EM3D_PSI_HX_Z, MURV_SLOT_EM3D_PSI_HX_Y, MURV_SLOT_EM3D_PSI_HY_X, MURV_SLOT_EM3D_PSI_HY_Z,
    MURV_SLOT_EM3D_PSI_HZ_Y, MURV_SLOT_EM3D_PSI_HZ_X};
enum { EY_ARRAY = 1 };
/* The adjoint arrays of the reverse half, in the same order. */
static const int ADJOINT_SLOTS[FIELD_ARRAYS] = {
    MURV_SLOT_EM3D_LAMBDA_EX,       MURV_SLOT_EM3D_LAMBDA_EY,       MURV_SLOT_EM3D_LAMBDA_EZ,
    MURV_SLOT_EM3D_LAMBDA_HX,       MURV_SLOT_EM3D_LAMBDA_HY,       MURV_SLOT_EM3D_LAMBDA_HZ,
    MURV_SLOT_EM3D_LAMBDA_PSI_EX_Y, MURV_SLOT_EM3D_LAMBDA_PSI_EX_Z, MURV_SLOT_EM3D_LAMBDA_PSI_EY_Z,
    MURV_SLOT_EM3D_LAMBDA_PSI_EY_X, MURV_SLOT_EM3D_LAMBDA_PSI_EZ_X, MURV_SLOT_EM3D_LAMBDA_PSI_EZ_Y,
    MURV_SLOT_EM3D_LAMBDA_PSI_HX_Z, MURV_SLOT_EM3D_LAMBDA_PSI_HX_Y, MURV_SLOT_EM3D_LAMBDA_PSI_HY_X,
    MURV_SLOT_EM3D_LAMBDA_PSI_HY_Z, MURV_SLOT_EM3D_LAMBDA_PSI_HZ_Y, MURV_SLOT_EM3D_LAMBDA_PSI_HZ_X};

/* The a, b, k profiles of one axis on the integer and on the half grid. */
typedef struct {
    real *a, *b, *k, *a_h, *b_h, *k_h;
} axis_profiles;

typedef struct {
    real *ca, *cb, *cq;
} coefficients;

static int failures = 0;

static void *zeroed(size_t count, size_t size) {
    void *p = calloc(count ? count : 1, size);
    if (p == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(1);
    }
    return p;
}

static size_t cell(int z, int y, int x) { return ((size_t)z * NY + (size_t)y) * NX + (size_t)x; }

static murv_native_plan_config survey_config(uint32_t operation) {
    murv_native_plan_config c;
    memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = (int32_t)sizeof c;
    c.ndim = 3;
    c.operation = operation;
    c.dtype = MURV_DTYPE_FLOAT32;
    c.accuracy = ACCURACY;
    c.nt = NT;
    c.n_shots = 1;
    c.nz = NZ;
    c.ny = NY;
    c.nx = NX;
    c.n_sources_per_shot = 1;
    c.n_receivers_per_shot = RECEIVERS;
    c.step_ratio = 1;
    c.source_component = MURV_COMPONENT_Y;
    c.receiver_component = MURV_COMPONENT_Y;
    /* First interior index on z, y, x, then the ends. */
    c.pml_bounds[0] = PML;
    c.pml_bounds[1] = PML;
    c.pml_bounds[2] = PML;
    c.pml_bounds[3] = NZ - PML;
    c.pml_bounds[4] = NY - PML;
    c.pml_bounds[5] = NX - PML;
    c.inv_spacing[0] = 1.0 / SPACING;
    c.inv_spacing[1] = 1.0 / SPACING;
    c.inv_spacing[2] = 1.0 / SPACING;
    c.dt = DT;
    c.n_cells = (int64_t)CELLS;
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

/* Creates a plan for `config`, runs its forward-time half with `storage`
 * (may be NULL) and destroys it. */
static void run_stored(const murv_native_plan_config *config, const murv_native_buffer_set *buffers,
                       const murv_native_storage *storage, const char *what) {
    murv_native_plan plan = NULL;
    murv_native_status status = murv_native_plan_create(config, &plan);
    if (status == MURV_NATIVE_OK) {
        status = murv_native_execute_forward(plan, buffers, storage, NULL);
        murv_native_plan_destroy(plan);
    }
    check(status, what);
}

static void run(const murv_native_plan_config *config, const murv_native_buffer_set *buffers, const char *what) {
    run_stored(config, buffers, NULL, what);
}

static int in_block(int z, int y, int x) {
    return z >= BLOCK_Z0 && z < BLOCK_Z1 && y >= BLOCK_Y0 && y < BLOCK_Y1 && x >= BLOCK_X0 && x < BLOCK_X1;
}

/* Air over two layers, relative permittivity 4 and 9 with rising
 * conductivity; with `block`, a wet block in the upper layer. */
static void ground(real *epsilon, real *sigma, real *mu, int block) {
    int z, y, x;
    for (z = 0; z < NZ; ++z) {
        for (y = 0; y < NY; ++y) {
            for (x = 0; x < NX; ++x) {
                const size_t i = cell(z, y, x);
                epsilon[i] = z < SURFACE ? 1.0f : z < INTERFACE ? 4.0f : 9.0f;
                sigma[i] = z < SURFACE ? 0.0f : z < INTERFACE ? 1e-3f : 5e-3f;
                if (block && in_block(z, y, x)) {
                    epsilon[i] = 16.0f;
                    sigma[i] = 1e-2f;
                }
                mu[i] = 1.0f;
            }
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
    run(&config, &b, "material preparation");
}

static void prepare_source(const real *wavelet, const int64_t *location, const real *cb, real *prepared) {
    murv_native_plan_config config = survey_config(MURV_NATIVE_OP_PREPARE_SOURCE);
    murv_native_buffer_set b = empty_buffers();
    b.buffers[MURV_SLOT_PREP_CB] = (void *)cb;
    b.buffers[MURV_SLOT_PREP_SOURCE_AMPLITUDES] = (void *)wavelet;
    b.buffers[MURV_SLOT_PREP_SOURCE_LOCATIONS] = (void *)location;
    b.buffers[MURV_SLOT_PREP_PREPARED_SOURCE] = prepared;
    run(&config, &b, "source preparation");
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

/* The profiles of an axis of n cells, six arrays of n cut from `storage`. */
static axis_profiles axis_init(real *storage, int n) {
    axis_profiles p = {storage, storage + n, storage + 2 * n, storage + 3 * n, storage + 4 * n, storage + 5 * n};
    cpml_profiles(p.a, p.b, p.k, n, PML, 0.0);
    cpml_profiles(p.a_h, p.b_h, p.k_h, n, PML, 0.5);
    return p;
}

/* The arrays of a run that stay the same between runs: profiles and
 * locations. */
typedef struct {
    real profiles[6 * (NZ + NY + NX)];
    axis_profiles z, y, x;
    int64_t source;
    int64_t receivers[RECEIVERS];
} survey;

static void survey_init(survey *s) {
    int r;
    s->z = axis_init(s->profiles, NZ);
    s->y = axis_init(s->profiles + 6 * NZ, NY);
    s->x = axis_init(s->profiles + 6 * (NZ + NY), NX);
    s->source = (int64_t)cell(SOURCE_Z, SOURCE_Y, SOURCE_X);
    for (r = 0; r < RECEIVERS; ++r) s->receivers[r] = (int64_t)cell(SOURCE_Z, SOURCE_Y, RECEIVER_X0 + r);
}

/* An EM3D buffer set: coefficients, profiles, locations, and the six fields
 * and twelve memories in `fields`. No dispersion: its slots stay empty. */
static murv_native_buffer_set em3d_buffers(const survey *s, coefficients k, real *prepared, real *fields,
                                           real *record) {
    murv_native_buffer_set b = empty_buffers();
    int i;
    b.buffers[MURV_SLOT_EM3D_CA] = k.ca;
    b.buffers[MURV_SLOT_EM3D_CB] = k.cb;
    b.buffers[MURV_SLOT_EM3D_CQ] = k.cq;
    b.buffers[MURV_SLOT_EM3D_PREPARED_SOURCE] = prepared;
    for (i = 0; i < FIELD_ARRAYS; ++i) b.buffers[FIELD_SLOTS[i]] = fields + i * CELLS;
    b.buffers[MURV_SLOT_EM3D_F01_RECEIVER_AMPLITUDES] = record;
    b.buffers[MURV_SLOT_EM3D_AZ] = s->z.a;
    b.buffers[MURV_SLOT_EM3D_BZ] = s->z.b;
    b.buffers[MURV_SLOT_EM3D_KZ] = s->z.k;
    b.buffers[MURV_SLOT_EM3D_AZ_H] = s->z.a_h;
    b.buffers[MURV_SLOT_EM3D_BZ_H] = s->z.b_h;
    b.buffers[MURV_SLOT_EM3D_KZ_H] = s->z.k_h;
    b.buffers[MURV_SLOT_EM3D_AY] = s->y.a;
    b.buffers[MURV_SLOT_EM3D_BY] = s->y.b;
    b.buffers[MURV_SLOT_EM3D_KY] = s->y.k;
    b.buffers[MURV_SLOT_EM3D_AY_H] = s->y.a_h;
    b.buffers[MURV_SLOT_EM3D_BY_H] = s->y.b_h;
    b.buffers[MURV_SLOT_EM3D_KY_H] = s->y.k_h;
    b.buffers[MURV_SLOT_EM3D_AX] = s->x.a;
    b.buffers[MURV_SLOT_EM3D_BX] = s->x.b;
    b.buffers[MURV_SLOT_EM3D_KX] = s->x.k;
    b.buffers[MURV_SLOT_EM3D_AX_H] = s->x.a_h;
    b.buffers[MURV_SLOT_EM3D_BX_H] = s->x.b_h;
    b.buffers[MURV_SLOT_EM3D_KX_H] = s->x.k_h;
    b.buffers[MURV_SLOT_EM3D_SOURCE_LOCATIONS] = (void *)&s->source;
    b.buffers[MURV_SLOT_EM3D_RECEIVER_LOCATIONS] = (void *)s->receivers;
    return b;
}

/* 1/2 |predicted - observed|^2 over the whole recording. */
static double misfit_of(const real *predicted, const real *observed) {
    double m = 0;
    size_t i;
    for (i = 0; i < SERIES_RECEIVERS; ++i) {
        const double r = (double)predicted[i] - (double)observed[i];
        m += 0.5 * r * r;
    }
    return m;
}

/* The misfit against `observed` of the ground without the block, with the
 * relative permittivity of the block's cells raised by `raise`: a forward
 * run through the arrays given. */
static double raised_block_misfit(double raise, const survey *s, const real *wavelet, const real *observed,
                                  real *epsilon, real *sigma, real *mu, coefficients k, real *prepared, real *fields,
                                  real *record) {
    murv_native_plan_config config = survey_config(MURV_NATIVE_OP_FORWARD);
    murv_native_buffer_set b;
    int z, y, x;
    ground(epsilon, sigma, mu, 0);
    for (z = BLOCK_Z0; z < BLOCK_Z1; ++z) {
        for (y = BLOCK_Y0; y < BLOCK_Y1; ++y) {
            for (x = BLOCK_X0; x < BLOCK_X1; ++x) epsilon[cell(z, y, x)] += (real)raise;
        }
    }
    prepare_material(epsilon, sigma, mu, k);
    prepare_source(wavelet, &s->source, k.cb, prepared);
    memset(fields, 0, FIELD_ARRAYS * CELLS * sizeof(real));
    b = em3d_buffers(s, k, prepared, fields, record);
    run(&config, &b, "forward with the block's permittivity raised");
    return misfit_of(record, observed);
}

/* Depth below the surface of row z (negative in the air), and x of column x,
 * in metres; cell edges lie half a cell before the centres. */
static double depth_of(double z) { return (z - SURFACE) * SPACING; }
static double x_of(double x) { return x * SPACING; }

/* Outlines of the vertical slice through the source, in metres: the inner
 * edge of the CPML, the surface and the layer interface, the block and the
 * source. Returns their count (5). */
static size_t slice_marks(plot_mark *m) {
    const double h = 0.5; /* cell centres to cell edges, in cells */
    plot_mark edge = {PLOT_RECTANGLE, x_of(PML - h), depth_of(PML - h), x_of(NX - PML - h), depth_of(NZ - PML - h)};
    plot_mark surface = {PLOT_LINE, x_of(-h), depth_of(SURFACE - h), x_of(NX - h), depth_of(SURFACE - h)};
    plot_mark interface = {PLOT_LINE, x_of(-h), depth_of(INTERFACE - h), x_of(NX - h), depth_of(INTERFACE - h)};
    plot_mark block = {PLOT_RECTANGLE, x_of(BLOCK_X0 - h), depth_of(BLOCK_Z0 - h), x_of(BLOCK_X1 - h),
                       depth_of(BLOCK_Z1 - h)};
    plot_mark source = {PLOT_MARKER, x_of(SOURCE_X), depth_of(SOURCE_Z), 0, 0};
    m[0] = edge, m[1] = surface, m[2] = interface, m[3] = block, m[4] = source;
    return 5;
}

/* A receiver gather picture: time down (every GATHER_STRIDE-th step),
 * receiver x across. */
static plot_map gather_map(const char *title, const char *subtitle, double clip) {
    plot_map m;
    memset(&m, 0, sizeof m);
    m.title = title;
    m.subtitle = subtitle;
    m.x.start = x_of(RECEIVER_X0), m.x.step = SPACING, m.x.label = "receiver x (m)";
    m.y.start = 0, m.y.step = GATHER_STRIDE * DT * 1e9, m.y.label = "time (ns)";
    m.cell_width = 9, m.cell_height = 1.5;
    m.clip = clip;
    m.quantity = "Ey";
    m.unit = "V/m";
    return m;
}

/* Rows of a gather taken every GATHER_STRIDE-th step from a recording. */
static void gather_image(double *image, const real *record) {
    int t, r;
    for (t = 0; t < NT; t += GATHER_STRIDE) {
        for (r = 0; r < RECEIVERS; ++r) image[(t / GATHER_STRIDE) * RECEIVERS + r] = record[(size_t)t * RECEIVERS + r];
    }
}

int main(int argc, char **argv) {
    const char *dir_arg = argc > 1 ? argv[1] : EM3D_SURVEY_OUTPUT_DIR;
    const size_t gather_rows = NT / GATHER_STRIDE;
    char dir[4000], subtitle[512];
    plot_mark marks[5];
    plot_map map;
    survey *s = zeroed(1, sizeof(survey));
    real *epsilon = zeroed(CELLS, sizeof(real)), *sigma = zeroed(CELLS, sizeof(real));
    real *mu = zeroed(CELLS, sizeof(real));
    coefficients k = {zeroed(CELLS, sizeof(real)), zeroed(CELLS, sizeof(real)), zeroed(CELLS, sizeof(real))};
    real *wavelet = zeroed(NT, sizeof(real)), *prepared = zeroed(NT, sizeof(real));
    real *observed = zeroed(SERIES_RECEIVERS, sizeof(real)), *response = zeroed(SERIES_RECEIVERS, sizeof(real));
    real *predicted = zeroed(SERIES_RECEIVERS, sizeof(real));
    real *fields = zeroed(FIELD_ARRAYS * CELLS, sizeof(real)), *adjoint = zeroed(FIELD_ARRAYS * CELLS, sizeof(real));
    real *streams = zeroed(3 * SNAPSHOTS * CELLS, sizeof(real));
    real *grad_source = zeroed(NT, sizeof(real)), *grad_epsilon = zeroed(CELLS, sizeof(real));
    double *image = zeroed(gather_rows * RECEIVERS > (size_t)NZ * NX ? gather_rows * RECEIVERS : (size_t)NZ * NX,
                           sizeof(double));
    murv_native_buffer_set b;
    murv_native_plan_config config;
    murv_native_storage storage;
    murv_native_workspace workspace;
    struct murv_native_workspace_requirements req;
    murv_native_plan plan = NULL;
    void *work[MURV_NATIVE_WORKSPACE_BUFFERS] = {0};
    double peak, response_peak = 0, misfit = 0, work_bytes = 0, largest = -1, slope = 0, measured;
    size_t i, first;
    int t, z, y, x, largest_z = 0, largest_y = 0, largest_x = 0;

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
        wavelet[t] = (real)((1.0 - 2.0 * arg * arg) * exp(-arg * arg));
    }

    /* 1. The ground with the block, in two chunks around the snapshot. */
    ground(epsilon, sigma, mu, 1);
    prepare_material(epsilon, sigma, mu, k);
    prepare_source(wavelet, &s->source, k.cb, prepared);
    b = em3d_buffers(s, k, prepared, fields, observed);
    config = survey_config(MURV_NATIVE_OP_FORWARD);
    config.nt = SNAPSHOT_STEP;
    run(&config, &b, "forward, first chunk");
    for (z = 0; z < NZ; ++z) {
        for (x = 0; x < NX; ++x) image[(size_t)z * NX + x] = fields[EY_ARRAY * CELLS + cell(z, SOURCE_Y, x)];
    }
    snprintf(subtitle, sizeof subtitle,
             "vertical slice y = %.2f m through the source (\xe2\x96\xbc) at %.1f ns\n"
             "dashed: CPML inner edge, block; dotted: surface, layer interface\n"
             "colours saturate at %.0f%% of the peak",
             SOURCE_Y * SPACING, SNAPSHOT_STEP * DT * 1e9, 100 * WAVEFIELD_CLIP);
    memset(&map, 0, sizeof map);
    map.title = "Wavefield Ey, layered ground with a buried block";
    map.subtitle = subtitle;
    map.x.start = 0, map.x.step = SPACING, map.x.label = "x (m)";
    map.y.start = depth_of(0), map.y.step = SPACING, map.y.label = "depth below the surface (m)";
    map.cell_width = map.cell_height = 7;
    map.clip = WAVEFIELD_CLIP * host_max_abs(image, (size_t)NZ * NX);
    map.quantity = "Ey", map.unit = "V/m";
    map.marks = marks;
    map.mark_count = slice_marks(marks);
    host_picture(dir, "em3d_wavefield.png", image, NZ, NX, &map);
    config.nt = NT - SNAPSHOT_STEP;
    config.step_offset = SNAPSHOT_STEP;
    run(&config, &b, "forward, second chunk");

    peak = 0;
    for (i = 0; i < SERIES_RECEIVERS; ++i) peak = fabs(observed[i]) > peak ? fabs(observed[i]) : peak;
    gather_image(image, observed);
    /* Clipped at a small fraction of the direct wave so the reflections show. */
    snprintf(subtitle, sizeof subtitle,
             "Ey dipole at x = %.2f m on the surface, receivers along x\ncolours saturate at 0.2%% of the direct wave",
             x_of(SOURCE_X));
    map = gather_map("Receiver gather Ey, ground with the block", subtitle, 0.002 * peak);
    host_picture(dir, "em3d_gather.png", image, gather_rows, RECEIVERS, &map);

    /* 2. The ground without the block: the forward half of the gradient
     *    run, storing the permittivity streams every STEP_RATIO-th step and
     *    recording into `predicted`. `response`, the difference of the
     *    recordings, is what the block sends back. */
    ground(epsilon, sigma, mu, 0);
    prepare_material(epsilon, sigma, mu, k);
    prepare_source(wavelet, &s->source, k.cb, prepared);
    memset(fields, 0, FIELD_ARRAYS * CELLS * sizeof(real));
    memset(&storage, 0, sizeof storage);
    storage.abi_version = MURV_NATIVE_ABI_VERSION;
    storage.struct_size = (int32_t)sizeof storage;
    storage.storage_format = MURV_STORAGE_FORMAT_FULL;
    storage.buffer_count = MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_Z + 1;
    storage.snapshot_bytes = (int64_t)(CELLS * sizeof(real));
    for (i = 0; i < 3; ++i) {
        storage.buffers[MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_X + i] = streams + i * SNAPSHOTS * CELLS;
    }
    b = em3d_buffers(s, k, prepared, fields, predicted);
    config = survey_config(MURV_NATIVE_OP_VJP);
    config.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_ZERO_GRADIENTS;
    config.step_ratio = STEP_RATIO;
    run_stored(&config, &b, &storage, "forward without the block, storing the permittivity streams");
    for (i = 0; i < SERIES_RECEIVERS; ++i) {
        response[i] = (real)((double)observed[i] - (double)predicted[i]);
        response_peak = fabs(response[i]) > response_peak ? fabs(response[i]) : response_peak;
    }
    /* Where the response arrives first: the earliest step at which any
     * receiver sees a tenth of its peak. */
    first = 0;
    while (first < SERIES_RECEIVERS && fabs(response[first]) < 0.1 * response_peak) ++first;
    gather_image(image, response);
    snprintf(subtitle, sizeof subtitle,
             "gather with the block minus gather without it\nblock under x = %.2f ... %.2f m, depth %.2f ... %.2f m\n"
             "colours saturate at %.0f%% of the response's peak",
             x_of(BLOCK_X0 - 0.5), x_of(BLOCK_X1 - 0.5), depth_of(BLOCK_Z0 - 0.5), depth_of(BLOCK_Z1 - 0.5),
             100 * RESPONSE_CLIP);
    map = gather_map("Response of the buried block", subtitle, RESPONSE_CLIP * response_peak);
    host_picture(dir, "em3d_block_response.png", image, gather_rows, RECEIVERS, &map);

    /* 3. The reverse half, steps NT - 1 ... 0 (its plan ends at NT), with the
     *    residual predicted - observed as the cotangent of the recording; it
     *    clears grad_epsilon first (MURV_FLAG_ZERO_GRADIENTS). */
    misfit = misfit_of(predicted, observed);
    for (i = 0; i < SERIES_RECEIVERS; ++i) predicted[i] -= observed[i];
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
    b.buffers[MURV_SLOT_EM3D_V1_GRAD_RECEIVER_AMPLITUDES] = predicted;
    for (i = 0; i < FIELD_ARRAYS; ++i) b.buffers[ADJOINT_SLOTS[i]] = adjoint + i * CELLS;
    b.buffers[MURV_SLOT_EM3D_V1_GRAD_PREPARED_SOURCE] = grad_source;
    b.buffers[MURV_SLOT_EM3D_V1_GRAD_EPSILON] = grad_epsilon;
    if (plan != NULL) check(murv_native_execute_vjp(plan, &b, &storage, &workspace), "adjoint");
    murv_native_plan_destroy(plan);

    /* The share of the source preparation, through cb. */
    config = survey_config(MURV_NATIVE_OP_SOURCE_VJP);
    config.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD;
    b = empty_buffers();
    b.buffers[MURV_SLOT_PREP_CB] = k.cb;
    b.buffers[MURV_SLOT_PREP_SOURCE_AMPLITUDES] = wavelet;
    b.buffers[MURV_SLOT_PREP_SOURCE_LOCATIONS] = &s->source;
    b.buffers[MURV_SLOT_PREP_GRAD_PREPARED_SOURCE] = grad_source;
    b.buffers[MURV_SLOT_PREP_GRAD_EPSILON] = grad_epsilon;
    run(&config, &b, "source vector-Jacobian product");

    /* The permittivity gradient on the vertical slice through the source and
     * the block, below GRADIENT_TOP: the air and the ground just under the
     * source and the receivers, where the gradient is largest and would
     * swamp the rest, are left out (NaN, drawn grey). */
    for (z = 0; z < NZ; ++z) {
        for (x = 0; x < NX; ++x) {
            image[(size_t)z * NX + x] = z < GRADIENT_TOP ? NAN : grad_epsilon[cell(z, SOURCE_Y, x)];
        }
    }
    snprintf(subtitle, sizeof subtitle,
             "\xce\xa6 = \xc2\xbd \xce\xa3 (predicted \xe2\x88\x92 observed)\xc2\xb2 on the ground without the block\n"
             "vertical slice y = %.2f m through the source (\xe2\x96\xbc) and the block\n"
             "dashed: CPML inner edge, true block; dotted: surface, layer interface; grey: above %.2f m, not shown\n"
             "colours saturate at %.0f%% of the peak shown",
             SOURCE_Y * SPACING, depth_of(GRADIENT_TOP - 0.5), 100 * GRADIENT_CLIP);
    memset(&map, 0, sizeof map);
    map.title = "Permittivity gradient of the misfit";
    map.subtitle = subtitle;
    map.x.start = 0, map.x.step = SPACING, map.x.label = "x (m)";
    map.y.start = depth_of(0), map.y.step = SPACING, map.y.label = "depth below the surface (m)";
    map.cell_width = map.cell_height = 7;
    map.clip = GRADIENT_CLIP * host_max_abs(image + (size_t)GRADIENT_TOP * NX, (size_t)(NZ - GRADIENT_TOP) * NX);
    map.quantity = "\xe2\x88\x82\xce\xa6/\xe2\x88\x82\xce\xb5r", map.unit = "V\xc2\xb2/m\xc2\xb2";
    map.marks = marks;
    map.mark_count = slice_marks(marks);
    host_picture(dir, "em3d_gradient_epsilon.png", image, NZ, NX, &map);
    plot_release();

    /* Where the gradient is largest in the ground below GRADIENT_TOP, inside
     * the CPML, over the whole volume; and its sum over the block's cells:
     * the slope of the misfit as the block's permittivity rises, which two
     * forward runs with the block's permittivity raised and lowered by
     * RAISE measure too (recording into `response`, drawn already). */
    for (z = GRADIENT_TOP; z < NZ - PML; ++z) {
        for (y = PML; y < NY - PML; ++y) {
            for (x = PML; x < NX - PML; ++x) {
                const double g = grad_epsilon[cell(z, y, x)];
                if (fabs(g) > largest) largest = fabs(g), largest_z = z, largest_y = y, largest_x = x;
                if (in_block(z, y, x)) slope += g;
            }
        }
    }
    measured = (raised_block_misfit(RAISE, s, wavelet, observed, epsilon, sigma, mu, k, prepared, fields, response) -
                raised_block_misfit(-RAISE, s, wavelet, observed, epsilon, sigma, mu, k, prepared, fields, response)) /
               (2 * RAISE);

    printf("model %d x %d x %d cells (z, y, x) of %.2f m, CPML %d cells, accuracy %d, float\n", NZ, NY, NX, SPACING,
           PML, ACCURACY);
    printf("%d steps of %.3f ns (%.1f ns), Ey dipole at x = %.2f m, %d receivers on the surface\n", NT, DT * 1e9,
           NT * DT * 1e9, x_of(SOURCE_X), RECEIVERS);
    printf("largest Ey at the receivers %.3g V/m; largest block response %.3g V/m\n", peak, response_peak);
    printf("block response first at receiver x = %.2f m, t = %.1f ns (block under x = %.2f ... %.2f m)\n",
           x_of(RECEIVER_X0 + (int)(first % RECEIVERS)), (double)(first / RECEIVERS) * DT * 1e9, x_of(BLOCK_X0 - 0.5),
           x_of(BLOCK_X1 - 0.5));
    printf("adjoint: %u workspace buffers, %.1f MiB; permittivity snapshots every %d steps, %.1f MiB\n",
           req.buffer_count, work_bytes / 1048576.0, STEP_RATIO, 3.0 * SNAPSHOTS * CELLS * sizeof(real) / 1048576.0);
    printf("misfit %.4g; largest permittivity gradient in the ground below %.2f m at cell z %d, y %d, x %d "
           "(x = %.2f m, y = %.2f m, depth %.2f m; block cells z %d ... %d, y %d ... %d, x %d ... %d)\n",
           misfit, depth_of(GRADIENT_TOP - 0.5), largest_z, largest_y, largest_x, x_of(largest_x), largest_y * SPACING,
           depth_of(largest_z), BLOCK_Z0, BLOCK_Z1 - 1, BLOCK_Y0, BLOCK_Y1 - 1, BLOCK_X0, BLOCK_X1 - 1);
    printf("slope of the misfit as the block's relative permittivity rises: %.5e from the gradient, %.5e from "
           "forward runs at \xc2\xb1%.2f\n",
           slope, measured, RAISE);
    printf("pictures in %s:\n", dir);
    host_list_pictures();

    free(s), free(epsilon), free(sigma), free(mu), free(k.ca), free(k.cb), free(k.cq);
    free(wavelet), free(prepared), free(observed), free(response), free(predicted), free(fields), free(adjoint);
    free(streams), free(grad_source), free(grad_epsilon), free(image);
    for (i = 0; i < MURV_NATIVE_WORKSPACE_BUFFERS; ++i) free(work[i]);
    return failures + host_picture_failures() == 0 ? 0 : 1;
}
