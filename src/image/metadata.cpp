// The container walkers (JPEG markers, PNG chunks, RIFF chunks) and the TIFF directory walker are
// our own: each is a bounded loop over length-prefixed records, and the EXIF edits are made in
// place so that every tag we do not touch (maker notes with their private offsets above all)
// keeps its bytes. Profiles are copied, never parsed.
#include "image/metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace velmora::image {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The explicit length keeps the two NULs in the view. Built from the literal alone, it would end
// at the first NUL and hold four characters.
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};
constexpr std::string_view kXmpPrefix{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kIccPrefix{"ICC_PROFILE\0", 12};
constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";
// A JPEG segment's payload after its two length bytes.
constexpr std::size_t kMaxSegmentPayload = 65533;
// Room left in one segment after the prefix and the sequence and count bytes: 65533 - 12 - 2 =
// 65519.
constexpr std::size_t kIccChunkBytes = kMaxSegmentPayload - kIccPrefix.size() - 2;

// The size test comes first, so memcmp is not asked to read past a buffer shorter than the prefix.
bool starts_with(Bytes b, std::string_view prefix) {
    return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// A TIFF structure, checked as far as it is walked.
class Tiff {
public:
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::size_t at;           // the entry's 12 bytes
        // Values of up to 4 bytes sit inside the entry itself, at `at` + 8. Longer ones are
        // elsewhere in the block, and this is the offset read from that field.
        std::size_t value;        // where its value is
        std::size_t value_bytes;  // 0 for a type of unknown size
    };
    struct Directory {
        std::size_t at, end;  // the table, its next-directory offset included
        std::vector<Entry> entries;
        // Offset of the following directory, counted from the TIFF header; 0 ends the chain.
        std::uint32_t next;
    };

    // Leaves valid_ false for a block under 8 bytes, an unknown byte-order mark or a wrong magic
    // number. The magic is read through u16, so le_ has to be set before it.
    explicit Tiff(Bytes bytes) : b_(bytes) {
        if (b_.size() < 8) return;
        if (b_[0] == 'I' && b_[1] == 'I') {
            le_ = true;
        } else if (!(b_[0] == 'M' && b_[1] == 'M')) {
            return;
        }
        valid_ = u16(2) == 42;
    }
    bool valid() const { return valid_; }
    // Reads bytes 4 to 7 unchecked, so call it only after valid() has returned true.
    std::uint32_t first_directory() const { return u32(4); }

    // Neither u16 nor u32 checks bounds. Callers pass positions that directory() or the
    // constructor has already shown to lie inside the block.
    std::uint16_t u16(std::size_t at) const {
        return le_ ? static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8) : be16(&b_[at]);
    }
    std::uint32_t u32(std::size_t at) const { return le_ ? le32(&b_[at]) : be32(&b_[at]); }
    // Writes in the block's own byte order to a pointer the caller supplies, because b_ is a
    // read-only view and edits go to a copy. The value 1 becomes 01 00 in an "II" block and 00 01
    // in an "MM" block.
    void put16(std::uint8_t* p, std::uint16_t v) const {
        p[le_ ? 0 : 1] = static_cast<std::uint8_t>(v);
        p[le_ ? 1 : 0] = static_cast<std::uint8_t>(v >> 8);
    }
    void put32(std::uint8_t* p, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i) p[le_ ? i : 3 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    // The directory at `offset` with every value inside the block; none when it does not hold up,
    // or when it was read before (a loop).
    std::optional<Directory> directory(std::uint32_t offset) {
        // An offset below 8 would overlap the header. The directory limit counts attempts over the
        // life of this Tiff object, since an offset is recorded before its table is checked.
        if (offset < 8 || visited_.size() >= kMaxDirectories) return std::nullopt;
        if (std::ranges::find(visited_, offset) != visited_.end()) return std::nullopt;
        visited_.push_back(offset);
        if (std::size_t{offset} + 2 > b_.size()) return std::nullopt;
        const std::size_t n = u16(offset);
        // A table is a 2-byte count, 12 bytes per entry and a 4-byte next offset. Two entries at
        // offset 8 end at 8 + 2 + 24 + 4 = 38, so the block must have at least 38 bytes.
        if (n > kMaxDirectoryEntries || offset + 2 + 12 * n + 4 > b_.size()) return std::nullopt;
        Directory dir{offset, offset + 2 + 12 * n + 4, {}, 0};
        dir.next = u32(offset + 2 + 12 * n);
        dir.entries.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = offset + 2 + 12 * i;
            Entry e{u16(at), u16(at + 2), u32(at + 4), at, at + 8, 0};
            // Multiplied in 64 bits because 8 bytes times a 32-bit count can exceed 32 bits, and a
            // wrapped product could slip past the bounds test below.
            const std::uint64_t bytes = std::uint64_t{type_size(e.type)} * e.count;
            // One RATIONAL takes 8 bytes, so its field holds an offset; two SHORTs take 4 and stay
            // in the entry. A type of unknown size gives 0 and is treated as inline. One value out
            // of bounds rejects the whole directory.
            if (bytes > 4) {
                e.value = u32(at + 8);
                if (e.value + bytes > b_.size()) return std::nullopt;
            }
            e.value_bytes = static_cast<std::size_t>(bytes);
            dir.entries.push_back(e);
        }
        return dir;
    }

    // Reads a single SHORT, LONG or type 13 (IFD) value, the forms a directory offset or a length
    // may take. With a count of 1 the value is in the entry, so the read stays within the checked
    // table.
    std::optional<std::uint32_t> short_or_long(const Entry& e) const {
        if (e.count != 1) return std::nullopt;
        if (e.type == 3) return u16(e.value);
        if (e.type == 4 || e.type == 13) return u32(e.value);
        return std::nullopt;
    }

private:
    static unsigned type_size(std::uint16_t type) {
        switch (type) {
            case 1: case 2: case 6: case 7: return 1;
            case 3: case 8: return 2;
            case 4: case 9: case 11: case 13: return 4;
            case 5: case 10: case 12: return 8;
            // The 0 makes an entry of unknown type have no value bytes, so such an entry is kept
            // in the list without rejecting its directory.
            default: return 0;
        }
    }

    // A view, not a copy: the caller's buffer must outlive this object.
    Bytes b_;
    bool le_ = false;
    bool valid_ = false;
    // Offsets tried so far. Asking the same object for a directory twice fails the second time, so
    // code needing a table again must keep the returned Directory.
    std::vector<std::uint32_t> visited_;
};

constexpr std::uint16_t kTagOrientation = 0x0112;
constexpr std::uint16_t kTagImageWidth = 0x0100;
constexpr std::uint16_t kTagImageLength = 0x0101;
// The values of this tag and of the GPS and interoperability tags are offsets of further
// directories, counted from the TIFF header.
constexpr std::uint16_t kTagExifIfd = 0x8769;
constexpr std::uint16_t kTagGpsIfd = 0x8825;
constexpr std::uint16_t kTagInteropIfd = 0xA005;
constexpr std::uint16_t kTagPixelX = 0xA002;
constexpr std::uint16_t kTagPixelY = 0xA003;
constexpr std::uint16_t kTagThumbOffset = 0x0201;
constexpr std::uint16_t kTagThumbLength = 0x0202;
constexpr std::uint16_t kTagXmp = 700;
constexpr std::uint16_t kTagIcc = 34675;

std::uint16_t orientation_in(Tiff& tiff, const Tiff::Directory& ifd0) {
    for (const auto& e : ifd0.entries) {
        // Entries of another type or count are skipped, but the first well-formed one decides: a
        // value of 9 there gives 1 without looking at later entries.
        if (e.tag != kTagOrientation || e.type != 3 || e.count != 1) continue;
        const std::uint16_t v = tiff.u16(e.value);
        return v >= 1 && v <= 8 ? v : 1;
    }
    return 1;
}

// Inflates a zlib stream of at most `limit` bytes; none when it is broken or larger.
std::optional<std::vector<std::uint8_t>> inflate_bounded(Bytes in, std::size_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    // Starts at four times the input, at least 4096 and at most the limit, then doubles when full.
    // For 100 input bytes the sizes run 4096, 8192, 16384 and so on, so memory follows what the
    // stream really yields.
    std::vector<std::uint8_t> out(std::min<std::size_t>(limit, std::max<std::size_t>(in.size() * 4, 4096)));
    // zlib declares next_in without const by default; inflate reads the input and does not write
    // to it.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (zs.total_out == out.size()) {
            // Leaving here keeps rc at Z_OK, which the test after the loop treats as failure, so
            // output cut at the limit is not returned.
            if (out.size() == limit) break;
            out.resize(std::min(limit, out.size() * 2));
        }
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        // Truncated input ends the loop as well: with no input left and no progress possible,
        // inflate returns Z_BUF_ERROR.
        rc = inflate(&zs, Z_NO_FLUSH);
    }
    const std::size_t produced = zs.total_out;
    inflateEnd(&zs);
    // Z_STREAM_END means the stream was complete and its checksum matched. The zlib state has been
    // released by now for both outcomes.
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(produced);
    return out;
}

void set_exif(ImageMetadata& m, Bytes exif) {
    if (starts_with(exif, kExifPrefix)) exif = exif.subspan(kExifPrefix.size());
    if (exif.empty() || exif.size() > kMaxExifBytes || !Tiff(exif).valid()) return;
    m.exif.assign(exif.begin(), exif.end());
}

void set_xmp(ImageMetadata& m, Bytes xmp) {
    if (xmp.empty() || xmp.size() > kMaxXmpBytes) return;
    m.xmp.assign(reinterpret_cast<const char*>(xmp.data()), xmp.size());
}

void read_jpeg(Bytes b, ImageMetadata& m) {
    // Views into `b`, copied only once the set is known to be complete. A sequence number is one
    // byte, so 256 slots cover every index and slot 0 stays unused.
    std::array<Bytes, 256> icc{};  // by sequence number, 1-based
    std::size_t icc_count = 0;
    bool icc_broken = false;
    // Steps over the two-byte start-of-image marker.
    std::size_t pos = 2;
    // Four bytes cover a marker and its length, so both can be read below without further checks.
    // Fill bytes and markers without a length also use up an iteration.
    for (std::size_t segments = 0; segments < kMaxSegments && pos + 4 <= b.size(); ++segments) {
        if (b[pos] != 0xFF) break;
        const std::uint8_t marker = b[pos + 1];
        if (marker == 0xFF) {  // fill byte
            // Advances one byte, so the second 0xFF can itself begin the marker.
            ++pos;
            continue;
        }
        pos += 2;
        // These markers stand alone, with no length field to read after them.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        // Entropy-coded data follows start-of-scan and is not made of length-prefixed records, so
        // the walk ends there or at end-of-image.
        if (marker == 0xDA || marker == 0xD9) break;
        const std::size_t length = be16(&b[pos]);
        // The length includes its own two bytes: 16 means 14 bytes of payload. Below 2 it would
        // make the subtraction on the next line wrap.
        if (length < 2 || pos + length > b.size()) break;
        const Bytes payload = b.subspan(pos + 2, length - 2);
        pos += length;
        if (marker == 0xE1 && m.exif.empty() && starts_with(payload, kExifPrefix)) {
            set_exif(m, payload);
        } else if (marker == 0xE1 && m.xmp.empty() && starts_with(payload, kXmpPrefix)) {
            set_xmp(m, payload.subspan(kXmpPrefix.size()));
        } else if (marker == 0xE2 && starts_with(payload, kIccPrefix) && payload.size() >= kIccPrefix.size() + 2) {
            const std::size_t seq = payload[kIccPrefix.size()];
            const std::size_t count = payload[kIccPrefix.size() + 1];
            // Sequence numbers run from 1 to the count, all chunks must agree on the count, and a
            // number may not repeat. A violation drops the profile, but the walk goes on so that
            // EXIF and XMP can still be found.
            if (seq == 0 || seq > count || (icc_count != 0 && count != icc_count) || !icc[seq].empty()) {
                icc_broken = true;
                continue;
            }
            icc_count = count;
            icc[seq] = payload.subspan(kIccPrefix.size() + 2);
        }
    }
    if (icc_count == 0 || icc_broken) return;
    std::size_t total = 0;
    for (std::size_t i = 1; i <= icc_count; ++i) {
        // A chunk that was present but carried no data looks the same as a missing one and also
        // drops the profile.
        if (icc[i].empty()) return;  // a missing chunk
        total += icc[i].size();
    }
    if (total > kMaxProfileBytes) return;
    m.icc.reserve(total);
    for (std::size_t i = 1; i <= icc_count; ++i) m.icc.insert(m.icc.end(), icc[i].begin(), icc[i].end());
}

// Keyword and what follows its NUL; none without a NUL within 80 bytes.
std::optional<std::pair<std::string_view, Bytes>> keyword(Bytes data) {
    // 80 bytes allow for a keyword of 79 characters and its NUL. The returned keyword and
    // remainder are views into `data`.
    const std::size_t n = std::min<std::size_t>(data.size(), 80);
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data.data(), 0, n));
    if (end == nullptr || end == data.data()) return std::nullopt;
    const std::size_t k = static_cast<std::size_t>(end - data.data());
    return std::pair{std::string_view(reinterpret_cast<const char*>(data.data()), k), data.subspan(k + 1)};
}

void read_png_xmp(Bytes data, ImageMetadata& m) {
    const auto kw = keyword(data);
    // The two bytes required after the keyword are the compression flag and the compression
    // method; the text fields start behind them.
    if (!kw || kw->first != kXmpKeyword || kw->second.size() < 2) return;
    const bool compressed = kw->second[0] != 0;
    Bytes rest = kw->second.subspan(2);
    for (int skip = 0; skip < 2; ++skip) {  // language tag and translated keyword
        // Both strings may be empty, in which case just their NUL is skipped. If either NUL is
        // missing, the chunk is dropped.
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
        if (nul == nullptr) return;
        rest = rest.subspan(static_cast<std::size_t>(nul - rest.data()) + 1);
    }
    if (!compressed) return set_xmp(m, rest);
    // The limit applies to the inflated text, so a small chunk cannot expand beyond kMaxXmpBytes.
    if (auto text = inflate_bounded(rest, kMaxXmpBytes)) set_xmp(m, *text);
}

void read_png(Bytes b, ImageMetadata& m) {
    // Skips the 8-byte PNG signature.
    std::size_t pos = 8;
    for (std::size_t chunks = 0; chunks < kMaxSegments && pos + 12 <= b.size(); ++chunks) {
        const std::size_t length = be32(&b[pos]);
        // The length counts data alone, without the 12 bytes of length, type and CRC. The loop
        // condition guarantees that the subtraction does not wrap.
        if (length > 0x7fffffffu || length > b.size() - pos - 12) break;
        // Type and data are taken together because the CRC covers both, but not the length.
        const Bytes typed = b.subspan(pos + 4, length + 4);
        const std::string_view type(reinterpret_cast<const char*>(typed.data()), 4);
        const Bytes data = typed.subspan(4);
        const std::uint32_t crc = be32(&b[pos + 8 + length]);
        pos += 12 + length;
        if (type == "IEND") break;
        const bool wanted = type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM" ||
                            type == "eXIf" || type == "iTXt";
        // A wrong CRC skips this chunk and the walk continues. The checksum is computed just for
        // wanted types, so image data is passed over without being read.
        if (!wanted || crc32(0, typed.data(), static_cast<uInt>(typed.size())) != crc) continue;
        if (type == "iCCP" && m.icc.empty()) {
            const auto kw = keyword(data);
            // The byte after the profile name is the compression method; 0, deflate, is the one
            // accepted.
            if (!kw || kw->second.empty() || kw->second[0] != 0) continue;
            if (auto profile = inflate_bounded(kw->second.subspan(1), kMaxProfileBytes)) {
                // Profile and name are set together. If inflating fails both stay empty, and a
                // later iCCP chunk gets its chance.
                m.icc = std::move(*profile);
                m.icc_name = kw->first;
            }
        } else if (type == "sRGB" && length == 1 && data[0] <= 3) {
            // Unlike the profile, EXIF and XMP, where the first usable one wins, a later valid
            // sRGB, gAMA or cHRM chunk replaces an earlier one.
            m.srgb_intent = data[0];
        } else if (type == "gAMA" && length == 4) {
            m.gamma = be32(data.data());
        } else if (type == "cHRM" && length == 32) {
            std::array<std::uint32_t, 8> c{};
            for (std::size_t i = 0; i < 8; ++i) c[i] = be32(&data[4 * i]);
            m.chromaticities = c;
        } else if (type == "eXIf" && m.exif.empty()) {
            set_exif(m, data);
        } else if (type == "iTXt" && m.xmp.empty()) {
            read_png_xmp(data, m);
        }
    }
}

void read_webp(Bytes b, ImageMetadata& m) {
    if (b.size() < 12 || std::memcmp(b.data() + 8, "WEBP", 4) != 0) return;
    // The RIFF size leaves out the first 8 bytes, hence the addition: a size of 100 ends the
    // container at byte 108. Bytes beyond that are ignored, and a size larger than the file is cut
    // to the file.
    const std::size_t end = std::min<std::size_t>(b.size(), std::size_t{le32(&b[4])} + 8);
    std::size_t pos = 12;
    for (std::size_t chunks = 0; chunks < kMaxSegments && pos + 8 <= end; ++chunks) {
        const std::string_view type(reinterpret_cast<const char*>(&b[pos]), 4);
        const std::size_t size = le32(&b[pos + 4]);
        if (size > end - pos - 8) break;
        const Bytes data = b.subspan(pos + 8, size);
        // RIFF chunks are padded to an even length and the size excludes the pad byte: a size of 5
        // advances 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
        if (type == "ICCP" && m.icc.empty() && size <= kMaxProfileBytes) {
            m.icc.assign(data.begin(), data.end());
        } else if (type == "EXIF" && m.exif.empty()) {
            set_exif(m, data);
        } else if (type == "XMP " && m.xmp.empty()) {
            set_xmp(m, data);
        }
    }
}

void read_tiff(Bytes b, ImageMetadata& m) {
    Tiff tiff(b);
    if (!tiff.valid()) return;
    const auto ifd0 = tiff.directory(tiff.first_directory());
    if (!ifd0) return;
    // Taken from the file's own IFD0, as no EXIF block is stored for a TIFF.
    m.orientation = orientation_in(tiff, *ifd0);
    for (const auto& e : ifd0->entries) {
        // directory() has already checked that this range lies inside `b`, whether the value is
        // inline or not.
        const Bytes value = b.subspan(e.value, e.value_bytes);
        if (e.tag == kTagIcc && (e.type == 7 || e.type == 1) && value.size() <= kMaxProfileBytes) {
            m.icc.assign(value.begin(), value.end());
        } else if (e.tag == kTagXmp && (e.type == 7 || e.type == 1)) {
            set_xmp(m, value);
        }
    }
}

// Sets a SHORT or LONG count-1 entry to `value`, a SHORT becoming a LONG when it must.
void set_dimension(const Tiff& tiff, std::uint8_t* block, const Tiff::Entry& e, std::uint32_t value) {
    if (e.count != 1 || (e.type != 3 && e.type != 4)) return;
    // A SHORT holds at most 65535. For a width of 70000 the type becomes LONG and the value fills
    // the entry's 4-byte field, so nothing moves and the block keeps its size. The type field is 2
    // bytes into the entry, the value field 8.
    if (e.type == 3 && value > 0xFFFF) {
        tiff.put16(block + e.at + 2, 4);
        tiff.put32(block + e.at + 8, value);
    } else if (e.type == 3) {
        tiff.put16(block + e.value, static_cast<std::uint16_t>(value));
    } else {
        tiff.put32(block + e.value, value);
    }
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(std::vector<std::uint8_t>& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void png_chunk(std::vector<std::uint8_t>& out, std::string_view type, Bytes data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    // Marks where the type starts, since the CRC runs from there to the end of the data and leaves
    // out the length.
    const std::size_t typed = out.size();
    append(out, type);
    append(out, data);
    append_be32(out, static_cast<std::uint32_t>(
                         crc32(0, out.data() + typed, static_cast<uInt>(out.size() - typed))));
}

void jpeg_segment(std::vector<std::uint8_t>& out, std::uint8_t marker, std::string_view prefix, Bytes data) {
    // Counts its own two bytes: a 6-byte prefix and 100 bytes of data give 108, written 00 6C.
    // Just the low 16 bits are stored, so callers must keep prefix and data within
    // kMaxSegmentPayload.
    const std::size_t length = 2 + prefix.size() + data.size();
    out.push_back(0xFF);
    out.push_back(marker);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    append(out, prefix);
    append(out, data);
}

// Returns a view of `s`, so the string must live as long as the result is used.
Bytes text_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A PNG keyword: 1 to 79 printable Latin-1 characters, no leading, trailing or double spaces.
bool valid_keyword(std::string_view k) {
    if (k.empty() || k.size() > 79 || k.front() == ' ' || k.back() == ' ' || k.find("  ") != k.npos) return false;
    return std::ranges::all_of(k, [](char c) {
        // char may be signed; without the cast, Latin-1 characters from 161 up could compare as
        // negative and be refused.
        const auto u = static_cast<unsigned char>(c);
        return (u >= 32 && u <= 126) || u >= 161;
    });
}

}  // namespace

ImageMetadata read_image_metadata(std::span<const std::uint8_t> bytes) {
    ImageMetadata m;
    const auto format = guess_format(bytes);
    if (!format) return m;
    switch (*format) {
        case FileFormat::Jpeg: read_jpeg(bytes, m); break;
        case FileFormat::Png: read_png(bytes, m); break;
        case FileFormat::WebP: read_webp(bytes, m); break;
        // Returns at once: m.exif is empty for a TIFF, so the line after the switch would reset
        // the orientation to 1.
        case FileFormat::Tiff: read_tiff(bytes, m); return m;
        default: return m;
    }
    m.orientation = exif_orientation(m.exif);
    return m;
}

// An empty block fails the header check and gives 1, so the reader can call this whether or not it
// found EXIF.
std::uint16_t exif_orientation(std::span<const std::uint8_t> block) {
    Tiff tiff(block);
    if (!tiff.valid()) return 1;
    const auto ifd0 = tiff.directory(tiff.first_directory());
    return ifd0 ? orientation_in(tiff, *ifd0) : 1;
}

std::vector<std::uint8_t> exif_for_result(std::span<const std::uint8_t> exif, std::uint32_t width,
                                          std::uint32_t height) {
    // Parsing reads the original block while edits go to the copy `out`. Both have the same layout
    // until the final resize, so positions found in one are valid in the other. This one object
    // reads all the directories, so its loop check spans them.
    Tiff tiff(exif);
    if (!tiff.valid()) return {};
    auto ifd0 = tiff.directory(tiff.first_directory());
    if (!ifd0) return {};
    std::vector<std::uint8_t> out(exif.begin(), exif.end());
    // End of the furthest table or out-of-line value among the directories that stay. It decides
    // at the end whether the tail can be cut.
    std::size_t kept_end = ifd0->end;
    const auto keep = [&](const Tiff::Directory& d) {
        kept_end = std::max(kept_end, d.end);
        for (const auto& e : d.entries) {
            if (e.value_bytes > 4) kept_end = std::max(kept_end, e.value + e.value_bytes);
        }
    };
    // The first entry with the tag settles the matter; if its value is not a usable offset, the
    // directory counts as absent.
    const auto sub_directory = [&](const Tiff::Directory& parent, std::uint16_t tag) -> std::optional<Tiff::Directory> {
        for (const auto& e : parent.entries) {
            if (e.tag != tag) continue;
            const auto offset = tiff.short_or_long(e);
            if (!offset) return std::nullopt;
            return tiff.directory(*offset);
        }
        return std::nullopt;
    };
    keep(*ifd0);
    for (const auto& e : ifd0->entries) {
        if (e.tag == kTagOrientation && e.type == 3 && e.count == 1) tiff.put16(out.data() + e.value, 1);
        if (e.tag == kTagImageWidth) set_dimension(tiff, out.data(), e, width);
        if (e.tag == kTagImageLength) set_dimension(tiff, out.data(), e, height);
    }
    if (const auto exif_ifd = sub_directory(*ifd0, kTagExifIfd)) {
        keep(*exif_ifd);
        for (const auto& e : exif_ifd->entries) {
            if (e.tag == kTagPixelX) set_dimension(tiff, out.data(), e, width);
            if (e.tag == kTagPixelY) set_dimension(tiff, out.data(), e, height);
        }
        // The interoperability directory hangs off the EXIF directory, not IFD0. It and the GPS
        // directory are not edited, but their extent must count towards kept_end or the cut could
        // remove them.
        if (const auto interop = sub_directory(*exif_ifd, kTagInteropIfd)) keep(*interop);
    }
    if (const auto gps = sub_directory(*ifd0, kTagGpsIfd)) keep(*gps);

    // The thumbnail goes: IFD0 links to nothing, and IFD1 and its picture are wiped, or cut off
    // when they are all that follows what is kept.
    if (ifd0->next == 0) return out;
    // The next offset is the last 4 bytes of the table. It is cleared before IFD1 is examined, so
    // the link is gone even when IFD1 turns out malformed.
    tiff.put32(out.data() + ifd0->end - 4, 0);
    const auto ifd1 = tiff.directory(ifd0->next);
    if (!ifd1) return out;
    // Lowest position among the parts being dropped; the thumbnail's data may come before its
    // directory.
    std::size_t first = ifd1->at;
    std::optional<std::uint32_t> thumb_at, thumb_bytes;
    for (const auto& e : ifd1->entries) {
        if (e.tag == kTagThumbOffset) thumb_at = tiff.short_or_long(e);
        if (e.tag == kTagThumbLength) thumb_bytes = tiff.short_or_long(e);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(ifd1->at), out.begin() + static_cast<std::ptrdiff_t>(ifd1->end),
              0);
    // Added in 64 bits so that two large 32-bit values cannot wrap. A thumbnail reaching past the
    // block is not wiped and does not move `first`.
    if (thumb_at && thumb_bytes && std::uint64_t{*thumb_at} + *thumb_bytes <= out.size()) {
        std::fill_n(out.begin() + *thumb_at, *thumb_bytes, 0);
        first = std::min<std::size_t>(first, *thumb_at);
    }
    // With kept data ending at 500, IFD1 at 500 and the picture at 600, the block is cut to 500
    // bytes. With the picture at 300 the length stays, because cutting there would lose kept
    // values, and the zeroed bytes remain.
    if (first >= kept_end) out.resize(first);
    return out;
}

std::string xmp_for_result(std::string xmp) {
    // tiff:Orientation="6", tiff:Orientation='6' or <tiff:Orientation>6</tiff:Orientation>
    constexpr std::string_view kName = "tiff:Orientation";
    for (std::size_t at = xmp.find(kName); at != std::string::npos; at = xmp.find(kName, at + kName.size())) {
        std::size_t v = at + kName.size();
        if (v < xmp.size() && xmp[v] == '=') ++v;
        if (v < xmp.size() && (xmp[v] == '"' || xmp[v] == '\'' || xmp[v] == '>')) ++v;
        // A lone digit from 1 to 8 is replaced, so 6 becomes 1 while 60 is left as it is. One
        // character replaces another, so the packet keeps its length, which the size check in
        // jpeg_metadata_segments relies on.
        if (v < xmp.size() && xmp[v] >= '1' && xmp[v] <= '8' && (v + 1 == xmp.size() || !std::isdigit(
                                                                     static_cast<unsigned char>(xmp[v + 1])))) {
            xmp[v] = '1';
        }
    }
    return xmp;
}

std::vector<std::uint8_t> png_metadata_chunks(const ImageMetadata& m, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out;
    if (!m.icc.empty()) {
        // The name is empty when the profile came from JPEG or WebP, and one read from a PNG was
        // not checked for allowed characters, so a fixed name stands in where needed.
        const std::string name = valid_keyword(m.icc_name) ? m.icc_name : "ICC profile";
        // The worst-case size, used to allocate. compress2 then overwrites it with the real size,
        // to which the buffer is trimmed.
        uLongf packed_size = compressBound(static_cast<uLong>(m.icc.size()));
        std::vector<std::uint8_t> data(name.size() + 2 + packed_size);
        std::memcpy(data.data(), name.data(), name.size());
        data[name.size()] = 0;
        data[name.size() + 1] = 0;  // deflate
        if (compress2(data.data() + name.size() + 2, &packed_size, m.icc.data(), static_cast<uLong>(m.icc.size()),
                      Z_BEST_COMPRESSION) == Z_OK) {
            data.resize(name.size() + 2 + packed_size);
            png_chunk(out, "iCCP", data);
        }
    } else {
        // gAMA and cHRM go with sRGB as its fallback for readers without it.
        if (m.srgb_intent) png_chunk(out, "sRGB", std::array<std::uint8_t, 1>{*m.srgb_intent});
        if (m.gamma) {
            std::vector<std::uint8_t> g;
            append_be32(g, *m.gamma);
            png_chunk(out, "gAMA", g);
        }
        if (m.chromaticities) {
            std::vector<std::uint8_t> c;
            for (const std::uint32_t v : *m.chromaticities) append_be32(c, v);
            png_chunk(out, "cHRM", c);
        }
    }
    if (!m.exif.empty()) {
        const auto exif = exif_for_result(m.exif, width, height);
        // An EXIF block that cannot be walked comes back empty, and the chunk is left out.
        if (!exif.empty()) png_chunk(out, "eXIf", exif);
    }
    if (!m.xmp.empty()) {
        std::vector<std::uint8_t> data;
        append(data, kXmpKeyword);
        data.insert(data.end(), {0, 0, 0, 0, 0});  // NUL, uncompressed, method, empty language and keyword
        // The temporary string lives until this call has copied its bytes.
        append(data, text_bytes(xmp_for_result(m.xmp)));
        png_chunk(out, "iTXt", data);
    }
    return out;
}

std::vector<std::uint8_t> jpeg_metadata_segments(const ImageMetadata& m, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out;
    if (!m.exif.empty()) {
        const auto exif = exif_for_result(m.exif, width, height);
        // EXIF is written in a single segment, so the block may have at most 65533 - 6 = 65527
        // bytes; a larger one is left out.
        if (!exif.empty() && exif.size() + kExifPrefix.size() <= kMaxSegmentPayload)
            jpeg_segment(out, 0xE1, kExifPrefix, exif);
    }
    // The size of the unedited packet can be tested because xmp_for_result does not change the
    // length.
    if (!m.xmp.empty() && m.xmp.size() + kXmpPrefix.size() <= kMaxSegmentPayload) {
        jpeg_segment(out, 0xE1, kXmpPrefix, text_bytes(xmp_for_result(m.xmp)));
    }
    // Division rounded up: 150000 bytes need 3 chunks of 65519, 65519 and 18962 bytes. An empty
    // profile gives 0 and writes nothing.
    const std::size_t chunks = (m.icc.size() + kIccChunkBytes - 1) / kIccChunkBytes;
    // The sequence number and the count are one byte each, so a profile needing more than 255
    // segments is left out. That can happen just under kMaxProfileBytes, where 257 would be
    // needed.
    if (chunks >= 1 && chunks <= 255) {
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t at = i * kIccChunkBytes;
            std::string prefix(kIccPrefix);
            // Numbered from 1, as read_jpeg expects; it treats 0 as a broken set.
            prefix.push_back(static_cast<char>(i + 1));
            prefix.push_back(static_cast<char>(chunks));
            jpeg_segment(out, 0xE2, prefix,
                         Bytes(m.icc).subspan(at, std::min(kIccChunkBytes, m.icc.size() - at)));
        }
    }
    return out;
}

}  // namespace velmora::image
