#pragma once
// The PNG file format as the writer, both readers and the ICO reader share it: the signature,
// chunks and their CRCs, IHDR, the zlib stream's framing and checksums, and the band index
// ("vmIX") the writer adds to temporary files so that they decode in parallel.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/decoder.h"

namespace velmora::image::detail::png {

inline constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
inline bool has_signature(Bytes file) {
    return file.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), file.begin());
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The checksums, with the usual starting values 0 (CRC-32) and 1 (Adler-32).
std::uint32_t crc32(std::uint32_t crc, Bytes data);
std::uint32_t adler32(std::uint32_t adler, Bytes data);
// The Adler-32 of two pieces one after the other, from theirs and the second one's size.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);
// The same for CRC-32.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

// ---- chunks --------------------------------------------------------------------------------

// A chunk type's four letters as one big-endian number.
using ChunkType = std::uint32_t;
consteval ChunkType chunk_type(const char (&name)[5]) {
    return ChunkType(std::uint8_t(name[0])) << 24 | ChunkType(std::uint8_t(name[1])) << 16 |
           ChunkType(std::uint8_t(name[2])) << 8 | std::uint8_t(name[3]);
}
inline constexpr ChunkType kIhdr = chunk_type("IHDR");
inline constexpr ChunkType kPlte = chunk_type("PLTE");
inline constexpr ChunkType kIdat = chunk_type("IDAT");
inline constexpr ChunkType kIend = chunk_type("IEND");
inline constexpr ChunkType kTrns = chunk_type("tRNS");
inline constexpr ChunkType kBandIndex = chunk_type("vmIX");
// A reader must understand a critical chunk (an upper-case first letter) to read the image.
constexpr bool is_critical(ChunkType type) { return (type & 0x20000000u) == 0; }

// Length, type and CRC around the data.
inline constexpr std::size_t kChunkOverhead = 12;
// PNG's bound on a chunk's length.
inline constexpr std::uint32_t kMaxChunkLength = 0x7fffffff;

struct Chunk {
    ChunkType type;
    Bytes data;
    std::size_t offset;  // of its length field in the file

    // Whether the CRC after the data matches its type and data.
    bool crc_ok() const;
};

// The chunks of a file one after the other, from just after the signature.
class ChunkReader {
public:
    explicit ChunkReader(Bytes file, std::size_t offset = kSignature.size()) : file_(file), offset_(offset) {}

    // None at the end of the file, and at a chunk the file cuts short or whose length is over
    // PNG's bound (truncated() then says so; the walk stops there).
    std::optional<Chunk> next();
    bool truncated() const { return truncated_; }

private:
    Bytes file_;
    std::size_t offset_;
    bool truncated_ = false;
};

// ---- IHDR ----------------------------------------------------------------------------------

struct Ihdr {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    std::uint8_t colour = 0;
    std::uint8_t compression = 0;
    std::uint8_t filter = 0;
    std::uint8_t interlace = 0;
};
inline constexpr std::size_t kIhdrSize = 13;
inline constexpr std::uint32_t kMaxDimension = 0x7fffffff;

// The signature and the IHDR that must follow it, with sizes in PNG's range; what is wrong
// otherwise, in libpng's words. Its CRC is not looked at (see Chunk::crc_ok).
std::expected<Ihdr, std::string_view> read_ihdr(Bytes file);
std::array<std::uint8_t, kIhdrSize> encode_ihdr(const Ihdr& ihdr);

// The layout an image stored as it is in memory has (8 or 16 bits a sample, grey, grey and
// alpha, RGB or RGBA, not interlaced); none for palettes, low bit depths and interlaced files.
std::optional<PixelLayout> plain_layout(const Ihdr& ihdr);
// The IHDR of such an image; none for a layout PNG cannot hold.
std::optional<Ihdr> plain_ihdr(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// ---- the zlib stream in the IDAT chunks ----------------------------------------------------

inline constexpr std::size_t kZlibHeaderSize = 2;
inline constexpr std::size_t kZlibTrailerSize = 4;  // the Adler-32 of the inflated bytes
// Deflate with a window of at most 32 KiB and no preset dictionary.
bool zlib_header_ok(const std::uint8_t (&header)[kZlibHeaderSize]);

// ---- fast paths and the band index ---------------------------------------------------------

// Why a fast path gave no image. Either way the file is then read the slower way: libpng reads
// what a fast path does not take, and words the error when the file is at fault.
enum class FastPathMiss {
    // Not for this path: an image it does not take (layout, interlacing, tRNS, a critical chunk it
    // does not know), no band index or one of another version, or more memory than is left.
    not_ours,
    // The file does not hold up: a chunk cut short, a CRC or checksum that does not match, an
    // index that does not fit the image or the stream, image data that does not inflate or unfilter.
    corrupt,
};
using FastDecode = std::expected<RasterImage, FastPathMiss>;

// The band index: a version byte, then per band (in order) its first row, the offset of its
// deflate data in the zlib stream and the Adler-32 of its filtered rows, 4 + 8 + 4 bytes
// big-endian. A band's first row is filtered with None or Sub, and every band but the last ends
// with a sync flush, so each band inflates and unfilters on its own. The index follows the
// image data.
inline constexpr std::uint8_t kBandIndexVersion = 2;
// The writer's bands: about 1 MiB of filtered rows each (at least one row), by the image's size only.
inline std::uint32_t writer_band_rows(std::uint32_t width, unsigned bytes_per_pixel, std::uint32_t height) {
    const std::size_t filtered_row = std::size_t{width} * bytes_per_pixel + 1;
    return static_cast<std::uint32_t>(
        std::clamp<std::size_t>((std::size_t{1} << 20) / filtered_row, 1, std::max<std::uint32_t>(height, 1)));
}
struct BandEntry {
    std::uint32_t first_row;
    std::uint64_t offset;
    std::uint32_t adler;
};
std::vector<std::uint8_t> encode_band_index(std::span<const BandEntry> bands);
// not_ours for another version; corrupt unless the bands start at row 0 right after the zlib
// header and go on in rows and offsets, within `height` rows and before the deflate data ends.
std::expected<std::vector<BandEntry>, FastPathMiss> parse_band_index(Bytes index, std::uint32_t height,
                                                                     std::uint64_t stream_size);

}  // namespace velmora::image::detail::png
