/*
 * Encodes generated images as PNGs whose pixel data is cut into bands listed in a vmIX chunk, then
 * decodes them both through that index and through the general reader. To test bad input, a file
 * is split into chunks, one part is changed, and the chunks are joined again with fresh CRCs, so
 * the decoder meets the change itself and not a stale checksum. The index path reports a miss as
 * either not_ours or corrupt. A bad index must not cost the picture, whereas damaged pixel data
 * must fail on both paths.
 */
#include "image/png/png_parallel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <zlib.h>

#include "image/encode_test_util.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "support/written_bytes.h"

namespace velmora::image {
namespace {

using namespace testing_util;
using detail::decode_indexed_png;
using detail::DecodeBudget;
using detail::png::FastPathMiss;

// Length and CRC aren't kept, since join_chunks derives both from the contents. A test can
// therefore resize or edit the data freely.
struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

// Starts after the 8-byte signature; the 12 covers length, type and CRC around the data. CRCs
// aren't checked and the length is used as read, so the input has to be a well-formed file.
std::vector<Chunk> split_chunks(const std::vector<std::uint8_t>& png) {
    std::vector<Chunk> chunks;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t len = be32(&png[pos]);
        chunks.push_back({std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4),
                          std::vector<std::uint8_t>(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
        pos += 12 + len;
    }
    return chunks;
}

// Appends big-endian, as PNG and zlib store their numbers: 258 gives the bytes 0, 0, 1, 2.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Writes the chunks back with correct CRCs, except for a chunk of type `bad_crc`.
std::vector<std::uint8_t> join_chunks(const std::vector<Chunk>& chunks, const std::string& bad_crc = "") {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const Chunk& c : chunks) {
        put32(out, static_cast<std::uint32_t>(c.data.size()));
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        // A PNG's CRC covers the type and the data but not the length, so the second call
        // continues from the checksum of the first.
        auto crc = static_cast<std::uint32_t>(
            crc32(crc32(0, reinterpret_cast<const Bytef*>(c.type.data()), 4), c.data.data(), c.data.size()));
        // Applies to each chunk of the given type, so naming IDAT spoils all of them.
        if (c.type == bad_crc) crc ^= 1;
        put32(out, crc);
    }
    return out;
}

// The reference points into the vector and is lost if the vector grows. A missing type fails the
// test but still returns the first chunk, so the vector must not be empty.
Chunk& find_chunk(std::vector<Chunk>& chunks, const std::string& type) {
    for (Chunk& c : chunks) {
        if (c.type == type) return c;
    }
    ADD_FAILURE() << "no " << type << " chunk";
    return chunks.front();
}

// The offset counts bytes in the zlib stream, including its 2-byte header. An entry in the file
// also ends with a checksum of the band, which isn't kept here.
struct IndexEntry {
    std::uint32_t first_row;
    std::uint64_t offset;
};

// Byte 0 is the version. Then come entries of 16 bytes: row (4), offset (8, high half first) and
// checksum (4). Bytes left over at the end are ignored.
std::vector<IndexEntry> read_index(const std::vector<std::uint8_t>& idx) {
    std::vector<IndexEntry> out;
    for (std::size_t p = 1; p + 16 <= idx.size(); p += 16)
        out.push_back({be32(&idx[p]), std::uint64_t{be32(&idx[p + 4])} << 32 | be32(&idx[p + 8])});
    return out;
}

// Overwrites four bytes in place, unlike put32, which appends; the vector must already reach at +
// 4.
void set_be32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
}

// Size and layout come first, because two images of different shape can hold the same run of
// bytes.
bool same_pixels(const RasterImage& a, const RasterImage& b) {
    return a.width() == b.width() && a.height() == b.height() && a.layout() == b.layout() &&
           std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
}

// A failed encode is reported here and gives an empty vector.
std::vector<std::uint8_t> encode(const RasterImage& img) {
    auto png = test::png_file_bytes(img, FileRole::temporary);
    EXPECT_TRUE(png) << png.error();
    return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

// Every layout the writer takes, in one band, in several with a short last one, and one row per band.
TEST(PngParallel, RoundTripsEveryLayoutExactly) {
    struct Case {
        PixelLayout layout;
        std::uint32_t width, height;
        std::size_t min_bands;
    };
    // The last number is the least count of bands, not the exact one. The final case has rows of
    // 300000 * 4 = 1200000 bytes, and its 3 rows must give 3 bands, one row each.
    const std::vector<Case> cases = {
        {PixelLayout::L8, 1, 1, 1},         {PixelLayout::La8, 17, 5, 1},        {PixelLayout::Rgb8, 33, 9, 1},
        {PixelLayout::Rgba16, 2, 3, 1},     {PixelLayout::L8, 1200, 1100, 2},    {PixelLayout::La8, 1200, 1100, 3},
        {PixelLayout::Rgb8, 1200, 1100, 4}, {PixelLayout::Rgba8, 1200, 1100, 6}, {PixelLayout::L16, 1200, 1100, 3},
        {PixelLayout::La16, 1200, 1100, 6}, {PixelLayout::Rgb16, 1200, 1100, 8}, {PixelLayout::Rgba16, 1200, 1100, 11},
        {PixelLayout::Rgba8, 300000, 3, 3},  // rows longer than a band
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(layout_name(c.layout)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const RasterImage img = photo_like(c.width, c.height, c.layout);
        const auto png = encode(img);
        auto chunks = split_chunks(png);
        const auto index = read_index(find_chunk(chunks, "vmIX").data);
        ASSERT_GE(index.size(), c.min_bands);
        // The first band starts at row 0, so the second entry's row is also the number of rows in
        // a full band. One band, or bands of a single row, can't have a shorter last one and are
        // skipped.
        if (index.size() > 1 && index[1].first_row > 1) {
            EXPECT_LT(c.height - index.back().first_row, index[1].first_row) << "the last band is not short";
        }

        // Every band starts with a row that unfilters without the one above.
        const PngFile by_hand = read_png_by_hand(png);
        // Filter types 0 (None) and 1 (Sub) use nothing from the row above. That is what lets a
        // band be unfiltered before its predecessor is done.
        for (const IndexEntry& e : index) EXPECT_LE(by_hand.filter_types.at(e.first_row), 1) << "row " << e.first_row;

        DecodeBudget budget;
        const std::size_t before = budget.remaining();
        const auto decoded = decode_indexed_png(png, budget);
        ASSERT_TRUE(decoded) << "index not used";
        EXPECT_TRUE(same_pixels(*decoded, img));
        // Exactly the pixel size is charged; buffers used on the way must not show up in this
        // count.
        EXPECT_EQ(before - budget.remaining(), img.size_bytes());

        const auto loaded = decode_image_bytes(png);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(same_pixels(*loaded, img));

        // An independent reader that knows nothing of the index. The lower-case first letter marks
        // vmIX as ancillary, so other decoders may skip it. The samples are compared in big-endian
        // order, as PNG stores 16-bit values.
        const LibpngImage lib = read_png_with_libpng(png);
        ASSERT_TRUE(lib.ok);
        EXPECT_TRUE(lib.samples == big_endian_samples(img)) << "libpng reads other samples";
    }
}

TEST(PngParallel, SameResultOnAnyNumberOfThreads) {
    const RasterImage img = photo_like(900, 1300, PixelLayout::Rgb16);
    const auto png = encode(img);
    for (unsigned threads : {1u, 2u, 3u, 64u}) {
        SCOPED_TRACE(threads);
        // A new budget for each run, since a decode uses up the image's full size from it.
        DecodeBudget budget;
        const auto decoded = decode_indexed_png(png, budget, threads);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(same_pixels(*decoded, img));
    }
}

// An index of another version is not ours; a damaged or inconsistent one is corrupt. Either way
// the file then loads the usual way, still exactly.
TEST(PngParallel, IgnoresAnIndexThatDoesNotHoldUp) {
    const RasterImage img = photo_like(700, 900, PixelLayout::Rgba8);  // three bands, the last short
    const auto good = encode(img);
    const auto original = split_chunks(good);
    // Row 899. The case that sets a band's first row to 900 is thus one past the end.
    const std::uint32_t last_row = img.height() - 1;
    struct Case {
        std::string name;
        std::function<void(std::vector<std::uint8_t>& index)> change;
        std::string bad_crc;
        // Corrupt is the default, so the table names the miss only for the cases that expect
        // not_ours.
        FastPathMiss miss = FastPathMiss::corrupt;
    };
    // Entry n starts at byte 1 + 16 * n. With three bands the index has 49 bytes: entry 1 has its
    // row at 17, offset at 21 and checksum at 29, and entry 2 has its row at 33 and offset at 37.
    // Setting byte 37's word to 1 moves an offset beyond 4 GiB.
    const std::vector<Case> cases = {
        {"an older version", [](auto& v) { v[0] = 1; }, "", FastPathMiss::not_ours},
        {"a later version with longer entries",
         [](auto& v) {
             // The index grows to 54 bytes, which no number of 16-byte entries fits. Expecting
             // not_ours means the version has to be judged before the length.
             v[0] = 3;
             v.resize(v.size() + 5);
         },
         "", FastPathMiss::not_ours},
        {"only a later version's byte", [](auto& v) { v = {3}; }, "", FastPathMiss::not_ours},
        {"offset one byte late", [](auto& v) { set_be32(v, 1 + 16 + 8, be32(&v[1 + 16 + 8]) + 1); }, ""},
        {"offset one byte early", [](auto& v) { set_be32(v, 1 + 16 + 8, be32(&v[1 + 16 + 8]) - 1); }, ""},
        {"offset past the stream", [](auto& v) { set_be32(v, 1 + 32 + 4, 1); }, ""},
        {"offsets out of order", [](auto& v) { std::swap_ranges(v.begin() + 21, v.begin() + 29, v.begin() + 37); }, ""},
        {"first offset not after the header", [](auto& v) { set_be32(v, 1 + 8, 3); }, ""},
        {"row one late", [](auto& v) { set_be32(v, 1 + 16, be32(&v[1 + 16]) + 1); }, ""},
        {"row past the image", [&](auto& v) { set_be32(v, 1 + 32, last_row + 1); }, ""},
        {"rows out of order", [](auto& v) { std::swap_ranges(v.begin() + 17, v.begin() + 21, v.begin() + 33); }, ""},
        {"first row not 0", [](auto& v) { set_be32(v, 1, 1); }, ""},
        {"band checksum", [](auto& v) { v[1 + 16 + 15] ^= 0x10; }, ""},
        {"a band left out", [](auto& v) { v.resize(v.size() - 16); }, ""},
        {"truncated entry", [](auto& v) { v.resize(v.size() - 3); }, ""},
        {"only the version", [](auto& v) { v.resize(1); }, ""},
        {"empty", [](auto& v) { v.clear(); }, ""},
        {"CRC wrong", [](auto&) {}, "vmIX"},
        {"CRC wrong on another version", [](auto& v) { v[0] = 3; }, "vmIX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = original;
        c.change(find_chunk(chunks, "vmIX").data);
        // The CRC is computed over the changed index, so the decoder has to notice the content.
        // With a wrong CRC even an index of another version counts as corrupt, so the checksum
        // comes before the version.
        const auto png = join_chunks(chunks, c.bad_crc);
        DecodeBudget budget;
        const auto decoded = decode_indexed_png(png, budget);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.miss);
        // The index is an aid only: the image data is untouched, so the general reader must still
        // return the exact picture.
        const auto loaded = decode_image_bytes(png);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(same_pixels(*loaded, img));
    }
}

// Offsets count in the zlib stream, whatever the IDAT chunks it is cut into.
TEST(PngParallel, ReadsTheStreamHoweverItIsCut) {
    const RasterImage img = photo_like(700, 900, PixelLayout::Rgba8);
    auto original = split_chunks(encode(img));
    // Joining the IDAT contents gives back the zlib stream that the index offsets refer to. The
    // index chunk is reused unchanged for each way of cutting it.
    std::vector<std::uint8_t> stream;
    for (const Chunk& c : original) {
        if (c.type == "IDAT") stream.insert(stream.end(), c.data.begin(), c.data.end());
    }
    // With pieces of 3 bytes the 4-byte checksum at the end always spans at least two chunks, and
    // nearly every read crosses a boundary. The last size puts the whole stream in one chunk.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{3}, stream.size()}) {
        SCOPED_TRACE(piece);
        std::vector<Chunk> chunks = {original.front()};
        for (std::size_t at = 0; at < stream.size(); at += piece)
            chunks.push_back({"IDAT", std::vector<std::uint8_t>(stream.begin() + at,
                                                                stream.begin() + std::min(stream.size(), at + piece))});
        chunks.push_back(find_chunk(original, "vmIX"));
        chunks.push_back(original.back());
        DecodeBudget budget;
        const auto decoded = decode_indexed_png(join_chunks(chunks), budget);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(same_pixels(*decoded, img));
    }
}

// The index counts only when it stands once and after all the image data.
TEST(PngParallel, IgnoresAnIndexOutOfPlace) {
    const RasterImage img = photo_like(100, 80, PixelLayout::Rgba8);
    const auto original = split_chunks(encode(img));  // IHDR IDAT vmIX IEND
    // The cases below address chunks by position, which holds only while the image is small enough
    // for a single IDAT.
    ASSERT_EQ(original.size(), 4u);
    Chunk older = original[2];  // where an index of another version may stand
    older.data[0] = 1;
    struct Case {
        std::string name;
        std::vector<Chunk> chunks;
        FastPathMiss miss;
    };
    // Placed before the image data, our own index is corrupt but another version's is not_ours.
    // The rule about position therefore applies only to the version this decoder reads.
    const std::vector<Case> cases = {
        {"before the image data", {original[0], original[2], original[1], original[3]}, FastPathMiss::corrupt},
        {"twice", {original[0], original[1], original[2], original[2], original[3]}, FastPathMiss::corrupt},
        {"between two runs of image data",
         {original[0], original[1], original[2], original[1], original[3]},
         FastPathMiss::corrupt},
        {"another version before the image data",
         {original[0], older, original[1], original[3]},
         FastPathMiss::not_ours},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto png = join_chunks(c.chunks);
        DecodeBudget budget;
        const auto decoded = decode_indexed_png(png, budget);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.miss);
        const auto loaded = decode_image_bytes(png);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(same_pixels(*loaded, img));
    }
}

// Filters `img` (8-bit) with the filter `type_of(y)` per row and writes bands of `rows` rows with an index,
// as our writer lays them out.
std::vector<std::uint8_t> write_banded(const RasterImage& img, std::uint32_t rows,
                                       const std::function<int(std::uint32_t)>& type_of) {
    const std::size_t n = img.row_bytes(), bpp = bytes_per_pixel(img.layout());
    // The stream starts with its 2-byte zlib header, so the first band's offset will be 2. The
    // index starts with its version, 2.
    std::vector<std::uint8_t> zlib = {0x78, 0x01}, index = {2};
    // With a null buffer adler32 returns the initial value, 1, to which the band checksums are
    // then combined.
    std::uint32_t adler = adler32(0, nullptr, 0);
    const std::vector<std::uint8_t> zero(n, 0);
    for (std::uint32_t y0 = 0; y0 < img.height(); y0 += rows) {
        const std::uint32_t y1 = std::min(img.height(), y0 + rows);
        std::vector<std::uint8_t> filtered;
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::uint8_t* cur = img.row(y);
            // The row above is the true one even at the start of a band, as PNG filtering demands.
            // Any filter that reads it there ties the band to the one before.
            const std::uint8_t* up = y == 0 ? zero.data() : img.row(y - 1);
            const int type = type_of(y);
            filtered.push_back(static_cast<std::uint8_t>(type));
            for (std::size_t x = 0; x < n; ++x) {
                // These are the left, upper and upper-left neighbours, taken as 0 outside the
                // image. The left one is a whole pixel back, hence bpp rather than 1.
                const int a = x >= bpp ? cur[x - bpp] : 0, b = up[x], c = x >= bpp ? up[x - bpp] : 0;
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                // The last three branches are Paeth, which picks the neighbour closest to a + b -
                // c. On a tie the order is left, above, upper left, and a decoder has to use the
                // same order.
                const int pred = type == 0              ? 0
                                 : type == 1            ? a
                                 : type == 2            ? b
                                 : type == 3            ? (a + b) / 2
                                 : pa <= pb && pa <= pc ? a
                                 : pb <= pc             ? b
                                                        : c;
                // The difference wraps modulo 256: a value of 3 with a prediction of 5 is stored
                // as 254, and adding 5 restores 3.
                filtered.push_back(static_cast<std::uint8_t>(cur[x] - pred));
            }
        }
        // The entry is written before the band's data is appended, so the present stream size is
        // the band's offset. The high half is 0, as these streams stay far below 4 GiB.
        put32(index, y0);
        put32(index, 0);
        put32(index, static_cast<std::uint32_t>(zlib.size()));
        const auto band_adler = static_cast<std::uint32_t>(adler32(1, filtered.data(), filtered.size()));
        put32(index, band_adler);
        // Joins the band's checksum to the running one by length alone, which gives the Adler-32
        // of all filtered bytes in order without reading them again.
        adler = static_cast<std::uint32_t>(adler32_combine(adler, band_adler, static_cast<z_off_t>(filtered.size())));
        z_stream zs{};
        // Negative window bits give raw deflate without a header or trailer per band. A new
        // compressor each time means no match can reach back into an earlier band, so each can be
        // inflated alone.
        EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::vector<std::uint8_t> out(deflateBound(&zs, filtered.size()) + 64);
        zs.next_in = filtered.data();
        zs.avail_in = static_cast<uInt>(filtered.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        // A sync flush ends the band on a byte boundary without a final block, so the next band
        // can simply be appended. Only the last band finishes the stream; an earlier finish would
        // make a reader stop there.
        deflate(&zs, y1 == img.height() ? Z_FINISH : Z_SYNC_FLUSH);
        zlib.insert(zlib.end(), out.begin(), out.begin() + (out.size() - zs.avail_out));
        deflateEnd(&zs);
    }
    // The zlib trailer covers the whole uncompressed stream, which the general reader checks.
    put32(zlib, adler);
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, img.width());
    put32(ihdr, img.height());
    // Bit depth 8 and colour type 6, which is RGBA, then default compression and filtering and no
    // interlacing. An image in another layout would not match this header.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    return join_chunks({{"IHDR", ihdr}, {"IDAT", zlib}, {"vmIX", index}, {"IEND", {}}});
}

// All three files are valid PNGs, so the general reader must load each of them. Only the claim
// made by the index, that bands don't need each other, is false in two.
TEST(PngParallel, UsesTheIndexOnlyWhenEveryBandStandsAlone) {
    const RasterImage img = photo_like(64, 50, PixelLayout::Rgba8);
    struct Case {
        std::string name;
        std::function<int(std::uint32_t)> type_of;
        bool indexed;
    };
    // Bands of 16 rows start at rows 0, 16, 32 and 48, the last with 2 rows. In the first case
    // those rows use None, Sub, None, Sub, and the rest run through all five filters. In the
    // third, row 32 alone breaks the rule.
    const std::vector<Case> cases = {
        {"Sub and None first rows", [](std::uint32_t y) { return y % 16 == 0 ? int(y / 16 % 2) : int(y % 5); }, true},
        {"Paeth everywhere", [](std::uint32_t) { return 4; }, false},
        {"Up on a later band's first row", [](std::uint32_t y) { return y == 32       ? 2
                                                                        : y % 16 == 0 ? 0
                                                                                      : 4; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto png = write_banded(img, 16, c.type_of);
        DecodeBudget budget;
        const auto decoded = decode_indexed_png(png, budget);
        ASSERT_EQ(decoded.has_value(), c.indexed);
        if (decoded) {
            EXPECT_TRUE(same_pixels(*decoded, img));
        } else {
            EXPECT_EQ(decoded.error(), FastPathMiss::corrupt);
        }
        const auto loaded = decode_image_bytes(png);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(same_pixels(*loaded, img));
    }
}

// Damaged image data under an intact index: corrupt, and the usual error.
TEST(PngParallel, DamagedDataFailsAsWithoutTheIndex) {
    const RasterImage img = photo_like(700, 900, PixelLayout::Rgba8);
    const auto original = split_chunks(encode(img));
    struct Case {
        std::string name;
        std::function<void(std::vector<std::uint8_t>& idat)> change;
        std::string bad_crc;
    };
    const std::vector<Case> cases = {
        {"a flipped byte in a band", [](auto& d) { d[d.size() / 2] ^= 0x55; }, ""},
        {"stream checksum", [](auto& d) { d.back() ^= 1; }, ""},
        {"stream cut short", [](auto& d) { d.resize(d.size() / 2); }, ""},
        {"IDAT CRC", [](auto&) {}, "IDAT"},
    };
    // The index and IEND follow the image data, so the last IDAT is third from the end.
    ASSERT_EQ(original.end()[-3].type, "IDAT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = original;
        c.change(chunks.end()[-3].data);  // the last IDAT: the last band and the stream's checksum
        const auto png = join_chunks(chunks, c.bad_crc);
        DecodeBudget budget;
        const auto decoded = decode_indexed_png(png, budget);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), FastPathMiss::corrupt);
        const auto loaded = decode_image_bytes(png);
        // Unlike with a damaged index, the general path must not return a picture here, since the
        // pixels themselves can't be relied on.
        ASSERT_FALSE(loaded);
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(loaded.error().rfind("Format error decoding Png: ", 0), 0u) << loaded.error();
    }
}

// A file cut short is corrupt to the index path. libpng, which reads no further than the image
// data, then loads one cut after it.
TEST(PngParallel, CutShortIsCorrupt) {
    const RasterImage img = photo_like(700, 900, PixelLayout::Rgba8);
    const auto png = encode(img);
    auto chunks = split_chunks(png);
    // Steps back over IEND (12 bytes) and over the index with its own 12 bytes of framing, to
    // where the index chunk's length field begins.
    const std::size_t index_at = png.size() - 12 - (12 + find_chunk(chunks, "vmIX").data.size());
    const std::string truncated = "Format error decoding Png: Read error: file is truncated";
    // An empty text means the general reader must still load the file. Two bytes before the index
    // lies inside the last IDAT's CRC, which must fail; 6 bytes into the index falls within its
    // type, 30 within its data. Five bytes off the end cut into IEND's type.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cuts = {
        {"in the image data", index_at / 2, truncated},
        {"in the last IDAT's CRC", index_at - 2, truncated},
        {"in the index's head", index_at + 6, ""},
        {"in the index", index_at + 30, ""},
        {"in IEND", png.size() - 5, ""},
    };
    for (const auto& [name, size, error] : cuts) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(size));
        DecodeBudget budget;
        const auto decoded = decode_indexed_png(cut, budget);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), FastPathMiss::corrupt);
        const auto loaded = decode_image_bytes(cut);
        if (error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_TRUE(same_pixels(*loaded, img));
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), error);
        }
    }
}

// A refusal for lack of budget counts as not_ours, because nothing is wrong with the file.
TEST(PngParallel, StaysWithinTheBudget) {
    const RasterImage img = photo_like(700, 900, PixelLayout::Rgba8);
    const auto png = encode(img);
    // Pixels and working memory are bounded apart.
    const std::pair<std::size_t, std::size_t> refused[] = {{0, detail::kDecodeWorkingLimit},
                                                           {img.size_bytes() - 1, detail::kDecodeWorkingLimit},
                                                           {img.size_bytes(), 1000}};
    for (const auto& [pixels, working] : refused) {
        SCOPED_TRACE(std::to_string(pixels) + " " + std::to_string(working));
        DecodeBudget budget(pixels, working);
        const auto decoded = decode_indexed_png(png, budget);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), FastPathMiss::not_ours);
        // The budget must be untouched after a refusal, so that another decode can still draw on
        // the full amount.
        EXPECT_EQ(budget.remaining(), pixels) << "charged although nothing was decoded";
    }
    // Exactly the pixels' size is enough: the workers' buffers are not charged to the pixels.
    DecodeBudget exact(img.size_bytes());
    EXPECT_TRUE(decode_indexed_png(png, exact));
    EXPECT_EQ(exact.remaining(), 0u);
}

}  // namespace
}  // namespace velmora::image
