/*
 * Names and creates a job's private temporary folder, and hands back that folder with the path of
 * the PNG to go inside it.
 */
#include "upscale/temp_name.h"

#include <chrono>
#include <string>

#include "platform/file_io.h"
#include "platform/platform.h"

namespace velmora::upscale {

std::string temp_file_name(std::uint64_t unix_ms, std::uint32_t pid, std::uint64_t counter) {
    return "vm_tmp_" + std::to_string(unix_ms) + "_" + std::to_string(pid) + "_" + std::to_string(counter) + ".png";
}

Result<JobTemp> create_job_temp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number; it
    // becomes 0.
    const std::uint64_t unix_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    const std::uint32_t pid = platform::process_id();
    std::string png_name;
    // Each call overwrites png_name, so folder and PNG share the last number tried: vm_tmp_5_7_0
    // holds vm_tmp_5_7_0.png.
    auto dir = platform::create_private_dir(platform::temp_dir(), [&](std::uint64_t n) {
        png_name = temp_file_name(unix_ms, pid, n);
        return png_name.substr(0, png_name.size() - 4);
    });
    if (!dir) return fail(std::move(dir.error()));
    return JobTemp{*dir, *dir / png_name};
}

}  // namespace velmora::upscale
