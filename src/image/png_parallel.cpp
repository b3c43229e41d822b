// Band-parallel PNG decoding, see png_parallel.h. Accepts exactly what the serial fast path
// does (8/16-bit grey, grey+alpha, RGB, RGBA, not interlaced, no tRNS, no unknown critical
// chunk, correct CRCs) plus a consistent band index; everything else is left to that path.
#include "image/png_parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "image/png_unfilter.h"
#include "platform/scheduler.h"

namespace velmora::image::detail {
namespace {

// Decodes a whole PNG held in memory by splitting it at the row bands listed in its vmIX chunk, so
// that several workers can inflate and unfilter at once. One thread first walks the chunks, maps
// the IDAT data as one logical zlib stream and checks the index against it. Workers then draw
// tasks from a shared counter: first the bands, each written to its own rows of the image, then
// the CRCs of the IDAT chunks. Last, the bands' Adler-32 sums are combined and compared with the
// stream's trailer. A failed check gives up the picture.
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t kIndexVersion = 2;
constexpr std::size_t kIndexEntry = 16;
// A final fixed-Huffman block holding only its end code: closes a band that ends in a sync flush.
constexpr std::uint8_t kFinalBlock[2] = {0x03, 0x00};

struct BandEntry {
    std::uint32_t first_row;
    // Counted across the joined IDAT data, chunk heads and CRCs left out, so a band may start or
    // end inside a chunk.
    std::uint64_t offset;  // in the zlib stream
    std::uint32_t adler;
};

// One IDAT chunk's data and where it starts in the zlib stream.
struct Piece {
    std::uint64_t start;
    Bytes data;
};

// The CRC covers type and data, hence length + 4 bytes from chunk + 4, and is stored right after
// them. The caller must know that length + 12 bytes are there.
bool crc_ok(const std::uint8_t* chunk, std::uint32_t length) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, chunk + 4, length + 4)) == load_be32(chunk + 8 + length);
}

// Copies stream bytes [from, from + n) out of the IDAT pieces.
void gather(const std::vector<Piece>& pieces, std::uint64_t from, std::size_t n, std::uint8_t* out) {
    // Finds the last piece starting at or before `from`. With pieces at 0 and 100, from = 98 and n
    // = 4 take two bytes of the first and two of the second. The range must lie within the stream,
    // as nothing here stops at the last piece.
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

// One per worker, as a libdeflate decompressor cannot serve two threads at once. `d` is null when
// allocation fails, so test it before use.
struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

}  // namespace

// nullopt covers refusal, corruption and lack of memory alike. `rgb8` changes the result for 8-bit
// RGBA alone, which then comes out as Rgb8.
std::optional<RasterImage> decode_indexed_png(Bytes bytes, DecodeBudget& budget, unsigned max_threads, bool rgb8) {
    if (bytes.size() < 8 + 25 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
    const std::uint8_t* ihdr = bytes.data() + 8;
    if (load_be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0 || !crc_ok(ihdr, 13)) return std::nullopt;
    const std::uint32_t width = load_be32(ihdr + 8);
    const std::uint32_t height = load_be32(ihdr + 12);
    const std::uint8_t depth = ihdr[16], colour = ihdr[17];
    if (width == 0 || width > 0x7fffffffu || height == 0 || height > 0x7fffffffu) return std::nullopt;
    // Compression, filter and interlace methods; a nonzero interlace byte would mean Adam7 passes,
    // which do not map to bands of full rows.
    if (ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] != 0) return std::nullopt;
    if (depth != 8 && depth != 16) return std::nullopt;
    PixelLayout layout;
    switch (colour) {
        case 0: layout = depth == 8 ? PixelLayout::L8 : PixelLayout::L16; break;
        case 2: layout = depth == 8 ? PixelLayout::Rgb8 : PixelLayout::Rgb16; break;
        case 4: layout = depth == 8 ? PixelLayout::La8 : PixelLayout::La16; break;
        case 6: layout = depth == 8 ? PixelLayout::Rgba8 : PixelLayout::Rgba16; break;
        default: return std::nullopt;
    }

    // Walk the chunks to IEND. The IDAT CRCs are checked with the bands.
    Bytes index;
    std::vector<Piece> pieces;
    std::vector<const std::uint8_t*> idat_chunks;
    std::uint64_t stream_size = 0;
    std::size_t pos = 8 + 25;
    bool in_idat = false;
    bool after_idat = false;
    while (pos < bytes.size()) {
        // Length, type and CRC take 12 bytes. Checking for them first keeps the subtraction below
        // from wrapping round.
        if (bytes.size() - pos < 12) return std::nullopt;
        const std::uint8_t* chunk = bytes.data() + pos;
        const std::uint32_t length = load_be32(chunk);
        if (length > 0x7fffffffu || bytes.size() - pos - 12 < length) return std::nullopt;
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
            if (after_idat) return std::nullopt;  // the image data in two runs
            idat_chunks.push_back(chunk);
            // Empty chunks add no piece, so piece starts strictly increase; they stay in
            // idat_chunks to have their CRCs checked.
            if (length != 0) pieces.push_back({stream_size, Bytes(chunk + 8, length)});
            stream_size += length;
            in_idat = true;
        } else {
            // Becomes true at the first other chunk after an IDAT, so a later IDAT is refused
            // above.
            after_idat = in_idat;
            if (std::memcmp(chunk + 4, "IEND", 4) == 0) break;
            if (std::memcmp(chunk + 4, "vmIX", 4) == 0) {
                // One index, after the image data.
                if (!in_idat || !index.empty() || !crc_ok(chunk, length)) return std::nullopt;
                index = Bytes(chunk + 8, length);
                // An empty `index` also stands for "none seen yet", so an index chunk without data
                // cannot be accepted.
                if (index.empty()) return std::nullopt;
            } else if (std::memcmp(chunk + 4, "tRNS", 4) == 0) {
                return std::nullopt;
            } else if ((chunk[4] & 0x20) == 0 && std::memcmp(chunk + 4, "PLTE", 4) != 0) {
                return std::nullopt;  // a second IHDR, an unknown critical chunk
            }
        }
        pos += 12 + std::size_t{length};
    }
    if (index.empty() || pieces.empty()) return std::nullopt;

    // The zlib wrapper: deflate, a window of at most 32 KiB, no preset dictionary.
    if (stream_size < 2 + 4) return std::nullopt;
    std::uint8_t header[2];
    gather(pieces, 0, 2, header);
    // For example 0x78 0x9c passes: method 8, window code 7 (32 KiB), dictionary bit clear, and
    // 0x789c = 30876 = 31 * 996.
    if ((header[0] & 0x0f) != 8 || (header[0] >> 4) > 7 || (header[1] & 0x20) != 0 ||
        (header[0] * 256 + header[1]) % 31 != 0) {
        return std::nullopt;
    }
    const std::uint64_t deflate_end = stream_size - 4;

    if (index[0] != kIndexVersion || (index.size() - 1) % kIndexEntry != 0) return std::nullopt;
    // One version byte, then 16 bytes a band: an index of 33 bytes holds two bands.
    const std::size_t band_count = (index.size() - 1) / kIndexEntry;
    if (band_count == 0 || band_count > height) return std::nullopt;
    std::vector<BandEntry> bands(band_count);
    for (std::size_t i = 0; i < band_count; ++i) {
        const std::uint8_t* e = index.data() + 1 + kIndexEntry * i;
        bands[i] = {load_be32(e), std::uint64_t{load_be32(e + 4)} << 32 | load_be32(e + 8), load_be32(e + 12)};
        const bool first = i == 0;
        // The first band starts at row 0, just past the two-byte zlib header. Rows and offsets
        // then strictly increase, which, with the upper bounds below, gives each band at least one
        // row and one compressed byte, so the differences in rows_of and end_of cannot wrap.
        if (first ? bands[i].first_row != 0 || bands[i].offset != 2
                  : bands[i].first_row <= bands[i - 1].first_row || bands[i].offset <= bands[i - 1].offset) {
            return std::nullopt;
        }
        if (bands[i].first_row >= height || bands[i].offset >= deflate_end) return std::nullopt;
    }

    const unsigned bpp = bytes_per_pixel(layout);
    // RGBA rows are unfiltered into the worker's two rows and written without their alpha.
    const bool drop_alpha = rgb8 && layout == PixelLayout::Rgba8;
    const UnfilterFn unfilter = unfilter_for(bpp);
    if (unfilter == nullptr) return std::nullopt;
    const std::size_t row_bytes = std::size_t{width} * bpp;
    const std::size_t stride = row_bytes + 1;
    // A band ends where the next begins, the last at the image's end: first rows 0 and 64 in a
    // height of 100 give 64 and 36 rows.
    auto rows_of = [&](std::size_t i) {
        return (i + 1 < band_count ? bands[i + 1].first_row : height) - bands[i].first_row;
    };
    auto end_of = [&](std::size_t i) { return i + 1 < band_count ? bands[i + 1].offset : deflate_end; };
    // Sized for the largest band, so a worker can reuse the same two buffers for whichever bands
    // it draws.
    std::uint64_t max_filtered = 0, max_compressed = 0;
    for (std::size_t i = 0; i < band_count; ++i) {
        max_filtered = std::max<std::uint64_t>(max_filtered, std::uint64_t{rows_of(i)} * stride);
        max_compressed = std::max(max_compressed, end_of(i) - bands[i].offset + sizeof kFinalBlock);
    }

    // Each worker holds one band's inflated rows and its compressed bytes at a time; after the
    // bands, the workers check the IDAT CRCs.
    const std::size_t workers = platform::parallel_width(band_count, max_threads);
    // Tried on a copy; the caller's budget is charged only once the picture is complete.
    DecodeBudget probe = budget;
    if (!probe.charge_pixels(width, height, bpp)) return std::nullopt;
    const std::uint64_t per_worker = max_filtered + max_compressed + row_bytes + (64u << 10);
    // Dividing the budget avoids a product of per_worker and workers that could overflow.
    if (per_worker > budget.working_remaining() / workers) return std::nullopt;

    RasterImage image;
    try {
        // Can stay uninitialized because the bands cover every row from 0 to height, and the image
        // is returned only if all of them succeeded.
        image = RasterImage(width, height, drop_alpha ? PixelLayout::Rgb8 : layout, RasterImage::Init::uninitialized);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> adlers(band_count, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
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
        // With a null actual-size pointer libdeflate demands exactly out_size bytes of output.
        // `used` must also reach the end of the input, so a band with bytes left over fails.
        // Starting each band afresh also rejects matches reaching back into an earlier band.
        if (libdeflate_deflate_decompress_ex(dec.d, compressed, compressed_size, filtered, out_size, &used,
                                             nullptr) != LIBDEFLATE_SUCCESS ||
            used != compressed_size) {
            return false;
        }
        adlers[i] = libdeflate_adler32(1, filtered, out_size);
        // The first row's filter must be 0 (None) or 1 (Sub): the others read the row above, which
        // belongs to another band and may not be decoded yet.
        if (adlers[i] != bands[i].adler || filtered[0] > 1) return false;
        const std::uint8_t* prev = zeros;
        const std::uint8_t* in = filtered;
        for (std::size_t r = 0; r < rows; ++r, in += stride) {
            const std::uint32_t y = bands[i].first_row + static_cast<std::uint32_t>(r);
            if (drop_alpha) {
                // Two rows take turns, since `prev` must stay whole while the next row is made and
                // `out` must not overlap it.
                std::uint8_t* out = rgba_rows + (r % 2) * row_bytes;
                if (!unfilter(in[0], in + 1, prev, out, row_bytes)) return false;
                std::uint8_t* rgb = image.row(y);
                // Four bytes a pixel, the fourth overwritten by the next pixel's red.
                for (std::uint32_t x = 0; x + 1 < width; ++x) std::memcpy(rgb + 3 * std::size_t{x}, out + 4 * std::size_t{x}, 4);
                std::memcpy(rgb + 3 * std::size_t{width - 1}, out + 4 * std::size_t{width - 1}, 3);
                prev = out;
                continue;
            }
            std::uint8_t* out = image.row(y);
            if (!unfilter(in[0], in + 1, prev, out, row_bytes)) return false;
            // Filters work on the bytes in file order, so a row is swapped only after the row
            // below it has been unfiltered from it.
            if (depth == 16 && r > 0) swap16(image.row(y - 1), row_bytes);
            prev = out;
        }
        // The band's last row has no successor in the loop to trigger its swap.
        if (depth == 16) swap16(image.row(bands[i].first_row + static_cast<std::uint32_t>(rows) - 1), row_bytes);
        return true;
    };
    const Status ran = platform::parallel_for(
        workers,
        [&](std::size_t, unsigned) {
            {
                Decompressor dec;
                if (dec.d == nullptr) {
                    failed.store(true);
                    return;
                }
                const auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(max_filtered);
                const auto compressed = std::make_unique_for_overwrite<std::uint8_t[]>(max_compressed);
                const std::vector<std::uint8_t> zeros(row_bytes, 0);
                std::vector<std::uint8_t> rgba_rows(drop_alpha ? 2 * row_bytes : 0);
                const std::size_t tasks = band_count + idat_chunks.size();
                // Task numbers past the bands stand for IDAT chunks: with 3 bands and 4 chunks,
                // tasks 3 to 6 check chunks 0 to 3. Each number is handed out once, so bands write
                // separate rows and separate `adlers` entries without a lock. After a failure,
                // workers stop drawing tasks.
                for (std::size_t i = next.fetch_add(1); i < tasks && !failed.load(std::memory_order_relaxed);
                     i = next.fetch_add(1)) {
                    if (i < band_count) {
                        if (!decode_band(i, dec, filtered.get(), compressed.get(), zeros.data(), rgba_rows.data())) failed.store(true);
                    } else if (const std::uint8_t* chunk = idat_chunks[i - band_count];
                               !crc_ok(chunk, load_be32(chunk))) {
                        failed.store(true);
                    }
                }
            }
        },
        static_cast<unsigned>(workers));
    if (!ran || failed.load()) return std::nullopt;

    // The stream's own checksum over all bands.
    std::uint32_t adler = adlers[0];
    for (std::size_t i = 1; i < band_count; ++i) {
        // Joining two sums needs the byte length of the second part, here the band's filtered size
        // with its filter bytes, as the zlib checksum covers those too.
        adler = static_cast<std::uint32_t>(
            adler32_combine(adler, adlers[i], static_cast<z_off_t>(std::uint64_t{rows_of(i)} * stride)));
    }
    std::uint8_t trailer[4];
    gather(pieces, deflate_end, 4, trailer);
    if (load_be32(trailer) != adler) return std::nullopt;
    budget.charge(std::uint64_t{height} * row_bytes);
    return image;
}

}  // namespace velmora::image::detail
