// JPEG writer on libjpeg-turbo: baseline, 4:4:4 YCbCr, Annex K tables scaled by quality,
// standard Huffman tables, a JFIF 1.02 header and nothing else.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <vector>

#include "image/encoders.h"

namespace velmora::image::detail {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf escape;
    std::string message;
};

struct Destination {
    jpeg_destination_mgr pub;
    const ByteSink* sink;
    std::vector<std::uint8_t> buffer;
    ErrorManager* errors;  // where a failed write leaves its description
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    err->message = text;
    std::longjmp(err->escape, 1);
}

void on_message(j_common_ptr, int) {}  // warnings and traces are not reported

void init_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer.data();
    dest->pub.free_in_buffer = dest->buffer.size();
}

bool flush_bytes(j_compress_ptr cinfo, std::size_t count) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    Status written = (*dest->sink)(std::span<const std::uint8_t>(dest->buffer.data(), count));
    if (written) return true;
    dest->errors->message = std::move(written.error());
    return false;
}

// The longjmp leaves from frames that own nothing.
[[noreturn]] void abort_write(j_compress_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->escape, 1);
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    if (!flush_bytes(cinfo, dest->buffer.size())) abort_write(cinfo);
    init_destination(cinfo);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    if (!flush_bytes(cinfo, dest->buffer.size() - dest->pub.free_in_buffer)) abort_write(cinfo);
}

// Everything that needs unwinding lives in the caller; this frame holds only trivially
// destructible state, so a longjmp out of libjpeg skips no destructor.
bool compress(jpeg_compress_struct& cinfo, ErrorManager& err, Destination& dest, JSAMPROW* rows,
              const RasterImage& rgb8, int quality) {
    if (setjmp(err.escape) != 0) return false;
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.pub;
    cinfo.image_width = rgb8.width();
    cinfo.image_height = rgb8.height();
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);  // ids 1, 2, 3; tables 0, 1, 1
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_set_quality(&cinfo, quality, TRUE);  // Annex K tables scaled, entries clamped to 1..255
    cinfo.optimize_coding = FALSE;
    cinfo.arith_code = FALSE;
    cinfo.restart_interval = 0;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 2;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    cinfo.write_Adobe_marker = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

Status encode_jpeg_to(const RasterImage& rgb8, std::uint8_t quality, const ByteSink& sink) {
    if (rgb8.layout() != PixelLayout::Rgb8) return fail(unsupported_layout(FileFormat::Jpeg, rgb8.layout()));
    if (rgb8.empty() || rgb8.width() > 65535 || rgb8.height() > 65535) return fail(std::string(kBadDimensions));
    const int q = std::clamp<int>(quality, 1, 100);

    // Rows go to libjpeg straight from the image; it only reads them.
    std::vector<JSAMPROW> rows(rgb8.height());
    for (std::uint32_t y = 0; y < rgb8.height(); ++y) rows[y] = const_cast<JSAMPROW>(rgb8.row(y));

    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    Destination dest{};
    dest.sink = &sink;
    dest.buffer.resize(kBufferBytes);
    dest.errors = &err;
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;

    const bool ok = compress(cinfo, err, dest, rows.data(), rgb8, q);
    jpeg_destroy_compress(&cinfo);
    if (!ok) return fail(std::move(err.message));
    return {};
}

}  // namespace velmora::image::detail
