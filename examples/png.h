/* A small PNG writer for the example hosts: 8-bit RGB, uncompressed deflate
 * blocks, no dependency beyond the C library. */
#ifndef EXAMPLES_PNG_H
#define EXAMPLES_PNG_H

#include <stddef.h>

/* Writes width x height RGB pixels (3 bytes each, rows top to bottom).
 * Returns 0 on success. */
int png_write_rgb(const char *path, const unsigned char *rgb, size_t width, size_t height);

/* Maps rows x cols values (row-major) to a blue-white-red image scaled to
 * [-clip, clip], each value drawn as a scale x scale block, and writes it. */
int png_write_field(const char *path, const double *values, size_t rows, size_t cols, double clip,
                    size_t scale);

#endif
