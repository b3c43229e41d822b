#pragma once
// Reading the text that outside tools print.
#include <string>
#include <string_view>

namespace velmora::platform {

// Without leading and trailing Unicode white space; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The captured text as lines, each ended by one line feed (a carriage return before a line feed
// is part of the line break); empty stays empty.
std::string normalise_lines(std::string_view text);

}  // namespace velmora::platform
