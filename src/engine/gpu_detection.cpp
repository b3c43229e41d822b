/*
 * Finds out which graphics hardware a job can use by running outside tools and judging their exit
 * status and output. Both probes ask nvidia-smi first and vulkaninfo next, through one helper that
 * turns a run which could not start, was cancelled or ran out of time into an empty result. The
 * status probe stops at the first tool that answers and tries the engine itself last, while the
 * other probe gathers facts from both tools into one record and derives its recommendation at the
 * end. An empty result does not tell a cancel from an absent tool, so the token is read again
 * before a further tool starts.
 */
#include "engine/gpu_detection.h"

#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "engine/gpu_detection_detail.h"
#include "engine/vulkan_summary.h"
#include "platform/platform.h"
#include "platform/tool_text.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;

// Of a tool's output only so much is kept: nvidia-smi's lines of card names and sizes, and
// whether the engine wrote anything at all to standard error.
constexpr std::size_t kToolTextBytes = 64 * 1024;

// A tool that holds nothing of ours need not be given long to end.
constexpr std::chrono::milliseconds kProbeGrace{1000};

// Tools are started by bare name, looked for beside the program first.
std::optional<platform::ProcessOutput> run_tool(const AppContext& context, const std::string& name,
                                                std::vector<std::string> args, platform::CancelToken cancel,
                                                std::chrono::milliseconds limit, std::size_t stderr_limit = 0) {
    platform::ProcessOptions options;
    options.search_first = context.executable_dir;
    options.cancel = cancel;
    options.time_limit = limit;
    options.terminate_grace = kProbeGrace;
    options.stdout_limit = kToolTextBytes;
    // Zero by default; only the engine probe asks for a byte, since one is enough to show that
    // something was written.
    options.stderr_limit = stderr_limit;
    auto output = platform::run_process(name, args, options);
    // A nonzero exit status still counts as a result here: callers check it with succeeded(),
    // except the engine probe, which accepts other signs of life.
    if (!output || output->cancelled || output->timed_out) return std::nullopt;
    return std::move(*output);
}

bool stopped(platform::CancelToken cancel) { return cancel.requested(); }

bool succeeded(const std::optional<platform::ProcessOutput>& output) { return output && output->exit_code == 0; }

// Unsigned decimal: one optional leading '+', then digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap unnoticed. With value
        // 1844674407370955161, a next digit 5 gives exactly the 64-bit maximum and passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool has_entries(const fs::path& dir) {
    std::error_code error;
    // The error_code form reports a missing or unreadable folder without throwing; such a folder
    // then counts as having no entries, like an empty one.
    fs::directory_iterator it(dir, error);
    return !error && it != fs::directory_iterator();
}

constexpr std::array<std::string_view, 3> kManifestDirs = {"/usr/share/vulkan/icd.d/", "/etc/vulkan/icd.d/",
                                                           "/usr/local/share/vulkan/icd.d/"};

}  // namespace

wire::EngineStatus detect_engine_with(const AppContext& context, platform::CancelToken cancel,
                                      const ProbeLimits& limits) {
    // Returned after a cancel as well as when nothing was found, so the caller must look at its
    // token to tell the two apart.
    const wire::EngineStatus none{false, "CPU only", "cpu"};
    if (auto cards =
            run_tool(context, "nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"}, cancel, limits.nvidia_smi);
        succeeded(cards)) {
        const std::string text = to_valid_utf8(cards->stdout_text);
        if (const auto names = platform::trim_white_space(text); !names.empty()) {
            // With several cards the name keeps one line per card; detect_gpu_with reads just the
            // first.
            return {true, std::string(names), "cuda"};
        }
    }
    if (stopped(cancel)) return none;
    if (succeeded(run_tool(context, "vulkaninfo", {"--summary"}, cancel, limits.vulkaninfo))) {
        return {true, "Vulkan GPU", "vulkan"};
    }
    if (stopped(cancel)) return none;
    // The engine's usage text goes to standard error and its exit status varies: either counts.
    if (auto probe = run_tool(context, "realesrgan-ncnn-vulkan" + platform::executable_suffix(), {"-h"}, cancel,
                              limits.engine, 1);
        probe && (probe->exit_code == 0 || !probe->stderr_text.empty())) {
        return {true, "Vulkan GPU", "vulkan"};
    }
    return none;
}

wire::EngineStatus detect_engine(const AppContext& context, platform::CancelToken cancel) {
    return detect_engine_with(context, cancel, kProbeLimits);
}

wire::GpuInfo detect_gpu_with(const AppContext& context, std::span<const fs::path> manifest_dirs,
                              platform::CancelToken cancel, const ProbeLimits& limits) {
    wire::GpuInfo info;
    if (auto cards = run_tool(context, "nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                              cancel, limits.nvidia_smi);
        succeeded(cards)) {
        const std::string text = to_valid_utf8(cards->stdout_text);
        // A view into `text`, which must stay alive and unchanged while the line is cut up.
        std::string_view line = text;
        if (const auto feed = line.find('\n'); feed != std::string_view::npos) {
            line = line.substr(0, feed);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        line = platform::trim_white_space(line);
        if (!line.empty()) {
            info.has_cuda = true;
            // "Card A, 8192" gives the name "Card A" and 8192; without a comma the whole line is
            // the name and the memory stays unset.
            const auto comma = line.find(',');
            info.gpu_name = std::string(platform::trim_white_space(line.substr(0, comma)));
            if (comma != std::string_view::npos) {
                std::string_view memory = line.substr(comma + 1);
                memory = memory.substr(0, memory.find(','));
                // Text that is not a plain number, such as "[N/A]", leaves the memory empty, yet
                // the card still counts as found.
                info.vram_mb = parse_u64(platform::trim_white_space(memory));
            }
        }
    }
    if (stopped(cancel)) return info;
    if (auto summary = run_tool(context, "vulkaninfo", {"--summary"}, cancel, limits.vulkaninfo); succeeded(summary)) {
        info.has_vulkan = true;
        // A successful run is enough for has_vulkan; when no device can be picked from the
        // summary, only the name and type stay unset.
        if (auto device = pick_vulkan_device(summary->stdout_text)) {
            info.vulkan_device = std::move(device->name);
            info.vulkan_device_type = std::move(device->type);
        }
    } else {
        // Without a usable vulkaninfo run, any entry in a manifest folder is taken as a sign of an
        // installed driver, but no device name is known then.
        for (const fs::path& dir : manifest_dirs) {
            if (has_entries(dir)) {
                info.has_vulkan = true;
                break;
            }
        }
    }
    info.recommended_engine = info.has_cuda ? "cuda" : info.has_vulkan ? "vulkan" : "cpu";
    return info;
}

wire::GpuInfo detect_gpu(const AppContext& context, platform::CancelToken cancel) {
    // The span passed on does not own its paths, so this vector has to outlive the call.
    const std::vector<fs::path> dirs(kManifestDirs.begin(), kManifestDirs.end());
    return detect_gpu_with(context, dirs, cancel);
}

}  // namespace velmora::engine
