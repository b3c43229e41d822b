// WebP through libwebp: Rgba8 when the file has alpha, otherwise Rgb8. Animations give
// their first frame as composed on the canvas, in Rgba8.
#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

const char* status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "ok";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "suspended";
        case VP8_STATUS_USER_ABORT: return "user abort";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    }
    return "unknown error";
}

// Reads the headers without decoding pixels. The dimensions are checked to be positive here, so
// callers can convert them to unsigned.
Result<WebPBitstreamFeatures> features_of(Bytes bytes) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return format_error(FileFormat::WebP, status_text(status));
    if (features.width <= 0 || features.height <= 0) return format_error(FileFormat::WebP, "invalid dimensions");
    return features;
}

// Owns the decoder and with it the canvas that the frame pointer refers to, so the frame has to be
// copied out before this goes away.
struct AnimDecoder {
    WebPAnimDecoder* dec = nullptr;
    ~AnimDecoder() {
        if (dec != nullptr) WebPAnimDecoderDelete(dec);
    }
};

Result<RasterImage> decode_first_frame(Bytes bytes, DecodeBudget& budget) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return format_error(FileFormat::WebP, "library version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // Refers to the caller's bytes without copying them; they have to stay alive as long as the
    // decoder.
    const WebPData data{bytes.data(), bytes.size()};
    // The canvas size is in the header; the decoder keeps two canvases of its own.
    const auto canvas = [&]() -> std::optional<Dimensions> {
        // The fields end at byte 30: 12 bytes of RIFF header, 8 of chunk header, 4 of flags and
        // reserved bits, then width and height in 3 bytes each, little-endian and stored less one.
        // Bytes 1F 03 00 are 799, so the width is 800, and a size of zero cannot occur.
        if (bytes.size() < 30 || std::memcmp(bytes.data() + 12, "VP8X", 4) != 0) return std::nullopt;
        const std::uint8_t* p = bytes.data() + 24;
        return Dimensions{(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16) + 1,
                          (std::uint32_t{p[3]} | std::uint32_t{p[4]} << 8 | std::uint32_t{p[5]} << 16) + 1};
    }();
    if (!canvas) return format_error(FileFormat::WebP, status_text(VP8_STATUS_BITSTREAM_ERROR));
    // Eight bytes per pixel cover two RGBA canvases, 3,840,000 bytes for 800 by 600. The charge
    // comes first because creating the decoder allocates them.
    if (!budget.charge_working_pixels(canvas->width, canvas->height, 8)) return memory_limit();
    AnimDecoder anim;
    anim.dec = WebPAnimDecoderNew(&data, &options);
    if (anim.dec == nullptr) return format_error(FileFormat::WebP, status_text(VP8_STATUS_BITSTREAM_ERROR));
    WebPAnimInfo info;
    // The charge was based on the header fields read above, so the decoder must report the same
    // canvas.
    if (!WebPAnimDecoderGetInfo(anim.dec, &info) || info.canvas_width != canvas->width ||
        info.canvas_height != canvas->height) {
        return format_error(FileFormat::WebP, status_text(VP8_STATUS_BITSTREAM_ERROR));
    }
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim.dec, &frame, &timestamp) || frame == nullptr) {
        return format_error(FileFormat::WebP, status_text(VP8_STATUS_BITSTREAM_ERROR));
    }
    auto image = allocate_image(info.canvas_width, info.canvas_height, PixelLayout::Rgba8, budget);
    if (!image) return image;
    std::memcpy(image->data(), frame, image->size_bytes());
    return image;
}

}  // namespace

Result<Dimensions> webp_dimensions(Bytes bytes) {
    VELMORA_ASSIGN_OR_RETURN(const auto f, features_of(bytes));
    return Dimensions{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height)};
}

// Animations take the path above; a still image is decoded straight into the result. The working
// charge for 1000 by 500 pixels is 500,000 plus 64,000 bytes.
Result<RasterImage> decode_webp(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(const auto f, features_of(bytes));
    if (f.has_animation) return decode_first_frame(bytes, budget);
    const auto w = static_cast<std::uint32_t>(f.width);
    const auto h = static_cast<std::uint32_t>(f.height);
    const PixelLayout layout = f.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    // Lossy files with alpha keep a plane of their own; lossless ones a row cache.
    if (!budget.charge_working(std::uint64_t{w} * h + std::uint64_t{w} * 64)) return memory_limit();
    auto image = allocate_image(w, h, layout, budget);
    if (!image) return image;

    WebPDecoderConfig config;
    // The init call resets the whole struct, so it must come before the fields are set.
    if (!WebPInitDecoderConfig(&config)) return format_error(FileFormat::WebP, "library version mismatch");
    // Has to follow the same flag as the layout, or the bytes per pixel and the stride would
    // disagree.
    config.output.colorspace = f.has_alpha ? MODE_RGBA : MODE_RGB;
    // libwebp writes into the image itself, so no second output buffer is needed; size tells it
    // how much room there is.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image->data();
    config.output.u.RGBA.stride = static_cast<int>(image->row_bytes());
    config.output.u.RGBA.size = image->size_bytes();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    // Runs before the status check so that both outcomes are covered. It leaves external memory
    // alone, so the pixels stay in the image.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return format_error(FileFormat::WebP, status_text(status));
    return image;
}

}  // namespace velmora::image::detail
