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

using FastStatus = std::expected<void, FastPathMiss>;
std::unexpected<FastPathMiss> not_ours() { return std::unexpected(FastPathMiss::not_ours); }
std::unexpected<FastPathMiss> corrupt() { return std::unexpected(FastPathMiss::corrupt); }

// The zlib stream in the IDAT chunks as the band index divides it.
struct BandedStream {
    std::uint32_t height;
    std::vector<Piece> pieces;
    std::vector<png::Chunk> idat_chunks;  // their CRCs are checked with the bands
    std::uint64_t size = 0;
    std::vector<png::BandEntry> bands;

    std::uint64_t deflate_end() const { return size - png::kZlibTrailerSize; }
    std::uint32_t rows_of(std::size_t i) const {
        return (i + 1 < bands.size() ? bands[i + 1].first_row : height) - bands[i].first_row;
    }
    std::uint64_t end_of(std::size_t i) const { return i + 1 < bands.size() ? bands[i + 1].offset : deflate_end(); }
};

// Walks the chunks to IEND, then reads the band index and the zlib header.
std::expected<BandedStream, FastPathMiss> read_banded_stream(Bytes bytes, std::uint32_t height) {
    png::ChunkReader chunks(bytes);
    if (const auto first = chunks.next(); !first || !first->crc_ok()) return corrupt();  // the IHDR read_ihdr found
    BandedStream stream{height};
    std::optional<png::Chunk> index;
    bool index_in_place = true;
    bool in_idat = false;
    bool after_idat = false;
    while (const auto chunk = chunks.next()) {
        if (chunk->type == png::kIdat) {
            if (after_idat) return corrupt();  // the image data in two runs
            stream.idat_chunks.push_back(*chunk);
            if (!chunk->data.empty()) stream.pieces.push_back({stream.size, chunk->data});
            stream.size += chunk->data.size();
            in_idat = true;
            continue;
        }
        after_idat = in_idat;
        if (chunk->type == png::kIend) break;
        if (chunk->type == png::kBandIndex) {
            // One index, after the image data.
            index_in_place = index_in_place && !index && in_idat;
            if (!index) index = chunk;
        } else if (chunk->type == png::kTrns || (png::is_critical(chunk->type) && chunk->type != png::kPlte)) {
            return not_ours();  // transparency by colour, a second IHDR, an unknown critical chunk
        }
    }
    if (chunks.truncated()) return corrupt();
    if (!index) return not_ours();
    if (!index->crc_ok()) return corrupt();
    // A failure here: another version, or entries that do not fit.
    VELMORA_ASSIGN_OR_RETURN(auto bands, png::parse_band_index(index->data, height, stream.size));
    if (!index_in_place) return corrupt();
    stream.bands = std::move(bands);

    std::uint8_t header[png::kZlibHeaderSize];
    gather(stream.pieces, 0, sizeof header, header);  // the index holds only for a stream longer than its framing
    if (!png::zlib_header_ok(header)) return corrupt();
    return stream;
}

// How the bands are decoded, and what every worker holds.
struct BandPlan {
    std::uint32_t width;
    PixelLayout layout;  // of the file
    bool wide;           // 16-bit samples
    // RGBA rows are unfiltered into the worker's two rows and written without their alpha.
    bool drop_alpha;
    UnfilterFn unfilter;
    UnfilterRowsFn unfilter_rows;
    std::size_t row_bytes;
    std::size_t stride;            // of the inflated rows: the filter type, then the row
    std::uint64_t max_filtered;    // a band's inflated rows, at most
    std::uint64_t max_compressed;  // its deflate data and a final block, at most
    std::size_t workers;

    PixelLayout output_layout() const { return drop_alpha ? PixelLayout::Rgb8 : layout; }
};

// not_ours when the image or the workers' buffers take more memory than is left.
std::expected<BandPlan, FastPathMiss> plan_bands(const png::Ihdr& ihdr, PixelLayout layout, const BandedStream& stream,
                                                 const DecodeBudget& budget, unsigned max_threads, bool rgb8) {
    BandPlan plan{};
    plan.width = ihdr.width;
    plan.layout = layout;
    plan.wide = ihdr.depth == 16;
    const unsigned bpp = bytes_per_pixel(layout);
    plan.drop_alpha = rgb8 && layout == PixelLayout::Rgba8;
    plan.unfilter = unfilter_for(bpp);
    plan.unfilter_rows = unfilter_rows_for(bpp);
    if (plan.unfilter == nullptr || plan.unfilter_rows == nullptr) return not_ours();
    plan.row_bytes = std::size_t{ihdr.width} * bpp;
    plan.stride = plan.row_bytes + 1;
    for (std::size_t i = 0; i < stream.bands.size(); ++i) {
        plan.max_filtered = std::max<std::uint64_t>(plan.max_filtered, std::uint64_t{stream.rows_of(i)} * plan.stride);
        plan.max_compressed =
            std::max(plan.max_compressed, stream.end_of(i) - stream.bands[i].offset + sizeof kFinalBlock);
    }

    // Each worker holds one band's inflated rows and its compressed bytes at a time.
    plan.workers = platform::parallel_width(stream.bands.size(), max_threads);
    DecodeBudget probe = budget;
    if (!probe.charge_pixels(ihdr.width, ihdr.height, bpp)) return not_ours();
    const std::uint64_t per_worker = plan.max_filtered + plan.max_compressed + plan.row_bytes + (64u << 10);
    if (per_worker > budget.working_remaining() / plan.workers) return not_ours();
    return plan;
}

std::expected<RasterImage, FastPathMiss> allocate_output(const BandPlan& plan, std::uint32_t height) {
    try {
        return RasterImage(plan.width, height, plan.output_layout(), RasterImage::Init::uninitialized);
    } catch (const std::bad_alloc&) {
        return not_ours();
    }
}

// Inflates and unfilters every band into the image on the plan's workers, which then check the
// IDAT CRCs; keeps each band's Adler-32.
class BandDecoder {
public:
    BandDecoder(const BandedStream& stream, const BandPlan& plan, RasterImage& image)
        : stream_(stream), plan_(plan), image_(image), adlers_(stream.bands.size(), 0) {}

    // corrupt when a band or a CRC does not hold up, not_ours when a worker cannot get what it needs.
    FastStatus run() {
        const Status ran = platform::parallel_for(
            plan_.workers, [&](std::size_t, unsigned) { work(); }, static_cast<unsigned>(plan_.workers));
        if (corrupt_data_.load()) return corrupt();
        if (!ran || short_of_memory_.load()) return not_ours();
        return {};
    }

    const std::vector<std::uint32_t>& adlers() const { return adlers_; }

private:
    // One band's inflated rows and its compressed bytes at a time.
    struct Buffers {
        std::uint8_t* filtered;
        std::uint8_t* compressed;
        const std::uint8_t* zeros;
        std::uint8_t* rgba_rows;  // two rows, when the alpha is dropped
    };

    bool stopped() const {
        return corrupt_data_.load(std::memory_order_relaxed) || short_of_memory_.load(std::memory_order_relaxed);
    }

    // A worker: bands and then IDAT CRCs, as many as it takes, until all are done or one fails.
    void work() {
        Decompressor dec;
        if (dec.d == nullptr) {
            short_of_memory_.store(true);
            return;
        }
        const auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(plan_.max_filtered);
        const auto compressed = std::make_unique_for_overwrite<std::uint8_t[]>(plan_.max_compressed);
        const std::vector<std::uint8_t> zeros(plan_.row_bytes, 0);
        std::vector<std::uint8_t> rgba_rows(plan_.drop_alpha ? 2 * plan_.row_bytes : 0);
        const Buffers buffers{filtered.get(), compressed.get(), zeros.data(), rgba_rows.data()};
        const std::size_t band_count = stream_.bands.size();
        const std::size_t tasks = band_count + stream_.idat_chunks.size();
        for (std::size_t i = next_.fetch_add(1); i < tasks && !stopped(); i = next_.fetch_add(1)) {
            const bool ok =
                i < band_count ? decode_band(i, dec, buffers) : stream_.idat_chunks[i - band_count].crc_ok();
            if (!ok) corrupt_data_.store(true);
        }
    }

    bool decode_band(std::size_t i, Decompressor& dec, const Buffers& buffers) {
        if (!inflate_band(i, dec, buffers)) return false;
        return plan_.drop_alpha ? unfilter_without_alpha(i, buffers) : unfilter(i, buffers);
    }

    // Into `filtered`, its Adler-32 checked against the index's; every band but the last is
    // closed with a final block.
    bool inflate_band(std::size_t i, Decompressor& dec, const Buffers& buffers) {
        const png::BandEntry& band = stream_.bands[i];
        const bool last = i + 1 == stream_.bands.size();
        const std::size_t in_size = static_cast<std::size_t>(stream_.end_of(i) - band.offset);
        const std::size_t out_size = std::size_t{stream_.rows_of(i)} * plan_.stride;
        const std::size_t compressed_size = in_size + (last ? 0 : sizeof kFinalBlock);
        gather(stream_.pieces, band.offset, in_size, buffers.compressed);
        if (!last) std::memcpy(buffers.compressed + in_size, kFinalBlock, sizeof kFinalBlock);
        std::size_t used = 0;
        if (libdeflate_deflate_decompress_ex(dec.d, buffers.compressed, compressed_size, buffers.filtered, out_size,
                                             &used, nullptr) != LIBDEFLATE_SUCCESS ||
            used != compressed_size) {
            return false;
        }
        adlers_[i] = png::adler32(1, {buffers.filtered, out_size});
        return adlers_[i] == band.adler && buffers.filtered[0] <= 1;
    }

    // Straight into the image; 16-bit samples are put in the machine's order once all are made.
    bool unfilter(std::size_t i, const Buffers& buffers) {
        const std::uint32_t first_row = stream_.bands[i].first_row;
        const std::size_t rows = stream_.rows_of(i);
        if (!plan_.unfilter_rows(buffers.filtered, plan_.stride, buffers.zeros, image_.row(first_row),
                                 image_.row_bytes(), plan_.row_bytes, rows)) {
            return false;
        }
        if (plan_.wide) {
            for (std::size_t r = 0; r < rows; ++r) {
                swap16(image_.row(first_row + static_cast<std::uint32_t>(r)), plan_.row_bytes);
            }
        }
        return true;
    }

    // RGBA rows through the two rows of `rgba_rows`, into the image as RGB.
    bool unfilter_without_alpha(std::size_t i, const Buffers& buffers) {
        const std::uint32_t first_row = stream_.bands[i].first_row;
        const std::size_t rows = stream_.rows_of(i);
        const std::uint32_t width = plan_.width;
        const std::uint8_t* prev = buffers.zeros;
        const std::uint8_t* in = buffers.filtered;
        for (std::size_t r = 0; r < rows; ++r, in += plan_.stride) {
            std::uint8_t* out = buffers.rgba_rows + (r % 2) * plan_.row_bytes;
            if (!plan_.unfilter(in[0], in + 1, prev, out, plan_.row_bytes)) return false;
            std::uint8_t* rgb = image_.row(first_row + static_cast<std::uint32_t>(r));
            // Four bytes a pixel, the fourth overwritten by the next pixel's red.
            for (std::uint32_t x = 0; x + 1 < width; ++x) {
                std::memcpy(rgb + 3 * std::size_t{x}, out + 4 * std::size_t{x}, 4);
            }
            std::memcpy(rgb + 3 * std::size_t{width - 1}, out + 4 * std::size_t{width - 1}, 3);
            prev = out;
        }
        return true;
    }

    const BandedStream& stream_;
    const BandPlan& plan_;
    RasterImage& image_;
    std::vector<std::uint32_t> adlers_;
    std::atomic<std::size_t> next_{0};
    // Set by a worker that finds the data corrupt or cannot get what it needs; stops the others.
    std::atomic<bool> corrupt_data_{false}, short_of_memory_{false};
};

// The stream's own checksum, after the deflate data, against the bands' combined.
FastStatus check_stream_checksum(const BandedStream& stream, const BandPlan& plan,
                                 const std::vector<std::uint32_t>& adlers) {
    std::uint32_t adler = adlers[0];
    for (std::size_t i = 1; i < stream.bands.size(); ++i) {
        adler = png::adler32_combine(adler, adlers[i], std::uint64_t{stream.rows_of(i)} * plan.stride);
    }
    std::uint8_t trailer[png::kZlibTrailerSize];
    gather(stream.pieces, stream.deflate_end(), sizeof trailer, trailer);
    if (load_be32(trailer) != adler) return corrupt();
    return {};
}

}  // namespace

// The stages: the header, the banded stream, the plan, the output, the bands, the checksum.
png::FastDecode decode_indexed_png(Bytes bytes, DecodeBudget& budget, unsigned max_threads, bool rgb8) {
    const auto ihdr = png::read_ihdr(bytes);
    if (!ihdr) return not_ours();
    const auto layout = png::plain_layout(*ihdr);
    if (!layout) return not_ours();
    VELMORA_ASSIGN_OR_RETURN(const auto stream, read_banded_stream(bytes, ihdr->height));
    VELMORA_ASSIGN_OR_RETURN(const auto plan, plan_bands(*ihdr, *layout, stream, budget, max_threads, rgb8));
    VELMORA_ASSIGN_OR_RETURN(auto image, allocate_output(plan, ihdr->height));

    BandDecoder decoder(stream, plan, image);
    VELMORA_TRY(decoder.run());
    VELMORA_TRY(check_stream_checksum(stream, plan, decoder.adlers()));
    budget.charge(std::uint64_t{ihdr->height} * plan.row_bytes);
    return image;
}

}  // namespace velmora::image::detail
