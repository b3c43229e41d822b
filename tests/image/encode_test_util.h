/*
 * Makes repeatable test pictures and reads encoded files back without the project's own decoders.
 * photo_like fills a RasterImage from a seed, and big_endian_samples turns its samples into the
 * byte order of a PNG, ready to compare with what the two PNG readers return. read_png_by_hand
 * parses chunks and filters itself and raises test failures on the spot, while
 * read_png_with_libpng leaves the parsing to libpng and reports through an ok flag.
 * decode_jpeg_rgb does the like for JPEG with TurboJPEG.
 */
#pragma once
// Test images and independent readers for written PNG and JPEG files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "image/raster_image.h"

namespace velmora::image::testing_util {

// Each byte is widened to unsigned first; shifted as a plain int, a leading byte of 0x80 or more
// would reach the sign bit. The bytes 00 00 01 2c give 300.
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline unsigned be16(const std::uint8_t* p) { return unsigned{p[0]} << 8 | p[1]; }

// Smooth gradients plus a little noise, like an enlarged photo; every channel differs.
inline RasterImage photo_like(std::uint32_t w, std::uint32_t h, PixelLayout layout, std::uint32_t seed = 1) {
    RasterImage img(w, h, layout);
    const unsigned ch = channel_count(layout);
    std::uint32_t state = seed * 2654435761u + 12345;
    auto noise = [&] {
        state = state * 1664525u + 1013904223u;
        // Uses the top three bits because the low bits of such a generator repeat after a few
        // steps.
        return static_cast<int>(state >> 29) - 4;  // -4..3
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (unsigned c = 0; c < ch; ++c) {
                // The value stays within 0.1 to 0.9, so 8-bit samples lie between 25 and 229
                // before the noise and are not flattened at 0 or 255. The channel number changes
                // both frequency and phase.
                const double base =
                    0.5 + 0.4 * std::sin((x * (c + 1) + y * 0.7) * 0.01 + c) * std::cos((y * (3 - c % 3)) * 0.013);
                const std::size_t i = (std::size_t{y} * w + x) * ch + c;
                // Only 8-bit and 16-bit layouts fit here; there is no branch for floating-point
                // samples.
                if (bytes_per_sample(layout) == 1) {
                    img.samples<std::uint8_t>()[i] =
                        static_cast<std::uint8_t>(std::clamp(int(base * 255) + noise(), 0, 255));
                } else {
                    img.samples<std::uint16_t>()[i] =
                        static_cast<std::uint16_t>(std::clamp(int(base * 65535) + noise() * 97, 0, 65535));
                }
            }
        }
    }
    return img;
}

// The samples as a PNG stores them: 16-bit values most significant byte first.
inline std::vector<std::uint8_t> big_endian_samples(const RasterImage& img) {
    std::vector<std::uint8_t> out(img.bytes().begin(), img.bytes().end());
    if (bytes_per_sample(img.layout()) == 2) {
        // Swapping each pair takes the samples to be little-endian in memory: 0x1234, held as 34
        // 12, becomes 12 34.
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    }
    return out;
}

struct PngFile {
    std::uint32_t width = 0, height = 0;
    // No valid header holds -1, so a file without IHDR cannot pass for a grey or a non-interlaced
    // one, which are both 0.
    int bit_depth = 0, colour_type = -1, interlace = -1;
    std::vector<std::string> chunk_types;
    std::vector<std::uint8_t> samples;       // unfiltered, as stored
    std::vector<std::uint8_t> filter_types;  // one per row
};

// Walks the chunks (checking every CRC), inflates the IDAT stream and undoes the filters.
inline PngFile read_png_by_hand(const std::vector<std::uint8_t>& bytes) {
    PngFile f;
    static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::memcmp(bytes.data(), sig, 8), 0);
    std::vector<std::uint8_t> idat;
    std::size_t pos = 8;
    while (pos + 12 <= bytes.size()) {
        const std::uint32_t len = be32(&bytes[pos]);
        EXPECT_LE(pos + 12 + len, bytes.size());
        // A chunk that claims more than the file holds ends the walk before its data is touched.
        // pos then stays short of the end, so the check after the loop fails as well.
        if (pos + 12 + len > bytes.size()) break;
        const std::string type(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
        const std::uint8_t* data = &bytes[pos + 8];
        // The CRC is chained over the type and then the data; the length field is not part of it.
        const auto crc = static_cast<std::uint32_t>(crc32(crc32(0, &bytes[pos + 4], 4), data, len));
        EXPECT_EQ(crc, be32(data + len)) << "CRC of " << type;
        // A run of one type is listed once, but two IDAT runs with another chunk between them
        // still show as two entries.
        if (f.chunk_types.empty() || f.chunk_types.back() != type) f.chunk_types.push_back(type);
        if (type == "IHDR") {
            f.width = be32(data);
            f.height = be32(data + 4);
            f.bit_depth = data[8];
            f.colour_type = data[9];
            EXPECT_EQ(data[10], 0);
            EXPECT_EQ(data[11], 0);
            f.interlace = data[12];
        } else if (type == "IDAT") {
            // Chunk borders mean nothing to the image data: the pieces joined in file order form
            // one zlib stream.
            idat.insert(idat.end(), data, data + len);
        }
        pos += 12 + len;
    }
    EXPECT_EQ(pos, bytes.size()) << "bytes after the last chunk";

    const unsigned channels = f.colour_type == 0 ? 1 : f.colour_type == 4 ? 2 : f.colour_type == 2 ? 3 : 4;
    // The filters look back by one whole pixel, so 16-bit RGB gives 3 * 2 = 6. The division needs
    // a depth of 8 or 16.
    const std::size_t bpp = channels * static_cast<std::size_t>(f.bit_depth / 8);
    const std::size_t stride = bpp * f.width;
    // Each row has one extra byte for its filter type: Rgb8 at 17 × 5 needs (51 + 1) * 5 = 260
    // bytes. Too much data makes uncompress fail, too little shows in raw_len.
    std::vector<std::uint8_t> raw((stride + 1) * f.height);
    uLongf raw_len = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(raw_len, raw.size());

    f.samples.assign(stride * f.height, 0);
    std::vector<std::uint8_t> zero(stride, 0);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        const std::uint8_t type = raw[(stride + 1) * y];
        f.filter_types.push_back(type);
        const std::uint8_t* in = &raw[(stride + 1) * y + 1];
        std::uint8_t* out = &f.samples[stride * y];
        const std::uint8_t* up = y == 0 ? zero.data() : out - stride;
        for (std::size_t x = 0; x < stride; ++x) {
            // a is the byte to the left, b the one above, c the one above left. They come from
            // restored samples, not from the filtered input, so rows and bytes must be done in
            // order.
            const int a = x >= bpp ? out[x - bpp] : 0;
            const int b = up[x];
            const int c = x >= bpp ? up[x - bpp] : 0;
            int pred = 0;
            switch (type) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                // The sum needs more than 8 bits: 200 and 100 average to 150, while a wrapped sum
                // of 44 would give 22.
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    // Ties go to a, then b, then c, as PNG prescribes. With a = 10, b = 20, c =
                    // 12, p is 18 and the distances are 8, 2 and 6, so b is taken.
                    pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: ADD_FAILURE() << "filter type " << int(type); return f;
            }
            // Wraps modulo 256, as the filters require: 250 + 10 is stored as 4.
            out[x] = static_cast<std::uint8_t>(in[x] + pred);
        }
    }
    return f;
}

struct LibpngImage {
    bool ok = false;
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0;
    std::vector<std::uint8_t> samples;  // as stored (16-bit big-endian)
};

inline LibpngImage read_png_with_libpng(const std::vector<std::uint8_t>& bytes) {
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t pos;
    } reader{&bytes, 0};
    LibpngImage out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    // No error handler was passed above, so an error inside libpng jumps back to this point, where
    // the structs are freed.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        out.ok = false;
        return out;
    }
    // Raises the limits to the largest side a PNG can have.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep data, png_size_t n) {
        auto* r = static_cast<Reader*>(png_get_io_ptr(p));
        // png_error does not return, so the copy below cannot run past the end of the vector.
        if (r->pos + n > r->bytes->size()) png_error(p, "truncated");
        std::memcpy(data, r->bytes->data() + r->pos, n);
        r->pos += n;
    });
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.colour_type = png_get_color_type(png, info);
    // No transformations are requested, so this is the stored row size and 16-bit samples stay
    // big-endian.
    const std::size_t stride = png_get_rowbytes(png, info);
    out.samples.resize(stride * out.height);
    rows.resize(out.height);
    // The row pointers are taken after the resize, which may move the buffer.
    for (std::uint32_t y = 0; y < out.height; ++y) rows[y] = out.samples.data() + stride * y;
    png_read_image(png, rows.data());
    // Reads the chunks behind the pixels too, so ok means the file was good through to IEND.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    out.ok = true;
    return out;
}

struct DecodedJpeg {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

inline DecodedJpeg decode_jpeg_rgb(const std::vector<std::uint8_t>& bytes) {
    DecodedJpeg d;
    tjhandle h = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, bytes.data(), static_cast<unsigned long>(bytes.size()), &d.width, &d.height, &subsamp,
                            &colorspace) == 0) {
        d.rgb.resize(std::size_t(d.width) * d.height * 3);
        // The pitch of 0 means tightly packed rows, which fits the buffer of 3 bytes a pixel. If
        // the header cannot be read, this is skipped and ok stays false.
        d.ok = tjDecompress2(h, bytes.data(), static_cast<unsigned long>(bytes.size()), d.rgb.data(), d.width, 0,
                             d.height, TJPF_RGB, TJFLAG_ACCURATEDCT) == 0;
    }
    tjDestroy(h);
    return d;
}

}  // namespace velmora::image::testing_util
