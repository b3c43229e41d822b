#pragma once
// Windows' UTF-16 text as UTF-8 and back (the conversion of base/utf8.h), and the system's words
// for an error code. Windows only.
#ifdef _WIN32
#include <string>
#include <string_view>

#include "base/utf8.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace velmora::platform::windows {

inline std::string utf8(std::wstring_view text) { return utf16_to_utf8(text); }
inline std::wstring wide(std::string_view text) { return utf8_to_utf16<wchar_t>(text); }

// FormatMessage's text without its line end; "error N" when the system has none.
inline std::string os_text(DWORD error) {
    wchar_t* message = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text(message ? message : L"", length);
    if (message) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(error) : utf8(text);
}

}  // namespace velmora::platform::windows
#endif
