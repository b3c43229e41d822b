#pragma once
// Operating-system services, one function each; the rest of the core calls no OS API directly.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace velmora::platform {

struct ProcessOutput {
    std::optional<int> exit_code;  // none when the child did not exit normally (killed by a signal)
    std::string stdout_text;
    std::string stderr_text;
};

struct ProcessOptions {
    // Looked in first when `program` is a bare name, before the system's program search path.
    std::optional<std::filesystem::path> search_first;
};

// Starts `program` (a path, or a bare name looked up as described above) with `args` as the
// argument vector (no shell), stdin closed, stdout and stderr captured while the child runs;
// waits for it. Fails with the operating system's text when the program cannot be started.
Result<ProcessOutput> run_process(const std::filesystem::path& program, std::span<const std::string> args,
                                  const ProcessOptions& options = {});

Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();
std::filesystem::path temp_dir();
std::optional<std::filesystem::path> home_dir();
// Platform suffix of executable files: ".exe" on Windows, empty elsewhere.
std::string executable_suffix();
std::uint32_t process_id();
// Whether the process with this id still runs; true also when that cannot be told (an id of 0,
// a process we may not ask about), so a caller never takes a live process for gone.
bool process_running(std::uint32_t pid);

}  // namespace velmora::platform
