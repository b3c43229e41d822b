// JPEG writer on libjpeg-turbo: baseline, 4:4:4 YCbCr, Annex K tables scaled by quality,
// standard Huffman tables, a JFIF 1.02 header and nothing else.
//
// Bands of block rows are encoded on all cores: libjpeg-turbo converts, transforms and quantises
// each band (its own code, so the coefficients are those of a serial encode), and the quantised
// blocks go to our Huffman coder instead of its own. With 1 x 1 sampling and no restart markers
// the only state carried from block to block is each component's last DC value and the bit
// position, so every band codes all but its first MCU on its own; the joining pass codes each
// band's first MCU with the previous band's DC values and appends the band's bits, stuffing
// 0xFF bytes as it goes. The bytes equal libjpeg-turbo's serial encode.
// clang-format off
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
// The entropy coder's hooks (encode_mcu, finish_pass).
#include <jpegint.h>
// clang-format on

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/failure.h"
#include "image/image_write_detail.h"
#include "platform/ordered_bands.h"
#include "platform/scheduler.h"

namespace velmora::image::detail {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr int kComponents = 3;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf escape;
    std::string message;
};

struct Destination {
    jpeg_destination_mgr pub;
    const ByteSink* sink;
    std::vector<std::uint8_t> buffer;
    ErrorManager* errors;  // where a failed write leaves its description
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    err->message = text;
    std::longjmp(err->escape, 1);
}

void on_message(j_common_ptr, int) {}  // warnings and traces are not reported

void init_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer.data();
    dest->pub.free_in_buffer = dest->buffer.size();
}

bool flush_bytes(j_compress_ptr cinfo, std::size_t count) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    if (dest->sink == nullptr) return true;  // a band: its markers are not wanted
    Status written = (*dest->sink)(std::span<const std::uint8_t>(dest->buffer.data(), count));
    if (written) return true;
    dest->errors->message = std::move(written.error());
    return false;
}

// The longjmp leaves from frames that own nothing.
[[noreturn]] void abort_write(j_compress_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->escape, 1);
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    if (!flush_bytes(cinfo, dest->buffer.size())) abort_write(cinfo);
    init_destination(cinfo);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    if (!flush_bytes(cinfo, dest->buffer.size() - dest->pub.free_in_buffer)) abort_write(cinfo);
}

void prepare(jpeg_compress_struct& cinfo, ErrorManager& err, Destination& dest, const ByteSink* sink) {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    dest.sink = sink;
    dest.buffer.resize(sink != nullptr ? kBufferBytes : 4096);
    dest.errors = &err;
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;
}

// The fixed settings, on a created compressor for a picture of width x height.
void configure(jpeg_compress_struct& cinfo, Destination& dest, std::uint32_t width, std::uint32_t height, int quality) {
    cinfo.dest = &dest.pub;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);  // ids 1, 2, 3; tables 0, 1, 1
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_set_quality(&cinfo, quality, TRUE);  // Annex K tables scaled, entries clamped to 1..255
    cinfo.optimize_coding = FALSE;
    cinfo.arith_code = FALSE;
    cinfo.restart_interval = 0;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 2;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    cinfo.write_Adobe_marker = FALSE;
}

// Everything that needs unwinding lives in the caller; these frames hold only trivially
// destructible state, so a longjmp out of libjpeg skips no destructor.
bool compress_serial(jpeg_compress_struct& cinfo, ErrorManager& err, Destination& dest, JSAMPROW* rows,
                     const RasterImage& rgb8, int quality) {
    if (setjmp(err.escape) != 0) return false;
    jpeg_create_compress(&cinfo);
    configure(cinfo, dest, rgb8.width(), rgb8.height(), quality);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    return true;
}

// Markers up to and including the scan header: libjpeg writes the frame and scan headers on
// the first jpeg_write_scanlines call, which here passes no rows.
bool write_headers(jpeg_compress_struct& cinfo, ErrorManager& err, Destination& dest, std::uint32_t width,
                   std::uint32_t height, int quality) {
    if (setjmp(err.escape) != 0) return false;
    jpeg_create_compress(&cinfo);
    configure(cinfo, dest, width, height, quality);
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW none = nullptr;
    jpeg_write_scanlines(&cinfo, &none, 0);
    if (!flush_bytes(&cinfo, dest.buffer.size() - dest.pub.free_in_buffer)) return false;
    jpeg_abort_compress(&cinfo);
    return true;
}

// Position k of the zigzag scan -> index in the natural (row-major) block.
constexpr std::array<std::uint8_t, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Codes and lengths by symbol, from a table's counts and values (canonical Huffman codes).
// For byte i of a block's natural-order mask and each value of it, the same bits at their zigzag positions.
constexpr auto kZigzagBits = [] {
    std::array<std::uint8_t, 64> position{};
    for (std::uint8_t k = 0; k < 64; ++k) position[kZigzag[k]] = k;
    std::array<std::array<std::uint64_t, 256>, 8> bits{};
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned v = 0; v < 256; ++v) {
            for (unsigned j = 0; j < 8; ++j) {
                if (v >> j & 1) bits[i][v] |= std::uint64_t{1} << position[8 * i + j];
            }
        }
    }
    return bits;
}();

// Bit k set when zigzag coefficient k of the block is not zero.
inline std::uint64_t nonzero_in_zigzag_order(const JCOEF* block) {
    std::uint64_t natural = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
        // Saturating narrowing keeps a non-zero value non-zero.
        const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero)));
        natural |= std::uint64_t{~zeros & 0xFFFFu} << (16 * i);
    }
#else
    for (int k = 0; k < 64; ++k) natural |= std::uint64_t{block[k] != 0} << k;
#endif
    std::uint64_t zigzag = 0;
    for (unsigned i = 0; i < 8; ++i) zigzag |= kZigzagBits[i][(natural >> (8 * i)) & 0xFF];
    return zigzag;
}

struct HuffmanCodes {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> size{};

    explicit HuffmanCodes(const JHUFF_TBL& table) {
        std::uint32_t next = 0;
        int at = 0;
        for (int length = 1; length <= 16; ++length) {
            for (int i = 0; i < table.bits[length]; ++i, ++at) {
                code[table.huffval[at]] = static_cast<std::uint16_t>(next++);
                size[table.huffval[at]] = static_cast<std::uint8_t>(length);
            }
            next <<= 1;
        }
    }
};

struct ComponentCodes {
    const HuffmanCodes* dc;
    const HuffmanCodes* ac;
};

// Bits most significant first, into plain bytes (no stuffing); at most 31 bits wait in `acc`.
// reserve() before each MCU makes room for the most it can take, so put() does not check.
struct BitWriter {
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    std::uint64_t acc = 0;
    unsigned bits = 0;

    void reserve(std::size_t more) {
        if (bytes.size() - used < more) bytes.resize(std::max(bytes.size() * 2, used + more));
    }
    // count <= 32
    void put(std::uint32_t value, unsigned count) {
        acc = (acc << count) | value;
        bits += count;
        if (bits >= 32) {
            bits -= 32;
            auto word = static_cast<std::uint32_t>(acc >> bits);
            if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
            std::memcpy(bytes.data() + used, &word, 4);
            used += 4;
        }
    }
};

// Bits most significant first into the file's bytes, a 0x00 after every 0xFF.
struct StuffingWriter {
    std::vector<std::uint8_t> bytes;
    std::uint64_t acc = 0;
    unsigned bits = 0;

    void put(std::uint32_t value, unsigned count) {
        acc = (acc << count) | value;
        bits += count;
        while (bits >= 8) {
            bits -= 8;
            const auto byte = static_cast<std::uint8_t>(acc >> bits);
            bytes.push_back(byte);
            if (byte == 0xFF) bytes.push_back(0);
        }
        acc &= (std::uint64_t{1} << bits) - 1;
    }

    // Whole bytes of another stream, eight at a time; words without an 0xFF byte go out as they are.
    void append(const std::uint8_t* in, std::size_t n) {
        std::size_t i = 0;
        if (n >= 8) {
            // Room for every byte stuffed; written through a pointer, the size set after.
            std::size_t used = bytes.size();
            bytes.resize(used + 2 * n);
            std::uint8_t* out = bytes.data() + used;
            const unsigned keep = bits;  // 0..7 bits wait in acc
            std::uint64_t pending = acc;
            for (; i + 8 <= n; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, in + i, 8);
                if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
                const std::uint64_t outgoing = keep == 0 ? word : (pending << (64 - keep)) | (word >> keep);
                pending = keep == 0 ? 0 : word & ((std::uint64_t{1} << keep) - 1);
                const std::uint64_t inverted = ~outgoing;  // a zero byte where outgoing has 0xFF
                if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
                    std::uint64_t be = outgoing;
                    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
                    std::memcpy(out, &be, 8);
                    out += 8;
                } else {
                    for (int shift = 56; shift >= 0; shift -= 8) {
                        const auto byte = static_cast<std::uint8_t>(outgoing >> shift);
                        *out++ = byte;
                        if (byte == 0xFF) *out++ = 0;
                    }
                }
            }
            acc = pending;
            bytes.resize(static_cast<std::size_t>(out - bytes.data()));
        }
        for (; i < n; ++i) put(in[i], 8);
    }
};

// Most bytes one MCU of three blocks can take: per block 16 + 11 bits of DC and 63 x (16 + 10) of AC.
constexpr std::size_t kMaxMcuBytes = 3 * 210 + 8;

// Sign-folded magnitude bits of a coefficient (the value, or one less when negative) and their count.
inline unsigned magnitude(int value, std::uint32_t& bits) {
    const int sign = value >> 31;
    const auto size = static_cast<unsigned>(std::bit_width(static_cast<unsigned>((value ^ sign) - sign)));
    bits = static_cast<std::uint32_t>(value + sign) & ((1u << size) - 1);
    return size;
}

// One block's DC difference and AC run lengths, as libjpeg codes them.
template <class Writer>
void encode_block(Writer& out, const JCOEF* block, int& last_dc, const ComponentCodes& codes) {
    // A code and its magnitude bits go out together: at most 16 + 11 bits.
    std::uint32_t bits = 0;
    unsigned n = magnitude(block[0] - last_dc, bits);
    last_dc = block[0];
    out.put((std::uint32_t{codes.dc->code[n]} << n) | bits, codes.dc->size[n] + n);
    // The non-zero AC coefficients in zigzag order, as a bit mask walked from the lowest bit.
    std::uint64_t nonzero = nonzero_in_zigzag_order(block) & ~std::uint64_t{1};
    int previous = 0;
    while (nonzero != 0) {
        const int k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        unsigned run = static_cast<unsigned>(k - previous - 1);
        previous = k;
        for (; run > 15; run -= 16) out.put(codes.ac->code[0xF0], codes.ac->size[0xF0]);
        n = magnitude(block[kZigzag[k]], bits);
        const unsigned symbol = (run << 4) + n;
        out.put((std::uint32_t{codes.ac->code[symbol]} << n) | bits, codes.ac->size[symbol] + n);
    }
    if (previous != 63) out.put(codes.ac->code[0], codes.ac->size[0]);
}

// One band's result: its first MCU held back, the rest coded as if that MCU's DC values were
// the predictors, and the DC values of its last MCU.
struct Band {
    std::uint32_t row = 0;  // first picture row
    std::uint32_t rows = 0;
    std::array<std::array<JCOEF, 64>, kComponents> first{};
    std::array<int, kComponents> last_dc{};
    BitWriter coded;
    bool started = false;
    const ComponentCodes* codes = nullptr;
    bool out_of_memory = false;
    ErrorManager* err = nullptr;
};

boolean take_mcu(j_compress_ptr cinfo, JBLOCKROW* mcu) {
    auto* band = static_cast<Band*>(cinfo->client_data);
    if (!band->started) {
        band->started = true;
        for (int c = 0; c < kComponents; ++c) {
            std::memcpy(band->first[c].data(), mcu[c][0], sizeof(JBLOCK));
            band->last_dc[c] = mcu[c][0][0];
        }
        return TRUE;
    }
    try {
        band->coded.reserve(kMaxMcuBytes);
        for (int c = 0; c < kComponents; ++c) encode_block(band->coded, mcu[c][0], band->last_dc[c], band->codes[c]);
    } catch (...) {
        band->out_of_memory = true;
    }
    if (band->out_of_memory) std::longjmp(band->err->escape, 1);
    return TRUE;
}

void skip_finish(j_compress_ptr) {}

bool compress_band(jpeg_compress_struct& cinfo, ErrorManager& err, Destination& dest, JSAMPROW* rows,
                   std::uint32_t width, int quality, Band& band) {
    if (setjmp(err.escape) != 0) return false;
    jpeg_create_compress(&cinfo);
    configure(cinfo, dest, width, band.rows, quality);
    cinfo.client_data = &band;
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg's Huffman coder installs its hooks when the pass starts; ours replace them.
    cinfo.entropy->encode_mcu = take_mcu;
    cinfo.entropy->finish_pass = skip_finish;
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
    jpeg_abort_compress(&cinfo);
    return true;
}

Status encode_band(const std::uint8_t* first_row, std::size_t stride, std::uint32_t width, int quality, Band& band) {
    // Rows go to libjpeg straight from the caller; it only reads them.
    std::vector<JSAMPROW> rows(band.rows);
    for (std::uint32_t y = 0; y < band.rows; ++y) rows[y] = const_cast<JSAMPROW>(first_row + std::size_t{y} * stride);
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    Destination dest{};
    prepare(cinfo, err, dest, nullptr);
    band.err = &err;
    const bool ok = compress_band(cinfo, err, dest, rows.data(), width, quality, band);
    jpeg_destroy_compress(&cinfo);
    if (band.out_of_memory) throw std::bad_alloc();
    if (!ok) return fail(std::move(err.message));
    return {};
}

std::vector<JSAMPROW> row_pointers(const RasterImage& rgb8) {
    // Rows go to libjpeg straight from the image; it only reads them.
    std::vector<JSAMPROW> rows(rgb8.height());
    for (std::uint32_t y = 0; y < rgb8.height(); ++y) rows[y] = const_cast<JSAMPROW>(rgb8.row(y));
    return rows;
}

Status check_input(const RasterImage& rgb8) {
    if (rgb8.layout() != PixelLayout::Rgb8) return fail(unsupported_layout(FileFormat::Jpeg, rgb8.layout()));
    if (rgb8.empty() || rgb8.width() > 65535 || rgb8.height() > 65535) return fail(std::string(kBadDimensions));
    return {};
}

// Block rows per band: a few bands per thread, none tiny, and none of much more than 2 MiB of
// rows, which a caller making the rows as it goes holds per band in flight.
std::uint32_t band_block_rows(std::uint32_t width, std::uint32_t height, unsigned max_threads) {
    const std::uint32_t block_rows = (height + 7) / 8;
    const unsigned threads = platform::parallel_width(block_rows, max_threads);
    const std::uint32_t per_thread = threads <= 1 ? block_rows : (block_rows + threads * 4 - 1) / (threads * 4);
    const std::uint64_t budget = (std::uint64_t{2} << 20) / (std::uint64_t{std::max<std::uint32_t>(width, 1)} * 3 * 8);
    // An even count: bands of 16 rows a multiple, the pieces a caller makes rows in.
    const auto per_band =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(per_thread, budget), 4));
    return std::min(block_rows, (per_band + 1) / 2 * 2);
}

}  // namespace

struct JpegBandEncoder::State {
    std::optional<HuffmanCodes> tables[4];
    ComponentCodes codes[kComponents]{};
    std::vector<Band> bands;
    // Joined in order, each band's bits held only until its turn; the first failure (a band that
    // could not be encoded, or the sink's) ends the work.
    std::optional<platform::OrderedBands> order;
    StuffingWriter out;
    std::array<int, kComponents> dc{};
};

JpegBandEncoder::JpegBandEncoder(std::uint32_t width, std::uint32_t height, std::uint8_t quality, const ByteSink& sink,
                                 unsigned max_threads)
    : width_(width),
      height_(height),
      quality_(std::clamp<int>(quality, 1, 100)),
      sink_(sink),
      rows_per_band_(band_block_rows(width, height, max_threads) * 8),
      state_(std::make_unique<State>()) {}

JpegBandEncoder::~JpegBandEncoder() = default;

std::size_t JpegBandEncoder::band_count() const { return state_->bands.size(); }
std::uint32_t JpegBandEncoder::band_first_row(std::size_t i) const { return state_->bands[i].row; }
std::uint32_t JpegBandEncoder::band_rows(std::size_t i) const { return state_->bands[i].rows; }

Status JpegBandEncoder::start() {
    if (width_ == 0 || height_ == 0 || width_ > 65535 || height_ > 65535) return fail(std::string(kBadDimensions));
    State& st = *state_;
    // The markers, and the Huffman tables they announce.
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    Destination dest{};
    prepare(cinfo, err, dest, &sink_);
    const bool headers = write_headers(cinfo, err, dest, width_, height_, quality_);
    if (headers) {
        st.tables[0].emplace(*cinfo.dc_huff_tbl_ptrs[0]);
        st.tables[1].emplace(*cinfo.ac_huff_tbl_ptrs[0]);
        st.tables[2].emplace(*cinfo.dc_huff_tbl_ptrs[1]);
        st.tables[3].emplace(*cinfo.ac_huff_tbl_ptrs[1]);
    }
    jpeg_destroy_compress(&cinfo);
    if (!headers) return fail(std::move(err.message));
    st.codes[0] = {&*st.tables[0], &*st.tables[1]};
    st.codes[1] = st.codes[2] = {&*st.tables[2], &*st.tables[3]};
    st.bands.resize((height_ + rows_per_band_ - 1) / rows_per_band_);
    for (std::size_t i = 0; i < st.bands.size(); ++i) {
        st.bands[i].row = static_cast<std::uint32_t>(i) * rows_per_band_;
        st.bands[i].rows = std::min(rows_per_band_, height_ - st.bands[i].row);
        st.bands[i].codes = st.codes;
    }
    st.order.emplace(st.bands.size());
    st.out.bytes.reserve(kBufferBytes + 3 * 16 * 1024);
    return {};
}

// The scan: each band's first MCU against the DC values the band before ended with, then the
// band's own bits, sent on in pieces.
Status JpegBandEncoder::join(std::size_t i) {
    State& st = *state_;
    Band& band = st.bands[i];
    for (int c = 0; c < kComponents; ++c) encode_block(st.out, band.first[c].data(), st.dc[c], st.codes[c]);
    constexpr std::size_t kPiece = 16 * 1024;
    for (std::size_t at = 0; at < band.coded.used; at += kPiece) {
        st.out.append(band.coded.bytes.data() + at, std::min(kPiece, band.coded.used - at));
        if (st.out.bytes.size() >= kBufferBytes) {
            Status s = sink_(st.out.bytes);
            st.out.bytes.clear();
            VELMORA_TRY(s);
        }
    }
    st.out.put(static_cast<std::uint32_t>(band.coded.acc & ((std::uint64_t{1} << band.coded.bits) - 1)),
               band.coded.bits);
    st.dc = band.last_dc;
    band.coded = {};
    return {};
}

Status JpegBandEncoder::put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride) {
    State& st = *state_;
    if (!st.order->failed()) {
        if (Status encoded = encode_band(rows, stride, width_, quality_, st.bands[i]); !encoded) {
            st.order->fail(std::move(encoded.error()));
        }
    }
    return st.order->put(i, [&](std::size_t k) { return join(k); });
}

Status JpegBandEncoder::finish() {
    State& st = *state_;
    VELMORA_TRY(st.order->status());
    if (st.order->taken_in_order() != st.bands.size()) return fail("JPEG bands missing");
    StuffingWriter& out = st.out;
    // The last byte padded with 1 bits, then the end marker.
    if (out.bits % 8 != 0) out.put((1u << (8 - out.bits % 8)) - 1, 8 - out.bits % 8);
    out.bytes.push_back(0xFF);
    out.bytes.push_back(0xD9);
    Status s = sink_(out.bytes);
    out.bytes.clear();
    return s;
}

Status encode_jpeg_to(const RasterImage& rgb8, std::uint8_t quality, const ByteSink& sink, unsigned max_threads) {
    VELMORA_TRY(check_input(rgb8));
    JpegBandEncoder encoder(rgb8.width(), rgb8.height(), quality, sink, max_threads);
    VELMORA_TRY(encoder.start());
    VELMORA_TRY(platform::parallel_for(
        encoder.band_count(),
        [&](std::size_t i, unsigned) {
            // A failure is kept by the encoder, and finish() gives it.
            (void)encoder.put_band(i, rgb8.row(encoder.band_first_row(i)), rgb8.row_bytes());
        },
        max_threads));
    return encoder.finish();
}

Status encode_jpeg_serial_to(const RasterImage& rgb8, std::uint8_t quality, const ByteSink& sink) {
    VELMORA_TRY(check_input(rgb8));
    const int q = std::clamp<int>(quality, 1, 100);
    std::vector<JSAMPROW> rows = row_pointers(rgb8);
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    Destination dest{};
    prepare(cinfo, err, dest, &sink);
    const bool ok = compress_serial(cinfo, err, dest, rows.data(), rgb8, q);
    jpeg_destroy_compress(&cinfo);
    if (!ok) return fail(std::move(err.message));
    return {};
}

}  // namespace velmora::image::detail
