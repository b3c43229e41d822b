#pragma once
// The local files the page may read: everything below a few folders, after resolving ".." and
// symbolic links, so no path text can reach outside them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "image/image_read.h"
#include "platform/file_io.h"

namespace velmora::app {

// The largest file the page may read: twice what a decoder may claim for one image, so every
// image the program takes fits, its metadata included.
inline constexpr std::uint64_t kMaxPageFileBytes = 2 * std::uint64_t{image::kDecodeAllocationLimit};

class FileScope {
public:
    // Roots that do not exist are dropped.
    explicit FileScope(const std::vector<std::filesystem::path>& roots);

    // The regular file `path` (UTF-8, absolute, without NUL) when it lies below a root and is at
    // most `max_bytes` long. It is opened once, below the root, following no link on the way, so a
    // name swapped for a link after the check cannot lead outside.
    Result<platform::InputFile> open(std::string_view path, std::uint64_t max_bytes = kMaxPageFileBytes) const;

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace velmora::app
