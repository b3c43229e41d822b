#pragma once
// Paths cross the command boundary as UTF-8 text.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::upscale {

std::filesystem::path path_from_utf8(std::string_view text);

// Invalid sequences become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// A path as an argument for platform::run_process: the name's own bytes on POSIX, UTF-8 on
// Windows, where the process runner turns it back into the UTF-16 name.
std::string path_to_argument(const std::filesystem::path& path);

// `path` with the text after the last dot of its file name replaced by `extension`; a name
// without a dot, or whose only dot is its first character, gets "." and `extension` appended.
std::filesystem::path with_output_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace velmora::upscale
