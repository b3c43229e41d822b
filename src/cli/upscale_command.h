#pragma once
// `velmora_cli upscale ...`: the batch command with options from the command line.
#include <span>
#include <string>

#include "commands/dispatch.h"

namespace velmora::cli {

// `args` are the words after "upscale". Returns the process exit status.
int run_upscale_command(const commands::Host& host, std::span<const std::string> args);

}  // namespace velmora::cli
