/*
 * Runs tables of good and broken text through to_valid_utf8, utf16_to_utf8 and utf8_to_utf16,
 * checks is_valid_utf8 alongside, and compares the exact bytes or units. The tests share no state:
 * each builds its own table and loops over it. Well-formed text has to keep its characters, while
 * broken input turns into U+FFFD, and the tables pin down how many replacements a given fault
 * yields.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
    // These three bytes are U+FFFD in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // Some literals are split in two because a hex escape swallows every hex digit after it:
    // "\x9F" followed directly by "e" would be read as one escape.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form: second byte out of range
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xE2\x82", r},                      // truncated at the end: one replacement
        {"\xE2\x82"
         "A",
         r + "A"},  // truncated before ASCII
        {"\xF0\x9F\x98", r},
        {"\x80\x80", r + r},  // lone continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
        // Input counts as valid exactly when the conversion leaves it unchanged, so one table
        // serves both functions.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, Utf16UnitsBecomeUtf8WithOneReplacementPerUnpairedSurrogate) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::u16string in;
        std::string out;
    };
    // U+0080, U+07FF, U+0800 and U+FFFF sit at the edges of the two-byte and three-byte forms. In
    // the last row the first D83D is unpaired and the second pairs with DE00 to give U+1F600.
    const std::vector<Case> cases = {
        {u"", ""},
        {u"C:\\Bilder\\a.png", "C:\\Bilder\\a.png"},
        {u"Gr\u00F6\u00DFe \u20AC \U0001F600 \u65E5",
         "Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5"},
        {u"\uFFFF\u0080\u07FF\u0800", "\xEF\xBF\xBF\xC2\x80\xDF\xBF\xE0\xA0\x80"},
        {std::u16string(u"a") + char16_t(0xD800) + u"b", "a" + r + "b"},  // high surrogate alone
        {std::u16string(u"a") + char16_t(0xDC00), "a" + r},               // low surrogate alone
        {std::u16string(1, char16_t(0xD83D)), r},                         // cut at the end
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, r + r},      // pair in the wrong order
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, r + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_to_utf8(std::u16string_view(c.in)), c.out) << testing::PrintToString(c.out);
    }
}

TEST(Utf8, Utf8BecomesUtf16UnitsWithOneReplacementPerIllFormedSequence) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    // F4 8F BF BF is U+10FFFF, the highest code point, and needs a surrogate pair; F4 90 is
    // already past it.
    const std::vector<Case> cases = {
        {"", u""},
        {"C:\\Bilder\\a.png", u"C:\\Bilder\\a.png"},
        {"Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5",
         u"Gr\u00F6\u00DFe \u20AC \U0001F600 \u65E5"},
        {"\xEF\xBF\xBF\xC2\x80\xDF\xBF\xE0\xA0\x80\xF4\x8F\xBF\xBF", u"\uFFFF\u0080\u07FF\u0800\U0010FFFF"},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xE2\x82"
         "A",
         u"\uFFFDA"},                                       // truncated: one replacement
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate stays no surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.in), c.out) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace velmora
