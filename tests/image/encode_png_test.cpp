/*
 * Tests the PNG writer by encoding generated pictures and reading the result back by independent
 * routes: a chunk-by-chunk parser, libpng and the project's own decoder. Samples are compared in
 * big-endian order, the order PNG stores them in, so an 8-bit and a 16-bit layout go through the
 * same check. Further tests pin down the filter picked per row, equal bytes on one core, the exact
 * error texts and what is on disk after a failure. The last test drives the band-wise writer
 * through its create, put_band, close or abandon sequence and holds its file against the one
 * written in a single call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "image/encode_test_util.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "support/test_support.h"
#include "support/written_bytes.h"

namespace velmora::image {
namespace {

using namespace testing_util;

// One picture to encode and the header values it must produce. The bit depth is per sample, not
// per pixel, and the colour type is PNG's own code: 0 grey, 2 RGB, 4 grey with alpha, 6 RGB with
// alpha. So Rgba16 expects 16 and 6.
struct PngCase {
    PixelLayout layout;
    std::uint32_t width, height;
    int bit_depth, colour_type;
};

// Every accepted layout, tiny and odd sizes, and images large enough to span several bands.
TEST(EncodePng, WritesEachLayoutExactly) {
    const std::vector<PngCase> cases = {
        {PixelLayout::L8, 1, 1, 8, 0},         {PixelLayout::La8, 3, 2, 8, 4},     {PixelLayout::Rgb8, 17, 5, 8, 2},
        {PixelLayout::Rgba8, 33, 9, 8, 6},     {PixelLayout::L16, 1, 7, 16, 0},    {PixelLayout::La16, 9, 4, 16, 4},
        {PixelLayout::Rgb16, 5, 5, 16, 2},     {PixelLayout::Rgba16, 2, 1, 16, 6}, {PixelLayout::Rgba8, 700, 900, 8, 6},
        {PixelLayout::Rgb16, 400, 500, 16, 2}, {PixelLayout::L8, 70000, 20, 8, 0},  // one row per band
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(layout_name(c.layout)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const RasterImage img = photo_like(c.width, c.height, c.layout);
        const auto png = test::png_file_bytes(img);
        ASSERT_TRUE(png) << png.error();

        const PngFile f = read_png_by_hand(*png);
        // Only critical chunks (every CRC is checked by the walk).
        EXPECT_EQ(f.chunk_types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        // Asked for, our band index follows the image data, and nothing else differs.
        const auto indexed = test::png_file_bytes(img, FileRole::temporary);
        ASSERT_TRUE(indexed);
        EXPECT_EQ(read_png_by_hand(*indexed).chunk_types, (std::vector<std::string>{"IHDR", "IDAT", "vmIX", "IEND"}));
        // IEND has no data, so it takes 12 bytes: length, type and CRC at 4 bytes each. This
        // offset is where IEND starts in the plain file and where the index chunk starts in the
        // other one.
        const std::size_t index_at = png->size() - 12;  // before IEND
        // A chunk's leading length field counts its data only, so 12 is added for the length, type
        // and CRC fields. A length field of 40 would mean 52 extra bytes.
        const std::size_t index_size = 12 + be32(indexed->data() + index_at);
        // This has to stop the test on a mismatch, because the two comparisons below step through
        // the second file by offsets that are in range only if the sizes add up.
        ASSERT_EQ(indexed->size(), png->size() + index_size);
        EXPECT_TRUE(std::equal(png->begin(), png->begin() + index_at, indexed->begin()));
        EXPECT_TRUE(std::equal(png->begin() + index_at, png->end(), indexed->begin() + index_at + index_size));
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_EQ(f.bit_depth, c.bit_depth);
        EXPECT_EQ(f.colour_type, c.colour_type);
        EXPECT_EQ(f.interlace, 0);
        EXPECT_TRUE(f.samples == big_endian_samples(img)) << "unfiltered samples differ";

        // A second reader that shares no code with the hand-written one, so a misreading of the
        // format there cannot hide the same mistake in the encoder.
        const LibpngImage lib = read_png_with_libpng(*png);
        ASSERT_TRUE(lib.ok);
        EXPECT_EQ(lib.bit_depth, c.bit_depth);
        EXPECT_EQ(lib.colour_type, c.colour_type);
        EXPECT_TRUE(lib.samples == big_endian_samples(img)) << "libpng reads other samples";
    }
}

// Checks the intermediate role: the file must stay a valid PNG for all three readers while its
// image data is stored rather than compressed. Each case overwrites the same file name, so nothing
// may be read from it after the next write.
TEST(EncodePng, IntermediateFilesAreStoredPngsEveryReaderReads) {
    struct Case {
        PixelLayout layout;
        std::uint32_t width, height;
    };
    // Several bands, blocks that end mid-row, 16-bit samples, one very wide row a band.
    const Case cases[] = {{PixelLayout::Rgb8, 1500, 900},
                          {PixelLayout::Rgba8, 333, 1001},
                          {PixelLayout::Rgb16, 70, 9},
                          {PixelLayout::L8, 70000, 3}};
    test::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(layout_name(c.layout)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const RasterImage img = photo_like(c.width, c.height, c.layout);
        ASSERT_TRUE(write_image_file(img, dir / "i.png", FileFormat::Png, FileRole::intermediate));
        const std::vector<std::uint8_t> bytes = test::read_bytes(dir / "i.png");
        const PngFile f = read_png_by_hand(bytes);
        EXPECT_EQ(f.chunk_types, (std::vector<std::string>{"IHDR", "IDAT", "vmIX", "IEND"}));
        // The bound allows one filter byte per row, a thousandth of the pixel data and 200 bytes
        // for the chunks. For the 70 x 9 Rgb16 case that is 3780 + 9 + 3 + 200, so the file must
        // be under 3992 bytes.
        EXPECT_TRUE(f.samples == big_endian_samples(img));
        // Uncompressed: the rows with a filter byte each, and a little framing.
        EXPECT_LT(bytes.size(), img.size_bytes() + c.height + img.size_bytes() / 1000 + 200);
        const LibpngImage lib = read_png_with_libpng(bytes);
        ASSERT_TRUE(lib.ok);
        EXPECT_TRUE(lib.samples == big_endian_samples(img));
        auto ours = load_image_file(dir / "i.png");
        ASSERT_TRUE(ours.has_value()) << ours.error();
        EXPECT_EQ(std::vector<std::uint8_t>(ours->data(), ours->data() + ours->size_bytes()),
                  std::vector<std::uint8_t>(img.data(), img.data() + img.size_bytes()));
    }
}

// The layout is compared as well as the bytes, so a decoder that narrowed 16-bit samples or
// dropped alpha would fail here. The four-iterator form of std::equal also fails when the lengths
// differ.
TEST(EncodePng, OurDecoderReadsItBack) {
    for (PixelLayout layout : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8,
                               PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16}) {
        SCOPED_TRACE(std::string(layout_name(layout)));
        const RasterImage img = photo_like(300, 200, layout);
        const auto png = test::png_file_bytes(img);
        ASSERT_TRUE(png);
        const auto back = decode_image_bytes(*png);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->layout(), layout);
        EXPECT_TRUE(std::equal(img.bytes().begin(), img.bytes().end(), back->bytes().begin(), back->bytes().end()));
    }
}

TEST(EncodePng, ChoosesTheFilterPerRow) {
    // Rows 0-19: horizontal ramps with a different offset per row (Sub wins);
    // rows 20-39: copies of one noisy row (Up wins); rows 40-59: a photo-like patch.
    RasterImage img(120, 60, PixelLayout::Rgb8);
    const RasterImage photo = photo_like(120, 60, PixelLayout::Rgb8, 7);
    std::uint32_t state = 99;
    for (std::uint32_t y = 0; y < 60; ++y) {
        for (std::uint32_t i = 0; i < img.row_bytes(); ++i) {
            // The generator steps for every byte, even in rows that do not use it, and unsigned
            // overflow simply wraps, so the noise in row 20 is the same on each run.
            state = state * 1664525u + 1013904223u;
            std::uint8_t v;
            // Sub predicts from the byte one pixel, here 3 bytes, to the left, so it leaves 3 * 2
            // = 6 in these ramps, while Up leaves 97. The copies below read row 20 from the image
            // being filled, so the rows must be made from top to bottom.
            if (y < 20) v = static_cast<std::uint8_t>(i * 2 + y * 97);
            else if (y == 20) v = static_cast<std::uint8_t>(state >> 24);
            else if (y < 40) v = img.row(20)[i];
            else v = photo.row(y)[i];
            img.row(y)[i] = v;
        }
    }
    const auto png = test::png_file_bytes(img);
    ASSERT_TRUE(png) << png.error();
    const PngFile f = read_png_by_hand(*png);
    // The loops below index up to row 59, so a wrong count must end the test here.
    ASSERT_EQ(f.filter_types.size(), 60u);
    // Filter type 1 is Sub and 2 is Up. Row 0 is left out as it has no row above, and row 20
    // because it is the noise itself; only its copies in rows 21 to 39 become all zeros under Up.
    for (std::uint32_t y = 1; y < 20; ++y) EXPECT_EQ(f.filter_types[y], 1) << "row " << y;
    for (std::uint32_t y = 21; y < 40; ++y) EXPECT_EQ(f.filter_types[y], 2) << "row " << y;
    const std::set<std::uint8_t> photo_types(f.filter_types.begin() + 40, f.filter_types.end());
    EXPECT_TRUE(photo_types.count(3) + photo_types.count(4) > 0) << "no Average or Paeth row on smooth data";
    // Whatever filters were chosen, undoing them must give the original samples.
    EXPECT_TRUE(f.samples == big_endian_samples(img));
}

#if defined(__linux__)
// The bytes must not depend on how many threads did the work.
TEST(EncodePng, SameBytesOnOneCore) {
    const RasterImage img = photo_like(900, 1200, PixelLayout::Rgba8);
    const auto many = test::png_file_bytes(img);
    ASSERT_TRUE(many);
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // The core is taken from the mask this thread already has, since the process may be barred
    // from core 0 and asking only for a forbidden core makes the call fail.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &saved)) {
            CPU_SET(i, &one);
            break;
        }
    }
    // A pid of 0 means the calling thread, and threads it starts afterwards inherit its mask.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const auto single = test::png_file_bytes(img);
    // The mask is restored before any check, because a failing ASSERT returns at once and would
    // leave the later tests pinned to one core.
    sched_setaffinity(0, sizeof(saved), &saved);
    ASSERT_TRUE(single);
    EXPECT_TRUE(*many == *single);
}
#endif

// Zero width, zero height and the float layouts must each give an error, with the text compared in
// full, so rewording a message breaks this test.
TEST(EncodePng, Refusals) {
    struct Case {
        RasterImage image;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({RasterImage(0, 5, PixelLayout::Rgb8), "The Image's dimensions are either too small or too large"});
    cases.push_back({RasterImage(5, 0, PixelLayout::L16), "The Image's dimensions are either too small or too large"});
    cases.push_back({RasterImage(2, 2, PixelLayout::Rgb32F),
                     "The encoder or decoder for Png does not support the color type `Rgb32F`"});
    cases.push_back({RasterImage(2, 2, PixelLayout::Rgba32F),
                     "The encoder or decoder for Png does not support the color type `Rgba32F`"});
    for (const auto& c : cases) {
        const auto png = test::png_file_bytes(c.image);
        ASSERT_FALSE(png);
        EXPECT_EQ(png.error(), c.error);
    }
}

TEST(WriteImageFile, WritesPngOverAnExistingFile) {
    test::ScratchDir dir;
    const auto path = dir / "out.png";
    // The old content is far longer than the new file, whose raw pixels take only 31 * 17 * 4 =
    // 2108 bytes, so a write that did not cut off the old tail would show up.
    test::write_text(path, std::string(100000, 'x'));
    const RasterImage img = photo_like(31, 17, PixelLayout::La16);
    ASSERT_TRUE(write_image_file(img, path, FileFormat::Png));
    const auto bytes = test::read_bytes(path);
    EXPECT_TRUE(bytes == *test::png_file_bytes(img));
}

TEST(WriteImageFile, FailuresLeaveTheDestinationAsItWas) {
    test::ScratchDir dir;
    const RasterImage rgb = photo_like(4, 4, PixelLayout::Rgb8);
    const RasterImage flt(4, 4, PixelLayout::Rgb32F);
    // Holds a pointer to the image, so the two images above must outlive the list of cases.
    struct Case {
        const RasterImage* image;
        std::filesystem::path path;
        FileFormat format;
        std::string error;
    };
    // The float image is tried on a new name and on an existing file: the first must not appear
    // and the second must not change.
    const std::vector<Case> cases = {
        {&rgb, dir / "missing" / "a.png", FileFormat::Png, test::folder_not_found_text()},
        {&rgb, dir.path(), FileFormat::Png, test::is_a_directory_text()},
        {&rgb, dir / "a.dds", FileFormat::Dds, "The image format Dds is not supported"},
        {&rgb, dir / "a.webp", FileFormat::WebP, "The image format WebP is not supported"},
        {&flt, dir / "f.png", FileFormat::Png,
         "The encoder or decoder for Png does not support the color type `Rgb32F`"},
        {&flt, dir / "old.png", FileFormat::Png,
         "The encoder or decoder for Png does not support the color type `Rgb32F`"},
    };
    // Must exist before the loop runs, since the last case writes to this name.
    test::write_text(dir / "old.png", "the user's file");
    for (const auto& c : cases) {
        const auto written = write_image_file(*c.image, c.path, c.format);
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error(), c.error);
    }
    // Comparing the whole listing also catches leftovers under names the cases never mention, such
    // as a half-written temporary file.
    EXPECT_EQ(test::files_in(dir.path()), std::vector<std::filesystem::path>{dir / "old.png"});
    const auto old = test::read_bytes(dir / "old.png");
    EXPECT_EQ(std::string(old.begin(), old.end()), "the user's file");
}

// Rows made on demand, bands put from the last to the first: the bytes of the whole picture's
// write, and a band given up leaves nothing behind.
TEST(PngFileWriter, RowsMadeOnDemandGiveTheSameFile) {
    test::ScratchDir dir;
    struct Case {
        PixelLayout layout;
        std::uint32_t width, height;
        FileRole role;
    };
    // Bands whose rows are no multiple of the pieces they are made in; 16-bit and stored files
    // have their bands made whole.
    const Case cases[] = {
        {PixelLayout::Rgb8, 1100, 700, FileRole::temporary},
        {PixelLayout::Rgba8, 900, 650, FileRole::user},
        {PixelLayout::Rgb8, 1300, 700, FileRole::intermediate},
        {PixelLayout::Rgb16, 700, 500, FileRole::temporary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const RasterImage img = photo_like(c.width, c.height, c.layout);
        // The reference is written with the same role, as the role changes the bytes: it decides
        // on the index chunk and on stored data.
        ASSERT_TRUE(write_image_file(img, dir / "whole.png", FileFormat::Png, c.role));
        auto writer = PngFileWriter::create(dir / "made.png", c.width, c.height, c.layout, c.role);
        ASSERT_TRUE(writer.has_value()) << writer.error();
        PngFileWriter& w = **writer;
        // With at least three bands, the backward order below also covers a band that is neither
        // first nor last.
        ASSERT_GT(w.band_count(), 2u);
        // The test compares before it decrements, so three bands give 2, 1, 0 and the unsigned
        // index never enters the body wrapped around.
        for (std::size_t i = w.band_count(); i-- > 0;) {
            // The callback fills n rows starting at picture row y, not at a row counted within the
            // band, and one band may ask for its rows in several pieces. Rows are copied one at a
            // time because the stride between them may differ from the row's own size.
            const auto put =
                w.put_band(i, [&](std::uint32_t y, std::uint32_t n, std::uint8_t* dst, std::size_t stride) {
                    EXPECT_GE(y, w.band_first_row(i));
                    EXPECT_LE(y + n, w.band_first_row(i) + w.band_rows(i));
                    for (std::uint32_t r = 0; r < n; ++r)
                        std::memcpy(dst + r * stride, img.row(y + r), img.row_bytes());
                    return true;
                });
            ASSERT_TRUE(put.has_value()) << put.error();
        }
        // The file is compared only after close has succeeded.
        ASSERT_TRUE(w.close().has_value());
        EXPECT_TRUE(test::read_bytes(dir / "made.png") == test::read_bytes(dir / "whole.png"));
    }
    test::write_text(dir / "old.png", "the user's file");
    {
        // Aims at a file that already exists, so giving up must leave the old content in place.
        auto writer = PngFileWriter::create(dir / "old.png", 1100, 700, PixelLayout::Rgb8);
        ASSERT_TRUE(writer.has_value());
        // A callback that returns false makes put_band fail, after which the writer is abandoned
        // instead of closed.
        EXPECT_FALSE(
            (*writer)->put_band(0, [](std::uint32_t, std::uint32_t, std::uint8_t*, std::size_t) { return false; }));
        (*writer)->abandon();
    }
    // Read after the block has ended, so the writer's destructor has run too and is covered by the
    // check.
    const auto old = test::read_bytes(dir / "old.png");
    EXPECT_EQ(std::string(old.begin(), old.end()), "the user's file");
}

}  // namespace
}  // namespace velmora::image
