#pragma once
// Qt's text as UTF-8 and as paths, and back: the program's one UTF-16/UTF-8 conversion
// (base/utf8.h) and the paths' UTF-8 form (platform/path_text.h), so a name reads the same here
// as in every reply. Qt's own toUtf8 would write "?" for an unpaired surrogate.
#include <QString>
#include <QStringView>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/path_text.h"

namespace velmora::app {

// An unpaired surrogate becomes U+FFFD.
inline std::string utf8_from_qstring(QStringView text) {
    return utf16_to_utf8(std::u16string_view(text.utf16(), static_cast<std::size_t>(text.size())));
}

// Invalid sequences become U+FFFD.
inline QString qstring_from_utf8(std::string_view text) {
    const std::u16string units = utf8_to_utf16<char16_t>(text);
    return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
}

inline std::filesystem::path path_from_qstring(QStringView text) {
    return platform::path_from_utf8(utf8_from_qstring(text));
}

// Invalid sequences become U+FFFD, as in platform::path_to_utf8.
inline QString qstring_from_path(const std::filesystem::path& path) {
    return qstring_from_utf8(platform::path_to_utf8(path));
}

}  // namespace velmora::app
