// Band-parallel PNG decoding, see png_parallel.h. Accepts exactly what the serial fast path
// does (8/16-bit grey, grey+alpha, RGB, RGBA, not interlaced, no tRNS, no unknown critical
// chunk, correct CRCs) plus a consistent band index; everything else is left to that path.
#include "image/png/png_parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <libdeflate.h>

#include "image/png/png_format.h"
#include "image/png/png_unfilter.h"
#include "platform/scheduler.h"

namespace velmora::image::detail {
namespace {

using png::FastPathMiss;

// A final fixed-Huffman block holding only its end code: closes a band that ends in a sync flush.
constexpr std::uint8_t kFinalBlock[2] = {0x03, 0x00};

// One IDAT chunk's data and where it starts in the zlib stream.
struct Piece {
    std::uint64_t start;
    Bytes data;
};

// Copies stream bytes [from, from + n) out of the IDAT pieces.
void gather(const std::vector<Piece>& pieces, std::uint64_t from, std::size_t n, std::uint8_t* out) {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), from,
                               [](std::uint64_t v, const Piece& p) { return v < p.start; });
    --it;  // pieces[0].start == 0 <= from
    while (n > 0) {
        const std::size_t skip = static_cast<std::size_t>(from - it->start);
        const std::size_t take = std::min(n, it->data.size() - skip);
        std::memcpy(out, it->data.data() + skip, take);
        out += take;
        n -= take;
        from += take;
        ++it;
    }
}

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

std::unexpected<FastPathMiss> not_ours() { return std::unexpected(FastPathMiss::not_ours); }
std::unexpected<FastPathMiss> corrupt() { return std::unexpected(FastPathMiss::corrupt); }

}  // namespace

png::FastDecode decode_indexed_png(Bytes bytes, DecodeBudget& budget, unsigned max_threads, bool rgb8) {
    const auto ihdr = png::read_ihdr(bytes);
    if (!ihdr) return not_ours();
    const auto plain = png::plain_layout(*ihdr);
    if (!plain) return not_ours();
    const PixelLayout layout = *plain;
    const std::uint32_t width = ihdr->width, height = ihdr->height;
    const bool wide = ihdr->depth == 16;

    // Walk the chunks to IEND. The IDAT CRCs are checked with the bands.
    png::ChunkReader chunks(bytes);
    if (const auto first = chunks.next(); !first || !first->crc_ok()) return corrupt();  // the IHDR read_ihdr found
    std::optional<png::Chunk> index;
    bool index_in_place = true;
    std::vector<Piece> pieces;
    std::vector<png::Chunk> idat_chunks;
    std::uint64_t stream_size = 0;
    bool in_idat = false;
    bool after_idat = false;
    while (const auto chunk = chunks.next()) {
        if (chunk->type == png::kIdat) {
            if (after_idat) return corrupt();  // the image data in two runs
            idat_chunks.push_back(*chunk);
            if (!chunk->data.empty()) pieces.push_back({stream_size, chunk->data});
            stream_size += chunk->data.size();
            in_idat = true;
            continue;
        }
        after_idat = in_idat;
        if (chunk->type == png::kIend) break;
        if (chunk->type == png::kBandIndex) {
            // One index, after the image data.
            index_in_place = index_in_place && !index && in_idat;
            if (!index) index = chunk;
        } else if (chunk->type == png::kTrns ||
                   (png::is_critical(chunk->type) && chunk->type != png::kPlte)) {
            return not_ours();  // transparency by colour, a second IHDR, an unknown critical chunk
        }
    }
    if (chunks.truncated()) return corrupt();
    if (!index) return not_ours();
    if (!index->crc_ok()) return corrupt();
    const auto parsed = png::parse_band_index(index->data, height, stream_size);
    if (!parsed) return std::unexpected(parsed.error());  // another version, or entries that do not fit
    if (!index_in_place) return corrupt();
    const std::vector<png::BandEntry>& bands = *parsed;
    const std::size_t band_count = bands.size();

    std::uint8_t header[png::kZlibHeaderSize];
    gather(pieces, 0, sizeof header, header);  // the index holds only for a stream longer than its framing
    if (!png::zlib_header_ok(header)) return corrupt();
    const std::uint64_t deflate_end = stream_size - png::kZlibTrailerSize;

    const unsigned bpp = bytes_per_pixel(layout);
    // RGBA rows are unfiltered into the worker's two rows and written without their alpha.
    const bool drop_alpha = rgb8 && layout == PixelLayout::Rgba8;
    const UnfilterFn unfilter = unfilter_for(bpp);
    const UnfilterRowsFn unfilter_rows = unfilter_rows_for(bpp);
    if (unfilter == nullptr || unfilter_rows == nullptr) return not_ours();
    const std::size_t row_bytes = std::size_t{width} * bpp;
    const std::size_t stride = row_bytes + 1;
    auto rows_of = [&](std::size_t i) {
        return (i + 1 < band_count ? bands[i + 1].first_row : height) - bands[i].first_row;
    };
    auto end_of = [&](std::size_t i) { return i + 1 < band_count ? bands[i + 1].offset : deflate_end; };
    std::uint64_t max_filtered = 0, max_compressed = 0;
    for (std::size_t i = 0; i < band_count; ++i) {
        max_filtered = std::max<std::uint64_t>(max_filtered, std::uint64_t{rows_of(i)} * stride);
        max_compressed = std::max(max_compressed, end_of(i) - bands[i].offset + sizeof kFinalBlock);
    }

    // Each worker holds one band's inflated rows and its compressed bytes at a time; after the
    // bands, the workers check the IDAT CRCs.
    const std::size_t workers = platform::parallel_width(band_count, max_threads);
    DecodeBudget probe = budget;
    if (!probe.charge_pixels(width, height, bpp)) return not_ours();
    const std::uint64_t per_worker = max_filtered + max_compressed + row_bytes + (64u << 10);
    if (per_worker > budget.working_remaining() / workers) return not_ours();

    RasterImage image;
    try {
        image = RasterImage(width, height, drop_alpha ? PixelLayout::Rgb8 : layout, RasterImage::Init::uninitialized);
    } catch (const std::bad_alloc&) {
        return not_ours();
    }
    std::vector<std::uint32_t> adlers(band_count, 0);
    std::atomic<std::size_t> next{0};
    // Set by a worker that finds the data corrupt or cannot get what it needs; stops the others.
    std::atomic<bool> corrupt_data{false}, short_of_memory{false};
    auto stopped = [&] { return corrupt_data.load(std::memory_order_relaxed) || short_of_memory.load(std::memory_order_relaxed); };
    auto decode_band = [&](std::size_t i, Decompressor& dec, std::uint8_t* filtered, std::uint8_t* compressed,
                           const std::uint8_t* zeros, std::uint8_t* rgba_rows) {
        const bool last = i + 1 == band_count;
        const std::size_t in_size = static_cast<std::size_t>(end_of(i) - bands[i].offset);
        const std::size_t rows = rows_of(i);
        const std::size_t out_size = rows * stride;
        const std::size_t compressed_size = in_size + (last ? 0 : sizeof kFinalBlock);
        gather(pieces, bands[i].offset, in_size, compressed);
        if (!last) std::memcpy(compressed + in_size, kFinalBlock, sizeof kFinalBlock);
        std::size_t used = 0;
        if (libdeflate_deflate_decompress_ex(dec.d, compressed, compressed_size, filtered, out_size, &used,
                                             nullptr) != LIBDEFLATE_SUCCESS ||
            used != compressed_size) {
            return false;
        }
        adlers[i] = png::adler32(1, {filtered, out_size});
        if (adlers[i] != bands[i].adler || filtered[0] > 1) return false;
        if (drop_alpha) {
            const std::uint8_t* prev = zeros;
            const std::uint8_t* in = filtered;
            for (std::size_t r = 0; r < rows; ++r, in += stride) {
                std::uint8_t* out = rgba_rows + (r % 2) * row_bytes;
                if (!unfilter(in[0], in + 1, prev, out, row_bytes)) return false;
                std::uint8_t* rgb = image.row(bands[i].first_row + static_cast<std::uint32_t>(r));
                // Four bytes a pixel, the fourth overwritten by the next pixel's red.
                for (std::uint32_t x = 0; x + 1 < width; ++x) std::memcpy(rgb + 3 * std::size_t{x}, out + 4 * std::size_t{x}, 4);
                std::memcpy(rgb + 3 * std::size_t{width - 1}, out + 4 * std::size_t{width - 1}, 3);
                prev = out;
            }
            return true;
        }
        // Straight into the image; 16-bit samples are put in the machine's order once all are made.
        if (!unfilter_rows(filtered, stride, zeros, image.row(bands[i].first_row), image.row_bytes(), row_bytes, rows)) {
            return false;
        }
        if (wide) {
            for (std::size_t r = 0; r < rows; ++r) swap16(image.row(bands[i].first_row + static_cast<std::uint32_t>(r)), row_bytes);
        }
        return true;
    };
    const Status ran = platform::parallel_for(
        workers,
        [&](std::size_t, unsigned) {
            {
                Decompressor dec;
                if (dec.d == nullptr) {
                    short_of_memory.store(true);
                    return;
                }
                const auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(max_filtered);
                const auto compressed = std::make_unique_for_overwrite<std::uint8_t[]>(max_compressed);
                const std::vector<std::uint8_t> zeros(row_bytes, 0);
                std::vector<std::uint8_t> rgba_rows(drop_alpha ? 2 * row_bytes : 0);
                const std::size_t tasks = band_count + idat_chunks.size();
                for (std::size_t i = next.fetch_add(1); i < tasks && !stopped(); i = next.fetch_add(1)) {
                    const bool ok = i < band_count
                                        ? decode_band(i, dec, filtered.get(), compressed.get(), zeros.data(), rgba_rows.data())
                                        : idat_chunks[i - band_count].crc_ok();
                    if (!ok) corrupt_data.store(true);
                }
            }
        },
        static_cast<unsigned>(workers));
    if (corrupt_data.load()) return corrupt();
    if (!ran || short_of_memory.load()) return not_ours();

    // The stream's own checksum over all bands.
    std::uint32_t adler = adlers[0];
    for (std::size_t i = 1; i < band_count; ++i) {
        adler = png::adler32_combine(adler, adlers[i], std::uint64_t{rows_of(i)} * stride);
    }
    std::uint8_t trailer[png::kZlibTrailerSize];
    gather(pieces, deflate_end, sizeof trailer, trailer);
    if (load_be32(trailer) != adler) return corrupt();
    budget.charge(std::uint64_t{height} * row_bytes);
    return image;
}

}  // namespace velmora::image::detail
