#pragma once
// Metadata blocks and files carrying them, made by hand byte by byte: EXIF (big-endian TIFF) with
// an orientation, pixel dimensions and a thumbnail; JPEG segments spliced into encoded files; a
// valid ICC profile header; PNG chunks.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

using MetaBytes = std::vector<std::uint8_t>;

inline void put_be16(MetaBytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(MetaBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline std::uint16_t get_be16(const MetaBytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get_be32(const MetaBytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The EXIF block of a camera: IFD0 at 8 (orientation, EXIF IFD link) then the EXIF IFD at 38
// (PixelXDimension and PixelYDimension, SHORT) and, with a thumbnail, IFD1 at 68 pointing at
// 64 thumbnail bytes (0xAB) at 98.
struct ExifLayout {
    static constexpr std::size_t kOrientationValue = 18;
    static constexpr std::size_t kIfd0Next = 34;
    static constexpr std::size_t kExifIfd = 38;
    static constexpr std::size_t kPixelXType = 42, kPixelXValue = 48, kPixelYValue = 60;
    static constexpr std::size_t kIfd1 = 68, kThumbnail = 98, kThumbnailBytes = 64;
};

inline MetaBytes camera_exif(std::uint16_t orientation, std::uint16_t pixel_x, std::uint16_t pixel_y,
                             bool thumbnail = true) {
    MetaBytes b(thumbnail ? ExifLayout::kThumbnail + ExifLayout::kThumbnailBytes : ExifLayout::kIfd1, 0);
    b[0] = b[1] = 'M';
    put_be16(b, 2, 42);
    put_be32(b, 4, 8);
    const auto entry = [&](std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        put_be16(b, at, tag);
        put_be16(b, at + 2, type);
        put_be32(b, at + 4, 1);
        if (type == 3) {
            put_be16(b, at + 8, static_cast<std::uint16_t>(value));
        } else {
            put_be32(b, at + 8, value);
        }
    };
    put_be16(b, 8, 2);
    entry(10, 0x0112, 3, orientation);
    entry(22, 0x8769, 4, ExifLayout::kExifIfd);
    put_be32(b, ExifLayout::kIfd0Next, thumbnail ? ExifLayout::kIfd1 : 0);
    put_be16(b, 38, 2);
    entry(40, 0xA002, 3, pixel_x);
    entry(52, 0xA003, 3, pixel_y);
    if (thumbnail) {
        put_be16(b, 68, 2);
        entry(70, 0x0201, 4, ExifLayout::kThumbnail);
        entry(82, 0x0202, 4, ExifLayout::kThumbnailBytes);
        for (std::size_t i = 0; i < ExifLayout::kThumbnailBytes; ++i) b[ExifLayout::kThumbnail + i] = 0xAB;
    }
    return b;
}

inline MetaBytes bytes_of(std::string_view s) { return MetaBytes(s.begin(), s.end()); }

inline MetaBytes jpeg_segment(std::uint8_t marker, std::string_view prefix, const MetaBytes& data) {
    MetaBytes s{0xFF, marker, 0, 0};
    put_be16(s, 2, static_cast<std::uint16_t>(2 + prefix.size() + data.size()));
    s.insert(s.end(), prefix.begin(), prefix.end());
    s.insert(s.end(), data.begin(), data.end());
    return s;
}
inline MetaBytes app1_exif(const MetaBytes& tiff) { return jpeg_segment(0xE1, std::string_view("Exif\0\0", 6), tiff); }
inline MetaBytes app1_xmp(std::string_view xmp) {
    return jpeg_segment(0xE1, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), bytes_of(xmp));
}
// The profile as APP2 segments of at most `chunk` profile bytes each, numbered `count` of them
// (0: as many as there are).
inline MetaBytes app2_icc(const MetaBytes& profile, std::size_t chunk, std::size_t count = 0) {
    const std::size_t n = (profile.size() + chunk - 1) / chunk;
    MetaBytes out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string prefix("ICC_PROFILE\0", 12);
        prefix.push_back(static_cast<char>(i + 1));
        prefix.push_back(static_cast<char>(count != 0 ? count : n));
        const MetaBytes part(profile.begin() + static_cast<std::ptrdiff_t>(i * chunk),
                             profile.begin() + static_cast<std::ptrdiff_t>(std::min(profile.size(), (i + 1) * chunk)));
        const MetaBytes seg = jpeg_segment(0xE2, prefix, part);
        out.insert(out.end(), seg.begin(), seg.end());
    }
    return out;
}
// A JPEG's bytes with `segments` right after its start marker.
inline MetaBytes splice_jpeg(const MetaBytes& jpeg, const MetaBytes& segments) {
    MetaBytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segments.begin(), segments.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// An RGB display profile that readers accept: a valid 128-byte header and an empty tag table,
// padded to `size` bytes with a pattern.
inline MetaBytes icc_profile(std::size_t size) {
    MetaBytes p(size, 0);
    put_be32(p, 0, static_cast<std::uint32_t>(size));
    put_be32(p, 8, 0x04300000);  // version 4.3
    for (std::size_t i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<std::uint8_t>("mntr"[i]);
        p[16 + i] = static_cast<std::uint8_t>("RGB "[i]);
        p[20 + i] = static_cast<std::uint8_t>("XYZ "[i]);
        p[36 + i] = static_cast<std::uint8_t>("acsp"[i]);
    }
    put_be32(p, 68, 0x0000F6D6);  // D50 illuminant
    put_be32(p, 72, 0x00010000);
    put_be32(p, 76, 0x0000D32D);
    put_be32(p, 128, 0);  // no tags
    for (std::size_t i = 132; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return p;
}

// A PNG chunk with its length and CRC.
inline MetaBytes png_chunk(std::string_view type, const MetaBytes& data) {
    MetaBytes c(4, 0);
    put_be32(c, 0, static_cast<std::uint32_t>(data.size()));
    c.insert(c.end(), type.begin(), type.end());
    c.insert(c.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(::crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4)));
    c.resize(c.size() + 4);
    put_be32(c, c.size() - 4, crc);
    return c;
}
inline MetaBytes zlib_packed(const MetaBytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    MetaBytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}
// A PNG's bytes with `chunks` right after its IHDR chunk.
inline MetaBytes splice_png(const MetaBytes& png, const MetaBytes& chunks) {
    MetaBytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), chunks.begin(), chunks.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

}  // namespace velmora::test
