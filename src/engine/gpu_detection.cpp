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

// Tools are started by bare name, looked for beside the program first.
std::optional<platform::ProcessOutput> run_tool(const AppContext& context, const std::string& name,
                                                std::vector<std::string> args) {
    auto output = platform::run_process(name, args, {context.executable_dir});
    if (!output) return std::nullopt;
    return std::move(*output);
}

bool succeeded(const std::optional<platform::ProcessOutput>& output) { return output && output->exit_code == 0; }

// Unsigned decimal: one optional leading '+', then digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool has_entries(const fs::path& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    return !error && it != fs::directory_iterator();
}

constexpr std::array<std::string_view, 3> kManifestDirs = {"/usr/share/vulkan/icd.d/", "/etc/vulkan/icd.d/",
                                                           "/usr/local/share/vulkan/icd.d/"};

}  // namespace

wire::EngineStatus detect_engine(const AppContext& context) {
    if (auto cards = run_tool(context, "nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"}); succeeded(cards)) {
        const std::string text = to_valid_utf8(cards->stdout_text);
        if (const auto names = platform::trim_white_space(text); !names.empty()) {
            return {true, std::string(names), "cuda"};
        }
    }
    if (succeeded(run_tool(context, "vulkaninfo", {"--summary"}))) return {true, "Vulkan GPU", "vulkan"};
    // The engine's usage text goes to standard error and its exit status varies: either counts.
    if (auto probe = run_tool(context, "realesrgan-ncnn-vulkan" + platform::executable_suffix(), {"-h"});
        probe && (probe->exit_code == 0 || !probe->stderr_text.empty())) {
        return {true, "Vulkan GPU", "vulkan"};
    }
    return {false, "CPU only", "cpu"};
}

wire::GpuInfo detect_gpu_with(const AppContext& context, std::span<const fs::path> manifest_dirs) {
    wire::GpuInfo info;
    if (auto cards =
            run_tool(context, "nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
        succeeded(cards)) {
        const std::string text = to_valid_utf8(cards->stdout_text);
        std::string_view line = text;
        if (const auto feed = line.find('\n'); feed != std::string_view::npos) {
            line = line.substr(0, feed);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        line = platform::trim_white_space(line);
        if (!line.empty()) {
            info.has_cuda = true;
            const auto comma = line.find(',');
            info.gpu_name = std::string(platform::trim_white_space(line.substr(0, comma)));
            if (comma != std::string_view::npos) {
                std::string_view memory = line.substr(comma + 1);
                memory = memory.substr(0, memory.find(','));
                info.vram_mb = parse_u64(platform::trim_white_space(memory));
            }
        }
    }
    if (auto summary = run_tool(context, "vulkaninfo", {"--summary"}); succeeded(summary)) {
        info.has_vulkan = true;
        if (auto device = pick_vulkan_device(summary->stdout_text)) {
            info.vulkan_device = std::move(device->name);
            info.vulkan_device_type = std::move(device->type);
        }
    } else {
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

wire::GpuInfo detect_gpu(const AppContext& context) {
    const std::vector<fs::path> dirs(kManifestDirs.begin(), kManifestDirs.end());
    return detect_gpu_with(context, dirs);
}

}  // namespace velmora::engine
