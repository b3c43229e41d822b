// Path text at the command boundary: UTF-8 in, UTF-8 out, U+FFFD for what is not UTF-8. The raw
// bytes of a POSIX path; Windows paths are UTF-16 (path_text_windows_test.cpp).
#ifndef _WIN32
#include "platform/path_text.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(PathTextTest, IllFormedUtf8BecomesReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/ascii.png", "plain/ascii.png"},
        {"bild_\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80.png", "bild_\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80.png"},
        {"latin1_\xE4.png", "latin1_\xEF\xBF\xBD.png"},
        {"cut_\xE2\x82", "cut_\xEF\xBF\xBD"},
        {"overlong_\xC0\xAF", "overlong_\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate_\xED\xA0\x80", "surrogate_\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"too_big_\xF4\x90\x80\x80", "too_big_\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(path_to_utf8(std::filesystem::path(raw)), text) << raw;
        EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    }
}

}  // namespace
}  // namespace velmora::platform

#endif  // _WIN32
