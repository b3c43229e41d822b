/*
 * Builds small PNG files in memory and checks how they are walked chunk by chunk and how their
 * header is read. chunk() makes one chunk with a computed CRC and file_of() puts the signature in
 * front, so a test starts from a sound file and then cuts it or changes single bytes. The first
 * test looks at where the walk stops and what it reports, the second at the error texts and at a
 * header that is read and written back.
 */
#include "image/png/png_format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace velmora::image {
namespace {

namespace png = detail::png;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::vector<std::uint8_t> chunk(png::ChunkType type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, type);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length, hence the start at byte 4.
    std::vector<std::uint8_t> covered(out.begin() + 4, out.end());
    put32(out, png::crc32(0, covered));
    return out;
}

std::vector<std::uint8_t> file_of(const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::vector<std::uint8_t> out(png::kSignature.begin(), png::kSignature.end());
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// The walk stops at the end of the file, and says so when a chunk runs past it.
TEST(PngFormat, ChunkReaderReportsTruncation) {
    const auto whole =
        file_of({chunk(png::chunk_type("tEXt"), {1, 2, 3}), chunk(png::kIend, {})});  // 8 + 15 + 12 bytes
    auto over_bound = whole;
    over_bound[8] = 0x80;  // tEXt's length 2^31 + 3
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        std::size_t chunks;
        bool truncated;
    };
    // A file without IEND is not truncated if it ends between chunks. Of the 35 bytes, cutting 8
    // leaves only IEND's length field; 8 + 9 ends after one data byte and 8 + 13 inside the CRC.
    const std::vector<Case> cases = {
        {"whole", whole, 2, false},
        {"signature only", file_of({}), 0, false},
        {"cut in the last CRC", {whole.begin(), whole.end() - 1}, 1, true},
        {"cut in the last head", {whole.begin(), whole.end() - 8}, 1, true},
        {"cut in the first data", {whole.begin(), whole.begin() + 8 + 9}, 0, true},
        {"cut in the first CRC", {whole.begin(), whole.begin() + 8 + 13}, 0, true},
        {"length over PNG's bound", over_bound, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        png::ChunkReader reader(c.file);
        std::size_t n = 0;
        while (const auto ch = reader.next()) {
            EXPECT_EQ(ch->type, n == 0 ? png::chunk_type("tEXt") : png::kIend);
            EXPECT_TRUE(ch->crc_ok());
            ++n;
        }
        EXPECT_EQ(n, c.chunks);
        // Asked after next() has come back empty, since it tells why the walk ended.
        EXPECT_EQ(reader.truncated(), c.truncated);
    }

    auto bad_crc = whole;
    // Byte 22, the last of tEXt's CRC. A wrong CRC does not end the walk: the chunk is still
    // returned and IEND follows.
    bad_crc[8 + 15 - 1] ^= 1;
    png::ChunkReader reader(bad_crc);
    EXPECT_FALSE(reader.next()->crc_ok());
    EXPECT_TRUE(reader.next()->crc_ok());
}

// The texts are libpng's and reach the user.
TEST(PngFormat, ReadIhdrWordsWhatIsWrong) {
    // Width and height, then bit depth 8, colour type 6 (RGBA) and 0 for compression, filter and
    // interlace.
    auto ihdr = [](std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> d;
        put32(d, w);
        put32(d, h);
        d.insert(d.end(), {8, 6, 0, 0, 0});
        return d;
    };
    const auto good = file_of({chunk(png::kIhdr, ihdr(640, 480)), chunk(png::kIend, {})});
    auto wrong_type = good;
    // The last letter of the type: 8 bytes of signature and 4 of length put IHDR at 12 to 15.
    wrong_type[15] = 'X';
    // Cutting at 28 leaves 12 of the 13 header bytes. 0x80000000 is one above PNG's largest
    // dimension, 2^31 - 1.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{0x89, 'P', 'N', 'G'}, "Not a PNG file"},
        {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Not a PNG file"},
        {{good.begin(), good.begin() + 28}, "Read error: file is truncated"},
        {file_of({chunk(png::kIhdr, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})}),
         "IHDR: missing or of wrong length"},
        {wrong_type, "IHDR: missing or of wrong length"},
        {file_of({chunk(png::kIhdr, ihdr(0, 480))}), "Invalid image width in IHDR"},
        {file_of({chunk(png::kIhdr, ihdr(0x80000000u, 480))}), "Invalid image width in IHDR"},
        {file_of({chunk(png::kIhdr, ihdr(640, 0))}), "Invalid image height in IHDR"},
    };
    for (const auto& [file, text] : cases) {
        SCOPED_TRACE(text);
        const auto read = png::read_ihdr(file);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), text);
    }
    const auto read = png::read_ihdr(good);
    ASSERT_TRUE(read);
    // 640 is 2 * 256 + 128 and 480 is 1 * 256 + 224.
    EXPECT_EQ(png::encode_ihdr(*read), (std::array<std::uint8_t, 13>{0, 0, 2, 128, 0, 0, 1, 224, 8, 6, 0, 0, 0}));
    EXPECT_EQ(png::plain_layout(*read), PixelLayout::Rgba8);
}

}  // namespace
}  // namespace velmora::image
