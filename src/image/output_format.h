#pragma once
// The two formats a job writes. Decided once from the request; every later stage takes the value.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/name_table.h"

namespace velmora::image {

enum class OutputFormat : std::uint8_t { jpg, png };

// The names double as the file extensions.
inline constexpr std::array<EnumName<OutputFormat>, 2> kOutputFormatNames = {{
    {"jpg", OutputFormat::jpg},
    {"png", OutputFormat::png},
}};

constexpr std::string_view output_extension(OutputFormat format) { return enum_name(kOutputFormatNames, format); }

// A request's format text: exactly "png" is PNG, every other text is JPEG.
constexpr OutputFormat output_format_from_text(std::string_view text) {
    return text == "png" ? OutputFormat::png : OutputFormat::jpg;
}

}  // namespace velmora::image
