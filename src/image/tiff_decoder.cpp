// TIFF through libtiff, read from memory. Strip images in grey or RGB with 8 or 16 bits
// (or 32-bit float RGB) keep their samples: L8/La8/L16/La16/Rgb8/Rgba8/Rgb16/Rgba16/
// Rgb32F/Rgba32F. Everything else libtiff can render (palette, CMYK, YCbCr, bilevel,
// tiles, ...) comes through its RGBA reader as Rgba8, or Rgb8 when the file has no alpha.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tiffio.h>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

// Decodes TIFF bytes held in memory by giving libtiff callbacks that treat a Source as its file.
// Both public functions open a handle over a Source and read the tags into a Shape. The dimensions
// query stops there, while decoding picks between a sample-for-sample copy, by scanline or tile,
// and libtiff's RGBA renderer. The callbacks and both message handlers share the one Source, so
// the first recorded message can become the text of a later failure. The Source must outlive the
// handle, which is why it is declared first wherever the two appear together.
struct Source {
    Bytes bytes;
    std::uint64_t pos = 0;
    std::string message;
    bool data_missing = false;
};

// Copies what is left when fewer than size bytes remain, and libtiff takes the short count as a
// failed read. Testing pos against the size first matters because on_seek can put pos past the
// end, where the subtraction below would wrap.
tmsize_t on_read(thandle_t h, void* out, tmsize_t size) {
    auto* src = static_cast<Source*>(h);
    if (size <= 0 || src->pos >= src->bytes.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), src->bytes.size() - src->pos);
    std::memcpy(out, src->bytes.data() + src->pos, n);
    src->pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t on_write(thandle_t, void*, tmsize_t) { return 0; }

// SEEK_SET leaves base at 0. The position is not clamped to the data; on_read returns 0 for one
// past the end.
toff_t on_seek(thandle_t h, toff_t offset, int whence) {
    auto* src = static_cast<Source*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = src->pos;
    if (whence == SEEK_END) base = src->bytes.size();
    src->pos = base + offset;
    return src->pos;
}

int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t h) { return static_cast<Source*>(h)->bytes.size(); }
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

// The user pointer is the Source given to open(). Returning 1 tells libtiff the message is
// handled, so its global handler does not print it as well.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* src = static_cast<Source*>(user);
    if (!src->message.empty()) return 1;  // the first error is the cause
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    src->message = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
    return 1;
}

// libtiff drops tags it cannot read and carries on with a changed image (a palette file
// without its colour map turns grey); a missing part of the file is an error here.
int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* src = static_cast<Source*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    // libtiff reports some unreadable tag data only as a warning, so the text is what tells it
    // apart from harmless warnings, which are dropped. The message is kept only if no earlier one
    // was recorded.
    if (std::strstr(text, "IO error") != nullptr) {
        src->data_missing = true;
        if (src->message.empty()) {
            src->message = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
        }
    }
    return 1;
}

// Closes the TIFF on every return path. TIFFClose still calls on_close with the Source, so that
// must be alive at this point.
struct TiffHandle {
    TIFF* tif = nullptr;
    ~TiffHandle() {
        if (tif != nullptr) TIFFClose(tif);
    }
};

// Prefers libtiff's own first message; the fallback serves failures found by checks here, where
// libtiff may have said nothing.
std::unexpected<std::string> tiff_error(const Source& src, const char* fallback) {
    return format_error(FileFormat::Tiff, src.message.empty() ? fallback : src.message);
}

bool open(TiffHandle& h, Source& src, std::size_t max_alloc) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &src);
    // Limits any single allocation libtiff makes, so a forged tag count or strip size cannot
    // demand more than the caller allows. The cap at 0x7fffffff keeps the value positive in a
    // 32-bit signed tmsize_t.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<std::size_t>(max_alloc, 0x7fffffff)));
    // The "m" in the mode turns memory mapping off, so all data goes through on_read. Opening also
    // reads the first directory, so tag warnings can already arrive during this call.
    h.tif = TIFFClientOpenExt("memory", "rm", &src, on_read, on_write, on_seek, on_close, on_size, on_map, on_unmap,
                              options);
    TIFFOpenOptionsFree(options);
    // A handle can come back although part of a tag was missing, hence the second test. The handle
    // stays in h either way and its destructor closes it.
    return h.tif != nullptr && !src.data_missing;
}

struct Shape {
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG;
    std::uint16_t extra = 0;
};

Shape shape_of(TIFF* tif) {
    Shape s;
    // TIFFGetField leaves its output untouched when the tag is absent, so a missing width or
    // height stays 0 and both callers reject it.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &s.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &s.planar);
    // Photometric has no default in libtiff. 0xffff matches neither case in native_layout, so such
    // a file goes to the RGBA reader, which decides whether it can render it.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s.photometric)) s.photometric = 0xffff;
    std::uint16_t* kinds = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &s.extra, &kinds);
    return s;
}

// The layout kept sample for sample, or none when the RGBA reader must render it.
std::optional<PixelLayout> native_layout(const Shape& s) {
    // Separate planes would need interleaving, which the direct copy does not do.
    if (s.planar != PLANARCONFIG_CONTIG) return std::nullopt;
    if (s.photometric == PHOTOMETRIC_MINISBLACK && s.format == SAMPLEFORMAT_UINT) {
        if (s.samples == 1 && s.bits == 8) return PixelLayout::L8;
        if (s.samples == 1 && s.bits == 16) return PixelLayout::L16;
        // The second sample counts as alpha only if the file declares exactly one extra sample;
        // two samples with extra 0 fall through to the RGBA reader.
        if (s.samples == 2 && s.extra == 1 && s.bits == 8) return PixelLayout::La8;
        if (s.samples == 2 && s.extra == 1 && s.bits == 16) return PixelLayout::La16;
    }
    if (s.photometric == PHOTOMETRIC_RGB) {
        // Four samples qualify only with one declared extra. Four samples with extra 0, or five
        // samples, return none.
        const bool alpha = s.samples == 4 && s.extra == 1;
        if (s.samples != 3 && !alpha) return std::nullopt;
        if (s.format == SAMPLEFORMAT_UINT && s.bits == 8) return alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        if (s.format == SAMPLEFORMAT_UINT && s.bits == 16) return alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16;
        if (s.format == SAMPLEFORMAT_IEEEFP && s.bits == 32) return alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
    }
    return std::nullopt;
}

}  // namespace

Result<Dimensions> tiff_dimensions(Bytes bytes) {
    Source src{bytes};
    TiffHandle h;
    if (!open(h, src, kDecodeAllocationLimit)) return tiff_error(src, "Cannot read TIFF header");
    const Shape s = shape_of(h.tif);
    if (s.width == 0 || s.height == 0) return format_error(FileFormat::Tiff, "Invalid image dimensions");
    return Dimensions{s.width, s.height};
}

Result<RasterImage> decode_tiff(Bytes bytes, DecodeBudget& budget) {
    Source src{bytes};
    TiffHandle h;
    if (!open(h, src, budget.working_remaining())) return tiff_error(src, "Cannot read TIFF header");
    const Shape s = shape_of(h.tif);
    if (s.width == 0 || s.height == 0) return format_error(FileFormat::Tiff, "Invalid image dimensions");

    if (const auto layout = native_layout(s)) {
        const tmsize_t line = TIFFScanlineSize(h.tif);
        auto image = allocate_image(s.width, s.height, *layout, budget);
        if (!image) return image;
        // TIFFReadScanline writes a whole scanline straight into the image row, so the sizes must
        // agree exactly. A 100 pixel wide Rgb16 image needs 100 * 3 * 2 = 600 bytes; any other
        // size would overrun the row or leave part of it unfilled.
        if (!TIFFIsTiled(h.tif) && (line <= 0 || static_cast<std::size_t>(line) != image->row_bytes())) {
            return tiff_error(src, "Unexpected scanline size");
        }
        if (!TIFFIsTiled(h.tif)) {
            // Rows are read in ascending order because compressed strips decode sequentially.
            for (std::uint32_t y = 0; y < s.height; ++y) {
                if (TIFFReadScanline(h.tif, image->row(y), y, 0) < 0) return tiff_error(src, "Read error");
            }
            return image;
        }
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(h.tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(h.tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tile_size = TIFFTileSize(h.tif);
        const std::size_t bpp = bytes_per_pixel(*layout);
        // The copy below steps through the tile by tw * bpp, so the tile must be exactly that
        // dense. A 64 x 64 Rgb8 tile must be 64 * 64 * 3 = 12288 bytes. The zero tests also keep
        // both loops advancing.
        if (tw == 0 || th == 0 || tile_size <= 0 ||
            static_cast<std::uint64_t>(tile_size) != std::uint64_t{tw} * th * bpp) {
            return tiff_error(src, "Unexpected tile size");
        }
        // Charged before the vector is allocated. One buffer serves every tile.
        if (!budget.charge_working(static_cast<std::uint64_t>(tile_size))) return memory_limit();
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
        for (std::uint32_t ty = 0; ty < s.height; ty += th) {
            for (std::uint32_t tx = 0; tx < s.width; tx += tw) {
                if (TIFFReadTile(h.tif, tile.data(), tx, ty, 0, 0) < 0) return tiff_error(src, "Read error");
                // Tiles are stored at full size even where they stick out past the image, so only
                // the covered part is copied. With width 100 and tw 64, the second column starts
                // at 64 and copies 36 pixels, while the source still advances by 64 per row.
                const std::uint32_t cols = std::min(tw, s.width - tx);
                const std::uint32_t rows = std::min(th, s.height - ty);
                for (std::uint32_t r = 0; r < rows; ++r) {
                    std::memcpy(image->row(ty + r) + std::size_t{tx} * bpp, tile.data() + std::size_t{r} * tw * bpp,
                                std::size_t{cols} * bpp);
                }
            }
        }
        return image;
    }

    char reason[1024] = {};
    // libtiff writes into reason why it cannot render the file, and that becomes the error text.
    if (!TIFFRGBAImageOK(h.tif, reason)) return format_error(FileFormat::Tiff, reason);
    const bool alpha = s.extra > 0;
    // The raster holds one 32-bit value per pixel beside the final image, so a 10 x 10 picture
    // charges 400 bytes here before either is allocated.
    if (!budget.charge_working_pixels(s.width, s.height, 4)) return memory_limit();
    auto image = allocate_image(s.width, s.height, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8, budget);
    if (!image) return image;
    std::vector<std::uint32_t> raster(std::size_t{s.width} * s.height);
    // Rows as stored, like the scanline path: the orientation is applied with the metadata, and
    // libtiff's reader could only flip, never turn.
    std::uint16_t stored_orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_ORIENTATION, &stored_orientation);
    if (stored_orientation < ORIENTATION_TOPLEFT || stored_orientation > ORIENTATION_LEFTBOT)
        stored_orientation = ORIENTATION_TOPLEFT;
    // Asking for the orientation the file already has makes libtiff leave the rows unflipped. The
    // final 1 stops at the first error instead of returning a partly filled raster.
    if (!TIFFReadRGBAImageOriented(h.tif, s.width, s.height, raster.data(), stored_orientation, 1)) {
        return tiff_error(src, "Cannot decode image");
    }
    std::uint8_t* out = image->data();
    // Each raster value packs red in its lowest byte and alpha in its highest: 0x80402010 gives R
    // 0x10, G 0x20, B 0x40, A 0x80. Without alpha the top byte is dropped and out advances by
    // three.
    for (const std::uint32_t px : raster) {
        *out++ = static_cast<std::uint8_t>(TIFFGetR(px));
        *out++ = static_cast<std::uint8_t>(TIFFGetG(px));
        *out++ = static_cast<std::uint8_t>(TIFFGetB(px));
        if (alpha) *out++ = static_cast<std::uint8_t>(TIFFGetA(px));
    }
    return image;
}

}  // namespace velmora::image::detail
