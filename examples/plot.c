/* Pictures of 2D arrays for the example hosts, drawn with cairo. */
#define _POSIX_C_SOURCE 200809L

#include "plot.h"

#include <cairo.h>
#include <errno.h>
#include <fontconfig/fontconfig.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

static const double PI = 3.14159265358979323846;
static const char *const FONT = "sans-serif";
static const char *const MINUS = "\xe2\x88\x92"; /* U+2212 */

/* Layout, in pixels and font sizes in points (1 point = 1 pixel here). */
static const double PAD = 12, GAP = 6, TICK = 5, BAR_GAP = 20, BAR_WIDTH = 16;
static const double TITLE_SIZE = 16, SUBTITLE_SIZE = 12, LABEL_SIZE = 13, TICK_SIZE = 11.5;
/* One grey level used for all three channels of the outlines. */
static const double LINE_COLOUR = 0.12;

/* Diverging colour map, blue - white - red, at equal steps from -1 to 1. */
enum { COLOURS = 9 };
static const double COLOUR[COLOURS][3] = {
    {0.020, 0.188, 0.380}, {0.129, 0.400, 0.675}, {0.263, 0.576, 0.765}, {0.573, 0.773, 0.871}, {0.969, 0.969, 0.969},
    {0.957, 0.647, 0.510}, {0.839, 0.376, 0.302}, {0.698, 0.094, 0.169}, {0.404, 0.000, 0.122}};
/* Grey level, on all three channels, of NaN cells. */
static const double NAN_GREY = 0.82;

/* The colour of u in [-1, 1] (saturated beyond; grey for NaN). */
static void colour_at(double u, double rgb[3]) {
    double s, f;
    int i, k;
    if (isnan(u)) {
        rgb[0] = rgb[1] = rgb[2] = NAN_GREY;
        return;
    }
    u = u < -1 ? -1 : u > 1 ? 1 : u;
    /* s runs from 0 to COLOURS - 1 across [-1, 1]; u = 0.3 gives s = 5.2, so the colour is 0.8 of
       COLOUR[5] plus 0.2 of COLOUR[6]. */
    s = (u + 1) * 0.5 * (COLOURS - 1);
    i = (int)floor(s);
    /* At u = 1, s = 8 would index past the table, so i stops at 7 and f = 1 selects the last
       colour. */
    if (i > COLOURS - 2) i = COLOURS - 2;
    f = s - i;
    for (k = 0; k < 3; ++k) rgb[k] = (1 - f) * COLOUR[i][k] + f * COLOUR[i + 1][k];
}

/* Tick marks of an axis: count values first + i * step. */
typedef struct {
    double first, step;
    int count, decimals;
} ticks;

/* Ticks at 1, 2 or 5 times a power of ten, about `target` intervals over
 * [lo, hi], with the decimals their labels need. */
static ticks make_ticks(double lo, double hi, double target) {
    ticks t;
    /* Targets below 1 are treated as 1, so the step never exceeds the whole range. */
    const double raw = (hi - lo) / (target < 1 ? 1 : target);
    const double p = pow(10.0, floor(log10(raw)));
    const double m = raw / p;
    /* The mantissa m of raw, in [1, 10), is rounded to 1, 2, 5 or 10; lo = 0, hi = 1000, target
       6.25 gives raw 160, m = 1.6 and a step of 200, with ticks 0, 200, ..., 1000 and no decimals. */
    t.step = (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
    /* The 1e-9 margins here and below keep a tick that falls on lo or hi despite rounding, and
       keep a step such as 0.1 at one decimal rather than two. */
    t.first = ceil(lo / t.step - 1e-9) * t.step;
    t.count = (int)floor((hi - t.first) / t.step + 1e-9) + 1;
    t.decimals = (int)ceil(-log10(t.step) - 1e-9);
    if (t.decimals < 0) t.decimals = 0;
    return t;
}

/* v with `decimals` decimals, a typographic minus, and no "-0". */
static void format_number(char *out, size_t size, double v, int decimals) {
    char digits[56];
    size_t i;
    int zero = 1;
    snprintf(digits, sizeof digits, "%.*f", decimals, fabs(v));
    /* zero stays 1 only when every printed character is a 0 or the point, so -0.004 at two
       decimals prints as 0.00 with no minus. */
    for (i = 0; digits[i] != '\0'; ++i) zero &= digits[i] == '0' || digits[i] == '.';
    snprintf(out, size, "%s%s", v < 0 && !zero ? MINUS : "", digits);
}

/* "×10" followed by the exponent in superscript digits. */
static void format_power(char *out, size_t size, int exponent) {
    static const char *const SUPERSCRIPT[10] = {"\xe2\x81\xb0", "\xc2\xb9",     "\xc2\xb2",     "\xc2\xb3",
                                                "\xe2\x81\xb4", "\xe2\x81\xb5", "\xe2\x81\xb6", "\xe2\x81\xb7",
                                                "\xe2\x81\xb8", "\xe2\x81\xb9"};
    char digits[16];
    size_t i, used;
    /* used holds the prefix length, where the digits go next; the prefix gets an extra sign mark
       only for a negative exponent. */
    used = (size_t)snprintf(out, size, "\xc3\x97" "10%s", exponent < 0 ? "\xe2\x81\xbb" : "");
    snprintf(digits, sizeof digits, "%d", exponent < 0 ? -exponent : exponent);
    /* Each decimal digit of the magnitude is replaced by its SUPERSCRIPT entry, so -12 yields the
       entries for 1 and 2; the loop stops once out is full. */
    for (i = 0; digits[i] != '\0' && used < size; ++i) {
        used += (size_t)snprintf(out + used, size - used, "%s", SUPERSCRIPT[digits[i] - '0']);
    }
}

static void set_font(cairo_t *cr, double size, int bold) {
    cairo_select_font_face(cr, FONT, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

static double text_width(cairo_t *cr, const char *s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s, &e);
    return e.x_advance;
}

/* Shows s with its anchor at (x, y): ax = 0, 0.5, 1 anchors its left end,
 * middle or right end; the anchor's height is the middle of the digits. */
static void show_text(cairo_t *cr, const char *s, double x, double y, double ax) {
    cairo_text_extents_t digit;
    cairo_text_extents(cr, "0", &digit);
    /* The y_bearing of the digit 0 is negative, its top lying above the baseline, so moving the
       baseline down by half of it centres the digits on y. */
    cairo_move_to(cr, x - ax * text_width(cr, s), y - 0.5 * digit.y_bearing);
    cairo_show_text(cr, s);
}

/* The same rotated a quarter turn anticlockwise, centred on (x, y). */
static void show_vertical_text(cairo_t *cr, const char *s, double x, double y) {
    /* The save and restore keep the translation and rotation from reaching later drawing. */
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, -0.5 * PI);
    show_text(cr, s, 0, 0, 0.5);
    cairo_restore(cr);
}

/* Line `index` of text (lines end at '\n') into out; 0 when there is no
 * such line. */
static int text_line(const char *text, int index, char *out, size_t size) {
    const char *end;
    size_t n;
    /* Each pass skips past one newline; running out of lines, or a NULL text such as an absent
       subtitle, leaves text NULL. */
    for (; index > 0 && text != NULL; --index) {
        text = strchr(text, '\n');
        if (text != NULL) ++text;
    }
    if (text == NULL) return 0;
    end = strchr(text, '\n');
    n = end != NULL ? (size_t)(end - text) : strlen(text);
    /* Longer lines are cut to size - 1 characters so the terminator fits. */
    if (n >= size) n = size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
    return 1;
}

/* Pixel of an axis coordinate, given the pixel of the axis start. */
static double pixel(const plot_axis *a, double cell, double origin, double v) {
    /* Coordinates are cell centres: with start 0, step 10, cell 4 and origin 100, v = 0 maps to
       102, the middle of the first block, and v = -5 maps to 100, its edge. */
    return origin + ((v - a->start) / a->step + 0.5) * cell;
}

/* The scale of the colour bar: its ticks in units of 10^exponent. */
typedef struct {
    ticks t;
    int exponent;
    double unit; /* 10^exponent */
    char label[256];
} colour_scale;

static colour_scale make_colour_scale(const plot_map *m, double clip, double height) {
    colour_scale s;
    char power[64] = "";
    const int k = (int)floor(log10(clip));
    /* A power of ten is split off only when clip is below 0.1 or at least 10000; clip = 0.05 gives
       k = -2, unit 0.01 and ticks over [-5, 5], while clip = 500 keeps exponent 0. */
    s.exponent = k < -1 || k > 3 ? k : 0;
    s.unit = pow(10.0, s.exponent);
    /* About one tick per 60 pixels of bar height, but at least 4 intervals. */
    s.t = make_ticks(-clip / s.unit, clip / s.unit, height / 60 < 4 ? 4 : height / 60);
    if (s.exponent != 0) format_power(power, sizeof power, s.exponent);
    /* The label becomes quantity (power unit), quantity (unit), quantity (power) or just the
       quantity, depending on which parts exist. */
    if (m->unit != NULL && power[0] != '\0') {
        snprintf(s.label, sizeof s.label, "%s (%s %s)", m->quantity, power, m->unit);
    } else if (m->unit != NULL || power[0] != '\0') {
        snprintf(s.label, sizeof s.label, "%s (%s)", m->quantity, m->unit != NULL ? m->unit : power);
    } else {
        snprintf(s.label, sizeof s.label, "%s", m->quantity);
    }
    return s;
}

/* The widest label of a set of ticks. */
static double widest_label(cairo_t *cr, ticks t) {
    char s[64];
    double w = 0;
    int i;
    /* Widths come from the font currently set on cr, so callers select the tick font first. */
    for (i = 0; i < t.count; ++i) {
        format_number(s, sizeof s, t.first + i * t.step, t.decimals);
        if (text_width(cr, s) > w) w = text_width(cr, s);
    }
    return w;
}

static void draw_marks(cairo_t *cr, const plot_map *m, double left, double top, double w, double h) {
    static const double dash[] = {5, 3}, dot[] = {1.5, 2.5};
    size_t i;
    /* Clipping to the map keeps outlines that reach past it out of the margins; the restore lifts
       the clip and the dash pattern. */
    cairo_save(cr);
    cairo_rectangle(cr, left, top, w, h);
    cairo_clip(cr);
    cairo_set_line_width(cr, 1.2);
    for (i = 0; i < m->mark_count; ++i) {
        const plot_mark *k = &m->marks[i];
        const double x0 = pixel(&m->x, m->cell_width, left, k->x0), y0 = pixel(&m->y, m->cell_height, top, k->y0);
        const double x1 = pixel(&m->x, m->cell_width, left, k->x1), y1 = pixel(&m->y, m->cell_height, top, k->y1);
        /* Set on every mark because a marker leaves the source white. */
        cairo_set_source_rgb(cr, LINE_COLOUR, LINE_COLOUR, LINE_COLOUR);
        switch (k->kind) {
        case PLOT_LINE:
            cairo_set_dash(cr, dot, 2, 0);
            cairo_move_to(cr, x0, y0);
            cairo_line_to(cr, x1, y1);
            cairo_stroke(cr);
            break;
        case PLOT_RECTANGLE:
            cairo_set_dash(cr, dash, 2, 0);
            cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
            cairo_stroke(cr);
            break;
        case PLOT_CIRCLE:
            cairo_set_dash(cr, dash, 2, 0);
            /* A new sub-path keeps the stroke from joining the previous current point to the start
               of the arc. */
            cairo_new_sub_path(cr);
            /* The radius x1 is converted to pixels with the x step and cell width only, so the
               circle stays round even where rows and columns have different scales. */
            cairo_arc(cr, x0, y0, fabs(k->x1 / m->x.step) * m->cell_width, 0, 2 * PI);
            cairo_stroke(cr);
            break;
        case PLOT_MARKER:
            cairo_set_dash(cr, NULL, 0, 0);
            /* A triangle 10 pixels wide, with its apex on the point and its base 9 pixels above
               it. */
            cairo_move_to(cr, x0 - 5, y0 - 9);
            cairo_line_to(cr, x0 + 5, y0 - 9);
            cairo_line_to(cr, x0, y0);
            cairo_close_path(cr);
            /* The fill keeps the path so it can be outlined in white; the line width then goes
               back to 1.2 for the next marks. */
            cairo_fill_preserve(cr);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
            cairo_set_line_width(cr, 1.2);
            break;
        }
    }
    cairo_restore(cr);
}

/* The values as a cols x rows image of the colour map. */
static cairo_surface_t *value_image(const double *values, size_t rows, size_t cols, double clip) {
    /* One pixel per value; plot_map_png scales the image up to cells. */
    cairo_surface_t *img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)cols, (int)rows);
    unsigned char *data;
    int stride;
    size_t r, c;
    /* A surface that could not be created is returned unfilled. */
    if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) return img;
    /* cairo requires a flush before the pixel memory is written directly and a mark_dirty once the
       writing is done. */
    cairo_surface_flush(img);
    data = cairo_image_surface_get_data(img);
    stride = cairo_image_surface_get_stride(img);
    for (r = 0; r < rows; ++r) {
        unsigned int *row = (unsigned int *)(void *)(data + r * (size_t)stride);
        for (c = 0; c < cols; ++c) {
            double rgb[3];
            colour_at(values[r * cols + c] / clip, rgb);
            /* RGB24 pixels are 32-bit words holding red, green and blue in bits 16-23, 8-15 and
               0-7; plot_map_png passes a positive clip, so the division is defined. */
            row[c] = (unsigned int)lround(rgb[0] * 255) << 16 | (unsigned int)lround(rgb[1] * 255) << 8 |
                     (unsigned int)lround(rgb[2] * 255);
        }
    }
    cairo_surface_mark_dirty(img);
    return img;
}

int plot_map_png(const char *path, const double *values, size_t rows, size_t cols, const plot_map *m) {
    /* A zero, negative, NaN or infinite clip falls back to 1. */
    const double clip = m->clip > 0 && isfinite(m->clip) ? m->clip : 1.0;
    const double w = (double)cols * m->cell_width, h = (double)rows * m->cell_height;
    cairo_surface_t *surface, *img;
    cairo_pattern_t *bar;
    cairo_t *cr;
    colour_scale cs;
    ticks xt, yt;
    double left, top, right, bottom, bar_x, tick_label_w, colour_label_w, title_w, extra;
    char s[64], line[512];
    int i, ok, lines = 0;

    /* The negated comparisons also reject NaN steps and NaN cell sizes. */
    if (rows == 0 || cols == 0 || rows > 32767 || cols > 32767 || !(m->x.step > 0) || !(m->y.step > 0) ||
        !(m->cell_width >= 1) || !(m->cell_height >= 1)) {
        return -1;
    }
    /* Axis extents reach half a step beyond the first and last centres. */
    xt = make_ticks(m->x.start - 0.5 * m->x.step, m->x.start + ((double)cols - 0.5) * m->x.step, w / 80);
    /* About one x tick per 80 pixels and one y tick per 55; for example, 200 columns of 2 pixels
       give 400 pixels and an x target of 5. */
    yt = make_ticks(m->y.start - 0.5 * m->y.step, m->y.start + ((double)rows - 0.5) * m->y.step, h / 55);

    /* Measure the labels to size the margins. */
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    /* A 1 x 1 scratch surface is enough to measure text; it is destroyed once the margins are
       known. */
    cr = cairo_create(surface);
    set_font(cr, TICK_SIZE, 0);
    /* The colour scale is made here so the colour bar's tick labels can be measured in the tick
       font. */
    cs = make_colour_scale(m, clip, h);
    tick_label_w = widest_label(cr, yt);
    colour_label_w = widest_label(cr, cs.t);
    set_font(cr, TITLE_SIZE, 1);
    title_w = text_width(cr, m->title);
    set_font(cr, SUBTITLE_SIZE, 0);
    /* lines ends as the number of subtitle lines, which also sets the top margin; title_w becomes
       the widest of the title and the subtitle lines. */
    for (; text_line(m->subtitle, lines, line, sizeof line); ++lines) {
        if (text_width(cr, line) > title_w) title_w = text_width(cr, line);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);

    /* Left margin, from the edge inward: padding, the rotated y label, gaps, the widest y tick
       label and the tick itself; the other margins stack their parts the same way. */
    left = PAD + LABEL_SIZE + 2 * GAP + tick_label_w + TICK;
    top = PAD + TITLE_SIZE + GAP + lines * (SUBTITLE_SIZE + GAP) + 2 * GAP;
    bottom = TICK + GAP + TICK_SIZE + 2 * GAP + LABEL_SIZE + PAD;
    right = BAR_GAP + BAR_WIDTH + TICK + GAP + colour_label_w + 2 * GAP + LABEL_SIZE + PAD;
    /* Widened evenly on both sides when the titles need more room. */
    extra = title_w + 2 * PAD - (left + w + right);
    /* extra is how far the titles plus padding exceed the picture width; for example, 60 pixels
       adds 30 to each side. */
    if (extra > 0) left += 0.5 * extra, right += 0.5 * extra;

    /* Margins can be fractional, so the size is rounded up. */
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)ceil(left + w + right), (int)ceil(top + h + bottom));
    cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    /* White background under the margins and the map. */
    cairo_paint(cr);

    /* The values, one block of cell_width x cell_height pixels each. */
    img = value_image(values, rows, cols, clip);
    cairo_save(cr);
    cairo_translate(cr, left, top);
    /* Scaling by the cell size makes each image pixel cover one cell; the nearest filter keeps the
       blocks sharp instead of blending neighbours. */
    cairo_scale(cr, m->cell_width, m->cell_height);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, (double)cols, (double)rows);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
    /* Outlines go over the values but under the frame. */
    if (m->marks != NULL) draw_marks(cr, m, left, top, w, h);

    /* Frame, ticks and labels of both axes. */
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    /* Half-pixel offsets put the 1-pixel frame and tick lines on pixel centres so they stay sharp;
       the ticks use floor plus 0.5 for the same reason. */
    cairo_rectangle(cr, left - 0.5, top - 0.5, w + 1, h + 1);
    cairo_stroke(cr);
    set_font(cr, TICK_SIZE, 0);
    for (i = 0; i < xt.count; ++i) {
        const double v = xt.first + i * xt.step, x = floor(pixel(&m->x, m->cell_width, left, v)) + 0.5;
        cairo_move_to(cr, x, top + h + 0.5);
        cairo_line_to(cr, x, top + h + 0.5 + TICK);
        cairo_stroke(cr);
        format_number(s, sizeof s, v, xt.decimals);
        show_text(cr, s, x, top + h + TICK + GAP + 0.5 * TICK_SIZE, 0.5);
    }
    for (i = 0; i < yt.count; ++i) {
        const double v = yt.first + i * yt.step, y = floor(pixel(&m->y, m->cell_height, top, v)) + 0.5;
        cairo_move_to(cr, left - 0.5, y);
        cairo_line_to(cr, left - 0.5 - TICK, y);
        cairo_stroke(cr);
        format_number(s, sizeof s, v, yt.decimals);
        show_text(cr, s, left - TICK - GAP, y, 1.0);
    }
    set_font(cr, LABEL_SIZE, 0);
    show_text(cr, m->x.label, left + 0.5 * w, top + h + TICK + GAP + TICK_SIZE + 2 * GAP + 0.5 * LABEL_SIZE, 0.5);
    /* Beside the widest tick label, also when the titles widened the margin. */
    show_vertical_text(cr, m->y.label, left - TICK - GAP - tick_label_w - GAP - 0.5 * LABEL_SIZE, top + 0.5 * h);

    /* Colour bar: the map from -clip (bottom) to clip (top). */
    bar_x = left + w + BAR_GAP;
    /* The gradient runs from the bottom of the map to its top, so offset 0, the first colour, sits
       at -clip. */
    bar = cairo_pattern_create_linear(0, top + h, 0, top);
    for (i = 0; i < COLOURS; ++i) {
        cairo_pattern_add_color_stop_rgb(bar, (double)i / (COLOURS - 1), COLOUR[i][0], COLOUR[i][1], COLOUR[i][2]);
    }
    cairo_rectangle(cr, bar_x, top, BAR_WIDTH, h);
    cairo_set_source(cr, bar);
    cairo_fill(cr);
    cairo_pattern_destroy(bar);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, bar_x - 0.5, top - 0.5, BAR_WIDTH + 1, h + 1);
    cairo_stroke(cr);
    set_font(cr, TICK_SIZE, 0);
    for (i = 0; i < cs.t.count; ++i) {
        const double v = cs.t.first + i * cs.t.step;
        /* Tick values are in units of 10^exponent; v * unit = -clip lands on the bottom edge, 0
           lands in the middle and clip lands on the top. */
        const double y = floor(top + h - (v * cs.unit + clip) / (2 * clip) * h) + 0.5;
        cairo_move_to(cr, bar_x + BAR_WIDTH + 0.5, y);
        cairo_line_to(cr, bar_x + BAR_WIDTH + 0.5 + TICK, y);
        cairo_stroke(cr);
        format_number(s, sizeof s, v, cs.t.decimals);
        /* Bar tick labels are left-aligned beside their ticks. */
        show_text(cr, s, bar_x + BAR_WIDTH + TICK + GAP, y, 0.0);
    }
    set_font(cr, LABEL_SIZE, 0);
    /* Placed past the widest bar label, mirroring the y label on the left. */
    show_vertical_text(cr, cs.label, bar_x + BAR_WIDTH + TICK + GAP + colour_label_w + 2 * GAP + 0.5 * LABEL_SIZE,
                       top + 0.5 * h);

    /* Title and subtitle, centred on the picture. */
    set_font(cr, TITLE_SIZE, 1);
    show_text(cr, m->title, 0.5 * (left + w + right), PAD + 0.5 * TITLE_SIZE, 0.5);
    set_font(cr, SUBTITLE_SIZE, 0);
    /* Only the lines counted while measuring are drawn, each one subtitle row lower. */
    for (i = 0; i < lines && text_line(m->subtitle, i, line, sizeof line); ++i) {
        show_text(cr, line, 0.5 * (left + w + right),
                  PAD + TITLE_SIZE + GAP + i * (SUBTITLE_SIZE + GAP) + 0.5 * SUBTITLE_SIZE, 0.5);
    }

    /* Drawing errors are read before the context is destroyed, and the file is written only when
       there were none. */
    ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    ok = ok && cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok ? 0 : -1;
}

void plot_release(void) {
    cairo_debug_reset_static_data();
    FcFini();
}

int plot_make_directories(const char *path) {
    char buf[4096];
    struct stat st;
    const size_t n = strlen(path);
    size_t i;
    /* Empty paths, and paths that would not fit buf with their terminator, are refused. */
    if (n == 0 || n >= sizeof buf) return -1;
    memcpy(buf, path, n + 1);
    /* Every parent, then the folder itself; an existing one is fine. */
    for (i = 1; i <= n; ++i) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        /* Cutting at each slash names one ancestor, so a/b/c creates a, then a/b, then a/b/c. */
        buf[i] = '\0';
        /* EEXIST is accepted even when the existing entry is not a folder; the final stat catches
           that case. */
        if (mkdir(buf, 0777) != 0 && errno != EEXIST) return -1;
        /* The slash is put back so the next prefix is the longer path. */
        if (i < n) buf[i] = '/';
    }
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}
