// PNG writer: adaptive per-row filtering and fast deflate, both done in parallel over bands of rows.
//
// Each band is filtered and compressed on its own as raw deflate; every band but the last ends
// with a sync flush (an empty stored block), so the pieces concatenate into one zlib stream.
// Band boundaries depend only on the image's size, so the bytes do not depend on the thread count.
// The first row of every band is filtered with None or Sub, which do not look at the row above,
// and, when asked for, a private "vmIX" chunk after the image data records where each band starts
// (its first row and its offset in the zlib stream) and its adler32, so that our reader can inflate
// and unfilter the bands in parallel. Other readers skip the chunk. With the index last, bands are
// written as they are done and only those in flight are held.
#include <zlib.h>
#if VELMORA_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "image/image_write_detail.h"
#include "image/png/png_filter.h"
#include "image/png/png_format.h"
#include "platform/ordered_bands.h"
#include "platform/scheduler.h"
#include "platform/thread_scratch.h"

namespace velmora::image::detail {
namespace {

constexpr std::size_t kBandBytes = std::size_t{1} << 20;  // filtered bytes per band, roughly
constexpr std::size_t kMaxChunkData = std::size_t{1} << 30;
constexpr std::uint8_t kZlibHeader[png::kZlibHeaderSize] = {0x78, 0x01};  // 32 KiB window, fastest level

// Unfiltered rows as PNG stores them: 16-bit samples most significant byte first.
class RowSource {
public:
    RowSource(const std::uint8_t* rows, std::size_t stride, std::size_t row_bytes, bool swap)
        : rows_(rows), stride_(stride), row_bytes_(row_bytes), swap_(swap) {
        if (swap_) {
            for (auto& b : buffers_) b.resize(row_bytes);
        }
    }

    // Row r of the band; `slot` picks one of two buffers so that a row and the one above can be held together.
    const std::uint8_t* row(std::uint32_t r, unsigned slot) {
        const std::uint8_t* src = rows_ + std::size_t{r} * stride_;
        if (!swap_) return src;
        std::uint8_t* dst = buffers_[slot].data();
        for (std::size_t i = 0; i < row_bytes_; i += 2) {
            dst[i] = src[i + 1];
            dst[i + 1] = src[i];
        }
        return dst;
    }

private:
    const std::uint8_t* rows_;
    std::size_t stride_;
    std::size_t row_bytes_;
    bool swap_;
    std::array<std::vector<std::uint8_t>, 2> buffers_;
};

// A byte buffer that skips zero-filling, since every byte is written before it is read.
class Buffer {
public:
    explicit Buffer(std::size_t n = 0) { resize(n); }
    void resize(std::size_t n) {
        if (n > capacity_) {
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = n;
        }
        size_ = n;
    }
    // Gives back the unused part when it is large.
    void trim() {
        if (size_ >= capacity_ / 2) return;
        auto exact = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
        if (size_ != 0) std::memcpy(exact.get(), data_.get(), size_);
        data_ = std::move(exact);
        capacity_ = size_;
    }
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    operator std::span<const std::uint8_t>() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

struct PngBand {
    Buffer deflated;
    std::uint32_t crc = 0;  // of `deflated`, when it goes into one chunk
    std::uint32_t adler = 1;
    std::size_t filtered_size = 0;
    std::string error;
};

namespace {

using Band = PngBand;

// The deflate libraries count bytes in 32 bits; a band (one very wide row at worst) is fed in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Stored (uncompressed) deflate blocks, the last one final only in the stream's last band. Each
// ends byte-aligned, so a band's blocks concatenate like a sync-flushed band's.
void store_band(std::span<const std::uint8_t> in, bool last, Band& band) {
    constexpr std::size_t kMaxStored = 65535;
    const std::size_t blocks = std::max<std::size_t>(1, (in.size() + kMaxStored - 1) / kMaxStored);
    band.deflated.resize(in.size() + blocks * 5);
    std::uint8_t* out = band.deflated.data();
    std::size_t at = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t n = std::min(kMaxStored, in.size() - at);
        out[0] = last && b + 1 == blocks ? 1 : 0;  // BFINAL, BTYPE 00
        out[1] = static_cast<std::uint8_t>(n);
        out[2] = static_cast<std::uint8_t>(n >> 8);
        out[3] = static_cast<std::uint8_t>(~n);
        out[4] = static_cast<std::uint8_t>(~n >> 8);
        if (n != 0) std::memcpy(out + 5, in.data() + at, n);
        out += 5 + n;
        at += n;
    }
}

#if VELMORA_HAVE_ISAL
// ISA-L's level 1: dynamic Huffman blocks, several times faster than zlib's level 1.
void deflate_band(std::span<const std::uint8_t> in, bool last, bool fast, Band& band) {
    if (fast) return store_band(in, last, band);
    isal_zstream zs;
    isal_deflate_init(&zs);
    std::vector<std::uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
    zs.level = 1;
    zs.level_buf = level_buf.data();
    zs.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
    zs.flush = last ? NO_FLUSH : SYNC_FLUSH;
    auto feed = [&] {
        const std::size_t take = std::min(in.size(), kMaxPiece);
        zs.next_in = const_cast<std::uint8_t*>(in.data());
        zs.avail_in = static_cast<std::uint32_t>(take);
        in = in.subspan(take);
        zs.end_of_stream = last && in.empty() ? 1 : 0;
    };
    feed();
    band.deflated.resize(in.size() + zs.avail_in + (in.size() + zs.avail_in) / 8 + 1024);
    std::size_t produced = 0;
    for (;;) {
        if (produced == band.deflated.size()) band.deflated.resize(band.deflated.size() * 2);
        zs.next_out = band.deflated.data() + produced;
        zs.avail_out = static_cast<std::uint32_t>(std::min(band.deflated.size() - produced, kMaxPiece));
        const std::uint32_t space = zs.avail_out;
        if (isal_deflate(&zs) != COMP_OK) {
            band.error = "deflate failed";
            return;
        }
        produced += space - zs.avail_out;
        if (zs.avail_in == 0 && !in.empty()) {
            feed();
            continue;
        }
        // Done once the stream is closed, or, for a sync flush, once output space is left over.
        if (last ? zs.internal_state.state == ZSTATE_END : zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    band.deflated.resize(produced);
    band.deflated.trim();
}
#else
void deflate_band(std::span<const std::uint8_t> in, bool last, bool fast, Band& band) {
    if (fast) return store_band(in, last, band);
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        band.error = "out of memory";
        return;
    }
    auto feed = [&] {
        const std::size_t take = std::min(in.size(), kMaxPiece);
        zs.next_in = const_cast<std::uint8_t*>(in.data());
        zs.avail_in = static_cast<uInt>(take);
        in = in.subspan(take);
    };
    band.deflated.resize(in.size() + in.size() / 8 + 1024);
    feed();
    std::size_t produced = 0;
    for (;;) {
        if (produced == band.deflated.size()) band.deflated.resize(band.deflated.size() * 2);
        zs.next_out = band.deflated.data() + produced;
        zs.avail_out = static_cast<uInt>(std::min(band.deflated.size() - produced, kMaxPiece));
        const uInt space = zs.avail_out;
        const bool final_piece = in.empty();
        const int rc = deflate(&zs, !final_piece ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH);
        produced += space - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            band.error = zs.msg ? zs.msg : "deflate failed";
            break;
        }
        if (zs.avail_in == 0 && !in.empty()) {
            feed();
            continue;
        }
        // A sync flush is complete once deflate leaves output space unused.
        if (final_piece && !last && zs.avail_in == 0 && zs.avail_out != 0) break;
        if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
            band.error = "deflate made no progress";
            break;
        }
    }
    deflateEnd(&zs);
    band.deflated.resize(produced);
    band.deflated.trim();
}
#endif

// Rows [0, rows) of a band, `stride` bytes apart, in the image's layout. The filtered bytes go to
// a buffer of the calling thread, reused from band to band (and from image to image).
// Rows with filter None in stored blocks, appended one by one straight from the rows (8-bit
// layouts): rows * (row_bytes + 1) bytes in blocks of at most 65535, the last final only in the
// stream's last band.
class StoredRows {
public:
    StoredRows(std::size_t row_bytes, std::uint32_t rows, bool last, Band& band)
        : row_bytes_(row_bytes), left_((row_bytes + 1) * rows), last_(last), band_(band) {
        const std::size_t blocks = std::max<std::size_t>(1, (left_ + kMaxStored - 1) / kMaxStored);
        band.deflated.resize(left_ + blocks * 5);
        band.filtered_size = left_;
        out_ = band.deflated.data();
        if (left_ == 0) start_block();
    }

    void add(const std::uint8_t* row) {
        static constexpr std::uint8_t kNone = 0;
        put(&kNone, 1);
        put(row, row_bytes_);
    }

    void finish() { band_.adler = adler_; }

private:
    static constexpr std::size_t kMaxStored = 65535;

    void start_block() {
        const std::size_t n = std::min(kMaxStored, left_);
        out_[0] = last_ && n == left_ ? 1 : 0;  // BFINAL, BTYPE 00
        out_[1] = static_cast<std::uint8_t>(n);
        out_[2] = static_cast<std::uint8_t>(n >> 8);
        out_[3] = static_cast<std::uint8_t>(~n);
        out_[4] = static_cast<std::uint8_t>(~n >> 8);
        out_ += 5;
        block_ = out_;
        in_block_ = n;
    }

    void put(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            if (in_block_ == 0) start_block();
            const std::size_t take = std::min(n, in_block_);
            std::memcpy(out_, p, take);
            out_ += take;
            p += take;
            n -= take;
            left_ -= take;
            if ((in_block_ -= take) == 0)
                adler_ = png::adler32(adler_, {block_, static_cast<std::size_t>(out_ - block_)});
        }
    }

    const std::size_t row_bytes_;
    std::size_t left_;  // bytes still to come
    const bool last_;
    Band& band_;
    std::uint8_t* out_ = nullptr;
    std::uint8_t* block_ = nullptr;  // the current block's data
    std::size_t in_block_ = 0;       // bytes still to come in it
    std::uint32_t adler_ = 1;
};

void store_rows(const std::uint8_t* first_row, std::size_t stride, std::uint32_t rows, std::size_t row_bytes, bool last,
                Band& band) {
    StoredRows stored(row_bytes, rows, last, band);
    for (std::uint32_t r = 0; r < rows; ++r) stored.add(first_row + std::size_t{r} * stride);
    stored.finish();
}

// The filtered rows' checksum, then their deflate data.
void compress_filtered(Buffer& filtered, bool last, bool fast, Band& band) {
    band.filtered_size = filtered.size();
    band.adler = png::adler32(1, filtered);
    deflate_band(filtered, last, fast, band);
    // A band of one very wide row need not stay with the thread.
    if (filtered.size() > 4 * kBandBytes) filtered = Buffer();
}

void encode_band(const std::uint8_t* first_row, std::size_t stride, std::uint32_t rows, std::size_t row_bytes,
                 PixelLayout layout, bool last, bool fast, Band& band) {
    if (fast && bytes_per_sample(layout) == 1) return store_rows(first_row, stride, rows, row_bytes, last, band);
    struct FilteredRows;
    Buffer& filtered = platform::thread_scratch<Buffer, FilteredRows>();
    const unsigned bpp = bytes_per_pixel(layout);
    filtered.resize((row_bytes + 1) * rows);
    RowSource source(first_row, stride, row_bytes, bytes_per_sample(layout) == 2);
    const std::uint8_t* prev = nullptr;  // not read for a band's first row
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* cur = source.row(r, r & 1);
        std::uint8_t* out = filtered.data() + (row_bytes + 1) * r;
        if (!fast) {
            filter_png_row(cur, prev, row_bytes, bpp, r == 0, out);
        } else {
            out[0] = 0;  // None
            std::memcpy(out + 1, cur, row_bytes);
        }
        prev = cur;
    }
    compress_filtered(filtered, last, fast, band);
}

// encode_band of rows made a few at a time into a buffer of the thread (8-bit layouts): the
// band's rows are never held unfiltered all at once. False when `make` gives up.
bool encode_made_band(const PngBandEncoder::RowMaker& make, std::uint32_t first_row, std::uint32_t rows,
                      std::size_t row_bytes, PixelLayout layout, bool last, bool fast, Band& band) {
    constexpr std::uint32_t kPieceRows = 16;
    struct MadeRows;
    Buffer& filtered = platform::thread_scratch<Buffer, MadeRows>();
    const unsigned bpp = bytes_per_pixel(layout);
    std::optional<StoredRows> stored;
    if (fast) {
        stored.emplace(row_bytes, rows, last, band);
    } else {
        filtered.resize((row_bytes + 1) * rows);
    }
    // Row 0 of the buffer keeps the last row of the piece before, which the next one's first row is
    // filtered against. The buffer is the band's, not the thread's, so that it goes back to the
    // allocator with the band.
    Buffer piece(row_bytes * (kPieceRows + 1));
    std::uint8_t* const made = piece.data() + row_bytes;
    const std::uint8_t* prev = nullptr;  // not read for a band's first row
    for (std::uint32_t r0 = 0; r0 < rows; r0 += kPieceRows) {
        const std::uint32_t n = std::min(kPieceRows, rows - r0);
        if (r0 != 0 && !fast) {
            std::memcpy(piece.data(), made + std::size_t{kPieceRows - 1} * row_bytes, row_bytes);
            prev = piece.data();
        }
        if (!make(first_row + r0, n, made, row_bytes)) return false;
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint8_t* cur = made + std::size_t{j} * row_bytes;
            if (fast) {
                stored->add(cur);
                continue;
            }
            filter_png_row(cur, prev, row_bytes, bpp, r0 + j == 0, filtered.data() + (row_bytes + 1) * (r0 + j));
            prev = cur;
        }
    }
    if (fast) {
        stored->finish();
    } else {
        compress_filtered(filtered, last, false, band);
    }
    return true;
}

class ChunkWriter {
public:
    explicit ChunkWriter(const ByteSink& sink) : sink_(sink) {}

    // Writes one chunk whose data is the concatenation of `parts`.
    Status write(png::ChunkType type, std::initializer_list<std::span<const std::uint8_t>> parts) {
        return write(type, parts, nullptr);
    }

    // The same, the CRC-32 of part `known->first` given as `known->second`.
    Status write(png::ChunkType type, std::initializer_list<std::span<const std::uint8_t>> parts,
                 const std::pair<std::size_t, std::uint32_t>* known) {
        std::size_t length = 0;
        for (auto p : parts) length += p.size();
        std::uint8_t head[8];
        png::store_be32(head, static_cast<std::uint32_t>(length));
        png::store_be32(head + 4, type);
        std::uint32_t crc = png::crc32(0, std::span(head).subspan(4));
        VELMORA_TRY(sink_(head));
        std::size_t at = 0;
        for (auto p : parts) {
            const bool given = known && known->first == at++;
            if (p.empty()) continue;
            crc = given ? png::crc32_combine(crc, known->second, p.size()) : png::crc32(crc, p);
            VELMORA_TRY(sink_(p));
        }
        std::uint8_t tail[4];
        png::store_be32(tail, crc);
        return sink_(tail);
    }

private:
    const ByteSink& sink_;
};

}  // namespace

// Written bands' buffers kept for later bands: enough for the bands in flight on every thread.
constexpr std::size_t kSpareBuffers = 64;

struct PngBandEncoder::State {
    State(const ByteSink& sink, std::size_t bands) : chunks(sink), bands(bands), order(bands) {}
    ChunkWriter chunks;
    std::vector<png::BandEntry> index;
    std::vector<Band> bands;
    // Written in order as soon as they and all before them are done; only bands done out of order
    // are held.
    platform::OrderedBands order;
    std::uint64_t offset = sizeof kZlibHeader;
    std::uint32_t adler = 1;
    std::mutex spare_mutex;
    std::vector<Buffer> spare;  // buffers of written bands, for the bands still to come
};

PngBandEncoder::PngBandEncoder(std::uint32_t width, std::uint32_t height, PixelLayout layout, const ByteSink& sink,
                               PngIndex index, bool fast)
    : width_(width), height_(height), layout_(layout), index_(index), fast_(fast), sink_(sink) {
    rows_per_band_ = png::writer_band_rows(width, bytes_per_pixel(layout), height);
    band_count_ = (std::size_t{height} + rows_per_band_ - 1) / rows_per_band_;
}

PngBandEncoder::~PngBandEncoder() = default;

Status PngBandEncoder::start() {
    const auto ihdr = png::plain_ihdr(width_, height_, layout_);
    if (!ihdr) return fail(unsupported_layout(FileFormat::Png, layout_));
    if (width_ == 0 || height_ == 0 || width_ > png::kMaxDimension || height_ > png::kMaxDimension)
        return fail(std::string(kBadDimensions));
    state_ = std::make_unique<State>(sink_, band_count_);
    state_->index.resize(band_count_);
    VELMORA_TRY(sink_(png::kSignature));
    return state_->chunks.write(png::kIhdr, {png::encode_ihdr(*ihdr)});
}

std::uint32_t PngBandEncoder::band_first_row(std::size_t i) const {
    return static_cast<std::uint32_t>(i * rows_per_band_);
}

std::uint32_t PngBandEncoder::band_rows(std::size_t i) const {
    return static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_band_, height_ - band_first_row(i)));
}

// Writes band i as IDAT chunk(s), with the zlib header before the first and the checksum after
// the last. Only as the band's take, in order.
Status PngBandEncoder::write_band(std::size_t i) {
    State& st = *state_;
    Band& band = st.bands[i];
    st.index[i] = {band_first_row(i), st.offset, band.adler};
    st.offset += band.deflated.size();
    st.adler = i == 0 ? band.adler : png::adler32_combine(st.adler, band.adler, band.filtered_size);
    std::uint8_t trailer[png::kZlibTrailerSize];
    png::store_be32(trailer, st.adler);
    std::span<const std::uint8_t> data = band.deflated;
    // A band in one chunk had its CRC taken on its own thread.
    const std::pair<std::size_t, std::uint32_t> known{1, band.crc};
    const bool one_chunk = data.size() <= kMaxChunkData;
    do {
        const std::size_t take = std::min(data.size(), kMaxChunkData);
        const bool first = i == 0 && data.size() == band.deflated.size();
        const bool final = i + 1 == band_count_ && take == data.size();
        const std::span<const std::uint8_t> head =
            first ? std::span<const std::uint8_t>(kZlibHeader) : std::span<const std::uint8_t>();
        const std::span<const std::uint8_t> tail =
            final ? std::span<const std::uint8_t>(trailer) : std::span<const std::uint8_t>();
        VELMORA_TRY(st.chunks.write(png::kIdat, {head, data.first(take), tail}, one_chunk ? &known : nullptr));
        data = data.subspan(take);
    } while (!data.empty());
    return {};
}

Status PngBandEncoder::put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride) {
    Band band = take_spare();
    encode_band(rows, stride, band_rows(i), std::size_t{width_} * bytes_per_pixel(layout_), layout_,
                i + 1 == band_count_, fast_, band);
    return hand_over(i, std::move(band));
}

Status PngBandEncoder::put_band(std::size_t i, const RowMaker& make) {
    const std::size_t row_bytes = std::size_t{width_} * bytes_per_pixel(layout_);
    if (bytes_per_sample(layout_) != 1) {
        std::vector<std::uint8_t> rows(row_bytes * band_rows(i));
        if (!make(band_first_row(i), band_rows(i), rows.data(), row_bytes)) return fail(std::string(kRowsNotMade));
        return put_band(i, rows.data(), row_bytes);
    }
    Band band = take_spare();
    if (!encode_made_band(make, band_first_row(i), band_rows(i), row_bytes, layout_, i + 1 == band_count_, fast_,
                          band)) {
        return fail(std::string(kRowsNotMade));
    }
    return hand_over(i, std::move(band));
}

Band PngBandEncoder::take_spare() {
    State& st = *state_;
    Band band;
    const std::lock_guard lock(st.spare_mutex);
    if (!st.spare.empty()) {
        band.deflated = std::move(st.spare.back());
        st.spare.pop_back();
    }
    return band;
}

Status PngBandEncoder::hand_over(std::size_t i, Band band) {
    State& st = *state_;
    if (band.deflated.size() <= kMaxChunkData) band.crc = png::crc32(0, band.deflated);
    st.bands[i] = std::move(band);
    return st.order.put(i, [&](std::size_t k) -> Status {
        Band& next = st.bands[k];
        if (!next.error.empty()) return fail(next.error);
        Status written = write_band(k);
        const std::lock_guard lock(st.spare_mutex);
        if (st.spare.size() < kSpareBuffers) st.spare.push_back(std::move(next.deflated));
        return written;
    });
}

bool PngBandEncoder::wait_for_room(std::size_t i, std::size_t ahead) {
    State& st = *state_;
    const bool room = i < ahead || st.order.wait_taken(i - ahead);
    return room && !st.order.failed();
}

void PngBandEncoder::abandon() { state_->order.fail("PNG writing abandoned"); }

Status PngBandEncoder::finish() {
    State& st = *state_;
    VELMORA_TRY(st.order.status());
    if (st.order.taken_in_order() != band_count_) return fail("PNG bands missing");
    if (index_ == PngIndex::bands) {
        if (const auto encoded = png::encode_band_index(st.index); encoded.size() <= kMaxChunkData) {
            VELMORA_TRY(st.chunks.write(png::kBandIndex, {encoded}));
        }
    }
    return st.chunks.write(png::kIend, {});
}

Status encode_png_to(const RasterImage& image, const ByteSink& sink, PngIndex index_chunk, bool fast) {
    PngBandEncoder encoder(image.width(), image.height(), image.layout(), sink, index_chunk, fast);
    VELMORA_TRY(encoder.start());
    // Bands are filtered and compressed in parallel and written in order as soon as they and all
    // before them are done.
    Status written;
    std::mutex failing;
    const Status encoded = platform::parallel_for(encoder.band_count(), [&](std::size_t i, unsigned) {
        if (auto s = encoder.put_band(i, image.row(encoder.band_first_row(i)), image.row_bytes()); !s) {
            const std::lock_guard lock(failing);
            if (written) written = std::move(s);
        }
    });
    if (!encoded) return encoded;
    if (!written) return written;
    return encoder.finish();
}

}  // namespace velmora::image::detail
