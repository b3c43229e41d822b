#include "cli/upscale_command.h"

#include <cstdio>

namespace velmora::cli {

int run_upscale_command(const commands::Host&, std::span<const std::string>) {
    std::fputs("not implemented\n", stderr);
    return 2;
}

}  // namespace velmora::cli
