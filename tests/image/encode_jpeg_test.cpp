/*
 * Checks the JPEG writer byte by byte and the saving functions built on it. walk_jpeg splits a
 * written file into its segments, and expect_fixed_settings compares them with tables that the
 * helpers here compute for a given quality. The banded encoder is held against the serial one, and
 * its sink must see no further call after a failure. The later tests save images to a scratch
 * folder and check format choice, sample conversion, error texts and that a refused save leaves
 * existing files alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/encode_test_util.h"
#include "image/image_write.h"
#include "image/image_write_detail.h"
#include "support/test_support.h"
#include "support/written_bytes.h"

namespace velmora::image {
namespace {

using namespace testing_util;

// Stored row by row, while a file lists its tables in zig-zag order; scaled_table converts by
// looking up each entry through kZigZag.
constexpr std::array<int, 64> kLuma = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                       14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                       18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                       49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChroma = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                         24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in the 8x8 block (row-major) of the k-th coefficient in zig-zag order.
constexpr std::array<int, 64> kZigZag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// DQT order (zig-zag) of an Annex K table scaled for quality q.
std::vector<int> scaled_table(const std::array<int, 64>& base, int q) {
    // Quality must be at least 1, as it is a divisor here. The two branches meet at 50 with factor
    // 100, which leaves the base table unchanged; 49 gives 102, 10 gives 500 and 100 gives 0.
    const int factor = q < 50 ? 5000 / q : 200 - 2 * q;
    std::vector<int> out(64);
    // Adding 50 rounds to the nearest whole number. A base of 16 becomes (16 * 10 + 50) / 100 = 2
    // at quality 95 and 80 at quality 10. The clamp keeps every entry within one byte and above
    // zero: at quality 1 the 16 would be 800 and becomes 255, and at quality 100 every entry
    // becomes 1.
    for (int k = 0; k < 64; ++k) out[k] = std::clamp((base[kZigZag[k]] * factor + 50) / 100, 1, 255);
    return out;
}

// Held the way a file stores it: counts[k] codes have length k + 1, and values lists their symbols
// from the shortest code to the longest. The counts must add up to the number of values.
struct Huffman {
    std::vector<int> counts;  // codes of length 1..16
    std::vector<int> values;
};

// The AC symbol lists of Annex K start with the listed symbols; the rest follow in ascending order.
Huffman ac_table(std::vector<int> counts, std::vector<int> head) {
    // The values start as a copy of head, and head itself stays untouched because the loop below
    // searches it.
    Huffman h{std::move(counts), head};
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 10; ++size) {
            // The high four bits are the run of zeros, the low four the size of the coefficient:
            // run 2 and size 3 give 0x23. Sizes start at 1, so the two symbols of size 0, 0x00 and
            // 0xf0, have to come from head. Together that makes 160 + 2 = 162 symbols.
            const int sym = run << 4 | size;
            if (std::find(head.begin(), head.end(), sym) == head.end()) h.values.push_back(sym);
        }
    }
    return h;
}

// The class is 0 for DC and 1 for AC, numbered as in the file's table headers; id 0 is luma and
// any other id gives chroma. The AC heads fill the codes of up to 15 bits, and the last count
// covers the ascending rest: 37 + 0x7d = 162 for luma and 43 + 0x77 = 162 for chroma.
const Huffman& standard_table(int cls, int id) {
    static const Huffman dc_luma{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    static const Huffman dc_chroma{{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    static const Huffman ac_luma =
        ac_table({0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
                 {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
                  0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
                  0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82});
    static const Huffman ac_chroma =
        ac_table({0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                 {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
                  0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
                  0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1});
    if (cls == 0) return id == 0 ? dc_luma : dc_chroma;
    return id == 0 ? ac_luma : ac_chroma;
}

// What a marker walk finds in a JPEG file.
struct JpegFile {
    std::vector<int> markers;  // in file order, entropy-coded data skipped
    std::vector<std::uint8_t> app0;
    // Values are appended, so a table defined twice under one id ends up with 128 entries and
    // fails the comparison.
    std::array<std::vector<int>, 4> quant;  // by table id
    // -1 means that no table with this id was seen, which keeps it apart from 0, the mark of 8-bit
    // entries.
    std::array<int, 4> quant_precision{-1, -1, -1, -1};
    std::vector<std::uint8_t> sof;
    std::vector<std::uint8_t> sos;
    std::array<std::array<Huffman, 4>, 2> huffman;  // [class][id]
    bool ends_with_eoi = false;
};

// Steps from marker to marker, storing the payloads that the tests compare. At the top of each
// turn pos stands on a marker; a segment's length moves it to the next one, and after the scan
// header the coded data is searched for the next real marker. It uses EXPECT because ASSERT cannot
// be used in a function that returns a value; on a bad file the caller gets what was collected so
// far.
JpegFile walk_jpeg(const std::vector<std::uint8_t>& b) {
    JpegFile f;
    EXPECT_GE(b.size(), 4u);
    EXPECT_EQ(b[0], 0xff);
    EXPECT_EQ(b[1], 0xd8);
    f.markers.push_back(0xd8);
    std::size_t pos = 2;
    while (pos + 2 <= b.size()) {
        EXPECT_EQ(b[pos], 0xff) << "at " << pos;
        if (b[pos] != 0xff) return f;
        const int marker = b[pos + 1];
        f.markers.push_back(marker);
        if (marker == 0xd9) {
            // True only if the end marker is the last thing in the file, so leftover bytes behind
            // it are noticed.
            f.ends_with_eoi = pos + 2 == b.size();
            return f;
        }
        if (pos + 4 > b.size()) break;
        const std::size_t len = be16(&b[pos + 2]);
        // The stored length counts its own two bytes but not the marker: a length of 16 means 14
        // bytes of payload, from pos + 4 up to pos + 18. The end is capped at the file's end in
        // case the length claims more.
        const std::vector<std::uint8_t> seg(b.begin() + pos + 4, b.begin() + std::min(b.size(), pos + 2 + len));
        pos += 2 + len;
        if (marker == 0xe0) f.app0 = seg;
        if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) f.sof = seg;
        if (marker == 0xdb) {
            // One segment may hold several tables, so the loop runs until the payload is used up.
            // Each table is one byte of precision and id followed by 64 entries of one or two
            // bytes, a step of 65 or 129.
            for (std::size_t i = 0; i < seg.size();) {
                const int pq = seg[i] >> 4, tq = seg[i] & 15;
                f.quant_precision[tq & 3] = pq;
                for (int k = 0; k < 64; ++k)
                    f.quant[tq & 3].push_back(pq == 0 ? seg[i + 1 + k] : be16(&seg[i + 1 + 2 * k]));
                i += 1 + 64 * (pq + 1);
            }
        }
        if (marker == 0xc4) {
            // Each table is a class and id byte, 16 counts and as many symbols as the counts add
            // up to. A DC table with 12 symbols therefore takes 17 + 12 = 29 bytes.
            for (std::size_t i = 0; i < seg.size();) {
                Huffman h;
                int total = 0;
                for (int k = 0; k < 16; ++k) total += seg[i + 1 + k], h.counts.push_back(seg[i + 1 + k]);
                h.values.assign(seg.begin() + i + 17, seg.begin() + i + 17 + total);
                f.huffman[(seg[i] >> 4) & 1][seg[i] & 3] = h;
                i += 17 + total;
            }
        }
        if (marker == 0xda) {
            // Leaves pos at the first 0xff followed by neither 0 nor a restart number, so the
            // outer loop reads it as the next marker. If there is none, pos stops at the last
            // byte, the outer loop ends and the missing end marker is reported.
            f.sos = seg;
            // Skip the entropy-coded data: stuffed zeros and restart markers belong to it.
            while (pos + 1 < b.size() &&
                   !(b[pos] == 0xff && b[pos + 1] != 0 && (b[pos + 1] < 0xd0 || b[pos + 1] > 0xd7)))
                ++pos;
        }
    }
    ADD_FAILURE() << "no EOI";
    return f;
}

// The quality is the one actually used, after limiting it to 1 to 100, not the one asked for;
// scaled_table would divide by zero on a 0.
void expect_fixed_settings(const JpegFile& f, int width, int height, int quality) {
    // SOI, APP0, the two tables, the frame, the four Huffman tables, one scan, EOI; nothing else.
    EXPECT_EQ(f.markers, (std::vector<int>{0xd8, 0xe0, 0xdb, 0xdb, 0xc0, 0xc4, 0xc4, 0xc4, 0xc4, 0xda, 0xd9}));
    EXPECT_TRUE(f.ends_with_eoi);
    // The identifier with its NUL, version 1.2, no density unit, a 1 : 1 pixel ratio and no
    // thumbnail.
    const std::vector<std::uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(f.app0, jfif);
    EXPECT_EQ(f.quant_precision[0], 0);
    EXPECT_EQ(f.quant_precision[1], 0);
    EXPECT_EQ(f.quant[0], scaled_table(kLuma, quality)) << "quality " << quality;
    EXPECT_EQ(f.quant[1], scaled_table(kChroma, quality)) << "quality " << quality;
    // Sample precision, then height before width, high byte first: 67 x 45 is written 0, 45, 0,
    // 67. Each of the three components follows with its id, sampling 0x11 (1 x 1, so colour keeps
    // full resolution) and quantisation table, 0 for the first and 1 for the other two.
    const std::vector<std::uint8_t> sof = {8,
                                           std::uint8_t(height >> 8),
                                           std::uint8_t(height),
                                           std::uint8_t(width >> 8),
                                           std::uint8_t(width),
                                           3,
                                           1,
                                           0x11,
                                           0,
                                           2,
                                           0x11,
                                           1,
                                           3,
                                           0x11,
                                           1};
    EXPECT_EQ(f.sof, sof);
    // Each component id comes with its DC and AC table numbers in one byte: luma uses the pair 0,
    // both colours the pair 1. The end, 0, 63, 0, is a single scan over all coefficients, as
    // baseline JPEG requires.
    EXPECT_EQ(f.sos, (std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    for (int cls = 0; cls < 2; ++cls) {
        for (int id = 0; id < 2; ++id) {
            EXPECT_EQ(f.huffman[cls][id].counts, standard_table(cls, id).counts) << cls << id;
            EXPECT_EQ(f.huffman[cls][id].values, standard_table(cls, id).values) << cls << id;
        }
    }
}

double mean_abs_error(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Buffers that cannot be compared get a huge error, so the callers' upper bound fails instead
    // of the loop reading past the shorter one.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

TEST(EncodeJpeg, FixedSettingsAtEachQuality) {
    struct Case {
        int quality;  // asked for
        int used;     // the tables must be those of this quality
        double max_error;
    };
    // 0 must act as 1, and 101 and 255 as 100. The values 49, 50 and 51 surround the point where
    // the scaling formula changes branch. The error bounds loosen as the quality drops.
    const std::vector<Case> cases = {{0, 1, 40},  {1, 1, 40},  {10, 10, 12},  {49, 49, 6},   {50, 50, 6},
                                     {51, 51, 6}, {95, 95, 2}, {100, 100, 2}, {101, 100, 2}, {255, 100, 2}};
    // Neither side is a multiple of 8 (67 = 8 * 8 + 3, 45 = 5 * 8 + 5), so the partly filled
    // blocks at the right and bottom edges are exercised as well.
    const RasterImage img = photo_like(67, 45, PixelLayout::Rgb8);
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        const auto jpg = test::jpeg_file_bytes(img, static_cast<std::uint8_t>(c.quality));
        ASSERT_TRUE(jpg) << jpg.error();
        expect_fixed_settings(walk_jpeg(*jpg), 67, 45, c.used);
        const DecodedJpeg d = decode_jpeg_rgb(*jpg);
        ASSERT_TRUE(d.ok);
        EXPECT_LT(mean_abs_error(d.rgb, std::vector<std::uint8_t>(img.bytes().begin(), img.bytes().end())),
                  c.max_error);
    }
}

// The banded encode must give libjpeg-turbo's serial bytes: sizes off the 8 x 8 grid, flat areas
// (long zero runs), noise (large coefficients, many 0xFF bytes) and every band count.
TEST(EncodeJpeg, BandsGiveTheSerialEncodersBytes) {
    const auto picture = [](std::uint32_t w, std::uint32_t h) {
        RasterImage img(w, h, PixelLayout::Rgb8);
        // The noise is seeded from the size, so a failing case gives the same picture on every
        // run.
        std::uint32_t s = w * 31 + h;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = img.row(y) + std::size_t{x} * 3;
                s = s * 1664525u + 1013904223u;
                // Tiles of 40 x 24 pixels, one in three of them flat along each row and column of
                // tiles. Pixel (50, 10) lies in tile 1 + 0 and is noisy; (120, 0) lies in tile 3
                // and gets the plain colour 20, 80, 140.
                const bool flat = (x / 40 + y / 24) % 3 == 0;
                for (int c = 0; c < 3; ++c) {
                    p[c] = flat ? static_cast<std::uint8_t>(60 * c + 20)
                                : static_cast<std::uint8_t>((x * (c + 1) + y * 3) ^ (s >> (8 + 4 * c)));
                }
            }
        }
        return img;
    };
    // Runs an encoder with a sink that appends every piece to one vector, so only the joined bytes
    // count and not how they were cut into calls.
    const auto encode = [](auto&& run) {
        std::vector<std::uint8_t> out;
        const Status done = run([&out](std::span<const std::uint8_t> b) -> Status {
            out.insert(out.end(), b.begin(), b.end());
            return {};
        });
        EXPECT_TRUE(done.has_value());
        return out;
    };
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1},      {7, 9},     {8, 8},    {17, 33},
                                                             {333, 1001}, {1000, 37}, {640, 480}};
    for (const auto& [w, h] : sizes) {
        const RasterImage img = picture(w, h);
        for (const int q : {1, 50, 80, 95, 100}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " q" + std::to_string(q));
            const auto quality = static_cast<std::uint8_t>(q);
            // The serial result is the reference for this picture and quality; the thread count
            // must not show in the output.
            const auto serial =
                encode([&](const auto& sink) { return detail::encode_jpeg_serial_to(img, quality, sink); });
            for (const unsigned threads : {1u, 2u, 0u}) {
                const auto banded =
                    encode([&](const auto& sink) { return detail::encode_jpeg_to(img, quality, sink, threads); });
                // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of
                // the contents of both files.
                EXPECT_TRUE(banded == serial)
                    << threads << " threads: " << banded.size() << " vs " << serial.size() << " bytes";
            }
        }
    }
}

// The bands are joined while others are still encoded: a sink that fails stops the joining, its
// error is the answer and nothing more reaches it.
TEST(EncodeJpeg, ASinkThatFailsEndsTheBandedEncode) {
    RasterImage img(640, 960, PixelLayout::Rgb8);
    // The product is shifted and cut to 8 bits, which gives noise that compresses badly. The
    // encoded file has to exceed 200,000 bytes, or the sink with the largest allowance would never
    // fail.
    for (std::size_t i = 0; i < img.size_bytes(); ++i) img.data()[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (const std::size_t fail_after : {std::size_t{0}, std::size_t{1}, std::size_t{200'000}}) {
        for (const unsigned threads : {1u, 2u, 0u}) {
            std::size_t calls = 0;
            std::size_t calls_after_failure = 0;
            std::size_t taken = 0;
            bool failed = false;
            const Status done = detail::encode_jpeg_to(
                img, 95,
                [&](std::span<const std::uint8_t> b) -> Status {
                    ++calls;
                    if (failed) ++calls_after_failure;
                    // The first call is always taken, even with an allowance of 0, so the failure
                    // comes once output has begun. With 0, the first piece raises taken and the
                    // next piece with data is refused.
                    if (taken + b.size() > fail_after && calls > 1) {
                        failed = true;
                        return fail("disk full");
                    }
                    taken += b.size();
                    return {};
                },
                threads);
            ASSERT_FALSE(done) << fail_after << " bytes, " << threads << " threads";
            EXPECT_EQ(done.error(), "disk full");
            // The sink keeps counting after its failure instead of asserting inside the callback,
            // so a single late call is enough to fail here.
            EXPECT_EQ(calls_after_failure, 0u);
        }
    }
}

TEST(EncodeJpeg, Refusals) {
    struct Case {
        std::uint32_t w, h;
        PixelLayout layout;
        std::string error;
    };
    const std::string size = "The Image's dimensions are either too small or too large";
    // 65536 is the first size that does not fit the 16-bit fields of the frame header. 65501 would
    // fit but passes the library's limit, so it gets a different text.
    const std::vector<Case> cases = {
        {0, 4, PixelLayout::Rgb8, size},
        {4, 0, PixelLayout::Rgb8, size},
        {65536, 1, PixelLayout::Rgb8, size},
        {1, 65536, PixelLayout::Rgb8, size},
        // libjpeg's own ceiling lies a little below the format's.
        {65501, 1, PixelLayout::Rgb8, "Maximum supported image dimension is 65500 pixels"},
        {4, 4, PixelLayout::Rgba8, "The encoder or decoder for Jpeg does not support the color type `Rgba8`"},
    };
    // Written as they are (save_output_image would first make Rgb8 of any layout).
    test::ScratchDir dir;
    for (const auto& c : cases) {
        const auto written = write_image_file(RasterImage(c.w, c.h, c.layout), dir / "r.jpg", FileFormat::Jpeg);
        ASSERT_FALSE(written) << c.w << "x" << c.h;
        EXPECT_EQ(written.error(), c.error);
    }
    // None of the refusals may leave a file behind, not even an empty one.
    EXPECT_TRUE(test::files_in(dir.path()).empty());
    // The largest accepted width, which together with the refused 65501 pins the limit from both
    // sides.
    EXPECT_TRUE(write_image_file(RasterImage(65500, 1, PixelLayout::Rgb8), dir / "r.jpg", FileFormat::Jpeg));
}

bool is_png(const std::vector<std::uint8_t>& b) { return b.size() > 8 && b[0] == 0x89 && b[1] == 'P'; }
bool is_jpeg(const std::vector<std::uint8_t>& b) { return b.size() > 3 && b[0] == 0xff && b[1] == 0xd8; }

TEST(SaveOutputImage, TheFormatDecidesNotTheExtension) {
    test::ScratchDir dir;
    const RasterImage img = photo_like(20, 10, PixelLayout::Rgb8);
    // Each format is written under its own extension, under the other's and under an unrelated one
    // or none; the bool says whether PNG is asked for and therefore expected.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.png", true}, {"b.jpg", true}, {"c", true}, {"d.png", false}, {"e.jpg", false}, {"f.webp", false},
    };
    for (const auto& [name, png] : cases) {
        ASSERT_TRUE(save_output_image(img, dir / name, png ? OutputFormat::png : OutputFormat::jpg, 90)) << name;
        const auto bytes = test::read_bytes(dir / name);
        EXPECT_EQ(is_png(bytes), png) << name;
        EXPECT_EQ(is_jpeg(bytes), !png) << name;
    }
}

TEST(SaveOutputImage, RgbaKeepsAlphaInPngAndShowsStoredColourInJpeg) {
    test::ScratchDir dir;
    RasterImage img(24, 16, PixelLayout::Rgba8);
    for (std::size_t i = 0; i < img.size_bytes(); i += 4) {
        // Fully transparent, yet with a distinct colour: blending with a background or multiplying
        // by alpha would lose the 200, 40, 90 that the JPEG must show.
        img.data()[i] = 200, img.data()[i + 1] = 40, img.data()[i + 2] = 90, img.data()[i + 3] = 0;
    }
    ASSERT_TRUE(save_output_image(img, dir / "a.png", OutputFormat::png, 95));
    const LibpngImage png = read_png_with_libpng(test::read_bytes(dir / "a.png"));
    ASSERT_TRUE(png.ok);
    // Colour type 6 is RGB with alpha, so the zero alpha has to come through in the samples
    // compared next.
    EXPECT_EQ(png.colour_type, 6);
    EXPECT_TRUE(png.samples == big_endian_samples(img));

    ASSERT_TRUE(save_output_image(img, dir / "a.jpg", OutputFormat::jpg, 95));
    const auto jpg = test::read_bytes(dir / "a.jpg");
    expect_fixed_settings(walk_jpeg(jpg), 24, 16, 95);
    const DecodedJpeg d = decode_jpeg_rgb(jpg);
    ASSERT_TRUE(d.ok);
    for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
        // A margin of 3 leaves room for the rounding of the colour conversion and quantisation.
        EXPECT_NEAR(d.rgb[i], 200, 3);
        EXPECT_NEAR(d.rgb[i + 1], 40, 3);
        EXPECT_NEAR(d.rgb[i + 2], 90, 3);
    }
}

TEST(SaveOutputImage, Grey16IsSixteenBitPngAndEightBitJpeg) {
    test::ScratchDir dir;
    RasterImage img(16, 8, PixelLayout::L16);
    // Pixels 0 to 63 are rows 0 to 3, 16 to a row; the lower four rows are bright. The high and
    // low bytes differ, so a swapped byte order would show up in the PNG.
    for (std::uint32_t i = 0; i < 16 * 8; ++i) img.samples<std::uint16_t>()[i] = i < 64 ? 0x1234 : 0xfedc;
    ASSERT_TRUE(save_output_image(img, dir / "a.png", OutputFormat::png, 95));
    const LibpngImage png = read_png_with_libpng(test::read_bytes(dir / "a.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colour_type, 0);
    EXPECT_EQ(png.bit_depth, 16);
    EXPECT_TRUE(png.samples == big_endian_samples(img));

    ASSERT_TRUE(save_output_image(img, dir / "a.jpg", OutputFormat::jpg, 95));
    const auto jpg = test::read_bytes(dir / "a.jpg");
    expect_fixed_settings(walk_jpeg(jpg), 16, 8, 95);
    const DecodedJpeg d = decode_jpeg_rgb(jpg);
    ASSERT_TRUE(d.ok);
    // Scales 16 bits to 8 with rounding, as 65535 = 255 * 257. 0x1234 is 4660, and (4660 + 128) /
    // 257 = 18; 0xfedc is 65244 and gives 254.
    const int top = (0x1234 + 128) / 257, bottom = (0xfedc + 128) / 257;
    // Rows 2 to 5, nearest to the step between dark and bright, are left out. Pixel 5 of each row
    // is checked in all three channels, which must agree because the JPEG is written with three
    // components even for grey.
    for (int y : {0, 1, 6, 7}) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(d.rgb[(y * 16 + 5) * 3 + c], y < 4 ? top : bottom, 3) << "row " << y;
        }
    }
}

TEST(SaveOutputImage, TooWideForJpegLeavesTheExistingFileButPngWorks) {
    test::ScratchDir dir;
    // One pixel wider than a JPEG frame header can express, while PNG stores its width in 32 bits.
    const RasterImage img(65536, 2, PixelLayout::Rgb8);
    const RasterImage small = photo_like(9, 7, PixelLayout::Rgb8);
    ASSERT_TRUE(save_output_image(small, dir / "keep.jpg", OutputFormat::jpg, 90));
    const auto kept = test::read_bytes(dir / "keep.jpg");
    for (const char* name : {"wide.jpg", "keep.jpg"}) {
        SCOPED_TRACE(name);
        const auto jpg = save_output_image(img, dir / name, OutputFormat::jpg, 95);
        ASSERT_FALSE(jpg);
        EXPECT_EQ(jpg.error(), "The Image's dimensions are either too small or too large");
    }
    // The refused save must neither truncate the earlier file nor leave a temporary one, so both
    // its bytes and the folder's listing are checked.
    EXPECT_EQ(test::read_bytes(dir / "keep.jpg"), kept);
    EXPECT_EQ(test::files_in(dir.path()), std::vector<std::filesystem::path>{dir / "keep.jpg"});

    ASSERT_TRUE(save_output_image(img, dir / "wide.png", OutputFormat::png, 95));
    const LibpngImage png = read_png_with_libpng(test::read_bytes(dir / "wide.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 65536u);
    EXPECT_EQ(png.height, 2u);
}

TEST(SaveOutputImage, OperatingSystemErrors) {
    test::ScratchDir dir;
    const RasterImage img = photo_like(200, 200, PixelLayout::Rgb8);
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    std::vector<Case> cases = {{dir / "no" / "a.jpg", test::folder_not_found_text()},
                               {dir / "no" / "a.png", test::folder_not_found_text()},
                               {dir.path(), test::is_a_directory_text()}};
#if defined(__linux__)
    // A device is never replaced by a file.
    for (const char* device : {"/dev/full", "/dev/null"}) {
        // Tested for existence first, because a restricted environment may lack one of these
        // devices.
        if (std::filesystem::exists(device)) cases.push_back({device, "Keine reguläre Datei"});
    }
#endif
    for (const auto& c : cases) {
        // The folder and the devices have no .png extension and are therefore tried as JPEG.
        const OutputFormat format = c.path.extension() == ".png" ? OutputFormat::png : OutputFormat::jpg;
        const auto saved = save_output_image(img, c.path, format, 95);
        ASSERT_FALSE(saved) << c.path;
        EXPECT_EQ(saved.error(), c.error) << c.path;
    }
#if defined(__linux__)
    // Checks that none of the saves above has put a regular file in the device's place.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
#endif
}

TEST(ConvertToJpeg, WritesQuality95FromAPng) {
    test::ScratchDir dir;
    // Sixteen bits and alpha in the source, so the conversion has to reduce the samples and drop
    // the alpha before encoding.
    const RasterImage img = photo_like(40, 30, PixelLayout::Rgba16);
    ASSERT_TRUE(write_image_file(img, dir / "src.png", FileFormat::Png));
    // The destination already holds 5000 bytes of other content. If it were overwritten without
    // being cut to the new length, the rest would follow the end marker and walk_jpeg would
    // notice.
    test::write_text(dir / "dst.jpg", std::string(5000, 'x'));
    const auto converted = convert_to_jpeg(dir / "src.png", dir / "dst.jpg");
    ASSERT_TRUE(converted) << converted.error();
    const auto jpg = test::read_bytes(dir / "dst.jpg");
    expect_fixed_settings(walk_jpeg(jpg), 40, 30, 95);
}

TEST(ConvertToJpeg, DecodesBySourceExtension) {
    test::ScratchDir dir;
    const auto jpg = test::jpeg_file_bytes(photo_like(16, 16, PixelLayout::Rgb8), 90);
    ASSERT_TRUE(jpg);
    test::write_bytes(dir / "photo.png", *jpg);  // a JPEG under a PNG name
    // The name selects the PNG decoder, which rejects the JPEG bytes; the content is not used to
    // find another.
    EXPECT_FALSE(convert_to_jpeg(dir / "photo.png", dir / "out.jpg"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg")) << "destination made before the source loaded";
    EXPECT_FALSE(convert_to_jpeg(dir / "absent.png", dir / "out.jpg"));

    // The same bytes under a fitting name do load, so the error that follows can only concern the
    // destination folder.
    test::write_bytes(dir / "photo.jpg", *jpg);
    const auto to_missing_dir = convert_to_jpeg(dir / "photo.jpg", dir / "no" / "out.jpg");
    ASSERT_FALSE(to_missing_dir);
    EXPECT_EQ(to_missing_dir.error(), test::folder_not_found_text());
}

}  // namespace
}  // namespace velmora::image
