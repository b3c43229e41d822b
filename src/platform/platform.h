#pragma once
// Operating-system services, one function each; the rest of the core calls no OS API directly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::platform {

struct ProcessOutput {
    std::optional<int> exit_code;  // none when the child did not exit normally (killed by a signal)
    std::string stdout_text;
    std::string stderr_text;
    bool cancelled = false;  // the child was ended because `cancel` was set
};

struct ProcessOptions {
    // Looked in first when `program` is a bare name, before the system's program search path.
    std::optional<std::filesystem::path> search_first;
    // Each line of the child's standard error as it arrives, without its line feed (and a
    // carriage return before it); a last line without one when the stream ends. Called on the
    // thread of run_process or a reader thread of it, one call at a time, never after
    // run_process returned. The text is collected in stderr_text all the same.
    std::function<void(std::string_view line)> stderr_line;
    // When set and it turns true, the child is ended: asked to terminate (SIGTERM), killed when it
    // is still there after terminate_grace; on Windows TerminateProcess at once. Looked at about
    // every 20 ms while the child runs.
    const std::atomic<bool>* cancel = nullptr;
    std::chrono::milliseconds terminate_grace{2000};
};

// Starts `program` (a path, or a bare name looked up as described above) with `args` as the
// argument vector (no shell), stdin closed, stdout and stderr captured while the child runs;
// waits for it, always (also when it was cancelled). Fails with the operating system's text
// when the program cannot be started. A cancel set before the start starts nothing and returns
// an output with `cancelled` set.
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
