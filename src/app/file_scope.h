#pragma once
// The local files the page may read: everything below a few folders, after resolving ".." and
// symbolic links, so no path text can reach outside them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::app {

class FileScope {
public:
    // Roots that do not exist are dropped.
    explicit FileScope(const std::vector<std::filesystem::path>& roots);

    // The canonical form of `path` (UTF-8, absolute) when it names a regular file below a root.
    Result<std::filesystem::path> resolve(std::string_view path) const;

    // The whole file, within the scope and at most `max_bytes` long.
    Result<std::string> read(std::string_view path, std::uintmax_t max_bytes = std::uintmax_t(2) << 30) const;

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace velmora::app
