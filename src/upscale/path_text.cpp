/*
 * Converts paths to and from UTF-8 text and swaps the extension of a file name. Text coming in is
 * taken as it stands; text going out passes through sanitize_utf8 wherever the path's own
 * characters may not form valid UTF-8. with_output_extension works in the platform's native
 * characters and needs path_from_utf8 only for the new suffix.
 */
#include "upscale/path_text.h"

#include <cstdint>

namespace velmora::upscale {

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t string makes the constructor read the bytes as UTF-8; plain char would be read
    // in the native narrow encoding on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    // Unpaired surrogates make the conversion throw; fall back to a lossy per-unit one.
    try {
        const std::u8string u8 = path.u8string();
        return std::string(u8.begin(), u8.end());
    } catch (...) {
        std::string out;
        for (wchar_t c : path.native()) out += (c < 0x80) ? static_cast<char>(c) : '?';
        return sanitize_utf8(out);
    }
#else
    return sanitize_utf8(path.native());
#endif
}

std::string sanitize_utf8(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t b = byte(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        // Narrowed below for some lead bytes, to keep out overlong forms (E0 80, F0 80),
        // surrogates (ED A0) and values above U+10FFFF (F4 90).
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const std::uint8_t lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
            if (j >= in.size() || byte(j) < lo_k || byte(j) > hi_k) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        // After a failure j stands on the byte that did not fit, which is read again as a possible
        // start: E2 82 41 gives one U+FFFD, then "A".
        i = j;
    }
    return out;
}

}  // namespace velmora::upscale

namespace velmora::upscale {

std::filesystem::path with_output_extension(const std::filesystem::path& path, std::string_view extension) {
    using string_type = std::filesystem::path::string_type;
    string_type name = path.filename().native();
    const auto dot = name.rfind('.');
    // "a.tar.gz" is cut to "a.tar", while ".hidden" stays whole.
    if (dot != string_type::npos && dot != 0) name.resize(dot);
    std::string dotted(1, '.');
    dotted.append(extension);
    name += path_from_utf8(dotted).native();
    std::filesystem::path out = path;
    out.replace_filename(name);
    return out;
}

}  // namespace velmora::upscale
