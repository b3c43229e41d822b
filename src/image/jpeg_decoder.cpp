// JPEG through libjpeg-turbo. Grey files give L8, all others Rgb8 (CMYK/YCCK converted).
// A file that ends inside the image data fails instead of coming back grey-padded.
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "image/decoder.h"
#include "image/image_read.h"
#include "platform/scheduler.h"

namespace velmora::image::detail {
namespace {

// Each scan of a progressive file passes over the whole image; valid files have a few dozen at
// most. Crafted ones repeat scans by the thousand and would take minutes.
constexpr int kMaxScans = 500;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace output
    // Running out of data is a truncated file, not a warning.
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) on_error_exit(cinfo);
}

void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "Progressive JPEG image has more than %d scans", kMaxScans);
        std::longjmp(err->jump, 1);
    }
}

struct Decompressor {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    jpeg_progress_mgr progress{};
    Decompressor() {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = on_error_exit;
        err.pub.emit_message = on_message;
        progress.progress_monitor = on_progress;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

enum class Outcome { ok, error, over_limit };

Outcome read_header(Decompressor& d, Bytes bytes) {
    if (setjmp(d.err.jump)) return Outcome::error;
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.progress = &d.progress;
    jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d.cinfo, TRUE);
    return Outcome::ok;
}

// Only plain locals below the setjmp: libjpeg leaves by longjmp. `rows` (may be null) hears of
// every finished row and may stop the decode.
Outcome run_decode(Decompressor& d, Bytes bytes, DecodeBudget& budget, RasterImage& image,
                   std::vector<std::uint8_t>& cmyk_row, RowProgress* rows = nullptr) {
    if (read_header(d, bytes) != Outcome::ok) return Outcome::error;
    if (setjmp(d.err.jump)) return Outcome::error;
    j_decompress_ptr c = &d.cinfo;
    const bool grey = c->jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    c->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_calc_output_dimensions(c);
    const PixelLayout layout = grey ? PixelLayout::L8 : PixelLayout::Rgb8;

    // Multi-scan files keep every coefficient in memory: 128 bytes per block.
    std::uint64_t coefficients = 0;
    if (c->progressive_mode || c->buffered_image) {
        for (int i = 0; i < c->num_components; ++i) {
            const std::uint64_t bw =
                (std::uint64_t{c->image_width} * c->comp_info[i].h_samp_factor + 8 * c->max_h_samp_factor - 1) /
                (8 * c->max_h_samp_factor);
            const std::uint64_t bh =
                (std::uint64_t{c->image_height} * c->comp_info[i].v_samp_factor + 8 * c->max_v_samp_factor - 1) /
                (8 * c->max_v_samp_factor);
            coefficients += (bw + c->comp_info[i].h_samp_factor) * (bh + c->comp_info[i].v_samp_factor) * 128;
        }
    }
    if (!budget.charge_working(coefficients) ||
        !budget.charge_pixels(c->output_width, c->output_height, bytes_per_pixel(layout))) {
        return Outcome::over_limit;
    }
    c->mem->max_memory_to_use =
        static_cast<long>(std::min<std::size_t>(budget.working_remaining() + coefficients, 0x7fffffff));

    image = RasterImage(c->output_width, c->output_height, layout, RasterImage::Init::uninitialized);
    jpeg_start_decompress(c);
    if (cmyk) cmyk_row.resize(std::size_t{c->output_width} * 4);
    while (c->output_scanline < c->output_height) {
        const JDIMENSION y = c->output_scanline;
        JSAMPROW row = cmyk ? cmyk_row.data() : image.row(y);
        if (jpeg_read_scanlines(c, &row, 1) != 1) ERREXIT(c, JERR_INPUT_EOF);
        if (cmyk) {
            // Adobe writes inverted CMYK; without its marker the samples are taken as stored.
            std::uint8_t* out = image.row(y);
            const bool inverted = c->saw_Adobe_marker;
            for (JDIMENSION x = 0; x < c->output_width; ++x) {
                unsigned k = cmyk_row[4 * x + 3];
                if (!inverted) k = 255 - k;
                for (int ch = 0; ch < 3; ++ch) {
                    unsigned v = cmyk_row[4 * x + ch];
                    if (!inverted) v = 255 - v;
                    out[3 * x + ch] = static_cast<std::uint8_t>((v * k + 127) / 255);
                }
            }
        }
        if (rows && !rows->rows_done(y + 1)) {
            std::snprintf(d.err.message, sizeof d.err.message, "stopped");
            return Outcome::error;
        }
    }
    jpeg_finish_decompress(c);
    return Outcome::ok;
}


// Rows [first, end) of a single-scan JPEG into `image`, which has the picture's size: the rows
// above are only entropy-decoded (libjpeg-turbo's skip reads the context rows its upsampling
// needs), so the rows come out as a decode from the top gives them.
Outcome decode_band(Decompressor& d, Bytes bytes, RasterImage& image, JDIMENSION first, JDIMENSION end) {
    if (read_header(d, bytes) != Outcome::ok) return Outcome::error;
    if (setjmp(d.err.jump)) return Outcome::error;
    j_decompress_ptr c = &d.cinfo;
    c->out_color_space = c->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(c);
    if (c->output_width != image.width() || c->output_height != image.height()) return Outcome::error;
    if (first > 0 && jpeg_skip_scanlines(c, first) != first) ERREXIT(c, JERR_INPUT_EOF);
    while (c->output_scanline < end) {
        JSAMPROW row = image.row(c->output_scanline);
        if (jpeg_read_scanlines(c, &row, 1) != 1) ERREXIT(c, JERR_INPUT_EOF);
    }
    jpeg_abort_decompress(c);
    return Outcome::ok;
}

}  // namespace

Result<Dimensions> jpeg_dimensions(Bytes bytes) {
    Decompressor d;
    if (read_header(d, bytes) != Outcome::ok) return format_error(FileFormat::Jpeg, d.err.message);
    return Dimensions{d.cinfo.image_width, d.cinfo.image_height};
}

unsigned jpeg_bytes_per_pixel(Bytes bytes) {
    Decompressor d;
    if (read_header(d, bytes) != Outcome::ok) return 1;
    return d.cinfo.jpeg_color_space == JCS_GRAYSCALE ? 1 : 3;
}

Result<RasterImage> decode_jpeg(Bytes bytes, DecodeBudget& budget) {
    RasterImage image;
    VELMORA_TRY(decode_jpeg_into(bytes, budget, image, nullptr));
    return image;
}

std::optional<RasterImage> decode_jpeg_in_bands(Bytes bytes) {
    std::uint32_t width = 0, height = 0, band_align = 0;
    bool grey = false;
    {
        Decompressor d;
        if (read_header(d, bytes) != Outcome::ok) return std::nullopt;
        const j_decompress_ptr c = &d.cinfo;
        if (c->progressive_mode || c->arith_code || c->jpeg_color_space == JCS_CMYK ||
            c->jpeg_color_space == JCS_YCCK) {
            return std::nullopt;
        }
        width = c->image_width;
        height = c->image_height;
        band_align = static_cast<std::uint32_t>(c->max_v_samp_factor) * DCTSIZE;
        grey = c->jpeg_color_space == JCS_GRAYSCALE;
    }
    const unsigned bpp = grey ? 1 : 3;
    if (width == 0 || height == 0 || std::uint64_t{width} * height * bpp > kDecodeAllocationLimit) return std::nullopt;
    // A band pays for entropy-decoding every row above it (about a third of a row's full cost),
    // so bands lower down are shorter: each then takes about as long.
    constexpr double kSkipCost = 0.35;
    // Few bands: each more adds a skip over rows others decode, work a loaded machine pays for.
    constexpr std::uint32_t kMaxBands = 4;
    const unsigned n = platform::parallel_width(std::clamp<std::uint32_t>(height / (4 * band_align), 1, kMaxBands));
    if (n < 2) return std::nullopt;
    const double full = height * kSkipCost / (1.0 - std::pow(1.0 - kSkipCost, n));
    std::vector<std::uint32_t> starts{0};
    for (unsigned k = 1; k < n; ++k) {
        const double at = full * (1.0 - std::pow(1.0 - kSkipCost, k)) / kSkipCost;
        const auto aligned = static_cast<std::uint32_t>(at / band_align + 0.5) * band_align;
        if (aligned > starts.back() && aligned < height) starts.push_back(aligned);
    }
    starts.push_back(height);
    RasterImage image(width, height, grey ? PixelLayout::L8 : PixelLayout::Rgb8, RasterImage::Init::uninitialized);
    std::atomic<bool> failed{false};
    const Status ran = platform::parallel_for(starts.size() - 1, [&](std::size_t k, unsigned) {
        Decompressor d;
        if (decode_band(d, bytes, image, starts[k], starts[k + 1]) != Outcome::ok) failed.store(true);
    });
    // The usual decode gives a failing file its own error text.
    if (!ran || failed.load()) return std::nullopt;
    return image;
}

Status decode_jpeg_into(Bytes bytes, DecodeBudget& budget, RasterImage& image, RowProgress* rows) {
    Decompressor d;
    std::vector<std::uint8_t> cmyk_row;
    switch (run_decode(d, bytes, budget, image, cmyk_row, rows)) {
        case Outcome::ok: return {};
        case Outcome::over_limit: return memory_limit();
        case Outcome::error: break;
    }
    return format_error(FileFormat::Jpeg, d.err.message);
}

}  // namespace velmora::image::detail
