/*
 * Writes PNG files without a compression library. png_write_field turns a 2D array into RGB bytes
 * on a blue-white-red scale, enlarging each value to a scale x scale block. png_write_rgb adds a
 * zero filter byte to each row, packs the rows into uncompressed stored blocks of a zlib stream,
 * and writes the signature and the IHDR, IDAT and IEND chunks. Both return 0 on success and 1 on
 * failure; the CRC table is static state rebuilt on each png_write_rgb call.
 */
#include "png.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint32_t crc_table[256];

static void crc_init(void) {
    uint32_t n, k, c;
    for (n = 0; n < 256; ++n) {
        c = n;
        /* Bitwise CRC-32 with the reflected polynomial that PNG uses; entry n is the CRC of the
           byte n. */
        for (k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
}

static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

static void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static int write_chunk(FILE *f, const char *type, const unsigned char *data, size_t n) {
    unsigned char head[8], tail[4];
    uint32_t crc;
    put32(head, (uint32_t)n);
    head[4] = (unsigned char)type[0];
    head[5] = (unsigned char)type[1];
    head[6] = (unsigned char)type[2];
    head[7] = (unsigned char)type[3];
    /* The CRC covers the chunk type and data but not the length, starting from all ones and
       inverted at the end. */
    crc = crc_update(0xFFFFFFFFu, head + 4, 4);
    crc = crc_update(crc, data, n) ^ 0xFFFFFFFFu;
    put32(tail, crc);
    return fwrite(head, 1, 8, f) == 8 && (n == 0 || fwrite(data, 1, n, f) == n) && fwrite(tail, 1, 4, f) == 4;
}

int png_write_rgb(const char *path, const unsigned char *rgb, size_t width, size_t height) {
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const size_t row_bytes = 3 * width + 1; /* filter byte + pixels */
    const size_t raw_bytes = row_bytes * height;
    const size_t blocks = raw_bytes / 65535 + 1;
    /* Room for the two zlib header bytes, the data, a 5-byte header per stored block of at most
       65535 bytes and the 4-byte checksum; blocks may count one more than the loop emits. */
    const size_t z_bytes = 2 + raw_bytes + 5 * blocks + 4;
    unsigned char ihdr[13];
    unsigned char *raw = malloc(raw_bytes ? raw_bytes : 1);
    unsigned char *z = malloc(z_bytes);
    size_t i, pos = 0, left = raw_bytes, at = 0;
    uint32_t s1 = 1, s2 = 0;
    int ok;
    FILE *f;
    if (raw == NULL || z == NULL) {
        free(raw);
        free(z);
        return 1;
    }
    crc_init();
    for (i = 0; i < height; ++i) {
        raw[i * row_bytes] = 0;
        {
            size_t j;
            for (j = 0; j < 3 * width; ++j) raw[i * row_bytes + 1 + j] = rgb[i * 3 * width + j];
        }
    }
    /* zlib stream of stored blocks */
    z[pos++] = 0x78;
    z[pos++] = 0x01;
    /* The do-while gives even an empty image one final, empty block. */
    do {
        const size_t n = left < 65535 ? left : 65535;
        /* The first byte marks the last block and the stored type; the length follows
           little-endian, then its ones' complement. */
        z[pos++] = (unsigned char)(left <= 65535 ? 1 : 0);
        z[pos++] = (unsigned char)(n & 0xFF);
        z[pos++] = (unsigned char)(n >> 8);
        z[pos++] = (unsigned char)(~n & 0xFF);
        z[pos++] = (unsigned char)((~n >> 8) & 0xFF);
        for (i = 0; i < n; ++i) {
            z[pos++] = raw[at + i];
            /* Adler-32 of the uncompressed data with modulus 65521, stored big-endian after the
               last block. */
            s1 = (s1 + raw[at + i]) % 65521u;
            s2 = (s2 + s1) % 65521u;
        }
        at += n;
        left -= n;
    } while (left > 0);
    put32(z + pos, (s2 << 16) | s1);
    pos += 4;

    put32(ihdr, (uint32_t)width);
    put32(ihdr + 4, (uint32_t)height);
    ihdr[8] = 8;  /* bit depth */
    ihdr[9] = 2;  /* RGB */
    ihdr[10] = 0; /* deflate */
    ihdr[11] = 0; /* adaptive filtering */
    ihdr[12] = 0; /* no interlace */
    f = fopen(path, "wb");
    ok = f != NULL && fwrite(signature, 1, 8, f) == 8 && write_chunk(f, "IHDR", ihdr, 13) &&
         write_chunk(f, "IDAT", z, pos) && write_chunk(f, "IEND", NULL, 0);
    if (f != NULL && fclose(f) != 0) ok = 0;
    free(raw);
    free(z);
    return ok ? 0 : 1;
}

int png_write_field(const char *path, const double *values, size_t rows, size_t cols, double clip,
                    size_t scale) {
    const size_t width = cols * scale, height = rows * scale;
    unsigned char *rgb = malloc(3 * width * height + 1);
    size_t r, c;
    int status;
    if (rgb == NULL) return 1;
    for (r = 0; r < height; ++r) {
        for (c = 0; c < width; ++c) {
            /* A non-positive clip paints every pixel white; r / scale and c / scale pick the value
               whose block holds the pixel. */
            double v = clip > 0 ? values[(r / scale) * cols + c / scale] / clip : 0.0;
            unsigned char *p = rgb + 3 * (r * width + c);
            if (v > 1) v = 1;
            if (v < -1) v = -1;
            /* Only NaN compares unequal to itself, and NaN passes both clamps, so it is drawn
               white. */
            if (v != v) v = 0;
            /* blue (-1) -> white (0) -> red (+1) */
            p[0] = (unsigned char)(v < 0 ? 255 * (1 + v) : 255);
            /* v = -0.5 gives (127, 127, 255), since red and green come to 127.5, which is
               truncated. */
            p[1] = (unsigned char)(255 * (1 - (v < 0 ? -v : v)));
            p[2] = (unsigned char)(v > 0 ? 255 * (1 - v) : 255);
        }
    }
    status = png_write_rgb(path, rgb, width, height);
    free(rgb);
    return status;
}
