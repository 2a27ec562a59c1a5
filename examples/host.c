/*
 * Computes the CPML coefficients of one grid point and the largest magnitude of an array. It also
 * writes pictures through plot_map_png and keeps state for the whole run: up to MAX_PICTURES
 * written paths, read back by host_list_pictures, and a failure count, read by
 * host_picture_failures.
 */
#include "host.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

void host_cpml_point(double x, int n, int width, int accuracy, double spacing, double dt, double frequency,
                     double *a, double *b, double *k) {
    const double c0 = 299792458.0;
    const double order = 3.0;                             /* polynomial grading of the damping */
    const double d_max = 0.8 * (order + 1.0) * c0 / spacing; /* sigma_max / eps0, 1/s */
    const double alpha_max = 3.14159265358979323846 * frequency;
    const int h = accuracy / 2;
    /* The high side is one cell deeper because its outermost updated point n - h lies one past the
       mirror of h; n = 100, width = 10, accuracy = 4 gives depths 8 and 9. */
    const double depth_lo = width - h, depth_hi = n - h - (n - 1 - width); /* graded depths, in cells */
    double frac = 0, d, alpha, bv;
    if (x < width) {
        frac = (width - x) / depth_lo;
    } else if (x > n - 1 - width) {
        frac = (x - (n - 1 - width)) / depth_hi;
    }
    if (frac > 1) frac = 1;
    d = d_max * frac * frac * frac;
    alpha = alpha_max * (1.0 - frac);
    bv = exp(-(d + alpha) * dt);
    *a = d > 0 ? d * (bv - 1.0) / (d + alpha) : 0.0;
    *b = bv;
    *k = 1.0;
}

double host_max_abs(const double *v, size_t n) {
    double m = 0;
    size_t i;
    /* NaN entries are passed over, since comparisons with NaN are false; n = 0 gives 0. */
    for (i = 0; i < n; ++i) m = fabs(v[i]) > m ? fabs(v[i]) : m;
    return m;
}

enum { MAX_PICTURES = 8 };
static char written[MAX_PICTURES][4096];
static int written_count = 0;
static int failures = 0;

void host_picture(const char *dir, const char *name, const double *values, size_t rows, size_t cols,
                  const plot_map *map) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (plot_map_png(path, values, rows, cols, map) != 0) {
        fprintf(stderr, "could not write %s\n", path);
        ++failures;
        return;
    }
    /* Paths past the eighth are neither listed nor counted as failures. */
    if (written_count < MAX_PICTURES) memcpy(written[written_count++], path, sizeof path);
}

void host_list_pictures(void) {
    int i;
    for (i = 0; i < written_count; ++i) printf("  %s\n", written[i]);
}

int host_picture_failures(void) { return failures; }
