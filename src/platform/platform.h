#pragma once
// Operating-system services, one function each; the rest of the core calls no OS API directly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/cancel_token.h"

namespace velmora::platform {

struct ProcessOutput {
    std::optional<int> exit_code;  // none when the child did not exit normally (killed by a signal)
    std::string stdout_text;       // the stream's start, at most ProcessOptions::stdout_limit bytes
    std::string stderr_text;       // the stream's end, at most ProcessOptions::stderr_limit bytes
    bool stdout_truncated = false;  // more was written than stdout_text holds
    bool stderr_truncated = false;
    bool cancelled = false;  // the child was ended because `cancel` was set
    bool timed_out = false;  // the child was ended because it ran longer than `time_limit`
};

// Standard-error lines longer than this are handed to ProcessOptions::stderr_line cut to it.
inline constexpr std::size_t kMaxStderrLine = 64 * 1024;

struct ProcessOptions {
    // Looked in first when `program` is a bare name, before the system's program search path.
    std::optional<std::filesystem::path> search_first;
    // Each line of the child's standard error as it arrives, without its line feed (and a
    // carriage return before it), at most kMaxStderrLine bytes of it; a last line without one
    // when the stream ends. Called on the thread of run_process or a reader thread of it, one
    // call at a time, never after run_process returned. The text is collected in stderr_text
    // all the same.
    std::function<void(std::string_view line)> stderr_line;
    // When set and it turns true, the child is ended: asked to terminate (SIGTERM), killed when it
    // is still there after terminate_grace; on Windows terminated at once. Looked at about every
    // 20 ms while the child runs.
    CancelToken cancel;
    // When set, a child that runs longer is ended as a cancelled one is (timed_out instead of
    // cancelled).
    std::optional<std::chrono::milliseconds> time_limit;
    std::chrono::milliseconds terminate_grace{2000};
    // Bytes kept of each stream: the first ones of standard output, the last ones of standard
    // error (the end is where a failing program says why). The rest is read and dropped.
    std::size_t stdout_limit = std::numeric_limits<std::size_t>::max();
    std::size_t stderr_limit = std::numeric_limits<std::size_t>::max();
};

// Starts `program` (a path, or a bare name looked up as described above) with `args` as the
// argument vector (no shell), stdin closed, stdout and stderr captured while the child runs;
// waits for it, always (also when it was cancelled), and returns once it has ended. Fails with
// the operating system's text when the program cannot be started. A cancel set before the start
// starts nothing and returns an output with `cancelled` set.
// The child runs in a process group of its own (on Windows a job object), so that what it starts
// itself ends with it: a cancel or the time limit ends the whole group, and whatever is left of
// the group once the child has exited is killed. Only a process that leaves the group (a new
// session) can outlive it; its hold on the pipes is then given up a moment after the child ended.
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
