/*
 * Recognises image formats in two separate ways: by comparing leading bytes with a signature
 * table, and by looking up a file-name extension in a second table. Both lookups walk their table
 * in order and return the first hit, or nullopt when no row fits. path_extension hands out the
 * text after the dot, which is the form format_from_extension takes. No state is kept between
 * calls, so the functions can be used in any order.
 */
#include "image/file_format.h"

#include <array>
#include <cstddef>

#include "base/utf8.h"

namespace velmora::image {

std::string_view display_name(FileFormat format) {
    switch (format) {
        case FileFormat::Png: return "Png";
        case FileFormat::Jpeg: return "Jpeg";
        case FileFormat::Gif: return "Gif";
        case FileFormat::WebP: return "WebP";
        case FileFormat::Pnm: return "Pnm";
        case FileFormat::Tiff: return "Tiff";
        case FileFormat::Tga: return "Tga";
        case FileFormat::Dds: return "Dds";
        case FileFormat::Bmp: return "Bmp";
        case FileFormat::Ico: return "Ico";
        case FileFormat::Hdr: return "Hdr";
        case FileFormat::OpenExr: return "OpenExr";
        case FileFormat::Farbfeld: return "Farbfeld";
        case FileFormat::Avif: return "Avif";
        case FileFormat::Qoi: return "Qoi";
    }
    // The switch has a case for each enumerator and no default, so this is reached just by a value
    // cast from outside the enum.
    return "";
}

namespace {

// A position whose mask is 0 must hold 0 in bytes, because the masked input is compared with bytes
// as it stands.
struct Signature {
    std::string_view bytes;
    std::string_view mask;  // positions beyond the mask use 0xFF
    FileFormat format;
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded zero bytes; a view built from a plain C string would end at the
// first one. Tga has no row, so that format can be found by extension but not by content.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1a\n"sv, ""sv, FileFormat::Png},
    Signature{"\xff\xd8\xff"sv, ""sv, FileFormat::Jpeg},
    Signature{"GIF89a"sv, ""sv, FileFormat::Gif},
    Signature{"GIF87a"sv, ""sv, FileFormat::Gif},
    Signature{"RIFF\0\0\0\0WEBP"sv, "\xff\xff\xff\xff\0\0\0\0"sv, FileFormat::WebP},
    Signature{"MM\x00\x2a"sv, ""sv, FileFormat::Tiff},
    Signature{"II\x2a\x00"sv, ""sv, FileFormat::Tiff},
    Signature{"DDS "sv, ""sv, FileFormat::Dds},
    Signature{"BM"sv, ""sv, FileFormat::Bmp},
    Signature{"\0\0\x01\0"sv, ""sv, FileFormat::Ico},
    Signature{"#?RADIANCE"sv, ""sv, FileFormat::Hdr},
    Signature{"\0\0\0\0ftypavif"sv, "\xff\xff\0\0"sv, FileFormat::Avif},
    Signature{"\x76\x2f\x31\x01"sv, ""sv, FileFormat::OpenExr},
    Signature{"qoif"sv, ""sv, FileFormat::Qoi},
    Signature{"P1"sv, ""sv, FileFormat::Pnm},
    Signature{"P2"sv, ""sv, FileFormat::Pnm},
    Signature{"P3"sv, ""sv, FileFormat::Pnm},
    Signature{"P4"sv, ""sv, FileFormat::Pnm},
    Signature{"P5"sv, ""sv, FileFormat::Pnm},
    Signature{"P6"sv, ""sv, FileFormat::Pnm},
    Signature{"P7"sv, ""sv, FileFormat::Pnm},
    Signature{"farbfeld"sv, ""sv, FileFormat::Farbfeld},
};

// For WebP the mask zeroes positions 4 to 7, so the RIFF size may be anything, while positions 8
// to 11 lie past the mask and must spell WEBP.
bool matches(const Signature& sig, std::span<const std::uint8_t> head) {
    // Input shorter than the signature is no match: 11 bytes cannot be WebP, whose row has 12.
    if (sig.bytes.size() > head.size()) return false;
    for (std::size_t i = 0; i < sig.bytes.size(); ++i) {
        const auto mask = i < sig.mask.size() ? static_cast<std::uint8_t>(sig.mask[i]) : std::uint8_t{0xff};
        // The cast to an unsigned byte matters where char is signed: 0x89 would otherwise compare
        // as a negative number and miss.
        if ((head[i] & mask) != static_cast<std::uint8_t>(sig.bytes[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<FileFormat> guess_format(std::span<const std::uint8_t> leading_bytes) {
    // first() requires a count within the span, hence the minimum for short input.
    const auto head = leading_bytes.first(std::min<std::size_t>(leading_bytes.size(), 16));
    for (const auto& sig : kSignatures) {
        if (matches(sig, head)) return sig.format;
    }
    return std::nullopt;
}

std::optional<FileFormat> format_from_extension(std::string_view extension) {
    if (!is_valid_utf8(extension)) return std::nullopt;
    std::string ext(extension);
    for (char& ch : ext) {
        // Plain ASCII arithmetic keeps the result independent of the locale: "JPEG" becomes
        // "jpeg", other characters stay as they are.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    struct Row {
        std::string_view ext;
        FileFormat format;
    };
    static constexpr std::array kExtensions{
        Row{"jpg", FileFormat::Jpeg},  Row{"jpeg", FileFormat::Jpeg}, Row{"jfif", FileFormat::Jpeg},
        Row{"png", FileFormat::Png},   Row{"apng", FileFormat::Png},  Row{"gif", FileFormat::Gif},
        Row{"webp", FileFormat::WebP}, Row{"tif", FileFormat::Tiff},  Row{"tiff", FileFormat::Tiff},
        Row{"tga", FileFormat::Tga},   Row{"dds", FileFormat::Dds},   Row{"bmp", FileFormat::Bmp},
        Row{"ico", FileFormat::Ico},   Row{"hdr", FileFormat::Hdr},   Row{"exr", FileFormat::OpenExr},
        Row{"pbm", FileFormat::Pnm},   Row{"pam", FileFormat::Pnm},   Row{"ppm", FileFormat::Pnm},
        Row{"pgm", FileFormat::Pnm},   Row{"pnm", FileFormat::Pnm},   Row{"ff", FileFormat::Farbfeld},
        Row{"qoi", FileFormat::Qoi},   Row{"avif", FileFormat::Avif},
    };
    for (const auto& row : kExtensions) {
        if (row.ext == ext) return row.format;
    }
    return std::nullopt;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
    // Native bytes on POSIX; UTF-8 elsewhere so that lookups compare text.
#ifdef _WIN32
    const std::u8string u8 = path.filename().u8string();
    const std::string name(u8.begin(), u8.end());
#else
    const std::string name = path.filename().native();
#endif
    const auto dot = name.rfind('.');
    // ".png" (dot at 0) and "photo." (nothing after the dot) have no extension; "a.tar.gz" gives
    // "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace velmora::image
