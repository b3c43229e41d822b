/*
 * Reads and writes the framing of a PNG file and computes its checksums, without inflating image
 * data. A walk over a file yields chunks as views into the caller's bytes, which must outlive
 * them, and a chunk's CRC is compared only when a caller asks. IHDR and the band index each have
 * an encoder and a parser, which must agree on field order and big-endian widths. One table ties
 * pixel layouts to PNG's depth and colour numbers and is searched in both directions. The parsers
 * check sizes before they read and report bad input by value.
 */
#include "image/png/png_format.h"

#include <libdeflate.h>
#include <zlib.h>

namespace velmora::image::detail::png {

std::uint32_t crc32(std::uint32_t crc, Bytes data) {
    return static_cast<std::uint32_t>(libdeflate_crc32(crc, data.data(), data.size()));
}

std::uint32_t adler32(std::uint32_t adler, Bytes data) {
    return static_cast<std::uint32_t>(libdeflate_adler32(adler, data.data(), data.size()));
}

// The size is that of the second piece alone, whose checksum must have been started afresh from 1,
// and swapping the pieces gives another result. The leading :: picks zlib's function over this one
// of the same name.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
    return static_cast<std::uint32_t>(::adler32_combine(first, second, static_cast<z_off_t>(second_size)));
}

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
    return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

// Works only for a chunk whose data still lies among its file bytes, since it reads four bytes
// before the data and four after it. The type field is not consulted.
bool Chunk::crc_ok() const {
    // The CRC covers the type and the data, which lie together in the file.
    const Bytes covered(data.data() - 4, data.size() + 4);
    return crc32(0, covered) == load_be32(data.data() + data.size());
}

std::optional<Chunk> ChunkReader::next() {
    if (truncated_ || offset_ >= file_.size()) return std::nullopt;
    const std::size_t left = file_.size() - offset_;
    const std::uint8_t* p = file_.data() + offset_;
    // The first test ensures that the length field can be read and that left - kChunkOverhead does
    // not wrap. With 20 bytes left, a length of 8 just fits and 9 is cut short.
    if (left < kChunkOverhead || load_be32(p) > kMaxChunkLength || left - kChunkOverhead < load_be32(p)) {
        truncated_ = true;
        return std::nullopt;
    }
    const Chunk chunk{load_be32(p + 4), Bytes(p + 8, load_be32(p)), offset_};
    offset_ += kChunkOverhead + chunk.data.size();
    return chunk;
}

std::expected<Ihdr, std::string_view> read_ihdr(Bytes file) {
    if (!has_signature(file)) return std::unexpected("Not a PNG file");
    // That is 8 + 8 + 13 = 29 bytes; the CRC behind them need not be there.
    if (file.size() < kSignature.size() + 8 + kIhdrSize) return std::unexpected("Read error: file is truncated");
    const std::uint8_t* p = file.data() + kSignature.size();
    if (load_be32(p) != kIhdrSize || load_be32(p + 4) != kIhdr)
        return std::unexpected("IHDR: missing or of wrong length");
    const std::uint8_t* d = p + 8;
    const Ihdr h{load_be32(d), load_be32(d + 4), d[8], d[9], d[10], d[11], d[12]};
    if (h.width == 0 || h.width > kMaxDimension) return std::unexpected("Invalid image width in IHDR");
    if (h.height == 0 || h.height > kMaxDimension) return std::unexpected("Invalid image height in IHDR");
    return h;
}

std::array<std::uint8_t, kIhdrSize> encode_ihdr(const Ihdr& h) {
    std::array<std::uint8_t, kIhdrSize> out{};
    store_be32(out.data(), h.width);
    store_be32(out.data() + 4, h.height);
    out[8] = h.depth;
    out[9] = h.colour;
    out[10] = h.compression;
    out[11] = h.filter;
    out[12] = h.interlace;
    return out;
}

namespace {

struct PlainLayout {
    PixelLayout layout;
    std::uint8_t depth;
    std::uint8_t colour;
};
constexpr PlainLayout kPlainLayouts[] = {
    {PixelLayout::L8, 8, 0},   {PixelLayout::La8, 8, 4},   {PixelLayout::Rgb8, 8, 2},   {PixelLayout::Rgba8, 8, 6},
    {PixelLayout::L16, 16, 0}, {PixelLayout::La16, 16, 4}, {PixelLayout::Rgb16, 16, 2}, {PixelLayout::Rgba16, 16, 6},
};

}  // namespace

std::optional<PixelLayout> plain_layout(const Ihdr& h) {
    if (h.compression != 0 || h.filter != 0 || h.interlace != 0) return std::nullopt;
    for (const PlainLayout& p : kPlainLayouts) {
        if (p.depth == h.depth && p.colour == h.colour) return p.layout;
    }
    return std::nullopt;
}

std::optional<Ihdr> plain_ihdr(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    for (const PlainLayout& p : kPlainLayouts) {
        // The three fields left out stay 0, which is what plain_layout asks for.
        if (p.layout == layout) return Ihdr{width, height, p.depth, p.colour};
    }
    return std::nullopt;
}

bool zlib_header_ok(const std::uint8_t (&h)[kZlibHeaderSize]) {
    // For example 0x78 0x01 passes: method 8, window code 7, dictionary bit clear, and 0x7801 =
    // 30721 = 31 * 991.
    return (h[0] & 0x0f) == 8 && (h[0] >> 4) <= 7 && (h[1] & 0x20) == 0 && (h[0] * 256 + h[1]) % 31 == 0;
}

namespace {
constexpr std::size_t kBandEntrySize = 16;
}

std::vector<std::uint8_t> encode_band_index(std::span<const BandEntry> bands) {
    // Two bands make 33 bytes. The order of the entries is taken from the caller and not checked
    // here.
    std::vector<std::uint8_t> out(1 + kBandEntrySize * bands.size());
    out[0] = kBandIndexVersion;
    std::uint8_t* p = out.data() + 1;
    for (const BandEntry& b : bands) {
        store_be32(p, b.first_row);
        store_be32(p + 4, static_cast<std::uint32_t>(b.offset >> 32));
        store_be32(p + 8, static_cast<std::uint32_t>(b.offset));
        store_be32(p + 12, b.adler);
        p += kBandEntrySize;
    }
    return out;
}

std::expected<std::vector<BandEntry>, FastPathMiss> parse_band_index(Bytes index, std::uint32_t height,
                                                                     std::uint64_t stream_size) {
    if (index.empty()) return std::unexpected(FastPathMiss::corrupt);
    if (index[0] != kBandIndexVersion) return std::unexpected(FastPathMiss::not_ours);
    // The empty index was turned away above, as size() - 1 would wrap for it.
    const std::size_t count = (index.size() - 1) / kBandEntrySize;
    if ((index.size() - 1) % kBandEntrySize != 0 || count == 0 || count > height ||
        stream_size < kZlibHeaderSize + kZlibTrailerSize) {
        return std::unexpected(FastPathMiss::corrupt);
    }
    // Cannot wrap, because the stream was just found to hold at least the header and the trailer.
    const std::uint64_t deflate_end = stream_size - kZlibTrailerSize;
    std::vector<BandEntry> bands(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = index.data() + 1 + kBandEntrySize * i;
        BandEntry& b = bands[i];
        b = {load_be32(e), std::uint64_t{load_be32(e + 4)} << 32 | load_be32(e + 8), load_be32(e + 12)};
        const bool in_order = i == 0 ? b.first_row == 0 && b.offset == kZlibHeaderSize
                                     : b.first_row > bands[i - 1].first_row && b.offset > bands[i - 1].offset;
        // Strictly growing rows below the height give each band at least one row, and growing
        // offsets give it some deflate data, so callers can subtract neighbouring entries without
        // wrapping.
        if (!in_order || b.first_row >= height || b.offset >= deflate_end)
            return std::unexpected(FastPathMiss::corrupt);
    }
    return bands;
}

}  // namespace velmora::image::detail::png
