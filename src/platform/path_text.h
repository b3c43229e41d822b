#pragma once
// Paths cross the command boundary as UTF-8 text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::platform {

std::filesystem::path path_from_utf8(std::string_view text);

// Invalid sequences become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// A path holding a NUL names another file than its text shows (the system stops reading at the
// NUL): "Pfad enthält ein NUL-Zeichen: {}", the text with each NUL written as \0.
Status check_path_text(std::string_view text);
// The same check on a path.
Status check_path(const std::filesystem::path& path);

// The path as its caller spelled it, for messages: the name's own bytes on POSIX, UTF-8 on Windows.
std::string path_as_given(const std::filesystem::path& path);

// The last named component as the file name: "." steps and trailing separators do not count
// ("out/sub/" and "out/sub/." name "out/sub"). None when nothing is named (empty, a bare root,
// or ending in "..").
std::optional<std::filesystem::path> named_file_path(const std::filesystem::path& path);

// named_file_path(path) with the text after the last dot of its file name replaced by
// `extension`; a name without a dot, or whose only dot is its first character, gets "." and
// `extension` appended. None when the path names no file.
std::optional<std::filesystem::path> with_output_extension(const std::filesystem::path& path,
                                                           std::string_view extension);

// A path as an argument for platform::run_process: the name's own bytes on POSIX, UTF-8 on
// Windows, where the process runner turns it back into the UTF-16 name.
std::string path_to_argument(const std::filesystem::path& path);

}  // namespace velmora::platform
