// See png_stream.h. The file is read through a small buffer; each band is one IDAT chunk whose
// CRC is checked as it is read, and whose deflate data (every band but the last ends in a sync
// flush, closed here by an empty final block) inflates on its own.
#include "image/png/png_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <libdeflate.h>

#include "base/failure.h"
#include "image/decoder.h"
#include "image/image_write_detail.h"
#include "image/png/png_format.h"
#include "image/png/png_unfilter.h"
#include "platform/file_io.h"
#include "platform/scheduler.h"

namespace velmora::image {
namespace {

namespace png = detail::png;

// Bits are read from the low end: 0x03 is the final bit and type 1, and the end code is seven zero
// bits, so the block takes 10 bits and is padded to two bytes.
constexpr std::uint8_t kFinalBlock[2] = {0x03, 0x00};
constexpr std::string_view kNotOurs = "not a band file of ours";

auto not_ours() { return fail(std::string(kNotOurs)); }

// A place in an open file, read from by position.
struct Cursor {
    // Held by reference, so the file must outlive the cursor. The position belongs to the cursor,
    // which lets several bands be read from one open file at once.
    const platform::InputFile& file;
    std::uint64_t at = 0;
};

// Exactly n bytes of the file from the cursor on, or a failure (the file ends early).
Status read_exact(Cursor& in, std::uint8_t* out, std::size_t n) {
    // One read may return fewer bytes than asked for, so it goes on until n are there; zero bytes
    // means the end of the file. With n == 0 nothing is read, as for an empty chunk.
    while (n > 0) {
        VELMORA_ASSIGN_OR_RETURN(const std::size_t got, in.file.read_at(in.at, {out, n}));
        if (got == 0) return fail("PNG file ends early");
        in.at += got;
        out += got;
        n -= got;
    }
    return {};
}

struct ChunkHead {
    std::uint32_t length = 0;
    png::ChunkType type = 0;
};

// A chunk's length and type. A length beyond what is left of the file (with the CRC) is refused
// here, so that no buffer is ever sized from a length the file cannot back.
Result<ChunkHead> read_head(Cursor& in) {
    std::uint8_t head[8];
    VELMORA_TRY(read_exact(in, head, sizeof head));
    const std::uint32_t length = detail::load_be32(head);
    if (length > png::kMaxChunkLength) return fail("PNG chunk too long");
    const std::uint64_t left = in.file.size() > in.at ? in.file.size() - in.at : 0;
    if (std::uint64_t{length} + 4 > left) return fail("PNG file ends early");
    return ChunkHead{length, detail::load_be32(head + 4)};
}

// The chunk's data into `data` (resized, `slack` bytes more), its CRC checked.
Status read_body(Cursor& in, const ChunkHead& head, std::vector<std::uint8_t>& data, std::size_t slack = 0) {
    // The slack lies behind the data, and neither the file read nor the CRC touches it.
    data.resize(std::size_t{head.length} + slack);
    VELMORA_TRY(read_exact(in, data.data(), head.length));
    std::uint8_t type[4], crc[4];
    // read_head has already consumed the type, but the CRC covers it, so its four bytes are made
    // again from the number.
    png::store_be32(type, head.type);
    VELMORA_TRY(read_exact(in, crc, sizeof crc));
    // (The checksum functions take a null pointer as a request for their starting value.)
    std::uint32_t sum = png::crc32(0, type);
    if (head.length != 0) sum = png::crc32(sum, {data.data(), head.length});
    if (sum != detail::load_be32(crc)) return fail("PNG chunk CRC mismatch");
    return {};
}

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
    Decompressor() = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

}  // namespace

// What one decode_band call works in. Kept by the reader, not by the threads, so that it goes
// back to the allocator with the reader when the job is done.
struct PngBandReader::Scratch {
    std::vector<std::uint8_t> chunk, filtered, zeros, rgba_rows;
    Decompressor dec;
};

struct PngBandReader::Parts {
    explicit Parts(platform::InputFile f) : file(std::move(f)) {}
    platform::InputFile file;
    png::Ihdr ihdr;
    PixelLayout layout = PixelLayout::Rgb8;
    std::uint32_t rows_per_band = 1;
    std::size_t band_count = 0;
    // Bands found so far. Stored (release) after their heads below, so that a decode_band on
    // another thread that sees band i found also sees where it lies.
    std::atomic<std::size_t> next_band{0};
    std::uint64_t at = 0;  // in the file: the next chunk
    std::uint64_t stream_offset = png::kZlibHeaderSize;
    std::vector<std::uint64_t> offsets;  // of each band's deflate data in the zlib stream
    std::vector<ChunkHead> heads;        // of each band's chunk
    std::vector<std::uint64_t> bodies;   // where each band's chunk data starts in the file
    mutable std::vector<std::uint32_t> adlers;
    mutable std::uint32_t trailer = 0;  // set by the last band's decode_band
    mutable std::mutex scratch_mutex;
    mutable std::vector<std::unique_ptr<Scratch>> spare;  // of decode_band calls that have ended
};

// A Scratch of the reader's for the length of one decode_band call.
class PngBandReader::ScratchLease {
public:
    explicit ScratchLease(const Parts& p) : parts_(p) {
        {
            const std::lock_guard lock(p.scratch_mutex);
            if (!p.spare.empty()) {
                scratch_ = std::move(p.spare.back());
                p.spare.pop_back();
            }
        }
        if (!scratch_) scratch_ = std::make_unique<Scratch>();
    }
    ~ScratchLease() {
        const std::lock_guard lock(parts_.scratch_mutex);
        try {
            parts_.spare.push_back(std::move(scratch_));
        } catch (...) {
            // not kept: the next call makes another
        }
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() const { return *scratch_; }

private:
    const Parts& parts_;
    std::unique_ptr<Scratch> scratch_;
};

PngBandReader::PngBandReader(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
PngBandReader::~PngBandReader() = default;

Result<std::unique_ptr<PngBandReader>> PngBandReader::open(const std::filesystem::path& path) {
    return guarded([&]() -> Result<std::unique_ptr<PngBandReader>> {
        VELMORA_ASSIGN_OR_RETURN(auto file, platform::InputFile::open(path));
        auto parts = std::make_unique<Parts>(std::move(file));
        std::uint8_t start[png::kSignature.size() + 8 + png::kIhdrSize + 4];
        Cursor in{parts->file};
        VELMORA_TRY(read_exact(in, start, sizeof start));
        parts->at = in.at;
        const auto ihdr = png::read_ihdr({start, sizeof start});
        if (!ihdr) return fail(std::string(ihdr.error()));
        const png::Chunk ihdr_chunk{png::kIhdr, {start + 16, png::kIhdrSize}, png::kSignature.size()};
        if (!ihdr_chunk.crc_ok()) return fail("PNG header CRC mismatch");
        const auto layout = png::plain_layout(*ihdr);
        if (!layout || (*layout != PixelLayout::Rgb8 && *layout != PixelLayout::Rgba8)) return not_ours();
        // The picture the usual reader could hold, so that both refuse the same files.
        if (std::uint64_t{ihdr->width} * ihdr->height * bytes_per_pixel(*layout) > kDecodeAllocationLimit) {
            return not_ours();
        }
        parts->ihdr = *ihdr;
        parts->layout = *layout;
        parts->rows_per_band = png::writer_band_rows(ihdr->width, bytes_per_pixel(*layout), ihdr->height);
        parts->band_count = (std::size_t{ihdr->height} + parts->rows_per_band - 1) / parts->rows_per_band;
        parts->offsets.resize(parts->band_count);
        parts->heads.resize(parts->band_count);
        parts->bodies.resize(parts->band_count);
        parts->adlers.resize(parts->band_count);
        return std::unique_ptr<PngBandReader>(new PngBandReader(std::move(parts)));
    });
}

std::uint32_t PngBandReader::width() const { return parts_->ihdr.width; }
std::uint32_t PngBandReader::height() const { return parts_->ihdr.height; }
PixelLayout PngBandReader::layout() const { return parts_->layout; }
std::size_t PngBandReader::band_count() const { return parts_->band_count; }
std::uint32_t PngBandReader::band_first_row(std::size_t i) const {
    return static_cast<std::uint32_t>(i * parts_->rows_per_band);
}
std::uint32_t PngBandReader::band_rows(std::size_t i) const {
    // The last band takes what is left: with 1000 rows and 349 a band, band 2 starts at row 698
    // and has 302. An index of band_count or more would make the subtraction meaningless.
    return std::min(parts_->rows_per_band, height() - band_first_row(i));
}

Status PngBandReader::next_band() {
    Parts& p = *parts_;
    const std::size_t i = p.next_band.load(std::memory_order_relaxed);
    if (i >= p.band_count) return fail("PNG has no more bands");
    Cursor in{p.file, p.at};
    VELMORA_ASSIGN_OR_RETURN(const ChunkHead head, read_head(in));
    if (head.type != png::kIdat) return not_ours();
    const std::size_t framing =
        (i == 0 ? png::kZlibHeaderSize : 0) + (i + 1 == p.band_count ? png::kZlibTrailerSize : 0);
    if (head.length < framing) return not_ours();
    p.heads[i] = head;
    p.bodies[i] = in.at;
    p.offsets[i] = p.stream_offset;
    p.stream_offset += head.length - framing;
    p.at = in.at + head.length + 4;
    p.next_band.store(i + 1, std::memory_order_release);
    return {};
}

// Band i given as stored blocks of None-filtered rows, copied into the rows at dst (RGBA without
// its alpha); none when the band is other blocks or filters (then it is inflated the usual way).
std::optional<Status> PngBandReader::copy_stored(std::size_t i, std::span<const std::uint8_t> chunk, std::uint8_t* dst,
                                                 std::size_t stride, std::size_t row_bytes) const {
    const Parts& p = *parts_;
    const std::size_t rows = band_rows(i);
    const std::size_t size = rows * (row_bytes + 1);
    const bool last = i + 1 == p.band_count;
    const bool rgba = p.layout == PixelLayout::Rgba8;
    std::uint32_t adler = 1;
    // pos counts bytes of the chunk and done counts filtered bytes; in_row is the place in the
    // current filtered row, 0 being its filter byte. Row and place carry over from block to block,
    // since a block may end in the middle of a row.
    std::size_t pos = 0, done = 0, row = 0, in_row = 0;
    bool final_seen = false;
    while (done < size) {
        // A stored block has a five-byte header: the final bit and type, then the length and its
        // complement. Each one here starts on a whole byte, because the block before it ended on
        // one. Giving up may leave part of the band written to dst; decode_band then writes the
        // same rows again.
        if (final_seen || pos + 5 > chunk.size() || (chunk[pos] & 0x06) != 0) return std::nullopt;
        final_seen = (chunk[pos] & 1) != 0;
        const std::size_t n = chunk[pos + 1] | std::size_t{chunk[pos + 2]} << 8;
        // The second field must be the first with every bit flipped, as in 0x1234 and 0xEDCB.
        if ((n ^ (chunk[pos + 3] | std::size_t{chunk[pos + 4]} << 8)) != 0xFFFF) return std::nullopt;
        const std::uint8_t* in = chunk.data() + pos + 5;
        // Checked before the checksum and the copy, so that neither reads past the chunk nor
        // writes past the band's rows.
        if (pos + 5 + n > chunk.size() || done + n > size) return std::nullopt;
        adler = png::adler32(adler, {in, n});
        for (std::size_t k = n; k > 0;) {
            if (in_row == 0) {
                if (*in != 0) return std::nullopt;  // only None
                ++in, ++in_row, --k;
                continue;
            }
            // Up to the end of the row or of the block, whichever comes first.
            const std::size_t take = std::min(k, row_bytes + 1 - in_row);
            const std::size_t from = in_row - 1;
            std::uint8_t* out = dst + row * stride;
            if (!rgba) {
                std::memcpy(out + from, in, take);
            } else {
                for (std::size_t b = 0; b < take; ++b) {
                    const std::size_t at = from + b;
                    // Byte 6 of a row, the blue of pixel 1, goes to 6 / 4 * 3 + 2 = 5, and byte 7,
                    // its alpha, is left out. Going byte by byte lets a block begin or end inside
                    // a pixel.
                    if (at % 4 != 3) out[at / 4 * 3 + at % 4] = in[b];
                }
            }
            in += take, k -= take, in_row += take;
            if (in_row == row_bytes + 1) in_row = 0, ++row;
        }
        pos += 5 + n;
        done += n;
    }
    // A band but the last ends here; the last with its final block.
    if (pos != chunk.size() - (last ? 0 : sizeof kFinalBlock) || final_seen != last) return std::nullopt;
    // Recorded only once the whole band has been accepted; otherwise the inflating path sets it.
    p.adlers[i] = adler;
    return Status{};
}

// Band i's deflate data, read into `buffer`: its chunk's CRC checked, without the zlib header
// and trailer, and every band but the last closed by an empty final block.
Result<std::span<const std::uint8_t>> PngBandReader::read_chunk(std::size_t i,
                                                                std::vector<std::uint8_t>& buffer) const {
    // The span returned points into buffer and holds only until the buffer is next changed.
    const Parts& p = *parts_;
    const bool first = i == 0, last = i + 1 == p.band_count;
    Cursor in{p.file, p.bodies[i]};
    // The slack is room for the final block put behind the data below.
    VELMORA_TRY(read_body(in, p.heads[i], buffer, sizeof kFinalBlock));
    std::span<std::uint8_t> data(buffer.data(), p.heads[i].length);
    if (first) {
        const std::uint8_t header[png::kZlibHeaderSize] = {data[0], data[1]};
        if (!png::zlib_header_ok(header)) return fail("PNG zlib header is bad");
        data = data.subspan(png::kZlibHeaderSize);
    }
    if (last) {
        // Kept for finish, which can compare it only when the checksums of all bands are known.
        p.trailer = detail::load_be32(data.data() + data.size() - png::kZlibTrailerSize);
        return data.first(data.size() - png::kZlibTrailerSize);
    }
    // Writes just past the end of data, into the slack. Without a final block the inflater would
    // run out of input, as the band itself ends in a block not marked final.
    std::memcpy(data.data() + data.size(), kFinalBlock, sizeof kFinalBlock);
    return std::span<const std::uint8_t>(data.data(), data.size() + sizeof kFinalBlock);
}

Status PngBandReader::decode_band(std::size_t i, std::uint8_t* dst, std::size_t stride) const {
    const Parts& p = *parts_;
    if (i >= p.next_band.load(std::memory_order_acquire)) return fail("PNG band not reached");
    const ScratchLease lease(p);
    auto& [buffer, filtered, zeros, rgba_rows, dec] = *lease;
    VELMORA_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> chunk, read_chunk(i, buffer));
    const unsigned bpp = bytes_per_pixel(p.layout);
    const std::size_t row_bytes = std::size_t{width()} * bpp;
    const std::size_t filtered_stride = row_bytes + 1;
    const std::size_t rows = band_rows(i);
    // Stored blocks (as intermediate files have them) are copied out as they are.
    if (!chunk.empty() && (chunk[0] & 0x06) == 0) {
        if (auto copied = copy_stored(i, chunk, dst, stride, row_bytes); copied) return *copied;
    }
    if (dec.d == nullptr) return fail("out of memory");
    if (filtered.size() < rows * filtered_stride) filtered.resize(rows * filtered_stride);
    if (zeros.size() < row_bytes) zeros.resize(row_bytes, 0);
    std::size_t used = 0;
    if (libdeflate_deflate_decompress_ex(dec.d, chunk.data(), chunk.size(), filtered.data(), rows * filtered_stride,
                                         &used, nullptr) != LIBDEFLATE_SUCCESS ||
        used != chunk.size()) {
        return fail("PNG band does not inflate");
    }
    p.adlers[i] = png::adler32(1, {filtered.data(), rows * filtered_stride});
    if (filtered[0] > 1) return fail(std::string(kNotOurs));
    if (p.layout == PixelLayout::Rgb8) {
        if (!detail::unfilter_rows_for(bpp)(filtered.data(), filtered_stride, zeros.data(), dst, stride, row_bytes,
                                            rows)) {
            return fail("PNG band does not unfilter");
        }
        return {};
    }
    // RGBA rows are unfiltered into two rows of the thread and written without their alpha.
    if (rgba_rows.size() < 2 * row_bytes) rgba_rows.resize(2 * row_bytes);
    const detail::UnfilterFn unfilter = detail::unfilter_for(bpp);
    const std::uint32_t w = width();
    const std::uint8_t* prev = zeros.data();
    const std::uint8_t* in = filtered.data();
    for (std::size_t r = 0; r < rows; ++r, in += filtered_stride) {
        std::uint8_t* out = rgba_rows.data() + (r % 2) * row_bytes;
        if (!unfilter(in[0], in + 1, prev, out, row_bytes)) return fail("PNG band does not unfilter");
        std::uint8_t* rgb = dst + r * stride;
        for (std::uint32_t x = 0; x < w; ++x) std::memcpy(rgb + 3 * std::size_t{x}, out + 4 * std::size_t{x}, 3);
        prev = out;
    }
    return {};
}

Status PngBandReader::finish() {
    return guarded([&]() -> Status {
        Parts& p = *parts_;
        if (p.next_band.load() != p.band_count) return fail("PNG bands left unread");
        const std::size_t filtered_stride = std::size_t{width()} * bytes_per_pixel(p.layout) + 1;
        std::uint32_t adler = p.adlers[0];
        for (std::size_t i = 1; i < p.band_count; ++i) {
            adler = png::adler32_combine(adler, p.adlers[i], std::uint64_t{band_rows(i)} * filtered_stride);
        }
        if (adler != p.trailer) return fail("PNG checksum mismatch");
        Cursor in{p.file, p.at};
        VELMORA_ASSIGN_OR_RETURN(const auto head, read_head(in));
        if (head.type != png::kBandIndex) return not_ours();
        std::vector<std::uint8_t> index;
        VELMORA_TRY(read_body(in, head, index));
        const auto bands = png::parse_band_index(index, height(), p.stream_offset + png::kZlibTrailerSize);
        if (!bands || bands->size() != p.band_count) return not_ours();
        for (std::size_t i = 0; i < p.band_count; ++i) {
            const png::BandEntry& e = (*bands)[i];
            if (e.first_row != band_first_row(i) || e.offset != p.offsets[i] || e.adler != p.adlers[i])
                return not_ours();
        }
        VELMORA_ASSIGN_OR_RETURN(const auto end, read_head(in));
        if (end.type != png::kIend || end.length != 0) return not_ours();
        std::vector<std::uint8_t> none;
        return read_body(in, end, none);
    });
}

Result<RasterImage> read_band_png(PngBandReader& reader) {
    RasterImage image;
    try {
        image = RasterImage(reader.width(), reader.height(), PixelLayout::Rgb8, RasterImage::Init::uninitialized);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kMemoryLimitText));
    }
    return guarded([&]() -> Result<RasterImage> {
        // A few bands for every thread at a time, so that only those are held compressed.
        const std::size_t batch = 4 * platform::parallel_width(reader.band_count());
        for (std::size_t first = 0; first < reader.band_count(); first += batch) {
            const std::size_t n = std::min(batch, reader.band_count() - first);
            for (std::size_t k = 0; k < n; ++k) VELMORA_TRY(reader.next_band());
            std::atomic<bool> bad{false};
            VELMORA_TRY(platform::parallel_for(n, [&](std::size_t k, unsigned) {
                const std::size_t i = first + k;
                if (!reader.decode_band(i, image.row(reader.band_first_row(i)), image.row_bytes())) bad = true;
            }));
            if (bad) return fail("PNG band does not decode");
        }
        VELMORA_TRY(reader.finish());
        return std::move(image);
    });
}

Status copy_png_without_index(const std::filesystem::path& from, const std::filesystem::path& to,
                              const std::atomic<bool>* stop, const ImageMetadata* metadata) {
    return guarded([&]() -> Status {
        VELMORA_ASSIGN_OR_RETURN(auto in, platform::InputFile::open(from));
        std::uint8_t signature[png::kSignature.size()];
        Cursor from_file{in};
        VELMORA_TRY(read_exact(from_file, signature, sizeof signature));
        if (!png::has_signature({signature, sizeof signature})) return not_ours();
        VELMORA_ASSIGN_OR_RETURN(auto out, detail::OutputFile::create(to, true, stop));
        VELMORA_TRY(out.write(signature));
        // Exactly IHDR (of a layout the writer takes), IDAT..., the band index, IEND.
        enum { header, data, index, end } at = header;
        std::vector<std::uint8_t> body;
        for (;;) {
            VELMORA_ASSIGN_OR_RETURN(const auto head, read_head(from_file));
            VELMORA_TRY(read_body(from_file, head, body));
            if (at == header) {
                if (head.type != png::kIhdr || head.length != png::kIhdrSize) return not_ours();
                at = data;
            } else if (head.type == png::kIdat && (at == data)) {
            } else if (head.type == png::kBandIndex && at == data) {
                at = index;
                continue;
            } else if (head.type == png::kIend && at == index) {
                at = end;
            } else {
                return not_ours();
            }
            std::uint8_t framing[8];
            png::store_be32(framing, head.length);
            png::store_be32(framing + 4, head.type);
            VELMORA_TRY(out.write(framing));
            VELMORA_TRY(out.write({body.data(), head.length}));
            std::uint32_t crc = png::crc32(0, {framing + 4, 4});
            if (head.length != 0) crc = png::crc32(crc, {body.data(), head.length});
            png::store_be32(framing, crc);
            VELMORA_TRY(out.write({framing, 4}));
            if (head.type == png::kIhdr && metadata != nullptr && !metadata->empty()) {
                const auto chunks = png_metadata_chunks(*metadata, detail::load_be32(body.data()),
                                                        detail::load_be32(body.data() + 4));
                VELMORA_TRY(out.write(chunks));
            }
            if (at == end) break;
        }
        return out.close();
    });
}

}  // namespace velmora::image
