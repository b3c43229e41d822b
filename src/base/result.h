#pragma once
// Every operation returns its value or a human-readable error text.
#include <expected>
#include <string>
#include <utility>

namespace velmora {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace velmora
