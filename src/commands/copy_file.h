#pragma once
#include <array>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace velmora::commands {

// The endings (without the dot) of the destinations copy_file writes as JPEG; the save dialog
// offers them as JPEG.
inline constexpr std::array<std::string_view, 2> kJpegExtensions = {"jpg", "jpeg"};

// Re-encodes to JPEG for destinations ending in "." and one of kJpegExtensions, copies the bytes
// otherwise.
// Only a regular file is read; `dst` is replaced only by a complete file.
Status copy_file(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace velmora::commands
