/*
 * Reads the factor from the name's text alone; "x4plus" is tested first, so "x4plus-x2" gives 4,
 * not 2.
 */
#include "engine/model_factor.h"

namespace velmora::engine {

std::optional<std::uint8_t> model_factor(std::string_view model) {
    if (model.find("x4plus") != std::string_view::npos) return 4;
    if (model.size() >= 3 && model.substr(model.size() - 3, 2) == "-x") {
        const char digit = model.back();
        if (digit >= '2' && digit <= '4') return static_cast<std::uint8_t>(digit - '0');
    }
    return std::nullopt;
}

}  // namespace velmora::engine
