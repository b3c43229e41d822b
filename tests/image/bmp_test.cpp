// Every BMP variant common writers produce: the files in fixtures/bmp come from ImageMagick
// (scripts/make-bmp-fixtures.sh), the rest are made from them here where no common writer
// makes that variant on its own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_read.h"
#include "support/test_support.h"

namespace velmora::image {
namespace {

using Buffer = std::vector<std::uint8_t>;
using Rgba = std::array<int, 4>;

// Each list is repeated over the 7x5 picture in reading order: pixel (x, y) has colour (x + 7 * y)
// % size. In kEight, pixel (1, 2) is entry 15 % 8 = 7, white.
const std::vector<Rgba> kTwo{{0, 0, 0, 255}, {255, 255, 255, 255}};
const std::vector<Rgba> kEight{{0, 0, 0, 255},     {255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                               {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}, {255, 255, 255, 255}};
// Channels and alpha are only 0 or 255, so the values survive formats with as little as one bit of
// alpha or four bits per colour exactly.
const std::vector<Rgba> kAlpha{{255, 0, 0, 255},   {0, 255, 0, 0}, {0, 0, 255, 255},
                               {255, 255, 255, 0}, {0, 0, 0, 255}, {255, 255, 0, 255}};
// Values such as 128, 10 and 200 need the full eight bits of a channel, so this list is used with
// 32-bit files only.
const std::vector<Rgba> kHalfAlpha{
    {255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 255}, {255, 255, 255, 0}, {10, 20, 30, 200}};

// The same colours, every one opaque.
std::vector<Rgba> opaque(std::vector<Rgba> colours) {
    for (Rgba& c : colours) c[3] = 255;
    return colours;
}

// 27 colours with blue changing fastest, so entry 1 is {0, 0, 128}. That is more than a 4-bit
// palette can hold.
std::vector<Rgba> many() {
    std::vector<Rgba> out;
    for (int r : {0, 128, 255})
        for (int g : {0, 128, 255})
            for (int b : {0, 128, 255}) out.push_back({r, g, b, 255});
    return out;
}

Buffer fixture(const std::string& name) { return test::read_bytes(test::fixtures_dir() / "bmp" / name); }

// BMP fields are little-endian. Each byte is widened before the shift, since a byte of 0x80 or
// more shifted by 24 would not fit in an int. The caller makes sure that four bytes exist at the
// position.
std::uint32_t le32(const Buffer& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
// Overwrites four bytes in place and never grows the buffer, so the field must already be there.
void put32(Buffer& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void insert(Buffer& b, std::size_t at, const Buffer& bytes) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
}
Buffer words(std::initializer_list<std::uint32_t> values) {
    Buffer out(4 * values.size());
    std::size_t at = 0;
    for (std::uint32_t v : values) put32(out, (at++) * 4, v);
    return out;
}

// Top-down rows: the same file with its rows in the other order and a negative height.
Buffer top_down(Buffer b) {
    // Fields used throughout these helpers: pixel data offset at 10, header size at 14, width at
    // 18, height at 22, bits per pixel at 28, compression at 30.
    const std::uint32_t offset = le32(b, 10), w = le32(b, 18), h = le32(b, 22);
    // Rows are padded to a multiple of four bytes: 7 pixels of 24 bits are 168 bits, (168 + 31) /
    // 32 * 4 = 24 bytes, three of them padding.
    const std::size_t stride = (std::size_t{w} * b[28] + 31) / 32 * 4;
    Buffer flipped(b.begin(), b.begin() + offset);
    for (std::uint32_t r = 0; r < h; ++r) {
        const auto from = b.begin() + static_cast<std::ptrdiff_t>(offset + (h - 1 - r) * stride);
        flipped.insert(flipped.end(), from, from + static_cast<std::ptrdiff_t>(stride));
    }
    // A height of 5 becomes -5, stored as 0xfffffffb.
    put32(flipped, 22, static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)));
    return flipped;
}

// A gap between the headers and the pixel data, as some writers leave.
Buffer with_gap(Buffer b, std::size_t gap) {
    const std::uint32_t offset = le32(b, 10);
    // The filler is not zero, so a decoder that ignored the offset and read straight after the
    // headers would get wrong colours.
    insert(b, offset, Buffer(gap, 0xee));
    put32(b, 10, offset + static_cast<std::uint32_t>(gap));
    return b;
}

// A V5 bit-fields file with a shorter header: 40 bytes and the masks after it, or V4's 108.
Buffer shorter_header(Buffer b, std::uint32_t size) {
    const std::uint32_t offset = le32(b, 10);
    // The red, green and blue masks, 12 bytes, lie 40 bytes into the V5 header. They are copied
    // first because cutting down to 40 bytes removes them.
    Buffer masks(b.begin() + 54, b.begin() + 66);
    b.erase(b.begin() + 14 + size, b.begin() + 14 + 124);
    put32(b, 14, size);
    // The pixels move forward by the bytes cut: 84 for a 40-byte header, of which the 12 bytes of
    // masks are given back below, and 16 for V4's 108.
    std::uint32_t new_offset = offset - (124 - size);
    if (size == 40) {
        insert(b, 54, masks);
        new_offset += 12;
    }
    put32(b, 10, new_offset);
    return b;
}

// A V5 32-bit file as BI_RGB, its header's alpha mask set to `alpha`.
Buffer bi_rgb(Buffer b, std::uint32_t alpha) {
    put32(b, 30, 0);
    // The alpha mask sits 52 bytes into the header, so a later cut to 56 bytes keeps it and a cut
    // to 52 loses it. The cases with those sizes expect alpha and no alpha accordingly.
    put32(b, 66, alpha);
    return b;
}

// BI_ALPHABITFIELDS: a 40-byte 32-bit file with its four masks after the header.
Buffer alpha_bitfields(Buffer b) {
    put32(b, 30, 6);
    // Masks go in the order red, green, blue, alpha. Their 16 bytes push the pixels back, hence
    // the new offset below.
    insert(b, 54, words({0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}));
    put32(b, 10, le32(b, 10) + 16);
    return b;
}

// An OS/2 2.x file: the 64-byte header.
Buffer os2_v2(Buffer b) {
    put32(b, 14, 64);
    // The first 40 bytes keep their layout; 24 zero bytes fill the header up to 64.
    insert(b, 54, Buffer(24, 0));
    put32(b, 10, le32(b, 10) + 24);
    return b;
}

// RLE4 from the 4-bit file: per row four pixels as a literal, the rest as runs, an end of line.
Buffer rle4(Buffer b) {
    const std::uint32_t offset = le32(b, 10), w = le32(b, 18), h = le32(b, 22);
    const std::size_t stride = (std::size_t{w} * 4 + 31) / 32 * 4;
    Buffer out(b.begin(), b.begin() + offset);
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint8_t* row = b.data() + offset + r * stride;
        // A zero followed by a count of three or more starts a literal; 0, 1 and 2 are escape
        // codes there. The picture must therefore be at least four pixels wide.
        out.insert(out.end(), {0, 4, row[0], row[1]});  // 4 pixels in 2 bytes: no padding
        for (std::uint32_t x = 4; x < w; ++x) {
            // The left pixel of each pair is in the high half of the byte, so even x takes the
            // upper four bits.
            const std::uint8_t nibble = x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0f;
            // A run of length one, with the colour in both halves: index 5 becomes the bytes 1,
            // 0x55. A row of 7 takes 4 + 3 * 2 + 2 = 12 bytes.
            out.insert(out.end(), {1, static_cast<std::uint8_t>(nibble << 4 | nibble)});
        }
        out.insert(out.end(), {0, 0});
    }
    // End of bitmap, after the end of line of the last row.
    out.insert(out.end(), {0, 1});
    // Compression 2 is RLE4. The file size at byte 2 is set again because the encoded rows differ
    // in length from the plain ones.
    put32(out, 30, 2);
    put32(out, 2, static_cast<std::uint32_t>(out.size()));
    return out;
}

TEST(Bmp, EveryVariantLoads) {
    struct Case {
        std::string name;
        Buffer bytes;
        std::vector<Rgba> colours;
        bool alpha;
    };
    // The alpha flag decides the expected layout. Where it is false the colours must all be
    // opaque, because a pixel without an alpha channel is compared as 255.
    const std::vector<Case> cases{
        {"BMP3 1 bit", fixture("bmp3_1bit.bmp"), kTwo, false},
        {"BMP3 4 bit", fixture("bmp3_4bit.bmp"), kEight, false},
        {"BMP3 8 bit", fixture("bmp3_8bit.bmp"), many(), false},
        {"BMP3 8 bit RLE8", fixture("bmp3_8bit_rle.bmp"), many(), false},
        {"BMP3 RLE4", rle4(fixture("bmp3_4bit.bmp")), kEight, false},
        {"BMP3 24 bit", fixture("bmp3_24bit.bmp"), kEight, false},
        // BI_RGB with a 40-byte header: the fourth byte is reserved, whatever a writer put there.
        {"BMP3 32 bit, alpha in the reserved byte", fixture("bmp3_32bit_alpha.bmp"), opaque(kHalfAlpha), false},
        {"BMP3 32 bit top-down", top_down(fixture("bmp3_32bit_alpha.bmp")), opaque(kHalfAlpha), false},
        {"BMP3 24 bit top-down", top_down(fixture("bmp3_24bit.bmp")), kEight, false},
        {"BMP3 alpha bit fields", alpha_bitfields(fixture("bmp3_32bit_alpha.bmp")), kHalfAlpha, true},
        {"BMP3 RGB565 with masks after the header", shorter_header(fixture("bmp5_rgb565.bmp"), 40), kEight, false},
        {"BMP2 (OS/2 1.x) 24 bit", fixture("bmp2_24bit.bmp"), kEight, false},
        {"BMP2 (OS/2 1.x) 8 bit", fixture("bmp2_8bit.bmp"), many(), false},
        {"OS/2 2.x 24 bit", os2_v2(fixture("bmp3_24bit.bmp")), kEight, false},
        {"BMP5 8 bit", fixture("bmp5_8bit.bmp"), many(), false},
        {"BMP5 24 bit", fixture("bmp5_24bit.bmp"), kEight, false},
        {"BMP5 RGB555", fixture("bmp5_rgb555.bmp"), kEight, false},
        {"BMP5 RGB565", fixture("bmp5_rgb565.bmp"), kEight, false},
        {"BMP5 ARGB1555", fixture("bmp5_argb1555.bmp"), kAlpha, true},
        {"BMP5 ARGB4444", fixture("bmp5_argb4444.bmp"), kAlpha, true},
        {"BMP5 32 bit bit fields", fixture("bmp5_32bit_alpha.bmp"), kHalfAlpha, true},
        {"BMP5 32 bit, pixels after a gap", with_gap(fixture("bmp5_32bit_alpha.bmp"), 16), kHalfAlpha, true},
        {"BMP4 32 bit bit fields", shorter_header(fixture("bmp5_32bit_alpha.bmp"), 108), kHalfAlpha, true},
        // BI_RGB with a header that declares alpha in the fourth byte, or declares none.
        {"BMP5 32 bit BI_RGB, alpha mask", bi_rgb(fixture("bmp5_32bit_alpha.bmp"), 0xff000000), kHalfAlpha, true},
        {"BMP4 32 bit BI_RGB, alpha mask", shorter_header(bi_rgb(fixture("bmp5_32bit_alpha.bmp"), 0xff000000), 108),
         kHalfAlpha, true},
        {"56-byte header 32 bit BI_RGB, alpha mask",
         shorter_header(bi_rgb(fixture("bmp5_32bit_alpha.bmp"), 0xff000000), 56), kHalfAlpha, true},
        {"BMP5 32 bit BI_RGB, no alpha mask", bi_rgb(fixture("bmp5_32bit_alpha.bmp"), 0), opaque(kHalfAlpha), false},
        {"BMP5 32 bit BI_RGB, alpha mask over a colour", bi_rgb(fixture("bmp5_32bit_alpha.bmp"), 0xff),
         opaque(kHalfAlpha), false},
        {"BMP 52-byte header 32 bit BI_RGB", shorter_header(bi_rgb(fixture("bmp5_32bit_alpha.bmp"), 0xff000000), 52),
         opaque(kHalfAlpha), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = decode_image_bytes(c.bytes);
        ASSERT_TRUE(image.has_value()) << image.error();
        ASSERT_EQ(image->width(), 7u);
        ASSERT_EQ(image->height(), 5u);
        ASSERT_EQ(image->layout(), c.alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
        const unsigned ch = image->channels();
        for (std::uint32_t y = 0; y < 5; ++y) {
            for (std::uint32_t x = 0; x < 7; ++x) {
                const Rgba& want = c.colours[(x + 7 * y) % c.colours.size()];
                const std::uint8_t* px = image->row(y) + std::size_t{x} * ch;
                const int a = ch == 4 ? px[3] : 255;
                // Alpha is compared before the colour, so a pixel that wrongly came out
                // transparent fails here instead of being skipped by the next line.
                ASSERT_EQ(a, want[3]) << x << "," << y;
                if (a == 0) continue;  // the colour of a transparent pixel is free
                ASSERT_EQ((Rgba{px[0], px[1], px[2], a}), want) << x << "," << y;
            }
        }
        // The size is also read from a file by the function that only reports dimensions; a
        // top-down file has to give 5 there, not -5.
        test::ScratchDir dir;
        test::write_bytes(dir / "picture.bmp", c.bytes);
        EXPECT_EQ(read_image_dimensions(dir / "picture.bmp"), (Dimensions{7, 5}));
    }
}

TEST(Bmp, DamagedFilesSayWhatIsWrong) {
    const Buffer good = fixture("bmp3_24bit.bmp");
    // Every case damages one field of a fresh copy. Depth at 28 is only 16 bits wide, so writing
    // it also puts zeros, the value of BI_RGB, into the lower half of the compression field.
    auto patched = [&](std::size_t at, std::uint32_t v) {
        Buffer b = good;
        put32(b, at, v);
        return b;
    };
    const std::string prefix = "Format error decoding Bmp: ";
    // 100 bytes hold the headers but not the 5 * 24 = 120 bytes of rows, while 30 bytes end inside
    // the header. RLE8 fails because the file has 24 bits per pixel. A width of 40000000 would
    // need 600 million bytes as RGB, so the memory limit answers before the missing pixels do, and
    // without the format prefix.
    const std::vector<std::pair<Buffer, std::string>> cases{
        {Buffer(good.begin(), good.begin() + 100), prefix + "unexpected end of file"},
        {Buffer(good.begin(), good.begin() + 30), prefix + "unexpected end of file"},
        {patched(14, 41), prefix + "unknown BMP header size"},
        {patched(18, 0), prefix + "invalid image dimensions"},
        {patched(22, 0), prefix + "invalid image dimensions"},
        {patched(28, 7), prefix + "unsupported bit depth"},
        {patched(30, 9), prefix + "unsupported compression"},
        {patched(30, 1), prefix + "invalid RLE8 image"},
        {patched(10, 5000), prefix + "unexpected end of file"},
        {patched(18, 40000000), "Memory limit exceeded"},
    };
    for (const auto& [bytes, text] : cases) {
        const auto image = decode_image_bytes(bytes);
        ASSERT_FALSE(image.has_value()) << text;
        EXPECT_EQ(image.error(), text);
    }
}

}  // namespace
}  // namespace velmora::image
