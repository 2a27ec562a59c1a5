/* Pictures of 2D arrays for the example hosts, drawn with cairo: a colour
 * map of the values with a title, labelled axes, a colour bar and optional
 * outlines, written as PNG. */
#ifndef EXAMPLES_PLOT_H
#define EXAMPLES_PLOT_H

#include <stddef.h>

/* One axis of a map: the coordinate of the first row or column centre, the
 * coordinate step between neighbours, and the axis title with its unit,
 * e.g. "x (m)". Rows run downwards, columns to the right. */
typedef struct {
    double start, step;
    const char *label;
} plot_axis;

/* Outlines drawn over a map, in axis coordinates. */
typedef enum {
    PLOT_LINE,      /* dotted line from (x0, y0) to (x1, y1) */
    PLOT_RECTANGLE, /* dashed rectangle with corners (x0, y0) and (x1, y1) */
    PLOT_CIRCLE,    /* dashed circle of centre (x0, y0) and radius x1 */
    PLOT_MARKER     /* filled downward triangle at (x0, y0) */
} plot_mark_kind;

typedef struct {
    plot_mark_kind kind;
    double x0, y0, x1, y1;
} plot_mark;

typedef struct {
    const char *title;
    const char *subtitle;  /* lines under the title, split at '\n'; may be NULL */
    plot_axis x, y;        /* columns, rows */
    double cell_width;     /* pixels per column */
    double cell_height;    /* pixels per row */
    /* Colour bar: the values are drawn on a diverging scale from -clip
     * (blue) through 0 (white) to clip (red), saturated beyond; NaN cells
     * are grey. The bar is labelled "quantity (unit)", with a power of ten
     * moved into the unit when the values need one; unit may be NULL. */
    double clip;
    const char *quantity;
    const char *unit;
    const plot_mark *marks; /* may be NULL */
    size_t mark_count;
} plot_map;

/* Draws rows x cols values (row-major, row 0 at the top) as described by
 * `map` and writes the picture as PNG to `path`. Returns 0 on success. */
int plot_map_png(const char *path, const double *values, size_t rows, size_t cols, const plot_map *map);

/* Releases the fonts and caches the drawing keeps between pictures; call
 * once after the last picture (leak checkers then see none of them). */
void plot_release(void);

/* Creates the folder `path` and any missing parents. Returns 0 when the
 * folder exists afterwards. */
int plot_make_directories(const char *path);

#endif
