#pragma once
// The enlargement factor a model was trained for, read from its name.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::engine {

// "x4plus" anywhere -> 4; a trailing "-x2" / "-x3" / "-x4" -> 2 / 3 / 4; none otherwise.
std::optional<std::uint8_t> model_factor(std::string_view model);

}  // namespace velmora::engine
