#pragma once
// The error text of a caught exception, and the boundary that turns one into a failure, for
// operations that meet one inside code that throws (the standard library, a codec, an allocation).
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace velmora {

inline constexpr std::string_view kMemoryLimitText = "Memory limit exceeded";

// Lack of memory reads "Memory limit exceeded", a system error its operating-system text.
inline std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return std::string(kMemoryLimitText);
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// For use inside a catch block.
inline std::string current_exception_text() { return exception_text(std::current_exception()); }

// Runs `body` (returning a Result or a Status); an exception it throws becomes the failure, with
// its text as above.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return fail(current_exception_text());
    }
}

}  // namespace velmora
