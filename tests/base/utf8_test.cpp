#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Utf8, IllFormedSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                   // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r},           // overlong three-byte form: second byte out of range
        {"\xED\xA0\x80", r + r + r},           // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
        {"\xE2\x82", r},                       // truncated at the end: one replacement
        {"\xE2\x82" "A", r + "A"},             // truncated before ASCII
        {"\xF0\x9F\x98", r},
        {"\x80\x80", r + r},                   // lone continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace velmora
