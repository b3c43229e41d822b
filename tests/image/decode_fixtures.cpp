/*
 * Builds small pictures in memory and pairs each encoded file with the layout, size and samples a
 * decoder should give back. Fixed formulas supply the samples, which go to a codec library or are
 * laid out byte by byte, and the same samples, adjusted where the format changes them, become the
 * expected result. Encodings that lose precision end their fixture with a nonzero number, since
 * their samples do not come back exactly. image_fixtures and png_filter_fixtures gather the
 * results, and png_rgba also supplies PNG data for icon entries. Nothing is cached, so each call
 * encodes again.
 */
#include "image/decode_fixtures.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <ImfRgbaFile.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <qoi.h>
#include <squish.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "support/test_support.h"

namespace velmora::test {
namespace {

using image::FileFormat;
using image::PixelLayout;

// The cast keeps the sum modulo 256: (2, 1, 0) gives 74 + 91 + 2 = 167, while (12, 8, 3) gives
// 1427 and so 147. The factors differ for x, y and c, so swapped axes or channels change the
// picture.
std::uint8_t sample8(std::uint32_t x, std::uint32_t y, unsigned c) {
    return static_cast<std::uint8_t>(x * 37 + y * 91 + c * 53 + x * y);
}
// High and low byte follow different formulas, so swapped bytes or a lost low byte show up: (1, 0,
// 0) gives 37 and 13, which is 0x250d.
std::uint16_t sample16(std::uint32_t x, std::uint32_t y, unsigned c) {
    return static_cast<std::uint16_t>(sample8(x, y, c) << 8 | ((x + 3 * y + 7 * c) * 13 & 0xff));
}
// Smooth content for lossy codecs.
std::uint8_t smooth8(std::uint32_t x, std::uint32_t y, unsigned c) {
    return static_cast<std::uint8_t>(40 + x * 6 + y * 3 + c * 20);
}

// Interleaved samples, top row first and without padding: w * h * ch bytes. The expected samples
// of the fixtures use this same order.
Buffer pattern8(std::uint32_t w, std::uint32_t h, unsigned ch, bool smooth = false) {
    Buffer out;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < ch; ++c) out.push_back(smooth ? smooth8(x, y, c) : sample8(x, y, c));
    return out;
}

std::vector<std::uint16_t> pattern16(std::uint32_t w, std::uint32_t h, unsigned ch) {
    std::vector<std::uint16_t> out;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < ch; ++c) out.push_back(sample16(x, y, c));
    return out;
}

// Keeps the machine's own byte order, which suits samples compared in memory. Formats with a fixed
// byte order are written byte by byte instead, as in farbfeld.
template <class T>
Buffer as_bytes(const std::vector<T>& v) {
    Buffer out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// ---- PNG -------------------------------------------------------------------------------

struct PngShape {
    int color = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlace = false;
    // Asks for a tRNS chunk. write_png takes its content from `alphas`, or from `trans` when
    // `alphas` is empty.
    bool trns = false;
    int level = 1;
    std::size_t idat_size = 0;  // 0: libpng's default
    // With several filters allowed, libpng picks one for each row; png_filter_fixtures narrows
    // this to a single one.
    int filters = PNG_ALL_FILTERS;
};

// libpng delivers the file in pieces through this callback. The pointer it hands back is the
// Buffer registered in write_png.
void png_write_to(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Buffer*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// There is nothing to flush, but the function is needed: given null, libpng falls back to its own
// flush, which treats the registered pointer as a FILE.
void png_flush(png_structp) {}

// `rows` must hold h rows in the file's own form, with samples packed and 16-bit values
// big-endian. Neither the number of rows nor their length is checked.
Buffer write_png(std::uint32_t w, std::uint32_t h, const PngShape& shape, const std::vector<Buffer>& rows,
                 const std::vector<png_color>& palette = {}, const Buffer& alphas = {}, png_color_16 trans = {}) {
    Buffer out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a failure by jumping back here with a nonzero
    // value. The jump target must be set before the calls that can fail, and the exception is
    // thrown from this frame instead of through libpng's C code.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png write failed");
    }
    png_set_write_fn(png, &out, png_write_to, png_flush);
    png_set_IHDR(png, info, w, h, shape.depth, shape.color, shape.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, shape.level);
    png_set_filter(png, 0, shape.filters);
    if (shape.idat_size != 0) png_set_compression_buffer_size(png, shape.idat_size);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (shape.trns) {
        // A palette image passes one alpha per palette entry, a grey image the single value that
        // counts as transparent. Just one of the two pointers is set.
        png_set_tRNS(png, info, alphas.empty() ? nullptr : alphas.data(), static_cast<int>(alphas.size()),
                     alphas.empty() ? &trans : nullptr);
    }
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    // The API asks for pointers to mutable rows although it only reads them, hence the const_cast.
    // png_write_image goes through the Adam7 passes itself, so interlaced files take the same full
    // rows.
    for (const Buffer& r : rows) pointers.push_back(const_cast<png_bytep>(r.data()));
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Rows in PNG order (16-bit big-endian) from the pattern, and the decoded samples.
ImageFixture png_plain(std::string name, int color, int depth, unsigned ch, PixelLayout layout, PngShape shape = {}) {
    const std::uint32_t w = 13, h = 9;
    // The shape is a copy. Colour and depth come from the parameters and replace whatever the
    // caller's shape holds; the other fields are kept.
    shape.color = color;
    shape.depth = depth;
    std::vector<Buffer> rows(h);
    Buffer expected;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < ch; ++c) {
                // The rows take the high byte first, as PNG stores it, while `expected` takes the
                // value in the machine's order. 0x250d goes into the file as 25 0d.
                if (depth == 16) {
                    const std::uint16_t v = sample16(x, y, c);
                    rows[y].push_back(static_cast<std::uint8_t>(v >> 8));
                    rows[y].push_back(static_cast<std::uint8_t>(v));
                    expected.resize(expected.size() + 2);
                    std::memcpy(expected.data() + expected.size() - 2, &v, 2);
                } else {
                    rows[y].push_back(sample8(x, y, c));
                    expected.push_back(sample8(x, y, c));
                }
            }
    return {std::move(name), FileFormat::Png, "png", write_png(w, h, shape, rows), layout, w, h, expected};
}

ImageFixture png_palette(bool trns) {
    const std::uint32_t w = 11, h = 6;
    std::vector<png_color> palette;
    Buffer alphas;
    for (int i = 0; i < 16; ++i) {
        palette.push_back(
            {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 7), static_cast<png_byte>(i * 3)});
        // 16 steps of 17 run from 0 to 255, so the entries cover transparent, partial and opaque.
        alphas.push_back(static_cast<std::uint8_t>(i * 17));
    }
    std::vector<Buffer> rows(h);
    Buffer expected;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Indexes stay below 16, the palette's size. At depth 8 each still takes a whole byte,
            // which keeps the rows simple to build.
            const unsigned i = (x + 2 * y) % 16;
            rows[y].push_back(static_cast<std::uint8_t>(i));
            expected.insert(expected.end(), {palette[i].red, palette[i].green, palette[i].blue});
            if (trns) expected.push_back(alphas[i]);
        }
    PngShape shape{PNG_COLOR_TYPE_PALETTE, 8};
    shape.trns = trns;
    return {trns ? "png palette with tRNS" : "png palette",
            FileFormat::Png,
            "png",
            write_png(w, h, shape, rows, palette, trns ? alphas : Buffer{}),
            trns ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
            w,
            h,
            expected};
}

ImageFixture png_grey_1bit() {
    const std::uint32_t w = 10, h = 5;
    // 10 pixels of one bit need two bytes, and the six spare bits at the end of a row stay 0.
    std::vector<Buffer> rows(h, Buffer(2, 0));
    Buffer expected;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool white = (x * y + x) % 3 == 0;
            // The leftmost pixel is the highest bit: x = 9 sets 0x40 in the second byte.
            if (white) rows[y][x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            expected.push_back(white ? 255 : 0);
        }
    return {"png grey 1-bit",
            FileFormat::Png,
            "png",
            write_png(w, h, {PNG_COLOR_TYPE_GRAY, 1}, rows),
            PixelLayout::L8,
            w,
            h,
            expected};
}

ImageFixture png_grey_trns() {
    const std::uint32_t w = 9, h = 4;
    std::vector<Buffer> rows(h);
    Buffer expected;
    // Taken from a pixel of the picture, so at least that one is transparent. Its value is 167,
    // and any other pixel with the same value turns transparent too, while keeping its grey.
    const std::uint8_t key = sample8(2, 1, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t v = sample8(x, y, 0);
            rows[y].push_back(v);
            expected.insert(expected.end(), {v, static_cast<std::uint8_t>(v == key ? 0 : 255)});
        }
    PngShape shape{PNG_COLOR_TYPE_GRAY, 8};
    shape.trns = true;
    png_color_16 trans{};
    trans.gray = key;
    return {"png grey with tRNS",
            FileFormat::Png,
            "png",
            write_png(w, h, shape, rows, {}, {}, trans),
            PixelLayout::La8,
            w,
            h,
            expected};
}

// ---- JPEG ------------------------------------------------------------------------------

// Compresses interleaved 8-bit rows with libjpeg at `quality`.
Buffer write_jpeg(const Buffer& pixels, std::uint32_t w, std::uint32_t h, int components, J_COLOR_SPACE space,
                  int quality, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The standard error manager prints a message and ends the process on a fatal error, so a
    // failure here does not return to the caller.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output and may replace the buffer as it grows. mem and size are final
    // after jpeg_finish_compress, which is why the copy waits until then; the buffer is the
    // caller's to free.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = space;
    // The defaults depend on in_color_space, so that is set first. Quality and progression change
    // the defaults and come after.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the next
    // row.
    while (c.next_scanline < h) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data()) + std::size_t{c.next_scanline} * w * components;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Buffer bytes(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return bytes;
}

ImageFixture jpeg(bool grey, bool progressive) {
    // Colour is stored with halved chroma by default, in blocks of 16 pixels. A width of 24 fills
    // one and a half of them, so the decoder has to crop the last block.
    const std::uint32_t w = 24, h = 16;
    const unsigned ch = grey ? 1 : 3;
    Buffer pixels = pattern8(w, h, ch, true);
    Buffer bytes = write_jpeg(pixels, w, h, static_cast<int>(ch), grey ? JCS_GRAYSCALE : JCS_RGB, 95, progressive);
    return {std::string("jpeg ") + (grey ? "grey" : "rgb") + (progressive ? " progressive" : ""),
            FileFormat::Jpeg,
            "jpg",
            bytes,
            grey ? PixelLayout::L8 : PixelLayout::Rgb8,
            w,
            h,
            pixels,
            3};
}

// Adobe-style CMYK (stored inverted): red = C * K / 255 and so on.
ImageFixture jpeg_cmyk() {
    const std::uint32_t w = 16, h = 16;
    Buffer cmyk = pattern8(w, h, 4, true);
    Buffer bytes = write_jpeg(cmyk, w, h, 4, JCS_CMYK, 98, false);
    // The expected colour is computed from the samples before compression. The first pixel is 40,
    // 60, 80, 100, so red is (40 * 100 + 127) / 255 = 16; adding 127 rounds to nearest.
    Buffer expected;
    for (std::size_t i = 0; i < cmyk.size(); i += 4)
        for (int ch = 0; ch < 3; ++ch)
            expected.push_back(static_cast<std::uint8_t>((cmyk[i + ch] * cmyk[i + 3] + 127) / 255));
    return {"jpeg cmyk", FileFormat::Jpeg, "jpeg", bytes, PixelLayout::Rgb8, w, h, expected, 3};
}

// ---- GIF -------------------------------------------------------------------------------

int gif_write_to(GifFileType* gif, const GifByteType* data, int n) {
    // UserData is the pointer given to EGifOpen. The full count must be returned, as giflib takes
    // a different one for a failed write.
    auto* out = static_cast<Buffer*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

ImageFixture gif(bool transparent, bool interlace) {
    const std::uint32_t w = 12, h = 10;
    Buffer bytes;
    int error = 0;
    GifFileType* g = EGifOpen(&bytes, gif_write_to, &error);
    // Selects GIF89a, the version that has the graphics control extension used for transparency.
    // It has to be set before the screen descriptor, when the header is written.
    EGifSetGifVersion(g, true);
    GifColorType colours[64];
    for (int i = 0; i < 64; ++i)
        colours[i] = {static_cast<GifByteType>(i * 4), static_cast<GifByteType>(255 - i),
                      static_cast<GifByteType>(i * 3)};
    // giflib accepts colour counts that are powers of two and returns null for others, so 64
    // cannot be changed freely. The 6 passed below is the matching number of bits.
    ColorMapObject* map = GifMakeMapObject(64, colours);
    EGifPutScreenDesc(g, static_cast<int>(w), static_cast<int>(h), 6, 0, map);
    const int key = 5;
    if (transparent) {
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = key;
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        GifByteType ext[4];
        // The control block applies to the image that follows it, so it goes out before the image
        // descriptor.
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(g, 0, 0, static_cast<int>(w), static_cast<int>(h), interlace, nullptr);
    std::vector<Buffer> rows(h);
    Buffer expected;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const int i = static_cast<int>((x * 5 + y * 7) % 64);
            rows[y].push_back(static_cast<std::uint8_t>(i));
            // A transparent pixel is expected as four zeros, not as its palette colour with alpha
            // 0. Pixel (1, 0) has index 5 and is one of them.
            if (transparent && i == key) {
                expected.insert(expected.end(), {0, 0, 0, 0});
                continue;
            }
            expected.insert(expected.end(), {colours[i].Red, colours[i].Green, colours[i].Blue});
            if (transparent) expected.push_back(255);
        }
    if (interlace) {
        // giflib stores lines in the order they are given, so the interlaced order is made here.
        // For 10 rows it is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
        static constexpr std::uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (std::uint32_t y = start[pass]; y < h; y += step[pass])
                EGifPutLine(g, rows[y].data(), static_cast<int>(w));
    } else {
        for (std::uint32_t y = 0; y < h; ++y) EGifPutLine(g, rows[y].data(), static_cast<int>(w));
    }
    // Closing writes the trailer into `bytes`, so the buffer is complete only after this call.
    EGifCloseFile(g, &error);
    GifFreeMapObject(map);
    return {std::string("gif") + (transparent ? " transparent" : "") + (interlace ? " interlaced" : ""),
            FileFormat::Gif,
            "gif",
            bytes,
            transparent ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
            w,
            h,
            expected};
}

// ---- WebP ------------------------------------------------------------------------------

ImageFixture webp(bool alpha, bool lossless) {
    const std::uint32_t w = 16, h = 12;
    const unsigned ch = alpha ? 4 : 3;
    // Lossless coding gets the jumpy pattern, as it must return it exactly. Lossy coding gets the
    // smooth one, so the result stays near the input.
    Buffer pixels = pattern8(w, h, ch, !lossless);
    if (alpha) {
        for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] |= 1;  // transparent colours are not kept
    }
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    const int stride = static_cast<int>(w * ch);
    if (lossless) {
        size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), w, h, stride, &out)
                     : WebPEncodeLosslessRGB(pixels.data(), w, h, stride, &out);
    } else {
        size = alpha ? WebPEncodeRGBA(pixels.data(), w, h, stride, 95, &out)
                     : WebPEncodeRGB(pixels.data(), w, h, stride, 95, &out);
    }
    // The encoder allocated the output, so it is copied and then released with WebPFree rather
    // than free.
    Buffer bytes(out, out + size);
    WebPFree(out);
    return {std::string("webp ") + (lossless ? "lossless" : "lossy") + (alpha ? " rgba" : " rgb"),
            FileFormat::WebP,
            "webp",
            bytes,
            alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
            w,
            h,
            pixels,
            lossless ? 0.0 : 4.0};
}

// Two frames; the first is what loading gives.
ImageFixture webp_animated() {
    const std::uint32_t w = 8, h = 6;
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    Buffer first = pattern8(w, h, 4);
    // The expected result is this frame itself, so its alpha is made opaque to keep the colours
    // from being blended or dropped.
    for (std::size_t i = 3; i < first.size(); i += 4) first[i] = 255;
    Buffer second(first.size(), 9);
    int timestamp = 0;
    for (Buffer* frame : {&first, &second}) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Selects ARGB storage, which lossless coding works on, and must be set before the pixels
        // are imported.
        picture.use_argb = 1;
        picture.width = w;
        picture.height = h;
        WebPPictureImportRGBA(&picture, frame->data(), static_cast<int>(w * 4));
        WebPAnimEncoderAdd(enc, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    // A null frame marks the end. Its timestamp of 200 gives the second frame, which started at
    // 100, its duration.
    WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(enc, &data);
    Buffer bytes(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    if (std::search(bytes.begin(), bytes.end(), std::begin("ANIM"), std::begin("ANIM") + 4) == bytes.end()) {
        throw std::runtime_error("the encoder wrote no animation");
    }
    return {"webp animated", FileFormat::WebP, "webp", bytes, PixelLayout::Rgba8, w, h, first};
}

// ---- TIFF ------------------------------------------------------------------------------

struct TiffShape {
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t samples = 3;
    std::uint16_t bits = 8;
    bool floating = false;
    bool tiled = false;
};

Buffer write_tiff(std::uint32_t w, std::uint32_t h, const TiffShape& shape, const Buffer& data) {
    // The TIFF goes through a temporary file and is read back after TIFFClose, which writes the
    // image directory. Reading earlier would give an incomplete file.
    ScratchDir dir;
    const auto path = dir / "f.tif";
#ifdef _WIN32
    TIFF* t = TIFFOpenW(path.c_str(), "w");
#else
    TIFF* t = TIFFOpen(path.c_str(), "w");
#endif
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, shape.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, shape.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, shape.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (shape.floating) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    // Two or four samples mean grey or RGB plus alpha. The extra sample is declared as
    // unassociated alpha, so the colours count as not multiplied by it.
    const bool alpha = shape.samples == 2 || shape.samples == 4;
    if (alpha) {
        const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    std::vector<std::uint16_t> map(3 * 256);
    // TIFF colour maps hold 16-bit values, and 257 maps 255 to 65535. Entry 10 is red 2570, green
    // 245 * 257 = 62965 and blue 5 * 257 = 1285. The palette fixture in tiffs() repeats these
    // formulas in 8 bits, so the two must change together.
    if (shape.photometric == PHOTOMETRIC_PALETTE) {
        for (int i = 0; i < 256; ++i) {
            map[i] = static_cast<std::uint16_t>(i * 257);
            map[256 + i] = static_cast<std::uint16_t>((255 - i) * 257);
            map[512 + i] = static_cast<std::uint16_t>((i / 2) * 257);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
    }
    // Bytes per row, taken from the data itself; row / w is then the bytes per pixel. For 10 by 7
    // RGBA, 280 / 7 = 40 and 40 / 10 = 4.
    const std::size_t row = data.size() / h;
    if (shape.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        // A single tile of 16 by 16 pixels, so a tiled picture must not be larger than that. Rows
        // are spaced 16 pixels apart, and what the picture does not cover stays 0.
        Buffer tile(16 * 16 * (row / w), 0);
        for (std::uint32_t y = 0; y < h; ++y) std::memcpy(tile.data() + y * 16 * (row / w), data.data() + y * row, row);
        TIFFWriteTile(t, tile.data(), 0, 0, 0, 0);
    } else {
        // Seven rows make one strip of four and one of three, so the short last strip is covered
        // as well.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
        for (std::uint32_t y = 0; y < h; ++y)
            TIFFWriteScanline(t, const_cast<std::uint8_t*>(data.data() + y * row), y, 0);
    }
    TIFFClose(t);
    return read_bytes(path);
}

std::vector<ImageFixture> tiffs() {
    const std::uint32_t w = 10, h = 7;
    std::vector<ImageFixture> out;
    {
        Buffer d = pattern8(w, h, 3);
        out.push_back({"tiff rgb 8-bit", FileFormat::Tiff, "tif", write_tiff(w, h, {}, d), PixelLayout::Rgb8, w, h, d});
    }
    {
        Buffer d = pattern8(w, h, 2);
        out.push_back({"tiff grey+alpha 8-bit", FileFormat::Tiff, "tiff",
                       write_tiff(w, h, {PHOTOMETRIC_MINISBLACK, 2, 8}, d), PixelLayout::La8, w, h, d});
    }
    {
        Buffer d = as_bytes(pattern16(w, h, 1));
        out.push_back({"tiff grey 16-bit", FileFormat::Tiff, "tif",
                       write_tiff(w, h, {PHOTOMETRIC_MINISBLACK, 1, 16}, d), PixelLayout::L16, w, h, d});
    }
    {
        Buffer d = as_bytes(pattern16(w, h, 4));
        out.push_back({"tiff rgba 16-bit", FileFormat::Tiff, "tif", write_tiff(w, h, {PHOTOMETRIC_RGB, 4, 16}, d),
                       PixelLayout::Rgba16, w, h, d});
    }
    {
        std::vector<float> f;
        // Dividing by 200 takes some samples above 1, such as 238 / 200 = 1.19, so a decoder that
        // clamps floats is caught.
        for (std::uint8_t v : pattern8(w, h, 3)) f.push_back(v / 200.0f);
        Buffer d = as_bytes(f);
        TiffShape shape{PHOTOMETRIC_RGB, 3, 32, true};
        out.push_back(
            {"tiff rgb float", FileFormat::Tiff, "tif", write_tiff(w, h, shape, d), PixelLayout::Rgb32F, w, h, d});
    }
    {
        Buffer d = pattern8(w, h, 1);
        Buffer expected;
        // The samples are palette indexes. Index 10 must come back as 10, 245, 5, which is the
        // colour map of write_tiff brought down to 8 bits.
        for (std::uint8_t i : d)
            expected.insert(expected.end(), {i, static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i / 2)});
        out.push_back({"tiff palette", FileFormat::Tiff, "tif", write_tiff(w, h, {PHOTOMETRIC_PALETTE, 1, 8}, d),
                       PixelLayout::Rgb8, w, h, expected});
    }
    {
        Buffer d = pattern8(w, h, 4);
        TiffShape shape{PHOTOMETRIC_RGB, 4, 8};
        shape.tiled = true;
        out.push_back(
            {"tiff tiled rgba", FileFormat::Tiff, "tif", write_tiff(w, h, shape, d), PixelLayout::Rgba8, w, h, d});
    }
    return out;
}

// ---- stb writers: TGA, BMP, HDR --------------------------------------------------------

void stb_write_to(void* context, void* data, int size) {
    auto* out = static_cast<Buffer*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

ImageFixture tga(unsigned ch, bool rle) {
    const std::uint32_t w = 9, h = 7;
    Buffer d = pattern8(w, h, ch);
    for (std::uint32_t x = 0; x < w; ++x)  // a run for the RLE packets
        for (unsigned c = 0; c < ch; ++c) d[x * ch + c] = static_cast<std::uint8_t>(c * 40);
    Buffer bytes;
    // A global switch of the stb writer that keeps its value between calls, so it is set each
    // time, for raw files too.
    stbi_write_tga_with_rle = rle ? 1 : 0;
    stbi_write_tga_to_func(stb_write_to, &bytes, w, h, static_cast<int>(ch), d.data());
    const PixelLayout layout = ch == 1 ? PixelLayout::L8 : ch == 3 ? PixelLayout::Rgb8 : PixelLayout::Rgba8;
    return {"tga " + std::to_string(ch) + (rle ? " rle" : " raw"), FileFormat::Tga, "tga", bytes, layout, w, h, d};
}

ImageFixture bmp(unsigned ch) {
    const std::uint32_t w = 7, h = 5;
    Buffer d = pattern8(w, h, ch);
    Buffer bytes;
    // The writer takes RGB rows from the top and does the reordering to the BMP layout itself, so
    // the pattern serves unchanged as the expected result.
    stbi_write_bmp_to_func(stb_write_to, &bytes, w, h, static_cast<int>(ch), d.data());
    return {"bmp " + std::to_string(ch),
            FileFormat::Bmp,
            "bmp",
            bytes,
            ch == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
            w,
            h,
            d};
}

ImageFixture hdr() {
    const std::uint32_t w = 20, h = 6;  // wide enough for RLE scanlines
    std::vector<float> f;
    // The values run from 40 / 64 = 0.625 to 209 / 64, about 3.27, so the range above 1 is
    // covered. The format shares one exponent among the three channels and cannot hold them
    // exactly.
    for (std::uint8_t v : pattern8(w, h, 3, true)) f.push_back(v / 64.0f);
    Buffer bytes;
    stbi_write_hdr_to_func(stb_write_to, &bytes, w, h, 3, f.data());
    return {"hdr", FileFormat::Hdr, "hdr", bytes, PixelLayout::Rgb32F, w, h, as_bytes(f), 0.02};
}

// ---- DDS -------------------------------------------------------------------------------

Buffer dds_header(std::uint32_t w, std::uint32_t h, std::uint32_t pf_flags, const char* fourcc, std::uint32_t bits,
                  const std::uint32_t masks[4]) {
    // The 4-byte magic and the 124-byte header; callers append the pixel data straight after it.
    // fourcc and masks are alternatives: compressed files pass a code and no masks, dds_bgra
    // passes masks and no code.
    Buffer b(128, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::memcpy(b.data(), "DDS ", 4);
    put(4, 124);
    put(8, 0x1007);
    put(12, h);
    put(16, w);
    put(76, 32);
    put(80, pf_flags);
    if (fourcc != nullptr) std::memcpy(b.data() + 84, fourcc, 4);
    put(88, bits);
    for (int i = 0; i < 4 && masks != nullptr; ++i) put(92 + 4 * i, masks[i]);
    put(108, 0x1000);
    return b;
}

ImageFixture dds_dxt(int flags, const char* fourcc) {
    const std::uint32_t w = 12, h = 8;
    Buffer rgba = pattern8(w, h, 4, true);
    // DXT1 has at most one bit of alpha, so its pixels are made opaque. DXT3 and DXT5 keep the
    // varying alpha of the pattern.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = flags == squish::kDxt1 ? 255 : rgba[i];
    // Blocks cover 4 by 4 pixels, so 12 by 8 gives six of them: 48 bytes for DXT1 at 8 bytes a
    // block, 96 for the other two at 16.
    Buffer blocks(static_cast<std::size_t>(squish::GetStorageRequirements(w, h, flags)));
    squish::CompressImage(rgba.data(), w, h, blocks.data(), flags);
    Buffer bytes = dds_header(w, h, 0x4, fourcc, 0, nullptr);
    bytes.insert(bytes.end(), blocks.begin(), blocks.end());
    return {std::string("dds ") + fourcc, FileFormat::Dds, "dds", bytes, PixelLayout::Rgba8, w, h, rgba, 4};
}

ImageFixture dds_bgra() {
    const std::uint32_t w = 5, h = 3;
    Buffer rgba = pattern8(w, h, 4);
    // The masks apply to a little-endian 32-bit value, so red, in bits 16 to 23, is the third byte
    // of a pixel. That is why the loop below writes blue, green, red, alpha.
    const std::uint32_t masks[4] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
    Buffer bytes = dds_header(w, h, 0x41, nullptr, 32, masks);
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        bytes.insert(bytes.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
    return {"dds bgra", FileFormat::Dds, "dds", bytes, PixelLayout::Rgba8, w, h, rgba};
}

// ---- ICO -------------------------------------------------------------------------------

// A 24-bit DIB with an AND mask: pixel (x, y) is transparent when (x + y) % 5 == 0.
Buffer ico_dib(std::uint32_t w, std::uint32_t h, Buffer& expected) {
    Buffer b(40, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, w);
    // An icon's DIB counts the colour rows and the mask rows together, so 16 rows are declared as
    // 32.
    put32(8, 2 * h);
    b[12] = 1;
    b[14] = 24;
    // Both kinds of row are padded to four bytes. 16 pixels take 48 bytes of colour, which needs
    // no padding, and 2 bytes of mask, which become 4.
    const std::size_t stride = (w * 3 + 3) / 4 * 4, mask_stride = (w + 31) / 32 * 4;
    expected.clear();
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            expected.insert(expected.end(), {sample8(x, y, 0), sample8(x, y, 1), sample8(x, y, 2),
                                             static_cast<std::uint8_t>((x + y) % 5 == 0 ? 0 : 255)});
    // Rows are stored from the bottom up and pixels as blue, green, red, while `expected` is
    // top-down RGBA.
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint32_t y = h - 1 - r;
        Buffer row(stride, 0);
        for (std::uint32_t x = 0; x < w; ++x) {
            row[3 * x] = sample8(x, y, 2);
            row[3 * x + 1] = sample8(x, y, 1);
            row[3 * x + 2] = sample8(x, y, 0);
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    // The mask follows the colour rows, also from the bottom up. A set bit means transparent, and
    // the pixel's colour is still stored and expected.
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint32_t y = h - 1 - r;
        Buffer row(mask_stride, 0);
        for (std::uint32_t x = 0; x < w; ++x)
            if ((x + y) % 5 == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

Buffer ico(const std::vector<std::pair<std::uint32_t, Buffer>>& entries) {  // (size, data)
    Buffer b{0, 0, 1, 0, static_cast<std::uint8_t>(entries.size()), 0};
    // The data starts after the 6-byte header and 16 bytes per entry, so at 38 for two entries.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (const auto& [size, data] : entries) {
        // The size field is one byte, and 0 stands for 256 there.
        const std::uint8_t s = static_cast<std::uint8_t>(size == 256 ? 0 : size);
        // Each entry is marked with the same depth whatever its data holds, so the directory tells
        // entries apart by size, length and offset alone.
        Buffer e{s, s, 0, 0, 1, 0, 32, 0};
        for (std::uint32_t v : {static_cast<std::uint32_t>(data.size()), offset})
            for (int i = 0; i < 4; ++i) e.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        b.insert(b.end(), e.begin(), e.end());
        offset += static_cast<std::uint32_t>(data.size());
    }
    // The data has to follow in the order of the entries, as the offsets above were added up in
    // that order.
    for (const auto& entry : entries) b.insert(b.end(), entry.second.begin(), entry.second.end());
    return b;
}

std::vector<ImageFixture> icos() {
    std::vector<ImageFixture> out;
    const Buffer small = pattern8(8, 8, 4);
    const Buffer small_png = png_rgba(8, 8, small.data());
    Buffer dib_expected;
    const Buffer dib = ico_dib(16, 16, dib_expected);
    // The larger picture comes second, so a reader that simply takes the first entry fails.
    out.push_back({"ico bmp entry largest", FileFormat::Ico, "ico", ico({{8, small_png}, {16, dib}}),
                   PixelLayout::Rgba8, 16, 16, dib_expected});
    const Buffer big = pattern8(16, 16, 4);
    Buffer other_expected;
    const Buffer same_size_dib = ico_dib(16, 16, other_expected);
    // The first entry is declared as 8 although its DIB is 16 by 16, so the size in the directory
    // decides, not the one in the data. Of the two entries of size 16 the earlier one, the PNG,
    // must win.
    out.push_back({"ico png entry, first of equal size", FileFormat::Ico, "ico",
                   ico({{8, dib}, {16, png_rgba(16, 16, big.data())}, {16, same_size_dib}}), PixelLayout::Rgba8, 16, 16,
                   big});
    return out;
}

// ---- OpenEXR, Farbfeld, QOI, PNM -------------------------------------------------------

ImageFixture exr(bool alpha) {
    const std::uint32_t w = 6, h = 5;
    std::vector<Imf::Rgba> pixels;
    std::vector<float> expected;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Eighths, quarters, sixteenths and 1.5 fit exactly into the 16-bit floats of the
            // file, so the samples can be compared without any allowance. The blue value also
            // checks that nothing is clamped at 1.
            const float r = static_cast<float>(x) / 8, g = static_cast<float>(y) / 4, b = 1.5f, a = (x + y) / 16.0f;
            pixels.emplace_back(r, g, b, alpha ? a : 1.0f);
            expected.insert(expected.end(), {r, g, b});
            if (alpha) expected.push_back(a);
        }
    ScratchDir dir;
    const auto path = dir / "f.exr";
    {
        // The output file is completed when this object is destroyed, so the block must end before
        // the bytes are read.
        Imf::RgbaOutputFile file(utf8_text(path).c_str(), static_cast<int>(w), static_cast<int>(h),
                                 alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB);
        // Strides count pixels, not bytes: 1 to the next column, w to the next row.
        file.setFrameBuffer(pixels.data(), 1, w);
        file.writePixels(static_cast<int>(h));
    }
    return {alpha ? "exr rgba" : "exr rgb",
            FileFormat::OpenExr,
            "exr",
            read_bytes(path),
            alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F,
            w,
            h,
            as_bytes(expected)};
}

ImageFixture farbfeld() {
    const std::uint32_t w = 4, h = 3;
    const auto samples = pattern16(w, h, 4);
    // Width and height are written out here as big-endian 4 and 3, so they must be changed
    // together with w and h.
    Buffer bytes{'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 4, 0, 0, 0, 3};
    for (std::uint16_t v : samples)
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    return {"farbfeld", FileFormat::Farbfeld, "ff", bytes, PixelLayout::Rgba16, w, h, as_bytes(samples)};
}

ImageFixture qoi(unsigned ch) {
    const std::uint32_t w = 9, h = 6;
    Buffer d = pattern8(w, h, ch);
    // Repeats the first pixel over the first five, which gives the encoder a run. The source d[i %
    // ch] lies in the first pixel, which the loop leaves as it is.
    for (std::size_t i = 0; i < 5 * ch; ++i) d[i] = d[i % ch];  // a run
    qoi_desc desc{w, h, static_cast<unsigned char>(ch), QOI_SRGB};
    int size = 0;
    void* encoded = qoi_encode(d.data(), &desc, &size);
    Buffer bytes(static_cast<std::uint8_t*>(encoded), static_cast<std::uint8_t*>(encoded) + size);
    // The encoder allocates its result with malloc unless configured otherwise, hence free.
    std::free(encoded);
    return {"qoi " + std::to_string(ch),
            FileFormat::Qoi,
            "qoi",
            bytes,
            ch == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
            w,
            h,
            d};
}

// `kind` 1..7; samples are the pattern reduced to maxval; expected scaled to full range.
ImageFixture pnm(int kind, unsigned depth, unsigned maxval, std::string ext) {
    const std::uint32_t w = 10, h = 3;
    // Kinds 1 to 3 store samples as decimal text, the others as binary. Kinds 1 and 4 are bitmaps
    // with one bit per pixel.
    const bool plain = kind <= 3;
    const bool bits = kind == 1 || kind == 4;
    std::string head = "P" + std::to_string(kind) + "\n";
    if (kind == 7) {
        // The size is spelled out in the header text, here and in the other branch, and has to
        // match w and h.
        head += "WIDTH 10\nHEIGHT 3\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                "\nTUPLTYPE " +
                (depth == 4   ? "RGB_ALPHA"
                 : depth == 2 ? "GRAYSCALE_ALPHA"
                 : depth == 3 ? "RGB"
                              : "GRAYSCALE") +
                "\nENDHDR\n";
    } else {
        // The comment line makes the reader prove that it skips comments. Bitmaps have no maxval
        // line.
        head += "# made by a test\n10 3\n";
        if (!bits) head += std::to_string(maxval) + "\n";
    }
    Buffer bytes(head.begin(), head.end());
    Buffer expected;
    const bool wide = maxval > 255;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t packed = 0;
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < depth; ++c) {
                const unsigned v = bits   ? (x + y) % 3 == 0
                                   : wide ? sample16(x, y, c) % (maxval + 1)
                                          : sample8(x, y, c) % (maxval + 1);
                // PBM stores 1 for black.
                const unsigned stored = bits ? 1 - v : v;
                const unsigned full = wide ? 65535 : 255;
                // Scales with rounding to nearest: for maxval 1000, 500 becomes (500 * 65535 +
                // 500) / 1000 = 32768. The largest case, 65535 * 65535 + 32767, still fits 32
                // unsigned bits.
                const unsigned scaled = bits ? v * 255 : (v * full + maxval / 2) / maxval;
                if (wide) {
                    const auto s = static_cast<std::uint16_t>(scaled);
                    expected.resize(expected.size() + 2);
                    std::memcpy(expected.data() + expected.size() - 2, &s, 2);
                } else {
                    expected.push_back(static_cast<std::uint8_t>(scaled));
                }
                if (plain) {
                    // Plain bitmap digits may stand without spaces between them, so the first row
                    // reads 0110110110. Other samples need a separator.
                    const std::string t = std::to_string(stored) + (bits ? "" : " ");
                    bytes.insert(bytes.end(), t.begin(), t.end());
                } else if (bits) {
                    if (stored) packed |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                    // A byte goes out after eight pixels and at the end of a row, so 10 pixels
                    // take two bytes and the next row starts on a fresh one.
                    if (x % 8 == 7 || x == w - 1) {
                        bytes.push_back(packed);
                        packed = 0;
                    }
                } else if (wide) {
                    bytes.insert(bytes.end(),
                                 {static_cast<std::uint8_t>(stored >> 8), static_cast<std::uint8_t>(stored)});
                } else {
                    bytes.push_back(static_cast<std::uint8_t>(stored));
                }
            }
        if (plain) bytes.push_back('\n');
    }
    // Picked by sample width and depth: a maxval above 255 gives a 16-bit layout, even when it is
    // just 1000.
    const PixelLayout layouts[2][4] = {{PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8},
                                       {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16}};
    return {"pnm P" + std::to_string(kind) + " depth " + std::to_string(depth) + " maxval " + std::to_string(maxval),
            FileFormat::Pnm,
            ext,
            bytes,
            layouts[wide][depth - 1],
            w,
            h,
            expected};
}

}  // namespace

// `rgba` must hold width * height * 4 bytes, top row first. The row offsets are computed as
// size_t, so a large picture does not wrap at 32 bits.
Buffer png_rgba(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba, int level) {
    std::vector<Buffer> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y].assign(rgba + std::size_t{y} * width * 4, rgba + std::size_t{y + 1} * width * 4);
    PngShape shape{PNG_COLOR_TYPE_RGBA, 8};
    shape.level = level;
    return write_png(width, height, shape, rows);
}

std::vector<ImageFixture> png_filter_fixtures() {
    struct Kind {
        const char* name;
        int color, depth;
        unsigned ch;
        PixelLayout layout;
    };
    // PNG filters look back by the size of a whole pixel, and these kinds cover distances of 1, 2,
    // 3, 4, 6 and 8 bytes. With the five filters below that makes 30 fixtures.
    const Kind kinds[] = {
        {"grey 8", PNG_COLOR_TYPE_GRAY, 8, 1, PixelLayout::L8},
        {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, PixelLayout::La8},
        {"rgb 8", PNG_COLOR_TYPE_RGB, 8, 3, PixelLayout::Rgb8},
        {"rgba 8", PNG_COLOR_TYPE_RGBA, 8, 4, PixelLayout::Rgba8},
        {"rgb 16", PNG_COLOR_TYPE_RGB, 16, 3, PixelLayout::Rgb16},
        {"rgba 16", PNG_COLOR_TYPE_RGBA, 16, 4, PixelLayout::Rgba16},
    };
    const std::pair<const char*, int> filters[] = {{"none", PNG_FILTER_NONE},
                                                   {"sub", PNG_FILTER_SUB},
                                                   {"up", PNG_FILTER_UP},
                                                   {"average", PNG_FILTER_AVG},
                                                   {"paeth", PNG_FILTER_PAETH}};
    std::vector<ImageFixture> out;
    for (const Kind& k : kinds) {
        for (const auto& [fname, filter] : filters) {
            PngShape shape;
            shape.filters = filter;
            out.push_back(
                png_plain(std::string("png ") + k.name + " " + fname, k.color, k.depth, k.ch, k.layout, shape));
        }
    }
    return out;
}

// The order shows outside: write_seeds numbers its files by position, so a fixture added in the
// middle renames the seeds after it.
std::vector<ImageFixture> image_fixtures() {
    std::vector<ImageFixture> f;
    f.push_back(png_plain("png rgba 8-bit", PNG_COLOR_TYPE_RGBA, 8, 4, PixelLayout::Rgba8));
    f.push_back(png_plain("png rgb 8-bit", PNG_COLOR_TYPE_RGB, 8, 3, PixelLayout::Rgb8));
    f.push_back(png_plain("png grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, 1, PixelLayout::L8));
    f.push_back(png_plain("png grey+alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, PixelLayout::La8));
    f.push_back(png_plain("png grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, 1, PixelLayout::L16));
    f.push_back(png_plain("png grey+alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, PixelLayout::La16));
    f.push_back(png_plain("png rgb 16-bit", PNG_COLOR_TYPE_RGB, 16, 3, PixelLayout::Rgb16));
    f.push_back(png_plain("png rgba 16-bit", PNG_COLOR_TYPE_RGBA, 16, 4, PixelLayout::Rgba16));
    PngShape interlaced;
    interlaced.interlace = true;
    f.push_back(png_plain("png rgb interlaced", PNG_COLOR_TYPE_RGB, 8, 3, PixelLayout::Rgb8, interlaced));
    PngShape split;
    // libpng writes an IDAT chunk whenever its buffer of 64 bytes is full, so the reader has to
    // join the compressed data across chunks.
    split.idat_size = 64;
    split.level = 9;
    f.push_back(png_plain("png rgba in many IDAT chunks", PNG_COLOR_TYPE_RGBA, 8, 4, PixelLayout::Rgba8, split));
    f.push_back(png_palette(false));
    f.push_back(png_palette(true));
    f.push_back(png_grey_1bit());
    f.push_back(png_grey_trns());
    f.push_back(jpeg(false, false));
    f.push_back(jpeg(true, false));
    f.push_back(jpeg(false, true));
    f.push_back(jpeg_cmyk());
    f.push_back(gif(false, false));
    f.push_back(gif(true, true));
    f.push_back(webp(false, true));
    f.push_back(webp(true, true));
    f.push_back(webp(false, false));
    f.push_back(webp(true, false));
    f.push_back(webp_animated());
    for (auto& t : tiffs()) f.push_back(std::move(t));
    f.push_back(tga(1, false));
    f.push_back(tga(3, true));
    f.push_back(tga(4, true));
    f.push_back(bmp(3));
    f.push_back(bmp(4));
    f.push_back(hdr());
    f.push_back(dds_dxt(squish::kDxt1, "DXT1"));
    f.push_back(dds_dxt(squish::kDxt3, "DXT3"));
    f.push_back(dds_dxt(squish::kDxt5, "DXT5"));
    f.push_back(dds_bgra());
    for (auto& i : icos()) f.push_back(std::move(i));
    f.push_back(exr(false));
    f.push_back(exr(true));
    f.push_back(farbfeld());
    f.push_back(qoi(3));
    f.push_back(qoi(4));
    // Together these cover the kinds 1 to 7. Maxval 15 and 1000 need real scaling, while 255 and
    // 65535 already fill their range.
    f.push_back(pnm(1, 1, 1, "pbm"));
    f.push_back(pnm(2, 1, 15, "pgm"));
    f.push_back(pnm(3, 3, 255, "ppm"));
    f.push_back(pnm(4, 1, 1, "pbm"));
    f.push_back(pnm(5, 1, 255, "pgm"));
    f.push_back(pnm(5, 1, 65535, "pgm"));
    f.push_back(pnm(6, 3, 1000, "pnm"));
    f.push_back(pnm(7, 4, 255, "pam"));
    f.push_back(pnm(7, 2, 255, "pam"));
    return f;
}

}  // namespace velmora::test
