/*
 * Converts between paths and UTF-8 text, refuses paths with an embedded NUL, and works out which
 * file a path names and what an output beside it is called.
 */
#include "platform/path_text.h"

#include "base/utf8.h"

namespace velmora::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
    // The char8_t string marks the bytes as UTF-8; a plain one would be read in the code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    // The native names are bytes: UTF-8 text is one already, and needs no conversion.
    return std::filesystem::path(std::string(text));
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    return utf16_to_utf8(std::wstring_view(path.native()));
#else
    return to_valid_utf8(path.native());
#endif
}

// Unlike path_to_utf8, this keeps POSIX names byte for byte, so the result still opens the same
// file even when the name is not valid UTF-8.
std::string path_as_given(const std::filesystem::path& path) {
#ifdef _WIN32
    return path_to_utf8(path);
#else
    return path.native();
#endif
}

std::string path_to_argument(const std::filesystem::path& path) { return path_as_given(path); }

}  // namespace velmora::platform

namespace velmora::platform {

// System calls stop at the first NUL, so a path holding one would silently name a shorter one. The
// message shows each as a visible \0.
Status check_path_text(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return {};
    std::string shown;
    for (char c : text) {
        if (c == '\0') shown += "\\0";
        else shown += c;
    }
    return fail("Pfad enthält ein NUL-Zeichen: " + to_valid_utf8(shown));
}

Status check_path(const std::filesystem::path& path) {
    if (path.native().find(std::filesystem::path::value_type{}) == std::filesystem::path::string_type::npos) return {};
    return check_path_text(path_as_given(path));
}

std::optional<std::filesystem::path> named_file_path(const std::filesystem::path& path) {
    std::filesystem::path named = path;
    // Strips trailing separators and dots: a/./ becomes a/. and then a. A lone dot or a root ends
    // with no relative part and gives nothing.
    while (named.has_relative_path() && (named.filename().empty() || named.filename() == ".")) {
        named = named.parent_path();
    }
    if (!named.has_relative_path() || named.filename() == "..") return std::nullopt;
    return named;
}

std::optional<std::filesystem::path> with_output_extension(const std::filesystem::path& path,
                                                           std::string_view extension) {
    using string_type = std::filesystem::path::string_type;
    const auto named = named_file_path(path);
    if (!named) return std::nullopt;
    string_type name = named->filename().native();
    const auto dot = name.rfind('.');
    // Only the last extension goes: a.tar.gz with png gives a.tar.png. A leading dot belongs to
    // the name, so .profile becomes .profile.png. The extension is passed without its dot.
    if (dot != string_type::npos && dot != 0) name.resize(dot);
    std::string dotted(1, '.');
    dotted.append(extension);
    name += path_from_utf8(dotted).native();
    std::filesystem::path out = *named;
    out.replace_filename(name);
    return out;
}

}  // namespace velmora::platform
