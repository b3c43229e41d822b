#pragma once
// `velmora_cli upscale ...`: the batch command with options from the command line.
#include <span>
#include <string>

#include "cli/stop_signals.h"
#include "commands/dispatch.h"

namespace velmora::cli {

// `args` are the words after "upscale". Returns the process exit status. The batch is attached to
// `stop` while it runs. On a terminal each image gets one line redrawn with its progress.
int run_upscale_command(const commands::Host& host, std::span<const std::string> args, StopTarget& stop);

}  // namespace velmora::cli
