#pragma once
// The recognised file formats, by leading bytes and by file-name extension.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::image {

enum class FileFormat : std::uint8_t {
    Png,
    Jpeg,
    Gif,
    WebP,
    Pnm,
    Tiff,
    Tga,
    Dds,
    Bmp,
    Ico,
    Hdr,
    OpenExr,
    Farbfeld,
    Avif,
    Qoi
};

// The name used in error descriptions ("Png", "OpenExr", ...).
std::string_view display_name(FileFormat format);

// Looks at no more than the first 16 bytes.
std::optional<FileFormat> guess_format(std::span<const std::uint8_t> leading_bytes);

// Compared after lower-casing A-Z; text that is not valid UTF-8 gives none.
std::optional<FileFormat> format_from_extension(std::string_view extension);

// The part of the last path component after its last dot, where that dot is not the
// component's first character; none when there is no such dot or nothing follows it.
std::optional<std::string> path_extension(const std::filesystem::path& path);

}  // namespace velmora::image
