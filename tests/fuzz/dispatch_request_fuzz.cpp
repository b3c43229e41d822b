// libFuzzer target: a command call as the page sends it, "NAME\nARGS-JSON", through the
// dispatch's name lookup, argument parsing and request decoding. Nothing is run: the commands
// would read and write files and start programs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view name = input.substr(0, newline);
    const std::string_view args = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const velmora::Status checked = velmora::commands::check_call(name, args);
    if (!checked && checked.error().empty()) std::abort();  // every refusal says why
    return 0;
}
