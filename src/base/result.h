#pragma once
// Every operation returns its value or a human-readable error text.
#include <expected>
#include <string>
#include <utility>

namespace velmora {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace velmora

#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

// Returns the failure of `expr` (a Result or a Status) from the enclosing function unchanged.
#define VELMORA_TRY(expr)                                                  \
    do {                                                                   \
        if (auto velmora_try_result = (expr); !velmora_try_result)         \
            return ::velmora::fail(std::move(velmora_try_result.error())); \
    } while (false)

// `lhs` (a declaration such as `auto x` or an existing variable) takes the value of the Result
// `expr`; its failure is returned from the enclosing function unchanged.
#define VELMORA_ASSIGN_OR_RETURN(lhs, expr) \
    VELMORA_ASSIGN_OR_RETURN_IMPL(VELMORA_CONCAT(velmora_assign_result_, __LINE__), lhs, expr)
#define VELMORA_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)            \
    auto result = (expr);                                           \
    if (!result) return ::velmora::fail(std::move(result.error())); \
    lhs = std::move(*result)
