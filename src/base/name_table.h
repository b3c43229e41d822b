#pragma once
// One table of names per enumeration, for every reader and writer of those names.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

template <class E>
struct EnumName {
    std::string_view name;
    E value;
};

template <class E, std::size_t N>
constexpr std::optional<E> enum_by_name(const std::array<EnumName<E>, N>& table, std::string_view name) {
    const auto found = std::find_if(table.begin(), table.end(), [&](const EnumName<E>& e) { return e.name == name; });
    if (found == table.end()) return std::nullopt;
    return found->value;
}

template <class E, std::size_t N>
constexpr std::string_view enum_name(const std::array<EnumName<E>, N>& table, E value) {
    const auto found = std::find_if(table.begin(), table.end(), [&](const EnumName<E>& e) { return e.value == value; });
    return found == table.end() ? std::string_view() : found->name;
}

// The names in table order, each in backticks, joined by `separator`: "`a`, `b`".
template <class E, std::size_t N>
std::string quoted_names(const std::array<EnumName<E>, N>& table, std::string_view separator = ", ") {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += separator;
        out += "`";
        out += table[i].name;
        out += "`";
    }
    return out;
}

}  // namespace velmora
