#include "upscale/temp_name.h"

#include <atomic>
#include <chrono>
#include <string>

#include "platform/platform.h"

namespace velmora::upscale {

std::string temp_file_name(std::uint64_t unix_ms, std::uint32_t pid, std::uint64_t counter) {
    return "vm_tmp_" + std::to_string(unix_ms) + "_" + std::to_string(pid) + "_" + std::to_string(counter) + ".png";
}

std::filesystem::path next_temp_path() {
    static std::atomic<std::uint64_t> counter{0};
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    const std::uint64_t unix_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    return platform::temp_dir() /
           temp_file_name(unix_ms, platform::process_id(), counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace velmora::upscale
