#pragma once
// Every operation returns its value or a human-readable error text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A failure told after what was being done: `prefix` ("Bild laden fehlgeschlagen: ") before `text`.
inline std::unexpected<std::string> fail_prefixed(std::string_view prefix, std::string text) {
    text.insert(0, prefix);
    return std::unexpected(std::move(text));
}

}  // namespace velmora

#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

// Returns the failure of `expr` (any std::expected) from the enclosing function unchanged.
#define VELMORA_TRY(expr)                                                  \
    do {                                                                   \
        if (auto velmora_try_result = (expr); !velmora_try_result)         \
            return std::unexpected(std::move(velmora_try_result.error())); \
    } while (false)

// Returns the failure of `expr` (a Result or a Status) with `prefix` put before its text.
#define VELMORA_TRY_PREFIXED(expr, prefix)                                                    \
    do {                                                                                      \
        if (auto velmora_try_result = (expr); !velmora_try_result)                            \
            return ::velmora::fail_prefixed((prefix), std::move(velmora_try_result.error())); \
    } while (false)

// `lhs` (a declaration such as `auto x` or an existing variable) takes the value of `expr` (any
// std::expected); its failure is returned from the enclosing function unchanged.
#define VELMORA_ASSIGN_OR_RETURN(lhs, expr) \
    VELMORA_ASSIGN_OR_RETURN_IMPL(VELMORA_CONCAT(velmora_assign_result_, __LINE__), lhs, expr)
#define VELMORA_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)            \
    auto result = (expr);                                           \
    if (!result) return std::unexpected(std::move(result.error())); \
    lhs = std::move(*result)

// As VELMORA_ASSIGN_OR_RETURN, with `prefix` put before the text of a failure (a Result's).
#define VELMORA_ASSIGN_OR_RETURN_PREFIXED(lhs, expr, prefix) \
    VELMORA_ASSIGN_OR_RETURN_PREFIXED_IMPL(VELMORA_CONCAT(velmora_assign_result_, __LINE__), lhs, expr, prefix)
#define VELMORA_ASSIGN_OR_RETURN_PREFIXED_IMPL(result, lhs, expr, prefix)              \
    auto result = (expr);                                                              \
    if (!result) return ::velmora::fail_prefixed((prefix), std::move(result.error())); \
    lhs = std::move(*result)
