/* Our whole job done by libvips through its C API, in one process, as one demand-driven pipeline
 * per picture with no intermediate files: the peer of bench/pipeline.sh.
 *
 *   vips_job [--target T] [--quality Q] [--access random|sequential] IN OUT [IN OUT ...]
 *
 * Each IN is enlarged x4 (vips_resize, kernel lanczos3). With a target its alpha is dropped first,
 * and the enlarged picture is resized with the linear kernel to the size our fit computes
 * (single-precision arithmetic) and centred on a black T x T square; without one it keeps an
 * alpha channel, added opaque when missing, as our RGBA canvas does. OUT ending in .png is
 * written as PNG (zlib level 1, adaptive filters, no interlace), anything else as baseline JPEG
 * (no chroma subsampling, standard Huffman tables, no metadata). Pairs run one after the other,
 * each on libvips' thread pool (VIPS_CONCURRENCY threads, all cores by default).
 *
 * libvips 8.14 enlarges through vips_affine with its bicubic interpolator whatever the kernel,
 * since vips_reduce refuses factors below 1: its x4 takes a 4 x 4 window where ours takes 7 x 7.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vips/vips.h>

enum { kScale = 4 };

/* Random access by default: with sequential reading, the fit's reduce behind the enlargement
 * serialises the pipeline (one busy thread). */
static VipsAccess load_access = VIPS_ACCESS_RANDOM;

/* Single precision throughout, truncated towards zero, never 0. */
static int fitted_side(int side, float s) {
    const float v = (float)side * s;
    const int n = v < 1.0f ? 0 : (int)v;
    return n < 1 ? 1 : n;
}

static int ends_with_png(const char* path) {
    const size_t n = strlen(path);
    return n >= 4 && g_ascii_strcasecmp(path + n - 4, ".png") == 0;
}

/* Every image made here is owned by `scope` and freed with it. */
static int run_one(const char* in_path, const char* out_path, int target, int quality) {
    VipsObject* scope = VIPS_OBJECT(vips_image_new());
    VipsImage** t = (VipsImage**)vips_object_local_array(scope, 6);
    int rc = -1;

    if (!(t[0] = vips_image_new_from_file(in_path, "access", load_access, NULL))) goto done;
    VipsImage* img = t[0];
    if (target > 0) { /* RGB from the start, as ours enlarges the picture's colour only */
        if (img->Bands == 2 || img->Bands == 4) {
            if (vips_extract_band(img, &t[1], 0, "n", img->Bands - 1, NULL)) goto done;
            img = t[1];
        }
        if (img->Bands == 1) {
            VipsImage* grey[3] = {img, img, img};
            if (vips_bandjoin(grey, &t[2], 3, NULL)) goto done;
            img = t[2];
        }
    }
    if (vips_resize(img, &t[3], kScale, "kernel", VIPS_KERNEL_LANCZOS3, NULL)) goto done;
    img = t[3];

    if (target > 0) {
        const int w = img->Xsize, h = img->Ysize;
        const float s = (float)target / (float)(w > h ? w : h);
        const int fw = fitted_side(w, s), fh = fitted_side(h, s);
        if (fw != w || fh != h) {
            if (vips_resize(img, &t[4], (double)fw / w, "vscale", (double)fh / h, "kernel", VIPS_KERNEL_LINEAR, NULL))
                goto done;
            img = t[4];
            if (img->Xsize != fw || img->Ysize != fh) {
                vips_error("vips_job", "resized to %dx%d, not %dx%d", img->Xsize, img->Ysize, fw, fh);
                goto done;
            }
        }
        if (vips_embed(img, &t[5], (target - fw) / 2, (target - fh) / 2, target, target, "extend", VIPS_EXTEND_BLACK,
                       NULL))
            goto done;
        img = t[5];
    } else if (img->Bands == 3) {
        if (vips_bandjoin_const1(img, &t[4], 255.0, NULL)) goto done;
        img = t[4];
    }

    if (ends_with_png(out_path)) {
        rc = vips_pngsave(img, out_path, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_ALL, "interlace", FALSE,
                          "strip", TRUE, NULL);
    } else {
        rc = vips_jpegsave(img, out_path, "Q", quality, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF, "optimize_coding",
                           FALSE, "interlace", FALSE, "trellis_quant", FALSE, "overshoot_deringing", FALSE,
                           "optimize_scans", FALSE, "strip", TRUE, NULL);
    }
done:
    g_object_unref(scope);
    return rc;
}

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0])) vips_error_exit(NULL);
    vips_cache_set_max(0); /* every picture is new: caching operations only holds memory */

    int target = 0, quality = 95, i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (strcmp(argv[i], "--target") == 0) target = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--quality") == 0) quality = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--access") == 0)
            load_access = strcmp(argv[i + 1], "sequential") == 0 ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
        else break;
    }
    if (i >= argc || (argc - i) % 2 != 0 || target < 0 || quality < 1 || quality > 100) {
        fprintf(stderr,
                "usage: vips_job [--target T] [--quality Q] [--access random|sequential] IN OUT [IN OUT ...]\n");
        return 2;
    }
    for (; i < argc; i += 2) {
        if (run_one(argv[i], argv[i + 1], target, quality)) {
            fprintf(stderr, "vips_job: %s: %s", argv[i], vips_error_buffer());
            return 1;
        }
    }
    vips_shutdown();
    return 0;
}
