/*
 * Two independent, stateless helpers: trimming only narrows the caller's view, so its result lives
 * no longer than that text, while line normalising builds a new string.
 */
#include "platform/tool_text.h"

#include <array>
#include <cstdint>

namespace velmora::platform {

namespace {

// The characters with the Unicode White_Space property, in UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        // Each entry starts with a lead or ASCII byte, so in valid UTF-8 a match, also at the end,
        // covers a whole character.
        for (std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
                break;
            }
        }
    }
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        for (std::string_view space : kWhiteSpace) {
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
                break;
            }
        }
    }
    return text;
}

std::string normalise_lines(std::string_view text) {
    std::string out;
    // Only a last line without a feed adds a byte: "a\r\nb" (4 bytes) becomes "a\nb\n" (4), "b"
    // becomes "b\n".
    out.reserve(text.size() + 1);
    while (!text.empty()) {
        const auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // One carriage return goes, and only before a feed: "a\r\r\n" keeps one, and so does an
        // unended "a\r".
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.append(line);
        out += '\n';
        // Without a feed, npos + 1 would wrap to 0, remove nothing and loop forever.
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    }
    return out;
}

}  // namespace velmora::platform
