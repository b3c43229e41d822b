// Path text on Windows, whose names are UTF-16 and may hold unpaired surrogates.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "platform/path_text.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// The names cover ASCII, two-byte and three-byte letters, a surrogate pair and a network share.
TEST(PathTextWindows, Utf16NamesBecomeUtf8AndBack) {
    struct Case {
        std::wstring native;
        std::string text;
    };
    // The UTF-8 text of the second name is split before the "e", since \x9F would otherwise take
    // that letter as one more hex digit.
    const Case cases[] = {
        {L"C:\\Bilder\\plain.png", "C:\\Bilder\\plain.png"},
        {L"C:\\Bilder\\Gr\u00F6\u00DFe \u65E5\u672C \U0001F600.png",
         "C:\\Bilder\\Gr\xC3\xB6\xC3\x9F"
         "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.png"},
        {L"\\\\server\\share\\\u00C4.jpg", "\\\\server\\share\\\xC3\x84.jpg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_to_utf8(fs::path(c.native)), c.text);
        EXPECT_EQ(path_to_argument(fs::path(c.native)), c.text);
        // Comparing native() checks the UTF-16 units themselves.
        EXPECT_EQ(path_from_utf8(c.text).native(), c.native);
    }
}

// Only the unpaired unit is lost; the rest of the name stays readable.
TEST(PathTextWindows, AnUnpairedSurrogateBecomesOneReplacementCharacter) {
    const std::wstring name = std::wstring(L"C:\\Bilder\\\u00E4") + wchar_t(0xD800) + L"\u65E5.png";
    EXPECT_EQ(path_to_utf8(fs::path(name)), "C:\\Bilder\\\xC3\xA4\xEF\xBF\xBD\xE6\x97\xA5.png");
}

TEST(PathTextWindows, OutputExtensionOfANonAsciiName) {
    EXPECT_EQ(with_output_extension(fs::path(L"C:\\Bilder\\\u65E5 \u00E4.tiff"), "jpg").value().native(),
              L"C:\\Bilder\\\u65E5 \u00E4.jpg");
    // The dot in the folder name must not count as an extension: "ä" has none and gains ".png".
    EXPECT_EQ(with_output_extension(fs::path(L"C:\\Bilder.v2\\\u00E4"), "png").value().native(),
              L"C:\\Bilder.v2\\\u00E4.png");
}

}  // namespace
}  // namespace velmora::platform

#endif
