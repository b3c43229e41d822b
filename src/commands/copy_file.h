#pragma once
#include <filesystem>

#include "base/result.h"

namespace velmora::commands {

// Re-encodes to JPEG for destinations ending in ".jpg" / ".jpeg", copies the bytes otherwise.
// Only a regular file is read; `dst` is replaced only by a complete file.
Status copy_file(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace velmora::commands
