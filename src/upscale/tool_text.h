#pragma once
// Reading the text that outside tools print.
#include <string>
#include <string_view>

namespace velmora::upscale {

// UTF-8 with every maximal invalid sequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Without leading and trailing Unicode white space; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The captured text as lines, each ended by one line feed (a carriage return before a line feed
// is part of the line break); empty stays empty.
std::string normalise_lines(std::string_view text);

}  // namespace velmora::upscale
