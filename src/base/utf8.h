#pragma once
// UTF-8 checks for text that comes from outside (file names, tool output), and the one conversion
// between UTF-8 and UTF-16 (Windows' names, command lines and system messages).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

namespace utf8_detail {

// Length of the well-formed sequence at bytes[i], or 0 with `taken` set to the length of the
// maximal ill-formed part to replace (at least 1).
inline std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& taken) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    taken = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    while (taken < length && i + taken < bytes.size()) {
        const auto next = static_cast<std::uint8_t>(bytes[i + taken]);
        if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
        ++taken;
    }
    return taken == length ? length : 0;
}

}  // namespace utf8_detail

inline bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0, taken = 0; i < bytes.size(); i += taken) {
        if (utf8_detail::sequence_at(bytes, i, taken) == 0) return false;
    }
    return true;
}

// Every maximal ill-formed sequence becomes one U+FFFD.
inline std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0, taken = 0; i < bytes.size(); i += taken) {
        if (utf8_detail::sequence_at(bytes, i, taken) != 0) {
            out.append(bytes.substr(i, taken));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

// UTF-16 code units (Windows file names) as UTF-8; every unpaired surrogate becomes one U+FFFD.
// Take a string_view of the units: `utf16_to_utf8(std::wstring_view(name))`.
template <class Unit>
std::string utf16_to_utf8(std::basic_string_view<Unit> units) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(units[i]);
        if (c >= 0xD800 && c <= 0xDFFF) {
            const std::uint32_t low = i + 1 < units.size() ? static_cast<std::uint16_t>(units[i + 1]) : 0;
            if (c <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 as UTF-16 code units (`wchar_t` for Windows' own functions); every maximal ill-formed
// sequence becomes one U+FFFD, as in to_valid_utf8.
template <class Unit = char16_t>
std::basic_string<Unit> utf8_to_utf16(std::string_view bytes) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    std::basic_string<Unit> out;
    out.reserve(bytes.size());
    for (std::size_t i = 0, taken = 0; i < bytes.size(); i += taken) {
        const std::size_t length = utf8_detail::sequence_at(bytes, i, taken);
        std::uint32_t c = 0xFFFD;
        if (length != 0) {
            static constexpr std::uint8_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
            c = static_cast<std::uint8_t>(bytes[i]) & lead_bits[length];
            for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
        }
        if (c >= 0x10000) {
            out += static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<Unit>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<Unit>(c);
        }
    }
    return out;
}

}  // namespace velmora
