/* Pieces both example hosts use: graded CPML profiles, the largest
 * magnitude of an array, and the pictures written in a run. */
#ifndef EXAMPLES_HOST_H
#define EXAMPLES_HOST_H

#include <stddef.h>

#include "plot.h"

/* The CPML profile values at point x (an index, + 0.5 on the half grid) of
 * an axis of n cells with `width` absorbing cells on each side, for a run of
 * the given accuracy, cell size (m), time step (s) and peak frequency (Hz).
 *
 * With h = accuracy / 2 the updates change only the points h ... n-h of the
 * integer grid and h ... n-h-1 of the half grid; the outer cells never
 * change. A profile graded up to the array edge would spend its deepest,
 * most absorbing part on cells that never change, and at high orders the
 * wave would meet those fixed cells after a thinned layer. So each side
 * grades from 0 at the last interior point (width, n-1-width) to its full
 * value at the outermost updated point (h, n-h); the layer keeps its width
 * (pml_bounds).
 *
 * The damping sigma / eps0 rises as the cube of the depth fraction to
 * 0.8 (m + 1) c0 / spacing with m = 3 (sigma_max = 0.8 (m + 1) / (eta0
 * spacing)); the cubic rise keeps the reflection of the discretised layer
 * small at its inner edge. kappa stays 1: a kappa graded above 1 stretches
 * evanescent waves, which these surveys hardly have, and its own grading
 * adds a reflection on layers this short. The frequency shift alpha falls
 * from pi * frequency at the inner edge to 0 at the outer one. */
void host_cpml_point(double x, int n, int width, int accuracy, double spacing, double dt, double frequency,
                     double *a, double *b, double *k);

double host_max_abs(const double *v, size_t n);

/* Draws a picture into dir/name and remembers its path; a picture that
 * cannot be written is reported on stderr and counted. */
void host_picture(const char *dir, const char *name, const double *values, size_t rows, size_t cols,
                  const plot_map *map);

/* Prints the paths of the pictures written, one per line, indented. */
void host_list_pictures(void);

/* How many pictures could not be written. */
int host_picture_failures(void);

#endif
